#include "readdata/fastareader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "base/runoutputs.h"
#include "base/sysutils.h"
#include "readdata/basescan.h"

namespace {

[[noreturn]] void failOpen() { throw std::invalid_argument("Invalid input file"); }

bool endsWithNewline(const char* line) {
  size_t n = strlen(line);
  return n > 0 && line[n - 1] == '\n';
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A compressed file would be read as a header of binary bytes; it is named as what it is, with
// the command that gives the plain text that the reference is read as.
void refuseCompressed(int fd, const std::string& path) {
  unsigned char head[14];
  const size_t n = preadFull(fd, head, sizeof head, 0);
  if (n < 2 || head[0] != 0x1f || head[1] != 0x8b) return;
  // bgzip's blocks are gzip members that carry a "BC" extra field.
  const bool bgzip = n == sizeof head && (head[3] & 4) != 0 && head[12] == 'B' && head[13] == 'C';
  std::string plain = path;
  for (const char* ext : {".gz", ".bgz"}) {
    const size_t k = strlen(ext);
    if (plain.size() > k && plain.compare(plain.size() - k, k, ext) == 0) plain.resize(plain.size() - k);
  }
  if (plain == path) plain += ".fa";
  fprintf(stderr,
          "Invalid FASTA header at line 1 in %s: the file is compressed (%s), and the reference is read as plain "
          "text; uncompress it and index that: `%s -dc %s > %s && samtools faidx %s`, then give -r %s\n",
          path.c_str(), bgzip ? "bgzip" : "gzip", bgzip ? "bgzip" : "gzip", path.c_str(), plain.c_str(),
          plain.c_str(), plain.c_str());
  failOpen();
}

// Everything before the first sequence header may only be empty lines and ';' comments. A
// comment may span up to eleven reads of the line buffer.
void checkHeader(FILE* f, const std::string& path) {
  char line[1024];
  int lineNumber = 0;
  while (fgets(line, sizeof line, f)) {
    ++lineNumber;
    if (line[0] == '>') return;
    if (strcmp(line, "\n") == 0 || strcmp(line, "\r\n") == 0) continue;
    if (line[0] == ';') {
      bool ended = endsWithNewline(line);
      for (int i = 0; i < 10 && !ended && fgets(line, sizeof line, f); ++i) {
        ended = endsWithNewline(line);
      }
      if (ended) continue;
      fprintf(stderr, "Comment too long at line %d in %s\n", lineNumber, path.c_str());
      failOpen();
    }
    fprintf(stderr, "Invalid FASTA header at line %d in %s\n", lineNumber, path.c_str());
    failOpen();
  }
  // A stream that cannot be read (a directory, an I/O error) must not pass as an empty file.
  if (ferror(f)) {
    fprintf(stderr, "Error reading FASTA file %s: %s\n", path.c_str(), strerror(errno));
    failOpen();
  }
}

// The index is the FASTA path + ".fai", else the path with its extension replaced by ".fai".
// Only a '.' in the file's own name counts as an extension: one in a directory name would
// point at an unrelated file.
// A reference that is no regular file (standard input, a pipe, `<(...)`) has no index beside
// it that faidx could make: the refusal asks for a file instead.
std::string findIndex(const std::string& path, bool regular) {
  std::string candidate = path + ".fai";
  if (fileExists(candidate)) return candidate;
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    if (path.compare(dot, std::string::npos, ".fai") == 0) {
      fprintf(stderr, "FASTA input %s is an index file\n", path.c_str());
      failOpen();
    }
    candidate = path.substr(0, dot) + ".fai";
    if (fileExists(candidate)) {
      // Read under this name, so no output of the run may be it.
      runoutputs::noteInput(candidate);
      return candidate;
    }
  }
  if (!regular) {
    const char* kind = runoutputs::streamKind(path);
    fprintf(stderr,
            "FASTA input %s is %s, and a reference is read by place through its .fai index, which only a file "
            "has: save the reference as a file, index it with `samtools faidx FILE` and give -r FILE\n",
            path.c_str(), kind ? kind : "not a regular file");
    failOpen();
  }
  fprintf(stderr, "Failed to find FASTA index file for %s: make it with `samtools faidx %s`\n", path.c_str(),
          path.c_str());
  failOpen();
}

// One unsigned decimal after optional white space, no sign, at most `max`.
bool parseNumber(const char** text, uint64_t max, uint64_t* value) {
  const char* p = *text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  uint64_t v = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *text = p;
  *value = v;
  return true;
}

// Bytes read at once by a scan: large enough that the read calls cost little, small enough that
// the bytes are still in the processor's cache when they are scanned.
constexpr int64_t kScanChunk = int64_t{1} << 18;
// Spans from this length on are read straight from the descriptor. A stream hands a long read
// over in pieces of its own buffer (64 KB for a copy's), one system call and one extra copy
// each: for a whole-genome pass over the reference that was most of its cost. Shorter spans,
// such as a walker's consecutive steps, still share the stream's buffered reads.
constexpr int64_t kDirectSpan = int64_t{1} << 15;

// Bytes from a contig's first base to position p. Kept in 64 bits: with line terminators the
// distance outgrows 32 bits before the position does.
inline uint64_t distanceOf(const FastaIndexEntry& e, uint32_t p) {
  return static_cast<uint64_t>(p / e.lineBases) * e.lineWidth + p % e.lineBases;
}

// Bytes from a contig's first base to just past base stop - 1 (stop > 0). A span that ends on
// the contig's last base stops there: the file's last line need not end with a terminator, and
// the terminator of any other full last line holds no base either. Spans ending elsewhere keep
// the line's terminator, so a walker's next step continues where the stream stands.
inline uint64_t spanEndOf(const FastaIndexEntry& e, uint32_t stop) {
  if (stop == e.length) return distanceOf(e, stop - 1) + 1;
  return distanceOf(e, stop);
}

std::string byteName(unsigned char c) {
  char buf[32];
  if (c > ' ' && c < 0x7f) {
    snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    snprintf(buf, sizeof buf, "byte 0x%02x", c);
  }
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Index

int FastaIndex::load(const std::string& path) {
  InputFilePtr f = openInputFile(path);
  if (!f) {
    fprintf(stderr, "Failed to open FASTA index file %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  char line[4096];
  int lineNumber = 0;
  while (fgets(line, sizeof line, f.get())) {
    ++lineNumber;
    bool malformed = false;
    // A line that does not fit the buffer would otherwise be read as two entries.
    if (!endsWithNewline(line) && !feof(f.get())) {
      int c = getc(f.get());
      if (c != EOF) malformed = true;
    }
    char* tab = malformed ? nullptr : strchr(line, '\t');
    uint64_t v[4];
    static const uint64_t kMax[4] = {UINT32_MAX, UINT64_MAX, UINT32_MAX, UINT32_MAX};
    if (tab) {
      const char* p = tab + 1;
      for (int i = 0; i < 4 && !malformed; ++i) malformed = !parseNumber(&p, kMax[i], &v[i]);
    }
    if (!tab || malformed) {
      fprintf(stderr, "Malformed FASTA index entry at line %d in %s\n", lineNumber, path.c_str());
      return -1;
    }
    FastaIndexEntry entry;
    entry.index = static_cast<uint32_t>(names.size());
    entry.length = static_cast<uint32_t>(v[0]);
    entry.offset = v[1];
    entry.lineBases = static_cast<uint32_t>(v[2]);
    entry.lineWidth = static_cast<uint32_t>(v[3]);
    if (entry.length > 0) {
      // The fetch arithmetic divides by the line lengths and reads every byte of a line below
      // lineBases as a base, so a line geometry that no FASTA file can have is refused here.
      if (entry.lineBases == 0 || entry.lineWidth < entry.lineBases) {
        fprintf(stderr, "Invalid line lengths in FASTA index entry at line %d in %s\n",
                lineNumber, path.c_str());
        return -1;
      }
      // Every byte of the contig must have a file offset that a seek can reach.
      if (entry.offset > static_cast<uint64_t>(INT64_MAX) - distanceOf(entry, entry.length)) {
        fprintf(stderr, "Malformed FASTA index entry at line %d in %s\n", lineNumber, path.c_str());
        return -1;
      }
    }

    // The name ends at the first blank or control byte, as samtools ends it in the '>' line;
    // bytes above 0x7F (a name in UTF-8) are part of it, as samtools and bcftools read them.
    const char* end = line;
    while (end < tab && static_cast<unsigned char>(*end) > ' ' && *end != '\x7f') ++end;
    std::string name(line, end - line);
    if (entries.count(name)) {
      fprintf(stderr, "Duplicate FASTA index entry at line %d in %s\n", lineNumber, path.c_str());
      return -1;
    }
    entries.emplace(name, entry);
    names.push_back(std::move(name));
  }
  if (ferror(f.get())) {
    fprintf(stderr, "Failed to open FASTA index file %s: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Index against file

namespace {

// Bytes a line check reads at most: whole lines of any usual width, the end of a longer one.
constexpr int64_t kLineWindow = 4096;

// Small reads at offsets of the FASTA file, without moving its stream.
class FileBytes {
 public:
  FileBytes(int fd, int64_t size, const std::string& path) : fd_(fd), size_(size), path_(path) {}
  int64_t size() const { return size_; }
  // The bytes of [at, at + n) that the file holds (fewer at its end); throws std::runtime_error
  // when the read fails.
  std::string_view read(int64_t at, int64_t n) {
    const int64_t stop = std::min(at + n, size_);
    if (at >= stop) return {};
    buf_.resize(static_cast<size_t>(stop - at));
    const size_t got = preadFull(fd_, &buf_[0], buf_.size(), at);
    if (got < buf_.size() && errno != 0) {
      throw std::runtime_error("Error reading FASTA file " + path_ + ": " + strerror(errno));
    }
    buf_.resize(got);  // shorter when the file shrank meanwhile
    return buf_;
  }

 private:
  int fd_;
  int64_t size_;
  const std::string& path_;
  std::string buf_;
};

// The first blank, control byte or NUL that stands among the bases of a sequence line (before
// the line's last base) and the contig it lies in; -1 when there is none. samtools drops such a
// byte when it indexes the file, so its index puts every later base of the contig a place off,
// and indexing again changes nothing. Read on failure only: one pass over the whole file.
int64_t firstDroppedByte(FileBytes& file, std::string* contig, unsigned char* byte) {
  constexpr int64_t kChunk = int64_t{1} << 20;
  bool lineStart = true, header = false, naming = false;
  int64_t candidate = -1;
  std::string name;
  for (int64_t at = 0; at < file.size(); at += kChunk) {
    const std::string_view chunk = file.read(at, kChunk);
    for (size_t i = 0; i < chunk.size(); ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        lineStart = true;
        header = naming = false;
        candidate = -1;
        continue;
      }
      if (lineStart && (c == '>' || c == ';')) {
        header = true;
        naming = c == '>';
        if (naming) name.clear();
      } else if (header) {
        if (naming && basescan_isBase(c)) {
          name += c;
        } else {
          naming = false;
        }
      } else if (!basescan_isBase(c)) {
        if (candidate < 0) {
          candidate = at + static_cast<int64_t>(i);
          *byte = static_cast<unsigned char>(c);
        }
      } else if (candidate >= 0) {
        *contig = name;
        return candidate;
      }
      lineStart = false;
    }
    if (chunk.size() < static_cast<size_t>(kChunk)) break;
  }
  return -1;
}

std::string countOf(int64_t k, const char* unit) { return std::to_string(k) + " " + unit + (k == 1 ? "" : "s"); }

// Why the index does not describe `line` (from 0) of contig `name`.
std::string lineMismatch(const std::string& name, const FastaIndexEntry& e, uint32_t line) {
  const uint32_t lastLine = (e.length - 1) / e.lineBases;
  const uint64_t lineStart = e.offset + static_cast<uint64_t>(line) * e.lineWidth;
  const uint32_t bases = line == lastLine ? e.length - lastLine * e.lineBases : e.lineBases;
  const std::string which =
      line == 0 ? "first line" : line == lastLine ? "last line" : "line " + std::to_string(line + 1);
  return "contig " + name + ": its " + which + " (byte " + std::to_string(lineStart) + ") does not hold " +
         countOf(bases, "base") + " and then " +
         (line == lastLine ? "the line's end" : "a line end of " + countOf(e.lineWidth - e.lineBases, "byte"));
}

// Why contig `name` of the index cannot be where the index puts it; "" when its header line,
// first line and last line are as the index says. `truncated` is set when the file ends before
// the contig does (the text is then not used).
std::string contigMismatch(const std::string& name, const FastaIndexEntry& e, FileBytes& file, bool* truncated) {
  const std::string at = std::to_string(e.offset);
  if (e.offset > static_cast<uint64_t>(file.size())) {
    *truncated = true;
    return "truncated";
  }
  // The '>' line right before the first base names the contig: the name ends at the first
  // white space, as samtools faidx takes it.
  std::string_view before = e.offset > 0 ? file.read(static_cast<int64_t>(e.offset) - 1, 1) : std::string_view();
  bool named = before == "\n";
  if (named) {
    int64_t lineStart = static_cast<int64_t>(e.offset) - 1;
    while (lineStart > 0) {
      const int64_t from = std::max<int64_t>(0, lineStart - kLineWindow);
      const std::string_view chunk = file.read(from, lineStart - from);
      const size_t nl = chunk.rfind('\n');
      if (nl != std::string_view::npos) {
        lineStart = from + static_cast<int64_t>(nl) + 1;
        break;
      }
      lineStart = from;
    }
    const std::string_view head = file.read(lineStart, static_cast<int64_t>(name.size()) + 2);
    named = head.size() > name.size() && head[0] == '>' && head.substr(1, name.size()) == name &&
            (head.size() == name.size() + 1 || isspace(static_cast<unsigned char>(head[name.size() + 1])));
  }
  if (!named) {
    return "contig " + name + ": its first base (byte " + at + ") does not follow its header line '>" + name + "'";
  }
  if (e.length == 0) return "";

  // The bytes [lineStart + from, lineStart + to) of a line, against the layout.
  auto holds = [&](int64_t lineStart, int64_t from, int64_t to) {
    const std::string_view bytes = file.read(lineStart + from, to - from);
    if (bytes.size() < static_cast<size_t>(to - from)) {
      *truncated = true;
      return false;
    }
    return basescan_firstMisplaced(bytes.data(), bytes.size(), static_cast<uint32_t>(from), e.lineBases,
                                   e.lineWidth) == bytes.size();
  };
  const int64_t offset = static_cast<int64_t>(e.offset);
  const uint32_t lastLine = (e.length - 1) / e.lineBases;
  if (lastLine > 0 && !holds(offset, std::max<int64_t>(0, e.lineWidth - kLineWindow), e.lineWidth)) {
    return *truncated ? "truncated" : lineMismatch(name, e, 0);
  }
  // The last line ends where its bases do, but for blanks or a '\r' before its line end, which
  // samtools takes as they are; or the file ends there.
  const int64_t lastStart = offset + static_cast<int64_t>(lastLine) * e.lineWidth;
  const int64_t bases = e.length - static_cast<int64_t>(lastLine) * e.lineBases;
  if (!holds(lastStart, std::max<int64_t>(0, bases - kLineWindow), bases)) {
    return *truncated ? "truncated" : lineMismatch(name, e, lastLine);
  }
  for (int64_t pos = lastStart + bases;; pos += kLineWindow) {
    const std::string_view tail = file.read(pos, kLineWindow);
    for (const char c : tail) {
      if (c == '\n') return "";
      if (basescan_isBase(c)) return lineMismatch(name, e, lastLine);
    }
    if (tail.size() < static_cast<size_t>(kLineWindow)) return "";
  }
}

}  // namespace

std::string FastaReader::mismatchMessage(const std::string& why) const {
  struct stat st;
  if (positional && fstat(fileno(origin), &st) == 0) {
    // Making the index again cannot mend a file whose bytes samtools itself misplaces.
    FileBytes file(fileno(origin), static_cast<int64_t>(st.st_size), path);
    std::string contig;
    unsigned char byte = 0;
    int64_t at = -1;
    try {
      at = firstDroppedByte(file, &contig, &byte);
    } catch (const std::runtime_error&) {
      // A read that fails here leaves the mismatch as the cause to name.
    }
    if (at >= 0) {
      return "FASTA file " + path + " holds " + byteName(byte) + " among the bases of contig " + contig +
             " (byte " + std::to_string(at) + "), which samtools drops when it indexes the file, so that its index " +
             indexPath + " puts every later base of the contig a place off; replace the byte by the base it stands "
             "for, or by N, and make the index again with `samtools faidx " + path + "`";
    }
  }
  return "FASTA index " + indexPath + " does not match FASTA file " + path + ": " + why +
         ". Was the file changed after the index was made? Make the index again with `samtools faidx " + path + "`";
}

void FastaReader::checkFileSize() {
  struct stat st;
  // Only a regular file can be read at the offsets of its index at all.
  if (!positional || fstat(fileno(origin), &st) != 0) return;
  const int64_t size = static_cast<int64_t>(st.st_size);
  // The contig that lies last, and the first in file order that the file does not hold whole.
  uint64_t dataEnd = 0, lastOffset = 0;
  const std::string* lastName = nullptr;
  const std::string* cutName = nullptr;
  uint64_t cutOffset = 0;
  for (const auto& [name, e] : index->entries) {
    const uint64_t end = e.offset + (e.length > 0 ? spanEndOf(e, e.length) : 0);
    if (!lastName || end > dataEnd || (end == dataEnd && e.offset >= lastOffset)) {
      dataEnd = end;
      lastOffset = e.offset;
      lastName = &name;
    }
    if (end > static_cast<uint64_t>(size) && (!cutName || e.offset < cutOffset)) {
      cutName = &name;
      cutOffset = e.offset;
    }
  }
  if (cutName) {
    fprintf(stderr,
            "Truncated contig %s in FASTA file %s: the file ends at byte %lld, before the contig ends where its "
            "index %s says. Restore the file, or make the index again with `samtools faidx %s`\n",
            cutName->c_str(), path.c_str(), static_cast<long long>(size), indexPath.c_str(), path.c_str());
    failOpen();
  }
  // After the contig that lies last nothing but line ends and blanks may follow: a base there
  // belongs to a sequence the index does not know.
  FileBytes file(fileno(origin), size, path);
  std::string why;
  try {
    for (int64_t at = static_cast<int64_t>(dataEnd); why.empty() && lastName && at < size; at += kLineWindow) {
      const std::string_view tail = file.read(at, kLineWindow);
      for (size_t i = 0; i < tail.size(); ++i) {
        if (basescan_isBase(tail[i])) {
          why = "the file goes on at byte " + std::to_string(at + static_cast<int64_t>(i)) + ", after contig " +
                *lastName + ", the last of the index";
          break;
        }
      }
      if (tail.empty()) break;
    }
  } catch (const std::runtime_error& e) {
    fprintf(stderr, "%s\n", e.what());
    failOpen();
  }
  if (why.empty()) return;
  fprintf(stderr, "%s\n", mismatchMessage(why).c_str());
  failOpen();
}

void FastaReader::checkContig(const std::string& name, const FastaIndexEntry& e) {
  std::atomic<bool>& done = checked[e.index];
  if (done.load(std::memory_order_acquire) || !positional) return;
  struct stat st;
  if (fstat(fileno(origin), &st) != 0) failRead();
  FileBytes file(fileno(origin), static_cast<int64_t>(st.st_size), path);
  bool truncated = false;
  const std::string why = contigMismatch(name, e, file, &truncated);
  if (truncated) failTruncated(name.c_str());
  if (!why.empty()) throw std::runtime_error(mismatchMessage(why));
  // Threads that check the same contig at once find the same; either may mark it.
  done.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Reader

FastaReader::FastaReader(const std::string& fastaPath) { open(fastaPath); }

void FastaReader::open(const std::string& fastaPath) {
  path = fastaPath;
  isClone = false;
  file.reset(fopen(path.c_str(), "r"));
  if (!file) {
    fprintf(stderr, "Failed to open FASTA file %s: %s\n", path.c_str(), strerror(errno));
    failOpen();
  }
  origin = file.get();
  struct stat st;
  positional = fstat(fileno(origin), &st) == 0 && S_ISREG(st.st_mode);
  if (positional) refuseCompressed(fileno(origin), path);
  checkHeader(file.get(), path);
  indexPath = findIndex(path, positional && !runoutputs::namesStandardInput(path));
  ownIndex.reset(new FastaIndex());
  index = ownIndex.get();
  if (ownIndex->load(indexPath) < 0) failOpen();
  // Value-initialised: no contig checked yet.
  ownChecked.reset(new std::atomic<bool>[index->names.size()]());
  checked = ownChecked.get();
  checkFileSize();
}

FastaReader::FastaReader(const FastaReader& other)
    : path(other.path),
      indexPath(other.indexPath),
      index(other.index),
      checked(other.checked),
      origin(other.origin),
      isClone(true),
      positional(other.positional) {
  // Always over the opened reader's stream: a positional stream cannot be made over another
  // positional stream, and this way a copy of a copy works too.
  file.reset(openPreadFile(origin, 0));
  if (!file) {
    throw std::runtime_error("Failed to open FASTA file " + path + ": " + strerror(errno));
  }
}

FastaReader::~FastaReader() {
  // A copy's positional stream shares the opened reader's descriptor, which only that closes.
  if (!isClone) closeInput(file.release(), path);
}

void FastaReader::seekTo(const char* contig, uint32_t start, int64_t first) {
  FILE* f = file.get();
  clearerr(f);
  // Walkers fetch consecutive pieces; one that continues the previous fetch needs no seek.
  if (ftello(f) != first && fseeko(f, first, SEEK_SET) != 0) {
    char where[64];
    snprintf(where, sizeof where, ":%u", start);
    throw std::runtime_error("Failed to seek to contig " + std::string(contig) + where + " in FASTA file " + path +
                             ": " + strerror(errno));
  }
}

template <typename Consume>
void FastaReader::readSpan(const char* contig, uint32_t start, int64_t first, int64_t last, Consume consume) {
  const size_t chunk = static_cast<size_t>(std::min<int64_t>(last - first, kScanChunk));
  if (scan.size() < chunk) scan.resize(chunk);
  if (positional && last - first >= kDirectSpan) {
    // Positional reads leave the stream as it was: its next read seeks first unless it is
    // still at the byte it needs, and its buffer holds the file's own bytes either way.
    const int fd = fileno(origin);
    for (int64_t pos = first; pos < last;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(last - pos, static_cast<int64_t>(chunk)));
      if (preadFull(fd, scan.data(), n, pos) < n) {
        if (errno != 0) failRead();
        failTruncated(contig);
      }
      consume(scan.data(), n);
      pos += static_cast<int64_t>(n);
    }
    return;
  }
  seekTo(contig, start, first);
  FILE* f = file.get();
  for (int64_t pos = first; pos < last;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(last - pos, static_cast<int64_t>(chunk)));
    const size_t got = fread(scan.data(), 1, n, f);
    if (ferror(f)) failRead();
    if (got < n) failTruncated(contig);
    consume(scan.data(), got);
    pos += static_cast<int64_t>(got);
  }
}

void FastaReader::failRead() const {
  throw std::runtime_error("Error reading FASTA file " + path + ": " + strerror(errno));
}

void FastaReader::failTruncated(const char* contig) const {
  // Opening found the file long enough for every contig: it was changed since.
  throw std::runtime_error("Truncated contig " + std::string(contig) + " in FASTA file " + path +
                           ": the file ends before the contig's last base; was it changed while the run read it?");
}

template <typename Consume>
void FastaReader::readBases(const std::string& name, const FastaIndexEntry& e, uint32_t start, uint32_t stop,
                            Consume consume) {
  checkContig(name, e);
  // The index was checked at load: lineBases > 0 and every offset of the contig fits int64.
  const int64_t first = static_cast<int64_t>(e.offset + distanceOf(e, start));
  const int64_t last = static_cast<int64_t>(e.offset + spanEndOf(e, stop));
  uint32_t column = start % e.lineBases;
  int64_t at = first;
  readSpan(name.c_str(), start, first, last, [&](const char* bytes, size_t count) {
    // The line ends read with the bases must stand where the index puts them: elsewhere, the
    // bases of one place would be taken for another's.
    bool misplaced = false;
    consume(bytes, count, column, &misplaced);
    if (misplaced) {
      const uint64_t bad = static_cast<uint64_t>(at) +
                           basescan_firstMisplaced(bytes, count, column, e.lineBases, e.lineWidth) - e.offset;
      throw std::runtime_error(mismatchMessage(lineMismatch(name, e, static_cast<uint32_t>(bad / e.lineWidth))));
    }
    column = static_cast<uint32_t>((column + count) % e.lineWidth);
    at += static_cast<int64_t>(count);
  });
}

int FastaReader::fetch(const char* contig, uint32_t start, uint32_t end, char* buffer) {
  return fetchBases(contig, start, end, buffer, true);
}

int FastaReader::fetchStored(const char* contig, uint32_t start, uint32_t end, char* buffer) {
  return fetchBases(contig, start, end, buffer, false);
}

void FastaReader::failUnreadable(const std::string& contig, uint64_t position, unsigned char byte) const {
  throw std::runtime_error("Invalid base in FASTA file " + path + ": contig " + contig + " holds " + byteName(byte) +
                           " at position " + std::to_string(position) +
                           ", which no reader takes for a base (a reference holds printable characters other than "
                           "digits, and those that are no IUPAC code ACGTURYSWKMBDHVN read as N); mend the file "
                           "and make its index again with `samtools faidx " + path + "`");
}

int FastaReader::fetchBases(const char* contig, uint32_t start, uint32_t end, char* buffer, bool maskUnknown) {
  auto it = index->entries.find(std::string_view(contig));
  if (it == index->entries.end()) return -1;
  const FastaIndexEntry& e = it->second;
  if (start >= end || start >= e.length) return 0;
  const uint32_t stop = std::min(end, e.length);
  const uint32_t want = stop - start;
  // The count is returned as an int.
  if (want > static_cast<uint32_t>(INT_MAX)) {
    fprintf(stderr, "Region %s:%u-%u too long to fetch from FASTA file %s\n", contig, start,
            stop, path.c_str());
    return -1;
  }
  // Bases are copied out a line piece at a time and terminators stepped over; the span holds
  // exactly `want` bases.
  uint32_t stored = 0;
  readBases(it->first, e, start, stop, [&](const char* bytes, size_t count, uint32_t column, bool* misplaced) {
    stored += static_cast<uint32_t>(
        basescan_copyLineBases(buffer + stored, bytes, count, &column, e.lineBases, e.lineWidth, misplaced));
  });
  // A space or NUL inside a line is the worst of the unreadable bytes: samtools drops it and so
  // reads every later base of the contig one place early. Every caller is handed N for what is
  // no nucleotide code, as bcftools reads it; only a CRAM's reference, whose MD5 samtools takes
  // over the bytes as stored, keeps them.
  const size_t bad = maskUnknown ? basescan_maskUnknown(buffer, want) : basescan_firstUnreadable(buffer, want);
  if (bad < want) failUnreadable(it->first, uint64_t(start) + bad + 1, static_cast<unsigned char>(buffer[bad]));
  return static_cast<int>(want);
}

int64_t FastaReader::countN(const char* contig, uint32_t start, uint32_t end) {
  auto it = index->entries.find(std::string_view(contig));
  if (it == index->entries.end()) return -1;
  const FastaIndexEntry& e = it->second;
  if (start >= end || start >= e.length) return 0;
  int64_t unknown = 0;
  uint64_t distance = distanceOf(e, start);  // of the next byte read from the contig's first base
  readBases(it->first, e, start, std::min(end, e.length),
            [&](const char* bytes, size_t count, uint32_t column, bool* misplaced) {
              bool unreadable = false;
              unknown += static_cast<int64_t>(basescan_countLineN(bytes, count, column, e.lineBases, e.lineWidth,
                                                                  misplaced, &unreadable));
              // A misplaced line end is the cause to name; readBases names it.
              if (unreadable && !*misplaced) {
                // The refused byte named as fetch() names it: found by a walk over the bases.
                std::string bases(count, '\0');
                uint32_t col = column;
                bool ignored = false;
                bases.resize(basescan_copyLineBases_scalar(bases.data(), bytes, count, &col, e.lineBases,
                                                           e.lineWidth, &ignored));
                const size_t bad = basescan_firstUnreadable_scalar(bases.data(), bases.size());
                // The place of the chunk's first base: its line's bases before it.
                const uint64_t first = distance / e.lineWidth * e.lineBases +
                                       std::min<uint64_t>(distance % e.lineWidth, e.lineBases);
                failUnreadable(it->first, first + bad + 1, static_cast<unsigned char>(bases[bad]));
              }
              distance += count;
            });
  return unknown;
}

void FastaReader::getContigs(std::vector<Contig>& contigs,
                             std::map<std::string, int>& nameToIndex) const {
  for (const std::string& name : index->names) {
    if (nameToIndex.count(name)) continue;
    nameToIndex[name] = static_cast<int>(contigs.size());
    contigs.push_back(Contig{name.c_str(), 0, index->entries.find(name)->second.length});
  }
}
