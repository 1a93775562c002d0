// Region calling's steps without an engine: candidates from haplotype events, the alleles of a
// site, pruning and the cutting of reads into jobs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vcall/haplotyperregion.h"

namespace {

std::string text(const Allele& a) { return std::string(a.bases, a.length); }

Haplotyper::Var var(int source, const char* ref, const char* alt, bool indel) {
  Allele r, a;
  r.bases = ref;
  r.length = static_cast<int32_t>(strlen(ref));
  a.bases = alt;
  a.length = static_cast<int32_t>(strlen(alt));
  a.tag = indel ? kIndelMark : 0;
  return {source, r, a};
}

struct Site {
  std::vector<char> buffer = std::vector<char>(64);
  size_t used = 0;
  std::vector<Allele> alleles;
  std::vector<std::vector<int>> support;
  bool allSnp = false;
  int32_t maxRef = 0;
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Allele& a : alleles) out.push_back(text(a) + "/" + std::to_string(a.tag));
    return out;
  }
  void build(std::vector<Haplotyper::Var> cands, bool givenOnly = false, size_t haps = 4) {
    maxRef = buildSiteAlleles(cands, "ACGTTT", givenOnly, haps, buffer, used, alleles, support, allSnp);
  }
};

TEST(SiteAlleles, AllelesSpanTheLongestRefAndCollectTheirHaplotypes) {
  using V = std::vector<std::string>;
  using S = std::vector<std::vector<int>>;
  {
    // A deletion ACG>A and a SNP A>T: ALT A and TCG (the SNP extended by CG).
    Site s;
    s.build({var(1, "ACG", "A", true), var(2, "A", "T", false)});
    EXPECT_EQ(3, s.maxRef);
    EXPECT_EQ(V({"A/0", "TCG/2"}), s.texts());
    EXPECT_EQ(S({{0, 3}, {1}, {2}}), s.support);
    EXPECT_FALSE(s.allSnp);
  }
  {
    // Two different SNPs, and one SNP on two haplotypes.
    Site s;
    s.build({var(1, "A", "T", false), var(2, "A", "G", false), var(3, "A", "T", false)});
    EXPECT_EQ(V({"T/0", "G/0"}), s.texts());
    EXPECT_EQ(S({{0}, {1, 3}, {2}}), s.support);
    EXPECT_TRUE(s.allSnp);
  }
  {
    // An insertion whose padding base is not the reference base gets the reference base.
    Site s;
    s.build({var(1, "A", "GTT", true)});
    EXPECT_EQ(V({"ATT/0"}), s.texts());
  }
  {
    // Given alleles only: a haplotype allele that is not given is dropped, one that is joins.
    Site s;
    s.build({var(-1, "A", "T", false), var(1, "A", "T", false), var(2, "A", "C", false)}, true);
    EXPECT_EQ(V({"T/0"}), s.texts());
    EXPECT_EQ(S({{0, 3}, {1}}), s.support);
  }
}

TEST(SiteCandidates, HaplotypeEventsBecomeCandidates) {
  const std::string refBases = "ACGTACGTACGTACGTACGT";
  Haplotype ref(refBases.data(), refBases.size(), true);
  ref.location = {0, 100, 120, "chr1"};
  ref.cigar.add(20, &CigarOperator::M);
  // A SNP at 110 followed by a 2-base insertion at the same start, and a SNP to N at 105.
  std::string b1 = refBases.substr(0, 10) + "T" + "GG" + refBases.substr(11);
  std::string b2 = refBases;
  b2[5] = 'N';
  Haplotype h1(b1.data(), b1.size()), h2(b2.data(), b2.size());
  h1.location = h2.location = ref.location;
  h1.cigar = {{11, &CigarOperator::M}, {2, &CigarOperator::I}, {9, &CigarOperator::M}};
  h2.cigar.add(20, &CigarOperator::M);
  std::vector<Haplotype*> haps{&ref, &h1, &h2};
  Haplotyper::VarMap vm;
  std::vector<Allele> alleles;
  collectCandidates(haps, ref, false, vm, alleles);
  ASSERT_EQ(1u, vm.size());
  ASSERT_EQ(1u, vm[110].size());
  const Haplotyper::Var& v = vm[110][0];
  EXPECT_EQ(1, v.source);
  EXPECT_EQ("G", text(v.ref));
  EXPECT_EQ("TGG", text(v.alt));
  EXPECT_EQ(0, v.alt.tag);  // the first event's mark
  ASSERT_EQ(3u, alleles.size());
  EXPECT_EQ(1, alleles[0].tag);
  EXPECT_EQ(0, alleles[1].tag);
  EXPECT_EQ(22, alleles[1].length);
  // Given alleles only: nothing where no allele is given.
  Haplotyper::VarMap given;
  given[111];
  alleles.clear();
  collectCandidates(haps, ref, true, given, alleles);
  EXPECT_TRUE(given[111].empty());
  EXPECT_EQ(1u, given.size());
}

TEST(SiteAlleles, PruningKeepsTheBestScores) {
  struct Case {
    std::vector<double> scores;  // the reference first
    int32_t m;
    std::vector<size_t> kept;
  };
  const Case cases[] = {
      {{0, -9, -2, -5}, 0, {0, 1, 2}},
      {{0, -5, -5}, 1, {0}},
      {{0, -9, -2}, 1, {1}},
      {{0, -9, -2, -5}, 2, {1, 2}},
      {{0, -3, -3, -3}, 2, {0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.kept, keptAlleles(c.scores, c.m)) << c.m;
}

TEST(RegionJobs, ReadsAreCutIntoJobs) {
  auto sizes = [](size_t total, size_t rows) {
    std::vector<size_t> out;
    for (const auto& c : chunkRanges(total, rows)) out.push_back(c.second - c.first);
    return out;
  };
  EXPECT_EQ(4267u, pairhmmChunkRows(12800, 10000, 3, true));
  EXPECT_EQ(std::vector<size_t>({4267, 4267, 1466}), sizes(10000, 4267));
  EXPECT_EQ(0u, pairhmmChunkRows(12800, 4000, 3, true));   // 12,000 cells: the calling thread
  EXPECT_EQ(0u, pairhmmChunkRows(12800, 10000, 3, false));  // no pool
  EXPECT_EQ(0u, pairhmmChunkRows(0, 10000, 3, true));
  EXPECT_EQ(std::vector<size_t>({10000}), sizes(10000, 0));
  EXPECT_EQ(std::vector<size_t>({200}), sizes(200, 200));
  EXPECT_EQ(std::vector<size_t>({200, 1}), sizes(201, 200));
}

}  // namespace
