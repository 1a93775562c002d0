#include "readdata/readcache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/bamindex.h"
#include "readdata/bamrecord.h"
#include "readdata/pieceledger.h"
#include "readdata/read.h"
#include "testutil.h"

namespace {

// ---- an in-memory alignment source, for exact control over records and cursor calls ----

struct FetchCall {
  int32_t tid, start, end, minStart;
  bool operator==(const FetchCall& o) const {
    return tid == o.tid && start == o.start && end == o.end && minStart == o.minStart;
  }
};

std::ostream& operator<<(std::ostream& os, const FetchCall& c) {
  return os << "fetch(" << c.tid << ", " << c.start << ", " << c.end << ", " << c.minStart << ")";
}

// One record of a MemHandle, in SAM-like terms.
struct Rec {
  const char* name;
  int flag;
  int tid;  // the handle's own reference id; -1 for reads without coordinates
  int pos;
  const char* cigar;  // e.g. "50M", "5S"; "" for none
  int mapq;
  int mtid;
  int mpos;
  int isize;
  const char* rg;  // null: no RG tag
};

std::vector<uint32_t> parseCigar(const char* text, int32_t& queryLen, uint32_t& refLen) {
  std::vector<uint32_t> words;
  queryLen = 0;
  refLen = 0;
  for (const char* p = text; *p;) {
    char* after;
    uint32_t len = static_cast<uint32_t>(strtoul(p, &after, 10));
    uint32_t op = static_cast<uint32_t>(strchr("MIDNSHP=XB", *after) - "MIDNSHP=XB");
    words.push_back(len << 4 | op);
    if (bam_cigar_consumes_query(op)) queryLen += static_cast<int32_t>(len);
    if (bam_cigar_consumes_ref(op)) refLen += len;
    p = after + 1;
  }
  return words;
}

BamRecord* makeRecord(const Rec& r) {
  int32_t qlen;
  uint32_t rlen;
  std::vector<uint32_t> cigar = parseCigar(r.cigar, qlen, rlen);
  if (qlen == 0) qlen = 10;
  std::string bases(static_cast<size_t>(qlen), 'A');
  std::string aux;
  if (r.rg) aux = std::string("RGZ") + r.rg + '\0';
  auto* rec = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
  int rc = bam_record_build(rec, r.name, strlen(r.name), static_cast<uint16_t>(r.flag), r.tid,
                            r.pos, static_cast<uint32_t>(r.pos) + std::max<uint32_t>(rlen, 1),
                            static_cast<uint8_t>(r.mapq), static_cast<uint16_t>(cigar.size()),
                            cigar.data(), r.mtid, r.mpos, r.isize, qlen, bases.c_str(), nullptr,
                            static_cast<int32_t>(aux.size()),
                            reinterpret_cast<const uint8_t*>(aux.data()));
  EXPECT_EQ(rc, 0);
  return rec;
}

// A handle over records held in memory, sorted as a BAM file would be, that logs every cursor
// fetch. Its header is built from a contig list and @RG lines.
class MemHandle : public BAMHandle {
 public:
  MemHandle(const std::string& path, const std::vector<std::pair<std::string, uint32_t>>& contigs,
            const std::vector<std::string>& rgIds, const std::vector<Rec>& recs,
            const std::string& type = "MEM")
      : BAMHandle(path, type) {
    std::string text = "@HD\tVN:1.6\tSO:coordinate\n";
    for (const auto& c : contigs) {
      text += "@SQ\tSN:" + c.first + "\tLN:" + std::to_string(c.second) + "\n";
    }
    for (const std::string& id : rgIds) text += "@RG\tID:" + id + "\tSM:s\tPL:ILLUMINA\n";
    auto* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
    h->text = strdup(text.c_str());
    h->textLen = static_cast<int32_t>(text.size());
    h->nTargets = static_cast<int32_t>(contigs.size());
    h->targetName = static_cast<char**>(calloc(contigs.size() + 1, sizeof(char*)));
    h->targetLen = static_cast<uint32_t*>(calloc(contigs.size() + 1, sizeof(uint32_t)));
    for (size_t k = 0; k < contigs.size(); ++k) {
      h->targetName[k] = strdup(contigs[k].first.c_str());
      h->targetLen[k] = contigs[k].second;
    }
    header = h;
    for (const Rec& r : recs) records.push_back(makeRecord(r));
  }
  ~MemHandle() override {
    for (BamRecord* r : records) bam_record_free(r);
    bam_header_destroy(header);
    free(header);
  }

  int open(const char*) override { return 0; }
  int close() override { return 0; }
  std::unique_ptr<BAMHandle> clone() override { return nullptr; }
  void setThreadPool(thread_coop*, BlockCallback, void*) override {}
  int readHeader() override { return 0; }
  int writeHeader() override { return -1; }
  int skipHeader() override { return -1; }
  int seekUnmapped() override { return -1; }
  int readRecord(BamRecord**) override { return 0; }
  int writeRecord(const BamRecord*) override { return -1; }
  int64_t tell() override { return 0; }
  int flush() override { return 0; }
  int eofMarkerSize() override { return 28; }
  std::string indexExtension() override { return ".bai"; }
  int64_t readCount() override { return static_cast<int64_t>(records.size()); }

  std::vector<BamRecord*> records;
  std::vector<FetchCall> fetches;
};

class MemFetchState : public BAMHandle::FetchState {
 public:
  explicit MemFetchState(BAMHandle* h) : FetchState(h) {}
  static std::unique_ptr<BAMHandle::FetchState> create(BAMHandle* h) {
    return std::make_unique<MemFetchState>(h);
  }

  void fetch(int32_t t, int32_t s, int32_t e, int32_t m) override {
    mem()->fetches.push_back({t, s, e, m});
    if (t < 0) {
      if (tid >= 0) {  // move once to the reads without coordinates, then keep the place
        cur_ = 0;
        while (cur_ < mem()->records.size() && mem()->records[cur_]->tid >= 0) ++cur_;
        if (!readNext()) release();
      }
      tid = t;
      return;
    }
    tid = t;
    start = s;
    end = e;
    minStart = m;
    cur_ = 0;
    if (!next()) release();
  }
  bool next() override {
    for (; cur_ < mem()->records.size(); ++cur_) {
      const BamRecord* r = mem()->records[cur_];
      if (r->tid != tid || r->pos >= end) continue;
      // As an index finds records: an unmapped read at its one base.
      if (bam_index_end(r) <= start || r->pos < minStart) continue;
      take(r);
      ++cur_;
      return true;
    }
    return false;
  }
  bool readNext() override {
    if (cur_ >= mem()->records.size()) return false;
    take(mem()->records[cur_++]);
    return true;
  }

 private:
  MemHandle* mem() { return static_cast<MemHandle*>(handle); }
  void take(const BamRecord* r) {
    if (!record) record = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
    bam_record_copy(record, r);
  }
  size_t cur_ = 0;
};

void registerMemType() {
  static bool done = [] {
    fetchStateFactories()["MEM"] = &MemFetchState::create;
    return true;
  }();
  (void)done;
}

const std::vector<std::pair<std::string, uint32_t>> kChr123 = {
    {"chr1", 100000}, {"chr2", 50000}, {"chr3", 20000}};

std::vector<Read*> servedReads(ReadCache& cache, Locus start, Locus end, int mask = 0) {
  std::list<Read*> out;
  cache.getReads(start, end, mask, out);
  return {out.begin(), out.end()};
}

std::vector<std::string> names(const std::vector<Read*>& reads) {
  std::vector<std::string> v;
  for (const Read* r : reads) v.push_back(r->name);
  return v;
}

const char* readGroupId(const Read* r) {
  const auto* b = dynamic_cast<const BAMRead*>(r);
  return b && b->readGroup ? b->readGroup->id : "";
}

// The merged order on the fields a read carries: position, forward before reverse, name, flag,
// mapping quality, mate tid (unsigned), mate position, template length. Negative, 0, positive.
int mergedOrder(const Read* a, const Read* b) {
  if (a->pos != b->pos) return a->pos < b->pos ? -1 : 1;
  int ra = (a->flag & 0x10) != 0, rb = (b->flag & 0x10) != 0;
  if (ra != rb) return ra - rb;
  if (int c = strcmp(a->name, b->name)) return c;
  if (a->flag != b->flag) return a->flag - b->flag;
  if (a->mapq != b->mapq) return a->mapq - b->mapq;
  if (a->mtid != b->mtid) return uint32_t(a->mtid) < uint32_t(b->mtid) ? -1 : 1;
  if (a->mpos != b->mpos) return a->mpos < b->mpos ? -1 : 1;
  return a->isize < b->isize ? -1 : a->isize > b->isize ? 1 : 0;
}

void expectMergedOrder(const std::vector<Read*>& reads, const std::string& where) {
  for (size_t i = 1; i < reads.size(); ++i) {
    ASSERT_LE(mergedOrder(reads[i - 1], reads[i]), 0)
        << where << ": " << reads[i - 1]->name << " before " << reads[i]->name;
  }
}

// ---- the walker's use of the cache over real, indexed BAM files ----

std::string samplePath() { return std::string(KORV_TEST_DATA) + "/sample.bam"; }

// sample.bam split by read group into two indexed inputs, made once for the suite.
class SplitInputs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    for (const char* rg : {"rg1", "rg2"}) {
      std::string out = dir_->file(std::string(rg) + ".bam");
      testutil::RunResult r = testutil::run("samtools view -b -r " + std::string(rg) + " -o '" +
                                            out + "' '" + samplePath() + "' && samtools index '" +
                                            out + "'");
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    for (const char* rg : {"rg1", "rg2"}) {
      owned_.push_back(BAMHandle::create(dir_->file(std::string(rg) + ".bam").c_str(), nullptr,
                                         true));
      handles_.push_back(owned_.back().get());
    }
  }

  // Lines of `samtools view` on the original file, reduced to "name flag".
  static std::vector<std::string> samtoolsKeys(const std::string& region) {
    testutil::RunResult r =
        testutil::run("samtools view '" + samplePath() + "' '" + region + "' | cut -f1,2");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> keys;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      std::replace(line.begin(), line.end(), '\t', ' ');
      keys.push_back(line);
    }
    return keys;
  }
  static uint64_t samtoolsCount(const std::string& args) {
    testutil::RunResult r = testutil::run("samtools view -c " + args);
    EXPECT_EQ(r.status, 0) << r.err;
    return std::stoull(r.out);
  }

  static testutil::TempDir* dir_;
  std::vector<std::unique_ptr<BAMHandle>> owned_;
  std::vector<BAMHandle*> handles_;
};

testutil::TempDir* SplitInputs::dir_ = nullptr;

std::string key(const Read* r) { return std::string(r->name) + " " + std::to_string(r->flag); }

TEST_F(SplitInputs, WalkingEveryContigServesEachWindowTheOriginalsReadsOnceInMergedOrder) {
  ReadCache cache(handles_);
  const MergedHeader& h = cache.header;
  ASSERT_EQ(h.contigs.size(), 3u);
  // Read groups by input: input 0 holds rg1's reads, input 1 rg2's.
  const int32_t rgIndex[2] = {h.inputReadGroups[0].at("rg1"), h.inputReadGroups[1].at("rg2")};
  const uint32_t kWindow = 10000, kStep = 1000;

  for (int32_t c = 0; c < static_cast<int32_t>(h.contigs.size()); ++c) {
    const std::string name = h.contigs[c].name;
    const Contig* contig = cache.setContig(name.c_str());
    ASSERT_EQ(contig, &h.contigs[c]);
    ASSERT_EQ(cache.contig(), c);
    uint64_t loadedBefore = cache.readsLoaded;
    std::set<std::string> contigKeys;

    for (uint32_t ws = 0; ws < contig->length; ws += kWindow) {
      uint32_t we = std::min(ws + kWindow, contig->length);
      const std::string where = name + ":" + std::to_string(ws + 1) + "-" + std::to_string(we);
      // The engine keeps its window from the window start on, as an engine that needs the whole
      // shard does; the walker then asks the cache for [window start, step end) at every step.
      std::vector<Read*> window;
      std::unordered_set<const Read*> seen;
      for (uint32_t p = ws; p < we; p += kStep) {
        uint32_t stepEnd = std::min(p + kStep, we);
        cache.advance(ws, stepEnd);
        std::vector<Read*> step = servedReads(cache, p, stepEnd);
        expectMergedOrder(step, where);
        for (Read* r : step) {
          if (seen.insert(r).second) window.push_back(r);
        }
      }
      expectMergedOrder(window, where);

      std::vector<std::string> got;
      for (const Read* r : window) {
        got.push_back(key(r));
        contigKeys.insert(key(r));
        EXPECT_EQ(r->tid, c) << where << " " << key(r);
        EXPECT_EQ(r->mtid, c) << where << " " << key(r);  // every mate lies on the same contig
        const auto* b = dynamic_cast<const BAMRead*>(r);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(b->readGroup, nullptr);
        const char* tag = bam_aux_to_string(bam_aux_find(&b->record, "RG"));
        ASSERT_NE(tag, nullptr);
        EXPECT_STREQ(b->readGroup->id, tag);
        EXPECT_EQ(b->readGroup, &h.readGroups[rgIndex[strcmp(tag, "rg1") == 0 ? 0 : 1]]);
      }
      EXPECT_EQ(window.size(), samtoolsCount("'" + samplePath() + "' '" + where + "'")) << where;
      std::vector<std::string> want = samtoolsKeys(where);
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << where;
      // Reads are served once: no two distinct objects for one record.
      EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << where;
    }
    // Walking forward loads every read of the contig exactly once.
    uint64_t contigCount = samtoolsCount("'" + samplePath() + "' '" + name + "'");
    EXPECT_EQ(cache.readsLoaded - loadedBefore, contigCount) << name;
    EXPECT_EQ(contigKeys.size(), contigCount) << name;
  }
  EXPECT_EQ(cache.readCount(), samtoolsCount("'" + samplePath() + "'"));
}

TEST_F(SplitInputs, UnmappedBatchesDeliverEveryReadWithoutCoordinatesOnce) {
  const uint64_t unmapped = samtoolsCount("'" + samplePath() + "' '*'");
  ASSERT_EQ(unmapped, 80u);
  for (int batch : {100000, 80, 7, 1}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    // The cursors keep their place across batches, so each cache starts from fresh handles.
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> handles;
    for (BAMHandle* h : handles_) {
      owned.push_back(BAMHandle::create(h->path.c_str(), nullptr, true));
      handles.push_back(owned.back().get());
    }
    ReadCache cache(handles);
    EXPECT_EQ(cache.setContig("NO_COOR"), nullptr);
    EXPECT_EQ(cache.contig(), -1);
    std::set<std::string> keys;
    uint64_t total = 0;
    int batches = 0;
    for (int n; (n = cache.fetchUnmapped(batch)) != 0; ++batches) {
      ASSERT_LE(n, batch);
      ASSERT_LT(batches, 1000);
      std::list<Read*> all;
      cache.getAllReads(0, all);
      ASSERT_EQ(all.size(), static_cast<size_t>(n));
      std::vector<Read*> v(all.begin(), all.end());
      expectMergedOrder(v, "unmapped batch");
      for (const Read* r : v) {
        EXPECT_EQ(r->tid, -1);
        EXPECT_TRUE(r->flag & 0x4);
        keys.insert(key(r));
      }
      total += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(total, unmapped);
    EXPECT_EQ(keys.size(), unmapped);  // never a read twice
    EXPECT_EQ(cache.fetchUnmapped(batch), 0);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.readsLoaded, unmapped);
  }
}

// ---- pieces of a shard: the index is asked once a piece, and the pieces of a file meet ----

// sample.bam as htslib writes it, and the same data in bgzip's blocks of 64 KB, where records run
// across blocks and a record may start exactly where a block does; each with its samtools index.
class ShardPieces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    const std::string spanned = dir_->file("spanned.bam");
    testutil::RunResult r = testutil::run("gzip -dc '" + samplePath() + "' | bgzip -c > '" + spanned +
                                          "' && samtools index '" + spanned + "'");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::vector<std::string> inputs() { return {samplePath(), dir_->file("spanned.bam")}; }

  // Walks every contig in shards of `shardSize` and steps of `step`, as the walker does, handing
  // the shards in turn to `caches` (one per walker thread), then the reads without coordinates.
  // Returns the reads loaded, one key per read.
  static std::multiset<std::string> walk(const std::vector<ReadCache*>& caches, uint32_t shardSize, uint32_t step) {
    std::multiset<std::string> loaded;
    auto take = [&](ReadCache* cache) {
      std::list<Read*> all;
      cache->getAllReads(0, all);
      for (const Read* r : all) loaded.insert(key(r) + " " + std::to_string(r->pos));
    };
    size_t turn = 0;
    const std::vector<Contig>& contigs = caches[0]->header.contigs;
    for (const Contig& contig : contigs) {
      for (uint32_t s = 0; s < contig.length; s += shardSize, ++turn) {
        ReadCache* cache = caches[turn % caches.size()];
        const uint32_t e = std::min(s + shardSize, contig.length);
        const Contig* c = cache->setContig(contig.name);
        EXPECT_NE(c, nullptr);
        pieceledger::enter(contig.name, s, e, e >= contig.length);
        for (uint32_t p = s; p < e; p += step) {
          cache->advance(p, std::min(p + step, e));
          // Only the reads that start in the step, so that each is taken once.
          std::list<Read*> got;
          cache->getReads(p, std::min(p + step, e), 0, got);
          for (const Read* r : got) {
            if (r->pos >= p && r->pos < std::min(p + step, e))
              loaded.insert(key(r) + " " + std::to_string(r->pos));
          }
        }
        if (e >= contig.length) {
          cache->advance(e, std::numeric_limits<uint32_t>::max());
          std::list<Read*> past;
          cache->getReads(e, std::numeric_limits<uint32_t>::max(), 0, past);
          for (const Read* r : past) {
            if (r->pos >= e) loaded.insert(key(r) + " " + std::to_string(r->pos));
          }
        }
        pieceledger::leave();
      }
    }
    ReadCache* cache = caches[turn % caches.size()];
    cache->setContig("NO_COOR");
    pieceledger::enter("NO_COOR", 0, 0, true);
    while (cache->fetchUnmapped(30) != 0) take(cache);
    pieceledger::leave();
    return loaded;
  }

  static testutil::TempDir* dir_;
};

testutil::TempDir* ShardPieces::dir_ = nullptr;

TEST_F(ShardPieces, PiecesOfAValidIndexMeetForAnyShardsStepsAndWalkers) {
  const uint64_t total = 6254;
  for (const std::string& path : inputs()) {
    for (uint32_t shardSize : {1000u, 5000u, 16384u, 70000u}) {
      for (size_t walkers : {1u, 3u}) {
        SCOPED_TRACE(path + ", shards of " + std::to_string(shardSize) + ", " + std::to_string(walkers) + " walkers");
        std::unique_ptr<BAMHandle> origin = BAMHandle::create(path.c_str(), nullptr, true);
        ASSERT_NE(origin->ledger, nullptr);
        std::vector<std::unique_ptr<BAMHandle>> clones;
        std::vector<std::unique_ptr<ReadCache>> caches;
        std::vector<ReadCache*> raw;
        for (size_t w = 0; w < walkers; ++w) {
          clones.push_back(origin->clone());
          EXPECT_EQ(clones.back()->ledger, origin->ledger);
          caches.push_back(std::make_unique<ReadCache>(std::vector<BAMHandle*>{clones.back().get()}));
          raw.push_back(caches.back().get());
        }
        const std::multiset<std::string> loaded = walk(raw, shardSize, shardSize > 5000 ? 1000 : 300);
        EXPECT_EQ(loaded.size(), total);
        EXPECT_EQ(std::set<std::string>(loaded.begin(), loaded.end()).size(), total);
        EXPECT_EQ(origin->ledger->check(), "");
      }
    }
  }
}

TEST_F(ShardPieces, AnIndexThatLeadsAShardPastRecordsIsRefusedAfterTheWalk) {
  for (const std::string& path : inputs()) {
    SCOPED_TRACE(path);
    std::unique_ptr<BAMHandle> h = BAMHandle::create(path.c_str(), nullptr, true);
    // The linear entry of chr1's third 16 kb window moved on to the fourth's (the bins of the
    // window moved with it): a shard that starts there is led past the reads that reach into it.
    auto* bai = dynamic_cast<BamIndex*>(h->index);
    ASSERT_NE(bai, nullptr);
    ASSERT_GE(bai->linear[0].size(), 4u);
    bai->linear[0][2] = bai->linear[0][3];
    for (auto& [bin, chunks] : bai->bins[0]) {
      if (bin == 4683 || bin == 585) {
        for (BamChunk& c : chunks) c.begin = std::max(c.begin, bai->linear[0][3]);
      }
    }
    ReadCache cache({h.get()});
    walk({&cache}, 16384, 1000);
    const std::string why = h->ledger->check();
    EXPECT_NE(why.find("Index file " + bai->file + " does not lead to every record of data file " + path +
                       ": it leads the reading of chr1:32769-49152 to offset "),
              std::string::npos)
        << why;
  }
}

TEST_F(ShardPieces, APieceReadsOnAndGoesBackToItsOwnStartWithoutAskingTheIndexAgain) {
  std::unique_ptr<BAMHandle> h = BAMHandle::create(samplePath().c_str(), nullptr, true);
  auto* bai = dynamic_cast<BamIndex*>(h->index);
  ASSERT_NE(bai, nullptr);
  auto keys = [](ReadCache& cache, uint32_t from, uint32_t to) {
    std::vector<std::string> got;
    for (const Read* r : servedReads(cache, from, to)) {
      if (r->pos >= from) got.push_back(key(r));
    }
    std::sort(got.begin(), got.end());
    return got;
  };
  auto samtools = [](const std::string& region) {
    std::vector<std::string> want;
    testutil::RunResult r = testutil::run("samtools view '" + samplePath() + "' " + region + " | awk '$4 >= " +
                                          region.substr(region.find(':') + 1, region.find('-') - region.find(':') - 1) +
                                          " { print $1, $2 }'");
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) want.push_back(line);
    std::sort(want.begin(), want.end());
    return want;
  };

  ReadCache cache({h.get()});
  ASSERT_NE(cache.setContig("chr1"), nullptr);
  pieceledger::enter("chr1", 20000, 50000, false);
  cache.advance(20000, 21000);
  // From here on the index lists nothing for chr1: what the piece reads comes from the file.
  const BamIndex::BinMap bins = bai->bins[0];
  const std::vector<uint64_t> linear = bai->linear[0];
  bai->bins[0].clear();
  bai->linear[0].clear();
  cache.advance(30000, 45000);  // a gap: read on past it
  EXPECT_EQ(keys(cache, 30000, 45000), samtools("chr1:30001-45000"));
  cache.advance(25000, 50000);  // back: from the piece's own first place
  EXPECT_EQ(keys(cache, 25000, 50000), samtools("chr1:25001-50000"));
  pieceledger::leave();
  // A shard of its own asks the index, which now lists nothing.
  pieceledger::enter("chr1", 50000, 60000, true);
  cache.advance(50000, 60000);
  EXPECT_EQ(keys(cache, 50000, 60000), std::vector<std::string>{});
  EXPECT_NE(samtools("chr1:50001-60000"), std::vector<std::string>{});
  pieceledger::leave();
  bai->bins[0] = bins;
  bai->linear[0] = linear;
}

// ---- exact behaviour over in-memory inputs ----

TEST(ReadCacheLoad, WindowsLoadAheadContinueAndRestartWhenGoingBack) {
  registerMemType();
  std::vector<Rec> recs;
  for (int p = 0; p < 40000; p += 500) {
    recs.push_back({strdup(("r" + std::to_string(p)).c_str()), 0, 0, p, "100M", 60, -1, -1, 0,
                    "rg1"});
  }
  MemHandle in("mem0", kChr123, {"rg1"}, recs);
  for (Rec& r : recs) free(const_cast<char*>(r.name));
  ReadCache cache({&in});

  std::list<Read*> sentinel{nullptr};
  EXPECT_EQ(cache.getReads(0, 1000, 0, sentinel), 0u);  // nothing loaded yet
  EXPECT_EQ(sentinel.size(), 1u);

  ASSERT_NE(cache.setContig("chr1"), nullptr);
  struct Step {
    Locus start, end;
    std::vector<FetchCall> newFetches;
    uint32_t windowStart, loadedEnd;
  };
  const Step steps[] = {
      {1000, 2000, {{0, 1000, 4096, 0}}, 1000, 4096},
      {2000, 3000, {}, 2000, 4096},
      {5000, 6000, {{0, 5000, 8192, 4096}}, 5000, 8192},
      // Going back discards the window and loads again from scratch.
      {500, 600, {{0, 500, 4096, 0}}, 500, 4096},
      // A step that reaches far ahead loads from where the last load ended up to its own end.
      {600, 50000, {{0, 4096, 50000, 4096}}, 600, 50000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE("advance(" + std::to_string(s.start) + ", " + std::to_string(s.end) + ")");
    size_t before = in.fetches.size();
    cache.advance(s.start, s.end);
    std::vector<FetchCall> calls(in.fetches.begin() + static_cast<long>(before), in.fetches.end());
    EXPECT_EQ(calls, s.newFetches);
    EXPECT_EQ(cache.windowStart(), s.windowStart);
    EXPECT_EQ(cache.loadedEnd(), s.loadedEnd);
  }
  // After going back to 500 the reads of [500, 50000) are there once each.
  std::vector<Read*> got = servedReads(cache, 600, 50000);
  // r0 was never loaded and r500 ends at the window start.
  EXPECT_EQ(got.size(), recs.size() - 2);
  std::set<std::string> distinct;
  for (const Read* r : got) distinct.insert(r->name);
  EXPECT_EQ(distinct.size(), got.size());

  // A contig without any input fetches nothing; the one input lacks it only when absent.
  MemHandle partial("mem1", {{"chr2", 50000}}, {"rg1"}, {});
  MemHandle full("mem2", kChr123, {"rg1"}, {});
  ReadCache two({&partial, &full});
  ASSERT_NE(two.setContig("chr1"), nullptr);
  two.advance(0, 100);
  EXPECT_TRUE(partial.fetches.empty());
  EXPECT_EQ(full.fetches, (std::vector<FetchCall>{{0, 0, 4096, 0}}));
}

// Every shard's first advance reaches every input, so that each input begins its piece of the shard
// there; where the window kept from the shard before serves the advance, the fetch asks for nothing
// that is not loaded already (its window ends where its minimum start lies).
TEST(ReadCacheLoad, EachShardsFirstAdvanceReachesEveryInput) {
  registerMemType();
  std::vector<Rec> recs;
  for (int p = 0; p < 20000; p += 500) {
    recs.push_back({strdup(("r" + std::to_string(p)).c_str()), 0, 0, p, "100M", 60, -1, -1, 0, "rg1"});
  }
  MemHandle in("mem0", kChr123, {"rg1"}, recs);
  for (Rec& r : recs) free(const_cast<char*>(r.name));
  ReadCache cache({&in});
  ASSERT_NE(cache.setContig("chr1"), nullptr);
  const struct Step {
    int shard;  // a new shard of chr1 from this start; -1: the same shard; -2: outside any shard
    Locus start, end;
    std::vector<FetchCall> newFetches;
  } steps[] = {
      {0, 0, 1000, {{0, 0, 4096, 0}}},
      {-1, 1000, 2000, {}},
      {2000, 2000, 3000, {{0, 2000, 4096, 4096}}},
      {-1, 3000, 3500, {}},
      {-1, 3500, 5000, {{0, 4096, 8192, 4096}}},
      {-2, 5000, 6000, {}},
      {6000, 6000, 6500, {{0, 6000, 8192, 8192}}},
  };
  size_t served = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("advance(" + std::to_string(s.start) + ", " + std::to_string(s.end) + ")");
    if (s.shard >= 0) pieceledger::enter("chr1", static_cast<uint32_t>(s.shard), 100000, true);
    if (s.shard == -2) pieceledger::leave();
    const size_t before = in.fetches.size();
    cache.advance(s.start, s.end);
    EXPECT_EQ(std::vector<FetchCall>(in.fetches.begin() + static_cast<long>(before), in.fetches.end()), s.newFetches);
    served = cache.readsLoaded;
  }
  pieceledger::leave();
  EXPECT_EQ(served, 17u) << "no read is loaded twice";  // r0 .. r8000
}

TEST(ReadCacheLoad, InputsMergeInRecordOrderWithTiesToTheLowerInput) {
  registerMemType();
  // The same record in both inputs, told apart by the read group each input gives it.
  MemHandle a("memA", kChr123, {"rg1", "rg2"},
              {{"same", 0, 0, 100, "50M", 60, -1, -1, 0, "rg1"},
               {"c", 0, 0, 300, "50M", 60, -1, -1, 0, "rg1"},
               {"rev", 16, 0, 400, "50M", 60, -1, -1, 0, "rg1"},
               {"b", 0, 0, 500, "50M", 60, -1, -1, 0, "rg1"},
               {"m", 0, 0, 600, "50M", 30, -1, -1, 0, "rg1"}});
  MemHandle b("memB", kChr123, {"rg1", "rg2"},
              {{"same", 0, 0, 100, "50M", 60, -1, -1, 0, "rg2"},
               {"mid", 0, 0, 200, "50M", 60, -1, -1, 0, "rg2"},
               {"zfwd", 0, 0, 400, "50M", 60, -1, -1, 0, "rg2"},
               {"a", 0, 0, 500, "50M", 60, -1, -1, 0, "rg2"},
               {"m", 0, 0, 600, "50M", 20, -1, -1, 0, "rg2"}});
  // An input of a type without a cursor contributes nothing and breaks nothing.
  MemHandle none("memNone", kChr123, {"rg1"}, {{"x", 0, 0, 100, "50M", 60, -1, -1, 0, "rg1"}},
                 "NOSUCHTYPE");
  ReadCache cache({&a, &b, &none});
  ASSERT_NE(cache.setContig("chr1"), nullptr);
  cache.advance(0, 1000);
  std::vector<Read*> got = servedReads(cache, 0, 1000);
  EXPECT_EQ(names(got),
            (std::vector<std::string>{"same", "same", "mid", "c", "zfwd", "rev", "a", "b", "m",
                                      "m"}));
  ASSERT_EQ(got.size(), 10u);
  EXPECT_STREQ(readGroupId(got[0]), "rg1");
  EXPECT_STREQ(readGroupId(got[1]), "rg2");
  EXPECT_EQ(got[8]->mapq, 20);  // lower mapping quality first
  EXPECT_EQ(cache.readCount(), 10u + 1u);
}

TEST(ReadCacheLoad, MateReferencesMoveToTheMergedContigNumbers) {
  registerMemType();
  // Input 1 lists chr2 before chr1, so its reference ids differ from the merged ones.
  MemHandle first("memFirst", kChr123, {"rg1"}, {});
  MemHandle second("memSecond", {{"chr2", 50000}, {"chr1", 100000}}, {"rg1"},
                   {{"sameRef", 0x1, 1, 100, "50M", 60, 1, 300, 250, "rg1"},
                    {"mateChr2", 0x1, 1, 110, "50M", 60, 0, 300, 0, "rg1"},
                    {"mateBeyond", 0x1, 1, 120, "50M", 60, 7, 300, 0, "rg1"},
                    {"mateNegative", 0x1, 1, 130, "50M", 60, -5, 300, 0, "rg1"},
                    {"noMate", 0, 1, 140, "50M", 60, -1, -1, 0, "rg1"}});
  ReadCache cache({&first, &second});
  ASSERT_NE(cache.setContig("chr1"), nullptr);
  ASSERT_EQ(cache.contig(), 0);
  cache.advance(0, 1000);
  struct Want {
    const char* name;
    int32_t mtid;
    uint16_t flag;
  };
  const Want want[] = {{"sameRef", 0, 0x1},
                       {"mateChr2", 1, 0x1},
                       {"mateBeyond", -1, 0x1 | 0x8},
                       {"mateNegative", -1, 0x1 | 0x8},
                       {"noMate", -1, 0}};
  std::vector<Read*> got = servedReads(cache, 0, 1000);
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_STREQ(got[i]->name, want[i].name);
    EXPECT_EQ(got[i]->tid, 0);
    EXPECT_EQ(got[i]->mtid, want[i].mtid);
    EXPECT_EQ(got[i]->flag, want[i].flag);
  }
}

TEST(ReadCacheLoad, MasksFilterWithoutEvictingAndEvictionFollowsTheWindowStart) {
  registerMemType();
  MemHandle in("mem", kChr123, {"rg1"},
               {{"dup", 0x400, 0, 100, "50M", 60, -1, -1, 0, "rg1"},
                {"plain", 0, 0, 120, "50M", 60, -1, -1, 0, "rg1"},
                {"mapq0", 0, 0, 130, "50M", 0, -1, -1, 0, "rg1"},
                {"clipOnly", 0, 0, 200, "5S", 60, -1, -1, 0, "rg1"}});
  ReadCache cache({&in});
  ASSERT_NE(cache.setContig("chr1"), nullptr);
  cache.advance(100, 300);
  ASSERT_EQ(cache.size(), 4u);

  struct Query {
    Locus start, end;
    int mask;
    std::vector<std::string> want;
  };
  const Query queries[] = {
      {100, 300, 0, {"dup", "plain", "mapq0", "clipOnly"}},
      {100, 300, 0x400, {"plain", "mapq0", "clipOnly"}},
      {100, 300, 0x80000, {"dup", "plain", "clipOnly"}},
      // A read that ends where it starts covers its one base.
      {200, 201, 0, {"clipOnly"}},
      {180, 200, 0, {}},
      {150, 160, 0, {"plain", "mapq0"}},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(std::to_string(q.start) + "-" + std::to_string(q.end) + " mask " +
                 std::to_string(q.mask));
    EXPECT_EQ(names(servedReads(cache, q.start, q.end, q.mask)), q.want);
    EXPECT_EQ(cache.size(), 4u);  // masks never evict
  }

  // getReads appends and returns the size of the whole list.
  std::list<Read*> out{nullptr, nullptr};
  EXPECT_EQ(cache.getReads(100, 300, 0x400, out), 5u);

  // The window start passes the duplicate: the next getReads deletes it.
  cache.advance(160, 300);
  EXPECT_EQ(cache.size(), 4u);  // eviction waits for getReads
  EXPECT_EQ(names(servedReads(cache, 160, 300)),
            (std::vector<std::string>{"plain", "mapq0", "clipOnly"}));
  EXPECT_EQ(cache.size(), 3u);
  // At 201 the one-base read is gone as well; at 180 nothing is left to return.
  cache.advance(201, 300);
  EXPECT_EQ(names(servedReads(cache, 201, 300)), std::vector<std::string>{});
  EXPECT_EQ(cache.size(), 0u);
  // A query that lies before the window returns nothing.
  EXPECT_EQ(servedReads(cache, 0, 201).size(), 0u);

  // Without recalibration tables no BI/BD tags are added.
  cache.advance(500, 600);
  cache.advance(0, 300);
  std::list<Read*> all;
  cache.getAllReads(0, all);
  ASSERT_EQ(all.size(), 4u);
  for (const Read* r : all) {
    const auto* b = static_cast<const BAMRead*>(r);
    EXPECT_EQ(bam_aux_find(&b->record, "BI"), nullptr);
    EXPECT_EQ(bam_aux_find(&b->record, "BD"), nullptr);
  }
  all.clear();
  cache.getAllReads(0x400 | 0x80000, all);
  EXPECT_EQ(all.size(), 2u);
}

// An unmapped read that keeps a CIGAR is handed to the windows of its one base only, as the index
// finds it, whether the window was loaded fresh or kept from windows before it; nor does the
// stretch its CIGAR spells end a look for a stretch without reads.
TEST(ReadCacheLoad, AnUnmappedReadReachesTheWindowsOfItsOneBaseHoweverItWasLoaded) {
  registerMemType();
  const std::vector<Rec> recs = {{"m", 0x1, 0, 100, "50M", 60, 0, 150, 151, "rg1"},
                                 {"u", 0x1 | 0x4, 0, 150, "101M", 0, 0, 100, 0, "rg1"},
                                 {"late", 0, 0, 10000, "50M", 60, -1, -1, 0, "rg1"}};
  const struct Window {
    Locus start, end;
    std::vector<std::string> want;
  } windows[] = {
      {150, 151, {"u"}}, {140, 160, {"m", "u"}}, {151, 200, {}}, {200, 260, {}}, {160, 20000, {"late"}},
  };
  MemHandle kept("kept", kChr123, {"rg1"}, recs);
  ReadCache walked({&kept});
  ASSERT_NE(walked.setContig("chr1"), nullptr);
  walked.advance(0, 20000);  // every read loaded; the window start stays at 0, so none is evicted
  ASSERT_EQ(walked.size(), 3u);
  for (const Window& w : windows) {
    SCOPED_TRACE(std::to_string(w.start) + "-" + std::to_string(w.end));
    MemHandle in("fresh", kChr123, {"rg1"}, recs);
    ReadCache fresh({&in});
    ASSERT_NE(fresh.setContig("chr1"), nullptr);
    fresh.advance(w.start, w.end);
    EXPECT_EQ(names(servedReads(fresh, w.start, w.end)), w.want);
    EXPECT_EQ(names(servedReads(walked, w.start, w.end)), w.want);
  }
  MemHandle in("empty", kChr123, {"rg1"}, recs);
  ReadCache cache({&in});
  ASSERT_NE(cache.setContig("chr1"), nullptr);
  EXPECT_EQ(cache.emptyUntil(150, 100000), 150u);  // loads u, which covers 150
  EXPECT_EQ(cache.emptyUntil(151, 100000), 10000u);
}

TEST(ReadCacheLoad, ContigSelectionKeepsOrClearsTheWindow) {
  registerMemType();
  MemHandle in("mem", kChr123, {"rg1"},
               {{"a", 0, 0, 100, "50M", 60, -1, -1, 0, "rg1"},
                {"b", 0, 1, 100, "50M", 60, -1, -1, 0, "rg1"}});
  ReadCache cache({&in});
  for (const char* name : {static_cast<const char*>(nullptr), "NO_COOR", "chrX"}) {
    EXPECT_EQ(cache.setContig(name), nullptr);
    EXPECT_EQ(cache.contig(), -1);
  }
  cache.advance(0, 1000);  // no contig: nothing to load
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(in.fetches.empty());

  const Contig* c = cache.setContig("chr1");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->name, "chr1");
  EXPECT_EQ(c->length, 100000u);
  cache.advance(0, 1000);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.setContig("chr1"), c);  // the same contig keeps the window
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.loadedEnd(), 4096u);
  ASSERT_NE(cache.setContig("chr2"), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.loadedEnd(), 0u);
  cache.advance(0, 1000);
  EXPECT_EQ(names(servedReads(cache, 0, 1000)), std::vector<std::string>{"b"});
  EXPECT_EQ(servedReads(cache, 0, 1000)[0]->tid, 1);
  EXPECT_EQ(cache.setContig("NO_COOR"), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.readsLoaded, 2u);
}

TEST(ReadCacheLoad, ReadGroupFailuresPassThroughAdvance) {
  registerMemType();
  const struct {
    const char* rg;
    const char* message;
  } cases[] = {
      {nullptr, "Read (r from mem) has no readgroup: every read must carry an RG tag naming a read group of the "
                "header; give the reads without one a read group with `samtools addreplacerg -m orphan_only -R ID -o "
                "FIXED.bam mem`"},
      {"rgX", "Read (r from mem) has a readgroup (rgX) not present in the BAM header"},
  };
  for (const auto& c : cases) {
    MemHandle in("mem", kChr123, {"rg1"}, {{"r", 0, 0, 100, "50M", 60, -1, -1, 0, c.rg}});
    ReadCache cache({&in});
    ASSERT_NE(cache.setContig("chr1"), nullptr);
    try {
      cache.advance(0, 1000);
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST(ReadCacheUnmapped, BatchesOverTwoInputsNeverRepeatAReadAndLeaveNoStaleWindow) {
  registerMemType();
  std::vector<std::string> storage;
  storage.reserve(260);
  auto unmapped = [&storage](const char* prefix, int n, const char* rg) {
    std::vector<Rec> recs;
    for (int i = 0; i < n; ++i) {
      char buf[32];
      snprintf(buf, sizeof buf, "%s%04d", prefix, i);
      storage.push_back(buf);
      recs.push_back({storage.back().c_str(), 0x4, -1, -1, "", 0, -1, -1, 0, rg});
    }
    return recs;
  };
  std::vector<Rec> recsA = {{"mapped", 0, 0, 100, "50M", 60, -1, -1, 0, "rg1"}};
  for (const Rec& r : unmapped("u", 150, "rg1")) recsA.push_back(r);
  MemHandle a("memA", kChr123, {"rg1"}, recsA);
  MemHandle b("memB", kChr123, {"rg1"}, unmapped("u", 100, "rg1"));
  ReadCache cache({&a, &b});

  // A contig selected and loaded before must not leak its number into unmapped reads, nor
  // leave its emptied range marked as loaded.
  ASSERT_NE(cache.setContig("chr1"), nullptr);
  cache.advance(0, 1000);
  ASSERT_EQ(servedReads(cache, 0, 1000).size(), 1u);

  EXPECT_EQ(cache.fetchUnmapped(0), 0);
  std::vector<int> counts;
  std::multiset<std::string> seen;
  for (int n; (n = cache.fetchUnmapped(100)) != 0 && counts.size() < 10;) {
    counts.push_back(n);
    std::list<Read*> all;
    cache.getAllReads(0, all);
    std::vector<Read*> v(all.begin(), all.end());
    expectMergedOrder(v, "batch");
    for (const Read* r : v) {
      EXPECT_EQ(r->tid, -1);
      seen.insert(std::string(r->name) + readGroupId(r));
    }
  }
  EXPECT_EQ(counts, (std::vector<int>{100, 100, 50}));
  EXPECT_EQ(cache.fetchUnmapped(100), 0);
  // Each name occurs once per input that has it: 100 names twice, 50 once.
  EXPECT_EQ(seen.size(), 250u);
  for (int i = 0; i < 150; ++i) {
    char buf[32];
    snprintf(buf, sizeof buf, "u%04drg1", i);
    EXPECT_EQ(seen.count(buf), i < 100 ? 2u : 1u) << buf;
  }

  // Back on the contig, the window loads again.
  cache.advance(0, 1000);
  EXPECT_EQ(names(servedReads(cache, 0, 1000)), std::vector<std::string>{"mapped"});
  EXPECT_EQ(cache.readsLoaded, 1u + 250u + 1u);
}

}  // namespace
