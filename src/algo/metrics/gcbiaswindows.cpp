#include "algo/metrics/gcbiaswindows.h"

#include <algorithm>
#include <array>

#include "readdata/basescan.h"

namespace {

// Interleaved rows of the tally break the chain of increments of one slot.
constexpr size_t kTallies = 4;
// Windows are looked at in blocks; a block whose bases repeat those w positions on keeps one
// count throughout and is tallied at once (long runs of N, or of one base).
constexpr uint32_t kBlock = 64;

}  // namespace

GCWindowCount gcWindowCount(const char* bases, uint32_t w) {
  GCWindowCount c;
  for (uint32_t i = 0; i < w; ++i) {
    c.gc += bases[i] == 'C' || bases[i] == 'G';
    c.n += bases[i] == 'N';
  }
  return c;
}

int gcWindowBin(const GCWindowCount& c, uint32_t w) {
  if (c.n > kGCWindowMaxN) return -1;
  return std::min(c.gc * 100 / static_cast<int>(w), 100);
}

// With an N weighing w + 1, a count below (kGCWindowMaxN + 1) * (w + 1) tells the window's GC
// and N apart, and every window of too many N lies at or above it.
GCWindowCounter::GCWindowCounter(uint32_t w)
    : w_(w),
      nWeight_(static_cast<int32_t>(w) + 1),
      tooManyN_(nWeight_ * (kGCWindowMaxN + 1)),
      tally_(kTallies * (static_cast<size_t>(tooManyN_) + 1), 0) {}

void GCWindowCounter::add(const char* bases, uint32_t windows) {
  if (windows == 0) return;
  std::array<int32_t, 256> weight{};
  weight['C'] = weight['G'] = 1;
  weight['N'] = nWeight_;
  const auto* b = reinterpret_cast<const uint8_t*>(bases);
  const uint32_t w = w_;
  const size_t stride = static_cast<size_t>(tooManyN_) + 1;
  uint64_t* const tally = tally_.data();
  int32_t c = 0;
  for (uint32_t i = 0; i < w; ++i) c += weight[b[i]];
  // Window i + 1 differs from window i by the base that enters and the one that leaves.
  for (uint32_t i = 0; i < windows;) {
    const uint32_t blockEnd = std::min(windows, i + kBlock);
    const uint32_t steps = blockEnd - i;
    // The last window has no successor: the block that ends the stretch compares one base less.
    const uint32_t compare = blockEnd == windows ? steps - 1 : steps;
    if (basescan_commonPrefix(bases + i, bases + i + w, compare) == compare) {
      tally[static_cast<size_t>(std::min(c, tooManyN_))] += steps;
      i = blockEnd;
      continue;
    }
    for (; i < blockEnd; ++i) {
      ++tally[(i % kTallies) * stride + static_cast<size_t>(std::min(c, tooManyN_))];
      if (i + 1 < windows) c += weight[b[i + w]] - weight[b[i]];
    }
  }
}

void GCWindowCounter::drainInto(int64_t* perBin) {
  const size_t stride = static_cast<size_t>(tooManyN_) + 1;
  for (size_t k = 0; k < kTallies; ++k) {
    for (int32_t v = 0; v < tooManyN_; ++v) {
      const uint64_t windows = tally_[k * stride + static_cast<size_t>(v)];
      if (windows == 0) continue;
      perBin[gcWindowBin(GCWindowCount{v % nWeight_, v / nWeight_}, w_)] += static_cast<int64_t>(windows);
    }
  }
  std::fill(tally_.begin(), tally_.end(), 0);
}
