#include "readdata/basescan.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// One walk over the lines for both routes; each passes its copy as a lambda of its own type, so
// that the copy is inlined into the walk.
template <typename Copy>
size_t copyLineBases(char* dst, const char* src, size_t n, uint32_t* column, uint32_t lineBases, uint32_t lineWidth,
                     Copy copy) {
  uint32_t col = *column;
  size_t stored = 0;
  for (size_t left = n; left > 0;) {
    size_t run;
    if (col < lineBases) {
      run = std::min<size_t>(lineBases - col, left);
      copy(dst + stored, src, run);
      stored += run;
    } else {
      run = std::min<size_t>(lineWidth - col, left);
    }
    src += run;
    left -= run;
    col += static_cast<uint32_t>(run);
    if (col == lineWidth) col = 0;
  }
  *column = col;
  return stored;
}

}  // namespace

bool basescan_allACGT(const char* p, size_t n) {
  // A byte is tested against each letter by the exact zero-byte test: the high bit of each byte
  // of zeroBytes(x) is set where that byte of x is 0, and no other bit is.
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
  const auto zeroBytes = [](uint64_t x) { return ~(((x & kLow7) + kLow7) | x) & kHigh; };
  const auto letters = [&](uint64_t w) {
    return zeroBytes(w ^ ('A' * kOnes)) | zeroBytes(w ^ ('C' * kOnes)) | zeroBytes(w ^ ('G' * kOnes)) |
           zeroBytes(w ^ ('T' * kOnes));
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (letters(w) != kHigh) return false;
  }
  for (; i < n; ++i) {
    const char c = p[i];
    if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
  }
  return true;
}

uint64_t basescan_countN_scalar(const char* p, size_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  uint64_t count = 0;
  for (size_t i = 0; i < n; ++i) count += (b[i] | 0x20) == 'n';
  return count;
}

void basescan_copyUpper_scalar(char* dst, const char* src, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    dst[i] = static_cast<char>(c - ((c >= 'a' && c <= 'z') ? 0x20 : 0));
  }
}

size_t basescan_copyLineBases_scalar(char* dst, const char* src, size_t n, uint32_t* column,
                                     uint32_t lineBases, uint32_t lineWidth) {
  return copyLineBases(dst, src, n, column, lineBases, lineWidth,
                       [](char* to, const char* from, size_t k) { basescan_copyUpper_scalar(to, from, k); });
}

size_t basescan_commonPrefix_scalar(const char* a, const char* b, size_t n) {
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

#if defined(__SSE2__)

namespace {

inline __m128i load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// 0x20 in the lanes that hold 'a'-'z': shifted so that the range starts at -128, one signed
// comparison finds it.
inline __m128i lowerBit(__m128i v) {
  const __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(128 - 'a')));
  const __m128i lower = _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + 26)));
  return _mm_and_si128(lower, _mm_set1_epi8(0x20));
}

// The sum of the 16 byte lanes.
inline uint64_t laneSum(__m128i lanes) {
  const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
  return static_cast<uint64_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
}

inline void copyUpperVector(char* dst, const char* src, size_t n) {
  if (n < 16) {
    basescan_copyUpper_scalar(dst, src, n);
    return;
  }
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = load(src + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_sub_epi8(v, lowerBit(v)));
  }
  if (i < n) {
    // The last 16 bytes again, overlapping what is done: src is untouched, so the bytes
    // written twice get the same value.
    const __m128i v = load(src + n - 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 16), _mm_sub_epi8(v, lowerBit(v)));
  }
}

}  // namespace

uint64_t basescan_countN(const char* p, size_t n) {
  const __m128i caseBit = _mm_set1_epi8(0x20);
  const __m128i letterN = _mm_set1_epi8('n');
  auto hits = [&](size_t at) { return _mm_cmpeq_epi8(_mm_or_si128(load(p + at), caseBit), letterN); };
  uint64_t count = 0;
  size_t i = 0;
  // Four counters let four vectors be counted at once; byte lanes hold up to 255 matches, so at
  // most 255 rounds pass before they are summed.
  while (n - i >= 64) {
    const size_t rounds = (n - i) / 64 < 255 ? (n - i) / 64 : 255;
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    for (size_t k = 0; k < rounds; ++k, i += 64) {
      a = _mm_sub_epi8(a, hits(i));
      b = _mm_sub_epi8(b, hits(i + 16));
      c = _mm_sub_epi8(c, hits(i + 32));
      d = _mm_sub_epi8(d, hits(i + 48));
    }
    count += laneSum(a) + laneSum(b) + laneSum(c) + laneSum(d);
  }
  __m128i rest = _mm_setzero_si128();
  for (; n - i >= 16; i += 16) rest = _mm_sub_epi8(rest, hits(i));
  return count + laneSum(rest) + basescan_countN_scalar(p + i, n - i);
}

void basescan_copyUpper(char* dst, const char* src, size_t n) { copyUpperVector(dst, src, n); }

size_t basescan_copyLineBases(char* dst, const char* src, size_t n, uint32_t* column, uint32_t lineBases,
                              uint32_t lineWidth) {
  return copyLineBases(dst, src, n, column, lineBases, lineWidth,
                       [](char* to, const char* from, size_t k) { copyUpperVector(to, from, k); });
}

size_t basescan_commonPrefix(const char* a, const char* b, size_t n) {
  size_t i = 0;
  // Long equal stretches are the point: four vectors a round, the mismatch found below.
  for (; i + 64 <= n; i += 64) {
    const __m128i same = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(load(a + i), load(b + i)), _mm_cmpeq_epi8(load(a + i + 16), load(b + i + 16))),
        _mm_and_si128(_mm_cmpeq_epi8(load(a + i + 32), load(b + i + 32)),
                      _mm_cmpeq_epi8(load(a + i + 48), load(b + i + 48))));
    if (_mm_movemask_epi8(same) != 0xffff) break;
  }
  for (; i + 16 <= n; i += 16) {
    const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load(a + i), load(b + i))));
    if (same != 0xffff) return i + static_cast<size_t>(__builtin_ctz(~same));
  }
  return i + basescan_commonPrefix_scalar(a + i, b + i, n - i);
}

#else

uint64_t basescan_countN(const char* p, size_t n) { return basescan_countN_scalar(p, n); }
void basescan_copyUpper(char* dst, const char* src, size_t n) { basescan_copyUpper_scalar(dst, src, n); }
size_t basescan_copyLineBases(char* dst, const char* src, size_t n, uint32_t* column, uint32_t lineBases,
                              uint32_t lineWidth) {
  return basescan_copyLineBases_scalar(dst, src, n, column, lineBases, lineWidth);
}
size_t basescan_commonPrefix(const char* a, const char* b, size_t n) {
  return basescan_commonPrefix_scalar(a, b, n);
}

#endif
