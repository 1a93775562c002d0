// The batch sweeps in 256-bit lanes, built with AVX2 (no fused multiply-add) for this file only;
// pairhmmbatch.cpp calls them after checking the processor.
//
// A lane is one read: each cell is computed with the products and sums, in the grouping, of the
// float haplotype-major AVX engine for that read. Forward cells group alike everywhere. The
// engine's backward sweep groups the cells of positions above (n - 1) mod 8 as its blocks do
// and the rest one at a time; rows where lanes differ compute both and choose per lane.
#include <immintrin.h>

#include <cstdint>

#include "algo/vcall/pairhmmbatch_kernel.h"

namespace {

typedef float VF __attribute__((vector_size(32)));
typedef int32_t VI __attribute__((vector_size(32)));
constexpr int L = kPairHmmBatchLanes;
static_assert(L * sizeof(float) == sizeof(VF));

inline VF ld(const float* p) {
  VF v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline VI ldi(const int32_t* p) {
  VI v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void st(float* p, VF v) { __builtin_memcpy(p, &v, sizeof v); }
inline VF splat(float v) { return VF{} + v; }

// The prior of a cell: pm where the bases agree (or either is 'N'), else px.
inline VF prior(bool hapN, VI hapCode, const int32_t* code, const float* pm, const float* pxN) {
  if (hapN) return ld(pm);
  return ldi(code) == hapCode ? ld(pm) : ld(pxN);
}

void forward(const PairHmmBatchJob& k) {
  const int maxN = k.maxN;
  const size_t col = static_cast<size_t>(k.rows) * L;
  for (int j = k.a + 1; j <= k.s; ++j) {
    const char h = k.hap[j - 1];
    const bool hapN = h == 'N';
    const VI hapCode = VI{} + static_cast<int32_t>(static_cast<uint8_t>(h));
    const float* mPrev = k.fM + (j - 1) * col;
    const float* yPrev = k.fY + (j - 1) * col;
    float* mCur = k.fM + j * col;
    float* yCur = k.fY + j * col;
    VF x = VF{};
    for (int i = 0; i < maxN; ++i) {
      const size_t at = static_cast<size_t>(i) * L;
      const VF pr = prior(hapN, hapCode, k.fcode + at, k.fpm + at, k.fpxN + at);
      const VF mp = ld(mPrev + at), yp = ld(yPrev + at);
      st(mCur + at + L, pr * (ld(k.fmm + at) * mp + ld(k.fgm + at) * (x + yp)));
      st(yCur + at + L, ld(k.fmd + at) * ld(mPrev + at + L) + ld(k.fdd + at) * ld(yPrev + at + L));
      x = ld(k.fmi + at) * mp + ld(k.fii + at) * x;
      st(k.xRows + at, x);
    }
    float* fx = k.fX + static_cast<size_t>(j - 1) * L;
    for (int g = 0; g < L; ++g) fx[g] = k.n[g] > 0 ? k.xRows[static_cast<size_t>(k.n[g] - 1) * L + g] : 0.0f;
  }
}

void backward(const PairHmmBatchJob& k) {
  const int maxN = k.maxN;
  const size_t col = static_cast<size_t>(k.rows) * L;
  const VF end = splat(k.boundary);
  if (k.b == 0) {
    // Column 0, after the haplotype: only insertions lead to the end of the read.
    VF bx = end;
    for (int r = 1; r <= maxN; ++r) {
      const size_t at = static_cast<size_t>(r) * L;
      st(k.bM + at, ld(k.bmi + at) * bx);
      bx = ld(k.bii + at) * bx;
      st(k.bY + at, VF{});
    }
  }
  const int blockRows = k.backwardBlockRows < maxN + 1 ? k.backwardBlockRows : maxN + 1;
  for (int c = k.b + 1; c <= k.w; ++c) {
    const char h = k.hap[k.m - c];
    const bool hapN = h == 'N';
    const VI hapCode = VI{} + static_cast<int32_t>(static_cast<uint8_t>(h));
    const float* mPrev = k.bM + (c - 1) * col;  // BM(., j+1)
    const float* yPrev = k.bY + (c - 1) * col;  // BY(., j+1)
    float* mCur = k.bM + c * col;
    float* yCur = k.bY + c * col;
    VF bx = end;  // BX(p+1, j)
    int r = 1;
    for (; r < blockRows; ++r) {
      const size_t at = static_cast<size_t>(r) * L;
      const VF pr = prior(hapN, hapCode, k.bcode + at, k.bpm + at, k.bpxN + at);
      const VF diag = ld(mPrev + at - L), byp = ld(yPrev + at);
      const VF g = (diag * ld(k.bgm + at)) * pr;
      st(mCur + at, (diag * ld(k.bmm + at)) * pr + (bx * ld(k.bmi + at) + byp * ld(k.bmd + at)));
      st(yCur + at, g + byp * ld(k.bdd + at));
      bx = bx * ld(k.bii + at) + g;
    }
    for (; r <= maxN; ++r) {
      const size_t at = static_cast<size_t>(r) * L;
      const VF pr = prior(hapN, hapCode, k.bcode + at, k.bpm + at, k.bpxN + at);
      const VF diag = ld(mPrev + at - L), byp = ld(yPrev + at);
      const VF mm = ld(k.bmm + at), gm = ld(k.bgm + at), mi = ld(k.bmi + at), ii = ld(k.bii + at);
      const VF md = ld(k.bmd + at), dd = ld(k.bdd + at);
      const VI block = ldi(k.block + at), start = ldi(k.start + at);
      const VF g = (diag * gm) * pr;
      const VF mBlock = (diag * mm) * pr + (bx * mi + byp * md);
      const VF yBlock = g + byp * dd;
      const VF xBlock = bx * ii + g;
      const VF dp = diag * pr;
      const VF g1 = dp * gm;
      const VF m0 = dp * mm + mi * bx;
      const VF mOne = start ? m0 : m0 + md * byp;
      const VF yOne = start ? g1 : g1 + dd * byp;
      const VF xOne = g1 + ii * bx;
      st(mCur + at, block ? mBlock : mOne);
      st(yCur + at, block ? yBlock : yOne);
      bx = block ? xBlock : xOne;
    }
  }
}

}  // namespace

void pairhmmBatchAvx2(const PairHmmBatchJob& job) {
  forward(job);
  backward(job);
}
