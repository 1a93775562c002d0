#include "algo/readproc/baq.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Base code of a folded base: a, c, g, t 0 to 3; n 4.
inline uint8_t foldCode(char c) {
  switch (Baq::foldBase(c)) {
    case 'a': return 0;
    case 'c': return 1;
    case 'g': return 2;
    case 't': return 3;
    default: return 4;
  }
}

}  // namespace

Baq::Baq() { buildEmissionTable(); }

Baq::~Baq() = default;

void Baq::buildEmissionTable() {
  for (int q = 0; q <= kMaxQuality; ++q) {
    const double p = std::pow(10.0, -std::max(q, static_cast<int>(kMinBaq)) / 10.0);
    // The constant as written, not an exact third: the tables of the model were fitted with it.
    emission_[q][0] = 0.33333333333 * p;
    emission_[q][1] = 1.0 - p;
  }
}

// Layout of the working block, in doubles: L forward rows of `rowDoubles` (two values, match
// and insertion, per column; one zero column pads each side of the band so that neighbours
// outside it read as 0), two backward rows, two forward deletion rows and one backward deletion
// row of `rowDoubles / 2`, L scaling factors, then the folded query and reference codes and the
// query's two emission values per base.
void Baq::reserve(size_t rowDoubles, int queryLength, int refLength) {
  const size_t L = static_cast<size_t>(queryLength);
  const size_t R = static_cast<size_t>(refLength);
  const size_t doubles = (L + 2) * rowDoubles + 3 * (rowDoubles / 2) + L + 2 * L +
                         (L + R + sizeof(double) - 1) / sizeof(double);
  if (doubles > workDoubles_) {
    work_.reset(new double[doubles]);
    workDoubles_ = doubles;
  }
}

int Baq::computeBaq(const char* ref, int refLength, const char* query, int queryLength,
                    const uint8_t* quals, int32_t* states, uint8_t* baq) {
  const int L = queryLength;
  const int R = refLength;
  if (L <= 0) return 0;
  if (R <= 0) {
    // Nothing to align to: every band is empty.
    for (int i = 0; i < L; ++i) {
      states[i] = kNoState;
      baq[i] = kMinBaq;
    }
    return 0;
  }

  const int diff = std::abs(R - L);
  const int B = diff > kBandWidth ? diff : std::min(kBandWidth, std::max(R, L));
  const int W = 2 * B + 3;  // columns per row with the two padding columns
  const size_t rowDoubles = 2 * static_cast<size_t>(W);
  reserve(rowDoubles, L, R);

  double* fwd = work_.get();                                    // L rows
  double* bwdA = fwd + static_cast<size_t>(L) * rowDoubles;     // backward row i + 1
  double* bwdB = bwdA + rowDoubles;                             // backward row i
  double* dPrev = bwdB + rowDoubles;                            // W values each
  double* dCur = dPrev + W;
  double* gD = dCur + W;
  double* scale = gD + W;                                       // L
  double* emMatch = scale + L;                                  // L
  double* emMismatch = emMatch + L;                             // L
  uint8_t* qCode = reinterpret_cast<uint8_t*>(emMismatch + L);  // L
  uint8_t* rCode = qCode + L;                                   // R

  for (int i = 0; i < L; ++i) {
    qCode[i] = foldCode(query[i]);
    const int q = std::min(static_cast<int>(quals[i]), kMaxQuality);
    emMismatch[i] = emission_[q][0];
    emMatch[i] = emission_[q][1];
  }
  for (int k = 0; k < R; ++k) rCode[k] = foldCode(ref[k]);

  const double d = kGapOpen, e = kGapExtend;
  const double sM = 1.0 / (2.0 * L + 2.0);
  const double mm = (1 - 2 * d) * (1 - sM), mi = d * (1 - sM), md = d * (1 - sM);
  const double im = (1 - e) * (1 - sM), ii = e * (1 - sM);
  const double dm = 1 - e, dd = e;
  const double ei = 0.25;
  const double mi4 = ei * mi, ii4 = ei * ii;
  const double beginM = (1 - d) / R, beginI = d / R;

  // Emission of query base i against reference base k.
  auto emit = [&](int i, int k) -> double {
    const uint8_t x = qCode[i], y = rCode[k];
    if (x == 4 || y == 4) return 1.0;
    return x == y ? emMatch[i] : emMismatch[i];
  };
  // Band of row i as reference indexes [lo, hi]; column of k is k - i + B + 1 (padded).
  auto bandLo = [&](int i) { return std::max(0, i - B); };
  auto bandHi = [&](int i) { return std::min(R - 1, i + B); };

  // Forward. Each row is scaled to sum 1 as soon as it is complete, so the next row is built
  // from the previous row divided by its scaling factor.
  {
    double* row = fwd;
    std::fill(row, row + rowDoubles, 0.0);
    std::fill(dPrev, dPrev + W, 0.0);
    const int lo = bandLo(0), hi = bandHi(0);
    double sum = 0;
    for (int k = lo; k <= hi; ++k) {
      const int c = k + B + 1;
      row[2 * c] = emit(0, k) * beginM;
      row[2 * c + 1] = ei * beginI;
      sum += row[2 * c] + row[2 * c + 1];
    }
    scale[0] = sum;
    const double inv = 1.0 / sum;
    for (int k = lo; k <= hi; ++k) {
      const int c = k + B + 1;
      row[2 * c] *= inv;
      row[2 * c + 1] *= inv;
    }
  }
  for (int i = 1; i < L; ++i) {
    const double* prev = fwd + static_cast<size_t>(i - 1) * rowDoubles;
    double* row = fwd + static_cast<size_t>(i) * rowDoubles;
    std::fill(row, row + rowDoubles, 0.0);
    std::fill(dCur, dCur + W, 0.0);
    const int lo = bandLo(i), hi = bandHi(i);
    double sum = 0;
    for (int k = lo; k <= hi; ++k) {
      const int c = k - i + B + 1;
      // (i - 1, k - 1) has the same column in the previous row, (i - 1, k) the next one.
      const double m = emit(i, k) * (mm * prev[2 * c] + im * prev[2 * c + 1] + dm * dPrev[c]);
      const double ins = ei * (mi * prev[2 * c + 2] + ii * prev[2 * c + 3]);
      const double del = md * row[2 * c - 2] + dd * dCur[c - 1];
      row[2 * c] = m;
      row[2 * c + 1] = ins;
      dCur[c] = del;
      sum += m + ins + del;
    }
    scale[i] = sum;
    const double inv = 1.0 / sum;
    for (int k = lo; k <= hi; ++k) {
      const int c = k - i + B + 1;
      row[2 * c] *= inv;
      row[2 * c + 1] *= inv;
      dCur[c] *= inv;
    }
    std::swap(dPrev, dCur);
  }
  const double* last = fwd + static_cast<size_t>(L - 1) * rowDoubles;
  double p = 0;
  for (int k = bandLo(L - 1); k <= bandHi(L - 1); ++k) {
    const int c = k - (L - 1) + B + 1;
    p += last[2 * c] * sM + last[2 * c + 1] * sM;
  }

  // Posterior of row i from its forward and (scaled) backward values.
  auto posterior = [&](int i, const double* f, const double* g) {
    double sum = 0, best = -1;
    int32_t state = kNoState;
    for (int k = bandLo(i); k <= bandHi(i); ++k) {
      const int c = k - i + B + 1;
      const double zm = f[2 * c] * g[2 * c];
      if (zm > best) best = zm, state = 4 * k;
      sum += zm;
      const double zi = f[2 * c + 1] * g[2 * c + 1];
      if (zi > best) best = zi, state = 4 * k + 1;
      sum += zi;
    }
    states[i] = state;
    if (state == kNoState || !(sum > 0)) {
      baq[i] = kMinBaq;
      return;
    }
    const double v = -4.343 * std::log(1.0 - best / sum) + 0.499;
    if (!(v < 101.0)) {
      baq[i] = 99;  // above 100, an infinite value included
    } else {
      const int t = static_cast<int>(v);
      baq[i] = static_cast<uint8_t>(t < kMinBaq ? kMinBaq : t);
    }
  };

  // Backward, keeping only rows i + 1 and i.
  double* next = bwdA;
  double* cur = bwdB;
  {
    std::fill(next, next + rowDoubles, 0.0);
    const double v = sM / scale[L - 1] / p;
    for (int k = bandLo(L - 1); k <= bandHi(L - 1); ++k) {
      const int c = k - (L - 1) + B + 1;
      next[2 * c] = v;
      next[2 * c + 1] = v;
    }
    posterior(L - 1, last, next);
  }
  for (int i = L - 2; i >= 0; --i) {
    std::fill(cur, cur + rowDoubles, 0.0);
    std::fill(gD, gD + W, 0.0);
    const double noDeletionInRow0 = i > 0 ? 1.0 : 0.0;
    const int lo = bandLo(i), hi = bandHi(i);
    for (int k = hi; k >= lo; --k) {
      const int c = k - i + B + 1;
      // (i + 1, k + 1) has the same column in the next row, (i + 1, k) the one before.
      const double t = k + 1 < R ? emit(i + 1, k + 1) * next[2 * c] : 0.0;
      const double gi1 = next[2 * c - 1];
      cur[2 * c] = t * mm + mi4 * gi1 + md * gD[c + 1];
      cur[2 * c + 1] = t * im + ii4 * gi1;
      gD[c] = (t * dm + dd * gD[c + 1]) * noDeletionInRow0;
    }
    const double inv = 1.0 / scale[i];
    for (int k = lo; k <= hi; ++k) {
      const int c = k - i + B + 1;
      cur[2 * c] *= inv;
      cur[2 * c + 1] *= inv;
    }
    posterior(i, fwd + static_cast<size_t>(i) * rowDoubles, cur);
    std::swap(next, cur);
  }
  return 0;
}
