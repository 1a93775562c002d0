// ContaminationAssessment: estimates what fraction of a sample's reads comes from another
// individual. At population SNP sites where the genotype VCF calls the sample homozygous for the
// population's minor allele ("1/1"), every major-allele base is evidence of contamination.
//
// Each engine step finds the population and genotyped sites of the step, piles up the reads over
// the genotyped ones (fragment-clipped like the pileup somatic caller) and turns each group's
// selected bases into per-bin likelihoods (contaminationestimate.h), optionally writing a
// per-site base report to a shard part. The merge moves the evidence to the total in genome order
// and appends the parts; finalize estimates each group (sample, read group or the whole run) and
// writes the result table.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/onco/contaminationestimate.h"

class VCFCache;

class ContaminationAssessment : public Algo {
 public:
  enum Type { kSample = 0, kReadGroup = 1, kMeta = 2 };

  class Result : public Algo::Result {
   public:
    ~Result() override;
    int64_t memorySize() const override;
    std::string partPath;  // empty without a base report
    std::vector<std::vector<ContaminationData*>> groups;  // owned, genome order
  };

  class Engine;

  ContaminationAssessment(AlgoContext* ctx, int argc, char** argv);
  ~ContaminationAssessment() override;

  void init() override;
  void mergeResult(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  // Estimates every group and writes the result table; a failure ends the run with its message
  // and leaves no table behind.
  void finalize() override;

  // The table's text for the groups of `total` (their sites are released).
  std::string computeTable();

  // Options.
  Type type = kMeta;
  int32_t minBq = 20, minMapq = 20;
  double trimFrac = 0.01, trimThresh = 0.95, precision = 0.1;
  int64_t minBaseCount = 500;
  int32_t minDepth = 0;
  std::string outputPath, popVcfPath, genotypeVcfPath, baseReportPath;

  static constexpr const char* kPopulation = "CEU";
  // Population sites whose frequency the estimate could read: none means the population VCF
  // lacks the field, which the run reports rather than writing an empty table unexplained.
  std::atomic<uint64_t> populationSites{0};
  // Population sites under the reads that the genotype VCF calls 1/1: without one there is
  // nothing to estimate from, which fails the run rather than writing an empty table.
  std::atomic<uint64_t> genotypedSites{0};
  int bins = 1001;
  uint32_t debugLevel = 0;
  std::vector<std::string> groupNames;

  std::unique_ptr<VCFCache> popCache, genotypeCache;

 private:
  // Says on standard error when the genotype VCF's sample is none of the reads' samples.
  void warnOfAnotherIndividual();

  bool helpMode = false;
  runoutputs::Output output, baseReportOutput;
  OutputFilePtr baseReport;
  Result total;
};
