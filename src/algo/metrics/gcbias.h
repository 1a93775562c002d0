// `GCBias`: coverage by the GC content of 100-base reference windows, and a summary file with
// the AT and GC dropouts. Its engine replaces the framework's per-read feeding: per step it
// fetches the reference from one window before the owned reads to one window past them,
// continues the shard's cache of window GC bins (each position computed once per shard with a
// sliding count), counts the windows that lie in the shard and looks every read's start window
// up in the cache.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

class GCBias : public ReadMetricsAlgo {
 public:
  class Engine : public ReadMetricsAlgo::Engine {
   public:
    Engine(AlgoContext* ctx, GCBias* algo) : ReadMetricsAlgo::Engine(ctx, algo) {}
    void begin() override;
    // Every step counts the reference windows it covers, reads or not.
    bool skipsEmptySteps() const override { return false; }
    void processReads(const std::list<Read*>& reads, uint32_t sliceStart, uint32_t stepEnd,
                      uint32_t sliceEnd) override;

    // GC bin of the window [p, p + W) of `ref_` (which starts at refStart_), -1 when it holds
    // more than 4 N. Consecutive calls after a reset must be for consecutive p.
    int windowGC(uint32_t p);

   private:
    std::vector<int> cache_;  // GC bin of the window starting at cacheStart_ + i; 0 when not computed
    uint32_t cacheStart_ = 0;
    uint32_t cacheEnd_ = 0;   // positions below it have been computed (or can never be)
    bool firstCall_ = true;
    int windowN_ = 0;
    int windowGc_ = 0;
    char windowFirst_ = 0;
    bool reset_ = true;
    std::string ref_;
    uint32_t refStart_ = 0;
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
