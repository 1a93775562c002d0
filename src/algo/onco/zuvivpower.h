// Detection power of the pileup somatic caller: the chance, at a read depth, of seeing a tumour
// allele with a passing LOD, of confirming a homozygous-reference normal, and of seeing an allele
// on one strand. Depths below the table size are tabulated once; deeper ones are computed.
#pragma once

#include <vector>

// The smallest allele count k of 0..n whose LOD of fraction k/n against min(f0, k/n) reaches T,
// and the interpolation fraction phi of the boundary count. False (k = -1, phi unchanged) when
// no count reaches T.
bool minAlleleCountForLod(double e, double f0, double T, int n, int& k, double& phi);

// Sum of Binom(j; n, p) for j = k..n plus phi * Binom(k - 1; n, p); 0 when k is -1.
double detectionPower(int n, int k, double phi, double p);

class TumorPowerCalculator {
 public:
  void init(double e, double f0, double T, double fp, int tableSize);
  double power(int depth) const;

 private:
  double compute(int depth) const;
  double e = 0, f0 = 0, T = 0, fp = 0;
  std::vector<double> table;
};

class NormalPowerCalculator {
 public:
  void init(double e, double T, int tableSize);
  double power(int depth) const;
  static double compute(int depth, double e, double T);

 private:
  double e = 0, T = 0;
  std::vector<double> table;
};

class StrandArtifactPowerCalculator {
 public:
  void init(double e, double f0, double T, int tableSize);
  double power(double f, int depth) const;

 private:
  double e = 0, f0 = 0, T = 0;
  std::vector<int> minCount;
  std::vector<double> fraction;
};
