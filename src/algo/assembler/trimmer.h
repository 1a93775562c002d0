// Cuts an assembled active region down to its callable span: the union of the events that
// overlap the region, padded (more when an indel is involved), bounded by the region widened by
// maxExtension and by the reference haplotype; every haplotype is then cut, bases and CIGAR, to
// the resulting window. Haplotypes that would start or end in an indel are dropped, and those
// that become identical are merged (the first wins).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/assembler/haplotype.h"

struct Trimmer {
  int32_t indelPadding = 150;  // around the callable span when an indel overlaps the region
  int32_t snpPadding = 20;     // when only substitutions do
  int32_t maxExtension = 25;   // how far beyond the region the padded span may reach

  // Writes the active region, the window the haplotypes are cut to and appends the cut
  // haplotypes (new objects owning their bases, owned by the caller, ordered by length, then
  // bases). Nothing is written without events, without a reference haplotype or haplotypes, or
  // when the window comes out empty. A haplotype that cannot be cut is skipped; with a debug
  // stream the reason is logged at ERROR and the spans are written to the stream.
  void trimRegion(const GenomeLoc& region, int padding, const Haplotype* refHaplotype,
                  const std::vector<Haplotype*>& haplotypes, const EventMap& givenEvents,
                  GenomeLoc& activeRegion, GenomeLoc& extendedActiveRegion,
                  std::vector<Haplotype*>& trimmed, bool useCallableSpan, FILE* debug) const;
  void trimRegionWithoutEvents(const GenomeLoc& region, int padding,
                               const Haplotype* refHaplotype,
                               const std::vector<Haplotype*>& haplotypes,
                               GenomeLoc& activeRegion, GenomeLoc& extendedActiveRegion,
                               std::vector<Haplotype*>& trimmed, bool useCallableSpan,
                               FILE* debug) const;
};
