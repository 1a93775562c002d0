// The algorithm framework: every analysis is an Algo with a per-worker Engine that turns one
// shard into one Result; the driver knows algorithms only through this interface and the
// registry of builders.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/optionparser.h"
#include "base/outputform.h"
#include "base/runoutputs.h"
#include "readdata/partrecord.h"

struct Contig;
struct Interval;
struct IntervalMap;
class FastaReader;
class ReadCache;
class IntervalList;
class Read;
class thread_coop;

// One unit of traversal work.
struct Shard {
  const char* contig = nullptr;  // the contig list's own string
  uint32_t start = 0;            // 0-based, half-open
  uint32_t end = 0;
  int32_t regionIndex = 0;       // position of the shard's region in the region list
  int32_t shardNumber = 0;       // number in cut order (0 in the piece list)
  const Interval* region = nullptr;
};

// Run modes; the numbers are also bit positions of Algo's mode mask.
enum RunMode : int32_t {
  kModeTraversal = 0,
  kModeSharded = 1,
  kModeNonTraversal = 2,
  kModeHelp = 31,
};

// The run context every algorithm sees; each worker has its own copy.
struct AlgoContext {
  int32_t mode = kModeNonTraversal;
  Shard shard;
  const Contig* contig = nullptr;
  FastaReader* reference = nullptr;
  ReadCache* readCache = nullptr;
  IntervalList* intervals = nullptr;
  const IntervalMap* shards = nullptr;  // the --shard regions of a sharded run, merged
  // What the parts of a sharded run record of the run (partrecord), less the algorithm, with
  // the driver's options (partoptions::driverOptions); null in other runs, whose outputs carry
  // no record.
  const partrecord::Record* partRecord = nullptr;
  // The walker's step length: an engine that counts its steps counts those passed to skip().
  uint32_t stepSize = 0;
  std::string commandLine;  // argv[0] and the driver's own words
  thread_coop* pool = nullptr;
};


// An input file that cannot be opened or read while an algorithm sets up: the driver reports
// it and ends the run with status 1, wherever (constructor, init, a pool job) it was found.
class InputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Algo {
 public:
  class Result {
   public:
    virtual ~Result() = default;
    // Bytes held; the scheduler sums these against its memory capacity.
    virtual int64_t memorySize() const { return 1024; }
  };

  class Engine {
   public:
    Engine(AlgoContext* ctx, Algo* algo) : ctx(ctx), algo(algo) {}
    virtual ~Engine() = default;
    // Sets the window to the current shard; overrides may widen it after calling the base.
    virtual void begin();
    // One step [start, end) of the shard.
    virtual void process(uint32_t start, uint32_t end) = 0;
    // True when process() over steps whose reads (from the window start to the step's end, or
    // to the window end at a shard's last step) are none writes nothing and keeps nothing but
    // the window, or else writes and counts only what skip() can write and count for the whole
    // stretch at once (a gVCF's reference blocks of no reads, the loci of depth 0 of depth of
    // coverage), and when every step fetches reads within those
    // bounds only: the walker then passes such a stretch to skip() in one call instead of
    // stepping through it, so that a genome without reads costs next to nothing.
    virtual bool skipsEmptySteps() const { return false; }
    // Whole steps [start, end) without reads in that sense; moves the window past them no
    // further than process() would, and leaves the output as process() would. Called only when
    // skipsEmptySteps().
    virtual void skip(uint32_t /*start*/, uint32_t end) { windowStart = end; }
    // One batch of reads without coordinates.
    virtual void processNoCoor() {}
    // The reads that start past the end of their contig (malformed, yet found in merged files),
    // in merged order, after the last step of the shard that ends the contig; and, in a run over
    // the whole genome, the reads placed on a contig without a position (position -1: unmapped
    // reads that samtools sort puts at the contig's head) before the first step of the shard
    // that begins it. Returns whether the engine carried them into its output; by default they
    // are left, and counted as skipped.
    virtual bool processPastEnd(const std::list<Read*>& reads) {
      (void)reads;
      return false;
    }
    // Ends the shard; the result must not be null.
    virtual Result* end() = 0;

    // The per-shard temporary file of `output`: its part file of the current shard number.
    std::string shardFileName(const runoutputs::Output& output) const;
    // The smallest read start that the step beginning at `start` owns. Each read belongs to the
    // step holding its start, except that the first step of a region also owns the reads that
    // began before it, unless the previous region of the same contig reached them.
    uint32_t ownedStart(uint32_t start) const;

    AlgoContext* ctx;
    Algo* algo;
    uint32_t windowStart = 0;
    uint32_t windowEnd = 0;
  };

  Algo(AlgoContext* ctx, const char* name) : ctx(ctx), name(name) {}
  // Also runs when a subclass constructor throws: the outputs it checked are forgotten.
  virtual ~Algo();
  Algo(const Algo&) = delete;
  Algo& operator=(const Algo&) = delete;

  // Checks the run mode against the mode mask; overrides open outputs and call it.
  virtual void init();
  // The message init() fails with when the run's mode is not one this algorithm supports, else
  // empty. An algorithm whose modes are settled by its constructor asks it there, so that such a
  // run is an option error found before anything is read.
  std::string unsupportedMode() const;
  // Merges one shard's result into the output and deletes it.
  virtual void mergeResult(const Shard& shard, Result* result) = 0;
  virtual Engine* createEngine(AlgoContext* workerContext) = 0;
  // Takes a worker's engine back after its last shard; called concurrently from workers.
  virtual void destroyEngine(Engine* engine) { delete engine; }
  virtual bool skipsUnmappedReads() const { return true; }
  // True when the output does not depend on where the genome is cut into shards: the driver may
  // then cut a short run finer than the shard size, so that every thread has a part of it.
  virtual bool cutsFreely() const { return false; }
  // How many of the run's `threads` walk shards of `shardSize` bases, each with an engine of
  // every algorithm of the run; the others serve what the engines post to the pool. The run
  // takes the smallest answer.
  virtual int32_t walkerCount(int32_t threads, uint32_t /*shardSize*/) const { return threads; }
  virtual void finalize() {}
  // A help run's text: "Usage for NAME:", the command `driver DRIVERARGS \` / `--algo NAME
  // ALGOARGS`, then, given a parser, "Options for NAME:" and its table. Marks help mode as
  // supported.
  void printHelp(const OptionParser* parser, const char* driverArgs, const char* algoArgs);
  // The option rows a help run listed (empty in any other run), so that what the usage shows,
  // defaults included, can be checked against the rows that parse.
  std::vector<OptionDesc> helpRows;
  // Registers `path` as an output of this algorithm that a writer producing the forms `writes`
  // (outputform) writes: refuses the run with std::invalid_argument naming it unless the output
  // can be written and is no other file of the run, and when the file name's extension, in any
  // case, names another format or compression (".sam" for a BAM writer, ".gz" for plain text):
  // "NAME: cannot write PATH: the name says .EXT but NAME writes FORMS" (streams and names
  // without such an extension pass). The returned object opens it and names its side files;
  // what it writes is moved into place only when the whole run has succeeded
  // (runoutputs::Output). An empty path (no such output) gives the empty output. Called from the
  // constructor, so that a bad path stops the run before any reading. Every output of an
  // algorithm is added through this or one of the forms below.
  [[nodiscard]] runoutputs::Output addOutput(const std::string& path, const outputform::Writes& writes) const;
  // Refuses at set-up, with std::invalid_argument naming the option and the cause, a file an
  // option names that cannot be read; an empty path passes. Algorithms that open such a file
  // only when the run starts call it from their constructor, so that a mistyped name is an
  // option error rather than a failed run.
  void requireInputFile(const char* option, const std::string& path) const;
  // The error for a sample option that names no sample of the inputs: it names the sample given
  // and the samples the inputs hold, so that a typo or a wrong input is plain to see.
  std::invalid_argument missingSample(const char* which, const char* option, const std::string& given) const;
  // The sample numbers of the tumour and the normal among the reads' samples. With `anyTumor`
  // (a panel-of-normals run) the reads' one sample is the tumour, and an empty `tumor` takes its
  // name. Refused, with the reads' samples: a tumour not named, both names the same, a name the
  // reads lack, a sample of the reads that is neither, several samples for `anyTumor`.
  void resolveTumorNormal(std::string& tumor, const std::string& normal, bool anyTumor, int32_t& tumorIndex,
                          int32_t& normalIndex) const;
  // The refusal of a word after the output (`words` from the output on, at least two): a second
  // output name, or a value that lost its option.
  std::invalid_argument extraArgument(char** words) const;
  // addOutput for the VCF writers (VCF text, or bgzip with a tabix index for ".gz" and ".bgz")
  // and for writers of plain text.
  [[nodiscard]] runoutputs::Output addVcfOutput(const std::string& path) const;
  [[nodiscard]] runoutputs::Output addTextOutput(const std::string& path) const;
  // addOutput for an output that cannot be a stream: "-" is refused with
  // std::invalid_argument "NAME: cannot write to standard output (\"-\"), REASON".
  [[nodiscard]] runoutputs::Output addFileOutput(const std::string& path, const char* reason,
                                                 const outputform::Writes& writes) const;
  // addFileOutput for an output that other files are named after: any stream is refused too,
  // with std::invalid_argument "NAME: cannot write to PATH, which is no regular file: REASON", as
  // those files would appear beside a device (in /dev) or a FIFO.
  [[nodiscard]] runoutputs::Output addPrefixOutput(const std::string& path, const char* reason,
                                                   const outputform::Writes& writes) const;
  // The refusals of addPrefixOutput, for a prefix that is no output itself (only files named
  // after it are): a name of standard output, or one that leads to a device, a FIFO or a socket.
  void refuseStreamPrefix(const std::string& path, const char* reason) const;

  // The record of this algorithm's part in a sharded run: the run's record with the algorithm,
  // the driver's options that can change its part (partoptions::forAlgorithm), its own options
  // (partOptions) and, unless it reads them, no unmapped reads; null outside sharded runs.
  std::unique_ptr<partrecord::Record> partRecord() const;

  AlgoContext* ctx;
  std::string name;
  // The options that the parts of one split share (partrecord::parsedOptions), set by the
  // algorithms that write parts.
  std::vector<partrecord::Option> partOptions;
  uint32_t modeMask = 1u << kModeTraversal;
  // Reads past the end of their contig that the engines carried through or left; the run log
  // reports both.
  std::atomic<uint64_t> pastEndCarried{0};
  std::atomic<uint64_t> pastEndSkipped{0};
  // Likewise the reads placed on a contig without a position.
  std::atomic<uint64_t> unplacedCarried{0};
  std::atomic<uint64_t> unplacedSkipped{0};

 private:
  // addOutput without the check of the name's form.
  [[nodiscard]] runoutputs::Output addOutput(const std::string& path) const;
};

class AlgoBuilder {
 public:
  virtual Algo* create(AlgoContext* ctx, int argc, char** argv) = 0;
  virtual bool listed() const { return true; }

 protected:
  ~AlgoBuilder() = default;
};

// The process-wide registry from algorithm name to builder, filled before main.
std::map<std::string, AlgoBuilder*>& algoRegistry();
void registerAlgoBuilder(const char* name, AlgoBuilder* builder);

// Registers algorithm class T under `name` when constructed as a static object.
template <typename T, bool Listed = true>
class TemplateAlgoBuilder : public AlgoBuilder {
 public:
  explicit TemplateAlgoBuilder(const char* name) { registerAlgoBuilder(name, this); }
  Algo* create(AlgoContext* ctx, int argc, char** argv) override { return new T(ctx, argc, argv); }
  bool listed() const override { return Listed; }
};

// Looks argv[0] up in the registry; prints "Unknown algo" and returns null when absent.
Algo* createAlgo(AlgoContext* ctx, int argc, char** argv);
// Names of the listed builders, in name order.
std::vector<std::string> listAlgos();
// The refusal of an algorithm name that is none: the name it misspells in case, or the list.
std::string unknownAlgo(const std::string& name);
