// DOzoduduvodu: the haplotype-based somatic caller. It compares a tumour sample with an
// optional matched normal, assembles the active regions of the tumour into haplotypes, scores
// every read against them with the tumour/normal pair HMM and writes somatic SNV and indel calls
// with tumour and normal log-odds scores (TLOD, NLOD) and somatic filters.
//
// Who calls whom along one shard (engine: dozoengine.h):
//   Engine::begin()          window widened by the profile margin, count window and readers reset
//   Engine::process(step)    calcActivity over the step lagged by 100 bases:
//     lociCalcSingleRead1..3 per-position tumour counts, tumour LOD, normal LOD (dozoloci.cpp)
//     ActivityProfile        active positions spread and cut into regions of 50-300 bases
//   processRegions()         regions cut at the intervals, then the finished head tasks completed
//   submitRegion()           one DozoRegionTask: reference, reads, clips, given alleles, depth;
//                            then one pool job (dozoregion.cpp), touching no engine state:
//     workRegion()           assembled (assembleRegion), trimmed (trimRegion), and
//     calcRegion()           events collected, pair HMM in chunks, reads realigned
//   completeRegion()         head tasks in genome order on the walker (a traced region is
//                            worked here, under the debug mutex): known-site readers advanced,
//   callVariants()           per event position (dozocall.cpp):
//     readLikelihoodsPerAllele      haplotype likelihoods -> allele likelihoods
//     contaminationDownsampleReads  (dozodownsample.cpp)
//     call_region_removeOverlap     one read per overlapping mate pair (dozoreads.cpp)
//     TLOD / NLOD, filters, annotateSite (dozoannotations.cpp), phasing, records
//   Engine::end()            profile finished, remaining regions called, the part returned
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "algo/assembler/featuregraphsettings.h"
#include "algo/vcall/variantcallalgo.h"

class PairHMM;
struct DebugSettings;

// The status word of every read clip of a region.
constexpr uint32_t CLIP_PASS_BASE_FILTER = 1;
constexpr uint32_t CLIP_WELL_MODELED = 2;
constexpr uint32_t CLIP_COVERS_LOCUS = 4;
constexpr uint32_t CLIP_PASS_CONTAMINATION = 8;
constexpr uint32_t CLIP_ALLELE_PASS_OVERLAP_LOWMQ = 16;
constexpr uint32_t CLIP_ALLELE_PASS_OVERLAP = 64;
constexpr uint32_t CLIP_ANNOTATE = 128;

class DOzoduduvodu : public VariantCallAlgo {
 public:
  // The settings block every engine copies.
  struct Param {
    FeatureGraphSettings fg;  // handed to the feature-graph assembler as it stands
    bool detect_pon = false;
    float min_tumor_allele_frac = 0.001f;
    float min_init_tumor_lod = 4.0f;
    float min_tumor_lod = 6.3f;
    float min_dbsnp_normal_lod = 5.5f;
    double min_normal_lod = static_cast<double>(2.2f);
    int32_t max_normal_alt_cnt = 2;
    double max_normal_alt_frac = 0.03;
    int32_t max_normal_alt_qsum = 20;
    double min_init_normal_lod = 0.5;
    double tumor_contamination_frac = 0.0;
    double normal_contamination_frac = 0.0;
    int32_t contamination_downsample_mode = 1;
    int32_t activity_min_mapq = 20;
    double min_noramlLOD_active = 1.0;
    int32_t max_normalAlt_active = 4;
    uint8_t flags = kFilterStrContraction;
    int32_t prune_factor = 2;
    int32_t min_base_qual = 10;
    int32_t assembly_min_base_qual = 10;
    int32_t min_mapq = 20;
    int32_t phmm_chunk_size = 12800;
    int32_t pcr_indel_model = 1;  // 0 none, 1 hostile, 2 aggressive, 3 conservative
    std::vector<int32_t> kmer_sizes{10, 25};
    int32_t assemble_mode = 1;
    int32_t resample_depth = 10000;
    int32_t resample_read_len = 100;
    double max_error_per_read = 2.0;
    double filter_t_alt_frac = 0.0;
    bool clip_by_minbq = false;
    bool per_sample_rank_sums = false;
    bool phasing = true;

    static constexpr uint8_t kNoMapqCap = 1;
    static constexpr uint8_t kIgnoreNormalLodLoc = 2;
    static constexpr uint8_t kFilterStrContraction = 4;
    bool no_mapq_cap() const { return (flags & kNoMapqCap) != 0; }
    bool ignore_normal_lod_loc() const { return (flags & kIgnoreNormalLodLoc) != 0; }
    bool filter_str_contraction() const { return (flags & kFilterStrContraction) != 0; }
  };

  // Process-wide values, the same after every construction: the base codes (A C G T -> 0..3,
  // everything else 4) and the per-base terms of the activity statistics, all for quality 30.
  struct Constants {
    uint8_t baseCode[256];
    double L0;    // log10(1 - e)
    double Lhet;  // log10((1 - e) / 2 + (e / 3) / 2), approximated
    double L2;    // log10(e / 3)
    double P3;    // 1 - e
    double P4;    // (1 - e) / 3
    double P5;    // e / 3
    double L6;    // log10(2 (1 - e) / 3)
  };
  static const Constants& constants();
  // The debug locations and level from `dbgloc`, read at construction.
  static const DebugSettings& debugLocations();
  // Serialises the listings of debug regions across every somatic engine.
  static std::mutex& debugMutex();

  class Engine;

  DOzoduduvodu(AlgoContext* ctx, int argc, char** argv);
  ~DOzoduduvodu() override;

  void init() override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  // The VCF header; a derived caller replaces it.
  virtual void initHeader();

  // How a part's record holds an option given once (partrecord::ValueAsTaken): a setting whose
  // row shows no default (the k-mer sizes, the feature-graph settings, the hidden thresholds and
  // flags) as left out at its default, and by its value otherwise.
  static std::optional<std::string> valueAsTaken(const std::vector<partrecord::Option>& run,
                                                 const partrecord::Option& given);
  // The option table, whose rows another algorithm that runs this caller takes for the same
  // settings.
  static const OptionDesc* optionTable();

  // Applies `options` (long name -> value, in key order), checks the arguments and inputs,
  // resolves the samples and builds the model. Unknown keys end construction when `strict`.
  void parseOptions(const std::map<std::string, std::string>& options, int nargs, char** args, bool strict);

  int32_t trimmerSettings[3] = {150, 50, 25};
  Param param;
  std::unique_ptr<PairHMM> pairHMM;
  std::string tumor_sample;
  std::string normal_sample;
  int32_t tumorIndex = -1;
  int32_t normalIndex = -1;
  bool use_real_sample_name = true;
  std::vector<std::string> cosmicPaths;
  std::vector<std::string> ponPaths;
  std::vector<std::unique_ptr<VCFCache>> cosmic;
  std::vector<std::unique_ptr<VCFCache>> pon;

 protected:
  // For derived callers: the base, every default, no options parsed and no command-line line.
  DOzoduduvodu(AlgoContext* ctx, const char* name);

 private:
  void setDefaults();
  void resolveSamples();
  bool helpMode_ = false;
};
