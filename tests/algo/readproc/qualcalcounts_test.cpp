// The count table's cell layout and read-group index, and the quantizer of its text file.

#include "algo/readproc/qualcalcounts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

TEST(QualCalCounts, CellsStandWhereTheLayoutSays) {
  QualCalCounts c(0);
  EXPECT_EQ(c.contextKeys(kQualCalM), 16);
  EXPECT_EQ(c.contextKeys(kQualCalI), 64);
  EXPECT_EQ(c.cycleKeys(), 1002);
  EXPECT_EQ(c.lowestCycle(), -500);
  EXPECT_EQ(c.highestCycle(), 500);
  const size_t blockM = 1 + 94 + 17 * 94 + 1002 * 94;
  const size_t blockID = 1 + 94 + 65 * 94 + 1002 * 94;
  EXPECT_EQ(c.cellsPerReadGroup(), static_cast<int>(blockM + 2 * blockID));
  const struct {
    const char* what;
    size_t got, want;
  } cells[] = {
      {"M total", c.totalCell(kQualCalM), 0},
      {"M quality 30", c.qualityCell(kQualCalM, 30), 31},
      {"M quality 30, context 5", c.contextCell(kQualCalM, 30, 5), 610},
      {"M quality 30, cycle -500", c.cycleCell(kQualCalM, 30, 0), 31753},
      {"M quality 30, no cycle", c.cycleCell(kQualCalM, 30, 1001), 31753 + 1001},
      {"I total", c.totalCell(kQualCalI), blockM},
      {"I slot 78, context 64", c.contextCell(kQualCalI, 78, 64), blockM + 1 + 94 + 78 * 65 + 64},
      {"D slot 93, cycle 500", c.cycleCell(kQualCalD, 93, 1000),
       blockM + blockID + 1 + 94 + 94 * 65 + 93 * 1002 + 1000},
      {"last cell", c.cycleCell(kQualCalD, 93, 1001), blockM + 2 * blockID - 1},
  };
  for (const auto& cell : cells) EXPECT_EQ(cell.got, cell.want) << cell.what;
  // The cycle keys of counting cover [-500, 500].
  EXPECT_EQ(c.cycleKeyRows().row(0)[0], 501);
  EXPECT_EQ(c.cycleKeyRows().row(3)[0], 0);
}

TEST(QualCalCounts, ReadGroupsAreNumberedAsTheyComeAndCellsAllocatedOnDemand) {
  QualCalCounts c(1);
  EXPECT_EQ(c.slotCount(), 1);
  EXPECT_EQ(c.addReadGroup("rgA"), 0);
  EXPECT_EQ(c.addReadGroup("rgB"), 1);
  EXPECT_EQ(c.addReadGroup("rgA"), 0);
  EXPECT_EQ(c.names(), (std::vector<std::string>{"rgA", "rgB"}));
  EXPECT_EQ(c.slotCount(), 2);
  EXPECT_EQ(c.cells(0), nullptr);
  QualCalCell* cells = c.allocateCells(1);
  ASSERT_NE(cells, nullptr);
  EXPECT_EQ(c.allocateCells(1), cells);
  const QualCalCell& last = cells[c.cellsPerReadGroup() - 1];
  EXPECT_EQ(last.reported, 0);
  EXPECT_EQ(last.empirical, -1.0);
  EXPECT_EQ(last.observations, 0);
  EXPECT_EQ(last.errors, 0);

  // Only rgB has counts: rgA, never counted, writes no row.
  cells[c.totalCell(kQualCalM)].observations = 10;
  cells[c.qualityCell(kQualCalM, 20)].observations = 10;
  cells[c.contextCell(kQualCalM, 20, 6)].observations = 10;  // "GC"
  cells[c.contextCell(kQualCalM, 20, 16)].observations = 10;  // no context: never written
  cells[c.cycleCell(kQualCalM, 20, 500 - 7)].observations = 10;
  cells[c.cycleCell(kQualCalM, 20, 1001)].observations = 10;  // no cycle: never written
  testutil::TempDir dir;
  c.write(dir.file("t.table"));
  const std::string text = testutil::readFile(dir.file("t.table"));
  EXPECT_EQ(text.find("rgA"), std::string::npos);
  EXPECT_NE(text.find("#:KORVALIN_QCAL_TABLE:8:2\n"), std::string::npos);
  EXPECT_NE(text.find("\nrgB\t20\tGC\tContext\tM\t"), std::string::npos);
  EXPECT_NE(text.find("\nrgB\t20\t-7\tCycle\tM\t"), std::string::npos);
}

TEST(QualCalCounts, QuantizerMergesTheCheapestNeighboursFirst) {
  // One observed quality: the empty qualities below it merge first (for free), then those
  // above it; merging into quality 40 would cost, so it stays a level of its own.
  std::vector<int64_t> h(94, 0);
  h[40] = 100;
  std::vector<int> levels = quantizeQualities(h, 16, 6, 93);
  std::vector<int> want(94);
  for (int q = 0; q <= 93; ++q) want[static_cast<size_t>(q)] = q <= 39 ? 93 : q == 40 ? 40 : q <= 80 ? 93 : q;
  EXPECT_EQ(levels, want);

  // As many levels as qualities: nothing merges.
  std::vector<int> identity(94);
  for (int q = 0; q <= 93; ++q) identity[static_cast<size_t>(q)] = q;
  EXPECT_EQ(quantizeQualities(h, 94, 6, 93), identity);

  // Two observed neighbours and one level: the merged interval's rate decides its level.
  // Qualities 20 and 30 with 1000 observations each: errors 10 + 1, rate (11 + 1) / 2001.
  std::vector<int64_t> two(94, 0);
  two[20] = 1000;
  two[30] = 1000;
  const int merged = static_cast<int>(std::round(-10.0 * std::log10(12.0 / 2001.0)));
  EXPECT_EQ(quantizeQualities(two, 1, 6, 93), std::vector<int>(94, merged));
  EXPECT_EQ(merged, 22);
}

}  // namespace
