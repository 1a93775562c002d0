// BGZF throughput in MB of uncompressed data per second: decompression, and compression at
// levels 1 and 6 on the writing thread alone or with a pool of 4 threads. The input is SAM-like
// text generated under /tmp with a fixed seed at start-up.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "driver/threadcoop.h"
#include "readdata/bgzfhandle.h"

namespace {

const char* kInput = "/tmp/bench_bgzf_input.sam";
const char* kCompressed = "/tmp/bench_bgzf_input.sam.gz";
const char* kOutput = "/tmp/bench_bgzf_output.gz";
constexpr size_t kInputSize = 128u << 20;

std::string& inputText() {
  static std::string text;
  return text;
}

// Reads of 100 bases with drifting qualities, sorted positions and a few tags: compresses
// roughly as aligned reads do.
void generateInput() {
  std::string& out = inputText();
  out.reserve(kInputSize + 1024);
  std::mt19937 rng(20240611);
  static const char bases[] = "ACGT";
  char seq[101], qual[101], line[1024];
  unsigned pos = 10000;
  for (unsigned i = 0; out.size() < kInputSize; ++i) {
    int q = 30 + static_cast<int>(rng() % 8);
    for (int j = 0; j < 100; ++j) {
      seq[j] = bases[rng() % 4];
      q += static_cast<int>(rng() % 5) - 2;
      q = q < 2 ? 2 : q > 40 ? 40 : q;
      qual[j] = static_cast<char>('!' + q);
    }
    seq[100] = qual[100] = '\0';
    pos += rng() % 50;
    unsigned flag = (rng() % 2 ? 99 : 147);
    unsigned nm = static_cast<unsigned>(rng() % 4);
    int len = snprintf(
        line, sizeof line,
        "HWI-ST%u:8:%u:%u:%u\t%u\tchr%u\t%u\t60\t100M\t=\t%u\t%u\t%s\t%s\tNM:i:%u\tRG:Z:lane1\n",
        700 + i % 7, 1101 + i % 64, i % 20000, i % 1999, flag, 1 + (i >> 18), pos, pos + 250, 350,
        seq, qual, nm);
    out.append(line, len);
  }
  FILE* f = fopen(kInput, "w");
  if (!f || fwrite(out.data(), 1, out.size(), f) != out.size() || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", kInput);
    exit(1);
  }
  BGZFHandle w;
  if (w.openFile(kCompressed, "w") != 0 || w.write(out.data(), out.size()) < 0 || w.close() != 0) {
    fprintf(stderr, "cannot write %s: %s\n", kCompressed, w.errorString());
    exit(1);
  }
}

void BM_Decompress(benchmark::State& state) {
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  for (auto _ : state) {
    BGZFHandle r;
    if (r.openFile(kCompressed, "r") != 0) state.SkipWithError("open failed");
    for (ssize_t n; (n = r.read(buf.data(), buf.size())) > 0;) total += n;
    if (r.close() != 0) state.SkipWithError(r.errorString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_Decompress)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Args: level, threads (1: the writing thread compresses; more: a pool of that many threads).
void BM_Compress(benchmark::State& state) {
  const std::string& text = inputText();
  const std::string mode = "w" + std::to_string(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  thread_coop pool;
  if (threads > 1)
    for (int i = 0; i < threads; ++i) pool.spawn([] {});
  int64_t compressed = 0;
  for (auto _ : state) {
    BGZFHandle w;
    if (w.openFile(kOutput, mode.c_str()) != 0) state.SkipWithError("open failed");
    if (threads > 1) w.setThreadPool(&pool, nullptr, nullptr, threads);
    // Record-sized writes, as the file writers make them.
    for (size_t at = 0; at < text.size(); at += 4096)
      w.write(text.data() + at, std::min<size_t>(4096, text.size() - at));
    if (w.close() != 0) state.SkipWithError(w.errorString());
    struct stat st;
    stat(kOutput, &st);
    compressed = st.st_size;
  }
  pool.joinAll();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["ratio"] = static_cast<double>(text.size()) / static_cast<double>(compressed);
}
BENCHMARK(BM_Compress)
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({6, 1})
    ->Args({6, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  generateInput();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove(kOutput);
  return 0;
}
