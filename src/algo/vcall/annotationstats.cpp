/*
 * Computes exact probabilities and a strand score from counts alone, keeping no state between
 * calls. Fisher's test sums table probabilities built from log10 factorials, the rank-sum
 * distribution recurses on the sample sizes, and the heterozygote test divides relative weights by
 * their total. Because arrays are changed in place, running strandOddsRatio before fisherExactTest
 * on one table would test cells already raised by 1.
 */
#include "algo/vcall/annotationstats.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/log10.h"

double mannWhitneyUProbability(int nx, int ny, int u) {
  if (u < 0) return 0;
  if (nx == 0 || ny == 0) return u == 0 ? 1 : 0;
  // The distribution is symmetric about nx*ny/2; folding keeps the recursion shallow.
  const int top = nx * ny;
  if (u > top / 2) u = top - u;
  // The largest value is an x with probability nx/(nx+ny), and then beats all ny y values; a y
  // there adds no pair. For (2, 1, 2), u folds to 0 and the result is (0 + 1)/3.
  return (nx * mannWhitneyUProbability(nx - 1, ny, u - ny) + ny * mannWhitneyUProbability(nx, ny - 1, u)) /
         static_cast<double>(nx + ny);
}

double hypergeometricProbability(const int t[4]) {
  const int n = t[0] + t[1] + t[2] + t[3];
  double l = log10Factorial(t[0] + t[1]) + log10Factorial(t[2] + t[3]) + log10Factorial(t[0] + t[2]) +
             log10Factorial(t[1] + t[3]) - log10Factorial(t[0]) - log10Factorial(t[1]) - log10Factorial(t[2]) -
             log10Factorial(t[3]) - log10Factorial(n);
  return std::pow(10.0, l);
}

double fisherExactTest(int t[4]) {
  const int n = t[0] + t[1] + t[2] + t[3];
  if (n > 400) {
    // Large tables are scaled down: the test is about the proportions, and the exact sum over
    // thousands of tables would cost more than it tells.
    for (int i = 0; i < 4; ++i) t[i] = static_cast<int>(static_cast<long long>(t[i]) * 200 / n);
  }
  const double p0 = hypergeometricProbability(t);
  // The relative margin lets equally probable tables count despite rounding: {3,0,0,3} must also
  // add its mirror {0,3,3,0}, giving 1/20 + 1/20 = 0.1.
  const double threshold = p0 + 1e-10 * p0;
  double sum = p0;
  // Each step moves one count along both diagonals, which keeps all margins; w lowers t[0] and v
  // below raises it until a cell would go negative.
  int w[4] = {t[0] - 1, t[1] + 1, t[2] + 1, t[3] - 1};
  while (w[0] >= 0 && w[3] >= 0) {
    double p = hypergeometricProbability(w);
    if (p <= threshold) sum += p;
    --w[0], ++w[1], ++w[2], --w[3];
  }
  int v[4] = {t[0] + 1, t[1] - 1, t[2] - 1, t[3] + 1};
  while (v[1] >= 0 && v[2] >= 0) {
    double p = hypergeometricProbability(v);
    if (p <= threshold) sum += p;
    ++v[0], --v[1], --v[2], ++v[3];
  }
  return std::min(sum, 1.0);
}

double strandOddsRatio(int t[4]) {
  // The pseudocount keeps every division below finite. {9,9,19,0} becomes {10,10,20,1}, so r =
  // 0.05 and the score is ln(20.05 * 1 / 0.05), about 5.99.
  for (int i = 0; i < 4; ++i) ++t[i];
  const double a = t[0], b = t[1], c = t[2], d = t[3];
  const double r = (a * d) / (b * c);
  const double refRatio = std::min(a, b) / std::max(a, b);
  const double altRatio = std::min(c, d) / std::max(c, d);
  return std::log((r + 1 / r) * refRatio / altRatio);
}

double excessHetPValue(int counts[3]) {
  if (counts[2] < counts[0]) std::swap(counts[0], counts[2]);
  const long long rare = counts[0], het = counts[1], common = counts[2];
  const long long n = rare + het + common;
  const long long nR = 2 * rare + het;
  const long long nC = 2 * common + het;
  if (nR < 2) return 0.5;
  // Relative weights of every het count of nR's parity, from a start near the expected count
  // upward and downward (Wigginton, Cutler and Abecasis 2005).
  std::vector<double> w(nR + 1, 0.0);
  // With nR >= 2, nC is at most 2n - 2, so the quotient stays below nR and the parity step cannot
  // pass the end of w.
  long long mid = nR * nC / (2 * n - 1);
  if ((mid & 1) != (nR & 1)) ++mid;
  w[mid] = 1;
  double total = 1;
  for (long long h = mid; h + 2 <= nR; h += 2) {
    w[h + 2] = w[h] * static_cast<double>(nR - h) * static_cast<double>(nC - h) /
               (static_cast<double>(h + 2) * static_cast<double>(h + 1));
    total += w[h + 2];
  }
  for (long long h = mid - 2; h >= 0; h -= 2) {
    w[h] = w[h + 2] * static_cast<double>(h + 1) * static_cast<double>(h + 2) /
           (static_cast<double>(nR - h) * static_cast<double>(nC - h));
    total += w[h];
  }
  // Entries of the wrong parity stay 0, so the sum may step by one. Two hets alone give w[2] = 1,
  // w[0] = 0.5 and p = 0.5/1.5.
  double p = het <= nR ? w[het] / 2 : 0;
  for (long long h = het + 1; h <= nR; ++h) p += w[h];
  return p / total;
}
