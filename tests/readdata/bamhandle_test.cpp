// BAM input and output through the alignment-file handle, judged against samtools.

#include "readdata/bamhandle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/threadcoop.h"
#include "readdata/bamimpl.h"
#include "readdata/bamindex.h"
#include "readdata/bamrecord.h"
#include "readdata/bgzfhandle.h"
#include "readdata/cram/cramlib.h"
#include "testutil.h"

namespace {

const std::string kData = KORV_TEST_DATA;
const std::string kSample = kData + "/sample.bam";

const auto shell = &testutil::check;

// The fields that `samtools view | cut -f1-4` prints: name, flag, contig, 1-based position.
void describe(const BamRecord* r, const BamHeader* h, std::string* out) {
  *out += bam_qname(r);
  *out += '\t' + std::to_string(r->flag) + '\t';
  *out += r->tid < 0 ? "*" : h->targetName[r->tid];
  *out += '\t' + std::to_string(r->pos + 1) + '\n';
}

std::string samtoolsRecords(const std::string& bam, const std::string& region = "") {
  std::string cmd = "samtools view '" + bam + "'";
  if (!region.empty()) cmd += " '" + region + "'";
  return shell(cmd + " | cut -f1-4");
}

// Reads the file to its end with readRecord.
std::string readAll(BAMHandle* h, const BamHeader* header, int64_t* count = nullptr) {
  std::string out;
  BamRecord* r = nullptr;
  std::unique_ptr<BamRecord*, void (*)(BamRecord**)> owner(&r, [](BamRecord** p) { bam_record_free(*p); });
  int64_t n = 0;
  while (h->readRecord(&r) > 0) {
    describe(r, header, &out);
    ++n;
  }
  if (count) *count = n;
  return out;
}

// Drains the cursor's current window.
void drain(BAMHandle::FetchState* fs, const BamHeader* h, std::string* out) {
  for (; fs->record; fs->advance()) describe(fs->record, h, out);
}

// Reads every contig in consecutive windows of `step` bases, then the reads without
// coordinates, the way the read cache walks a file.
std::string walkWindows(BAMHandle* h, const BamHeader* header, int32_t step) {
  std::unique_ptr<BAMHandle::FetchState> fs = fetchStateFactories().at("BAM")(h);
  std::string out;
  for (int32_t tid = 0; tid < header->nTargets; ++tid) {
    int32_t len = static_cast<int32_t>(header->targetLen[tid]);
    for (int32_t w = 0; w < len; w += step) {
      fs->fetch(tid, w, std::min(w + step, len), w);
      drain(fs.get(), header, &out);
    }
  }
  fs->fetch(-1, 0, 0, 0);
  drain(fs.get(), header, &out);
  return out;
}

std::string readBgzf(const std::string& path) {
  BGZFHandle in;
  EXPECT_EQ(in.openFile(path.c_str(), "r"), 0);
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = in.read(buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  return data;
}

void writeBgzf(const std::string& path, const std::string& data, const char* mode = "w") {
  BGZFHandle out;
  ASSERT_EQ(out.openFile(path.c_str(), mode), 0);
  ASSERT_EQ(out.write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(out.close(), 0);
}

void writeRaw(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

int32_t getI32(const std::string& s, size_t at) {
  int32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
void putI32(std::string* s, size_t at, int32_t v) { std::memcpy(&(*s)[at], &v, 4); }

// Where the records of an uncompressed BAM image begin.
size_t headerEnd(const std::string& u) {
  size_t at = 8 + static_cast<size_t>(getI32(u, 4));
  int32_t nRef = getI32(u, at);
  at += 4;
  for (int32_t i = 0; i < nRef; ++i) at += 4 + static_cast<size_t>(getI32(u, at)) + 4;
  return at;
}

std::unique_ptr<BAMHandle> openSample() {
  std::unique_ptr<BAMHandle> h = BAMHandle::create(kSample.c_str(), nullptr, true);
  h->readHeader();
  return h;
}

TEST(BamHandle, ReadsHeaderAndEveryRecordLikeSamtools) {
  std::unique_ptr<BAMHandle> h = BAMHandle::create(kSample.c_str(), nullptr, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, "BAM");
  BamHeader* header = h->getHeader();
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(h->getHeader(), header) << "a header already read is not read again";

  EXPECT_EQ(std::string(header->text), shell("samtools view -H --no-PG '" + kSample + "'"));
  std::string refs;
  for (int32_t i = 0; i < header->nTargets; ++i) {
    refs += std::string(header->targetName[i]) + '\t' + std::to_string(header->targetLen[i]) + '\n';
  }
  EXPECT_EQ(refs, shell("samtools idxstats '" + kSample + "' | grep -v '^\\*' | cut -f1,2"));

  int64_t count = 0;
  EXPECT_EQ(readAll(h.get(), header, &count), samtoolsRecords(kSample));
  EXPECT_EQ(std::to_string(count) + "\n", shell("samtools view -c '" + kSample + "'"));
  ASSERT_TRUE(h->hasReadCount());
  EXPECT_EQ(h->readCount(), count);

  // Rewinding through readHeader reads the same records again.
  BamHeader* first = h->header;
  h->setHeader(nullptr);
  h->readHeader();
  EXPECT_EQ(readAll(h.get(), h->header, &count), samtoolsRecords(kSample));
  bam_header_destroy(first);
  std::free(first);
}

TEST(BamHandle, RegionFetchReturnsTheRecordsSamtoolsFinds) {
  std::unique_ptr<BAMHandle> h = openSample();
  const BamHeader* header = h->header;

  struct Window {
    int32_t tid;
    int32_t start;  // 1-based inclusive, as in a region string
    int32_t end;
  };
  std::vector<Window> windows = {
      {0, 1, 1},         {0, 1, 60000},    {0, 30000, 30000}, {1, 39990, 40000},
      {2, 16569, 16569}, {2, 16000, 16569}, {0, 16380, 16390}, {1, 1, 200},
  };
  std::mt19937 rng(20240611);
  const int32_t spans[] = {1, 50, 500, 5000, 20000, 70000};
  for (int i = 0; i < 24; ++i) {
    int32_t tid = static_cast<int32_t>(rng() % 3);
    int32_t len = static_cast<int32_t>(header->targetLen[tid]);
    int32_t s = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(len));
    int32_t e = std::min(len, s + spans[rng() % 6] - 1);
    windows.push_back({tid, s, e});
  }

  // One cursor for all windows, in no particular order, as a region list would use it.
  std::unique_ptr<BAMHandle::FetchState> fs = fetchStateFactories().at("BAM")(h.get());
  for (const Window& w : windows) {
    std::string region = std::string(header->targetName[w.tid]) + ":" + std::to_string(w.start) +
                         "-" + std::to_string(w.end);
    fs->fetch(w.tid, w.start - 1, w.end, 0);
    std::string got;
    drain(fs.get(), header, &got);
    EXPECT_EQ(got, samtoolsRecords(kSample, region)) << region;
  }
}

TEST(BamHandle, ConsecutiveWindowsReturnEveryReadOnce) {
  std::unique_ptr<BAMHandle> h = openSample();
  std::string expected = samtoolsRecords(kSample, "chr1") + samtoolsRecords(kSample, "chr2") +
                         samtoolsRecords(kSample, "chrM") + samtoolsRecords(kSample, "*");
  // Steps below, at and above the index's 16384-base windows, and one of a single base.
  for (int32_t step : {1000, 16384, 25000, 60000}) {
    EXPECT_EQ(walkWindows(h.get(), h->header, step), expected) << "step " << step;
  }
  std::string oneBase;
  std::unique_ptr<BAMHandle::FetchState> fs = fetchStateFactories().at("BAM")(h.get());
  for (int32_t w = 30000; w < 30400; ++w) {
    fs->fetch(1, w, w + 1, w == 30000 ? 0 : w);
    drain(fs.get(), h->header, &oneBase);
  }
  EXPECT_EQ(oneBase, samtoolsRecords(kSample, "chr2:30001-30400"));
}

// Windows whose bins the index lost read on from where a record reaching them can lie (the linear
// index); without a linear index, a window that reads after windows that read nothing refuses the
// index where it meets a record they should have delivered.
TEST(BamHandle, WindowsTheIndexForgetsAreReadOrTheIndexIsRefused) {
  std::unique_ptr<BAMHandle> h = openSample();
  auto* bai = dynamic_cast<BamIndex*>(h->index);
  ASSERT_NE(bai, nullptr);
  const std::string chr1 = samtoolsRecords(kSample, "chr1");
  auto walkChr1 = [&](std::string* got, int32_t from) {
    std::unique_ptr<BAMHandle::FetchState> fs = fetchStateFactories().at("BAM")(h.get());
    for (int32_t w = from; w < 60000; w += 5000) {
      fs->fetch(0, w, w + 5000, w);
      drain(fs.get(), h->header, got);
    }
    // Past the contig's end, as the walker's last load of a contig asks.
    fs->fetch(0, 60000, INT32_MAX, 60000);
    drain(fs.get(), h->header, got);
  };
  // Every chunk of chr1 moved to a bin of a window past its end, which only a window reaching
  // there lists.
  std::vector<BamChunk> all;
  for (auto& [bin, chunks] : bai->bins[0]) {
    if (bin != static_cast<int32_t>(kBamPseudoBin)) all.insert(all.end(), chunks.begin(), chunks.end());
  }
  const BamIndex::BinMap pseudo{{kBamPseudoBin, bai->bins[0][kBamPseudoBin]}};
  bai->bins[0] = pseudo;
  bai->bins[0][4690] = all;
  std::string got;
  walkChr1(&got, 0);
  EXPECT_EQ(got, chr1);

  bai->linear[0].clear();
  // A walk from the contig's start reads from where the contig's records begin, whatever its bins
  // list; one from a later window meets what the windows that read nothing should have delivered.
  got.clear();
  walkChr1(&got, 0);
  EXPECT_EQ(got, chr1);
  got.clear();
  try {
    walkChr1(&got, 5000);
    ADD_FAILURE() << "read without a word";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Index file " + kSample + ".bai does not lead to every record of data file " +
                                         kSample + ": it lists no record of chr1 from 5001 on, where the file holds one "
                                         "(offset 63402 in the block at byte 217). Was the data file changed after the index was made, or the "
                                         "index damaged? Make the index again with `samtools index " + kSample + "`");
  }
}

TEST(BamHandle, UnmappedReadsAreFoundAndTheCursorKeepsItsPlace) {
  std::unique_ptr<BAMHandle> h = openSample();
  std::string unmapped = samtoolsRecords(kSample, "*");
  ASSERT_EQ(std::count(unmapped.begin(), unmapped.end(), '\n'), 80);

  std::unique_ptr<BAMHandle::FetchState> fs = fetchStateFactories().at("BAM")(h.get());
  ASSERT_NE(dynamic_cast<BAMImpl::FetchState*>(fs.get()), nullptr);
  EXPECT_EQ(fs->record, nullptr);
  EXPECT_EQ(fs->tid, 0);
  EXPECT_EQ(fs->start, -1);
  EXPECT_EQ(fs->end, -1);
  EXPECT_EQ(fs->minStart, -1);

  // A fetch of the unmapped reads while already on them does not go back to the first one.
  fs->fetch(-1, 0, 0, 0);
  std::string got;
  for (int i = 0; i < 5 && fs->record; ++i, fs->advance()) describe(fs->record, h->header, &got);
  fs->fetch(-1, 0, 0, 0);
  drain(fs.get(), h->header, &got);
  EXPECT_EQ(got, unmapped);
  fs->release();
  fs->release();
  EXPECT_EQ(fs->record, nullptr);

  // Without pseudo-bins the index only knows where the last contig's chunks end; the handle
  // then reads on to the first read without coordinates.
  auto* bai = dynamic_cast<BamIndex*>(h->index);
  ASSERT_NE(bai, nullptr);
  for (BamIndex::BinMap& bins : bai->bins) bins.erase(static_cast<int32_t>(kBamPseudoBin));
  ASSERT_FALSE(bai->unmappedStart(0).second);
  // Where those chunks end at their first record, it reads on over every read of the contig.
  for (const bool early : {false, true}) {
    if (early) {
      for (auto& [bin, chunks] : bai->bins[2]) chunks.back().end = chunks.front().begin;
    }
    fs = fetchStateFactories().at("BAM")(h.get());
    fs->fetch(2, 16000, 16569, 16000);  // leaves the stream inside the last contig
    fs->fetch(-1, 0, 0, 0);
    got.clear();
    drain(fs.get(), h->header, &got);
    EXPECT_EQ(got, unmapped) << (early ? "chunks ending at their first record" : "");
  }
}

TEST(BamHandle, FileWithOnlyUnmappedReadsIsReadFromJustAfterTheHeader) {
  testutil::TempDir dir;
  std::string path = dir.file("unmapped.bam");
  shell("samtools view -b -o '" + path + "' '" + kSample + "' '*' && samtools index '" + path + "'");
  std::unique_ptr<BAMHandle> h = BAMHandle::create(path.c_str(), nullptr, true);
  h->readHeader();
  std::unique_ptr<BAMHandle::FetchState> fs = fetchStateFactories().at("BAM")(h.get());
  fs->fetch(0, 0, 60000, 0);
  EXPECT_EQ(fs->record, nullptr);
  fs->fetch(-1, 0, 0, 0);
  std::string got;
  drain(fs.get(), h->header, &got);
  EXPECT_EQ(got, samtoolsRecords(kSample, "*"));
}

TEST(BamHandle, ClonesReadIndependentlyOnTwoThreads) {
  std::unique_ptr<BAMHandle> h = openSample();
  std::string allRecords = samtoolsRecords(kSample);
  std::string byWindows = walkWindows(h.get(), h->header, 16384);

  std::unique_ptr<BAMHandle> a = h->clone();
  std::unique_ptr<BAMHandle> b = h->clone();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->header, nullptr);
  EXPECT_EQ(a->index, h->index);
  EXPECT_FALSE(a->ownsIndex);
  EXPECT_EQ(a->type, "BAM");

  // Interleaved on one thread first: neither moves the other.
  ASSERT_EQ(b->skipHeader(), 0);
  EXPECT_EQ(b->header, nullptr);
  BamRecord* r = nullptr;
  ASSERT_GT(b->readRecord(&r), 0);
  std::string firstOfB;
  describe(r, h->header, &firstOfB);
  bam_record_free(r);
  EXPECT_EQ(walkWindows(a.get(), h->header, 5000), byWindows);
  std::string restOfB = readAll(b.get(), h->header);
  EXPECT_EQ(firstOfB + restOfB, allRecords);

  std::string gotA, gotB;
  std::thread ta([&] {
    for (int i = 0; i < 3; ++i) gotA += walkWindows(a.get(), h->header, 7000 + 3000 * i);
  });
  std::thread tb([&] {
    for (int i = 0; i < 3; ++i) {
      b->skipHeader();
      gotB += readAll(b.get(), h->header);
    }
  });
  ta.join();
  tb.join();
  EXPECT_EQ(gotA, byWindows + byWindows + byWindows);
  EXPECT_EQ(gotB, allRecords + allRecords + allRecords);

  BAMImpl closed(kSample);
  EXPECT_EQ(closed.clone(), nullptr);
}

TEST(BamHandle, MissingIndexStopsTheInputAndIsNeverBuilt) {
  testutil::TempDir dir;
  std::string path = dir.file("copy.bam");
  shell("cp '" + kSample + "' '" + path + "'");
  try {
    BAMHandle::create(path.c_str(), nullptr, true);
    FAIL() << "opened without an index";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("no index found for " + path + ": tried " + path + ".bai, " +
                                         dir.file("copy.bai") + "; run `samtools index " + path + "`"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(shell("ls '" + dir.path() + "'"), "copy.bam\n");

  // Without an index the handle reads sequentially, but a region fetch stops.
  std::unique_ptr<BAMHandle> h = BAMHandle::create(path.c_str(), nullptr, false);
  EXPECT_EQ(h->index, nullptr);
  h->readHeader();
  std::unique_ptr<BAMHandle::FetchState> fs = fetchStateFactories().at("BAM")(h.get());
  testing::internal::CaptureStderr();
  EXPECT_THROW(fs->fetch(0, 0, 1000, 0), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Index not loaded for BAM file " + path + "\n");
}

// Damaged inputs made from the sample's own bytes. Each must end with an error that names the
// file, before any garbage reaches a caller.
// A record that sorts before the one stored ahead of it (here a chr2 read moved 500 bases back)
// is refused wherever a window meets it, naming the file, the read and both positions: a window
// would otherwise skip it, or take a record stored twice, without a word. Stored uncompressed,
// the damaged file keeps every offset of its sorted twin, whose index samtools makes.
TEST(BamHandle, ReadsOutOfOrderAreRefusedNamingTheFileAndTheRead) {
  testutil::TempDir dir;
  std::string image = readBgzf(kSample);
  const std::string twin = dir.file("twin.bam"), bad = dir.file("bad.bam");
  writeBgzf(twin, image, "w0");
  shell("samtools index " + twin);
  // The first chr2 read past 20000 with a chr2 read ahead of it.
  size_t at = headerEnd(image), prev = 0, moved = 0;
  for (; at < image.size(); at += 4 + static_cast<size_t>(getI32(image, at))) {
    if (getI32(image, at + 4) == 1 && getI32(image, at + 8) > 20000 && prev && getI32(image, prev + 4) == 1) {
      moved = at;
      break;
    }
    prev = at;
  }
  ASSERT_NE(moved, 0u);
  const int32_t before = getI32(image, prev + 8), pos = before - 500;
  putI32(&image, moved + 8, pos);
  writeBgzf(bad, image, "w0");
  shell("cp " + twin + ".bai " + bad + ".bai");
  const std::string expected = "Failed to read from " + bad + ": read " + std::string(image.c_str() + moved + 36) +
                               " at chr2:" + std::to_string(pos + 1) + " comes after a read at chr2:" +
                               std::to_string(before + 1) + ": the file is not sorted by coordinate";

  std::unique_ptr<BAMHandle> h = BAMHandle::create(bad.c_str(), nullptr, true);
  h->readHeader();
  // Window steps of the walker's kind, and a step of one window per contig.
  for (int32_t step : {1000, 4096, 16384, 60000}) {
    SCOPED_TRACE(step);
    try {
      walkWindows(h.get(), h->header, step);
      ADD_FAILURE() << "read without a word";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
    }
  }
  std::unique_ptr<BAMHandle> sorted = BAMHandle::create(twin.c_str(), nullptr, true);
  sorted->readHeader();
  EXPECT_EQ(walkWindows(sorted.get(), sorted->header, 4096), samtoolsRecords(kSample, "chr1") +
                                                                samtoolsRecords(kSample, "chr2") +
                                                                samtoolsRecords(kSample, "chrM") +
                                                                samtoolsRecords(kSample, "*"));
}

TEST(BamHandle, CorruptInputsEndWithAnErrorNamingTheFile) {
  testutil::TempDir dir;
  const std::string image = readBgzf(kSample);
  const size_t rec = headerEnd(image);  // first record: block_size, then the fixed fields
  const size_t firstRef = 8 + static_cast<size_t>(getI32(image, 4));

  struct Case {
    const char* name;
    std::string (*make)(const std::string& image, size_t rec, size_t firstRef);
    const char* expect;  // in the exception text or on standard error
  };
  const Case cases[] = {
      {"wrong magic", [](const std::string& u, size_t, size_t) { std::string s = u; s[3] = 2; return s; },
       "Invalid BAM header from file "},
      {"fewer than four bytes", [](const std::string&, size_t, size_t) { return std::string("BA"); },
       "Invalid BAM header from file "},
      {"text length past the end",
       [](const std::string& u, size_t, size_t) { std::string s = u; putI32(&s, 4, 0x7ffffff0); return s; },
       "text runs past the end"},
      {"negative text length",
       [](const std::string& u, size_t, size_t) { std::string s = u; putI32(&s, 4, -20); return s; },
       "negative text length"},
      {"reference count past the end",
       [](const std::string& u, size_t, size_t f) { std::string s = u.substr(0, f + 4 + 4 + 5); putI32(&s, f, 0x7fffffff); return s; },
       "Invalid BAM header from file "},
      {"negative reference count",
       [](const std::string& u, size_t, size_t f) { std::string s = u; putI32(&s, f, -3); return s; },
       "negative reference count"},
      {"reference name past the end",
       [](const std::string& u, size_t, size_t f) { std::string s = u.substr(0, f + 64); putI32(&s, f + 4, 0x7fffffff); return s; },
       "reference name runs past the end"},
      {"empty reference name",
       [](const std::string& u, size_t, size_t f) { std::string s = u; putI32(&s, f + 4, 0); return s; },
       "reference name length below 1"},
      {"record cut inside its fixed fields",
       [](const std::string& u, size_t r, size_t) { return u.substr(0, r + 4 + 10); },
       "corrupted or truncated"},
      {"record block size past the data",
       [](const std::string& u, size_t r, size_t) { std::string s = u; putI32(&s, r, 0x7fffff00); return s; },
       "corrupted or truncated"},
      {"last record cut short",
       [](const std::string& u, size_t, size_t) { return u.substr(0, u.size() - 7); },
       "corrupted or truncated"},
      {"block size below the fixed fields",
       [](const std::string& u, size_t r, size_t) { std::string s = u; putI32(&s, r, 20); return s; },
       "block size 20"},
      {"reference id past the header",
       [](const std::string& u, size_t r, size_t) { std::string s = u; putI32(&s, r + 4, 3); return s; },
       "reference id 3 is outside"},
      {"reference id below -1",
       [](const std::string& u, size_t r, size_t) { std::string s = u; putI32(&s, r + 4, -7); return s; },
       "reference id -7 is outside"},
      {"mate reference id past the header",
       [](const std::string& u, size_t r, size_t) { std::string s = u; putI32(&s, r + 4 + 20, 9); return s; },
       "mate reference id 9 is outside"},
      {"sequence longer than the record",
       [](const std::string& u, size_t r, size_t) { std::string s = u; putI32(&s, r + 4 + 16, 100000); return s; },
       "record sections need"},
      {"read name without its NUL",
       [](const std::string& u, size_t r, size_t) {
         std::string s = u;
         size_t nameLen = static_cast<uint8_t>(s[r + 4 + 8]);
         s[r + 4 + 32 + nameLen - 1] = 'x';
         return s;
       },
       "read name is not NUL-terminated"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir.file("bad" + std::to_string(n++) + ".bam");
    writeBgzf(path, c.make(image, rec, firstRef));
    std::string message;
    testing::internal::CaptureStderr();
    try {
      std::unique_ptr<BAMHandle> h = BAMHandle::create(path.c_str(), nullptr, false);
      h->readHeader();
      readAll(h.get(), h->header);
      message = "no error";
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    message += "\n" + testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find(path), std::string::npos) << c.name << ": " << message;
    EXPECT_NE(message.find(c.expect), std::string::npos) << c.name << ": " << message;
  }

  // A file cut inside a compressed block has lost its end-of-file block too: refused at open.
  // Its blocks up to the cut would read as good records.
  std::string raw = testutil::readFile(kSample);
  std::string path = dir.file("cut.bam");
  writeRaw(path, raw.substr(0, raw.size() / 2));
  try {
    BAMHandle::create(path.c_str(), nullptr, false);
    ADD_FAILURE() << "a BAM cut short was opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find(path + " is incomplete: it has no BGZF end-of-file block"), 0u) << e.what();
  }
  // The same cut with the end-of-file block put back: the damaged block is met while reading.
  writeRaw(path, raw.substr(0, raw.size() / 2) + raw.substr(raw.size() - 28));
  testing::internal::CaptureStderr();
  std::unique_ptr<BAMHandle> h = BAMHandle::create(path.c_str(), nullptr, false);
  h->readHeader();
  EXPECT_THROW(readAll(h.get(), h->header), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to read from " + path + ": corrupted or truncated\n");

  // A missing file.
  EXPECT_THROW(BAMHandle::create(dir.file("none.bam").c_str(), nullptr, false), std::runtime_error);
}

TEST(BamHandle, HeaderOnlyFileAndEmptyBlocksInsideTheFile) {
  testutil::TempDir dir;
  const std::string image = readBgzf(kSample);
  std::string path = dir.file("header.bam");
  writeBgzf(path, image.substr(0, headerEnd(image)));
  std::unique_ptr<BAMHandle> h = BAMHandle::create(path.c_str(), nullptr, false);
  h->readHeader();
  BamRecord* r = nullptr;
  EXPECT_EQ(h->readRecord(&r), 0);
  bam_record_free(r);

  // An empty BGZF block after every block: records (some of which span blocks) read on across
  // them instead of ending there.
  static const char kEmpty[28] = {'\x1f', '\x8b', 8, 4, 0, 0, 0, 0, 0, '\xff', 6, 0, 'B', 'C',
                                  2, 0, 27, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::string raw = testutil::readFile(kSample), padded;
  for (size_t at = 0; at < raw.size();) {
    size_t size = static_cast<size_t>(static_cast<uint8_t>(raw[at + 16]) |
                                      static_cast<uint8_t>(raw[at + 17]) << 8) + 1;
    padded += raw.substr(at, size);
    padded.append(kEmpty, sizeof kEmpty);
    at += size;
  }
  path = dir.file("padded.bam");
  writeRaw(path, padded);
  h = BAMHandle::create(path.c_str(), nullptr, false);
  h->readHeader();
  EXPECT_EQ(readAll(h.get(), h->header), samtoolsRecords(kSample));
}

// Copies the sample record by record through a writing handle.
void copySample(const std::string& out, thread_coop* pool) {
  std::unique_ptr<BAMHandle> in = openSample();
  BAMImpl writer(out);
  ASSERT_EQ(writer.open("w"), 0);
  if (pool) writer.setThreadPool(pool, nullptr, nullptr);
  writer.setHeader(in->header);
  ASSERT_EQ(writer.writeHeader(), 0);
  writer.setHeader(nullptr);
  BamRecord* r = nullptr;
  while (in->readRecord(&r) > 0) ASSERT_EQ(writer.writeRecord(r), r->dataLen + 36);
  bam_record_free(r);
  ASSERT_EQ(writer.close(), 0);
}

TEST(BamHandle, WrittenCopyHasTheSameHeaderAndRecords) {
  testutil::TempDir dir;
  std::string plain = dir.file("plain.bam"), pooled = dir.file("pooled.bam");
  copySample(plain, nullptr);
  {
    thread_coop coop;
    for (int i = 0; i < 3; ++i) coop.spawn([] {});
    copySample(pooled, &coop);
    coop.joinAll();
  }
  EXPECT_EQ(testutil::readFile(plain), testutil::readFile(pooled));

  EXPECT_TRUE(BAMImpl::isBam(plain.c_str()));
  testutil::RunResult check = testutil::run("samtools quickcheck -v '" + plain + "'");
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  auto md5 = [](const std::string& f) { return shell("samtools view '" + f + "' | md5sum"); };
  EXPECT_EQ(md5(plain), md5(kSample));
  EXPECT_EQ(shell("samtools view -H --no-PG '" + plain + "'"),
            shell("samtools view -H --no-PG '" + kSample + "'"));

  // No record that fits into one block is split across two.
  std::unique_ptr<BAMHandle> h = BAMHandle::create(plain.c_str(), nullptr, false);
  h->readHeader();
  BamRecord* r = nullptr;
  int64_t before = h->tell();
  int split = 0;
  while (h->readRecord(&r) > 0) {
    int64_t after = h->tell();
    if ((before >> 16) != (after >> 16) && (after & 0xffff) != 0) ++split;
    before = after;
  }
  bam_record_free(r);
  EXPECT_EQ(split, 0);
}

// Records whose reference span is odd: no CIGAR at all, only an insertion, crossing a 16 kb
// window. Windows over them must agree with samtools.
TEST(BamHandle, RecordsWithoutReferenceSpanCoverOneBase) {
  testutil::TempDir dir;
  std::string path = dir.file("odd.bam");
  std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n";
  BamHeader header{};
  char name[] = "c1";
  char* names[] = {name};
  uint32_t lens[] = {100000};
  header.nTargets = 1;
  header.targetName = names;
  header.targetLen = lens;
  header.textLen = static_cast<int32_t>(text.size());
  header.text = &text[0];

  struct Odd {
    const char* name;
    int32_t pos;
    uint32_t cigar;  // one operation, or 0 for none
    int32_t seqLen;
  };
  const Odd odd[] = {
      {"m10", 100, 10 << 4 | BAM_CMATCH, 10}, {"ins5", 200, 5 << 4 | BAM_CINS, 5},
      {"bare", 300, 0, 8},                    {"m50", 300, 50 << 4 | BAM_CMATCH, 50},
      {"soft", 320, 7 << 4 | BAM_CSOFT_CLIP, 7}, {"cross", 16380, 10 << 4 | BAM_CMATCH, 10},
      {"del", 16390, 3 << 4 | BAM_CDEL, 0},
  };
  {
    BAMImpl writer(path);
    writer.open("w6");
    writer.setHeader(&header);
    writer.writeHeader();
    writer.setHeader(nullptr);
    BamRecord* r = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    std::string bases(64, 'A');
    for (const Odd& o : odd) {
      uint16_t nCigar = o.cigar ? 1 : 0;
      uint32_t span = o.cigar && bam_cigar_consumes_ref(bam_cigar_op(o.cigar)) ? o.cigar >> 4 : 1;
      ASSERT_EQ(bam_record_build(r, o.name, strlen(o.name), 0, 0, o.pos, o.pos + span, 30, nCigar,
                                 &o.cigar, -1, -1, 0, o.seqLen, bases.c_str(), nullptr, 0, nullptr),
                0);
      writer.writeRecord(r);
    }
    bam_record_free(r);
    writer.close();
  }
  shell("samtools index '" + path + "'");
  EXPECT_EQ(testutil::run("samtools quickcheck '" + path + "'").status, 0);

  std::unique_ptr<BAMHandle> h = BAMHandle::create(path.c_str(), nullptr, true);
  h->readHeader();
  std::unique_ptr<BAMHandle::FetchState> fs = fetchStateFactories().at("BAM")(h.get());
  const std::pair<int32_t, int32_t> windows[] = {
      {1, 100},     {101, 101},     {110, 110},   {111, 200},   {201, 201},   {202, 202},
      {200, 300},   {301, 301},     {302, 302},   {321, 321},   {322, 400},   {16381, 16384},
      {16385, 16386}, {16389, 16390}, {16391, 16391}, {16392, 16393}, {16394, 99999},
  };
  for (const auto& w : windows) {
    std::string region = "c1:" + std::to_string(w.first) + "-" + std::to_string(w.second);
    fs->fetch(0, w.first - 1, w.second, 0);
    std::string got;
    drain(fs.get(), h->header, &got);
    EXPECT_EQ(got, samtoolsRecords(path, region)) << region;
  }
}

TEST(BamHandle, RecordValidity) {
  std::unique_ptr<BAMHandle> h = openSample();
  BamRecord* r = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
  ASSERT_EQ(bam_record_build(r, "read", 4, 4, -1, -1, 0, 0, 0, nullptr, -1, -1, 0, 0, "", nullptr, 0,
                             nullptr),
            0);
  struct Case {
    int32_t tid, mtid;
    int nameFix;  // 0 as built, 1 NUL moved earlier, 2 no NUL, 3 empty name
    bool withHeader;
    bool valid;
  };
  const Case cases[] = {
      {-1, -1, 0, true, true},  {2, 0, 0, true, true},   {3, -1, 0, true, false},
      {0, 3, 0, true, false},   {-2, -1, 0, true, false}, {-1, -2, 0, true, false},
      {3, 7, 0, false, true},   {0, 0, 1, true, false},   {0, 0, 2, true, false},
      {0, 0, 3, true, false},
  };
  BamHeader* header = h->header;
  for (const Case& c : cases) {
    BamRecord copy = *r;
    std::string data(reinterpret_cast<char*>(r->data), r->dataLen);
    copy.data = reinterpret_cast<uint8_t*>(&data[0]);
    copy.tid = c.tid;
    copy.mtid = c.mtid;
    if (c.nameFix == 1) data[1] = 0;
    if (c.nameFix == 2) data[copy.qnameLen - 1] = 'x';
    if (c.nameFix == 3) copy.qnameLen = 0;
    h->setHeader(c.withHeader ? header : nullptr);
    EXPECT_EQ(h->isValidRecord(&copy), c.valid) << c.tid << " " << c.mtid << " " << c.nameFix;
  }
  h->setHeader(header);
  bam_record_free(r);
}

TEST(BamHandle, CramInputsAreRecognisedByContent) {
  testutil::TempDir dir;
  std::string cram = dir.file("x.cram"), shortCram = dir.file("short.cram");
  writeRaw(cram, std::string("CRAM\3\0", 6) + std::string(20, 'i') + "container");
  writeRaw(shortCram, "CRAM\3\0abcd");
  writeRaw(dir.file("bam26"), std::string("BAM\1", 4) + std::string(22, 'x'));

  const std::pair<std::string, bool> files[] = {
      {cram, true},       {shortCram, false},        {dir.file("bam26"), false},
      {kSample, false},   {dir.file("none"), false}, {kData + "/ref.fa", false},
  };
  for (const auto& f : files) EXPECT_EQ(CramLib::isCram(f.first.c_str()), f.second) << f.first;

  // The file starts like CRAM, so it is opened as CRAM, and its broken body is refused.
  try {
    BAMHandle::create(cram.c_str(), nullptr, true);
    FAIL() << "a broken CRAM input was opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(cram), std::string::npos) << e.what();
  }
  // Too short to be CRAM: taken for BAM, which it is not either.
  std::unique_ptr<BAMHandle> h = BAMHandle::create(shortCram.c_str(), nullptr, false);
  EXPECT_EQ(h->type, "BAM");
  testing::internal::CaptureStderr();
  EXPECT_THROW(h->readHeader(), std::runtime_error);
  testing::internal::GetCapturedStderr();

  EXPECT_TRUE(BAMImpl::isBam(kSample.c_str()));
  EXPECT_FALSE(BAMImpl::isBam((kData + "/ref.fa").c_str()));
  EXPECT_FALSE(BAMImpl::isBam(dir.file("none").c_str()));
}

}  // namespace
