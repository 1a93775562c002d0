#include "readdata/basescan.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool isLineEndByte(char c) { return c == '\n' || c == '\r'; }

// How each byte reads among a reference's bases (see basescan.h).
enum : uint8_t { kCode = 0, kUnknown = 1, kUnreadable = 2 };
struct BaseReadTable {
  uint8_t of[256];
  constexpr BaseReadTable() : of() {
    for (int c = 0; c < 256; ++c) of[c] = c > ' ' && c < 0x7f && (c < '0' || c > '9') ? kUnknown : kUnreadable;
    for (const char* p = "ACGTUMRWSYKVHDBN"; *p; ++p) {
      of[static_cast<unsigned char>(*p)] = kCode;
      of[static_cast<unsigned char>(*p) | 0x20] = kCode;
    }
  }
};
constexpr BaseReadTable kBaseRead;

// The bases among p[0, n) that read as N (either case), the first byte at place `column` of its
// line; sets *unreadable when one of them is unreadable. A byte at a place of a line end is no
// base and is not looked at.
uint64_t countUnknownBases(const char* p, size_t n, uint32_t column, uint32_t lineBases, uint32_t lineWidth,
                           bool* unreadable) {
  uint64_t count = 0;
  bool bad = false;
  uint32_t col = column;
  for (size_t i = 0; i < n; ++i) {
    if (col < lineBases) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      const uint8_t read = kBaseRead.of[c];
      count += read == kUnknown || (c | 0x20) == 'n';
      bad |= read == kUnreadable;
    }
    if (++col == lineWidth) col = 0;
  }
  if (bad) *unreadable = true;
  return count;
}

// Whether byte c may stand at place `col` of a line.
bool fitsLayout(char c, uint32_t col, uint32_t lineBases, uint32_t lineWidth) {
  if (col < lineBases) return !isLineEndByte(c);
  if (col + 1 == lineWidth) return c == '\n';
  return c != '\n' && !basescan_isBase(c);
}

// One walk over the lines for both routes; each passes its copy as a lambda of its own type, so
// that the copy is inlined into the walk. The copy looks for line ends among the bases it copies;
// the walk checks the line-end bytes, a few a line.
template <typename Copy>
size_t copyLineBases(char* dst, const char* src, size_t n, uint32_t* column, uint32_t lineBases, uint32_t lineWidth,
                     bool* misplaced, Copy copy) {
  uint32_t col = *column;
  size_t stored = 0;
  bool fits = true;
  for (size_t left = n; left > 0;) {
    size_t run;
    if (col < lineBases) {
      run = std::min<size_t>(lineBases - col, left);
      copy(dst + stored, src, run);
      stored += run;
    } else {
      run = std::min<size_t>(lineWidth - col, left);
      for (size_t k = 0; k < run; ++k) fits &= fitsLayout(src[k], col + static_cast<uint32_t>(k), lineBases, lineWidth);
    }
    src += run;
    left -= run;
    col += static_cast<uint32_t>(run);
    if (col == lineWidth) col = 0;
  }
  *column = col;
  if (!fits) *misplaced = true;
  return stored;
}

// Checks the line-end bytes among p[0, n) and counts the line-end bytes ('\n', '\r') among them:
// p[0, n) holds no more line-end bytes exactly when no base is one. False when one of them
// disagrees with the layout.
bool lineEndsFit(const char* p, size_t n, uint32_t column, uint32_t lineBases, uint32_t lineWidth, uint64_t* ends) {
  const uint32_t ending = lineWidth - lineBases;
  bool fits = true;
  uint64_t count = 0;
  size_t i = 0;
  // The rest of a line end the stretch starts in, then on to the next line end.
  for (uint32_t col = column; col >= lineBases && col < lineWidth && i < n; ++col, ++i) {
    fits &= fitsLayout(p[i], col, lineBases, lineWidth);
    count += isLineEndByte(p[i]);
  }
  i += column < lineBases ? lineBases - column : lineBases;
  // Whole line ends, one a line, without a branch: the last byte '\n', the others no base and no
  // '\n' ('\r' or blanks). A line end of one byte, the usual, has a loop of its own.
  if (ending == 1) {
    unsigned other = 0;
    const size_t first = i;
    for (; i < n; i += lineWidth) other |= static_cast<unsigned char>(p[i] ^ '\n');
    fits &= other == 0;
    count += (i - first) / lineWidth;
  }
  for (; ending > 1 && i + ending <= n; i += lineWidth) {
    for (uint32_t k = 0; k + 1 < ending; ++k) {
      const char c = p[i + k];
      fits &= c != '\n' && !basescan_isBase(c);
      count += c == '\r';
    }
    fits &= p[i + ending - 1] == '\n';
    ++count;
  }
  // A line end that the stretch cuts.
  for (uint32_t k = 0; k < ending && i + k < n; ++k) {
    fits &= fitsLayout(p[i + k], lineBases + k, lineBases, lineWidth);
    count += isLineEndByte(p[i + k]);
  }
  *ends = count;
  return fits;
}

uint64_t countLineEnds(const char* p, size_t n) {
  uint64_t count = 0;
  for (size_t i = 0; i < n; ++i) count += isLineEndByte(p[i]);
  return count;
}

}  // namespace

size_t basescan_firstMisplaced(const char* p, size_t n, uint32_t column, uint32_t lineBases, uint32_t lineWidth) {
  uint32_t col = column;
  for (size_t i = 0; i < n; ++i) {
    if (!fitsLayout(p[i], col, lineBases, lineWidth)) return i;
    if (++col == lineWidth) col = 0;
  }
  return n;
}

uint64_t basescan_countLineN_scalar(const char* p, size_t n, uint32_t column, uint32_t lineBases, uint32_t lineWidth,
                                    bool* misplaced, bool* unreadable) {
  uint64_t ends = 0;
  if (!lineEndsFit(p, n, column, lineBases, lineWidth, &ends) || countLineEnds(p, n) != ends) *misplaced = true;
  return countUnknownBases(p, n, column, lineBases, lineWidth, unreadable);
}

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

size_t basescan_firstUnreadable_scalar(const char* p, size_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  // One pass of table look-ups without a branch, then a second only when one was found.
  unsigned any = 0;
  for (size_t i = 0; i < n; ++i) any |= kBaseRead.of[b[i]] == kUnreadable;
  if (!any) return n;
  size_t i = 0;
  while (kBaseRead.of[b[i]] != kUnreadable) ++i;
  return i;
}

size_t basescan_maskUnknown_scalar(char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t read = kBaseRead.of[static_cast<unsigned char>(p[i])];
    if (read == kUnreadable) return i;
    if (read == kUnknown) p[i] = 'N';
  }
  return n;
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
                                     uint32_t lineBases, uint32_t lineWidth, bool* misplaced) {
  bool ends = false;
  const size_t stored = copyLineBases(dst, src, n, column, lineBases, lineWidth, misplaced,
                                      [&](char* to, const char* from, size_t k) {
                                        basescan_copyUpper_scalar(to, from, k);
                                        ends |= countLineEnds(from, k) > 0;
                                      });
  if (ends) *misplaced = true;
  return stored;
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

// Copies as basescan_copyUpper does; with `ends`, also sets in it the lanes that held a line end
// ('\n' or '\r'): a fetch learns on the way whether any base it copied was one.
inline void copyUpperVector(char* dst, const char* src, size_t n, __m128i* ends = nullptr) {
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i carriageReturn = _mm_set1_epi8('\r');
  auto copy16 = [&](size_t at) {
    const __m128i v = load(src + at);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), _mm_sub_epi8(v, lowerBit(v)));
    if (ends) *ends = _mm_or_si128(*ends, _mm_or_si128(_mm_cmpeq_epi8(v, newline), _mm_cmpeq_epi8(v, carriageReturn)));
  };
  if (n < 16) {
    basescan_copyUpper_scalar(dst, src, n);
    if (ends && countLineEnds(src, n) > 0) *ends = _mm_set1_epi8(-1);
    return;
  }
  size_t i = 0;
  for (; i + 16 <= n; i += 16) copy16(i);
  // The last 16 bytes again, overlapping what is done: src is untouched, so the bytes written
  // twice get the same value.
  if (i < n) copy16(n - 16);
}

// The number of bytes of p[0, n) that hit: hits(at) marks them among the 16 bytes from p + at
// with all bits set, scalar(q, k) counts them among fewer.
template <typename Hits, typename Scalar>
uint64_t countHits(const char* p, size_t n, Hits hits, Scalar scalar) {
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
  return count + laneSum(rest) + scalar(p + i, n - i);
}

// The lanes of the 16 bytes from p + at that hold 'N' or 'n'.
inline __m128i nHits(const char* p, size_t at) {
  return _mm_cmpeq_epi8(_mm_or_si128(load(p + at), _mm_set1_epi8(0x20)), _mm_set1_epi8('n'));
}

// The bases of p[0, n) that read as N, and the line-end bytes ('\n', '\r') added to *ends, in
// one pass: four vectors a round as countHits counts them, two counters taking two vectors' line
// ends each, so that at most 127 rounds pass before they are summed. A batch of rounds that holds
// a byte other than A, C, G, T, N (either case) or a line-end byte (another code, a masked base,
// a blank in a line end) is counted again by the plain walk, which tells bases from line ends by
// their place; a reference holds few such bytes, or long runs of them.
uint64_t countNAndLineEnds(const char* p, size_t n, uint32_t column, uint32_t lineBases, uint32_t lineWidth,
                           uint64_t* ends, bool* unreadable) {
  const __m128i newline = _mm_set1_epi8('\n'), carriageReturn = _mm_set1_epi8('\r'), caseBit = _mm_set1_epi8(0x20);
  // 'a', 'c', 'e' and 'g' differ from 'g' only in bits 1 and 2: one comparison finds the four,
  // and one more takes 'e' out.
  const __m128i acegBits = _mm_set1_epi8(0x06), g = _mm_set1_epi8('g'), e = _mm_set1_epi8('e'),
                t = _mm_set1_epi8('t'), unknownBase = _mm_set1_epi8('n');
  // The lanes of the 16 bytes from p + at that hold N and that hold a line end; *plain keeps the
  // lanes that hold either or A, C, G or T.
  auto hits = [&](size_t at, __m128i* nHit, __m128i* endHit, __m128i* plain) {
    const __m128i v = load(p + at);
    const __m128i folded = _mm_or_si128(v, caseBit);
    *nHit = _mm_cmpeq_epi8(folded, unknownBase);
    *endHit = _mm_or_si128(_mm_cmpeq_epi8(v, newline), _mm_cmpeq_epi8(v, carriageReturn));
    const __m128i acg = _mm_andnot_si128(_mm_cmpeq_epi8(folded, e),
                                         _mm_cmpeq_epi8(_mm_or_si128(folded, acegBits), g));
    *plain = _mm_and_si128(*plain, _mm_or_si128(_mm_or_si128(*nHit, *endHit),
                                                _mm_or_si128(acg, _mm_cmpeq_epi8(folded, t))));
  };
  auto columnOf = [&](size_t at) { return static_cast<uint32_t>((uint64_t{column} + at) % lineWidth); };
  uint64_t unknown = 0, found = 0;
  size_t i = 0;
  while (n - i >= 64) {
    const size_t rounds = (n - i) / 64 < 127 ? (n - i) / 64 : 127;
    const size_t batch = i;
    __m128i na = _mm_setzero_si128(), nb = na, nc = na, nd = na, ea = na, eb = na;
    __m128i plain = _mm_set1_epi8(-1);
    for (size_t k = 0; k < rounds; ++k, i += 64) {
      __m128i n0, n1, n2, n3, e0, e1, e2, e3;
      hits(i, &n0, &e0, &plain);
      hits(i + 16, &n1, &e1, &plain);
      hits(i + 32, &n2, &e2, &plain);
      hits(i + 48, &n3, &e3, &plain);
      na = _mm_sub_epi8(na, n0);
      nb = _mm_sub_epi8(nb, n1);
      nc = _mm_sub_epi8(nc, n2);
      nd = _mm_sub_epi8(nd, n3);
      ea = _mm_sub_epi8(_mm_sub_epi8(ea, e0), e1);
      eb = _mm_sub_epi8(_mm_sub_epi8(eb, e2), e3);
    }
    found += laneSum(ea) + laneSum(eb);
    if (_mm_movemask_epi8(plain) != 0xffff) {
      unknown += countUnknownBases(p + batch, i - batch, columnOf(batch), lineBases, lineWidth, unreadable);
      continue;
    }
    // Line-end bytes are never N, so the plain batches count N over every byte.
    unknown += laneSum(na) + laneSum(nb) + laneSum(nc) + laneSum(nd);
  }
  *ends += found + countLineEnds(p + i, n - i);
  return unknown + countUnknownBases(p + i, n - i, columnOf(i), lineBases, lineWidth, unreadable);
}

}  // namespace

uint64_t basescan_countN(const char* p, size_t n) {
  return countHits(p, n, [&](size_t at) { return nHits(p, at); }, basescan_countN_scalar);
}

uint64_t basescan_countLineN(const char* p, size_t n, uint32_t column, uint32_t lineBases, uint32_t lineWidth,
                             bool* misplaced, bool* unreadable) {
  uint64_t ends = 0, found = 0;
  const bool fits = lineEndsFit(p, n, column, lineBases, lineWidth, &ends);
  const uint64_t unknown = countNAndLineEnds(p, n, column, lineBases, lineWidth, &found, unreadable);
  if (!fits || found != ends) *misplaced = true;
  return unknown;
}

void basescan_copyUpper(char* dst, const char* src, size_t n) { copyUpperVector(dst, src, n); }

size_t basescan_copyLineBases(char* dst, const char* src, size_t n, uint32_t* column, uint32_t lineBases,
                              uint32_t lineWidth, bool* misplaced) {
  __m128i ends = _mm_setzero_si128();
  auto copy = [&](char* to, const char* from, size_t k) { copyUpperVector(to, from, k, &ends); };
  const size_t stored = copyLineBases(dst, src, n, column, lineBases, lineWidth, misplaced, copy);
  if (_mm_movemask_epi8(ends) != 0) *misplaced = true;
  return stored;
}

namespace {

// The lanes of v that hold A, C, G, T or N, and those that hold X, the usual mask; nearly every
// byte of a reference is one of these.
inline __m128i commonCodes(__m128i v, __m128i* x) {
  *x = _mm_cmpeq_epi8(v, _mm_set1_epi8('X'));
  return _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('A')), _mm_cmpeq_epi8(v, _mm_set1_epi8('C'))),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('G')), _mm_cmpeq_epi8(v, _mm_set1_epi8('T'))),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8('N'))));
}

}  // namespace

size_t basescan_firstUnreadable(const char* p, size_t n) {
  // 16 bytes of A, C, G, T, N or X pass with six comparisons; only a vector that holds another
  // byte is looked up byte by byte.
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i x;
    const __m128i common = commonCodes(load(p + i), &x);
    if (_mm_movemask_epi8(_mm_or_si128(common, x)) == 0xffff) continue;
    const size_t at = basescan_firstUnreadable_scalar(p + i, 16);
    if (at < 16) return i + at;
  }
  return i + basescan_firstUnreadable_scalar(p + i, n - i);
}

size_t basescan_maskUnknown(char* p, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = load(p + i);
    __m128i x;
    const __m128i common = commonCodes(v, &x);
    if (_mm_movemask_epi8(common) == 0xffff) continue;
    if (_mm_movemask_epi8(_mm_or_si128(common, x)) == 0xffff) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i),
                       _mm_sub_epi8(v, _mm_and_si128(x, _mm_set1_epi8('X' - 'N'))));
      continue;
    }
    const size_t at = basescan_maskUnknown_scalar(p + i, 16);
    if (at < 16) return i + at;
  }
  return i + basescan_maskUnknown_scalar(p + i, n - i);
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
uint64_t basescan_countLineN(const char* p, size_t n, uint32_t column, uint32_t lineBases, uint32_t lineWidth,
                             bool* misplaced, bool* unreadable) {
  return basescan_countLineN_scalar(p, n, column, lineBases, lineWidth, misplaced, unreadable);
}
void basescan_copyUpper(char* dst, const char* src, size_t n) { basescan_copyUpper_scalar(dst, src, n); }
size_t basescan_copyLineBases(char* dst, const char* src, size_t n, uint32_t* column, uint32_t lineBases,
                              uint32_t lineWidth, bool* misplaced) {
  return basescan_copyLineBases_scalar(dst, src, n, column, lineBases, lineWidth, misplaced);
}
size_t basescan_firstUnreadable(const char* p, size_t n) { return basescan_firstUnreadable_scalar(p, n); }
size_t basescan_maskUnknown(char* p, size_t n) { return basescan_maskUnknown_scalar(p, n); }
size_t basescan_commonPrefix(const char* a, const char* b, size_t n) {
  return basescan_commonPrefix_scalar(a, b, n);
}

#endif
