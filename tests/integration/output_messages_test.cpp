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

// CRAM before 3.0 cannot mark a mapped read stored without bases (SEQ *), so its readers give
// it the reference's bases: a run that writes such reads so says how many, in which output, and
// how to keep them; 3.0 keeps them, and an output without them gets no word.
TEST(OutputMessages, MappedReadsWithoutBasesInOldCramAreCountedWithTheFix) {
  testutil::TempDir dir;
  const std::string ref = kData + "/ref.fa";
  // Every 500th mapped read loses its bases and qualities.
  sh("cd " + dir.path() + " && samtools view -h " + kData + "/sample.bam | awk 'BEGIN { OFS = \"\\t\" } /^@/ { print; "
     "next } $6 != \"*\" && ++n % 500 == 0 { $10 = \"*\"; $11 = \"*\" } { print }' | samtools view -b -o bare.bam - "
     "&& samtools index bare.bam");
  const std::string bare =
      sh("samtools view -F 4 " + dir.file("bare.bam") + " | awk '$10 == \"*\"' | wc -l | tr -d ' \\n'");
  ASSERT_NE(bare, "0");
  struct Case {
    std::string input, options, output;
    bool warned;
    std::string keptBare;  // reads that samtools reads back without bases
  } cases[] = {
      {"bare.bam", "", "o.cram", true, "0"},
      {"bare.bam", "--cram_options version=2.0 ", "o2.cram", true, "0"},
      {"bare.bam", "--cram_options version=3.0 ", "o3.cram", false, bare},
      {kData + "/sample.bam", "", "s.cram", false, "0"},
  };
  for (const Case& c : cases) {
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -t 4 -r " + ref + " -i " + c.input +
                           " --algo ReadWriter " + c.options + c.output);
    ASSERT_EQ(r.status, 0) << c.output << "\n" << r.err;
    const std::string version = c.options.empty() ? "2.1" : c.options.substr(c.options.find('=') + 1, 3);
    const std::string word = "Warning: " + bare + " mapped reads stored without bases (SEQ *) were written to " +
                             c.output + " with the reference's bases, as CRAM " + version + " has no mark for a read "
                             "without bases; to keep them without bases, write CRAM 3.0 (--cram_options version=3.0)\n";
    EXPECT_EQ(r.err.find(word) != std::string::npos, c.warned) << c.output << "\n" << r.err;
    EXPECT_EQ(r.err.find("SEQ *"), r.err.rfind("SEQ *")) << c.output << "\n" << r.err;
    EXPECT_EQ(sh("samtools view -T " + ref + " " + dir.file(c.output) + " | awk '$10 == \"*\"' | wc -l | tr -d ' \\n'"),
              c.keptBare)
        << c.output;
  }
}

}  // namespace
