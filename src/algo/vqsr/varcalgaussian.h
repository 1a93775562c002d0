// The components of the recalibration's Gaussian mixtures: a multivariate normal over the D
// annotation values of a variant, and the same component with its variational-Bayes
// hyperparameters and the per-part sums of the M-step. Matrices are dense and row-major;
// inversion and Cholesky factorisation go through LAPACK.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

class Datum;
namespace JavaUtil {
class Random;
}

// A dense square matrix of doubles, row-major.
struct VarCalMatrix {
  int n = 0;
  std::vector<double> v;

  VarCalMatrix() = default;
  explicit VarCalMatrix(int order) : n(order), v(static_cast<size_t>(order) * order, 0.0) {}
  double& operator()(int i, int j) { return v[static_cast<size_t>(i) * n + j]; }
  double operator()(int i, int j) const { return v[static_cast<size_t>(i) * n + j]; }
  void zero() { std::fill(v.begin(), v.end(), 0.0); }
};

// Inverse by LU factorisation; a singular matrix leaves whatever LAPACK returns.
VarCalMatrix varcalInverse(const VarCalMatrix& m);
// Cholesky factorisation of a copy (lower factor); returns LAPACK's info and, on success,
// sets *logDet to 2 Σ log(L_ii) in the given base's logarithm (log10 when `base10`).
int varcalCholeskyLogDet(const VarCalMatrix& m, bool base10, double* logDet);
// Digamma of x in extended precision; throws when x is a pole or the value leaves the double
// range; NaN for NaN.
double varcalDigamma(double x);

class MultivariateGaussian {
 public:
  explicit MultivariateGaussian(int dim);
  virtual ~MultivariateGaussian() = default;

  // Means uniform in [-4, 4): two generator steps per dimension.
  void initRandomMu(JavaUtil::Random& rng);
  // A random positive-definite covariance L·Lᵀ drawn column by column from the diagonal down.
  void initRandomSigma(JavaUtil::Random& rng);
  void computeSigmaInverse();
  // log10 of the normalising factor of the density with the current covariance.
  double log10Denominator() const;
  // Plain inverse and denominator, for scoring.
  void prepareEvaluation();
  // log10 density kernel at the datum's annotations (all D values, whatever they hold).
  double log10Density(const Datum& datum) const;

  int dim;
  std::vector<double> mu;
  VarCalMatrix sigma;
  VarCalMatrix sigmaInverse;  // the prepared precision the kernel reads
  double cachedDenomLog10 = 0.0;
};

class BayesianMultivariateGaussian : public MultivariateGaussian {
 public:
  BayesianMultivariateGaussian(int dim, double hpA, double hpB, double hpLambda);

  // Expected precision and log10 normaliser before an E-step; `sumHpLambda` is the Dirichlet
  // total of the mixture.
  void prepareVariational(double sumHpLambda);
  void resetAccumulators(int numParts, bool final);
  void finishMu(int numParts, const std::vector<double>& m0, double beta0);
  void finishSigma(int numParts, const std::vector<double>& m0, const VarCalMatrix& w0, bool final,
                   double beta0, double alpha0, double nu0);
  // Repairs an empty component and makes the covariance positive definite by adding epsilon to
  // failing diagonal entries; false when that does not succeed within D attempts.
  bool regularize(double epsilon);
  void print(FILE* out, const char* prefix) const;

  double probSum = 0.0;
  double hp_a;
  double hp_b;
  double hp_lambda;
  VarCalMatrix wishartTerm;
  VarCalMatrix scatter;
  double meanWeight = 0.0;
  double priorWeight = 0.0;
  // One slot per data part, summed in part order so that the sums do not depend on threads.
  std::vector<double> partProbSum;
  std::vector<std::vector<double>> partMuSum;
  std::vector<VarCalMatrix> partScatter;
};
