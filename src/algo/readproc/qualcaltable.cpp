/*
 * Turns the observation and error counts of a recalibration table into byte arrays of final
 * qualities, then rewrites a read's qualities by looking them up. Control runs from load() through
 * QualCalParams::apply() to computeEmpiricalQualities(), which estimates a quality for each level
 * of detail, stores the combined results in lookups_ and drops the counts. Static levels are built
 * into those arrays, so they must be set before that call. After it, recalibrate() and
 * recalibrateQuals() only read the table; their working buffers belong to the calling thread.
 */
#include "algo/readproc/qualcaltable.h"

#include <strings.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "algo/readproc/qualcalpartfile.h"
#include "base/log10.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "readdata/read.h"

// ---- empirical quality ----

void buildQualityPriorTable(std::vector<double>* out, int n) {
  out->resize(static_cast<size_t>(n) + 1);
  for (int d = 0; d <= n; ++d) {
    // The log10 of a bell curve over the distance d between a candidate quality and its prior
    // mean: about -0.046 at d = 0 and -0.91 at d = 1. From d = 20 on, exp() underflows to 0 and
    // the logarithm is infinite, so -DBL_MAX stands in to keep later sums out of infinity and NaN
    // arithmetic.
    const double v = std::log10(0.9 * std::exp(-2.0 * d * d));
    (*out)[static_cast<size_t>(d)] = std::isfinite(v) ? v : -DBL_MAX;
  }
}

namespace {

constexpr int kMaxPriorShift = 40;
constexpr int kMaxEstimate = 60;
// Added to each stored result by event: M results stay plain numbers, while insertion and deletion
// results are stored as printable quality characters, so the lookup can copy bytes without
// converting them.
constexpr int kEventOffset[kQualCalEvents] = {0, 33, 33};

// Built once, on first use; the initialization of a function-local static is thread-safe in C++,
// so concurrent first callers need no lock.
const std::vector<double>& qualityPrior() {
  static const std::vector<double> table = [] {
    std::vector<double> t;
    buildQualityPriorTable(&t, kMaxPriorShift);
    return t;
  }();
  return table;
}

}  // namespace

// Picks the whole quality from 0 to 60 with the highest sum of two log10 terms: the binomial
// likelihood of the counts at that error rate, and the prior for its distance from priorMean. With
// few observations the prior decides; with many the counts do. maxQuality caps only the result and
// has no part in the search.
double estimateEmpiricalQuality(int64_t observations, int maxQuality, double priorMean,
                                double errors) {
  const std::vector<double>& prior = qualityPrior();
  // One pseudo-error and one pseudo-success keep an empty cell from looking perfect.
  double trials = static_cast<double>(observations) + 2.0;
  // Errors may be fractional, so they are rounded before the pseudo-error is added: 1000
  // observations with 1.4 errors become 1002 trials with 2 successes, where a success means an
  // error.
  double successes = std::trunc(errors + 0.5) + 1.0;
  // The binomial takes integer counts, so larger ones are scaled down with their ratio kept:
  // 4294967292 trials with 1001 successes become 2147483646 trials with 501.
  if (trials > 2147483646.0) {
    successes = std::trunc(2147483646.0 / trials * successes + 0.5);
    trials = 2147483646.0;
  }
  // Counts that no binomial describes (more errors than trials, negative counts) give every
  // candidate an impossible likelihood, as the binomial itself would.
  const bool possible = trials >= 1.0 && successes >= 0.0 && successes <= trials;
  int best = 0;
  double bestScore = -DBL_MAX;
  for (int q = 0; q <= kMaxEstimate; ++q) {
    // A far-off or non-finite prior mean takes the widest shift rather than an integer overflow.
    const double shift = std::fabs(std::trunc(q - priorMean));
    // The distance is cut to whole steps, so a prior mean of 32.7 gives q = 30 a distance of 2. A
    // NaN fails the comparison and lands on the widest shift, which keeps the index inside the
    // prior table.
    const int d = shift < kMaxPriorShift ? static_cast<int>(shift) : kMaxPriorShift;
    double logLikelihood = -DBL_MAX;
    // Quality 0 means certain error, which no cell with a pseudo-success can show.
    if (possible && q > 0) {
      logLikelihood = log10BinomialProbability(static_cast<unsigned>(trials),
                                               static_cast<int>(successes), -q / 10.0);
      if (!std::isfinite(logLikelihood)) logLikelihood = -DBL_MAX;
    }
    const double score = logLikelihood + prior[static_cast<size_t>(d)];
    // The strict comparison keeps the lower quality on a tie. When every candidate is impossible
    // no score exceeds -DBL_MAX, and the result stays 0.
    if (score > bestScore) {
      bestScore = score;
      best = q;
    }
  }
  return std::min(maxQuality, best);
}

// ---- QualCalTable ----

QualCalTable::QualCalTable(const std::string& path, int mode) : path_(path), mode_(mode) {}

QualCalTable::~QualCalTable() = default;

void QualCalTable::load() {
  // A part holds the counts of its shards only: read as the table, it would recalibrate by them.
  const std::string partCause = qualCalPartAsWholeCause(path_);
  // Checked before reading, because the message can then say that the file is a part instead of
  // reporting a table that failed to load.
  if (!partCause.empty()) throw std::invalid_argument("Error: QualCal table file " + path_ + " " + partCause);
  if (!readText(path_, ":", mode_ != 0)) {
    throw std::invalid_argument("Error: QualCal failed to load table file " + path_ +
                                (failedLine_ > 0 ? " at line " + std::to_string(failedLine_) : std::string()));
  }
}

// The index selects the read group's block in lookups_. A result of -1 passed on as the assignment
// makes recalibrate() leave the read as it is.
int QualCalTable::findReadGroup(const std::string& readGroupId) const {
  auto it = readGroupIndex_.find(readGroupId);
  return it == readGroupIndex_.end() ? -1 : it->second;
}

// Only stores the levels; they reach the quantization map in computeEmpiricalQualities(), so a
// call after that has no effect on the lookups already built.
void QualCalTable::setStaticQuantization(const std::vector<int>& levels) {
  staticLevels_ = levels;
  staticQuantization_ = true;
}

// Rewrites quantization_.map in place, so that quantize() returns static levels. It must run after
// the map has its starting values and before any lookup is computed.
void QualCalTable::applyStaticLevels() {
  if (staticLevels_.empty()) return;
  const int top = args_.maxQuality;
  auto clampLevel = [top](long v) { return static_cast<uint8_t>(std::clamp<long>(v, 0, top)); };
  // With a single level there is nothing to round between: everything above 5 moves to it,
  // whatever the rounding mode.
  if (staticLevels_.size() == 1) {
    for (uint8_t& v : quantization_.map) {
      if (v > 5) v = clampLevel(staticLevels_[0]);
    }
    return;
  }
  std::vector<int> levels(staticLevels_);
  std::sort(levels.begin(), levels.end());
  // Translation of every quality to its level; qualities up to 5 are too poor to be moved.
  // Rounding to the nearest level is judged on accuracy (1 - error rate), not on the score.
  constexpr int kTop = 253;
  std::vector<long> t(kTop + 1);
  for (int q = 0; q <= kTop; ++q) t[static_cast<size_t>(q)] = q;
  // Quality 6 acts as the level below the first one. With a first level of 10 and rounding to the
  // nearest, 6 and 7 become 6, while 8 and 9 become 10.
  long prev = 6;
  double prevAcc = 1.0 - std::pow(10.0, -0.6);
  for (int level : levels) {
    const double acc = 1.0 - std::pow(10.0, -level / 10.0);
    // Fills the gap from the previous level up to this one. For levels 10 and 20, quality 12
    // (accuracy 0.937) is nearer to 0.90 and becomes 10, while 13 (0.950) is nearer to 0.99 and
    // becomes 20. A nonzero rounding_ takes the lower level throughout. A repeated level leaves an
    // empty gap, and the kTop bound keeps huge levels from running past the array.
    for (long q = std::max(prev, 0L); q < level && q <= kTop; ++q) {
      long to = prev;
      if (rounding_ == 0) {
        const double accQ = 1.0 - std::pow(10.0, -q / 10.0);
        if (accQ - prevAcc > acc - accQ) to = level;
      }
      t[static_cast<size_t>(q)] = to;
    }
    prev = level;
    prevAcc = acc;
  }
  // There is no level above the highest one to round to, so it takes everything from itself
  // upward.
  for (long q = std::max(prev, 0L); q <= kTop; ++q) t[static_cast<size_t>(q)] = levels.back();
  // Levels above the quality cap would leave the range of quality characters; they are held
  // at the cap.
  for (uint8_t& v : quantization_.map) v = clampLevel(t[v]);
}

uint8_t QualCalTable::quantize(double v) const {
  double r = std::round(v);
  if (!(r >= 1.0)) r = 1.0;
  if (r > args_.maxQuality) r = args_.maxQuality;
  const size_t q = static_cast<size_t>(r);
  return q < quantization_.map.size() ? quantization_.map[q] : static_cast<uint8_t>(q);
}

namespace {

// Key of a context written as letters, first letter lowest; -1 for a letter outside ACGT.
int64_t contextKeyOf(const std::string& s) {
  int64_t key = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    int code;
    switch (s[j]) {
      case 'A': case 'a': code = 0; break;
      case 'C': case 'c': code = 1; break;
      case 'G': case 'g': code = 2; break;
      case 'T': case 't': code = 3; break;
      default: return -1;
    }
    // Two bits per base, so "ACG" gives 0 + (1 << 2) + (2 << 4) = 36. The keys from
    // computeContextKeys must follow the same numbering, as both index the same rows.
    key |= static_cast<int64_t>(code) << (2 * j);
  }
  return key;
}

// Error counts are kept as scaled integers; dividing gives back the possibly fractional count that
// the estimate expects.
double errorsOf(const QualCalCell& c) { return static_cast<double>(c.errors) / kQualCalErrorScale; }

}  // namespace

// Builds the byte array of one event of one read group by refining estimates: the group's total
// gives base0, which is the prior mean for each quality's base1, which in turn is the prior mean
// for the context and cycle estimates. Coarser values are written first and finer ones overwrite
// them, so a cell without data of its own keeps the value of the level above. The qualities,
// contexts and cycles in `rows` must fit the ranges the array is sized for, since the writes are
// not bounds-checked.
void QualCalTable::computeLookup(const EventRows& rows, int event, Lookup* out) {
  const int o = kEventOffset[event];
  const int k = args_.contextSize(event);
  // One slot for each of the 4^k contexts and a last one for bases that have no usable context.
  const size_t contexts = (size_t{1} << (2 * k)) + 1;
  const size_t ySlots = static_cast<size_t>(cycleSlots_);
  const size_t rowBytes = contexts * ySlots;
  const bool hasQualities = rows.lowestQuality <= rows.highestQuality;
  out->lowest = rows.lowestQuality;
  out->highest = rows.highestQuality;
  out->contexts = static_cast<int>(contexts);

  // A configured prior replaces the reported quality as the starting mean for M only; insertions
  // and deletions start from what their rows report.
  const double mean = args_.prior > 0 && event == kQualCalM ? args_.prior : rows.total.reported;
  const double base0 =
      estimateEmpiricalQuality(rows.total.observations, args_.maxQuality, mean, errorsOf(rows.total));
  // Byte 0 is the fallback for qualities outside the range, and one block of rowBytes follows per
  // quality. Quality q, context x and cycle y sit at 1 + (q - lowest) * rowBytes + x * ySlots + y.
  // With 17 contexts, 5 cycle slots and a lowest quality of 20, q = 21, x = 3, y = 2 is byte 1 +
  // 85 + 15 + 2 = 103. lookUpQualities uses the same formula, so the two must change together.
  const size_t size = hasQualities
                          ? static_cast<size_t>(rows.highestQuality - rows.lowestQuality + 2) *
                                    rowBytes + 1
                          : 1;
  out->bytes.assign(size, static_cast<uint8_t>(quantize(base0) + o));
  if (!hasQualities) return;
  auto rowAt = [&](int q) {
    return out->bytes.data() + 1 + static_cast<size_t>(q - rows.lowestQuality) * rowBytes;
  };

  std::map<int, double> qualityLevel;  // quality byte -> empirical quality of its RecalTable1 row
  for (const auto& [q, cell] : rows.qualities) {
    const double emp1 = estimateEmpiricalQuality(cell.observations, args_.maxQuality, base0,
                                                 errorsOf(cell));
    qualityLevel[q] = emp1;
    std::fill_n(rowAt(q), rowBytes, static_cast<uint8_t>(quantize(emp1) + o));
  }

  // Per quality: the shift of each context, then the cycles, which combine with it.
  std::vector<double> contextShift(contexts, 0.0);
  std::vector<uint8_t> hasContext(contexts, 0);
  std::vector<size_t> touched;
  static const std::map<std::string, QualCalCell> kNone;
  auto rowsAt = [](const std::map<int, std::map<std::string, QualCalCell>>& m, int q)
      -> const std::map<std::string, QualCalCell>& {
    auto it = m.find(q);
    return it == m.end() ? kNone : it->second;
  };
  std::vector<int> qualities;
  // A quality may have context rows, cycle rows or both; the sorted union visits it once, so that
  // both shifts are at hand when they are combined.
  for (const auto& entry : rows.contexts) qualities.push_back(entry.first);
  for (const auto& entry : rows.cycles) qualities.push_back(entry.first);
  std::sort(qualities.begin(), qualities.end());
  qualities.erase(std::unique(qualities.begin(), qualities.end()), qualities.end());
  for (int q : qualities) {
    auto level = qualityLevel.find(q);
    // A quality without a row of its own falls back to the group's estimate, which is also what
    // its block was filled with.
    const double base1 = level == qualityLevel.end() ? base0 : level->second;
    uint8_t* row = rowAt(q);
    // Clearing only the contexts of the previous quality avoids a sweep over all 4^k slots. Old
    // values left in contextShift do no harm, because they are read only where hasContext is set.
    for (size_t x : touched) hasContext[x] = 0;
    touched.clear();
    for (const auto& [name, cell] : rowsAt(rows.contexts, q)) {
      const int64_t key = contextKeyOf(name);
      if (key < 0) continue;  // no base of a read can have this context
      const size_t x = static_cast<size_t>(key);
      const double emp = estimateEmpiricalQuality(cell.observations, args_.maxQuality, base1,
                                                   errorsOf(cell));
      contextShift[x] = emp - base1;
      hasContext[x] = 1;
      touched.push_back(x);
      // Covers all cycles of this context, including those that get no row below; the cycle loop
      // then overwrites the ones that do.
      std::fill_n(row + x * ySlots, ySlots, static_cast<uint8_t>(quantize(base1 + contextShift[x]) + o));
    }
    for (const auto& [value, cell] : rowsAt(rows.cycles, q)) {
      long c = 0;
      strictparse::parse_integer(value, c);  // checked when the row was read
      // Cycles outside the table's range share the last slot. This has to match cycleKeyRows_,
      // which is built with the same bounds and the same last slot.
      const size_t y = c >= lowestCycle_ && c <= highestCycle_
                           ? static_cast<size_t>(c - lowestCycle_)
                           : ySlots - 1;
      const double emp = estimateEmpiricalQuality(cell.observations, args_.maxQuality, base1,
                                                  errorsOf(cell));
      const double cycleShift = emp - base1;
      for (size_t x = 0; x < contexts; ++x) {
        // The shifts add up: with base1 = 30, a context estimated at 28 and a cycle estimated at
        // 33, the result is 30 - 2 + 3 = 31. Contexts without a row take the cycle shift alone,
        // here 33.
        const double v = hasContext[x] ? base1 + contextShift[x] + cycleShift : base1 + cycleShift;
        row[x * ySlots + y] = static_cast<uint8_t>(quantize(v) + o);
      }
    }
  }
}

// Does its work once: the counts are gone afterwards, so later calls return true without looking
// at changed settings. It returns false, with the counts kept and nothing computed, when the
// arrays would pass kQualCalMaxLookupBytes.
bool QualCalTable::computeEmpiricalQualities() {
  if (computed_) return true;
  // Tables read from files always start from the identity; their Quantized table only records
  // how the counts were binned.
  if (args_.keepQuantization == 0) {
    const size_t n = static_cast<size_t>(args_.maxQuality) + 1;
    quantization_.map.resize(n);
    for (size_t q = 0; q < n; ++q) quantization_.map[q] = static_cast<uint8_t>(q);
    quantization_.counts.assign(n, 0);
    quantization_.entries = static_cast<int32_t>(n);
  }
  // Must come before the lookups are filled, because computeLookup passes each value through the
  // map.
  if (staticQuantization_) applyStaticLevels();

  const bool hasCycles = lowestCycle_ <= highestCycle_;
  // One slot per cycle and one for cycles outside the range: -3 to 4 gives 4 + 3 + 2 = 9 slots,
  // with cycle -3 in slot 0, cycle 4 in slot 7 and the rest in slot 8. Without cycle rows that
  // last slot is the only one.
  cycleSlots_ = hasCycles ? highestCycle_ - lowestCycle_ + 2 : 1;
  cycleKeyRows_.build(args_.maximum_cycle_value, lowestCycle_, highestCycle_, cycleSlots_ - 1);

  // Refuse before allocating anything when the arrays would be unreasonably large.
  uint64_t total = 0;
  for (const auto& entry : rows_) {
    for (int e = 0; e < kQualCalEvents; ++e) {
      const EventRows& r = entry.second.events[e];
      if (!r.hasTotal || r.lowestQuality > r.highestQuality) continue;
      const uint64_t contexts = (uint64_t{1} << (2 * args_.contextSize(e))) + 1;
      total += static_cast<uint64_t>(r.highestQuality - r.lowestQuality + 2) * contexts *
               static_cast<uint64_t>(cycleSlots_);
      if (total > kQualCalMaxLookupBytes) {
        std::fprintf(stderr,
                     "Error: the lookup tables of %s would exceed %llu bytes\n", path_.c_str(),
                     static_cast<unsigned long long>(kQualCalMaxLookupBytes));
        return false;
      }
    }
  }

  // Laid out as group index times kQualCalEvents plus event, with groups numbered in the iteration
  // order of rows_. An event without a total keeps an empty Lookup, by which recalibrateQuals
  // knows to leave its qualities alone.
  lookups_.assign(rows_.size() * kQualCalEvents, Lookup{});
  int g = 0;
  for (const auto& [name, groupRows] : rows_) {
    readGroupIndex_[name] = g;
    for (int e = 0; e < kQualCalEvents; ++e) {
      const EventRows& r = groupRows.events[e];
      if (r.hasTotal) computeLookup(r, e, &lookups_[static_cast<size_t>(g) * kQualCalEvents + e]);
    }
    ++g;
  }
  rows_.clear();
  computed_ = true;
  return true;
}

// ---- recalibration of a read ----

int QualCalTable::recalibrate(Read* read, uint8_t* baseQuals, char* insertionQuals,
                              char* deletionQuals, const int assignment[3]) const {
  // The cast is unchecked, so the caller must pass a BAMRead. A read without a read group, or with
  // a negative read group or platform index in assignment[1] or assignment[2], returns 0 with its
  // qualities untouched.
  if (!static_cast<const BAMRead*>(read)->readGroup) return 0;
  if (assignment[1] < 0 || assignment[2] < 0) return 0;
  const uint16_t flag = read->flag;
  // The flag bits are those of SAM: 0x10 reverse strand, 0x1 paired, 0x80 second of the pair. The
  // result is also 1 when the group has no tables and nothing changed.
  return recalibrateQuals(assignment[1], read->length, read->bases(), assignment[2],
                          (flag & 0x10) != 0, (flag & 0x1) != 0, (flag & 0x80) != 0, baseQuals,
                          insertionQuals, deletionQuals)
             ? 1
             : 0;
}

namespace {

// Key buffers of the calling thread, grown to the longest read it has seen, so that a read
// costs no allocation and a long read no stack.
struct KeyScratch {
  std::vector<int32_t> cycles;
  std::vector<int32_t> contextsM;
  std::vector<int32_t> contextsID;
  void reserve(int n) {
    const size_t need = static_cast<size_t>(n);
    // The three buffers grow together, so the size of one stands for all. Growing can move them,
    // so pointers into them last only until the next reserve() on the thread.
    if (cycles.size() < need) {
      cycles.resize(need);
      contextsM.resize(need);
      contextsID.resize(need);
    }
  }
};
thread_local KeyScratch keyScratch;

// Replaces qualities in place. Those below minQual stay as they are, even outside the table's
// range; the others outside it take the fallback in byte 0. The cast to uint8_t keeps a signed
// char from giving a negative index.
template <typename Byte>
void lookUpQualities(Byte* quals, int n, const uint8_t* bytes, int lowest, int highest,
                     size_t rowBytes, size_t ySlots, int minQual, const int32_t* contexts,
                     const int32_t* cycles) {
  const Byte fallback = static_cast<Byte>(bytes[0]);
  for (int i = 0; i < n; ++i) {
    const int b = static_cast<uint8_t>(quals[i]);
    if (b < minQual) continue;
    if (b < lowest || b > highest) {
      quals[i] = fallback;
    } else {
      quals[i] = static_cast<Byte>(bytes[1 + static_cast<size_t>(b - lowest) * rowBytes +
                                         static_cast<size_t>(contexts[i]) * ySlots +
                                         static_cast<size_t>(cycles[i])]);
    }
  }
}

}  // namespace

bool QualCalTable::recalibrateQuals(int readGroup, int length, const char* bases, int platform,
                                    bool reverse, bool paired, bool second, uint8_t* baseQuals,
                                    char* insertionQuals, char* deletionQuals) const {
  if (readGroup < 0 || platform < 0) return false;
  if (static_cast<size_t>(readGroup) * kQualCalEvents >= lookups_.size() || length <= 0) {
    return true;  // nothing to look up
  }
  const Lookup* lk = &lookups_[static_cast<size_t>(readGroup) * kQualCalEvents];
  const int n = length;
  KeyScratch& s = keyScratch;
  s.reserve(n);
  // The M lookup uses the returned pointer, while insertions and deletions read the buffer itself,
  // so the two must not be swapped. The second-of-pair flag counts only for paired reads.
  const int32_t* cyclesM = computeCycleKeys(bases, n, platform, paired && second, reverse,
                                            cycleKeyRows_, s.cycles.data());
  const int32_t* cyclesID = s.cycles.data();

  // The context span is judged on the base qualities as they came in.
  int first = 0, last = -1;
  if (baseQuals) {
    const int clip = args_.contextClipQuality;
    last = n - 1;
    while (first < n && baseQuals[first] <= clip) ++first;
    while (last >= first && baseQuals[last] <= clip) --last;
  }
  // Only the low-quality ends are cut: with a clip quality of 2, qualities 2 30 2 35 2 give first
  // = 1, last = 3 and a span of 3, the inner 2 included. The span is 0 when all bases are at or
  // below the clip quality, and also when no base qualities are passed.
  const int spanLength = last - first + 1;
  const size_t ySlots = static_cast<size_t>(cycleSlots_);

  if (baseQuals && !lk[kQualCalM].bytes.empty()) {
    const Lookup& m = lk[kQualCalM];
    const int32_t* ctx = computeContextKeys(n, args_.mismatches_context_size, s.contextsM.data(),
                                            m.contexts - 1, bases, first, spanLength, reverse);
    lookUpQualities(baseQuals, n, m.bytes.data(), m.lowest, m.highest,
                    static_cast<size_t>(m.contexts) * ySlots, ySlots, args_.min_qual, ctx, cyclesM);
  }
  char* indelQuals[2] = {insertionQuals, deletionQuals};
  const int32_t* ctxID = nullptr;
  for (int e = kQualCalI; e <= kQualCalD; ++e) {
    char* quals = indelQuals[e - kQualCalI];
    const Lookup& l = lk[e];
    if (!quals || l.bytes.empty()) continue;
    // Insertions and deletions share one set of context keys, computed only if one of them is
    // needed. The no-context key comes from whichever table is met first, so both must have the
    // same number of contexts.
    if (!ctxID) {
      ctxID = computeContextKeys(n, args_.indels_context_size, s.contextsID.data(),
                                 l.contexts - 1, bases, first, spanLength, reverse);
    }
    lookUpQualities(quals, n, l.bytes.data(), l.lowest, l.highest,
                    static_cast<size_t>(l.contexts) * ySlots, ySlots, args_.min_qual, ctxID,
                    cyclesID);
  }
  return true;
}

// ---- QualCalParams ----

namespace {

// The words of a "levels" value between its slashes, empty ones too: each must be a level.
std::vector<std::string> levelWords(const std::string& text) {
  std::vector<std::string> words;
  for (size_t from = 0;;) {
    const size_t slash = text.find('/', from);
    words.push_back(text.substr(from, slash == std::string::npos ? slash : slash - from));
    if (slash == std::string::npos) return words;
    from = slash + 1;
  }
}

// The levels of a "levels" value, each as parse reads it; false when one is no whole number.
bool levelsOf(const std::string& text, std::vector<int64_t>* out) {
  for (const std::string& word : levelWords(text)) {
    int64_t level = 0;
    if (!strictparse::parse_int64(word, level)) return false;
    out->push_back(level);
  }
  return true;
}

}  // namespace

// Tells whether two spellings of a parameter mean the same setting, comparing them as parse()
// would read them. Levels are compared in the order written, so 10/20 and 20/10 differ even though
// applyStaticLevels sorts them. Keys not handled here match only as identical text.
bool QualCalParams::sameValue(const std::string& key, const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (key == "table") return runoutputs::sameFile(a, b);
  if (key == "indel" || key == "rounding") return strcasecmp(a.c_str(), b.c_str()) == 0;
  if (key == "prior") {
    double x = 0, y = 0;
    return strictparse::parse_real(a, x) && strictparse::parse_real(b, y) && x == y;
  }
  if (key == "min_qual") {
    int64_t x = 0, y = 0;
    return strictparse::parse_int64(a, x) && strictparse::parse_int64(b, y) && x == y;
  }
  std::vector<int64_t> x, y;
  return key == "levels" && levelsOf(a, &x) && levelsOf(b, &y) && x == y;
}

// Goes on after a bad value, so that one run reports all of them; the result is false if there was
// any, and the fields must then not be used. Only a missing table ends it at once. `keys` keeps
// the parameters other than the table, which lets apply() tell a given value from a default.
bool QualCalParams::parse(const std::map<std::string, std::string>& keyValues) {
  keys = keyValues;
  auto t = keyValues.find("table");
  if (t == keyValues.end()) {
    std::fprintf(stderr, "Missing table param\n");
    return false;
  }
  table = t->second;
  keys.erase("table");
  bool ok = true;
  for (const auto& [key, value] : keys) {
    const char* v = value.c_str();
    // A typo in a number is reported like any other bad value, never read as 0 or a prefix.
    auto invalid = [&key](const std::string& text) {
      std::fprintf(stderr, "QualCalFilter: invalid %s %s\n", key.c_str(), text.c_str());
    };
    if (key == "prior") {
      if (!strictparse::parse_real(value, prior)) {
        invalid(value);
        ok = false;
      }
    } else if (key == "min_qual") {
      // Qualities above 93 cannot be written in SAM text: a threshold there would leave every
      // base as it is.
      if (!strictparse::parse_integer<int>(value, minQual, 0, 93)) {
        invalid(value);
        ok = false;
      }
    } else if (key == "indel") {
      if (strcasecmp(v, "false") == 0) {
        noIndel = 1;
      } else if (strcasecmp(v, "true") == 0) {
        noIndel = 0;
      } else {
        std::fprintf(stderr, "Unknown indel val %s\n", v);
        ok = false;
      }
    } else if (key == "levels") {
      for (const std::string& part : levelWords(value)) {
        int64_t level = 0;
        if (!strictparse::parse_int64(part, level)) {
          invalid(part);
          ok = false;
        } else if (level < 0) {
          std::fprintf(stderr, "Negative level %s\n", part.c_str());
          ok = false;
        } else {
          // Values beyond the int range are held at its maximum instead of wrapping to a negative
          // level; applyStaticLevels later brings them down to the quality cap.
          levels.push_back(static_cast<int>(std::min<int64_t>(level, 2147483647)));
        }
      }
    } else if (key == "rounding") {
      if (strcasecmp(v, "up") == 0) {
        rounding = 0;
      } else if (strcasecmp(v, "down") == 0) {
        rounding = 1;
      } else {
        std::fprintf(stderr, "Unknown rounding val %s\n", v);
        ok = false;
      }
    } else {
      std::fprintf(stderr, "Unknown param %s\n", key.c_str());
      ok = false;
    }
  }
  return ok;
}

// Passes on only what was given, so the table's own settings survive for absent keys. Call it
// before computeEmpiricalQualities(), which builds the levels, the rounding and the prior into the
// lookups. noIndel is not handed over here, so the caller has to act on it.
void QualCalParams::apply(QualCalTable* t) const {
  if (!levels.empty()) t->setStaticQuantization(levels);
  if (keys.count("rounding")) t->setRounding(rounding);
  if (keys.count("prior")) t->setPrior(prior);
  if (keys.count("min_qual")) t->setMinQual(minQual);
}
