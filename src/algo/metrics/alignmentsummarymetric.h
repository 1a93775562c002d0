// Alignment summary statistics: one AlignmentSummaryMetric per read category, gathered by
// MultiCategroyReadMetric into the rows FIRST_OF_PAIR, SECOND_OF_PAIR, PAIR and UNPAIRED.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/readmetrics.h"

class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
 public:
  // The adapters' 16-base k-mers: every window of each adapter longer than 16 bases, except
  // windows holding two or more 'N'.
  AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters, int64_t maxInsertSize);
  std::unique_ptr<ReadMetrics> create() const override;

  static constexpr size_t kAdapterKmer = 16;
  std::vector<std::string> adapterKmers;  // distinct, sorted
  int64_t maxInsertSize;
};

class AlignmentSummaryMetric : public ReadMetrics {
 public:
  explicit AlignmentSummaryMetric(const AlignmentSummaryMetricBuilder& settings) : settings_(settings) {}

  void handleRead(const BAMRead& read, std::string_view ref, uint32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override;
  int numTypes() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutput(std::vector<std::vector<std::string>>& lines) const override;
  int64_t numReads() const override { return TOTAL_READS; }

  int64_t TOTAL_READS = 0;
  int64_t PF_READS = 0;
  int64_t PF_NOISE_READS = 0;
  int64_t PF_READS_ALIGNED = 0;
  int64_t PF_ALIGNED_BASES = 0;
  int64_t PF_HQ_ALIGNED_READS = 0;
  int64_t PF_HQ_ALIGNED_BASES = 0;
  int64_t PF_HQ_ALIGNED_Q20_BASES = 0;
  int64_t READS_ALIGNED_IN_PAIRS = 0;
  int64_t adapterReads = 0;
  int64_t forwardAlignedReads = 0;
  int64_t chimeraCandidates = 0;
  int64_t chimeras = 0;
  int64_t totalBases = 0;
  int64_t indelElements = 0;
  int64_t mismatchedBases = 0;
  // Bad bases by cycle - 1.
  std::vector<int64_t> badCycles;
  // High-quality aligned reads by their number of mismatches.
  std::vector<int64_t> mismatchHistogram;

  double PCT_PF_READS = 0;
  double PCT_PF_READS_ALIGNED = 0;
  double PF_HQ_MEDIAN_MISMATCHES = 0;
  double PF_MISMATCH_RATE = 0;
  double PF_HQ_ERROR_RATE = 0;
  double PF_INDEL_RATE = 0;
  double MEAN_READ_LENGTH = 0;
  double PCT_READS_ALIGNED_IN_PAIRS = 0;
  int64_t BAD_CYCLES = 0;
  double STRAND_BALANCE = 0;
  double PCT_CHIMERAS = 0;
  double PCT_ADAPTER = 0;

 private:
  bool isAdapter(const char* bases) const;
  void addBadCycle(int32_t cycle);

  const AlignmentSummaryMetricBuilder& settings_;
};

// Splits reads into categories: each read is counted by a scratch collector, whose counts go
// to FIRST_OF_PAIR or SECOND_OF_PAIR and to PAIR for paired reads, to UNPAIRED otherwise.
template <typename Metric, typename Builder>
class MultiCategroyReadMetric : public ReadMetrics {
 public:
  enum Category { kUnpaired = 0, kFirstOfPair = 1, kSecondOfPair = 2, kPair = 3, kCategories = 4 };

  explicit MultiCategroyReadMetric(const Builder& builder) {
    for (int i = 0; i <= kCategories; ++i) {
      std::unique_ptr<ReadMetrics> m = builder.create();
      parts_.emplace_back(static_cast<Metric*>(m.release()));
    }
  }

  void handleRead(const BAMRead& read, std::string_view ref, uint32_t refStart) override;
  void merge(const ReadMetrics& other) override {
    const auto& o = dynamic_cast<const MultiCategroyReadMetric&>(other);
    for (int i = 0; i < kCategories; ++i) parts_[i]->merge(*o.parts_[i]);
  }
  void reset() override {
    for (int i = 0; i < kCategories; ++i) parts_[i]->reset();
  }
  void finalize() override {
    for (int i = 0; i < kCategories; ++i) parts_[i]->finalize();
  }
  int numTypes() const override { return parts_[0]->numTypes(); }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutput(std::vector<std::vector<std::string>>& lines) const override;
  int64_t numReads() const override { return parts_[kUnpaired]->numReads() + parts_[kPair]->numReads(); }

  const Metric& category(int i) const { return *parts_[static_cast<size_t>(i)]; }

 private:
  // The four categories, then the scratch collector of the current read.
  std::vector<std::unique_ptr<Metric>> parts_;
};

class MultiCategroyAlignmentSummaryMetricBuilder : public ReadMetricsFactory {
 public:
  MultiCategroyAlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters, int64_t maxInsertSize)
      : inner(adapters, maxInsertSize) {}
  std::unique_ptr<ReadMetrics> create() const override;

  AlignmentSummaryMetricBuilder inner;
};

using AlignmentSummaryCategories = MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>;
