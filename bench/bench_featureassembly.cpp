// FeatureGraphAssembler::assemble on simulated 300-base active regions (two haplotypes with
// planted SNPs and indels, 2x150 reads with 0.2-0.5 % errors) at 100x, 1,000x and 5,000x, in
// regions per second. The peak resident size of the process is reported as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

#include "../tests/algo/assembler/featuregraphsim.h"
#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/featuregraph.h"
#include "algo/assembler/haplotype.h"

namespace {

double peakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

constexpr int kRegions = 8;

void BM_FeatureGraphAssemble(benchmark::State& state) {
  const int depth = int(state.range(0));
  std::vector<std::unique_ptr<fgsim::SimRegion>> regions;
  for (int i = 0; i < kRegions; ++i) {
    regions.push_back(std::make_unique<fgsim::SimRegion>());
    fgsim::simulate(*regions.back(), uint64_t(i) + 100, 300, depth);
  }
  FeatureGraphSettings settings;
  size_t haplotypes = 0;
  for (auto _ : state) {
    for (const auto& s : regions) {
      Haplotype ref(s->ref.c_str(), s->ref.size(), true);
      ref.location.end = int32_t(s->ref.size());
      ref.location.contigName = "chr1";
      AssemblyResultSet set;
      FeatureGraphAssembler(&settings, 0).assemble(ref, s->clips, set);
      haplotypes += set.haplotypes.size();
    }
  }
  benchmark::DoNotOptimize(haplotypes);
  state.counters["regions_per_s"] =
      benchmark::Counter(double(state.iterations()) * kRegions, benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_FeatureGraphAssemble)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
