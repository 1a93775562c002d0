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

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

[[noreturn]] void failOpen() { throw std::invalid_argument("Invalid input file"); }

bool endsWithNewline(const char* line) {
  size_t n = strlen(line);
  return n > 0 && line[n - 1] == '\n';
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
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
std::string findIndex(const std::string& path) {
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
  fprintf(stderr, "Failed to find FASTA index file for %s\n", path.c_str());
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Index

int FastaIndex::load(const std::string& path) {
  FilePtr f(fopen(path.c_str(), "r"));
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
      fprintf(stderr, "Malformed FASTA index entry at line %d\n", lineNumber);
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
        fprintf(stderr, "Malformed FASTA index entry at line %d\n", lineNumber);
        return -1;
      }
    }

    const char* end = line;
    while (end < tab && isgraph(static_cast<unsigned char>(*end))) ++end;
    std::string name(line, end - line);
    if (entries.count(name)) {
      fprintf(stderr, "Duplicate FASTA index entry at line %d\n", lineNumber);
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
  checkHeader(file.get(), path);
  std::string indexPath = findIndex(path);
  ownIndex.reset(new FastaIndex());
  index = ownIndex.get();
  if (ownIndex->load(indexPath) < 0) failOpen();
}

FastaReader::FastaReader(const FastaReader& other)
    : path(other.path), index(other.index), origin(other.origin), isClone(true), positional(other.positional) {
  // Always over the opened reader's stream: a positional stream cannot be made over another
  // positional stream, and this way a copy of a copy works too.
  file.reset(openPreadFile(origin, 0));
  if (!file) {
    throw std::runtime_error("Failed to open FASTA file " + path + ": " + strerror(errno));
  }
}

FastaReader::~FastaReader() = default;

bool FastaReader::seekTo(const char* contig, uint32_t start, int64_t first) {
  FILE* f = file.get();
  clearerr(f);
  // Walkers fetch consecutive pieces; one that continues the previous fetch needs no seek.
  if (ftello(f) != first && fseeko(f, first, SEEK_SET) != 0) {
    fprintf(stderr, "Failed to seek to contig %s:%u in FASTA file %s: %s\n", contig, start,
            path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

template <typename Consume>
bool FastaReader::readSpan(const char* contig, uint32_t start, int64_t first, int64_t last, Consume consume) {
  const size_t chunk = static_cast<size_t>(std::min<int64_t>(last - first, kScanChunk));
  if (scan.size() < chunk) scan.resize(chunk);
  if (positional && last - first >= kDirectSpan) {
    // Positional reads leave the stream as it was: its next read seeks first unless it is
    // still at the byte it needs, and its buffer holds the file's own bytes either way.
    const int fd = fileno(origin);
    for (int64_t pos = first; pos < last;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(last - pos, static_cast<int64_t>(chunk)));
      for (size_t got = 0; got < n;) {
        const ssize_t r = pread(fd, scan.data() + got, n - got, static_cast<off_t>(pos) + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          fprintf(stderr, "Error reading FASTA file %s: %s\n", path.c_str(), strerror(errno));
          return false;
        }
        if (r == 0) {
          fprintf(stderr, "Truncated contig %s in FASTA file %s\n", contig, path.c_str());
          return false;
        }
        got += static_cast<size_t>(r);
      }
      consume(scan.data(), n);
      pos += static_cast<int64_t>(n);
    }
    return true;
  }
  if (!seekTo(contig, start, first)) return false;
  FILE* f = file.get();
  for (int64_t pos = first; pos < last;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(last - pos, static_cast<int64_t>(chunk)));
    const size_t got = fread(scan.data(), 1, n, f);
    if (ferror(f)) {
      fprintf(stderr, "Error reading FASTA file %s: %s\n", path.c_str(), strerror(errno));
      return false;
    }
    if (got < n) {
      fprintf(stderr, "Truncated contig %s in FASTA file %s\n", contig, path.c_str());
      return false;
    }
    consume(scan.data(), got);
    pos += static_cast<int64_t>(got);
  }
  return true;
}

int FastaReader::fetch(const char* contig, uint32_t start, uint32_t end, char* buffer) {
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
  // The index was checked at load: lineBases > 0 and every offset of the contig fits int64.
  const int64_t first = static_cast<int64_t>(e.offset + distanceOf(e, start));
  const int64_t last = static_cast<int64_t>(e.offset + spanEndOf(e, stop));

  // Bases are copied out a line piece at a time and terminators stepped over; [first, last)
  // holds exactly `want` bases.
  uint32_t column = start % e.lineBases;
  uint32_t stored = 0;
  const bool read = readSpan(contig, start, first, last, [&](const char* bytes, size_t count) {
    stored += static_cast<uint32_t>(
        basescan_copyLineBases(buffer + stored, bytes, count, &column, e.lineBases, e.lineWidth));
  });
  if (!read) return -1;
  return static_cast<int>(want);
}

int64_t FastaReader::countN(const char* contig, uint32_t start, uint32_t end) {
  auto it = index->entries.find(std::string_view(contig));
  if (it == index->entries.end()) return -1;
  const FastaIndexEntry& e = it->second;
  if (start >= end || start >= e.length) return 0;
  const uint32_t stop = std::min(end, e.length);
  const int64_t first = static_cast<int64_t>(e.offset + distanceOf(e, start));
  const int64_t last = static_cast<int64_t>(e.offset + spanEndOf(e, stop));
  // Line terminators are never N, so the bytes between the two bases count as they are.
  int64_t unknown = 0;
  const bool read = readSpan(contig, start, first, last, [&](const char* bytes, size_t count) {
    unknown += static_cast<int64_t>(basescan_countN(bytes, count));
  });
  if (!read) return -1;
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
