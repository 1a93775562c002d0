// Lane helpers shared by the aligners' AVX2 rows. Included only by files compiled with AVX2.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace swavx2 {

inline __m256i load(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Lane j takes lane j - k; the first k lanes take zero.
template <int k>
inline __m256i shiftUp(__m256i v) {
  const __m256i low = _mm256_permute2x128_si256(v, v, 0x08);  // zero, then v's low half
  if constexpr (k == 4) {
    return low;
  } else {
    return _mm256_alignr_epi8(v, low, 16 - 4 * k);
  }
}

}  // namespace swavx2
