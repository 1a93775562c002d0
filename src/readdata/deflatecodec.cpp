#include "readdata/deflatecodec.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

constexpr int kDefaultLevel = 6;
constexpr int kMaxLevel = 9;

// Compressors are lent from one pool rather than kept per thread: a compressor's tables are
// hundreds of kilobytes that its first block touches page by page, and a run whose few blocks
// are compressed on several threads (the header on one, the reads on another) then warms one
// instead of one a thread. A busy run holds as many as compress at once, as before.
class CompressorPool {
 public:
  // A compressor of `level` (0 to kMaxLevel), or null when memory ran out.
  libdeflate_compressor* take(int level) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<libdeflate_compressor*>& idle = idle_[level];
      if (!idle.empty()) {
        libdeflate_compressor* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return libdeflate_alloc_compressor(level);
  }
  // Takes `c` back; one the pool has no room to keep is freed.
  void give(int level, libdeflate_compressor* c) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      idle_[level].push_back(c);
    } catch (...) {
      libdeflate_free_compressor(c);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<libdeflate_compressor*> idle_[kMaxLevel + 1];
};

// Never destroyed: threads may still compress while the process exits.
CompressorPool& compressorPool() {
  static CompressorPool* pool = new CompressorPool;
  return *pool;
}

// A compressor lent for one call; a level outside 0 to kMaxLevel is the default.
class LentCompressor {
 public:
  explicit LentCompressor(int level)
      : level_(level < 0 || level > kMaxLevel ? kDefaultLevel : level), c_(compressorPool().take(level_)) {}
  ~LentCompressor() {
    if (c_) compressorPool().give(level_, c_);
  }
  LentCompressor(const LentCompressor&) = delete;
  LentCompressor& operator=(const LentCompressor&) = delete;
  libdeflate_compressor* get() const { return c_; }

 private:
  int level_;
  libdeflate_compressor* c_;
};

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(
      libdeflate_alloc_decompressor());
  return d.get();
}

}  // namespace

size_t deflate_raw_buffer(int level, const void* in, size_t n, void* out, size_t cap) {
  LentCompressor c(level);
  return c.get() ? libdeflate_deflate_compress(c.get(), in, n, out, cap) : 0;
}

long inflate_raw_buffer(const void* in, size_t n, void* out, size_t cap) {
  libdeflate_decompressor* d = decompressor();
  if (!d) return -1;
  size_t usedIn = 0, produced = 0;
  libdeflate_result r = libdeflate_deflate_decompress_ex(d, in, n, out, cap, &usedIn, &produced);
  return r == LIBDEFLATE_SUCCESS ? static_cast<long>(produced) : -1;
}

size_t deflate_gzip_buffer(int level, const void* in, size_t n, void* out, size_t cap) {
  LentCompressor c(level);
  return c.get() ? libdeflate_gzip_compress(c.get(), in, n, out, cap) : 0;
}

size_t deflate_gzip_bound(size_t n) {
  // Null asks for the bound over every compressor this library can make.
  return libdeflate_gzip_compress_bound(nullptr, n);
}

bool inflate_whole_stream(const void* in, size_t n, void* out, size_t want) {
  libdeflate_decompressor* d = decompressor();
  if (!d || n < 2) return false;
  const unsigned char* p = static_cast<const unsigned char*>(in);
  size_t usedIn = 0, produced = 0;
  libdeflate_result r;
  if (p[0] == 0x1f && p[1] == 0x8b)
    r = libdeflate_gzip_decompress_ex(d, in, n, out, want, &usedIn, &produced);
  else
    r = libdeflate_zlib_decompress_ex(d, in, n, out, want, &usedIn, &produced);
  return r == LIBDEFLATE_SUCCESS && usedIn == n && produced == want;
}

// ---- Run-length DEFLATE ------------------------------------------------------------------------

namespace {

constexpr int kLitLenSymbols = 286;
constexpr int kFixedSymbols = 288;
constexpr int kEndOfBlock = 256;
constexpr int kCodeLengthSymbols = 19;
constexpr size_t kStoredMax = 65535;  // bytes one stored block holds

// Order in which a dynamic block header lists the code-length code's lengths.
constexpr unsigned char kCodeLengthOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                11, 4,  12, 3, 13, 2, 14, 1, 15};

// Length symbol (257 + index), its extra bits and the base length, for match lengths 3..258.
struct LengthCodes {
  unsigned char index[259];
  unsigned char extra[29];
  uint16_t base[29];
  LengthCodes() {
    int len = 3;
    for (int i = 0; i < 28; i++) {
      extra[i] = static_cast<unsigned char>(i < 8 ? 0 : (i - 4) / 4);
      base[i] = static_cast<uint16_t>(len);
      for (int k = 0; k < (1 << extra[i]); k++) index[len++] = static_cast<unsigned char>(i);
    }
    // 258 has a symbol of its own; the longest form of the one before would also reach it.
    extra[28] = 0;
    base[28] = 258;
    index[258] = 28;
  }
};
const LengthCodes kLength;

inline unsigned char fixedLitLen(int sym) {
  return sym < 144 ? 8 : sym < 256 ? 9 : sym < 280 ? 7 : 8;
}

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Calls lits(from, to) for every stretch of literal bytes and match(byte, length) for every
// match at distance 1 that run-length deflate makes of [p, end): a run's first byte is a literal, the
// rest of it goes into matches of at most 258 bytes while at least 3 are left, the others are
// literals. Eight positions at a time are passed over while no two neighbours are equal.
template <class Lits, class Match>
inline void forEachSymbol(const unsigned char* p, const unsigned char* end, Lits lits, Match match) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  const unsigned char* lit = p;  // start of the literals not yet handed on
  while (p < end) {
    while (end - p >= 9) {
      uint64_t x = load64(p) ^ load64(p + 1);  // a zero byte where a byte equals the next
      uint64_t zero = (x - kOnes) & ~x & kHighs;
      if (zero) {
        // The lowest flag is exact (those above it may be false).
        p += __builtin_ctzll(zero) / 8;
        break;
      }
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    const unsigned char* q = p + 1;
    while (q < end && *q == c) q++;
    size_t left = static_cast<size_t>(q - p) - 1;
    if (left >= 3) {
      lits(lit, p + 1);
      while (left >= 3) {
        size_t len = left < 258 ? left : 258;
        match(c, len);
        left -= len;
      }
      lit = q - left;
    }
    p = q;
  }
  lits(lit, end);
}

// Huffman code lengths of at most `limit` bits for the symbols with nonzero frequency. When the
// optimal code is too deep the frequencies are flattened and the code is built again; at equal
// frequencies the depth is that of a balanced tree, below every limit used here.
void huffmanLengths(const uint64_t* freqIn, int n, int limit, unsigned char* len) {
  uint64_t freq[kLitLenSymbols];
  std::copy(freqIn, freqIn + n, freq);
  std::fill(len, len + n, 0);
  int leaf[kLitLenSymbols];
  uint64_t weight[2 * kLitLenSymbols];
  int parent[2 * kLitLenSymbols];
  int depth[2 * kLitLenSymbols];
  for (;;) {
    int m = 0;
    for (int s = 0; s < n; s++)
      if (freq[s]) leaf[m++] = s;
    if (m == 0) return;
    if (m == 1) {
      len[leaf[0]] = 1;
      return;
    }
    std::sort(leaf, leaf + m, [&](int a, int b) { return freq[a] != freq[b] ? freq[a] < freq[b] : a < b; });
    for (int i = 0; i < m; i++) weight[i] = freq[leaf[i]];
    // Leaves in order of weight and the merged nodes, made in order of weight, are two sorted
    // queues; the two lightest heads merge next.
    int li = 0, ii = m, next = m;
    auto take = [&]() {
      int node = (li < m && (ii >= next || weight[li] <= weight[ii])) ? li++ : ii++;
      parent[node] = next;
      return weight[node];
    };
    while (next < 2 * m - 1) {
      uint64_t w = take();
      w += take();
      weight[next++] = w;
    }
    depth[2 * m - 2] = 0;
    int deepest = 0;
    for (int node = 2 * m - 3; node >= 0; node--) {
      depth[node] = depth[parent[node]] + 1;
      if (node < m) deepest = std::max(deepest, depth[node]);
    }
    if (deepest <= limit) {
      for (int i = 0; i < m; i++) len[leaf[i]] = static_cast<unsigned char>(depth[i]);
      return;
    }
    for (int s = 0; s < n; s++)
      if (freq[s]) freq[s] = (freq[s] >> 1) | 1;
  }
}

// Canonical codes of the lengths, bit-reversed because DEFLATE sends codes from the top bit
// into a stream that is filled from the bottom.
void canonicalCodes(const unsigned char* len, int n, uint16_t* code) {
  int count[16] = {0};
  for (int s = 0; s < n; s++) count[len[s]]++;
  count[0] = 0;
  int next[16];
  int c = 0;
  for (int b = 1; b < 16; b++) {
    c = (c + count[b - 1]) << 1;
    next[b] = c;
  }
  for (int s = 0; s < n; s++) {
    code[s] = 0;
    if (!len[s]) continue;
    unsigned v = static_cast<unsigned>(next[len[s]]++), r = 0;
    for (int b = 0; b < len[s]; b++, v >>= 1) r = (r << 1) | (v & 1);
    code[s] = static_cast<uint16_t>(r);
  }
}

// The code-length symbols (0..18, with their extra values) that describe the literal/length
// lengths [0, hlit) followed by the one distance length: runs of zeros by 17 and 18, repeats of
// a length by 16. Returns how many.
int codeLengthSymbols(const unsigned char* litLen, int hlit, unsigned char* sym, unsigned char* extra) {
  unsigned char all[kLitLenSymbols + 1];
  std::copy(litLen, litLen + hlit, all);
  all[hlit] = 1;  // the single distance code: distance 1
  int total = hlit + 1, k = 0;
  for (int i = 0; i < total;) {
    unsigned char v = all[i];
    int run = 1;
    while (i + run < total && all[i + run] == v) run++;
    i += run;
    if (v == 0) {
      while (run >= 11) {
        int r = std::min(run, 138);
        sym[k] = 18, extra[k++] = static_cast<unsigned char>(r - 11);
        run -= r;
      }
      if (run >= 3) {
        sym[k] = 17, extra[k++] = static_cast<unsigned char>(run - 3);
        run = 0;
      }
    } else {
      sym[k] = v, extra[k++] = 0;
      run--;
      while (run >= 3) {
        int r = std::min(run, 6);
        sym[k] = 16, extra[k++] = static_cast<unsigned char>(r - 3);
        run -= r;
      }
    }
    for (; run > 0; run--) sym[k] = v, extra[k++] = 0;
  }
  return k;
}

constexpr unsigned char kCodeLengthExtraBits[kCodeLengthSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 0, 0, 0, 2, 3, 7};

// Bits go into a 64-bit buffer from the bottom; flush() stores eight bytes and keeps the
// bits of the last partial byte, so the output needs kWriteSlack bytes of room past its end.
struct BitWriter {
  unsigned char* out;
  uint64_t buf = 0;
  unsigned count = 0;
  explicit BitWriter(unsigned char* o) : out(o) {}
  // At most 56 bits may be held between flushes.
  inline void add(uint32_t v, unsigned n) {
    buf |= uint64_t(v) << count;
    count += n;
  }
  inline void flush() {
    std::memcpy(out, &buf, 8);
    out += count >> 3;
    buf = (count & ~7u) == 64 ? 0 : buf >> (count & ~7u);
    count &= 7;
  }
  inline void put(uint32_t v, unsigned n) {
    add(v, n);
    flush();
  }
  // Writes out the bits held, padding the last byte with zeros.
  void alignToByte() {
    flush();
    if (count) {
      out++;
      buf = 0;
      count = 0;
    }
  }
};

// Codes of the literals [from, to) through the table of code | length << 16, K codes between
// flushes: K codes of the longest length must fit beside the 7 bits a flush leaves. The
// writer's state is held in locals, as stores through the byte pointer could alias it.
template <int K>
void writeLiteralsBy(BitWriter* w, const uint32_t* literal, const unsigned char* from,
                     const unsigned char* to) {
  uint64_t buf = w->buf;
  unsigned count = w->count;
  unsigned char* out = w->out;
  for (; to - from >= K; from += K) {
    for (int k = 0; k < K; k++) {
      uint32_t e = literal[from[k]];
      buf |= uint64_t(e & 0xffff) << count;
      count += e >> 16;
    }
    std::memcpy(out, &buf, 8);
    out += count >> 3;
    buf >>= count & ~7u;
    count &= 7;
  }
  w->buf = buf;
  w->count = count;
  w->out = out;
  for (; from < to; from++) w->put(literal[*from] & 0xffff, literal[*from] >> 16);
}

// Literals through the widest batch that the block's longest literal code allows.
void writeLiterals(BitWriter* w, const uint32_t* literal, int longest, const unsigned char* from,
                   const unsigned char* to) {
  if (longest <= 7) writeLiteralsBy<8>(w, literal, from, to);
  else if (longest <= 9) writeLiteralsBy<6>(w, literal, from, to);
  else if (longest <= 11) writeLiteralsBy<5>(w, literal, from, to);
  else if (longest <= 14) writeLiteralsBy<4>(w, literal, from, to);
  else writeLiteralsBy<3>(w, literal, from, to);
}

constexpr size_t kGzipHeader = 10, kGzipTrailer = 8;

}  // namespace

size_t RunLengthDeflate::plan(const void* in, size_t n) {
  in_ = static_cast<const unsigned char*>(in);
  n_ = n;
  blocks_.clear();
  uint64_t bits = 0;  // of the deflate stream so far
  size_t start = 0;
  do {
    Block b;
    b.start = start;
    b.end = std::min(n, start + kBlockBytes);
    start = b.end;
    uint64_t freq[kLitLenSymbols] = {0};
    uint64_t extraBits = 0, matches = 0;
    // Every byte counted as a literal, then those that matches cover taken off again.
    uint32_t hist[4][256] = {{0}};
    const unsigned char* p = in_ + b.start;
    size_t bytes = b.end - b.start, i = 0;
    for (; i + 4 <= bytes; i += 4) {
      hist[0][p[i]]++;
      hist[1][p[i + 1]]++;
      hist[2][p[i + 2]]++;
      hist[3][p[i + 3]]++;
    }
    for (; i < bytes; i++) hist[0][p[i]]++;
    for (int c = 0; c < 256; c++) freq[c] = uint64_t(hist[0][c]) + hist[1][c] + hist[2][c] + hist[3][c];
    forEachSymbol(p, p + bytes, [](const unsigned char*, const unsigned char*) {},
                  [&](unsigned char c, size_t len) {
                    freq[c] -= len;
                    int i = kLength.index[len];
                    freq[257 + i]++;
                    extraBits += kLength.extra[i];
                    matches++;
                  });
    freq[kEndOfBlock] = 1;

    uint64_t fixedBits = 3 + extraBits + matches * 5;
    for (int s = 0; s < kLitLenSymbols; s++) fixedBits += freq[s] * fixedLitLen(s);

    huffmanLengths(freq, kLitLenSymbols, 15, b.litLen);
    b.hlit = kLitLenSymbols;
    while (b.hlit > 257 && !b.litLen[b.hlit - 1]) b.hlit--;
    unsigned char sym[kLitLenSymbols + 1], extra[kLitLenSymbols + 1];
    int k = codeLengthSymbols(b.litLen, b.hlit, sym, extra);
    uint64_t clFreq[kCodeLengthSymbols] = {0};
    for (int i = 0; i < k; i++) clFreq[sym[i]]++;
    huffmanLengths(clFreq, kCodeLengthSymbols, 7, b.clLen);
    b.hclen = kCodeLengthSymbols;
    while (b.hclen > 4 && !b.clLen[kCodeLengthOrder[b.hclen - 1]]) b.hclen--;
    uint64_t dynamicBits = 3 + 5 + 5 + 4 + 3 * uint64_t(b.hclen) + extraBits + matches;
    for (int s = 0; s < kCodeLengthSymbols; s++)
      dynamicBits += clFreq[s] * (b.clLen[s] + kCodeLengthExtraBits[s]);
    for (int s = 0; s < kLitLenSymbols; s++) dynamicBits += freq[s] * b.litLen[s];

    // Stored: per piece of up to 65535 bytes, three header bits, padding to a byte, the two
    // length fields and the bytes.
    uint64_t storedEnd = bits;
    size_t left = b.end - b.start;
    do {
      size_t piece = std::min(left, kStoredMax);
      storedEnd = (storedEnd + 3 + 7) / 8 * 8 + 32 + 8 * uint64_t(piece);
      left -= piece;
    } while (left);

    uint64_t coded = std::min(fixedBits, dynamicBits);
    if (storedEnd <= bits + coded) {
      b.kind = kStored;
      bits = storedEnd;
    } else {
      b.kind = dynamicBits < fixedBits ? kDynamic : kFixed;
      bits += coded;
    }
    blocks_.push_back(b);
  } while (start < n);
  size_ = kGzipHeader + (bits + 7) / 8 + kGzipTrailer;
  return size_;
}

size_t RunLengthDeflate::write(void* outBuf, size_t cap, uint32_t crc) const {
  if (cap < size_ || blocks_.empty()) return 0;
  unsigned char* out = static_cast<unsigned char*>(outBuf);
  static const unsigned char kHeader[kGzipHeader] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
  std::memcpy(out, kHeader, kGzipHeader);
  BitWriter w(out + kGzipHeader);
  for (size_t bi = 0; bi < blocks_.size(); bi++) {
    const Block& b = blocks_[bi];
    const uint32_t last = bi + 1 == blocks_.size() ? 1 : 0;
    if (b.kind == kStored) {
      size_t pos = b.start;
      do {
        size_t piece = std::min(b.end - pos, kStoredMax);
        w.put((pos + piece == b.end ? last : 0), 3);
        w.alignToByte();
        unsigned char lens[4] = {static_cast<unsigned char>(piece), static_cast<unsigned char>(piece >> 8),
                                 static_cast<unsigned char>(~piece), static_cast<unsigned char>(~piece >> 8)};
        std::memcpy(w.out, lens, 4);
        std::memcpy(w.out + 4, in_ + pos, piece);
        w.out += 4 + piece;
        pos += piece;
      } while (pos < b.end);
      continue;
    }
    // The fixed code has 288 lengths; the two unused symbols still take their places in it.
    unsigned char litLen[kFixedSymbols] = {0};
    unsigned char distLen;
    if (b.kind == kFixed) {
      for (int s = 0; s < kFixedSymbols; s++) litLen[s] = fixedLitLen(s);
      distLen = 5;
      w.put(last | (1 << 1), 3);
    } else {
      std::copy(b.litLen, b.litLen + kLitLenSymbols, litLen);
      distLen = 1;
      w.put(last | (2 << 1), 3);
      w.put(static_cast<uint32_t>(b.hlit - 257), 5);
      w.put(0, 5);  // one distance code
      w.put(static_cast<uint32_t>(b.hclen - 4), 4);
      for (int i = 0; i < b.hclen; i++) w.put(b.clLen[kCodeLengthOrder[i]], 3);
      uint16_t clCode[kCodeLengthSymbols];
      canonicalCodes(b.clLen, kCodeLengthSymbols, clCode);
      unsigned char sym[kLitLenSymbols + 1], extra[kLitLenSymbols + 1];
      int k = codeLengthSymbols(b.litLen, b.hlit, sym, extra);
      for (int i = 0; i < k; i++) {
        w.put(clCode[sym[i]], b.clLen[sym[i]]);
        if (kCodeLengthExtraBits[sym[i]]) w.put(extra[i], kCodeLengthExtraBits[sym[i]]);
      }
    }
    uint16_t code[kFixedSymbols];
    canonicalCodes(litLen, kFixedSymbols, code);
    // Distance 1 is distance code 0: all zero bits in either code.
    uint32_t literal[256];  // code | length << 16
    int longest = 0;
    for (int c = 0; c < 256; c++) {
      literal[c] = code[c] | uint32_t(litLen[c]) << 16;
      longest = std::max(longest, int(litLen[c]));
    }
    forEachSymbol(in_ + b.start, in_ + b.end,
                  [&](const unsigned char* from, const unsigned char* to) {
                    writeLiterals(&w, literal, longest, from, to);
                  },
                  [&](unsigned char, size_t len) {
                    int i = kLength.index[len];
                    w.add(code[257 + i], litLen[257 + i]);
                    w.add(static_cast<uint32_t>(len - kLength.base[i]), kLength.extra[i]);
                    w.put(0, distLen);
                  });
    w.put(code[kEndOfBlock], litLen[kEndOfBlock]);
  }
  w.alignToByte();
  unsigned char trailer[kGzipTrailer];
  for (int i = 0; i < 4; i++) {
    trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(uint64_t(n_) >> (8 * i));
  }
  std::memcpy(w.out, trailer, kGzipTrailer);
  size_t produced = static_cast<size_t>(w.out + kGzipTrailer - out);
  return produced == size_ ? produced : 0;
}
