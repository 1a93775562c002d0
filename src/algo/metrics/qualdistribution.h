// `QualDistribution`: how many bases carry each quality value; and its collector.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

// Holds the settings of the collectors it creates. They refer back to it instead of copying, so it
// must outlive them and its fields should not change while reads are handled.
class QualityDistributionMetricBuilder : public ReadMetricsFactory {
 public:
  QualityDistributionMetricBuilder(bool skipUnmapped, bool skipQcFailures, bool includeNoCalls, bool oq)
      : skipUnmapped(skipUnmapped), skipQcFailures(skipQcFailures), includeNoCalls(includeNoCalls), oq(oq) {}
  std::unique_ptr<ReadMetrics> create() const override;

  bool skipUnmapped;
  bool skipQcFailures;
  // When false, bases stored as N, n or a dot are not counted, whatever their quality.
  bool includeNoCalls;
  // The original-quality collector: reads the OQ tag; its section is empty when no read has one.
  bool oq;
};

class QualityDistributionMetric : public ReadMetrics {
 public:
  // Qualities 0 to 127 have a slot; larger values are skipped, not gathered in the last one.
  static constexpr size_t kQualities = 128;

  explicit QualityDistributionMetric(const QualityDistributionMetricBuilder& settings) : settings_(settings) {}

  void handleRead(const BAMRead& read, std::string_view ref, uint32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override {}
  int numTypes() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutput(std::vector<std::vector<std::string>>& lines) const override;
  int64_t numReads() const override { return reads; }

  // Reads that passed the filters; for original qualities, only those with an OQ tag.
  int64_t reads = 0;
  std::array<int64_t, kQualities> histogram{};

 private:
  const QualityDistributionMetricBuilder& settings_;
};

class QualDistribution : public ReadMetricsAlgo {
 public:
  QualDistribution(AlgoContext* ctx, int argc, char** argv);
};
