// Annotators of depth and mapping quality: DP, MQ, RAW_MQ, QD, MIN_DP and MQ0.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <stdexcept>
#include <string>

#include "algo/vcall/annotators.h"
#include "algo/vcall/variantcallalgo.h"
#include "base/strictparse.h"
#include "readdata/read.h"
#include "readdata/readclip.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfrecord.h"

namespace {

// A value of a joint-calling record, which the joint caller formatted itself from numbers it had
// read strictly: one that does not read back whole is a fault of the program, not of an input.
double jointInfoNumber(const std::string& text, const char* key) {
  double x = 0;
  if (!strictparse::parse_real(text, x)) {
    throw std::runtime_error(std::string("joint record has a malformed INFO ") + key + " value '" + text + "'");
  }
  return x;
}

const AnnotationField kCoverageFields[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {1, "RAW_MQandDP", "2", "Float", "\"Raw data for RMS mapping quality: sum of squared MQ and total depth\""},
    {1, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {2, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationField kMQZeroFields[] = {
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

bool hasData(const AnnotationContext& c, size_t s) {
  return c.gls && s < c.gls->size() && !(*c.gls)[s].log10Likelihoods.empty();
}

// A sample whose call was given without likelihoods (a joint call's input without PL): its
// depth counts towards QD like that of any other called sample.
bool givenCall(const AnnotationContext& c, size_t s) {
  return c.gls && s < c.gls->size() && (*c.gls)[s].log10Likelihoods.empty() && !(*c.gls)[s].givenCounts.empty() &&
         s < c.calledCounts.size() && !c.calledCounts[s].empty();
}

bool homRefCalled(const AnnotationContext& c, size_t s) {
  return s < c.calledCounts.size() && !c.calledCounts[s].empty() &&
         c.calledCounts[s][0] == (*c.gls)[s].ploidy;
}

// A pileup read counts at pos when its fragment window covers it.
bool windowCovers(const Read& read, uint32_t pos) {
  uint32_t lo = read.pos, hi = read.end;
  clipWindowToFragment(read, lo, hi);
  return lo <= pos && pos < hi;
}

const double* rowOf(const AnnotationContext& c, size_t clip) {
  return c.readLikelihoods ? c.readLikelihoods + clip * (c.alleles->size() + 1) : nullptr;
}

}  // namespace

CoverageAnnotator::CoverageAnnotator() : Annotator(kCoverageFields) {}

void CoverageAnnotator::addHeaderLines(const char* id, VCFHeader& header) {
  if (std::string(id) == "MIN_DP") {
    header.removeFormat("MIN_DP");
    enableField("QD", header);
  } else if (std::string(id) == "RAW_MQ" || std::string(id) == "RAW_MQandDP") {
    header.removeInfo(id);
    enableField("MQ", header);
  } else {
    Annotator::addHeaderLines(id, header);
  }
}

void CoverageAnnotator::annotate(VariantContext& record, const AnnotationContext& c) const {
  const std::vector<std::string>& names = c.header->samples;
  const size_t numSamples = c.gls ? c.gls->size() : 0;
  // Per-sample depth: >= 0 from AD; otherwise -1 - (number of reads seen), -1 meaning unset.
  std::vector<int64_t> depth(numSamples, -1);
  int64_t qdDepth = 0;
  for (size_t s = 0; s < numSamples; ++s) {
    if (!(hasData(c, s) || givenCall(c, s)) || homRefCalled(c, s) || s >= names.size()) continue;
    const VariantContext::ValueList& ad = record.getFormat(names[s].c_str(), "AD");
    // A missing AD leaves the depth to DP.
    if (ad.empty() || (ad.size() == 1 && ad[0] == ".")) continue;
    int64_t sum = 0;
    for (const std::string& v : ad) sum += std::atoll(v.c_str());
    depth[s] = sum;
    if (sum > std::atoll(ad[0].c_str()) + 1) qdDepth += sum;
  }
  auto countRead = [&](const Read* read, int64_t& mqCount, double& mqSum) {
    if (read->mapq != 255) {
      ++mqCount;
      mqSum += static_cast<double>(read->mapq) * read->mapq;
    }
    int s = annot::sampleOf(read, numSamples);
    if (s >= 0 && static_cast<size_t>(s) < numSamples && hasData(c, s) && !homRefCalled(c, s) && depth[s] < 0) {
      --depth[s];
    }
  };

  bool haveMQ = true;
  int64_t mqCount = 0;
  double mqSum = 0;
  if (c.pileup) {
    int dp = 0;
    for (const Read* read : *c.pileup) {
      if (read->pos > c.pos) break;
      if (read->end <= c.pos || !windowCovers(*read, c.pos)) continue;
      ++dp;
      countRead(read, mqCount, mqSum);
    }
    if (dp == 0) return;
    addInfo(record, "DP", "%d", dp);
  } else if (c.clips) {
    int dp = 0;
    for (size_t i = 0; i < c.clips->size(); ++i) {
      if (annot::rowMarked(rowOf(c, i))) continue;
      ++dp;
      countRead((*c.clips)[i].read, mqCount, mqSum);
    }
    addInfo(record, "DP", "%d", dp);
  } else {
    // Joint calling: the MQ data come from the merged gVCF values.
    const VariantContext::ValueList& mq = record.getInfo("MQ");
    const VariantContext::ValueList& dp = record.getInfo("DP");
    const VariantContext::ValueList& rawMQ = record.getInfo("RAW_MQ");
    // The pair form carries the depth its squares were summed over; of what the joint caller
    // merged from RAW_MQ records, only the samples marked inRawMQDepth have depth to take off.
    const VariantContext::ValueList& rawPair = record.getInfo("RAW_MQandDP");
    const bool paired = mq.empty() && rawPair.size() == 2;
    haveMQ = paired || (mq.empty() && !dp.empty() && !rawMQ.empty());
    if (paired) {
      mqCount = static_cast<int64_t>(jointInfoNumber(rawPair[1], "RAW_MQandDP"));
      mqSum = std::trunc(jointInfoNumber(rawPair[0], "RAW_MQandDP"));
    } else if (haveMQ) {
      mqCount = static_cast<int64_t>(jointInfoNumber(dp[0], "DP"));
      mqSum = std::trunc(jointInfoNumber(rawMQ[0], "RAW_MQ"));
    }
    record.removeInfo("RAW_MQ");
    record.removeInfo("RAW_MQandDP");
    for (size_t s = 0; s < numSamples && s < names.size(); ++s) {
      const char* name = names[s].c_str();
      if (hasData(c, s) || givenCall(c, s)) {
        if (!homRefCalled(c, s)) {
          const VariantContext::ValueList& fdp = record.getFormat(name, "DP");
          if (depth[s] == -1 && !fdp.empty()) depth[s] = -1 - std::atoll(fdp[0].c_str());
        } else if (hasData(c, s) && haveMQ && (!paired || (*c.gls)[s].inRawMQDepth)) {
          const VariantContext::ValueList& minDp = record.getFormat(name, "MIN_DP");
          if (!minDp.empty()) mqCount -= std::atoll(minDp[0].c_str());
        }
      }
      record.removeFormat(name, "MIN_DP");
    }
  }

  if (c.emitMode == VariantCallAlgo::kEmitGVCF) {
    addInfo(record, "RAW_MQ", "%.2f", mqSum);
  } else if (haveMQ) {
    // A count taken below 0 by MIN_DPs larger than the record's DP has no reads left either.
    double mq = mqCount > 0 ? std::sqrt(mqSum / static_cast<double>(mqCount)) : 0;
    addInfo(record, "MQ", "%.2f", mq);
  }

  int64_t qd = qdDepth;
  if (qd == 0) {
    for (int64_t d : depth) qd += d >= 0 ? d : -1 - d;
  }
  if (qd < 1 || !c.variantTypeBits) return;
  double factor = 1;
  if (c.variantTypeBits != 1 && c.pileup && c.clips) {
    // Long indels explain more evidence per read than a SNP; scale by the mean event length.
    double weighted = 0, counts = 0;
    const std::vector<Allele>& alleles = *c.alleles;
    for (size_t a = 0; a < alleles.size(); ++a) {
      if (alleles[a].length == 0) continue;
      int64_t n = 0;
      for (size_t s = 0; s < numSamples; ++s) {
        if (hasData(c, s) && s < c.calledCounts.size() && a + 1 < c.calledCounts[s].size()) {
          n += c.calledCounts[s][a + 1];
        }
      }
      int len;
      if (alleles[a].length == c.ref->length) {
        len = 0;
        for (int32_t i = 0; i < alleles[a].length; ++i) len += alleles[a].bases[i] != c.ref->bases[i];
      } else {
        len = std::abs(c.ref->length - alleles[a].length);
      }
      weighted += static_cast<double>(len) * static_cast<double>(n);
      counts += static_cast<double>(n);
    }
    if (counts > 0) factor = std::max(1.0, weighted / counts / 3);
  }
  double value = c.qual / (static_cast<double>(qd) * factor);
  if (value >= 35) value = 30;
  addInfo(record, "QD", "%.2f", value);
}

MQZeroAnnotator::MQZeroAnnotator() : Annotator(kMQZeroFields) {}

void MQZeroAnnotator::annotate(VariantContext& record, const AnnotationContext& c) const {
  int seen = 0, zero = 0;
  if ((c.variantTypeBits == 0 || c.variantTypeBits == 1) && c.pileup) {
    for (const Read* read : *c.pileup) {
      if (read->pos > c.pos) break;
      if (read->end <= c.pos || !windowCovers(*read, c.pos)) continue;
      ++seen;
      zero += read->mapq == 0;
    }
    if (seen == 0) return;
  } else if (c.clips) {
    for (size_t i = 0; i < c.clips->size(); ++i) {
      if (annot::rowMarked(rowOf(c, i))) continue;
      ++seen;
      zero += (*c.clips)[i].read->mapq == 0;
    }
    if (seen == 0) return;
  }
  // MQ0 is one number: a joint record may already carry the value its inputs merged, which
  // this one replaces rather than follows.
  if (isEnabled("MQ0")) record.removeInfo("MQ0");
  addInfo(record, "MQ0", "%d", zero);
}
