// The engine's pieces that need no shard: given alleles entering a region, regions cut at the
// driver's intervals, and the ordered task queue with a job that throws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/haplotyperengine.h"
#include "driver/threadcoop.h"

namespace {

std::string text(const Allele& a) { return a.length > 0 ? std::string(a.bases, a.length) : std::string(); }

}  // namespace

TEST(GivenSites, RecordsBecomeTrimmedAllelesOfTheRegion) {
  const Interval region{"chr1", 1000, 1200}, padded{"chr1", 900, 1300};
  struct Case {
    uint32_t pos;
    const char* ref;
    const char* alt;
    const char* filter;
    uint32_t wantPos;  // 0: nothing entered
    const char* wantRef;
    const char* wantAlts;  // '|'-separated; "" is one empty alternate
  } const cases[] = {
      {1010, "A", "G", "PASS", 1010, "A", "G"},
      {1010, "A", "G", "LowQual", 0, "", ""},
      {1010, "A", "G,T", ".", 1010, "A", "G|T"},
      {1010, "ACGT", "AGGT", "PASS", 1011, "C", "G"},
      {1010, "A", "<NON_REF>", "PASS", 1010, "A", ""},
      {1010, "AC", "*", "PASS", 1010, "A", ""},
      {1010, "A", ".", "PASS", 1010, "A", ""},
      {1010, "A", "A", "PASS", 0, "", ""},
      {1010, "ATT", "A", "PASS", 1010, "ATT", "A"},
      {1010, "A", "AXT", "PASS", 1010, "A", ""},
      {1010, "A", "G,*", "PASS", 1010, "A", "G"},
      // Structural alleles are no bases to genotype; beside bases they are dropped.
      {1010, "A", "<DEL>", "PASS", 0, "", ""},
      {1010, "A", "A[chr2:500[,A.", "PASS", 0, "", ""},
      {1010, "A", "G,<DEL>", "PASS", 1010, "A", "G"},
      {999, "A", "G", "PASS", 0, "", ""},
      {1200, "A", "G", "PASS", 0, "", ""},
      // Past the padded end.
      {1199, "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTAC",
       "A", "PASS", 0, "", ""},
  };
  for (const Case& c : cases) {
    Haplotyper::VarMap vars;
    std::deque<std::string> store;
    const bool entered = enterGivenSite(c.pos, c.ref, c.alt, c.filter, region, padded, vars, store);
    SCOPED_TRACE(std::string(c.ref) + ">" + c.alt + " " + c.filter);
    // Only a record of structural alleles alone is reported as skipped.
    const std::string alt = c.alt;
    EXPECT_EQ(entered, alt != "<DEL>" && alt != "A[chr2:500[,A.") << "skipped";
    if (c.wantPos == 0) {
      EXPECT_TRUE(vars.empty());
      continue;
    }
    ASSERT_EQ(vars.size(), 1u);
    EXPECT_EQ(vars.begin()->first, c.wantPos);
    std::string alts;
    for (const Haplotyper::Var& v : vars.begin()->second) {
      EXPECT_EQ(v.source, -1);
      EXPECT_EQ(text(v.ref), c.wantRef);
      alts += (alts.empty() ? "" : "|") + text(v.alt);
    }
    EXPECT_EQ(alts, c.wantAlts);
  }
}

TEST(SplitRegionAtIntervals, PiecesStayInsideIntervalsAndUnder300Bases) {
  const Interval regions[] = {{"chr1", 0, 100}, {"chr1", 150, 1000}, {"chr1", 1200, 5000}, {"chr2", 0, 900}};
  struct Case {
    int32_t index;
    uint32_t start, end;
    std::vector<std::pair<uint32_t, uint32_t>> want;
  } const cases[] = {
      {1, 900, 1100, {{900, 1000}}},               // straddles an interval's end
      {2, 950, 1250, {{950, 1000}, {1200, 1250}}},  // spans the end of an earlier interval
      {2, 1010, 1190, {}},                          // wholly between intervals
      {1, 50, 160, {{50, 100}, {150, 160}}},
      {2, 1300, 2000, {{1300, 1600}, {1600, 1900}, {1900, 2000}}},
      {-1, 1300, 1400, {}},
  };
  for (const Case& c : cases) {
    std::vector<Interval> out;
    splitRegionAtIntervals(c.index, c.index >= 0 ? &regions[c.index] : nullptr, Interval{"chr1", c.start, c.end}, out);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const Interval& iv : out) got.push_back({iv.start, iv.end});
    EXPECT_EQ(got, c.want) << c.start << "-" << c.end;
  }
}

// The assembly of one region throws: the queue completes the regions before it in order, and
// raises the exception only once every other posted job has finished.
TEST(HaplotyperTaskQueue, AFailedJobIsRaisedAfterEveryOtherJobFinished) {
  for (int threads : {1, 8}) {
    thread_coop pool;
    std::atomic<int> finished{0};
    std::vector<int> completed;
    std::string message;
    int finishedWhenRaised = -1;
    for (int i = 1; i < threads; ++i) pool.spawn([] {});
    pool.spawn([&] {
      HaplotyperTaskQueue queue(&pool);
      constexpr int kTasks = 12, kFailing = 4;
      for (int i = 0; i < kTasks; ++i) {
        auto* task = new Haplotyper::AssemblyTask;
        task->region = {"chr1", static_cast<uint32_t>(i * 100), static_cast<uint32_t>(i * 100 + 50)};
        task->job = pool.submit([task, i, &finished] {
          std::this_thread::sleep_for(std::chrono::milliseconds(i > kFailing ? 20 : 1));
          finished.fetch_add(1);
          if (i == kFailing) throw std::runtime_error("assembly failed");
          task->assembleRegion();
        });
        queue.push(task);
      }
      try {
        queue.complete(0, [&](Haplotyper::AssemblyTask* t) { completed.push_back(t->region.start / 100); });
      } catch (const std::runtime_error& e) {
        message = e.what();
        finishedWhenRaised = finished.load();
      }
      EXPECT_EQ(queue.size(), 0u);
    });
    pool.joinAll();
    EXPECT_EQ(message, "assembly failed") << threads;
    EXPECT_EQ(finishedWhenRaised, 12) << threads;
    EXPECT_EQ(completed, (std::vector<int>{0, 1, 2, 3})) << threads;
  }
}

TEST(HaplotyperTaskQueue, CompletesInOrderAndKeepsAtMostTheBound) {
  thread_coop pool;
  for (int i = 0; i < 3; ++i) pool.spawn([] {});
  std::vector<int> completed;
  size_t left = 99;
  pool.spawn([&] {
    HaplotyperTaskQueue queue(&pool);
    for (int i = 0; i < 10; ++i) {
      auto* task = new Haplotyper::AssemblyTask;
      task->region.start = i;
      // Later jobs finish first; tasks without a job are assembled on completion.
      if (i % 3 != 2) {
        task->job = pool.submit([task, i] {
          std::this_thread::sleep_for(std::chrono::milliseconds(10 - i));
          task->assembleRegion();
        });
      }
      queue.push(task);
    }
    auto fn = [&](Haplotyper::AssemblyTask* t) {
      if (t->state == 0) t->assembleRegion();
      EXPECT_EQ(t->state, 1);
      completed.push_back(static_cast<int>(t->region.start));
    };
    queue.complete(4, fn);
    left = queue.size();
    queue.complete(0, fn);
  });
  pool.joinAll();
  EXPECT_LE(left, 4u);
  EXPECT_EQ(completed, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}
