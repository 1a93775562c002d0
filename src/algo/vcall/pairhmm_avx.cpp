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
  static constexpr bool kDiagonals = true;
  // Lane q of v[p] goes to lane p of v[q].
  static void transpose(Vec* v) {
    const Vec t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
    const Vec t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
    const Vec t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
    const Vec t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
    const Vec s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const Vec s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const Vec s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const Vec s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    v[0] = _mm256_permute2f128_ps(s0, s4, 0x20), v[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    v[2] = _mm256_permute2f128_ps(s2, s6, 0x20), v[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    v[4] = _mm256_permute2f128_ps(s0, s4, 0x31), v[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    v[6] = _mm256_permute2f128_ps(s2, s6, 0x31), v[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
  }
  static Vec reverse(Vec v) { return _mm256_permute2f128_ps(_mm256_permute_ps(v, 0x1B), _mm256_permute_ps(v, 0x1B), 1); }
  static Vec bitXor(Vec x, Vec y) { return _mm256_xor_ps(x, y); }
  static Vec bitAnd(Vec x, Vec y) { return _mm256_and_ps(x, y); }
  // x where the mask is clear, x ^ d (the other choice, given as its difference) where it is set.
  static Vec pick(Vec x, Vec d, Vec mask) { return _mm256_xor_ps(x, _mm256_and_ps(mask, d)); }
  // y where the mask is set, else x (masks are whole lanes of ones or zeros).
  static Vec blendv(Vec x, Vec y, Vec mask) { return _mm256_or_ps(_mm256_andnot_ps(mask, x), _mm256_and_ps(mask, y)); }
  static Vec cmpge(Vec x, Vec y) { return _mm256_cmp_ps(x, y, _CMP_GE_OQ); }
  static Vec match(Vec r, Vec h) { return _mm256_cmp_ps(r, h, _CMP_EQ_UQ); }
  // shiftRotated(rotate(v), rotate(in)) is (in[7], v[0] .. v[6]): every lane moves up one and
  // lane 0 takes the last lane of `in` (a value spread over all lanes is its own rotation).
  static Vec rotate(Vec v) { return _mm256_permute_ps(v, 0x93); }  // v3 v0 v1 v2 | v7 v4 v5 v6
  static Vec shiftRotated(Vec rot, Vec inRot) {
    return _mm256_blend_ps(rot, _mm256_permute2f128_ps(inRot, rot, 0x21), 0x11);
  }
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
  static constexpr bool kDiagonals = true;
  // Lane q of v[p] goes to lane p of v[q].
  static void transpose(Vec* v) {
    const Vec t0 = _mm256_unpacklo_pd(v[0], v[1]), t1 = _mm256_unpackhi_pd(v[0], v[1]);
    const Vec t2 = _mm256_unpacklo_pd(v[2], v[3]), t3 = _mm256_unpackhi_pd(v[2], v[3]);
    v[0] = _mm256_permute2f128_pd(t0, t2, 0x20), v[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    v[2] = _mm256_permute2f128_pd(t0, t2, 0x31), v[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
  }
  static Vec reverse(Vec v) { return _mm256_permute2f128_pd(_mm256_permute_pd(v, 0x5), _mm256_permute_pd(v, 0x5), 1); }
  static Vec bitXor(Vec x, Vec y) { return _mm256_xor_pd(x, y); }
  static Vec bitAnd(Vec x, Vec y) { return _mm256_and_pd(x, y); }
  // x where the mask is clear, x ^ d (the other choice, given as its difference) where it is set.
  static Vec pick(Vec x, Vec d, Vec mask) { return _mm256_xor_pd(x, _mm256_and_pd(mask, d)); }
  // y where the mask is set, else x (masks are whole lanes of ones or zeros).
  static Vec blendv(Vec x, Vec y, Vec mask) { return _mm256_or_pd(_mm256_andnot_pd(mask, x), _mm256_and_pd(mask, y)); }
  static Vec cmpge(Vec x, Vec y) { return _mm256_cmp_pd(x, y, _CMP_GE_OQ); }
  static Vec match(Vec r, Vec h) { return _mm256_cmp_pd(r, h, _CMP_EQ_UQ); }
  // (in[3], v[0], v[1], v[2]).
  static Vec rotate(Vec v) { return v; }
  static Vec shiftRotated(Vec v, Vec in) { return _mm256_shuffle_pd(_mm256_permute2f128_pd(in, v, 0x21), v, 0x5); }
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
