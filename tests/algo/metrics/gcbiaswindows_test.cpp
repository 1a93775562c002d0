#include "algo/metrics/gcbiaswindows.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

namespace {

// Every window looked at on its own.
std::array<int64_t, 101> naiveBins(const std::string& bases, uint32_t w, uint32_t windows) {
  std::array<int64_t, 101> bins{};
  for (uint32_t i = 0; i < windows; ++i) {
    const int bin = gcWindowBin(gcWindowCount(bases.data() + i, w), w);
    if (bin >= 0) ++bins[static_cast<size_t>(bin)];
  }
  return bins;
}

// Stretches whose windows change at every base, never, or at block edges, with runs of N
// around the limit of four per window, counted in one call or in pieces as the engine feeds
// them.
TEST(GCWindowCounter, TalliesEveryWindowAsCountingItAlone) {
  std::mt19937 rng(3);
  auto randomBases = [&](size_t n, const char* alphabet, size_t size) {
    std::string s(n, 'A');
    for (char& c : s) c = alphabet[rng() % size];
    return s;
  };
  struct Case {
    const char* name;
    std::string bases;
    uint32_t w;
  };
  std::string runs;
  for (int k = 0; k < 40; ++k) runs += std::string(rng() % 300, "ACGTN"[rng() % 5]);
  std::string nearLimit = randomBases(3000, "ACGT", 4);
  for (size_t at = 100; at + 6 < nearLimit.size(); at += 250) nearLimit.replace(at, 4 + at % 3, 4 + at % 3, 'N');
  const Case cases[] = {
      {"flat", std::string(5000, 'A'), 100},
      {"all N", std::string(700, 'N'), 100},
      {"random", randomBases(5000, "ACGTN", 5), 100},
      {"runs", runs, 100},
      {"N near the limit", nearLimit, 100},
      {"period of the window", std::string(1000, 'A').replace(0, 1, "C").replace(100, 1, "C"), 100},
      {"one window", randomBases(100, "ACGTN", 5), 100},
      {"short windows", randomBases(3000, "ACGTNNNN", 8), 7},
      {"one base windows", randomBases(300, "ACGTN", 5), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t windows = static_cast<uint32_t>(c.bases.size()) - c.w + 1;
    const auto expected = naiveBins(c.bases, c.w, windows);

    GCWindowCounter counter(c.w);
    std::array<int64_t, 101> whole{};
    counter.add(c.bases.data(), windows);
    counter.drainInto(whole.data());
    EXPECT_EQ(whole, expected);

    // In pieces of odd sizes, each holding its windows' bases; drained once at the end.
    std::array<int64_t, 101> pieces{};
    for (uint32_t q = 0, size = 1; q < windows; q += size, size = size * 3 + 1) {
      const uint32_t n = std::min(size, windows - q);
      counter.add(c.bases.data() + q, n);
    }
    counter.drainInto(pieces.data());
    EXPECT_EQ(pieces, expected);
  }
}

}  // namespace
