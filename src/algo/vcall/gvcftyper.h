// GVCFtyper: joint genotyping of gVCF files into one multi-sample VCF.
//
// init opens every input (in parallel on the driver's pool), checks that each is a gVCF, merges
// their headers into the output header (samples in input order, each input's columns mapped to
// output samples) and picks the annotators from the inputs' INFO and FORMAT IDs. Each walker's
// engine reads the inputs through compact copies of its own (per input its window's lines and
// a few KB read ahead; descriptors and indexes are the run's); per position it merges the
// inputs' alleles and re-genotypes every sample (gvcftypersite.h). Walkers are few when inputs
// are many: the other threads read slices of the inputs and genotype slices of the positions of
// a walker's span of steps. With --merge the constructor joins the partial outputs of sharded runs
// instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "algo/vcall/gvcftypersite.h"
#include "algo/vcall/variantcallalgo.h"

class GVCFtyper : public VariantCallAlgo {
 public:
  // What an input's records give that its header does not say, told once per input and key when
  // the run ends, in input and key order whatever the threads met first.
  enum class HeaderNote : char {
    kUndeclaredFormat,  // the output has no definition for its values, so they are left out
    kUndeclaredInfo,    // read as the records give it
    kInfoAgainstHeader, // declared otherwise than the records give it, and read as they give it
  };
  class Engine : public VariantCallAlgo::Engine {
   public:
    // A walker's engine, which reads the inputs; with a `lead`, a helper of that engine, which
    // genotypes pieces of the lead's spans on other threads of the pool.
    Engine(AlgoContext* ctx, GVCFtyper* algo, Engine* lead = nullptr);
    ~Engine() override;
    void begin() override;
    void process(uint32_t start, uint32_t end) override;
    Algo::Result* end() override;
    // A helper keeps the lines of its piece for the lead to write in order.
    void flush(VariantContext& r) override;

   private:
    // The lines a helper formatted for one piece of a span, with each record's [pos, end).
    struct Piece {
      struct Line {
        uint32_t pos, end;
        size_t length;
      };
      std::string text;
      std::vector<Line> lines;
    };

    // The record of input i at position p: the first one starting at p, else the first covering
    // it, or the innermost of reference blocks nested in it.
    const VCFCache::Record* recordAt(size_t i, uint32_t p);
    // Where recordAt's cursor of input i stands at p, however it got there: the first of the
    // lead's records of input i that ends after p.
    size_t cursorAt(size_t i, uint32_t p) const;
    // Refuses records of input i starting in the window that end past the contig, that start
    // inside a reference block's END (other than a block inside a block: both say the
    // reference), that give a FORMAT or INFO key twice, an INFO key against its declared Number
    // or a sample without its GT, whose REF is not the reference's or whose ALT is the REF. A
    // reference block without END covers its one base. A REF that runs past the reference
    // fetched is kept in refTails[i] for checkRefTails.
    void checkRecords(size_t i, uint32_t windowStart);
    // Checks the REFs kept in refTails against the reference, on the walker's own thread.
    void checkRefTails();
    // Refuses r of input i unless its REF is the `n` reference bases at `bases` (fewer than the
    // REF where the contig ends first).
    void checkRef(size_t i, const VCFCache::Record* r, const char* bases, size_t n) const;
    [[noreturn]] void refuse(size_t i, const VCFCache::Record* r, const std::string& cause) const;
    // Reads and genotypes the steps joined since the last span.
    void genotypeSpan();
    // Moves inputs [from, to) to the span and takes their records.
    void readInputs(size_t from, size_t to, uint32_t start, uint32_t end, uint32_t checkFrom);
    // Genotypes positions [from, to) of the span, straight into the part or, when `share`, by
    // helpers into pieces written in order afterwards.
    void genotype(const uint32_t* from, const uint32_t* to, bool share);
    // Waits for the write of the last span's pieces; raises its failure.
    void finishWrite();
    void processPosition(uint32_t p);
    // Whether a deletion spanning p is written at a position before p: the records of the
    // positions where the inputs' deletions over p start are genotyped as their own sites are.
    bool spanningDeletionCalled(uint32_t p);
    size_t poolThreads() const;
    std::unique_ptr<Engine> takeHelper();
    void returnHelper(std::unique_ptr<Engine> helper);

    GVCFtyper* typer;
    Engine* const lead;  // this engine, or the one whose span a helper genotypes
    Piece* piece = nullptr;  // where a helper's lines go
    uint32_t spanStart = 0, spanEnd = 0;  // the steps not genotyped yet
    uint32_t spanBases;
    const int32_t& maxAltAlleles;
    const std::vector<std::vector<int>>& sampleMaps;
    std::vector<std::unique_ptr<VCFCache>> inputCaches;
    const std::vector<int>& ploidies;
    std::vector<char> refBases;
    uint32_t refStart = 0;  // the position of refBases[0]
    std::vector<GenotypeLikelihoods> gls;
    std::vector<gvcftyper::GenotypeAttr> attrs;
    gvcftyper::VariantAttr infoValues;
    gvcftyper::SiteMerger merger;
    std::vector<gvcftyper::Event> events;
    std::vector<std::vector<const VCFCache::Record*>> records;  // per input, for the span
    std::vector<size_t> cursors;                                // per input, for the span
    // Per input, for the span: reach[i][j] is the furthest end among records[i][0..j], so that
    // the cursor of any position is found by a search, not by a walk from the span's start.
    std::vector<std::vector<uint32_t>> reach;
    std::vector<std::vector<const VCFCache::Record*>> refTails;  // per input, for the span
    std::vector<gvcftyper::InfoLayouts> infoLayouts;             // per input, of checkRecords
    std::vector<char> tailBases;                                 // checkRefTails's reference
    std::vector<uint32_t> positions;
    std::vector<char> startsHere;  // per base of the span, whether a record starts there
    // Scratch of spanningDeletionCalled, apart from the position's own.
    gvcftyper::SiteMerger upstreamMerger;
    std::vector<gvcftyper::Event> upstreamEvents;
    std::vector<GenotypeLikelihoods> upstreamGls;
    std::vector<gvcftyper::GenotypeAttr> upstreamAttrs;
    std::vector<uint32_t> upstreamStarts;
    std::vector<int> alleleMap, vals;
    std::vector<std::string> undeclaredKeys;          // of the record just merged
    std::vector<std::string_view> infoKeys;           // of the record just merged
    // Per input, the notes this engine has handed to the algorithm already ("F", "I" or "A"
    // then the key): an input's job owns its entry while the inputs are read.
    std::vector<std::vector<std::string>> notesGiven;
    void note(size_t input, HeaderNote kind, std::string_view key);
    std::vector<Piece> pieceSets[2];
    int nextSet = 0;
    std::future<void> pendingWrite;  // the pool job writing a span's pieces
    std::mutex helpersMutex;
    std::map<std::thread::id, std::unique_ptr<Engine>> idleHelpers;  // by the thread that used it
  };

  // Walkers times inputs kept to this unless there is one walker.
  static constexpr size_t kWalkerInputs = 64;
  // Walkers take turns at consecutive shards, and a walker whose shard does not follow its last
  // one moves each input's reader through the index, which sends it back to the start of a
  // linear window (16 kb) to read every record from there again. Shards shorter than four such
  // windows would be read over several times; one walker reads on from shard to shard instead.
  static constexpr uint32_t kReadOnShard = 65536;
  // Steps are joined into spans of about kSpanWork / inputs bases, at most kSpanBases (a longer
  // step is a span of its own): long enough that the threads helping a walker meet rarely,
  // short enough that the lines a span holds of every input stay few.
  static constexpr size_t kSpanWork = 4000000;
  static constexpr size_t kSpanBases = 20000;
  // A span of fewer bases times inputs is read and genotyped by its walker alone: the other
  // threads would cost more than they save on it, in wake-ups and in taking the span's records
  // into their own caches (small shards of a small cohort give only such spans).
  static constexpr size_t kShareWork = 65536;
  // The work of one pool job: inputs read, and positions times inputs genotyped.
  static constexpr size_t kInputsPerJob = 8;
  static constexpr size_t kSiteInputsPerJob = 400;

  GVCFtyper(AlgoContext* ctx, int argc, char** argv);
  ~GVCFtyper() override;

  void init() override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  // Reports the samples taken as no-calls for want of PL, those genotyped without GT and the
  // FORMAT keys left out as undeclared, then completes the output.
  void finalize() override;
  // Each position is genotyped from the records covering it alone, in one shard.
  bool cutsFreely() const override { return true; }
  bool partsAreDisjoint() const override { return true; }
  // Every walker reads every input, so that walkers times inputs stays small: a large cohort
  // has one walker, whose spans the other threads help to read and genotype. So do shards
  // shorter than kReadOnShard bases (see there).
  int32_t walkerCount(int32_t threads, uint32_t shardSize) const override;
  // Opens and checks every input and merges the headers; throws std::invalid_argument.
  void mergeVCFHeaders();

  int32_t maxAltAlleles = 100;
  bool uniquifySamples = false;
  std::vector<std::string> inputFiles;
  std::vector<std::vector<int>> sampleMaps;
  std::vector<std::unique_ptr<VCFCache>> inputCaches;
  std::vector<int> ploidies;
  std::deque<gvcftyper::InputFields> inputFields;  // per input, what its header declares
  std::atomic<int64_t> samplesWithoutPL{0};        // sample records taken as no-calls
  std::atomic<int64_t> samplesWithoutGT{0};        // sample records genotyped at defaultPloidy
  void noteHeader(size_t input, HeaderNote note, std::string_view key);
  // Of samples whose records have no GT (as bcftools mpileup -g writes them): the joint caller
  // has no ploidy option, and the human default is what bcftools call assumes too.
  static constexpr int defaultPloidy = 2;

 private:
  // Appends the gVCF paths listed on standard input, one a line, for the dash input `given`
  // ("-v -"); refuses an empty list and a VCF given in its place.
  void readInputList(const std::string& given);
  void openInputs();
  // Opens input i into inputCaches[i]; a file that fails raises InputError
  // "<algo>: <file>: <cause>", the same from a pool job as from the calling thread.
  void openInput(size_t i);
  // Counts the descriptors the run holds at once at its thread count (the inputs, a part file
  // per thread, its own files), raises the soft open-file limit towards that when it is lower,
  // and otherwise refuses the run (InputError naming the limit, the count and the fix).
  void checkOpenFileLimit();
  bool mergeMode = false;
  std::mutex headerNotesMutex;
  std::set<std::tuple<size_t, std::string, HeaderNote>> headerNotes;
  std::set<std::string, std::less<>> outputInfo;  // the INFO IDs of the output header
};
