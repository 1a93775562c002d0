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
  static constexpr bool kDiagonals = true;
  // Lane q of v[p] goes to lane p of v[q].
  static void transpose(Vec* v) { _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]); }
  static Vec reverse(Vec v) { return _mm_shuffle_ps(v, v, 0x1B); }
  static Vec bitXor(Vec x, Vec y) { return _mm_xor_ps(x, y); }
  static Vec bitAnd(Vec x, Vec y) { return _mm_and_ps(x, y); }
  // x where the mask is clear, x ^ d (the other choice, given as its difference) where it is set.
  static Vec pick(Vec x, Vec d, Vec mask) { return _mm_xor_ps(x, _mm_and_ps(mask, d)); }
  // y where the mask is set, else x (masks are whole lanes of ones or zeros).
  static Vec blendv(Vec x, Vec y, Vec mask) { return _mm_or_ps(_mm_andnot_ps(mask, x), _mm_and_ps(mask, y)); }
  static Vec cmpge(Vec x, Vec y) { return _mm_cmpge_ps(x, y); }
  static Vec match(Vec r, Vec h) { return _mm_or_ps(_mm_cmpeq_ps(r, h), _mm_cmpunord_ps(r, h)); }
  // (in[3], v[0], v[1], v[2]).
  static Vec rotate(Vec v) { return v; }
  static Vec shiftRotated(Vec v, Vec in) {
    return _mm_castsi128_ps(_mm_alignr_epi8(_mm_castps_si128(v), _mm_castps_si128(in), 12));
  }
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
  // Two lanes along the haplotype-major diagonals lose to the chained columns (the read-major
  // sweeps take the diagonals whatever this says).
  static constexpr bool kDiagonals = false;
  // Lane q of v[p] goes to lane p of v[q].
  static void transpose(Vec* v) {
    const Vec t0 = _mm_unpacklo_pd(v[0], v[1]), t1 = _mm_unpackhi_pd(v[0], v[1]);
    v[0] = t0, v[1] = t1;
  }
  static Vec reverse(Vec v) { return _mm_shuffle_pd(v, v, 1); }
  static Vec bitXor(Vec x, Vec y) { return _mm_xor_pd(x, y); }
  static Vec bitAnd(Vec x, Vec y) { return _mm_and_pd(x, y); }
  // x where the mask is clear, x ^ d (the other choice, given as its difference) where it is set.
  static Vec pick(Vec x, Vec d, Vec mask) { return _mm_xor_pd(x, _mm_and_pd(mask, d)); }
  // y where the mask is set, else x (masks are whole lanes of ones or zeros).
  static Vec blendv(Vec x, Vec y, Vec mask) { return _mm_or_pd(_mm_andnot_pd(mask, x), _mm_and_pd(mask, y)); }
  static Vec cmpge(Vec x, Vec y) { return _mm_cmpge_pd(x, y); }
  static Vec match(Vec r, Vec h) { return _mm_or_pd(_mm_cmpeq_pd(r, h), _mm_cmpunord_pd(r, h)); }
  // (in[1], v[0]).
  static Vec rotate(Vec v) { return v; }
  static Vec shiftRotated(Vec v, Vec in) { return _mm_shuffle_pd(in, v, 0x1); }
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
