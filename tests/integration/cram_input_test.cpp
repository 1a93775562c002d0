// CRAM input through the real driver: ReadWriter copies a CRAM into BAM, region runs count what
// samtools counts in the CRAM (through its .crai or its .bai), and bad inputs fail by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kSample = kData + "/sample.bam";

const auto sh = &testutil::check;

// Expects `err` to hold `first`, then each of `words` in turn after it.
void expectInTurn(const std::string& err, const std::string& first, const std::vector<std::string>& words) {
  size_t at = err.find(first);
  EXPECT_NE(at, std::string::npos) << first << "\n" << err;
  for (const std::string& w : words) {
    at = err.find(w, at);
    EXPECT_NE(at, std::string::npos) << w << "\n" << err;
  }
}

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

// Reference bases that cannot be read (a FASTA cut short inside chr2) fail the run, in slices
// of one reference and of several alike, instead of leaving the reads' bases as '='.
TEST_F(CramRun, UnreadableReferenceFailsTheRun) {
  const std::string ref = dir.file("cut.fa");
  const std::string whole = testutil::readFile(kRef);
  std::ofstream(ref, std::ios::binary) << whole.substr(0, whole.find(">chr2") + 20000);
  sh("cp " + kRef + ".fai " + ref + ".fai");
  for (const char* options : {"", "--output-fmt-option multi_seq_per_slice=1"}) {
    SCOPED_TRACE(options);
    sh("rm -f " + cram + "* && samtools view -C " + std::string(options) + " -T " + kRef + " -o " + cram + " " + kSample +
       " && samtools index " + cram);
    auto r = driver("", "-r " + ref + " -i " + cram + " --algo ReadWriter out.bam");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Truncated contig chr2 in FASTA file " + ref), std::string::npos) << r.err;
  }
}

// A CRAM 3.1 file (samtools writes several kinds on request) is refused at set-up, whole or by
// region, with the one message that names its version and how to make a copy that is read, not
// taken for a damaged file, and no line about the compression methods or slices behind it.
TEST_F(CramRun, NewerVersionIsNamedAsUnsupported) {
  for (const char* options : {"version=3.1", "version=3.1,use_fqz=1", "version=3.1,use_tok=1",
                              "version=3.1,use_arith=1"}) {
    const std::string v31 = dir.file("v31.cram");
    sh("rm -f " + v31 + "* && samtools view -C --output-fmt-option " + std::string(options) + " -T " + kRef +
       " -o " + v31 + " " + kSample + " 2>/dev/null && samtools index " + v31);
    for (const char* interval : {"", "--interval chr2:1000-2000"}) {
      SCOPED_TRACE(std::string(options) + " " + interval);
      auto r = driver("", "-r " + kRef + " -i " + v31 + " " + interval + " --algo ReadWriter out.bam");
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(v31 + ": CRAM version 3.1 is not supported (versions up to 3.0 are); make a 3.0 copy with "
                                 "`samtools view -C --output-fmt-option version=3.0 -T REF.fa -o COPY.cram " + v31),
                std::string::npos)
          << r.err;
      EXPECT_FALSE(std::filesystem::exists(dir.file("out.bam")));
      // The version message is the only line about the file or its decoding.
      std::istringstream lines(r.err);
      int about = 0;
      for (std::string line; std::getline(lines, line);) {
        about += std::regex_search(line, std::regex("cram|slice|method|codec", std::regex::icase));
      }
      EXPECT_EQ(about, 1) << r.err;
    }
  }
}

// A block of a compression method no CRAM version defines is the cause the read error names
// (in a 3.0-or-older file, where it cannot be put down to a newer version), and nothing else is
// printed about it.
TEST_F(CramRun, UnknownCompressionMethodIsTheErrorsCause) {
  const std::string v21 = dir.file("v21.cram"), bad = dir.file("bad.cram");
  sh("samtools view -C --output-fmt-option version=2.1 -T " + kRef + " -o " + v21 + " " + kSample +
     " && samtools index " + v21 + " && " + testutil::python() + " " + kData + "/set_cram_block_method.py " + v21 + " " + bad +
     " 9 && cp " + v21 + ".crai " + bad + ".crai");
  for (const char* interval : {"", "--interval chr1:1-60000"}) {
    SCOPED_TRACE(interval);
    auto r = driver("", "-r " + kRef + " -i " + bad + " " + interval + " --algo ReadWriter out.bam");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(bad + ": unknown CRAM compression method 9"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("slice"), std::string::npos) << r.err;
  }
}

// A slice that names another contig than its container (here chr2's first slice says chr1, its
// checksum made valid again) is refused, naming the file and the slice, whichever index comes
// with it: the one samtools makes from the damaged slices, which lists chr2's reads under chr1,
// or the file's own, which sends the chr2 shards to that slice. Never a shorter output with exit 0.
TEST_F(CramRun, ASliceThatNamesAnotherContigThanItsContainerIsRefused) {
  const std::string bad = dir.file("bad.cram");
  sh(testutil::python() + " " + kData + "/damage_cram.py " + cram + " " + bad + " slice-ref 1 0");
  EXPECT_NE(testutil::run("samtools view -c -T " + kRef + " " + bad).status, 0);
  struct Case {
    const char* index;
    const char* cause;
  } cases[] = {
      {"samtools index BAD", "slice 1 of the container at byte"},
      {"cp IN.crai BAD.crai", "slice 1 of the container at byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    std::string index = std::regex_replace(std::regex_replace(c.index, std::regex("BAD"), bad), std::regex("IN"), cram);
    sh(index);
    auto r = driver("", "-r " + kRef + " -i " + bad + " --algo ReadWriter out.bam");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(bad + ": " + c.cause), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.bam")));
  }
}

// Other writers put reads that lie wholly past their contig's end (as aligners leave them) into
// a slice of that contig that spans no reference base. Every such file samtools reads back, the
// driver reads with the same records; one that samtools refuses (an embedded reference of no
// bases against the slice's checksum) fails naming the file.
TEST(CramInput, SlicesOfReadsPastTheContigEndReadAsSamtoolsReadsThem) {
  testutil::TempDir dir;
  const std::string sam = dir.file("in.sam"), cram = dir.file("in.cram"), back = dir.file("back.bam");
  sh("awk 'BEGIN { OFS = \"\\t\"; print \"@HD\", \"VN:1.6\", \"SO:coordinate\" }"
     " { print \"@SQ\", \"SN:\" $1, \"LN:\" $2 } END { print \"@RG\", \"ID:rg1\", \"SM:s1\" }' " + kRef +
     ".fai > " + sam);
  {
    std::ofstream out(sam, std::ios::app);
    auto add = [&](const std::string& name, const std::string& ref, int pos) {
      out << name << "\t0\t" << ref << "\t" << pos << "\t60\t20M\t*\t0\t0\tACGTTGCAACGGTACCATGA\tIIIIIIIIIIIIIIIIIIII\tRG:Z:rg1\n";
    };
    for (int i = 1; i <= 5; i++) add("in" + std::to_string(i), "chr2", i * 100);
    for (int i = 1; i <= 7; i++) add("past" + std::to_string(i), "chr2", 40000 + i * 10);  // chr2 holds 40000
    add("next", "chrM", 100);
  }
  const struct {
    const char* options;
    bool samtoolsReads;
  } cases[] = {
      {"seqs_per_slice=5", true},
      {"seqs_per_slice=3,version=2.1", true},
      {"seqs_per_slice=5,no_ref=1", true},
      {"seqs_per_slice=5,embed_ref=1", false},
      {"seqs_per_slice=5,version=2.1,embed_ref=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    sh("rm -f " + cram + "* " + back + " && samtools view -C -O cram," + std::string(c.options) + " -T " + kRef +
       " -o " + cram + " " + sam + " && samtools index " + cram);
    ASSERT_EQ(testutil::run("samtools view -T " + kRef + " " + cram + " > /dev/null").status == 0, c.samtoolsReads);
    auto r = testutil::run(kDriver + " -r " + kRef + " -i " + cram + " --algo ReadWriter " + back);
    if (c.samtoolsReads) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(sh("samtools view --no-PG " + back), sh("samtools view --no-PG -T " + kRef + " " + cram));
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(cram + ": slice of reference #1 at 40010..40009 holds no reference bases"),
                std::string::npos)
          << r.err;
    }
  }
}

// A CRAM that Picard writes (3.0, the only version it writes) spells reference id -1 in five
// full bytes under its header CRCs and declares the reference id series in containers of one
// reference too. Whole and by region, the driver reads the records samtools reads.
TEST(CramInput, PicardWrittenCramReadsAsSamtoolsReadsIt) {
  testutil::TempDir dir;
  const std::string ref = dir.file("ref.fa"), cram = dir.file("p.cram"), out = dir.file("out.bam");
  sh("cp " + kRef + " " + kRef + ".fai " + dir.path() + " && samtools dict -o " + dir.file("ref.dict") + " " + ref +
     " && PicardCommandLine SamFormatConverter I=" + kSample + " O=" + cram + " R=" + ref +
     " QUIET=true VERBOSITY=ERROR && samtools index " + cram);
  for (const std::string region : {"", "chr1:1000-5000", "chr2", "chr2:39000-40000", "chrM"}) {
    SCOPED_TRACE(region);
    sh("rm -f " + out + "*");
    auto r = testutil::run(kDriver + " -r " + ref + " -i " + cram + (region.empty() ? "" : " --interval " + region) +
                           " --algo ReadWriter " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string ours = sh("samtools view --no-PG " + out);
    EXPECT_FALSE(ours.empty());
    EXPECT_TRUE(ours == sh("samtools view --no-PG -T " + ref + " " + cram + " " + region));
  }
}

// Reads stored without bases (SEQ and QUAL "*") of every kind: primary, secondary and
// supplementary alignments with clips, insertions and deletions, unmapped reads placed at a
// position and unplaced ones. Picard stores a mapped one with no length and its alignment as
// features past it; samtools with its length and no features, in slices of one reference or of
// several. Whole and by region, the driver reads the records samtools reads.
TEST(CramInput, ReadsStoredWithoutBasesReadAsSamtoolsReadsThem) {
  testutil::TempDir dir;
  const std::string ref = dir.file("ref.fa"), sam = dir.file("seqless.sam"), cram = dir.file("s.cram");
  const std::string out = dir.file("out.bam");
  sh("cp " + kRef + " " + kRef + ".fai " + dir.path() + " && samtools dict -o " + dir.file("ref.dict") + " " + ref +
     " && " + kData + "/make_cram_edge_reads.sh --seqless " + kSample + " > " + sam);
  const struct {
    const char* writer;
    std::string make;  // writes `cram` from `sam`
  } writers[] = {
      {"Picard", "PicardCommandLine SamFormatConverter I=" + sam + " O=" + cram + " R=" + ref +
                     " QUIET=true VERBOSITY=ERROR VALIDATION_STRINGENCY=SILENT >/dev/null 2>&1"},
      {"samtools", "samtools view -C -T " + ref + " -o " + cram + " " + sam},
      {"samtools, slices of several references",
       "samtools view -C -O cram,multi_seq_per_slice=1,seqs_per_slice=50 -T " + ref + " -o " + cram + " " + sam},
  };
  for (const auto& w : writers) {
    sh("rm -f " + cram + "* && " + w.make + " && samtools index " + cram);
    for (const std::string region : {"", "chr2:1-1000"}) {
      SCOPED_TRACE(std::string(w.writer) + " " + region);
      sh("rm -f " + out + "*");
      auto r = testutil::run(kDriver + " -r " + ref + " -i " + cram + (region.empty() ? "" : " --interval " + region) +
                             " --algo ReadWriter " + out);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string ours = sh("samtools view --no-PG " + out);
      EXPECT_NE(ours.find("\t*\t*\t"), std::string::npos);
      EXPECT_TRUE(ours == sh("samtools view --no-PG -T " + ref + " " + cram + " " + region));
    }
  }
}

// The @SQ digest of a CRAM decides nothing alone; the slices' own checksums do, as for samtools.
// The sample in slices of 400 reads: with its @SQ M5 of chr1 rewritten (every slice's checksum
// still true), it is read with a warning naming that digest; against a reference that differs
// under chr1's first slice it is refused at set-up, naming the slice; against one that differs
// only under a later slice the run fails there (255) naming the slice, writing nothing, while a
// region elsewhere is read. Only a run that reads the contig whole (an interval of all of it
// too) compares the contig with its @SQ digest: a region's slices are checked alone, without a
// word when they agree. With ignore_md5 every run reads what samtools reads with it.
TEST(CramInput, SliceChecksumsDecideWhereTheSqDigestDiffers) {
  testutil::TempDir dir;
  const std::string in = dir.file("in.cram"), renamed = dir.file("renamed.cram");
  const std::string first = dir.file("first.fa"), mid = dir.file("mid.fa"), out = dir.file("out.bam");
  // Line 2 of ref.fa holds chr1's bases 1-60, line 501 its bases 29941-30000.
  sh("samtools view -C -O cram,seqs_per_slice=400 -T " + kRef + " -o " + in + " " + kSample + " && samtools index " + in +
     " && cp " + in + " " + renamed + " && samtools view -H " + in +
     " | sed 's/M5:317f5288/M5:00000000/' > " + dir.file("h.sam") + " && samtools reheader -i " + dir.file("h.sam") + " " +
     renamed + " && samtools index " + renamed + " && sed '2y/ACGT/CGTA/' " + kRef + " > " + first +
     " && sed '501y/ACGT/CGTA/' " + kRef + " > " + mid + " && samtools faidx " + first + " && samtools faidx " + mid);
  const std::string ignore = " --cram_read_options ignore_md5=1";
  const struct {
    std::string cram, ref, options;
    int status;
    std::vector<std::string> words;  // in turn in the error output
  } cases[] = {
      {renamed, kRef, "", 0,
       {"Warning: the @SQ line of " + renamed + " gives contig chr1 M5:00000000da40a226e4160b640a8d37a0, where " + kRef +
        " has MD5 317f5288da40a226e4160b640a8d37a0; its reads are decoded against " + kRef +
        ", each slice checked against its own checksum"}},
      {renamed, kRef, ignore, 0, {"Warning: the @SQ line of " + renamed + " gives contig chr1 M5:00000000"}},
      // 00 is 0 to the reader, and so to the warning.
      {renamed, kRef, " --cram_read_options ignore_md5=00", 0, {", each slice checked against its own checksum"}},
      {in, first, "", 1,
       {in + " was written against another reference than " + first, "(the slice of chr1:57-",
        " in the container at byte ", " was written against reference bases of MD5 "}},
      {in, first, ignore, 0, {"Warning: the @SQ line of " + in + " gives contig chr1 M5:317f5288"}},
      {in, mid, "", 255,
       {"Warning: the @SQ line of " + in + " gives contig chr1 M5:317f5288",
        "Failed to read from " + in + ": the slice of chr1:28446-35444 in the container at byte ",
        " was written against reference bases of MD5 "}},
      {in, mid, " --interval chr1:40000-50000", 0, {}},
      {renamed, kRef, " --interval chr1:40000-50000", 0, {}},
      {in, mid, " --interval chr1:1-30000,chr1:30001-60000", 255,
       {"Warning: the @SQ line of " + in, "Failed to read from " + in + ": the slice of chr1:28446-35444"}},
      {in, mid, ignore, 0, {"Warning: the @SQ line of " + in}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cram + " " + c.ref + c.options);
    sh("rm -f " + out + "*");
    auto r = testutil::run(kDriver + " -r " + c.ref + " -i " + c.cram + c.options + " --algo ReadWriter " + out);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.words.empty()) {
      EXPECT_EQ(r.err.find("Warning: the @SQ line"), std::string::npos) << r.err;
    } else {
      expectInTurn(r.err, c.words.front(), std::vector<std::string>(c.words.begin() + 1, c.words.end()));
    }
    if (c.status != 0) {
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    const std::string region = c.options.find("--interval") == std::string::npos ? "" : " chr1:40000-50000";
    const std::string samtoolsOptions = c.options == ignore ? " --input-fmt-option ignore_md5=1" : "";
    EXPECT_TRUE(sh("samtools view --no-PG " + out) ==
                sh("samtools view --no-PG" + samtoolsOptions + " -T " + c.ref + " " + c.cram + region));
  }
}

// A region run needs the reference bases of what it reads alone: the slices of the contig after
// its region are not decoded (their checksums would hold them against a reference that differs
// there), whether the run reads its region whole, as a shard or cut in pieces. A run that reads
// into that contig's first slice stops there, naming it, and one that reads the contig whole
// is refused at set-up.
TEST(CramInput, ARegionRunDecodesNoSliceOfTheContigAfterIt) {
  testutil::TempDir dir;
  const std::string in = dir.file("in.cram"), next = dir.file("next.fa"), out = dir.file("out.bam");
  // Line 1003 of ref.fa holds chr2's bases 1-60, which chr2's first slice covers.
  sh("samtools view -C -O cram,seqs_per_slice=400 -T " + kRef + " -o " + in + " " + kSample + " && samtools index " +
     in + " && sed '1003y/ACGT/CGTA/' " + kRef + " > " + next + " && samtools faidx " + next);
  const std::string region = "chr1:20001-60000";
  const std::string want = sh("samtools view --no-PG -T " + kRef + " " + in + " " + region);
  ASSERT_NE(want, "");
  for (const std::string& options : {"--interval " + region, "--interval " + region + " --shard " + region,
                                     "-t 3 --shard_param 5000/300 --interval " + region}) {
    SCOPED_TRACE(options);
    sh("rm -f " + out + "*");
    auto r = testutil::run(kDriver + " -r " + next + " -i " + in + " " + options + " --algo ReadWriter " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sh("samtools view --no-PG " + out) == want);
  }
  const struct {
    std::string intervals;
    int status;
    std::string words;
  } refused[] = {
      {"chr1:59001-60000,chr2:1-100", 255, in + ": the slice of chr2:21-7105 in the container at byte "},
      {"chr1:59001-60000,chr2", 1, in + " was written against another reference than " + next},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.intervals);
    sh("rm -f " + out + "*");
    auto r = testutil::run(kDriver + " -r " + next + " -i " + in + " --interval " + c.intervals + " --algo ReadWriter " + out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// Files damaged where only their containers and slices can tell (every checksum valid, the
// index made by samtools from the damaged file), in CRAM 2.1 and 3.0 of 1000 reads a container:
// a slice that names no reference or one the header lacks, slices whose record counts do not
// add up to their container's, a container stored twice are refused by every algorithm, naming
// the file and the slice, container or read, and nothing is written. An end-of-file container
// before more data is read past, as samtools reads past it: the calls are those of the whole file.
// So is a container of reads without coordinates stored twice: those reads have no order to break,
// and the running record count of container headers is not kept by files joined container by
// container, so nothing tells the copy from more reads; samtools reads them twice, and so do we.
TEST(CramInput, DamagedContainersAreRefusedOrReadPastAsSamtoolsReads) {
  testutil::TempDir dir;
  const std::string algos = " --algo ReadWriter out.bam --algo Haplotyper hc.vcf.gz --algo Genotyper gt.vcf.gz";
  const std::vector<std::string> outputs = {"out.bam", "hc.vcf.gz", "gt.vcf.gz"};
  auto calls = [&](const std::string& vcf) { return sh("zcat " + dir.file(vcf) + " | grep -v '^#'"); };
  // Containers from 0: 1 holds chr1's second thousand reads, 4 chr2's first, 8 the 80 unplaced.
  const struct {
    const char* damage;  // damage_cram.py's arguments after the file names
    std::vector<std::string> words;  // of the message after "<file>: "; none: read
  } cases[] = {
      {"slice-ref 4 -1", {"slice 1 of the container at byte ", " says no reference, its container chr2:21-"}},
      {"slice-ref 4 99", {"slice 1 of the container at byte ", " says reference #99:21-"}},
      {"slice-records 4 0", {"the container at byte ", " says it holds 1000 records, its slices hold 0"}},
      {"slice-records 4 999", {"the container at byte ", " says it holds 1000 records, its slices hold 999"}},
      {"slice-records 8 0", {"the container at byte ", " says it holds 80 records, its slices hold 0"}},
      {"slice-records 8 79", {"the container at byte ", " says it holds 80 records, its slices hold 79"}},
      {"twice 4", {"read ", " at chr2:21 comes after a read at chr2:", "not sorted by coordinate"}},
      {"eof-after 1", {}},
      {"twice 8", {}},
  };
  for (const char* version : {"3.0", "2.1"}) {
    const std::string cram = dir.file("in.cram"), bad = dir.file("bad.cram");
    sh("rm -f " + cram + "* && samtools view -C -O cram,version=" + version + ",seqs_per_slice=1000 -T " + kRef + " -o " +
       cram + " " + kSample + " && samtools index " + cram);
    sh("cd " + dir.path() + " && rm -f " + outputs[0] + " " + outputs[1] + "* " + outputs[2] + "* && " + kDriver + " -r " +
       kRef + " -i " + cram + algos + " && mv hc.vcf.gz whole.hc.vcf.gz && mv gt.vcf.gz whole.gt.vcf.gz");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(version) + " " + c.damage);
      for (const std::string& o : outputs) std::filesystem::remove(dir.file(o));
      sh("rm -f " + bad + "* && " + testutil::python() + " " + kData + "/damage_cram.py " + cram + " " + bad + " " + c.damage +
         " && samtools index " + bad);
      auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + bad + algos);
      if (c.words.empty()) {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(sh("samtools view --no-PG " + dir.file("out.bam")) == sh("samtools view --no-PG -T " + kRef + " " + bad));
        EXPECT_EQ(calls("hc.vcf.gz"), calls("whole.hc.vcf.gz"));
        EXPECT_EQ(calls("gt.vcf.gz"), calls("whole.gt.vcf.gz"));
        continue;
      }
      EXPECT_NE(r.status, 0);
      expectInTurn(r.err, bad + ": ", c.words);
      for (const std::string& o : outputs) EXPECT_FALSE(std::filesystem::exists(dir.file(o))) << o;
    }
  }
}

// Reads whose reference span passes twice their length (a splice, a long deletion) in slices of
// several references, as samtools writes them on request and Picard its last slice: the bases
// after the skip are the reference's and each substitution there is the read's, so the copy is
// the BAM's record for record, and Genotyper calls the heterozygous SNP there as from the BAM.
TEST(CramInput, ReadsReachingFarPastTheirLengthDecodeInSlicesOfSeveralReferences) {
  testutil::TempDir dir;
  const std::string sam = dir.file("far.sam"), bam = dir.file("far.bam"), cram = dir.file("far.cram");
  sh(kData + "/make_cram_edge_reads.sh --far " + kRef + " > " + sam + " && samtools view -b -o " + bam + " " + sam +
     " && samtools index " + bam);
  const std::string fields = " | cut -f 1-11";
  sh("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + bam + " --algo Genotyper bam.vcf.gz 2>/dev/null");
  const std::string bamCalls = sh("zcat " + dir.file("bam.vcf.gz") + " | grep -v '^#'");
  ASSERT_NE(bamCalls.find("chr1\t10200\t.\tA\tT\t"), std::string::npos) << bamCalls;
  for (const char* options : {"multi_seq_per_slice=1", "multi_seq_per_slice=1,version=2.1", "multi_seq_per_slice=0"}) {
    SCOPED_TRACE(options);
    sh("rm -f " + cram + "* " + dir.file("out.bam") + " " + dir.file("cram.vcf.gz") + "* && samtools view -C -O cram," +
       options + " -T " + kRef + " -o " + cram + " " + sam + " && samtools index " + cram);
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + cram +
                           " --algo ReadWriter out.bam --algo Genotyper cram.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("outside of ref"), std::string::npos) << r.err;
    EXPECT_TRUE(sh("samtools view " + dir.file("out.bam") + fields) == sh("samtools view " + bam + fields));
    EXPECT_TRUE(sh("samtools view -T " + kRef + " " + cram + fields) == sh("samtools view " + bam + fields));
    EXPECT_EQ(sh("zcat " + dir.file("cram.vcf.gz") + " | grep -v '^#'"), bamCalls);
  }
}

// An index is believed only to cut the work. The sample as CRAM in slices of 400 reads (18 .crai
// lines: 9 of chr1, 5 of chr2, 3 of chrM, then the reads without coordinates), its .crai damaged
// one line at a time or standing beside other data: every run reads the records samtools reads
// through the undamaged index, whole (in small shards, with a caller besides the copy) and over
// chr2:1-5000, or is refused naming the index, the data file, the cause and `samtools index`,
// writing nothing. A damage that only reading could show fails the whole-file run with 255; every
// other refusal comes at set-up with 1, for a region too.
TEST(CramInput, AnIndexIsBelievedOnlyToCutTheWork) {
  testutil::TempDir dir;
  const std::string in = dir.file("in.cram"), bad = dir.file("bad.cram");
  sh("samtools view -C -O cram,seqs_per_slice=400 -T " + kRef + " -o " + in + " " + kSample + " && samtools index " + in);
  ASSERT_EQ(sh("gzip -dc " + in + ".crai | wc -l"), "18\n");
  const std::string region = "chr2:1-5000";
  const std::string whole = sh("samtools view --no-PG -T " + kRef + " " + in);
  const std::string part = sh("samtools view --no-PG -T " + kRef + " " + in + " " + region);
  const std::string reads = "-r " + kRef + " -i " + bad;
  const std::string wholeRun = " -t 3 --shard_param 4000/1000 " + reads + " --algo ReadWriter out.bam --algo Genotyper g.vcf.gz";
  auto calls = [&] { return sh("zcat " + dir.file("g.vcf.gz") + " | grep -v '^#'"); };
  sh("cp " + in + " " + bad + " && cp " + in + ".crai " + bad + ".crai && cd " + dir.path() + " && " + kDriver + wholeRun);
  const std::string goodCalls = calls();
  ASSERT_FALSE(goodCalls.empty());
  const std::string damage = testutil::python() + " " + kData + "/damage_cram.py " + in + ".crai " + bad + ".crai ";
  const std::string part21 = dir.file("p21.cram");
  const struct Case {
    const char* what;
    std::string make;                // makes bad.cram and its index, from in.cram where it can
    int status;                      // of the whole-file run; 0: every record read
    std::vector<std::string> words;  // of the refusal, after "Index file BAD.crai "
  } cases[] = {
      {"chr2's first line left out", damage + "crai-drop 10", 0, {}},
      {"the line of the reads without coordinates left out", damage + "crai-drop 18", 1,
       {"does not cover data file BAD: the file holds records past the last place it lists (byte "}},
      {"chr2's first line naming chr1", damage + "crai-field 10 1 0", 1,
       {"of data file BAD is damaged: line 10 lists chr1:21-", " in the slice at byte ", ", which holds chr2:21-"}},
      {"chr2's first line naming chrM", damage + "crai-field 10 1 2", 1,
       {"of data file BAD is damaged: line 10 lists chrM:21-", ", which holds chr2:21-"}},
      {"the lines in reverse order", damage + "crai-reverse 0", 1,
       {"of data file BAD is damaged: line 2 lists a slice at byte ", ", before the one of line 1 ("}},
      {"a line of 5 fields", damage + "crai-cut 5", 1,
       {"of data file BAD is damaged: line 5 has 5 fields, where an index line has 6 numbers"}},
      {"a container offset that is no number", damage + "crai-field 5 4 12ab", 1,
       {"of data file BAD is damaged: line 5: its container offset '12ab' is not a number"}},
      // No line says it reaches the reads of chr1 past 55527: the line passed over is checked
      // against its slice, which does.
      {"chr1's last line spanning 10 bases", damage + "crai-field 9 3 10", 0, {}},
      {"a part of a split beside another part's index",
       kDriver + " -r " + kRef + " -i " + kSample + " --shard chr2:1-40000 --algo ReadWriter BAD 2>/dev/null && " + kDriver +
           " -r " + kRef + " -i " + kSample + " --shard chrM:1-16569 --algo ReadWriter " + dir.file("other.cram") +
           " 2>/dev/null && cp " + dir.file("other.cram.crai") + " BAD.crai",
       1, {"does not cover data file BAD: it lists "}},
      {"the file made again beside its old index",
       "samtools view -C -O cram,seqs_per_slice=1000 -T " + kRef + " -o BAD " + kSample + " && cp " + in + ".crai BAD.crai", 1,
       {"does not cover data file BAD: line ", " lists a slice at byte ", ", outside the file's containers (bytes "}},
      // More containers joined after an end-of-file container (CRAM 3.0 and 2.1), the index of the
      // file before the join beside them: the reader reads on past that container, and so does
      // the check.
      {"3.0 joined after its index was made",
       testutil::python() + " " + kData + "/damage_cram.py " + in + " BAD eof-after 12 && gzip -dc " + in +
           ".crai | head -n 13 | gzip -c > BAD.crai",
       1, {"does not cover data file BAD: the file holds records past the last place it lists (byte "}},
      {"2.1 joined after its index was made",
       "samtools view -C -O cram,version=2.1,seqs_per_slice=400 -T " + kRef + " -o " + part21 + " " + kSample +
           " && samtools index " + part21 + " && " + testutil::python() + " " + kData + "/damage_cram.py " + part21 +
           " BAD eof-after 12 && gzip -dc " + part21 + ".crai | head -n 13 | gzip -c > BAD.crai",
       1, {"does not cover data file BAD: the file holds records past the last place it lists (byte "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sh("rm -f " + bad + "* && cp " + in + " " + bad + " && " + std::regex_replace(c.make, std::regex("BAD"), bad));
    ASSERT_TRUE(std::filesystem::exists(bad + ".crai"));
    for (const bool isRegion : {false, true}) {
      SCOPED_TRACE(isRegion ? region : "whole file");
      sh("rm -f " + dir.file("out.bam") + " " + dir.file("g.vcf.gz") + "*");
      auto r = testutil::run("cd " + dir.path() + " && " + kDriver +
                             (isRegion ? " " + reads + " --interval " + region + " --algo ReadWriter out.bam" : wholeRun));
      const int status = isRegion && c.status != 1 ? 0 : c.status;
      EXPECT_EQ(r.status, status) << r.err;
      if (status == 0) {
        EXPECT_TRUE(sh("samtools view --no-PG " + dir.file("out.bam")) == (isRegion ? part : whole));
        if (!isRegion) {
          EXPECT_EQ(calls(), goodCalls);
        }
        continue;
      }
      std::vector<std::string> words;
      for (const std::string& w : c.words) words.push_back(std::regex_replace(w, std::regex("BAD"), bad));
      expectInTurn(r.err, "Index file " + bad + ".crai ", words);
      EXPECT_NE(r.err.find("Make the index again with `samtools index " + bad + "`"), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists(dir.file("out.bam")));
      EXPECT_FALSE(std::filesystem::exists(dir.file("g.vcf.gz")));
    }
  }
}

// A .crai line whose span was cut short to 10 bases (chr1's last, chr2's first, one in its middle,
// its last) does not hide its slice: a region inside the slice past those 10 bases reads what
// samtools reads through the undamaged index, the line checked against its slice where the walk
// through the index passes it over. So does a region where the next slice has begun (chr1's
// third line), which the walk reaches from the last line that starts before it.
TEST(CramInput, AShortenedIndexLineStillLeadsToItsReads) {
  testutil::TempDir dir;
  const std::string in = dir.file("in.cram"), bad = dir.file("bad.cram"), out = dir.file("out.bam");
  sh("samtools view -C -O cram,seqs_per_slice=400 -T " + kRef + " -o " + in + " " + kSample + " && samtools index " + in +
     " && cp " + in + " " + bad);
  const struct {
    int line;
    const char* region;
  } cases[] = {{9, "chr1:56001-60000"}, {10, "chr2:100-6000"}, {11, "chr2:7500-14000"}, {15, "chr2:38000-40000"},
               {3, "chr1:21320-21340"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    sh("rm -f " + out + " && " + testutil::python() + " " + kData + "/damage_cram.py " + in + ".crai " + bad + ".crai crai-field " +
       std::to_string(c.line) + " 3 10");
    auto r = testutil::run(kDriver + " -r " + kRef + " -i " + bad + " --interval " + c.region + " --algo ReadWriter " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected = sh("samtools view --no-PG -T " + kRef + " " + in + " " + c.region);
    EXPECT_FALSE(expected.empty());
    EXPECT_TRUE(sh("samtools view --no-PG " + out) == expected);
  }
}

// The chr2 and chrM containers change places after the .crai was made: every run that reaches
// either contig through the index is refused, naming the index as stale and how to make it again,
// and writes nothing; it never ends with none of their reads and exit 0. chr1, before them, is
// still read whole.
TEST(CramInput, AnIndexOfContainersThatChangedPlacesIsRefusedAsStale) {
  testutil::TempDir dir;
  const std::string in = dir.file("in.cram"), bad = dir.file("bad.cram");
  sh("samtools view -C -T " + kRef + " -o " + in + " " + kSample + " && samtools index " + in + " && " +
     testutil::python() + " " + kData + "/damage_cram.py " + in + " " + bad + " swap 1 && cp " + in + ".crai " + bad + ".crai");
  const struct {
    const char* args;
    const char* out;
  } runs[] = {
      {"--interval chr2 --algo ReadWriter", "out.bam"},
      {"--interval chrM --algo ReadWriter", "out.bam"},
      {"-t 4 --shard chr2 --algo ReadWriter", "out.bam"},
      {"-t 3 --interval chr2:20001-30000 --algo ReadWriter", "out.bam"},
      {"--interval chr2 --algo Haplotyper", "out.vcf.gz"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.args);
    sh("rm -f " + dir.file(run.out));
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + bad + " " + run.args + " " + run.out);
    EXPECT_NE(r.status, 0);
    expectInTurn(r.err, "Index file " + bad + ".crai is stale for data file " + bad + ": line ",
                 {" in the container at byte ", ", whose header says it holds reads of ",
                  "Make the index again with `samtools index " + bad + "`"});
    EXPECT_FALSE(std::filesystem::exists(dir.file(run.out)));
  }
  auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + bad + " --interval chr1 --algo ReadWriter out.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sh("samtools view --no-PG " + dir.file("out.bam")) == sh("samtools view --no-PG -T " + kRef + " " + in + " chr1"));
}

// Valid files read through valid indexes are never refused, whatever the threads and shards:
// every record samtools reads, once. Slices of several references, several slices to a
// container, files joined after an end-of-file container (indexed whole), CRAMs the driver
// wrote read through the .bai it wrote beside them (one of reads without coordinates only), and
// an empty 2.1 file without @SQ lines, whose header container samtools states 2 bytes short.
TEST(CramInput, ValidFilesAndIndexesReadWhateverTheThreadsAndShards) {
  testutil::TempDir dir;
  const std::string v = dir.file("v.cram"), unplaced = dir.file("unplaced.bam");
  sh("samtools view -b -f 4 -o " + unplaced + " " + kSample + " && samtools index " + unplaced);
  const std::string samtools = "samtools view -C -T " + kRef + " -o V -O cram,";
  const struct {
    const char* what;
    std::string make;  // makes V and its index
    const char* env;   // before the driver
  } layouts[] = {
      {"slices of several references, 2.1", samtools + "version=2.1,seqs_per_slice=300,multi_seq_per_slice=1 " + kSample +
                                                " && samtools index V", ""},
      {"three slices a container", samtools + "seqs_per_slice=300,slices_per_container=3 " + kSample + " && samtools index V",
       ""},
      {"joined after an end-of-file container", samtools + "seqs_per_slice=400 " + kSample + " -o J && " + testutil::python() + " " + kData +
                                                    "/damage_cram.py J V eof-after 12 && samtools index V", ""},
      {"written by the driver, through its .bai",
       kDriver + " -r " + kRef + " -i " + kSample + " --algo ReadWriter V 2>/dev/null && rm V.crai", "cram_index_crai_first=0 "},
      {"reads without coordinates, through its .bai",
       kDriver + " -r " + kRef + " -i " + unplaced + " --algo ReadWriter V 2>/dev/null && rm V.crai", "cram_index_crai_first=0 "},
      {"empty 2.1 without @SQ lines",
       "printf '@HD\\tVN:1.6\\tSO:coordinate\\n@RG\\tID:rg1\\tSM:s1\\n' | " + samtools + "version=2.1 - && samtools index V",
       ""},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.what);
    sh("cd " + dir.path() + " && rm -f v.cram* J && " + std::regex_replace(layout.make, std::regex("\\bV\\b"), v));
    const std::string expected = sh("samtools view --no-PG -T " + kRef + " " + v);
    for (const char* options : {"-t 1", "-t 3 --shard_param 5000/700", "-t 8 --shard_param 777/100"}) {
      SCOPED_TRACE(options);
      sh("rm -f " + dir.file("out.bam"));
      auto r = testutil::run("cd " + dir.path() + " && " + layout.env + kDriver + " " + options + " -r " + kRef + " -i " + v +
                             " --algo ReadWriter out.bam");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(sh("samtools view --no-PG " + dir.file("out.bam")) == expected);
    }
  }
}

// The tumour of the somatic pair as CRAM beside a damaged .crai: a line left out is read past
// (the calls are those of the undamaged index), a line naming another contig refused at set-up.
TEST(CramInput, SomaticPairReadsItsTumourWholeWhateverItsIndexSays) {
  testutil::TempDir dir;
  const std::string tumour = dir.file("t.cram");
  sh("samtools view -C -O cram,seqs_per_slice=500 -T " + kRef + " -o " + tumour + " " + kData +
     "/onco/tumor.bam && samtools index " + tumour + " && cp " + tumour + ".crai " + dir.file("good.crai"));
  auto call = [&](const std::string& out) {
    return testutil::run(kDriver + " -t 4 -r " + kRef + " -i " + tumour + " -i " + kData +
                         "/onco/normal.bam --algo DOzoduduvodu --tumor_sample TUMOR --normal_sample NORMAL " + dir.file(out));
  };
  ASSERT_EQ(call("good.vcf.gz").status, 0);
  const std::string good = sh("zcat " + dir.file("good.vcf.gz") + " | grep -v '^#'");
  ASSERT_FALSE(good.empty());
  const std::string damage = testutil::python() + " " + kData + "/damage_cram.py " + dir.file("good.crai") + " " + tumour + ".crai ";
  sh(damage + "crai-drop 6");
  auto r = call("dropped.vcf.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("zcat " + dir.file("dropped.vcf.gz") + " | grep -v '^#'"), good);
  sh(damage + "crai-field 3 1 1");
  r = call("renamed.vcf.gz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Index file " + tumour + ".crai of data file " + tumour + " is damaged: line 3 lists chr2:"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("renamed.vcf.gz")));
}

// Containers are read in file order and each is checked against its slices wherever reading
// meets it, the index samtools makes from the damaged file beside it: a slice that names an
// earlier contig than its container (chrM's says chr1), and in containers of several references
// (500 reads a slice) a container naming a reference that its slices do not hold, a slice saying
// it holds no reference whose reads are mapped, two containers swapped. Each is refused naming
// the file and the cause, writing nothing; never fewer reads with exit 0.
TEST(CramInput, ContainersAreCheckedAgainstTheirSlicesAndReadInFileOrder) {
  testutil::TempDir dir;
  const std::string in = dir.file("in.cram"), bad = dir.file("bad.cram");
  const std::string severalRefs = "multi_seq_per_slice=1,seqs_per_slice=500";
  const struct {
    const char* layout;  // samtools' CRAM options
    const char* damage;  // damage_cram.py's arguments after the file names
    std::vector<std::string> words;
  } cases[] = {
      {"version=3.0", "slice-ref 2 0", {"slice 1 of the container at byte ", " says chr1:", ", its container chrM:", ": the file is damaged"}},
      {severalRefs.c_str(), "container-ref 3 0",
       {"slice 1 of the container at byte ", " says several references, its container chr1: the file is damaged"}},
      {severalRefs.c_str(), "slice-ref 3 -1",
       {" is mapped (flag ", ") but names no reference, in a slice that says no reference: the file is damaged"}},
      {severalRefs.c_str(), "swap 3", {"the file is not sorted by coordinate or is damaged"}},
      {severalRefs.c_str(), "swap 6", {"the file is not sorted by coordinate or is damaged"}},
  };
  std::string made;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.damage);
    if (made != c.layout) {
      sh("samtools view -C -O cram," + std::string(c.layout) + " -T " + kRef + " -o " + in + " " + kSample);
      made = c.layout;
    }
    sh("rm -f " + bad + "* " + dir.file("out.bam") + " && " + testutil::python() + " " + kData + "/damage_cram.py " + in + " " + bad + " " +
       c.damage + " && samtools index " + bad);
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -t 3 -r " + kRef + " -i " + bad + " --algo ReadWriter out.bam");
    EXPECT_NE(r.status, 0);
    expectInTurn(r.err, bad + ": ", c.words);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.bam")));
  }
}

// A writer that embeds a reference of its own making marks each record that had no MD or NM
// with a "cF" tag, so that a reader makes none up against that reference; samtools shows
// neither the tag nor made-up MD and NM, and nor does the driver.
TEST(CramInput, EmbeddedConsensusReferenceKeepsTheRecordsTags) {
  testutil::TempDir dir;
  const std::string cram = dir.file("e.cram"), back = dir.file("back.bam");
  sh("samtools view -O cram,embed_ref=2 -T " + kRef + " -o " + cram + " " + kSample + " && samtools index " + cram);
  auto r = testutil::run(kDriver + " -r " + kRef + " -i " + cram + " --algo ReadWriter " + back);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string ours = sh("samtools view --no-PG " + back);
  EXPECT_EQ(ours.find("cF:i:"), std::string::npos);
  EXPECT_TRUE(ours == sh("samtools view --no-PG " + cram));
}

}  // namespace
