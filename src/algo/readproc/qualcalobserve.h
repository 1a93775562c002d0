// How the reads of one step become counts of base quality recalibration: which bases count,
// where a mismatch, an insertion or a deletion is charged, how base alignment quality turns
// those events into fractional errors, and which cells gain observations and errors. One
// QualCalObserver per counting engine holds the working buffers, which only grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "algo/readproc/baq.h"
#include "algo/readproc/qualcalsegments.h"

class QualCalCounts;
struct QualCalCell;
class Read;

// Where the reads of one read group of the merged input header go: {table index, read-group
// index in the counts, platform index}; -1 when none. Counting never sets the table index.
struct QualCalReadGroup {
  int32_t table = -1;
  int32_t readGroup = -1;
  int32_t platform = -1;
};

// One read reduced to what counting needs. The arrays start at the first counted base.
struct QualCalRead {
  const char* ref = nullptr;  // reference at windowStart; valid up to min(max(window end, alignedEnd), contigLength)
  int64_t windowLength = 0;   // reference window of the alignment model
  const QualCalSegment* segments = nullptr;  // no soft clip, no leading deletion
  int segmentCount = 0;
  bool clippedStart = false;
  bool clippedEnd = false;
  bool flagged = false;  // unmapped, QC-fail or duplicate: no alignment quality for it
  int64_t alignedStart = 0;
  int64_t alignedEnd = 0;
  uint32_t contigLength = 0;
  bool reverse = false;
  bool paired = false;
  bool second = false;  // second of pair (counted as such only when paired)
  int usedLength = 0;
  const char* bases = nullptr;
  const uint8_t* quals = nullptr;            // plain Phred
  const char* insertionQuals = nullptr;      // Phred+33
  const char* deletionQuals = nullptr;       // Phred+33
  int readGroup = -1;                        // index in the counts
  int platform = -1;
};

// The fractional errors of bases [max(start - 1, 0), last] become, per event type, the mean of
// their flags over that range: an uncertain run shares its errors with the base before it and
// the base that closes it.
void spreadBlockErrors(int last, int start, const int32_t* const flags[3], double* const errors[3]);

class QualCalObserver {
 public:
  static constexpr int kMinBaseQuality = 6;  // bases below it count nothing
  static constexpr int kHighestQuality = 93;

  // Counts into `counts`, which must outlive the observer.
  explicit QualCalObserver(QualCalCounts* counts);
  ~QualCalObserver();
  QualCalObserver(const QualCalObserver&) = delete;
  QualCalObserver& operator=(const QualCalObserver&) = delete;

  // Counts every read of one step in list order; returns 1. `lo` is the lowest read start of
  // the step and `loOffset` its offset in `ref`, which must hold the reference over every
  // read's window (QualCalSegments::readSegments) and alignment, zero-filled where the contig
  // gave no bases. `sites` holds `siteCount` known-site intervals {start, end} relative to lo.
  // Reads without a read group, or whose read group has no read-group or platform index in
  // `readGroups` (indexed by the group's index in the merged header), are passed over; so are
  // reads whose CIGAR covers more bases than the read holds. Throws std::invalid_argument for
  // a counted read longer than the maximum cycle.
  int update(int64_t lo, int64_t loOffset, const char* ref, const int32_t* sites, int siteCount,
             const std::list<Read*>& reads, int maxSegments, uint32_t contigLength,
             const std::vector<QualCalReadGroup>& readGroups);

  // Counts one read; `mask` holds its known-site mask on entry (usedLength bytes) and is
  // rewritten. Returns 0 when it counted nothing.
  int countRead(const QualCalRead& read, uint8_t* mask);

  // Adds the bases of one event type whose mask byte is 0: each gains an observation (and,
  // with `errors`, its error in units of 2^-24) in the quality, context and cycle cell of its
  // event quality; qualities above `highest` count only in the read-group cell, which gains
  // them all.
  static void addObservations(const uint8_t* eventQuals, int usedLength, const uint8_t* mask,
                              QualCalCell* readGroupCell, QualCalCell* qualityCells,
                              QualCalCell* contextCells, QualCalCell* cycleCells, int cycleStride,
                              int contextStride, const int32_t* cycleKeys,
                              const int32_t* contextKeys, const double* errors, int highest);

  // Working results of the last counted read, for inspection.
  const int32_t* eventFlags(int event) const { return flags_.get() + event * flagStride_; }
  const double* fractionalErrors(int event) const { return errors_ + event * errorStride_; }

  QualCalSegments& segmentBuffers() { return segments_; }

 private:
  // The BAQ step of countRead: nonzero when the read must not be counted.
  int computeFractionalErrors(const QualCalRead& read, int firstAligned, int lastAlignedEnd,
                              int64_t windowOffset);
  void reserve(int usedLength);

  QualCalCounts* counts_;
  Baq baq_;
  QualCalSegments segments_;
  size_t capacity_ = 0;  // bases the per-base buffers hold
  std::unique_ptr<int32_t[]> flags_;  // mismatch, insertion, deletion
  size_t flagStride_ = 0;
  // Fractional errors (three float64 rows), BAQ states (int32) and BAQ uncertainties (bytes)
  // in one 8-byte aligned block.
  std::unique_ptr<double[]> errorBlock_;
  double* errors_ = nullptr;
  size_t errorStride_ = 0;
  int32_t* states_ = nullptr;
  uint8_t* baqs_ = nullptr;  // BAQ values, then the uncertainty of each base in their place
  std::unique_ptr<int32_t[]> contextKeys_;
  std::unique_ptr<int32_t[]> cycleKeys_;
};
