// Read helpers shared by the pileup somatic callers: the fragment clipping of short-insert
// pairs, the reference positions a read deletes, the indel-proximity marks of its bases, the
// poor-read tests, and the copy of a part file into an output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

class Read;

// Cuts [start, end), the part of `read` in use, to the read's own fragment when it is a
// short-insert pair on opposite strands (|TLEN| at most 100, not 0, paired, both mapped), so that
// the bases the two mates share past the fragment's ends (adapter read-through) are not used.
void clipToFragment(const Read* read, uint32_t& start, uint32_t& end);

// True when the CIGAR holds an insertion or a deletion.
bool readHasIndel(const Read* read);

// Appends the reference positions in [from, to) covered by the read's deletions, in order,
// within its fragment-clipped alignment. The window bounds the work: one deletion may span
// 2^28 bases, far past the contig's end.
void deletedPositions(const Read* read, uint32_t from, uint32_t to, std::vector<uint32_t>& out);

// One mark per read base: 1 within five bases before to five after an insertion, 2 likewise
// for a deletion; the first mark set wins.
void markIndelProximity(const Read* read, std::vector<uint8_t>& marks);

// Soft-clipped share of the CIGAR's total length (single precision), 0 for an empty CIGAR.
float softClipFraction(const Read* read);

// A read whose bases are not to be trusted for a call: flagged XT:A:M (rescued as a mate), no
// bases, a soft-clipped share of at least maxClipFrac, or a quality sum over mismatches against
// the reference window [windowStart, windowStart + windowLength) above mismatchQsumLimit.
bool isPoorRead(const Read* read, float maxClipFrac, int mismatchQsumLimit, const char* window, uint32_t windowStart,
                size_t windowLength);

// Appends bytes [begin, end) of `src` to `dst` in 1 KiB copies. 0, or -1 with errno set when a
// seek, a read or a write fails or the source ends early.
int copyFileRange(FILE* dst, FILE* src, long begin, long end);
