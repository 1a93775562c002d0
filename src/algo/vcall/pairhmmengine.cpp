#include "algo/vcall/pairhmmengine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace pairhmm {

double qualToErrorProbability[128];
float qualToErrorProbabilityF[128];
double matchToMatchTable[kMatchToMatchSize];
float matchToMatchTableF[kMatchToMatchSize];

namespace {

void fillTables() {
  for (int q = 0; q < 128; ++q) {
    qualToErrorProbability[q] = std::pow(10.0, -q / 10.0);
    qualToErrorProbabilityF[q] = std::pow(10.0f, -static_cast<float>(q) / 10.0f);
  }
  for (int hi = 0; hi <= 254; ++hi) {
    for (int lo = 0; lo <= hi; ++lo) {
      // log10 of the two gap-open probabilities' sum; the smaller term vanishes past 80.
      double s = hi - lo <= 80 ? -lo / 10.0 + std::log10(1 + std::pow(10.0, (lo - hi) / 10.0)) : -lo / 10.0;
      double p = std::pow(10.0, s);
      double v = p < 1 ? std::pow(10.0, M_LOG10E * std::log(1 - p)) : 0;
      matchToMatchTable[hi * (hi + 1) / 2 + lo] = v;
      matchToMatchTableF[hi * (hi + 1) / 2 + lo] = static_cast<float>(v);
    }
  }
}

template <typename T>
T log10Of(T v);
template <>
double log10Of<double>(double v) {
  return std::log10(v);
}
template <>
float log10Of<float>(float v) {
  return log10f(v);
}

}  // namespace

void buildTables() {
  static std::once_flag built;
  std::call_once(built, fillTables);
}

}  // namespace pairhmm

// 2^120: exact in both precisions; large enough that products of a few hundred probabilities
// stay inside the single-precision range for ordinary reads.
template <typename T>
T EngineBase<T>::K = static_cast<T>(1329227995784915872903807060280344576.0);
template <typename T>
T EngineBase<T>::log10K = pairhmm::log10Of<T>(static_cast<T>(1329227995784915872903807060280344576.0));

void PairHMM::Engine::resize(int r, int h, int bufferLength) {
  maxReadLen = r;
  maxHapLen = h;
  readBuffer.resize(static_cast<size_t>(bufferLength));
}

template <typename T>
void EngineBase<T>::layout(int r, int h, int bufferLength) {
  PairHMM::Engine::resize(r, h, bufferLength);
  const size_t rows = static_cast<size_t>(r) + 1, cols = static_cast<size_t>(h) + 1;
  // Sixteen spare cells at the end: the vector engines store whole vectors of up to eight lanes
  // around a line's first and last cells (keeping what lies outside them), so a span may reach
  // up to 14 cells past the last matrix (the per-position arrays and matrices give the room
  // before the first).
  const size_t cells = 8 * static_cast<size_t>(r) + 4 * rows * cols + 2 * cols + 16;
  const size_t bytes = cells * sizeof(T) + 16;
  if (this->workspace.size() < bytes) this->workspace.resize(bytes);
  uintptr_t base = reinterpret_cast<uintptr_t>(this->workspace.data());
  T* p = reinterpret_cast<T*>((base + 15) & ~static_cast<uintptr_t>(15));
  T** perPosition[] = {&mm, &gm, &mi, &ii, &md, &dd, &pm, &px};
  for (T** a : perPosition) {
    *a = p;
    p += r;
  }
  T** matrices[] = {&fM, &fY, &bM, &bY};
  for (T** a : matrices) {
    *a = p;
    p += rows * cols;
  }
  fX = p;
  bX = p + cols;
  boundary = K / static_cast<T>(h);
  prevHap = nullptr;
  forwardExtent = backwardExtent = prevHapLen = 0;
  columnSums.assign(cols, 0.0);
  sumsExtent = 0;
}

template <typename T>
void EngineBase<T>::setReadPosition(int, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcp) {
  const pairhmm::PositionParameters<T> v = pairhmm::positionParameters<T>(baseQual, insQual, delQual, gcp);
  mm[pos] = v.mm;
  gm[pos] = v.gm;
  mi[pos] = v.mi;
  ii[pos] = v.ii;
  md[pos] = v.md;
  dd[pos] = v.dd;
  pm[pos] = v.pm;
  px[pos] = v.px;
  if (pos == 0) prevHap = nullptr;
  sumsExtent = 0;
}

template <typename T>
void EngineBase<T>::split(int m, const char* hap, int& a, int& b, int& s, int& w) {
  a = b = 0;
  if (prevHap) {
    const int la = std::min(forwardExtent, m), lb = std::min(backwardExtent, m);
    // Eight bases at a time while they agree, then one at a time.
    uint64_t x, y;
    while (a + 8 <= la && (std::memcpy(&x, hap + a, 8), std::memcpy(&y, prevHap + a, 8), x == y)) a += 8;
    while (a < la && hap[a] == prevHap[a]) ++a;
    while (b + 8 <= lb &&
           (std::memcpy(&x, hap + m - 8 - b, 8), std::memcpy(&y, prevHap + prevHapLen - 8 - b, 8), x == y))
      b += 8;
    while (b < lb && hap[m - 1 - b] == prevHap[prevHapLen - 1 - b]) ++b;
  }
  if (m <= a + b) {
    s = a;
    w = m - a;
    forwardExtent = a;
    backwardExtent = b;
  } else {
    // The forward sweep takes the larger half of the new columns.
    s = a + (m - a - b + 1) / 2;
    w = m - s;
    forwardExtent = s;
    backwardExtent = w;
  }
  prevHap = hap;
  prevHapLen = m;
}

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

template <typename T>
void EngineRH<T>::resize(int r, int h, int bufferLength) {
  this->layout(r, h, bufferLength);
  const size_t cols = static_cast<size_t>(h) + 1;
  const T b = this->boundary;
  for (size_t j = 0; j < cols; ++j) {
    this->fM[j] = 0;
    this->fY[j] = b;
    this->bM[j] = b;  // backward row 0 is the end of the read
    this->bY[j] = 0;
  }
  for (int i = 1; i <= r; ++i) {
    this->fM[i * cols] = this->fY[i * cols] = 0;
    this->bM[i * cols] = this->bY[i * cols] = 0;
  }
}

template <typename T>
double EngineRH<T>::compute(int n, const char* read, int m, const char* hap, bool debug) {
  int a, b, s, w;
  this->split(m, hap, a, b, s, w);
  const int cols = this->maxHapLen + 1;
  T *fM = this->fM, *fY = this->fY, *fX = this->fX, *bM = this->bM, *bY = this->bY, *bX = this->bX;
  const T *mm = this->mm, *gm = this->gm, *mi = this->mi, *ii = this->ii, *md = this->md, *dd = this->dd;

  // Forward sweep over columns a+1 .. s; fX holds X of the current row for the column before.
  if (s > a) {
    for (int j = a + 1; j <= s; ++j) fX[j - 1] = 0;
    for (int i = 0; i < n; ++i) {
      const char r = read[i];
      const T* mPrev = fM + i * cols;
      const T* yPrev = fY + i * cols;
      T* mCur = fM + (i + 1) * cols;
      T* yCur = fY + (i + 1) * cols;
      for (int j = a + 1; j <= s; ++j) {
        const T x = fX[j - 1];
        mCur[j] = this->prior(i, r, hap[j - 1]) * (mm[i] * mPrev[j - 1] + gm[i] * (x + yPrev[j - 1]));
        fX[j - 1] = mi[i] * mPrev[j - 1] + ii[i] * x;
        yCur[j] = md[i] * mCur[j - 1] + dd[i] * yCur[j - 1];
      }
    }
  }

  // Backward sweep over backward columns b+1 .. w (and column 0, after the haplotype, when
  // nothing is shared at the end); bX is the rolling row of backward X values.
  const T boundary = this->boundary;
  if (b == 0) bX[0] = boundary;
  for (int c = b + 1; c <= w; ++c) bX[c] = boundary;
  for (int p = n - 1; p >= 0; --p) {
    const int k = n - p;
    T* bmRow = bM + k * cols;
    T* byRow = bY + k * cols;
    const T* bmNext = bM + (k - 1) * cols;
    const char r = read[p];
    if (b == 0) {
      const T bxNext = bX[0];
      bmRow[0] = mi[p] * bxNext;
      bX[0] = ii[p] * bxNext;
      byRow[0] = 0;
    }
    for (int c = b + 1; c <= w; ++c) {
      const T pr = this->prior(p, r, hap[m - c]);
      const T diag = bmNext[c - 1];
      const T bxNext = bX[c];
      if (p > 0) {
        bmRow[c] = (diag * pr) * mm[p] + mi[p] * bxNext + md[p - 1] * byRow[c - 1];
        bX[c] = pr * diag * gm[p] + ii[p] * bxNext;
        byRow[c] = pr * diag * gm[p] + dd[p - 1] * byRow[c - 1];
      } else {
        bmRow[c] = (diag * pr) * mm[0] + mi[0] * bxNext;
        bX[c] = pr * diag * gm[0] + ii[0] * bxNext;
        byRow[c] = pr * diag * gm[0];
      }
    }
  }

  return combineSweeps(n, m, a, s, w, debug);
}

template <typename T>
double EngineRH<T>::combineSweeps(int n, int m, int a, int s, int w, bool debug) {
  struct RowAt {
    int cols, n;
    bool backward;
    size_t operator()(int p, int c) const {
      return backward ? static_cast<size_t>(n - p) * cols + c : static_cast<size_t>(p) * cols + c;
    }
  };
  const int cols = this->maxHapLen + 1;
  const int known = std::min(a, this->sumsExtent);
  this->sumsExtent = s;
  return combine<T>(n, m, s, w, this->boundary, EngineBase<T>::log10K, this->maxHapLen, this->fM, this->fX,
                    this->fY, this->bM, this->bY, RowAt{cols, n, false}, RowAt{cols, n, true}, debug, this->columnSums.data(), known);
}

template <typename T>
void EngineHR<T>::resize(int r, int h, int bufferLength) {
  this->layout(r, h, bufferLength);
  const size_t rows = static_cast<size_t>(r) + 1;
  const T b = this->boundary;
  for (int j = 0; j <= h; ++j) {
    this->fM[j * rows] = 0;
    this->fY[j * rows] = b;
  }
  for (size_t i = 1; i < rows; ++i) this->fM[i] = this->fY[i] = 0;
}

template <typename T>
void EngineHR<T>::setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                                  uint8_t gcp) {
  EngineBase<T>::setReadPosition(readLen, pos, baseQual, insQual, delQual, gcp);
  if (pos != 0) return;
  // The end of the read moves with its length: write the backward boundary row per read.
  const size_t rows = static_cast<size_t>(this->maxReadLen) + 1;
  for (int c = 0; c <= this->maxHapLen; ++c) {
    this->bM[c * rows + readLen] = this->boundary;
    this->bY[c * rows + readLen] = 0;
  }
}

template <typename T>
double EngineHR<T>::compute(int n, const char* read, int m, const char* hap, bool debug) {
  int a, b, s, w;
  this->split(m, hap, a, b, s, w);
  const int rows = this->maxReadLen + 1;
  T *fM = this->fM, *fY = this->fY, *fX = this->fX, *bM = this->bM, *bY = this->bY;
  const T *mm = this->mm, *gm = this->gm, *mi = this->mi, *ii = this->ii, *md = this->md, *dd = this->dd;

  // Forward sweep; x is X of the previous column at the current read row.
  for (int j = a + 1; j <= s; ++j) {
    const char h = hap[j - 1];
    const T* mPrev = fM + (j - 1) * rows;
    const T* yPrev = fY + (j - 1) * rows;
    T* mCur = fM + j * rows;
    T* yCur = fY + j * rows;
    T x = 0;
    for (int i = 0; i < n; ++i) {
      mCur[i + 1] = this->prior(i, read[i], h) * (mm[i] * mPrev[i] + gm[i] * (x + yPrev[i]));
      x = mi[i] * mPrev[i] + ii[i] * x;
      yCur[i + 1] = md[i] * mPrev[i + 1] + dd[i] * yPrev[i + 1];
    }
    fX[j - 1] = x;
  }

  // Backward sweep; bx is the running backward X of the column.
  const T boundary = this->boundary;
  if (b == 0) {
    T bx = boundary;
    for (int p = n - 1; p >= 0; --p) {
      const T bxNext = bx;
      bM[p] = mi[p] * bxNext;
      bx = ii[p] * bxNext;
      bY[p] = 0;
    }
  }
  for (int c = b + 1; c <= w; ++c) {
    const char h = hap[m - c];
    T* bmCol = bM + c * rows;
    T* byCol = bY + c * rows;
    const T* bmPrev = bM + (c - 1) * rows;
    const T* byPrev = bY + (c - 1) * rows;
    T bx = boundary;
    for (int p = n - 1; p >= 0; --p) {
      const T pr = this->prior(p, read[p], h);
      const T diag = bmPrev[p + 1];
      const T bxNext = bx;
      if (p > 0) {
        bmCol[p] = (diag * pr) * mm[p] + mi[p] * bxNext + md[p - 1] * byPrev[p];
        bx = pr * diag * gm[p] + ii[p] * bxNext;
        byCol[p] = pr * diag * gm[p] + dd[p - 1] * byPrev[p];
      } else {
        bmCol[p] = (diag * pr) * mm[0] + mi[0] * bxNext;
        byCol[p] = pr * diag * gm[0];
      }
    }
  }

  return combineSweeps(n, m, a, s, w, debug);
}

template <typename T>
double EngineHR<T>::combineSweeps(int n, int m, int a, int s, int w, bool debug) {
  struct ColAt {
    int rows;
    size_t operator()(int p, int c) const { return static_cast<size_t>(c) * rows + p; }
  };
  const int rows = this->maxReadLen + 1;
  const int known = std::min(a, this->sumsExtent);
  this->sumsExtent = s;
  return combine<T>(n, m, s, w, this->boundary, EngineBase<T>::log10K, this->maxHapLen, this->fM, this->fX,
                    this->fY, this->bM, this->bY, ColAt{rows}, ColAt{rows}, debug, this->columnSums.data(), known);
}

template class EngineBase<float>;
template class EngineBase<double>;
template class EngineRH<float>;
template class EngineRH<double>;
template class EngineHR<float>;
template class EngineHR<double>;
