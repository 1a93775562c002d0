// rANS throughput in MB/s of input (encode) and output (decode), orders 0 and 1, on 1 MiB of
// quality-like bytes: a skewed alphabet of about 40 values with runs, the kind of block the
// CRAM writer hands to the codec most often.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "readdata/cram/rANS_static.h"

namespace {

constexpr unsigned int kSize = 1 << 20;

const std::vector<unsigned char>& qualities() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> q(kSize);
    std::mt19937 rng(42);
    std::geometric_distribution<int> drop(0.25);
    unsigned char last = 'I';
    for (unsigned char& c : q) {
      if (rng() % 4 == 0) last = static_cast<unsigned char>('I' - std::min(drop(rng), 39));
      c = last;
    }
    return q;
  }();
  return data;
}

void BM_Encode(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  const std::vector<unsigned char>& in = qualities();
  for (auto _ : state) {
    unsigned int size = 0;
    unsigned char* out = rans_compress(in.data(), kSize, &size, order);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_Decode(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  const std::vector<unsigned char>& in = qualities();
  unsigned int zsize = 0;
  unsigned char* z = rans_compress(in.data(), kSize, &zsize, order);
  if (!z) {
    state.SkipWithError("compression failed");
    return;
  }
  for (auto _ : state) {
    unsigned int size = 0;
    unsigned char* out = rans_uncompress(z, zsize, &size);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
  state.counters["ratio"] = static_cast<double>(kSize) / zsize;
  std::free(z);
}

}  // namespace

BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
