// Splitting of RNA reads at splice junctions, so that DNA-oriented tools can read a spliced
// alignment: every read is cut at its N operators into pieces, short overhangs of pieces into a
// junction are hard-clipped when their bases disagree with the reference, and one mapping
// quality (255 from most RNA aligners) can be replaced by another.
//
// Along one shard: Engine::begin widens the walker's window by readbehind and readahead; each
// Engine::process fetches the reference and the reads around a work range that trails the step
// by readahead bases (so that readahead bases of look-ahead are loaded), Engine::calc splits the
// reads and clips their pieces (rnasplitpiece.h), and Engine::splitAndWrite writes the pieces
// that start in the work range through ReadWriter's part writer. Engine::end hands the part and
// the shard's per-step histograms to mergeResult, which appends the part and sums the
// histograms; finalize prints the maxima, writes the histogram files and completes the output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "algo/readproc/readwriter.h"

class RNASplitReadsAtJunction : public ReadWriter {
 public:
  // Per-step count of held pieces (or of distinct splices) -> number of steps with that count.
  using StepHistogram = std::map<int32_t, int32_t>;

  class Result : public ReadWriter::Result {
   public:
    StepHistogram readsHistogram;
    StepHistogram splicesHistogram;
  };

  class Engine;  // rnasplitengine.h

  RNASplitReadsAtJunction(AlgoContext* ctx, int argc, char** argv);
  ~RNASplitReadsAtJunction() override;

  void mergeResult(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(AlgoContext* workerContext) override;
  // Prints the maxima and writes the histogram files before completing the output, so that a
  // histogram file that cannot be written ends the run with an error.
  void finalize() override;

  // Settings, read-only once constructed; the engines read them.
  int32_t readbehind = 600;
  int32_t readahead = 300;
  bool ignoreOverhang = false;
  int32_t overhangMaxBases = 40;
  int32_t overhangMaxMismatches = 1;
  int32_t mapqFrom = -1;  // -1: no remapping
  int32_t mapqTo = -1;
  std::string readsHistogramPath;
  std::string splicesHistogramPath;
  runoutputs::Output readsHistogram_, splicesHistogram_;

  // Summed on the merger thread in shard order.
  StepHistogram readsHistogram;
  StepHistogram splicesHistogram;
};

// Writes "bin count" lines for bins 0, w, 2w, ... up to the largest key, empty bins included,
// with a round width w of about a twentieth of the largest key (1 for keys below 10). Nothing
// for an empty histogram. False when writing fails.
[[nodiscard]] bool writeHistogram(const RNASplitReadsAtJunction::StepHistogram& histogram, FILE* out);

// The work range [ws, we) of the step [start, end) of the shard [shardStart, shardEnd): the step
// moved back by readahead, clamped to the shard; the last one ends with the shard.
void rnaSplitWorkRange(uint32_t start, uint32_t end, uint32_t shardStart, uint32_t shardEnd, int32_t readahead,
                       uint32_t& ws, uint32_t& we);
