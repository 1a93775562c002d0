// Writing CRAM: the .crai written as containers go out and the CRAM .bai made from it, the
// per-shard part writer and the joiner that numbers records across parts, judged with samtools
// and with the program's own CRAM index reader.
#include "readdata/cramwriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/threadcoop.h"
#include "readdata/bamhandle.h"
#include "readdata/bamrecord.h"
#include "readdata/bgzfhandle.h"
#include "readdata/contig.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cramlib.h"
#include "readdata/cramimpl.h"
#include "readdata/cramindex.h"
#include "readdata/fastareader.h"
#include "readdata/samheader.h"
#include "testutil.h"

namespace {

const std::string kData = KORV_TEST_DATA;
const std::string kSample = kData + "/sample.bam";
const std::string kRef = kData + "/ref.fa";

const auto shell = &testutil::check;

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// ---- .crai, bgzip and the CRAM .bai ------------------------------------------------------------

TEST(CramIndexWriting, LinesAreWrittenInBatchesAndCompressedWithABaiBeside) {
  testutil::TempDir dir;
  const std::string cram = dir.file("x.cram");
  {
    CramIndexHelper helper(cram, 2);
    for (int i = 0; i < 1023; i++) helper.addEntry(CraiEntry{0, i * 10, 10, 1000 + i, 5, 7});
    EXPECT_EQ(helper.pending.size(), 1023u);
    helper.addEntry(CraiEntry{1, 0, 99, 90000, 17, 1234});  // the 1024th writes the batch
    EXPECT_TRUE(helper.pending.empty());
    helper.addEntry(CraiEntry{-1, -1, 0, 123456789012LL, 22, 44});
    helper.close();
  }
  std::string lines = shell("gzip -dc " + cram + ".crai");
  std::string expected;
  for (int i = 0; i < 1023; i++)
    expected += "0\t" + std::to_string(i * 10 + 1) + "\t10\t" + std::to_string(1000 + i) + "\t5\t7\n";
  expected += "1\t1\t99\t90000\t17\t1234\n-1\t0\t0\t123456789012\t22\t44\n";
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(BGZFHandle::isBgzfFile((cram + ".crai").c_str()));
  EXPECT_TRUE(exists(cram + ".bai"));
}

TEST(CramIndexWriting, MergingIsRefused) {
  testutil::TempDir dir;
  CramIndexHelper helper(dir.file("x.cram"), 1);
  CramIndexHelper other(dir.file("y.cram"), 1);
  try {
    helper.merge_one(&other, 0, 0);
    ADD_FAILURE() << "merge_one accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CramIndexHelper::merge_one not implemented");
  }
  try {
    helper.merge(&other, 0);
    ADD_FAILURE() << "merge accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CramIndexHelper::merge not implemented");
  }
  EXPECT_THROW(CramIndexHelper(dir.file("missing/z.cram"), 1), std::invalid_argument);
}

TEST(Bgzip, CompressesBesideOrInPlace) {
  testutil::TempDir dir;
  std::string content;
  for (int i = 0; i < 20000; i++) content += std::to_string(i) + "\tline\n";  // several blocks
  struct Case {
    const char* name;
    bool inPlace;
  } cases[] = {{"beside", false}, {"in place", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir.file(std::string("f_") + (c.inPlace ? "a" : "b"));
    writeText(src, content);
    EXPECT_EQ(bgzipFile(src.c_str(), c.inPlace ? src.c_str() : nullptr), 0);
    const std::string out = c.inPlace ? src : src + ".gz";
    EXPECT_TRUE(BGZFHandle::isBgzfFile(out.c_str()));
    EXPECT_EQ(shell("gzip -dc " + out), content);
    EXPECT_EQ(shell("ls " + dir.path() + " | grep -c XXXXXX || true"), "0\n");
  }
  EXPECT_THROW(bgzipFile(dir.file("none").c_str(), nullptr), std::runtime_error);
}

// The CRAM .bai addresses slices as container offset << 16 | slice number; lines of one
// multi-reference slice share their number, the first line without coordinates ends the index.
TEST(CramIndexWriting, BaiFromCraiAnswersRegionQueries) {
  testutil::TempDir dir;
  const std::string cram = dir.file("x.cram");
  writeText(cram + ".crai",
            "0\t1\t500\t1000\t100\t150\n"
            "1\t1\t500\t1000\t100\t150\n"      // same slice, second reference
            "1 2 3\n"                          // too few numbers: skipped
            "1\t20001\t500\t1000\t250\t150\n"  // next slice of the container
            "1\t40001\t500\t5000\t120\t150\n"  // next container
            "-1\t0\t0\t9000\t130\t77\n"
            "1\t50001\t500\t9500\t120\t150\n");  // after the unplaced line: ignored
  bgzipFile((cram + ".crai").c_str(), (cram + ".crai").c_str());
  convertCraiToBai(cram + ".crai", cram + ".bai", 2);
  std::remove((cram + ".crai").c_str());  // so that the index reader takes the .bai

  CramIndex index(cram, nullptr, "0");
  ASSERT_TRUE(index.usesBai());
  struct Case {
    int tid;
    uint32_t beg, end;
    uint64_t first;  // begin of the first chunk
  } cases[] = {
      {0, 0, 100, 1000u << 16},
      {1, 0, 100, 1000u << 16},
      {1, 20000, 20100, (1000u << 16) | 1},
      {1, 40000, 40100, 5000u << 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tid) + ":" + std::to_string(c.beg));
    CramIndex::IndexQueryResult r;
    ASSERT_EQ(index.query(c.tid, c.beg, c.end, &r), 0);
    ASSERT_FALSE(r.chunks.empty());
    EXPECT_EQ(r.chunks.front().begin, c.first);
  }
  CramIndex::IndexQueryResult none;
  index.query(1, 50000, 50100, &none);
  for (const BamChunk& ch : none.chunks) EXPECT_LT(ch.begin, uint64_t(9000) << 16);

  EXPECT_THROW(convertCraiToBai(dir.file("absent.crai"), dir.file("absent.bai"), 2), std::runtime_error);
}

// ---- part writer and joiner ------------------------------------------------------------------

struct HeaderFree {
  void operator()(BamHeader* h) const {
    bam_header_destroy(h);
    std::free(h);
  }
};

struct ReadSet {
  std::unique_ptr<BAMHandle> source;
  BamHeader* header = nullptr;
  std::vector<BamRecord*> records;
  ~ReadSet() {
    for (BamRecord* r : records) bam_record_free(r);
  }
};

std::unique_ptr<ReadSet> loadSample() {
  std::unique_ptr<ReadSet> s(new ReadSet);
  s->source = BAMHandle::create(kSample.c_str(), nullptr, true);
  s->header = s->source->getHeader();
  BamRecord* r = nullptr;
  while (s->source->readRecord(&r) > 0) {
    s->records.push_back(r);
    r = nullptr;
  }
  if (r) bam_record_free(r);
  return s;
}

class CramWriting : public ::testing::Test {
 protected:
  // The CRAM reference cache is kept per reader, by its address, and reads through the reader's
  // file: released here, as a run releases its readers, or the next test's reader, made at the
  // same address, is served by this one's cache over a closed file.
  ~CramWriting() override { BAMHandle::releaseReference(&reference); }

  static void SetUpTestSuite() { sample = loadSample().release(); }
  static void TearDownTestSuite() {
    delete sample;
    sample = nullptr;
  }

  struct Plan {
    std::vector<std::pair<size_t, size_t>> parts;  // record ranges [first, last)
    ReadWriterBase::Options options;
    int poolThreads = -1;  // -1: no pool; otherwise threads spawned (0: the caller runs jobs)
    int blockCount = 0;
  };

  // Writes each range as one part and joins them into `out`; the part data of the first part
  // are handed to `inspect` before the join when given.
  void writeCram(const std::string& out, const Plan& plan,
                 void (*inspect)(CramData*) = nullptr) {
    std::unique_ptr<ParallelReadWriterBase> joiner =
        ParallelReadWriterBase::create(out, &reference, plan.options, "cram");
    joiner->open(sample->header);
    thread_coop pool;
    for (int i = 0; i < plan.poolThreads; i++) pool.spawn([] {});
    std::unique_ptr<ReadWriterBase> writer = ReadWriterBase::create(out, &reference, plan.options, "cram");
    static_cast<CramWriter*>(writer.get())->blockCount = plan.blockCount;
    try {
      for (size_t p = 0; p < plan.parts.size(); p++) {
        writer->open(static_cast<int>(p), sample->header, false, true);
        if (plan.poolThreads >= 0) writer->setThreadPool(&pool);
        for (size_t i = plan.parts[p].first; i < plan.parts[p].second; i++) writer->write(sample->records[i]);
        writer->close();
        std::unique_ptr<ParallelReadWriterBase::Result> r(new ParallelReadWriterBase::Result);
        r->path = writer->partName;
        r->data = std::move(writer->data);
        if (p == 0 && inspect) inspect(static_cast<CramData*>(r->data.get()));
        joiner->addPart(r.release());
      }
      joiner->close();
    } catch (...) {
      pool.joinAll();
      throw;
    }
    pool.joinAll();
  }

  static std::vector<int64_t> containerCounters(const std::string& path) {
    std::vector<int64_t> counters;
    cram_fd* fd = CramLib::open(path.c_str(), "r");
    EXPECT_TRUE(fd);
    if (!fd) return counters;
    while (cram_container* c = cram_read_container(fd)) {
      if (c->num_records > 0) counters.push_back(c->record_counter);
      int64_t skip = c->length;
      cram_free_container(c);
      if (cram_seek(fd, skip, SEEK_CUR) != 0) break;
    }
    CramLib::close(fd);
    return counters;
  }

  static std::string view(const std::string& path, const std::string& region = "") {
    return shell("samtools view --no-PG -T " + kRef + " " + path + " " + region +
                 " | cut -f1-11");
  }

  static ReadSet* sample;
  FastaReader reference{kRef};
};

ReadSet* CramWriting::sample = nullptr;

TEST_F(CramWriting, PartsJoinIntoOneFileThatSamtoolsReadsAndIndexesAlike) {
  testutil::TempDir dir;
  const std::string out = dir.file("out.cram");
  const size_t n = sample->records.size();
  Plan plan;
  plan.parts = {{0, 1000}, {1000, 1000}, {1000, n}};  // the middle shard has no records
  writeCram(out, plan);

  EXPECT_EQ(shell("samtools quickcheck " + out + " && echo ok"), "ok\n");
  EXPECT_EQ(view(out), shell("samtools view --no-PG " + kSample + " | cut -f1-11"));
  for (int p = 0; p < 3; p++) EXPECT_FALSE(exists(out + "_" + std::to_string(p))) << p;

  // Record counters run on across parts: each container starts where the previous ones end.
  std::vector<int64_t> counters = containerCounters(out);
  ASSERT_GE(counters.size(), 2u);
  EXPECT_EQ(counters.front(), 0);
  std::string numbers = shell("samtools view -T " + kRef + " -c " + out);
  EXPECT_EQ(numbers, std::to_string(n) + "\n");

  // Our .crai lists the slices of the final file as samtools would.
  shell("cp " + out + " " + dir.file("copy.cram") + " && samtools index " + dir.file("copy.cram"));
  EXPECT_EQ(shell("gzip -dc " + out + ".crai"), shell("gzip -dc " + dir.file("copy.cram.crai")));
  // samtools takes our .crai for region queries.
  for (const char* region : {"chr1:20000-20100", "chr2", "chrM:100-200"})
    EXPECT_EQ(view(out, region), shell("samtools view --no-PG " + kSample + " " + region + " | cut -f1-11"))
        << region;
}

TEST_F(CramWriting, RecordCountersFollowEarlierParts) {
  testutil::TempDir dir;
  const std::string out = dir.file("out.cram");
  Plan plan;
  plan.parts = {{0, 10}, {10, 25}, {25, 40}};  // one container each: all on chr1
  writeCram(out, plan);
  EXPECT_EQ(containerCounters(out), (std::vector<int64_t>{0, 10, 25}));
}

TEST_F(CramWriting, ContainersEndAtReferenceChangesAndAtTheBaseLimit) {
  // The first part is the whole sample: one container per reference run.
  testutil::TempDir dir;
  Plan plan;
  plan.parts = {{0, sample->records.size()}};
  writeCram(dir.file("a.cram"), plan, [](CramData* d) {
    ASSERT_EQ(d->containers.size(), 4u);  // chr1, chr2, chrM, unplaced
    const int32_t refs[] = {0, 1, 2, -1};
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(d->containers[i]->ref_seq_id, refs[i]) << i;
    for (const CraiEntry& e : d->entries) EXPECT_GE(e.containerOffset, 0);
  });
  // Records of 101 bases and a limit of 250: the record that reaches the limit (the third) is
  // the last of its container.
  plan.parts = {{0, 10}};
  plan.options["bases_per_container"] = "250";
  writeCram(dir.file("b.cram"), plan, [](CramData* d) {
    ASSERT_EQ(d->containers.size(), 4u);
    const int32_t counts[] = {3, 3, 3, 1};
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(d->containers[i]->num_records, counts[i]) << i;
  });
  EXPECT_EQ(view(dir.file("b.cram")), shell("samtools view --no-PG " + kSample + " | head -10 | cut -f1-11"));
}

TEST_F(CramWriting, OutputDoesNotDependOnEncodingWorkers) {
  testutil::TempDir dir;
  const size_t n = sample->records.size();
  Plan plan;
  plan.parts = {{0, 3000}, {3000, n}};
  plan.options["reads_per_slice"] = "200";  // several containers per part
  plan.options["slices_per_container"] = "2";
  writeCram(dir.file("none.cram"), plan);
  const std::string expected = testutil::readFile(dir.file("none.cram"));
  struct Case {
    const char* name;
    int threads, blocks;
  } cases[] = {{"caller runs jobs, one slot", 0, 1}, {"one thread, one slot", 1, 1},
               {"three threads, three slots", 3, 3}, {"two threads, eight slots", 2, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan.poolThreads = c.threads;
    plan.blockCount = c.blocks;
    const std::string out = dir.file("pool.cram");
    writeCram(out, plan);
    EXPECT_TRUE(testutil::readFile(out) == expected);
    EXPECT_EQ(shell("gzip -dc " + out + ".crai"), shell("gzip -dc " + dir.file("none.cram.crai")));
  }
}

// A full container is written into the part as soon as it is full when no other pool thread
// could encode it meanwhile, so the writer never holds the records of two containers; with
// threads to spare it goes to the pool and is written at a later flush.
TEST_F(CramWriting, ContainerWaitsForThePoolOnlyWhenAnotherThreadCanEncodeIt) {
  testutil::TempDir dir;
  ReadWriterBase::Options options = {{"reads_per_slice", "100"}};
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    thread_coop pool;
    for (int i = 0; i < threads; i++) pool.spawn([] {});
    std::unique_ptr<ReadWriterBase> base = ReadWriterBase::create(dir.file("one.cram"), &reference, options, "cram");
    auto* writer = static_cast<CramWriter*>(base.get());
    writer->open(0, sample->header, false, true);
    writer->setThreadPool(&pool);
    for (size_t i = 0; i <= 100; i++) writer->write(sample->records[i]);
    EXPECT_EQ(writer->pending.containers.size(), threads == 1 ? 1u : 0u);
    writer->close();
    base.reset();
    pool.joinAll();
  }
}

TEST_F(CramWriting, EncodingFailureIsRaised) {
  // The header names a contig that the reference does not hold: its bases cannot be fetched.
  testutil::TempDir dir;
  std::vector<Contig> contigs = {{"chrZ", 0, 1000000}};
  std::unique_ptr<BamHeader, HeaderFree> header(buildBamHeader(nullptr, contigs, {}, {}, {}, {}));
  BamRecord* rec = bam_record_dup(sample->records[0]);
  ASSERT_TRUE(rec);
  rec->tid = 0;
  rec->pos = 900000;
  rec->mtid = -1;
  rec->mpos = -1;
  for (int threads : {-1, 1}) {
    SCOPED_TRACE(threads);
    thread_coop pool;
    for (int i = 0; i < threads; i++) pool.spawn([] {});
    std::unique_ptr<ReadWriterBase> writer = ReadWriterBase::create(dir.file("bad.cram"), &reference, {}, "cram");
    writer->open(0, header.get(), false, true);
    if (threads >= 0) writer->setThreadPool(&pool);
    bool raised = false;
    try {
      writer->write(rec);
      writer->close();
    } catch (const std::runtime_error& e) {
      raised = true;
      EXPECT_NE(std::string(e.what()).find("chrZ"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(raised);
    writer.reset();
    pool.joinAll();
  }
  bam_record_free(rec);
}

// A join that fails leaves an output that no reader takes for complete: no end-of-file
// container and no index.
TEST_F(CramWriting, FailedJoinLeavesNoCompleteLookingOutput) {
  testutil::TempDir dir;
  const std::string out = dir.file("out.cram");
  {
    std::unique_ptr<ParallelReadWriterBase> joiner = ParallelReadWriterBase::create(out, &reference, {}, "cram");
    joiner->open(sample->header);
    std::unique_ptr<ReadWriterBase> writer = ReadWriterBase::create(out, &reference, {}, "cram");
    writer->open(0, sample->header, false, true);
    for (size_t i = 0; i < 500; i++) writer->write(sample->records[i]);
    writer->close();
    std::unique_ptr<ParallelReadWriterBase::Result> r(new ParallelReadWriterBase::Result);
    r->path = writer->partName;
    r->data = std::move(writer->data);
    ASSERT_EQ(std::remove(r->path.c_str()), 0);
    try {
      joiner->addPart(r.release());
      ADD_FAILURE() << "joined a missing part";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("CramWriter: cannot open file " + out + "_0, ", 0), 0u) << e.what();
    }
    EXPECT_THROW(joiner->close(), std::runtime_error);
  }
  EXPECT_TRUE(exists(out));
  EXPECT_NE(testutil::run("samtools quickcheck " + out).status, 0);
  EXPECT_FALSE(exists(out + ".crai"));
  EXPECT_FALSE(exists(out + ".bai"));
}

TEST(CramWriterSetup, RefusesMissingReferenceAndBadLimits) {
  testutil::TempDir dir;
  std::vector<Contig> contigs = {{"chr1", 0, 60000}};
  std::unique_ptr<BamHeader, HeaderFree> header(buildBamHeader(nullptr, contigs, {}, {}, {}, {}));
  std::unique_ptr<ParallelReadWriterBase> joiner =
      ParallelReadWriterBase::create(dir.file("x.cram"), nullptr, {}, "cram");
  try {
    joiner->open(header.get());
    ADD_FAILURE() << "opened without reference";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "CramWriter: cram output requires reference");
  }
  for (const char* bad : {"", "0", "-5", "12x"}) {
    EXPECT_THROW(ReadWriterBase::create(dir.file("x.cram"), nullptr, {{"bases_per_container", bad}}, "cram"),
                 std::invalid_argument)
        << bad;
  }
  FastaReader reference(kRef);
  std::unique_ptr<ReadWriterBase> writer =
      ReadWriterBase::create(dir.file("x.cram"), &reference, {{"no_such_option", "1"}}, "cram");
  EXPECT_THROW(writer->open(0, header.get(), false, true), std::invalid_argument);
  writer.reset();
  BAMHandle::releaseReference(&reference);
}

}  // namespace
