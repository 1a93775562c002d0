#include "algo/readproc/qualcalsegments.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "algo/readproc/baq.h"
#include "readdata/read.h"

namespace {

// Half the band of the alignment model: the reference window reaches this far past the
// aligned bases.
constexpr int64_t kHalfBand = Baq::kBandWidth / 2;

}  // namespace

int64_t refToReadOffset(const QualCalSegment* segments, int count, int64_t target,
                        QualCalSegmentWalk* walk) {
  if (target < 0) {
    if (count > 0 && segments[0].kind == kQualCalSegI) return 0;
    target = 0;
  }
  for (; walk->index < count; ++walk->index) {
    const QualCalSegment& s = segments[walk->index];
    switch (s.kind) {
      case kQualCalSegM:
      case kQualCalSegS:
        if (walk->refOffset + s.length > target) return target + walk->readOffset - walk->refOffset;
        walk->refOffset += s.length;
        walk->readOffset += s.length;
        break;
      case kQualCalSegI:
        walk->readOffset += s.length;
        break;
      case kQualCalSegD:
      case kQualCalSegN:
        // A target inside a deletion or a splice belongs to the base before it.
        if (walk->refOffset + s.length > target) return walk->readOffset - 1;
        walk->refOffset += s.length;
        break;
      default:
        std::fprintf(stderr, "Error: unrecognized CIGAR operator3 %d\n", s.kind);
        break;
    }
  }
  return 0;
}

int QualCalSegments::maxSegments(const Read& read) {
  // One segment per CIGAR operation, a leading soft clip and the bases left at the end.
  return std::max(read.nCigar, 0) + 2;
}

int QualCalSegments::readSegments(const Read& read, uint32_t contigLength,
                                  QualCalReadLayout* layout, QualCalSegment* segments) {
  QualCalReadLayout& out = *layout;
  out = QualCalReadLayout{};
  const int64_t readStart = read.pos, readEnd = read.end;
  int64_t winStart = readStart, winEnd = readEnd;

  // Bases past the mate's far end are adaptor, not genome: cut the window there.
  const uint16_t flag = read.flag;
  const bool reverse = (flag & 0x10) != 0, mateReverse = (flag & 0x20) != 0;
  if (read.isize != 0 && (flag & 0x1) && !(flag & 0x4) && !(flag & 0x8) &&
      reverse != mateReverse) {
    const int64_t mateStart = read.mpos;
    const int64_t tlen = read.isize;
    if (reverse) {
      if (readEnd > mateStart + 1) winStart = std::max(readStart, mateStart);
    } else if (readStart <= mateStart + tlen) {
      winEnd = std::min<int64_t>(readEnd, readStart + (tlen < 0 ? -tlen : tlen) + 1);
    }
  }

  // The segment list is tracked by its first and last entries, so that sizing a step needs no
  // buffer.
  int count = 0;
  QualCalSegment first{kQualCalSegNone, 0}, last{kQualCalSegNone, 0};
  auto add = [&](int32_t kind, int64_t length) {
    const QualCalSegment s{kind, static_cast<int32_t>(length)};
    if (segments) segments[count] = s;
    if (count == 0) first = s;
    last = s;
    ++count;
  };

  int64_t lead = 0;  // read offset or leading soft clip
  int64_t consumed = 0;
  bool any = false;
  int64_t blockEnd = 0;  // reference end of the previous block
  AlignmentIterator it;
  read.initAlignmentIterator(it, static_cast<Locus>(std::max<int64_t>(winStart, 0)),
                             static_cast<Locus>(std::max<int64_t>(winEnd, 0)),
                             kAlignKindMatch | kAlignKindInsert | kAlignKindDelete);
  out.usedLength = read.length;
  while (read.nextAlignmentBlock(it)) {
    if (!any) {
      any = true;
      out.alignedStart = it.blockStart;
      if (it.blockReadStart != 0) {
        out.clippedStart = true;
        lead = it.blockReadStart;
        if (it.blockStart > readStart) {
          // The window was moved past the read's start: the bases before it are left out.
          out.readOffset = static_cast<int32_t>(it.blockReadStart);
          out.usedLength = read.length - out.readOffset;
        } else {
          add(kQualCalSegS, it.blockReadStart);
          out.leadingSoftClip = true;
        }
      }
    } else if (static_cast<int64_t>(it.blockStart) > blockEnd) {
      // The walk yields no block for N: a gap between blocks is a splice, and the bases after
      // it face the reference after the gap.
      add(kQualCalSegN, static_cast<int64_t>(it.blockStart) - blockEnd);
    }
    blockEnd = it.refPos;
    switch (it.opKind) {
      case kAlignKindMatch:
        add(kQualCalSegM, static_cast<int64_t>(it.refPos) - it.blockStart);
        consumed += static_cast<int64_t>(it.refPos) - it.blockStart;
        break;
      case kAlignKindInsert:
        add(kQualCalSegI, static_cast<int64_t>(it.readPos) - it.blockReadStart);
        consumed += static_cast<int64_t>(it.readPos) - it.blockReadStart;
        break;
      default:
        add(kQualCalSegD, static_cast<int64_t>(it.refPos) - it.blockStart);
        break;
    }
    out.alignedEnd = it.refPos;
  }
  if (!any) out.alignedStart = out.alignedEnd = std::max<int64_t>(winStart, 0);
  out.blockCount = count;

  consumed += lead;
  if (consumed != read.length) {
    out.clippedEnd = true;
    if (readEnd > out.alignedEnd) {
      // The window cut the read: what lies past it is not counted.
      out.usedLength -= static_cast<int32_t>(read.length - consumed);
      if (count > 0 && last.kind == kQualCalSegD) {
        out.alignedEnd -= last.length;
        --count;
        --out.blockCount;
        if (count == 0) first = QualCalSegment{kQualCalSegNone, 0};
      }
    } else if (consumed < read.length) {
      add(kQualCalSegS, read.length - consumed);
    }
    // A CIGAR that covers more bases than the read holds leaves the used length short of its
    // segments; counting checks for it and passes the read over.
  }

  if (count > 0 && first.kind == kQualCalSegD) {
    out.leadingDeletion = true;
    out.alignedStart += first.length;
  }

  const int64_t headIns = first.kind == kQualCalSegI && count > 0 && !out.clippedStart ? first.length : 0;
  const int64_t tailIns = last.kind == kQualCalSegI && count > 0 && !out.clippedEnd ? last.length : 0;
  out.windowStart = std::max<int64_t>(0, out.alignedStart - (kHalfBand + headIns));
  out.windowEnd = std::min<int64_t>(out.alignedEnd + kHalfBand + tailIns, contigLength);
  out.segmentCount = count;
  return count;
}

int QualCalSegments::readSegments(const Read& read, uint32_t contigLength,
                                  QualCalReadLayout* layout) {
  reserve(maxSegments(read), 0);
  return readSegments(read, contigLength, layout, segments_.get());
}

void QualCalSegments::maskKnownSites(const QualCalSegment* segments, int count,
                                     const int32_t* sites, int siteCount, int usedLength,
                                     int64_t alignedStart, int64_t alignedSpan,
                                     int64_t readStart, int64_t readSpan, uint8_t* mask) {
  if (usedLength <= 0) return;
  std::fill(mask, mask + usedLength, uint8_t{0});
  const int64_t readEnd = readStart + readSpan;
  for (int n = 0; n < siteCount; ++n) {
    const int64_t s = sites[2 * n], e = sites[2 * n + 1];
    if (!(s < readEnd && e > readStart)) continue;
    const int64_t a = s - alignedStart, b = e - alignedStart;
    if (!(a < alignedSpan && b >= 1)) continue;
    QualCalSegmentWalk walk;
    const int64_t from = a < 0 ? 0 : std::max<int64_t>(0, refToReadOffset(segments, count, a, &walk));
    const int64_t to =
        b <= alignedSpan ? refToReadOffset(segments, count, b - 1, &walk) + 1 : usedLength;
    const int64_t end = std::min<int64_t>(to, usedLength);
    for (int64_t i = from; i < end; ++i) mask[i] = 1;
  }
}

void QualCalSegments::maskKnownSites(const QualCalSegment* segments, int count,
                                     const int32_t* sites, int siteCount, int usedLength,
                                     int64_t alignedStart, int64_t alignedSpan,
                                     int64_t readStart, int64_t readSpan) {
  reserve(0, usedLength);
  maskKnownSites(segments, count, sites, siteCount, usedLength, alignedStart, alignedSpan,
                 readStart, readSpan, mask_.get());
}

void QualCalSegments::reserve(int segments, int bases) {
  if (segments > 0 && static_cast<size_t>(segments) > segmentCapacity_) {
    // Twice what is asked, so that a step of slightly longer CIGARs does not grow it again.
    segmentCapacity_ = 2 * static_cast<size_t>(segments);
    segments_.reset(new QualCalSegment[segmentCapacity_]);
  }
  if (bases > 0 && static_cast<size_t>(bases) > maskCapacity_) {
    maskCapacity_ = 2 * static_cast<size_t>(bases);
    mask_.reset(new uint8_t[maskCapacity_]);
  }
}
