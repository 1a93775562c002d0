// The read-metrics framework shared by the metric algorithms. Along one shard's road:
//   Walker -> ReadMetricsAlgo::Engine::begin: one fresh collector per factory.
//   Engine::process (one step): the step's reads from the read cache; overlapping mates paired
//     into the mate map; the reads that start before the step's owned start dropped (each read
//     counts in the step holding its start); processReads fetches one reference slice for the
//     step and hands every read with its mate to every collector.
//   Engine::skip: stretches without reads pass in one call (they add nothing to a collector).
//   Engine::processNoCoor: a batch of unmapped reads, without reference and mates.
//   Engine::processPastEnd: the reads placed on a contig without a position, the same way.
//   Engine::end: the collectors move into a Result.
//   Merger -> ReadMetricsAlgo::mergeResult -> mergeMetrics: the shard's collectors are added
//     into the algorithm's totals, in genome order.
//   done phase -> ReadMetricsAlgo::finalize: each total computes its derived values and its
//     sections are written; a failed write ends the run with the file's name.
// Collectors derive from ReadMetrics and are made by a ReadMetricsFactory, whose settings are
// read-only and shared by the collectors of every engine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/algo.h"
#include "base/sysutils.h"

class BAMRead;
class OptionParser;
class Read;

// The statistics of one metric table: filled per shard, merged, finalized once, written.
class ReadMetrics {
 public:
  virtual ~ReadMetrics() = default;
  // Accounts one read. `ref` holds the reference from 0-based `refStart` on (upper case; zero
  // bytes for reads without coordinates). It ends at the contig's end at the latest, which a
  // read's CIGAR may run past: a position past `ref` has no base (reads as a zero byte).
  virtual void handleRead(const BAMRead& read, std::string_view ref, uint32_t refStart) = 0;
  // The same with the read's overlapping mate (null when none); the default ignores the mate.
  virtual void handleReadWithContext(const BAMRead& read, const BAMRead* mate, std::string_view ref,
                                     uint32_t refStart) {
    (void)mate;
    handleRead(read, ref, refStart);
  }
  // Adds the counts of another collector of the same class.
  virtual void merge(const ReadMetrics& other) = 0;
  virtual void reset() = 0;
  // Computes the derived values from the counts, once, before output.
  virtual void finalize() = 0;
  // Number of sections written; getTitles and getTextOutput give exactly this many.
  virtual int numTypes() const = 0;
  virtual void getTitles(std::vector<std::string>& titles) const = 0;
  virtual void getTextOutput(std::vector<std::vector<std::string>>& lines) const = 0;
  virtual int64_t numReads() const = 0;
};

class ReadMetricsFactory {
 public:
  virtual ~ReadMetricsFactory() = default;
  // May run on several walker threads at once: reads the settings only.
  virtual std::unique_ptr<ReadMetrics> create() const = 0;
};

// printf into a string: one line of a metric table.
std::string metricLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Fills `out` with end - start bytes of the current contig's reference: upper-case bases, zero
// bytes past the contig end, all zero without a reference or on the unmapped pseudo-contig.
// Returns the number of bases fetched. A failed fetch (a read error, a truncated FASTA) throws
// std::runtime_error naming the contig and the file.
int64_t fetchReferenceSlice(const AlgoContext& ctx, uint32_t start, uint32_t end, std::string& out);

class ReadMetricsAlgo : public Algo {
 public:
  class Result : public Algo::Result {
   public:
    std::vector<std::unique_ptr<ReadMetrics>> collectors;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(AlgoContext* ctx, ReadMetricsAlgo* algo);
    void begin() override;
    void process(uint32_t start, uint32_t end) override;
    // The collectors see reads only, so a step without reads adds nothing; an engine that
    // accounts the reference of every position (GCBias) does so per shard, not per step.
    bool skipsEmptySteps() const override { return true; }
    void processNoCoor() override;
    // Reads placed on a contig without a position are unmapped reads that samtools and Picard
    // count as any other: they are accounted as the reads without coordinates are. Reads that
    // start past their contig's end are left (and counted as skipped).
    bool processPastEnd(const std::list<Read*>& reads) override;
    Algo::Result* end() override;
    // Feeds `reads` (all starting at or after sliceStart) to every collector with one reference
    // slice [sliceStart, sliceEnd); stepEnd is for engines that override this.
    virtual void processReads(const std::list<Read*>& reads, uint32_t sliceStart, uint32_t stepEnd,
                              uint32_t sliceEnd);

   protected:
    std::vector<std::unique_ptr<ReadMetrics>> collectors_;
    // Both reads of every overlapping pair of the current step, each pointing at the other.
    std::unordered_map<const Read*, const BAMRead*> mates_;
    const std::vector<std::unique_ptr<ReadMetricsFactory>>& factories_;

   private:
    // Reused by every step.
    std::list<Read*> reads_;
    std::list<Read*> unpaired_;
    std::list<Read*> pairs_;
    std::string ref_;
  };

  bool skipsUnmappedReads() const override { return false; }
  void mergeResult(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  // Finalizes the totals and writes their tables; throws std::runtime_error naming the file
  // when a write fails.
  void finalize() override;
  void mergeMetrics(Result* result);

  runoutputs::Output output;
  std::vector<std::unique_ptr<ReadMetrics>> totals;
  std::vector<std::unique_ptr<ReadMetricsFactory>> factories;

 protected:
  // Plain traversal only; in help mode the subclass prints its usage and adds the help mode.
  ReadMetricsAlgo(AlgoContext* ctx, const char* name);

  bool helpMode() const { return ctx->mode == kModeHelp; }
  // Help mode: prints the usage, "--algo NAME" followed by `arguments`, and the options of
  // `parser` when given, and accepts the help mode.
  void printHelp(const char* arguments, const OptionParser* parser);
  // The next long option's row in the parser's table, -1 after the last; any other parser
  // result is std::invalid_argument "NAME: invalid option C".
  int nextOption(OptionParser& parser, int argc, char** argv);
  // Checks that argv[first] is the only argument left and that a reference and reads are
  // given; each failure throws std::invalid_argument with its message.
  void checkArguments(int argc, char** argv, int first) const;
  // checkArguments, then takes argv[first] as the output and opens it.
  void takeOutput(int argc, char** argv, int first);
  void addFactory(std::unique_ptr<ReadMetricsFactory> factory);

  using File = OutputFilePtr;
  // Writes each total's sections into `out`, an open `output`, then closes it; a failed write
  // throws std::runtime_error naming the output.
  void writeTables(const std::vector<std::unique_ptr<ReadMetrics>>& collectors, File& out,
                   const runoutputs::Output& output);

  File file_;
};
