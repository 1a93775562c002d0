// Annotators of the called genotypes: allele counts, GQ statistics, inbreeding and excess
// heterozygosity.
#include <cmath>
#include <limits>

#include "algo/vcall/annotationstats.h"
#include "algo/vcall/annotators.h"
#include "base/log10.h"
#include "readdata/vcfrecord.h"

namespace {

const AnnotationField kAlleleCountFields[] = {
    {1, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {1, "AC", "A", "Integer", "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {1, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {1, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as "
     "listed\""},
    {1, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as "
     "listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationField kGQStatFields[] = {
    {1, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {1, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {1, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {1, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationField kInbreedingFields[] = {
    {1, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the "
     "Hardy-Weinberg expectation\""},
    {1, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// A sample with likelihoods, or with a call given without them.
bool hasData(const AnnotationContext& c, size_t s) {
  // The coverage annotators have a helper of the same name that accepts likelihoods only; this one
  // also accepts given calls, and both stay local to their files. A given call needs a non-empty
  // calledCounts row too, since its alleles are read from there.
  const GenotypeLikelihoods& g = (*c.gls)[s];
  return !g.log10Likelihoods.empty() ||
         (!g.givenCounts.empty() && s < c.calledCounts.size() && !c.calledCounts[s].empty());
}

// Allele 0 is REF. A missing or short row reads as 0 copies, so callers need no bounds checks of
// their own.
int calledCount(const AnnotationContext& c, size_t s, size_t allele) {
  if (s >= c.calledCounts.size() || allele >= c.calledCounts[s].size()) return 0;
  return c.calledCounts[s][allele];
}

}  // namespace

AlleleCountAnnotator::AlleleCountAnnotator() : Annotator(kAlleleCountFields) {}

// AN is the summed ploidy of the samples with data, and it is the denominator of both frequencies.
// Without ALT alleles, genotype data or any such sample, none of the five fields is written.
void AlleleCountAnnotator::annotate(VariantContext& record, const AnnotationContext& c) const {
  const std::vector<Allele>& alleles = *c.alleles;
  if (alleles.empty() || !c.gls) return;
  int an = 0;
  for (size_t s = 0; s < c.gls->size(); ++s) {
    if (hasData(c, s)) an += (*c.gls)[s].ploidy;
  }
  if (an == 0) return;
  for (size_t a = 0; a < alleles.size(); ++a) {
    // Dropped alleles get no value, but the index still advances because calledCounts and
    // mleCounts keep the original allele numbering.
    if (alleles[a].length == 0) continue;
    // The model counts the samples with likelihoods; a call given without them is as certain
    // as it is written, so MLEAC covers the samples of AN.
    int ac = 0, given = 0;
    for (size_t s = 0; s < c.gls->size(); ++s) {
      if (!hasData(c, s)) continue;
      const int count = calledCount(c, s, a + 1);
      ac += count;
      if ((*c.gls)[s].log10Likelihoods.empty()) given += count;
    }
    int mleac = given;
    // mleCounts starts at the first ALT, while calledCounts starts at REF, hence a here and a + 1
    // above. With an MLE count of 1 from the samples with likelihoods and one given 1/1 call,
    // MLEAC is 1 + 2 = 3.
    if (c.alleleCountResult && a < c.alleleCountResult->mleCounts.size()) mleac += c.alleleCountResult->mleCounts[a];
    addInfo(record, "AC", "%d", ac);
    addInfo(record, "AF", "%.3f", static_cast<double>(ac) / an);
    addInfo(record, "MLEAC", "%d", mleac);
    addInfo(record, "MLEAF", "%.3f", static_cast<double>(mleac) / an);
  }
  addInfo(record, "AN", "%d", an);
}

GQStatAnnotator::GQStatAnnotator() : Annotator(kGQStatFields) {}

void GQStatAnnotator::annotate(VariantContext& record, const AnnotationContext& c) const {
  int noCalls = 0;
  // Without genotype data the loop does not run and NCC is written as 0.
  for (size_t s = 0; c.gls && s < c.gls->size(); ++s) noCalls += !hasData(c, s);
  addInfo(record, "NCC", "%d", noCalls);
  // NaN stands for a statistic without a value, so the field is left out rather than printed as
  // nan.
  if (!std::isnan(c.gqMean)) addInfo(record, "GQ_MEAN", "%.2f", c.gqMean);
  if (!std::isnan(c.gqStdDev)) addInfo(record, "GQ_STDDEV", "%.2f", c.gqStdDev);
}

InbreedingAnnotator::InbreedingAnnotator() : Annotator(kInbreedingFields) {}

// Sorts each diploid sample into hom-ref, het and hom-var in two forms: fractional sums of
// genotype probabilities for InbreedingCoeff, and whole counts for ExcessHet. Likelihoods are
// first restricted to the kept alleles and normalized, so dropped alleles take no share.
void InbreedingAnnotator::annotate(VariantContext& record, const AnnotationContext& c) const {
  // A nonzero variantTypeBits means at least one ALT is kept, which the fallback to allele 1
  // further down relies on.
  if (!c.variantTypeBits || !c.gls) return;
  const std::vector<Allele>& alleles = *c.alleles;
  // Original allele numbers (0 = REF) of the kept alleles, in order.
  std::vector<int> kept = {0};
  for (size_t a = 0; a < alleles.size(); ++a) {
    if (alleles[a].length != 0) kept.push_back(static_cast<int>(a) + 1);
  }
  const int k = static_cast<int>(kept.size());
  std::vector<double> probs;
  double homRefSum = 0, hetSum = 0, homVarSum = 0;
  int counts[3] = {0, 0, 0};
  int samples = 0;
  for (size_t s = 0; s < c.gls->size(); ++s) {
    const GenotypeLikelihoods& g = (*c.gls)[s];
    if (g.ploidy != 2 || !hasData(c, s)) continue;
    if (g.log10Likelihoods.empty()) {
      // A call given without likelihoods counts as certain.
      int refCopies = calledCount(c, s, 0);
      // No REF copy means class 2, so a given 1/2 call counts as hom-var, as it does for samples
      // with likelihoods.
      int cls = refCopies == 2 ? 0 : refCopies == 1 ? 1 : 2;
      ++samples;
      ++counts[cls];
      (cls == 0 ? homRefSum : cls == 1 ? hetSum : homVarSum) += 1;
      continue;
    }
    // Diploid genotype (x <= y) sits at y(y+1)/2 + x; walking y then x keeps genotype order.
    probs.clear();
    for (int y = 0; y < k; ++y) {
      for (int x = 0; x <= y; ++x) {
        // The index uses original allele numbers. With ALT 1 dropped, kept is {0, 2}, and the new
        // genotypes 0/1 and 1/1 read entries 3 and 5; an entry past the end gets probability zero.
        size_t idx = static_cast<size_t>(kept[y]) * (kept[y] + 1) / 2 + kept[x];
        probs.push_back(idx < g.log10Likelihoods.size() ? g.log10Likelihoods[idx]
                                                        : -std::numeric_limits<double>::infinity());
      }
    }
    // From here on probs is read as plain probabilities, as the sums and the rounding below need.
    normalizeLog10(probs, false, false);
    auto p = [&](int x, int y) { return probs[static_cast<size_t>(y) * (y + 1) / 2 + x]; };
    // Called alleles in the new numbering.
    int called[2] = {0, 0}, n = 0;
    // Expands the copy counts into two alleles in ascending order, so a single ALT copy lands in
    // called[1]. Unfilled slots stay 0, which makes a copy of a dropped allele read as REF.
    for (int i = 0; i < k && n < 2; ++i) {
      for (int r = calledCount(c, s, kept[i]); r > 0 && n < 2; --r) called[n++] = i;
    }
    ++samples;
    // A call with two different ALTs does not fit the REF-against-one-ALT split below, so it
    // counts as one certain hom-var.
    if (called[0] != 0 && called[1] != 0 && called[0] != called[1]) {
      counts[2] += 1;
      homVarSum += 1;
      continue;
    }
    // A hom-ref call names no ALT, so its probabilities are taken against the first kept one.
    int alt = called[1] != 0 ? called[1] : 1;
    double pr = p(0, 0), ph = p(0, alt), pv = p(alt, alt);
    homRefSum += pr;
    hetSum += ph;
    homVarSum += pv;
    // Rounding counts a sample where its probability reaches 0.5: 0.98/0.02/0 adds one hom-ref,
    // 0.4/0.35/0.25 adds nothing, and an even 0.5/0.5 adds to both classes.
    counts[0] += static_cast<int>(std::lround(pr));
    counts[1] += static_cast<int>(std::lround(ph));
    counts[2] += static_cast<int>(std::lround(pv));
  }
  if (samples >= 10) {
    // p is the REF allele frequency. It divides by the class sums, not by samples, because
    // genotypes with other ALTs can leave a sample's three probabilities below 1 in total. Sums of
    // 4, 4 and 2 over 10 samples give p = 0.6, 4.8 expected hets and f = 1 - 4/4.8 = 0.1667.
    double p = (hetSum / 2 + homRefSum) / (homRefSum + hetSum + homVarSum);
    double f = 1 - hetSum / (2.0 * samples * p * (1 - p));
    addInfo(record, "InbreedingCoeff", "%.4f", f);
  }
  if (samples >= 1) {
    // This call may swap the homozygote counts, so counts no longer has hom-ref first afterwards.
    // Two het samples alone give 1/3, written as 4.7712.
    double pValue = excessHetPValue(counts);
    // A p-value of 0 has no finite logarithm, so a fixed large number is written instead.
    double phred = pValue == 0 ? 2147483647.0 : -10 * std::log10(pValue);
    // Adding 0.0 turns the negative zero that a p-value of 1 yields into plain 0, so no "-0.0000"
    // is printed.
    addInfo(record, "ExcessHet", "%.4f", phred + 0.0);
  }
}
