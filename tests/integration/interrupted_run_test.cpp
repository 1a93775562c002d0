// An interrupted run: SIGINT, SIGTERM or SIGHUP in the middle of a run, or SIGPIPE from a
// reader that went away, ends it with 128 + the signal's number, leaves every file that existed
// before as it was, and takes back what the run began: no staging directory beside an output,
// no part file in the temporary directory. A crash does the same and ends by its signal.
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

extern char** environ;

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kBam = kData + "/sample.bam";

const auto sh = &testutil::check;

const auto snapshot = &testutil::snapshot;

// What a crash raises, or a kill sends to look like one.
const int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// Starts `command` through the shell with the caught signals at their default action, whatever
// the test runner inherited (a job started in the background of a script ignores SIGINT, and
// the driver keeps a signal that it was started with ignored). The shell execs the last command,
// so the id returned is the driver's.
pid_t start(const std::string& command) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGSTKFLT}) {
    sigaddset(&defaults, sig);
  }
  for (int sig : kCrashSignals) sigaddset(&defaults, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&defaults, sig);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

bool matches(const std::string& pattern) {
  glob_t found;
  const int rc = glob(pattern.c_str(), 0, nullptr, &found);
  globfree(&found);
  return rc == 0;
}

// Waits, for a minute at most, until every pattern names a file. False when the time ran out,
// or when the process ended first: then it is reaped and `status` says how it ended.
bool waitForFiles(pid_t pid, const std::vector<std::string>& patterns, bool* ended, int* status) {
  *ended = false;
  for (int i = 0; i < 1200; ++i) {
    bool all = true;
    for (const std::string& p : patterns) all = all && matches(p);
    if (all) return true;
    if (waitpid(pid, status, WNOHANG) == pid) {
      *ended = true;
      return false;
    }
    usleep(50000);
  }
  return false;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Sends `sig` to the run once it has made the files `patterns` (unless it ended before), then
// checks that it ended with the signal's status, left `dir` as `before` and nothing in `tmp`.
void interruptAndCheck(pid_t pid, const std::vector<std::string>& patterns, int sig, int reader,
                       const std::string& what, const std::string& dir, const std::string& tmp,
                       const std::string& errFile, const std::string& before) {
  bool ended = false;
  int status = 0;
  const bool begun = waitForFiles(pid, patterns, &ended, &status);
  if (!ended) {
    kill(pid, sig);
    waitpid(pid, &status, 0);
  }
  close(reader);
  const std::string err = testutil::readFile(errFile);
  EXPECT_TRUE(begun) << what << "\n" << err;
  // A crash ends the run by the signal itself (SIGABRT after its backtrace); the watcher ends it
  // with the status the shell gives a process that the signal killed.
  if (std::find(std::begin(kCrashSignals), std::end(kCrashSignals), sig) != std::end(kCrashSignals)) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << what << ": " << describeStatus(status) << "\n" << err;
    EXPECT_EQ(err.find("Backtrace:\n") != std::string::npos, sig == SIGABRT) << what << "\n" << err;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig)
        << what << ": " << describeStatus(status) << "\n" << err;
  }
  EXPECT_EQ(snapshot(dir), before) << what << "\n" << err;
  EXPECT_EQ(sh("ls -A " + tmp), "") << what;
}

TEST(InterruptedRun, ASignalMidRunEndsItWithTheSignalsStatusAndLeavesNothingBehind) {
  // Two places where a run is held until the signal comes: set-up, where the coverage counter
  // waits for a gene-list FIFO that nobody writes after other algorithms have begun their outputs; and
  // the writing of the outputs, behind the consumer of a FIFO output that never reads, while
  // that output's parts sit in the run's unfinished directory.
  struct Stall {
    const char* what;
    std::string algos;
    std::vector<std::string> waitFor;  // under the run's directory
  } stalls[] = {
      {"at set-up",
       "--algo ReadWriter out.bam --algo LocusCollector score.gz --algo AlignmentStat a.txt "
       "--algo CoverageMetrics --gene_list genes.txt cov",
       {"driver-unfinished.*/a.txt"}},
      {"while writing",
       "--algo ReadWriter out.bam --algo Haplotyper out.vcf.gz --algo AlignmentStat a.txt --algo ReadWriter slow.bam",
       {"driver-unfinished.*/out.bam", "driver-unfinished.*/*.slow.bam/slow.bam_*"}},
  };
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  const int threads[] = {1, 4};
  for (const Stall& stall : stalls) {
    for (int sig : signals) {
      for (int t : threads) {
        const std::string what =
            std::string(stall.what) + ", " + strsignal(sig) + ", -t " + std::to_string(t);
        testutil::TempDir dir, tmp, logs;
        // Results of an earlier run and a file of the user's, each with bytes of its own.
        sh("cd " + dir.path() + " && mkfifo genes.txt slow.bam && echo old bam > out.bam && "
           "echo old bai > out.bam.bai && echo old vcf > out.vcf.gz && echo old stat > a.txt && "
           "echo kept > kept.txt");
        const std::string before = snapshot(dir.path());
        // The slow consumer: open, so that the driver's open goes through, but never read.
        const int reader = open(dir.file("slow.bam").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0) << what;
        const pid_t pid = start("cd " + dir.path() + " && TMPDIR=" + tmp.path() + " exec " + kDriver + " -t " +
                                std::to_string(t) + " -r " + kRef + " -i " + kBam + " " + stall.algos + " >" +
                                logs.file("out") + " 2>" + logs.file("err"));
        ASSERT_GT(pid, 0) << what;
        std::vector<std::string> patterns;
        for (const std::string& p : stall.waitFor) {
          patterns.push_back(dir.file(p));
        }
        interruptAndCheck(pid, patterns, sig, reader, what, dir.path(), tmp.path(), logs.file("err"), before);
      }
    }
  }
}

// Sends `sig` to a run held while its outputs are written, behind the consumer of a FIFO
// output that never reads, and checks how it ended. Cores are off: a crash signal's dump is not
// what is tested.
void signalAHeldRun(int sig) {
  const std::string what = strsignal(sig);
  testutil::TempDir dir, tmp, logs;
  sh("cd " + dir.path() + " && mkfifo slow.bam && echo old bam > out.bam && echo old stat > a.txt");
  const std::string before = snapshot(dir.path());
  const int reader = open(dir.file("slow.bam").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0) << what;
  const pid_t pid = start("cd " + dir.path() + " && ulimit -c 0 && TMPDIR=" + tmp.path() + " exec " + kDriver +
                          " -t 4 -r " + kRef + " -i " + kBam + " --algo ReadWriter out.bam --algo AlignmentStat a.txt "
                          "--algo ReadWriter slow.bam 2>" + logs.file("err"));
  ASSERT_GT(pid, 0) << what;
  interruptAndCheck(pid, {dir.file("driver-unfinished.*/out.bam"), dir.file("driver-unfinished.*/*.slow.bam/slow.bam_*")},
                    sig, reader, what, dir.path(), tmp.path(), logs.file("err"), before);
}

// The other signals that would end the process clean up alike, the real-time ones included.
TEST(InterruptedRun, EveryCatchableSignalThatEndsTheRunCleansUp) {
  for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGRTMIN, SIGRTMAX}) {
    signalAHeldRun(sig);
  }
  // A file size limit that the output passes.
  testutil::TempDir dir;
  sh("cd " + dir.path() + " && echo old bam > out.bam");
  const std::string before = snapshot(dir.path());
  auto r = testutil::run("cd " + dir.path() + " && ulimit -f 16 && " + kDriver + " -r " + kRef + " -i " + kBam +
                         " --algo ReadWriter out.bam");
  EXPECT_EQ(r.signal, SIGXFSZ) << r.status << "\n" << r.err;
  EXPECT_EQ(snapshot(dir.path()), before) << r.err;
}

// A crash (or its signal sent with kill) takes back the run's unfinished files as an
// interrupted run does, and ends the run by the signal itself; SIGABRT still prints the
// backtrace.
TEST(InterruptedRun, ACrashTakesBackTheUnfinishedFilesAndEndsByItsSignal) {
  for (int sig : kCrashSignals) signalAHeldRun(sig);
}

// A crash takes back all that the run made until the commit changes its first name, wherever it
// strikes: as each unfinished folder is made (the crash comes as its mkdir returns), and once the
// commit holds its lock, while it checks the files, gives them the old files' permissions and
// syncs them. Only the old files are left, as a signal that stops the run leaves them.
TEST(InterruptedRun, ACrashBeforeTheFirstRenameLeavesOnlyTheOldFiles) {
  if (testutil::run("strace -V").status != 0) GTEST_SKIP() << "no strace";
  const std::string run = kDriver + " -t 2 -r " + kRef + " -i " + kBam +
                          " --algo ReadWriter out.bam --algo AlignmentStat a.txt --algo Haplotyper - >/dev/null";
  const struct {
    const char* calls;
    bool every;  // each call in turn until the run gets past the last, else the first
  } points[] = {{"mkdir,mkdirat", true}, {"flock", false}, {"chmod,fchmodat", false}, {"fsync", false}};
  for (const int sig : {SIGSEGV, SIGABRT, SIGBUS}) {
    for (const auto& point : points) {
      for (int when = 1;; ++when) {
        ASSERT_LT(when, 40) << "the run crashed at every call";
        const std::string what = std::string(strsignal(sig)) + " at " + point.calls + " " + std::to_string(when);
        testutil::TempDir dir, tmp;
        sh("cd " + dir.path() + " && echo old bam > out.bam && echo old bai > out.bam.bai && echo old stat > a.txt");
        const std::string before = snapshot(dir.path());
        auto r = testutil::run("cd " + dir.path() + " && ulimit -c 0 && TMPDIR=" + tmp.path() +
                               " strace -f -qq -o /dev/null -e trace=" + point.calls + " -e inject=" + point.calls +
                               ":signal=" + std::to_string(sig) + ":when=" + std::to_string(when) + " " + run);
        if (r.signal != sig) {
          EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
          EXPECT_GT(when, 1) << what << ": the run never made the call";
          break;
        }
        EXPECT_EQ(snapshot(dir.path()), before) << what << "\n" << r.err;
        EXPECT_EQ(sh("ls -A " + tmp.path()), "") << what;
        if (!point.every) break;
      }
    }
  }
}

// The moment of the commit: a signal then waits for it, and the run succeeds with every new file
// in place; a kill then leaves every name holding a whole file, the old one or the new one, and
// no old index beside new data.
TEST(InterruptedRun, TheCommitEndsAsItBeganWhateverArrivesMeanwhile) {
  if (testutil::run("strace -V").status != 0) GTEST_SKIP() << "no strace";
  const std::string run = kDriver + " -r " + kRef + " -i " + kBam + " --algo ReadWriter out.bam --algo AlignmentStat a.txt";
  testutil::TempDir dir;
  sh("cd " + dir.path() + " && " + run + " 2>/dev/null && mkdir new && mv out.bam out.bam.bai a.txt new/");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string what = strsignal(sig);
    sh("cd " + dir.path() + " && echo old bam > out.bam && echo old bai > out.bam.bai && echo old stat > a.txt");
    // The signal comes as the commit gives the first old file its second name.
    auto r = testutil::run("cd " + dir.path() + " && strace -f -qq -o /dev/null -e trace=link,linkat -e inject=link,linkat:signal=" +
                           std::to_string(sig) + ":when=1 " + run);
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
    for (const char* f : {"out.bam", "out.bam.bai", "a.txt"}) {
      EXPECT_EQ(sh("cmp " + dir.file(f) + " " + dir.file(std::string("new/") + f) + " && echo same"), "same\n")
          << what << ", " << f;
    }
    EXPECT_EQ(sh("ls -A " + dir.path()), "a.txt\nnew\nout.bam\nout.bam.bai\n") << what;
  }
  // A kill at any rename of the run: every name holds a whole file, the old one or the new one,
  // and an index is its own data's or absent, never the old index beside new data. Data and
  // index are two names, so the index is absent at two steps alone: the one between the old index
  // leaving its name (set aside in the unfinished directory) and the new data taking its own, and
  // the one after it, before the new index comes in. A crash there removes nothing: the second
  // names of the old files are in the unfinished directory, and a crash cannot tell which are the
  // only ones left.
  auto state = [&dir](const char* f) {
    const std::string file = dir.file(f), fresh = dir.file(std::string("new/") + f);
    return sh("if [ ! -e " + file + " ]; then echo none; elif grep -q '^old ' " + file + "; then echo old; elif cmp -s " +
              file + " " + fresh + "; then echo new; else echo torn; fi");
  };
  for (const int sig : {SIGKILL, SIGSEGV}) {
    std::string unindexed;  // the data beside no index, at each step that leaves it so
    for (int when = 1;; ++when) {
      ASSERT_LT(when, 40) << "the run was stopped at every rename";
      const std::string what = std::string(strsignal(sig)) + " at rename " + std::to_string(when);
      sh("cd " + dir.path() + " && rm -rf driver-unfinished.* && echo old bam > out.bam && echo old bai > out.bam.bai && "
         "echo old stat > a.txt");
      auto r = testutil::run("cd " + dir.path() + " && ulimit -c 0 && strace -f -qq -o /dev/null -e "
                             "trace=rename,renameat,renameat2 -e inject=rename,renameat,renameat2:signal=" +
                             std::to_string(sig) + ":when=" + std::to_string(when) + " " + run);
      const std::string bam = state("out.bam"), bai = state("out.bam.bai"), stat = state("a.txt");
      EXPECT_TRUE(bam == "old\n" || bam == "new\n") << what << ": out.bam " << bam;
      EXPECT_TRUE(stat == "old\n" || stat == "new\n") << what << ": a.txt " << stat;
      EXPECT_TRUE(bai == "none\n" || bai == bam) << what << ": out.bam " << bam << " beside out.bam.bai " << bai;
      if (bai == "none\n") {
        EXPECT_EQ(sh("cat " + dir.path() + "/driver-unfinished.*/kept.*/out.bam.bai"), "old bai\n") << what;
        unindexed += bam;
      }
      if (r.signal == sig) continue;
      // Past the last rename: the run ends as a whole.
      EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
      EXPECT_EQ(bam + bai + stat, "new\nnew\nnew\n") << what;
      break;
    }
    EXPECT_EQ(unindexed, "old\nnew\n") << strsignal(sig);
  }
}

TEST(InterruptedRun, AReaderThatGoesAwayEndsTheRunWithSigpipesStatusAndLeavesNothingBehind) {
  // Each stream is far larger than a pipe holds, so the driver is still writing when the reader
  // leaves: a BAM through the compressed-block writer into a FIFO (standard output takes no BAM,
  // whose index could not go beside it), a gVCF as text to standard output.
  // The writer that meets the closed pipe fails the run too, at the same time as the signal's
  // clean-up; the status is the signal's either way.
  struct Case {
    const char* algo;  // writes `output`, beside the regular outputs
    const char* output;
    const char* reader;  // before the driver's command line
    const char* status;  // after it: the driver's status and the reader of standard output
  } cases[] = {
      {"ReadWriter", "pipe.bam", "{ head -c 1 <pipe.bam >/dev/null & } && ", "; echo $?"},
      {"Haplotyper --emit_mode gvcf", "/dev/stdout", "", " | head -1 >/dev/null; echo ${PIPESTATUS[0]}"},
  };
  for (const Case& c : cases) {
    for (int t : {1, 4}) {
      const std::string what = std::string(c.algo) + " " + c.output + ", -t " + std::to_string(t);
      testutil::TempDir dir, tmp;
      sh("cd " + dir.path() + " && echo old bam > out.bam && echo old stat > a.txt && mkfifo pipe.bam");
      const std::string before = snapshot(dir.path());
      auto r = testutil::run("bash -c 'cd " + dir.path() + " && " + c.reader + "TMPDIR=" + tmp.path() + " " + kDriver +
                             " -t " + std::to_string(t) + " -r " + kRef + " -i " + kBam +
                             " --algo ReadWriter out.bam --algo AlignmentStat a.txt --algo " + c.algo + " " + c.output +
                             c.status + "'");
      EXPECT_EQ(r.out, "141\n") << what << "\n" << r.err;
      EXPECT_EQ(snapshot(dir.path()), before) << what << "\n" << r.err;
      EXPECT_EQ(sh("ls -A " + tmp.path()), "") << what;
    }
  }
}

// The descriptors of process `pid` and where each leads.
std::vector<std::pair<int, std::string>> descriptorsOf(pid_t pid) {
  std::vector<std::pair<int, std::string>> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (const struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char to[4096];
      const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), to, sizeof to - 1);
      fds.emplace_back(std::stoi(e->d_name), n < 0 ? std::string() : std::string(to, static_cast<size_t>(n)));
    }
    closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Whether process `pid` is gone (or a zombie that nobody has reaped yet, which runs no more).
bool processGone(pid_t pid) {
  const std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

// Whether any process of group `group` still runs (a zombie that nobody has reaped runs no more).
bool groupRuns(pid_t group) {
  bool runs = false;
  if (DIR* d = opendir("/proc")) {
    while (const struct dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string stat = testutil::readFile(std::string("/proc/") + e->d_name + "/stat");
      const size_t paren = stat.rfind(')');
      if (paren == std::string::npos) continue;
      char state = 0;
      int ppid = 0, pgrp = 0;
      if (sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group && state != 'Z') {
        runs = true;
      }
    }
    closedir(d);
  }
  return runs;
}

// A run stopped while its re-alignment command runs stops the command with it: a signal that the
// run catches is waited for, the command ending before the run; a crash or SIGKILL, which the run
// cannot wait through, takes the command's whole group along as the run ends. The command holds
// no descriptor of the run but its own input, output and standard error.
TEST(InterruptedRun, ARunStoppedDuringItsReAlignmentCommandStopsTheCommandToo) {
  const std::string sim = KORV_SV_PLANTED;
  std::vector<int> signals = {SIGTERM, SIGINT, SIGKILL};
  signals.insert(signals.end(), std::begin(kCrashSignals), std::end(kCrashSignals));
  for (int sig : signals) {
    const std::string what = strsignal(sig);
    const bool caught = sig == SIGTERM || sig == SIGINT;
    testutil::TempDir dir, tmp, logs;
    // The aligner notes its process, then waits to be stopped in place of aligning.
    sh("printf '#!/bin/sh\\necho $$ > " + logs.file("pid.tmp") + " && mv " + logs.file("pid.tmp") + " " +
       logs.file("pid") + "\\nexec sleep 60\\n' > " + logs.file("aligner.sh") + " && chmod +x " +
       logs.file("aligner.sh"));
    const std::string before = snapshot(dir.path());
    const pid_t pid = start("cd " + dir.path() + " && ulimit -c 0 && TMPDIR=" + tmp.path() + " exec " + kDriver +
                            " -t 2 -r " + sim + "/ref.fa -i " + sim + "/tumor.bam -i " + sim + "/normal.bam --algo Pairvex "
                            "--tumor_sample T --normal_sample N --sv_only --svtype INV --MinReadSupport 4 --sv_map_cmd " +
                            logs.file("aligner.sh") + " out.vcf.gz 2>" + logs.file("err"));
    ASSERT_GT(pid, 0) << what;
    bool ended = false;
    int status = 0;
    const bool begun = waitForFiles(pid, {logs.file("pid")}, &ended, &status);
    ASSERT_TRUE(begun) << what << "\n" << testutil::readFile(logs.file("err"));
    const pid_t aligner = std::stoi(testutil::readFile(logs.file("pid")));
    const pid_t group = getpgid(aligner);
    ASSERT_GT(group, 0) << what;
    // Its descriptors once it runs the command proper: the shell reading the script has one more,
    // and sleep opens its locale's files as it starts. Those go, where one of the run's would stay;
    // a minute at most, as a loaded machine may take seconds to get there.
    std::vector<std::pair<int, std::string>> fds;
    for (int i = 0; i < 6000; ++i) {
      if (testutil::readFile("/proc/" + std::to_string(aligner) + "/comm") == "sleep\n") {
        fds = descriptorsOf(aligner);
        if (fds.size() <= 3) break;
      }
      usleep(10000);
    }
    std::string shown;
    for (const auto& [fd, to] : fds) shown += std::to_string(fd) + " -> " + to + "\n";
    ASSERT_EQ(fds.size(), 3u) << what << "\n" << shown;
    EXPECT_NE(fds[0].second.find("_map_tmp.fq"), std::string::npos) << fds[0].second;
    EXPECT_NE(fds[1].second.find("_map_tmp.sam"), std::string::npos) << fds[1].second;
    EXPECT_EQ(fds[2].second, "/dev/null");

    kill(pid, sig);
    waitpid(pid, &status, 0);
    if (caught) {
      const bool stopped = processGone(aligner);
      if (!stopped) kill(aligner, SIGKILL);
      EXPECT_TRUE(stopped) << what;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << what << ": " << describeStatus(status);
    } else {
      // The group goes as the run is gone: a minute at most, which only a group left running takes.
      bool runs = true;
      for (int i = 0; i < 1200 && (runs = groupRuns(group)); ++i) usleep(50000);
      if (runs) kill(-group, SIGKILL);
      EXPECT_FALSE(runs) << what;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << what << ": " << describeStatus(status);
    }
    // What a kill leaves is said in the README: that run's unfinished directory.
    if (sig == SIGKILL) continue;
    EXPECT_EQ(snapshot(dir.path()), before) << what;
    EXPECT_EQ(sh("ls -A " + tmp.path()), "") << what;
  }
}

// The command's group never outlives its leader, whichever of them dies first: a kill -9 of the
// leader (which ps tells apart from the run by its own name) or of the shell that runs the
// aligner fails the run, and the aligner the shell started is stopped before the run has ended.
TEST(InterruptedRun, AKilledCommandLeaderOrShellTakesTheRestOfItsGroupAlong) {
  const std::string sim = KORV_SV_PLANTED;
  for (const std::string victim : {"leader", "shell"}) {
    testutil::TempDir dir, logs;
    // The shell notes itself and the aligner it started in the background, then waits for it.
    sh("printf '#!/bin/sh\\nsleep 60 &\\necho $$ $! > " + logs.file("pid.tmp") + " && mv " + logs.file("pid.tmp") + " " +
       logs.file("pid") + "\\nwait\\n' > " + logs.file("aligner.sh") + " && chmod +x " + logs.file("aligner.sh"));
    const pid_t pid = start("cd " + dir.path() + " && exec " + kDriver + " -t 2 -r " + sim + "/ref.fa -i " + sim +
                            "/tumor.bam -i " + sim + "/normal.bam --algo Pairvex --tumor_sample T --normal_sample N "
                            "--sv_only --svtype INV --MinReadSupport 4 --sv_map_cmd " + logs.file("aligner.sh") +
                            " out.vcf.gz 2>" + logs.file("err"));
    ASSERT_GT(pid, 0) << victim;
    bool ended = false;
    int status = 0;
    ASSERT_TRUE(waitForFiles(pid, {logs.file("pid")}, &ended, &status))
        << victim << "\n" << testutil::readFile(logs.file("err"));
    pid_t shell = 0, aligner = 0;
    ASSERT_EQ(sscanf(testutil::readFile(logs.file("pid")).c_str(), "%d %d", &shell, &aligner), 2) << victim;
    const pid_t leader = getpgid(shell);
    ASSERT_GT(leader, 0) << victim;
    ASSERT_NE(leader, pid) << victim;
    std::string cmdline = testutil::readFile("/proc/" + std::to_string(leader) + "/cmdline");
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), "driver-command-leader") << victim;
    EXPECT_EQ(testutil::readFile("/proc/" + std::to_string(leader) + "/comm"), "command-leader\n") << victim;
    kill(victim == "leader" ? leader : shell, SIGKILL);
    waitpid(pid, &status, 0);
    const bool stopped = processGone(aligner) && !groupRuns(leader);
    if (!stopped) kill(-leader, SIGKILL);
    EXPECT_TRUE(stopped) << victim;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << victim << ": " << describeStatus(status);
    // The shell that runs the command's text reports a killed child as its exit status 137.
    const std::string err = testutil::readFile(logs.file("err"));
    EXPECT_NE(err.find(victim == "leader" ? "' failed: killed by signal 9" : "' failed: exit status 137"),
              std::string::npos)
        << victim << "\n" << err;
    EXPECT_EQ(sh("ls -A " + dir.path()), "") << victim;
  }
}

}  // namespace
