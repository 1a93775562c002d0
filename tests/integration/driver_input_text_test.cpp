// What the real driver does with mistyped or malformed text from the user: region strings,
// interval files, a writer option and names that end up in output headers. A typo stops the run
// with a message that names it; legitimate text with awkward characters still gives readable
// output, judged by samtools and bcftools.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kSample = kData + "/sample.bam";

const auto sh = &testutil::check;

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

TEST(DriverInputText, MalformedTextStopsTheRunAndNamesIt) {
  testutil::TempDir dir;
  const std::string bed = dir.file("x.bed");
  struct Case {
    const char* name;
    std::string file;  // content of x.bed, when the case uses it
    std::string args;  // driver options; arguments are single-quoted for the shell
    std::string message;
  };
  const Case cases[] = {
      // Region strings must parse whole; a newline in one must never reach a header.
      {"newline", "", "--interval 'chr1:1-1000\n@CO\tx'",
       "Invalid --interval: region 'chr1:1-1000\\n@CO\\tx' holds a blank\n"},
      {"text end", "", "--interval chr1:1000-abc", "Invalid --interval: invalid region 'chr1:1000-abc'\n"},
      {"trailing", "", "--interval chr1:1000-2000x", "Invalid --interval: invalid region 'chr1:1000-2000x'\n"},
      {"signed", "", "--interval chr1:+5", "Invalid --interval: invalid region 'chr1:+5'\n"},
      {"no contig", "", "--interval :5-10", "Invalid --interval: invalid region ':5-10'\n"},
      // An interval request that leaves nothing is refused, never taken as the whole genome.
      {"comma", "", "--interval ,", "Empty input intervals\n"},
      {"unknown contig", "", "--interval chr9:1-100",
       "Invalid --interval: contig 'chr9' of region 'chr9:1-100' is not in the reference\n"},
      {"empty file", "", "--interval " + bed, "Empty input intervals\n"},
      {"track only", "track name=x\n", "--interval " + bed, "Empty input intervals\n"},
      {"header only", "chr1\tabc\tdef\n", "--interval " + bed, "Empty input intervals\n"},
      // A negative padding would shrink the intervals the user asked for, or drop them.
      {"padded away", "chr1\t100\t200\n", "--interval " + bed + " --interval_padding -100000",
       "Invalid interval_padding -100000 (must be an integer of at least 0)\n"},
      // Malformed BED lines name the line and then the file.
      {"non-numeric", "chr1\t100\t200\nchr1\tabc\tdef\n", "--interval " + bed,
       "Invalid start abc at line 2\nFailed to load BED file " + bed + "\n"},
      {"one column", "chr1\t100\t200\nchr1 100 200\n", "--interval " + bed,
       "3 tab separated columns expected, got 1 at line 2\nFailed to load BED file " + bed + "\n"},
      {"negative", "chr1\t-5\t200\n", "--interval " + bed, "Invalid start -5 at line 1\nFailed to load BED file " + bed + "\n"},
      {"inverted", "chr1\t300\t200\n", "--interval " + bed,
       "Start 300 is after end 200 at line 1\nFailed to load BED file " + bed + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(bed.c_str());
    if (c.args.find(bed) != std::string::npos) writeFile(bed, c.file);
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + kSample + " " + c.args +
                           " --algo ReadWriter out.bam");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }

  // A compression level that is no number stops the run before the output exists.
  auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + kSample +
                         " --algo ReadWriter --bam_compression abc level.bam");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("ReadWriter: invalid bam_compression abc (must be an integer from 0 to 9)\n"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(dir.file("level.bam")));
}

TEST(DriverInputText, RegionListWithCrlfLineEndsKeepsEveryContig) {
  testutil::TempDir dir;
  writeFile(dir.file("list.txt"), "chr1:101-2000\r\nchr2\r\n");
  auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + kSample +
                         " --interval list.txt --algo ReadWriter out.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Unknown contig"), std::string::npos) << r.err;
  const std::string out = dir.file("out.bam");
  sh("samtools quickcheck " + out);
  EXPECT_EQ(sh("samtools view -c " + out + " chr2"), sh("samtools view -c " + kSample + " chr2"));
  EXPECT_EQ(sh("samtools view -c " + out + " chr1:101-2000"), sh("samtools view -c " + kSample + " chr1:101-2000"));
  EXPECT_EQ(sh("samtools view -c " + out + " chrM"), "0\n");
}

// An interval file given as a pipe (a FIFO, /dev/stdin, as process substitution gives) is read as
// the same lines on disk are: the same reads come out, in every form of interval file.
TEST(DriverInputText, AnIntervalFileFromAPipeIsReadAsAFileIs) {
  testutil::TempDir dir;
  const struct {
    const char* form;
    std::string lines;
  } cases[] = {
      {"regions", "chr1:1001-20000\nchr2:5001-9000\n"},
      {"BED", "chr1\t1000\t20000\nchr2\t5000\t9000\n"},
      {"Picard", "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:60000\n@SQ\tSN:chr2\tLN:40000\n@SQ\tSN:chrM\tLN:16569\n"
                 "chr1\t1001\t20000\t+\ta\nchr2\t5001\t9000\t+\tb\n"},
  };
  const std::string cd = "cd " + dir.path() + " && ";
  const std::string run = kDriver + " -r " + kRef + " -i " + kSample + " --interval ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    sh("cd " + dir.path() + " && rm -f *.bam *.bai fifo && printf '" + c.lines + "' > file.txt && mkfifo fifo");
    auto r = testutil::run(cd + run + "file.txt --algo ReadWriter file.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string reads = sh("samtools view " + dir.file("file.bam") + " | md5sum");
    ASSERT_NE(sh("samtools view -c " + dir.file("file.bam")), "0\n");
    for (const std::string& pipe : {"printf '" + c.lines + "' | " + run + "/dev/stdin --algo ReadWriter stdin.bam",
                                    // The writer gives up should the run never open the FIFO.
                                    "(timeout 60 sh -c \"printf '" + c.lines + "' > fifo\" &) && " + run +
                                        "fifo --algo ReadWriter fifo.bam"}) {
      r = testutil::run(cd + pipe);
      EXPECT_EQ(r.status, 0) << pipe << "\n" << r.err;
    }
    for (const char* out : {"stdin.bam", "fifo.bam"}) {
      EXPECT_EQ(sh("samtools view " + dir.file(out) + " | md5sum"), reads) << out;
    }
  }
}

// Tabs, carriage returns and line feeds in paths and arguments become blanks in the SAM
// program line and the VCF command-line entry, so the headers stay readable.
TEST(DriverInputText, AwkwardCharactersInPathsKeepHeadersOneLine) {
  testutil::TempDir dir;
  const std::string input = "s\tam\rple.bam";
  sh("cp " + kSample + " '" + dir.file(input) + "' && cp " + kSample + ".bai '" + dir.file(input) + ".bai'");
  auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i '" + input +
                         "' --algo ReadWriter 'o\nut.bam' --algo Genotyper 'g\tt.vcf.gz'");
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string bam = "'" + dir.file("o\nut.bam") + "'";
  sh("samtools quickcheck " + bam);
  const std::string pg = sh("samtools view --no-PG -H " + bam + " | grep '^@PG'");
  EXPECT_NE(pg.find("\tCL:" + kDriver + " -r " + kRef + " -i s am ple.bam --algo ReadWriter o ut.bam\n"),
            std::string::npos)
      << pg;
  EXPECT_EQ(sh("samtools view -c " + bam), sh("samtools view -c " + kSample));

  const std::string header = sh("bcftools view -h '" + dir.file("g\tt.vcf.gz") + "'");
  EXPECT_NE(header.find("CommandLine=\"" + kDriver + " -r " + kRef + " -i s am ple.bam --algo Genotyper g t.vcf.gz\""),
            std::string::npos)
      << header;
}

}  // namespace
