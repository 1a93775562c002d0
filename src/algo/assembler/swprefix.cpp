#include "algo/assembler/swprefix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "algo/assembler/swbatchfill.h"
#include "algo/assembler/swcore.h"

namespace SMITHWATERMAN {

using namespace sw_detail;

namespace {

// Backtrack mark of the alternate-path fill, kept beside the move of a cell whose best score
// tied or came from an insertion. It sits in its own byte rather than as an offset on the gap
// length, which a gap of a thousand bases or more would run into.
constexpr uint8_t kAlterMark = 1;

// Work rows of the vector fill, kept per thread: the aligner is made afresh for every haplotype.
std::vector<int32_t>& alterPathWork() {
  thread_local std::vector<int32_t> work;
  return work;
}

}  // namespace

// The fill below in the batch aligner's vector rows, which run the same recurrence with the same
// tie rules, transposed: one row per read position, one column per reference position. A cell
// is marked exactly when its move is an insertion or a diagonal that equals the better gap
// state, so the marks are read off the stored states during the traceback instead of filled.
void SWPairwiseAlignmentWithAlterPath::alignVector(SWAlignmentResult& result,
                                                   const char* reference, int32_t n,
                                                   const char* read, int32_t m,
                                                   const SWParameters& p) {
  const int64_t W = int64_t(n) + 1, cells = (int64_t(m) + 1) * W;
  std::vector<int32_t>& work = alterPathWork();
  if (work.size() < size_t(5 * cells + 6 * W)) work.resize(size_t(5 * cells + 6 * W));
  int32_t* const H = work.data();
  int32_t* const E = H + cells;      // insertion state (vertical here)
  int32_t* const ELen = E + cells;
  int32_t* const trace = ELen + cells;
  int32_t* const del = trace + cells;  // deletion state (horizontal here)
  int32_t* const spare = del + cells;
  const int strategy = overhangStrategy;
  const bool gapBorders = strategy == OVERHANG_AS_INDEL || strategy == LEADING_OVERHANG_AS_INDEL;
  // Border of read position r (0 at r = 0) and of reference position c alike.
  auto border = [&](int32_t k) { return gapBorders && k > 0 ? p.gapOpen + (k - 1) * p.gapExtend : 0; };
  for (int64_t c = 0; c <= n; ++c) {
    H[c] = border(int32_t(c));
    E[c] = kGapStateStart;
    ELen[c] = 0;
  }
  void (*const fill)(const SWForwardRow&) = useAvx512 ? swForwardRowAvx512 : swForwardRowAvx2;
  SWForwardRow row{reference, n, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, spare, W,
                   p.match, p.mismatch, p.gapOpen, p.gapExtend, kGapStateStart};
  for (int32_t r = 1; r <= m; ++r) {
    pointAtRow(row, r, W, H, E, ELen, trace, read[r - 1]);
    row.border = border(r);
    row.delOut = del + int64_t(r) * W;
    fill(row);
  }
  result.kernelFlag = false;
  EndCell end = chooseEndCell(n, m, strategy, [&](int32_t i, int32_t j) { return H[j * W + i]; });
  result.maxScore = end.score;
  result.refEnd = end.p1;
  result.readEnd = end.p2;
  traceback(result, strategy, end.p1, end.p2, end.trailing, [&](int32_t i, int32_t j) {
    const int64_t at = j * W + i;
    const int32_t entry = trace[at];
    if (entry < 0 || (entry == 0 && H[at] == std::max(E[at], del[at]))) result.alterPath = true;
    if (entry == 0) return Move{kMoveM, 1};
    if (entry < 0) return Move{kMoveI, -entry};
    return Move{kMoveD, entry};
  });
}

void SWPairwiseAlignmentWithAlterPath::align(SWAlignmentResult& result, const char* reference,
                                             int32_t refLength, const char* read,
                                             int32_t readLength, const SWParameters& p) {
  checkNotEmpty(refLength, readLength);
  const int32_t n = refLength, m = readLength;
  const int64_t cells = (int64_t(n) + 1) * (int64_t(m) + 1);
  if (cells * 2 > INT32_MAX)
    throw std::runtime_error("Smith-Waterman matrices for a " + std::to_string(n) +
                             "-base reference and a " + std::to_string(m) +
                             "-base read do not fit in 32-bit cell counts");
  checkScoresFit(n, m, p);
  if (useAvx2 && p.gapOpen <= p.gapExtend) {
    alignVector(result, reference, n, read, m, p);
    return;
  }
  const int64_t w = int64_t(m) + 1;
  std::vector<int32_t> H(cells, 0), trace(cells, 0);
  std::vector<uint8_t> marks(cells, 0);
  std::vector<int32_t> colGap(w, kGapStateStart), colLen(w, 0);  // vertical state per column
  const int strategy = overhangStrategy;
  if (strategy == OVERHANG_AS_INDEL || strategy == LEADING_OVERHANG_AS_INDEL) {
    H[1] = p.gapOpen;
    for (int32_t j = 2; j <= m; ++j) H[j] = H[j - 1] + p.gapExtend;
    H[w] = p.gapOpen;
    for (int32_t i = 2; i <= n; ++i) H[i * w] = H[(i - 1) * w] + p.gapExtend;
  }
  for (int32_t i = 1; i <= n; ++i) {
    int32_t rowGap = kGapStateStart, rowLen = 0;  // horizontal state along the row
    const char r = reference[i - 1];
    for (int32_t j = 1; j <= m; ++j) {
      int32_t d = H[(i - 1) * w + j - 1] + (r == read[j - 1] ? p.match : p.mismatch);
      int32_t open = H[(i - 1) * w + j] + p.gapOpen, ext = colGap[j] + p.gapExtend;
      if (ext >= open) {
        colGap[j] = ext;
        ++colLen[j];
      } else {
        colGap[j] = open;
        colLen[j] = 1;
      }
      open = H[i * w + j - 1] + p.gapOpen;
      ext = rowGap + p.gapExtend;
      if (ext >= open) {
        rowGap = ext;
        ++rowLen;
      } else {
        rowGap = open;
        rowLen = 1;
      }
      int32_t e = colGap[j], f = rowGap, entry;
      if (d >= e && d >= f) {
        H[i * w + j] = d;
        entry = 0;
        if (d == std::max(e, f)) marks[i * w + j] = kAlterMark;
      } else if (f >= e) {
        H[i * w + j] = f;
        entry = -rowLen;
        marks[i * w + j] = kAlterMark;
      } else {
        H[i * w + j] = e;
        entry = colLen[j];
      }
      trace[i * w + j] = entry;
    }
  }
  result.kernelFlag = false;
  EndCell end = chooseEndCell(n, m, strategy, [&](int32_t i, int32_t j) { return H[i * w + j]; });
  result.maxScore = end.score;
  result.refEnd = end.p1;
  result.readEnd = end.p2;
  traceback(result, strategy, end.p1, end.p2, end.trailing, [&](int32_t i, int32_t j) {
    const int32_t entry = trace[i * w + j];
    if (marks[i * w + j] == kAlterMark) result.alterPath = true;
    if (entry == 0) return Move{kMoveM, 1};
    if (entry < 0) return Move{kMoveI, -entry};
    return Move{kMoveD, entry};
  });
}

void SWPairwiseAlignmentPrefix::alignMiddle(SWAlignmentResult& result, int strategy,
                                            const char* reference, int32_t refLength,
                                            const char* read, int32_t readLength,
                                            const SWParameters& p) const {
  if (useAlterPath()) {
    SWPairwiseAlignmentWithAlterPath aligner(strategy);
    aligner.align(result, reference, refLength, read, readLength, p);
  } else {
    SWPairwiseAlignment aligner(strategy);
    aligner.align(result, reference, refLength, read, readLength, p);
  }
}

void SWPairwiseAlignmentPrefix::align(SWAlignmentResult& result, const char* reference,
                                      int32_t refLength, const char* read, int32_t readLength,
                                      const SWParameters& p) {
  checkNotEmpty(refLength, readLength);
  checkScoresFit(refLength, readLength, p);
  const int32_t n = refLength, m = readLength;
  Cigar& cigar = *result.cigar;

  // M of k in front, merged with a leading M. Answers whether the indel that now follows the
  // match could also sit one base further left (its placement is then ambiguous).
  auto prependPrefixMatch = [&](int32_t k) {
    bool ambiguous = false;
    if (!cigar.empty()) {
      const CigarElement& first = cigar.front();
      if (first.op == &CigarOperator::I)
        ambiguous = reference[k - 1] == read[k - 1 + first.length];
      else if (first.op == &CigarOperator::D)
        ambiguous = reference[k - 1 + first.length] == read[k - 1];
    }
    if (!cigar.empty() && cigar.front().op == &CigarOperator::M)
      cigar.front().length += k;
    else
      cigar.push_front({k, &CigarOperator::M});
    return ambiguous;
  };
  auto appendSuffixMatch = [&](int32_t s) {
    if (s == 0) return false;
    bool ambiguous = false;
    if (!cigar.empty()) {
      const CigarElement& last = cigar.back();
      int64_t ri = -1, qi = -1;
      if (last.op == &CigarOperator::I) {
        ri = int64_t(n) - 1 - s;
        qi = int64_t(m) - 1 - s - last.length;
      } else if (last.op == &CigarOperator::D) {
        ri = int64_t(n) - 1 - s - last.length;
        qi = int64_t(m) - 1 - s;
      }
      // An indel that reaches the sequence start has no base before it to compare.
      if (ri >= 0 && qi >= 0) ambiguous = reference[ri] == read[qi];
    }
    cigar.add(s, &CigarOperator::M);
    return ambiguous;
  };
  auto plain = [&]() {
    SWPairwiseAlignment aligner(overhangStrategy);
    aligner.align(result, reference, n, read, m, p);
  };

  bool suffixOn;
  if (overhangStrategy == LEADING_OVERHANG_AS_INDEL)
    suffixOn = false;
  else if (overhangStrategy == OVERHANG_AS_INDEL)
    suffixOn = true;
  else
    suffixOn = n >= swPaddingLength && std::memcmp(reference, swPadding, swPaddingLength) == 0;

  if (!suffixOn && overhangStrategy != LEADING_OVERHANG_AS_INDEL) {
    plain();
  } else {
    const int32_t c = std::min(n, m);
    int32_t P = 0;
    while (P < c && reference[P] == read[P]) ++P;
    if (P == m) {
      cigar.add(m, &CigarOperator::M);
      result.alignmentOffset = 0;
      return;
    }
    if (P == n) {
      cigar.add(m - n, &CigarOperator::I);
      result.ambiguousIndel = prependPrefixMatch(n);
      result.alignmentOffset = 0;
      return;
    }
    int32_t K;
    if (limitPrefixByLengthDifference) {
      int32_t d = std::abs(n - m);
      K = d >= P ? 0 : P - d;
    } else {
      K = P;
    }
    if (K == 0) {
      plain();
    } else if (suffixOn && reference[n - 1] == read[m - 1]) {
      int32_t S = 0;
      while (S < c && reference[n - 1 - S] == read[m - 1 - S]) ++S;
      const int32_t Kp = std::min(K, c - S);
      const int32_t r = n - Kp - S, q = m - Kp - S;
      if (r > 0 && q > 0) {
        alignMiddle(result, OVERHANG_AS_INDEL, reference + Kp, r, read + Kp, q, p);
        result.maxScore += (Kp + S) * p.match;
      } else if (q == 0) {
        cigar.add(r, &CigarOperator::D);
      } else {
        cigar.add(q, &CigarOperator::I);
      }
      bool ambiguous = Kp > 0 && prependPrefixMatch(Kp);
      ambiguous = appendSuffixMatch(S) || ambiguous;
      result.ambiguousIndel = ambiguous;
      result.alignmentOffset = 0;
    } else {
      alignMiddle(result, LEADING_OVERHANG_AS_INDEL, reference + K, n - K, read + K, m - K, p);
      result.maxScore += K * p.match;
      result.ambiguousIndel = prependPrefixMatch(K);
      result.alignmentOffset = 0;
    }
  }

  if (realignIfAmbiguous && (result.weakAlterPath || result.alterPath || result.ambiguousIndel)) {
    Cigar* target = result.cigar;
    target->clear();
    result = SWAlignmentResult(target);
    plain();
  }
}

}  // namespace SMITHWATERMAN
