// Blocks, ITF8/LTF8 and containers, checked against CRAM files that samtools writes: every
// block of every container of a real file must be found where the landmarks say, decompress
// to its stated size, and the walk must end at the end-of-file container.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kData = KORV_TEST_DATA;

// A bare handle over a stream: just what the block and container layers read.
struct Handle {
  cram_fd* fd;
  explicit Handle(FILE* fp, int version) {
    // calloc zeroes the fields the constructor does not set, and the tests count on it: err and
    // eof start at 0, ignore_crc32 and verbose start off, and there is no current container until
    // a test stores one in ctr.
    fd = static_cast<cram_fd*>(std::calloc(1, sizeof(cram_fd)));
    fd->fp = fp;
    fd->version = version;
    fd->compression_level = 5;
  }
  ~Handle() {
    // The handle owns the stream it was given, so a stream from streamOf() or tmpfile() is closed
    // here and must not be closed by the test as well. A container stored in ctr is not freed
    // here; whoever made it keeps it.
    if (fd->fp) std::fclose(fd->fp);
    std::free(fd);
  }
  // A copy would close the same stream and free the same cram_fd a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  cram_fd* operator->() const { return fd; }
};

// Everything written so far, leaving the stream at its end.
Bytes contents(FILE* fp) {
  // The length comes from the current position, not from the file size, so this suits a stream
  // written front to back. The flush and the later rewind also satisfy the C rule that a stream
  // must be repositioned between writing and reading.
  std::fflush(fp);
  long end = std::ftell(fp);
  Bytes b(static_cast<size_t>(end));
  std::rewind(fp);
  // A short read yields an empty vector, which then fails the caller's comparison instead of
  // passing with partly filled bytes.
  if (end > 0 && std::fread(b.data(), 1, b.size(), fp) != b.size()) b.clear();
  // Seeking to the end lets a test go on writing after it has looked at the bytes.
  std::fseek(fp, 0, SEEK_END);
  return b;
}

// Gives a temporary stream holding exactly these bytes and positioned at the first one, ready for
// a reader. The caller owns it, mostly by handing it to a Handle. Empty input gives a stream that
// ends at once, which the end-of-stream tests use.
FILE* streamOf(const Bytes& b) {
  FILE* fp = std::tmpfile();
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), fp);
  std::rewind(fp);
  return fp;
}

Bytes readFile(const std::string& path) {
  std::string s = testutil::readFile(path);
  return Bytes(s.begin(), s.end());
}

// Replaces an existing file of that name, which the truncation test uses to write two different
// cuts to one path. ASSERT_NE works here because the function returns void; it leaves this
// function, not the calling test.
void writeFile(const std::string& path, const Bytes& b) {
  FILE* fp = std::fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  std::fwrite(b.data(), 1, b.size(), fp);
  std::fclose(fp);
}

// Owns one block and frees it at the end of the scope, also when an ASSERT leaves the test early.
// It may hold null: tests wrap the result of a read that should be refused and look at get(). Hand
// the block on through get(), since a copy of the wrapper would free it too.
struct BlockPtr {
  cram_block* b;
  explicit BlockPtr(cram_block* p) : b(p) {}
  ~BlockPtr() { cram_free_block(b); }
  cram_block* operator->() const { return b; }
  cram_block* get() const { return b; }
};

cram_block* rawBlock(int type, int id, const Bytes& data) {
  cram_block* b = cram_new_block(type, id);
  cram_block_append(b, data.data(), data.size());
  // The sizes are set by hand to the number of data bytes. They have to be equal, because
  // cram_write_block() turns down a raw block whose two sizes differ.
  b->uncomp_size = b->comp_size = static_cast<int32_t>(data.size());
  return b;
}

// ---- ITF8 and LTF8 ---------------------------------------------------------------------------

TEST(CramIntegers, Itf8EncodesBoundariesInTheirShortestForm) {
  // One table drives the four ITF8 paths: memory writer, memory reader, stream reader and block
  // writer. They must agree on the bytes and on the length they return.
  struct Case {
    int32_t value;
    Bytes bytes;
  };
  // The count of leading one bits in the first byte is the count of bytes that follow, giving 7,
  // 14, 21 and 28 value bits. 0x4000 needs 15 bits, so it takes the prefix 110 and becomes c0 40
  // 00. The five-byte form holds 32 bits, with four in the first byte and the lowest four in the
  // last: 1 << 28 starts with f1, and -2 ends in 0e. Negative numbers are encoded as unsigned
  // 32-bit patterns, so they take five bytes.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x80}},
      {0x3fff, {0xbf, 0xff}},
      {0x4000, {0xc0, 0x40, 0x00}},
      {0x1fffff, {0xdf, 0xff, 0xff}},
      {0x200000, {0xe0, 0x20, 0x00, 0x00}},
      {4542278, {0xe0, 0x45, 0x4f, 0x46}},  // the end-of-file container's "EOF"
      {(1 << 28) - 1, {0xef, 0xff, 0xff, 0xff}},
      {1 << 28, {0xf1, 0x00, 0x00, 0x00, 0x00}},
      {INT32_MAX, {0xf7, 0xff, 0xff, 0xff, 0x0f}},
      {-1, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {-2, {0xff, 0xff, 0xff, 0xff, 0x0e}},
      {INT32_MIN, {0xf8, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    char buf[8];
    int n = itf8_put(buf, c.value);
    EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
    EXPECT_EQ(itf8_size(c.value), n);

    int32_t back = 0;
    EXPECT_EQ(itf8_get(buf, buf + n, &back), n);
    EXPECT_EQ(back, c.value);
    // For the one-byte cases this passes an empty range, so the reader has to check the end before
    // it looks at the first byte.
    EXPECT_EQ(itf8_get(buf, buf + n - 1, &back), 0) << "a number cut short is refused";

    Handle h(streamOf(c.bytes), CRAM_VERSION_3_0);
    back = 0;
    EXPECT_EQ(itf8_read(h.fd, &back), n);
    EXPECT_EQ(back, c.value);
    // The two readers report a missing number differently: the memory reader returns 0, the stream
    // reader -1.
    EXPECT_EQ(itf8_read(h.fd, &back), -1) << "end of stream";
    Handle cut(streamOf(Bytes(c.bytes.begin(), c.bytes.end() - 1)), CRAM_VERSION_3_0);
    EXPECT_EQ(itf8_read(cut.fd, &back), -1);

    BlockPtr blk(cram_new_block(CRAM_CORE, 0));
    EXPECT_EQ(itf8_put_blk(blk.get(), c.value), n);
    // The block writer appends at the block's write position, so byte afterwards equals the
    // encoded length.
    EXPECT_EQ(Bytes(blk->data, blk->data + blk->byte), c.bytes);
  }
}

TEST(CramIntegers, Ltf8TakesOneMoreByteEverySevenBitsUpToNine) {
  struct Case {
    int64_t value;
    Bytes bytes;
  };
  // As in ITF8, the leading ones of the first byte count the bytes that follow, but here up to
  // eight. (1 << 49) - 1 fits six following bytes plus the one value bit left in fd; one more
  // needs fe and seven bytes. From 56 bits on the first byte is ff and carries no value bits.
  // Unlike ITF8, the last byte is used in full, so 1 << 28 is f0 10 00 00 00 here and not f1 00 00
  // 00 00.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x80}},
      {(1 << 14) - 1, {0xbf, 0xff}},
      {1 << 14, {0xc0, 0x40, 0x00}},
      {1 << 28, {0xf0, 0x10, 0x00, 0x00, 0x00}},
      {int64_t(1) << 35, {0xf8, 0x08, 0x00, 0x00, 0x00, 0x00}},
      {(int64_t(1) << 49) - 1, {0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {int64_t(1) << 49, {0xfe, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {(int64_t(1) << 56) - 1, {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {int64_t(1) << 56, {0xff, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {-1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    char buf[16];
    int n = ltf8_put(buf, c.value);
    EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
    EXPECT_EQ(ltf8_size(c.value), n);
    int64_t back = 0;
    EXPECT_EQ(ltf8_get(buf, buf + n, &back), n);
    EXPECT_EQ(back, c.value);
    // A first byte that promises more bytes than the range holds gives 0, the same refusal as in
    // the ITF8 reader.
    EXPECT_EQ(ltf8_get(buf, buf + n - 1, &back), 0);
    Handle h(streamOf(c.bytes), CRAM_VERSION_3_0);
    back = 0;
    EXPECT_EQ(ltf8_read(h.fd, &back), n);
    EXPECT_EQ(back, c.value);
  }
}

// ---- Blocks ----------------------------------------------------------------------------------

TEST(CramBlock, EmptyRawBlockIsItsHeaderAndCrcOnlyFrom30) {
  // With no data the stream holds the five header bytes in 2.1 and nine bytes in 3.0, so a wrong
  // field width or a stray CRC shows at once. cram_block_size() has to predict the same count, CRC
  // included.
  for (int version : {CRAM_VERSION_2_1, CRAM_VERSION_3_0}) {
    Handle h(std::tmpfile(), version);
    BlockPtr b(cram_new_block(CRAM_EXTERNAL, 5));
    ASSERT_EQ(cram_write_block(h.fd, b.get()), 0);
    Bytes out = contents(h->fp);
    // method, content type, content id, two zero sizes
    Bytes header = {0, CRAM_EXTERNAL, 5, 0, 0};
    if (version == CRAM_VERSION_3_0) {
      uint32_t crc = crc32(0, header.data(), static_cast<uInt>(header.size()));
      // The CRC-32 of the header bytes is stored low byte first. With data in the block it would
      // cover that too.
      for (int i = 0; i < 4; i++) header.push_back(static_cast<unsigned char>(crc >> (8 * i)));
    }
    EXPECT_EQ(out, header);
    EXPECT_EQ(cram_block_size(b.get(), version), static_cast<int64_t>(out.size()));
  }
}

TEST(CramBlock, RawBlockWithUnequalSizesIsNotWritten) {
  Handle h(std::tmpfile(), CRAM_VERSION_3_0);
  BlockPtr b(rawBlock(CRAM_EXTERNAL, 1, {1, 2, 3}));
  // The block holds three bytes but now claims two stored ones. A raw block is stored as it is, so
  // its two sizes have to match, and the writer returns -1.
  b->comp_size = 2;
  EXPECT_EQ(cram_write_block(h.fd, b.get()), -1);
}

TEST(CramBlock, CrcCatchesAChangedDataByteUnlessIgnored) {
  Handle w(std::tmpfile(), CRAM_VERSION_3_0);
  BlockPtr b(rawBlock(CRAM_EXTERNAL, 12, {'q', 'u', 'a', 'l', 's'}));
  ASSERT_EQ(cram_write_block(w.fd, b.get()), 0);
  Bytes good = contents(w->fp);
  Bytes bad = good;
  // The block is 14 bytes long: five of header, five of data, four of CRC. Index 9 is therefore
  // the 's', which the flip turns into 'S' while the header still parses.
  bad[bad.size() - 5] ^= 0x20;  // the last data byte, just before the CRC

  Handle r(streamOf(good), CRAM_VERSION_3_0);
  BlockPtr back(cram_read_block(r.fd));
  ASSERT_NE(back.get(), nullptr);
  EXPECT_EQ(Bytes(back->data, back->data + back->uncomp_size), (Bytes{'q', 'u', 'a', 'l', 's'}));
  // Writing stores the computed CRC in the block itself, so the writer's block can be compared
  // with the one read back.
  EXPECT_EQ(back->crc32, b->crc32);
  EXPECT_EQ(back->content_id, 12);

  Handle r2(streamOf(bad), CRAM_VERSION_3_0);
  // The refusal has three visible effects, all checked here: the message on stderr, a null block,
  // and err set on the handle.
  testing::internal::CaptureStderr();
  BlockPtr refused(cram_read_block(r2.fd));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Block CRC32 failure\n");
  EXPECT_EQ(refused.get(), nullptr);
  EXPECT_NE(r2->err, 0);

  // A fresh stream is needed, because the refused read has already consumed the bytes of the
  // previous one.
  Handle r3(streamOf(bad), CRAM_VERSION_3_0);
  r3->ignore_crc32 = 1;
  BlockPtr taken(cram_read_block(r3.fd));
  ASSERT_NE(taken.get(), nullptr);
  EXPECT_EQ(taken->data[4], 's' ^ 0x20);

  // A 2.1 stream has no CRC at all.
  Handle w21(std::tmpfile(), CRAM_VERSION_2_1);
  // The same block is written a second time: writing leaves its data and sizes in place. Without a
  // CRC it takes 10 bytes instead of 14.
  ASSERT_EQ(cram_write_block(w21.fd, b.get()), 0);
  EXPECT_EQ(contents(w21->fp).size(), good.size() - 4);
}

TEST(CramBlock, TruncatedBlockIsRefusedAsACutFile) {
  Handle w(std::tmpfile(), CRAM_VERSION_2_1);
  BlockPtr b(rawBlock(CRAM_EXTERNAL, 1, Bytes(100, 'x')));
  ASSERT_EQ(cram_write_block(w.fd, b.get()), 0);
  Bytes whole = contents(w->fp);
  // The whole block is 105 bytes, five of header and 100 of data. The cuts fall before the first
  // byte, after the method, after the content id, and one byte short of the data. Version 2.1 has
  // no CRC behind the data, so the last cut does hit a data byte. Even an empty stream is EIO for
  // a block reader, whereas the container reader has its own rules for a stream that ends.
  for (size_t cut : {size_t(0), size_t(1), size_t(3), whole.size() - 1}) {
    Handle r(streamOf(Bytes(whole.begin(), whole.begin() + cut)), CRAM_VERSION_2_1);
    EXPECT_EQ(cram_read_block(r.fd), nullptr) << cut;
    EXPECT_EQ(r->err, EIO) << cut;
  }
}

// Compression by each method in turn (as the only method of a trial), then the block goes
// through a file and back.
TEST(CramBlock, EveryMethodRoundTripsThroughAFile) {
  std::mt19937 rng(9);
  Bytes data;
  // The fixed seed gives the same data on each run. T has probability 1/2 and the other four
  // letters 1/8 each, which is 2 bits a letter. An order-0 coder can thus get near 5000 bytes from
  // 20000, so comp_size can be expected to drop.
  for (int i = 0; i < 20000; i++) data.push_back(static_cast<unsigned char>("ACGTTTTN"[rng() % 8]));
  // mask is the bit that selects a method for a trial; stored is the method number the block then
  // carries. They are different scales: both gzip variants are stored as CRAM_GZIP and both rANS
  // orders as CRAM_RANS0, so the file does not tell which variant won.
  struct Case {
    int mask;
    int stored;
  };
  const Case cases[] = {
      {kCramMaskGzip, CRAM_GZIP},   {kCramMaskGzipRle, CRAM_GZIP}, {kCramMaskBzip2, CRAM_BZIP2},
      {kCramMaskLzma, CRAM_LZMA},   {kCramMaskRans0, CRAM_RANS0},  {kCramMaskRans1, CRAM_RANS0},
  };
  for (const Case& c : cases) {
    // The mask goes straight to the compressor, so the rANS methods are exercised in a 2.1 stream
    // as well.
    for (int version : {CRAM_VERSION_2_1, CRAM_VERSION_3_0}) {
      SCOPED_TRACE(std::to_string(c.mask) + " in " + std::to_string(version));
      Handle w(std::tmpfile(), version);
      // New metrics for each round: remembered state from the previous method would otherwise
      // steer the choice.
      cram_metrics m;
      cram_init_metrics(&m);
      BlockPtr b(rawBlock(CRAM_EXTERNAL, 12, data));
      ASSERT_EQ(cram_compress_block(w.fd, b.get(), &m, c.mask, 5), 0);
      EXPECT_EQ(b->method, c.stored);
      EXPECT_LT(b->comp_size, b->uncomp_size);
      ASSERT_EQ(cram_write_block(w.fd, b.get()), 0);

      Handle r(streamOf(contents(w->fp)), version);
      BlockPtr back(cram_read_block(r.fd));
      ASSERT_NE(back.get(), nullptr);
      // orig_method keeps what the file said, while decompression resets method to CRAM_RAW. Code
      // that wants to know the compression after decompressing, such as the file walk below, has
      // to read orig_method.
      EXPECT_EQ(back->orig_method, c.stored);
      ASSERT_EQ(cram_uncompress_block(back.get()), 0);
      EXPECT_EQ(back->method, CRAM_RAW);
      EXPECT_EQ(Bytes(back->data, back->data + back->uncomp_size), data);
    }
  }
}

TEST(CramBlock, LevelZeroOrNoMethodLeavesTheBlockRaw) {
  Handle h(std::tmpfile(), CRAM_VERSION_3_0);
  // The first pair offers no method at a normal level, the second offers gzip at level 0. Either
  // is enough to leave the block raw, and the call still counts as a success.
  for (auto [mask, level] : {std::pair<int, int>{0, 5}, {kCramMaskGzip, 0}}) {
    BlockPtr b(rawBlock(CRAM_EXTERNAL, 1, Bytes(500, 'a')));
    cram_metrics m;
    cram_init_metrics(&m);
    ASSERT_EQ(cram_compress_block(h.fd, b.get(), &m, mask, level), 0);
    EXPECT_EQ(b->method, CRAM_RAW);
    EXPECT_EQ(b->comp_size, 500);
  }
  // Without metrics a block is gzipped.
  BlockPtr g(rawBlock(CRAM_FILE_HEADER, 0, Bytes(500, 'a')));
  // The mask asks for rANS but the block comes out as gzip: with null metrics the mask does not
  // steer the choice.
  ASSERT_EQ(cram_compress_block(h.fd, g.get(), nullptr, kCramMaskRans0, 5), 0);
  EXPECT_EQ(g->method, CRAM_GZIP);
}

TEST(CramBlock, DecompressionRefusesDataThatDisagreesWithTheStatedSize) {
  Handle h(std::tmpfile(), CRAM_VERSION_3_0);
  Bytes data(3000, 'z');
  for (size_t i = 0; i < data.size(); i += 7) data[i] = 'y';
  for (int mask : {kCramMaskGzip, kCramMaskBzip2, kCramMaskLzma, kCramMaskRans0}) {
    for (int delta : {-1, 1}) {
      BlockPtr b(rawBlock(CRAM_EXTERNAL, 1, data));
      cram_metrics m;
      cram_init_metrics(&m);
      ASSERT_EQ(cram_compress_block(h.fd, b.get(), &m, mask, 5), 0);
      // The compressed data stays intact and just the stated size is moved by one. With -1 the
      // data yields a byte more than stated, with +1 a byte less; both must be refused, so a
      // decoder may neither stop early nor accept a short result.
      b->uncomp_size += delta;
      int method = b->method;
      EXPECT_EQ(cram_uncompress_block(b.get()), -1) << "mask " << mask << " delta " << delta;
      EXPECT_EQ(b->method, method) << "a refused block is left as it was";
    }
  }
}

// A method this library cannot decode is named for the reader's error, and nothing is printed.
TEST(CramBlock, AnUndecodableMethodIsNamedNotPrinted) {
  const struct {
    int method;
    const char* cause;
  } cases[] = {
      {5, "unsupported CRAM compression method 5 (rANS-Nx16, from CRAM 3.1)"},
      {8, "unsupported CRAM compression method 8 (name tokeniser, from CRAM 3.1)"},
      {9, "unknown CRAM compression method 9"},
  };
  for (const auto& c : cases) {
    BlockPtr b(rawBlock(CRAM_EXTERNAL, 1, Bytes(100, 'z')));
    // The method is overwritten after the block is built, so the data is plain bytes; the call has
    // to fail on the method number alone.
    b->method = c.method;
    // The failure text outlives the call that set it. It is cleared before each case so that an
    // old cause cannot match, and once more after the loop so that later tests start without one.
    cram_clear_uncompress_failure();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_uncompress_block(b.get()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(cram_uncompress_failure(), c.cause);
  }
  cram_clear_uncompress_failure();
  EXPECT_STREQ(cram_uncompress_failure(), "");
}

TEST(CramBlock, InflateAcceptsZlibAndGzipStreams) {
  Bytes text(10000, 0);
  for (size_t i = 0; i < text.size(); i++)
    text[i] = static_cast<unsigned char>("hello, crams "[i % 13]);
  // In zlib, 15 asks for a zlib wrapper and 15 + 16 for a gzip wrapper around the same deflate
  // data. The inflater is not told which one it gets.
  for (int windowBits : {15, 31}) {
    z_stream zs{};
    ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound() gives enough room for one deflate() call with Z_FINISH to end the stream, so
    // no output loop is needed. The vector is cut to the real length afterwards.
    Bytes z(deflateBound(&zs, text.size()));
    zs.next_in = text.data();
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = z.data();
    zs.avail_out = static_cast<uInt>(z.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    z.resize(zs.total_out);
    deflateEnd(&zs);
    size_t n = 0;
    // The inflater is not given the output size. It returns a buffer of its own and sets n; the
    // caller releases the buffer with free().
    unsigned char* out = zlib_mem_inflate(z.data(), z.size(), &n);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Bytes(out, out + n), text) << windowBits;
    std::free(out);
  }
}

// The trial schedule of one data series in one container: blocks 1 and 2 are tried with
// every method, the decision follows block 2, the next 49 use the remembered method, and the
// 50th after them starts a trial period of 3.
TEST(CramBlock, MethodTrialsFollowTheirSchedule) {
  Handle h(std::tmpfile(), CRAM_VERSION_3_0);
  std::mt19937 rng(1);
  Bytes phrase(300);
  // Random bytes have a nearly flat histogram, so an order-0 coder gains little on them. The
  // repeats lie 300 bytes apart, well inside deflate's 32 KiB window.
  for (unsigned char& c : phrase) c = static_cast<unsigned char>(rng());
  Bytes repeats;  // gzip finds the repeats, order-0 rANS cannot
  for (int i = 0; i < 40; i++) repeats.insert(repeats.end(), phrase.begin(), phrase.end());
  Bytes flat(12000, 'A');  // rANS wins: a single symbol costs almost nothing

  cram_metrics m;
  cram_init_metrics(&m);
  const int mask = kCramMaskGzip | kCramMaskRans0;
  // The calls share m, and m holds the whole schedule, so the order and number of calls matter:
  // each one moves the schedule on by one block. Adding a call here shifts the block numbers
  // below.
  auto compress = [&](const Bytes& d) {
    BlockPtr b(rawBlock(CRAM_EXTERNAL, 12, d));
    EXPECT_EQ(cram_compress_block(h.fd, b.get(), &m, mask, 5), 0);
    return b->method;
  };
  compress(repeats);
  // One of the two opening trial blocks is used up and the decision is still open. After the
  // second call trial reaches 0 and method is set.
  EXPECT_EQ(m.trial, 1);
  EXPECT_EQ(compress(repeats), CRAM_GZIP);
  EXPECT_EQ(m.trial, 0);
  EXPECT_EQ(m.method, CRAM_GZIP);
  // One decision does not narrow the mask; both methods stay in the running for the next trial.
  EXPECT_EQ(m.revised_method, mask);
  int64_t sums[CRAM_TRIAL_METHODS];
  // Keeps the size sums as they were at the decision. If they are unchanged after block 51, the 49
  // blocks in between were compressed without measuring.
  std::memcpy(sums, m.sz, sizeof sums);
  // The data changes to something rANS would win, so getting gzip here shows that the remembered
  // method is used without a comparison. Blocks 3 to 51 are the 49 blocks between the two trial
  // periods.
  for (int i = 3; i <= 51; i++) {
    EXPECT_EQ(compress(flat), CRAM_GZIP) << "block " << i << " uses the remembered method";
  }
  EXPECT_EQ(std::memcmp(sums, m.sz, sizeof sums), 0);
  EXPECT_EQ(compress(flat), CRAM_RANS0) << "block 52 is a trial again";
  // Block 52 is the first of three trial blocks, which leaves two, and the countdown to the next
  // trial period is back at 50.
  EXPECT_EQ(m.trial, 2);
  EXPECT_EQ(m.next_trial, 50);
  // The gzip sum must exceed half of what it was at the last decision. Older measurements may be
  // scaled down when a new period begins, but not dropped below that.
  EXPECT_EQ(m.sz[CRAM_TRIAL_GZIP] - sums[CRAM_TRIAL_GZIP] / 2 > 0, true);
}

// Blocks above 256 KiB are measured on a sample; the method that then compresses the whole
// block must be as good (within the handicap of a slower method) as the best one alone.
TEST(CramBlock, LargeBlocksGetTheMethodThatWinsOnTheWholeBlock) {
  std::mt19937 rng(3);
  // The three inputs are all larger than 262144 bytes, so each takes the sampling path. qualities
  // has 22 symbols without structure, about 4.5 bits each; repeats is one 300-byte phrase over and
  // over, 400200 bytes in the end; runs has four symbols in runs of 1 to 60.
  Bytes qualities(600000);
  for (unsigned char& c : qualities) c = static_cast<unsigned char>('5' + rng() % 22);
  Bytes phrase(300);
  for (unsigned char& c : phrase) c = static_cast<unsigned char>(rng());
  Bytes repeats;
  while (repeats.size() < 400000) repeats.insert(repeats.end(), phrase.begin(), phrase.end());
  Bytes runs;
  while (runs.size() < 300000) runs.insert(runs.end(), 1 + rng() % 60, static_cast<unsigned char>(rng() % 4));
  struct Case {
    const char* name;
    const Bytes& data;
  };
  const Case cases[] = {{"qualities", qualities}, {"repeats", repeats}, {"runs", runs}};
  const int methods[] = {kCramMaskGzipRle, kCramMaskGzip, kCramMaskRans0, kCramMaskRans1};
  for (int version : {CRAM_VERSION_2_1, CRAM_VERSION_3_0}) {
    // The 2.1 rounds choose between the two gzip variants; the rANS methods join from 3.0 on.
    const int mask = kCramMaskGzip | kCramMaskGzipRle |
                     (version >= CRAM_VERSION_3_0 ? kCramMaskRans0 | kCramMaskRans1 : 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(version));
      Handle h(std::tmpfile(), version);
      // Collects the best size that a single allowed method reaches on the whole block. This is
      // the yardstick for the choice made from a sample.
      int32_t alone = INT32_MAX;
      for (int method : methods) {
        if (!(mask & method)) continue;
        cram_metrics m;
        // Separate metrics keep the single-method runs from influencing each other or the combined
        // run below.
        cram_init_metrics(&m);
        BlockPtr t(rawBlock(CRAM_EXTERNAL, 12, c.data));
        ASSERT_EQ(cram_compress_block(h.fd, t.get(), &m, method, 5), 0);
        alone = std::min(alone, t->comp_size);
      }
      cram_metrics m;
      cram_init_metrics(&m);
      BlockPtr b(rawBlock(CRAM_EXTERNAL, 12, c.data));
      ASSERT_EQ(cram_compress_block(h.fd, b.get(), &m, mask, 5), 0);
      // Allows 4 percent over the best single method: if that reached 100000 bytes, the chosen one
      // may take up to 104000.
      EXPECT_LE(b->comp_size, alone + alone / 25);
      ASSERT_EQ(cram_uncompress_block(b.get()), 0);
      EXPECT_TRUE(Bytes(b->data, b->data + b->uncomp_size) == c.data);
    }
  }
}

// A method that loses four decisions by a wide margin leaves the mask of the series: that
// takes 158 blocks (decisions after blocks 2, 54, 106 and 158).
TEST(CramBlock, ALosingMethodIsDroppedAtTheFourthDecision) {
  Handle h(std::tmpfile(), CRAM_VERSION_3_0);
  Bytes flat(12000, 'A');
  cram_metrics m;
  // One metrics object lives through all 158 blocks, because the losses are counted across
  // decisions. The first trial takes two blocks, then each round is 49 remembered blocks plus
  // three trial blocks: 2 + 3 * 52 = 158.
  cram_init_metrics(&m);
  const int mask = kCramMaskGzip | kCramMaskRans0;
  for (int i = 1; i <= 158; i++) {
    BlockPtr b(rawBlock(CRAM_EXTERNAL, 12, flat));
    ASSERT_EQ(cram_compress_block(h.fd, b.get(), &m, mask, 5), 0);
    EXPECT_EQ(b->method, CRAM_RANS0);
    // Block 157 is the second of the last three trial blocks. Three decisions have gone against
    // gzip by then, which is not enough to drop it.
    if (i == 157) {
      EXPECT_EQ(m.revised_method, mask);
    }
  }
  EXPECT_EQ(m.revised_method, kCramMaskRans0);
  EXPECT_EQ(m.fail[CRAM_TRIAL_GZIP], 4);
}

TEST(CramBlock, VerboseNamesGzipForARunLengthWinner) {
  Handle h(std::tmpfile(), CRAM_VERSION_3_0);
  h->verbose = 1;
  BlockPtr b(rawBlock(CRAM_EXTERNAL, 13, Bytes(4000, 'T')));
  cram_metrics m;
  cram_init_metrics(&m);
  testing::internal::CaptureStderr();
  // Run-length gzip is the one method offered. It is stored as ordinary gzip, and the message uses
  // the name of the stored method, not of the variant.
  ASSERT_EQ(cram_compress_block(h.fd, b.get(), &m, kCramMaskGzipRle, 5), 0);
  std::string err = testing::internal::GetCapturedStderr();
  // The expected text takes comp_size from the finished block, so it does not depend on how
  // tightly the installed zlib packs the data.
  EXPECT_EQ(err, "Compressed block ID 13 from 4000 to " + std::to_string(b->comp_size) +
                     " by method GZIP\n");
  EXPECT_EQ(m.method, 0) << "no decision after a single trial block";
}

TEST(CramBlock, AppendGrowsToAQuarterMegabyteThenPowersOfTwo) {
  BlockPtr b(cram_new_block(CRAM_EXTERNAL, 1));
  // Three bytes already reserve 262144. The next append needs 300003 in total, which exceeds that,
  // so the capacity goes to the next power of two, 524288, while byte counts just what is used.
  ASSERT_EQ(cram_block_append(b.get(), "abc", 3), 0);
  EXPECT_EQ(b->alloc, 262144u);
  Bytes big(300000, 7);
  ASSERT_EQ(cram_block_append(b.get(), big.data(), big.size()), 0);
  EXPECT_EQ(b->alloc, 524288u);
  EXPECT_EQ(b->byte, 300003u);
  BlockPtr fresh(cram_new_block(CRAM_EXTERNAL, 1));
  // One growth step to the first capacity would not hold these 300000 bytes. The new capacity has
  // to be worked out from the needed size, not from the current one.
  ASSERT_EQ(cram_block_append(fresh.get(), big.data(), big.size()), 0);
  EXPECT_EQ(fresh->alloc, 524288u) << "a first append larger than the first capacity";
}

// ---- Containers ------------------------------------------------------------------------------

struct ContainerPtr {
  cram_container* c;
  explicit ContainerPtr(cram_container* p) : c(p) {}
  ~ContainerPtr() { cram_free_container(c); }
  cram_container* operator->() const { return c; }
  cram_container* get() const { return c; }
};

TEST(CramContainer, EndOfFileContainersAreTheStandardOnes) {
  // The end-of-file markers as samtools writes them.
  const Bytes v21 = {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0,
                     0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                     0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};
  const Bytes v30 = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46,
                     0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00,
                     0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
  struct Case {
    int version;
    const Bytes& expected;
  };
  // Versions 1.0 and 2.0 write the same 30 bytes as 2.1. Version 3.0 writes 38, eight more for its
  // two CRCs. AFileCutShortIsReportedAsTruncated relies on these two lengths to cut the marker off
  // a file.
  const Case cases[] = {{CRAM_VERSION_1_0, v21},
                        {CRAM_VERSION_2_0, v21},
                        {CRAM_VERSION_2_1, v21},
                        {CRAM_VERSION_3_0, v30}};
  for (const Case& c : cases) {
    Handle h(std::tmpfile(), c.version);
    ASSERT_EQ(cram_write_eof_container(h.fd), 0);
    EXPECT_EQ(contents(h->fp), c.expected) << std::hex << c.version;
  }
  // Read back: the marker is recognised and the stream then ends cleanly.
  Handle r(streamOf(v30), CRAM_VERSION_3_0);
  // Reading a container takes just its header and leaves the stream at the first block. The block
  // inside the marker has to be read before the next container can be asked for; 23 of the 38
  // bytes are header, so 15 remain for it.
  ContainerPtr c(cram_read_container(r.fd));
  ASSERT_NE(c.get(), nullptr);
  EXPECT_EQ(r->empty_container, 1);
  EXPECT_EQ(c->header_size, 23);
  BlockPtr maps(cram_read_block(r.fd));
  ASSERT_NE(maps.get(), nullptr);
  EXPECT_EQ(maps->content_type, CRAM_COMPRESSION_HEADER);
  EXPECT_EQ(cram_read_container(r.fd), nullptr);
  // An eof of 1 stands for a clean end, reached here because the marker was read before the stream
  // ran out.
  EXPECT_EQ(r->eof, 1);
  EXPECT_EQ(r->err, 0);
}

TEST(CramContainer, StreamEndWithoutTheMarkerCountsAsTruncatedFrom21On) {
  struct Case {
    int version;
    int eof;
    bool err;
  };
  // The stream is empty, so no marker can have been seen. An eof of 2 says that the marker is
  // absent, and 2.1 and 3.0 also set err. Version 2.0 ends cleanly with 1. Version 1.0 gets 2 but
  // no error, so a caller must look at err and not at eof alone to decide on failure.
  const Case cases[] = {{CRAM_VERSION_2_0, 1, false},
                        {CRAM_VERSION_2_1, 2, true},
                        {CRAM_VERSION_3_0, 2, true},
                        {CRAM_VERSION_1_0, 2, false}};
  for (const Case& c : cases) {
    Handle h(std::tmpfile(), c.version);
    EXPECT_EQ(cram_read_container(h.fd), nullptr);
    EXPECT_EQ(h->eof, c.eof) << std::hex << c.version;
    EXPECT_EQ(h->err != 0, c.err) << std::hex << c.version;
  }
}

// Header fields survive a write and a read in every major version; 3.0 carries 64-bit
// counters and a CRC-32.
TEST(CramContainer, HeaderRoundTripsInEveryVersion) {
  for (int version : {CRAM_VERSION_1_0, CRAM_VERSION_2_1, CRAM_VERSION_3_0}) {
    SCOPED_TRACE(version);
    ContainerPtr c(cram_new_container(10, 3));
    c->length = 123456;
    c->ref_seq_id = 7;
    c->ref_seq_start = 1000;
    c->ref_seq_span = 50000;
    c->num_records = 300;
    // 1 << 40 needs the 64-bit counter of 3.0; the older versions get a value that fits 32 bits.
    // num_bases is larger than 32 bits in every round and still has to come back whole from 2.1.
    c->record_counter = version >= CRAM_VERSION_3_0 ? (int64_t(1) << 40) : 100000;
    c->num_bases = int64_t(1) << 33;
    c->num_blocks = 17;
    c->num_landmarks = 3;
    c->landmark = static_cast<int32_t*>(std::malloc(3 * sizeof(int32_t)));
    c->landmark[0] = 200;
    c->landmark[1] = 40000;
    c->landmark[2] = 90000;
    Handle h(std::tmpfile(), version);
    ASSERT_EQ(cram_write_container_header(h.fd, c.get()), 0);
    Bytes bytes = contents(h->fp);

    Handle r(streamOf(bytes), version);
    // The stream holds the header and nothing else. The read succeeds because the stated length of
    // 123456 is not compared with what follows.
    ContainerPtr back(cram_read_container(r.fd));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(back->length, 123456);
    EXPECT_EQ(back->ref_seq_id, 7);
    EXPECT_EQ(back->ref_seq_start, 1000);
    EXPECT_EQ(back->ref_seq_span, 50000);
    EXPECT_EQ(back->num_records, 300);
    // A 1.0 header has no room for the record counter or the base count, so both read back as 0
    // whatever the writer held.
    EXPECT_EQ(back->record_counter, version == CRAM_VERSION_1_0 ? 0 : c->record_counter);
    EXPECT_EQ(back->num_bases, version == CRAM_VERSION_1_0 ? 0 : c->num_bases);
    EXPECT_EQ(back->num_blocks, 17);
    ASSERT_EQ(back->num_landmarks, 3);
    EXPECT_EQ(back->landmark[2], 90000);
    // The reader takes the slice capacity from the number of landmarks.
    EXPECT_EQ(back->max_slice, 3);
    // header_size counts the header's full extent in the file, CRC included in 3.0. The file walk
    // adds it to file_offset to find where landmarks are measured from.
    EXPECT_EQ(back->header_size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(r->empty_container, 0);
  }
}

TEST(CramContainer, MultiReferenceContainerIsWrittenAsReferenceMinusTwo) {
  ContainerPtr c(cram_new_container(10, 1));
  c->multi_seq = 1;
  c->ref_seq_id = 3;  // ignored in favour of -2, 0, 0
  c->ref_seq_start = 99;
  c->ref_seq_span = 99;
  Handle h(std::tmpfile(), CRAM_VERSION_2_1);
  ASSERT_EQ(cram_write_container_header(h.fd, c.get()), 0);
  Bytes b = contents(h->fp);
  // The first four bytes are the fixed-width length. After them come reference -2, in five ITF8
  // bytes, then start 0 and span 0 in one byte each, so the 3 and the two 99s must not appear.
  EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 11),
            (Bytes{0xff, 0xff, 0xff, 0xff, 0x0e, 0x00, 0x00}));
  Handle r(streamOf(b), CRAM_VERSION_2_1);
  // Set to -1 beforehand so that the change made by the reader shows: a container with reference
  // -2 turns it to 1.
  r->multi_ref_per_slice = -1;
  ContainerPtr back(cram_read_container(r.fd));
  ASSERT_NE(back.get(), nullptr);
  EXPECT_EQ(back->multi_seq, 1);
  EXPECT_EQ(r->multi_ref_per_slice, 1);
}

TEST(CramContainer, HeaderCrcFailureIsReportedUnlessIgnored) {
  ContainerPtr c(cram_new_container(10, 1));
  c->ref_seq_id = 1;
  c->ref_seq_start = 5;
  c->num_records = 9;
  Handle h(std::tmpfile(), CRAM_VERSION_3_0);
  ASSERT_EQ(cram_write_container_header(h.fd, c.get()), 0);
  Bytes b = contents(h->fp);
  // Bytes 0 to 3 are the length and byte 4 is the reference id 1, which puts the start at byte 5.
  // The altered header still parses, so nothing but the CRC can reveal the change.
  b[5] ^= 1;  // reference start 5 becomes 4
  Handle r(streamOf(b), CRAM_VERSION_3_0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cram_read_container(r.fd), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Container header CRC32 failure\n");
  EXPECT_NE(r->err, 0);
  Handle r2(streamOf(b), CRAM_VERSION_3_0);
  // With the check off, the altered value comes through as the file has it, which shows that the
  // read takes the start from the stream and does not repair it.
  r2->ignore_crc32 = 1;
  ContainerPtr back(cram_read_container(r2.fd));
  ASSERT_NE(back.get(), nullptr);
  EXPECT_EQ(back->ref_seq_start, 4);
}

// Writers spell some numbers in more bytes than they need (Picard writes reference id -1 with
// all bits of its fifth ITF-8 byte set, and may lengthen others): a CRC-32 is checked over the
// bytes as the file holds them, never over the reader's own spelling of the numbers.
TEST(CramContainer, ChecksumsCoverTheNumbersAsTheFileSpellsThem) {
  // Computes the CRC-32 of the first covered bytes and writes it, low byte first, over the four
  // bytes right behind them. The vector must already have room for those four bytes.
  auto setCrc = [](Bytes* b, size_t covered) {
    uint32_t crc = crc32(0, b->data(), static_cast<uInt>(covered));
    for (int i = 0; i < 4; i++) (*b)[covered + i] = static_cast<unsigned char>(crc >> (8 * i));
  };
  // A container header of reference -1: its fifth ITF-8 byte (file byte 8) is 0x0f as written here.
  ContainerPtr c(cram_new_container(10, 1));
  c->ref_seq_id = -1;
  Handle hw(std::tmpfile(), CRAM_VERSION_3_0);
  ASSERT_EQ(cram_write_container_header(hw.fd, c.get()), 0);
  const Bytes header = contents(hw->fp);
  // Guards the offset: four length bytes, then the five bytes of -1 at 4 to 8. If the layout
  // moved, the patch below would hit another field.
  ASSERT_EQ(header[8], 0x0f);
  // A block of content id 5, and the same with the id in two bytes (0x80 0x05).
  Handle bw(std::tmpfile(), CRAM_VERSION_3_0);
  BlockPtr b(rawBlock(CRAM_EXTERNAL, 5, {'d', 'a', 't', 'a'}));
  ASSERT_EQ(cram_write_block(bw.fd, b.get()), 0);
  const Bytes block = contents(bw->fp);
  // The first two bytes are method and content type, and the id 5 comes third. Putting 0x80 before
  // it makes a two-byte ITF8 number whose high bits are zero, so it still reads as 5.
  Bytes longId(block.begin(), block.begin() + 2);
  longId.push_back(0x80);
  longId.insert(longId.end(), block.begin() + 2, block.end());

  struct Case {
    const char* name;
    Bytes bytes;
    bool container;
    bool crcOverAsRead;  // else the CRC of the shortest spelling is kept
  } cases[] = {
      {"reference -1 with the high bits of its fifth byte set", header, true, true},
      {"the same, CRC over the shortest spelling", header, true, false},
      {"block content id in two bytes", longId, false, true},
      {"the same, CRC over the shortest spelling", longId, false, false},
  };
  // The low four bits of a fifth ITF8 byte are the ones that count, so ff in place of 0f still
  // reads as -1. The bytes have to be changed before setCrc() runs, as the sum must cover the new
  // spelling. Cases 1 and 3 keep the old CRC and must therefore be refused.
  cases[0].bytes[8] = cases[1].bytes[8] = 0xff;
  setCrc(&cases[0].bytes, cases[0].bytes.size() - 4);
  setCrc(&cases[2].bytes, cases[2].bytes.size() - 4);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Handle r(streamOf(k.bytes), CRAM_VERSION_3_0);
    // Both branches fetch the captured text before they check it or continue. A capture left open
    // would clash with the one that the next case starts.
    testing::internal::CaptureStderr();
    if (k.container) {
      ContainerPtr back(cram_read_container(r.fd));
      const std::string err = testing::internal::GetCapturedStderr();
      if (!k.crcOverAsRead) {
        EXPECT_EQ(back.get(), nullptr);
        EXPECT_EQ(err, "Container header CRC32 failure\n");
        continue;
      }
      ASSERT_NE(back.get(), nullptr) << err;
      EXPECT_EQ(back->ref_seq_id, -1);
      // The size has to match the bytes read from the file, since later offsets are worked out
      // from it.
      EXPECT_EQ(back->header_size, static_cast<int64_t>(k.bytes.size()));
    } else {
      BlockPtr back(cram_read_block(r.fd));
      const std::string err = testing::internal::GetCapturedStderr();
      if (!k.crcOverAsRead) {
        EXPECT_EQ(back.get(), nullptr);
        EXPECT_EQ(err, "Block CRC32 failure\n");
        continue;
      }
      ASSERT_NE(back.get(), nullptr) << err;
      EXPECT_EQ(back->content_id, 5);
      EXPECT_EQ(Bytes(back->data, back->data + back->uncomp_size), (Bytes{'d', 'a', 't', 'a'}));
    }
  }
}

// A slice made by hand: header block, then external blocks with the given content ids.
Bytes sliceBytes(int version, const std::vector<int32_t>& ids) {
  // Returns the bytes of one slice as they would lie in a file of this version. The fields are
  // appended in the order the parser reads them, so neither calls nor loops here can be swapped.
  Handle h(std::tmpfile(), version);
  cram_block* hdr = cram_new_block(CRAM_MAPPED_SLICE, 0);
  for (int32_t v : {2, 100, 50, 4}) itf8_put_blk(hdr, v);  // ref 2, start 100, span 50, 4 recs
  // The record counter is the one field whose form depends on the version: LTF8 from 3.0 on, ITF8
  // before. 1 << 33 does not fit 32 bits, so it shows a reader that takes the wrong form; 9 bytes
  // is the longest LTF8 number.
  if (version >= CRAM_VERSION_3_0) {
    char buf[9];
    int n = ltf8_put(buf, int64_t(1) << 33);
    cram_block_append(hdr, buf, static_cast<size_t>(n));
  } else {
    itf8_put_blk(hdr, 77);
  }
  // The count goes in twice: first as the number of blocks in the slice, then as the length of the
  // content id list that follows it.
  itf8_put_blk(hdr, static_cast<int32_t>(ids.size()));
  itf8_put_blk(hdr, static_cast<int32_t>(ids.size()));
  for (int32_t id : ids) itf8_put_blk(hdr, id);
  itf8_put_blk(hdr, -1);
  unsigned char md5[16];
  // A recognisable pattern: the last byte is 15 * 11 = 165, the value the slice test looks for.
  for (int i = 0; i < 16; i++) md5[i] = static_cast<unsigned char>(i * 11);
  cram_block_append(hdr, md5, 16);
  // The sizes can be set once the last field is in. Until then they do not match the data, and the
  // raw block would not be written correctly.
  hdr->uncomp_size = hdr->comp_size = static_cast<int32_t>(hdr->byte);
  cram_write_block(h.fd, hdr);
  cram_free_block(hdr);
  for (int32_t id : ids) {
    cram_block* b = rawBlock(CRAM_EXTERNAL, id, Bytes(10, static_cast<unsigned char>(id)));
    cram_write_block(h.fd, b);
    cram_free_block(b);
  }
  return contents(h->fp);
}

TEST(CramSlice, ReadsItsHeaderAndIndexesBlocksWhenIdsFit) {
  struct Case {
    std::vector<int32_t> ids;
    bool indexed;
  };
  // The index by content id is built when each id lies in 0 to 1023. An id of 1024 or a negative
  // one leaves block_by_id null for the whole slice, and lookups then have to go through the block
  // list. An empty slice still gets its index. With a repeated id the later block takes the entry:
  // for {12, 12} entry 12 points to block 1.
  const Case cases[] = {
      {{}, true},          {{11, 12, 1023}, true}, {{11, 1024}, false},
      {{-3, 12}, false},   {{12, 12}, true},
  };
  for (int version : {CRAM_VERSION_2_1, CRAM_VERSION_3_0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << version << " with " << c.ids.size() << " blocks");
      Handle r(streamOf(sliceBytes(version, c.ids)), version);
      cram_slice* s = cram_read_slice(r.fd);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->hdr->ref_seq_id, 2);
      EXPECT_EQ(s->hdr->ref_seq_start, 100);
      EXPECT_EQ(s->hdr->ref_seq_span, 50);
      EXPECT_EQ(s->hdr->num_records, 4);
      EXPECT_EQ(s->hdr->record_counter, version >= CRAM_VERSION_3_0 ? int64_t(1) << 33 : 77);
      EXPECT_EQ(s->hdr->ref_base_id, -1);
      EXPECT_EQ(s->hdr->md5[15], 165);
      ASSERT_EQ(s->hdr->num_blocks, static_cast<int32_t>(c.ids.size()));
      // A freshly read slice starts its running position at the reference start from its header.
      EXPECT_EQ(s->last_apos, 100);
      EXPECT_EQ(s->block_by_id != nullptr, c.indexed);
      // back() must not be called on an empty list, so the empty slice is checked for the presence
      // of the index alone.
      if (c.indexed && !c.ids.empty()) {
        EXPECT_EQ(s->block_by_id[c.ids.back()], s->block[c.ids.size() - 1]);
      }
      for (int i = 0; i < kCramSliceBaseBlocks; i++) EXPECT_NE(s->ext[i], nullptr);
      cram_free_slice(s, 0);
    }
  }
}

TEST(CramSlice, RefusesOtherHeaderTypesAndCutSlices) {
  Handle w(std::tmpfile(), CRAM_VERSION_3_0);
  BlockPtr b(rawBlock(CRAM_EXTERNAL, 1, {1, 2}));
  ASSERT_EQ(cram_write_block(w.fd, b.get()), 0);
  Handle r(streamOf(contents(w->fp)), CRAM_VERSION_3_0);
  testing::internal::CaptureStderr();
  // The block itself is well formed; it is turned down because a slice must begin with a slice
  // header block. The message names the type that was found.
  EXPECT_EQ(cram_read_slice(r.fd), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unexpected block of type EXTERNAL\n");

  Bytes whole = sliceBytes(CRAM_VERSION_3_0, {11, 12});
  // The cuts at 1, 4, 7 and so on fall in the header block as well as in the two data blocks. A
  // slice that is missing part of its last block is refused as a whole, not returned with fewer
  // blocks.
  for (size_t cut = 1; cut < whole.size(); cut += 3) {
    Handle t(streamOf(Bytes(whole.begin(), whole.begin() + cut)), CRAM_VERSION_3_0);
    EXPECT_EQ(cram_read_slice(t.fd), nullptr) << cut;
  }
}

// Parses slice header blocks with every byte count below the full one: none may read past the
// block.
TEST(CramSlice, HeaderParserStaysInsideItsBlock) {
  Bytes whole = sliceBytes(CRAM_VERSION_3_0, {11, 12, 13});
  Handle r(streamOf(whole), CRAM_VERSION_3_0);
  BlockPtr hdr(cram_read_block(r.fd));
  ASSERT_NE(hdr.get(), nullptr);
  // The payload is taken from a real header block and then wrapped again at each shorter length,
  // so the sizes of the cut block are consistent and the parser alone must notice the lack. The
  // header ends in a 16-byte MD5, so even one missing byte leaves a field incomplete.
  Bytes payload(hdr->data, hdr->data + hdr->uncomp_size);
  for (size_t n = 0; n < payload.size(); n++) {
    BlockPtr cut(rawBlock(CRAM_MAPPED_SLICE, 0, Bytes(payload.begin(), payload.begin() + n)));
    EXPECT_EQ(cram_parse_slice_header(r.fd, cut.get()), nullptr) << n;
  }
}

// ---- Real files ------------------------------------------------------------------------------

struct Walk {
  int containers = 0;
  int slices = 0;
  // Counts the blocks of the header container, the compression headers and the slices' data
  // blocks. Slice header blocks are read inside cram_read_slice() and are not counted.
  int blocks = 0;
  int64_t records = 0;
  // Holds the methods as stored in the file, taken from orig_method. method itself would give
  // CRAM_RAW after decompression.
  std::set<int> methods;
  bool sawEofContainer = false;
  // eof and err are copied from the handle once the walk has stopped. An empty failure does not
  // mean a complete file: a cut at a container boundary shows up just here.
  int eof = 0;
  int err = 0;
  std::string failure;  // empty when every check passed
};

// Reads and decompresses one block, checking that it yields its stated size.
bool takeBlock(cram_fd* fd, Walk& w, int expectType, std::string* why) {
  cram_block* b = cram_read_block(fd);
  if (!b) {
    *why = "block unreadable";
    return false;
  }
  // Noted before decompressing, so that the size the file states can be compared with the one the
  // block ends up with.
  int32_t stated = b->uncomp_size;
  w.methods.insert(b->orig_method);
  // A negative expectType accepts any content type. On a type mismatch the block is not
  // decompressed at all, because && stops at the first false term, and the same message is used
  // for both cases.
  bool ok = (expectType < 0 || b->content_type == expectType) && cram_uncompress_block(b) == 0 &&
            b->method == CRAM_RAW && b->uncomp_size == stated;
  // The text needs the content type, so it has to be built before the block is freed.
  if (!ok) *why = "block of type " + std::to_string(b->content_type) + " did not decompress";
  w.blocks++;
  cram_free_block(b);
  return ok;
}

// Walks every container of a CRAM file: the header container, then per container its
// compression header and every slice at its landmark, each block decompressed. Stops at the
// first failure, which it describes.
void walkContainers(Handle& h, Walk& w) {
  for (;;) {
    cram_container* c = cram_read_container(h.fd);
    // Null means a clean end, a missing marker or a read error alike. The loop just stops, and the
    // caller tells them apart by eof and err.
    if (!c) break;
    // Frees the container at the end of each round and on the early returns below. Slices are not
    // wrapped, which is why they are freed by hand on each path.
    ContainerPtr hold(c);
    w.containers++;
    if (w.containers == 1) {
      // The SAM header container: its blocks, then padding up to its length.
      int64_t used = 0;
      for (int i = 0; i < c->num_blocks; i++) {
        int64_t at = ftello(h->fp);
        if (!takeBlock(h.fd, w, CRAM_FILE_HEADER, &w.failure)) return;
        // Measures the block's full extent in the file, header and CRC included, by the distance
        // the stream moved.
        used += ftello(h->fp) - at;
      }
      // The header container may be longer than its blocks. With a length of 1000 and 600 bytes of
      // blocks the stream must move on 400 bytes, or the next container header would be read from
      // the padding.
      if (cram_seek(h.fd, c->length - used, SEEK_CUR) != 0) w.failure = "padding";
      continue;
    }
    // The marker container holds a compression header block like the others, so it goes through
    // the same steps and the loop then asks for one more container to reach the end of the stream.
    if (h->empty_container) w.sawEofContainer = true;
    if (!takeBlock(h.fd, w, CRAM_COMPRESSION_HEADER, &w.failure)) return;
    for (int j = 0; j < c->num_landmarks; j++) {
      // Landmarks count from the end of the container header. A container at offset 1000 with a
      // 23-byte header and a landmark of 200 has that slice at 1223. The first pass also checks
      // that the compression header ended where the first slice begins.
      if (ftello(h->fp) != c->file_offset + c->header_size + c->landmark[j]) {
        w.failure = "slice not at its landmark";
        return;
      }
      // Reads the slice header and its data blocks together, which leaves the stream at the next
      // landmark or at the end of the container.
      cram_slice* s = cram_read_slice(h.fd);
      if (!s) {
        w.failure = "slice unreadable at " + std::to_string(ftello(h->fp));
        return;
      }
      w.slices++;
      w.records += s->hdr->num_records;
      for (int k = 0; k < s->hdr->num_blocks; k++) {
        cram_block* b = s->block[k];
        int32_t stated = b->uncomp_size;
        w.methods.insert(b->orig_method);
        w.blocks++;
        if (cram_uncompress_block(b) != 0 || b->uncomp_size != stated) {
          w.failure = "data block did not decompress to its stated size";
          cram_free_slice(s, 0);
          return;
        }
      }
      cram_free_slice(s, 0);
    }
    // length covers the blocks but not the container header, so the end is offset plus header size
    // plus length. This catches bytes left over behind the last slice.
    if (ftello(h->fp) != c->file_offset + c->header_size + c->length) {
      w.failure = "container length disagrees with its blocks";
      return;
    }
  }
}

Walk walkFile(const std::string& path) {
  Walk w;
  FILE* fp = std::fopen(path.c_str(), "rb");
  // A CRAM file begins with a 26-byte definition in which bytes 4 and 5 are the major and minor
  // version. They are joined as major << 8 | minor, so 3.0 gives 0x300. Having read it, the stream
  // stands at the first container.
  unsigned char def[26];
  if (!fp || std::fread(def, 1, 26, fp) != 26) {
    w.failure = "no file definition";
    if (fp) std::fclose(fp);
    return w;
  }
  // From here on the handle owns fp and closes it. The early return above has to close the stream
  // itself, because no handle exists yet.
  Handle h(fp, def[4] << 8 | def[5]);
  walkContainers(h, w);
  w.eof = h->eof;
  w.err = h->err;
  return w;
}

class CramFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The files are made once for the whole suite, as each needs a samtools run. The tests
    // therefore share them and write their damaged copies under other names.
    dir_ = new testutil::TempDir();
    const std::string common = "samtools view -C -T '" + kData + "/ref.fa' ";
    for (const auto& [name, option] :
         {std::pair<std::string, std::string>{"v21.cram", "version=2.1"},
          {"v30.cram", "version=3.0,use_bzip2=1,use_lzma=1"}}) {
      testutil::RunResult r = testutil::run(common + "--output-fmt-option " + option + " -o '" +
                                            dir_->file(name) + "' '" + kData + "/sample.bam'");
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }
  static testutil::TempDir* dir_;
};

testutil::TempDir* CramFiles::dir_ = nullptr;

TEST_F(CramFiles, EveryBlockOfEveryContainerDecompressesAndTheWalkEndsAtTheMarker) {
  const int64_t records = 6254;  // samtools view -c of the sample
  for (const char* name : {"v21.cram", "v30.cram"}) {
    SCOPED_TRACE(name);
    Walk w = walkFile(file(name));
    // failure, eof and err are checked separately, since each covers something else: the content
    // of the blocks, how the stream ended, and errors met while reading.
    EXPECT_EQ(w.failure, "");
    EXPECT_EQ(w.records, records);
    EXPECT_GT(w.slices, 0);
    EXPECT_TRUE(w.sawEofContainer);
    EXPECT_EQ(w.eof, 1);
    EXPECT_EQ(w.err, 0);
  }
  // The 3.0 file exercises the rANS decoder on another program's output.
  EXPECT_EQ(walkFile(file("v30.cram")).methods.count(CRAM_RANS0), 1u);
  EXPECT_EQ(walkFile(file("v21.cram")).methods.count(CRAM_GZIP), 1u);
}

TEST_F(CramFiles, AFileCutShortIsReportedAsTruncated) {
  for (const char* name : {"v21.cram", "v30.cram"}) {
    SCOPED_TRACE(name);
    Bytes whole = readFile(file(name));
    // The length of the end-of-file container, 38 bytes in 3.0 and 30 in 2.1, as spelled out in
    // EndOfFileContainersAreTheStandardOnes.
    size_t marker = std::string(name) == "v30.cram" ? 38 : 30;
    // Just before the end-of-file container: a clean container boundary, yet truncated.
    std::string cut = file(std::string("cut_") + name);
    writeFile(cut, Bytes(whole.begin(), whole.end() - marker));
    Walk w = walkFile(cut);
    // The remaining containers are complete, so the walk finds nothing wrong in them. That the
    // file is cut is known from eof being 2 and err being EIO.
    EXPECT_EQ(w.failure, "");
    EXPECT_FALSE(w.sawEofContainer);
    EXPECT_EQ(w.eof, 2);
    EXPECT_EQ(w.err, EIO);
    // Inside the data: a block or slice is found short.
    writeFile(cut, Bytes(whole.begin(), whole.begin() + whole.size() / 2));
    Walk half = walkFile(cut);
    EXPECT_TRUE(half.failure != "" || half.err != 0);
    EXPECT_EQ(half.err, EIO);
  }
}

TEST_F(CramFiles, AFlippedByteInA30FileFailsItsCrc) {
  Bytes whole = readFile(file("v30.cram"));
  // Find the first data container: it follows the header container, whose length is given.
  Handle h(streamOf(whole), CRAM_VERSION_3_0);
  // The handle is built straight over the stream, so the 26-byte file definition has to be skipped
  // by hand before the first container can be read.
  std::fseek(h->fp, 26, SEEK_SET);
  ContainerPtr header(cram_read_container(h.fd));
  ASSERT_NE(header.get(), nullptr);
  int64_t first = 26 + header->header_size + header->length;
  std::fseek(h->fp, first, SEEK_SET);
  ContainerPtr c(cram_read_container(h.fd));
  ASSERT_NE(c.get(), nullptr);
  BlockPtr compression(cram_read_block(h.fd));
  ASSERT_NE(compression.get(), nullptr);
  // After the block has been read the stream stands just behind its four CRC bytes. Five back is
  // the last byte of data, or of the header if there were no data.
  int64_t lastDataByte = std::ftell(h->fp) - 5;  // just before the block's CRC-32

  struct Case {
    int64_t at;
    const char* message;
  };
  // Offset 6 lies behind the four bytes of the length, so the container length is untouched and
  // the damage is confined to the fields that follow it.
  const Case cases[] = {
      {first + 6, "Container header CRC32 failure\n"},
      {lastDataByte, "Block CRC32 failure\n"},
  };
  for (const Case& k : cases) {
    // Each case starts from the intact bytes, so one flipped byte at a time is responsible for the
    // message.
    Bytes bad = whole;
    bad[static_cast<size_t>(k.at)] ^= 0x40;
    std::string path = file("flipped.cram");
    writeFile(path, bad);
    testing::internal::CaptureStderr();
    Walk w = walkFile(path);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(k.message), std::string::npos) << err;
    EXPECT_NE(w.err, 0);
    EXPECT_NE(w.eof, 1) << "a corrupt file is not read as ending cleanly";
  }
}

// A container read from a file is written back byte for byte: whole, and in two steps through
// a part file holding only its slices' data blocks.
TEST_F(CramFiles, ContainersAreWrittenBackWholeAndThroughAPartFile) {
  Bytes whole = readFile(file("v30.cram"));
  Handle h(streamOf(whole), CRAM_VERSION_3_0);
  std::fseek(h->fp, 26, SEEK_SET);
  ContainerPtr header(cram_read_container(h.fd));
  ASSERT_NE(header.get(), nullptr);
  int64_t first = 26 + header->header_size + header->length;
  std::fseek(h->fp, first, SEEK_SET);
  ContainerPtr c(cram_read_container(h.fd));
  ASSERT_NE(c.get(), nullptr);
  // The container is filled in file order: its header, the compression header block, then the
  // slices. Each read starts where the one before it stopped, so these steps cannot be reordered.
  c->comp_hdr_block = cram_read_block(h.fd);
  ASSERT_NE(c->comp_hdr_block, nullptr);
  c->slices = static_cast<cram_slice**>(std::calloc(c->num_landmarks, sizeof(cram_slice*)));
  c->alloc_slice = c->num_landmarks;
  for (int i = 0; i < c->num_landmarks; i++) {
    c->slices[i] = cram_read_slice(h.fd);
    ASSERT_NE(c->slices[i], nullptr);
  }
  // Says how many slices are filled in. cram_container_slice_info() refuses an index from this
  // value on, as checked below.
  c->curr_slice = c->num_landmarks;
  Bytes original(whole.begin() + first, whole.begin() + first + c->header_size + c->length);

  // Slice sizes from the landmarks.
  for (int i = 0; i < c->curr_slice; i++) {
    int32_t ref, start, span, landmark, size;
    ASSERT_EQ(
        cram_container_slice_info(h.fd, c.get(), i, &ref, &start, &span, &landmark, &size), 0);
    EXPECT_EQ(landmark, c->landmark[i]);
    // A slice's size is its header block plus its data blocks. Worked out from landmarks it is the
    // distance to the next one: landmarks 200 and 40000 give 39800.
    EXPECT_EQ(size, c->slices[i]->header_bytes + c->slices[i]->data_bytes);
    EXPECT_EQ(start, c->slices[i]->hdr->ref_seq_start);
  }
  int32_t x;
  EXPECT_EQ(cram_container_slice_info(h.fd, c.get(), c->curr_slice, &x, &x, &x, &x, &x), -1);

  Handle out(std::tmpfile(), CRAM_VERSION_3_0);
  ASSERT_EQ(cram_write_container(out.fd, c.get()), 0);
  EXPECT_EQ(contents(out->fp), original);

  Handle part(std::tmpfile(), CRAM_VERSION_3_0);
  // Has to come after the whole write above: it puts the data blocks into the part file and
  // releases them from the slices, so the container can then be completed just from a part file.
  ASSERT_EQ(cram_write_container_data(part.fd, c.get()), 0);
  Bytes partBytes = contents(part->fp);
  for (int i = 0; i < c->curr_slice; i++) EXPECT_EQ(c->slices[i]->block, nullptr);
  Handle joined(std::tmpfile(), CRAM_VERSION_3_0);
  // contents() left the part stream at its end, and the join reads from the current position.
  std::rewind(part->fp);
  ASSERT_EQ(cram_write_container_to(joined.fd, c.get(), nullptr, part->fp), 0);
  EXPECT_EQ(contents(joined->fp), original);

  // A part shorter than its slices' data fails.
  Handle shortJoin(std::tmpfile(), CRAM_VERSION_3_0);
  // One byte is missing from the last slice's data. The join must report this and not produce a
  // container whose length disagrees with its content. This stream is in no Handle, so the test
  // closes it.
  FILE* shortPart = streamOf(Bytes(partBytes.begin(), partBytes.end() - 1));
  EXPECT_EQ(cram_write_container_to(shortJoin.fd, c.get(), nullptr, shortPart), -1);
  std::fclose(shortPart);
}

TEST(CramSlice, ReuseRestartsOnlyASliceThatCoversThePosition) {
  Handle h(std::tmpfile(), CRAM_VERSION_3_0);
  EXPECT_EQ(cram_reuse_slice(h.fd, 2, 120), 0) << "no current container";
  ContainerPtr c(cram_new_container(10, 1));
  c->slice = cram_new_slice(CRAM_MAPPED_SLICE, 10);
  c->slice->hdr->ref_seq_id = 2;
  c->slice->hdr->ref_seq_start = 100;
  c->slice->hdr->ref_seq_span = 50;
  // The handle merely borrows the container, which c still owns. It is detached again at the end,
  // because c is destroyed before h.
  h->ctr = c.get();
  struct Case {
    int ref, pos, reused;
  };
  // The slice covers 100 to 149, as start 100 plus span 50 is the first position behind it. The
  // cases take both ends, the positions just outside them, and a position inside but on another
  // reference.
  const Case cases[] = {{2, 100, 1}, {2, 149, 1}, {2, 150, 0}, {2, 99, 0}, {3, 120, 0}};
  for (const Case& k : cases) {
    c->curr_rec = 5;
    // Put back to 5 in each round, so that a restart shows as 0 and a refusal as an untouched 5.
    c->slice->curr_rec = 5;
    EXPECT_EQ(cram_reuse_slice(h.fd, k.ref, k.pos), k.reused) << k.ref << ":" << k.pos;
    EXPECT_EQ(c->slice->curr_rec, k.reused ? 0 : 5);
    // The requested range is stored on the handle whether or not the slice is reused; its end is
    // left open at INT32_MAX.
    EXPECT_EQ(h->range.refid, k.ref);
    EXPECT_EQ(h->range.start, k.pos);
    EXPECT_EQ(h->range.end, INT32_MAX);
  }
  h->ctr = nullptr;
}

TEST(CramSeek, ForwardSeeksOnAPipeAreDoneByReading) {
  testutil::TempDir dir;
  Bytes data(200000);
  // Neighbouring bytes differ, so a seek that lands one byte off gives a different value.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 7);
  writeFile(dir.file("data"), data);
  FILE* pipe = popen(("cat '" + dir.file("data") + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // A Handle would close the stream with fclose(), but one from popen() needs pclose(), so the
  // cram_fd is set up and released by hand.
  cram_fd* fd = static_cast<cram_fd*>(std::calloc(1, sizeof(cram_fd)));
  fd->fp = pipe;
  fd->ooc = 1;
  EXPECT_EQ(cram_seek(fd, 150001, SEEK_CUR), 0);
  EXPECT_EQ(fd->ooc, 0);
  // Bytes 0 to 150000 were read and dropped, so the next one is byte 150001.
  EXPECT_EQ(std::fgetc(pipe), data[150001]);
  EXPECT_EQ(cram_seek(fd, -5, SEEK_CUR), -1) << "backwards cannot be read";
  // After the fgetc() 49998 bytes are left in the pipe, so a skip of 100000 runs out and must be
  // reported.
  EXPECT_EQ(cram_seek(fd, 100000, SEEK_CUR), -1) << "past the end";
  pclose(pipe);
  std::free(fd);

  FILE* src = streamOf(data);
  FILE* dst = std::tmpfile();
  EXPECT_EQ(cram_copy_file_range(src, dst, 0), 0);
  EXPECT_EQ(cram_copy_file_range(src, dst, 50000), 0);
  EXPECT_EQ(contents(dst), Bytes(data.begin(), data.begin() + 50000));
  // The copies go on from where the source stands. After 50000 bytes 150000 remain, so asking for
  // one more than that fails.
  EXPECT_EQ(cram_copy_file_range(src, dst, 150001), -1);
  std::fclose(src);
  std::fclose(dst);
}

}  // namespace
