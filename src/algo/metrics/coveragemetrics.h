// `CoverageMetrics`: depth of coverage at every locus per partition of the read groups (sample,
// read group, library, platform, center or combinations), with the summary files per partition.
// Along one shard's road:
//   Walker -> Engine::begin: the shard's temporary per-locus file (output + "_" + shard number).
//   Engine::process (one step): reference and reads of the step; overlapping mates paired unless
//     count_type is 0; countReads / countPairs fill one LocusCounts row per read group and
//     locus; each locus writes its line and adds its depth per key to the shard's statistics.
//   Engine::skip (a stretch without reads): every counted locus has depth 0, so the stretch adds
//     its loci to bin 0 of every key at once; only the reference's N are looked up (and the
//     locus lines written) piece by piece.
//   Engine::end: the file name and the statistics move into a Result.
//   Merger -> mergeResult: the shard file is appended to the output and removed; shard
//     statistics add up per interval; a new interval finishes the previous one (finishInterval:
//     interval medians, an interval_summary row, the gene entry) and adds it to the run's.
//   done phase -> finalize: the last interval, then the summary, statistics, cumulative,
//     interval statistics and gene summary files. Every failed write names its file.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/metrics/coveragestats.h"
#include "algo/metrics/refseq.h"

class BAMRead;
class Read;
struct AlignmentIterator;

// Depth, then the counts of A, C, G, T, N and D, of one read group at one locus.
using LocusCounts = std::array<int32_t, 7>;

class CoverageMetrics : public Algo {
 public:
  CoverageMetrics(AlgoContext* ctx, int argc, char** argv);
  ~CoverageMetrics() override;

  struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
  };
  using File = std::unique_ptr<FILE, FileCloser>;

  class Result : public Algo::Result {
   public:
    std::string tempFile;  // empty without per-locus output
    CoverageStats stats;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(AlgoContext* ctx, CoverageMetrics* algo);
    ~Engine() override;
    void begin() override;
    void process(uint32_t start, uint32_t end) override;
    // A step without reads has depth 0 at every counted locus: the stretch is counted (and its
    // locus lines written) from the reference alone.
    bool skipsEmptySteps() const override { return true; }
    void skip(uint32_t start, uint32_t end) override;
    Algo::Result* end() override;

   private:
    struct Block;
    bool mapqOk(const Read& r) const;
    std::vector<LocusCounts>* rowsOf(const Read& r);
    void clip(const Read& r, uint32_t& from, uint32_t& to) const;
    void countReads(const std::list<Read*>& reads, uint32_t s, uint32_t e);
    void countPairs(const std::list<Read*>& pairs, uint32_t s, uint32_t e);
    // The part [from, to) of a block of `read` whose read offset at `from` is `offset`.
    void countRange(const Read& read, bool deletion, uint32_t from, uint32_t to, uint32_t offset,
                    std::vector<LocusCounts>* rows);
    void countOverlap(const Read& a, const Read& b, uint32_t from, uint32_t to, uint32_t offsetA, uint32_t offsetB,
                      std::vector<LocusCounts>* rowsA, std::vector<LocusCounts>* rowsB);
    void writeLocus(uint32_t p, int64_t total);
    // Adds `loci` loci of depth 0 to the shard's statistics.
    void addZeroDepth(int64_t loci);
    // Throws the error of a reference that cannot be read (truncated, unreadable).
    [[noreturn]] void referenceFailed() const;


    CoverageMetrics* algo_;
    uint32_t stepStart_ = 0;
    std::vector<std::vector<LocusCounts>> rows_;  // per read group, per locus of the step
    std::string ref_;
    std::list<Read*> reads_, pairs_;
    std::string tempName_;
    File temp_;
    CoverageStats stats_;
    // Per mask (ascending), per key: the shard's statistics and the key's depth at the locus.
    std::vector<std::vector<DepthStats>> keyStats_;
    std::vector<std::vector<LocusCounts>> keyCounts_;
    // The columns of a locus line after the locus when every depth is 0; built once.
    std::string zeroLine_;
  };

  void mergeResult(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  void finalize() override;

  // "sample", "sample_library", ...: the names of the mask's fields joined by "_".
  static std::string partitionName(int32_t mask);
  std::string partitionLabel(const PartitionKey& key) const;
  // The summary file of `mask` named with `suffix` ("<output>.sample_summary"), registered at
  // set-up.
  const runoutputs::Output& summaryOutput(int32_t mask, const char* suffix) const;

  // Options.
  int32_t minMapQual = -1, maxMapQual = 2147483647, minBaseQual = -1, maxBaseQual = 127, countType = 0;
  bool printBaseCounts = false, omitBaseOutput = false, omitLocusStat = false, omitIntervalStat = false,
       omitSampleStat = false, includeRefN = false, ignoreDelSites = false, includeDel = false;
  std::vector<int32_t> thresholds;
  std::vector<int32_t> masks;  // ascending
  DepthBins bins;
  runoutputs::Output output;

  // Read groups: attribute indexes per read group, names per field.
  std::vector<std::array<int32_t, kFieldCount>> readGroupIndexes;
  std::array<std::vector<std::string>, kFieldCount> partitionNames;
  // Per mask (in `masks` order): the distinct keys in key order, and each read group's key.
  std::vector<std::vector<PartitionKey>> keysOfMask;
  std::vector<std::vector<int32_t>> keyOfReadGroup;

 private:
  struct Gene {
    std::string name;
    CoverageStats stats;
  };
  struct SummaryFile;

  void finishInterval(const std::string& contig, uint32_t start, uint32_t end, const CoverageStats& stats);
  void writeSampleSummary();
  void writeSampleStatistics();
  void writeCumulativeCoverage();
  void writeIntervalStatistics();
  void writeGeneSummary();
  void appendShard(const std::string& tempFile);

  OutputFilePtr output_;
  CoverageStats runStats_;
  CoverageStats intervalStats_;
  bool pending_ = false;
  int32_t currentRegion_ = -1;  // region index of the pending interval
  std::string currentContig_;
  uint32_t currentStart_ = 0, currentEnd_ = 0;
  std::unique_ptr<RefSeq> refSeq_;
  std::vector<Gene> genes_;
  std::map<int32_t, OutputFilePtr> intervalSummaries_;
  std::map<std::pair<int32_t, std::string>, runoutputs::Output> summaries_;
  std::map<int32_t, std::vector<std::vector<int64_t>>> intervalMedians_;
};
