// CRAM input through the real driver: ReadWriter copies a CRAM into BAM, region runs count what
// samtools counts in the CRAM (through its .crai or its .bai), and bad inputs fail by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kSample = kData + "/sample.bam";

const auto sh = &testutil::check;

// The sample as CRAM with the .crai samtools makes for it.
class CramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    cram = dir.file("in.cram");
    sh("samtools view -C -T " + kRef + " -o " + cram + " " + kSample);
    sh("samtools index " + cram);
  }
  testutil::RunResult driver(const std::string& env, const std::string& args) {
    return testutil::run("cd " + dir.path() + " && " + env + " " + kDriver + " " + args);
  }
  testutil::TempDir dir;
  std::string cram;
};

TEST_F(CramRun, ReadWriterCopiesEveryRecord) {
  auto r = driver("", "-r " + kRef + " -i " + cram + " --algo ReadWriter out.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = dir.file("out.bam");
  sh("samtools quickcheck " + out);
  EXPECT_EQ(sh("samtools view -x PG " + out + " | md5sum"),
            sh("samtools view -x PG -T " + kRef + " " + cram + " | md5sum"));
}

TEST_F(CramRun, IntervalCountsMatchSamtools) {
  struct Contig {
    const char* name;
    int len;
  } contigs[] = {{"chr1", 60000}, {"chr2", 40000}, {"chrM", 16569}};
  std::mt19937 rng(20161103);
  for (const char* env : {"", "cram_index_crai_first=0"}) {
    for (int i = 0; i < 20; ++i) {
      const Contig& c = contigs[rng() % 3];
      int a = 1 + static_cast<int>(rng() % c.len);
      int b = std::min(c.len, a + static_cast<int>(rng() % 8000));
      const std::string region = std::string(c.name) + ":" + std::to_string(a) + "-" + std::to_string(b);
      SCOPED_TRACE(std::string(env) + " " + region);
      auto r = driver(env, "-r " + kRef + " -i " + cram + " --interval " + region +
                               " --algo ReadWriter out.bam");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(sh("samtools view -c " + dir.file("out.bam")),
                sh("samtools view -c -T " + kRef + " " + cram + " " + region));
    }
  }
}

TEST_F(CramRun, BadInputsFailNamingTheCause) {
  auto noRef = driver("", "-i " + cram + " --algo ReadWriter out.bam");
  EXPECT_EQ(noRef.status, 1);
  EXPECT_NE(noRef.err.find("cram input needs reference"), std::string::npos) << noRef.err;

  const std::string data = testutil::readFile(cram);
  std::string flipped = data;
  for (size_t i = data.size() / 2; i < data.size() / 2 + 64; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"truncated.cram", data.substr(0, data.size() * 2 / 3)}, {"flipped.cram", flipped}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    std::ofstream(path, std::ios::binary) << c.bytes;
    sh("cp " + cram + ".crai " + path + ".crai");
    auto r = driver("", "-r " + kRef + " -i " + path + " --algo ReadWriter out.bam");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  }
}

// A CRAM 3.1 file (samtools writes one on request) is refused with a message that names the
// version and the compression method that cannot be decoded, not taken for a damaged file.
TEST_F(CramRun, NewerVersionIsNamedAsUnsupported) {
  const std::string v31 = dir.file("v31.cram");
  sh("samtools view -C --output-fmt-option version=3.1 -T " + kRef + " -o " + v31 + " " + kSample +
     " 2>/dev/null && samtools index " + v31);
  for (const char* interval : {"", "--interval chr2:1000-2000"}) {
    SCOPED_TRACE(interval);
    auto r = driver("", "-r " + kRef + " -i " + v31 + " " + interval + " --algo ReadWriter out.bam");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(v31 + ": CRAM version 3.1 is not supported"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Unsupported CRAM compression method"), std::string::npos) << r.err;
  }
}

}  // namespace
