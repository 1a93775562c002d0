// Writing reads as whole indexed BAM files and as shard parts joined by the parallel writer,
// judged with samtools against the input and against samtools' own index.

#include "readdata/readwriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/threadcoop.h"
#include "readdata/bamhandle.h"
#include "readdata/bamrecord.h"
#include "readdata/contig.h"
#include "readdata/cramwriter.h"
#include "readdata/parallelreadwriter.h"
#include "readdata/samheader.h"
#include "testutil.h"

namespace {

const std::string kData = KORV_TEST_DATA;
const std::string kSample = kData + "/sample.bam";

const auto shell = &testutil::check;

struct HeaderFree {
  void operator()(BamHeader* h) const {
    bam_header_destroy(h);
    std::free(h);
  }
};

// A header and its records in file order, owned.
struct ReadSet {
  std::unique_ptr<BAMHandle> source;  // owns the header when read from a file
  std::unique_ptr<BamHeader, HeaderFree> ownHeader;
  BamHeader* header = nullptr;
  std::vector<BamRecord*> records;

  ReadSet() = default;
  ReadSet(ReadSet&&) = default;
  ~ReadSet() {
    for (BamRecord* r : records) bam_record_free(r);
  }
};

ReadSet loadSample() {
  ReadSet s;
  s.source = BAMHandle::create(kSample.c_str(), nullptr, true);
  s.header = s.source->getHeader();
  BamRecord* r = nullptr;
  while (s.source->readRecord(&r) > 0) {
    s.records.push_back(r);
    r = nullptr;
  }
  if (r) bam_record_free(r);  // the reader allocates a record before it finds the end
  return s;
}

// Reads of up to 70,000 bases on one contig: some larger than a BGZF block, others sized so
// that they just miss the room left in the current block.
ReadSet largeReads() {
  ReadSet s;
  static const std::vector<Contig> contigs = {{"big", 0, 1000000}, {"small", 0, 50000}};
  s.ownHeader.reset(buildBamHeader(nullptr, contigs, {}, {}, {}, {}));
  s.header = s.ownHeader.get();
  std::mt19937 rng(7);
  std::string bases(70000, 'A');
  for (size_t i = 0; i < bases.size(); ++i) bases[i] = "ACGT"[rng() % 4];
  int32_t pos = 0;
  for (int i = 0; i < 400; ++i) {
    int32_t tid = i < 300 ? 0 : 1;
    if (i == 300) pos = 0;
    int32_t len = i % 7 == 3 ? 30000 + static_cast<int32_t>(rng() % 40000) : 50 + static_cast<int32_t>(rng() % 3000);
    if (tid == 1) len = 100;
    uint32_t cigar = static_cast<uint32_t>(len) << 4 | BAM_CMATCH;
    std::string name = "r" + std::to_string(i);
    BamRecord* r = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    EXPECT_EQ(bam_record_build(r, name.c_str(), name.size(), 0, tid, pos, static_cast<uint32_t>(pos + len), 60, 1,
                               &cigar, -1, -1, 0, len, bases.c_str(), nullptr, 0, nullptr),
              0);
    s.records.push_back(r);
    pos += static_cast<int32_t>(rng() % 2500);
  }
  return s;
}

// Cuts the records into shard parts the way the traversal does: never across a contig, at
// arbitrary places inside one (an empty part among them), the records without coordinates last.
std::vector<std::vector<const BamRecord*>> shardParts(const ReadSet& s, unsigned seed) {
  std::vector<std::vector<const BamRecord*>> parts;
  std::mt19937 rng(seed);
  int32_t lastTid = -2;
  for (const BamRecord* r : s.records) {
    bool cut = r->tid != lastTid || rng() % 400 == 0;
    if (cut) {
      if (parts.size() == 2) parts.emplace_back();  // a shard without reads
      parts.emplace_back();
    }
    parts.back().push_back(r);
    lastTid = r->tid;
  }
  return parts;
}

// Writes the parts with several part writers, as the engines do, and joins them in order.
void writeJoined(const ReadSet& s, const std::vector<std::vector<const BamRecord*>>& parts,
                 const std::string& out, thread_coop* pool,
                 const ReadWriterBase::Options& options = {}) {
  std::unique_ptr<ParallelReadWriterBase> joiner = ParallelReadWriterBase::create(out, nullptr, options, "bam");
  joiner->open(s.header);
  std::vector<std::unique_ptr<ReadWriterBase>> writers;
  for (int i = 0; i < 3; ++i) writers.push_back(ReadWriterBase::create(out, nullptr, options, "bam"));
  std::vector<std::unique_ptr<ParallelReadWriterBase::Result>> results;
  for (size_t p = 0; p < parts.size(); ++p) {
    ReadWriterBase& w = *writers[p % writers.size()];
    w.open(static_cast<int>(p), s.header, false, true);
    if (pool) w.setThreadPool(pool);
    for (const BamRecord* r : parts[p]) w.write(r);
    w.close();
    results.emplace_back(new ParallelReadWriterBase::Result());
    results.back()->path = w.partName;
    results.back()->data = std::move(w.data);
    EXPECT_EQ(w.data, nullptr);
  }
  for (auto& r : results) joiner->addPart(r.release());
  joiner->close();
}

void writeWhole(const ReadSet& s, const std::string& out, thread_coop* pool,
                const ReadWriterBase::Options& options = {}) {
  std::unique_ptr<ReadWriterBase> w = ReadWriterBase::create(out, nullptr, options, "bam");
  w->open(-1, s.header, true, true);
  if (pool) w->setThreadPool(pool);
  for (const BamRecord* r : s.records) w->write(r);
  w->close();
}

std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The same records as `expected` in the same order, and region queries through our .bai that
// give what samtools' own index of the same file gives.
void checkAgainstSamtools(const std::string& bam, const std::string& expected,
                          const std::vector<std::string>& regions) {
  testutil::RunResult check = testutil::run("samtools quickcheck -v '" + bam + "'");
  EXPECT_EQ(check.status, 0) << bam << check.out << check.err;
  EXPECT_EQ(shell("samtools view '" + bam + "' | md5sum"), shell("samtools view '" + expected + "' | md5sum"));

  testutil::TempDir ref;
  const std::string copy = ref.file("copy.bam");
  shell("cp '" + bam + "' '" + copy + "' && samtools index '" + copy + "'");
  EXPECT_EQ(shell("samtools idxstats '" + bam + "'"), shell("samtools idxstats '" + copy + "'"));
  // One line per region: the region, the md5 of its records and their count.
  auto query = [&regions](const std::string& file) {
    std::string cmd;
    for (const std::string& region : regions) {
      cmd += "echo \"" + region + " $(samtools view '" + file + "' '" + region + "' | md5sum) $(samtools view -c '" +
             file + "' '" + region + "')\"; ";
    }
    return shell(cmd);
  };
  EXPECT_EQ(query(bam), query(copy)) << bam;
}

const std::vector<std::string> kSampleRegions = {
    "chr1", "chr1:1-100", "chr1:16300-16500", "chr1:16384-16385", "chr1:30000-45000", "chr1:59950-60000",
    "chr2", "chr2:1-1", "chr2:20000-20100", "chr2:39900-40000", "chrM", "chrM:16000-16569", "*"};

// The pool of the driver: worker threads that serve posted jobs until the pool is joined.
struct Pool {
  thread_coop coop;
  explicit Pool(int threads) {
    for (int i = 0; i < threads; ++i) coop.spawn([] {});
  }
  ~Pool() { coop.joinAll(); }
};

TEST(ParallelBamWriter, JoinedPartsMatchTheInputAndItsIndex) {
  const ReadSet sample = loadSample();
  const auto parts = shardParts(sample, 1);
  ASSERT_GT(parts.size(), 8u);
  ASSERT_LT(parts.back().front()->tid, 0) << "the reads without coordinates come last";
  testutil::TempDir plain, pooled;
  const std::string a = plain.file("out.bam"), b = pooled.file("out.bam");
  writeJoined(sample, parts, a, nullptr);
  {
    Pool pool(4);
    writeJoined(sample, parts, b, &pool.coop);
  }
  EXPECT_EQ(filesIn(plain.path()), (std::set<std::string>{"out.bam", "out.bam.bai"})) << "no part left behind";
  EXPECT_EQ(shell("samtools idxstats '" + a + "'"), shell("samtools idxstats '" + kSample + "'"));
  checkAgainstSamtools(a, kSample, kSampleRegions);

  // Compression on the pool changes nothing in the output.
  EXPECT_EQ(filesIn(pooled.path()), filesIn(plain.path()));
  EXPECT_TRUE(testutil::readFile(a) == testutil::readFile(b));
  EXPECT_TRUE(testutil::readFile(a + ".bai") == testutil::readFile(b + ".bai"));
}

TEST(BamWriter, WholeFileHasItsOwnIndex) {
  const ReadSet sample = loadSample();
  testutil::TempDir plain, pooled;
  const std::string a = plain.file("out.bam"), b = pooled.file("out.bam");
  writeWhole(sample, a, nullptr, {{"output_index_file", plain.file("elsewhere.bai")}});
  {
    Pool pool(4);
    writeWhole(sample, b, &pool.coop, {{"output_index_file", pooled.file("elsewhere.bai")}});
  }
  EXPECT_EQ(filesIn(plain.path()), (std::set<std::string>{"out.bam", "elsewhere.bai"}));
  EXPECT_TRUE(testutil::readFile(a) == testutil::readFile(b));
  EXPECT_TRUE(testutil::readFile(plain.file("elsewhere.bai")) == testutil::readFile(pooled.file("elsewhere.bai")));
  std::rename(plain.file("elsewhere.bai").c_str(), (a + ".bai").c_str());
  EXPECT_EQ(shell("samtools view -H --no-PG '" + a + "'"), shell("samtools view -H --no-PG '" + kSample + "'"));
  checkAgainstSamtools(a, kSample, kSampleRegions);
}

// Records larger than a block, or that just miss the room left in one, start a fresh block;
// their index entries must point at that start, never into the middle of a record.
TEST(BamWriter, IndexPointsAtRecordsThatStartAFreshBlock) {
  const ReadSet reads = largeReads();
  testutil::TempDir dir;
  const std::string whole = dir.file("whole.bam"), joined = dir.file("joined.bam");
  {
    Pool pool(4);
    writeWhole(reads, whole, &pool.coop);
    writeJoined(reads, shardParts(reads, 3), joined, &pool.coop);
  }
  writeWhole(reads, dir.file("plain.bam"), nullptr);
  writeJoined(reads, shardParts(reads, 3), dir.file("plainjoined.bam"), nullptr);
  EXPECT_TRUE(testutil::readFile(whole) == testutil::readFile(dir.file("plain.bam")));
  EXPECT_TRUE(testutil::readFile(whole + ".bai") == testutil::readFile(dir.file("plain.bam.bai")));
  EXPECT_TRUE(testutil::readFile(joined + ".bai") == testutil::readFile(dir.file("plainjoined.bam.bai")));

  std::vector<std::string> regions = {"small", "small:40000-50000"};
  for (int start = 1; start < 440000; start += 21997) {
    regions.push_back("big:" + std::to_string(start) + "-" + std::to_string(start + 2000));
  }
  checkAgainstSamtools(whole, whole, regions);
  checkAgainstSamtools(joined, whole, regions);
}

TEST(ParallelBamWriter, PartSizesAndMissingParts) {
  const ReadSet sample = loadSample();
  testutil::TempDir dir;
  const std::string out = dir.file("out.bam");

  // A part without records leaves index data with nothing in it and adds nothing to the output.
  std::unique_ptr<ReadWriterBase> w = ReadWriterBase::create(out, nullptr, {}, "bam");
  w->open(5, sample.header, false, true);
  EXPECT_EQ(w->partName, out + "_5");
  w->close();
  auto* empty = dynamic_cast<BamIndexData*>(w->data.get());
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_EQ(empty->builder, nullptr);
  EXPECT_EQ(std::filesystem::file_size(out + "_5"), 28u);

  {
    std::FILE* f = std::fopen((out + "_6").c_str(), "w");
    std::fwrite("0123456789012345678901234567", 1, 27, f);
    std::fclose(f);
  }
  struct Case {
    std::string part;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {out + "_5", nullptr},
      {out + "_6", "corrupt file "},
      {out + "_7", "cannot open file "},
  };
  for (const Case& c : cases) {
    std::remove((out + ".bai").c_str());
    std::unique_ptr<ParallelReadWriterBase> joiner = ParallelReadWriterBase::create(out, nullptr, {}, "bam");
    joiner->open(sample.header);
    joiner->addPart(nullptr);  // a shard that produced no result
    auto* result = new ParallelReadWriterBase::Result();
    result->path = c.part;
    if (c.part == out + "_5") result->data = std::move(w->data);
    if (!c.error) {
      joiner->addPart(result);
      joiner->close();
      EXPECT_EQ(shell("samtools view -c '" + out + "'"), "0\n");
      EXPECT_EQ(shell("samtools view -H '" + out + "' | grep -c '^@SQ'"), "3\n");
      testutil::RunResult check = testutil::run("samtools quickcheck '" + out + "' && samtools idxstats '" + out + "'");
      EXPECT_EQ(check.status, 0) << check.err;
      continue;
    }
    try {
      joiner->addPart(result);
      ADD_FAILURE() << c.part << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error + c.part, 0), 0u) << e.what();
    }
    EXPECT_THROW(joiner->close(), std::runtime_error) << "a joiner that failed cannot complete its output";
    EXPECT_FALSE(std::filesystem::exists(out + ".bai"));
  }
}

// Output that cannot be written is an error, never a truncated file reported as complete.
TEST(ReadWriters, FullDeviceIsAnError) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const ReadSet sample = loadSample();
  const auto parts = shardParts(sample, 2);
  for (int pooled = 0; pooled < 2; ++pooled) {
    SCOPED_TRACE(pooled ? "pooled" : "plain");
    testutil::TempDir dir;
    std::unique_ptr<Pool> pool(pooled ? new Pool(4) : nullptr);
    thread_coop* coop = pool ? &pool->coop : nullptr;

    // Whole file and a part, each on the full device.
    const std::string whole = dir.file("whole.bam");
    ASSERT_EQ(symlink("/dev/full", whole.c_str()), 0);
    EXPECT_THROW(writeWhole(sample, whole, coop, {{"output_index_file", dir.file("whole.bai")}}), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir.file("whole.bai")));
    ASSERT_EQ(symlink("/dev/full", dir.file("part.bam_0").c_str()), 0);
    std::unique_ptr<ReadWriterBase> w = ReadWriterBase::create(dir.file("part.bam"), nullptr, {}, "bam");
    w->open(0, sample.header, false, true);
    if (coop) w->setThreadPool(coop);
    EXPECT_THROW(
        {
          for (const BamRecord* r : parts[0]) w->write(r);
          w->close();
        },
        std::runtime_error);

    // The joined output on the full device, with all parts and with none (whose few bytes
    // stay in the stream's buffer until the very end).
    const std::string joined = dir.file("joined.bam");
    ASSERT_EQ(symlink("/dev/full", joined.c_str()), 0);
    EXPECT_THROW(writeJoined(sample, parts, joined, coop), std::runtime_error);
    EXPECT_THROW(writeJoined(sample, {}, joined, coop), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(joined + ".bai"));
  }
}

TEST(ReadWriters, FactoriesChooseByFormatAndReadTheCompressionLevelStrictly) {
  const std::string path = "/tmp/out.cram";
  // Every format but "bam" is CRAM.
  for (const char* format : {"cram", "sam"}) {
    EXPECT_NE(dynamic_cast<CramWriter*>(ReadWriterBase::create(path, nullptr, {}, format).get()), nullptr);
    EXPECT_NE(dynamic_cast<ParallelCramWriter*>(ParallelReadWriterBase::create(path, nullptr, {}, format).get()),
              nullptr);
  }
  EXPECT_NE(dynamic_cast<BamWriter*>(ReadWriterBase::create("x.bam", nullptr, {}, "bam").get()), nullptr);
  EXPECT_THROW(ReadWriterBase::create(path, nullptr, {{"bases_per_container", "0"}}, "cram"),
               std::invalid_argument);
  struct Case {
    ReadWriterBase::Options options;
    int32_t level;
  };
  const Case cases[] = {{{}, -1}, {{{"bam_compression", "6"}}, 6}, {{{"bam_compression", "0"}}, 0},
                        {{{"bam_compression", "9"}}, 9}};
  for (const Case& c : cases) {
    EXPECT_EQ(ReadWriterBase::create("x.bam", nullptr, c.options, "bam")->level, c.level);
    EXPECT_EQ(ParallelReadWriterBase::create("x.bam", nullptr, c.options, "bam")->level, c.level);
  }
  // A level that is no whole number from 0 to 9 is refused, never written uncompressed.
  for (const char* bad : {"abc", "", "6x", "-1", "10", " 6"}) {
    SCOPED_TRACE(bad);
    const ReadWriterBase::Options options = {{"bam_compression", bad}};
    EXPECT_THROW(ReadWriterBase::create("x.bam", nullptr, options, "bam"), std::invalid_argument);
    EXPECT_THROW(ParallelReadWriterBase::create("x.bam", nullptr, options, "bam"), std::invalid_argument);
  }
}

}  // namespace
