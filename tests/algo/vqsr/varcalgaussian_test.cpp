// Mixture components: the density normaliser, the random start's use of the generator, the
// handling of matrices that are not positive definite, the repair of an empty component, and
// the linear algebra against scipy.
#include "algo/vqsr/varcalgaussian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "algo/vqsr/varcalrandom.h"
#include "testutil.h"

namespace {

// Drives the Gaussian components and the free functions for log-determinant, inverse and digamma
// directly, without any training. Each test builds its own objects and writes mean, covariance and
// responsibility sum straight into their fields before calling the method under test, so no state
// passes between tests. The expected values come from hand calculation, from a second generator
// stepped in parallel, or, in the last test, from a Python process that exchanges text files with
// the test.
TEST(VarCalGaussian, DenominatorOfADiagonalCovariance) {
  MultivariateGaussian g(2);
  g.sigma(0, 0) = 4;
  g.sigma(1, 1) = 9;
  // In two dimensions the constant is -(2/2)·log10(2π) = -0.79818, and the determinant is 4·9 =
  // 36, so the expected value is about -1.5763.
  EXPECT_NEAR(g.log10Denominator(), -0.798179868358115 - 0.5 * std::log10(36.0), 1e-14);
  g.prepareEvaluation();
  EXPECT_NEAR(g.sigmaInverse(0, 0), 0.25, 1e-15);
  EXPECT_NEAR(g.sigmaInverse(1, 1), 1.0 / 9, 1e-15);
}

TEST(VarCalGaussian, RandomStartDrawsAFixedNumberOfSteps) {
  for (int dim : {1, 3, 6}) {
    JavaUtil::Random rng(11), reference(11);
    MultivariateGaussian g(dim);
    g.initRandomMu(rng);
    // One call of next advances the state by one step however many bits it returns, so next(1)
    // serves as a step counter. A mean costs two steps per coordinate, 6 for dim 3.
    for (int i = 0; i < 2 * dim; ++i) reference.next(1);
    EXPECT_EQ(rng.state, reference.state) << dim;
    g.initRandomSigma(rng);
    // The reference carries on from the mean's steps. A covariance costs three steps per entry of
    // one triangle including the diagonal: 3·6 = 18 for dim 3.
    for (int i = 0; i < 3 * dim * (dim + 1) / 2; ++i) reference.next(1);
    EXPECT_EQ(rng.state, reference.state) << dim;
    for (double m : g.mu) EXPECT_TRUE(m >= -4 && m < 4);
    double logDet = 0;
    EXPECT_EQ(varcalCholeskyLogDet(g.sigma, true, &logDet), 0) << "a random covariance is positive definite";

    // Two components started from equal states are equal.
    JavaUtil::Random again(11);
    MultivariateGaussian h(dim);
    h.initRandomMu(again);
    h.initRandomSigma(again);
    EXPECT_EQ(h.mu, g.mu);
    EXPECT_EQ(h.sigma.v, g.sigma.v);
  }
}

TEST(VarCalGaussian, NonPositiveDefiniteCovarianceReportsAndStaysFinite) {
  BayesianMultivariateGaussian g(2, 20, 1, 0.001);
  g.sigma(0, 0) = 1;
  // The matrix {1, 2; 2, 1} has determinant -3. Its first pivot is 1 and its second 1 - 2·2 = -3,
  // hence info = 2 in the messages below.
  g.sigma(0, 1) = g.sigma(1, 0) = 2;
  g.sigma(1, 1) = 1;
  testing::internal::CaptureStderr();
  const double denominator = g.log10Denominator();
  g.prepareVariational(0.002);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Cholesky factorization failed (info = 2)\nCholesky factorization failed (info = 2)\n");
  EXPECT_TRUE(std::isfinite(denominator));
  EXPECT_TRUE(std::isfinite(g.cachedDenomLog10));
}

TEST(VarCalGaussian, RegularizeRepairsAnEmptyComponent) {
  BayesianMultivariateGaussian g(3, 20, 1, 0.001);
  // A responsibility sum of zero turns the weighted means and covariances into 0/0, which the NaN
  // values below imitate.
  g.probSum = 0;
  g.mu = {std::nan(""), std::nan(""), std::nan("")};
  for (double& x : g.sigma.v) x = std::nan("");
  EXPECT_TRUE(g.regularize(0.0001));
  EXPECT_EQ(g.probSum, 1e-20);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g.mu[static_cast<size_t>(i)], 0.0);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(g.sigma(i, j), i == j ? 0.0001 : 0.0);
  }
  // A singular covariance gets epsilon on the failing diagonal entries.
  BayesianMultivariateGaussian s(2, 20, 1, 0.001);
  // With a non-zero sum only the covariance needs repair. The matrix of ones has second pivot 1 -
  // 1·1 = 0, so only that diagonal entry must grow.
  s.probSum = 5;
  s.sigma(0, 0) = 1;
  s.sigma(0, 1) = s.sigma(1, 0) = 1;
  s.sigma(1, 1) = 1;
  EXPECT_TRUE(s.regularize(0.0001));
  EXPECT_DOUBLE_EQ(s.sigma(1, 1), 1.0001);
}

TEST(VarCalGaussian, DigammaPolesAreErrors) {
  EXPECT_THROW(varcalDigamma(0.0), std::exception);
  EXPECT_THROW(varcalDigamma(-2.0), std::exception);
  EXPECT_NEAR(varcalDigamma(1.0), -0.5772156649015329, 1e-15);
}

// 1000 random symmetric positive-definite matrices of order 1 to 10, and digamma over a range of
// arguments, against numpy and scipy (skipped where Debian's python3-scipy is not installed).
TEST(VarCalGaussian, LinearAlgebraAndDigammaAgreeWithScipy) {
  if (std::system("/usr/bin/python3 -c 'import scipy.special, numpy' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-scipy is not installed";
  }
  testutil::TempDir dir;
  const std::string input = dir.file("matrices.txt"), output = dir.file("expected.txt");
  JavaUtil::Random rng(2026);
  std::vector<VarCalMatrix> matrices;
  {
    std::ofstream out(input);
    // 17 significant digits carry a double through text unchanged, so both sides work on the same
    // matrices.
    out.precision(17);
    for (int m = 0; m < 1000; ++m) {
      const int n = 1 + m % 10;
      VarCalMatrix a(n), s(n);
      for (double& x : a.v) x = rng.nextDouble() * 2 - 1;
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          double sum = 0;
          for (int k = 0; k < n; ++k) sum += a(i, k) * a(j, k);
          // A·Aᵀ alone may be nearly singular. Adding 0.5 to the diagonal keeps every eigenvalue
          // at 0.5 or above, up to rounding, so the factorisation must succeed.
          s(i, j) = sum + (i == j ? 0.5 : 0.0);
        }
      }
      out << n;
      for (double x : s.v) out << ' ' << x;
      out << '\n';
      matrices.push_back(s);
    }
  }
  // The output has one line per matrix, log10 determinant first and then the inverse row by row,
  // followed by 399 digamma lines. The reading loops below rely on this order.
  const std::string script =
      "import numpy, scipy.special, sys\n"
      "out = open(sys.argv[2], 'w')\n"
      "for line in open(sys.argv[1]):\n"
      "    f = line.split(); n = int(f[0]); a = numpy.array([float(x) for x in f[1:]]).reshape(n, n)\n"
      "    sign, logdet = numpy.linalg.slogdet(a)\n"
      "    out.write(repr(logdet / numpy.log(10)) + ' ' + ' '.join(repr(x) for x in numpy.linalg.inv(a).ravel()) + '\\n')\n"
      "for i in range(1, 400):\n"
      "    out.write(repr(float(scipy.special.digamma(i * 0.37))) + '\\n')\n";
  {
    std::ofstream s(dir.file("check.py"));
    s << script;
  }
  testutil::check("/usr/bin/python3 " + dir.file("check.py") + " " + input + " " + output);
  std::ifstream expected(output);
  std::string line;
  for (const VarCalMatrix& s : matrices) {
    ASSERT_TRUE(std::getline(expected, line));
    std::istringstream f(line);
    double log10Det;
    f >> log10Det;
    double ours = 0;
    ASSERT_EQ(varcalCholeskyLogDet(s, true, &ours), 0);
    EXPECT_NEAR(ours, log10Det, 1e-10 * std::max(1.0, std::fabs(log10Det)));
    const VarCalMatrix inv = varcalInverse(s);
    double scale = 0;
    std::vector<double> want(inv.v.size());
    for (double& x : want) {
      f >> x;
      scale = std::max(scale, std::fabs(x));
    }
    // The error is measured against the largest entry of the inverse, because small entries can
    // lose relative precision through cancellation.
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(inv.v[k], want[k], 1e-10 * scale) << "order " << s.n;
  }
  for (int i = 1; i < 400; ++i) {
    ASSERT_TRUE(std::getline(expected, line));
    const double want = std::stod(line);
    // Digamma crosses zero near 1.46, close to the argument 4·0.37 = 1.48, so the tolerance
    // becomes absolute for values below 1.
    EXPECT_NEAR(varcalDigamma(i * 0.37), want, 1e-10 * std::max(1.0, std::fabs(want))) << i * 0.37;
  }
}

}  // namespace
