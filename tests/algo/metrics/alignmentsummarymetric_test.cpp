#include "algo/metrics/alignmentsummarymetric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "metricreads.h"

namespace {

using metricstest::ReadSpec;
using metricstest::Reads;

const std::vector<std::string> kNoAdapters;

// A reference of 100 'A' from position 0; a read's 'C' bases are its mismatches.
const std::string kRef(100, 'A');

std::string withMismatches(int n) { return std::string(static_cast<size_t>(n), 'C') + std::string(10 - n, 'A'); }

TEST(AlignmentSummaryMetricTest, MedianMismatchesOfTheHighQualityReads) {
  struct Case {
    std::vector<int> hq;  // mismatches of reads of mapping quality 60
    double median;
  };
  // A read below mapping quality 20 with 4 mismatches joins every case and changes nothing.
  for (const Case& c : std::vector<Case>{{{0, 1, 2, 3}, 1.5}, {{0, 2, 5}, 2}, {{}, 0}}) {
    AlignmentSummaryMetricBuilder settings(kNoAdapters, 100000);
    AlignmentSummaryMetric m(settings);
    Reads reads;
    for (int n : c.hq) m.handleRead(reads.add(ReadSpec().bases(withMismatches(n))), kRef, 0);
    m.handleRead(reads.add(ReadSpec().bases(withMismatches(4)).mapq(19)), kRef, 0);
    m.finalize();
    EXPECT_DOUBLE_EQ(m.PF_HQ_MEDIAN_MISMATCHES, c.median) << c.hq.size();
    EXPECT_EQ(m.PF_ALIGNED_BASES, 10 * static_cast<int64_t>(c.hq.size() + 1));
    EXPECT_EQ(m.PF_HQ_ALIGNED_READS, static_cast<int64_t>(c.hq.size()));
    EXPECT_EQ(m.PF_HQ_ALIGNED_BASES, 10 * static_cast<int64_t>(c.hq.size()));
    int64_t mismatches = 4;
    for (int n : c.hq) mismatches += n;
    EXPECT_EQ(m.mismatchedBases, mismatches);
    if (!c.hq.empty()) {
      EXPECT_DOUBLE_EQ(m.PF_HQ_ERROR_RATE, (mismatches - 4) / (10.0 * c.hq.size()));
    }
  }
}

TEST(AlignmentSummaryMetricTest, BasesCountAgainstTheReferenceWhateverItsCase) {
  AlignmentSummaryMetricBuilder settings(kNoAdapters, 100000);
  AlignmentSummaryMetric m(settings);
  Reads reads;
  // Reverse: the no-call at stored offset 0 is cycle 10; the deletion and insertion are indels.
  const std::vector<uint8_t> quals = {30, 30, 30, 10, 10, 30, 30, 30, 30, 30, 30};
  m.handleRead(reads.add(ReadSpec().flag(0x10).pos(2).cigar("5M2D4M2I").bases("NAAAAAAAACC").quals(quals)),
               "acgtaaaaaaaaaaaaaaaa", 0);
  m.finalize();
  EXPECT_EQ(m.PF_ALIGNED_BASES, 9);
  EXPECT_EQ(m.PF_HQ_ALIGNED_Q20_BASES, 7);
  EXPECT_EQ(m.mismatchedBases, 2);  // the no-call against 'g' and 'A' against 't'
  EXPECT_EQ(m.indelElements, 2);
  EXPECT_DOUBLE_EQ(m.PF_INDEL_RATE, 2.0 / 9);
  ASSERT_EQ(m.badCycles.size(), 11u);
  EXPECT_EQ(m.badCycles[10], 1);  // cycle 11: stored offset 0 of a reverse read of 11 bases
  EXPECT_EQ(m.badCycles[9], 1);   // offset 1 against 't'
  EXPECT_DOUBLE_EQ(m.STRAND_BALANCE, 0);
  // A pass-filter read marked as noise by its XN tag.
  m.handleRead(reads.add(ReadSpec().tag("XN", 1)), kRef, 0);
  m.handleRead(reads.add(ReadSpec().tag("XN", 2)), kRef, 0);
  EXPECT_EQ(m.PF_NOISE_READS, 1);
}

// The reference handed over stops at the contig's end; a read running past it aligns its bases
// there against no reference, as mismatches, however far past the end they lie.
TEST(AlignmentSummaryMetricTest, BasesPastTheContigEndAreMismatches) {
  AlignmentSummaryMetricBuilder settings(kNoAdapters, 100000);
  AlignmentSummaryMetric m(settings);
  Reads reads;
  m.handleRead(reads.add(ReadSpec().pos(95).bases(std::string(10, 'A'))), kRef, 0);
  m.handleRead(reads.add(ReadSpec().pos(90).cigar("5M268435455D5M").bases(std::string(10, 'A'))), kRef, 0);
  m.finalize();
  EXPECT_EQ(m.PF_ALIGNED_BASES, 20);
  EXPECT_EQ(m.mismatchedBases, 10);
}

TEST(AlignmentSummaryMetricTest, ChimerasNeedBothMappingQualitiesOrNoMateQuality) {
  struct Case {
    uint8_t mapq;
    int32_t mateMapq;  // -1: no MQ tag
    int32_t isize;
    int32_t mtid;
    bool candidate;
    bool chimera;
  };
  const Case cases[] = {
      {0, -1, 300, 0, true, false},          // no MQ tag: a candidate whatever its own quality
      {60, 19, 300, 0, false, false},        // the mate below 20
      {19, 60, 300, 0, false, false},        // itself below 20
      {20, 20, 300, 1, true, true},          // mate on another contig
      {60, 60, 100000, 0, true, false},      // exactly the largest insert
      {60, 60, -100001, 0, true, true},      // one more
  };
  for (const Case& c : cases) {
    AlignmentSummaryMetricBuilder settings(kNoAdapters, 100000);
    AlignmentSummaryMetric m(settings);
    Reads reads;
    ReadSpec s = ReadSpec().flag(0x1 | 0x40).mapq(c.mapq).mtid(c.mtid).mpos(500).isize(c.isize);
    if (c.mateMapq >= 0) s.tag("MQ", c.mateMapq);
    m.handleRead(reads.add(s), kRef, 0);
    EXPECT_EQ(m.chimeraCandidates, c.candidate ? 1 : 0) << int(c.mapq) << " " << c.mateMapq << " " << c.isize;
    EXPECT_EQ(m.chimeras, c.chimera ? 1 : 0) << int(c.mapq) << " " << c.mateMapq << " " << c.isize;
    EXPECT_EQ(m.READS_ALIGNED_IN_PAIRS, 1);
  }
}

TEST(AlignmentSummaryMetricTest, AdapterReadsStartWithAnAdapterKmerBarOneBase) {
  // 16 bases give no k-mer; 17 give both windows; a window with two N gives none.
  EXPECT_TRUE(AlignmentSummaryMetricBuilder({"ACGTACGTACGTACGT"}, 100000).adapterKmers.empty());
  EXPECT_EQ(AlignmentSummaryMetricBuilder({"ACGTACGTACGTACGTT"}, 100000).adapterKmers,
            (std::vector<std::string>{"ACGTACGTACGTACGT", "CGTACGTACGTACGTT"}));
  EXPECT_EQ(AlignmentSummaryMetricBuilder({"NNGTACGTACGTACGTT", ""}, 100000).adapterKmers,
            (std::vector<std::string>{"NGTACGTACGTACGTT"}));

  const AlignmentSummaryMetricBuilder settings({"ACGTACGTACGTACGTT"}, 100000);
  struct Case {
    std::string bases;
    uint16_t flag;
    int64_t adapter;
  };
  const Case cases[] = {
      {"CGTACGTACGTACGTTGGGG", 0x4, 1},  // the window that ends at the adapter's last base
      {"ACGTACGTACGTACGAGG", 0x4, 1},    // one base differs
      {"ACGTACGTACGTACAAGG", 0x4, 0},    // two differ
      {"ACGTACGTACGTACG", 0x4, 0},       // 15 bases
      {"ACGTACGTACGTACGTGG", 0x4 | 0x200, 0},  // QC-failed
      {"ACGTACGTACGTACGTGG", 0, 0},      // mapped
  };
  for (const Case& c : cases) {
    AlignmentSummaryMetric m(settings);
    Reads reads;
    m.handleRead(reads.add(ReadSpec().flag(c.flag).cigar(std::to_string(c.bases.size()) + "M").bases(c.bases)),
                 std::string(30, 'A'), 0);
    m.finalize();
    EXPECT_EQ(m.adapterReads, c.adapter) << c.bases;
    EXPECT_DOUBLE_EQ(m.PCT_ADAPTER, static_cast<double>(c.adapter)) << c.bases;
  }
}

TEST(AlignmentSummaryMetricTest, QcFailedReadsCountOnlyAsReadsAndBadCycles) {
  AlignmentSummaryMetricBuilder settings(kNoAdapters, 100000);
  AlignmentSummaryMetric m(settings);
  Reads reads;
  m.handleRead(reads.add(ReadSpec().flag(0x200).bases("NNAAAAAAAC").tag("XN", 1)), kRef, 0);
  m.handleRead(reads.add(ReadSpec().flag(0x100).bases("NNAAAAAAAC")), kRef, 0);  // secondary: ignored
  m.handleRead(reads.add(ReadSpec().flag(0x800).bases("NNAAAAAAAC")), kRef, 0);  // supplementary: ignored
  m.finalize();
  EXPECT_EQ(m.TOTAL_READS, 1);
  EXPECT_EQ(m.PF_READS, 0);
  EXPECT_EQ(m.PF_NOISE_READS, 0);
  EXPECT_EQ(m.PF_ALIGNED_BASES, 0);
  EXPECT_EQ(m.mismatchedBases, 0);
  EXPECT_DOUBLE_EQ(m.MEAN_READ_LENGTH, 10);
  EXPECT_EQ(m.BAD_CYCLES, 2);  // cycles 1 and 2, each bad in every read
}

TEST(AlignmentSummaryMetricTest, CategoryRowsFollowThePairedReads) {
  struct Case {
    std::vector<uint16_t> flags;
    std::vector<std::string> rows;  // categories, in file order
  };
  const std::vector<Case> cases = {
      {{}, {"UNPAIRED"}},
      {{0x0, 0x10}, {"UNPAIRED"}},
      {{0x41, 0x81}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"}},
      // Paired reads without the first-of-pair bit still get the pair rows.
      {{0x81, 0x81}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"}},
      {{0x41, 0x81, 0x0}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR", "UNPAIRED"}},
  };
  const MultiCategroyAlignmentSummaryMetricBuilder builder(kNoAdapters, 100000);
  for (const Case& c : cases) {
    auto total = builder.create();
    auto shard = builder.create();
    Reads reads;
    for (uint16_t f : c.flags) shard->handleRead(reads.add(ReadSpec().flag(f).mpos(200)), kRef, 0);
    total->merge(*shard);
    total->finalize();
    std::vector<std::string> titles;
    total->getTitles(titles);
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0].substr(0, 21), "CATEGORY\tTOTAL_READS\t");
    const std::vector<std::string> lines = metricstest::textLines(*total);
    ASSERT_EQ(lines.size(), c.rows.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].substr(0, lines[i].find('\t')), c.rows[i]);
      EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), '\t'), 22) << lines[i];
    }
    EXPECT_EQ(total->numReads(), static_cast<int64_t>(c.flags.size()));
  }
  // No read: one UNPAIRED row of zeros.
  auto empty = builder.create();
  empty->finalize();
  EXPECT_EQ(metricstest::textLines(*empty).at(0),
            "UNPAIRED\t0\t0\t0.000000\t0\t0\t0.000000\t0\t0\t0\t0\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000\t"
            "0\t0.000000\t0\t0.000000\t0.000000\t0.000000\t");
}

}  // namespace
