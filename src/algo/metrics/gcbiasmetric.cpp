/*
 * Accumulates four per-GC-bin tallies plus read totals and turns them into a normalized coverage
 * table and two dropout figures. The tallies are public and are filled from outside, because
 * handleRead refuses reads. Partial results are added together with merge, then finalize derives
 * the rows and dropouts that the text methods print. Merging has to come before finalize, since a
 * finalized object keeps its rows until reset. The free function at the end counts one read's
 * differences from the reference.
 */
#include "algo/metrics/gcbiasmetric.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "readdata/read.h"

// The metric keeps a reference to this builder, not a copy, so the builder has to outlive the
// metrics it creates.
std::unique_ptr<ReadMetrics> GCBiasMetricMetricBuilder::create() const { return std::make_unique<GCBiasMetric>(*this); }

void GCBiasMetric::handleRead(const BAMRead&, std::string_view, uint32_t) {
  throw std::runtime_error("Not support handleRead in GCBiasMetric");
}

void GCBiasMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const GCBiasMetric&>(other);
  for (size_t g = 0; g < kBins; ++g) {
    windows[g] += o.windows[g];
    readStarts[g] += o.readStarts[g];
    bases[g] += o.bases[g];
    errors[g] += o.errors[g];
  }
  totalClusters += o.totalClusters;
  alignedReads += o.alignedReads;
}

void GCBiasMetric::reset() {
  windows.fill(0);
  readStarts.fill(0);
  bases.fill(0);
  errors.fill(0);
  totalClusters = alignedReads = 0;
  rows.clear();
  atDropout = gcDropout = 0;
  finalized_ = false;
}

void GCBiasMetric::finalize() {
  if (finalized_) return;
  finalized_ = true;
  double totalWindows = 0, totalReads = 0;
  for (size_t g = 0; g < kBins; ++g) {
    totalWindows += static_cast<double>(windows[g]);
    totalReads += static_cast<double>(readStarts[g]);
  }
  // Without windows or reads the quotients are undefined; they print as 0.
  const double meanReads = totalWindows > 0 ? totalReads / totalWindows : 0;
  for (size_t g = 0; g < kBins; ++g) {
    // A bin with no window positions gets no row, which also keeps the per-window divisions below
    // from dividing by zero.
    if (windows[g] <= 0) continue;
    GCBiasRow row;
    row.gc = static_cast<int32_t>(g);
    row.windows = windows[g];
    row.readStarts = readStarts[g];
    row.meanBaseQuality = 0;
    // With no errors the logarithm has no finite value, so the quality stays 0. Otherwise it is
    // Phred scaled: 10 errors in 10000 bases give a rate of 0.001 and a quality of 30.
    if (errors[g] != 0) {
      const double rate = std::max(static_cast<double>(errors[g]) / static_cast<double>(bases[g]), 1e-20);
      row.meanBaseQuality = static_cast<int32_t>(std::lround(-10 * std::log10(rate)));
    }
    const double perWindow = static_cast<double>(readStarts[g]) / static_cast<double>(windows[g]);
    row.normalizedCoverage = meanReads > 0 ? perWindow / meanReads : 0;
    // The square root of the read count serves as its spread, scaled like the coverage: 100 reads
    // give a bar one tenth of the normalized coverage.
    row.errorBarWidth =
        meanReads > 0 ? std::sqrt(static_cast<double>(readStarts[g])) / static_cast<double>(windows[g]) / meanReads : 0;
    rows.push_back(row);

    const double windowShare = static_cast<double>(windows[g]) / totalWindows;
    const double readShare = totalReads > 0 ? static_cast<double>(readStarts[g]) / totalReads : 0;
    const double d = (windowShare - readShare) * 100;
    if (d > 0) {
      // Only under-represented bins add to a dropout: 4 % of the windows but 1 % of the reads adds
      // 3. Bin 50 belongs to both halves.
      if (g <= 50) atDropout += d;
      if (g >= 50) gcDropout += d;
    }
  }
}

void GCBiasMetric::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1, "GC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\tNORMALIZED_COVERAGE\tERROR_BAR_WIDTH\t");
}

void GCBiasMetric::getTextOutput(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  for (const GCBiasRow& r : rows) {
    lines[0].push_back(metricLine("%d\t%ld\t%ld\t%d\t%lf\t%lf\t", r.gc, r.windows, r.readStarts, r.meanBaseQuality,
                                  r.normalizedCoverage, r.errorBarWidth));
  }
}

void GCBiasMetric::getSummaryTitles(std::string& title) const {
  title = "WINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t";
}

void GCBiasMetric::getSummaryTextOutput(std::vector<std::string>& lines) const {
  lines.clear();
  lines.push_back(
      metricLine("%d\t%ld\t%ld\t%lf\t%lf\t", settings_.windowSize, totalClusters, alignedReads, atDropout, gcDropout));
}

int64_t countAlignmentErrors(const BAMRead& read, std::string_view ref, uint32_t refStart) {
  const uint32_t refEnd = refStart + static_cast<uint32_t>(ref.size());
  const char* b = read.bases();
  const uint32_t len = static_cast<uint32_t>(std::max(read.length, 0));
  int64_t errors = 0;
  AlignmentIterator it;
  read.initAlignmentIterator(it, read.pos, refEnd, kAlignKindMatch | kAlignKindInsert | kAlignKindDelete);
  while (read.nextAlignmentBlock(it)) {
    if (it.opKind == kAlignKindInsert) {
      errors += it.readPos - it.blockReadStart;
    } else if (it.opKind == kAlignKindDelete) {
      errors += it.refPos - it.blockStart;
    } else {
      uint32_t k = it.blockReadStart;
      // The walk starts at the read's own position, which may lie before the reference piece, so
      // earlier positions are passed over while k still advances with p. The bound on k keeps the
      // index inside the read's bases.
      for (uint32_t p = it.blockStart; p < it.refPos && k < len; ++p, ++k) {
        if (p < refStart) continue;
        const char r = ref[p - refStart];
        const char c = b[k];
        const auto up = [](char x) { return x >= 'a' && x <= 'z' ? static_cast<char>(x - 32) : x; };
        if (c != r && up(c) != up(r)) ++errors;
      }
    }
  }
  return errors;
}
