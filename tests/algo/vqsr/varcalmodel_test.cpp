// Mixture training and scoring: recovery of known clusters, independence from the thread count,
// the stopping rule, repairs of empty components, and the scoring and culprit rules.
#include "algo/vqsr/varcalmodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <limits>
#include <string>
#include <vector>

#include "algo/vqsr/varcaldatum.h"
#include "algo/vqsr/varcalrandom.h"
#include "driver/threadcoop.h"
#include "testutil.h"

namespace {

// Points of a Gaussian with mean `mu` and covariance L·Lᵀ.
void addCluster(std::vector<Datum>& out, size_t count, const std::vector<double>& mu,
                const std::vector<std::vector<double>>& l, JavaUtil::Random& rng) {
  const size_t d = mu.size();
  for (size_t i = 0; i < count; ++i) {
    std::vector<double> z(d);
    // The deviates are drawn datum by datum and dimension by dimension, so the points depend on
    // the generator's state on entry. Reordering the calls to this function changes the data.
    for (double& x : z) x = rng.nextGaussian();
    Datum datum;
    datum.annotations.resize(d);
    for (size_t a = 0; a < d; ++a) {
      double v = mu[a];
      // Only the lower triangle of `l` is read. With row {0.2, 0.5} and mean -0.5 the second
      // coordinate is -0.5 + 0.2·z0 + 0.5·z1, whose variance is 0.04 + 0.25 = 0.29.
      for (size_t b = 0; b <= a; ++b) v += l[a][b] * z[b];
      datum.annotations[a] = v;
    }
    datum.missing.assign(d, false);
    out.push_back(datum);
  }
}

std::vector<Datum*> pointers(std::vector<Datum>& data) {
  std::vector<Datum*> p;
  // The pointers refer to the elements of `data` itself, so scores written through them show up in
  // the vector. Growing the vector afterwards may move its elements and leave the pointers
  // dangling.
  for (Datum& d : data) p.push_back(&d);
  return p;
}

// Runs `work` on a pool of `threads` threads (none: no pool).
void onPool(int threads, const std::function<void(thread_coop*)>& work) {
  if (threads == 0) {
    work(nullptr);
    return;
  }
  thread_coop pool;
  // For 8 threads this spawns seven empty tasks, and the eighth runs the work and receives the
  // pool's address.
  for (int i = 1; i < threads; ++i) pool.spawn([] {});
  pool.spawn([&] { work(&pool); });
  // The task holds `work` and `pool` by reference, so it must have finished before this function
  // returns.
  pool.joinAll();
}

TEST(VarCalModel, RecoversTwoKnownClusters) {
  const std::vector<double> muA = {1.0, -0.5, 0.3, 0.0}, muB = {-2.0, 1.5, -1.0, 2.0};
  const std::vector<std::vector<double>> lA = {{0.6, 0, 0, 0}, {0.2, 0.5, 0, 0}, {-0.1, 0.15, 0.4, 0}, {0.05, 0, 0.1, 0.3}};
  const std::vector<std::vector<double>> lB = {{0.4, 0, 0, 0}, {-0.1, 0.3, 0, 0}, {0.1, 0.1, 0.5, 0}, {0, -0.1, 0.05, 0.35}};
  JavaUtil::Random dataRng(7);
  std::vector<Datum> data;
  addCluster(data, 20000, muA, lA, dataRng);
  addCluster(data, 5000, muB, lB, dataRng);
  std::vector<Datum*> p = pointers(data);

  JavaUtil::Random rng(47382911);
  ModelParam param;
  param.partsize = 4096;
  // Eight components for two clusters: the fit has to take the weight away from the surplus ones
  // by itself.
  GaussianMixtureModel model(8, 4, param, &rng);
  testing::internal::CaptureStderr();
  VBEM::train(model, p);
  testing::internal::GetCapturedStderr();

  auto covariance = [](const std::vector<std::vector<double>>& l, size_t a, size_t b) {
    double s = 0;
    // Entry (a, b) of L·Lᵀ is the product of rows a and b. For `lA` entry (0, 1) is 0.6·0.2 =
    // 0.12.
    for (size_t k = 0; k < 4; ++k) s += l[a][k] * l[b][k];
    return s;
  };
  int matchedA = 0, matchedB = 0;
  for (int k = 0; k < 8; ++k) {
    // Weights are stored as log10, so they are raised back before the comparison. Components below
    // one percent count as switched off and their parameters are not checked.
    if (std::pow(10.0, model.mixtureWeightLog10[static_cast<size_t>(k)]) < 0.01) continue;
    const BayesianMultivariateGaussian& g = *model.gaussians[static_cast<size_t>(k)];
    // The clusters' first coordinates are 1.0 and -2.0, far enough apart for 0.5 to decide. A
    // component near neither is taken for B and then fails the mean check.
    const bool isA = std::fabs(g.mu[0] - muA[0]) < 0.5;
    const auto& mu = isA ? muA : muB;
    const auto& l = isA ? lA : lB;
    (isA ? matchedA : matchedB)++;
    for (size_t a = 0; a < 4; ++a) {
      EXPECT_NEAR(g.mu[a], mu[a], 0.05) << "component " << k;
      for (size_t b = 0; b < 4; ++b) {
        EXPECT_NEAR(g.sigma(static_cast<int>(a), static_cast<int>(b)), covariance(l, a, b), 0.05) << "component " << k;
      }
    }
  }
  // Exactly one match each also rules out a cluster that is shared between two components of
  // notable weight.
  EXPECT_EQ(matchedA, 1);
  EXPECT_EQ(matchedB, 1);
}

// The same data and priors fitted by scikit-learn's variational Gaussian mixture give the same
// held-out likelihood (skipped where Debian's python3-sklearn is not installed).
TEST(VarCalModel, HeldOutLikelihoodAgreesWithScikitLearn) {
  if (std::system("/usr/bin/python3 -c 'import sklearn.mixture' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-sklearn is not installed";
  }
  const std::vector<std::vector<double>> lA = {{0.6, 0, 0, 0}, {0.2, 0.5, 0, 0}, {-0.1, 0.15, 0.4, 0}, {0.05, 0, 0.1, 0.3}};
  const std::vector<std::vector<double>> lB = {{0.4, 0, 0, 0}, {-0.1, 0.3, 0, 0}, {0.1, 0.1, 0.5, 0}, {0, -0.1, 0.05, 0.35}};
  JavaUtil::Random dataRng(21);
  std::vector<Datum> train, held;
  addCluster(train, 20000, {1.0, -0.5, 0.3, 0.0}, lA, dataRng);
  addCluster(train, 5000, {-2.0, 1.5, -1.0, 2.0}, lB, dataRng);
  // The held-out points continue the same random stream, so they are new draws in the same 4:1
  // proportion as the training points.
  addCluster(held, 4000, {1.0, -0.5, 0.3, 0.0}, lA, dataRng);
  addCluster(held, 1000, {-2.0, 1.5, -1.0, 2.0}, lB, dataRng);
  testutil::TempDir dir;
  auto save = [&dir](const std::vector<Datum>& data, const char* name) {
    std::ofstream out(dir.file(name));
    out.precision(17);
    for (const Datum& d : data) out << d.annotations[0] << ' ' << d.annotations[1] << ' ' << d.annotations[2] << ' ' << d.annotations[3] << '\n';
  };
  save(train, "train.txt");
  save(held, "held.txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python is started on it.
  std::ofstream(dir.file("fit.py")) <<
      "import numpy, sys\n"
      "from sklearn.mixture import BayesianGaussianMixture\n"
      "train = numpy.loadtxt(sys.argv[1]); held = numpy.loadtxt(sys.argv[2])\n"
      "m = BayesianGaussianMixture(n_components=2, covariance_type='full', max_iter=500, tol=1e-6,\n"
      "    weight_concentration_prior_type='dirichlet_distribution', weight_concentration_prior=0.001,\n"
      "    mean_precision_prior=1.0, mean_prior=numpy.zeros(4), degrees_of_freedom_prior=20,\n"
      "    covariance_prior=200 * numpy.eye(4), random_state=0).fit(train)\n"
      "# Our fit ends with maximum-likelihood parameters from the last responsibilities; do the same.\n"
      "from scipy.stats import multivariate_normal\n"
      "r = m.predict_proba(train); n = r.sum(0); like = numpy.zeros(len(held))\n"
      "for k in range(2):\n"
      "    mu = r[:, k] @ train / n[k]; d = train - mu\n"
      "    like += n[k] / n.sum() * multivariate_normal(mu, (r[:, k, None] * d).T @ d / n[k]).pdf(held)\n"
      "print(numpy.log10(like).mean(), m.score(held) / numpy.log(10))\n";
  // The script prints two numbers: the mean log10 likelihood of the refitted mixture, which is
  // compared below, and the library's own score converted from natural logarithms, which is only
  // printed.
  std::istringstream result(testutil::check("/usr/bin/python3 " + dir.file("fit.py") + " " + dir.file("train.txt") +
                                            " " + dir.file("held.txt")));
  double theirs = 0, theirsVariational = 0;
  result >> theirs >> theirsVariational;
  std::vector<Datum*> t = pointers(train), h = pointers(held);
  JavaUtil::Random rng(47382911);
  ModelParam param;
  GaussianMixtureModel model(2, 4, param, &rng);
  testing::internal::CaptureStderr();
  VBEM::train(model, t);
  // With `false` the pass leaves each datum's log10 likelihood under this model in `lod`. With
  // `true` it would treat `lod` as an earlier score and form a ratio.
  VBEM::evaluateData(model, h, false);
  testing::internal::GetCapturedStderr();
  double sum = 0;
  for (const Datum& d : held) sum += d.lod;
  const double ours = sum / static_cast<double>(held.size());
  std::printf("held-out mean log10 likelihood: ours %.5f, scikit-learn %.5f (its variational point estimate %.5f)\n",
              ours, theirs, theirsVariational);
  EXPECT_NEAR(ours, theirs, 0.01);
}

// The trained model and every score, also of data whose missing values are sampled, do not
// depend on the pool or its size.
TEST(VarCalModel, ResultsDoNotDependOnTheThreadCount) {
  std::string reference;
  std::vector<double> referenceLods;
  // The run without a pool must come first, because it fills the reference that the other runs are
  // compared with.
  for (int threads : {0, 1, 8, 16}) {
    JavaUtil::Random dataRng(3);
    std::vector<Datum> data;
    addCluster(data, 3000, {0, 0, 0}, {{1, 0, 0}, {0.3, 1, 0}, {0, 0.2, 1}}, dataRng);
    addCluster(data, 1000, {2, -2, 1}, {{0.5, 0, 0}, {0, 0.5, 0}, {0.1, 0, 0.5}}, dataRng);
    // Every 13th datum loses one value, and the lost dimension rotates: datum 0 loses 0, datum 13
    // loses 1, datum 26 loses 2. The sampling of missing values thus takes part in the comparison.
    for (size_t i = 0; i < data.size(); i += 13) data[i].missing[i % 3] = true;
    std::vector<Datum*> p = pointers(data);
    JavaUtil::Random rng(99);
    ModelParam param;
    // 4000 is not a multiple of 97 (41·97 = 3977 leaves 23), so the data do not divide evenly.
    param.partsize = 97;
    // Both models draw from one generator, so the order of the calls below is part of the expected
    // result.
    GaussianMixtureModel good(4, 3, param, &rng), bad(2, 3, param, &rng);
    std::vector<Datum*> worst(p.begin(), p.begin() + 500);
    testing::internal::CaptureStderr();
    onPool(threads, [&](thread_coop* pool) {
      good.pool = bad.pool = pool;
      VBEM::train(good, p);
      VBEM::evaluateData(good, p, false);
      VBEM::train(bad, worst);
      // This pass must follow the scoring by the good model, since it reads the positive score
      // from `lod` and overwrites it with the ratio.
      VBEM::evaluateData(bad, p, true);
      findCulprit(p, good, bad);
    });
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<double> lods;
    for (const Datum& d : data) {
      lods.push_back(d.lod);
      // Each datum adds two entries, so entry i in a failure message belongs to datum i / 2, with
      // the score at even and the culprit at odd positions. The culprit index converts to double
      // exactly.
      lods.push_back(d.culprit);
    }
    if (threads == 0) {
      reference = log;
      referenceLods = lods;
      // Makes sure that the log holds a model dump, so the later comparisons cannot pass on empty
      // text.
      ASSERT_NE(log.find("Model after EM"), std::string::npos);
      continue;
    }
    EXPECT_EQ(log, reference) << threads << " threads";
    ASSERT_EQ(lods.size(), referenceLods.size());
    for (size_t i = 0; i < lods.size(); ++i) {
      // Bit-identical, NaN-free scores.
      ASSERT_EQ(std::memcmp(&lods[i], &referenceLods[i], sizeof(double)), 0) << threads << " threads, entry " << i;
    }
  }
}

TEST(VarCalModel, StopsAtTheEarliestAllowedIteration) {
  JavaUtil::Random dataRng(5);
  std::vector<Datum> data;
  addCluster(data, 200, {0, 0}, {{1, 0}, {0, 1}}, dataRng);
  std::vector<Datum*> p = pointers(data);
  // A tolerance of 1e9 is met at once, so the minimum decides: 2 iterations, then 1. A tolerance
  // of 0 is not reached within the limit, so the third case runs to its maximum of 3.
  struct Case {
    int minIter, maxIter;
    double tolerance;
    int lines;
  } cases[] = {{2, 150, 1e9, 2}, {1, 150, 1e9, 1}, {2, 3, 0.0, 3}};
  for (const Case& c : cases) {
    JavaUtil::Random rng(1);
    ModelParam param;
    param.min_iter = c.minIter;
    param.max_iter = c.maxIter;
    param.prob_tol = c.tolerance;
    GaussianMixtureModel model(3, 2, param, &rng);
    testing::internal::CaptureStderr();
    VBEM::train(model, p);
    const std::string log = testing::internal::GetCapturedStderr();
    int lines = 0;
    // The leading newline restricts the count to text at the start of a line. A match at the very
    // beginning of the log would not be counted.
    for (size_t at = log.find("\niter "); at != std::string::npos; at = log.find("\niter ", at + 1)) ++lines;
    EXPECT_EQ(lines, c.lines) << c.minIter << " " << c.maxIter;
    EXPECT_NE(log.find("iter 0: mixture weight delta "), std::string::npos);
  }
}

TEST(VarCalModel, EmptyComponentsAreRepairedAndRedrawn) {
  std::vector<Datum> data(10);
  for (size_t i = 0; i < data.size(); ++i) {
    // The first coordinate runs from 0 to 9 with mean 4.5, which the checks below use. The second
    // cycles through 1, 2 and 3.
    data[i].annotations = {static_cast<double>(i), 1.0 + static_cast<double>(i % 3)};
    data[i].missing = {false, false};
  }
  std::vector<Datum*> p = pointers(data);
  JavaUtil::Random rng(8);
  ModelParam param;
  GaussianMixtureModel model(2, 2, param, &rng);

  // A component that no datum is responsible for ends at mean 0, covariance 0.0001·I.
  model.responsibilities = {std::vector<double>(10, 1.0), std::vector<double>(10, 0.0)};
  // Goes straight from the responsibilities to the parameters, with no expectation step in between
  // that could change the responsibilities set above.
  VBEM::evaluateModelParam(model, p);
  const BayesianMultivariateGaussian& empty = *model.gaussians[1];
  EXPECT_EQ(empty.probSum, 1e-20);
  EXPECT_EQ(empty.mu, std::vector<double>({0.0, 0.0}));
  EXPECT_EQ(empty.sigma.v, std::vector<double>({0.0001, 0, 0, 0.0001}));
  // The other component holds a sum of 10, so the repaired one has log10 weight log10(1e-20 / 10)
  // = -21, finite where a sum of zero would give minus infinity.
  EXPECT_NEAR(model.mixtureWeightLog10[1], std::log10(1e-20 / (10 + 1e-20)), 1e-9);
  EXPECT_NEAR(model.gaussians[0]->mu[0], 4.5, 1e-12);

  // A k-means cluster without data gets a fresh random mean, drawn after the others are summed.
  model.gaussians[0]->mu = {4, 2};
  // This mean is farther from every point than (4, 2), so the assignment gives all ten points to
  // the first cluster and leaves this one empty.
  model.gaussians[1]->mu = {1000, 1000};
  // The copy is taken before both k-means steps. It predicts the new mean only if nothing else is
  // drawn before it, so an additional draw in either step ahead of the redraw would fail the test.
  JavaUtil::Random copy = rng;
  VBEM::kmeansAssign(model, p);
  VBEM::kmeansUpdate(model, p);
  MultivariateGaussian expected(2);
  expected.initRandomMu(copy);
  EXPECT_EQ(model.gaussians[1]->mu, expected.mu);
  EXPECT_NEAR(model.gaussians[0]->mu[0], 4.5, 1e-12);

  // A fit of no data ends with every component repaired and equal weights.
  std::vector<Datum*> none;
  GaussianMixtureModel idle(3, 2, param, &rng);
  testing::internal::CaptureStderr();
  VBEM::train(idle, none);
  testing::internal::GetCapturedStderr();
  for (const auto& g : idle.gaussians) {
    EXPECT_EQ(g->probSum, 1e-20);
    EXPECT_EQ(g->sigma.v, std::vector<double>({0.0001, 0, 0, 0.0001}));
  }
  // All sums equal 1e-20, so each weight is 1e-20 / 3e-20, a third. Without the repair it would be
  // 0/0.
  EXPECT_EQ(idle.mixtureWeightLog10[0], idle.mixtureWeightLog10[2]);
}

// A two-component model with fixed parameters for the scoring rules.
struct FixedModel {
  // Declared before `model` because members are initialised in this order and the model receives
  // the addresses of this generator. The model keeps drawing from it, so a copy of this struct
  // would still use the original's generator.
  JavaUtil::Random rng{4};
  ModelParam param;
  GaussianMixtureModel model;
  FixedModel(double mu0, double scale) : model(1, 2, param, &rng) {
    auto& g = *model.gaussians[0];
    g.mu = {mu0, mu0};
    g.sigma.v = {scale, 0, 0, scale};
    // A log10 weight of 0 is a weight of 1, so the mixture's density is that of its single
    // component.
    model.mixtureWeightLog10 = {0.0};
  }
};

TEST(VarCalModel, ScoringRules) {
  FixedModel positive(0, 1), negative(3, 1);  // means (0, 0) and (3, 3)
  std::vector<Datum> data(4);
  for (Datum& d : data) {
    d.annotations = {0.5, 0.5};
    d.missing = {false, false};
  }
  // The four data cover the cases: 0 and 1 are complete, 2 lacks its second value and 3 lacks
  // both.
  data[2].missing[1] = true;
  data[3].missing = {true, true};
  std::vector<Datum*> p = pointers(data);

  // Complete data consume nothing of their part's generator; the model's draws one seed.
  JavaUtil::Random before = positive.rng;
  std::vector<Datum*> complete(p.begin(), p.begin() + 2);
  testing::internal::CaptureStderr();
  VBEM::evaluateData(positive.model, complete, false);
  before.nextLong();
  EXPECT_EQ(positive.rng.state, before.state);
  // The squared distance of (0.5, 0.5) from the origin is 0.5, and the factor is log10(e)/2, which
  // gives about -0.9068.
  EXPECT_NEAR(data[0].lod, -0.798179868358115 - 0.21714724095162588 * 0.5, 1e-12);

  // An infinite positive score becomes a random low score in (2·min_accept_lod, min_accept_lod].
  data[1].lod = -std::numeric_limits<double>::infinity();
  // The prior is set only now and enters in the second pass, where it is added to the ratio.
  data[0].prior = 1.0;
  VBEM::evaluateData(negative.model, complete, true);
  testing::internal::GetCapturedStderr();
  EXPECT_GT(data[1].lod, -4000);
  EXPECT_LE(data[1].lod, -2000);
  // The squared distance to (3, 3) is 2·2.5² = 12.5 against 0.5 to the origin, so the score is 1 +
  // 0.217147·(12.5 - 0.5), about 3.6058.
  EXPECT_NEAR(data[0].lod, 1.0 + (-0.798179868358115 - 0.21714724095162588 * 0.5) -
                               (-0.798179868358115 - 0.21714724095162588 * (2.5 * 2.5 * 2)),
              1e-12);

  // Culprit: the lowest one-dimensional ratio, the lower index on ties, never a missing value.
  findCulprit(p, positive.model, negative.model);
  EXPECT_EQ(data[0].culprit, 0) << "equal ratios name the first annotation";
  EXPECT_EQ(data[2].culprit, 0);
  EXPECT_EQ(data[3].culprit, -1);
  // In one dimension the ratio grows with (x - 3)² - x² = 9 - 6x. That is 8.4 for 0.1 and 3.6 for
  // 0.9, so the second annotation is the worse one.
  data[0].annotations = {0.1, 0.9};
  findCulprit(complete, positive.model, negative.model);
  EXPECT_EQ(data[0].culprit, 1);

  // A NaN value without missing flags makes the model invalid.
  Datum broken;
  broken.annotations = {std::nan(""), 0};
  std::vector<Datum*> one = {&broken};
  testing::internal::CaptureStderr();
  VBEM::evaluateData(positive.model, one, false);
  testing::internal::GetCapturedStderr();
  // The flag belongs to the model and not to the datum, so this check comes last, after the other
  // uses of the positive model.
  EXPECT_FALSE(positive.model.valid);
}

}  // namespace
