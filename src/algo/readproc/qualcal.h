// QualCal: the algorithm that collects base quality recalibration tables. In a traversal every
// worker's engine counts the bases of its reads into a count table of its own; the tables are
// added up once per worker, when it hands its engine back, and written at the end as the table
// text file, or in a sharded traversal as a binary part file. Without reads it either merges
// part files into one table text file (--merge) or turns table text files into plot data
// (--plot).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/readproc/qualcalcounts.h"
#include "algo/readproc/qualcalobserve.h"

class VCFCache;

class QualCal : public Algo {
 public:
  class Engine;
  class Result : public Algo::Result {};

  QualCal(AlgoContext* ctx, int argc, char** argv);
  ~QualCal() override;

  void mergeResult(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  // Adds the engine's counts into the algorithm's, under the counts mutex, and deletes it.
  void destroyEngine(Algo::Engine* engine) override;
  void finalize() override;

  // The plot file of the plot inputs, at the output path.
  void writePlotCsv();

  // The platform index that counting uses for a platform text; -1, with a warning on standard
  // error, for an unsupported platform (SOLID, or no known name in the text).
  static int platformIndex(const std::string& platform);

 private:
  std::mutex countsMutex_;
  QualCalCounts counts_;
  std::map<std::string, int32_t> readGroupIndex_;  // read-group ID -> index in counts_
  std::map<std::string, int32_t> platformIndex_;   // PL text -> platform index
  std::vector<std::string> knownSitesPaths_;
  runoutputs::Output output_;
  std::vector<std::pair<std::string, std::string>> plotInputs_;  // {table path, label}
  std::vector<std::unique_ptr<VCFCache>> knownSites_;
};
