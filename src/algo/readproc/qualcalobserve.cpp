/*
 * Charges the events of each read to the cells of its read group. update reduces a read to a
 * QualCalRead with its soft clips cut off, and countRead flags mismatches, insertions and
 * deletions per base. Only a read with at least one flag goes through computeFractionalErrors,
 * which may refuse it or spread its flags over uncertain runs of bases. Keys and mask are then
 * completed and addObservations runs once per event type. The working buffers are overwritten by
 * the next read, so one observer handles one read at a time.
 */
#include "algo/readproc/qualcalobserve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/readproc/qualcalcounts.h"
#include "algo/readproc/qualcalcovariates.h"
#include "algo/readproc/qualcaltable.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"

static_assert(QualCalObserver::kMinBaseQuality == QualCalCounts::kQuantizerFloor,
              "bases below the quantizer floor are not counted");
static_assert(QualCalObserver::kHighestQuality == QualCalCounts::kQualitySlots - 1,
              "every counted quality has a slot");

namespace {

// Units of 2^-24, to the nearest integer with ties to even.
inline int64_t errorUnits(double errors) { return std::llrint(errors * kQualCalErrorScale); }

}  // namespace

// Takes the mean from the flags, not from errors already written, so a base that closes one run
// and precedes the next is recomputed and the later run wins. With start 3, last 5 and one
// mismatch at base 4, bases 2 to 5 each get 1 / 4.
void spreadBlockErrors(int last, int start, const int32_t* const flags[3],
                       double* const errors[3]) {
  const int from = std::max(start - 1, 0);
  const double n = static_cast<double>(last - from + 1);
  for (int t = 0; t < 3; ++t) {
    int64_t sum = 0;
    for (int i = from; i <= last; ++i) sum += flags[t][i];
    const double mean = static_cast<double>(sum) / n;
    for (int i = from; i <= last; ++i) errors[t][i] = mean;
  }
}

QualCalObserver::QualCalObserver(QualCalCounts* counts) : counts_(counts) {}

QualCalObserver::~QualCalObserver() = default;

// Grows to twice the length asked for and does not carry old contents over, so it has to run
// before a read's first write and before row pointers are taken.
void QualCalObserver::reserve(int usedLength) {
  if (usedLength <= 0 || static_cast<size_t>(usedLength) <= capacity_) return;
  const size_t n = 2 * static_cast<size_t>(usedLength);
  flags_.reset(new int32_t[3 * n]);
  flagStride_ = n;
  // Three rows of doubles, then the states and the BAQ bytes behind them.
  const size_t doubles = 3 * n + (n * sizeof(int32_t) + n + sizeof(double) - 1) / sizeof(double);
  // The widest type comes first, which keeps every row aligned without padding. For n = 10 the
  // states and bytes need 50 bytes, rounded up to 7 doubles.
  errorBlock_.reset(new double[doubles]);
  errors_ = errorBlock_.get();
  errorStride_ = n;
  states_ = reinterpret_cast<int32_t*>(errors_ + 3 * n);
  baqs_ = reinterpret_cast<uint8_t*>(states_ + n);
  contextKeys_.reset(new int32_t[2 * n]);
  cycleKeys_.reset(new int32_t[n]);
  capacity_ = n;
}

int QualCalObserver::update(int64_t lo, int64_t loOffset, const char* ref, const int32_t* sites,
                            int siteCount, const std::list<Read*>& reads, int maxSegments,
                            uint32_t contigLength,
                            const std::vector<QualCalReadGroup>& readGroups) {
  segments_.reserve(maxSegments, 0);
  for (Read* read : reads) {
    // Reads of the read cache are BAMReads and carry their read group.
    const ReadGroupInfo* info = static_cast<const BAMRead*>(read)->readGroup;
    if (!info || info->index < 0 || static_cast<size_t>(info->index) >= readGroups.size()) continue;
    const QualCalReadGroup& group = readGroups[static_cast<size_t>(info->index)];
    if (group.readGroup < 0 || group.platform < 0) continue;
    if (!read->hasQuals()) continue;  // bases without qualities tell nothing about qualities

    QualCalReadLayout layout;
    segments_.readSegments(*read, contigLength, &layout);
    QualCalSegment* segs = segments_.segments();
    const int aside = (layout.leadingSoftClip ? 1 : 0) + (layout.leadingDeletion ? 1 : 0);
    segments_.maskKnownSites(segs + aside, layout.blockCount - aside, sites, siteCount,
                             layout.usedLength, layout.alignedStart - lo,
                             layout.alignedEnd - layout.alignedStart,
                             static_cast<int64_t>(read->pos) - lo,
                             static_cast<int64_t>(read->end) - read->pos);

    QualCalRead r;
    int64_t offset = layout.readOffset;
    int used = layout.usedLength;
    r.reverse = (read->flag & 0x10) != 0;
    r.paired = (read->flag & 0x1) != 0;
    r.second = (read->flag & 0x80) != 0;
    r.flagged = (read->flag & (0x4 | 0x200 | 0x400)) != 0;
    r.clippedStart = layout.clippedStart;
    r.clippedEnd = layout.clippedEnd;

    // Soft clips leave the list: a leading one takes its bases off the front of the read, a
    // trailing one off the end.
    int begin = layout.leadingDeletion ? 1 : 0;
    int end = layout.segmentCount;
    int64_t p = 0, aligned = 0;
    bool seenAligned = false;
    for (int n = begin; n < end; ++n) {
      const QualCalSegment& s = segs[n];
      if (s.kind == kQualCalSegS) {
        // Whether a clip is leading or trailing depends on having met any other segment. With read
        // offset 0 and 100 bases, 5S 90M 5S first gives offset 5 and 95 bases, then `used` falls
        // to p = 90.
        if (!seenAligned) {
          offset += s.length;
          used -= s.length;
          r.clippedStart = true;
          begin = n + 1;
        } else {
          used = static_cast<int>(p);
          r.clippedEnd = true;
          end = n;
          break;
        }
      } else if (s.kind == kQualCalSegM || s.kind == kQualCalSegI) {
        seenAligned = true;
        p += s.length;
        aligned += s.length;
      } else if (s.kind == kQualCalSegD || s.kind == kQualCalSegN) {
        seenAligned = true;
      } else {
        std::fprintf(stderr, "Error: unrecognized CIGAR operator0 %d\n", s.kind);
        break;
      }
    }
    // A CIGAR that covers more or fewer bases than the read holds would index past its bases.
    if (used < 0 || aligned != used || offset < 0 || offset + used > read->length) continue;

    // windowStart may lie before lo, which makes the last term negative: lo 1000, loOffset 200 and
    // windowStart 950 give ref + 150.
    r.ref = ref + loOffset + (layout.windowStart - lo);
    r.windowLength = layout.windowEnd - layout.windowStart;
    r.segments = segs + begin;
    r.segmentCount = end - begin;
    r.alignedStart = layout.alignedStart;
    r.alignedEnd = layout.alignedEnd;
    r.contigLength = contigLength;
    r.usedLength = used;
    r.bases = read->bases() + offset;
    r.quals = read->quals() + offset;
    r.insertionQuals = read->insertionQuals() + offset;
    r.deletionQuals = read->deletionQuals() + offset;
    r.readGroup = group.readGroup;
    r.platform = group.platform;
    countRead(r, segments_.mask());
  }
  return 1;
}

// The order of steps matters. Every refusal comes before the first cell is touched, and
// computeCycleKeys, which can throw on a long read, runs before addObservations, so a read adds
// either all its counts or none.
int QualCalObserver::countRead(const QualCalRead& r, uint8_t* mask) {
  if (r.platform < 0 || r.readGroup < 0) return 0;
  const int used = r.usedLength;
  const QualCalSegment* segs = r.segments;
  const int count = r.segmentCount;
  {
    // The segments must describe exactly the bases handed over.
    int64_t bases = 0;
    for (int n = 0; n < count; ++n) {
      if (segs[n].length < 0) return 0;
      if (segs[n].kind != kQualCalSegD && segs[n].kind != kQualCalSegN) bases += segs[n].length;
    }
    if (used < 0 || bases != used) return 0;
  }
  reserve(used);

  const int64_t headIns =
      count > 0 && segs[0].kind == kQualCalSegI && !r.clippedStart ? segs[0].length : 0;
  // Distance of alignedStart from the window start that r.ref points to; if the two disagreed,
  // bases would be compared with the wrong reference positions. With a half band of 5, say, and a
  // head insertion of 2, alignedStart 1000 gives 7, while alignedStart 4 stops the window at 0 and
  // gives 4.
  const int64_t windowOffset =
      r.alignedStart - std::max<int64_t>(0, r.alignedStart - Baq::kBandWidth / 2 - headIns);

  int32_t* flags[3] = {flags_.get(), flags_.get() + flagStride_, flags_.get() + 2 * flagStride_};
  for (int t = 0; t < 3; ++t) std::fill(flags[t], flags[t] + used, 0);
  int p = 0;
  int64_t g = 0;
  int firstAligned = 0, lastAlignedEnd = 0;
  bool aligned = false;
  for (int n = 0; n < count; ++n) {
    const int len = segs[n].length;
    switch (segs[n].kind) {
      case kQualCalSegM: {
        if (!aligned) aligned = true, firstAligned = p;
        // A CIGAR may run past the contig's end, where the reference stops: a base there
        // matches no reference base (as a zero byte).
        const int inContig =
            static_cast<int>(std::clamp<int64_t>(r.contigLength - (r.alignedStart + g), 0, len));
        const char* refAt = r.ref + windowOffset + g;
        for (int j = 0; j < len; ++j) {
          const uint8_t refBase = j < inContig ? static_cast<uint8_t>(refAt[j]) : 0;
          // Comparing codes makes case irrelevant. N against N is no mismatch, as both have code
          // 4.
          flags[0][p + j] = kQualCalBaseCode[static_cast<uint8_t>(r.bases[p + j])] != kQualCalBaseCode[refBase];
        }
        p += len;
        g += len;
        lastAlignedEnd = p;
        break;
      }
      case kQualCalSegI:
        if (!aligned) aligned = true, firstAligned = p;
        // The insertion is charged to the base before it in sequencing order.
        if (!r.reverse && p > 0) flags[1][p - 1] = 1;
        p += len;
        // p is past the insertion by now. In 4M 2I 4M a forward read marks base 3 and a reverse
        // read base 6, the one sequenced just before the insertion.
        if (r.reverse && p < used) flags[1][p] = 1;
        lastAlignedEnd = p;
        break;
      case kQualCalSegD: {
        // In 4M 2D 4M a forward read marks base 3, a reverse read base 4. A deletion with no base
        // on that side, or at the head of the list, marks nothing.
        const int at = r.reverse ? p : p - 1;
        if (at >= 0 && at < used && n != 0) flags[2][at] = 1;
        g += len;
        break;
      }
      case kQualCalSegN:
        g += len;
        break;
      case kQualCalSegS:
        p += len;
        break;
      default:
        std::fprintf(stderr, "Error: unrecognized CIGAR operator1 %d\n", segs[n].kind);
        break;
    }
  }
  int events[3] = {0, 0, 0};
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < used; ++i) events[t] += flags[t][i];
  }
  // A read without events skips the model, and with it the model's grounds for refusing a read.
  const bool anyEvent = events[0] + events[1] + events[2] > 0;
  if (anyEvent && computeFractionalErrors(r, firstAligned, lastAlignedEnd, windowOffset) != 0) {
    return 0;
  }

  QualCalCell* cells = counts_->allocateCells(r.readGroup);
  const int32_t* mKeys = computeCycleKeys(r.bases, used, r.platform, r.second && r.paired,
                                          r.reverse, counts_->cycleKeyRows(), cycleKeys_.get());
  const int32_t* idKeys = cycleKeys_.get();

  // Context keys only within the span between the low-quality ends.
  const QualCalArgs& args = counts_->args();
  // With a clip quality of 2, qualities 2 2 30 30 2 give last 3, first 2 and a span of 2. When no
  // base is above the limit, last stays -1, the span is 0 and every context key is `invalid`.
  int last = -1;
  for (int i = used - 1; i >= 0; --i) {
    if (r.quals[i] > args.contextClipQuality) {
      last = i;
      break;
    }
  }
  int first = 0;
  if (last > 0) {
    while (first < last && r.quals[first] <= args.contextClipQuality) ++first;
  }
  const int spanLength = last - first + 1;

  // Adds to the known-site mask. The base's own quality decides for all three event types, so a
  // base left out here counts for none of them.
  for (int i = 0; i < used; ++i) {
    if (r.quals[i] < kMinBaseQuality || kQualCalBaseCode[static_cast<uint8_t>(r.bases[i])] == 4) {
      mask[i] = 1;
    }
  }

  // Insertion and deletion qualities stay Phred+33 characters and serve as slots as they are:
  // plain 45 uses slot 78.
  const uint8_t* eventQuals[3] = {r.quals, reinterpret_cast<const uint8_t*>(r.insertionQuals),
                                  reinterpret_cast<const uint8_t*>(r.deletionQuals)};
  for (int e = 0; e < kQualCalEvents; ++e) {
    const int32_t invalid = counts_->contextKeys(e);
    // The one context buffer is refilled for each event type, so its keys must be used up before
    // the next pass.
    const int32_t* ctx = computeContextKeys(used, args.contextSize(e), contextKeys_.get(), invalid,
                                            r.bases, first, spanLength, r.reverse);
    addObservations(eventQuals[e], used, mask, cells + counts_->totalCell(e),
                    cells + counts_->qualityCell(e, 0), cells + counts_->contextCell(e, 0, 0),
                    cells + counts_->cycleCell(e, 0, 0), counts_->cycleKeys(), invalid + 1,
                    e == kQualCalM ? mKeys : idKeys, ctx,
                    anyEvent && events[e] > 0 ? errors_ + e * errorStride_ : nullptr,
                    kHighestQuality);
  }
  return 1;
}

// Fills the three error rows from flags_; a nonzero result makes countRead drop the read before
// anything is counted. Only the bases from firstAligned up to lastAlignedEnd go to the model, so
// states_ and baqs_ are indexed from firstAligned, while flags and errors are indexed from the
// first counted base.
int QualCalObserver::computeFractionalErrors(const QualCalRead& r, int firstAligned,
                                             int lastAlignedEnd, int64_t windowOffset) {
  const QualCalSegment* segs = r.segments;
  const int count = r.segmentCount;
  const int used = r.usedLength;
  const int64_t tailIns = count > 0 && segs[count - 1].kind == kQualCalSegI && !r.clippedEnd
                              ? segs[count - 1].length
                              : 0;
  // The model needs its window past the read's end; near the contig end it has none.
  if (r.alignedEnd + Baq::kBandWidth / 2 + tailIns > static_cast<int64_t>(r.contigLength) ||
      r.flagged) {
    return 1;
  }
  if (lastAlignedEnd == firstAligned) return 1;
  if (lastAlignedEnd - firstAligned == 1) {
    std::fprintf(stderr, "Warning: query length is 1. Skip this read\n");
    return 1;
  }

  // The alignment model has no move that jumps an intron: a spliced read counts each event
  // whole.
  for (int n = 0; n < count; ++n) {
    if (segs[n].kind != kQualCalSegN) continue;
    for (int t = 0; t < 3; ++t) {
      const int32_t* f = flags_.get() + t * flagStride_;
      double* e = errors_ + t * errorStride_;
      for (int i = 0; i < used; ++i) e[i] = f[i];
    }
    return 0;
  }

  baq_.computeBaq(r.ref, static_cast<int>(r.windowLength), r.bases + firstAligned,
                  lastAlignedEnd - firstAligned, r.quals + firstAligned, states_, baqs_);

  // Uncertainty of each base, written over its BAQ: how far the alignment quality falls below
  // the base quality, or the whole base quality above the floor when the model aligns the base
  // elsewhere. Bases outside matches are certain.
  uint8_t* u = baqs_;
  // Each BAQ value is read before its own slot is overwritten, which is what lets u share the
  // buffer.
  int p = 0;
  int64_t g = 0;
  for (int n = 0; n < count; ++n) {
    const int len = segs[n].length;
    switch (segs[n].kind) {
      case kQualCalSegI:
        for (int j = 0; j < len; ++j) u[p + j - firstAligned] = 0;
        p += len;
        break;
      case kQualCalSegM:
        for (int j = 0; j < len; ++j) {
          const int i = p + j - firstAligned;
          const uint8_t q = r.quals[p + j];
          // A state of 4 times the window position means the model matched the base where the
          // CIGAR does: windowOffset 7, g 0 and j 2 expect 36.
          if (states_[i] == static_cast<int32_t>(4 * (windowOffset + g + j))) {
            // The min keeps the byte from wrapping: quality 30 with BAQ 20 leaves 10, with BAQ 40
            // it leaves 0.
            u[i] = static_cast<uint8_t>(q - std::min(baqs_[i], q));
          } else {
            u[i] = static_cast<uint8_t>(q - Baq::kMinBaq);
          }
        }
        p += len;
        g += len;
        break;
      case kQualCalSegD:
        g += len;
        break;
      case kQualCalSegS:
        for (int j = 0; j < len; ++j) {
          const int i = p + j - firstAligned;
          if (i >= 0 && i < lastAlignedEnd - firstAligned) u[i] = 0;
        }
        p += len;
        g += len;
        break;
      default:
        std::fprintf(stderr, "Error: unrecognized CIGAR operator2 %d\n", segs[n].kind);
        return 1;
    }
  }
  const bool walked = p == used;

  const int32_t* flags[3] = {flags_.get(), flags_.get() + flagStride_,
                             flags_.get() + 2 * flagStride_};
  double* errors[3] = {errors_, errors_ + errorStride_, errors_ + 2 * errorStride_};
  auto uncertain = [&](int i) {
    return walked && i >= firstAligned && i < lastAlignedEnd && u[i - firstAligned] != 0;
  };
  int blockStart = -1;
  for (int i = 0; i < used; ++i) {
    if (uncertain(i)) {
      if (blockStart < 0) blockStart = i;
    } else if (blockStart >= 0) {
      // Base i closes the run and gets its share here, so it takes no value from its own flag
      // alone. The base before the run already has a value, which is overwritten.
      spreadBlockErrors(i, blockStart, flags, errors);
      blockStart = -1;
    } else {
      for (int t = 0; t < 3; ++t) errors[t][i] = flags[t][i];
    }
  }
  // A run that reaches the last base has no closing base and ends at used - 1.
  if (blockStart >= 0) spreadBlockErrors(used - 1, blockStart, flags, errors);
  return 0;
}

void QualCalObserver::addObservations(const uint8_t* eventQuals, int usedLength,
                                      const uint8_t* mask, QualCalCell* readGroupCell,
                                      QualCalCell* qualityCells, QualCalCell* contextCells,
                                      QualCalCell* cycleCells, int cycleStride,
                                      int contextStride, const int32_t* cycleKeys,
                                      const int32_t* contextKeys, const double* errors,
                                      int highest) {
  int64_t n = 0;
  double sum = 0;
  for (int i = 0; i < usedLength; ++i) {
    if (mask[i]) continue;
    ++n;
    const int q = eventQuals[i];
    int64_t units = 0;
    if (errors) {
      sum += errors[i];
      units = errorUnits(errors[i]);
    }
    // The read-group cell still gains this base through n and sum; only the finer cells, which
    // have no slot for it, go without.
    if (q > highest) continue;
    QualCalCell& quality = qualityCells[q];
    // With context length 2 the stride is 4^2 + 1 = 17, so quality 30 and key 9 give cell 519. A
    // base without a context lands in the slot's last cell, here key 16.
    QualCalCell& context = contextCells[static_cast<size_t>(q) * contextStride + contextKeys[i]];
    QualCalCell& cycle = cycleCells[static_cast<size_t>(q) * cycleStride + cycleKeys[i]];
    ++quality.observations;
    ++context.observations;
    ++cycle.observations;
    quality.errors += units;
    context.errors += units;
    cycle.errors += units;
  }
  readGroupCell->observations += n;
  // Rounding once, after summing, can differ from the sum of rounded cells: three errors of 1/3
  // give 3 * 5592405 = 16777215 units over the quality cells but 16777216 here.
  if (errors) readGroupCell->errors += errorUnits(sum);
}
