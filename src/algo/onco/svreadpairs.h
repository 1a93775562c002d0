// Read-pair evidence of the structural-variant caller: judging one read of the evidence BAM
// against its mate's line in the .mat file, and collecting the read pairs that join two
// breakpoints, by sample.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/onco/svtypes.h"
#include "readdata/bamhandle.h"
#include "readdata/vcfcache.h"

class Read;
class BAMRead;

// The reads of the evidence BAM, one window at a time. The evidence BAM holds the reads of both
// samples without read-group lines, so its reads are taken from the file's own cursor rather
// than through the walker's read cache, which needs those lines. Belongs to one thread.
class SVEvidenceReads {
 public:
  // `handle` (opened, index loaded) is not owned and outlives the reader.
  explicit SVEvidenceReads(BAMHandle* handle);
  ~SVEvidenceReads();
  SVEvidenceReads(const SVEvidenceReads&) = delete;
  SVEvidenceReads& operator=(const SVEvidenceReads&) = delete;

  // Selects the contig by name; false when the file has no such contig (no reads then).
  bool setContig(const char* name);
  // The reads of the contig that start in [start, end), in file order; valid until the next
  // load or setContig.
  const std::vector<const Read*>& load(uint32_t start, uint32_t end);

 private:
  BAMHandle* handle_;
  std::unique_ptr<BAMHandle::FetchState> state_;
  int32_t tid_ = -1;
  std::vector<std::unique_ptr<BAMRead>> reads_;
  std::vector<const Read*> view_;
};

// What the evidence steps read besides the reads themselves; the caches belong to the calling
// thread, the rest is shared read-only.
struct PairEvidence {
  VCFCache* mates = nullptr;
  SVEvidenceReads* reads = nullptr;
  const std::vector<Contig>* contigs = nullptr;
  const UsedReadMap* usedReads = nullptr;
  const std::vector<uint32_t>* ranks = nullptr;
  const std::string* matePath = nullptr;  // the file of `mates`, for messages; null: lines unchecked
};

// The .mat lines of one window by read name, in file order.
using MateLines = std::unordered_map<std::string, std::vector<const VCFCache::Record*>>;
// Groups the records starting at or after `windowStart`.
void groupMateLines(const std::vector<const VCFCache::Record*>& records, uint32_t windowStart, MateLines& out);
// Loads the evidence reads of [start, end) and groups the .mat lines of the window; `records`
// and `grouped` are cleared first and hold the window's lines afterwards.
const std::vector<const Read*>& loadPairWindow(const PairEvidence& ev, uint32_t start, uint32_t end,
                                               std::vector<const VCFCache::Record*>& records, MateLines& grouped);

// A usable evidence read.
struct EvidenceRead {
  int32_t pairClass = 0;  // AR: 0 opposite strands, far; 1 same strand; 2 mate unmapped
  int32_t sample = 0;     // TN: 1 tumour, 0 normal
  int32_t strand = 0;     // OR: 1 forward, 0 reverse
  int32_t mateContig = -1;
  uint32_t pos = 0, end = 0;
  uint32_t matePos = 0, mateEnd = 0;
};

// The read's name when it is usable evidence in [max(windowStart, lowerBound), windowEnd) for
// the required class (4: any) and strand (-1: any), else null. Every pair is taken once, from
// its leftmost end (by contig name rank, then position).
const char* classifyEvidencePair(const Read* read, uint32_t windowStart, uint32_t lowerBound, uint32_t windowEnd,
                                 const PairEvidence& ev, int32_t requiredClass, int32_t requiredStrand,
                                 const MateLines& mates, EvidenceRead& out);

// Read names by sample: [0] normal, [1] tumour.
struct PairNames {
  std::vector<std::string> names[2];
};

// The window of a breakpoint at p with clip side `side`: [p - 21, p + 499) for 'L', [p - 500 -
// reach, p + 20) otherwise, never below 0.
void supportWindow(int64_t p, char side, int32_t reach, int64_t& lo, int64_t& hi);

// The read pairs of class `pairClass` found near the first breakpoint, on the strand that points
// at it, whose mates (for classes 0 and 1) lie near the second breakpoint on contig2.
void collectBreakendSupport(const PairEvidence& ev, int32_t pairClass, char side1, char side2,
                            const std::string& contig1, const std::string& contig2, int64_t pos1, int64_t pos2,
                            PairNames& out, uint32_t step = 1000, int32_t reach = 100);
// Mate-unmapped pairs (class 2) near one breakpoint.
inline void collectUnmappedMateSupport(const PairEvidence& ev, char side, const std::string& contig, int64_t pos,
                                       PairNames& out, uint32_t step = 1000, int32_t reach = 100) {
  collectBreakendSupport(ev, 2, side, side, contig, contig, pos, pos, out, step, reach);
}
// The split-read calls' collection: window step 1000, 'R' windows from 600 bases before p.
inline void collectSupportingPairs(const PairEvidence& ev, int32_t pairClass, char side1, char side2,
                                   const std::string& contig1, const std::string& contig2, int64_t pos1,
                                   int64_t pos2, PairNames& out) {
  collectBreakendSupport(ev, pairClass, side1, side2, contig1, contig2, pos1, pos2, out, 1000, 100);
}

// The run's own evidence (pipeline thread); its reader is made on first use.
PairEvidence runPairEvidence(SVRun& run);
