/*
 * Checks a bait and target metric on tiny designs whose results can be worked out on paper.
 * Capture builds the interval lists, a design that points at them and a metric already set to its
 * contig. From there a test takes one of two routes: it passes reads to handleRead and looks at
 * the running totals, or it writes depths straight into the metric and calls finalize, which
 * derives the averages, the coverage histogram and the printed row.
 */
#include "algo/metrics/hsmetric.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "metricreads.h"

using metricstest::ReadSpec;
using metricstest::Reads;

namespace {

// One contig "chr1" with the given targets and baits (0-based, half-open).
struct Capture {
  // The design keeps the addresses of this object's own lists, so a Capture has to stay in place
  // and outlive the metrics made from it. Territories are plain sums of interval lengths: bases
  // shared by two overlapping intervals would count twice.
  Capture(std::vector<std::pair<uint32_t, uint32_t>> t, std::vector<std::pair<uint32_t, uint32_t>> b) {
    for (auto [s, e] : t) targets[0].push_back(IntervalEntry{"chr1", s, e, 0, ""});
    for (auto [s, e] : b) baits[0].push_back(IntervalEntry{"chr1", s, e, 0, ""});
    design.targets = &targets;
    design.baits = &baits;
    design.targetContigs = design.baitContigs = &contigs;
    design.targetCount = static_cast<int64_t>(t.size());
    design.targetGC.assign(1, std::vector<double>(t.size(), 0.5));
    for (auto [s, e] : t) design.TARGET_TERRITORY += e - s;
    for (auto [s, e] : b) design.BAIT_TERRITORY += e - s;
    design.GENOME_SIZE = 100000;
  }
  HsMetric metric() const {
    HsMetric m(param, design);
    m.setContig("chr1");
    return m;
  }
  // The braces hold a size, not an element: one empty list, the slot of index 0 that the map below
  // gives to chr1.
  std::vector<std::vector<IntervalEntry>> targets{1}, baits{1};
  std::map<std::string, int> contigs{{"chr1", 0}};
  HsMetricParam param;
  HsMetricDesign design;
};

}  // namespace

// 4660 solves 900 / X = 1 - exp(-1000 / X), where both sides are about 0.1931.
TEST(HsMetricTest, LibrarySizeOfSelectedPairs) {
  EXPECT_EQ(estimateHsLibrarySize(1000, 900), 4660);
  EXPECT_EQ(estimateHsLibrarySize(1000, 1000), 0);  // no duplicates, no estimate
  EXPECT_EQ(estimateHsLibrarySize(0, 0), 0);
}

TEST(HsMetricTest, FoldEightyPenaltyOverCoveredTargets) {
  struct Case {
    std::vector<uint32_t> depths;
    double penalty;
  } cases[] = {
      {{0, 0, 5, 5, 5, 5, 5, 5, 5, 5}, 0},    // bin 0 alone reaches a fifth of the bases
      {{0, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 0.9},  // mean 4.5 over the depth reaching a fifth, 5
  };
  Capture one({{100, 110}}, {{100, 110}});
  Capture two({{100, 110}, {500, 600}}, {{100, 110}});
  for (const Case& c : cases) {
    HsMetric m = one.metric();
    // No read is handled here, so the read count is set by hand along with the depths.
    m.TOTAL_READS = 1;
    m.depths[{0, 0}] = c.depths;
    m.finalize();
    EXPECT_DOUBLE_EQ(m.FOLD_80_BASE_PENALTY, c.penalty);
    // A target without coverage divides the mean and fills bin 0, but stays out of the penalty.
    HsMetric withUncovered = two.metric();
    withUncovered.TOTAL_READS = 1;
    withUncovered.depths[{0, 0}] = c.depths;
    withUncovered.finalize();
    // The second target adds 100 bases of depth 0. In the second row the mean drops from 4.5 to 45
    // / 110, about 0.409, while the fifth is still taken over the ten covered bases and stays at
    // depth 5, which gives about 0.082. Bin 0 holds those 100 bases plus the row's own one or two
    // zeros.
    double sum = 0;
    for (uint32_t d : c.depths) sum += d;
    EXPECT_DOUBLE_EQ(withUncovered.MEAN_TARGET_COVERAGE, sum / 110);
    EXPECT_DOUBLE_EQ(withUncovered.FOLD_80_BASE_PENALTY, c.penalty == 0 ? 0 : sum / 110 / 5);
    EXPECT_DOUBLE_EQ(withUncovered.ZERO_CVG_TARGETS_PCT, 0.5);
    EXPECT_EQ(withUncovered.coverageHistogram[0], 100 + (c.depths[1] == 0 ? 2 : 1));
  }
}

TEST(HsMetricTest, DebugDumpLineAndCappedHistogram) {
  // The half-open [99, 102) is dumped as 100-102, then the depth sum 3 + 4 + 0 = 7, then the
  // depths.
  Capture cap({{99, 102}, {200, 201}}, {{99, 102}});
  HsMetric m = cap.metric();
  m.TOTAL_READS = 1;
  m.depths[{0, 0}] = {3, 4, 0};
  m.depths[{0, 1}] = {350};
  setenv("debugDump", "1", 1);
  testing::internal::CaptureStderr();
  m.finalize();
  const std::string err = testing::internal::GetCapturedStderr();
  // The variable belongs to the whole process, so it is removed before another test calls
  // finalize.
  unsetenv("debugDump");
  EXPECT_EQ(err, "chr1:100-102:7:3, 4, 0\nchr1:201-201:350:350\n");
  // Depth 350 lands in the last bin, 200. Bins 0 to 200 make the 201 lines expected below.
  EXPECT_EQ(m.coverageHistogram[200], 1);
  EXPECT_EQ(m.coverageHistogram[0], 1);
  std::vector<std::vector<std::string>> lines;
  m.getTextOutput(lines);
  ASSERT_EQ(lines[1].size(), 201u);
  EXPECT_EQ(lines[1][200], "200\t1\t0");
}

// Near means a gap under 250 between read and bait, and the bases outside the bait move together:
// [701, 751) leaves 1000 - 751 = 249, so its 50 bases are near although the first lies 299 away.
// Duplicates and low mapping quality still count on the bait and are kept out of the target bases
// only.
TEST(HsMetricTest, ReadAccounting) {
  // Target [1000, 1100), bait [1000, 1100).
  struct Case {
    const char* what;
    ReadSpec read;
    int64_t total, onBait, nearBait, offBait, onTarget, dupe, mapq;
  } cases[] = {
      {"on target", ReadSpec().pos(1050).cigar("100M"), 1, 50, 50, 0, 50, 0, 0},
      {"200 after the bait: near", ReadSpec().pos(1300).cigar("50M"), 1, 0, 50, 0, 0, 0, 0},
      {"250 after the bait: off", ReadSpec().pos(1350).cigar("50M"), 1, 0, 0, 50, 0, 0, 0},
      {"bait 249 after the read end: near", ReadSpec().pos(701).cigar("50M"), 1, 0, 50, 0, 0, 0, 0},
      {"bait 250 after the read end: off", ReadSpec().pos(700).cigar("50M"), 1, 0, 0, 50, 0, 0, 0},
      {"supplementary: bases only", ReadSpec().flag(0x800).pos(1000).cigar("10M"), 0, 10, 0, 0, 10, 0, 0},
      {"duplicate: no depth", ReadSpec().flag(0x400).pos(1000).cigar("10M"), 1, 10, 0, 0, 0, 10, 0},
      {"mapping quality below 1", ReadSpec().mapq(0).pos(1000).cigar("10M"), 1, 10, 0, 0, 0, 0, 10},
      {"deletion and insertion add no aligned base", ReadSpec().pos(1000).cigar("5M2D5M3I5M"), 1, 15, 0, 0, 15, 0, 0},
      {"secondary: nothing", ReadSpec().flag(0x100).pos(1000).cigar("10M"), 0, 0, 0, 0, 0, 0, 0},
  };
  Capture cap({{1000, 1100}}, {{1000, 1100}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reads reads;
    HsMetric m = cap.metric();
    m.handleRead(reads.add(c.read), {}, 0);
    EXPECT_EQ(m.TOTAL_READS, c.total);
    EXPECT_EQ(m.ON_BAIT_BASES, c.onBait);
    EXPECT_EQ(m.NEAR_BAIT_BASES, c.nearBait);
    EXPECT_EQ(m.OFF_BAIT_BASES, c.offBait);
    EXPECT_EQ(m.ON_TARGET_BASES, c.onTarget);
    EXPECT_EQ(m.EXC_DUPE_BASES, c.dupe);
    EXPECT_EQ(m.EXC_MAPQ_BASES, c.mapq);
  }
}

// The left read gives up what reaches past its mate's start: [100, 150) against a mate at 120
// loses 150 - 120 = 30 bases and keeps 20. At equal starts the first/second flag breaks the tie,
// so the pair is not clipped twice.
TEST(HsMetricTest, OverlapClipping) {
  // Pairs on target [0, 1000): first read at 100 (50M), mate at `matePos`.
  struct Case {
    const char* what;
    uint16_t flag;
    int32_t mateTid, matePos;
    bool clip;
    int64_t excluded, onTarget;
  } cases[] = {
      {"left read clipped by 30", 0x1 | 0x40, 0, 120, true, 30, 20},
      {"without the switch both count whole", 0x1 | 0x40, 0, 120, false, 0, 50},
      {"right read counted whole", 0x1 | 0x80, 0, 90, true, 0, 50},
      {"same start, first read whole", 0x1 | 0x40, 0, 100, true, 0, 50},
      {"same start, second read clipped whole", 0x1 | 0x80, 0, 100, true, 50, 0},
      {"mate on another contig", 0x1 | 0x40, 1, 120, true, 0, 50},
      {"mate unmapped", 0x1 | 0x40 | 0x8, 0, 120, true, 0, 50},
  };
  Capture cap({{0, 1000}}, {{0, 1000}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cap.param.clipOverlappingReads = c.clip;
    Reads reads;
    HsMetric m = cap.metric();
    m.handleRead(reads.add(ReadSpec().flag(c.flag).pos(100).cigar("50M").mtid(c.mateTid).mpos(c.matePos)), {}, 0);
    EXPECT_EQ(m.EXC_OVERLAP_BASES, c.excluded);
    EXPECT_EQ(m.ON_TARGET_BASES, c.onTarget);
  }
  // A deletion counts whole in the overlap; the insertion adds nothing.
  Reads reads;
  // The first 10M covers 100 to 109, of which 108 and 109 overlap; the deletion spans 110 to 113
  // and the last 10M starts at 114.
  const BAMRead& r = reads.add(ReadSpec().flag(0x41).pos(100).cigar("10M4D5I10M").mtid(0).mpos(108));
  EXPECT_EQ(TargetMetric::countOverlappingBases(r), 2 + 4 + 10);
}

TEST(HsMetricTest, EmptyRunPrintsZerosButDesignEfficiency) {
  Capture cap({{0, 100}}, {{0, 200}});
  HsMetric m = cap.metric();
  m.finalize();
  std::vector<std::string> titles;
  m.getTitles(titles);
  const std::vector<std::string> row = metricstest::textLines(m);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(titles[0].back(), '\t');
  // The row has 50 tab-ended fields: an empty one, the three territory sizes, 100 / 200 = 0.5, and
  // 45 zeros in place of quotients without reads.
  EXPECT_EQ(row[0], "\t100000\t200\t100\t0.5\t" + [] {
    std::string zeros;
    for (int i = 5; i < 50; ++i) zeros += "0\t";
    return zeros;
  }());
}
