#include "algo/metrics/gcbiaswindows.h"

#include <algorithm>

#include "readdata/basescan.h"

namespace {

// Interleaved rows of the tally break the chain of increments of one slot.
constexpr size_t kTallies = 4;
// Windows are stepped through in blocks; a multiple of kTallies.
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
  const auto* b = reinterpret_cast<const uint8_t*>(bases);
  const uint32_t w = w_;
  const int32_t nWeight = nWeight_;
  const int32_t cap = tooManyN_;
  const size_t stride = static_cast<size_t>(cap) + 1;
  uint64_t* const t0 = tally_.data();
  uint64_t* const t1 = t0 + stride;
  uint64_t* const t2 = t1 + stride;
  uint64_t* const t3 = t2 + stride;
  auto weight = [nWeight](uint8_t x) -> int32_t { return (x == 'C' || x == 'G') + nWeight * (x == 'N'); };
  int32_t c = 0;
  for (uint32_t i = 0; i < w; ++i) c += weight(b[i]);
  // Window i + 1 differs from window i by the base that enters and the one that leaves: the
  // change of GC plus 3 times the change of N, in -4..4, names the step in a table. Computed on
  // bytes over a fixed block, the codes come many at a time from the compiler's vector code.
  int32_t deltaOf[9];
  for (int dn = -1; dn <= 1; ++dn) {
    for (int dgc = -1; dgc <= 1; ++dgc) deltaOf[dgc + 3 * dn + 4] = dgc + nWeight * dn;
  }
  const int32_t* const delta = deltaOf + 4;
  int8_t code[kBlock];
  uint32_t i = 0;
  while (i + kBlock < windows) {
    const uint8_t* out = b + i;
    const uint8_t* in = b + i + w;
    uint8_t changed = 0;
    for (uint32_t k = 0; k < kBlock; ++k) {
      const int8_t gc = static_cast<int8_t>((in[k] == 'C') + (in[k] == 'G') - (out[k] == 'C') - (out[k] == 'G'));
      const int8_t n = static_cast<int8_t>((in[k] == 'N') - (out[k] == 'N'));
      code[k] = static_cast<int8_t>(gc + 3 * n);
      changed |= static_cast<uint8_t>(code[k]);
    }
    if (changed == 0) {
      // A run of unchanged windows, as long as the bases repeat (long runs of N, or of one base).
      const uint32_t run = kBlock + static_cast<uint32_t>(basescan_commonPrefix(
                                        bases + i + kBlock, bases + i + kBlock + w, windows - 1 - (i + kBlock)));
      t0[std::min(c, cap)] += run;
      i += run;
      continue;
    }
    for (uint32_t k = 0; k < kBlock; k += 4) {
      ++t0[std::min(c, cap)];
      c += delta[code[k]];
      ++t1[std::min(c, cap)];
      c += delta[code[k + 1]];
      ++t2[std::min(c, cap)];
      c += delta[code[k + 2]];
      ++t3[std::min(c, cap)];
      c += delta[code[k + 3]];
    }
    i += kBlock;
  }
  // The last windows, the very last of which has no successor.
  for (; i < windows; ++i) {
    ++t0[std::min(c, cap)];
    if (i + 1 < windows) c += weight(b[i + w]) - weight(b[i]);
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
