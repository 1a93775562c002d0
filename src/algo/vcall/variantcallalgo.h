// VariantCallAlgo: the common base of every variant caller, and its per-worker engine.
//
// Who calls whom along one shard:
//   VariantCallAlgo(ctx, name)   reference contigs and samples into the header, default
//                                annotations; the subclass then parses its options
//   init()                       filters, FORMAT, gVCF lines and annotation definitions, the
//                                output GVCFWriter opened and the header written
//   Engine::begin()              the shard's temporary part opened through a writer clone
//   subclass process()           genotype likelihoods per site, then
//     calcAlleleFrequency()      QUAL, kept ALT alleles, allele counts (allelecount.h)
//     emitVariant()              GT/AD/DP/GQ/PL(/SB) columns, annotators, LowQual, dbSNP ID
//     addReferenceBlock()        gVCF mode: reference positions into GQ-banded blocks
//   Engine::end()                the part closed; its index and edge blocks in a Result
//   mergeResult()                on the merger thread, in shard order: the part appended
//                                (blocks joined across shard edges) and removed
// In a merge-only run a subclass calls mergePartialFiles instead of traversing.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/vcall/allelecount.h"
#include "algo/vcall/annotation.h"
#include "readdata/gqblock.h"
#include "readdata/gvcfwriter.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfrecord.h"

class Read;
struct ReadClip;

// Adds the structured entry "KorvalinCommandLine.<name>" (ID, Version, Date, CommandLine: the
// run's command line, " --algo" and the group's arguments) to `header`.
void addCommandLineEntry(VCFHeader& header, const std::string& runCommandLine, const std::string& name, int argc,
                         char** argv);

class VariantCallAlgo : public Algo {
 public:
  enum EmitMode { kEmitVariant = 0, kEmitConfident = 1, kEmitAll = 2, kEmitGVCF = 3 };

  // A shard's part: its index and edge blocks, and the temporary file to append and remove.
  class Result : public Algo::Result, public GVCFWriter::Result {
   public:
    int64_t memorySize() const override;
    std::string tempPath;  // empty for a part without records, which has no file
    int64_t givenSkipped = 0;  // records of the given VCF with only structural alleles
  };

  class Engine : public Algo::Engine {
   public:
    // Without `siteResources` the engine opens no copy of dbSNP or the given VCF: a helper
    // that genotypes for another engine takes its records from that one.
    Engine(AlgoContext* ctx, VariantCallAlgo* algo, bool siteResources = true);
    ~Engine() override;

    void begin() override;
    Algo::Result* end() override;
    // The bases the reference file holds for the shard's contig (its .fai length; 0 when the
    // contig is not in it), which may be fewer than the read header says.
    uint32_t referenceLength() const;
    // The reference base at `pos` of the shard's contig; std::runtime_error naming the file
    // when it cannot be read.
    char referenceBase(uint32_t pos) const;
    // Writes one record to the shard's part.
    virtual void flush(VariantContext& r);
    // Moves the dbSNP cache up to [start, end) and lists its records there in dbsnpRecords,
    // where emitVariant looks up the IDs of the sites that follow; the list stays empty
    // without dbSNP.
    void fetchDbsnpRecords(uint32_t start, uint32_t end);

    // Runs the allele-count model of a site: the number of kept ALT alleles, -1 for a
    // reference record, 0 for no record; failing ALT alleles may get length 0. With
    // `qualOnlyForRecords`, `qual` and the allele counts may be left unset where it returns 0.
    int calcAlleleFrequency(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls,
                            double& qual, int emitMode, bool isSnp, double callConf, double emitConf,
                            bool qualOnlyForRecords = false);
    // Writes one site. `alleles` are the ALT alleles (length 0 = dropped), `gls` one entry
    // per header sample; `pileup`, `clips` and `readLikelihoods` (one row of ALT + 1 values
    // per clip) feed AD, DP, SB and the annotators and may be null.
    void emitVariant(uint32_t pos, const Allele& ref, std::vector<Allele>& alleles,
                     std::vector<GenotypeLikelihoods>* gls, std::list<Read*>* pileup,
                     std::vector<ReadClip>* clips, const double* readLikelihoods, double qual);
    // gVCF mode: reference positions [start, end) with their bases, depths and ploidy + 1
    // log10 likelihoods each (0 .. ploidy non-reference copies).
    void addReferenceBlock(uint32_t start, uint32_t end, const char* refBases, const int* depths,
                           const double* log10Likelihoods, int ploidy);
    // addReferenceBlock for positions that no read covers: depth 0 and every likelihood 0, so
    // GQ 0 and PL 0 throughout; stored as runs, without work per position. A block that starts
    // here keeps its first base (fetched from the reference), the other bases stay in the
    // reference; the reference must have bases up to `end`.
    void addUncoveredReferenceBlock(uint32_t start, uint32_t end, int ploidy);
    void flushGQBlock();
    // Writes a record between the gVCF reference blocks: the pending block goes out first, and
    // a shard's first record opens its leading block.
    void writeBetweenBlocks(VariantContext& r);
    // Writes the line of a record [pos, end) that another engine formatted (a piece of the
    // step genotyped on another thread), as writeBetweenBlocks writes a record.
    void writeFormatted(uint32_t pos, uint32_t end, const char* line, size_t length);

    // 1 SNP, 4 MNP, 2 indel, ORed over the kept ALT alleles.
    static int variantTypeBits(const Allele& ref, const std::vector<Allele>& alleles) {
      return ::variantTypeBits(ref, alleles);
    }
    void addGenotypeColumns(AnnotationContext& ctx, VariantContext& r);
    void fillSiteRecord(const AnnotationContext& ctx, VariantContext& r);

    const VCFHeader* header;
    const std::set<Annotator*>* annotators;
    runoutputs::Output output;
    std::string tempPath;
    double callConf;
    double emitConf;
    int emitMode;
    bool eachAlleleAlone = false;  // see AlleleFrequencyInput
    bool keepBestGenotypeAlleles = false;  // see AlleleFrequencyInput
    // A sample whose best genotypes tie is written as a no-call rather than as the first of
    // them, and counts as without data from then on.
    bool noCallOnTies = false;
    bool tiesNoCalled = false;  // the site's genotypes made such a sample a no-call
    std::unique_ptr<VCFWriter> writer;
    const std::vector<int>* gqBands;
    GQBlock currentBlock;
    GQBlock firstBlock;  // start = end = all bits set while unset
    std::map<int, std::vector<double>> snpPriorCache;
    std::map<int, std::vector<double>> indelPriorCache;
    AlleleCountResult alleleCounts;
    AlleleCountResult recountedCounts;  // the allele counts once tied samples are no-calls
    AlleleCountScratch alleleCountScratch;
    VariantContext record;
    std::unique_ptr<VCFCache> dbsnp;
    std::unique_ptr<VCFCache> given;
    // Records of the given VCF in this shard that list only structural alleles (symbolic,
    // breakends), which are skipped.
    int64_t givenSkipped = 0;
    std::vector<const VCFCache::Record*> dbsnpRecords;
    std::vector<std::string> undeclaredFields;  // annotation IDs this output's header lacks

   private:
    bool firstBlockUnset() const;
    // Readies the pending block for positions [start, end): a gap after it closes it, else the
    // positions continue it. Returns the first position it does not hold yet (end when none).
    uint32_t continueBlock(uint32_t start, uint32_t end);
    // Closes the pending block at p and opens one at p in the GQ band holding gq.
    void startBand(uint32_t p, int gq);
    void addDbsnpId(uint32_t pos, const Allele& ref, const std::vector<Allele>& alleles);
    void addDepthColumns(AnnotationContext& ctx, VariantContext& r);
    // Before a record at `pos`: the pending block goes out, and a shard's first record opens
    // its leading block.
    void closeBlockBefore(uint32_t pos);
    // Refuses a part whose writes have failed.
    void checkWritten(IOHandle* out);
    // The part's output, made with the shard's first record: a shard without records (past
    // the data of a region's gVCFs, between a panel's targets) makes no file to write, append
    // and remove.
    IOHandle* partOutput();
  };

  VariantCallAlgo(AlgoContext* ctx, const char* name);
  ~VariantCallAlgo() override;

  void init() override;
  void mergeResult(const Shard& shard, Algo::Result* result) override;
  // Completes the output and saves its index.
  void finalize() override;

  // The command-line meta line; argv[0] is the algorithm name.
  void addCommandLineHeader(int argc, char** argv);
  // Ascending lower GQ bounds ending in 2147483647; false for a malformed list or a bound above
  // kMaxGQBand. A null text gives the single bound 2147483647.
  static bool parseGQBands(std::vector<int>& bands, const char* text);
  // The highest bound a band list may give: GQ is written at most 99, so a bound of 100 already
  // closes the last band that holds a GQ.
  static constexpr int kMaxGQBand = 100;
  // The bands of a gVCF when --gq_bands is not given.
  static const char kDefaultGQBands[];
  // What a band list must be, for the refusal of one that is not.
  static const char kGQBandsForm[];
  void addAnnotation(const char* id) { annotationNames.insert(id); }
  // addAnnotation for a name the user gave (--annotation): std::invalid_argument naming the
  // known ones when no annotator writes `id`, since a misspelt name would be dropped unseen.
  void addRequestedAnnotation(const char* id);
  void removeAnnotation(const char* id) { annotationNames.erase(id); }
  // Resolves annotationNames into annotators and adds their header lines.
  void initAnnotators();
  // Creates the output (a partial file in sharded mode) and writes the header to it.
  void openOutput();
  // A joint caller's resolution of one field ID met in its inputs.
  void addAnnotator(const char* id);
  // Merge mode: joins the partial outputs argv[0 .. argc - 1] into the output.
  void mergePartialFiles(int argc, char** argv);
  // `--merge OUTPUT PART...` of a caller that otherwise reads reads: refuses a run with reads or
  // a reference and a join without parts, stages OUTPUT (args[0]) and joins the parts into it.
  void mergeFromArguments(int count, char** args);
  // Refuses, before anything is written, parts that do not add up to one run: another
  // reference, samples or kind, or (from their regions) a repeated, overlapping or missing
  // part. Prints what the parts cover, and returns where each part's regions begin (contig
  // name, 0-based start), none for parts that recorded no regions.
  std::vector<std::vector<std::pair<std::string, uint32_t>>> checkPartialFiles(int argc, char** argv);
  // True when no part repeats a record of the part before it (each position is called in one
  // shard alone), so that the join keeps every call of a part.
  virtual bool partsAreDisjoint() const { return false; }
  // The cached log10 priors of N chromosomes for SNP or indel sites.
  const std::vector<double>& getLog10Priors(int n, bool isSnp);
  // Parses an emit mode name (any case); -1 when unknown.
  static int parseEmitMode(const char* text);

  VCFHeader header;
  std::set<Annotator*> annotators;
  std::set<std::string> annotationNames;
  double callConf;
  double emitConf;
  int emitMode;
  std::unique_ptr<GVCFWriter> writer;
  std::vector<int> gqBands;
  runoutputs::Output output;
  // The output is a part whose record gets the seal of its body once it is complete.
  bool sealOutput = false;
  std::string dbsnpPath;
  std::unique_ptr<VCFCache> dbsnp;
  std::unique_ptr<VCFCache> given;
  // The caller writes a record at every given site whatever its quality, so a given call below
  // callConf carries LowQual whatever emitConf says.
  bool givenAtAnyQuality = false;
  int64_t givenSkipped = 0;  // summed over the shards, reported when the output is complete
  // The last shard merged, to tell an edge of a --shard split (a stretch left to other parts)
  // from the next step of the same stretch.
  const char* lastShardContig = nullptr;
  uint32_t lastShardEnd = 0;
  std::vector<std::string> partContigs;  // a join's: the contig list its parts share
  std::map<int, std::vector<double>> snpPriorCache;
  std::map<int, std::vector<double>> indelPriorCache;
  std::vector<Contig> referenceContigs;
  std::map<std::string, int> referenceIndex;
};
