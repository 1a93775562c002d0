// The recalibration table text file: five tab-separated tables, each introduced by two
// "#:KORVALIN_QCAL_TABLE" lines, written from a count table and read into a QualCalTable. The
// reader also takes tables whose columns are aligned with runs of spaces, the layout other
// recalibration tools write.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/readproc/qualcalcounts.h"
#include "algo/readproc/qualcaltable.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "base/sysutils.h"

namespace {

constexpr const char* kMagic = "#:KORVALIN_QCAL_TABLE";
constexpr int kEventOffset[kQualCalEvents] = {0, 33, 33};
constexpr int kColumns[5] = {2, 3, 6, 6, 8};
// The Quantized table maps byte values, so a file declaring more rows is not one of ours.
constexpr long kMaxQuantizedRows = 256;

// Pieces of `text` between any of the separator characters; runs of separators count as one,
// so no piece is empty.
std::vector<std::string> splitRuns(const std::string& text, const char* separators) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t q = text.find_first_of(separators, p);
    if (q == std::string::npos) q = text.size();
    if (q > p) out.push_back(text.substr(p, q - p));
    p = q + 1;
  }
  return out;
}

// A row without its surrounding white space, and its fields separated by runs of tabs and
// spaces (no value of a table holds a blank).
struct Row {
  std::string text;
  std::vector<std::string> fields;
};

Row splitRow(const char* line) {
  const char* b = line;
  const char* e = line + std::strlen(line);
  while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
  Row r;
  r.text.assign(b, e);
  r.fields = splitRuns(r.text, "\t ");
  return r;
}

bool checkTokens(const Row& r, size_t n) {
  if (r.fields.size() == n) return true;
  std::fprintf(stderr, "Error: there should be %zu tokens in this line: %s\n", n, r.text.c_str());
  return false;
}

// A number column of a row, the whole text a decimal that fits the type: "20x" is not 20. A
// value that is not one fails the row.
template <typename T>
bool toNumber(const Row& r, const std::string& s, T* out, bool allowNonFinite = false) {
  bool ok;
  if constexpr (std::is_floating_point_v<T>) {
    ok = strictparse::parse_real(s, *out, allowNonFinite);
  } else {
    ok = strictparse::parse_field_integer<T>(s, *out);
  }
  if (!ok) std::fprintf(stderr, "Error: invalid number %s in this line: %s\n", s.c_str(), r.text.c_str());
  return ok;
}

// A count of observations; a negative one would weigh against the others. Other
// recalibration tools declare their count columns as reals ("74271335.00"), so a count may be
// written in any decimal form whose value is a whole number. A real form at 2^53
// or beyond is refused: there a double no longer tells a fraction from a whole number.
bool toCount(const Row& r, const std::string& s, int64_t* out) {
  int64_t whole;
  if (!strictparse::parse_field_integer<int64_t>(s, whole)) {
    double v;
    if (!strictparse::parse_real(s, v) || v != std::trunc(v) || std::fabs(v) >= 9007199254740992.0) {
      std::fprintf(stderr, "Error: invalid number %s in this line: %s\n", s.c_str(), r.text.c_str());
      return false;
    }
    whole = static_cast<int64_t>(v);
  }
  *out = whole;
  if (*out >= 0) return true;
  std::fprintf(stderr, "Error: negative count %s in this line: %s\n", s.c_str(), r.text.c_str());
  return false;
}

// Errors of a row in units of 2^-24, rounded to the nearest (ties to even). A value that the
// units cannot hold, or a negative one, fails the row.
bool toErrorUnits(const Row& r, const std::string& s, int64_t* out) {
  double errors;
  if (!toNumber(r, s, &errors)) return false;
  if (errors < 0) {
    std::fprintf(stderr, "Error: negative count %s in this line: %s\n", s.c_str(), r.text.c_str());
    return false;
  }
  const double v = std::nearbyint(errors * kQualCalErrorScale);
  if (!(std::fabs(v) < 9.2e18)) {
    std::fprintf(stderr, "Error: value %s out of range in this line: %s\n", s.c_str(),
                 r.text.c_str());
    return false;
  }
  *out = static_cast<int64_t>(v);
  return true;
}

// The EmpiricalQuality column: recomputed from the counts on loading, but a value that is not
// a number means the row is not what it claims to be.
bool checkEmpiricalQuality(const Row& r, const std::string& s) {
  double unused;
  return toNumber(r, s, &unused, true);
}

bool parseBool(const std::string& v, bool* out) {
  if (v == "true") {
    *out = true;
    return true;
  }
  if (v == "false") {
    *out = false;
    return true;
  }
  return false;
}

// Reads one line without its newline; false at the end of the file or on a read error.
bool readLine(FILE* f, std::string* line) {
  line->clear();
  int c;
  bool any = false;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (c == '\n') return true;
    line->push_back(static_cast<char>(c));
  }
  return any && !std::ferror(f);
}

}  // namespace

// ---- reading ----

bool QualCalArgs::parseRow(const char* line) {
  const Row r = splitRow(line);
  if (!checkTokens(r, 2)) return false;
  const std::string& key = r.fields[0];
  const std::string& value = r.fields[1];
  if (value == "null") return true;
  // The settings that size the lookup arrays and the key buffers are held to sane ranges.
  auto bounded = [&](int32_t* field, long lo, long hi) {
    long v;
    if (!toNumber(r, value, &v)) return false;
    if (v < lo || v > hi) {
      std::fprintf(stderr, "Error: %s %s is outside %ld to %ld in this line: %s\n", key.c_str(),
                   value.c_str(), lo, hi, r.text.c_str());
      return false;
    }
    *field = static_cast<int32_t>(v);
    return true;
  };
  if (key == "binary_tag_name") {
    binary_tag_name = value;
  } else if (key == "covariate") {
    covariate = splitRuns(value, ",");
  } else if (key == "default_platform") {
    default_platform = value;
  } else if (key == "deletions_default_quality") {
    return toNumber(r, value, &deletions_default_quality);
  } else if (key == "force_platform") {
    force_platform = value;
  } else if (key == "indels_context_size") {
    return bounded(&indels_context_size, 1, kQualCalMaxContextSize);
  } else if (key == "insertions_default_quality") {
    return toNumber(r, value, &insertions_default_quality);
  } else if (key == "low_quality_tail") {
    return toNumber(r, value, &low_quality_tail);
  } else if (key == "maximum_cycle_value") {
    return bounded(&maximum_cycle_value, 1, kQualCalMaxCycleValue);
  } else if (key == "mismatches_context_size") {
    return bounded(&mismatches_context_size, 1, kQualCalMaxContextSize);
  } else if (key == "mismatches_default_quality") {
    return toNumber(r, value, &mismatches_default_quality);
  } else if (key == "no_standard_covs") {
    return parseBool(value, &no_standard_covs);
  } else if (key == "quantizing_levels") {
    return toNumber(r, value, &quantizing_levels);
  } else if (key == "run_without_dbsnp") {
    return parseBool(value, &run_without_dbsnp);
  }
  return true;
}

bool QualCalTable::parseQuantizedRow(const char* line) {
  const Row r = splitRow(line);
  if (!checkTokens(r, 3)) return false;
  long q;
  int64_t count;
  uint8_t level;
  if (!toNumber(r, r.fields[0], &q) || !toCount(r, r.fields[1], &count) || !toNumber(r, r.fields[2], &level)) {
    return false;
  }
  if (q < 0 || q >= quantizedRows_) {
    std::fprintf(stderr, "Error: the quantization level %ld exceeds the maximum %d in this line: %s\n",
                 q, quantizedRows_, r.text.c_str());
    return true;
  }
  quantization_.map[static_cast<size_t>(q)] = level;
  quantization_.counts[static_cast<size_t>(q)] = count;
  return true;
}

bool QualCalTable::parseRecalTable0Row(const char* line) {
  const Row r = splitRow(line);
  if (!checkTokens(r, 6)) return false;
  const int e = eventTypeIndex(r.fields[1].c_str());
  if (e >= kQualCalEvents) return false;
  if (!checkEmpiricalQuality(r, r.fields[2])) return false;
  QualCalCell cell;
  // A reported quality that is not a number would turn every recalibrated quality into
  // nonsense.
  if (!toNumber(r, r.fields[3], &cell.reported, true)) return false;
  if (!std::isfinite(cell.reported)) {
    std::fprintf(stderr, "Error: reported quality %s is not a number in this line: %s\n",
                 r.fields[3].c_str(), r.text.c_str());
    return false;
  }
  if (!toCount(r, r.fields[4], &cell.observations)) return false;
  if (!toErrorUnits(r, r.fields[5], &cell.errors)) return false;
  EventRows& rows = rows_[r.fields[0]].events[e];
  rows.hasTotal = true;
  rows.total = cell;
  return true;
}

namespace {

// Quality slot of a row, -1 (after a warning) when the row is to be skipped, or -2 (after an
// error) when the quality is not a number.
int qualitySlot(const Row& r, const std::string& field, int event, int maxQuality) {
  int32_t q;
  if (!toNumber(r, field, &q)) return -2;
  const long s = static_cast<long>(q) + kEventOffset[event];
  if (s > maxQuality || s > 255) {
    std::fprintf(stderr, "Warning: skip this large score %s in this line: %s\n", field.c_str(),
                 r.text.c_str());
    return -1;
  }
  if (s < 0) {
    std::fprintf(stderr, "Warning: skip this negative score %s in this line: %s\n", field.c_str(),
                 r.text.c_str());
    return -1;
  }
  return static_cast<int>(s);
}

}  // namespace

bool QualCalTable::parseRecalTable1Row(const char* line) {
  const Row r = splitRow(line);
  if (!checkTokens(r, 6)) return false;
  const int e = eventTypeIndex(r.fields[2].c_str());
  if (e >= kQualCalEvents) return false;
  const int s = qualitySlot(r, r.fields[1], e, args_.maxQuality);
  if (s < 0) return s == -1;
  if (!checkEmpiricalQuality(r, r.fields[3])) return false;
  QualCalCell cell;
  cell.reported = s - kEventOffset[e];
  if (!toCount(r, r.fields[4], &cell.observations)) return false;
  if (!toErrorUnits(r, r.fields[5], &cell.errors)) return false;
  // The quality ranges of a read group come with its RecalTable0 rows; rows of a read group
  // without them have no array to go into.
  auto group = rows_.find(r.fields[0]);
  if (group == rows_.end()) return true;
  EventRows& rows = group->second.events[e];
  rows.lowestQuality = std::min(rows.lowestQuality, s);
  rows.highestQuality = std::max(rows.highestQuality, s);
  rows.qualities[s] = cell;
  return true;
}

bool QualCalTable::parseRecalTable2Row(const char* line) {
  const Row r = splitRow(line);
  if (!checkTokens(r, 8)) return false;
  const int e = eventTypeIndex(r.fields[4].c_str());
  if (e >= kQualCalEvents) return false;
  const int s = qualitySlot(r, r.fields[1], e, args_.maxQuality);
  if (s < 0) return s == -1;
  auto group = rows_.find(r.fields[0]);
  EventRows* rows = group == rows_.end() ? nullptr : &group->second.events[e];
  if (rows) {
    rows->lowestQuality = std::min(rows->lowestQuality, s);
    rows->highestQuality = std::max(rows->highestQuality, s);
  }
  const std::string& value = r.fields[2];
  const std::string& name = r.fields[3];
  if (name == "Cycle") {
    long c;
    if (!toNumber(r, value, &c)) return false;
    const long limit = args_.maximum_cycle_value;
    if (c < -limit || c > limit) {
      std::fprintf(stderr, "Warning: skip this large cycle %ld in this line: %s\n", c,
                   r.text.c_str());
      return true;
    }
    if (!rows) return true;
    lowestCycle_ = std::min(lowestCycle_, static_cast<int>(c));
    highestCycle_ = std::max(highestCycle_, static_cast<int>(c));
  } else if (name == "Context") {
    if (value.size() != static_cast<size_t>(args_.contextSize(e))) {
      std::fprintf(stderr,
                   "Error: length of context %s does not meet the requirement in this line: %s\n",
                   value.c_str(), r.text.c_str());
      return false;
    }
  }
  if (!checkEmpiricalQuality(r, r.fields[5])) return false;
  QualCalCell cell;
  cell.reported = s - kEventOffset[e];
  if (!toCount(r, r.fields[6], &cell.observations)) return false;
  if (!toErrorUnits(r, r.fields[7], &cell.errors)) return false;
  if (!rows) return true;
  auto& target = name == "Context" ? rows->contexts : rows->cycles;
  target[s][value] = cell;
  return true;
}

bool QualCalTable::readText(const std::string& path, const char* separators, bool noCompute) {
  runoutputs::noteInput(path);
  InputFilePtr f = openInputFile(path);
  if (!f) {
    std::fprintf(stderr, "Error: failed to open table file %s\n", path.c_str());
    return false;
  }
  // Every failure past the opening names the line it stopped at (failedLine_), so that the
  // one message the run ends with says where the table is damaged.
  std::string line;
  long lineNo = 0;
  auto next = [&] {
    ++lineNo;
    return readLine(f.get(), &line);
  };
  auto failAt = [&] {
    failedLine_ = lineNo;
    return false;
  };
  auto readFailed = [&] {
    std::fprintf(stderr, "Error: failed to read table file %s\n", path.c_str());
    return false;
  };
  auto wrongFormat = [&] {
    std::fprintf(stderr, "Error: wrong format for quality table\n");
    return failAt();
  };
  // A count of the header lines: the whole field a decimal, but for the ';' that closes the
  // first table's header.
  auto headerCount = [&](std::string text, long* out) {
    if (!text.empty() && text.back() == ';') text.pop_back();
    if (strictparse::parse_field_integer<long>(text, *out)) return true;
    std::fprintf(stderr, "Error: invalid number %s in this header line: %s\n", text.c_str(), line.c_str());
    return false;
  };
  if (!next()) return readFailed();
  std::vector<std::string> fields = splitRuns(line, separators);
  if (fields.size() < 3) return wrongFormat();
  long tables;
  if (!headerCount(fields[2], &tables)) return failAt();
  for (long i = 0; i < tables; ++i) {
    if (!next()) return readFailed();
    fields = splitRuns(line, separators);
    if (fields.size() < 4) return wrongFormat();
    long columns, rowCount;
    if (!headerCount(fields[2], &columns) || !headerCount(fields[3], &rowCount)) return failAt();
    if (!next()) return readFailed();
    fields = splitRuns(line, separators);
    if (fields.size() < 3) return wrongFormat();
    const std::string& name = fields[2];
    if (i >= 5) {
      std::fprintf(stderr, "Error: unsupported table %s\n", name.c_str());
      return failAt();
    }
    if (name != qualCalTableNames[i]) {
      std::fprintf(stderr, "Error: expecting %ld-th table %s but got %s\n", i,
                   qualCalTableNames[i], name.c_str());
      return failAt();
    }
    if (columns != kColumns[i]) {
      std::fprintf(stderr, "Error: there should be %d columns but got %ld in this table: %s\n",
                   kColumns[i], columns, name.c_str());
      return failAt();
    }
    if (!next()) return readFailed();  // column names, not checked
    if (i == 1) {
      if (rowCount < 0 || rowCount > kMaxQuantizedRows) {
        std::fprintf(stderr, "Error: %ld rows are too many for table %s\n", rowCount, name.c_str());
        return failAt();
      }
      quantizedRows_ = static_cast<int>(rowCount);
      quantization_.map.assign(static_cast<size_t>(rowCount), 0);
      quantization_.counts.assign(static_cast<size_t>(rowCount), 0);
      quantization_.entries = quantizedRows_;
    }
    for (long j = 0; j < rowCount; ++j) {
      if (!next()) {
        std::fprintf(stderr, "Error: table file terminates prematurely: %s\n", path.c_str());
        return false;
      }
      bool ok = false;
      switch (i) {
        case 0: ok = args_.parseRow(line.c_str()); break;
        case 1: ok = parseQuantizedRow(line.c_str()); break;
        case 2: ok = parseRecalTable0Row(line.c_str()); break;
        case 3: ok = parseRecalTable1Row(line.c_str()); break;
        default: ok = parseRecalTable2Row(line.c_str()); break;
      }
      if (!ok) return failAt();
    }
    if (!next()) return readFailed();  // the empty line after a table
  }
  return noCompute || computeEmpiricalQualities();
}

// ---- writing ----

std::vector<int> quantizeQualities(const std::vector<int64_t>& histogram, int levels, int floor,
                                   int maxQuality) {
  const int n = static_cast<int>(histogram.size());
  std::vector<double> logRate(static_cast<size_t>(n));  // log10 error rate of each quality
  struct Interval {
    int start, end;  // qualities [start, end]
    int64_t observations, errors;
    double logRate;
  };
  std::vector<Interval> intervals;
  for (int b = 0; b < n; ++b) {
    const double p = std::pow(10.0, -b / 10.0);
    const int64_t h = histogram[static_cast<size_t>(b)];
    logRate[static_cast<size_t>(b)] = std::log10(p);
    intervals.push_back({b, b, h, static_cast<int64_t>(static_cast<double>(h) * p),
                         logRate[static_cast<size_t>(b)]});
  }
  auto unionOf = [&](const Interval& a, const Interval& b, double* penalty) {
    Interval u{a.start, b.end, a.observations + b.observations, a.errors + b.errors, 0.0};
    *penalty = 0;
    if (u.observations == 0) return u;
    u.logRate = std::log10((static_cast<double>(u.errors) + 1.0) /
                           (static_cast<double>(u.observations) + 1.0));
    for (int q = std::max(u.start, floor + 1); q <= u.end; ++q) {
      *penalty += static_cast<double>(histogram[static_cast<size_t>(q)]) *
                  std::fabs(logRate[static_cast<size_t>(q)] - u.logRate);
    }
    return u;
  };
  const size_t target = static_cast<size_t>(std::max(levels, 1));
  while (intervals.size() > target) {
    size_t best = 0;
    double bestPenalty = 0;
    Interval merged{};
    for (size_t i = 0; i + 1 < intervals.size(); ++i) {
      double penalty;
      Interval u = unionOf(intervals[i], intervals[i + 1], &penalty);
      if (i == 0 || penalty < bestPenalty) {
        best = i;
        bestPenalty = penalty;
        merged = u;
      }
    }
    intervals[best] = merged;
    intervals.erase(intervals.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  std::vector<int> level(static_cast<size_t>(n));
  for (const Interval& in : intervals) {
    int v;
    if (in.start == in.end) {
      v = in.start;
    } else if (in.observations == 0) {
      v = maxQuality;
    } else {
      v = static_cast<int>(std::min<double>(std::max<double>(std::round(-10.0 * in.logRate), 1.0),
                                            maxQuality));
    }
    for (int q = in.start; q <= in.end; ++q) level[static_cast<size_t>(q)] = v;
  }
  return level;
}

namespace {

// Appends printf-formatted text to a string.
void appendf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out->append(buf, static_cast<size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  out->append(big.data(), static_cast<size_t>(n));
}

double cellErrors(const QualCalCell& c) { return static_cast<double>(c.errors) / kQualCalErrorScale; }

const char* orNull(const std::string& s) { return s.empty() ? "null" : s.c_str(); }

}  // namespace

void QualCalCounts::write(const std::string& path) {
  if (path.empty()) return;
  const int maxQ = args_.maxQuality;
  const size_t groups = cells_.size();

  if (std::getenv("QualCal_print_max_error")) {
    int64_t maxError = 0;
    for (size_t g = 0; g < groups; ++g) {
      const QualCalCell* c = cells_[g].get();
      if (!c) continue;
      for (int i = 0; i < cellsPerReadGroup_; ++i) {
        const auto e = static_cast<int64_t>(cellErrors(c[i]));
        if (e > maxError) maxError = e;
      }
    }
    int bits = 0;
    for (uint64_t v = static_cast<uint64_t>(maxError); v; v >>= 1) ++bits;
    std::fprintf(stderr, "maxError = %" PRId64 ", %d bits\n", maxError, bits);
  }

  // Estimates first: the reported quality of each read group and event, every written cell's
  // empirical quality, and the histogram of the quantizer.
  std::vector<int64_t> histogram(static_cast<size_t>(maxQ) + 1, 0);
  for (size_t g = 0; g < groups; ++g) {
    QualCalCell* c = cells_[g].get();
    if (!c) continue;
    for (int e = 0; e < kQualCalEvents; ++e) {
      const int o = kEventOffset[e];
      double weighted = 0;
      int64_t seen = 0;
      for (int s = 0; s < kQualitySlots; ++s) {
        QualCalCell& cell = c[qualityCell(e, s)];
        if (cell.observations == 0) continue;
        const int q = s - o;
        weighted += static_cast<double>(cell.observations) * std::pow(10.0, -q / 10.0);
        seen += cell.observations;
        cell.reported = q;
        cell.empirical = estimateEmpiricalQuality(cell.observations, maxQ, q, cellErrors(cell));
        const long h = std::lround(cell.empirical);
        if (h >= 0 && h <= maxQ) histogram[static_cast<size_t>(h)] += cell.observations;
        for (int k = 0; k < contextKeys_[e]; ++k) {
          QualCalCell& x = c[contextCell(e, s, k)];
          if (x.observations == 0) continue;
          x.reported = q;
          x.empirical = estimateEmpiricalQuality(x.observations, maxQ, q, cellErrors(x));
        }
        for (int y = 0; y + 1 < cycleKeys_; ++y) {
          QualCalCell& x = c[cycleCell(e, s, y)];
          if (x.observations == 0) continue;
          x.reported = q;
          x.empirical = estimateEmpiricalQuality(x.observations, maxQ, q, cellErrors(x));
        }
      }
      QualCalCell& total = c[totalCell(e)];
      if (seen == 0) continue;  // no reported quality; the total row is left out
      total.reported = -10.0 * std::log10(weighted / static_cast<double>(seen));
      total.empirical =
          estimateEmpiricalQuality(total.observations, maxQ, total.reported, cellErrors(total));
    }
  }
  const std::vector<int> levels =
      quantizeQualities(histogram, args_.quantizing_levels, kQuantizerFloor, maxQ);

  std::string text;
  text.reserve(1 << 20);
  appendf(&text, "%s.V1:5\n", kMagic);
  appendf(&text, "%s:2:17;\n%s:Arguments:Recalibration argument collection values used in this run\n",
          kMagic, kMagic);
  text += "Argument\tValue\n";
  appendf(&text, "binary_tag_name\t%s\n", orNull(args_.binary_tag_name));
  text += "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n";
  appendf(&text, "default_platform\t%s\n", orNull(args_.default_platform));
  appendf(&text, "deletions_default_quality\t%d\n", args_.deletions_default_quality);
  appendf(&text, "force_platform\t%s\n", orNull(args_.force_platform));
  appendf(&text, "indels_context_size\t%d\n", args_.indels_context_size);
  appendf(&text, "insertions_default_quality\t%d\n", args_.insertions_default_quality);
  appendf(&text, "low_quality_tail\t%d\n", args_.low_quality_tail);
  appendf(&text, "maximum_cycle_value\t%d\n", args_.maximum_cycle_value);
  appendf(&text, "mismatches_context_size\t%d\n", args_.mismatches_context_size);
  appendf(&text, "mismatches_default_quality\t%d\n", args_.mismatches_default_quality);
  appendf(&text, "no_standard_covs\t%s\n", args_.no_standard_covs ? "true" : "false");
  appendf(&text, "quantizing_levels\t%d\n", args_.quantizing_levels);
  text += "recalibration_report\tnull\n";
  appendf(&text, "run_without_dbsnp\t%s\n", args_.run_without_dbsnp ? "true" : "false");
  text += "solid_nocall_strategy\tTHROW_EXCEPTION\n";
  text += "solid_recal_mode\tSET_Q_ZERO\n\n";

  appendf(&text, "%s:3:%d\n%s:Quantized:Quality quantization map\n", kMagic, maxQ + 1, kMagic);
  text += "QualityScore\tCount\tQuantizedScore\n";
  for (int q = 0; q <= maxQ; ++q) {
    appendf(&text, "%d\t%" PRId64 "\t%d\n", q, histogram[static_cast<size_t>(q)],
            levels[static_cast<size_t>(q)]);
  }
  text += "\n";

  // A total row needs bases of a quality the table holds: without them its reported quality
  // is 0 / 0 (a read group whose bases all lie above the highest quality).
  auto hasQualities = [&](const QualCalCell* c, int e) {
    for (int s = 0; s < kQualitySlots; ++s) {
      if (c[qualityCell(e, s)].observations != 0) return true;
    }
    return false;
  };
  std::string rows0, rows1, rowsContext, rowsCycle;
  size_t n0 = 0, n1 = 0, n2 = 0;
  for (size_t g = 0; g < groups; ++g) {
    const QualCalCell* c = cells_[g].get();
    if (!c) continue;
    const char* name = names_[g].c_str();
    for (int e = 0; e < kQualCalEvents; ++e) {
      const char letter = qualCalEventLetters[e];
      const int o = kEventOffset[e];
      const QualCalCell& total = c[totalCell(e)];
      if (total.observations != 0 && hasQualities(c, e)) {
        appendf(&rows0, "%s\t%c\t%.4f\t%.4f\t%" PRId64 "\t%.2f\n", name, letter, total.empirical,
                total.reported, total.observations, cellErrors(total));
        ++n0;
      }
      for (int s = 0; s < kQualitySlots; ++s) {
        const QualCalCell& cell = c[qualityCell(e, s)];
        if (cell.observations == 0) continue;
        appendf(&rows1, "%s\t%d\t%c\t%.2f\t%" PRId64 "\t%.2f\n", name, s - o, letter,
                cell.empirical, cell.observations, cellErrors(cell));
        ++n1;
      }
      const int k = args_.contextSize(e);
      char context[kQualCalMaxContextSize + 1];
      for (int s = 0; s < kQualitySlots; ++s) {
        for (int key = 0; key < contextKeys_[e]; ++key) {
          const QualCalCell& x = c[contextCell(e, s, key)];
          if (x.observations == 0) continue;
          for (int j = 0; j < k; ++j) context[j] = "ACGT"[(key >> (2 * j)) & 3];
          context[k] = '\0';
          appendf(&rowsContext, "%s\t%d\t%s\tContext\t%c\t%.2f\t%" PRId64 "\t%.2f\n", name, s - o,
                  context, letter, x.empirical, x.observations, cellErrors(x));
          ++n2;
        }
      }
      for (int s = 0; s < kQualitySlots; ++s) {
        for (int y = 0; y + 1 < cycleKeys_; ++y) {
          const QualCalCell& x = c[cycleCell(e, s, y)];
          if (x.observations == 0) continue;
          appendf(&rowsCycle, "%s\t%d\t%d\tCycle\t%c\t%.2f\t%" PRId64 "\t%.2f\n", name, s - o,
                  lowestCycle_ + y, letter, x.empirical, x.observations, cellErrors(x));
          ++n2;
        }
      }
    }
  }
  appendf(&text, "%s:6:%zu\n%s:RecalTable0:\n", kMagic, n0, kMagic);
  text += "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n";
  text += rows0;
  text += "\n";
  appendf(&text, "%s:6:%zu\n%s:RecalTable1:\n", kMagic, n1, kMagic);
  text += "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n";
  text += rows1;
  text += "\n";
  appendf(&text, "%s:8:%zu\n%s:RecalTable2:\n", kMagic, n2, kMagic);
  text +=
      "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\t"
      "Observations\tErrors\n";
  text += rowsContext;
  text += rowsCycle;
  text += "\n";

  OutputFilePtr f(openOutputFile(path, "w"));
  if (!f) throw std::invalid_argument("Error: failed to open table file " + runoutputs::finalName(path));
  const bool written = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
  const int writeErrno = errno;
  const bool closed = closeChecked(f.release());
  if (!written || !closed) {
    throw std::runtime_error("Error: failed to write table file " + runoutputs::finalName(path) + ", " +
                             std::strerror(written ? errno : writeErrno));
  }
}
