// CRAM output of ReadWriter through the real driver, judged by samtools: the reads (less the MD
// and NM tags, which CRAM stores only where a reader would not regenerate them), the .crai against samtools' own, region queries,
// write options, determinism across thread counts, and a round trip back to BAM through the
// driver's own CRAM reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kSample = kData + "/sample.bam";
const std::string kBig = KORV_BIG_BAM;

const auto sh = &testutil::check;

// Records as SAM text without the MD and NM tags, which CRAM mostly regenerates; samtools is kept
// from regenerating them, so every other tag must come back in its place.
const char* kNormalize = " | perl -lne '@f = split /\\t/; print join(\"\\t\", grep { !/^(MD|NM):/ } @f)'";

std::string reads(const std::string& file, const std::string& region = "") {
  const bool cram = file.size() > 5 && file.compare(file.size() - 5, 5, ".cram") == 0;
  return sh("samtools view --no-PG -T " + kRef + (cram ? " --input-fmt-option decode_md=0 " : " ") + file + " " +
            region + std::string(kNormalize));
}

testutil::RunResult driver(const std::string& dir, const std::string& args) {
  return testutil::run("cd " + dir + " && " + kDriver + " " + args);
}

void writeCram(const std::string& dir, const std::string& input, const std::string& args,
               const std::string& algoArgs = "out.cram") {
  auto r = driver(dir, "-r " + kRef + " -i " + input + " " + args + " --algo ReadWriter " + algoArgs);
  ASSERT_EQ(r.status, 0) << r.err;
}

// A sorted SAM header over the reference's contigs with one read group rg1, to add records to.
void writeSamHeader(const std::string& sam) {
  sh("awk 'BEGIN { OFS = \"\\t\"; print \"@HD\", \"VN:1.6\", \"SO:coordinate\" }"
     " { print \"@SQ\", \"SN:\" $1, \"LN:\" $2 } END { print \"@RG\", \"ID:rg1\", \"SM:s1\" }' " +
     kRef + ".fai > " + sam);
}

// The header lines that describe the data: @SQ without the tags a CRAM writer adds, and @RG.
std::string dataHeader(const std::string& file) {
  return sh("samtools view -H -T " + kRef + " " + file +
            " | grep -E '^@(SQ|RG)' | sed -E 's/\\t(M5|UR):[^\\t]*//g'");
}

// in.bam in `dir`, sorted and indexed: the SAM header of writeSamHeader and `records` (SAM lines).
std::string bamOfRecords(const testutil::TempDir& dir, const std::string& records) {
  const std::string sam = dir.file("in.sam"), bam = dir.file("in.bam");
  writeSamHeader(sam);
  {
    std::ofstream out(sam, std::ios::app);
    out << records;
  }
  sh("samtools sort -o " + bam + " " + sam + " && samtools index " + bam);
  return bam;
}

// Writes `bam` as out.cram in `dir` under the write settings `options` and checks that it reads
// back: in samtools as `expected`, and with MD and NM regenerated as `records` records; through
// the driver as `expected` again, MD and NM regenerated as samtools regenerates them.
void expectCramReadsBack(const testutil::TempDir& dir, const std::string& bam, const std::string& options,
                         const std::string& expected, size_t records) {
  SCOPED_TRACE(options);
  sh("rm -f " + dir.file("out.cram*") + " " + dir.file("back.bam*"));
  writeCram(dir.path(), bam, "", "--cram_options " + options + " out.cram");
  EXPECT_EQ(reads(dir.file("out.cram")), expected);
  // samtools regenerates MD and NM unless told not to, which needs the slices' reference bases.
  const std::string regenerated = sh("samtools view --no-PG -T " + kRef + " " + dir.file("out.cram"));
  EXPECT_EQ(static_cast<size_t>(std::count(regenerated.begin(), regenerated.end(), '\n')), records);
  auto r = driver(dir.path(), "-r " + kRef + " -i out.cram --algo ReadWriter back.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(reads(dir.file("back.bam")), expected);
  EXPECT_EQ(sh("samtools view --no-PG " + dir.file("back.bam")), regenerated);
}

TEST(CramOutputRun, CopiesEveryReadWithAnIndexLikeSamtools) {
  testutil::TempDir dir;
  writeCram(dir.path(), kSample, "-t 8", "--output_format CRAM out.cram");
  const std::string out = dir.file("out.cram");
  sh("samtools quickcheck " + out);
  EXPECT_EQ(reads(out), reads(kSample));
  EXPECT_EQ(dataHeader(out), dataHeader(kSample));
  EXPECT_NE(sh("samtools view -H " + out).find("@PG\tID:korvalin-ReadWriter"), std::string::npos);

  // The .crai lists what samtools lists for the same bytes.
  sh("cp " + out + " " + dir.file("copy.cram") + " && samtools index " + dir.file("copy.cram"));
  EXPECT_EQ(sh("gzip -dc " + out + ".crai"), sh("gzip -dc " + dir.file("copy.cram.crai")));
  EXPECT_EQ(sh("ls " + dir.path()), "copy.cram\ncopy.cram.crai\nout.cram\nout.cram.bai\nout.cram.crai\n");

  for (const char* region : {"chr1:1-1000", "chr1:20000-35000", "chr2:39000-40000", "chrM"}) {
    EXPECT_EQ(reads(out, region), reads(kSample, region)) << region;
  }
  // The driver reads its own output back through either index.
  for (const char* env : {"", "cram_index_crai_first=0"}) {
    auto r = testutil::run("cd " + dir.path() + " && " + env + " " + kDriver + " -r " + kRef + " -i out.cram" +
                           " --interval chr1:20000-35000 --algo ReadWriter part.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("samtools view -c " + dir.file("part.bam")), sh("samtools view -c " + kSample + " chr1:20000-35000"))
        << env;
  }
}

TEST(CramOutputRun, ExtensionChoosesCramAndOptionsReachTheEncoder) {
  testutil::TempDir dir;
  const std::string expected = reads(kSample);
  struct Case {
    const char* options;
    const char* version;  // what samtools reports
  } cases[] = {
      {"", "2.1"},
      {"--cram_options version=3.0", "3.0"},
      {"--cram_options use_bzip2=1", "2.1"},
      {"--cram_options use_lzma=1", "2.1"},
      {"--cram_options version=3.0,use_rans=1", "3.0"},
      {"--cram_options compression_level=0", "2.1"},
      {"--cram_options reads_per_slice=300,slices_per_container=3", "2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    sh("rm -f " + dir.file("x.cram*"));
    writeCram(dir.path(), kSample, "-t 4", std::string(c.options) + " x.cram");
    const std::string out = dir.file("x.cram");
    sh("samtools quickcheck " + out);
    const std::string bytes = testutil::readFile(out);
    ASSERT_GT(bytes.size(), 6u);
    EXPECT_EQ(bytes.substr(0, 4), "CRAM");
    EXPECT_EQ(std::to_string(bytes[4]) + "." + std::to_string(bytes[5]), c.version);
    EXPECT_EQ(reads(out), expected);
    EXPECT_EQ(reads(out, "chr2:1000-3000"), reads(kSample, "chr2:1000-3000"));
  }
  // A setting the writer cannot take stops the run at set-up, before any part is written.
  struct Refused {
    const char* options;
    const char* message;
  } refused[] = {
      {"nonsense=1", "Unknown cram write option key: nonsense"},
      {"version=1.0", "cram write option: invalid version 1.0; the versions written are 2.0, 2.1 and 3.0"},
      {"version=3.1", "cram write option: invalid version 3.1; the versions written are 2.0, 2.1 and 3.0"},
      {"version=3", "cram write option: invalid version 3; the versions written are 2.0, 2.1 and 3.0"},
      {"version", "cram write option: invalid version ; the versions written are 2.0, 2.1 and 3.0"},
      {"reads_per_slice=abc", "cram write option: invalid reads_per_slice abc"},
      {"reads_per_slice=0", "cram write option: invalid reads_per_slice 0"},
      {"slices_per_container=-5", "cram write option: invalid slices_per_container -5"},
      {"reads_per_slice=100000,slices_per_container=30000",
       "cram write option: invalid slices_per_container 30000 (must be at most 21474 with reads_per_slice 100000, "
       "as a container holds at most 2147483647 reads)"},
      {"slices_per_container=214749",
       "cram write option: invalid slices_per_container 214749 (must be at most 214748 with the default "
       "reads_per_slice of 10000, as a container holds at most 2147483647 reads)"},
      {"bases_per_container=0", "cram write option: invalid bases_per_container 0 (must be an integer of at least 1)"},
      {"embed_ref=x", "cram write option: invalid embed_ref x"},
      {"use_rans=1x", "cram write option: invalid use_rans 1x"},
  };
  for (const Refused& c : refused) {
    auto bad = driver(dir.path(), "-r " + kRef + " -i " + kSample + " --algo ReadWriter --cram_options " +
                                      c.options + " y.cram");
    EXPECT_EQ(bad.status, 1) << c.options << "\n" << bad.err;
    EXPECT_NE(bad.err.find(std::string(c.message) + "\n"), std::string::npos) << c.options << "\n" << bad.err;
    EXPECT_EQ(sh("ls " + dir.path() + " | grep '^y' || true"), "") << c.options;
  }
  auto noRef = driver(dir.path(), "-i " + kSample + " --algo ReadWriter z.cram");
  EXPECT_EQ(noRef.status, 1);
  EXPECT_NE(noRef.err.find("ReadWriter: CRAM output z.cram needs the reference (-r)"), std::string::npos) << noRef.err;
}

// Slice and container capacities up to what a container can count cost what the reads they hold
// cost, not what the capacity could hold: each run's peak memory (the driver's own report) stays
// near that of the default sizes, and the file reads back as the input.
TEST(CramOutputRun, LargeCapacitiesCostWhatTheReadsCost) {
  testutil::TempDir dir;
  const std::string expected = reads(kSample);
  auto peak = [](const std::string& err) {
    const size_t at = err.rfind("overall: ");
    return at == std::string::npos ? -1LL : std::stoll(err.substr(at + 9));
  };
  for (const char* options : {"slices_per_container=10000", "reads_per_slice=2147483647",
                              "reads_per_slice=46340,slices_per_container=46341",
                              "reads_per_slice=1,slices_per_container=2147483647"}) {
    SCOPED_TRACE(options);
    sh("rm -f " + dir.file("out.cram*"));
    auto r = driver(dir.path(), "-t 4 -r " + kRef + " -i " + kSample + " --algo ReadWriter --cram_options " +
                                    options + " out.cram");
    ASSERT_EQ(r.status, 0) << r.err;
    const long long mem = peak(r.err);
    ASSERT_GT(mem, 0) << r.err;
    // Containers made at capacity took gigabytes here; the reads take tens of megabytes.
    EXPECT_LT(mem, 400LL << 20);
    EXPECT_EQ(reads(dir.file("out.cram")), expected);
  }
}

// Every pair of write settings, each at a value that changes what is written: the CRAM reads
// back as the input's reads in samtools and through the driver, or the run is refused at
// set-up (status 1, nothing written) naming both settings and what works instead.
TEST(CramOutputRun, EveryPairOfWriteOptionsReadsBackOrIsRefused) {
  testutil::TempDir dir;
  // A twentieth of the sample, whole pairs: reads on every contig and unmapped ones.
  const std::string in = dir.file("in.bam");
  sh("samtools view -b --subsample 0.05 --subsample-seed 1 -o " + in + " " + kSample + " && samtools index " + in);
  const std::string expected = reads(in);
  ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'), 200);
  const std::vector<std::string> values = {
      "verbose=1",           "prefix=p",    "reads_per_slice=100", "slices_per_container=3", "bases_per_container=5000",
      "embed_ref=1",         "no_ref=1",    "use_bzip2=1",         "use_rans=1",             "use_lzma=1",
      "version=2.0",         "version=2.1", "version=3.0",         "multi_ref_per_slice=0",  "multi_ref_per_slice=1",
      "compression_level=1", "bam_compression=1"};
  const std::map<std::string, std::string> refused = {
      {"embed_ref=1,no_ref=1",
       "cram write options embed_ref=1 and no_ref=1 cannot be combined: no_ref stores the reads' bases themselves, "
       "which leaves no reference to embed; give one of them alone\n"},
      {"embed_ref=1,multi_ref_per_slice=1",
       "cram write options embed_ref=1 and multi_ref_per_slice=1 cannot be combined: a slice of several references "
       "cannot carry a reference; give embed_ref alone to carry the reference, or multi_ref_per_slice=1 alone to let "
       "slices hold several references\n"},
  };
  std::vector<std::string> pairs;
  std::string list;
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = i + 1; j < values.size(); ++j) {
      if (values[i].substr(0, values[i].find('=')) == values[j].substr(0, values[j].find('='))) continue;
      list += std::to_string(pairs.size()) + " " + values[i] + "," + values[j] + "\n";
      pairs.push_back(values[i] + "," + values[j]);
    }
  }
  // Each pair in a directory of its own: written, then read back by samtools and by the
  // driver; four pairs at a time.
  const std::string job = "mkdir $1 && cd $1 && " + kDriver + " -t 2 -r " + kRef + " -i " + in +
                          " --algo ReadWriter --cram_options $2 o.cram >/dev/null 2>w.err; echo $? >w.status\n"
                          "[ -e o.cram ] || exit 0\n"
                          "samtools view --no-PG -T " + kRef + " --input-fmt-option decode_md=0 o.cram" + kNormalize +
                          " >samtools.sam 2>&1\n" + kDriver + " -t 2 -r " + kRef +
                          " -i o.cram --algo ReadWriter back.bam >/dev/null 2>r.err; echo $? >r.status\n"
                          "samtools view --no-PG back.bam" + kNormalize + " >driver.sam 2>&1\nexit 0\n";
  for (const auto& [name, text] : {std::make_pair("pairs.txt", list), std::make_pair("job.sh", job)}) {
    std::ofstream out(dir.file(name));
    out << text;
  }
  sh("cd " + dir.path() + " && xargs -P 4 -L 1 sh job.sh <pairs.txt");
  for (size_t k = 0; k < pairs.size(); ++k) {
    SCOPED_TRACE(pairs[k]);
    const std::string at = dir.file(std::to_string(k) + "/");
    const std::string status = testutil::readFile(at + "w.status");
    auto no = refused.find(pairs[k]);
    if (no != refused.end()) {
      EXPECT_EQ(status, "1\n");
      EXPECT_EQ(testutil::readFile(at + "w.err"), no->second);
      EXPECT_EQ(sh("ls " + at), "w.err\nw.status\n");
      continue;
    }
    ASSERT_EQ(status, "0\n") << testutil::readFile(at + "w.err");
    EXPECT_TRUE(testutil::readFile(at + "samtools.sam") == expected) << "samtools reads other records";
    EXPECT_EQ(testutil::readFile(at + "r.status"), "0\n") << testutil::readFile(at + "r.err");
    EXPECT_TRUE(testutil::readFile(at + "driver.sam") == expected) << "the driver reads other records";
  }
}

// Writing to CRAM and reading back through the driver keeps every read, its read group and its
// qualities; MD and NM come back as samtools gives them back from its own CRAM: regenerated where
// the stored value regenerates, the stored value where it differs (the fixture's NM:i:0 on reads
// with mismatches).
TEST(CramOutputRun, RoundTripThroughTheDriverKeepsTheReads) {
  testutil::TempDir dir;
  writeCram(dir.path(), kSample, "-t 4");
  auto r = driver(dir.path(), "-t 4 -r " + kRef + " -i out.cram --algo ReadWriter back.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string back = dir.file("back.bam");
  EXPECT_EQ(reads(back), reads(kSample));
  sh("samtools view --no-PG -C -T " + kRef + " -o " + dir.file("own.cram") + " " + kSample);
  const std::string mdnm =
      " | awk '{md=\"\"; nm=\"\"; for(i=12;i<=NF;i++){if($i~/^MD:/)md=$i; if($i~/^NM:/)nm=$i} print $1,$2,md,nm}'";
  const std::string regenerated = sh("samtools view " + back + mdnm);
  EXPECT_EQ(regenerated, sh("samtools view -T " + kRef + " " + dir.file("own.cram") + mdnm));
  EXPECT_NE(regenerated.find("MD:Z:"), std::string::npos);
}

// The header records the command line, thread count included, so it may differ; the same
// argument length keeps it the same size, and every byte from the first container on (and the
// whole .crai) must match.
TEST(CramOutputRun, OutputIsIdenticalWhateverTheThreadCount) {
  testutil::TempDir dir;
  sh("mkdir " + dir.file("a") + " " + dir.file("b"));
  writeCram(dir.file("a"), kBig, "-t 1");
  writeCram(dir.file("b"), kBig, "-t 8");
  const std::string a = dir.file("a/out.cram"), b = dir.file("b/out.cram");
  const std::string crai = sh("gzip -dc " + a + ".crai");
  EXPECT_EQ(crai, sh("gzip -dc " + b + ".crai"));
  const long long first = std::stoll(crai.substr(crai.find('\t', crai.find('\t', crai.find('\t') + 1) + 1) + 1));
  const std::string fa = testutil::readFile(a), fb = testutil::readFile(b);
  ASSERT_EQ(fa.size(), fb.size());
  ASSERT_GT(first, 26);
  EXPECT_TRUE(fa.compare(first, std::string::npos, fb, first, std::string::npos) == 0);
  EXPECT_EQ(sh("samtools view -c -T " + kRef + " " + a), sh("samtools view -c " + kBig));
}

// Reads that CRAM carries only with care: mapped reads stored without bases (SEQ "*") and a read
// of 80,000 CIGAR operations, which BAM keeps in its CG tag. Written by us and by samtools as
// CRAM 3.0, each file reads back record for record in both programs.
TEST(CramOutputRun, ReadsWithoutBasesAndLongCigarsSurviveEitherWriter) {
  testutil::TempDir dir;
  const std::string bam = dir.file("in.bam");
  sh(kData + "/make_cram_edge_reads.sh " + kRef + ".fai | samtools view -b -o " + bam + " - && samtools index " +
     bam);
  const std::string expected = reads(bam);
  ASSERT_NE(expected.find("\t*\t*\tRG:Z:rg1"), std::string::npos);
  ASSERT_NE(expected.find("1M1I1M1I"), std::string::npos);
  struct Case {
    const char* writer;
    std::string command;
  } cases[] = {
      {"ours", "cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + bam +
                   " --algo ReadWriter --cram_options version=3.0 out.cram"},
      {"samtools", "samtools view -C --output-fmt-option version=3.0 -T " + kRef + " -o " + dir.file("out.cram") +
                       " " + bam + " && samtools index " + dir.file("out.cram")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    sh("rm -f " + dir.file("out.cram*") + " " + dir.file("back.bam*"));
    auto w = testutil::run(c.command);
    ASSERT_EQ(w.status, 0) << w.err;
    const std::string cram = dir.file("out.cram");
    EXPECT_EQ(reads(cram), expected);
    auto r = driver(dir.path(), "-r " + kRef + " -i out.cram --algo ReadWriter back.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(reads(dir.file("back.bam")), expected);
  }
}

// Slices that may hold several references are indexed once per reference run, as samtools
// indexes the same file, and the file reads back whole and by region.
TEST(CramOutputRun, MultiReferenceSlicesAreIndexedLikeSamtools) {
  testutil::TempDir dir;
  const std::string expected = reads(kSample);
  for (const char* options : {"multi_ref_per_slice=1", "multi_ref_per_slice=1,version=3.0,reads_per_slice=300"}) {
    SCOPED_TRACE(options);
    sh("rm -f " + dir.file("*"));
    writeCram(dir.path(), kSample, "-t 4", std::string("--cram_options ") + options + " out.cram");
    const std::string out = dir.file("out.cram");
    EXPECT_EQ(reads(out), expected);
    sh("cp " + out + " " + dir.file("copy.cram") + " && samtools index " + dir.file("copy.cram"));
    EXPECT_EQ(sh("gzip -dc " + out + ".crai"), sh("gzip -dc " + dir.file("copy.cram.crai")));
    for (const char* region : {"chr1:20000-35000", "chrM"}) {
      auto r = driver(dir.path(), "-r " + kRef + " -i out.cram --interval " + region + " --algo ReadWriter part.bam");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(reads(dir.file("part.bam")), reads(kSample, region)) << region;
    }
  }
}

// Records of one name beyond a pair (a supplementary alignment beside its pair, or on another
// reference in a slice that holds several) keep their own mate positions and template lengths
// when written as CRAM: both samtools and the driver read back the records as they went in.
TEST(CramOutputRun, TemplatesOfThreeRecordsKeepEveryMateField) {
  testutil::TempDir dir;
  const std::string sam = dir.file("in.sam"), bam = dir.file("in.bam");
  writeSamHeader(sam);
  const std::string seq = "ACGTTGCAACGGTACCATGA", qual = "IIIIIIIIIIIIIIIIIIII";
  // name, flag, reference, position, mate reference, mate position, template length
  const std::vector<std::vector<std::string>> records = {
      {"pair", "99", "chr1", "50", "=", "150", "120"},
      {"tri", "97", "chr1", "100", "=", "200", "120"},
      {"tri", "2145", "chr1", "100", "=", "200", "120"},
      {"pair", "147", "chr1", "150", "=", "50", "-120"},
      {"tri", "145", "chr1", "200", "=", "100", "-120"},
      {"cross", "65", "chr1", "300", "=", "400", "120"},
      {"cross", "129", "chr1", "400", "=", "300", "-120"},
      {"cross", "2113", "chr2", "300", "chr1", "400", "0"},
  };
  std::string text;
  for (const auto& f : records) {
    text += f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\t60\t20M\t" + f[4] + "\t" + f[5] + "\t" + f[6] +
            "\t" + seq + "\t" + qual + "\tRG:Z:rg1\n";
  }
  {
    std::ofstream out(sam, std::ios::app);
    out << text;
  }
  sh("samtools view -b -o " + bam + " " + sam + " && samtools index " + bam);
  const std::string expected = reads(bam);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 8) << expected;
  for (const char* options : {"", "--cram_options version=3.0", "--cram_options multi_ref_per_slice=1",
                              "--cram_options version=3.0,multi_ref_per_slice=1"}) {
    SCOPED_TRACE(options);
    sh("rm -f " + dir.file("out.cram*") + " " + dir.file("back.bam*"));
    writeCram(dir.path(), bam, "", std::string(options) + " out.cram");
    EXPECT_EQ(reads(dir.file("out.cram")), expected);
    auto r = driver(dir.path(), "-r " + kRef + " -i out.cram --algo ReadWriter back.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(reads(dir.file("back.bam")), expected);
  }
}

// Mapped reads that start past the end of their contig, enough to fill slices of their own:
// the file (also with the reference embedded) reads back whole in samtools and in the driver,
// which regenerates the same MD and NM as samtools.
TEST(CramOutputRun, ReadsPastTheContigEndFillingSlicesReadBack) {
  testutil::TempDir dir;
  std::string text;
  auto add = [&](const std::string& name, const std::string& ref, int pos) {
    text += name + "\t0\t" + ref + "\t" + std::to_string(pos) +
            "\t60\t20M\t*\t0\t0\tACGTTGCAACGGTACCATGA\tIIIIIIIIIIIIIIIIIIII\tRG:Z:rg1\n";
  };
  for (int i = 1; i <= 5; i++) add("in" + std::to_string(i), "chr2", i * 100);
  for (int i = 1; i <= 7; i++) add("past" + std::to_string(i), "chr2", 40000 + i * 10);
  add("next", "chrM", 100);
  const std::string bam = bamOfRecords(dir, text);
  const std::string expected = reads(bam);
  for (const char* options : {"reads_per_slice=5", "reads_per_slice=5,slices_per_container=1",
                              "reads_per_slice=3,version=3.0", "reads_per_slice=5,embed_ref=1",
                              "reads_per_slice=3,version=2.1,embed_ref=1"}) {
    expectCramReadsBack(dir, bam, options, expected, 13);
  }
}

// Reads flagged unmapped that keep a place past their contig's end (chr1 holds 60000 bases, chrM
// 16569): after mapped reads that reach the end, and alone on a contig. A slice reaches their
// places, so a slice that carries its reference carries it that far, N past the end; the file
// reads back whole in samtools and in the driver, whatever the slice sizes.
TEST(CramOutputRun, UnmappedReadsPlacedPastTheContigEndReadBack) {
  testutil::TempDir dir;
  std::string text;
  auto add = [&](const std::string& name, int flag, const std::string& ref, int pos, const std::string& cigar) {
    text += name + "\t" + std::to_string(flag) + "\t" + ref + "\t" + std::to_string(pos) + "\t" +
            (flag & 4 ? "0" : "60") + "\t" + cigar + "\t*\t0\t0\tACGTTGCAACGGTACCATGA\tIIIIIIIIIIIIIIIIIIII\tRG:Z:rg1\n";
  };
  add("inside", 0, "chr1", 59900, "20M");
  add("crossing", 0, "chr1", 59990, "20M");
  add("unmappedInside", 4, "chr1", 59995, "*");
  add("unmappedPast", 4, "chr1", 60005, "*");
  add("unmappedFar", 4, "chr1", 60100, "*");
  add("next", 0, "chr2", 100, "20M");
  add("aloneFar", 4, "chrM", 16600, "*");
  const std::string bam = bamOfRecords(dir, text);
  const std::string expected = reads(bam);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 7) << expected;
  for (const char* options : {"embed_ref=1", "embed_ref=1,reads_per_slice=1", "embed_ref=1,reads_per_slice=2,version=3.0",
                              "embed_ref=1,reads_per_slice=3,slices_per_container=2,version=2.0",
                              "reads_per_slice=1", "reads_per_slice=4,version=3.0"}) {
    expectCramReadsBack(dir, bam, options, expected, 7);
  }
}

// Deletions that run past the end of the contig (chr1 holds 60000 bases): samtools rebuilds MD
// over every deleted base a slice's reference holds, so such a slice carries its own reference.
// The file reads back whole in samtools, MD and NM regenerated alike by samtools and the driver;
// in a slice of several references, which cannot carry one, the run refuses naming the read.
TEST(CramOutputRun, DeletionsPastTheContigEndReadBack) {
  testutil::TempDir dir;
  std::string text;
  auto add = [&](const std::string& name, int pos, const std::string& cigar) {
    text += name + "\t0\tchr1\t" + std::to_string(pos) + "\t60\t" + cigar +
            "\t*\t0\t0\tACGTTGCAACGGTACCATGA\tIIIIIIIIIIIIIIIIIIII\tRG:Z:rg1\n";
  };
  add("before", 900, "20M");
  add("long", 1001, "20M70000D");          // ends 11020 bases past the contig
  add("insertAfter", 1001, "10M58995D1I9M");  // the deletion crosses the end; bases past it
  add("toTheEnd", 1001, "20M58980D");      // ends on the last base: nothing to carry
  add("after", 2000, "20M");
  add("crossing", 59990, "10M5D10M");
  const std::string bam =
      bamOfRecords(dir, text + "other\t0\tchr2\t100\t60\t20M\t*\t0\t0\tACGTTGCAACGGTACCATGA\tIIIIIIIIIIIIIIIIIIII\tRG:Z:rg1\n");
  const std::string expected = reads(bam);
  for (const char* options : {"version=3.0", "reads_per_slice=2", "reads_per_slice=3,version=2.1", "embed_ref=1"}) {
    expectCramReadsBack(dir, bam, options, expected, 7);
  }
  auto r = driver(dir.path(), "-r " + kRef + " -i " + bam + " --algo ReadWriter --cram_options multi_ref_per_slice=1 multi.cram");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Read long has a deletion past the end of its contig"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// A CRAM written in the same pass as the callers is encoded by pool jobs while the callers of
// its walker fetch reference bases on their own thread. Every such CRAM must decode, in samtools
// and through the driver's reader, to the reads of the BAM the same run writes. Slices of ten
// reads and a reference cache that reads no more than it is asked for make every container fetch
// bases while the callers fetch theirs; the 30x fixture keeps Haplotyper and Genotyper busy.
TEST(CramOutputRun, ACramWrittenBesideTheCallersHoldsTheRunsReads) {
  const std::string deep = kData + "/deep";
  ASSERT_EQ(testutil::run("test -s " + deep + "/sim.bam.bai").status, 0) << "run tests/data/make_fixtures.sh --check";
  const std::string ref = deep + "/ref.fa";
  struct Case {
    int threads;
    const char* version;
  } cases[] = {{2, "2.1"}, {4, "3.0"}, {8, "2.1"}, {2, "3.0"}, {4, "2.1"}, {8, "3.0"}, {4, "3.0"}, {8, "2.1"}};
  testutil::TempDir dir;
  for (const Case& c : cases) {
    const std::string label = "-t " + std::to_string(c.threads) + ", CRAM " + c.version;
    SCOPED_TRACE(label);
    auto r = testutil::run("cd " + dir.path() + " && rm -f o.* && cram_ref_cache_len_min=50 " + kDriver + " -t " +
                           std::to_string(c.threads) + " --shard_param 5000/50 --interval chrA:1-100000 -r " + ref +
                           " -i " + deep + "/sim.bam --algo Haplotyper o.vcf.gz --algo Haplotyper --emit_mode gvcf"
                           " o.g.vcf.gz --algo Genotyper o.gt.vcf.gz --algo ReadWriter o.bam --algo ReadWriter"
                           " --cram_options version=" + c.version + ",reads_per_slice=10 o.cram");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bam = sh("samtools view " + dir.file("o.bam") + " | cut -f1-11");
    auto cram = testutil::run("samtools view -T " + ref + " " + dir.file("o.cram") + " | cut -f1-11");
    EXPECT_EQ(cram.err, "");
    EXPECT_TRUE(cram.out == bam) << "the CRAM holds other reads than the BAM";
    auto back = testutil::run("cd " + dir.path() + " && rm -f b.* && " + kDriver + " -r " + ref +
                              " -i o.cram --interval chrA:1-100000 --algo ReadWriter b.bam");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(sh("samtools view " + dir.file("b.bam") + " | cut -f1-11") == bam);
  }
}

}  // namespace
