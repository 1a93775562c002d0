/*
 * Smears per-position activity probabilities over neighbouring positions, cuts the sums into
 * bounded regions, and keeps a sliding record of depths beside them. A profile is reset to a
 * start, fed ranges in ascending order, and asked for regions as its final mark advances; finish
 * then releases what is left. Values are dropped once a region takes them or they prove quiet, so
 * the first entry bounds where the next region can begin. The free functions at the end advance
 * both records over steps without reads and choose where a shard's profile starts.
 */
#include "algo/vcall/haplotyperactivity.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace {

// A value exactly at the threshold is quiet. The region cutter and the quiet-position search share
// this bound, so both agree on where a run ends.
constexpr double kActiveThreshold = 0.002;
constexpr uint32_t kAllFinal = 0xFFFFFFFFu;

}  // namespace

// The kernel is built at full width, shortened to the farthest distance whose weight still reaches
// minValue, then rebuilt so that the shorter kernel sums to one again. A width of zero or less
// leaves it empty, and probabilities then stay on their own position.
ActivityProfile::ActivityProfile(int halfWidth, double sigma, double minValue) {
  if (halfWidth <= 0) return;
  build(halfWidth, sigma);
  int h = halfWidth;
  if (kernel_[halfWidth] < minValue) {
    for (int i = halfWidth - 1; i >= 0; --i) {
      if (kernel_[i] >= minValue) {
        h = i;
        break;
      }
    }
  }
  build(h, sigma);
}

void ActivityProfile::build(int h, double sigma) {
  kernel_.assign(h + 1, 0.0);
  double sum = 0;
  for (int i = 0; i <= h; ++i) {
    kernel_[i] = std::exp(-static_cast<double>(i) * i / (2 * sigma * sigma)) / (sigma * 2.5066282746310002);
    sum += i == 0 ? kernel_[i] : 2 * kernel_[i];
  }
  for (double& k : kernel_) k /= sum;
}

void ActivityProfile::reset(uint32_t start) {
  start_ = start;
  lastEnd_ = 0;
  finalMark_ = 0;
  values_.clear();
}

void ActivityProfile::addProbability(uint32_t position, double p, int64_t times) {
  // Each key takes the same additions in the same order as `times` separate calls, with one
  // map lookup instead of `times`.
  if (kernel_.empty()) {
    double& v = values_[position];
    for (int64_t t = 0; t < times; ++t) v += p;
    return;
  }
  const int64_t h = static_cast<int64_t>(kernel_.size()) - 1;
  const int64_t d = static_cast<int64_t>(position) - start_;
  // Keys before start_ are never written, and weight falling there is lost. With start_ 100, h 5
  // and position 97, d is -3, so k runs from 3 to 5 and touches 100 to 102.
  const int64_t lo = -std::min(d, h);
  if (lo > h) return;
  for (int64_t k = lo; k <= h; ++k) {
    double& v = values_[static_cast<uint32_t>(position + k)];
    const double add = p * kernel_[std::llabs(k)];
    for (int64_t t = 0; t < times; ++t) v += add;
  }
}

void ActivityProfile::addRange(uint32_t start, uint32_t end, const double* probabilities, const int32_t* extents) {
  const int64_t m = margin();
  for (uint32_t i = 0; start + i < end; ++i) {
    const double p = probabilities[i];
    if (p == 0) continue;
    const uint32_t position = start + i;
    int64_t times = 1;
    if (extents[i] > 0) {
      const int64_t x = std::min<int64_t>(extents[i], m);
      // Counts the positions within x on both sides, stopping at position 0: x = 3 gives 7 at
      // position 100 but 5 at position 1.
      times = x + std::min<int64_t>(x, position) + 1;
    }
    addProbability(position, p, times);
  }
  lastEnd_ = end;
  finalMark_ = m <= end ? static_cast<uint32_t>(end - m) : 0;
}

void ActivityProfile::addEmptyRange(uint32_t end) {
  const int64_t m = margin();
  lastEnd_ = end;
  finalMark_ = m <= end ? static_cast<uint32_t>(end - m) : 0;
}

bool ActivityProfile::lastQuietPosition(uint32_t from, uint32_t to, uint32_t& at) const {
  // The 64-bit counter lets the downward scan include both ends, even when from is 0 or to is the
  // largest position. A position without an entry counts as quiet.
  for (uint64_t p = uint64_t{to} + 1; p-- > from;) {
    const auto it = values_.find(static_cast<uint32_t>(p));
    if (it == values_.end() || it->second <= kActiveThreshold) {
      at = static_cast<uint32_t>(p);
      return true;
    }
  }
  return false;
}

void ActivityProfile::finish(uint32_t end) {
  lastEnd_ = std::min(lastEnd_, end);
  // Values smeared past the last range added, or past end, must not open or lengthen a region.
  values_.erase(values_.lower_bound(lastEnd_), values_.end());
  finalMark_ = kAllFinal;
}

// On false, both outputs hold the position before which no further region can start. A region is
// cut only when maxSize positions from its start lie below the final mark, since later
// probabilities could still move the cut. A run that ends by itself before maxSize is returned
// whole, even if shorter than minSize.
bool ActivityProfile::nextRegion(uint32_t& regionStart, uint32_t& regionEnd, uint32_t minSize, uint32_t maxSize) {
  const uint64_t f = finalMark_;
  if (f <= maxSize) {
    regionStart = regionEnd = 0;
    return false;
  }
  while (!values_.empty() && values_.begin()->first < f && values_.begin()->second <= kActiveThreshold) {
    values_.erase(values_.begin());
  }
  if (values_.empty() || values_.begin()->first >= f) {
    regionStart = regionEnd = static_cast<uint32_t>(f);
    return false;
  }
  const uint64_t s = values_.begin()->first;
  if (s + maxSize > f) {
    regionStart = regionEnd = static_cast<uint32_t>(s);
    return false;
  }
  const uint64_t limit = s + maxSize;
  // The run's values, s first; cut candidates are examined on reaching each next position.
  double before = 0;  // value(q - 1) for the candidate q = p - 1
  double atQ = values_.begin()->second;
  double best = DBL_MAX;
  uint64_t cut = 0;
  uint64_t p = s + 1;
  auto it = std::next(values_.begin());
  for (; p < limit && it != values_.end() && it->first == p && it->second > kActiveThreshold; ++p, ++it) {
    const double atP = it->second;
    // Position p - 1 must be a local minimum, and the lowest wins, the later one on a tie. With s
    // = 1000 and the lowest dip at 1120, the cut is 1121: the dip closes this region and the next
    // can start right after it.
    if (p >= s + minSize && before > atQ && atQ <= atP && atQ <= best) {
      cut = p;
      best = atQ;
    }
    before = atQ;
    atQ = atP;
  }
  uint64_t end = p;
  if (end == limit) {
    if (cut != 0 && it != values_.end() && it->first == end) {
      const double atE = it->second;
      if (end >= s + minSize && before > atQ && atQ <= atE && atQ <= best) cut = end;
    }
    end = cut != 0 ? cut : limit;
  }
  values_.erase(values_.begin(), values_.lower_bound(static_cast<uint32_t>(end)));
  regionStart = static_cast<uint32_t>(s);
  regionEnd = static_cast<uint32_t>(end);
  return true;
}

void DepthWindow::reset(uint32_t origin, int32_t windowLength) {
  values_.clear();
  origin_ = origin;
  length_ = windowLength;
}

void DepthWindow::store(uint32_t from, uint32_t to, const uint32_t* depths) {
  const size_t size = to > origin_ ? to - origin_ : 0;
  // Resizing also drops depths at or past to, and any gap before from reads as zero.
  values_.resize(size, 0);
  for (uint32_t p = std::max(from, origin_); p < to; ++p) values_[p - origin_] = depths[p - from];
}

void DepthWindow::storeZeros(uint32_t from, uint32_t to) {
  const size_t size = to > origin_ ? to - origin_ : 0;
  const size_t kept = std::min(values_.size(), size);
  values_.resize(size, 0);
  if (from < origin_) from = origin_;
  if (from - origin_ < kept) std::fill(values_.begin() + (from - origin_), values_.begin() + kept, 0u);
}

// The window for pos covers length_ depths from pos - h, and only windows lying wholly inside the
// stored depths count. With origin 1000, 50 depths and length 10, pos is held to 1005 through
// 1045. The smallest mean is rounded up: a sum of 12 over 5 gives 3. Without a usable window the
// result is 0.
int32_t DepthWindow::minMeanDepth(uint32_t start, uint32_t end) const {
  const int64_t n = static_cast<int64_t>(values_.size());
  const int64_t l = length_;
  if (l <= 0 || l >= n) return 0;
  const int64_t h = l / 2, o = origin_;
  const int64_t a = std::max<int64_t>(start, o + h);
  int64_t b = end;
  if (b + l - h > o + n) b = o + n + h - l;
  if (b <= a) return 0;
  int64_t first = a - o - h;
  int64_t sum = 0;
  for (int64_t i = 0; i < l; ++i) sum += values_[first + i];
  int64_t m = sum;
  for (int64_t pos = a + 1; pos <= b; ++pos) {
    ++first;
    sum += static_cast<int64_t>(values_[first + l - 1]) - values_[first - 1];
    m = std::min(m, sum);
  }
  return static_cast<int32_t>((l + m - 1) / l);
}

void DepthWindow::trimBefore(uint32_t position) {
  const uint32_t half = static_cast<uint32_t>(length_ / 2);
  if (position < half) return;
  const uint32_t c = position - half;
  if (c <= origin_) return;
  if (c - origin_ < values_.size()) {
    values_.erase(values_.begin(), values_.begin() + (c - origin_));
  } else {
    values_.clear();
  }
  origin_ = c;
}

void passStepsWithoutReads(ActivityProfile& profile, DepthWindow& depths, uint32_t start, uint32_t end,
                           bool shardFirst, bool shardLast, uint32_t windowStart, uint32_t windowEnd, uint32_t lag,
                           uint32_t referenceEnd) {
  // Steps are handled lag positions late: with a lag of 100, the step 1000 to 2000 covers 900 to
  // 1900. The first and last steps of a shard stretch to the window's ends.
  uint32_t from = start > lag ? start - lag : 0;
  if (shardFirst && from > windowStart) from = windowStart;
  uint32_t to = end > lag ? end - lag : 0;
  if (shardLast && to < windowEnd) to = windowEnd;
  to = std::min(to, referenceEnd);
  if (from >= to) return;
  profile.addEmptyRange(to);
  // No region can start before the profile's first value, nor before the reach of a later
  // read back from `to`; depths before half a window ahead of that are never read again.
  const uint32_t m = static_cast<uint32_t>(profile.margin());
  uint32_t keepFrom = to > m ? to - m : 0;
  if (!profile.values().empty()) keepFrom = std::min(keepFrom, profile.values().begin()->first);
  // Trimming comes first so that the zeros need storage only from the new origin, however long the
  // stretch without reads.
  depths.trimBefore(keepFrom);
  depths.storeZeros(from, to);
}

uint32_t leadInOrigin(const ActivityProfile& profile, uint32_t shardStart, uint32_t profileStart, uint32_t margin,
                      uint32_t lead, bool canProbe,
                      const std::function<uint32_t(uint32_t from, ActivityProfile& probe)>& activity,
                      uint32_t& activityStart) {
  const uint32_t h = static_cast<uint32_t>(profile.halfWidth());
  ActivityProfile probe = profile;
  for (uint32_t span = 4 * margin;; span *= 4) {
    const uint32_t from = shardStart > span ? shardStart - span : 0;
    // Near the interval's own start the shard begins where the first shard of the interval
    // does: the same profile, the same regions.
    if (from < profileStart + h || !canProbe || span > (1u << 28)) break;
    const uint32_t n = activity(from, probe);
    if (n == 0) break;
    // Values from from + h on hold every probability that reaches them. A quiet one ends every
    // region of the undivided run there, so that its regions after it are the ones this shard
    // cuts when its profile starts right after it.
    uint32_t quiet = 0;
    // The upper bound leaves h computed positions after the candidate, so its value is complete on
    // the right as well. Testing from + n > h first keeps the unsigned subtraction from wrapping.
    if (from + n > h && probe.lastQuietPosition(from + h, std::min(shardStart, from + n - h - 1), quiet)) {
      const uint32_t origin = quiet + 1;
      // The caller's activityStart is only ever moved earlier here, so it must be set beforehand;
      // the fallback below overwrites it.
      activityStart = std::min(activityStart, origin > lead ? origin - lead : 0);
      return origin;
    }
  }
  activityStart = profileStart > margin ? profileStart - margin : 0;
  return profileStart;
}
