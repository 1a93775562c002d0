// Reading interval files: Picard-style lists, BED files and files of region strings, told apart
// by their first decisive line.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/strictparse.h"
#include "readdata/intervallist.h"

namespace {

// Reads a file line by line through a fixed buffer. A line longer than the buffer is kept
// from its first 1023 characters and the rest of it is discarded, so that it still counts as
// one line and its tail is never read as a line of its own.
class LineReader {
 public:
  explicit LineReader(FILE* file) : file_(file) {}

  // The next line, with its newline when it had one and fitted; null at the end or on error.
  char* next() {
    if (!fgets(buf_, sizeof buf_, file_)) return nullptr;
    ++lineNumber_;
    size_t len = strlen(buf_);
    if (len == sizeof buf_ - 1 && buf_[len - 1] != '\n') {
      int c;
      while ((c = getc(file_)) != EOF && c != '\n') {
      }
    }
    return buf_;
  }
  bool failed() const { return ferror(file_) != 0; }
  int lineNumber() const { return lineNumber_; }

 private:
  FILE* file_;
  char buf_[1024];
  int lineNumber_ = 0;
};

bool isTrimmedSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool startsWith(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// A whole field that is a 32-bit count; a sign, a blank or trailing text makes it no number.
bool parseDecimal(const char* s, uint32_t* value) {
  return (s[0] >= '0' && s[0] <= '9') && strictparse::parse_integer<uint32_t>(s, *value);
}

// A "track" or "browser" line of a BED file: the word alone or followed by a blank.
bool isBedMetaLine(const char* line) {
  for (const char* word : {"track", "browser"}) {
    const size_t n = strlen(word);
    if (strncmp(line, word, n) == 0 && (line[n] == '\0' || line[n] == ' ' || line[n] == '\t')) return true;
  }
  return false;
}

bool hasDigit(const char* s) {
  for (; *s; ++s) {
    if (*s >= '0' && *s <= '9') return true;
  }
  return false;
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

int splitTabFields(char* line, std::vector<char*>& fields) {
  fields.clear();
  char* begin = line;
  while (isTrimmedSpace(*begin)) ++begin;
  char* end = begin + strlen(begin);
  while (end > begin && isTrimmedSpace(end[-1])) --end;
  *end = '\0';
  for (char* p = begin;;) {
    fields.push_back(p);
    char* tab = strchr(p, '\t');
    if (!tab) break;
    *tab = '\0';
    p = tab + 1;
  }
  return static_cast<int>(fields.size());
}

bool IntervalList::load(const char* path) {
  std::unique_ptr<FILE, FileCloser> file(fopen(path, "r"));
  if (!file) {
    fprintf(stderr, "Failed to open file %s: %s\n", path, strerror(errno));
    return false;
  }
  if (!detectFormat(file.get())) return false;
  rewind(file.get());
  bool ok;
  switch (kind) {
    case kPicard:
      ok = loadPicard(file.get());
      if (!ok) fprintf(stderr, "Failed to load Picard style interval list %s\n", path);
      break;
    case kBed:
      ok = loadBed(file.get());
      if (!ok) fprintf(stderr, "Failed to load BED file %s\n", path);
      break;
    default:
      ok = loadRegions(file.get());
      if (!ok) fprintf(stderr, "Failed to load intervals from file %s\n", path);
      break;
  }
  if (!ok) return false;
  count = 0;
  for (const auto& entries : targets) count += entries.size();
  return true;
}

bool IntervalList::detectFormat(FILE* file) {
  LineReader reader(file);
  while (char* line = reader.next()) {
    if (line[0] == '#') continue;
    if (startsWith(line, "@HD\t")) {
      kind = kPicard;
      return true;
    }
    if (line[0] == '@') continue;
    if (startsWith(line, "browser") || startsWith(line, "track") || strchr(line, '\t')) {
      kind = kBed;
      return true;
    }
  }
  if (reader.failed()) {
    fprintf(stderr, "Failed to read header at line %d: %s\n", reader.lineNumber(),
            strerror(errno));
    return false;
  }
  kind = kRegions;
  return true;
}

bool IntervalList::loadPicard(FILE* file) {
  LineReader reader(file);
  char* line;
  int errors = 0;
  while ((line = reader.next()) && (line[0] == '@' || line[0] == '#')) {
    if (line[0] == '#') continue;
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
    char* tab = strchr(line, '\t');
    if (!tab) continue;
    *tab = '\0';
    if (strcmp(line + 1, "SQ") != 0) continue;
    // Fields are key:value; a repeated key keeps its last value.
    const char* sn = nullptr;
    const char* ln = nullptr;
    for (char* field = tab + 1; field;) {
      char* next = strchr(field, '\t');
      if (next) *next++ = '\0';
      char* colon = strchr(field, ':');
      const char* value = "";
      if (colon) {
        *colon = '\0';
        value = colon + 1;
      }
      if (strcmp(field, "SN") == 0) sn = value;
      if (strcmp(field, "LN") == 0) ln = value;
      field = next;
    }
    const int lineNumber = reader.lineNumber();
    if (!sn) {
      fprintf(stderr, "Missing SN in @SQ line at line %d\n", lineNumber);
      ++errors;
      continue;
    }
    if (contigIndex.count(sn)) {
      fprintf(stderr, "Duplicated SN in @SQ line at line %d\n", lineNumber);
      ++errors;
      continue;
    }
    auto it = contigIndex.emplace(sn, static_cast<int>(contigIndex.size())).first;
    uint32_t length = 0;
    if (!ln) {
      fprintf(stderr, "Missing LN in @SQ line at line %d\n", lineNumber);
      ++errors;
    } else if (!parseDecimal(ln, &length)) {
      fprintf(stderr, "Invalid LN %s in @SQ line at line %d\n", ln, lineNumber);
      ++errors;
    } else {
      headerContigs.push_back(Contig{it->first.c_str(), 0, length});
    }
  }
  if (!line && reader.failed()) {
    fprintf(stderr, "Failed to read header at line %d: %s\n", reader.lineNumber(),
            strerror(errno));
    return false;
  }
  if (errors) return false;
  if (targets.size() < headerContigs.size()) targets.resize(headerContigs.size());

  std::vector<char*> fields;
  for (; line; line = reader.next()) {
    if (line[0] == '#') continue;
    const int lineNumber = reader.lineNumber();
    int n = splitTabFields(line, fields);
    if (n != 5) {
      fprintf(stderr, "5 tab separated columns expected, got %d at line %d\n", n, lineNumber);
      return false;
    }
    auto it = contigIndex.find(fields[0]);
    if (it == contigIndex.end() || static_cast<size_t>(it->second) >= headerContigs.size()) {
      fprintf(stderr, "Cannot find contig %s at line %d\n", fields[0], lineNumber);
      return false;
    }
    // 1-based inclusive: a start of 0 or beyond end + 1 would wrap or invert the interval.
    uint32_t first = 0, last = 0;
    if (!parseDecimal(fields[1], &first) || first == 0) {
      fprintf(stderr, "Invalid start %s at line %d\n", fields[1], lineNumber);
      return false;
    }
    if (!parseDecimal(fields[2], &last)) {
      fprintf(stderr, "Invalid end %s at line %d\n", fields[2], lineNumber);
      return false;
    }
    if (first - 1 > last) {
      fprintf(stderr, "Start %s is after end %s at line %d\n", fields[1], fields[2], lineNumber);
      return false;
    }
    uint8_t strand;
    if (strcmp(fields[3], "-") == 0) {
      strand = 1;
    } else if (strcmp(fields[3], "+") == 0) {
      strand = 0;
    } else {
      fprintf(stderr, "Invalid strand flag %s at line %d\n", fields[3], lineNumber);
      return false;
    }
    const size_t index = static_cast<size_t>(it->second);
    if (last > headerContigs[index].length) {
      fprintf(stderr, "Warning: target out of bound at line %d\n", lineNumber);
    }
    addEntry(it->first.c_str(), first - 1, last, strand, fields[4]);
  }
  if (reader.failed()) {
    fprintf(stderr, "Failed to read file at line %d: %s\n", reader.lineNumber(),
            strerror(errno));
    return false;
  }
  return true;
}

bool IntervalList::loadBed(FILE* file) {
  LineReader reader(file);
  std::vector<char*> fields;
  // Only the first data line may be a column header (chrom, start, end): one without any digit
  // in its coordinate columns. Any later line must hold an interval; a line that does not is an
  // error, never dropped, as a dropped line silently changes the region traversed.
  bool headerAllowed = true;
  while (char* line = reader.next()) {
    // Header lines of a list without its @HD line, which format detection also passes over.
    if (line[0] == '#' || line[0] == '@' || isBedMetaLine(line)) continue;
    const int lineNumber = reader.lineNumber();
    const int n = splitTabFields(line, fields);
    if (n == 1 && fields[0][0] == '\0') continue;  // a blank line
    if (n < 3) {
      fprintf(stderr, "3 tab separated columns expected, got %d at line %d\n", n, lineNumber);
      return false;
    }
    registerContig(fields[0]);
    if (headerAllowed && !hasDigit(fields[1]) && !hasDigit(fields[2])) {
      headerAllowed = false;
      continue;
    }
    headerAllowed = false;
    uint32_t start = 0, end = 0;
    if (!parseDecimal(fields[1], &start)) {
      fprintf(stderr, "Invalid start %s at line %d\n", fields[1], lineNumber);
      return false;
    }
    if (!parseDecimal(fields[2], &end)) {
      fprintf(stderr, "Invalid end %s at line %d\n", fields[2], lineNumber);
      return false;
    }
    if (start > end) {
      fprintf(stderr, "Start %s is after end %s at line %d\n", fields[1], fields[2], lineNumber);
      return false;
    }
    addEntry(fields[0], start, end, 0, nullptr);
  }
  if (reader.failed()) {
    fprintf(stderr, "Failed to read file at line %d: %s\n", reader.lineNumber(),
            strerror(errno));
    return false;
  }
  return true;
}

bool IntervalList::loadRegions(FILE* file) {
  LineReader reader(file);
  while (char* line = reader.next()) {
    // Both line ends go: a carriage return kept in a contig name would make it unknown.
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
    if (line[0] == '#') continue;
    Interval iv;
    if (!parseInterval(&iv, line)) {
      fprintf(stderr, "Failed to parse string %s at line %d\n", line, reader.lineNumber());
      return false;
    }
    if (*iv.contig == '\0') continue;
    addEntry(iv.contig, iv.start, iv.end, 0, nullptr);
  }
  if (reader.failed()) {
    fprintf(stderr, "Failed to read file at line %d: %s\n", reader.lineNumber(),
            strerror(errno));
    return false;
  }
  return true;
}
