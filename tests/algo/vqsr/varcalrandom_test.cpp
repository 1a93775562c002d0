// The recalibration's generator reproduces the published Java generator draw for draw.
#include "algo/vqsr/varcalrandom.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using JavaUtil::Random;

TEST(VarCalRandom, KnownDrawsOfSeedZero) {
  Random r(0);
  EXPECT_EQ(r.nextDouble(), 0.730967787376657);
  EXPECT_EQ(r.nextDouble(), 0.24053641567148587);

  r.setSeed(0);
  EXPECT_EQ(r.nextGaussian(), 0.8025330637390305);
  const uint64_t state = r.state;
  EXPECT_EQ(r.nextGaussian(), -0.9015460884175122);
  EXPECT_EQ(r.state, state) << "the second deviate comes from the cache";

  // setSeed drops a cached deviate: the next one is the first of the new seed.
  r.setSeed(0);
  r.nextGaussian();
  r.setSeed(0);
  EXPECT_EQ(r.nextGaussian(), 0.8025330637390305);

  r.setSeed(0);
  EXPECT_EQ(r.next(32), -1155484576);
  r.setSeed(0);
  EXPECT_EQ(r.nextLong(), -4962768465676381896LL);
}

TEST(VarCalRandom, NextLongAddsASignedLowerHalf) {
  // Find a draw whose second half is negative: it lowers the upper half by one.
  for (int64_t seed = 1; seed < 100; ++seed) {
    Random halves(seed), whole(seed);
    const int32_t hi = halves.next(32), lo = halves.next(32);
    const int64_t v = whole.nextLong();
    EXPECT_EQ(v, static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(hi)) << 32) + lo);
    if (lo < 0) {
      EXPECT_EQ(static_cast<int32_t>(static_cast<uint64_t>(v) >> 32), hi - 1);
      return;
    }
  }
  FAIL() << "no negative lower half met";
}

int64_t bits(double d) {
  int64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The integer and uniform draws are compared bit for bit through the sums of all 100000 draws of
// each kind. Gaussian deviates take a logarithm whose last bit may differ from the JDK's own
// (a different libm); the uniform draws behind them, and so the generator's state, stay exact.
TEST(VarCalRandom, MatchesTheJdkOverAHundredThousandDraws) {
  std::ifstream in(std::string(KORV_TEST_DATA) + "/vqsr/jdk_random.txt");
  ASSERT_TRUE(in) << "jdk_random.txt is made by tests/data/vqsr/make_jdk_random.sh";
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    int64_t seed, first[3], sum, x, after;
    std::string kind;
    f >> seed >> kind >> first[0] >> first[1] >> first[2] >> sum >> x >> after;
    const bool gaussian = kind == "nextGaussian";
    Random r(seed);
    uint64_t ourSum = 0, ourXor = 0;
    for (int i = 0; i < 100000; ++i) {
      int64_t v;
      if (kind == "nextInt") {
        v = r.next(32);
      } else if (kind == "nextDouble") {
        v = bits(r.nextDouble());
      } else if (kind == "nextBoolean") {
        v = r.nextBoolean() ? 1 : 0;
      } else if (kind == "nextLong") {
        v = r.nextLong();
      } else {
        v = bits(r.nextGaussian());
      }
      if (gaussian && i % 1000 == 0) {
        int64_t expected;
        ASSERT_TRUE(f >> expected);
        EXPECT_LE(std::llabs(v - expected), 2) << seed << " draw " << i << " differs by more than 2 ulps";
      } else if (!gaussian && i < 3) {
        EXPECT_EQ(v, first[i]) << seed << " " << kind << " draw " << i;
      }
      ourSum += static_cast<uint64_t>(v);
      ourXor ^= static_cast<uint64_t>(v);
    }
    if (!gaussian) {
      EXPECT_EQ(static_cast<int64_t>(ourSum), sum) << seed << " " << kind;
      EXPECT_EQ(static_cast<int64_t>(ourXor), x) << seed << " " << kind;
    }
    EXPECT_EQ(r.next(32), after) << seed << " " << kind << ": the state after the draws";
    ++lines;
  }
  EXPECT_EQ(lines, 15);
}

}  // namespace
