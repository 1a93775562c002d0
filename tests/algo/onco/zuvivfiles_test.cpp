/*
 * Pins down the text written around a call: header and row columns, the reference context, the
 * count read from an INFO string and the assembly taken from a path. For rows, the test sets a few
 * fields in zeroed statistics, rowOf prints them into memory and splitTabs cuts the line, so
 * columns are compared by index. A column moved in the writer shifts the indices used here.
 */
#include "algo/onco/zuvivfiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/zuvivselect.h"
#include "testutil.h"

namespace {

// getline yields no field after a final tab, so that one is added by hand: without it a row whose
// last column is empty would count one short. An empty line gives no fields.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> v;
  std::stringstream s(line);
  std::string f;
  while (std::getline(s, f, '\t')) v.push_back(f);
  if (!line.empty() && line.back() == '\t') v.push_back("");
  return v;
}

std::string rowOf(const ZuvivLocusStats& ls, const ZuvivAlleleStats& as, const char* normal = "N") {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  const ZuvivRowContext run{"chr1", "T", normal, static_cast<double>(0.02f)};
  writeCallStatsRow(f, run, 99, "ACGxTTA", ls, as);
  // Closing the stream settles buf and len, so they are read after it; the buffer is then the
  // caller's to free.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

ZuvivLocusStats locusStats() {
  ZuvivLocusStats ls;
  memset(&ls, 0, sizeof ls);
  ls.locus.refBase = 'A';
  ls.alleles[1].altBase = 'C';
  return ls;
}

TEST(ZuvivFiles, CallStatsHeaderHasTheFiftyOneColumns) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  writeCallStatsHeader(f);
  fclose(f);
  const std::string text(buf, len);
  free(buf);
  ASSERT_EQ(text.rfind("##korvlin onco1Algo\n", 0), 0u);
  const std::string names = text.substr(text.find('\n') + 1);
  const auto cols = splitTabs(names.substr(0, names.size() - 1));
  ASSERT_EQ(cols.size(), 51u);
  EXPECT_EQ(cols[0], "contig");
  EXPECT_EQ(cols[43], "strand_bias_counts");
  EXPECT_EQ(cols[50], "judgement");
}

TEST(ZuvivFiles, CallStatsRowFormatting) {
  ZuvivLocusStats ls = locusStats();
  ZuvivAlleleStats& as = ls.alleles[1];
  // A median of -1 prints n/a in both columns 44 and 45, though the deviation beside it is 4.
  as.tumor_alt_fpir_median = -1;
  as.tumor_alt_fpir_mad = 4;
  as.tumor_alt_rpir_median = 12.5;
  as.tumor_alt_rpir_mad = 3;
  as.strand_bias_counts[0] = 1;
  as.strand_bias_counts[3] = 4;
  as.normal_best_gt = 3;  // AG
  ls.locus.siteFlags = kSiteDbsnp | kSiteCosmic | kSiteCovered;
  struct Case {
    uint32_t mask;
    const char* reasons;
    const char* judgement;
  } cases[] = {
      {0, "", "KEEP"},
      {1, "fstar_tumor_lod", "REJECT"},
      {0xFFF,
       "fstar_tumor_lod,nearby_gap_events,possible_contamination,germline_risk,normal_lod,alt_allele_in_normal,"
       "clustered_read_position,strand_artifact,poor_mapping_region_mapq0,"
       "poor_mapping_region_alternate_allele_mapq,seen_in_panel_of_normals,triallelic_site",
       "REJECT"},
  };
  for (const auto& c : cases) {
    as.failures = c.mask;
    const std::string row = rowOf(ls, as);
    ASSERT_EQ(row.back(), '\n');
    const auto cols = splitTabs(row.substr(0, row.size() - 1));
    ASSERT_EQ(cols.size(), 51u) << row;
    // The position 99 that rowOf passes counts from 0 and is printed counting from 1.
    EXPECT_EQ(cols[1], "100");
    EXPECT_EQ(cols[2], "ACGxTTA");
    EXPECT_EQ(cols[8], "DBSNP+COSMIC");
    EXPECT_EQ(cols[9], "COVERED");
    EXPECT_EQ(cols[22], "0.020000");
    EXPECT_EQ(cols[33], "AG");
    EXPECT_EQ(cols[43], "(1,0,0,4)");
    EXPECT_EQ(cols[44], "n/a");
    EXPECT_EQ(cols[45], "n/a");
    EXPECT_EQ(cols[46], "12.500000");
    EXPECT_EQ(cols[47], "3.000000");
    EXPECT_EQ(cols[49], c.reasons);
    EXPECT_EQ(cols[50], c.judgement);
  }
  // 0x401 is bits 0 and 10, the first and eleventh names of the full list above, here with another
  // separator.
  EXPECT_EQ(failureNames(0x401, ';'), "fstar_tumor_lod;seen_in_panel_of_normals");
  ls.locus.siteFlags = 0;
  const auto tumorOnly = splitTabs(rowOf(ls, as, "none"));
  EXPECT_EQ(tumorOnly[6], "none");
  EXPECT_EQ(tumorOnly[8], "NOVEL");
  EXPECT_EQ(tumorOnly[9], "UNCOVERED");
}

TEST(ZuvivFiles, ReferenceContextAtContigStartAndWindowEdges) {
  const char window[] = "ACGTACGTAC";
  struct Case {
    uint32_t windowStart, position;
    const char* expected;
  } cases[] = {
      {0, 0, "---xCGT"},
      {0, 1, "--AxGTA"},
      {0, 2, "-ACxTAC"},
      {0, 5, "GTAxGTA"},
      {0, 8, "CGTxCNN"},
      {100, 101, "NNAxGTA"},
  };
  for (const auto& c : cases) {
    char out[8];
    // Three bases, an x, three bases and the terminator fill the 8 bytes. Places before the contig
    // start are '-', others outside the 10-base window N: position 8 takes 5 to 7 as CGT, then 9
    // as C and two N.
    referenceContext(out, window, c.windowStart, 10, c.position);
    EXPECT_STREQ(out, c.expected) << c.position;
  }
}

TEST(ZuvivFiles, PanelOfNormalsCount) {
  struct Case {
    const char* info;
    int count;
  } cases[] = {
      {"AC=3,4;AN=100", 7}, {"DP=5;AC=3,4", 7}, {"AC=2;AF=0.1", 2}, {"DP=5", 0}, {"", 0}, {nullptr, 0},
      {"NAC=5;DP=1", 0},    {"AC=abc", -1},     {"AC=3,x", -1},      {"AC=-2", -1}, {"AC=", -1},
      {"AC=3,", -1},        {"AC=99999999999", -1}, {"AC=2147483647,1", -1}, {"AC=1\r", -1},
  };
  // The AC values are summed, so 3,4 gives 7. A missing key or null gives 0, and NAC is not taken
  // for AC. A malformed or negative value, a trailing carriage return or a sum past the int
  // maximum gives -1.
  for (const auto& c : cases) EXPECT_EQ(observedInNormalsCount(c.info), c.count) << (c.info ? c.info : "null");
}

TEST(ZuvivFiles, AssemblyFromReferencePath) {
  EXPECT_STREQ(assemblyFromPath("/ref/hs37d5.fa"), "hg19");
  EXPECT_STREQ(assemblyFromPath("/ref/human_g1k_v37.fa"), "b37");
  EXPECT_STREQ(assemblyFromPath("/hg38/hg19.fa"), "hg19");
  EXPECT_STREQ(assemblyFromPath("/ref/Homo_sapiens_assembly38.fa"), "hg19");
}

}  // namespace
