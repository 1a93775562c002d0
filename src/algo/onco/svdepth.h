// Per-contig depth files of the structural-variant caller: for a pileup name N and contig C the
// file "N_C.bpu" holds one 32-bit little-endian depth per reference position. Optional input;
// a missing file counts as holding no positions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/svtypes.h"

// The cached depth file of `contig` for pileup `name`, opened on first use.
DepthFile openPileupDepthFile(DepthCache& cache, const std::string& name, const std::string& contig);
// One mean depth per pileup name over [min(a, b), max(a, b)); -1 each unless contig B is A or "=".
// std::runtime_error when an open depth file cannot be read.
std::vector<float> averageDepth(std::vector<DepthCache>& caches, const std::vector<std::string>& names, int32_t a,
                                int32_t b, const std::string& contigA, const std::string& contigB);
// averageDepth over [max(p - 50, 0), p + 50).
std::vector<float> depthAround(std::vector<DepthCache>& caches, const std::vector<std::string>& names, int32_t p,
                               const std::string& contig);
void closeDepthCaches(std::vector<DepthCache>& caches);
