// Pieces shared by the Smith-Waterman aligners: input checks, the end-cell rule and the traceback
// that turns a sequence of moves into a CIGAR. Internal to the aligners.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "algo/assembler/smithwaterman.h"

namespace SMITHWATERMAN {
namespace sw_detail {

// Start value of the gap states: low enough never to win, high enough that adding gap scores for
// every cell of an accepted matrix stays inside 32 bits.
constexpr int32_t kGapStateStart = -1073741824;

enum MoveState : int { kMoveM = 0, kMoveI = 1, kMoveD = 2 };

struct Move {
  int state;
  int32_t length;
};

inline const CigarOperator* moveOperator(int state) {
  switch (state) {
    case kMoveM: return &CigarOperator::M;
    case kMoveI: return &CigarOperator::I;
    case kMoveD: return &CigarOperator::D;
    default: return &CigarOperator::S;
  }
}

inline void checkNotEmpty(int32_t refLength, int32_t readLength) {
  if (refLength <= 0) throw std::runtime_error("strlen(reference) == 0");
  if (readLength <= 0) throw std::runtime_error("strlen(read) == 0");
}

// Every cell value is a path score plus at most one gap-state start, so the scores must stay
// well inside 32 bits along the longest path of n + m steps.
inline void checkScoresFit(int32_t n, int32_t m, const SWParameters& p) {
  int64_t worst = 0;
  for (int64_t v : {int64_t(p.match), int64_t(p.mismatch), int64_t(p.gapOpen), int64_t(p.gapExtend)})
    worst = std::max(worst, v < 0 ? -v : v);
  if ((int64_t(n) + m + 2) * worst >= (int64_t(1) << 30))
    throw std::runtime_error("Smith-Waterman scores for a " + std::to_string(n) +
                             "-base reference and a " + std::to_string(m) +
                             "-base read do not fit in 32 bits");
}

struct EndCell {
  int32_t p1;  // reference index
  int32_t p2;  // read index
  int32_t score;
  int32_t trailing;  // read bases after the end cell
};

// End cell of align: the corner for OVERHANG_AS_INDEL; otherwise the best of the last column
// (later rows win ties), then of the last row (an equal cell wins when it lies nearer the
// diagonal).
template <class ScoreAt>
EndCell chooseEndCell(int32_t n, int32_t m, int strategy, ScoreAt H) {
  if (strategy == OVERHANG_AS_INDEL) return {n, m, H(n, m), 0};
  EndCell best{0, m, H(0, m), 0};
  for (int32_t i = 1; i <= n; ++i) {
    int32_t h = H(i, m);
    if (h >= best.score) best = {i, m, h, 0};
  }
  if (strategy != LEADING_OVERHANG_AS_INDEL) {
    for (int32_t j = 0; j <= m; ++j) {
      int32_t h = H(n, j);
      if (h > best.score ||
          (h == best.score && std::abs(n - j) < std::abs(best.p1 - best.p2)))
        best = {n, j, h, m - j};
    }
  }
  return best;
}

// Walks back from the end cell (p1, p2), asking moveAt for the move into each cell, and appends
// the CIGAR to *result.cigar; sets alignmentOffset. The elements are produced from the end and
// reversed, so the caller's (empty) CIGAR is only touched once everything is known.
template <class MoveAt>
void traceback(SWAlignmentResult& result, int strategy, int32_t p1, int32_t p2, int32_t trailing,
               MoveAt moveAt) {
  Cigar out;
  out.reserve(8);
  int state = kMoveM;
  int64_t pending = 0;
  if (strategy == SOFTCLIP && trailing > 0)
    out.add(trailing, &CigarOperator::S);
  else if (strategy == OVERHANG_IGNORED)
    pending = trailing;
  auto step = [&](int mv, int64_t len) {
    if (mv == state) {
      pending += len;
    } else {
      if (pending > 0) out.add(int32_t(pending), moveOperator(state));
      state = mv;
      pending = len;
    }
  };
  if (p2 == 0 && p1 > 0) {
    step(kMoveD, p1);
    p1 = 0;
  } else if (p1 == 0 && p2 > 0) {
    step(kMoveI, p2);
    p2 = 0;
  } else {
    while (p1 > 0 && p2 > 0) {
      Move mv = moveAt(p1, p2);
      step(mv.state, mv.length);
      if (mv.state == kMoveM) {
        --p1;
        --p2;
      } else if (mv.state == kMoveI) {
        p2 -= mv.length;
      } else {
        p1 -= mv.length;
      }
    }
  }
  int32_t offset = 0;
  if (strategy == SOFTCLIP) {
    if (pending > 0) out.add(int32_t(pending), moveOperator(state));
    if (p2 > 0) out.add(p2, &CigarOperator::S);
    offset = p1;
  } else if (strategy == OVERHANG_IGNORED) {
    if (pending + p2 > 0) out.add(int32_t(pending + p2), moveOperator(state));
    offset = p1 - p2;
  } else {
    if (pending > 0) out.add(int32_t(pending), moveOperator(state));
    if (p1 > 0)
      out.add(p1, &CigarOperator::D);
    else if (p2 > 0)
      out.add(p2, &CigarOperator::I);
  }
  out.reverse();
  for (const CigarElement& e : out) result.cigar->add(e.length, e.op);
  result.alignmentOffset = offset;
}

}  // namespace sw_detail
}  // namespace SMITHWATERMAN
