/*
 * Turns an error rate, a LOD threshold and a depth into a probability of detection. Each
 * calculator finds the smallest passing allele count, sums the binomial tail from there, and adds
 * a fraction of the count just below so that power does not depend on whole counts alone. init
 * must come before power, since it stores the parameters that both the table and the deeper,
 * computed depths rely on.
 */
#include "algo/onco/zuvivpower.h"

#include <cmath>

#include "base/log10.h"

namespace {
// Binom(j; n, p) from log10 p and log10(1 - p), both hoisted out of the callers' loops.
double binomLog(int j, int n, double lp, double lq) {
  double r = log10Choose(n, j);
  // Skipping zero exponents avoids 0 * -infinity, which is NaN, when p is 0 or 1.
  if (j != 0) r += j * lp;
  if (n - j != 0) r += (n - j) * lq;
  return pow(10.0, r);
}
}  // namespace

bool minAlleleCountForLod(double e, double f0, double T, int n, int& k, double& phi) {
  double previous = 0;
  for (int i = 0; i <= n; ++i) {
    const double f = static_cast<double>(i) / n;  // NaN at n = 0: no count is found
    // Up to f0 both fractions are equal and the LOD is 0, so a positive T can be reached only by a
    // count whose fraction exceeds f0.
    const double m = f > f0 ? f0 : f;
    const double lod = (n - i) * log10(e * f + (1 - e) * (1 - f)) + i * log10((1 - e) * f + (1 - f) * e) -
                       (n - i) * log10(e * m + (1 - e) * (1 - m)) - i * log10((1 - e) * m + (1 - m) * e);
    if (lod >= T) {
      k = i;
      // With a LOD of 6 at k - 1, 8 at k and T = 6.5, phi is 0.75: the nearer the lower count
      // comes to T, the more of it counts. At k = 0 phi may not be finite, but detectionPower does
      // not use it there.
      phi = 1 - (T - previous) / (lod - previous);
      return true;
    }
    previous = lod;
  }
  k = -1;
  return false;
}

double detectionPower(int n, int k, double phi, double p) {
  if (k < 0) return 0;
  const double lp = log10(p), lq = log10(1 - p);
  double sum = 0;
  for (int j = k; j <= n; ++j) sum += binomLog(j, n, lp, lq);
  if (k > 0) sum += phi * binomLog(k - 1, n, lp, lq);
  return sum;
}

void TumorPowerCalculator::init(double e_, double f0_, double T_, double fp_, int tableSize) {
  e = e_;
  f0 = f0_;
  T = T_;
  fp = fp_;
  table.resize(tableSize);
  // Runs last because compute reads the members set above.
  for (int n = 0; n < tableSize; ++n) table[n] = compute(n);
}

double TumorPowerCalculator::compute(int n) const {
  int k = -1;
  double phi = 0;
  // The result can be ignored: on failure k is -1 and detectionPower returns 0.
  minAlleleCountForLod(e, f0, T, n, k, phi);
  // An alternate base is a true one read correctly or a reference one misread: fp = 0.3 and e =
  // 0.001 give 0.2997 + 0.0007 = 0.3004.
  return detectionPower(n, k, phi, (1 - e) * fp + (1 - fp) * e);
}

double TumorPowerCalculator::power(int depth) const {
  return depth >= 0 && depth < static_cast<int>(table.size()) ? table[depth] : compute(depth);
}

void NormalPowerCalculator::init(double e_, double T_, int tableSize) {
  e = e_;
  T = T_;
  table.resize(tableSize);
  for (int n = 0; n < tableSize; ++n) table[n] = compute(n, e, T);
}

double NormalPowerCalculator::compute(int n, double e, double T) {
  const double lRef = log10(1 - e), lErr = log10(e), lHalf = log10(0.5);
  double previous = 0;  // LOD(k - 1), 0 before the first count
  for (int k = 0; k <= n; ++k) {
    // k counts reference bases, and the rival is a heterozygote showing either base with chance
    // 0.5. For n = 10, e = 0.001 and T = 2.2, k = 9 gives about 0.006 and k = 10 about 3.006, so k
    // is 10 and the boundary fraction about 0.27.
    const double lod = k * lRef + (n - k) * lErr - n * lHalf;
    if (lod >= T) {
      double sum = 0;
      // The binomial runs over errors, so j reference bases appear as n - j.
      for (int j = k; j <= n; ++j) sum += binomLog(n - j, n, lErr, lRef);
      if (k > 0) sum += (1 - (T - previous) / (lod - previous)) * binomLog(n - k + 1, n, lErr, lRef);
      return sum;
    }
    previous = lod;
  }
  return 0;
}

double NormalPowerCalculator::power(int depth) const {
  return depth >= 0 && depth < static_cast<int>(table.size()) ? table[depth] : compute(depth, e, T);
}

void StrandArtifactPowerCalculator::init(double e_, double f0_, double T_, int tableSize) {
  e = e_;
  f0 = f0_;
  T = T_;
  minCount.assign(tableSize, -1);
  fraction.assign(tableSize, 0.0);
  // Only the count and phi are tabulated, as they do not depend on the allele fraction f that
  // power receives with each call.
  for (int n = 0; n < tableSize; ++n) minAlleleCountForLod(e, f0, T, n, minCount[n], fraction[n]);
}

double StrandArtifactPowerCalculator::power(double f, int n) const {
  int k = -1;
  double phi = 0;
  if (n >= 0 && n < static_cast<int>(minCount.size())) {
    k = minCount[n];
    phi = fraction[n];
  } else {
    minAlleleCountForLod(e, f0, T, n, k, phi);
  }
  return detectionPower(n, k, phi, (1 - e) * f + (1 - f) * e);
}
