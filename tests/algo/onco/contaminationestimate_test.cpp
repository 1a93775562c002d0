/*
 * Exercises the contamination estimate from input parsing to the final interval. Population text
 * and genotype columns are parsed first, and an event counter is checked at its borders. Base
 * counts per quality then go through siteLikelihoods, which fills one log likelihood per
 * contamination bin and the site's p, and estimateContamination turns a list of such sites into a
 * best bin with an interval. Bins run downwards: a higher bin number means less contamination.
 */
#include "algo/onco/contaminationestimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(ContaminationSites, PopulationInfoGivesMinorAlleleAndFrequency) {
  // The number belongs to the first letter. Above 0.5 that letter is the major allele and maf is 1
  // minus the number, so A,G=0.7 gives major A and maf 0.3; at 0.5 or below it is the minor allele
  // and the number stands.
  struct Case {
    const char* info;
    int ok;  // 1 read, 0 absent, -1 malformed
    char major, minor;
    double maf;
  } cases[] = {
      {"CEU={A,G=0.7}", 1, 'A', 'G', 0.3},
      {"CEU={A,G=0.2}", 1, 'G', 'A', 0.2},
      {"DP=3;CEU={C,T=0.5};X=1", 1, 'T', 'C', 0.5},
      {"CEU:{C,T=0.1}", 1, 'T', 'C', 0.1},  // any one character between key and brace
      {"CEU{C,T=0.1}", 0, 0, 0, 0},
      {"YRI={C,T=0.1}", 0, 0, 0, 0},
      {".", 0, 0, 0, 0},
      {"CEU={C,T}", -1, 0, 0, 0},            // no frequency
      {"CEU={CT=0.1}", -1, 0, 0, 0},         // no comma
      {"CEU={C,T=0.1", -1, 0, 0, 0},         // no closing brace
      {"CEU={C,T=abc}", -1, 0, 0, 0},
      {"CEU={C,T=0.1x}", -1, 0, 0, 0},
      {"CEU={C,T=1.5}", -1, 0, 0, 0},
      {"CEU={C,T=-0.2}", -1, 0, 0, 0},
      {"CEU={C,T=nan}", -1, 0, 0, 0},
      {"CEU={1,T=0.2}", -1, 0, 0, 0},
      {"CEU={C,T=0.1\r}", -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    PopulationSite s;
    ASSERT_EQ(parsePopulationInfo(c.info, "CEU", s), c.ok);
    if (c.ok != 1) continue;
    EXPECT_EQ(s.major, c.major);
    EXPECT_EQ(s.minor, c.minor);
    EXPECT_NEAR(s.maf, c.maf, 1e-12);
  }
}

TEST(ContaminationSites, OnlyAHomozygousAltGenotypeCountsPhasedOrNot) {
  // The genotype is found by the place of GT among the format keys, so GQ:GT with 30:1/1 reads the
  // second value. A sample with fewer values than keys is not homozygous, nor is a genotype of
  // three alleles.
  struct Case {
    const char* format;
    const char* sample;
    bool hom;
  } cases[] = {
      {"GT", "1/1", true},         {"GT:GQ", "1/1:30", true}, {"GQ:GT", "30:1/1", true},
      {"GT", "0/1", false},        {"GT", "1|1", true},       {"GT", "1/1/1", false},
      {"GT", "0|1", false},        {"GT", "1|0", false},      {"GT", "1|1|1", false},
      {"GQ", "30", false},         {"GT", "", false},         {"GQ:GT", "30", false},
      {"GT", "0/1\t1/1", false},  // only the first sample column is read
      {"GT", "1/1\t0/0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.sample);
    EXPECT_EQ(isHomAltGenotype(c.format, c.sample), c.hom);
  }
}

TEST(ContaminationSites, SparseEventsCountsEventsBeforeEachPosition) {
  SparseEvents e;
  // The end, 110, is dropped as an event along with 95 and 120, but can still be queried and
  // returns the full 3. Counting is strict: 101 has no event before it, 102 has one.
  e.init(100, 110, {95, 101, 104, 105, 110, 120});
  EXPECT_EQ(e.events(), (std::vector<uint32_t>{101, 104, 105}));
  const uint32_t expected[] = {0, 0, 1, 1, 1, 2, 3, 3, 3, 3, 3};
  for (uint32_t p = 100; p <= 110; ++p) EXPECT_EQ(e.getEventCntBefore(p), expected[p - 100]) << p;
  EXPECT_THROW(e.getEventCntBefore(99), std::out_of_range);
  EXPECT_THROW(e.getEventCntBefore(111), std::out_of_range);
}

TEST(ContaminationEstimate, MismatchTailMatchesScipyBetainc) {
  // 1 - scipy.special.betainc(mismatching + 1, matching + 1, 0.5).
  struct Case {
    // The value is also a binomial tail: for 7 and 3 it is the chance of at most 3 heads in 11
    // fair throws, 232 / 2048 = 0.11328125.
    uint64_t matching, mismatching;
    double p;
  } cases[] = {
      {0, 0, 0.5},
      {30, 30, 0.50000000000000022},
      {50, 0, 4.4408920985006262e-16},
      {0, 50, 0.99999999999999956},
      {7, 3, 0.11328125},
      {80, 120, 0.99766997401268009},
      {520, 500, 0.26569472831528151},
      {1900, 2000, 0.94532590914700287},
      {1000, 0, 1.1102230246251565e-16},
      {0, 1000, 1},
      {45, 2, 4.1815439999481896e-12},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(mismatchAtLeastHalf(c.matching, c.mismatching), c.p, 1e-12 * c.p + 1e-15) << c.matching;
}

TEST(ContaminationEstimate, SiteLikelihoodsFollowTheMixtureOfSampleAndPopulation) {
  EXPECT_EQ(contaminationBins(0.1), 1001);
  EXPECT_EQ(contaminationBins(1), 101);
  ContaminationData d;
  d.basesMatching = 2;
  d.basesMismatching = 1;
  std::vector<uint32_t> minor(41, 0), major(41, 0);
  // The index is a base quality and the value a count of bases: two minor-allele bases of quality
  // 30, then one major-allele base of quality 20.
  minor[30] = 2;
  major[20] = 1;
  const double f = 0.25;
  siteLikelihoods(d, 101, f, minor, major);
  ASSERT_EQ(d.likelihoods.size(), 101u);
  for (int j : {0, 37, 100}) {
    // c is the contamination fraction of bin j, 1 at bin 0 and 1/101 at bin 100. The errors follow
    // from the qualities as 10^(-q/10).
    const double c = 1 - j / 101.0, e30 = 1e-3, e20 = 1e-2;
    const double want = 2 * std::log((1 - c) * (1 - e30) + c * ((1 - e30) * f + (1 - f) * e30 / 3)) +
                        std::log((1 - c) * e20 / 3 + c * ((e20 / 3) * f + (1 - f) * (1 - e20)));
    EXPECT_NEAR(d.likelihoods[j], want, 1e-12) << j;
  }
  EXPECT_NEAR(d.populationFit, 2 * std::log(1e-3) + std::log(f + 1e-2), 1e-12);
  EXPECT_NEAR(d.p, mismatchAtLeastHalf(2, 1), 1e-15);
}

// Sites with the sample's allele only, or half contaminated, at 50 bases of quality 30.
std::vector<std::unique_ptr<ContaminationData>> makeSites(int clean, int mixed, int bins) {
  std::vector<std::unique_ptr<ContaminationData>> v;
  for (int i = 0; i < clean + mixed; ++i) {
    auto d = std::make_unique<ContaminationData>();
    d->contig = "chr1";
    d->position = static_cast<uint32_t>(i);
    std::vector<uint32_t> minor(31, 0), major(31, 0);
    // Contaminated sites sit at the end of the vector; the trimming test relies on this when it
    // overwrites p from the back.
    const bool half = i >= clean;
    minor[30] = half ? 25 : 50;
    major[30] = half ? 25 : 0;
    d->basesMatching = minor[30];
    d->basesMismatching = major[30];
    siteLikelihoods(*d, bins, 0.3, minor, major);
    v.push_back(std::move(d));
  }
  return v;
}

ContaminationEstimate run(std::vector<std::unique_ptr<ContaminationData>>& v, const EstimateParams& p) {
  std::vector<ContaminationData*> raw;
  for (auto& d : v) raw.push_back(d.get());
  return estimateContamination(raw, p);
}

TEST(ContaminationEstimate, CleanSitesGiveTheSmallestBinWithAOneBinInterval) {
  EstimateParams p;
  auto v = makeSites(400, 0, p.bins);
  const ContaminationEstimate e = run(v, p);
  // Bin 1000 of 1001 is a fraction of 1/1001, printed as 0.100 percent, and bin 999 is 2/1001,
  // printed as 0.200. The lower bin therefore gives the upper end of the interval.
  EXPECT_EQ(e.bestBin, 1000);
  EXPECT_EQ(e.lowBin, 999);
  EXPECT_EQ(e.highBin, 1000);
  char row[128];
  snprintf(row, sizeof row, "%3.3f\t%3.3f\t%3.3f\t%3.3f", e.contamination, e.width, e.low, e.high);
  EXPECT_STREQ(row, "0.100\t0.100\t0.100\t0.200");
  EXPECT_EQ(e.sites, 400);
}

TEST(ContaminationEstimate, TrimsAtMostAFractionOfTheSitesWithTheHighestP) {
  // Contaminated sites have p = 0.5 (not trimmed); sites made to look like a different
  // individual (p above the threshold) are trimmed up to floor(n * trim_frac).
  struct Case {
    // The counts fit a trim fraction of 0.01: 150 sites allow one and 99 allow none. 200 and 300
    // sites would allow two and three, but have just one and two suspicious ones.
    int sites, suspicious, trimmed;
  } cases[] = {{150, 3, 1}, {99, 3, 0}, {200, 1, 1}, {300, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sites);
    EstimateParams p;
    p.bins = 101;
    auto v = makeSites(c.sites - c.suspicious, c.suspicious, p.bins);
    for (int i = 0; i < c.suspicious; ++i) v[c.sites - 1 - i]->p = 0.99 - i * 0.01;
    const ContaminationEstimate e = run(v, p);
    EXPECT_EQ(e.sites, c.sites - c.trimmed);
  }
}

TEST(ContaminationEstimate, IntervalGrowsTowardsTheHeavierSideAndCoversTheBestBin) {
  EstimateParams p;
  auto v = makeSites(30, 1, p.bins);
  const ContaminationEstimate e = run(v, p);
  EXPECT_LE(e.lowBin, e.bestBin);
  EXPECT_GE(e.highBin, e.bestBin);
  EXPECT_GT(e.highBin - e.lowBin, 1);
  EXPECT_NEAR(e.width, e.high - e.low, 1e-12);
  EXPECT_GT(e.contamination, 0.5);
  EXPECT_LT(e.contamination, 10);
}

TEST(ContaminationEstimate, WeightsThatAreNotNumbersFailInsteadOfGivingAnEstimate) {
  EstimateParams p;
  p.bins = 11;
  auto v = makeSites(3, 0, p.bins);
  // Minus infinity added to a finite log likelihood stays minus infinity, so one such site drags
  // the total of each bin there and leaves no usable weights. The length has to match p.bins.
  v[0]->likelihoods.assign(11, -std::numeric_limits<double>::infinity());
  try {
    run(v, p);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "error in compute contanmination error bar");
  }
}

}  // namespace
