#include "driver/threadcoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each node posts its children to the pool and waits for them cooperatively; returns the
// number of nodes in its subtree, so a lost, duplicated or unfinished task shows in the total.
int fanOut(thread_coop& pool, int depth, int width, std::atomic<int>& ran) {
  ran.fetch_add(1, std::memory_order_relaxed);
  if (depth == 0) return 1;
  std::vector<int> sizes(width, 0);
  std::vector<std::future<void>> children;
  for (int i = 0; i < width; ++i)
    children.push_back(pool.submit([&pool, &sizes, &ran, i, depth, width] {
      sizes[i] = fanOut(pool, depth - 1, width, ran);
    }));
  int total = 1;
  for (int i = 0; i < width; ++i) {
    pool.wait(children[i]);
    children[i].get();
    total += sizes[i];
  }
  return total;
}

TEST(ThreadCoop, NestedSubmitAndWaitFromPoolJobsCompletes) {
  // width 6, depth 4: 1 + 6 + 36 + 216 + 1296 = 1555 nodes.
  constexpr int kDepth = 4, kWidth = 6, kNodes = 1555;
  for (int threads : {1, 8}) {
    for (int round = 0; round < 3; ++round) {
      thread_coop pool;
      std::atomic<int> ran{0};
      int total = 0;
      // The driver's phase pattern: idle servers plus one thread running the phase.
      for (int i = 1; i < threads; ++i) pool.spawn([] {});
      pool.spawn([&] { total = fanOut(pool, kDepth, kWidth, ran); });
      pool.joinAll();
      EXPECT_EQ(total, kNodes) << threads << " threads";
      EXPECT_EQ(ran.load(), kNodes) << threads << " threads";
    }
  }
}

TEST(ThreadCoop, WalkersPostAndWaitWhileServersHelp) {
  // Several first jobs that each post flat batches, as walkers do with per-shard work.
  thread_coop pool;
  std::atomic<int> done{0};
  for (int w = 0; w < 6; ++w)
    pool.spawn([&] {
      for (int batch = 0; batch < 20; ++batch) {
        std::vector<std::future<void>> fs;
        for (int j = 0; j < 16; ++j) fs.push_back(pool.submit([&] { done.fetch_add(1); }));
        for (auto& f : fs) {
          pool.wait(f);
          f.get();
        }
      }
    });
  pool.joinAll();
  EXPECT_EQ(done.load(), 6 * 20 * 16);
  // The same pool serves a later phase after joinAll.
  pool.spawn([&] { done.fetch_add(1); });
  pool.joinAll();
  EXPECT_EQ(done.load(), 6 * 20 * 16 + 1);
}

TEST(ThreadCoop, OneThreadRunsJobsInPostingOrder) {
  thread_coop pool;
  std::vector<int> order;
  std::vector<std::future<void>> fs;
  for (int i = 0; i < 20; ++i) fs.push_back(pool.submit([&order, i] { order.push_back(i); }));
  pool.runPending();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  std::packaged_task<void()> none;
  EXPECT_FALSE(pool.getJob(none, false));
}

TEST(ThreadCoop, UrgentJobsRunAheadOfOrdinaryOnes) {
  // Posts as letters ('o' ordinary, 'u' urgent), numbered in posting order; the waits: none
  // (drain the queue), or waitFor on the job of index `waitOn`, which runs what is ahead of it.
  struct Case {
    const char* posts;
    int waitOn;  // -1: runPending
    std::vector<int> ran;
  };
  const Case cases[] = {
      {"oouou", -1, {2, 4, 0, 1, 3}},
      {"uuoo", -1, {0, 1, 2, 3}},
      {"ooo", -1, {0, 1, 2}},
      {"oouou", 4, {2, 4}},   // a started job's last piece: its pieces only
      {"oouou", 0, {2, 4, 0}},  // an ordinary job waits behind every urgent one
  };
  for (const Case& c : cases) {
    thread_coop pool;
    std::vector<int> order;
    std::vector<std::future<void>> fs;
    for (int i = 0; c.posts[i]; ++i) {
      auto job = [&order, i] { order.push_back(i); };
      fs.push_back(c.posts[i] == 'u' ? pool.submitUrgent(job) : pool.submit(job));
    }
    if (c.waitOn < 0)
      pool.runPending();
    else
      pool.waitFor(fs[c.waitOn]);
    EXPECT_EQ(order, c.ran) << c.posts << " " << c.waitOn;
    pool.runPending();
    EXPECT_EQ(order.size(), fs.size()) << c.posts;
  }
  // A server asleep on an empty queue wakes for an urgent post.
  thread_coop pool;
  std::atomic<bool> ran{false};
  pool.spawn([] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::future<void> f = pool.submitUrgent([&ran] { ran = true; });
  f.wait();
  EXPECT_TRUE(ran.load());
  pool.joinAll();
}

TEST(ThreadCoop, WaitForStopsRunningJobsOnceItsOwnIsDone) {
  // A writer waiting for its third block runs the jobs queued before it and that block, and
  // leaves the later ones to the pool; wait drains them all.
  for (bool drain : {false, true}) {
    thread_coop pool;
    std::vector<int> order;
    std::vector<std::future<void>> fs;
    for (int i = 0; i < 10; ++i) fs.push_back(pool.submit([&order, i] { order.push_back(i); }));
    if (drain)
      pool.wait(fs[2]);
    else
      pool.waitFor(fs[2]);
    EXPECT_EQ(order.size(), drain ? 10u : 3u);
    pool.runPending();
    ASSERT_EQ(order.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(order[i], i);
  }
}

TEST(ThreadCoop, ExceptionsReachTheCallerThroughFutures) {
  thread_coop pool;
  std::future<void> failed, fine;
  pool.spawn([&] {
    failed = pool.submit([] { throw std::runtime_error("job failed"); });
    fine = pool.submit([] {});
    pool.wait(failed);
    pool.wait(fine);
  });
  pool.joinAll();
  try {
    failed.get();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job failed");
  }
  EXPECT_NO_THROW(fine.get());
  std::future<void> empty = pool.submit(std::function<void()>());
  pool.runPending();
  EXPECT_THROW(empty.get(), std::bad_function_call);
  EXPECT_THROW(pool.spawn(std::function<void()>()), std::bad_function_call);
  pool.joinAll();  // the refused spawn left no activity behind
}

TEST(ThreadCoop, JoinAllWithoutThreadsLeavesOwnerActive) {
  thread_coop pool;
  pool.joinAll();
  pool.joinAll();
  // Active again: a waiting getJob blocks until a job is posted instead of giving up at once.
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pool.submit([] {});
  });
  std::packaged_task<void()> task;
  EXPECT_TRUE(pool.getJob(task, true));
  task();
  poster.join();
}

TEST(ThreadCoop, ServersThatRanNothingReturnAtJoin) {
  thread_coop pool;
  for (int i = 0; i < 8; ++i) pool.spawn([] {});
  pool.joinAll();
  // After a phase ends nothing is left queued; a new post is served by the owner.
  std::future<void> f = pool.submit([] {});
  pool.wait(f);
  EXPECT_NO_THROW(f.get());
}

TEST(ThreadCoop, QueuedTasksOfADestroyedPoolReportBrokenPromise) {
  std::future<void> f;
  bool ran = false;
  {
    thread_coop pool;
    f = pool.submit([&] { ran = true; });
  }
  try {
    f.get();
    FAIL() << "no exception";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::broken_promise));
  }
  EXPECT_FALSE(ran);
}

TEST(ChunkJobs, AStartedJobsChunksRunAheadOfJobsQueuedBeforeThem) {
  // One thread: two whole regions are queued when a started region cuts its reads into jobs.
  // Its chunks are done first, and the queued regions are left to the pool.
  thread_coop pool;
  std::vector<std::string> order;
  std::vector<std::future<void>> regions;
  for (const char* name : {"region B", "region C"})
    regions.push_back(pool.submit([&order, name] { order.push_back(name); }));
  runChunkJobs(&pool, chunkRanges(3, 1),
                [&](size_t b, size_t) { order.push_back("chunk " + std::to_string(b)); });
  EXPECT_EQ(order, std::vector<std::string>({"chunk 0", "chunk 1", "chunk 2"}));
  pool.runPending();
  EXPECT_EQ(order.size(), 5u);
}

TEST(ChunkJobs, AFailedChunkIsRaisedAfterEveryOtherChunkFinished) {
  for (int threads : {1, 8}) {
    thread_coop pool;
    std::atomic<int> finished{0};
    std::string message;
    int finishedWhenRaised = -1;
    for (int i = 1; i < threads; ++i) pool.spawn([] {});
    pool.spawn([&] {
      try {
        runChunkJobs(&pool, chunkRanges(10, 1), [&](size_t b, size_t) {
          std::this_thread::sleep_for(std::chrono::milliseconds(b > 2 ? 20 : 1));
          finished.fetch_add(1);
          if (b == 2) throw std::runtime_error("pair-HMM chunk failed");
        });
      } catch (const std::runtime_error& e) {
        message = e.what();
        finishedWhenRaised = finished.load();
      }
    });
    pool.joinAll();
    EXPECT_EQ(message, "pair-HMM chunk failed") << threads;
    EXPECT_EQ(finishedWhenRaised, 10) << threads;
  }
}

TEST(ChunkJobs, SharedChunksRunOnceEachAndRaiseTheFirstFailureInChunkOrder) {
  for (int threads : {1, 4}) {
    thread_coop pool;
    std::vector<int> runs(103, 0);  // each item is written by its own chunk only
    std::string message;
    for (int i = 1; i < threads; ++i) pool.spawn([] {});
    pool.spawn([&] {
      try {
        runSharedChunks(&pool, threads, runs.size(), 5, [&](size_t b, size_t e) {
          for (size_t k = b; k < e; ++k) ++runs[k];
          // The earlier failure comes last in time when threads share the chunks.
          std::this_thread::sleep_for(std::chrono::milliseconds(b == 20 ? 30 : 0));
          if (b == 20 || b == 80) throw std::runtime_error("chunk " + std::to_string(b));
        });
      } catch (const std::runtime_error& e) {
        message = e.what();
      }
    });
    pool.joinAll();
    EXPECT_EQ(message, "chunk 20") << threads;
    if (threads > 1) {
      EXPECT_EQ(runs, std::vector<int>(runs.size(), 1));
    }
  }
}

TEST(ChunkJobs, ChunksNotBegunWhenThePoolStopsArePassedOverAndRunningOnesFinish) {
  // The first chunk stops the pool while it runs (a failure elsewhere in the run): it finishes,
  // the chunks after it give up, and the caller sees RunStopped only once none is running.
  struct Case {
    const char* name;
    bool shared;
  };
  for (const Case& c : {Case{"chunk jobs", false}, Case{"shared chunks", true}}) {
    SCOPED_TRACE(c.name);
    thread_coop pool;
    std::atomic<int> begun{0}, finished{0}, runningWhenRaised{-1};
    pool.spawn([&] {
      auto job = [&](size_t, size_t) {
        ++begun;
        pool.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ++finished;
      };
      try {
        if (c.shared) {
          runSharedChunks(&pool, 2, 8, 1, job);
        } else {
          runChunkJobs(&pool, chunkRanges(8, 1), job);
        }
      } catch (const RunStopped&) {
        runningWhenRaised = begun - finished;
      }
    });
    pool.joinAll();
    EXPECT_EQ(begun.load(), 1);
    EXPECT_EQ(runningWhenRaised.load(), 0);
    EXPECT_TRUE(pool.stopping());
  }
}

}  // namespace
