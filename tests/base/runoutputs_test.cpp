#include "base/runoutputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "testutil.h"

namespace {

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string listing(const std::string& dir) { return testutil::check("ls -A " + dir); }

TEST(RunOutputs, AnOutputThatCannotBeCreatedIsRefusedWithItsPath) {
  testutil::TempDir dir;
  writeText(dir.file("kept.txt"), "user data");
  mkfifo(dir.file("fifo").c_str(), 0600);
  mkdir(dir.file("sub").c_str(), 0755);
  struct Case {
    std::string path;
    const char* cause;  // empty: accepted
  } cases[] = {
      {dir.file("new.txt"), ""},
      {dir.file("kept.txt"), ""},
      {dir.file("fifo"), ""},
      {"-", ""},
      {dir.file("none/new.txt"), "No such file or directory"},
      {dir.file("sub"), "Is a directory"},
      {dir.file("kept.txt/x"), "Not a directory"},
  };
  for (const Case& c : cases) {
    std::string message;
    try {
      (void)runoutputs::checkOutput("Algo", c.path);
    } catch (const std::invalid_argument& e) {
      message = e.what();
    }
    if (*c.cause == '\0') {
      EXPECT_EQ(message, "") << c.path;
    } else {
      EXPECT_EQ(message, "Algo: cannot open file " + c.path + ", " + c.cause);
    }
  }
  // Checking never touches the user's file, and what it made goes with the run.
  runoutputs::removeAll();
  EXPECT_EQ(listing(dir.path()), "fifo\nkept.txt\nsub\n");
  EXPECT_EQ(testutil::readFile(dir.file("kept.txt")), "user data");
}

TEST(RunOutputs, OutputsAreStagedAndMovedIntoPlaceOnlyWhenTheRunSucceeds) {
  for (const bool succeeds : {false, true}) {
    testutil::TempDir dir, elsewhere;
    writeText(dir.file("old.bam"), "old data");
    writeText(dir.file("old.bam.bai"), "old index");
    chmod(dir.file("old.bam").c_str(), 0600);
    writeText(elsewhere.file("target.txt"), "old target");
    ASSERT_EQ(symlink(elsewhere.file("target.txt").c_str(), dir.file("link.txt").c_str()), 0);
    mkfifo(dir.file("fifo").c_str(), 0600);
    const std::string bam = runoutputs::checkOutput("Algo", dir.file("old.bam"));
    const std::string fresh = runoutputs::checkOutput("Algo", dir.file("new.vcf.gz"));
    const std::string linked = runoutputs::checkOutput("Algo", dir.file("link.txt"));
    // Streams are written directly; a staged name keeps its file name, so derived names follow.
    EXPECT_EQ(runoutputs::checkOutput("Algo", dir.file("fifo")), dir.file("fifo"));
    EXPECT_EQ(runoutputs::checkOutput("Algo", "-"), "-");
    EXPECT_EQ(bam.substr(bam.rfind('/')), "/old.bam");
    EXPECT_NE(bam, dir.file("old.bam"));
    EXPECT_NE(bam.find("/driver-unfinished."), std::string::npos) << bam;
    EXPECT_EQ(runoutputs::checkOutput("Algo", bam + ".txt"), bam + ".txt") << "a staged name stays";
    // What a file that names itself (a CRAM file's id) is to call itself.
    EXPECT_EQ(runoutputs::finalName(bam), dir.file("old.bam"));
    EXPECT_EQ(runoutputs::finalName(runoutputs::partPath(bam, 3)), dir.file("old.bam_3"));
    EXPECT_EQ(runoutputs::finalName(linked), dir.file("link.txt"));
    EXPECT_EQ(runoutputs::finalName(dir.file("other.bam")), dir.file("other.bam"));
    // The target of a link is staged beside the target.
    EXPECT_EQ(linked.compare(0, elsewhere.path().size() + 1, elsewhere.path() + "/"), 0) << linked;
    writeText(bam, "new data");
    writeText(bam + ".bai", "new index");
    writeText(bam + ".txt", "side file");
    writeText(fresh, "calls");
    writeText(runoutputs::partPath(fresh, 2), "part");
    writeText(linked, "new target");
    writeText(linked + ".idx", "link index");
    // The user's files are untouched until the end of the run.
    EXPECT_EQ(testutil::readFile(dir.file("old.bam")), "old data");
    EXPECT_EQ(testutil::readFile(dir.file("old.bam.bai")), "old index");
    EXPECT_EQ(testutil::readFile(elsewhere.file("target.txt")), "old target");
    if (succeeds) {
      runoutputs::commit();
      EXPECT_EQ(listing(dir.path()),
                "fifo\nlink.txt\nlink.txt.idx\nnew.vcf.gz\nnew.vcf.gz_2\nold.bam\nold.bam.bai\nold.bam.txt\n");
      EXPECT_EQ(testutil::readFile(dir.file("link.txt.idx")), "link index") << "an index goes beside the link";
      EXPECT_EQ(testutil::readFile(dir.file("old.bam")), "new data");
      EXPECT_EQ(testutil::readFile(dir.file("old.bam.bai")), "new index");
      EXPECT_EQ(testutil::readFile(dir.file("old.bam.txt")), "side file");
      struct stat mode;
      EXPECT_TRUE(stat(dir.file("old.bam").c_str(), &mode) == 0 && (mode.st_mode & 0777) == 0600) << "permissions kept";
      EXPECT_EQ(testutil::readFile(dir.file("link.txt")), "new target");
      struct stat st;
      EXPECT_TRUE(lstat(dir.file("link.txt").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the link stays a link";
    } else {
      runoutputs::removeAll();
      EXPECT_EQ(listing(dir.path()), "fifo\nlink.txt\nold.bam\nold.bam.bai\n");
      EXPECT_EQ(testutil::readFile(dir.file("old.bam")), "old data");
      EXPECT_EQ(testutil::readFile(dir.file("old.bam.bai")), "old index");
      EXPECT_EQ(testutil::readFile(elsewhere.file("target.txt")), "old target");
    }
    EXPECT_EQ(listing(elsewhere.path()), "target.txt\n");
  }
}

TEST(RunOutputs, AnOutputThatIsAnotherFileOfTheRunIsRefused) {
  struct Case {
    const char* what;
    const char* input;   // noted before the outputs; empty: none
    const char* first;   // an output of "First"; empty: none
    const char* output;  // the output of "Second"
    const char* message;  // empty: accepted
  } cases[] = {
      {"the input itself", "in.bam", "", "in.bam", "Second: output $/in.bam is also an input"},
      {"the input's index", "in.bam", "", "in.bam.bai", "Second: output $/in.bam.bai is also an input"},
      {"an output whose index is the input", "in.bam.bai", "", "in.bam", "Second: output $/in.bam is also an input"},
      {"through a symlink", "in.bam", "", "link.bam", "Second: output $/link.bam is also an input"},
      {"through a hard link", "in.bam", "", "hard.bam", "Second: output $/hard.bam is also an input"},
      {"another spelling", "in.bam", "", "sub/../in.bam", "Second: output $/sub/../in.bam is also an input"},
      {"two outputs, one path", "", "out.vcf.gz", "out.vcf.gz",
       "Second: output $/out.vcf.gz is also an output of First ($/out.vcf.gz)"},
      {"an output over another's index", "", "out.vcf.gz", "out.vcf.gz.tbi",
       "Second: output $/out.vcf.gz.tbi is also an output of First ($/out.vcf.gz)"},
      {"a distinct output", "in.bam", "out.vcf.gz", "out.bam", ""},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    writeText(dir.file("in.bam"), "reads");
    writeText(dir.file("in.bam.bai"), "index");
    mkdir(dir.file("sub").c_str(), 0755);
    ASSERT_EQ(symlink("in.bam", dir.file("link.bam").c_str()), 0);
    ASSERT_EQ(link(dir.file("in.bam").c_str(), dir.file("hard.bam").c_str()), 0);
    const std::string before = listing(dir.path());
    std::string message;
    try {
      if (*c.input) runoutputs::noteInput(dir.file(c.input));
      if (*c.first) (void)runoutputs::checkOutput("First", dir.file(c.first));
      (void)runoutputs::checkOutput("Second", dir.file(c.output));
    } catch (const std::invalid_argument& e) {
      message = e.what();
    }
    std::string expected = c.message;
    for (size_t at; (at = expected.find('$')) != std::string::npos;) expected.replace(at, 1, dir.path());
    EXPECT_EQ(message, expected) << c.what;
    runoutputs::removeAll();
    runoutputs::commit();  // forgets the run's inputs and outputs
    EXPECT_EQ(listing(dir.path()), before) << c.what;
    EXPECT_EQ(testutil::readFile(dir.file("in.bam")), "reads") << c.what;
  }
  // An input named after an output is refused as well.
  testutil::TempDir dir;
  writeText(dir.file("calls.vcf.gz"), "old calls");
  (void)runoutputs::checkOutput("Caller", dir.file("calls.vcf.gz"));
  EXPECT_THROW(runoutputs::noteInput(dir.file("calls.vcf.gz")), std::invalid_argument);
  runoutputs::removeAll();
  runoutputs::commit();
  EXPECT_EQ(testutil::readFile(dir.file("calls.vcf.gz")), "old calls");
}

TEST(RunOutputs, PartFilesNeverSitBesideADeviceOrAFifo) {
  testutil::TempDir dir, tmp;
  mkfifo(dir.file("fifo").c_str(), 0600);
  setenv("TMPDIR", tmp.path().c_str(), 1);
  struct Case {
    std::string output;
    std::string name;  // the part file's name, in a directory of its own in TMPDIR
  } cases[] = {
      {dir.file("fifo"), "fifo_2"},
      {"/dev/null", "null_2"},
      {"/dev/stdout", "stdout_2"},
      {"-", "stdout_2"},
  };
  for (const Case& c : cases) {
    const std::string part = runoutputs::partPath(c.output, 2);
    const size_t slash = part.rfind('/');
    const std::string partDir = part.substr(0, slash);
    EXPECT_EQ(partDir.substr(0, tmp.path().size() + 1), tmp.path() + "/") << c.output << " -> " << part;
    EXPECT_EQ(partDir.find('/', tmp.path().size() + 1), std::string::npos) << part;
    EXPECT_EQ(part.substr(slash + 1), c.name);
    EXPECT_EQ(runoutputs::partPath(c.output, 2), part) << "one directory per output";
    EXPECT_FALSE(runoutputs::indexable(c.output)) << c.output;
    writeText(part, "part");
  }
  // Beside a regular output a part keeps the output's name and directory.
  EXPECT_EQ(runoutputs::partPath(dir.file("out.vcf.gz"), 2), dir.file("out.vcf.gz_2"));
  EXPECT_TRUE(runoutputs::indexable(dir.file("out.vcf.gz")));
  runoutputs::commit();
  unsetenv("TMPDIR");
  EXPECT_EQ(listing(dir.path()), "fifo\n");
  EXPECT_EQ(listing(tmp.path()), "");
}

}  // namespace
