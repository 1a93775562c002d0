// GaussianMixtureModel and its variational-Bayes fit (VBEM), its scoring and the culprit search.
//
// A fit: random means refined by k-means, random covariances, then E- and M-steps until the
// mixture weights settle, then maximum-likelihood parameters. Every pass over the data is cut
// into parts of `partsize` data posted to the pool; a part writes only its own slots and the
// slots are combined in part order, so models and scores do not depend on the thread count.
// All random draws of the fit come from the shared generator on the calling thread; a scoring
// pass gives each part its own generator seeded from it.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "algo/vqsr/varcalgaussian.h"

class Datum;
class thread_coop;
namespace JavaUtil {
class Random;
}

// The model settings of the recalibration, as given on its command line.
struct ModelParam {
  double shrinkage = 1.0;
  double dirichlet = 0.001;
  double prior_counts = 20.0;
  double max_mq = 0.0;
  int max_gaussians = -1;  // negative: chosen by variant type
  int max_neg_gaussians = 2;
  int kmeans_iter = 100;
  int max_iter = 150;
  int min_iter = 2;
  int min_training_variants = 1000;
  int iter_for_marginal = 20;
  int iter_for_marginal_mode = 0;
  double std_thresh = 10.0;
  double prob_tol = 0.002;
  double min_accept_lod = -2000.0;
  double bad_lod_thresh = -5.0;
  int consistent = 0;
  int partsize = 131072;
};

class GaussianMixtureModel {
 public:
  GaussianMixtureModel(int numGaussians, int dim, const ModelParam& param, JavaUtil::Random* rng);
  virtual ~GaussianMixtureModel();
  GaussianMixtureModel(const GaussianMixtureModel&) = delete;
  GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

  // Components heaviest first, each with its log10 weight.
  void print(FILE* out) const;

  // Part task bodies.
  void assignNearest(std::vector<Datum*>& data, int begin, int end);
  void accumulateClusters(const std::vector<Datum*>& data, int begin, int end,
                          std::vector<std::vector<double>>& sums, std::vector<int64_t>& counts);
  void EStep_compute(const std::vector<Datum*>& data, int begin, int end);
  void evaluatePart(std::vector<Datum*>& data, int begin, int end, bool contrastive, JavaUtil::Random* rng);

  double evaluateDatum(Datum& datum, JavaUtil::Random& rng);
  // Integrates missing annotations out by sampling; leaves the drawn values in the datum.
  double evaluateDatumMarginal(Datum& datum, JavaUtil::Random& rng);
  // log10 likelihood of annotation j alone; NaN when it is missing.
  double evaluateDimension(const Datum& datum, int j) const;

  int numGaussians;
  int dim;
  ModelParam param;
  std::vector<double> priorMu;
  VarCalMatrix priorSigma;
  std::vector<std::unique_ptr<BayesianMultivariateGaussian>> gaussians;
  std::vector<double> mixtureWeightLog10;
  std::vector<std::vector<double>> responsibilities;
  bool ready = false;
  std::atomic<bool> valid{true};
  JavaUtil::Random* rng;
  thread_coop* pool = nullptr;

 private:
  // Σ_k weight_k · density_k at the datum's current values, as log10 or (asValue) as the
  // likelihood itself.
  double mixture(const Datum& datum, bool asValue) const;
};

// Number of parts of `n` data of `partSize` each (one empty part for no data).
int varcalPartCount(int n, int partSize);
// Runs task(p) for every part, posted to `pool` or inline without one, and waits for all of
// them in part order; an exception of a task is raised again once every task has finished.
void varcalRunParts(thread_coop* pool, int numParts, const std::function<void(int)>& task);

namespace VBEM {

void train(GaussianMixtureModel& model, std::vector<Datum*>& data);
void initRandomModel(GaussianMixtureModel& model, std::vector<Datum*>& data, int kmeansIterations);
void kmeansAssign(GaussianMixtureModel& model, std::vector<Datum*>& data);
void kmeansUpdate(GaussianMixtureModel& model, std::vector<Datum*>& data);
void EStep(GaussianMixtureModel& model, std::vector<Datum*>& data);
void maximize(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& responsibilities,
              std::vector<std::unique_ptr<BayesianMultivariateGaussian>>& gaussians,
              const std::vector<double>& m0, const VarCalMatrix& w0, thread_coop* pool, int partSize,
              bool final, double beta0, double alpha0, double nu0);
// Sets the log10 weights from the components' masses; returns the summed change.
double updateMixtureWeights(GaussianMixtureModel& model);
void evaluateModelParam(GaussianMixtureModel& model, std::vector<Datum*>& data);
// Plain: lod = log10 likelihood. Contrastive: lod = prior + lod - log10 likelihood, or a random
// low score when lod was infinite. A NaN likelihood makes the model invalid.
void evaluateData(GaussianMixtureModel& model, std::vector<Datum*>& data, bool contrastive);

}  // namespace VBEM

// Names for every datum the annotation with the lowest positive-minus-negative one-dimensional
// log10 likelihood ratio (lowest index among equals, -1 when none can be scored).
void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel& positive, GaussianMixtureModel& negative);
