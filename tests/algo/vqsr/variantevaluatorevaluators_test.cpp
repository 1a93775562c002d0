// What each evaluator counts for small hand-made sites, read back from the printed rows.
#include <gtest/gtest.h>

#include "variantevaluatortestutil.h"

namespace {

using namespace vevaltest;

// Novelty index for EvalRun::slot, which keeps three novelty slots per pair of comp and eval
// track; 0 selects the one that counts sites regardless of novelty.
enum { kAll = 0 };

// One comp track "comp" and one eval track "eval"; every case is one position.
struct Case {
  const char* what;
  std::vector<const char*> evals;  // eval lines of the position
  std::vector<const char*> comps;  // comp lines
  // Index into the evaluators in report order, one of the EvaluatorIndex values.
  int evaluator;
  std::map<std::string, std::string> expected;  // column -> cell; empty: no counters at all
};

// Runs one case from text to printed cells: the lines become half-filled pairs, EvalRun pairs and
// counts them, and the counters of the chosen evaluator are printed and split by column name. Only
// the columns named in the case are compared, so a case can stay silent about the others.
void check(const Case& c) {
  SCOPED_TRACE(c.what);
  // Owns the text and records that the sites point into, so it has to live until the position is
  // counted.
  Records r;
  EvalRun run({"comp"}, {"eval"});
  std::vector<SitePair> pairs;
  // Eval pairs go in before comp pairs, the order that EvalRun::position requires.
  for (const char* line : c.evals) pairs.push_back(r.evalPair(line));
  for (const char* line : c.comps) pairs.push_back(r.compPair(line));
  run.position(pairs);
  const VariantEvaluator::Evaluation* counters = run.slot(c.evaluator, 0, 0, kAll);
  // An empty map demands that the slot was never filled. Counters that exist but are all zero
  // would fail here, because they would still give the report a row.
  if (c.expected.empty()) {
    EXPECT_EQ(counters, nullptr);
    return;
  }
  // A failed ASSERT leaves only this function, so the remaining cases of the table still run.
  ASSERT_NE(counters, nullptr);
  const auto cells = run.row(c.evaluator, counters);
  for (const auto& [column, value] : c.expected) {
    auto it = cells.find(column);
    ASSERT_NE(it, cells.end()) << column;
    EXPECT_EQ(it->second, value) << column;
  }
}

// The same site can count differently per evaluator, and the cases pin this down. A LowQual eval
// site still counts in CountVariants but is filtered in ValidationReport. The alleles ACG>A,AC are
// one indel for the multi-allelic summary but two for the indel summary, which counts each ALT
// allele. A length change of 50 is an indel in the variant summary, and 51 makes it an SV.
TEST(VariantEvaluatorEvaluators, CountsOfSingleSites) {
  // Rates use the 1000 processed loci that EvalRun assumes by default: 1 variant locus / 1000 =
  // 0.00100000. Sensitivity is TP / (TP + FN), so a lone false negative gives 0 / 1 = 0.00. For
  // A>G,T the G is a transition and the T a transversion, hence nTi 1 and nTv 1; the comp site has
  // only the G, so the SNP is known in part.
  const Case cases[] = {
      {"het SNP A>G",
       {"chr1 10 . A G 50 PASS . GT 0/1"},
       {},
       kCountVariants,
       {{"nSNPs", "1"}, {"nHets", "1"}, {"nSingletons", "1"}, {"nVariantLoci", "1"}, {"nProcessedLoci", "1000"},
        {"variantRate", "0.00100000"}, {"heterozygosity", "1.00e-03"}}},
      {"het SNP A>G in Ti/Tv", {"chr1 10 . A G 50 PASS . GT 0/1"}, {}, kTiTv, {{"nTi", "1"}, {"nTv", "0"}}},
      {"3-base REF deletion", {"chr1 10 . ACG A 50 PASS . GT 0/1"}, {}, kCountVariants,
       {{"nDeletions", "1"}, {"nInsertions", "0"}, {"nComplex", "0"}, {"nSingletons", "0"}}},
      {"3-base REF deletion in the summary", {"chr1 10 . ACG A 50 PASS . GT 0/1"}, {}, kIndelSummary,
       {{"n_indels", "1"}, {"n_deletions", "1"}, {"n_singleton_indels", "1"}, {"n_novel_indels", "1"},
        {"ratio_of_1_and_2_to_3_bp_deletions", "1.00"}, {"indel_novelty_rate", "100.00"}}},
      {"MNP", {"chr1 10 . AC GT 50 PASS . GT 1/1"}, {}, kCountVariants, {{"nMNPs", "1"}, {"nHomVar", "1"}}},
      {"complex indel", {"chr1 10 . ACG AC 50 PASS . GT 0/1"}, {}, kCountVariants, {{"nComplex", "1"}}},
      {"11-base insertion", {"chr1 10 . A AGGGGGGGGGGG 50 PASS ."}, {}, kIndelSummary,
       {{"n_large_insertions", "1"}, {"n_insertions", "1"}}},
      {"11-base insertion is past the histogram", {"chr1 10 . A AGGGGGGGGGGG 50 PASS ."}, {},
       kIndelLengthHistogram, {}},
      {"insertion 51 longer is an SV",
       {"chr1 10 . A AGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGG 50 PASS . GT 0/1"}, {}, kVariantSummary,
       {{"nSVs", "1"}, {"nIndels", "0"}, {"nSVsPerSample", "1"}}},
      {"insertion 50 longer is an indel",
       {"chr1 10 . A AGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGG 50 PASS . GT:DP 0/1:7"}, {}, kVariantSummary,
       {{"nSVs", "0"}, {"nIndels", "1"}, {"IndelDPPerSample", "1.0"}, {"nSamples", "1"}}},
      {"filtered comp site", {"chr1 10 . A G 50 PASS ."}, {"chr1 10 . A G 50 LowQual ."}, kCompOverlap,
       {{"nEvalVariants", "1"}, {"nVariantsAtComp", "0"}, {"novelSites", "1"}}},
      {"concordant comp site", {"chr1 10 . A G 50 PASS ."}, {"chr1 10 . A G 50 PASS ."}, kCompOverlap,
       {{"nVariantsAtComp", "1"}, {"nConcordant", "1"}, {"compRate", "100.00"}, {"concordantRate", "100.00"}}},
      {"comp site with another ALT", {"chr1 10 . A G 50 PASS ."}, {"chr1 10 . A T 50 PASS ."}, kCompOverlap,
       {{"nVariantsAtComp", "1"}, {"nConcordant", "0"}}},
      {"passing polymorphic comp without eval partner", {}, {"chr1 10 . A G 50 PASS . GT 0/1"}, kValidationReport,
       {{"nComp", "1"}, {"FN", "1"}, {"TP", "0"}, {"sensitivity", "0.00"}, {"CompPolyEvalNoCall", "1"}}},
      {"passing polymorphic comp and eval", {"chr1 10 . A G 50 PASS . GT 1/1"}, {"chr1 10 . A G 50 PASS . GT 0/1"},
       kValidationReport, {{"TP", "1"}, {"FN", "0"}, {"sensitivity", "100.00"}, {"PPV", "100.00"}, {"FDR", "0.00"}}},
      {"LowQual eval is filtered in validation", {"chr1 10 . A G 50 LowQual . GT 0/1"},
       {"chr1 10 . A G 50 PASS . GT 0/1"}, kValidationReport, {{"CompPolyEvalFiltered", "1"}, {"TP", "0"}}},
      {"LowQual eval still counts", {"chr1 10 . A G 50 LowQual . GT 0/1"}, {}, kCountVariants, {{"nSNPs", "1"}}},
      {"haploid genotypes are unreadable", {"chr1 10 . A G 50 PASS . GT 1 1"}, {}, kCountVariants,
       {{"nHets", "0"}, {"nHomVar", "0"}, {"nNoCalls", "0"}, {"nSingletons", "0"}}},
      {"haploid genotypes in the summary", {"chr1 10 . A G 50 PASS . GT 1 1"}, {}, kVariantSummary,
       {{"nSamples", "2"}, {"nSNPs", "1"}, {"nSNPsPerSample", "0"}}},
      {"multi-allelic SNP partly in comp", {"chr1 10 . A G,T 50 PASS . GT 1/2"}, {"chr1 10 . A G 50 PASS ."},
       kMultiallelicSummary,
       {{"nSNPs", "1"}, {"nMultiSNPs", "1"}, {"nTi", "1"}, {"nTv", "1"}, {"knownSNPsPartial", "1"},
        {"knownSNPsComplete", "0"}, {"SNPNoveltyRate", "0.00"}}},
      {"multi-allelic indel", {"chr1 10 . ACG A,AC 50 PASS ."}, {}, kMultiallelicSummary,
       {{"nIndels", "1"}, {"nMultiIndels", "1"}, {"variantMultiIndelRatio", "1.000"}}},
      {"multi-allelic indel in the summary", {"chr1 10 . ACG A,AC 50 PASS ."}, {}, kIndelSummary,
       {{"n_indels", "2"}, {"n_multiallelic_indel_sites", "1"}, {"n_deletions", "2"},
        {"percent_of_sites_with_more_than_2_alleles", "100.00"}}},
      {"comp-only SNP in Ti/Tv", {}, {"chr1 10 . C A 50 PASS ."}, kTiTv,
       {{"nTi", "0"}, {"nTv", "0"}, {"nTiInComp", "0"}, {"nTvInComp", "1"}}},
  };
  // Each call builds its own records and run, so no count carries over from one case to the next.
  for (const Case& c : cases) check(c);
}

TEST(VariantEvaluatorEvaluators, IndelLengthHistogramRows) {
  Records r;
  EvalRun run({"comp"}, {"eval"});
  run.position({r.evalPair("chr1 10 . ACG A 50 PASS .")});
  run.position({r.evalPair("chr1 20 . AC A 50 PASS .")});
  run.position({r.evalPair("chr1 30 . A AT 50 PASS .")});
  run.position({r.evalPair("chr1 40 . A ATTTTTTTTTT 50 PASS .")});
  // Left out of the histogram. Four indels therefore share the total and each has frequency 1/4 =
  // 0.25; counting this one too would give 0.20.
  run.position({r.evalPair("chr1 50 . ACG AC 50 PASS .")});  // neither side one base
  const VariantEvaluator::Evaluation* h = run.slot(kIndelLengthHistogram, 0, 0, kAll);
  ASSERT_NE(h, nullptr);
  const std::map<std::string, std::string> expected[] = {
      {{"Length", "-10"}, {"Freq", "0.00"}}, {{"Length", "-2"}, {"Freq", "0.25"}},
      {{"Length", "-1"}, {"Freq", "0.25"}},  {{"Length", "1"}, {"Freq", "0.25"}},
      {{"Length", "10"}, {"Freq", "0.25"}},
  };
  // Rows 0 to 9 are the lengths -10 to -1 and rows 10 to 19 the lengths 1 to 10, with no row for
  // length 0. Row 8 is thus -2, and row 10 is 1.
  const int rows[] = {0, 8, 9, 10, 19};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run.row(kIndelLengthHistogram, h, rows[i]), expected[i]) << rows[i];
}

// The target shard has seen one sample and the source shard three, so the merged per-sample table
// must grow to three while the first sample's counts add up across both.
TEST(VariantEvaluatorEvaluators, MergeAddsShardsAndKeepsTheWiderSampleTable) {
  Records r;
  EvalRun one({"comp"}, {"eval"}), two({"comp"}, {"eval"});
  one.position({r.evalPair("chr1 10 . A G 50 PASS . GT 0/1")});
  two.position({r.evalPair("chr1 20 . C T 50 PASS . GT 0/1 1/1 0/0")});
  two.position({r.evalPair("chr1 30 . C A 50 PASS . GT 0/1 0/0 0/0")});
  for (int k : {kCountVariants, kVariantSummary}) {
    // Stratum 0 comes first in the slot array, so its slot for evaluator k is simply index k.
    auto& into = one.slots[static_cast<size_t>(k)];  // stratum 0: comp, eval, none, all
    auto& from = two.slots[static_cast<size_t>(k)];
    ASSERT_TRUE(into && from);
    one.evaluators[static_cast<size_t>(k)]->merge(into, from);
  }
  // Genotypes over the three sites: 0/1 once in each, 1/1 once at C>T, and 0/0 once at C>T and
  // twice at C>A.
  const auto counts = one.row(kCountVariants, one.slot(kCountVariants, 0, 0, kAll));
  EXPECT_EQ(counts.at("nSNPs"), "3");
  EXPECT_EQ(counts.at("nHets"), "3");
  EXPECT_EQ(counts.at("nHomVar"), "1");
  EXPECT_EQ(counts.at("nHomRef"), "3");
  const auto summary = one.row(kVariantSummary, one.slot(kVariantSummary, 0, 0, kAll));
  EXPECT_EQ(summary.at("nSamples"), "3");
  EXPECT_EQ(summary.at("nSNPs"), "3");
  EXPECT_EQ(summary.at("TiTvRatio"), "2.00");       // A>G and C>T against C>A
  // The mean 4 / 3 = 1.33 is printed as a whole number.
  EXPECT_EQ(summary.at("nSNPsPerSample"), "1");     // 3 + 1 + 0 over three samples
  // The second sample has one transition and no transversion; a zero denominator is taken as 1, so
  // its ratio is 1.
  EXPECT_EQ(summary.at("TiTvRatioPerSample"), "1.00");  // (2/1 + 1/1 + 0) / 3
}

}  // namespace
