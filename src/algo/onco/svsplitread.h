// Split-read detection of deletions, duplications and inversions: pairs breakpoints of one contig
// whose junction sequences confirm each other. Confident pairs are written at once; a pair with a
// side of low mapping quality is queued for re-alignment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/svtypes.h"

// The inversion passes over every contig (pair/pair, single/pair, pair/single).
void runInversionPasses(SVRun& run);
// The deletion/duplication passes over every contig (right clip first, then left clip first).
void runDeletionDuplicationPasses(SVRun& run);

// Tests R ('R' side) against L ('L' side); true when the pair was used (called or queued).
bool detectDeletionDuplication(SVRun& run, PointMu& r, PointMu& l, const std::string& contig);
// Tests the end at i (with i + 1 unless firstSingle) against the end at j (with j + 1 unless
// secondSingle); true when the ends were used.
bool detectInversion(SVRun& run, std::vector<PointMu>& points, size_t i, size_t j, const std::string& contig,
                     bool firstSingle, bool secondSingle, int32_t maxGap);

// Length n - d of the longest identical overlap of b placed at offset d of a, for d from
// n - |b| + 1 up to n - 1; -1 when none.
int32_t junctionOverlapLength(const std::string& a, const std::string& b, int32_t n);
