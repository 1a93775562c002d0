// The table-driven log10(10^a + 10^b) against the direct formula with two powers and a
// logarithm, on pairs whose gaps spread over 0 .. 10 (a fifth beyond the table's cut-off).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/log10.h"

namespace {

constexpr int kPairs = 4096;

// Pair i sits in slots 2i and 2i + 1 of one flat vector. The fixed seed and the draws in double
// give the float and double benches the same pairs up to rounding.
template <typename T>
const std::vector<T>& pairs() {
  static const std::vector<T> data = [] {
    std::vector<T> v(2 * kPairs);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> base(-30.0, 0.0);
    std::uniform_real_distribution<double> gap(0.0, 10.0);
    for (int i = 0; i < kPairs; ++i) {
      const double a = base(rng);
      v[2 * i] = static_cast<T>(a);
      // Odd pairs put the second value below the first, even pairs above, so the larger argument
      // comes on either side: with a = -5 and a gap of 3, an even i stores -2 and an odd i -8.
      v[2 * i + 1] = static_cast<T>(i & 1 ? a - gap(rng) : a + gap(rng));
    }
    return v;
  }();
  return data;
}

void BM_Log10AddApprox(benchmark::State& state) {
  const double* p = pairs<double>().data();
  for (auto _ : state) {
    double sum = 0;
    for (int i = 0; i < kPairs; ++i) sum += log10AddApprox(p[2 * i], p[2 * i + 1]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

void BM_Log10AddApproxF(benchmark::State& state) {
  const float* p = pairs<float>().data();
  for (auto _ : state) {
    float sum = 0;
    for (int i = 0; i < kPairs; ++i) sum += log10AddApproxF(p[2 * i], p[2 * i + 1]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

void BM_Log10AddExact(benchmark::State& state) {
  const double* p = pairs<double>().data();
  for (auto _ : state) {
    double sum = 0;
    // Inputs stay above about -40, and 10^-40 is still a normal double, so neither power
    // underflows.
    for (int i = 0; i < kPairs; ++i)
      sum += std::log10(std::pow(10.0, p[2 * i]) + std::pow(10.0, p[2 * i + 1]));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

// A dependent chain, as in a forward recursion: each sum feeds the next, so latency counts.
void BM_Log10AddApproxChain(benchmark::State& state) {
  const double* p = pairs<double>().data();
  for (auto _ : state) {
    double acc = -INFINITY;
    // Only the first value of each pair is used. Taking off 0.5 scales the running sum by about
    // 0.316 a step, so with inputs up to 0 it settles below about -0.33 instead of growing with
    // the chain's length.
    for (int i = 0; i < kPairs; ++i) acc = log10AddApprox(acc, p[2 * i]) - 0.5;
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

void BM_Log10AddExactChain(benchmark::State& state) {
  const double* p = pairs<double>().data();
  for (auto _ : state) {
    // The log10 of zero: its power is 0, so the first step yields the first input less 0.5.
    double acc = -INFINITY;
    for (int i = 0; i < kPairs; ++i)
      acc = std::log10(std::pow(10.0, acc) + std::pow(10.0, p[2 * i])) - 0.5;
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

BENCHMARK(BM_Log10AddApprox);
BENCHMARK(BM_Log10AddApproxF);
BENCHMARK(BM_Log10AddExact);
BENCHMARK(BM_Log10AddApproxChain);
BENCHMARK(BM_Log10AddExactChain);

}  // namespace

BENCHMARK_MAIN();
