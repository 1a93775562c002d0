/*
 * Applies one run's thresholds to the statistics of a candidate allele and picks one allele per
 * locus. Both functions work in place and only add bits to failures, so the caller must supply the
 * starting value and should read the mask after both have run. The choice itself ignores the
 * failure bits and goes by status and LOD.
 */
#include "algo/onco/zuvivselect.h"

#include <algorithm>

void zuvivRejectionTests(const ZuvivFilterParams& p, const ZuvivLocusStats& ls, ZuvivAlleleStats& as) {
  const ZuvivLocus& l = ls.locus;
  as.tumorLodMargin = as.t_lod_fstar - p.minTumorLod;
  if (as.t_lod_fstar < p.minTumorLod) as.failures |= 0x1;
  // In this mode only the tumour LOD test applies, and normalLodMargin is not written.
  if (p.detectPon) return;
  if (static_cast<int64_t>(l.delReads) >= p.maxIndel || static_cast<int64_t>(l.insReads) >= p.maxIndel)
    as.failures |= 0x2;
  // The LOD must exceed the threshold plus any positive contaminant LOD: with 6.3 and 2.0, a value
  // of 8.0 fails against 8.3. A LOD equal to the threshold passes the first test but fails here.
  if (p.contaminationFloor > 0 && as.t_lod_fstar <= p.minTumorLod + std::max(as.contaminant_lod, 0.0))
    as.failures |= 0x4;
  const bool dbsnp = l.siteFlags & kSiteDbsnp, cosmic = l.siteFlags & kSiteCosmic;
  if (p.hasNormal) {
    as.normalLodMargin = as.init_n_lod - (dbsnp ? p.minDbsnpNormalLod : p.minNormalLod);
    // A COSMIC entry lifts the dbSNP test only; the general normal threshold below still applies.
    if (dbsnp && !cosmic && as.init_n_lod < p.minDbsnpNormalLod) as.failures |= 0x8;
    if (as.init_n_lod < p.minNormalLod) as.failures |= 0x10;
  }
  // A high count or fraction in the normal is not enough alone; the quality sum must also exceed
  // its limit.
  if ((static_cast<int64_t>(as.n_alt_count) >= p.maxNormalAltCnt || as.normal_f >= p.maxNormalAltFrac) &&
      static_cast<int64_t>(as.n_alt_sum) > p.maxNormalAltQsum)
    as.failures |= 0x20;
  // A median of -1 means the allele has no offsets on that side.
  const bool fwdClustered = as.tumor_alt_fpir_median >= 0 && as.tumor_alt_fpir_median <= p.minPirMedian &&
                            as.tumor_alt_fpir_mad <= p.minPirMad;
  const bool revClustered = as.tumor_alt_rpir_median >= 0 && as.tumor_alt_rpir_median <= p.minPirMedian &&
                            as.tumor_alt_rpir_mad <= p.minPirMad;
  if (fwdClustered || revClustered) as.failures |= 0x40;
  if (as.t_alt_max_mapq < p.maxAltMapq) as.failures |= 0x200;
  // A low LOD rejects only when its paired power reaches the minimum, so a strand with too little
  // power is not held against the allele. The pairing is crosswise: negative-strand power with the
  // forward LOD.
  if ((as.power_to_detect_negative_strand_artifact >= p.minStrandBiasPower &&
       as.t_lod_fstar_forward < p.minStrandBiasLod) ||
      (as.power_to_detect_positive_strand_artifact >= p.minStrandBiasPower &&
       as.t_lod_fstar_reverse < p.minStrandBiasLod))
    as.failures |= 0x80;
  // The zero test avoids dividing 0 by 0.
  if (ls.total_reads != 0 && static_cast<float>(ls.map_Q0_reads) / static_cast<float>(ls.total_reads) >= p.maxMapq0Frac)
    as.failures |= 0x100;
  if ((l.siteFlags & kSitePon) && !cosmic) as.failures |= 0x400;
}

int zuvivChooseAllele(ZuvivLocusStats& ls, double minTumorLod) {
  int chosen = -1, passing = 0;
  for (int a = 0; a < 4; ++a) {
    const ZuvivAlleleStats& as = ls.alleles[a];
    if (as.status != 0) continue;
    if (as.t_lod_fstar >= minTumorLod) ++passing;
    // Ties go to the later base code, so C and T with equal init_t_lod yield T. With no allele of
    // status 0 the result stays -1.
    if (chosen < 0 || as.init_t_lod >= ls.alleles[chosen].init_t_lod) chosen = a;
  }
  // Two passing alleles mark all four records, including those of nonzero status.
  if (passing >= 2)
    for (auto& as : ls.alleles) as.failures |= 0x800;
  return chosen;
}
