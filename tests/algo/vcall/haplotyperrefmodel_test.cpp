// Reference-model rows against an exact recomputation, the indel-informativeness test and the
// debug-location settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/haplotyperrefmodel.h"

TEST(QualLikelihoodTable, RowsMatchExactFormulas) {
  std::string cmd = std::string("python3 ") + KORV_TEST_DATA + "/../algo/vcall/haplotyper_qualtable_reference.py";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  QualLikelihoodTable tables[4];
  for (int ploidy = 1; ploidy <= 3; ++ploidy) tables[ploidy].build(ploidy);
  std::istringstream in(text);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    int ploidy, index;
    std::string kind;
    f >> ploidy >> kind >> index;
    std::vector<double> want;
    for (double v; f >> v;) want.push_back(v);
    const QualLikelihoodTable& t = tables[ploidy];
    const double* got = kind == "q" ? t.qualRow(index) : kind == "a" ? t.activityRow(index) : t.indelRow();
    ASSERT_EQ(want.size(), static_cast<size_t>(kind == "a" ? std::max(ploidy, 2) + 1 : ploidy + 1)) << line;
    for (size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(got[j], want[j], 3e-5) << line << " j=" << j;
    ++rows;
  }
  EXPECT_EQ(rows, 3 * 21);
}

TEST(IndelInformativeOffsets, BasesNeedElevenOverlappingBasesAndAFitThatShiftsCannotMatch) {
  // A non-repetitive stretch: any shift adds mismatches, so every offset with room is informative.
  const std::string ref = "ACGTTGCAAGTCCATGAGTACCGTTAGCATGCAATCGG";
  const std::vector<uint8_t> quals(ref.size(), 30);
  std::vector<int32_t> out;
  indelInformativeOffsets(ref.data(), quals.data(), 0, 30, ref.data(), 0, 30, 30, out);
  ASSERT_EQ(out.size(), 60u);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(out[k], 0) << k;
  for (int k = 20; k < 30; ++k) EXPECT_EQ(out[k], -1) << "ten or fewer bases left at " << k;

  // Ten bases of overlap are never enough.
  indelInformativeOffsets(ref.data(), quals.data(), 0, 10, ref.data(), 0, 30, 5, out);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(out[k], -1);

  // In a homopolymer a shift fits as well as the alignment: nothing is informative.
  const std::string poly(40, 'A');
  indelInformativeOffsets(poly.data(), quals.data(), 0, 30, poly.data(), 0, 40, 10, out);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(out[k], -1) << k;

  // A mismatch at offset 25 costs its quality in every suffix that holds it.
  std::string read = ref;
  read[25] = read[25] == 'A' ? 'C' : 'A';
  std::vector<int32_t> sums(5);
  mismatchQualSuffixSums(read.data(), quals.data(), 0, 30, ref.data(), 0, 30, 5, sums.data());
  for (int32_t s : sums) EXPECT_EQ(s, 30);
}

TEST(DebugLocations, ParsedItemsAndOverlapTest) {
  DebugSettings s;
  std::string text = "chr1:100-200,,#3";
  ASSERT_TRUE(parseDebugLocations(text.c_str(), s));
  ASSERT_EQ(s.locations.size(), 1u);
  EXPECT_EQ(s.flags, 3);
  struct Case {
    const char* contig;
    uint32_t start, end;
    int32_t flags;
  } const cases[] = {{"chr1", 150, 160, 3}, {"chr1", 200, 300, 0}, {"chr1", 0, 100, 3}, {"chr2", 150, 160, 0}};
  for (const Case& c : cases) EXPECT_EQ(debugFlagsFor(s, Interval{c.contig, c.start, c.end}), c.flags) << c.start;

  ASSERT_TRUE(parseDebugLocations("*", s));
  EXPECT_EQ(s.flags, 1);
  EXPECT_EQ(debugFlagsFor(s, Interval{"chrX", 5, 6}), 1);
  DebugSettings none;
  none.locations.clear();
  EXPECT_EQ(debugFlagsFor(none, Interval{"chr1", 150, 160}), 0);

  // A malformed setting is refused whole and leaves the settings as they were.
  for (const char* bad : {"chr1:abc#1", "#", "chr1:100-200,bad:x-y#3", "chr1#3x", "chr1#", "chr1:0-5", ":5-10"}) {
    EXPECT_FALSE(parseDebugLocations(bad, s)) << bad;
    EXPECT_EQ(s.flags, 1) << bad;
    ASSERT_EQ(s.locations.size(), 1u) << bad;
    EXPECT_EQ(s.locations[0].contig, "*") << bad;
  }
}
