/*
 * Checks the shard scheduler by cutting small hand-written piece lists and comparing shards,
 * queues and merge order with tables worked out in advance. In the common path a PieceList feeds a
 * Sharder, getNext yields shards, handOver returns them with fake results, and a merger loop calls
 * nextBatch, deletes the results and calls releaseMerged. A PieceList has to outlive its Sharder,
 * since shards point into its regions. Scenarios that can block run under a time bound that stops
 * the process, and a global count of live results exposes leaks.
 */
#include "driver/shardscheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/driverconfig.h"
#include "readdata/intervallist.h"

namespace {

// Contig names are compared by pointer, as the contig list's own strings are.
const char kChr1[] = "chr1";
const char kChr2[] = "chr2";
const char kChr3[] = "chr3";
const char kNoCoor[] = "NO_COOR";

// Maps equal text to one fixed address, so that a literal "chr1" written in any table compares
// equal by pointer to the string inside a shard. An unknown name gives nullptr.
const char* contigNamed(const std::string& name) {
  if (name == "chr1") return kChr1;
  if (name == "chr2") return kChr2;
  if (name == "chr3") return kChr3;
  if (name == "NO_COOR") return kNoCoor;
  return nullptr;
}

// One piece as written in a test table. The contig may be any literal, because PieceList replaces
// it through contigNamed; pieces with the same region value share one region entry.
struct PieceSpec {
  const char* contig;
  uint32_t start, end;
  int32_t region;
};

// Pieces pointing at their own region entries, as the driver's are.
struct PieceList {
  std::vector<Interval> regions;
  std::vector<Shard> pieces;
  PieceList(const PieceList&) = delete;  // the pieces point into this object's regions
  explicit PieceList(const std::vector<PieceSpec>& specs) {
    int32_t regionCount = 0;
    for (const PieceSpec& p : specs) regionCount = std::max(regionCount, p.region + 1);
    // The vector gets its full size before any piece takes the address of an entry; growing it
    // later could move the entries and leave Shard::region dangling.
    regions.resize(regionCount);
    for (const PieceSpec& p : specs) {
      // Pieces sharing a region overwrite the same entry, so the last one stays: [100, 300)
      // followed by [500, 900), both in region 0, leaves region 0 as [500, 900).
      regions[p.region] = Interval{contigNamed(p.contig), p.start, p.end};
      Shard s;
      s.contig = contigNamed(p.contig);
      s.start = p.start;
      s.end = p.end;
      s.regionIndex = p.region;
      s.shardNumber = 0;
      s.region = &regions[p.region];
      pieces.push_back(s);
    }
  }
};

// Sets only the cutting and grouping fields; a test that needs capacities or steal policies sets
// them on the returned object. A group length of 1 is reached by a single base, so by default a
// non-empty shard fills its group alone.
DriverConfig makeConfig(int32_t threads, uint32_t shardSize, int32_t groupRefLen = 1,
                        int32_t groupChrNum = 10) {
  DriverConfig c;
  c.threadCount = threads;
  c.shardSize = shardSize;
  c.shardGroupRefLen = groupRefLen;
  c.shardGroupChrNum = groupChrNum;
  return c;
}

// Counts FakeResult objects that exist now. It is atomic because walkers create results while the
// merger deletes them on another thread; a leak leaves it above zero at the end of a scenario.
std::atomic<int> liveResults{0};

// Reports a chosen size without allocating it, so a test can reach a memory capacity with tiny
// objects.
class FakeResult : public Algo::Result {
 public:
  explicit FakeResult(int64_t size) : size_(size) { ++liveResults; }
  ~FakeResult() override { --liveResults; }
  int64_t memorySize() const override { return size_; }

 private:
  int64_t size_;
};

// The raw pointers are owned by whoever holds the vector. Tests pass them to handOver, and the
// merging side deletes them; those never merged are left to the sharder's destructor.
std::vector<Algo::Result*> makeResults(int count, int64_t size) {
  std::vector<Algo::Result*> r;
  for (int i = 0; i < count; ++i) r.push_back(new FakeResult(size));
  return r;
}

// Runs `body`; a body that has not returned after a very generous bound is a deadlock, and
// the process is stopped rather than left hanging.
void runOrAbortOnDeadlock(const std::function<void()>& body, const char* what) {
  // The body runs on the calling thread and only the time limit has its own thread. The body must
  // not throw, because unwinding past the joinable watchdog would terminate the process.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    // The predicate is tested before the first wait and after each wakeup, so a body that finishes
    // before the watchdog starts waiting is noticed and a spurious wakeup does no harm. The result
    // is false only if the time runs out with done unset.
    if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) {
      std::fprintf(stderr, "deadlock: %s\n", what);
      std::abort();
    }
  });
  body();
  {
    // Setting the flag under the mutex keeps the change from falling between the watchdog's test
    // of it and its going to sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
}

// A merger thread that records the shard numbers in the order it receives them.
class RecordingMerger {
 public:
  explicit RecordingMerger(Sharder& s) : thread_([this, &s] { run(s); }) {}
  // Must be called before the object is destroyed, since destroying a joinable std::thread
  // terminates the process. merged_ needs no lock because it is read only after the thread has
  // ended.
  std::vector<int32_t> join() {
    thread_.join();
    return merged_;
  }
  // Shards merged so far; safe to ask while the merger runs.
  int count() const { return count_.load(); }

 private:
  // Loops until nextBatch returns false. Results are deleted first and their memory reported
  // afterwards, because walkers held by a full backlog depend on releaseMerged to get going again.
  void run(Sharder& s) {
    std::vector<Sharder::MergeEntry> batch;
    while (s.nextBatch(batch))
      for (Sharder::MergeEntry& e : batch) {
        merged_.push_back(e.shard.shardNumber);
        for (Algo::Result* r : e.results) delete r;
        s.releaseMerged(e.memory);
        // Counted last, so a test that sees N here knows that N shards have had their results
        // deleted and their memory released.
        ++count_;
      }
  }
  std::vector<int32_t> merged_;
  std::atomic<int> count_{0};
  // Declared last so that merged_ and count_ are initialised before the thread that uses them
  // starts.
  std::thread thread_;
};

// One expected shard: number is its place in cut order, not in merge order.
struct ShardSpec {
  int32_t number;
  const char* contig;
  uint32_t start, end;
  int32_t region;
};

// Runs each case twice with different hand-over orders. The cut must match the table field by
// field, and the merger must see the same order both times.
TEST(ShardScheduler, CutsInCutOrderAndMergesInGenomeOrderWhateverTheHandOverOrder) {
  struct Case {
    const char* name;
    std::vector<PieceSpec> pieces;
    uint32_t shardSize;
    int32_t firstExpectedShard;  // -1 while the NO_COOR run is cut first
    std::vector<ShardSpec> cut;
    std::vector<int32_t> mergeOrder;
  };
  // In the third case size 200 leaves [100, 300) whole and splits [500, 900) at 700. Empty and
  // inverted pieces give one shard with their bounds unchanged. In the last case 4294967200 + 200
  // would wrap past 2^32 to 104, so the end has to be capped at 4294967290 without computing that
  // sum in 32 bits.
  const Case cases[] = {
      {"NO_COOR is cut first and merged last",
       {{"chr1", 0, 2500000, 0}, {"NO_COOR", 0, 0, 1}},
       1000000,
       -1,
       {{0, "NO_COOR", 0, 0, 1},
        {1, "chr1", 0, 1000000, 0},
        {2, "chr1", 1000000, 2000000, 0},
        {3, "chr1", 2000000, 2500000, 0}},
       {1, 2, 3, 0}},
      {"only NO_COOR", {{"NO_COOR", 0, 0, 0}}, 1000000, 0, {{0, "NO_COOR", 0, 0, 0}}, {0}},
      {"pieces sharing a region index merge together, before the next region",
       {{"chr1", 100, 300, 0}, {"chr1", 500, 900, 0}, {"chr2", 0, 250, 1}, {"NO_COOR", 0, 0, 2}},
       200,
       -1,
       {{0, "NO_COOR", 0, 0, 2},
        {1, "chr1", 100, 300, 0},
        {2, "chr1", 500, 700, 0},
        {3, "chr1", 700, 900, 0},
        {4, "chr2", 0, 200, 1},
        {5, "chr2", 200, 250, 1}},
       {1, 2, 3, 4, 5, 0}},
      {"exact multiple, empty and inverted pieces each yield their shards",
       {{"chr1", 0, 400, 0}, {"chr2", 50, 50, 1}, {"chr3", 600, 300, 2}},
       200,
       0,
       {{0, "chr1", 0, 200, 0}, {1, "chr1", 200, 400, 0}, {2, "chr2", 50, 50, 1},
        {3, "chr3", 600, 300, 2}},
       {0, 1, 2, 3}},
      {"empty piece list", {}, 1000, 0, {}, {}},
      {"shard size 0 cuts single bases instead of looping",
       {{"chr1", 0, 3, 0}},
       0,
       0,
       {{0, "chr1", 0, 1, 0}, {1, "chr1", 1, 2, 0}, {2, "chr1", 2, 3, 0}},
       {0, 1, 2}},
      {"a contig ending near 4 Gb does not wrap",
       {{"chr1", 4294967000u, 4294967290u, 0}},
       200,
       0,
       {{0, "chr1", 4294967000u, 4294967200u, 0}, {1, "chr1", 4294967200u, 4294967290u, 0}},
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int order = 0; order < 2; ++order) {
      PieceList list(c.pieces);
      Sharder sharder(list.pieces, makeConfig(1, c.shardSize));
      // Asked before the first getNext, so it shows the starting state; even an empty piece list
      // starts at 0.
      EXPECT_EQ(sharder.expectedPoint().second, c.firstExpectedShard);

      // Everything is cut before anything is handed over, which leaves the hand-over order
      // entirely to the test.
      std::vector<Shard> cut;
      Shard s;
      while (sharder.getNext(s, 0)) cut.push_back(s);
      // Stops the test on a mismatch, because the loop below indexes the expected table by the
      // actual count.
      ASSERT_EQ(cut.size(), c.cut.size());
      for (size_t i = 0; i < cut.size(); ++i) {
        EXPECT_EQ(cut[i].shardNumber, c.cut[i].number) << i;
        EXPECT_STREQ(cut[i].contig, c.cut[i].contig) << i;
        EXPECT_EQ(cut[i].contig, contigNamed(c.cut[i].contig)) << i;  // the list's own string
        EXPECT_EQ(cut[i].start, c.cut[i].start) << i;
        EXPECT_EQ(cut[i].end, c.cut[i].end) << i;
        EXPECT_EQ(cut[i].regionIndex, c.cut[i].region) << i;
        EXPECT_EQ(cut[i].region, &list.regions[c.cut[i].region]) << i;
      }

      // Hand over backwards, or odd shards first; the merger must still see genome order.
      std::vector<Shard> handOrder;
      // With four shards, order 0 hands over 3, 2, 1, 0 and order 1 hands over 1, 3, 0, 2. Both
      // make later shards wait for an earlier one.
      if (order == 0) {
        handOrder.assign(cut.rbegin(), cut.rend());
      } else {
        for (size_t i = 1; i < cut.size(); i += 2) handOrder.push_back(cut[i]);
        for (size_t i = 0; i < cut.size(); i += 2) handOrder.push_back(cut[i]);
      }
      // The merger already runs when the first shard arrives. This thread is the only walker,
      // which the scheduler never holds, so the hand-overs below cannot block on a full backlog.
      RecordingMerger merger(sharder);
      for (const Shard& h : handOrder) sharder.handOver(h, makeResults(2, 1024), 0, 0, false);
      std::vector<int32_t> merged;
      runOrAbortOnDeadlock([&] { merged = merger.join(); }, c.name);
      EXPECT_EQ(merged, c.mergeOrder) << "hand-over order " << order;
      // Once all is merged the expected point has no region left, and neither entries nor bytes
      // may remain on the books.
      EXPECT_EQ(sharder.expectedPoint().first, -1);
      EXPECT_EQ(sharder.pendingCount(), 0);
      EXPECT_EQ(sharder.pendingMemory(), 0);
      EXPECT_EQ(liveResults.load(), 0);
    }
  }
}

// Ranges are half-open and indexed by merge position. Size 200 cuts [0, 500) at 200 and 400 into
// shards 1, 2 and 3, hence {1, 4}. NO_COOR is the last position yet has range {0, 1}, because it
// is cut first.
TEST(ShardScheduler, RecordsTheShardRangeOfEveryPosition) {
  PieceList list({{"chr1", 0, 500, 0}, {"chr1", 700, 900, 0}, {"chr2", 0, 100, 1},
                  {"NO_COOR", 0, 0, 2}});
  Sharder sharder(list.pieces, makeConfig(1, 200));
  Shard s;
  while (sharder.getNext(s, 0)) {}
  // NO_COOR is 0; chr1 [0,500) is 1..3, [700,900) is 4, chr2 is 5.
  const std::pair<int32_t, int32_t> expected[] = {{1, 4}, {4, 5}, {5, 6}, {0, 1}};
  for (int32_t p = 0; p < 4; ++p) EXPECT_EQ(sharder.shardRange(p), expected[p]) << p;
  // Nothing handed over: the point waits on the first shard of the first region, whose merge
  // position is the last of its two pieces.
  EXPECT_EQ(sharder.expectedPoint(), std::make_pair(1, 1));
}

// Exposes the queues so that groups can be seen as they are filled.
class InspectSharder : public Sharder {
 public:
  using Sharder::Sharder;
  using Sharder::queues_;
};

// Traces the group limits with shards of 250 bases. For length 600, shards 1 to 3 sum to 750 and
// close a group; 4, 5 and 6 sum to 250 + 250 + 50 = 550, so 7 still joins them. With at most two
// contigs, shard 5 brings in chr2 next to chr1 and closes the group early.
TEST(ShardScheduler, GroupsConsecutiveShardsByLengthContigCountAndNoCoor) {
  const std::vector<PieceSpec> genome = {
      {"chr1", 0, 1000, 0}, {"chr2", 0, 300, 1}, {"chr3", 0, 300, 2}, {"NO_COOR", 0, 0, 3}};
  // Cut order with shard size 250: 0 NO_COOR; 1-4 chr1; 5-6 chr2; 7-8 chr3.
  struct Case {
    const char* name;
    std::vector<PieceSpec> pieces;
    int32_t groupRefLen, groupChrNum;
    std::vector<std::vector<int32_t>> groups;
  };
  const Case cases[] = {
      {"by reference length", genome, 600, 10, {{0}, {1, 2, 3}, {4, 5, 6, 7}, {8}}},
      {"by contig count", genome, 600, 2, {{0}, {1, 2, 3}, {4, 5}, {6, 7}, {8}}},
      {"a NO_COOR shard ends its group", genome, 1000000000, 10, {{0}, {1, 2, 3, 4, 5, 6, 7, 8}}},
      {"length 0 acts as 1: one shard per group, an empty shard joins the next",
       {{"chr1", 0, 500, 0}, {"chr2", 7, 7, 1}, {"chr3", 0, 250, 2}},
       0,
       10,
       {{0}, {1}, {2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceList list(c.pieces);
    InspectSharder sharder(list.pieces, makeConfig(1, 250, c.groupRefLen, c.groupChrNum));
    std::vector<std::vector<int32_t>> groups;
    Shard s;
    for (;;) {
      // A whole group is queued when the queue runs dry, so a queue found empty before getNext
      // means that this call starts a new group. The test has to look before the call, as getNext
      // already removes the shard it returns.
      bool startsGroup = sharder.queues_[0].empty();
      if (!sharder.getNext(s, 0)) break;
      if (startsGroup) groups.emplace_back();
      groups.back().push_back(s.shardNumber);
    }
    EXPECT_EQ(groups, c.groups);
  }
}

// Queues set by hand; nothing left to cut, so an empty queue can only steal.
class FixedQueues : public ShardScheduler {
 public:
  // Makes one worker queue per inner list. The shards carry just a contig and a number, since the
  // tests compare numbers only.
  FixedQueues(const std::vector<std::vector<int32_t>>& queues, int32_t inter, int32_t intra)
      : ShardScheduler(static_cast<int32_t>(queues.size()), 1, 10, inter, intra) {
    for (size_t i = 0; i < queues.size(); ++i)
      for (int32_t n : queues[i]) {
        Shard s;
        s.contig = kChr1;
        s.shardNumber = n;
        queues_[i].push_back(s);
      }
  }
  // Copies the queues as plain numbers, front first, so a whole state can be compared with one
  // EXPECT_EQ.
  std::vector<std::vector<int32_t>> numbers() const {
    std::vector<std::vector<int32_t>> out;
    for (const auto& q : queues_) {
      out.emplace_back();
      for (const Shard& s : q) out.back().push_back(s.shardNumber);
    }
    return out;
  }

 protected:
  // Reports that nothing is left to cut, which makes getNext fall back on stealing and return
  // false once all queues are empty.
  bool nextShard(Shard&) override { return false; }
};

TEST(ShardScheduler, ServesOwnQueueSmallestFrontOrStealsByPolicy) {
  using Q = std::vector<std::vector<int32_t>>;
  struct Case {
    const char* name;
    int32_t inter, intra;
    Q queues;
    // Index of the asking worker's queue; -1 asks on behalf of no queue.
    int worker;
    int32_t taken;  // -1: nothing to take
    Q after;
  };
  // Lengths 0, 3, 2 and 2: the tie between the last two queues shows which one the least policy
  // prefers. It must take 4 from queue 2, not 6 from queue 3.
  const Q sizes0322 = {{}, {1, 2, 3}, {4, 5}, {6, 7}};
  const Case cases[] = {
      {"least picks the first of the smallest", kStealLeast, kStealFirst, sizes0322, 0, 4,
       {{}, {1, 2, 3}, {5}, {6, 7}}},
      {"most picks the largest", kStealMost, kStealLast, sizes0322, 0, 3,
       {{}, {1, 2}, {4, 5}, {6, 7}}},
      {"last takes the back", kStealLeast, kStealLast, {{5, 6, 7}, {}}, 1, 7, {{5, 6}, {}}},
      {"first takes the front", kStealLeast, kStealFirst, {{5, 6, 7}, {}}, 1, 5, {{6, 7}, {}}},
      {"own queue first", kStealLeast, kStealFirst, {{9}, {4, 8}}, 0, 9, {{}, {4, 8}}},
      {"worker -1 takes the smallest front", kStealLeast, kStealFirst, {{9}, {4, 8}, {}, {6}},
       -1, 4, {{9}, {8}, {}, {6}}},
      {"nothing anywhere", kStealRandom, kStealRandom, {{}, {}}, 0, -1, {{}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedQueues sched(c.queues, c.inter, c.intra);
    Shard s;
    bool got = sched.getNext(s, c.worker);
    // The number is compared only when a shard was returned, because s means nothing after a false
    // return. The queues are compared either way, so a failed call must also leave them untouched.
    EXPECT_EQ(got, c.taken >= 0);
    if (got) {
      EXPECT_EQ(s.shardNumber, c.taken);
    }
    EXPECT_EQ(sched.numbers(), c.after);
  }
}

// Repeats the scheduler's random choices in a small model and expects the same ten steals. Any
// change to the seed, to the order of the draws or to their number changes the sequence and fails
// here.
TEST(ShardScheduler, RandomStealingFollowsTheSeededNrand48Sequence) {
  const std::vector<std::vector<int32_t>> start = {{}, {1, 2, 3}, {4, 5}, {6, 7, 8, 9}, {10}};
  // The same draws made here: victim among the non-empty queues in order, then the entry.
  std::vector<std::vector<int32_t>> model = start;
  // nrand48 keeps its state in these three words, supplied by the caller, so the model's draws do
  // not disturb the scheduler's.
  unsigned short state[3] = {7919, 0, 0};
  std::vector<int32_t> expected;
  for (;;) {
    std::vector<size_t> nonEmpty;
    // Starts at 1 because worker 0 does the stealing and its own queue is empty throughout.
    for (size_t i = 1; i < model.size(); ++i)
      if (!model[i].empty()) nonEmpty.push_back(i);
    if (nonEmpty.empty()) break;
    // A draw is spent on the victim even when one queue is left and the remainder must be 0.
    // Skipping it would shift all later draws.
    std::vector<int32_t>& victim = model[nonEmpty[nrand48(state) % nonEmpty.size()]];
    auto it = victim.begin() + nrand48(state) % victim.size();
    expected.push_back(*it);
    victim.erase(it);
  }
  // 3 + 2 + 4 + 1 shards: confirms that the model emptied its queues before it is used as the
  // reference.
  ASSERT_EQ(expected.size(), 10u);

  FixedQueues sched(start, kStealRandom, kStealRandom);
  std::vector<int32_t> stolen;
  Shard s;
  while (sched.getNext(s, 0)) stolen.push_back(s.shardNumber);
  EXPECT_EQ(stolen, expected);
}

// Scenario driven by hand with two walkers: the test thread as one, a held thread as the other.
TEST(ShardScheduler, HeldWalkerIsReleasedOnlyBelowBothLowMarks) {
  // In each case only one limit can bind: 10 entries against 2^40 bytes, or 10 KiB against a
  // million entries. The same steps therefore test both low marks separately.
  struct Case {
    const char* name;
    int32_t capacity;
    int64_t memoryCapacity;
    int releasesBeforeWake;  // in the batch that brings the backlog to the low marks
  };
  // Every shard carries one result of 1024 bytes.
  const Case cases[] = {
      {"capacity 10: released at 8 entries", 10, int64_t(1) << 40, 1},
      {"memory 10 KiB: released at 8 KiB", 1000000, 10 * 1024, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 1400 bases at 100 per shard give shards 0 to 13. All are taken first, so the gaps left at 1,
    // 3 and 5 decide where each batch ends.
    PieceList list({{"chr1", 0, 1400, 0}});
    DriverConfig config = makeConfig(2, 100);
    config.schedulerCapacity = c.capacity;
    config.schedulerMemoryCapacity = c.memoryCapacity;
    Sharder sharder(list.pieces, config);
    std::vector<Shard> shards(14);
    for (Shard& s : shards) ASSERT_TRUE(sharder.getNext(s, 0));
    // Blocks its caller when the backlog is over capacity and another walker is free, so the
    // hand-over expected to be held is made on a thread of its own.
    auto give = [&](int n) { sharder.handOver(shards[n], makeResults(1, 1024), 0, 0, false); };
    std::vector<Sharder::MergeEntry> batch;
    // Takes one batch, checks its numbers and releases only the first `releases` entries. The
    // others stay in `batch`, and the caller must delete and release them.
    auto merge = [&](std::vector<int32_t> expected, int releases) {
      ASSERT_TRUE(sharder.nextBatch(batch));
      std::vector<int32_t> got;
      for (auto& e : batch) got.push_back(e.shard.shardNumber);
      ASSERT_EQ(got, expected);
      for (int i = 0; i < releases; ++i) {
        for (Algo::Result* r : batch[i].results) delete r;
        sharder.releaseMerged(batch[i].memory);
      }
    };

    runOrAbortOnDeadlock(
        [&] {
          // Ten entries are within both capacities; none is held.
          for (int n : {0, 2, 4, 6, 7, 8, 9, 10, 11, 12}) give(n);
          EXPECT_EQ(sharder.activeWalkers(), 2);
          std::atomic<bool> returned{false};
          // Shard 13 makes the backlog 11 entries and 11 KiB, over either limit, so this hand-over
          // has to wait.
          std::thread held([&] {
            give(13);
            returned = true;
          });
          // Inside the hand-over the walker is not counted; the mutex is held throughout
          // except while it waits, so seeing 1 means it is held.
          while (sharder.activeWalkers() != 1) std::this_thread::yield();

          merge({0}, 1);  // 10 entries left pending
          give(1);        // the only free walker is never held
          merge({1, 2}, 2);  // 9 entries, 10 KiB -> 9 KiB
          // A walker released too early needs a moment to show it; correct code passes
          // however long this takes.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          EXPECT_FALSE(returned.load());
          EXPECT_EQ(sharder.activeWalkers(), 1);

          // Brings the backlog back to 10 entries and 10 KiB and lets 3 and 4 merge.
          give(3);
          // In the memory case one entry is released here, leaving 9 KiB, and the walker must stay
          // held. In the entry case nothing is released yet.
          merge({3, 4}, c.releasesBeforeWake - 1);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          EXPECT_FALSE(returned.load());
          // Copies the entries not yet released, including their raw result pointers. Only this
          // copy is used to delete them, so nothing is freed twice.
          const std::vector<Sharder::MergeEntry> rest(batch.begin() + (c.releasesBeforeWake - 1),
                                                      batch.end());
          for (const auto& e : rest) {
            for (Algo::Result* r : e.results) delete r;
            sharder.releaseMerged(e.memory);
          }
          held.join();  // 8 entries and 8 KiB: released
          EXPECT_TRUE(returned.load());
          EXPECT_EQ(sharder.activeWalkers(), 2);

          // Shard 5 closes the last gap, so the nine shards from 5 to 13 come out as one batch.
          // After those, nextBatch has to report the end.
          give(5);
          merge({5, 6, 7, 8, 9, 10, 11, 12, 13}, 9);
          EXPECT_FALSE(sharder.nextBatch(batch));
        },
        c.name);
    EXPECT_EQ(liveResults.load(), 0);
  }
}

TEST(ShardScheduler, AWaitingMergerTakesSmallShardsSomeAtATimeAndLargeOnesAtOnce) {
  // The merger waits; the walker hands over the first `before` shards and then waits for them
  // to be merged, which must come without the rest of the run (a watchdog ends a stall).
  struct Case {
    const char* name;
    uint32_t pieceEnd, shardSize;
    int64_t resultSize;
    int before;
  };
  // 4000 bases make 40 shards, so most are still uncut when the first 16 must be merged. 3000000
  // bases at 1048576 per shard make three, and the first must be merged while two are outstanding.
  const Case cases[] = {
      {"16 small shards", 4000, 100, 1024, 16},
      {"one shard of a megabase", 3000000, 1 << 20, 1024, 1},
      {"one small shard of a mebibyte of results", 4000, 100, 1 << 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceList list({{"chr1", 0, c.pieceEnd, 0}});
    DriverConfig config = makeConfig(1, c.shardSize);
    // Both limits lie far beyond what the test hands over, so a full backlog cannot be what wakes
    // the merger.
    config.schedulerCapacity = 1000;
    config.schedulerMemoryCapacity = int64_t(1) << 40;
    Sharder sharder(list.pieces, config);
    runOrAbortOnDeadlock(
        [&] {
          RecordingMerger merger(sharder);
          // The merger is most likely waiting after a moment; correct code passes however
          // long it takes to get there.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          Shard s;
          int given = 0;
          // The count is tested before getNext; the other way round, one more shard would be cut
          // and then never handed over, and the merger would wait for it forever.
          for (; given < c.before && sharder.getNext(s, 0); ++given)
            sharder.handOver(s, makeResults(1, c.resultSize), 0, 0, false);
          while (merger.count() != c.before) std::this_thread::yield();
          for (; sharder.getNext(s, 0); ++given) sharder.handOver(s, makeResults(1, c.resultSize), 0, 0, false);
          EXPECT_EQ(merger.join().size(), static_cast<size_t>(given));
        },
        c.name);
    EXPECT_EQ(liveResults.load(), 0);
  }
}

TEST(ShardScheduler, AbortLetsHeldWalkersAndTheWaitingMergerGoAndCutsNoMore) {
  // A failed run: the merger waits for shard 0, which never comes; a walker is held behind a
  // full backlog. Both must return, and no walker may start another shard.
  PieceList list({{"chr1", 0, 1000, 0}});
  DriverConfig config = makeConfig(2, 100);
  config.schedulerCapacity = 2;
  Sharder sharder(list.pieces, config);
  std::vector<Shard> shards(4);
  for (Shard& s : shards) ASSERT_TRUE(sharder.getNext(s, 0));
  runOrAbortOnDeadlock(
      [&] {
        // Shards 1 and 2 fill the capacity of 2, and neither can be merged without shard 0. Shard
        // 3 then has to wait.
        sharder.handOver(shards[1], makeResults(1, 1024), 0, 0, false);
        sharder.handOver(shards[2], makeResults(1, 1024), 0, 0, false);
        std::thread held([&] { sharder.handOver(shards[3], makeResults(1, 1024), 0, 0, false); });
        while (sharder.activeWalkers() != 1) std::this_thread::yield();
        std::vector<Sharder::MergeEntry> batch;
        // The abort may come before or after this thread starts waiting; nextBatch must return
        // false in both cases.
        std::thread merger([&] { EXPECT_FALSE(sharder.nextBatch(batch)); });
        sharder.abort();
        held.join();
        merger.join();
        Shard next;
        EXPECT_FALSE(sharder.getNext(next, 0));
        EXPECT_FALSE(sharder.getNext(next, -1));
      },
      "abort");
}

TEST(ShardScheduler, LastFreeWalkerServesHeldWalkersQueuesInShardOrder) {
  PieceList list({{"chr1", 0, 1000, 0}});
  DriverConfig config = makeConfig(2, 100, 300);  // groups of three shards
  // With capacity 0 a single pending shard is enough to hold a walker that is not the last free
  // one.
  config.schedulerCapacity = 0;
  InspectSharder sharder(list.pieces, config);
  runOrAbortOnDeadlock(
      [&] {
        Shard free, slow;
        // The order of these two calls fixes the queues: worker 1 asks first and gets the group
        // from 0 to 2, so worker 0 gets 3 to 5.
        ASSERT_TRUE(sharder.getNext(free, 1));  // worker 1 queues [0, 1, 2]
        ASSERT_TRUE(sharder.getNext(slow, 0));  // worker 0 queues [3, 4, 5]
        ASSERT_EQ(free.shardNumber, 0);
        ASSERT_EQ(slow.shardNumber, 3);
        // Shard 3 cannot leave before 0 to 2, and no merger runs yet, so this walker stays held
        // until one is started below.
        std::thread held([&] { sharder.handOver(slow, {}, 0, 0, false); });
        while (sharder.activeWalkers() != 1) std::this_thread::yield();

        // Worker 1 works through its own queue, then takes 4 from the held walker's queue
        // rather than cutting 6.
        std::vector<int32_t> served;
        // Each round hands over the current shard before asking for the next. It starts with 0 in
        // hand, receives 1, 2, 4 and 5, and ends with 5 not yet handed over.
        for (int i = 0; i < 4; ++i) {
          sharder.handOver(free, {}, 0, 0, false);
          ASSERT_TRUE(sharder.getNext(free, 1));
          served.push_back(free.shardNumber);
        }
        EXPECT_EQ(served, (std::vector<int32_t>{1, 2, 4, 5}));
        EXPECT_TRUE(sharder.queues_[0].empty());

        // The merger has to start before the join, since only merging lets the held walker return.
        RecordingMerger merger(sharder);
        held.join();
        // Hands over shard 5 from the loop above; the getNext that follows would overwrite it.
        sharder.handOver(free, {}, 0, 0, false);
        while (sharder.getNext(free, 1)) sharder.handOver(free, {}, 0, 0, false);
        EXPECT_EQ(merger.join(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
      },
      "last free walker");
}

TEST(ShardScheduler, ProgressLinesAtEachNewMultipleOfFivePercent) {
  {
    // 100 bases in shards of 25, so each hand-over adds 25% and must print exactly one line. The
    // printed position is the shard's start plus one.
    PieceList list({{"chr1", 0, 100, 0}});
    Sharder sharder(list.pieces, makeConfig(1, 25));
    testing::internal::CaptureStderr();
    Shard s;
    while (sharder.getNext(s, 0))
      sharder.handOver(s, makeResults(1, 1024), 1500000, 250000, true);
    const std::string err = testing::internal::GetCapturedStderr();
    // Results stay pending (no merger): the queue size grows, and the destructor frees them.
    const char* expected[] = {
        "progress 25% @chr1:1, elapsed ", "progress 50% @chr1:26, elapsed ",
        "progress 75% @chr1:51, elapsed ", "progress 100% @chr1:76, elapsed "};
    // CPU times arrive in microseconds and add up over shards. The system time grows by 0.25 s,
    // and printing the exact ties 0.25 and 0.75 to one decimal rounds to even, giving 0.2 and 0.8.
    // The queue size leaves out the shard being handed over.
    const char* tails[] = {"user 1.5s, sys 0.2s, output queue size 0\n",
                           "user 3.0s, sys 0.5s, output queue size 1\n",
                           "user 4.5s, sys 0.8s, output queue size 2\n",
                           "user 6.0s, sys 1.0s, output queue size 3\n"};
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
      size_t eol = err.find('\n', pos);
      ASSERT_NE(eol, std::string::npos) << err;
      std::string line = err.substr(pos, eol + 1 - pos);
      // rfind with position 0 can match only at the start, so this tests a prefix. Elapsed time,
      // remaining time and memory vary from run to run, so only the fixed text around them is
      // checked.
      EXPECT_EQ(line.rfind(expected[i], 0), 0u) << line;
      EXPECT_NE(line.find(", est remaining "), std::string::npos) << line;
      EXPECT_NE(line.find("MB, "), std::string::npos) << line;
      EXPECT_EQ(line.substr(line.size() - std::strlen(tails[i])), tails[i]) << line;
      pos = eol + 1;
    }
    // No text may follow the fourth line.
    EXPECT_EQ(pos, err.size()) << err;
    EXPECT_EQ(sharder.processedBases(), 100);
  }
  // The sharder went out of scope with the block above, so its four unmerged results must be gone
  // by now.
  EXPECT_EQ(liveResults.load(), 0);

  // No piece has any bases, so there is no total to take a percentage of, and nothing may be
  // printed even with progress switched on.
  PieceList empty({{"chr1", 10, 10, 0}, {"NO_COOR", 0, 0, 1}});
  Sharder sharder(empty.pieces, makeConfig(1, 25));
  testing::internal::CaptureStderr();
  Shard s;
  while (sharder.getNext(s, 0)) sharder.handOver(s, {}, 0, 0, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Real walker threads and a merger thread against tiny capacities: every shard is merged exactly
// once, in genome order, every result is freed, and nothing deadlocks.
TEST(ShardScheduler, StressManyWalkersTinyCapacities) {
  // Shared regions, an empty piece and NO_COOR, with contig lengths that leave ragged ends.
  const std::vector<PieceSpec> specs = {
      {"chr1", 0, 23000, 0},   {"chr1", 30000, 41500, 1}, {"chr1", 45000, 52000, 1},
      {"chr2", 500, 500, 2},   {"chr2", 900, 18333, 3},   {"chr3", 0, 1000, 4},
      {"chr3", 1000, 7777, 4}, {"chr3", 9000, 61000, 5},  {"NO_COOR", 0, 0, 6}};
  const uint32_t shardSize = 700;
  // Genome order: every piece cut from its start, NO_COOR last.
  struct Span {
    const char* contig;
    uint32_t start, end;
  };
  // Worked out here without the scheduler, as an independent reference for the merge order.
  std::vector<Span> genomeOrder;
  for (const PieceSpec& p : specs) {
    if (std::strcmp(p.contig, "NO_COOR") == 0) continue;
    uint32_t a = p.start;
    // The body runs at least once, so the empty piece [500, 500) still gives one span, min(500 +
    // 700, 500) = 500. The first piece ends with the short span [22400, 23000).
    do {
      uint32_t b = std::min(a + shardSize, p.end);
      genomeOrder.push_back({contigNamed(p.contig), a, b});
      a += shardSize;
    } while (a < p.end);
  }
  genomeOrder.push_back({kNoCoor, 0, 0});

  struct Setting {
    int32_t capacity;
    int64_t memoryCapacity;
    int32_t groupRefLen, groupChrNum, inter, intra;
  };
  // The first setting allows 1024 bytes while the smallest shard brings 512 + 1024 = 1536, so any
  // pending shard is already over the limit.
  const Setting settings[] = {
      {1, 1024, 1, 10, kStealRandom, kStealLast},
      {0, 0, 5000, 2, kStealRandom, kStealRandom},
      {3, 10000, 20000, 10, kStealLeast, kStealFirst},
      {-5, -1, 2000, 10, kStealMost, kStealLast},  // negative capacities behave as 0
      {1000, int64_t(1) << 40, 1, 10, kStealRandom, kStealFirst},  // never held
  };
  for (int threads : {1, 3, 8}) {
    for (const Setting& st : settings) {
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(::testing::Message() << threads << " walkers, capacity " << st.capacity
                                          << ", round " << round);
        PieceList list(specs);
        DriverConfig config = makeConfig(threads, shardSize, st.groupRefLen, st.groupChrNum);
        config.schedulerCapacity = st.capacity;
        config.schedulerMemoryCapacity = st.memoryCapacity;
        config.interGroupStealPolicy = st.inter;
        config.intraGroupStealPolicy = st.intra;
        Sharder sharder(list.pieces, config);

        // Indexed by shard number, while `merged` keeps the order of arrival. Together they tell a
        // shard merged twice or lost from one merged at the wrong time.
        std::vector<int> mergedTimes;
        std::vector<Span> merged;
        // Written by the merger thread and read only after it is joined, so it needs no lock.
        bool sizesMatch = true;
        runOrAbortOnDeadlock(
            [&] {
              std::thread merger([&] {
                std::vector<Sharder::MergeEntry> batch;
                while (sharder.nextBatch(batch))
                  for (Sharder::MergeEntry& e : batch) {
                    const int32_t n = e.shard.shardNumber;
                    // New slots start at zero, so a number skipped by the merger shows up as 0 in
                    // the final check.
                    if (n >= static_cast<int32_t>(mergedTimes.size())) mergedTimes.resize(n + 1);
                    ++mergedTimes[n];
                    merged.push_back({e.shard.contig, e.shard.start, e.shard.end});
                    int64_t size = 0;
                    for (Algo::Result* r : e.results) {
                      // The size has to be read before the result is deleted; the sum must equal
                      // what the sharder recorded for the entry.
                      size += r->memorySize();
                      delete r;
                    }
                    sizesMatch = sizesMatch && size == e.memory;
                    if (n % 5 == 0) std::this_thread::yield();  // let the walkers run ahead
                    sharder.releaseMerged(e.memory);
                  }
              });
              std::vector<std::thread> walkers;
              for (int w = 0; w < threads; ++w)
                walkers.emplace_back([&, w] {
                  // A separate seed for each round and walker, for example 2003 for walker 3 in
                  // round 2, so walkers differ in their pauses while each one's sequence of draws
                  // is repeatable.
                  std::minstd_rand rng(1000 * round + w);
                  Shard s;
                  while (sharder.getNext(s, w)) {
                    for (int spin = rng() % 4; spin > 0; --spin) std::this_thread::yield();
                    std::vector<Algo::Result*> results;
                    // Sizes vary with the shard number: shard 8 brings 512 + 300 + 1024 = 1836
                    // bytes. This makes the byte total differ from a fixed multiple of the entry
                    // count.
                    results.push_back(new FakeResult(512 + (s.shardNumber % 7) * 300));
                    results.push_back(new FakeResult(1024));
                    sharder.handOver(s, std::move(results), 10, 5, false);
                  }
                });
              // The merger is already running here; without it, walkers held by a full backlog
              // would never return to be joined.
              for (std::thread& t : walkers) t.join();
              merger.join();
            },
            "stress");

        ASSERT_EQ(merged.size(), genomeOrder.size());
        for (size_t i = 0; i < merged.size(); ++i) {
          EXPECT_EQ(merged[i].contig, genomeOrder[i].contig) << i;
          EXPECT_EQ(merged[i].start, genomeOrder[i].start) << i;
          EXPECT_EQ(merged[i].end, genomeOrder[i].end) << i;
        }
        ASSERT_EQ(mergedTimes.size(), genomeOrder.size());
        for (size_t n = 0; n < mergedTimes.size(); ++n) EXPECT_EQ(mergedTimes[n], 1) << n;
        EXPECT_TRUE(sizesMatch);
        EXPECT_EQ(liveResults.load(), 0);
        EXPECT_EQ(sharder.pendingCount(), 0);
        EXPECT_EQ(sharder.pendingMemory(), 0);
        // A walker that was held must be counted as active again after its hand-over returns.
        EXPECT_EQ(sharder.activeWalkers(), threads);
        EXPECT_EQ(sharder.expectedPoint().first, -1);
      }
    }
  }
}

}  // namespace
