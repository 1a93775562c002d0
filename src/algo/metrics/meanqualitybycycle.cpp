/*
 * Averages base qualities by sequencing cycle, keeping separate sums and counts for second-of-pair
 * reads and for the others. One collector class serves both the stored qualities and the original
 * ones of the OQ tag, chosen by its builder's settings. Handling a read grows the arrays to its
 * length and adds to them, merging adds arrays element by element, and the division into means is
 * left to the text output.
 */
#include "algo/metrics/meanqualitybycycle.h"

#include <cstdio>
#include <cstring>

#include "readdata/read.h"

namespace {

TemplateAlgoBuilder<MeanQualityByCycle> meanQualityByCycleBuilder("MeanQualityByCycle");

// 255 marks a read stored without qualities; such values are no qualities at all.
constexpr uint8_t kMaxQuality = 127;

}  // namespace

std::unique_ptr<ReadMetrics> MeanQualityByCycleMetricBuilder::create() const {
  // The collector keeps a reference to this builder, which therefore has to outlive it.
  return std::make_unique<MeanQualityByCycleMetric>(*this);
}

void MeanQualityByCycleMetric::grow(size_t n) {
  // Checking one array is enough because all four are resized together. They only grow here, so a
  // shorter read leaves later cycles alone.
  if (sums.size() >= n) return;
  sums.resize(n, 0);
  counts.resize(n, 0);
  secondSums.resize(n, 0);
  secondCounts.resize(n, 0);
}

void MeanQualityByCycleMetric::handleRead(const BAMRead& read, std::string_view, uint32_t) {
  const uint16_t f = read.flag;
  if ((settings_.skipQcFailures && (f & 0x200)) || (settings_.skipUnmapped && (f & 0x4))) return;
  if (f & (0x100 | 0x800)) return;
  // Counted before the OQ lookup, so the total includes reads without the tag.
  ++reads;
  int32_t len = read.length;
  const uint8_t* q = read.quals();
  int offset = 0;
  if (settings_.oq) {
    // Original qualities: the Phred+33 text of the OQ tag, its own length; a read without one
    // adds nothing.
    const char* text = bam_aux_to_string(bam_aux_find(&read.record, "OQ"));
    if (!text) return;
    q = reinterpret_cast<const uint8_t*>(text);
    len = static_cast<int32_t>(std::strlen(text));
    offset = 33;
  }
  if (len <= 0) return;
  grow(static_cast<size_t>(len));
  const bool second = (f & 0x1) && (f & 0x80);
  double* s = second ? secondSums.data() : sums.data();
  int64_t* c = second ? secondCounts.data() : counts.data();
  const bool reverse = f & 0x10;
  for (int32_t k = 0; k < len; ++k) {
    if (q[k] < offset || q[k] - offset > kMaxQuality) continue;
    // Alignments on the reverse strand are stored in reference order, so the last stored base is
    // the first cycle: for 100 bases, k = 0 goes to index 99.
    const int32_t i = reverse ? len - 1 - k : k;
    s[i] += q[k] - offset;
    ++c[i];
  }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const MeanQualityByCycleMetric&>(other);
  reads += o.reads;
  // After this the other's arrays fit; cycles beyond its length keep their values.
  grow(o.sums.size());
  for (size_t i = 0; i < o.sums.size(); ++i) {
    sums[i] += o.sums[i];
    counts[i] += o.counts[i];
    secondSums[i] += o.secondSums[i];
    secondCounts[i] += o.secondCounts[i];
  }
}

void MeanQualityByCycleMetric::reset() {
  reads = 0;
  sums.clear();
  counts.clear();
  secondSums.clear();
  secondCounts.clear();
}

void MeanQualityByCycleMetric::getTitles(std::vector<std::string>& titles) const {
  // The OQ title is empty under the same condition that leaves its section without rows.
  if (!settings_.oq) titles.assign(1, "CYCLE\tMEAN_QUALITY\t");
  else titles.assign(1, sums.empty() ? "" : "CYCLE\tMEAN_ORIGINAL_QUALITY\t");
}

void MeanQualityByCycleMetric::getTextOutput(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  if (settings_.oq && sums.empty()) return;
  const size_t n = sums.size();
  // A cycle without bases prints 0 / 0, not a number: the row stays so that cycles line up.
  for (size_t i = 0; i < n; ++i) {
    lines[0].push_back(metricLine("%d\t%lf\t", static_cast<int>(i + 1), sums[i] / static_cast<double>(counts[i])));
  }
  // Second-of-pair cycles follow on from n, the longest length of either kind: with first reads of
  // 100 and second reads of 150 they start at 151. They are left out when no second read added a
  // quality.
  bool anySecond = false;
  for (int64_t c : secondCounts) anySecond |= c >= 1;
  if (!anySecond) return;
  for (size_t i = 0; i < n; ++i) {
    lines[0].push_back(
        metricLine("%d\t%lf\t", static_cast<int>(n + 1 + i), secondSums[i] / static_cast<double>(secondCounts[i])));
  }
}

MeanQualityByCycle::MeanQualityByCycle(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
  if (helpMode()) {
    printHelp("mq_metrics.txt", nullptr);
    return;
  }
  // No options: an argument that begins with dashes is the output's name.
  takeOutput(argc, argv, 1);
  // Both collectors take unmapped reads and skip those that failed quality checks; the first uses
  // stored qualities, the second the OQ tag.
  addFactory(std::make_unique<MeanQualityByCycleMetricBuilder>(false, true, false));
  addFactory(std::make_unique<MeanQualityByCycleMetricBuilder>(false, true, true));
}
