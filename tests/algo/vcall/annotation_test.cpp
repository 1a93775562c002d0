/*
 * Checks how annotation fields are registered, enabled and written to a record, and the helpers
 * that classify alleles, choose a read's best allele and clip a read's window. A small annotator,
 * built once at namespace scope, serves the registry test, which runs it before and after its
 * header lines are added. The helper tests need no annotator: they feed literal alleles,
 * likelihood rows and read positions to free functions and compare the results.
 */
#include "algo/vcall/annotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "readdata/read.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfrecord.h"

namespace {

const AnnotationField kProbeFields[] = {
    {1, "ZZ_INFO", "1", "Integer", "\"Probe info\""},
    {2, "ZZ_FMT", "1", "Float", "\"Probe format\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class ProbeAnnotator : public Annotator {
 public:
  ProbeAnnotator() : Annotator(kProbeFields) {}
  void annotate(VariantContext& record, const AnnotationContext&) const override {
    int v = 7;
    addInfoInt(record, "ZZ_INFO", &v);
  }
};

// Constructing this object is what puts both ids in the registry, which holds its address, so it
// has to exist before the test body runs and outlive the lookups.
ProbeAnnotator probe;

TEST(AnnotationRegistry, ResolvesIdsAndWritesOnlyEnabledFields) {
  EXPECT_EQ(Annotator::registry().at("ZZ_INFO"), &probe);
  EXPECT_EQ(Annotator::registry().at("ZZ_FMT"), &probe);
  VCFHeader header;
  probe.enableField("NOT_MINE", header);
  EXPECT_TRUE(header.entries.empty());
  VariantContext record;
  Allele ref("A"), alt("C");
  std::vector<Allele> alts = {alt};
  AnnotationContext ctx(0, &ref, &alts, nullptr, nullptr, nullptr, nullptr, nullptr, 0, &header, nullptr, 30);
  EXPECT_EQ(ctx.variantTypeBits, 1);
  probe.annotate(record, ctx);
  EXPECT_TRUE(record.info.empty());

  // A joint caller's header: the gVCF-level INFO definition gives way to the final one.
  header.addInfo("ZZ_INFO", "A", "Float", "\"gVCF level\"");
  // This call also switches the field on: the same annotate call that wrote nothing above now
  // writes 7.
  probe.addHeaderLines("ZZ_INFO", header);
  size_t cursor = 0;
  VCFHeader::Entry* e = header.findEntry("INFO", "ZZ_INFO", &cursor);
  ASSERT_NE(e, nullptr);
  cursor = 0;
  EXPECT_STREQ(VCFHeader::findAttribute(e->attributes, "Number", &cursor), "1");
  probe.annotate(record, ctx);
  EXPECT_EQ(record.getInfo("ZZ_INFO"), std::vector<std::string>{"7"});
}

// The bits are 1 for a single-base substitution, 2 for a length change and 4 for a same-length
// change of several bases. They are ORed over the ALTs, so A and GT against AC give 2 | 4 = 6; an
// ALT equal to REF or of length 0 adds nothing.
TEST(AnnotationVariantType, CombinesTheKindsOfKeptAlleles) {
  Allele ref("AC");
  struct Case {
    std::vector<Allele> alts;
    int bits;
  } cases[] = {
      {{}, 0},
      {{Allele("AC")}, 0},
      {{Allele("GT")}, 4},
      {{Allele("A"), Allele("GT")}, 6},
      {{Allele("ACT", 3), Allele("", 0)}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(variantTypeBits(ref, c.alts), c.bits);
  Allele one("A");
  EXPECT_EQ(variantTypeBits(one, {Allele("G")}), 1);
}

// Rows hold the REF likelihood first, then one per ALT. The margin is best minus second best: 0 -
// (-3) = 3; a tie goes to the lower index, and a NaN in front yields -1.
TEST(AnnotationReadAllele, PicksTheBestAlleleWithItsMargin) {
  std::vector<Allele> two = {Allele("C"), Allele("G")};
  double margin = 0;
  double tie[] = {-0.1, -0.1, -5};
  EXPECT_EQ(bestAlleleOfRead(two, tie, &margin), 0);
  EXPECT_EQ(margin, 0);
  std::vector<Allele> one = {Allele("C")};
  double clear[] = {-3, 0};
  EXPECT_EQ(bestAlleleOfRead(one, clear, &margin), 1);
  EXPECT_EQ(margin, 3);
  double skip[] = {std::numeric_limits<double>::quiet_NaN(), 0, 0};
  EXPECT_EQ(bestAlleleOfRead(two, skip, &margin), -1);
  // A dropped allele takes no part; alone, the REF has an infinite margin.
  std::vector<Allele> dropped = {Allele("C"), Allele("G")};
  dropped[1].length = 0;
  double row[] = {-2, -1, 0};
  // Only the second function looks at the zero length: the first still returns the dropped allele
  // 2, the other compares -1 with -2 and returns 1 with margin 1.
  EXPECT_EQ(bestAlleleOfRead(dropped, row, &margin), 2);
  EXPECT_EQ(bestPresentAlleleOfRead(dropped, row, &margin), 1);
  EXPECT_EQ(margin, 1);
  std::vector<Allele> none = {Allele("C")};
  none[0].length = 0;
  EXPECT_EQ(bestPresentAlleleOfRead(none, row, &margin), 0);
  EXPECT_TRUE(std::isinf(margin));
}

// In the first case the upper bound is 1000 + 80 + 1 = 1081. With an insert of 120 the same sum,
// 1121, is also below the read's end, yet the window stays whole.
TEST(AnnotationFragment, LimitsShortPairsToTheirFragment) {
  struct Case {
    uint32_t pos, end;
    uint16_t flag;
    int32_t mpos, isize;
    uint32_t lo, hi;
  } cases[] = {
      {1000, 1150, 0x1 | 0x2 | 0x20, 1040, 80, 1000, 1081},   // forward, read-through cut
      {1000, 1150, 0x1 | 0x2 | 0x20, 1040, 120, 1000, 1150},  // long insert: untouched
      {1040, 1190, 0x1 | 0x2 | 0x10, 1060, -80, 1060, 1190},  // reverse: starts at its mate
      {1000, 1150, 0x1 | 0x2, 1040, 80, 1000, 1150},          // forward/forward pair
      {1000, 1150, 0x1 | 0x8 | 0x20, 1040, 80, 1000, 1150},   // mate unmapped
      {1000, 1150, 0x1 | 0x20, 1040, 0, 1000, 1150},          // no insert size
  };
  for (const Case& c : cases) {
    Read r;
    r.pos = c.pos;
    r.end = c.end;
    r.flag = c.flag;
    r.mpos = c.mpos;
    r.isize = c.isize;
    // Starting from the widest window shows that the call also narrows it to the read's own pos
    // and end when no fragment limit applies.
    uint32_t lo = 0, hi = UINT32_MAX;
    clipWindowToFragment(r, lo, hi);
    EXPECT_EQ(lo, c.lo) << c.flag << " " << c.isize;
    EXPECT_EQ(hi, c.hi) << c.flag << " " << c.isize;
  }
}

}  // namespace
