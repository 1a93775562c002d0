/*
 * Collects the insert sizes of read pairs into one histogram per pair orientation and turns these
 * into summary statistics and a printable table. Handling reads and merging touch only the
 * histograms; finalize then computes the totals, decides from them which orientations are
 * reported, fills their statistics and trims their histograms. The titles and the text output
 * depend on those totals, so both need finalize to have run. Merging has to come before finalize
 * too, since trimming discards large sizes and the totals are not computed again until a reset.
 */
#include "algo/metrics/insertsizemetric.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "readdata/read.h"

namespace {

TemplateAlgoBuilder<InsertSizeMetricAlgo> insertSizeMetricAlgoBuilder("InsertSizeMetricAlgo");

const char* const kOrientationNames[kOrientations] = {"FR", "TANDEM", "RF"};
// In the order of InsertSizeStats::widths, and ascending: finalize stops widening once the last
// level is reached.
const double kWidthLevels[10] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.99};

// Lower and upper middle ranks (1-based) of n counts.
void middleRanks(int64_t n, int64_t& lower, int64_t& upper) {
  // For n = 4 the ranks are 2 and 3; for n = 5 both are 3.
  if (n % 2 == 0) {
    lower = n / 2;
    upper = n / 2 + 1;
  } else {
    lower = upper = n / 2 + 1;
  }
}

// Median of a histogram: the mean of the values at the two middle ranks.
template <typename Key>
double histogramMedian(const std::map<Key, int64_t>& h) {
  int64_t n = 0;
  for (const auto& [k, c] : h) n += c;
  if (n == 0) return 0;
  int64_t lowerRank, upperRank;
  middleRanks(n, lowerRank, upperRank);
  int64_t seen = 0;
  bool haveLower = false;
  Key lower{}, upper{};
  // One pass in key order finds both ranks, which may fall on the same key: with 100 seen three
  // times and 200 once, ranks 2 and 3 are both 100. With 100 and 101 seen once each, the median is
  // 100.5.
  for (const auto& [k, c] : h) {
    seen += c;
    if (!haveLower && seen >= lowerRank) {
      lower = k;
      haveLower = true;
    }
    if (seen >= upperRank) {
      upper = k;
      break;
    }
  }
  // Integer sizes are summed exactly before halving.
  if constexpr (std::is_integral_v<Key>) return static_cast<double>(static_cast<int64_t>(lower) + upper) / 2;
  else return (lower + upper) / 2;
}

}  // namespace

std::unique_ptr<ReadMetrics> InsertSizeMetricBuilder::create() const { return std::make_unique<InsertSizeMetric>(); }

void InsertSizeMetric::handleRead(const BAMRead& read, std::string_view, uint32_t) {
  const uint16_t f = read.flag;
  // Each pair is counted from one read only, the one not flagged first of pair (0x40). Unpaired
  // reads, pairs with either read unmapped, secondary and supplementary alignments and duplicates
  // are left out.
  if (!(f & 0x1) || (f & (0x4 | 0x8 | 0x40 | 0x100 | 0x400 | 0x800))) return;
  if (read.isize == 0) return;
  const int32_t size = static_cast<int32_t>(std::llabs(static_cast<long long>(read.isize)));
  int orientation;
  // Mates on the same strand are tandem. A reverse read makes the pair FR when it ends beyond its
  // mate's start: an end at 400 with the mate at 100 is FR. A forward read decides by the sign of
  // its insert size, positive meaning FR.
  if (((f & 0x10) != 0) == ((f & 0x20) != 0)) {
    orientation = kTandem;
  } else if (f & 0x10) {
    orientation = static_cast<int64_t>(read.end) > static_cast<int64_t>(read.mpos) ? kFR : kRF;
  } else {
    orientation = read.isize > 0 ? kFR : kRF;
  }
  ++histograms[static_cast<size_t>(orientation)][size];
}

// Adds the histograms only, as the totals follow from them later. A collector of another type
// makes the cast throw std::bad_cast.
void InsertSizeMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const InsertSizeMetric&>(other);
  for (size_t i = 0; i < kOrientations; ++i) {
    for (const auto& [size, count] : o.histograms[i]) histograms[i][size] += count;
  }
}

// Clearing finalized_ lets the next finalize compute again; the trimming settings are kept.
void InsertSizeMetric::reset() {
  for (auto& h : histograms) h.clear();
  pairTotals.fill(0);
  totalPairs = 0;
  stats.fill(InsertSizeStats{});
  finalized_ = false;
}

void InsertSizeMetric::computeTotals() {
  totalPairs = 0;
  for (size_t i = 0; i < kOrientations; ++i) {
    pairTotals[i] = 0;
    for (const auto& [size, count] : histograms[i]) pairTotals[i] += count;
    totalPairs += pairTotals[i];
  }
}

bool InsertSizeMetric::included(int orientation) const {
  // The threshold is truncated and must be exceeded: of 1010 pairs, 50.5 becomes 50 and an
  // orientation needs 51. Below 20 pairs it is 0, so one pair is enough, while an empty
  // orientation is still left out.
  const auto threshold = static_cast<int64_t>(static_cast<double>(totalPairs) * minFraction);
  return pairTotals[static_cast<size_t>(orientation)] > threshold;
}

void InsertSizeMetric::finalize() {
  if (finalized_) return;
  finalized_ = true;
  computeTotals();
  for (int o = 0; o < kOrientations; ++o) {
    if (!included(o)) continue;
    std::map<int32_t, int64_t>& h = histograms[static_cast<size_t>(o)];
    InsertSizeStats& s = stats[static_cast<size_t>(o)];
    // The pair count, extremes, median and deviation describe the whole histogram; only the mean
    // and standard deviation below are taken after trimming.
    s.READ_PAIRS = pairTotals[static_cast<size_t>(o)];
    s.MIN_INSERT_SIZE = h.begin()->first;
    s.MAX_INSERT_SIZE = h.rbegin()->first;
    s.MEDIAN_INSERT_SIZE = histogramMedian(h);

    std::map<double, int64_t> byDeviation;
    for (const auto& [size, count] : h) byDeviation[std::fabs(size - s.MEDIAN_INSERT_SIZE)] += count;
    // Not truncated: sizes 100 and 101 deviate by 0.5 each, and so does their median.
    s.MEDIAN_ABSOLUTE_DEVIATION = histogramMedian(byDeviation);

    // Widens a window of w sizes around the truncated median, one size on each side per step, and
    // records the first w that covers each level. With 100 once, 101 twice and 102 once, w = 1
    // covers half the pairs and sets the levels up to 0.5; w = 3 covers them all and sets the
    // rest.
    int64_t lo = static_cast<int64_t>(s.MEDIAN_INSERT_SIZE), hi = lo, w = 1, covered = 0;
    while (lo >= s.MIN_INSERT_SIZE || hi <= s.MAX_INSERT_SIZE) {
      if (auto it = h.find(static_cast<int32_t>(lo)); it != h.end()) covered += it->second;
      // At the first step both ends are the same size, which must not be counted twice.
      if (hi != lo) {
        if (auto it = h.find(static_cast<int32_t>(hi)); it != h.end()) covered += it->second;
      }
      const double fraction = static_cast<double>(covered) / static_cast<double>(s.READ_PAIRS);
      for (size_t l = 0; l < 10; ++l) {
        if (fraction >= kWidthLevels[l] && s.widths[l] == 0) s.widths[l] = w;
      }
      if (s.widths[9] != 0) break;
      --lo;
      ++hi;
      w += 2;
    }

    // Sizes above the limit are erased and the limit itself is kept: median 300 and deviation 20
    // give 300 + 10 * 20 = 500. Capping at INT32_MAX keeps a large limit within the key type.
    const int64_t limit =
        histogramWidth != 0
            ? histogramWidth
            : static_cast<int64_t>(s.MEDIAN_INSERT_SIZE + deviations * s.MEDIAN_ABSOLUTE_DEVIATION);
    h.erase(h.upper_bound(static_cast<int32_t>(std::min<int64_t>(limit, INT32_MAX))), h.end());

    double n = 0, sum = 0;
    for (const auto& [size, count] : h) {
      n += static_cast<double>(count);
      sum += static_cast<double>(size) * static_cast<double>(count);
    }
    s.MEAN_INSERT_SIZE = sum / n;
    double squares = 0;
    for (const auto& [size, count] : h) {
      const double d = size - s.MEAN_INSERT_SIZE;
      squares += static_cast<double>(count) * d * d;
    }
    s.STANDARD_DEVIATION = std::sqrt(squares / (n - 1));
  }
}

// The histogram columns must keep the order of the PairOrientation values, in which getTextOutput
// appends the counts.
void InsertSizeMetric::getTitles(std::vector<std::string>& titles) const {
  std::string histogramTitle = "insert_size";
  if (included(kFR)) histogramTitle += "\tAll_Reads.fr_count";
  if (included(kTandem)) histogramTitle += "\tAll_Reads.tandem_count";
  if (included(kRF)) histogramTitle += "\tAll_Reads.rf_count";
  titles = {
      "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
      "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
      "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\t"
      "WIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT",
      histogramTitle};
}

void InsertSizeMetric::getTextOutput(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(2, {});
  std::map<int32_t, std::array<int64_t, kOrientations>> rows;
  for (int o = 0; o < kOrientations; ++o) {
    if (!included(o)) continue;
    const InsertSizeStats& s = stats[static_cast<size_t>(o)];
    const auto& w = s.widths;
    lines[0].push_back(metricLine("%lf\t%lf\t%d\t%d\t%lf\t%lf\t%ld\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld",
                                  s.MEDIAN_INSERT_SIZE, s.MEDIAN_ABSOLUTE_DEVIATION, s.MIN_INSERT_SIZE,
                                  s.MAX_INSERT_SIZE, s.MEAN_INSERT_SIZE, s.STANDARD_DEVIATION, s.READ_PAIRS,
                                  kOrientationNames[o], w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9]));
    // Turns the histograms into rows by size. A new row starts as zeros, so a size that only one
    // orientation has prints 0 for the other reported ones.
    for (const auto& [size, count] : histograms[static_cast<size_t>(o)]) rows[size][static_cast<size_t>(o)] = count;
  }
  for (const auto& [size, counts] : rows) {
    std::string line = metricLine("%d", size);
    for (int o = 0; o < kOrientations; ++o) {
      if (included(o)) line += metricLine("\t%ld", counts[static_cast<size_t>(o)]);
    }
    lines[1].push_back(std::move(line));
  }
}

InsertSizeMetricAlgo::InsertSizeMetricAlgo(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
  if (helpMode()) {
    printHelp("is_metrics", nullptr);
    return;
  }
  // No options: an argument that begins with dashes is the output's name.
  takeOutput(argc, argv, 1);
  // The builder carries no settings, so its collectors use the class defaults for the trimming and
  // the reporting threshold.
  addFactory(std::make_unique<InsertSizeMetricBuilder>());
}
