// The allele-count step of a caller (model choice, exact allele-count model, kept alleles and
// QUAL) on random diploid sites of 1 to 1,000 samples with 1 or 3 ALT alleles, and as the
// haplotype caller's activity pass runs it; items are sites.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "algo/vcall/allelecount.h"
#include "base/log10.h"
#include "readdata/allele.h"

namespace {

constexpr int kSites = 64;

// Mostly reference samples with a few carriers, as at a real site.
std::vector<std::vector<GenotypeLikelihoods>> makeSites(int samples, int alts) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> weak(-4.0, -0.5);
  const int genotypes = static_cast<int>(GenotypeIndex::count(2, alts + 1));
  std::vector<std::vector<GenotypeLikelihoods>> sites(kSites);
  for (auto& site : sites) {
    for (int s = 0; s < samples; ++s) {
      GenotypeLikelihoods g;
      g.ploidy = 2;
      g.log10Likelihoods.assign(genotypes, 0.0);
      int best = rng() % 10 == 0 ? 1 + static_cast<int>(rng() % (genotypes - 1)) : 0;
      for (int i = 0; i < genotypes; ++i) g.log10Likelihoods[i] = i == best ? 0.0 : weak(rng) * (1 + i % 3);
      normalizeAndRoundLikelihoods(g.log10Likelihoods);
      site.push_back(g);
    }
  }
  return sites;
}

void BM_AlleleCountStep(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  const int alts = static_cast<int>(state.range(1));
  growLog10Tables(2 * samples + 1);
  const auto sites = makeSites(samples, alts);
  const char* bases = "ACGT";
  std::map<int, std::vector<double>> snp, indel;
  AlleleCountResult result;
  AlleleCountScratch scratch;
  AlleleFrequencyInput in;
  std::vector<Allele> alleles;
  for (auto _ : state) {
    for (const auto& site : sites) {
      alleles.clear();
      for (int a = 0; a < alts; ++a) alleles.emplace_back(bases + 1 + a, 1);
      double qual = 0;
      benchmark::DoNotOptimize(alleleFrequencyStep(alleles, site, in, snp, indel, result, scratch, qual));
    }
  }
  state.SetItemsProcessed(state.iterations() * kSites);
}

BENCHMARK(BM_AlleleCountStep)->ArgsProduct({{1, 10, 100, 1000}, {1, 3}});

// The haplotype caller's activity pass: one diploid sample against a symbolic ALT at every
// position with evidence, confidences capped at 4, most positions plainly reference. Argument:
// 1 when only sites with a record get their QUAL (what the pass asks), 0 for the full step.
void BM_ActivityStep(benchmark::State& state) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> errors(1, 3), depth(15, 45);
  std::vector<std::vector<GenotypeLikelihoods>> sites(256);
  for (size_t i = 0; i < sites.size(); ++i) {
    // A few mismatches of quality 30 among `depth` reads; one site in 50 is heterozygous.
    const int n = depth(rng), alt = i % 50 == 0 ? n / 2 : errors(rng);
    GenotypeLikelihoods g;
    g.log10Likelihoods = {-3.0 * alt, -0.30103 * n, -3.0 * (n - alt)};
    normalizeAndRoundLikelihoods(g.log10Likelihoods);
    sites[i].push_back(g);
  }
  std::map<int, std::vector<double>> snp, indel;
  AlleleCountResult result;
  AlleleCountScratch scratch;
  AlleleFrequencyInput in;
  in.callConf = in.emitConf = 4;
  in.qualOnlyForRecords = state.range(0) != 0;
  std::vector<Allele> alleles;
  const Allele nonRef("<NON_REF>", 9);
  for (auto _ : state) {
    for (const auto& site : sites) {
      alleles.assign(1, nonRef);
      double qual = 0;
      benchmark::DoNotOptimize(alleleFrequencyStep(alleles, site, in, snp, indel, result, scratch, qual));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sites.size()));
}

BENCHMARK(BM_ActivityStep)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
