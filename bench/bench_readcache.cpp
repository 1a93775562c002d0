// Read cache throughput in reads served per second over a whole BAM file on one thread, walked
// as the walker does (steps of 1000 bases, then the reads without coordinates in batches of
// 100000), over one input and over the same reads split into two inputs by read group. Beside
// it, `samtools view -c` on the same file for scale (it includes the process start-up).
//
// The input is tests/data/sample.bam with every record repeated 50 times under new names,
// about 313,000 reads, written with its index under /tmp at start-up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace {

const char* kDir = "/tmp/bench_readcache";
constexpr int kCopies = 50;
constexpr uint32_t kStep = 1000;

std::string sourceBam() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../tests/data/sample.bam";
}
std::string bigBam() { return std::string(kDir) + "/big.bam"; }
std::string splitBam(int i) { return std::string(kDir) + "/big_rg" + std::to_string(i) + ".bam"; }

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "set-up failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Copies of one record sit next to each other, so the file stays sorted by position.
void generateInputs() {
  static bool done = false;
  if (done) return;
  done = true;
  shell(std::string("mkdir -p ") + kDir);
  shell("samtools view -h '" + sourceBam() +
        "' | awk -v copies=" + std::to_string(kCopies) +
        " 'BEGIN { OFS = \"\\t\" } /^@/ { print; next }"
        " { name = $1; for (k = 0; k < copies; k++) { $1 = name \"_\" k; print } }'"
        " | samtools view -b -o '" + bigBam() + "' - && samtools index '" + bigBam() + "'");
  for (int i = 1; i <= 2; ++i) {
    shell("samtools view -b -r rg" + std::to_string(i) + " -o '" + splitBam(i) + "' '" +
          bigBam() + "' && samtools index '" + splitBam(i) + "'");
  }
}

// Walks every contig step by step, asking for each step's reads, then the unmapped batches.
uint64_t walk(ReadCache& cache) {
  std::list<Read*> out;
  for (const Contig& c : cache.header.contigs) {
    cache.setContig(c.name);
    for (uint32_t p = 0; p < c.length; p += kStep) {
      uint32_t stepEnd = std::min(p + kStep, c.length);
      cache.advance(p, stepEnd);
      out.clear();
      cache.getReads(p, stepEnd, 0, out);
      benchmark::DoNotOptimize(out.size());
    }
  }
  cache.setContig("NO_COOR");
  while (cache.fetchUnmapped(100000) != 0) {
  }
  return cache.readsLoaded;
}

// Argument: number of inputs (1: the whole file, 2: split by read group).
void BM_ReadCacheWalk(benchmark::State& state) {
  generateInputs();
  std::vector<std::string> paths;
  if (state.range(0) == 1) {
    paths.push_back(bigBam());
  } else {
    paths = {splitBam(1), splitBam(2)};
  }
  uint64_t reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> handles;
    for (const std::string& p : paths) {
      owned.push_back(BAMHandle::create(p.c_str(), nullptr, true));
      handles.push_back(owned.back().get());
    }
    auto cache = std::make_unique<ReadCache>(handles);
    state.ResumeTiming();
    reads += walk(*cache);
    state.PauseTiming();
    cache.reset();
    owned.clear();
    state.ResumeTiming();
  }
  state.counters["reads/s"] = benchmark::Counter(static_cast<double>(reads),
                                                 benchmark::Counter::kIsRate);
  state.counters["reads"] = static_cast<double>(reads / state.iterations());
}
BENCHMARK(BM_ReadCacheWalk)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference point: samtools counting the records of the same file.
void BM_SamtoolsViewCount(benchmark::State& state) {
  generateInputs();
  const std::string cmd = "samtools view -c '" + bigBam() + "' > /dev/null";
  uint64_t reads = 0;
  FILE* f = popen(("samtools view -c '" + bigBam() + "'").c_str(), "r");
  unsigned long long count = 0;
  if (!f || std::fscanf(f, "%llu", &count) != 1) count = 0;
  if (f) pclose(f);
  for (auto _ : state) {
    shell(cmd);
    reads += count;
  }
  state.counters["reads/s"] = benchmark::Counter(static_cast<double>(reads),
                                                 benchmark::Counter::kIsRate);
  state.counters["reads"] = static_cast<double>(count);
}
BENCHMARK(BM_SamtoolsViewCount)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
