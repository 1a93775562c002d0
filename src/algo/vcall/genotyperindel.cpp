// Genotyper indels: candidate events from the reads' CIGARs, and the site call that scores each
// covering read against the reference and one haplotype per candidate with the pair HMM.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "algo/vcall/allelecount.h"
#include "algo/vcall/annotation.h"
#include "algo/vcall/genotyper.h"
#include "base/log10.h"
#include "base/profile.h"
#include "readdata/basescan.h"
#include "readdata/read.h"

namespace {

// Read-derived candidates start one base after their anchor; their ALT carries this mark.
constexpr int32_t kAnchorMark = INT32_MIN;
// An anchor is examined with at least this many supporting reads, and an event kept with as many.
constexpr int kMinSupport = 5;
// Events of a sample count at an anchor only from this fraction of its coverage there.
constexpr double kMinEventFraction = 0.25;
// Anchors this close to either end of the reference window are not examined.
constexpr uint32_t kAnchorMargin = 80;
constexpr uint32_t kSiteFlank = 200;
// Read ends at or below this quality are trimmed before scoring.
constexpr uint8_t kClipLowQual = 20;

// Whether the insertion block of `it` ends at the edge of the read's aligned part, where a
// longer insertion may have been cut.
bool atWindowEnd(const Read* read, const AlignmentIterator& it, uint32_t hi) {
  return it.refPos >= hi || it.cigarIndex >= static_cast<uint32_t>(read->nCigar) || it.nextKind == kAlignKindSoftClip ||
         (it.nextKind & kAlignKindOther) != 0;
}

}  // namespace

void Genotyper::Engine::collectIndels(const std::list<Read*>& reads) {
  indelCandidates.clear();
  candidateText.clear();
  const uint32_t start = winStart, end = winStart + winLen;
  // Per anchor, ordered events (REF bases, ALT bases) with their support.
  std::map<uint32_t, std::map<std::pair<std::string, std::string>, int>> events;
  std::vector<int> coverage(winLen), sampleEvents(winLen);
  std::vector<int32_t>& insertions = depth;
  std::vector<int32_t>& dels = deletions;
  AlignmentIterator it;
  for (int s = 0; s < numSamples; ++s) {
    std::fill(coverage.begin(), coverage.end(), 0);
    std::fill(sampleEvents.begin(), sampleEvents.end(), 0);
    for (int pass = 0; pass < 2; ++pass) {
      for (const Read* read : reads) {
        if (read->mapq < minBaseQual || sampleOf(read) != s) continue;
        uint32_t lo = start, hi = end;
        clipWindowToFragment(*read, lo, hi);
        if (lo >= hi) continue;
        if (pass == 0) {
          for (uint32_t p = lo; p < hi; ++p) ++coverage[p - start];
        }
        // Events are anchored in this step but read to their end, as far as the reference
        // window reaches: one that crosses the step's end (or the shard's) is seen whole here,
        // and by no other step, whatever the step size and the shard layout.
        uint32_t eventLo = start, eventHi = refEnd;
        clipWindowToFragment(*read, eventLo, eventHi);
        read->initAlignmentIterator(it, lo, eventHi, kAlignKindMatch | kAlignKindInsert | kAlignKindDelete);
        const char* bases = pass == 1 ? read->bases() : nullptr;
        while (read->nextAlignmentBlock(it)) {
          if (it.opKind == kAlignKindMatch) continue;
          const uint32_t b = it.blockStart;
          if (b <= start || b > end || b == lo) continue;
          const uint32_t anchor = b - 1;
          const size_t i = anchor - start;
          if (pass == 0) {
            ++sampleEvents[i];
            continue;
          }
          ++(it.opKind == kAlignKindInsert ? insertions : dels)[i];
          if (sampleEvents[i] < kMinEventFraction * coverage[i]) continue;
          auto& set = events[anchor];
          if (it.opKind == kAlignKindDelete) {
            if (it.refPos > refEnd) continue;
            ++set[{std::string(&refBuf[b - refStart], it.refPos - b), std::string()}];
            continue;
          }
          if (it.prevKind == kAlignKindDelete) continue;
          if (static_cast<int32_t>(it.readPos) > read->length) continue;
          std::string ins(bases + it.blockReadStart, it.readPos - it.blockReadStart);
          int count = 1;
          if (atWindowEnd(read, it, eventHi)) {
            // A cut insertion joins a longer one it begins, and absorbs shorter ones it extends.
            bool absorbed = false;
            for (auto e = set.begin(); e != set.end();) {
              const std::string& alt = e->first.second;
              if (!e->first.first.empty() || alt.empty()) {
                ++e;
                continue;
              }
              if (alt.size() >= ins.size() && alt.compare(0, ins.size(), ins) == 0) {
                ++e->second;
                absorbed = true;
                break;
              }
              if (alt.size() < ins.size() && ins.compare(0, alt.size(), alt) == 0) {
                count += e->second;
                e = set.erase(e);
                continue;
              }
              ++e;
            }
            if (absorbed) continue;
          }
          set[{std::string(), ins}] += count;
        }
      }
    }
  }
  for (auto& kv : events) {
    const uint32_t p = kv.first;
    const size_t i = p - start;
    if (insertions[i] < kMinSupport && dels[i] < kMinSupport) continue;
    if (p < kAnchorMargin || refEnd < kAnchorMargin || p >= refEnd - kAnchorMargin) continue;
    for (const auto& ev : kv.second) {
      if (ev.second < kMinSupport || !basescan_allACGT(ev.first.first.data(), ev.first.first.size()) ||
          !basescan_allACGT(ev.first.second.data(), ev.first.second.size())) continue;
      candidateText.push_back(ev.first.first);
      const std::string& refText = candidateText.back();
      candidateText.push_back(ev.first.second);
      const std::string& altText = candidateText.back();
      Allele ref(refText.data(), static_cast<int32_t>(refText.size()));
      Allele alt(altText.data(), static_cast<int32_t>(altText.size()), kAnchorMark);
      ref.length = static_cast<int32_t>(refText.size());
      alt.length = static_cast<int32_t>(altText.size());
      indelCandidates[p].push_back({ref, alt});
    }
  }
  std::fill(insertions.begin(), insertions.end(), 0);
  std::fill(dels.begin(), dels.end(), 0);
}

bool Genotyper::Engine::callIndel(uint32_t p, std::list<Read*>* reads, const AllelePairs& candidates) {
  const int n = static_cast<int>(candidates.size());
  if (n == 0) return false;
  const uint32_t refLen = refEnd - refStart;
  // Event start, deleted length and length change of each candidate.
  std::vector<uint32_t> eventStart(n);
  std::vector<int32_t> diffs(n), refLens(n), offsets(n);
  int32_t maxDiff = 0;
  for (int k = 0; k < n; ++k) {
    const Allele& r = candidates[k].first;
    const Allele& a = candidates[k].second;
    offsets[k] = a.tag == kAnchorMark ? 1 : 0;
    eventStart[k] = p + offsets[k];
    refLens[k] = r.length;
    if (static_cast<uint64_t>(eventStart[k]) + r.length > refEnd) return false;
    diffs[k] = a.length - r.length;
    if (std::abs(diffs[k]) > std::abs(maxDiff)) maxDiff = diffs[k];
  }
  // One haplotype per candidate: the reference window with the event applied.
  hapBuf.clear();
  std::vector<size_t> hapOffset(n);
  for (int k = 0; k < n; ++k) {
    hapOffset[k] = hapBuf.size();
    const uint32_t e = eventStart[k] - refStart;
    hapBuf.insert(hapBuf.end(), refBuf.begin(), refBuf.begin() + e);
    const Allele& a = candidates[k].second;
    hapBuf.insert(hapBuf.end(), a.bases, a.bases + a.length);
    hapBuf.insert(hapBuf.end(), refBuf.begin() + e + refLens[k], refBuf.begin() + refLen);
  }
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  auto hapAt = [&](int k) { return Allele(&hapBuf[hapOffset[k]], static_cast<int32_t>(refLen) + diffs[k], diffs[k]); };
  if (!given) {
    std::sort(order.begin(), order.end(), [&](int x, int y) {
      Allele a = hapAt(x), b = hapAt(y);
      int c = std::memcmp(a.bases, b.bases, static_cast<size_t>(std::min(a.length, b.length)));
      return c != 0 ? c < 0 : a.length < b.length;
    });
  }
  haps.clear();
  for (int k : order) haps.push_back(hapAt(k));
  const int width = n + 1;

  // Score every read that covers the anchor.
  const uint32_t lo = std::max(p >= kSiteFlank ? p - kSiteFlank : 0, refStart);
  const uint32_t hi = std::min(p + kSiteFlank + 1, refEnd);
  clips.clear();
  matrix.clear();
  clipSamples.clear();
  std::vector<ReadClip> one(1);
  static ProfileCounter* hmmCounter = getProfileCounter("pairhmm");
  for (const Read* read : *reads) {
    if (read->pos > p || read->end <= p || read->mapq < minBaseQual) continue;
    uint32_t wlo = 0, whi = UINT32_MAX;
    clipWindowToFragment(*read, wlo, whi);
    if (p < wlo || p >= whi) continue;
    ReadClip clip;
    if (!ReadClip::initAligned(read, wlo, whi, &clip)) {
      clip = ReadClip{read, 0, static_cast<uint32_t>(read->length), wlo, whi, nullptr, 0, 0, read->pos, read->end};
    }
    clips.push_back(clip);
    clipSamples.push_back(sampleOf(read));
    matrix.resize(matrix.size() + width, 0.0);
    if (lo + 4 >= hi - 3 || !ReadClip::initAtSite(read, lo + 4, hi - 3, p, maxDiff, kClipLowQual, &one[0])) continue;
    const ReadClip& c = one[0];
    uint32_t s = std::max(c.refStart >= 3 ? c.refStart - 3 : 0, lo);
    uint32_t e1 = std::min(c.refEnd + 3, hi);
    uint32_t e2 = s + (c.readEnd - c.readStart);
    int64_t last = e2 + 2 > e1 ? e2 : e1;
    last = std::min<int64_t>(last, static_cast<int64_t>(hi) - 1 - std::abs(maxDiff));
    const int64_t length = last - s - 1;
    if (length <= 0) return false;
    presented.clear();
    presented.push_back(Allele(&refBuf[s - refStart], static_cast<int32_t>(length), 1));
    for (const Allele& h : haps) presented.push_back(Allele(h.bases + (s - refStart), static_cast<int32_t>(length), 0));
    ProfileScope scope(hmmCounter);
    pairHMM->computeLikelihoods(one, presented, &matrix[matrix.size() - width], 0, 1, 0);
  }

  // Genotype likelihoods per sample from the read rows.
  bool anyData = false;
  const double log10Ploidy = std::log10(static_cast<double>(ploidy));
  for (int s = 0; s < numSamples; ++s) {
    std::vector<double>& out = gls[s].log10Likelihoods;
    out.clear();
    bool usable = false;
    const int64_t numGenotypes = GenotypeIndex::count(ploidy, width);
    for (size_t i = 0; i < clips.size(); ++i) {
      const double* row = &matrix[i * width];
      if (std::isnan(row[0]) || clipSamples[i] != s) continue;
      if (!usable) out.assign(static_cast<size_t>(numGenotypes), 0.0);
      usable = true;
      if (ploidy == 2) {
        size_t g = 0;
        for (int k = 0; k < width; ++k) {
          for (int j = 0; j <= k; ++j) out[g++] += log10AddApprox(row[j], row[k]) - log10Ploidy;
        }
      } else if (ploidy == 1) {
        for (int a = 0; a < width; ++a) out[a] += row[a];
      } else {
        size_t g = 0;
        for (GenotypeIndex gi(n, ploidy); gi.index >= 0; gi.next(), ++g) {
          double sum = -INFINITY;
          for (int a = 0; a < width; ++a) {
            if (gi.counts[a] > 0) sum = log10AddApprox(sum, row[a] + std::log10(static_cast<double>(gi.counts[a])));
          }
          out[g] += sum - log10Ploidy;
        }
      }
    }
    if (!usable) continue;
    anyData = true;
    normalizeAndRoundLikelihoods(out);
  }

  alts.assign(haps.begin(), haps.end());
  double qual = std::nan("");
  int kept = 0;
  if (!anyData) {
    if (emitMode != kEmitAll || !given || givenSnps.count(p)) return false;
    kept = -1;
  } else {
    kept = calcAlleleFrequency(alts, gls, qual, emitMode, false, callConf, emitConf);
    if (kept == 0) return false;
  }
  // VCF form: REF from the anchor over the longest deleted span of the alleles still present;
  // each ALT the haplotype from the anchor over the same span plus its own length change.
  int32_t span = 1;
  for (int k = 0; k < n; ++k) {
    const int h = order[k];
    if (kept != -1 && alts[k].length == 0) continue;
    span = std::max(span, offsets[h] + refLens[h]);
  }
  const Allele ref(&refBuf[p - refStart], span);
  for (int k = 0; k < n; ++k) {
    if (alts[k].length == 0) continue;
    alts[k] = Allele(haps[k].bases + (p - refStart), span + haps[k].tag, 0);
    if (alts[k].length <= 0) alts[k].length = 0;
  }
  if (!anyData) {
    emitWithoutLikelihoods(p, ref, alts, reads);
    return true;
  }
  emitVariant(p, ref, alts, &gls, reads, &clips, matrix.data(), qual);
  return true;
}
