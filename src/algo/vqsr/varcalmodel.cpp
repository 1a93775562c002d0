/*
 * Fits a Gaussian mixture to normalised annotation vectors by variational Bayes, then scores data
 * against it. VBEM::train alternates E-steps, which write a component-by-datum table of
 * responsibilities, with M-steps, which turn that table back into means, covariances and masses.
 * Each pass runs as part tasks that write to their own data or slots, and the calling thread
 * merges the slots between passes. Scoring needs a finished fit, because evaluateData prepares the
 * densities once and then reuses them. A contrastive pass needs the lod left by an earlier plain
 * pass.
 */
#include "algo/vqsr/varcalmodel.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>

#include "algo/vqsr/varcaldatum.h"
#include "algo/vqsr/varcalrandom.h"
#include "base/profile.h"
#include "driver/threadcoop.h"

namespace {

// The square root of 2π and half of log10(e). The second turns the exponent -z²/2 of a normal
// density into log10 units, so z = 2 costs 4 × 0.2171 = 0.8686.
constexpr double kSqrtTwoPi = 2.5066282746310002;
constexpr double kHalfLog10E = 0.21714724095162588;

// log10 Σ_k 10^t_k, taken about the largest term.
double log10SumOfPowers(const double* t, size_t n) {
  // Factoring out the largest term keeps the sum from underflowing. For -400 and -401 both direct
  // powers would be 0, whereas here the sum is 1 + 0.1 and the result is -400 + log10(1.1), about
  // -399.96. If every term is minus infinity, t - m is NaN and so is the result.
  double m = -std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < n; ++k) m = std::max(m, t[k]);
  double sum = 0.0;
  for (size_t k = 0; k < n; ++k) sum += std::pow(10.0, t[k] - m);
  return m + std::log10(sum);
}

}  // namespace

// Rounds up without floating point: with a part size of 131072, 131072 data make one part and
// 131073 make two. For n = 0 the division truncates toward zero and gives one empty part, except
// at a part size of 1, where it gives none.
int varcalPartCount(int n, int partSize) { return (n - 1) / partSize + 1; }

void varcalRunParts(thread_coop* pool, int numParts, const std::function<void(int)>& task) {
  if (!pool) {
    for (int p = 0; p < numParts; ++p) task(p);
    return;
  }
  std::vector<std::future<void>> futures;
  futures.reserve(static_cast<size_t>(std::max(numParts, 0)));
  // The task is captured by reference, which holds because this function waits for the futures
  // before it returns; the part number must be copied since the loop changes it.
  for (int p = 0; p < numParts; ++p) futures.push_back(pool->submit([&task, p] { task(p); }));
  for (auto& f : futures) pool->wait(f);
  // Every task has ended before the first failure is raised again, so none still runs on
  // data that the caller is about to release.
  for (auto& f : futures) f.get();
}

// ---- GaussianMixtureModel ----

GaussianMixtureModel::GaussianMixtureModel(int n, int d, const ModelParam& p, JavaUtil::Random* generator)
    : numGaussians(n),
      dim(d),
      param(p),
      priorMu(static_cast<size_t>(d), 0.0),
      priorSigma(d),
      mixtureWeightLog10(static_cast<size_t>(n), std::log10(1.0 / n)),
      responsibilities(static_cast<size_t>(n)),
      rng(generator) {
  // This diagonal matrix is the w0 that train hands to each M-step, together with the zero vector
  // priorMu as m0.
  for (int i = 0; i < d; ++i) priorSigma(i, i) = 200.0;
  // The three settings given to each component here go to maximize again during the fit, as nu0,
  // beta0 and alpha0 in that order.
  for (int k = 0; k < n; ++k) {
    gaussians.push_back(std::make_unique<BayesianMultivariateGaussian>(d, p.prior_counts, p.shrinkage, p.dirichlet));
  }
}

GaussianMixtureModel::~GaussianMixtureModel() = default;

void GaussianMixtureModel::print(FILE* out) const {
  std::fprintf(out, "GaussianMixtureModel: \n");
  std::vector<int> order(static_cast<size_t>(numGaussians));
  for (int k = 0; k < numGaussians; ++k) order[static_cast<size_t>(k)] = k;
  // Indices are sorted by ascending weight and then walked backwards, so among equal weights the
  // higher index is printed first. The index comparison makes the order unique.
  std::sort(order.begin(), order.end(), [this](int a, int b) {
    const double wa = mixtureWeightLog10[static_cast<size_t>(a)], wb = mixtureWeightLog10[static_cast<size_t>(b)];
    if (wa != wb) return wa < wb;
    return a < b;
  });
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    std::fprintf(out, "Gaussians[%d]:\n", *it);
    std::fprintf(out, "    mixtureWeightLog10 = %f\n", mixtureWeightLog10[static_cast<size_t>(*it)]);
    gaussians[static_cast<size_t>(*it)]->print(out, "    ");
  }
}

// Uses squared Euclidean distance to the means alone, without covariances or weights. The strict
// comparison gives a tie to the lowest component index. A datum whose distances are NaN keeps a
// null cluster, and accumulateClusters then counts it nowhere.
void GaussianMixtureModel::assignNearest(std::vector<Datum*>& data, int begin, int end) {
  for (int i = begin; i < end; ++i) {
    Datum& datum = *data[static_cast<size_t>(i)];
    double best = std::numeric_limits<double>::max();
    datum.cluster = nullptr;
    for (const auto& g : gaussians) {
      double dist = 0.0;
      for (int d = 0; d < dim; ++d) {
        const double diff = g->mu[static_cast<size_t>(d)] - datum.annotations[static_cast<size_t>(d)];
        dist += diff * diff;
      }
      if (dist < best) {
        best = dist;
        datum.cluster = g.get();
      }
    }
  }
}

// Sizes and clears the part's own sums and counts, then finds the component of each datum by
// comparing pointers. The components must therefore stay the same objects between assignNearest
// and this call.
void GaussianMixtureModel::accumulateClusters(const std::vector<Datum*>& data, int begin, int end,
                                              std::vector<std::vector<double>>& sums,
                                              std::vector<int64_t>& counts) {
  sums.assign(static_cast<size_t>(numGaussians), std::vector<double>(static_cast<size_t>(dim), 0.0));
  counts.assign(static_cast<size_t>(numGaussians), 0);
  for (int i = begin; i < end; ++i) {
    const Datum& datum = *data[static_cast<size_t>(i)];
    for (size_t k = 0; k < gaussians.size(); ++k) {
      if (datum.cluster != gaussians[k].get()) continue;
      for (int d = 0; d < dim; ++d) sums[k][static_cast<size_t>(d)] += datum.annotations[static_cast<size_t>(d)];
      ++counts[k];
      break;
    }
  }
}

// Turns log10 densities into responsibilities that add up to 1 over the components. Densities of
// -500 and -501 become 1 and 0.1 relative to the largest, then 0.909 and 0.091. Unlike mixture(),
// it adds no mixture weight; during the fit the Dirichlet total reaches the components through
// prepareVariational. Parts write different elements i of the shared rows, which EStep must have
// sized beforehand.
void GaussianMixtureModel::EStep_compute(const std::vector<Datum*>& data, int begin, int end) {
  PROFILE_SCOPE("EStep_compute");
  const size_t n = gaussians.size();
  std::vector<double> l(n);
  for (int i = begin; i < end; ++i) {
    const Datum& datum = *data[static_cast<size_t>(i)];
    double m = -std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < n; ++k) {
      l[k] = gaussians[k]->log10Density(datum);
      m = std::max(m, l[k]);
    }
    double s = 0.0;
    for (size_t k = 0; k < n; ++k) {
      l[k] = std::pow(10.0, l[k] - m);
      s += l[k];
    }
    for (size_t k = 0; k < n; ++k) responsibilities[k][static_cast<size_t>(i)] = l[k] / s;
  }
}

double GaussianMixtureModel::mixture(const Datum& datum, bool asValue) const {
  const size_t n = gaussians.size();
  // Up to 64 components fit in the stack buffer, which spares an allocation on a call made once
  // per datum, or once per draw when annotations are missing.
  double stackT[64];
  std::vector<double> heapT;
  double* t = stackT;
  if (n > 64) {
    heapT.resize(n);
    t = heapT.data();
  }
  for (size_t k = 0; k < n; ++k) t[k] = mixtureWeightLog10[k] + gaussians[k]->log10Density(datum);
  if (!asValue) return log10SumOfPowers(t, n);
  // The likelihood itself is needed where draws are averaged, since a mean of logarithms would be
  // a different quantity. The largest term is multiplied back last, so a likelihood below the
  // range of double comes out as 0.
  double m = -std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < n; ++k) m = std::max(m, t[k]);
  double sum = 0.0;
  for (size_t k = 0; k < n; ++k) sum += std::pow(10.0, t[k] - m);
  return std::pow(10.0, m) * sum;
}

// A datum without missing annotations takes nothing from the generator, so only data with gaps
// move the random sequence on.
double GaussianMixtureModel::evaluateDatum(Datum& datum, JavaUtil::Random& generator) {
  bool anyMissing = false;
  for (bool m : datum.missing) anyMissing = anyMissing || m;
  if (!anyMissing) return mixture(datum, false);
  return evaluateDatumMarginal(datum, generator);
}

// Averages the likelihood over standard normal draws for the missing annotations and returns the
// log10 of that mean. With 20 samples and two missing annotations both modes make 40 evaluations.
// Mode 0 makes 20 for each annotation, holding the other at its current value; the other mode
// redraws both for each evaluation.
double GaussianMixtureModel::evaluateDatumMarginal(Datum& datum, JavaUtil::Random& generator) {
  const int samples = param.iter_for_marginal;
  double total = 0.0;
  int64_t count = 0;
  if (param.iter_for_marginal_mode == 0) {
    if (datum.annotations.empty()) return std::numeric_limits<double>::quiet_NaN();
    // Each missing annotation is integrated on its own; earlier draws stay in place.
    for (size_t j = 0; j < datum.annotations.size(); ++j) {
      if (!datum.isMissing(j)) continue;
      for (int s = 0; s < samples; ++s) {
        datum.annotations[j] = generator.nextGaussian();
        total += mixture(datum, true);
        ++count;
      }
    }
  } else {
    int64_t missingCount = 0;
    for (size_t j = 0; j < datum.missing.size(); ++j) missingCount += datum.missing[j] ? 1 : 0;
    const int64_t draws = static_cast<int64_t>(samples) * missingCount;
    if (draws < 1) return std::numeric_limits<double>::quiet_NaN();
    for (int64_t s = 0; s < draws; ++s) {
      for (size_t j = 0; j < datum.annotations.size(); ++j) {
        if (datum.isMissing(j)) datum.annotations[j] = generator.nextGaussian();
      }
      total += mixture(datum, true);
      ++count;
    }
  }
  // With no draws this is 0/0, a NaN that makes evaluatePart invalidate the model. If every
  // likelihood underflowed to 0 the result is minus infinity, which is accepted as a score.
  return std::log10(total / static_cast<double>(count));
}

// Reads only the weights, means and covariance diagonals, so it does not depend on
// prepareEvaluation. One component of weight 1 with mean 0 and scale 1 gives x = 2 the value
// -0.399 - 0.869 = -1.268.
double GaussianMixtureModel::evaluateDimension(const Datum& datum, int j) const {
  const size_t jj = static_cast<size_t>(j);
  if (datum.isMissing(jj)) return std::numeric_limits<double>::quiet_NaN();
  const double x = datum.annotations[jj];
  const size_t n = gaussians.size();
  std::vector<double> t(n);
  for (size_t k = 0; k < n; ++k) {
    const double mu = gaussians[k]->mu[jj];
    // The diagonal element itself is the scale: the value only ranks annotations for the
    // culprit, and the scale keeps the historical ranking.
    const double s = gaussians[k]->sigma(j, j);
    const double z = (x - mu) / s;
    t[k] = mixtureWeightLog10[k] - std::log10(kSqrtTwoPi * s) - kHalfLog10E * z * z;
  }
  return log10SumOfPowers(t.data(), n);
}

void GaussianMixtureModel::evaluatePart(std::vector<Datum*>& data, int begin, int end, bool contrastive,
                                        JavaUtil::Random* generator) {
  // The flag is shared by the parts as a stop signal and publishes no other data, so relaxed
  // ordering is enough. After a NaN in one part the others stop at their next datum, which leaves
  // some data with new scores and some with old ones.
  if (begin >= end || !valid.load(std::memory_order_relaxed)) return;
  for (int i = begin; i < end && valid.load(std::memory_order_relaxed); ++i) {
    Datum& datum = *data[static_cast<size_t>(i)];
    const double l = evaluateDatum(datum, *generator);
    if (std::isnan(l)) {
      valid.store(false, std::memory_order_relaxed);
      return;
    }
    if (!contrastive) {
      datum.lod = l;
    } else if (std::isinf(datum.lod)) {
      // An infinite score from the plain pass cannot enter the difference below, so it is replaced
      // by a finite one at or beyond the limit. With a limit of -2000, a draw of 0.5 gives -3000.
      datum.lod = param.min_accept_lod * (1 + generator->nextDouble());
    } else {
      // Reads the plain pass's score and overwrites it: prior 2, positive score -3 and negative
      // score -5 give 4. A second contrastive pass would add the prior again.
      datum.lod = datum.prior + datum.lod - l;
    }
  }
}

// ---- VBEM ----

namespace VBEM {

// Stops once the weights have moved less than prob_tol in total, or at max_iter. The closing
// evaluateModelParam works from the responsibilities of the last E-step, so at least one iteration
// must have run.
void train(GaussianMixtureModel& model, std::vector<Datum*>& data) {
  initRandomModel(model, data, model.param.kmeans_iter);
  std::fprintf(stderr, "Model after random init\n");
  model.print(stderr);
  for (int iter = 0; iter < model.param.max_iter; ++iter) {
    EStep(model, data);
    {
      PROFILE_SCOPE("VBEM::MStep");
      maximize(data, model.responsibilities, model.gaussians, model.priorMu, model.priorSigma, model.pool,
               model.param.partsize, false, model.param.shrinkage, model.param.dirichlet,
               model.param.prior_counts);
    }
    const double delta = updateMixtureWeights(model);
    std::fprintf(stderr, "iter %d: mixture weight delta %.5f\n", iter, delta);
    // With min_iter = 2 the test can first succeed at iter 1, after two full iterations. A NaN
    // delta compares false and lets the loop run on to max_iter.
    if (iter >= model.param.min_iter - 1 && delta < model.param.prob_tol) break;
  }
  evaluateModelParam(model, data);
  std::fprintf(stderr, "Model after EM\n");
  model.print(stderr);
}

// Runs a fixed number of k-means rounds with no test for convergence. Covariances are drawn
// afterwards because k-means uses only means; moving these draws would shift the generator's
// sequence and change the fitted model.
void initRandomModel(GaussianMixtureModel& model, std::vector<Datum*>& data, int kmeansIterations) {
  PROFILE_SCOPE("VBEM::initRandomModel");
  for (auto& g : model.gaussians) g->initRandomMu(*model.rng);
  for (int i = 0; i < kmeansIterations; ++i) {
    kmeansAssign(model, data);
    kmeansUpdate(model, data);
  }
  for (auto& g : model.gaussians) {
    g->probSum = 1.0 / model.numGaussians;
    g->initRandomSigma(*model.rng);
  }
}

void kmeansAssign(GaussianMixtureModel& model, std::vector<Datum*>& data) {
  const int n = static_cast<int>(data.size());
  const int size = model.param.partsize;
  // With 300000 data and parts of 131072 the ranges start at 0, 131072 and 262144, and the minimum
  // cuts the last one at 300000.
  varcalRunParts(model.pool, varcalPartCount(n, size), [&](int p) {
    model.assignNearest(data, p * size, std::min(n, (p + 1) * size));
  });
}

// The means can be cleared at once because the assignment is already stored in the data and the
// old means are no longer read.
void kmeansUpdate(GaussianMixtureModel& model, std::vector<Datum*>& data) {
  for (auto& g : model.gaussians) std::fill(g->mu.begin(), g->mu.end(), 0.0);
  const int n = static_cast<int>(data.size());
  const int size = model.param.partsize;
  const int numParts = varcalPartCount(n, size);
  std::vector<std::vector<std::vector<double>>> sums(static_cast<size_t>(std::max(numParts, 0)));
  std::vector<std::vector<int64_t>> counts(sums.size());
  varcalRunParts(model.pool, numParts, [&](int p) {
    model.accumulateClusters(data, p * size, std::min(n, (p + 1) * size), sums[static_cast<size_t>(p)],
                             counts[static_cast<size_t>(p)]);
  });
  std::vector<int64_t> total(model.gaussians.size(), 0);
  // Merging in part order on the calling thread fixes the order of the floating-point additions,
  // so rounding does not vary with task scheduling.
  for (size_t p = 0; p < sums.size(); ++p) {
    for (size_t k = 0; k < model.gaussians.size(); ++k) {
      std::vector<double>& mu = model.gaussians[k]->mu;
      for (size_t d = 0; d < mu.size(); ++d) mu[d] += sums[p][k][d];
      total[k] += counts[p][k];
    }
  }
  for (size_t k = 0; k < model.gaussians.size(); ++k) {
    // An empty cluster has no mean (0/0), so it restarts at a random position. The draw happens
    // here and not in a task, which keeps the shared generator on one thread.
    if (total[k] == 0) {
      model.gaussians[k]->initRandomMu(*model.rng);
    } else {
      for (double& m : model.gaussians[k]->mu) m /= static_cast<double>(total[k]);
    }
  }
}

void EStep(GaussianMixtureModel& model, std::vector<Datum*>& data) {
  PROFILE_SCOPE("VBEM::EStep");
  // The total must be complete before the first prepareVariational call, because each component
  // receives the sum over the whole mixture.
  double sumHpLambda = 0.0;
  for (auto& g : model.gaussians) sumHpLambda += g->hp_lambda;
  for (size_t k = 0; k < model.gaussians.size(); ++k) {
    model.gaussians[k]->prepareVariational(sumHpLambda);
    // Rows get their full length before the tasks start, so the tasks write elements and never
    // resize. Values from the previous iteration are overwritten.
    model.responsibilities[k].resize(data.size(), 0.0);
  }
  const int n = static_cast<int>(data.size());
  const int size = model.param.partsize;
  varcalRunParts(model.pool, varcalPartCount(n, size), [&](int p) {
    model.EStep_compute(data, p * size, std::min(n, (p + 1) * size));
  });
}

namespace {

// Adds up the responsibilities and the responsibility-weighted annotations of one part. The slots
// are added to, so resetAccumulators must have prepared them.
void accumMu_compute(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& resp,
                     std::vector<std::unique_ptr<BayesianMultivariateGaussian>>& gaussians, int begin, int end,
                     int part) {
  PROFILE_SCOPE("accumMu_compute");
  const size_t n = gaussians.size();
  const size_t p = static_cast<size_t>(part);
  std::vector<double> sum(n, 0.0);
  for (int i = begin; i < end; ++i) {
    const std::vector<double>& x = data[static_cast<size_t>(i)]->annotations;
    for (size_t k = 0; k < n; ++k) {
      const double r = resp[k][static_cast<size_t>(i)];
      sum[k] += r;
      std::vector<double>& slot = gaussians[k]->partMuSum[p];
      for (size_t d = 0; d < slot.size(); ++d) slot[d] += r * x[d];
    }
  }
  for (size_t k = 0; k < n; ++k) gaussians[k]->partProbSum[p] += sum[k];
}

// Sums weighted outer products of the deviations from the mean, which must already be the new one
// from finishMu. Only the upper triangle is filled: deviations (2, -1) with responsibility 0.5 add
// 2, -1 and 0.5 at (0,0), (0,1) and (1,1), while (1,0) stays 0.
void accumSigma_compute(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& resp,
                        std::vector<std::unique_ptr<BayesianMultivariateGaussian>>& gaussians, int begin,
                        int end, int part) {
  PROFILE_SCOPE("accumSigma_compute");
  for (size_t k = 0; k < gaussians.size(); ++k) {
    BayesianMultivariateGaussian& g = *gaussians[k];
    const int dim = g.dim;
    VarCalMatrix local(dim);
    std::vector<double> d(static_cast<size_t>(dim));
    for (int i = begin; i < end; ++i) {
      const std::vector<double>& x = data[static_cast<size_t>(i)]->annotations;
      const double r = resp[k][static_cast<size_t>(i)];
      for (int a = 0; a < dim; ++a) d[static_cast<size_t>(a)] = x[static_cast<size_t>(a)] - g.mu[static_cast<size_t>(a)];
      for (int a = 0; a < dim; ++a) {
        const double da = d[static_cast<size_t>(a)] * r;
        for (int b = a; b < dim; ++b) local(a, b) += da * d[static_cast<size_t>(b)];
      }
    }
    g.partScatter[static_cast<size_t>(part)] = std::move(local);
  }
}

}  // namespace

// The M-step takes two passes over the data, because the scatter is measured about means that
// exist only after the first pass has been merged. Both finish calls run on the calling thread,
// once the tasks of their pass have ended.
void maximize(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& resp,
              std::vector<std::unique_ptr<BayesianMultivariateGaussian>>& gaussians,
              const std::vector<double>& m0, const VarCalMatrix& w0, thread_coop* pool, int partSize,
              bool final, double beta0, double alpha0, double nu0) {
  const int n = static_cast<int>(data.size());
  const int numParts = varcalPartCount(n, partSize);
  for (auto& g : gaussians) g->resetAccumulators(numParts, final);
  varcalRunParts(pool, numParts, [&](int p) {
    accumMu_compute(data, resp, gaussians, p * partSize, std::min(n, (p + 1) * partSize), p);
  });
  for (auto& g : gaussians) g->finishMu(numParts, m0, beta0);
  varcalRunParts(pool, numParts, [&](int p) {
    accumSigma_compute(data, resp, gaussians, p * partSize, std::min(n, (p + 1) * partSize), p);
  });
  for (auto& g : gaussians) g->finishSigma(numParts, m0, w0, final, beta0, alpha0, nu0);
}

// Normalises the masses in log10 and measures how far the weights moved. Masses 30 and 10 give
// weights 0.75 and 0.25, or -0.125 and -0.602; coming from two equal weights of -0.301, delta is
// 0.176 + 0.301 = 0.477. A mass of 0 gives a weight of minus infinity.
double updateMixtureWeights(GaussianMixtureModel& model) {
  const size_t n = model.gaussians.size();
  double total = 0.0;
  for (auto& g : model.gaussians) total += g->probSum;
  std::vector<double> w(n);
  double m = -std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < n; ++k) {
    w[k] = std::log10(model.gaussians[k]->probSum / total);
    m = std::max(m, w[k]);
  }
  double s = 0.0;
  for (size_t k = 0; k < n; ++k) {
    w[k] = std::pow(10.0, w[k] - m);
    s += w[k];
  }
  double delta = 0.0;
  for (size_t k = 0; k < n; ++k) {
    w[k] = std::log10(w[k] / s);
    delta += std::fabs(model.mixtureWeightLog10[k] - w[k]);
  }
  model.mixtureWeightLog10 = w;
  return delta;
}

void evaluateModelParam(GaussianMixtureModel& model, std::vector<Datum*>& data) {
  PROFILE_SCOPE("VBEM::evaluateModelParam");
  const std::vector<double> zeroMu(static_cast<size_t>(model.dim), 0.0);
  const VarCalMatrix zeroSigma(model.dim);
  // Zero prior means, scatter and strengths leave the estimate to the data alone. Without a prior
  // a covariance may fail to be positive definite, hence the regularisation afterwards. The
  // weights come last because regularize may repair an empty component.
  maximize(data, model.responsibilities, model.gaussians, zeroMu, zeroSigma, model.pool, model.param.partsize,
           true, 0.0, 0.0, 0.0);
  for (auto& g : model.gaussians) g->regularize(0.0001);
  updateMixtureWeights(model);
}

void evaluateData(GaussianMixtureModel& model, std::vector<Datum*>& data, bool contrastive) {
  PROFILE_SCOPE("VBEM::evaluateData");
  // Preparation is done once, before the tasks read the components. Nothing in this function
  // clears the flag, so parameters changed after the first scoring would not reach the prepared
  // values.
  if (!model.ready) {
    for (auto& g : model.gaussians) g->prepareEvaluation();
    model.ready = true;
  }
  std::fprintf(stderr, "evaluating %lu variants\n", static_cast<unsigned long>(data.size()));
  // In consistent mode the parts run inline and in order on the model's own generator, so the
  // draws follow the order of the data whatever the part size.
  const bool consistent = model.param.consistent != 0;
  thread_coop* pool = consistent ? nullptr : model.pool;
  const int n = static_cast<int>(data.size());
  const int size = model.param.partsize;
  const int numParts = varcalPartCount(n, size);
  std::vector<JavaUtil::Random> generators;
  if (!consistent) {
    // A single draw seeds the whole pass, so the shared generator advances equally for any number
    // of parts. Only the low 32 bits are used; the unsigned sums wrap, and the right shift works
    // on the signed value so that its sign is carried in.
    const int64_t l = model.rng->nextLong();
    const uint32_t l32 = static_cast<uint32_t>(l);
    const int32_t signedL32 = static_cast<int32_t>(l32);
    const uint32_t h = 0x9E3779B9u + (l32 << 6) + static_cast<uint32_t>(signedL32 >> 2);
    for (int p = 0; p < numParts; ++p) {
      // Different part numbers give different seeds, since adding p and the exclusive-or both keep
      // distinct values distinct. Seeds follow the part and not the thread, but changing partsize
      // changes which draws a datum with missing values gets.
      const int32_t seed = static_cast<int32_t>((h + static_cast<uint32_t>(p)) ^ l32);
      generators.emplace_back(static_cast<int64_t>(seed));
    }
  }
  varcalRunParts(pool, numParts, [&](int p) {
    JavaUtil::Random* generator = consistent ? model.rng : &generators[static_cast<size_t>(p)];
    model.evaluatePart(data, p * size, std::min(n, (p + 1) * size), contrastive, generator);
  });
}

}  // namespace VBEM

// Compares the two models one annotation at a time. Ratios of -1 - (-2) = 1 and -3 - (-1) = -2
// make the second annotation the culprit. Part size and pool come from the positive model, and
// both models are only read.
void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel& positive, GaussianMixtureModel& negative) {
  PROFILE_SCOPE("findCulprit");
  const int n = static_cast<int>(data.size());
  const int size = positive.param.partsize;
  varcalRunParts(positive.pool, varcalPartCount(n, size), [&](int p) {
    const int end = std::min(n, (p + 1) * size);
    for (int i = p * size; i < end; ++i) {
      Datum& datum = *data[static_cast<size_t>(i)];
      double best = std::numeric_limits<double>::max();
      datum.culprit = -1;
      for (int j = 0; j < static_cast<int>(datum.annotations.size()); ++j) {
        const double g = positive.evaluateDimension(datum, j);
        const double b = negative.evaluateDimension(datum, j);
        // Missing annotations give NaN and are passed over, so values filled in for them cannot
        // become the culprit. Two equal infinities give a NaN difference, which fails the
        // comparison as well.
        if (!std::isnan(g) && !std::isnan(b) && g - b < best) {
          best = g - b;
          datum.culprit = j;
        }
      }
    }
  });
}
