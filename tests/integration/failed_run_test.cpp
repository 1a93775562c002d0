// What a run leaves on disk: a bad output path stops it before any reading, a failed run takes
// back what it wrote, and part files never sit beside an output that is not a regular file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kBam = kData + "/sample.bam";

const auto sh = &testutil::check;

std::string listing(const std::string& dir) { return sh("ls -A " + dir); }

TEST(FailedRun, AnOutputPathThatCannotBeCreatedStopsTheRunBeforeReading) {
  const std::string in = " -r " + kRef + " -i " + kBam + " --algo ";
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"Dedup --score_info none.gz --metrics nodir/m.txt out.bam", "Dedup: cannot open file nodir/m.txt"},
      {"RNASplitReadsAtJunction --reads_hist nodir/h.txt out.bam",
       "RNASplitReadsAtJunction: cannot open file nodir/h.txt"},
      {"RNASplitReadsAtJunction --splices_hist nodir/s.txt out.bam",
       "RNASplitReadsAtJunction: cannot open file nodir/s.txt"},
      {"ReadWriter nodir/out.bam", "ReadWriter: cannot open file nodir/out.bam"},
      {"CoverageMetrics nodir/cov", "CoverageMetrics: cannot open file nodir/cov"},
      {"GCBias --summary nodir/s.txt gc.txt", "GCBias: cannot open file nodir/s.txt"},
      {"Haplotyper out.vcf.gz --algo ZUviv --call_stats_out nodir/c.txt z.vcf.gz",
       "ZUviv: cannot open file nodir/c.txt"},
      {"Haplotyper sub", "Haplotyper: cannot open file sub, Is a directory"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    sh("mkdir " + dir.file("sub"));
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + in + c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    // Nothing was begun: no output of another algorithm of the run, no part file.
    EXPECT_EQ(listing(dir.path()), "sub\n") << c.args;
  }
}

TEST(FailedRun, AFailedRunLeavesOnlyWhatExistedBefore) {
  const std::string run = kDriver + " -r " + kRef + " -i " + kBam;
  struct Case {
    const char* what;
    std::string command;
    std::string before;  // files made before the run: kept.txt is the user's, old.vcf.gz an old result
    int status;
    std::string after;  // the directory listing after the run
  } cases[] = {
      {"failing pair-HMM job", "haplotyper_fail_chunk=pairhmm:3 " + run + " -t 4 --algo Haplotyper out.vcf.gz", "", 255, ""},
      {"failing job, output of an earlier run rewritten",
       "haplotyper_fail_chunk=pairhmm:3 " + run + " -t 4 --algo Haplotyper old.vcf.gz --algo ReadWriter r.bam",
       "old.vcf.gz old.vcf.gz.tbi kept.txt", 255, "kept.txt\n"},
      {"side file refused, older outputs untouched", run + " --algo ReadWriter old.vcf.gz --algo Dedup --metrics nodir/m r.bam",
       "old.vcf.gz kept.txt", 1, "kept.txt\nold.vcf.gz\n"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    if (!c.before.empty()) sh("cd " + dir.path() + " && for f in " + c.before + "; do echo old > $f; done");
    auto r = testutil::run("cd " + dir.path() + " && " + c.command);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_EQ(listing(dir.path()), c.after) << c.what << "\n" << r.err;
    if (c.status == 1) {
      EXPECT_EQ(sh("cat " + dir.file("old.vcf.gz")), "old\n") << c.what;
    }
  }
}

TEST(FailedRun, AnUnwritableDeviceLeavesNoPartFileAnywhere) {
  testutil::TempDir dir, tmp;
  // A device that refuses every write, as /dev/full does, inside the test's own tree.
  if (testutil::run("mknod " + dir.file("full") + " c 1 7").status != 0) GTEST_SKIP() << "no mknod here";
  for (const char* algo : {"CoverageMetrics", "ReadWriter", "Haplotyper"}) {
    auto r = testutil::run("TMPDIR=" + tmp.path() + " " + kDriver + " -t 4 --shard_param 20000/2000 -r " + kRef + " -i " +
                           kBam + " --algo " + algo + " " + dir.file("full"));
    EXPECT_EQ(r.status, 255) << algo << "\n" << r.err;
    EXPECT_NE(r.err.find(dir.file("full")), std::string::npos) << algo << "\n" << r.err;
    // The device stays, nothing appeared beside it, and the part files are gone.
    EXPECT_EQ(listing(dir.path()), "full\n") << algo;
    EXPECT_EQ(listing(tmp.path()), "") << algo;
  }
}

TEST(FailedRun, PartFilesOfAFifoOutputGoToTheTemporaryDirectory) {
  struct Case {
    const char* algo;
    std::string check;  // reads the copy taken from the FIFO
    std::string expected;
  } cases[] = {
      {"ReadWriter", "samtools view -c copy", sh("samtools view -c " + kBam)},
      {"ReadWriter --output_format cram", "samtools view -c -T " + kRef + " copy", sh("samtools view -c " + kBam)},
      {"Haplotyper", "grep -c '^#CHROM' copy", "1\n"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir, tmp;
    auto r = testutil::run("cd " + dir.path() + " && mkfifo out && { cat out > copy & } && TMPDIR=" + tmp.path() + " " +
                           kDriver + " -t 4 --shard_param 20000/2000 -r " + kRef + " -i " + kBam + " --algo " +
                           c.algo + " out; status=$?; wait; exit $status");
    ASSERT_EQ(r.status, 0) << c.algo << "\n" << r.err;
    // No index and no part file beside the FIFO, and the temporary directory is clean again.
    EXPECT_EQ(listing(dir.path()), "copy\nout\n") << c.algo;
    EXPECT_EQ(listing(tmp.path()), "") << c.algo;
    EXPECT_EQ(sh("cd " + dir.path() + " && " + c.check), c.expected) << c.algo;
  }
}

}  // namespace
