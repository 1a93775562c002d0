// Dedup's options and settings, its libraries, and its engine stepping through shards: which
// region each step decides, which reads each step writes, and what it writes.
#include "algo/readproc/dedup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "algo/readproc/dedupengine.h"
#include "base/runoutputs.h"
#include "readdata/bamhandle.h"
#include "readdata/bamrecord.h"
#include "readdata/intervallist.h"
#include "readdata/readcache.h"
#include "testutil.h"

namespace {

void shell(const std::string& cmd) {
  auto r = testutil::run(cmd);
  ASSERT_EQ(r.status, 0) << cmd << "\n" << r.err;
}

// A sorted, indexed BAM from SAM records (header lines included) and a score file with one
// record far from every read, both in `dir`.
struct Inputs {
  Inputs(const testutil::TempDir& dir, const std::string& sam) {
    bam = dir.file("in.bam");
    score = dir.file("score.txt.gz");
    FILE* f = fopen(dir.file("in.sam").c_str(), "w");
    fputs(sam.c_str(), f);
    fclose(f);
    shell("samtools sort -o " + bam + " " + dir.file("in.sam") + " && samtools index " + bam);
    shell("printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=20000>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n"
          "chr1\\t19000\\t*\\t*\\t*\\t*\\t*\\t1;2;3;4;5;far\\n' | bgzip > " + score + " && tabix -p vcf " + score);
  }
  std::string bam, score;
};

// The driver's context over one BAM.
struct RunContext {
  explicit RunContext(const std::string& bam) {
    handle = BAMHandle::create(bam.c_str(), nullptr, true);
    cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{handle.get()});
    ctx.mode = kModeTraversal;
    ctx.readCache = cache.get();
  }
  std::unique_ptr<BAMHandle> handle;
  std::unique_ptr<ReadCache> cache;
  AlgoContext ctx;
};

std::unique_ptr<Dedup> build(AlgoContext& ctx, std::vector<std::string> words) {
  words.insert(words.begin(), "Dedup");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  return std::make_unique<Dedup>(&ctx, static_cast<int>(words.size()), argv.data());
}

std::string header(const std::string& readGroups = "@RG\tID:r1\tSM:s\tLB:x\n") {
  return "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:20000\n" + readGroups;
}

// A SAM record of `len` bases, all of quality q (a Phred+33 character).
std::string rec(const std::string& name, int flag, int pos, const std::string& cigar, int len, char q,
                const std::string& mate = "*\t0\t0") {
  const bool unmapped = flag & 4;
  return name + "\t" + std::to_string(flag) + "\t" + (unmapped && pos == 0 ? "*" : "chr1") + "\t" +
         std::to_string(pos) + "\t60\t" + cigar + "\t" + mate + "\t" + std::string(len, 'A') + "\t" +
         std::string(len, q) + "\tRG:Z:r1\n";
}

TEST(DedupOptions, ErrorsAreInvalidArguments) {
  testutil::TempDir dir;
  Inputs in(dir, header() + rec("a", 0, 100, "50M", 50, 'I'));
  RunContext rc(in.bam);
  AlgoContext noReads;
  noReads.mode = kModeTraversal;
  AlgoContext nonTraversal;
  struct Case {
    AlgoContext* ctx;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {&rc.ctx, {}, "Dedup: missing output file"},
      // An option outside the table is a typo or another algorithm's, never passed over.
      {&rc.ctx, {"--no_such_option", "--readahead", "7", "out.bam"}, "Dedup: unknown option --no_such_option"},
      {&rc.ctx, {"--fun", "markdup", "out.bam"}, "Dedup: unknown function markdup"},
      {&rc.ctx, {"--score_info", in.score, "a.bam", "b.bam"},
       "Dedup: extra argument after output: 'b.bam' follows the output 'a.bam'; Dedup takes one output, named last: "
       "remove the word, or give it after the option it belongs to"},
      {&rc.ctx, {"out.bam"}, "Dedup: missing score_info file"},
      {&noReads, {"--score_info", in.score, "out.bam"}, "Dedup: missing bam input"},
      {&rc.ctx, {"--merge", "m.txt", "p.txt"}, "Dedup: --merge must not have input reference or bam files"},
      {&nonTraversal, {"--merge", "m.txt"}, "Dedup: no partial files for merge"},
      // Numbers are whole and in range; a typo is never read as a prefix, 0 or the default.
      {&rc.ctx, {"--readahead", "7x", "out.bam"}, "Dedup: invalid readahead 7x (must be an integer from 0 to 1000000000)"},
      {&rc.ctx, {"--readbehind", "-3", "out.bam"}, "Dedup: invalid readbehind -3 (must be an integer from 0 to 1000000000)"},
      {&rc.ctx, {"--readahead", "4000000000", "out.bam"}, "Dedup: invalid readahead 4000000000 (must be an integer from 0 to 1000000000)"},
      {&rc.ctx, {"--pair_start_dist_thr", "-1", "out.bam"}, "Dedup: invalid pair_start_dist_thr -1 (must be an integer of at least 0)"},
      {&rc.ctx, {"--optical_dup_pix_dist", "", "out.bam"}, "Dedup: invalid optical_dup_pix_dist  (must be an integer of at least 0)"},
      {&rc.ctx, {"--clip", "2", "out.bam"}, "Dedup: invalid clip 2 (must be an integer from 0 to 1)"},
      {&rc.ctx, {"--bam_compression", "abc", "out.bam"}, "Dedup: invalid bam_compression abc (must be an integer from 0 to 9)"},
      {&rc.ctx, {"--bam_compression", "10", "out.bam"}, "Dedup: invalid bam_compression 10 (must be an integer from 0 to 9)"},
  };
  for (Case& c : cases) {
    try {
      build(*c.ctx, c.args);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Without read input outside a merge, the run is refused when it starts.
  auto d = build(nonTraversal, {"out.bam"});
  EXPECT_THROW(d->init(), std::invalid_argument);
}

TEST(DedupOptions, DerivedSettings) {
  testutil::TempDir dir;
  Inputs in(dir, header() + rec("a", 0, 100, "50M", 50, 'I'));
  RunContext rc(in.bam);
  const std::string out = dir.file("out.bam");
  struct Case {
    std::vector<std::string> args;
    int32_t readahead, readbehind, pixelDistance, fixmate, fun, clip;
  } cases[] = {
      {{}, 600, 1200, -1, 0, Dedup::kFunDedup, 1},
      {{"--readahead", "100"}, 100, 200, -1, 0, Dedup::kFunDedup, 1},
      {{"--readahead", "0", "--readbehind", "0"}, 600, 1200, -1, 0, Dedup::kFunDedup, 1},
      {{"--readahead", "100", "--readbehind", "50"}, 100, 50, -1, 0, Dedup::kFunDedup, 1},
      {{"--metrics", "m.txt"}, 600, 1200, 100, 0, Dedup::kFunDedup, 1},
      {{"--metrics", "m.txt", "--optical_dup_pix_dist", "40"}, 600, 1200, 40, 0, Dedup::kFunDedup, 1},
      {{"--fixmate", "--clip", "0"}, 600, 1200, -1, 1, Dedup::kFunDedup, 0},
      {{"--fun", "fixmate"}, 600, 1200, -1, 2, Dedup::kFunFixmate, 1},
      {{"--fun", "fixmate", "--fixmate"}, 600, 1200, -1, 3, Dedup::kFunFixmate, 1},
      {{"--readahead", "7"}, 7, 14, -1, 0, Dedup::kFunDedup, 1},
      {{"--readahead", "1000000000"}, 1000000000, 2000000000, -1, 0, Dedup::kFunDedup, 1},
  };
  for (Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--score_info", in.score, out});
    auto d = build(rc.ctx, args);
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(d->params.readahead, c.readahead);
    EXPECT_EQ(d->params.readbehind, c.readbehind);
    EXPECT_EQ(d->params.pair_start_dist_thr, 600);
    EXPECT_EQ(d->params.clip, c.clip);
    EXPECT_EQ(d->pixelDistance, c.pixelDistance);
    EXPECT_EQ(d->fixmate, c.fixmate);
    EXPECT_EQ(d->fun, c.fun);
    EXPECT_EQ(d->output.name(), out);
  }
}

TEST(DedupOptions, ReadGroupsShareLibrariesByName) {
  testutil::TempDir dir;
  Inputs in(dir, header("@RG\tID:a1\tSM:s\tLB:x\n@RG\tID:a2\tSM:s\tLB:x\n@RG\tID:n1\tSM:s\n@RG\tID:b\tSM:s\tLB:y\n@RG\tID:n2\tSM:s\n") +
                     "a\t0\tchr1\t100\t60\t5M\t*\t0\t0\tAAAAA\tIIIII\tRG:Z:a1\n");
  RunContext rc(in.bam);
  auto d = build(rc.ctx, {"--score_info", in.score, dir.file("out.bam")});
  EXPECT_EQ(d->libraryNames, (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(d->readGroupLibrary, (std::vector<int32_t>{0, 0, 1, 2, 1}));
  EXPECT_EQ(d->totals.size(), 3u);
  EXPECT_EQ(d->optical.size(), 3u);
}

// An engine that records the regions it decides and the records it writes instead of writing
// them.
class RecordingEngine : public Dedup::Engine {
 public:
  using Dedup::Engine::Engine;
  void calc(uint32_t start, uint32_t end, const std::list<Read*>& reads) override {
    regions.emplace_back(start, end);
    Dedup::Engine::calc(start, end, reads);
  }
  void flush(const BamRecord* r) override { written.emplace_back(bam_qname(r), r->flag); }

  std::vector<std::pair<uint32_t, uint32_t>> regions;
  std::vector<std::pair<std::string, int>> written;  // name and flag
};

// Walks one shard as the driver's walker does, with steps of `step` bases; returns its result.
std::unique_ptr<Dedup::Result> walk(RecordingEngine& e, RunContext& rc, const Shard& shard, uint32_t step = 1000) {
  AlgoContext& ctx = rc.ctx;
  ctx.shard = shard;
  const bool noCoor = std::string(shard.contig) == "NO_COOR";
  ctx.contig = noCoor ? nullptr : rc.cache->setContig(shard.contig);
  e.begin();
  if (noCoor) {
    rc.cache->setContig(nullptr);
    while (rc.cache->fetchUnmapped(100000) != 0) e.processNoCoor();
  } else {
    uint32_t fetchStart = e.windowStart;
    const uint32_t windowEnd = std::min(e.windowEnd, ctx.contig->length);
    for (uint32_t p = shard.start; p < shard.end; p += step) {
      const uint32_t stepEnd = std::min(p + step, shard.end);
      const uint32_t limit = stepEnd != shard.end ? stepEnd : windowEnd;
      if (fetchStart < limit) rc.cache->advance(fetchStart, limit);
      fetchStart = stepEnd;
      e.process(p, stepEnd);
      fetchStart = std::min(fetchStart, e.windowStart);
    }
  }
  return std::unique_ptr<Dedup::Result>(static_cast<Dedup::Result*>(e.end()));
}

// Reads of the engine tests (1-based SAM positions). Scores: 'I' is quality 40, '5' is 20.
std::string engineReads() {
  return header() +
         rec("best", 99, 101, "50M", 50, 'I', "=\t301\t250") + rec("best", 147, 301, "50M", 50, 'I', "=\t101\t-250") +
         rec("worse", 99, 101, "50M", 50, '5', "=\t306\t250") +
         rec("worse", 147, 306, "5S45M", 50, '5', "=\t101\t-250") +  // the same unclipped 5' end
         rec("span", 0, 391, "101M", 101, 'I') +       // crosses the end of the first region
         rec("atstart", 0, 401, "50M", 50, 'I') +      // starts where the second region starts
         rec("premarked", 1024, 2001, "50M", 50, 'I') +
         rec("fragLow", 16, 3001, "50M", 50, '5') + rec("fragHigh", 16, 3001, "50M", 50, 'I') +
         rec("straddle", 0, 1901, "1150M", 1150, 'I') +  // from the first interval into the second
         rec("gap", 0, 2501, "600M", 600, 'I') +         // from between the intervals into the second
         rec("late", 0, 4990, "50M", 50, 'I') + rec("beyond", 0, 5001, "50M", 50, 'I') +
         rec("u", 77, 0, "*", 20, 'I') + rec("u", 141, 0, "*", 20, 'I');
}

TEST(DedupEngine, StepsDecideTrailingRegionsAndWriteEachReadOnce) {
  struct Case {
    bool rmdup;
    std::vector<std::pair<std::string, int>> written;
  } cases[] = {
      {false,
       {{"best", 99}, {"worse", 99 | 1024}, {"best", 147}, {"worse", 147 | 1024}, {"span", 0}, {"atstart", 0},
        {"straddle", 0}, {"premarked", 1024}, {"gap", 0}, {"fragHigh", 16}, {"fragLow", 16 | 1024}, {"late", 0}}},
      {true,
       {{"best", 99}, {"best", 147}, {"span", 0}, {"atstart", 0}, {"straddle", 0}, {"premarked", 1024}, {"gap", 0},
        {"fragHigh", 16}, {"late", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rmdup);
    testutil::TempDir dir;
    Inputs in(dir, engineReads());
    RunContext rc(in.bam);
    std::vector<std::string> args = {"--score_info", in.score, dir.file("out.bam")};
    if (c.rmdup) args.insert(args.begin(), "--rmdup");
    auto d = build(rc.ctx, args);
    d->init();
    RecordingEngine e(&rc.ctx, d.get());
    const Interval whole{"chr1", 0, 20000};
    auto result = walk(e, rc, Shard{"chr1", 0, 5000, 0, 0, &whole});
    EXPECT_EQ(e.regions, (std::vector<std::pair<uint32_t, uint32_t>>{
                             {0, 400}, {400, 1400}, {1400, 2400}, {2400, 3400}, {3400, 5000}}));
    // Position order; ties as the cache delivers them.
    auto sorted = [](std::vector<std::pair<std::string, int>> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(e.written), sorted(c.written));
    ASSERT_EQ(result->counters.size(), 1u);
    LibraryCounters& k = result->counters[0];
    // The counts are of what the output holds: "premarked" came in flagged and stays so.
    EXPECT_EQ(k["duped"], 4);
    EXPECT_EQ(k["duped_paired"], 2);
    EXPECT_EQ(k["duped_unpaired"], 2);
    EXPECT_EQ(k["flagged_in"], 1);
    EXPECT_EQ(k["reads"], 12);
    EXPECT_EQ(k["paired"], 4);
    EXPECT_EQ(k.count("unmapped"), 0u);

    // Unmapped reads without coordinates are counted and written unchanged.
    e.written.clear();
    auto unmapped = walk(e, rc, Shard{"NO_COOR", 0, 0, 1, 1, nullptr});
    EXPECT_EQ(e.written, (std::vector<std::pair<std::string, int>>{{"u", 77}, {"u", 141}}));
    EXPECT_EQ(unmapped->counters[0]["unmapped"], 2);
    EXPECT_EQ(unmapped->counters[0].count("reads"), 0u);
  }
}

// Whatever the step: the first steps of a region, when shorter than the readahead (600), examine
// nothing yet, and once each wrote the reads that start before the region ("gap") again.
TEST(DedupEngine, ReadsBeforeARegionBelongToItUnlessThePreviousRegionTookThem) {
  for (const uint32_t step : {1000u, 100u, 30u}) {
    SCOPED_TRACE("step " + std::to_string(step));
    testutil::TempDir dir;
    Inputs in(dir, engineReads());
    RunContext rc(in.bam);
    auto d = build(rc.ctx, {"--score_info", in.score, dir.file("out.bam")});
    d->init();
    RecordingEngine e(&rc.ctx, d.get());
    const Interval regions[] = {{"chr1", 1000, 2000}, {"chr1", 3000, 4000}};
    walk(e, rc, Shard{"chr1", 1000, 2000, 0, 0, &regions[0]}, step);
    EXPECT_EQ(e.written, (std::vector<std::pair<std::string, int>>{{"straddle", 0}}));
    e.written.clear();
    walk(e, rc, Shard{"chr1", 3000, 4000, 1, 1, &regions[1]}, step);
    // "gap" starts between the regions; "straddle" was written with the first region.
    std::sort(e.written.begin(), e.written.end());
    EXPECT_EQ(e.written, (std::vector<std::pair<std::string, int>>{{"fragHigh", 16}, {"fragLow", 16 | 1024}, {"gap", 0}}));
  }
}

}  // namespace
