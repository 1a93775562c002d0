// Set-up cost of a long --interval list: RegionResolver::resolveList over N comma-separated
// regions (100 to 100,000, about an exome's targets) against a human-sized dictionary, and
// against one that also holds a name with commas, the case that makes the list cut more than one
// way. Time per region should stay flat as N grows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "readdata/regionresolver.h"

namespace {

const std::vector<Contig>& dictionary(bool commaName) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int i = 1; i <= 22; ++i) v.push_back("chr" + std::to_string(i));
    for (const char* s : {"chrX", "chrY", "chrM", "HLA-A*01:01:01:01", "chrUn,merged,1"}) v.push_back(s);
    return v;
  }();
  static const std::vector<Contig> plain = [] {
    std::vector<Contig> v;
    for (size_t i = 0; i + 1 < names.size(); ++i) v.push_back(Contig{names[i].c_str(), 0, 200000000});
    return v;
  }();
  static const std::vector<Contig> withComma = [] {
    std::vector<Contig> v = plain;
    v.push_back(Contig{names.back().c_str(), 0, 1000});
    return v;
  }();
  return commaName ? withComma : plain;
}

// Targets of 150 bases every 1,000 bases, spread over chr1..chr22 in order.
std::string targets(size_t n) {
  std::string text;
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) text += ',';
    const size_t start = 1 + (k / 22) * 1000;
    text += "chr" + std::to_string(1 + k % 22) + ':' + std::to_string(start) + '-' + std::to_string(start + 149);
  }
  return text;
}

void BM_ResolveList(benchmark::State& state) {
  const RegionResolver resolver(dictionary(state.range(1) != 0));
  const std::string text = targets(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<Interval> found;
    std::string cause;
    if (!resolver.resolveList(text, &found, &cause)) state.SkipWithError(cause.c_str());
    benchmark::DoNotOptimize(found.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ResolveList)
    ->ArgsProduct({{100, 1000, 10000, 100000}, {0, 1}})
    ->ArgNames({"regions", "comma_name"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
