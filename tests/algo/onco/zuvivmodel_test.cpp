/*
 * Checks genotype likelihoods, the LOD of an allele fraction, median and deviation, and detection
 * power against values worked out separately. The likelihood models take a reference base, a read
 * base and a quality, and leave log10 terms for ten genotypes in the caller's array. The power
 * calculators need init before they are asked about a depth, as ZuvivTables is built before
 * fractionLod uses it.
 */
#include "algo/onco/zuvivmodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "algo/onco/zuvivpower.h"

namespace {

constexpr int A = 0, C = 1, G = 2;

TEST(ZuvivModel, DiploidGenotypeValuesAtQ30) {
  const VarAlleleDiploidModel plain(0.5, 0);
  double gl[10] = {0};
  plain.addBaseLikelihoods(A, A, 30, gl);
  // Quality 30 is an error of 0.001, shared equally by the three other bases. A read A thus has
  // 0.999 under AA, 0.001/3 under CC and the mean of the two, about 0.4997, under AC.
  EXPECT_NEAR(gl[genotypeIndex(A, A)], log10(1 - 0.001), 1e-12);
  EXPECT_NEAR(gl[genotypeIndex(A, A)], -0.0004, 1e-4);
  EXPECT_NEAR(gl[genotypeIndex(A, C)], log10(0.5 * (1 - 0.001) + 0.5 * 0.001 / 3), 1e-12);
  EXPECT_NEAR(gl[genotypeIndex(A, C)], -0.301, 1e-3);
  EXPECT_NEAR(gl[genotypeIndex(C, C)], log10(0.001 / 3), 1e-12);
  EXPECT_NEAR(gl[genotypeIndex(C, C)], -3.48, 1e-2);
}

TEST(ZuvivModel, CachedModelMatchesPlainModelAndQualityZeroAddsNothing) {
  for (double f : {0.5, 0.02, 0.3}) {
    const VarAlleleDiploidModel plain(f, 0);
    const VarAlleleDiploidModelWithCache cached(f, 0);
    for (int r = 0; r < 4; ++r)
      for (int b = 0; b < 4; ++b)
        for (int q : {0, 1, 13, 30, 60, 255, 256}) {
          double x[10] = {0}, y[10] = {0};
          plain.addBaseLikelihoods(r, b, q, x);
          cached.addBaseLikelihoods(r, b, q, y);
          for (int g = 0; g < 10; ++g) {
            ASSERT_DOUBLE_EQ(x[g], y[g]) << f << " " << r << b << " q" << q << " g" << g;
            // 256 has a zero low byte, so it must behave as quality 0 and leave the sums at 0.
            if ((q & 255) == 0) {
              ASSERT_NEAR(y[g], 0.0, 1e-15);
            }
          }
        }
  }
}

TEST(ZuvivModel, ContaminationModelScoresTheHeterozygoteByTheFraction) {
  const VarAlleleDiploidModelWithCache model(0.02, 0);
  const double e = pow(10.0, -3.0);
  double gl[10] = {0};
  model.addBaseLikelihoods(A, C, 30, gl);
  // The C read scores 0.98 * 0.001/3 + 0.02 * 0.999, about 0.0203 or -1.69 in log10. That lies
  // between the even mix (-0.30) and AA (-3.48), as the comparisons below require.
  EXPECT_NEAR(gl[genotypeIndex(A, C)], log10(0.98 * e / 3 + 0.02 * (1 - e)), 1e-12);
  double diploid[10] = {0};
  VarAlleleDiploidModel(0.5, 0).addBaseLikelihoods(A, C, 30, diploid);
  EXPECT_LT(gl[genotypeIndex(A, C)], diploid[genotypeIndex(A, C)]);
  EXPECT_GT(gl[genotypeIndex(A, C)], gl[genotypeIndex(A, A)]);
}

TEST(ZuvivModel, FractionLod) {
  ZuvivTables t;
  t.build(5);
  const uint32_t good = 0xf8 | kPeForward;
  const ZuvivPileupElement pile[] = {
      {good, 0, nullptr, A, 30}, {good, 0, nullptr, C, 30}, {good, 0, nullptr, C, 20}, {good, 0, nullptr, G, 30}};
  EXPECT_EQ(fractionLod(t, pile, 4, 0xf8, A, C, 0.0), 0.0);
  EXPECT_EQ(fractionLod(t, pile, 4, kPeReverse, A, C, 0.4), 0.0);
  EXPECT_EQ(fractionLod(t, pile, 0, 0, A, C, 0.4), 0.0);
  const double f = 0.5, e30 = 0.001, e20 = 0.01;
  // One term per read: the mix at f against the reference alone. The G read matches neither
  // allele, so it is e/3 on both sides and cancels; the others add about -0.30, 3.18 and 2.17, or
  // 5.05 together.
  const double expected = log10(f * e30 / 3 + (1 - f) * (1 - e30)) - log10(1 - e30) +
                          log10(f * (1 - e30) + (1 - f) * e30 / 3) - log10(e30 / 3) +
                          log10(f * (1 - e20) + (1 - f) * e20 / 3) - log10(e20 / 3);
  EXPECT_NEAR(fractionLod(t, pile, 4, 0xf8, A, C, f), expected, 1e-12);
}

TEST(ZuvivModel, MedianAndMad) {
  struct Case {
    std::vector<int> values;
    double median, mad;
  } cases[] = {
      {{}, -1, -1},
      {{7}, 7, 0},
      {{10, 2, 4}, 4, 2},
      {{1, 2, 3, 10}, 2.5, 1},
      {{5, 5, 5, 40, 41}, 5, 0},
  };
  for (auto& c : cases) {
    double m, d;
    // No values give -1 for both. For 1, 2, 3, 10 the median is 2.5, the distances are 0.5, 0.5,
    // 1.5 and 7.5, and their middle pair averages 1.
    medianAndMad(c.values, m, d);
    EXPECT_EQ(m, c.median);
    EXPECT_EQ(d, c.mad);
  }
}

// The calculators against an independent Python recomputation (tests/data/onco/power_ref.py)
// over depths 0..1100, which crosses the tabulated 1024 depths into the computed ones.
TEST(ZuvivPower, CalculatorsMatchExactBinomialSums) {
  const double e = static_cast<double>(0.001f);
  TumorPowerCalculator tumor;
  tumor.init(e, static_cast<double>(0.02f), static_cast<double>(6.3f), static_cast<double>(0.3f), 1024);
  NormalPowerCalculator normal, dbsnp;
  normal.init(e, static_cast<double>(2.2f), 1024);
  dbsnp.init(e, static_cast<double>(5.5f), 1024);
  StrandArtifactPowerCalculator strand;
  strand.init(e, 0, 2.0, 1024);
  std::ifstream in(KORV_TEST_DATA "/onco/power_ref.txt");
  ASSERT_TRUE(in.good());
  int n, rows = 0;
  double t, nn, nd, s1, s2;
  while (in >> n >> t >> nn >> nd >> s1 >> s2) {
    ++rows;
    ASSERT_NEAR(tumor.power(n), t, 1e-9) << n;
    ASSERT_NEAR(normal.power(n), nn, 1e-9) << n;
    ASSERT_NEAR(dbsnp.power(n), nd, 1e-9) << n;
    ASSERT_NEAR(strand.power(0.1, n), s1, 1e-9) << n;
    ASSERT_NEAR(strand.power(0.35, n), s2, 1e-9) << n;
  }
  // Reading stops at the first line that does not parse, so this count catches a reference table
  // cut short before depth 1100.
  EXPECT_EQ(rows, 1101);
  EXPECT_EQ(tumor.power(0), 0.0);
  EXPECT_EQ(strand.power(0.3, 0), 0.0);
  EXPECT_EQ(normal.power(0), 0.0);
}

TEST(ZuvivPower, ThresholdAtOrBelowZeroGivesFullPowerAndHighNullFractionNone) {
  int k = 0;
  double phi = 0;
  EXPECT_TRUE(minAlleleCountForLod(0.001, 0, 0, 10, k, phi));
  EXPECT_EQ(k, 0);
  // Needing 0 supporting reads is certain to be met, hence power 1.
  EXPECT_NEAR(detectionPower(10, k, phi, 0.3), 1.0, 1e-12);
  // With a null fraction of 1 no count out of 10 reaches 2.0, so the result is false and k is -1.
  EXPECT_FALSE(minAlleleCountForLod(0.001, 1.0, 2.0, 10, k, phi));
  EXPECT_EQ(k, -1);
  EXPECT_FALSE(minAlleleCountForLod(0.001, 0, 2.0, 0, k, phi));
}

}  // namespace
