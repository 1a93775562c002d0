// The engine's per-position evidence: the activity calculation that feeds the profile, and the
// reference confidence that turns stretches without records into gVCF blocks.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/vcall/haplotyperengine.h"
#include "base/profile.h"
#include "readdata/fastareader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfrecord.h"

namespace {

constexpr int kReadExclusion = 1796;
constexpr uint8_t kClipQualThreshold = 29;
constexpr int kDeletionQual = 30;
constexpr int kMinConfidenceQual = 7;
constexpr uint32_t kMinClipLength = 10;
constexpr int32_t kMaxInformativeReads = 40;
constexpr uint32_t kInactivePadding = 100;

bool isIndelKind(uint32_t kind) { return kind == kAlignKindInsert || kind == kAlignKindDelete; }
bool nextToIndelOrClip(uint32_t kind) { return isIndelKind(kind) || kind == kAlignKindSoftClip; }

// Adds a row forwards (a reference observation) or mirrored (a non-reference one).
inline void addRow(double* l, const double* row, int n, bool mirrored) {
  if (n == 3) {
    // The diploid rows of the activity pass, at every covered base: unrolled.
    if (mirrored) {
      l[0] += row[2];
      l[1] += row[1];
      l[2] += row[0];
    } else {
      l[0] += row[0];
      l[1] += row[1];
      l[2] += row[2];
    }
    return;
  }
  if (mirrored) {
    for (int j = 0; j < n; ++j) l[j] += row[n - 1 - j];
  } else {
    for (int j = 0; j < n; ++j) l[j] += row[j];
  }
}

bool isPassing(const char* filter) { return strcmp(filter, ".") == 0 || strcmp(filter, "PASS") == 0; }

}  // namespace

void Haplotyper::Engine::resetRefModelBuffers(RefModelBuffers& b, uint32_t n) const {
  b.reset(n, static_cast<int>(std::max<size_t>(header->samples.size(), 1)), std::max(ploidy, 2) + 1);
}

void Haplotyper::Engine::calcActivity(uint32_t from, uint32_t to) {
  if (from >= to) return;
  const uint32_t n = activityOf(from, to);
  if (n == 0) return;
  uint32_t* depth = buffers.depth.data();
  PROFILE_SCOPE("tracker");
  activityProfile.addRange(from, from + n, buffers.probabilities.data(), buffers.extents.data());
  for (uint32_t k = 0; k < n; ++k) depth[k] &= ~RefModelBuffers::kEvidenceBit;
  depthWindow.store(from, from + n, depth);
}

uint32_t Haplotyper::Engine::activityOf(uint32_t from, uint32_t to) {
  const Shard& shard = ctx->shard;
  resetRefModelBuffers(to - from);
  {
    PROFILE_SCOPE("fetch_ref");
    refWindow.resize(to - from);
    const int n = ctx->reference->fetch(shard.contig, from, to, refWindow.data());
    if (n <= 0) return 0;
    to = from + static_cast<uint32_t>(n);
    refWindowStart = from;
    refWindowEnd = to;
  }
  std::list<Read*> reads;
  {
    PROFILE_SCOPE("fetch");
    ctx->readCache->getReads(from, to, kReadExclusion, reads);
  }
  if (!reads.empty()) {
    PROFILE_SCOPE("calc");
    accumulateActivity(from, to, refWindow.data(), reads);
  }
  // Positions outside the driver's intervals never become active through their reads.
  uint32_t* depth = buffers.depth.data();
  char* mask = refWindow.data();
  std::fill(mask, mask + (to - from), 0);
  if (shard.region) {
    const Interval* r = shard.region;
    for (int32_t i = shard.regionIndex;; --i, --r) {
      if (strcmp(r->contig, shard.contig) != 0 || r->end <= from) break;
      const uint32_t s = std::max(r->start, from), e = std::min(r->end, to);
      if (s < e) std::fill(mask + (s - from), mask + (e - from), 1);
      if (i <= 0) break;
    }
  }
  for (uint32_t k = 0; k < to - from; ++k) {
    if (!mask[k]) depth[k] = 0;
  }
  double* probabilities = buffers.probabilities.data();
  int32_t* extents = buffers.extents.data();
  if (!reads.empty()) {
    PROFILE_SCOPE("active");
    calcActiveProbability(from, to, probabilities, extents);
  }
  if (given) {
    given->advance(std::min(windowStart, from), to);
    std::vector<const VCFCache::Record*> records;
    given->getRecords(from, to, records);
    for (const VCFCache::Record* rec : records) {
      if (rec->start < from || rec->start >= to) continue;
      if (!isPassing(rec->line + rec->offsets[VCFCache::Record::kFilter])) continue;
      probabilities[rec->start - from] = 1.0;
      extents[rec->start - from] = 0;
    }
  }
  return to - from;
}

void Haplotyper::Engine::calcActiveProbability(uint32_t from, uint32_t to, double* probabilities, int32_t* extents) {
  const int g = std::max(ploidy, 2) + 1;
  const int samples = buffers.samples;
  uint32_t* depth = buffers.depth.data();
  for (uint32_t i = 0; i < to - from; ++i) {
    const double clipMean = probabilities[i];
    probabilities[i] = 0;
    extents[i] = 0;
    if (!(depth[i] & RefModelBuffers::kEvidenceBit)) continue;
    depth[i] &= ~RefModelBuffers::kEvidenceBit;
    bool any = false;
    for (int s = 0; s < samples && s < static_cast<int>(genotypeLikelihoods.size()); ++s) {
      GenotypeLikelihoods& gl = genotypeLikelihoods[s];
      gl.log10Likelihoods.clear();
      const double* row = buffers.row(s, i, g);
      if (row[0] == 0) continue;
      const double m = *std::max_element(row, row + g);
      // Normalised and rounded to tenths, as PL-like values would be.
      for (int k = 0; k < g; ++k) gl.log10Likelihoods.push_back(-0.1 * std::round(-10.0 * (row[k] - m)));
      gl.ploidy = g - 1;
      any = true;
    }
    if (!any) continue;
    siteAlleles.assign(1, nonRefAllele);
    double qual = 0;
    // Most positions with evidence stay inactive; only an active one needs its QUAL.
    const int passing = calcAlleleFrequency(siteAlleles, genotypeLikelihoods, qual, 0, true, std::min(callConf, 4.0),
                                            std::min(emitConf, 4.0), true);
    if (passing <= 0) continue;
    probabilities[i] = 1 - std::pow(10.0, -qual / 10.0);
    extents[i] = clipMean > 6.0 ? static_cast<int32_t>(clipMean) : 0;
  }
}

void Haplotyper::Engine::accumulateActivity(uint32_t start, uint32_t end, const char* ref,
                                            const std::list<Read*>& reads) {
  const int g = std::max(ploidy, 2) + 1;
  uint32_t* depth = buffers.depth.data();
  int32_t* clipCount = buffers.extents.data();
  double* clipMean = buffers.probabilities.data();
  // Locals rather than members in the base loop: its stores through these pointers would
  // otherwise make the compiler reload the members at every base.
  const QualLikelihoodTable& table = *qualTable;
  const int minBaseQual = min_base_qual;
  // Each read's span counts into the depth as a step up at its start and down at its end,
  // summed once over the window afterwards.
  depthSteps.assign(static_cast<size_t>(end - start) + 1, 0);
  for (const Read* read : reads) {
    if (read->mapq < min_map_qual) continue;
    const int sample = sampleOf(read);
    if (sample < 0 || sample >= buffers.samples) continue;
    uint32_t a = std::max(start, read->pos), b = std::min(end, read->end);
    // Adapter read-through of short fragments: only the part inside the fragment counts.
    const int32_t t = read->isize;
    if (t != 0 && t <= 100 && (read->flag & 0x1) && !(read->flag & 0xC) &&
        ((read->flag & 0x10) != 0) != ((read->flag & 0x20) != 0)) {
      const int64_t mpos = read->mpos;
      if (read->flag & 0x10) {
        if (static_cast<int64_t>(read->end) > mpos + 1) a = static_cast<uint32_t>(std::max<int64_t>(a, mpos));
      } else if (static_cast<int64_t>(read->pos) <= mpos + t) {
        b = static_cast<uint32_t>(std::min<int64_t>(b, static_cast<int64_t>(read->pos) + std::abs(t) + 1));
      }
    }
    if (a >= b) continue;
    depthSteps[a - start] += 1;
    depthSteps[b - start] -= 1;
    int leading = 0, trailing = 0;
    read->countClippedHighQual(leading, trailing, kClipQualThreshold);
    const double clipped = leading + trailing;
    const char* bases = read->bases();
    const uint8_t* quals = read->quals();
    double* const rows = buffers.row(sample, 0, g);  // position k's row at rows + k * g
    const uint32_t length = read->length > 0 ? static_cast<uint32_t>(read->length) : 0;
    // One aligned base at window position k and read offset o; `mark` makes it non-reference,
    // `clip` counts it as next to a soft clip.
    auto addBase = [&](uint32_t k, uint32_t o, bool mark, bool clip) {
      const uint8_t q = quals[o];
      if (q <= minBaseQual) return;
      double* const row = rows + static_cast<size_t>(k) * g;
      if (!mark && bases[o] == ref[k]) {
        addRow(row, table.activityRow(q), g, false);
        return;
      }
      if (clip) {
        clipCount[k] += 1;
        clipMean[k] += (clipped - clipMean[k]) / clipCount[k];
      }
      addRow(row, table.activityRow(q), g, true);
      depth[k] |= RefModelBuffers::kEvidenceBit;
    };
    AlignmentIterator it;
    read->initAlignmentIterator(it, a, b, kAlignKindMatch | kAlignKindDelete);
    while (read->nextAlignmentBlock(it)) {
      if (it.opKind == kAlignKindDelete) {
        if (minBaseQual > kDeletionQual - 1) continue;
        for (uint32_t p = it.blockStart; p < it.refPos; ++p) {
          addRow(rows + static_cast<size_t>(p - start) * g, table.activityRow(kDeletionQual), g, true);
          depth[p - start] |= RefModelBuffers::kEvidenceBit;
        }
        continue;
      }
      // The block's bases stop at the read's end. A base next to an indel or a clip counts as
      // non-reference whatever its letter: the first and last bases of the block are taken apart
      // from the plain loop over the ones between.
      if (it.blockReadStart >= length) continue;
      const uint32_t stop =
          static_cast<uint32_t>(std::min<uint64_t>(it.refPos, uint64_t{it.blockStart} + (length - it.blockReadStart)));
      const uint32_t kFirst = it.blockStart - start, kEnd = stop - start, kLast = it.refPos - 1 - start;
      if (kFirst >= kEnd) continue;
      const uint32_t delta = it.blockReadStart - kFirst;  // read offset of position k: k + delta
      const bool markFirst = nextToIndelOrClip(it.prevKind), markLast = nextToIndelOrClip(it.nextKind);
      const bool clipFirst = it.prevKind == kAlignKindSoftClip, clipLast = it.nextKind == kAlignKindSoftClip;
      if (kFirst == kLast) {
        addBase(kFirst, kFirst + delta, markFirst || markLast, clipFirst || clipLast);
        continue;
      }
      addBase(kFirst, kFirst + delta, markFirst, clipFirst);
      const uint32_t innerEnd = std::min(kEnd, kLast);
      for (uint32_t k = kFirst + 1; k < innerEnd; ++k) {
        const uint32_t o = k + delta;
        const uint8_t q = quals[o];
        if (q <= minBaseQual) continue;
        const bool nonRef = bases[o] != ref[k];
        addRow(rows + static_cast<size_t>(k) * g, table.activityRow(q), g, nonRef);
        if (nonRef) depth[k] |= RefModelBuffers::kEvidenceBit;
      }
      if (kLast < kEnd) addBase(kLast, kLast + delta, markLast, clipLast);
    }
  }
  int32_t covered = 0;
  for (uint32_t k = 0; k < end - start; ++k) {
    covered += depthSteps[k];
    depth[k] += static_cast<uint32_t>(covered);
  }
}

void Haplotyper::Engine::accumulateReferenceConfidence(uint32_t from, uint32_t to, uint32_t base, uint32_t windowEnd,
                                                       const std::vector<ReadClip>& clips) {
  RefConfidenceTarget target{buffers, refWindow.data(), refWindowStart, static_cast<uint32_t>(refWindow.size()),
                             clipQuals_, informative_};
  accumulateReferenceConfidenceInto(target, from, to, base, windowEnd, clips);
}

void Haplotyper::Engine::accumulateReferenceConfidenceInto(RefConfidenceTarget& t, uint32_t from, uint32_t to,
                                                           uint32_t base, uint32_t windowEnd,
                                                           const std::vector<ReadClip>& clips) const {
  RefModelBuffers& buffers = t.buffers;
  const int w = ploidy + 1;
  uint32_t* depth = buffers.depth.data();
  int32_t* informativeCount = buffers.extents.data();
  if (t.refStart > base || windowEnd <= base) return;
  const uint32_t refAvailable = static_cast<uint32_t>(t.refSize) - std::min<uint32_t>(base - t.refStart, t.refSize);
  const char* ref = t.ref + (base - t.refStart);
  const uint32_t refLength = std::min(windowEnd - base, refAvailable);
  for (const ReadClip& clip : clips) {
    const Read* read = clip.read;
    if (clip.readEnd - clip.readStart < kMinClipLength || read->mapq < min_map_qual ||
        (read->readClass & kReadClassMateOtherContig) || clip.refStart >= to || clip.refEnd <= from) {
      continue;
    }
    const int sample = sampleOf(read);
    if (sample < 0 || sample >= buffers.samples) continue;
    const uint32_t a = std::max(clip.refStart, from), b = std::min(to, clip.refEnd);
    if (a >= b) continue;
    // Qualities indexed like the read's bases, with the mate overlap applied.
    t.quals.assign(read->quals(), read->quals() + read->length);
    if (clip.mate) ReadClip::getQuals(t.quals.data() + clip.readStart, clip);
    const char* bases = read->bases();
    const uint8_t* quals = t.quals.data();
    // One stretch of bases: read offset o0 at reference position p0, n positions.
    auto stretch = [&](uint32_t p0, uint32_t o0, uint32_t n, bool indelBefore, bool indelAfter, bool aligned) {
      if (n == 0 || p0 < base || o0 >= static_cast<uint32_t>(read->length)) return;
      n = std::min<uint32_t>(n, static_cast<uint32_t>(read->length) - o0);
      const uint32_t refOffset = p0 - base;
      if (refOffset >= refLength) return;
      n = std::min(n, refLength - refOffset);
      indelInformativeOffsets(bases, quals, o0, std::max<uint32_t>(clip.readEnd, o0), ref, refOffset, refLength, n,
                              t.informative);
      for (uint32_t k = 0; k < n; ++k) {
        const uint32_t idx = p0 + k - base;
        if (t.informative[k] >= 0) informativeCount[idx] += 1;
        const uint8_t q = quals[o0 + k];
        if (q < kMinConfidenceQual) continue;
        bool nonRef = bases[o0 + k] != ref[refOffset + k];
        if (k == 0 && indelBefore && !(aligned && o0 == clip.readStart)) nonRef = true;
        if (k + 1 == n && indelAfter && !(aligned && o0 + k + 1 == clip.readEnd)) nonRef = true;
        addRow(buffers.row(sample, idx, w), qualTable->qualRow(q), w, nonRef);
        depth[idx] += 1;
      }
    };
    const uint32_t alignStart = clip.alignStart, alignEnd = clip.alignEnd;
    auto leadingOffset = [&](uint32_t p) { return clip.readStart + (p - clip.refStart); };
    auto trailingOffset = [&](uint32_t p) { return clip.readEnd - (clip.refEnd - p); };
    if (alignStart >= b) {
      stretch(a, leadingOffset(a), b - a, false, false, false);
      continue;
    }
    if (alignEnd <= a) {
      stretch(a, trailingOffset(a), b - a, false, false, false);
      continue;
    }
    if (a < alignStart) stretch(a, leadingOffset(a), alignStart - a, false, false, false);
    AlignmentIterator it;
    read->initAlignmentIterator(it, std::max(a, alignStart), std::min(b, alignEnd), kAlignKindMatch | kAlignKindDelete);
    while (read->nextAlignmentBlock(it)) {
      if (it.opKind == kAlignKindDelete) {
        for (uint32_t p = it.blockStart; p < it.refPos; ++p) {
          if (p < base) continue;
          addRow(buffers.row(sample, p - base, w), qualTable->qualRow(kDeletionQual), w, true);
          depth[p - base] += 1;
        }
        continue;
      }
      stretch(it.blockStart, it.blockReadStart, it.refPos - it.blockStart, isIndelKind(it.prevKind),
              isIndelKind(it.nextKind), true);
    }
    if (alignEnd < b) stretch(alignEnd, trailingOffset(alignEnd), b - alignEnd, false, false, false);
  }
  // The genotype quality of a position is capped by the reads that could have shown an indel.
  const double* indel = qualTable->indelRow();
  for (uint32_t p = from; p < to; ++p) {
    double* l = buffers.row(0, p - base, w);
    if (l[0] == 0) continue;
    double gap = DBL_MAX;
    for (int j = 1; j < w; ++j) {
      l[j] = std::min(l[j], l[0]);
      gap = std::min(gap, l[0] - l[j]);
    }
    const int32_t c = std::min(informativeCount[p - base], kMaxInformativeReads);
    if (gap > (indel[0] - indel[1]) * c) {
      for (int j = 0; j < w; ++j) l[j] = indel[j] * c;
    }
  }
}

Interval Haplotyper::Engine::inactiveWindow(uint32_t start, uint32_t end) const {
  return {ctx->shard.contig, start > kInactivePadding ? start - kInactivePadding : 0,
          static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(end) + kInactivePadding, contigLength()))};
}

bool Haplotyper::Engine::fetchInactive(uint32_t start, uint32_t end, Interval& window, std::list<Read*>& reads) {
  window = inactiveWindow(start, end);
  if (!fetchRegion(window, reads)) return false;
  // A read's mate shares some of its bases: their qualities are capped (clipAndPair), and a
  // position's indel test reads the qualities up to the read's end. The mate of a read over the
  // stretch therefore counts wherever it lies, not only when it reaches the padding: reads are
  // taken up to where any such mate may start, so that the stretch's bounds (a step, a shard or
  // a split of the run) decide nothing.
  uint64_t reach = window.end;
  for (const Read* r : reads) {
    if (r->pos >= end || r->end <= start) continue;
    const uint64_t length = r->length > 0 ? static_cast<uint64_t>(r->length) : 0;
    reach = std::max<uint64_t>(reach, uint64_t{r->end} + length);
  }
  reach = std::min<uint64_t>(reach, contigLength());
  if (reach > window.end) {
    ReadCache& cache = *ctx->readCache;
    if (cache.loadedEnd() < reach) cache.advance(cache.windowStart(), static_cast<uint32_t>(reach));
    reads.clear();
    window.end = static_cast<uint32_t>(reach);
    if (!fetchRegion(window, reads)) return false;
  }
  // A position's evidence reads its reads whole: the bases after it up to the read's end decide
  // whether the read could have shown an indel there, and a read cut at the window's edge would
  // look different. The window therefore takes in every read it fetched, with room after the
  // read's end for the shifted comparisons, so that a position's blocks do not depend on where
  // the stretch around it happens to end (a step, a shard or a split of the run).
  const uint64_t limit = contigLength();
  uint64_t lo = window.start, hi = window.end;
  for (const Read* r : reads) {
    const uint64_t length = r->length > 0 ? static_cast<uint64_t>(r->length) : 0;
    lo = std::min<uint64_t>(lo, r->pos > length ? r->pos - length : 0);
    hi = std::max<uint64_t>(hi, std::min<uint64_t>(uint64_t{r->end} + length + kInactivePadding, limit));
  }
  if (lo < window.start || hi > window.end) {
    const Interval wide{window.contig, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)};
    PROFILE_SCOPE("fetch_ref");
    if (!fetchRefWindow(*ctx->reference, wide, refWindow, refWindowStart, refWindowEnd)) return false;
    window = wide;
  }
  return true;
}

void Haplotyper::Engine::prepareInactive(AssemblyTask& task) {
  const Shard& shard = ctx->shard;
  std::vector<Interval> gaps;
  splitRegionAtIntervals(shard.regionIndex, shard.region, task.inactive, gaps);
  for (const Interval& gap : gaps) {
    if (debugFlagsFor(inactiveWindow(gap.start, gap.end)) != 0) return;
  }
  task.stretches.resize(gaps.size());
  for (size_t i = 0; i < gaps.size(); ++i) {
    InactiveStretch& s = task.stretches[i];
    s.start = gaps[i].start;
    s.end = gaps[i].end;
    s.fetched = fetchInactive(s.start, s.end, s.window, s.reads);
    s.ref = std::move(refWindow);
    refWindow.clear();
  }
  task.stretchesPosted = true;
}

void Haplotyper::Engine::accumulateInactive(AssemblyTask& task) const {
  std::vector<ReadClip> clips;
  std::vector<uint8_t> quals;
  std::vector<int32_t> informative;
  for (InactiveStretch& s : task.stretches) {
    if (!s.fetched) continue;
    {
      PROFILE_SCOPE("clip_region");
      clipAndPair(s.window.start, s.window.end, s.reads, clips);
    }
    PROFILE_SCOPE("calc_inactive");
    resetRefModelBuffers(s.buffers, s.end - s.start);
    RefConfidenceTarget target{s.buffers, s.ref.data(), s.window.start, static_cast<uint32_t>(s.ref.size()), quals,
                               informative};
    accumulateReferenceConfidenceInto(target, s.start, s.end, s.start, s.window.end, clips);
  }
}

void Haplotyper::Engine::emitInactive(const InactiveStretch& s) {
  if (!s.fetched || s.ref.size() < s.end - s.window.start) return;
  const RefModelBuffers& b = s.buffers;
  addReferenceBlock(s.start, s.end, s.ref.data() + (s.start - s.window.start), reinterpret_cast<const int*>(b.depth.data()),
                    b.likelihoods.data(), ploidy);
}

void Haplotyper::Engine::calcInactive(uint32_t start, uint32_t end) {
  const Shard& shard = ctx->shard;
  Interval w;
  std::list<Read*> reads;
  if (!fetchInactive(start, end, w, reads)) return;
  std::vector<ReadClip> clips;
  {
    PROFILE_SCOPE("clip_region");
    clipAndPair(w.start, w.end, reads, clips);
  }
  std::unique_lock<std::mutex> debugLock;
  if (debugFlagsFor(w) != 0) {
    debugLock = std::unique_lock<std::mutex>(debugMutex());
    fprintf(stderr, "@%s:%u-%u %s:%u-%u\n", shard.contig, start + 1, end, shard.contig, w.start + 1, w.end);
    if (debugFlagsFor(w) & 2) dumpReadClips(stderr, clips);
  }
  PROFILE_SCOPE("calc_inactive");
  resetRefModelBuffers(end - start);
  accumulateReferenceConfidence(start, end, start, w.end, clips);
  if (refWindow.size() < end - refWindowStart) return;
  addReferenceBlock(start, end, refWindow.data() + (start - refWindowStart),
                    reinterpret_cast<const int*>(buffers.depth.data()), buffers.row(0, 0, ploidy + 1), ploidy);
}

void Haplotyper::Engine::calcUncovered(const std::vector<Interval>& gaps) {
  PROFILE_SCOPE("calc_uncovered");
  // calcInactive makes blocks only where the reference has bases up to the gap's end.
  const uint32_t refLength = referenceLength();
  for (size_t i = 0; i < gaps.size();) {
    size_t j = i + 1;
    while (j < gaps.size() && gaps[j].start == gaps[j - 1].end) ++j;
    const Interval stretch{gaps[i].contig, gaps[i].start, gaps[j - 1].end};
    if (debugFlagsFor(inactiveWindow(stretch.start, stretch.end)) != 0) {
      // A debug location prints the stretch's reads: the pieces take the usual road.
      for (size_t k = i; k < j; ++k) calcInactive(gaps[k].start, gaps[k].end);
      i = j;
      continue;
    }
    uint32_t end = stretch.start;
    for (size_t k = i; k < j && gaps[k].end <= refLength; ++k) end = gaps[k].end;
    if (end > stretch.start) {
      // The block keeps no bases but its first: the writer fetches the rest where it lists
      // them. The stretch's last base shows that the file holds them all, as stepping finds.
      referenceBase(end - 1);
      addUncoveredReferenceBlock(stretch.start, end, ploidy);
    }
    i = j;
  }
}
