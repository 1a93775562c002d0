// The GC windows of `GCBias`: the bin of one window, and a counter that tallies every window of
// a long stretch of reference by bin in one pass.
#pragma once

#include <cstdint>
#include <vector>

// A window with more N than this has no GC bin.
constexpr int kGCWindowMaxN = 4;

// GC bases (C, G) and N of a window of upper-case bases.
struct GCWindowCount {
  int gc = 0;
  int n = 0;
};

GCWindowCount gcWindowCount(const char* bases, uint32_t w);

// The GC bin (0-100) of a window of w bases, or -1 when it holds too many N.
int gcWindowBin(const GCWindowCount& c, uint32_t w);

// Tallies windows of w bases by their GC and N count; one per engine, reused across pieces.
class GCWindowCounter {
 public:
  explicit GCWindowCounter(uint32_t w);

  // Tallies the `windows` windows that start at bases[0, windows); `bases` holds
  // windows + w - 1 upper-case bases.
  void add(const char* bases, uint32_t windows);
  // Adds the windows tallied so far to perBin[0, 101) by GC bin, leaving out those of too
  // many N, and clears the tally.
  void drainInto(int64_t* perBin);

 private:
  uint32_t w_;
  int32_t nWeight_;   // a window's count is its GC plus nWeight_ per N
  int32_t tooManyN_;  // the one slot of every window of more than kGCWindowMaxN N
  std::vector<uint64_t> tally_;  // kTallies rows of tooManyN_ + 1 slots
};
