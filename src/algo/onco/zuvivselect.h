// The rejection tests of a candidate allele and the choice of one allele per locus.
#pragma once

#include <cstdint>

#include "algo/onco/zuvivlocus.h"

struct ZuvivFilterParams {
  double minTumorLod;  // single-precision options are held widened
  bool detectPon;
  bool hasNormal;
  int32_t maxIndel;
  double contaminationFloor;
  double minNormalLod, minDbsnpNormalLod;
  int32_t maxNormalAltCnt, maxNormalAltQsum;
  double maxNormalAltFrac;
  double minPirMedian, minPirMad;
  uint8_t maxAltMapq;
  double minStrandBiasPower, minStrandBiasLod;
  float maxMapq0Frac;
};

// Runs the tests in order, each setting its bit of as.failures; with detectPon only the tumour
// LOD test runs. Also stores the tumour and normal LOD margins.
void zuvivRejectionTests(const ZuvivFilterParams& p, const ZuvivLocusStats& ls, ZuvivAlleleStats& as);

// Among the alleles of status 0 (A, C, G, T in order), the one with the highest init_t_lod, a
// later one winning ties; -1 when none. When two or more reach minTumorLod, every allele gets
// triallelic_site.
int zuvivChooseAllele(ZuvivLocusStats& ls, double minTumorLod);
