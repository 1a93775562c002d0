// The text outputs of the pileup somatic caller: the call_stats table, the wiggle track lines,
// and the small formatting rules the VCF shares with them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "algo/onco/zuvivlocus.h"

// The fixed values of one run that every call_stats row repeats.
struct ZuvivRowContext {
  const char* contig;
  const char* tumorName;
  const char* normalName;       // "none" in a tumour-only run
  double contaminationFraction;  // the option as given
};

void writeCallStatsHeader(FILE* out);
// One row; `context` is the 7-character reference context.
void writeCallStatsRow(FILE* out, const ZuvivRowContext& run, uint32_t position, const char* context,
                       const ZuvivLocusStats& ls, const ZuvivAlleleStats& as);

// The reference context of `position`: three bases each side of an 'x'; '-' before the contig
// start, 'N' outside the loaded window [windowStart, windowStart + windowLength).
void referenceContext(char out[8], const char* window, uint32_t windowStart, size_t windowLength,
                      uint32_t position);

// The names of the set failure bits in bit order, joined by `separator`.
std::string failureNames(uint32_t mask, char separator);

// Sum of the AC values of a panel-of-normals INFO text (every comma-separated value of the AC
// key); 0 without an AC key, -1 when a value is no count or the sum passes 32 bits.
int observedInNormalsCount(const char* info);

// Assembly name guessed from a reference path.
const char* assemblyFromPath(const std::string& path);

extern const char kWiggleTrackLine[];

class Read;
// One line describing a read, for the dbgloc traces.
void debugPrintRead(FILE* out, const Read* read, const char* contig);
