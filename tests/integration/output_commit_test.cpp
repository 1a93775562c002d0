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

}  // namespace
