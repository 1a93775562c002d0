// The first pass of duplicate marking: every shard writes the score records of its reads into a
// part file, and the parts go in genome order into a VcfMerger, which at the end of the run
// sorts them into one indexed score file for the second pass.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>

#include "algo/algo.h"
#include "algo/demo/locusstat.h"

class Read;
class VcfMerger;

class LocusCollector : public Algo {
 public:
  class Result : public Algo::Result {
   public:
    std::string partPath;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(AlgoContext* ctx, LocusCollector* algo);
    // Removes the part of a shard that never ended.
    ~Engine() override;
    void begin() override;
    void process(uint32_t start, uint32_t end) override;
    // Steps without reads write no score record. The window trails the step by the readbehind,
    // and never by less than the readahead.
    bool skipsEmptySteps() const override { return true; }
    void skip(uint32_t start, uint32_t end) override;
    Algo::Result* end() override;
    // Writes the score records of the reads of `reads` that start in [start, end). The shard's
    // part file is made at the first step with reads, so that shards without any leave none.
    virtual void calc(int32_t start, int32_t end, const std::list<Read*>& reads);

    const runoutputs::Output& output;
    std::string partPath;

   private:
    struct FileCloser {
      void operator()(FILE* f) const { fclose(f); }
    };
    std::unique_ptr<FILE, FileCloser> part_;
    std::list<Read*> reads_;  // refilled every step; the read cache owns the reads
  };

  enum Function : int32_t { kScoreInfo = 0, kFixmate = 1 };

  LocusCollector(AlgoContext* ctx, int argc, char** argv);
  // A run that never reached finalize leaves its output empty and removes the merger's files.
  ~LocusCollector() override;

  void mergeResult(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  // Sorts the collected records into the output and writes its index.
  void finalize() override;

  bool fixmateMode() const { return fixmateFlags != 0; }

  LocusStatParams params;
  int32_t function = kScoreInfo;
  int32_t fixmateFlags = 0;  // bit 0: the fixmate option; bit 1: function fixmate
  int32_t blockSize = 1000000;
  runoutputs::Output output;

 private:
  struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
  };
  std::unique_ptr<VcfMerger> merger_;
  // The output is a part whose record gets the seal of its body once it is merged.
  bool sealOutput_ = false;
};
