// ApplyVarCal: filters a call set with a finished recalibration. It copies every record of the
// input VCF to the output; the records of the chosen variant class take the VQSLOD, culprit and
// training flags of their record in the recal VCF, and a FILTER naming their truth-sensitivity
// tranche (or LOW_VQSLOD below a score cutoff).
//
// Along the road: the constructor checks the options and keeps the tranches of the tranches
// file at or above the asked sensitivity; init opens the input and recal VCFs and writes the
// output header (applyvarcalrecord.h). Each worker's Engine writes the records that start in
// its shard into a part file: per step it matches them with the recal records at the same
// start, decides and merges the FILTER and writes the line. mergeResult appends the parts with
// their index entries in genome order; finalize closes the output and saves its index.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/vqsr/applyvarcalrecord.h"
#include "readdata/contig.h"
#include "readdata/vcfwriter.h"

class VCFCache;

class ApplyVarCal : public Algo {
 public:
  class Engine;

  class Result : public Algo::Result, public VCFWriter::Result {
   public:
    std::string part;
    int64_t unmatched = 0;  // records of the class without a recal record
  };

  ApplyVarCal(AlgoContext* ctx, int argc, char** argv);
  ~ApplyVarCal() override;

  void init() override;
  void mergeResult(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  // Closes the output (which saves its index) and reports the records left without a recal
  // record; a failed write ends the run here.
  void finalize() override;

  int32_t varType = 1;  // 1 SNP, 2 INDEL, 3 BOTH
  runoutputs::Output output;
  std::string vcfPath;
  std::string recalPath;
  std::string tranchesPath;
  std::set<std::string> ignoreFilters;  // kept, not consulted
  double sensitivity = 0.0;
  double vqslodCutoff;
  ApplyVarCalFilter filter;

  std::vector<Contig> contigs;
  std::map<std::string, int> contigIndex;
  std::unique_ptr<VCFWriter> writer;
  std::unique_ptr<VCFCache> input;
  std::unique_ptr<VCFCache> recal;
  int64_t unmatched = 0;

 private:
  bool helpMode = false;
};
