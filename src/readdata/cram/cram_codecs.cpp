/*
 * Builds, runs and serialises the codecs that turn the values of a CRAM data series into bits or
 * bytes and back. A constructor table maps an encoding number to a function that checks the
 * parameters and fills a cram_codec with its free function and its decode, or encode and store,
 * functions; callers then work through those pointers. Bit-level codecs share the byte and bit
 * cursor of one block, while EXTERNAL and BYTE_ARRAY_STOP decoders find their block by content id
 * in the slice and advance its idx. Encoders append to the codec's out block, which the
 * constructors leave null, so it must be set before values are written.
 */
#include "readdata/cram/cram_codecs.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_stats.h"

namespace {

// Indexed by encoding number, as kDecoders and kEncoders are, so the three tables must keep the
// same order.
constexpr const char* kEncodingNames[CRAM_E_NUM] = {
    "NULL",           "EXTERNAL", "GOLOMB", "HUFFMAN",     "BYTE_ARRAY_LEN",
    "BYTE_ARRAY_STOP", "BETA",    "SUBEXP", "GOLOMB_RICE", "GAMMA"};

// External blocks are indexed by content id when every id fits this many slots.
constexpr int kBlockIndexSize = 1024;
// Codes live in 32-bit fields and are read 32 bits at most at a time.
constexpr int kMaxHuffmanLength = 31;
constexpr int kMaxFieldBits = 32;
// BYTE_ARRAY_LEN nests codecs; a header that nests it inside itself would otherwise recurse as
// deep as its parameter bytes allow.
constexpr int kMaxNesting = 4;
constexpr size_t kFirstBitCapacity = 1024;

// A caller's programming error: raised, never ended in place, so that the run still takes back
// what it wrote.
[[noreturn]] void codecFault(const char* what) {
  // The exception passes through the constructors, so the callers of cram_encoder_init must be
  // ready for a throw as well as for a null result.
  throw std::logic_error(std::string("cram_codecs: program fault: ") + what);
}

// Both integer kinds go through the same functions, which read and write int32_t elements; a
// caller's array must have that element size for either kind.
inline bool isIntKind(int kind) { return kind == CRAM_KIND_INT || kind == CRAM_KIND_LONG; }
inline bool isByteKind(int kind) { return kind == CRAM_KIND_BYTE || kind == CRAM_KIND_BYTE_ARRAY; }

// Zeroed memory matters here: out, the nested codec pointers and the unused function pointers
// start as null. Until a constructor has set free, the codec must be released with std::free,
// because cram_codec_free calls through that pointer.
cram_codec* newCodec(int encoding, int kind) {
  cram_codec* c = static_cast<cram_codec*>(std::calloc(1, sizeof(cram_codec)));
  if (!c) return nullptr;
  c->codec = encoding;
  c->kind = kind;
  return c;
}

void freePlain(cram_codec* c) { std::free(c); }

void freeHuffman(cram_codec* c) {
  std::free(c->huffman.codes);
  std::free(c);
}

void freeEHuffman(cram_codec* c) {
  std::free(c->e_huffman.codes);
  std::free(c);
}

// Also runs on a half-built codec: a nested codec that was never made is null, which
// cram_codec_free accepts.
void freeByteArrayLen(cram_codec* c) {
  cram_codec_free(c->byte_array_len.len_codec);
  cram_codec_free(c->byte_array_len.val_codec);
  std::free(c);
}

void freeEByteArrayLen(cram_codec* c) {
  cram_codec_free(c->e_byte_array_len.len_codec);
  cram_codec_free(c->e_byte_array_len.val_codec);
  std::free(c);
}

// ---- Reading ---------------------------------------------------------------------------------

// Bytes a decoder may read: the uncompressed size, never more than the buffer holds.
inline int64_t blockSize(const cram_block* b) {
  if (!b->data || b->uncomp_size <= 0) return 0;
  return std::min<int64_t>(b->uncomp_size, static_cast<int64_t>(b->alloc));
}

// With 4 readable bytes, byte 1 and bit 5, two bits of the current byte are already used, so 3 * 8
// - 2 = 22 bits remain. A cursor at or past the end, or an impossible bit number, counts as
// nothing left, which makes the callers fail before getBits touches the data.
inline int64_t bitsLeft(const cram_block* b) {
  int64_t size = blockSize(b);
  if (static_cast<int64_t>(b->byte) >= size || b->bit < 0 || b->bit > 7) return 0;
  return (size - static_cast<int64_t>(b->byte)) * 8 - (7 - b->bit);
}

// The next n bits (0 to 32), most significant first. The caller has checked bitsLeft.
inline uint32_t getBits(cram_block* b, int n) {
  // Takes at most the rest of the current byte per round. With byte 10110010, bit 4 and n 3, five
  // bits are available, so the byte is shifted right by 2 and masked with 7, giving 100, and bit
  // drops to 1. The 64-bit accumulator is cut to 32 bits at the end.
  uint64_t v = 0;
  while (n > 0) {
    int avail = b->bit + 1;
    int take = n < avail ? n : avail;
    uint32_t chunk = (uint32_t(b->data[b->byte]) >> (avail - take)) & ((1u << take) - 1);
    v = v << take | chunk;
    n -= take;
    b->bit -= take;
    if (b->bit < 0) {
      b->bit = 7;
      b->byte++;
    }
  }
  return static_cast<uint32_t>(v);
}

// Counts bits equal to `bit` up to the first other bit, which is consumed too. -1 when the
// block ends first or the run exceeds `limit`.
inline int unaryRun(cram_block* b, uint32_t bit, int limit) {
  // Each bit is checked for before it is read, so the run cannot leave the block. On -1 the bits
  // already counted stay consumed; the decoders pass the failure on and do not rewind.
  int n = 0;
  for (;;) {
    if (bitsLeft(b) < 1) return -1;
    if (getBits(b, 1) != bit) return n;
    if (++n > limit) return -1;
  }
}

// The external block of `id`, or null.
cram_block* findExternal(cram_slice* s, int32_t id, bool* indexed) {
  *indexed = false;
  if (!s || !s->hdr) return nullptr;
  // When the index exists it is the only source: an id outside its slots, or an empty slot, gives
  // null without a scan of the blocks. The indexed flag tells externalBlock which of the two ways
  // was used, since only the indexed one tolerates a missing block.
  if (s->block_by_id) {
    *indexed = true;
    return id >= 0 && id < kBlockIndexSize ? s->block_by_id[id] : nullptr;
  }
  if (!s->block) return nullptr;
  for (int32_t i = 0; i < s->hdr->num_blocks; i++) {
    cram_block* b = s->block[i];
    if (b && b->content_type == CRAM_EXTERNAL && b->content_id == id) return b;
  }
  return nullptr;
}

// The block of an EXTERNAL decode; *ok is false when the decode must fail. A missing indexed
// block is no failure while nothing is asked for.
cram_block* externalBlock(cram_slice* s, cram_codec* c, int n, bool* ok) {
  bool indexed;
  cram_block* b = findExternal(s, c->external.content_id, &indexed);
  *ok = b ? b->idx >= 0 : indexed && n == 0;
  return b;
}

// A failed itf8_get returns 0, so the cursor stays where it was and the caller sees false.
inline bool readItf8(const char** cp, const char* end, int32_t* v) {
  int r = itf8_get(*cp, end, v);
  *cp += r;
  return r > 0;
}

// ---- Writing ---------------------------------------------------------------------------------

// Room for one value of up to 32 bits at the bit cursor: up to five bytes from `byte`, the
// last of which may be entered (and zeroed) after the value.
int reserveBits(cram_block* b) {
  // The worst case is 32 bits started inside a byte: from bit 6 they spread as 7, 8, 8, 8 and 1
  // bits over five bytes. Starting at bit 7 they fill four bytes, and putBits then zeroes the
  // fifth.
  if (b->byte + 4 < b->alloc) return 0;
  size_t cap = b->alloc ? b->alloc * 2 : kFirstBitCapacity;
  while (b->byte + 4 >= cap) cap *= 2;
  // The result goes to a local first, so that on failure the block keeps its old buffer and
  // capacity and can still be freed.
  unsigned char* d = static_cast<unsigned char*>(std::realloc(b->data, cap));
  if (!d) return -1;
  b->data = d;
  b->alloc = cap;
  return 0;
}

// Appends the low n bits (0 to 32) of v, most significant first.
int putBits(cram_block* b, uint32_t v, int n) {
  // A codec whose out block was never set ends here with -1. The room for the whole value is
  // reserved once, so the loop below can step into the next byte without checking.
  if (!b || reserveBits(b) < 0) return -1;
  // A byte at bit 7 holds nothing yet, whatever the buffer had there.
  if (b->bit == 7) b->data[b->byte] = 0;
  // Bits are ORed in below those already in the byte. Writing 5 (101) in 3 bits at bit 1 puts 10
  // into the last two places, then 1 into the top of the next byte.
  while (n > 0) {
    int avail = b->bit + 1;
    int take = n < avail ? n : avail;
    uint32_t chunk = static_cast<uint32_t>((uint64_t(v) >> (n - take)) & ((1u << take) - 1));
    b->data[b->byte] |= static_cast<unsigned char>(chunk << (avail - take));
    n -= take;
    b->bit -= take;
    if (b->bit < 0) {
      b->bit = 7;
      // The next byte is cleared on entry because later bits are only ORed in; old buffer contents
      // would otherwise show through.
      b->data[++b->byte] = 0;
    }
  }
  return 0;
}

// Prefix, encoding number and parameter length; the caller appends the parameters.
bool storeHead(cram_block* b, const char* prefix, int encoding, int32_t paramLen) {
  // The prefix goes in without its terminating zero. A null prefix writes nothing, which is how
  // nested codecs are stored.
  if (prefix && cram_block_append(b, prefix, std::strlen(prefix)) < 0) return false;
  return itf8_put_blk(b, encoding) > 0 && itf8_put_blk(b, paramLen) > 0;
}

inline int bytesSince(const cram_block* b, size_t start) {
  return static_cast<int>(b->byte - start);
}

// ---- Huffman construction -------------------------------------------------------------------

bool cram_huffman_code_order(const cram_huffman_code& a, const cram_huffman_code& b) {
  // The symbol breaks ties so that writer and reader arrive at the same order from symbols and
  // lengths alone; the codes themselves are never stored.
  if (a.len != b.len) return a.len < b.len;
  return a.symbol < b.symbol;
}

// Sorts the codes canonically and gives them their codes and offsets p. Lengths are 0 to 31.
void canonicalise(cram_huffman_code* codes, int32_t n) {
  // Each code is the previous one plus 1, shifted left by the growth in length. Lengths 1, 2, 3, 3
  // give codes 0, 10, 110, 111. The offset p is the first code of a length minus its table index,
  // here 0, 1, 4, 4, so code value minus p is the index: 111 is 7, and 7 - 4 = 3. huffmanSymbol
  // depends on both the order and p.
  std::sort(codes, codes + n, cram_huffman_code_order);
  uint32_t code = 0, groupFirst = 0;
  int32_t groupStart = 0;
  for (int32_t i = 0; i < n; i++) {
    if (i > 0) code = (code + 1) << (codes[i].len - codes[i - 1].len);
    if (i == 0 || codes[i].len != codes[i - 1].len) {
      groupStart = i;
      groupFirst = code;
    }
    codes[i].code = static_cast<int32_t>(code);
    codes[i].p = static_cast<int32_t>(groupFirst - static_cast<uint32_t>(groupStart));
  }
}

// Code lengths of a Huffman tree over `w` (n entries, each above 0), joining the two smallest
// unused weights each time (the earlier entry wins a tie). Scratch: 2n weights, parents and
// flags. The longest length.
int treeLengths(const int64_t* w0, int32_t n, int32_t* lens, int64_t* w, int32_t* parent,
                unsigned char* used) {
  // Leaves take entries 0 to n - 1 and joined nodes follow, up to 2n - 1 in all. Weights 5, 2, 1,
  // 1 join as 1 + 1 = 2, then 2 + 2 = 4, then 5 + 4 = 9, which gives lengths 1, 2, 3, 3.
  int32_t total = n;
  for (int32_t i = 0; i < n; i++) w[i] = w0[i];
  std::memset(used, 0, size_t(2) * n);
  for (int32_t i = 0; i < 2 * n; i++) parent[i] = -1;
  for (int32_t round = 0; round < n - 1; round++) {
    // At the start of a round n - round entries are unused, at least two, so both indices are set
    // when the scan ends.
    int64_t low1 = INT64_MAX, low2 = INT64_MAX;
    int32_t ind1 = -1, ind2 = -1;
    for (int32_t i = 0; i < total; i++) {
      if (used[i]) continue;
      if (w[i] < low1) {
        low2 = low1;
        ind2 = ind1;
        low1 = w[i];
        ind1 = i;
      } else if (w[i] < low2) {
        low2 = w[i];
        ind2 = i;
      }
    }
    w[total] = low1 + low2;
    used[ind1] = used[ind2] = 1;
    parent[ind1] = parent[ind2] = total;
    total++;
  }
  int longest = 0;
  for (int32_t i = 0; i < n; i++) {
    int32_t l = 0;
    // The depth of a leaf is its number of steps to the root, the one node whose parent is still
    // -1.
    for (int32_t j = i; parent[j] >= 0; j = parent[j]) l++;
    lens[i] = l;
    longest = std::max(longest, l);
  }
  return longest;
}

// ---- Decoder constructors ---------------------------------------------------------------------

cram_codec* decoderInit(int encoding, const char* data, int size, int kind, int version,
                        int depth);

void unsupportedKind(int encoding) {
  std::fprintf(stderr, "Unsupported value kind for codec %s\n", cram_encoding2str(encoding));
}

cram_codec* externalDecodeInit(const char* data, int size, int kind, int, int) {
  int32_t id = 0;
  const char* cp = data;
  // The id must fill the parameters exactly; trailing bytes are refused as well as missing ones.
  // The size test comes first because data + size is used as the end of the readable range.
  if (size < 0 || !readItf8(&cp, data + size, &id) || cp != data + size) {
    std::fprintf(stderr, "Malformed external header stream\n");
    return nullptr;
  }
  cram_decode_fn fn;
  if (isIntKind(kind)) fn = cram_external_decode_int;
  else if (isByteKind(kind)) fn = cram_external_decode_char;
  else if (kind == CRAM_KIND_BYTE_ARRAY_BLOCK) fn = cram_external_decode_block;
  else {
    unsupportedKind(CRAM_E_EXTERNAL);
    return nullptr;
  }
  cram_codec* c = newCodec(CRAM_E_EXTERNAL, kind);
  if (!c) return nullptr;
  c->external.content_id = id;
  c->free = freePlain;
  c->decode = fn;
  return c;
}

// Two ITF8 numbers filling the parameters exactly.
bool twoParams(const char* data, int size, int32_t* a, int32_t* b) {
  const char* cp = data;
  const char* end = data + (size < 0 ? 0 : size);
  // The order of the tests matters: the second number is read from where the first one ended, and
  // only then is the end compared.
  return size >= 0 && readItf8(&cp, end, a) && readItf8(&cp, end, b) && cp == end;
}

// A field width of 0 is valid: no bits are read and each value is 0 minus the offset. That is what
// betaEncodeInit produces for a series with a single value.
cram_codec* betaDecodeInit(const char* data, int size, int kind, int, int) {
  int32_t offset = 0, nbits = 0;
  // Values are 32-bit; wider (or negative) fields cannot be read into them.
  if (!twoParams(data, size, &offset, &nbits) || nbits < 0 || nbits > kMaxFieldBits) {
    std::fprintf(stderr, "Malformed beta header stream\n");
    return nullptr;
  }
  if (!isIntKind(kind) && !isByteKind(kind)) {
    unsupportedKind(CRAM_E_BETA);
    return nullptr;
  }
  cram_codec* c = newCodec(CRAM_E_BETA, kind);
  if (!c) return nullptr;
  c->beta.offset = offset;
  c->beta.nbits = nbits;
  c->free = freePlain;
  c->decode = isIntKind(kind) ? cram_beta_decode_int : cram_beta_decode_char;
  return c;
}

cram_codec* subexpDecodeInit(const char* data, int size, int kind, int, int) {
  int32_t offset = 0, k = 0;
  // The bound on k holds because cram_subexp_decode reads a k-bit field with a single getBits
  // call, which delivers 32 bits at most.
  if (!twoParams(data, size, &offset, &k) || k < 0 || k > kMaxFieldBits) {
    std::fprintf(stderr, "Malformed subexp header stream\n");
    return nullptr;
  }
  if (!isIntKind(kind) && !isByteKind(kind)) {
    unsupportedKind(CRAM_E_SUBEXP);
    return nullptr;
  }
  cram_codec* c = newCodec(CRAM_E_SUBEXP, kind);
  if (!c) return nullptr;
  c->subexp.offset = offset;
  c->subexp.k = k;
  c->free = freePlain;
  c->decode = cram_subexp_decode;
  return c;
}

cram_codec* gammaDecodeInit(const char* data, int size, int kind, int, int) {
  int32_t offset = 0;
  const char* cp = data;
  if (size < 0 || !readItf8(&cp, data + size, &offset) || cp != data + size) {
    std::fprintf(stderr, "Malformed gamma header stream\n");
    return nullptr;
  }
  if (!isIntKind(kind) && !isByteKind(kind)) {
    unsupportedKind(CRAM_E_GAMMA);
    return nullptr;
  }
  cram_codec* c = newCodec(CRAM_E_GAMMA, kind);
  if (!c) return nullptr;
  c->gamma.offset = offset;
  c->free = freePlain;
  c->decode = cram_gamma_decode;
  return c;
}

// Decoding through a code of no symbols fails.
int huffmanDecodeNone(cram_slice*, cram_codec*, cram_block*, char*, int* n) {
  // Asking for no values still succeeds, so a series declared with an empty code does no harm as
  // long as it is not used.
  return *n == 0 ? 0 : -1;
}

// The parameters are a count, that many symbols, the same count again and that many lengths. Only
// lengths are given, so the codes are rebuilt by canonicalise after everything has been checked.
cram_codec* huffmanDecodeInit(const char* data, int size, int kind, int, int) {
  const char* cp = data;
  const char* end = data + (size < 0 ? 0 : size);
  int32_t n = 0, n2 = 0;
  cram_huffman_code* codes = nullptr;
  // Captures codes by reference, so it frees the table when there is one and frees null before the
  // allocation.
  auto malformed = [&]() -> cram_codec* {
    std::fprintf(stderr, "Malformed huffman header stream\n");
    std::free(codes);
    return nullptr;
  };
  if (size < 0 || !readItf8(&cp, end, &n) || n < 0) return malformed();
  // Every symbol takes a byte at least; this also bounds the allocation below.
  if (n > end - cp) return malformed();
  if (n > 0) {
    codes = static_cast<cram_huffman_code*>(std::calloc(n, sizeof(cram_huffman_code)));
    if (!codes) return nullptr;
  }
  for (int32_t i = 0; i < n; i++)
    if (cp >= end || !readItf8(&cp, end, &codes[i].symbol)) return malformed();
  if (cp >= end || !readItf8(&cp, end, &n2) || n2 != n) return malformed();
  for (int32_t i = 0; i < n; i++)
    if (cp >= end || !readItf8(&cp, end, &codes[i].len)) return malformed();
  if (cp != end) return malformed();
  // A Huffman tree over n symbols is at most n - 1 deep, so a length of n or more is refused; with
  // one symbol only length 0 passes. The upper limit keeps the shifts in canonicalise within 32
  // bits.
  for (int32_t i = 0; i < n; i++)
    if (codes[i].len < 0 || codes[i].len >= n || codes[i].len > kMaxHuffmanLength)
      return malformed();
  if (n > 0 && kind == CRAM_KIND_BYTE_ARRAY_BLOCK) {
    std::free(codes);
    unsupportedKind(CRAM_E_HUFFMAN);
    return nullptr;
  }
  // From here the codec takes over the table: freeHuffman releases both, while a failed allocation
  // must still free the table by hand.
  cram_codec* c = newCodec(CRAM_E_HUFFMAN, kind);
  if (!c) {
    std::free(codes);
    return nullptr;
  }
  c->free = freeHuffman;
  c->huffman.ncodes = n;
  c->huffman.codes = codes;
  if (n == 0) {
    c->decode = huffmanDecodeNone;
    return c;
  }
  canonicalise(codes, n);
  // After sorting, the first entry has the shortest length. Length 0 selects the decoders that
  // read no bits and repeat that symbol; huffmanSymbol itself needs a first length above 0, since
  // it fails on a step of 0 bits.
  bool zero = codes[0].len == 0;
  if (isByteKind(kind)) c->decode = zero ? cram_huffman_decode_char0 : cram_huffman_decode_char;
  else c->decode = zero ? cram_huffman_decode_int0 : cram_huffman_decode_int;
  return c;
}

// One inner codec: encoding, parameter length, parameters. Advances *cp; false when the
// numbers run past the end. *inner stays null for an encoding without decoder.
bool innerDecoder(const char** cp, const char* end, int kind, int version, int depth,
                  cram_codec** inner) {
  // The length is checked against the remaining bytes before the nested constructor sees it, and
  // the cursor moves by that stated length even if no codec came out. The next codec is therefore
  // found at the right place.
  int32_t enc = 0, len = 0;
  if (!readItf8(cp, end, &enc) || !readItf8(cp, end, &len)) return false;
  if (len < 0 || len > end - *cp) return false;
  *inner = decoderInit(enc, *cp, len, kind, version, depth + 1);
  *cp += len;
  return true;
}

cram_codec* byteArrayLenDecodeInit(const char* data, int size, int kind, int version,
                                   int depth) {
  // The codec is made before its parameters are parsed so that one cram_codec_free cleans up after
  // a failure at either nested codec.
  cram_codec* c = newCodec(CRAM_E_BYTE_ARRAY_LEN, kind);
  if (!c) return nullptr;
  c->free = freeByteArrayLen;
  c->decode = cram_byte_array_len_decode;
  const char* cp = data;
  const char* end = data + (size < 0 ? 0 : size);
  // The outermost codec has depth 0 and each nested one adds 1, so levels 0 to 3 are accepted and
  // a BYTE_ARRAY_LEN at depth 4 is refused. The length codec is built for integers, and the value
  // codec takes the kind of the outer one.
  bool ok = size >= 0 && depth < kMaxNesting &&
            innerDecoder(&cp, end, CRAM_KIND_INT, version, depth, &c->byte_array_len.len_codec) &&
            innerDecoder(&cp, end, kind, version, depth, &c->byte_array_len.val_codec) &&
            cp == end;
  if (!ok) {
    std::fprintf(stderr, "Malformed byte_array_len header stream\n");
    cram_codec_free(c);
    return nullptr;
  }
  return c;
}

cram_codec* byteArrayStopDecodeInit(const char* data, int size, int kind, int version, int) {
  unsigned char stop = 0;
  int32_t id = 0;
  bool ok = size >= 1;
  if (ok) {
    stop = static_cast<unsigned char>(data[0]);
    // When version >> 8 is 1, the content id is four little-endian bytes and the parameters are
    // exactly 5 bytes long. Otherwise it is ITF8 of varying length.
    // cram_byte_array_stop_encode_store makes the same distinction, and the two must agree.
    if ((version >> 8) == 1) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(data + 1);
      ok = size == 5;
      if (ok)
        id = static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                  uint32_t(p[3]) << 24);
    } else {
      const char* cp = data + 1;
      ok = readItf8(&cp, data + size, &id) && cp == data + size;
    }
  }
  if (!ok) {
    std::fprintf(stderr, "Malformed byte_array_stop header stream\n");
    return nullptr;
  }
  cram_codec* c = newCodec(CRAM_E_BYTE_ARRAY_STOP, kind);
  if (!c) return nullptr;
  c->byte_array_stop.stop = stop;
  c->byte_array_stop.content_id = id;
  c->free = freePlain;
  c->decode = kind == CRAM_KIND_BYTE_ARRAY_BLOCK ? cram_byte_array_stop_decode_block
                                                 : cram_byte_array_stop_decode_char;
  return c;
}

typedef cram_codec* (*decoder_ctor)(const char*, int, int, int, int);

constexpr decoder_ctor kDecoders[CRAM_E_NUM] = {
    nullptr,                  // NULL
    externalDecodeInit,       // EXTERNAL
    nullptr,                  // GOLOMB
    huffmanDecodeInit,        // HUFFMAN
    byteArrayLenDecodeInit,   // BYTE_ARRAY_LEN
    byteArrayStopDecodeInit,  // BYTE_ARRAY_STOP
    betaDecodeInit,           // BETA
    subexpDecodeInit,         // SUBEXP
    nullptr,                  // GOLOMB_RICE
    gammaDecodeInit,          // GAMMA
};

cram_codec* decoderInit(int encoding, const char* data, int size, int kind, int version,
                        int depth) {
  // The range test must come before the table lookup, since the encoding number is taken straight
  // from the parameters of a nested codec. An encoding with a null entry is known by name but has
  // no decoder here.
  if (encoding < 0 || encoding >= CRAM_E_NUM || !kDecoders[encoding]) {
    std::fprintf(stderr, "Unimplemented codec of type %s\n", cram_encoding2str(encoding));
    return nullptr;
  }
  return kDecoders[encoding](data, size, kind, version, depth);
}

// ---- Encoder constructors ---------------------------------------------------------------------

cram_codec* externalEncodeInit(cram_stats*, int kind, const void* dat, int) {
  // dat points to a single int32_t, the content id, which is copied into the codec. The statistics
  // are not used.
  if (!dat) codecFault("EXTERNAL encoder without content id");
  cram_encode_fn fn;
  if (isIntKind(kind)) fn = cram_external_encode_int;
  else if (isByteKind(kind)) fn = cram_external_encode_char;
  else codecFault("EXTERNAL encoder for an unsupported value kind");
  cram_codec* c = newCodec(CRAM_E_EXTERNAL, kind);
  if (!c) return nullptr;
  c->external.content_id = *static_cast<const int32_t*>(dat);
  c->free = freePlain;
  c->encode = fn;
  c->store = cram_external_encode_store;
  return c;
}

cram_codec* huffmanEncodeInit(cram_stats* st, int kind, const void*, int) {
  int32_t n = st ? cram_stats_distinct(st) : 0;
  if (n <= 0) codecFault("nvals > 0");
  // One allocation for the lists and the tree's scratch space: weights (n leaves, then up to
  // 2n nodes), values, counts, lengths, parents (2n) and used flags (2n).
  const size_t nn = size_t(n);
  // The 64-bit arrays come first in the allocation, followed by the 32-bit ones and then the
  // bytes, so that every array is aligned for its type. The sizes here must match the pointer
  // steps below: 3n weights, 5n integers and 2n flags.
  size_t bytes = nn * sizeof(int64_t) * 3 + nn * sizeof(int32_t) * 5 + nn * 2;
  char* scratch = static_cast<char*>(std::malloc(bytes));
  cram_huffman_code* codes =
      static_cast<cram_huffman_code*>(std::calloc(nn, sizeof(cram_huffman_code)));
  cram_codec* c = newCodec(CRAM_E_HUFFMAN, kind);
  // The codec is released with std::free, here and after the next check, because its free function
  // is not set yet.
  if (!scratch || !codes || !c) {
    std::free(scratch);
    std::free(codes);
    std::free(c);
    return nullptr;
  }
  int64_t* w0 = reinterpret_cast<int64_t*>(scratch);
  int64_t* w = w0 + nn;
  int32_t* vals = reinterpret_cast<int32_t*>(w + 2 * nn);
  int32_t* counts = vals + nn;
  int32_t* lens = counts + nn;
  int32_t* parent = lens + nn;
  unsigned char* used = reinterpret_cast<unsigned char*>(parent + 2 * nn);
  if (cram_stats_list(st, vals, counts) != n) {
    std::free(scratch);
    std::free(codes);
    std::free(c);
    return nullptr;
  }
  for (int32_t i = 0; i < n; i++) {
    if (counts[i] <= 0) codecFault("st->freqs[i] > 0");
    w0[i] = counts[i];
  }
  // A lone symbol gets length 0 and so costs no bits. For more symbols, the flattening rounds up,
  // so no weight falls to 0, which treeLengths requires: 1000, 3, 1 become 500, 2, 1.
  if (n == 1) {
    lens[0] = 0;
  } else {
    // Lengths must fit the 32-bit code field. Flattening the weights shortens the deepest
    // branches; equal weights give a balanced tree, so this ends.
    while (treeLengths(w0, n, lens, w, parent, used) > kMaxHuffmanLength)
      for (int32_t i = 0; i < n; i++) w0[i] = (w0[i] + 1) / 2;
  }
  for (int32_t i = 0; i < n; i++) {
    codes[i].symbol = vals[i];
    codes[i].len = lens[i];
  }
  std::free(scratch);
  canonicalise(codes, n);
  c->e_huffman.codes = codes;
  c->e_huffman.nvals = n;
  // Filled only after canonicalise, since it holds positions in the sorted table. Symbols -1 to
  // 127 sit at symbol + 1, so -1 is in slot 0; a slot left at -1 means that the symbol has no
  // code.
  for (int32_t& v : c->e_huffman.val2code) v = -1;
  for (int32_t i = 0; i < n; i++)
    if (codes[i].symbol >= -1 && codes[i].symbol < 128)
      c->e_huffman.val2code[codes[i].symbol + 1] = i;
  c->free = freeEHuffman;
  if (n == 1) c->encode = cram_huffman_encode_null;
  else c->encode = isByteKind(kind) ? cram_huffman_encode_char : cram_huffman_encode_int;
  c->store = cram_huffman_encode_store;
  return c;
}

cram_codec* betaEncodeInit(cram_stats* st, int kind, const void* dat, int) {
  int64_t minVal, maxVal;
  // With dat, the range is taken from two int32_t, lowest value first. Without it, the range comes
  // from the values seen in the statistics.
  if (dat) {
    const int32_t* r = static_cast<const int32_t*>(dat);
    minVal = r[0];
    maxVal = r[1];
  } else {
    // The limits start out crossed, so that without any value they stay crossed and the check
    // below raises the fault.
    minVal = INT64_MAX;
    maxVal = INT64_MIN;
    if (st) {
      int32_t n = cram_stats_distinct(st);
      int32_t* vals = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * 2 * (n ? n : 1)));
      if (!vals) return nullptr;
      int32_t got = cram_stats_list(st, vals, vals + n);
      for (int32_t i = 0; i < got; i++) {
        minVal = std::min<int64_t>(minVal, vals[i]);
        maxVal = std::max<int64_t>(maxVal, vals[i]);
      }
      std::free(vals);
      if (got < 0) return nullptr;
    }
  }
  if (maxVal < minVal) codecFault("max_val >= min_val");
  cram_codec* c = newCodec(CRAM_E_BETA, kind);
  if (!c) return nullptr;
  // The width is the number of bits in the span. Values -1 to 6 span 7, so nbits is 3 and the
  // offset is 1: -1 is stored as 0 and 6 as 7. Equal limits give 0 bits, and the full 32-bit range
  // gives 32.
  uint64_t range = static_cast<uint64_t>(maxVal - minVal);
  int nbits = 0;
  while (range >> nbits) nbits++;
  // Negated as unsigned because the negative of INT32_MIN does not fit a signed 32-bit integer.
  c->beta.offset = static_cast<int32_t>(-static_cast<uint32_t>(minVal));
  c->beta.nbits = nbits;
  c->free = freePlain;
  c->encode = isIntKind(kind) ? cram_beta_encode_int : cram_beta_encode_char;
  c->store = cram_beta_encode_store;
  return c;
}

cram_codec* byteArrayLenEncodeInit(cram_stats*, int kind, const void* dat, int version) {
  if (!dat) codecFault("BYTE_ARRAY_LEN encoder without parameters");
  const cram_byte_array_len_params* p = static_cast<const cram_byte_array_len_params*>(dat);
  cram_codec* c = newCodec(CRAM_E_BYTE_ARRAY_LEN, kind);
  if (!c) return nullptr;
  c->free = freeEByteArrayLen;
  c->encode = cram_byte_array_len_encode;
  c->store = cram_byte_array_len_encode_store;
  c->e_byte_array_len.len_encoding = p->len_encoding;
  c->e_byte_array_len.val_encoding = p->val_encoding;
  // The nested encoders get no statistics. HUFFMAN therefore cannot be used for either of them,
  // since it raises a fault without values, and BETA needs its limits in len_dat or val_dat.
  c->e_byte_array_len.len_codec =
      cram_encoder_init(p->len_encoding, nullptr, CRAM_KIND_INT, p->len_dat, version);
  c->e_byte_array_len.val_codec =
      cram_encoder_init(p->val_encoding, nullptr, CRAM_KIND_BYTE_ARRAY, p->val_dat, version);
  if (!c->e_byte_array_len.len_codec || !c->e_byte_array_len.val_codec) {
    cram_codec_free(c);
    return nullptr;
  }
  return c;
}

cram_codec* byteArrayStopEncodeInit(cram_stats*, int kind, const void* dat, int) {
  if (!dat) codecFault("BYTE_ARRAY_STOP encoder without parameters");
  // dat points to two int32_t: the stop byte, cut to 8 bits, and then the content id.
  const int32_t* p = static_cast<const int32_t*>(dat);
  cram_codec* c = newCodec(CRAM_E_BYTE_ARRAY_STOP, kind);
  if (!c) return nullptr;
  c->byte_array_stop.stop = static_cast<unsigned char>(p[0]);
  c->byte_array_stop.content_id = p[1];
  c->free = freePlain;
  c->encode = cram_byte_array_stop_encode;
  c->store = cram_byte_array_stop_encode_store;
  return c;
}

typedef cram_codec* (*encoder_ctor)(cram_stats*, int, const void*, int);

constexpr encoder_ctor kEncoders[CRAM_E_NUM] = {
    nullptr,                  // NULL
    externalEncodeInit,       // EXTERNAL
    nullptr,                  // GOLOMB
    huffmanEncodeInit,        // HUFFMAN
    byteArrayLenEncodeInit,   // BYTE_ARRAY_LEN
    byteArrayStopEncodeInit,  // BYTE_ARRAY_STOP
    betaEncodeInit,           // BETA
    nullptr,                  // SUBEXP
    nullptr,                  // GOLOMB_RICE
    nullptr,                  // GAMMA
};

// The table index of a Huffman encoder's symbol, or -1.
inline int32_t huffmanIndex(const cram_codec* c, int32_t sym) {
  // Small symbols are found directly in val2code; others are searched for one by one, so the cost
  // for them grows with the size of the code.
  if (sym >= -1 && sym < 128) {
    int32_t i = c->e_huffman.val2code[sym + 1];
    return i >= 0 && c->e_huffman.codes[i].symbol == sym ? i : -1;
  }
  for (int32_t i = 0; i < c->e_huffman.nvals; i++)
    if (c->e_huffman.codes[i].symbol == sym) return i;
  return -1;
}

}  // namespace

const char* cram_encoding2str(int encoding) {
  return encoding >= 0 && encoding < CRAM_E_NUM ? kEncodingNames[encoding] : "(unknown)";
}

cram_codec* cram_decoder_init(int encoding, const char* data, int size, int kind, int version) {
  return decoderInit(encoding, data, size, kind, version, 0);
}

cram_codec* cram_encoder_init(int encoding, cram_stats* st, int kind, const void* dat,
                              int version) {
  // An encoding that cannot be written is the caller's mistake and throws, whereas
  // cram_decoder_init only prints a message and returns null, since there the number may come from
  // a file.
  if (encoding < 0 || encoding >= CRAM_E_NUM || !kEncoders[encoding]) {
    throw std::logic_error(std::string("Unimplemented codec of type ") + cram_encoding2str(encoding));
  }
  // Null thus means either that the series has no values or that memory ran out; a caller that
  // must tell them apart has to look at the statistics itself.
  if (st && cram_stats_distinct(st) == 0) return nullptr;
  return kEncoders[encoding](st, kind, dat, version);
}

void cram_codec_free(cram_codec* c) {
  if (c) c->free(c);
}

// ---- Decoders --------------------------------------------------------------------------------

int cram_external_decode_int(cram_slice* s, cram_codec* c, cram_block*, char* out, int* n) {
  bool ok;
  cram_block* b = externalBlock(s, c, *n, &ok);
  if (!ok || *n < 0) return -1;
  // Reached only when nothing was asked for and the indexed block is missing.
  if (!b) return 0;
  int32_t* v = reinterpret_cast<int32_t*>(out);
  const char* data = reinterpret_cast<const char*>(b->data);
  const char* end = data + blockSize(b);
  for (int i = 0; i < *n; i++) {
    // The read position may lie past the end, because a failed byte read on the same block moves
    // it there. The test stops a pointer beyond the data from being formed.
    if (b->idx > end - data) return -1;
    int r = itf8_get(data + b->idx, end, &v[i]);
    if (!r) return -1;
    b->idx += r;
  }
  return 0;
}

namespace {

// The EXTERNAL byte decoders: the read position moves by n first; the bytes count only when
// the block holds them all.
const unsigned char* externalBytes(cram_slice* s, cram_codec* c, int n) {
  bool ok;
  cram_block* b = externalBlock(s, c, n, &ok);
  if (!ok || n < 0) return nullptr;
  static const unsigned char kNothing = 0;
  if (!b) return &kNothing;
  // With 10 bytes, idx 8 and n 5, idx becomes 13 and the result is null, so later reads of the
  // block fail too. The sum is 64-bit so that it cannot overflow, and idx is held at INT32_MAX.
  int64_t end = int64_t(b->idx) + n;
  if (end > blockSize(b) || end > INT32_MAX) {
    b->idx = static_cast<int32_t>(std::min<int64_t>(end, INT32_MAX));
    return nullptr;
  }
  b->idx = static_cast<int32_t>(end);
  // A block without data has size 0, so only n = 0 gets this far; the result must still differ
  // from null, which means failure.
  return b->data ? b->data + end - n : &kNothing;
}

}  // namespace

int cram_external_decode_char(cram_slice* s, cram_codec* c, cram_block*, char* out, int* n) {
  const unsigned char* p = externalBytes(s, c, *n);
  if (!p) return -1;
  if (*n) std::memcpy(out, p, *n);
  return 0;
}

// For this kind, out is not a character buffer but a cram_block, to which the bytes are appended.
// The caller must pass such a pointer whenever the codec was built for CRAM_KIND_BYTE_ARRAY_BLOCK.
int cram_external_decode_block(cram_slice* s, cram_codec* c, cram_block*, char* out, int* n) {
  const unsigned char* p = externalBytes(s, c, *n);
  if (!p) return -1;
  return cram_block_append(reinterpret_cast<cram_block*>(out), p, size_t(*n)) < 0 ? -1 : 0;
}

namespace {

// One Huffman symbol from the bit stream, by canonical offsets: read up to the length of the
// current candidate, index the table by code value minus the offset of that length, and go on
// with the entry found until code and length agree.
inline bool huffmanSymbol(const cram_codec* c, cram_block* in, int32_t* sym) {
  // With codes 0, 10, 110, 111 and offsets 0, 1, 4, 4, the input 110 runs like this: 1 gives index
  // 1, whose length is 2; 11 gives 3 - 1 = 2, whose length is 3; 110 gives 6 - 4 = 2, where code
  // and length agree.
  const cram_huffman_code* codes = c->huffman.codes;
  const uint32_t ncodes = static_cast<uint32_t>(c->huffman.ncodes);
  uint32_t val = 0, idx = 0;
  int len = 0;
  for (;;) {
    int dlen = codes[idx].len - len;
    // Each round must ask for more bits. Landing on an entry no longer than what has been read,
    // without a match, means that the bits form no code, and the loop ends here.
    if (dlen <= 0 || bitsLeft(in) < dlen) return false;
    val = val << dlen | getBits(in, dlen);
    len += dlen;
    idx = val - static_cast<uint32_t>(codes[idx].p);
    // Since idx is unsigned, a value below the offset wraps to a large number and is caught by the
    // same test.
    if (idx >= ncodes) return false;
    if (static_cast<uint32_t>(codes[idx].code) == val && codes[idx].len == len) {
      *sym = codes[idx].symbol;
      return true;
    }
  }
}

}  // namespace

int cram_huffman_decode_int(cram_slice*, cram_codec* c, cram_block* in, char* out, int* n) {
  int32_t* v = reinterpret_cast<int32_t*>(out);
  for (int i = 0; i < *n; i++)
    if (!huffmanSymbol(c, in, &v[i])) return -1;
  return *n < 0 ? -1 : 0;
}

int cram_huffman_decode_char(cram_slice*, cram_codec* c, cram_block* in, char* out, int* n) {
  for (int i = 0; i < *n; i++) {
    int32_t sym;
    if (!huffmanSymbol(c, in, &sym)) return -1;
    out[i] = static_cast<char>(sym);
  }
  return *n < 0 ? -1 : 0;
}

int cram_huffman_decode_int0(cram_slice*, cram_codec* c, cram_block*, char* out, int* n) {
  int32_t* v = reinterpret_cast<int32_t*>(out);
  for (int i = 0; i < *n; i++) v[i] = c->huffman.codes[0].symbol;
  return *n < 0 ? -1 : 0;
}

int cram_huffman_decode_char0(cram_slice*, cram_codec* c, cram_block*, char* out, int* n) {
  // memset keeps only the low byte of the symbol, as the cast in cram_huffman_decode_char does.
  if (*n > 0) std::memset(out, c->huffman.codes[0].symbol, size_t(*n));
  return *n < 0 ? -1 : 0;
}

int cram_beta_decode_int(cram_slice*, cram_codec* c, cram_block* in, char* out, int* n) {
  int32_t* v = reinterpret_cast<int32_t*>(out);
  const int nbits = c->beta.nbits;
  const uint32_t offset = static_cast<uint32_t>(c->beta.offset);
  for (int i = 0; i < *n; i++) {
    if (bitsLeft(in) < nbits) return -1;
    // The subtraction is done unsigned, so it wraps instead of overflowing. With 3 bits and offset
    // 1, the bits 000 give -1 and 111 give 6, the reverse of betaPut.
    v[i] = static_cast<int32_t>(getBits(in, nbits) - offset);
  }
  return *n < 0 ? -1 : 0;
}

int cram_beta_decode_char(cram_slice*, cram_codec* c, cram_block* in, char* out, int* n) {
  const int nbits = c->beta.nbits;
  const uint32_t offset = static_cast<uint32_t>(c->beta.offset);
  for (int i = 0; i < *n; i++) {
    if (bitsLeft(in) < nbits) return -1;
    out[i] = static_cast<char>(getBits(in, nbits) - offset);
  }
  return *n < 0 ? -1 : 0;
}

namespace {

// SUBEXP and GAMMA have one decoder for all kinds, so the element size is chosen here for each
// value.
inline void putValue(const cram_codec* c, char* out, int i, uint32_t v) {
  if (isByteKind(c->kind)) out[i] = static_cast<char>(v);
  else reinterpret_cast<int32_t*>(out)[i] = static_cast<int32_t>(v);
}

}  // namespace

int cram_subexp_decode(cram_slice*, cram_codec* c, cram_block* in, char* out, int* n) {
  const int k = c->subexp.k;
  const uint32_t offset = static_cast<uint32_t>(c->subexp.offset);
  for (int i = 0; i < *n; i++) {
    // The count of leading ones selects the range. With k = 2, a 0 is followed by 2 bits for 0 to
    // 3; 10 by 2 bits for 4 to 7; 110 by 3 bits for 8 to 15. So 110 011 is 8 + 3 = 11, before the
    // offset is taken off.
    int ones = unaryRun(in, 1, kMaxHuffmanLength);
    if (ones < 0) return -1;
    uint32_t v;
    if (ones == 0) {
      if (bitsLeft(in) < k) return -1;
      v = getBits(in, k);
    } else {
      int nb = ones + k - 1;
      // 2^nb must fit the 32-bit value.
      if (nb > 31 || bitsLeft(in) < nb) return -1;
      v = (1u << nb) + getBits(in, nb);
    }
    putValue(c, out, i, v - offset);
  }
  return *n < 0 ? -1 : 0;
}

int cram_gamma_decode(cram_slice*, cram_codec* c, cram_block* in, char* out, int* n) {
  const uint32_t offset = static_cast<uint32_t>(c->gamma.offset);
  for (int i = 0; i < *n; i++) {
    // The zeros give the number of bits that follow the first 1, which unaryRun has already
    // consumed and which stands for the leading bit. 00101 has two zeros, then 01, so it is 4 + 1
    // = 5. The smallest raw value is 1, so a series holding 0 needs an offset of at least 1.
    int zeros = unaryRun(in, 0, 31);
    if (zeros < 0 || bitsLeft(in) < zeros) return -1;
    uint32_t v = (1u << zeros) + getBits(in, zeros);
    putValue(c, out, i, v - offset);
  }
  return *n < 0 ? -1 : 0;
}

int cram_byte_array_len_decode(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* n) {
  cram_codec* lc = c->byte_array_len.len_codec;
  cram_codec* vc = c->byte_array_len.val_codec;
  // A nested codec is null when its encoding has no decoder or its parameters were refused. The
  // header is still accepted, and the failure appears only when a value is decoded.
  if (!lc || !vc) return -1;
  // The length must be decoded before the values, since both codecs may draw on the same bit
  // stream. On entry *n is the caller's capacity and on success the length read; it is left alone
  // on failure.
  int32_t len = 0;
  int one = 1;
  if (lc->decode(s, lc, in, reinterpret_cast<char*>(&len), &one) < 0) return -1;
  // The caller's buffer has room for *n values; a block grows as needed.
  if (len < 0 || (c->kind != CRAM_KIND_BYTE_ARRAY_BLOCK && len > *n)) return -1;
  int got = len;
  if (vc->decode(s, vc, in, out, &got) < 0) return -1;
  *n = len;
  return 0;
}

int cram_byte_array_stop_decode_char(cram_slice* s, cram_codec* c, cram_block*, char* out,
                                     int* n) {
  bool indexed;
  cram_block* b = findExternal(s, c->byte_array_stop.content_id, &indexed);
  if (!b) return -1;
  int64_t size = blockSize(b);
  if (b->idx < 0 || b->idx >= size) return -1;
  const unsigned char* start = b->data + b->idx;
  // The stop byte is required here, whereas cram_byte_array_stop_decode_block takes the rest of
  // the block without one. If it is missing, idx goes to the end, so the next call fails at once.
  const void* stop = std::memchr(start, c->byte_array_stop.stop, size_t(size - b->idx));
  if (!stop) {
    b->idx = static_cast<int32_t>(size);
    return -1;
  }
  int len = static_cast<int>(static_cast<const unsigned char*>(stop) - start);
  // A value too long for the caller's buffer is refused before anything is copied, and idx still
  // points to its start.
  if (len > *n) return -1;
  if (len) std::memcpy(out, start, size_t(len));
  b->idx += len + 1;
  *n = len;
  return 0;
}

int cram_byte_array_stop_decode_block(cram_slice* s, cram_codec* c, cram_block*, char* out,
                                      int* n) {
  bool indexed;
  cram_block* b = findExternal(s, c->byte_array_stop.content_id, &indexed);
  if (!b || b->idx < 0 || b->idx == INT32_MAX) return -1;  // INT32_MAX: ran past the end
  int64_t size = blockSize(b);
  int len = 0;
  // At or past the end nothing is appended: the call succeeds with length 0 and idx still moves on
  // by one.
  if (b->idx < size) {
    const unsigned char* start = b->data + b->idx;
    const void* stop = std::memchr(start, c->byte_array_stop.stop, size_t(size - b->idx));
    len = stop ? static_cast<int>(static_cast<const unsigned char*>(stop) - start)
               : static_cast<int>(size - b->idx);
    if (cram_block_append(reinterpret_cast<cram_block*>(out), start, size_t(len)) < 0)
      return -1;
  }
  // One past where copying stopped: over the stop byte, or past the block's end.
  b->idx = static_cast<int32_t>(std::min<int64_t>(int64_t(b->idx) + len + 1, INT32_MAX));
  *n = len;
  return 0;
}

// ---- Encoders --------------------------------------------------------------------------------

int cram_external_encode_int(cram_slice*, cram_codec* c, const char* in, int n) {
  if (!c->out) return -1;
  for (int i = 0; i < n; i++) {
    int32_t v;
    // Copied with memcpy because the char pointer need not be aligned for an int32_t.
    std::memcpy(&v, in + size_t(i) * sizeof v, sizeof v);
    if (itf8_put_blk(c->out, v) < 0) return -1;
  }
  return 0;
}

int cram_external_encode_char(cram_slice*, cram_codec* c, const char* in, int n) {
  if (!c->out || n < 0) return -1;
  return cram_block_append(c->out, in, size_t(n));
}

int cram_huffman_encode_int(cram_slice*, cram_codec* c, const char* in, int n) {
  for (int i = 0; i < n; i++) {
    int32_t sym;
    std::memcpy(&sym, in + size_t(i) * sizeof sym, sizeof sym);
    int32_t j = huffmanIndex(c, sym);
    // A symbol that was not in the statistics has no code. The values before it have already been
    // written to out, so after -1 the output is incomplete.
    if (j < 0) return -1;
    const cram_huffman_code& code = c->e_huffman.codes[j];
    if (putBits(c->out, static_cast<uint32_t>(code.code), code.len) < 0) return -1;
  }
  return 0;
}

int cram_huffman_encode_char(cram_slice*, cram_codec* c, const char* in, int n) {
  for (int i = 0; i < n; i++) {
    // Bytes are looked up as 0 to 255, so the statistics behind the code must have counted them
    // unsigned as well.
    int32_t j = huffmanIndex(c, static_cast<unsigned char>(in[i]));
    if (j < 0) return -1;
    const cram_huffman_code& code = c->e_huffman.codes[j];
    if (putBits(c->out, static_cast<uint32_t>(code.code), code.len) < 0) return -1;
  }
  return 0;
}

// A code of one symbol takes no bits; only a value that is not that symbol is refused.
int cram_huffman_encode_null(cram_slice*, cram_codec* c, const char* in, int n) {
  const int32_t only = c->e_huffman.codes[0].symbol;
  for (int i = 0; i < n; i++) {
    int32_t sym;
    if (isByteKind(c->kind)) sym = static_cast<unsigned char>(in[i]);
    else std::memcpy(&sym, in + size_t(i) * sizeof sym, sizeof sym);
    if (sym != only) return -1;
  }
  return 0;
}

namespace {

// value + offset in nbits bits; a value outside the range the codec was built for is refused
// rather than cut to nbits and decoded as something else.
inline int betaPut(cram_codec* c, int32_t v) {
  // With 3 bits and offset 1, the value 7 becomes 8, which needs a fourth bit and is refused; -2
  // wraps to a huge number and is refused by the same test.
  uint32_t u = static_cast<uint32_t>(v) + static_cast<uint32_t>(c->beta.offset);
  if (c->beta.nbits < 32 && (uint64_t(u) >> c->beta.nbits) != 0) return -1;
  return putBits(c->out, u, c->beta.nbits);
}

}  // namespace

int cram_beta_encode_int(cram_slice*, cram_codec* c, const char* in, int n) {
  for (int i = 0; i < n; i++) {
    int32_t v;
    std::memcpy(&v, in + size_t(i) * sizeof v, sizeof v);
    if (betaPut(c, v) < 0) return -1;
  }
  return 0;
}

int cram_beta_encode_char(cram_slice*, cram_codec* c, const char* in, int n) {
  for (int i = 0; i < n; i++)
    if (betaPut(c, static_cast<unsigned char>(in[i])) < 0) return -1;
  return 0;
}

// The outer codec's own out is not used: the nested codecs write to theirs, so those are the ones
// to set. The length goes first, in the order in which cram_byte_array_len_decode reads.
int cram_byte_array_len_encode(cram_slice* s, cram_codec* c, const char* in, int n) {
  cram_codec* lc = c->e_byte_array_len.len_codec;
  cram_codec* vc = c->e_byte_array_len.val_codec;
  int32_t len = n;
  if (lc->encode(s, lc, reinterpret_cast<const char*>(&len), 1) < 0) return -1;
  return vc->encode(s, vc, in, n);
}

int cram_byte_array_stop_encode(cram_slice*, cram_codec* c, const char* in, int n) {
  if (!c->out || n < 0) return -1;
  if (cram_block_append(c->out, in, size_t(n)) < 0) return -1;
  // The decoders end a value at the first stop byte, so the caller must choose one that does not
  // occur in the values.
  return cram_block_append(c->out, &c->byte_array_stop.stop, 1);
}

// ---- Parameter stores ------------------------------------------------------------------------

int cram_external_encode_store(cram_codec* c, cram_block* b, const char* prefix, int) {
  // The return value of each store function counts all that was appended from here: prefix,
  // encoding number, parameter length and parameters.
  size_t start = b->byte;
  int32_t id = c->external.content_id;
  if (!storeHead(b, prefix, CRAM_E_EXTERNAL, itf8_size(id)) || itf8_put_blk(b, id) < 0)
    return -1;
  return bytesSince(b, start);
}

int cram_huffman_encode_store(cram_codec* c, cram_block* b, const char* prefix, int) {
  size_t start = b->byte;
  const int32_t n = c->e_huffman.nvals;
  const cram_huffman_code* codes = c->e_huffman.codes;
  // The length is written before the parameters, so it is worked out beforehand and must match
  // them exactly, or huffmanDecodeInit refuses them. Symbols 65, 66, 67 with lengths 1, 2, 2 take
  // one byte per number: 2 for the two counts and 6 for the rest, 8 in all.
  int32_t len = 2 * itf8_size(n);
  for (int32_t i = 0; i < n; i++) len += itf8_size(codes[i].symbol) + itf8_size(codes[i].len);
  if (!storeHead(b, prefix, CRAM_E_HUFFMAN, len) || itf8_put_blk(b, n) < 0) return -1;
  for (int32_t i = 0; i < n; i++)
    if (itf8_put_blk(b, codes[i].symbol) < 0) return -1;
  if (itf8_put_blk(b, n) < 0) return -1;
  for (int32_t i = 0; i < n; i++)
    if (itf8_put_blk(b, codes[i].len) < 0) return -1;
  return bytesSince(b, start);
}

int cram_beta_encode_store(cram_codec* c, cram_block* b, const char* prefix, int) {
  size_t start = b->byte;
  // A positive lowest value makes the offset negative, and that costs the full 5 bytes of ITF8.
  int32_t len = itf8_size(c->beta.offset) + itf8_size(c->beta.nbits);
  if (!storeHead(b, prefix, CRAM_E_BETA, len) || itf8_put_blk(b, c->beta.offset) < 0 ||
      itf8_put_blk(b, c->beta.nbits) < 0)
    return -1;
  return bytesSince(b, start);
}

int cram_byte_array_len_encode_store(cram_codec* c, cram_block* b, const char* prefix,
                                     int version) {
  size_t start = b->byte;
  // The nested codecs are stored in temporary blocks first, because their total size has to
  // precede them. They get the same version, since the form of a nested BYTE_ARRAY_STOP depends on
  // it.
  cram_block* lb = cram_new_block(CRAM_EXTERNAL, 0);
  cram_block* vb = cram_new_block(CRAM_EXTERNAL, 0);
  cram_codec* lc = c->e_byte_array_len.len_codec;
  cram_codec* vc = c->e_byte_array_len.val_codec;
  bool ok =
      lb && vb && lc->store(lc, lb, nullptr, version) >= 0 &&
      vc->store(vc, vb, nullptr, version) >= 0 &&
      storeHead(b, prefix, CRAM_E_BYTE_ARRAY_LEN, static_cast<int32_t>(lb->byte + vb->byte)) &&
      cram_block_append(b, lb->data, lb->byte) >= 0 &&
      cram_block_append(b, vb->data, vb->byte) >= 0;
  // Both blocks are freed on success and on failure; either may be null if its allocation failed.
  cram_free_block(lb);
  cram_free_block(vb);
  return ok ? bytesSince(b, start) : -1;
}

int cram_byte_array_stop_encode_store(cram_codec* c, cram_block* b, const char* prefix,
                                      int version) {
  size_t start = b->byte;
  const int32_t id = c->byte_array_stop.content_id;
  bool ok;
  // The counterpart of the version test in byteArrayStopDecodeInit: a stop byte and four
  // little-endian id bytes, or a stop byte and an ITF8 id.
  if ((version >> 8) == 1) {
    uint32_t u = static_cast<uint32_t>(id);
    unsigned char p[5] = {c->byte_array_stop.stop, static_cast<unsigned char>(u),
                          static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u >> 16),
                          static_cast<unsigned char>(u >> 24)};
    ok = storeHead(b, prefix, CRAM_E_BYTE_ARRAY_STOP, 5) && cram_block_append(b, p, 5) >= 0;
  } else {
    ok = storeHead(b, prefix, CRAM_E_BYTE_ARRAY_STOP, 1 + itf8_size(id)) &&
         cram_block_append(b, &c->byte_array_stop.stop, 1) >= 0 && itf8_put_blk(b, id) >= 0;
  }
  return ok ? bytesSince(b, start) : -1;
}
