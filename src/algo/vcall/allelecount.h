// Genotype likelihoods, the genotype enumerator and the exact allele-count models.
//
// A caller hands one GenotypeLikelihoods per sample (log10, genotype-index order, best = 0,
// rounded to tenths) to alleleFrequencyStep (through VariantCallAlgo::Engine::
// calcAlleleFrequency), which picks the diploid or the general model, runs it into an
// AlleleCountResult, decides which ALT alleles survive and computes the site's QUAL.
//
// The models sum over every number k of ALT chromosomes in the cohort: L(k) is the likelihood
// of the data given k ALT chromosomes spread over the samples' chromosomes at random, built
// one sample at a time; the search stops 6 log10 units below the best k. Several ALT alleles
// are handled one at a time against all other alleles, with a prior that grows stricter with
// each further allele.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

struct Allele;

// Genotype likelihoods of one sample at one site; empty = no data at the site.
struct GenotypeLikelihoods {
  int32_t ploidy = 2;
  std::vector<double> log10Likelihoods;
  // A genotype an input gave without likelihoods (copies per allele, REF first, over the
  // site's alleles) and its GQ (-1: none); read only while log10Likelihoods is empty. The
  // sample takes no part in the allele-count models but is written and counted with its call.
  std::vector<int32_t> givenCounts;
  int32_t givenGQ = -1;
  // Joint calls: the sample's record gave its squared mapping qualities as RAW_MQ over the
  // record's DP, which counts this sample's reads whether or not their squares are in the sum
  // (a combined gVCF sums only its variant records' squares). A hom-ref sample's MIN_DP is
  // taken off that depth.
  bool inRawMQDepth = false;
};

// Enumerates the genotypes of one ploidy over n alleles in the order of the VCF G-numbered
// fields (diploid: index of alleles j <= k is k(k+1)/2 + j).
class GenotypeIndex {
 public:
  // numAlt >= 1; index -1 at once for ploidy 0.
  GenotypeIndex(int numAlt, int ploidy);
  void reset(int ploidy);
  // Steps to the following genotype; at the end index becomes -1.
  void next();
  // Sets one count; index stays -1 until recalc().
  void set(size_t i, int c);
  // Recomputes ploidy and index from the counts.
  void recalc();

  // Number of genotypes of ploidy p over n alleles: C(p + n - 1, n - 1), exact.
  static int64_t count(int ploidy, int numAlleles);

  int32_t index;
  int32_t ploidy;
  std::vector<int32_t> counts;
};

// Output of one model run; an engine reuses one for every site.
struct AlleleCountResult {
  double log10LikelihoodOfAC0 = 0;
  double log10LikelihoodOfACGt0 = 0;
  double log10PriorOfAC0 = 0;
  double log10PriorOfACGt0 = 0;
  double log10PosteriorOfAC0 = 0;
  double log10PosteriorOfACGt0 = 0;
  std::vector<int32_t> mleCounts;                     // per ALT allele
  std::vector<double> log10PosteriorOfAC0ByAllele;  // per ALT allele
  // Per ALT allele, its own biallelic run (the allele against all others) as a site with that
  // one ALT would judge it: kNoLikelihood when its most probable count is above 0, else 0.
  std::vector<double> log10PosteriorOfAC0Alone;
  // At a site of several ALT alleles: the run of REF against any ALT allele, judged as a site
  // with one ALT would be, puts its most probable count above 0.
  bool anyAltAlone = false;
};

// Working storage of the models, owned by the caller (one per engine) so that the recursion
// rows never live on a worker's stack, whatever the number of samples.
struct AlleleCountScratch {
  std::vector<double> rows;
  std::vector<double> lik;
  std::vector<double> log10Ints;  // when the shared table is too short
  std::vector<const GenotypeLikelihoods*> informative;
  std::vector<GenotypeLikelihoods> collapsed;
  AlleleCountResult site;
  std::vector<char> carried;  // per ALT allele, carried by some sample's best genotype
  // The last priors whose k >= 1 entries were summed, and log10 of that sum (-infinity for none).
  std::vector<double> sumPriors;
  double log10SumOfPriors = -std::numeric_limits<double>::infinity();
  std::vector<double> flatPriors;  // maximumLikelihoodCounts'
};

// Heterozygosity of the allele-count priors.
constexpr double kSnpHeterozygosity = 0.001;
constexpr double kIndelHeterozygosity = 0.000125;

// Fills `out` with the N + 1 log10 priors of 0 .. N ALT chromosomes; throws
// std::runtime_error "Invalid sum of priors" (after a message on stderr) when the priors of
// k >= 1 sum above one.
void computeLog10Priors(int numChromosomes, double heterozygosity, std::vector<double>& out);
// The cached priors of a total ploidy, computed on first use.
const std::vector<double>& cachedLog10Priors(std::map<int, std::vector<double>>& cache,
                                             int numChromosomes, double heterozygosity);

// Each model: (number of ALT alleles, one entry per sample, log10 priors of at least
// numChr + 1 entries, result, scratch).
struct BiAllelicACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                      const std::vector<double>& log10Priors, AlleleCountResult& result,
                      AlleleCountScratch& scratch);
};
struct BiAllelicDiploidACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                      const std::vector<double>& log10Priors, AlleleCountResult& result,
                      AlleleCountScratch& scratch);
};
struct MultiAllelicACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                      const std::vector<double>& log10Priors, AlleleCountResult& result,
                      AlleleCountScratch& scratch);
};
struct MultiAllelicDiploidACModel {
  static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                      const std::vector<double>& log10Priors, AlleleCountResult& result,
                      AlleleCountScratch& scratch);
};

// The site step shared by every caller. Emit modes: 0 variant, 1 confident, 2 all, 3 gvcf.
struct AlleleFrequencyInput {
  int emitMode = 0;
  bool isSnp = true;
  bool hasGiven = false;  // a given-alleles source: no allele is dropped
  double callConf = 30;
  double emitConf = 30;
  // The caller reads `qual` and the result's site terms only for a site with a record: at a
  // biallelic site that gets none they are left unset (qual NaN), which spares their cost.
  bool qualOnlyForRecords = false;
  // Each ALT allele passes or fails on its own evidence, as the only ALT of a site would,
  // rather than by a prior that grows stricter with its rank among the site's alleles. The
  // joint caller judges so: a sample's second allele is never lost to a stronger first one.
  // Evidence split between ALT alleles (a sample called 1/2, reads torn between an allele and
  // "*") can fail every allele alone although it rejects REF: when REF against any ALT passes,
  // an ALT that some sample's one best genotype carries passes too (and, when no sample's does,
  // the likeliest ALT), so the site is called whichever allele carries the evidence.
  bool eachAlleleAlone = false;
  // Ranked (eachAlleleAlone false), reads in equal shares over three or four alleles fail every
  // ALT allele against the others, none more likely present than absent, although they reject
  // REF. With this set, where no ALT allele passes but REF against any ALT does (outside gvcf
  // mode and given alleles), the ALT alleles of the samples' best genotypes are kept as the
  // joint caller keeps them, rather than the site being dropped or written 0/0 at QUAL 0. Where
  // some ALT allele passes but another fails, a sample's best genotype that holds no REF copy
  // (its reads split over ALT alleles alone) keeps its alleles too, as the joint caller keeps
  // them: dropping its failing allele would call the sample with a REF that none of its reads holds.
  bool keepBestGenotypeAlleles = false;
};
// Returns the number of kept ALT alleles, -1 for a reference record, 0 for no record; failing
// ALT alleles get length 0 (except in gvcf mode or with given alleles); `qual` gets the QUAL.
int alleleFrequencyStep(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls,
                        const AlleleFrequencyInput& in, std::map<int, std::vector<double>>& snpPriors,
                        std::map<int, std::vector<double>>& indelPriors, AlleleCountResult& result,
                        AlleleCountScratch& scratch, double& qual);

// The most likely ALT chromosome count of each of `numAlts` ALT alleles over the samples of
// `gls` (those with informative likelihoods), as alleleFrequencyStep's model finds it, into
// result.mleCounts; the result's other terms are overwritten. The most likely count does not
// depend on the priors, so none are asked for.
void maximumLikelihoodCounts(int numAlts, const std::vector<GenotypeLikelihoods>& gls, AlleleCountResult& result,
                             AlleleCountScratch& scratch);

// Normalises log10 likelihoods to a best of 0 and rounds them to tenths, so that -10 times a
// value is the genotype's integer PL.
void normalizeAndRoundLikelihoods(std::vector<double>& v);
