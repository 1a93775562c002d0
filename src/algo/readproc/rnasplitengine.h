// The per-worker engine of RNASplitReadsAtJunction: per step, the reference window and the
// reads around the step's work range, split and clipped by calc, written by splitAndWrite.
#pragma once

#include <cstdint>
#include <list>
#include <utility>
#include <vector>

#include "algo/readproc/rnasplit.h"
#include "algo/readproc/rnasplitpiece.h"
#include "readdata/bamrecord.h"

class Read;

class RNASplitReadsAtJunction::Engine : public ReadWriter::Engine {
 public:
  // A read to write, and whether the receiver must delete it.
  using Piece = std::pair<Read*, bool>;

  Engine(AlgoContext* ctx, RNASplitReadsAtJunction* algo);
  ~Engine() override;

  void begin() override;
  void process(uint32_t start, uint32_t end) override;
  // Every step splits afresh the reads it fetches and holds nothing for the next, so a step
  // without reads in its fetch range writes nothing; it only counts in the histograms' bin 0.
  bool skipsEmptySteps() const override { return true; }
  void skip(uint32_t start, uint32_t end) override;
  Algo::Result* end() override;
  // Splits and clips the reads of [ws - readahead, we + readahead) and fills `out` with the
  // pieces that overlap [ws, we), in output order. The caller owns the pieces marked so.
  virtual void calc(uint32_t ws, uint32_t we, const std::list<Read*>& reads, std::vector<Piece>& out);
  // Writes the pieces of the work range [ws, we) that start in it.
  void splitAndWrite(uint32_t ws, uint32_t we, const std::list<Read*>& reads);

  // The reference bases of [refStart, refEnd) on the current contig.
  uint32_t refStart = 0;
  uint32_t refEnd = 0;
  std::vector<char> ref;

 private:
  // The window start once the step ending at `end` is done.
  uint32_t windowStartAfter(uint32_t end) const;
  // Recomputes NM and drops MD on a record whose alignment differs from its read's.
  void updateEditTags(BamRecord* record);

  RNASplitReadsAtJunction* rna_;
  OverhangFixer fixer_;
  std::deque<ReadPiece> queue_;  // reused by every step
  std::vector<Piece> pieces_;
  std::vector<char> spanRef_;    // reference of a record reaching beyond the window
  BamRecord record_{};           // scratch output record, reused
  StepHistogram readsHistogram_;
  StepHistogram splicesHistogram_;
};
