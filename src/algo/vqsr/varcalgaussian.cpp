/*
 * Does the arithmetic of one Gaussian cluster: random start, density evaluation and the
 * variational Bayes update. An update runs resetAccumulators, then finishMu, then finishSigma,
 * with the per-part sums filled in between; finishSigma relies on the weights and the wishartTerm
 * that finishMu leaves behind. Density evaluation reads only mu, sigmaInverse and
 * cachedDenomLog10, so prepareEvaluation or prepareVariational must run again after sigma or the
 * hyperparameters change. Determinants and inverses come from LAPACK on copies, which leaves sigma
 * itself intact.
 */
#include "algo/vqsr/varcalgaussian.h"

#include <boost/math/special_functions/digamma.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "algo/vqsr/lapackcalls.h"
#include "algo/vqsr/varcaldatum.h"
#include "algo/vqsr/varcalrandom.h"

namespace {

// log10(2 pi), which enters the density's constant once per dimension.
constexpr double kLog10TwoPi = 0.798179868358115;
// Half of log10(e): a quadratic form q contributes -q/2 in natural log, and this factor takes it
// to base 10.
constexpr double kHalfLog10E = 0.21714724095162588;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn10 = 2.302585092994046;
// Logarithms of the smallest normal double, used when a factorisation fails.
constexpr double kLog10MinNormal = -307.6526555685888;
constexpr double kLnMinNormal = -708.3964185322641;

}  // namespace

// Inverts through an LU factorisation: dgetrf leaves the factors and pivots that dgetri needs, so
// the two calls must stay in this order.
VarCalMatrix varcalInverse(const VarCalMatrix& m) {
  VarCalMatrix a = m;
  const int n = m.n;
  if (n < 1) return a;
  std::vector<int> ipiv(static_cast<size_t>(n));
  int info = 0;
  const int lwork = n * n;
  std::vector<double> work(static_cast<size_t>(lwork));
  // A matrix and its transpose invert alike, so the row-major layout needs no transposition.
  lapack::dgetrf(&n, &n, a.v.data(), &n, ipiv.data(), &info);
  lapack::dgetri(&n, a.v.data(), &n, ipiv.data(), work.data(), &lwork, &info);
  return a;
}

// The determinant is the squared product of the Cholesky diagonal, so its log is twice the sum of
// the diagonal's logs: diag(4, 9) has factors 2 and 3 and gives log 36. When the factorisation
// fails, logDet is left untouched and the caller must supply its own value.
int varcalCholeskyLogDet(const VarCalMatrix& m, bool base10, double* logDet) {
  VarCalMatrix a = m;
  const int n = m.n;
  int info = 0;
  if (n >= 1) {
    const char uplo = 'L';
    lapack::dpotrf(&uplo, &n, a.v.data(), &n, &info);
  }
  if (info == 0) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += base10 ? std::log10(a(i, i)) : std::log(a(i, i));
    *logDet = 2 * sum;
  }
  return info;
}

double varcalDigamma(double x) {
  // Numerical trouble in training shows as NaN, which scoring turns into an invalid model.
  if (std::isnan(x)) return x;
  // The range check happens in long double, before the narrowing could turn a large value into
  // infinity.
  const long double value = boost::math::digamma(static_cast<long double>(x));
  if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<double>::max()) {
    throw std::overflow_error("Error in function boost::math::digamma<double>(double): numeric overflow");
  }
  return static_cast<double>(value);
}

// ---- MultivariateGaussian ----

MultivariateGaussian::MultivariateGaussian(int d)
    : dim(d), mu(static_cast<size_t>(d), 0.0), sigma(d), sigmaInverse(d) {}

void MultivariateGaussian::initRandomMu(JavaUtil::Random& rng) {
  for (int d = 0; d < dim; ++d) mu[static_cast<size_t>(d)] = 8 * rng.nextDouble() - 4;
}

void MultivariateGaussian::initRandomSigma(JavaUtil::Random& rng) {
  // Builds sigma as L times its transpose, which makes it symmetric. The diagonal of L has
  // magnitude 0.55 or more, never zero, so sigma is positive definite in exact arithmetic. The
  // number and order of the draws fix what later users of the same generator receive.
  VarCalMatrix l(dim);
  for (int i = 0; i < dim; ++i) {
    for (int j = i; j < dim; ++j) {
      const double u = rng.nextDouble();
      const double s = rng.nextBoolean() ? -1.0 : 1.0;
      l(j, i) = (0.55 + 1.25 * u) * s;
      if (j != i) l(i, j) = 0.0;
    }
  }
  for (int i = 0; i < dim; ++i) {
    for (int j = 0; j < dim; ++j) {
      double sum = 0.0;
      for (int k = 0; k < dim; ++k) sum += l(i, k) * l(j, k);
      sigma(i, j) = sum;
    }
  }
}

void MultivariateGaussian::computeSigmaInverse() { sigmaInverse = varcalInverse(sigma); }

double MultivariateGaussian::log10Denominator() const {
  double log10Det = 0.0;
  const int info = varcalCholeskyLogDet(sigma, true, &log10Det);
  if (info != 0) {
    std::fprintf(stderr, "Cholesky factorization failed (info = %d)\n", info);
    log10Det = kLog10MinNormal;
  }
  // For two dimensions and an identity sigma the determinant term is 0 and the result is -log10(2
  // pi), about -0.798.
  return -0.5 * dim * kLog10TwoPi - 0.5 * log10Det;
}

void MultivariateGaussian::prepareEvaluation() {
  computeSigmaInverse();
  cachedDenomLog10 = log10Denominator();
}

// Needs at least dim annotations in the datum and does not look at the missing flags, so a NaN
// annotation makes the result NaN.
double MultivariateGaussian::log10Density(const Datum& datum) const {
  const size_t n = static_cast<size_t>(dim);
  double stackDiff[32];
  std::vector<double> heapDiff;
  double* d = stackDiff;
  if (n > 32) {
    heapDiff.resize(n);
    d = heapDiff.data();
  }
  for (size_t i = 0; i < n; ++i) d[i] = datum.annotations[i] - mu[i];
  // Row products first, then the dot product with d: this order fixes the last bits.
  double q = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double* row = &sigmaInverse.v[i * n];
    double v = 0.0;
    for (size_t j = 0; j < n; ++j) v += row[j] * d[j];
    q += v * d[i];
  }
  return cachedDenomLog10 + q * -kHalfLog10E;
}

// ---- BayesianMultivariateGaussian ----

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int d, double hpA, double hpB, double hpLambda)
    : MultivariateGaussian(d), hp_a(hpA), hp_b(hpB), hp_lambda(hpLambda), wishartTerm(d), scatter(d) {}

// Fills the same two caches as prepareEvaluation, but with expectations under the variational
// posterior, so that log10Density then yields an unnormalised log10 responsibility instead of a
// plain density.
void BayesianMultivariateGaussian::prepareVariational(double sumHpLambda) {
  computeSigmaInverse();
  for (double& x : sigmaInverse.v) x *= hp_a;
  double s = 0.0;
  // The arguments stay positive only while hp_a exceeds dim - 1.
  for (int i = 0; i < dim; ++i) s += varcalDigamma((hp_a - i) * 0.5);
  double lnDet = 0.0;
  const int info = varcalCholeskyLogDet(sigma, false, &lnDet);
  if (info != 0) {
    std::fprintf(stderr, "Cholesky factorization failed (info = %d)\n", info);
    lnDet = kLnMinNormal;
  }
  // Expected log mixture weight, half the expected log determinant of the precision, and the
  // correction for the uncertain mean, all in natural log until the division by kLn10.
  cachedDenomLog10 = (varcalDigamma(hp_lambda) - varcalDigamma(sumHpLambda) +
                      0.5 * (s - lnDet + dim * kLn2) - dim / (2 * hp_b)) /
                     kLn10;
}

void BayesianMultivariateGaussian::resetAccumulators(int numParts, bool final) {
  // The tiny start value keeps finishMu from dividing by zero when a cluster attracts no
  // probability during training; the final pass starts from exactly 0.
  probSum = final ? 0.0 : 1e-10;
  std::fill(mu.begin(), mu.end(), 0.0);
  sigma.zero();
  wishartTerm.zero();
  scatter.zero();
  const size_t parts = static_cast<size_t>(numParts);
  partProbSum.assign(parts, 0.0);
  partMuSum.assign(parts, std::vector<double>(static_cast<size_t>(dim), 0.0));
  partScatter.assign(parts, VarCalMatrix(dim));
}

void BayesianMultivariateGaussian::finishMu(int numParts, const std::vector<double>& m0, double beta0) {
  // Adding the parts in index order keeps the floating-point result independent of the order in
  // which they were filled.
  for (int p = 0; p < numParts; ++p) {
    probSum += partProbSum[static_cast<size_t>(p)];
    const std::vector<double>& part = partMuSum[static_cast<size_t>(p)];
    for (int d = 0; d < dim; ++d) mu[static_cast<size_t>(d)] += part[static_cast<size_t>(d)];
  }
  for (double& m : mu) m /= probSum;
  // With beta0 = 1 and probSum = 3, f is 0.75. In one dimension, a data mean of 4 and a prior mean
  // of 0 give a wishartTerm of 0.75 * 1 * 16 = 12, and finishSigma later moves mu to 3.
  const double f = probSum / (beta0 + probSum);
  meanWeight = f;
  priorWeight = 1 - f;
  for (int i = 0; i < dim; ++i) {
    for (int j = 0; j < dim; ++j) {
      wishartTerm(i, j) = f * beta0 * (mu[static_cast<size_t>(i)] - m0[static_cast<size_t>(i)]) *
                          (mu[static_cast<size_t>(j)] - m0[static_cast<size_t>(j)]);
    }
  }
}

void BayesianMultivariateGaussian::finishSigma(int numParts, const std::vector<double>& m0,
                                               const VarCalMatrix& w0, bool final, double beta0,
                                               double alpha0, double nu0) {
  for (int p = 0; p < numParts; ++p) {
    const VarCalMatrix& part = partScatter[static_cast<size_t>(p)];
    for (size_t k = 0; k < scatter.v.size(); ++k) scatter.v[k] += part.v[k];
  }
  for (int i = 0; i < dim; ++i) {
    // Only the upper triangle of the summed parts is used; the lower one is overwritten with its
    // mirror.
    for (int j = 0; j < i; ++j) scatter(i, j) = scatter(j, i);
  }
  for (size_t k = 0; k < sigma.v.size(); ++k) {
    sigma.v[k] += scatter.v[k];
    sigma.v[k] += w0.v[k];
    sigma.v[k] += wishartTerm.v[k];
  }
  for (int d = 0; d < dim; ++d) {
    // The shrinking towards m0 waits until here because finishMu's wishartTerm needs the unshrunk
    // data mean.
    mu[static_cast<size_t>(d)] = meanWeight * mu[static_cast<size_t>(d)] + priorWeight * m0[static_cast<size_t>(d)];
  }
  // The final pass turns sigma into a covariance and keeps the hyperparameters. Otherwise sigma
  // stays an unscaled sum, and prepareVariational makes up for it by multiplying the inverse by
  // hp_a.
  if (final) {
    for (double& x : sigma.v) x /= probSum;
    return;
  }
  hp_a = nu0 + probSum;
  hp_b = beta0 + probSum;
  hp_lambda = alpha0 + probSum;
}

bool BayesianMultivariateGaussian::regularize(double epsilon) {
  // A cluster with practically no probability is reset to a zero mean and epsilon on the diagonal,
  // which also discards any NaN from a division by a zero probSum.
  if (probSum <= 1e-20) {
    probSum = 1e-20;
    std::fill(mu.begin(), mu.end(), 0.0);
    sigma.zero();
    for (int i = 0; i < dim; ++i) sigma(i, i) = epsilon;
  }
  for (int attempt = 0; attempt < dim; ++attempt) {
    double unused = 0.0;
    const int info = varcalCholeskyLogDet(sigma, false, &unused);
    if (info == 0) return true;
    if (info < 0) return false;
    // A positive info is the 1-based order of the first leading minor that is not positive
    // definite, so only that diagonal entry is raised before the next attempt.
    sigma(info - 1, info - 1) += epsilon;
  }
  return false;
}

void BayesianMultivariateGaussian::print(FILE* out, const char* prefix) const {
  double det = 1.0;
  if (dim >= 1) {
    VarCalMatrix a = sigma;
    const int n = dim;
    std::vector<int> ipiv(static_cast<size_t>(n));
    int info = 0;
    lapack::dgetrf(&n, &n, a.v.data(), &n, ipiv.data(), &info);
    for (int i = 0; i < n; ++i) {
      det *= a(i, i);
      // LAPACK pivots are 1-based; each real row swap flips the sign of the determinant.
      if (ipiv[static_cast<size_t>(i)] != i + 1) det = -det;
    }
  }
  std::fprintf(out, "%shp_a = %f, hp_b = %f, hp_lambda = %f, probSum = %f, cachedDenomLog10 = %f, det = %f\n",
               prefix, hp_a, hp_b, hp_lambda, probSum, cachedDenomLog10, det);
  std::fprintf(out, "%smu = [ ", prefix);
  for (int d = 0; d < dim; ++d) std::fprintf(out, d ? "\t%5.6f" : "%5.6f", mu[static_cast<size_t>(d)]);
  std::fprintf(out, dim ? " ]\n" : "]\n");
  for (int i = 0; i < dim; ++i) {
    if (i == 0) {
      std::fprintf(out, "%ssigma = ", prefix);
    } else {
      std::fprintf(out, "        %s", prefix);
    }
    for (int j = 0; j < dim; ++j) std::fprintf(out, j ? "\t%5.6f" : "%5.6f", sigma(i, j));
    std::fprintf(out, "\n");
  }
}
