// Runs that hit a process limit end at set-up, cleanly: a thread that cannot be started (the
// pool's, the CRAM checksum threads, a writer's output thread) ends the run with status 1 and
// "Cannot start the threads of the run (-t N): <cause>", and GVCFtyper counts the descriptors it
// will hold at its thread count, so that a run under a low open-file limit either succeeds or
// is refused before anything is written, never fails midway. A failed run leaves the directory
// as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kTestDriver = KORV_TESTALGO_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kBam = kData + "/sample.bam";
const std::string kTables = kData + "/gvcftyper/make_tables.py";

const auto sh = &testutil::check;

const auto snapshot = &testutil::snapshot;

// The process limit (ulimit -u, RLIMIT_NPROC) binds no root process, so the runs that hit it are
// made as user nobody. Empty when that is possible, else why not.
std::string whyNotAsNobody() {
  if (geteuid() != 0) return "the process limit binds only an unprivileged user: switching to one needs root";
  return testutil::otheruser::whyNot();
}

// A fresh directory that nobody may write, with copies of the reference and the reads (the
// source tree need not be readable by nobody).
struct NobodyDir {
  testutil::otheruser::Files files{{kRef, kRef + ".fai", kBam, kBam + ".bai"}, "0777"};

  // `command` run by bash (whose ulimit knows -u) as nobody in the directory, ended after two
  // minutes (a hang is status 124). Nothing is forked as nobody: only the process that runs the
  // driver counts against the limit.
  std::string asNobody(const std::string& command) const {
    return "cd " + files.dir.path() + " && timeout 120 " + testutil::otheruser::kAs + "bash -c '" + command + "'";
  }
  const testutil::TempDir& dir = files.dir;
};

TEST(RunLimits, ThreadsThatCannotStartEndTheRunAtSetUpWithStatus1) {
  const std::string why = whyNotAsNobody();
  if (!why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    int processes;  // ulimit -u
    int threads;    // -t
    std::string algo;
    const char* output;
  } const cases[] = {
      // The pool's threads start; of the CRAM checksum threads, one does, the next does not.
      {"CRAM output, checksum threads", 6, 4, "ReadWriter", "out.cram"},
      {"CRAM output, one thread", 3, 1, "ReadWriter", "out.cram"},
      // Not even the first checksum thread starts.
      {"CRAM output, first checksum thread", 2, 1, "ReadWriter", "out.cram"},
      // The pool thread starts, the output thread of the BAM writer does not.
      {"BAM output, writer thread", 2, 1, "ReadWriter", "out.bam"},
      {"BAM output, pool threads", 4, 8, "ReadWriter", "out.bam"},
      {"variant caller, pool threads", 3, 4, "Haplotyper", "out.vcf.gz"},
      // The merger thread starts, the walker does not.
      {"variant caller, walker", 2, 1, "Haplotyper", "out.vcf.gz"},
  };
  const std::string driver = testutil::otheruser::driver(kDriver);
  for (const Case& c : cases) {
    NobodyDir d;
    // An old result of the same name and a file of the user's: both stay as they are.
    sh("cd " + d.dir.path() + " && echo old > " + c.output + " && echo mine > kept.txt && chmod 0666 " + c.output);
    const std::string before = snapshot(d.dir.path());
    const std::string t = std::to_string(c.threads);
    auto r = testutil::run(d.asNobody("ulimit -u " + std::to_string(c.processes) + " && exec " + driver + " -t " + t +
                                      " -r ref.fa -i sample.bam --algo " + c.algo + " " + c.output));
    EXPECT_EQ(r.signal, 0) << c.what << "\n" << r.err;
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find("Cannot start the threads of the run (-t " + t + "): Resource temporarily unavailable\n"),
              std::string::npos)
        << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.find("pthread_create"), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(snapshot(d.dir.path()), before) << c.what << "\n" << r.err;
  }
  // The same runs without the limit succeed: the limit, not the set-up, stopped them.
  NobodyDir d;
  auto r = testutil::run(d.asNobody("exec " + driver + " -t 4 -r ref.fa -i sample.bam --algo ReadWriter out.cram" +
                                    " --algo ReadWriter out.bam --algo Haplotyper out.vcf.gz"));
  EXPECT_EQ(r.status, 0) << r.err;
}

// 40 single-sample gVCFs, copies of one under their own sample names.
class ManyGVCFs : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    sh("python3 " + kTables + " " + kRef + " " + dir->path() + " 1");
    sh(kTestDriver + " -r " + kRef + " -t 4 --algo TestCaller --table " + dir->file("S0.txt") +
       " --sample S0 --emit_mode gvcf " + dir->file("S0.g.vcf.gz") + " 2>/dev/null");
    sh("cd " + dir->path() + " && for i in $(seq 0 39); do echo G$i > n$i.txt && bcftools reheader -s n$i.txt " +
       "S0.g.vcf.gz -o g$i.g.vcf.gz && tabix -p vcf g$i.g.vcf.gz && echo " + dir->path() +
       "/g$i.g.vcf.gz >> inputs.txt; done");
  }
  static void TearDownTestSuite() { delete dir; }

  // The joint call of the 40 inputs into `out` under `limits` (shell ulimit words).
  static testutil::RunResult joint(const std::string& limits, int threads, const std::string& out) {
    return testutil::run("cat " + dir->file("inputs.txt") + " | { " + limits + " && exec " + kDriver + " -r " + kRef +
                         " -t " + std::to_string(threads) + " --algo GVCFtyper " + out + " -; }");
  }

  static testutil::TempDir* dir;
};

testutil::TempDir* ManyGVCFs::dir;

TEST_F(ManyGVCFs, ALowOpenFileLimitRefusesTheRunAtSetUpOrLetsItFinish) {
  // What an unlimited run calls.
  const std::string expected = dir->file("expected.vcf.gz");
  auto r = joint("true", 1, expected);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string records = sh("bcftools view -H " + expected);
  ASSERT_NE(records, "");

  int finished = 0, refused = 0;
  for (int threads : {1, 4, 8, 12, 16, 20, 24, 32, 48}) {
    testutil::TempDir out;
    const std::string path = out.file("joint.vcf.gz");
    sh("echo old > " + path);
    const std::string before = snapshot(out.path());
    // The soft and the hard limit: the run cannot raise it.
    r = joint("ulimit -n 64", threads, path);
    const std::string what = "-t " + std::to_string(threads) + "\n" + r.err;
    if (r.status == 0) {
      ++finished;
      EXPECT_EQ(sh("bcftools view -H " + path), records) << what;
      EXPECT_EQ(sh("bcftools query -l " + path + " | wc -l"), "40\n") << what;
      continue;
    }
    ++refused;
    EXPECT_EQ(r.status, 1) << what;
    // Refused at set-up, naming the limit, the count and the ways out; never a failure midway.
    EXPECT_NE(r.err.find("GVCFtyper: 40 inputs at " + std::to_string(threads) + " threads need "), std::string::npos)
        << what;
    EXPECT_NE(r.err.find("above the open-file limit of 64; "), std::string::npos) << what;
    EXPECT_NE(r.err.find("raise the limit (ulimit -n "), std::string::npos) << what;
    EXPECT_EQ(r.err.find("failed to open"), std::string::npos) << what;
    EXPECT_EQ(snapshot(out.path()), before) << what;
  }
  // Both outcomes were met: the few threads fit, 32 do not.
  EXPECT_GT(finished, 0);
  EXPECT_GT(refused, 0);

  // A refusal names a thread count that fits, and that count runs.
  r = joint("ulimit -n 64", 32, dir->file("refused.vcf.gz"));
  ASSERT_EQ(r.status, 1) << r.err;
  const size_t at = r.err.find("fewer threads (-t ");
  ASSERT_NE(at, std::string::npos) << r.err;
  const int fits = std::stoi(r.err.substr(at + 18));
  ASSERT_GT(fits, 0) << r.err;
  r = joint("ulimit -n 64", fits, dir->file("fits.vcf.gz"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("bcftools view -H " + dir->file("fits.vcf.gz")), records);
}

}  // namespace
