/*
 * Checks the collector from its command words to its finished file: option values and refusals,
 * the help text, the windows its engine examines, the merge of shards, and failures on disk.
 * RunContext opens the sample BAM behind a read cache, and build turns words into an argument
 * vector and constructs the collector from it. The engine tests copy the context, set a shard in
 * the copy, call begin, then process for successive steps, then end, and hand the result to
 * mergeResult. The merge test goes on to finalize and runoutputs::commit, in that order, because
 * the output stays in a staging directory until the commit.
 */
#include "algo/readproc/locuscollector.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/runoutputs.h"
#include "readdata/bamhandle.h"
#include "readdata/intervallist.h"
#include "readdata/readcache.h"
#include "testutil.h"

namespace {

// The driver's context over the committed sample (contigs chr1, chr2, chrM).
class RunContext {
 public:
  RunContext() {
    handle_ = BAMHandle::create((std::string(KORV_TEST_DATA) + "/sample.bam").c_str(), nullptr, true);
    cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{handle_.get()});
    ctx.mode = kModeTraversal;
    // The context only borrows the cache. Copies of ctx made by the tests point to this same
    // cache, so setContig and advance on rc.cache act for them too, and no copy may be used once
    // this object is gone.
    ctx.readCache = cache.get();
  }
  AlgoContext ctx;
  std::unique_ptr<ReadCache> cache;

 private:
  std::unique_ptr<BAMHandle> handle_;
};

// An argument vector that keeps its strings.
class Args {
 public:
  // The pointers are taken after the name is inserted and the words are complete, since a later
  // insertion could move the strings and leave the pointers dangling. The closing null is not
  // counted by argc, as with main: the words "--readahead", "5" give an argc of 3 and four
  // pointers.
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
    words_.insert(words_.begin(), "LocusCollector");
    for (std::string& w : words_) pointers_.push_back(&w[0]);
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  // These point into words_, so a copied Args would still refer to the strings of the original.
  std::vector<char*> pointers_;
};

// The argument strings live only until this returns, so nothing read from the collector afterwards
// may depend on argv. A refusal by the constructor passes through to the caller as an exception.
std::unique_ptr<LocusCollector> build(AlgoContext& ctx, std::vector<std::string> words) {
  Args args(std::move(words));
  return std::make_unique<LocusCollector>(&ctx, args.argc(), args.argv());
}

// The names are sorted because readdir promises no order, and hidden entries such as ".parts" are
// included. A directory that cannot be opened gives an empty list, so an empty result does not
// prove that the directory exists.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns -1 when stat fails, which keeps a missing file apart from an empty one, whose size is 0.
off_t fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(LocusCollectorOptions, DefaultsAndDerivedValues) {
  RunContext rc;
  testutil::TempDir dir;
  const std::string out = dir.file("score.txt.gz");
  struct Case {
    std::vector<std::string> options;
    int32_t pairDist, readbehind, readahead, reduce, fixmateFlags, blockSize;
  };
  // A readahead of 0 stands for the default 600, and an unset readbehind is twice the readahead:
  // 100 gives 200. A given readbehind is kept even when it is the smaller, as with 50 against 100.
  // In fixmateFlags, --fixmate sets 1 and "--fun fixmate" sets 2, so both together give 3.
  const Case cases[] = {
      {{}, 600, 1200, 600, 1, 0, 1000000},
      {{"--readahead", "100"}, 600, 200, 100, 1, 0, 1000000},
      {{"--readahead", "0"}, 600, 1200, 600, 1, 0, 1000000},
      {{"--readbehind", "50", "--readahead", "100"}, 600, 50, 100, 1, 0, 1000000},
      {{"--fun", "fixmate"}, 600, 1200, 600, 1, 2, 1000000},
      {{"--fixmate"}, 600, 1200, 600, 1, 1, 1000000},
      {{"--fixmate", "--fun", "fixmate"}, 600, 1200, 600, 1, 3, 1000000},
      {{"--fun", "score_info"}, 600, 1200, 600, 1, 0, 1000000},
      {{"--pair_start_dist_thr", "0", "--score_info_reduce", "0", "--block_size", "12"}, 0, 1200, 600, 0, 0, 12},
      {{"--readahead", "1000000000", "--readbehind", "1000000000"}, 600, 1000000000, 1000000000, 1, 0, 1000000},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.options;
    words.push_back(out);
    // Keeps what the construction prints out of the test log. googletest allows one stderr capture
    // at a time, so it is closed again before the next case starts.
    testing::internal::CaptureStderr();
    auto lc = build(rc.ctx, words);
    testing::internal::GetCapturedStderr();
    const std::string what = ::testing::PrintToString(c.options);
    EXPECT_EQ(lc->params.pair_start_dist_thr, c.pairDist) << what;
    EXPECT_EQ(lc->params.readbehind, c.readbehind) << what;
    EXPECT_EQ(lc->params.readahead, c.readahead) << what;
    EXPECT_EQ(lc->params.score_info_reduce, c.reduce) << what;
    EXPECT_EQ(lc->fixmateFlags, c.fixmateFlags) << what;
    EXPECT_EQ(lc->fixmateMode(), c.fixmateFlags != 0) << what;
    EXPECT_EQ(lc->blockSize, c.blockSize) << what;
    EXPECT_EQ(lc->output.name(), out);
    // One bit per mode, at the position of the mode's number. The comparison is exact, so an
    // ordinary build must not carry the help bit or the non-traversal bit either.
    EXPECT_EQ(lc->modeMask, (1u << kModeTraversal) | (1u << kModeSharded)) << what;
  }
}

TEST(LocusCollectorOptions, ConstructionErrors) {
  RunContext rc;
  testutil::TempDir dir;
  const std::string out = dir.file("score.txt.gz");
  // Stays empty: a context that merely points to an interval list must already be refused.
  IntervalList intervals;
  struct Case {
    std::vector<std::string> words;
    bool withReads;
    bool withIntervals;
    std::string message;
  };
  // The messages repeat the word exactly as given, which is why the value " -5x" leaves two blanks
  // after the option's name.
  const Case cases[] = {
      {{"--fun", "dedup", out}, true, false, "LocusCollector: unknown function dedup"},
      // An option outside the table is a typo or another algorithm's, never passed over.
      {{"--no_such_option", "--readahead", "7", out}, true, false, "LocusCollector: unknown option --no_such_option"},
      {{"--fun", "Fixmate", out}, true, false, "LocusCollector: unknown function Fixmate"},
      {{}, true, false, "LocusCollector: missing output file"},
      {{"--readahead", "5"}, true, false, "LocusCollector: missing output file"},
      // Numbers are whole and in range; a typo is never read as a prefix, 0 or the default.
      {{"--readahead", "-3", out}, true, false, "LocusCollector: invalid readahead -3 (must be an integer from 0 to 1000000000)"},
      {{"--readbehind", "1000000001", out}, true, false, "LocusCollector: invalid readbehind 1000000001 (must be an integer from 0 to 1000000000)"},
      {{"--pair_start_dist_thr", " -5x", out}, true, false, "LocusCollector: invalid pair_start_dist_thr  -5x (must be an integer of at least 0)"},
      {{"--pair_start_dist_thr", "many", out}, true, false, "LocusCollector: invalid pair_start_dist_thr many (must be an integer of at least 0)"},
      {{"--score_info_reduce", "2", out}, true, false, "LocusCollector: invalid score_info_reduce 2 (must be an integer from 0 to 1)"},
      {{"--block_size", "12abc", out}, true, false, "LocusCollector: invalid block_size 12abc (must be an integer of at least 1)"},
      {{"--block_size", "0", out}, true, false, "LocusCollector: invalid block_size 0 (must be an integer of at least 1)"},
      {{out, out}, true, false,
       "LocusCollector: extra argument after output: '" + out + "' follows the output '" + out +
           "'; LocusCollector takes one output, named last: remove the word, or give it after the option it belongs "
           "to"},
      {{out}, false, false, "LocusCollector: missing bam input"},
      {{out}, true, true, "LocusCollector: interval not supported."},
      {{dir.file("no/such/dir/score.txt.gz")}, true, false,
       "LocusCollector: cannot open file " + dir.file("no/such/dir/score.txt.gz") + ", No such file or directory"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that a cache taken away or intervals added here do not carry
    // over to the next one.
    AlgoContext ctx = rc.ctx;
    if (!c.withReads) ctx.readCache = nullptr;
    if (c.withIntervals) ctx.intervals = &intervals;
    try {
      build(ctx, c.words);
      ADD_FAILURE() << "no error for " << ::testing::PrintToString(c.words);
    } catch (const std::invalid_argument& e) {
      // The expected message is a std::string, so this compares the text and not the pointers. An
      // exception of another kind is not caught here and fails the test.
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Nothing is left behind by a construction that failed before the output was opened.
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
}

TEST(LocusCollectorOptions, HelpPrintsTheUsageAndBuildsNothing) {
  // No read cache is set and no output is named below. In traversal mode that would end in
  // "missing output file", so this also shows that help mode skips those checks.
  AlgoContext ctx;
  ctx.mode = kModeHelp;
  testing::internal::CaptureStderr();
  auto lc = build(ctx, {});
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string head =
      "Usage for LocusCollector:\n  driver -i input.bam [driver_options] \\\n"
      "         --algo LocusCollector --fun score_info [algo_options] score.txt[.gz]\n\n"
      "Options for LocusCollector:\n      --fun";
  // The expected head ends with the first option's name, so the search for "--" from head.size()
  // onwards would find a second listed option.
  EXPECT_EQ(err.substr(0, head.size()), head) << err;
  // Only fun has a help text.
  EXPECT_EQ(err.find("--", head.size()), std::string::npos) << err;
  EXPECT_NE(err.find("Function\n                        [default: score_info]\n"), std::string::npos) << err;
  EXPECT_TRUE(lc->modeMask & (1u << kModeHelp));
}

TEST(LocusCollectorOptions, RefusesTheNonTraversalMode) {
  RunContext rc;
  testutil::TempDir dir;
  for (int32_t mode : {kModeTraversal, kModeSharded, kModeNonTraversal}) {
    AlgoContext ctx = rc.ctx;
    ctx.mode = mode;
    // The constructor accepts all three modes; the refusal comes from init, which is why the build
    // stands outside the try.
    auto lc = build(ctx, {dir.file("s.txt")});
    if (mode == kModeNonTraversal) {
      try {
        lc->init();
        ADD_FAILURE() << "non-traversal accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Algo LocusCollector does not support non-traversal mode");
      }
    } else {
      EXPECT_NO_THROW(lc->init()) << mode;
    }
  }
}

// Records the windows that the steps hand to calc.
class WindowEngine : public LocusCollector::Engine {
 public:
  using LocusCollector::Engine::Engine;
  // Empty windows are passed on to the real calc but not recorded, so the tiling check sees only
  // ranges that cover bases.
  void calc(int32_t start, int32_t end, const std::list<Read*>& reads) override {
    if (start < end) windows.emplace_back(start, end);
    LocusCollector::Engine::calc(start, end, reads);
  }
  std::vector<std::pair<int32_t, int32_t>> windows;
};

TEST(LocusCollectorEngine, StepWindowsTileTheShard) {
  RunContext rc;
  struct Case {
    uint32_t shardStart, shardEnd, step;
    const char* readahead;
    const char* readbehind;  // "0": the default, twice the readahead
  };
  // The shards include one of 500 bases, shorter than both a step and the readahead, and one that
  // ends at 12345, where the last step is cut short. Steps are tried both longer and shorter than
  // the readahead. In the last case the readbehind of 10 is below the readahead of 600.
  const Case cases[] = {
      {0, 10000, 1000, "600", "0"},  {10000, 20000, 1000, "600", "0"}, {20000, 20500, 1000, "600", "0"},
      {5000, 12345, 1000, "50", "0"}, {5000, 12345, 300, "600", "0"},  {0, 9000, 1000, "2500", "0"},
      {5000, 12345, 1000, "600", "10"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    auto lc = build(rc.ctx, {"--readahead", c.readahead, "--readbehind", c.readbehind, dir.file("s.txt")});
    AlgoContext wctx = rc.ctx;
    wctx.shard.contig = "chr1";
    wctx.shard.start = c.shardStart;
    wctx.shard.end = c.shardEnd;
    wctx.shard.shardNumber = 3;
    rc.cache->setContig("chr1");
    WindowEngine engine(&wctx, lc.get());
    engine.begin();
    // The window reaches back at least as far as the examined window trails the step.
    const int64_t ra = lc->params.readahead, rb = std::max(lc->params.readbehind, lc->params.readahead);
    // The subtraction is done in signed 64 bits: for a shard at 0 it gives -1200, which is then
    // raised to 0, where unsigned arithmetic would wrap to a huge position.
    EXPECT_EQ(engine.windowStart, std::max<int64_t>(0, int64_t(c.shardStart) - rb));
    EXPECT_EQ(engine.windowEnd, c.shardEnd + ra);
    // The cache holds no read here, so no step has anything to write and no part is made.
    EXPECT_EQ(engine.partPath, "");
    for (uint32_t p = c.shardStart; p < c.shardEnd; p += c.step) {
      const uint32_t e = std::min(p + c.step, c.shardEnd);
      engine.process(p, e);
      // After a step that ends at 6000, a readbehind of 1200 puts the window's start at 4800.
      // runShard relies on this value to choose where its next fetch begins.
      EXPECT_EQ(engine.windowStart, std::max<int64_t>(0, int64_t(e) - rb));
    }
    // Without gap or overlap, from the shard's start to its end.
    int32_t at = static_cast<int32_t>(c.shardStart);
    // Each window must start where the one before it ended. For the shard from 0 to 10000, `at`
    // goes from 0 to 10000, so the last step must also cover the bases that earlier steps held
    // back for the readahead.
    for (auto [s, e] : engine.windows) {
      EXPECT_EQ(s, at) << c.shardStart << "-" << c.shardEnd << " step " << c.step << " ra " << c.readahead;
      at = e;
    }
    EXPECT_EQ(at, static_cast<int32_t>(c.shardEnd)) << c.shardStart << "-" << c.shardEnd;

    std::unique_ptr<Algo::Result> result(engine.end());
    EXPECT_EQ(static_cast<LocusCollector::Result*>(result.get())->partPath, "");
    EXPECT_EQ(fileSize(lc->output.writePath() + "_3"), -1) << "part made for a shard without reads";
    // release gives the result up to mergeResult; until then the unique_ptr would free it if the
    // test stopped early.
    lc->mergeResult(wctx.shard, result.release());
    runoutputs::removeAll();  // no run commits this case's output: its directory goes with it
  }
}

// Runs one shard of chr1 through a real engine the way a walker does, with the reads loaded.
void runShard(RunContext& rc, LocusCollector& lc, uint32_t start, uint32_t end, int32_t number) {
  AlgoContext wctx = rc.ctx;
  wctx.shard.contig = "chr1";
  wctx.shard.start = start;
  wctx.shard.end = end;
  wctx.shard.shardNumber = number;
  rc.cache->setContig("chr1");
  std::unique_ptr<Algo::Engine> engine(lc.createEngine(&wctx));
  engine->begin();
  // Loading starts at the window, before the shard itself: with the default readbehind, a shard
  // from 30000 fetches from 28800.
  uint32_t fetch = engine->windowStart;
  for (uint32_t p = start; p < end; p += 1000) {
    const uint32_t e = std::min(p + 1000, end);
    // The last step loads up to the window's end, so that reads just past the shard are there to
    // be examined: 30600 for a shard that ends at 30000. The cap of 60000 is the length of chr1 in
    // the sample, which windowEnd may exceed.
    rc.cache->advance(fetch, e == end ? std::min<uint32_t>(engine->windowEnd, 60000) : e);
    engine->process(p, e);
    // process has moved windowStart, so the next fetch goes back to it when it lies before the
    // step's end. After a step to 2000 with a readbehind of 1200, loading resumes at 800 and still
    // covers the whole window.
    fetch = std::min(e, engine->windowStart);
  }
  // The shard is merged but not finalized, so a caller can run several shards into one collector.
  lc.mergeResult(wctx.shard, engine->end());
}

TEST(LocusCollectorEngine, ShardsMergeIntoOneSortedIndexedFile) {
  RunContext rc;
  testutil::TempDir dir;
  const std::string out = dir.file("s.txt");
  auto lc = build(rc.ctx, {"--score_info_reduce", "0", "--pair_start_dist_thr", "200", out});
  // The later shard first on purpose: the output is sorted whatever the order of arrival.
  runShard(rc, *lc, 30000, 60000, 1);
  runShard(rc, *lc, 0, 30000, 0);
  const std::string staging = lc->output.writePath().substr(0, lc->output.writePath().rfind('/'));
  // Only the merge's part, among the output's part files.
  EXPECT_EQ(listDir(staging), (std::vector<std::string>{".parts"})) << "the output is made by the merge";
  EXPECT_EQ(listDir(staging + "/.parts"), (std::vector<std::string>{"s.txt_tmp_0_0"}));
  // finalize writes the output in the staging directory, and commit then moves it to the path the
  // user gave. The listing after that also shows that the index came along and that no temporary
  // file did.
  lc->finalize();
  lc.reset();
  runoutputs::commit();  // as the driver does at the end of a successful run
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"s.txt", "s.txt.idx"}));

  const std::string text = testutil::readFile(out);
  // The header names the input the scores were made from, by its size and content digest, and
  // says the file holds the scores of the whole reference.
  const std::string size = std::to_string(testutil::readFile(std::string(KORV_TEST_DATA) + "/sample.bam").size());
  // The size must match the sample exactly, while the digest is checked only for its form, 32
  // hexadecimal digits.
  EXPECT_TRUE(std::regex_search(text, std::regex("^##fileformat=VCFv4.2\n##contig=<ID=chr1,length=60000,assembly=unknown>\n"
                                                 "##contig=<ID=chr2,length=40000,assembly=unknown>\n"
                                                 "##contig=<ID=chrM,length=16569,assembly=unknown>\n"
                                                 "##driver_inputs=sample\\.bam@" + size + ":[0-9a-f]{32}\n"
                                                 "##driver_scope=reference\n"
                                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")))
      << text.substr(0, 400);
  // Every record is a chr1 read at least 200 bases from its mate, positions ascending.
  size_t lines = 0;
  uint32_t lastPos = 0;
  // The pattern is six characters long, so p + 6 is the first digit of the position, and strtoul
  // stops at the tab behind it. The contig header lines do not match, because there chr1 does not
  // start the line.
  for (size_t p = text.find("\nchr1\t"); p != std::string::npos; p = text.find("\nchr1\t", p + 1)) {
    const uint32_t pos = static_cast<uint32_t>(strtoul(text.c_str() + p + 6, nullptr, 10));
    // Equal positions are allowed, since several reads can share one.
    EXPECT_LE(lastPos, pos);
    lastPos = pos;
    ++lines;
  }
  // Without this, an output that holds no records would pass the loop above unnoticed.
  EXPECT_GT(lines, 10u);
}

TEST(LocusCollectorErrors, ReportedByTheCallsNeverByTheDestructor) {
  RunContext rc;
  {
    // The part of a shard cannot be created.
    testutil::TempDir dir;
    const std::string sub = dir.file("sub");
    mkdir(sub.c_str(), 0755);
    const std::string given = sub + "/s.txt.gz";
    auto lc = build(rc.ctx, {given});
    const std::string staged = testutil::where(lc->output.writePath()), staging = staged.substr(0, staged.rfind('/'));
    // rmdir removes only empty directories, so the staged file has to go first.
    unlink(staged.c_str());
    rmdir(staging.c_str());
    AlgoContext wctx = rc.ctx;
    wctx.shard.contig = "chr1";
    wctx.shard.start = 0;
    wctx.shard.end = 1000;
    wctx.shard.shardNumber = 4;
    std::unique_ptr<Algo::Engine> engine(lc->createEngine(&wctx));
    rc.cache->setContig("chr1");
    try {
      // The part is made at the first step with reads.
      engine->begin();
      // Reads must be loaded here: a step without them makes no part, and the expected error would
      // never come.
      rc.cache->advance(engine->windowStart, 1000);
      engine->process(0, 1000);
      ADD_FAILURE() << "part created in a removed directory";
    } catch (const std::runtime_error& e) {
      // The message names the path the user gave, although the open failed on a file in the
      // staging directory.
      EXPECT_EQ(std::string(e.what()),
                "LocusCollector: cannot open file " + given + ", No such file or directory");
    }
    // A part that is gone when its shard is merged.
    auto* missing = new LocusCollector::Result;
    missing->partPath = staged + "_9";
    try {
      lc->mergeResult(wctx.shard, missing);
      ADD_FAILURE() << "missing part merged";
    } catch (const std::invalid_argument& e) {
      // The missing part lies at the staged path plus "_9", yet the message shows the user's path
      // with that suffix. The exception is an invalid_argument here and a runtime_error above, and
      // neither catch would take the other.
      EXPECT_EQ(std::string(e.what()),
                "LocusCollector: cannot open file " + given + "_9, No such file or directory");
    }
    // The output cannot be written at the end: finalize says so, and the destructor that
    // follows stays quiet.
    try {
      lc->finalize();
      ADD_FAILURE() << "output written into a removed directory";
    } catch (const std::exception& e) {
      // Only the user's path is looked for, so the wording and the kind of the exception are left
      // open.
      EXPECT_NE(std::string(e.what()).find(given), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(lc.reset());
  }
  {
    // A run that never reaches finalize leaves no staged output and no temporary file; the
    // user's directory gets nothing.
    testutil::TempDir dir;
    const std::string out = dir.file("s.txt.gz");
    auto lc = build(rc.ctx, {"--score_info_reduce", "0", "--pair_start_dist_thr", "200", out});
    const std::string staged = lc->output.writePath(), staging = staged.substr(0, staged.rfind('/'));
    runShard(rc, *lc, 0, 60000, 0);
    // Shows that the temporary file exists before the collector is destroyed, so that its absence
    // afterwards can be put down to the destructor.
    EXPECT_EQ(listDir(staging + "/.parts"), (std::vector<std::string>{"s.txt.gz_tmp_0_0"}));
    EXPECT_NO_THROW(lc.reset());
    EXPECT_EQ(listDir(staging + "/.parts"), std::vector<std::string>{});
    // Checked before removeAll, so it is the destructor that must have removed the staged output.
    EXPECT_EQ(fileSize(staged), -1);
    runoutputs::removeAll();
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
  }
}

}  // namespace
