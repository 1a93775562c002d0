// The last step of the pair-HMM engines, shared by the engines (pairhmmengine.cpp) and the
// batches of several reads (pairhmmbatch.cpp). Both files are built without floating-point
// contraction; the copy stays private to each of them, like the sweeps of pairhmm_kernel.h.
#pragma once

#include <cmath>
#include <cstdio>

namespace {

// The final sum of both layouts: paths that end at or before column s, paths that first reach
// column s inside the read (through M or Y), and paths that start after column s.
// sums[j] keeps the running sum after column j; the first `known` of them are still those of
// this read's previous haplotype (its shared prefix), so the sum starts there. The additions
// stay in the same order, and so does the result.
template <typename T, typename At>
double combine(int n, int m, int s, int w, T boundary, T log10K, int maxHapLen, const T* fM, const T* fX,
               const T* fY, const T* bM, const T* bY, At fwd, At bwdAt, bool debug, double* sums, int known) {
  if (debug) known = 0;
  double sum = sums[known];
  const double d = boundary;
  for (int j = known + 1; j <= s; ++j) {
    const T pair = fM[fwd(n, j)] + fX[j - 1];
    sum += pair;
    sums[j] = sum;
    if (debug) {
      fprintf(stderr, "fx[%d,%d] = %f\n", n, j - 1, static_cast<double>(fX[j - 1]));
      fprintf(stderr, "fm[%d,%d] = %f\n", n, j, static_cast<double>(fM[fwd(n, j)]));
    }
  }
  for (int p = n - 1; p >= 1; --p) {
    const double m0 = fM[fwd(p, s)], y0 = fY[fwd(p, s)];
    const double bm = bM[bwdAt(p, w)], by = bY[bwdAt(p, w)];
    sum = (bm / d) * m0 + sum;
    sum = (by / d) * y0 + sum;
    if (debug) {
      fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", p, s, m0, n - p, w, bm);
      fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", p, s, y0, n - p, w, by);
    }
  }
  for (int c = 1; c <= w; ++c) {
    const double by = bY[bwdAt(0, c)];
    sum += by;
    if (debug) fprintf(stderr, "by[%d,%d] = %f\n", n, c, by);
  }
  if (debug) fprintf(stderr, "sum = %f\n", sum);
  return std::log10((sum / m) * maxHapLen) - static_cast<double>(log10K);
}

}  // namespace
