// `InsertSizeMetricAlgo`: insert size statistics per pair orientation and their histogram; and
// its collector.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

enum PairOrientation { kFR = 0, kTandem = 1, kRF = 2, kOrientations = 3 };

struct InsertSizeStats {
  int64_t READ_PAIRS = 0;
  int32_t MAX_INSERT_SIZE = 0;
  int32_t MIN_INSERT_SIZE = 0;
  double MEDIAN_INSERT_SIZE = 0;
  double MEDIAN_ABSOLUTE_DEVIATION = 0;
  double MEAN_INSERT_SIZE = 0;
  double STANDARD_DEVIATION = 0;
  // WIDTH_OF_10_PERCENT .. WIDTH_OF_90_PERCENT, then WIDTH_OF_99_PERCENT.
  std::array<int64_t, 10> widths{};
};

class InsertSizeMetricBuilder : public ReadMetricsFactory {
 public:
  std::unique_ptr<ReadMetrics> create() const override;
};

class InsertSizeMetric : public ReadMetrics {
 public:
  void handleRead(const BAMRead& read, std::string_view ref, uint32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  // Trims the histograms: runs once.
  void finalize() override;
  int numTypes() const override { return 2; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutput(std::vector<std::vector<std::string>>& lines) const override;
  int64_t numReads() const override { return totalPairs; }

  // An orientation is reported when it holds more than minFraction of all pairs.
  bool included(int orientation) const;

  std::array<std::map<int32_t, int64_t>, kOrientations> histograms;
  std::array<int64_t, kOrientations> pairTotals{};
  int64_t totalPairs = 0;
  std::array<InsertSizeStats, kOrientations> stats;
  double deviations = 10.0;
  double minFraction = 0.05;
  int32_t histogramWidth = 0;  // 0: the trimming limit follows from the median and deviation

 private:
  void computeTotals();
  bool finalized_ = false;
};

class InsertSizeMetricAlgo : public ReadMetricsAlgo {
 public:
  InsertSizeMetricAlgo(AlgoContext* ctx, int argc, char** argv);
};
