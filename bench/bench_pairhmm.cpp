// Pair-HMM cells per second: the twelve engines (scalar, SSE4.1 and AVX; a vector engine the
// processor lacks reports an error instead) on 150-base reads against 8 haplotypes of
// 300-400 bases that share prefixes, computed in sorted order with column reuse ("reuse") and
// from scratch for every haplotype ("fresh"), beside htslib's banded probaln_glocal on the same
// pairs (band 10% of the haplotype, its own glocal model: a yardstick, not the same
// computation); and the engines over sets of reads and haplotypes shaped like the callers'
// active regions ("regions"), and the same regions eight reads at a time, one per lane, as the
// likelihood driver runs the float haplotype-major AVX engine ("batches"). Also the haplotype
// callers' model preparing 100-base reads with and without tandem repeats, and the seven site
// annotators on 100 sites of a 30x pileup.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/vcall/annotators.h"
#include "algo/vcall/pairhmmbatch.h"
#include "algo/vcall/pairhmmengine.h"
#include "readdata/read.h"
#include "readdata/readclip.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfrecord.h"

#ifdef KORV_HAVE_HTSLIB
#include <htslib/hts.h>
#endif

namespace {

struct Workload {
  std::vector<std::string> haps;  // sorted, sharing prefixes
  std::vector<std::string> reads;
  std::vector<std::vector<uint8_t>> quals;
  int64_t cellsPerRound = 0;
};

const Workload& workload() {
  static Workload w = [] {
    Workload x;
    std::mt19937 rng(17);
    std::string base;
    for (int i = 0; i < 400; ++i) base += "ACGT"[rng() % 4];
    for (int h = 0; h < 8; ++h) {
      std::string s = base.substr(0, 300 + 12 * h);
      s[150 + 15 * h] = s[150 + 15 * h] == 'A' ? 'C' : 'A';  // a variant past a shared prefix
      x.haps.push_back(s);
    }
    std::sort(x.haps.begin(), x.haps.end());
    for (int r = 0; r < 16; ++r) {
      std::string read = x.haps[r % 8].substr(rng() % 140, 150);
      read[rng() % 150] = "ACGT"[rng() % 4];
      x.reads.push_back(read);
      std::vector<uint8_t> q(150);
      for (auto& v : q) v = static_cast<uint8_t>(20 + rng() % 21);
      x.quals.push_back(q);
    }
    for (const std::string& read : x.reads) {
      for (const std::string& h : x.haps) x.cellsPerRound += static_cast<int64_t>(read.size()) * h.size();
    }
    return x;
  }();
  return w;
}

void prepare(PairHMM::Engine& e, const Workload& w, size_t r) {
  for (int i = 0; i < 150; ++i) e.setReadPosition(150, i, w.quals[r][i], 45, 45, 10);
}

// The named engine, or null with the benchmark marked skipped (an instruction set this
// processor lacks).
std::unique_ptr<PairHMM::Engine> engineOrSkip(benchmark::State& state, const char* name) {
  try {
    return std::unique_ptr<PairHMM::Engine>(PairHMM::createEngine(name));
  } catch (const std::runtime_error& err) {
    state.SkipWithError(err.what());
    return nullptr;
  }
}

void BM_Engine(benchmark::State& state, const char* name, bool reuse) {
  const Workload& w = workload();
  std::unique_ptr<PairHMM::Engine> e = engineOrSkip(state, name);
  if (!e) return;
  e->resize(150, 400, 150);
  double sink = 0;
  for (auto _ : state) {
    for (size_t r = 0; r < w.reads.size(); ++r) {
      prepare(*e, w, r);
      for (const std::string& h : w.haps) {
        if (!reuse) prepare(*e, w, r);
        sink += e->compute(150, w.reads[r].data(), static_cast<int>(h.size()), h.data(), false);
      }
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(w.cellsPerRound) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Engine, frh_reuse, "frh", true);
BENCHMARK_CAPTURE(BM_Engine, fhr_reuse, "fhr", true);
BENCHMARK_CAPTURE(BM_Engine, drh_reuse, "drh", true);
BENCHMARK_CAPTURE(BM_Engine, dhr_reuse, "dhr", true);
BENCHMARK_CAPTURE(BM_Engine, frhsse_reuse, "frhsse", true);
BENCHMARK_CAPTURE(BM_Engine, fhrsse_reuse, "fhrsse", true);
BENCHMARK_CAPTURE(BM_Engine, drhsse_reuse, "drhsse", true);
BENCHMARK_CAPTURE(BM_Engine, dhrsse_reuse, "dhrsse", true);
BENCHMARK_CAPTURE(BM_Engine, frhavx_reuse, "frhavx", true);
BENCHMARK_CAPTURE(BM_Engine, fhravx_reuse, "fhravx", true);
BENCHMARK_CAPTURE(BM_Engine, drhavx_reuse, "drhavx", true);
BENCHMARK_CAPTURE(BM_Engine, dhravx_reuse, "dhravx", true);
BENCHMARK_CAPTURE(BM_Engine, frh_fresh, "frh", false);
BENCHMARK_CAPTURE(BM_Engine, fhr_fresh, "fhr", false);
BENCHMARK_CAPTURE(BM_Engine, drh_fresh, "drh", false);
BENCHMARK_CAPTURE(BM_Engine, dhr_fresh, "dhr", false);
BENCHMARK_CAPTURE(BM_Engine, frhsse_fresh, "frhsse", false);
BENCHMARK_CAPTURE(BM_Engine, fhrsse_fresh, "fhrsse", false);
BENCHMARK_CAPTURE(BM_Engine, drhsse_fresh, "drhsse", false);
BENCHMARK_CAPTURE(BM_Engine, dhrsse_fresh, "dhrsse", false);
BENCHMARK_CAPTURE(BM_Engine, frhavx_fresh, "frhavx", false);
BENCHMARK_CAPTURE(BM_Engine, fhravx_fresh, "fhravx", false);
BENCHMARK_CAPTURE(BM_Engine, drhavx_fresh, "drhavx", false);
BENCHMARK_CAPTURE(BM_Engine, dhravx_fresh, "dhravx", false);

// Active regions as the callers hand them over: per region a few haplotypes of one length
// class (sorted, sharing the reference around one to three small variants each), reads of
// 150 bases clipped to the region (so from 30 bases up), qualities 10-40 with gap qualities
// 45 and continuation 10, computed read by read through the region's haplotypes.
struct Region {
  int maxReadLen = 0, maxHapLen = 0;
  std::vector<std::string> haps, reads;
  std::vector<std::vector<uint8_t>> quals;
};

struct RegionSet {
  std::vector<Region> regions;
  int64_t cells = 0;
};

const RegionSet& regionSet() {
  static RegionSet set = [] {
    RegionSet x;
    std::mt19937 rng(55);
    // reads, haplotypes, haplotype length: shapes from quiet sites to busy indel regions.
    const int shapes[][3] = {{40, 2, 230}, {90, 2, 300}, {60, 4, 320}, {150, 3, 410}, {30, 8, 260},
                             {120, 6, 380}, {200, 2, 480}, {70, 16, 350}, {25, 2, 180}, {110, 4, 440}};
    for (const auto& shape : shapes) {
      Region r;
      std::string ref;
      for (int i = 0; i < shape[2]; ++i) ref += "ACGT"[rng() % 4];
      r.haps.push_back(ref);
      for (int h = 1; h < shape[1]; ++h) {
        std::string hap = ref;
        for (int v = 0, nv = 1 + static_cast<int>(rng() % 3); v < nv; ++v) {
          const size_t at = 40 + rng() % (hap.size() - 80);
          switch (rng() % 4) {
            case 0: hap.insert(at, std::string(1 + rng() % 6, "ACGT"[rng() % 4])); break;
            case 1: hap.erase(at, 1 + rng() % 6); break;
            default: hap[at] = hap[at] == 'A' ? 'G' : 'A'; break;
          }
        }
        r.haps.push_back(hap);
      }
      std::sort(r.haps.begin(), r.haps.end());
      for (const std::string& h : r.haps) r.maxHapLen = std::max(r.maxHapLen, static_cast<int>(h.size()));
      for (int k = 0; k < shape[0]; ++k) {
        const std::string& h = r.haps[rng() % r.haps.size()];
        const int len = std::min(static_cast<int>(h.size()) - 1, rng() % 3 ? 150 : 30 + static_cast<int>(rng() % 120));
        std::string read = h.substr(rng() % (h.size() - len), len);
        for (char& c : read) {
          if (rng() % 100 == 0) c = "ACGT"[rng() % 4];
        }
        std::vector<uint8_t> q(read.size());
        for (auto& v : q) v = static_cast<uint8_t>(rng() % 8 ? 30 + rng() % 11 : 10 + rng() % 20);
        r.maxReadLen = std::max(r.maxReadLen, len);
        for (const std::string& hh : r.haps) x.cells += static_cast<int64_t>(len) * static_cast<int64_t>(hh.size());
        r.reads.push_back(std::move(read));
        r.quals.push_back(std::move(q));
      }
      x.regions.push_back(std::move(r));
    }
    return x;
  }();
  return set;
}

void BM_Regions(benchmark::State& state, const char* name) {
  const RegionSet& set = regionSet();
  std::unique_ptr<PairHMM::Engine> e = engineOrSkip(state, name);
  if (!e) return;
  double sink = 0;
  for (auto _ : state) {
    for (const Region& r : set.regions) {
      e->resize(r.maxReadLen, r.maxHapLen, r.maxReadLen);
      for (size_t k = 0; k < r.reads.size(); ++k) {
        const int n = static_cast<int>(r.reads[k].size());
        for (int i = 0; i < n; ++i) e->setReadPosition(n, i, r.quals[k][i], 45, 45, 10);
        for (const std::string& h : r.haps) {
          sink += e->compute(n, r.reads[k].data(), static_cast<int>(h.size()), h.data(), false);
        }
      }
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(set.cells) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Regions, frh_regions, "frh");
BENCHMARK_CAPTURE(BM_Regions, fhr_regions, "fhr");
BENCHMARK_CAPTURE(BM_Regions, drh_regions, "drh");
BENCHMARK_CAPTURE(BM_Regions, dhr_regions, "dhr");
BENCHMARK_CAPTURE(BM_Regions, frhsse_regions, "frhsse");
BENCHMARK_CAPTURE(BM_Regions, fhrsse_regions, "fhrsse");
BENCHMARK_CAPTURE(BM_Regions, drhsse_regions, "drhsse");
BENCHMARK_CAPTURE(BM_Regions, dhrsse_regions, "dhrsse");
BENCHMARK_CAPTURE(BM_Regions, frhavx_regions, "frhavx");
BENCHMARK_CAPTURE(BM_Regions, fhravx_regions, "fhravx");
BENCHMARK_CAPTURE(BM_Regions, drhavx_regions, "drhavx");
BENCHMARK_CAPTURE(BM_Regions, dhravx_regions, "dhravx");

// A read over the bench's bases and qualities, and a model that hands them to the engine with
// the gap qualities of the engine benches.
struct BenchRead : Read {
  BenchRead(const std::string& bases, const std::vector<uint8_t>& q) {
    name = "r";
    basesPtr = const_cast<char*>(bases.data());
    qualsPtr = const_cast<uint8_t*>(q.data());
    length = static_cast<int32_t>(bases.size());
  }
};

struct FixedGapModel : PairHMM::Model {
  void prepareRead(const ReadClip& clip, PairHMM::Engine* e, bool) const override {
    const int n = static_cast<int>(clip.readEnd - clip.readStart);
    for (int i = 0; i < n; ++i) e->setReadPosition(n, i, clip.read->quals()[clip.readStart + i], 45, 45, 10);
  }
};

// The double-precision twin of the batches, with the float engine they stand for in `engine`;
// null, the bench skipped, where this processor has no batch.
std::unique_ptr<PairHMM::Engine> batchTwinOrSkip(benchmark::State& state, std::unique_ptr<PairHMM::Engine>& engine) {
  engine = engineOrSkip(state, "fhravx");
  std::unique_ptr<PairHMM::Engine> twin = engineOrSkip(state, "dhravx");
  if (!engine || !twin) return nullptr;
  if (!PairHmmBatch::handles(engine.get())) {
    state.SkipWithError("no AVX2");
    return nullptr;
  }
  return twin;
}

void BM_RegionBatches(benchmark::State& state) {
  const RegionSet& set = regionSet();
  std::unique_ptr<PairHMM::Engine> e;
  std::unique_ptr<PairHMM::Engine> twin = batchTwinOrSkip(state, e);
  if (!twin) return;
  struct Prepared {
    std::vector<std::unique_ptr<BenchRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<Allele> alleles;
    std::vector<int> order;
    std::vector<uint32_t> rows;
  };
  std::vector<Prepared> prepared(set.regions.size());
  for (size_t x = 0; x < set.regions.size(); ++x) {
    const Region& r = set.regions[x];
    Prepared& p = prepared[x];
    for (size_t k = 0; k < r.reads.size(); ++k) {
      p.reads.push_back(std::make_unique<BenchRead>(r.reads[k], r.quals[k]));
      ReadClip c{};
      c.read = p.reads.back().get();
      c.readEnd = static_cast<uint32_t>(r.reads[k].size());
      p.clips.push_back(c);
      p.rows.push_back(static_cast<uint32_t>(k));
    }
    for (const std::string& h : r.haps) p.alleles.emplace_back(h.data(), static_cast<int32_t>(h.size()));
    for (size_t h = 0; h < r.haps.size(); ++h) p.order.push_back(static_cast<int>(h));  // already sorted
    // Reads of like length side by side, as the driver batches them.
    std::stable_sort(p.rows.begin(), p.rows.end(),
                     [&](uint32_t a, uint32_t b) { return r.reads[a].size() < r.reads[b].size(); });
  }
  FixedGapModel model;
  PairHmmBatch batch;
  std::vector<double> out;
  for (auto _ : state) {
    for (size_t x = 0; x < set.regions.size(); ++x) {
      const Region& r = set.regions[x];
      Prepared& p = prepared[x];
      e->resize(r.maxReadLen, r.maxHapLen, r.maxReadLen);
      out.assign(p.clips.size() * p.alleles.size(), 0.0);
      const size_t lanes = static_cast<size_t>(batch.lanes());
      for (size_t i = 0; i < p.rows.size(); i += lanes) {
        const int count = static_cast<int>(std::min(lanes, p.rows.size() - i));
        batch.run(model, twin.get(), p.clips, p.alleles, p.order, p.rows.data() + i, count, out.data(),
                  r.maxReadLen, r.maxHapLen, r.maxReadLen);
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(set.cells) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RegionBatches);

// One full batch against one haplotype with nothing to reuse: the sweeps alone, by reads per
// batch, read length and haplotype length (a short haplotype is the shape of most callers'
// sweeps, whose columns are mostly shared with the previous haplotype).
void BM_BatchSweeps(benchmark::State& state) {
  const int nReads = static_cast<int>(state.range(0)), len = static_cast<int>(state.range(1)),
            hapLen = static_cast<int>(state.range(2));
  std::unique_ptr<PairHMM::Engine> e;
  std::unique_ptr<PairHMM::Engine> twin = batchTwinOrSkip(state, e);
  if (!twin) return;
  std::mt19937 rng(7);
  std::string hap;
  for (int i = 0; i < hapLen; ++i) hap += "ACGT"[rng() % 4];
  std::vector<std::string> bases;
  std::vector<std::vector<uint8_t>> quals;
  std::vector<std::unique_ptr<BenchRead>> reads;
  std::vector<ReadClip> clips;
  std::vector<uint32_t> rows;
  for (int r = 0; r < nReads; ++r) {
    bases.push_back(hap.substr(rng() % (hapLen - len), len));
    quals.emplace_back(len, 30);
  }
  for (int r = 0; r < nReads; ++r) {
    reads.push_back(std::make_unique<BenchRead>(bases[r], quals[r]));
    ReadClip c{};
    c.read = reads.back().get();
    c.readEnd = static_cast<uint32_t>(len);
    clips.push_back(c);
    rows.push_back(static_cast<uint32_t>(r));
  }
  std::vector<Allele> alleles;
  alleles.emplace_back(hap.data(), static_cast<int32_t>(hap.size()));
  std::vector<int> order = {0};
  FixedGapModel model;
  PairHmmBatch batch;
  if (nReads > batch.lanes()) {
    state.SkipWithError("more reads than a batch takes here");
    return;
  }
  std::vector<double> out(nReads);
  for (auto _ : state) {
    batch.run(model, twin.get(), clips, alleles, order, rows.data(), nReads, out.data(), len, hapLen, len);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["lanecells/s"] = benchmark::Counter(static_cast<double>(nReads) * len * hapLen * state.iterations(),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatchSweeps)->Args({16, 100, 170})->Args({16, 150, 300})->Args({8, 150, 300});

// The haplotype callers' model preparing 100-base clips for an engine that only takes the
// values: random bases ("plain") or bases pieced from homopolymers and repeats of units of 2 to
// 8 bases ("repeats"), where the gap caps come from the tandem repeat scan.
struct SinkEngine : PairHMM::Engine {
  uint64_t sum = 0;
  void setReadPosition(int, int pos, uint8_t q, uint8_t ins, uint8_t del, uint8_t gcp) override {
    sum += static_cast<uint64_t>(pos) ^ q ^ (ins << 8) ^ (del << 16) ^ (gcp << 24);
  }
  double compute(int, const char*, int, const char*, bool) override { return 0; }
};

void BM_PrepareRead(benchmark::State& state, bool repeats) {
  constexpr int kLen = 100;
  std::mt19937 rng(23);
  std::vector<std::string> bases;
  std::vector<std::vector<uint8_t>> quals;
  std::vector<std::unique_ptr<BenchRead>> reads;
  std::vector<ReadClip> clips;
  for (int r = 0; r < 64; ++r) {
    std::string s;
    while (static_cast<int>(s.size()) < kLen) {
      if (repeats && rng() % 2 == 0) {
        std::string unit;
        for (int k = 1 + rng() % 8; k > 0; --k) unit += "ACGT"[rng() % 4];
        for (int k = 2 + rng() % 6; k > 0; --k) s += unit;
      } else {
        s += "ACGT"[rng() % 4];
      }
    }
    s.resize(kLen);
    bases.push_back(s);
    quals.emplace_back(kLen);
    for (auto& q : quals.back()) q = static_cast<uint8_t>(10 + rng() % 31);
  }
  for (int r = 0; r < 64; ++r) {
    reads.push_back(std::make_unique<BenchRead>(bases[r], quals[r]));
    reads.back()->mapq = 60;
    ReadClip c{};
    c.read = reads.back().get();
    c.readEnd = kLen;
    clips.push_back(c);
  }
  HaploModel model(1);
  SinkEngine e;
  e.resize(kLen, kLen, model.bufferLength(kLen));
  for (auto _ : state) {
    for (const ReadClip& c : clips) model.prepareRead(c, &e, false);
  }
  benchmark::DoNotOptimize(e.sum);
  state.counters["bases/s"] =
      benchmark::Counter(static_cast<double>(kLen) * clips.size() * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_PrepareRead, plain, false);
BENCHMARK_CAPTURE(BM_PrepareRead, repeats, true);

#ifdef KORV_HAVE_HTSLIB
void BM_HtslibProbaln(benchmark::State& state) {
  const Workload& w = workload();
  auto code = [](const std::string& s) {
    std::vector<uint8_t> out;
    for (char c : s) out.push_back(c == 'A' ? 0 : c == 'C' ? 1 : c == 'G' ? 2 : c == 'T' ? 3 : 4);
    return out;
  };
  std::vector<std::vector<uint8_t>> reads, haps;
  for (const auto& r : w.reads) reads.push_back(code(r));
  for (const auto& h : w.haps) haps.push_back(code(h));
  std::vector<int> st(150);
  std::vector<uint8_t> q(150);
  int64_t sink = 0;
  for (auto _ : state) {
    for (size_t r = 0; r < reads.size(); ++r) {
      for (const auto& h : haps) {
        probaln_par_t par = {1e-4f, 0.1f, static_cast<int>(h.size() / 10)};
        sink += probaln_glocal(h.data(), static_cast<int>(h.size()), reads[r].data(), 150, w.quals[r].data(), &par,
                               st.data(), q.data());
      }
    }
  }
  benchmark::DoNotOptimize(sink);
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(w.cellsPerRound) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HtslibProbaln);
#endif

// A 100-base read aligned over [start, start + 100).
struct PileupRead : Read {
  std::string seq;
  std::vector<uint8_t> q;
  uint32_t word;
  PileupRead(uint32_t start, std::mt19937& rng) : seq(100, 'A'), q(100), word(100u << 4) {
    for (auto& c : seq) c = rng() % 20 ? 'A' : 'C';
    for (auto& v : q) v = static_cast<uint8_t>(10 + rng() % 30);
    name = "r";
    basesPtr = seq.data();
    qualsPtr = q.data();
    length = 100;
    mapq = static_cast<uint8_t>(rng() % 4 ? 60 : 20);
    flag = rng() % 2 ? 0x10 : 0;
    pos = start;
    end = start + 100;
    cigar = &word;
    nCigar = 1;
  }
};

void BM_Annotators(benchmark::State& state) {
  std::mt19937 rng(5);
  std::vector<std::unique_ptr<PileupRead>> reads;
  // 30x over [1000, 1300): one read start every 3.3 bases.
  for (int i = 0; i < 100; ++i) reads.push_back(std::make_unique<PileupRead>(900 + 4 * i, rng));
  std::list<Read*> pileup;
  for (auto& r : reads) pileup.push_back(r.get());
  VCFHeader header;
  header.addSample("S");
  std::vector<const Annotator*> annotators;
  for (const char* id : {"AN", "AC", "AF", "MLEAC", "MLEAF", "DP", "MQ", "QD", "NCC", "GQ_MEAN", "InbreedingCoeff",
                         "ExcessHet", "MQ0", "BaseQRankSum", "MQRankSum", "ReadPosRankSum", "ReadPosEndDist", "NBQ",
                         "FS", "SOR"}) {
    Annotator* a = Annotator::registry().at(id);
    a->enableField(id, header);
    if (std::find(annotators.begin(), annotators.end(), a) == annotators.end()) annotators.push_back(a);
  }
  Allele ref("A"), alt("C");
  std::vector<Allele> alts = {alt};
  std::vector<GenotypeLikelihoods> gls(1);
  gls[0].ploidy = 2;
  AlleleCountResult counts;
  counts.mleCounts = {1};
  VariantContext record;
  for (auto _ : state) {
    for (uint32_t pos = 1000; pos < 1100; ++pos) {
      gls[0].log10Likelihoods = {-5, 0, -5};
      AnnotationContext c(pos, &ref, &alts, &gls, &pileup, nullptr, nullptr, &counts, 0, &header, nullptr, 50);
      c.calledCounts = {{1, 1}};
      record.clear();
      for (const Annotator* a : annotators) a->annotate(record, c);
    }
  }
  state.counters["sites/s"] = benchmark::Counter(100.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Annotators);

}  // namespace

BENCHMARK_MAIN();
