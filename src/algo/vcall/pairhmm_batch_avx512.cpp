// The batch sweeps with 512-bit registers, built with AVX-512F (no fused multiply-add) for this
// file only; pairhmmbatch.cpp calls them after checking the processor. A register holds a whole
// line, one lane per read of the batch, so no value ever moves between lanes.
#include <immintrin.h>

#include <cstdint>

#include "algo/vcall/pairhmmbatch_kernel.h"

namespace {
constexpr int kLineLanes = 16;
}  // namespace

#include "algo/vcall/pairhmmbatch_cells.h"

namespace {

typedef float VW __attribute__((vector_size(64)));
typedef int32_t VWI __attribute__((vector_size(64)));
typedef double VWD __attribute__((vector_size(64)));
typedef int64_t VWL __attribute__((vector_size(64)));
template <>
struct MaskFor<VW> {
  typedef VWI type;
};
static_assert(kLanesOf<VW> == S);
template <>
struct Gather<VW> {
  // The masked form with a zero start: the plain one leaves the compiler warning of an undefined
  // start value.
  static VW floats(const float* table, VWI index) {
    return (VW)_mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xffff, (__m512i)index, table, 4);
  }
};

}  // namespace

void pairhmmBatchAvx512(const PairHmmBatchJob& job) { sweepLines<VW>(job); }

void pairhmmBatchParametersAvx512(const PairHmmBatchFill& fill) { fillParameters<VW>(fill); }

void pairhmmBatchPriorsAvx512(const PairHmmBatchJob& job, float* fprior, float* bprior) {
  fillAllPriors<VW>(job, fprior, bprior);
}

void pairhmmBatchSumsAvx512(const PairHmmBatchJob& job, int known, double* sums, double* total) {
  sumLines<VW, VWD, VWL, VF>(job, known, sums, total);
}
