// The end of a run, where its outputs are put in place: what cannot be written is refused at
// set-up; the locks a run takes for its commit never hold it for ever, whoever else locks the
// directory; an index that would describe other data than its own never stays beside an output;
// a missing unfinished file fails the run; and a file's content names the output, never its
// unfinished copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kBam = kData + "/sample.bam";
const std::string kRun = kDriver + " -r " + kRef + " -i " + kBam;

const auto sh = &testutil::check;
const auto snapshot = &testutil::snapshot;

// What AlignmentStat writes for the sample, which every run below that writes a table must match.
std::string expectedTable() {
  static const std::string table = [] {
    testutil::TempDir dir;
    sh(kRun + " --algo AlignmentStat " + dir.file("a.txt") + " 2>/dev/null");
    return testutil::readFile(dir.file("a.txt"));
  }();
  return table;
}

TEST(OutputCommit, AnOutputTheRunCannotWriteIsRefusedAtSetUp) {
  struct Case {
    const char* what;
    std::string command;  // run in a directory holding t.table and kept.txt
    std::string message;
  } cases[] = {
      // Standard output closed by the caller: the run holds descriptor 1 open on /dev/null, where
      // an output would vanish.
      {"- while standard output is closed", kRun + " --algo AlignmentStat - >&-",
       "AlignmentStat: cannot write to standard output (\"-\"), it was closed when the run started: name a file"},
      {"/dev/stdout while standard output is closed", kRun + " --algo AlignmentStat /dev/stdout >&-",
       "AlignmentStat: cannot write to standard output (\"/dev/stdout\"), it was closed when the run started"},
      {"/dev/fd/1 while standard output is closed", kRun + " --algo Haplotyper /dev/fd/1 >&-",
       "Haplotyper: cannot write to standard output (\"/dev/fd/1\"), it was closed when the run started"},
      // Every name of standard output is "-".
      {"ReadWriter to /dev/stdout", kRun + " --algo ReadWriter /dev/stdout",
       "ReadWriter: cannot write to standard output (\"/dev/stdout\"), a BAM or CRAM output is written with its "
       "index beside it"},
      {"ReadWriter to /dev/fd/1", kRun + " --algo ReadWriter /dev/fd/1",
       "ReadWriter: cannot write to standard output (\"/dev/fd/1\"), a BAM or CRAM output"},
      {"ReadWriter to /proc/self/fd/1", kRun + " --algo ReadWriter /proc/self/fd/1",
       "ReadWriter: cannot write to standard output (\"/proc/self/fd/1\"), a BAM or CRAM output"},
      {"a QualCal plot over its --before table", kDriver + " --algo QualCal --plot --before t.table t.table",
       "QualCal: output t.table is also an input"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    sh("cd " + dir.path() + " && echo old table > t.table && echo kept > kept.txt");
    const std::string before = snapshot(dir.path());
    auto r = testutil::run("cd " + dir.path() + " && " + c.command);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(snapshot(dir.path()), before) << c.what;
  }
}

// A directory that its user may write but not read (mode 0733 for another user) takes the
// run's outputs: nothing at the commit needs to read it.
TEST(OutputCommit, ADirectoryTheUserMayWriteButNotReadTakesItsOutputs) {
  // The inputs, and the driver, as the user of the run may read them: copies beside the output
  // directory (the checkout may lie where only its owner may enter).
  testutil::otheruser::Files dir({kRef, kRef + ".fai", kBam, kBam + ".bai"});
  std::string run = kRun;
  mode_t mode = 0333;  // the owner's own directory, unreadable to the owner
  if (geteuid() == 0) {
    // Root reads every directory: the run goes as another user, as the user did.
    const std::string why = testutil::otheruser::whyNot();
    if (!why.empty()) GTEST_SKIP() << why;
    run = testutil::otheruser::kAs + testutil::otheruser::driver(kDriver) + " -r ref.fa -i sample.bam";
    mode = 0733;
  }
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.file("out").c_str(), mode), 0);
  auto r = testutil::run("cd " + dir.dir.path() + " && " + run +
                         " --algo AlignmentStat out/a.txt --algo ReadWriter out/r.bam --algo Haplotyper out/h.vcf.gz");
  chmod(dir.file("out").c_str(), 0755);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("ls -A " + dir.file("out")), "a.txt\nh.vcf.gz\nh.vcf.gz.tbi\nr.bam\nr.bam.bai\n");
  EXPECT_EQ(testutil::readFile(dir.file("out/a.txt")), expectedTable());
  EXPECT_EQ(sh("samtools view -c " + dir.file("out/r.bam") + " chr1"), sh("samtools view -c " + kBam + " chr1"));
}

// A lock on the output directory (flock(1) serialising jobs) is not the run's: the run commits
// under it. The run's own lock, held by another run, is waited for until it is free, and a
// signal while the run waits abandons it with the signal's status, nothing replaced.
TEST(OutputCommit, ALockHeldOnTheOutputDirectoryNeverHoldsTheRunForEver) {
  {
    testutil::TempDir dir;
    sh("mkdir " + dir.file("out") + " && echo old > " + dir.file("out/a.txt"));
    auto r = testutil::run("cd " + dir.path() + " && timeout -s KILL 120 flock out " + kRun +
                           " --algo AlignmentStat out/a.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::readFile(dir.file("out/a.txt")), expectedTable());
    EXPECT_EQ(sh("ls -A " + dir.file("out")), "a.txt\n");
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string what = strsignal(sig);
    testutil::TempDir dir;
    sh("mkdir " + dir.file("out") + " && echo old > " + dir.file("out/a.txt"));
    // The holder: this test, as another run in its commit would hold it.
    const int holder = open(dir.file("out/driver-unfinished.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const std::string before = snapshot(dir.path());
    // With job control, so that the background run does not start with SIGINT ignored. A run
    // that the signal does not end is killed after a minute.
    auto r = testutil::run("bash -c 'set -m; cd " + dir.path() + " && { " + kRun +
                           " --algo AlignmentStat out/a.txt 2>err & } && pid=$! && for i in $(seq 1200); do "
                           "grep -q \"^Waiting for\" err && break; sleep 0.05; done; kill -" + std::to_string(sig) +
                           " $pid; for i in $(seq 1200); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done; "
                           "kill -KILL $pid 2>/dev/null; wait $pid; echo $?; grep \"^Waiting for\" err; rm err'");
    close(holder);
    EXPECT_EQ(r.out, std::to_string(128 + sig) + "\nWaiting for " + dir.file("out/driver-unfinished.lock") +
                         ": another run is moving its outputs into " + dir.file("out") + "\n")
        << what << "\n" << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << what;
  }
  {
    // The holder lets go: the run commits then.
    testutil::TempDir dir;
    sh("mkdir " + dir.file("out") + " && echo old > " + dir.file("out/a.txt"));
    auto r = testutil::run("cd " + dir.path() + " && { flock out/driver-unfinished.lock sleep 3 & } && sleep 0.5 && " +
                           "timeout -s KILL 120 " + kRun + " --algo AlignmentStat out/a.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::readFile(dir.file("out/a.txt")), expectedTable());
    // The lock file is the holder's, which made it.
    EXPECT_EQ(sh("ls -A " + dir.file("out")), "a.txt\ndriver-unfinished.lock\n");
  }
}

// Two runs write into the same two directories, one naming them through bind mounts whose paths
// sort the other way. Each run holds its first lock for two seconds before it takes the second:
// locked in the order of their names, each would wait for the other for ever.
TEST(OutputCommit, TwoRunsNamingOneDirectoryTwoWaysNeverWaitForEachOther) {
  if (geteuid() != 0 || testutil::run("unshare -m true").status != 0) {
    GTEST_SKIP() << "cannot mount here (needs root and unshare -m)";
  }
  if (testutil::run("strace -V").status != 0) GTEST_SKIP() << "no strace";
  testutil::TempDir dir;
  const std::string slow = "timeout -s KILL 120 strace -f -qq -o /dev/null -e trace=flock -e "
                           "inject=flock:delay_exit=2000000:when=1 " + kRun;
  auto r = testutil::run("cd " + dir.path() + " && mkdir d1 d2 aa2 zz1 && unshare -m sh -c '"
                         "mount --bind d1 zz1 && mount --bind d2 aa2 && "
                         "{ " + slow + " --algo AlignmentStat d1/a.txt --algo AlignmentStat d2/b.txt 2>errA; echo A $? >stA; } & "
                         "{ " + slow + " --algo AlignmentStat aa2/b.txt --algo AlignmentStat zz1/a.txt 2>errB; echo B $? >stB; } & "
                         "wait' && cat stA stB");
  EXPECT_EQ(r.out, "A 0\nB 0\n") << r.err << testutil::readFile(dir.file("errA")) << testutil::readFile(dir.file("errB"));
  EXPECT_EQ(testutil::readFile(dir.file("d1/a.txt")), expectedTable());
  EXPECT_EQ(testutil::readFile(dir.file("d2/b.txt")), expectedTable());
  EXPECT_EQ(sh("ls -A " + dir.file("d1") + " " + dir.file("d2")), dir.file("d1") + ":\na.txt\n\n" + dir.file("d2") + ":\nb.txt\n");
}

// An output named by a link: a .csi beside the link, where readers of the link look, would answer
// their queries about the new data from the old; it goes as one beside the file itself does.
TEST(OutputCommit, AStaleIndexBesideALinkGoesWithTheOldData) {
  testutil::TempDir dir;
  sh("cd " + dir.path() + " && mkdir real && ln -s real/y.bam out.bam && ln -s real/h.vcf.gz out.vcf.gz && "
     "echo old > real/y.bam && echo old > real/h.vcf.gz && "
     "for f in out.bam.csi out.vcf.gz.csi real/y.bam.csi real/h.vcf.gz.csi; do echo stale > $f; done");
  auto r = testutil::run("cd " + dir.path() + " && " + kRun + " --algo ReadWriter out.bam --algo Haplotyper out.vcf.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("ls -A " + dir.path()), "out.bam\nout.vcf.gz\nreal\n");
  EXPECT_EQ(sh("ls -A " + dir.file("real")), "h.vcf.gz\nh.vcf.gz.tbi\ny.bam\ny.bam.bai\n");
  EXPECT_EQ(sh("samtools view -c " + dir.file("real/y.bam") + " chr1"), sh("samtools view -c " + kBam + " chr1"));
  EXPECT_EQ(sh("tabix " + dir.file("real/h.vcf.gz") + " chr1 | wc -l"),
            sh("bcftools view -H " + dir.file("out.vcf.gz") + " | awk '$1==\"chr1\"' | wc -l"));
}

// An unfinished file that someone removed while the run worked (its directory left) fails the
// run: its index alone would otherwise go in beside the old data.
TEST(OutputCommit, AnUnfinishedFileRemovedDuringTheRunFailsIt) {
  for (const char* removed : {"a.txt", "o.bam"}) {
    testutil::TempDir dir;
    sh("cd " + dir.path() + " && echo old > a.txt && echo old bam > o.bam && mkfifo slow.bam");
    const std::string before = snapshot(dir.path());
    // A FIFO output that is read only afterwards holds the run.
    auto r = testutil::run(
        "cd " + dir.path() + " && exec 3<>slow.bam && { " + kRun +
        " -t 4 --algo AlignmentStat a.txt --algo ReadWriter o.bam --algo ReadWriter slow.bam & } && pid=$! && "
        "for i in $(seq 400); do ls driver-unfinished.*/" + removed + " >/dev/null 2>&1 && break; sleep 0.05; done && "
        "rm driver-unfinished.*/" + removed + " && { cat slow.bam >/dev/null & } && exec 3<&- && wait $pid");
    EXPECT_EQ(r.status, 255) << removed << "\n" << r.err;
    EXPECT_NE(r.err.find(std::string("Failed to put ") + removed + " in place, its unfinished file "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" is gone: No such file or directory; no output was replaced"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << removed;
  }
}

// A linear index (.idx) names its data file: the output's own name, never the unfinished file's,
// so that two runs writing the same output give the same index but for the data's time.
TEST(OutputCommit, ALinearIndexNamesTheOutputNotItsUnfinishedFile) {
  struct Case {
    const char* algo;
    const char* output;
  } cases[] = {
      {"Haplotyper", "out.vcf"},
      {"LocusCollector", "score.txt"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    std::string indexes[2];
    for (std::string& index : indexes) {
      auto r = testutil::run("cd " + dir.path() + " && " + kRun + " --algo " + c.algo + " " + c.output);
      ASSERT_EQ(r.status, 0) << c.algo << "\n" << r.err;
      index = testutil::readFile(dir.file(std::string(c.output) + ".idx"));
    }
    // magic, type, version, then the data path, its size and its time.
    const std::string name = c.output;
    ASSERT_GT(indexes[0].size(), 12 + name.size() + 1 + 16);
    EXPECT_EQ(indexes[0].substr(0, 4), "TIDX") << c.algo;
    EXPECT_EQ(indexes[0].substr(12, name.size() + 1), name + std::string(1, '\0')) << c.algo;
    const size_t time = 12 + name.size() + 1 + 8;
    for (std::string& index : indexes) index.replace(time, 8, 8, '\0');
    EXPECT_EQ(indexes[0], indexes[1]) << c.algo;
    EXPECT_EQ(sh("ls -A " + dir.path()), name + "\n" + name + ".idx\n") << c.algo;
  }
}

}  // namespace
