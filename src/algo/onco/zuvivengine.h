// The per-worker engine of ZUviv: one step of a shard goes through the three counting stages and
// the locus evaluation; the shard's outputs go to part files that the algorithm appends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "algo/onco/zuviv.h"
#include "algo/onco/zuvivlocus.h"
#include "algo/onco/zuvivselect.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfrecord.h"

class Read;

class ZUviv::Engine : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, ZUviv* algo);
  // Removes the parts of a shard that never ended.
  ~Engine() override;
  void begin() override;
  void process(uint32_t start, uint32_t end) override;
  // A step without reads writes nothing, unless every locus is to be written.
  bool skipsEmptySteps() const override;
  Algo::Result* end() override;

  // Keeps one element per read name at a locus: the better of two agreeing mates, neither of two
  // disagreeing ones, or, when preferNonRef is set, the one that shows a non-reference base.
  static void resolveOverlappingMates(std::vector<ZuvivPileupElement>& pile, bool preferNonRef, int refCode,
                                      std::unordered_map<std::string_view, size_t>& seen);
  // Which mate of an overlapping pair counts at one position (0 none, 1 or 2) from the position's
  // mask (0x1 / 0x2 base of mate 1 / 2, 0x40 / 0x80 deletion of mate 1 / 2).
  // Sorts a pileup by quality (high first), base code, then mapping quality (high first).
  static void sortPileup(std::vector<ZuvivPileupElement>& pile);
  static int chooseMate(uint8_t mask, int b1, int q1, int b2, int q2, int ref, bool preferNonRef);

 private:
  bool isTumor(const Read* r) const;
  // The part of `r` inside the step, fragment-clipped; false when empty.
  bool extentInStep(const Read* r, uint32_t& lo, uint32_t& hi) const;
  bool holdsCandidate(const Read* r, const std::vector<uint32_t>& prefix) const;
  void countBase(ZuvivLocus& l, bool tumor, int b, int q);

  void countSingleReads(const std::list<Read*>& reads);
  void countMatePairs(const std::list<Read*>& pairs);
  void selectFractionCandidates();
  // Adds one base of locus i to the initial LODs of its candidate alleles.
  void addInitialLodBase(size_t i, int r, int b, int q);
  void foldLodHistogram(size_t i);
  void addInitialLodSingleReads(const std::list<Read*>& reads);
  void addInitialLodMatePairs(const std::list<Read*>& pairs);
  void selectLodCandidates();
  void collectPileups(const std::list<Read*>& reads);
  void addPileupElement(std::vector<ZuvivPileupElement>& list, const Read* r, int base, int q, bool tumor, bool good,
                        uint8_t mark);
  void evaluateLocus();
  void evaluateOne(size_t index);
  void evaluateAllele(ZuvivLocusStats& ls, int a, std::vector<ZuvivPileupElement>& T,
                      std::vector<ZuvivPileupElement>& N, uint64_t finalT);
  void computePowers(ZuvivLocusStats& ls);

  void debugPrintPileup(const std::vector<ZuvivPileupElement>& pile, uint32_t mask);
  void writeWiggle(const ZuvivLocus& l);
  void writeCallStats(FILE* out, uint32_t position, const ZuvivLocusStats& ls, const ZuvivAlleleStats& as);
  void writeVcfRecord(uint32_t position, const ZuvivLocusStats& ls, const ZuvivAlleleStats& as);
  void recomputePrefix(std::vector<uint32_t>& prefix);
  char refAt(uint32_t pos) const;

  ZUviv* z;
  ZuvivFilterParams filters;
  std::unique_ptr<VCFCache> dbsnp;
  std::vector<std::unique_ptr<VCFCache>> cosmic, pon;
  std::vector<const VCFCache::Record*> dbsnpRecs, cosmicRecs, ponRecs;
  std::string parts[kSlots];
  FILE* streams[kSlots] = {};
  std::unique_ptr<VCFWriter> writer;
  bool writerOpen = false;

  std::string contig;
  uint32_t wiggleFirst = 0, wiggleNext = 0;
  bool wiggleEmpty = true;

  uint32_t refStart = 0;
  std::vector<char> ref;

  uint32_t stepStart = 0, stepEnd = 0;
  std::vector<ZuvivLocus> loci;
  std::vector<uint32_t> exclusion;
  std::vector<uint32_t> prefix1, prefix2;
  std::vector<uint32_t> candidates1, candidates2;
  // Stage-2 base counts per stage-1 candidate, base and quality below kHistQuals.
  static constexpr int kHistQuals = 64;
  std::vector<uint32_t> lodHist;
  std::vector<std::vector<ZuvivPileupElement>> tumorPiles, normalPiles;

  std::list<Read*> reads, singles, pairs;
  std::vector<uint8_t> mateMask, mateBase1, mateQual1, mateBase2, mateQual2;
  std::vector<uint32_t> delPos;
  std::vector<uint8_t> marks;
  std::vector<int> fwdOffsets, revOffsets;
  std::unordered_map<std::string_view, size_t> seenNames;
  VariantContext vc;
  std::string refText, altText;
};
