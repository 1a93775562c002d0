/*
 * Works out how much of a sample's reads comes from someone else, from base counts at sites where
 * the sample is homozygous for the rare allele. The parsers pick those sites out of VCF text.
 * siteLikelihoods then turns one site's per-quality counts into a log likelihood for each
 * contamination bin, and estimateContamination adds these up over a group, takes the best bin and
 * widens it to a 95 % interval. Both steps must use the same bin count, because bin j means the
 * fraction 1 - j / N in each. SparseEvents is separate and answers how many sites lie before a
 * position.
 */
#include "algo/onco/contaminationestimate.h"

#include <algorithm>
#include <cctype>
#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "base/strictparse.h"

// counts_[k] holds the events below start + k, with one entry more than the window is wide so that
// `end` can be asked for too. Window [10, 14) with events 11 and 13 gives 0, 0, 1, 1, 2.
void SparseEvents::init(uint32_t start, uint32_t end, const std::vector<uint32_t>& positions) {
  start_ = start;
  end_ = end < start ? start : end;
  events_.clear();
  for (uint32_t p : positions)
    if (p >= start_ && p < end_) events_.push_back(p);
  counts_.assign(static_cast<size_t>(end_ - start_) + 1, 0);
  size_t next = 0;
  for (uint32_t k = 1; k <= end_ - start_; ++k) {
    uint32_t c = counts_[k - 1];
    while (next < events_.size() && events_[next] == start_ + k - 1) {
      ++c;
      ++next;
    }
    counts_[k] = c;
  }
  // The i-th event must have exactly i events before it. A duplicate or an unsorted position
  // breaks this and throws.
  for (size_t i = 0; i < events_.size(); ++i)
    if (counts_[events_[i] - start_] != i) throw std::runtime_error("assertion fail");
  if (counts_.back() != events_.size()) throw std::runtime_error("assertion fail");
}

uint32_t SparseEvents::getEventCntBefore(uint32_t p) const {
  if (p < start_ || p > end_) throw std::out_of_range("in SparseEvents::getEventCntBefore");
  return counts_[p - start_];
}

int parsePopulationInfo(const char* info, const char* key, PopulationSite& site) {
  const size_t keyLen = strlen(key);
  // The key may also turn up inside a longer name, so the search moves on until a hit is followed
  // by one arbitrary character and then '{'.
  for (const char* k = strstr(info, key); k; k = strstr(k + 1, key)) {
    const char* open = k + keyLen;
    if (open[0] == 0 || open[1] != '{') continue;
    // Exactly "{X,Y=f}" with single-letter alleles and a frequency in [0, 1].
    const char* body = open + 2;
    const char* close = strchr(body, '}');
    // The shortest valid body is five characters, such as "A,G=0", so the fixed indexes below stay
    // inside the braces.
    if (!close || close - body < 5 || body[1] != ',' || body[3] != '=') return -1;
    const char allele1 = body[0], allele2 = body[2];
    if (!isalpha(static_cast<unsigned char>(allele1)) || !isalpha(static_cast<unsigned char>(allele2))) return -1;
    double freq;
    if (!strictparse::parse_real(std::string_view(body + 4, static_cast<size_t>(close - body - 4)), freq) ||
        freq < 0 || freq > 1) {
      return -1;
    }
    // The file may name either allele first. "{A,G=0.8}" gives minor G, major A and maf 0.2; at
    // exactly 0.5 the first allele counts as the minor one.
    if (freq <= 0.5) {
      site.minor = allele1;
      site.major = allele2;
      site.maf = freq;
    } else {
      site.minor = allele2;
      site.major = allele1;
      site.maf = 1 - freq;
    }
    return 1;
  }
  return 0;
}

namespace {
// Sub-field `index` of a ":"-separated text ending at `end`; false when it has fewer.
bool subField(const char* text, const char* end, int index, const char*& from, const char*& to) {
  const char* p = text;
  for (int i = 0; i < index; ++i) {
    p = static_cast<const char*>(memchr(p, ':', end - p));
    if (!p) return false;
    ++p;
  }
  // An empty sub-field is still found, with from equal to to; only a missing colon before it makes
  // the call fail.
  from = p;
  const char* colon = static_cast<const char*>(memchr(p, ':', end - p));
  to = colon ? colon : end;
  return true;
}
}  // namespace

// Finds the position of GT in FORMAT and reads the sub-field at the same position of the first
// sample column. "DP:GT" with "30:1/1" gives index 1 and true.
bool isHomAltGenotype(const char* format, const char* sample) {
  const char* formatEnd = format + strlen(format);
  int gtIndex = -1;
  for (int i = 0;; ++i) {
    const char *from, *to;
    if (!subField(format, formatEnd, i, from, to)) break;
    if (to - from == 2 && from[0] == 'G' && from[1] == 'T') {
      gtIndex = i;
      break;
    }
  }
  if (gtIndex < 0 || !*sample) return false;
  const char* tab = strchr(sample, '\t');
  const char* sampleEnd = tab ? tab : sample + strlen(sample);
  const char *from, *to;
  if (!subField(sample, sampleEnd, gtIndex, from, to)) return false;
  // A phased 1|1 (what truth sets and phased callers write) is the same genotype.
  return to - from == 3 && from[0] == '1' && (from[1] == '/' || from[1] == '|') && from[2] == '1';
}

// Precision is a bin width in percent and must be above zero: 0.1 gives 1000 + 1 = 1001 bins.
int contaminationBins(double precision) { return static_cast<int>(std::ceil(100 / precision)) + 1; }

// The added ones are a flat prior, so a site without bases gives 0.5, and a single mismatching
// base gives 1 - 0.25 = 0.75.
double mismatchAtLeastHalf(uint64_t matching, uint64_t mismatching) {
  const long double a = static_cast<long double>(mismatching) + 1, b = static_cast<long double>(matching) + 1;
  return static_cast<double>(1 - boost::math::ibeta(a, b, 0.5L));
}

// The caller sets basesMatching and basesMismatching beforehand, since p is computed from them and
// not from the per-quality counts.
void siteLikelihoods(ContaminationData& d, int bins, double maf, const std::vector<uint32_t>& minorByQual,
                     const std::vector<uint32_t>& majorByQual) {
  d.likelihoods.assign(bins, 0.0);
  d.populationFit = 0;
  const double f = maf;
  // Bases of one quality share their terms: one logarithm per bin and distinct quality.
  for (int allele = 0; allele < 2; ++allele) {
    const std::vector<uint32_t>& byQual = allele == 0 ? minorByQual : majorByQual;
    for (size_t q = 0; q < byQual.size(); ++q) {
      const uint32_t n = byQual[q];
      if (!n) continue;
      const double e = std::pow(10.0, -static_cast<double>(q) / 10.0);
      d.populationFit += n * (allele == 0 ? std::log(e) : std::log(f + e));
      for (int j = 0; j < bins; ++j) {
        const double c = 1 - static_cast<double>(j) / bins;
        // A base comes from the sample with weight 1 - c and from a random population member with
        // weight c; a misread gives one particular other base with e / 3. With c = 1, f = 0.2 and
        // e = 0.01 a minor base has 0.198 + 0.0027, about 0.2007.
        const double v = allele == 0 ? (1 - c) * (1 - e) + c * ((1 - e) * f + (1 - f) * e / 3)
                                     : (1 - c) * e / 3 + c * ((e / 3) * f + (1 - f) * (1 - e));
        d.likelihoods[j] += n * std::log(v);
      }
    }
  }
  d.p = mismatchAtLeastHalf(d.basesMatching, d.basesMismatching);
}

ContaminationEstimate estimateContamination(std::vector<ContaminationData*>& sites, const EstimateParams& params) {
  const bool debug = params.debug & 2;
  const int N = params.bins;
  if (debug) {
    fprintf(stderr, "site_results:\n");
    for (const ContaminationData* d : sites)
      fprintf(stderr, "{site=%s:%d, basesMatching=%d, basesMismatching=%d, p=%1.13f}\n", d->contig,
              static_cast<int>(d->position + 1), static_cast<int>(d->basesMatching),
              static_cast<int>(d->basesMismatching), d->p);
  }
  // The most suspicious sites come first for trimming. Ties keep genome order, so the trimmed set
  // and the order of the floating-point sums are repeatable.
  std::stable_sort(sites.begin(), sites.end(),
                   [](const ContaminationData* x, const ContaminationData* y) { return x->p > y->p; });
  const size_t n = sites.size();
  // Rounding down means that at 0.01 a group of 99 sites loses none and one of 250 loses at most
  // 2.
  const size_t k = static_cast<size_t>(std::floor(static_cast<double>(n) * params.trimFrac));
  size_t t = 0;
  while (t < k && t < n && sites[t]->p >= params.trimThresh) {
    if (debug) {
      const ContaminationData* d = sites[t];
      const double frac = static_cast<double>(d->basesMismatching) /
                          static_cast<double>(d->basesMatching + d->basesMismatching);
      fprintf(stderr,
              "Trimming ContaminationData{site=%s:%d, basesMatching=%d, basesMismatching=%d, "
              "mismatchFraction=%1.1f, p=%1.13f} with p(f>=0.5) >= %1.2f with a value of  %1.13f\n",
              d->contig, static_cast<int>(d->position + 1), static_cast<int>(d->basesMatching),
              static_cast<int>(d->basesMismatching), frac, d->p, params.trimThresh, d->p);
    }
    ++t;
  }
  std::vector<double> sums(N, 0.0);
  for (size_t i = t; i < n; ++i) {
    const ContaminationData* d = sites[i];
    if (debug)
      fprintf(stderr, "accumulate {site=%s:%d, basesMatching=%d, basesMismatching=%d, p=%1.13f}\n", d->contig,
              static_cast<int>(d->position + 1), static_cast<int>(d->basesMatching),
              static_cast<int>(d->basesMismatching), d->p);
    for (int j = 0; j < N && j < static_cast<int>(d->likelihoods.size()); ++j) sums[j] += d->likelihoods[j];
  }
  ContaminationEstimate est;
  est.sites = static_cast<int>(n - t);
  // A tie keeps the lowest bin, which is the highest contamination. Without sites the sums are all
  // zero and bin 0 wins, so `sites` has to be read along with the result.
  int m = 0;
  for (int j = 1; j < N; ++j)
    if (sums[j] > sums[m]) m = j;
  std::vector<double> w(N);
  double total = 0;
  // Subtracting the best sum first makes the largest weight 1; the plain exponent of a sum such as
  // -5000 would underflow to zero.
  for (int j = 0; j < N; ++j) total += w[j] = std::exp(sums[j] - sums[m]);
  for (double& x : w) x /= total;
  if (debug) {
    fprintf(stderr, "total=%3.6f maxIndex=%d normalized bins:\n", total, m);
    for (double x : w) fprintf(stderr, "%3.6f\t", x);
    fprintf(stderr, "\n");
  }
  int lo = m, hi = m;
  double mass = w[m];
  // Written so that weights that are not numbers (a site with infinite likelihoods) fail here
  // instead of passing for an estimate.
  while (!(mass >= 0.95)) {
    // The interval grows one bin at a time, on the side whose current end bin weighs more, and
    // towards lower bins on a tie. At the edge of the grid only the other side can grow.
    if (lo == 0 && hi == N - 1) throw std::runtime_error("error in compute contanmination error bar");
    if (lo == 0) {
      mass += w[++hi];
    } else if (hi == N - 1) {
      mass += w[--lo];
    } else if (w[lo] >= w[hi]) {
      mass += w[--lo];
    } else {
      mass += w[++hi];
    }
  }
  // One bin that holds 95 % alone would give a width of zero, so a neighbouring bin is added.
  if (lo == hi) {
    if (m == 0) {
      lo = 0;
      hi = N > 1 ? 1 : 0;
    } else {
      lo = m - 1;
      hi = m;
    }
  }
  // Higher bins mean less contamination, so `hi` gives the low end. With N = 1001 and m = 981 the
  // estimate is 20 * 100 / 1001, about 1.998 %.
  const double b = 100.0 / N;
  est.bestBin = m;
  est.lowBin = lo;
  est.highBin = hi;
  est.contamination = (N - m) * b;
  est.low = (N - hi) * b;
  est.high = (N - lo) * b;
  est.width = est.high - est.low;
  return est;
}
