// Simulated deep regions through the whole assembler: recall of the planted variants, the order
// of the output and its independence of the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <tuple>
#include <unistd.h>
#include <string>
#include <vector>

#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/cigarutils.h"
#include "algo/assembler/featuregraph.h"
#include "algo/assembler/haplotype.h"
#include "driver/threadcoop.h"
#include "featuregraphsim.h"
#include "testutil.h"

namespace {

// Assembles simulated regions end to end and measures how many planted variants come back.
// assembleRegion() runs one region and reduces the result to an Outcome; runOnPool() does so for
// the whole list and returns the outcomes in region order. The test scores the single-thread
// outcomes against the planted variants, scores them again after bcftools norm when bcftools and
// samtools are installed, and last compares their text with that of an eight-thread run. The
// regions are simulated once from fixed seeds and only read afterwards, so both runs get the same
// input.
constexpr int kRegions = 40;
constexpr int kRegionLength = 300;

// An event as a VCF row: 0-based position, reference and alternate bases.
using Row = std::tuple<int, std::string, std::string>;

// Holds copies, not pointers, because the AssemblyResultSet it is drawn from ends with
// assembleRegion().
struct Outcome {
  std::string text;  // every output haplotype: score, CIGAR and bases
  std::set<Row> events;  // of every output haplotype
  // A homozygous variant counts once, since these follow the list of planted variants and not the
  // haplotypes.
  int snps = 0, snpsFound = 0, indels = 0, indelsFound = 0;
  bool allHaplotypesWhole = false;
  size_t haplotypes = 0;
  bool ordered = false;
};

// Matches variants by effect, not by notation: an event and a planted variant agree when each,
// applied alone to the reference, gives the same text. In CAAAG, dropping the A at 1 or the A at 3
// both give CAAG, so an indel placed elsewhere in a repeat still counts as found.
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
    // The reference is already in the text and in bases; only the other haplotypes are asked for
    // events.
    if (h->isReference) continue;
    EventMap events;
    Haplotype::extractEvents(*h, ref, events);
    for (const HaplotypeEvent& e : events) {
      // The location is a half-open range that indexes s.ref directly because the region starts at
      // 0; offset and length address the haplotype's own bases.
      o.events.emplace(e.location.start,
                       s.ref.substr(size_t(e.location.start), size_t(e.location.end - e.location.start)),
                       std::string(h->bases + e.offset, e.length));
      found.push_back(fgsim::applyOne(s.ref, e.location.start,
                                      size_t(e.location.end - e.location.start),
                                      std::string(h->bases + e.offset, e.length)));
    }
  }
  for (const fgsim::Variant& v : s.variants) {
    const bool snp = v.ref.size() == 1 && v.alt.size() == 1;
    // Several haplotypes may carry the same event, so the count is reduced to a yes or no before
    // it is added.
    const bool hit = std::count(found.begin(), found.end(),
                                fgsim::applyOne(s.ref, v.pos, v.ref.size(), v.alt)) > 0;
    (snp ? o.snps : o.indels) += 1;
    (snp ? o.snpsFound : o.indelsFound) += hit;
  }
  // A simulated haplotype without variants equals the reference text, so the reference haplotype
  // satisfies its half of this check.
  o.allHaplotypesWhole = std::count(bases.begin(), bases.end(), s.haps[0]) > 0 &&
                         std::count(bases.begin(), bases.end(), s.haps[1]) > 0;
  o.haplotypes = set.haplotypes.size();
  // The emptiness test must come first, as it guards the access to element 0.
  o.ordered = !set.haplotypes.empty() && set.haplotypes[0]->isReference &&
              std::is_sorted(set.haplotypes.begin(), set.haplotypes.end(), compareHaplotypes);
  return o;
}

std::vector<Outcome> runOnPool(const std::vector<fgsim::SimRegion>& regions, int threads) {
  // Sized before any job starts: each job writes only its own slot, so no lock is needed and the
  // order in which jobs finish does not matter.
  std::vector<Outcome> out(regions.size());
  thread_coop pool;
  // These empty tasks and the submitting task below make exactly as many spawns as the threads
  // asked for.
  for (int i = 1; i < threads; ++i) pool.spawn([] {});
  pool.spawn([&] {
    std::vector<std::future<void>> jobs;
    for (size_t i = 0; i < regions.size(); ++i)
      jobs.push_back(pool.submit([&, i] { out[i] = assembleRegion(regions[i]); }));
    for (auto& f : jobs) {
      pool.wait(f);
      // get() rethrows an exception stored by the job, so a failed assembly is not lost.
      f.get();
    }
  });
  // The tasks refer to out and regions, so they must have ended before the function returns.
  pool.joinAll();
  return out;
}

TEST(FeatureGraphSim, DeepRegionsRecallPlantedVariants) {
  std::vector<fgsim::SimRegion> regions(kRegions);
  // Depth 300 over 300 bases gives 300 * 300 / (2 * 150) = 300 pairs, so at most 600 reads per
  // region.
  for (int i = 0; i < kRegions; ++i) fgsim::simulate(regions[size_t(i)], uint64_t(i) + 1, kRegionLength, 300);

  const std::vector<Outcome> one = runOnPool(regions, 1);
  int snps = 0, snpsFound = 0, indels = 0, indelsFound = 0, whole = 0;
  size_t haplotypes = 0;
  for (const Outcome& o : one) {
    snps += o.snps;
    snpsFound += o.snpsFound;
    indels += o.indels;
    indelsFound += o.indelsFound;
    // Reported in the summary line only; no expectation depends on it.
    whole += o.allHaplotypesWhole;
    haplotypes += o.haplotypes;
    EXPECT_TRUE(o.ordered);
  }
  printf("feature-graph simulation: %d regions, SNPs %d/%d, indels %d/%d, all true haplotypes whole "
         "in %d, %.2f haplotypes per region\n",
         kRegions, snpsFound, snps, indelsFound, indels, whole, double(haplotypes) / kRegions);
  // Multiplying both sides keeps the percentage in integers: of 50 planted SNPs one may be missed,
  // as 49 * 100 = 50 * 98.
  EXPECT_GE(snpsFound * 100, snps * 98);
  EXPECT_GE(indelsFound * 100, indels * 90);

  // The same recall with both sides left-normalised by bcftools.
  if (system("command -v bcftools >/dev/null && command -v samtools >/dev/null") == 0) {
    // mkdtemp() writes the final name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/fgsim_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    std::ofstream fa(d + "/ref.fa"), truth(d + "/truth.vcf"), calls(d + "/calls.vcf");
    std::string header = "##fileformat=VCFv4.2\n";
    for (int i = 0; i < kRegions; ++i)
      header += "##contig=<ID=r" + std::to_string(i) + ",length=" + std::to_string(kRegionLength) + ">\n";
    header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    truth << header;
    calls << header;
    auto row = [](std::ofstream& out, int region, const Row& r) {
      // VCF positions are 1-based, hence the + 1.
      out << "r" << region << "\t" << std::get<0>(r) + 1 << "\t.\t" << std::get<1>(r) << "\t"
          << std::get<2>(r) << "\t.\t.\t.\n";
    };
    for (int i = 0; i < kRegions; ++i) {
      const fgsim::SimRegion& s = regions[size_t(i)];
      fa << ">r" << i << "\n" << s.ref << "\n";
      for (const fgsim::Variant& v : s.variants) row(truth, i, Row{v.pos, v.ref, v.alt});
      // The events form a set, so one shared by several haplotypes of a region gives a single row.
      for (const Row& r : one[size_t(i)].events) row(calls, i, r);
    }
    // Closing flushes the streams; the external tools below read the files by name.
    fa.close();
    truth.close();
    calls.close();
    testutil::check("samtools faidx " + d + "/ref.fa");
    // Keeps contig, position, REF and ALT of each normalised row, so a planted and a called
    // variant match only when all four are equal.
    auto norm = [&](const std::string& name) {
      std::set<std::string> rows;
      std::istringstream in(testutil::check("bcftools norm -f " + d + "/ref.fa " + d + "/" + name +
                                            " 2>/dev/null | grep -v '^#' | cut -f1,2,4,5"));
      for (std::string line; std::getline(in, line);) rows.insert(line);
      return rows;
    };
    const std::set<std::string> planted = norm("truth.vcf"), called = norm("calls.vcf");
    int nSnp = 0, nIndel = 0, hitSnp = 0, hitIndel = 0;
    for (const std::string& r : planted) {
      std::istringstream f(r);
      std::string c, p, ref, alt;
      f >> c >> p >> ref >> alt;
      const bool snp = ref.size() == 1 && alt.size() == 1;
      (snp ? nSnp : nIndel) += 1;
      (snp ? hitSnp : hitIndel) += called.count(r) > 0;
    }
    // Catches planted rows that normalisation dropped or turned into duplicates, which the set
    // would merge.
    EXPECT_EQ(nSnp + nIndel, snps + indels);
    EXPECT_GE(hitSnp * 100, nSnp * 98);
    EXPECT_GE(hitIndel * 100, nIndel * 90);
    printf("after bcftools norm: SNPs %d/%d, indels %d/%d\n", hitSnp, nSnp, hitIndel, nIndel);
    testutil::check("rm -rf " + d);
  }

  const std::vector<Outcome> eight = runOnPool(regions, 8);
  // The text follows output order, so a different order of haplotypes fails too; scores are
  // compared to three decimals.
  for (size_t i = 0; i < regions.size(); ++i) EXPECT_EQ(one[i].text, eight[i].text) << "region " << i;
}

}  // namespace
