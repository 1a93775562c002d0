// GQBlock: a gVCF reference block under construction, a run of positions whose genotype
// quality falls into one band. A closed block becomes one gVCF record; a block still open at
// the edge of a partial output travels as one "#FGQB" text line, which a later merge reads
// back and joins with its neighbour. Per-position values are kept as runs, so a block over a
// stretch without reads costs a few bytes whatever its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "readdata/runlengthlist.h"

class IOHandle;

struct GQBlock {
  int32_t bandLow = -1;   // inclusive GQ bound of the band; -1 when reset
  int32_t bandHigh = -1;  // exclusive GQ bound; -1 when reset
  uint32_t start = 0;     // first position, 0-based
  uint32_t end = 0;       // after the last position
  std::vector<int32_t> minPL;     // per genotype of REF and <NON_REF>: smallest PL seen
  RunLengthList gqs;              // per position
  RunLengthList depths;           // per position
  RunLengthList refBases;         // per position, the base's character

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
  // Drops the first n positions.
  void dropLeading(uint32_t n);
};

// Joins b1 (the earlier block) with b2; where both cover a position b1's values win. After a
// join the joined block is in b2 and b1 is empty. False, with both blocks unchanged, when the
// blocks cannot be joined: b1 starts after b2 ends, or two blocks of one band disagree on
// their number of genotypes.
bool mergeGQBlock(GQBlock& b1, GQBlock& b2);

// Writes `values` run-length coded ("v" or "vxn" runs joined by "+"), ending with a TAB.
bool writeRunLengths(IOHandle* out, const RunLengthList& values);
// Writes the block as one "#FGQB" line; true when the handle reports no error afterwards.
bool writeFgqbLine(const GQBlock& block, IOHandle* out, const char* contig);
// Reads one "#FGQB" line into the block and its contig name into `contig` (at most
// bufferLength - 2 bytes). When the input does not hold such a line there, the position is
// left unchanged, the block reset, the name emptied and the result is true. False for a
// malformed line.
bool readFgqbLine(GQBlock& block, IOHandle* in, char* contig, int bufferLength);
