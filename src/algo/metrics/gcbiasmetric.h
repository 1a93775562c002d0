// GC bias statistics: per GC bin (0-100 % of a 100-base window) the number of window positions,
// the reads starting in such windows, their bases and alignment errors; and the dropouts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

class GCBiasMetricMetricBuilder : public ReadMetricsFactory {
 public:
  std::unique_ptr<ReadMetrics> create() const override;

  int32_t windowSize = 100;
};

struct GCBiasRow {
  int32_t gc;
  int64_t windows;
  int64_t readStarts;
  int32_t meanBaseQuality;
  double normalizedCoverage;
  double errorBarWidth;
};

class GCBiasMetric : public ReadMetrics {
 public:
  static constexpr size_t kBins = 101;

  explicit GCBiasMetric(const GCBiasMetricMetricBuilder& settings) : settings_(settings) {}

  // The GC bias engine counts reads itself: feeding a read is a programming error.
  void handleRead(const BAMRead& read, std::string_view ref, uint32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  // Builds the rows and dropouts; nothing when they exist already.
  void finalize() override;
  int numTypes() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutput(std::vector<std::vector<std::string>>& lines) const override;
  int64_t numReads() const override { return alignedReads; }
  void getSummaryTitles(std::string& title) const;
  void getSummaryTextOutput(std::vector<std::string>& lines) const;

  int32_t windowSize() const { return settings_.windowSize; }

  std::array<int64_t, kBins> windows{};
  std::array<int64_t, kBins> readStarts{};
  std::array<int64_t, kBins> bases{};
  std::array<int64_t, kBins> errors{};
  int64_t totalClusters = 0;
  int64_t alignedReads = 0;

  std::vector<GCBiasRow> rows;
  double atDropout = 0;
  double gcDropout = 0;

 private:
  const GCBiasMetricMetricBuilder& settings_;
  bool finalized_ = false;
};

// Alignment errors of a read over `ref` (which starts at refStart): inserted and deleted bases,
// and aligned bases that differ from the reference ignoring case, up to the end of `ref`.
int64_t countAlignmentErrors(const BAMRead& read, std::string_view ref, uint32_t refStart);
