// VariantEvaluator: counts one or more call sets (eval tracks) against comparison sets (comp
// tracks, dbSNP among them) into the eight tables of one report.
//
// Along one shard's road: the constructor parses the tracks and opens a VCFCache per track;
// init builds the stratifiers and evaluators (variantevaluatorstrata, variantevaluatorevaluators)
// and opens the report. Each worker's Engine copies the readers; for every step it gathers the
// records that start in the step, describes each as a Site (variantevaluatorsite), pairs the
// eval and comp sites of each position (pairVariantEvaluatorSites), and counts every resulting
// pair through a VariantEvaluatorCounter into the shard's slots, one counters object per
// (stratum combination, evaluator) that met a site. end hands the slots over as a Result;
// mergeResult adds them in genome order into the accumulated slots, and finalize writes the
// report from them (variantevaluatorreportfile).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"

class VCFCache;

class VariantEvaluator : public Algo {
 public:
  struct Column;      // variantevaluatorevaluators.h
  struct Site;        // variantevaluatorsite.h
  struct SitePair;    // variantevaluatorsite.h
  class Stratifier;   // variantevaluatorstrata.h
  class Evaluation;   // variantevaluatorevaluators.h
  class Evaluator;    // variantevaluatorevaluators.h
  class Engine;

  // One counters object per slot, null for a slot that never met a site.
  using Slots = std::vector<std::unique_ptr<Evaluation>>;

  class Result : public Algo::Result {
   public:
    Result();
    ~Result() override;
    uint64_t processedBases = 0;
    Slots slots;
  };

  struct Track {
    std::string name;
    std::string path;
  };

  VariantEvaluator(AlgoContext* ctx, int argc, char** argv);
  ~VariantEvaluator() override;

  // Builds the strata and the evaluators and opens the report, so that an unwritable path
  // stops the run before the traversal.
  void init() override;
  void mergeResult(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  // Writes the report from the accumulated counters.
  void finalize() override;

  // Tracks in byte-wise order of their names; a track's index is its place here.
  std::vector<Track> evalTracks;
  std::vector<Track> compTracks;
  std::set<int32_t> knownCompTracks;
  std::string reportPath;

  std::vector<std::unique_ptr<Stratifier>> stratifiers;
  std::vector<std::vector<std::string>> stateNames;  // per stratifier
  std::vector<std::unique_ptr<Evaluator>> evaluators;
  size_t slotCount = 0;
  Result accumulated;

  // One reader per eval track, then one per comp track.
  std::vector<std::unique_ptr<VCFCache>> readers;

 private:
  runoutputs::Output report;
  OutputFilePtr report_;
};
