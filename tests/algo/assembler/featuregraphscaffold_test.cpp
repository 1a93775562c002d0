// Scaffolds, colours and the haplotypes that assemble() hands to the caller.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/cigarutils.h"
#include "assemblytestutil.h"
#include "featuregraphtestutil.h"

namespace {

using fgtest::ReadSet;
using fgtest::Region;
using Feature = FeatureGraphAssembler::Feature;

std::string with(std::string s, size_t pos, char c) {
  s.replace(pos, 1, 1, c);
  return s;
}

// Region [0, 40) with C at 10 and A at 20; reads of 8 A...C, 6 G...T and 1 G over 10 alone.
struct TwoSnps {
  TwoSnps() : ref(with(with(fgtest::randomBases(40, 21), 10, 'C'), 20, 'A')), region(ref, 0) {
    ac = with(with(ref, 10, 'A'), 20, 'C');
    gt = with(with(ref, 10, 'G'), 20, 'T');
    reads.add({5, "20M", ac.substr(5, 20)}, 8);
    reads.add({5, "20M", gt.substr(5, 20)}, 6);
    reads.add({0, "15M", gt.substr(0, 15)});
  }
  std::string ref, ac, gt;
  Region region;
  ReadSet reads;
};

TEST(FeatureGraphScaffold, ColoursBecomeHaplotypesByWeight) {
  TwoSnps t;
  std::vector<const Haplotype*> haps;
  AssemblyResultSet set;
  EXPECT_EQ(fgtest::run(t.region, t.reads.clips, {}, &haps, &set),
            (std::vector<std::string>{t.ref, t.ac, t.gt}));
  EXPECT_TRUE(haps[0]->isReference);
  EXPECT_EQ(haps[1]->score, 8);
  EXPECT_EQ(haps[2]->score, 7);
  EXPECT_EQ(CigarUtils::toString(haps[1]->cigar), "40M");
  EXPECT_EQ(haps[1]->location.start, 0);
  EXPECT_EQ(haps[1]->location.end, 40);
  EXPECT_STREQ(haps[1]->location.contigName, "chr1");

  // T over 20 alone joins G...T (A...C conflicts); equal scores then sort by bases.
  t.reads.add({15, "20M", t.gt.substr(15, 20)});
  std::vector<const Haplotype*> tied;
  AssemblyResultSet set2;
  ASSERT_LT(t.ac, t.gt);
  EXPECT_EQ(fgtest::run(t.region, t.reads.clips, {}, &tied, &set2),
            (std::vector<std::string>{t.ref, t.ac, t.gt}));
  EXPECT_EQ(tied[1]->score, 8);
  EXPECT_EQ(tied[2]->score, 8);

  // A at 10 with T at 20 conflicts with both and opens a third colour. Of the two colours of
  // weight 8, G...T is the greater in scaffold order and is the one a cap of 1 keeps.
  const std::string at = with(t.ac, 20, 'T');
  t.reads.add({5, "20M", at.substr(5, 20)});
  FeatureGraphSettings s;
  EXPECT_EQ(fgtest::run(t.region, t.reads.clips, s),
            (std::vector<std::string>{t.ref, t.ac, t.gt, at}));
  s.fg_max_haplotype = 1;
  EXPECT_EQ(fgtest::run(t.region, t.reads.clips, s), (std::vector<std::string>{t.ref, t.gt}));
  s.fg_max_haplotype = -1;
  EXPECT_EQ(fgtest::run(t.region, t.reads.clips, s).size(), 4u);
}

TEST(FeatureGraphScaffold, DebugLines) {
  TwoSnps t;
  FeatureGraphSettings s;
  AssemblyResultSet set;
  asmtest::StderrCapture capture;
  FeatureGraphAssembler(&s, 4).assemble(t.region.hap, t.reads.clips, set);
  const std::string err = capture.finish();
  // Filtered features count one more depth per kept allele.
  for (const char* line : {"Features at chr1:10(C,17) A(8) G(7) \n", "Features at chr1:20(A,16) C(8) T(6) \n",
                           "0:10_A+1:20_C+(8)\n", "0:10_G+(1)\n", "Features covered by color:\n",
                           "FeatureGraphAssembler INFO :2 features, 3 scaffolds, 2 colors\n",
                           "total haplotype: 3 \n", "select 3 haplotypes\n", "haplotype 0 : bases="})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
}

TEST(FeatureGraphScaffold, ColourTiesAndUncoveredFeatures) {
  std::vector<Feature> features(3);
  for (size_t k = 0; k < 3; ++k) {
    features[k].pos = uint32_t(10 * k);
    features[k].refBase = 'A';
    features[k].alleles = {{"A", 5}, {"C", 5}, {"G", 0}};
  }
  FeatureGraphAssembler::ScaffoldMap map;
  map[{0, 1, 1}] = 3;
  map[{0, -1, 0}] = 3;
  FeatureGraphSettings s;
  auto colours = FeatureGraphAssembler(&s, 0).colorScaffolds(features, map, "chr1");
  ASSERT_EQ(colours.size(), 2u);
  // Equal weights: -1 is the greater choice, and is then filled with the last allele that
  // reads showed (C, index 1; G has no count).
  EXPECT_EQ(colours[0].choices, (std::vector<int32_t>{0, 1, 0}));
  EXPECT_EQ(colours[1].choices, (std::vector<int32_t>{0, 1, 1}));
}

TEST(FeatureGraphScaffold, OneFeatureAndSingleFeatures) {
  // C before the T keeps the inserted A where the reads put it after alignment.
  std::string ref = with(with(fgtest::randomBases(30, 22), 15, 'T'), 14, 'C');
  Region region(ref, 0);
  // One feature T / AT (an A inserted before the T): its T haplotype is the reference.
  ReadSet ins;
  ins.add({0, "30M", ref}, 10);
  ins.add({0, "15M1I15M", ref.substr(0, 15) + "A" + ref.substr(15)}, 10);
  std::vector<const Haplotype*> haps;
  AssemblyResultSet set;
  EXPECT_EQ(fgtest::run(region, ins.clips, {}, &haps, &set),
            (std::vector<std::string>{ref, ref.substr(0, 15) + "A" + ref.substr(15)}));
  EXPECT_EQ(haps[1]->score, 0);
  EXPECT_EQ(CigarUtils::toString(haps[1]->cigar), "15M1I15M");

  // A position where every read shows G: carried by the one haplotype.
  ReadSet single;
  single.add({0, "30M", with(ref, 15, 'G')}, 20);
  EXPECT_EQ(fgtest::run(region, single.clips, {}), (std::vector<std::string>{ref, with(ref, 15, 'G')}));
}

TEST(FeatureGraphScaffold, BuiltCigarWithoutAlignment) {
  std::string ref = with(fgtest::randomBases(35, 23), 5, 'A');  // region [25, 60), A at 30
  Feature f;
  f.pos = 30;
  f.refBase = 'A';
  f.alleles = {{"A", 5}, {"TTA", 5}};
  std::unique_ptr<Haplotype> h(
      FeatureGraphAssembler::buildHaplotype({f}, {1}, {}, 25, 60, ref.c_str(), false));
  EXPECT_EQ(CigarUtils::toString(h->cigar), "5M2I30M");
  EXPECT_EQ(std::string(h->bases, h->length), ref.substr(0, 5) + "TTA" + ref.substr(6));
  EXPECT_FALSE(h->isReference);
  std::unique_ptr<Haplotype> r(
      FeatureGraphAssembler::buildHaplotype({f}, {0}, {}, 25, 60, ref.c_str(), true));
  EXPECT_TRUE(r->isReference);
  EXPECT_THROW(FeatureGraphAssembler::buildHaplotype({f}, {1}, {f}, 25, 60, ref.c_str(), false),
               std::runtime_error);
}

TEST(FeatureGraphScaffold, DegenerateInputLeavesTheReference) {
  TwoSnps t;
  ReadSet failing;
  const std::string part = t.ac.substr(5, 20);
  failing.add({5, "20M", part, {}, 19}, 5);
  failing.add({5, "9M", part.substr(0, 9)}, 5);
  failing.add({5, "20M", part, {}, 60, true}, 5);
  FeatureGraphSettings none, twice;
  none.fg_max_haplotype = 0;
  twice.fg_min_scaffold_support = 3;
  ReadSet pairs;  // every scaffold seen twice
  pairs.add({5, "20M", t.ac.substr(5, 20)}, 2);
  pairs.add({5, "20M", t.gt.substr(5, 20)}, 2);
  struct Case {
    const char* what;
    const std::vector<ReadClip>* clips;
    FeatureGraphSettings settings;
  } cases[] = {
      {"reads that fail the filters", &failing.clips, {}},
      {"fg_max_haplotype 0", &t.reads.clips, none},
      {"every scaffold below the support", &pairs.clips, twice},
  };
  for (const Case& k : cases)
    EXPECT_EQ(fgtest::run(t.region, *k.clips, k.settings), std::vector<std::string>{t.ref}) << k.what;
  Region empty("", 100);
  EXPECT_EQ(fgtest::run(empty, t.reads.clips, {}), std::vector<std::string>{""});

  // A reference haplotype with fewer bases than its region is refused before anything is read.
  Region shortRef(t.ref, 0);
  shortRef.hap.length = 30;
  AssemblyResultSet set;
  FeatureGraphSettings s;
  EXPECT_THROW(FeatureGraphAssembler(&s, 0).assemble(shortRef.hap, t.reads.clips, set),
               std::runtime_error);
  EXPECT_TRUE(set.haplotypes.empty());
}

// Reads around a 30-base insertion after position 149, each carrying it only in a soft clip.
TEST(FeatureGraphScaffold, SoftClippedInsertion) {
  const std::string ref = fgtest::randomBases(300, 24);
  const std::string ins = fgtest::randomBases(30, 25);
  const std::string alt = ref.substr(0, 150) + ins + ref.substr(150);
  Region region(ref, 0);
  ReadSet reads;
  for (int k = 0; k < 12; ++k) {
    reads.add({100 + k, std::to_string(50 - k) + "M" + std::to_string(30 + k % 3 + 5) + "S",
               alt.substr(100 + k, 50 - k + 30 + k % 3 + 5)});
    const int lead = 30 + k % 4 + 6;
    reads.add({150, std::to_string(lead) + "S" + std::to_string(40 + k) + "M",
               alt.substr(180 - lead, lead + 40 + k)});
  }
  reads.add({60, "80M", ref.substr(60, 80)}, 10);
  reads.add({160, "80M", ref.substr(160, 80)}, 10);
  reads.add({110, "80M", ref.substr(110, 80)}, 10);
  FeatureGraphSettings on, off, strict;
  off.fg_extend_softclip = false;
  strict.fg_extend_softclip_thresh = 25;  // only perfect matches: the insertion never is one
  auto hasInsertion = [&](const FeatureGraphSettings& s) {
    for (const std::string& h : fgtest::run(region, reads.clips, s))
      if (h == alt) return true;
    return false;
  };
  EXPECT_TRUE(hasInsertion(on));
  EXPECT_FALSE(hasInsertion(off));
  EXPECT_FALSE(hasInsertion(strict));
}

}  // namespace
