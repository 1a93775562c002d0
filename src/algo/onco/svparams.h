// The settings of the structural-variant caller: the svtype mask, the numeric parameters with
// their defaults, the automatic read support and the contig rank table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/svtypes.h"

// The bit of one type name (case-insensitive): INV, DEL, DUP, FUS, or ALL (every bit); 0 for
// anything else.
uint32_t parseSVTypeName(const char* text, size_t length);
// A comma-separated list: names add their type, "-name" removes it, ALL (with or without '-')
// starts from every type. ALL,-INV is all but INV; DEL,DUP those two; -INV alone nothing.
// False, leaving `mask` alone, for an unknown or empty name.
bool parseSVTypeMask(const char* text, uint32_t& mask);
// "SV detections with " and the selected names among DEL, INV, DUP, FUS, each followed by a blank.
std::string svDetectionLine(uint32_t mask);

// Reads every setting; std::invalid_argument "invalid <option> <value>" for a value that is not
// a number of the option's range or a type list with an unknown or empty name, or a missing
// tumor_sample.
SVSettings parseSVSettings(const SVParams& params);

// Automatic min_read_support from the number of breakpoints with more than 3 reads, and the least
// pair and breakpoint support of the read-pair clustering.
struct SVAutoSupport {
  int32_t minReadSupport;
  int32_t pairSupport;
  int32_t pointSupport;
};
SVAutoSupport automaticReadSupport(uint64_t pointsAbove3);

// Rank of each contig's name in byte order among the distinct names; a repeated name ranks only
// at its last position, the earlier ones keep 0.
std::vector<uint32_t> buildContigRanks(const std::vector<Contig>& contigs);
