// The per-locus and per-allele records of the pileup somatic caller; their field names are the
// call_stats column names.
#pragma once

#include <cstdint>

#include "readdata/vcfcache.h"

enum : uint8_t {
  kSiteDbsnp = 1,
  kSiteCosmic = 2,
  kSitePon = 4,
  kSiteCovered = 8,
  kSiteReached = 16,  // some read has a base or a deletion here
};

// Allele status codes; only status 0 is tested and written.
enum : uint32_t {
  kAlleleReference = 1,
  kAlleleLowFraction = 2,
  kAlleleLowLod = 4,
  kAlleleNoGoodReads = 8,
  kAlleleNoHighQualAlt = 16,
};

// One locus of a step.
struct ZuvivLocus {
  uint32_t position;
  uint32_t debugLevel;
  char refBase;
  uint64_t tumorCount[4];
  const char* dbsnpId;
  const VCFCache::Record* ponRecord;
  uint32_t delReads, insReads;
  uint64_t normalDepth, tumorDepth;
  uint64_t tumorFinal, normalFinal;  // copies of the final counts
  uint64_t tumorQ20, normalQ20;
  uint64_t tumorPileupSize, normalPileupSize;
  // kept, quality-passing, mapping-quality-0 among those, final bases of good reads
  uint64_t tumorKept, normalKept, tumorQualPass, normalQualPass, tumorMapq0, normalMapq0, tumorGood, normalGood;
  double tumorFrac[4];
  double initLod[4];
  uint32_t status[4];
  uint8_t siteFlags;
};

struct ZuvivAlleleStats {
  uint32_t status;
  uint32_t failures;
  double tumor_f;
  double init_t_lod;
  double t_lod_fstar;
  double tumorLodMargin;  // t_lod_fstar - min_tumor_lod
  double contaminant_lod;
  uint64_t goodPileupSize;
  uint64_t t_alt_count, t_ref_count, t_alt_sum, t_ref_sum;
  double tumor_alt_fpir_median, tumor_alt_fpir_mad, tumor_alt_rpir_median, tumor_alt_rpir_mad;
  uint8_t t_ref_max_mapq, t_alt_max_mapq;
  char altBase;
  double forwardFrac, t_lod_fstar_forward, reverseFrac, t_lod_fstar_reverse;
  double power_to_detect_positive_strand_artifact, power_to_detect_negative_strand_artifact;
  uint64_t strand_bias_counts[4];  // forward ref, reverse ref, forward alt, reverse alt
  uint64_t n_alt_count, n_ref_count, n_alt_sum, n_ref_sum;
  double normal_f;
  double init_n_lod;
  double normalLodMargin;  // init_n_lod - the normal threshold of the locus
  uint64_t normal_best_gt;
};

struct ZuvivLocusStats {
  ZuvivLocus locus;
  ZuvivAlleleStats alleles[4];
  uint64_t total_reads, map_Q0_reads;
  double normal_power, normal_power_nsp, normal_power_wsp, tumor_power, power;
  uint32_t tumorAlleleTotal, tumorAlleleCount[4], tumorAlleleQsum[4];
  uint32_t normalAlleleTotal, normalAlleleCount[4], normalAlleleQsum[4];
};

// Names of the twelve rejection reasons, bit 0 first.
extern const char* const kZuvivFailureNames[12];
extern const char* const kZuvivFailureDescriptions[12];
