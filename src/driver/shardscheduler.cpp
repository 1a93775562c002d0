#include "driver/shardscheduler.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/sysutils.h"
#include "driver/driverconfig.h"

namespace {

// Taken inside the scheduler mutex, so that progress lines never interleave.
std::mutex progressMutex;

bool isNoCoor(const Shard& s) { return s.contig && std::strcmp(s.contig, "NO_COOR") == 0; }

// Signed length of a shard; an inverted one counts as negative, as it does in 32-bit arithmetic,
// but without overflow on contigs beyond 2 Gb.
int64_t span(uint32_t start, uint32_t end) {
  return static_cast<int64_t>(end) - static_cast<int64_t>(start);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ShardScheduler

ShardScheduler::ShardScheduler(int32_t workers, int32_t groupRefLen, int32_t groupChrNum,
                               int32_t interPolicy, int32_t intraPolicy)
    // At least one queue: worker -1 falls back to queue 0.
    : queues_(std::max(workers, 1)),
      workers_(workers),
      groupRefLen_(std::max(groupRefLen, 1)),
      groupChrNum_(groupChrNum),
      interPolicy_(interPolicy),
      intraPolicy_(intraPolicy) {}

ShardScheduler::~ShardScheduler() = default;

bool ShardScheduler::getNext(Shard& out, int worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  return takeShard(out, worker);
}

bool ShardScheduler::fillGroup(std::deque<Shard>& queue) {
  queue.clear();
  int64_t done = 0, currentLength = 0;
  int32_t contigs = 0;
  const char* currentContig = nullptr;
  uint32_t groupStart = 0;
  Shard s;
  while (nextShard(s)) {
    queue.push_back(s);
    if (s.contig != currentContig) {  // one contig list entry, one pointer
      done += currentLength;
      ++contigs;
      currentContig = s.contig;
      groupStart = s.start;
      currentLength = span(s.start, s.end);
    } else {
      currentLength = span(groupStart, s.end);
    }
    if (done + currentLength >= groupRefLen_) break;
    if (contigs >= groupChrNum_) break;
    if (isNoCoor(s)) break;
  }
  return !queue.empty();
}

bool ShardScheduler::takeShard(Shard& out, int worker) {
  const int n = static_cast<int>(queues_.size());
  int chosen = worker;
  if (worker < 0 || worker >= n) {
    chosen = 0;
    bool found = false;
    for (int i = 0; i < n; ++i) {
      if (queues_[i].empty()) continue;
      if (!found || queues_[i].front().shardNumber < queues_[chosen].front().shardNumber) {
        chosen = i;
        found = true;
      }
    }
  }
  std::deque<Shard>& own = queues_[chosen];
  if (own.empty() && !fillGroup(own)) {
    // Steal: pick a victim among the non-empty queues, in queue order.
    int victim = -1, nonEmpty = 0;
    for (int i = 0; i < n; ++i) {
      if (queues_[i].empty()) continue;
      ++nonEmpty;
      size_t size = queues_[i].size();
      if (victim < 0 || (interPolicy_ == kStealLeast && size < queues_[victim].size()) ||
          (interPolicy_ == kStealMost && size > queues_[victim].size()))
        victim = i;
    }
    if (victim < 0) return false;
    if (interPolicy_ != kStealLeast && interPolicy_ != kStealMost) {
      long k = nrand48(randomState_) % nonEmpty;
      for (int i = 0; i < n; ++i)
        if (!queues_[i].empty() && k-- == 0) {
          victim = i;
          break;
        }
    }
    std::deque<Shard>& q = queues_[victim];
    if (intraPolicy_ == kStealFirst) {
      out = q.front();
      q.pop_front();
    } else if (intraPolicy_ == kStealLast) {
      out = q.back();
      q.pop_back();
    } else {
      auto it = q.begin() + nrand48(randomState_) % static_cast<long>(q.size());
      out = *it;
      q.erase(it);
    }
    return true;
  }
  out = own.front();
  own.pop_front();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Sharder: construction and cutting

Sharder::Sharder(const std::vector<Shard>& pieces, const DriverConfig& config, int32_t walkers)
    : ShardScheduler(walkers > 0 ? walkers : config.threadCount, config.shardGroupRefLen, config.shardGroupChrNum,
                     config.interGroupStealPolicy, config.intraGroupStealPolicy),
      pieces_(pieces),
      // A shard size of 0 would cut the same empty shard for ever.
      shardSize_(std::max<uint32_t>(config.shardSize, 1)),
      // A negative capacity would put the release mark below zero, where nothing could ever
      // release a held walker.
      capacity_(std::max<int32_t>(config.schedulerCapacity, 0)),
      capacityLow_(static_cast<int32_t>(capacity_ * 0.8)),
      memoryCapacity_(std::max<int64_t>(config.schedulerMemoryCapacity, 0)),
      memoryCapacityLow_(static_cast<int64_t>(static_cast<double>(memoryCapacity_) * 0.8)),
      activeWalkers_(walkers > 0 ? walkers : config.threadCount),
      startTime_(wallSeconds()) {
  const int32_t n = static_cast<int32_t>(pieces_.size());
  if (n == 0) {
    cutPosition_ = -1;
    expectedPosition_ = -1;
    expectedShard_ = 0;
    return;
  }
  // Reads without coordinates are the slowest to walk, so their trailing run is cut first; its
  // results still merge last, and nothing can merge before the cut returns to position 0.
  int32_t tail = n;
  while (tail > 0 && isNoCoor(pieces_[tail - 1])) --tail;
  int32_t first = 0;
  if (tail < n && tail > 0) {
    first = tail;
    tailStart_ = tail;
    expectedShard_ = -1;
  } else {
    tailStart_ = 0;
    expectedShard_ = 0;
  }
  cutPosition_ = first;
  limit_ = n;
  nextStart_ = pieces_[first].start;
  openPosition_ = first;
  nextShardNumber_ = 0;

  int32_t regions = 0;
  for (const Shard& p : pieces_) regions = std::max(regions, p.regionIndex + 1);
  mergePosition_.assign(regions, -1);
  for (int32_t i = 0; i < n; ++i) mergePosition_[pieces_[i].regionIndex] = i;
  expectedPosition_ = mergePosition_[pieces_[0].regionIndex];

  shardRanges_.assign(n, {0, -1});
  for (const Shard& p : pieces_)
    if (p.start < p.end) totalBases_ += p.end - p.start;
}

Sharder::~Sharder() {
  for (auto& entry : pendingResults_)
    for (Algo::Result* r : entry.second.results) delete r;
}

void Sharder::openPosition(int32_t position) {
  shardRanges_[openPosition_].second = nextShardNumber_;
  shardRanges_[position].first = nextShardNumber_;
  openPosition_ = position;
}

bool Sharder::nextShard(Shard& out) {
  if (cutPosition_ < 0) return false;
  const Shard& piece = pieces_[cutPosition_];
  out = piece;
  out.start = nextStart_;
  out.shardNumber = nextShardNumber_++;
  // 64-bit, so that a contig ending near 4 Gb cannot wrap the cut back to its start.
  const uint64_t end = static_cast<uint64_t>(nextStart_) + shardSize_;
  if (end < piece.end) {
    out.end = static_cast<uint32_t>(end);
    nextStart_ = out.end;
    return true;
  }
  // The last shard of a piece is clipped; every piece, even an empty one, yields one shard.
  out.end = piece.end;
  const int32_t p = ++cutPosition_;
  if (p < limit_) {
    nextStart_ = pieces_[p].start;
    if (p != openPosition_) openPosition(p);
  } else if (tailStart_ > 0) {
    // The NO_COOR run is cut; go back to the start of the list.
    limit_ = tailStart_;
    tailStart_ = 0;
    cutPosition_ = 0;
    nextStart_ = pieces_[0].start;
    if (openPosition_ != 0) openPosition(0);
    expectedPosition_ = mergePosition_[pieces_[0].regionIndex];
    expectedShard_ = shardRanges_[0].first;
  } else {
    cutPosition_ = -1;
    shardRanges_[openPosition_].second = nextShardNumber_;
    mergerWake_.notify_one();
  }
  return true;
}

bool Sharder::getNext(Shard& out, int worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (aborted_) return false;
  // Read under the mutex: with one free walker left, it must work on the smallest shards.
  if (activeWalkers_ < 2) worker = -1;
  return takeShard(out, worker);
}

// ---------------------------------------------------------------------------------------------
// Sharder: merge order and flow control

// A shard's merge key is (mergePosition[regionIndex], shardNumber); the expected point is the
// key of the first shard in merge order that has not been handed over.
bool Sharder::isExpected(const Shard& s) const {
  return expectedPosition_ >= 0 && mergePosition_[s.regionIndex] == expectedPosition_ &&
         s.shardNumber == expectedShard_;
}

bool Sharder::isReady(const Shard& s) const {
  if (expectedPosition_ < 0) return true;
  const int32_t position = mergePosition_[s.regionIndex];
  return position < expectedPosition_ ||
         (position == expectedPosition_ && s.shardNumber < expectedShard_);
}

void Sharder::advanceExpected() {
  ++expectedShard_;
  if (expectedShard_ != shardRanges_[expectedPosition_].second) return;
  const int32_t q = expectedPosition_ + 1;
  if (q == static_cast<int32_t>(pieces_.size())) {
    expectedPosition_ = -1;
  } else {
    expectedPosition_ = mergePosition_[pieces_[q].regionIndex];
    expectedShard_ = shardRanges_[q].first;
  }
}

bool Sharder::mustHold(const Shard& s) const {
  // The last walker outside a hand-over is never held: it is the one that moves the
  // expected point.
  return !aborted_ && activeWalkers_ != 0 && expectedShard_ >= 0 && s.shardNumber > expectedShard_ &&
         (static_cast<int64_t>(pendingResults_.size()) > capacity_ || memory_ > memoryCapacity_);
}

void Sharder::progressStep(const Shard& s) {
  const int64_t total = totalBases_;
  const int32_t before = total ? static_cast<int32_t>(processedBases_ * 100 / total) / 5 : 20;
  processedBases_ += s.end > s.start ? s.end - s.start : 0;
  const int32_t percent = total ? static_cast<int32_t>(processedBases_ * 100 / total) : 100;
  if (before >= percent / 5) return;  // a line each time a new multiple of 5 % is reached
  const double elapsed = wallSeconds() - startTime_;
  const double remaining = (100 - percent) * (elapsed / percent);
  char line[1024];
  int len = std::snprintf(
      line, sizeof line,
      "progress %d%% @%s:%u, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, user %.1fs, "
      "sys %.1fs, output queue size %d\n",
      percent, s.contig, s.start + 1, elapsed, remaining,
      static_cast<int32_t>(peakResidentBytes() >> 20), cpuUser_ / 1000000.0,
      cpuSystem_ / 1000000.0, static_cast<int32_t>(pendingResults_.size()));
  if (len <= 0) return;
  if (len >= static_cast<int>(sizeof line)) len = sizeof line - 1;
  std::lock_guard<std::mutex> lock(progressMutex);
  if (write(2, line, len) < 0) {}  // nothing useful to do when standard error is gone
}

void Sharder::handOver(const Shard& shard, std::vector<Algo::Result*> results, int64_t userMicros,
                       int64_t systemMicros, bool showProgress) {
  std::unique_lock<std::mutex> lock(mutex_);
  --activeWalkers_;
  int64_t size = 0;
  for (const Algo::Result* r : results)
    if (r) size += r->memorySize();
  memory_ += size;
  cpuUser_ += userMicros;
  cpuSystem_ += systemMicros;
  if (showProgress) progressStep(shard);

  auto inserted = pendingResults_.emplace(shard, Pending{std::move(results), size}).first;
  if (isExpected(shard)) {
    // Later shards that arrived early now follow on directly.
    for (auto it = inserted; it != pendingResults_.end() && isExpected(it->first); ++it) {
      advanceExpected();
      ++readyShards_;
      readyBases_ += it->first.end > it->first.start ? it->first.end - it->first.start : 0;
      readyMemory_ += it->second.memory;
    }
  }
  const bool hold = mustHold(shard);
  // Small shards are merged a few at a time: a wake-up of the merger for each would cost more
  // than merging it. The merger is woken at once for a held walker (it waits for the backlog
  // to go down) and for the last shard.
  if (readyShards_ > 0 && (readyShards_ >= kMergeBatch || readyBases_ >= kMergeBatchBases ||
                           readyMemory_ >= kMergeBatchMemory || hold || heldWalkers_ > 0 ||
                           expectedPosition_ < 0)) {
    readyShards_ = 0;
    readyBases_ = 0;
    readyMemory_ = 0;
    mergerWake_.notify_one();
  }

  // Only a release lets a held walker go (not a spurious wake-up), so it stays held until the
  // merger has worked the backlog down below the low marks.
  if (hold) ++heldWalkers_;
  while (mustHold(shard)) {
    const uint64_t seen = releases_;
    do walkerRelease_.wait(lock);
    while (releases_ == seen);
  }
  if (hold) --heldWalkers_;
  ++activeWalkers_;
}

bool Sharder::nextBatch(std::vector<MergeEntry>& batch) {
  batch.clear();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A failed run merges nothing more: what it would write is taken back anyway.
    if (aborted_) return false;
    while (!pendingResults_.empty() && isReady(pendingResults_.begin()->first)) {
      auto it = pendingResults_.begin();
      batch.push_back({it->first, std::move(it->second.results), it->second.memory});
      pendingResults_.erase(it);
    }
    if (!batch.empty()) return true;
    if (cutPosition_ < 0 && expectedPosition_ < 0) return false;
    mergerWake_.wait(lock);
  }
}

void Sharder::abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = true;
  ++releases_;
  walkerRelease_.notify_all();
  mergerWake_.notify_one();
}

void Sharder::releaseMerged(int64_t memory) {
  std::lock_guard<std::mutex> lock(mutex_);
  memory_ -= memory;
  if (static_cast<int64_t>(pendingResults_.size()) <= capacityLow_ &&
      memory_ <= memoryCapacityLow_) {
    ++releases_;
    walkerRelease_.notify_all();
  }
}

int64_t Sharder::processedBases() {
  std::lock_guard<std::mutex> lock(mutex_);
  return processedBases_;
}

std::pair<int32_t, int32_t> Sharder::expectedPoint() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {expectedPosition_, expectedShard_};
}

std::pair<int32_t, int32_t> Sharder::shardRange(int32_t position) {
  std::lock_guard<std::mutex> lock(mutex_);
  return shardRanges_.at(position);
}

int32_t Sharder::pendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(pendingResults_.size());
}

int64_t Sharder::pendingMemory() {
  std::lock_guard<std::mutex> lock(mutex_);
  return memory_;
}

int32_t Sharder::activeWalkers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return activeWalkers_;
}
