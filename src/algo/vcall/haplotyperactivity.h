// The activity side of the haplotype caller that is free of driver types: the smoothed activity
// profile that cuts active regions, and the sliding per-position depth window that gives each
// region its minimum windowed mean depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

// Per-position activity probabilities smoothed by a Gaussian kernel; runs of positions above
// 0.002 that can no longer change (below the final mark) are cut into regions.
class ActivityProfile {
 public:
  // halfWidth 0: no smoothing. The kernel is shortened to its last entry at or above minValue.
  ActivityProfile(int halfWidth, double sigma, double minValue);

  // Empties the profile; nothing is ever added before `start`.
  void reset(uint32_t start);
  // Spreads p over [position - H, position + H], never below start; `times` adds it that many
  // times in a row, as that many calls would.
  void addProbability(uint32_t position, double p, int64_t times = 1);
  // Adds a stretch [start, end); a positive extent raises a position's weight, it does not
  // move probability to its neighbours.
  void addRange(uint32_t start, uint32_t end, const double* probabilities, const int32_t* extents);
  // addRange up to `end` with every probability 0, at no cost per position: only the final
  // mark moves.
  void addEmptyRange(uint32_t end);
  // Makes every position final and drops values at or after min(last end, end).
  void finish(uint32_t end);
  // Cuts the next final region of at most maxSize positions (a longer run at its weakest point
  // leaving at least minSize); false when none is final yet, with the first unresolved
  // position in both outputs.
  bool nextRegion(uint32_t& regionStart, uint32_t& regionEnd, uint32_t minSize, uint32_t maxSize);
  // How far behind the last added position values may still change.
  int32_t margin() const { return kernel_.empty() ? 50 : static_cast<int32_t>(kernel_.size()) + 49; }
  // How far one position's probability spreads either side.
  int32_t halfWidth() const { return kernel_.empty() ? 0 : static_cast<int32_t>(kernel_.size()) - 1; }
  // The last position of [from, to] whose value is at most the activity threshold (no value
  // counts as 0): no region runs across it. False when every position there is active.
  bool lastQuietPosition(uint32_t from, uint32_t to, uint32_t& at) const;

  const std::map<uint32_t, double>& values() const { return values_; }
  uint32_t finalMark() const { return finalMark_; }

 private:
  void build(int halfWidth, double sigma);

  std::map<uint32_t, double> values_;
  std::vector<double> kernel_;  // offsets 0 .. H
  uint32_t start_ = 0;
  uint32_t lastEnd_ = 0;
  uint32_t finalMark_ = 0;
};

// Where a shard's activity profile starts so that it cuts the regions of the undivided run (one
// restarted at the shard would cut others, and so move records with the shard size or a split's
// cut): right after the last quiet position before `shardStart`, searched back over spans that
// grow fourfold from 4 * margin, never closer than the profile's half width to `profileStart`
// (the interval's start, where the first shard's profile starts). `activity(from, probe)` puts
// into `probe`, reset at `from`, the activity from `from` up to shardStart + half width + 1
// (within the contig), and returns how many positions it holds. `activityStart` is lowered to
// `lead` before the origin found, or set to `margin` before `profileStart`, which is returned,
// when none is found (or `canProbe` is false: no reads to probe).
uint32_t leadInOrigin(const ActivityProfile& profile, uint32_t shardStart, uint32_t profileStart, uint32_t margin,
                      uint32_t lead, bool canProbe,
                      const std::function<uint32_t(uint32_t from, ActivityProfile& probe)>& activity,
                      uint32_t& activityStart);

// Depths of consecutive positions from an origin; regions read the smallest mean over windows
// of L positions (rounded up).
class DepthWindow {
 public:
  void reset(uint32_t origin, int32_t windowLength);
  // Resizes the stored values to end at `to`, then copies depths of [from, to).
  void store(uint32_t from, uint32_t to, const uint32_t* depths);
  // store() of [from, to) with every depth 0.
  void storeZeros(uint32_t from, uint32_t to);
  // Ceiling of the smallest mean over whole windows centred in [start, end]; 0 when the
  // window holds no whole window there.
  int32_t minMeanDepth(uint32_t start, uint32_t end) const;
  // Drops the values before position - L / 2.
  void trimBefore(uint32_t position);

  uint32_t origin() const { return origin_; }
  size_t size() const { return values_.size(); }

 private:
  std::deque<uint32_t> values_;
  uint32_t origin_ = 0;
  int32_t length_ = 100;
};

// The activity passes of steps [start, end) without reads, as a caller's process() runs them:
// each pass lags its step by `lag`, a shard's first one starts at the window start and its last
// one reaches the window end, and none goes past `referenceEnd`. Without reads the profile only
// moves its end and `depths` gains zeros, after dropping what no later region can read.
void passStepsWithoutReads(ActivityProfile& profile, DepthWindow& depths, uint32_t start, uint32_t end,
                           bool shardFirst, bool shardLast, uint32_t windowStart, uint32_t windowEnd, uint32_t lag,
                           uint32_t referenceEnd);
