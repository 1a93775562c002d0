/*
 * Builds the quality-indexed tables and evaluates the log10 likelihoods that the caller compares.
 * ZuvivTables::build must run before fractionLod, which subtracts the tabulated fraction-0 term
 * from each selected element. The plain diploid model fixes its allele weights at construction and
 * does the full sum for each base; the cached model runs it once per reference, base and quality
 * and afterwards only adds stored rows. The median and log-sum helpers share no state with the
 * rest.
 */
#include "algo/onco/zuvivmodel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Row g must agree with genotypeIndex: the pair (0, 2) gives 2*3/2 + 0 = 3, so {0, 2} sits at row
// 3. The model weights and the likelihood arrays use the same order.
const uint8_t kGenotypeAlleles[10][2] = {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2},
                                         {2, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}};
const char kBaseLetters[5] = {'A', 'C', 'G', 'T', 'N'};

namespace {
constexpr double kLog10Of3 = 0.47712125471966244;
}

void ZuvivTables::build(int minBaseQual) {
  // Anything but upper-case A, C, G or T keeps code 4, lower-case letters included.
  memset(baseCode, 4, sizeof(baseCode));
  baseCode['A'] = 0;
  baseCode['C'] = 1;
  baseCode['G'] = 2;
  baseCode['T'] = 3;
  for (int q = 0; q < kQuals; ++q) {
    errorProb[q] = pow(10.0, -q / 10.0);
    // fractionLod adds this same term for a base that is neither reference nor alternate and then
    // subtracts it through null(), so a third base moves the LOD by 0.
    otherTerm[q] = log10(2 * errorProb[q] / 3);
    altNull[q] = log10(errorProb[q] / 3);
    refNull[q] = log10(1 - errorProb[q]);
    passMinQual[q] = q >= minBaseQual;
    passQ20[q] = q >= 20;
  }
  nullTable.assign(4 * 4 * 4 * kQuals, 0.0);
  for (int r = 0; r < 4; ++r)
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b)
        for (int q = 0; q < kQuals; ++q) {
          const double e = errorProb[q];
          // The reference test comes first, so a == r reads as the reference.
          const double v = b == r ? log10(1 - e) : b == a ? log10(e / 3) : otherTerm[q];
          nullTable[((static_cast<size_t>(r) * 4 + a) * 4 + b) * kQuals + q] = v;
        }
}

VarAlleleDiploidModel::VarAlleleDiploidModel(double f, double e0) : e0(e0) {
  for (int r = 0; r < 4; ++r)
    for (int g = 0; g < 10; ++g) {
      const int a1 = kGenotypeAlleles[g][0], a2 = kGenotypeAlleles[g][1];
      // w1 weighs a1 and w2 weighs a2. The pair is stored in ascending code order, so the
      // reference can be either one: for r = G and genotype AG, w1 (A) gets f and w2 (G) gets 1 -
      // f. Homozygotes and heterozygotes without the reference use 0.5 twice.
      if (a1 != a2 && a1 == r) {
        w1[r][g] = log10(1 - f);
        w2[r][g] = log10(f);
      } else if (a1 != a2 && a2 == r) {
        w1[r][g] = log10(f);
        w2[r][g] = log10(1 - f);
      } else {
        w1[r][g] = w2[r][g] = log10(0.5);
      }
    }
}

void VarAlleleDiploidModel::addBaseLikelihoods(int r, int b, int q, double* out) const {
  q &= 255;
  double l[4];
  for (int t = 0; t < 4; ++t) {
    // A quality of 0 carries no information, so all genotypes gain about 0. The general formula
    // would give the observed base probability 0 and the others 1/3, arguing against the base that
    // was read.
    if (q == 0) {
      l[t] = 0;
      continue;
    }
    double sum = 0;
    // Sums over the true base s of the read: allele t yields s under e0, then s is read as b under
    // the quality error.
    for (int s = 0; s < 4; ++s) {
      const double pst = s == t ? log10(1 - e0) : log10(e0 / 3);
      const double pbs = b == s ? log10(1 - pow(10.0, -q / 10.0)) : -q / 10.0 - kLog10Of3;
      sum += pow(10.0, pst + pbs);
    }
    l[t] = log10(sum);
  }
  for (int g = 0; g < 10; ++g) {
    const int a1 = kGenotypeAlleles[g][0], a2 = kGenotypeAlleles[g][1];
    out[g] += log10(pow(10.0, l[a1] + w1[r][g]) + pow(10.0, l[a2] + w2[r][g]));
  }
}

VarAlleleDiploidModelWithCache::VarAlleleDiploidModelWithCache(double f, double e0)
    : cache(4 * 4 * ZuvivTables::kQuals * 10, 0.0) {
  // The cache must start at zero because addBaseLikelihoods adds to its output.
  const VarAlleleDiploidModel model(f, e0);
  for (int r = 0; r < 4; ++r)
    for (int b = 0; b < 4; ++b)
      for (int q = 0; q < ZuvivTables::kQuals; ++q) {
        double* c = &cache[((static_cast<size_t>(r) * 4 + b) * ZuvivTables::kQuals + q) * 10];
        model.addBaseLikelihoods(r, b, q, c);
      }
}

double fractionLod(const ZuvivTables& t, const ZuvivPileupElement* elems, size_t n, uint32_t mask, int r,
                   int a, double f) {
  double lod = 0;
  for (size_t i = 0; i < n; ++i) {
    const ZuvivPileupElement& e = elems[i];
    // A deletion carries base code 0, so only a mask that includes kPeBase keeps it from counting
    // as an A.
    if ((e.flags & mask) != mask) continue;
    const int b = e.base;
    const double eps = t.errorProb[e.qual];
    // At f = 0.5 and quality 20, a reference base adds about -0.30 to the LOD and an alternate
    // base about +2.17.
    if (b == r) lod += log10(f * eps / 3 + (1 - f) * (1 - eps));
    else if (b == a) lod += log10(f * (1 - eps) + (1 - f) * eps / 3);
    else lod += t.otherTerm[e.qual];
    lod -= t.null(r, a, b, e.qual);
  }
  return lod;
}

namespace {
double medianOfSorted(const std::vector<int>& v) {
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (static_cast<double>(v[n / 2 - 1]) + v[n / 2]) / 2;
}
}  // namespace

// For {1, 3, 8, 10} the median is 5.5, the sorted deviations are 2.5, 2.5, 4.5, 4.5, and the MAD
// is 3.5. The early return also protects medianOfSorted, which needs at least one value.
void medianAndMad(std::vector<int>& values, double& median, double& mad) {
  if (values.empty()) {
    median = mad = -1;
    return;
  }
  std::sort(values.begin(), values.end());
  median = medianOfSorted(values);
  std::vector<double> dev(values.size());
  for (size_t i = 0; i < values.size(); ++i) dev[i] = std::fabs(values[i] - median);
  std::sort(dev.begin(), dev.end());
  const size_t n = dev.size();
  mad = n % 2 ? dev[n / 2] : (dev[n / 2 - 1] + dev[n / 2]) / 2;
}

double log10SumTwo(double a, double b) {
  const double hi = std::max(a, b), lo = std::min(a, b);
  // Factoring out the larger term avoids underflow: for a = b = -400 both powers would be 0, yet
  // this gives about -399.7.
  return hi + log10(1 + pow(10.0, lo - hi));
}
