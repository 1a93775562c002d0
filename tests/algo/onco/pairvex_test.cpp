// Pairvex's small-variant statistics and region step (DOzoduduvoduNovo) on hand-made likelihood
// rows and records, and its option routing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/Onco2Algo/novo.h"
#include "algo/onco/Onco2Algo/pairvex.h"
#include "base/log10.h"
#include "base/runoutputs.h"
#include "readdata/bamhandle.h"
#include "readdata/fastareader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace {

// The clips that enter the main counts carry this bit; kLow is the separate bit for the low
// mapping quality variant. A clip may carry either, both or neither.
constexpr uint32_t kMain = CLIP_ALLELE_PASS_OVERLAP;
constexpr uint32_t kLow = CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
constexpr int32_t kTumor = 0, kNormal = 1;

// One position: clips with a sample, a status word and a row of log10 likelihoods each.
struct Site {
  explicit Site(size_t cols) : cols(cols) {}
  // The row must hold exactly cols values, since rows is one flat array and a short row would
  // shift all those after it.
  void add(int32_t sample, std::vector<double> row, uint32_t status = kMain | kLow, uint8_t mapq = 60) {
    // The read lives on the heap behind a unique_ptr, so its address stays the same when reads
    // grows or the Site is moved.
    auto r = std::make_unique<Read>();
    r->mapq = mapq;
    r->name = "r";
    ReadClip c{};
    c.read = r.get();
    reads.push_back(std::move(r));
    clips.push_back(c);
    samples.push_back(sample);
    statuses.push_back(status);
    rows.insert(rows.end(), row.begin(), row.end());
  }
  // The view points into this Site, so it is good only until the next add. The rows are not
  // copied: calcTNInfo can rewrite them in place, and row() then shows the new values. Without a
  // normal its sample index is -1.
  NovoSiteView view(int32_t mode = 0, bool normal = true) {
    // Clips may be added after an earlier view: the pointers are taken now.
    for (size_t i = 0; i < clips.size(); ++i) clips[i].read = reads[i].get();
    return NovoSiteView{&clips, &statuses, &samples, rows.data(), cols, kTumor, normal ? kNormal : -1,
                        0.5,    0.0,       0.2,      mode};
  }
  double row(size_t clip, size_t col) const { return rows[clip * cols + col]; }

  size_t cols;
  std::vector<std::unique_ptr<Read>> reads;
  std::vector<ReadClip> clips;
  std::vector<int32_t> samples;
  std::vector<uint32_t> statuses;
  std::vector<double> rows;
};

// Worked by hand for a = 10, b = 10, x = 5, y = 0: 5 draws from 25 with 15 successes, all of them
// successes, is 3003 / 53130 = 0.0565. With x = 0 the tail covers every outcome and is 1, as it is
// for the empty table.
TEST(NovoStats, FisherUpperTailMatchesTheExactHypergeometricSum) {
  // Reference values: the exact rational upper tail P(K >= x), K hypergeometric with population
  // a + b + x + y, x + a successes and x + y draws (what scipy's hypergeom.sf(x - 1, ...) gives).
  const struct {
    uint32_t a, b, x, y;
    double p;
  } cases[] = {
      {0, 0, 0, 0, 1},
      {10, 10, 5, 0, 0.056521739130434782},
      {10, 10, 0, 5, 1},
      {50, 20, 10, 0, 0.04579070078902784},
      {50, 20, 10, 2, 0.31810817762832322},
      {30, 30, 3, 3, 0.66381432774875393},
      {7, 2, 4, 1, 0.72527472527472525},
      {100, 40, 20, 1, 0.012216349587490348},
      {100, 40, 1, 20, 0.99999999992765343},
      {60, 25, 12, 0, 0.021551700590213909},
      {5, 5, 5, 5, 0.67185910065167032},
      {200, 80, 15, 3, 0.20976633897820529},
      {12, 0, 4, 0, 1},
      {0, 12, 0, 4, 1},
      {40, 30, 2, 9, 0.99765943857533446},
      {1, 4, 1, 0, 0.33333333333333331},
  };
  for (const auto& c : cases) {
    // Since p is at most 1, the tolerance comes to an absolute 1e-12.
    EXPECT_NEAR(fisherExactUpper(c.a, c.b, c.x, c.y), c.p, 1e-12 * std::max(1.0, c.p))
        << c.a << " " << c.b << " " << c.x << " " << c.y;
  }
}

TEST(NovoStats, HighConfidenceCountsUseHalfTheMeanTumourAltDifference) {
  Site s(2);
  s.add(kTumor, {0, 2.0});
  s.add(kTumor, {0, 4.0});
  s.add(kTumor, {0, -1.6});           // beyond sig = 1.5 on the reference side
  s.add(kTumor, {0, 0.05});           // undecided
  s.add(kTumor, {0, 3.0}, 0);         // the mask does not apply to tumour clips
  s.add(kNormal, {0, 0.5});           // alt, not high-confidence
  s.add(kNormal, {0, -2.0});          // ref, high-confidence
  s.add(kNormal, {0, 1.7});           // alt, high-confidence
  s.add(kNormal, {0, 5.0}, kLow);     // not in the main mask
  // In order: tumour alternative and reference, normal alternative and reference, then the
  // normal's high-confidence alternative and reference. A read's side is the sign of its
  // alternative minus reference likelihood, once the gap is large enough.
  int32_t counts[6];
  calcAltRefCnt(s.view(), kMain, 0, counts, 0);
  // Mean of 2, 4 and 3 is 3: sig 1.5.
  EXPECT_EQ(std::vector<int32_t>(counts, counts + 6), (std::vector<int32_t>{3, 1, 2, 1, 1, 1}));
  // The normal clips are still in the site, yet without a normal sample the last four counts must
  // be zero. The array holds the earlier results, so this also shows that they are overwritten.
  calcAltRefCnt(s.view(0, false), kMain, 0, counts, 0);
  EXPECT_EQ(std::vector<int32_t>(counts, counts + 6), (std::vector<int32_t>{3, 1, 0, 0, 0, 0}));
  // Without a decided tumour read the threshold stays 0.1.
  Site t(2);
  t.add(kTumor, {0, 0.05});
  t.add(kTumor, {0, -0.2});
  t.add(kNormal, {0, 0.15});
  // The normal's 0.15 is above 0.1, so it counts as alternative and as high-confidence too. The
  // tumour's 0.05 stays undecided.
  calcAltRefCnt(t.view(), kMain, 0, counts, 0);
  EXPECT_EQ(std::vector<int32_t>(counts, counts + 6), (std::vector<int32_t>{0, 1, 1, 0, 1, 0}));
}

// A normal heterozygous for the alternative and one tumour read carrying it.
Site germlineHetSite() {
  // Clips 0 to 3 are the normal's, two for each allele, and clip 4 is the tumour read whose row
  // the test below follows.
  Site s(2);
  s.add(kNormal, {0, -3});
  s.add(kNormal, {0, -3});
  s.add(kNormal, {-3, 0});
  s.add(kNormal, {-3, 0});
  s.add(kTumor, {-3, 0});
  s.add(kTumor, {0, 0.05});  // undecided: neither count
  return s;
}

TEST(NovoStats, TNInfoRewritesTheReferenceColumnOnlyInSynModesAtAGermlineSite) {
  // The decimal logarithm of 2; subtracting it halves a likelihood.
  const double log2 = 0.3010299956639812;
  for (int mode : {0, 4}) {
    SCOPED_TRACE(mode);
    // Built anew for each mode, because the call may change the rows.
    Site s = germlineHetSite();
    TNInfo info;
    calcTNInfo(s.view(mode), kMain, info, 0);
    // The normal's best genotype is made of alleles 0 and 1, that is, heterozygous for the
    // alternative.
    EXPECT_EQ(info.besti, 0);
    EXPECT_EQ(info.bestj, 1);
    EXPECT_EQ(info.refCount[0], 0);
    EXPECT_EQ(info.altCount[0], 1);
    EXPECT_DOUBLE_EQ(info.af[0], 1.0);
    if (mode == 0) {
      EXPECT_EQ(s.row(4, 0), -3);
      EXPECT_EQ(s.row(0, 0), 0);
    } else {
      // The reference column becomes the even mixture of both alleles. For the tumour read it is
      // log10(0.5 * 0.001 + 0.5 * 1), about -0.3 instead of -3, so the read no longer speaks
      // against the germline state. The expected value uses the same approximate addition as the
      // code, not an exact logarithm.
      EXPECT_DOUBLE_EQ(s.row(4, 0), log10AddApprox(-3 - log2, 0 - log2));
      EXPECT_DOUBLE_EQ(s.row(0, 0), log10AddApprox(0 - log2, -3 - log2));
      EXPECT_EQ(s.row(4, 1), 0);
    }
  }
  // A homozygous-reference normal leaves the rows alone in syn mode too.
  Site s(2);
  s.add(kNormal, {0, -3});
  s.add(kTumor, {-3, 0});
  TNInfo info;
  calcTNInfo(s.view(4), kMain, info, 0);
  EXPECT_EQ(info.besti, 0);
  EXPECT_EQ(info.bestj, 0);
  EXPECT_EQ(s.row(1, 0), -3);
}

TEST(NovoStats, TNInfoLikelihoodSums) {
  Site s(3);  // two alternatives
  s.add(kTumor, {0, -2, -2});
  s.add(kTumor, {-2, 0, -2});
  s.add(kTumor, {-2, -2, -2}, kLow);  // not taking part
  s.add(kNormal, {0, -2, -2});
  s.add(kNormal, {0, -4, -2}, kMain | kLow, 0);  // MAPQ 0: only in the floored sums
  TNInfo info;
  calcTNInfo(s.view(), kMain, info, 0);
  // Each alternative is compared with the reference on its own. The second read has -2 in both the
  // reference column and the last one, so it is undecided there, and that alternative gets a
  // fraction of 0 / 1 = 0.
  EXPECT_EQ(info.refCount, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(info.altCount, (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(info.af, (std::vector<double>{0.5, 0.0}));
  EXPECT_DOUBLE_EQ(info.tumorGL[0], -2);
  // With a fraction of 0.5 each read scores half its reference likelihood plus half its
  // alternative likelihood. The two reads mirror each other, so both give the same term.
  EXPECT_DOUBLE_EQ(info.tumorGL[1], 2 * log10AddApprox(log10(0.5) - 2, log10(0.5)));
  EXPECT_DOUBLE_EQ(info.tumorGL[2], -2);  // fraction 0: the reference only
  EXPECT_DOUBLE_EQ(info.normalGL[0], 0);
  // Only the normal read with a mapping quality above 0 counts here, scored as an even mixture of
  // the two alleles.
  EXPECT_DOUBLE_EQ(info.normalGL[1], log10AddApprox(-2, 0) - 0.3010299956639812);
  EXPECT_DOUBLE_EQ(info.normalGLF[0], 0);
  // The floored sums take both normal reads, hence one term with -2 and one with -4, at the
  // tumour's fraction of 0.5.
  EXPECT_DOUBLE_EQ(info.normalGLF[1], log10AddApprox(log10(0.5) - 2, log10(0.5)) +
                                          log10AddApprox(log10(0.5) - 4, log10(0.5)));
  // The tumour fraction is 0 here, so the floor of 0.2 stands in for it and the reference gets the
  // other 0.8. Both reads have -2 in this column.
  EXPECT_DOUBLE_EQ(info.normalGLF[2], 2 * log10AddApprox(log10(0.2) - 2, log10(0.8)));
}

TEST(NovoStats, HaplotypeSelection) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In the first case reads 0 and 1 fit only haplotype 0, which is selected and also claims the
  // shared read 5. Haplotypes 1 and 2 then have four reads each and the lower index wins. Had read
  // 5 stayed free, haplotype 2 would have led by five to four. Once haplotype 1 claims those four,
  // nothing is left for haplotype 2.
  struct Case {
    const char* what;
    size_t H;
    std::vector<std::vector<double>> reads;
    int32_t minSupport;
    std::vector<uint32_t> selected;
  } cases[] = {
      {"unique support first, then the greedy pick claims the shared reads",
       3,
       {{0, -5, -5}, {0, -5, -5}, {-5, 0, 0}, {-5, 0, 0}, {-5, 0, 0}, {0, -5, 0}, {nan, 0, 0}},
       2,
       {1, 1, 0}},
      {"a haplotype without unique reads is picked once its remaining support reaches the minimum",
       3,
       {{0, -5, -5}, {0, -5, -5}, {-5, 0, 0}, {-5, 0, -1}, {-5, -1, 0}, {-5, -1, 0}},
       2,
       {1, 0, 1}},
      {"remaining support below the minimum ends the selection",
       3,
       {{0, -5, -5}, {0, -5, -5}, {-5, 0, -5}, {-5, -5, 0}},
       2,
       {1, 0, 0}},
      {"a minimum of 0 acts as 1 and ends", 2, {{0, -1}, {-1, 0}}, 0, {1, 1}},
      {"no reads", 2, {}, 2, {0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<double> L;
    for (const auto& r : c.reads) L.insert(L.end(), r.begin(), r.end());
    // Passed in empty: the function sizes it to the number of haplotypes, even when there are no
    // reads and the likelihood array is empty.
    std::vector<uint32_t> selected;
    selectHaplotypes(c.reads.size(), c.H, L.data(), selected, c.minSupport);
    EXPECT_EQ(selected, c.selected) << c.what;
  }
}

TEST(NovoStats, SynTablesAndClasses) {
  SynTables t;
  EXPECT_EQ(t.value[kSynSnv][kSynMinTlodLowmq], 16.8);
  EXPECT_EQ(t.value[kSynIndelChrX][kSynClusterMinEd], 0.0);
  EXPECT_EQ(t.value[kSynIndel][kSynMultieventsAltInNormalNhcLowmq], 3.5);
  EXPECT_EQ(SynTables::optionNames().size(), 56u);
  // The prefix of the name picks the class whose row is changed.
  EXPECT_TRUE(t.set("Pairvex", "indel:chrx:syn_cluster_min_ed", "3.5"));
  EXPECT_EQ(t.value[kSynIndelChrX][kSynClusterMinEd], 3.5);
  // A name without a class prefix is not one of these options, which is reported by returning
  // false. A known name with a bad value throws instead.
  EXPECT_FALSE(t.set("Pairvex", "syn_cluster_min_ed", "1"));
  for (const char* bad : {"3.5x", "", "nan"}) {
    EXPECT_THROW(t.set("Pairvex", "snv:syn_cluster_min_ed", bad), std::invalid_argument) << bad;
  }
  // The refused values must leave the entry at its default, so it is compared with a fresh table.
  EXPECT_EQ(t.value[kSynSnv][kSynClusterMinEd], SynTables().value[kSynSnv][kSynClusterMinEd]);
  const Allele a("A"), c("C"), ac("AC");
  // The contig name has to match as a whole, in either case; names that merely begin with or
  // contain X fall into the autosome classes. Alleles of different lengths make the site an indel.
  for (const char* x : {"X", "x", "chrX", "chrx"}) {
    EXPECT_EQ(synClassOf(x, a, c), kSynSnvChrX) << x;
    EXPECT_EQ(synClassOf(x, a, ac), kSynIndelChrX) << x;
  }
  for (const char* x : {"chrX_random", "chrXY", "chr1", "X1"}) EXPECT_EQ(synClassOf(x, a, c), kSynSnv) << x;
  EXPECT_EQ(synClassOf("chr1", ac, a), kSynIndel);
}

TEST(NovoStats, QualFromTheLodMargins) {
  // A margin m gives odds of 10^-m for being wrong and a chance of odds / (1 + odds). Margin 10
  // gives a quality of about 100, and margin 0 gives a chance of one half, about 3.01.
  EXPECT_NEAR(novoQual(10, 0, false), 100, 1e-6);
  EXPECT_NEAR(novoQual(0, 0, false), -10 * log10(0.5), 1e-12);
  // The normal's doubt adds to the tumour's: margins 10 and 1 give about 10.
  EXPECT_NEAR(novoQual(10, 1, true), -10 * log10((1e-10 + 0.1) / (1 + 1e-10 + 0.1)), 1e-9);
  // Beyond double range the chance is 0: ten times the margin.
  EXPECT_EQ(novoQual(400, 0, false), 4000);
  EXPECT_TRUE(std::isnan(novoQual(std::numeric_limits<double>::quiet_NaN(), 0, false)));
}

// ---- region step ----

struct Region {
  // Entry k of infos belongs to record k. The region step drops records from both together, which
  // finish checks.
  std::list<VariantContext> records;
  std::vector<NovoCallInfo> infos;
  SynTables tables;

  // A record that passes every selection and threshold unless the test changes it.
  NovoCallInfo& add(uint32_t pos, const char* chrom = "chr1", const char* ref = "A", const char* alt = "C") {
    records.emplace_back();
    VariantContext& r = records.back();
    r.chrom = chrom;
    r.pos = pos;
    r.ref = Allele(ref);
    r.alts = {Allele(alt)};
    infos.emplace_back();
    NovoCallInfo& i = infos.back();
    i.tlod = i.tlodLowmq = 30;
    i.tumorFrac = i.tumorFracLowmq = 0.3;
    i.nlod = i.nlodLowmq = i.nlodf = i.nlodfLowmq = 20;
    i.tumorDepth = i.tumorDepthLowmq = 50;
    i.normalDepth = i.normalDepthLowmq = 40;
    // Agrees with the depth and fraction above: 50 * 0.3 = 15 alternative reads.
    i.tumorHcAlt = i.tumorHcAltLowmq = 15;
    // Refers into a vector, so the next add may invalidate it. The tests finish changing one
    // record before they add another.
    return i;
  }
  void finish(int mode, bool normal, bool given = false) {
    NovoRegionSettings s;
    s.mode = mode;
    s.hasNormal = normal;
    s.hasGiven = given;
    s.tables = &tables;
    finishNovoRegion(records, infos, s);
    // ASSERT_EQ leaves only this function on failure; the test body goes on with its own checks.
    ASSERT_EQ(records.size(), infos.size());
  }
  // Position and filter text of the records that remain. A dropped record is missing from the list
  // instead of showing up with a filter.
  std::vector<std::string> filters() const {
    std::vector<std::string> v;
    for (const VariantContext& r : records) v.push_back(std::to_string(r.pos) + ":" + r.filter);
    return v;
  }
  std::string info(size_t k, const char* key) const {
    auto r = records.begin();
    std::advance(r, k);
    auto it = r->info.find(key);
    return it == r->info.end() || it->second.empty() ? "<none>" : it->second[0];
  }
};

TEST(NovoRegion, SelectionByMode) {
  {
    Region g;
    g.add(100).tlod = 3.9;
    g.infos.back().tlodLowmq = 3.9;  // weak: dropped
    NovoCallInfo& kept = g.add(200);
    // Reaching 4.0 with the main value is enough even though the low mapping quality value is 0.
    // The record above fails because both of its values are 3.9.
    kept.tlod = 4.0;
    kept.tlodLowmq = 0;
    kept.tumorFrac = 0.05;
    // Set to show that mode 2 does not carry an earlier filter name over: the record still comes
    // out as PASS.
    kept.filters.insert("t_lod_fstar");
    g.finish(2, false);
    EXPECT_EQ(g.filters(), (std::vector<std::string>{"200:PASS"}));
    EXPECT_EQ(g.info(0, "PV"), "<none>");
  }
  {
    // Mode 3 with a normal: PV 1/5 exactly is kept (tumour depth 1 with its alt, normal depth 8
    // without), PV 0.32 is dropped; a weak normal drops too.
    Region g;
    NovoCallInfo& edge = g.add(100);
    edge.tumorDepth = 1;
    edge.tumorFrac = 1.0;
    edge.tumorHcAlt = 1;
    edge.normalDepth = 8;
    NovoCallInfo& high = g.add(200);
    high.tumorDepth = 50;
    high.tumorFrac = 0.2;
    high.tumorHcAlt = 10;
    high.normalDepth = 20;
    high.normalFrac = 0.05;  // 1 alt read
    high.normalHcAlt = 2;
    g.add(300).normalFrac = 0.06;
    g.finish(3, true);
    EXPECT_EQ(g.filters(), (std::vector<std::string>{"100:PASS"}));
    EXPECT_EQ(g.info(0, "PV"), "0.20");
    EXPECT_EQ(g.info(0, "PV2"), "0.20");
  }
  {
    // With given alleles nothing is dropped.
    Region g;
    g.add(100).tlod = 0;
    g.infos.back().tlodLowmq = 0;
    g.finish(3, true, true);
    EXPECT_EQ(g.filters(), (std::vector<std::string>{"100:PASS"}));
    EXPECT_NE(g.info(0, "PV"), "<none>");
  }
  {
    // Mode 3 without a normal: kept without p-values.
    Region g;
    g.add(100);
    g.finish(3, false);
    EXPECT_EQ(g.filters(), (std::vector<std::string>{"100:PASS"}));
    EXPECT_EQ(g.info(0, "PV"), "<none>");
  }
  {
    // Mode 0 with a normal: every record kept with its names and four-decimal p-values.
    Region g;
    g.add(100).tlod = 1;
    // The names are printed in alphabetical order, joined by semicolons, whatever order they are
    // given in here.
    g.infos.back().filters = {"t_lod_fstar", "germline_risk"};
    g.add(105);
    g.finish(0, true);
    EXPECT_EQ(g.filters(), (std::vector<std::string>{"100:germline_risk;t_lod_fstar", "105:PASS"}));
    // Six characters are a leading "0." and four decimals, whereas mode 3 above prints two.
    EXPECT_EQ(g.info(0, "PV").size(), 6u);
    EXPECT_EQ(g.info(1, "ECNT"), "2");
  }
}

TEST(NovoRegion, EventCountsAndDistances) {
  Region g;
  // ECNT counts records, so the two alleles at 110 make it 4. MIN_ED is the distance to the
  // nearest other record and MAX_ED to the farthest: 140 is 30 from 110 and 40 from 100, and the
  // pair at 110 has a distance of 0.
  g.add(100);
  g.add(110);
  g.add(110, "chr1", "A", "G");
  g.add(140);
  g.finish(0, false);
  EXPECT_EQ(g.info(0, "ECNT"), "4");
  EXPECT_EQ(g.info(0, "MIN_ED"), "10");
  EXPECT_EQ(g.info(1, "MIN_ED"), "0");
  EXPECT_EQ(g.info(3, "MIN_ED"), "30");
  EXPECT_EQ(g.info(3, "MAX_ED"), "40");
  Region one;
  one.add(100);
  one.finish(0, false);
  // A lone record has no other event to measure to, so both distances are written as a dot.
  EXPECT_EQ(one.info(0, "MIN_ED"), ".");
  EXPECT_EQ(one.info(0, "MAX_ED"), ".");
}

TEST(NovoRegion, ClassThresholdsInMode4) {
  struct Case {
    const char* what;
    bool normal;
    std::vector<std::pair<uint32_t, const char*>> sites;  // position, contig
    // Applied to every record of the case. A plain function pointer is enough because the lambdas
    // capture nothing.
    void (*change)(NovoCallInfo&);
    std::vector<std::string> expected;
  } cases[] = {
      {"chrX SNV with TLODLOWMQ 14: below the autosome's 16.8 only", false, {{100, "chrX"}},
       [](NovoCallInfo& i) { i.tlodLowmq = 14; }, {"100:PASS"}},
      {"autosome SNV with TLODLOWMQ 14", false, {{100, "chr1"}}, [](NovoCallInfo& i) { i.tlodLowmq = 14; },
       {"100:t_lod_fstar"}},
      {"chrX SNV with TLODLOWMQ 12", false, {{100, "chrX"}}, [](NovoCallInfo& i) { i.tlodLowmq = 12; },
       {"100:t_lod_fstar"}},
      {"records at 100 and 110 are clustered", false, {{100, "chr1"}, {110, "chr1"}}, [](NovoCallInfo&) {},
       {"100:clustered_events", "110:clustered_events"}},
      {"two alleles at one position: MIN_ED 0, ECNT 2 below 2.5", false, {{100, "chr1"}, {100, "chr1"}},
       [](NovoCallInfo&) {}, {"100:PASS", "100:PASS"}},
      {"three events far apart are homologous", false, {{100, "chr1"}, {200, "chr1"}, {300, "chr1"}},
       [](NovoCallInfo&) {}, {"100:homologous_mapping_event", "200:homologous_mapping_event",
                              "300:homologous_mapping_event"}},
      {"chrX NLODFLOWMQ 2 at a non-germline site: below 4.2", true, {{100, "chrX"}},
       [](NovoCallInfo& i) { i.nlodfLowmq = 2; }, {"100:germline_risk"}},
      {"NLODFLOWMQ 0.4 is weak and dropped before the thresholds", true, {{100, "chr1"}},
       [](NovoCallInfo& i) { i.nlodfLowmq = 0.4; }, {}},
      {"germline-flagged site needs NLODFLOWMQ 6.95", true, {{100, "chr1"}},
       [](NovoCallInfo& i) {
         i.germline = true;
         i.nlodfLowmq = 6.9;
       },
       {"100:germline_risk"}},
      {"normal high-confidence alt reads with a quality sum", true, {{100, "chr1"}},
       [](NovoCallInfo& i) {
         i.normalAltQsum = 30;
         i.normalHcAltLowmq = 2;  // > 1.5
       },
       {"100:alt_allele_in_normal"}},
      {"without a quality sum the normal alt reads do not count", true, {{100, "chr1"}},
       [](NovoCallInfo& i) { i.normalHcAltLowmq = 2; }, {"100:PASS"}},
      {"multi-event with normal alt reads", true, {{100, "chr1"}, {200, "chr1"}},
       [](NovoCallInfo& i) { i.normalHcAltLowmq = 1; }, {"100:multi_event_alt_allele_in_normal",
                                                          "200:multi_event_alt_allele_in_normal"}},
  };
  for (const Case& c : cases) {
    Region g;
    for (const auto& [pos, contig] : c.sites) {
      NovoCallInfo& i = g.add(pos, contig);
      i.tumorDepth = 50;
      i.tumorFrac = 0.3;
      i.tumorHcAlt = 15;
      i.normalDepth = 0;  // p-values of 1 with a normal would drop the record before the tests
      c.change(i);
    }
    if (c.normal) {
      // Runs after change, so a case that altered one of these normal fields would lose its value
      // here. The cases therefore touch only others, such as nlodfLowmq and normalHcAltLowmq.
      for (NovoCallInfo& i : g.infos) {
        i.normalDepth = i.normalDepthLowmq = 40;
        i.normalFrac = 0;
        i.normalHcAlt = 0;
      }
    }
    g.finish(4, c.normal);
    EXPECT_EQ(g.filters(), c.expected) << c.what;
  }
}

// ---- options ----

// DOzoduduvoduNovo built over the committed tumour / normal pair, as Pairvex builds it.
class NovoOptions : public testing::Test {
 protected:
  // The reference, BAM handles and read cache are opened once and shared by all tests of this
  // class; each test has its own context pointing to them.
  static void SetUpTestSuite() {
    fasta = new FastaReader(std::string(KORV_TEST_DATA) + "/ref.fa");
    for (const char* f : {"/onco/tumor.bam", "/onco/normal.bam"}) {
      // The handle is released from its unique_ptr because the cache takes raw pointers. From here
      // on TearDownTestSuite has to delete it.
      handles.push_back(BAMHandle::create((std::string(KORV_TEST_DATA) + f).c_str(), nullptr, true).release());
    }
    cache = new ReadCache(handles);
  }
  static void TearDownTestSuite() {
    // The cache goes first, since it was built on the handles that are deleted next.
    delete cache;
    for (BAMHandle* h : handles) delete h;
    handles.clear();
    delete fasta;
  }
  void SetUp() override {
    ctx.mode = kModeTraversal;
    ctx.reference = fasta;
    ctx.readCache = cache;
    // A value inherited from the shell would change novo_mode and the defaults that depend on it.
    unsetenv("syndbgmode");
  }
  void TearDown() override {
    unsetenv("syndbgmode");
    runoutputs::removeAll();
  }
  // The sample names are set here and override any a test passes in. The name given to the
  // constructor is the one that error messages begin with.
  std::unique_ptr<DOzoduduvoduNovo> build(std::map<std::string, std::string> options) {
    runoutputs::removeAll();  // each construction stands for a run of its own
    options["tumor_sample"] = "TUMOR";
    options["normal_sample"] = "NORMAL";
    // Init is never called; the path only has to be one that could be created.
    std::string out = (std::filesystem::temp_directory_path() / "out_hap.vcf").string();
    char* arg = &out[0];
    return std::make_unique<DOzoduduvoduNovo>(&ctx, "Pairvex", options, 1, &arg);
  }

  static FastaReader* fasta;
  static std::vector<BAMHandle*> handles;
  static ReadCache* cache;
  AlgoContext ctx;
};
FastaReader* NovoOptions::fasta = nullptr;
std::vector<BAMHandle*> NovoOptions::handles;
ReadCache* NovoOptions::cache = nullptr;

TEST_F(NovoOptions, DefaultsAndTheSynSettings) {
  // The table option is passed without syn_mode, to show below that it then has no effect.
  auto plain = build({{"snv:syn_max_pv", "0.5"}});
  EXPECT_EQ(plain->novo_mode, 0);
  EXPECT_EQ(plain->param.pcr_indel_model, 3);
  EXPECT_EQ(plain->param.filter_t_alt_frac, 0.015);
  EXPECT_TRUE(plain->param.per_sample_rank_sums);
  EXPECT_FALSE(plain->param.filter_str_contraction());
  EXPECT_EQ(plain->param.min_mapq, 20);
  EXPECT_EQ(plain->synTables.value[kSynSnv][kSynMaxPv], 0.0075);  // read only in syn mode

  auto syn = build({{"syn_mode", ""}, {"snv:syn_max_pv", "0.5"}});
  EXPECT_EQ(syn->novo_mode, 4);
  EXPECT_EQ(syn->param.pcr_indel_model, 0);
  EXPECT_EQ(syn->param.min_mapq, 6);
  // The single min_mapq option feeds three settings, which have to move together: read filtering,
  // activity and fg. The override below checks all three again.
  EXPECT_EQ(syn->param.activity_min_mapq, 6);
  EXPECT_EQ(syn->param.fg.fg_min_map_qual, 6);
  EXPECT_EQ(syn->param.assemble_mode, 4);
  EXPECT_EQ(syn->param.max_error_per_read, 3.0);
  EXPECT_TRUE(syn->param.no_mapq_cap());
  EXPECT_TRUE(syn->param.ignore_normal_lod_loc());
  EXPECT_EQ(syn->synTables.value[kSynSnv][kSynMaxPv], 0.5);
  // The tables belong to each caller: a later one starts from the defaults.
  EXPECT_EQ(build({{"syn_mode", ""}})->synTables.value[kSynSnv][kSynMaxPv], 0.0075);

  // Options on the command line override the syn settings.
  auto mapq = build({{"syn_mode", ""}, {"min_mapq", "30"}, {"pcr_indel_model", "hostile"}});
  EXPECT_EQ(mapq->param.min_mapq, 30);
  EXPECT_EQ(mapq->param.activity_min_mapq, 30);
  EXPECT_EQ(mapq->param.fg.fg_min_map_qual, 30);
  EXPECT_EQ(mapq->param.pcr_indel_model, 1);
}

// Values 0 to 4 replace the mode, whether or not syn_mode was given, while 7 and -1 leave it as it
// was. The default mapping quality follows the final mode: 20 in mode 0, and 6 in modes 2, 3 and
// 4.
TEST_F(NovoOptions, SyndbgmodeReplacesTheModeBelow5) {
  const struct {
    const char* env;
    bool synMode;
    int32_t mode;
    int32_t minMapq;
  } cases[] = {
      {"2", false, 2, 6},
      {"0", true, 0, 20},
      {"7", true, 4, 6},
      {"-1", true, 4, 6},
      {"3", false, 3, 6},
  };
  for (const auto& c : cases) {
    setenv("syndbgmode", c.env, 1);
    std::map<std::string, std::string> options;
    if (c.synMode) options["syn_mode"] = "";
    auto novo = build(options);
    EXPECT_EQ(novo->novo_mode, c.mode) << c.env;
    EXPECT_EQ(novo->param.min_mapq, c.minMapq) << c.env;
  }
}

// The small-variant options take whole numbers of one range, shared with the other callers
// that read the same option; a value outside it ends construction with the option and value.
TEST_F(NovoOptions, OptionValuesOutsideTheirRangeAreRefused) {
  // Each refusal names the range.
  const char* const flag = "an integer from 0 to 1";
  const struct {
    const char* key;
    const char* value;
    const char* allowed;
  } bad[] = {
      {"prune_factor", "0", "an integer of at least 1"},
      {"prune_factor", "-2", "an integer of at least 1"},
      {"tumor_contamination_frac", "2", "a number from 0 to 1"},
      {"min_mapq", "300", "an integer from 0 to 255"},
      {"max_error_per_read", "-1", "a number of at least 0"},
      {"assemble_mode", "9", "an integer from 0 to 4"},
      {"assemble_mode", "1x", "an integer from 0 to 4"},
      {"min_base_qual", "256", "an integer from 0 to 255"},
      {"phasing", "2", flag},
      {"max_normal_alt_frac", "1.5", "a number from 0 to 1"},
      {"min_tumor_lod", "abc", "a number"},
      {"fg_min_indel_ratio", "0.01x", "a number from 0 to 1"},
      {"fg_extend_softclip", "2", flag},
      {"clip_by_minbq", "", flag},
      {"contamination_downsample_mode", "7", flag},
      {"no_mapq_cap", "3", flag},
      {"max_normal_alt_cnt", "-1", "an integer of at least 0"},
      {"snv:syn_cluster_min_ed", "1e", "a number"},
  };
  for (const auto& c : bad) {
    std::map<std::string, std::string> options{{c.key, c.value}};
    // Options with a class prefix are read only in syn mode. Without this the bad value would be
    // ignored and nothing would be thrown.
    if (std::string(c.key).find(':') != std::string::npos) options["syn_mode"] = "";
    try {
      build(options);
      // Reached only when construction succeeded. The catch takes std::invalid_argument alone, so
      // an exception of another type also fails the test.
      ADD_FAILURE() << c.key << " " << c.value;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Pairvex: invalid ") + c.key + " " + c.value + " (must be " +
                                           c.allowed + ")");
    }
  }
  for (const char* kmers : {"", "2000", "10,,20", "0", "-5", " 10", "0x10"}) {
    try {
      build({{"kmer_sizes", kmers}});
      ADD_FAILURE() << kmers;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Pairvex: kmer size list ") + kmers);
    }
  }
  // Values at the edges of their ranges are accepted. In the list, a leading zero does not mean
  // octal, since 016 gives 16 and not 14, and one trailing comma is allowed although an empty
  // entry between two numbers is refused above.
  auto novo = build({{"prune_factor", "1"}, {"kmer_sizes", "016,"}, {"tumor_contamination_frac", "0.05"},
                     {"assemble_mode", "4"}, {"min_mapq", "255"}});
  EXPECT_EQ(novo->param.prune_factor, 1);
  EXPECT_EQ(novo->param.kmer_sizes, (std::vector<int32_t>{16}));
  EXPECT_EQ(novo->param.tumor_contamination_frac, 0.05);
  EXPECT_EQ(novo->param.assemble_mode, 4);
  EXPECT_EQ(novo->param.min_mapq, 255);
}

class PairvexOptions : public testing::Test {
 protected:
  void SetUp() override {
    ctx.mode = kModeTraversal;
    ctx.reference = &fasta;
  }
  std::unique_ptr<Pairvex> build(std::vector<std::string> args) {
    runoutputs::removeAll();  // each construction stands for a run of its own
    // Stands in for the program name, the first word of argv. It goes in before the pointers are
    // taken, as inserting later would move the strings.
    args.insert(args.begin(), "Pairvex");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    // argv points into args, which is gone once build returns, so what the tests read from the
    // object later has to be its own copy.
    return std::make_unique<Pairvex>(&ctx, static_cast<int>(argv.size()), argv.data());
  }
  FastaReader fasta{std::string(KORV_TEST_DATA) + "/ref.fa"};
  AlgoContext ctx;
};

TEST_F(PairvexOptions, StructuralVariantSettingsReachTheCallerUnderTheirOwnNames) {
  std::vector<std::string> args = {"--merge_only", "--MinReadPairSupport", "7", "--syn_mode", "--tumor_sample", "T",
                                   "--min_mapq", "12", "--prune_factor", "3", "--sv_map_cmd", "true"};
  const char* const svRows[] = {"max_locus_gap", "min_read_support", "max_seq_padding", "min_mut_len",
                                "init_min_read_support", "min_maq_sv", "MinSVSize", "MaxSVSize", "MinMutLen",
                                "MinReadSupport", "InitMinMutLen", "InitMinReadSupport", "gaptolinit", "svtype",
                                "MinSVMatchedLen", "isize_margin", "normal_sample", "max_isize", "min_isize"};
  // A distinct value per row (numbers, which the caller's settings check accepts).
  auto valueOf = [&svRows](const char* k) {
    const std::string key = k;
    if (key == "svtype") return std::string("DEL");
    if (key == "normal_sample") return std::string("N");
    return std::to_string(100 + (std::find(std::begin(svRows), std::end(svRows), key) - std::begin(svRows)));
  };
  for (const char* k : svRows) {
    args.push_back(std::string("--") + k);
    args.push_back(valueOf(k));
  }
  args.push_back("out.vcf.gz");
  auto p = build(args);
  const SVParams params = p->svParams();
  ASSERT_TRUE(params.count("MinReadPairSupport"));
  EXPECT_STREQ(params.at("MinReadPairSupport"), "7");
  // Keys are case-sensitive, and the setting must not also appear under a differently spelled
  // name.
  EXPECT_FALSE(params.count("minReadPairSupport"));
  ASSERT_TRUE(params.count("syn_mode"));
  // An option that takes no value is present with a null pointer, so count has to be used to see
  // whether it was given.
  EXPECT_EQ(params.at("syn_mode"), nullptr);
  EXPECT_STREQ(params.at("tumor_sample"), "T");
  EXPECT_STREQ(params.at("min_mapq"), "12");
  for (const char* k : svRows) {
    ASSERT_TRUE(params.count(k)) << k;
    // valueOf returns a std::string, so this compares the text and not the pointers.
    EXPECT_EQ(params.at(k), valueOf(k));
  }
  // The four others are MinReadPairSupport, syn_mode, tumor_sample and min_mapq. An exact count
  // shows that nothing else leaks in, such as sv_map_cmd or merge_only.
  EXPECT_EQ(params.size(), std::size(svRows) + 4);
  EXPECT_FALSE(params.count("prune_factor"));
  EXPECT_EQ(p->smallSettings.at("prune_factor"), "3");
  // min_mapq goes to both callers, whereas prune_factor reaches only the small-variant settings
  // and MinReadPairSupport only the structural-variant ones.
  EXPECT_EQ(p->smallSettings.at("min_mapq"), "12");
  EXPECT_FALSE(p->smallSettings.count("MinReadPairSupport"));
  EXPECT_EQ(p->sv_map_cmd, "true");
  // Written anew, staged as the run's other outputs are.
  EXPECT_NE(p->files.svVcf, "out.vcf.gz_sv.vcf");
  EXPECT_EQ(runoutputs::finalName(p->files.svVcf), "out.vcf.gz_sv.vcf");
  EXPECT_EQ(p->sv_mask_ext, 1000);  // kept in syn mode

  auto bare = build({"--merge_only", "--tumor_sample", "T", "out.vcf"});
  EXPECT_FALSE(bare->svParams().count("MinReadPairSupport"));
  EXPECT_EQ(bare->sv_mask_ext, 0);  // nothing masked outside syn mode unless asked
  EXPECT_EQ(build({"--merge_only", "--tumor_sample", "T", "--sv_mask_ext", "250", "out.vcf"})->sv_mask_ext, 250);
}

TEST_F(PairvexOptions, BadCommandLines) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--merge_only", "--no_such_option", "1", "out.vcf"}, "Pairvex: unknown option --no_such_option"},
      {{"--merge_only", "a.vcf", "b.vcf"},
       "Pairvex: extra argument after output: 'b.vcf' follows the output 'a.vcf'; Pairvex takes one output, named "
       "last: remove the word, or give it after the option it belongs to"},
      {{"--merge_only"}, "Pairvex: missing output file"},
      {{"--merge_only", "--sv_mask_ext"}, "Pairvex: option --sv_mask_ext needs a value"},
      // The structural-variant caller's own refusals, made before any work and under this name.
      {{"--merge_only", "out.vcf"},
       "Pairvex: Structural-variant calling needs the tumour sample name (--tumor_sample)"},
      {{"--merge_only", "--tumor_sample", "T", "--MinSVSize", "x", "out.vcf"},
       "Pairvex: invalid MinSVSize x (must be an integer of at least 0)"},
      {{"--merge_only", "--tumor_sample", "T", "--svtype", "DEL,,INV", "out.vcf"}, "Pairvex: invalid svtype DEL,,INV (must be DEL, DUP, INV, FUS or ALL, comma-separated; -TYPE leaves one out)"},
      {{"--merge_only", "--tumor_sample", "T", "--sv_mask_ext", "-2", "out.vcf"}, "Pairvex: invalid sv_mask_ext -2 (must be an integer of at least -1)"},
  };
  for (const auto& c : cases) {
    try {
      build(c.args);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      // The whole message is compared, so a change of wording in the option checks has to be made
      // here as well.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Comes last because it changes the context for the rest of the test. The command line itself is
  // a good one, so the missing reference is what has to cause the refusal.
  ctx.reference = nullptr;
  EXPECT_THROW(build({"--merge_only", "--tumor_sample", "T", "out.vcf"}), std::invalid_argument);
}

}  // namespace
