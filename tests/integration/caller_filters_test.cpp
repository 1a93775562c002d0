// Every FILTER value that a caller writes is declared in its header, whichever way a record
// comes out below the call threshold: given alleles called at any quality, an emit threshold
// below the call threshold, or every position written. Judged on the bundled sample by
// bcftools, which warns about an undeclared filter.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kBam = kData + "/sample.bam";

const auto sh = &testutil::check;

std::set<std::string> words(const std::string& text, char separator) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string word; std::getline(in, word, separator);) {
    if (!word.empty() && word != "\n") out.insert(word);
  }
  return out;
}

}  // namespace

TEST(CallerFilters, EveryFilterValueWrittenIsDeclared) {
  testutil::TempDir dir;
  const std::string calls = dir.file("calls.vcf.gz"), gvcf = dir.file("sample.g.vcf.gz");
  const std::string reads = kDriver + " -t 4 -r " + kRef + " -i " + kBam + " --algo ";
  sh(reads + "Haplotyper " + calls);
  sh(reads + "Haplotyper --emit_mode gvcf " + gvcf);
  struct Case {
    std::string command;  // all but the output path, which goes last
    bool lowQual;         // records below the call threshold are among those written
  } const cases[] = {
      {reads + "Haplotyper --given " + calls, true},
      {reads + "Haplotyper --emit_conf 10", true},
      {reads + "Genotyper --given " + calls, false},
      {kDriver + " -t 4 -r " + kRef + " --algo GVCFtyper --emit_mode all -v " + gvcf, true},
      {kDriver + " -t 4 -r " + kRef + " --algo GVCFtyper -v " + gvcf, false},
  };
  const std::string out = dir.file("out.vcf.gz");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = testutil::run(c.command + " " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto view = testutil::run("bcftools view " + out + " -o /dev/null");
    EXPECT_EQ(view.status, 0);
    EXPECT_EQ(view.err, "");
    std::set<std::string> declared =
        words(sh("bcftools view -h " + out + " | sed -n 's/^##FILTER=<ID=\\([^,]*\\),.*/\\1/p'"), '\n');
    declared.insert(".");
    const std::set<std::string> written = words(sh("bcftools query -f '%FILTER\\n' " + out + " | tr ';' '\\n'"), '\n');
    for (const std::string& f : written) EXPECT_TRUE(declared.count(f)) << f;
    EXPECT_EQ(written.count("LowQual"), c.lowQual ? 1u : 0u);
  }
}
