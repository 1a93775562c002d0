#include "readdata/cram/cram_block.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "readdata/bgzfhandle.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/rANS_static.h"
#include "readdata/crc32dispatch.h"
#include "readdata/deflatecodec.h"

namespace {

constexpr size_t kFirstBlockCapacity = 262144;
constexpr int kMaxBlockHeader = 2 + 3 * 5;  // method, content type and three ITF8 numbers
constexpr uint64_t kLzmaMemLimit = 50000000;

// Method of each trial slot, in trial order.
constexpr int kTrialMethod[CRAM_TRIAL_METHODS] = {CRAM_GZIP_RLE, CRAM_GZIP,  CRAM_RANS0,
                                                  CRAM_RANS1,    CRAM_BZIP2, CRAM_LZMA};

inline bool isV3(const cram_fd* fd) { return fd->version >= CRAM_VERSION_3_0; }

// Continues `crc` over n bytes. An empty span leaves it as it is (zlib's crc32 gives 0 for a
// null buffer, and an empty block has none).
inline uint32_t crcOf(uint32_t crc, const void* data, size_t n) {
  return n ? crc32_dispatch(crc, data, static_cast<uint32_t>(n)) : crc;
}

// This thread's run-length deflater; a trial plans with it and the winner writes its plan.
RunLengthDeflate& runLengthDeflater() {
  thread_local RunLengthDeflate rle;
  return rle;
}

// Writes the run-length gzip member that the thread's deflater planned for these `n` bytes
// (planned size `size`); a malloc buffer, or null.
unsigned char* writeRunLength(const unsigned char* in, size_t n, size_t size, size_t* outSize) {
  unsigned char* out = static_cast<unsigned char*>(std::malloc(size ? size : 1));
  if (!out) return nullptr;
  *outSize = runLengthDeflater().write(out, size, crcOf(0, in, n));
  if (*outSize == 0) {
    std::free(out);
    return nullptr;
  }
  return out;
}

// The block header as it is (or would be) written: the bytes a block CRC starts with.
int encodeBlockHeader(const cram_block* b, unsigned char* buf) {
  char* cp = reinterpret_cast<char*>(buf);
  buf[0] = static_cast<unsigned char>(b->method);
  buf[1] = static_cast<unsigned char>(b->content_type);
  int n = 2;
  n += itf8_put(cp + n, b->content_id);
  n += itf8_put(cp + n, b->comp_size);
  n += itf8_put(cp + n, b->uncomp_size);
  return n;
}

// Stored data length of a block: the compressed bytes, or for RAW the uncompressed ones.
inline int32_t storedLength(const cram_block* b) {
  return b->method == CRAM_RAW ? b->uncomp_size : b->comp_size;
}

// Inflates at most a little past `limit` bytes (SIZE_MAX: no limit); what was produced is
// returned, the caller compares its length.
unsigned char* inflateUpTo(const unsigned char* cdata, size_t csize, size_t* size, size_t limit) {
  z_stream s;
  std::memset(&s, 0, sizeof s);
  int r = inflateInit2(&s, 47);  // zlib or gzip header, detected
  if (r != Z_OK) {
    std::fprintf(stderr, "zlib inflateInit error: %s\n", s.msg ? s.msg : zError(r));
    return nullptr;
  }
  size_t cap = static_cast<size_t>(csize * 1.2 + 100);
  unsigned char* out = static_cast<unsigned char*>(std::malloc(cap));
  if (!out) {
    inflateEnd(&s);
    return nullptr;
  }
  s.next_in = const_cast<Bytef*>(cdata);
  s.avail_in = static_cast<uInt>(csize);
  s.next_out = out;
  s.avail_out = static_cast<uInt>(cap);
  for (;;) {
    if (s.avail_out == 0) {
      // Output full: grow in proportion to the input still to come. Also when all input has
      // been taken, since inflate may still hold output back.
      size_t used = csize - s.avail_in;
      double ratio = used ? static_cast<double>(s.avail_in) / static_cast<double>(used) : 1.0;
      size_t grow = static_cast<size_t>(ratio * static_cast<double>(s.total_out)) + 100;
      unsigned char* bigger = static_cast<unsigned char*>(std::realloc(out, cap + grow));
      if (!bigger) break;
      out = bigger;
      s.next_out = out + s.total_out;
      s.avail_out = static_cast<uInt>(grow);
      cap += grow;
    }
    r = inflate(&s, Z_NO_FLUSH);
    if (r == Z_STREAM_END) break;
    if (r == Z_BUF_ERROR && s.avail_in == 0) break;  // the stream stops short
    if (r != Z_OK && r != Z_BUF_ERROR) {
      // Damaged data, a failed checksum included: what was inflated cannot be trusted, even
      // when its length happens to be right.
      std::fprintf(stderr, "zlib inflate error: %s\n", s.msg ? s.msg : zError(r));
      inflateEnd(&s);
      std::free(out);
      return nullptr;
    }
    if (s.avail_in == 0 && s.avail_out > 0) break;
    if (s.total_out > limit) break;
  }
  *size = s.total_out;
  inflateEnd(&s);
  return out;
}

unsigned char* lzmaDecode(const unsigned char* in, size_t n, size_t limit, size_t* outLen) {
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret r = lzma_stream_decoder(&s, kLzmaMemLimit, 0);
  if (r != LZMA_OK) {
    std::fprintf(stderr, "r=%d\n", static_cast<int>(r));
    return nullptr;
  }
  unsigned char* out = nullptr;
  size_t cap = 0, pos = 0;
  s.next_in = in;
  s.avail_in = n;
  bool ok = true;
  for (;;) {
    // Grow by four times the input left (plus slack) whenever the room left is smaller than
    // that input, or gone.
    if (cap - pos < s.avail_in || cap == pos) {
      size_t grow = s.avail_in * 4 + 32768;
      unsigned char* bigger = static_cast<unsigned char*>(std::realloc(out, cap + grow));
      if (!bigger) {
        ok = false;
        break;
      }
      out = bigger;
      cap += grow;
    }
    s.next_out = out + pos;
    s.avail_out = cap - pos;
    r = lzma_code(&s, LZMA_RUN);
    pos = cap - s.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) {
      std::fprintf(stderr, "r=%d\n", static_cast<int>(r));
      std::fprintf(stderr, "mem-usage %llu\n", static_cast<unsigned long long>(lzma_memusage(&s)));
      ok = false;
      break;
    }
    if (pos > limit) {  // more than the block says it holds: no need to go on
      ok = false;
      break;
    }
  }
  lzma_end(&s);
  if (!ok) {
    std::free(out);
    return nullptr;
  }
  *outLen = pos;
  return out;
}

// One compression attempt of `n` bytes; a malloc buffer or null. `strategy` is the zlib
// strategy for the gzip methods (10 + strategy for the fast deflate path); `crc`, when known,
// is the input's CRC-32.
unsigned char* compressWith(int method, const unsigned char* in, size_t n, int level,
                            int strategy, const uint32_t* crc, size_t* outSize) {
  switch (method) {
    case CRAM_GZIP_RLE:
      return writeRunLength(in, n, runLengthDeflater().plan(in, n), outSize);
    case CRAM_GZIP: {
      if (strategy == Z_RLE) return writeRunLength(in, n, runLengthDeflater().plan(in, n), outSize);
      void* out = nullptr;
      size_t sz = 0;
      if (!gzip_compress_buffer(in, n, &out, &sz, level, strategy, crc)) return nullptr;
      *outSize = sz;
      return static_cast<unsigned char*>(out);
    }
    case CRAM_RANS0:
    case CRAM_RANS1: {
      if (n > UINT_MAX) return nullptr;
      unsigned int sz = 0;
      unsigned char* out = rans_compress(in, static_cast<unsigned int>(n), &sz,
                                         method == CRAM_RANS0 ? 0 : 1);
      if (out) *outSize = sz;
      return out;
    }
    case CRAM_BZIP2: {
      size_t bound = static_cast<size_t>(n * 1.01 + 600);
      if (bound > UINT_MAX || n > UINT_MAX) return nullptr;
      unsigned char* out = static_cast<unsigned char*>(std::malloc(bound));
      if (!out) return nullptr;
      unsigned int len = static_cast<unsigned int>(bound);
      if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out), &len,
                                   reinterpret_cast<char*>(const_cast<unsigned char*>(in)),
                                   static_cast<unsigned int>(n), level, 0, 30) != BZ_OK) {
        std::free(out);
        return nullptr;
      }
      *outSize = len;
      return out;
    }
    case CRAM_LZMA: {
      size_t bound = lzma_stream_buffer_bound(n);
      unsigned char* out = static_cast<unsigned char*>(std::malloc(bound ? bound : 1));
      if (!out) return nullptr;
      size_t pos = 0;
      if (lzma_easy_buffer_encode(static_cast<uint32_t>(level), LZMA_CHECK_CRC32, nullptr, in, n,
                                  out, &pos, bound) != LZMA_OK) {
        std::free(out);
        return nullptr;
      }
      *outSize = pos;
      return out;
    }
    default:
      return nullptr;
  }
}

// The method a block records for a method used while compressing.
inline int storedMethod(int method) {
  if (method == CRAM_RANS1) return CRAM_RANS0;
  if (method == CRAM_GZIP_RLE) return CRAM_GZIP;
  return method;
}

void takeOutput(cram_block* b, unsigned char* out, size_t size, int method) {
  std::free(b->data);
  b->data = out;
  b->alloc = size;
  b->comp_size = static_cast<int32_t>(size);
  b->method = storedMethod(method);
}

inline int gzipStrategy(const cram_fd* fd, int strategy) {
  return fd->use_igzip ? strategy + 10 : strategy;
}

// Handicaps of the slower methods by level: a method must beat the cheaper ones by more than
// its factor to win.
void costFactors(const cram_fd* fd, double* cost) {
  std::fill(cost, cost + CRAM_TRIAL_METHODS, 1.0);
  if (fd->compression_level <= 3) {
    cost[CRAM_TRIAL_RANS1] = 1.02;
    cost[CRAM_TRIAL_GZIP] = 1.04;
    cost[CRAM_TRIAL_BZIP2] = 1.08;
    cost[CRAM_TRIAL_LZMA] = 1.10;
  } else if (fd->compression_level <= 6) {
    cost[CRAM_TRIAL_RANS1] = 1.01;
    cost[CRAM_TRIAL_GZIP] = 1.02;
    cost[CRAM_TRIAL_BZIP2] = 1.03;
    cost[CRAM_TRIAL_LZMA] = 1.05;
  }
}

// Blocks above this size are measured on a sample: kTrialPieces pieces of kTrialPiece bytes
// spread evenly over the block. The sample of a large block (quality scores, bases, names)
// ranks the methods as the whole block does, at a fraction of the cost of compressing it
// with every method.
constexpr size_t kTrialSampleAbove = 256 * 1024;
constexpr size_t kTrialPiece = 16 * 1024;
constexpr size_t kTrialPieces = 4;

// Every method of the mask in force on this block; the smallest output wins. Sizes are added
// to the series' sums, a failed method counting as twice the input plus 1000. Run-length
// deflate is only planned, its size being exact at the cost of one pass; every method of a
// large block is measured on its sample, scaled to the block, and only the winner then
// compresses the block.
void compressByTrial(cram_fd* fd, cram_block* b, cram_metrics* m, int mask, int level) {
  size_t n = static_cast<size_t>(b->uncomp_size);
  const unsigned char* trial = b->data;
  size_t trialN = n;
  const bool sampled = n > kTrialSampleAbove;
  if (sampled) {
    thread_local std::vector<unsigned char> sample;
    sample.resize(kTrialPiece * kTrialPieces);
    size_t stride = (n - kTrialPiece) / (kTrialPieces - 1);
    for (size_t i = 0; i < kTrialPieces; i++)
      std::memcpy(sample.data() + i * kTrialPiece, b->data + i * stride, kTrialPiece);
    trial = sample.data();
    trialN = sample.size();
  }
  unsigned char* best = nullptr;  // output of the smallest method so far (whole blocks only)
  size_t bestSize = 0;
  double bestCost = 0;
  int bestSlot = -1;
  double cost[CRAM_TRIAL_METHODS];
  costFactors(fd, cost);
  int64_t sizes[CRAM_TRIAL_METHODS] = {0};
  for (int slot = 0; slot < CRAM_TRIAL_METHODS; slot++) {
    int method = kTrialMethod[slot];
    if (!(mask & (1 << method))) continue;
    size_t sz = 0;
    unsigned char* out = nullptr;
    if (method == CRAM_GZIP_RLE) {
      // Only planned; written below when it wins.
      sz = runLengthDeflater().plan(trial, trialN);
    } else {
      int strategy = method == CRAM_GZIP ? gzipStrategy(fd, Z_FILTERED) : 0;
      out = compressWith(method, trial, trialN, level, strategy, nullptr, &sz);
      if (!out) {
        sizes[slot] = static_cast<int64_t>(n) * 2 + 1000;
        continue;
      }
    }
    if (sampled) {
      sz = static_cast<size_t>(static_cast<double>(sz) * static_cast<double>(n) / trialN);
      std::free(out);
      out = nullptr;
    }
    sizes[slot] = static_cast<int64_t>(sz);
    // A later method replaces an earlier one only when strictly smaller after its handicap, so
    // that a near tie does not buy a slower method for the whole block.
    double weighed = static_cast<double>(sz) * cost[slot];
    if (bestSlot < 0 || weighed < bestCost) {
      std::free(best);
      best = out;
      bestSize = sz;
      bestCost = weighed;
      bestSlot = slot;
    } else {
      std::free(out);
    }
  }
  for (int slot = 0; slot < CRAM_TRIAL_METHODS; slot++) m->sz[slot] += sizes[slot];
  if (bestSlot >= 0 && !best) {
    // The winner has only been measured: it compresses the whole block now, except that the
    // run-length plan of a whole block is still this thread's.
    int method = kTrialMethod[bestSlot];
    if (method == CRAM_GZIP_RLE)
      best = writeRunLength(b->data, n, sampled ? runLengthDeflater().plan(b->data, n) : bestSize,
                            &bestSize);
    else
      best = compressWith(method, b->data, n, level,
                          method == CRAM_GZIP ? gzipStrategy(fd, Z_FILTERED) : 0, nullptr, &bestSize);
  }
  if (best) {
    takeOutput(b, best, bestSize, kTrialMethod[bestSlot]);
  } else {
    // Every trial failed: the block is stored as it is.
    b->method = CRAM_RAW;
    b->comp_size = b->uncomp_size;
  }
}

// The decision at the end of a trial period: cheaper methods get a handicap by level, the
// smallest sum wins, and a method that keeps losing by a wide margin leaves the mask.
void decideMethod(const cram_fd* fd, cram_metrics* m) {
  double cost[CRAM_TRIAL_METHODS];
  costFactors(fd, cost);
  for (int slot = 0; slot < CRAM_TRIAL_METHODS; slot++)
    m->sz[slot] = static_cast<int64_t>(static_cast<double>(m->sz[slot]) * cost[slot]);

  int mask = m->revised_method;
  int winner = -1;
  int64_t best = INT64_MAX;
  for (int slot = 0; slot < CRAM_TRIAL_METHODS; slot++) {
    if ((mask & (1 << kTrialMethod[slot])) && m->sz[slot] < best) {
      best = m->sz[slot];
      winner = slot;
    }
  }
  if (winner < 0) {
    m->method = CRAM_RAW;
    m->strategy = 0;
    return;
  }
  m->method = storedMethod(kTrialMethod[winner]) == CRAM_GZIP ? CRAM_GZIP : kTrialMethod[winner];
  m->strategy = kTrialMethod[winner] == CRAM_GZIP_RLE ? Z_RLE : Z_FILTERED;
  m->fail[winner] = 0;
  m->extra[winner] = 0;
  for (int slot = 0; slot < CRAM_TRIAL_METHODS; slot++) {
    int bit = 1 << kTrialMethod[slot];
    if (slot == winner || !(mask & bit) || m->sz[slot] <= best) continue;
    if (++m->fail[slot] >= 4) {
      m->extra[slot] += best > 0 ? static_cast<double>(m->sz[slot]) / best - 1 : 0;
      if (m->extra[slot] >= 0.2) mask &= ~bit;
    }
  }
  m->revised_method = mask;
}

}  // namespace

const char* cram_block_method2str(int method) {
  switch (method) {
    case CRAM_RAW: return "RAW";
    case CRAM_GZIP: return "GZIP";
    case CRAM_BZIP2: return "BZIP2";
    case CRAM_LZMA: return "LZMA";
    case CRAM_RANS0: return "RANS0";
    case CRAM_RANS1: return "RANS1";
    case CRAM_GZIP_RLE: return "GZIP_RLE";
    default: return "?";
  }
}

const char* cram_content_type2str(int content_type) {
  switch (content_type) {
    case CRAM_FILE_HEADER: return "FILE_HEADER";
    case CRAM_COMPRESSION_HEADER: return "COMPRESSION_HEADER";
    case CRAM_MAPPED_SLICE: return "MAPPED_SLICE";
    case CRAM_UNMAPPED_SLICE: return "UNMAPPED_SLICE";
    case CRAM_EXTERNAL: return "EXTERNAL";
    case CRAM_CORE: return "CORE";
    default: return "?";
  }
}

cram_block* cram_new_block(int content_type, int content_id) {
  cram_block* b = static_cast<cram_block*>(std::calloc(1, sizeof(cram_block)));
  if (!b) return nullptr;
  b->method = b->orig_method = CRAM_RAW;
  b->content_type = content_type;
  b->content_id = content_id;
  b->bit = 7;
  return b;
}

void cram_free_block(cram_block* b) {
  if (!b) return;
  std::free(b->data);
  std::free(b);
}

int cram_block_reserve(cram_block* b, size_t n) {
  if (b->byte + n < b->alloc) return 0;
  size_t need = b->byte + n;
  size_t cap;
  if (b->alloc == 0 && need <= kFirstBlockCapacity) {
    cap = kFirstBlockCapacity;
  } else {
    cap = 1;
    while (cap < need) {
      if (cap > SIZE_MAX / 2) return -1;
      cap <<= 1;
    }
    // The next power of two may equal `need` exactly; the block is then full but sufficient.
  }
  unsigned char* data = static_cast<unsigned char*>(std::realloc(b->data, cap));
  if (!data) return -1;
  b->data = data;
  b->alloc = cap;
  return 0;
}

int cram_block_append(cram_block* b, const void* data, size_t n) {
  if (cram_block_reserve(b, n) < 0) return -1;
  if (n) std::memcpy(b->data + b->byte, data, n);
  b->byte += n;
  return 0;
}

// ---- ITF8 and LTF8 ---------------------------------------------------------------------------

int itf8_size(int32_t val) {
  uint32_t v = static_cast<uint32_t>(val);
  if (v < 0x80) return 1;
  if (v < 0x4000) return 2;
  if (v < 0x200000) return 3;
  if (v < 0x10000000) return 4;
  return 5;
}

int ltf8_size(int64_t val) {
  uint64_t v = static_cast<uint64_t>(val);
  int n = 1;
  // Each extra byte adds 7 bits, up to eight bytes (56 bits); nine bytes hold all 64.
  while (n < 9 && v >= (uint64_t(1) << (7 * n))) n++;
  return n;
}

int itf8_put(char* cp, int32_t val) {
  uint32_t v = static_cast<uint32_t>(val);
  unsigned char* p = reinterpret_cast<unsigned char*>(cp);
  switch (itf8_size(val)) {
    case 1:
      p[0] = static_cast<unsigned char>(v);
      return 1;
    case 2:
      p[0] = static_cast<unsigned char>(0x80 | (v >> 8));
      p[1] = static_cast<unsigned char>(v);
      return 2;
    case 3:
      p[0] = static_cast<unsigned char>(0xc0 | (v >> 16));
      p[1] = static_cast<unsigned char>(v >> 8);
      p[2] = static_cast<unsigned char>(v);
      return 3;
    case 4:
      p[0] = static_cast<unsigned char>(0xe0 | (v >> 24));
      p[1] = static_cast<unsigned char>(v >> 16);
      p[2] = static_cast<unsigned char>(v >> 8);
      p[3] = static_cast<unsigned char>(v);
      return 4;
    default:
      // The last byte carries only the low four bits.
      p[0] = static_cast<unsigned char>(0xf0 | (v >> 28));
      p[1] = static_cast<unsigned char>(v >> 20);
      p[2] = static_cast<unsigned char>(v >> 12);
      p[3] = static_cast<unsigned char>(v >> 4);
      p[4] = static_cast<unsigned char>(v & 0x0f);
      return 5;
  }
}

int ltf8_put(char* cp, int64_t val) {
  uint64_t v = static_cast<uint64_t>(val);
  unsigned char* p = reinterpret_cast<unsigned char*>(cp);
  int n = ltf8_size(val);
  if (n == 9) {
    p[0] = 0xff;
    for (int i = 0; i < 8; i++) p[1 + i] = static_cast<unsigned char>(v >> (56 - 8 * i));
    return 9;
  }
  // n - 1 leading one bits, then the value's top bits in what is left of the first byte.
  unsigned char marker = static_cast<unsigned char>(0xff00 >> (n - 1));
  p[0] = static_cast<unsigned char>(marker | (n < 8 ? (v >> (8 * (n - 1))) : 0));
  for (int i = 1; i < n; i++) p[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
  return n;
}

namespace {

// Bytes that follow the first byte of an ITF8 number.
inline int itf8Extra(unsigned char b0) {
  if (b0 < 0x80) return 0;
  if (b0 < 0xc0) return 1;
  if (b0 < 0xe0) return 2;
  if (b0 < 0xf0) return 3;
  return 4;
}

inline int32_t itf8Decode(const unsigned char* p) {
  uint32_t v;
  switch (itf8Extra(p[0])) {
    case 0: v = p[0]; break;
    case 1: v = (uint32_t(p[0] & 0x3f) << 8) | p[1]; break;
    case 2: v = (uint32_t(p[0] & 0x1f) << 16) | (uint32_t(p[1]) << 8) | p[2]; break;
    case 3:
      v = (uint32_t(p[0] & 0x0f) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
      break;
    default:
      v = (uint32_t(p[0] & 0x0f) << 28) | (uint32_t(p[1]) << 20) | (uint32_t(p[2]) << 12) |
          (uint32_t(p[3]) << 4) | (p[4] & 0x0f);
      break;
  }
  return static_cast<int32_t>(v);
}

// Bytes that follow the first byte of an LTF8 number: its leading one bits.
inline int ltf8Extra(unsigned char b0) {
  int n = 0;
  while (n < 8 && (b0 & (0x80 >> n))) n++;
  return n;
}

inline int64_t ltf8Decode(const unsigned char* p) {
  int extra = ltf8Extra(p[0]);
  uint64_t v = extra >= 7 ? 0 : (p[0] & (0x7f >> extra));
  for (int i = 1; i <= extra; i++) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

}  // namespace

int itf8_get(const char* cp, const char* end, int32_t* val) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cp);
  if (cp >= end) return 0;
  int n = 1 + itf8Extra(p[0]);
  if (end - cp < n) return 0;
  *val = itf8Decode(p);
  return n;
}

int ltf8_get(const char* cp, const char* end, int64_t* val) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cp);
  if (cp >= end) return 0;
  int n = 1 + ltf8Extra(p[0]);
  if (end - cp < n) return 0;
  *val = ltf8Decode(p);
  return n;
}

int itf8_put_blk(cram_block* b, int32_t val) {
  if (cram_block_reserve(b, 5) < 0) return -1;
  int n = itf8_put(reinterpret_cast<char*>(b->data + b->byte), val);
  b->byte += static_cast<size_t>(n);
  return n;
}

int itf8_read(cram_fd* fd, int32_t* val, unsigned char* raw) {
  unsigned char buf[5];
  int c = std::getc(fd->fp);
  if (c == EOF) return -1;
  buf[0] = static_cast<unsigned char>(c);
  int n = 1 + itf8Extra(buf[0]);
  for (int i = 1; i < n; i++) {
    if ((c = std::getc(fd->fp)) == EOF) return -1;
    buf[i] = static_cast<unsigned char>(c);
  }
  *val = itf8Decode(buf);
  if (raw) std::memcpy(raw, buf, static_cast<size_t>(n));
  return n;
}

int ltf8_read(cram_fd* fd, int64_t* val, unsigned char* raw) {
  unsigned char buf[9];
  int c = std::getc(fd->fp);
  if (c == EOF) return -1;
  buf[0] = static_cast<unsigned char>(c);
  int n = 1 + ltf8Extra(buf[0]);
  for (int i = 1; i < n; i++) {
    if ((c = std::getc(fd->fp)) == EOF) return -1;
    buf[i] = static_cast<unsigned char>(c);
  }
  *val = ltf8Decode(buf);
  if (raw) std::memcpy(raw, buf, static_cast<size_t>(n));
  return n;
}

int itf8_write(cram_fd* fd, int32_t val) {
  char buf[5];
  int n = itf8_put(buf, val);
  return std::fwrite(buf, 1, static_cast<size_t>(n), fd->fp) == static_cast<size_t>(n) ? 0 : -1;
}

// ---- Reading and writing ---------------------------------------------------------------------

cram_block* cram_read_block(cram_fd* fd) {
  int method = std::getc(fd->fp);
  if (method == EOF) {
    fd->err = EIO;
    return nullptr;
  }
  int type = std::getc(fd->fp);
  cram_block* b = type == EOF ? nullptr : cram_new_block(type, 0);
  bool ok = b != nullptr;
  // The header as read, for the CRC: a writer may spell a number longer than it needs to.
  unsigned char hdr[kMaxBlockHeader];
  int hn = 2;
  auto field = [&](int32_t* v) {
    int n = itf8_read(fd, v, hdr + hn);
    if (n > 0) hn += n;
    return n > 0;
  };
  if (ok) {
    b->method = method;
    hdr[0] = static_cast<unsigned char>(method);
    hdr[1] = static_cast<unsigned char>(type);
    ok = field(&b->content_id) && field(&b->comp_size) && field(&b->uncomp_size);
  }
  int32_t size = ok ? storedLength(b) : 0;
  // Sizes come from the file: a negative one is corrupt, and only what the stream really
  // holds is read.
  if (ok && (size < 0 || b->comp_size < 0 || b->uncomp_size < 0)) ok = false;
  bool noMemory = false;
  if (ok && size > 0) {
    b->data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
    noMemory = b->data == nullptr;
    ok = !noMemory && std::fread(b->data, 1, static_cast<size_t>(size), fd->fp) ==
                          static_cast<size_t>(size);
  }
  if (ok) b->alloc = static_cast<size_t>(size);
  if (ok && isV3(fd)) {
    unsigned char crc[4];
    ok = std::fread(crc, 1, 4, fd->fp) == 4;
    if (ok) b->crc32 = cram_get_le32(crc);
    if (ok && !fd->ignore_crc32) {
      uint32_t sum = crcOf(crcOf(0, hdr, static_cast<size_t>(hn)), b->data,
                           static_cast<size_t>(size));

      if (sum != b->crc32) {
        if (!fd->quiet) std::fprintf(stderr, "Block CRC32 failure\n");
        fd->err = EILSEQ;
        cram_free_block(b);
        return nullptr;
      }
    }
  }
  if (!ok) {
    // Whoever asks for a block expects one: the stream ending here means a cut file.
    fd->err = noMemory || (type != EOF && !b) ? ENOMEM : EIO;
    cram_free_block(b);
    return nullptr;
  }
  b->orig_method = b->method;
  b->idx = 0;
  b->byte = 0;
  b->bit = 7;
  return b;
}

int64_t cram_block_size(const cram_block* b, int version) {
  return 2 + itf8_size(b->content_id) + itf8_size(b->comp_size) + itf8_size(b->uncomp_size) +
         int64_t(storedLength(b)) + (version >= CRAM_VERSION_3_0 ? 4 : 0);
}

int cram_write_block(cram_fd* fd, cram_block* b) {
  if (b->method == CRAM_RAW && b->comp_size != b->uncomp_size) return -1;
  int32_t size = storedLength(b);
  if (size < 0 || (size > 0 && (!b->data || b->alloc < static_cast<size_t>(size)))) return -1;
  unsigned char hdr[kMaxBlockHeader];
  int hn = encodeBlockHeader(b, hdr);
  if (std::fwrite(hdr, 1, static_cast<size_t>(hn), fd->fp) != static_cast<size_t>(hn)) return -1;
  if (size > 0 &&
      std::fwrite(b->data, 1, static_cast<size_t>(size), fd->fp) != static_cast<size_t>(size))
    return -1;
  if (isV3(fd)) {
    b->crc32 = crcOf(crcOf(0, hdr, static_cast<size_t>(hn)), b->data, static_cast<size_t>(size));
    unsigned char crc[4];
    cram_put_le32(crc, b->crc32);
    if (std::fwrite(crc, 1, 4, fd->fp) != 4) return -1;
  }
  return 0;
}

// ---- Decompression ---------------------------------------------------------------------------

unsigned char* zlib_mem_inflate(const unsigned char* cdata, size_t csize, size_t* size) {
  return inflateUpTo(cdata, csize, size, SIZE_MAX);
}

namespace {
thread_local char methodFailure[96];
}  // namespace

const char* cram_uncompress_failure() { return methodFailure; }

void cram_clear_uncompress_failure() { methodFailure[0] = 0; }

int cram_uncompress_block(cram_block* b) {
  if (b->uncomp_size == 0) {
    b->method = CRAM_RAW;
    return 0;
  }
  if (b->method == CRAM_RAW) return 0;
  if (b->method > CRAM_RANS0) {
    // The methods that CRAM 3.1 added are named, so that such a file is not taken for a
    // damaged one.
    static const char* const kLaterMethods[] = {"rANS-Nx16", "adaptive arithmetic coding",
                                                "fqzcomp", "name tokeniser"};
    if (b->method <= CRAM_RANS0 + 4)
      std::snprintf(methodFailure, sizeof methodFailure,
                    "unsupported CRAM compression method %d (%s, from CRAM 3.1)", b->method,
                    kLaterMethods[b->method - CRAM_RANS0 - 1]);
    else
      std::snprintf(methodFailure, sizeof methodFailure, "unknown CRAM compression method %d", b->method);
    return -1;
  }
  if (b->method < 0 || b->comp_size < 0 || b->uncomp_size < 0) return -1;
  size_t want = static_cast<size_t>(b->uncomp_size);
  size_t have = static_cast<size_t>(b->comp_size);
  unsigned char* out = nullptr;
  size_t len = 0;
  switch (b->method) {
    case CRAM_GZIP:
      // Nearly every block is one gzip member of the stated size, which inflates in one call;
      // anything else takes the streaming path, which also words the errors.
      out = static_cast<unsigned char*>(std::malloc(want));
      if (out && inflate_whole_stream(b->data, have, out, want)) {
        len = want;
        break;
      }
      std::free(out);
      out = inflateUpTo(b->data, have, &len, want);
      if (out && len != want) {
        std::free(out);
        out = nullptr;
      }
      break;
    case CRAM_BZIP2: {
      out = static_cast<unsigned char*>(std::malloc(want));
      unsigned int got = static_cast<unsigned int>(want);
      // Like every other method, a stream that yields fewer bytes than the block states is
      // refused rather than taken as a shorter block.
      if (out && (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &got,
                                             reinterpret_cast<char*>(b->data),
                                             static_cast<unsigned int>(have), 0, 0) != BZ_OK ||
                  got != want)) {
        std::free(out);
        out = nullptr;
      }
      len = got;
      break;
    }
    case CRAM_LZMA:
      out = lzmaDecode(b->data, have, want, &len);
      if (out && len != want) {
        std::free(out);
        out = nullptr;
      }
      break;
    case CRAM_RANS0: {
      // The stream states its own length: one that disagrees with the block is refused before
      // anything is allocated for it.
      if (have < 9 || cram_get_le32(b->data + 5) != want) return -1;
      unsigned int got = 0;
      out = rans_uncompress(b->data, static_cast<unsigned int>(have), &got);
      len = got;
      if (out && len != want) {
        std::free(out);
        out = nullptr;
      }
      break;
    }
    default:
      break;
  }
  if (!out) return -1;
  std::free(b->data);
  b->data = out;
  b->alloc = len;
  b->uncomp_size = static_cast<int32_t>(len);
  b->method = CRAM_RAW;
  return 0;
}

// ---- Compression -----------------------------------------------------------------------------

void cram_init_metrics(cram_metrics* m) {
  std::memset(m, 0, sizeof *m);
  m->trial = 2;
  m->next_trial = 50;
}

int cram_compress_block(cram_fd* fd, cram_block* b, cram_metrics* metrics, int method,
                        int level) {
  if (b->method != CRAM_RAW) return 0;  // already compressed
  if (method == 0 || level == 0 || b->uncomp_size == 0) {
    b->comp_size = b->uncomp_size;
    return 0;
  }
  if (b->uncomp_size < 0 || b->alloc < static_cast<size_t>(b->uncomp_size)) return -1;
  size_t n = static_cast<size_t>(b->uncomp_size);

  if (!metrics) {
    size_t sz = 0;
    unsigned char* out =
        compressWith(CRAM_GZIP, b->data, n, level, gzipStrategy(fd, Z_FILTERED), nullptr, &sz);
    if (!out) {
      std::fprintf(stderr, "Compression failed!\n");
      return -1;
    }
    takeOutput(b, out, sz, CRAM_GZIP);
  } else {
    bool trial = metrics->trial > 0;
    if (!trial && --metrics->next_trial <= 0) {
      // A new trial period; the old sums count half.
      metrics->next_trial = 50;
      metrics->trial = 3;
      for (int64_t& s : metrics->sz) s /= 2;
      trial = true;
    }
    if (trial) {
      if (metrics->revised_method == 0) metrics->revised_method = method;
      compressByTrial(fd, b, metrics, metrics->revised_method, level);
      if (--metrics->trial == 0) decideMethod(fd, metrics);
    } else {
      int m = metrics->method;
      if (m != CRAM_GZIP && m != CRAM_BZIP2 && m != CRAM_LZMA && m != CRAM_RANS0 && m != CRAM_RANS1)
        return -1;
      // Remembered GZIP keeps the deflate path its trial was measured with.
      int strategy = m == CRAM_GZIP && metrics->strategy != Z_RLE
                         ? gzipStrategy(fd, metrics->strategy)
                         : metrics->strategy;
      size_t sz = 0;
      unsigned char* out = compressWith(m, b->data, n, level, strategy, nullptr, &sz);
      if (!out) return -1;
      takeOutput(b, out, sz, m);
    }
  }
  if (fd->verbose) {
    std::fprintf(stderr, "Compressed block ID %d from %d to %d by method %s\n", b->content_id,
                 b->uncomp_size, b->comp_size, cram_block_method2str(b->method));
  }
  return 0;
}
