// The forward row of the batch aligner in 512-bit lanes: the three passes of swbatch_avx2.cpp
// over blocks of sixteen columns. Compiled with AVX-512F for this file only; swbatch.cpp calls it
// after checking the processor.
//
// del[c] = max(best[c - 1] + gapOpen, del[c - 1] + gapExtend), ties to the longer gap. Pass one:
// insertion, diagonal and the deletion chain inside each block (a prefix scan in four shift
// steps, where a lane takes the value of a lower lane on a tie: that gap opened earlier); pass
// two: the chain across the blocks, one step per block; pass three: H and the backtrack. Columns
// after the last whole block are filled one by one.
#include <immintrin.h>

#include <cstdint>

#include "algo/assembler/swbatchfill.h"
#include "algo/assembler/swforwardrowparts.h"

// GCC's AVX-512 headers fill the unused source of an unmasked operation with a deliberately
// uninitialised vector, which its own flow analysis then reports once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

inline __m512i load(const int32_t* p) { return _mm512_loadu_si512(p); }
inline void store(int32_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// Lane j takes lane j - k; the first k lanes take zero.
template <int k>
inline __m512i shiftUp(__m512i v) {
  return _mm512_alignr_epi32(v, _mm512_setzero_si512(), 16 - k);
}

// One step of the in-block deletion scan: each lane from lane k + j may take the value of lane j
// extended by k columns (extension: k gap extensions) when that is at least its own.
template <int k>
inline void scanStep(__m512i& value, __m512i& length, __m512i extension) {
  constexpr __mmask16 lanes = static_cast<__mmask16>(0xFFFFu << k);
  const __m512i candidate = _mm512_add_epi32(shiftUp<k>(value), extension);
  const __mmask16 take = _mm512_mask_cmpge_epi32_mask(lanes, candidate, value);
  value = _mm512_mask_blend_epi32(take, value, candidate);
  length = _mm512_mask_blend_epi32(take, length, _mm512_add_epi32(shiftUp<k>(length), _mm512_set1_epi32(k)));
}

}  // namespace

void swForwardRowAvx512(const SWForwardRow& row) {
  const int32_t n = row.n, go = row.gapOpen, ge = row.gapExtend;
  const char* const ref = row.ref;
  const int32_t* const hUp = row.hUp;
  const int32_t* const eUp = row.eUp;
  const int32_t* const lenUp = row.lenUp;
  int32_t* const h = row.h;
  int32_t* const e = row.e;
  int32_t* const len = row.len;
  int32_t* const trace = row.trace;
  const ForwardScratch s(row);
  const int32_t blockEnd = 1 + n / 16 * 16;

  const __m512i vgo = _mm512_set1_epi32(go), vge = _mm512_set1_epi32(ge), one = _mm512_set1_epi32(1);
  const __m512i vge2 = _mm512_set1_epi32(2 * ge), vge4 = _mm512_set1_epi32(4 * ge);
  const __m512i vge8 = _mm512_set1_epi32(8 * ge);
  const __m512i match = _mm512_set1_epi32(row.match), mismatch = _mm512_set1_epi32(row.mismatch);
  const __m128i base = _mm_set1_epi8(row.base);
  __m512i lastBest = _mm512_set1_epi32(row.border);  // lane 15: best of the column before the block
  for (int32_t c = 1; c < blockEnd; c += 16) {
    const __m512i open = _mm512_add_epi32(load(hUp + c), vgo);
    const __m512i ext = _mm512_add_epi32(load(eUp + c), vge);
    // Equal opening and extension extend the gap.
    const __mmask16 opens = _mm512_cmpgt_epi32_mask(open, ext);
    const __m512i ins = _mm512_mask_blend_epi32(opens, ext, open);
    store(e + c, ins);
    store(len + c, _mm512_mask_blend_epi32(opens, _mm512_add_epi32(load(lenUp + c), one), one));
    const __m128i bases = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + c - 1));
    const __m512i same = _mm512_cvtepi8_epi32(_mm_cmpeq_epi8(bases, base));
    const __mmask16 sameMask = _mm512_test_epi32_mask(same, same);
    const __m512i d = _mm512_add_epi32(load(hUp + c - 1), _mm512_mask_blend_epi32(sameMask, mismatch, match));
    store(s.diag + c, d);
    const __m512i b = _mm512_max_epi32(ins, d);
    store(s.best + c, b);
    // Opening at column c + j starts from best at c + j - 1.
    const __m512i left = _mm512_alignr_epi32(b, lastBest, 15);
    lastBest = b;
    __m512i value = _mm512_add_epi32(left, vgo), length = one;
    scanStep<1>(value, length, vge);
    scanStep<2>(value, length, vge2);
    scanStep<4>(value, length, vge4);
    scanStep<8>(value, length, vge8);
    store(s.del + c, value);
    store(s.delLen + c, length);
  }
  chainBlocksAndFillTail(row, s, 16, blockEnd);

  // The diagonal wins every tie, the insertion a tie with the deletion.
  const __m512i counts = _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  const __m512i steps = _mm512_mullo_epi32(counts, vge);
  h[0] = row.border;
  int32_t* const delOut = row.delOut;
  for (int32_t c = 1; c < blockEnd; c += 16) {
    const __m512i carried = _mm512_add_epi32(_mm512_set1_epi32(s.inValue[c]), steps);
    const __m512i own = load(s.del + c);
    const __mmask16 keep = _mm512_cmpgt_epi32_mask(own, carried);
    const __m512i dd = _mm512_mask_blend_epi32(keep, carried, own);
    const __m512i dl16 =
        _mm512_mask_blend_epi32(keep, _mm512_add_epi32(_mm512_set1_epi32(s.inLength[c]), counts), load(s.delLen + c));
    const __m512i ins = load(e + c), dg = load(s.diag + c);
    const __mmask16 takeIns = _mm512_kandn(_mm512_cmpgt_epi32_mask(dd, ins), _mm512_cmpgt_epi32_mask(ins, dg));
    const __mmask16 takeDel = _mm512_kandn(takeIns, _mm512_cmpgt_epi32_mask(dd, dg));
    store(h + c, _mm512_mask_blend_epi32(takeIns, _mm512_mask_blend_epi32(takeDel, dg, dd), ins));
    const __m512i insTrace = _mm512_maskz_sub_epi32(takeIns, _mm512_setzero_si512(), load(len + c));
    store(trace + c, _mm512_mask_mov_epi32(insTrace, takeDel, dl16));
    if (delOut) store(delOut + c, dd);
  }
  finishTail(row, s, blockEnd);
}
