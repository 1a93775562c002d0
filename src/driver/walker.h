// The two ends of the execute phase: a Walker per pool thread processes shards with its own
// clones of the inputs and one engine per algorithm; one Merger thread hands the results back to
// their algorithms in genome order.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"

class BAMHandle;
class FastaReader;
class ReadCache;
class Sharder;
struct DriverConfig;

class Walker {
 public:
  Walker(Sharder* scheduler, const std::vector<Contig>* contigs, const std::map<std::string, int>* contigMap,
         const DriverConfig* config, std::vector<Algo*> algos, thread_coop* pool, int index);
  // Frees what a stopped walker left; only once the pool has drained (see run).
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The body of one worker. An error is recorded as the run's failure (runfailure) and stops the
  // scheduler and the pool; the driver ends the run once every thread has stopped.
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
  // Destroys the engines, then the cache, the handles and the reference, in that order: the
  // engines' pending jobs hold reads of the cache, whose cursors point into the handles.
  void release();

  // What run() works with lives here rather than on its stack: when the run stops (here or on
  // another thread) the jobs this walker posted may still be using its reads, its engines and
  // their context, so nothing of it is freed until the pool has drained.
  std::unique_ptr<FastaReader> reference_;
  std::vector<std::unique_ptr<BAMHandle>> handles_;
  std::unique_ptr<ReadCache> cache_;
  AlgoContext context_;
  std::vector<Algo::Engine*> engines_;
};

class Merger {
 public:
  Merger(Sharder* scheduler, std::vector<Algo*> algos, thread_coop* pool)
      : scheduler(scheduler), algos(std::move(algos)), pool(pool) {}

  // The body of the merge thread; an error stops the run as a walker's does.
  void operator()();

  Sharder* scheduler;
  std::vector<Algo*> algos;
  thread_coop* pool;
};
