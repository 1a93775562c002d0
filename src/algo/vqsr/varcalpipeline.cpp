#include "algo/vqsr/varcalpipeline.h"


#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/vqsr/varcal.h"
#include "base/runoutputs.h"
#include "algo/vqsr/varcalmodel.h"
#include "algo/vqsr/varcalnormalize.h"
#include "algo/vqsr/varcalrecalfile.h"
#include "algo/vqsr/varcaltranches.h"
#include "base/profile.h"
#include "readdata/fastareader.h"

namespace vqsr {

namespace {

// Creates the plot file now: a plot that is asked for is always created, empty when training
// draws none. Only a staged file: opening a stream here would end it for its reader. The other
// outputs need no probe: their paths were checked when they were registered, and a failed run
// removes what it staged.
void createPlotFile(const runoutputs::Output& plot) {
  if (plot.stream()) return;
  OutputFilePtr f = plot.openAtSetUp();
  plot.close(f);
}

void writeOutputs(VarCal& algo, const std::vector<const VariantDatum*>& scored) {
  // A recal VCF without its tranches would pass for a finished training: a failure in either
  // fails the run, which takes both back.
  writeRecalVcf(algo.name, algo.recalOutput.writePath(), algo.ctx->reference ? algo.ctx->reference->getPath() : std::string(),
                algo.contigs, algo.annotations, scored);
  createTranches(algo, scored);
}

// The message of a run whose calls lie at no site of a training resource: the resources by
// name and file, and the contigs of the calls.
std::string noTrainingSiteCause(const VarCal& algo, const std::vector<VariantDatum>& data) {
  std::string training;
  for (size_t i = 0; i < algo.resources.size() && i < algo.resourcePairs.size(); ++i) {
    if (!algo.resources[i]->training) continue;
    training += (training.empty() ? "" : ", ") + algo.resources[i]->name + " (" + algo.resourcePairs[i].first + ")";
  }
  std::vector<bool> held(algo.contigs.size(), false);
  for (const VariantDatum& d : data) {
    if (d.contigIndex >= 0 && static_cast<size_t>(d.contigIndex) < held.size()) held[static_cast<size_t>(d.contigIndex)] = true;
  }
  std::string contigs;
  for (size_t c = 0; c < held.size(); ++c) {
    if (held[c]) contigs += std::string(contigs.empty() ? "" : ", ") + algo.contigs[c].name;
  }
  return algo.name + ": no call of " + algo.vcfPath + " lies at a training site of " + training + ": no passing " +
         algo.varTypeText + " record of a training resource stands at a call's position (the calls lie on " + contigs +
         "); give a training resource over the same contigs and positions as the calls";
}

// A mixture of more components than the variants it is fitted to would only hold empty ones,
// each costing memory and time: a count beyond the variants is capped to them, with a word.
int componentCount(const VarCal& algo, int asked, size_t variants, const char* model, const char* option) {
  if (variants == 0 || static_cast<uint64_t>(asked) <= variants) return asked;
  std::fprintf(stderr,
               "Warning: %s: %s %d asks for more Gaussians than the %lu %s training variants; the %s model has %lu\n",
               algo.name.c_str(), option, asked, static_cast<unsigned long>(variants), model, model,
               static_cast<unsigned long>(variants));
  return static_cast<int>(variants);
}

}  // namespace

void createTranches(VarCal& algo, const std::vector<const VariantDatum*>& scored) {
  PROFILE_SCOPE("vqsr::createTranches");
  std::vector<double> targets = algo.tranches;
  if (targets.empty()) targets = {100, 99.9, 99, 90};
  writeTranchesFile(computeTranches(scored, targets, algo.varType), algo.tranchesOutput.writePath());
}

void recalibrate(VarCal& algo) {
  PROFILE_SCOPE("vqsr::recalibrate");
  if (!algo.plotOutput.empty()) createPlotFile(algo.plotOutput);

  std::vector<VariantDatum>& data = algo.data;
  if (data.empty()) {
    writeOutputs(algo, {});
    std::fprintf(stderr, "could not find training data. Skip the recalibration.\n");
    return;
  }
  // Without a call at a training site every annotation would seem to lack training data, one
  // after the other: the cause is where the resources lie.
  if (std::none_of(data.begin(), data.end(), [](const VariantDatum& d) { return d.training; })) {
    throw std::runtime_error(noTrainingSiteCause(algo, data));
  }
  const size_t n = algo.annotations.size();
  setMissingFlags(data, n);
  normalizeData(data, algo.annotations, algo.mean, algo.sigma, algo.param.std_thresh, algo.varTypeText, *algo.rng);

  std::vector<Datum*> all, positive;
  for (VariantDatum& d : data) {
    all.push_back(&d);
    if (d.training && !d.outlier) positive.push_back(&d);
  }
  std::fprintf(stderr, "positive training data size %lu%s\n", static_cast<unsigned long>(positive.size()),
               static_cast<int64_t>(positive.size()) < algo.param.min_training_variants
                   ? " (Warning: too few training variants sites!)"
                   : "");

  const int dim = static_cast<int>(data.front().annotations.size());
  GaussianMixtureModel good(componentCount(algo, algo.param.max_gaussians, positive.size(), "positive", "--max_gaussians"),
                            dim, algo.param, algo.rng.get());
  good.pool = algo.ctx->pool;
  {
    PROFILE_SCOPE("vqsr::trainGoodModel");
    VBEM::train(good, positive);
    VBEM::evaluateData(good, all, false);
  }

  std::vector<Datum*> negative, scored;
  for (VariantDatum& d : data) {
    if (!d.outlier && std::isfinite(d.lod) && d.lod < algo.param.bad_lod_thresh) {
      d.bad = true;
      negative.push_back(&d);
    }
    if (!d.aggregate) scored.push_back(&d);
  }
  std::fprintf(stderr, "negative training data size %lu\n", static_cast<unsigned long>(negative.size()));
  if (!good.valid) {
    throw std::runtime_error(algo.name + ": VarCal failed: the positive model gives no score to some variants");
  }
  if (negative.empty()) {
    // A model fitted to no data would give scores that mean nothing.
    char message[256];
    std::snprintf(message, sizeof message,
                  ": no negative training data: no variant scores below --bad_lod_thresh %g under the positive "
                  "model",
                  algo.param.bad_lod_thresh);
    throw std::runtime_error(algo.name + message);
  }

  const bool negativeCapped = algo.param.max_neg_gaussians <= algo.param.max_gaussians;
  GaussianMixtureModel bad(componentCount(algo, std::min(algo.param.max_gaussians, algo.param.max_neg_gaussians),
                                          negative.size(), "negative",
                                          negativeCapped ? "--max_neg_gaussians" : "--max_gaussians"),
                           dim, algo.param, algo.rng.get());
  bad.pool = algo.ctx->pool;
  {
    PROFILE_SCOPE("vqsr::trainBadModel");
    VBEM::train(bad, negative);
    VBEM::evaluateData(bad, scored, true);
  }
  if (!bad.valid) {
    throw std::runtime_error(algo.name + ": VarCal failed: the negative model gives no score to some variants");
  }

  findCulprit(scored, good, bad);
  std::vector<const VariantDatum*> scoredData;
  for (Datum* d : scored) scoredData.push_back(static_cast<const VariantDatum*>(d));
  writeOutputs(algo, scoredData);

  // The plot sample: the first data of each shuffled set, each datum once, in data order, then
  // shuffled again.
  std::vector<VariantDatum*> rest, pos, neg;
  for (VariantDatum& d : data) {
    if (!d.training && !d.bad && !d.outlier) rest.push_back(&d);
  }
  for (Datum* d : positive) pos.push_back(static_cast<VariantDatum*>(d));
  for (Datum* d : negative) neg.push_back(static_cast<VariantDatum*>(d));
  shuffle(rest, *algo.rng);
  shuffle(pos, *algo.rng);
  shuffle(neg, *algo.rng);
  std::vector<VariantDatum*> sample;
  const size_t take = static_cast<size_t>(std::max(algo.plotSampleSize, 0));
  for (auto* set : {&rest, &pos, &neg}) {
    sample.insert(sample.end(), set->begin(), set->begin() + static_cast<std::ptrdiff_t>(std::min(take, set->size())));
  }
  std::sort(sample.begin(), sample.end());  // data order: the data live in one vector
  sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
  shuffle(sample, *algo.rng);

  if (!algo.plotOutput.empty()) {
    VarCalPlotSettings settings;
    settings.path = algo.plotOutput.writePath();
    settings.names = algo.annotations;
    settings.maxMq = algo.param.max_mq;
    settings.steps = algo.plotSimuSteps;
    settings.varTypeText = algo.varTypeText;
    settings.badLodThresh = algo.param.bad_lod_thresh;
    settings.mean = algo.mean;
    settings.sigma = algo.sigma;
    writePlotFile(settings, sample, good, bad);
  }
}

}  // namespace vqsr
