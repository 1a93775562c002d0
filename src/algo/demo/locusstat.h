// Score records of duplicate marking. The first pass writes one record per paired read whose
// mate lies far away, addressed to the mate's position; the second pass loads the records of
// each step's window into a mate table and finds there the mates that are not in the window.
// Also the read measures that both passes share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "readdata/read.h"
#include "readdata/vcfcache.h"

struct AlgoContext;

// Parameters of both duplicate-marking passes. Positions and distances are in bases.
struct LocusStatParams {
  int32_t pair_start_dist_thr = 0;  // mates at least this far apart get score records
  int32_t readbehind = 0;
  int32_t readahead = 0;
  int32_t clip = 0;               // non-zero: 5' positions count soft clips
  int32_t score_info_reduce = 0;  // first pass only: skip reads no neighbour shares a key with
};

// Sum of the read's base qualities of 15 or more, soft-clipped bases included.
int32_t readScore(const Read& read);

// Unclipped 5' position: a forward read's start, a reverse read's last base; with clip non-zero
// the adjacent soft clip is counted too (hard clips never are), so it may be negative.
int32_t fivePrimePosition(const Read& read, int32_t clip);

// Class-flag word of a read: class byte << 16 | flag. Duplicate marking tests flags on it.
inline int32_t classFlagWord(const Read& read) {
  return static_cast<int32_t>(static_cast<uint32_t>(read.readClass) << 16 | read.flag);
}

// Writes, one line each, the score records of the reads of `reads` that start in
// [start, end) and have a mate far away (another contig, or pair_start_dist_thr or more bases).
// `reads` is the whole fetched list: the 1-based place of a read in it is its read index, and
// score_info_reduce looks at neighbours among all of them. Names of the mates' contigs come
// from ctx->readCache's merged header. Throws std::runtime_error for a read name that would
// break the line (a tab or a line break in it). Write errors stay in `out`'s error state.
void writeScoreInfo(const AlgoContext* ctx, int32_t start, int32_t end, const std::list<Read*>& reads,
                    const LocusStatParams& params, FILE* out, bool fixmateMode);

// One entry of the mate table: what a score record tells about the read that wrote it, keyed
// by the position of the read that will look it up.
struct MateInfo {
  uint32_t position;  // 0-based start of the record: the looking-up read's position
  int32_t pairKey;    // name hash << 1 | 1 when the record's read is not the first of its pair
  const char* name;   // in the table's name arena
  int32_t end;        // the record's read: exclusive end
  int32_t fivePrime;  // unclipped 5' position (soft clips counted)
  int32_t classFlag;  // class-flag word
  int32_t score;      // readScore
  int32_t readIndex;  // 1-based place in the first pass's fetched list
};

// 32-bit hash of a read name: h = h * 131 + byte (signed), from 0.
uint32_t mateNameHash(const char* name);

class MateInfoBase {
 public:
  virtual ~MateInfoBase() = default;
  // The entry that the read's mate wrote, or null.
  virtual const MateInfo* findMate(const Read* read) const = 0;
};

// The mate table read from score records. Rebuilt for every step, so the entries are a flat
// sorted array and the names live in large reused arena blocks.
class MateInfoByVcf : public MateInfoBase {
 public:
  MateInfoByVcf();
  ~MateInfoByVcf() override;
  MateInfoByVcf(const MateInfoByVcf&) = delete;
  MateInfoByVcf& operator=(const MateInfoByVcf&) = delete;

  // The score files that `records` came from, in the order of their records: each file's
  // records end (exclusive) at `end` in `records`.
  struct Source {
    size_t end;
    const char* path;
  };
  // Replaces the contents with `records` (their start and INFO column). Of several records
  // with one key (position, pair key, name) the first wins. Throws std::runtime_error for a
  // malformed INFO column, naming the file (from `sources`, when given), the record and the
  // field: a number that is no number, or none its writer could have written, would pair or
  // mark reads by a made-up value.
  void load(const std::vector<const VCFCache::Record*>& records, const std::vector<Source>& sources = {});
  const MateInfo* findMate(const Read* read) const override;
  size_t size() const { return entries_.size(); }

  static constexpr size_t kNameBlockSize = 1 << 20;

 private:
  const char* storeName(const char* name, size_t length);

  std::vector<MateInfo> entries_;  // sorted by key once load returns
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t blocksUsed_ = 0;  // blocks holding names of the current contents
  size_t blockFill_ = 0;   // bytes used in the last of them
};

// Whether the read's mate lies outside the window that the marking sees (another contig with
// both ids placed, or pair_start_dist_thr or more bases away) and, if so, its table entry.
std::pair<bool, const MateInfo*> lookupMate(const LocusStatParams& params, const MateInfoBase& table,
                                            const Read* read);

