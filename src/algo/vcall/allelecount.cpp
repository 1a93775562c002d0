#include "algo/vcall/allelecount.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "base/log10.h"
#include "readdata/allele.h"

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// How far below the best allele count the search goes on.
constexpr double kSearchMargin = 6.0;
constexpr double kNoLikelihood = -1000000.0;

// Exact binomial coefficient as a product of the min(k, n - k) largest factors over k!.
int64_t binomial(int64_t n, int64_t k) {
  if (k < 0 || k > n) return 0;
  k = std::min(k, n - k);
  int64_t r = 1;
  for (int64_t i = 1; i <= k; ++i) r = r * (n - k + i) / i;
  return r;
}

// A sample whose genotypes are all about equally likely tells the models nothing.
bool informative(const GenotypeLikelihoods& g) {
  if (g.log10Likelihoods.empty()) return false;
  double sum = 0;
  for (double v : g.log10Likelihoods) sum += v;
  return sum < -0.1;
}

// Rescales a pair of log10 values so that their powers sum to one.
void normalizePair(double& a, double& b) {
  double v[2] = {a, b};
  double s = log10SumOfPowers(v, v + 2);
  a -= s;
  b -= s;
}

// log10 of the summed priors of one or more ALT chromosomes. Callers pass the same cached priors
// site after site, so the sum of the last priors seen is kept with a copy of them and reused while
// they match bit for bit.
double log10PriorOfSomeAlt(const std::vector<double>& priors, AlleleCountScratch& scratch) {
  if (scratch.sumPriors.size() != priors.size() ||
      (!priors.empty() && std::memcmp(scratch.sumPriors.data(), priors.data(), priors.size() * sizeof(double)) != 0)) {
    scratch.sumPriors = priors;
    scratch.log10SumOfPriors = log10SumOfPowers(priors.data() + 1, priors.data() + priors.size());
  }
  return scratch.log10SumOfPriors;
}

// The site terms of a biallelic run (likelihoods and posteriors of no ALT chromosome and of
// some), from the likelihoods lik[0 .. K] of the counts searched.
void biallelicSiteTerms(const std::vector<double>& lik, const std::vector<double>& priors, AlleleCountResult& r,
                        AlleleCountScratch& scratch) {
  const int K = static_cast<int>(lik.size()) - 1;
  r.log10LikelihoodOfAC0 = lik[0];
  r.log10LikelihoodOfACGt0 = K > 0 ? log10SumOfPowers(lik.data() + 1, lik.data() + K + 1) : kNoLikelihood;
  r.log10PriorOfAC0 = priors[0];
  r.log10PriorOfACGt0 = log10PriorOfSomeAlt(priors, scratch);
  r.log10PosteriorOfAC0 = r.log10LikelihoodOfAC0 + r.log10PriorOfAC0;
  r.log10PosteriorOfACGt0 = r.log10LikelihoodOfACGt0 + r.log10PriorOfACGt0;
  normalizePair(r.log10LikelihoodOfAC0, r.log10LikelihoodOfACGt0);
  normalizePair(r.log10PosteriorOfAC0, r.log10PosteriorOfACGt0);
}

// Tracks the best counts of a search and decides when it stops.
struct SearchState {
  double maxLik = kNegInf;
  double maxPost = kNegInf;
  int mle = 0;
  int map = 0;
  // True when the search goes on after count k.
  bool take(int k, double lik, double prior) {
    if (lik > maxLik) {
      maxLik = lik;
      mle = k;
    }
    if (lik + prior > maxPost) {
      maxPost = lik + prior;
      map = k;
    }
    return !(lik < maxLik - kSearchMargin);
  }
};

int numChromosomes(const std::vector<const GenotypeLikelihoods*>& samples) {
  int n = 0;
  for (const GenotypeLikelihoods* g : samples) n += g->ploidy;
  return n;
}

void collectInformative(const std::vector<GenotypeLikelihoods>& gls,
                        std::vector<const GenotypeLikelihoods*>& out) {
  out.clear();
  for (const GenotypeLikelihoods& g : gls) {
    if (informative(g)) out.push_back(&g);
  }
}

// Shared frame of the multi-allelic models: `collapse(alleleOrMinusOne, sample, out)` builds
// one sample's biallelic likelihoods (allele a against all others, or -1 for REF against any
// ALT); `run` is the biallelic model of the same kind.
template <typename Collapse, typename Run>
void multiAllelic(int alts, const std::vector<GenotypeLikelihoods>& gls,
                  const std::vector<double>& priors, AlleleCountResult& result,
                  AlleleCountScratch& scratch, Collapse collapse, Run run) {
  result.mleCounts.clear();
  result.log10PosteriorOfAC0ByAllele.clear();
  result.log10PosteriorOfAC0Alone.clear();
  // The nested biallelic runs use the scratch's rows and sample list, not these.
  std::vector<GenotypeLikelihoods>& collapsed = scratch.collapsed;
  collapsed.resize(gls.size());
  std::vector<double> likAC0(alts), likACGt0(alts);
  AlleleCountResult& one = scratch.site;

  auto collapseAll = [&](int a) {
    for (size_t s = 0; s < gls.size(); ++s) {
      collapsed[s].ploidy = gls[s].ploidy;
      collapsed[s].log10Likelihoods.clear();
      collapse(a, gls[s], collapsed[s].log10Likelihoods);
      if (!collapsed[s].log10Likelihoods.empty()) normalizeAndRoundLikelihoods(collapsed[s].log10Likelihoods);
    }
  };

  for (int a = 1; a <= alts; ++a) {
    collapseAll(a);
    run(collapsed, one);
    result.mleCounts.push_back(one.mleCounts.empty() ? 0 : one.mleCounts[0]);
    result.log10PosteriorOfAC0ByAllele.push_back(-one.log10PosteriorOfACGt0);
    const std::vector<double>& alone = one.log10PosteriorOfAC0ByAllele;
    result.log10PosteriorOfAC0Alone.push_back(alone.empty() ? 0.0 : alone[0]);
    likAC0[a - 1] = one.log10LikelihoodOfAC0;
    likACGt0[a - 1] = one.log10LikelihoodOfACGt0;
  }

  const double q = log10PriorOfSomeAlt(priors, scratch);
  std::vector<int> order(alts);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    return result.log10PosteriorOfAC0ByAllele[x] < result.log10PosteriorOfAC0ByAllele[y];
  });
  for (int rank = 0; rank < alts; ++rank) {
    int a = order[rank];
    double present = (rank + 1) * q;
    double absent = std::log10(1.0 - std::pow(10.0, present));
    normalizePair(absent, present);
    double post0 = absent + likAC0[a];
    double post1 = present + likACGt0[a];
    normalizePair(post0, post1);
    result.log10PosteriorOfAC0ByAllele[a] = post0;
  }

  collapseAll(-1);
  run(collapsed, one);
  result.anyAltAlone = !one.log10PosteriorOfAC0ByAllele.empty() && one.log10PosteriorOfAC0ByAllele[0] != 0.0;
  result.log10LikelihoodOfAC0 = one.log10LikelihoodOfAC0;
  result.log10LikelihoodOfACGt0 = one.log10LikelihoodOfACGt0;
  result.log10PriorOfAC0 = one.log10PriorOfAC0;
  result.log10PriorOfACGt0 = one.log10PriorOfACGt0;
  result.log10PosteriorOfAC0 = one.log10PosteriorOfAC0;
  result.log10PosteriorOfACGt0 = one.log10PosteriorOfACGt0;
}

}  // namespace

GenotypeIndex::GenotypeIndex(int numAlt, int p) : counts(static_cast<size_t>(numAlt) + 1, 0) { reset(p); }

void GenotypeIndex::reset(int p) {
  std::fill(counts.begin(), counts.end(), 0);
  counts[0] = p;
  ploidy = p;
  index = p == 0 ? -1 : 0;
}

void GenotypeIndex::next() {
  const size_t n = counts.size();
  if (counts[0] > 0) {
    --counts[0];
    ++counts[1];
  } else {
    size_t k = 1;
    while (k + 1 < n && counts[k] < 1) ++k;
    if (k + 1 >= n) {
      index = -1;
      counts[n - 1] = 0;
      return;
    }
    counts[0] = counts[k] - 1;
    counts[k] = 0;
    ++counts[k + 1];
  }
  ++index;
}

void GenotypeIndex::set(size_t i, int c) {
  assert(c >= 0);
  counts[i] = c;
  index = -1;
}

void GenotypeIndex::recalc() {
  const int n = static_cast<int>(counts.size());
  ploidy = std::accumulate(counts.begin(), counts.end(), 0);
  index = -1;
  if (ploidy == 0) return;
  int64_t g = count(ploidy, n);
  int64_t r = ploidy - counts[n - 1];
  for (int a = n - 1; r > 0 && a >= 1; --a) {
    g -= binomial(r - 1 + a, a);
    r -= counts[a - 1];
  }
  index = static_cast<int32_t>(g - 1);
  assert(index >= 0);
}

int64_t GenotypeIndex::count(int p, int numAlleles) { return binomial(p + numAlleles - 1, numAlleles - 1); }

void normalizeAndRoundLikelihoods(std::vector<double>& v) {
  if (v.empty()) return;
  double mx = *std::max_element(v.begin(), v.end());
  for (double& x : v) x = std::round(-10.0 * (x - mx)) * -0.1;
}

void computeLog10Priors(int n, double h, std::vector<double>& out) {
  out.assign(static_cast<size_t>(n) + 1, 0.0);
  double sum = 0;
  for (int i = 1; i <= n; ++i) {
    out[i] = std::log10(h / i);
    sum += h / i;
  }
  if (sum > 1.0) {
    out.clear();
    fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", h / sum);
    throw std::runtime_error("Invalid sum of priors");
  }
  out[0] = std::log10(1.0 - sum);
}

const std::vector<double>& cachedLog10Priors(std::map<int, std::vector<double>>& cache, int n, double h) {
  std::vector<double>& v = cache[n];
  if (v.empty()) computeLog10Priors(n, h, v);
  return v;
}

namespace {

// The informative samples of a biallelic run, with the result's per-allele lists emptied.
const std::vector<const GenotypeLikelihoods*>& beginBiallelic(const std::vector<GenotypeLikelihoods>& gls,
                                                              AlleleCountResult& result,
                                                              AlleleCountScratch& scratch) {
  result.mleCounts.clear();
  result.log10PosteriorOfAC0ByAllele.clear();
  result.log10PosteriorOfAC0Alone.clear();
  result.anyAltAlone = false;
  collectInformative(gls, scratch.informative);
  return scratch.informative;
}

// The search over k = 0, 1, ... of both biallelic models. Rows of J + 1 prefix columns roll
// through nRows slots (row k at slot k mod nRows); `fill(k, row)` computes row k >= 1 left to
// right from row(k) itself and the rows before it. Row 0 is the running sum of the REF/REF
// likelihoods; column 0 of every row is 0. The allele's posterior of no ALT chromosome and its
// most likely count come from the search alone; the site terms follow unless `withSiteTerms` is
// false (see alleleFrequencyStep).
template <typename Fill>
void searchAlleleCounts(const std::vector<const GenotypeLikelihoods*>& samples, int numChr, int nRows,
                        const std::vector<double>& priors, AlleleCountResult& result, AlleleCountScratch& scratch,
                        bool withSiteTerms, Fill fill) {
  const int J = static_cast<int>(samples.size());
  const size_t width = static_cast<size_t>(J) + 1;
  scratch.rows.assign(static_cast<size_t>(nRows) * width, 0.0);
  double* rows = scratch.rows.data();
  auto row = [rows, nRows, width](int k) { return rows + static_cast<size_t>(k % nRows) * width; };
  std::vector<double>& lik = scratch.lik;
  lik.clear();
  SearchState search;
  for (int k = 0;; ++k) {
    double* L = row(k);
    L[0] = 0;
    if (k == 0) {
      for (int j = 0; j < J; ++j) L[j + 1] = L[j] + samples[j]->log10Likelihoods[0];
    } else {
      fill(k, row);
    }
    lik.push_back(L[J]);
    if (!search.take(k, L[J], priors[k]) || k + 1 > numChr) break;
  }
  if (withSiteTerms) biallelicSiteTerms(lik, priors, result, scratch);
  result.log10PosteriorOfAC0ByAllele.push_back(search.map > 0 ? kNoLikelihood : 0.0);
  result.log10PosteriorOfAC0Alone.push_back(result.log10PosteriorOfAC0ByAllele.back());
  result.mleCounts.push_back(search.mle);
}

void biallelicModel(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& priors,
                    AlleleCountResult& result, AlleleCountScratch& scratch, bool withSiteTerms) {
  const std::vector<const GenotypeLikelihoods*>& samples = beginBiallelic(gls, result, scratch);
  const int J = static_cast<int>(samples.size());
  const int numChr = numChromosomes(samples);
  assert(static_cast<int>(priors.size()) >= numChr + 1);
  int pMax = 0;
  for (const GenotypeLikelihoods* g : samples) {
    assert(static_cast<int>(g->log10Likelihoods.size()) == g->ploidy + 1);
    pMax = std::max(pMax, g->ploidy);
  }
  // Sample j carries g of the k ALT chromosomes; the hypergeometric weight spreads them.
  searchAlleleCounts(samples, numChr, pMax + 1, priors, result, scratch, withSiteTerms, [&](int k, auto row) {
    double* L = row(k);
    int nBefore = 0;  // chromosomes of the samples before j
    for (int j = 0; j < J; ++j) {
      const int p = samples[j]->ploidy;
      const int nj = nBefore + p;
      const int lo = std::max(0, k - nBefore);
      const int hi = std::min(p, k);
      double v = kNegInf;
      if (lo <= hi) {
        for (int g = lo; g <= hi; ++g) {
          double term = row(k - g)[j] + samples[j]->log10Likelihoods[g] + log10Choose(k, g) +
                        log10Choose(nj - k, p - g);
          v = log10AddApprox(v, term);
        }
        v -= log10Choose(nj, p);
      }
      L[j + 1] = v;
      nBefore = nj;
    }
  });
}

void biallelicDiploidModel(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& priors,
                           AlleleCountResult& result, AlleleCountScratch& scratch, bool withSiteTerms) {
  const std::vector<const GenotypeLikelihoods*>& samples = beginBiallelic(gls, result, scratch);
  const int J = static_cast<int>(samples.size());
  const int numChr = 2 * J;
  assert(static_cast<int>(priors.size()) >= numChr + 1);
  // log10(i) for i up to 2J straight from the table, which the caller base grows to 2S + 1
  // before any engine runs; the tables are never grown here, where engines run concurrently.
  const double* lg = log10Tables().log10IntTable.data();
  if (static_cast<int>(log10Tables().log10IntTable.size()) <= numChr) {
    scratch.log10Ints.resize(static_cast<size_t>(numChr) + 1);
    for (int i = 0; i <= numChr; ++i) scratch.log10Ints[i] = log10OfInt(i);
    lg = scratch.log10Ints.data();
  }
  const double log2 = lg[2];
  searchAlleleCounts(samples, numChr, 3, priors, result, scratch, withSiteTerms, [&](int k, auto row) {
    double* L = row(k);
    const double* L1 = row(k - 1);
    const double* L2 = k >= 2 ? row(k - 2) : nullptr;
    for (int j = 0; j < J; ++j) {
      const double* gl = samples[j]->log10Likelihoods.data();
      const int twoN = 2 * (j + 1);
      double rr = kNegInf, ra = kNegInf, aa = kNegInf;
      if (k < twoN - 1) rr = lg[twoN - k] + lg[twoN - k - 1] + L[j] + gl[0];
      if (k < twoN) ra = log2 + lg[k] + lg[twoN - k] + L1[j] + gl[1];
      if (k >= 2) aa = lg[k] + lg[k - 1] + L2[j] + gl[2];
      L[j + 1] = log10AddApprox(rr, ra, aa) - (lg[twoN] + lg[twoN - 1]);
    }
  });
}

}  // namespace

void BiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                               const std::vector<double>& priors, AlleleCountResult& result,
                               AlleleCountScratch& scratch) {
  assert(alts == 1);
  (void)alts;
  biallelicModel(gls, priors, result, scratch, true);
}

void BiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                      const std::vector<double>& priors, AlleleCountResult& result,
                                      AlleleCountScratch& scratch) {
  assert(alts == 1);
  (void)alts;
  biallelicDiploidModel(gls, priors, result, scratch, true);
}

void MultiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                  const std::vector<double>& priors, AlleleCountResult& result,
                                  AlleleCountScratch& scratch) {
  if (alts < 2) {
    BiAllelicACModel::compute(alts, gls, priors, result, scratch);
    return;
  }
  auto collapse = [alts](int a, const GenotypeLikelihoods& g, std::vector<double>& out) {
    if (g.log10Likelihoods.empty()) return;
    const int p = g.ploidy;
    if (!informative(g)) {
      out.assign(static_cast<size_t>(p) + 1, 0.0);
      return;
    }
    out.assign(static_cast<size_t>(p) + 1, kNegInf);
    GenotypeIndex gi(alts, p);
    for (; gi.index >= 0 && gi.index < static_cast<int>(g.log10Likelihoods.size()); gi.next()) {
      // a = -1 collapses REF against any ALT: the number of non-REF copies.
      int slot = a < 0 ? p - gi.counts[0] : gi.counts[a];
      out[slot] = log10AddApprox(out[slot], g.log10Likelihoods[gi.index]);
    }
  };
  auto run = [&](const std::vector<GenotypeLikelihoods>& c, AlleleCountResult& r) {
    BiAllelicACModel::compute(1, c, priors, r, scratch);
  };
  multiAllelic(alts, gls, priors, result, scratch, collapse, run);
}

void MultiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                         const std::vector<double>& priors, AlleleCountResult& result,
                                         AlleleCountScratch& scratch) {
  if (alts < 2) {
    BiAllelicDiploidACModel::compute(alts, gls, priors, result, scratch);
    return;
  }
  auto collapse = [alts](int a, const GenotypeLikelihoods& g, std::vector<double>& out) {
    if (!informative(g)) return;
    double groups[3][64];
    int sizes[3] = {0, 0, 0};
    std::vector<double> spill[3];
    GenotypeIndex gi(alts, 2);
    for (; gi.index >= 0 && gi.index < static_cast<int>(g.log10Likelihoods.size()); gi.next()) {
      // a = -1: REF/REF, one REF copy, no REF copy; otherwise copies of allele a.
      int slot = a < 0 ? 2 - gi.counts[0] : gi.counts[a];
      double v = g.log10Likelihoods[gi.index];
      if (sizes[slot] < 64) groups[slot][sizes[slot]++] = v;
      else spill[slot].push_back(v);
    }
    out.resize(3);
    for (int s = 0; s < 3; ++s) {
      if (!spill[s].empty()) {
        spill[s].insert(spill[s].end(), groups[s], groups[s] + sizes[s]);
        out[s] = log10SumOfPowers(spill[s].data(), spill[s].data() + spill[s].size());
      } else {
        out[s] = log10SumOfPowers(groups[s], groups[s] + sizes[s]);
      }
    }
  };
  auto run = [&](const std::vector<GenotypeLikelihoods>& c, AlleleCountResult& r) {
    BiAllelicDiploidACModel::compute(1, c, priors, r, scratch);
  };
  multiAllelic(alts, gls, priors, result, scratch, collapse, run);
}

namespace {

// Marks the ALT alleles of each sample's best genotype (by integer PL, as its GT is written);
// a sample whose best genotypes tie marks none, and with `withoutRefOnly` neither does one whose
// best genotype holds a REF copy.
void markCalledAlleles(int numAlts, const std::vector<GenotypeLikelihoods>& gls, bool withoutRefOnly,
                       std::vector<char>& carried) {
  for (const GenotypeLikelihoods& g : gls) {
    if (!informative(g)) continue;
    const int size = static_cast<int>(g.log10Likelihoods.size());
    GenotypeIndex gi(numAlts, g.ploidy);
    long best = LONG_MAX;
    int bestIndex = -1;
    bool tie = false;
    std::vector<int32_t> counts;
    for (; gi.index >= 0 && gi.index < size; gi.next()) {
      const long pl = std::lround(-10.0 * g.log10Likelihoods[gi.index]);
      if (pl < best) {
        best = pl;
        bestIndex = gi.index;
        tie = false;
        counts = gi.counts;
      } else if (pl == best) {
        tie = true;
      }
    }
    if (bestIndex < 0 || tie || (withoutRefOnly && counts[0] > 0)) continue;
    for (int a = 1; a <= numAlts && a < static_cast<int>(counts.size()); ++a) {
      if (counts[a] > 0) carried[a - 1] = 1;
    }
  }
}

}  // namespace

int alleleFrequencyStep(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls,
                        const AlleleFrequencyInput& in, std::map<int, std::vector<double>>& snpPriors,
                        std::map<int, std::vector<double>>& indelPriors, AlleleCountResult& result,
                        AlleleCountScratch& scratch, double& qual) {
  if (gls.empty()) return 0;
  int total = 0;
  int common = 0;
  bool seen = false, mixed = false;
  for (const GenotypeLikelihoods& g : gls) {
    if (g.log10Likelihoods.empty()) continue;
    total += g.ploidy;
    if (!seen) {
      if (g.ploidy != 0) {
        common = g.ploidy;
        seen = true;
      }
    } else if (g.ploidy != common) {
      mixed = true;
    }
  }
  if (total == 0) return 0;
  const std::vector<double>& priors =
      in.isSnp ? cachedLog10Priors(snpPriors, total, kSnpHeterozygosity)
               : cachedLog10Priors(indelPriors, total, kIndelHeterozygosity);
  const int numAlts = static_cast<int>(alts.size());
  const bool diploid = common == 2 && !mixed;
  // A lone ALT allele passes or fails on its search alone; its site terms (a few powers and
  // logarithms) wait until the site is known to get a record.
  const bool deferred = in.qualOnlyForRecords && numAlts == 1;
  if (deferred) {
    if (diploid) {
      biallelicDiploidModel(gls, priors, result, scratch, false);
    } else {
      biallelicModel(gls, priors, result, scratch, false);
    }
  } else if (diploid) {
    MultiAllelicDiploidACModel::compute(numAlts, gls, priors, result, scratch);
  } else {
    MultiAllelicACModel::compute(numAlts, gls, priors, result, scratch);
  }

  int passing = 0;
  const std::vector<double>& judged =
      in.eachAlleleAlone ? result.log10PosteriorOfAC0Alone : result.log10PosteriorOfAC0ByAllele;
  std::vector<char>& carried = scratch.carried;
  carried.assign(static_cast<size_t>(numAlts), 0);
  bool keepCarried = false;
  // Some ALT allele passes: only the alleles of best genotypes without REF are added, so that a
  // sample whose reads hold no REF is not called with it.
  bool withoutRefOnly = false;
  if (in.eachAlleleAlone) {
    keepCarried = numAlts > 1 && -10.0 * (result.anyAltAlone ? kNoLikelihood : 0.0) > in.emitConf;
  } else if (in.keepBestGenotypeAlleles && numAlts > 1 && in.emitMode != 3 && !in.hasGiven &&
             -10.0 * result.log10PosteriorOfAC0 > in.emitConf) {
    int passed = 0, failed = 0;
    for (int a = 0; a < numAlts && a < static_cast<int>(judged.size()); ++a) {
      ++(-10.0 * judged[a] > in.emitConf ? passed : failed);
    }
    keepCarried = passed == 0 || failed > 0;
    withoutRefOnly = passed > 0;
  }
  if (keepCarried) {
    markCalledAlleles(numAlts, gls, withoutRefOnly, carried);
    if (!withoutRefOnly && std::find(carried.begin(), carried.end(), 1) == carried.end()) {
      int likeliest = 0;
      for (int a = 1; a < numAlts && a < static_cast<int>(result.log10PosteriorOfAC0ByAllele.size()); ++a) {
        if (result.log10PosteriorOfAC0ByAllele[a] < result.log10PosteriorOfAC0ByAllele[likeliest]) likeliest = a;
      }
      carried[likeliest] = 1;
    }
  }
  for (int a = 0; a < numAlts && a < static_cast<int>(judged.size()); ++a) {
    if (-10.0 * judged[a] > in.emitConf || carried[a]) {
      ++passing;
    } else if (in.emitMode != 3 && !in.hasGiven) {
      alts[a].length = 0;
    }
  }
  if (deferred) {
    // Without a passing allele only emit modes 1 and 2 write a record (a reference one).
    if (passing == 0 && in.emitMode != 1 && in.emitMode != 2) {
      qual = std::numeric_limits<double>::quiet_NaN();
      return 0;
    }
    biallelicSiteTerms(scratch.lik, priors, result, scratch);
  }
  qual = passing > 0 || in.hasGiven ? -10.0 * result.log10PosteriorOfAC0 : -10.0 * result.log10PosteriorOfACGt0;
  if (in.emitMode != 2 && in.callConf > qual && in.emitConf > qual) return 0;
  if (passing > 0) return passing;
  return in.emitMode == 1 || in.emitMode == 2 ? -1 : 0;
}

void maximumLikelihoodCounts(int numAlts, const std::vector<GenotypeLikelihoods>& gls, AlleleCountResult& result,
                             AlleleCountScratch& scratch) {
  // The model is chosen as alleleFrequencyStep chooses it.
  int total = 0, common = 0;
  bool seen = false, mixed = false;
  for (const GenotypeLikelihoods& g : gls) {
    if (g.log10Likelihoods.empty()) continue;
    total += g.ploidy;
    if (!seen) {
      common = g.ploidy;
      seen = g.ploidy != 0;
    } else if (g.ploidy != common) {
      mixed = true;
    }
  }
  if (total == 0 || numAlts < 1) {
    result.mleCounts.assign(static_cast<size_t>(std::max(numAlts, 0)), 0);
    return;
  }
  // The search keeps the likeliest count apart from the priors: flat ones of the right length do.
  std::vector<double>& priors = scratch.flatPriors;
  priors.assign(static_cast<size_t>(total) + 1, 0.0);
  if (common == 2 && !mixed) {
    MultiAllelicDiploidACModel::compute(numAlts, gls, priors, result, scratch);
  } else {
    MultiAllelicACModel::compute(numAlts, gls, priors, result, scratch);
  }
}
