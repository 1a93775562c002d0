// The pair-HMM sweeps on 256-bit vectors: eight float lanes or four double lanes. Only
// first-generation AVX: floating-point arithmetic and blends on 256 bits, the base comparison on
// 128-bit bytes widened into the two halves of the lane mask. Built with -mavx for this file
// alone.
#include <immintrin.h>

#include <cstdint>

#include "algo/vcall/pairhmm_kernel.h"

namespace {

struct AvxFloat : LaneBytes<8> {
  using T = float;
  using Vec = __m256;
  static constexpr int L = 8;
  static Vec load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
  static Vec splat(float v) { return _mm256_set1_ps(v); }
  static Vec add(Vec x, Vec y) { return _mm256_add_ps(x, y); }
  static Vec mul(Vec x, Vec y) { return _mm256_mul_ps(x, y); }
  static Vec prior(Vec pm, Vec px, __m128i r, __m128i h) {
    const __m128i match = matchPrior(r, h);
    const __m128 lo = _mm_castsi128_ps(_mm_cvtepi8_epi32(match));
    const __m128 hi = _mm_castsi128_ps(_mm_cvtepi8_epi32(_mm_srli_si128(match, 4)));
    return _mm256_blendv_ps(px, pm, _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1));
  }
};

struct AvxDouble : LaneBytes<4> {
  using T = double;
  using Vec = __m256d;
  static constexpr int L = 4;
  static Vec load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, Vec v) { _mm256_storeu_pd(p, v); }
  static Vec splat(double v) { return _mm256_set1_pd(v); }
  static Vec add(Vec x, Vec y) { return _mm256_add_pd(x, y); }
  static Vec mul(Vec x, Vec y) { return _mm256_mul_pd(x, y); }
  static Vec prior(Vec pm, Vec px, __m128i r, __m128i h) {
    const __m128i match = matchPrior(r, h);
    const __m128d lo = _mm_castsi128_pd(_mm_cvtepi8_epi64(match));
    const __m128d hi = _mm_castsi128_pd(_mm_cvtepi8_epi64(_mm_srli_si128(match, 2)));
    return _mm256_blendv_pd(px, pm, _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1));
  }
};

}  // namespace

void pairhmm_avx(const PairHmmSweeps& job) {
  switch (job.kind) {
    case PairHmmSweeps::kFloatRH: return runSweeps<AvxFloat>(job, true);
    case PairHmmSweeps::kDoubleRH: return runSweeps<AvxDouble>(job, true);
    case PairHmmSweeps::kFloatHR: return runSweeps<AvxFloat>(job, false);
    case PairHmmSweeps::kDoubleHR: return runSweeps<AvxDouble>(job, false);
  }
}
