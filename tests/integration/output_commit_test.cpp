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
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// The records of a bgzipped VCF (its lines but the header's); empty when it cannot be read.
std::string vcfRecords(const std::string& path) {
  std::string text, records;
  if (gzFile in = gzopen(path.c_str(), "rb")) {
    char buf[65536];
    for (int n; (n = gzread(in, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    gzclose(in);
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') records += line + "\n";
  }
  return records;
}

// A run of the driver with an I/O error injected into some calls of the commit.
struct FaultyRun {
  int status = -1;
  int injected = 0;  // how many of the errors came: the calls asked for may be fewer
  std::vector<std::string> states;  // what each output named holds: "none", "old", "new" or "torn"
  std::string err;
};

// Runs `run` in `dir`, each of `names` an old file first ("old NAME"), with `calls` (strace's
// system call list) failing with EIO at the invocations `when` (strace's when= syntax, counted
// per thread: the commit is the main thread's), on the path `only` alone when one is given. What
// each name holds afterwards is told against the whole new file in `fresh`; a VCF is new by its
// records (its header holds the time of its run), and an index is new when it gives the new
// records of the data beside it. Few processes are started: there are many runs.
FaultyRun runWithFaults(const std::string& dir, const std::string& fresh, const std::string& calls,
                        const std::string& when, const std::string& run, const std::vector<std::string>& names,
                        const std::string& only = "") {
  const testutil::TempDir logs;
  std::string script =
      "cd " + dir + " && for d in driver-unfinished.*; do [ ! -e \"$d\" ] || rm -rf \"$d\"; done; for f in";
  for (const std::string& name : names) script += " " + name;
  script += "; do echo old $f > $f; done; strace -f --seccomp-bpf -qq -o " + logs.file("trace") + " " +
            (only.empty() ? std::string() : "-P " + only + " ") + "-e trace=" + calls + " -e inject=" + calls +
            ":error=EIO:when=" + when + " " + run;
  const testutil::RunResult ran = testutil::run(script);
  FaultyRun r;
  r.status = ran.status;
  r.err = ran.err;
  const std::string trace = testutil::readFile(logs.file("trace"));
  for (size_t at = 0; (at = trace.find("(INJECTED)", at)) != std::string::npos; at += 10) ++r.injected;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    const std::string text = testutil::readFile(path);
    bool isNew;
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".vcf.gz") == 0) {
      isNew = vcfRecords(path) == vcfRecords(fresh + "/" + name);
    } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tbi") == 0) {
      const std::string data = name.substr(0, name.size() - 4);
      isNew = text.compare(0, 4, "old ") != 0 &&
              testutil::run("cd " + dir + " && tabix " + data + " chr1").out == vcfRecords(fresh + "/" + data);
    } else {
      isNew = text == testutil::readFile(fresh + "/" + name);
    }
    r.states.push_back(lstat(path.c_str(), &st) != 0 ? "none"
                       : text.compare(0, 4, "old ") == 0 ? "old"
                       : isNew ? "new" : "torn");
  }
  return r;
}

TEST(OutputCommit, AnOutputTheRunCannotWriteIsRefusedAtSetUp) {
  struct Case {
    std::string what;
    std::string command;  // run in a directory holding t.table, kept.txt, _0, _1 and _2
    std::string message;
  };
  std::vector<Case> cases = {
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
      // A prefix names files beside it, which neither standard output nor a device can take.
      {"REri to the prefix /dev/stdout", kRun + " --algo REri /dev/stdout",
       "REri: cannot write to standard output (\"/dev/stdout\"), the output is the prefix of several evidence files"},
      {"REri to the prefix /dev/null", kRun + " --algo REri /dev/null",
       "REri: cannot write to /dev/null, which is no regular file: the output is the prefix of several evidence files"},
      {"ReadWriter --output_format BAM to an empty name", kRun + " --algo ReadWriter --output_format BAM ''",
       "ReadWriter: missing output file: the output name is empty"},
  };
  // An output name left empty (an unset shell variable) is a missing one: written, its parts
  // would take the names _0, _1, ... in the working directory.
  for (const char* algo :
       {"ReadWriter", "Realigner", "Dedup", "RNASplitReadsAtJunction", "LocusCollector", "QualCal", "ZUviv"}) {
    cases.push_back({std::string(algo) + " to an empty name", kRun + " --algo " + algo + " ''",
                     std::string(algo) + ": missing output file: the output name is empty"});
  }
  for (const Case& c : cases) {
    testutil::TempDir dir;
    sh("cd " + dir.path() + " && echo old table > t.table && echo kept > kept.txt && for f in _0 _1 _2; do echo $f > $f; done");
    const std::string before = snapshot(dir.path());
    auto r = testutil::run("cd " + dir.path() + " && " + c.command);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(snapshot(dir.path()), before) << c.what;
    EXPECT_EQ(sh("ls -A /dev | grep -E '^(stdout|null)[.]' || true"), "") << c.what;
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

// An output named by a link: a .csi or .bai beside the link, where readers of the link look, would
// answer their queries about the new data from the old; it goes as one beside the file itself does.
TEST(OutputCommit, AStaleIndexBesideALinkGoesWithTheOldData) {
  testutil::TempDir dir;
  sh("cd " + dir.path() + " && mkdir real && ln -s real/y.bam out.bam && ln -s real/h.vcf.gz out.vcf.gz && "
     "echo old > real/y.bam && echo old > real/h.vcf.gz && "
     "for f in out.bam.csi out.bai out.vcf.gz.csi real/y.bam.csi real/y.bai real/h.vcf.gz.csi; do echo stale > $f; "
     "done");
  auto r = testutil::run("cd " + dir.path() + " && " + kRun + " --algo ReadWriter out.bam --algo Haplotyper out.vcf.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("ls -A " + dir.path()), "out.bam\nout.vcf.gz\nreal\n");
  EXPECT_EQ(sh("ls -A " + dir.file("real")), "h.vcf.gz\nh.vcf.gz.tbi\ny.bam\ny.bam.bai\n");
  EXPECT_EQ(sh("samtools view -c " + dir.file("real/y.bam") + " chr1"), sh("samtools view -c " + kBam + " chr1"));
  EXPECT_EQ(sh("tabix " + dir.file("real/h.vcf.gz") + " chr1 | wc -l"),
            sh("bcftools view -H " + dir.file("out.vcf.gz") + " | awk '$1==\"chr1\"' | wc -l"));
}

// A stale index made while the run waits for its lock (another run moving its outputs into the
// same directory), beside the data or beside a link that names it, goes with the old data too: the
// commit looks for stale indexes once it holds its locks.
TEST(OutputCommit, AStaleIndexMadeWhileTheRunWaitsForItsLockGoesToo) {
  const struct {
    const char* output;  // written by ReadWriter; out.bam leads to real/y.bam
    const char* stale;
  } cases[] = {{"real/y.bam", "real/y.bam.csi"}, {"out.bam", "out.bam.csi"}};
  for (const auto& c : cases) {
    testutil::TempDir dir, logs;
    sh("cd " + dir.path() + " && mkdir real && ln -s real/y.bam out.bam && echo old > real/y.bam && "
       "touch real/driver-unfinished.lock");
    // The holder keeps the lock until the stale index is there.
    auto r = testutil::run(
        "cd " + dir.path() + " && { flock real/driver-unfinished.lock sh -c 'while [ ! -e " + logs.file("go") +
        " ]; do sleep 0.05; done' & } && while flock -n real/driver-unfinished.lock true; do sleep 0.05; done && "
        "{ " + kRun + " --algo ReadWriter " + c.output + " 2>" + logs.file("err") + " & } && pid=$! && "
        "for i in $(seq 1200); do grep -q '^Waiting for' " + logs.file("err") + " && break; sleep 0.05; done; "
        "echo stale > " + c.stale + "; touch " + logs.file("go") + "; wait $pid");
    ASSERT_EQ(r.status, 0) << c.output << "\n" << testutil::readFile(logs.file("err"));
    EXPECT_NE(testutil::readFile(logs.file("err")).find("Waiting for"), std::string::npos) << c.output;
    EXPECT_EQ(sh("cd " + dir.path() + " && ls -A . real"),
              ".:\nout.bam\nreal\n\nreal:\ndriver-unfinished.lock\ny.bam\ny.bam.bai\n")
        << c.output;
    EXPECT_EQ(sh("samtools view -c " + dir.file("real/y.bam") + " chr1"), sh("samtools view -c " + kBam + " chr1"));
  }
}

// An output named by a link (o/l.* -> ../t/x.*) whose index beside the link is kept in step,
// while the run waits for o/'s lock: an index made meanwhile on the old data, beside the link,
// takes the new one, for a BAM, a CRAM and a bgzip'd VCF alike; and a link replaced meanwhile by
// a BAM of the user's with its own index fails the commit with nothing replaced, the user's
// index untouched. What the run keeps in step is decided under its locks.
TEST(OutputCommit, TheIndexesKeptInStepBesideALinkAreJudgedUnderTheLocks) {
  const std::string oldVcf =
      "printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=60000>\\n##contig=<ID=chr2,length=40000>\\n"
      "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\nchr2\\t100\\t.\\tA\\tC\\t50\\tPASS\\t.\\n' | bgzip > t/x.vcf.gz";
  const struct Case {
    const char* what;
    const char* output;  // o/l.<extension> -> ../t/x.<extension>
    std::string old;     // makes the old t/x.*, which holds no read or record on chr1
    std::string algo;
    std::string meanwhile;  // done while the run waits for o/'s lock
    std::string count;      // counts what o/l.* answers for chr1, once the run is over
    bool refused;
  } cases[] = {
      {"a BAM indexed meanwhile", "l.bam", "samtools view -b -o t/x.bam " + kBam + " chr2", "ReadWriter",
       "samtools index o/l.bam", "samtools view -c o/l.bam chr1", false},
      {"a CRAM indexed meanwhile", "l.cram", "samtools view -C -T " + kRef + " -o t/x.cram " + kBam + " chr2",
       "ReadWriter", "samtools index o/l.cram", "samtools view -c -T " + kRef + " o/l.cram chr1", false},
      {"a VCF indexed meanwhile", "l.vcf.gz", oldVcf, "Haplotyper", "tabix -p vcf o/l.vcf.gz",
       "tabix o/l.vcf.gz chr1 | wc -l", false},
      {"a link replaced by a BAM with its own index", "l.bam",
       "samtools view -b -o t/x.bam " + kBam + " chr2 && samtools index t/x.bam && cp t/x.bam.bai o/l.bam.bai",
       "ReadWriter", "rm o/l.bam o/l.bam.bai && samtools view -b -o o/l.bam " + kBam + " chr2 && samtools index o/l.bam",
       "samtools view -c o/l.bam chr1", true},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir, logs;
    const std::string ext = std::string(c.output).substr(1);
    sh("cd " + dir.path() + " && mkdir o t && " + c.old + " && ln -s ../t/x" + ext + " o/" + c.output +
       " && touch o/driver-unfinished.lock");
    // The holder keeps o/'s lock until the change is made.
    auto r = testutil::run(
        "cd " + dir.path() + " && { flock o/driver-unfinished.lock sh -c 'while [ ! -e " + logs.file("go") +
        " ]; do sleep 0.05; done' & } && while flock -n o/driver-unfinished.lock true; do sleep 0.05; done && "
        "{ " + kRun + " --algo " + c.algo + " o/" + c.output + " 2>" + logs.file("err") + " & } && pid=$! && "
        "for i in $(seq 1200); do grep -q '^Waiting for' " + logs.file("err") + " && break; sleep 0.05; done; " +
        c.meanwhile + " && md5sum o/l* t/x* > " + logs.file("meanwhile") + "; touch " + logs.file("go") +
        "; wait $pid");
    const std::string err = testutil::readFile(logs.file("err"));
    ASSERT_NE(err.find("Waiting for"), std::string::npos) << c.what << "\n" << err;
    if (c.refused) {
      EXPECT_EQ(r.status, 255) << c.what << "\n" << err;
      EXPECT_NE(err.find("Failed to put o/l.bam in place: it leads to " + dir.file("o/l.bam") +
                         " now, no longer to " + dir.file("t/x.bam")),
                std::string::npos)
          << c.what << "\n" << err;
      EXPECT_NE(err.find("; no output was replaced"), std::string::npos) << c.what << "\n" << err;
      EXPECT_EQ(sh("cd " + dir.path() + " && md5sum o/l* t/x*"), testutil::readFile(logs.file("meanwhile"))) << c.what;
      EXPECT_EQ(sh(std::string("cd ") + dir.path() + " && " + c.count), "0\n") << c.what;
      EXPECT_EQ(sh("cd " + dir.path() + " && ls -A o t"),
                "o:\ndriver-unfinished.lock\nl.bam\nl.bam.bai\n\nt:\nx.bam\nx.bam.bai\n")
          << c.what;
      continue;
    }
    EXPECT_EQ(r.status, 0) << c.what << "\n" << err;
    // The new data answers for chr1 through the link, with the index beside it.
    const std::string counted = sh(std::string("cd ") + dir.path() + " && " + c.count);
    EXPECT_NE(counted, "0\n") << c.what;
    const std::string scanned =
        ext == ".vcf.gz" ? sh("bcftools view -H " + dir.file("t/x.vcf.gz") + " | awk '$1==\"chr1\"' | wc -l")
                         : sh("samtools view -c " + kBam + " chr1");
    EXPECT_EQ(counted, scanned) << c.what;
    EXPECT_EQ(sh("cd " + dir.path() + " && cmp o/l" + ext + (ext == ".vcf.gz" ? ".tbi" : ext == ".bam" ? ".bai" : ".crai") +
                 " t/x" + ext + (ext == ".vcf.gz" ? ".tbi" : ext == ".bam" ? ".bai" : ".crai") + " && echo same"),
              "same\n")
        << c.what;
  }
}

// A run sweeps an old index only under the names readers look for an index of the data it
// replaces: beside the user's own x.bam, y.cram and h.vcf.gz, outputs o/x (a table), o/y (a
// prefix) and o/h.vcf (plain VCF) leave their indexes alone, however the names meet; data it does
// replace loses its old CSI index named in place of its extension (x.csi, y.csi, h.vcf.csi),
// which samtools, tabix and bcftools would take before the new index. An input under an index
// name of an output is refused at set-up, named.
TEST(OutputCommit, OnlyTheIndexesOfTheDataARunReplacesGoWithIt) {
  testutil::TempDir dir;
  // The old data of p/ holds chr2 only, so that its indexes answer no chr1 query. CRAM has no CSI
  // of its own: a CSI left under its name (here the BAM's) is what htslib still opens first.
  const std::string vcf = "printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=60000>\\n##contig=<ID=chr2,"
                          "length=40000>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n";
  const std::string record = "\\t100\\t.\\tA\\tC\\t50\\tPASS\\t.\\n";
  sh("cd " + dir.path() + " && mkdir o p && samtools view -b -o o/x.bam " + kBam + " && samtools index o/x.bam "
     "o/x.bai && samtools view -C -T " + kRef + " -o o/y.cram " + kBam + " && samtools index o/y.cram o/y.crai && " +
     vcf + "chr1" + record + "chr2" + record + "' | bgzip > o/h.vcf.gz && tabix -C -p vcf o/h.vcf.gz && "
     "mv o/h.vcf.gz.csi o/h.vcf.csi && samtools view -b -o p/x.bam " + kBam + " chr2 && samtools index -c p/x.bam && "
     "mv p/x.bam.csi p/x.csi && samtools view -C -T " + kRef + " -o p/y.cram p/x.bam && cp p/x.csi p/y.csi && " +
     vcf + "chr2" + record + "' | bgzip > p/h.vcf.gz && tabix -C -p vcf p/h.vcf.gz && mv p/h.vcf.gz.csi p/h.vcf.csi");
  const std::string users = sh("cd " + dir.path() + " && md5sum o/x.bam o/x.bai o/y.cram o/y.crai o/h.vcf.gz o/h.vcf.csi");
  auto r = testutil::run("cd " + dir.path() + " && " + kRun + " --algo AlignmentStat o/x --algo CoverageMetrics o/y "
                         "--algo Haplotyper o/h.vcf --algo ReadWriter p/x.bam --algo ReadWriter p/y.cram "
                         "--algo Haplotyper p/h.vcf.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("cd " + dir.path() + " && md5sum o/x.bam o/x.bai o/y.cram o/y.crai o/h.vcf.gz o/h.vcf.csi"), users);
  const std::string chr1 = sh("samtools view -c " + kBam + " chr1");
  EXPECT_EQ(sh("cd " + dir.path() + " && samtools view -c o/x.bam chr1 && samtools view -c -T " + kRef + " o/y.cram chr1"),
            chr1 + chr1);
  EXPECT_EQ(sh("cd " + dir.path() + " && tabix o/h.vcf.gz chr1 | wc -l"), "1\n");
  EXPECT_EQ(sh("ls -A " + dir.file("p")), "h.vcf.gz\nh.vcf.gz.tbi\nx.bam\nx.bam.bai\ny.cram\ny.cram.bai\ny.cram.crai\n");
  EXPECT_EQ(sh("cd " + dir.path() + " && samtools view -c p/x.bam chr1 && samtools view -c -T " + kRef +
               " p/y.cram chr1"),
            chr1 + chr1);
  const std::string records = sh("cd " + dir.path() + " && bcftools view -H p/h.vcf.gz | awk '$1==\"chr1\"' | wc -l");
  EXPECT_NE(records, "0\n");
  EXPECT_EQ(sh("cd " + dir.path() + " && tabix p/h.vcf.gz chr1 | wc -l && bcftools view -H -r chr1 p/h.vcf.gz | wc -l"),
            records + records);

  // An interval list named as the output's index would be, readers' name for it.
  sh("cd " + dir.path() + " && printf 'chr1\\t0\\t2000\\n' > p/x.bai");
  const std::string before = snapshot(dir.path());
  r = testutil::run("cd " + dir.path() + " && " + kRun + " --interval p/x.bai --algo ReadWriter p/x.bam");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("ReadWriter: the input p/x.bai has a name that readers take for an index of the output p/x.bam, "
                       "which the run would remove with the old data: name the output otherwise, or move the input"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(snapshot(dir.path()), before);
}

// An output never overwrites nor sweeps away the index of other data beside it that the run
// neither reads nor writes, and a run never writes an index where readers of its other output
// look (Picard takes x.bai for the index of x.bam before x.bam.bai): such layouts are refused at
// set-up with nothing written, as are inputs under a name of an index the run writes. A plain
// file beside an output's stale Picard index is no data of that index, which goes as before.
TEST(OutputCommit, TheIndexOfOtherDataBesideAnOutputIsNeverTouched) {
  testutil::TempDir dir;
  sh("cd " + dir.path() + " && mkdir o && samtools view -b -o o/s.bam " + kBam + " chr2 && samtools index o/s.bam "
     "o/s.bai && samtools view -b -o o/y.bam " + kBam + " chr2 && samtools index -c o/y.bam o/y.csi && "
     "printf '##fileformat=VCFv4.2\n##contig=<ID=chr1,length=60000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\t"
     "FILTER\tINFO\nchr1\t100\t.\tA\tC\t50\tPASS\t.\n' | bgzip > o/x.gz && tabix -C -p vcf o/x.gz && "
     "mv o/x.gz.csi o/x.csi && cp o/s.bam o/z.bam && printf 'chr1\t0\t2000\n' > o/c.cram.bai");
  const std::string chr2 = sh("samtools view -c " + kBam + " chr2");
  ASSERT_EQ(sh("samtools view -c " + dir.file("o/s.bam") + " chr2"), chr2);
  struct Case {
    const char* what;
    std::string args, message;
  } cases[] = {
      {"a BAM output without extension beside x.bam and its Picard index", "--algo ReadWriter o/s",
       "ReadWriter: the output o/s would overwrite o/s.bai, which readers take for an index of o/s.bam, a file the "
       "run neither reads nor writes: move that file with its index, or name the output otherwise"},
      {"a CRAM output beside a BAM and its CSI", "--algo ReadWriter o/y.cram",
       "ReadWriter: the output o/y.cram would remove o/y.csi, which readers take for an index of o/y.bam"},
      {"a BAM output beside bgzip'd data and its CSI", "--algo ReadWriter o/x.bam",
       "ReadWriter: the output o/x.bam would remove o/x.csi, which readers take for an index of o/x.gz"},
      {"a BAM output without extension beside a BAM without Picard's index", "--algo ReadWriter o/z",
       "ReadWriter: the output o/z would write o/z.bai, which readers take for an index of o/z.bam"},
      {"two outputs, x and x.bam", "--algo ReadWriter o/n --algo ReadWriter o/n.bam",
       "ReadWriter: output o/n.bam cannot be written with the output o/n of ReadWriter: the index o/n.bai that the "
       "run writes for o/n is where readers look for an index of o/n.bam: name one of them otherwise"},
      {"an input named as the BAI a CRAM output gets", "--interval o/c.cram.bai --algo ReadWriter o/c.cram",
       "ReadWriter: the input o/c.cram.bai has the name of the index o/c.cram.bai that the run writes for the output "
       "o/c.cram: name the output otherwise, or move the input"},
  };
  const std::string before = snapshot(dir.path());
  for (const Case& c : cases) {
    auto r = testutil::run("cd " + dir.path() + " && " + kRun + " " + c.args);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << c.what;
  }
  EXPECT_EQ(sh("samtools view -c " + dir.file("o/s.bam") + " chr2"), chr2);

  // Picard's index of an earlier t.bam beside a plain log of the same stem goes with the old data.
  sh("cd " + dir.path() + " && cp o/s.bam o/t.bam && cp o/s.bai o/t.bai && echo log > o/t.log");
  auto r = testutil::run("cd " + dir.path() + " && " + kRun + " --algo ReadWriter o/t.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("cd " + dir.path() + " && ls o/t.* && cat o/t.log"), "o/t.bam\no/t.bam.bai\no/t.log\nlog\n");
  EXPECT_EQ(sh("samtools view -c " + dir.file("o/t.bam") + " chr1"), sh("samtools view -c " + kBam + " chr1"));
}

// Which data a name is the index of is judged by what readers open: each tries its names in its
// order (htslib x.bam.csi, x.csi, x.bam.bai, x.bai; Picard x.bai first) and opens the first that
// exists, through links. An index name that is a link leading to the index of other data, or a
// dangling link where the run would write that data's index, is refused at set-up as a file there
// is, nothing written; an index of a backup's own name (x.bam.bak.bai) keeps x.bam.bai the run's.
// Afterwards samtools and tabix read every file through its own index.
TEST(OutputCommit, AnIndexNameIsJudgedByWhatReadersOpenLinkOrNot) {
  const std::string chr2 = sh("samtools view -c " + kBam + " chr2");
  const std::string vcf = "printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=60000>\\n##contig=<ID=chr2,"
                          "length=40000>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n"
                          "chr2\\t100\\t.\\tA\\tC\\t50\\tPASS\\t.\\n' | bgzip > ";
  const std::string bam = "samtools view -b " + kBam + " chr2 -o ";
  const std::string cram = "samtools view -C -T " + kRef + " " + kBam + " chr2 -o ";
  struct Case {
    const char* what;
    std::string layout, args;
    std::string message;  // empty: the run writes its outputs
    std::string read, expected;  // a reading of the user's data afterwards, run in the directory
  } cases[] = {
      {"a link that is the only index of x.bam, where the run writes the index of x", bam + "o/s.bam && "
       "samtools index o/s.bam keep/s.bam.bai && ln -s ../keep/s.bam.bai o/s.bai", "--algo ReadWriter o/s",
       "ReadWriter: the output o/s would overwrite o/s.bai, which readers take for an index of o/s.bam, a file the run "
       "neither reads nor writes", "samtools view -c o/s.bam chr2", chr2},
      {"Picard's name of the index of x.bam, a link to x.bam.bai", bam + "o/s.bam && samtools index o/s.bam && "
       "ln -s s.bam.bai o/s.bai", "--algo ReadWriter o/s",
       "ReadWriter: the output o/s would overwrite o/s.bai, which readers take for an index of o/s.bam",
       "samtools view -c o/s.bam chr2", chr2},
      {"a CSI link of y.bam beside a CRAM output y.cram", bam + "o/y.bam && samtools index -c o/y.bam keep/y.csi && "
       "ln -s ../keep/y.csi o/y.csi", "--algo ReadWriter o/y.cram",
       "ReadWriter: the output o/y.cram would remove o/y.csi, which readers take for an index of o/y.bam",
       "samtools view -c o/y.bam chr2", chr2},
      {"Picard's name of the index of r.cram, a link, beside a CRAM output r", cram + "o/r.cram && "
       "samtools index o/r.cram && ln -s r.cram.crai o/r.crai", "--algo ReadWriter --output_format CRAM o/r",
       "ReadWriter: the output o/r would overwrite o/r.crai, which readers take for an index of o/r.cram",
       "samtools view -c -T " + kRef + " o/r.cram chr2 && readlink o/r.crai", chr2 + "r.cram.crai\n"},
      {"a dangling link beside a BAM without an index", bam + "o/s.bam && ln -s ../keep/gone.bai o/s.bai",
       "--algo ReadWriter o/s",
       "ReadWriter: the output o/s would write o/s.bai, which readers take for an index of o/s.bam",
       "samtools view -c o/s.bam && readlink o/s.bai", chr2 + "../keep/gone.bai\n"},
      {"a backup with its own index beside a re-run of its output", "cp " + kBam + " o/x.bam && samtools index "
       "o/x.bam && " + bam + "o/x.bam.bak && samtools index o/x.bam.bak", "--algo ReadWriter o/x.bam", "",
       "samtools view -c o/x.bam.bak chr2 && samtools view -c o/x.bam chr2 && ls o", chr2 + chr2 +
       "x.bam\nx.bam.bai\nx.bam.bak\nx.bam.bak.bai\n"},
      {"a backup with its own index and a first run", bam + "o/x.bam.bak && samtools index o/x.bam.bak",
       "--algo ReadWriter o/x.bam", "", "samtools view -c o/x.bam.bak chr2 && samtools view -c o/x.bam chr2",
       chr2 + chr2},
      {"a VCF backup with its own tabix index beside a re-run of its output", vcf + "o/h.vcf.gz.orig && tabix -p vcf "
       "o/h.vcf.gz.orig && cp o/h.vcf.gz.orig o/h.vcf.gz && tabix -p vcf o/h.vcf.gz",
       "--interval chr1:1-3000 --algo Haplotyper o/h.vcf.gz", "", "tabix o/h.vcf.gz.orig chr2 | cut -f2 && "
       "tabix o/h.vcf.gz chr2 | wc -l", "100\n0\n"},
      {"a CRAM backup with its own CRAI", cram + "o/y.cram.bak && samtools index o/y.cram.bak",
       "--algo ReadWriter o/y.cram", "", "samtools view -c -T " + kRef + " o/y.cram.bak chr2 && samtools view -c -T " +
       kRef + " o/y.cram chr2", chr2 + chr2},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    sh("cd " + dir.path() + " && mkdir o keep && " + c.layout);
    const std::string before = snapshot(dir.path());
    auto r = testutil::run("cd " + dir.path() + " && " + kRun + " " + c.args);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
      EXPECT_EQ(snapshot(dir.path()), before) << c.what;
    }
    EXPECT_EQ(testutil::run("cd " + dir.path() + " && " + c.read).out, c.expected) << c.what;
  }
}

// Two runs whose names cross (o/s.bam and o/s: x.bai is Picard's index of x.bam), or a user who
// bgzips o/x.gz and indexes it as o/x.csi while a run writes o/x.bam: each alone is refused at
// set-up, and a run whose set-up passed before the other's files came checks again at its commit,
// under the lock, and fails replacing nothing. Run A is held before it writes by a FIFO output
// that nobody reads yet, once its set-up is done (its run log printed); B runs whole meanwhile.
TEST(OutputCommit, ACommitThatWouldTakeAnotherFilesIndexFailsReplacingNothing) {
  const std::string chr2 = sh("samtools view -c " + kBam + " chr2");
  struct Case {
    const char* a;  // run A's output, written by ReadWriter
    std::string b;  // what happens while A is held
    std::string message, read, expected;
  } cases[] = {
      {"o/s.bam", kRun + " --algo ReadWriter o/s",
       "ReadWriter: the output o/s.bam would remove o/s.bai, which readers take for an index of o/s, a file the run "
       "neither reads nor writes: move that file with its index, or name the output otherwise; no output was replaced",
       "samtools view -c o/s chr2", chr2},
      {"o/s", kRun + " --algo ReadWriter o/s.bam",
       "ReadWriter: the output o/s would write o/s.bai, which readers take for an index of o/s.bam, a file the run "
       "neither reads nor writes", "samtools view -c o/s.bam chr2", chr2},
      {"o/x.bam", "printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=60000>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\t"
       "QUAL\\tFILTER\\tINFO\\nchr1\\t100\\t.\\tA\\tC\\t50\\tPASS\\t.\\n' | bgzip > o/x.gz && tabix -C -p vcf o/x.gz && "
       "mv o/x.gz.csi o/x.csi",
       "ReadWriter: the output o/x.bam would remove o/x.csi, which readers take for an index of o/x.gz",
       "tabix o/x.gz chr1 | cut -f2", "100\n"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir, logs;
    sh("cd " + dir.path() + " && mkdir o && mkfifo " + logs.file("stall.bam"));
    const std::string filesOfO = "cd o && find . -mindepth 1 -not -path './driver-unfinished*' | LC_ALL=C sort | "
                                 "while read -r f; do if [ -f \"$f\" ]; then echo \"$f $(md5sum < \"$f\")\"; else "
                                 "echo \"$f\"; fi; done";
    auto r = testutil::run(
        "cd " + dir.path() + " && { " + kRun + " --algo ReadWriter " + c.a + " --algo ReadWriter " +
        logs.file("stall.bam") + " 2>" + logs.file("errA") + " & } && a=$! && for i in $(seq 1200); do grep -q "
        "'^reads: ' " + logs.file("errA") + " && break; sleep 0.05; done && { " + c.b + "; } 2>" + logs.file("errB") +
        " && (" + filesOfO + ") >" + logs.file("afterB") + " && { cat " + logs.file("stall.bam") +
        " >/dev/null & } && wait $a");
    const std::string err = testutil::readFile(logs.file("errA"));
    EXPECT_EQ(r.status, 255) << c.a << "\n" << err << testutil::readFile(logs.file("errB"));
    EXPECT_NE(err.find(c.message), std::string::npos) << c.a << "\n" << err;
    EXPECT_EQ(snapshot(dir.file("o")), testutil::readFile(logs.file("afterB"))) << c.a;
    EXPECT_EQ(testutil::run("cd " + dir.path() + " && " + c.read).out, c.expected) << c.a;
    // Alone, after the other, the same run is refused at set-up.
    const std::string before = snapshot(dir.path());
    r = testutil::run("cd " + dir.path() + " && " + kRun + " --algo ReadWriter " + c.a);
    EXPECT_EQ(r.status, 1) << c.a << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message.substr(0, c.message.find(';'))), std::string::npos) << c.a << "\n" << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << c.a;
  }
}

// The part of a split has its data sealed once complete: its index is never older than it, so
// that neither samtools nor this system warns of an outdated index on a fresh part.
TEST(OutputCommit, APartsIndexIsNeverOlderThanItsSealedData) {
  testutil::TempDir dir;
  for (int round = 0; round < 3; ++round) {
    auto r = testutil::run("cd " + dir.path() + " && " + kRun + " --shard chr1:1-30000 --algo ReadWriter part.bam "
                           "--algo Haplotyper part.vcf.gz --algo Haplotyper part.vcf");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* pair : {"part.bam part.bam.bai", "part.vcf.gz part.vcf.gz.tbi", "part.vcf part.vcf.idx"}) {
      // Modification times to the nanosecond: the index's is the later or the same.
      EXPECT_EQ(sh("cd " + dir.path() + " && stat -c %.9Y " + pair + " | sort -c -g && echo ordered"), "ordered\n")
          << pair << " round " << round;
    }
    const auto view = testutil::run("cd " + dir.path() + " && samtools view -c part.bam chr1:1-30000");
    EXPECT_EQ(view.err, "") << round;
  }
}

// An output named by a link (latest.bam -> runs/v2.bam) whose index name is a link too, left from
// when it led to other data (latest.bam.bai -> runs/v1.bam.bai): that link goes as a name, and
// the index it led to, which the run was not given, stays the index of its own data.
TEST(OutputCommit, AnIndexLinkBesideALinkedOutputGoesAndIsNeverWrittenThrough) {
  testutil::TempDir dir;
  sh("cd " + dir.path() + " && mkdir runs && cp " + kBam + " runs/v1.bam && samtools index runs/v1.bam && "
     "printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=60000>\\n##contig=<ID=chr2,length=40000>\\n"
     "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\nchr2\\t100\\t.\\tA\\tC\\t50\\tPASS\\t.\\n' | "
     "bgzip > runs/v1.vcf.gz && tabix -p vcf runs/v1.vcf.gz && ln -s runs/v2.bam latest.bam && "
     "ln -s runs/v1.bam.bai latest.bam.bai && ln -s runs/v2.vcf.gz calls.vcf.gz && "
     "ln -s runs/v1.vcf.gz.tbi calls.vcf.gz.tbi");
  const std::string v1 = sh("cd " + dir.path() + " && md5sum runs/v1.*");
  auto r = testutil::run("cd " + dir.path() + " && " + kRun +
                         " --interval chr1 --algo ReadWriter latest.bam --algo Haplotyper calls.vcf.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("cd " + dir.path() + " && md5sum runs/v1.*"), v1);
  EXPECT_EQ(sh("samtools view -c " + dir.file("runs/v1.bam") + " chr2"), sh("samtools view -c " + kBam + " chr2"));
  EXPECT_EQ(sh("tabix " + dir.file("runs/v1.vcf.gz") + " chr2 | wc -l"), "1\n");
  EXPECT_EQ(sh("ls -A " + dir.path()), "calls.vcf.gz\nlatest.bam\nruns\n");
  EXPECT_EQ(sh("ls -A " + dir.file("runs")),
            "v1.bam\nv1.bam.bai\nv1.vcf.gz\nv1.vcf.gz.tbi\nv2.bam\nv2.bam.bai\nv2.vcf.gz\nv2.vcf.gz.tbi\n");
  EXPECT_EQ(sh("samtools view -c " + dir.file("runs/v2.bam") + " chr1"), sh("samtools view -c " + kBam + " chr1"));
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

// A write error that the file system reports only when the file is closed (a network file
// system's failed write-back: EIO, ENOSPC, EDQUOT) fails the run and replaces nothing, for a
// plain VCF, a plain gVCF, a part file of one, a plain score file and the seal of a part of a
// split alike. The run is held before it writes by a FIFO output that nobody reads yet, while
// strace attaches to inject the error into the close of the staged file, whose name is known
// only then.
TEST(OutputCommit, AWriteErrorReportedAtCloseFailsTheRun) {
  if (testutil::run("sleep 0.3 & strace -qq -o /dev/null -e trace=none -p $!").status != 0) {
    GTEST_SKIP() << "strace cannot attach to a running process here";
  }
  struct Case {
    const char* args;
    const char* staged;  // the files, under out/driver-unfinished.*, whose close fails
    const char* when;    // which of their closes: all, or the second (the seal after the writer's)
    const char* message;
  } cases[] = {
      {"--algo Haplotyper out/h.vcf", "h.vcf", "", "Haplotyper: failed to close output file out/h.vcf, Input/output error"},
      {"--algo Haplotyper --emit_mode gvcf out/h.g.vcf", "h.g.vcf", "",
       "Haplotyper: failed to close output file out/h.g.vcf, Input/output error"},
      {"--algo Haplotyper out/h.vcf", ".parts/h.vcf_{0,1,2,3}", "", "Haplotyper: failed to close output file out/h.vcf"},
      {"--algo LocusCollector out/score.txt", "score.txt", "",
       "failed to close output file out/score.txt, Input/output error"},
      {"--shard chr1:1-30000 --algo Haplotyper out/h.vcf", "h.vcf", ":when=2", "cannot write out/h.vcf, Input/output error"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir, logs;
    sh("cd " + dir.path() + " && mkdir out && echo old > out/h.vcf && echo old > out/score.txt && mkfifo " +
       logs.file("stall.bam"));
    const std::string before = snapshot(dir.path());
    auto r = testutil::run(
        "bash -c 'cd " + dir.path() + " && { " + kRun + " " + c.args + " --algo ReadWriter " + logs.file("stall.bam") +
        " 2>" + logs.file("err") + " & } && pid=$! && for i in $(seq 1200); do "
        "s=$(ls -d $PWD/out/driver-unfinished.* 2>/dev/null) && break; sleep 0.05; done && paths=$(for f in $s/" +
        c.staged + "; do echo -P $f; done) && { strace -f -qq -o /dev/null -p $pid $paths -e trace=close "
        "-e inject=close:error=EIO" + c.when + " & } && for i in $(seq 1200); do grep -h TracerPid "
        "/proc/$pid/task/*/status | grep -qx TracerPid:.0 || break; sleep 0.05; done && { cat " +
        logs.file("stall.bam") + " >/dev/null & } && wait $pid'");
    const std::string err = testutil::readFile(logs.file("err"));
    EXPECT_EQ(r.status, 255) << c.args << " " << c.staged << "\n" << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.args << " " << c.staged << "\n" << err;
    EXPECT_EQ(snapshot(dir.path()), before) << c.args << " " << c.staged;
  }
}

// A file the run finished (an index, a CoverageMetrics summary) that someone removes before the
// commit, here while the run waits for another run's lock, fails the run: the new data would
// otherwise go in without it, or beside the old one.
TEST(OutputCommit, AFinishedFileRemovedBeforeTheCommitFailsTheRun) {
  for (const char* removed : {"x.bam.bai", "h.vcf.gz.tbi", "c.cram.crai", "cov.sample_summary"}) {
    testutil::TempDir dir, logs;
    sh("cd " + dir.path() + " && mkdir out && touch out/driver-unfinished.lock && for f in x.bam x.bam.bai h.vcf.gz "
       "h.vcf.gz.tbi c.cram c.cram.crai cov cov.sample_summary; do echo old $f > out/$f; done");
    const std::string before = snapshot(dir.path());
    // The holder, as another run in its commit, lets go once the file is gone.
    auto r = testutil::run(
        "cd " + dir.path() + " && { flock out/driver-unfinished.lock sh -c 'while [ ! -e " + logs.file("go") +
        " ]; do sleep 0.05; done' & } && sleep 0.2 && { " + kRun + " --algo ReadWriter out/x.bam --algo Haplotyper "
        "out/h.vcf.gz --algo ReadWriter out/c.cram --algo CoverageMetrics out/cov 2>" + logs.file("err") +
        " & } && pid=$! && for i in $(seq 2400); do grep -q '^Waiting for' " + logs.file("err") +
        " && break; sleep 0.05; done; rm out/driver-unfinished.*/" + removed + "; touch " + logs.file("go") +
        "; wait $pid");
    const std::string err = testutil::readFile(logs.file("err"));
    EXPECT_EQ(r.status, 255) << removed << "\n" << err;
    EXPECT_NE(err.find(std::string("Failed to put out/") + removed + " in place, its unfinished file "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" is gone: No such file or directory; no output was replaced"), std::string::npos) << err;
    EXPECT_EQ(snapshot(dir.path()), before) << removed;
  }
}

// Whoever may write the output folder may rename the run's unfinished folder and put a link to a
// folder of the user's, or another folder, at its name while the run waits for another run's
// lock. Whether the lock is then released or the run is stopped, the run follows nothing at that
// name: the folder there is left whole, and a failure names it.
TEST(OutputCommit, AFolderOrLinkPutAtTheRunsUnfinishedFolderIsLeftWhole) {
  for (const char* put : {"ln -s ../keep", "mv out/other"}) {
    for (const char* end : {"touch go", "kill -TERM $pid", "kill -SEGV $pid"}) {
      const std::string what = std::string(put) + ", " + end;
      testutil::TempDir dir;
      sh("cd " + dir.path() + " && mkdir -p out/other keep/sub && echo kept > keep/x.bam && echo kept > keep/sub/y && "
         "echo theirs > out/other/z && echo old > out/x.bam && touch out/driver-unfinished.lock");
      const std::string keep = snapshot(dir.file("keep")), other = snapshot(dir.file("out/other"));
      auto r = testutil::run(
          "cd " + dir.path() + " && { flock out/driver-unfinished.lock sh -c 'while [ ! -e go ]; do sleep 0.05; "
          "done' & } && sleep 0.2 && { " + kRun + " --algo ReadWriter out/x.bam 2>err & } && pid=$! && for i in "
          "$(seq 2400); do grep -q '^Waiting for' err && break; sleep 0.05; done; d=$(ls -d "
          "out/driver-unfinished.??????) && mv $d out/moved && " + put + " $d && " + end + "; wait $pid; "
          "echo $? > status; touch go; echo $d");
      const std::string err = testutil::readFile(dir.file("err")), folder = r.out.substr(0, r.out.size() - 1);
      const int status = std::stoi(testutil::readFile(dir.file("status")));
      if (end[0] == 't') {
        EXPECT_EQ(status, 255) << what << "\n" << err;
        EXPECT_NE(err.find("Failed to put out/x.bam in place: its unfinished files' directory " + dir.file(folder) +
                           " is no longer the directory the run made there"),
                  std::string::npos)
            << what << "\n" << err;
      } else if (end[6] == 'T') {
        EXPECT_EQ(status, 128 + SIGTERM) << what << "\n" << err;
        EXPECT_NE(err.find(dir.file(folder) + " is no longer the directory the run made there"), std::string::npos)
            << what << "\n" << err;
      } else {
        EXPECT_EQ(status, 128 + SIGSEGV) << what << "\n" << err;
      }
      EXPECT_EQ(testutil::readFile(dir.file("out/x.bam")), "old\n") << what;
      EXPECT_EQ(snapshot(dir.file("keep")), keep) << what;
      EXPECT_EQ(snapshot(dir.file(put[0] == 'l' ? "keep" : folder)), put[0] == 'l' ? keep : other) << what;
    }
  }
}

// A link to a folder of the user's put at the run's unfinished folder while the run computes
// (the folder renamed away first) never receives the run's files: its writers reach the folder
// the run made, so the same-named files in the user's folder (the output, its index, a part) are
// left as they were, and the run fails naming its folder.
TEST(OutputCommit, ALinkPutAtTheUnfinishedFolderWhileTheRunComputesIsNeverWrittenThrough) {
  testutil::TempDir dir;
  sh("cd " + dir.path() + " && mkfifo genes.txt && mkdir -p keep/.parts && echo kept > keep/o.bam && "
     "echo kept > keep/o.bam.bai && echo kept > keep/.parts/o.bam_0 && echo old > o.bam && "
     "printf '0\\tNM_1\\tchr1\\t+\\t0\\t1050\\t0\\t1050\\t1\\t100,\\t1050,\\t0\\tGA\\tcmpl\\tcmpl\\t0,\\n' > "
     "genes");
  const std::string keep = snapshot(dir.file("keep"));
  // The coverage counter waits at set-up for a gene list (a pipe) after the BAM's folder is made.
  auto r = testutil::run("cd " + dir.path() + " && { " + kRun +
                         " -t 4 --algo ReadWriter o.bam --algo CoverageMetrics --gene_list genes.txt cov 2>err & } "
                         "&& pid=$! && for i in $(seq 400); do ls -d driver-unfinished.* >/dev/null 2>&1 && break; "
                         "sleep 0.05; done; sleep 0.2; d=$(ls -d driver-unfinished.*) && mv $d moved && "
                         "ln -s keep $d && cat genes > genes.txt; wait $pid; echo $? > status; echo $d");
  const std::string err = testutil::readFile(dir.file("err")), folder = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(testutil::readFile(dir.file("status")), "255\n") << err;
  EXPECT_NE(err.find("Failed to put o.bam in place: its unfinished files' directory " + dir.file(folder) +
                     " is no longer the directory the run made there"),
            std::string::npos)
      << err;
  EXPECT_EQ(snapshot(dir.file("keep")), keep);
  EXPECT_EQ(testutil::readFile(dir.file("o.bam")), "old\n");
  EXPECT_TRUE(testutil::readFile(dir.file(folder + "/o.bam")) == "kept\n") << "the link is left as it is";
  EXPECT_EQ(sh("ls -A " + dir.file("moved")), "") << "the run's own folder is emptied where it went";
}

// Two output directories whose lock files are one file (a hard-link snapshot, `cp -al r1 r2`,
// taken while r1 held the lock file of a stopped run): the run locks it once and never waits for
// itself.
TEST(OutputCommit, ALockFileThatTwoDirectoriesShareIsLockedOnce) {
  testutil::TempDir dir;
  sh("cd " + dir.path() + " && mkdir r1 && touch r1/driver-unfinished.lock && cp -al r1 r2");
  auto r = testutil::run("cd " + dir.path() + " && timeout -s KILL 60 " + kRun +
                         " --algo AlignmentStat r1/a.txt --algo AlignmentStat r2/b.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Waiting for"), std::string::npos) << r.err;
  EXPECT_EQ(testutil::readFile(dir.file("r1/a.txt")), expectedTable());
  EXPECT_EQ(testutil::readFile(dir.file("r2/b.txt")), expectedTable());
  EXPECT_EQ(sh("cd " + dir.path() + " && ls -A r1 r2"), "r1:\na.txt\ndriver-unfinished.lock\n\nr2:\nb.txt\ndriver-unfinished.lock\n");
}

// Two runs and three directories, the first and the last sharing one lock file (hard links, as
// `cp -al` of a directory holding a left one makes); run A writes the first two, run B the last
// two. The directories are taken in the order of their inodes, so that locked in the order of the
// directories each run would hold one lock file while it waits for the other's; each run holds
// its first lock two seconds before it takes the second.
TEST(OutputCommit, RunsSharingALockFileThroughHardLinksNeverWaitForEachOther) {
  if (testutil::run("strace -V").status != 0) GTEST_SKIP() << "no strace";
  testutil::TempDir dir;
  const std::string order =
      sh("cd " + dir.path() + " && mkdir p q r && stat -c '%i %n' p q r | sort -n | cut -d' ' -f2 | tr -d '\\n'");
  ASSERT_EQ(order.size(), 3u) << order;
  const std::string first = order.substr(0, 1), middle = order.substr(1, 1), last = order.substr(2, 1);
  sh("cd " + dir.path() + " && touch " + first + "/driver-unfinished.lock && ln " + first + "/driver-unfinished.lock " +
     last + "/driver-unfinished.lock");
  const std::string slow = "timeout -s KILL 60 strace -f -qq -o /dev/null -e trace=flock -e "
                           "inject=flock:delay_exit=2000000:when=1 " + kRun;
  auto r = testutil::run("cd " + dir.path() + " || exit 1; { " + slow + " --algo AlignmentStat " + first +
                         "/a.txt --algo AlignmentStat " + middle + "/b.txt 2>errA; echo A $? >stA; } & { " + slow +
                         " --algo AlignmentStat " + middle + "/c.txt --algo AlignmentStat " + last +
                         "/d.txt 2>errB; echo B $? >stB; } & wait; cat stA stB");
  EXPECT_EQ(r.out, "A 0\nB 0\n") << r.err << testutil::readFile(dir.file("errA"))
                                 << testutil::readFile(dir.file("errB"));
  for (const std::string& f : {first + "/a.txt", middle + "/b.txt", middle + "/c.txt", last + "/d.txt"}) {
    EXPECT_EQ(testutil::readFile(dir.file(f)), expectedTable()) << f;
  }
  // The shared lock file was there before the runs; the middle one's maker removed it. (ls lists
  // its directories by name, whatever the order of their inodes.)
  const std::map<std::string, std::string> left = {{first, "a.txt\ndriver-unfinished.lock\n"},
                                                   {middle, "b.txt\nc.txt\n"},
                                                   {last, "d.txt\ndriver-unfinished.lock\n"}};
  std::string expected;
  for (const auto& [name, files] : left) expected += (expected.empty() ? "" : "\n") + name + ":\n" + files;
  EXPECT_EQ(sh("cd " + dir.path() + " && ls -A p q r"), expected);
}

// A read error while the commit lists an unfinished directory (EIO from getdents64) fails the
// run with every file as it was: a list cut short would leave the old data in place and take its
// index for a stale one. Each listing fails in turn; one in the clean-up after the moves, once
// every output is in place, is tried again.
TEST(OutputCommit, AReadErrorWhileTheCommitListsItsFilesFailsTheRunWithEveryFileAsItWas) {
  if (testutil::run("strace -V").status != 0) GTEST_SKIP() << "no strace";
  // One thread keeps the tracing cheap.
  const std::string run = kRun + " -t 1 --interval chr1:1-2000 --algo ReadWriter x.bam --algo Haplotyper h.vcf.gz";
  const std::vector<std::string> files = {"h.vcf.gz", "h.vcf.gz.tbi", "x.bam", "x.bam.bai"};  // sorted
  testutil::TempDir dir, fresh;
  sh("cd " + fresh.path() + " && " + run + " 2>/dev/null");
  for (int when = 1;; ++when) {
    ASSERT_LT(when, 40) << "every listing failed the run";
    const std::string what = "listing " + std::to_string(when) + " fails";
    const FaultyRun r = runWithFaults(dir.path(), fresh.path(), "getdents64", std::to_string(when), run, files);
    ASSERT_EQ(r.injected, 1) << what << ": no such listing";
    if (r.status == 0) {
      // Past the commit's own listings.
      EXPECT_EQ(r.states, std::vector<std::string>(4, "new")) << what;
      EXPECT_EQ(testutil::entries(dir.path()), files) << what;
      break;
    }
    EXPECT_EQ(r.status, 255) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(" cannot be listed: Input/output error; no output was replaced"), std::string::npos)
        << what << "\n" << r.err;
    EXPECT_EQ(r.states, std::vector<std::string>(4, "old")) << what;
    EXPECT_EQ(testutil::entries(dir.path()), files) << what;
  }
  // A stale index beside an output that cannot be looked at (EIO from lstat) might stay beside
  // the new data: the run fails as well.
  std::vector<std::string> stale = files;
  stale.push_back("x.bam.csi");
  const FaultyRun r = runWithFaults(dir.path(), fresh.path(), "newfstatat,lstat,stat,statx", "1+", run, stale,
                                    dir.file("x.bam.csi"));
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("Failed to look at " + dir.file("x.bam.csi") + ": Input/output error; no output was replaced"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.states, std::vector<std::string>(5, "old"));
  EXPECT_EQ(testutil::entries(dir.path()), stale);
}

// An unfinished directory that cannot be removed once every output is in place (rmdir fails) is
// named, never left to be found.
TEST(OutputCommit, AnUnfinishedDirectoryLeftAfterTheMovesIsNamed) {
  if (testutil::run("strace -V").status != 0) GTEST_SKIP() << "no strace";
  testutil::TempDir dir;
  sh("echo old > " + dir.file("a.txt"));
  auto r = testutil::run("cd " + dir.path() + " && strace -f --seccomp-bpf -qq -o /dev/null -e trace=rmdir -e "
                         "inject=rmdir:error=EIO " + kRun + " --algo AlignmentStat a.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::readFile(dir.file("a.txt")), expectedTable());
  const std::string left = sh("cd " + dir.path() + " && ls -d driver-unfinished.*");
  ASSERT_EQ(left.compare(0, 18, "driver-unfinished."), 0) << left;
  EXPECT_NE(r.err.find("Could not remove " + dir.file(left.substr(0, left.size() - 1)) +
                       " (Input/output error): every output is in place, and it holds only this run's unfinished "
                       "files and the old files it replaced: remove it"),
            std::string::npos)
      << r.err;
}

// The commit's own steps that fail (injected EIO): a new file that cannot take the permissions of
// the private file it replaces (chmod), and a directory whose new names cannot be synced (fsync
// of the directory after the moves). Each fails the run, naming what failed, with every file as
// it was: the private output is never left readable by others.
TEST(OutputCommit, AFailedPermissionOrDirectorySyncFailsTheRunWithEveryFileAsItWas) {
  if (testutil::run("strace -V").status != 0) GTEST_SKIP() << "no strace";
  testutil::TempDir dir;
  struct Case {
    std::string faults;  // strace's options
    std::string message;
  } cases[] = {
      {"-e trace=chmod,fchmodat -e inject=chmod,fchmodat:error=EIO",
       "Failed to give the new " + dir.file("out/a.txt") +
           " the permissions of the file it replaces (0600): Input/output error; no output was replaced"},
      {"-P " + dir.file("out") + " -e trace=fsync -e inject=fsync:error=EIO",
       "Failed to write the directory " + dir.file("out") + " to disk: Input/output error; no output was replaced"},
  };
  sh("mkdir " + dir.file("out") + " && echo old > " + dir.file("out/a.txt") + " && chmod 0600 " + dir.file("out/a.txt"));
  const std::string before = snapshot(dir.path());
  for (const Case& c : cases) {
    auto r = testutil::run("cd " + dir.path() + " && strace -f --seccomp-bpf -qq -o /dev/null " + c.faults + " " +
                           kRun + " --algo AlignmentStat out/a.txt");
    EXPECT_EQ(r.status, 255) << c.faults << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.faults << "\n" << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << c.faults;
    EXPECT_EQ(sh("stat -c %a " + dir.file("out/a.txt")), "600\n") << c.faults;
  }
}

// A move that fails, and a roll-back that then cannot put one file back (two I/O failures, every
// pair of renames in turn): every name holds a whole old file with its own old index, or the
// whole new one with its new index, never an index beside other data; and the message names each
// name that is not as it was, with where its old file waits.
TEST(OutputCommit, ARollBackThatCannotPutAFileBackLeavesEveryDataFileWithItsOwnIndex) {
  if (testutil::run("strace -V").status != 0) GTEST_SKIP() << "no strace";
  // One thread keeps the tracing cheap.
  const std::string run = kRun + " -t 1 --interval chr1:1-2000 --algo ReadWriter x.bam --algo Haplotyper o.vcf.gz";
  const std::vector<std::string> files = {"x.bam", "x.bam.bai", "o.vcf.gz", "o.vcf.gz.tbi"};  // data, its index, ...
  testutil::TempDir dir, fresh;
  sh("cd " + fresh.path() + " && " + run + " 2>/dev/null");
  // Runs the driver with renames `first` and `second` failing; the number of them that came.
  auto attempt = [&](int first, int second) {
    const std::string what = "renames " + std::to_string(first) + " and " + std::to_string(second) + " fail";
    const FaultyRun r = runWithFaults(dir.path(), fresh.path(), "rename,renameat,renameat2",
                                      std::to_string(first) + ".." + std::to_string(second) + "+" +
                                          std::to_string(second - first),
                                      run, files);
    if (r.injected == 0) return 0;
    EXPECT_EQ(r.status, 255) << what << "\n" << r.err;
    EXPECT_EQ(r.states.size(), files.size()) << what;
    if (r.states.size() != files.size()) return 0;
    bool allOld = true;
    for (size_t k = 0; k < files.size(); k += 2) {
      const std::string &data = r.states[k], &index = r.states[k + 1];
      EXPECT_TRUE(data == "old" || data == "new") << what << ": " << files[k] << " " << data;
      // An index that could not be put back leaves its data without one.
      EXPECT_TRUE(index == data || index == "none")
          << what << ": " << files[k] << " " << data << " beside " << files[k + 1] << " " << index << "\n" << r.err;
      for (size_t f : {k, k + 1}) {
        if (r.states[f] == "old") continue;
        allOld = false;
        // Named, with where its old file waits.
        const std::string said = dir.file(files[f]) +
                                 (r.states[f] == "none" ? " is missing"
                                                        : " holds the new " + std::string(f == k ? "file" : "index")) +
                                 ", the old one is kept as ";
        const size_t at = r.err.find(said);
        EXPECT_NE(at, std::string::npos) << what << ": " << files[f] << "\n" << r.err;
        if (at == std::string::npos) continue;
        const size_t from = at + said.size();
        const std::string kept = r.err.substr(from, r.err.find_first_of(";\n", from) - from);
        EXPECT_EQ(testutil::readFile(kept), "old " + files[f] + "\n") << what << ": " << kept;
      }
    }
    EXPECT_EQ(r.err.find("no output was replaced") != std::string::npos, allOld) << what << "\n" << r.err;
    return r.injected;
  };
  int first = 1;
  for (;; ++first) {
    ASSERT_LT(first, 40);
    int injected = attempt(first, first + 1);
    if (injected == 0) break;  // past the last rename
    // Until the second failure falls past the roll-back's renames.
    for (int second = first + 2; injected == 2; ++second) injected = attempt(first, second);
  }
  EXPECT_GT(first, 6) << "fewer renames than the names the run replaces";
}

// Another user's lock file that this user cannot open would fail the run after all its work: it
// is found at set-up, named with the fix.
TEST(OutputCommit, ALockFileThisUserCannotOpenIsFoundAtSetUp) {
  testutil::TempDir dir;
  std::string as;
  if (geteuid() == 0) {
    // Root opens every file: the run goes as another user, with inputs of the test's own that
    // it can read wherever the checkout lies.
    as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (testutil::run(as + "true").status != 0) GTEST_SKIP() << "cannot run as another user (setpriv)";
  }
  sh("cd " + dir.path() + " && cp " + kRef + " " + kRef + ".fai " + kBam + " " + kBam + ".bai . && mkdir out && "
     "echo old > out/a.txt && touch out/driver-unfinished.lock && chmod 0777 out && chmod 0666 out/a.txt && chmod " +
     (as.empty() ? "0000" : "0600") + " out/driver-unfinished.lock && chmod 0755 .");
  const std::string before = snapshot(dir.path());
  auto r = testutil::run("cd " + dir.path() + " && " + as + kDriver +
                         " -r ref.fa -i sample.bam --algo AlignmentStat out/a.txt");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("AlignmentStat: cannot write out/a.txt: the lock file " + dir.file("out/driver-unfinished.lock") +
                       ", which runs take to move their outputs into " + dir.file("out") +
                       ", cannot be opened (Permission denied): remove it"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(snapshot(dir.path()), before);
}

// A lock that exists but cannot be taken (NFS takes an exclusive lock only on a file open for
// writing, and says EBADF otherwise) fails the run with its cause, nothing replaced; only a file
// system that has no locks is committed to without one.
TEST(OutputCommit, ALockThatCannotBeTakenFailsTheRunWithItsCause) {
  if (testutil::run("strace -V").status != 0) GTEST_SKIP() << "no strace";
  struct Case {
    const char* error;
    int status;
    const char* cause;  // after "Failed to lock DIR/out/driver-unfinished.lock: "
  } cases[] = {
      {"EBADF", 255, "Bad file descriptor; no output was replaced"},
      {"EIO", 255, "Input/output error; no output was replaced"},
      {"ENOLCK", 0, ""},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    sh("mkdir " + dir.file("out") + " && echo old > " + dir.file("out/a.txt"));
    const std::string before = snapshot(dir.path());
    auto r = testutil::run("cd " + dir.path() + " && strace -f -qq -o /dev/null -e trace=flock -e inject=flock:error=" +
                           c.error + " " + kRun + " --algo AlignmentStat out/a.txt");
    EXPECT_EQ(r.status, c.status) << c.error << "\n" << r.err;
    if (c.status == 0) {
      EXPECT_EQ(testutil::readFile(dir.file("out/a.txt")), expectedTable()) << c.error;
      EXPECT_EQ(sh("ls -A " + dir.file("out")), "a.txt\n") << c.error;
      continue;
    }
    EXPECT_NE(r.err.find("Failed to lock " + dir.file("out/driver-unfinished.lock") + ": " + c.cause), std::string::npos)
        << c.error << "\n" << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << c.error;
  }
}

}  // namespace
