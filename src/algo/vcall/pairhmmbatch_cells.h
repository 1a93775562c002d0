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

#include <cstddef>
#include <cstdint>

#include "algo/vcall/pairhmmbatch_kernel.h"

namespace {

// The 256-bit types every kernel file has; a file with wider registers adds its own, with a
// MaskFor of it. The cells below are written over the vector type V, one lane per read.
typedef float VF __attribute__((vector_size(32)));
typedef int32_t VI __attribute__((vector_size(32)));
template <typename V>
struct MaskFor;
template <>
struct MaskFor<VF> {
  typedef VI type;
};
template <typename V>
constexpr int kLanesOf = static_cast<int>(sizeof(V) / sizeof(float));

// Plain helpers of our own: a kernel file may not instantiate library templates, whose copy
// built with its wide instructions could become the one every other file calls.
inline int smaller(int a, int b) { return a < b ? a : b; }
template <bool B>
struct Flag {
  static constexpr bool value = B;
};

// Lanes per line, one register's worth: each kernel file sets kLineLanes before it includes
// this file, and the batch lays its lines out to match the kernel it runs.
constexpr int S = kLineLanes;
static_assert(S <= kPairHmmBatchLanes);
// A matrix row is the M line then the Y line, so that one pointer reaches both.
constexpr size_t kRowStep = 2 * S;

// A vector of type V from p, whatever p's alignment.
template <typename V, typename T>
inline V loadVector(const T* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <typename V>
inline void st(float* p, V v) {
  __builtin_memcpy(p, &v, sizeof v);
}
template <typename V>
inline V splat(float v) {
  return V{} + v;
}
// Each lane's own number, 0 to the line's lanes less one.
template <typename M>
inline M lanePositions() {
  M v;
  for (int g = 0; g < kLanesOf<M>; ++g) v[g] = g;
  return v;
}

// The priors of lines from..to for haplotype byte `h`: pm where the read base (code) is h, else
// pxN (which is pm itself where the read base is 'N').
template <typename V>
inline void fillPriors(float* out, char h, const int32_t* codes, const float* pm, const float* pxN, int from,
                       int to) {
  typedef typename MaskFor<V>::type M;
  const M code = M{} + static_cast<int32_t>(static_cast<uint8_t>(h));
  for (int i = from; i <= to; ++i) {
    const size_t at = static_cast<size_t>(i) * S;
    st(out + at, loadVector<M>(codes + at) == code ? loadVector<V>(pm + at) : loadVector<V>(pxN + at));
  }
}

// By haplotype byte: 0 to 3 for A, C, G and T, 4 for N, 5 for any other. The bases of a
// haplotype follow no pattern a branch could learn, so a column's table is chosen without one.
struct BaseKinds {
  uint8_t of[256];
  constexpr BaseKinds() : of() {
    for (int i = 0; i < 256; ++i) of[i] = 5;
    of['A'] = 0, of['C'] = 1, of['G'] = 2, of['T'] = 3, of['N'] = 4;
  }
};
constexpr BaseKinds kBaseKinds{};

// One haplotype column of a sweep: the prior of each line for its base (pm where the bases
// agree or either is 'N', else px). The batch holds the priors of A, C, G and T; an 'N' takes pm
// itself, and any other byte gets its priors worked out here, into scratch table `slot`.
struct Column {
  const float* prior;

  template <typename V>
  static Column make(char h, const float* tables, float* scratch, size_t lines, const int32_t* codes,
                     const float* pm, const float* pxN, int from, int to, int slot) {
    const unsigned kind = kBaseKinds.of[static_cast<uint8_t>(h)];
    if (kind < 5) return Column{kind == 4 ? pm : tables + kind * lines * S};
    float* own = scratch + slot * lines * S;
    fillPriors<V>(own, h, codes, pm, pxN, from, to);
    return Column{own};
  }
  template <typename V>
  static Column forward(const PairHmmBatchJob& k, char h, int slot) {
    return make<V>(h, k.fprior, k.scratch, static_cast<size_t>(k.rows), k.fcode, k.fpm, k.fpxN, 0, k.maxN - 1, slot);
  }
  template <typename V>
  static Column backward(const PairHmmBatchJob& k, char h, int slot) {
    return make<V>(h, k.bprior, k.scratch, static_cast<size_t>(k.rows), k.bcode, k.bpm, k.bpxN, 1, k.maxN, slot);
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

// Whether the second column of a pair keeps the transitions the first one took a step before
// in registers (the compiler cannot know that the stores into the matrices leave the job's
// arrays alone, so it would load them again): with 32 vector registers (AVX-512) they fit; with
// 16 (AVX2) they would push the pair's own values out to memory, so the second column loads
// them again from the cache.
template <typename V>
constexpr bool kKeepLines = sizeof(V) == 64;

// The forward transitions of one line.
template <typename V>
struct ForwardLine {
  V mm, gm, mi, ii, md, dd;
  ForwardLine(const PairHmmBatchJob& k, size_t at)
      : mm(loadVector<V>(k.fmm + at)), gm(loadVector<V>(k.fgm + at)), mi(loadVector<V>(k.fmi + at)),
        ii(loadVector<V>(k.fii + at)), md(loadVector<V>(k.fmd + at)), dd(loadVector<V>(k.fdd + at)) {}
};

// Forward cell of read position i (line at, row i + 1), its transitions in `p`.
template <typename V>
__attribute__((always_inline)) inline void forwardMath(const ForwardLine<V>& p, const Column& c, size_t at, V mp,
                                                      V yp, V mp1, V yp1, V& x, V& m, V& y) {
  forwardArith(loadVector<V>(c.prior + at), p.mm, p.gm, p.mi, p.ii, p.md, p.dd, mp, yp, mp1, yp1, x, m, y);
}

// Keeps X of read position i in the lanes whose last position (`last`) it is: the final sum
// needs X of each lane's last row only, so the rows' X never go to memory.
template <typename V, typename VMask>
__attribute__((always_inline)) inline void keepEnd(VMask last, int i, V x, V& xEnd) {
  xEnd = (VMask{} + i) == last ? x : xEnd;
}

// The same with the previous column's lines from memory, storing the cell.
template <typename V, typename M>
__attribute__((always_inline)) inline void forwardCell(const PairHmmBatchJob& k, const Column& c,
                                                      const float* mPrev, const float* yPrev, float* mCur,
                                                      float* yCur, int i, V& x, M last, V& xEnd) {
  const size_t at = static_cast<size_t>(i) * S, row = static_cast<size_t>(i) * kRowStep;
  V m, y;
  forwardMath(ForwardLine<V>(k, at), c, at, loadVector<V>(mPrev + row), loadVector<V>(yPrev + row),
              loadVector<V>(mPrev + row + kRowStep), loadVector<V>(yPrev + row + kRowStep), x, m, y);
  st(mCur + row + kRowStep, m);
  st(yCur + row + kRowStep, y);
  keepEnd(last, i, x, xEnd);
}

// Each lane's last read position (-1 for lanes without a read).
template <typename V>
inline typename MaskFor<V>::type lastPositions(const PairHmmBatchJob& k) {
  return loadVector<typename MaskFor<V>::type>(k.n) - 1;
}

// The first row at which some lane of V's width ends (maxN when none does): the rows before
// it need not keep X.
template <typename V>
inline int firstEndRow(const PairHmmBatchJob& k) {
  int first = k.maxN;
  for (int g = 0; g < kLanesOf<V>; ++g) {
    if (k.n[g] > 0 && k.n[g] - 1 < first) first = k.n[g] - 1;
  }
  return first;
}

// The M and Y lines of columns c - 1, c and c + 1 of a sweep's matrices (M at `m`, Y one line
// after). Y is worked out from M here, so that the compiler keeps one pointer for both.
struct ThreeColumns {
  const float *m0, *y0;
  float *m1, *y1, *m2, *y2;
  ThreeColumns(float* m, int c, size_t col)
      : m0(m + (c - 1) * col), y0(m0 + S), m1(m + c * col), y1(m1 + S), m2(m + (c + 1) * col), y2(m2 + S) {}
};

// Row 0 of a forward column (M and Y at m and y), written as the sweep starts the column:
// before the first base, only deletions lead in.
template <typename V>
inline void forwardTop(const PairHmmBatchJob& k, float* m, float* y) {
  st(m, V{});
  st(y, splat<V>(k.boundary));
}

// Backward row 0 of a backward column: after the last base, only the end of the read follows.
template <typename V>
inline void backwardTop(const PairHmmBatchJob& k, float* m, float* y) {
  st(m, splat<V>(k.boundary));
  st(y, V{});
}

// What the final sum takes from forward column j (M at `m`), while the column is at hand: the
// path ends, M of the row after each lane's read plus X of its last row (xEnd, zero in lanes
// without a read).
template <typename V>
inline void forwardEnds(const PairHmmBatchJob& k, int j, V xEnd, const float* m) {
  float* ends = k.fEnd + static_cast<size_t>(j - 1) * S;
  for (int g = 0; g < kLanesOf<V>; ++g) ends[g] = m[static_cast<size_t>(k.n[g]) * kRowStep + g] + xEnd[g];
}

// What the final sum takes from backward column c (BY at `y`): BY of position 0.
template <typename V>
inline void backwardEnds(const PairHmmBatchJob& k, int c, const float* y) {
  float* ends = k.bEnd + static_cast<size_t>(c) * S;
  for (int g = 0; g < kLanesOf<V>; ++g) ends[g] = y[static_cast<size_t>(k.n[g]) * kRowStep + g];
}

// Read positions per tile of the paired sweeps. A pair of columns runs one tile of rows, then
// the next pair the same tile, and so on; only then the next tile. The tile's transitions and
// priors, and the previous column's cells, stay in the first-level cache for every pair,
// instead of streaming in again from further away for each pair of columns.
constexpr int kTileRows = 32;

// The height of the tiles over `rows` rows: at most kTileRows, and even, so that no tile is
// left with a row or two.
inline int tileHeight(int rows) {
  const int tiles = (rows + kTileRows - 1) / kTileRows;
  return tiles > 0 ? (rows + tiles - 1) / tiles : 1;
}

// Columns go in pairs, the second one row behind the first: the two X chains are independent,
// so neither waits on the other's latency, and the second column takes the first one's M and Y
// from registers. Within a tile the first column starts alone and the second ends alone, so
// that each covers the tile's positions whole. What a pair carries from one tile to the next
// (X of the last position and X of each lane's last position, both columns) waits in the
// job's carry lines. The sweeps work on a copy of the job: stores into the matrices cannot
// change a local's pointers, so they stay in registers instead of being read again after every
// store. Forward columns from `first` on.
template <typename V>
inline void forward(const PairHmmBatchJob& job, int first) {
  typedef typename MaskFor<V>::type M;
  const PairHmmBatchJob k = job;
  const int maxN = k.maxN;
  const size_t col = static_cast<size_t>(k.rows) * kRowStep;
  const M last = lastPositions<V>(k);
  // No lane ends before row firstEnd, so the steps before it keep no X.
  const int firstEnd = firstEndRow<V>(k);
  const int pairs = (k.s - first + 1) / 2;
  const int height = tileHeight(maxN);
  for (int i0 = 0; i0 < maxN; i0 += height) {
    const int i1 = smaller(maxN, i0 + height);
    for (int p = 0; p < pairs; ++p) {
      const int j = first + 2 * p;
      const Column c0 = Column::forward<V>(k, k.hap[j - 1], 0), c1 = Column::forward<V>(k, k.hap[j], 1);
      const ThreeColumns t(k.fM, j, col);
      float* carried = k.carry + static_cast<size_t>(4 * p) * S;
      V x0 = V{}, x1 = V{}, e0 = V{}, e1 = V{};
      if (i0 == 0) {
        forwardTop<V>(k, t.m1, t.y1);
        forwardTop<V>(k, t.m2, t.y2);
      } else {
        x0 = loadVector<V>(carried), x1 = loadVector<V>(carried + S);
        e0 = loadVector<V>(carried + 2 * S), e1 = loadVector<V>(carried + 3 * S);
      }
      forwardCell(k, c0, t.m0, t.y0, t.m1, t.y1, i0, x0, last, e0);
      // Column j - 1 at row i for the first column; column j at rows i - 1 and i for the second.
      const size_t top = static_cast<size_t>(i0) * kRowStep;
      V mp = loadVector<V>(t.m0 + top + kRowStep), yp = loadVector<V>(t.y0 + top + kRowStep);
      V mq = loadVector<V>(t.m1 + top), yq = loadVector<V>(t.y1 + top), mq1 = loadVector<V>(t.m1 + top + kRowStep),
        yq1 = loadVector<V>(t.y1 + top + kRowStep);
      ForwardLine<V> above(k, static_cast<size_t>(i0) * S);
      auto step = [&](int i, auto ends) __attribute__((always_inline)) {
        const size_t at = static_cast<size_t>(i) * S, row = static_cast<size_t>(i) * kRowStep;
        const V mp1 = loadVector<V>(t.m0 + row + kRowStep), yp1 = loadVector<V>(t.y0 + row + kRowStep);
        const ForwardLine<V> line(k, at);
        V m0, y0, m1, y1;
        forwardMath(line, c0, at, mp, yp, mp1, yp1, x0, m0, y0);
        forwardMath(kKeepLines<V> ? above : ForwardLine<V>(k, at - S), c1, at - S, mq, yq, mq1, yq1, x1, m1, y1);
        if constexpr (kKeepLines<V>) above = line;
        st(t.m1 + row + kRowStep, m0);
        st(t.y1 + row + kRowStep, y0);
        st(t.m2 + row, m1);
        st(t.y2 + row, y1);
        if constexpr (decltype(ends)::value) {
          keepEnd(last, i, x0, e0);
          keepEnd(last, i - 1, x1, e1);
        }
        mp = mp1, yp = yp1;
        mq = mq1, yq = yq1, mq1 = m0, yq1 = y0;
      };
      int i = i0 + 1;
      // Row i - 1 of the second column ends no lane while i - 1 < firstEnd, nor row i of the
      // first while i < firstEnd.
      for (; i < smaller(firstEnd, i1); ++i) step(i, Flag<false>{});
      for (; i < i1; ++i) step(i, Flag<true>{});
      forwardCell(k, c1, t.m1, t.y1, t.m2, t.y2, i1 - 1, x1, last, e1);
      if (i1 < maxN) {
        st(carried, x0), st(carried + S, x1), st(carried + 2 * S, e0), st(carried + 3 * S, e1);
      } else {
        forwardEnds(k, j, e0, t.m1);
        forwardEnds(k, j + 1, e1, t.m2);
      }
    }
  }
  const int j = first + 2 * pairs;
  if (j <= k.s) {
    const Column c0 = Column::forward<V>(k, k.hap[j - 1], 0);
    forwardTop<V>(k, k.fM + j * col, k.fM + S + j * col);
    V x = V{}, e = V{};
    for (int i = 0; i < maxN; ++i) {
      forwardCell(k, c0, k.fM + (j - 1) * col, k.fM + S + (j - 1) * col, k.fM + j * col, k.fM + S + j * col, i, x,
                  last, e);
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

// The backward transitions of one line, and with kMasks its grouping masks, kept in registers
// for the second column of a pair as in the forward sweep.
template <typename V>
struct BackwardLine {
  typedef typename MaskFor<V>::type M;
  V mm, gm, mi, ii, md, dd;
  M block{}, start{};
  template <bool kMasks>
  static BackwardLine load(const PairHmmBatchJob& k, size_t at) {
    BackwardLine p;
    p.mm = loadVector<V>(k.bmm + at), p.gm = loadVector<V>(k.bgm + at), p.mi = loadVector<V>(k.bmi + at);
    p.ii = loadVector<V>(k.bii + at), p.md = loadVector<V>(k.bmd + at), p.dd = loadVector<V>(k.bdd + at);
    if constexpr (kMasks) p.block = loadVector<M>(k.block + at), p.start = loadVector<M>(k.start + at);
    return p;
  }
};

// Backward cell of backward row r (line at), its transitions in `p`. Rows where every lane
// groups as the engine's blocks skip the other grouping.
template <bool kBlockOnly, typename V>
__attribute__((always_inline)) inline void backwardMath(const BackwardLine<V>& p, const Column& c, size_t at, V diag,
                                                       V byp, V& bx, V& m, V& y) {
  backwardArith<kBlockOnly>(loadVector<V>(c.prior + at), p.mm, p.gm, p.mi, p.ii, p.md, p.dd, diag, byp, p.block,
                            p.start, bx, m, y);
}

// Backward cell of row r with the previous column from memory, storing the cell.
template <typename V>
__attribute__((always_inline)) inline void backwardCell(const PairHmmBatchJob& k, const Column& c,
                                                       const float* mPrev, const float* yPrev, float* mCur,
                                                       float* yCur, int r, V& bx, int blockRows) {
  const size_t at = static_cast<size_t>(r) * S, row = static_cast<size_t>(r) * kRowStep;
  const V diag = loadVector<V>(mPrev + row - kRowStep), byp = loadVector<V>(yPrev + row);
  V m, y;
  if (r < blockRows) {
    backwardMath<true>(BackwardLine<V>::template load<false>(k, at), c, at, diag, byp, bx, m, y);
  } else {
    backwardMath<false>(BackwardLine<V>::template load<true>(k, at), c, at, diag, byp, bx, m, y);
  }
  st(mCur + row, m);
  st(yCur + row, y);
}

// One step of a backward pair: the first column at row r from memory, the second at row r - 1
// from column c's BM at row r - 2 (mq) and BY at row r - 1 (yq), which the first made before,
// with the line the first took then (`above`, where kKeepLines). kBlockOnly: both rows group as
// blocks in every lane; otherwise row r does not, and row r - 1 does when it is before blockRows.
template <bool kBlockOnly, typename V>
__attribute__((always_inline)) inline void backwardStep(const PairHmmBatchJob& k, const Column& c0, const Column& c1,
                                                       const ThreeColumns& t, int r, V& bx0, V& bx1, V& mq, V& mq1,
                                                       V& yq, BackwardLine<V>& above, int blockRows) {
  const size_t at = static_cast<size_t>(r) * S, row = static_cast<size_t>(r) * kRowStep;
  const BackwardLine<V> line = BackwardLine<V>::template load<!kBlockOnly>(k, at);
  const V diag = loadVector<V>(t.m0 + row - kRowStep), byp = loadVector<V>(t.y0 + row);
  const BackwardLine<V> second =
      kKeepLines<V> ? above : BackwardLine<V>::template load<!kBlockOnly>(k, at - S);
  V m0, y0, m1, y1;
  backwardMath<kBlockOnly>(line, c0, at, diag, byp, bx0, m0, y0);
  if (kBlockOnly || r - 1 < blockRows) {
    backwardMath<true>(second, c1, at - S, mq, yq, bx1, m1, y1);
  } else {
    backwardMath<false>(second, c1, at - S, mq, yq, bx1, m1, y1);
  }
  if constexpr (kKeepLines<V>) above = line;
  st(t.m1 + row, m0);
  st(t.y1 + row, y0);
  st(t.m2 + row - kRowStep, m1);
  st(t.y2 + row - kRowStep, y1);
  mq = mq1, mq1 = m0, yq = y0;
}

// Backward column 0, after the haplotype, when none of the haplotype's columns are kept: only
// insertions lead to the end of the read. Comes before every other backward column.
template <typename V>
inline void backwardEnd(const PairHmmBatchJob& k) {
  if (k.b != 0) return;
  V bx = splat<V>(k.boundary);
  for (int r = 1; r <= k.maxN; ++r) {
    const size_t at = static_cast<size_t>(r) * S, row = static_cast<size_t>(r) * kRowStep;
    st(k.bM + row, loadVector<V>(k.bmi + at) * bx);
    bx = loadVector<V>(k.bii + at) * bx;
    st(k.bM + S + row, V{});
  }
}

// Backward columns from `first` on, after backwardEnd: pairs of columns, the second one row
// behind, in tiles of rows as in the forward sweep; a pair carries BX of both columns.
template <typename V>
inline void backward(const PairHmmBatchJob& job, int first) {
  const PairHmmBatchJob k = job;
  const int maxN = k.maxN;
  const size_t col = static_cast<size_t>(k.rows) * kRowStep;
  const V end = splat<V>(k.boundary);
  const int blockRows = k.backwardBlockRows;
  const int pairs = (k.w - first + 1) / 2;
  const int height = tileHeight(maxN);
  for (int r0 = 1; r0 <= maxN; r0 += height) {
    const int r1 = smaller(maxN + 1, r0 + height);
    for (int p = 0; p < pairs; ++p) {
      const int c = first + 2 * p;
      const Column c0 = Column::backward<V>(k, k.hap[k.m - c], 0),
                   c1 = Column::backward<V>(k, k.hap[k.m - c - 1], 1);
      const ThreeColumns t(k.bM, c, col);
      float* carried = k.carry + static_cast<size_t>(2 * p) * S;
      V bx0 = end, bx1 = end;
      if (r0 == 1) {
        backwardTop<V>(k, t.m1, t.y1);
        backwardTop<V>(k, t.m2, t.y2);
      } else {
        bx0 = loadVector<V>(carried), bx1 = loadVector<V>(carried + S);
      }
      backwardCell(k, c0, t.m0, t.y0, t.m1, t.y1, r0, bx0, blockRows);
      // Column c's BM at rows r - 2 and r - 1, BY at row r - 1.
      const size_t top = static_cast<size_t>(r0) * kRowStep;
      V mq = loadVector<V>(t.m1 + top - kRowStep), mq1 = loadVector<V>(t.m1 + top), yq = loadVector<V>(t.y1 + top);
      BackwardLine<V> above = BackwardLine<V>::template load<true>(k, static_cast<size_t>(r0) * S);
      int r = r0 + 1;
      for (; r < smaller(blockRows, r1); ++r) {
        backwardStep<true>(k, c0, c1, t, r, bx0, bx1, mq, mq1, yq, above, blockRows);
      }
      for (; r < r1; ++r) backwardStep<false>(k, c0, c1, t, r, bx0, bx1, mq, mq1, yq, above, blockRows);
      backwardCell(k, c1, t.m1, t.y1, t.m2, t.y2, r1 - 1, bx1, blockRows);
      if (r1 <= maxN) {
        st(carried, bx0), st(carried + S, bx1);
      } else {
        backwardEnds<V>(k, c, t.y1);
        backwardEnds<V>(k, c + 1, t.y2);
      }
    }
  }
  const int c = first + 2 * pairs;
  if (c <= k.w) {
    const Column c0 = Column::backward<V>(k, k.hap[k.m - c], 0);
    backwardTop<V>(k, k.bM + c * col, k.bM + S + c * col);
    V bx = end;
    for (int r = 1; r <= maxN; ++r) {
      backwardCell(k, c0, k.bM + (c - 1) * col, k.bM + S + (c - 1) * col, k.bM + c * col, k.bM + S + c * col, r, bx,
                   blockRows);
    }
    backwardEnds<V>(k, c, k.bM + S + c * col);
  }
}

// All sweeps of the job, a whole line per vector.
template <typename V>
inline void sweepLines(const PairHmmBatchJob& job) {
  static_assert(kLanesOf<V> == S);
  forward<V>(job, job.a + 1);
  backwardEnd<V>(job);
  backward<V>(job, job.b + 1);
}

// Table lookups by lane: each kernel file gives floats(table, index) for its vector type, with
// the gathers of its instruction set.
template <typename V>
struct Gather;

// The engines' parameters of one line of read positions from its phred words (pairhmmengine.h,
// positionParameters): the same table entries and the same float operations, lane by lane.
template <typename V>
struct LineParameters {
  typedef typename MaskFor<V>::type M;
  V mm, gm, mi, ii, md, dd, pm, pxN;
  LineParameters(const PairHmmBatchFill& k, M word, M code) {
    const M base = word & 0xff, ins = (word >> 8) & 0xff, del = (word >> 16) & 0xff, gcp = (word >> 24) & 0xff;
    const M lo = ins < del ? ins : del, hi = ins < del ? del : ins;
    mm = Gather<V>::floats(k.match, ((hi * (hi + 1)) >> 1) + lo);
    const V gap = Gather<V>::floats(k.eps, gcp), error = Gather<V>::floats(k.eps, base);
    gm = splat<V>(1.0f) - gap;
    mi = Gather<V>::floats(k.eps, ins);
    ii = gap;
    md = Gather<V>::floats(k.eps, del);
    dd = gap;
    pm = splat<V>(1.0f) - error;
    const V px = error / splat<V>(3.0f);
    pxN = code == 'N' ? pm : px;
  }
};

// Zero in the lanes outside `keep`.
template <typename V, typename M>
inline V only(M keep, V v) {
  return keep ? v : V{};
}

// The parameter fill, a whole line per vector. Forward line p holds position p; backward line r
// position n - r of each lane, with md and dd of the position before it (none at position 0),
// and line 0 nothing. The engines' backward blocks cover the positions above (n - 1) mod 8.
template <typename V>
inline void fillParameters(const PairHmmBatchFill& k) {
  typedef typename MaskFor<V>::type M;
  const int maxN = k.maxN;
  const M n = loadVector<M>(k.n);
  const M low = (n - 1) & 7;
  auto storeAll = [](float* const* arrays, size_t at, const LineParameters<V>& v, M keep, bool shifts) {
    st(arrays[0] + at, only(keep, v.mm)), st(arrays[1] + at, only(keep, v.gm));
    st(arrays[2] + at, only(keep, v.mi)), st(arrays[3] + at, only(keep, v.ii));
    if (shifts) st(arrays[4] + at, only(keep, v.md)), st(arrays[5] + at, only(keep, v.dd));
    st(arrays[6] + at, only(keep, v.pm)), st(arrays[7] + at, only(keep, v.pxN));
  };
  for (int p = 0; p <= maxN; ++p) {
    const size_t at = static_cast<size_t>(p) * S;
    const M keep = (M{} + p) < n;
    const M word = p < maxN ? only(keep, loadVector<M>(k.phred + at)) : M{};
    const M code = only(keep, loadVector<M>(k.fcode + at));
    __builtin_memcpy(k.fcode + at, &code, sizeof code);
    storeAll(k.f, at, LineParameters<V>(k, word, code), keep, true);
  }
  const M zero{};
  for (int a = 0; a < 8; ++a) st(k.b[a], V{});
  __builtin_memcpy(k.bcode, &zero, sizeof zero);
  __builtin_memcpy(k.block, &zero, sizeof zero);
  __builtin_memcpy(k.start, &zero, sizeof zero);
  // Rows from the last, so that each row takes md and dd of the row after it (position p - 1).
  V md{}, dd{};
  for (int r = maxN; r >= 1; --r) {
    const size_t at = static_cast<size_t>(r) * S;
    const M p = n - r;
    const M keep = p >= 0;
    const M word = only(keep, loadVector<M>(k.backwardPhred + at));
    const M code = only(keep, loadVector<M>(k.bcode + at));
    const LineParameters<V> v(k, word, code);
    storeAll(k.b, at, v, keep, false);
    st(k.b[4] + at, md), st(k.b[5] + at, dd);
    md = only(keep, v.md), dd = only(keep, v.dd);
    const M block = keep & (p > low), start = keep & (p == 0);
    __builtin_memcpy(k.bcode + at, &code, sizeof code);
    __builtin_memcpy(k.block + at, &block, sizeof block);
    __builtin_memcpy(k.start + at, &start, sizeof start);
  }
}

// The priors of A, C, G and T for lines 0 .. maxN, a whole line per vector.
template <typename V>
inline void fillAllPriors(const PairHmmBatchJob& k, float* fprior, float* bprior) {
  const size_t lines = static_cast<size_t>(k.rows) * S;
  for (int t = 0; t < 4; ++t) {
    fillPriors<V>(fprior + t * lines, "ACGT"[t], k.fcode, k.fpm, k.fpxN, 0, k.maxN);
    fillPriors<V>(bprior + t * lines, "ACGT"[t], k.bcode, k.bpm, k.bpxN, 0, k.maxN);
  }
}

// The final sum of each lane with vectors of VD's width (VL its mask, VH the floats it widens),
// as the engines add it up: see pairhmmBatchSumsAvx2. V is the type of a whole line.
template <typename V, typename VD, typename VL, typename VH>
inline void sumLines(const PairHmmBatchJob& k, int known, double* sums, double* total) {
  constexpr int kPart = static_cast<int>(sizeof(VD) / sizeof(double));  // doubles per vector
  constexpr int kParts = S / kPart;
  auto widen = [](const float* v) { return __builtin_convertvector(loadVector<VH>(v), VD); };
  const size_t col = static_cast<size_t>(k.rows) * kRowStep;
  const int s = k.s, w = k.w;
  const int* n = k.n;
  const double d = k.boundary;
  // Only the parts of the line that hold reads: lanes hold reads from the first on.
  int inUse = 0;
  while (inUse < S && n[inUse] > 0) ++inUse;
  const int parts = (inUse + kPart - 1) / kPart;
  VD sum[kParts];
  for (int h = 0; h < parts; ++h) {
    __builtin_memcpy(&sum[h], sums + static_cast<size_t>(known) * S + h * kPart, sizeof(VD));
  }
  // Paths that end at or before column s.
  for (int j = known + 1; j <= s; ++j) {
    const float* v = k.fEnd + static_cast<size_t>(j - 1) * S;
    for (int h = 0; h < parts; ++h) {
      sum[h] += widen(v + h * kPart);
      __builtin_memcpy(sums + static_cast<size_t>(j) * S + h * kPart, &sum[h], sizeof(VD));
    }
  }
  // Paths that first reach column s inside the read: each lane from its position n - 1 down
  // to 1, which is backward row t + 1 of column w for step t.
  const VD dv = VD{} + d;
  VL last[kParts];
  for (int h = 0; h < parts; ++h) {
    for (int g = 0; g < kPart; ++g) last[h][g] = n[h * kPart + g] - 1;
  }
  // Column s's M and Y of each lane in that order, so that the steps load whole lines: in place
  // when every lane that takes a step has one length (reads come sorted by length; a lane with
  // no step is left out by `active` whatever it loads), else first gathered into the sweeps'
  // scratch rows (free now).
  const float* mS = k.fM + s * col;
  const float* yS = k.fM + S + s * col;
  int common = 0;
  bool alike = true;
  for (int g = 0; g < inUse; ++g) {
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
    typedef typename MaskFor<V>::type M;
    float* mGather = k.xRows;
    float* yGather = k.xRows + static_cast<size_t>(k.maxN) * S;
    const M last = loadVector<M>(n) - 1, lane = lanePositions<M>();
    for (int t = 0; t + 1 < k.maxN; ++t) {
      const M p = last - t;
      const M keep = p >= 1;
      const M index = only(keep, p * static_cast<int>(kRowStep) + lane);
      st(mGather + static_cast<size_t>(t) * S, only(keep, Gather<V>::floats(mS, index)));
      st(yGather + static_cast<size_t>(t) * S, only(keep, Gather<V>::floats(yS, index)));
    }
    mRev = mGather, yRev = yGather, stride = S;
  }
  for (int t = 0; t + 1 < k.maxN; ++t) {
    const float* v = mRev + t * stride;
    const float* u = yRev + t * stride;
    const float* bm = k.bM + w * col + static_cast<size_t>(t + 1) * kRowStep;
    const float* by = k.bM + S + w * col + static_cast<size_t>(t + 1) * kRowStep;
    for (int h = 0; h < parts; ++h) {
      const VL active = last[h] - t >= 1;
      const VD withM = (widen(bm + h * kPart) / dv) * widen(v + h * kPart) + sum[h];
      const VD withY = (widen(by + h * kPart) / dv) * widen(u + h * kPart) + withM;
      sum[h] = active ? withY : sum[h];
    }
  }
  // Paths that start after column s: BY of position 0 (backward row n) by column.
  for (int c = 1; c <= w; ++c) {
    const float* v = k.bEnd + static_cast<size_t>(c) * S;
    for (int h = 0; h < parts; ++h) sum[h] += widen(v + h * kPart);
  }
  for (int h = 0; h < parts; ++h) __builtin_memcpy(total + h * kPart, &sum[h], sizeof(VD));
}

}  // namespace
