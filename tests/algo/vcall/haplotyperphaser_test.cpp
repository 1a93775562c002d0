// Physical phasing of one region's records: cis and trans sets, the PID text, sites left out
// and the conflict that leaves a region unphased.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "algo/vcall/haplotyperphaser.h"

namespace {

struct Site {
  uint32_t pos;
  std::vector<const char*> alts;
  std::vector<int> carriers;  // of the first alternate allele
};

// "PGT PID" of every record, "." for a record without them.
std::vector<std::string> phase(int haplotypes, const std::vector<Site>& sites, bool gvcf = false) {
  std::vector<Allele> haps(haplotypes, Allele("A"));
  haps[0].tag = 1;  // the reference haplotype
  std::list<VariantContext> records;
  std::unique_ptr<Phaser> phaser = Phaser::create(&haps, &records, gvcf);
  for (const Site& s : sites) {
    records.emplace_back();
    VariantContext& r = records.back();
    r.pos = s.pos;
    r.ref = Allele("A");
    for (const char* a : s.alts) r.alts.push_back(Allele(a));
    if (gvcf) r.alts.push_back(nonRefAllele);
    std::vector<std::vector<int>> support(r.alts.size() + 1);
    support[1] = s.carriers;
    phaser->addVariant(r.alts, support);
  }
  phaser->assignPhase("s1");
  std::vector<std::string> out;
  for (const VariantContext& r : records) {
    const auto& pgt = r.getFormat("s1", "PGT");
    const auto& pid = r.getFormat("s1", "PID");
    out.push_back(pgt.empty() ? "." : pgt[0] + " " + (pid.empty() ? "" : pid[0]));
  }
  return out;
}

TEST(Phaser, PhaseSetsOfARegion) {
  using V = std::vector<std::string>;
  // One site alone is never phased.
  EXPECT_EQ(V({"."}), phase(3, {{99, {"G"}, {1}}}));
  // One non-reference haplotype carries both SNPs (another one exists): cis, PID of the first.
  EXPECT_EQ(V({"0|1 1000_A_G", "0|1 1000_A_G"}), phase(3, {{999, {"G"}, {1}}, {1009, {"T"}, {1}}}));
  EXPECT_EQ(V({"0|1 1000_A_G", "0|1 1000_A_G"}), phase(3, {{999, {"G"}, {1}}, {1009, {"T"}, {1}}}, true));
  // Complementary haplotypes: trans.
  EXPECT_EQ(V({"0|1 1000_A_G", "1|0 1000_A_G"}), phase(3, {{999, {"G"}, {1}}, {1009, {"T"}, {2}}}));
  // Only the reference and one other haplotype: every set is all-zero, one phase set.
  EXPECT_EQ(V({"0|1 11_A_C", "0|1 11_A_C", "0|1 11_A_C"}),
            phase(2, {{10, {"C"}, {1}}, {20, {"G"}, {1}}, {30, {"T"}, {1}}}));
  // A multi-allelic site is not reported; its neighbours are still phased.
  EXPECT_EQ(V({"0|1 11_A_C", ".", "0|1 11_A_C"}),
            phase(3, {{10, {"C"}, {1}}, {15, {"C", "G"}, {1}}, {20, {"G"}, {1}}}));
  // Unrelated first pair, the third joins the first, then the second meets the third's set:
  // the whole region stays unphased.
  EXPECT_EQ(V({".", ".", "."}), phase(4, {{10, {"C"}, {2}}, {20, {"G"}, {3}}, {30, {"T"}, {1, 2, 3}}}));
}

}  // namespace
