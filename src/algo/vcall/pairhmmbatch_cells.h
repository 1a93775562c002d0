// The cells and sweeps of the pair-HMM batch, shared by the kernel files of each instruction
// set (pairhmm_batch_avx2.cpp, pairhmm_batch_avx512.cpp) and included by nothing else.
// Everything here has internal linkage: each kernel file gets its own copy, built with its own
// flags, so that no copy built with wider instructions can stand in for another file's.
//
// A lane is one read: each cell is computed with the products and sums, in the grouping, of the
// float haplotype-major AVX engine for that read. Forward cells group alike everywhere. The
// engine's backward sweep groups the cells of positions above (n - 1) mod 8 as its blocks do
// and the rest one at a time; rows where lanes differ compute both and choose per lane.
#pragma once

#include <cstdint>

#include "algo/vcall/pairhmmbatch_kernel.h"

namespace {

typedef float VF __attribute__((vector_size(32)));
typedef int32_t VI __attribute__((vector_size(32)));
constexpr int L = kPairHmmBatchLanes;
static_assert(L * sizeof(float) == sizeof(VF));
// A matrix row is the M line then the Y line, so that one pointer reaches both.
constexpr size_t kRowStep = 2 * L;

// A vector of type V from p, whatever p's alignment.
template <typename V, typename T>
inline V loadVector(const T* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline VF ld(const float* p) { return loadVector<VF>(p); }
inline VI ldi(const int32_t* p) { return loadVector<VI>(p); }
inline void st(float* p, VF v) { __builtin_memcpy(p, &v, sizeof v); }
inline VF splat(float v) { return VF{} + v; }

// The priors of lines from..to for haplotype byte `h`: pm where the read base (code) is h, else
// pxN (which is pm itself where the read base is 'N').
inline void fillPriors(float* out, char h, const int32_t* codes, const float* pm, const float* pxN, int from,
                       int to) {
  const VI code = VI{} + static_cast<int32_t>(static_cast<uint8_t>(h));
  for (int i = from; i <= to; ++i) {
    const size_t at = static_cast<size_t>(i) * L;
    st(out + at, ldi(codes + at) == code ? ld(pm + at) : ld(pxN + at));
  }
}

// One haplotype column of a sweep: the prior of each line for its base (pm where the bases
// agree or either is 'N', else px). The batch holds the priors of A, C, G and T; an 'N' takes pm
// itself, and any other byte gets its priors worked out here, into scratch table `slot`.
struct Column {
  const float* prior;
  Column(char h, const float* tables, float* scratch, size_t lines, const int32_t* codes, const float* pm,
         const float* pxN, int from, int to, int slot) {
    switch (h) {
      case 'A': prior = tables; return;
      case 'C': prior = tables + lines * L; return;
      case 'G': prior = tables + 2 * lines * L; return;
      case 'T': prior = tables + 3 * lines * L; return;
      case 'N': prior = pm; return;
      default: break;
    }
    float* own = scratch + slot * lines * L;
    fillPriors(own, h, codes, pm, pxN, from, to);
    prior = own;
  }
  static Column forward(const PairHmmBatchJob& k, char h, int slot) {
    return Column(h, k.fprior, k.scratch, static_cast<size_t>(k.rows), k.fcode, k.fpm, k.fpxN, 0, k.maxN - 1, slot);
  }
  static Column backward(const PairHmmBatchJob& k, char h, int slot) {
    return Column(h, k.bprior, k.scratch, static_cast<size_t>(k.rows), k.bcode, k.bpm, k.bpxN, 1, k.maxN, slot);
  }
};

// Forward cell from the previous column: mp and yp are its M and Y at the row above, mp1 and
// yp1 at this row; x is X of the row above and becomes this row's. Written over the vector
// type, so that every width gives the same bits.
template <typename V>
__attribute__((always_inline)) inline void forwardArith(V pr, V mm, V gm, V mi, V ii, V md, V dd, V mp, V yp, V mp1,
                                                       V yp1, V& x, V& m, V& y) {
  m = pr * (mm * mp + gm * (x + yp));
  y = md * mp1 + dd * yp1;
  x = mi * mp + ii * x;
}

// Forward cell of read position i (line at, row i + 1).
__attribute__((always_inline)) inline void forwardMath(const PairHmmBatchJob& k, const Column& c, size_t at, VF mp,
                                                      VF yp, VF mp1, VF yp1, VF& x, VF& m, VF& y) {
  forwardArith(ld(c.prior + at), ld(k.fmm + at), ld(k.fgm + at), ld(k.fmi + at), ld(k.fii + at), ld(k.fmd + at),
               ld(k.fdd + at), mp, yp, mp1, yp1, x, m, y);
}

// Keeps X of read position i in the lanes whose last position (`last`) it is: the final sum
// needs X of each lane's last row only, so the rows' X never go to memory.
template <typename V, typename VMask>
__attribute__((always_inline)) inline void keepEnd(VMask last, int i, V x, V& xEnd) {
  xEnd = (VMask{} + i) == last ? x : xEnd;
}

// The same with the previous column's lines from memory, storing the cell.
__attribute__((always_inline)) inline void forwardCell(const PairHmmBatchJob& k, const Column& c,
                                                      const float* mPrev, const float* yPrev, float* mCur,
                                                      float* yCur, int i, VF& x, VI last, VF& xEnd) {
  const size_t at = static_cast<size_t>(i) * L, row = static_cast<size_t>(i) * kRowStep;
  VF m, y;
  forwardMath(k, c, at, ld(mPrev + row), ld(yPrev + row), ld(mPrev + row + kRowStep), ld(yPrev + row + kRowStep),
              x, m, y);
  st(mCur + row + kRowStep, m);
  st(yCur + row + kRowStep, y);
  keepEnd(last, i, x, xEnd);
}

// Each lane's last read position (-1 for lanes without a read).
inline VI lastPositions(const PairHmmBatchJob& k) { return ldi(k.n) - 1; }

// The M and Y lines of columns c - 1, c and c + 1 of a sweep's matrices (M at `m`, Y one line
// after). Y is worked out from M here, so that the compiler keeps one pointer for both.
struct ThreeColumns {
  const float *m0, *y0;
  float *m1, *y1, *m2, *y2;
  ThreeColumns(float* m, int c, size_t col)
      : m0(m + (c - 1) * col), y0(m0 + L), m1(m + c * col), y1(m1 + L), m2(m + (c + 1) * col), y2(m2 + L) {}
};

// Row 0 of a forward column (M and Y at m and y), written as the sweep starts the column:
// before the first base, only deletions lead in.
inline void forwardTop(const PairHmmBatchJob& k, float* m, float* y) {
  st(m, VF{});
  st(y, splat(k.boundary));
}

// Backward row 0 of a backward column: after the last base, only the end of the read follows.
inline void backwardTop(const PairHmmBatchJob& k, float* m, float* y) {
  st(m, splat(k.boundary));
  st(y, VF{});
}

// What the final sum takes from forward column j (M at `m`), while the column is at hand: the
// path ends, M of the row after each lane's read plus X of its last row (xEnd, zero in lanes
// without a read).
inline void forwardEnds(const PairHmmBatchJob& k, int j, VF xEnd, const float* m) {
  float* ends = k.fEnd + static_cast<size_t>(j - 1) * L;
  for (int g = 0; g < L; ++g) ends[g] = m[static_cast<size_t>(k.n[g]) * kRowStep + g] + xEnd[g];
}

// What the final sum takes from backward column c (BY at `y`): BY of position 0.
inline void backwardEnds(const PairHmmBatchJob& k, int c, const float* y) {
  float* ends = k.bEnd + static_cast<size_t>(c) * L;
  for (int g = 0; g < L; ++g) ends[g] = y[static_cast<size_t>(k.n[g]) * kRowStep + g];
}

// Columns go in pairs, the second one row behind the first: the two X chains are independent,
// so neither waits on the other's latency, and the second column takes the first one's M and Y
// from registers. The first column's M and Y of the previous column at row i + 1 are its row i
// of the next step. The sweeps work on a copy of the job: stores into the matrices cannot
// change a local's pointers, so they stay in registers instead of being read again after every
// store. Forward columns from `first` on.
inline void forward(const PairHmmBatchJob& job, int first) {
  const PairHmmBatchJob k = job;
  const int maxN = k.maxN;
  const size_t col = static_cast<size_t>(k.rows) * kRowStep;
  const VI last = lastPositions(k);
  int j = first;
  for (; j + 1 <= k.s; j += 2) {
    const Column c0 = Column::forward(k, k.hap[j - 1], 0), c1 = Column::forward(k, k.hap[j], 1);
    const ThreeColumns t(k.fM, j, col);
    forwardTop(k, t.m1, t.y1);
    forwardTop(k, t.m2, t.y2);
    VF x0 = VF{}, x1 = VF{}, e0 = VF{}, e1 = VF{};
    forwardCell(k, c0, t.m0, t.y0, t.m1, t.y1, 0, x0, last, e0);
    // Column j - 1 at row i for the first column; column j at rows i - 1 and i for the second.
    VF mp = ld(t.m0 + kRowStep), yp = ld(t.y0 + kRowStep);
    VF mq = ld(t.m1), yq = ld(t.y1), mq1 = ld(t.m1 + kRowStep), yq1 = ld(t.y1 + kRowStep);
    for (int i = 1; i < maxN; ++i) {
      const size_t at = static_cast<size_t>(i) * L, row = static_cast<size_t>(i) * kRowStep;
      const VF mp1 = ld(t.m0 + row + kRowStep), yp1 = ld(t.y0 + row + kRowStep);
      VF m0, y0, m1, y1;
      forwardMath(k, c0, at, mp, yp, mp1, yp1, x0, m0, y0);
      forwardMath(k, c1, at - L, mq, yq, mq1, yq1, x1, m1, y1);
      st(t.m1 + row + kRowStep, m0);
      st(t.y1 + row + kRowStep, y0);
      keepEnd(last, i, x0, e0);
      st(t.m2 + row, m1);
      st(t.y2 + row, y1);
      keepEnd(last, i - 1, x1, e1);
      mp = mp1, yp = yp1;
      mq = mq1, yq = yq1, mq1 = m0, yq1 = y0;
    }
    forwardCell(k, c1, t.m1, t.y1, t.m2, t.y2, maxN - 1, x1, last, e1);
    forwardEnds(k, j, e0, t.m1);
    forwardEnds(k, j + 1, e1, t.m2);
  }
  if (j <= k.s) {
    const Column c0 = Column::forward(k, k.hap[j - 1], 0);
    forwardTop(k, k.fM + j * col, k.fM + L + j * col);
    VF x = VF{}, e = VF{};
    for (int i = 0; i < maxN; ++i) {
      forwardCell(k, c0, k.fM + (j - 1) * col, k.fM + L + (j - 1) * col, k.fM + j * col, k.fM + L + j * col, i, x, last, e);
    }
    forwardEnds(k, j, e, k.fM + j * col);
  }
}

// Backward cell from the previous column (j + 1): diag is its BM at the row before, byp its BY
// at this row; bx is BX of the row before (position p + 1) and becomes this row's. With
// kBlockOnly every lane groups as the engine's blocks; otherwise `block` and `start` choose per
// lane.
template <bool kBlockOnly, typename V, typename VMask>
__attribute__((always_inline)) inline void backwardArith(V pr, V mm, V gm, V mi, V ii, V md, V dd, V diag, V byp,
                                                        VMask block, VMask start, V& bx, V& m, V& y) {
  const V g = (diag * gm) * pr;
  const V mBlock = (diag * mm) * pr + (bx * mi + byp * md);
  const V yBlock = g + byp * dd;
  const V xBlock = bx * ii + g;
  if constexpr (kBlockOnly) {
    m = mBlock;
    y = yBlock;
    bx = xBlock;
  } else {
    const V dp = diag * pr;
    const V g1 = dp * gm;
    const V m0 = dp * mm + mi * bx;
    const V mOne = start ? m0 : m0 + md * byp;
    const V yOne = start ? g1 : g1 + dd * byp;
    const V xOne = g1 + ii * bx;
    m = block ? mBlock : mOne;
    y = block ? yBlock : yOne;
    bx = block ? xBlock : xOne;
  }
}

// Backward cell of backward row r (line at). Rows where every lane groups as the engine's
// blocks skip the other grouping.
template <bool kBlockOnly>
__attribute__((always_inline)) inline void backwardMath(const PairHmmBatchJob& k, const Column& c, size_t at,
                                                       VF diag, VF byp, VF& bx, VF& m, VF& y) {
  VI block{}, start{};
  if constexpr (!kBlockOnly) block = ldi(k.block + at), start = ldi(k.start + at);
  backwardArith<kBlockOnly>(ld(c.prior + at), ld(k.bmm + at), ld(k.bgm + at), ld(k.bmi + at), ld(k.bii + at),
                            ld(k.bmd + at), ld(k.bdd + at), diag, byp, block, start, bx, m, y);
}

// The same, choosing by the row whether the other grouping can be skipped.
__attribute__((always_inline)) inline void backwardMath(const PairHmmBatchJob& k, const Column& c, int r, VF diag,
                                                       VF byp, VF& bx, VF& m, VF& y, int blockRows) {
  const size_t at = static_cast<size_t>(r) * L;
  if (r < blockRows) {
    backwardMath<true>(k, c, at, diag, byp, bx, m, y);
  } else {
    backwardMath<false>(k, c, at, diag, byp, bx, m, y);
  }
}

// Backward cell of row r with the previous column from memory, storing the cell.
__attribute__((always_inline)) inline void backwardCell(const PairHmmBatchJob& k, const Column& c,
                                                       const float* mPrev, const float* yPrev, float* mCur,
                                                       float* yCur, int r, VF& bx, int blockRows) {
  const size_t row = static_cast<size_t>(r) * kRowStep;
  VF m, y;
  backwardMath(k, c, r, ld(mPrev + row - kRowStep), ld(yPrev + row), bx, m, y, blockRows);
  st(mCur + row, m);
  st(yCur + row, y);
}

// One step of a backward pair: the first column at row r from memory, the second at row r - 1
// from column c's BM at row r - 2 (mq) and BY at row r - 1 (yq), which the first made before.
template <bool kBlockOnly>
__attribute__((always_inline)) inline void backwardStep(const PairHmmBatchJob& k, const Column& c0, const Column& c1,
                                                       const ThreeColumns& t, int r, VF& bx0, VF& bx1, VF& mq,
                                                       VF& mq1, VF& yq, int blockRows) {
  const size_t at = static_cast<size_t>(r) * L, row = static_cast<size_t>(r) * kRowStep;
  VF m0, y0, m1, y1;
  if constexpr (kBlockOnly) {
    backwardMath<true>(k, c0, at, ld(t.m0 + row - kRowStep), ld(t.y0 + row), bx0, m0, y0);
    backwardMath<true>(k, c1, at - L, mq, yq, bx1, m1, y1);
  } else {
    backwardMath(k, c0, r, ld(t.m0 + row - kRowStep), ld(t.y0 + row), bx0, m0, y0, blockRows);
    backwardMath(k, c1, r - 1, mq, yq, bx1, m1, y1, blockRows);
  }
  st(t.m1 + row, m0);
  st(t.y1 + row, y0);
  st(t.m2 + row - kRowStep, m1);
  st(t.y2 + row - kRowStep, y1);
  mq = mq1, mq1 = m0, yq = y0;
}

// Backward column 0, after the haplotype, when none of the haplotype's columns are kept: only
// insertions lead to the end of the read. Comes before every other backward column.
inline void backwardEnd(const PairHmmBatchJob& k) {
  if (k.b != 0) return;
  VF bx = splat(k.boundary);
  for (int r = 1; r <= k.maxN; ++r) {
    const size_t at = static_cast<size_t>(r) * L, row = static_cast<size_t>(r) * kRowStep;
    st(k.bM + row, ld(k.bmi + at) * bx);
    bx = ld(k.bii + at) * bx;
    st(k.bM + L + row, VF{});
  }
}

// Backward columns from `first` on, after backwardEnd.
inline void backward(const PairHmmBatchJob& job, int first) {
  const PairHmmBatchJob k = job;
  const int maxN = k.maxN;
  const size_t col = static_cast<size_t>(k.rows) * kRowStep;
  const VF end = splat(k.boundary);
  const int blockRows = k.backwardBlockRows;
  int c = first;
  // Pairs of columns, the second one row behind, as in the forward sweep.
  for (; c + 1 <= k.w; c += 2) {
    const Column c0 = Column::backward(k, k.hap[k.m - c], 0), c1 = Column::backward(k, k.hap[k.m - c - 1], 1);
    const ThreeColumns t(k.bM, c, col);
    backwardTop(k, t.m1, t.y1);
    backwardTop(k, t.m2, t.y2);
    VF bx0 = end, bx1 = end;
    backwardCell(k, c0, t.m0, t.y0, t.m1, t.y1, 1, bx0, blockRows);
    // Column c's BM at rows r - 2 and r - 1, BY at row r - 1.
    VF mq = ld(t.m1), mq1 = ld(t.m1 + kRowStep), yq = ld(t.y1 + kRowStep);
    int r = 2;
    for (; r < blockRows; ++r) backwardStep<true>(k, c0, c1, t, r, bx0, bx1, mq, mq1, yq, blockRows);
    for (; r <= maxN; ++r) backwardStep<false>(k, c0, c1, t, r, bx0, bx1, mq, mq1, yq, blockRows);
    backwardCell(k, c1, t.m1, t.y1, t.m2, t.y2, maxN, bx1, blockRows);
    backwardEnds(k, c, t.y1);
    backwardEnds(k, c + 1, t.y2);
  }
  if (c <= k.w) {
    const Column c0 = Column::backward(k, k.hap[k.m - c], 0);
    backwardTop(k, k.bM + c * col, k.bM + L + c * col);
    VF bx = end;
    for (int r = 1; r <= maxN; ++r) {
      backwardCell(k, c0, k.bM + (c - 1) * col, k.bM + L + (c - 1) * col, k.bM + c * col, k.bM + L + c * col, r, bx,
                   blockRows);
    }
    backwardEnds(k, c, k.bM + L + c * col);
  }
}

}  // namespace
