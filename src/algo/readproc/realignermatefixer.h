// The output buffer of indel realignment. Every record of a shard and its margins arrives once,
// in roughly coordinate order, moved or not. Records wait in coordinate order until no moved read
// can land before them any more; when the second read of a pair arrives, each mate's position
// and CIGAR go into the other's mate fields and both template lengths are recomputed. Only the
// records whose final position lies in the shard are written: neighbours realign the margins
// alike, so every record is written by exactly one shard, the one holding where it ends up, and
// the concatenated parts stay sorted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>

struct BamRecord;

// Whether a read's mate, placed on the read's contig, starts farther than `reach` from it
// (|mpos - pos| > reach, as one unsigned comparison: the test runs for every paired read). A pair
// so far apart may lie in two shards that do not see each other's read: the realigner then
// leaves its mate fields alone, so that no output depends on where shards are cut.
inline bool mateBeyondReach(int32_t tid, int64_t pos, int32_t mtid, int64_t mpos, int64_t reach) {
  return mtid == tid && static_cast<uint64_t>(mpos - pos + reach) > static_cast<uint64_t>(2 * reach);
}

class RealignMateFixer {
 public:
  using Sink = std::function<void(const BamRecord*)>;

  // The mates of a pair are joined only when the first to arrive starts within `mateReach` of
  // its mate's position.
  RealignMateFixer(Sink sink, int32_t maxInsertSize, int32_t maxMove, int32_t maxRecords, int32_t mateReach);
  ~RealignMateFixer();
  RealignMateFixer(const RealignMateFixer&) = delete;
  RealignMateFixer& operator=(const RealignMateFixer&) = delete;

  // Starts a shard: records are accepted from `windowStart` on, and those whose final position
  // lies in [ownedStart, ownedEnd) are written.
  void begin(uint32_t windowStart, uint32_t ownedStart, uint32_t ownedEnd);
  // Takes over `record` (malloc'ed), at its final alignment. mayFlush allows the full-buffer
  // flush. Throws std::runtime_error for a record of the shard that arrives behind what has been
  // written already.
  void addRead(BamRecord* record, bool modified, bool mayFlush);
  // Writes everything still buffered (the shard's last step).
  void flush();

  // Position of the last record of the last full-buffer flush, -1 when none in this shard.
  int32_t lastFlushedPos() const { return lastFlushed_; }
  // Records may no longer be added before this position.
  uint32_t outputPoint() const { return lastEmitted_; }
  int32_t maxInsertSize() const { return maxInsert_; }
  size_t buffered() const { return buffer_.size(); }

  FILE* debug = nullptr;

 private:
  struct Item {
    BamRecord* record;
  };
  struct Order {
    bool operator()(const Item& a, const Item& b) const;
  };
  struct Waiting {
    Item item;
    bool modified;
  };
  using Buffer = std::multiset<Item, Order>;

  void writeOut(const Item& item);
  void fixMates(Item& mate, Item& read);
  void eraseMateEntry(std::unordered_map<std::string, Waiting>::iterator it);
  void releaseWritten();
  Buffer::iterator findInBuffer(const BamRecord* record);
  bool owns(int32_t pos) const { return pos >= 0 && static_cast<uint32_t>(pos) >= ownedStart_ && static_cast<uint32_t>(pos) < ownedEnd_; }
  void clear();

  Sink sink_;
  int32_t lastFlushed_ = -1;
  int32_t maxInsert_;
  int32_t maxMove_;
  int32_t maxRecords_;
  int32_t mateReach_;
  Buffer buffer_;
  std::unordered_map<std::string, Waiting> forMateMatching_;
  std::deque<BamRecord*> ownedRecords_;
  std::set<BamRecord*> deferred_;
  uint32_t lastEmitted_ = 0;
  int32_t added_ = 0;
  uint32_t ownedStart_ = 0, ownedEnd_ = 0;
};
