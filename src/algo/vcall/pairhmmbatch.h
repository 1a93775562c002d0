// Reads of one computeLikelihoods call run eight at a time against each haplotype, one read per
// vector lane, instead of one read with its cells spread over the lanes. The split of every
// haplotype depends on the haplotypes alone, so the reads of a batch share it; each lane does
// the arithmetic of the float haplotype-major AVX engine ("fhravx") for its read, in the same
// grouping, and the results are bit for bit that engine's. Lanes need no moves between them,
// which is what makes the batch faster than the engine's diagonals.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/vcall/pairhmm.h"
#include "algo/vcall/pairhmmbatch_kernel.h"

class PairHmmBatch {
 public:
  // Whether batches can stand for `engine` on this processor: the engine is the float
  // haplotype-major AVX one and the processor has AVX2.
  static bool handles(const PairHMM::Engine* engine);

  // Fills the rows of the reads `rows` (at most kPairHmmBatchLanes, each at least one base) as
  // PairHMM::computeLikelihoods does for them with `engine` and `twin`, which have been resized
  // to maxRead, maxHap and bufferLength. `order` is the haplotypes' sorted order.
  void run(const PairHMM::Model& model, PairHMM::Engine* engine, PairHMM::Engine* twin,
           const std::vector<ReadClip>& reads, const std::vector<Allele>& alleles, const std::vector<int>& order,
           const uint32_t* rows, int count, double* out, int maxRead, int maxHap, int bufferLength);

 private:
  // Grows the work areas for reads up to maxRead and haplotypes up to maxHap long.
  void reserve(int maxRead, int maxHap);
  float* line(std::vector<float>& v, size_t x) { return v.data() + x * kPairHmmBatchLanes; }

  std::vector<float> positions;   // 16 parameter arrays of maxRead + 1 lines
  std::vector<int32_t> codes;     // forward and backward codes, block and start masks, lengths
  std::vector<float> matrices;    // fM, fY, bM, bY
  std::vector<float> lines;       // fX and xRows
  std::vector<double> sums;       // the lanes' running sums by column
  int heldRead = -1, heldHap = -1;
};
