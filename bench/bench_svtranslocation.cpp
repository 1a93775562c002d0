// The structural-variant caller's translocation partner search over 4000 split-read breakpoints
// (2000 junctions read from both sides, on two contigs), one job per breakpoint, with no pool and
// with pools of 2, 4 and 8 threads: points searched per second. No peer searches partners this
// way; the whole caller is timed beside delly in the closing notes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "algo/onco/svevidence.h"
#include "algo/onco/svtranslocation.h"
#include "driver/threadcoop.h"

namespace {

std::string randomBases(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
  return s;
}

PointMap makePoints() {
  std::mt19937 rng(5);
  PointMap points;
  for (uint32_t i = 0; i < 2000; ++i) {
    const std::string x = randomBases(rng, 60), y = randomBases(rng, 60);
    PointMu p, q;
    p.pos = 1000 + 500 * i;
    p.side = 'R';
    p.ref = x;
    p.alt = y;
    q.pos = 700 + 500 * i;
    q.side = 'L';
    q.ref = y;
    q.alt = x;
    p.rct = q.rct = 8;
    p.tmapq = q.tmapq = 480;
    points["chr1"].push_back(p);
    points["chr2"].push_back(q);
  }
  prepareJunctionKmers(points, 40, 3);
  return points;
}

void BM_TranslocationSearch(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  PointMap points = makePoints();
  PMUGroups groups;
  TranslocationSearch s;
  s.points = &points;
  s.groups = &groups;
  size_t found = 0;
  for (auto _ : state) {
    BreakendPairMap results;
    if (threads == 0) {
      searchTranslocationPartners(nullptr, s, results, false);
    } else {
      thread_coop pool;
      for (int i = 1; i < threads; ++i) pool.spawn([] {});
      pool.spawn([&] { searchTranslocationPartners(&pool, s, results, false); });
      pool.joinAll();
    }
    found = results["chr1"].size();
  }
  state.counters["pairs"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * 4000);
}
BENCHMARK(BM_TranslocationSearch)->Arg(0)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
