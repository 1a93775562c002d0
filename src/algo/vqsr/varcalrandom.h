// JavaUtil::Random: the recalibration's random source, a 48-bit linear congruential generator
// whose draws match the widely used Java library generator, so that a run is reproducible from
// its seed alone. One generator serves one thread at a time; there is no locking.
#pragma once

#include <cmath>
#include <cstdint>

namespace JavaUtil {

class Random {
 public:
  explicit Random(int64_t seed = 0) { setSeed(seed); }

  void setSeed(int64_t seed) {
    state = (static_cast<uint64_t>(seed) ^ kMultiplier) & kMask;
    gaussianCached = false;
  }

  // The top `bits` bits of the new 48-bit state, as a signed 32-bit value.
  int32_t next(int bits) {
    state = (state * kMultiplier + kIncrement) & kMask;
    return static_cast<int32_t>(static_cast<int64_t>(state >> (48 - bits)));
  }

  double nextDouble() {
    const int64_t hi = static_cast<int64_t>(next(26)) << 27;
    return static_cast<double>(hi + next(27)) * 0x1.0p-53;
  }

  bool nextBoolean() { return next(1) != 0; }

  int64_t nextLong() {
    // The second half is added signed: a negative one lowers the upper half by one.
    const int64_t hi = static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(next(32))) << 32);
    return hi + static_cast<int64_t>(next(32));
  }

  // Polar method; the second deviate of each pair is cached.
  double nextGaussian() {
    if (gaussianCached) {
      gaussianCached = false;
      return cachedGaussian;
    }
    double a, b, s;
    do {
      a = 2 * nextDouble() - 1;
      b = 2 * nextDouble() - 1;
      s = a * a + b * b;
    } while (s >= 1 || s == 0);
    const double m = std::sqrt(-2 * std::log(s) / s);
    cachedGaussian = b * m;
    gaussianCached = true;
    return a * m;
  }

  // An index in [0, n) for the shuffles.
  int nextIndex(int n) { return static_cast<int>(nextDouble() * n) % n; }

  uint64_t state = 0;
  bool gaussianCached = false;
  double cachedGaussian = 0;

 private:
  static constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
  static constexpr uint64_t kIncrement = 0xBULL;
  static constexpr uint64_t kMask = (1ULL << 48) - 1;
};

}  // namespace JavaUtil
