#include "base/log10.h"
#include "base/log10sumentry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLog10OfE = 0.4342944819032518;

// What another module's static initialiser sees: taken before main, in a different library from
// the one that defines the tables, in an unspecified order relative to it.
struct StartupView {
  size_t intSize, factorialSize, sumSize;
  size_t intSizeF, factorialSizeF, sumSizeF;
  double addOfEquals;
  float addOfEqualsF;
  double factorial200, factorial201;
};

StartupView takeStartupView() {
  const Log10Tables<double>& t = log10Tables();
  const Log10Tables<float>& f = log10TablesF();
  return {t.log10IntTable.size(), t.log10FactorialTable.size(), t.log10SumTable.size(),
          f.log10IntTable.size(), f.log10FactorialTable.size(), f.log10SumTable.size(),
          log10AddApprox(0.0, 0.0), log10AddApproxF(0.0f, 0.0f),
          log10Factorial(200), log10Factorial(201)};
}

const StartupView kAtStartup = takeStartupView();

// Equal as values, where NaN matches NaN and infinities must match exactly.
void expectValue(double actual, double expected, double tol) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else if (std::isinf(expected)) {
    EXPECT_EQ(actual, expected);
  } else {
    EXPECT_NEAR(actual, expected, tol);
  }
}

// log10(1 + 10^-x) without cancellation.
double exactCorrection(double x) { return std::log1p(std::pow(10.0, -x)) / std::log(10.0); }

// A gap whose scaling by the table resolution is exactly `scaled` in double arithmetic.
double gapScalingTo(double scaled) {
  for (int dir = -1; dir <= 1; dir += 2) {
    double d = scaled / 10000.0;
    for (int i = 0; i < 100; ++i, d = std::nextafter(d, dir * kInf))
      if (d * 10000.0 == scaled) return d;
  }
  ADD_FAILURE() << "no double gap scales to " << scaled;
  return 0;
}

TEST(Log10Tables, AreFilledBeforeMainWithTheirStartupSizes) {
  EXPECT_EQ(kAtStartup.intSize, 201u);
  EXPECT_EQ(kAtStartup.factorialSize, 201u);
  EXPECT_EQ(kAtStartup.sumSize, 80001u);
  EXPECT_EQ(kAtStartup.intSizeF, 201u);
  EXPECT_EQ(kAtStartup.factorialSizeF, 201u);
  EXPECT_EQ(kAtStartup.sumSizeF, 80001u);
  EXPECT_EQ(kAtStartup.addOfEquals, std::log10(2.0));
  EXPECT_EQ(kAtStartup.addOfEqualsF, static_cast<float>(std::log10(2.0)));
  EXPECT_EQ(kAtStartup.factorial200, log10Tables().log10FactorialTable[200]);
  EXPECT_EQ(kAtStartup.factorial201, std::lgamma(202.0) * kLog10OfE);
}

TEST(Log10Tables, EntriesMatchTheirDefinitions) {
  const Log10Tables<double>& t = log10Tables();
  const Log10Tables<float>& f = log10TablesF();
  EXPECT_EQ(t.log10SumTable[0], std::log10(2.0));
  EXPECT_EQ(f.log10SumTable[0], static_cast<float>(std::log10(2.0)));
  for (int k : {1, 2, 3, 10, 4999, 12345, 30103, 79999, 80000}) {
    const double x = k / 10000.0;
    EXPECT_NEAR(t.log10SumTable[k], exactCorrection(x), 1e-15) << k;
    EXPECT_EQ(f.log10SumTable[k], static_cast<float>(t.log10SumTable[k])) << k;
  }
  EXPECT_EQ(t.log10IntTable[0], -kInf);
  EXPECT_EQ(f.log10IntTable[0], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(t.log10FactorialTable[0], 0.0);
  EXPECT_EQ(f.log10FactorialTable[0], 0.0f);
  double factorial = 0;
  for (int i = 1; i <= 200; ++i) {
    factorial += std::log10(static_cast<double>(i));
    EXPECT_EQ(t.log10IntTable[i], std::log10(static_cast<double>(i))) << i;
    EXPECT_EQ(t.log10FactorialTable[i], factorial) << i;
    EXPECT_EQ(f.log10IntTable[i], static_cast<float>(t.log10IntTable[i])) << i;
  }
  EXPECT_NEAR(t.log10FactorialTable[200], std::lgamma(201.0) * kLog10OfE, 1e-10);
}

// The sum tables are written into the program by the build: every entry has the bits this
// process's own library gives, as when each run computed them.
TEST(Log10Tables, SumEntriesAreTheLibrarysOwnBits) {
  const Log10Tables<double>& t = log10Tables();
  const Log10Tables<float>& f = log10TablesF();
  ASSERT_EQ(t.log10SumTable.size(), 80001u);
  ASSERT_EQ(f.log10SumTable.size(), 80001u);
  int differ = 0, differF = 0;
  for (int k = 0; k <= 80000; ++k) {
    const double e = log10_detail::sumEntry(k);
    differ += std::memcmp(&t.log10SumTable[k], &e, sizeof e) != 0;
    const float ef = static_cast<float>(e);
    differF += std::memcmp(&f.log10SumTable[k], &ef, sizeof ef) != 0;
  }
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(differF, 0);
}

// The gap is rounded to the nearest multiple of h = 1e-4, so the argument error is at most h/2
// and the result error at most h/2 times the largest slope of log10(1 + 10^-x) over that half
// step. The slope is 10^-x / (1 + 10^-x): 1/2 at x = 0 (the worst case, 2.5e-5), falling
// tenfold per unit of x. Testing this local bound rather than the global 2.5e-5 also catches an
// index off by one at large gaps, where a fixed bound would be far too loose to notice. At and
// beyond the cut-off the error is exactly the dropped correction.
TEST(Log10AddApprox, StaysWithinHalfAStepOfTheExactSumOverADenseSweepOfGaps) {
  const double his[] = {0.0, -3.7, 12.25, -250.5};
  for (double hi : his) {
    double worst = 0;
    for (int j = 0; j * 1.37e-5 < 10.0; ++j) {
      const double lo = hi - j * 1.37e-5;
      const double gap = hi - lo;
      const double exact = hi + exactCorrection(gap);
      const double slack = 1e-13 + 4 * DBL_EPSILON * std::fabs(hi);
      const double steepest = std::pow(10.0, -(gap - 0.5e-4));
      const double bound = gap >= 8.0 ? exactCorrection(gap) : 0.5e-4 * steepest / (1 + steepest);
      const double err = std::fabs(log10AddApprox(hi, lo) - exact);
      ASSERT_LE(err, bound + slack) << "hi " << hi << " gap " << gap;
      ASSERT_EQ(log10AddApprox(lo, hi), log10AddApprox(hi, lo));
      if (err > worst) worst = err;
    }
    EXPECT_LE(worst, 2.5e-5 + 1e-12);
  }
}

TEST(Log10AddApprox, EdgeValues) {
  const double belowCutoff = std::nextafter(8.0, 0.0);
  const double t80000 = log10Tables().log10SumTable[80000];
  struct Case {
    double a, b, expected;
  } cases[] = {
      {0, 0, std::log10(2.0)},
      {-5.5, -5.5, -5.5 + std::log10(2.0)},
      {0, -8, 0},  // the cut-off returns the larger value exactly
      {-8, 0, 0},
      {0, -belowCutoff, t80000},  // just below it the last entry still applies
      {3, -20, 3},
      {-kInf, 2.5, 2.5},
      {2.5, -kInf, 2.5},
      {-kInf, -kInf, -kInf},
      {-DBL_MAX, 0, 0},  // the lowest finite value is a value, not a missing term
      {-DBL_MAX, -DBL_MAX, -DBL_MAX},
      {-DBL_MAX, -kInf, -DBL_MAX},
      {kInf, 0, kInf},
      {kInf, kInf, kInf},
      // NaN must come back as NaN, never turn into a table index.
      {kNaN, 0, kNaN},
      {0, kNaN, kNaN},
      {kNaN, kNaN, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
    expectValue(log10AddApprox(c.a, c.b), c.expected, 0);
  }

  constexpr float kInfF = std::numeric_limits<float>::infinity();
  const float belowCutoffF = std::nextafter(8.0f, 0.0f);
  struct CaseF {
    float a, b, expected;
  } casesF[] = {
      {0, 0, static_cast<float>(std::log10(2.0))},
      {0, -8, 0},
      {-8, 0, 0},
      {0, -belowCutoffF, log10TablesF().log10SumTable[80000]},
      {-kInfF, 2.5f, 2.5f},
      {2.5f, -kInfF, 2.5f},
      {-kInfF, -kInfF, -kInfF},
      {-FLT_MAX, 0, 0},
      {-FLT_MAX, -FLT_MAX, -FLT_MAX},
      {-FLT_MAX, -kInfF, -FLT_MAX},
      {kInfF, kInfF, kInfF},
      {std::nanf(""), 0, std::nanf("")},
      {0, std::nanf(""), std::nanf("")},
  };
  for (const CaseF& c : casesF) {
    SCOPED_TRACE(testing::Message() << "float " << c.a << " + " << c.b);
    expectValue(log10AddApproxF(c.a, c.b), c.expected, 0);
  }
  EXPECT_EQ(log10AddApprox(-kInf, 1.0, -kInf), 1.0);
  EXPECT_NEAR(log10AddApprox(0.0, 0.0, 0.0), std::log10(3.0), 5e-5);
}

TEST(Log10AddApprox, ExactHalfStepsRoundUp) {
  const Log10Tables<double>& t = log10Tables();
  const Log10Tables<float>& f = log10TablesF();
  const struct {
    double scaled;
    int entry;
  } cases[] = {{0.5, 1}, {12345.5, 12346}, {79999.5, 80000}};
  for (const auto& c : cases) {
    const double gap = gapScalingTo(c.scaled);
    ASSERT_LT(gap, 8.0);
    EXPECT_EQ(log10AddApprox(0.0, -gap), t.log10SumTable[c.entry]) << c.scaled;
    EXPECT_NE(t.log10SumTable[c.entry], t.log10SumTable[c.entry - 1]);
    // The float twin rounds the float gap widened to double the same way.
    const float gapF = static_cast<float>(gap);
    const int entryF = static_cast<int>(static_cast<double>(gapF) * 10000.0 + 0.5);
    EXPECT_EQ(log10AddApproxF(0.0f, -gapF), f.log10SumTable[entryF]) << c.scaled;
  }
}

// Pairs whose difference is exact in float, so both twins read the same entry and differ only by
// the float rounding of that entry and of the final addition.
TEST(Log10AddApprox, FloatTwinAgreesWithinFloatPrecision) {
  for (double hi : {0.0, -2.5, 3.75, -40.125}) {
    for (int j = 0; j < 9 * 1024; ++j) {
      const double lo = hi - j / 1024.0;
      const double d = log10AddApprox(hi, lo);
      const float f = log10AddApproxF(static_cast<float>(hi), static_cast<float>(lo));
      ASSERT_NEAR(f, d, FLT_EPSILON * (std::fabs(d) + 1)) << hi << " " << lo;
    }
  }
}

TEST(Log10SumOfPowers, RangesOfValues) {
  const struct {
    std::vector<double> values;
    double expected;
  } cases[] = {
      {{}, -kInf},
      {{-7.25}, -7.25},
      {{-kInf, -kInf, -kInf}, -kInf},
      {{-kInf, 1.5}, 1.5},
      {{0, 0}, std::log10(2.0)},
      {{-1, -2, -3}, std::log10(0.111)},
      {{300, 300}, 300 + std::log10(2.0)},          // overflows without the shift to the maximum
      {{-400, -400, -400}, -400 + std::log10(3.0)},  // would underflow
  };
  for (const auto& c : cases) {
    const double* b = c.values.data();
    const double* e = b + c.values.size();
    expectValue(log10SumOfPowers(b, e), c.expected, 1e-12);
    std::vector<float> fv(c.values.begin(), c.values.end());
    expectValue(log10SumOfPowersF(fv.data(), fv.data() + fv.size()), c.expected,
                4 * FLT_EPSILON * (std::fabs(c.expected) + 1));
  }
  const double single = -7.25;
  EXPECT_EQ(log10SumOfPowers(&single, &single + 1), single);  // exactly, not just nearly

  const std::vector<double> v = {5, 0, 0, 9};
  EXPECT_NEAR(log10SumOfPowers(v, 1, 3), std::log10(2.0), 1e-12);
  EXPECT_EQ(log10SumOfPowers(v, 2, 2), -kInf);
  EXPECT_EQ(log10SumOfPowers(v, 3), 9.0);
  EXPECT_NEAR(log10SumOfPowers(v, 0), std::log10(1e9 + 1e5 + 2), 1e-12);
  const std::vector<float> vf = {5, 0, 0, 9};
  EXPECT_NEAR(log10SumOfPowersF(vf, 1, 3), std::log10(2.0), 1e-6);
  EXPECT_EQ(log10SumOfPowersF(vf, 3), 9.0f);
}

// The plain definitions, with a library power for every element, which the shared routines must
// reproduce bit for bit (callers' outputs depend on the exact bits).
template <typename T>
T plainSumOfPowers(const std::vector<T>& v) {
  if (v.empty()) return -std::numeric_limits<T>::infinity();
  T max = v[0];
  for (T x : v)
    if (x > max) max = x;
  if (max < -std::numeric_limits<T>::max()) return max;
  T sum = 0;
  for (T x : v) sum += static_cast<T>(std::pow(T(10), static_cast<T>(x - max)));
  return static_cast<T>(std::log10(sum)) + max;
}

template <typename T>
bool sameBits(T a, T b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(Log10SumOfPowers, MatchThePlainDefinitionBitForBit) {
  const std::vector<std::vector<double>> cases = {
      {-7.25},          {0.0},           {-0.0},        {-0.0, 0.0},      {0.0, -0.0},     {-3.1, -3.1},
      {-3.1, -0.7},     {-0.7, -3.1},    {-1e6, -0.4},  {-0.4, -1e6},     {-2, -2, -2.5},  {-kInf, -2.5},
      {-2.5, -kInf},    {kInf, -1},      {-1, kInf},    {kInf, kInf},     {kNaN, -1},      {-1, kNaN},
      {-1.3, -0.2, -0.2, -9.9, -400.1},  {310, 309.5},  {1e-300, 0.0},    {-5e-324, -4.9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size() << " values from " << c[0]);
    const double sum = log10SumOfPowers(c.data(), c.data() + c.size());
    EXPECT_TRUE(sameBits(sum, plainSumOfPowers(c))) << sum << " " << plainSumOfPowers(c);
    std::vector<float> f(c.begin(), c.end());
    const float sumF = log10SumOfPowersF(f.data(), f.data() + f.size());
    EXPECT_TRUE(sameBits(sumF, plainSumOfPowers(f))) << sumF << " " << plainSumOfPowers(f);
    // In log10 output, normalisation subtracts that same sum from every element.
    std::vector<double> v = c;
    normalizeLog10(v, true, false);
    if (std::isfinite(sum)) {
      for (size_t i = 0; i < c.size(); ++i) EXPECT_TRUE(sameBits(v[i], c[i] - sum)) << i;
    }
  }
}

TEST(NormalizeLog10, OutputModes) {
  const double h = std::log10(0.5);
  const double q = -std::log10(4.0);
  const struct {
    std::vector<double> in;
    bool log10Output, maxOnly;
    std::vector<double> out;
  } cases[] = {
      {{0, 0}, false, false, {0.5, 0.5}},
      {{0, 0}, true, false, {h, h}},
      {{-3, -1}, false, true, {-2, 0}},
      {{-3, -1}, true, true, {-2, 0}},  // maxOnly wins
      {{-2 + std::log10(2.0), -2 + std::log10(3.0), -2 + std::log10(5.0)},
       false,
       false,
       {0.2, 0.3, 0.5}},
      {{500, 500}, false, false, {0.5, 0.5}},
      {{-kInf, 0}, false, false, {0, 1}},
      {{-kInf, 0}, true, false, {-kInf, 0}},
      {{-kInf, 0}, false, true, {-kInf, 0}},
      // Nothing favours any value: the limit of equal values, never NaN.
      {{-kInf, -kInf, -kInf, -kInf}, false, true, {0, 0, 0, 0}},
      {{-kInf, -kInf, -kInf, -kInf}, true, false, {q, q, q, q}},
      {{-kInf, -kInf, -kInf, -kInf}, false, false, {0.25, 0.25, 0.25, 0.25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case with " << c.in.size() << " values, log10Output "
                                    << c.log10Output << ", maxOnly " << c.maxOnly << ", first "
                                    << c.in[0]);
    std::vector<double> v = c.in;
    normalizeLog10(v, c.log10Output, c.maxOnly);
    std::vector<float> vf(c.in.begin(), c.in.end());
    normalizeLog10F(vf, c.log10Output, c.maxOnly);
    // Float inputs carry an absolute error proportional to their size, and it survives the shift.
    double magnitude = 1;
    for (double x : c.in)
      if (std::isfinite(x)) magnitude = std::max(magnitude, std::fabs(x));
    for (size_t i = 0; i < v.size(); ++i) {
      expectValue(v[i], c.out[i], 1e-12);
      expectValue(vf[i], c.out[i], 8 * FLT_EPSILON * magnitude);
    }
  }
  // An empty range touches nothing, including its neighbours.
  std::vector<double> v = {-1, -2};
  normalizeLog10(v.data() + 1, v.data() + 1, false, false);
  EXPECT_EQ(v, (std::vector<double>{-1, -2}));
  normalizeLog10(v.data(), v.data() + 1, false, false);
  EXPECT_EQ(v, (std::vector<double>{1, -2}));
}

TEST(Log10OfInt, TableAndBeyond) {
  const size_t size = log10Tables().log10IntTable.size();
  const struct {
    int n;
    double expected;
  } cases[] = {{0, -kInf}, {-1, kNaN}, {-100000, kNaN}, {1, 0},
               {10, 1},    {100, 2},    {1000, 3},       {1 << 30, 30 * std::log10(2.0)}};
  for (const auto& c : cases) {
    expectValue(log10OfInt(c.n), c.expected, 1e-12);
    expectValue(log10OfIntF(c.n), c.expected, 2e-7);
  }
  EXPECT_EQ(log10OfInt(1000), 3.0);
  EXPECT_EQ(log10Tables().log10IntTable.size(), size);  // reading beyond never grows
}

TEST(Log10Factorial, TableThenLogGammaUntilGrown) {
  const Log10Tables<double>& t = log10Tables();
  const Log10Tables<float>& f = log10TablesF();
  expectValue(log10Factorial(-1), kNaN, 0);
  expectValue(log10FactorialF(-1), kNaN, 0);
  EXPECT_EQ(log10Factorial(0), 0.0);
  EXPECT_EQ(log10Factorial(5), t.log10FactorialTable[5]);
  EXPECT_NEAR(log10Factorial(5), std::log10(120.0), 1e-14);
  EXPECT_EQ(log10Factorial(200), t.log10FactorialTable[200]);

  // The float table is a float running sum: it drifts by at most half an ulp per step.
  for (int i = 1; i <= 200; ++i)
    ASSERT_NEAR(log10FactorialF(i), log10Factorial(i), i * FLT_EPSILON * log10Factorial(i)) << i;

  const int n = static_cast<int>(t.log10FactorialTable.size());
  const int nf = static_cast<int>(f.log10FactorialTable.size());
  EXPECT_EQ(log10Factorial(n), std::lgamma(n + 1.0) * kLog10OfE);
  EXPECT_EQ(log10FactorialF(nf), static_cast<float>(std::lgamma(nf + 1.0) * kLog10OfE));

  growLog10Tables(n + 20);
  growLog10TablesF(nf + 20);
  ASSERT_EQ(t.log10IntTable.size(), static_cast<size_t>(n + 20));
  ASSERT_EQ(t.log10FactorialTable.size(), static_cast<size_t>(n + 20));
  ASSERT_EQ(f.log10FactorialTable.size(), static_cast<size_t>(nf + 20));
  for (int i = n; i < n + 20; ++i) {
    EXPECT_EQ(t.log10IntTable[i], std::log10(static_cast<double>(i)));
    EXPECT_EQ(t.log10FactorialTable[i], t.log10FactorialTable[i - 1] + t.log10IntTable[i]);
    EXPECT_EQ(log10Factorial(i), t.log10FactorialTable[i]);
    EXPECT_NEAR(log10Factorial(i), std::lgamma(i + 1.0) * kLog10OfE, 1e-9);
  }
  for (int i = nf; i < nf + 20; ++i)
    EXPECT_EQ(f.log10FactorialTable[i], f.log10FactorialTable[i - 1] + f.log10IntTable[i]);

  growLog10Tables(5);  // never shrinks
  growLog10Tables(-1);
  EXPECT_EQ(t.log10IntTable.size(), static_cast<size_t>(n + 20));
}

// Reference: the product of (n - k + i) / i, summed in logarithms.
double referenceChoose(int n, int k) {
  long double s = 0;
  for (int i = 1; i <= k; ++i) s += std::log10(static_cast<long double>(n - k + i) / i);
  return static_cast<double>(s);
}

TEST(Log10Choose, CoefficientsAndOutOfRange) {
  const struct {
    int n, k;
    double expected;
  } cases[] = {
      {5, 6, kNaN},   {5, -1, kNaN}, {-1, 0, kNaN},  {-3, -5, kNaN},
      {0, 0, 0},      {5, 0, 0},     {5, 5, 0},      {5, 2, 1},
      {10, 3, std::log10(120.0)},    {200, 100, referenceChoose(200, 100)},
      {1000, 500, referenceChoose(1000, 500)},  // beyond the table: log-gamma
      {1000, 3, referenceChoose(1000, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " choose " << c.k);
    expectValue(log10Choose(c.n, c.k), c.expected, 1e-9);
    // The float form subtracts float factorials, so its error follows log10(n!), not the result.
    const double scale = c.n > 0 ? log10Factorial(c.n) + 1 : 1;
    expectValue(log10ChooseF(c.n, c.k), c.expected, 4 * FLT_EPSILON * scale);
  }
}

TEST(Log10BinomialProbability, ProbabilitiesAndDegenerateOnes) {
  const struct {
    unsigned n;
    int k;
    double log10p, expected;
  } cases[] = {
      {10, 3, std::log10(0.5), std::log10(120.0 / 1024.0)},
      {4, 2, -1, std::log10(6 * 0.01 * 0.81)},
      {0, 0, std::log10(0.3), 0},
      {5, 2, 0, -kInf},      // p = 1: fewer than n successes is impossible
      {5, 5, 0, 0},          // ... and n successes certain
      {5, 0, -kInf, 0},      // p = 0: no success is certain
      {5, 1, -kInf, -kInf},  // ... any success impossible
      {5, 5, 5e-19, 0},      // rounding noise above certainty still means p = 1
      {5, 2, 5e-19, -kInf},
      {5, 2, 1e-17, kNaN},  // a probability above one
      {5, 2, 0.3, kNaN},
      {5, 6, std::log10(0.5), kNaN},
      {5, -1, std::log10(0.5), kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " k " << c.k << " log10p " << c.log10p);
    expectValue(log10BinomialProbability(c.n, c.k, c.log10p), c.expected, 1e-12);
    const float log10pF = static_cast<float>(c.log10p);
    expectValue(log10BinomialProbabilityF(c.n, c.k, log10pF), c.expected, 1e-5);
  }
  EXPECT_EQ(log10BinomialProbability(5, 5, 1e-18), 0.0);  // the bound itself is still allowed
}

}  // namespace
