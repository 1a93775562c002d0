// The per-worker engine of Dedup. For every step it loads the score records of the step's read
// window into the mate table, marks the duplicates (or fixes the mates) of the step's region,
// which trails the walker's step by readahead bases, and writes the reads that the region owns
// into the shard's part, flagged, fixed or left out.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/demo/dupmark.h"
#include "algo/demo/locusstat.h"
#include "algo/demo/matefix.h"
#include "algo/readproc/dedup.h"

// The counter of reads that came in flagged as duplicates, which the run log reports.
inline const std::string kFlaggedInCounter = "flagged_in";

class Dedup::Engine : public ReadWriter::Engine {
 public:
  Engine(AlgoContext* ctx, Dedup* algo);
  ~Engine() override;

  void begin() override;
  void process(uint32_t start, uint32_t end) override;
  // The window trails the step by the readbehind.
  void skip(uint32_t start, uint32_t end) override;
  void processNoCoor() override;
  Algo::Result* end() override;
  // Runs the pass of the algorithm's function over the region [start, end) of the step.
  virtual void calc(uint32_t start, uint32_t end, const std::list<Read*>& reads);

  void markDuplicates(uint32_t start, uint32_t end, const std::list<Read*>& reads);
  void fixMates(uint32_t start, uint32_t end, const std::list<Read*>& reads);

 private:
  // First position the step beginning at `start` fetches: readbehind before its examined
  // region, and for every step whose examined region begins at the shard's start, readbehind
  // before the shard, whatever the step length, since that region also owns the reads that
  // began before it.
  uint32_t fetchStart(uint32_t start) const;
  // First position a region starting at `start` writes: reads that begin before the region
  // but reach into it belong to its first step unless the previous region of the contig took
  // them.
  int32_t lowerBound(uint32_t start) const;
  // The read's library counters, grown for a library the algorithm did not list.
  LibraryCounters& countersOf(const Read& read);

  Dedup* dedup_;
  DedupMetrics counters_;
  std::vector<Histogram> optical_;
  std::list<Read*> reads_;
  DuplicateSet duplicates_;
  MateFixMap fixes_;
  MateInfoByVcf mates_;
  std::vector<std::unique_ptr<VCFCache>> scoreReaders_;
  std::vector<const VCFCache::Record*> records_;  // reused by every step
  std::vector<MateInfoByVcf::Source> sources_;    // the files of records_
  BamRecord record_{};                           // scratch output record, reused
};
