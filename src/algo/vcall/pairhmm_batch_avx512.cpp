// The batch sweeps with 512-bit registers, built with AVX-512F (no fused multiply-add) for this
// file only; pairhmmbatch.cpp calls them after checking the processor.
//
// The batch stays eight reads: a register holds two columns, the second (one row behind) in the
// low eight lanes and the first in the high eight. Parameter line i - 1 sits right before line
// i, so one load gives both columns theirs, and the second column takes the first one's M and Y
// from registers. Two such pairs run together, the second two rows behind the first, so that
// two X chains (a product then a sum each step) overlap.
#include <immintrin.h>

#include <cstdint>

#include "algo/vcall/pairhmmbatch_cells.h"

namespace {

typedef float VW __attribute__((vector_size(64)));
typedef int32_t VWI __attribute__((vector_size(64)));

inline VW ldw(const float* p) { return loadVector<VW>(p); }
inline VWI ldwi(const int32_t* p) { return loadVector<VWI>(p); }
inline VW join(VF low, VF high) {
  return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
inline VF lowHalf(VW v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7); }
inline VF highHalf(VW v) { return __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15); }
inline VWI joinInts(VI low, VI high) {
  return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Forward columns j and j + 1: step(i) runs the first at read position i (parameter line i,
// from column j - 1), the second at position i - 1 (line i - 1, from column j). mp and yp hold
// the previous columns' M and Y at the row above each cell; highM and highY column j's at row
// i, made by the step before. xEnd keeps X of each lane's last position in both columns; step(i)
// reaches it when i is that position in the high half and one more in the low half (`last`).
struct ForwardPair {
  const PairHmmBatchJob& k;
  const ThreeColumns t;
  const Column c0, c1;
  const VWI last;
  VW mp, yp, x, xEnd;
  VF highM, highY;

  // After column j's position 0, whose X is x0 (x0End what the column keeps of it).
  ForwardPair(const PairHmmBatchJob& job, int j, const Column& first, const Column& second, VI lastPosition, VF x0,
              VF x0End)
      : k(job), t(job.fM, j, static_cast<size_t>(job.rows) * kRowStep), c0(first), c1(second),
        last(joinInts(lastPosition + 1, lastPosition)), mp(join(ld(t.m1), ld(t.m0 + kRowStep))),
        yp(join(ld(t.y1), ld(t.y0 + kRowStep))), x(join(VF{}, x0)), xEnd(join(VF{}, x0End)),
        highM(ld(t.m1 + kRowStep)), highY(ld(t.y1 + kRowStep)) {}

  __attribute__((always_inline)) void step(int i) {
    const size_t at = static_cast<size_t>(i - 1) * L, row = static_cast<size_t>(i - 1) * kRowStep;
    const VW mp1 = join(highM, ld(t.m0 + row + 2 * kRowStep)), yp1 = join(highY, ld(t.y0 + row + 2 * kRowStep));
    VW m, y;
    forwardArith(join(ld(c1.prior + at), ld(c0.prior + at + L)), ldw(k.fmm + at), ldw(k.fgm + at),
                 ldw(k.fmi + at), ldw(k.fii + at), ldw(k.fmd + at), ldw(k.fdd + at), mp, yp, mp1, yp1, x, m, y);
    highM = highHalf(m), highY = highHalf(y);
    st(t.m2 + row + kRowStep, lowHalf(m));
    st(t.m1 + row + 2 * kRowStep, highM);
    st(t.y2 + row + kRowStep, lowHalf(y));
    st(t.y1 + row + 2 * kRowStep, highY);
    keepEnd(last, i, x, xEnd);
    mp = mp1, yp = yp1;
  }
};

// Backward columns c and c + 1: step(r) runs the first at backward row r (from column c - 1),
// the second at row r - 1 (from column c). m2, m1 and y1 hold column c's BM at rows r - 2 and
// r - 1 and its BY at row r - 1, made by the steps before.
struct BackwardPair {
  const PairHmmBatchJob& k;
  const ThreeColumns t;
  const Column c0, c1;
  VF m2, m1, y1;
  VW bx;

  // After column c's row 1, whose BX is bx0.
  BackwardPair(const PairHmmBatchJob& job, int c, const Column& first, const Column& second, VF bx0)
      : k(job), t(job.bM, c, static_cast<size_t>(job.rows) * kRowStep), c0(first), c1(second),
        m2(ld(t.m1)), m1(ld(t.m1 + kRowStep)), y1(ld(t.y1 + kRowStep)), bx(join(splat(job.boundary), bx0)) {}

  template <bool kBlockOnly>
  __attribute__((always_inline)) void step(int r) {
    const size_t at = static_cast<size_t>(r - 1) * L, row = static_cast<size_t>(r - 1) * kRowStep;
    VWI block{}, start{};
    if constexpr (!kBlockOnly) block = ldwi(k.block + at), start = ldwi(k.start + at);
    VW m, y;
    backwardArith<kBlockOnly>(join(ld(c1.prior + at), ld(c0.prior + at + L)), ldw(k.bmm + at), ldw(k.bgm + at),
                              ldw(k.bmi + at), ldw(k.bii + at), ldw(k.bmd + at), ldw(k.bdd + at),
                              join(m2, ld(t.m0 + row)), join(y1, ld(t.y0 + row + kRowStep)), block, start, bx, m,
                              y);
    m2 = m1, m1 = highHalf(m), y1 = highHalf(y);
    st(t.m2 + row, lowHalf(m));
    st(t.m1 + row + kRowStep, m1);
    st(t.y2 + row, lowHalf(y));
    st(t.y1 + row + kRowStep, y1);
  }
  // Both rows of step r group as blocks in every lane when r < blockRows.
  __attribute__((always_inline)) void step(int r, int blockRows) {
    if (r < blockRows) {
      step<true>(r);
    } else {
      step<false>(r);
    }
  }
};

// Forward columns four at a time (reads of two bases or more); returns the first column left.
int forwardQuads(const PairHmmBatchJob& job) {
  const PairHmmBatchJob k = job;
  const int maxN = k.maxN;
  const size_t col = static_cast<size_t>(k.rows) * kRowStep;
  const VI last = lastPositions(k);
  int j = k.a + 1;
  for (; j + 3 <= k.s; j += 4) {
    Column c[4] = {Column::forward(k, k.hap[j - 1], 0), Column::forward(k, k.hap[j], 1),
                   Column::forward(k, k.hap[j + 1], 2), Column::forward(k, k.hap[j + 2], 3)};
    const ThreeColumns ta(k.fM, j, col), tb(k.fM, j + 2, col);
    for (int q = 0; q < 4; ++q) forwardTop(k, k.fM + (j + q) * col, k.fM + L + (j + q) * col);
    VF x = VF{}, e = VF{};
    forwardCell(k, c[0], ta.m0, ta.y0, ta.m1, ta.y1, 0, x, last, e);
    ForwardPair a(k, j, c[0], c[1], last, x, e);
    a.step(1);
    x = VF{}, e = VF{};
    forwardCell(k, c[2], tb.m0, tb.y0, tb.m1, tb.y1, 0, x, last, e);
    ForwardPair b(k, j + 2, c[2], c[3], last, x, e);
    for (int i = 2; i < maxN; ++i) {
      a.step(i);
      b.step(i - 1);
    }
    VF ends[4];
    x = lowHalf(a.x), ends[1] = lowHalf(a.xEnd);
    forwardCell(k, c[1], ta.m1, ta.y1, ta.m2, ta.y2, maxN - 1, x, last, ends[1]);
    b.step(maxN - 1);
    x = lowHalf(b.x), ends[3] = lowHalf(b.xEnd);
    forwardCell(k, c[3], tb.m1, tb.y1, tb.m2, tb.y2, maxN - 1, x, last, ends[3]);
    ends[0] = highHalf(a.xEnd), ends[2] = highHalf(b.xEnd);
    for (int q = 0; q < 4; ++q) forwardEnds(k, j + q, ends[q], k.fM + (j + q) * col);
  }
  return j;
}

// Backward columns four at a time, after backwardEnd; returns the first column left.
int backwardQuads(const PairHmmBatchJob& job) {
  const PairHmmBatchJob k = job;
  const int maxN = k.maxN;
  const size_t col = static_cast<size_t>(k.rows) * kRowStep;
  const VF end = splat(k.boundary);
  const int blockRows = k.backwardBlockRows;
  int c = k.b + 1;
  for (; c + 3 <= k.w; c += 4) {
    Column h[4] = {Column::backward(k, k.hap[k.m - c], 0), Column::backward(k, k.hap[k.m - c - 1], 1),
                   Column::backward(k, k.hap[k.m - c - 2], 2), Column::backward(k, k.hap[k.m - c - 3], 3)};
    const ThreeColumns ta(k.bM, c, col), tb(k.bM, c + 2, col);
    for (int q = 0; q < 4; ++q) backwardTop(k, k.bM + (c + q) * col, k.bM + L + (c + q) * col);
    VF bx = end;
    backwardCell(k, h[0], ta.m0, ta.y0, ta.m1, ta.y1, 1, bx, blockRows);
    BackwardPair a(k, c, h[0], h[1], bx);
    a.step(2, blockRows);
    bx = end;
    backwardCell(k, h[2], tb.m0, tb.y0, tb.m1, tb.y1, 1, bx, blockRows);
    BackwardPair b(k, c + 2, h[2], h[3], bx);
    int r = 3;
    for (; r < blockRows; ++r) {
      a.step<true>(r);
      b.step<true>(r - 1);
    }
    for (; r <= maxN; ++r) {
      a.step<false>(r);
      b.step(r - 1, blockRows);
    }
    bx = lowHalf(a.bx);
    backwardCell(k, h[1], ta.m1, ta.y1, ta.m2, ta.y2, maxN, bx, blockRows);
    b.step(maxN, blockRows);
    bx = lowHalf(b.bx);
    backwardCell(k, h[3], tb.m1, tb.y1, tb.m2, tb.y2, maxN, bx, blockRows);
    for (int q = 0; q < 4; ++q) backwardEnds(k, c + q, k.bM + L + (c + q) * col);
  }
  return c;
}

}  // namespace

void pairhmmBatchAvx512(const PairHmmBatchJob& job) {
  if (job.maxN < 2) {
    forward(job, job.a + 1);
    backwardEnd(job);
    backward(job, job.b + 1);
    return;
  }
  forward(job, forwardQuads(job));
  backwardEnd(job);
  backward(job, backwardQuads(job));
}
