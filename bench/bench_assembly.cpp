// Region assembly on one thread: addReads + assemble + trimming over simulated active regions
// (600-base windows, 2 haplotypes, 150-base reads with 0.3 % errors) at 30x and 100x, with
// SNPs only or with indels. Reports regions per second, the peak heap growth per region and the
// share of the time spent in the assembler's profiled phases.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/readthreadingassembler.h"
#include "algo/assembler/trimmer.h"
#include "base/profile.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace {

// Times the assembly of simulated regions while replaced global allocation functions keep count of
// the heap. makeRegions() builds all input before the timed loop; each iteration then runs one
// region through addReads(), assemble() and trimming. heapNow holds the bytes now live and
// heapPeak the highest value since its last reset, so an iteration that sets heapPeak to heapNow
// at its start can read its own growth at the end. Phase times are differences of profile counters
// read before and after the loop.
std::atomic<int64_t> heapNow{0}, heapPeak{0};

}  // namespace

// Heap accounting for the peak per region (single-threaded benchmark). The block carries its size
// in front, so the compiler's pairing check cannot follow it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // The header takes 16 bytes, more than the size needs, so that the returned pointer keeps the
  // 16-byte alignment malloc gives on 64-bit platforms.
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  int64_t now = heapNow += static_cast<int64_t>(n);
  if (now > heapPeak) heapPeak = now;
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  // Deleting null is legal, and there is no header in front of it to read.
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  // The size must be read back before free() releases the header that holds it.
  heapNow -= static_cast<int64_t>(*reinterpret_cast<size_t*>(base));
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

const char kContig[] = "bench";

// reads and clips hold raw pointers into the other members. Deques keep their elements in place on
// push_back; vectors would move the Read objects and leave the clips dangling.
struct SimRegion {
  std::string ref;
  std::deque<std::string> bases;
  std::deque<std::vector<uint8_t>> quals;
  std::deque<Read> reads;
  std::vector<ReadClip> clips;
};

// Applies 1 to 4 variants at offsets 150 to 449 of the haplotype as changed so far. With indels,
// about half are SNPs and the rest split between deletions and insertions of 1 to 20 bases. Four
// deletions of 20 still leave 520 bases, so every offset stays valid.
std::string mutate(const std::string& ref, bool indels, std::mt19937& rng) {
  std::string h = ref;
  for (int v = 0, n = 1 + rng() % 4; v < n; ++v) {
    size_t at = 150 + rng() % 300;
    if (!indels || rng() % 2) {
      h[at] = h[at] == 'A' ? 'C' : 'A';
    } else if (rng() % 2) {
      h.erase(at, 1 + rng() % 20);
    } else {
      for (int k = 1 + rng() % 20; k > 0; --k) h.insert(h.begin() + at, "ACGT"[rng() % 4]);
    }
  }
  return h;
}

std::vector<std::unique_ptr<SimRegion>> makeRegions(int n, int coverage, bool indels) {
  // The seed depends on the arguments, so each setting gets its own repeatable data: 30x with
  // indels uses 132, 100x without uses 201.
  std::mt19937 rng(101 + coverage + indels);
  std::vector<std::unique_ptr<SimRegion>> out;
  for (int i = 0; i < n; ++i) {
    auto r = std::make_unique<SimRegion>();
    for (int k = 0; k < 600; ++k) r->ref += "ACGT"[rng() % 4];
    std::string haps[2] = {mutate(r->ref, indels, rng), mutate(r->ref, indels, rng)};
    // At 30x this gives 120 reads, at 100x 400, alternating between the two haplotypes.
    int reads = coverage * 600 / 150;
    for (int k = 0; k < reads; ++k) {
      const std::string& h = haps[k % 2];
      size_t at = rng() % (h.size() - 150);
      std::string b = h.substr(at, 150);
      for (char& c : b)
        if (rng() % 333 == 0) c = "ACGT"[rng() % 4];
      r->bases.push_back(b);
      r->quals.emplace_back(150, 30);
      r->reads.emplace_back();
      Read& rd = r->reads.back();
      rd.name = "r";
      // The pointers must go to the stored copies in the deques, not to the local string b, which
      // dies with this pass of the loop.
      rd.basesPtr = r->bases.back().data();
      rd.qualsPtr = r->quals.back().data();
      rd.length = 150;
      uint32_t s = static_cast<uint32_t>(at), e = s + 150;
      r->clips.push_back(ReadClip{&rd, 0, 150, s, e, nullptr, 0, 0, s, e});
    }
    out.push_back(std::move(r));
  }
  return out;
}

void BM_AssembleRegion(benchmark::State& state) {
  const int coverage = static_cast<int>(state.range(0));
  const bool indels = state.range(1) != 0;
  auto regions = makeRegions(20, coverage, indels);
  const char* phases[] = {"\"assemble_buildGraph\"", "\"assemble_kg_op1\"", "\"assemble_kg_op2\"",
                          "\"assemble_kg_op3\"",     "\"assemble_sg_create\"", "\"assemble_sg_clean\"",
                          "\"assemble_computecigar\"", "\"assemble\"", "\"findHaplotype\""};
  std::vector<uint64_t> before;
  // The counters keep adding up, so their starting values are subtracted later.
  for (const char* p : phases) before.push_back(getProfileCounter(p)->real);
  int64_t peak = 0;
  size_t i = 0, haplotypes = 0;
  for (auto _ : state) {
    SimRegion& r = *regions[i++ % regions.size()];
    int64_t start = heapNow;
    // Restarting the peak from the current level leaves the prebuilt regions out of the measured
    // growth.
    heapPeak = start;
    Haplotype ref(r.ref.data(), r.ref.size(), true);
    ref.location.contigName = kContig;
    ref.location.end = static_cast<int32_t>(r.ref.size());
    ref.cigar.push_back(CigarElement{static_cast<int32_t>(r.ref.size()), &CigarOperator::M});
    ReadThreadingAssembler assembler;
    AssemblyResultSet set;
    std::unique_ptr<KmerGraphInput> input(assembler.addReads(r.clips, ref, {}, nullptr));
    assembler.assemble(*input, ref, set);
    GenomeLoc region = ref.location, active, window;
    // The same 150 to 450 span from which mutate() draws its offsets.
    region.start = 150;
    region.end = 450;
    std::vector<Haplotype*> trimmed;
    Trimmer().trimRegionWithoutEvents(region, 100, set.refHaplotype, set.haplotypes, active, window,
                                      trimmed, false, nullptr);
    haplotypes += set.haplotypes.size();
    // The trimmed haplotypes belong to this function. Freeing them cannot lower heapPeak, so the
    // peak may be read afterwards.
    for (Haplotype* h : trimmed) delete h;
    peak = std::max<int64_t>(peak, heapPeak - start);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["peak_bytes_per_region"] = static_cast<double>(peak);
  state.counters["haplotypes_per_region"] =
      static_cast<double>(haplotypes) / static_cast<double>(state.iterations());
  // "assemble" covers the graph phases; findHaplotype holds computecigar and the path search.
  uint64_t total = getProfileCounter(phases[7])->real - before[7] +
                   getProfileCounter(phases[8])->real - before[8];
  // Only the first seven phases get a share; the last two form the total.
  for (size_t p = 0; p < 7; ++p) {
    std::string name(phases[p]);
    // Cuts the leading quote with "assemble_" (10 characters) and the closing quote, so the first
    // phase is reported as buildGraph_share. A zero total gives 0 instead of a division by zero.
    state.counters[name.substr(10, name.size() - 11) + "_share"] =
        total ? static_cast<double>(getProfileCounter(phases[p])->real - before[p]) / total : 0;
  }
}
BENCHMARK(BM_AssembleRegion)
    ->ArgNames({"coverage", "indels"})
    ->Args({30, 0})
    ->Args({30, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
