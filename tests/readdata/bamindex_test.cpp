/*
 * Checks BAM index handling from both sides: loading and querying an index that lies beside a BAM
 * file, and building, merging, saving, comparing and printing one. The reference answers come from
 * samtools runs, from a full sequential scan of the sample BAM that the tests share, and from
 * small hand-made indexes whose results can be worked out on paper. Records flow from the reader
 * into the builder with their virtual offsets, and back from queried chunks through a window
 * reader that imitates the BAM cursor. An index saves itself when destroyed unless saveOnDestroy
 * is cleared, and a builder hands over its last count when it goes, so the inner scopes in the
 * tests set the order of events.
 */
#include "readdata/bamindex.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"
#include "readdata/bgzfhandle.h"
#include "testutil.h"

// Internal linkage: other test files may define their own.
static bool operator==(const BamChunk& a, const BamChunk& b) { return a.begin == b.begin && a.end == b.end; }
// Lets failed expectations show chunks as offset pairs instead of raw bytes.
static std::ostream& operator<<(std::ostream& o, const BamChunk& c) {
  return o << "(" << c.begin << "," << c.end << ")";
}

namespace {

const std::string kDataDir = KORV_TEST_DATA;
// The samtools index lies beside it as sample.bam.bai; tests that write an index work on copies in
// a temporary directory, so this pair stays as it is.
const std::string kSampleBam = kDataDir + "/sample.bam";

// ---- a minimal BAM reader: header, then 4-byte block size and record ----

struct Rec {
  // Negative for a record without coordinates; such records come last in a sorted file.
  int32_t tid;
  int32_t pos;
  uint32_t end;  // exclusive; a record covering no reference base counts as one base
  uint32_t flag;
  std::string name;
  uint64_t voffset;  // where the record starts
};

// Reads records one after another without any index, so what it finds can stand as the reference
// for what an index claims. It can also seek to a virtual offset and go on from there.
class BamReader {
 public:
  // Opening does not throw: a missing file or a damaged header leaves good() false, which callers
  // have to check before reading.
  explicit BamReader(const std::string& path) { ok = bgzf.openFile(path.c_str(), "r") >= 0 && readHeader(); }

  bool good() const { return ok; }
  uint64_t tell() { return static_cast<uint64_t>(bgzf.tell()); }
  bool seek(uint64_t v) { return bgzf.seek(static_cast<off_t>(v), SEEK_SET) == 0; }

  // 1 with a record, 0 at the end of the file, -1 on damage.
  int next(Rec* out) {
    // Taken before the block size is read, so it is the place a chunk has to begin at to deliver
    // this record. It is also where the previous record ends.
    out->voffset = tell();
    unsigned char b4[4];
    ssize_t n = bgzf.read(b4, 4);
    // Nothing left at a record boundary is the regular end; one to three bytes mean the file stops
    // inside a size field.
    if (n == 0) return 0;
    if (n != 4) return -1;
    int32_t size = static_cast<int32_t>(le32(b4));
    // A BAM record has 32 bytes of fixed fields after its size; the fixed offsets read below rely
    // on that much being there.
    if (size < 32) return -1;
    buf.resize(size);
    if (bgzf.read(buf.data(), size) != size) return -1;
    const unsigned char* c = buf.data();
    BamRecord r{};
    r.tid = static_cast<int32_t>(le32(c));
    r.pos = static_cast<int32_t>(le32(c + 4));
    r.qnameLen = c[8];
    r.nCigar = static_cast<uint16_t>(c[12] | c[13] << 8);
    r.flag = static_cast<uint16_t>(c[14] | c[15] << 8);
    // Points into buf, which the next call overwrites, so what the caller keeps is copied into
    // out.
    r.data = buf.data() + 32;
    r.dataLen = size - 32;
    // The name length counts its closing NUL and is therefore at least 1, and each CIGAR operation
    // takes 4 bytes. Checking both here keeps the name and CIGAR accesses below inside the buffer.
    if (r.qnameLen == 0 || r.qnameLen + 4 * r.nCigar > r.dataLen) return -1;
    out->tid = r.tid;
    out->pos = r.pos;
    out->flag = r.flag;
    out->name.assign(bam_qname(&r), r.qnameLen - 1);
    // Without a CIGAR the record counts as one base. For a record without coordinates pos is -1,
    // so the unsigned sum wraps to an end of 0, the same pair (UINT32_MAX, 0) that the builder
    // tests pass by hand.
    uint32_t end = r.nCigar ? bam_end_position(&r, bam_cigar(&r)) : static_cast<uint32_t>(r.pos) + 1;
    // A CIGAR of insertions and clips alone covers no reference base and would give an empty
    // interval: at position 100 the end becomes 101 instead of 100, so the record overlaps the
    // window holding base 100.
    if (end == static_cast<uint32_t>(r.pos)) end = static_cast<uint32_t>(r.pos) + 1;
    out->end = end;
    return 1;
  }

  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  uint64_t headerEnd = 0;

 private:
  // Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
  // matters.
  static uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  bool read32(uint32_t* v) {
    unsigned char b[4];
    if (bgzf.read(b, 4) != 4) return false;
    *v = le32(b);
    return true;
  }
  bool readHeader() {
    char magic[4];
    uint32_t textLen, nRef;
    // The fields have no markers of their own, so each read depends on the one before it having
    // consumed exactly its bytes; the first short read ends the parse.
    if (bgzf.read(magic, 4) != 4 || memcmp(magic, "BAM\1", 4) != 0 || !read32(&textLen)) return false;
    std::string text(textLen, '\0');
    if (bgzf.read(&text[0], textLen) != static_cast<ssize_t>(textLen) || !read32(&nRef)) return false;
    for (uint32_t i = 0; i < nRef; ++i) {
      uint32_t nameLen, len;
      // The stored length includes the closing NUL, so 0 cannot occur in a sound header. The upper
      // limit keeps a damaged length from causing a huge allocation.
      if (!read32(&nameLen) || nameLen == 0 || nameLen > 1024) return false;
      std::string name(nameLen, '\0');
      if (bgzf.read(&name[0], nameLen) != static_cast<ssize_t>(nameLen) || !read32(&len)) return false;
      name.pop_back();
      names.push_back(name);
      lengths.push_back(len);
    }
    // The reader now stands at the first record. The builder is given this offset as the place
    // where the records start.
    headerEnd = tell();
    return true;
  }

  BGZFHandle bgzf;
  std::vector<unsigned char> buf;
  bool ok = false;
};

struct Scan {
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  uint64_t headerEnd;
  uint64_t endOffset;  // virtual offset after the end-of-file block
  std::vector<Rec> recs;
};

// Every record of a BAM file in file order, with the offsets the builder needs.
const Scan& sampleScan() {
  // The scan runs once per process, at first use, and all later callers share the result. Callers
  // get a const reference, so no test can alter what another one sees.
  static const Scan scan = [] {
    Scan s;
    BamReader r(kSampleBam);
    EXPECT_TRUE(r.good());
    s.names = r.names;
    s.lengths = r.lengths;
    s.headerEnd = r.headerEnd;
    Rec x;
    int k;
    while ((k = r.next(&x)) > 0) s.recs.push_back(x);
    // A stop with -1 would mean damage in the middle, and the shortened list would then be a wrong
    // reference for the tests.
    EXPECT_EQ(k, 0);
    s.endOffset = r.tell();
    return s;
  }();
  return scan;
}

// Starts of the records of `tid` that overlap [beg, end) and start at or after minStart, read
// through `chunks` the way the BAM cursor reads them.
std::vector<uint64_t> readWindow(BamReader& r, const std::vector<BamChunk>& chunks, int32_t tid,
                                 uint32_t beg, uint32_t end, int64_t minStart) {
  std::vector<uint64_t> out;
  for (const BamChunk& c : chunks) {
    // Chunks begin at record starts, so after the seek the next four bytes are a record size.
    EXPECT_TRUE(r.seek(c.begin));
    Rec x;
    // The chunk end is exclusive: a record that starts right at c.end belongs to a later chunk or
    // to none, and reading it here could deliver it twice.
    while (r.tell() < c.end && r.next(&x) > 0) {
      if (x.tid != tid) {
        // Compared as unsigned, so tid -1 becomes 0xffffffff and sorts behind all real references,
        // as it does in the file. A later reference ends this chunk, while an earlier one is
        // skipped because a chunk may begin before the wanted records.
        if (static_cast<uint32_t>(x.tid) > static_cast<uint32_t>(tid)) break;
        continue;
      }
      // Records are sorted by position, so nothing further on in this chunk can start before the
      // window's end. The remaining chunks are still tried.
      if (static_cast<uint32_t>(x.pos) >= end) break;
      // Bins are coarser than windows, so chunks also hold records that end before beg. The
      // minStart test lets adjoining windows count a read only where it starts; passing 0 keeps
      // all overlapping reads that have a position.
      if (x.end <= beg || x.pos < minStart) continue;
      out.push_back(x.voffset);
    }
  }
  return out;
}

int64_t samtoolsCount(const std::string& bam, const std::string& region) {
  // An empty region counts all records of the file, including those without coordinates; with a
  // region, samtools needs the index beside the BAM.
  std::string cmd = "samtools view -c '" + bam + "'";
  if (!region.empty()) cmd += " '" + region + "'";
  testutil::RunResult r = testutil::run(cmd);
  EXPECT_EQ(r.status, 0) << r.err;
  return std::strtoll(r.out.c_str(), nullptr, 10);
}

std::string samtoolsIdxstats(const std::string& bam) {
  testutil::RunResult r = testutil::run("samtools idxstats '" + bam + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string regionText(const std::string& name, uint32_t beg, uint32_t end) {
  // Turns the zero-based half-open window into samtools' one-based inclusive form: 16383 to 16385
  // becomes 16384-16385, the same two bases.
  return name + ":" + std::to_string(beg + 1) + "-" + std::to_string(end);
}

struct Window {
  // Positions are zero-based and end is exclusive.
  int32_t tid;
  uint32_t beg, end;
};

// Fixed edge windows plus random ones of several scales.
std::vector<Window> testWindows(const Scan& s, unsigned seed, int randomCount) {
  std::vector<Window> w;
  for (int32_t t = 0; t < static_cast<int32_t>(s.names.size()); ++t) {
    const uint32_t len = s.lengths[t];
    w.push_back({t, 0, 1});
    w.push_back({t, 0, len});
    w.push_back({t, len - 1, len});
    w.push_back({t, 16383, 16385});                // across a leaf-bin boundary
    w.push_back({t, 16384 * 2 - 500, 16384 * 3});  // from one window to the end of the next
    // The subtraction is unsigned, so contigs of the sample have to be at least 200 bases long or
    // the window would wrap around.
    w.push_back({t, len - 200, len + 5000});       // reaching past the contig end
  }
  // A fixed seed gives the same windows in each run, so a failing region can be reproduced.
  std::mt19937 rng(seed);
  const uint32_t scales[] = {1, 150, 2000, 20000, 70000};
  for (int i = 0; i < randomCount; ++i) {
    int32_t t = static_cast<int32_t>(rng() % s.names.size());
    uint32_t len = s.lengths[t];
    uint32_t beg = rng() % len;
    // Sizes run from 1 to the chosen scale. As beg is below len, clamping the end to len still
    // leaves at least one base.
    uint32_t size = 1 + rng() % scales[rng() % 5];
    w.push_back({t, beg, std::min(beg + size, len)});
  }
  return w;
}

std::unique_ptr<BamIndex> loadIndex(const std::string& bam) {
  // Named after the BAM, not the index; the loader finds the index file beside it. A failed load
  // is reported but the object is still returned, so later expectations of the same test may fail
  // as well.
  auto idx = std::make_unique<BamIndex>(bam, "0");
  EXPECT_EQ(bam_index_build(idx.get(), bam), 0);
  return idx;
}

std::string fileText(const std::string& p) { return testutil::readFile(p); }

void writeFile(const std::string& p, const std::string& data) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a loader or samtools opens it.
  std::ofstream(p, std::ios::binary) << data;
}

// ---- loading samtools' index and reading windows through it ----

TEST(BamIndexSamtools, WindowCountsMatchSamtoolsView) {
  const Scan& s = sampleScan();
  auto idx = loadIndex(kSampleBam);
  ASSERT_EQ(idx->nRef, 3);
  BamReader r(kSampleBam);
  ASSERT_TRUE(r.good());
  for (const Window& w : testWindows(s, 11, 40)) {
    std::vector<BamChunk> chunks;
    ASSERT_EQ(idx->queryChunks(w.tid, w.beg, w.end, chunks), 0);
    // Chunks have to come sorted with a gap between them. If two overlapped, the reader would
    // deliver the shared records twice.
    for (size_t i = 1; i < chunks.size(); ++i) EXPECT_LT(chunks[i - 1].end, chunks[i].begin);
    std::vector<uint64_t> got = readWindow(r, chunks, w.tid, w.beg, w.end, 0);
    const std::string region = regionText(s.names[w.tid], w.beg, w.end);
    // Checked apart from the count, because one record read twice and another one missed would
    // still add up to the right number.
    EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()).size(), got.size()) << region;
    EXPECT_EQ(static_cast<int64_t>(got.size()), samtoolsCount(kSampleBam, region)) << region;
  }
}

TEST(BamIndexSamtools, ConsecutiveWindowsDeliverEachReadOnce) {
  const Scan& s = sampleScan();
  auto idx = loadIndex(kSampleBam);
  BamReader r(kSampleBam);
  ASSERT_TRUE(r.good());

  // Per contig: mapped + unmapped of idxstats.
  std::map<std::string, int64_t> expected;
  {
    std::istringstream in(samtoolsIdxstats(kSampleBam));
    std::string name;
    int64_t len, mapped, unmapped;
    while (in >> name >> len >> mapped >> unmapped) expected[name] = mapped + unmapped;
  }
  std::mt19937 rng(5);
  for (int32_t t = 0; t < idx->nRef; ++t) {
    std::vector<uint64_t> all;
    // Collected in file order, so the offsets rise and can be compared directly with the sorted
    // result.
    for (const Rec& x : s.recs)
      if (x.tid == t) all.push_back(x.voffset);
    // Window sizes from one base to beyond a leaf bin, so records cross many boundaries.
    std::vector<uint64_t> got;
    uint32_t beg = 0;
    while (beg < s.lengths[t]) {
      uint32_t size = 1 + rng() % (rng() % 2 ? 300 : 20000);
      uint32_t end = std::min(beg + size, s.lengths[t]);
      std::vector<BamChunk> chunks;
      ASSERT_EQ(idx->queryChunks(t, beg, end, chunks), 0);
      // Passing beg as minStart drops reads that reach in from the left; the window they start in
      // has already delivered them. For windows 0-100 and 100-200, a read over 90-110 is counted
      // in the first alone.
      std::vector<uint64_t> w = readWindow(r, chunks, t, beg, end, beg);
      got.insert(got.end(), w.begin(), w.end());
      beg = end;
    }
    EXPECT_EQ(static_cast<int64_t>(got.size()), expected[s.names[t]]) << s.names[t];
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, all) << s.names[t];
  }
}

TEST(BamIndexSamtools, FindsTheReadsWithoutCoordinates) {
  const Scan& s = sampleScan();
  auto idx = loadIndex(kSampleBam);
  std::istringstream in(samtoolsIdxstats(kSampleBam));
  std::string line, last;
  while (std::getline(in, line)) last = line;
  // The last line of idxstats stands for no contig; its final column is the number of reads
  // without coordinates.
  ASSERT_EQ(last.substr(0, 2), "*\t");
  const uint64_t noCoor = std::strtoull(last.substr(last.rfind('\t') + 1).c_str(), nullptr, 10);
  EXPECT_EQ(idx->nNoCoor, noCoor);
  EXPECT_EQ(static_cast<int64_t>(idx->readCount()), samtoolsCount(kSampleBam, ""));
  EXPECT_EQ(idx->readCount(), s.recs.size());

  // The flag has to be true here, and the offset is then held against the first record without
  // coordinates that the plain scan met.
  auto start = idx->unmappedStart(0);
  EXPECT_TRUE(start.second);
  auto firstNoCoor =
      std::find_if(s.recs.begin(), s.recs.end(), [](const Rec& x) { return x.tid < 0; });
  ASSERT_NE(firstNoCoor, s.recs.end());
  EXPECT_EQ(start.first, firstNoCoor->voffset);
  BamReader r(kSampleBam);
  ASSERT_TRUE(r.seek(start.first));
  Rec x;
  uint64_t n = 0;
  // Reading on from that offset has to meet nothing but reads without coordinates, and all of
  // them: a start placed too early fails the tid check, one placed too late fails the count.
  while (r.next(&x) > 0) {
    EXPECT_LT(x.tid, 0);
    ++n;
  }
  EXPECT_EQ(n, noCoor);
}

// ---- building an index that samtools reads ----

// An index built from the records of sample.bam in file order.
void buildSampleIndex(BamIndex* idx) {
  const Scan& s = sampleScan();
  // The builder is local and so is gone before the caller's index can be destroyed. That order
  // matters because the count of reads without coordinates reaches the index as the builder goes,
  // and the index writes its file after that.
  BamIndexHelper b(idx, s.headerEnd);
  for (const Rec& x : s.recs) b.add(x.tid, static_cast<uint32_t>(x.pos), x.end, x.flag, x.voffset, x.name.c_str());
  // The end offset closes the chunk of the last record, which has no successor whose start could
  // serve as its end. Passing false has the builder complete the data itself; completeBuild passes
  // true and does those steps one by one.
  b.finish(s.endOffset, false);
}

TEST(BamIndexBuild, SamtoolsReadsTheBuiltIndex) {
  const Scan& s = sampleScan();
  testutil::TempDir dir;
  const std::string bam = dir.file("copy.bam");
  // samtools looks for the index beside the BAM, so the file is copied to pair it with the built
  // index and not with the original one.
  writeFile(bam, fileText(kSampleBam));
  {
    BamIndex idx(bam + ".bai", "0", static_cast<int32_t>(s.names.size()));
    buildSampleIndex(&idx);
  }  // written as the index goes
  EXPECT_EQ(samtoolsIdxstats(bam), samtoolsIdxstats(kSampleBam));
  // Each window costs two samtools runs: with three references the six fixed windows each plus 10
  // random ones make 28 windows. The loop further down needs no child process and takes 100 random
  // ones.
  for (const Window& w : testWindows(s, 23, 10)) {
    const std::string region = regionText(s.names[w.tid], w.beg, w.end);
    EXPECT_EQ(samtoolsCount(bam, region), samtoolsCount(kSampleBam, region)) << region;
  }

  // Read back by our loader, it answers the windows as samtools' own index does.
  auto ours = loadIndex(bam);
  auto theirs = loadIndex(kSampleBam);
  EXPECT_EQ(ours->readCount(), theirs->readCount());
  EXPECT_EQ(ours->unmappedStart(0), theirs->unmappedStart(0));
  BamReader r(kSampleBam);
  for (const Window& w : testWindows(s, 29, 100)) {
    std::vector<BamChunk> a, b;
    ours->queryChunks(w.tid, w.beg, w.end, a);
    theirs->queryChunks(w.tid, w.beg, w.end, b);
    // Compares the records read and not the chunks, since two indexes may cut the file into
    // different chunks and still deliver the same records.
    EXPECT_EQ(readWindow(r, a, w.tid, w.beg, w.end, 0), readWindow(r, b, w.tid, w.beg, w.end, 0))
        << regionText(s.names[w.tid], w.beg, w.end);
  }
}

// Feeds the records as a parallel writer would: each part on its own builder with offsets
// relative to the part, then merged at its place. The result must equal the direct build, both
// raw (before the final compaction, which would hide a badly joined part boundary) and final.
struct IndexData {
  std::vector<BamIndex::BinMap> bins;
  std::vector<std::vector<uint64_t>> linear;
  uint64_t nNoCoor;
  bool operator==(const IndexData& o) const {
    return bins == o.bins && linear == o.linear && nNoCoor == o.nNoCoor;
  }
};

// Raw and final data of a builder finished at `endOffset`.
std::pair<IndexData, IndexData> completeBuild(BamIndexHelper* b, BamIndex* idx, uint64_t endOffset) {
  b->finish(endOffset, true);
  // The count is taken from the builder because the index receives it only once the builder is
  // destroyed, and here both are still alive. The braces copy the bins and linear entries before
  // the next two calls change them.
  IndexData raw{idx->bins, idx->linear, b->nNoCoor};
  // finish was told to leave the data raw, so compaction and the filling of empty linear entries
  // are done here, after the raw copy was taken.
  b->compressBins();
  b->fillLinearIndex();
  return {raw, IndexData{idx->bins, idx->linear, b->nNoCoor}};
}

TEST(BamIndexBuild, MergedPartsEqualTheDirectBuild) {
  const Scan& s = sampleScan();
  const int32_t nRef = static_cast<int32_t>(s.names.size());
  for (int withNoCoor = 0; withNoCoor < 2; ++withNoCoor) {
    std::vector<Rec> recs;
    for (const Rec& x : s.recs)
      if (withNoCoor || x.tid >= 0) recs.push_back(x);
    // Records without coordinates lie at the end of the file, so recs is a prefix of s.recs when
    // they are left out. The record just after that prefix starts where the last kept one ends,
    // which makes its offset the end of the data.
    const uint64_t endOffset = withNoCoor ? s.endOffset : s.recs[recs.size()].voffset;

    BamIndex direct("direct", "0", nRef);
    // The name is a bare label here; without this the destructor would write a file for it.
    direct.saveOnDestroy = 0;
    BamIndexHelper directBuilder(&direct, s.headerEnd);
    // The name serves the message about unsorted records alone, so null will do for sorted input.
    for (const Rec& x : recs) directBuilder.add(x.tid, uint32_t(x.pos), x.end, x.flag, x.voffset, nullptr);
    const auto want = completeBuild(&directBuilder, &direct, endOffset);

    for (unsigned seed = 1; seed <= 4; ++seed) {
      // Cut points: every change of reference plus random records; parts never mix references.
      std::mt19937 rng(seed);
      // Neighbouring entries bound one part each, half open: cuts 0, 120, 300 give the records
      // 0-119 and 120-299. The closing entry recs.size() ends the last part.
      std::vector<size_t> cuts = {0};
      for (size_t i = 1; i < recs.size(); ++i)
        if (recs[i].tid != recs[i - 1].tid || rng() % 300 == 0) cuts.push_back(i);
      cuts.push_back(recs.size());

      BamIndex merged("merged", "0", nRef);
      merged.saveOnDestroy = 0;
      BamIndexHelper whole(&merged, s.headerEnd);
      for (size_t p = 0; p + 1 < cuts.size(); ++p) {
        const Rec& first = recs[cuts[p]];
        const uint64_t base = first.voffset;
        // A part ends where the next one begins, counted from its own start: with the base at 1000
        // and the next part at 5000 it is 4000. Adding the base at the merge restores the absolute
        // offset exactly.
        const uint64_t partEnd = (cuts[p + 1] < recs.size() ? recs[cuts[p + 1]].voffset : endOffset) - base;
        // The start position is rounded down to a multiple of 16384, the width of a linear index
        // window: position 40000 becomes 32768, the start of window 2. Part and whole then have
        // their window boundaries in common.
        BamIndexHelper part(first.tid, first.pos & ~0x3fff);
        for (size_t i = cuts[p]; i < cuts[p + 1]; ++i) {
          const Rec& x = recs[i];
          part.add(x.tid, uint32_t(x.pos), x.end, x.flag, x.voffset - base, nullptr);
        }
        // Finished raw, so that the merge and the compaction of the whole have to join what was
        // split at a part boundary.
        part.finish(partEnd, true);
        // Parts are merged in file order; merging checks the order and throws if a part starts
        // before the one already merged.
        whole.merge_one(&part, first.tid, base);
      }
      const auto got = completeBuild(&whole, &merged, endOffset);
      EXPECT_TRUE(got.first == want.first) << "raw, seed " << seed << ", no-coor " << withNoCoor;
      EXPECT_TRUE(got.second == want.second) << "final, seed " << seed << ", no-coor " << withNoCoor;
      // compare returns 1 for equal and prints any differences to stderr, which helps to see what
      // went wrong.
      EXPECT_EQ(merged.compare(direct, stderr), 1);
    }

    // A builder whose arrays start at reference 0 (references 1 and on, and the records
    // without coordinates) merged whole after the parts of reference 0.
    BamIndex merged("merged", "0", nRef);
    merged.saveOnDestroy = 0;
    // The first record that is not on reference 0. Being sorted, all records from there on are on
    // later references or have no coordinates.
    const size_t split = static_cast<size_t>(
        std::find_if(recs.begin(), recs.end(), [](const Rec& x) { return x.tid != 0; }) - recs.begin());
    const uint64_t base = recs[split].voffset;
    BamIndexHelper whole(&merged, s.headerEnd);
    BamIndexHelper part(0, 0);
    for (size_t i = 0; i < split; ++i) {
      const Rec& x = recs[i];
      part.add(x.tid, uint32_t(x.pos), x.end, x.flag, x.voffset - s.headerEnd, nullptr);
    }
    part.finish(base - s.headerEnd, true);
    whole.merge_one(&part, 0, s.headerEnd);

    // This builder spans several references, so it works on a full index of its own and is joined
    // with merge, where a part of a single reference goes through merge_one.
    BamIndex restIndex("rest", "0", nRef);
    restIndex.saveOnDestroy = 0;
    // Starts at offset 0 because its records are given relative to base, which merge adds
    // afterwards.
    BamIndexHelper rest(&restIndex, 0);
    for (size_t i = split; i < recs.size(); ++i) {
      const Rec& x = recs[i];
      rest.add(x.tid, uint32_t(x.pos), x.end, x.flag, x.voffset - base, nullptr);
    }
    rest.finish(endOffset - base, true);
    whole.merge(&rest, base);
    const auto got = completeBuild(&whole, &merged, endOffset);
    EXPECT_TRUE(got.first == want.first) << "merge, raw, no-coor " << withNoCoor;
    EXPECT_TRUE(got.second == want.second) << "merge, final, no-coor " << withNoCoor;
  }
}

// ---- loading: locating the file and refusing damaged ones ----

TEST(BamIndexLoad, LocatesTheIndexBesideTheBam) {
  testutil::TempDir dir;
  const std::string bai = fileText(kSampleBam + ".bai");
  // Index files alone are created, no data files: the lookup goes by the name of the BAM, which
  // does not have to exist.
  writeFile(dir.file("a.bam.bai"), bai);
  writeFile(dir.file("b.bai"), bai);
  writeFile(dir.file("C.BAM.bai"), bai);
  writeFile(dir.file("D.bai"), bai);
  struct Case {
    const char* bam;
    const char* error;  // null: loads
  } cases[] = {
      {"a.bam", nullptr},
      {"b.bam", nullptr},  // x.bam without x.bam.bai takes x.bai
      {"C.BAM", nullptr},
      {"D.BaM", nullptr},
      {"e.bam", "no index found for {dir}/e.bam: tried {dir}/e.bam.bai, {dir}/e.bai; run `samtools index {dir}/e.bam`"},
      {"b.cram", "no index found for {dir}/b.cram: tried {dir}/b.cram.bai; run `samtools index {dir}/b.cram`"},
      {"f.sam", "no index found for {dir}/f.sam: tried {dir}/f.sam.bai; run `samtools index {dir}/f.sam`"},
  };
  for (const Case& c : cases) {
    BamIndex idx(dir.file(c.bam), "0");
    if (!c.error) {
      EXPECT_EQ(bam_index_build(&idx, dir.file(c.bam)), 0) << c.bam;
      EXPECT_EQ(idx.nRef, 3) << c.bam;
      continue;
    }
    std::string want = c.error;
    // Fills in the temporary directory, 5 being the length of the placeholder. Each search starts
    // from the front again, and the loop ends once none is left.
    for (size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, dir.path());
    try {
      bam_index_build(&idx, dir.file(c.bam));
      ADD_FAILURE() << c.bam << " loaded";
    } catch (const std::invalid_argument& e) {
      // The whole text is compared, since it tells the user which paths were tried, in order, and
      // which command makes the index.
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
}

// Little-endian image of a one-reference index: magic, n_ref 1, one bin 4681 with one chunk,
// one linear entry, n_no_coor 7. Offsets: n_ref 4, n_bin 8, bin 12, n_chunk 16, chunk 20,
// n_intv 36, ioffset 40, n_no_coor 48; 56 bytes.
std::string tinyBai() {
  std::string s = "BAI\1";
  // Copies the host's bytes, so the image is little-endian on little-endian machines, as the
  // format requires.
  auto p32 = [&](uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  auto p64 = [&](uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); };
  p32(1);
  p32(1);
  p32(4681);
  p32(1);
  p64(0x10000);
  p64(0x20000);
  p32(1);
  p64(0x10000);
  p64(7);
  return s;
}

std::string patched(std::string s, size_t at, uint32_t v) {
  // Overwrites four bytes of the by-value copy and leaves the caller's image alone. The field may
  // lie at any alignment, hence memcpy; at + 4 must not exceed the size.
  memcpy(&s[at], &v, 4);
  return s;
}

TEST(BamIndexLoad, DamagedIndexesFailNamingTheFileItsDataAndTheCommandThatRemakesIt) {
  testutil::TempDir dir;
  const std::string bai = tinyBai();
  // Each case breaks one field of the tiny image. The huge counts have to be refused against the
  // file size before memory is taken for them, and the cuts fall inside a field: 30 bytes leave 10
  // of the 16 of the chunk that starts at 20.
  struct Case {
    const char* what;
    std::string data;
    const char* cause;
  } cases[] = {
      {"empty", "", "it is empty"},
      {"short magic", "BAI", "it does not begin as a BAM index does"},
      {"wrong magic", "BAM\1" + bai.substr(4), "it does not begin as a BAM index does"},
      {"huge n_ref", patched(bai, 4, 0x7fffffff), "reference count 2147483647 reaches past the end"},
      {"negative n_ref", patched(bai, 4, 0xffffffff), "negative reference count"},
      {"huge n_bin", patched(bai, 8, 0x10000000), "bin count"},
      {"negative n_bin", patched(bai, 8, 0x80000000), "negative bin count"},
      {"huge n_chunk", patched(bai, 16, 0x7ffffff0), "chunk count"},
      {"negative n_chunk", patched(bai, 16, 0xfffffffe), "negative chunk count"},
      {"huge n_intv", patched(bai, 36, 0x20000000), "linear index size"},
      {"negative n_intv", patched(bai, 36, 0x80000001), "negative linear index size"},
      {"cut inside the reference count", bai.substr(0, 6), "it is cut short, ending inside its reference count"},
      {"cut inside a chunk", bai.substr(0, 30), "chunk count 1 reaches past the end of the file"},
      {"part of n_no_coor", bai.substr(0, 52), "it is cut short"},
  };
  for (const Case& c : cases) {
    const std::string bam = dir.file("x.bam");
    writeFile(bam + ".bai", c.data);
    BamIndex idx(bam, "0");
    try {
      bam_index_build(&idx, bam);
      ADD_FAILURE() << c.what << " loaded";
    } catch (const std::invalid_argument& e) {
      const std::string text = e.what();
      // rfind with position 0 can match at the front alone, so this tests that the message begins
      // with the text.
      EXPECT_EQ(text.rfind("Index file " + bam + ".bai of data file " + bam + " is damaged: ", 0), 0u)
          << c.what << ": " << text;
      EXPECT_NE(text.find(c.cause), std::string::npos) << c.what << ": " << text;
      EXPECT_NE(text.find("Make the index again with `samtools index " + bam + "`"), std::string::npos)
          << c.what << ": " << text;
    }
    // A refused file leaves no half-loaded references behind.
    EXPECT_EQ(idx.nRef, 0) << c.what;
  }
  // A directory where the index should be cannot be read either.
  const std::string bam = dir.file("d.bam");
  ASSERT_EQ(mkdir((bam + ".bai").c_str(), 0700), 0);
  BamIndex idx(bam, "0");
  EXPECT_THROW(bam_index_build(&idx, bam), std::invalid_argument);
}

// A .bai image of references given as their bins (number and chunks, in file order) and linear
// entries.
struct BaiRef {
  // A list of pairs and not a map, so that a case can give a bin twice or put bins in any order.
  std::vector<std::pair<uint32_t, std::vector<BamChunk>>> bins;
  std::vector<uint64_t> linear;
};
std::string baiImage(const std::vector<BaiRef>& refs) {
  std::string s = "BAI\1";
  auto p32 = [&](uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  auto p64 = [&](uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); };
  p32(static_cast<uint32_t>(refs.size()));
  for (const BaiRef& r : refs) {
    // Counts are taken from the vectors, so the images are well formed in size, and what is wrong
    // in a case lies in the values alone.
    p32(static_cast<uint32_t>(r.bins.size()));
    for (const auto& [bin, chunks] : r.bins) {
      p32(bin);
      p32(static_cast<uint32_t>(chunks.size()));
      for (const BamChunk& c : chunks) {
        p64(c.begin);
        p64(c.end);
      }
    }
    p32(static_cast<uint32_t>(r.linear.size()));
    for (uint64_t v : r.linear) p64(v);
  }
  p64(0);
  return s;
}

// What an index says of itself is checked whole where it is loaded; what a damaged one says is
// refused naming it, the data file, the cause and the command that makes it again.
TEST(BamIndexLoad, IndexesThatContradictThemselvesAreRefused) {
  testutil::TempDir dir;
  const std::string bam = dir.file("d.bam");
  // The cases address the bins by place in this list: 0 is leaf bin 4681, 1 the pseudo-bin with
  // its offset range and its counts (4 mapped, 0 unmapped), and 2 bin 585.
  const BaiRef chr1 = {{{4681, {{0x10000, 0x20000}}}, {kBamPseudoBin, {{0x10000, 0x30000}, {4, 0}}}, {585, {{0x20000, 0x30000}}}},
                       {0x10000, 0x10000}};
  auto with = [&](auto change) {
    BaiRef r = chr1;
    change(r);
    // The empty first reference shows that references without data load, and that messages count
    // references from zero.
    return std::vector<BaiRef>{{}, r};  // the second reference, #1
  };
  // The messages split a virtual offset into its upper 48 bits, the byte where the block starts,
  // and its lower 16, the place inside the block: 0x10005 is offset 5 in the block at byte 1, and
  // 0x8000 is offset 32768 in the block at byte 0.
  const struct Case {
    const char* what;
    std::vector<BaiRef> refs;
    const char* cause;  // null: loads
  } cases[] = {
      {"sound", with([](BaiRef&) {}), nullptr},
      // A .bai of CRAM ends a chunk at its last slice, which may be its first.
      {"chunk of one slice", with([](BaiRef& r) { r.bins[2].second = {{0x30000, 0x30000}}; }), nullptr},
      {"windows without records", with([](BaiRef& r) { r.linear = {0, 0, 0x20000, 0x20000}; }), nullptr},
      {"bin past the last bin number", with([](BaiRef& r) { r.bins[2].first = 37451; }),
       "reference #1 lists bin 37451, past the last bin number (37450)"},
      {"bin given twice", with([](BaiRef& r) { r.bins[2].first = 4681; }), "reference #1 lists bin 4681 twice"},
      {"pseudo-bin given twice", with([](BaiRef& r) { r.bins.push_back(r.bins[1]); }),
       "reference #1 lists bin 37450 twice"},
      {"pseudo-bin of one pair", with([](BaiRef& r) { r.bins[1].second.pop_back(); }),
       "reference #1 has a pseudo-bin (37450) of 1 pairs, where samtools writes 2"},
      {"chunk ending before it begins", with([](BaiRef& r) { r.bins[0].second[0].begin = ~uint64_t(0); }),
       "reference #1 has a chunk of bin 4681 that ends before it begins: it begins at offset 65535 in the block at "
       "byte 281474976710655 and ends at offset 0 in the block at byte 2"},
      {"pseudo-bin ending before it begins", with([](BaiRef& r) { r.bins[1].second[0].end = 0x8000; }),
       "reference #1 has a pseudo-bin that ends before it begins: it begins at offset 0 in the block at byte 1 "
       "and ends at offset 32768 in the block at byte 0"},
      {"linear offsets going back", with([](BaiRef& r) { r.linear = {0x20000, 0x10005}; }),
       "reference #1 has the linear index of window 1 before that of window 0: offset 5 in the block at byte 1, "
       "where window 0 points at offset 0 in the block at byte 2"},
      {"linear offset past the records", with([](BaiRef& r) { r.linear[1] = 0x90000; }),
       "reference #1 has the linear index of window 1 past where its chunks end: offset 0 in the block at byte 9, "
       "where they end at offset 0 in the block at byte 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(bam + ".bai", baiImage(c.refs));
    BamIndex idx(bam, "0");
    try {
      bam_index_build(&idx, bam);
      EXPECT_EQ(c.cause, nullptr) << "loaded";
      EXPECT_EQ(idx.nRef, 2);
    } catch (const std::invalid_argument& e) {
      // Stops here when a sound index was refused, because the text below cannot be put together
      // from a null cause.
      ASSERT_NE(c.cause, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), "Index file " + bam + ".bai of data file " + bam + " is damaged: " + c.cause +
                                           ". Make the index again with `samtools index " + bam + "`");
    }
  }
}

// Every prefix of a real index: only the whole file, and the file without its optional
// trailing count, load.
TEST(BamIndexLoad, TruncatedIndexesFail) {
  testutil::TempDir dir;
  const std::string bai = fileText(kSampleBam + ".bai");
  const std::string bam = dir.file("t.bam");
  for (size_t len = 0; len <= bai.size(); ++len) {
    writeFile(bam + ".bai", bai.substr(0, len));
    BamIndex idx(bam, "0");
    // The trailing count takes the last 8 bytes and the format makes it optional, so the file
    // without it is complete. Any other length cuts a field or a list short.
    const bool loads = len == bai.size() || len == bai.size() - 8;
    try {
      bam_index_build(&idx, bam);
      EXPECT_TRUE(loads) << len;
      EXPECT_EQ(idx.nRef, 3);
      // The sample has 80 reads without coordinates; when the count is absent it stays 0.
      EXPECT_EQ(idx.nNoCoor, len == bai.size() ? 80u : 0u);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(loads) << len << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(bam + ".bai"), std::string::npos);
    }
  }
}

// ---- saving ----

TEST(BamIndexSave, RoundTripsAndReportsFailures) {
  testutil::TempDir dir;
  const std::string bam = dir.file("r.bam");
  {
    BamIndex idx(bam + ".bai", "0", 2);
    idx.bins[0][4681] = {{0x10000, 0x10100}};
    idx.bins[0][0] = {};  // a bin without chunks is not written
    // The first pair of a pseudo-bin is the offset range of the reference, the second holds its
    // counts of mapped and unmapped reads, here 5 and 1.
    idx.bins[1][kBamPseudoBin] = {{0x20000, 0x30000}, {5, 1}};
    idx.linear[0] = {0x10000, 0x10000};
    idx.nNoCoor = 9;
  }
  auto back = loadIndex(bam);
  ASSERT_EQ(back->nRef, 2);
  EXPECT_EQ(back->bins[0].size(), 1u);
  EXPECT_EQ(back->bins[0][4681], (std::vector<BamChunk>{{0x10000, 0x10100}}));
  EXPECT_EQ(back->bins[1][kBamPseudoBin], (std::vector<BamChunk>{{0x20000, 0x30000}, {5, 1}}));
  EXPECT_EQ(back->linear[0], (std::vector<uint64_t>{0x10000, 0x10000}));
  EXPECT_TRUE(back->linear[1].empty());
  EXPECT_EQ(back->nNoCoor, 9u);
  // 5 mapped and 1 unmapped from the pseudo-bin of reference 1, plus 9 without coordinates.
  // Reference 0 has no pseudo-bin and adds nothing, even though it lists a chunk.
  EXPECT_EQ(back->readCount(), 15u);

  try {
    back->save(dir.file("missing/dir.bai"));
    ADD_FAILURE() << "saved into a missing directory";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to create index file " + dir.file("missing/dir.bai") + ", No such file or directory");
  }
  // This Linux device opens normally and fails each write with a full disk, so the error shows up
  // while writing or closing and not at opening. It is reported as a runtime_error, unlike the
  // invalid_argument above.
  if (access("/dev/full", W_OK) == 0) {
    try {
      back->save("/dev/full");
      ADD_FAILURE() << "a full disk went unnoticed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to write index file /dev/full, No space left on device");
    }
  }
}

// ---- queries ----

TEST(BamIndexQuery, ChunksForWindows) {
  // One reference: leaf bins of windows 0, 1 and 3, the level-4 bin over windows 0-7, bin 0.
  BamIndex idx("q", "0", 2);
  // Set on the hand-made indexes so that their destructors do not leave files behind.
  idx.saveOnDestroy = 0;
  idx.bins[0][4681] = {{50, 90}};
  idx.bins[0][4682] = {{150, 200}};
  idx.bins[0][4684] = {{350, 400}};
  idx.bins[0][585] = {{95, 120}};
  idx.bins[0][0] = {{10, 20}};
  // One entry per window of 16384 bases, with 0 for none. A query drops chunks that end before the
  // entry: window 3 has 300, so of {10,20}, {95,120} and {350,400} the last one remains. Window 2
  // has none and takes 100 from window 1, which keeps {95,120}.
  idx.linear[0] = {0, 100, 0, 300};
  const uint32_t W = 16384;
  struct Case {
    const char* what;
    int32_t tid;
    uint32_t beg, end;
    int32_t result;
    std::vector<BamChunk> chunks;
  } cases[] = {
      {"first window: every level, sorted", 0, 0, W, 0, {{10, 20}, {50, 90}, {95, 120}}},
      {"linear minimum drops chunks ending before it", 0, 3 * W, 3 * W + 1, 0, {{350, 400}}},
      {"zero linear entry takes the nearest one below", 0, 2 * W, 2 * W + 10, 0, {{95, 120}}},
      {"past the linear index the last entry applies", 0, 10 * W, 10 * W + 5, 0, {}},
      {"window over two leaves", 0, W - 1, W + 1, 0, {{10, 20}, {50, 90}, {95, 120}, {150, 200}}},
      {"empty window", 0, 500, 500, 0, {}},
      {"end before begin", 0, 501, 500, 1, {}},
      {"negative reference", -1, 0, 100, 1, {}},
      {"reference beyond the index", 2, 0, 100, 1, {}},
      {"reference without data", 1, 0, 100, 0, {}},
      {"end beyond 2^29 is clamped", 0, 3 * W, 0xffffffffu, 0, {{350, 400}}},
  };
  for (const Case& c : cases) {
    // The leading chunk has to survive untouched, including in the cases that are refused and
    // return 1.
    std::vector<BamChunk> got = {{1, 2}};  // results are appended
    EXPECT_EQ(idx.queryChunks(c.tid, c.beg, c.end, got), c.result) << c.what;
    std::vector<BamChunk> want = {{1, 2}};
    want.insert(want.end(), c.chunks.begin(), c.chunks.end());
    EXPECT_EQ(got, want) << c.what;
  }

  BamIndex::IndexQueryResult result;
  EXPECT_EQ(idx.query(0, 3 * W, 3 * W + 1, &result), 0);
  EXPECT_EQ(result.chunks, (std::vector<BamChunk>{{350, 400}}));
  // query accepts the result type of its own kind; given the base type it returns 1.
  BamIndexBase::IndexQueryResult otherKind;
  EXPECT_EQ(idx.query(0, 0, 10, &otherKind), 1);
}

// A read of a window in file order starts where any record reaching the window start can lie: never
// past one, whichever of the linear index and the chunks names the lower place.
TEST(BamIndexQuery, ReadsStartNoLaterThanAnyRecordReachingTheWindow) {
  BamIndex idx("p", "0", 2);
  idx.saveOnDestroy = 0;
  idx.bins[0][4681] = {{50, 90}};
  idx.bins[0][4684] = {{350, 400}};
  idx.bins[0][585] = {{95, 120}, {500, 600}};
  // Windows before the first record and between records list none (0), as some indexers write.
  idx.linear[0] = {0, 0, 100, 0, 300};
  const uint32_t W = 16384;
  // The expected place is the lower of the linear entry and the first chunk that can matter.
  // Window 2 has entry 100 and a wide chunk {95,120} reaching past it, so 95; window 4 has entry
  // 300 and its wide chunk starts at 500, so 300.
  const struct Case {
    const char* what;
    int32_t tid;
    uint32_t beg, end;
    uint64_t place;
  } cases[] = {
      {"the first chunk below the first window that lists a record", 0, 0, 10, 50},
      {"a chunk below the linear entry", 0, 2 * W, 2 * W + 10, 95},
      {"the linear entry below the chunks", 0, 4 * W, 4 * W + 10, 300},
      {"a window of none: the nearest one below", 0, 3 * W, 3 * W + 10, 95},
      {"an empty window is read as its first base", 0, 4 * W, 4 * W, 300},
      {"nothing listed past the records", 0, 10 * W, 10 * W + 5, kBamNoOffset},
      {"a reference without records", 1, 0, 100, kBamNoOffset},
      {"a reference beyond the index", 2, 0, 100, kBamNoOffset},
  };
  // Handed from call to call without being cleared, so leftovers from one case must not show in
  // the next result.
  std::vector<BamChunk> scratch;
  for (const Case& c : cases) EXPECT_EQ(idx.readPlace(c.tid, c.beg, c.end, scratch), c.place) << c.what;

  // Leading windows that list none: a chunk of a wider bin, placed later than the first record,
  // does not move the start past that record.
  BamIndex late("l", "0", 1);
  late.saveOnDestroy = 0;
  late.bins[0][585] = {{500, 600}};
  late.bins[0][4683] = {{200, 250}};
  late.linear[0] = {0, 0, 200};
  // Window 0 has no entry of its own and bin 585 offers 500, but the first entry listed further on
  // is 200. Starting at 500 would pass over the record at 200.
  EXPECT_EQ(late.readPlace(0, 0, 100, scratch), 200u);
  // A window no bin lists a chunk for, inside the linear index (whose entries the windows without
  // records carry on from the window before): read from its entry, which a bin lost from the index
  // does not move; past the linear index nothing is read.
  BamIndex lost("b", "0", 1);
  lost.saveOnDestroy = 0;
  lost.bins[0][4681] = {{50, 90}};
  lost.linear[0] = {50, 50, 50};
  EXPECT_EQ(lost.readPlace(0, 2 * W, 2 * W + 10, scratch), 50u);
  EXPECT_EQ(lost.readPlace(0, 3 * W, 3 * W + 10, scratch), kBamNoOffset);

  // Without a linear index only the chunks tell.
  late.linear[0].clear();
  // Bin 4683 belongs to window 2 and does not concern window 0, so its earlier chunk at 200 is not
  // seen, and the wide bin's 500 is what remains.
  EXPECT_EQ(late.readPlace(0, 0, 100, scratch), 500u);
  EXPECT_EQ(late.readPlace(0, 40 * W, 40 * W + 1, scratch), kBamNoOffset);
}

// Where each reference's records begin at the latest: past everything listed for the ones before
// it, whichever bin ends furthest, and whatever the reference's own bins list (an index may list
// it from its first placed read on). The pseudo-bin's counts are no places.
TEST(BamIndexQuery, ReferencesBeginPastTheRecordsListedBeforeThem) {
  BamIndex idx("h", "0", 5);
  idx.saveOnDestroy = 0;
  idx.bins[0][4681] = {{50, 90}};
  idx.bins[0][585] = {{95, 120}};
  idx.bins[0][kBamPseudoBin] = {{50, 120}, {7000, 9000}};
  // Reference 1 lists nothing (reads without a position only, or none).
  idx.bins[2][4681] = {{400, 450}};
  idx.bins[2][0] = {{130, 140}};
  idx.bins[3][kBamPseudoBin] = {{460, 480}, {1, 2}};
  // One entry per reference, carried forward: 120 is the furthest end of reference 0, as the 9000
  // in its pseudo-bin is a count. Reference 1 adds nothing, reference 2 raises the value to 450,
  // and the pseudo-bin range of reference 3 to 480. Nothing comes before reference 0.
  EXPECT_EQ(idx.listedEndsBefore(), (std::vector<uint64_t>{kBamNoOffset, 120, 120, 450, 480}));
  BamIndex none("e", "0", 2);
  none.saveOnDestroy = 0;
  EXPECT_EQ(none.listedEndsBefore(), (std::vector<uint64_t>{kBamNoOffset, kBamNoOffset}));
}

TEST(BamIndexQuery, OverlappingChunksAreMerged) {
  struct Case {
    // Chunks are sorted and joined when the next begins at or before the current end: 20 meets 20,
    // while 20 and 21 stay apart. A chunk lying inside another must not pull the end back from 30
    // to 25.
    std::vector<BamChunk> in, out;
  } cases[] = {
      {{{10, 20}, {20, 30}}, {{10, 30}}},
      {{{10, 30}, {12, 25}}, {{10, 30}}},
      {{{10, 20}, {21, 30}}, {{10, 20}, {21, 30}}},
      {{{40, 50}, {10, 20}, {15, 45}}, {{10, 50}}},
      {{{10, 20}, {10, 20}}, {{10, 20}}},
  };
  for (const Case& c : cases) {
    BamIndex idx("m", "0", 1);
    idx.saveOnDestroy = 0;
    idx.bins[0][4681] = c.in;
    std::vector<BamChunk> got;
    EXPECT_EQ(idx.queryChunks(0, 0, 100, got), 0);
    EXPECT_EQ(got, c.out) << ::testing::PrintToString(c.in);
  }
}

// ---- the builder ----

struct Add {
  // The fields follow the arguments of BamIndexHelper::add; voffset is the start of the record,
  // and its end is the start of the next one added.
  int32_t tid;
  uint32_t beg, end;
  uint32_t flag;
  uint64_t voffset;
};

TEST(BamIndexBuilder, RecordsFormChunksPseudoBinsAndLinearIndex) {
  // A virtual offset keeps the block address above the low 16 bits, so n * B + k means byte k of
  // the block at address n.
  const uint64_t B = 1 << 16;  // one BGZF block
  BamIndex idx("b", "0", 3);
  idx.saveOnDestroy = 0;
  const Add adds[] = {
      {0, 0, 100, 0, B + 10},           // bin 4681
      {0, 10, 20000, 0, B + 50},        // bin 585: a long record between short ones
      {0, 20, 120, 0x4, B + 90},        // 4681 again, same block as the previous chunk's end
      {0, 50000, 50100, 0, 3 * B + 5},  // 4684; linear window 2 stays empty
      {2, 5, 105, 0, 4 * B},            // reference 1 has no records
      {2, 7, 107, 0, 5 * B + 8},        // same bin: one chunk
      {-1, UINT32_MAX, 0, 0x4, 6 * B},  // no coordinates
      {-1, UINT32_MAX, 0, 0x4, 6 * B + 300},
  };
  // add returns 0 except for the first record without coordinates, which gives -1; the next one of
  // that kind gives 0 again.
  const int32_t results[] = {0, 0, 0, 0, 0, 0, -1, 0};
  {
    BamIndexHelper b(&idx, B + 10);
    for (size_t i = 0; i < std::size(adds); ++i) {
      const Add& a = adds[i];
      EXPECT_EQ(b.add(a.tid, a.beg, a.end, a.flag, a.voffset, "r"), results[i]) << i;
    }
    b.finish(7 * B, false);
  }
  EXPECT_EQ(idx.nNoCoor, 2u);  // stored when the builder goes
  const BamIndex::BinMap want0 = {
      {585, {{B + 50, B + 90}}},
      {4681, {{B + 10, 3 * B + 5}}},  // (B+10, B+50) and (B+90, 3B+5) meet inside block 1
      {4684, {{3 * B + 5, 4 * B}}},
      {int32_t(kBamPseudoBin), {{B + 10, 4 * B}, {3, 1}}},
  };
  EXPECT_EQ(idx.bins[0], want0);
  EXPECT_TRUE(idx.bins[1].empty());
  const BamIndex::BinMap want2 = {
      {4681, {{4 * B, 6 * B}}},
      {int32_t(kBamPseudoBin), {{4 * B, 6 * B}, {2, 0}}},
  };
  EXPECT_EQ(idx.bins[2], want2);
  // The long record ends at 20000 and so reaches window 1, which gets its offset B + 50. Window 2
  // has no record and takes over that value; 50000 / 16384 puts the last record into window 3.
  EXPECT_EQ(idx.linear[0], (std::vector<uint64_t>{B + 10, B + 50, B + 50, 3 * B + 5}));
  EXPECT_EQ(idx.linear[2], (std::vector<uint64_t>{4 * B}));
  // Counts 3 + 1 for reference 0, 2 for reference 2 and 2 without coordinates.
  EXPECT_EQ(idx.readCount(), 8u);
  EXPECT_EQ(idx.unmappedStart(0), std::make_pair(6 * B, true));
  EXPECT_EQ(idx.unmappedStart(1), std::make_pair(4 * B, false));
}

TEST(BamIndexBuilder, ChunksInDifferentBlocksStayApart) {
  const uint64_t B = 1 << 16;
  BamIndex idx("b", "0", 1);
  idx.saveOnDestroy = 0;
  {
    BamIndexHelper b(&idx, B);
    b.add(0, 0, 100, 0, B, nullptr);
    b.add(0, 10, 20000, 0, B + 50, nullptr);
    // The long record before it went to bin 585 and closed the first chunk of bin 4681 at B + 50,
    // in block 1. This one starts in block 2, so the compaction leaves the two chunks separate.
    b.add(0, 20, 120, 0, 2 * B + 5, nullptr);
    b.finish(3 * B, false);
  }
  EXPECT_EQ(idx.bins[0][4681], (std::vector<BamChunk>{{B, B + 50}, {2 * B + 5, 3 * B}}));
}

TEST(BamIndexBuilder, OnlyReadsWithoutCoordinates) {
  BamIndex idx("n", "0", 2);
  idx.saveOnDestroy = 0;
  {
    BamIndexHelper b(&idx, 1 << 16);
    EXPECT_EQ(b.add(-1, UINT32_MAX, 0, 4, 1 << 16, nullptr), -1);
    EXPECT_EQ(b.add(-1, UINT32_MAX, 0, 4, (1 << 16) + 90, nullptr), 0);
    b.finish(2 << 16, false);
  }
  EXPECT_TRUE(idx.bins[0].empty() && idx.bins[1].empty());
  EXPECT_EQ(idx.nNoCoor, 2u);
  EXPECT_EQ(idx.readCount(), 2u);
  // No reference lists a record, so there is no end from which the start of these reads could be
  // taken.
  EXPECT_EQ(idx.unmappedStart(0), std::make_pair(kBamNoOffset, true));
}

TEST(BamIndexBuilder, OutOfOrderRecordsAreRefused) {
  struct Case {
    // The last record of each case is the one refused. Gaps between references are allowed, as the
    // step from 0 to 2 shows, and negative ones compare as unsigned, so -2 after -1 goes
    // backwards.
    std::vector<std::pair<int32_t, uint32_t>> recs;  // tid, position
    const char* message;
    bool named;  // writers that index records they have no name for pass none
  } cases[] = {
      {{{0, 10}, {2, 10}, {1, 10}}, "Read r2 is not sorted: refID 2 > refID 1\n", true},
      {{{0, 100}, {0, 99}}, "Read r1 is not sorted: 100 > 99 on refID 0\n", true},
      {{{0, 100}, {0, 99}}, "A record is not sorted: 100 > 99 on refID 0\n", false},
      {{{0, 10}, {2, 10}, {1, 10}}, "A record is not sorted: refID 2 > refID 1\n", false},
      {{{0, 5}, {-1, UINT32_MAX}, {-2, UINT32_MAX}}, "Read r2 is not sorted: refID -1 > refID -2\n", true},
      {{{0, 5}, {3, 5}}, "Read r1 has refID 3 outside the 3 references of the index\n", true},
  };
  for (const Case& c : cases) {
    BamIndex idx("o", "0", 3);
    idx.saveOnDestroy = 0;
    BamIndexHelper b(&idx, 0);
    try {
      for (size_t i = 0; i < c.recs.size(); ++i) {
        std::string name = "r" + std::to_string(i);
        b.add(c.recs[i].first, c.recs[i].second, c.recs[i].second + 10, 0, 100 * i, c.named ? name.c_str() : nullptr);
      }
      ADD_FAILURE() << c.message << " not raised";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Records without coordinates followed by a reference again are a new reference.
  BamIndex idx("o", "0", 2);
  idx.saveOnDestroy = 0;
  BamIndexHelper b(&idx, 0);
  b.add(-1, UINT32_MAX, 0, 4, 0, nullptr);
  EXPECT_EQ(b.add(1, 5, 10, 0, 10, nullptr), 0);
}

TEST(BamIndexBuilder, OutOfOrderPartsAreRefused) {
  // Makes a finished part of one record, with offsets relative to the part. The temporary that
  // holds it lives until the end of the merging statement and is gone afterwards.
  auto part = [](int32_t tid, uint32_t pos) {
    auto p = std::make_unique<BamIndexHelper>(tid, 0);
    p->add(tid, pos, pos + 10, 0, 0, nullptr);
    p->finish(100, true);
    return p;
  };
  BamIndex idx("p", "0", 3);
  idx.saveOnDestroy = 0;
  BamIndexHelper whole(&idx, 0);
  whole.merge_one(part(1, 500).get(), 1, 0);
  try {
    // Offsets rise properly here; it is the position, 400 after 500, that is refused.
    whole.merge_one(part(1, 400).get(), 1, 1000);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Reads are not sorted: 500 > 400 on refID 1\n");
  }
  try {
    // Position 600 is past 500, but the earlier reference decides. The message still names refID
    // 1, so the refused merge before has not moved the state of the whole.
    whole.merge_one(part(0, 600).get(), 0, 2000);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Reads are not sorted: refID 1 > refID 0\n");
  }
}

// ---- listing and comparison ----

std::string captured(FILE* f) {
  fflush(f);
  // A stream used for both writing and reading has to be flushed or repositioned in between, and
  // the text is read from its start.
  rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(BamIndexPrint, ListsTheIndexOnlyWhenAsked) {
  BamIndex idx("p", "0", 1);
  idx.saveOnDestroy = 0;
  idx.bins[0][4681] = {{0x10005, 0x20000}};
  idx.linear[0] = {0x30007};
  // The temporary file vanishes when it is closed, and the pointer's deleter closes it also when
  // an expectation fails.
  std::unique_ptr<FILE, int (*)(FILE*)> f(tmpfile(), fclose);
  unsetenv("bam_index_print");
  idx.print(f.get());
  EXPECT_EQ(captured(f.get()), "");
  // The variable is looked up at each print, so setting it between two calls in the same process
  // is enough. It is removed again right after, before the test can leave early.
  setenv("bam_index_print", "1", 1);
  idx.print(f.get());
  unsetenv("bam_index_print");
  if (getenv("cram_index_print")) GTEST_SKIP() << "the environment asks for the CRAM form";
  // Offsets are listed as plain decimal numbers: 0x10005 is 65541, 0x20000 is 131072 and 0x30007
  // is 196615.
  EXPECT_EQ(captured(f.get()),
            "n = 1\ni = 0\n    imap[0].size = 1\n        key = 4681 value = \n        65541 131072\n"
            "    lmap[0].size() = 1\n        196615\n");
}

TEST(BamIndexCompare, EqualUpToOneShift) {
  auto make = [](uint64_t shift) {
    auto idx = std::make_unique<BamIndex>("c", "0", 1);
    idx->saveOnDestroy = 0;
    idx->bins[0][4681] = {{100 + shift, 200 + shift}, {300 + shift, 400 + shift}};
    idx->bins[0][kBamPseudoBin] = {{100 + shift, 400 + shift}, {5, 0}};
    // The 0 stands for an empty window and is not an offset, so it is not shifted, just like the
    // counts in the pseudo-bin's second pair.
    idx->linear[0] = {0, 100 + shift};
    idx->nNoCoor = 3;
    return idx;
  };
  struct Case {
    // compare prints the raw offsets of both sides, without taking the shift out: the changed
    // chunk 300-400 appears as 65836-65937, that is 300 + 65536 and 401 + 65536.
    const char* what;
    void (*change)(BamIndex*);
    const char* lines;  // "" when equal
  } cases[] = {
      {"same", [](BamIndex*) {}, ""},
      {"pseudo-bin is not compared", [](BamIndex* i) { i->bins[0][kBamPseudoBin][1] = {9, 9}; }, ""},
      {"chunk off the shift", [](BamIndex* i) { i->bins[0][4681][1].end += 1; },
       "< imap[0][4681][1] 300 400\n> imap[0][4681][1] 65836 65937\n"},
      {"chunk count", [](BamIndex* i) { i->bins[0][4681].pop_back(); },
       "< imap[0][4681] size 2\n> imap[0][4681] size 1\n"},
      {"bin set", [](BamIndex* i) { i->bins[0][4682] = {}; }, "< imap[0] size 2\n> imap[0] size 3\n"},
      {"linear entry", [](BamIndex* i) { i->linear[0][0] = 7; }, "< lmap[0][0] 0\n> lmap[0][0] 7\n"},
      {"linear size", [](BamIndex* i) { i->linear[0].push_back(0); }, "< lmap[0] size 2\n> lmap[0] size 3\n"},
      {"no_coor", [](BamIndex* i) { i->nNoCoor = 4; }, "< no_coor 3\n> no_coor 4\n"},
      {"references", [](BamIndex* i) { i->nRef = 2; }, "< contigs size 1\n> contigs size 2\n"},
  };
  for (const Case& c : cases) {
    auto a = make(0);
    auto b = make(0x10000);  // the same records one block further on
    c.change(b.get());
    if (c.what == std::string("references")) {
      // The case raised nRef alone; the arrays have to grow with it, as they hold one entry per
      // reference.
      b->bins.resize(2);
      b->linear.resize(2);
    }
    std::unique_ptr<FILE, int (*)(FILE*)> f(tmpfile(), fclose);
    // compare returns 1 when equal and 0 when not, the reverse of the usual comparison functions.
    EXPECT_EQ(a->compare(*b, f.get()), c.lines[0] ? 0 : 1) << c.what;
    EXPECT_EQ(captured(f.get()), c.lines) << c.what;
  }
}

// ---- switches read once per process: checked in a child run with them set ----

TEST(BamIndexSwitches, ChildRunWithSwitchesSet) {
  if (getenv("disable_bam_max_bin")) GTEST_SKIP() << "this is the child run";
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // readlink does not terminate what it writes, which is why one byte of the buffer was held back.
  exe[n] = '\0';
  // The switches have to be in the environment before the process starts. An empty value counts as
  // set, since the lookup tests for presence.
  testutil::RunResult r = testutil::run(
      "disable_bam_max_bin= cram_index_print= bam_index_dump=1 '" + std::string(exe) +
      "' --gtest_filter=BamIndexSwitchesChild.*");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A filter that matched nothing, or a child test that skipped itself, could still exit with 0;
  // this line shows that the one test ran and passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(BamIndexSwitchesChild, SwitchesChangeBuildingAndListing) {
  if (!getenv("disable_bam_max_bin")) GTEST_SKIP() << "runs in the child of BamIndexSwitches";
  const uint64_t B = 1 << 16;
  BamIndex idx("s", "0", 2);
  idx.saveOnDestroy = 0;
  // Capturing has to begin before the first add, since the dump goes to stderr as each record is
  // added.
  testing::internal::CaptureStderr();
  {
    BamIndexHelper b(&idx, B);
    b.add(0, 100, 200, 0, B, nullptr);
    b.add(0, 20000, 20100, 0, B + 5, nullptr);
    b.add(1, 10, 20, 0x10, 2 * B, nullptr);
    b.add(-1, UINT32_MAX, 0, 4, 3 * B + 7, nullptr);
    b.finish(4 * B, false);
  }
  const std::string dump = testing::internal::GetCapturedStderr();
  // Each line repeats the arguments of one add, with flags in decimal and the position UINT32_MAX
  // shown as -1. The offset 196615 is 3 * 65536 + 7.
  EXPECT_EQ(dump,
            "bi_add: 0 100 200 0 65536\nbi_add: 0 20000 20100 0 65541\nbi_add: 1 10 20 16 131072\n"
            "bi_add: -1 -1 0 4 196615\n");
  // No pseudo-bins: the count is only that of the reads without coordinates, and the start of
  // those reads is only bounded by the last chunk.
  for (const auto& m : idx.bins) EXPECT_EQ(m.count(int32_t(kBamPseudoBin)), 0u);
  EXPECT_EQ(idx.readCount(), 1u);
  EXPECT_EQ(idx.unmappedStart(0), std::make_pair(3 * B + 7, false));

  BamIndex small("s", "0", 1);
  small.saveOnDestroy = 0;
  small.bins[0][4681] = {{0x10005, 0x20000}};
  small.linear[0] = {0x30007};
  std::unique_ptr<FILE, int (*)(FILE*)> f(tmpfile(), fclose);
  setenv("bam_index_print", "", 1);
  small.print(f.get());
  // In this form an offset is split into block address and place inside the block: 0x10005 reads
  // 1/5 and 0x30007 reads 3/7.
  EXPECT_EQ(captured(f.get()),
            "n = 1\ni = 0\n    imap[0].size = 1\n        key = 4681 value = \n        1/5 2/0\n"
            "    lmap[0].size() = 1\n        3/7\n");
}

}  // namespace
