// Genotyper: the pileup germline caller of SNPs and short indels.
//
// Per window of a shard the engine
//   loadGiven()          with --given: the alleles to genotype, by position
//   fetch ref / reads    the reference (200 bases more each side when indels are called)
//   collectIndels()      indel events of the reads' CIGARs, kept per anchor when well supported
//   accumulate*()        per sample, position and four-base genotype: summed log10 likelihoods
//                        of the bases read there (table look-ups; overlapping mates as one
//                        fragment), plus depth and deletion counts
//   callSnp() / callIndel()  per position: ALT choice, site likelihoods, the allele-count step
//                        and emitVariant of the caller base
// The likelihood tables of every (quality, base) and, diploid, of every pair of mates' bases
// belong to the algorithm and are shared by the engines; the pairs' rows are made as the
// engines first ask for them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "algo/vcall/pairhmm.h"
#include "algo/vcall/variantcallalgo.h"
#include "readdata/readclip.h"

// Per-quality genotype log-likelihood vectors of one ploidy over the four bases A, C, G, T.
struct GenotyperTables {
  // Base code of a letter: A 0, C 1, G 2, T 3, anything else 4.
  static int baseCode(char c);
  // Genotypes of `ploidy` over four bases, rounded up to an even number.
  static int strideOf(int ploidy);

  void build(int ploidy);

  // Vector of one base of quality q.
  const double* single(int q, int b) const { return &singles[(static_cast<size_t>(q) * 4 + b) * stride]; }
  // Vector of two mates reading one fragment base; quality 0 = that mate tells nothing. Diploid
  // only. Each first quality's rows are made the first time one is asked for, by whichever
  // thread asks: the whole table is 84 MB and most of a billion instructions, of which a run's
  // reads, with their few qualities, ask for a small part.
  const double* pair(int q1, int q2, int b1, int b2) const {
    if (!pairs_->made[q1].load(std::memory_order_acquire)) makePairRow(q1);
    return &pairs_->values[(((static_cast<size_t>(q1) * 256 + q2) * 4 + b1) * 4 + b2) * stride];
  }
  bool hasPairs() const { return pairs_ != nullptr; }

  int ploidy = 0;
  int stride = 0;
  std::vector<std::array<int, 4>> genotypeCounts;  // copies of A, C, G, T per genotype
  std::vector<double> singles;

 private:
  // Fills the rows of first quality q1 (every second quality and pair of bases).
  void makePairRow(int q1) const;
  // P(sum of copies weighted by `given`) per genotype, as log10, into out.
  void fillGenotypes(double* out, const double* given) const;

  double log10Ploidy_ = 0;
  double readErr_[256][4][4] = {};  // P(b | s, q)
  // The mate-pair table of one build: a build makes a new one, with no row made.
  struct PairRows {
    std::unique_ptr<double[]> values;  // not zeroed: the pages of rows never made are never touched
    std::array<std::atomic<bool>, 256> made{};
    std::array<std::once_flag, 256> once;
  };
  std::unique_ptr<PairRows> pairs_;
};

class Genotyper : public VariantCallAlgo {
 public:
  // The variant type a --var_type value names: 1 SNP, 2 indel, 3 both (by name in any case, or
  // by number); 0 for any other text.
  static int varTypeOf(const char* text);
  // How a part's record holds an option given once (partrecord::ValueAsTaken): a variant type
  // by its name, whether given by name in any case or by number; the default as left out.
  static std::optional<std::string> valueAsTaken(const std::vector<partrecord::Option>& run,
                                                 const partrecord::Option& given);

  // What an engine copies of the algorithm.
  struct Param {
    int varType = 1;  // 1 SNP, 2 indel, 3 both
    int minBaseQual = 17;
    int ploidy = 2;
    const PairHMM* pairHMM = nullptr;
    const GenotyperTables* tables = nullptr;
  };

  class Engine : public VariantCallAlgo::Engine, public Param {
   public:
    using AllelePairs = std::vector<std::pair<Allele, Allele>>;

    Engine(AlgoContext* ctx, Genotyper* algo);
    void process(uint32_t start, uint32_t end) override;
    // A step without reads writes nothing unless every position is emitted: such stretches
    // then pass in one call.
    bool skipsEmptySteps() const override { return emitMode != kEmitAll; }
    void skip(uint32_t start, uint32_t end) override;

    // Accumulation over the window [winStart, winEnd) set by prepareWindow.
    void prepareWindow(uint32_t start, uint32_t end);
    void accumulateRead(const Read* read, int sample);
    void accumulatePair(const Read* a, const Read* b, int sample);
    // The summed vector of one sample at p, and the counters.
    double* sums(int sample, uint32_t p) {
      return &acc[(static_cast<size_t>(sample) * winLen + (p - winStart)) * stride];
    }
    int depthAt(uint32_t p) const { return depth[p - winStart]; }
    int deletionsAt(uint32_t p) const { return deletions[p - winStart]; }

    // True when a record was written.
    bool callSnp(uint32_t p, std::list<Read*>* reads, const AllelePairs* givenAlleles);
    void collectIndels(const std::list<Read*>& reads);
    bool callIndel(uint32_t p, std::list<Read*>* reads, const AllelePairs& candidates);
    // With --given: fills the maps for [start, end); false when none applies there.
    bool loadGiven(uint32_t start, uint32_t end);

    std::map<uint32_t, AllelePairs> indelCandidates;
    std::map<uint32_t, AllelePairs> givenSnps;
    std::vector<uint32_t> givenNoAlt;  // sorted

    // Reference window [refStart, refEnd), upper case.
    std::vector<char> refBuf;
    uint32_t refStart = 0;
    uint32_t refEnd = 0;

   private:
    int sampleOf(const Read* read) const;
    void emitWithoutLikelihoods(uint32_t p, const Allele& ref, std::vector<Allele>& alts, std::list<Read*>* reads);
    char refAt(uint32_t p) const { return refBuf[p - refStart]; }

    int stride;
    int numSamples;
    // Accumulator of the window.
    uint32_t winStart = 0;
    uint32_t winLen = 0;
    std::vector<double> acc;
    std::vector<int32_t> depth;
    std::vector<int32_t> deletions;
    // Scratch of the pair walk, per window position of each mate: base code (4 none),
    // quality, kind (0 nothing, 1 base, 2 deletion).
    std::vector<uint8_t> codeA, qualA, kindA, codeB, qualB, kindB;
    std::vector<double> normalisers;
    std::vector<char> hasData;
    // Site scratch.
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<char> altBases;  // storage of placeholder and SNP ALT bases: "ACGT"
    // Indel scratch.
    std::deque<std::string> candidateText;  // bases of the read-derived candidates
    std::vector<char> hapBuf;
    std::vector<Allele> haps;
    std::vector<Allele> presented;
    std::vector<ReadClip> clips;
    std::vector<double> matrix;
    std::vector<int> clipSamples;  // the sample of each clip
  };

  Genotyper(AlgoContext* ctx, int argc, char** argv);
  ~Genotyper() override;
  // The caller base's output, then the likelihood tables.
  void init() override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;

  Param param;
  std::unique_ptr<PairHMM> pairHMM;
  GenotyperTables tables;
};
