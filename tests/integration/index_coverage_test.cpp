// An index is believed only where it covers its data. Inputs beside an index made before their
// data changed (records appended, the file made again, an index cut short) are refused where they
// are opened, naming both files, the cause and the fix, before anything is written; inputs whose
// index covers them read as samtools reads them, with samtools' warning when the index is older.
// The stale inputs are made by tests/data/make_stale_indexes.sh from the bundled sample.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;

const auto sh = &testutil::check;

class IndexCoverage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    sh("cp " + kData + "/ref.fa " + kData + "/ref.fa.fai " + kData + "/sample.bam " + kData + "/sample.bam.bai " +
       dir->path());
    const std::string reads = " -r " + in("ref.fa") + " -i " + in("sample.bam") + " ";
    // Variant files of every kind an input takes, and CRAM files written here, which carry a
    // .bai of their own beside the .crai: one with reads without coordinates, one without.
    sh("cd " + dir->path() + " && " + kDriver + reads +
       "--algo Haplotyper calls.vcf.gz --algo Haplotyper calls.vcf --algo Haplotyper --emit_mode gvcf s.g.vcf.gz "
       "--algo LocusCollector --fun score_info score.gz --algo ReadWriter written.cram 2>/dev/null");
    sh("cd " + dir->path() + " && " + kDriver + reads + "--interval chr2 --algo ReadWriter placed.cram 2>/dev/null");
    sh(kData + "/make_stale_indexes.sh " + dir->path() + " 2>&1");
    // A .bai of another indexer.
    sh("cd " + dir->path() + " && cp sample.bam picard.bam && PicardCommandLine BuildBamIndex I=picard.bam "
       "O=picard.bam.bai >/dev/null 2>&1");
    // Indexes older than data they still cover, as a copy that does not keep times leaves them.
    sh("cd " + dir->path() + " && cp sample.bam old.bam && cp sample.bam.bai old.bam.bai && cp calls.vcf.gz "
       "old.vcf.gz && cp calls.vcf.gz.tbi old.vcf.gz.tbi && touch -d '2001-01-01' old.bam.bai old.vcf.gz.tbi");
  }
  static void TearDownTestSuite() { delete dir; }
  static std::string in(const std::string& name) { return dir->file(name); }

  static testutil::TempDir* dir;
};

testutil::TempDir* IndexCoverage::dir = nullptr;

TEST_F(IndexCoverage, StaleIndexesAreRefusedBeforeAnythingIsWritten) {
  const std::string ref = "-r " + in("ref.fa") + " ";
  const std::string reads = ref + "-i " + in("sample.bam") + " ";
  auto refusal = [&](const std::string& data, const std::string& index, const std::string& cause) {
    return "Index file " + in(index) + " does not cover data file " + in(data) + ": " + cause;
  };
  auto samtools = [&](const std::string& data) {
    return "Make the index again with `samtools index " + in(data) + "`";
  };
  const std::string appended = "the file holds records past the last place it lists (byte ";
  const struct Case {
    const char* what;
    std::string args;                // run in an empty directory that receives the outputs
    std::vector<std::string> words;  // in the message
  } cases[] = {
      // Reads appended after the .bai was made: every way of reading is refused at set-up.
      {"BAM grown, whole genome", ref + "-i " + in("grown.bam") + " --algo Haplotyper o.vcf.gz",
       {refusal("grown.bam", "grown.bam.bai", appended), samtools("grown.bam")}},
      {"BAM grown, --interval chrM", ref + "-i " + in("grown.bam") + " --interval chrM --algo ReadWriter o.bam",
       {refusal("grown.bam", "grown.bam.bai", appended)}},
      {"BAM grown, --shard chrM", ref + "-i " + in("grown.bam") + " --shard chrM --algo ReadWriter o.bam",
       {refusal("grown.bam", "grown.bam.bai", appended)}},
      // Made again with other bytes: the index's last place no longer starts a record.
      {"BAM made again", ref + "-i " + in("remade.bam") + " --algo ReadWriter o.bam",
       {refusal("remade.bam", "remade.bam.bai", "the last place it lists (byte "), ") starts no record of the file",
        samtools("remade.bam")}},
      // A .crai that lists fewer containers than the file holds.
      {"CRAM, empty .crai", ref + "-i " + in("emptycrai.cram") + " --algo ReadWriter o.bam",
       {refusal("emptycrai.cram", "emptycrai.cram.crai", appended), samtools("emptycrai.cram")}},
      {"CRAM, first lines of the .crai", ref + "-i " + in("shortcrai.cram") + " --algo ReadWriter o.bam",
       {refusal("shortcrai.cram", "shortcrai.cram.crai", appended), samtools("shortcrai.cram")}},
      // Variant inputs with a record appended after they were indexed.
      {"VCF and .tbi, --dbsnp", reads + "--algo Haplotyper --dbsnp " + in("grown-calls.vcf.gz") + " o.vcf.gz",
       {"Haplotyper: " + refusal("grown-calls.vcf.gz", "grown-calls.vcf.gz.tbi", appended),
        "Make the index again with `tabix -f -p vcf " + in("grown-calls.vcf.gz") + "`"}},
      {"VCF and .tbi, QualCal -k", reads + "--algo QualCal -k " + in("grown-calls.vcf.gz") + " q.table",
       {refusal("grown-calls.vcf.gz", "grown-calls.vcf.gz.tbi", appended)}},
      {"plain VCF and .idx, --dbsnp", reads + "--algo Haplotyper --dbsnp " + in("grown.vcf") + " o.vcf.gz",
       {refusal("grown.vcf", "grown.vcf.idx", "it was made for a file of "),
        "Index a compressed copy instead with `bgzip -k " + in("grown.vcf") + " && tabix -p vcf " + in("grown.vcf") +
            ".gz` and give that"}},
      {"gVCF", ref + "--algo GVCFtyper o.vcf.gz " + in("grown-s.g.vcf.gz"),
       {refusal("grown-s.g.vcf.gz", "grown-s.g.vcf.gz.tbi", appended)}},
      {"read scores", reads + "--algo Dedup --score_info " + in("grown-score.gz") + " o.bam",
       {refusal("grown-score.gz", "grown-score.gz.tbi", appended)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir out;
    const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " -t 2 " + c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string& w : c.words) EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
    EXPECT_EQ(testutil::entries(out.path()), std::vector<std::string>{}) << "written by a refused run";
  }
}

TEST_F(IndexCoverage, IndexesThatCoverTheirDataAreReadAsSamtoolsReadsThem) {
  const std::string ref = "-r " + in("ref.fa") + " ";
  const std::string older = "Warning: the index file ";
  const struct Case {
    const char* what;
    std::string env;      // before the driver
    std::string input;    // read whole and by region with ReadWriter
    std::string region;   // also read by samtools
    std::string warning;  // on standard error; empty for none
  } cases[] = {
      {"BAM", "", "sample.bam", "chrM", ""},
      {"BAM with a .bai made by picard", "", "picard.bam", "chr2", ""},
      {"CRAM through its .crai", "", "sample.cram", "chr2", ""},
      {"written CRAM through its .bai", "cram_index_crai_first=0 ", "written.cram", "chrM", ""},
      {"written CRAM without unplaced reads through its .bai", "cram_index_crai_first=0 ", "placed.cram", "chr2", ""},
      {"BAM beside an older .bai", "", "old.bam", "chr1", older + in("old.bam.bai") + " is older than the data file " +
                                                              in("old.bam") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& region : {std::string(), c.region}) {
      testutil::TempDir out;
      const std::string interval = region.empty() ? "" : " --interval " + region;
      const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + c.env + kDriver + " -t 2 " + ref +
                                                  "-i " + in(c.input) + interval + " --algo ReadWriter o.bam");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("does not cover"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(older) != std::string::npos, !c.warning.empty()) << r.err;
      if (!c.warning.empty()) {
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      }
      const std::string samtools = "samtools view -T " + in("ref.fa") + " ";
      EXPECT_EQ(sh(samtools + out.file("o.bam") + " | md5sum"),
                sh(samtools + in(c.input) + " " + region + " | md5sum"));
    }
  }

  // A variant input beside an older .tbi: read, with the warning.
  testutil::TempDir out;
  const testutil::RunResult r = testutil::run("cd " + out.path() + " && " + kDriver + " -t 2 " + ref + "-i " +
                                              in("sample.bam") + " --algo Haplotyper --dbsnp " + in("old.vcf.gz") +
                                              " o.vcf.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(older + in("old.vcf.gz.tbi") + " is older than the data file " + in("old.vcf.gz")),
            std::string::npos)
      << r.err;
}

}  // namespace
