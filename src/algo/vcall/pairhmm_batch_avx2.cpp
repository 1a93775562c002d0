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

}  // namespace

void pairhmmBatchSumsAvx2(const PairHmmBatchJob& job, int known, double* sums, double* total) {
  sumLines<VD, VL, VQ>(job, known, sums, total);
}

void pairhmmBatchAvx2(const PairHmmBatchJob& job) { sweepLines<VF>(job); }

void pairhmmBatchPriorsAvx2(const PairHmmBatchJob& job, float* fprior, float* bprior) {
  fillAllPriors<VF>(job, fprior, bprior);
}
