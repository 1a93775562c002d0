#include "algo/assembler/smithwaterman.h"

#include <emmintrin.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "algo/assembler/swalignfill.h"
#include "algo/assembler/swcore.h"
#include "base/cpufeatures.h"

namespace SMITHWATERMAN {

using namespace sw_detail;

namespace {

constexpr char kProfileLetters[5] = {'A', 'C', 'G', 'T', 'N'};

// Profile row of a reference character: A, C, G, T, N have their own rows; every other byte
// uses the N row, so it matches only a read N.
inline int profileRow(char c) {
  switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return 4;
  }
}

inline int32_t substitution(char ref, char read, const SWParameters& p) {
  return read == kProfileLetters[profileRow(ref)] ? p.match : p.mismatch;
}

// _mm_max_epi32 is SSE4.1; the default fill runs on any x86-64 processor, so it stays on SSE2.
inline __m128i max32(__m128i a, __m128i b) {
  __m128i gt = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}

struct Matrices {
  int32_t* H;
  int32_t* E;  // vertical gap (deletion) state
  int32_t* F;  // horizontal gap (insertion) state
  int64_t w;   // row stride: m + 1 rounded up to a multiple of 4
  int32_t h(int32_t i, int32_t j) const { return H[i * w + j]; }
  int32_t e(int32_t i, int32_t j) const { return E[i * w + j]; }
  int32_t f(int32_t i, int32_t j) const { return F[i * w + j]; }
};

void fillBorders(const Matrices& mx, int32_t n, int32_t m, int strategy, const SWParameters& p) {
  bool gapBorders = strategy == OVERHANG_AS_INDEL || strategy == LEADING_OVERHANG_AS_INDEL;
  for (int64_t j = 0; j < mx.w; ++j) {
    mx.H[j] = 0;
    mx.E[j] = kGapStateStart;
    mx.F[j] = kGapStateStart;
  }
  for (int32_t i = 1; i <= n; ++i) mx.H[i * mx.w] = 0;
  if (gapBorders) {
    mx.H[1] = p.gapOpen;
    for (int32_t j = 2; j <= m; ++j) mx.H[j] = mx.H[j - 1] + p.gapExtend;
    mx.H[mx.w] = p.gapOpen;
    for (int32_t i = 2; i <= n; ++i) mx.H[i * mx.w] = mx.H[(i - 1) * mx.w] + p.gapExtend;
  }
}

// Row i of the scalar recurrence. Ties: the diagonal first, then the insertion (F), the
// deletion (E) only when strictly best; equal open and extend scores extend the gap.
void fillRowScalar(const Matrices& mx, int32_t i, int32_t m, char refBase, const char* read,
                   const SWParameters& p) {
  const int32_t* hp = mx.H + (i - 1) * mx.w;
  const int32_t* ep = mx.E + (i - 1) * mx.w;
  int32_t* hc = mx.H + i * mx.w;
  int32_t* ec = mx.E + i * mx.w;
  int32_t* fc = mx.F + i * mx.w;
  int32_t f = kGapStateStart;
  for (int32_t j = 1; j <= m; ++j) {
    int32_t d = hp[j - 1] + substitution(refBase, read[j - 1], p);
    int32_t e = std::max(hp[j] + p.gapOpen, ep[j] + p.gapExtend);
    f = std::max(hc[j - 1] + p.gapOpen, f + p.gapExtend);
    ec[j] = e;
    fc[j] = f;
    hc[j] = std::max(d, std::max(e, f));
  }
}

// Row i of the vector recurrence: E and the diagonal candidates of four columns per step (the
// diagonal of a block's first column is carried over from the previous block), then F column by
// column. The columns past m are computed from zero profile cells and never read.
void fillRowVector(const Matrices& mx, int32_t i, const int32_t* profile, const SWParameters& p,
                   int32_t border) {
  const int32_t* hp = mx.H + (i - 1) * mx.w;
  const int32_t* ep = mx.E + (i - 1) * mx.w;
  int32_t* hc = mx.H + i * mx.w;
  int32_t* ec = mx.E + i * mx.w;
  int32_t* fc = mx.F + i * mx.w;
  const __m128i go = _mm_set1_epi32(p.gapOpen);
  const __m128i ge = _mm_set1_epi32(p.gapExtend);
  int32_t carry = 0;
  for (int64_t c = 0; c < mx.w; c += 4) {
    __m128i h = _mm_load_si128(reinterpret_cast<const __m128i*>(hp + c));
    __m128i ev = _mm_load_si128(reinterpret_cast<const __m128i*>(ep + c));
    __m128i e = max32(_mm_add_epi32(h, go), _mm_add_epi32(ev, ge));
    _mm_store_si128(reinterpret_cast<__m128i*>(ec + c), e);
    __m128i diagH = _mm_or_si128(_mm_slli_si128(h, 4), _mm_cvtsi32_si128(carry));
    carry = _mm_cvtsi128_si32(_mm_srli_si128(h, 12));
    __m128i d = _mm_add_epi32(diagH, _mm_load_si128(reinterpret_cast<const __m128i*>(profile + c)));
    _mm_store_si128(reinterpret_cast<__m128i*>(hc + c), max32(d, e));
  }
  hc[0] = border;
  int32_t f = kGapStateStart;
  int32_t left = border;
  for (int64_t c = 1; c < mx.w; ++c) {
    f = std::max(left + p.gapOpen, f + p.gapExtend);
    fc[c] = f;
    left = std::max(hc[c], f);
    hc[c] = left;
  }
}

}  // namespace

bool avx2Fill_with(const CpuFeatures& features) { return features.avx2(); }

bool avx2Fill() {
  static const bool avx2 = avx2Fill_with(cpuFeatures());
  return avx2;
}

bool avx512Fill_with(const CpuFeatures& features) { return features.avx2() && features.avx512f(); }

bool avx512Fill() {
  static const bool avx512 = avx512Fill_with(cpuFeatures());
  return avx512;
}

SWPairwiseAlignment::~SWPairwiseAlignment() { std::free(scratch_); }

void SWPairwiseAlignment::align(SWAlignmentResult& result, const char* reference,
                                int32_t refLength, const char* read, int32_t readLength,
                                const SWParameters& parameters) {
  alignDefault<true>(result, reference, refLength, read, readLength, parameters);
}

void SWPairwiseAlignment::alignScalar(SWAlignmentResult& result, const char* reference,
                                      int32_t refLength, const char* read, int32_t readLength,
                                      const SWParameters& parameters) {
  alignDefault<false>(result, reference, refLength, read, readLength, parameters);
}

template <bool kVector>
void SWPairwiseAlignment::alignDefault(SWAlignmentResult& result, const char* reference,
                                       int32_t refLength, const char* read, int32_t readLength,
                                       const SWParameters& p) {
  checkNotEmpty(refLength, readLength);
  const int32_t n = refLength, m = readLength;
  const int64_t w = (int64_t(m) + 1 + 3) / 4 * 4;
  const int64_t need = ((int64_t(n) + 1) * 3 + 5) * w + 4;
  if (need > INT32_MAX)
    throw std::runtime_error("Smith-Waterman matrices for a " + std::to_string(n) +
                             "-base reference and a " + std::to_string(m) +
                             "-base read do not fit in 32-bit cell counts");
  checkScoresFit(n, m, p);
  if (need > scratchCapacity_) {
    std::free(scratch_);
    scratch_ = nullptr;
    scratchCapacity_ = 0;
    int64_t capacity = need + 512;
    scratch_ = static_cast<int32_t*>(std::malloc(size_t(capacity) * sizeof(int32_t)));
    if (!scratch_) throw std::bad_alloc();
    scratchCapacity_ = capacity;
  }
  int32_t* base = reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(scratch_) + 15) &
                                             ~uintptr_t(15));
  const int64_t matrixCells = (int64_t(n) + 1) * w;
  Matrices mx{base, base + matrixCells, base + 2 * matrixCells, w};
  int32_t* profile = base + 3 * matrixCells;

  // Query profile, shifted by one column so that cell c scores read[c - 1]: column c of a row
  // then adds profile cell c to the diagonal H[i - 1][c - 1].
  for (int k = 0; k < 5; ++k) {
    int32_t* row = profile + k * w;
    row[0] = 0;
    for (int32_t j = 1; j <= m; ++j)
      row[j] = read[j - 1] == kProfileLetters[k] ? p.match : p.mismatch;
    for (int64_t j = m + 1; j < w; ++j) row[j] = 0;
  }

  fillBorders(mx, n, m, overhangStrategy, p);
  const bool avx2 = kVector && useAvx2 && p.gapOpen <= p.gapExtend;
  void (*const vectorRow)(const SWAlignRow&) = useAvx512 ? swAlignRowAvx512 : swAlignRowAvx2;
  for (int32_t i = 1; i <= n; ++i) {
    if (avx2) {
      const SWAlignRow row{mx.H + (i - 1) * w, mx.E + (i - 1) * w, profile + profileRow(reference[i - 1]) * w,
                           mx.H + i * w, mx.E + i * w, mx.F + i * w, m, mx.H[i * w], p.gapOpen, p.gapExtend,
                           kGapStateStart};
      vectorRow(row);
    } else if (kVector) {
      fillRowVector(mx, i, profile + profileRow(reference[i - 1]) * w, p, mx.H[i * w]);
    } else {
      fillRowScalar(mx, i, m, reference[i - 1], read, p);
    }
  }

  EndCell end = chooseEndCell(n, m, overhangStrategy, [&](int32_t i, int32_t j) { return mx.h(i, j); });
  result.maxScore = end.score;
  result.refEnd = end.p1;
  result.readEnd = end.p2;
  traceback(result, overhangStrategy, end.p1, end.p2, end.trailing, [&](int32_t i, int32_t j) {
    int32_t h = mx.h(i, j);
    if (h == mx.h(i - 1, j - 1) + substitution(reference[i - 1], read[j - 1], p))
      return Move{kMoveM, 1};
    if (h == mx.f(i, j)) {
      int32_t len = 1;
      while (j - len >= 1 && mx.f(i, j - len) == mx.f(i, j) - int64_t(len) * p.gapExtend) ++len;
      return Move{kMoveI, len};
    }
    int32_t len = 1;
    while (i - len >= 1 && mx.e(i - len, j) == mx.e(i, j) - int64_t(len) * p.gapExtend) ++len;
    return Move{kMoveD, len};
  });
}

}  // namespace SMITHWATERMAN
