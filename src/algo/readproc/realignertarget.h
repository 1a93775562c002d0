// Realignment targets: the stretches of a contig where known indels or the reads' own indels
// suggest that reads may be misaligned. A scan marks every base of a stretch in a locus table
// (known-site records first, then reads) and turns the marked loci into targets, merging each
// event into the last pending target while the evidence of that target still reaches it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <list>
#include <string_view>
#include <vector>

#include "readdata/intervallist.h"
#include "readdata/vcfcache.h"

class Read;

enum : uint32_t {
  kLocusIndel = 1,
  kLocusPoint = 2,
  kLocusInsertion = 4,  // the base before an insertion
  kLocusKnown = 8,      // marked as an indel by a known-site record
};

struct RealignLocus {
  uint32_t flags = 0;
  int32_t farthestEnd = -1;  // exclusive end of the evidence, -1 when none
};

enum : int32_t { kTargetPoint = 1, kTargetIndel = 2 };

struct RealignTarget {
  RealignTarget(const char* contig, uint32_t start, uint32_t stop, int32_t farthestEnd, int32_t type, uint32_t known);
  // Merges a later event into this target.
  void merge(const RealignTarget& event);
  // Only spans of fewer than 500 bases are realigned.
  bool cleanable() const { return indelStart >= 0 && indelStart <= indelEnd && indelEnd - indelStart < 500; }
  // Where reads before the target may be handed on.
  uint32_t cleanStart() const {
    return indelStart >= 0 ? std::max<uint32_t>(start, static_cast<uint32_t>(indelStart)) : start;
  }

  const char* contig;
  uint32_t start;
  uint32_t stop;
  int32_t farthestEnd;
  int32_t indelStart = -1;
  int32_t indelEnd = -1;  // inclusive
  int32_t type;
  std::vector<uint32_t> points;
  uint8_t known;
};

// ALT classification: 0 none, 1 SNP, 2 MNP, 3 indel, 4 mixed, 5 symbolic or breakend.
int classifyAlt(int32_t refLen, std::string_view alt);
int classifyAlts(int32_t refLen, const std::vector<std::string_view>& alts);

// The per-engine scanner. Debug lines go to `debug` (when not null) for loci in [shardStart,
// shardEnd), under debug mask bits 8 and 16.
class RealignTargetFinder {
 public:
  // Starts a shard: `intervals` (null when no target list restricts the scan, or points to an
  // empty vector when the contig has none) and the debug settings.
  void begin(const char* contig, const std::vector<Interval>* intervals, bool restricted, uint32_t shardStart,
             uint32_t shardEnd, FILE* debug, int mask);
  // Scans [from, to): known-site records, then reads (in position order), then appends or
  // merges targets into `pending`.
  void scan(uint32_t from, uint32_t to, const std::vector<const VCFCache::Record*>& records,
            const std::list<Read*>& reads, std::vector<RealignTarget>& pending);

  const std::vector<RealignLocus>& loci() const { return table_; }

 private:
  void markKnown(uint32_t from, uint32_t to, const VCFCache::Record& record);
  void markRead(uint32_t from, uint32_t to, const Read& read);
  bool inShard(uint32_t p) const { return debug_ && p >= shardStart_ && p < shardEnd_; }

  std::vector<RealignLocus> table_;
  const char* contig_ = nullptr;
  const std::vector<Interval>* intervals_ = nullptr;
  bool restricted_ = false;
  size_t cursor_ = 0;
  uint32_t shardStart_ = 0, shardEnd_ = 0;
  FILE* debug_ = nullptr;
  int mask_ = 0;
};
