// ReadWriter through the real driver on real BAM files, judged by samtools: content, index,
// determinism across thread counts and flow control, intervals and shards, the run log, and
// failures.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kTestDriver = KORV_TESTALGO_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kSample = kData + "/sample.bam";
const std::string kBig = KORV_BIG_BAM;

const auto sh = &testutil::check;

std::string readWriter(const std::string& dir, const std::string& input, const std::string& driverArgs,
                       const std::string& out = "out.bam") {
  auto r = testutil::run("cd " + dir + " && " + kDriver + " -r " + kRef + " -i " + input + " " + driverArgs +
                         " --algo ReadWriter " + out);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.err;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::string out = sh("ls -A " + dir);
  std::vector<std::string> names;
  size_t p = 0, q;
  while ((q = out.find('\n', p)) != std::string::npos) {
    names.push_back(out.substr(p, q - p));
    p = q + 1;
  }
  return names;
}

TEST(ReadWriterRun, CopiesEveryRecordWithItsPgLineAndAnIndex) {
  testutil::TempDir dir;
  readWriter(dir.path(), kBig, "-t 8");
  const std::string out = dir.file("out.bam");
  sh("samtools quickcheck " + out);
  EXPECT_EQ(sh("samtools view -x PG " + out + " | md5sum"), sh("samtools view -x PG " + kBig + " | md5sum"));
  EXPECT_EQ(sh("samtools idxstats " + out), sh("samtools idxstats " + kBig));
  const std::string header = sh("samtools view --no-PG -H " + out);
  const std::string inputHeader = sh("samtools view --no-PG -H " + kBig);
  // The input's @HD version and @PG chain stay; the run adds one @PG line at the chain's end.
  EXPECT_EQ(header.substr(0, header.find('\n')), inputHeader.substr(0, inputHeader.find('\n'))) << header;
  const std::string inputPg = sh("samtools view --no-PG -H " + kBig + " | grep '^@PG'");
  const std::string outPg = sh("samtools view --no-PG -H " + out + " | grep '^@PG'");
  ASSERT_EQ(outPg.rfind(inputPg, 0), 0u) << outPg;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(inputPg, m, std::regex("ID:([^\t\n]*)[^\n]*\n$"))) << inputPg;
  const std::regex pg("^@PG\tID:korvalin-ReadWriter\tPP:" + m[1].str() +
                      "\tVN:korvalin-genomics-201611.03\tCL:[^\n]*--algo ReadWriter out.bam\n$");
  EXPECT_TRUE(std::regex_search(outPg.substr(inputPg.size()), pg)) << outPg;
  // Every line is a header line (a value may hold '@', as "samtools sort -@2" does).
  EXPECT_EQ(header[0], '@');
  for (size_t nl = header.find('\n'); nl + 1 < header.size(); nl = header.find('\n', nl + 1)) {
    EXPECT_EQ(header[nl + 1], '@') << header.substr(nl + 1, 40);
  }
  // Region counts through our index equal those through samtools' own.
  for (const char* region : {"chr1:1-1000", "chr1:20000-35000", "chr2:39000-40000", "chrM"}) {
    EXPECT_EQ(sh("samtools view -c " + out + " " + region), sh("samtools view -c " + kBig + " " + region)) << region;
  }
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"out.bam", "out.bam.bai"}));
}

// The header carries the command line, and so the thread count, in its @PG line. Everything
// after the header must be identical: the BAM's record blocks byte for byte, and the index once
// its offsets are taken relative to the first record block.
struct SplitBam {
  std::string recordBlocks;  // the file from the first record block on
  std::string index;         // the .bai with block offsets made relative to that block
};

uint64_t get64(const std::string& s, size_t p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[p + i]);
  return v;
}
uint32_t get32(const std::string& s, size_t p) { return static_cast<uint32_t>(get64(s + std::string(8, '\0'), p) & 0xffffffffu); }
void put64(std::string& s, size_t p, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[p + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

SplitBam splitBam(const std::string& bam, const std::string& bai) {
  // The smallest chunk start of the index is the first record; its block ends the header.
  std::string idx = bai;
  std::vector<size_t> offsets;  // positions of virtual offsets in the index
  size_t p = 8;
  const uint32_t nRef = get32(idx, 4);
  for (uint32_t r = 0; r < nRef; ++r) {
    const uint32_t nBin = get32(idx, p);
    p += 4;
    for (uint32_t b = 0; b < nBin; ++b) {
      const uint32_t bin = get32(idx, p);
      const uint32_t nChunk = get32(idx, p + 4);
      p += 8;
      for (uint32_t c = 0; c < nChunk; ++c, p += 16) {
        if (bin == 37450 && c == 1) continue;  // the pseudo-bin's second chunk holds counts
        offsets.push_back(p);
        offsets.push_back(p + 8);
      }
    }
    const uint32_t nIntv = get32(idx, p);
    p += 4;
    for (uint32_t i = 0; i < nIntv; ++i, p += 8) offsets.push_back(p);
  }
  uint64_t first = UINT64_MAX;
  for (size_t q : offsets) {
    const uint64_t v = get64(idx, q);
    if (v) first = std::min(first, v);
  }
  const uint64_t base = (first >> 16) << 16;
  for (size_t q : offsets) {
    const uint64_t v = get64(idx, q);
    if (v) put64(idx, q, v - base);
  }
  return SplitBam{bam.substr(first >> 16), idx};
}

TEST(ReadWriterRun, OutputIsIdenticalWhateverTheThreadCountAndFlowControl) {
  testutil::TempDir dir;
  const std::vector<std::string> runs = {"-t 1", "-t 3", "-t 8", "-t 16",
                                         "-t 8 --scheduler_capacity 1 --scheduler_memory_capacity 1K"};
  SplitBam first;
  std::string firstRecords;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i]);
    const std::string sub = dir.file("run" + std::to_string(i));
    sh("mkdir " + sub);
    readWriter(sub, kBig, runs[i] + " --shard_param 20000/1000");
    const SplitBam split = splitBam(testutil::readFile(sub + "/out.bam"), testutil::readFile(sub + "/out.bam.bai"));
    ASSERT_FALSE(split.recordBlocks.empty());
    const std::string records = sh("samtools view --no-PG -h " + sub + "/out.bam | grep -v '^@PG' | md5sum");
    if (i == 0) {
      first = split;
      firstRecords = records;
    } else {
      EXPECT_EQ(records, firstRecords);
      EXPECT_TRUE(split.recordBlocks == first.recordBlocks) << "record blocks differ";
      EXPECT_TRUE(split.index == first.index) << "index differs";
    }
    EXPECT_EQ(listDir(sub), (std::vector<std::string>{"out.bam", "out.bam.bai"}));
  }
}

// Level 1 goes to the fast compressor, whose blocks depend on where its stream lies in memory:
// the same bytes for any thread count and in any run, also above 64 threads, where each thread
// once looked for a place of its own and those that found none wrote other blocks.
TEST(ReadWriterRun, Level1BlocksAreTheSameForAnyThreadCountAndRun) {
  testutil::TempDir dir;
  const std::vector<std::string> runs = {"-t 1", "-t 100", "-t 100"};
  SplitBam first;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + runs[i]);
    const std::string sub = dir.file("run" + std::to_string(i));
    sh("mkdir " + sub);
    readWriter(sub, kBig, runs[i], "--bam_compression 1 out.bam");
    const SplitBam split = splitBam(testutil::readFile(sub + "/out.bam"), testutil::readFile(sub + "/out.bam.bai"));
    ASSERT_FALSE(split.recordBlocks.empty());
    if (i == 0) {
      first = split;
      continue;
    }
    EXPECT_TRUE(split.recordBlocks == first.recordBlocks) << "record blocks differ";
    EXPECT_TRUE(split.index == first.index) << "index differs";
  }
}

TEST(ReadWriterRun, FewReadsUnderAWholeGenomeDictionaryAreCopiedWhole) {
  // Long stretches, whole shards and most contigs without reads pass without being stepped
  // through; what they hold (nothing) and what lies around them comes out as samtools reads it,
  // at any thread count, shard size and step, and no part file is left behind.
  testutil::TempDir dir;
  const std::string sparse = dir.file("sparse.bam");
  sh(kData + "/make_sparse_bam.sh " + sparse + " 400 3000");
  const std::string expected = sh("samtools view " + sparse + " | md5sum");
  const std::string stats = sh("samtools idxstats " + sparse);
  const std::vector<std::string> runs = {"-t 1", "-t 3", "-t 8 --shard_param 100000/100",
                                         "-t 4 --shard_param 2000000/50000", "-t 2 --interval chr1,chr21:1-40000000"};
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i]);
    const std::string sub = dir.file("run" + std::to_string(i));
    sh("mkdir " + sub);
    auto r = testutil::run("cd " + sub + " && " + kDriver + " -i " + sparse + " " + runs[i] +
                           " --algo ReadWriter out.bam");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = sub + "/out.bam";
    sh("samtools quickcheck " + out);
    if (runs[i].find("--interval") == std::string::npos) {
      EXPECT_EQ(sh("samtools view " + out + " | md5sum"), expected);
      EXPECT_EQ(sh("samtools idxstats " + out), stats);
    } else {
      EXPECT_EQ(sh("samtools view " + out + " | md5sum"),
                sh("samtools view -M " + sparse + " chr1 chr21:1-40000000 | md5sum"));
    }
    EXPECT_EQ(listDir(sub), (std::vector<std::string>{"out.bam", "out.bam.bai"}));
  }
}

TEST(ReadWriterRun, IntervalsAndShardsLimitTheWork) {
  // An interval's region writes every read that overlaps it; a shard writes the reads that start
  // in it, except at the start of its region, so that runs over disjoint shards write each read
  // once. `shardStart` (1-based, 0 for none) expresses that with a samtools filter.
  struct Case {
    const char* args;
    std::string samtoolsRegions;  // the mapped reads expected, as samtools regions
    bool unmapped;                // the reads without coordinates are written too
    int shardStart;
    std::string shardRegion;
  };
  const Case cases[] = {
      {"--interval chr1:1001-5000,chr2:100-200", "chr1:1001-5000 chr2:100-200", false, 0, ""},
      {"--interval chr2:30000-", "chr2:30000-40000", false, 0, ""},
      {"--interval chr1:1-3000,NO_COOR", "chr1:1-3000", true, 0, ""},
      {"--interval chr1:100-300 --interval_padding 50", "chr1:50-350", false, 0, ""},
      {"--shard chr1:1-20000 --shard chr2:5001-6000", "chr1:1-20000", false, 5001, "chr2:5001-6000"},
      {"--shard chr1:1-10000,chr1:10001-20000 --shard NO_COOR", "chr1:1-20000", true, 0, ""},
      {"--skip_no_coor", "chr1 chr2 chrM", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    testutil::TempDir dir;
    readWriter(dir.path(), kSample, std::string("-t 3 ") + c.args);
    const std::string out = dir.file("out.bam");
    sh("samtools quickcheck " + out);
    // Reads overlapping several requested regions are written once; samtools -M counts them so.
    long expected = std::stol(sh("samtools view -c -M " + kSample + " " + c.samtoolsRegions));
    if (c.unmapped) expected += std::stol(sh("samtools view -c " + kSample + " '*'"));
    if (c.shardStart) {
      expected += std::stol(sh("samtools view -c -e 'pos>=" + std::to_string(c.shardStart) + "' " + kSample + " " +
                               c.shardRegion));
    }
    EXPECT_EQ(std::stol(sh("samtools view -c " + out)), expected);
  }
}

TEST(ReadWriterRun, RunLogAndProgressGoToStandardErrorOnly) {
  testutil::TempDir dir;
  auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -t 2 -r " + kRef + " -i " + kSample +
                         " --shard_param 10000/1000 --algo ReadWriter out.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\ninput file size: 632736\nalgo: ReadWriter\nreads: 6254\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\ncontig: 4 intervals 116569 bases\n"), std::string::npos) << r.err;
  // 12 shards of (mostly) 10 kb: a progress line each time a multiple of 5 % is passed.
  std::regex progressLine("progress ([0-9]+)% @[A-Za-z0-9_]+:[0-9]+, elapsed [0-9.]+s, est remaining [0-9.]+s, "
                          "peak mem [0-9]+MB, user [0-9.]+s, sys [0-9.]+s, output queue size [0-9]+\n");
  int lines = 0, last = 0;
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), progressLine); it != std::sregex_iterator(); ++it) {
    ++lines;
    last = std::stoi((*it)[1]);
  }
  EXPECT_GT(lines, 5);
  EXPECT_EQ(last, 100);
  // Nothing goes to descriptor 0, even when it is a file open for writing.
  const std::string sink = dir.file("stdin.txt");
  sh(": > " + sink);
  auto r2 = testutil::run("cd " + dir.path() + " && " + kDriver + " -t 2 -r " + kRef + " -i " + kSample +
                          " --algo ReadWriter out2.bam 0>>" + sink);
  EXPECT_EQ(r2.status, 0);
  EXPECT_EQ(testutil::readFile(sink), "");
  auto quiet = testutil::run("cd " + dir.path() + " && " + kDriver + " --progress 0 -t 2 -r " + kRef + " -i " +
                             kSample + " --algo ReadWriter out3.bam");
  EXPECT_EQ(quiet.err.find("progress "), std::string::npos);
}

TEST(ReadWriterRun, FailuresAreErrorsNotSilentTruncation) {
  struct Case {
    std::string args;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {" --algo ReadWriter", 1, "ReadWriter: missing output file\n"},
      {" --algo ReadWriter a.bam b.bam", 1,
       "ReadWriter: extra argument after output: 'b.bam' follows the output 'a.bam'; ReadWriter takes one output, "
       "named last: remove the word, or give it after the option it belongs to\n"},
      {" --algo ReadWriter --bogus 1 a.bam", 1, "ReadWriter: unknown option --bogus\n"},
      {" --algo ReadWriter -", 1,
       "ReadWriter: cannot write to standard output (\"-\"), a BAM or CRAM output is written with its index beside "
       "it\n"},
      {" --algo ReadWriter --output_format sam a.bam", 1,
       "ReadWriter: invalid output_format sam (must be one of BAM, CRAM)\n"},
      {" --algo ReadWriter --bam_compression abc a.bam", 1, "ReadWriter: invalid bam_compression abc (must be an integer from 0 to 9)\n"},
      {" --algo ReadWriter --bam_compression -1 a.bam", 1, "ReadWriter: invalid bam_compression -1 (must be an integer from 0 to 9)\n"},
      {" --algo ReadWriter --cram_options bam_compression=9x a.bam", 1, "ReadWriter: invalid bam_compression 9x (must be an integer from 0 to 9)\n"},
      // Two ways to give one level: two levels are refused, one level in other words is taken.
      {" --algo ReadWriter --bam_compression 0 --cram_options bam_compression=9 a.bam", 1,
       "ReadWriter: --bam_compression and --cram_options set one value, given as 0 and as bam_compression=9: give it "
       "once, by one of them\n"},
      {" --algo ReadWriter --bam_compression 9 --cram_options bam_compression=09 a.bam", 0, ""},
      {" --shard_param 0/1000 --algo ReadWriter a.bam", 1, "Invalid --shard_param 0/1000"},
      {" --interval chrX:1-100 --algo ReadWriter a.bam", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    testutil::TempDir dir;
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -t 2 -r " + kRef + " -i " + kSample + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }

  // An exception inside a shard ends the run at once with its message.
  testutil::TempDir dir;
  auto r = testutil::run("cd " + dir.path() + " && " + kTestDriver + " -t 4 -r " + kRef + " -i " + kSample +
                         " --algo ShardFail");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("ShardFail: failing inside a shard\n"), std::string::npos) << r.err;
}

TEST(ReadWriterRun, FullDiskIsAnError) {
  testutil::TempDir dir;
  const std::string mnt = dir.file("small");
  sh("mkdir " + mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=200k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  auto r = testutil::run("cd " + mnt + " && " + kDriver + " -t 4 -r " + kRef + " -i " + kSample +
                         " --algo ReadWriter out.bam");
  umount(mnt.c_str());
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

}  // namespace
