// The forward row of the batch aligner in 256-bit lanes. Compiled with AVX2 for this file only;
// swbatch.cpp calls it after checking the processor.
//
// The deletion state is the only value that runs along a row, and it never needs the final H of
// its left neighbour: as opening a gap scores no more than extending one, a neighbour whose H is
// its own deletion state extends that deletion anyway. So del[c] = max(best[c - 1] + gapOpen,
// del[c - 1] + gapExtend), ties to the longer gap, where best is the better of diagonal and
// insertion. The row is filled in three passes over blocks of eight columns: insertion,
// diagonal and the deletion chain inside each block (a prefix scan in three shift steps); the
// chain across the blocks, one step per block; H and the backtrack. Columns after the last whole
// block are filled one by one.
#include <immintrin.h>

#include <cstdint>

#include "algo/assembler/swavx2lanes.h"
#include "algo/assembler/swbatchfill.h"
#include "algo/assembler/swforwardrowparts.h"

namespace {

using swavx2::load;
using swavx2::shiftUp;
using swavx2::store;

// One step of the in-block deletion scan: each lane from lane k + j may take the value of lane j
// extended by k columns (extension: k gap extensions) when that is at least its own (the longer
// gap wins a tie).
template <int k>
inline void scanStep(__m256i& value, __m256i& length, __m256i extension, __m256i lanes) {
  const __m256i candidate = _mm256_add_epi32(shiftUp<k>(value), extension);
  const __m256i take = _mm256_andnot_si256(_mm256_cmpgt_epi32(value, candidate), lanes);
  value = _mm256_blendv_epi8(value, candidate, take);
  length = _mm256_blendv_epi8(length, _mm256_add_epi32(shiftUp<k>(length), _mm256_set1_epi32(k)), take);
}

}  // namespace

void swForwardRowAvx2(const SWForwardRow& row) {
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
  const int32_t blockEnd = 1 + n / 8 * 8;

  const __m256i vgo = _mm256_set1_epi32(go), vge = _mm256_set1_epi32(ge), one = _mm256_set1_epi32(1);
  const __m256i vge2 = _mm256_set1_epi32(2 * ge), vge4 = _mm256_set1_epi32(4 * ge);
  const __m256i match = _mm256_set1_epi32(row.match), mismatch = _mm256_set1_epi32(row.mismatch);
  const __m128i base = _mm_set1_epi8(row.base);
  const __m256i from1 = _mm256_setr_epi32(0, -1, -1, -1, -1, -1, -1, -1);
  const __m256i from2 = _mm256_setr_epi32(0, 0, -1, -1, -1, -1, -1, -1);
  const __m256i from4 = _mm256_setr_epi32(0, 0, 0, 0, -1, -1, -1, -1);
  int32_t leftBest = row.border;  // column 0
  for (int32_t c = 1; c < blockEnd; c += 8) {
    const __m256i open = _mm256_add_epi32(load(hUp + c), vgo);
    const __m256i ext = _mm256_add_epi32(load(eUp + c), vge);
    // Equal opening and extension extend the gap.
    const __m256i opens = _mm256_cmpgt_epi32(open, ext);
    const __m256i ins = _mm256_blendv_epi8(ext, open, opens);
    store(e + c, ins);
    store(len + c, _mm256_blendv_epi8(_mm256_add_epi32(load(lenUp + c), one), one, opens));
    const __m128i bases = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ref + c - 1));
    const __m256i same = _mm256_cvtepi8_epi32(_mm_cmpeq_epi8(bases, base));
    const __m256i d = _mm256_add_epi32(load(hUp + c - 1), _mm256_blendv_epi8(mismatch, match, same));
    store(s.diag + c, d);
    const __m256i b = _mm256_max_epi32(ins, d);
    store(s.best + c, b);
    // Opening at column c + j starts from best at c + j - 1.
    const __m256i left = _mm256_or_si256(shiftUp<1>(b), _mm256_setr_epi32(leftBest, 0, 0, 0, 0, 0, 0, 0));
    leftBest = _mm256_extract_epi32(b, 7);
    __m256i value = _mm256_add_epi32(left, vgo), length = one;
    scanStep<1>(value, length, vge, from1);
    scanStep<2>(value, length, vge2, from2);
    scanStep<4>(value, length, vge4, from4);
    store(s.del + c, value);
    store(s.delLen + c, length);
  }
  chainBlocksAndFillTail(row, s, 8, blockEnd);

  // The diagonal wins every tie, the insertion a tie with the deletion.
  const __m256i counts = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8);
  const __m256i steps = _mm256_mullo_epi32(counts, vge);
  h[0] = row.border;
  int32_t* const delOut = row.delOut;
  for (int32_t c = 1; c < blockEnd; c += 8) {
    const __m256i carried = _mm256_add_epi32(_mm256_set1_epi32(s.inValue[c]), steps);
    const __m256i own = load(s.del + c);
    const __m256i keep = _mm256_cmpgt_epi32(own, carried);
    const __m256i dd = _mm256_blendv_epi8(carried, own, keep);
    const __m256i dl8 =
        _mm256_blendv_epi8(_mm256_add_epi32(_mm256_set1_epi32(s.inLength[c]), counts), load(s.delLen + c), keep);
    const __m256i ins = load(e + c), dg = load(s.diag + c);
    const __m256i takeIns = _mm256_andnot_si256(_mm256_cmpgt_epi32(dd, ins), _mm256_cmpgt_epi32(ins, dg));
    const __m256i takeDel = _mm256_andnot_si256(takeIns, _mm256_cmpgt_epi32(dd, dg));
    store(h + c, _mm256_blendv_epi8(_mm256_blendv_epi8(dg, dd, takeDel), ins, takeIns));
    store(trace + c, _mm256_or_si256(_mm256_and_si256(takeIns, _mm256_sub_epi32(_mm256_setzero_si256(), load(len + c))),
                                     _mm256_and_si256(takeDel, dl8)));
    if (delOut) store(delOut + c, dd);
  }
  finishTail(row, s, blockEnd);
}
