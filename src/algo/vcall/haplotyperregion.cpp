/*
 * Turns haplotypes into candidate alleles per start position, then into the distinct alleles of a
 * site, with helpers to limit alleles, split pair-HMM work and force a job failure.
 * collectCandidates fills the map, rewrittenAlleleBytes sizes the byte buffer from it, and
 * buildSiteAlleles writes into that buffer. The order matters, since the last step lengthens
 * candidates in place. Alleles hold pointers into the haplotypes, the reference or the buffer, so
 * these must stay put while the alleles are in use.
 */
#include "algo/vcall/haplotyperregion.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <exception>
#include <future>
#include <stdexcept>

#include "driver/threadcoop.h"
#include "readdata/basescan.h"

namespace {

Allele makeAllele(const char* bases, int32_t length, int32_t tag) {
  Allele a;
  a.bases = bases;
  a.length = length;
  a.tag = tag;
  return a;
}

}  // namespace

void collectCandidates(const std::vector<Haplotype*>& haplotypes, const Haplotype& ref, bool givenOnly,
                       Haplotyper::VarMap& varMap, std::vector<Allele>& haplotypeAlleles) {
  EventMap events;
  for (size_t i = 0; i < haplotypes.size(); ++i) {
    const Haplotype& h = *haplotypes[i];
    events.clear();
    Haplotype::extractEvents(h, ref, events);
    bool havePrev = false;
    int32_t prevStart = 0;
    for (const HaplotypeEvent& ev : events) {
      const int32_t start = ev.location.start;
      // In given-only mode a haplotype may add to positions already in the map but not open new
      // ones.
      if (givenOnly && varMap.find(static_cast<uint32_t>(start)) == varMap.end()) continue;
      const int64_t refOffset = static_cast<int64_t>(start) - ref.location.start;
      const int64_t refLen = static_cast<int64_t>(ev.location.end) - start;
      // Alleles point straight into the base arrays, so an event reaching outside them is dropped.
      if (refOffset < 0 || refLen < 0 || static_cast<uint64_t>(refOffset + refLen) > ref.length) continue;
      if (static_cast<uint64_t>(ev.offset) + ev.length > h.length) continue;
      const char* refBases = ref.bases + refOffset;
      const char* altBases = h.bases + ev.offset;
      if (!basescan_allACGT(refBases, static_cast<size_t>(refLen)) || !basescan_allACGT(altBases, ev.length)) continue;
      std::vector<Haplotyper::Var>& entry = varMap[static_cast<uint32_t>(start)];
      // Successive events of one haplotype at the same start become one candidate: a 1-to-1 SNP
      // followed by a 4-to-1 deletion gives a 4-base ref and a 1-base alt, while the base pointers
      // and tag of the first stay.
      if (havePrev && prevStart == start && !entry.empty()) {
        Haplotyper::Var& c = entry.back();
        c.ref.length = std::max(c.ref.length, static_cast<int32_t>(refLen));
        c.alt.length = std::max(c.alt.length, static_cast<int32_t>(ev.length));
      } else {
        entry.push_back({static_cast<int32_t>(i), makeAllele(refBases, static_cast<int32_t>(refLen), 0),
                         makeAllele(altBases, static_cast<int32_t>(ev.length),
                                    ev.type == HaplotypeEvent::SNP ? 0 : kIndelMark)});
      }
      havePrev = true;
      prevStart = start;
    }
    haplotypeAlleles.push_back(makeAllele(h.bases, static_cast<int32_t>(h.length), h.isReference ? 1 : 0));
  }
}

// Must see the candidates before buildSiteAlleles lengthens them. An over-estimate does no harm,
// but a shortfall makes that function throw.
size_t rewrittenAlleleBytes(const Haplotyper::VarMap& varMap, uint32_t from, uint32_t to, bool givenOnly) {
  size_t total = 0;
  for (auto it = varMap.lower_bound(from); it != varMap.end() && it->first < to; ++it) {
    int32_t maxRef = 0;
    for (const Haplotyper::Var& c : it->second) maxRef = std::max(maxRef, c.ref.length);
    (void)givenOnly;  // the longest REF of all candidates bounds the given-only one
    for (const Haplotyper::Var& c : it->second) {
      if (c.alt.length == 0) continue;
      if (c.ref.length < maxRef || c.alt.tag == kIndelMark) total += static_cast<size_t>(c.alt.length + maxRef - c.ref.length);
    }
  }
  return total;
}

int32_t buildSiteAlleles(std::vector<Haplotyper::Var>& candidates, const char* refAtP, bool givenOnly,
                         size_t numHaplotypes, std::vector<char>& alleleBases, size_t& used,
                         std::vector<Allele>& siteAlleles, std::vector<std::vector<int>>& support, bool& allSnp) {
  int32_t maxRef = 0;
  for (const Haplotyper::Var& c : candidates) {
    if (!givenOnly || c.source < 0) maxRef = std::max(maxRef, c.ref.length);
  }
  siteAlleles.clear();
  support.assign(1, std::vector<int>());
  std::vector<bool> marked(numHaplotypes, false);
  allSnp = true;
  for (Haplotyper::Var& c : candidates) {
    if (c.alt.length == 0) continue;
    if (c.source < 0) {
      c.ref.bases = refAtP;
    } else {
      // Marked before the given-only tests below, so a haplotype whose allele is then dropped is
      // not counted as support for the reference.
      if (static_cast<size_t>(c.source) < numHaplotypes) marked[c.source] = true;
      if (givenOnly && c.ref.length > maxRef) continue;
    }
    const bool snp = c.ref.length == 1 && c.alt.length == 1;
    const bool mark = c.alt.tag == kIndelMark;
    if (c.ref.length < maxRef || mark) {
      // Pads the alt with the reference bases beyond its own ref, so that alleles of one site span
      // the same stretch: at reference ACT, an A-to-G SNP beside a 3-base deletion becomes GCT
      // with ext = 2.
      const int32_t ext = std::max(0, maxRef - c.ref.length);
      const size_t n = static_cast<size_t>(c.alt.length + ext);
      if (used + n > alleleBases.size()) throw std::logic_error("site allele buffer too small");
      char* out = alleleBases.data() + used;
      // A marked indel takes its first base from the reference, whatever its alt held there.
      out[0] = mark ? c.ref.bases[0] : c.alt.bases[0];
      std::copy(c.alt.bases + 1, c.alt.bases + c.alt.length, out + 1);
      std::copy(refAtP + c.ref.length, refAtP + c.ref.length + ext, out + c.alt.length);
      used += n;
      c.alt.bases = out;
      c.alt.length += ext;
      c.alt.tag = ext;
    }
    size_t k = 0;
    while (k < siteAlleles.size() && !(siteAlleles[k].length == c.alt.length &&
                                       memcmp(siteAlleles[k].bases, c.alt.bases, c.alt.length) == 0)) {
      ++k;
    }
    if (k < siteAlleles.size()) {
      // Slot 0 of support belongs to the reference, hence the k + 1.
      if (c.source >= 0) support[k + 1].push_back(c.source);
    } else if (givenOnly && c.source >= 0) {
      // A haplotype allele must match one already listed, so given candidates have to come first
      // in the vector.
      continue;
    } else {
      siteAlleles.push_back(c.alt);
      support.push_back(c.source >= 0 ? std::vector<int>{c.source} : std::vector<int>());
    }
    allSnp = allSnp && snp;
  }
  for (size_t h = 0; h < numHaplotypes; ++h) {
    if (!marked[h]) support[0].push_back(static_cast<int>(h));
  }
  return maxRef;
}

std::vector<size_t> keptAlleles(const std::vector<double>& scores, int32_t m) {
  const size_t n = scores.empty() ? 0 : scores.size() - 1;
  std::vector<size_t> kept;
  if (m <= 0 || n <= static_cast<size_t>(m)) {
    for (size_t k = 0; k < n; ++k) kept.push_back(k);
    return kept;
  }
  std::vector<double> order(scores);
  // The reference score at index 0 takes part in the ranking, so the cut is the (m + 1)-th highest
  // of all scores. Scores {5, 1, 4, 3} with m = 2 give rank 1, threshold 3, two scores above it
  // and one slot for ties, which keeps alleles 1 and 2. Ties are settled in index order.
  const size_t rank = n - static_cast<size_t>(m);
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(rank), order.end());
  const double threshold = order[rank];
  size_t above = 0;
  for (double s : scores) above += s > threshold;
  int64_t equal = static_cast<int64_t>(m + 1) - static_cast<int64_t>(above);
  for (size_t k = 0; k < n; ++k) {
    const double s = scores[k + 1];
    if (s > threshold) {
      kept.push_back(k);
    } else if (s == threshold) {
      if (equal > 0) kept.push_back(k);
      --equal;
    }
  }
  if (kept.size() > static_cast<size_t>(m)) kept.resize(static_cast<size_t>(m));
  return kept;
}

size_t pairhmmChunkRows(int32_t chunkCells, size_t reads, size_t haplotypes, bool pool) {
  if (chunkCells <= 0 || !pool || haplotypes == 0) return 0;
  if (static_cast<uint64_t>(chunkCells) >= static_cast<uint64_t>(reads) * haplotypes) return 0;
  // Rounds up so that a chunk has at least one row: 1000 cells over 300 haplotypes give 4 rows.
  // The zero returned above means the work is not split.
  return (static_cast<size_t>(chunkCells) + haplotypes - 1) / haplotypes;
}

namespace {

struct FailHook {
  FailHook() {
    // Takes a kind, a colon and a job number, as in pairhmm:3. An unknown kind leaves failKind at
    // -1, and text that is no number gives 0, which a count from 1 does not reach.
    const char* text = getenv("haplotyper_fail_chunk");
    if (!text) return;
    const char* colon = strchr(text, ':');
    if (!colon) return;
    const std::string kind(text, colon);
    if (kind == "pairhmm") failKind = kFailPairHMM;
    if (kind == "realign") failKind = kFailRealign;
    failAt = strtol(colon + 1, nullptr, 10);
  }
  int failKind = -1;
  long failAt = 0;
  std::atomic<long> started[2] = {{0}, {0}};
};

FailHook& failHook() {
  static FailHook hook;
  return hook;
}

}  // namespace

void failChunkForTest(RegionJobKind kind) {
  FailHook& hook = failHook();
  if (hook.failKind != kind) return;
  // The atomic increment gives each started job of this kind its own number, so a single job fails
  // even when several threads start together. The count spans the process, not one region.
  if (hook.started[kind].fetch_add(1) + 1 != hook.failAt) return;
  throw std::runtime_error(std::string("Haplotyper: ") + (kind == kFailPairHMM ? "pair-HMM" : "realignment") +
                           " job " + std::to_string(hook.failAt) + " failed (haplotyper_fail_chunk)");
}
