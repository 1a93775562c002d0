// The routes of the CRC-32 on 64 KiB buffers, the size of a BGZF block: zlib alone, the
// carry-less-multiplication folding routine (fresh CRCs) and the table-driven CRC object
// (continued CRCs).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "readdata/crc32dispatch.h"
#include "readdata/crc32dispatch_internal.h"

namespace {

constexpr uint32_t kBlock = 64 * 1024;

const std::vector<unsigned char>& block() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> bytes(kBlock);
    std::mt19937 rng(1);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
    return bytes;
  }();
  return data;
}

void BM_Zlib(benchmark::State& state) {
  const unsigned char* data = block().data();
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, data, kBlock));
  state.SetBytesProcessed(state.iterations() * kBlock);
}

void BM_Folding(benchmark::State& state) {
  const unsigned char* data = block().data();
  for (auto _ : state) benchmark::DoNotOptimize(crc32_dispatch_with(1, 0, data, kBlock));
  state.SetBytesProcessed(state.iterations() * kBlock);
}

void BM_CrcObject(benchmark::State& state) {
  const unsigned char* data = block().data();
  for (auto _ : state) benchmark::DoNotOptimize(crc32_dispatch_with(0, 0, data, kBlock));
  state.SetBytesProcessed(state.iterations() * kBlock);
}

// What the BGZF writer gets on this machine.
void BM_Dispatch(benchmark::State& state) {
  const unsigned char* data = block().data();
  for (auto _ : state) benchmark::DoNotOptimize(crc32_dispatch(0, data, kBlock));
  state.SetBytesProcessed(state.iterations() * kBlock);
}

BENCHMARK(BM_Zlib);
BENCHMARK(BM_Folding);
BENCHMARK(BM_CrcObject);
BENCHMARK(BM_Dispatch);

}  // namespace

BENCHMARK_MAIN();
