#include "algo/metrics/coveragestats.h"

#include <algorithm>
#include <cmath>

bool PartitionKey::operator<(const PartitionKey& o) const {
  if (mask != o.mask) return mask < o.mask;
  for (int f = 0; f < kFieldCount; ++f) {
    if (!(mask & (1 << f))) continue;
    if (index[f] != o.index[f]) return index[f] < o.index[f];
  }
  return false;
}

std::string DepthBins::check() const {
  if (binCount < 1) return "histogram_bin_count must be at least 1";
  if (binCount > 32767) return "histogram_bin_count must be at most 32767";
  if (low < 0) return "histogram_low must not be negative";
  if (high <= low || (logScale && high <= 1)) return "histogram_high must be above histogram_low";
  return {};
}

void DepthBins::build() {
  edges.clear();
  if (logScale) {
    edges.push_back(0);
    if (low == 0) low = 1;
    edges.push_back(low);
    const double step = std::log10(static_cast<double>(high - low)) / binCount;
    for (int32_t k = 1; k < binCount; ++k) {
      int64_t e = low + static_cast<int64_t>(std::pow(10.0, (k - 1) * step));
      e = std::max(e, edges.back() + 1);
      edges.push_back(e);
    }
    edges.push_back(high);
  } else {
    double step = static_cast<double>(high - low) / binCount;
    if (step < 1.0) {
      binCount = high - low;
      step = 1.0;
    }
    for (int32_t k = 0; k <= binCount; ++k) edges.push_back(low + static_cast<int64_t>(std::nearbyint(k * step)));
    if (low > 0) edges.insert(edges.begin(), 0);
  }
  // More bins than depths push the log edges past `high`: depths from there on share the last
  // bin, as every depth at or above `high` does. The table stops at kTableDepths whatever
  // `high` is, so that its size and the time to fill it never follow the option's value.
  const int64_t top = std::min<int64_t>({edges.back(), high, kTableDepths - 1});
  binOfDepth.assign(static_cast<size_t>(top) + 1, static_cast<uint16_t>(edges.size() - 1));
  for (size_t j = 0; j + 1 < edges.size(); ++j) {
    for (int64_t d = std::max<int64_t>(edges[j], 0); d < edges[j + 1] && d <= top; ++d) binOfDepth[static_cast<size_t>(d)] = static_cast<uint16_t>(j);
  }
}

size_t DepthBins::bin(int64_t depth) const {
  if (depth < 0) return 0;
  if (depth >= high) return edges.size() - 1;
  if (static_cast<size_t>(depth) < binOfDepth.size()) return binOfDepth[static_cast<size_t>(depth)];
  // Below `high` the edges ascend up to the last one that is not above a depth they hold (the
  // closing `high` is above every such depth), so the bin is found among them.
  return static_cast<size_t>(std::upper_bound(edges.begin(), edges.end(), depth) - edges.begin()) - 1;
}

std::string DepthStats::quantile(double q) const {
  if (!bins) return "1";
  const double target = q * static_cast<double>(loci);
  size_t reported = 1;
  if (target > 0) {
    int64_t sum = 0;
    size_t i = 0;
    for (; i < histogram.size(); ++i) {
      sum += histogram[i];
      if (static_cast<double>(sum) >= target) break;
    }
    reported = i + 1;
  }
  if (reported >= histogram.size()) return ">" + std::to_string(bins->high);
  return std::to_string(bins->edge(reported));
}

double DepthStats::percentAbove(int32_t t) const {
  if (loci == 0 || !bins) return 0;
  const size_t b = bins->bin(t);
  int64_t sum = 0;
  for (size_t i = b; i < histogram.size(); ++i) sum += histogram[i];
  return static_cast<double>(sum) * 100.0 / static_cast<double>(loci) + 1e-12;
}

double DepthStats::medianBin() const {
  const double target = 0.5 * static_cast<double>(loci);
  size_t i = 0;
  if (target > 0) {
    int64_t sum = 0;
    for (; i < histogram.size(); ++i) {
      sum += histogram[i];
      if (static_cast<double>(sum) >= target) break;
    }
  }
  return bins ? bins->edge(i) : 0;
}

void CoverageStats::add(const CoverageStats& source) {
  loci += source.loci;
  depthSum += source.depthSum;
  for (const auto& [mask, keys] : source.byPartition) {
    KeyStats& target = byPartition[mask];
    for (const auto& [key, s] : keys) {
      DepthStats& t = target.emplace(key, DepthStats{}).first->second;
      if (t.histogram.empty()) {
        t.histogram = s.histogram;
        t.loci = s.loci;
        t.bins = s.bins;
      } else {
        if (t.histogram.size() < s.histogram.size()) t.histogram.resize(s.histogram.size(), 0);
        for (size_t i = 0; i < s.histogram.size(); ++i) t.histogram[i] += s.histogram[i];
        t.loci += s.loci;
      }
      t.total += s.total;
    }
  }
}
