#include "base/log10.h"

#include <math.h>  // lgamma_r

#include <cmath>
#include <limits>

namespace log10_detail {

namespace {

constexpr int kStartupIntEntries = 201;  // log10(i) and log10(i!) for i = 0 .. 200
constexpr double kLog10OfE = 0.4342944819032518;  // converts natural logarithms to base 10

// Extends both tables from their current size to n entries. Int entries are always computed in
// double (the float set rounds them); the factorial is a running sum in the element type.
template <typename T>
void extendIntTables(Log10Tables<T>& t, int n) {
  const int old = static_cast<int>(t.log10IntTable.size());
  if (n <= old) return;
  t.log10IntTable.resize(n);
  t.log10FactorialTable.resize(n);
  int i = old;
  if (old == 0) {
    t.log10IntTable[0] = -std::numeric_limits<T>::infinity();
    t.log10FactorialTable[0] = 0;
    i = 1;
  }
  for (; i < n; ++i) {
    t.log10IntTable[i] = static_cast<T>(std::log10(static_cast<double>(i)));
    t.log10FactorialTable[i] = t.log10FactorialTable[i - 1] + t.log10IntTable[i];
  }
}

template <typename T>
Log10Tables<T> build(const T* sumEntries) {
  Log10Tables<T> t;
  extendIntTables(t, kStartupIntEntries);
  t.log10SumTable = {sumEntries, static_cast<size_t>(kSumEntries)};
  return t;
}

}  // namespace

// The default logger and the registries take the lowest priorities; none of them uses these.
__attribute__((init_priority(110))) Log10Tables<double> tables = build(kSumTableDouble);
__attribute__((init_priority(110))) Log10Tables<float> tablesF = build(kSumTableFloat);

}  // namespace log10_detail

namespace {

using log10_detail::tables;
using log10_detail::tablesF;

// log10(n!) beyond the table. lgamma_r rather than lgamma: the latter writes the global signgam,
// a data race when worker threads call this.
double log10FactorialByGamma(int n) {
  int sign;
  return lgamma_r(static_cast<double>(n) + 1.0, &sign) * log10_detail::kLog10OfE;
}

// The twins differ only in the element type and in the library routines (the float forms use
// powf and log10f), so each operation is one template.
inline double pow10Of(double x) { return std::pow(10.0, x); }
inline float pow10Of(float x) { return powf(10.0f, x); }
inline double log10Of(double x) { return std::log10(x); }
inline float log10Of(float x) { return log10f(x); }

template <typename T>
T rangeMax(const T* begin, const T* end) {
  T max = *begin;
  for (const T* p = begin + 1; p < end; ++p)
    if (*p > max) max = *p;
  return max;
}

// The sum of 10^(v - max) over the range. For a finite maximum, an element equal to it adds
// exactly pow(10, 0) = 1, so the library call is skipped for it; the sum keeps its order of
// additions and its bits. A maximum of +infinity keeps the call (inf - inf is NaN).
template <typename T>
T sumOfScaledPowers(const T* begin, const T* end, T max) {
  T sum = 0;
  if (max <= std::numeric_limits<T>::max()) {
    for (const T* p = begin; p < end; ++p) sum += *p == max ? T(1) : pow10Of(static_cast<T>(*p - max));
  } else {
    for (const T* p = begin; p < end; ++p) sum += pow10Of(static_cast<T>(*p - max));
  }
  return sum;
}

// log10 of a sum of scaled powers; a lone maximum gives a sum of exactly 1, whose log10 is +0.
template <typename T>
T log10OfSum(T sum) {
  return sum == T(1) ? T(0) : log10Of(sum);
}

template <typename T>
T sumOfPowers(const T* begin, const T* end) {
  if (begin >= end) return -std::numeric_limits<T>::infinity();
  const T max = rangeMax(begin, end);
  if (max < -std::numeric_limits<T>::max()) return max;
  return log10OfSum(sumOfScaledPowers(begin, end, max)) + max;
}

template <typename T>
void normalize(T* begin, T* end, bool log10Output, bool maxOnly) {
  if (begin >= end) return;
  const T max = rangeMax<T>(begin, end);
  if (max < -std::numeric_limits<T>::max()) {
    // Every value is -infinity: no value is more likely than another. Treat them as the limit of
    // equal finite values instead of letting -inf - -inf spread NaN into the caller.
    const T n = static_cast<T>(end - begin);
    const T fill = maxOnly ? T(0) : log10Output ? -log10Of(n) : T(1) / n;
    for (T* p = begin; p < end; ++p) *p = fill;
    return;
  }
  if (maxOnly) {
    for (T* p = begin; p < end; ++p) *p -= max;
    return;
  }
  const T s = log10OfSum(sumOfScaledPowers<T>(begin, end, max)) + max;
  if (log10Output) {
    for (T* p = begin; p < end; ++p) *p -= s;
  } else {
    for (T* p = begin; p < end; ++p) *p = pow10Of(static_cast<T>(*p - s));
  }
}

template <typename T>
T ofInt(const Log10Tables<T>& t, int n) {
  if (n < 0) return std::numeric_limits<T>::quiet_NaN();
  if (n < static_cast<int>(t.log10IntTable.size())) return t.log10IntTable[n];
  return static_cast<T>(std::log10(static_cast<double>(n)));
}

template <typename T>
T factorial(const Log10Tables<T>& t, int n) {
  if (n < 0) return std::numeric_limits<T>::quiet_NaN();
  if (n < static_cast<int>(t.log10FactorialTable.size())) return t.log10FactorialTable[n];
  return static_cast<T>(log10FactorialByGamma(n));
}

template <typename T>
T choose(const Log10Tables<T>& t, int n, int k) {
  if (n < 0 || k < 0 || k > n) return std::numeric_limits<T>::quiet_NaN();
  return factorial(t, n) - factorial(t, k) - factorial(t, n - k);
}

template <typename T>
T binomialProbability(const Log10Tables<T>& t, unsigned n, int k, T log10p) {
  if (static_cast<double>(log10p) > 1e-18) return std::numeric_limits<T>::quiet_NaN();
  // A hair above 0 is rounding noise on a certainty; treating it as p = 1 keeps k < n at
  // probability 0 instead of returning the bare binomial coefficient (a "probability" above 1).
  if (log10p > 0) log10p = 0;
  const T q = static_cast<T>(std::log10(1.0 - std::pow(10.0, static_cast<double>(log10p))));
  const int failures = static_cast<int>(n - static_cast<unsigned>(k));
  T r = choose(t, static_cast<int>(n), k);
  // 0 * log10(0) is 0 here, not NaN: no successes at p = 0 and no failures at p = 1 are certain.
  if (k != 0) r += static_cast<T>(k) * log10p;
  if (failures != 0) r += static_cast<T>(failures) * q;
  return r;
}

}  // namespace

double log10SumOfPowers(const double* begin, const double* end) { return sumOfPowers(begin, end); }
double log10SumOfPowers(const std::vector<double>& v, int from, int to) {
  return sumOfPowers(v.data() + from, v.data() + to);
}
double log10SumOfPowers(const std::vector<double>& v, int from) {
  return sumOfPowers(v.data() + from, v.data() + v.size());
}
float log10SumOfPowersF(const float* begin, const float* end) { return sumOfPowers(begin, end); }
float log10SumOfPowersF(const std::vector<float>& v, int from, int to) {
  return sumOfPowers(v.data() + from, v.data() + to);
}
float log10SumOfPowersF(const std::vector<float>& v, int from) {
  return sumOfPowers(v.data() + from, v.data() + v.size());
}

void normalizeLog10(double* begin, double* end, bool log10Output, bool maxOnly) {
  normalize(begin, end, log10Output, maxOnly);
}
void normalizeLog10(std::vector<double>& v, bool log10Output, bool maxOnly) {
  normalize(v.data(), v.data() + v.size(), log10Output, maxOnly);
}
void normalizeLog10F(float* begin, float* end, bool log10Output, bool maxOnly) {
  normalize(begin, end, log10Output, maxOnly);
}
void normalizeLog10F(std::vector<float>& v, bool log10Output, bool maxOnly) {
  normalize(v.data(), v.data() + v.size(), log10Output, maxOnly);
}

void growLog10Tables(int n) { log10_detail::extendIntTables(tables, n); }
void growLog10TablesF(int n) { log10_detail::extendIntTables(tablesF, n); }

double log10OfInt(int n) { return ofInt(log10Tables(), n); }
float log10OfIntF(int n) { return ofInt(log10TablesF(), n); }

double log10Factorial(int n) { return factorial(log10Tables(), n); }
float log10FactorialF(int n) { return factorial(log10TablesF(), n); }

double log10Choose(int n, int k) { return choose(log10Tables(), n, k); }
float log10ChooseF(int n, int k) { return choose(log10TablesF(), n, k); }

double log10BinomialProbability(unsigned n, int k, double log10p) {
  return binomialProbability(log10Tables(), n, k, log10p);
}
float log10BinomialProbabilityF(unsigned n, int k, float log10p) {
  return binomialProbability(log10TablesF(), n, k, log10p);
}
