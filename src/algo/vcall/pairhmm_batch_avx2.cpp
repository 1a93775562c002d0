// The batch sweeps in 256-bit lanes, built with AVX2 (no fused multiply-add) for this file only;
// pairhmmbatch.cpp calls them after checking the processor.
#include <immintrin.h>

#include <cstdint>

#include "algo/vcall/pairhmmbatch_kernel.h"

namespace {
constexpr int kLineLanes = 8;
}  // namespace

#include "algo/vcall/pairhmmbatch_cells.h"

namespace {

typedef double VD __attribute__((vector_size(32)));
typedef int64_t VL __attribute__((vector_size(32)));
typedef float VQ __attribute__((vector_size(16)));

template <>
struct Gather<VF> {
  static VF floats(const float* table, VI index) { return (VF)_mm256_i32gather_ps(table, (__m256i)index, 4); }
};

}  // namespace

void pairhmmBatchSumsAvx2(const PairHmmBatchJob& job, int known, double* sums, double* total) {
  sumLines<VF, VD, VL, VQ>(job, known, sums, total);
}

void pairhmmBatchAvx2(const PairHmmBatchJob& job) { sweepLines<VF>(job); }

void pairhmmBatchParametersAvx2(const PairHmmBatchFill& fill) { fillParameters<VF>(fill); }

void pairhmmBatchPriorsAvx2(const PairHmmBatchJob& job, float* fprior, float* bprior) {
  fillAllPriors<VF>(job, fprior, bprior);
}
