// Contamination downsampling of one site's reads, per sample: about the contamination fraction
// of the reads that clearly support one allele are dropped, chosen so that the remaining allele
// counts look as much as possible like a clean homozygous or heterozygous pileup. The choice is
// deterministic: the same site gives the same removals.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "algo/onco/Onco2Algo/dozoengine.h"
#include "readdata/read.h"

namespace {

constexpr uint32_t kEligible = CLIP_PASS_BASE_FILTER | CLIP_WELL_MODELED | CLIP_COVERS_LOCUS;
// A read supports an allele only when it prefers it by more than this (log10 units).
constexpr double kDecisiveMargin = 0.2;

// How far a pileup of `total` reads is from a clean one: the smaller of the distance to a
// balanced heterozygote (total - 2 x second count) and to a homozygote (total - largest count).
int pileupScore(std::vector<int> counts, int total) {
  std::sort(counts.begin(), counts.end(), [](int a, int b) { return a > b; });
  const int largest = counts.size() > 0 ? counts[0] : 0;
  const int second = counts.size() > 1 ? counts[1] : 0;
  return std::min(total - 2 * second, total - largest);
}

// The allele counts to keep: of every way to take numToRemove reads from one allele, or half of
// that from each of two, the first that brings the pileup strictly closest to a clean one.
// `order` is the allele list's order of allele indices, which decides between equal scores.
std::vector<int> downsampleTarget(const std::vector<int>& counts, int total, int numToRemove,
                                  const std::vector<int>& order) {
  std::vector<int> target = counts, candidate;
  int bestScore = pileupScore(counts, total);
  const int half = numToRemove / 2;
  for (int i : order) {
    for (int j : order) {
      candidate = counts;
      if (i == j) {
        candidate[i] = std::max(0, counts[i] - numToRemove);
      } else {
        candidate[i] = std::max(0, counts[i] - half);
        candidate[j] = std::max(0, counts[j] - half);
      }
      int remaining = total;
      for (size_t a = 0; a < counts.size(); ++a) remaining -= counts[a] - candidate[a];
      const int score = pileupScore(candidate, remaining);
      if (score < bestScore) {
        bestScore = score;
        target = candidate;
      }
    }
  }
  return target;
}

// One step of the pseudo-random removal draw. The sequence is defined on signed 32-bit values
// that wrap on overflow; the arithmetic runs in unsigned 32 bits (where wrapping is defined) and
// the result is read back as signed, so a wrapped negative value gives a draw of 0 or below.
int32_t nextDrawState(int32_t state, int32_t left) {
  const uint32_t mixed = (static_cast<uint32_t>(state) + 1u) * 32719u + 3u;
  return (static_cast<int32_t>(mixed) % 32749) % left;
}

int32_t initialDrawState(int count, int toRemove) {
  return static_cast<int32_t>(static_cast<uint32_t>(count) * 32719u + static_cast<uint32_t>(toRemove));
}

void printClipLine(const ReadClip& c) {
  fprintf(stderr, "%s\t%u\t%d\t%s\n", c.read->name, c.refStart + 1, static_cast<int>(c.readEnd - c.readStart),
          c.read->cigarString().c_str());
}

}  // namespace

void DOzoduduvodu::Engine::contaminationDownsampleReads(const std::vector<ReadClip>& clips,
                                                        std::vector<uint32_t>& clipstatus,
                                                        const std::vector<AlleleText>& alleleTexts, int32_t debug) {
  const bool trace = (debug & 0x100) != 0;
  // Normal first, then tumour; a sample without a fraction keeps every eligible read.
  const struct {
    bool isTumor;
    double fraction;
  } passes[] = {{false, normal_contamination_frac}, {true, tumor_contamination_frac}};
  for (const auto& pass : passes) {
    if (pass.fraction > 0) {
      contaminationDownsample(clips, clipstatus, kEligible, pass.isTumor, pass.fraction, trace, alleleTexts);
      continue;
    }
    for (size_t i = 0; i < clips.size(); ++i) {
      if ((clipstatus[i] & kEligible) == kEligible && isTumor(clips[i].read) == pass.isTumor) {
        clipstatus[i] |= CLIP_PASS_CONTAMINATION;
      }
    }
  }
  if (!trace) return;
  fprintf(stderr, "read filtered by contamination downsample\n");
  for (size_t i = 0; i < clips.size(); ++i) {
    if ((clipstatus[i] & kEligible) != kEligible || (clipstatus[i] & CLIP_PASS_CONTAMINATION)) continue;
    const ReadClip& c = clips[i];
    fprintf(stderr, "%s\t%u\t%d\t%s\t%c\n", c.read->name, c.refStart + 1, static_cast<int>(c.readEnd - c.readStart),
            c.read->cigarString().c_str(), sampleOf(c.read) == normalIndex ? 'N' : 'T');
  }
}

void DOzoduduvodu::Engine::contaminationDownsample(const std::vector<ReadClip>& clips,
                                                   std::vector<uint32_t>& clipstatus, uint32_t mask, bool isTumorSample,
                                                   double fraction, bool debug,
                                                   const std::vector<AlleleText>& alleleTexts) {
  const int nRead = static_cast<int>(clips.size());
  const int nAllele = static_cast<int>(alleleTexts.size());
  // The likelihood rows must line up with the clips; anything else is a bug upstream.
  if (static_cast<int>(siteLikelihoods.size()) != nRead * nAllele) {
    throw std::runtime_error("(int)readLikelihoods.size() == nRead * nAllele");
  }
  auto selected = [&](size_t i) { return (clipstatus[i] & mask) == mask && isTumor(clips[i].read) == isTumorSample; };

  // Each clip of the sample goes to the allele it clearly prefers, or to none.
  std::vector<int> assigned(clips.size(), -1);
  std::vector<int> counts(nAllele, 0);
  int total = 0;
  for (size_t i = 0; i < clips.size(); ++i) {
    if (!selected(i)) continue;
    const double* row = siteLikelihoods.data() + i * nAllele;
    int best, second;
    bestTwoAlleles(row, nAllele, best, second);
    if (best < 0 || second < 0 || !(row[best] - row[second] > kDecisiveMargin)) continue;
    assigned[i] = best;
    ++counts[best];
    ++total;
  }
  // Taking twice the reads there are already empties every candidate's alleles, so the cap
  // changes no choice; it only keeps the conversion defined for absurd fractions.
  const int numToRemove = static_cast<int>(std::min(total * fraction, 2.0 * total));

  if (debug) {
    fprintf(stderr, "contaminationDownsampling for sample %s with frac %f nAllele=%d\n",
            isTumorSample ? dozo->tumor_sample.c_str() : dozo->normal_sample.c_str(), fraction, nAllele);
    for (const AlleleText& a : alleleTexts) {
      fprintf(stderr, "reads for allele %s%s", a.first.c_str(), a.second == 0 ? "*\n" : "\n");
      for (size_t i = 0; i < clips.size(); ++i) {
        if (assigned[i] == a.second) printClipLine(clips[i]);
      }
    }
    fprintf(stderr, "totalValidRead %d numReadsToRemove %d\n", total, numToRemove);
  }

  std::vector<int> toRemove(nAllele, 0);
  if (numToRemove >= 1) {
    std::vector<int> order;
    for (const AlleleText& a : alleleTexts) order.push_back(a.second);
    const std::vector<int> target = downsampleTarget(counts, total, numToRemove, order);
    for (int a = 0; a < nAllele; ++a) toRemove[a] = counts[a] - target[a];
    if (debug) {
      fprintf(stderr, "Allele:");
      for (const AlleleText& a : alleleTexts) fprintf(stderr, "\t%s%s", a.first.c_str(), a.second == 0 ? "*" : "");
      fprintf(stderr, "\ncounts:");
      for (int a : order) fprintf(stderr, "\t%d", counts[a]);
      fprintf(stderr, "\ntarget:");
      for (int a : order) fprintf(stderr, "\t%d", target[a]);
      fprintf(stderr, "\n");
    }
  }

  // Which reads of each allele go. Mode 0 drops the first ones in clip order; the other modes
  // spread the removals over the allele's reads with a fixed pseudo-random draw that still
  // removes every remaining read once all of them have to go.
  std::vector<int32_t> state(nAllele), left(nAllele);
  for (int a = 0; a < nAllele; ++a) {
    state[a] = initialDrawState(counts[a], toRemove[a]);
    left[a] = counts[a];
  }
  std::vector<int> removed(nAllele, 0);
  for (size_t i = 0; i < clips.size(); ++i) {
    if (!selected(i)) continue;
    const int a = assigned[i];
    bool keep = true;
    if (a >= 0 && contamination_downsample_mode == 0) {
      keep = removed[a] >= toRemove[a];
      if (!keep) ++removed[a];
    } else if (a >= 0) {
      if (toRemove[a] > 0) {
        state[a] = nextDrawState(state[a], left[a]);
        if (state[a] < toRemove[a]) {
          keep = false;
          --toRemove[a];
        }
      }
      --left[a];
    }
    if (keep) clipstatus[i] |= CLIP_PASS_CONTAMINATION;
  }
}
