// GQBlock: a gVCF reference block under construction, a run of positions whose genotype
// quality falls into one band. A closed block becomes one gVCF record; a block still open at
// the edge of a partial output travels as one "#FGQB" text line, which a later merge reads
// back and joins with its neighbour. Per-position values are kept as runs, so a block over a
// stretch without reads costs a few bytes whatever its length. Such a stretch keeps no bases
// either beyond its first (the record's REF): the reference holds them, and the writer fetches
// them for the one place that lists every base, an "#FGQB" line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "readdata/runlengthlist.h"

class IOHandle;

struct GQBlock {
  // The refBases value of a position whose base the block does not keep; no byte read from a
  // line or a reference, signed or not, has it.
  static constexpr int32_t kBaseNotKept = 256;

  int32_t bandLow = -1;   // inclusive GQ bound of the band; -1 when reset
  int32_t bandHigh = -1;  // exclusive GQ bound; -1 when reset
  uint32_t start = 0;     // first position, 0-based
  uint32_t end = 0;       // after the last position
  std::vector<int32_t> minPL;     // per genotype of REF and <NON_REF>: smallest PL seen
  RunLengthList gqs;              // per position
  RunLengthList depths;           // per position
  RunLengthList refBases;         // per position, the base's character or kBaseNotKept

  bool empty() const { return end <= start; }
  // Bytes held by the per-position lists and PLs.
  size_t memoryBytes() const {
    return gqs.memoryBytes() + depths.memoryBytes() + refBases.memoryBytes() + minPL.capacity() * sizeof(int32_t);
  }
  // Band -1/-1, start = end = x, every list emptied (storage kept).
  void resetAt(uint32_t x);
  // The reset at the block's old end.
  void reset() { resetAt(end); }
  // Keeps the first n positions.
  void truncate(uint32_t n);
  // Drops the first n positions; the new first base may be one the block does not keep.
  void dropLeading(uint32_t n);
  bool firstBaseKept() const { return refBases.empty() || refBases.front() != kBaseNotKept; }
  // Sets the base of the first position (the block must not be empty).
  void keepFirstBase(char base);
};

// Copies the reference bases of positions [start, end) of the block's contig into `bases`;
// throws when the reference cannot give them.
using GQBlockBaseFetcher = std::function<void(uint32_t start, uint32_t end, char* bases)>;

// Joins b1 (the earlier block) with b2; where both cover a position b1's values win. After a
// join the joined block is in b2 and b1 is empty. False, with both blocks unchanged, when the
// blocks cannot be joined: b1 starts after b2 ends, or two blocks of one band disagree on
// their number of genotypes.
bool mergeGQBlock(GQBlock& b1, GQBlock& b2);

// Writes `values` run-length coded ("v" or "vxn" runs joined by "+"), ending with a TAB.
bool writeRunLengths(IOHandle* out, const RunLengthList& values);
// Writes the block as one "#FGQB" line; true when the handle reports no error afterwards.
// Bases the block does not keep come from `fetch`, in bounded chunks, and are listed as if the
// block had kept them; without `fetch` such a block throws std::logic_error.
bool writeFgqbLine(const GQBlock& block, IOHandle* out, const char* contig, const GQBlockBaseFetcher* fetch = nullptr);
// Reads one "#FGQB" line into the block and its contig name into `contig` (at most
// bufferLength - 2 bytes). When the input does not hold such a line there, the position is
// left unchanged, the block reset, the name emptied and the result is true. False for a
// malformed line.
bool readFgqbLine(GQBlock& block, IOHandle* in, char* contig, int bufferLength);
