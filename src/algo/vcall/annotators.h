// The site annotators of the germline and haplotype-based callers: process-wide singletons that
// register their INFO and FORMAT fields at start-up. Each picks its evidence per site, first
// that applies: the caller's read pileup, the read clips with their allele likelihoods, or
// (joint calling) the values merged into the record from the gVCF inputs. Every call keeps its
// working state in locals: the singletons are shared by all engines at once.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/vcall/annotation.h"

// AN, AC, AF, MLEAC, MLEAF.
class AlleleCountAnnotator : public Annotator {
 public:
  AlleleCountAnnotator();
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
};

// DP, MQ, RAW_MQ, QD and the gVCF FORMAT MIN_DP.
class CoverageAnnotator : public Annotator {
 public:
  CoverageAnnotator();
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
  void addHeaderLines(const char* id, VCFHeader& header) override;
};

// NCC, GQ_MEAN, GQ_STDDEV (CCC is defined but has no value).
class GQStatAnnotator : public Annotator {
 public:
  GQStatAnnotator();
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
};

// InbreedingCoeff and ExcessHet over the diploid samples with data.
class InbreedingAnnotator : public Annotator {
 public:
  InbreedingAnnotator();
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
};

// MQ0.
class MQZeroAnnotator : public Annotator {
 public:
  MQZeroAnnotator();
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
};

// The four rank-sum Z-scores, ReadPosEndDist and NBQ.
class RankSumAnnotator : public Annotator {
 public:
  RankSumAnnotator();
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
  // Wilcoxon rank-sum Z-score of x against y (positive when x tends to the larger values); NaN
  // when either list is empty. Exact distribution for small samples, normal approximation above.
  static double rankSumTest(const std::vector<double>& x, const std::vector<double>& y);
};

// FS and SOR, and the gVCF FORMAT SB (written with the genotype columns).
class StrandBiasAnnotator : public Annotator {
 public:
  StrandBiasAnnotator();
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
  void addHeaderLines(const char* id, VCFHeader& header) override;
};

// Read helpers the annotators share.
namespace annot {
// The sample of a read: its read group's, or the only sample of a single-sample run; else -1.
int sampleOf(const Read* read, size_t numSamples);
// True when the clip's likelihood row marks the read as taking no part (NaN with a clear sign).
bool rowMarked(const double* row);
// Informative clip: best allele >= 0 with a lead above 0.2.
int informativeAllele(const AnnotationContext& ctx, size_t clip, double* margin);

// The value lists of the rank-sum tests, REF reads at index 0 and ALT reads at index 1, with the
// sums behind the mean end distance (all reads) and the neighbouring base quality (ALT reads).
struct RankLists {
  std::vector<double> baseQual[2], mapQual[2], readPos[2], clipped[2];
  double endDistSum = 0, nbqSum = 0;
  int endDistCount = 0, nbqCount = 0;

  // A read whose base at `offset` lies on the site.
  void addRead(const Read& read, int offset, bool alt);
};

// The read offset at pos counting deletions: inside a deletion, the base before it; -1 when the
// read has no block at pos inside its fragment window.
int offsetWithDeletions(const Read& read, uint32_t pos);
}  // namespace annot
