// Recalibration tables applied to reads by the real driver: the qualities written are those the
// table predicts, worked out from the table text by an awk script of its own and compared read
// by read with samtools' view of the input and the output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kSample = kData + "/sample.bam";
const std::string kTable = kData + "/qualcal/recal.table";
const std::string kAwk = "awk -f " + kData + "/qualcal/estimate.awk -f " + kData + "/qualcal/expected_quals.awk";

const auto sh = &testutil::check;

// Runs ReadWriter over sample.bam with the given recalibration options; returns the output BAM.
std::string recalibrated(const testutil::TempDir& dir, const std::string& options) {
  auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -t 4 -r " + kRef + " -i " + kSample + " " +
                         options + " --algo ReadWriter out.bam");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  return dir.file("out.bam");
}

// What the checker says about every output read against its input read.
std::string check(const testutil::TempDir& dir, const std::string& out, bool indel) {
  sh("samtools view " + kSample + " > " + dir.file("in.sam"));
  sh("samtools view " + out + " > " + dir.file("out.sam"));
  return sh(kAwk + " -v indel=" + std::to_string(indel ? 1 : 0) + " " + kTable + " " + dir.file("in.sam") +
            " " + dir.file("out.sam"));
}

TEST(QualCalApply, QualitiesAreThoseTheTablePredicts) {
  testutil::TempDir dir;
  const std::string out = recalibrated(dir, "-q " + kTable);
  const std::string reads = sh("samtools view -c " + kSample);
  EXPECT_EQ(check(dir, out, true), "checked " + reads.substr(0, reads.size() - 1) + " reads, 0 differences\n");
  // Every record carries both tags, and the qualities did change.
  EXPECT_EQ(sh("samtools view " + out + " | grep -v 'BI:Z:' | wc -l"), "0\n");
  EXPECT_EQ(sh("samtools view " + out + " | grep -v 'BD:Z:' | wc -l"), "0\n");
  EXPECT_NE(sh("samtools view " + out + " | cut -f 11 | md5sum"), sh("samtools view " + kSample + " | cut -f 11 | md5sum"));
  // Everything but the qualities and the new tags is as it was.
  EXPECT_EQ(sh("samtools view " + out + " | cut -f 1-10,12- | sed 's/\\tB[ID]:Z:[^\\t]*//g' | md5sum"),
            sh("samtools view " + kSample + " | cut -f 1-10,12- | md5sum"));
}

TEST(QualCalApply, FilterWithoutIndelsRewritesBaseQualitiesOnly) {
  testutil::TempDir dir;
  const std::string out = recalibrated(dir, "--read_filter QualCalFilter,table=" + kTable + ",indel=false");
  const std::string reads = sh("samtools view -c " + kSample);
  EXPECT_EQ(check(dir, out, false), "checked " + reads.substr(0, reads.size() - 1) + " reads, 0 differences\n");
  EXPECT_EQ(sh("samtools view " + out + " | grep -c -e 'BI:Z:' -e 'BD:Z:' || true"), "0\n");
  // A key given again with the same value, in other words, is taken as given once.
  testutil::TempDir again;
  const std::string same = recalibrated(again, "--read_filter QualCalFilter,indel=false,table=" + kTable + ",table=" +
                                                   kData + "/qualcal/../qualcal/recal.table,indel=FALSE");
  EXPECT_EQ(sh("samtools view " + same + " | md5sum"), sh("samtools view " + out + " | md5sum"));
}

// A read stored without qualities (QUAL '*') comes out exactly as it went in: recalibration
// invents neither base qualities nor insertion and deletion tags for it.
TEST(QualCalApply, ReadsWithoutQualitiesPassUnchanged) {
  testutil::TempDir dir;
  const std::string in = dir.file("noq.bam");
  sh("samtools view -h " + kSample + " | awk 'BEGIN { OFS = \"\\t\" } !/^@/ && ++n % 10 == 0 { $11 = \"*\" } 1'"
     " | samtools view -b -o " + in + " - && samtools index " + in);
  const std::string stars = sh("samtools view " + in + " | awk '$11 == \"*\"' | tee " + dir.file("in.stars") + " | wc -l");
  ASSERT_EQ(stars, std::to_string(std::stoi(sh("samtools view -c " + kSample)) / 10) + "\n");
  for (const std::string& options : {"-q " + kTable, "--read_filter QualCalFilter,table=" + kTable + ",indel=false"}) {
    SCOPED_TRACE(options);
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + in + " " + options +
                           " --algo ReadWriter out.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    sh("samtools view " + dir.file("out.bam") + " | awk '$11 == \"*\"' > " + dir.file("out.stars"));
    EXPECT_EQ(testutil::readFile(dir.file("out.stars")), testutil::readFile(dir.file("in.stars")));
  }
}

// A table that is absent, or has a number column that is not wholly a number or a negative
// count, stops the run at set-up naming the file and the line, before any output is made.
TEST(QualCalApply, TableThatCannotBeLoadedStopsTheRun) {
  testutil::TempDir dir;
  // The first Context and the first Cycle row of RecalTable2.
  const std::string context = sh("grep -n -m 1 '\tContext\t' " + kTable + " | cut -d: -f1 | tr -d '\\n'");
  const std::string cycle = sh("grep -n -m 1 '\tCycle\t' " + kTable + " | cut -d: -f1 | tr -d '\\n'");
  struct Case {
    std::string line;  // the line of the fixture whose field is replaced; empty for an absent table
    int field;
    const char* value;
  } cases[] = {
      {"", 0, ""},
      {context, 2, "20x"},
      {cycle, 3, "13600x"},
      {context, 7, "abc"},
      {cycle, 7, "-40"},
  };
  for (const Case& c : cases) {
    const std::string table = dir.file("bad.table");
    std::remove(table.c_str());
    if (!c.line.empty()) {
      sh("awk -v OFS='\t' -F '\t' 'NR == " + c.line + " { $" + std::to_string(c.field) + " = \"" + c.value +
         "\" } 1' " + kTable + " > " + table);
    }
    const std::string where = c.line.empty() ? "" : " at line " + c.line;
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + kSample + " -q " + table +
                           " --algo ReadWriter out.bam");
    EXPECT_EQ(r.status, 1) << c.value;
    EXPECT_NE(r.err.find("Error: QualCal failed to load table file " + table + where + "\n"), std::string::npos)
        << c.value << "\n" << r.err;
    EXPECT_NE(access(dir.file("out.bam").c_str(), F_OK), 0) << c.value;
  }
}

// The same table with its columns aligned by runs of spaces recalibrates every read alike.
TEST(QualCalApply, SpaceAlignedTableGivesTheSameQualities) {
  testutil::TempDir dir;
  sh("awk 'BEGIN { FS = \"\\t\" } /^#/ { print; next } { s = \"\"; for (i = 1; i < NF; i++) s = s sprintf(\"%-20s  \", "
     "$i); print s $NF }' " + kTable + " > " + dir.file("aligned.table"));
  ASSERT_EQ(sh("grep -c '\t' " + dir.file("aligned.table") + " || true"), "0\n");
  const std::string tabs = recalibrated(dir, "-q " + kTable);
  sh("mv " + tabs + " " + dir.file("tabs.bam"));
  const std::string spaces = recalibrated(dir, "-q " + dir.file("aligned.table"));
  EXPECT_EQ(sh("samtools view " + spaces + " | md5sum"), sh("samtools view " + dir.file("tabs.bam") + " | md5sum"));
}

TEST(QualCalApply, FilterNumbersAreWholeOrTheRunStops) {
  struct Case {
    std::string parameters;
    std::string message;
  } cases[] = {
      {",min_qual=6q", "QualCalFilter: invalid min_qual 6q\n"},
      {",min_qual=94", "QualCalFilter: invalid min_qual 94\n"},
      {",prior=abc", "QualCalFilter: invalid prior abc\n"},
      {",levels=10/2O/30", "QualCalFilter: invalid levels 2O\n"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    const std::string filter = "QualCalFilter,table=" + kTable + c.parameters;
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + kSample +
                           " --read_filter " + filter + " --algo ReadWriter out.bam");
    EXPECT_EQ(r.status, 1) << c.parameters << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message + "Failed to parse qcal string \"" + filter + "\""), std::string::npos)
        << c.parameters << "\n" << r.err;
    EXPECT_EQ(sh("ls -A " + dir.path()), "") << c.parameters;
  }
}

}  // namespace
