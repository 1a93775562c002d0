// The rank-sum annotator: REF against ALT reads compared by base quality, mapping quality,
// position in the read and clipped length, plus the mean end distance and neighbouring quality.
#include <cmath>
#include <list>
#include <map>
#include <utility>

#include "algo/vcall/annotationstats.h"
#include "algo/vcall/annotators.h"
#include "readdata/read.h"
#include "readdata/readclip.h"
#include "readdata/vcfrecord.h"

namespace {

const AnnotationField kRankSumFields[] = {
    {1, "BaseQRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {1, "MQRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "ReadPosRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {1, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Index 0 of each list pair holds REF reads and index 1 ALT reads. The offset must lie within the
// read, since it is used unchecked to index the qualities; annotate() tests it before each call.
void annot::RankLists::addRead(const Read& read, int offset, bool alt) {
  const uint8_t* q = read.quals();
  const int len = read.length;
  baseQual[alt].push_back(q[offset]);
  mapQual[alt].push_back(read.mapq);
  // Distance to the nearer end, counted from 0: in a read of 100 bases, offset 20 gives 20 and
  // offset 70 gives 29.
  int pos = offset < len / 2 ? offset : len - 1 - offset;
  readPos[alt].push_back(pos);
  endDistSum += pos;
  ++endDistCount;
  if (alt) {
    // The window is cut at the read's ends and includes the base itself: offset 2 of a 100-base
    // read covers 0 to 7, so 8 qualities are added and counted.
    int lo = offset - 5 < 0 ? 0 : offset - 5;
    int hi = offset + 5 > len - 1 ? len - 1 : offset + 5;
    for (int i = lo; i <= hi; ++i) nbqSum += q[i];
    nbqCount += hi - lo + 1;
  }
}

// Maps a reference position to an offset in the read by walking its match and deletion blocks. A
// position inside a deletion gives the offset just before the block's read start, so a read that
// deletes the site still takes part. The result is -1 when the position lies outside the clipped
// window or in no block.
int annot::offsetWithDeletions(const Read& read, uint32_t pos) {
  AlignmentIterator it;
  read.initAlignmentIterator(it, 0, UINT32_MAX, kAlignKindMatch | kAlignKindDelete);
  clipWindowToFragment(read, it.winStart, it.winEnd);
  if (pos < it.winStart || pos >= it.winEnd) return -1;
  while (read.nextAlignmentBlock(it)) {
    // Blocks come in reference order, so one that starts past the position means that no later
    // block can hold it.
    if (it.blockStart > pos) return -1;
    if (pos < it.refPos) {
      if (it.opKind == kAlignKindDelete) return static_cast<int>(it.blockReadStart) - 1;
      return static_cast<int>(it.blockReadStart + (pos - it.blockStart));
    }
  }
  return -1;
}

namespace {

// The first four names stand in the order of the pairs table in annotate(), which picks a name by
// the same index.
const char* const kRankKeys[] = {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                                 "ReadPosEndDist", "NBQ"};

}  // namespace

RankSumAnnotator::RankSumAnnotator() : Annotator(kRankSumFields) {}

// Returns a z-score that is positive when x tends to be larger than y, and NaN when either side is
// empty, which makes annotate() leave the field out.
double RankSumAnnotator::rankSumTest(const std::vector<double>& x, const std::vector<double>& y) {
  const double nx = static_cast<double>(x.size()), ny = static_cast<double>(y.size());
  if (x.empty() || y.empty()) return std::nan("");
  std::map<double, std::pair<int, int>> counts;
  for (double v : x) ++counts[v].first;
  for (double v : y) ++counts[v].second;
  // U: pairs with the x value above the y value, ties counting one half.
  double u = 0, yBelow = 0;
  // The map yields values in ascending order, so yBelow holds the y values already passed. For x =
  // {30, 20} and y = {20, 10}: 10 adds nothing, 20 adds 1 + 0.5, 30 adds 2, and u is 3.5 of 4
  // pairs.
  for (const auto& kv : counts) {
    u += kv.second.first * (yBelow + 0.5 * kv.second.second);
    yBelow += kv.second.second;
  }
  const double n = nx * ny;
  // Both sides hold at most 8 values here, and when y has 8, x may have at most 5.
  if (x.size() <= 8 && y.size() <= 8 && (y.size() <= 7 || x.size() <= 5)) {
    // The abscissa at which a normal density of the test's variance equals the exact point
    // probability of U.
    double p = mannWhitneyUProbability(static_cast<int>(x.size()), static_cast<int>(y.size()),
                                       static_cast<int>(std::round(u)));
    double v = n * (nx + ny + 2) / 12;
    // Solves p = exp(-z*z/2) / sqrt(2*pi*v) for z: z squared is -log(2*pi*v*p*p).
    double l = std::log(2 * M_PI * v * p * p);
    // The point probability is above the peak of the density, so no real z exists and 0 stands in.
    if (-l < 0) return 0;
    double z = std::sqrt(-l);
    return u - n / 2 < 0 ? -z : z;
  }
  // Normal approximation for larger samples: with 10 values on each side and u = 50, it is (50 -
  // 50.5) / sqrt(175), about -0.038.
  return (u - (n + 1) / 2) / std::sqrt(n * (nx + ny + 1) / 12);
}

void RankSumAnnotator::annotate(VariantContext& record, const AnnotationContext& c) const {
  // A record without a variant gets no scores; with neither pileup nor clips to compute from, the
  // values it already carries are removed.
  if (!c.variantTypeBits) {
    if (!c.pileup && !c.clips) {
      for (const char* key : kRankKeys) record.removeInfo(key);
    }
    return;
  }
  annot::RankLists lists;
  const char refBase = c.ref->bases[0];
  if (c.clips) {
    // readLikelihoods is a flat matrix with one row per clip and one column per allele, REF first,
    // so the row of clip i begins at i * width.
    const size_t width = c.alleles->size() + 1;
    for (size_t i = 0; i < c.clips->size(); ++i) {
      const ReadClip& clip = (*c.clips)[i];
      const Read& read = *clip.read;
      if (read.mapq < 1 || read.mapq > 254 || !c.readLikelihoods) continue;
      double margin = 0;
      int best = bestAlleleOfRead(*c.alleles, c.readLikelihoods + i * width, &margin);
      // A read counts only when its best allele leads by more than 0.2; index 0 is REF and
      // everything above it ALT.
      if (best < 0 || margin <= 0.2) continue;
      const bool alt = best != 0;
      int offset = annot::offsetWithDeletions(read, c.pos);
      if (offset >= 0 && offset < read.length) lists.addRead(read, offset, alt);
      // With a pileup present the clipped lists stay empty, so ClippingRankSum comes out as NaN
      // and is not written.
      if (!c.pileup) {
        lists.clipped[alt].push_back(static_cast<double>(read.length) - (clip.readEnd - clip.readStart));
      }
    }
  } else if (c.pileup) {
    for (const Read* read : *c.pileup) {
      // Relies on the pileup being sorted by start: no later read can reach back to the site.
      if (read->pos > c.pos) break;
      if (read->end <= c.pos || read->mapq < 1 || read->mapq > 254) continue;
      int offset = readOffsetAtSite(*read, c.pos);
      if (offset < 0 || offset >= read->length || read->quals()[offset] < 6) continue;
      lists.addRead(*read, offset, read->bases()[offset] != refBase);
    }
  }
  // ALT comes first in each pair, so a positive score means higher values in the ALT reads.
  const std::vector<double>* pairs[4][2] = {{&lists.baseQual[1], &lists.baseQual[0]},
                                            {&lists.clipped[1], &lists.clipped[0]},
                                            {&lists.mapQual[1], &lists.mapQual[0]},
                                            {&lists.readPos[1], &lists.readPos[0]}};
  for (int k = 0; k < 4; ++k) {
    double z = rankSumTest(*pairs[k][0], *pairs[k][1]);
    if (!std::isnan(z)) addInfo(record, kRankKeys[k], "%.3f", z);
  }
  // The count test also guards the division; NBQ needs at least one ALT read, as addRead() sums it
  // for those alone.
  if (lists.endDistCount) addInfo(record, "ReadPosEndDist", "%.3f", lists.endDistSum / lists.endDistCount);
  if (lists.nbqCount) addInfo(record, "NBQ", "%.3f", lists.nbqSum / lists.nbqCount);
}
