// The merged, position-sorted window of reads over all read inputs for the current contig: the
// only way algorithms receive reads. The walker moves the window forward with advance(); engines
// take the reads overlapping their interval with getReads(); reads without coordinates come in
// batches through fetchUnmapped().
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/contig.h"
#include "readdata/intervallist.h"
#include "readdata/mergedheader.h"

class Read;
class QualTransform;
struct BamRecord;

// Each read enters as a BAMRead whose contig numbers are those of the merged contig list and to
// which the quality transform has been applied.
//
// Merged order (of the window and of every unmapped batch): position, forward before reverse,
// name, flag, mapping quality, mate tid, mate position, template length; equal records come from
// the lower-numbered input first, and each input keeps its file order.
//
// Reads handed out stay owned by the cache. They remain valid until a later getReads() evicts
// them, advance() goes back, the contig changes, fetchUnmapped() runs or the cache is destroyed.
// A cache belongs to one thread.
class ReadCache {
 public:
  // The handles are not owned: opened, headers readable, indexes loaded, and they outlive the
  // cache. The merged header's validation failure propagates.
  explicit ReadCache(const std::vector<BAMHandle*>& inputs);
  virtual ~ReadCache();
  // Reads point at read groups inside `header`; the cache never moves.
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // Selects the contig by name and returns its merged entry; null (and no contig) for a null or
  // unknown name such as "NO_COOR". Selecting the current contig again keeps the window.
  const Contig* setContig(const char* name);

  // Moves the window start to `start` and makes sure every read starting before `end` is
  // loaded. A start below the current window start discards the window and reloads. The first
  // advance in each of the walker's shards (pieceledger::scope) reaches every input, even where
  // the window kept from the shard before serves it, so that each input follows its piece of it.
  void advance(Locus start, Locus end);

  // The end of the stretch from `from` that no read of the current contig overlaps, at most
  // `limit`: `from` itself when a cached read may reach it or `from` lies before the window
  // start. Loads on as it looks, each time twice as far while nothing is found, so that a long
  // stretch without reads costs a few index look-ups rather than one per step.
  uint32_t emptyUntil(uint32_t from, uint32_t limit);

  // Appends every cached read overlapping [start, end) that `mask` does not exclude, evicting on
  // the way the reads that end at or before the window start. Returns out.size() afterwards, or
  // 0 (out untouched) when [start, end) lies outside the window. A read overlaps by the stretch
  // the index files it under (Read::placedEnd), never by a CIGAR an unmapped read keeps: the
  // index does not find it there, so a window would get it only when an earlier window on the
  // same thread happened to load it.
  size_t getReads(Locus start, Locus end, int mask, std::list<Read*>& out);

  // Appends every cached read that `mask` does not exclude; evicts nothing.
  void getAllReads(int mask, std::list<Read*>& out);

  // Appends the reads placed on the current contig without a position (unmapped reads that
  // samtools sort puts at the contig's head), in merged order, as loaded by a window from the
  // contig's start; they belong to no window, so getReads never hands them out. They stay owned
  // by the cache, valid until the contig changes, a window goes back, or the cache is destroyed.
  void getUnplacedReads(std::list<Read*>& out) const;

  // Replaces the cached reads by the next batch of at most maxReads reads without coordinates,
  // in merged order, and returns their number; 0 once all have been delivered.
  int fetchUnmapped(int maxReads);

  // Sum of the inputs' index read counts.
  uint64_t readCount() const;

  // Index of the current contig in the merged list, -1 when none.
  int32_t contig() const { return contig_; }
  // Reads ending at or before it are evicted.
  uint32_t windowStart() const { return windowStart_; }
  // Every read of the contig starting before it has been loaded.
  uint32_t loadedEnd() const { return loadedEnd_; }
  size_t size() const { return reads_.size(); }

  MergedHeader header;
  // Applied to every new read. Tables are attached with assignTables() right after
  // construction, before any read is loaded.
  std::unique_ptr<QualTransform> transform;
  // Reads created since construction.
  uint64_t readsLoaded = 0;

 private:
  // One input's cursor in the merge heap.
  struct Head {
    BAMHandle::FetchState* state;
    int input;
  };

  void clear();
  // Loads the current contig's reads overlapping [from, to) that start at or after minStart.
  void load(uint32_t from, uint32_t to, uint32_t minStart);
  // Merges the inputs' current records into the window until maxReads reads were added or every
  // cursor is exhausted; returns the number added.
  int64_t mergeHeads(int64_t maxReads, bool mapped);
  void addRead(const BamRecord* record, int input, bool mapped);

  int32_t contig_ = -1;
  uint32_t windowStart_ = 0;
  uint32_t loadedEnd_ = 0;
  // Owned, in merged order. A deque: reads leave from the front part only.
  std::deque<Read*> reads_;
  // Owned: the reads placed on the contig without a position, in merged order.
  std::vector<Read*> unplaced_;
  // One per input in input order; empty for a handle type without a registered cursor.
  std::vector<std::shared_ptr<BAMHandle::FetchState>> states_;
  std::vector<Head> heap_;  // reused by every load
  // The walker's shard (pieceledger::scope) of the last advance, so that each shard's first
  // advance reaches every input, even where the window kept from the shard before serves it.
  uint64_t shardGeneration_ = 0;
};
