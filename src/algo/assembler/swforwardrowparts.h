// The scalar parts of the batch aligner's forward row fills, shared by swbatch_avx2.cpp and
// swbatch_avx512.cpp: the scratch rows, the deletion chain across the blocks (pass two) and the
// columns after the last whole block. Everything here has internal linkage, so that each kernel
// file keeps its own copy, built with its own flags.
#pragma once

#include <cstdint>

#include "algo/assembler/swbatchfill.h"

namespace {

// The scratch rows of one fill: the diagonal, best, the in-block deletion values and lengths,
// and each block's incoming deletion value and length (at the block's first column).
struct ForwardScratch {
  int32_t *diag, *best, *del, *delLen, *inValue, *inLength;
  explicit ForwardScratch(const SWForwardRow& row)
      : diag(row.spare),
        best(row.spare + row.stride),
        del(row.spare + 2 * row.stride),
        delLen(row.spare + 3 * row.stride),
        inValue(row.spare + 4 * row.stride),
        inLength(row.spare + 5 * row.stride) {}
};

// Pass two over the blocks of `width` columns before blockEnd: each block's incoming deletion
// value and length. Then the columns from blockEnd on, one by one, as pass one fills the blocks.
inline void chainBlocksAndFillTail(const SWForwardRow& row, const ForwardScratch& s, int32_t width,
                                   int32_t blockEnd) {
  const int32_t go = row.gapOpen, ge = row.gapExtend;
  int32_t dv = row.gapStateStart, dl = 0;
  for (int32_t c = 1; c < blockEnd; c += width) {
    s.inValue[c] = dv;
    s.inLength[c] = dl;
    const int32_t extended = dv + width * ge, lastDel = s.del[c + width - 1];
    const bool extend = extended >= lastDel;
    dv = extend ? extended : lastDel;
    dl = extend ? dl + width : s.delLen[c + width - 1];
  }
  for (int32_t c = blockEnd; c <= row.n; ++c) {
    const int32_t open = row.hUp[c] + go, ext = row.eUp[c] + ge;
    const bool extendIns = ext >= open;
    row.e[c] = extendIns ? ext : open;
    row.len[c] = extendIns ? row.lenUp[c] + 1 : 1;
    s.diag[c] = row.hUp[c - 1] + (row.ref[c - 1] == row.base ? row.match : row.mismatch);
    const int32_t delOpen = (c == 1 ? row.border : s.best[c - 1]) + go, delExt = dv + ge;
    const bool extendDel = delExt >= delOpen;
    dv = extendDel ? delExt : delOpen;
    dl = extendDel ? dl + 1 : 1;
    s.del[c] = dv;
    s.delLen[c] = dl;
    s.best[c] = s.diag[c] > row.e[c] ? s.diag[c] : row.e[c];
  }
}

// Pass three of the columns from blockEnd on, one by one: H, the backtrack and, when asked for,
// the deletion state. The diagonal wins every tie, the insertion a tie with the deletion.
inline void finishTail(const SWForwardRow& row, const ForwardScratch& s, int32_t blockEnd) {
  for (int32_t c = blockEnd; c <= row.n; ++c) {
    const int32_t ins = row.e[c], d = s.diag[c], dd = s.del[c];
    const bool takeIns = ins >= dd && ins > d;
    const bool takeDel = !takeIns && dd > d;
    row.h[c] = takeIns ? ins : takeDel ? dd : d;
    row.trace[c] = takeIns ? -row.len[c] : takeDel ? s.delLen[c] : 0;
    if (row.delOut) row.delOut[c] = dd;
  }
}

}  // namespace
