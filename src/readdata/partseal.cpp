#include "readdata/partseal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/runoutputs.h"
#include "base/sysutils.h"
#include "readdata/bgzfhandle.h"
#include "readdata/cram/cram_block.h"
#include "readdata/crc32dispatch.h"
#include "readdata/iohandle.h"

namespace partseal {

namespace {

constexpr size_t kKeyLength = sizeof kBodyKey - 1;
constexpr size_t kFieldLength = kKeyLength + kDigits;
// A BGZF block that holds the field alone: header, stored-block head, field, CRC-32 and ISIZE.
constexpr size_t kBgzfHeader = 18;
constexpr size_t kStoredHead = 5;
constexpr size_t kSealBlockSize = kBgzfHeader + kStoredHead + kFieldLength + 8;
constexpr size_t kChunk = 1 << 20;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isField(const char* p) {
  if (memcmp(p, kBodyKey, kKeyLength) != 0) return false;
  for (size_t i = kKeyLength; i < kFieldLength; ++i) {
    if (!isHex(p[i])) return false;
  }
  return true;
}

void parseField(const char* p, uint64_t* length, uint32_t* crc) {
  auto hex = [](const char* q, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 16 + static_cast<uint64_t>(q[i] <= '9' ? q[i] - '0' : q[i] - 'a' + 10);
    return v;
  };
  *length = hex(p + kKeyLength, 16);
  *crc = static_cast<uint32_t>(hex(p + kKeyLength + 16, 8));
}

uint32_t get32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Names an output by the name it was given, never its unfinished file.
std::string failure(const std::string& what, const std::string& path) {
  const std::string cause = fileErrorText(errno);
  return what + " " + runoutputs::finalName(path) + ", " + cause;
}

// An open file read at given offsets.
struct File {
  int fd = -1;
  uint64_t size = 0;
  std::string path;

  bool reading = false;

  File(const std::string& p, bool write) : path(p), reading(!write) {
    fd = ::open(p.c_str(), write ? O_RDWR : O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      throw std::runtime_error(failure(write ? "cannot open for sealing" : "cannot open", p));
    }
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a regular file");
    size = static_cast<uint64_t>(st.st_size);
  }
  ~File() {
    if (reading) closeInputDescriptor(fd, path);
    else if (fd >= 0) ::close(fd);
  }
  // A write that the file system reports only at the close (a network file system's failed
  // write-back) fails here.
  void close() {
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) throw std::runtime_error(failure("cannot write", path));
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Bytes read at `at`: fewer than `n` only at the end of the file.
  size_t read(uint64_t at, void* buf, size_t n) const {
    const size_t done = preadFull(fd, buf, n, static_cast<int64_t>(at));
    if (done < n && errno != 0) throw std::runtime_error(failure("cannot read", path));
    return done;
  }
  void write(uint64_t at, const void* buf, size_t n) const {
    if (pwrite(fd, buf, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
      throw std::runtime_error(failure("cannot write", path));
    }
  }
  // The digest of every byte of the file, or of its first `end` bytes, but those of `gaps`
  // (sorted, disjoint [from, to)).
  Digest digestExcept(const std::vector<std::pair<uint64_t, uint64_t>>& gaps, uint64_t end = UINT64_MAX) const {
    Digest d;
    std::unique_ptr<char[]> buf(new char[kChunk]);
    uint64_t at = 0;
    end = std::min(end, size);
    for (size_t g = 0; g <= gaps.size(); ++g) {
      const uint64_t until = std::min(g < gaps.size() ? gaps[g].first : end, end);
      while (at < until) {
        const size_t k = read(at, buf.get(), static_cast<size_t>(std::min<uint64_t>(kChunk, until - at)));
        if (k == 0) return d;
        d.add(buf.get(), k);
        at += k;
      }
      if (g < gaps.size()) at = std::max(at, gaps[g].second);
    }
    return d;
  }
};

// Where the field lies: the offset of its "body=", and, where a checksum of the container covers
// the field, the bytes it covers, [crcFrom, crcAt), and where it is kept (at crcAt; 0 when none
// covers the field).
struct Place {
  uint64_t field = 0;
  uint64_t crcFrom = 0;
  uint64_t crcAt = 0;

  // What the seal leaves out: the digits, and the checksum that covers them.
  std::vector<std::pair<uint64_t, uint64_t>> gaps() const {
    std::vector<std::pair<uint64_t, uint64_t>> out{{field + kKeyLength, field + kFieldLength}};
    if (crcAt) out.emplace_back(crcAt, crcAt + 4);
    return out;
  }
};

// What a search for the field found.
enum class Found { kField, kNone, kCompressedHeader };

// BGZF: the first block that is a stored block holding exactly one field.
bool findInBgzf(const File& f, Place* out) {
  unsigned char h[kSealBlockSize];
  for (uint64_t at = 0; at < f.size;) {
    size_t got = f.read(at, h, kBgzfHeader);
    if (got < kBgzfHeader || h[0] != 31 || h[1] != 139 || h[12] != 'B' || h[13] != 'C') return false;
    const uint64_t size = (h[16] | (h[17] << 8)) + 1u;
    if (size == kSealBlockSize && f.read(at, h, kSealBlockSize) == kSealBlockSize && h[kBgzfHeader] == 1 &&
        (h[kBgzfHeader + 1] | (h[kBgzfHeader + 2] << 8)) == kFieldLength &&
        isField(reinterpret_cast<const char*>(h) + kBgzfHeader + kStoredHead) &&
        get32(h + kSealBlockSize - 4) == kFieldLength) {
      out->field = at + kBgzfHeader + kStoredHead;
      // The block's CRC-32 is that of its data, the field alone, and follows it.
      out->crcFrom = out->field;
      out->crcAt = out->field + kFieldLength;
      return true;
    }
    at += size;
  }
  return false;
}

// Plain text: the last header line (leading '#' or '@') that ends with a field; the header
// ends at the first other line. The last, because a header that took in the lines of its inputs'
// headers has the writer's own record after them.
bool findInText(const File& f, Place* out) {
  std::string line;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  uint64_t lineStart = 0;
  bool found = false;
  for (uint64_t at = 0;;) {
    size_t k = f.read(at, buf.get(), kChunk);
    if (k == 0) return found;
    for (size_t i = 0; i < k; ++i) {
      if (line.empty() && buf[i] != '#' && buf[i] != '@') return found;
      line += buf[i];
      if (buf[i] != '\n') continue;
      size_t pos = findField(line);
      if (pos != std::string_view::npos) {
        out->field = lineStart + pos;
        found = true;
      }
      lineStart += line.size();
      line.clear();
    }
    at += k;
  }
}

// The offset, in `text`, of the field that ends its last line holding one; npos when none does.
size_t lastFieldIn(std::string_view text) {
  size_t found = std::string_view::npos;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const size_t pos = findField(text.substr(start, end - start));
    if (pos != std::string_view::npos) found = start + pos;
    start = end;
  }
  return found;
}

// Reads the variable-length numbers of CRAM headers from a buffer; `ok` turns false at the first
// that does not fit in it.
struct NumberReader {
  const char* p;
  const char* end;
  bool ok = true;

  int64_t next(bool wide) {
    int32_t v32 = 0;
    int64_t v64 = 0;
    const int n = !ok ? 0 : wide ? ltf8_get(p, end, &v64) : itf8_get(p, end, &v32);
    ok = n > 0;
    p += n;
    return wide ? v64 : v32;
  }
};

// CRAM 2.x and 3.x: the SAM header is the first block of the first container, after the 26 bytes
// of the file definition; its text, prefixed by its length, is searched like a text header. In
// 3.x the block ends with a CRC-32 of the block from its first byte. A compressed block cannot
// have its field replaced in place.
Found findInCram(const File& f, Place* out) {
  constexpr uint64_t kFileDefinition = 26;
  unsigned char def[kFileDefinition];
  if (f.read(0, def, kFileDefinition) != kFileDefinition) return Found::kNone;
  const int major = def[4];
  if (major != 2 && major != 3) return Found::kNone;

  // The container's header: its length, seven numbers, its landmarks (a writer puts one or two
  // in a header container) and, in 3.x, a CRC-32.
  char buf[160];
  const size_t got = f.read(kFileDefinition, buf, sizeof buf);
  if (got < 4) return Found::kNone;
  const uint64_t length = get32(reinterpret_cast<const unsigned char*>(buf));
  NumberReader in{buf + 4, buf + got};
  for (int i = 0; i < 4; ++i) in.next(false);  // reference, start, span, records
  in.next(major == 3);                         // record counter
  in.next(true);                               // bases
  in.next(false);                              // blocks
  const int64_t landmarks = in.next(false);
  for (int64_t i = 0; in.ok && i < landmarks; ++i) in.next(false);
  if (!in.ok || landmarks < 0) return Found::kNone;
  const uint64_t blockStart = kFileDefinition + static_cast<uint64_t>(in.p - buf) + (major == 3 ? 4 : 0);
  const uint64_t containerEnd = blockStart + length;
  if (containerEnd > f.size) return Found::kNone;

  // Its first block: method, content type, content id, stored and raw sizes, then the data.
  char head[32];
  const size_t headGot = f.read(blockStart, head, sizeof head);
  if (headGot < 2 || head[1] != CRAM_FILE_HEADER) return Found::kNone;
  NumberReader block{head + 2, head + headGot};
  block.next(false);  // content id
  block.next(false);  // stored size
  const int64_t raw = block.next(false);
  if (!block.ok) return Found::kNone;
  if (head[0] != CRAM_RAW) return Found::kCompressedHeader;
  const uint64_t data = blockStart + static_cast<uint64_t>(block.p - head);
  const uint64_t dataEnd = data + static_cast<uint64_t>(raw);
  if (raw < 4 || dataEnd + (major == 3 ? 4 : 0) > containerEnd) return Found::kNone;
  std::string text(static_cast<size_t>(raw), '\0');
  if (f.read(data, text.data(), text.size()) != text.size()) return Found::kNone;
  const uint64_t textLength = get32(reinterpret_cast<const unsigned char*>(text.data()));
  if (textLength > text.size() - 4) return Found::kNone;
  const size_t at = lastFieldIn(std::string_view(text).substr(4, static_cast<size_t>(textLength)));
  if (at == std::string_view::npos) return Found::kNone;
  out->field = data + 4 + at;
  if (major == 3) {
    out->crcFrom = blockStart;
    out->crcAt = dataEnd;
  }
  return Found::kField;
}

bool isBgzf(const File& f) {
  unsigned char magic[2] = {0, 0};
  f.read(0, magic, 2);
  return magic[0] == 31 && magic[1] == 139;
}

// Whether a BGZF file ends with its end-of-file block.
bool endsWithEofBlock(const File& f) {
  unsigned char tail[BGZFHandle::kEofBlockSize];
  return f.size >= sizeof tail && f.read(f.size - sizeof tail, tail, sizeof tail) == sizeof tail &&
         BGZFHandle::isEofBlock(tail);
}

Found find(const File& f, Place* out) {
  unsigned char magic[4] = {0, 0, 0, 0};
  f.read(0, magic, 4);
  if (isBgzf(f)) return findInBgzf(f, out) ? Found::kField : Found::kNone;
  if (!memcmp(magic, "CRAM", 4)) return findInCram(f, out);
  return findInText(f, out) ? Found::kField : Found::kNone;
}

// What a file whose seal covers `actual` (`fileLength` bytes in all) is, against the field
// `recorded`: empty when it is what its record says, else the cause. `ended`: the file ends as
// its format ends a whole file (a BGZF end-of-file block), so that another length is an edit
// rather than a cut.
std::string judge(uint64_t fileLength, const Digest& actual, const std::string& recorded, bool ended = false) {
  // A real part holds at least its record, so the placeholder is never a seal's value.
  if (recorded == placeholderField()) return "was never sealed: it was written to a stream, or its run did not complete";
  uint64_t length = 0;
  uint32_t crc = 0;
  parseField(recorded.data(), &length, &crc);
  if (fileLength != length && ended) {
    return "is changed: it is " + std::to_string(fileLength) + " bytes long where its record says " +
           std::to_string(length);
  }
  if (fileLength != length) {
    const std::string where =
        "it ends at byte " + std::to_string(fileLength) + " where its record says " + std::to_string(length);
    return (fileLength < length ? "is incomplete: " : "has data past its end: ") + where;
  }
  if (actual.crc32() != crc) return "is changed: its bytes do not match the checksum in its record";
  return std::string();
}

// Whether a BGZF file whose seal block is missing still holds a record line in its header: the
// file was inflated and compressed again by a tool that knows nothing of the seal's block.
bool recordInCompressedHeader(const std::string& path) {
  BGZFHandle proto;
  std::unique_ptr<IOHandle> in(proto.open(path.c_str(), "r"));
  if (!in) return false;
  // Enough for the header of any reference's contig list; nothing beyond the header is read.
  constexpr size_t kLimit = 64u << 20;
  std::string text;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  size_t headerEnd = kLimit;
  for (;;) {
    const ssize_t k = in->read(buf.get(), kChunk);
    if (k <= 0) break;
    text.append(buf.get(), static_cast<size_t>(k));
    if (headerEnd == kLimit && text.size() >= 8 && text.compare(0, 4, "BAM\1", 4) == 0) {
      headerEnd = 8 + std::min<size_t>(get32(reinterpret_cast<const unsigned char*>(text.data()) + 4), kLimit);
    }
    if (text.size() >= headerEnd) break;
    // A text header ends at its first line that is no header line.
    const size_t lastLine = text.rfind('\n', text.size() - 1);
    if (headerEnd == kLimit && lastLine != std::string::npos && lastLine + 1 < text.size() &&
        text[lastLine + 1] != '#') {
      break;
    }
  }
  if (text.compare(0, 4, "BAM\1", 4) == 0) text = text.substr(std::min<size_t>(8, text.size()), headerEnd - 8);
  return lastFieldIn(text) != std::string_view::npos;
}

// The part's record is there, but its seal no longer where this build keeps it.
constexpr char kRewritten[] =
    "was rewritten by another tool, which kept its part record but not its seal: make the part again";

}  // namespace

std::string field(uint64_t length, uint32_t crc) {
  char text[kFieldLength + 1];
  snprintf(text, sizeof text, "%s%016llx%08x", kBodyKey, static_cast<unsigned long long>(length),
           static_cast<unsigned>(crc));
  return text;
}

std::string placeholderField() { return std::string(kBodyKey) + kBodyPlaceholder; }

size_t findField(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() < kFieldLength) return std::string_view::npos;
  const size_t at = line.size() - kFieldLength;
  return isField(line.data() + at) ? at : std::string_view::npos;
}

std::string_view withoutField(std::string_view line) {
  const size_t at = findField(line);
  if (at == std::string_view::npos) return line;
  std::string_view rest = line.substr(0, at);
  const std::string_view separator(kSeparator);
  if (rest.size() >= separator.size() && rest.substr(rest.size() - separator.size()) == separator) {
    rest.remove_suffix(separator.size());
  }
  return rest;
}

void Digest::add(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  bytes += n;
  while (n > 0) {
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>(n, 1u << 30));
    crc = crc32_dispatch(crc, p, k);
    p += k;
    n -= k;
  }
}

int writeHeader(IOHandle* out, std::string_view text) {
  BGZFHandle* bgzf = dynamic_cast<BGZFHandle*>(out);
  // The writer's own record comes after any taken from its inputs' headers.
  const size_t at = text.rfind(placeholderField());
  if (!bgzf || at == std::string_view::npos) {
    return out->write(text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : -1;
  }
  const size_t after = at + kFieldLength;
  if (out->write(text.data(), at) != static_cast<ssize_t>(at)) return -1;
  if (bgzf->writeStored(text.data() + at, kFieldLength) < 0) return -1;
  const size_t rest = text.size() - after;
  return out->write(text.data() + after, rest) == static_cast<ssize_t>(rest) ? 0 : -1;
}

void seal(const std::string& path) {
  File f(path, true);
  Place place;
  switch (find(f, &place)) {
    case Found::kField: break;
    case Found::kNone: throw std::runtime_error("cannot seal " + path + ": it has no part record to seal");
    case Found::kCompressedHeader: throw std::runtime_error("cannot seal " + path + ": its header is compressed");
  }
  const std::string value = field(f.size, f.digestExcept(place.gaps()).crc32());
  f.write(place.field, value.data(), value.size());
  if (place.crcAt) {
    // The checksum that covers the field, made again over the field's new digits.
    std::string covered(static_cast<size_t>(place.crcAt - place.crcFrom), '\0');
    if (f.read(place.crcFrom, covered.data(), covered.size()) != covered.size()) {
      throw std::runtime_error("cannot seal " + path + ": it ends inside its header");
    }
    Digest digest;
    digest.add(covered.data(), covered.size());
    const uint32_t crc = digest.crc32();
    const unsigned char bytes[4] = {static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
                                    static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 24)};
    f.write(place.crcAt, bytes, sizeof bytes);
  }
  f.close();
}

std::string check(const std::string& path) {
  // A part read for its seal is an input of the run: no output may be it.
  runoutputs::noteInput(path);
  File f(path, false);
  Place place;
  switch (find(f, &place)) {
    case Found::kField: break;
    case Found::kNone: return isBgzf(f) && recordInCompressedHeader(path) ? kRewritten : "has no part record";
    // A part's header block is stored as it is; only a rewrite compresses it.
    case Found::kCompressedHeader: return kRewritten;
  }
  char recorded[kFieldLength];
  f.read(place.field, recorded, kFieldLength);
  const bool ended = isBgzf(f) && endsWithEofBlock(f);
  uint64_t length = 0;
  uint32_t crc = 0;
  parseField(recorded, &length, &crc);
  // Longer than its record says: a whole part with data after it, or the part written again
  // (decompressed, say), whose bytes up to that length are no longer the sealed ones.
  if (!ended && f.size > length && std::string(recorded, kFieldLength) != placeholderField() &&
      f.digestExcept(place.gaps(), length).crc32() != crc) {
    return "was rewritten by another tool (decompressed, say) or changed: it is " + std::to_string(f.size) +
           " bytes long where its record says " + std::to_string(length) +
           ", and its first bytes are not those its record sealed; make the part again";
  }
  return judge(f.size, f.digestExcept(place.gaps()), std::string(recorded, kFieldLength), ended);
}

void require(const std::string& path, const std::string& who) {
  const std::string prefix = who.empty() ? std::string() : who + ": ";
  std::string problem;
  try {
    problem = check(path);
  } catch (const std::runtime_error& e) {
    throw std::invalid_argument(prefix + e.what());
  }
  if (!problem.empty()) throw std::invalid_argument(prefix + "part " + path + " " + problem);
}

namespace {
// The seal of a file made of the bytes `before` saw and `rest`, whose field begins at `at`.
Digest trailerDigest(const Digest& before, std::string_view rest, size_t at) {
  Digest d = before;
  d.add(rest.data(), at + kKeyLength);
  d.add(rest.data() + at + kFieldLength, rest.size() - at - kFieldLength);
  return d;
}
}  // namespace

std::string sealTrailer(const Digest& before, std::string_view rest) {
  const size_t at = findField(rest);
  if (at == std::string_view::npos || rest.substr(at, kFieldLength) != placeholderField()) {
    throw std::logic_error("sealTrailer: the line does not end with a placeholder field");
  }
  std::string out(rest);
  out.replace(at, kFieldLength, field(before.length() + rest.size(), trailerDigest(before, rest, at).crc32()));
  return out;
}

std::string checkTrailer(const Digest& before, std::string_view rest) {
  const size_t at = findField(rest);
  if (at == std::string_view::npos) return "has no part record";
  return judge(before.length() + rest.size(), trailerDigest(before, rest, at),
               std::string(rest.substr(at, kFieldLength)));
}

}  // namespace partseal
