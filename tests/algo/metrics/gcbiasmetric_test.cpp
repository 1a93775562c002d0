#include "algo/metrics/gcbiasmetric.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "metricreads.h"

namespace {

using metricstest::ReadSpec;
using metricstest::Reads;
using metricstest::textLines;

std::string summaryLine(const GCBiasMetric& m) {
  std::vector<std::string> lines;
  m.getSummaryTextOutput(lines);
  return lines.at(0);
}

TEST(GCBiasMetricTest, RowsAndDropoutsOfMergedShards) {
  const GCBiasMetricMetricBuilder settings;
  GCBiasMetric total(settings), a(settings), b(settings);
  a.windows[40] = 3;
  a.readStarts[40] = 1;
  a.bases[40] = 100;
  a.errors[40] = 1;  // 1 error in 100 bases: quality 20
  b.windows[60] = 1;
  b.readStarts[60] = 3;
  b.bases[60] = 300;
  b.totalClusters = 4;
  b.alignedReads = 4;
  total.merge(a);
  total.merge(b);
  total.finalize();
  total.finalize();  // once only
  // mean 1 read per window: bin 40 has a third of it, bin 60 three times.
  EXPECT_EQ(textLines(total), (std::vector<std::string>{"40\t3\t1\t20\t0.333333\t0.333333\t",
                                                        "60\t1\t3\t0\t3.000000\t1.732051\t"}));
  // Bin 40 holds 75 % of the windows and 25 % of the reads.
  EXPECT_EQ(summaryLine(total), "100\t4\t4\t50.000000\t0.000000\t");
}

TEST(GCBiasMetricTest, UndefinedQuotientsPrintZero) {
  const GCBiasMetricMetricBuilder settings;
  GCBiasMetric noWindows(settings), noReads(settings);
  noWindows.finalize();
  EXPECT_TRUE(textLines(noWindows).empty());
  EXPECT_EQ(summaryLine(noWindows), "100\t0\t0\t0.000000\t0.000000\t");
  noReads.windows[50] = 2;
  noReads.finalize();
  EXPECT_EQ(textLines(noReads), std::vector<std::string>{"50\t2\t0\t0\t0.000000\t0.000000\t"});
  // Bin 50 counts towards both dropouts.
  EXPECT_EQ(summaryLine(noReads), "100\t0\t0\t100.000000\t100.000000\t");
}

TEST(GCBiasMetricTest, AlignmentErrorsAreIndelBasesAndMismatches) {
  Reads reads;
  const BAMRead& read = reads.add(ReadSpec().pos(2).cigar("2S3M2I2M1D2M").bases("TTAGAGGACCA"));
  // From position 2 the aligned bases AGA, AC, CA meet agt, ac, ca: one mismatch, two inserted
  // bases and one deleted.
  EXPECT_EQ(countAlignmentErrors(read, "ccagtacgcaa", 0), 1 + 2 + 1);
  const GCBiasMetricMetricBuilder settings;
  GCBiasMetric m(settings);
  EXPECT_THROW(m.handleRead(read, "", 0), std::runtime_error);
}

}  // namespace
