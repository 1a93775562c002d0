// Matching read-pair clusters to split-read breakpoints: a cluster is accepted only when two
// breakpoints inside the regions it spans join by their junction sequences (a breakend pair), or
// when an 'L' and an 'R' breakpoint frame an insertion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/svbreakends.h"

struct PairCluster;

// The thresholds of cluster matching.
struct ClusterMatchSettings {
  int32_t flankMin = 20;
  int32_t shiftRange = 10;
  int32_t isizeMargin = 500;
  int32_t minSVSize = 150;
  int32_t maxSVSize = 1000000;
  int32_t minMatchedLen = 40;    // MinSVMatchedLen
  int32_t minPointSupport = 2;   // least reads of a breakpoint
  int32_t minReadSupport = 8;    // MinReadSupport: insertion ends
  int32_t insertionDistance = 10;
};

// The alive breakpoints of one side ('R' when rightSide, widening hi by the margin; 'L'
// otherwise, lowering lo) with at least minCount reads inside [lo, hi], in order.
void selectClusterBreakpoints(std::vector<PointMu*>& out, std::vector<PointMu>& points, int64_t lo, int64_t hi,
                              bool rightSide, int32_t margin, const PMUGroups& groups, uint32_t minCount);

// Result of matching two junction sequences.
struct JunctionMatch {
  int64_t startA = 0, startB = 0, overlap = 0;
  int64_t right = 0, left = 0;  // matched bases right and left of the junction
};
// Whether B placed at offset d under A (B[0] under A[d]) matches A across A's junction J: the
// whole overlap identical, or at least flankMin equal bases on each side of J and
// minTotal in all.
bool matchJunctionSequences(const std::string& a, const std::string& b, int64_t d, int64_t minTotal, int64_t junction,
                            int64_t flankMin, JunctionMatch& out);

// Whether the two breakpoints form a breakend pair; fills both ends.
bool testJunctionPair(PointMu& first, PointMu& second, const std::string& contig1, const std::string& contig2,
                      const PMUGroups& groups, const ClusterMatchSettings& s, BNDIndex& end1, BNDIndex& end2);

// An insertion end from an 'L' and an 'R' breakpoint with more reads than the threshold and
// clipped parts of 20 bases or more; appended to `out`.
bool makeInsertionEnd(PointMu& first, PointMu& second, const std::string& contig, uint32_t readThreshold,
                      std::vector<InsertionEnd>& out);

// A cluster of type 0 or 1 (orientation o) against the breakpoints of both regions.
bool matchPairCluster(const PairCluster& c, int o, int type, PMUGroups& groups, const std::string& contig1,
                      const std::string& contig2, PointMap& points, const ClusterMatchSettings& s,
                      std::vector<BNDPair>& out);
// A type-2 cluster with its partner's span as the second region.
bool matchInsertionCluster(const PairCluster& c, PMUGroups& groups, const std::string& contig, PointMap& points,
                           const ClusterMatchSettings& s, std::vector<InsertionEnd>& out);
