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

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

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
      runoutputs::checkOutput("Algo", c.path);
    } catch (const std::invalid_argument& e) {
      message = e.what();
    }
    if (*c.cause == '\0') {
      EXPECT_EQ(message, "") << c.path;
    } else {
      EXPECT_EQ(message, "Algo: cannot open file " + c.path + ", " + c.cause);
    }
  }
  // Checking neither leaves a file behind nor touches the user's.
  EXPECT_EQ(listing(dir.path()), "fifo\nkept.txt\nsub\n");
  EXPECT_EQ(testutil::readFile(dir.file("kept.txt")), "user data");
  runoutputs::commit();
}

TEST(RunOutputs, AFailedRunRemovesOnlyWhatItCreatedOrRewrote) {
  testutil::TempDir dir;
  writeText(dir.file("untouched.txt"), "user data");
  writeText(dir.file("rewritten.txt"), "user data");
  mkfifo(dir.file("fifo").c_str(), 0600);
  for (const char* name : {"created.bam", "untouched.txt", "rewritten.txt", "fifo", "unwritten.txt"}) {
    runoutputs::checkOutput("Algo", dir.file(name));
  }
  writeText(dir.file("created.bam"), "partial");
  writeText(dir.file("created.bam.bai"), "index");
  writeText(dir.file("rewritten.txt"), "partial");
  const std::string part = runoutputs::partPath(dir.file("created.bam"), 3);
  writeText(part, "part");
  ASSERT_TRUE(exists(part));
  runoutputs::removeAll();
  EXPECT_EQ(listing(dir.path()), "fifo\nuntouched.txt\n");
  EXPECT_EQ(testutil::readFile(dir.file("untouched.txt")), "user data");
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
