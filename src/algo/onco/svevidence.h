// Evidence of the structural-variant caller: loading the split-read breakpoints of the .data
// file (and opening the read-pair evidence), grouping breakpoints whose junction sequences
// overlap, and the sequence tools every later stage uses.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/svtypes.h"

// Loads prefix.data contig by contig over `run.contigs` into run.points (with the min_mapq
// filter, everything in syn_mode). std::runtime_error naming the file for a malformed line, a
// missing file or index.
void loadSVEvidence(SVRun& run, const std::string& prefix);
// The read-pair evidence: prefix.bam with its index and header, and prefix.mat.
void openPairEvidence(SVRun& run, const std::string& prefix);
// The grouping pass over every pair of points (across contigs too).
void groupAllBreakpoints(SVRun& run);

// Joins A and B into one group when their junction sequences overlap (directly or after reverse
// complement) and they are not both grouped already; both then take the union's sequences.
bool groupBreakpointPair(PointMu& a, PointMu& b, PMUGroups& groups, const PointRef& refA, const PointRef& refB);

// The read's sequence in read order and the junction offset in it.
std::pair<std::string, int32_t> joinJunctionSequence(const PointMu& p);
// Offset d that puts B[0] under A[d] with both junctions inside an identical overlap; -1 and
// false when none. Offsets nearest jA - jB are tried first.
bool findJunctionOverlap(const std::string& a, const std::string& b, int32_t jA, int32_t jB, int32_t& offset);
struct JunctionSplit {
  std::string headA, tailA, headB, tailB;
};
JunctionSplit splitUnionAtJunctions(const std::string& a, const std::string& b, int32_t d, int32_t jA, int32_t jB);

std::string reverseComplement(const std::string& s);
char complementBase(char c);

// Reads of the given points, each group counted once over all its members; null points count 0.
int32_t groupSupport(const PMUGroups& groups, const PointMap& points, std::initializer_list<const PointMu*> list);

uint32_t countPoints(const PointMap& points);
// Points i and i + 1 are alive, at most maxGap apart and clipped on different sides.
bool isAdjacentPairWithin(const std::vector<PointMu>& points, size_t i, const PMUGroups& groups, uint32_t maxGap);
inline bool isAdjacentPair(const std::vector<PointMu>& points, size_t i, const PMUGroups& groups) {
  return isAdjacentPairWithin(points, i, groups, 10);
}
// The point's junction sequence and its reverse complement.
std::pair<JunctionSeq, JunctionSeq> junctionSequencePair(const PointMu& p);
bool junctionsOverlap(const JunctionSeq& a, const JunctionSeq& b);
