// Batch alignment of sorted haplotypes by differential fuzz: every call of a batch, fed with the
// row counts the assembler computes, must give what a fresh alignment of the same padded pair
// gives, in the batch aligner and in the plain aligner, with the plain and the vector forward
// fill, and parasail's semi-global score.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/assembler/swtestutil.h"

using namespace SMITHWATERMAN;

namespace {

constexpr int kPad = swPaddingLength;

std::string randomBases(std::mt19937& rng, int n) {
  static const char kBases[] = "ACGT";
  std::string s;
  while (int(s.size()) < n) {
    int kind = int(rng() % 10);
    if (kind < 2) {
      s.append(3 + rng() % 8, kBases[rng() % 4]);
    } else if (kind < 4) {
      std::string unit;
      for (int k = 0, u = 2 + int(rng() % 4); k < u; ++k) unit += kBases[rng() % 4];
      for (int k = 0, c = 2 + int(rng() % 4); k < c; ++k) s += unit;
    } else {
      s += kBases[rng() % 4];
    }
  }
  s.resize(n);
  return s;
}

// A haplotype from the window by a few substitutions and indels, some of them within ten bases
// of either end.
std::string mutateWindow(std::mt19937& rng, const std::string& ref) {
  std::string h = ref;
  int edits = int(rng() % 4);
  for (int e = 0; e < edits && h.size() > 4; ++e) {
    int n = int(h.size());
    int pos = rng() % 4 == 0 ? (rng() % 2 ? int(rng() % 10) : n - 1 - int(rng() % 10))
                             : int(rng() % n);
    pos = std::clamp(pos, 0, n - 1);
    switch (rng() % 3) {
      case 0: h[pos] = "ACGT"[rng() % 4]; break;
      case 1: h.erase(pos, std::min<size_t>(1 + rng() % 6, h.size() - pos - 1)); break;
      default: h.insert(pos, randomBases(rng, 1 + int(rng() % 6))); break;
    }
  }
  return h;
}

struct Raw {
  std::string cigar;
  int offset, score;
  bool operator==(const Raw& o) const {
    return cigar == o.cigar && offset == o.offset && score == o.score;
  }
};

std::ostream& operator<<(std::ostream& os, const Raw& r) {
  return os << r.cigar << " at " << r.offset << " score " << r.score;
}

Raw batchCall(const std::string& pref, const std::string& phap, const SWBatchWorkAreas& areas,
              int fwdValid, int fwdEnd, int bwdValid, int bwdRows,
              const SWParameters& p = defaultSWParameters, int fill = avx2Fill() + avx512Fill()) {
  SWPairwiseAlignment aligner;
  aligner.useAvx2 = fill > 0;
  aligner.useAvx512 = fill > 1;
  Cigar c;
  SWAlignmentResult r(&c);
  aligner.alignInBatch(r, pref.data(), int32_t(pref.size()), phap.data(), int32_t(phap.size()), p,
                       areas, fwdValid, fwdEnd, bwdValid, bwdRows);
  return {CigarUtils::toString(c), r.alignmentOffset, r.maxScore};
}

int commonPrefix(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size()), k = 0;
  while (k < n && a[k] == b[k]) ++k;
  return int(k);
}

int commonSuffix(const std::string& a, const std::string& b, int limit) {
  int k = 0;
  while (k < limit && a[a.size() - 1 - k] == b[b.size() - 1 - k]) ++k;
  return k;
}

// The four row counts of candidate i of a sorted batch, as the assembler computes them from the
// prefix and suffix it shares with its neighbours (P and S are kept for the next candidate).
struct BatchRows {
  int fwdValid, fwdEnd, bwdValid, bwdRows, P, S;
};

BatchRows batchRows(const std::vector<std::string>& haps, size_t i, bool prevAdded,
                    const BatchRows& prev) {
  const std::string& h = haps[i];
  const int L = int(h.size());
  const bool last = i + 1 == haps.size();
  int P = 0, S = 0;
  if (!last) {
    const std::string& next = haps[i + 1];
    P = commonPrefix(h, next);
    S = commonSuffix(h, next, std::max(0, int(std::min(h.size(), next.size())) - 1 - kPad - P));
  }
  return {prevAdded ? kPad + prev.P : 0, last ? L + 2 * kPad : L + kPad - S,
          prevAdded ? kPad + prev.S : 1, last ? 0 : kPad + S, P, S};
}

TEST(SmithWatermanBatch, SortedBatchesMatchFreshAlignments) {
  // 0: the plain fill, 1: AVX2 rows, 2: AVX-512 rows.
  std::vector<int> fills = {0};
  if (avx2Fill()) fills.push_back(1);
  if (avx512Fill()) fills.push_back(2);
  // Parasail's scores are checked for the default scores; the others cover a gap opened at the
  // extension's score and one opened at a better score than it extends (the plain fill only).
  const SWParameters params[] = {defaultSWParameters, {25, -50, -110, -6}, {10, -9, -12, -12}, {10, -9, -3, -8}};
  for (const SWParameters& p : params) {
    SCOPED_TRACE("scores " + std::to_string(p.match) + " " + std::to_string(p.mismatch) + " " +
                 std::to_string(p.gapOpen) + " " + std::to_string(p.gapExtend));
    const bool isDefault = &p == &params[0];
    std::mt19937 rng(20261212);
    // Every fill meets the same batches, each with work areas of its own; the plain aligner's
    // answer, which each must match, is computed once per pair.
    struct FillState {
      uint32_t capacity = 0, freshCapacity = 0;
      void* block = nullptr;
      void* freshBlock = nullptr;
      SWBatchWorkAreas areas, fresh;
    };
    std::vector<FillState> state(fills.size());
    std::ostringstream pairs;
    std::vector<int> scores;
    const int batches = swtest::scaled(isDefault ? 250 : 50);
    for (int b = 0; b < batches; ++b) {
      const std::string ref = randomBases(rng, 50 + int(rng() % 351));
      std::vector<std::string> haps;
      for (int k = 0, n = 2 + int(rng() % 59); k < n; ++k) {
        haps.push_back(rng() % 8 == 0 && !haps.empty() ? haps[rng() % haps.size()] : mutateWindow(rng, ref));
        // Bases other than A, C, G and T, where parasail's scores are not asked for.
        if (!isDefault && rng() % 4 == 0) haps.back()[rng() % haps.back().size()] = "NRX"[rng() % 3];
      }
      std::sort(haps.begin(), haps.end());
      size_t A = 0;
      for (const std::string& h : haps) A = std::max(A, h.size());
      for (FillState& f : state) {
        CigarUtils::allocSWBuffers(f.capacity, f.block, int(ref.size()), int(A), f.areas);
        CigarUtils::allocSWBuffers(f.freshCapacity, f.freshBlock, int(ref.size()), int(A), f.fresh);
      }
      const std::string pref = swPadding + ref + swPadding;
      bool prevAdded = false;
      BatchRows prev{};
      for (size_t i = 0; i < haps.size(); ++i) {
        const std::string& h = haps[i];
        const BatchRows rows = batchRows(haps, i, prevAdded, prev);
        const std::string phap = swPadding + h + swPadding;
        SWPairwiseAlignment plain;
        Cigar c;
        SWAlignmentResult r(&c);
        plain.alignScalar(r, pref.data(), int32_t(pref.size()), phap.data(), int32_t(phap.size()), p);
        const Raw scalar{CigarUtils::toString(c), r.alignmentOffset, r.maxScore};
        for (size_t f = 0; f < fills.size(); ++f) {
          SCOPED_TRACE(fills[f] == 2 ? "avx512 fill" : fills[f] ? "avx2 fill" : "plain fill");
          Raw got = batchCall(pref, phap, state[f].areas, rows.fwdValid, rows.fwdEnd, rows.bwdValid, rows.bwdRows,
                              p, fills[f]);
          Raw want = batchCall(pref, phap, state[f].fresh, 0, int(phap.size()), 1, 0, p, fills[f]);
          ASSERT_EQ(want, got) << "batch " << b << " haplotype " << i << " " << h << " on " << ref;
          ASSERT_EQ(scalar, got) << "batch " << b << " haplotype " << i << " " << h << " on " << ref;
        }
        pairs << pref << ' ' << phap << '\n';
        scores.push_back(scalar.score);
        // Candidates the assembler would not add make the next one start afresh; some more are
        // rejected at random.
        prevAdded = scalar.offset == 0 && scalar.cigar.find('S') == std::string::npos && rng() % 5 != 0;
        prev = rows;
      }
    }
    for (FillState& f : state) {
      std::free(f.block);
      std::free(f.freshBlock);
    }
    if (!isDefault) continue;
    // Every fill's score equals the plain aligner's (checked above), so one parasail run serves them all.
    std::istringstream sg(swtest::runReference("--sg", pairs.str()));
    int want;
    size_t k = 0;
    while (sg >> want) {
      ASSERT_LT(k, scores.size());
      ASSERT_EQ(want, scores[k]) << "pair " << k;
      ++k;
    }
    EXPECT_EQ(scores.size(), k);
  }
}

// The batch path through CigarUtils gives the same haplotype CIGARs as aligning one by one when
// the haplotypes differ from the window by clear, unambiguous events.
TEST(SmithWatermanBatch, AlignToReferenceWithOverhangMatchesSingleAlignment) {
  const std::string ref = "GATTACAGGCATTACGATCGATCGGATCCATGACGTTAGCATGCAAGTCTAG";
  std::vector<std::string> haps = {ref, ref.substr(0, 20) + "T" + ref.substr(21),
                                   ref.substr(0, 30) + ref.substr(33),
                                   ref.substr(0, 12) + "GGTTA" + ref.substr(12)};
  std::sort(haps.begin(), haps.end());
  uint32_t capacity = 0;
  void* block = nullptr;
  SWBatchWorkAreas areas;
  size_t A = 0;
  for (const std::string& h : haps) A = std::max(A, h.size());
  CigarUtils::allocSWBuffers(capacity, block, int(ref.size()), int(A), areas);
  BatchRows prev{};
  for (size_t i = 0; i < haps.size(); ++i) {
    const std::string& h = haps[i];
    const int L = int(h.size());
    const BatchRows rows = batchRows(haps, i, i > 0, prev);
    Cigar batch, single;
    ASSERT_TRUE(CigarUtils::alignToReferenceWithOverhang(ref.data(), int(ref.size()), h.data(), L,
                                                         rows.fwdValid, rows.fwdEnd, rows.bwdValid,
                                                         rows.bwdRows, int(A), batch, areas));
    ASSERT_TRUE(CigarUtils::alignToReference(ref.data(), int(ref.size()), h.data(), L, single));
    EXPECT_EQ(CigarUtils::toString(single), CigarUtils::toString(batch)) << h;
    EXPECT_EQ(int64_t(ref.size()), batch.getReferenceLength());
    prev = rows;
  }
  std::free(block);
}

}  // namespace
