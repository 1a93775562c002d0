// Haplotyper: the germline haplotype-based caller. Its options and shared objects live here;
// the per-worker engine is haplotyperengine.h.
//
// The road of one active region, all on the walker thread unless noted:
//   Engine::begin()              window widened by the profile margin; profile and depth reset,
//                                the profile right after the last quiet position before the shard
//   Engine::process(step)        calcActivity over the step lagged by 100 bases:
//     accumulateActivity()       per-position reference-model likelihoods, depth, soft clips
//     calcActiveProbability()    allele-count QUAL per position -> ActivityProfile::addRange
//   processRegions()             ActivityProfile::nextRegion cuts regions of 50-300 bases,
//     splitRegionAtIntervals()   cut at the driver's intervals,
//     submitRegion()             one AssemblyTask each: reads fetched and clipped, given
//                                alleles entered (in gVCF mode also the reads of the gap before
//                                the region), then one pool job: assembleRegion, scoreReads
//                                (pair-HMM, in chunks when large, and realignment) and the
//                                gap's reference-confidence evidence (pool thread)
//     HaplotyperTaskQueue        head tasks completed strictly in genome order:
//       calcRegionTask()         gap before the region -> reference blocks (gVCF), then the
//                                region: the dbSNP records of its callable span and
//                                calcRegion's site loop when assembly found haplotypes, else
//                                reference confidence in gVCF mode
//   Engine::end()                profile finished, every task completed, the part returned
// A job that throws is raised by the queue once every other posted job has finished.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algo/assembler/featuregraphsettings.h"
#include "algo/vcall/haplotyperrefmodel.h"
#include "algo/vcall/variantcallalgo.h"
#include "readdata/allele.h"

class PairHMM;

class Haplotyper : public VariantCallAlgo {
 public:
  // The option block every engine copies.
  struct Param {
    int32_t prune_factor = 2;
    int32_t min_base_qual = 10;
    int32_t min_map_qual = 20;
    int32_t max_alt_alleles = 0;
    int32_t ploidy = 2;
    int32_t phasing = -1;
    int32_t phmm_chunk_size = 12800;
    int32_t pcr_indel_model = 3;
    std::string phmm_param;
    int32_t trim_soft_clip = 0;
    int32_t assemble_qlen = -1;
    std::vector<int32_t> kmer_sizes{10, 25};
    int32_t assemble_mode = 1;
    int32_t resample_depth = 10000;
    int32_t resample_read_len = 100;
    FeatureGraphSettings fgSettings;

    // The clips of `reads` over [start, end) at min_base_qual (soft clips trimmed as set), mates
    // paired.
    void clipAndPair(uint32_t start, uint32_t end, const std::list<Read*>& reads, std::vector<ReadClip>& clips) const;
  };

  // One candidate allele of a region: source is the haplotype whose event gave it, -1 for a
  // given allele.
  struct Var {
    int32_t source;
    Allele ref;
    Allele alt;
  };
  // Candidates by position, each position's list in insertion order.
  using VarMap = std::map<uint32_t, std::vector<Var>>;

  struct AssemblyTask;
  class Engine;

  Haplotyper(AlgoContext* ctx, int argc, char** argv);
  ~Haplotyper() override;

  Algo::Engine* createEngine(AlgoContext* workerContext) override;

  // The largest number of alternate alleles whose genotype count for the ploidy stays at or
  // below one million.
  static int32_t maxAltAllelesFor(int32_t ploidy);
  // Parses "k=v,k=v"; false when an item is malformed.
  static bool parsePhmmParam(const std::string& text, std::map<std::string, double>& out);
  // How a part's record holds an option given once (partrecord::ValueAsTaken): a tuning option,
  // a k-mer size list, the feature-graph settings and GQ bands at their defaults, phasing and the
  // alternate-allele count at what the emit mode and the ploidy make of their absence, the
  // confidences in gVCF mode and the bands outside it as left out; a list or a pair-HMM setting
  // in one form however written (the k-mer sizes as a set, in any order).
  static std::optional<std::string> valueAsTaken(const std::vector<partrecord::Option>& run,
                                                 const partrecord::Option& given);

  Param param;
  std::unique_ptr<PairHMM> pairHMM;
  QualLikelihoodTable qualTable;
};
