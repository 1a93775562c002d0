// The two ends of the execute phase: a Walker per pool thread processes shards with its own
// clones of the inputs and one engine per algorithm; one Merger thread hands the results back to
// their algorithms in genome order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "algo/algo.h"

class Sharder;
struct DriverConfig;

class Walker {
 public:
  Walker(Sharder* scheduler, const std::vector<Contig>* contigs, const std::map<std::string, int>* contigMap,
         const DriverConfig* config, std::vector<Algo*> algos, thread_coop* pool, int index)
      : scheduler(scheduler), contigs(contigs), contigMap(contigMap), config(config), algos(std::move(algos)),
        pool(pool), index(index) {}

  // The body of one worker; an exception ends the process with status 255.
  void operator()();

  Sharder* scheduler;
  const std::vector<Contig>* contigs;
  const std::map<std::string, int>* contigMap;
  const DriverConfig* config;
  std::vector<Algo*> algos;
  thread_coop* pool;
  int index;

 private:
  void run();
};

class Merger {
 public:
  Merger(Sharder* scheduler, std::vector<Algo*> algos) : scheduler(scheduler), algos(std::move(algos)) {}

  // The body of the merge thread; an exception ends the process with status 255.
  void operator()();

  Sharder* scheduler;
  std::vector<Algo*> algos;
};
