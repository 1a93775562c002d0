/*
 * Implements the tables of the report, one evaluator class per table. An evaluator keeps no counts
 * itself: update adds a site pair to the counters in the slot it is given, creating them at the
 * first pair that matters to the table. merge adds the counters of two slots, and printRow turns
 * them into tab-separated cells in the order of the column table. Ratios are computed only while
 * printing, because counts can be added across shards and ratios cannot. Tables that need the
 * number of processed bases hold a pointer to it and read it at that moment.
 */
#include "algo/vqsr/variantevaluatorevaluators.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "algo/vqsr/variantevaluatorsite.h"

namespace {

using Column = VariantEvaluator::Column;
using Evaluation = VariantEvaluator::Evaluation;
using Site = VariantEvaluator::Site;
using SitePair = VariantEvaluator::SitePair;
using Slot = std::unique_ptr<Evaluation>;
using ull = unsigned long long;

// x / y, with y taken as 1 when it is 0.
double safe(double x, double y) { return x / (y == 0 ? 1 : y); }

// Each cell brings its own leading tab, and so do the formats passed to printRatio, so cells can
// be chained without separators.
void printCount(FILE* out, uint64_t v) { fprintf(out, "\t%llu", static_cast<ull>(v)); }
void printRatio(FILE* out, const char* format, double v) { fprintf(out, format, v); }

// Tests an allele against REF and all ALTs of a site. The visitor cannot stop the walk, so found
// short-circuits the remaining comparisons instead.
bool inAlleleList(const Site& site, const char* bytes, uint32_t length) {
  if (variantEvaluatorSameAllele(bytes, length, site.ref, site.refLength)) return true;
  bool found = false;
  forEachVariantEvaluatorAlt(site, [&](const char* b, uint32_t n) {
    found = found || variantEvaluatorSameAllele(bytes, length, b, n);
  });
  return found;
}

// Counters that are a fixed block of numbers, added element by element.
template <size_t N>
class CounterBlock : public Evaluation {
 public:
  // The braces zero the block; every update relies on counters starting at 0.
  std::array<uint64_t, N> n{};
};

// The creation, merge and access of one counters class, shared by the evaluators.
template <typename Counters>
class EvaluatorOf : public VariantEvaluator::Evaluator {
 public:
  // Copies the columns from first up to, but not including, last. The name and description are
  // kept as pointers, so they must outlive the evaluator, as string literals do.
  EvaluatorOf(const char* name, const char* description, const Column* first, const Column* last)
      : name_(name), description_(description), columns_(first, last) {}
  const char* name() const override { return name_; }
  const char* description() const override { return description_; }
  const std::vector<Column>& columns() const override { return columns_; }
  // Both slots must be filled and belong to this evaluator, since the casts are unchecked. Both
  // blocks must also have the same length, which is why VariantSummary overrides this.
  void merge(Slot& destination, Slot& source) const override {
    auto& d = static_cast<Counters&>(*destination).n;
    const auto& s = static_cast<const Counters&>(*source).n;
    for (size_t i = 0; i < d.size(); ++i) d[i] += s[i];
  }

 protected:
  // The first access creates the counters, and that is what marks a slot as used. An update
  // therefore has to reject pairs it does not count before it calls this.
  static Counters& counters(Slot& slot) {
    if (!slot) slot = std::make_unique<Counters>();
    return static_cast<Counters&>(*slot);
  }
  static const Counters& counters(const Evaluation& e) { return static_cast<const Counters&>(e); }

 private:
  const char* name_;
  const char* description_;
  std::vector<Column> columns_;
};

// ---- CompOverlap ----

const Column kCompOverlapColumns[] = {
    {"nEvalVariants", "%d", 0}, {"novelSites", "%d", 0},  {"nVariantsAtComp", "%d", 0},
    {"compRate", "%.2f", 0},    {"nConcordant", "%d", 0}, {"concordantRate", "%.2f", 0},
};

// Counter 0 holds eval sites, 1 those with a passing comp record, and 2 those whose alleles also
// match. Each is raised only inside the condition of the one before, so c[2] <= c[1] <= c[0].
class CompOverlap : public EvaluatorOf<CounterBlock<3>> {
 public:
  CompOverlap()
      : EvaluatorOf("CompOverlap", "The overlap between eval and comp sites",
                    std::begin(kCompOverlapColumns), std::end(kCompOverlapColumns)) {}

  void update(Slot& slot, const SitePair& pair) const override {
    if (!pair.eval.record) return;
    auto& c = counters(slot).n;
    ++c[0];
    // An eval site whose comp record fails its filters is handled like one without a comp record
    // and ends up among the novel sites.
    if (pair.comp.record && variantEvaluatorPasses(*pair.comp.record)) {
      ++c[1];
      if (allelesMatch(pair.eval, pair.comp)) ++c[2];
    }
  }

  // Counters of 200, 150 and 120 print as 200 eval sites, 50 novel, 150 at comp, a rate of 75.00,
  // 120 concordant and a rate of 80.00. The concordant rate is a share of the sites at comp, not
  // of all eval sites.
  void printRow(FILE* out, const Evaluation& e, int) const override {
    const auto& c = counters(e).n;
    printCount(out, c[0]);
    printCount(out, c[0] - c[1]);
    printCount(out, c[1]);
    printRatio(out, "\t%.2f", 100 * safe(c[1], c[0]));
    printCount(out, c[2]);
    printRatio(out, "\t%.2f", 100 * safe(c[2], c[1]));
  }

 private:
  // Asks whether every eval allele, REF included, occurs in the comp record; extra comp alleles do
  // no harm. Eval A to C matches comp A to C,G, but eval A to C,G does not match comp A to C.
  static bool allelesMatch(const Site& eval, const Site& comp) {
    if (eval.alleleCount == 1 && comp.alleleCount == 1) {
      auto either = [&comp](const char* b, uint32_t n) {
        return variantEvaluatorSameAllele(b, n, comp.ref, comp.refLength) ||
               variantEvaluatorSameAllele(b, n, comp.alt, comp.altLength);
      };
      // Either allele may match either side, so A to G also agrees with a comp record of G to A.
      return either(eval.ref, eval.refLength) && either(eval.alt, eval.altLength);
    }
    bool all = inAlleleList(comp, eval.ref, eval.refLength);
    forEachVariantEvaluatorAlt(eval, [&](const char* b, uint32_t n) {
      all = all && inAlleleList(comp, b, n);
    });
    return all;
  }
};

// ---- CountVariants ----

const Column kCountVariantsColumns[] = {
    {"nProcessedLoci", "%d", 0},    {"nCalledLoci", "%d", 0},          {"nRefLoci", "%d", 0},
    {"nVariantLoci", "%d", 0},      {"variantRate", "%.8f", 0},        {"variantRatePerBp", "%.8f", 0},
    {"nSNPs", "%d", 0},             {"nMNPs", "%d", 0},                {"nInsertions", "%d", 0},
    {"nDeletions", "%d", 0},        {"nComplex", "%d", 0},             {"nSymbolic", "%d", 0},
    {"nMixed", "%d", 0},            {"nNoCalls", "%d", 0},             {"nHets", "%d", 0},
    {"nHomRef", "%d", 0},           {"nHomVar", "%d", 0},              {"nSingletons", "%d", 0},
    {"nHomDerived", "%d", 0},       {"heterozygosity", "%.2e", 0},     {"heterozygosityPerBp", "%.2f", 0},
    {"hetHomRatio", "%.2f", 0},     {"indelRate", "%.2e", 0},          {"indelRatePerBp", "%.2f", 0},
    {"insertionDeletionRatio", "%.2f", 0},
};

class CountVariants : public EvaluatorOf<CounterBlock<16>> {
 public:
  // Counter positions; from kSNPs to kHomDerived also the order of the printed columns.
  enum {
    kCalled, kRef, kVariant, kSNPs, kMNPs, kInsertions, kDeletions, kComplex, kSymbolic, kMixed,
    kNoCalls, kHets, kHomRef, kHomVar, kSingletons, kHomDerived,
  };

  explicit CountVariants(const uint64_t* processed)
      : EvaluatorOf("CountVariants", "Counts different classes of variants in the sample",
                    std::begin(kCountVariantsColumns), std::end(kCountVariantsColumns)),
        processed_(processed) {}

  void update(Slot& slot, const SitePair& pair) const override {
    const Site& eval = pair.eval;
    if (!eval.record) return;
    auto& c = counters(slot).n;
    // Number of alternate alleles over all samples, with a hom-var genotype adding 2 and a het 1.
    // It serves only the singleton test at the end.
    uint64_t alternates = 0;
    forEachVariantEvaluatorGenotype(*eval.record, [&](int32_t g) {
      switch (g) {
        case kGenotypeNoCall: ++c[kNoCalls]; break;
        case kGenotypeHomRef: ++c[kHomRef]; break;
        case kGenotypeHomVar: ++c[kHomVar]; alternates += 2; break;
        case kGenotypeHet: ++c[kHets]; alternates += 1; break;
        default: break;
      }
    });
    // Counts every eval record whatever its type, reference and symbolic ones included.
    ++c[kCalled];
    switch (eval.type) {
      case 0: ++c[kRef]; break;
      case Site::kSnp: ++c[kVariant]; ++c[kSNPs]; break;
      case Site::kMnp: ++c[kVariant]; ++c[kMNPs]; break;
      // Symbolic records have a counter of their own but do not raise kVariant, so they stay out
      // of the variant rates.
      case Site::kSymbolic: ++c[kSymbolic]; break;
      case Site::kIndel:
        ++c[kVariant];
        // A simple indel has one ALT, shares its first base with REF and has one allele of length
        // 1. A to ATG is an insertion, ATG to A a deletion, and ATG to AT is complex. The length
        // tests come first so that no base of an empty allele is read.
        if (eval.refLength && eval.altLength && eval.ref[0] == eval.alt[0] && eval.alleleCount == 1 &&
            (eval.refLength == 1 || eval.altLength == 1)) {
          ++c[eval.refLength == 1 ? kInsertions : kDeletions];
        } else {
          ++c[kComplex];
        }
        break;
      default: ++c[kVariant]; ++c[kMixed]; break;
    }
    // A single het genotype gives 1 and makes a singleton; a single hom-var gives 2 and does not.
    if ((eval.type == Site::kSnp || eval.type == Site::kMnp) && alternates == 1) ++c[kSingletons];
  }

  void printRow(FILE* out, const Evaluation& e, int) const override {
    const auto& c = counters(e).n;
    // Read here rather than at construction, when no shard had been merged yet.
    const uint64_t p = *processed_;
    const uint64_t indels = c[kInsertions] + c[kDeletions] + c[kComplex];
    printCount(out, p);
    for (int k : {kCalled, kRef, kVariant}) printCount(out, c[k]);
    printRatio(out, "\t%.8f", safe(c[kVariant], p));
    // This is bases per variant, the inverse of the rate before it. For 3000 variants in 3000000
    // bases the two cells are 0.00100000 and 1000.00000000. Without variants safe divides by 1, so
    // the cell shows the base count itself.
    printRatio(out, "\t%.8f", safe(p, c[kVariant]));
    // Prints a run of counters by number, so inserting or moving an enumerator between kSNPs and
    // kHomDerived shifts the columns.
    for (int k = kSNPs; k <= kHomDerived; ++k) printCount(out, c[k]);
    printRatio(out, "\t%.2e", safe(c[kHets], p));
    printRatio(out, "\t%.2f", safe(p, c[kHets]));
    printRatio(out, "\t%.2f", safe(c[kHets], c[kHomVar]));
    printRatio(out, "\t%.2e", safe(indels, p));
    printRatio(out, "\t%.2f", safe(p, indels));
    printRatio(out, "\t%.2f", safe(c[kInsertions], c[kDeletions]));
  }

 private:
  const uint64_t* processed_;
};

// ---- IndelLengthHistogram ----

const Column kIndelLengthColumns[] = {{"Length", "%d", 0}, {"Freq", "%.2f", 0}};

// Bins 0..20 hold the lengths -10..10; bin 10 (length 0) holds the total instead.
class IndelLengthHistogram : public EvaluatorOf<CounterBlock<21>> {
 public:
  IndelLengthHistogram()
      : EvaluatorOf("IndelLengthHistogram", "Indel length histogram", std::begin(kIndelLengthColumns),
                    std::end(kIndelLengthColumns)) {}

  // Counts only indels that CountVariants would call an insertion or a deletion; complex and
  // multi-allelic ones return before the slot is created.
  void update(Slot& slot, const SitePair& pair) const override {
    const Site& eval = pair.eval;
    if (!eval.record || eval.type != Site::kIndel || !eval.refLength || !eval.altLength ||
        eval.ref[0] != eval.alt[0] || eval.alleleCount != 1 ||
        (eval.refLength != 1 && eval.altLength != 1)) {
      return;
    }
    // The lengths are unsigned, so the cast is needed for a deletion to come out negative. ATG to
    // A gives 1 - 3 = -2 and goes to bin 8.
    const int64_t d = static_cast<int64_t>(eval.altLength) - eval.refLength;
    // Longer indels are left out of the total as well, so the frequencies are shares of the indels
    // of at most 10 bases.
    if (d == 0 || d < -10 || d > 10) return;
    auto& h = counters(slot).n;
    ++h[d + 10];
    // A length of 0 is rejected above, which leaves bin 10 free for the total. Both bins rise
    // together, so an existing slot has a total of at least 1 and printRow can divide by it.
    ++h[10];
  }

  int numRows() const override { return 20; }

  void printRow(FILE* out, const Evaluation& e, int row) const override {
    const auto& h = counters(e).n;
    // Skips length 0: row 0 is -10, row 9 is -1, row 10 is 1 and row 19 is 10.
    const int length = row < 10 ? row - 10 : row - 9;
    fprintf(out, "\t%d", length);
    printRatio(out, "\t%.2f", static_cast<double>(h[length + 10]) / static_cast<double>(h[10]));
  }
};

// ---- IndelSummary ----

const Column kIndelSummaryColumns[] = {
    {"n_SNPs", "%d", 0},
    {"n_singleton_SNPs", "%d", 0},
    {"n_indels", "%d", 0},
    {"n_singleton_indels", "%d", 0},
    {"n_indels_matching_gold_standard", "%d", 0},
    {"gold_standard_matching_rate", "%s", 0},
    {"n_multiallelic_indel_sites", "%s", 0},
    {"percent_of_sites_with_more_than_2_alleles", "%s", 0},
    {"SNP_to_indel_ratio", "%s", 0},
    {"SNP_to_indel_ratio_for_singletons", "%s", 0},
    {"n_novel_indels", "%d", 0},
    {"indel_novelty_rate", "%s", 0},
    {"n_insertions", "%s", 0},
    {"n_deletions", "%s", 0},
    {"insertion_to_deletion_ratio", "%s", 0},
    {"n_large_deletions", "%s", 0},
    {"n_large_insertions", "%s", 0},
    {"insertion_to_deletion_ratio_for_large_indels", "%s", 0},
    {"n_coding_indels_frameshifting", "%s", 0},
    {"n_coding_indels_in_frame", "%s", 0},
    {"frameshift_rate_for_coding_indels", "%s", 0},
    {"SNP_het_to_hom_ratio", "%s", 0},
    {"indel_het_to_hom_ratio", "%s", 0},
    {"ratio_of_1_and_2_to_3_bp_insertions", "%s", 0},
    {"ratio_of_1_and_2_to_3_bp_deletions", "%s", 0},
};

// Counters C2..C25 at their own numbers (0 and 1 unused):
//  2 SNPs (ALT alleles)   3 singleton SNPs     4 indels (alleles)   5 singleton indels
//  6 gold-standard (never counted)             7 indel sites        8 multi-allelic indel sites
//  9 novel indels        10 insertions        11 deletions         12 large deletions
// 13 large insertions    14, 15 coding (never counted)              16, 17 SNP hets, hom-vars
// 18, 19 indel hets, hom-vars  20..22 1..3 bp insertions  23..25 1..3 bp deletions
class IndelSummary : public EvaluatorOf<CounterBlock<26>> {
 public:
  IndelSummary()
      : EvaluatorOf("IndelSummary", "Evaluation summary for indels", std::begin(kIndelSummaryColumns),
                    std::end(kIndelSummaryColumns)) {}

  // Works in two units. Counters 7 and 8 count indel sites, while SNPs, indels, singleton indels
  // and novel indels other than singleton SNPs go by ALT allele, so a site with two ALTs adds 2.
  void update(Slot& slot, const SitePair& pair) const override {
    const Site& eval = pair.eval;
    if (!eval.record) return;
    auto& c = counters(slot).n;
    const VariantEvaluatorGenotypeCounts g = countVariantEvaluatorGenotypes(*eval.record);
    // Exactly one het and no hom-var genotype among all samples, the same rule as the singleton
    // test of CountVariants.
    const bool singleton = g.homVars == 0 && g.hets == 1;
    if (eval.type == Site::kSnp) {
      c[16] += g.hets;
      c[17] += g.homVars;
      c[2] += static_cast<uint64_t>(eval.alleleCount);
      if (singleton) ++c[3];
    } else if (eval.type == Site::kIndel) {
      ++c[7];
      c[18] += g.hets;
      c[19] += g.homVars;
      // Sorts one ALT by its length difference from REF. A difference of 0, possible for one ALT
      // of a multi-allelic site, counts as neither insertion nor deletion.
      auto measure = [&c, &eval](uint32_t length) {
        const int64_t d = static_cast<int64_t>(length) - eval.refLength;
        if (d > 0) {
          ++c[10];
          // Large means more than 10 bases: a difference of 10 is not counted here, 11 is.
          if (d > 10) ++c[13];
          // Maps 1, 2 and 3 inserted bases to counters 20, 21 and 22.
          if (d <= 3) ++c[19 + d];
        } else if (d < 0) {
          ++c[11];
          if (d < -10) ++c[12];
          // d is negative, so subtracting it moves up: -1 goes to 23 and -3 to 25.
          if (d >= -3) ++c[22 - d];
        }
      };
      uint64_t n;
      if (eval.alleleCount == 1) {
        measure(eval.altLength);
        n = 1;
      } else {
        ++c[8];
        forEachVariantEvaluatorAlt(eval, [&measure](const char*, uint32_t length) { measure(length); });
        n = static_cast<uint64_t>(eval.alleleCount);
      }
      c[4] += n;
      if (singleton) c[5] += n;
      // Any comp record makes the indel known; neither its filters nor its alleles are looked at,
      // unlike in CompOverlap.
      if (!pair.comp.record) c[9] += n;
    }
  }

  // The cells follow the column table, not the counter numbers. A ratio with a zero denominator
  // prints its numerator: 12 SNPs and no indels show as 12.00.
  void printRow(FILE* out, const Evaluation& e, int) const override {
    const auto& c = counters(e).n;
    for (int k : {2, 3, 4, 5, 6}) printCount(out, c[k]);
    printRatio(out, "\t%.2f", 100 * safe(c[6], c[4]));
    printCount(out, c[8]);
    printRatio(out, "\t%.2f", 100 * safe(c[8], c[7]));
    printRatio(out, "\t%.2f", safe(c[2], c[4]));
    printRatio(out, "\t%.2f", safe(c[3], c[5]));
    printCount(out, c[9]);
    printRatio(out, "\t%.2f", 100 * safe(c[9], c[4]));
    printCount(out, c[10]);
    printCount(out, c[11]);
    printRatio(out, "\t%.2f", safe(c[10], c[11]));
    printCount(out, c[12]);
    printCount(out, c[13]);
    printRatio(out, "\t%.2f", safe(c[13], c[12]));
    printCount(out, c[14]);
    printCount(out, c[15]);
    printRatio(out, "\t%.2f", 100 * safe(c[14], c[14] + c[15]));
    printRatio(out, "\t%.2f", safe(c[16], c[17]));
    printRatio(out, "\t%.2f", safe(c[18], c[19]));
    // One-base and two-base insertions together over three-base ones: 30, 10 and 8 give 40 / 8 =
    // 5.00. The next cell does the same for deletions.
    printRatio(out, "\t%.2f", safe(c[20] + c[21], c[22]));
    printRatio(out, "\t%.2f", safe(c[23] + c[24], c[25]));
  }
};

// ---- MultiallelicSummary ----

const Column kMultiallelicColumns[] = {
    {"nProcessedLoci", "%d", 0},          {"nSNPs", "%d", 0},
    {"nMultiSNPs", "%d", 0},              {"processedMultiSnpRatio", "%.5f", 0},
    {"variantMultiSnpRatio", "%.3f", 0},  {"nIndels", "%d", 0},
    {"nMultiIndels", "%d", 0},            {"processedMultiIndelRatio", "%.5f", 0},
    {"variantMultiIndelRatio", "%.3f", 0}, {"nTi", "%d", 0},
    {"nTv", "%d", 0},                     {"TiTvRatio", "%.2f", 0},
    {"knownSNPsPartial", "%d", 0},        {"knownSNPsComplete", "%d", 0},
    {"SNPNoveltyRate", "%s", 0},
};

// Counters M2..M9 at their own numbers: 2 SNP sites, 3 multi-allelic SNP sites, 4 indel sites,
// 5 multi-allelic indel sites, 6 and 7 transitions and transversions among the ALTs of
// multi-allelic SNPs, 8 and 9 multi-allelic SNPs with some or all ALTs in the comp record.
class MultiallelicSummary : public EvaluatorOf<CounterBlock<10>> {
 public:
  explicit MultiallelicSummary(const uint64_t* processed)
      : EvaluatorOf("MultiallelicSummary", "Evaluation summary for multi-allelic variants",
                    std::begin(kMultiallelicColumns), std::end(kMultiallelicColumns)),
        processed_(processed) {}

  void update(Slot& slot, const SitePair& pair) const override {
    const Site& eval = pair.eval;
    if (!eval.record || (eval.type != Site::kSnp && eval.type != Site::kIndel)) return;
    auto& m = counters(slot).n;
    ++m[eval.type == Site::kSnp ? 2 : 4];
    // Biallelic sites count only in the site totals, which serve as the denominators of the
    // variant ratios.
    if (eval.alleleCount == 1) return;
    if (eval.type == Site::kIndel) {
      ++m[5];
      return;
    }
    ++m[3];
    uint32_t alts = 0, found = 0;
    forEachVariantEvaluatorAlt(eval, [&](const char* b, uint32_t n) {
      // Each ALT is classified by itself, so one site can add to both counters. REF G with ALTs A
      // and C adds one transition and one transversion.
      ++m[variantEvaluatorIsTransition(eval.ref[0], b[0]) ? 6 : 7];
      ++alts;
      if (pair.comp.record && inAltList(pair.comp, b, n)) ++found;
    });
    if (!pair.comp.record) return;
    // With eval ALTs C and T, a comp record holding only T gives found 1 of 2 and raises m[8]; one
    // holding both raises m[9]. When none is found, neither counter moves and the site stays
    // novel.
    if (found == alts) {
      ++m[9];
    } else if (found > 0) {
      ++m[8];
    }
  }

  void printRow(FILE* out, const Evaluation& e, int) const override {
    const auto& m = counters(e).n;
    const uint64_t p = *processed_;
    printCount(out, p);
    printCount(out, m[2]);
    printCount(out, m[3]);
    printRatio(out, "\t%.5f", safe(m[3], p));
    printRatio(out, "\t%.3f", safe(m[3], m[2]));
    printCount(out, m[4]);
    printCount(out, m[5]);
    printRatio(out, "\t%.5f", safe(m[5], p));
    printRatio(out, "\t%.3f", safe(m[5], m[4]));
    printCount(out, m[6]);
    printCount(out, m[7]);
    printRatio(out, "\t%.2f", safe(m[6], m[7]));
    printCount(out, m[8]);
    printCount(out, m[9]);
    // Partial and complete matches both count as known. With 50 multi-allelic SNPs, 5 partial and
    // 35 complete, the rate is 100 - 80 = 20.00; without any such SNP it prints 100.00.
    printRatio(out, "\t%.2f", 100 - 100 * safe(m[8] + m[9], m[3]));
  }

 private:
  // Leaves REF out, unlike inAlleleList, because the caller asks which ALTs the comp record
  // shares.
  static bool inAltList(const Site& site, const char* bytes, uint32_t length) {
    bool found = false;
    forEachVariantEvaluatorAlt(site, [&](const char* b, uint32_t n) {
      found = found || variantEvaluatorSameAllele(bytes, length, b, n);
    });
    return found;
  }

  const uint64_t* processed_;
};

// ---- TiTvVariantEvaluator ----

const Column kTiTvColumns[] = {
    {"nTi", "%d", 0},        {"nTv", "%d", 0},        {"tiTvRatio", "%.2f", 0},
    {"nTiInComp", "%d", 0},  {"nTvInComp", "%d", 0},  {"TiTvRatioStandard", "%.2f", 0},
    {"nTiDerived", "%d", 0}, {"nTvDerived", "%d", 0}, {"tiTvDerivedRatio", "%.2f", 0},
};

// Counters: 0, 1 eval transitions and transversions; 2, 3 comp ones; 4, 5 derived (never
// counted).
class TiTvVariantEvaluator : public EvaluatorOf<CounterBlock<6>> {
 public:
  TiTvVariantEvaluator()
      : EvaluatorOf("TiTvVariantEvaluator", "Ti/Tv Variant Evaluator", std::begin(kTiTvColumns),
                    std::end(kTiTvColumns)) {}

  // The two sides are counted independently: a pair with only a comp SNP still counts, and the
  // alleles of the two need not agree.
  void update(Slot& slot, const SitePair& pair) const override {
    const bool evalSnp = isBiallelicSnp(pair.eval);
    const bool compSnp = isBiallelicSnp(pair.comp);
    if (!evalSnp && !compSnp) return;
    auto& t = counters(slot).n;
    if (evalSnp) ++t[variantEvaluatorIsTransition(pair.eval.ref[0], pair.eval.alt[0]) ? 0 : 1];
    if (compSnp) ++t[variantEvaluatorIsTransition(pair.comp.ref[0], pair.comp.alt[0]) ? 2 : 3];
  }

  void printRow(FILE* out, const Evaluation& e, int) const override {
    const auto& t = counters(e).n;
    // Each pass prints one group of three cells: transitions, transversions and their ratio.
    for (int k = 0; k < 6; k += 2) {
      printCount(out, t[k]);
      printCount(out, t[k + 1]);
      printRatio(out, "\t%.2f", safe(t[k], t[k + 1]));
    }
  }

 private:
  // Either side of a pair may be empty, so the record is tested before the type. One ALT is
  // required because the caller classifies the site by its alt field alone.
  static bool isBiallelicSnp(const Site& s) {
    return s.record && s.type == Site::kSnp && s.alleleCount == 1;
  }
};

// ---- ValidationReport ----

const Column kValidationColumns[] = {
    {"nComp", "%d", 0},
    {"TP", "%d", 0},
    {"FP", "%d", 0},
    {"FN", "%d", 0},
    {"TN", "%d", 0},
    {"sensitivity", "%.2f", 0},
    {"specificity", "%.2f", 0},
    {"PPV", "%.2f", 0},
    {"FDR", "%.2f", 0},
    {"CompMonoEvalNoCall", "%d", 0},
    {"CompMonoEvalFiltered", "%d", 0},
    {"CompMonoEvalMono", "%d", 0},
    {"CompMonoEvalPoly", "%d", 0},
    {"CompPolyEvalNoCall", "%d", 0},
    {"CompPolyEvalFiltered", "%d", 0},
    {"CompPolyEvalMono", "%d", 0},
    {"CompPolyEvalPoly", "%d", 0},
    {"CompFiltered", "%d", 0},
    {"nDifferentAlleleSites", "%d", 0},
};

// A 4 x 4 matrix V[e + 4c] over the states of the comp site (c) and the eval site (e).
class ValidationReport : public EvaluatorOf<CounterBlock<16>> {
 public:
  // The values are indices into the matrix, and printRow relies on their order as well.
  enum State { kNoCall = 0, kFiltered = 1, kMono = 2, kPoly = 3 };

  ValidationReport()
      : EvaluatorOf("ValidationReport",
                    "Assess site accuracy and sensitivity of callset against follow-up validation assay",
                    std::begin(kValidationColumns), std::end(kValidationColumns)) {}

  void update(Slot& slot, const SitePair& pair) const override {
    if (!pair.comp.record) return;
    // An eval site that is monomorphic where comp is polymorphic goes to 2 + 4 * 3 = 14. An eval
    // side without a record lands in column 0, so missed comp sites are counted too.
    ++counters(slot).n[state(pair.eval) + 4 * state(pair.comp)];
  }

  void printRow(FILE* out, const Evaluation& e, int) const override {
    const auto& v = counters(e).n;
    // Sums one comp state over all four eval states.
    auto row = [&v](int c) { return v[4 * c] + v[4 * c + 1] + v[4 * c + 2] + v[4 * c + 3]; };
    const uint64_t all = row(0) + row(1) + row(2) + row(3);
    // Cell 15 is polymorphic on both sides; cell 11 = 3 + 4 * 2 is polymorphic in eval but
    // monomorphic in comp.
    const uint64_t tp = v[15], fp = v[11];
    const uint64_t s2 = row(kMono), s3 = row(kPoly);
    // A false negative is any polymorphic comp site that eval does not show as polymorphic, be it
    // absent, filtered or monomorphic. True negatives take in the same three states of monomorphic
    // comp sites. Each subtracted cell is part of its row, so neither difference can wrap.
    const uint64_t fn = s3 - tp, tn = s2 - fp;
    // With 90 true and 5 false positives this is 90 / 95, printed as 94.74, and FDR prints as
    // 5.26. Without positives PPV is set to 100 and FDR to 0.
    const double ppv = tp + fp ? 100.0 * tp / (tp + fp) : 100.0;
    for (uint64_t x : {all, tp, fp, fn, tn}) printCount(out, x);
    printRatio(out, "\t%.2f", s3 ? 100.0 * tp / s3 : 100.0);
    printRatio(out, "\t%.2f", s2 ? 100.0 * tn / s2 : 100.0);
    printRatio(out, "\t%.2f", ppv);
    printRatio(out, "\t%.2f", tp + fp ? 100.0 - ppv : 0.0);
    // Cells 8 to 15 are the monomorphic and then the polymorphic comp row, each in State order,
    // which is also the order of their columns.
    for (int k = 8; k < 16; ++k) printCount(out, v[k]);
    printCount(out, row(kFiltered));
    printCount(out, 0);
  }

 private:
  static int state(const Site& s) {
    // Tested before the filters, so a filtered record of type 0 is a no-call, not filtered.
    if (!s.record || s.type == 0) return kNoCall;
    if (!variantEvaluatorPasses(*s.record)) return kFiltered;
    const char first = s.record->line[s.record->offsets[VCFCache::Record::kSample]];
    // A site without genotypes is taken as polymorphic.
    if (first == '\0' || first == '\t') return kPoly;
    const VariantEvaluatorGenotypeCounts g = countVariantEvaluatorGenotypes(*s.record);
    // One het or hom-var genotype is enough to make the site polymorphic.
    return g.hets + g.homVars ? kPoly : kMono;
  }
};

// ---- VariantSummary ----

const Column kVariantSummaryColumns[] = {
    {"nSamples", "%d", 0},           {"nProcessedLoci", "%d", 0},   {"nSNPs", "%d", 0},
    {"TiTvRatio", "%.2f", 0},        {"SNPNoveltyRate", "%s", 0},   {"nSNPsPerSample", "%d", 0},
    {"TiTvRatioPerSample", "%.2f", 0}, {"SNPDPPerSample", "%.1f", 0}, {"nIndels", "%d", 0},
    {"IndelNoveltyRate", "%s", 0},   {"nIndelsPerSample", "%d", 0}, {"IndelDPPerSample", "%.1f", 0},
    {"nSVs", "%d", 0},               {"SVNoveltyRate", "%s", 0},    {"nSVsPerSample", "%d", 0},
};

// Three records (SNP, INDEL, SV) for all samples, then three per sample.
class VariantSummaryCounters : public Evaluation {
 public:
  // known is raised only in the records for all samples and depth only in those of single samples.
  // ti and tv stay 0 for indels and SVs.
  struct Record {
    uint64_t count = 0, known = 0, ti = 0, tv = 0, depth = 0;
    Record& operator+=(const Record& o) {
      count += o.count;
      known += o.known;
      ti += o.ti;
      tv += o.tv;
      depth += o.depth;
      return *this;
    }
  };
  // Sample i, counted from 0, has its records at 3 * (i + 1) plus the class, so the indels of
  // sample 1 are at 7. The length grows with the largest sample count seen.
  std::vector<Record> n;
};

class VariantSummary : public EvaluatorOf<VariantSummaryCounters> {
 public:
  // The values are offsets within each group of three records.
  enum Class { kSnpClass = 0, kIndelClass = 1, kSvClass = 2 };

  explicit VariantSummary(const uint64_t* processed)
      : EvaluatorOf("VariantSummary", "1000 Genomes Phase I summary of variants table",
                    std::begin(kVariantSummaryColumns), std::end(kVariantSummaryColumns)),
        processed_(processed) {}

  void update(Slot& slot, const SitePair& pair) const override {
    const Site& eval = pair.eval;
    if (!eval.record) return;
    int cls;
    if (eval.type == Site::kSnp) {
      cls = kSnpClass;
    } else if (eval.type == Site::kSymbolic) {
      cls = kSvClass;
    } else if (eval.type == Site::kIndel) {
      cls = kIndelClass;
      forEachVariantEvaluatorAlt(eval, [&](const char*, uint32_t n) {
        const int64_t d = static_cast<int64_t>(n) - eval.refLength;
        // One ALT that differs from REF by 51 or more bases moves the whole record to the SV
        // class; a difference of 50 leaves it an indel.
        if (d >= 51 || d <= -51) cls = kSvClass;
      });
    } else {
      return;
    }
    size_t samples = 0;
    forEachVariantEvaluatorGenotype(*eval.record, [&samples](int32_t) { ++samples; });
    auto& r = counters(slot).n;
    // Only ever grows, so a record with fewer samples keeps the longer vector. Two samples need 9
    // records. It has to happen before references to elements are taken below, since a resize can
    // move them.
    if (r.size() < 3 * (samples + 1)) r.resize(3 * (samples + 1));

    int titv = -1;  // 0 transition, 1 transversion, -1 neither
    // Multi-allelic SNPs raise count but neither ti nor tv, so ti + tv may be less than count.
    if (cls == kSnpClass && eval.alleleCount == 1) {
      titv = variantEvaluatorIsTransition(eval.ref[0], eval.alt[0]) ? 0 : 1;
    }
    auto add = [titv](Record& rec) {
      ++rec.count;
      if (titv == 0) ++rec.ti;
      if (titv == 1) ++rec.tv;
    };
    add(r[cls]);
    if (pair.comp.record) ++r[cls].known;
    const bool hasDepth = strstr(eval.record->line + eval.record->offsets[VCFCache::Record::kFormat],
                                 "DP") != nullptr;
    size_t i = 0;
    forEachVariantEvaluatorGenotype(*eval.record, [&](int32_t g) {
      if (g == kGenotypeHomVar || g == kGenotypeHet) {
        Record& rec = r[3 * (i + 1) + cls];
        add(rec);
        // Counts variant genotypes in records with DP; it does not add up read depths.
        if (hasDepth) ++rec.depth;
      }
      // Advances for every genotype, including those not counted, to keep i equal to the sample's
      // place in the record.
      ++i;
    });
  }

  void merge(Slot& destination, Slot& source) const override {
    // The vectors can differ in length when the slots saw different sample counts. Swapping makes
    // the longer one the destination, so the loop over the shorter stays in bounds; addition gives
    // the same sums either way round.
    if (counters(*source).n.size() > counters(*destination).n.size()) destination.swap(source);
    auto& d = static_cast<VariantSummaryCounters&>(*destination).n;
    const auto& s = counters(*source).n;
    for (size_t i = 0; i < s.size(); ++i) d[i] += s[i];
  }

  void printRow(FILE* out, const Evaluation& e, int) const override {
    const auto& r = counters(e).n;
    // The first group belongs to all samples together. update sizes the vector to at least 3, so
    // this cannot wrap below 0.
    const size_t samples = r.size() / 3 - 1;
    const double n = samples ? static_cast<double>(samples) : 1.0;
    uint64_t count[3] = {0, 0, 0}, depth[3] = {0, 0, 0};
    double titv = 0;
    for (size_t i = 1; i <= samples; ++i) {
      for (int cls = 0; cls < 3; ++cls) {
        count[cls] += r[3 * i + cls].count;
        depth[cls] += r[3 * i + cls].depth;
      }
      // Sums the ratios of the samples, which are then averaged, so each sample weighs the same
      // however many SNPs it has. A sample without transversions adds its transition count.
      titv += safe(r[3 * i].ti, r[3 * i].tv);
    }
    // Integer divisor for the per-sample counts, which are cut to whole numbers: 7 SNPs in 2
    // samples print as 3. The depth cells divide by the double n and keep their fraction.
    const uint64_t perSample = samples ? samples : 1;
    // Share of the class without a comp record; 200 sites with 150 known give 25.00. A class
    // without sites prints 100.00.
    auto novelty = [&r](int cls) { return 100 - 100 * safe(r[cls].known, r[cls].count); };
    printCount(out, samples);
    printCount(out, *processed_);
    printCount(out, r[kSnpClass].count);
    printRatio(out, "\t%.2f", safe(r[kSnpClass].ti, r[kSnpClass].tv));
    printRatio(out, "\t%.2f", novelty(kSnpClass));
    printCount(out, count[kSnpClass] / perSample);
    printRatio(out, "\t%.2f", titv / n);
    printRatio(out, "\t%.1f", depth[kSnpClass] / n);
    printCount(out, r[kIndelClass].count);
    printRatio(out, "\t%.2f", novelty(kIndelClass));
    printCount(out, count[kIndelClass] / perSample);
    printRatio(out, "\t%.1f", depth[kIndelClass] / n);
    printCount(out, r[kSvClass].count);
    printRatio(out, "\t%.2f", novelty(kSvClass));
    printCount(out, count[kSvClass] / perSample);
  }

 private:
  using Record = VariantSummaryCounters::Record;
  const uint64_t* processed_;
};

}  // namespace

// The order here is the evaluator index within each stratum's slots, so slots may only be merged
// or printed with the list they were counted with. processedBases is stored, not read, and must
// outlive the evaluators.
std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> makeVariantEvaluatorEvaluators(
    const uint64_t* processedBases) {
  std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> all;
  all.push_back(std::make_unique<CompOverlap>());
  all.push_back(std::make_unique<CountVariants>(processedBases));
  all.push_back(std::make_unique<IndelLengthHistogram>());
  all.push_back(std::make_unique<IndelSummary>());
  all.push_back(std::make_unique<MultiallelicSummary>(processedBases));
  all.push_back(std::make_unique<TiTvVariantEvaluator>());
  all.push_back(std::make_unique<ValidationReport>());
  all.push_back(std::make_unique<VariantSummary>(processedBases));
  return all;
}
