/*
 * Checks two collectors of base qualities: one averages them by sequencing cycle, the other counts
 * how often each value occurs. Reads with chosen flags, bases and qualities go through handleRead,
 * in some tests into a shard that is then merged into a total, and the printed lines are compared.
 * The lines are read without a finalize call. Both collectors are also built in their
 * original-quality form, which prints an empty section for reads without such qualities.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/metrics/meanqualitybycycle.h"
#include "algo/metrics/qualdistribution.h"
#include "metricreads.h"

namespace {

using metricstest::Reads;
using metricstest::ReadSpec;
using metricstest::textLines;

// The stored qualities run 10 to 40 along the reference; a reverse read was sequenced from the
// other end, so its cycle 1 is the last stored value, 40.
TEST(MeanQualityByCycleMetricTest, ReverseReadsCountCyclesFromTheirEnd) {
  const MeanQualityByCycleMetricBuilder settings(false, true, false);
  MeanQualityByCycleMetric m(settings);
  Reads reads;
  m.handleRead(reads.add(ReadSpec().flag(0x10).cigar("4M").quals(std::vector<uint8_t>{10, 20, 30, 40})), "", 0);
  EXPECT_EQ(textLines(m), (std::vector<std::string>{"1\t40.000000\t", "2\t30.000000\t", "3\t20.000000\t",
                                                    "4\t10.000000\t"}));
}

// Cycles of second reads start after the longest read seen, 150 bases, not after the 100 of the
// first read: cycle 1 of the second read prints as 151. Cycles 101 to 150 are printed although
// they have no bases. The total sees only the merged shard, so merging must carry the longest
// length along with the sums.
TEST(MeanQualityByCycleMetricTest, SecondOfPairCyclesFollowTheLongestRead) {
  const MeanQualityByCycleMetricBuilder settings(false, true, false);
  MeanQualityByCycleMetric shard(settings), total(settings);
  Reads reads;
  shard.handleRead(reads.add(ReadSpec().flag(0x41).cigar("100M")), "", 0);
  shard.handleRead(reads.add(ReadSpec().flag(0x81).cigar("150M").quals(std::vector<uint8_t>(150, 20))), "", 0);
  total.merge(shard);
  const std::vector<std::string> lines = textLines(total);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines[99], "100\t30.000000\t");
  EXPECT_EQ(lines[100], "101\t-nan\t");  // no first read reaches cycle 101
  EXPECT_EQ(lines[149], "150\t-nan\t");
  EXPECT_EQ(lines[150], "151\t20.000000\t");
  EXPECT_EQ(lines[299], "300\t20.000000\t");
  EXPECT_EQ(total.numReads(), 2);
}

// The flagged reads carry quality 1, which would pull the means down if they were counted. Cycle 1
// averages 10 and 30 to 20, so the N base of the unmapped read does count; cycle 2 has just the
// 20, as 255 adds neither to the sum nor to the count.
TEST(MeanQualityByCycleMetricTest, SkippedReadsAndQualitiesThatAreNone) {
  const MeanQualityByCycleMetricBuilder settings(false, true, false);
  MeanQualityByCycleMetric m(settings);
  Reads reads;
  m.handleRead(reads.add(ReadSpec().flag(0x200).cigar("2M").quals(std::vector<uint8_t>{1, 1})), "", 0);  // QC-failed
  m.handleRead(reads.add(ReadSpec().flag(0x100).cigar("2M").quals(std::vector<uint8_t>{1, 1})), "", 0);  // secondary
  m.handleRead(reads.add(ReadSpec().flag(0x800).cigar("2M").quals(std::vector<uint8_t>{1, 1})), "", 0);  // supplementary
  m.handleRead(reads.add(ReadSpec().flag(0x4).cigar("2M").bases("NA").quals(std::vector<uint8_t>{10, 20})), "", 0);
  m.handleRead(reads.add(ReadSpec().cigar("2M").quals(std::vector<uint8_t>{30, 255})), "", 0);  // 255: no quality stored
  EXPECT_EQ(textLines(m), (std::vector<std::string>{"1\t20.000000\t", "2\t20.000000\t"}));
  EXPECT_EQ(m.numReads(), 2);

  // The original-quality collector counts reads, no base, and writes an empty section.
  const MeanQualityByCycleMetricBuilder oqSettings(false, true, true);
  MeanQualityByCycleMetric oq(oqSettings);
  oq.handleRead(reads.add(ReadSpec().cigar("2M")), "", 0);
  std::vector<std::string> titles;
  oq.getTitles(titles);
  EXPECT_EQ(titles, std::vector<std::string>{""});
  EXPECT_TRUE(textLines(oq).empty());
  EXPECT_EQ(oq.numReads(), 1);
}

// Of the first read's five bases, the N with quality 7 and the 255 drop out, while quality 0 is a
// real value and gets a line. The two 30s and the one from the unmapped read make 3.
TEST(QualityDistributionMetricTest, CountsQualitiesOfCalledBasesOfPassFilterReads) {
  const QualityDistributionMetricBuilder settings(false, true, false, false);
  QualityDistributionMetric shard(settings), total(settings);
  Reads reads;
  shard.handleRead(reads.add(ReadSpec().cigar("5M").bases("ANAAA").quals(std::vector<uint8_t>{0, 7, 30, 30, 255})), "", 0);
  shard.handleRead(reads.add(ReadSpec().flag(0x4).cigar("1M").quals(std::vector<uint8_t>{30})), "", 0);    // unmapped: counted
  shard.handleRead(reads.add(ReadSpec().flag(0x200).cigar("1M").quals(std::vector<uint8_t>{40})), "", 0);  // QC-failed: not
  shard.handleRead(reads.add(ReadSpec().flag(0x900).cigar("1M").quals(std::vector<uint8_t>{40})), "", 0);  // secondary: not
  total.merge(shard);
  EXPECT_EQ(textLines(total), (std::vector<std::string>{"0\t1\t", "30\t3\t"}));
  EXPECT_EQ(total.numReads(), 2);

  // Here the original-quality form leaves the read count at 0, unlike the mean-quality collector,
  // which counts such a read.
  const QualityDistributionMetricBuilder oqSettings(false, true, false, true);
  QualityDistributionMetric oq(oqSettings);
  oq.handleRead(reads.add(ReadSpec().cigar("1M")), "", 0);
  std::vector<std::string> titles;
  oq.getTitles(titles);
  EXPECT_EQ(titles, std::vector<std::string>{""});
  EXPECT_EQ(oq.numReads(), 0);
}

}  // namespace
