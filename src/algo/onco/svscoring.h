// Scoring and writing of breakend pairs and insertions: the score model's use per call kind, the
// breakend-usage record that rescues calls without read-pair support, the breakend pairs of the
// translocation search, the insertions between adjacent breakpoints, and the insertions deferred
// for too few read pairs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/svbreakends.h"
#include "algo/onco/svreadpairs.h"

class SVVcfWriter;

constexpr uint32_t kNoBreakendDistance = 2147483647;

// Sets each name's used-read entry to 1.
void markReadsUsed(const std::vector<std::string>& names, UsedReadMap& used);

// Whether a breakend pair spans more than a normal insert (or joins two contigs, or two sides
// that no deletion or duplication explains); a and b are the two ends' positions.
bool isFarBreakendPair(const BNDIndex& A, const BNDIndex& B, int64_t a, int64_t b, int32_t maxIsize, int32_t minIsize,
                       int32_t isizeMargin);

// Score of a breakend pair: mapping quality, anchored length, flank match, normal and tumour
// pairs, the nearness to a used breakend (when near >= 0), the breakend distance, read count and
// the junction shift (divided by 10 when shiftScaled). Floored at 0.
double breakendPairScore(const SVScoreModel& m, const BNDIndex& A, const BNDIndex& B, size_t normalPairs,
                         size_t tumorPairs, int64_t near, bool shiftScaled);
// Score of an insertion between pL and pR with the read pairs of each side.
double insertionScore(const SVScoreModel& m, const PointMu& pL, const PointMu& pR, size_t normalL, size_t normalR,
                      size_t tumorL, size_t tumorR);

// The two records of a breakend pair, bases and depths from the ends' breakpoints.
void writeBreakendRecords(SVVcfWriter& vcf, const BNDIndex& A, const BNDIndex& B, double score, double threshold);
// The record of an insertion.
void writeInsertionRecord(SVVcfWriter& vcf, const std::string& contig, int32_t position, const PointMu& pL,
                          const PointMu& pR, int32_t& insertionCount, double score, double threshold);

// Distance of an end to the nearest used breakend of the opposite side in its direction;
// kNoBreakendDistance when there is none.
uint32_t distanceToUsedBreakend(const BNDIndex& e, const BreakendUsage& usage);
// An insertion's distances to the used 'L' breakends at or before it and the other used
// breakends at or after it.
void distanceToBreakendCalls(const InsertionEnd& e, const BreakendUsage& usage, uint32_t& left, uint32_t& right);

// Consumes both breakpoints and writes the pair scored with the nearness distance.
void scoreAndWriteBreakendPair(BNDPair& pair, SVVcfWriter& vcf, uint32_t distance, PMUGroups& groups,
                               const SVScoreModel& m, bool unscaledShift, double threshold);
// Consumes both breakpoints and writes the insertion scored with its stored support.
void scoreAndWriteInsertion(InsertionEnd& e, SVVcfWriter& vcf, PMUGroups& groups, const SVScoreModel& m,
                            int32_t& insertionCount, double threshold);

// The phase forms over explicit state, as the pipeline runs them.
void writeRescuedBreakendPairs(BreakendPairMap& pairs, BreakendUsage& usage, SVVcfWriter& vcf, uint32_t nearness,
                               PMUGroups& groups, const SVScoreModel& m, bool unscaledShift, double threshold);
void writeDeferredInsertions(InsertionMap& candidates, const BreakendUsage& usage, SVVcfWriter& vcf,
                             uint32_t nearness, PMUGroups& groups, const SVScoreModel& m, int32_t& insertionCount,
                             int32_t minReadPairSupport, double threshold);
