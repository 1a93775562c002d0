// Arithmetic on probabilities held as base-10 logarithms: a table-driven log10(10^a + 10^b),
// exact sums and normalisation of ranges, cached log10 of integers and factorials, binomial
// coefficients and probabilities. Every operation has a float twin with the suffix F that reads
// its own float tables.
#pragma once

#include <cfloat>
#include <cstddef>
#include <vector>

// A fixed table read like a vector.
template <typename T>
struct Log10FixedTable {
  const T* entries;
  size_t count;
  const T& operator[](size_t i) const { return entries[i]; }
  size_t size() const { return count; }
};

// One set of cached tables.
//   log10IntTable[i]       = log10(i); entry 0 is negative infinity
//   log10FactorialTable[i] = log10(i!), a running sum of log10IntTable (carries its rounding)
//   log10SumTable[k]       = log10(1 + 10^(-k / 10000)), k = 0 .. 80000; entry 0 is log10(2)
// The int and factorial tables start with 201 entries and only ever grow; the sum table is fixed,
// written into the program by the build (src/base/gen) rather than computed by every run.
template <typename T>
struct Log10Tables {
  std::vector<T> log10IntTable;
  std::vector<T> log10FactorialTable;
  Log10FixedTable<T> log10SumTable;
};

namespace log10_detail {

constexpr int kSumTableSteps = 10000;  // table entries per unit of log10 distance
constexpr double kSumCutoff = 8.0;     // beyond it the smaller term is below 1e-8 of the larger
constexpr int kSumEntries = static_cast<int>(kSumCutoff) * kSumTableSteps + 1;

// The sum tables' entries, constant data of the program (log10sumtable.cpp of the build); the
// float entries are the double ones rounded.
extern const double kSumTableDouble[kSumEntries];
extern const float kSumTableFloat[kSumEntries];

// The two process-wide sets. They are built by an initialiser of raised priority, which the
// linker orders ahead of every ordinary static initialiser in every object file and library of
// the program, so other modules may use them from their own initialisers. As plain globals they
// cost the hot path no guard check, unlike function-local statics, whose check also keeps the
// compiler from hoisting the table address out of loops.
extern Log10Tables<double> tables;
extern Log10Tables<float> tablesF;

}  // namespace log10_detail

// Read-only views for callers that index the tables directly (sizes: see growLog10Tables).
inline const Log10Tables<double>& log10Tables() { return log10_detail::tables; }
inline const Log10Tables<float>& log10TablesF() { return log10_detail::tablesF; }

// Approximate log10(10^a + 10^b): the larger value plus the tabulated correction for the gap
// rounded to 1e-4 (error at most 2.5e-5). Negative infinity is neutral; a gap of 8 or more
// returns the larger value. A NaN argument gives NaN (never an index into the table).
inline double log10AddApprox(double a, double b) {
  double hi, lo;
  if (a > b) {
    hi = a;
    lo = b;
  } else {
    hi = b;
    lo = a;
  }
  if (lo < -DBL_MAX || hi < -DBL_MAX) return hi;
  const double d = hi - lo;
  if (!(d < log10_detail::kSumCutoff)) {
    // NaN fails both comparisons; so does +inf - +inf, where hi + lo is +inf again.
    return d >= log10_detail::kSumCutoff ? hi : hi + lo;
  }
  const int i = static_cast<int>(d * log10_detail::kSumTableSteps + 0.5);
  return hi + log10_detail::kSumTableDouble[i];
}

// The float twin rounds the gap in double, as the double form does, but reads float entries.
inline float log10AddApproxF(float a, float b) {
  float hi, lo;
  if (a > b) {
    hi = a;
    lo = b;
  } else {
    hi = b;
    lo = a;
  }
  if (lo < -FLT_MAX || hi < -FLT_MAX) return hi;
  const double d = static_cast<double>(hi - lo);
  if (!(d < log10_detail::kSumCutoff)) return d >= log10_detail::kSumCutoff ? hi : hi + lo;
  const int i = static_cast<int>(d * static_cast<double>(log10_detail::kSumTableSteps) + 0.5);
  return hi + log10_detail::kSumTableFloat[i];
}

inline double log10AddApprox(double a, double b, double c) {
  return log10AddApprox(a, log10AddApprox(b, c));
}
inline float log10AddApproxF(float a, float b, float c) {
  return log10AddApproxF(a, log10AddApproxF(b, c));
}

// Exact log10 of the sum of 10^v over [begin, end), computed relative to the maximum so that
// neither overflow nor underflow occurs. Empty or all-negative-infinity ranges give -infinity.
double log10SumOfPowers(const double* begin, const double* end);
double log10SumOfPowers(const std::vector<double>& v, int from, int to);  // elements from .. to-1
double log10SumOfPowers(const std::vector<double>& v, int from);          // from .. the end
float log10SumOfPowersF(const float* begin, const float* end);
float log10SumOfPowersF(const std::vector<float>& v, int from, int to);
float log10SumOfPowersF(const std::vector<float>& v, int from);

// Rewrites [begin, end) in place:
//   maxOnly      subtract the maximum (the best value becomes 0);
//   log10Output  subtract log10 of the sum of powers (log10 probabilities summing to 1);
//   otherwise    linear probabilities 10^(v - log10 sum) summing to 1.
// A range that is all negative infinity is treated as the limit of equal values: all 0 with
// maxOnly, all -log10(n) with log10Output, all 1/n otherwise.
void normalizeLog10(double* begin, double* end, bool log10Output, bool maxOnly);
void normalizeLog10(std::vector<double>& v, bool log10Output, bool maxOnly);
void normalizeLog10F(float* begin, float* end, bool log10Output, bool maxOnly);
void normalizeLog10F(std::vector<float>& v, bool log10Output, bool maxOnly);

// Grows log10IntTable and log10FactorialTable to n entries; never shrinks them. Not thread-safe:
// call only while no other thread reads the tables (algorithm initialisation).
void growLog10Tables(int n);
void growLog10TablesF(int n);

// log10(n): NaN for n < 0, -infinity for 0; from the table when it reaches n, else computed
// (the table is not grown).
double log10OfInt(int n);
float log10OfIntF(int n);

// log10(n!): NaN for n < 0; from the table when it reaches n, else from the log-gamma function.
double log10Factorial(int n);
float log10FactorialF(int n);

// log10 of the binomial coefficient; NaN unless 0 <= k <= n.
double log10Choose(int n, int k);
float log10ChooseF(int n, int k);

// log10 of the probability of k successes in n trials of success probability 10^log10p. NaN for
// log10p > 1e-18 (a probability above one) and for k outside 0 .. n. log10p in (0, 1e-18] counts
// as certainty. A term with a zero count adds nothing, so p = 1 with k = n, and p = 0 with k = 0,
// give 0 rather than 0 * -infinity.
double log10BinomialProbability(unsigned n, int k, double log10p);
float log10BinomialProbabilityF(unsigned n, int k, float log10p);
