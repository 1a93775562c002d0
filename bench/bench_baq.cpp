// Base alignment quality of 150-base reads against their reference windows (the read plus 3
// bases on each side), as recalibration computes it for every read with an event: reads with a
// few mismatches and, in a quarter of them, a short insertion or deletion.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "algo/readproc/baq.h"

namespace {

constexpr int kReadLength = 150;
constexpr int kReads = 1024;

uint64_t nextRandom(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

struct Pair {
  std::string ref, query;
  std::vector<uint8_t> quals;
};

std::vector<Pair> makePairs() {
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto base = [&] { return "ACGT"[nextRandom(seed) % 4]; };
  std::vector<Pair> pairs(kReads);
  for (int n = 0; n < kReads; ++n) {
    Pair& p = pairs[static_cast<size_t>(n)];
    const int indel = n % 4 == 0 ? static_cast<int>(nextRandom(seed) % 5) - 2 : 0;
    const int core = kReadLength + (indel < 0 ? -indel : 0);
    std::string genome;
    for (int i = 0; i < core + 6; ++i) genome += base();
    p.ref = genome;
    p.query = genome.substr(3, static_cast<size_t>(core));
    if (indel > 0) {
      p.query.insert(static_cast<size_t>(kReadLength / 2), static_cast<size_t>(indel), 'A');
      p.query.resize(kReadLength);
    } else if (indel < 0) {
      p.query.erase(static_cast<size_t>(kReadLength / 2), static_cast<size_t>(-indel));
    }
    for (int k = 0; k < 3; ++k) p.query[nextRandom(seed) % p.query.size()] = base();
    for (size_t i = 0; i < p.query.size(); ++i) {
      p.quals.push_back(static_cast<uint8_t>(2 + nextRandom(seed) % 40));
    }
  }
  return pairs;
}

void BM_Baq150(benchmark::State& state) {
  const std::vector<Pair> pairs = makePairs();
  Baq model;
  std::vector<int32_t> states(kReadLength + 8);
  std::vector<uint8_t> baq(kReadLength + 8);
  size_t n = 0;
  for (auto _ : state) {
    const Pair& p = pairs[n++ % pairs.size()];
    model.computeBaq(p.ref.data(), static_cast<int>(p.ref.size()), p.query.data(),
                     static_cast<int>(p.query.size()), p.quals.data(), states.data(), baq.data());
    benchmark::DoNotOptimize(baq.data());
    benchmark::ClobberMemory();
  }
  state.counters["reads/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Baq150);

}  // namespace

BENCHMARK_MAIN();
