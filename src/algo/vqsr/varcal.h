// VarCal: trains the variant quality recalibration of a call set.
//
// Along the road: the constructor parses and checks the options and seeds the one generator;
// init opens the input, aggregate and resource VCFs. Each worker's Engine copies the readers;
// for every step it turns the input and aggregate records that start in the step into
// VariantDatum records (varcaldatum) and lets the resources label them; end converts the priors
// and hands the shard's data over. mergeResult appends them in genome order. finalize prepares
// the values (varcalnormalize) and runs the pipeline (varcalpipeline): normalisation, the
// positive and negative Gaussian mixtures (varcalmodel, varcalgaussian), VQSLOD and culprit,
// then the recal VCF and plot file (varcalrecalfile) and the tranches file (varcaltranches).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/vqsr/varcaldatum.h"
#include "algo/vqsr/varcalmodel.h"
#include "algo/vqsr/varcalrandom.h"
#include "readdata/contig.h"

class FastaReader;
class VCFCache;

class VarCal : public Algo {
 public:
  class Engine;

  // One resource VCF with the labels it gives the sites it holds.
  struct Resource {
    std::unique_ptr<VCFCache> cache;
    bool known = false;
    bool training = false;
    bool bad = false;
    bool truth = false;
    bool consensus = false;
    double prior = 0.0;  // Phred scale
    std::string name;
  };

  class Result : public Algo::Result {
   public:
    int64_t memorySize() const override;
    std::vector<VariantDatum> data;
  };

  VarCal(AlgoContext* ctx, int argc, char** argv);
  ~VarCal() override;

  void init() override;
  void mergeResult(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  // Trains the models and writes every output.
  void finalize() override;

  // Fills `resource`'s labels, prior and name from its parameter text ("name,key=value,...");
  // throws std::invalid_argument when the text has no comma.
  static void parseResourceParam(Resource& resource, const std::string& text, const std::string& algoName);

  int32_t varType = 1;  // 1 SNP, 2 INDEL, 3 BOTH
  std::string varTypeText = "SNP";
  std::vector<std::string> annotations;
  std::string vcfPath;
  std::string recalPath;
  std::string tranchesPath;
  std::string plotPath;
  runoutputs::Output recalOutput, tranchesOutput, plotOutput;  // the three outputs above
  std::vector<double> tranches;
  std::vector<std::string> aggregatePaths;
  std::vector<std::pair<std::string, std::string>> resourcePairs;
  int32_t plotSampleSize = 1000;
  int32_t plotSimuSteps = 60;
  std::set<std::string> ignoreFilters;
  bool allPoly = false;
  double targetTiTv = 2.15;
  ModelParam param;
  int64_t seed = 47382911;

  std::vector<Contig> contigs;
  std::map<std::string, int> contigIndex;
  std::unique_ptr<JavaUtil::Random> rng;

  std::vector<std::unique_ptr<VCFCache>> aggregates;
  std::vector<std::unique_ptr<Resource>> resources;
  std::unique_ptr<VCFCache> input;

  std::vector<VariantDatum> data;
  std::vector<double> mean;
  std::vector<double> sigma;
};

// Option helpers shared with the application of the recalibration; each throws
// std::invalid_argument with `algo` in front of the cause.
// A --var_type text: SNP, INDEL or BOTH in any case, else a class mask 1 to 3.
int32_t parseVarCalVarType(const std::string& algo, const char* text);
// Refuses a VCF that cannot be opened or whose contig lines do not match the reference.
void checkVarCalContigs(const std::string& algo, FastaReader* reference, const std::string& path, bool strict);

// Four bytes of /dev/urandom as a signed seed; throws std::invalid_argument when they cannot
// be read.
int64_t urandomSeed();
