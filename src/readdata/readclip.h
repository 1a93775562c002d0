// Reads cut to a window around candidate sites: the read offsets and reference bounds of the
// bases a caller trusts inside the window, after adapter read-through and low-quality ends are
// removed, and the link between the clips of overlapping mates so that their shared bases are
// not counted twice at full quality.
//
// Positions are mapped to read offsets in a frame that lays the soft clips out on the reference
// next to the alignment: the leading clip ends at the alignment start, the trailing clip starts
// at the alignment end, one base per position. A start position inside a deletion moves forward
// to the base after it, an end position inside (or right after) a deletion moves back to the
// deletion's start.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "readdata/intervallist.h"

class Read;

// A plain value: clips live in their users' vectors and point at reads that outlive them.
struct ReadClip {
  const Read* read;      // not owned
  uint32_t readStart;    // read offsets [readStart, readEnd) of the clipped bases
  uint32_t readEnd;
  uint32_t refStart;     // reference interval [refStart, refEnd) covered by the clip
  uint32_t refEnd;
  ReadClip* mate;        // clip of the overlapping mate (same vector), else null
  int32_t overlapOffset; // from readStart, where the bases shared with the mate begin
  int32_t overlapLength; // number of shared bases
  // The read's alignment bounds in the clip's frame: its pos and end, moved right together when
  // all trusted bases lie in the leading soft clip (initTrimmed). For initAligned clips the
  // clip's own reference bounds; for initAtSite clips the read's pos and end.
  uint32_t alignStart;
  uint32_t alignEnd;

  // The aligned part of the read inside [start, end), untrimmed. False when there is none (also
  // when the window lies wholly inside a deletion).
  static bool initAligned(const Read* read, Locus start, Locus end, ReadClip* out);

  // The part of the read inside [start, end) without the low-quality ends (bases of quality
  // below minQual) and without adapter read-through. When the adapter rule applies to the read
  // and alignedOnly is false, the soft-clipped bases take part.
  static bool initTrimmed(const Read* read, Locus start, Locus end, uint8_t minQual, ReadClip* out,
                          bool alignedOnly);

  // The clip used to genotype one site: adapter read-through removed, cut to [start, end), ends
  // of quality at most maxLowQual dropped; soft-clipped bases are kept only when the alignment
  // boundary lies within pad of the site. The reference interval is widened by |pad| on each
  // side (and over an insertion at either end of the read).
  static bool initAtSite(const Read* read, Locus start, Locus end, Locus site, int pad,
                         uint8_t maxLowQual, ReadClip* out);

  // Replaces `out` by the initTrimmed clips of the reads that give one, sorted by less().
  static void clipReads(Locus start, Locus end, uint8_t minQual, const std::list<Read*>& reads,
                        std::vector<ReadClip>& out, bool alignedOnly);

  // Replaces `out` by the initAligned clips of the reads, sorted by less(), and `mateIndex` by one
  // entry per clip: the index of the clip of the same read name, or -1.
  static void clipReadsWithMates(Locus start, Locus end, const std::list<Read*>& reads,
                                 std::vector<ReadClip>& out, std::vector<int>& mateIndex);

  // Links the clips of mates that overlap on the reference. Only reads whose mate starts before
  // the clip ends take part. The links point into `clips`.
  static void pairMates(std::vector<ReadClip>& clips);

  // Links two clips of the same template when they overlap on the reference; false otherwise.
  static bool linkOverlap(ReadClip& a, ReadClip& b);

  // The qualities of the clip's bases, indexed from readStart. Without a mate: the read's own
  // qualities (nothing is copied). With a mate: a copy in `buffer` (room for the clip length)
  // where each shared base gets 0 when it differs from the mate's base and at most 20 otherwise.
  static const uint8_t* getQuals(uint8_t* buffer, const ReadClip& clip);

  // Order of clips: reference start, forward before reverse, then the other read keys.
  static bool less(const ReadClip& a, const ReadClip& b);
};

// Three-way comparison of the read keys that order clips of equal reference start: strand
// (forward first), name, flag, mapping quality, mate reference, mate position, template length.
int readCompareKeys(const Read& a, const Read& b);
