#include "readdata/tabix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bgzfhandle.h"
#include "readdata/fastareader.h"
#include "readdata/iohandle.h"
#include "testutil.h"
#include "readdata/vcflines.h"

namespace {

typedef GenomeIndex::ContigIndex::Chunk Chunk;

const std::string kRef = std::string(KORV_TEST_DATA) + "/ref.fa";

// ---- VCF text: making it, reading it line by line, and indexing it as the writers do ----

struct Rec {
  std::string chrom;
  uint32_t beg = 0, end = 0;  // 0-based, end exclusive: REF length, or INFO END when present
};

Rec parseLine(const std::string& line) {
  Rec r;
  std::vector<std::string> f;
  size_t at = 0;
  while (f.size() < 8) {
    size_t tab = line.find('\t', at);
    f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  r.chrom = f[0];
  r.beg = static_cast<uint32_t>(std::stoul(f[1]) - 1);
  r.end = r.beg + static_cast<uint32_t>(f[3].size());
  if (f.size() == 8) {
    std::string info = f[7];
    if (!info.empty() && info.back() == '\n') info.pop_back();
    size_t e = info.compare(0, 4, "END=") == 0 ? 0 : info.find(";END=");
    if (e != std::string::npos)
      r.end = static_cast<uint32_t>(std::stoul(info.substr(e + (e == 0 ? 4 : 5))));
  }
  return r;
}

using vcflines::readLine;

void indexByReading(const std::string& path, GenomeIndex* index) {
  vcflines::indexByReading(path, index, parseLine);
}

// The lines that the chunks of a query yield for [beg, end), skipping records outside it.
std::string readChunks(IOHandle* in, const std::vector<Chunk>& chunks, const std::string& chrom,
                       uint32_t beg, uint32_t end) {
  std::string out, line;
  for (const Chunk& c : chunks) {
    EXPECT_GE(in->seek(c.first, SEEK_SET), 0);
    while (in->tell() < c.second && readLine(in, &line)) {
      if (line[0] == '#') continue;
      Rec r = parseLine(line);
      if (r.chrom == chrom && r.beg < end && r.end > beg) out += line;
    }
  }
  return out;
}

struct Contigs {
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
};

Contigs refContigs() {
  Contigs c;
  FastaReader ref(kRef);
  std::vector<Contig> list;
  std::map<std::string, int> byName;
  ref.getContigs(list, byName);
  for (const Contig& x : list) {
    c.names.push_back(x.name);
    c.lengths.push_back(x.length);
  }
  return c;
}

// A sorted VCF over the reference's contigs: SNVs, short and long deletions written out in
// REF, symbolic deletions with END (some reaching over several 16 KiB windows), and several
// records at one position. Lines carry some padding so that the data spans several blocks.
std::string makeVcf(uint32_t seed, int records) {
  FastaReader ref(kRef);
  Contigs contigs = refContigs();
  std::mt19937 rng(seed);
  std::string vcf = "##fileformat=VCFv4.2\n";
  for (size_t i = 0; i < contigs.names.size(); ++i) {
    vcf += "##contig=<ID=" + contigs.names[i] + ",length=" + std::to_string(contigs.lengths[i]) +
           ">\n";
  }
  vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  uint32_t total = 0;
  for (uint32_t l : contigs.lengths) total += l;
  std::vector<char> bases(4096);
  for (size_t i = 0; i < contigs.names.size(); ++i) {
    const std::string& chrom = contigs.names[i];
    const uint32_t len = contigs.lengths[i];
    int n = static_cast<int>(static_cast<uint64_t>(records) * len / total);
    std::vector<uint32_t> pos;
    for (int k = 0; k < n; ++k) pos.push_back(1 + rng() % (len - 2000));
    std::sort(pos.begin(), pos.end());
    for (uint32_t p : pos) {
      int kind = rng() % 100;
      uint32_t refLen = kind < 75   ? 1
                        : kind < 90 ? 2 + rng() % 9
                        : kind < 94 ? 200 + rng() % 1300
                                    : 1;
      ref.fetch(chrom.c_str(), p - 1, p - 1 + refLen, bases.data());
      std::string refText(bases.data(), refLen);
      std::string info = "DP=" + std::to_string(rng() % 200);
      std::string alt = refLen == 1
                            ? std::string(1, "ACGT"[(strchr("ACGT", refText[0]) - "ACGT" + 1) % 4])
                            : refText.substr(0, 1);
      if (kind >= 94) {
        uint32_t span = kind >= 98 ? 16000 + rng() % 20000 : 50 + rng() % 3000;
        uint32_t end = std::min(len, p + span);
        alt = "<DEL>";
        info = (kind % 2 ? "END=" + std::to_string(end) + ";" + info
                         : info + ";END=" + std::to_string(end));
      }
      std::string pad(30 + rng() % 60, 'a');
      for (char& c : pad) c = static_cast<char>('a' + rng() % 26);
      vcf += chrom + "\t" + std::to_string(p) + "\t.\t" + refText + "\t" + alt + "\t" +
             std::to_string(rng() % 100) + "\tPASS\t" + info + ";XS=" + pad + "\n";
    }
  }
  return vcf;
}

void writeText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(fclose(f), 0);
}

struct Query {
  std::string chrom;
  uint32_t beg, end;  // 0-based, end exclusive
  std::string region() const {
    return chrom + ":" + std::to_string(beg + 1) + "-" + std::to_string(end);
  }
};

std::vector<Query> randomQueries(uint32_t seed, int n) {
  Contigs contigs = refContigs();
  std::mt19937 rng(seed);
  std::vector<Query> q;
  const uint32_t spans[] = {50, 2000, 20000, 70000};
  for (int i = 0; i < n; ++i) {
    size_t c = rng() % contigs.names.size();
    uint32_t beg = rng() % contigs.lengths[c];
    uint32_t end = beg + 1 + rng() % spans[rng() % 4];
    q.push_back(Query{contigs.names[c], beg, end});
  }
  return q;
}

std::string tabixLines(const std::string& gz, const std::string& region) {
  testutil::RunResult r = testutil::run("tabix '" + gz + "' '" + region + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::unique_ptr<GenomeIndex> loadIndex(const std::string& data) {
  std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(data.c_str(), IndexOptions()));
  EXPECT_TRUE(dynamic_cast<Tabix*>(idx.get()));
  EXPECT_TRUE(idx->load(data.c_str()));
  return idx;
}

// Our answer to a query, read back from the data through the loaded index.
std::string ourLines(GenomeIndex* idx, IOHandle* in, const Query& q) {
  auto it = idx->contigIndexes.find(q.chrom);
  if (it == idx->contigIndexes.end() || !it->second) return "";
  std::vector<Chunk> chunks;
  it->second->query(q.beg, q.end, &chunks);
  return readChunks(in, chunks, q.chrom, q.beg, q.end);
}

class TabixAgainstTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dirs = new std::pair<testutil::TempDir, testutil::TempDir>();
    ours = dirs->first.file("calls.vcf.gz");
    theirs = dirs->second.file("calls.vcf.gz");
    std::string plain = dirs->first.file("calls.vcf");
    writeText(plain, makeVcf(20240611, 3000));
    ASSERT_EQ(testutil::run("bgzip -c '" + plain + "' > '" + ours + "' && cp '" + ours + "' '" +
                            theirs + "' && tabix -p vcf '" + theirs + "'")
                  .status,
              0);
  }
  static void TearDownTestSuite() { delete dirs; }

  static std::pair<testutil::TempDir, testutil::TempDir>* dirs;
  static std::string ours, theirs;
};
std::pair<testutil::TempDir, testutil::TempDir>* TabixAgainstTool::dirs;
std::string TabixAgainstTool::ours, TabixAgainstTool::theirs;

TEST_F(TabixAgainstTool, BuiltIndexAnswersRegionsAsTheToolsOwn) {
  const std::vector<Query> queries = randomQueries(7, 50);
  std::vector<std::string> expected;
  int nonEmpty = 0;
  for (const Query& q : queries) {
    expected.push_back(tabixLines(theirs, q.region()));
    nonEmpty += !expected.back().empty();
  }
  EXPECT_GT(nonEmpty, 40);
  std::unique_ptr<IOHandle> in(IOHandle::create(ours.c_str(), "r"));
  {
    std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(ours.c_str(), IndexOptions()));
    ASSERT_TRUE(dynamic_cast<Tabix*>(idx.get()));
    indexByReading(ours, idx.get());
    EXPECT_EQ(idx->recordCount, 2999u);
    // Unfolded, as built: every level of bins takes part.
    for (size_t i = 0; i < queries.size(); ++i) {
      EXPECT_EQ(ourLines(idx.get(), in.get(), queries[i]), expected[i]) << queries[i].region();
    }
    ASSERT_TRUE(idx->save(ours.c_str()));
  }
  EXPECT_EQ(testutil::run("tabix -l '" + ours + "'").out, "chr1\nchr2\nchrM\n");
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(tabixLines(ours, queries[i].region()), expected[i]) << queries[i].region();
  }

  // Loaded back, our own file answers through our reader as well.
  std::unique_ptr<GenomeIndex> idx = loadIndex(ours);
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(ourLines(idx.get(), in.get(), queries[i]), expected[i]) << queries[i].region();
  }
}

TEST_F(TabixAgainstTool, LoadedToolIndexAnswersRegionsAsTheTool) {
  std::unique_ptr<GenomeIndex> idx = loadIndex(theirs);
  ASSERT_EQ(idx->contigs.size(), 3u);
  EXPECT_STREQ(idx->contigs[0].name, "chr1");
  EXPECT_EQ(idx->type, "vcf");
  // The tool's per-contig pseudo-bin holds record counts, not offsets: the contig's data
  // still begin at its first record.
  std::unique_ptr<IOHandle> in(IOHandle::create(theirs.c_str(), "r"));
  const GenomeIndex::ContigIndex& chr1 = *idx->contigIndexes["chr1"];
  std::string line;
  ASSERT_EQ(in->seek(chr1.startOffset, SEEK_SET), 0);
  ASSERT_TRUE(readLine(in.get(), &line));
  EXPECT_EQ(line.compare(0, 5, "chr1\t"), 0) << line;
  EXPECT_EQ(tabixLines(theirs, "chr1").substr(0, line.size()), line);

  for (const Query& q : randomQueries(7, 50)) {
    EXPECT_EQ(ourLines(idx.get(), in.get(), q), tabixLines(theirs, q.region())) << q.region();
  }
}

// Shard parts written with their own indexes, appended with copyRange and merged index by
// index, give the output the index that the tool makes for the joined file.
TEST_F(TabixAgainstTool, MergedShardPartsIndexAsTheWholeFile) {
  testutil::TempDir dir;
  const std::string out = dir.file("merged.vcf.gz");
  std::string header, line;
  struct Part {
    std::string path;
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
  };
  std::vector<Part> parts;
  {
    // Shards of 25,000 bases; each part holds the records that start in its shard.
    std::unique_ptr<IOHandle> in(IOHandle::create(ours.c_str(), "r"));
    Tabix proto(IndexOptions{"vcf", true, false});
    std::unique_ptr<BGZFHandle> w;
    std::string chrom;
    uint32_t shard = 0;
    int levels[] = {6, 1, 9};
    while (readLine(in.get(), &line)) {
      if (line[0] == '#') {
        header += line;
        continue;
      }
      Rec r = parseLine(line);
      if (!w || r.chrom != chrom || r.beg / 25000 != shard) {
        if (w) {
          parts.back().ci->finish();
          ASSERT_EQ(w->close(), 0);
        }
        chrom = r.chrom;
        shard = r.beg / 25000;
        parts.push_back(Part{dir.file("part_" + std::to_string(parts.size())), nullptr});
        w.reset(new BGZFHandle());
        std::string mode = "w" + std::to_string(levels[parts.size() % 3]);
        ASSERT_EQ(w->openFile(parts.back().path.c_str(), mode.c_str()), 0);
        parts.back().ci.reset(proto.newContigIndex(chrom.c_str()));
        parts.back().ci->start(w->tell());
      }
      ASSERT_EQ(w->write(line.data(), line.size()), static_cast<ssize_t>(line.size()));
      parts.back().ci->add(r.beg, r.end, w->tell());
    }
    parts.back().ci->finish();
    ASSERT_EQ(w->close(), 0);
  }
  ASSERT_GE(parts.size(), 5u);

  Tabix index(IndexOptions{"vcf", false, false});
  {
    BGZFHandle w;
    ASSERT_EQ(w.openFile(out.c_str(), "w"), 0);
    ASSERT_EQ(w.write(header.data(), header.size()), static_cast<ssize_t>(header.size()));
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
    for (Part& p : parts) {
      if (!ci || ci->name != p.ci->name) {
        if (ci) index.addContigIndex(ci.release());
        ci.reset(index.newContigIndex(p.ci->name.c_str()));
        ci->start(w.tell());
      }
      BGZFHandle src;
      ASSERT_EQ(src.openFile(p.path.c_str(), "r"), 0);
      BlockMap map;
      ASSERT_EQ(w.copyRange(&src, p.ci->startOffset, p.ci->lastOffset, &map), 0);
      ci->add(*p.ci, map);
      EXPECT_EQ(ci->lastOffset, w.tell());
    }
    index.addContigIndex(ci.release());
    ASSERT_EQ(w.close(), 0);
  }
  EXPECT_EQ(index.recordCount, 2999u);
  ASSERT_EQ(testutil::run("bgzip -dc '" + out + "' > '" + dir.file("a") + "' && bgzip -dc '" +
                          ours + "' > '" + dir.file("b") + "' && cmp '" + dir.file("a") + "' '" +
                          dir.file("b") + "'")
                .status,
            0);

  const std::string copy = dir.file("copy.vcf.gz");
  ASSERT_EQ(testutil::run("cp '" + out + "' '" + copy + "' && tabix -p vcf '" + copy + "'").status,
            0);
  const std::vector<Query> queries = randomQueries(9, 50);
  std::vector<std::string> expected;
  for (const Query& q : queries) expected.push_back(tabixLines(copy, q.region()));
  std::unique_ptr<IOHandle> in(IOHandle::create(out.c_str(), "r"));
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(ourLines(&index, in.get(), queries[i]), expected[i]) << queries[i].region();
  }
  ASSERT_TRUE(index.save(out.c_str()));
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(tabixLines(out, queries[i].region()), expected[i]) << queries[i].region();
  }
}

// ---- building a contig index ----

TEST(TabixIndex, RefusesUnsortedAndOversizedRecordsInEveryBuild) {
  struct Case {
    uint32_t firstBeg, firstEnd, beg, end;
    bool refused;
  } cases[] = {
      {100, 200, 50, 60, true},  // the second record starts before the first
      {100, 200, 100, 101, false},
      {0, 1, (1u << 29) - 1, 1u << 29, false},
      {0, 1, 1u << 29, (1u << 29) + 1, true},
      {0, 1, (1u << 29) - 10, (1u << 29) + 5, true},
      {0, 1, 0xfffffff0u, 0xfffffff5u, true},
  };
  for (const Case& c : cases) {
    Tabix::Index ci("chr1");
    ci.add(c.firstBeg, c.firstEnd, 10);
    if (c.refused) {
      EXPECT_THROW(ci.add(c.beg, c.end, 20), std::runtime_error) << c.beg;
      EXPECT_EQ(ci.recordCount, 1);
    } else {
      EXPECT_NO_THROW(ci.add(c.beg, c.end, 20)) << c.beg;
    }
  }
}

TEST(TabixIndex, LinearIndexAndChunksFollowTheRecords) {
  Tabix::Index ci("chr1");
  ci.start(100);
  ci.add(20000, 60000, 200);  // windows 1..3 start at 100
  ci.add(20001, 20002, 300);  // bin of window 1
  ci.add(20002, 20003, 400);  // same bin: the chunk grows
  ci.add(20003, 20100, 500);
  ci.add(90000, 90001, 600);  // windows 4 and 5 take this record's start, 500
  EXPECT_EQ(ci.firstWindow, 1u);
  EXPECT_EQ(ci.linear, (std::vector<int64_t>{100, 100, 100, 500, 500}));
  uint32_t small = Tabix::Index::binOf(20001, 20002);
  EXPECT_EQ(small, 4681u + 1);
  EXPECT_EQ(ci.bins[small], (std::vector<Chunk>{{200, 500}}));
  EXPECT_EQ(ci.bins[Tabix::Index::binOf(20000, 60000)], (std::vector<Chunk>{{100, 200}}));

  // Alternating bins: one chunk per visit.
  Tabix::Index alt("chr1");
  alt.add(0, 20000, 10);  // bin 585
  alt.add(1, 2, 20);      // bin 4681
  alt.add(2, 20000, 30);  // bin 585 again
  alt.add(3, 4, 40);      // bin 4681 again
  EXPECT_EQ(alt.bins[585], (std::vector<Chunk>{{0, 10}, {20, 30}}));
  EXPECT_EQ(alt.bins[4681], (std::vector<Chunk>{{10, 20}, {30, 40}}));

  std::vector<Chunk> out;
  EXPECT_EQ(alt.query(0, 5, &out), 1);
  EXPECT_EQ(out, (std::vector<Chunk>{{0, 40}}));
  out.clear();
  EXPECT_EQ(ci.query(200000, 300000, &out), 0);  // no bin there
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ci.query(90000, 0xffffffffu, &out), 1);  // an open end stops at 2^29
  EXPECT_EQ(out, (std::vector<Chunk>{{500, 600}}));  // the long record ends before 90000
}

TEST(TabixIndex, ReadsBeginAtTheFirstRecordReachingTheWindowEvenInsideAFoldedChunk) {
  // A record every 1,000 bases over four 16 kb windows, record k at offset 100 * k, and a long
  // one from 20,500 to 40,000 (windows 1 and 2) as record 21. The first record reaching window 1
  // is the one at 17,000 (record 17), window 2 the long one, window 3 the one at 50,000 (51).
  auto build = [](bool folded) {
    auto ci = std::make_unique<Tabix::Index>("chr1");
    ci->start(0);
    int64_t offset = 0;
    for (uint32_t pos = 0; pos < 64000; pos += 1000) {
      ci->add(pos, pos + 1, offset += 100);
      if (pos == 20000) ci->add(20500, 40000, offset += 100);
    }
    // Folded as a gVCF's bins are on load: one chunk from the contig's first record holds all.
    if (folded) ci->compressBins(INT64_MAX, false);
    return ci;
  };
  const struct Case {
    uint32_t beg;
    int64_t place;
  } cases[] = {{100, 0}, {20000, 1700}, {40000, 2100}, {60000, 5100}};
  for (bool folded : {false, true}) {
    std::unique_ptr<Tabix::Index> ci = build(folded);
    if (folded) {
      EXPECT_EQ(ci->bins.size(), 1u);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.beg) + (folded ? " folded" : ""));
      std::vector<Chunk> chunks;
      ASSERT_EQ(ci->query(c.beg, c.beg + 1, &chunks), 1);
      const int64_t firstBegin = chunks[0].first;
      EXPECT_LE(firstBegin, c.place);
      EXPECT_EQ(ci->seekPoint(c.beg, firstBegin), c.place);
    }
    // Past the last window a record reaches, nothing is listed however coarse the bins: a read
    // of a region after the contig's records goes nowhere. Its last window still lists.
    for (const auto& [beg, listed] : {std::pair{63500u, 1}, {65535u, 1}, {65536u, 0}, {2000000u, 0}}) {
      std::vector<Chunk> chunks;
      EXPECT_EQ(ci->query(beg, beg + 3000, &chunks), listed) << beg;
      EXPECT_EQ(chunks.empty(), listed == 0) << beg;
    }
    // A window that no record reached names no place: the chunk's begin holds.
    ci->linear[2] = 0;
    EXPECT_EQ(ci->seekPoint(40000, 700), 700);
  }
}

TEST(TabixIndex, MergingPartsRelocatesEveryOffset) {
  Tabix::Index part("chr1");
  part.start(1000);
  part.add(40000, 40010, 1100);
  part.add(40005, 40006, 1200);

  // Empty map: a plain copy right behind the output's last record.
  Tabix::Index fresh("chr1");
  fresh.start(50);
  fresh.add(part, BlockMap());
  EXPECT_EQ(fresh.firstWindow, 0u);
  EXPECT_EQ(fresh.linear, (std::vector<int64_t>{50, 50, 50}));  // windows 0..2, from 0
  EXPECT_EQ(fresh.lastOffset, 250);
  EXPECT_EQ(fresh.recordCount, 2);

  // A part whose windows are already covered adds only chunks.
  Tabix::Index covered("chr1");
  covered.start(0);
  covered.add(40000, 50000, 70);
  std::vector<int64_t> linear = covered.linear;
  BlockMap map;
  map.emplace(1000, 70);
  map.emplace(1150, 5000);
  covered.add(part, map);
  EXPECT_EQ(covered.linear, linear);
  EXPECT_EQ(covered.lastOffset, 5050);
  EXPECT_EQ(covered.bins[Tabix::Index::binOf(40000, 40010)], (std::vector<Chunk>{{70, 5050}}));
  EXPECT_EQ(covered.bins[Tabix::Index::binOf(40000, 50000)], (std::vector<Chunk>{{0, 70}}));

  // A part of the other kind is a programming error.
  struct Other : GenomeIndex::ContigIndex {
    Other() : ContigIndex("chr1") {}
    int query(uint32_t, uint32_t, std::vector<Chunk>*) const override { return 0; }
    void add(uint32_t, uint32_t, int64_t) override {}
    void add(const ContigIndex&, const BlockMap&) override {}
    void removeLeading(uint32_t, int64_t) override {}
    void seekPlaces(std::vector<int64_t>*) const override {}
  } other;
  EXPECT_THROW(covered.add(other, map), std::bad_cast);
}

TEST(TabixIndex, ForgettingLeadingRecordsMovesEveryEntryPastThem) {
  Tabix::Index ci("chr1");
  ci.start(100);
  ci.add(10, 20, 150);
  ci.add(30, 20000, 200);
  ci.add(40, 50, 260);
  ci.removeLeading(2, 200);
  EXPECT_EQ(ci.recordCount, 1);
  EXPECT_EQ(ci.startOffset, 200);
  EXPECT_EQ(ci.linear, (std::vector<int64_t>{200, 200}));
  for (const auto& kv : ci.bins) {
    for (const Chunk& c : kv.second) EXPECT_GE(c.first, 200) << kv.first;
  }
  EXPECT_EQ(ci.bins[Tabix::Index::binOf(10, 20)], (std::vector<Chunk>{{200, 260}}));
  EXPECT_TRUE(ci.bins[Tabix::Index::binOf(30, 20000)].empty());
  // With every chunk gone, the next record still starts a chunk of its own.
  ci.removeLeading(1, 260);
  EXPECT_EQ(ci.recordCount, 0);
  ci.add(50, 60, 300);
  EXPECT_EQ(ci.bins[Tabix::Index::binOf(50, 60)], (std::vector<Chunk>{{260, 300}}));
}

// ---- saving and loading ----

size_t binsOf(const GenomeIndex& idx) {
  return static_cast<const Tabix::Index&>(*idx.contigIndexes.at("chr1")).bins.size();
}

TEST(TabixFile, FoldsBinsOnSaveUnlessPartialAndOnLoadOfGvcf) {
  testutil::TempDir dir;
  // Offsets in bytes of uncompressed data (virtual offsets of a file whose blocks are 64 KiB
  // of compressed data hold 1,600 records per block here).
  struct Case {
    bool partial;
    const char* name;
    bool fewerOnSave, fewerOnLoad;
  } cases[] = {
      {true, "a.vcf.gz", false, false},
      {false, "b.vcf.gz", true, false},
      {true, "c.g.vcf.gz", false, true},
      {true, "d.gvcf.gz", false, true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Tabix> idx(new Tabix(IndexOptions{"vcf", c.partial, false}));
    GenomeIndex::ContigIndex* ci = idx->newContigIndex("chr1");
    ci->start(0);
    for (uint32_t i = 0; i < 20000; ++i) {
      int64_t block = i / 1600, inBlock = (i % 1600) * 40;
      ci->add(i * 50, i * 50 + 1, block * 30000 << 16 | inBlock);
    }
    idx->addContigIndex(ci);
    const size_t unfolded = binsOf(*idx);
    const std::string data = dir.file(c.name);
    // As long as the places the index lists: 13 blocks of 30,000 bytes.
    writeText(data, std::string(13 * 30000, 'x'));
    ASSERT_TRUE(idx->save(data.c_str()));
    EXPECT_EQ(binsOf(*idx) < unfolded, c.fewerOnSave) << c.name;
    Tabix loaded(IndexOptions{});
    ASSERT_TRUE(loaded.load(data.c_str()));
    EXPECT_EQ(binsOf(loaded) < binsOf(*idx), c.fewerOnLoad) << c.name;
    EXPECT_EQ(loaded.gvcf, c.fewerOnLoad) << c.name;
  }
}

// A ".tbi" written field by field, so that each field can be damaged on purpose.
struct RawTbi {
  std::string bytes;
  std::map<std::string, size_t> at;  // where each named field starts
  void i32(const char* field, int32_t v) {
    if (field) at[field] = bytes.size();
    bytes.append(reinterpret_cast<const char*>(&v), 4);
  }
  void u64(uint64_t v) { bytes.append(reinterpret_cast<const char*>(&v), 8); }
  void set(const char* field, int32_t v) { memcpy(&bytes[at.at(field)], &v, 4); }
};

RawTbi validTbi() {
  RawTbi t;
  t.i32("magic", 0x01494254);
  t.i32("n_ref", 2);
  for (int32_t v : {2, 1, 2, 0, 35, 0}) t.i32(nullptr, v);  // vcf preset, col_end 0, meta '#'
  t.i32("l_nm", 10);
  t.bytes.append("chr1\0chr2\0", 10);
  t.i32("n_bin", 2);
  t.i32(nullptr, 4681);
  t.i32("n_chunk", 2);
  for (uint64_t v : {300u, 400u, 500u, 900u}) t.u64(v);
  t.i32("pseudo_bin", 37450);
  t.i32(nullptr, 2);
  for (uint64_t v : {300u, 900u, 7u, 0u}) t.u64(v);  // the second pair holds counts
  t.i32("n_intv", 2);
  t.u64(300);
  t.u64(500);
  t.i32("n_bin2", 1);
  t.i32("bin2", 4681);
  t.i32(nullptr, 1);
  t.u64(1000);
  t.u64(1100);
  t.i32(nullptr, 1);
  t.u64(1000);
  t.at["trailer"] = t.bytes.size();
  t.u64(0);
  return t;
}

void writeBgzf(const std::string& path, const std::string& bytes) {
  BGZFHandle w;
  ASSERT_EQ(w.openFile(path.c_str(), "w"), 0);
  ASSERT_EQ(w.write(bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(w.close(), 0);
}

TEST(TabixFile, LoadsAValidFileAndKeepsThePseudoBinOutOfOffsetsAndCounts) {
  testutil::TempDir dir;
  const std::string data = dir.file("x.vcf.gz");
  RawTbi t = validTbi();
  writeBgzf(data + ".tbi", t.bytes);
  Tabix idx(IndexOptions{"", false, false});
  ASSERT_TRUE(idx.load(data.c_str()));
  const GenomeIndex::ContigIndex& chr1 = *idx.contigIndexes.at("chr1");
  EXPECT_EQ(chr1.startOffset, 300);
  EXPECT_EQ(chr1.lastOffset, 900);
  EXPECT_EQ(chr1.recordCount, 2);
  EXPECT_EQ(idx.recordCount, 3u);
  EXPECT_EQ(idx.type, "vcf");
  EXPECT_EQ(idx.header.col_end, 0);

  // Without the trailing count it loads as well.
  t.bytes.resize(t.at.at("trailer"));
  writeBgzf(data + ".tbi", t.bytes);
  Tabix again(IndexOptions{});
  EXPECT_TRUE(again.load(data.c_str()));
  EXPECT_EQ(again.noCoorCount, 0u);
}

TEST(TabixFile, DamagedFilesFailNamingTheFileItsDataAndTheCommandThatRemakesIt) {
  testutil::TempDir dir;
  const std::string data = dir.file("x.vcf.gz");
  const std::string tbi = data + ".tbi";
  const size_t full = validTbi().bytes.size();
  struct Case {
    const char* what;
    const char* field;  // null: cut the file instead
    int32_t value;
    size_t keep;  // bytes kept when cutting
    const char* message;
  } cases[] = {
      {"wrong magic", "magic", 0x01494253, 0, "it does not begin as a tabix index does"},
      {"cut in the header", nullptr, 0, 20, "it is cut short"},
      {"cut in the names", nullptr, 0, 40, "it is cut short"},
      {"cut in a chunk", nullptr, 0, 70, "it is cut short"},
      {"cut in the linear index", nullptr, 0, 130, "it is cut short"},
      {"cut in the trailer", nullptr, 0, full - 3, "it is cut short"},
      {"negative contig count", "n_ref", -1, 0, "is damaged: "},
      {"negative name length", "l_nm", -5, 0, "is damaged: "},
      {"name length past the names", "l_nm", 11, 0, "is damaged: contig names do not match"},
      {"name length short of the names", "l_nm", 7, 0, "is damaged: "},
      {"contig count past the names", "n_ref", 3, 0, "is damaged: "},
      {"negative bin count", "n_bin", -2, 0, "is damaged: "},
      {"bin count past the end", "n_bin", 0x7fffffff, 0, "it is cut short"},
      {"negative chunk count", "n_chunk", -1, 0, "is damaged: "},
      {"chunk count past the end", "n_chunk", 0x7fffffff, 0, "it is cut short"},
      {"linear size past the end", "n_intv", 30000, 0, "it is cut short"},
      {"linear size beyond 2^29", "n_intv", 0x7fffffff, 0, "is damaged: "},
      {"negative linear size", "n_intv", -1, 0, "is damaged: "},
      {"bin number out of range", "bin2", 0x7ffffff0, 0, "is damaged: bin 2147483632 of contig chr2 is out of range"},
  };
  for (const Case& c : cases) {
    RawTbi t = validTbi();
    if (c.field) {
      t.set(c.field, c.value);
    } else {
      t.bytes.resize(c.keep);
    }
    writeBgzf(tbi, t.bytes);
    Tabix idx(IndexOptions{});
    testing::internal::CaptureStderr();
    bool ok = idx.load(data.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(err.rfind("Index file " + tbi + " of data file " + data + " is damaged: ", 0), 0u) << c.what << ": " << err;
    EXPECT_NE(err.find("Make the index again with `tabix -f -p vcf " + data + "`"), std::string::npos)
        << c.what << ": " << err;
    EXPECT_TRUE(idx.contigs.empty() && idx.contigIndexes.empty()) << c.what;
  }

  // A duplicate contig name, a file that is no BGZF stream, and no file at all.
  RawTbi dup = validTbi();
  dup.bytes.replace(dup.bytes.find("chr2"), 4, "chr1");
  writeBgzf(tbi, dup.bytes);
  writeText(dir.file("plain.vcf.gz.tbi"), validTbi().bytes);
  const std::pair<std::string, std::string> more[] = {
      {data, "listed twice"},
      {dir.file("plain.vcf.gz"), "is damaged: it cannot be read whole"},
      // A missing index is made by the tool that reads this one.
      {dir.file("none.vcf.gz"), "Failed to open tabix file " + dir.file("none.vcf.gz") +
                                    ".tbi: No such file or directory: index the file with `tabix -p vcf " +
                                    dir.file("none.vcf.gz") + "`\n"},
  };
  for (const auto& m : more) {
    Tabix idx(IndexOptions{});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(idx.load(m.first.c_str())) << m.second;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(m.second), std::string::npos) << err;
    EXPECT_NE(err.find(m.first + ".tbi"), std::string::npos) << err;
  }
}

// Checked whole as it loads: a place past the data, a chunk that ends before it begins, linear
// offsets that go back, a bin out of range or given twice. The pseudo-bin holds counts, not places.
TEST(TabixFile, PlacesOutOfOrderOrPastTheDataAreRefusedWhole) {
  testutil::TempDir dir;
  const std::string data = dir.file("x.vcf.gz");
  writeText(data, std::string(2000, 'x'));
  // The first bin's chunks, and the linear index of the first contig.
  const size_t chunks = validTbi().at.at("n_chunk") + 4, linear = validTbi().at.at("n_intv") + 4;
  const std::string damaged = "Index file " + data + ".tbi of data file " + data + " is damaged: ";
  const std::string fix = "Make the index again with `tabix -f -p vcf " + data + "`";
  const struct Case {
    const char* what;
    const char* field;  // an int32 field set to `value`, or null
    size_t at;          // else the uint64 at this place set to `value`
    uint64_t value;
    std::string message;  // "" when it loads
  } cases[] = {
      {"valid", nullptr, linear, 300, ""},
      {"a window no record reached", nullptr, linear, 0, ""},
      {"counts of the pseudo-bin past the data", nullptr, validTbi().at.at("pseudo_bin") + 24, uint64_t(1) << 40, ""},
      {"chunk end before its begin", nullptr, chunks + 8, 299, damaged + "a chunk of bin 4681 of contig chr1 ends before it begins. " + fix},
      {"chunk end 0", nullptr, chunks + 24, 0, damaged + "a chunk of bin 4681 of contig chr1 ends before it begins. " + fix},
      {"chunk end past the data", nullptr, chunks + 24, uint64_t(5000) << 16,
       "Index file " + data + ".tbi does not cover data file " + data +
           ": it lists data at offset 0 in the block at byte 5000, past the end of the file (2000 bytes). Was the "
           "data file changed after the index was made? " + fix},
      {"chunk begin at no place", nullptr, chunks + 16, ~uint64_t(0), damaged + "a chunk of bin 4681 of contig chr1 names no place of a file. " + fix},
      {"linear offsets going back", nullptr, linear + 8, 299, damaged + "its linear index of contig chr1 goes back in the file at window 1. " + fix},
      {"bin given twice", "pseudo_bin", 0, 4681, damaged + "bin 4681 of contig chr1 is given twice. " + fix},
      {"bin between the last and the pseudo-bin", "pseudo_bin", 0, 37449, damaged + "bin 37449 of contig chr1 is out of range. " + fix},
  };
  for (const Case& c : cases) {
    RawTbi t = validTbi();
    if (c.field) {
      t.set(c.field, static_cast<int32_t>(c.value));
    } else {
      memcpy(&t.bytes[c.at], &c.value, 8);
    }
    writeBgzf(data + ".tbi", t.bytes);
    Tabix idx(IndexOptions{});
    testing::internal::CaptureStderr();
    EXPECT_EQ(idx.load(data.c_str()), c.message.empty()) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message.empty() ? "" : c.message + "\n") << c.what;
    // Or kept for the reader that raises it.
    Tabix kept(IndexOptions{});
    kept.keepRefusal = true;
    testing::internal::CaptureStderr();
    kept.load(data.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    EXPECT_EQ(kept.refusal, c.message) << c.what;
  }
}

TEST(TabixFile, SaveFailureIsReported) {
  Tabix idx(IndexOptions{});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(idx.save("/nonexistent-dir/x.vcf.gz"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Failed to create tabix file /nonexistent-dir/x.vcf.gz.tbi"),
            std::string::npos);
}

}  // namespace
