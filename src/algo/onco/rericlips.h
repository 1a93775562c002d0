// The clipped-read half of REri's evidence: tumour reads whose alignment ends in a soft clip (or
// an insertion) give breakpoint candidates; candidates of one position and side whose clipped and
// aligned bases agree form one consensus; the reads not clipped there confirm it (tumour reads
// that run through it with the clipped bases) or reject it (normal reads that carry the clipped
// bases); the survivors become lines of the point file.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "algo/onco/reri.h"

class Read;

struct SVPointRecord {
  uint32_t pos = 0, end = 0;  // 0-based; end = pos + 1
  char type = 'L';            // 'L' the clip precedes the alignment, 'R' it follows it
  std::string ref, alt;
  uint32_t rct = 0, tmapq = 0, rd = 0;
};

// The point records of one step [start, end) in position order. `tumorDepth` holds one counter
// per base of the step (the read-pair half fills it).
std::vector<SVPointRecord> collectClipEvidence(uint32_t start, uint32_t end, const std::list<Read*>& reads,
                                               const REriOptions& options,
                                               const std::function<bool(const Read*)>& isTumor,
                                               const std::vector<uint64_t>& tumorDepth);

// One line of the point file.
std::string formatPointLine(const char* contig, const SVPointRecord& r);
