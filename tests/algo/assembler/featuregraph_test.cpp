// Feature collection and filtering: which alleles the reads show at each position, and which
// positions survive as features or single features.
#include "algo/assembler/featuregraph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "featuregraphtestutil.h"

namespace {

using fgtest::ReadSet;
using fgtest::ReadSpec;
using Feature = FeatureGraphAssembler::Feature;

// "A:10 G:10 |20" style: alleles with counts in order, then the depth; "-" for an empty allele.
std::string describe(const Feature& f) {
  // Alleles are written in stored order, so a comparison with this text checks their order as well
  // as their counts.
  std::string s;
  for (const auto& a : f.alleles) s += (a.bases.empty() ? "-" : a.bases) + ":" + std::to_string(a.count) + " ";
  return s + "|" + std::to_string(f.depth);
}

// Both vectors are indexed by position minus region start: in a region from 100, raw[5] is
// position 105.
struct Collected {
  std::vector<Feature> raw;
  std::vector<FeatureGraphAssembler::SoftclipSite> sites;
};

// The region is half open and takes its length from ref, so an empty ref gives an empty region.
Collected collect(uint32_t start, const std::string& ref, const ReadSet& reads,
                  const FeatureGraphSettings& s = {}) {
  Collected c;
  FeatureGraphAssembler::collectFeatures(start, start + uint32_t(ref.size()), reads.clips,
                                         ref.c_str(), c.raw, c.sites, s);
  return c;
}

// Follows one SNP at position 105 from counting to filtering. With 10 reads on each side it
// becomes a feature; with all 20 reads on the other base there is no choice left between alleles,
// and it becomes a single feature.
TEST(FeatureGraphFeatures, CountsAllelesPerPosition) {
  const std::string ref = fgtest::randomBases(20, 1);  // region [100, 120)
  std::string alt = ref;
  // The replacement is G, or T where the reference is already G, so it differs from the reference
  // whatever the random base is.
  alt[5] = ref[5] == 'G' ? 'T' : 'G';
  ReadSet reads;
  reads.add({100, "20M", ref}, 10);
  reads.add({100, "20M", alt}, 10);
  Collected c = collect(100, ref, reads);
  EXPECT_EQ(describe(c.raw[5]), std::string(1, ref[5]) + ":10 " + alt[5] + ":10 |20");
  EXPECT_EQ(describe(c.raw[4]), std::string(1, ref[4]) + ":20 |20");

  std::vector<Feature> features, singles;
  FeatureGraphAssembler::filterFeatures(c.raw, features, singles, {});
  ASSERT_EQ(features.size(), 1u);
  EXPECT_EQ(features[0].pos, 105u);
  EXPECT_TRUE(singles.empty());

  // All reads showing the other base: a single feature; all matching: nothing.
  ReadSet allAlt;
  allAlt.add({100, "20M", alt}, 20);
  Collected d = collect(100, ref, allAlt);
  // Only features needs emptying before the second call, as singles was just found empty.
  features.clear();
  FeatureGraphAssembler::filterFeatures(d.raw, features, singles, {});
  EXPECT_TRUE(features.empty());
  ASSERT_EQ(singles.size(), 1u);
  ASSERT_EQ(singles[0].alleles.size(), 1u);
  EXPECT_EQ(singles[0].alleles[0].bases, std::string(1, alt[5]));
  EXPECT_EQ(singles[0].pos, 105u);
}

// Each row adds one read, so a depth is 1 if the base was counted and 0 if a filter dropped it.
// Base quality must exceed 15, while mapping quality 20 is itself enough. The 9-base read does
// cover positions 3 and 4, so its zeros come from the filter and not from missing coverage.
TEST(FeatureGraphFeatures, ReadAndBaseFilters) {
  const std::string ref = fgtest::randomBases(30, 2);  // region [0, 30)
  std::vector<uint8_t> q(12, 30);
  q[3] = 15;  // position 3: at the threshold, not counted
  q[4] = 16;  // position 4: above it
  struct Case {
    const char* what;
    ReadSpec spec;
    int depthAt3, depthAt4;
  } cases[] = {
      {"qualities 15 and 16", {0, "12M", ref.substr(0, 12), q}, 0, 1},
      {"mapping quality 19", {0, "12M", ref.substr(0, 12), {}, 19}, 0, 0},
      {"mapping quality 20", {0, "12M", ref.substr(0, 12), {}, 20}, 1, 1},
      {"clip of 9 bases", {0, "9M", ref.substr(0, 9)}, 0, 0},
      {"mate on another contig", {0, "12M", ref.substr(0, 12), {}, 60, true}, 0, 0},
  };
  for (const Case& k : cases) {
    ReadSet reads;
    reads.add(k.spec);
    Collected c = collect(0, ref, reads);
    EXPECT_EQ(c.raw[3].depth, k.depthAt3) << k.what;
    EXPECT_EQ(c.raw[4].depth, k.depthAt4) << k.what;
  }
}

// An insertion is stored with the reference base that follows it: after 5M2I the allele at index 5
// is TT plus that base, and the base is not counted a second time on its own. A deletion gives an
// empty allele at each deleted position, and these count towards depth.
TEST(FeatureGraphFeatures, IndelAlleles) {
  const std::string ref = fgtest::randomBases(20, 3);  // region [100, 120)
  ReadSet ins;
  ins.add({100, "5M2I5M", ref.substr(0, 5) + "TT" + ref.substr(5, 5)});
  Collected c = collect(100, ref, ins);
  EXPECT_EQ(describe(c.raw[5]), "TT" + std::string(1, ref[5]) + ":1 |1");
  // Indexes 4 and 6 are the neighbours of the insertion, and 0 and 9 the ends of the ten reference
  // bases the read covers.
  for (int k : {0, 4, 6, 9}) EXPECT_EQ(describe(c.raw[k]), std::string(1, ref[k]) + ":1 |1") << k;
  EXPECT_EQ(c.raw[10].depth, 0);

  ReadSet del;
  del.add({100, "5M3D5M", ref.substr(0, 5) + ref.substr(8, 5)});
  Collected d = collect(100, ref, del);
  for (int k : {5, 6, 7}) EXPECT_EQ(describe(d.raw[k]), "-:1 |1") << k;
  EXPECT_EQ(describe(d.raw[8]), std::string(1, ref[8]) + ":1 |1");

  // An insertion directly before a deletion is the inserted bases alone at the deleted position.
  ReadSet insDel;
  insDel.add({100, "5M2I1D5M", ref.substr(0, 5) + "GG" + ref.substr(6, 5)});
  Collected e = collect(100, ref, insDel);
  EXPECT_EQ(describe(e.raw[5]), "GG:1 |1");
  // An insertion at the region end stops the walk without an allele.
  ReadSet atEnd;
  atEnd.add({110, "10M3I", ref.substr(10, 10) + "CCC"});
  // The insertion would belong to position 120, which is outside the region, so index 19 keeps its
  // plain base.
  Collected f = collect(100, ref, atEnd);
  EXPECT_EQ(describe(f.raw[19]), std::string(1, ref[19]) + ":1 |1");
}

// The mates cover positions 0 to 29 and 10 to 39, so they share 10 to 29. Agreeing bases there
// stay counted once per mate with their quality limited to 20, while disagreeing bases drop to
// quality 0 and vanish from the depth.
TEST(FeatureGraphFeatures, OverlappingMatesShareTheirBases) {
  const std::string ref = fgtest::randomBases(40, 4);  // region [0, 40)
  std::string a = ref.substr(0, 30), b = ref.substr(10, 30);
  b[5] = b[5] == 'A' ? 'C' : 'A';  // position 15: the mates disagree
  ReadSet reads;
  std::vector<uint8_t> q(30, 30);
  reads.add({0, "30M", a, q});
  reads.add({10, "30M", b, q});
  ReadClip& ca = reads.clips[0];
  ReadClip& cb = reads.clips[1];
  ca.mate = &cb;
  cb.mate = &ca;
  // The offsets are indexes into each read where the shared part begins: base 10 of the first mate
  // lies on base 0 of the second, and the next 20 bases pair up.
  ca.overlapOffset = 10;
  cb.overlapOffset = 0;
  ca.overlapLength = cb.overlapLength = 20;
  Collected c = collect(0, ref, reads);
  EXPECT_EQ(c.raw[15].depth, 0);  // quality 0 in both
  EXPECT_EQ(c.raw[16].depth, 2);  // capped at 20, still above 15
  FeatureGraphSettings strict;
  // The limit is exclusive, so a capped quality of 20 fails a minimum of 20, while the unshared
  // base at position 5 keeps its 30 and passes.
  strict.fg_min_base_qual = 20;
  EXPECT_EQ(collect(0, ref, reads, strict).raw[16].depth, 0);
  EXPECT_EQ(collect(0, ref, reads, strict).raw[5].depth, 1);  // outside the overlap: 30
}

// Features are built by hand, so only the filter is under test. One deletion in 100 and three in
// 300 have the same share of 1%, yet only the second passes: the number of reads matters as well
// as the ratio.
TEST(FeatureGraphFeatures, FilterSupportAndRatio) {
  struct Case {
    const char* what;
    std::vector<FeatureGraphAssembler::FeatureAllele> alleles;
    int depth;
    FeatureGraphSettings settings;
    int features, singles;
  };
  FeatureGraphSettings minDepth;
  // One above the depth of the last row, whose two alleles at 50 reads each would otherwise be
  // well supported.
  minDepth.fg_min_depth = 101;
  const Case cases[] = {
      {"deletion once at depth 100", {{"A", 99}, {"", 1}}, 100, {}, 0, 0},
      {"deletion twice at depth 300", {{"A", 298}, {"", 2}}, 300, {}, 0, 0},
      {"deletion three times at depth 300", {{"A", 297}, {"", 3}}, 300, {}, 1, 0},
      {"snp once", {{"A", 99}, {"C", 1}}, 100, {}, 0, 0},
      {"reference fails, snp passes", {{"A", 1}, {"C", 99}}, 100, {}, 0, 1},
      {"insertion alone", {{"TTA", 50}}, 50, {}, 0, 1},
      {"depth below minimum", {{"A", 50}, {"C", 50}}, 100, minDepth, 0, 0},
  };
  for (const Case& k : cases) {
    Feature f;
    f.pos = 7;
    f.refBase = 'A';
    f.alleles = k.alleles;
    f.depth = k.depth;
    std::vector<Feature> features, singles;
    FeatureGraphAssembler::filterFeatures({f}, features, singles, k.settings);
    EXPECT_EQ(int(features.size()), k.features) << k.what;
    EXPECT_EQ(int(singles.size()), k.singles) << k.what;
  }
}

// Clips are keyed by the bases read outwards from the aligned part, so the leading clip TTGC
// becomes CGTT. The poor T at index 1 ends the second key after C and G. The third read aligns to
// 180 to 199, so its trailing clip lands on the same site, 200, and keeps its direction.
TEST(FeatureGraphFeatures, SoftClipSites) {
  const std::string ref = fgtest::randomBases(100, 5);  // region [150, 250)
  const std::string aligned = ref.substr(50, 20);       // aligned from 200
  ReadSet reads;
  reads.add({200, "4S20M", "TTGC" + aligned});
  std::vector<uint8_t> q(24, 30);
  q[1] = 10;  // the second clipped base (T) is poor: the key stops before it
  reads.add({200, "4S20M", "TTGC" + aligned, q});
  reads.add({180, "20M3S", ref.substr(30, 20) + "ACG"});
  Collected c = collect(150, ref, reads);
  const auto& leading = c.sites[50].leading;
  ASSERT_EQ(leading.size(), 2u);
  EXPECT_EQ(leading.begin()->first, "CGTT");  // longer first
  EXPECT_EQ(std::next(leading.begin())->first, "CG");
  ASSERT_EQ(c.sites[50].trailing.size(), 1u);
  EXPECT_EQ(c.sites[50].trailing.begin()->first, "ACG");
  EXPECT_EQ(c.raw[50].depth, 2);  // clipped bases add no depth

  FeatureGraphSettings off;
  off.fg_extend_softclip = false;
  Collected d = collect(150, ref, reads, off);
  // The sites are still looped over with the option off, but none may hold a key.
  for (const auto& site : d.sites) EXPECT_TRUE(site.leading.empty() && site.trailing.empty());
  EXPECT_TRUE(collect(150, "", reads).raw.empty());
}

// The order is reference first, then higher score at six decimals, then bases. In the second row
// both scores round to 1.000000, so ACGA goes before ACGT although the table lists it second.
TEST(FeatureGraphOrder, CompareHaplotypes) {
  struct H {
    const char* bases;
    double score;
    bool ref;
  };
  struct Case {
    H a, b;
    bool aFirst, bFirst;
  } cases[] = {
      {{"ACGT", -5, true}, {"AC", 9, false}, true, false},
      {{"ACGT", 1.0000001, false}, {"ACGA", 1.0000002, false}, false, true},  // same at 6 decimals: by bases
      {{"ACGT", 1.000001, false}, {"AC", 1.000002, false}, false, true},
      {{"ACGTA", 2, false}, {"ACGT", 2, false}, false, true},
      {{"ACG", 2, false}, {"ACT", 2, false}, true, false},
      {{"ACG", 3000, false}, {"ACG", 1, false}, true, false},  // deep weights stay ordered
      {{"ACG", 2, false}, {"ACG", 2, false}, false, false},
  };
  for (const Case& k : cases) {
    Haplotype a(k.a.bases, strlen(k.a.bases), k.a.ref), b(k.b.bases, strlen(k.b.bases), k.b.ref);
    a.score = k.a.score;
    b.score = k.b.score;
    // Asking in both directions shows that at most one of a pair comes first. Together with the
    // self-comparison below, this is part of what std::sort requires of a comparator.
    EXPECT_EQ(compareHaplotypes(&a, &b), k.aFirst) << k.a.bases << " " << k.b.bases;
    EXPECT_EQ(compareHaplotypes(&b, &a), k.bFirst) << k.a.bases << " " << k.b.bases;
    EXPECT_FALSE(compareHaplotypes(&a, &a));
  }
}

}  // namespace
