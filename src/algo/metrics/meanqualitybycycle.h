// `MeanQualityByCycle`: the mean base quality at each sequencing cycle, the cycles of
// second-of-pair reads numbered after those of the other reads; and its collector.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

class MeanQualityByCycleMetricBuilder : public ReadMetricsFactory {
 public:
  MeanQualityByCycleMetricBuilder(bool skipUnmapped, bool skipQcFailures, bool oq)
      : skipUnmapped(skipUnmapped), skipQcFailures(skipQcFailures), oq(oq) {}
  std::unique_ptr<ReadMetrics> create() const override;

  bool skipUnmapped;
  bool skipQcFailures;
  // The original-quality collector: reads the OQ tag; its section is empty when no read has one.
  bool oq;
};

class MeanQualityByCycleMetric : public ReadMetrics {
 public:
  explicit MeanQualityByCycleMetric(const MeanQualityByCycleMetricBuilder& settings) : settings_(settings) {}

  void handleRead(const BAMRead& read, std::string_view ref, uint32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override {}
  int numTypes() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutput(std::vector<std::vector<std::string>>& lines) const override;
  int64_t numReads() const override { return reads; }

  int64_t reads = 0;
  // Indexed by cycle - 1; all four as long as the longest read.
  std::vector<double> sums;
  std::vector<int64_t> counts;
  std::vector<double> secondSums;
  std::vector<int64_t> secondCounts;

 private:
  void grow(size_t n);

  const MeanQualityByCycleMetricBuilder& settings_;
};

class MeanQualityByCycle : public ReadMetricsAlgo {
 public:
  MeanQualityByCycle(AlgoContext* ctx, int argc, char** argv);
};
