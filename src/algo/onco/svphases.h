// The phases of the structural-variant caller that follow split-read detection, in the order the
// pipeline runs them: translocation partners and breakend pairs, insertions from adjacent
// breakpoints, rescued breakend pairs, deferred insertions, read-pair clustering, and the
// re-alignment of unexplained sequences. Each works on the run's shared working set.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/onco/svtypes.h"

// Junction k-mers of every breakpoint, then one partner search per breakpoint on the pool.
void prepareJunctionKmers(SVRun& run);
void searchTranslocationPartners(SVRun& run);
// Scores the breakend pairs found and writes them.
void evaluateBreakendPairs(SVRun& run);
// Insertions between adjacent breakpoints (fills the insertion candidates).
void callAdjacentInsertions(SVRun& run);
// Breakend pairs without read-pair support, near a breakend an accepted call used.
void writeRescuedBreakendPairs(SVRun& run, uint32_t nearness, bool unscaledShift, double threshold);
// Insertion candidates with read pairs at both ends.
void writeDeferredInsertions(SVRun& run, uint32_t nearness, int32_t minReadPairSupport, double threshold);
// Clusters the abnormal read pairs and writes the calls of the clusters.
void clusterReadPairs(SVRun& run);
// Exchanges the candidates and the remaining breakpoints (contig -> points) with the external
// command and writes what its alignments place.
void realignUnexplainedBreakpoints(SVRun& run, const std::map<std::string, std::vector<PointMu*>>& remaining);
