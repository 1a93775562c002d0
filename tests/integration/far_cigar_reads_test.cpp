// Reads whose CIGAR runs far past the end of their contig (a deletion of 2^28 - 1 bases, which
// samtools accepts) cost no more than their contig: every algorithm that reads them finishes in
// an address space far smaller than the quarter of a gigabyte such a read spans.
#include <gtest/gtest.h>

#include <string>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";

const auto sh = &testutil::check;

}  // namespace

TEST(FarCigarReads, EveryAlgorithmStaysWithinTheContigsCost) {
  testutil::TempDir dir;
  // The bundled sample with three unpaired reads on chr1 (60 kb) that delete 268435455 bases
  // before their 101 aligned ones; as a tumour beside the sample renamed as its normal.
  const std::string far = dir.file("far.bam"), tumor = dir.file("tumor.bam"), normal = dir.file("normal.bam");
  const std::string reads = "samtools view -h " + kData + "/sample.bam";
  sh(reads + " | awk 'BEGIN { OFS = \"\\t\" } /^@/ { print; next } { print } NR == 300 { for (i = 1; i <= 3; ++i) {"
             " $1 = \"far\" i; $2 = 0; $4 = 40000 + i; $6 = \"268435455D101M\"; $7 = \"*\"; $8 = 0; $9 = 0; print } }'"
             " | samtools sort -o " + far + " - && samtools index " + far);
  ASSERT_EQ(sh("samtools view " + far + " | grep -c 268435455D101M"), "3\n");
  sh("samtools view -h " + far + " | sed 's/SM:sample1/SM:TUMOR/' | samtools view -b -o " + tumor + " - && samtools index " +
     tumor);
  sh(reads + " | sed 's/\\brg\\([0-9]\\)/nrg\\1/g; s/SM:sample1/SM:NORMAL/' | samtools view -b -o " + normal +
     " - && samtools index " + normal);
  const std::string targets = dir.file("targets.interval_list");
  sh("samtools view -H " + far + " | grep -v '^@PG' > " + targets + " && printf 'chr1\\t101\\t59990\\t+\\tt1\\n' >> " +
     targets);

  const std::string pair = " -i " + tumor + " -i " + normal + " ";
  const std::string samples = " --tumor_sample TUMOR --normal_sample NORMAL ";
  const std::string in = " -i " + far + " ";
  const std::string d = dir.path() + "/";
  const struct {
    const char* name;
    std::string args;
  } cases[] = {
      {"metrics", in + "--algo MeanQualityByCycle " + d + "mq.txt --algo QualDistribution " + d +
                      "qd.txt --algo GCBias --summary " + d + "gs.txt " + d + "gc.txt --algo AlignmentStat " + d +
                      "as.txt --algo InsertSizeMetricAlgo " + d + "is.txt"},
      {"HsMetricAlgo", in + "--algo HsMetricAlgo --targets_list " + targets + " --baits_list " + targets + " " + d +
                           "hs.txt"},
      {"CoverageMetrics", in + "--algo CoverageMetrics " + d + "cov"},
      {"QualCal", in + "--algo QualCal " + d + "recal.table"},
      {"LocusCollector", in + "--algo LocusCollector " + d + "score.gz"},
      {"Realigner", in + "--algo Realigner " + d + "realigned.bam"},
      {"Genotyper", in + "--algo Genotyper " + d + "genotyper.vcf.gz"},
      {"Haplotyper", in + "--algo Haplotyper " + d + "haplotyper.vcf.gz"},
      {"ZUviv", pair + "--algo ZUviv" + samples + d + "zuviv.vcf.gz"},
      {"DOzoduduvodu", pair + "--algo DOzoduduvodu" + samples + d + "dozo.vcf.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One such read's reference alone would take 268 MB.
    auto r = testutil::run("ulimit -v 250000 && " + kDriver + " -t 2 -r " + kRef + c.args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}
