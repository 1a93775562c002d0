// The default a usage shows for an option is the value the run uses without it: giving every
// listed default explicitly writes the same output as giving none.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;

// "--name value" for every row of the algorithm's usage that shows a default.
std::string listedDefaults(const std::string& algo) {
  const std::string usage = testutil::run(kDriver + " --help --algo " + algo).err;
  std::istringstream lines(usage);
  std::string line, name, args;
  while (std::getline(lines, line)) {
    const size_t dashes = line.find("--");
    if (line.compare(0, 24, std::string(24, ' ')) != 0 && dashes != std::string::npos) {
      const size_t end = line.find(' ', dashes);
      name = line.substr(dashes, end == std::string::npos ? std::string::npos : end - dashes);
    }
    const size_t at = line.find("default: ");
    if (at == std::string::npos || line.back() != ']') continue;
    args += " " + name + " '" + line.substr(at + 9, line.size() - at - 10) + "'";
  }
  return args;
}

// The output without the lines that record the command line.
std::string withoutCommandLines(const std::string& text) {
  std::istringstream lines(text);
  std::string line, kept;
  while (std::getline(lines, line)) {
    if (line.find("CommandLine") == std::string::npos && line.find("--algo") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

TEST(OptionDefaults, SpellingOutEveryListedDefaultChangesNoOutput) {
  const std::string sample = " -r " + kData + "/ref.fa -i " + kData + "/sample.bam --interval chr1:1-20000";
  const std::string pair = " -r " + kData + "/ref.fa -i " + kData + "/onco/tumor.bam -i " + kData +
                           "/onco/normal.bam --interval chr1:1-4000";
  const std::string samples = " --tumor_sample TUMOR --normal_sample NORMAL";
  const struct {
    const std::string& input;
    const char* algo;
    std::string options;  // the options the run needs, given both times
    const char* output;
    const char* show;  // how the output is read
  } cases[] = {
      {sample, "Genotyper", "", "out.vcf.gz", "bcftools view --no-version"},
      {sample, "Haplotyper", "", "out.vcf.gz", "bcftools view --no-version"},
      {sample, "AlignmentStat", "", "out.txt", "cat"},
      {sample, "CoverageMetrics", "", "out.txt", "cat"},
      {sample, "ReadWriter", "", "out.bam", "samtools view --no-PG -h"},
      {pair, "DOzoduduvodu", samples, "out.vcf.gz", "bcftools view --no-version"},
      {pair, "Pairvex", samples, "out.vcf.gz", "bcftools view --no-version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algo);
    const std::string defaults = listedDefaults(c.algo);
    ASSERT_NE(defaults, "");
    std::string shown[2];
    for (int spelled = 0; spelled < 2; ++spelled) {
      testutil::TempDir dir;
      const std::string out = dir.file(c.output);
      testutil::RunResult r = testutil::run(kDriver + c.input + " --algo " + c.algo + c.options +
                                            (spelled ? defaults : std::string()) + " " + out);
      ASSERT_EQ(r.status, 0) << defaults << "\n" << r.err;
      shown[spelled] = withoutCommandLines(testutil::check(std::string(c.show) + " " + out));
    }
    EXPECT_EQ(shown[1], shown[0]) << defaults;
  }
}

}  // namespace
