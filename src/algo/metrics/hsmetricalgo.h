// `HsMetricAlgo`: capture (hybrid-selection) metrics of reads against a targets list and a baits
// list, written as one table and a target coverage histogram.
#pragma once

#include "algo/metrics/readmetrics.h"

class HsMetricAlgo : public ReadMetricsAlgo {
 public:
  HsMetricAlgo(AlgoContext* ctx, int argc, char** argv);

  // Tells the collectors the contig of each shard before its reads.
  class Engine : public ReadMetricsAlgo::Engine {
   public:
    using ReadMetricsAlgo::Engine::Engine;
    void processReads(const std::list<Read*>& reads, uint32_t sliceStart, uint32_t stepEnd,
                      uint32_t sliceEnd) override;
  };
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
};
