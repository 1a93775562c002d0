// `GCBias`: coverage by the GC content of 100-base reference windows, and a summary file with
// the AT and GC dropouts. Its engine replaces the framework's per-read feeding: per step with
// reads it fetches the reference from one window before the owned reads to one window past
// them and looks every read's start window up in it; the windows that start in the shard are
// counted at the shard's end in one pass over its reference, so that stretches without reads
// cost no step.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "algo/metrics/readmetrics.h"

class GCBiasMetric;
class GCWindowCounter;

class GCBias : public ReadMetricsAlgo {
 public:
  class Engine : public ReadMetricsAlgo::Engine {
   public:
    Engine(AlgoContext* ctx, GCBias* algo);
    ~Engine() override;
    void begin() override;
    void processReads(const std::list<Read*>& reads, uint32_t sliceStart, uint32_t stepEnd,
                      uint32_t sliceEnd) override;
    // Counts the shard's windows, then hands the collectors over.
    Algo::Result* end() override;

   private:
    void countWindows(GCBiasMetric& metric);

    std::string ref_;    // the reads' slice of the current step
    std::string piece_;  // reused by the window pass
    std::unique_ptr<GCWindowCounter> counter_;  // the window pass's, made at its first shard
    // The unmapped pseudo-contig's zero reference holds the window at 1 once reads came by.
    bool noCoorWindow_ = false;
  };

  GCBias(AlgoContext* ctx, int argc, char** argv);
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  // Writes the summary file, then the metrics file.
  void finalize() override;

  std::string summaryPath;
  runoutputs::Output summary;

 private:
  File summary_;
};
