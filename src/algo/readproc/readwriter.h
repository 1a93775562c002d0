// The algorithm that writes the traversed reads, unchanged, to one coordinate-sorted BAM file,
// and the base of the algorithms that rewrite reads. Each engine writes its shard into a part
// file; the merger appends the parts in genome order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "algo/algo.h"
#include "readdata/parallelreadwriter.h"

struct BamHeader;
struct BamRecord;
class ReadWriterBase;

// The one range of the readahead and readbehind options of the read-processing algorithms:
// not negative (0 asks for the algorithm's default where it has one), and small enough that a
// shard end plus the margin, or twice the margin, cannot wrap.
constexpr int32_t kMaxReadMargin = 1000000000;

class ReadWriter : public Algo {
 public:
  class Result : public Algo::Result, public ParallelReadWriterBase::Result {};

  class Engine : public Algo::Engine {
   public:
    Engine(AlgoContext* ctx, ReadWriter* algo);
    ~Engine() override;
    void begin() override;
    void process(uint32_t start, uint32_t end) override;
    void processNoCoor() override;
    // Writes them unchanged, as samtools keeps them.
    bool processPastEnd(const std::list<Read*>& reads) override;
    Algo::Result* end() override;
    // The one place where an engine hands a finished record to the shard's part.
    virtual void flush(const BamRecord* record);
    // Steps without reads write nothing here; engines that hold reads across steps say no.
    bool skipsEmptySteps() const override { return true; }

   protected:
    // Completes the shard's part and moves it into `result`. A shard that wrote no record has
    // no part file, and `result` keeps an empty path: the merger has nothing to append.
    void closePart(ParallelReadWriterBase::Result* result);

    std::unique_ptr<ReadWriterBase> writer_;

   private:
    // Writes every read of `reads` unchanged, in their order.
    void writeAll(const std::list<Read*>& reads);
    // The part file is made on the shard's first record, so that the many shards of a genome
    // without reads create no file at all.
    bool partOpen_ = false;
  };

  ReadWriter(AlgoContext* ctx, int argc, char** argv);
  ~ReadWriter() override;

  void init() override;
  void mergeResult(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  bool skipsUnmappedReads() const override { return false; }
  // Completes the output here, where a failure can still end the run with a message.
  void finalize() override;

  BamHeader* outputHeader = nullptr;
  std::string programCommandLine;
  runoutputs::Output output;
  std::string outputFormat;
  std::map<std::string, std::string> writerSettings;
  // The output is a part whose record gets the seal of its body once it is complete.
  bool sealOutput = false;

 protected:
  // For subclasses, which parse their own options.
  ReadWriter(AlgoContext* ctx, const char* name);
  // The output's @PG command line: the driver's part and this algorithm's group.
  void recordCommandLine(int argc, char** argv);
  // Takes an output option that every read writer has (bam_compression, output_format,
  // cram_options); false for any other. A bam_compression outside 0-9 is refused here, at
  // set-up, rather than left to the writers; so is a level given by --bam_compression and by
  // the bam_compression key of --cram_options as two levels, which would leave one dropped.
  bool takeOutputOption(const std::string& opt, const char* arg);
  // addOutput for the reads output, which cannot be standard output ("-"): its index is
  // written beside it.
  runoutputs::Output addReadsOutput(const std::string& path) const;

  std::unique_ptr<ParallelReadWriterBase> parallelWriter_;

 private:
  // The settings --cram_options gave, each key once.
  std::map<std::string, std::string> cramOptions_;
  // The compression level, which either option may give: the option that gave it first, in
  // the words it was given, and the level they are read as.
  std::string levelOption_, levelWords_;
  int32_t level_ = -1;
  // Takes the level `text` that `option` gave as `words`; another level than one given before
  // is refused naming both.
  void takeLevel(const char* option, const std::string& text, const std::string& words);
};
