// A BED file and the Picard-style interval list that picard makes from it load to the same
// intervals.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "readdata/intervallist.h"
#include "testutil.h"

namespace {

using Entry = std::tuple<std::string, uint32_t, uint32_t>;

// The list is taken by non-const reference because sortAndMerge changes it in place, and it must
// run before the walk so that overlapping entries come out as one. The contigs follow the order of
// contigIndex, not that of the file.
std::vector<Entry> entriesOf(IntervalList& list) {
  list.sortAndMerge();
  std::vector<Entry> out;
  for (const auto& [name, index] : list.contigIndex) {
    for (const IntervalEntry& e : list.targets[index]) out.emplace_back(e.contig, e.start, e.end);
  }
  return out;
}

TEST(IntervalFilesAgainstPicard, BedAndItsPicardListLoadTheSame) {
  if (testutil::run("command -v PicardCommandLine").status != 0) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  const std::string bed = dir.file("t.bed"), picard = dir.file("t.interval_list");
  // BED starts are 0-based and ends exclusive, so these numbers return unchanged in the expected
  // entries. The chr1 lines stand apart to need sorting, and 500-700 with 650-900 overlaps and
  // merges to 500-900. The chr2 line starts at 0, the lowest possible start.
  std::ofstream(bed) << "chr1\t99\t300\tt1\n"
                        "chr2\t0\t50\n"
                        "chr1\t500\t700\tt2\n"
                        "chr1\t650\t900\tt3\n"
                        "chrM\t16000\t16569\tend\n";
  auto r = testutil::run("PicardCommandLine BedToIntervalList I=" + bed + " O=" + picard +
                         " SD=" KORV_TEST_DATA "/headers/base.bam");
  ASSERT_EQ(r.status, 0) << r.err;

  IntervalList fromBed, fromPicard;
  ASSERT_TRUE(fromBed.load(bed.c_str()));
  ASSERT_TRUE(fromPicard.load(picard.c_str()));
  EXPECT_EQ(fromBed.kind, IntervalList::kBed);
  EXPECT_EQ(fromPicard.kind, IntervalList::kPicard);
  EXPECT_EQ(fromPicard.headerContigs.size(), 3u);
  const std::vector<Entry> expected = {
      {"chr1", 99, 300}, {"chr1", 500, 900}, {"chr2", 0, 50}, {"chrM", 16000, 16569}};
  EXPECT_EQ(entriesOf(fromBed), expected);
  EXPECT_EQ(entriesOf(fromPicard), expected);
}

}  // namespace
