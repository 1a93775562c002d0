// Mate fixing of duplicate marking: each read's mate-unmapped (0x8) and mate-reverse (0x20)
// bits are made to agree with its mate's unmapped (0x4) and reverse (0x10) bits, and its
// template length is recomputed from both 5' ends. The mate is the other read of the pair when
// both are in the step's window, else the mate's score record. Fixes are collected per step in
// a map and applied to the records as they are written.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>

struct AlgoContext;
struct BamRecord;
struct LocusStatParams;
class MateInfoBase;
class Read;

// What an owned read becomes: its 16-bit flag and its template length.
struct MateFix {
  uint32_t flag;
  int32_t isize;
};

// Holds an entry only for a read owned by the step whose flag or template length would
// change. Only probed by read, never iterated, so the hash order never reaches the output.
using MateFixMap = std::unordered_map<const Read*, MateFix>;

// Fixes both reads of a pair found in the window. The read with 0x40 (b when b has it, else a)
// is the first; the template length is computed from its side and the second read gets its
// negation. Entries are made only for owned reads.
void fixPair(MateFixMap& fixes, const Read* a, const Read* b, int32_t lowerBound, int32_t start,
             int32_t end);

// Fixes a read whose mate is known only from its score record: the mate's exclusive end and
// class-flag word; the mate's contig and position are the read's own mate fields.
void fixSingle(MateFixMap& fixes, const Read* read, int32_t mateEnd, int32_t mateClassFlag,
               int32_t lowerBound, int32_t start, int32_t end);

// The fixmate pass of one step over the window's reads (position order): pairs in the window
// are fixed together, a read whose mate lies far away is fixed from the mate table, and a read
// whose mate should be near but is missing is left alone. Secondary and supplementary reads
// are never fixed. `ctx` is not used.
void fixMate(const LocusStatParams& params, const AlgoContext* ctx, const MateInfoBase& mates,
             int32_t lowerBound, int32_t start, int32_t end, const std::list<Read*>& reads,
             MateFixMap& fixes);

// Applies the read's fix, if any, to its output record and counts what was wrong in the
// read's library counters: "U_errors" when 0x8 changed, "R_errors" when 0x20 changed, and,
// with fixisize only, "isize_errors" when the template length changed (without fixisize the
// template length is never touched).
void applyMateFix(const MateFixMap& fixes, const Read* read, BamRecord* record,
                  std::map<std::string, int64_t>& counters, bool fixisize);
