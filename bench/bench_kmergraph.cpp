// Kmer graph construction of simulated 400-base active regions (reference plus 2x150 reads at 30x
// and 300x, k = 10 and 25) followed by dangling-end recovery, in regions and kmers per second;
// and the best-path enumeration (K = 128) of random sequence graphs of 50 to 500 vertices. No
// peer does these steps alone; the whole assembler is timed beside its peers elsewhere. The
// peak resident size of the process is reported as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/graphpaths.h"
#include "algo/assembler/kmergraph.h"

namespace {

std::string randomBases(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
  return s;
}

double peakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

// A region: the reference, a haplotype with a SNP and a 3-base deletion, and pairs of 150-base
// reads from both with 1% sequencing errors.
struct Region {
  std::string ref;
  std::vector<std::string> reads;
  Region(int coverage, uint32_t seed) {
    std::mt19937 rng(seed);
    ref = randomBases(rng, 400);
    std::string alt = ref;
    alt[180] = alt[180] == 'A' ? 'C' : 'A';
    alt.erase(260, 3);
    const int n = coverage * 400 / 150;
    for (int i = 0; i < n; ++i) {
      const std::string& hap = i % 2 ? alt : ref;
      std::string r = hap.substr(rng() % (hap.size() - 150 + 1), 150);
      for (char& c : r)
        if (rng() % 100 == 0) c = "ACGT"[rng() % 4];
      reads.push_back(r);
    }
  }
};

void BM_KmerGraphBuild(benchmark::State& state) {
  const int coverage = static_cast<int>(state.range(0)), k = static_cast<int>(state.range(1));
  std::vector<Region> regions;
  for (uint32_t s = 0; s < 8; ++s) regions.emplace_back(coverage, 100 + s);
  int64_t kmers = 0, built = 0;
  size_t next = 0;
  for (auto _ : state) {
    const Region& r = regions[next++ % regions.size()];
    KMerFactory factory;
    KmerGraphBuilder b(k, 1, &factory, false, false);
    b.input.minKmerSize = k;
    b.input.addSequence("ref", "XXX_UNNAMED_XXX", r.ref.c_str(), 0, 400, 1, true);
    for (const std::string& s : r.reads)
      b.input.addSequence("read", "S", s.c_str(), 0, 150, 1, false);
    int32_t counter = 0;
    std::unique_ptr<GRAPH::SeqKmerGraph> g(GRAPH::SeqKmerGraph::build(b, &counter, 0));
    if (g) {
      g->recoverDanglingTails(2, 4, factory);
      g->recoverDanglingHeads(2, 4, factory);
      ++built;
    }
    kmers += (400 - k + 1) + static_cast<int64_t>(r.reads.size()) * (150 - k + 1);
    benchmark::DoNotOptimize(g.get());
  }
  state.counters["regions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["kmers/s"] = benchmark::Counter(static_cast<double>(kmers), benchmark::Counter::kIsRate);
  state.counters["built"] = static_cast<double>(built) / static_cast<double>(state.iterations());
  state.counters["peakRSS_MiB"] = peakRssMiB();
}
BENCHMARK(BM_KmerGraphBuild)->Args({30, 10})->Args({30, 25})->Args({300, 10})->Args({300, 25});

// A random sequence graph: a reference chain of n/2 vertices and side branches that rejoin it.
std::unique_ptr<GRAPH::SeqGraph> randomSeqGraph(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  auto g = std::make_unique<GRAPH::SeqGraph>(25, nullptr);
  std::vector<GRAPH::SeqGraph::vertex> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(g->addVertex());
    g->data(v.back()).sequence = randomBases(rng, 1 + rng() % 20);
  }
  const int nRef = n / 2;
  for (int i = 0; i + 1 < nRef; ++i) g->addEdge(v[i], v[i + 1], GRAPH::SimpleEdge(true, 1 + rng() % 30));
  for (int i = nRef; i < n; ++i) {
    int from = static_cast<int>(rng() % (nRef - 2));
    int to = from + 1 + static_cast<int>(rng() % std::min(10, nRef - 1 - from));
    g->addEdge(v[from], v[i], GRAPH::SimpleEdge(false, rng() % 10));
    g->addEdge(v[i], v[to], GRAPH::SimpleEdge(false, rng() % 10));
  }
  return g;
}

void BM_FindBestPaths(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto g = randomSeqGraph(n, 7 + n);
  std::vector<GRAPH::GraphPath> paths;
  for (auto _ : state) {
    GRAPH::findBestPaths(*g, 128, paths, false);
    benchmark::DoNotOptimize(paths.data());
  }
  state.counters["graphs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["paths"] = static_cast<double>(paths.size());
  state.counters["peakRSS_MiB"] = peakRssMiB();
}
BENCHMARK(BM_FindBestPaths)->Arg(50)->Arg(150)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
