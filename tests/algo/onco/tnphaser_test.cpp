#include "algo/onco/Onco2Algo/tnphaser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One region: five haplotypes (0 the reference), 1 to 4 selected unless a test says otherwise.
struct Region {
  std::vector<Allele> haplotypes = std::vector<Allele>(5, Allele("ACGT"));
  std::vector<uint32_t> selected = {0, 1, 1, 1, 1};
  std::list<VariantContext> records;
  std::unique_ptr<TNPhaser> phaser = TNPhaser::create(&haplotypes, &records, &selected);

  // Appends a record at 1-based position `pos` whose alternative allele C is carried by
  // `carriers`, and reports it. `alts` gives the site's alleles after the reference (length 0:
  // failed); their haplotype lists are all `carriers`.
  void add(uint32_t pos, std::vector<int> carriers, bool anchor, std::vector<Allele> alts = {Allele("C")}) {
    records.emplace_back();
    VariantContext& r = records.back();
    r.pos = pos - 1;
    r.ref = Allele("A");
    r.alts = {Allele("C")};
    std::vector<std::vector<int>> support(alts.size() + 1, carriers);
    support[0].clear();
    phaser->addVariant(alts, support, anchor);
  }

  // "PID/PGT" of the n-th record (1-based) for sample T; "" when it has none, and every value
  // joined by "," when it has several.
  std::string phase(size_t n, const char* sample = "T") const {
    auto it = records.begin();
    std::advance(it, n - 1);
    std::string out;
    const auto& pid = it->getFormat(sample, "PID");
    const auto& pgt = it->getFormat(sample, "PGT");
    for (size_t k = 0; k < pid.size(); ++k) out += (k ? "," : "") + pid[k] + "/" + (k < pgt.size() ? pgt[k] : "?");
    return out;
  }
};

TEST(TNPhaser, AnchorsOnComplementaryHaplotypesShareOnePhaseSet) {
  Region g;
  g.add(101, {1, 2}, true);
  g.add(150, {3, 4}, true);
  g.phaser->assignPhase("T");
  g.phaser->assignPhase("N");
  EXPECT_EQ(g.phase(1), "101_A_C/0|1");
  EXPECT_EQ(g.phase(2), "101_A_C/1|0");
  EXPECT_EQ(g.phase(2, "N"), "101_A_C/1|0");
}

TEST(TNPhaser, SubsetJoinsTheClosestAnchorGroupOnly) {
  Region g;
  g.add(10, {1, 2}, true);     // set {3,4}
  g.add(20, {3, 4}, true);     // set {3,4}
  g.add(30, {2, 3, 4}, true);  // set {2,3,4}
  g.add(40, {1}, true);        // set {2,3,4}
  g.add(50, {3}, false);       // set {3}: inside both anchor sets, one haplotype from the first
  g.phaser->assignPhase("T");
  EXPECT_EQ(g.phase(1), "10_A_C/0|1");
  EXPECT_EQ(g.phase(2), "10_A_C/1|0");
  EXPECT_EQ(g.phase(3), "30_A_C/0|1");
  EXPECT_EQ(g.phase(4), "30_A_C/1|0");
  // One phase set only, although the wider anchor group could also take it in.
  EXPECT_EQ(g.phase(5), "10_A_C/1|0");
}

TEST(TNPhaser, RecordsLeftUnphased) {
  struct Case {
    const char* name;
    std::vector<std::vector<int>> carriers;
    std::vector<bool> anchor;
    std::vector<std::vector<Allele>> alts;  // empty: one allele C
    std::vector<std::string> expected;
  } cases[] = {
      {"a lone anchor and a lone other group", {{1, 2}, {2}}, {true, false}, {}, {"", ""}},
      {"carried exactly as the first selected haplotype: empty set",
       {{1, 2, 3, 4}, {1, 2, 3, 4}},
       {true, true},
       {},
       {"", ""}},
      {"an anchor with two counted alleles is not taken",
       {{1, 2}, {3, 4}},
       {true, true},
       {{Allele("C")}, {Allele("C"), Allele("T")}},
       {"", ""}},
      {"the same site as a non-anchor is taken by its first counted allele",
       {{1, 2}, {3, 4}},
       {false, false},
       {{Allele("C")}, {Allele("C"), Allele("T")}},
       {"1_A_C/0|1", "1_A_C/1|0"}},
      {"failed alleles do not count",
       {{1, 2}, {3, 4}},
       {true, true},
       {{Allele("C")}, {Allele(), Allele("T")}},
       {"1_A_C/0|1", "1_A_C/1|0"}},
      {"a site without counted alleles is never taken",
       {{1, 2}, {3, 4}},
       {true, true},
       {{Allele("C")}, {Allele()}},
       {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Region g;
    for (size_t k = 0; k < c.carriers.size(); ++k) {
      if (c.alts.empty()) {
        g.add(static_cast<uint32_t>(1 + 10 * k), c.carriers[k], c.anchor[k]);
      } else {
        g.add(static_cast<uint32_t>(1 + 10 * k), c.carriers[k], c.anchor[k], c.alts[k]);
      }
    }
    g.phaser->assignPhase("T");
    for (size_t k = 0; k < c.expected.size(); ++k) EXPECT_EQ(g.phase(k + 1), c.expected[k]) << "record " << k + 1;
  }
}

TEST(TNPhaser, UnselectedHaplotypesTakeNoPart) {
  // Haplotype 2 dropped by the selection: {1,2} and {1} describe the same variant.
  Region g;
  g.selected = {0, 1, 0, 1, 1};
  g.add(5, {1, 2}, false);
  g.add(9, {1}, false);
  g.add(12, {2, 3}, false);  // set {3}: alone
  g.phaser->assignPhase("T");
  EXPECT_EQ(g.phase(1), "5_A_C/0|1");
  EXPECT_EQ(g.phase(2), "5_A_C/0|1");
  EXPECT_EQ(g.phase(3), "");
}

}  // namespace
