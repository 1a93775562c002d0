// The somatic site annotations of a called record, and the annotators that define their header
// rows. The values are computed by the engine, which holds the per-allele read likelihoods: per
// sample the allele depths, base-quality sums, pair-orientation counts (with the OxoG fraction)
// and optionally the rank sums; for the site the tandem repeat that an indel changes.
#include "algo/onco/Onco2Algo/dozoannotations.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/vcall/annotation.h"
#include "algo/vcall/annotators.h"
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

namespace {

// A read supports an allele only when it prefers it over every other by more than this.
constexpr double kDecisiveMargin = 0.2;

// The allele (column) that a likelihood row clearly prefers, or -1.
int decisiveAllele(const double* row, int n) {
  int best, second;
  bestTwoAlleles(row, n, best, second);
  if (best < 0 || second < 0 || !(row[best] - row[second] > kDecisiveMargin)) return -1;
  return best;
}

// The length of the run of reference-haplotype bases from reference position `from` on that
// continue `unit` repeated, starting at unit base `phase`.
int repeatRunAfter(const Haplotype& refHaplotype, int64_t from, const char* unit, int unitLength, int phase) {
  int64_t i = from - refHaplotype.location.start;
  if (i < 0) return 0;
  const int64_t n = static_cast<int64_t>(refHaplotype.length);
  int e = 0;
  for (; i < n && refHaplotype.bases[i] == unit[(phase + e) % unitLength]; ++i) ++e;
  return e;
}

// Leading bases of an allele's tail (the bases after its anchor) that repeat `unit`.
int repeatPrefix(const Allele& allele, const char* unit, int unitLength) {
  int m = 0;
  while (m < allele.length - 1 && allele.bases[1 + m] == unit[m % unitLength]) ++m;
  return m;
}

}  // namespace

TandemRepeat findTandemRepeat(const Allele& ref, const Allele& alt, const Haplotype& refHaplotype, uint32_t pos) {
  const int lr = ref.length, la = alt.length;
  if (lr == la || lr < 1 || la < 1) return TandemRepeat();
  const Allele& longer = lr > la ? ref : alt;
  const char* unit = longer.bases + 1;
  const int u = repeatPeriod(unit, longer.length - 1);
  const int mr = repeatPrefix(ref, unit, u), ma = repeatPrefix(alt, unit, u);
  // A tail that is all repeat continues along the reference after the site.
  int refCount = 0, base;
  if (mr < lr - 1) {
    base = mr / u;
  } else {
    base = (lr - 1) / u;
    refCount = (repeatRunAfter(refHaplotype, int64_t{pos} + 1, unit, u, (lr - 1) % u) + lr - 1) / u - base;
  }
  int altCount;
  if (ma < la - 1) {
    altCount = ma / u - base;
  } else {
    altCount = (repeatRunAfter(refHaplotype, int64_t{pos} + 1, unit, u, (la - 1) % u) + la - 1) / u - base;
  }
  // An allele whose tail breaks the repeat earlier than the reference's can come out negative:
  // that is no repeat count, so the site has no tandem repeat either.
  if (refCount <= 0 || altCount <= 0) return TandemRepeat();
  TandemRepeat repeat;
  repeat.unitLength = u;
  repeat.unit.assign(unit, static_cast<size_t>(u));
  repeat.refCount = refCount;
  repeat.altCount = altCount;
  return repeat;
}

// Every per-sample count below takes the sample's reads marked for the record's annotations. A
// tumour read counts for the quality sums, orientation counts and rank sums only with a mapping
// quality from 1 to 254 (0 places it anywhere, 255 is unknown); its depth counts regardless.
void DOzoduduvodu::Engine::annotateSite(VariantContext& record, const std::vector<ReadClip>& clips,
                                        std::vector<uint32_t>& clipstatus, int calledAlt, const Haplotype& refHaplotype,
                                        int32_t& normalAltCount, int32_t& normalAltQsum, TandemRepeat& repeat) {
  const int nAlt = static_cast<int>(siteAlleles.size());
  const int cols = nAlt + 1;
  const int c = calledAlt;
  const double* likelihoods = siteLikelihoods.data();

  // Depths and base-quality sums of REF and the called ALT for one sample; the ALT values are
  // handed back for the normal's filters.
  auto depthsAndQualities = [&](int sample, const char* name, bool isNormalSample, int32_t& altDepth,
                                int32_t& altQsum) {
    int refQsum = 0, refDepth = 0;
    altQsum = altDepth = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
      const double* row = likelihoods + i * cols;
      if (!(clipstatus[i] & CLIP_ANNOTATE) || std::isnan(row[0]) || sampleOf(clips[i].read) != sample) continue;
      const Read& read = *clips[i].read;
      const double d = row[c + 1] - row[0];
      if (d > kDecisiveMargin) ++altDepth;
      if (-d > kDecisiveMargin) ++refDepth;
      if (!isNormalSample && (read.mapq < 1 || read.mapq > 254)) continue;
      const int best = decisiveAllele(row, cols);
      if ((best != 0 && best != c + 1) || read.end <= record.pos) continue;
      int soff, eoff;
      if (!read.getAlignment(record.pos, record.end, soff, eoff) || soff >= eoff) continue;
      (best == 0 ? refQsum : altQsum) += read.quals()[soff];
    }
    record.addFormat(name, "QSS", "%d,%d", refQsum, static_cast<int>(altQsum));
    record.addFormat(name, "AD", "%d,%d", refDepth, static_cast<int>(altDepth));
  };

  const char* tumorName = dozo->tumor_sample.c_str();
  int32_t tumorAltDepth = 0, tumorAltQsum = 0;
  addOxoGCounts(record, clips, clipstatus, likelihoods, nAlt, c, tumorIndex, tumorName, false);
  depthsAndQualities(tumorIndex, tumorName, false, tumorAltDepth, tumorAltQsum);

  repeat = findTandemRepeat(locusRef, siteEvents[c].second, refHaplotype, record.pos);
  if (repeat.unitLength > 0) {
    record.addInfo("RU", "%s", repeat.unit.c_str());
    record.setInfoFlag("STR", true);
    record.addInfo("RPA", "%d,%d", repeat.refCount, repeat.altCount);
  }
  if (per_sample_rank_sums) {
    addSampleRankSums(record, clips, clipstatus, likelihoods, nAlt, c, tumorIndex, tumorName, false);
  }

  if (normalIndex >= 0) {
    const char* normalName = dozo->normal_sample.c_str();
    addOxoGCounts(record, clips, clipstatus, likelihoods, nAlt, c, normalIndex, normalName, true);
    depthsAndQualities(normalIndex, normalName, true, normalAltCount, normalAltQsum);
    if (per_sample_rank_sums) {
      addSampleRankSums(record, clips, clipstatus, likelihoods, nAlt, c, normalIndex, normalName, true);
    }
  }

  // The annotators see only the reads of the record and only the called allele.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (size_t i = 0; i < clips.size(); ++i) {
    if (!(clipstatus[i] & CLIP_ANNOTATE)) siteLikelihoods[i * cols] = nan;
  }
  for (int a = 0; a < nAlt; ++a) {
    if (a != c) siteAlleles[a].length = 0;
  }
  AnnotationContext site(record.pos, &locusRef, &siteAlleles, nullptr, nullptr,
                         const_cast<std::vector<ReadClip>*>(&clips), siteLikelihoods.data(), &alleleCounts, emitMode,
                         header, ctx, record.qual);
  for (const Annotator* a : *annotators) a->annotate(record, site);
}

void DOzoduduvodu::Engine::addOxoGCounts(VariantContext& record, const std::vector<ReadClip>& clips,
                                         const std::vector<uint32_t>& clipstatus, const double* likelihoods, int nAlt,
                                         int c, int sampleIndex, const char* sampleName, bool isNormalSample) {
  const int cols = nAlt + 1;
  // [allele: 0 REF, 1 ALT][orientation: 0 F1R2, 1 F2R1]
  int counts[2][2] = {{0, 0}, {0, 0}};
  for (size_t i = 0; i < clips.size(); ++i) {
    const double* row = likelihoods + i * cols;
    if (!(clipstatus[i] & CLIP_ANNOTATE) || std::isnan(row[0]) || sampleOf(clips[i].read) != sampleIndex) continue;
    const Read& read = *clips[i].read;
    if (!isNormalSample && (read.mapq < 1 || read.mapq > 254)) continue;
    if (!(read.flag & 0x1)) continue;
    const int best = decisiveAllele(row, cols);
    if (best != 0 && best != c + 1) continue;
    const bool f1r2 = ((read.flag & 0x10) != 0) != ((read.flag & 0x40) != 0);
    ++counts[best != 0][f1r2 ? 0 : 1];
  }
  const int altF1R2 = counts[1][0], altF2R1 = counts[1][1];
  record.addFormat(sampleName, "ALT_F1R2", "%d", altF1R2);
  record.addFormat(sampleName, "ALT_F2R1", "%d", altF2R1);
  record.addFormat(sampleName, "REF_F1R2", "%d", counts[0][0]);
  record.addFormat(sampleName, "REF_F2R1", "%d", counts[0][1]);
  // 8-oxoguanine turns G into T on one strand of the fragment: at a C or A reference base the
  // damage shows in F2R1 reads, at G or T in F1R2 reads.
  const bool snv = record.ref.length == 1 && !record.alts.empty() && record.alts[0].length == 1;
  if (altF1R2 + altF2R1 > 0 && snv) {
    const char r = record.ref.bases[0];
    const int oxo = (r == 'A' || r == 'C') ? altF2R1 : altF1R2;
    record.addFormat(sampleName, "FOXOG", "%.3f", static_cast<double>(oxo) / (altF1R2 + altF2R1));
  } else {
    record.addFormat(sampleName, "FOXOG", ".");
  }
}

void DOzoduduvodu::Engine::addSampleRankSums(VariantContext& record, const std::vector<ReadClip>& clips,
                                             const std::vector<uint32_t>& clipstatus, const double* likelihoods,
                                             int nAlt, int c, int sampleIndex, const char* sampleName,
                                             bool isNormalSample) {
  const int cols = nAlt + 1;
  annot::RankLists lists;
  for (size_t i = 0; i < clips.size(); ++i) {
    const double* row = likelihoods + i * cols;
    if (!(clipstatus[i] & CLIP_ANNOTATE) || std::isnan(row[0]) || sampleOf(clips[i].read) != sampleIndex) continue;
    const ReadClip& clip = clips[i];
    const Read& read = *clip.read;
    if (!isNormalSample && (read.mapq < 1 || read.mapq > 254)) continue;
    const int best = decisiveAllele(row, cols);
    if (best != 0 && best != c + 1) continue;
    const bool alt = best != 0;
    const int offset = annot::offsetWithDeletions(read, record.pos);
    if (offset >= 0 && offset < read.length) lists.addRead(read, offset, alt);
    lists.clipped[alt].push_back(static_cast<double>(read.length) - (clip.readEnd - clip.readStart));
  }
  // ALT first, as in the germline rank-sum annotator, so that the signs agree.
  const struct {
    const char* key;
    const std::vector<double>* values;
  } tests[] = {{"BaseQRankSumPS", lists.baseQual},
               {"ClippingRankSumPS", lists.clipped},
               {"MQRankSumPS", lists.mapQual},
               {"ReadPosRankSumPS", lists.readPos}};
  for (const auto& t : tests) {
    const double z = RankSumAnnotator::rankSumTest(t.values[1], t.values[0]);
    if (!std::isnan(z)) record.addFormat(sampleName, t.key, "%.3f", z);
  }
  if (lists.endDistCount) {
    record.addFormat(sampleName, "ReadPosEndDistPS", "%.3f", lists.endDistSum / lists.endDistCount);
  }
  if (lists.nbqCount) record.addFormat(sampleName, "NBQPS", "%.3f", lists.nbqSum / lists.nbqCount);
}
