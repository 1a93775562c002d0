// What recalibration counts of a read: the part of its alignment between the adaptor
// boundaries that its mate gives, as a list of segments (matches, insertions, deletions and soft
// clips) with the reference window that the base alignment quality model needs around it, and
// the mask of the read's bases that lie under known polymorphic sites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class Read;

// Segment kinds; the values of the alignment-block kinds of the read layer.
enum QualCalSegmentKind : int32_t {
  kQualCalSegNone = 0,
  kQualCalSegM = 1,   // M, = and X: read and reference bases
  kQualCalSegI = 2,   // read bases only
  kQualCalSegD = 4,   // reference bases only
  kQualCalSegN = 8,   // reference bases a spliced read skips (N): no read bases, no events
  kQualCalSegS = 16,  // a soft clip, or read bases left over at the end of the read
};

struct QualCalSegment {
  int32_t kind;
  int32_t length;  // read bases for M, I and S; reference bases for D and N
};

// The reduction of one read. Positions are 0-based on the contig, ends exclusive.
struct QualCalReadLayout {
  bool clippedStart = false;     // read bases before the first aligned one are not counted
  bool clippedEnd = false;       // nor bases after the last one
  bool leadingSoftClip = false;  // the first segment is a soft clip
  bool leadingDeletion = false;  // the first segment is a deletion, left out of the aligned span
  int64_t windowStart = 0;       // reference window of the alignment model
  int64_t windowEnd = 0;
  int64_t alignedStart = 0;  // reference span of the segments after a leading deletion
  int64_t alignedEnd = 0;
  int32_t readOffset = 0;   // read bases before the window (a mate overlap cut them off)
  int32_t usedLength = 0;   // read bases from readOffset on that the segments describe
  int32_t blockCount = 0;   // segments made of alignment blocks, a leading soft clip included
  int32_t segmentCount = 0;
};

// Walking state of refToReadOffset; start each walk from {0, 0, 0}.
struct QualCalSegmentWalk {
  int64_t readOffset = 0;
  int64_t refOffset = 0;
  int index = 0;
};

// The read offset (relative to the first segment) of the reference offset `target` (relative
// to the reference start of the first segment): inside a deletion, the base before it. A walk
// continues from `walk`, so ascending targets of one walk cost one pass. 0 past the segments.
int64_t refToReadOffset(const QualCalSegment* segments, int count, int64_t target,
                        QualCalSegmentWalk* walk);

// The segment buffer and the base mask of a counting engine; both only grow.
class QualCalSegments {
 public:
  QualCalSegments() = default;
  QualCalSegments(const QualCalSegments&) = delete;
  QualCalSegments& operator=(const QualCalSegments&) = delete;

  // Most segments that readSegments can make of `read`.
  static int maxSegments(const Read& read);

  // Reduces `read` on a contig of `contigLength` bases into `layout` and, when `segments` is
  // not null, the segments (room for maxSegments(read)). Returns the segment count. Without
  // segments it costs no allocation and serves to size the reference window of a step.
  static int readSegments(const Read& read, uint32_t contigLength, QualCalReadLayout* layout,
                          QualCalSegment* segments);
  // The same into this object's segment buffer, grown as needed; see segments().
  int readSegments(const Read& read, uint32_t contigLength, QualCalReadLayout* layout);

  // Fills mask bytes [0, usedLength) with 1 under the known-site intervals and 0 elsewhere.
  // `segments` start at the first aligned segment (after a leading soft clip or deletion), so
  // mask offsets count from the first aligned read base. `sites` holds `siteCount` pairs
  // {start, end}; every position (sites, alignedStart, readStart) is relative to the same
  // origin. alignedSpan and readSpan are reference lengths.
  static void maskKnownSites(const QualCalSegment* segments, int count, const int32_t* sites,
                             int siteCount, int usedLength, int64_t alignedStart,
                             int64_t alignedSpan, int64_t readStart, int64_t readSpan,
                             uint8_t* mask);
  // The same into this object's mask, grown to usedLength; see mask().
  void maskKnownSites(const QualCalSegment* segments, int count, const int32_t* sites,
                      int siteCount, int usedLength, int64_t alignedStart, int64_t alignedSpan,
                      int64_t readStart, int64_t readSpan);

  // Grows the buffers to hold `segments` segments and `bases` mask bytes.
  void reserve(int segments, int bases);

  QualCalSegment* segments() { return segments_.get(); }
  uint8_t* mask() { return mask_.get(); }

 private:
  std::unique_ptr<QualCalSegment[]> segments_;
  size_t segmentCapacity_ = 0;
  std::unique_ptr<uint8_t[]> mask_;
  size_t maskCapacity_ = 0;
};
