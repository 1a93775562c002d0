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
// outside it read as 0), two backward rows, two forward deletion rows of `rowDoubles / 2`, L
// scaling factors, the query's two emission values per base, then the folded query and
// reference codes (and an end marker).
void Baq::reserve(size_t rowDoubles, int queryLength, int refLength) {
  const size_t L = static_cast<size_t>(queryLength);
  const size_t R = static_cast<size_t>(refLength);
  const size_t doubles = (L + 2) * rowDoubles + 2 * (rowDoubles / 2) + L + 2 * L +
                         (L + R + 1 + sizeof(double) - 1) / sizeof(double);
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
  double* scale = dCur + W;                                     // L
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
  rCode[R] = 5;

  const double d = kGapOpen, e = kGapExtend;
  const double sM = 1.0 / (2.0 * L + 2.0);
  const double mm = (1 - 2 * d) * (1 - sM), mi = d * (1 - sM), md = d * (1 - sM);
  const double im = (1 - e) * (1 - sM), ii = e * (1 - sM);
  const double dm = 1 - e, dd = e;
  const double ei = 0.25;
  const double mi4 = ei * mi, ii4 = ei * ii;
  const double beginM = (1 - d) / R, beginI = d / R;

  // Emissions of query base i by reference code: 0 to 3 the bases, 4 N (matches anything), 5
  // the end of the window (no cell there).
  auto rowEmissions = [&](int i, double em[6]) {
    const uint8_t x = qCode[i];
    for (int y = 0; y < 4; ++y) em[y] = x == 4 ? 1.0 : x == y ? emMatch[i] : emMismatch[i];
    em[4] = 1.0;
    em[5] = 0.0;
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
    double em[6];
    rowEmissions(0, em);
    const int lo = bandLo(0), hi = bandHi(0);
    double sum = 0;
    for (int k = lo; k <= hi; ++k) {
      const int c = k + B + 1;
      row[2 * c] = em[rCode[k]] * beginM;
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
    double em[6];
    rowEmissions(i, em);
    const int lo = bandLo(i), hi = bandHi(i);
    double sum = 0;
    // The deletion chain runs along the row; its previous cell stays in registers.
    double mLeft = 0, dLeft = 0;
    for (int k = lo; k <= hi; ++k) {
      const int c = k - i + B + 1;
      // (i - 1, k - 1) has the same column in the previous row, (i - 1, k) the next one.
      const double m = em[rCode[k]] * (mm * prev[2 * c] + im * prev[2 * c + 1] + dm * dPrev[c]);
      const double ins = ei * (mi * prev[2 * c + 2] + ii * prev[2 * c + 3]);
      const double del = md * mLeft + dd * dLeft;
      row[2 * c] = m;
      row[2 * c + 1] = ins;
      dCur[c] = del;
      sum += m + ins + del;
      mLeft = m;
      dLeft = del;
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

  // Posterior of one row from its forward and (scaled) backward values, cell by cell in
  // increasing k: the sum of all products and the first largest one.
  struct Posterior {
    double sum = 0, best = -1;
    int32_t state = kNoState;
    void add(int k, const double* f, const double* g, int c) {
      const double zm = f[2 * c] * g[2 * c];
      if (zm > best) best = zm, state = 4 * k;
      sum += zm;
      const double zi = f[2 * c + 1] * g[2 * c + 1];
      if (zi > best) best = zi, state = 4 * k + 1;
      sum += zi;
    }
  };
  auto finish = [&](int i, const Posterior& post) {
    states[i] = post.state;
    if (post.state == kNoState || !(post.sum > 0)) {
      baq[i] = kMinBaq;
      return;
    }
    const double v = -4.343 * std::log(1.0 - post.best / post.sum) + 0.499;
    if (!(v < 101.0)) {
      baq[i] = 99;  // above 100, an infinite value included
    } else {
      const int t = static_cast<int>(v);
      baq[i] = static_cast<uint8_t>(t < kMinBaq ? kMinBaq : t);
    }
  };
  auto rowPosterior = [&](int i, const double* g) {
    const double* f = fwd + static_cast<size_t>(i) * rowDoubles;
    Posterior post;
    for (int k = bandLo(i); k <= bandHi(i); ++k) post.add(k, f, g, k - i + B + 1);
    finish(i, post);
  };

  // Backward, keeping only rows i + 1 and i. The posterior of row i + 1 is taken in the same
  // pass as row i: both are chains of dependent additions, and interleaved they overlap.
  double* next = bwdA;
  double* cur = bwdB;
  std::fill(next, next + rowDoubles, 0.0);
  {
    const double v = sM / scale[L - 1] / p;
    for (int k = bandLo(L - 1); k <= bandHi(L - 1); ++k) {
      const int c = k - (L - 1) + B + 1;
      next[2 * c] = v;
      next[2 * c + 1] = v;
    }
  }
  for (int i = L - 2; i >= 0; --i) {
    std::fill(cur, cur + rowDoubles, 0.0);
    double em[6];
    rowEmissions(i + 1, em);
    // The forward pass starts without deletions (row 0 has none), so the backward pass must
    // end without them: a deletion between the first two query bases has no forward weight.
    const double deletions = i > 0 ? 1.0 : 0.0;
    const int lo = bandLo(i), hi = bandHi(i);
    const int nextLo = bandLo(i + 1), nextHi = bandHi(i + 1);
    const double* nextF = fwd + static_cast<size_t>(i + 1) * rowDoubles;
    Posterior post;
    double dRight = 0;
    const int cells = hi - lo + 1, nextCells = nextHi - nextLo + 1;
    for (int n = 0; n < std::max(cells, nextCells); ++n) {
      if (n < cells) {
        const int k = hi - n;
        const int c = k - i + B + 1;
        // (i + 1, k + 1) has the same column in the next row, (i + 1, k) the one before. Past
        // the window's end the emission is 0.
        const double t = em[rCode[k + 1]] * next[2 * c];
        const double gi1 = next[2 * c - 1];
        cur[2 * c] = t * mm + mi4 * gi1 + md * dRight;
        cur[2 * c + 1] = t * im + ii4 * gi1;
        dRight = (t * dm + dd * dRight) * deletions;
      }
      if (n < nextCells) {
        const int k = nextLo + n;
        post.add(k, nextF, next, k - (i + 1) + B + 1);
      }
    }
    finish(i + 1, post);
    const double inv = 1.0 / scale[i];
    for (int k = lo; k <= hi; ++k) {
      const int c = k - i + B + 1;
      cur[2 * c] *= inv;
      cur[2 * c + 1] *= inv;
    }
    std::swap(next, cur);
  }
  rowPosterior(0, next);
  return 0;
}
