#include "base/runoutputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "testutil.h"

namespace {

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string listing(const std::string& dir) { return testutil::check("ls -A " + dir); }

using testutil::where;

using runoutputs::Data;

// Registers `path` as an output of `owner` holding `kind`; its staged name.
std::string declare(const std::string& owner, const std::string& path, Data kind) {
  const runoutputs::Output output(owner, path);
  output.holds(kind);
  return output.writePath();
}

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
    EXPECT_EQ(where(bam), dir.path() + where(bam).substr(dir.path().size(), 25) + "/old.bam") << bam;
    EXPECT_EQ(where(bam).find(dir.path() + "/driver-unfinished."), 0u) << where(bam);
    EXPECT_EQ(runoutputs::checkOutput("Algo", bam + ".txt"), bam + ".txt") << "a staged name stays";
    // What a file that names itself (a CRAM file's id) is to call itself.
    EXPECT_EQ(runoutputs::finalName(bam), dir.file("old.bam"));
    // A part file is part of the output, and never meets a name the user gives.
    EXPECT_EQ(runoutputs::finalName(runoutputs::partPath(bam, 3)), dir.file("old.bam"));
    EXPECT_EQ(runoutputs::partPath(bam, 3).find(dir.path() + "/old.bam_3"), std::string::npos);
    EXPECT_EQ(runoutputs::finalName(linked), dir.file("link.txt"));
    EXPECT_EQ(runoutputs::finalName(dir.file("other.bam")), dir.file("other.bam"));
    // The target of a link is staged beside the target.
    EXPECT_EQ(where(linked).compare(0, elsewhere.path().size() + 1, elsewhere.path() + "/"), 0) << linked;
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
      EXPECT_EQ(listing(dir.path()), "fifo\nlink.txt\nnew.vcf.gz\nold.bam\nold.bam.bai\nold.bam.txt\n");
      EXPECT_EQ(testutil::readFile(elsewhere.file("target.txt.idx")), "link index") << "an index goes with its data";
      EXPECT_EQ(testutil::readFile(dir.file("old.bam")), "new data");
      EXPECT_EQ(testutil::readFile(dir.file("old.bam.bai")), "new index");
      EXPECT_EQ(testutil::readFile(dir.file("old.bam.txt")), "side file");
      struct stat mode;
      EXPECT_TRUE(stat(dir.file("old.bam").c_str(), &mode) == 0 && (mode.st_mode & 0777) == 0600) << "permissions kept";
      EXPECT_EQ(testutil::readFile(dir.file("link.txt")), "new target");
      struct stat st;
      EXPECT_TRUE(lstat(dir.file("link.txt").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the link stays a link";
      EXPECT_EQ(listing(elsewhere.path()), "target.txt\ntarget.txt.idx\n");
    } else {
      runoutputs::removeAll();
      EXPECT_EQ(listing(dir.path()), "fifo\nlink.txt\nold.bam\nold.bam.bai\n");
      EXPECT_EQ(testutil::readFile(dir.file("old.bam")), "old data");
      EXPECT_EQ(testutil::readFile(dir.file("old.bam.bai")), "old index");
      EXPECT_EQ(testutil::readFile(elsewhere.file("target.txt")), "old target");
      EXPECT_EQ(listing(elsewhere.path()), "target.txt\n");
    }
  }
}

TEST(RunOutputs, AnOutputThatIsAnotherFileOfTheRunIsRefused) {
  const Data kBam = Data::kBam, kCram = Data::kCram, kVcf = Data::kBgzipVcf, kOther = Data::kOther;
  struct Case {
    const char* what;
    const char* input;   // noted before the outputs; empty: none
    const char* first;   // an output of "First", holding BAM; empty: none
    const char* output;  // the output of "Second"
    Data kind;           // what it holds
    const char* message;  // empty: accepted
  } cases[] = {
      {"the input itself", "in.bam", "", "in.bam", kBam, "Second: output $/in.bam is also an input"},
      {"the input's index", "in.bam", "", "in.bam.bai", kOther, "Second: output $/in.bam.bai is also an input"},
      {"an output whose index is the input", "in.bam.bai", "", "in.bam", kBam,
       "Second: the input $/in.bam.bai has a name that readers take for an index of the output $/in.bam, which the "
       "run would remove with the old data: name the output otherwise, or move the input"},
      {"through a symlink", "in.bam", "", "link.bam", kBam, "Second: output $/link.bam is also an input"},
      {"through a hard link", "in.bam", "", "hard.bam", kBam, "Second: output $/hard.bam is also an input"},
      {"another spelling", "in.bam", "", "sub/../in.bam", kBam, "Second: output $/sub/../in.bam is also an input"},
      {"two outputs, one path", "", "out.bam", "out.bam", kBam,
       "Second: output $/out.bam is also an output of First ($/out.bam)"},
      {"an output over another's index", "", "out.bam", "out.bam.bai", kOther,
       "Second: output $/out.bam.bai is also an output of First ($/out.bam)"},
      {"an output over another's index as Picard names it", "", "out.bam", "out.bai", kOther,
       "Second: output $/out.bai is also an output of First ($/out.bam)"},
      {"an output over another's index in place of its extension", "", "out.bam", "out.csi", kOther,
       "Second: output $/out.csi is also an output of First ($/out.bam)"},
      {"an output whose index, as Picard names it, is the input", "in.bai", "", "in.bam", kBam,
       "Second: the input $/in.bai has a name that readers take for an index of the output $/in.bam, which the run "
       "would remove with the old data: name the output otherwise, or move the input"},
      {"an output whose index name is the index of an input", "in.bam", "", "in.bam.out", kBam,
       "Second: output $/in.bam.out is also an input"},
      {"a table beside an input with the table's name and .bai", "in.bai", "", "in", kOther, ""},
      {"a plain VCF whose name and .bai is an input", "in.bam.bai", "", "in.bam", Data::kPlainVcf, ""},
      {"a distinct output", "in.bam", "out.vcf.gz", "out.bam", kBam, ""},
      {"two outputs that only share an index name neither writes", "", "x.bam", "x.cram", kCram, ""},
      {"an output sharing only an index name that exists nowhere with an input", "in.bam", "", "in", kVcf, ""},
      {"an output writing its index where readers of another output look", "", "x", "x.bam", kBam,
       "Second: output $/x.bam cannot be written with the output $/x of First: the index $/x.bai that the run writes "
       "for $/x is where readers look for an index of $/x.bam: name one of them otherwise"},
      {"an input named as the BAI that a CRAM output gets", "in.bam.bai", "", "in.bam", kCram,
       "Second: the input $/in.bam.bai has the name of the index $/in.bam.bai that the run writes for the output "
       "$/in.bam: name the output otherwise, or move the input"},
      {"an output overwriting its index where the input's lies", "in.bam", "", "in", kBam,
       "Second: the run would write the index $/in.bai of the output $/in where readers look for an index of the "
       "input $/in.bam: name the output otherwise, or move the input"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    writeText(dir.file("in.bam"), "reads");
    writeText(dir.file("in.bam.bai"), "index");
    writeText(dir.file("in.bai"), "other reads' index");
    mkdir(dir.file("sub").c_str(), 0755);
    ASSERT_EQ(symlink("in.bam", dir.file("link.bam").c_str()), 0);
    ASSERT_EQ(link(dir.file("in.bam").c_str(), dir.file("hard.bam").c_str()), 0);
    const std::string before = listing(dir.path());
    std::string message;
    try {
      if (*c.input) runoutputs::noteInput(dir.file(c.input));
      if (*c.first) (void)declare("First", dir.file(c.first), kBam);
      (void)declare("Second", dir.file(c.output), c.kind);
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
  // An input named after an output, or after an index name of one, is refused as well.
  struct Late {
    const char* input;
    const char* message;
  } late[] = {
      {"calls.vcf.gz", "Caller: output $/calls.vcf.gz is also an input"},
      {"calls.vcf.csi",
       "Caller: the input $/calls.vcf.csi has a name that readers take for an index of the output $/calls.vcf.gz, "
       "which the run would remove with the old data: name the output otherwise, or move the input"},
  };
  for (const Late& c : late) {
    testutil::TempDir dir;
    writeText(dir.file("calls.vcf.gz"), "old calls");
    writeText(dir.file("calls.vcf.csi"), "another file's index");
    (void)declare("Caller", dir.file("calls.vcf.gz"), kVcf);
    std::string message;
    try {
      runoutputs::noteInput(dir.file(c.input));
    } catch (const std::invalid_argument& e) {
      message = e.what();
    }
    std::string expected = c.message;
    for (size_t at; (at = expected.find('$')) != std::string::npos;) expected.replace(at, 1, dir.path());
    EXPECT_EQ(message, expected) << c.input;
    runoutputs::removeAll();
    runoutputs::commit();
    EXPECT_EQ(testutil::readFile(dir.file("calls.vcf.gz")), "old calls");
    EXPECT_EQ(listing(dir.path()), "calls.vcf.csi\ncalls.vcf.gz\n");
  }
}

// A commit sweeps an old index only under the names readers look for an index of what the output
// holds: an index of any other file beside it stays, whatever its name shares with the output's.
TEST(RunOutputs, ACommitSweepsOnlyTheOldIndexesOfTheDataItReplaces) {
  struct Case {
    const char* output;
    Data kind;
    const char* beside;  // files there before the run, the output among them
    const char* after;   // what the directory holds afterwards (the run writes the output alone)
  } cases[] = {
      {"x", Data::kOther, "x x.bam x.bai x.bam.bai x.csi x.idx x.tbi",
       "x\nx.bai\nx.bam\nx.bam.bai\nx.csi\nx.idx\nx.tbi\n"},
      {"x.bam", Data::kBam, "x.bam x.bam.bai x.bai x.bam.csi x.csi x.crai x.bam.tbi y.bai",
       "x.bam\nx.bam.tbi\nx.crai\ny.bai\n"},
      {"y.cram", Data::kCram, "y.cram y.cram.crai y.crai y.cram.csi y.csi y.bai y.cram.bai",
       "y.bai\ny.cram\ny.cram.bai\n"},
      {"h.vcf.gz", Data::kBgzipVcf,
       "h.vcf.gz h.vcf.gz.tbi h.vcf.tbi h.vcf.gz.csi h.vcf.csi h.vcf.idx h.vcf.gz.idx h.csi",
       "h.csi\nh.vcf.gz\nh.vcf.gz.idx\nh.vcf.idx\n"},
      {"h.vcf", Data::kPlainVcf, "h.vcf h.vcf.idx h.vcf.gz h.vcf.csi h.vcf.tbi h.csi h.idx",
       "h.csi\nh.idx\nh.vcf\nh.vcf.csi\nh.vcf.gz\nh.vcf.tbi\n"},
      // A name without an extension has only the names appended to it.
      {"reads", Data::kBam, "reads reads.bai reads.csi r.bai", "r.bai\nreads\n"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    testutil::check("cd " + dir.path() + " && for f in " + c.beside + "; do echo old $f > $f; done");
    writeText(declare("Algo", dir.file(c.output), c.kind), "new");
    runoutputs::commit();
    EXPECT_EQ(listing(dir.path()), c.after) << c.output;
    EXPECT_EQ(testutil::readFile(dir.file(c.output)), "new") << c.output;
  }
  // Two outputs whose index names meet (x.bam and x.cram both at x.csi) each take their old
  // indexes with them; a name one of them writes is that one's new index.
  testutil::TempDir dir;
  testutil::check("cd " + dir.path() + " && for f in x.bam x.bam.bai x.cram x.csi x.crai x.bam.out x.bam.out.csi; "
                  "do echo old $f > $f; done");
  const std::string bam = declare("Algo", dir.file("x.bam"), Data::kBam);
  const std::string cram = declare("Algo", dir.file("x.cram"), Data::kCram);
  const std::string other = declare("Algo", dir.file("x.bam.out"), Data::kBam);
  for (const std::string& f : {bam, bam + ".bai", cram, cram + ".crai", other}) writeText(f, "new");
  runoutputs::commit();
  EXPECT_EQ(listing(dir.path()), "x.bam\nx.bam.bai\nx.bam.out\nx.cram\nx.cram.crai\n");
  EXPECT_EQ(testutil::readFile(dir.file("x.bam.bai")), "new");
}

// The part files of a stream output sit in the run's own unfinished directory in the working
// directory, never beside the stream nor in TMPDIR, one directory per output.
TEST(RunOutputs, PartFilesNeverSitBesideADeviceOrAFifo) {
  testutil::TempDir dir, tmp, work;
  mkfifo(dir.file("fifo").c_str(), 0600);
  setenv("TMPDIR", tmp.path().c_str(), 1);
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(work.path().c_str()), 0);
  struct Case {
    std::string output;
    std::string name;  // the part file's name
  } cases[] = {
      {dir.file("fifo"), "fifo_2"},
      {"/dev/null", "null_2"},
      {"-", "stdout_2"},
  };
  std::string runDir;
  for (const Case& c : cases) {
    const std::string handed = runoutputs::partPath(c.output, 2);
    EXPECT_EQ(where(handed).compare(0, work.path().size() + 19, work.path() + "/driver-unfinished."), 0)
        << c.output << " -> " << where(handed);
    const std::string part = where(handed).substr(work.path().size() + 1);
    const std::string here = part.substr(0, part.find('/'));
    if (runDir.empty()) runDir = here;
    EXPECT_EQ(here, runDir) << "one directory for the run";
    EXPECT_EQ(part.substr(part.rfind('/') + 1), c.name);
    EXPECT_EQ(runoutputs::partPath(c.output, 2), handed) << "one directory per output";
    EXPECT_FALSE(runoutputs::indexable(c.output)) << c.output;
    writeText(part, "part");
  }
  EXPECT_EQ(listing(work.path()), runDir + "\n");
  // Beside a regular output a part keeps the output's name and directory.
  EXPECT_EQ(runoutputs::partPath(dir.file("out.vcf.gz"), 2), dir.file("out.vcf.gz_2"));
  EXPECT_TRUE(runoutputs::indexable(dir.file("out.vcf.gz")));
  runoutputs::commit();
  ASSERT_EQ(chdir(old), 0);
  free(old);
  unsetenv("TMPDIR");
  EXPECT_EQ(listing(dir.path()), "fifo\n");
  EXPECT_EQ(listing(tmp.path()), "");
  EXPECT_EQ(listing(work.path()), "");
}

// Outputs that are one stream or one file however they are spelled: refused, but for /dev/null,
// which takes any number, each with part files of its own.
TEST(RunOutputs, OneStreamOrOneFileTakesOneOutput) {
  testutil::TempDir dir;
  writeText(dir.file("in.bam"), "reads");
  mkfifo(dir.file("fifo").c_str(), 0600);
  ASSERT_EQ(symlink("t.vcf.gz", dir.file("l1").c_str()), 0);
  ASSERT_EQ(symlink("t.vcf.gz", dir.file("l2").c_str()), 0);
  ASSERT_EQ(symlink("fifo", dir.file("lf").c_str()), 0);
  struct Case {
    const char* what;
    std::string first, second;
    std::string message;  // empty: accepted
  } cases[] = {
      {"two dangling links to one new file", dir.file("l1"), dir.file("l2"),
       "Second: output " + dir.file("l2") + " is also an output of First (" + dir.file("l1") + ")"},
      {"one FIFO, two names", dir.file("fifo"), dir.file("lf"),
       "Second: output " + dir.file("lf") + " is also an output of First (" + dir.file("fifo") + ")"},
      {"standard output twice", "-", "-",
       "Second: output - is also an output of First (-): a run writes at most one output to standard output"},
      {"/dev/null twice", "/dev/null", "/dev/null", ""},
  };
  for (const Case& c : cases) {
    std::string message, first, second;
    try {
      first = runoutputs::checkOutput("First", c.first);
      second = runoutputs::checkOutput("Second", c.second);
    } catch (const std::invalid_argument& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.what;
    if (message.empty()) {
      EXPECT_EQ(first, c.first) << c.what;
      EXPECT_NE(runoutputs::partPath(first, 1), runoutputs::partPath(second, 1)) << c.what;
      EXPECT_EQ(runoutputs::finalName(second), c.second) << c.what;
      EXPECT_FALSE(runoutputs::indexable(second)) << c.what;
    }
    runoutputs::removeAll();
  }
  // A regular file is no stream, whatever its name says.
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  runoutputs::noteInput(dir.file("in.bam"));
  std::string message;
  try {
    (void)runoutputs::checkOutput("Algo", "/proc/self/cwd/in.bam");
  } catch (const std::invalid_argument& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Algo: output /proc/self/cwd/in.bam is also an input");
  EXPECT_TRUE(runoutputs::indexable("/proc/self/cwd/in.bam"));
  runoutputs::removeAll();
  ASSERT_EQ(chdir(old), 0);
  free(old);
  EXPECT_EQ(listing(dir.path()), "fifo\nin.bam\nl1\nl2\nlf\n");
}

TEST(RunOutputs, ANameWithoutRoomForItsIndexIsRefusedAtSetUp) {
  testutil::TempDir dir;
  const std::string name(250, 'x');
  std::string message;
  try {
    (void)runoutputs::checkOutput("Algo", dir.file(name));
  } catch (const std::invalid_argument& e) {
    message = e.what();
  }
  const std::string expected = "Algo: cannot open file " + dir.file(name) + ", File name too long";
  EXPECT_EQ(message.substr(0, expected.size()), expected);
  EXPECT_NO_THROW((void)runoutputs::checkOutput("Algo", dir.file(std::string(200, 'y'))));
  runoutputs::removeAll();
  EXPECT_EQ(listing(dir.path()), "");
}

// The commit moves every file or none: a move that fails puts back what was moved.
TEST(RunOutputs, ACommitThatCannotFinishPutsEveryOldFileBack) {
  testutil::TempDir dir, other;
  writeText(dir.file("a.bam"), "old a");
  writeText(dir.file("a.bam.bai"), "old a index");
  writeText(other.file("b.txt"), "old b");
  // An old index under an index name of two outputs (a.bam and a.cram).
  writeText(dir.file("a.csi"), "old shared index");
  const std::string a = declare("Algo", dir.file("a.bam"), Data::kBam);
  const std::string cram = declare("Algo", dir.file("a.cram"), Data::kCram);
  const std::string b = runoutputs::checkOutput("Algo", other.file("c.txt"));
  writeText(a, "new a");
  writeText(a + ".bai", "new a index");
  writeText(cram, "new a cram");
  writeText(b, "new c");
  // The second target became a directory during the run.
  mkdir(other.file("c.txt").c_str(), 0755);
  EXPECT_THROW(runoutputs::commit(), std::runtime_error);
  runoutputs::removeAll();
  EXPECT_EQ(listing(dir.path()), "a.bam\na.bam.bai\na.csi\n");
  EXPECT_EQ(testutil::readFile(dir.file("a.csi")), "old shared index");
  EXPECT_EQ(testutil::readFile(dir.file("a.bam")), "old a");
  EXPECT_EQ(testutil::readFile(dir.file("a.bam.bai")), "old a index");
  EXPECT_EQ(listing(other.path()), "b.txt\nc.txt\n");
}

// An output named by a link takes its index beside the data. An index kept beside the link is
// brought up to date with it when it is a file, or a link to where the new index goes; a link to
// any other file (the index of the data the output's link led to before) goes as a name, and the
// file it leads to, which the run was not given, stays as it was.
TEST(RunOutputs, TheIndexOfALinkedOutputGoesWhereItsDataGoes) {
  struct Case {
    const char* beside;  // out.bam.bai, beside the link: "link:TARGET" or "file"
    const char* linkDir;  // what the link's directory holds afterwards
  } cases[] = {
      {"link:store/x.bam.bai", "out.bam\nout.bam.bai\nstore\n"},
      {"file", "out.bam\nout.bam.bai\nstore\n"},
      {"link:store/v1.bam.bai", "out.bam\nstore\n"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    mkdir(dir.file("store").c_str(), 0755);
    writeText(dir.file("store/x.bam"), "old data");
    writeText(dir.file("store/x.bam.bai"), "old index");
    writeText(dir.file("store/v1.bam.bai"), "index of another file");
    ASSERT_EQ(symlink("store/x.bam", dir.file("out.bam").c_str()), 0);
    const std::string beside = c.beside;
    if (beside == "file") writeText(dir.file("out.bam.bai"), "old index beside the link");
    else ASSERT_EQ(symlink(beside.substr(5).c_str(), dir.file("out.bam.bai").c_str()), 0);
    const std::string staged = declare("Algo", dir.file("out.bam"), Data::kBam);
    writeText(staged, "new data");
    writeText(staged + ".bai", "new index");
    runoutputs::commit();
    EXPECT_EQ(testutil::readFile(dir.file("store/x.bam")), "new data") << beside;
    EXPECT_EQ(testutil::readFile(dir.file("store/x.bam.bai")), "new index") << beside;
    EXPECT_EQ(testutil::readFile(dir.file("store/v1.bam.bai")), "index of another file") << beside;
    EXPECT_EQ(listing(dir.path()), c.linkDir) << beside;
    if (beside != "link:store/v1.bam.bai") {
      EXPECT_EQ(testutil::readFile(dir.file("out.bam.bai")), "new index") << beside;
      struct stat st;
      EXPECT_TRUE(lstat(dir.file("out.bam.bai").c_str(), &st) == 0 && S_ISLNK(st.st_mode) == (beside != "file"))
          << beside;
    }
    EXPECT_EQ(listing(dir.file("store")), "v1.bam.bai\nx.bam\nx.bam.bai\n") << beside;
  }
}

// Every file the run finished under a staged name (an index, a side file) is checked at the
// commit: one that someone removed fails the run and nothing is replaced; one the run removed
// itself is no longer expected.
TEST(RunOutputs, AFinishedFileRemovedBeforeTheCommitFailsIt) {
  struct Case {
    const char* removed;  // "index", "side" or "intermediate"
    bool fails;
  } cases[] = {{"index", true}, {"side", true}, {"intermediate", false}};
  for (const Case& c : cases) {
    const std::string removed = c.removed;
    testutil::TempDir dir;
    writeText(dir.file("a.bam"), "old data");
    writeText(dir.file("a.bam.bai"), "old index");
    writeText(dir.file("a.bam.txt"), "old side file");
    const runoutputs::Output output("Algo", dir.file("a.bam"));
    const runoutputs::Output side = output.side(".txt");
    writeText(output.writePath(), "new data");
    writeText(output.writePath() + ".bai", "new index");
    runoutputs::noteWritten(output.writePath() + ".bai");
    writeText(output.writePath() + ".tmp.vcf", "intermediate");
    runoutputs::noteWritten(output.writePath() + ".tmp.vcf");
    OutputFilePtr f = side.open();
    fputs("new side file", f.get());
    side.close(f);
    if (removed == "index") unlink((output.writePath() + ".bai").c_str());
    if (removed == "side") unlink(side.writePath().c_str());
    runoutputs::removeWritten(output.writePath() + ".tmp.vcf");
    std::string message;
    try {
      runoutputs::commit();
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    if (!c.fails) {
      EXPECT_EQ(message, "") << removed;
      EXPECT_EQ(listing(dir.path()), "a.bam\na.bam.bai\na.bam.txt\n") << removed;
      EXPECT_EQ(testutil::readFile(dir.file("a.bam.bai")), "new index") << removed;
      continue;
    }
    const std::string name = dir.file(removed == "index" ? "a.bam.bai" : "a.bam.txt");
    EXPECT_EQ(message.substr(0, ("Failed to put " + name + " in place, its unfinished file ").size()),
              "Failed to put " + name + " in place, its unfinished file ")
        << message;
    EXPECT_NE(message.find(" is gone: No such file or directory; no output was replaced"), std::string::npos)
        << message;
    runoutputs::removeAll();
    EXPECT_EQ(listing(dir.path()), "a.bam\na.bam.bai\na.bam.txt\n") << removed;
    EXPECT_EQ(testutil::readFile(dir.file("a.bam")), "old data") << removed;
    EXPECT_EQ(testutil::readFile(dir.file("a.bam.bai")), "old index") << removed;
  }
}

// A file the run was asked to remove (an earlier run's intermediate) goes with the commit, a link
// as a name; a commit that fails leaves it where it was.
TEST(RunOutputs, AFileTheRunRemovesGoesOnlyWithItsCommit) {
  for (const bool fails : {true, false}) {
    testutil::TempDir dir;
    writeText(dir.file("a.txt_part"), "earlier intermediate");
    writeText(dir.file("mine"), "the user's");
    ASSERT_EQ(symlink("mine", dir.file("a.txt_link").c_str()), 0);
    const runoutputs::Output output("Algo", dir.file("a.txt"));
    writeText(output.writePath(), "new");
    for (const char* name : {"a.txt_part", "a.txt_link", "a.txt_never"}) runoutputs::removeAtCommit(dir.file(name));
    if (fails) unlink(output.writePath().c_str());
    std::string message;
    try {
      runoutputs::commit();
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message.empty(), !fails) << message;
    if (fails) runoutputs::removeAll();
    EXPECT_EQ(listing(dir.path()), fails ? "a.txt_link\na.txt_part\nmine\n" : "a.txt\nmine\n") << fails;
    EXPECT_EQ(testutil::readFile(dir.file("mine")), "the user's");
  }
}

// A lock file that the commit could not open is found at set-up, named with the fix.
TEST(RunOutputs, ALockFileTheCommitCannotUseIsRefusedAtSetUp) {
  testutil::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("driver-unfinished.lock").c_str(), 0755), 0);
  std::string message;
  try {
    (void)runoutputs::checkOutput("Algo", dir.file("a.txt"));
  } catch (const std::invalid_argument& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Algo: cannot write " + dir.file("a.txt") + ": the lock file " +
                         dir.file("driver-unfinished.lock") + ", which runs take to move their outputs into " +
                         dir.path() + ", cannot be opened (Is a directory): remove it (a run that was stopped left it)");
  runoutputs::removeAll();
  EXPECT_EQ(listing(dir.path()), "driver-unfinished.lock\n");
}

// Whoever may write an output's folder may rename what the run made there and put a link, or a
// folder of someone's, at its name: the run then reads, moves and removes nothing through that
// name. What it made it empties through the descriptor it holds; what is at the name now is left
// as it is, and the commit fails naming it.
TEST(RunOutputs, ARunNeverFollowsALinkAtANameItMade) {
  enum Put { kLinkAtFolder, kFolderAtFolder, kLinkAtFile, kLinkAtStreamFolder };
  const struct {
    const char* what;
    Put put;
    bool commits;  // the run ends by its commit, else it fails (removeAll)
  } cases[] = {
      {"a link at the staging folder, at the commit", kLinkAtFolder, true},
      {"a link at the staging folder, at a failure", kLinkAtFolder, false},
      {"another folder at the staging folder, at the commit", kFolderAtFolder, true},
      {"another folder at the staging folder, at a failure", kFolderAtFolder, false},
      {"a link at a staged file, at the commit", kLinkAtFile, true},
      {"a link at a staged file, at a failure", kLinkAtFile, false},
      {"a link at the part folder of a stream, at a failure", kLinkAtStreamFolder, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir, keep;
    ASSERT_EQ(mkdir(keep.file("sub").c_str(), 0755), 0);
    writeText(keep.file("x.txt"), "kept");
    writeText(keep.file("sub/y.txt"), "kept too");
    writeText(dir.file("x.txt"), "old");
    ASSERT_EQ(mkdir(dir.file("other").c_str(), 0755), 0);
    writeText(dir.file("other/z.txt"), "someone's");
    const std::string keepBefore = testutil::snapshot(keep.path());
    char* old = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const runoutputs::Output out("Algo", dir.file("x.txt"));
    OutputFilePtr f = out.open();
    fputs("new", f.get());
    out.close(f);
    const std::string part = runoutputs::tempPath("-", "_0");
    writeText(part, "part");
    const std::string staged = where(out.writePath()), folder = staged.substr(0, staged.rfind('/'));
    const std::string streamFolder = where(part).substr(0, where(part).rfind('/', where(part).rfind('/') - 1));
    std::string replaced;  // the name the run made, as it is now
    switch (c.put) {
      case kLinkAtFolder:
      case kFolderAtFolder:
        ASSERT_EQ(rename(folder.c_str(), dir.file("moved").c_str()), 0);
        if (c.put == kLinkAtFolder) {
          ASSERT_EQ(symlink(keep.path().c_str(), folder.c_str()), 0);
        } else {
          ASSERT_EQ(rename(dir.file("other").c_str(), folder.c_str()), 0);
        }
        replaced = folder;
        break;
      case kLinkAtFile:
        ASSERT_EQ(unlink(out.writePath().c_str()), 0);
        ASSERT_EQ(symlink(keep.file("x.txt").c_str(), out.writePath().c_str()), 0);
        break;
      case kLinkAtStreamFolder:
        ASSERT_EQ(rename(streamFolder.c_str(), dir.file("moved").c_str()), 0);
        ASSERT_EQ(symlink(keep.path().c_str(), streamFolder.c_str()), 0);
        replaced = streamFolder;
        break;
    }
    std::string message;
    if (c.commits) {
      try {
        runoutputs::commit();
      } catch (const std::runtime_error& e) {
        message = e.what();
      }
    }
    runoutputs::removeAll();
    ASSERT_EQ(chdir(old), 0);
    free(old);
    EXPECT_EQ(testutil::snapshot(keep.path()), keepBefore);
    EXPECT_EQ(testutil::readFile(dir.file("x.txt")), "old");
    if (c.commits && c.put == kLinkAtFile) {
      EXPECT_EQ(message, "Failed to put " + dir.file("x.txt") + " in place, its unfinished file " + staged +
                             " is gone: No such file or directory; no output was replaced");
    } else if (c.commits) {
      EXPECT_EQ(message, "Failed to put " + dir.file("x.txt") + " in place: its unfinished files' directory " +
                             folder + " is no longer the directory the run made there (it was moved, and what is at "
                             "its name now is left as it is); no output was replaced");
    }
    if (c.put == kLinkAtFile) {
      EXPECT_EQ(listing(dir.path()), "other\nx.txt\n");
      continue;
    }
    // The run's own folder is emptied wherever it went; what took its name stays.
    EXPECT_EQ(listing(dir.file("moved")), "");
    if (c.put == kFolderAtFolder) {
      EXPECT_EQ(testutil::readFile(replaced + "/z.txt"), "someone's");
    } else {
      struct stat st;
      EXPECT_TRUE(lstat(replaced.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    }
  }
}

}  // namespace

// The output object is all a writer holds: it opens and closes the output, names its side files
// beside it, and every message names the output as the user gave it, never its staged file.
TEST(RunOutputs, AnOutputObjectOpensClosesAndNamesItsOutputAsGiven) {
  testutil::TempDir dir, elsewhere;
  writeText(dir.file("t.txt"), "old table");
  writeText(elsewhere.file("x.txt"), "old target");
  ASSERT_EQ(symlink(elsewhere.file("x.txt").c_str(), dir.file("l.txt").c_str()), 0);
  {
    const runoutputs::Output table("Algo", dir.file("t.txt"));
    const runoutputs::Output linked("Algo", dir.file("l.txt"));
    const runoutputs::Output summary = linked.side(".summary");
    EXPECT_EQ(table.name(), dir.file("t.txt"));
    EXPECT_FALSE(table.stream());
    EXPECT_EQ(summary.name(), dir.file("l.txt.summary"));
    OutputFilePtr f = table.open();
    fputs("new table", f.get());
    table.close(f);
    OutputFilePtr s = summary.open();
    fputs("summary", s.get());
    summary.close(s);
    OutputFilePtr l = linked.open();
    fputs("new target", l.get());
    linked.close(l);
    EXPECT_EQ(testutil::readFile(dir.file("t.txt")), "old table") << "nothing is in place before the commit";
    runoutputs::commit();
    EXPECT_EQ(testutil::readFile(dir.file("t.txt")), "new table");
    EXPECT_EQ(testutil::readFile(elsewhere.file("x.txt.summary")), "summary") << "a side file goes where its output goes";
  }
  if (FILE* probe = fopen("/dev/full", "w")) {
    fclose(probe);
    const runoutputs::Output full("Algo", "/dev/full");
    EXPECT_TRUE(full.stream());
    OutputFilePtr f = full.open();
    fputs("x", f.get());
    try {
      full.close(f);
      ADD_FAILURE() << "a failed write passed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Algo: failed to write to file /dev/full, No space left on device");
    }
    runoutputs::removeAll();
  }
  EXPECT_TRUE(runoutputs::Output().empty());
}
