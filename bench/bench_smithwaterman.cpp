// Smith-Waterman fills in cells per second: the default (SSE2) fill, the scalar fill kept for the
// tests and parasail's striped semi-global fill as an outside yardstick; and the haplotype
// alignment of a sorted batch through the batch aligner against one-by-one alignment.
//
// The batches hold 400-base haplotypes of a 400-base window that share two variants near its
// ends (so that the one-by-one path cannot strip long common ends against the reference) and
// differ from each other in a short middle stretch ("shared"), or differ from the window only in
// that middle stretch ("middle").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/smithwaterman.h"

#ifdef KORV_HAVE_PARASAIL
#include <parasail.h>
#endif

using namespace SMITHWATERMAN;

namespace {

std::string randomBases(std::mt19937& rng, int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += "ACGT"[rng() % 4];
  return s;
}

// A read of readLen bases from the middle of a refLen-base reference, with a few edits.
std::pair<std::string, std::string> pair(int readLen, int refLen) {
  std::mt19937 rng(readLen * 1000 + refLen);
  std::string ref = randomBases(rng, refLen);
  std::string read = ref.substr((refLen - readLen) / 2, readLen);
  for (int k = 0; k < readLen / 30; ++k) read[rng() % readLen] = "ACGT"[rng() % 4];
  read.erase(readLen / 3, 2);
  read.insert(2 * readLen / 3, "GA");
  return {ref, read};
}

// kFill: 0 the scalar fill, 1 the default fill in 128-bit lanes, 2 the default fill as the
// processor allows (AVX-512 or AVX2 lanes where it has them), 3 at most AVX2 lanes.
template <int kFill>
void BM_Fill(benchmark::State& state) {
  auto [ref, read] = pair(int(state.range(0)), int(state.range(1)));
  SWPairwiseAlignment aligner;
  constexpr bool kScalar = kFill == 0;
  if (kFill == 1) aligner.useAvx2 = false;
  if (kFill == 3) aligner.useAvx512 = false;
  for (auto _ : state) {
    Cigar c;
    SWAlignmentResult r(&c);
    if (kScalar)
      aligner.alignScalar(r, ref.data(), int32_t(ref.size()), read.data(), int32_t(read.size()),
                          defaultSWParameters);
    else
      aligner.align(r, ref.data(), int32_t(ref.size()), read.data(), int32_t(read.size()),
                    defaultSWParameters);
    benchmark::DoNotOptimize(r.maxScore);
  }
  state.counters["cells/s"] = benchmark::Counter(double(ref.size()) * double(read.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_TEMPLATE(BM_Fill, 2)->Args({150, 400})->Args({300, 700});
BENCHMARK_TEMPLATE(BM_Fill, 3)->Args({150, 400})->Args({300, 700});
BENCHMARK_TEMPLATE(BM_Fill, 1)->Args({150, 400})->Args({300, 700});
BENCHMARK_TEMPLATE(BM_Fill, 0)->Args({150, 400})->Args({300, 700});

#ifdef KORV_HAVE_PARASAIL
void BM_ParasailStripedSg(benchmark::State& state) {
  auto [ref, read] = pair(int(state.range(0)), int(state.range(1)));
  parasail_matrix_t* matrix = parasail_matrix_create("ACGTN", 200, -150);
  for (auto _ : state) {
    parasail_result_t* r = parasail_sg_striped_32(read.data(), int(read.size()), ref.data(),
                                                  int(ref.size()), 260, 11, matrix);
    benchmark::DoNotOptimize(r->score);
    parasail_result_free(r);
  }
  parasail_matrix_free(matrix);
  state.counters["cells/s"] = benchmark::Counter(double(ref.size()) * double(read.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParasailStripedSg)->Args({150, 400})->Args({300, 700});
#endif

struct Batch {
  std::string ref;
  std::vector<std::string> haps;  // sorted
};

Batch makeBatch(int count, bool sharedEndVariants) {
  std::mt19937 rng(count);
  Batch b;
  b.ref = randomBases(rng, 400);
  std::string base = b.ref;
  if (sharedEndVariants) {
    base[25] = base[25] == 'A' ? 'C' : 'A';
    base[372] = base[372] == 'G' ? 'T' : 'G';
  }
  // The assembler never aligns the same haplotype twice; neither does the benchmark.
  std::set<std::string> distinct;
  while (int(distinct.size()) < count) {
    std::string h = base;
    // each haplotype differs from the others in a 20-base middle stretch
    for (int e = 0; e < 3; ++e) h[190 + rng() % 20] = "ACGT"[rng() % 4];
    if (rng() % 3 == 0) h.erase(195 + rng() % 10, 1 + rng() % 3);
    distinct.insert(h);
  }
  b.haps.assign(distinct.begin(), distinct.end());  // sorted
  return b;
}

int prefixLength(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size()), k = 0;
  while (k < n && a[k] == b[k]) ++k;
  return int(k);
}

void BM_BatchWithOverhang(benchmark::State& state) {
  Batch b = makeBatch(int(state.range(0)), state.range(1) != 0);
  const int pad = swPaddingLength, R = int(b.ref.size());
  uint32_t capacity = 0;
  void* block = nullptr;
  SWBatchWorkAreas areas;
  int A = 0;
  for (const std::string& h : b.haps) A = std::max(A, int(h.size()));
  CigarUtils::allocSWBuffers(capacity, block, R, A, areas);
  for (auto _ : state) {
    int prevP = 0, prevS = 0;
    bool prevAdded = false;
    for (size_t i = 0; i < b.haps.size(); ++i) {
      const std::string& h = b.haps[i];
      const int L = int(h.size());
      const bool last = i + 1 == b.haps.size();
      int P = 0, S = 0;
      if (!last) {
        const std::string& n = b.haps[i + 1];
        P = prefixLength(h, n);
        int limit = std::max(0, int(std::min(h.size(), n.size())) - 1 - pad - P);
        while (S < limit && h[h.size() - 1 - S] == n[n.size() - 1 - S]) ++S;
      }
      Cigar c;
      prevAdded = CigarUtils::alignToReferenceWithOverhang(
          b.ref.data(), R, h.data(), L, prevAdded ? pad + prevP : 0,
          last ? L + 2 * pad : L + pad - S, prevAdded ? pad + prevS : 1, last ? 0 : pad + S, A, c,
          areas);
      prevP = P;
      prevS = S;
    }
  }
  std::free(block);
  state.SetItemsProcessed(state.iterations() * int64_t(b.haps.size()));
}

void BM_BatchOneByOne(benchmark::State& state) {
  Batch b = makeBatch(int(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    for (const std::string& h : b.haps) {
      Cigar c;
      benchmark::DoNotOptimize(CigarUtils::alignToReference(b.ref.data(), int(b.ref.size()),
                                                            h.data(), int(h.size()), c));
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(b.haps.size()));
}

// Second argument: 1 = the haplotypes share variants near the window's ends, 0 = they differ
// from the window only in the middle stretch.
BENCHMARK(BM_BatchWithOverhang)->ArgsProduct({{16, 64, 128}, {1, 0}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchOneByOne)->ArgsProduct({{16, 64, 128}, {1, 0}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
