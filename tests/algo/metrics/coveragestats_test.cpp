#include "algo/metrics/coveragestats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(DepthBinsTest, EdgesOfLogAndLinearLayouts) {
  struct Case {
    bool log;
    int32_t low, high, bins;
    std::vector<int64_t> edges;
  } cases[] = {
      {true, 1, 1000, 10, {0, 1, 2, 3, 4, 8, 16, 32, 64, 126, 251, 1000}},
      {true, 1, 500, 10, {0, 1, 2, 3, 4, 7, 13, 23, 42, 78, 145, 500}},
      {true, 0, 500, 10, {0, 1, 2, 3, 4, 7, 13, 23, 42, 78, 145, 500}},  // low 0 counts from 1
      {false, 0, 100, 10, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {false, 1, 5, 10, {0, 1, 2, 3, 4, 5}},  // the step is capped at one depth
      {false, 1, 500, 3, {0, 1, 167, 334, 500}},
      // At the top of the options' range: more log bins than depths climb past 2^31 - 1.
      {true, 2147483640, 2147483647, 10,
       {0, 2147483640, 2147483641, 2147483642, 2147483643, 2147483644, 2147483645, 2147483646, 2147483647,
        2147483648, 2147483649, 2147483647}},
      {false, 2147483640, 2147483647, 3, {0, 2147483640, 2147483642, 2147483645, 2147483647}},
  };
  for (const Case& c : cases) {
    DepthBins b;
    b.logScale = c.log;
    b.low = c.low;
    b.high = c.high;
    b.binCount = c.bins;
    ASSERT_EQ(b.check(), "");
    b.build();
    EXPECT_EQ(b.edges, c.edges) << c.log << " " << c.low << " " << c.high << " " << c.bins;
  }
  for (bool log : {true, false}) {
    DepthBins d;  // the defaults: 501 bins one depth wide
    d.logScale = log;
    d.build();
    ASSERT_EQ(d.edges.size(), 501u);
    for (int32_t i = 0; i <= 500; ++i) EXPECT_EQ(d.edges[static_cast<size_t>(i)], i);
    EXPECT_EQ(d.bin(-3), 0u);
    EXPECT_EQ(d.bin(499), 499u);
    EXPECT_EQ(d.bin(500), 500u);
    EXPECT_EQ(d.bin(100000), 500u);
  }
  DepthBins wide;  // bins of several depths
  wide.low = 1, wide.high = 500, wide.binCount = 10;
  wide.build();
  EXPECT_EQ(wide.bin(5), 4u);
  EXPECT_EQ(wide.bin(144), 9u);
  EXPECT_EQ(wide.bin(145), 10u);
  EXPECT_EQ(wide.bin(600), 11u);
}

// A highest depth of billions (the option allows up to 2^31 - 1) keeps the lookup table of a
// default layout, and every depth still falls in the bin whose edges hold it.
TEST(DepthBinsTest, AHighestDepthOfBillionsKeepsTheTableSmallAndTheBinsTheSame) {
  struct Case {
    bool log;
    int32_t low, high, bins;
  } cases[] = {
      {true, 1, INT32_MAX, 499}, {false, 1, INT32_MAX, 32767}, {true, 0, 100000000, 10},
      {false, 0, 200000, 32767},  // bins of six depths, past the table too
      {true, 1, 500, 499},        // a layout the table covers whole
      {true, 2147483600, INT32_MAX, 499}, {false, 2147483600, INT32_MAX, 32767},  // the options' top
  };
  for (const Case& c : cases) {
    DepthBins b;
    b.logScale = c.log, b.low = c.low, b.high = c.high, b.binCount = c.bins;
    ASSERT_EQ(b.check(), "");
    b.build();
    const std::string what = std::to_string(c.log) + " " + std::to_string(c.high) + " " + std::to_string(c.bins);
    EXPECT_LE(b.binOfDepth.size(), static_cast<size_t>(DepthBins::kTableDepths)) << what;
    // The bin of a depth: the last edge not above it, or the open last bin from `high` on.
    auto expected = [&b](int64_t d) {
      if (d >= b.high) return b.edges.size() - 1;
      size_t j = 0;
      while (j + 1 < b.edges.size() && b.edges[j + 1] <= d && b.edges[j + 1] < b.high) ++j;
      return j;
    };
    std::vector<int64_t> depths = {0, 1, DepthBins::kTableDepths - 1, DepthBins::kTableDepths,
                                   DepthBins::kTableDepths + 1, c.high - 1, c.high, int64_t{c.high} + 1};
    for (int64_t e : b.edges) depths.insert(depths.end(), {int64_t{e} - 1, e, int64_t{e} + 1});
    for (int64_t d : depths) {
      if (d < 0) continue;
      EXPECT_EQ(b.bin(d), expected(d)) << what << ": depth " << d;
    }
  }
}

TEST(DepthBinsTest, DegenerateLayoutsAreRefused) {
  struct Case {
    int32_t low, high, bins;
  } cases[] = {{10, 10, 5}, {10, 5, 5}, {1, 500, 0}, {1, 500, -2}, {1, 100000, 40000}, {-5, 10, 3}};
  for (const Case& c : cases) {
    DepthBins b;
    b.low = c.low, b.high = c.high, b.binCount = c.bins;
    EXPECT_NE(b.check(), "") << c.low << " " << c.high << " " << c.bins;
  }
  // More log bins than depths: every lookup stays inside the layout.
  DepthBins dense;
  dense.low = 1, dense.high = 10, dense.binCount = 40;
  ASSERT_EQ(dense.check(), "");
  dense.build();
  for (int64_t d = -1; d < 60; ++d) EXPECT_LT(dense.bin(d), dense.edges.size());
}

TEST(DepthStatsTest, QuartilesPercentagesAndMedians) {
  DepthBins bins;
  bins.build();
  DepthStats s;
  EXPECT_EQ(s.quantile(0.5), "1");  // no histogram
  s.bins = &bins;
  s.histogram.assign(bins.edges.size(), 0);
  EXPECT_EQ(s.quantile(0.5), "1");  // a histogram without loci: e(1)
  EXPECT_EQ(s.percentAbove(15), 0.0);
  // Ten loci at depth 30 and ten at 600.
  s.histogram[30] = 10;
  s.histogram[500] = 10;
  s.loci = 20;
  s.total = 10 * 30 + 10 * 600;
  EXPECT_EQ(s.quantile(0.25), "31");  // the next bin's lower bound
  EXPECT_EQ(s.quantile(0.5), "31");
  EXPECT_EQ(s.quantile(0.75), ">500");
  EXPECT_DOUBLE_EQ(s.percentAbove(15), 100 + 1e-12);
  EXPECT_DOUBLE_EQ(s.percentAbove(31), 50 + 1e-12);
  EXPECT_EQ(s.medianBin(), 30);
}

TEST(CoverageStatsTest, AddKeepsKeysAndGrowsHistograms) {
  DepthBins bins;
  bins.build();
  PartitionKey k1{{0, 0, -1, -1, -1}, 1}, k2{{1, 1, -1, -1, -1}, 1}, sameSample{{0, 5, 2, -1, -1}, 1};
  EXPECT_FALSE(k1 < sameSample || sameSample < k1);  // unselected fields take no part
  EXPECT_TRUE(k1 < k2);
  CoverageStats a, b;
  b.loci = 2;
  b.depthSum = 7;
  b.byPartition[1][k1] = DepthStats{{0, 1, 1}, 2, &bins, 3};
  b.byPartition[1][k2] = DepthStats{{0, 0, 0, 0, 2}, 2, &bins, 4};
  a.add(b);
  a.byPartition[1][k1].histogram.resize(2);
  a.add(b);
  EXPECT_EQ(a.loci, 4);
  EXPECT_EQ(a.depthSum, 14);
  EXPECT_EQ(a.byPartition[1][k1].histogram, (std::vector<int64_t>{0, 2, 1}));
  EXPECT_EQ(a.byPartition[1][k1].loci, 4);
  EXPECT_EQ(a.byPartition[1][k2].total, 8);
}
