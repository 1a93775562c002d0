// The per-position merge of the joint caller on hand-written gVCF records: allele merge over a
// common REF, pruning, likelihood and FORMAT mapping onto the merged alleles, INFO combination.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "algo/vcall/gvcftypersite.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfrecord.h"

using namespace gvcftyper;

namespace {

class GVCFtyperSite : public testing::Test {
 protected:
  // One data line, columns separated by single spaces for readability.
  const VCFCache::Record* rec(std::string line) {
    for (char& c : line) {
      if (c == ' ') c = '\t';
    }
    texts.push_back(line);
    records.emplace_back();
    EXPECT_EQ(records.back().parse(&texts.back()[0]), 0);
    return &records.back();
  }
  // Events of the records at 1-based position `pos` (null: the input has no record).
  std::vector<Event>& at(uint32_t pos, std::vector<const VCFCache::Record*> recs) {
    events.assign(recs.size(), Event());
    for (size_t i = 0; i < recs.size(); ++i) events[i].assign(recs[i], pos - 1);
    return events;
  }
  static std::string text(const Allele& a) {
    if (a.isSymbolicCode()) return "<NON_REF>";
    return std::string(a.bases, a.length);
  }
  std::string merged() const {
    std::string s = text(merger.ref) + ":";
    for (size_t i = 0; i < merger.alleles.size(); ++i) s += (i ? "," : "") + text(merger.alleles[i]);
    return s;
  }
  // Likelihoods of every output sample after mergeGenotypes of every event.
  void genotypes(size_t samples, const std::vector<std::vector<int>>& maps) {
    gls.assign(samples, GenotypeLikelihoods());
    attrs.assign(samples, GenotypeAttr());
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].record) {
        mergeGenotypes(events[i], maps[i], static_cast<int>(merger.alleles.size()), alleleMap, vals, gls, attrs);
      }
    }
  }

  std::deque<std::string> texts;
  std::deque<VCFCache::Record> records;
  std::vector<Event> events;
  SiteMerger merger;
  std::vector<GenotypeLikelihoods> gls;
  std::vector<GenotypeAttr> attrs;
  std::vector<int> alleleMap, vals;
};

const char kFmt[] = "GT:AD:DP:GQ:PL";

TEST_F(GVCFtyperSite, MergesAllelesOverTheLongestRef) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // "" = no record
    int emitMode;
    const char* expected;  // REF:ALTs, or "" for a skipped position
    bool isSnp;
  } const cases[] = {
      {"snp and deletion", {"chr1 10 . A G,<NON_REF> . . . GT 0/1", "chr1 10 . ATT A,<NON_REF> . . . GT 0/1"}, 0,
       "ATT:GTT,A", true},
      {"same alt twice", {"chr1 10 . A G,<NON_REF> . . . GT 0/1", "chr1 10 . A C,G,<NON_REF> . . . GT 1/2"}, 0,
       "A:G,C", true},
      {"earlier deletion", {"chr1 10 . A G,<NON_REF> . . . GT 0/1", "chr1 8 . CAT C,<NON_REF> . . . GT 0/1"}, 0,
       "A:G,*", true},
      {"earlier insertion is not spanning", {"chr1 10 . A G . . . GT 0/1", "chr1 9 . CA CAAA . . . GT 0/1"}, 0,
       "A:G", true},
      {"star-only longest ref", {"chr1 10 . A G,<NON_REF> . . . GT 0/1", "chr1 10 . ATT *,<NON_REF> . . . GT 0/1"},
       0, "ATT:GTT,*", true},
      {"deletion only", {"chr1 10 . ATT A,<NON_REF> . . . GT 0/1", ""}, 0, "ATT:A", false},
      {"blocks only, variant mode", {"chr1 5 . A <NON_REF> . . END=20 GT 0/0", ""}, 0, "", false},
      {"blocks only, confident mode", {"chr1 5 . A <NON_REF> . . END=20 GT 0/0", ""}, 1, "A:<NON_REF>", false},
  };
  for (const Case& c : cases) {
    std::vector<const VCFCache::Record*> recs;
    for (const std::string& l : c.lines) recs.push_back(l.empty() ? nullptr : rec(l));
    bool kept = merger.mergeAlleles(at(10, recs), "A", c.emitMode);
    EXPECT_EQ(kept ? merged() : "", c.expected) << c.name;
    if (kept) {
      EXPECT_EQ(merger.isSnp, c.isSnp) << c.name;
    }
  }
  // The first input's G is merged allele 1, the second input's own G maps onto it.
  merger.mergeAlleles(at(10, {rec("chr1 10 . A G . . . GT 0/1"), rec("chr1 10 . A C,G,<NON_REF> . . . GT 1/2")}), "A",
                      0);
  EXPECT_EQ(events[1].alts[0].tag, 2);
  EXPECT_EQ(events[1].alts[1].tag, 1);
  EXPECT_EQ(events[1].alts[2].tag, 0);
}

TEST_F(GVCFtyperSite, PrunesTheWeakestAllelesKeepingOrder) {
  // Single-sample inputs with one ALT each: PL 50,0,100 gives that ALT a sum of -50, PL 0,10,20
  // gives 0.
  const char* strong = "50,0,100";
  const char* none = "0,10,20";
  struct Case {
    std::vector<const char*> pls;
    int maxAlt;
    const char* expected;
  } const cases[] = {
      {{strong, none, strong}, 2, "A:G,T"},
      {{none, none, none}, 2, "A:G,C"},
      {{none, strong, none}, 1, "A:C"},
      {{strong, none, strong}, 0, "A:G,C,T"},
  };
  for (const Case& c : cases) {
    std::vector<const VCFCache::Record*> recs;
    const char* alts[] = {"G", "C", "T"};
    for (int i = 0; i < 3; ++i) {
      recs.push_back(rec(std::string("chr1 10 . A ") + alts[i] + " . . . GT:PL 0/1:" + c.pls[i]));
    }
    std::vector<std::vector<int>> maps = {{0}, {1}, {2}};
    ASSERT_TRUE(merger.mergeAlleles(at(10, recs), "A", 0));
    merger.prune(events, maps, c.maxAlt);
    EXPECT_EQ(merged(), c.expected) << c.maxAlt;
    // A dropped allele's ALT leaves the position; the kept ones are renumbered.
    for (int i = 0; i < 3; ++i) {
      const Allele& a = events[i].alts[0];
      bool kept = merged().find(alts[i]) != std::string::npos;
      EXPECT_EQ(a.length > 0, kept) << alts[i];
      if (kept) {
        EXPECT_EQ(text(merger.alleles[a.tag - 1]), alts[i]);
      }
    }
  }
}

TEST_F(GVCFtyperSite, MapsLikelihoodsAndDepthsOntoTheMergedAlleles) {
  std::string fmt = kFmt;
  const auto* variant = rec("chr1 10 . A C,T,<NON_REF> . . . " + fmt + " 0/1:10,5,0,0:15:20:20,0,80,90,99,99,90,99,99,99");
  const auto* block = rec("chr1 5 . G <NON_REF> . . END=20 GT:DP:GQ:MIN_DP:PL 0/0:9:30:7:0,30,300");
  const auto* withAD = rec("chr1 10 . A C,<NON_REF> . . . " + fmt + " 0/1:10,5,0:15:20:20,0,80,90,99,99");
  at(10, {variant, block, withAD});
  ASSERT_TRUE(merger.mergeAlleles(events, "A", 0));
  ASSERT_EQ(merged(), "A:C,T");
  genotypes(3, {{0}, {1}, {2}});

  // The block's <NON_REF> stands for both C and T.
  std::vector<double> expected = {0, -3, -30, -3, -30, -30};
  ASSERT_EQ(gls[1].log10Likelihoods.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(gls[1].log10Likelihoods[i], expected[i], 1e-9) << i;
  EXPECT_EQ(gls[1].ploidy, 2);
  // T, which the third sample does not list, takes its <NON_REF> depth and likelihoods.
  EXPECT_EQ(attrs[2].ad, (std::vector<int>{10, 5, 0}));
  expected = {-2, 0, -8, -9, -9.9, -9.9};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(gls[2].log10Likelihoods[i], expected[i], 1e-9) << i;

  VariantContext r;
  std::vector<Allele>& alleles = merger.alleles;
  EXPECT_EQ(addSampleFormat(r, "B", attrs[1], alleles), 7);  // MIN_DP stands for DP
  EXPECT_EQ(r.getFormat("B", "AD"), (VariantContext::ValueList{"7", "0", "0"}));
  EXPECT_EQ(r.getFormat("B", "DP"), (VariantContext::ValueList{"7"}));
  EXPECT_EQ(r.getFormat("B", "MIN_DP"), (VariantContext::ValueList{"7"}));
  EXPECT_TRUE(r.getFormat("B", "GQ").empty());
  // A dropped allele's depth is not written.
  alleles[0].length = 0;
  addSampleFormat(r, "C", attrs[2], alleles);
  EXPECT_EQ(r.getFormat("C", "AD"), (VariantContext::ValueList{"10", "0"}));
}

TEST_F(GVCFtyperSite, TheLikeliestOfSeveralSpanningDeletionsStandsForStar) {
  // Both deletions of the earlier record span position 10; its homozygous CG has the smallest PL.
  at(10, {rec("chr1 10 . A G . . . GT:PL 0/1:30,0,30"),
          rec("chr1 8 . CATTG C,CG,<NON_REF> . . . GT:PL 2/2:90,80,20,60,50,0,40,30,10,70")});
  ASSERT_TRUE(merger.mergeAlleles(events, "A", 0));
  ASSERT_EQ(merged(), "A:G,*");
  genotypes(2, {{0}, {1}});
  // Over REF, G (its <NON_REF>) and * (its CG).
  std::vector<double> expected = {-9, -4, -7, -6, -1, 0};
  ASSERT_EQ(gls[1].log10Likelihoods.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(gls[1].log10Likelihoods[i], expected[i], 1e-9) << i;
}

TEST_F(GVCFtyperSite, OtherPloidiesGoThroughTheGenotypeEnumeration) {
  // Merged alleles T, G against the record's G, <NON_REF>: T takes <NON_REF>. PL value i*10 at
  // record genotype i, so each merged likelihood names the record genotype it came from.
  std::string pl;
  for (int i = 0; i < 15; ++i) pl += (i ? "," : "") + std::to_string(10 * i);
  const auto* other = rec("chr1 10 . A T . . . GT:PL 0/1:30,0,30");
  const auto* tetra = rec("chr1 10 . A G,<NON_REF> . . . GT:PL 0/0/1/1:" + pl);
  const auto* haploid = rec("chr1 10 . A G,<NON_REF> . . . GT:PL 1:0,20,40");
  const auto* phased = rec("chr1 10 . A G,<NON_REF> . . . GT:PL 0|1:0,10,20,30,40,50");
  at(10, {other, tetra, haploid, phased});
  ASSERT_TRUE(merger.mergeAlleles(events, "A", 0));
  ASSERT_EQ(merged(), "A:T,G");
  genotypes(4, {{0}, {1}, {2}, {3}});

  // Merged genotypes in genotype order over REF, T, G; the record's order is over REF, G, N.
  const int fromRecord[15] = {0, 5, 9, 12, 14, 1, 6, 10, 13, 2, 7, 11, 3, 8, 4};
  EXPECT_EQ(gls[1].ploidy, 4);
  ASSERT_EQ(gls[1].log10Likelihoods.size(), 15u);
  for (int i = 0; i < 15; ++i) EXPECT_NEAR(gls[1].log10Likelihoods[i], -fromRecord[i], 1e-9) << i;
  EXPECT_EQ(gls[2].ploidy, 1);
  ASSERT_EQ(gls[2].log10Likelihoods.size(), 3u);
  EXPECT_NEAR(gls[2].log10Likelihoods[1], -4, 1e-9);
  EXPECT_NEAR(gls[2].log10Likelihoods[2], -2, 1e-9);
  // A phased GT counts both of its values.
  EXPECT_EQ(gls[3].ploidy, 2);
  EXPECT_EQ(gls[3].log10Likelihoods.size(), 6u);
}

TEST_F(GVCFtyperSite, ListsOfTheWrongLengthAreRefused) {
  for (const char* sample : {"0/1:5,5:10:20:20,0,80,90", "0/1:5,5,0,1:10:20:20,0,80,90,99,99",
                             "0/0/1:5,5,0:10:20:20,0,80,90,99,99"}) {
    const auto* r = rec(std::string("chr1 10 . A C,<NON_REF> . . . ") + kFmt + " " + sample);
    at(10, {r});
    ASSERT_TRUE(merger.mergeAlleles(events, "A", 0));
    EXPECT_THROW(genotypes(1, {{0}}), BadRecord) << sample;
    std::vector<int> sums(3, 0);
    if (std::string(sample).find("5,5,0,1") == std::string::npos) {
      EXPECT_THROW(sumLikelihoods(events[0], {0}, sums, vals), BadRecord) << sample;
    }
  }
}

TEST(GVCFtyperFormat, RepeatedKeysAreFound) {
  const struct {
    const char* format;
    const char* repeated;
  } cases[] = {
      {"GT:DP:GQ:MIN_DP:PL", ""},
      {"GT:DP:GQ:MIN_DP:PL:GT:DP:GQ:MIN_DP:PL", "GT"},
      {"GT:AD:ADX:PL:AD", "AD"},  // a key that begins another is not that key
      {"GT:PL\t0/1:PL", ""},      // the column ends at its TAB
      {"GT", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(repeatedFormatKey(c.format), c.repeated) << c.format;
}

// Each INFO key is given once, with values where its header declares some and without where it
// declares a flag; RAW_MQ and RAW_MQandDP keep their standard Number when undeclared.
TEST(GVCFtyperInfo, KeysGivenTwiceOrAgainstTheirNumberAreFound) {
  InputFields fields;
  fields.declareInfo("DP", FieldSpec{1, true, true});
  fields.declareInfo("FL", FieldSpec{0, false, false});
  fields.declareInfo("AX", FieldSpec{-1, true, true, FieldNumber::kPerAlt});
  fields.declareInfo("RX", FieldSpec{-1, true, true, FieldNumber::kPerAllele});
  fields.declareInfo("GX", FieldSpec{-1, true, true, FieldNumber::kPerGenotype});
  fields.declareInfo("ANY", FieldSpec{-1, false, false, FieldNumber::kAny});
  struct {
    const char* info;
    const char* fault;  // "" when none
  } const cases[] = {
      {"DP=8;DP=107", "INFO key DP is given twice"},
      {"RAW_MQ=3600;DP=3;RAW_MQ=1800", "INFO key RAW_MQ is given twice"},
      {"XX=1;XX", "INFO key XX is given twice"},  // undeclared keys are given once too
      {"FL;FL", "INFO key FL is given twice"},
      {"RAW_MQ;DP=3", "INFO key RAW_MQ is given no value where the header declares Number=1"},
      {"RAW_MQandDP", "INFO key RAW_MQandDP is given no value where the header declares Number=2"},
      {"DP=", "INFO key DP is given no value where the header declares Number=1"},
      {"AX", "INFO key AX is given no value where the header declares Number=A"},
      {"RX;DP=3", "INFO key RX is given no value where the header declares Number=R"},
      {"GX", "INFO key GX is given no value where the header declares Number=G"},
      {"DP=3;FL=1", "INFO key FL is given a value where the header declares a flag (Number=0)"},
      {"DP=3;FL;ANY;ANY2=1,2;UNDECLARED;AX=1,2", ""},
      {"DP=3;XDP=3;DPX=4", ""},  // a key that begins another is not that key
      {"DP=3;;FL", ""},
      {".", ""},
      {"DP=3\tDP=4", ""},  // the column ends at its TAB
  };
  for (const auto& c : cases) EXPECT_EQ(infoKeyFault(c.info, fields), c.fault) << c.info;
}

// A record is known by its INFO layout exactly when the layout that a right record of it taught
// is its own: the same keys in the same order, each with or without a value. How a column ends
// (a ';', a TAB) and what a value holds (a '=') make no layout of their own; an empty key does.
TEST(GVCFtyperInfo, RecordsAreKnownByTheLayoutOfARightRecord) {
  InputFields fields;
  fields.declareInfo("DP", FieldSpec{1, true, true});
  fields.declareInfo("FL", FieldSpec{0, false, false});
  fields.declareInfo("AX", FieldSpec{-1, true, true, FieldNumber::kPerAlt});
  fields.declareInfo("RX", FieldSpec{-1, true, true, FieldNumber::kPerAllele});
  struct {
    const char* info;
    int layout;  // records of one layout share the number; 0: a record that teaches none
  } const cases[] = {
      {"DP=3;FL;AX=1,2", 1},
      {"DP=10;FL;AX=7", 1},
      {"DP=3;FL;AX=1,2;", 1},
      {"DP=3;FL=;AX=1", 1},
      {"DP=3;FL;AX=1\tDP=4", 1},
      {"DP=3;FL;AX=a=b", 1},
      {"DP=3;;FL;AX=1", 2},
      {"FL;DP=3;AX=1", 3},
      {"DP=3;FL;AX=1;RX=1", 4},
      {"DP=3;FL;AX=1;;", 5},
      {"DP=3;FL", 6},
      {";DP=3", 7},
      {"DP=3;FL;AX", 0},      // AX without its value
      {"DP=3;FL;AX=1;AX=2", 0},  // AX twice
      {"DPX=3;FL;AX=1", 0},   // undeclared
      {"D=3;FL;AX=1", 0},
      {"DP=3;FL;A=1", 0},
      {"DP=3;FL;AX=1;R=1", 0},
  };
  for (const auto& taught : cases) {
    InfoLayouts layouts;
    std::vector<std::string_view> undeclared;
    const std::string fault = infoKeyFault(taught.info, fields, &undeclared, &layouts);
    EXPECT_EQ(layouts.known.size(), taught.layout ? 1u : 0u) << taught.info << ": " << fault;
    for (const auto& probe : cases) {
      const bool same = taught.layout && taught.layout == probe.layout;
      EXPECT_EQ(knownInfoLayout(probe.info, layouts), same) << taught.info << " taught, " << probe.info;
    }
    EXPECT_TRUE(knownInfoLayout(".", layouts));
    EXPECT_TRUE(knownInfoLayout(".\tDP", layouts));
  }
}

// A column's text ends where the line says it does: at the NUL cut into its TAB, or at the end
// of the line for the last column, and a column the line lacks is empty.
TEST(GVCFtyperRecord, ColumnsEndWhereTheLineSays) {
  struct {
    std::string line;
    const char* ref;
    const char* alt;
    const char* info;
    const char* format;
  } const cases[] = {
      {"c\t5\t.\tAG\tA,<*>\t.\t.\tDP=3\tGT:PL\t0/1:0,1,2\t1/1:3,2,1", "AG", "A,<*>", "DP=3", "GT:PL"},
      {"c\t5\t.\tA\t<NON_REF>\t.\t.\tEND=9;X\tGT", "A", "<NON_REF>", "END=9;X", "GT"},
      {"c\t5\t.\tA\tC\t.\t.\t.", "A", "C", ".", ""},
      {"c\t5\t.\tACGT\tA", "ACGT", "A", "", ""},
      {"c\t5\t.\tA", "A", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.line;
    VCFCache::Record r;
    ASSERT_EQ(r.parse(&text[0]), 0) << c.line;
    EXPECT_EQ(recordColumn(r, VCFCache::Record::kRef), c.ref) << c.line;
    EXPECT_EQ(recordColumn(r, VCFCache::Record::kAlt), c.alt) << c.line;
    EXPECT_EQ(recordColumn(r, VCFCache::Record::kInfo), c.info) << c.line;
    EXPECT_EQ(recordColumn(r, VCFCache::Record::kFormat), c.format) << c.line;
    EXPECT_EQ(isReferenceBlock(r), std::string(c.alt) == "<NON_REF>") << c.line;
  }
}

// A sample read by the joint caller gives its GT where FORMAT lists one; "." is a missing call
// that is given.
TEST(GVCFtyperFormat, SamplesWithoutTheirGTAreFound) {
  struct {
    const char* format;
    const char* samples;
    std::vector<int> map;
    int without;
  } const cases[] = {
      {"GT:DP", ":3", {0}, 0},
      {"GT:DP", "0/1:3\t:4", {0, 1}, 1},
      {"GT:DP", "0/1:3\t:4", {0, -1}, -1},  // a column the output does not keep
      {"GT", "", {0}, 0},
      {"DP:GT", "3", {0}, 0},  // left out at the end
      {"DP:GT", "3:", {0}, 0},
      {"DP:GT", "3:0/1", {0}, -1},
      {"GT:DP", ".", {0}, -1},
      {"GT:DP", "./.:3\t0|1", {0, 1}, -1},
      {"DP:PL", ":0,3,30", {0}, -1},  // no GT listed
  };
  for (const auto& c : cases) EXPECT_EQ(sampleWithoutGT(c.format, c.samples, c.map), c.without) << c.samples;
}

TEST(GVCFtyperAlleles, AnAltSpellingTheRefIsFound) {
  struct {
    const char* ref;
    const char* alts;
    const char* same;
  } const cases[] = {
      {"AG", "AG,<NON_REF>", "AG"}, {"A", "C,a", "a"},   {"A", "<NON_REF>", ""},
      {"AG", "A,AGT,G", ""},        {"A", ".", ""},       {"A", "C\tA", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(altEqualToRef(c.ref, c.alts), c.same) << c.ref << " " << c.alts;
}

// As bcftools norm --check-ref reads a REF: case aside, N stands for any reference base that
// is not A, C, G or T, and a REF byte outside ACGTN matches nothing.
TEST(GVCFtyperAlleles, RefBasesAreThoseOfTheReference) {
  struct {
    const char* ref;
    const char* bases;
    bool matches;
  } const cases[] = {
      {"A", "A", true},    {"a", "A", true},    {"A", "a", true},     {"AGT", "agt", true},
      {"N", "N", true},    {"N", "n", true},    {"N", "R", true},     {"n", "y", true},
      {"C", "A", false},   {"N", "C", false},   {"A", "N", false},    {"R", "R", false},
      {"AGT", "AGC", false}, {"*", "A", false}, {".", "N", false},
  };
  for (const auto& c : cases) EXPECT_EQ(refMatches(c.ref, c.bases), c.matches) << c.ref << " " << c.bases;
}

// Without PL a called GT is kept as given (copies per merged allele, GQ); a GT that is not called
// or that names <NON_REF> is a no-call; a GT of no allele of the record is refused.
TEST_F(GVCFtyperSite, ASampleWithoutLikelihoodsKeepsItsCall) {
  struct Case {
    const char* format;
    const char* sample;
    int withoutPL;  // -1: refused
    std::vector<int32_t> given;
    int gq;
  } const cases[] = {
      {"GT:PL", "0/1:30,0,300,40,50,60", 0, {}, -1},
      {"GT:PL", "0/1:.", 0, {1, 1}, -1},
      {"GT:GQ:PL", "1/1:45:.", 0, {0, 2}, 45},
      {"GT:GQ:PL", "0|0:.:.", 0, {2, 0}, -1},
      {"GT:AD:DP", "0/1:3,4,0:7", 0, {1, 1}, -1},
      {"GT:PL", "./.:.", 1, {}, -1},
      {"GT:PL", "0/.:.", 1, {}, -1},
      {"GT:PL", "0/2:.", 1, {}, -1},  // <NON_REF>
      {"GT:PL", "0/3:.", -1, {}, -1},
      {"GT:PL", "0/x:.", -1, {}, -1},
      {"GT:GQ:PL", "0/0:5x:.", -1, {}, -1},
      {"GT:PL:SB", "0/1:30,0,300,40,50,60:1,2,3,4", 0, {}, -1},
      {"GT:PL:SB", "0/1:30,0,300,40,50,60:1,2,3", -1, {}, -1},
      {"GT:PL:SB", "0/1:30,0,300,40,50,60:1,2,x,4", -1, {}, -1},
      {"GT:PL", "0/1:30,.,300,40,50,60", -1, {}, -1},
  };
  for (const Case& c : cases) {
    at(10, {rec(std::string("chr1 10 . A C,<NON_REF> . . . ") + c.format + " " + c.sample)});
    ASSERT_TRUE(merger.mergeAlleles(events, "A", 0));
    gls.assign(1, GenotypeLikelihoods());
    attrs.assign(1, GenotypeAttr());
    std::vector<int> sums(2, 0);
    if (c.withoutPL < 0) {
      EXPECT_THROW(mergeGenotypes(events[0], {0}, 1, alleleMap, vals, gls, attrs), BadRecord) << c.sample;
      continue;
    }
    EXPECT_EQ(mergeGenotypes(events[0], {0}, 1, alleleMap, vals, gls, attrs), c.withoutPL) << c.sample;
    const bool withPL = strchr(c.sample, ',') && strstr(c.format, "PL");
    EXPECT_EQ(gls[0].log10Likelihoods.empty(), !withPL) << c.sample;
    EXPECT_EQ(gls[0].givenCounts, c.given) << c.sample;
    EXPECT_EQ(gls[0].givenGQ, c.gq) << c.sample;
    EXPECT_EQ(gls[0].ploidy, 2);
    sumLikelihoods(events[0], {0}, sums, vals);
    EXPECT_EQ(sums[1], withPL ? -30 : 0) << c.sample;
  }
}

// Per-allele lists taken for new alleles: map {0, 2} keeps REF and the second ALT; -1 is an
// allele with no value in the list.
TEST_F(GVCFtyperSite, PerAlleleListsFollowAnAlleleMap) {
  const FieldNumber R = FieldNumber::kPerAllele, A = FieldNumber::kPerAlt, G = FieldNumber::kPerGenotype;
  struct Case {
    FieldNumber per;
    const char* list;
    std::vector<int> map;
    int from, ploidy;
    const char* expected;  // null: refused
  } const cases[] = {
      {R, "7,8,0", {0, 1}, 3, 2, "7,8"},
      {R, "7,8,0", {0, 2, 1, -1}, 3, 2, "7,0,8,."},
      {R, "7,8", {0, 1}, 3, 2, nullptr},
      {A, "0.5,0.1", {0, 2}, 3, 2, "0.1"},
      {A, "0.5,0.1", {0, -1, 1}, 3, 2, ".,0.5"},
      {A, "0.5", {0, 1}, 3, 2, nullptr},
      // Genotypes 0/0 0/1 1/1 0/2 1/2 2/2; keeping REF and allele 2 gives 0/0 0/2 2/2.
      {G, "0,1,2,3,4,5", {0, 2}, 3, 2, "0,3,5"},
      {G, "0,1,2,3,4,5", {0, 1, 2, -1}, 3, 2, "0,1,2,3,4,5,.,.,.,."},
      {G, "0,1,2", {0, 1}, 3, 2, nullptr},
      {G, "0,1,2", {0, 2}, 3, 1, "0,2"},
      // Triploid over REF and one ALT: 0/0/0 0/0/1 0/1/1 1/1/1; over REF alone only 0/0/0.
      {G, "0,1,2,3", {0, 1}, 2, 3, "0,1,2,3"},
      {G, "0,1,2,3", {0}, 2, 3, "0"},
      {G, "0,1,2,3", {0, 1}, 2, 0, nullptr},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    const bool done = selectAlleleValues(c.per, c.list, c.map.data(), static_cast<int>(c.map.size()), c.from,
                                         c.ploidy, out);
    EXPECT_EQ(done, c.expected != nullptr) << c.list;
    EXPECT_EQ(out, c.expected ? std::string("x") + c.expected : "x") << c.list;
  }
}

// FORMAT lists declared R, A or G follow the alleles as AD and PL do, whichever ALTs the record
// lists and whichever are kept; a list of the wrong length is left out.
TEST_F(GVCFtyperSite, PerAlleleFormatValuesAreCutToTheKeptAlleles) {
  InputFields fields;
  fields.declareFormat("F1R2", FieldSpec{-1, true, true, FieldNumber::kPerAllele});
  fields.declareFormat("AF", FieldSpec{-1, true, false, FieldNumber::kPerAlt});
  fields.declareFormat("GL", FieldSpec{-1, true, false, FieldNumber::kPerGenotype});
  fields.declareFormat("PS", FieldSpec{1, true, true});
  const std::string fmt = "GT:AD:DP:PL:F1R2:AF:GL:PS ";
  // Merged alleles C, T: the first record lacks T (its <NON_REF> stands in), the second lacks
  // C and <NON_REF> (no value of its own), the third's lists do not fit its alleles.
  at(10, {rec("chr1 10 . A C,<NON_REF> . . . " + fmt +
              "0/1:15,15,0:30:300,0,300,400,400,400:7,8,0:0.5,0:0,1,2,3,4,5:9"),
          rec("chr1 10 . A T . . . " + fmt + "1/1:0,9:9:300,30,0:0,4:1.0:6,7,8:9"),
          rec("chr1 10 . A C,<NON_REF> . . . " + fmt + "0/1:5,5,0:10:90,0,90,99,99,99:1,2:0.5,0,1:0,1:.")});
  ASSERT_TRUE(merger.mergeAlleles(events, "A", 0));
  ASSERT_EQ(merged(), "A:C,T");
  gls.assign(3, GenotypeLikelihoods());
  attrs.assign(3, GenotypeAttr());
  for (size_t i = 0; i < 3; ++i) {
    mergeGenotypes(events[i], {static_cast<int>(i)}, 2, alleleMap, vals, gls, attrs, &fields);
  }
  struct Expected {
    const char* sample;
    std::vector<bool> kept;  // C, T
    const char *ad, *f1r2, *af, *gl, *ps;
  } const expected[] = {
      {"A", {true, false}, "15,15", "7,8", "0.5", "0,1,2", "9"},
      {"A", {true, true}, "15,15,0", "7,8,0", "0.5,0", "0,1,2,3,4,5", "9"},
      {"A", {false, true}, "15,0", "7,0", "0", "0,3,5", "9"},
      {"B", {true, true}, "0,.,9", "0,.,4", ".,1.0", "6,.,.,7,.,8", "9"},
      {"C", {true, false}, "5,5", "", "", "", ""},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(std::string(e.sample) + " " + std::to_string(e.kept[0]) + std::to_string(e.kept[1]));
    std::vector<Allele> alleles = merger.alleles;
    for (size_t a = 0; a < 2; ++a) {
      if (!e.kept[a]) alleles[a].length = 0;
    }
    VariantContext r;
    addSampleFormat(r, e.sample, attrs[e.sample[0] - 'A'], alleles);
    auto joined = [&](const char* key) {
      std::string s;
      for (const std::string& v : r.getFormat(e.sample, key)) s += (s.empty() ? "" : ",") + v;
      return s;
    };
    EXPECT_EQ(joined("AD"), e.ad);
    EXPECT_EQ(joined("F1R2"), e.f1r2);
    EXPECT_EQ(joined("AF"), e.af);
    EXPECT_EQ(joined("GL"), e.gl);
    EXPECT_EQ(joined("PS"), e.ps);
  }
}

// A value the record does not have is written missing: a missing AD is no AD (DP on REF, as for
// a record without the key), a missing count stays missing, and without DP there is no depth.
TEST_F(GVCFtyperSite, MissingValuesStayMissing) {
  struct Case {
    const char* format;
    const char* sample;
    const char *ad, *dp;
    int depth;
  } const cases[] = {
      {"GT:DP:PL", "0/0:28:0,60,900,60,900,900", "28,0", "28", 28},
      {"GT:AD:DP:PL", "0/0:.:28:0,60,900,60,900,900", "28,0", "28", 28},
      {"GT:AD:DP:PL", "0/0:.,.,.:28:0,60,900,60,900,900", "28,0", "28", 28},
      {"GT:AD:DP:PL", "0/1:15,.,0:.:300,0,300,400,400,400", "15,.", ".", -1},
      {"GT:AD:PL", "0/1:15,15,0:300,0,300,400,400,400", "15,15", ".", -1},
      {"GT:AD:DP:PL", "0/0:.:.:0,60,900,60,900,900", ".", ".", -1},
      {"GT:AD:DP:MIN_DP:PL", "0/0:.:.:7:0,60,900,60,900,900", "7,0", "7", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    at(10, {rec(std::string("chr1 10 . A C,<NON_REF> . . . ") + c.format + " " + c.sample)});
    ASSERT_TRUE(merger.mergeAlleles(events, "A", 0));
    genotypes(1, {{0}});
    VariantContext r;
    EXPECT_EQ(addSampleFormat(r, "S", attrs[0], merger.alleles), c.depth);
    std::string ad;
    for (const std::string& v : r.getFormat("S", "AD")) ad += (ad.empty() ? "" : ",") + v;
    EXPECT_EQ(ad, c.ad);
    EXPECT_EQ(r.getFormat("S", "DP"), (VariantContext::ValueList{c.dp}));
  }
}

// Records without GT (bcftools mpileup -g) are read at the ploidy their samples start with.
TEST_F(GVCFtyperSite, RecordsWithoutGTUseTheSamplesPloidy) {
  at(10, {rec("chr1 10 . A C . . . PL:DP 40,0,50,60:7")});
  ASSERT_TRUE(merger.mergeAlleles(events, "A", 0));
  gls.assign(1, GenotypeLikelihoods());
  gls[0].ploidy = 3;
  attrs.assign(1, GenotypeAttr());
  int withoutGT = 0;
  EXPECT_EQ(mergeGenotypes(events[0], {0}, 1, alleleMap, vals, gls, attrs, nullptr, &withoutGT), 0);
  EXPECT_EQ(withoutGT, 1);
  EXPECT_EQ(gls[0].log10Likelihoods, (std::vector<double>{-4, 0, -5, -6}));
  gls[0].ploidy = 2;
  EXPECT_THROW(mergeGenotypes(events[0], {0}, 1, alleleMap, vals, gls, attrs), BadRecord);
}

TEST_F(GVCFtyperSite, CombinesInfoValues) {
  at(10, {rec("chr1 10 . A G . . DP=10;BaseQRankSum=1.5;MQRankSum=1;RAW_MQ=36;AC=1;ExcessHet=3.01;X=abc;F GT 0/1"),
          rec("chr1 10 . A G . . DP=20;BaseQRankSum=-0.5;MQRankSum=3;RAW_MQ=72;MLEAC=1;Y= GT 0/1"),
          rec("chr1 10 . A G . . BaseQRankSum=0.3;MQRankSum=.;RAW_MQandDP=3600,1 GT 0/1"),
          rec("chr1 3 . A <NON_REF> . . END=20;RAW_MQ=5 GT 0/0")});
  InputFields fields;
  fields.declareInfo("BaseQRankSum", FieldSpec{1, true, false});
  fields.declareInfo("MQRankSum", FieldSpec{1, true, false});
  fields.declareInfo("X", FieldSpec{1, false, false});
  VariantAttr values;
  // Only RAW_MQ records say their mapping-quality depth is their DP, every sample's reads.
  EXPECT_TRUE(collectInfo(events[0], fields, 99, values));  // its own DP wins over the depth sum
  EXPECT_TRUE(collectInfo(events[1], fields, 99, values));
  EXPECT_FALSE(collectInfo(events[2], fields, 0, values));
  EXPECT_FALSE(collectInfo(events[3], fields, 7, values));  // a block: only the depth of its sample
  VariantContext r;
  annotateAttributes(r, values);
  EXPECT_EQ(r.getInfo("DP"), (VariantContext::ValueList{"37"}));
  EXPECT_EQ(r.getInfo("BaseQRankSum"), (VariantContext::ValueList{"0.30"}));
  // Declared a Float: written as one, though both records spell their values as integers.
  EXPECT_EQ(r.getInfo("MQRankSum"), (VariantContext::ValueList{"3.00"}));
  // Squares and depths of both forms: 36 + 72 + 3600 over 10 + 20 + 1 reads.
  EXPECT_EQ(r.getInfo("RAW_MQandDP"), (VariantContext::ValueList{"3708.00", "31"}));
  for (const char* absent : {"AC", "ExcessHet", "MLEAC", "END", "X", "Y", "F", "RAW_MQ"}) {
    EXPECT_TRUE(r.info.find(absent) == r.info.end()) << absent;
  }
}

// One rule for an INFO value against its header: a key declared one number of a numeric Type is
// held to it; any other declaration is believed where the record agrees with it; otherwise the
// value is read as the record gives it (one number combined, DP and the mapping-quality keys as
// theirs), which the caller tells.
TEST(GVCFtyperInfo, ValuesAreReadAsDeclaredOrAsGiven) {
  struct Case {
    const char* key;
    const char* number;  // null: not declared
    const char* type;
    const char* value;
    int alts;
    InfoReading reading;
    const char* error;  // "" when read
  } const cases[] = {
      {"BaseQRankSum", "1", "Float", "1.5", 2, InfoReading::kAsDeclared, ""},
      {"BaseQRankSum", "1", "Float", "1,2", 2, InfoReading::kNone, "INFO BaseQRankSum has 2 values where the header declares 1"},
      {"BaseQRankSum", "A", "Float", "1.5", 2, InfoReading::kAgainstHeader, ""},
      {"BaseQRankSum", "A", "Float", "1.5", 1, InfoReading::kNone, ""},  // a value for its one ALT
      {"BaseQRankSum", "A", "Float", "1.5,2", 2, InfoReading::kNone, ""},
      {"BaseQRankSum", "1", "String", "1.5", 2, InfoReading::kAgainstHeader, ""},
      {"BaseQRankSum", "1", "String", "abc", 2, InfoReading::kNone, ""},
      {"BaseQRankSum", nullptr, nullptr, "1.5", 2, InfoReading::kAgainstHeader, ""},
      {"BaseQRankSum", nullptr, nullptr, "0.00|3600.00", 2, InfoReading::kNone, ""},
      {"X", ".", "Float", "1.5", 2, InfoReading::kNone, ""},
      {"X", "R", "Float", "1.5", 2, InfoReading::kAgainstHeader, ""},
      {"DP", "1", "Integer", "9", 2, InfoReading::kAsDeclared, ""},
      {"DP", "1", "String", "9", 2, InfoReading::kAgainstHeader, ""},
      {"DP", "1", "String", "abc", 2, InfoReading::kNone, "INFO DP value 'abc' is not an integer"},
      {"DP", ".", "Integer", "9", 2, InfoReading::kAsDeclared, ""},
      {"DP", ".", "Integer", "9,3", 2, InfoReading::kNone, "INFO DP has 2 values where 1 is read"},
      {"DP", nullptr, nullptr, "9", 2, InfoReading::kAgainstHeader, ""},
      {"RAW_MQandDP", "2", "Integer", "3600,20", 2, InfoReading::kAsDeclared, ""},
      {"RAW_MQandDP", "1", "Float", "3600,20", 2, InfoReading::kNone,
       "INFO RAW_MQandDP has 2 values where the header declares 1"},
      {"RAW_MQandDP", nullptr, nullptr, "3600,20", 2, InfoReading::kAgainstHeader, ""},
      {"RAW_MQ", "1", "String", "3600", 2, InfoReading::kAgainstHeader, ""},
      {"BaseQRankSum", "1", "Float", ".", 2, InfoReading::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + (c.number ? c.number : "-") + " " + c.value);
    VCFHeader header;
    if (c.number) header.addInfo(c.key, c.number, c.type, "\"d\"");
    const InputFields fields(header);
    double values[2];
    bool present[2];
    int count = 0;
    try {
      EXPECT_EQ(readInfoValue(fields.infoKey(c.key), c.key, c.value, c.alts, values, present, &count), c.reading);
      EXPECT_STREQ(c.error, "");
    } catch (const BadRecord& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST_F(GVCFtyperSite, MalformedInfoValuesAreRefused) {
  InputFields fields;
  fields.declareInfo("BaseQRankSum", FieldSpec{1, true, false});
  fields.declareInfo("AS_X", FieldSpec{-1, true, true});
  fields.declareInfo("AS_RAW_MQ", FieldSpec{-1, true, false});
  fields.declareInfo("RAW_MQandDP", FieldSpec{2, true, true});  // as current callers declare it
  struct Case {
    const char* info;
    const char* message;  // "" when accepted
  } const cases[] = {
      {"RAW_MQ=nan", "INFO RAW_MQ value 'nan' is not a number"},
      {"RAW_MQ=14400x", "INFO RAW_MQ value '14400x' is not a number"},
      {"RAW_MQ=-5", "INFO RAW_MQ value '-5' is negative"},
      {"DP=-4", "INFO DP value '-4' is negative"},
      {"DP=4.5", "INFO DP value '4.5' is not an integer"},
      {"DP=99999999999", "INFO DP value '99999999999' is not an integer"},
      {"BaseQRankSum=abc", "INFO BaseQRankSum value 'abc' is not a number"},
      {"BaseQRankSum=1,2", "INFO BaseQRankSum has 2 values where the header declares 1"},
      {"RAW_MQandDP=3600", "INFO RAW_MQandDP has 1 values where the header declares 2"},
      {"RAW_MQandDP=3600,1,1", "INFO RAW_MQandDP has 3 values where the header declares 2"},
      // A list the joint caller does not combine is not read: allele-specific values in their
      // own pipe-separated layout, whatever the header's Number and Type say.
      {"AS_X=1,x", ""},
      {"AS_RAW_MQ=54000.00|54000.00|0.00;AS_X=1|2,3", ""},
      {"BaseQRankSum=.;RAW_MQ=.;DP=.;AS_X=1,.,3", ""},
      {"BaseQRankSum=-1.5e-3;RAW_MQandDP=.,.", ""},
      {"RAW_MQandDP=5000000000,9000", ""},
      {"DP=3000000000", "INFO DP value '3000000000' is not an integer"},
      {"RAW_MQandDP=3600.5,1", "INFO RAW_MQandDP value '3600.5' is not an integer"},
  };
  for (const Case& c : cases) {
    at(10, {rec(std::string("chr1 10 . A G . . ") + c.info + " GT 0/1")});
    VariantAttr values;
    if (*c.message == 0) {
      EXPECT_NO_THROW(collectInfo(events[0], fields, 0, values)) << c.info;
      continue;
    }
    try {
      collectInfo(events[0], fields, 0, values);
      ADD_FAILURE() << c.info << " accepted";
    } catch (const BadRecord& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
