// Duplicate marking of one step: groups the window's reads by library and by the unclipped 5'
// positions and orientations of both ends of their pair (or, for reads without a usable mate,
// by their own 5' position and strand) and marks all members of a group but the best-scoring
// one. A pair whose mate lies outside the window takes the mate's values from its score record.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "algo/demo/matefix.h"
#include "algo/demo/opticaldup.h"
#include "readdata/read.h"

struct AlgoContext;
struct LocusStatParams;
class MateInfoBase;

// Counter name -> count, one map per library index.
using DedupMetrics = std::vector<std::map<std::string, int64_t>>;

// The reads that markDup found to be duplicates. Only probed by the writer, never iterated.
using DuplicateSet = std::unordered_set<const Read*>;

// One pair, or one read of a pair whose mate is outside the window. The first end is the end
// with the smaller unclipped 5' position; the key is (library, firstFivePrime, orientation,
// mateContig, secondFivePrime).
struct PairEntry {
  // readScore of both ends: a score record may carry any int32 score, so the sum of two needs
  // more bits. First, with the small fields before the pointers, so that the entry stays 48
  // bytes.
  int64_t score;
  int32_t library;
  int32_t firstFivePrime;
  int32_t secondFivePrime;
  int32_t readIndex;        // of the first end
  int32_t mateContig;       // mate reference id of the read that made the entry
  uint8_t orientation;      // bit 0: first end reverse; bit 1: second end reverse
  uint8_t follows;          // the next entry in sorted order has the same key
  uint8_t mateMissing;      // the mate's score record was not found
  const Read* firstRead;    // null when the first end is outside the window
  const Read* secondRead;   // null when the second end is outside the window
};

// A step [start, end) owns the reads with lowerBound <= position < end that reach past start;
// only owned reads are counted and written by that step.
inline bool isOwnedRead(const Read& read, int32_t lowerBound, int32_t start, int32_t end) {
  return int64_t(read.pos) >= lowerBound && int64_t(read.pos) < end && int64_t(read.end) > start;
}

// Index of the read's read group in the merged header, or -1 for a read without one.
int32_t readGroupIndex(const Read& read);

// Library index of a read: that of its read group. A read without a read group, or with one
// the vector does not cover, counts under library 0.
int32_t readLibrary(const Read& read, const std::vector<int32_t>& libraryOfReadGroup);

// Marks the duplicates among `reads` (the step's window, in position order) into `duplicates`
// (emptied by the caller) for the step [start, end) with first owned position lowerBound.
// Counts the owned reads by kind ("reads", "chimeric_paired", "secondary_supplementary",
// "unmapped", "unpaired", "paired") and the optical duplicates ("optical_dup") into `metrics`,
// and records each group's optical count in `opticalHistograms`; optical duplicates are looked
// for only when pixelDistance >= 1. With `fixes` (the fixmate option) unmapped reads take
// part and mate fixes are collected. Only params.pair_start_dist_thr and params.clip are
// read; `ctx` is not used. `metrics` and `opticalHistograms` are grown to cover every library
// that a read maps to.
void markDup(const LocusStatParams& params, const AlgoContext* ctx, const MateInfoBase& mates,
             int32_t lowerBound, int32_t start, int32_t end, const std::list<Read*>& reads,
             DuplicateSet& duplicates, const std::vector<int32_t>& libraryOfReadGroup,
             DedupMetrics& metrics, int32_t pixelDistance, std::vector<Histogram>& opticalHistograms,
             MateFixMap* fixes);
