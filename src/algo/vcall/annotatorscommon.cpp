// The annotator singletons and the read helpers they share.
#include <cmath>
#include <cstring>

#include "algo/vcall/annotators.h"
#include "readdata/read.h"
#include "readdata/mergedheader.h"

namespace annot {

int sampleOf(const Read* read, size_t numSamples) {
  if (const BAMRead* b = dynamic_cast<const BAMRead*>(read)) {
    if (b->readGroup && b->readGroup->sampleIndex >= 0) return b->readGroup->sampleIndex;
  }
  return numSamples == 1 ? 0 : -1;
}

bool rowMarked(const double* row) { return row && std::isnan(row[0]) && !std::signbit(row[0]); }

int informativeAllele(const AnnotationContext& ctx, size_t clip, double* margin) {
  if (!ctx.readLikelihoods) return -1;
  const double* row = ctx.readLikelihoods + clip * (ctx.alleles->size() + 1);
  int a = bestAlleleOfRead(*ctx.alleles, row, margin);
  return a >= 0 && *margin > 0.2 ? a : -1;
}

}  // namespace annot

// Constructed at start-up; each registers its field IDs in the annotation registry.
AlleleCountAnnotator alleleCountAnnotator;
CoverageAnnotator coverageAnnotator;
GQStatAnnotator gqStatAnnotator;
InbreedingAnnotator inbreedingAnnotator;
MQZeroAnnotator mqZeroAnnotator;
RankSumAnnotator rankSumAnnotator;
StrandBiasAnnotator strandBiasAnnotator;
