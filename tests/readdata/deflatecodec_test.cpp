#include "readdata/deflatecodec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Bytes drawn from the first `alphabet` values, each repeated a random 1..maxRun times.
Bytes runs(size_t n, int alphabet, int maxRun, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    unsigned char c = static_cast<unsigned char>(rng() % alphabet);
    size_t r = 1 + rng() % maxRun;
    for (size_t i = 0; i < r && out.size() < n; i++) out.push_back(c);
  }
  return out;
}

Bytes repeated(size_t n, unsigned char c) { return Bytes(n, c); }

// Bytes from 200 values: the first 16 common, the rest together drawn with probability
// `rare`. The rarer they are, the longer their codes, so each case writes its literals in
// batches of another size.
Bytes mixture(size_t n, double rare, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Bytes out(n);
  for (unsigned char& c : out)
    c = static_cast<unsigned char>(u(rng) < rare ? 16 + rng() % 184 : rng() % 16);
  return out;
}

// Inflated by zlib, which knows nothing of the encoder: the bytes, or a note of the failure.
bool inflateGzip(const Bytes& gz, Bytes* out) {
  z_stream s{};
  if (inflateInit2(&s, 31) != Z_OK) return false;
  out->assign(out->capacity() + 1, 0);
  std::vector<unsigned char> buf(1 << 20);
  s.next_in = const_cast<unsigned char*>(gz.data());
  s.avail_in = static_cast<uInt>(gz.size());
  out->clear();
  int r;
  do {
    s.next_out = buf.data();
    s.avail_out = static_cast<uInt>(buf.size());
    r = inflate(&s, Z_NO_FLUSH);
    out->insert(out->end(), buf.data(), s.next_out);
  } while (r == Z_OK);
  bool whole = r == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  return whole;
}

TEST(RunLengthDeflate, PlannedMemberIsExactAndInflatesToTheInput) {
  struct Case {
    const char* name;
    Bytes data;
  };
  Bytes shortRuns;
  for (int r : {1, 2, 3, 4, 257, 258, 259, 260, 261, 516, 517}) {
    Bytes one = repeated(static_cast<size_t>(r), static_cast<unsigned char>(r));
    shortRuns.insert(shortRuns.end(), one.begin(), one.end());
  }
  Bytes across = repeated(RunLengthDeflate::kBlockBytes + 10, 'A');  // a run over a block end
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {42}},
      {"short block, fixed codes", {0x96, 0xca, 0x26, 0x5d, 0x2d, 0x22, 0x95, 0xca, 0x02, 0xe9,
                                    0xde, 0xdd, 0xd6, 0xf4, 0xed, 0xed, 0xfc, 0x69, 0x18, 0x00}},
      {"run lengths around the match limits", shortRuns},
      {"one long run", repeated(300000, 7)},
      {"run across blocks", across},
      {"qualities: 22 symbols, few runs", runs(300000, 22, 1, 1)},
      {"flags: 4 symbols in runs", runs(200000, 4, 40, 2)},
      {"random bytes (stored)", runs(150000, 256, 1, 3)},
      {"200 values, codes of 7 and 8 bits", mixture(200000, 184.0 / 200, 4)},
      {"rare values, codes of about 11 bits", mixture(200000, 0.1, 5)},
      {"rarer values, codes of about 13 bits", mixture(400000, 0.03, 6)},
      {"two symbols, deep code", [] {
         // Frequencies growing like Fibonacci numbers force a code deeper than 15 bits.
         Bytes b;
         uint64_t f0 = 1, f1 = 1;
         for (int s = 0; s < 24; s++) {
           for (uint64_t i = 0; i < f0; i++) b.push_back(static_cast<unsigned char>(s * 2 + (i & 1) * 0));
           uint64_t f2 = f0 + f1;
           f0 = f1;
           f1 = f2;
         }
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunLengthDeflate rle;
    size_t planned = rle.plan(c.data.data(), c.data.size());
    Bytes gz(planned + 16);
    uint32_t crc = static_cast<uint32_t>(crc32(0, c.data.data(), static_cast<uInt>(c.data.size())));
    ASSERT_EQ(rle.write(gz.data(), planned - 1, crc), 0u) << "a buffer one byte short is refused";
    ASSERT_EQ(rle.write(gz.data(), gz.size(), crc), planned);
    gz.resize(planned);
    Bytes back;
    ASSERT_TRUE(inflateGzip(gz, &back));
    EXPECT_TRUE(back == c.data);
    // And by the whole-buffer inflater that reads CRAM blocks.
    Bytes whole(c.data.size() + 1);
    EXPECT_TRUE(inflate_whole_stream(gz.data(), gz.size(), whole.data(), c.data.size()));
    // Never much worse than zlib's own run-length strategy.
    size_t zcap = c.data.size() + c.data.size() / 50 + 1024;
    Bytes z(zcap);
    z_stream s{};
    ASSERT_EQ(deflateInit2(&s, 1, Z_DEFLATED, 31, 9, Z_RLE), Z_OK);
    s.next_in = const_cast<unsigned char*>(c.data.data());
    s.avail_in = static_cast<uInt>(c.data.size());
    s.next_out = z.data();
    s.avail_out = static_cast<uInt>(z.size());
    ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    EXPECT_LE(planned, s.total_out + s.total_out / 50 + 64 * (c.data.size() / RunLengthDeflate::kBlockBytes + 1));
    deflateEnd(&s);
  }
}

}  // namespace
