// The pair-HMM sweeps on 128-bit vectors (SSSE3 byte shuffles, SSE4.1 blends and widening):
// four float lanes or two double lanes. Built with -msse4.1 -mssse3 for this file alone.
#include <smmintrin.h>

#include <cstdint>

#include "algo/vcall/pairhmm_kernel.h"

namespace {

struct SseFloat : LaneBytes<4> {
  using T = float;
  using Vec = __m128;
  static constexpr int L = 4;
  static Vec load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, Vec v) { _mm_storeu_ps(p, v); }
  static Vec splat(float v) { return _mm_set1_ps(v); }
  static Vec add(Vec x, Vec y) { return _mm_add_ps(x, y); }
  static Vec mul(Vec x, Vec y) { return _mm_mul_ps(x, y); }
  static Vec prior(Vec pm, Vec px, __m128i r, __m128i h) {
    const __m128i lanes = _mm_cvtepi8_epi32(matchPrior(r, h));
    return _mm_blendv_ps(px, pm, _mm_castsi128_ps(lanes));
  }
};

struct SseDouble : LaneBytes<2> {
  using T = double;
  using Vec = __m128d;
  static constexpr int L = 2;
  static Vec load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, Vec v) { _mm_storeu_pd(p, v); }
  static Vec splat(double v) { return _mm_set1_pd(v); }
  static Vec add(Vec x, Vec y) { return _mm_add_pd(x, y); }
  static Vec mul(Vec x, Vec y) { return _mm_mul_pd(x, y); }
  static Vec prior(Vec pm, Vec px, __m128i r, __m128i h) {
    const __m128i lanes = _mm_cvtepi8_epi64(matchPrior(r, h));
    return _mm_blendv_pd(px, pm, _mm_castsi128_pd(lanes));
  }
};

}  // namespace

void pairhmm_sse41(const PairHmmSweeps& job) {
  switch (job.kind) {
    case PairHmmSweeps::kFloatRH: return runSweeps<SseFloat>(job, true);
    case PairHmmSweeps::kDoubleRH: return runSweeps<SseDouble>(job, true);
    case PairHmmSweeps::kFloatHR: return runSweeps<SseFloat>(job, false);
    case PairHmmSweeps::kDoubleHR: return runSweeps<SseDouble>(job, false);
  }
}
