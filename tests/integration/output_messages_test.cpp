// What a run says when its outputs cannot be written: the message names the output as the user
// gave it (a part as that name with its number), never the staged file behind it, and the run
// takes back everything it wrote.
#include <gtest/gtest.h>

#include <string>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRun = kDriver + " -t 4 -r " + kData + "/ref.fa -i " + kData + "/sample.bam --algo ";

const auto sh = &testutil::check;

const auto snapshot = &testutil::snapshot;

TEST(OutputMessages, AFullDiskNamesTheOutputAsGivenAndLeavesTheDirectoryAsItWas) {
  testutil::SmallDisk disk("4m");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const std::string& d = disk.dir.path();
  // Dedup reads a score file, and its reads go elsewhere, so that only its metrics meet the
  // full disk.
  testutil::TempDir elsewhere;
  sh("cd " + elsewhere.path() + " && " + kRun + "LocusCollector score.txt.gz 2>/dev/null");
  struct Case {
    std::string args;   // the algorithm, its options and its outputs, named relative to the disk
    std::string given;  // the output whose write fails
    const char* room;   // what the disk has left when the run starts
  } cases[] = {
      {"ReadWriter o.bam", "o.bam", "0"},
      {"ReadWriter o.bam", "o.bam", "64K"},
      {"ReadWriter o.cram", "o.cram", "0"},
      {"ReadWriter o.cram", "o.cram", "32K"},
      {"Haplotyper --emit_mode gvcf h.g.vcf.gz", "h.g.vcf.gz", "0"},
      {"QualCal o.table", "o.table", "0"},
      {"CoverageMetrics cov", "cov", "64K"},
      {"CoverageMetrics --omit_base_output cov", "cov", "4K"},
      {"LocusCollector s.txt.gz", "s.txt.gz", "0"},
      {"MeanQualityByCycle out.txt", "out.txt", "0"},
      {"AlignmentStat out.txt", "out.txt", "0"},
      {"InsertSizeMetricAlgo out.txt", "out.txt", "0"},
      {"QualDistribution out.txt", "out.txt", "0"},
      {"GCBias --summary sum.txt gc.txt", "sum.txt", "0"},
      {"Dedup --score_info " + elsewhere.file("score.txt.gz") + " --metrics m.txt " + elsewhere.file("d.bam"), "m.txt",
       "0"},
  };
  for (const Case& c : cases) {
    const std::string what = c.args + " with " + c.room + " left";
    // An older output of the same name, which a failed run must leave as it was.
    sh("cd " + d + " && rm -rf ./* && seq 1 500 > " + c.given);
    (void)testutil::run("cd " + d + " && dd if=/dev/zero of=filler bs=4k 2>/dev/null");
    sh("cd " + d + " && truncate -s -" + std::string(c.room) + " filler");
    const std::string before = snapshot(d);
    auto r = testutil::run("cd " + d + " && " + kRun + c.args);
    EXPECT_EQ(r.status, 255) << what << "\n" << r.err;
    // Named as given: relative, after the space that every message puts before a file name.
    EXPECT_NE(r.err.find(" " + c.given), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(r.err.find("driver-unfinished"), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(snapshot(d), before) << what << "\n" << r.err;
  }
  EXPECT_EQ(sh("ls -A " + elsewhere.path()), "score.txt.gz\nscore.txt.gz.tbi\n");
}

}  // namespace
