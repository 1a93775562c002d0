// Files that samtools, bcftools, tabix and Picard write themselves are read exactly as those
// tools read them, whatever the thread count and wherever the work is cut: reads placed every way
// samtools sort keeps them, reads without bases, slices of several references, a contig without
// reads, a reference of one base a line, every index preset and lines of any length. The layouts
// are made by tests/data/make_valid_layouts.py.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;

const auto sh = &testutil::check;

// Each layout is read at two of these, every cut by several layouts.
const char* const kCuts[] = {"-t 1", "-t 3 --shard_param 5000/300", "-t 8 --shard_param 4100/100",
                             "-t 1 --shard_param 1000/100"};

class ValidLayouts : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    sh("cp " + kData + "/ref.fa " + kData + "/ref.fa.fai " + kData + "/sample.bam " + kData + "/sample.bam.bai " +
       dir->path());
    sh("cd " + dir->path() + " && " + kDriver + " -r ref.fa -i sample.bam --algo Haplotyper calls.vcf.gz 2>/dev/null");
    testutil::make(kData + "/make_valid_layouts.py " + dir->path(), dir->file("long.vcf.gz"));
  }
  static void TearDownTestSuite() { delete dir; }
  static std::string in(const std::string& name) { return dir->file(name); }

  static testutil::TempDir* dir;
};

testutil::TempDir* ValidLayouts::dir = nullptr;

TEST_F(ValidLayouts, ReadsOfEveryLayoutAreReadAsSamtoolsReadsThem) {
  const struct Case {
    const char* what;
    const char* input;
    const char* ref;
  } cases[] = {
      {"reads of every placement, sorted and indexed by samtools", "edge.bam", "ref.fa"},
      {"the same, sorted and indexed by Picard", "edge.picard.bam", "ref.fa"},
      {"the same as CRAM 3.0 by samtools", "edge.cram", "ref.fa"},
      {"the same as CRAM 3.0 by Picard", "edge.picard.cram", "ref.fa"},
      {"slices of several references", "multiref.cram", "ref.fa"},
      {"a contig without reads", "nochr2.bam", "ref.fa"},
      {"a reference of one base a line", "sample.bam", "ref1.fa"},
      {"a CRAM decoded against a reference of one base a line", "edge.cram", "ref1.fa"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string want = sh("samtools view -T " + in(c.ref) + " " + in(c.input) + " | md5sum");
    const std::string count = sh("samtools view -c -T " + in(c.ref) + " " + in(c.input));
    for (const char* cut : {kCuts[i % 4], kCuts[(i + 1) % 4]}) {
      SCOPED_TRACE(std::string(c.what) + ", " + cut);
      testutil::TempDir out;
      const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " " + cut + " -r " +
                                                  in(c.ref) + " -i " + in(c.input) + " --algo ReadWriter o.bam");
      EXPECT_EQ(r.status, 0) << r.err.substr(r.err.rfind('\n', r.err.size() - 2));
      if (r.status != 0) continue;
      EXPECT_EQ(sh("samtools view -c " + out.file("o.bam")), count);
      EXPECT_EQ(sh("samtools view " + out.file("o.bam") + " | md5sum"), want);
    }
  }
  // A caller, whose shards read from before their start, calls the same from every layout of
  // the same reads at every cut.
  std::string calls;
  for (const char* input : {"edge.bam", "edge.picard.bam"}) {
    for (const char* cut : {kCuts[0], kCuts[2]}) {
      SCOPED_TRACE(std::string("Haplotyper over ") + input + ", " + cut);
      testutil::TempDir out;
      const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " " + cut + " -r " +
                                                  in("ref.fa") + " -i " + in(input) + " --algo Haplotyper o.vcf.gz");
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string body = sh("gzip -dc " + out.file("o.vcf.gz") + " | grep -v '^##' | md5sum");
      if (calls.empty()) calls = body;
      EXPECT_EQ(body, calls);
    }
  }
}

TEST_F(ValidLayouts, VariantFilesOfEveryLayoutAreReadAsBcftoolsReadsThem) {
  const struct Case {
    const char* what;
    const char* input;
    const char* refusal;  // for a file refused at set-up, what the message says
  } cases[] = {
      {"indexed by tabix -p vcf", "sites.vcf.gz", nullptr},
      // Placed by their first base alone, records that reach into a piece from before it would
      // be found or not by where the work was cut: refused whatever the cut.
      {"indexed by tabix's generic preset", "generic.vcf.gz", "`tabix -f -p vcf "},
      {"lines of 64 KiB (the first) and 1 MiB", "long.vcf.gz", nullptr},
      {"written and indexed by bcftools", "bcftools.vcf.gz", nullptr},
      {"plain, indexed by Picard", "picard.vcf", nullptr},
  };
  // Known sites as a caller and as recalibration read them, in one pass: the IDs the calls take
  // and the table show every record read.
  std::map<std::string, std::string> want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string ids = sh("bcftools view -H " + in(c.input) + " | cut -f 1-3 | md5sum");
    for (const char* cut : {kCuts[(i + 2) % 4], kCuts[(i + 3) % 4]}) {
      SCOPED_TRACE(std::string(c.what) + ", " + cut);
      testutil::TempDir out;
      const testutil::RunResult r = testutil::run(
          "cd " + out.path() + " && " + kDriver + " " + cut + " -r " + in("ref.fa") + " -i " + in("sample.bam") +
          " --algo Haplotyper --dbsnp " + in(c.input) + " o.vcf.gz --algo QualCal -k " + in(c.input) + " o.table");
      if (c.refusal) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_EQ(testutil::entries(out.path()), std::vector<std::string>{}) << "written by a refused run";
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err.substr(r.err.rfind('\n', r.err.size() - 2));
      if (r.status != 0) continue;
      for (const char* word : {"Warning", "damaged", "does not"}) {
        EXPECT_EQ(r.err.find(word), std::string::npos) << r.err;
      }
      // Every call is a site of the file, with its ID.
      EXPECT_EQ(sh("bcftools view -H " + out.file("o.vcf.gz") + " | cut -f 1-3 | md5sum"), ids);
      const std::string table = sh("md5sum < " + out.file("o.table"));
      if (want.count("table") == 0) want["table"] = table;
      EXPECT_EQ(table, want["table"]);
    }
  }
}

}  // namespace
