// The two sweeps of the pair-HMM engines on vector lanes, for the vector engines
// (pairhmmvector.h). Each instruction set has its own source (pairhmm_sse41.cpp,
// pairhmm_avx.cpp), built with that set's flags alone; it defines the lane types and exports
// one plain entry. The recurrence is written once below over a lane type, inside an anonymous
// namespace so that every instruction-set source keeps its own private copy: a shared inline or
// template copy compiled with wide instructions could be the one the linker keeps for everyone.
//
// Forward values come out bit for bit as the scalar engines compute them (same products, same
// sums); the backward blocks group their products differently and may differ in the last bits.
#pragma once

#include <cstdint>

// One compute's sweeps. Arrays are float or double as the entry's kind says; the lines of a
// matrix are `stride` elements apart (H+1 read-major, R+1 haplotype-major).
struct PairHmmSweeps {
  enum Kind : int32_t { kFloatRH, kDoubleRH, kFloatHR, kDoubleHR };
  Kind kind;
  int32_t n, m;  // read and haplotype length
  int32_t a, b;  // shared prefix and suffix with the previous haplotype
  int32_t s, w;  // split column and backward width
  int32_t stride;
  const char* read;
  const char* hap;
  const void *mm, *gm, *mi, *ii, *md, *dd, *pm, *px;
  void *fM, *fY, *fX, *bM, *bY, *bX;
  double boundary;  // K / H in the engine's precision
  // Working memory of the haplotype-major sweeps, from a 32-byte boundary: kPairHmmStripe
  // elements of the engine's precision and ten arrays of n + 2 kPairHmmStripe rounded up to 8.
  void* scratch;
  // Whether the scratch already holds this read's position arrays, for the forward [0] and the
  // backward [1] column sweeps; the sweeps set them once they have laid the arrays out. The
  // caller clears them whenever the read, its parameters or the scratch change: the callers
  // run one read against many haplotypes, and the arrays depend on the read alone.
  int32_t* positionsBuilt;
};

// The most lanes a vector of the haplotype-major sweeps has (their stripes of columns are one
// vector wide).
constexpr int kPairHmmStripe = 8;

void pairhmm_sse41(const PairHmmSweeps& job);
void pairhmm_avx(const PairHmmSweeps& job);

#if defined(__SSE4_1__)
#include <immintrin.h>

namespace {

// The base bytes of L lanes, one byte per lane in the low bytes of a 128-bit value.
template <int L>
struct LaneBytes {
  static __m128i splatByte(char c) { return _mm_set1_epi8(c); }
  static __m128i bytes(const char* p) {
    if constexpr (L == 8) {
      return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    } else {
      int v = 0;
      for (int k = 0; k < L; ++k) v |= static_cast<int>(static_cast<uint8_t>(p[k])) << (8 * k);
      return _mm_cvtsi32_si128(v);
    }
  }
  // All ones in the bytes whose lane takes the match prior: equal bytes, or either one 'N'.
  static __m128i matchPrior(__m128i r, __m128i h) {
    const __m128i n = _mm_set1_epi8('N');
    return _mm_or_si128(_mm_cmpeq_epi8(r, h), _mm_or_si128(_mm_cmpeq_epi8(r, n), _mm_cmpeq_epi8(h, n)));
  }
};

// V supplies: T, L, Vec, load/store (unaligned), splat, add, mul, bytes(p) (the L bytes at p in
// the low bytes of a 128-bit value) and prior(pm, px, readBytes, hapBytes): per lane pm where
// the two bytes are equal or either is 'N', else px. The diagonal sweeps below also use its
// lane masks and moves (bitXor, bitAnd, pick, blendv, cmpge, match, rotate, shiftRotated,
// reverse, transpose) and kDiagonals: whether the haplotype-major sweeps take the diagonals.
template <class V>
struct Sweeps {
  using T = typename V::T;
  using Vec = typename V::Vec;
  static constexpr int L = V::L;

  int n, m, a, b, s, w, stride;
  const char *read, *hap;
  const T *mm, *gm, *mi, *ii, *md, *dd, *pm, *px;
  T *fM, *fY, *fX, *bM, *bY, *bX;
  T boundary;
  int32_t* positionsBuilt;

  explicit Sweeps(const PairHmmSweeps& j)
      : n(j.n), m(j.m), a(j.a), b(j.b), s(j.s), w(j.w), stride(j.stride), read(j.read), hap(j.hap),
        mm(static_cast<const T*>(j.mm)), gm(static_cast<const T*>(j.gm)), mi(static_cast<const T*>(j.mi)),
        ii(static_cast<const T*>(j.ii)), md(static_cast<const T*>(j.md)), dd(static_cast<const T*>(j.dd)),
        pm(static_cast<const T*>(j.pm)), px(static_cast<const T*>(j.px)), fM(static_cast<T*>(j.fM)),
        fY(static_cast<T*>(j.fY)), fX(static_cast<T*>(j.fX)), bM(static_cast<T*>(j.bM)),
        bY(static_cast<T*>(j.bY)), bX(static_cast<T*>(j.bX)), boundary(static_cast<T>(j.boundary)),
        positionsBuilt(j.positionsBuilt) {}

  T prior(int i, char r, char h) const { return r != h && r != 'N' && h != 'N' ? px[i] : pm[i]; }

  // Haplotype-major forward: one line per column; lanes are consecutive read positions and the
  // insertion value is the chain along the line, run through e[0..L].
  void forwardHR() {
    const int blockEnd = n - n % L;
    for (int j = a + 1; j <= s; ++j) {
      const char h = hap[j - 1];
      const T* mPrev = fM + (j - 1) * stride;  // M(., j-1)
      const T* yPrev = fY + (j - 1) * stride;  // Y(., j-1)
      T* mCur = fM + j * stride;
      T* yCur = fY + j * stride;
      const auto hb = V::splatByte(h);
      T e[L + 1];
      T x = 0;  // X(i, j-1)
      int i = 0;
      for (; i < blockEnd; i += L) {
        const Vec pr = V::prior(V::load(pm + i), V::load(px + i), V::bytes(read + i), hb);
        const Vec mp = V::load(mPrev + i);
        V::store(e + 1, V::mul(V::load(mi + i), mp));
        e[0] = x;
        for (int k = 0; k < L; ++k) e[k + 1] = e[k] * ii[i + k] + e[k + 1];
        const Vec xs = V::load(e);
        V::store(mCur + i + 1,
                 V::mul(pr, V::add(V::mul(V::load(mm + i), mp), V::mul(V::load(gm + i), V::add(xs, V::load(yPrev + i))))));
        V::store(yCur + i + 1, V::add(V::mul(V::load(md + i), V::load(mPrev + i + 1)),
                                      V::mul(V::load(dd + i), V::load(yPrev + i + 1))));
        x = e[L];
      }
      for (; i < n; ++i) {
        mCur[i + 1] = prior(i, read[i], h) * (mm[i] * mPrev[i] + gm[i] * (x + yPrev[i]));
        x = mi[i] * mPrev[i] + ii[i] * x;
        yCur[i + 1] = md[i] * mPrev[i + 1] + dd[i] * yPrev[i + 1];
      }
      fX[j - 1] = x;
    }
  }

  // Haplotype-major backward: blocks from the end of the read down to position
  // ((n-1) mod L) + 1, the rest one at a time; the backward insertion value is the chain.
  void backwardHR() {
    if (b == 0) {
      T bx = boundary;
      for (int p = n - 1; p >= 0; --p) {
        const T bxNext = bx;
        bM[p] = mi[p] * bxNext;
        bx = ii[p] * bxNext;
        bY[p] = 0;
      }
    }
    const int low = (n - 1) % L;
    for (int c = b + 1; c <= w; ++c) {
      const char h = hap[m - c];
      T* bmCol = bM + c * stride;
      T* byCol = bY + c * stride;
      const T* bmPrev = bM + (c - 1) * stride;  // BM(., j+1)
      const T* byPrev = bY + (c - 1) * stride;  // BY(., j+1)
      const auto hb = V::splatByte(h);
      T e[L + 1];
      T bx = boundary;  // BX(p+1, j)
      for (int p = n - L; p > low; p -= L) {
        const Vec pr = V::prior(V::load(pm + p), V::load(px + p), V::bytes(read + p), hb);
        const Vec diag = V::load(bmPrev + p + 1);
        const Vec g = V::mul(V::mul(diag, V::load(gm + p)), pr);
        V::store(e, g);
        e[L] = bx;
        for (int k = L - 1; k >= 0; --k) e[k] = e[k + 1] * ii[p + k] + e[k];
        const Vec byp = V::load(byPrev + p);
        V::store(bmCol + p, V::add(V::mul(V::mul(diag, V::load(mm + p)), pr),
                                   V::add(V::mul(V::load(e + 1), V::load(mi + p)), V::mul(byp, V::load(md + p - 1)))));
        V::store(byCol + p, V::add(g, V::mul(byp, V::load(dd + p - 1))));
        bx = e[0];
      }
      for (int p = low; p >= 0; --p) {
        const T pr = prior(p, read[p], h);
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
  }
};

// Whether a step of the diagonal sweeps needs the checks of a stripe's first and last steps.
template <bool B>
struct Edges {
  static constexpr bool value = B;
};

// The haplotype-major sweeps along anti-diagonals. The haplotype is cut into stripes of L
// consecutive columns; in a stripe, lane g holds one column and step t computes its row t - g
// (forward) or its backward row t - g (backward), so each step fills one anti-diagonal of the
// stripe at once. A lane takes what it needs from the column before it out of its neighbour
// lane (shifted in one lane per step; lane 0 reads the stored column before the stripe) and
// from its own column out of itself. Every cell is computed with the same products and sums, in
// the same grouping, as the column-at-a-time sweeps above: only the order of independent cells
// changes. The stripe's last L diagonals are kept in registers; every L steps they are
// transposed, which leaves each lane's L consecutive rows in one vector: one store into its
// column, as the matrix's column-by-column layout (and the reuse of a shared prefix) wants.
template <class V>
struct Diagonals {
  using T = typename V::T;
  using Vec = typename V::Vec;
  static constexpr int L = V::L;
  static_assert(L <= kPairHmmStripe);

  Sweeps<V>& k;
  int R;         // elements per position array
  int W;         // elements per haplotype line
  T* laneIndex;  // g in lane g
  T* rev;        // the forward sweep's position arrays, its lanes' haplotype codes after them
  T* revB;       // the same for the backward sweep
  T *hapCodes, *inX, *par;  // the read-major sweeps' haplotype codes, X above a stripe, lane values
  Vec lane;      // laneIndex

  explicit Diagonals(Sweeps<V>& sweeps, void* scratch) : k(sweeps) {
    T* p = static_cast<T*>(scratch);
    laneIndex = p, p += kPairHmmStripe;
    for (int g = 0; g < L; ++g) laneIndex[g] = static_cast<T>(g);
    lane = V::load(laneIndex);
    R = (k.n + 2 * kPairHmmStripe + 7) & ~7;
    W = (k.m + 3 * kPairHmmStripe + 7) & ~7;
    rev = p, p += 10 * R;
    revB = p, p += 10 * R;
    hapCodes = p, p += W;
    inX = p, p += W;
    par = p;
  }

  // Stores the lanes q of v whose index first + q lies in lo .. hi; the rest of the span keeps
  // what it holds. Whole vectors: the workspace has room for a span around each matrix.
  void storeWithin(T* at, Vec v, int first, int lo, int hi) const {
    if (first >= lo && first + L - 1 <= hi) {
      V::store(at, v);
      return;
    }
    const Vec keep = V::bitAnd(V::cmpge(lane, V::splat(static_cast<T>(lo - first))),
                               V::cmpge(V::splat(static_cast<T>(hi - first)), lane));
    V::store(at, V::blendv(V::load(at), v, keep));
  }

  // A base as a number lanes compare with; 'N' matches everything, as a NaN under an
  // unordered-or-equal comparison.
  static T code(char c) { return c == 'N' ? static_cast<T>(__builtin_nan("")) : static_cast<T>(static_cast<uint8_t>(c)); }

  // Forward over columns a+1 .. s in stripes of L columns, the other way round: lane g holds
  // column c0 + 1 + g and step t computes its row t - g. A lane takes the column before it from
  // its neighbour lane (shifted in one lane per step; lane 0 from the stored column c0) and the
  // row above from itself. The ring keeps the stripe's last L diagonals; every L steps it is
  // transposed, which leaves each lane's L consecutive rows in one vector: one store into its
  // column. The products and sums are those of the column-at-a-time sweep.
  void forwardColumns() {
    const int a = k.a, s = k.s, n = k.n, rows = k.stride;
    if (s <= a) return;
    // Position x of the read at rev line [L + n - 1 - x]: lane g at step t (position t - 1 - g)
    // reads line index L + n - t + g, so lanes run forward through memory. Lanes outside the
    // read see zero parameters and code -2.
    T *rMM = rev, *rGM = rev + R, *rMI = rev + 2 * R, *rII = rev + 3 * R, *rMD = rev + 4 * R;
    T *rDD = rev + 5 * R, *rPX = rev + 6 * R, *rPD = rev + 7 * R, *rRC = rev + 8 * R, *hc = rev + 9 * R;
    if (!k.positionsBuilt[0]) {
      for (int x = 0; x < R; ++x) {
        const int i = n - 1 - (x - L);
        const bool in = i >= 0 && i < n;
        rMM[x] = in ? k.mm[i] : 0, rGM[x] = in ? k.gm[i] : 0, rMI[x] = in ? k.mi[i] : 0, rII[x] = in ? k.ii[i] : 0;
        rMD[x] = in ? k.md[i] : 0, rDD[x] = in ? k.dd[i] : 0, rPX[x] = in ? k.px[i] : 0;
        rPD[x] = in ? k.pm[i] : 0;
        rRC[x] = in ? code(k.read[i]) : static_cast<T>(-2);
      }
      // The prior's two choices as px and the bits that turn px into pm.
      for (int x = 0; x < R; x += L) V::store(rPD + x, V::bitXor(V::load(rPD + x), V::load(rPX + x)));
      k.positionsBuilt[0] = 1;
    }
    const Vec zero = V::splat(0), top = V::splat(k.boundary);  // M and Y of row 0
    for (int c0 = a; c0 < s; c0 += L) {
      const int lanesUsed = s - c0 < L ? s - c0 : L;
      for (int g = 0; g < L; ++g) hc[g] = g < lanesUsed ? code(k.hap[c0 + g]) : static_cast<T>(-1);
      const Vec hap = V::load(hc);
      const T* leftM = k.fM + c0 * rows;  // column c0, lane 0's left neighbour
      const T* leftY = k.fY + c0 * rows;
      // Step 0: every lane at row 0 or above.
      Vec mPrev = zero, yPrev = top, xAbove = zero, mDiag = zero, yDiag = top;
      Vec ringM[L], ringY[L];
      const int last = n + lanesUsed - 1;
      // One step; the checks for the stripe's first and last L steps only where they can apply.
      auto step = [&](int t, int slot, auto edges) {
        const int at = L + n - t;
        const Vec mLeft = V::shiftRotated(V::rotate(mPrev), V::splat(leftM[t]));  // M(r, c-1)
        const Vec yLeft = V::shiftRotated(V::rotate(yPrev), V::splat(leftY[t]));  // Y(r, c-1)
        const Vec pr = V::pick(V::load(rPX + at), V::load(rPD + at), V::match(V::load(rRC + at), hap));
        Vec mNew = V::mul(pr, V::add(V::mul(V::load(rMM + at), mDiag), V::mul(V::load(rGM + at), V::add(xAbove, yDiag))));
        Vec xNew = V::add(V::mul(V::load(rMI + at), mDiag), V::mul(V::load(rII + at), xAbove));
        Vec yNew = V::add(V::mul(V::load(rMD + at), mLeft), V::mul(V::load(rDD + at), yLeft));
        if constexpr (decltype(edges)::value) {
          if (t < L) {
            // Lanes still above row 1 keep row 0.
            const Vec early = V::cmpge(lane, V::splat(static_cast<T>(t)));
            mNew = V::blendv(mNew, zero, early);
            yNew = V::blendv(yNew, top, early);
            xNew = V::blendv(xNew, zero, early);
          }
          if (t >= n) {
            // X of the read's last row: lane t - n of step t.
            T xs[L];
            V::store(xs, xNew);
            if (t - n < lanesUsed) k.fX[c0 + t - n] = xs[t - n];
          }
        }
        ringM[slot] = mNew, ringY[slot] = yNew;
        mDiag = mLeft, yDiag = yLeft, xAbove = xNew, mPrev = mNew, yPrev = yNew;
      };
      for (int t0 = 1; t0 <= last; t0 += L) {
        if (t0 >= L && t0 + L - 1 < n) {
#pragma GCC unroll 8
          for (int q = 0; q < L; ++q) step(t0 + q, q, Edges<false>());
        } else {
          const int steps = last - t0 + 1 < L ? last - t0 + 1 : L;
          for (int q = 0; q < steps; ++q) step(t0 + q, q, Edges<true>());
        }
        // Steps t0 .. t0 + L - 1: lane g's rows t0 - g .. t0 - g + L - 1 (rows 1 .. n kept).
        V::transpose(ringM);
        V::transpose(ringY);
        T* colM = k.fM + (c0 + 1) * rows + t0;
        T* colY = k.fY + (c0 + 1) * rows + t0;
        if (t0 - lanesUsed + 1 >= 1 && t0 + L - 1 <= n) {
          // Every lane's rows inside the read.
          for (int g = 0; g < lanesUsed; ++g, colM += rows - 1, colY += rows - 1) {
            V::store(colM, ringM[g]);
            V::store(colY, ringY[g]);
          }
        } else {
          for (int g = 0; g < lanesUsed; ++g, colM += rows - 1, colY += rows - 1) {
            storeWithin(colM, ringM[g], t0 - g, 1, n);
            storeWithin(colY, ringY[g], t0 - g, 1, n);
          }
        }
      }
    }
  }

  // The read-major layout swaps the roles: stripes of L read rows, lane g holding row r0 + 1 + g
  // and step t computing its column t - g, so that the transposed ring leaves each lane's L
  // consecutive columns in one vector, one store into its row. A lane takes the row above out
  // of its neighbour lane (lane 0 from the stored row r0, and X from inX, which the stripe's last
  // lane fills for the next stripe) and its own row out of itself. Lanes whose column is at or
  // before the first new one carry the stored values of that column.
  void forwardRows() {
    const int a = k.a, s = k.s, n = k.n, m = k.m, cols = k.stride;
    if (s <= a) return;
    // hapCodes[x] is haplotype position m + L - 1 - x: lane g at step t (position t - 1 - g)
    // reads hapCodes[m + L - t + g]. Only positions a - L .. s + L - 1 are read.
    for (int x = m - s; x <= m + 2 * L - a - 1 && x < W; ++x) {
      const int h = m + L - 1 - x;
      hapCodes[x] = h >= 0 && h < m ? code(k.hap[h]) : static_cast<T>(-1);
    }
    for (int j = a + 1; j <= s + L; ++j) inX[j] = 0;  // X of row 0
    T *mmL = par, *gmL = par + L, *miL = par + 2 * L, *iiL = par + 3 * L, *mdL = par + 4 * L, *ddL = par + 5 * L;
    T *pxL = par + 6 * L, *pdL = par + 7 * L, *rcL = par + 8 * L, *injM = par + 9 * L, *injY = par + 10 * L;
    for (int r0 = 0; r0 < n; r0 += L) {
      const int lanesUsed = n - r0 < L ? n - r0 : L;
      const bool lastStripe = r0 + L >= n;
      for (int g = 0; g < L; ++g) {
        const int i = r0 + g;
        const bool in = g < lanesUsed;
        mmL[g] = in ? k.mm[i] : 0, gmL[g] = in ? k.gm[i] : 0, miL[g] = in ? k.mi[i] : 0, iiL[g] = in ? k.ii[i] : 0;
        mdL[g] = in ? k.md[i] : 0, ddL[g] = in ? k.dd[i] : 0, pxL[g] = in ? k.px[i] : 0, pdL[g] = in ? k.pm[i] : 0;
        rcL[g] = in ? code(k.read[i]) : static_cast<T>(-2);
        injM[g] = in ? k.fM[(i + 1) * cols + a] : 0;
        injY[g] = in ? k.fY[(i + 1) * cols + a] : 0;
      }
      const Vec vmm = V::load(mmL), vgm = V::load(gmL), vmi = V::load(miL), vii = V::load(iiL);
      const Vec vmd = V::load(mdL), vdd = V::load(ddL), vpx = V::load(pxL), vrc = V::load(rcL);
      const Vec vpd = V::bitXor(V::load(pdL), vpx);
      const Vec iM = V::load(injM), iY = V::load(injY);
      const T* upM = k.fM + r0 * cols;  // row r0: row 0, or the previous stripe's last lane
      const T* upY = k.fY + r0 * cols;
      Vec m1 = iM, m2 = iM, y1 = iY, y2 = iY, x1 = V::splat(0);
      Vec ringM[L], ringY[L];
      const int last = s + lanesUsed - 1;
      for (int t = a + 1; t <= last; ++t) {
        const Vec mDiag = V::shiftRotated(V::rotate(m2), V::splat(upM[t - 1]));  // M(r-1, c-1)
        const Vec yDiag = V::shiftRotated(V::rotate(y2), V::splat(upY[t - 1]));  // Y(r-1, c-1)
        const Vec xAbove = V::shiftRotated(V::rotate(x1), V::splat(inX[t]));     // X(r-1, c)
        const Vec pr = V::pick(vpx, vpd, V::match(vrc, V::load(hapCodes + m + L - t)));
        Vec mNew = V::mul(pr, V::add(V::mul(vmm, mDiag), V::mul(vgm, V::add(xAbove, yDiag))));
        const Vec xNew = V::add(V::mul(vmi, mDiag), V::mul(vii, xAbove));
        Vec yNew = V::add(V::mul(vmd, m1), V::mul(vdd, y1));  // Y(r, c-1) chain
        if (t - a < L) {
          const Vec early = V::cmpge(lane, V::splat(static_cast<T>(t - a)));
          mNew = V::blendv(mNew, iM, early);
          yNew = V::blendv(yNew, iY, early);
        }
        // X of the stripe's last lane at column t - lanesUsed + 1: for the next stripe, or the
        // read's last row. The stripe still reads inX past t, which a full stripe has passed.
        const int c = t - lanesUsed + 1;
        if (c > a) {
          T xs[L];
          V::store(xs, xNew);
          if (lastStripe) {
            k.fX[c - 1] = xs[lanesUsed - 1];
          } else {
            inX[c] = xs[lanesUsed - 1];
          }
        }
        const int slot = (t - a - 1) & (L - 1);
        ringM[slot] = mNew, ringY[slot] = yNew;
        m2 = m1, y2 = y1;
        m1 = mNew, y1 = yNew, x1 = xNew;
        if (slot != L - 1 && t != last) continue;
        V::transpose(ringM);
        V::transpose(ringY);
        const int t0 = t - slot;
        for (int g = 0; g < lanesUsed; ++g) {
          const int first = t0 - g;  // columns first .. first + L - 1; a+1 .. s kept
          storeWithin(k.fM + (r0 + 1 + g) * cols + first, ringM[g], first, a + 1, s);
          storeWithin(k.fY + (r0 + 1 + g) * cols + first, ringY[g], first, a + 1, s);
        }
      }
    }
  }

  // Read-major backward: stripes of positions p0, p0 - 1, ..; lane g holds position p0 - g
  // (backward row n - p0 + g) and step t computes its backward column t - g. Columns b+1 ..
  // blockEnd-1 are grouped as the block sweep groups them, the columns after as the
  // one-at-a-time sweep does; position 0 has no deletion term.
  void backwardRows() {
    const int b = k.b, w = k.w, n = k.n, m = k.m, cols = k.stride;
    const int blockEnd = b + 1 + (w - b) - (w - b) % L;
    // hapCodes[x] is haplotype position x - L: lane g at step t (position m - t + g) reads
    // hapCodes[m - t + L + g]. Only positions m - w - L .. m - b + L - 1 are read.
    for (int x = m - w; x <= m - b + 2 * L - 1 && x < W; ++x) {
      const int h = x - L;
      hapCodes[x] = h >= 0 && h < m ? code(k.hap[h]) : static_cast<T>(-1);
    }
    for (int c = b + 1; c <= w + L; ++c) inX[c] = k.boundary;  // X after the end of the read
    T *mmL = par, *gmL = par + L, *miL = par + 2 * L, *iiL = par + 3 * L, *mdL = par + 4 * L, *ddL = par + 5 * L;
    T *pxL = par + 6 * L, *pdL = par + 7 * L, *rcL = par + 8 * L, *injM = par + 9 * L, *injY = par + 10 * L;
    for (int p0 = n - 1; p0 >= 0; p0 -= L) {
      const int lanesUsed = p0 + 1 < L ? p0 + 1 : L;
      const bool lastStripe = p0 - lanesUsed < 0;
      for (int g = 0; g < L; ++g) {
        const int p = p0 - g;
        const bool in = g < lanesUsed;
        mmL[g] = in ? k.mm[p] : 0, gmL[g] = in ? k.gm[p] : 0, miL[g] = in ? k.mi[p] : 0, iiL[g] = in ? k.ii[p] : 0;
        mdL[g] = in && p > 0 ? k.md[p - 1] : 0, ddL[g] = in && p > 0 ? k.dd[p - 1] : 0;
        pxL[g] = in ? k.px[p] : 0, pdL[g] = in ? k.pm[p] : 0;
        rcL[g] = in ? code(k.read[p]) : static_cast<T>(-2);
        injM[g] = in ? k.bM[(n - p) * cols + b] : 0;
        injY[g] = in ? k.bY[(n - p) * cols + b] : 0;
      }
      const Vec vmm = V::load(mmL), vgm = V::load(gmL), vmi = V::load(miL), vii = V::load(iiL);
      const Vec vmd = V::load(mdL), vdd = V::load(ddL), vpx = V::load(pxL), vrc = V::load(rcL);
      const Vec vpd = V::bitXor(V::load(pdL), vpx);
      const Vec iM = V::load(injM), iY = V::load(injY);
      const Vec atStart = V::cmpge(lane, V::splat(static_cast<T>(p0)));  // position 0 (or unused)
      const T* upM = k.bM + (n - p0 - 1) * cols;  // BM(p0+1, .): the end of the read or the last lane
      Vec m1 = iM, m2 = iM, y1 = iY, x1 = V::splat(0);
      Vec ringM[L], ringY[L];
      const int last = w + lanesUsed - 1;
      for (int t = b + 1; t <= last; ++t) {
        const Vec diag = V::shiftRotated(V::rotate(m2), V::splat(upM[t - 1]));  // BM(p+1, j+1)
        const Vec bxNext = V::shiftRotated(V::rotate(x1), V::splat(inX[t]));    // BX(p+1, j)
        const Vec byLeft = y1;                                                     // BY(p, j+1)
        const Vec pr = V::pick(vpx, vpd, V::match(vrc, V::load(hapCodes + m - t + L)));
        const Vec g = V::mul(V::mul(diag, vgm), pr);
        const Vec m0 = V::add(V::mul(V::mul(diag, vmm), pr), V::mul(bxNext, vmi));
        Vec mNew = V::blendv(V::add(V::mul(V::mul(diag, vmm), pr), V::add(V::mul(bxNext, vmi), V::mul(byLeft, vmd))),
                             m0, atStart);
        Vec yNew = V::blendv(V::add(g, V::mul(byLeft, vdd)), g, atStart);
        Vec xNew = V::add(g, V::mul(bxNext, vii));
        if (t >= blockEnd) {
          // Lanes at columns blockEnd .. w: the one-at-a-time grouping.
          const Vec dp = V::mul(diag, pr);
          const Vec g1 = V::mul(dp, vgm);
          const Vec s0 = V::add(V::mul(dp, vmm), V::mul(vmi, bxNext));
          const Vec tail = V::cmpge(V::splat(static_cast<T>(t - blockEnd)), lane);
          mNew = V::blendv(mNew, V::blendv(V::add(s0, V::mul(vmd, byLeft)), s0, atStart), tail);
          yNew = V::blendv(yNew, V::blendv(V::add(g1, V::mul(vdd, byLeft)), g1, atStart), tail);
          xNew = V::blendv(xNew, V::add(g1, V::mul(vii, bxNext)), tail);
        }
        if (t - b < L) {
          const Vec early = V::cmpge(lane, V::splat(static_cast<T>(t - b)));
          mNew = V::blendv(mNew, iM, early);
          yNew = V::blendv(yNew, iY, early);
        }
        const int c = t - lanesUsed + 1;
        if (c > b && !lastStripe) {
          T xs[L];
          V::store(xs, xNew);
          inX[c] = xs[lanesUsed - 1];
        }
        const int slot = (t - b - 1) & (L - 1);
        ringM[slot] = mNew, ringY[slot] = yNew;
        m2 = m1;
        m1 = mNew, y1 = yNew, x1 = xNew;
        if (slot != L - 1 && t != last) continue;
        V::transpose(ringM);
        V::transpose(ringY);
        const int t0 = t - slot;
        for (int q = 0; q < lanesUsed; ++q) {
          const int first = t0 - q;  // backward columns first .. first + L - 1; b+1 .. w kept
          storeWithin(k.bM + (n - p0 + q) * cols + first, ringM[q], first, b + 1, w);
          storeWithin(k.bY + (n - p0 + q) * cols + first, ringY[q], first, b + 1, w);
        }
      }
    }
  }

  // Backward over backward columns b+1 .. w in stripes of L columns: lane g holds backward
  // column c0 + 1 + g and step t computes its backward row t - g (position n - t + g). Positions
  // low+1 .. n-1 are grouped as the block sweep groups them, positions low .. 0 as the
  // one-at-a-time sweep does; the steps where lanes of both kinds meet compute both and choose
  // per lane. Lane g's rows leave the transposed ring reversed, lowest position first.
  void backwardColumns(int low) {
    const int b = k.b, w = k.w, n = k.n, m = k.m, rows = k.stride;
    // Position p at line index L + p (md and dd of p - 1); lanes outside the read see zeros.
    T *pMM = revB, *pGM = revB + R, *pMI = revB + 2 * R, *pII = revB + 3 * R, *pMD = revB + 4 * R;
    T *pDD = revB + 5 * R, *pPX = revB + 6 * R, *pPD = revB + 7 * R, *pRC = revB + 8 * R, *hc = revB + 9 * R;
    if (!k.positionsBuilt[1]) {
      for (int x = 0; x < R; ++x) {
        const int p = x - L;
        const bool in = p >= 0 && p < n;
        pMM[x] = in ? k.mm[p] : 0, pGM[x] = in ? k.gm[p] : 0, pMI[x] = in ? k.mi[p] : 0, pII[x] = in ? k.ii[p] : 0;
        pMD[x] = in && p > 0 ? k.md[p - 1] : 0, pDD[x] = in && p > 0 ? k.dd[p - 1] : 0, pPX[x] = in ? k.px[p] : 0;
        pPD[x] = in ? k.pm[p] : 0;
        pRC[x] = in ? code(k.read[p]) : static_cast<T>(-2);
      }
      for (int x = 0; x < R; x += L) V::store(pPD + x, V::bitXor(V::load(pPD + x), V::load(pPX + x)));
      k.positionsBuilt[1] = 1;
    }
    const Vec zero = V::splat(0), end = V::splat(k.boundary);  // BM, BX after the read; BY is 0
    for (int c0 = b; c0 < w; c0 += L) {
      const int lanesUsed = w - c0 < L ? w - c0 : L;
      for (int g = 0; g < L; ++g) hc[g] = g < lanesUsed ? code(k.hap[m - c0 - 1 - g]) : static_cast<T>(-1);
      const Vec hap = V::load(hc);
      const T* leftM = k.bM + c0 * rows;  // column c0, lane 0's neighbour
      const T* leftY = k.bY + c0 * rows;
      Vec mPrev = end, yPrev = zero, bxNext = end, diag = end;
      Vec ringM[L], ringY[L];
      const int last = n + lanesUsed - 1;
      // One step; the checks for the stripe's first L steps and its steps from position low down
      // only where they can apply.
      auto step = [&](int t, int slot, auto edges) {
        const int at = L + n - t;
        const Vec mLeft = V::shiftRotated(V::rotate(mPrev), V::splat(leftM[n - t]));  // BM(p, j+1)
        const Vec byp = V::shiftRotated(V::rotate(yPrev), V::splat(leftY[n - t]));    // BY(p, j+1)
        const Vec pr = V::pick(V::load(pPX + at), V::load(pPD + at), V::match(V::load(pRC + at), hap));
        const Vec mm = V::load(pMM + at), gm = V::load(pGM + at), mi = V::load(pMI + at), ii = V::load(pII + at);
        const Vec md = V::load(pMD + at), dd = V::load(pDD + at);
        const Vec g = V::mul(V::mul(diag, gm), pr);
        Vec mNew = V::add(V::mul(V::mul(diag, mm), pr), V::add(V::mul(bxNext, mi), V::mul(byp, md)));
        Vec yNew = V::add(g, V::mul(byp, dd));
        Vec xNew = V::add(V::mul(bxNext, ii), g);
        if (decltype(edges)::value && t >= n - low) {
          // Lanes at positions low .. 0 (lane g at position n - t + g): the one-at-a-time grouping,
          // without the deletion term at position 0 (and below, where nothing is kept).
          const Vec dp = V::mul(diag, pr);
          const Vec g1 = V::mul(dp, gm);
          const Vec m0 = V::add(V::mul(dp, mm), V::mul(mi, bxNext));
          const Vec atStart = V::cmpge(V::splat(static_cast<T>(t - n)), lane);
          const Vec rest = V::cmpge(V::splat(static_cast<T>(low - n + t)), lane);
          mNew = V::blendv(mNew, V::blendv(V::add(m0, V::mul(md, byp)), m0, atStart), rest);
          yNew = V::blendv(yNew, V::blendv(V::add(g1, V::mul(dd, byp)), g1, atStart), rest);
          xNew = V::blendv(xNew, V::add(g1, V::mul(ii, bxNext)), rest);
        }
        if (decltype(edges)::value && t < L) {
          // Lanes still at or after the end of the read keep its values.
          const Vec early = V::cmpge(lane, V::splat(static_cast<T>(t)));
          mNew = V::blendv(mNew, end, early);
          yNew = V::blendv(yNew, zero, early);
          xNew = V::blendv(xNew, end, early);
        }
        ringM[slot] = mNew, ringY[slot] = yNew;
        diag = mLeft, bxNext = xNew, mPrev = mNew, yPrev = yNew;
      };
      for (int t0 = 1; t0 <= last; t0 += L) {
        if (t0 >= L && t0 + L - 1 < n - low) {
#pragma GCC unroll 8
          for (int q = 0; q < L; ++q) step(t0 + q, q, Edges<false>());
        } else {
          const int steps = last - t0 + 1 < L ? last - t0 + 1 : L;
          for (int q = 0; q < steps; ++q) step(t0 + q, q, Edges<true>());
        }
        // Steps t0 .. t0 + L - 1: lane g's positions n - t0 + g down to n - t0 + g - L + 1.
        V::transpose(ringM);
        V::transpose(ringY);
        T* colM = k.bM + (c0 + 1) * rows + n - t0 - L + 1;
        T* colY = k.bY + (c0 + 1) * rows + n - t0 - L + 1;
        if (n - t0 - L + 1 >= 0 && n - t0 + lanesUsed - 1 <= n - 1) {
          // Every lane's positions inside the read.
          for (int q = 0; q < lanesUsed; ++q, colM += rows + 1, colY += rows + 1) {
            V::store(colM, V::reverse(ringM[q]));
            V::store(colY, V::reverse(ringY[q]));
          }
        } else {
          for (int q = 0; q < lanesUsed; ++q, colM += rows + 1, colY += rows + 1) {
            const int lowest = n - t0 + q - L + 1;
            storeWithin(colM, V::reverse(ringM[q]), lowest, 0, n - 1);
            storeWithin(colY, V::reverse(ringY[q]), lowest, 0, n - 1);
          }
        }
      }
    }
  }
};

template <class V>
void runDiagonals(Sweeps<V>& k, void* scratch) {
  using T = typename V::T;
  Diagonals<V> d(k, scratch);
  d.forwardColumns();
  // Backward: column 0 (after the haplotype) when nothing is shared at the end, then the
  // stripes of columns along anti-diagonals.
  const int n = k.n;
  if (k.b == 0) {
    T bx = k.boundary;
    for (int p = n - 1; p >= 0; --p) {
      const T bxNext = bx;
      k.bM[p] = k.mi[p] * bxNext;
      bx = k.ii[p] * bxNext;
      k.bY[p] = 0;
    }
  }
  if (k.w > k.b) d.backwardColumns((n - 1) % V::L);
}

template <class V>
void runRowDiagonals(Sweeps<V>& k, void* scratch) {
  using T = typename V::T;
  Diagonals<V> d(k, scratch);
  d.forwardRows();
  // Backward: column 0 (after the haplotype) when nothing is shared at the end, then the
  // stripes of positions along anti-diagonals.
  const int n = k.n, cols = k.stride;
  if (k.b == 0) {
    T bx = k.boundary;
    for (int p = n - 1; p >= 0; --p) {
      const T bxNext = bx;
      k.bM[(n - p) * cols] = k.mi[p] * bxNext;
      bx = k.ii[p] * bxNext;
      k.bY[(n - p) * cols] = 0;
    }
  }
  if (k.w > k.b) d.backwardRows();
}

template <class V>
void runSweeps(const PairHmmSweeps& job, bool readMajor) {
  Sweeps<V> k(job);
  if (readMajor) {
    runRowDiagonals<V>(k, job.scratch);
    return;
  }
  if constexpr (!V::kDiagonals) {
    k.forwardHR();
    k.backwardHR();
    return;
  } else {
    runDiagonals<V>(k, job.scratch);
  }
}

}  // namespace
#endif
