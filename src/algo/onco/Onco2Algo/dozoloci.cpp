// Per-locus activity statistics: tumour base counts and allele fractions, the tumour likelihood
// ratio at candidate positions, and the normal likelihoods that mask germline positions. Every
// counted base uses the quality-30 terms; a base's own quality only decides whether it counts.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "algo/onco/Onco2Algo/dozoengine.h"
#include "algo/vcall/haplotyperengine.h"
#include "algo/vcall/haplotyperrefmodel.h"
#include "base/profile.h"
#include "readdata/fastareader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace {

// The sum is 4 + 256 + 512 + 1024. Bit 2048 is not in it, so this mask does not exclude
// supplementary alignments.
constexpr int kReadExclusion = 1796;  // unmapped, secondary, QC failure, duplicate

// Kinds are bit flags, so one mask tests all three. The passes apply it to a block's neighbours: a
// base touching an insertion, deletion or soft clip counts as non-reference even when it matches.
bool isEdgeKind(uint32_t kind) { return (kind & (kAlignKindInsert | kAlignKindDelete | kAlignKindSoftClip)) != 0; }

// Walks the match and deletion blocks of `r` inside [ws, we), narrowed to its fragment: a short
// pair of opposite strands has read through into the adapter past its mate.
template <typename F>
void walkFragment(const Read& r, uint32_t ws, uint32_t we, F&& visit) {
  // Signed 64-bit bounds keep the mate arithmetic below from wrapping when the template length is
  // negative.
  int64_t lo = std::max<int64_t>(ws, r.pos);
  int64_t hi = std::min<int64_t>(we, r.end);
  const bool paired = (r.flag & 0x1) && !(r.flag & 0x8) && !(r.flag & 0x4);
  if (paired && r.isize <= 100 && r.isize != 0 && ((r.flag & 0x10) != 0) != ((r.flag & 0x20) != 0)) {
    const int64_t tlen = r.isize;
    if (!(r.flag & 0x10)) {
      if (static_cast<int64_t>(r.pos) <= static_cast<int64_t>(r.mpos) + tlen) {
        // A forward read keeps at most |isize| + 1 reference positions from its start: with pos
        // 1000, mpos 990 and isize 60, hi becomes at most 1061.
        hi = std::min<int64_t>(hi, static_cast<int64_t>(r.pos) + std::llabs(tlen) + 1);
      }
    } else if (static_cast<int64_t>(r.end) > static_cast<int64_t>(r.mpos) + 1) {
      // A reverse read loses what lies before its mate's start: with pos 990 and mpos 1000 the
      // walk begins at 1000. A mate starting at or before the read changes nothing.
      lo = std::max<int64_t>(lo, r.mpos);
    }
  }
  // Narrowing can leave nothing. Past this test 0 <= lo < hi <= we holds, which the casts to
  // unsigned rely on.
  if (lo >= hi) return;
  AlignmentIterator it;
  r.initAlignmentIterator(it, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), kAlignKindMatch | kAlignKindDelete);
  while (r.nextAlignmentBlock(it)) visit(it);
}

}  // namespace

int32_t DOzoduduvodu::Engine::isDebugLocation(const Interval& iv) const {
  return debugFlagsFor(DOzoduduvodu::debugLocations(), iv);
}

bool DOzoduduvodu::Engine::fetchRegion(const Interval& iv, std::list<Read*>& reads) {
  {
    PROFILE_SCOPE("fetch_ref");
    if (!fetchRefWindow(*ctx->reference, iv, refWindow, refWindowStart, refWindowEnd)) return false;
  }
  PROFILE_SCOPE("fetch_region");
  // The upper bound is the end fetchRefWindow set, not iv.end, so the reads match the reference
  // actually held. When that fetch fails, `reads` is left untouched.
  ctx->readCache->getReads(iv.start, refWindowEnd, kReadExclusion, reads);
  return true;
}

// First pass, tumour reads only: fills depth, tumorRef and tumorNonRef, from which
// selectTumorCandidates derives the fractions. The counters are only incremented, so `loci` must
// arrive reset, with one entry per position of [start, end). The steps depend on each other's
// results in this order: this pass, selectTumorCandidates, lociCalcSingleRead2, filterTumorLod,
// lociCalcSingleRead3, maskNormalEvidence.
void DOzoduduvodu::Engine::lociCalcSingleRead1(uint32_t start, uint32_t end, const std::list<Read*>& reads) {
  const char* ref = refWindow.data() + (start - refWindowStart);
  const int32_t mbq = min_base_qual;
  // The per-base loop below is the hottest of the activity steps: a window without traced
  // positions skips the per-base trace test.
  const bool traced = std::any_of(loci.begin(), loci.end(), [](const DozoLocus& l) { return (l.debug & 128) != 0; });
  for (const Read* r : reads) {
    if (!isTumor(r) || r->mapq < activity_min_mapq) continue;
    const char* bases = r->bases();
    const uint8_t* quals = r->quals();
    walkFragment(*r, start, end, [&](const AlignmentIterator& it) {
      DozoLocus* const block = loci.data() + (it.blockStart - start);
      const uint32_t span = it.refPos - it.blockStart;
      if (it.opKind == kAlignKindDelete) {
        for (uint32_t k = 0; k < span; ++k) {
          DozoLocus& l = block[k];
          ++l.depth;
          // A deletion has no base quality and is taken as quality 30, so it is evidence only when
          // the minimum lies below 30. The two later passes make the same test; all three have to
          // agree, or fractions and likelihoods would rest on different observations. Depth rises
          // either way.
          if (mbq < 30) ++l.tumorNonRef;
          if (traced && (l.debug & 128)) {
            fprintf(stderr, "lociCalcSingleRead1 %s %d %c %d N\n", r->name, r->mapq, 'D', 30);
          }
        }
        return;
      }
      // Positions whose read offset lies past the read's bases (a CIGAR longer than the read)
      // are not counted.
      const int64_t held = std::max<int64_t>(0, int64_t{r->length} - it.blockReadStart);
      const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(span, held));
      const char* const b = bases + it.blockReadStart;
      const uint8_t* const q = quals + it.blockReadStart;
      const char* const rb = ref + (it.blockStart - start);
      const bool edgeFirst = isEdgeKind(it.prevKind), edgeLast = isEdgeKind(it.nextKind);
      for (uint32_t k = 0; k < n; ++k) {
        DozoLocus& l = block[k];
        ++l.depth;
        // Depth is already counted, so a low-quality base adds to depth but not to the allele
        // counts. A quality equal to the minimum does not count.
        if (q[k] <= mbq) continue;
        // The last-base test uses span, not n: in a block of 10 positions with only 6 bases held,
        // k stops at 5 and no base is taken for the block's right edge.
        const bool edge = (k == 0 && edgeFirst) || (k + 1 == span && edgeLast);
        const bool isRef = b[k] == rb[k] && !edge;
        if (isRef) {
          ++l.tumorRef;
        } else {
          ++l.tumorNonRef;
        }
        if (traced && (l.debug & 128)) {
          fprintf(stderr, "lociCalcSingleRead1 %s %d %c %d %c\n", r->name, r->mapq, b[k], q[k], isRef ? 'R' : 'N');
        }
      }
    });
  }
}

// Gives each position the code of the first test it fails and lists the rest, ascending, in
// candidates1. A passing position's code is not written, so rejectCodes must come in as zeros.
// refWindow is indexed without an offset, so it must begin at `start`.
void DOzoduduvodu::Engine::selectTumorCandidates(uint32_t start, uint32_t sentinel) {
  const Constants& k = DOzoduduvodu::constants();
  const size_t n = loci.size();
  candidates1.clear();
  prefix1.assign(n + 1, 0);
  const double minFrac = static_cast<double>(min_tumor_allele_frac);
  for (size_t i = 0; i < n; ++i) {
    DozoLocus& l = loci[i];
    uint32_t& code = rejectCodes[i];
    if (k.baseCode[static_cast<uint8_t>(refWindow[i])] > 3) {
      code = kRejectRefBase;
    } else {
      const uint32_t total = l.tumorRef + l.tumorNonRef;
      // Guards the division. Depth may still be above zero here, when every base over the position
      // was of too low quality.
      if (total == 0) {
        code = kRejectNoTumor;
      } else {
        l.tumorAlleleFrac = static_cast<double>(l.tumorNonRef) / total;
        if (l.tumorAlleleFrac < minFrac) {
          code = kRejectAlleleFrac;
        } else {
          candidates1.push_back(start + static_cast<uint32_t>(i));
        }
      }
    }
    // prefix1[i] is the number of candidates before window index i. Codes 0, 2, 0 give 0, 1, 1, 2,
    // so the span [1, 2) holds 1 - 1 = 0 candidates.
    prefix1[i + 1] = prefix1[i] + (code == 0);
  }
  // The sentinel keeps the list non-empty, so consumers can stop at size() - 1 or end() - 1 even
  // when no position passed.
  candidates1.push_back(sentinel);
}

// Calls visit(position, block) for every candidate of `list` (closed by a sentinel) inside the
// walked blocks of the reads that hold a candidate in their span.
template <typename F>
static void forCandidates(const Read& r, uint32_t start, uint32_t end, const std::vector<uint32_t>& prefix,
                          const std::vector<uint32_t>& list, F&& visit) {
  const uint32_t a = std::max<uint32_t>(r.pos, start), b = std::min<uint32_t>(r.end, end);
  // Equal prefix counts mean that no candidate lies in the read's part of the window, which spares
  // walking its alignment. Clamping to [start, end] keeps both indices within the n + 1 prefix
  // entries.
  if (a >= b || prefix[b - start] == prefix[a - start]) return;
  walkFragment(r, start, end, [&](const AlignmentIterator& it) {
    // The search ends before the sentinel, so its value is never compared or visited.
    auto c = std::lower_bound(list.begin(), list.end() - 1, it.blockStart);
    for (; c != list.end() - 1 && *c < it.refPos; ++c) visit(*c, it);
  });
}

// Second pass, tumour reads at candidates only: sums log10 likelihoods of the same observations
// without a variant and with one at the observed fraction. It needs tumorAlleleFrac from
// selectTumorCandidates. Depth is not raised again, as the first pass counted these reads.
void DOzoduduvodu::Engine::lociCalcSingleRead2(uint32_t start, uint32_t end, const std::list<Read*>& reads,
                                               const std::vector<uint32_t>& prefix,
                                               const std::vector<uint32_t>& list) {
  const Constants& k = DOzoduduvodu::constants();
  const char* ref = refWindow.data() + (start - refWindowStart);
  const int32_t mbq = min_base_qual;
  // The variant model's terms for a reference and for a non-reference base at each candidate's
  // fraction, which every read over the candidate adds: two logarithms per candidate, not two
  // per read. Only candidates' entries are written and read.
  if (tumorVarTerms.size() < 2 * loci.size()) tumorVarTerms.resize(2 * loci.size());
  for (size_t c = 0; c + 1 < list.size(); ++c) {
    const uint32_t i = list[c] - start;
    const double f = loci[i].tumorAlleleFrac;
    // Each term is the log of a mix weighted by the fraction: at f = 0.25 a reference base
    // contributes log10(0.25 * P5 + 0.75 * P3).
    tumorVarTerms[2 * i] = log10(k.P5 * f + k.P3 * (1 - f));
    tumorVarTerms[2 * i + 1] = log10(k.P3 * f + k.P4 * (1 - f));
  }
  for (const Read* r : reads) {
    if (!isTumor(r) || r->mapq < activity_min_mapq) continue;
    const char* bases = r->bases();
    const uint8_t* quals = r->quals();
    forCandidates(*r, start, end, prefix, list, [&](uint32_t p, const AlignmentIterator& it) {
      DozoLocus& l = loci[p - start];
      const double* varTerms = tumorVarTerms.data() + 2 * (p - start);  // if reference, if not
      if (it.opKind == kAlignKindDelete) {
        if (mbq > 29) return;
        l.tumorLikelihoodVar += varTerms[1];
        l.tumorLikelihoodRef += k.L2;
        if (l.debug & 128) fprintf(stderr, "lociCalcSingleRead2 %s %d %c %d N\n", r->name, r->mapq, 'D', 30);
        return;
      }
      const uint32_t o = it.blockReadStart + (p - it.blockStart);
      // Matches the first pass: offsets beyond the read's bases and qualities not above the
      // minimum add nothing.
      if (static_cast<int32_t>(o) >= r->length || quals[o] <= mbq) return;
      const bool edge =
          (p == it.blockStart && isEdgeKind(it.prevKind)) || (p + 1 == it.refPos && isEdgeKind(it.nextKind));
      const bool isRef = bases[o] == ref[p - start] && !edge;
      if (isRef) {
        l.tumorLikelihoodVar += varTerms[0];
        l.tumorLikelihoodRef += k.L0;
      } else {
        l.tumorLikelihoodVar += varTerms[1];
        l.tumorLikelihoodRef += k.L2;
      }
      if (l.debug & 128) {
        fprintf(stderr, "lociCalcSingleRead2 %s %d %c %d %c\n", r->name, r->mapq, bases[o], quals[o], isRef ? 'R' : 'N');
      }
    });
  }
}

// Keeps the candidates whose log10 ratio exceeds the minimum: sums of -12.0 with and -18.5 without
// the variant give 6.5. prefix2 is rebuilt from the codes, so that the normal pass can skip reads
// over the positions dropped here.
void DOzoduduvodu::Engine::filterTumorLod(uint32_t start, uint32_t sentinel) {
  candidates2.clear();
  const double minLod = static_cast<double>(min_init_tumor_lod);
  for (size_t i = 0; i + 1 < candidates1.size(); ++i) {
    const uint32_t k = candidates1[i] - start;
    if (rejectCodes[k] != 0) continue;
    DozoLocus& l = loci[k];
    l.tumorLod = l.tumorLikelihoodVar - l.tumorLikelihoodRef;
    // Written as a negation so that a NaN ratio is rejected too, as is one equal to the minimum.
    if (!(l.tumorLod > minLod)) {
      rejectCodes[k] = kRejectTumorLod;
    } else {
      candidates2.push_back(candidates1[i]);
    }
  }
  candidates2.push_back(sentinel);
  const size_t n = loci.size();
  prefix2.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) prefix2[i + 1] = prefix2[i] + (rejectCodes[i] == 0);
}

// Third pass, over every read that is not the tumour's, with no mapping-quality test. It sums the
// homozygous-reference and heterozygous likelihoods at the remaining candidates and adds to depth,
// which the first pass filled from tumour reads alone.
void DOzoduduvodu::Engine::lociCalcSingleRead3(uint32_t start, uint32_t end, const std::list<Read*>& reads,
                                               const std::vector<uint32_t>& prefix,
                                               const std::vector<uint32_t>& list) {
  const Constants& k = DOzoduduvodu::constants();
  const char* ref = refWindow.data() + (start - refWindowStart);
  const int32_t mbq = min_base_qual;
  for (const Read* r : reads) {
    if (isTumor(r)) continue;
    const char* bases = r->bases();
    const uint8_t* quals = r->quals();
    forCandidates(*r, start, end, prefix, list, [&](uint32_t p, const AlignmentIterator& it) {
      DozoLocus& l = loci[p - start];
      if (it.opKind == kAlignKindDelete) {
        ++l.depth;
        l.coveredByNormal = true;
        if (mbq <= 29) {
          l.normalLikelihoodHom += k.L2;
          l.normalLikelihoodHet += k.L6;
          ++l.normalNonRef;
        }
        if (l.debug & 128) fprintf(stderr, "lociCalcSingleRead3 %s %d %c %d N\n", r->name, r->mapq, 'D', 30);
        return;
      }
      const uint32_t o = it.blockReadStart + (p - it.blockStart);
      if (static_cast<int32_t>(o) >= r->length) return;
      ++l.depth;
      l.coveredByNormal = true;
      // Coverage is already recorded, so a position seen only through low-quality bases counts as
      // covered with both sums at 0, and maskNormalEvidence judges it on a normalLod of 0.
      if (quals[o] <= mbq) return;
      const bool edge =
          (p == it.blockStart && isEdgeKind(it.prevKind)) || (p + 1 == it.refPos && isEdgeKind(it.nextKind));
      const bool isRef = bases[o] == ref[p - start] && !edge;
      if (isRef) {
        l.normalLikelihoodHom += k.L0;
        l.normalLikelihoodHet += k.Lhet;
      } else {
        l.normalLikelihoodHom += k.L2;
        l.normalLikelihoodHet += k.L6;
        ++l.normalNonRef;
      }
      if (l.debug & 128) {
        fprintf(stderr, "lociCalcSingleRead3 %s %d %c %d %c\n", r->name, r->mapq, isRef ? ref[p - start] : bases[o],
                quals[o], isRef ? 'R' : 'N');
      }
    });
  }
}

// A positive normalLod favours homozygous reference. A candidate stays when that ratio exceeds its
// threshold and the normal shows fewer than max_normalAlt_active non-reference observations.
void DOzoduduvodu::Engine::maskNormalEvidence(uint32_t start) {
  for (size_t i = 0; i + 1 < candidates2.size(); ++i) {
    const uint32_t k = candidates2[i] - start;
    if (rejectCodes[k] != 0) continue;
    DozoLocus& l = loci[k];
    l.normalLod = l.normalLikelihoodHom - l.normalLikelihoodHet;
    if (l.normalLod > min_noramlLOD_active && static_cast<int64_t>(l.normalNonRef) < max_normalAlt_active) continue;
    // Failing the test rejects only where a normal sample exists and covers the position; lack of
    // normal reads is no evidence against a candidate.
    if (normalIndex >= 0 && l.coveredByNormal) rejectCodes[k] = kRejectNormal;
  }
}

void DOzoduduvodu::Engine::printClip(FILE* out, int index, const ReadClip& clip, bool withQuals) const {
  const Read* r = clip.read;
  // Positions print 1-based, and a read not from the normal prints as T. The last number packs the
  // read class above the 16 flag bits: class 1 with flag 99 gives 65635.
  fprintf(out, "R%d\t%c\t%s\t%u\t%d\t%d\t", index, isNormal(r) ? 'N' : 'T', r->name, clip.refStart + 1, r->mapq,
          static_cast<int>(r->readClass) * 65536 + r->flag);
  fwrite(r->bases() + clip.readStart, 1, clip.readEnd - clip.readStart, out);
  fputc('\t', out);
  if (withQuals && r->quals()) {
    for (uint32_t i = clip.readStart; i < clip.readEnd; ++i) fputc(r->quals()[i] + 33, out);
  }
  fputc('\n', out);
}

void DOzoduduvodu::Engine::printRead(FILE* out, int index, const Read& r) const {
  fprintf(out, "R%d\t%c\t%s\t%u\t%d\t", index, isNormal(&r) ? 'N' : 'T', r.name, r.pos + 1, r.mapq);
  // A negative length would turn into a huge size_t, hence the clamp to 0.
  fwrite(r.bases(), 1, static_cast<size_t>(std::max(r.length, 0)), out);
  fputc('\t', out);
  for (int32_t i = 0; i < r.length; ++i) fputc(r.quals()[i] + 33, out);
  fprintf(out, "\t%s\n", r.cigarString().c_str());
}
