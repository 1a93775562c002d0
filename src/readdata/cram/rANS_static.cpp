#include "readdata/cram/rANS_static.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/rANS_byte.h"

namespace {

constexpr int kPrefix = 9;      // order byte and the two lengths
constexpr int kStateBytes = 16;  // four 32-bit states
constexpr uint32_t kTotFreq = 1u << kRansScaleBits;
// Each symbol sheds at most two bytes, so one step of four states needs at most eight.
constexpr long kStepBytes = 8;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Output buffer size of both encoders. The renormalisation bytes are produced backwards from
// its end; the tables are written from the front.
inline size_t encodeBound(unsigned int n) {
  return static_cast<size_t>(n * 1.05 + 198156);
}

inline unsigned char* putFreq(unsigned char* cp, uint32_t f) {
  if (f < 128) {
    *cp++ = static_cast<unsigned char>(f);
  } else {
    *cp++ = static_cast<unsigned char>(0x80 | (f >> 8));
    *cp++ = static_cast<unsigned char>(f & 0xff);
  }
  return cp;
}

// Writes the byte of `sym` unless it lies inside a run announced earlier; a symbol whose
// predecessor is also present announces how many present symbols follow it without a byte.
// `present` tells which of the 256 values have an entry; `rle` carries the run between calls.
inline unsigned char* putSymbol(unsigned char* cp, int sym, const bool* present, int* rle) {
  if (*rle > 0) {
    --*rle;
    return cp;
  }
  *cp++ = static_cast<unsigned char>(sym);
  if (sym > 0 && present[sym - 1]) {
    int r = sym + 1;
    while (r < 256 && present[r]) r++;
    *rle = r - (sym + 1);
    *cp++ = static_cast<unsigned char>(*rle);
  }
  return cp;
}

unsigned char* putSymbolTable(unsigned char* cp, const uint32_t* F) {
  bool present[256];
  for (int j = 0; j < 256; j++) present[j] = F[j] != 0;
  int rle = 0;
  for (int j = 0; j < 256; j++) {
    if (!F[j]) continue;
    cp = putSymbol(cp, j, present, &rle);
    cp = putFreq(cp, F[j]);
  }
  *cp++ = 0;
  return cp;
}

// Bounded reader of the table section.
struct TableReader {
  const unsigned char* cp;
  const unsigned char* end;
  bool ok = true;

  int byte() {
    if (cp >= end) {
      ok = false;
      return 0;
    }
    return *cp++;
  }
  uint32_t freq() {
    uint32_t f = static_cast<uint32_t>(byte());
    if (f >= 128) f = ((f & 0x7f) << 8) | static_cast<uint32_t>(byte());
    return f;
  }
};

// Walks one list in the run convention, calling `entry(sym)` for each listed value in order.
// The list ends at a zero value byte. False when the input ends or a run passes 255.
template <typename Entry>
bool readRunList(TableReader& rd, Entry entry) {
  int sym = rd.byte();
  int last = sym;
  int rle = 0;
  do {
    if (!rd.ok || !entry(sym)) return false;
    if (rle > 0) {
      rle--;
      sym++;
      if (sym > 255) return false;
    } else {
      sym = rd.byte();
      if (sym == last + 1) rle = rd.byte();
    }
    last = sym;
  } while (sym != 0 && rd.ok);
  return rd.ok;
}

// One symbol table into decoder records and the slot-to-symbol map. The cumulative
// frequency may not pass `limit`; a table that does is refused before its slots are filled.
bool readSymbolTable(TableReader& rd, uint32_t limit, bool zeroIs4096, RansDecSymbol* D,
                     uint8_t* slots) {
  uint32_t cum = 0;
  return readRunList(rd, [&](int sym) {
    uint32_t f = rd.freq();
    if (!rd.ok) return false;
    if (zeroIs4096 && f == 0) f = kTotFreq;
    if (f > limit - cum) return false;
    RansDecSymbolInit(&D[sym], cum, f);
    std::memset(slots + cum, sym, f);
    cum += f;
    return true;
  });
}

// Gives M, the first value with the largest count, the rest of the scale so that the table
// sums to 4095. False when M would drop below 1.
bool settleRemainder(uint32_t* F, int M, int64_t sum) {
  int64_t fm = int64_t(F[M]) + (int64_t(kTotFreq) - 1 - sum);
  if (fm < 1) return false;
  F[M] = static_cast<uint32_t>(fm);
  return true;
}

unsigned char* finishStream(unsigned char* out, unsigned char* tableEnd, unsigned char* ptr,
                            unsigned char* bufEnd, int order, unsigned int in_size,
                            unsigned int* out_size) {
  size_t rans = static_cast<size_t>(bufEnd - ptr);
  std::memmove(tableEnd, ptr, rans);
  size_t total = static_cast<size_t>(tableEnd - out) + rans;
  out[0] = static_cast<unsigned char>(order);
  cram_put_le32(out + 1, static_cast<uint32_t>(total - kPrefix));
  cram_put_le32(out + 5, in_size);
  *out_size = static_cast<unsigned int>(total);
  return out;
}

}  // namespace

unsigned char* rans_compress_O0(const unsigned char* in, unsigned int in_size,
                                unsigned int* out_size) {
  if (in_size == 0) return nullptr;
  size_t bound = encodeBound(in_size);
  MallocPtr<unsigned char> out(static_cast<unsigned char*>(std::malloc(bound)));
  if (!out) return nullptr;

  uint32_t F[256] = {0};
  // Four tables, so that a run of one symbol does not wait on its own count.
  uint32_t part[4][256] = {{0}};
  unsigned int i = 0;
  for (; i + 4 <= in_size; i += 4) {
    part[0][in[i]]++;
    part[1][in[i + 1]]++;
    part[2][in[i + 2]]++;
    part[3][in[i + 3]]++;
  }
  for (; i < in_size; i++) part[0][in[i]]++;
  uint64_t counts[256];
  for (int j = 0; j < 256; j++) counts[j] = uint64_t(part[0][j]) + part[1][j] + part[2][j] + part[3][j];
  uint64_t n = in_size;
  uint64_t tr = (uint64_t(1) << 43) / n + (uint64_t(1) << 30) / n;
  int M = 0;
  int64_t sum = 0;
  for (int j = 0; j < 256; j++) {
    if (!counts[j]) continue;
    if (counts[j] > counts[M]) M = j;
    uint32_t f = static_cast<uint32_t>((counts[j] * tr) >> 31);
    F[j] = f ? f : 1;
    sum += F[j];
  }
  if (!settleRemainder(F, M, sum)) return nullptr;

  unsigned char* tableEnd = putSymbolTable(out.get() + kPrefix, F);
  RansEncSymbol syms[256];
  uint32_t cum = 0;
  for (int j = 0; j < 256; j++) {
    if (!F[j]) continue;
    RansEncSymbolInit(&syms[j], cum, F[j]);
    cum += F[j];
  }

  RansState R[4] = {kRansLowerBound, kRansLowerBound, kRansLowerBound, kRansLowerBound};
  unsigned char* bufEnd = out.get() + bound;
  uint8_t* ptr = bufEnd;
  unsigned int whole = in_size & ~3u;
  switch (in_size & 3) {
    case 3: RansEncPutSymbol(&R[2], &ptr, &syms[in[whole + 2]]); [[fallthrough]];
    case 2: RansEncPutSymbol(&R[1], &ptr, &syms[in[whole + 1]]); [[fallthrough]];
    case 1: RansEncPutSymbol(&R[0], &ptr, &syms[in[whole]]); [[fallthrough]];
    default: break;
  }
  for (unsigned int i = whole; i > 0; i -= 4) {
    // The bound leaves room for any realistic expansion; the check keeps a pathological
    // input from writing into the table instead.
    if (ptr - tableEnd < kStepBytes + kStateBytes) return nullptr;
    RansEncPutSymbol(&R[3], &ptr, &syms[in[i - 1]]);
    RansEncPutSymbol(&R[2], &ptr, &syms[in[i - 2]]);
    RansEncPutSymbol(&R[1], &ptr, &syms[in[i - 3]]);
    RansEncPutSymbol(&R[0], &ptr, &syms[in[i - 4]]);
  }
  if (ptr - tableEnd < kStateBytes) return nullptr;
  for (int s = 3; s >= 0; s--) RansEncFlush(&R[s], &ptr);
  return finishStream(out.release(), tableEnd, ptr, bufEnd, 0, in_size, out_size);
}

unsigned char* rans_compress_O1(const unsigned char* in, unsigned int in_size,
                                unsigned int* out_size) {
  if (in_size < 4) return rans_compress_O0(in, in_size, out_size);
  size_t bound = encodeBound(in_size);
  MallocPtr<unsigned char> out(static_cast<unsigned char*>(std::malloc(bound)));
  // The context tables (1.25 MB) are the thread's, made once: small blocks are compressed
  // by trial again and again. The count rows in use are cleared again on every way out.
  struct Tables {
    uint32_t counts[256][256];
    RansEncSymbol syms[256][256];
  };
  thread_local std::unique_ptr<Tables> tables;
  if (!tables) tables.reset(new (std::nothrow) Tables());
  if (!out || !tables) return nullptr;
  uint32_t(*C)[256] = tables->counts;
  RansEncSymbol(*syms)[256] = tables->syms;
  uint64_t T[256] = {0};
  struct ClearRows {
    uint32_t (*C)[256];
    const uint64_t* T;
    ~ClearRows() {
      for (int i = 0; i < 256; i++)
        if (T[i]) std::memset(C[i], 0, sizeof C[i]);
    }
  } clearRows{C, T};

  unsigned int prev = 0;
  for (unsigned int i = 0; i < in_size; i++) {
    C[prev][in[i]]++;
    T[prev]++;
    prev = in[i];
  }
  // The four streams each start in context 0.
  unsigned int q = in_size >> 2;
  C[0][in[q]]++;
  C[0][in[2 * q]]++;
  C[0][in[3 * q]]++;
  T[0] += 3;

  // Counts become frequencies in place.
  for (int i = 0; i < 256; i++) {
    if (!T[i]) continue;
    double p = static_cast<double>(kTotFreq) / static_cast<double>(T[i]);
    int M = -1;
    int64_t sum = 0;
    for (int j = 0; j < 256; j++) {
      if (!C[i][j]) continue;
      if (M < 0 || C[i][j] > C[i][M]) M = j;
      uint32_t f = static_cast<uint32_t>(C[i][j] * p);
      C[i][j] = f ? f : 1;
      sum += C[i][j];
    }
    if (!settleRemainder(C[i], M, sum)) return nullptr;
  }

  bool present[256];
  for (int i = 0; i < 256; i++) present[i] = T[i] != 0;
  unsigned char* cp = out.get() + kPrefix;
  int rle = 0;
  for (int i = 0; i < 256; i++) {
    if (!T[i]) continue;
    cp = putSymbol(cp, i, present, &rle);
    cp = putSymbolTable(cp, C[i]);
    uint32_t cum = 0;
    for (int j = 0; j < 256; j++) {
      if (!C[i][j]) continue;
      RansEncSymbolInit(&syms[i][j], cum, C[i][j]);
      cum += C[i][j];
    }
  }
  *cp++ = 0;
  unsigned char* tableEnd = cp;

  RansState R[4] = {kRansLowerBound, kRansLowerBound, kRansLowerBound, kRansLowerBound};
  unsigned char* bufEnd = out.get() + bound;
  uint8_t* ptr = bufEnd;
  // Stream 3 also carries the bytes past the four quarters.
  for (unsigned int i = in_size - 1; i >= 4 * q; i--) {
    if (ptr - tableEnd < kStepBytes + kStateBytes) return nullptr;
    RansEncPutSymbol(&R[3], &ptr, &syms[in[i - 1]][in[i]]);
  }
  for (unsigned int k = q - 1; k > 0; k--) {
    if (ptr - tableEnd < kStepBytes + kStateBytes) return nullptr;
    for (int s = 3; s >= 0; s--) {
      unsigned int i = s * q + k;
      RansEncPutSymbol(&R[s], &ptr, &syms[in[i - 1]][in[i]]);
    }
  }
  if (ptr - tableEnd < kStepBytes + kStateBytes) return nullptr;
  for (int s = 3; s >= 0; s--) RansEncPutSymbol(&R[s], &ptr, &syms[0][in[s * q]]);
  for (int s = 3; s >= 0; s--) RansEncFlush(&R[s], &ptr);
  return finishStream(out.release(), tableEnd, ptr, bufEnd, 1, in_size, out_size);
}

unsigned char* rans_compress(const unsigned char* in, unsigned int in_size,
                             unsigned int* out_size, int order) {
  return order == 0 ? rans_compress_O0(in, in_size, out_size)
                    : rans_compress_O1(in, in_size, out_size);
}

namespace {

// Checks the prefix shared by both orders; on success *n is the uncompressed length.
bool checkPrefix(const unsigned char* in, unsigned int in_size, int order, uint32_t* n) {
  if (in_size < kPrefix || in[0] != order) return false;
  if (cram_get_le32(in + 1) != in_size - kPrefix) return false;
  *n = cram_get_le32(in + 5);
  return true;
}

bool readStates(TableReader& rd, RansState* R) {
  if (rd.end - rd.cp < kStateBytes) return false;
  for (int s = 0; s < 4; s++) R[s] = cram_get_le32(rd.cp + 4 * s);
  rd.cp += kStateBytes;
  return true;
}

// Renormalises the four states after a step; only near the end of the input is every byte
// checked.
inline bool renormAll(RansState* R, const uint8_t** ptr, const uint8_t* end) {
  if (end - *ptr >= kStepBytes) {
    for (int s = 0; s < 4; s++) RansDecRenormFast(&R[s], ptr);
    return true;
  }
  for (int s = 0; s < 4; s++)
    if (!RansDecRenorm(&R[s], ptr, end)) return false;
  return true;
}

unsigned char* allocOutput(uint32_t n) {
  return static_cast<unsigned char*>(std::malloc(n ? n : 1));
}

}  // namespace

unsigned char* rans_uncompress_O0(const unsigned char* in, unsigned int in_size,
                                  unsigned int* out_size) {
  uint32_t n;
  if (!checkPrefix(in, in_size, 0, &n)) return nullptr;
  TableReader rd{in + kPrefix, in + in_size};
  RansDecSymbol D[256] = {};
  uint8_t slots[kTotFreq] = {0};
  if (!readSymbolTable(rd, kTotFreq - 1, false, D, slots)) return nullptr;
  RansState R[4];
  if (!readStates(rd, R)) return nullptr;
  MallocPtr<unsigned char> out(allocOutput(n));
  if (!out) return nullptr;

  // One entry per slot folds the symbol lookup and its (freq, start) into a single load, so
  // the four interleaved states do not wait on two dependent table reads each. The step is
  // freq * (R >> 12) + slot - start, the same arithmetic (modulo 2^32) as the plain step.
  struct SlotStep {
    uint32_t offset;  // slot - start
    uint16_t freq;
    uint8_t sym;
  };
  SlotStep steps[kTotFreq];
  for (uint32_t slot = 0; slot < kTotFreq; slot++) {
    const uint8_t c = slots[slot];
    steps[slot] = {slot - D[c].start, D[c].freq, c};
  }

  const uint8_t* ptr = rd.cp;
  const uint8_t* end = rd.end;
  unsigned char* o = out.get();
  uint32_t whole = n & ~3u;
  for (uint32_t i = 0; i < whole; i += 4) {
    for (int s = 0; s < 4; s++) {
      const SlotStep& e = steps[RansDecGet(R[s])];
      o[i + s] = e.sym;
      R[s] = e.freq * (R[s] >> kRansScaleBits) + e.offset;
    }
    if (!renormAll(R, &ptr, end)) return nullptr;
  }
  for (uint32_t i = whole; i < n; i++) {
    int s = static_cast<int>(i - whole);
    uint8_t c = slots[RansDecGet(R[s])];
    o[i] = c;
    RansDecAdvanceSymbolStep(&R[s], &D[c]);
    if (!RansDecRenorm(&R[s], &ptr, end)) return nullptr;
  }
  *out_size = n;
  return out.release();
}

unsigned char* rans_uncompress_O1(const unsigned char* in, unsigned int in_size,
                                  unsigned int* out_size) {
  uint32_t n;
  if (!checkPrefix(in, in_size, 1, &n)) return nullptr;
  // Zeroed, so that a context or slot that the tables never filled decodes as something
  // harmless instead of from stale memory.
  MallocPtr<RansDecSymbol> dMem(
      static_cast<RansDecSymbol*>(std::calloc(256 * 256, sizeof(RansDecSymbol))));
  MallocPtr<uint8_t> slotMem(static_cast<uint8_t*>(std::calloc(256, kTotFreq)));
  if (!dMem || !slotMem) return nullptr;
  RansDecSymbol(*D)[256] = reinterpret_cast<RansDecSymbol(*)[256]>(dMem.get());
  uint8_t(*slots)[kTotFreq] = reinterpret_cast<uint8_t(*)[kTotFreq]>(slotMem.get());

  TableReader rd{in + kPrefix, in + in_size};
  bool tablesOk = readRunList(rd, [&](int ctx) {
    return readSymbolTable(rd, kTotFreq, true, D[ctx], slots[ctx]);
  });
  if (!tablesOk) return nullptr;
  RansState R[4];
  if (!readStates(rd, R)) return nullptr;
  MallocPtr<unsigned char> out(allocOutput(n));
  if (!out) return nullptr;

  const uint8_t* ptr = rd.cp;
  const uint8_t* end = rd.end;
  unsigned char* o = out.get();
  uint32_t q = n >> 2;
  uint8_t ctx[4] = {0, 0, 0, 0};
  for (uint32_t i = 0; i < q; i++) {
    for (int s = 0; s < 4; s++) {
      uint8_t c = slots[ctx[s]][RansDecGet(R[s])];
      o[i + s * q] = c;
      RansDecAdvanceSymbolStep(&R[s], &D[ctx[s]][c]);
      ctx[s] = c;
    }
    if (!renormAll(R, &ptr, end)) return nullptr;
  }
  for (uint32_t i = 4 * q; i < n; i++) {
    uint8_t c = slots[ctx[3]][RansDecGet(R[3])];
    o[i] = c;
    RansDecAdvanceSymbolStep(&R[3], &D[ctx[3]][c]);
    ctx[3] = c;
    if (!RansDecRenorm(&R[3], &ptr, end)) return nullptr;
  }
  *out_size = n;
  return out.release();
}

unsigned char* rans_uncompress(const unsigned char* in, unsigned int in_size,
                               unsigned int* out_size) {
  if (in_size < kPrefix) return nullptr;
  return in[0] == 0 ? rans_uncompress_O0(in, in_size, out_size)
                    : rans_uncompress_O1(in, in_size, out_size);
}
