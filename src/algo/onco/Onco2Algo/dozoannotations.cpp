// The somatic site annotations of a called record and their annotators' header rows.
#include <cmath>
#include <cstring>

#include "algo/onco/Onco2Algo/dozoengine.h"
#include "algo/vcall/annotation.h"
#include "readdata/read.h"
#include "readdata/vcfrecord.h"

namespace {

// The values are written by the engine, which holds the read likelihoods; these classes only
// define the fields.
class OxoGReadCountsAnnotator : public Annotator {
 public:
  OxoGReadCountsAnnotator() : Annotator(kFields) {}
  void annotate(VariantContext&, const AnnotationContext&) const override {}
  static const AnnotationField kFields[];
};
const AnnotationField OxoGReadCountsAnnotator::kFields[] = {
    {2, "ALT_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {2, "ALT_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {2, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {2, "REF_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {2, "REF_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class RankSumPerSampleAnnotator : public Annotator {
 public:
  RankSumPerSampleAnnotator() : Annotator(kFields) {}
  void annotate(VariantContext&, const AnnotationContext&) const override {}
  static const AnnotationField kFields[];
};
const AnnotationField RankSumPerSampleAnnotator::kFields[] = {
    {2, "BaseQRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {2, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {2, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {2, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {2, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {2, "NBQPS", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class BaseQualSumPerAlleleAnnotator : public Annotator {
 public:
  BaseQualSumPerAlleleAnnotator() : Annotator(kFields) {}
  void annotate(VariantContext&, const AnnotationContext&) const override {}
  static const AnnotationField kFields[];
};
const AnnotationField BaseQualSumPerAlleleAnnotator::kFields[] = {
    {2, "QSS", ".", "Integer", "\"Sum of base quality scores for each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class DepthPerAlleleAnnotator : public Annotator {
 public:
  DepthPerAlleleAnnotator() : Annotator(kFields) {}
  void annotate(VariantContext&, const AnnotationContext&) const override {}
  static const AnnotationField kFields[];
};
const AnnotationField DepthPerAlleleAnnotator::kFields[] = {
    {0, nullptr, nullptr, nullptr, nullptr},
};

class TandemRepeatAnnotator : public Annotator {
 public:
  TandemRepeatAnnotator() : Annotator(kFields) {}
  void annotate(VariantContext&, const AnnotationContext&) const override {}
  static const AnnotationField kFields[];
};
const AnnotationField TandemRepeatAnnotator::kFields[] = {
    {1, "RPA", ".", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

OxoGReadCountsAnnotator oxoGReadCounts;
RankSumPerSampleAnnotator rankSumPerSample;
BaseQualSumPerAlleleAnnotator baseQualSumPerAllele;
DepthPerAlleleAnnotator depthPerAllele;
TandemRepeatAnnotator tandemRepeat;

}  // namespace

void bestTwoAlleles(const double* row, int n, int& best, int& second) {
  best = second = -1;
  for (int i = 0; i < n; ++i) {
    if (best < 0 || row[i] > row[best] + 1e-6) {
      second = best;
      best = i;
    } else if (second < 0 || row[i] > row[second] + 1e-6) {
      second = i;
    }
  }
}

int repeatPeriod(const char* s, int n) {
  for (int p = 1; p <= n / 2; ++p) {
    if (n % p != 0) continue;
    int i = 0;
    while (i < n - p && s[i] == s[i + p]) ++i;
    if (i == n - p) return p;
  }
  return n;
}

// Minimal stand-in: per-sample AD only, no repeat, no annotators.
void DOzoduduvodu::Engine::annotateSite(VariantContext& record, const std::vector<ReadClip>& clips,
                                        std::vector<uint32_t>& clipstatus, int calledAlt, const Haplotype&,
                                        int32_t& normalAltCount, int32_t& normalAltQsum, TandemRepeat& repeat) {
  const size_t cols = siteAlleles.size() + 1;
  auto ad = [&](int sample, const std::string& name, int32_t* altOut) {
    int refCount = 0, altCount = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
      const double* row = siteLikelihoods.data() + i * cols;
      if (!(clipstatus[i] & CLIP_ANNOTATE) || std::isnan(row[0]) || sampleOf(clips[i].read) != sample) continue;
      const double d = row[calledAlt + 1] - row[0];
      if (d > 0.2) ++altCount;
      if (-d > 0.2) ++refCount;
    }
    record.addFormat(name.c_str(), "AD", "%d,%d", refCount, altCount);
    if (altOut) *altOut = altCount;
  };
  ad(tumorIndex, dozo->tumor_sample, nullptr);
  if (normalIndex >= 0) {
    ad(normalIndex, dozo->normal_sample, &normalAltCount);
    normalAltQsum = 0;
  }
  repeat = TandemRepeat();
}

void DOzoduduvodu::Engine::addOxoGCounts(VariantContext&, const std::vector<ReadClip>&, const std::vector<uint32_t>&,
                                         const double*, int, int, int, const char*, bool) {}

void DOzoduduvodu::Engine::addSampleRankSums(VariantContext&, const std::vector<ReadClip>&,
                                             const std::vector<uint32_t>&, const double*, int, int, int, const char*,
                                             bool) {}
