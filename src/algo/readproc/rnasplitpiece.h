// Splitting spliced reads at their N operators into pieces, and hard-clipping the short ends of
// pieces that run into a junction when their bases disagree with the reference there.
//
// Hard clips added here are counted in reference bases, so that a piece's position minus its
// leading clips, and its end plus its trailing clips, stay those of the read it came from
// (apart from that read's own hard clips): 10M100N20M at 1000 gives 10M120H at 1000 and 110H20M
// at 1110.
//
// Everything here lives for one work range of one step. A piece owns its read when it made it
// (`owned`); reads that are not owned belong to the read cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

class Read;

// The 0-based, half-open reference span that one N operator skips.
struct Splice {
  int32_t start;
  int32_t end;
  bool operator<(const Splice& o) const { return start != o.start ? start < o.start : end < o.end; }
  bool operator==(const Splice& o) const { return start == o.start && end == o.end; }
};

// One piece waiting for output. The unclipped span is the read's alignment widened by its
// soft clips; the kept span is the part of it that clipping leaves.
struct ReadPiece {
  Read* read = nullptr;
  int32_t unclippedStart = 0;
  int32_t unclippedEnd = 0;
  int32_t keptStart = 0;
  int32_t keptEnd = 0;
  int32_t owned = 0;

  ReadPiece(Read* read, bool owned);

  // Narrows the kept span to [lo, hi); with apply the read is clipped to it at once.
  void restrictKeep(int32_t lo, int32_t hi, bool apply);
  // Replaces the read by one hard-clipped to the kept span (when that differs).
  void applyKeep();
  // The read hard-clipped to the kept span: a new read, or the current one when nothing is cut
  // (or the kept span is empty, or the clip would leave no aligned base).
  Read* hardClipToKeep() const;
  // Deletes the read when the piece owns it.
  void release();

 private:
  void measure();
};

// Holds the splices and pieces of one window and tests every piece against every splice that it
// can overhang, in arrival order.
class OverhangFixer {
 public:
  OverhangFixer() = default;
  ~OverhangFixer() { reset(maxBases_, maxMismatches_, nullptr, 0, 0); }
  OverhangFixer(const OverhangFixer&) = delete;
  OverhangFixer& operator=(const OverhangFixer&) = delete;

  // Empties both splice maps and the pending pieces (deleting the owned reads) and takes the
  // settings and the reference bases of [refStart, refEnd), upper case.
  void reset(int32_t maxBases, int32_t maxMismatches, const char* ref, int32_t refStart, int32_t refEnd);
  // Tests the piece against the splices it can overhang and queues it; takes over an owned
  // read, also when it throws.
  void addPiece(const ReadPiece& piece);
  void addSplice(const Splice& splice);
  // Clips the piece's overhang into the splice when its bases disagree with the reference.
  void checkOverhang(const Splice& splice, ReadPiece& piece) const;

  size_t spliceCount() const;
  std::deque<ReadPiece>& pending() { return pending_; }

 private:
  int32_t maxBases_ = 40;
  int32_t maxMismatches_ = 1;
  const char* ref_ = nullptr;
  int32_t refStart_ = 0;
  int32_t refEnd_ = 0;
  std::map<int32_t, std::set<Splice>> byStart_;
  std::map<int32_t, std::set<Splice>> byEnd_;
  std::deque<ReadPiece> pending_;
};

// Cuts the read at its N operators; pieces touching [rs, re) go to the fixer, or to `queue`
// without one, and splices touching the window are recorded in the fixer. A read without N is
// handed on itself, not owned.
void splitReadAtJunctions(Read* read, std::deque<ReadPiece>& queue, int32_t rs, int32_t re,
                          OverhangFixer* fixer);

// The piece of the read made of CIGAR operators [first, end), as a new read; null when those
// operators align no base (two N operators in a row, an N at either end).
Read* makeSplitPiece(const Read* read, int first, int end);

// A new read with the given position and CIGAR and the read's bases and qualities
// [offset, offset + length); every other field and the aux data are the read's.
Read* buildClippedRead(const Read* read, int32_t position, const std::vector<uint32_t>& cigar,
                       int32_t offset, int32_t length);

// Folds D and N operators next to a leading or trailing H into it; returns what the leading H
// gained, by which the alignment start moves.
int32_t foldClipAdjacentGaps(std::vector<uint32_t>& cigar);

// Output order of pieces: reference, position, forward strand first, name, then the remaining
// record fields, CIGAR, bases, qualities and aux tags. Both reads must come from BAM records.
bool readRecordLess(const Read* a, const Read* b);
