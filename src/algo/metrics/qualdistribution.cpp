/*
 * Counts bases by quality value in a fixed histogram and prints the values that occur. Two
 * collectors of the same class run side by side, one on the stored qualities and one on the OQ
 * tag, each steered by the settings of the builder that made it. Merging adds the counts, and no
 * finalize step is needed before output.
 */
#include "algo/metrics/qualdistribution.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "readdata/read.h"

namespace {

TemplateAlgoBuilder<QualDistribution> qualDistributionBuilder("QualDistribution");

bool isNoCall(char b) { return b == 'N' || b == '.' || b == 'n'; }

}  // namespace

std::unique_ptr<ReadMetrics> QualityDistributionMetricBuilder::create() const {
  return std::make_unique<QualityDistributionMetric>(*this);
}

void QualityDistributionMetric::handleRead(const BAMRead& read, std::string_view, uint32_t) {
  const uint16_t f = read.flag;
  if ((settings_.skipQcFailures && (f & 0x200)) || (settings_.skipUnmapped && (f & 0x4))) return;
  // Secondary and supplementary alignments repeat a read that has its own primary record, so its
  // bases would count more than once.
  if (f & (0x100 | 0x800)) return;
  const uint8_t* q = read.quals();
  int32_t len = read.length;
  int offset = 0;
  if (settings_.oq) {
    // Original qualities: the Phred+33 text of the OQ tag, over the bases it covers; only reads
    // that carry one count.
    const char* text = bam_aux_to_string(bam_aux_find(&read.record, "OQ"));
    if (!text) return;
    q = reinterpret_cast<const uint8_t*>(text);
    // Capped at the read's length because bases are looked up at the same index: a text of 120 for
    // a read of 100 is used up to 100.
    len = std::min(len, static_cast<int32_t>(std::strlen(text)));
    offset = 33;
  }
  ++reads;
  // A null pointer turns the no-call test off.
  const char* b = settings_.includeNoCalls ? nullptr : read.bases();
  for (int32_t k = 0; k < len; ++k) {
    // Values past the histogram (255: a read stored without qualities) are no qualities.
    if (q[k] < offset || q[k] - offset >= static_cast<int>(kQualities)) continue;
    if (b && isNoCall(b[k])) continue;
    // The index is within 0 to 127 after the test above; in OQ text, the character I (73) counts
    // as 73 - 33 = 40.
    ++histogram[q[k] - offset];
  }
}

void QualityDistributionMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const QualityDistributionMetric&>(other);
  reads += o.reads;
  for (size_t q = 0; q < kQualities; ++q) histogram[q] += o.histogram[q];
}

void QualityDistributionMetric::reset() {
  reads = 0;
  histogram.fill(0);
}

void QualityDistributionMetric::getTitles(std::vector<std::string>& titles) const {
  // For OQ, reads counts only those with the tag, so 0 means that title and rows both stay empty.
  if (!settings_.oq) titles.assign(1, "QUALITY\tCOUNT_OF_Q\t");
  else titles.assign(1, reads > 0 ? "QUALITY\tCOUNT_OF_OQ\t" : "");
}

void QualityDistributionMetric::getTextOutput(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  if (settings_.oq && reads == 0) return;
  for (size_t q = 0; q < kQualities; ++q) {
    if (histogram[q] != 0) lines[0].push_back(metricLine("%d\t%ld\t", static_cast<int>(q), histogram[q]));
  }
}

QualDistribution::QualDistribution(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
  if (helpMode()) {
    printHelp("qd_metrics.txt", nullptr);
    return;
  }
  // No options: an argument that begins with dashes is the output's name.
  takeOutput(argc, argv, 1);
  // Both skip reads that failed quality checks and no-call bases, but count unmapped reads.
  addFactory(std::make_unique<QualityDistributionMetricBuilder>(false, true, false, false));
  addFactory(std::make_unique<QualityDistributionMetricBuilder>(false, true, false, true));
}
