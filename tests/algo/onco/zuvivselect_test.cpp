/*
 * Checks the bit mask and margins that the rejection tests store in an allele, then the choice
 * among the alleles of a locus. The mask cases start from an allele that passes, change what one
 * test looks at and compare the whole mask, so a bit set by mistake shows up too. The locus
 * supplies site flags and read counts, the allele its own scores, and the parameters the limits.
 */
#include "algo/onco/zuvivselect.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

ZuvivFilterParams defaults() {
  // The values are matched to the fields by position alone, so a field inserted or moved in
  // ZuvivFilterParams needs the same change here.
  return ZuvivFilterParams{static_cast<double>(6.3f), false, true, 3, static_cast<double>(0.02f),
                           static_cast<double>(2.2f), static_cast<double>(5.5f), 2, 20, 0.03, 10, 3, 20,
                           static_cast<double>(0.9f), 2.0, 0.5f};
}

// An allele that passes every test with the defaults.
void passing(ZuvivLocusStats& ls, ZuvivAlleleStats& as) {
  // Clears the locus but not the allele: the caller must zero that first, since fields not set
  // below, such as contaminant_lod, are expected to be 0.
  memset(&ls, 0, sizeof ls);
  as.t_lod_fstar = 20;
  as.init_n_lod = 8;
  as.tumor_alt_fpir_median = as.tumor_alt_rpir_median = 40;
  as.tumor_alt_fpir_mad = as.tumor_alt_rpir_mad = 15;
  as.t_alt_max_mapq = 60;
  as.t_lod_fstar_forward = as.t_lod_fstar_reverse = 10;
  ls.total_reads = 50;
}

TEST(ZuvivSelect, EachRejectionTestSetsItsOwnBit) {
  // Several cases sit on a limit: 3 deletion reads fail and 2 pass, a quality sum of 21 fails and
  // 20 passes, a median of 10 fails and 11 passes, and 25 of the 50 reads at mapping quality 0
  // already fail. A tumour LOD of 6.2 also sets 0x4, because its lead over the contaminant LOD of
  // 0 is under 6.3, just as 20 against 14 is. A normal LOD of 5 fails at a dbSNP site, where the
  // limit is 5.5, and passes the ordinary 2.2.
  struct Case {
    const char* what;
    void (*change)(ZuvivLocusStats&, ZuvivAlleleStats&);
    uint32_t expected;
  } cases[] = {
      {"passes", [](ZuvivLocusStats&, ZuvivAlleleStats&) {}, 0},
      {"low tumour LOD", [](ZuvivLocusStats&, ZuvivAlleleStats& a) { a.t_lod_fstar = 6.2; }, 0x1 | 0x4},
      {"three deletion reads", [](ZuvivLocusStats& l, ZuvivAlleleStats&) { l.locus.delReads = 3; }, 0x2},
      {"two deletion reads", [](ZuvivLocusStats& l, ZuvivAlleleStats&) { l.locus.delReads = 2; }, 0},
      {"contamination", [](ZuvivLocusStats&, ZuvivAlleleStats& a) { a.contaminant_lod = 14; }, 0x4},
      {"germline dbSNP", [](ZuvivLocusStats& l, ZuvivAlleleStats& a) { l.locus.siteFlags = kSiteDbsnp; a.init_n_lod = 5; }, 0x8},
      {"dbSNP and COSMIC", [](ZuvivLocusStats& l, ZuvivAlleleStats& a) { l.locus.siteFlags = kSiteDbsnp | kSiteCosmic; a.init_n_lod = 5; }, 0},
      {"normal LOD", [](ZuvivLocusStats&, ZuvivAlleleStats& a) { a.init_n_lod = 2; }, 0x10},
      {"alt in normal", [](ZuvivLocusStats&, ZuvivAlleleStats& a) { a.n_alt_count = 2; a.n_alt_sum = 21; }, 0x20},
      {"alt in normal, low qualities", [](ZuvivLocusStats&, ZuvivAlleleStats& a) { a.n_alt_count = 2; a.n_alt_sum = 20; }, 0},
      {"clustered 10/3", [](ZuvivLocusStats&, ZuvivAlleleStats& a) { a.tumor_alt_fpir_median = 10; a.tumor_alt_fpir_mad = 3; }, 0x40},
      {"not clustered 11/3", [](ZuvivLocusStats&, ZuvivAlleleStats& a) { a.tumor_alt_fpir_median = 11; a.tumor_alt_fpir_mad = 3; }, 0},
      {"clustered on the reverse side", [](ZuvivLocusStats&, ZuvivAlleleStats& a) { a.tumor_alt_rpir_median = 2; a.tumor_alt_rpir_mad = 0; }, 0x40},
      {"no offsets", [](ZuvivLocusStats&, ZuvivAlleleStats& a) { a.tumor_alt_fpir_median = a.tumor_alt_fpir_mad = -1; }, 0},
      {"strand artifact", [](ZuvivLocusStats&, ZuvivAlleleStats& a) { a.power_to_detect_negative_strand_artifact = 0.95; a.t_lod_fstar_forward = 1; }, 0x80},
      {"weak strand, no power", [](ZuvivLocusStats&, ZuvivAlleleStats& a) { a.power_to_detect_negative_strand_artifact = 0.5; a.t_lod_fstar_forward = 1; }, 0},
      {"mapq0 region", [](ZuvivLocusStats& l, ZuvivAlleleStats&) { l.map_Q0_reads = 25; }, 0x100},
      {"low alt mapq", [](ZuvivLocusStats&, ZuvivAlleleStats& a) { a.t_alt_max_mapq = 19; }, 0x200},
      {"panel of normals", [](ZuvivLocusStats& l, ZuvivAlleleStats&) { l.locus.siteFlags = kSitePon; }, 0x400},
      {"panel of normals at COSMIC", [](ZuvivLocusStats& l, ZuvivAlleleStats&) { l.locus.siteFlags = kSitePon | kSiteCosmic; }, 0},
  };
  const ZuvivFilterParams p = defaults();
  for (const auto& c : cases) {
    ZuvivLocusStats ls;
    ZuvivAlleleStats as;
    memset(&as, 0, sizeof as);
    passing(ls, as);
    c.change(ls, as);
    zuvivRejectionTests(p, ls, as);
    EXPECT_EQ(as.failures, c.expected) << c.what;
  }
}

TEST(ZuvivSelect, PanelDetectionAndTumourOnlyRunsSkipTests) {
  ZuvivLocusStats ls;
  ZuvivAlleleStats as;
  memset(&as, 0, sizeof as);
  passing(ls, as);
  as.t_lod_fstar = 1;
  as.init_n_lod = -5;
  as.t_alt_max_mapq = 0;
  ls.locus.delReads = 10;
  ZuvivFilterParams p = defaults();
  // The normal LOD, mapping quality and deletion reads set above would each fail in an ordinary
  // run; here the tumour LOD bit alone may appear.
  p.detectPon = true;
  zuvivRejectionTests(p, ls, as);
  EXPECT_EQ(as.failures, 0x1u);
  p = defaults();
  p.hasNormal = false;
  p.contaminationFloor = 0;
  // Starts the second run from an empty mask. init_n_lod is still -5, so the absent normal is what
  // keeps 0x10 unset.
  as.failures = 0;
  as.t_lod_fstar = 20;
  ls.locus.delReads = 0;
  as.t_alt_max_mapq = 60;
  zuvivRejectionTests(p, ls, as);
  EXPECT_EQ(as.failures, 0u);  // no normal LOD test without a normal
  // The stored margins: the normal one against the dbSNP threshold at a dbSNP site.
  p = defaults();
  ls.locus.siteFlags = kSiteDbsnp | kSiteCosmic;
  as.init_n_lod = 6;
  zuvivRejectionTests(p, ls, as);
  // COSMIC lifts the germline rejection but not the stricter limit: the margin is 6 - 5.5 = 0.5,
  // not 6 - 2.2. The tolerance covers limits held as floats, such as 6.3f.
  EXPECT_NEAR(as.normalLodMargin, 6 - 5.5, 1e-6);
  EXPECT_NEAR(as.tumorLodMargin, 20 - 6.3, 1e-6);
}

TEST(ZuvivSelect, AlleleChoice) {
  ZuvivLocusStats ls;
  memset(&ls, 0, sizeof ls);
  ls.alleles[0].status = kAlleleReference;
  // C and T tie on init_t_lod: the later allele, T, is chosen.
  ls.alleles[1].init_t_lod = ls.alleles[3].init_t_lod = 9;
  ls.alleles[2].init_t_lod = 3;
  ls.alleles[1].t_lod_fstar = 7;
  // The choice goes by init_t_lod, not by t_lod_fstar, where allele 1 leads with 7. That allele
  // alone reaches 6.3, so no triallelic bit is set.
  EXPECT_EQ(zuvivChooseAllele(ls, 6.3), 3);
  EXPECT_EQ(ls.alleles[3].failures, 0u);
  // Two alleles reaching the tumour LOD make the site triallelic for every allele.
  ls.alleles[2].t_lod_fstar = 6.3;
  // Exactly 6.3 counts as reaching the limit, which makes two such alleles. The mark goes on all
  // four entries, the reference included, and leaves the choice at 3.
  EXPECT_EQ(zuvivChooseAllele(ls, 6.3), 3);
  for (auto& a : ls.alleles) EXPECT_EQ(a.failures, 0x800u);
  // With status 4 throughout no allele can be chosen, which is reported as -1.
  for (auto& a : ls.alleles) a.status = 4;
  EXPECT_EQ(zuvivChooseAllele(ls, 6.3), -1);
}

}  // namespace
