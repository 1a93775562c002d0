// A row of the default Smith-Waterman fill in 512-bit lanes: the recurrence of
// smithwaterman_avx2.cpp over sixteen columns per block. Compiled with AVX-512F for this file
// only; the aligners call it after checking the processor.
//
// F[c] = max(best[c - 1] + gapOpen, F[c - 1] + gapExtend), best being the better of diagonal and
// E (opening scores no more than extending, so best stands for H there). Per block: E, the
// diagonal and F inside the block (a prefix scan in four shift steps), then F carried in from the
// blocks before, and H. The last, partial block runs in masked lanes: its loads read nothing past
// column m and its stores write nothing there, and a lane takes values only from lanes below it.
#include <immintrin.h>

// GCC's AVX-512 headers fill the unused source of an unmasked operation with a deliberately
// uninitialised vector, which its own flow analysis then reports once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstdint>

#include "algo/assembler/swalignfill.h"

namespace {

// Lane j takes lane j - k; the first k lanes take zero.
template <int k>
inline __m512i shiftUp(__m512i v) {
  return _mm512_alignr_epi32(v, _mm512_setzero_si512(), 16 - k);
}

// Each lane from lane k on takes the value of lane j - k extended by k columns when larger.
template <int k>
inline __m512i scanStep(__m512i value, __m512i extension) {
  constexpr __mmask16 lanes = static_cast<__mmask16>(0xFFFFu << k);
  return _mm512_mask_max_epi32(value, lanes, value, _mm512_add_epi32(shiftUp<k>(value), extension));
}

}  // namespace

void swAlignRowAvx512(const SWAlignRow& row) {
  const int32_t m = row.m;
  const int32_t* const hUp = row.hUp;
  const int32_t* const eUp = row.eUp;
  const int32_t* const profile = row.profile;
  int32_t* const h = row.h;
  int32_t* const e = row.e;
  int32_t* const f = row.f;

  const __m512i vgo = _mm512_set1_epi32(row.gapOpen), vge = _mm512_set1_epi32(row.gapExtend);
  const __m512i vge2 = _mm512_set1_epi32(2 * row.gapExtend), vge4 = _mm512_set1_epi32(4 * row.gapExtend);
  const __m512i vge8 = _mm512_set1_epi32(8 * row.gapExtend);
  const __m512i steps =
      _mm512_mullo_epi32(_mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16), vge);
  const __m512i lastLane = _mm512_set1_epi32(15);
  __m512i carry = _mm512_set1_epi32(row.gapStateStart);  // F of the last column so far, every lane
  h[0] = row.border;
  __m512i lastBest = _mm512_set1_epi32(row.border);  // lane 15: best of the column before the block
  for (int32_t c = 1; c <= m; c += 16) {
    const int32_t left = m + 1 - c;
    const __mmask16 k = left >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
    const __m512i ev = _mm512_max_epi32(_mm512_add_epi32(_mm512_maskz_loadu_epi32(k, hUp + c), vgo),
                                        _mm512_add_epi32(_mm512_maskz_loadu_epi32(k, eUp + c), vge));
    _mm512_mask_storeu_epi32(e + c, k, ev);
    const __m512i diag =
        _mm512_add_epi32(_mm512_maskz_loadu_epi32(k, hUp + c - 1), _mm512_maskz_loadu_epi32(k, profile + c));
    const __m512i best = _mm512_max_epi32(diag, ev);
    // best moved up one lane, lane 0 taking the last lane of the block before.
    const __m512i shifted = _mm512_alignr_epi32(best, lastBest, 15);
    lastBest = best;
    __m512i fv = _mm512_add_epi32(shifted, vgo);
    fv = scanStep<1>(fv, vge);
    fv = scanStep<2>(fv, vge2);
    fv = scanStep<4>(fv, vge4);
    fv = scanStep<8>(fv, vge8);
    fv = _mm512_max_epi32(fv, _mm512_add_epi32(carry, steps));
    carry = _mm512_permutexvar_epi32(lastLane, fv);
    _mm512_mask_storeu_epi32(f + c, k, fv);
    _mm512_mask_storeu_epi32(h + c, k, _mm512_max_epi32(best, fv));
  }
}
