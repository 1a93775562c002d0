// Reads of one computeLikelihoods call run up to sixteen at a time against each haplotype, one
// read per vector lane, instead of one read with its cells spread over the lanes. The split of
// every haplotype depends on the haplotypes alone, so the reads of a batch share it; each lane does
// the arithmetic of the float haplotype-major AVX engine ("fhravx") for its read, in the same
// grouping, and the results are bit for bit that engine's. Lanes need no moves between them,
// which is what makes the batch faster than the engine's diagonals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "algo/vcall/pairhmm.h"
#include "algo/vcall/pairhmmbatch_kernel.h"
#include "algo/vcall/pairhmmengine.h"

struct CpuFeatures;

class PairHmmBatch {
 public:
  // Sweeps with the widest registers this processor has.
  PairHmmBatch();
  // Sweeps with what `features` offer (AVX2 at least), so that tests can drive each kernel.
  explicit PairHmmBatch(const CpuFeatures& features);

  // Whether batches can stand for `engine` on this processor: the engine is the float
  // haplotype-major AVX one and the processor has AVX2.
  static bool handles(const PairHMM::Engine* engine);

  // Reads per batch, one register's lanes: sixteen with AVX-512, eight with AVX2. Any count up
  // to that gives the same values.
  int lanes() const { return kernel.lanes; }

  // One instruction set's kernel entries (pairhmmbatch_kernel.h) and the lanes of its lines.
  struct Kernel {
    void (*parameters)(const PairHmmBatchFill&);
    void (*sweeps)(const PairHmmBatchJob&);
    void (*priors)(const PairHmmBatchJob&, float*, float*);
    void (*sums)(const PairHmmBatchJob&, int, double*, double*);
    int lanes;
  };

  // Fills the rows of the reads `rows` (at most lanes(), each at least one base) as
  // PairHMM::computeLikelihoods does for them with an engine that `handles` accepts and its
  // double-precision `twin`. `order` is the haplotypes' sorted order.
  void run(const PairHMM::Model& model, PairHMM::Engine* twin,
           const std::vector<ReadClip>& reads, const std::vector<Allele>& alleles, const std::vector<int>& order,
           const uint32_t* rows, int count, double* out, int maxRead, int maxHap, int bufferLength);

 private:
  // Takes each read's phred values from the model into its lane of the phred lines, which the
  // kernel turns into the lanes' parameters, and keeps the haplotypes' split.
  class Parameters final : public EngineBase<float> {
   public:
    void resize(int maxReadLen, int, int bufferLength) override { layout(maxReadLen, 1, bufferLength); }
    void setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                         uint8_t gcp) override {
      const uint32_t word = phredWord(baseQual, insQual, delQual, gcp);
      lines[static_cast<size_t>(pos) * lanes + lane] = word;
      backward[static_cast<size_t>(readLen - pos) * lanes + lane] = word;
    }
    void setReadPositions(int readLen, const uint8_t* baseQual, const uint8_t* insQual, const uint8_t* delQual,
                          uint8_t gcp) override {
      uint32_t* forward = lines + lane;
      uint32_t* back = backward + static_cast<size_t>(readLen) * lanes + lane;
      for (int i = 0; i < readLen; ++i) {
        const uint32_t word = phredWord(baseQual[i], insQual[i], delQual[i], gcp);
        forward[static_cast<size_t>(i) * lanes] = word;
        back[-static_cast<ptrdiff_t>(i) * lanes] = word;
      }
    }
    double compute(int, const char*, int, const char*, bool) override { return 0; }

    // A position's four phred values in bytes 0 to 3 of a word (PairHmmBatchFill::phred).
    static uint32_t phredWord(uint8_t base, uint8_t ins, uint8_t del, uint8_t gcp) {
      return static_cast<uint32_t>(base) | static_cast<uint32_t>(ins) << 8 | static_cast<uint32_t>(del) << 16 |
             static_cast<uint32_t>(gcp) << 24;
    }

    // Lines by read position and by backward line, a word per lane (PairHmmBatchFill::phred and
    // backwardPhred).
    uint32_t* lines = nullptr;
    uint32_t* backward = nullptr;
    int lanes = 0, lane = 0;  // the lines' lanes and the read's own
  };

  // Grows the work areas for reads up to maxRead and haplotypes up to maxHap long.
  void reserve(int maxRead, int maxHap);

  Kernel kernel;
  Parameters parameters;
  std::unique_ptr<float[]> positions;   // 16 parameter and 12 prior arrays of maxRead + 1 lines
  std::unique_ptr<int32_t[]> codes;     // forward and backward codes, block and start masks, lengths
  std::unique_ptr<float[]> matrices;    // forward and backward M and Y
  std::unique_ptr<float[]> lines;       // xRows, fEnd, bEnd and the sweeps' carry
  std::unique_ptr<double[]> sums;       // the lanes' running sums by column
  std::unique_ptr<uint32_t[]> phred;    // the lanes' phred words by read position and by backward line
  int heldRead = -1, heldHap = -1;
  // The layout (rows and columns per matrix) whose column 0 edges the matrices hold.
  size_t edgesRows = 0, edgesCols = 0;
};
