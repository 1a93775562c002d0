// GVCFtyper: joint genotyping of gVCF files into one multi-sample VCF.
//
// init opens every input (in parallel on the driver's pool), checks that each is a gVCF, merges
// their headers into the output header (samples in input order, each input's columns mapped to
// output samples) and picks the annotators from the inputs' INFO and FORMAT IDs. Each engine
// reads the inputs through compact copies of its own (per input its window's lines and a few
// KB read ahead; descriptors and indexes are the run's); per position it merges the inputs'
// alleles and re-genotypes every sample (gvcftypersite.h). With --merge the constructor joins
// the partial outputs of sharded runs instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/gvcftypersite.h"
#include "algo/vcall/variantcallalgo.h"

class GVCFtyper : public VariantCallAlgo {
 public:
  class Engine : public VariantCallAlgo::Engine {
   public:
    Engine(AlgoContext* ctx, GVCFtyper* algo);
    ~Engine() override;
    void begin() override;
    void process(uint32_t start, uint32_t end) override;

   private:
    // The record of input i at position p: the first one starting at p, else the first covering it.
    const VCFCache::Record* recordAt(size_t i, uint32_t p);
    // Refuses records of input i starting in the window that end past the contig. A reference
    // block without END covers its one base.
    void checkRecords(size_t i, uint32_t windowStart) const;
    void processPosition(uint32_t p);

    GVCFtyper* typer;
    const int32_t& maxAltAlleles;
    std::vector<std::vector<int>> sampleMaps;
    std::vector<std::unique_ptr<VCFCache>> inputCaches;
    const std::vector<int>& ploidies;
    std::vector<char> refBases;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<gvcftyper::GenotypeAttr> attrs;
    gvcftyper::VariantAttr infoValues;
    gvcftyper::SiteMerger merger;
    std::vector<gvcftyper::Event> events;
    std::vector<std::vector<const VCFCache::Record*>> records;  // per input, for the step
    std::vector<size_t> cursors;                                // per input, for the step
    std::vector<uint32_t> positions;
    std::vector<int> alleleMap, vals;
  };

  GVCFtyper(AlgoContext* ctx, int argc, char** argv);
  ~GVCFtyper() override;

  void init() override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  // Reports the samples taken as no-calls for want of PL and those genotyped without GT, then
  // completes the output.
  void finalize() override;
  // Each position is genotyped from the records covering it alone.
  bool cutsFreely() const override { return true; }
  // Opens and checks every input and merges the headers; throws std::invalid_argument.
  void mergeVCFHeaders();

  int32_t maxAltAlleles = 100;
  bool uniquifySamples = false;
  std::vector<std::string> inputFiles;
  std::vector<std::vector<int>> sampleMaps;
  std::vector<std::unique_ptr<VCFCache>> inputCaches;
  std::vector<int> ploidies;
  std::vector<gvcftyper::InputFields> inputFields;  // per input, what its header declares
  std::atomic<int64_t> samplesWithoutPL{0};         // sample records taken as no-calls
  std::atomic<int64_t> samplesWithoutGT{0};         // sample records genotyped at defaultPloidy
  // Of samples whose records have no GT (as bcftools mpileup -g writes them): the joint caller
  // has no ploidy option, and the human default is what bcftools call assumes too.
  static constexpr int defaultPloidy = 2;

 private:
  void openInputs();
  // Opens input i into inputCaches[i]; a file that fails raises InputError
  // "<algo>: <file>: <cause>", the same from a pool job as from the calling thread.
  void openInput(size_t i);
  // Counts the descriptors the run holds at once at its thread count (the inputs, a part file
  // per thread, its own files), raises the soft open-file limit towards that when it is lower,
  // and otherwise refuses the run (InputError naming the limit, the count and the fix).
  void checkOpenFileLimit();
  bool mergeMode = false;
};
