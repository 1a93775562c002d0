// "-" as an output is standard output: every writer that can stream puts there the bytes it
// puts into a file, shard parts merged alike, and no file named "-" appears; an output that
// cannot be a stream refuses "-" before anything is written; a failed write to standard output
// fails the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kSample = kData + "/sample.bam";

const auto sh = &testutil::check;

// The text without the header line that quotes the run's command line, which names the output.
std::string withoutCommandLine(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 21, "##KorvalinCommandLine") != 0) out += line + "\n";
  }
  return out;
}

// Every command puts "OUT" where its output goes.
std::string withOutput(std::string command, const std::string& output) {
  const size_t at = command.find("OUT");
  return command.replace(at, 3, output);
}

class StdoutOutput : public testing::Test {
 protected:
  // Paired reads with duplicates, and their score file, for the duplicate-marking writers.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    sh(kData + "/dedup/make.sh " + dir_->file("sim.bam") + " 300 30");
    auto r = testutil::run(kDriver + " -r " + kRef + " -i " + dir_->file("sim.bam") + " --algo LocusCollector " +
                           dir_->file("score.txt.gz"));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static testutil::TempDir* dir_;
};

testutil::TempDir* StdoutOutput::dir_ = nullptr;

TEST_F(StdoutOutput, StandardOutputGetsTheBytesOfAFileOutput) {
  const std::string sample = " -r " + kRef + " -i " + kSample + " --algo ";
  const std::string sim = " -r " + kRef + " -i " + dir_->file("sim.bam") + " --algo ";
  const std::string score = dir_->file("score.txt.gz");
  struct Case {
    const char* what;
    std::string args;
  } cases[] = {
      {"variant VCF", sample + "Haplotyper OUT"},
      {"gVCF", sample + "Haplotyper --emit_mode gvcf OUT"},
      {"Genotyper VCF", sample + "Genotyper OUT"},
      {"alignment table", sample + "AlignmentStat OUT"},
      {"insert size table", sample + "InsertSizeMetricAlgo OUT"},
      {"GC summary beside a file table", sample + "GCBias --summary OUT gc.txt"},
      {"calibration table", sample + "QualCal OUT"},
      {"RNA histogram beside a BAM", sample + "RNASplitReadsAtJunction --reads_hist OUT split.bam"},
      {"call stats beside a VCF", sample + "ZUviv --tumor_sample sample1 --call_stats_out OUT z.vcf"},
      // Small blocks: the score lines go through several sorted part files.
      {"score file", sim + "LocusCollector --block_size 20 OUT"},
      {"duplicate metrics beside a BAM", sim + "Dedup --score_info " + score + " --metrics OUT dedup.bam"},
  };
  for (const Case& c : cases) {
    testutil::TempDir fileDir, streamDir;
    const std::string command = kDriver + " -t 4" + c.args;
    auto file = testutil::run("cd " + fileDir.path() + " && " + withOutput(command, "out.x"));
    ASSERT_EQ(file.status, 0) << c.what << "\n" << file.err;
    // The run log and everything else stay off standard output.
    EXPECT_EQ(file.out, "") << c.what;
    auto stream = testutil::run("cd " + streamDir.path() + " && " + withOutput(command, "-"));
    ASSERT_EQ(stream.status, 0) << c.what << "\n" << stream.err;
    const std::string written = testutil::readFile(fileDir.file("out.x"));
    EXPECT_FALSE(written.empty()) << c.what;
    EXPECT_EQ(withoutCommandLine(stream.out), withoutCommandLine(written)) << c.what;
    // The same files as the file run leaves, less the output and its index: no "-".
    EXPECT_EQ(sh("ls -A " + streamDir.path()), sh("ls -A " + fileDir.path() + " | sed '/^out\\.x/d'")) << c.what;
  }
}

TEST_F(StdoutOutput, BcftoolsReadsAVcfStreamedToIt) {
  const std::string run = kDriver + " -t 4 -r " + kRef + " -i " + kSample + " --algo Haplotyper ";
  for (const std::string mode : {"", "--emit_mode gvcf "}) {
    testutil::TempDir dir;
    sh("cd " + dir.path() + " && " + run + mode + "out.vcf 2>/dev/null");
    const std::string records = sh("bcftools view --no-version -H " + dir.file("out.vcf"));
    EXPECT_NE(records, "") << mode;
    EXPECT_EQ(sh("cd " + dir.path() + " && " + run + mode + "- 2>/dev/null | bcftools view --no-version -H -"), records)
        << mode;
  }
}

TEST_F(StdoutOutput, StandardOutputContinuesWhereTheShellLeftIt) {
  // What the shell wrote before the run stays in front of the output.
  const std::string run = kDriver + " -t 4 -r " + kRef + " -i " + kSample + " --algo ";
  for (const std::string algo : {"Haplotyper", "AlignmentStat"}) {
    testutil::TempDir dir;
    sh("cd " + dir.path() + " && " + run + algo + " out.txt 2>/dev/null && { echo first; " + run + algo +
       " - 2>/dev/null; } > streamed.txt");
    EXPECT_EQ(withoutCommandLine(testutil::readFile(dir.file("streamed.txt"))),
              "first\n" + withoutCommandLine(testutil::readFile(dir.file("out.txt"))))
        << algo;
  }
}

// A name that leads to the run's own standard output is that stream, whatever the shell opened
// it on: written through the descriptor, so that an appended file keeps its earlier lines and
// what the shell writes after the run follows the output.
TEST_F(StdoutOutput, ANameOfStandardOutputIsWrittenThroughItsDescriptor) {
  const std::string run = kDriver + " -t 4 -r " + kRef + " -i " + kSample + " --algo AlignmentStat ";
  testutil::TempDir dir;
  sh("cd " + dir.path() + " && " + run + "out.txt 2>/dev/null");
  const std::string stats = testutil::readFile(dir.file("out.txt"));
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    sh("cd " + dir.path() + " && echo earlier > app.txt && " + run + name + " >> app.txt 2>/dev/null && "
       "{ echo BEFORE; " + run + name + " 2>/dev/null; echo AFTER; } > group.txt");
    EXPECT_EQ(testutil::readFile(dir.file("app.txt")), "earlier\n" + stats) << name;
    EXPECT_EQ(testutil::readFile(dir.file("group.txt")), "BEFORE\n" + stats + "AFTER\n") << name;
    EXPECT_EQ(sh("ls -A " + dir.path()), "app.txt\ngroup.txt\nout.txt\n") << name;
  }
}

TEST_F(StdoutOutput, OutputsThatCannotBeAStreamRefuseStandardOutputBeforeWriting) {
  const std::string reads = ", a BAM or CRAM output is written with its index beside it";
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"ReadWriter -", "ReadWriter: cannot write to standard output (\"-\")" + reads},
      {"Realigner -", "Realigner: cannot write to standard output (\"-\")" + reads},
      {"Dedup --score_info " + dir_->file("score.txt.gz") + " -", "Dedup: cannot write to standard output (\"-\")" + reads},
      {"RNASplitReadsAtJunction -", "RNASplitReadsAtJunction: cannot write to standard output (\"-\")" + reads},
      {"CoverageMetrics -",
       "CoverageMetrics: cannot write to standard output (\"-\"), the summary files are named after the output"},
      {"Pairvex --tumor_sample sample1 -",
       "Pairvex: cannot write to standard output (\"-\"), the intermediate files are named after the output"},
      {"REri --tumor_sample sample1 -",
       "REri: cannot write to standard output (\"-\"), the output is the prefix of several evidence files"},
      {"REri --tumor_sample sample1 --bam_tmp_output - evidence",
       "REri: cannot write to standard output (\"-\"), a BAM output is written with its index beside it"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    // An output of an earlier algorithm that could stream is not begun either.
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -t 4 -r " + kRef + " -i " + kSample +
                           " --algo AlignmentStat table.txt --algo " + c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(sh("ls -A " + dir.path()), "") << c.args;
  }
}

TEST_F(StdoutOutput, AFailedWriteToStandardOutputFailsTheRun) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  struct Case {
    std::string args;
    const char* message;
  } cases[] = {
      {"Haplotyper -", "Haplotyper: failed"},
      {"Haplotyper --emit_mode gvcf -", "Haplotyper: failed"},
      {"AlignmentStat -", "AlignmentStat: failed to write to file -"},
      {"QualCal -", "failed to write table file -"},
      {"ZUviv --tumor_sample sample1 --call_stats_out - z.vcf", "ZUviv: failed"},
      {"LocusCollector -", "failed to close output file -"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -t 4 -r " + kRef + " -i " + kSample +
                           " --algo " + c.args + " > /dev/full");
    EXPECT_EQ(r.status, 255) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << c.args << "\n" << r.err;
    // A failed run leaves nothing, the side outputs of the other writers neither.
    EXPECT_EQ(sh("ls -A " + dir.path()), "") << c.args;
  }
}

}  // namespace
