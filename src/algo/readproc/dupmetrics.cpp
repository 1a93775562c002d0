#include "algo/readproc/dupmetrics.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include <boost/math/tools/roots.hpp>

#include "algo/algo.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "base/sysutils.h"
#include "readdata/partseal.h"

namespace {

int64_t counter(const LibraryCounters& counters, const char* name) {
  auto it = counters.find(name);
  return it == counters.end() ? 0 : it->second;
}

void writeFull(FILE* f, const std::vector<LibraryCounters>& totals,
               const std::vector<std::string>& libraries) {
  fputs("LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tUNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\t"
        "READ_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n",
        f);
  int64_t onlyEstimate = 0, onlyPairs = 0, onlyUnique = 0;
  for (size_t i = 0; i < totals.size(); ++i) {
    const LibraryCounters& c = totals[i];
    const int64_t paired = counter(c, "paired"), unpaired = counter(c, "unpaired");
    const int64_t pairs = paired / 2, dupPairs = counter(c, "duped_paired") / 2;
    const int64_t optical = counter(c, "optical_dup");
    const int64_t examined = paired + unpaired;
    // A library whose reads were all secondary or unmapped has nothing to divide by.
    const double fraction =
        counter(c, "reads") == 0 || examined == 0 ? 0.0 : static_cast<double>(counter(c, "duped")) / examined;
    const int64_t estimate = estimateLibrarySize(pairs - optical, pairs - dupPairs);
    fprintf(f, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n", i < libraries.size() ? libraries[i].c_str() : "",
            static_cast<long>(unpaired), static_cast<long>(pairs), static_cast<long>(counter(c, "unmapped")),
            static_cast<long>(counter(c, "duped_unpaired")), static_cast<long>(dupPairs),
            static_cast<long>(optical), fraction, static_cast<long long>(estimate));
    onlyEstimate = estimate;
    onlyPairs = pairs;
    onlyUnique = pairs - dupPairs;
  }
  if (totals.size() != 1 || onlyEstimate == 0) return;
  // Expected unique pairs, relative to those seen, if x times as many pairs were sequenced.
  fputs("\n#HISTOGRAM\nBIN\tVALUE\n", f);
  const double size = static_cast<double>(onlyEstimate);
  for (int x = 1; x <= 100; ++x) {
    const double value = size * (1.0 - std::exp(-x * static_cast<double>(onlyPairs) / size)) / onlyUnique;
    fprintf(f, "%.1f\t%f\n", static_cast<double>(x), value);
  }
}

// The first words of the complete table, given by mistake among parts.
constexpr char kFullHeader[] = "LIBRARY\tUNPAIRED_READS_EXAMINED";

// With `record`, the last line is the part record, its body field the seal of the whole file.
void writePartial(FILE* f, const std::vector<LibraryCounters>& totals,
                  const std::vector<std::string>& libraries, const partrecord::Record* record) {
  std::string text;
  for (size_t i = 0; i < totals.size(); ++i)
    text += "#LIBRARY " + (i < libraries.size() ? libraries[i] : std::string()) + "\n";
  for (size_t i = 0; i < totals.size(); ++i)
    for (const auto& [name, count] : totals[i])
      text += std::to_string(i) + " " + name + " " + std::to_string(count) + "\n";
  if (record) {
    partseal::Digest body;
    body.add(text.data(), text.size());
    text += partrecord::trailerLine(*record, body, "\n") + "\n";
  }
  // A failed write is reported by the output's close.
  (void)fwrite(text.data(), 1, text.size(), f);
}

// getline's buffer, which it may move as it grows.
struct LineBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { free(data); }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One white-space-delimited word starting at or after *p; empty when there is none.
std::string nextWord(const char*& p) {
  while (isBlank(*p)) ++p;
  const char* start = p;
  while (*p && !isBlank(*p)) ++p;
  return std::string(start, p);
}

// "index name count" as the partial form writes it, and nothing else. A shard's counter may be
// negative (a correction of a count that another shard made); the library index is not.
bool parseCounterLine(const char* line, int64_t& index, std::string& name, int64_t& count) {
  const char* p = line;
  const std::string first = nextWord(p);
  name = nextWord(p);
  const std::string third = nextWord(p);
  if (!nextWord(p).empty() || name.empty() || name.size() >= 256) return false;
  int64_t i = 0, n = 0;
  if (!strictparse::parse_field_integer<int64_t>(first, i, 0) ||
      !strictparse::parse_field_integer<int64_t>(third, n)) {
    return false;
  }
  index = i;
  count = n;
  return true;
}

}  // namespace

int64_t estimateLibrarySize(int64_t pairs, int64_t uniquePairs) {
  const int64_t n = pairs, c = uniquePairs;
  // Without a unique pair the equation has no positive root (and the search below would never
  // find a lower bound); such counts only come from inconsistent partial files.
  if (n <= c || n < 1 || c < 1) return 0;
  const double r = static_cast<double>(c) / static_cast<double>(n);
  // The equation written for X = m * n; f falls from +inf (m -> 0) to below 0 (m -> inf) as
  // long as c < n.
  auto f = [r](double m) { return r / m - 1.0 + std::exp(-1.0 / m); };
  double lo = 1.0;
  while (f(lo) <= 0) lo *= 0.1;
  double hi = 1.0e6;
  while (f(hi) >= 0) {
    hi *= 10.0;
    if (!std::isfinite(hi)) return 0;
  }
  boost::uintmax_t iterations = std::numeric_limits<boost::uintmax_t>::max();
  const auto bracket = boost::math::tools::bisect(
      f, lo, hi, [](double a, double b) { return std::fabs(b - a) <= 1e-10; }, iterations);
  // Round half to even, the default floating-point rounding mode.
  return static_cast<int64_t>(std::nearbyint(static_cast<double>(n) * (bracket.first + bracket.second) / 2.0));
}

void writeDedupMetrics(const std::vector<LibraryCounters>& totals,
                       const std::vector<std::string>& libraries, const runoutputs::Output& out, int32_t mode,
                       const partrecord::Record* record) {
  OutputFilePtr f = out.open();
  if (mode == kModeSharded) writePartial(f.get(), totals, libraries, record);
  else writeFull(f.get(), totals, libraries);
  out.close(f);
}

void readPartialDedupMetrics(const char* path, std::vector<LibraryCounters>& totals,
                             std::vector<std::string>& libraries, partrecord::Record* record, bool* hasRecord,
                             std::string* sealProblem) {
  if (hasRecord) *hasRecord = false;
  partseal::Digest body;
  bool sealed = false;
  std::string problem = "has no part record";
  InputFilePtr f = openInputFile(path);
  if (!f) throw std::invalid_argument(std::string("Dedup: cannot open file ") + path + ", " + strerror(errno));
  const auto cannotRead = [path] { return std::invalid_argument(std::string("Dedup: cannot read file ") + path); };
  std::vector<std::string> names;
  LineBuffer line;
  ssize_t len;
  while ((len = getline(&line.data, &line.capacity, f.get())) >= 0) {
    char* buffer = line.data;
    // A NUL inside the line would hide the rest of it from the parsers below.
    if (memchr(buffer, '\0', static_cast<size_t>(len)) != nullptr) throw cannotRead();
    const std::string_view whole(buffer, static_cast<size_t>(len));
    if (sealed) {
      problem = "has data after its part record";
    } else if (buffer[0] == '#' && partseal::findField(whole) != std::string_view::npos) {
      sealed = true;
      problem = partseal::checkTrailer(body, whole);
    } else {
      body.add(buffer, static_cast<size_t>(len));
    }
    if (strncmp(buffer, "#LIBRARY", 8) == 0) {
      const char* p = buffer + 8;
      std::string name = nextWord(p);
      if (name.size() >= 4096) throw cannotRead();
      names.push_back(std::move(name));
      continue;
    }
    const std::string_view text(buffer, static_cast<size_t>(len));
    if (text.substr(0, sizeof kFullHeader - 1) == kFullHeader) {
      throw std::invalid_argument(std::string("Dedup: file ") + path +
                                  " is a complete metrics file, not the partial metrics of a --shard run; join the "
                                  "parts of one split only");
    }
    if (partrecord::isOldLine(partrecord::Carrier::kTable, text)) {
      throw std::invalid_argument(std::string("Dedup: part ") + path + " was " +
                                  partrecord::oldLineCause(partrecord::Carrier::kTable, text));
    }
    if (partrecord::isLine(partrecord::Carrier::kTable, text)) {
      std::string cause;
      partrecord::Record parsed;
      if (!partrecord::parseLine(partrecord::Carrier::kTable, text, &parsed, &cause)) {
        throw std::invalid_argument(std::string("Dedup: part ") + path + " has a malformed part record: " + cause);
      }
      if (record) *record = std::move(parsed);
      if (hasRecord) *hasRecord = true;
      continue;
    }
    if (buffer[0] == '#') continue;
    int64_t index = 0, count = 0;
    std::string counterName;
    if (!parseCounterLine(buffer, index, counterName, count)) throw cannotRead();
    // Every library of a partial file is named before its counters; an index beyond the names
    // would be a library that no later run can tell apart.
    if (index < 0 || index >= static_cast<int64_t>(names.size())) throw cannotRead();
    if (totals.size() <= static_cast<size_t>(index)) totals.resize(index + 1);
    totals[index][counterName] += count;
  }
  if (ferror(f.get())) throw cannotRead();
  if (libraries.empty()) libraries = std::move(names);
  if (sealProblem) *sealProblem = problem;
}
