// The hybrid-selection collector: per-read capture accounting against a targets list and a baits
// list (TargetMetric), and the capture table with its coverage histogram (HsMetric).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/metrics/readmetrics.h"
#include "readdata/intervallist.h"

struct HsMetricParam {
  uint32_t nearDistance = 250;  // a read within this many bases of a bait is near it
  int32_t minMapQual = 1;
  int32_t minBaseQual = 0;
  bool clipOverlappingReads = false;
};

// The bait set and the targets, shared read-only by every collector.
struct HsMetricDesign {
  std::string BAIT_SET;
  int64_t BAIT_TERRITORY = 0;
  int64_t TARGET_TERRITORY = 0;
  int64_t GENOME_SIZE = 0;
  // Per contig of the targets list, per merged target: its G+C fraction (0.5 beyond the contig).
  std::vector<std::vector<double>> targetGC;
  uint16_t coverageCap = 200;
  // Merged entries per contig index of each list, with their entry counts at load time.
  const std::vector<std::vector<IntervalEntry>>* targets = nullptr;
  const std::vector<std::vector<IntervalEntry>>* baits = nullptr;
  int64_t targetCount = 0;
  int64_t baitCount = 0;
  // Contig name -> index into `targets` / `baits`.
  const std::map<std::string, int>* targetContigs = nullptr;
  const std::map<std::string, int>* baitContigs = nullptr;
};

// Library size from pairs and unique pairs by 40 halvings of the bracket, truncated; 0 when it
// cannot be estimated.
int64_t estimateHsLibrarySize(int64_t pairs, int64_t uniquePairs);

// Indexes into `list` (from the cursor on) of the entries overlapping [start, end) once each is
// widened by `margin`; the cursor moves past entries that end, widened, before `start`.
void findOverlappingIntervals(int32_t start, int32_t end, const std::vector<IntervalEntry>& list, uint32_t& cursor,
                              int32_t margin, std::vector<uint32_t>& out);

class TargetMetric : public ReadMetrics {
 public:
  TargetMetric(const HsMetricParam& param, const HsMetricDesign& design) : param_(param), design_(design) {}

  // The contig of the reads that follow, by name (null or unknown: none of the lists' contigs).
  void setContig(const char* contig);
  void handleRead(const BAMRead& read, std::string_view ref, uint32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override { computeTargetStatistics(); }

  // Reference bases of a read of a pair at or after its mate's start, for the read to be clipped.
  static int64_t countOverlappingBases(const BAMRead& read);

  int64_t TOTAL_READS = 0, PF_READS = 0, PF_BASES = 0, PF_UNIQUE_READS = 0, PF_SELECTED_PAIRS = 0,
          PF_SELECTED_UNIQUE_PAIRS = 0, PF_UQ_READS_ALIGNED = 0, PF_UQ_BASES_ALIGNED = 0, ON_BAIT_BASES = 0,
          NEAR_BAIT_BASES = 0, OFF_BAIT_BASES = 0, ON_TARGET_BASES = 0, ON_TARGET_PAIR_BASES = 0;
  int64_t PF_BASES_ALIGNED = 0;
  // Base counts while reading; fractions of PF_BASES_ALIGNED after finalize.
  double EXC_DUPE_BASES = 0, EXC_MAPQ_BASES = 0, EXC_BASEQ_BASES = 0, EXC_OVERLAP_BASES = 0,
         EXC_OFF_TARGET_BASES = 0;
  double PCT_PF_READS = 0, PCT_PF_UQ_READS = 0, PCT_PF_UQ_READS_ALIGNED = 0, PCT_SELECTED_BASES = 0,
         PCT_OFF_BAIT = 0, ON_BAIT_VS_SELECTED = 0, MEAN_BAIT_COVERAGE = 0, FOLD_ENRICHMENT = 0,
         MEAN_TARGET_COVERAGE = 0, ZERO_CVG_TARGETS_PCT = 0, FOLD_80_BASE_PENALTY = 0, AT_DROPOUT = 0,
         GC_DROPOUT = 0;
  std::array<double, 8> PCT_TARGET_BASES{};  // 1, 2, 10, 20, 30, 40, 50, 100X

  // (contig index, target index) -> per-base depth. 32-bit counts: amplicon depths pass 32,767.
  std::map<std::pair<int, uint32_t>, std::vector<uint32_t>> depths;
  std::array<int64_t, 1024> baseQualHistogram{};
  std::array<int64_t, 1024> coverageHistogram{};

 protected:
  void computeTargetStatistics();
  // The per-target depth lines of the debugDump environment switch.
  void dumpDepths(FILE* out) const;

  const HsMetricParam& param_;
  const HsMetricDesign& design_;

 private:
  int targetContig_ = -1;
  int baitContig_ = -1;
  uint32_t targetCursor_ = 0;
  uint32_t baitCursor_ = 0;
  std::vector<uint32_t> overlapTargets_;  // reused per read
  std::vector<uint32_t> overlapBaits_;
  std::vector<std::vector<uint32_t>*> targetDepths_;  // depth arrays of overlapTargets_, found lazily
};

class HsMetric : public TargetMetric {
 public:
  using TargetMetric::TargetMetric;
  void finalize() override;
  int numTypes() const override { return 2; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutput(std::vector<std::vector<std::string>>& lines) const override;
  int64_t numReads() const override { return TOTAL_READS; }
  void reset() override;

  double computeHsPenalty(int64_t librarySize, int goal) const;

  double BAIT_DESIGN_EFFICIENCY = 0, PCT_USABLE_BASES_ON_BAIT = 0, PCT_USABLE_BASES_ON_TARGET = 0;
  int64_t HS_LIBRARY_SIZE = 0;
  std::array<double, 6> HS_PENALTY{};  // 10, 20, 30, 40, 50, 100X
};

class HsMetricBuilder : public ReadMetricsFactory {
 public:
  std::unique_ptr<ReadMetrics> create() const override { return std::make_unique<HsMetric>(param, design); }

  HsMetricParam param;
  IntervalList targets;
  IntervalList baits;
  HsMetricDesign design;
};
