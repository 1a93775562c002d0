#include "algo/metrics/readmetrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/intervallist.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "testutil.h"

namespace {

// Writes down every read it is handed, with its mate: "name@pos" or "name@pos>mate@pos".
class RecordingMetric : public ReadMetrics {
 public:
  void handleRead(const BAMRead&, std::string_view, uint32_t) override {}
  void handleReadWithContext(const BAMRead& read, const BAMRead* mate, std::string_view, uint32_t) override {
    std::string s = std::string(read.name) + "@" + std::to_string(read.pos);
    if (mate) s += ">" + std::string(mate->name) + "@" + std::to_string(mate->pos);
    seen.push_back(s);
  }
  void merge(const ReadMetrics& other) override {
    const auto& o = dynamic_cast<const RecordingMetric&>(other);
    seen.insert(seen.end(), o.seen.begin(), o.seen.end());
  }
  void reset() override { seen.clear(); }
  void finalize() override {}
  int numTypes() const override { return 1; }
  void getTitles(std::vector<std::string>& titles) const override { titles.assign(1, "READ"); }
  void getTextOutput(std::vector<std::vector<std::string>>& lines) const override { lines.assign(1, seen); }
  int64_t numReads() const override { return static_cast<int64_t>(seen.size()); }

  std::vector<std::string> seen;
};

class RecordingFactory : public ReadMetricsFactory {
 public:
  std::unique_ptr<ReadMetrics> create() const override { return std::make_unique<RecordingMetric>(); }
};

class RecordingAlgo : public ReadMetricsAlgo {
 public:
  explicit RecordingAlgo(AlgoContext* ctx) : ReadMetricsAlgo(ctx, "Recording") {
    addFactory(std::make_unique<RecordingFactory>());
  }
};

// A BAM of hand-placed reads on contig c1 (5000 bases), made with samtools.
class ReadMetricsEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // name, flag, position (1-based), mate position; every read is 50M.
    const char* const reads[][4] = {
        {"ov", "99", "101", "121"},    {"ov", "147", "121", "101"},    // overlapping mates
        {"far", "99", "301", "501"},   {"far", "147", "501", "301"},   // mates apart
        {"edge", "99", "981", "1011"}, {"edge", "147", "1011", "981"},  // mates across a step
        {"early", "0", "1481", "0"},   // starts inside the first interval, reaches the second
        {"gap", "0", "1511", "0"},     // starts in the gap between the two intervals
    };
    std::string sam = "@SQ\\tSN:c1\\tLN:5000\\n@RG\\tID:g\\tSM:s\\n";
    for (const auto& r : reads) {
      sam += std::string(r[0]) + "\\t" + r[1] + "\\tc1\\t" + r[2] + "\\t60\\t50M\\t" + (r[1][0] == '0' ? "*" : "=") +
             "\\t" + r[3] + "\\t0\\t" + std::string(50, 'A') + "\\t" + std::string(50, 'I') + "\\tRG:Z:g\\n";
    }
    const std::string bam = dir_.file("steps.bam");
    testutil::check("printf '" + sam + "' | samtools sort -o " + bam + " - && samtools index " + bam);
    handle_ = BAMHandle::create(bam.c_str(), nullptr, true);
    cache_ = std::make_unique<ReadCache>(std::vector<BAMHandle*>{handle_.get()});
    cache_->setContig("c1");
    ctx_.mode = kModeTraversal;
    ctx_.readCache = cache_.get();
    ctx_.shard.contig = "c1";
  }

  // Walks one shard in steps as the walker does and returns what the collector saw.
  std::vector<std::string> walk(uint32_t start, uint32_t end, uint32_t step, const Interval* region, int32_t index) {
    RecordingAlgo algo(&ctx_);
    AlgoContext wctx = ctx_;
    wctx.shard.start = start;
    wctx.shard.end = end;
    wctx.shard.region = region;
    wctx.shard.regionIndex = index;
    ReadMetricsAlgo::Engine engine(&wctx, &algo);
    engine.begin();
    for (uint32_t p = start; p < end; p += step) {
      const uint32_t e = std::min(p + step, end);
      cache_->advance(p, e);
      engine.process(p, e);
    }
    std::unique_ptr<Algo::Result> result(engine.end());
    auto& r = static_cast<ReadMetricsAlgo::Result&>(*result);
    return static_cast<RecordingMetric&>(*r.collectors.at(0)).seen;
  }

  testutil::TempDir dir_;
  std::unique_ptr<BAMHandle> handle_;
  std::unique_ptr<ReadCache> cache_;
  AlgoContext ctx_;
};

TEST_F(ReadMetricsEngineTest, EachReadOnceInItsStepWithItsOverlappingMate) {
  const Interval whole[] = {{"c1", 0, 5000}};
  const std::vector<std::string> expected = {
      "ov@100>ov@120", "ov@120>ov@100", "far@300", "far@500",
      // The first read of the pair is counted in the step before its mate arrives.
      "edge@980", "edge@1010>edge@980", "early@1480", "gap@1510"};
  for (uint32_t step : {1000u, 333u, 5000u}) {
    std::vector<std::string> seen = walk(0, 5000, step, whole, 0);
    if (step == 5000) {
      // One step holds both reads of the pair.
      EXPECT_EQ(seen[4], "edge@980>edge@1010");
      seen[4] = "edge@980";
    }
    EXPECT_EQ(seen, expected) << "step " << step;
  }
}

TEST_F(ReadMetricsEngineTest, TheFirstStepOfAnIntervalTakesTheReadsOfTheGapBeforeIt) {
  const Interval regions[] = {{"c1", 0, 1500}, {"c1", 1520, 3000}};
  EXPECT_EQ(walk(1520, 3000, 1000, regions + 1, 1), std::vector<std::string>{"gap@1510"});
  // The first interval of a contig takes every read that overlaps its first step.
  const Interval late[] = {{"c1", 1500, 3000}};
  EXPECT_EQ(walk(1500, 3000, 1000, late, 0), (std::vector<std::string>{"early@1480", "gap@1510"}));
}

}  // namespace
