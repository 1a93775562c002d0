#include "algo/vcall/allelecount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/allele.h"

namespace {

TEST(GenotypeIndex, EnumeratesEveryGenotypeOnceAndRecalcFindsItsIndex) {
  for (int ploidy = 1; ploidy <= 4; ++ploidy) {
    for (int alleles = 2; alleles <= 5; ++alleles) {
      SCOPED_TRACE(testing::Message() << "ploidy " << ploidy << " alleles " << alleles);
      GenotypeIndex gi(alleles - 1, ploidy);
      std::set<std::vector<int32_t>> seen;
      int expected = 0;
      for (; gi.index >= 0; gi.next()) {
        ASSERT_EQ(gi.index, expected++);
        int sum = 0;
        for (int c : gi.counts) sum += c;
        EXPECT_EQ(sum, ploidy);
        EXPECT_TRUE(seen.insert(gi.counts).second);
        GenotypeIndex copy(alleles - 1, ploidy);
        for (int a = 0; a < alleles; ++a) copy.set(a, gi.counts[a]);
        EXPECT_EQ(copy.index, -1);
        copy.recalc();
        EXPECT_EQ(copy.index, gi.index);
        EXPECT_EQ(copy.ploidy, ploidy);
      }
      EXPECT_EQ(expected, GenotypeIndex::count(ploidy, alleles));
    }
  }
}

TEST(GenotypeIndex, DiploidOrderOfFourAllelesAndEdgeStarts) {
  // Alleles j <= k sit at k(k+1)/2 + j: RR RA AA RB AB BB RC AC BC CC.
  GenotypeIndex gi(3, 2);
  int n = 0;
  for (; gi.index >= 0; gi.next(), ++n) {
    int lo = -1, hi = -1;
    for (int a = 0; a < 4; ++a) {
      for (int c = 0; c < gi.counts[a]; ++c) (lo < 0 ? lo : hi) = a;
    }
    EXPECT_EQ(gi.index, hi * (hi + 1) / 2 + lo);
  }
  EXPECT_EQ(n, 10);
  EXPECT_EQ(GenotypeIndex(1, 0).index, -1);
  GenotypeIndex bi(1, 2);
  std::vector<std::vector<int32_t>> order;
  for (; bi.index >= 0; bi.next()) order.push_back(bi.counts);
  EXPECT_EQ(order, (std::vector<std::vector<int32_t>>{{2, 0}, {1, 1}, {0, 2}}));
}

TEST(AlleleCountPriors, FollowHeterozygosityAndRefuseAnOverflow) {
  std::vector<double> p;
  computeLog10Priors(4, 0.001, p);
  ASSERT_EQ(p.size(), 5u);
  EXPECT_NEAR(p[2], std::log10(0.0005), 1e-12);
  EXPECT_NEAR(p[0], std::log10(1 - 0.001 * (1 + 0.5 + 1.0 / 3 + 0.25)), 1e-12);
  computeLog10Priors(0, 0.001, p);
  EXPECT_EQ(p, std::vector<double>{0.0});

  testing::internal::CaptureStderr();
  EXPECT_THROW(
      {
        try {
          computeLog10Priors(10, 0.5, p);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Invalid sum of priors");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("The heterozygosity value is set too high, please reduce it to below"),
            std::string::npos);
  std::map<int, std::vector<double>> cache;
  EXPECT_THROW(cachedLog10Priors(cache, 10, 0.5), std::runtime_error);
  EXPECT_TRUE(cache[10].empty());
}

GenotypeLikelihoods gl(int ploidy, std::vector<double> v) {
  GenotypeLikelihoods g;
  g.ploidy = ploidy;
  g.log10Likelihoods = std::move(v);
  return g;
}

TEST(AlleleCountModels, HeterozygousSampleAndSitesWithoutEvidence) {
  std::vector<double> priors;
  computeLog10Priors(2, kSnpHeterozygosity, priors);
  AlleleCountResult r;
  AlleleCountScratch scratch;
  BiAllelicDiploidACModel::compute(1, {gl(2, {-5, 0, -5})}, priors, r, scratch);
  EXPECT_EQ(r.mleCounts, std::vector<int32_t>{1});
  BiAllelicACModel::compute(1, {gl(2, {-5, 0, -5})}, priors, r, scratch);
  EXPECT_EQ(r.mleCounts, std::vector<int32_t>{1});

  // Nothing informative: all of the likelihood on AC = 0, so no emit threshold is passed.
  for (auto* model : {&BiAllelicACModel::compute, &BiAllelicDiploidACModel::compute}) {
    model(1, {gl(2, {0, 0, 0}), gl(2, {})}, priors, r, scratch);
    EXPECT_EQ(r.mleCounts, std::vector<int32_t>{0});
    EXPECT_EQ(r.log10PosteriorOfAC0ByAllele, std::vector<double>{0.0});
    EXPECT_NEAR(r.log10LikelihoodOfAC0, 0, 1e-12);
    EXPECT_LT(r.log10LikelihoodOfACGt0, -999999);
  }
}

TEST(AlleleCountModels, SiteStepKeepsAllelesByModeAndGivenAlleles) {
  const char* bases = "ACG";
  std::map<int, std::vector<double>> snp, indel;
  AlleleCountResult r;
  AlleleCountScratch scratch;
  double qual = 0;
  // Strong evidence for the first ALT only.
  std::vector<GenotypeLikelihoods> gls = {gl(2, {-9, 0, -9, -9, -9, -9})};
  for (int mode : {0, 3}) {
    std::vector<Allele> alts = {Allele(bases + 1, 1), Allele(bases + 2, 1)};
    AlleleFrequencyInput in;
    in.emitMode = mode;
    EXPECT_EQ(alleleFrequencyStep(alts, gls, in, snp, indel, r, scratch, qual), 1);
    EXPECT_EQ(alts[0].length, 1);
    EXPECT_EQ(alts[1].length, mode == 3 ? 1 : 0);
    EXPECT_NEAR(qual, -10 * r.log10PosteriorOfAC0, 1e-9);
  }
  // A confident reference site: nothing in variant mode, a reference record in mode all,
  // and with given alleles QUAL turns to the variant side while no allele is dropped.
  std::vector<GenotypeLikelihoods> ref = {gl(2, {0, -6, -9})};
  std::vector<Allele> alts = {Allele(bases + 1, 1)};
  AlleleFrequencyInput in;
  EXPECT_EQ(alleleFrequencyStep(alts, ref, in, snp, indel, r, scratch, qual), 0);
  alts[0].length = 1;
  in.emitMode = 2;
  EXPECT_EQ(alleleFrequencyStep(alts, ref, in, snp, indel, r, scratch, qual), -1);
  EXPECT_NEAR(qual, -10 * r.log10PosteriorOfACGt0, 1e-9);
  alts[0].length = 1;
  in.hasGiven = true;
  alleleFrequencyStep(alts, ref, in, snp, indel, r, scratch, qual);
  EXPECT_NEAR(qual, -10 * r.log10PosteriorOfAC0, 1e-9);
  EXPECT_EQ(alts[0].length, 1);
  std::vector<GenotypeLikelihoods> none = {gl(2, {})};
  EXPECT_EQ(alleleFrequencyStep(alts, none, in, snp, indel, r, scratch, qual), 0);
}

// One diploid indel sample. Ranked, a second allele meets a prior stricter by its rank; judged
// alone, each allele passes when, counted against all other alleles, its most probable count is
// above 0. Genotype order 0/0 0/1 1/1 0/2 1/2 2/2, log10 likelihoods:
//   1/2  -20,-10,-20,-10,0,-10  each ALT: 0 with it against -10 without; both pass alone, the
//                               second ranked one (prior twice as strict) fails
//   0/2  -10,-10,-20,0,-10,-10  ALT 2: 0 against -10, passes either way; ALT 1: -10 against 0, fails
TEST(AlleleCountModels, EachAlleleJudgedAloneOrByRank) {
  const char* bases = "ACG";
  std::map<int, std::vector<double>> snp, indel;
  AlleleCountResult r;
  AlleleCountScratch scratch;
  double qual = 0;
  struct Case {
    std::vector<double> lik;
    bool alone;
    int kept0, kept1;  // lengths of the ALTs after the step
  } const cases[] = {
      {{-20, -10, -20, -10, 0, -10}, true, 1, 1},
      {{-20, -10, -20, -10, 0, -10}, false, 0, 1},
      {{-10, -10, -20, 0, -10, -10}, true, 0, 1},
      {{-10, -10, -20, 0, -10, -10}, false, 0, 1},
  };
  for (const Case& c : cases) {
    std::vector<GenotypeLikelihoods> gls = {gl(2, c.lik)};
    std::vector<Allele> alts = {Allele(bases + 1, 1), Allele(bases + 2, 1)};
    AlleleFrequencyInput in;
    in.isSnp = false;
    in.eachAlleleAlone = c.alone;
    alleleFrequencyStep(alts, gls, in, snp, indel, r, scratch, qual);
    EXPECT_EQ(alts[0].length, c.kept0) << c.alone << " " << c.lik[4];
    EXPECT_EQ(alts[1].length, c.kept1) << c.alone << " " << c.lik[4];
  }
}

// Reads in equal shares over three or four alleles: every genotype of two of them explains
// the reads alike, so no ALT allele is more likely present than absent against the others,
// though the reads reject REF. The site keeps the ALT alleles of the sample's one best
// genotype, or the likeliest ALT when best genotypes tie, with the QUAL of REF against any
// ALT; gVCF mode, given alleles, evidence too weak to reject REF and callers that rank their
// alleles without it are judged as before. Where one ALT passes and another fails, a best
// genotype without REF keeps its failing allele (a run of eight G read as six, seven and nine,
// best 1/3 just ahead of 2/3, where only the insertion 3 passes: 1/3, never 0/3); one with REF
// does not.
// Diploid genotype order 0/0 0/1 1/1 0/2 1/2 2/2 0/3 1/3 2/3 3/3.
TEST(AlleleCountModels, EvidenceSplitOverAltAllelesKeepsTheBestGenotypesAlleles) {
  const char* bases = "ACGT";
  const std::vector<double> thirdsWithRef = {-57.5, 0, -57.5, 0, 0, -57.5};
  const std::vector<double> thirdsNoRef = {-127, -63.5, -57.5, -63.5, 0, -57.5, -63.5, 0, 0, -57.5};
  const std::vector<double> indelThirds = {-50.9, -4.5, -71.8, -6.0, 0, -71.1};
  const std::vector<double> weakThirds = {-1.2, 0, -1.2, 0, 0, -1.2};
  const std::vector<double> runWithoutRef = {-122.3, -52.3, -72.9, -57.6, -15.3, -61.7, -78.4, 0, -0.7, -91.8};
  const std::vector<double> secondAltBesideRef = {-50, 0, -30, -40, -0.5, -60};
  struct Case {
    const std::vector<double>* lik;
    int mode;
    bool given;
    bool keep;  // keepBestGenotypeAlleles
    int k;
    const char* kept;
    bool qualRejectsRef;  // QUAL is that of REF against any ALT
  } const cases[] = {
      {&thirdsWithRef, 0, false, true, 1, "10", true},
      {&thirdsWithRef, 2, false, true, 1, "10", true},
      {&thirdsNoRef, 0, false, true, 1, "100", true},
      {&thirdsNoRef, 2, false, true, 1, "100", true},
      {&indelThirds, 0, false, true, 2, "11", true},
      {&indelThirds, 1, false, true, 2, "11", true},
      {&thirdsWithRef, 3, false, true, 0, "11", false},
      {&thirdsWithRef, 0, true, true, 0, "11", true},
      {&weakThirds, 0, false, true, 0, "00", false},
      {&weakThirds, 2, false, true, -1, "00", false},
      {&thirdsNoRef, 0, false, false, 0, "000", false},
      {&thirdsNoRef, 2, false, false, -1, "000", false},
      {&runWithoutRef, 0, false, true, 2, "101", true},
      {&runWithoutRef, 2, false, true, 2, "101", true},
      {&runWithoutRef, 3, false, true, 1, "111", true},
      {&runWithoutRef, 0, false, false, 1, "001", true},
      {&secondAltBesideRef, 0, false, true, 1, "10", true},
  };
  std::map<int, std::vector<double>> snp, indel;
  AlleleCountResult r;
  AlleleCountScratch scratch;
  for (const Case& c : cases) {
    const std::vector<GenotypeLikelihoods> gls = {gl(2, *c.lik)};
    std::vector<Allele> alts;
    for (size_t a = 0; a < strlen(c.kept); ++a) alts.emplace_back(bases + 1 + a, 1);
    AlleleFrequencyInput in;
    in.emitMode = c.mode;
    in.hasGiven = c.given;
    in.keepBestGenotypeAlleles = c.keep;
    in.isSnp = c.lik != &indelThirds && c.lik != &runWithoutRef;
    double qual = 0;
    const std::string label = std::to_string(c.lik->size()) + " mode " + std::to_string(c.mode) +
                              (c.given ? " given" : "") + (c.keep ? "" : " ranked only");
    EXPECT_EQ(alleleFrequencyStep(alts, gls, in, snp, indel, r, scratch, qual), c.k) << label;
    std::string kept;
    for (const Allele& a : alts) kept += a.length ? '1' : '0';
    EXPECT_EQ(kept, c.kept) << label;
    EXPECT_NEAR(qual, -10 * (c.qualRejectsRef ? r.log10PosteriorOfAC0 : r.log10PosteriorOfACGt0), 1e-9) << label;
    if (c.qualRejectsRef) {
      EXPECT_GT(qual, 30) << label;
    }
  }
}

std::vector<double> parseDoubles(const std::string& text) {
  std::vector<double> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(item == "-inf" ? -INFINITY : std::stod(item));
  return out;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

// The models against a plain enumeration of allele counts in Python, on random sites of 1 to 6
// samples, ploidies 1 to 4 (mixed too) and 1 to 3 ALT alleles.
TEST(AlleleCountModels, AgreeWithAnIndependentEnumeration) {
  std::string cmd = std::string("python3 ") + KORV_TEST_DATA + "/../algo/vcall/allelecount_reference.py";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  std::vector<std::string> lines = split(text, '\n');
  ASSERT_GT(lines.size(), 200u);

  const char* bases = "ACGT";
  AlleleCountResult r, r2;
  AlleleCountScratch scratch;
  int diploidCompared = 0, recordsCompared = 0, skipped = 0;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    SCOPED_TRACE(line);
    std::vector<std::string> f = split(line, '|');
    ASSERT_EQ(f.size(), 7u);
    std::vector<std::string> head = split(f[0], ' ');
    const bool diploid = head[0] == "diploid";
    const int alts = std::stoi(head[1]);
    std::vector<GenotypeLikelihoods> gls;
    int total = 0;
    for (const std::string& s : split(f[1], ';')) {
      size_t colon = s.find(':');
      gls.push_back(gl(std::stoi(s.substr(0, colon)), parseDoubles(s.substr(colon + 1))));
      if (!gls.back().log10Likelihoods.empty()) total += gls.back().ploidy;
    }
    std::vector<double> want = parseDoubles(split(f[2], ' ')[0] + "," + split(f[2], ' ')[1] + "," +
                                            split(f[2], ' ')[2] + "," + split(f[2], ' ')[3]);
    std::vector<double> mle = parseDoubles(f[3]);
    std::vector<double> byAllele = parseDoubles(f[4]);
    std::vector<double> priors;
    computeLog10Priors(total, kSnpHeterozygosity, priors);

    if (diploid) {
      MultiAllelicDiploidACModel::compute(alts, gls, priors, r, scratch);
    } else {
      MultiAllelicACModel::compute(alts, gls, priors, r, scratch);
    }
    EXPECT_NEAR(r.log10LikelihoodOfAC0, want[0], 1e-3);
    EXPECT_NEAR(r.log10LikelihoodOfACGt0, want[1], 1e-3);
    EXPECT_NEAR(r.log10PosteriorOfAC0, want[2], 1e-3);
    EXPECT_NEAR(r.log10PosteriorOfACGt0, want[3], 1e-3);
    ASSERT_EQ(r.mleCounts.size(), mle.size());
    for (size_t a = 0; a < mle.size(); ++a) {
      EXPECT_EQ(r.mleCounts[a], static_cast<int>(mle[a]));
      EXPECT_NEAR(r.log10PosteriorOfAC0ByAllele[a], byAllele[a], 1e-3);
    }
    if (diploid) {
      MultiAllelicACModel::compute(alts, gls, priors, r2, scratch);
      EXPECT_NEAR(r2.log10PosteriorOfAC0, r.log10PosteriorOfAC0, 1e-3);
      EXPECT_NEAR(r2.log10LikelihoodOfACGt0, r.log10LikelihoodOfACGt0, 1e-3);
      EXPECT_EQ(r2.mleCounts, r.mleCounts);
      ++diploidCompared;
    }

    // Ranked alone, then keeping the best genotypes' alleles where none passes.
    for (int keep = 0; keep < 2; ++keep) {
      std::vector<std::string> steps = split(f[5 + keep], ' ');
      ASSERT_EQ(steps.size(), 4u);
      for (int mode = 0; mode < 4; ++mode) {
        std::vector<std::string> want = split(steps[mode], '/');
        std::vector<Allele> alleles;
        for (int a = 0; a < alts; ++a) alleles.emplace_back(bases + 1 + a, 1);
        std::map<int, std::vector<double>> snp, indel;
        AlleleFrequencyInput in;
        in.emitMode = mode;
        in.callConf = 30;
        in.emitConf = 10;
        in.keepBestGenotypeAlleles = keep != 0;
        double qual = 0;
        EXPECT_EQ(alleleFrequencyStep(alleles, gls, in, snp, indel, r, scratch, qual), std::stoi(want[0]))
            << "mode " << mode << " keep " << keep;
        std::string kept;
        for (const Allele& a : alleles) kept += a.length ? '1' : '0';
        EXPECT_EQ(kept, want[1]) << "mode " << mode << " keep " << keep;
        EXPECT_NEAR(qual, std::stod(want[2]), 1e-2) << "mode " << mode << " keep " << keep;

        // A caller that reads QUAL only for sites with a record gets the same decisions, and the
        // same bits wherever QUAL is computed; a failing lone ALT allele, where no mode but 1 and
        // 2 writes a record, leaves it unset.
        AlleleCountResult full = r;
        std::vector<Allele> again;
        for (int a = 0; a < alts; ++a) again.emplace_back(bases + 1 + a, 1);
        in.qualOnlyForRecords = true;
        double lazyQual = 0;
        const int k = alleleFrequencyStep(again, gls, in, snp, indel, r, scratch, lazyQual);
        EXPECT_EQ(k, std::stoi(want[0])) << "mode " << mode << " keep " << keep;
        for (int a = 0; a < alts; ++a) {
          EXPECT_EQ(again[a].length, alleles[a].length) << "mode " << mode << " keep " << keep;
        }
        EXPECT_EQ(r.mleCounts, full.mleCounts);
        EXPECT_EQ(r.log10PosteriorOfAC0ByAllele, full.log10PosteriorOfAC0ByAllele);
        const bool fails = -10.0 * full.log10PosteriorOfAC0ByAllele[0] <= in.emitConf;
        if (alts > 1 || mode == 1 || mode == 2 || !fails) {
          EXPECT_EQ(std::memcmp(&lazyQual, &qual, sizeof qual), 0) << "mode " << mode << " keep " << keep;
          EXPECT_EQ(r.log10PosteriorOfAC0, full.log10PosteriorOfAC0);
          EXPECT_EQ(r.log10PosteriorOfACGt0, full.log10PosteriorOfACGt0);
          EXPECT_EQ(r.log10LikelihoodOfACGt0, full.log10LikelihoodOfACGt0);
          EXPECT_EQ(r.log10PriorOfACGt0, full.log10PriorOfACGt0);
          ++recordsCompared;
        } else {
          EXPECT_EQ(k, 0);
          EXPECT_TRUE(std::isnan(lazyQual)) << "mode " << mode << " keep " << keep;
          ++skipped;
        }
      }
    }
  }
  EXPECT_GT(diploidCompared, 30);
  EXPECT_GT(recordsCompared, 100);
  EXPECT_GT(skipped, 20);
}

// The scratch keeps the sum of the last priors it saw; other priors of the same length (indel
// against SNP, or a caller's own) must not reuse it.
// The most likely counts found again without the site step's priors agree with the step's; a
// sample whose likelihoods tie 0/0 with 0/1 (PL 0,0,360) adds a chromosome to a hom-ALT
// sample's two, and without it the count is the hom-ALT sample's own.
TEST(AlleleCountModels, MostLikelyCountsWithoutPriorsAgreeWithTheSiteStep) {
  const char* bases = "ACG";
  const GenotypeLikelihoods homAlt = gl(2, {-40, -3, 0}), tied = gl(2, {0, 0, -36});
  struct Case {
    std::vector<GenotypeLikelihoods> gls;
    std::vector<int32_t> counts;
  } const cases[] = {
      {{homAlt, tied}, {3}},
      {{homAlt, tied, tied}, {4}},
      {{homAlt, gl(2, {})}, {2}},
      {{homAlt, gl(1, {-20, 0})}, {3}},  // mixed ploidies: the general model
      {{gl(2, {-9, 0, -9, -9, -9, -9}), gl(2, {-9, -9, -9, -9, -9, 0})}, {1, 2}},
      {{gl(2, {})}, {0}},
  };
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(k);
    std::map<int, std::vector<double>> snp, indel;
    AlleleCountResult step, again;
    AlleleCountScratch scratch;
    double qual = 0;
    std::vector<Allele> alts = {Allele(bases + 1, 1), Allele(bases + 2, 1)};
    alts.resize(c.counts.size());
    AlleleFrequencyInput in;
    in.emitMode = 2;
    alleleFrequencyStep(alts, c.gls, in, snp, indel, step, scratch, qual);
    maximumLikelihoodCounts(static_cast<int>(c.counts.size()), c.gls, again, scratch);
    EXPECT_EQ(again.mleCounts, c.counts);
    if (!step.mleCounts.empty()) {
      EXPECT_EQ(step.mleCounts, c.counts);
    }
  }
}

TEST(AlleleCountModels, ScratchSumsEachSetOfPriorsAfresh) {
  std::vector<double> snp, indel, own;
  computeLog10Priors(4, kSnpHeterozygosity, snp);
  computeLog10Priors(4, kIndelHeterozygosity, indel);
  computeLog10Priors(4, 0.01, own);
  const std::vector<GenotypeLikelihoods> gls = {gl(2, {-3, 0, -4}), gl(2, {0, -1.5, -9})};
  AlleleCountScratch shared;
  for (const std::vector<double>* priors : {&snp, &indel, &snp, &own, &indel}) {
    AlleleCountResult once, reused;
    AlleleCountScratch fresh;
    BiAllelicDiploidACModel::compute(1, gls, *priors, once, fresh);
    BiAllelicDiploidACModel::compute(1, gls, *priors, reused, shared);
    EXPECT_EQ(reused.log10PriorOfACGt0, once.log10PriorOfACGt0);
    EXPECT_EQ(reused.log10PosteriorOfAC0, once.log10PosteriorOfAC0);
    EXPECT_NEAR(once.log10PriorOfACGt0, std::log10(1 - std::pow(10.0, (*priors)[0])), 1e-12);
  }
}

}  // namespace
