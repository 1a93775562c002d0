// Soft-clip extension: grouping of the clips of one position and the alleles that accepted
// alignments add.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "featuregraphtestutil.h"

namespace {

using Feature = FeatureGraphAssembler::Feature;
using Site = FeatureGraphAssembler::SoftclipSite;
using Extension = FeatureGraphAssembler::SoftclipExtension;

// The two results of one extendSoftclips() call, both indexed by offset from the region start: in
// a region starting at 150, entry 45 is position 195. raw receives the alleles of accepted
// alignments, and ext keeps the groups of clips with what each generated.
struct Extended {
  std::vector<Feature> raw;
  std::vector<Extension> ext;
};

// Region [start, start + ref.size()) with empty raw features and the given sites.
Extended extend(uint32_t start, const std::string& ref, const std::vector<Site>& sites,
                int32_t thresh = -10) {
  Extended e;
  // One feature per reference base, with no alleles and depth 0, so whatever a test finds there
  // was added by the extension.
  e.raw.resize(ref.size());
  for (size_t k = 0; k < ref.size(); ++k) {
    e.raw[k].pos = start + uint32_t(k);
    e.raw[k].refBase = ref[k];
  }
  FeatureGraphAssembler::extendSoftclips(start, start + uint32_t(ref.size()), ref.c_str(), sites,
                                         e.raw, e.ext, thresh);
  return e;
}

// Each entry ends with a space, including the last, so the expected strings do too.
std::string generated(const FeatureGraphAssembler::SoftclipGroup& g) {
  std::string s;
  for (const auto& a : g.generated) s += std::to_string(a.pos) + ":" + a.bases + " ";
  return s;
}

// Distinct fake read pointers: grouping and alignment never look inside them.
const Read* fakeRead(int i) {
  // One static array keeps the pointers valid across calls and ordered by index, which the
  // sorted-reads check relies on; i must stay below 16.
  static Read reads[16];
  return &reads[i];
}

// Covers a clip with one mismatch, a clip that is a prefix of another at the same site, and a clip
// that is rejected.
TEST(FeatureGraphSoftclip, TrailingGroupsAndAlleles) {
  std::string ref = "ACGATA" + fgtest::randomBases(44, 7);  // region [100, 150)
  std::vector<Site> sites(ref.size());
  sites[0].trailing["ACGTTA"] = {fakeRead(0), fakeRead(1), fakeRead(2), fakeRead(3)};
  sites[10].trailing["ACGT"] = {fakeRead(4), fakeRead(5)};
  sites[10].trailing["AC"] = {fakeRead(6), fakeRead(7), fakeRead(8)};
  sites[10].trailing["AG"] = {fakeRead(9)};
  // Puts the bases that ACGT matches at 110..113. The length stays the same, so sites still has
  // one entry per base.
  ref.replace(10, 4, "ACGT");
  Extended e = extend(100, ref, sites);

  // ACGTTA against ACGATA: 6M scoring 75, one allele per position, four reads each.
  ASSERT_EQ(e.ext[0].trailing.size(), 1u);
  EXPECT_EQ(generated(e.ext[0].trailing[0]), "100:A 101:C 102:G 103:T 104:T 105:A ");
  EXPECT_EQ(e.raw[3].alleles.size(), 1u);
  EXPECT_EQ(e.raw[3].alleles[0].bases, "T");
  EXPECT_EQ(e.raw[3].alleles[0].count, 4);
  // The allele count grows by the reads of the group, but the depth by one for the group as a
  // whole.
  EXPECT_EQ(e.raw[3].depth, 1);

  // AC joins ACGT (five reads); AG stands alone and, scoring 25 - 50 below -10 x 2, adds nothing.
  const auto& groups = e.ext[10].trailing;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].sequence, "ACGT");
  EXPECT_EQ(groups[0].reads.size(), 5u);
  EXPECT_TRUE(std::is_sorted(groups[0].reads.begin(), groups[0].reads.end()));
  EXPECT_EQ(groups[1].sequence, "AG");
  EXPECT_TRUE(groups[1].generated.empty());
  // Two reads of ACGT and three of AC. AG also starts with A, but its read is missing here because
  // its alignment was refused.
  EXPECT_EQ(e.raw[10].alleles[0].count, 5);
  EXPECT_EQ(e.raw[10].depth, 1);
}

// Leading clips are keyed from the alignment outwards, so the first letter of the key belongs to
// the base just before the site. The generated alleles must still come out in ascending position.
TEST(FeatureGraphSoftclip, LeadingClipWalksInReferenceOrder) {
  std::string ref = fgtest::randomBases(100, 8);  // region [150, 250)
  ref.replace(45, 5, "GGTCA");                     // 195..199
  std::vector<Site> sites(ref.size());
  sites[50].leading["ACTGG"] = {fakeRead(0), fakeRead(1)};  // the clip GGTCA, reversed
  Extended e = extend(150, ref, sites);
  ASSERT_EQ(e.ext[50].leading.size(), 1u);
  EXPECT_EQ(generated(e.ext[50].leading[0]), "195:G 196:G 197:T 198:C 199:A ");
  EXPECT_EQ(e.raw[45].alleles[0].count, 2);
}

TEST(FeatureGraphSoftclip, Threshold) {
  const std::string ref = fgtest::randomBases(60, 9);
  std::string clip = ref.substr(20, 8);
  for (int k : {1, 4, 6}) clip[k] = clip[k] == 'A' ? 'C' : 'A';  // 5 * 25 - 3 * 50 = -25: below -3 x 8, not below -4 x 8
  std::vector<Site> sites(ref.size());
  sites[20].trailing[clip] = {fakeRead(0)};
  // The limit is the threshold times the clip length of 8: 0, -24, -32 and -80 against a score of
  // -25.
  struct Case {
    int32_t thresh;
    bool accepted;
  } cases[] = {{0, false}, {-3, false}, {-4, true}, {-10, true}};
  for (const Case& k : cases) {
    Extended e = extend(0, ref, sites, k.thresh);
    // A refused group stays in ext with its sequence and reads; only its generated list is empty.
    EXPECT_EQ(e.ext[20].trailing[0].generated.empty(), !k.accepted) << k.thresh;
    // Offset 21 is the clip's second base, one of the changed ones, so an accepted mismatch adds
    // depth as well.
    EXPECT_EQ(e.raw[21].depth, k.accepted ? 1 : 0) << k.thresh;
  }
}

TEST(FeatureGraphSoftclip, InsertionAtTheTrailingAnchor) {
  const std::string ref = fgtest::randomBases(80, 10);
  const std::string ins = "TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT";  // 30 bases
  std::vector<Site> sites(ref.size());
  sites[40].trailing[ins + ref.substr(40, 12)] = {fakeRead(0), fakeRead(1), fakeRead(2)};
  Extended e = extend(0, ref, sites);
  const auto& g = e.ext[40].trailing[0];
  ASSERT_FALSE(g.generated.empty());
  // The insertion is anchored on the base before it, at 39, which lies one position before the
  // site that holds the clip.
  EXPECT_EQ(g.generated[0].pos, 39);
  EXPECT_EQ(g.generated[0].bases, ref.substr(39, 1) + ins);
  // One allele for the insertion with its anchor, then one for each of the 12 matching bases from
  // 40 to 51.
  EXPECT_EQ(g.generated.size(), 13u);

  // Empty sites leave everything as it was.
  Extended none = extend(0, ref, std::vector<Site>(ref.size()));
  // ext has an entry for each position even when no site holds a clip.
  for (size_t k = 0; k < ref.size(); ++k) {
    EXPECT_TRUE(none.ext[k].leading.empty() && none.ext[k].trailing.empty());
    EXPECT_EQ(none.raw[k].depth, 0);
  }
  // An empty region is accepted and yields no entries.
  EXPECT_TRUE(extend(0, "", {}).ext.empty());
}

}  // namespace
