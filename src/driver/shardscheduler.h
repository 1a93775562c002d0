// Cuts the piece list into shards, hands them to the walkers through per-worker queues with work
// stealing, and keeps the bookkeeping that lets the merger take results strictly in genome
// order while holding fast walkers back when too much is pending.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "algo/algo.h"

struct DriverConfig;

// Steal policies: which queue a worker without work robs, and which entry it takes.
enum StealPolicy : int32_t {
  kStealLeast = 0,  // inter: the non-empty queue with the fewest shards
  kStealMost = 1,   // inter: the one with the most
  kStealFirst = 0,  // intra: the victim's front
  kStealLast = 1,   // intra: its back
  kStealRandom = 2, // either: drawn with nrand48
};

// Per-worker queues, grouping and stealing; what the shards are is left to nextShard.
class ShardScheduler {
 public:
  ShardScheduler(int32_t workers, int32_t groupRefLen, int32_t groupChrNum, int32_t interPolicy,
                 int32_t intraPolicy);
  virtual ~ShardScheduler();
  ShardScheduler(const ShardScheduler&) = delete;
  ShardScheduler& operator=(const ShardScheduler&) = delete;

  // The next shard for `worker` (0 .. workers-1); worker -1 serves the queue whose front shard
  // has the smallest number. False when nothing is left to cut or steal.
  virtual bool getNext(Shard& out, int worker);

 protected:
  // The rest runs with mutex_ held.

  // Cuts the next shard in cut order; false when every shard has been cut.
  virtual bool nextShard(Shard& out) = 0;
  // Empties `queue` and fills it with one group of consecutive shards; true when not empty.
  virtual bool fillGroup(std::deque<Shard>& queue);
  // getNext without taking the mutex.
  bool takeShard(Shard& out, int worker);

  std::mutex mutex_;
  std::vector<std::deque<Shard>> queues_;  // one per worker, sorted by shard number
  unsigned short randomState_[3] = {7919, 0, 0};
  int32_t workers_;
  int32_t groupRefLen_;
  int32_t groupChrNum_;
  int32_t interPolicy_;
  int32_t intraPolicy_;
};

// The concrete scheduler over the driver's piece list.
class Sharder : public ShardScheduler {
 public:
  // One merged shard as the merger receives it; `memory` is what its hand-over accounted.
  struct MergeEntry {
    Shard shard;
    std::vector<Algo::Result*> results;  // one per algorithm, in algorithm order
    int64_t memory = 0;
  };

  // `pieces`: shard number 0, region indexes non-decreasing, pieces of one region adjacent,
  // the NO_COOR pieces (if any) last. Copied; the contig names and regions they point at must
  // outlive the scheduler. Uses shardSize, shardGroupRefLen, shardGroupChrNum, the steal
  // policies, schedulerCapacity and schedulerMemoryCapacity of `config`, and serves `walkers`
  // walkers (0: threadCount of `config`).
  Sharder(const std::vector<Shard>& pieces, const DriverConfig& config, int32_t walkers = 0);
  // Deletes any results still pending (only after an aborted run).
  ~Sharder() override;

  // While fewer than two walkers are outside a hand-over, serves the smallest shard of all
  // queues, so that the shard the merger waits for is never stuck behind held walkers. False
  // once the run is aborted.
  bool getNext(Shard& out, int worker) override;

  // The run has failed: no shard is handed out any more, held walkers are let go and the merger
  // ends (nextBatch returns false) instead of waiting for shards that will never come.
  void abort();

  // Walker side. Hands over a finished shard and its results (ownership passes to the
  // scheduler): accounts memory and CPU microseconds, prints the progress line to standard
  // error when `showProgress`, queues the results for the merger, moves the expected point and
  // wakes the merger. Then blocks while this walker is too far ahead of the merger.
  void handOver(const Shard& shard, std::vector<Algo::Result*> results, int64_t userMicros,
                int64_t systemMicros, bool showProgress);

  // Merger side. Blocks until results are ready and moves them, in merge order, into `batch`
  // (emptied first). False once every shard has been cut, handed over and taken.
  bool nextBatch(std::vector<MergeEntry>& batch);
  // Called after each batch entry has been merged, with its `memory`; releases the held
  // walkers once the backlog is below 80 % of both capacities.
  void releaseMerged(int64_t memory);

  // Fixed at construction: the bases of all non-empty pieces.
  int64_t totalBases() const { return totalBases_; }
  // Observers; each takes the mutex.
  int64_t processedBases();
  std::pair<int32_t, int32_t> expectedPoint();  // (merge position or -1, shard number)
  std::pair<int32_t, int32_t> shardRange(int32_t position);  // {first, end} shard numbers
  int32_t pendingCount();
  int64_t pendingMemory();
  int32_t activeWalkers();  // walkers not inside a hand-over

 protected:
  bool nextShard(Shard& out) override;

 private:
  struct RegionOrder {
    bool operator()(const Shard& a, const Shard& b) const {
      return a.regionIndex != b.regionIndex ? a.regionIndex < b.regionIndex
                                            : a.shardNumber < b.shardNumber;
    }
  };
  struct Pending {
    std::vector<Algo::Result*> results;
    int64_t memory;
  };

  // Records the range of the open position and opens `position`.
  void openPosition(int32_t position);
  // Moves the expected point over the shard it names.
  void advanceExpected();
  bool isExpected(const Shard& s) const;
  bool isReady(const Shard& s) const;
  bool mustHold(const Shard& s) const;
  void progressStep(const Shard& s);

  std::vector<Shard> pieces_;
  uint32_t shardSize_;
  int32_t capacity_;
  int32_t capacityLow_;
  int64_t totalBases_ = 0;
  int64_t processedBases_ = 0;
  int64_t memory_ = 0;
  int64_t memoryCapacity_;
  int64_t memoryCapacityLow_;

  // Cutting state.
  int32_t cutPosition_ = -1;  // -1 once every shard is cut
  int32_t limit_ = 0;
  int32_t tailStart_ = 0;
  uint32_t nextStart_ = 0;
  int32_t nextShardNumber_ = 0;
  int32_t openPosition_ = 0;

  int32_t expectedPosition_ = -1;  // -1 once every shard has been handed over
  int32_t expectedShard_ = 0;
  std::vector<std::pair<int32_t, int32_t>> shardRanges_;  // per position: {first, end}
  std::vector<int32_t> mergePosition_;  // per region index: its last position
  std::map<Shard, Pending, RegionOrder> pendingResults_;

  // Shards made ready since the merger was last woken, with their bases and memory.
  static constexpr int32_t kMergeBatch = 16;
  static constexpr uint64_t kMergeBatchBases = 1 << 20;
  static constexpr int64_t kMergeBatchMemory = 1 << 20;
  int32_t readyShards_ = 0;
  uint64_t readyBases_ = 0;
  int64_t readyMemory_ = 0;
  int32_t heldWalkers_ = 0;  // walkers waiting in a hand-over for a release
  std::condition_variable mergerWake_;
  std::condition_variable walkerRelease_;
  uint64_t releases_ = 0;  // counts releases, so that only a release lets a held walker go
  int32_t activeWalkers_;
  bool aborted_ = false;
  int64_t cpuUser_ = 0;    // microseconds
  int64_t cpuSystem_ = 0;
  double startTime_;
};
