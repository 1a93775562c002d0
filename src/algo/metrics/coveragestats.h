// The depth-of-coverage statistics: partition keys, the depth histogram layout, per-key depth
// histograms and the statistics of a set of loci, with the quantities the summary files print.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Read-group attributes a partition can select, in field order; the bit of field i is 1 << i.
enum PartitionField { kFieldSample = 0, kFieldReadGroup, kFieldLibrary, kFieldPlatform, kFieldCenter, kFieldCount };

// The attribute indexes of a read group (-1: attribute absent) under one partition mask. Only
// the fields the mask selects take part in order and equality.
struct PartitionKey {
  std::array<int32_t, kFieldCount> index{};
  int32_t mask = 0;
  bool operator<(const PartitionKey& o) const;
};

// The histogram layout shared by every histogram of a run.
struct DepthBins {
  int32_t low = 1;
  int32_t high = 500;
  int32_t binCount = 499;
  bool logScale = true;
  // Ascending lower bounds; the last bin is open. 64-bit: with more log bins than depths the
  // edges climb one depth a bin past `high`, which may itself be 2^31 - 1.
  std::vector<int64_t> edges;
  std::vector<uint16_t> binOfDepth;  // bin per depth below the last edge, up to kTableDepths
  // Depths looked up in binOfDepth; deeper ones are searched among the edges.
  static constexpr int32_t kTableDepths = 1 << 16;

  // Empty when the layout is sound, else the cause. Layouts whose bins would be empty,
  // inverted or too many for 16-bit bin numbers are refused.
  std::string check() const;
  void build();
  size_t bin(int64_t depth) const;
  // edges[j], or high past the end.
  int64_t edge(size_t j) const { return j < edges.size() ? edges[j] : high; }
};

struct DepthStats {
  std::vector<int64_t> histogram;  // empty until the key is first counted
  int64_t loci = 0;
  const DepthBins* bins = nullptr;
  int64_t total = 0;

  // Granular quartile text: the lower bound of the bin after the one holding quantile q.
  std::string quantile(double q) const;
  // Percentage of loci in the bins from the one of depth t on (0 without loci).
  double percentAbove(int32_t t) const;
  // Lower bound of the bin holding the median, for the interval statistics.
  double medianBin() const;
};

using KeyStats = std::map<PartitionKey, DepthStats>;

struct CoverageStats {
  int64_t loci = 0;  // 64-bit: a whole genome passes 2^31 loci
  int64_t depthSum = 0;
  std::map<int32_t, KeyStats> byPartition;

  void add(const CoverageStats& source);
  void clear() {
    loci = depthSum = 0;
    byPartition.clear();
  }
};
