// A row of the default Smith-Waterman fill in 256-bit lanes. Compiled with AVX2 for this file
// only; smithwaterman.cpp calls it after checking the processor.
//
// The insertion state F is the only value that runs along a row, and it never needs the final H
// of its left neighbour: as opening a gap scores no more than extending one, a neighbour whose H
// is its own F extends that gap anyway. So F[c] = max(best[c - 1] + gapOpen, F[c - 1] +
// gapExtend), where best is the better of diagonal and E. Per block of eight columns: E, the
// diagonal and F inside the block (a prefix scan in three shift steps); then F carried in from
// the blocks before, and H. Columns after the last whole block are filled one by one.
#include <immintrin.h>

#include <cstdint>

#include "algo/assembler/swalignfill.h"
#include "algo/assembler/swavx2lanes.h"

namespace {

using swavx2::load;
using swavx2::shiftUp;
using swavx2::store;

// Each lane from lane k on takes the value of lane j - k extended by k columns when larger.
template <int k>
inline __m256i scanStep(__m256i value, __m256i extension, __m256i lanes) {
  const __m256i candidate = _mm256_add_epi32(shiftUp<k>(value), extension);
  return _mm256_blendv_epi8(value, _mm256_max_epi32(value, candidate), lanes);
}

}  // namespace

void swAlignRowAvx2(const SWAlignRow& row) {
  const int32_t m = row.m, go = row.gapOpen, ge = row.gapExtend;
  const int32_t* const hUp = row.hUp;
  const int32_t* const eUp = row.eUp;
  const int32_t* const profile = row.profile;
  int32_t* const h = row.h;
  int32_t* const e = row.e;
  int32_t* const f = row.f;
  const int32_t blockEnd = 1 + m / 8 * 8;

  const __m256i vgo = _mm256_set1_epi32(go), vge = _mm256_set1_epi32(ge);
  const __m256i vge2 = _mm256_set1_epi32(2 * ge), vge4 = _mm256_set1_epi32(4 * ge);
  const __m256i from1 = _mm256_setr_epi32(0, -1, -1, -1, -1, -1, -1, -1);
  const __m256i from2 = _mm256_setr_epi32(0, 0, -1, -1, -1, -1, -1, -1);
  const __m256i from4 = _mm256_setr_epi32(0, 0, 0, 0, -1, -1, -1, -1);
  const __m256i steps = _mm256_mullo_epi32(_mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8), vge);
  // F of the last column so far, in every lane: the one value each block waits for, so it stays
  // in a register (a lane broadcast) instead of going through a general register and back.
  const __m256i lastLane = _mm256_set1_epi32(7);
  __m256i carry = _mm256_set1_epi32(row.gapStateStart);
  h[0] = row.border;
  __m256i lastBest = _mm256_set1_epi32(row.border);  // lane 7: best of the column before the block
  for (int32_t c = 1; c < blockEnd; c += 8) {
    const __m256i ev = _mm256_max_epi32(_mm256_add_epi32(load(hUp + c), vgo), _mm256_add_epi32(load(eUp + c), vge));
    store(e + c, ev);
    const __m256i best = _mm256_max_epi32(_mm256_add_epi32(load(hUp + c - 1), load(profile + c)), ev);
    // Opening at column c + j starts from best at c + j - 1 (F + go never beats F + ge, so best
    // stands for H there).
    // best moved up one lane, lane 0 taking the last lane of the block before.
    const __m256i left = _mm256_alignr_epi8(best, _mm256_permute2x128_si256(lastBest, best, 0x21), 12);
    lastBest = best;
    __m256i fv = _mm256_add_epi32(left, vgo);
    fv = scanStep<1>(fv, vge, from1);
    fv = scanStep<2>(fv, vge2, from2);
    fv = scanStep<4>(fv, vge4, from4);
    fv = _mm256_max_epi32(fv, _mm256_add_epi32(carry, steps));
    carry = _mm256_permutevar8x32_epi32(fv, lastLane);
    store(f + c, fv);
    const __m256i hv = _mm256_max_epi32(best, fv);
    store(h + c, hv);
  }
  int32_t f0 = _mm256_cvtsi256_si32(carry), leftBest = _mm256_extract_epi32(lastBest, 7);
  for (int32_t c = blockEnd; c <= m; ++c) {
    const int32_t open = hUp[c] + go, ext = eUp[c] + ge;
    const int32_t ev = open > ext ? open : ext;
    e[c] = ev;
    const int32_t d = hUp[c - 1] + profile[c];
    const int32_t best = d > ev ? d : ev;
    const int32_t fOpen = leftBest + go, fExt = f0 + ge;
    f0 = fOpen > fExt ? fOpen : fExt;
    f[c] = f0;
    h[c] = best > f0 ? best : f0;
    leftBest = best;
  }
}
