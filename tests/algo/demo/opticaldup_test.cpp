// Optical duplicates of a group of pairs, found from tile:x:y in the read names, and the
// fixed-bin histogram that collects them.

#include "algo/demo/opticaldup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/demo/dupmark.h"
#include "testreads.h"

namespace {

using demotest::ReadSet;
using demotest::ReadSpec;

// Checks how optical duplicates are counted within a group of pairs, and how a fixed-bin histogram
// stores values. Table rows become reads differing in name, read group and flag; each fills one
// end of a PairEntry, and the group goes to findOpticalDuplicates with the step's range and a
// distance. Another test moves that range around one group to see when it is counted. The
// histogram tests stand apart: they add values, sum histograms, reset one and try to sum two of
// different shapes.
struct NamedRead {
  std::string name;
  int group = 0;
  bool asSecond = false;  // the entry has only its second end in the window
  // Tells which end of the pair holds the first read: 0x61 and 0x91 both put it on the left, 0xa1
  // and 0x51 on the right. Rows that leave 0 everywhere do not depend on this.
  uint16_t flag = 0;
};

struct OpticalCase {
  const char* what;
  std::vector<NamedRead> reads;  // one group entry each, in sorted order
  int32_t distance;
  // A cluster of n points adds n - 1, as one of them is not a duplicate: a chain of three gives 2,
  // and so do two clusters of two.
  int32_t expected;
};

TEST(OpticalDuplicates, ClustersPointsWithinTheDistanceOnOneTile) {
  // Each axis is compared on its own, so offsets of 100 and 100 still cluster at distance 100.
  // Membership spreads through neighbours: 0:0 and 50:200 are too far apart in y, but 100:100 is
  // within reach of both and makes one cluster of three. The x values 2147483600 and -2147483600
  // differ by 4294967200, which would wrap to -96 in 32 bits and look close.
  const OpticalCase cases[] = {
      {"close pair on one tile", {{"I:1:FC:1:1101:1000:2000"}, {"I:1:FC:1:1101:1050:2080"}}, 100, 1},
      {"y just beyond the distance", {{"I:1:FC:1:1101:1000:2000"}, {"I:1:FC:1:1101:1050:2101"}}, 100, 0},
      {"border is inside", {{"I:1:FC:1:1101:1000:2000"}, {"I:1:FC:1:1101:1100:1900"}}, 100, 1},
      {"x beyond the distance", {{"I:1:FC:1:1101:1000:2000"}, {"I:1:FC:1:1101:1101:2000"}}, 100, 0},
      {"transitive chain",
       {{"I:1:FC:1:5:0:0"}, {"I:1:FC:1:5:100:100"}, {"I:1:FC:1:5:200:200"}}, 100, 2},
      {"chain found out of name order",
       {{"I:1:FC:1:5:200:200"}, {"I:1:FC:1:5:0:0"}, {"I:1:FC:1:5:100:100"}}, 100, 2},
      {"two clusters and a loner",
       {{"I:1:FC:1:5:0:0"}, {"I:1:FC:1:5:10:10"}, {"I:1:FC:1:5:5000:5000"},
        {"I:1:FC:1:5:5050:4990"}, {"I:1:FC:1:5:9000:0"}},
       100, 2},
      {"clusters joined through a later point",
       {{"I:1:FC:1:5:0:0"}, {"I:1:FC:1:5:50:200"}, {"I:1:FC:1:5:100:100"}}, 100, 2},
      {"all close to each other", {{"I:1:FC:1:5:0:0"}, {"I:1:FC:1:5:10:10"}, {"I:1:FC:1:5:20:20"}}, 100, 2},
      {"other tile", {{"I:1:FC:1:1101:1000:2000"}, {"I:1:FC:1:1102:1000:2000"}}, 100, 0},
      {"same tile in two read groups",
       {{"I:1:FC:1:1101:1000:2000", 0}, {"I:1:FC:1:1101:1000:2000", 1}}, 100, 0},
      {"read groups interleaved on the tile",
       {{"I:1:FC:1:1101:0:0", 0}, {"I:1:FC:1:1101:5:5", 1}, {"I:1:FC:1:1101:10:10", 0}}, 100, 1},
      {"four fields carry no position", {{"FC:1101:1000:2000"}, {"FC:1101:1000:2000"}}, 100, 0},
      {"leading ':' is not counted", {{":C:1101:1000:2000"}, {":C:1101:1000:2000"}}, 100, 0},
      {"fields that are no numbers", {{"I:1:FC:1:a:b:c"}, {"I:1:FC:1:a:b:c"}}, 100, 0},
      {"only the parsable names count",
       {{"I:1:FC:1:7:10:10"}, {"read17"}, {"I:1:FC:1:7:15:15"}}, 100, 1},
      {"tile beyond 16 bits reads negative and is left out",
       {{"I:1:FC:1:40000:10:10"}, {"I:1:FC:1:40000:10:10"}}, 100, 0},
      {"second end stands in for a missing first end",
       {{"I:1:FC:1:9:10:10"}, {"I:1:FC:1:9:20:20", 0, true}}, 100, 1},
      // Left end forward, right end reverse: 0x61 is a first read on the left, 0x0a1 a second
      // read on the left, 0x91 a second read on the right.
      {"first reads on opposite ends never cluster",
       {{"I:1:FC:1:9:10:10", 0, false, 0x61}, {"I:1:FC:1:9:20:20", 0, false, 0xa1}}, 100, 0},
      {"first reads on one end, seen from either end",
       {{"I:1:FC:1:9:10:10", 0, false, 0x61}, {"I:1:FC:1:9:20:20", 0, true, 0x91}}, 100, 1},
      {"both ends' clusters counted apart",
       {{"I:1:FC:1:9:10:10", 0, false, 0x61}, {"I:1:FC:1:9:15:15", 0, false, 0xa1},
        {"I:1:FC:1:9:20:20", 0, false, 0x61}, {"I:1:FC:1:9:25:25", 0, true, 0x51}},
       100, 2},
      {"coordinates beyond 16 bits are kept whole",
       {{"I:1:FC:1:9:1000:32760"}, {"I:1:FC:1:9:1000:32800"}}, 100, 1},
      {"coordinates near the int32 limit do not wrap",
       {{"I:1:FC:1:9:2147483600:0"}, {"I:1:FC:1:9:-2147483600:0"}}, 100, 0},
  };
  for (const OpticalCase& c : cases) {
    SCOPED_TRACE(c.what);
    ReadSet set;
    std::vector<PairEntry> group;
    for (const NamedRead& n : c.reads) {
      ReadSpec s;
      s.name = n.name;
      // With the default 100M every read covers 1000 to 1099, inside the range 0 to 5000 used
      // below, so ownership never affects these cases.
      s.pos = 1000;
      s.group = n.group;
      s.flag = n.flag;
      const Read* r = set.add(s);
      // The braces leave the end that is not filled in as null, meaning it is outside the window.
      PairEntry e{};
      (n.asSecond ? e.secondRead : e.firstRead) = r;
      group.push_back(e);
    }
    EXPECT_EQ(findOpticalDuplicates(group.data(), static_cast<int32_t>(group.size()), 0, 0, 5000,
                                    c.distance),
              c.expected);
  }
}

// Neighbouring steps can see the same group, so a single one must count it or the sum would be too
// high. The read that decides is the first end of the first entry.
TEST(OpticalDuplicates, CountedOnlyByTheStepOwningTheFirstRead) {
  ReadSet set;
  ReadSpec s;
  s.pos = 1000;
  s.name = "I:1:FC:1:1101:1000:2000";
  const Read* a = set.add(s);
  s.name = "I:1:FC:1:1101:1010:2010";
  const Read* b = set.add(s);
  PairEntry group[2] = {};
  group[0].firstRead = a;
  group[1].firstRead = b;
  EXPECT_EQ(findOpticalDuplicates(group, 2, 0, 0, 5000, 100), 1);
  // Read at 1000 (end 1100): not owned by a step starting after it ends, nor by one whose
  // first owned position lies beyond it.
  EXPECT_EQ(findOpticalDuplicates(group, 2, 1100, 1100, 5000, 100), 0);
  EXPECT_EQ(findOpticalDuplicates(group, 2, 1001, 1050, 5000, 100), 0);
  // The end of the range is exclusive: a read at 1000 is not owned by a step ending at 1000.
  EXPECT_EQ(findOpticalDuplicates(group, 2, 0, 0, 1000, 100), 0);
  // The first entry's first end outside the window: another step counts the group.
  group[0].firstRead = nullptr;
  group[0].secondRead = a;
  EXPECT_EQ(findOpticalDuplicates(group, 2, 0, 0, 5000, 100), 0);
}

TEST(Histogram, AddsValuesToTheirBins) {
  struct Case {
    const char* what;
    double binsize, min, max;
    std::vector<double> values;
    std::vector<uint32_t> counts;
    double largest;
  };
  const double kMax = 2147483647.0;
  // The bin is (value - min) / binsize rounded up: with binsize 2 and min 1, 4 gives 1.5 and 5
  // gives 2, both bin 2, while 6 gives 2.5 and bin 3. The counts reach only as far as the highest
  // bin used. A value above the maximum is binned as the maximum, yet largest keeps the real
  // value.
  const Case cases[] = {
      {"value 3 lands in bin 2", 1, 1, kMax, {3}, {0, 0, 1}, 3},
      {"group sizes", 1, 1, kMax, {1, 2, 1, 4}, {2, 1, 0, 1}, 4},
      {"below the minimum goes to bin 0", 1, 1, kMax, {0.5, -7}, {2}, 1},
      {"fractions round up", 1, 1, kMax, {1.2}, {0, 1}, 1.2},
      {"wider bins", 2, 1, kMax, {4, 5, 6}, {0, 0, 2, 1}, 6},
      {"beyond the maximum counts as the maximum", 1, 1, 5, {1e12}, {0, 0, 0, 0, 1}, 1e12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Histogram h(c.binsize, c.min, c.max);
    for (double v : c.values) h.add(v);
    EXPECT_EQ(h.counts, c.counts);
    EXPECT_EQ(h.largest, c.largest);
  }
}

TEST(Histogram, SumsBinByBinAndResets) {
  Histogram a, b;
  EXPECT_EQ(a.largest, 1.0);
  a.add(1);
  a.add(2);
  b.add(1);
  b.add(5);
  // a has two bins and b five, so the sum must lengthen a: {1, 1} plus {1, 0, 0, 0, 1}. largest
  // becomes the greater of the two, not their sum.
  a += b;
  EXPECT_EQ(a.counts, (std::vector<uint32_t>{2, 1, 0, 0, 1}));
  EXPECT_EQ(a.largest, 5.0);
  Histogram empty;
  empty += a;
  EXPECT_EQ(empty.counts, a.counts);
  // Resetting returns largest to min, not to zero, as in a new histogram.
  a.reset();
  EXPECT_TRUE(a.counts.empty());
  EXPECT_EQ(a.largest, a.min);
}

TEST(HistogramDeathTest, SumOfDifferentShapesIsAProgrammingError) {
  // This style starts the test program afresh for the child process instead of continuing from a
  // bare fork, which matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Histogram a(1, 1), b(2, 1);
  // The minimums agree and only the bin sizes differ, 1 against 2, so the same index would cover
  // different values. The pattern is the text of the failed condition; rewording that condition
  // breaks this test.
  EXPECT_DEATH(a += b, "a.min == min && a.binsize == binsize");
}

}  // namespace
