// The second pass of duplicate marking: rewrites the reads, flagging (or, with rmdup, leaving
// out) the duplicates found with the help of the score file of the first pass (LocusCollector),
// or, with fun fixmate, repairing mate fields instead. Counts reads and duplicates per library,
// prints them at the end and writes the duplicate metrics file; sharded runs write partial
// metrics that a later run with merge adds up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/demo/locusstat.h"
#include "algo/demo/opticaldup.h"
#include "algo/readproc/dupmetrics.h"
#include "algo/readproc/readwriter.h"

class VCFCache;
class VCFHeader;

class Dedup : public ReadWriter {
 public:
  // A shard's output part with its counters and optical histograms, one per library.
  class Result : public ReadWriter::Result {
   public:
    std::vector<LibraryCounters> counters;
    std::vector<Histogram> optical;
  };

  class Engine;  // dedupengine.h

  enum Function : int32_t { kFunDedup = 0, kFunFixmate = 1 };

  Dedup(AlgoContext* ctx, int argc, char** argv);
  ~Dedup() override;

  void mergeResult(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  // Prints the per-library report and writes the metrics file, then completes the output, so
  // that a metrics file that cannot be written ends the run with an error before the output
  // is finished.
  void finalize() override;
  // Adds partial metrics files into the totals (names from the first file that lists any).
  virtual void mergePartialMetrics(int count, char** names);

  // Settings, read-only once constructed; the engines read them.
  LocusStatParams params;
  int32_t fun = kFunDedup;
  bool rmdup = false;
  int32_t fixmate = 0;  // 1 for the fixmate option, plus 2 with fun fixmate
  bool fixisize = false;
  bool opticalDupHistogram = false;
  int32_t pixelDistance = 100;  // -1: no optical duplicate search
  std::string metricsPath;  // as given
  runoutputs::Output metrics;
  std::vector<std::unique_ptr<VCFCache>> scoreReaders;
  std::vector<std::string> scorePaths;  // as given, one per reader

  std::map<std::string, int32_t> libraryIndex;
  std::vector<std::string> libraryNames;
  std::vector<int32_t> readGroupLibrary;  // by read-group index of the merged header

  // Totals, summed on the merger thread in shard order (or read from partial files).
  std::vector<LibraryCounters> totals;
  std::vector<Histogram> optical;

 private:
  // What a score file says it was made from: the read inputs, and whether it is a part of a
  // --shard split (with its record) or a whole file.
  struct ScoreOrigin {
    bool named = false;  // it names its inputs
    std::vector<std::string> inputs;
    bool part = false;
    partrecord::Record record;
  };

  void printReport();
  // Reads the origin of the score file `path` from its header; a part's seal is checked first.
  // Refuses a malformed record or inputs line, and a file of an older build, which cannot say
  // whether it is a part.
  ScoreOrigin scoreOrigin(const std::string& path, const VCFHeader& header) const;
  // Refuses the score files when one was made from other inputs than the run's `inputs`
  // (identities) or by another algorithm, and a set of parts that is not one whole split (a
  // stretch of it that no part covers named), or that holds a file that is no part; warns of a
  // file that does not name its inputs.
  void checkScoreFiles(const std::vector<std::string>& paths, const std::vector<ScoreOrigin>& origins,
                       const std::vector<std::string>& inputs) const;
  bool merge_ = false;
};
