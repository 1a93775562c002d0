/*
 * Checks how template lengths are gathered per pair orientation and turned into a statistics row
 * and a histogram. Reads built by ReadSpec go through handleRead, which files a pair under one
 * orientation or skips it; finalize then computes the statistics and decides which orientations
 * are reported. Section 0 of the text output holds one row per reported orientation, section 1 the
 * histogram with one count column for each of them.
 */
#include "algo/metrics/insertsizemetric.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metricreads.h"

namespace {

using metricstest::ReadSpec;
using metricstest::Reads;

// The second read of an FR pair: reverse, starting where the template ends less 10 bases.
ReadSpec secondRead(int32_t size) {
  // With the default 10M the read ends at 1000 + size: size 100 gives position 1090 and end 1100,
  // with the mate starting at 1000.
  return ReadSpec().flag(0x1 | 0x2 | 0x10 | 0x80).pos(1000 + size - 10).mtid(0).mpos(1000).isize(-size);
}

// Finalizing comes first because the rows are read from its results.
std::vector<std::vector<std::string>> output(InsertSizeMetric& m) {
  m.finalize();
  std::vector<std::vector<std::string>> lines;
  m.getTextOutput(lines);
  return lines;
}

// The ten last columns are widths of a window growing evenly around the median until it holds a
// rising share of the pairs. For 100, 200, 300 the median alone holds a third, so width 1 serves
// the first three columns; reaching 100 and 300 takes 2 * 100 + 1 = 201. With the outlier, the
// mean uses sizes up to 102 + 10 * 2 = 122, while the maximum, the pair count and the widths still
// include 5000: 2 * 4898 + 1 = 9797.
TEST(InsertSizeMetricTest, StatisticsOfWorkedHistograms) {
  struct Case {
    std::vector<int32_t> sizes;
    std::string row;
    std::vector<std::string> histogram;
  };
  const std::vector<Case> cases = {
      {{100, 200, 300},
       "200.000000\t100.000000\t100\t300\t200.000000\t100.000000\t3\tFR\t1\t1\t1\t201\t201\t201\t201\t201\t201\t201",
       {"100\t1", "200\t1", "300\t1"}},
      // The deviations 0.5 and 0.5 have the median 0.5: both sizes stay.
      {{100, 101},
       "100.500000\t0.500000\t100\t101\t100.500000\t0.707107\t2\tFR\t1\t1\t1\t1\t1\t3\t3\t3\t3\t3",
       {"100\t1", "101\t1"}},
      // 10 x MAD above the median trims the outlier from the mean and the histogram.
      {{100, 100, 102, 102, 5000},
       "102.000000\t2.000000\t100\t5000\t101.000000\t1.154701\t5\tFR\t1\t1\t1\t1\t5\t5\t5\t5\t9797\t9797",
       {"100\t2", "102\t2"}},
  };
  for (const Case& c : cases) {
    InsertSizeMetric m;
    Reads reads;
    for (int32_t s : c.sizes) m.handleRead(reads.add(secondRead(s)), "", 0);
    const auto lines = output(m);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::vector<std::string>{c.row});
    EXPECT_EQ(lines[1], c.histogram);
  }
}

TEST(InsertSizeMetricTest, OrientationsAboveFivePercentAreReported) {
  // The two counts lie on either side of the limit: 4 of 104 pairs is 3.8 %, 6 of 106 is 5.7 %.
  for (int rf : {4, 6}) {
    InsertSizeMetric m;
    Reads reads;
    for (int i = 0; i < 100; ++i) m.handleRead(reads.add(secondRead(300)), "", 0);
    // Forward with a reverse mate and a negative template length: RF.
    for (int i = 0; i < rf; ++i) m.handleRead(reads.add(ReadSpec().flag(0xa1).pos(900).mpos(700).isize(-290)), "", 0);
    const auto lines = output(m);
    std::vector<std::string> titles;
    m.getTitles(titles);
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(std::count(titles[0].begin(), titles[0].end(), '\t'), 17);
    if (rf == 4) {
      EXPECT_EQ(titles[1], "insert_size\tAll_Reads.fr_count");
      EXPECT_EQ(lines[1], std::vector<std::string>{"300\t100"});
    } else {
      EXPECT_EQ(titles[1], "insert_size\tAll_Reads.fr_count\tAll_Reads.rf_count");
      EXPECT_EQ(lines[0].size(), 2u);
      // The 39 characters end after the mean; the columns behind it are left open.
      EXPECT_EQ(lines[0][1].substr(0, 39), "290.000000\t0.000000\t290\t290\t290.000000\t");
      // Rows are the union of the sizes of both orientations, with 0 where one of them lacks the
      // size.
      EXPECT_EQ(lines[1], (std::vector<std::string>{"290\t0\t6", "300\t100\t0"}));
    }
  }
}

// Only the second read of a pair is counted, so a pair seen through both its reads adds one. For a
// forward read the sign of the template length tells FR from RF; in the row at position 5, 5 - 300
// falls below zero and must still come out as RF.
TEST(InsertSizeMetricTest, EachPairCountsOnceInItsOrientation) {
  struct Case {
    ReadSpec read;
    int orientation;  // -1: not counted
  };
  const Case cases[] = {
      // A reverse read (10M ends at 110) against its mate's start.
      {ReadSpec().flag(0x91).pos(100).mpos(110).isize(-20), kRF},
      {ReadSpec().flag(0x91).pos(100).mpos(109).isize(-20), kFR},
      {ReadSpec().flag(0xa1).pos(100).mpos(50).isize(60), kFR},
      {ReadSpec().flag(0xa1).pos(5).mpos(0).isize(-300), kRF},
      {ReadSpec().flag(0x81).pos(100).mpos(300).isize(210), kTandem},
      {ReadSpec().flag(0xb1).pos(100).mpos(300).isize(210), kTandem},
      {ReadSpec().flag(0x281).pos(100).mpos(300).isize(210), kTandem},  // QC-failed reads count
      {ReadSpec().flag(0x41).pos(100).mpos(300).isize(210), -1},   // first of pair
      {ReadSpec().flag(0x481).pos(100).mpos(300).isize(210), -1},  // duplicate
      {ReadSpec().flag(0x85).pos(100).mpos(300).isize(210), -1},   // unmapped
      {ReadSpec().flag(0x89).pos(100).mpos(300).isize(210), -1},   // mate unmapped
      {ReadSpec().flag(0x181).pos(100).mpos(300).isize(210), -1},  // secondary
      {ReadSpec().flag(0x881).pos(100).mpos(300).isize(210), -1},  // supplementary
      {ReadSpec().flag(0x80).pos(100).mpos(300).isize(210), -1},   // not paired
      {ReadSpec().flag(0x81).pos(100).mpos(300).isize(0), -1},     // no template length
  };
  for (const Case& c : cases) {
    InsertSizeMetric m;
    Reads reads;
    m.handleRead(reads.add(c.read), "", 0);
    for (int o = 0; o < kOrientations; ++o) {
      // With -1 no index matches, so every histogram has to stay empty.
      EXPECT_EQ(m.histograms[static_cast<size_t>(o)].size(), o == c.orientation ? 1u : 0u)
          << "flag " << c.read.flag_ << " pos " << c.read.pos_ << " orientation " << o;
    }
  }
}

}  // namespace
