#include "readdata/cram/rANS_static.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

Bytes compress(const Bytes& in, int order) {
  unsigned int size = 0;
  Buffer out(rans_compress(in.data(), static_cast<unsigned int>(in.size()), &size, order));
  if (!out) return {};
  return Bytes(out.get(), out.get() + size);
}

// Decodes and reports whether the stream was accepted; `out` holds the bytes when it was.
bool uncompress(const Bytes& in, Bytes* out) {
  unsigned int size = 0;
  Buffer buf(rans_uncompress(in.data(), static_cast<unsigned int>(in.size()), &size));
  if (!buf) return false;
  out->assign(buf.get(), buf.get() + size);
  return true;
}

uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

void setLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (unsigned char& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

// Mostly small values with a long tail, like quality scores or base calls.
Bytes skewedBytes(std::mt19937& rng, size_t n) {
  std::geometric_distribution<int> geo(0.3);
  Bytes b(n);
  for (unsigned char& c : b) c = static_cast<unsigned char>(std::min(geo(rng), 255));
  return b;
}

// Runs of one value, switching between a handful of values: strong order-1 structure.
Bytes runBytes(std::mt19937& rng, size_t n) {
  static const unsigned char values[] = {'A', 'C', 'G', 'T', 0, 255};
  Bytes b;
  while (b.size() < n) {
    unsigned char v = values[rng() % 6];
    size_t len = 1 + rng() % 40;
    for (size_t i = 0; i < len && b.size() < n; i++) b.push_back(v);
  }
  return b;
}

TEST(Rans, FourByteExampleGetsFrequencies3071And1024) {
  Bytes in = {7, 7, 9, 7};
  Bytes z = compress(in, 0);
  ASSERT_GE(z.size(), 9u + 6u + 16u);
  EXPECT_EQ(z[0], 0);
  EXPECT_EQ(le32(z, 1), z.size() - 9);
  EXPECT_EQ(le32(z, 5), 4u);
  // 7 with 3071 in two bytes, 9 (whose predecessor 8 is absent) with 1024, then the end.
  Bytes table(z.begin() + 9, z.begin() + 15);
  EXPECT_EQ(table, (Bytes{7, 0x8b, 0xff, 9, 0x84, 0x00}));
  EXPECT_EQ(z[15], 0);
  Bytes back;
  ASSERT_TRUE(uncompress(z, &back));
  EXPECT_EQ(back, in);
}

TEST(Rans, SingleValueTakesTheWholeScaleMinusOne) {
  Bytes in(1000, 'q');
  Bytes z = compress(in, 0);
  ASSERT_GE(z.size(), 13u);
  EXPECT_EQ(Bytes(z.begin() + 9, z.begin() + 13), (Bytes{'q', 0x8f, 0xff, 0}));
  Bytes back;
  ASSERT_TRUE(uncompress(z, &back));
  EXPECT_EQ(back, in);
}

TEST(Rans, OrderOneFallsBackToOrderZeroBelowFourBytes) {
  Bytes in = {'x', 'y', 'x'};
  Bytes z = compress(in, 1);
  ASSERT_FALSE(z.empty());
  EXPECT_EQ(z[0], 0);
  Bytes back;
  ASSERT_TRUE(uncompress(z, &back));
  EXPECT_EQ(back, in);
}

TEST(Rans, RoundTripsEveryShapeOfInputInBothOrders) {
  std::mt19937 rng(77);
  struct Case {
    std::string name;
    Bytes data;
  };
  std::vector<Case> cases;
  for (size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 255, 1000, 65536, 300001})
    cases.push_back({"random " + std::to_string(n), randomBytes(rng, n)});
  for (size_t n : {4, 17, 5000, 250003})
    cases.push_back({"skewed " + std::to_string(n), skewedBytes(rng, n)});
  for (size_t n : {5, 99, 100000}) cases.push_back({"runs " + std::to_string(n), runBytes(rng, n)});
  Bytes every;
  for (int round = 0; round < 3; round++)
    for (int v = 0; v < 256; v++) every.push_back(static_cast<unsigned char>(v));
  cases.push_back({"every byte value", every});
  cases.push_back({"zeros", Bytes(4097, 0)});
  cases.push_back({"top value", Bytes(10, 255)});
  // One frequent value and one that occurs once in a long input: the rare one is rounded up
  // to frequency 1, the frequent one gives up the difference.
  Bytes rare(200000, 'a');
  rare[123457] = 'b';
  cases.push_back({"one rare value", rare});

  for (const Case& c : cases) {
    for (int order : {0, 1}) {
      SCOPED_TRACE(c.name + ", order " + std::to_string(order));
      Bytes z = compress(c.data, order);
      ASSERT_FALSE(z.empty());
      EXPECT_EQ(le32(z, 1), z.size() - 9);
      EXPECT_EQ(le32(z, 5), c.data.size());
      EXPECT_EQ(z[0], order == 1 && c.data.size() >= 4 ? 1 : 0);
      Bytes back;
      ASSERT_TRUE(uncompress(z, &back));
      EXPECT_EQ(back, c.data);
    }
  }
}

TEST(Rans, CompressesSkewedDataWellAndOrderOneFindsContext) {
  std::mt19937 rng(5);
  Bytes skewed = skewedBytes(rng, 100000);
  Bytes runs = runBytes(rng, 100000);
  EXPECT_LT(compress(skewed, 0).size(), skewed.size() / 2);
  EXPECT_LT(compress(runs, 1).size(), compress(runs, 0).size() / 2);
}

TEST(Rans, RefusesMalformedPrefixesAndTables) {
  std::mt19937 rng(11);
  Bytes data = skewedBytes(rng, 3000);
  Bytes z0 = compress(data, 0);
  Bytes z1 = compress(data, 1);
  ASSERT_FALSE(z0.empty());
  ASSERT_FALSE(z1.empty());

  // An order-0 table whose frequencies add up to 4096 (the limit is 4095): 'a' and 'b' with
  // 2048 each; 'b' follows its predecessor, so a run byte of 0 comes after it.
  Bytes overfull = {0, 0, 0, 0, 0, 4, 0, 0, 0, 'a', 0x88, 0x00, 'b', 0, 0x88, 0x00, 0};
  for (int s = 0; s < 4; s++) overfull.insert(overfull.end(), {0, 0, 0x80, 0});
  setLe32(overfull, 1, static_cast<uint32_t>(overfull.size() - 9));

  struct Case {
    const char* name;
    Bytes stream;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"order-0 stream as it was made", z0, true},
      {"order-1 stream as it was made", z1, true},
      {"order byte 2", z1, false},
      {"compressed length one short", z0, false},
      {"compressed length one long", z1, false},
      {"shorter than the prefix", Bytes(z0.begin(), z0.begin() + 8), false},
      {"order-0 table over the scale", overfull, false},
      {"prefix and table only", Bytes(z0.begin(), z0.begin() + 20), false},
  };
  cases[2].stream[0] = 2;
  setLe32(cases[3].stream, 1, static_cast<uint32_t>(cases[3].stream.size() - 10));
  setLe32(cases[4].stream, 1, static_cast<uint32_t>(cases[4].stream.size() - 8));
  setLe32(cases[7].stream, 1, 11);

  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(uncompress(c.stream, &out), c.accepted) << c.name;
  }
}

// Every cut of a valid stream, with its length field made to agree so that only the bounds
// of the rANS bytes and tables can refuse it.
TEST(Rans, RefusesEveryTruncation) {
  std::mt19937 rng(3);
  for (int order : {0, 1}) {
    Bytes data = skewedBytes(rng, 2000);
    Bytes z = compress(data, order);
    ASSERT_FALSE(z.empty());
    for (size_t cut = 9; cut < z.size(); cut++) {
      Bytes t(z.begin(), z.begin() + cut);
      setLe32(t, 1, static_cast<uint32_t>(cut - 9));
      Bytes out;
      EXPECT_FALSE(uncompress(t, &out)) << "order " << order << " cut at " << cut;
    }
  }
}

// Random damage anywhere but the uncompressed length (which only sizes the output): the
// decoder either refuses the stream or returns exactly that many bytes, and never reads or
// writes outside its buffers (the sanitizer build checks that part).
TEST(Rans, SurvivesRandomCorruption) {
  std::mt19937 rng(2024);
  std::vector<Bytes> streams;
  for (int order : {0, 1}) {
    streams.push_back(compress(skewedBytes(rng, 5000), order));
    streams.push_back(compress(runBytes(rng, 5000), order));
    streams.push_back(compress(randomBytes(rng, 700), order));
  }
  int refused = 0;
  for (int iter = 0; iter < 3000; iter++) {
    Bytes z = streams[iter % streams.size()];
    uint32_t n = le32(z, 5);
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; f++) {
      size_t at = rng() % z.size();
      if (at >= 5 && at < 9) continue;
      z[at] = static_cast<unsigned char>(rng());
    }
    // Now and then also cut the tail, keeping the length field consistent.
    if (iter % 7 == 0 && z.size() > 20) {
      z.resize(z.size() - 1 - rng() % 10);
      setLe32(z, 1, static_cast<uint32_t>(z.size() - 9));
    }
    Bytes out;
    if (!uncompress(z, &out)) {
      refused++;
      continue;
    }
    ASSERT_EQ(out.size(), n) << "iteration " << iter;
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
