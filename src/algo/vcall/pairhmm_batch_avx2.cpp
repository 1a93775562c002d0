// The batch sweeps in 256-bit lanes, built with AVX2 (no fused multiply-add) for this file only;
// pairhmmbatch.cpp calls them after checking the processor.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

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
  const size_t lines = static_cast<size_t>(job.rows) * S;
  for (int first = 0; first < S && job.n[first] > 0; first += kLanesOf<VF>) {
    const PairHmmBatchJob k = fromLane(job, first);
    for (int t = 0; t < 4; ++t) {
      fillPriors<VF>(fprior + first + t * lines, "ACGT"[t], k.fcode, k.fpm, k.fpxN, 0, k.maxN);
      fillPriors<VF>(bprior + first + t * lines, "ACGT"[t], k.bcode, k.bpm, k.bpxN, 0, k.maxN);
    }
  }
}

