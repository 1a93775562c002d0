// CRAM codecs: canonical Huffman codes and the encoder's tree, encode -> store -> parse ->
// decode round trips of every codec with an encoder, hand-made streams for the decode-only
// codecs, refusal of malformed parameters and of streams that run out or match nothing, and a
// bounded random-mutation loop over encoded streams that must never read out of bounds.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_stats.h"

namespace {

using Bytes = std::vector<char>;

// ITF8 numbers as parameter bytes.
Bytes itf8(std::initializer_list<int32_t> vals) {
  Bytes out;
  for (int32_t v : vals) {
    // Five bytes is the longest ITF8 form of a 32-bit number, which negative values need; itf8_put
    // returns how many of them it used, so 5 gives one byte and -1 gives five.
    char buf[5];
    int n = itf8_put(buf, v);
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Takes the left side by value and returns it extended, so calls nest and the caller's own vectors
// stay unchanged.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A block holding `data` for decoding, cursor at the start.
cram_block* blockOf(int type, int id, const Bytes& data) {
  cram_block* b = cram_new_block(type, id);
  if (!data.empty()) {
    // The block gets its own heap copy of exactly data.size() bytes. With no slack after the data,
    // a read one byte too far leaves the allocation, where a sanitizer can see it. Empty data
    // skips this and leaves the block as cram_new_block made it.
    b->data = static_cast<unsigned char*>(std::malloc(data.size()));
    std::memcpy(b->data, data.data(), data.size());
    b->alloc = data.size();
  }
  b->uncomp_size = b->comp_size = static_cast<int32_t>(data.size());
  return b;
}

// Bits given as a string of '0' and '1', packed most significant first.
Bytes bits(const std::string& s) {
  // The size rounds up to whole bytes and the unused low bits of the last byte stay 0: "10110"
  // becomes the single byte 0xB0. A test that counts on running out of bits must therefore count
  // these padding bits too.
  Bytes out((s.size() + 7) / 8, 0);
  for (size_t i = 0; i < s.size(); i++)
    if (s[i] == '1') out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
  return out;
}

// A slice with the given external blocks, optionally indexed by content id.
struct TestSlice {
  // Value-initialised, so every field the constructor does not set is zero; in particular
  // block_by_id stays null when no index is asked for.
  cram_slice s{};
  cram_slice_header h{};
  // Owns the blocks. s.block points straight into this vector's storage, so nothing may be added
  // to it once the constructor has run.
  std::vector<cram_block*> blocks;
  std::vector<cram_block*> index;

  TestSlice(std::vector<cram_block*> blks, bool indexed) : blocks(std::move(blks)) {
    s.hdr = &h;
    h.num_blocks = static_cast<int32_t>(blocks.size());
    s.block = blocks.data();
    if (indexed) {
      // The index has 1024 entries, and a content id is used as a subscript without a check here,
      // so indexed external blocks need ids from 0 to 1023. Ids without a block keep a null entry,
      // and core blocks are not entered.
      index.assign(1024, nullptr);
      for (cram_block* b : blocks)
        if (b->content_type == CRAM_EXTERNAL) index[b->content_id] = b;
      s.block_by_id = index.data();
    }
  }
  // The slice frees every block handed to it, so a test must not free its core block itself and
  // must not read it after the slice is gone.
  ~TestSlice() {
    for (cram_block* b : blocks) cram_free_block(b);
  }
  // A copy would keep s.hdr and s.block pointing into the first object, and both destructors would
  // free the same blocks.
  TestSlice(const TestSlice&) = delete;
  TestSlice& operator=(const TestSlice&) = delete;
};

// Frees the codec at the end of the scope, also when an ASSERT leaves the test early. It may hold
// null after a refused init, so tests check c before they use the arrow.
struct CodecPtr {
  cram_codec* c;
  explicit CodecPtr(cram_codec* c_) : c(c_) {}
  ~CodecPtr() { cram_codec_free(c); }
  cram_codec* operator->() const { return c; }
  CodecPtr(const CodecPtr&) = delete;
  CodecPtr& operator=(const CodecPtr&) = delete;
};

cram_codec* decoder(int enc, const Bytes& params, int kind, int version = CRAM_VERSION_3_0) {
  return cram_decoder_init(enc, params.data(), static_cast<int>(params.size()), kind, version);
}

// The size of *out is the number of values asked for, so the caller must size it beforehand. The
// count that decode writes back to n is dropped.
int decodeInts(cram_codec* c, cram_slice* s, cram_block* core, std::vector<int32_t>* out) {
  int n = static_cast<int>(out->size());
  return c->decode(s, c, core, reinterpret_cast<char*>(out->data()), &n);
}

// ---- Canonical Huffman codes ------------------------------------------------------------------

TEST(CramHuffman, CodeLengthsBecomeCanonicalCodes) {
  struct Case {
    // Both lists are in header order, and lens[i] belongs to symbols[i]; the table below is in the
    // order the decoder must sort them into.
    std::vector<int32_t> symbols, lens;
    // Expected table in canonical order: symbol, code, length.
    std::vector<std::array<int32_t, 3>> table;
  };
  // Codes count up within a length and shift left when the length grows. In the last case symbol 1
  // takes code 0 of one bit; the next code would be 1, and moving from length 1 to 3 shifts it by
  // two to 4, which is 100 in bits. The other three follow as 5, 6 and 7.
  const Case cases[] = {
      // A:2 B:1 C:3 D:3 -> B=0, A=10, C=110, D=111.
      {{'A', 'B', 'C', 'D'}, {2, 1, 3, 3}, {{'B', 0, 1}, {'A', 2, 2}, {'C', 6, 3}, {'D', 7, 3}}},
      // Equal lengths are ordered by symbol, whatever the order in the header.
      {{9, -1, 3, 700}, {2, 2, 2, 2}, {{-1, 0, 2}, {3, 1, 2}, {9, 2, 2}, {700, 3, 2}}},
      // A gap in the lengths shifts by the difference.
      {{1, 2, 3, 4, 5}, {1, 3, 3, 3, 3}, {{1, 0, 1}, {2, 4, 3}, {3, 5, 3}, {4, 6, 3}, {5, 7, 3}}},
  };
  for (const Case& tc : cases) {
    // The parameters are a symbol count, the symbols, a length count and the lengths, all ITF8.
    // The first case gives 4, the four letters, 4, then 2 1 3 3.
    Bytes params = itf8({static_cast<int32_t>(tc.symbols.size())});
    for (int32_t s : tc.symbols) params = cat(params, itf8({s}));
    params = cat(params, itf8({static_cast<int32_t>(tc.lens.size())}));
    for (int32_t l : tc.lens) params = cat(params, itf8({l}));
    CodecPtr c(decoder(CRAM_E_HUFFMAN, params, CRAM_KIND_INT));
    ASSERT_NE(c.c, nullptr);
    ASSERT_EQ(c->huffman.ncodes, static_cast<int32_t>(tc.table.size()));
    for (size_t i = 0; i < tc.table.size(); i++) {
      EXPECT_EQ(c->huffman.codes[i].symbol, tc.table[i][0]) << i;
      EXPECT_EQ(c->huffman.codes[i].code, tc.table[i][1]) << i;
      EXPECT_EQ(c->huffman.codes[i].len, tc.table[i][2]) << i;
    }
    // Every code decodes back to its symbol, all in one stream.
    std::string stream;
    std::vector<int32_t> want;
    for (const auto& e : tc.table) {
      // Writes the code from its top bit down, since the stream is read most significant bit
      // first. The first case yields 0, 10, 110, 111: nine bits in two bytes, with no separator
      // between codes.
      for (int b = e[2] - 1; b >= 0; b--) stream += (e[1] >> b & 1) ? '1' : '0';
      want.push_back(e[0]);
    }
    cram_block* core = blockOf(CRAM_CORE, 0, bits(stream));
    TestSlice s({core}, false);
    std::vector<int32_t> got(want.size());
    ASSERT_EQ(decodeInts(c.c, &s.s, core, &got), 0);
    EXPECT_EQ(got, want);
  }
}

TEST(CramHuffman, EncoderTreeJoinsEarliestSmallestWeights) {
  struct Case {
    // A count n is fed in as n separate additions of the value. With weights 1, 1, 2, 4 the two
    // ones join to 2, that joins the 2 to make 4, and that joins the last 4, which gives lengths
    // 3, 3, 2 and 1.
    std::vector<std::pair<int32_t, int>> counts;  // value, count
    std::vector<std::pair<int32_t, int32_t>> lens;  // value, expected length
  };
  const Case cases[] = {
      // {5, 5, 5}: the first two entries are joined first and end deeper.
      {{{0, 5}, {1, 5}, {2, 5}}, {{0, 2}, {1, 2}, {2, 1}}},
      {{{10, 1}, {11, 1}, {12, 2}, {13, 4}}, {{10, 3}, {11, 3}, {12, 2}, {13, 1}}},
      // A single value costs no bits.
      {{{-5, 9}}, {{-5, 0}}},
  };
  for (const Case& tc : cases) {
    cram_stats* st = cram_stats_create();
    for (auto [v, n] : tc.counts)
      for (int i = 0; i < n; i++) cram_stats_add(st, v);
    CodecPtr c(cram_encoder_init(CRAM_E_HUFFMAN, st, CRAM_KIND_INT, nullptr, CRAM_VERSION_3_0));
    // The statistics go away before the codec is looked at, so the encoder must have taken all it
    // needs from them during init.
    cram_stats_free(st);
    ASSERT_NE(c.c, nullptr);
    ASSERT_EQ(c->e_huffman.nvals, static_cast<int32_t>(tc.lens.size()));
    for (auto [v, len] : tc.lens) {
      bool found = false;
      // Looks the value up by symbol, because the order of the encoder's table is not part of what
      // is checked here.
      for (int32_t i = 0; i < c->e_huffman.nvals; i++)
        if (c->e_huffman.codes[i].symbol == v) {
          EXPECT_EQ(c->e_huffman.codes[i].len, len) << "value " << v;
          found = true;
        }
      EXPECT_TRUE(found) << v;
    }
  }
}

TEST(CramHuffman, DeepTreesAreKeptWithinThirtyOneBitCodes) {
  // Fibonacci counts give a tree as deep as there are symbols; the codes must still fit their
  // 32-bit field, stay a complete prefix code and decode back.
  cram_stats* st = cram_stats_create();
  // With counts 1, 1, 2, 3, 5 and so on, each join only adds the next symbol, so an unlimited tree
  // would be 43 levels deep. 44 is also the largest count that works here: the last `next` is
  // 1836311903, and one more round would overflow int32_t.
  const int kSymbols = 44;
  int32_t a = 1, b = 1;
  for (int i = 0; i < kSymbols; i++) {
    // Writes the frequency table directly, with the value as the index, because adding samples one
    // at a time would take about 1.8 billion calls. The sample total has to be kept in step by
    // hand.
    st->freqs[i] = a;
    st->nsamp += a;
    int32_t next = a + b;
    a = b;
    b = next;
  }
  CodecPtr e(cram_encoder_init(CRAM_E_HUFFMAN, st, CRAM_KIND_INT, nullptr, CRAM_VERSION_3_0));
  cram_stats_free(st);
  ASSERT_NE(e.c, nullptr);
  // Kraft sum: a code of length n takes up 2^-n of the code space, and a complete prefix code
  // fills exactly 1, as lengths 1, 2, 2 do with 0.5 + 0.25 + 0.25. With lengths up to 31 the
  // doubles add up without rounding.
  double kraft = 0;
  for (int32_t i = 0; i < e->e_huffman.nvals; i++) {
    EXPECT_LE(e->e_huffman.codes[i].len, 31);
    kraft += std::ldexp(1.0, -e->e_huffman.codes[i].len);
  }
  EXPECT_DOUBLE_EQ(kraft, 1.0);
  cram_block* out = cram_new_block(CRAM_CORE, 0);
  // The encoder writes to whatever block `out` names, so it must be set before encode. The test
  // keeps ownership and frees the block at the end.
  e->out = out;
  std::vector<int32_t> vals(kSymbols);
  // Each symbol appears once, from the most frequent, 43, down to the rarest, 0, so both the
  // shortest and the longest codes pass through the stream.
  for (int i = 0; i < kSymbols; i++) vals[i] = kSymbols - 1 - i;
  ASSERT_EQ(e->encode(nullptr, e.c, reinterpret_cast<const char*>(vals.data()), kSymbols), 0);
  cram_block* stored = cram_new_block(CRAM_COMPRESSION_HEADER, 0);
  // No prefix is passed, so the stored bytes begin directly with the encoding number, then the
  // parameter length, then the parameters. The two reads below step over the first two, and what
  // is left up to `end` goes to the decoder.
  ASSERT_GT(e->store(e.c, stored, nullptr, CRAM_VERSION_3_0), 0);
  const char* p = reinterpret_cast<const char*>(stored->data);
  const char* end = p + stored->byte;
  int32_t enc = 0, len = 0;
  p += itf8_get(p, end, &enc);
  p += itf8_get(p, end, &len);
  CodecPtr d(decoder(enc, Bytes(p, end), CRAM_KIND_INT));
  ASSERT_NE(d.c, nullptr);
  // `byte` is the index of the byte being filled, so the + 1 brings the last partly filled byte
  // along; without it the final bits would be lost.
  cram_block* core = blockOf(CRAM_CORE, 0, Bytes(out->data, out->data + out->byte + 1));
  TestSlice s({core}, false);
  std::vector<int32_t> got(kSymbols);
  ASSERT_EQ(decodeInts(d.c, &s.s, core, &got), 0);
  EXPECT_EQ(got, vals);
  cram_free_block(out);
  cram_free_block(stored);
}

TEST(CramHuffman, SingleSymbolCostsNoBits) {
  // One symbol of length 0: every value is that symbol and the core block is never touched.
  CodecPtr c(decoder(CRAM_E_HUFFMAN, itf8({1, 42, 1, 0}), CRAM_KIND_INT));
  ASSERT_NE(c.c, nullptr);
  // The core block is empty on purpose: a decoder that tried to read even one bit would have to
  // fail.
  cram_block* core = blockOf(CRAM_CORE, 0, {});
  TestSlice s({core}, false);
  std::vector<int32_t> got(5);
  ASSERT_EQ(decodeInts(c.c, &s.s, core, &got), 0);
  EXPECT_EQ(got, std::vector<int32_t>(5, 42));
  EXPECT_EQ(core->byte, 0u);
  // Bit 7, the top bit, is where the cursor of a fresh block stands, so byte 0 with bit 7 means
  // that nothing was consumed.
  EXPECT_EQ(core->bit, 7);

  // The encoder side writes nothing, and refuses any other symbol.
  cram_stats* st = cram_stats_create();
  cram_stats_add(st, 42);
  CodecPtr e(cram_encoder_init(CRAM_E_HUFFMAN, st, CRAM_KIND_INT, nullptr, CRAM_VERSION_3_0));
  cram_stats_free(st);
  cram_block* out = cram_new_block(CRAM_CORE, 0);
  e->out = out;
  int32_t v = 42;
  EXPECT_EQ(e->encode(nullptr, e.c, reinterpret_cast<char*>(&v), 1), 0);
  EXPECT_EQ(out->byte, 0u);
  EXPECT_EQ(out->bit, 7);
  v = 41;
  // No bits are written for the one symbol, so any other value would silently come back as 42. The
  // return code is the only place where the mismatch can show.
  EXPECT_EQ(e->encode(nullptr, e.c, reinterpret_cast<char*>(&v), 1), -1);
  cram_free_block(out);
}

// ---- Parameter checks ---------------------------------------------------------------------------

TEST(CramCodecInit, MalformedOrUnknownParametersAreRefusedWithTheirMessage) {
  // Forty symbols with lengths 32, 1, 1 and so on. A length must be below the number of symbols,
  // as the "huffman length = n" case shows, so it takes more than 32 symbols for a length of 32 to
  // get past that rule and be refused for its own size.
  Bytes manySymbols = itf8({40});
  for (int i = 0; i < 40; i++) manySymbols = cat(manySymbols, itf8({i}));
  manySymbols = cat(manySymbols, itf8({40}));
  for (int i = 0; i < 40; i++) manySymbols = cat(manySymbols, itf8({i == 0 ? 32 : 1}));
  struct Case {
    const char* name;
    int encoding;
    Bytes params;
    int kind;
    int version;
    // Compared with everything written to stderr during the init, so a second message or a missing
    // newline fails the case too.
    const char* message;
  };
  // Each entry is meant to break one rule. "huffman count past end" claims a million symbols with
  // one byte left. "stop v1 length" has four bytes where version 1.0 needs five, a stop byte and a
  // four-byte id. "stop v3 trailing" has one byte after the ITF8 id 11. "byte_array_len inner past
  // end" announces five parameter bytes for the inner codec and holds one.
  const Case cases[] = {
      {"golomb-rice", CRAM_E_GOLOMB_RICE, itf8({0, 1}), CRAM_KIND_INT, CRAM_VERSION_3_0,
       "Unimplemented codec of type GOLOMB_RICE\n"},
      {"golomb", CRAM_E_GOLOMB, itf8({0, 1}), CRAM_KIND_INT, CRAM_VERSION_3_0,
       "Unimplemented codec of type GOLOMB\n"},
      {"null", CRAM_E_NULL, {}, CRAM_KIND_INT, CRAM_VERSION_3_0,
       "Unimplemented codec of type NULL\n"},
      {"above 9", 10, {}, CRAM_KIND_INT, CRAM_VERSION_3_0,
       "Unimplemented codec of type (unknown)\n"},
      {"negative", -1, {}, CRAM_KIND_INT, CRAM_VERSION_3_0,
       "Unimplemented codec of type (unknown)\n"},
      {"huffman length = n", CRAM_E_HUFFMAN, itf8({2, 1, 2, 2, 1, 2}), CRAM_KIND_INT,
       CRAM_VERSION_3_0, "Malformed huffman header stream\n"},
      {"huffman counts differ", CRAM_E_HUFFMAN, itf8({2, 1, 2, 3, 1, 1, 1}), CRAM_KIND_INT,
       CRAM_VERSION_3_0, "Malformed huffman header stream\n"},
      {"huffman negative count", CRAM_E_HUFFMAN, itf8({-1, -1}), CRAM_KIND_INT,
       CRAM_VERSION_3_0, "Malformed huffman header stream\n"},
      {"huffman symbols cut", CRAM_E_HUFFMAN, itf8({3, 1, 2}), CRAM_KIND_INT, CRAM_VERSION_3_0,
       "Malformed huffman header stream\n"},
      {"huffman lengths cut", CRAM_E_HUFFMAN, itf8({2, 1, 2, 2, 1}), CRAM_KIND_INT,
       CRAM_VERSION_3_0, "Malformed huffman header stream\n"},
      {"huffman trailing byte", CRAM_E_HUFFMAN, itf8({2, 1, 2, 2, 1, 1, 0}), CRAM_KIND_INT,
       CRAM_VERSION_3_0, "Malformed huffman header stream\n"},
      {"huffman count past end", CRAM_E_HUFFMAN, itf8({1000000, 1}), CRAM_KIND_INT,
       CRAM_VERSION_3_0, "Malformed huffman header stream\n"},
      {"huffman code too long", CRAM_E_HUFFMAN, manySymbols, CRAM_KIND_INT, CRAM_VERSION_3_0,
       "Malformed huffman header stream\n"},
      {"external trailing", CRAM_E_EXTERNAL, itf8({5, 1}), CRAM_KIND_INT, CRAM_VERSION_3_0,
       "Malformed external header stream\n"},
      {"external empty", CRAM_E_EXTERNAL, {}, CRAM_KIND_INT, CRAM_VERSION_3_0,
       "Malformed external header stream\n"},
      {"beta short", CRAM_E_BETA, itf8({5}), CRAM_KIND_INT, CRAM_VERSION_3_0,
       "Malformed beta header stream\n"},
      {"beta too wide", CRAM_E_BETA, itf8({0, 33}), CRAM_KIND_INT, CRAM_VERSION_3_0,
       "Malformed beta header stream\n"},
      {"subexp trailing", CRAM_E_SUBEXP, itf8({0, 1, 1}), CRAM_KIND_INT, CRAM_VERSION_3_0,
       "Malformed subexp header stream\n"},
      {"gamma trailing", CRAM_E_GAMMA, itf8({0, 0}), CRAM_KIND_INT, CRAM_VERSION_3_0,
       "Malformed gamma header stream\n"},
      {"stop v1 length", CRAM_E_BYTE_ARRAY_STOP, Bytes{0, 11, 0, 0}, CRAM_KIND_BYTE_ARRAY,
       CRAM_VERSION_1_0, "Malformed byte_array_stop header stream\n"},
      {"stop v3 trailing", CRAM_E_BYTE_ARRAY_STOP, Bytes{0, 11, 0}, CRAM_KIND_BYTE_ARRAY,
       CRAM_VERSION_3_0, "Malformed byte_array_stop header stream\n"},
      {"stop empty", CRAM_E_BYTE_ARRAY_STOP, {}, CRAM_KIND_BYTE_ARRAY, CRAM_VERSION_3_0,
       "Malformed byte_array_stop header stream\n"},
      {"byte_array_len inner past end", CRAM_E_BYTE_ARRAY_LEN, itf8({1, 5, 11}),
       CRAM_KIND_BYTE_ARRAY, CRAM_VERSION_3_0, "Malformed byte_array_len header stream\n"},
      {"beta for a block", CRAM_E_BETA, itf8({0, 8}), CRAM_KIND_BYTE_ARRAY_BLOCK,
       CRAM_VERSION_3_0, "Unsupported value kind for codec BETA\n"},
      {"huffman for a block", CRAM_E_HUFFMAN, itf8({2, 1, 2, 2, 1, 1}),
       CRAM_KIND_BYTE_ARRAY_BLOCK, CRAM_VERSION_3_0, "Unsupported value kind for codec HUFFMAN\n"},
  };
  for (const Case& tc : cases) {
    testing::internal::CaptureStderr();
    cram_codec* c = decoder(tc.encoding, tc.params, tc.kind, tc.version);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr) << tc.name;
    // Does nothing useful when the init refused as expected; it releases the codec if one came
    // back after all, so a failing case does not leak as well.
    cram_codec_free(c);
    EXPECT_EQ(err, tc.message) << tc.name;
  }
}

TEST(CramCodecInit, ByteArrayLenWithUnimplementedInnerCodecFailsOnlyWhenDecoding) {
  // Lengths through GOLOMB (no decoder), values EXTERNAL 37.
  Bytes params = cat(cat(itf8({CRAM_E_GOLOMB, 2}), itf8({0, 1})),
                     cat(itf8({CRAM_E_EXTERNAL, 1}), itf8({37})));
  // The inner codec is refused with its message, yet the outer init still succeeds and keeps a
  // null length codec. A header naming such a codec can thus be parsed, and the failure waits
  // until a value is read.
  testing::internal::CaptureStderr();
  CodecPtr c(decoder(CRAM_E_BYTE_ARRAY_LEN, params, CRAM_KIND_BYTE_ARRAY));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unimplemented codec of type GOLOMB\n");
  ASSERT_NE(c.c, nullptr);
  EXPECT_EQ(c->byte_array_len.len_codec, nullptr);
  cram_block* core = blockOf(CRAM_CORE, 0, {});
  // The values block 37 is present and filled, so the failing decode comes from the missing length
  // codec and not from a missing block.
  TestSlice s({core, blockOf(CRAM_EXTERNAL, 37, {'A', 'C'})}, false);
  char out[8];
  int n = sizeof out;
  EXPECT_EQ(c->decode(&s.s, c.c, core, out, &n), -1);
}

// ---- Round trips
// ----------------------------------------------------------------------------------

// Parses what a store wrote: prefix, encoding number, parameter length, parameters.
bool parseStored(const cram_block* b, const char* prefix, int32_t* enc, Bytes* params) {
  const char* p = reinterpret_cast<const char*>(b->data);
  const char* end = p + b->byte;
  size_t plen = std::strlen(prefix);
  // The size is tested before the comparison, so memcmp never reads beyond the bytes that were
  // stored.
  if (b->byte < plen || std::memcmp(p, prefix, plen) != 0) return false;
  p += plen;
  int32_t len = 0;
  int r = itf8_get(p, end, enc);
  p += r;
  int r2 = itf8_get(p, end, &len);
  p += r2;
  // itf8_get returning 0 means that no number could be read. The stated length must match the rest
  // exactly, so a store that writes too many or too few parameter bytes is caught: for the BETA
  // parameters {50, 12} it must be 2.
  if (!r || !r2 || end - p != len) return false;
  params->assign(p, end);
  return true;
}

using Items = std::vector<std::vector<int32_t>>;

struct RoundTrip {
  const char* name;
  int encoding;
  int kind;      // encoder kind; self-length codecs decode as byte arrays
  int version;
  // The grouping matters for the self-length codecs, where each item is one value with its own
  // end. For the others it only decides how the values are split over encode calls.
  Items items;   // one encode call per item: ints, or bytes for the byte kinds
  std::vector<int32_t> dat;  // encoder parameters; for BYTE_ARRAY_LEN the two content ids
  // Left empty for most Huffman cases, whose table depends on the random values; those are checked
  // by decoding alone.
  Bytes storedParams;        // expected parameters when not empty
};

// What an encoder left: the stored parameters and the blocks it wrote.
struct Encoded {
  // Stays -1 when init, any encode call, the store or the parse of the stored bytes failed, so
  // callers need only compare it with the encoding they asked for.
  int32_t encoding = -1;
  Bytes params;
  Bytes core;
  std::vector<std::pair<int32_t, Bytes>> external;  // content id, bytes
};

// These two find the end of a value from their own data. On entry n is the room in the buffer and
// on return the length of the value, while for the other codecs n is the number of values wanted.
bool selfLength(int encoding) {
  return encoding == CRAM_E_BYTE_ARRAY_STOP || encoding == CRAM_E_BYTE_ARRAY_LEN;
}

Encoded encodeCase(const RoundTrip& rt) {
  Encoded res;
  cram_stats* st = cram_stats_create();
  for (const auto& item : rt.items)
    for (int32_t v : item) cram_stats_add(st, v);
  // Holds pointers to lenId and valId, so all three are declared at function level and outlive the
  // init call below.
  cram_byte_array_len_params balp{};
  int32_t lenId = 0, valId = 0;
  const void* dat = rt.dat.empty() ? nullptr : rt.dat.data();
  if (rt.encoding == CRAM_E_BYTE_ARRAY_LEN) {
    lenId = rt.dat[0];
    valId = rt.dat[1];
    balp = {CRAM_E_EXTERNAL, CRAM_E_EXTERNAL, &lenId, &valId};
    dat = &balp;
  }
  // Huffman always needs the counts. BETA takes its range from the statistics only when no minimum
  // and maximum were given in `dat`. The remaining encoders get no statistics at all.
  bool fromStats = rt.encoding == CRAM_E_HUFFMAN || (rt.encoding == CRAM_E_BETA && !dat);
  CodecPtr e(cram_encoder_init(rt.encoding, fromStats ? st : nullptr, rt.kind, dat, rt.version));
  cram_stats_free(st);
  if (!e.c) return res;
  cram_block* core = cram_new_block(CRAM_CORE, 0);
  cram_block* ext1 = cram_new_block(CRAM_EXTERNAL, 0);
  cram_block* ext2 = cram_new_block(CRAM_EXTERNAL, 0);
  // An id of -1 means that this external block is not used, and it is then left out of the result.
  int32_t id1 = -1, id2 = -1;
  switch (rt.encoding) {
    case CRAM_E_EXTERNAL:
      id1 = e->external.content_id;
      e->out = ext1;
      break;
    case CRAM_E_BYTE_ARRAY_STOP:
      id1 = e->byte_array_stop.content_id;
      e->out = ext1;
      break;
    case CRAM_E_BYTE_ARRAY_LEN:
      id1 = lenId;
      id2 = valId;
      // The two inner codecs do the writing, lengths to the first block and bytes to the second,
      // so `out` is set on them and not on the outer codec.
      e->e_byte_array_len.len_codec->out = ext1;
      e->e_byte_array_len.val_codec->out = ext2;
      break;
    default:
      e->out = core;
  }
  bool ok = true;
  for (const auto& item : rt.items) {
    int rc;
    if (rt.kind == CRAM_KIND_INT) {
      rc = e->encode(nullptr, e.c, reinterpret_cast<const char*>(item.data()),
                     static_cast<int>(item.size()));
    } else {
      // Byte kinds take one char per value, so each int is narrowed first. A value such as 200 may
      // become negative here, and the decoding side turns it back through unsigned char.
      std::string bytes(item.begin(), item.end());
      rc = e->encode(nullptr, e.c, bytes.data(), static_cast<int>(bytes.size()));
    }
    // A failure is remembered and the loop goes on, so that every path reaches the frees at the
    // end.
    ok = ok && rc == 0;
  }
  cram_block* store = cram_new_block(CRAM_COMPRESSION_HEADER, 0);
  // The block starts empty, so the number of bytes that store reports must equal its fill level.
  // "XY" stands in front as a key would and must come out unchanged.
  int stored = e->store(e.c, store, "XY", rt.version);
  if (ok && stored == static_cast<int>(store->byte) &&
      parseStored(store, "XY", &res.encoding, &res.params)) {
    // A partly filled last byte counts, as the container encoder counts it.
    size_t coreBytes = core->byte + (core->bit != 7 ? 1 : 0);
    if (coreBytes) res.core.assign(core->data, core->data + coreBytes);
    if (id1 >= 0) res.external.push_back({id1, Bytes(ext1->data, ext1->data + ext1->byte)});
    if (id2 >= 0) res.external.push_back({id2, Bytes(ext2->data, ext2->data + ext2->byte)});
  } else {
    res.encoding = -1;
  }
  cram_free_block(store);
  cram_free_block(core);
  cram_free_block(ext1);
  cram_free_block(ext2);
  return res;
}

// Decodes the items of `rt` from the encoded blocks through decoder `d`: self-length codecs one
// item per call into a buffer of `room` bytes, the others all values in one call. -1 on a
// failing decode; otherwise whether the values came back.
int decodeAll(cram_codec* d, const RoundTrip& rt, const Encoded& enc, bool indexed,
              int room = 64) {
  // New blocks are built on every call, because decoding moves their cursors. That lets one
  // Encoded be decoded repeatedly, each time from the start.
  cram_block* core = blockOf(CRAM_CORE, 0, enc.core);
  std::vector<cram_block*> blocks{core};
  // Keeps ids within the index that TestSlice allocates, where the id is used as a subscript.
  for (const auto& [id, data] : enc.external)
    if (id >= 0 && id < 1024) blocks.push_back(blockOf(CRAM_EXTERNAL, id, data));
  TestSlice s(blocks, indexed);
  if (selfLength(rt.encoding)) {
    bool same = true;
    for (const auto& item : rt.items) {
      // The buffer is exactly `room` bytes, so a write beyond the stated room also leaves the
      // allocation. Both it and n are set again for every item, since decode replaces n with the
      // length.
      std::vector<char> got(room);
      int n = room;
      if (d->decode(&s.s, d, core, got.data(), &n) != 0) return -1;
      if (n < 0 || n > room) return -2;  // never more than the room given
      std::vector<int32_t> g;
      for (int i = 0; i < n; i++) g.push_back(static_cast<unsigned char>(got[i]));
      // A wrong value does not stop the loop. The remaining items are still decoded, so damaged
      // streams go on exercising the decoder after the first difference.
      same = same && g == item;
    }
    return same ? 1 : 0;
  }
  std::vector<int32_t> want;
  for (const auto& item : rt.items) want.insert(want.end(), item.begin(), item.end());
  int n = static_cast<int>(want.size());
  if (rt.kind == CRAM_KIND_INT) {
    std::vector<int32_t> got(want.size());
    if (d->decode(&s.s, d, core, reinterpret_cast<char*>(got.data()), &n) != 0) return -1;
    return got == want ? 1 : 0;
  }
  // The spare byte makes data() a usable pointer even when no values are wanted.
  std::vector<char> got(want.size() + 1);
  if (d->decode(&s.s, d, core, got.data(), &n) != 0) return -1;
  for (size_t i = 0; i < want.size(); i++)
    if (static_cast<unsigned char>(got[i]) != want[i]) return 0;
  return 1;
}

// One value per encode call, while decodeAll asks for them all in one call. An encoder must
// therefore carry its bit position from call to call without padding in between.
Items singles(const std::vector<int32_t>& v) {
  Items out;
  for (int32_t x : v) out.push_back({x});
  return out;
}

std::vector<RoundTrip> roundTrips() {
  // The seed is fixed, so each call of this function produces the same cases and a failure can be
  // repeated.
  std::mt19937 rng(12345);
  auto some = [&](int n, int64_t lo, int64_t hi) {
    // Drawn as 64-bit numbers with both ends included, which allows INT32_MIN to INT32_MAX as a
    // range.
    std::uniform_int_distribution<int64_t> d(lo, hi);
    std::vector<int32_t> v(n);
    for (auto& x : v) x = static_cast<int32_t>(d(rng));
    return v;
  };
  auto join = [](std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto join2 = [](Items a, const Items& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto names = [&](int n) {
    Items out;
    // Lengths run from 0 to 19, so empty values occur. The bytes start at 1 because 0 is the stop
    // byte of the BYTE_ARRAY_STOP cases, and a 0 inside a value would end it early.
    for (int i = 0; i < n; i++) out.push_back(some(static_cast<int>(rng() % 20), 1, 255));
    return out;
  };
  // BETA stores minus the minimum and the bits needed for the range. From -50 to 3000 that is
  // offset 50 and 12 bits, since 3050 lies between 2048 and 4096; the two ends are added by hand
  // so that they surely occur. 0 to 1 << 20 needs 21 bits, and INT32_MIN negated wraps to itself.
  // For BYTE_ARRAY_STOP in version 1.0 the id 300 is four little-endian bytes, 44 + 1 * 256.
  return {
      {"external int", CRAM_E_EXTERNAL, CRAM_KIND_INT, CRAM_VERSION_3_0,
       singles(some(300, INT32_MIN, INT32_MAX)), {25}, itf8({25})},
      {"external byte", CRAM_E_EXTERNAL, CRAM_KIND_BYTE, CRAM_VERSION_2_1,
       singles(some(200, 0, 255)), {12}, itf8({12})},
      {"huffman int", CRAM_E_HUFFMAN, CRAM_KIND_INT, CRAM_VERSION_3_0,
       singles(join(some(150, -3, 140), some(30, 1000, 1100))), {}, {}},
      {"huffman skewed", CRAM_E_HUFFMAN, CRAM_KIND_INT, CRAM_VERSION_3_0,
       singles(join(std::vector<int32_t>(200, 7), some(20, -100000, 100000))), {}, {}},
      {"huffman byte", CRAM_E_HUFFMAN, CRAM_KIND_BYTE, CRAM_VERSION_3_0,
       singles(some(250, 60, 255)), {}, {}},
      {"huffman two symbols", CRAM_E_HUFFMAN, CRAM_KIND_INT, CRAM_VERSION_2_1,
       singles({3, 3, 9, 3}), {}, itf8({2, 3, 9, 2, 1, 1})},
      {"beta int from stats", CRAM_E_BETA, CRAM_KIND_INT, CRAM_VERSION_3_0,
       singles(join({-50, 3000}, some(200, -50, 3000))), {}, itf8({50, 12})},
      {"beta int given range", CRAM_E_BETA, CRAM_KIND_INT, CRAM_VERSION_3_0,
       singles(some(200, 0, 1 << 20)), {0, 1 << 20}, itf8({0, 21})},
      {"beta full range", CRAM_E_BETA, CRAM_KIND_INT, CRAM_VERSION_3_0,
       singles(some(100, INT32_MIN, INT32_MAX)), {INT32_MIN, INT32_MAX}, itf8({INT32_MIN, 32})},
      {"beta single value", CRAM_E_BETA, CRAM_KIND_INT, CRAM_VERSION_3_0, singles({7, 7, 7}),
       {7, 7}, itf8({-7, 0})},
      {"beta byte", CRAM_E_BETA, CRAM_KIND_BYTE, CRAM_VERSION_3_0, singles(some(100, 0, 3)),
       {0, 3}, itf8({0, 2})},
      {"byte_array_stop 3.0", CRAM_E_BYTE_ARRAY_STOP, CRAM_KIND_BYTE_ARRAY, CRAM_VERSION_3_0,
       join2(names(50), {{}}), {0, 11}, Bytes{0, 11}},
      {"byte_array_stop 1.0", CRAM_E_BYTE_ARRAY_STOP, CRAM_KIND_BYTE_ARRAY, CRAM_VERSION_1_0,
       names(30), {0, 300}, Bytes{0, 44, 1, 0, 0}},
      {"byte_array_len", CRAM_E_BYTE_ARRAY_LEN, CRAM_KIND_BYTE_ARRAY, CRAM_VERSION_3_0,
       join2(names(40), {{}, {0, 0, 0}}), {42, 37},
       cat(itf8({CRAM_E_EXTERNAL, 1, 42}), itf8({CRAM_E_EXTERNAL, 1, 37}))},
  };
}

TEST(CramCodecRoundTrip, EveryEncoderDecodesBackThroughItsStoredParameters) {
  for (const RoundTrip& rt : roundTrips()) {
    Encoded enc = encodeCase(rt);
    ASSERT_EQ(enc.encoding, rt.encoding) << rt.name;
    if (!rt.storedParams.empty()) {
      EXPECT_EQ(enc.params, rt.storedParams) << rt.name;
    }
    int kind = selfLength(rt.encoding) ? CRAM_KIND_BYTE_ARRAY : rt.kind;
    // The decoder is built from the stored bytes alone, so an error in what the encoder stored
    // cannot be hidden by state shared between the two.
    CodecPtr d(decoder(enc.encoding, enc.params, kind, rt.version));
    ASSERT_NE(d.c, nullptr) << rt.name;
    // The same codec decodes twice, first with the blocks found by searching the slice and then
    // through the index. The second pass also shows that the codec keeps no position of its own.
    EXPECT_EQ(decodeAll(d.c, rt, enc, false), 1) << rt.name;
    EXPECT_EQ(decodeAll(d.c, rt, enc, true), 1) << rt.name << " (indexed blocks)";
  }
}

TEST(CramCodecRoundTrip, ValuesTheEncoderCannotCodeAreRefused) {
  struct Case {
    const char* name;
    int encoding;
    int kind;
    // Just one of the two is filled in each case: `counted` goes in as statistics, `dat` as the
    // given minimum and maximum.
    std::vector<int32_t> counted, dat;
    int32_t value;
  };
  // For BETA the range 10 to 17 means offset -10 and three bits. 18 would become 8, which needs a
  // fourth bit, and 9 would become -1; written anyway, both would decode as other values. For
  // Huffman the value has no code in the table.
  const Case cases[] = {
      {"huffman symbol not in table, small", CRAM_E_HUFFMAN, CRAM_KIND_INT, {1, 2, 3}, {}, 4},
      {"huffman symbol not in table, large", CRAM_E_HUFFMAN, CRAM_KIND_INT, {1, 2, 3}, {}, 5000},
      {"huffman -1 not in table", CRAM_E_HUFFMAN, CRAM_KIND_INT, {1, 2, 3}, {}, -1},
      {"beta above range", CRAM_E_BETA, CRAM_KIND_INT, {}, {10, 17}, 18},
      {"beta below range", CRAM_E_BETA, CRAM_KIND_INT, {}, {10, 17}, 9},
  };
  for (const Case& tc : cases) {
    cram_stats* st = cram_stats_create();
    for (int32_t v : tc.counted) cram_stats_add(st, v);
    CodecPtr e(cram_encoder_init(tc.encoding, tc.dat.empty() ? st : nullptr, tc.kind,
                                 tc.dat.empty() ? nullptr : tc.dat.data(), CRAM_VERSION_3_0));
    cram_stats_free(st);
    ASSERT_NE(e.c, nullptr) << tc.name;
    cram_block* out = cram_new_block(CRAM_CORE, 0);
    // A real output block is attached, so the refusal must come from the value and not from a
    // missing place to write.
    e->out = out;
    EXPECT_EQ(e->encode(nullptr, e.c, reinterpret_cast<const char*>(&tc.value), 1), -1)
        << tc.name;
    cram_free_block(out);
  }
}

TEST(CramCodecRoundTrip, EncoderWithoutValuesOrWithoutEncoder) {
  cram_stats* st = cram_stats_create();
  EXPECT_EQ(cram_encoder_init(CRAM_E_HUFFMAN, st, CRAM_KIND_INT, nullptr, CRAM_VERSION_3_0),
            nullptr);
  cram_stats_add(st, 5);
  // Taking the value out again leaves statistics that have been used but count nothing, a
  // different way to be empty than the fresh table above.
  cram_stats_del(st, 5);
  EXPECT_EQ(cram_encoder_init(CRAM_E_BETA, st, CRAM_KIND_INT, nullptr, CRAM_VERSION_3_0),
            nullptr);
  cram_stats_free(st);
  // A program fault is raised to the caller, never ended in place.
  try {
    cram_encoder_init(CRAM_E_GAMMA, nullptr, CRAM_KIND_INT, nullptr, CRAM_VERSION_3_0);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    // The exception text has no newline, unlike the line that a refused decoder prints to stderr.
    EXPECT_STREQ(e.what(), "Unimplemented codec of type GAMMA");
  }
}

// ---- Decode-only codecs and refusals ------------------------------------------------------------

TEST(CramCodecDecode, GammaAndSubexpFromHandMadeStreams) {
  struct Case {
    const char* name;
    int encoding;
    Bytes params;
    int kind;
    std::string stream;
    std::vector<int32_t> want;
  };
  // Gamma 00100 has two zeros, so three bits follow, 100, which is 4. Subexp with k = 2 reads 1011
  // as a single one, the 0 and two bits, 4 + 3 = 7, and 110111 as two ones, the 0 and three bits,
  // 8 + 7 = 15. Offsets are subtracted last: with offset 5 and k = 0, 1101 is 2 + 1 - 5 = -2.
  const Case cases[] = {
      {"gamma", CRAM_E_GAMMA, itf8({0}), CRAM_KIND_INT, "1" "010" "011" "00100" "0001111",
       {1, 2, 3, 4, 15}},
      {"gamma offset", CRAM_E_GAMMA, itf8({1}), CRAM_KIND_INT, "1" "010", {0, 1}},
      // k = 2: below 4 a 0 and two bits; else ones, a 0 and the bits below the top one.
      {"subexp", CRAM_E_SUBEXP, itf8({0, 2}), CRAM_KIND_INT,
       "000" "011" "1000" "1011" "110000" "110111", {0, 3, 4, 7, 8, 15}},
      {"subexp offset", CRAM_E_SUBEXP, itf8({5, 0}), CRAM_KIND_INT, "0" "10" "1101", {-5, -4, -2}},
      {"subexp bytes", CRAM_E_SUBEXP, itf8({0, 2}), CRAM_KIND_BYTE, "011" "1011", {3, 7}},
      {"gamma bytes", CRAM_E_GAMMA, itf8({0}), CRAM_KIND_BYTE, "00100" "1", {4, 1}},
      {"beta 3 bits", CRAM_E_BETA, itf8({2, 3}), CRAM_KIND_INT, "000" "111" "010", {-2, 5, 0}},
  };
  for (const Case& tc : cases) {
    CodecPtr c(decoder(tc.encoding, tc.params, tc.kind));
    ASSERT_NE(c.c, nullptr) << tc.name;
    cram_block* core = blockOf(CRAM_CORE, 0, bits(tc.stream));
    TestSlice s({core}, false);
    int n = static_cast<int>(tc.want.size());
    std::vector<int32_t> got(tc.want.size());
    if (tc.kind == CRAM_KIND_INT) {
      ASSERT_EQ(c->decode(&s.s, c.c, core, reinterpret_cast<char*>(got.data()), &n), 0) << tc.name;
    } else {
      // The byte kind writes one char per value, so it needs its own buffer; the values are then
      // widened without sign to compare with the same int list.
      std::vector<char> b(tc.want.size());
      ASSERT_EQ(c->decode(&s.s, c.c, core, b.data(), &n), 0) << tc.name;
      for (size_t i = 0; i < b.size(); i++) got[i] = static_cast<unsigned char>(b[i]);
    }
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

TEST(CramCodecDecode, BetaWithoutBitsAndStopByteFirst) {
  // BETA of 0 bits: every value is minus the offset, no bit read.
  CodecPtr beta(decoder(CRAM_E_BETA, itf8({-9, 0}), CRAM_KIND_INT));
  ASSERT_NE(beta.c, nullptr);
  cram_block* core = blockOf(CRAM_CORE, 0, {});
  // A stop byte first: an empty value, and the position moves past it.
  cram_block* names = blockOf(CRAM_EXTERNAL, 11, {0, 'a', 'b', 0, 'c'});
  TestSlice s({core, names}, false);
  std::vector<int32_t> got(3);
  ASSERT_EQ(decodeInts(beta.c, &s.s, core, &got), 0);
  EXPECT_EQ(got, std::vector<int32_t>(3, 9));

  CodecPtr stop(decoder(CRAM_E_BYTE_ARRAY_STOP, Bytes{0, 11}, CRAM_KIND_BYTE_ARRAY));
  ASSERT_NE(stop.c, nullptr);
  char out[8];
  int n = sizeof out;
  ASSERT_EQ(stop->decode(&s.s, stop.c, core, out, &n), 0);
  EXPECT_EQ(n, 0);
  // The cursor now stands behind the stop byte at position 0. The next call reads a and b, meets
  // the stop byte at position 3 and leaves the cursor on the c at 4.
  EXPECT_EQ(names->idx, 1);
  n = sizeof out;
  ASSERT_EQ(stop->decode(&s.s, stop.c, core, out, &n), 0);
  EXPECT_EQ(std::string(out, n), "ab");
  // "c" has no stop byte before the end: a byte-array decode fails ...
  n = sizeof out;
  EXPECT_EQ(stop->decode(&s.s, stop.c, core, out, &n), -1);

  // ... while the block variant takes the rest and moves one past the end.
  names->idx = 4;
  // The cursor has been put back on the c, so this decoder starts there wherever the failed call
  // left it.
  CodecPtr stopBlk(decoder(CRAM_E_BYTE_ARRAY_STOP, Bytes{0, 11}, CRAM_KIND_BYTE_ARRAY_BLOCK));
  // For the block kind the char pointer argument is really a cram_block, and the decoded bytes are
  // appended to it.
  cram_block* dst = cram_new_block(CRAM_EXTERNAL, 0);
  n = 0;
  ASSERT_EQ(stopBlk->decode(&s.s, stopBlk.c, core, reinterpret_cast<char*>(dst), &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dst->data), dst->byte), "c");
  // The block has five bytes, and the cursor goes to 6 as if a stop byte had stood at position 5.
  // Code that reads this block next must therefore expect a cursor larger than the size.
  EXPECT_EQ(names->idx, 6);
  cram_free_block(dst);
}

TEST(CramCodecDecode, RefusesStreamsThatRunOutOrMatchNothing) {
  struct Case {
    const char* name;
    int encoding;
    Bytes params;
    int kind;
    Bytes core;
    std::vector<std::pair<int32_t, Bytes>> external;
    bool indexed;
    int count;  // values asked for, or the room of a self-length codec
  };
  // Lengths {2, 2, 2} leave the code 11 unused.
  const Case cases[] = {
      {"huffman code matches nothing",
       CRAM_E_HUFFMAN,
       itf8({3, 1, 2, 3, 3, 2, 2, 2}),
       CRAM_KIND_INT,
       bits("0001"
            "10"
            "11"),
       {},
       false,
       4},
      {"huffman bits past end",
       CRAM_E_HUFFMAN,
       itf8({2, 1, 2, 2, 1, 1}),
       CRAM_KIND_INT,
       Bytes{0x55},
       {},
       false,
       9},
      {"huffman no symbols",
       CRAM_E_HUFFMAN,
       itf8({0, 0}),
       CRAM_KIND_INT,
       Bytes{0x55},
       {},
       false,
       1},
      {"beta past end", CRAM_E_BETA, itf8({0, 5}), CRAM_KIND_INT, Bytes{0x55, 0x55}, {}, false, 4},
      {"gamma prefix runs out",
       CRAM_E_GAMMA,
       itf8({0}),
       CRAM_KIND_INT,
       Bytes{0, 0, 0},
       {},
       false,
       1},
      {"gamma prefix too long", CRAM_E_GAMMA, itf8({0}), CRAM_KIND_INT, Bytes(8, 0), {}, false, 1},
      {"gamma suffix runs out",
       CRAM_E_GAMMA,
       itf8({0}),
       CRAM_KIND_INT,
       bits("00001"),
       {},
       false,
       1},
      {"subexp prefix runs out",
       CRAM_E_SUBEXP,
       itf8({0, 1}),
       CRAM_KIND_INT,
       Bytes{-1, -1},
       {},
       false,
       1},
      {"subexp too wide",
       CRAM_E_SUBEXP,
       itf8({0, 30}),
       CRAM_KIND_INT,
       Bytes(10, static_cast<char>(0xf0)),
       {},
       false,
       1},
      {"external int cut",
       CRAM_E_EXTERNAL,
       itf8({20}),
       CRAM_KIND_INT,
       {},
       {{20, Bytes{1, static_cast<char>(0x80)}}},
       false,
       2},
      {"external bytes beyond block",
       CRAM_E_EXTERNAL,
       itf8({12}),
       CRAM_KIND_BYTE,
       {},
       {{12, Bytes{'I', 'I', 'I'}}},
       false,
       4},
      {"external block missing",
       CRAM_E_EXTERNAL,
       itf8({12}),
       CRAM_KIND_BYTE,
       {},
       {{13, Bytes{'I'}}},
       false,
       1},
      {"external indexed missing",
       CRAM_E_EXTERNAL,
       itf8({12}),
       CRAM_KIND_INT,
       {},
       {{13, Bytes{1}}},
       true,
       1},
      {"external id outside the index",
       CRAM_E_EXTERNAL,
       itf8({5000}),
       CRAM_KIND_INT,
       {},
       {{13, Bytes{1}}},
       true,
       1},
      {"stop at block end",
       CRAM_E_BYTE_ARRAY_STOP,
       Bytes{0, 11},
       CRAM_KIND_BYTE_ARRAY,
       {},
       {{11, Bytes{}}},
       false,
       8},
      {"stop value longer than room",
       CRAM_E_BYTE_ARRAY_STOP,
       Bytes{0, 11},
       CRAM_KIND_BYTE_ARRAY,
       {},
       {{11, Bytes{'a', 'b', 'c', 'd', 0}}},
       false,
       3},
      {"len value longer than room",
       CRAM_E_BYTE_ARRAY_LEN,
       cat(itf8({CRAM_E_EXTERNAL, 1, 42}), itf8({CRAM_E_EXTERNAL, 1, 37})),
       CRAM_KIND_BYTE_ARRAY,
       {},
       {{42, itf8({5})}, {37, Bytes(5, 'A')}},
       false,
       4},
      {"len negative",
       CRAM_E_BYTE_ARRAY_LEN,
       cat(itf8({CRAM_E_EXTERNAL, 1, 42}), itf8({CRAM_E_EXTERNAL, 1, 37})),
       CRAM_KIND_BYTE_ARRAY,
       {},
       {{42, itf8({-3})}, {37, Bytes(5, 'A')}},
       false,
       8},
      {"len values beyond block",
       CRAM_E_BYTE_ARRAY_LEN,
       cat(itf8({CRAM_E_EXTERNAL, 1, 42}), itf8({CRAM_E_EXTERNAL, 1, 37})),
       CRAM_KIND_BYTE_ARRAY,
       {},
       {{42, itf8({5})}, {37, Bytes(4, 'A')}},
       false,
       8},
  };
  // A few of the limits: nine one-bit Huffman codes are asked from the eight bits of one byte, and
  // four BETA values of 5 bits need 20 bits where there are 16. In "subexp too wide" 0xf0 gives
  // four ones and a 0, so 30 + 4 - 1 = 33 bits would follow, more than a value can hold. In
  // "external int cut" 0x80 opens a two-byte number whose second byte is not there.
  for (const Case& tc : cases) {
    CodecPtr c(decoder(tc.encoding, tc.params, tc.kind));
    // The parameters in these cases are well formed, so init must accept them; the refusal under
    // test belongs to decode.
    ASSERT_NE(c.c, nullptr) << tc.name;
    cram_block* core = blockOf(CRAM_CORE, 0, tc.core);
    std::vector<cram_block*> blocks{core};
    for (const auto& [id, data] : tc.external) blocks.push_back(blockOf(CRAM_EXTERNAL, id, data));
    TestSlice s(blocks, tc.indexed);
    // Sized in ints for every kind, so byte kinds have more memory than they are told about.
    // Whether the room is respected is thus judged by the return code.
    std::vector<int32_t> out(tc.count + 1);
    int n = tc.count;
    int rc = c->decode(&s.s, c.c, core, reinterpret_cast<char*>(out.data()), &n);
    EXPECT_EQ(rc, -1) << tc.name;
  }
  // A missing block asked for nothing: no failure with the index of blocks, failure without.
  CodecPtr c(decoder(CRAM_E_EXTERNAL, itf8({12}), CRAM_KIND_BYTE));
  for (bool indexed : {true, false}) {
    TestSlice s({blockOf(CRAM_CORE, 0, {}), blockOf(CRAM_EXTERNAL, 13, {'I'})}, indexed);
    char out[1];
    int n = 0;
    EXPECT_EQ(c->decode(&s.s, c.c, s.blocks[0], out, &n), indexed ? 0 : -1);
  }
}

// ---- Mutation loop
// --------------------------------------------------------------------------------

// Random damage to the encoded blocks and parameters: flipped bytes, shortened blocks, changed
// encoding numbers. Every decode must stay within its blocks and within the room it is given;
// the sanitizer build turns any stray access into a failure.
TEST(CramCodecDecode, MutatedStreamsNeverReadOutOfBounds) {
  std::mt19937 rng(777);
  // Counts outcomes over all the cases, so the checks at the end cover the loop as a whole and not
  // each codec.
  int decodedOk = 0, refused = 0;
  for (const RoundTrip& rt : roundTrips()) {
    // Encoded once per case and copied for each iteration, so damage does not add up from one
    // iteration to the next.
    const Encoded clean = encodeCase(rt);
    ASSERT_EQ(clean.encoding, rt.encoding) << rt.name;
    int kind = selfLength(rt.encoding) ? CRAM_KIND_BYTE_ARRAY : rt.kind;
    for (int iter = 0; iter < 400; iter++) {
      Encoded enc = clean;
      auto damage = [&](Bytes* b) {
        // An empty block has nothing to damage, and the remainder by its size below would divide
        // by zero.
        if (b->empty()) return;
        switch (rng() % 4) {
          case 0:
            // The new size is below the old one, so this case always shortens and may leave
            // nothing.
            b->resize(rng() % b->size());
            break;
          default:
            // One to three single-bit flips. Two of them can hit the same bit and cancel, so an
            // iteration may well decode undamaged data.
            for (int k = 1 + rng() % 3; k > 0; k--) (*b)[rng() % b->size()] ^= 1 << (rng() % 8);
        }
      };
      switch (rng() % 4) {
        case 0: damage(&enc.params); break;
        case 1: damage(&enc.core); break;
        case 2:
          for (auto& e : enc.external) damage(&e.second);
          break;
        default:
          damage(&enc.core);
          for (auto& e : enc.external) damage(&e.second);
      }
      // In about one of eight iterations the parameters go to a codec number drawn from 0 to 9,
      // which can also be the right one. Kind and version stay as they were.
      int encoding = rng() % 8 == 0 ? static_cast<int>(rng() % 10) : enc.encoding;
      testing::internal::CaptureStderr();
      cram_codec* d = decoder(encoding, enc.params, kind, rt.version);
      // The text is dropped; capturing only keeps the many expected messages out of the test
      // output.
      testing::internal::GetCapturedStderr();
      if (!d) {
        refused++;
        continue;
      }
      // The room runs from 16 to 63 bytes while the random items have up to 19, so even an
      // undamaged value can be too long and must then be refused rather than cut. Odd and even
      // iterations switch between searching and the index.
      int r = decodeAll(d, rt, enc, iter % 2 == 0, 16 + iter % 48);
      EXPECT_NE(r, -2) << rt.name << ": more bytes than room";
      // A result of 0, decoded but with other values, counts as decoded: flipped bits often form
      // another valid stream, which the codec cannot notice.
      if (r < 0) refused++;
      else decodedOk++;
      cram_codec_free(d);
    }
  }
  // Both outcomes occur: the loop is exercising the checks, not only failing early.
  EXPECT_GT(decodedOk, 0);
  EXPECT_GT(refused, 0);
}

TEST(CramCodecDecode, RandomParametersAndBlocksNeverReadOutOfBounds) {
  std::mt19937 rng(4242);
  const int versions[] = {CRAM_VERSION_1_0, CRAM_VERSION_2_1, CRAM_VERSION_3_0};
  auto randomBytes = [&](size_t maxLen) {
    // Lengths run from 0 to maxLen, so empty parameters and empty blocks are covered as well.
    Bytes b(rng() % (maxLen + 1));
    // Small numbers most of the time, so that encodings, counts and content ids line up.
    for (char& ch : b) ch = static_cast<char>(rng() % 3 ? rng() % 6 : rng());
    return b;
  };
  for (int iter = 0; iter < 5000; iter++) {
    int encoding = static_cast<int>(rng() % 10);
    int kind = 1 + static_cast<int>(rng() % 5);
    Bytes params = randomBytes(12);
    testing::internal::CaptureStderr();
    cram_codec* c = decoder(encoding, params, kind, versions[rng() % 3]);
    testing::internal::GetCapturedStderr();
    if (!c) continue;
    cram_block* core = blockOf(CRAM_CORE, 0, randomBytes(16));
    std::vector<cram_block*> blocks{core};
    // Ids 0 to 3 overlap the small numbers that randomBytes favours, 0 to 5, so parameters often
    // name a block that exists and sometimes one that does not.
    for (int32_t id = 0; id < 4; id++)
      blocks.push_back(blockOf(CRAM_EXTERNAL, id, randomBytes(16)));
    TestSlice s(blocks, iter % 2 == 0);
    // The four calls share one slice, so the later ones start wherever the earlier ones left the
    // cursors, even after a failure or at the end of a block.
    for (int call = 0; call < 4; call++) {
      int n = static_cast<int>(rng() % 9);
      // Room for n ints also covers n bytes, so one buffer serves the int and the byte kinds, and
      // the extra element keeps the pointer usable when n is 0.
      std::vector<int32_t> out(n + 1);
      cram_block* dst = cram_new_block(CRAM_EXTERNAL, 0);
      // The block kind expects a cram_block behind the char pointer; handing it the plain buffer
      // would make the decoder treat decoded values as block fields.
      char* target = kind == CRAM_KIND_BYTE_ARRAY_BLOCK ? reinterpret_cast<char*>(dst)
                                                        : reinterpret_cast<char*>(out.data());
      int room = n;
      // Only here is n a length that must fit the room. Other codecs use n as a count of values,
      // and the block kind appends to a block that has no fixed room.
      if (c->decode(&s.s, c, core, target, &n) == 0 && kind != CRAM_KIND_BYTE_ARRAY_BLOCK &&
          selfLength(encoding)) {
        EXPECT_LE(n, room);
      }
      cram_free_block(dst);
    }
    cram_codec_free(c);
  }
}

}  // namespace
