// Simulated deep regions through the whole assembler: recall of the planted variants, the order
// of the output and its independence of the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/cigarutils.h"
#include "algo/assembler/featuregraph.h"
#include "algo/assembler/haplotype.h"
#include "driver/threadcoop.h"
#include "featuregraphsim.h"

namespace {

constexpr int kRegions = 40;
constexpr int kRegionLength = 300;

struct Outcome {
  std::string text;  // every output haplotype: score, CIGAR and bases
  int snps = 0, snpsFound = 0, indels = 0, indelsFound = 0;
  bool allHaplotypesWhole = false;
  size_t haplotypes = 0;
  bool ordered = false;
};

Outcome assembleRegion(const fgsim::SimRegion& s) {
  Outcome o;
  Haplotype ref(s.ref.c_str(), s.ref.size(), true);
  ref.location.start = 0;
  ref.location.end = int32_t(s.ref.size());
  ref.location.contigName = "chr1";
  ref.cigar.add(int32_t(s.ref.size()), &CigarOperator::M);
  FeatureGraphSettings settings;
  AssemblyResultSet set;
  FeatureGraphAssembler(&settings, 0).assemble(ref, s.clips, set);

  std::vector<std::string> found;
  std::vector<std::string> bases;
  for (const Haplotype* h : set.haplotypes) {
    bases.emplace_back(h->bases, h->length);
    char score[32];
    snprintf(score, sizeof score, "%.3f", h->score);
    o.text += std::string(score) + " " + CigarUtils::toString(h->cigar) + " " + bases.back() + "\n";
    if (h->isReference) continue;
    EventMap events;
    Haplotype::extractEvents(*h, ref, events);
    for (const HaplotypeEvent& e : events)
      found.push_back(fgsim::applyOne(s.ref, e.location.start,
                                      size_t(e.location.end - e.location.start),
                                      std::string(h->bases + e.offset, e.length)));
  }
  for (const fgsim::Variant& v : s.variants) {
    const bool snp = v.ref.size() == 1 && v.alt.size() == 1;
    const bool hit = std::count(found.begin(), found.end(),
                                fgsim::applyOne(s.ref, v.pos, v.ref.size(), v.alt)) > 0;
    (snp ? o.snps : o.indels) += 1;
    (snp ? o.snpsFound : o.indelsFound) += hit;
  }
  o.allHaplotypesWhole = std::count(bases.begin(), bases.end(), s.haps[0]) > 0 &&
                         std::count(bases.begin(), bases.end(), s.haps[1]) > 0;
  o.haplotypes = set.haplotypes.size();
  o.ordered = !set.haplotypes.empty() && set.haplotypes[0]->isReference &&
              std::is_sorted(set.haplotypes.begin(), set.haplotypes.end(), compareHaplotypes);
  return o;
}

std::vector<Outcome> runOnPool(const std::vector<fgsim::SimRegion>& regions, int threads) {
  std::vector<Outcome> out(regions.size());
  thread_coop pool;
  for (int i = 1; i < threads; ++i) pool.spawn([] {});
  pool.spawn([&] {
    std::vector<std::future<void>> jobs;
    for (size_t i = 0; i < regions.size(); ++i)
      jobs.push_back(pool.submit([&, i] { out[i] = assembleRegion(regions[i]); }));
    for (auto& f : jobs) {
      pool.wait(f);
      f.get();
    }
  });
  pool.joinAll();
  return out;
}

TEST(FeatureGraphSim, DeepRegionsRecallPlantedVariants) {
  std::vector<fgsim::SimRegion> regions(kRegions);
  for (int i = 0; i < kRegions; ++i) fgsim::simulate(regions[size_t(i)], uint64_t(i) + 1, kRegionLength, 300);

  const std::vector<Outcome> one = runOnPool(regions, 1);
  int snps = 0, snpsFound = 0, indels = 0, indelsFound = 0, whole = 0;
  size_t haplotypes = 0;
  for (const Outcome& o : one) {
    snps += o.snps;
    snpsFound += o.snpsFound;
    indels += o.indels;
    indelsFound += o.indelsFound;
    whole += o.allHaplotypesWhole;
    haplotypes += o.haplotypes;
    EXPECT_TRUE(o.ordered);
  }
  printf("feature-graph simulation: %d regions, SNPs %d/%d, indels %d/%d, all true haplotypes whole "
         "in %d, %.2f haplotypes per region\n",
         kRegions, snpsFound, snps, indelsFound, indels, whole, double(haplotypes) / kRegions);
  EXPECT_GE(snpsFound * 100, snps * 98);
  EXPECT_GE(indelsFound * 100, indels * 90);

  const std::vector<Outcome> eight = runOnPool(regions, 8);
  for (size_t i = 0; i < regions.size(); ++i) EXPECT_EQ(one[i].text, eight[i].text) << "region " << i;
}

}  // namespace
