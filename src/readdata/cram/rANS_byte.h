// Byte-wise range asymmetric numeral system primitives: 32-bit states kept in [2^23, 2^31),
// renormalised one byte at a time, symbol frequencies on a 12-bit scale (they sum to at most
// 4096). The encoder writes its bytes backwards, so the decoder reads them forwards.
#pragma once

#include <cstdint>

typedef uint32_t RansState;

// Lower bound of a normalised state.
constexpr uint32_t kRansLowerBound = 1u << 23;
constexpr uint32_t kRansScaleBits = 12;

// Everything the encoder needs to put one symbol without dividing by its frequency.
struct RansEncSymbol {
  uint32_t x_max;      // states at or above this must shed bytes first
  uint32_t rcp_freq;   // reciprocal of the frequency, fixed point
  uint32_t bias;       // start, plus the correction for frequency 1
  uint16_t cmpl_freq;  // 4096 - frequency
  uint16_t rcp_shift;  // extra right shift after the 32-bit high product
};

struct RansDecSymbol {
  uint16_t start;
  uint16_t freq;
};

// `freq` from 1 to 4096, start + freq at most 4096.
inline void RansEncSymbolInit(RansEncSymbol* s, uint32_t start, uint32_t freq) {
  s->x_max = ((kRansLowerBound >> kRansScaleBits) << 8) * freq;
  s->cmpl_freq = static_cast<uint16_t>((1u << kRansScaleBits) - freq);
  if (freq < 2) {
    // floor(x / 1) through the reciprocal 2^32 - 1 comes out as x - 1; the bias adds the
    // missing (4096 - 1) back.
    s->rcp_freq = ~0u;
    s->rcp_shift = 0;
    s->bias = start + (1u << kRansScaleBits) - 1;
  } else {
    // With s = ceil(log2 freq) and m = ceil(2^(31+s) / freq), (x * m) >> (31 + s) is exactly
    // floor(x / freq) for every state below 2^31.
    uint32_t shift = 0;
    while (freq > (1u << shift)) shift++;
    s->rcp_freq = static_cast<uint32_t>(((uint64_t(1) << (shift + 31)) + freq - 1) / freq);
    s->rcp_shift = static_cast<uint16_t>(shift - 1);
    s->bias = start;
  }
}

inline void RansDecSymbolInit(RansDecSymbol* s, uint32_t start, uint32_t freq) {
  s->start = static_cast<uint16_t>(start);
  s->freq = static_cast<uint16_t>(freq);
}

// Sheds at most two bytes (the state is below 2^31 and x_max at least 2^19), written below
// *pptr, then folds the symbol into the state.
inline void RansEncPutSymbol(RansState* r, uint8_t** pptr, const RansEncSymbol* sym) {
  uint32_t x = *r;
  uint8_t* ptr = *pptr;
  while (x >= sym->x_max) {
    *--ptr = static_cast<uint8_t>(x);
    x >>= 8;
  }
  uint32_t q = static_cast<uint32_t>((uint64_t(x) * sym->rcp_freq) >> 32) >> sym->rcp_shift;
  *r = x + sym->bias + q * sym->cmpl_freq;
  *pptr = ptr;
}

// The final state, little-endian, below *pptr.
inline void RansEncFlush(const RansState* r, uint8_t** pptr) {
  uint8_t* ptr = *pptr - 4;
  ptr[0] = static_cast<uint8_t>(*r);
  ptr[1] = static_cast<uint8_t>(*r >> 8);
  ptr[2] = static_cast<uint8_t>(*r >> 16);
  ptr[3] = static_cast<uint8_t>(*r >> 24);
  *pptr = ptr;
}

inline uint32_t RansDecGet(RansState r) { return r & ((1u << kRansScaleBits) - 1); }

// Removes a symbol from the state. Unsigned wrap-around on corrupt input is harmless: the
// state only steers which bytes are read next, and reads are bounded by the caller.
inline void RansDecAdvanceSymbolStep(RansState* r, const RansDecSymbol* sym) {
  uint32_t mask = (1u << kRansScaleBits) - 1;
  *r = sym->freq * (*r >> kRansScaleBits) + (*r & mask) - sym->start;
}

// Pulls bytes back into the state until it is normalised. False when the input ends first.
inline bool RansDecRenorm(RansState* r, const uint8_t** pptr, const uint8_t* end) {
  uint32_t x = *r;
  const uint8_t* ptr = *pptr;
  while (x < kRansLowerBound) {
    if (ptr >= end) return false;
    x = (x << 8) | *ptr++;
  }
  *r = x;
  *pptr = ptr;
  return true;
}

// The unchecked form, for callers that know at least two bytes are left: a state that was
// normalised before its symbol was removed needs at most two. (A corrupt stream may leave a
// state still below the bound; it then decodes garbage but reads nothing further.)
inline void RansDecRenormFast(RansState* r, const uint8_t** pptr) {
  uint32_t x = *r;
  if (x < kRansLowerBound) {
    const uint8_t* ptr = *pptr;
    x = (x << 8) | *ptr++;
    if (x < kRansLowerBound) x = (x << 8) | *ptr++;
    *pptr = ptr;
  }
  *r = x;
}
