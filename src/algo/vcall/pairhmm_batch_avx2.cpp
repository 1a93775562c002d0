// The batch sweeps in 256-bit lanes, built with AVX2 (no fused multiply-add) for this file only;
// pairhmmbatch.cpp calls them after checking the processor.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "algo/vcall/pairhmmbatch_cells.h"

namespace {

typedef double VD __attribute__((vector_size(32)));
typedef int64_t VL __attribute__((vector_size(32)));
constexpr int kPart = 4;  // doubles per vector
constexpr int kParts = L / kPart;

inline VD widen(const float* v) {
  return VD{static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]), static_cast<double>(v[3])};
}

}  // namespace

void pairhmmBatchAvx2(const PairHmmBatchJob& job) {
  forward(job, job.a + 1);
  backwardEnd(job);
  backward(job, job.b + 1);
}

void pairhmmBatchPriorsAvx2(const PairHmmBatchJob& k, float* fprior, float* bprior) {
  const size_t lines = static_cast<size_t>(k.rows) * L;
  for (int t = 0; t < 4; ++t) {
    fillPriors(fprior + t * lines, "ACGT"[t], k.fcode, k.fpm, k.fpxN, 0, k.maxN);
    fillPriors(bprior + t * lines, "ACGT"[t], k.bcode, k.bpm, k.bpxN, 0, k.maxN);
  }
}

void pairhmmBatchSumsAvx2(const PairHmmBatchJob& k, int known, double* sums, double* total) {
  const size_t col = static_cast<size_t>(k.rows) * kRowStep;
  const int s = k.s, w = k.w;
  const int* n = k.n;
  const double d = k.boundary;
  VD sum[kParts];
  for (int h = 0; h < kParts; ++h) {
    __builtin_memcpy(&sum[h], sums + static_cast<size_t>(known) * L + h * kPart, sizeof(VD));
  }
  // Paths that end at or before column s.
  for (int j = known + 1; j <= s; ++j) {
    const float* v = k.fEnd + static_cast<size_t>(j - 1) * L;
    for (int h = 0; h < kParts; ++h) {
      sum[h] += widen(v + h * kPart);
      __builtin_memcpy(sums + static_cast<size_t>(j) * L + h * kPart, &sum[h], sizeof(VD));
    }
  }
  // Paths that first reach column s inside the read: each lane from its position n - 1 down
  // to 1, which is backward row t + 1 of column w for step t.
  const VD dv = VD{} + d;
  VL last[kParts];
  for (int h = 0; h < kParts; ++h) {
    for (int g = 0; g < kPart; ++g) last[h][g] = n[h * kPart + g] - 1;
  }
  // Column s's M and Y of each lane in that order, so that the steps load whole lines: in place
  // when every lane that takes a step has one length (reads come sorted by length; a lane with
  // no step is left out by `active` whatever it loads), else first gathered into the sweeps'
  // scratch rows (free now).
  const float* mS = k.fM + s * col;
  const float* yS = k.fM + L + s * col;
  int common = 0;
  bool alike = true;
  for (int g = 0; g < L; ++g) {
    if (n[g] < 2) continue;
    alike = alike && (common == 0 || n[g] == common);
    common = n[g];
  }
  const float* mRev;
  const float* yRev;
  ptrdiff_t stride;
  if (alike && common != 0) {
    mRev = mS + static_cast<size_t>(common - 1) * kRowStep;
    yRev = yS + static_cast<size_t>(common - 1) * kRowStep;
    stride = -static_cast<ptrdiff_t>(kRowStep);
  } else {
    float* mGather = k.xRows;
    float* yGather = k.xRows + static_cast<size_t>(k.maxN) * L;
    for (int g = 0; g < L; ++g) {
      for (int t = 0; t + 1 < k.maxN; ++t) {
        const int p = n[g] - 1 - t;
        mGather[static_cast<size_t>(t) * L + g] = p >= 1 ? mS[static_cast<size_t>(p) * kRowStep + g] : 0.0f;
        yGather[static_cast<size_t>(t) * L + g] = p >= 1 ? yS[static_cast<size_t>(p) * kRowStep + g] : 0.0f;
      }
    }
    mRev = mGather, yRev = yGather, stride = L;
  }
  for (int t = 0; t + 1 < k.maxN; ++t) {
    const float* v = mRev + t * stride;
    const float* u = yRev + t * stride;
    const float* bm = k.bM + w * col + static_cast<size_t>(t + 1) * kRowStep;
    const float* by = k.bM + L + w * col + static_cast<size_t>(t + 1) * kRowStep;
    for (int h = 0; h < kParts; ++h) {
      const VL active = last[h] - t >= 1;
      const VD withM = (widen(bm + h * kPart) / dv) * widen(v + h * kPart) + sum[h];
      const VD withY = (widen(by + h * kPart) / dv) * widen(u + h * kPart) + withM;
      sum[h] = active ? withY : sum[h];
    }
  }
  // Paths that start after column s: BY of position 0 (backward row n) by column.
  for (int c = 1; c <= w; ++c) {
    const float* v = k.bEnd + static_cast<size_t>(c) * L;
    for (int h = 0; h < kParts; ++h) sum[h] += widen(v + h * kPart);
  }
  for (int h = 0; h < kParts; ++h) __builtin_memcpy(total + h * kPart, &sum[h], sizeof(VD));
}
