// The process-wide tables that the modules build before main or on first need, checked against
// their defined values. Linked a second time with the algorithm libraries in reverse order
// (startup_tests_revlink): a table built from another module's not-yet-initialised data would
// differ there.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/assemblytables.h"
#include "algo/assembler/cigar.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/onco/svtables.h"
#include "algo/readproc/qualcalcovariates.h"
#include "algo/readproc/qualcaltable.h"
#include "algo/readproc/realignerconsensus.h"
#include "algo/vcall/pairhmmengine.h"
#include "algo/vqsr/variantevaluatorevaluators.h"
#include "algo/vqsr/variantevaluatorstrata.h"
#include "base/logger.h"
#include "readdata/cramrefcache.h"
#include "readdata/vcfrecord.h"
#include "testutil.h"

namespace {

// Compares constants and lookup tables taken from the algorithm and read-data modules with values
// written out here, or, for the pair-HMM tables, with figures printed by a Python script from this
// directory. Byte-indexed tables are walked over all 256 values, so the entries for unmapped bytes
// are checked as well as the mapped ones. The tests share process-wide state but mostly just read
// it. Two of them act on it: the pair-HMM table test calls the builder itself before reading, and
// the CRAM limits test sets two environment variables and removes them again.
const std::string kStartupDir = KORV_STARTUP_DIR;

TEST(StartupTables, BaseQualityRecalibration) {
  const std::vector<std::string> names(qualCalTableNames, qualCalTableNames + 5);
  EXPECT_EQ(names, (std::vector<std::string>{"Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"}));

  // Several names share one index, for example ILLUMINA, SLX and SOLEXA at 0. The maps are
  // compared whole, so an added name fails here just as a missing one does.
  const std::map<std::string, int> platforms = {
      {"ILLUMINA", 0}, {"SLX", 0},   {"SOLEXA", 0},     {"SOLID", 1},     {"PACBIO", 2},
      {"COMPLETE_GENOMICS", 3},      {"COMPLETE", 3},   {"LS454", 5},     {"454", 5},
      {"IONTORRENT", 6}, {"CAPILLARY", 8}, {"HELICOS", 9}};
  EXPECT_EQ(qualCalPlatformMap, platforms);
  // Indexes 4 and 7 are gaps in the numbering: no platform name may lead to them.
  for (const auto& [name, index] : qualCalPlatformMap) EXPECT_TRUE(index != 4 && index != 7) << name;

  std::vector<double> prior;
  // The argument is the largest difference, not the entry count, so 40 gives the 41 entries 0 to
  // 40.
  buildQualityPriorTable(&prior, 40);
  ASSERT_EQ(prior.size(), 41u);
  EXPECT_DOUBLE_EQ(prior[0], std::log10(0.9));
  // The entries at 0 and 3 fit log10(0.9 * exp(-2 * d * d)): for d = 3 the exponent is -18.
  EXPECT_DOUBLE_EQ(prior[3], std::log10(0.9 * std::exp(-18.0)));
  // At 19 the exponent is -722, and exp of it is about 1e-314: subnormal but not yet zero, so the
  // logarithm is still finite. This is the last entry with a computed value.
  EXPECT_TRUE(std::isfinite(prior[19]));
  EXPECT_GT(prior[19], -DBL_MAX);
  // From 20 on the exponential (exp(-800) at 20) underflows to zero and its logarithm would be
  // minus infinity. The table holds -DBL_MAX there instead, which stays finite.
  for (int d = 20; d <= 40; ++d) {
    EXPECT_EQ(prior[d], -DBL_MAX) << d;
    EXPECT_FALSE(std::isinf(prior[d])) << d;
  }

  std::vector<uint32_t> codes;
  buildBaseCodeTable(&codes);
  std::vector<char> complements;
  buildComplementTable(&complements);
  ASSERT_EQ(codes.size(), 256u);
  ASSERT_EQ(complements.size(), 256u);
  // '*' shares code 0 with A but is its own complement. Lower-case bases take the code of the
  // upper-case letter, and their complement comes out in upper case: 'a' gives 'T'.
  const std::map<char, std::pair<uint32_t, char>> bases = {
      {'A', {0, 'T'}}, {'a', {0, 'T'}}, {'*', {0, '*'}}, {'C', {1, 'G'}}, {'c', {1, 'G'}},
      {'G', {2, 'C'}}, {'g', {2, 'C'}}, {'T', {3, 'A'}}, {'t', {3, 'A'}}};
  for (int c = 0; c < 256; ++c) {
    // The cast makes bytes from 128 up negative where char is signed. They match no key, so they
    // must have code 4 and be their own complement, like 'N'.
    auto it = bases.find(static_cast<char>(c));
    EXPECT_EQ(codes[c], it == bases.end() ? 4u : it->second.first) << c;
    EXPECT_EQ(complements[c], it == bases.end() ? static_cast<char>(c) : it->second.second) << c;
  }
  std::vector<char> events, letters;
  buildEventTypeLetters(&events);
  buildBaseLetters(&letters);
  // The position of a letter is its code, so the order matters: the bases must follow the codes
  // checked above, A 0 to T 3.
  EXPECT_EQ(std::string(events.begin(), events.end()), "MID");
  EXPECT_EQ(std::string(letters.begin(), letters.end()), "ACGT");
}

// Values 2^120 and its logarithm in each engine class's own precision.
TEST(StartupTables, PairHmmScalingConstants) {
  const double k = std::ldexp(1.0, 120);
  // Exact comparison is right here: a power of two has no rounding error, and 2^120 is within the
  // range of float as well as double.
  EXPECT_EQ(k, 1.329227995784916e+36);
  EXPECT_EQ(EngineRH<double>::K, k);
  EXPECT_EQ(EngineHR<double>::K, k);
  EXPECT_EQ(EngineRH<float>::K, std::ldexp(1.0f, 120));
  EXPECT_EQ(EngineHR<float>::K, std::ldexp(1.0f, 120));
  EXPECT_EQ(EngineRH<double>::log10K, std::log10(k));
  EXPECT_EQ(EngineHR<double>::log10K, std::log10(k));
  // The float engines' logarithm is compared with log10f, not with the double result, because the
  // two are rounded to different precisions.
  EXPECT_EQ(EngineRH<float>::log10K, log10f(std::ldexp(1.0f, 120)));
  EXPECT_EQ(EngineHR<float>::log10K, log10f(std::ldexp(1.0f, 120)));
  // 120 * log10(2), about 36.12, rounds along another path than log10(2^120), hence a tolerance
  // instead of equality.
  EXPECT_NEAR(EngineRH<double>::log10K, 120 * std::log10(2.0), 1e-12);
}

// The error and match-to-match tables against a recomputation in another language's arithmetic.
// They are built by the first pair-HMM engine; nothing here has made one.
TEST(StartupTables, PairHmmTablesMatchARecomputation) {
  pairhmm::buildTables();
  std::istringstream in(testutil::check("python3 '" + kStartupDir + "/pairhmm_tables.py'"));
  std::vector<double> expected;
  for (double v; in >> v;) expected.push_back(v);
  // The script's output is one run of numbers: 128 error probabilities, then the match-to-match
  // entries in table order. The count must be right before the loops index into it.
  ASSERT_EQ(expected.size(), 128u + pairhmm::kMatchToMatchSize);
  // Mismatches are counted so that a wrong table gives one message, not thousands. The count is
  // not reset between the loops, so a failure in the first also fails the second check.
  int bad = 0;
  for (int q = 0; q < 128; ++q) {
    // The tolerance is relative because the error probabilities span many orders of magnitude. The
    // float table gets a wider one to suit its precision.
    bad += std::fabs(pairhmm::qualToErrorProbability[q] - expected[q]) > 1e-15 * expected[q];
    bad += std::fabs(pairhmm::qualToErrorProbabilityF[q] - expected[q]) > 1e-6 * expected[q];
  }
  EXPECT_EQ(bad, 0) << "error probabilities";
  for (int i = 0; i < pairhmm::kMatchToMatchSize; ++i) {
    const double e = expected[128 + i];
    // The tolerance is absolute here, since entries can be exactly 0 and a relative one would then
    // allow nothing.
    bad += std::fabs(pairhmm::matchToMatchTable[i] - e) > 1e-15;
    // The float table must be the double table rounded entry by entry, not a separate calculation
    // in float.
    bad += pairhmm::matchToMatchTableF[i] != static_cast<float>(pairhmm::matchToMatchTable[i]);
  }
  EXPECT_EQ(bad, 0) << "match-to-match probabilities";
  // The table is a triangle indexed hi * (hi + 1) / 2 + lo with lo no greater than hi, so the pair
  // 45, 45 is at 1035 + 45 = 1080. An entry is 1 minus both gap-open probabilities, held at 0 when
  // that is negative: for 0, 0 it would be 1 - 2 = -1.
  EXPECT_EQ(pairhmm::matchToMatchTable[0], 0.0);                 // hi = lo = 0
  EXPECT_EQ(pairhmm::matchToMatchTable[3 * 4 / 2 + 3], 0.0);     // 1 - 2 x 10^-0.3 is below 0
  EXPECT_NEAR(pairhmm::matchToMatchTable[45 * 46 / 2 + 45], 1 - 2 * std::pow(10.0, -4.5), 1e-15);
  // Past a difference of 80 the smaller gap-open probability (below 1e-8) is left out.
  EXPECT_EQ(pairhmm::matchToMatchTable[120 * 121 / 2 + 30], 1 - std::pow(10.0, -3.0));
}

TEST(StartupTables, VariantRecords) {
  EXPECT_EQ(nonRefAllele.length, 1);
  EXPECT_EQ(nonRefAllele.tag, 0);
  EXPECT_EQ(nonRefAllele.bases[0], 14);
  // The text is taken by its length, so the check does not rely on a terminating zero after the
  // bases.
  EXPECT_EQ(std::string(spanningDeletionAllele.bases, spanningDeletionAllele.length), "*");
  EXPECT_EQ(spanningDeletionAllele.tag, 0);
  EXPECT_TRUE(emptyValueList.empty());
}

// The expected report layout of one evaluator.
struct ColumnTable {
  const char* evaluator;
  std::vector<std::pair<std::string, std::string>> columns;  // name, format
};

// Order counts at both levels: the tables follow the order in which the evaluators are made, and
// the columns the order in which each evaluator lists them. Some ratios and counts have the format
// "%s", so their values are handed over as text.
const ColumnTable kColumnTables[] = {
    {"CompOverlap",
     {{"nEvalVariants", "%d"}, {"novelSites", "%d"}, {"nVariantsAtComp", "%d"}, {"compRate", "%.2f"},
      {"nConcordant", "%d"}, {"concordantRate", "%.2f"}}},
    {"CountVariants",
     {{"nProcessedLoci", "%d"}, {"nCalledLoci", "%d"}, {"nRefLoci", "%d"}, {"nVariantLoci", "%d"},
      {"variantRate", "%.8f"}, {"variantRatePerBp", "%.8f"}, {"nSNPs", "%d"}, {"nMNPs", "%d"},
      {"nInsertions", "%d"}, {"nDeletions", "%d"}, {"nComplex", "%d"}, {"nSymbolic", "%d"}, {"nMixed", "%d"},
      {"nNoCalls", "%d"}, {"nHets", "%d"}, {"nHomRef", "%d"}, {"nHomVar", "%d"}, {"nSingletons", "%d"},
      {"nHomDerived", "%d"}, {"heterozygosity", "%.2e"}, {"heterozygosityPerBp", "%.2f"},
      {"hetHomRatio", "%.2f"}, {"indelRate", "%.2e"}, {"indelRatePerBp", "%.2f"},
      {"insertionDeletionRatio", "%.2f"}}},
    {"IndelLengthHistogram",
     {{"Length", "%d"}, {"Freq", "%.2f"}}},
    {"IndelSummary",
     {{"n_SNPs", "%d"}, {"n_singleton_SNPs", "%d"}, {"n_indels", "%d"}, {"n_singleton_indels", "%d"},
      {"n_indels_matching_gold_standard", "%d"}, {"gold_standard_matching_rate", "%s"},
      {"n_multiallelic_indel_sites", "%s"}, {"percent_of_sites_with_more_than_2_alleles", "%s"},
      {"SNP_to_indel_ratio", "%s"}, {"SNP_to_indel_ratio_for_singletons", "%s"}, {"n_novel_indels", "%d"},
      {"indel_novelty_rate", "%s"}, {"n_insertions", "%s"}, {"n_deletions", "%s"},
      {"insertion_to_deletion_ratio", "%s"}, {"n_large_deletions", "%s"}, {"n_large_insertions", "%s"},
      {"insertion_to_deletion_ratio_for_large_indels", "%s"}, {"n_coding_indels_frameshifting", "%s"},
      {"n_coding_indels_in_frame", "%s"}, {"frameshift_rate_for_coding_indels", "%s"},
      {"SNP_het_to_hom_ratio", "%s"}, {"indel_het_to_hom_ratio", "%s"},
      {"ratio_of_1_and_2_to_3_bp_insertions", "%s"}, {"ratio_of_1_and_2_to_3_bp_deletions", "%s"}}},
    {"MultiallelicSummary",
     {{"nProcessedLoci", "%d"}, {"nSNPs", "%d"}, {"nMultiSNPs", "%d"}, {"processedMultiSnpRatio", "%.5f"},
      {"variantMultiSnpRatio", "%.3f"}, {"nIndels", "%d"}, {"nMultiIndels", "%d"},
      {"processedMultiIndelRatio", "%.5f"}, {"variantMultiIndelRatio", "%.3f"}, {"nTi", "%d"}, {"nTv", "%d"},
      {"TiTvRatio", "%.2f"}, {"knownSNPsPartial", "%d"}, {"knownSNPsComplete", "%d"}, {"SNPNoveltyRate", "%s"}}},
    {"TiTvVariantEvaluator",
     {{"nTi", "%d"}, {"nTv", "%d"}, {"tiTvRatio", "%.2f"}, {"nTiInComp", "%d"}, {"nTvInComp", "%d"},
      {"TiTvRatioStandard", "%.2f"}, {"nTiDerived", "%d"}, {"nTvDerived", "%d"}, {"tiTvDerivedRatio", "%.2f"}}},
    {"ValidationReport",
     {{"nComp", "%d"}, {"TP", "%d"}, {"FP", "%d"}, {"FN", "%d"}, {"TN", "%d"}, {"sensitivity", "%.2f"},
      {"specificity", "%.2f"}, {"PPV", "%.2f"}, {"FDR", "%.2f"}, {"CompMonoEvalNoCall", "%d"},
      {"CompMonoEvalFiltered", "%d"}, {"CompMonoEvalMono", "%d"}, {"CompMonoEvalPoly", "%d"},
      {"CompPolyEvalNoCall", "%d"}, {"CompPolyEvalFiltered", "%d"}, {"CompPolyEvalMono", "%d"},
      {"CompPolyEvalPoly", "%d"}, {"CompFiltered", "%d"}, {"nDifferentAlleleSites", "%d"}}},
    {"VariantSummary",
     {{"nSamples", "%d"}, {"nProcessedLoci", "%d"}, {"nSNPs", "%d"}, {"TiTvRatio", "%.2f"},
      {"SNPNoveltyRate", "%s"}, {"nSNPsPerSample", "%d"}, {"TiTvRatioPerSample", "%.2f"},
      {"SNPDPPerSample", "%.1f"}, {"nIndels", "%d"}, {"IndelNoveltyRate", "%s"}, {"nIndelsPerSample", "%d"},
      {"IndelDPPerSample", "%.1f"}, {"nSVs", "%d"}, {"SVNoveltyRate", "%s"}, {"nSVsPerSample", "%d"}}},
};

TEST(StartupTables, EvaluationColumnsAndStrata) {
  const uint64_t processed = 0;
  const auto evaluators = makeVariantEvaluatorEvaluators(&processed);
  // The loop indexes the expected tables and the widths by evaluator number, so a different count
  // has to stop the test here.
  ASSERT_EQ(evaluators.size(), std::size(kColumnTables));
  // The column counts are stated a second time as a check on the expected tables themselves: a row
  // lost from the list above is noticed even if the evaluator lost it too.
  const size_t widths[] = {6, 25, 2, 25, 15, 9, 19, 15};
  for (size_t k = 0; k < evaluators.size(); ++k) {
    SCOPED_TRACE(kColumnTables[k].evaluator);
    EXPECT_STREQ(evaluators[k]->name(), kColumnTables[k].evaluator);
    EXPECT_EQ(kColumnTables[k].columns.size(), widths[k]);
    std::vector<std::pair<std::string, std::string>> actual;
    for (const VariantEvaluator::Column& c : evaluators[k]->columns()) {
      actual.emplace_back(c.name, c.format);
      EXPECT_EQ(c.reserved, 0) << c.name;
    }
    EXPECT_EQ(actual, kColumnTables[k].columns);
  }

  const auto stratifiers = makeVariantEvaluatorStratifiers({"comp"}, {"eval"}, {0});
  std::map<std::string, std::vector<std::string>> states;
  for (const auto& s : stratifiers) states[s->name()] = s->states();
  // A stratifier that was not made shows up as an empty list, because the lookup inserts one, and
  // the comparison then fails.
  EXPECT_EQ(states["JexlExpression"], std::vector<std::string>{"none"});
  EXPECT_EQ(states["Novelty"], (std::vector<std::string>{"all", "known", "novel"}));
}

TEST(StartupTables, AssemblyAndAlignment) {
  struct Op {
    const CigarOperator* op;
    bool read, reference;
    char letter;
  };
  // The flags decide how far an operator advances in the read and in the reference: 10M2I5S covers
  // 17 read bases but 10 reference bases.
  const Op ops[] = {
      {&CigarOperator::M, true, true, 'M'},   {&CigarOperator::I, true, false, 'I'},
      {&CigarOperator::D, false, true, 'D'},  {&CigarOperator::N, false, true, 'N'},
      {&CigarOperator::S, true, false, 'S'},  {&CigarOperator::H, false, false, 'H'},
      {&CigarOperator::P, false, false, 'P'}, {&CigarOperator::EQ, true, true, '='},
      {&CigarOperator::X, true, true, 'X'},
  };
  // Collects addresses, not values: the nine operators must be nine separate objects.
  std::set<const CigarOperator*> distinct;
  for (const Op& o : ops) {
    SCOPED_TRACE(o.letter);
    distinct.insert(o.op);
    EXPECT_EQ(o.op->consumesReadBases, o.read);
    EXPECT_EQ(o.op->consumesReferenceBases, o.reference);
    EXPECT_EQ(o.op->character, o.letter);
    EXPECT_EQ(std::string(o.op->name), std::string(1, o.letter));
  }
  EXPECT_EQ(distinct.size(), 9u);

  EXPECT_EQ(defaultSWParameters.match, 200);
  EXPECT_EQ(defaultSWParameters.mismatch, -150);
  EXPECT_EQ(defaultSWParameters.gapOpen, -260);
  EXPECT_EQ(defaultSWParameters.gapExtend, -11);
  EXPECT_EQ(std::string(swPadding), "NNNNNNNNNN");
  // The length is a constant apart from the text, so both have to change together.
  EXPECT_EQ(swPaddingLength, 10);
  EXPECT_STREQ(assemblyEmptyString, "");

  const std::map<char, int> codes = {{'A', 0}, {'a', 0}, {'C', 1}, {'c', 1}, {'G', 2}, {'g', 2}, {'T', 3}, {'t', 3}};
  for (int c = 0; c < 256; ++c) {
    auto it = codes.find(static_cast<char>(c));
    EXPECT_EQ(assemblyBaseIndex[c], it == codes.end() ? 4 : it->second) << c;
  }
  // The loop covers '*' already. It is named again because the recalibration table gives it code
  // 0, while here and in the realigner it counts as no base.
  EXPECT_EQ(assemblyBaseIndex['*'], 4);
  EXPECT_EQ(kRealignBaseIndex['*'], 4);
}

// The structural-variant tables: evidence keys, type texts and their codes (which do not follow
// the texts' order), and a base table in which '*' and N stay unmapped.
TEST(StartupTables, StructuralVariants) {
  EXPECT_EQ(std::vector<std::string>(std::begin(svEvidenceKeys), std::end(svEvidenceKeys)),
            (std::vector<std::string>{"rct", "type", "ref", "alt", "end", "tmapq", "rd", "aprrname", "aprpos",
                                      "aprend", "aprmapq"}));
  EXPECT_EQ(std::vector<std::string>(std::begin(svEvidenceTypeTexts), std::end(svEvidenceTypeTexts)),
            (std::vector<std::string>{"RS", "DS", "DD", "IS", "ID", "FS", "FD"}));
  // IS and DD are where the two orders part: DD is third in the text list but has code 3, and IS
  // is fourth but has code 2. A position in the list therefore cannot serve as a code.
  const std::map<std::string, int> codes = {{"RS", 0}, {"DS", 1}, {"IS", 2}, {"DD", 3},
                                            {"ID", 4}, {"FS", 5}, {"FD", 6}};
  EXPECT_EQ(svEvidenceTypeCodes(), codes);
  for (const char* text : svEvidenceTypeTexts) EXPECT_EQ(svEvidenceTypeCodes().count(text), 1u) << text;

  const std::map<char, int> bases = {{'A', 0}, {'a', 0}, {'C', 1}, {'c', 1}, {'G', 2}, {'g', 2}, {'T', 3}, {'t', 3}};
  for (int c = 0; c < 256; ++c) {
    auto it = bases.find(static_cast<char>(c));
    // Unmapped bytes are 255 here, not 4 as in the assembly table, so the element type must be
    // able to hold 255.
    EXPECT_EQ(svBaseTable[c], it == bases.end() ? 255 : it->second) << c;
  }
  EXPECT_EQ(svBaseTable['*'], 255);
}

// The modules' named loggers exist from start-up on, at the default level and on the default
// engine, whichever module was initialised first.
TEST(StartupTables, NamedLoggersStartAtLevelTwo) {
  std::map<std::string, const Logger*> byTag;
  for (const Logger* l : liveLoggers()) byTag[l->tag] = l;
  for (const char* tag : {"Haplotyper", "HCAssembler", "KmerGraphBuilder", "SeqGraphUtil", "Trimmer",
                          "FeatureGraphAssembler", "Onco2Algo"}) {
    SCOPED_TRACE(tag);
    // This has to stop the test for a missing tag: the lookups below would insert a null pointer
    // and then follow it.
    ASSERT_EQ(byTag.count(tag), 1u);
    EXPECT_EQ(byTag[tag]->level, 2);
    // Compares addresses: the logger must point at the one default engine object, not at an equal
    // copy.
    EXPECT_EQ(byTag[tag]->engine, &defaultLoggerEngine);
  }
}

// The environment is read once before main: later changes do not reach the limits. (The values
// each variable gives are checked in child processes by the read layer's own tests.)
TEST(StartupTables, CramReferenceCacheLimitsAreReadOnce) {
  // Kept by value, so the later call cannot alter what was recorded before the variables were set.
  const CramRefLimits before = CramRef::limits();
  setenv("cram_ref_cache_size", "3", 1);
  setenv("cram_ref_cache_len_min", "5", 1);
  const CramRefLimits after = CramRef::limits();
  // Removed before the comparisons, so that later tests and the processes they start do not
  // inherit these settings.
  unsetenv("cram_ref_cache_size");
  unsetenv("cram_ref_cache_len_min");
  EXPECT_EQ(after.cacheSize, before.cacheSize);
  EXPECT_EQ(after.lenMin, before.lenMin);
}

}  // namespace
