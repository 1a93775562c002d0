// Consensus construction and search of indel realignment, and the read updates that follow:
// alternative consensus sequences from known indels and from the reads' own indels, their
// leftmost normalisation, the base-quality scoring of every movable read against every
// consensus (sequential, or in chunks on the thread pool with the same result), the new CIGAR
// of an improved read, and the column test that guards against realignments that add mismatches.
// Driver-free: positions are plain numbers, the reference window a string.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class AlignedRead;
class thread_coop;

struct Consensus {
  int32_t offset = 0;            // window index where `cigar` begins
  int32_t score = 0;             // sum of the reads' scores on it
  std::vector<uint32_t> cigar;   // against the window, from `offset` on
  std::string sequence;          // the whole consensus, window start to window end

  void print(FILE* out) const;
};

// 0 for A, 1 C, 2 G, 3 T, 4 for every other byte.
extern const uint8_t kRealignBaseIndex[256];

// The window W (starting at S) with REF of length refLen at `start` replaced by `alt`. Throws
// std::runtime_error when the lengths are equal (not an indel).
void createConsensus(const std::string& W, int32_t S, uint32_t start, int32_t refLen, const char* alt,
                     int32_t altLen, Consensus& out);
// The window with the read's single indel (its new CIGAR, no clips) applied; false when the
// read does not start inside the window, holds other than one indel, runs off the window, or
// inserts a base other than A, C, G, T.
bool createConsensusFromRead(const std::string& W, uint32_t S, const AlignedRead& read, Consensus& out);
// Appends (len, op), merging an M into a preceding M.
void pushCigarElement(std::vector<uint32_t>& cigar, uint32_t len, uint32_t op);
// Moves the single insertion or deletion of `cigar` as far left as reference F (refLen bases)
// and query Q (queryLen bases) allow; fi and qi are where the CIGAR begins in each.
void leftAlignIndel(const std::vector<uint32_t>& cigar, const char* F, int32_t refLen, const char* Q,
                    int32_t queryLen, int32_t fi, int32_t qi, std::vector<uint32_t>& out);
// Sum of the qualities of the read's unclipped bases that differ from C (both A/C/G/T), placed
// `offset` bases right of its own start, plus 99 per base hanging past either end of C. May stop
// early with any value above `bound`.
int32_t mismatchQualitySum(const AlignedRead& read, const std::string& C, uint32_t S, int32_t offset,
                           int32_t bound);
// Sum of the qualities of the bases of the read's own match blocks that differ from W.
int32_t alignedMismatchQualitySum(const AlignedRead& read, const std::string& W, uint32_t S);

// The read's score on consensus C; *position is set (index in C of its first compared base)
// when the consensus improves on the read's own alignment, else left alone. Returns the score
// and whether it improved.
int32_t scoreReadOnConsensus(const AlignedRead& read, const Consensus& C, uint32_t S, bool* improved,
                             int32_t* position);

// The consensus with the lowest total (the earliest on ties), or null when there is none, with
// the indexes of the reads it improves and their positions on it.
Consensus* findBestConsensus(const std::string& W, uint32_t S, const std::vector<AlignedRead*>& reads,
                             std::vector<Consensus>& consensuses, std::vector<int32_t>& readIdx,
                             std::vector<int32_t>& positions);
// The same result, scored as jobs of about chunkSize read-consensus pairs on `pool`.
Consensus* findBestConsensusCoop(thread_coop* pool, const std::string& W, uint32_t S,
                                 const std::vector<AlignedRead*>& reads, std::vector<Consensus>& consensuses,
                                 std::vector<int32_t>& readIdx, std::vector<int32_t>& positions, int32_t chunkSize);

// Tenths of the drop in mismatch quality that the best consensus brings; -1 without one.
double realignImprovement(int64_t totalRawMismatch, const Consensus* best);
// Reads are realigned only when the qualities of their mismatches drop by at least 50.
inline bool improvesEnough(double improvement) { return improvement >= 5.0; }
// A moved read's mapping quality: 10 more, at most 254; 255 (unknown) stays.
inline int32_t raisedMappingQuality(int32_t mapq) { return mapq == 255 ? 255 : std::min(mapq + 10, 254); }

// Gives the read the alignment that position p on consensus B implies (relative to window
// start S). False when B's CIGAR does not begin with [M] then one I or D.
bool updateRead(const Consensus& B, uint32_t S, AlignedRead& read, int32_t p);
// True when realignment leaves fewer columns of W with a high share of mismatching quality.
bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, const std::string& W, uint32_t S, FILE* debug);
