// Optical duplicates: members of a duplicate group of pairs whose clusters lay close together
// on one tile of the flow cell, found from the tile:x:y at the end of the read names; and the
// fixed-bin histogram in which duplicate marking collects the optical count of every group.
#pragma once

#include <cstdint>
#include <vector>

struct PairEntry;

// Fixed-bin histogram. Bin b holds the values v with ceil((v - min) / binsize) = b; values
// above `max` count as `max`, values below `min` land in bin 0. Bins grow on demand.
struct Histogram {
  // The optical histograms of duplicate marking use the defaults: a group with n optical
  // duplicates lands in bin n - 1.
  explicit Histogram(double binsize = 1.0, double min = 1.0, double max = 2147483647.0)
      : binsize(binsize), min(min), max(max), largest(min) {}

  void add(double value);
  // Adds another histogram bin by bin. Both must share `min` and `binsize`; anything else is
  // a programming error and aborts.
  Histogram& operator+=(const Histogram& a);
  // Back to no bins and largest = min, ready for the next shard.
  void reset();

  std::vector<uint32_t> counts;  // one count per bin
  double binsize;
  double min;      // value of bin 0
  double max;      // larger values are counted as this
  double largest;  // largest value added so far
};

// Number of optical duplicates in one duplicate group of pairs (`count` entries in their sorted
// order), with points within `pixelDistance` in both x and y clustered transitively. Only points
// of one read group and tile whose first and second reads lie on the same strands are compared:
// a copy whose first read lies on the other end of the fragment is never the same cluster. A
// group is counted only by the step that owns the first read of its first entry, so the steps
// that overlap it count it once; the others get 0. Names without a parsable tile:x:y at their end
// are left out. Callers skip the call when the distance is below 1.
int32_t findOpticalDuplicates(const PairEntry* group, int32_t count, int32_t lowerBound,
                              int32_t start, int32_t end, int32_t pixelDistance);
