#include "readdata/vcfindexer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/runoutputs.h"
#include "readdata/genomeindex.h"
#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"

namespace {

// What the index needs of one data line: the contig, POS, the REF length and an END in INFO,
// gathered from the line's pieces as they are read, so that a long line (a REF or an INFO of
// thousands of bytes) is never held whole and still yields its true extent. Only the first
// eight fields count; the line's trailing '\r' characters are not part of it.
class LineScanner {
 public:
  explicit LineScanner(bool infoEnd) : infoEnd(infoEnd) {}

  void startLine() {
    tabs = 0;
    fieldLength = 0;
    trailingCR = 0;
    contig.clear();
    pos = 0;
    posDone = false;
    refLength = 0;
    endMatch = -1;
    haveEnd = false;
    endDone = false;
    endValue = 0;
  }

  // Bytes of the line, its '\n' last.
  void feed(const char* p, size_t n) {
    for (size_t i = 0; i < n && tabs < 8; ++i) {
      const char c = p[i];
      if (c == '\n') break;
      if (c == '\t') {
        if (tabs == 3) refLength = fieldLength;
        ++tabs;
        fieldLength = 0;
        trailingCR = 0;
        if (tabs == 7) endMatch = 0;
        continue;
      }
      ++fieldLength;
      trailingCR = c == '\r' ? trailingCR + 1 : 0;
      const bool digit = c >= '0' && c <= '9';
      switch (tabs) {
        case 0:
          contig.push_back(c);
          break;
        case 1:
          if (posDone) break;
          if (!digit) {
            posDone = true;
          } else {
            // Saturates: no position beyond 32 bits can be indexed anyway.
            pos = std::min<uint64_t>(pos * 10 + (c - '0'), UINT32_MAX);
          }
          break;
        case 7:
          if (infoEnd) scanInfo(c, digit);
          break;
        default:
          break;
      }
    }
  }

  // The line's fields among the first eight, a trailing empty one not counted.
  int fields() const {
    if (tabs >= 8) return 8;
    return tabs + (fieldLength > trailingCR ? 1 : 0);
  }
  // Call once the line is complete.
  const std::string& contigName() {
    if (tabs == 0) contig.resize(contig.size() - trailingCR);
    return contig;
  }
  uint32_t begin() const { return static_cast<uint32_t>(pos - 1); }
  uint32_t end() const {
    if (fields() == 8 && haveEnd) return static_cast<uint32_t>(endValue);
    uint64_t ref = tabs == 3 ? fieldLength - trailingCR : refLength;
    return begin() + static_cast<uint32_t>(ref);
  }

 private:
  // INFO: "END=" at the field's start or right after a ';', then its digits.
  void scanInfo(char c, bool digit) {
    if (haveEnd) {
      if (endDone) return;
      if (digit) {
        endValue = std::min<uint64_t>(endValue * 10 + (c - '0'), UINT32_MAX);
      } else {
        endDone = true;
      }
      return;
    }
    if (c == ';') {
      endMatch = 0;
    } else if (endMatch >= 0) {
      endMatch = c == "END="[endMatch] ? endMatch + 1 : -1;
      if (endMatch == 4) haveEnd = true;
    }
  }

  const bool infoEnd;        // an END key in INFO gives the record's end
  int tabs = 0;              // field index of the current byte, up to 8
  uint64_t fieldLength = 0;  // bytes of the current field so far
  uint64_t trailingCR = 0;   // '\r' bytes ending the current field
  std::string contig;
  uint64_t pos = 0;
  bool posDone = false;
  uint64_t refLength = 0;
  int endMatch = -1;         // bytes of "END=" matched; -1 outside a key start
  bool haveEnd = false;
  bool endDone = false;
  uint64_t endValue = 0;
};

// Read-only handle over header text kept in memory, for the header parser.
class TextReader : public IOHandle {
 public:
  explicit TextReader(const std::string& t) : text(t), at(0) {}

  IOHandle* clone() override { return nullptr; }
  IOHandle* open(const char*, const char*) override { return nullptr; }
  ssize_t read(void* buf, size_t n) override {
    n = std::min(n, text.size() - at);
    memcpy(buf, text.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const void*, size_t) override { return fail(); }
  off_t seek(off_t offset, int whence) override {
    if (whence == SEEK_CUR) offset += static_cast<off_t>(at);
    if (offset < 0 || static_cast<size_t>(offset) > text.size()) return fail();
    at = static_cast<size_t>(offset);
    return offset;
  }
  ssize_t read_until(void* buf, size_t n, char delim) override {
    n = std::min(n, text.size() - at);
    const void* hit = memchr(text.data() + at, delim, n);
    if (hit) n = static_cast<const char*>(hit) - (text.data() + at) + 1;
    return read(buf, n);
  }
  int flush() override { return fail(); }
  int close() override { return 0; }
  int copyRange(IOHandle*, off_t, off_t, BlockMap*) override { return fail(); }

 private:
  int fail() {
    errorCode = EINVAL;
    return -1;
  }
  const std::string& text;
  size_t at;
};

// The index's contig list: the header's group of contigs (by assembly, in ascending order of
// assembly name) that first holds the file's first contig; none when no group does.
void takeHeaderContigs(const VCFHeader& header, const std::string& firstContig,
                       GenomeIndex* index) {
  for (const auto& group : header.getContigs()) {
    for (const Contig& c : group.second) {
      if (firstContig == c.name) {
        index->setContigs(group.second);
        return;
      }
    }
  }
}

std::string errnoText() { return strerror(errno); }

}  // namespace

void indexVcfFile(const char* inputPath, const char* outputPath, FILE* inputStream, bool infoEnd) {
  const std::string input = inputPath;
  // The input opens first, so that a missing input leaves no empty output behind.
  std::unique_ptr<IOHandle> in;
  const bool fromDescriptor = outputPath && (inputStream || input == "-");
  if (fromDescriptor) {
    // A descriptor of our own: closing it at the end leaves the caller's stream (or standard
    // input) intact, and no later file can take over descriptor 0 or the stream's descriptor.
    int fd = dup(inputStream ? fileno(inputStream) : 0);
    if (fd < 0) throw std::runtime_error("Failed to open file " + runoutputs::finalName(input) + ", " + errnoText());
    in.reset(new POSIXIOHandle(fd, false));
  } else {
    in.reset(IOHandle::create(inputPath, "r"));
    if (!in) throw std::runtime_error("Failed to open file " + runoutputs::finalName(input) + ", " + errnoText());
  }
  std::unique_ptr<IOHandle> out;
  if (outputPath) {
    out.reset(IOHandle::create(outputPath, "w"));
    if (!out) {
      throw std::runtime_error("Failed to create file " + runoutputs::finalName(outputPath) + ", " + errnoText());
    }
  }
  const std::string indexed = outputPath ? outputPath : inputPath;
  auto readFailed = [&]() {
    throw std::runtime_error("Failed to read from file " + runoutputs::finalName(input) + ", " + in->errorString());
  };
  auto writeFailed = [&]() {
    throw std::runtime_error("Failed to write to file " + runoutputs::finalName(indexed) + ", " + out->errorString());
  };

  std::unique_ptr<GenomeIndex> index(GenomeIndex::create(indexed.c_str(), IndexOptions()));
  // Offsets are those of the indexed file.
  IOHandle* data = out ? out.get() : in.get();

  VCFHeader header;
  if (!out) {
    header.parse(in.get(), runoutputs::finalName(input));
    if (in->error() || in->seek(0, SEEK_SET) < 0) readFailed();
  }
  // With an output, the header lines met before the first record, for the contig list.
  std::string headerText;
  bool contigsTaken = false;

  std::unique_ptr<GenomeIndex::ContigIndex> contig;
  LineScanner scan(infoEnd);
  char buf[1024];
  int lineNumber = 0;
  for (;;) {
    const int64_t lineStart = data->tell();
    ssize_t n = in->read_until(buf, sizeof buf - 1, '\n');
    if (n < 0) readFailed();
    if (n == 0) break;
    ++lineNumber;
    const bool record = buf[0] != '#';
    const bool keepHeader = out && !contigsTaken && !record;
    if (record) scan.startLine();
    for (;;) {
      if (out && out->write(buf, n) != n) writeFailed();
      if (keepHeader) headerText.append(buf, n);
      if (record) scan.feed(buf, n);
      if (buf[n - 1] == '\n') break;
      n = in->read_until(buf, sizeof buf - 1, '\n');
      if (n < 0) readFailed();
      if (n == 0) throw std::runtime_error("Truncated file " + runoutputs::finalName(input));
    }

    uint32_t p = 0, e = 0;
    if (record) {
      if (scan.fields() < 4) {
        throw std::runtime_error("Too few fields at line " + std::to_string(lineNumber));
      }
      const std::string& name = scan.contigName();
      if (!contig || contig->name != name) {
        if (contig) {
          contig->finish();
          index->addContigIndex(contig.release());
        }
        if (!contigsTaken) {
          if (out) {
            // The header is complete now; what was copied of it is parsed from memory.
            if (out->flush() < 0) writeFailed();
            TextReader text(headerText);
            header.parse(&text, runoutputs::finalName(input));
          }
          takeHeaderContigs(header, name, index.get());
          contigsTaken = true;
          headerText.clear();
          headerText.shrink_to_fit();
        }
        contig.reset(index->newContigIndex(name.c_str()));
        contig->start(lineStart);
      }
      p = scan.begin();
      e = scan.end();
    }

    const int64_t offset = data->tell();
    if (e <= p || !contig) continue;
    if (p < contig->lastPos) {
      throw std::runtime_error("Input file " + runoutputs::finalName(input) + " is not sorted at line " +
                               std::to_string(lineNumber) + " (" + contig->name + ":" +
                               std::to_string(static_cast<uint64_t>(p) + 1) + ")");
    }
    contig->add(p, e, offset);
  }

  if (contig) {
    contig->finish();
    index->addContigIndex(contig.release());
  }
  if (out) {
    if (completeOutput(out.get()) < 0) writeFailed();
    out.reset();
  }
  in.reset();
  if (!index->save(indexed.c_str()))
    throw std::runtime_error("Failed to save index for file " + runoutputs::finalName(indexed));
}
