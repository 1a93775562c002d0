/*
 * Turns the clipped ends of tumour reads into breakpoint records, which formatPointLine writes as
 * VCF-form lines. A collector first takes candidates from the tumour reads and sets aside the
 * other reads it can still use. It then shifts the candidates of one locus and side to a common
 * boundary and joins those with matching bases into a consensus. Only after that are the set-aside
 * reads compared with each consensus: tumour reads add support, normal reads can remove it, and
 * partial agreement moves the breakpoint. These phases share the collector's maps, so their order
 * is fixed.
 */
#include "algo/onco/rericlips.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>

#include "readdata/read.h"

namespace {

// Start value for minimum searches. A range without reads keeps this low and a high of 0, so every
// low < high test fails for it.
constexpr uint32_t kNoLow = 0x7fffffffu;

// One clipped read end, later also the consensus of several. On side 0 the clip lies before the
// aligned bases and pos is the first aligned base; on side 1 it lies after them and pos is one
// past the last. Both pointers point into the read's own bases without a terminator, so the reads
// must outlive the candidate.
struct Candidate {
  uint32_t pos;
  const char* clip;
  uint32_t clipLen;
  const char* aligned;
  uint32_t alignedLen;
  uint32_t side;
  uint32_t count;
  uint32_t mapqSum;
  // Clipped bases next to the breakpoint that a read aligned across it also shows; records() moves
  // the breakpoint by this many.
  uint32_t ext;
  // Clip length of the read that brought the group to initMinReadSupport + 1 members. As clips
  // join longest first, at least that many reads cover this length.
  uint32_t supportLen;
  uint32_t status;  // 0 free, 1 merged into a consensus, 2 excluded
};

// Reference range reached by the candidates of each side, their clips included, by which confirm()
// skips reads that cannot touch the locus.
struct Span {
  uint32_t leftLow = kNoLow, rightLow = kNoLow, leftHigh = 0, rightHigh = 0;
};

// An aligned block of a read: reference [refStart, refEnd) from read offset readStart.
struct Block {
  uint32_t refStart, refEnd, readStart;
};

// True at the outer edge of an alignment, where the neighbouring operation is absent or only of
// the kind "other".
bool isNone(uint32_t kind) { return (kind & ~kAlignKindOther) == 0; }

// The part of a read the clips are looked for in: its alignment, cut to its fragment when the
// pair faces itself on opposite strands, so that clips past the mate's end (adapter read-through)
// are not taken for breakpoints.
void fragmentWindow(const Read* r, uint32_t& lo, uint32_t& hi) {
  lo = r->pos;
  hi = r->end;
  // Only a paired read with itself and its mate mapped can be cut (flag bits 0x1, 0x4 and 0x8).
  if (r->isize == 0 || (r->flag & 0xD) != 0x1) return;
  const bool reverse = r->flag & 0x10, mateReverse = r->flag & 0x20;
  if (reverse == mateReverse) return;
  // Widened before the negation, since the smallest int32_t has no positive counterpart.
  const int64_t abs = r->isize < 0 ? -static_cast<int64_t>(r->isize) : r->isize;
  if (!reverse) {
    // A forward read ends with its fragment: pos 1000, end 1100, mpos 1000 and isize 60 give hi =
    // 1061.
    if (static_cast<int64_t>(r->pos) <= static_cast<int64_t>(r->mpos) + r->isize)
      hi = static_cast<uint32_t>(std::min<int64_t>(r->end, r->pos + abs + 1));
  } else if (static_cast<int64_t>(r->end) > static_cast<int64_t>(r->mpos) + 1) {
    // A reverse read starts no earlier than its mate: pos 990 with mpos 1000 gives lo = 1000. A
    // negative mpos is raised to 0 before the unsigned cast.
    lo = std::max<uint32_t>(r->pos, static_cast<uint32_t>(std::max<int32_t>(r->mpos, 0)));
  }
}

// Cuts a clip back to the bases after its last 'N'.
void afterLastN(const char*& s, uint32_t& n) {
  // Scanning from the back makes the first hit the last 'N': ACNGT becomes GT.
  for (uint32_t i = n; i > 0; --i)
    if (s[i - 1] == 'N') {
      s += i;
      n -= i;
      return;
    }
}

// Cuts a sequence before its first 'N'.
void beforeFirstN(const char* s, uint32_t& n) {
  const void* hit = memchr(s, 'N', n);
  if (hit) n = static_cast<uint32_t>(static_cast<const char*>(hit) - s);
}

// Read offset of the base aligned to a reference position, or -1 when the position lies in a
// deletion or outside the blocks. With block {100, 150, 10}, position 120 gives 30.
int64_t readOffsetAt(uint32_t position, const std::vector<Block>& blocks) {
  for (const Block& b : blocks)
    if (b.refStart <= position && position < b.refEnd) return position - b.refStart + b.readStart;
  return -1;
}

// The aligned blocks of `r` over [r.pos, last] within its fragment window.
void buildBlocks(const Read* r, uint32_t last, std::vector<Block>& blocks) {
  blocks.clear();
  uint32_t lo, hi;
  fragmentWindow(r, lo, hi);
  AlignmentIterator it;
  r->initAlignmentIterator(it, std::max<uint32_t>(lo, r->pos), std::min<uint32_t>(hi, last),
                           kAlignKindMatch | kAlignKindInsert | kAlignKindDelete | kAlignKindSoftClip);
  uint32_t position = r->pos, offset = 0;
  while (r->nextAlignmentBlock(it)) {
    const uint32_t refLen = it.refPos - it.blockStart, readLen = it.readPos - it.blockReadStart;
    switch (it.opKind) {
      case kAlignKindInsert:
      case kAlignKindSoftClip:
        // Inserted and clipped bases use up read but no reference, so a block's readStart also
        // counts the bases clipped before it; removes() relies on this.
        offset += readLen;
        break;
      case kAlignKindDelete:
        position += refLen;
        break;
      case kAlignKindMatch:
        blocks.push_back({position, position + refLen, offset});
        position += refLen;
        offset += refLen;
        break;
      default:
        fprintf(stderr, "Unrecognized cigar operator: %d\n", static_cast<int>(it.opKind));
    }
  }
}

// Serves one step. It keeps references to the options, the tumour test and the depth counters,
// which must outlive it.
class ClipCollector {
 public:
  ClipCollector(uint32_t start, uint32_t end, const REriOptions& o, const std::function<bool(const Read*)>& isTumor,
                const std::vector<uint64_t>& depth)
      : start(start), end(end), o(o), isTumor(isTumor), depth(depth) {}

  std::vector<SVPointRecord> run(const std::list<Read*>& reads) {
    for (const Read* r : reads) findClips(r);
    alignAndBuildConsensus();
    // Zero means that no candidate range was found, so there is no consensus worth comparing reads
    // with.
    if (largestSpan != 0)
      for (const Read* r : others) confirm(r);
    return records();
  }

 private:
  void findClips(const Read* r) {
    if (!isTumor(r)) {
      others.push_back(r);
      return;
    }
    // Mapping quality 255 means "unavailable"; outside synMode such a tumour read neither proposes
    // nor confirms a breakpoint.
    if (r->mapq == 255 && !o.synMode) return;
    uint32_t lo, hi;
    fragmentWindow(r, lo, hi);
    const char* bases = r->bases();
    const uint32_t length = static_cast<uint32_t>(std::max(r->length, 0));
    // Held back until the whole read is seen, because in synMode a second clipped end discards
    // both.
    std::vector<Candidate> found;
    int clipEnds = 0;
    bool rejected = false;
    AlignmentIterator it;
    r->initAlignmentIterator(it, lo, hi, kAlignKindInsert | kAlignKindSoftClip);
    while (r->nextAlignmentBlock(it)) {
      uint32_t len = it.readPos - it.blockReadStart;
      if (isNone(it.prevKind)) {
        // Counted before the step test, so a read clipped at both ends is recognised even when one
        // breakpoint belongs to another step.
        ++clipEnds;
        if (r->pos < start || r->pos >= end) continue;
        // An insertion right after the leading clip joins it: 10S2I50M gives a clip of 12 bases.
        // The length is in the upper 28 bits of the CIGAR word.
        if (it.nextKind == kAlignKindInsert && it.cigarIndex < static_cast<uint32_t>(r->nCigar))
          len += r->cigarWord(static_cast<int>(it.cigarIndex)) >> 4;
        if (len > length) len = length;
        const char* clip = bases;
        uint32_t c = len;
        const char* aligned = bases + len;
        uint32_t a = length - len;
        // Each part keeps the stretch that touches the breakpoint, so clip and aligned bases stay
        // adjacent in the read; the later shifting needs that.
        afterLastN(clip, c);
        beforeFirstN(aligned, a);
        // The clip must be shorter than one and a half times the aligned part: with 40 aligned
        // bases, 59 clipped ones pass and 60 do not.
        if (c > 0 && a > 0 && static_cast<float>(c) < 1.5f * static_cast<float>(a))
          found.push_back({r->pos, clip, c, aligned, a, 0, 1, r->mapq, 0, 0, 0});
        else
          rejected = true;
      } else if (isNone(it.nextKind)) {
        ++clipEnds;
        // The step holding the last aligned base owns the breakpoint: a read ending exactly at
        // a step's end is never fetched by the next step, which it does not overlap.
        if (r->end <= start || r->end > end) continue;
        // Mirror of the leading case: in 50M2I10S the insertion was visited one iteration earlier,
        // so its remembered length makes the clip 12 bases.
        if (it.prevKind == kAlignKindInsert) len += lastInsertLength;
        if (len > length) len = length;
        const char* aligned = bases;
        uint32_t a = length - len;
        const char* clip = bases + a;
        uint32_t c = len;
        afterLastN(aligned, a);
        beforeFirstN(clip, c);
        if (c > 0 && a > 0 && static_cast<float>(c) < 1.5f * static_cast<float>(a))
          found.push_back({r->end, clip, c, aligned, a, 1, 1, r->mapq, 0, 0, 0});
        else
          rejected = true;
      } else if (it.opKind == kAlignKindSoftClip) {
        fprintf(stderr, "Read %s has soft clips in the middle!", r->name);
      }
      lastInsertLength = it.opKind == kAlignKindInsert ? it.readPos - it.blockReadStart : 0;
    }
    // Cleared so that the next read does not inherit an insertion length.
    lastInsertLength = 0;
    if (clipEnds >= 2 && o.synMode) {
      others.push_back(r);
      return;
    }
    for (const Candidate& c : found) place(c);
    // A read without a usable clip can still confirm or contradict a consensus. Outside synMode
    // one whose clip was turned down is dropped.
    if (found.empty() && (o.synMode || !rejected)) others.push_back(r);
  }

  // Files a candidate under an existing locus within maxLocusGap, the lowest one first, or opens a
  // new one. With a gap of 2 and a locus at 100, position 101 joins 100.
  void place(const Candidate& c) {
    const uint32_t gap = static_cast<uint32_t>(std::max(o.maxLocusGap, 0));
    uint32_t key = c.pos;
    // Keeps the subtraction from wrapping; positions below the gap use their own key.
    if (c.pos >= gap) {
      for (uint64_t u = c.pos - gap; u <= static_cast<uint64_t>(c.pos) + gap; ++u) {
        if (candidates.count(static_cast<uint32_t>(u))) {
          key = static_cast<uint32_t>(u);
          break;
        }
      }
    }
    candidates[key][c.side].push_back(c);
  }

  void alignAndBuildConsensus() {
    for (auto& [key, sides] : candidates) {
      Span& span = spans[key];
      for (uint32_t side = 0; side < 2; ++side) {
        std::vector<Candidate>& list = sides[side];
        uint32_t low = kNoLow, high = 0;
        if (!list.empty()) {
          if (side == 0) {
            uint32_t spanHigh = 0;
            for (const Candidate& c : list) {
              // The clip is projected onto the reference and stopped at 0 so that the unsigned
              // position cannot wrap.
              low = std::min(low, c.pos - std::min(c.clipLen, c.pos));
              high = std::max(high, c.pos);
              spanHigh = std::max(spanHigh, c.pos + c.alignedLen);
            }
            span.leftLow = low;
            span.leftHigh = spanHigh;
          } else {
            uint32_t spanLow = kNoLow;
            for (const Candidate& c : list) {
              low = std::min(low, c.pos);
              high = std::max(high, c.pos + c.clipLen);
              spanLow = std::min(spanLow, c.pos - std::min(c.alignedLen, c.pos));
            }
            span.rightLow = spanLow;
            span.rightHigh = high;
          }
        }
        if (low < high) {
          largestSpan = std::max(largestSpan, high - low);
          for (Candidate& c : list) {
            c.status = 0;
            // Left clips are brought to the group's highest position by passing aligned bases to
            // the clip: pos 100 with high 105 turns 20 clipped and 80 aligned bases into 25 and
            // 75. A read with too few aligned bases is excluded.
            if (side == 0 && c.pos < high) {
              const uint32_t s = high - c.pos;
              if (s > c.alignedLen) {
                c.status = 2;
                continue;
              }
              c.clipLen += s;
              c.aligned += s;
              c.alignedLen -= s;
            } else if (side == 1 && c.pos > low) {
              // Right clips go to the lowest position instead. Stepping the clip pointer back is
              // valid because the aligned bases lie directly before it in the same read.
              const uint32_t s = c.pos - low;
              if (s > c.alignedLen) {
                c.status = 2;
                continue;
              }
              c.clipLen += s;
              c.clip -= s;
              c.alignedLen -= s;
            }
          }
        }
        buildConsensus(key, side, list);
      }
    }
  }

  // Compares clips from the breakpoint outwards, so a shorter clip must match the end of the
  // seed's on side 0 and its start on side 1. The aligned bases beside the breakpoint must match
  // too, at most 25 of them outside synMode.
  bool joins(const Candidate& seed, const Candidate& d, uint32_t side) const {
    if (d.clipLen > seed.clipLen) return false;
    const char* seedClip = side == 0 ? seed.clip + (seed.clipLen - d.clipLen) : seed.clip;
    if (memcmp(seedClip, d.clip, d.clipLen) != 0) return false;
    uint32_t L = std::min(d.alignedLen, seed.alignedLen);
    if (!o.synMode) L = std::min<uint32_t>(L, 25);
    if (side == 0) return memcmp(seed.aligned, d.aligned, L) == 0;
    return memcmp(seed.aligned + (seed.alignedLen - L), d.aligned + (d.alignedLen - L), L) == 0;
  }

  // Keeps at most one consensus per locus and side: the group with the most reads, which must
  // number more than initMinReadSupport.
  void buildConsensus(uint32_t key, uint32_t side, std::vector<Candidate>& list) {
    const uint32_t init = static_cast<uint32_t>(std::max(o.initMinReadSupport, 0));
    const uint32_t minMut = static_cast<uint32_t>(std::max(o.minMutLen, 0));
    if (list.size() <= init) return;
    // Longest first, so each seed can contain the clips after it and the loop below can stop at
    // the first one shorter than minMutLen.
    std::stable_sort(list.begin(), list.end(),
                     [](const Candidate& x, const Candidate& y) { return x.clipLen > y.clipLen; });
    if (list[0].clipLen < minMut) return;
    bool haveBest = false;
    Candidate best{};
    for (size_t i = 0; i < list.size() && list[i].clipLen >= minMut; ++i) {
      const Candidate& seed = list[i];
      if (seed.status != 0) continue;
      Candidate group = seed;
      group.count = 1;
      group.ext = 0;
      group.supportLen = init + 1 == 1 ? seed.clipLen : 0;
      for (size_t j = i + 1; j < list.size(); ++j) {
        Candidate& d = list[j];
        // A read already merged may still count for another seed, since a short clip can fit
        // several; it only cannot become a seed itself.
        if (d.status == 2 || !joins(seed, d, side)) continue;
        d.status = 1;
        ++group.count;
        group.mapqSum += d.mapqSum;
        if (d.alignedLen > seed.alignedLen) {
          group.aligned = d.aligned;
          group.alignedLen = d.alignedLen;
        }
        if (group.count == init + 1) group.supportLen = d.clipLen;
      }
      // On equal counts the earlier group stays, which has the longer or equal seed clip.
      if (group.count > init && (!haveBest || group.count > best.count)) {
        best = group;
        haveBest = true;
      }
    }
    if (haveBest) consensus[key].push_back(best);
  }

  void confirm(const Read* r) {
    const bool tumor = isTumor(r);
    uint32_t bound = r->end + 1;
    bool blocksBuilt = false;
    const char* bases = r->bases();
    const uint32_t length = static_cast<uint32_t>(std::max(r->length, 0));
    const uint32_t minMut = static_cast<uint32_t>(std::max(o.minMutLen, 0));
    for (auto& [key, list] : consensus) {
      const Span& sp = spans[key];
      const bool left = sp.leftLow < sp.leftHigh && sp.leftLow < bound && r->pos <= sp.leftHigh;
      const bool right = sp.rightLow < sp.rightHigh && sp.rightLow <= bound && r->pos < sp.rightHigh;
      if (!left && !right) continue;
      // Blocks are built once per read and only when a locus is in reach. Until then the member
      // holds those of an earlier read, and both readOffsetAt and removes() depend on it.
      if (!blocksBuilt) {
        buildBlocks(r, bound - 1, blocks);
        blocksBuilt = true;
        bound = r->end;
      }
      for (size_t i = 0; i < list.size();) {
        Candidate& c = list[i];
        int64_t contradiction = -1;
        bool searched = false;
        // A normal read rules the consensus out by containing the clip's minMutLen bases nearest
        // the breakpoint anywhere in its sequence, however it is aligned.
        if (!tumor) {
          const uint32_t k = std::min(c.clipLen, minMut);
          const char* needle = c.side == 0 ? c.clip + (c.clipLen - k) : c.clip;
          if (k > 0 && k <= length && memmem(bases, length, needle, k)) {
            contradiction = k;
            searched = true;
          }
        }
        if (!searched) {
          int64_t o1 = -1;
          uint32_t n = 0;
          bool counts = false;
          if (c.side == 0) {
            if (c.pos < bound && r->pos <= c.pos) {
              o1 = readOffsetAt(c.pos, blocks);
              if (o1 > 0 && o1 <= static_cast<int64_t>(length)) {
                const uint32_t off = static_cast<uint32_t>(o1);
                const uint32_t m = std::min(length - off, c.alignedLen);
                // A tumour read must match the consensus's aligned bases exactly to count; a
                // normal read is compared whatever they are.
                counts = !tumor || memcmp(bases + off, c.aligned, m) == 0;
                n = std::min(off, c.clipLen);
              }
            }
          } else if (c.pos <= bound && r->pos < c.pos) {
            // On side 1 the position is one past the last aligned base, so the base before it is
            // looked up and the offset advanced by one.
            const int64_t before = readOffsetAt(c.pos - 1, blocks);
            o1 = before < 0 ? -1 : before + 1;
            if (o1 >= 1 && o1 < static_cast<int64_t>(length)) {
              const uint32_t off = static_cast<uint32_t>(o1);
              const uint32_t m = std::min(c.alignedLen, off);
              counts = !tumor || memcmp(bases + off - m, c.aligned + (c.alignedLen - m), m) == 0;
              n = std::min(length - off, c.clipLen);
            }
          }
          if (counts && n > 0) {
            const uint32_t off = static_cast<uint32_t>(o1);
            uint32_t agree = 0;
            if (c.side == 0) {
              while (agree < n && bases[off - 1 - agree] == c.clip[c.clipLen - 1 - agree]) ++agree;
            } else {
              while (agree < n && bases[off + agree] == c.clip[agree]) ++agree;
            }
            // Agreement over all comparable bases is support from a tumour read and contradiction
            // from a normal one. Partial agreement shows how far the alignment runs on past the
            // breakpoint: clip ACGTACGTAC against ACGTTCGTAC agrees for 4 bases, so ext becomes at
            // least 4 for a tumour read.
            if (agree == n) {
              if (tumor) {
                ++c.count;
                c.mapqSum += r->mapq;
              } else {
                contradiction = n;
              }
            } else if (agree > 0) {
              if (tumor) c.ext = std::max(c.ext, agree);
              else contradiction = agree;
            }
          }
        }
        if (contradiction >= 0 && removes(c, static_cast<uint32_t>(contradiction), length)) {
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
          // The next consensus has moved into slot i, so the index stays.
          continue;
        }
        if (contradiction >= 0) c.ext = std::max(c.ext, static_cast<uint32_t>(contradiction));
        ++i;
      }
    }
  }

  // Whether a normal read that shares m clipped bases with consensus c rules it out.
  bool removes(const Candidate& c, uint32_t m, uint32_t length) const {
    const uint32_t minMut = static_cast<uint32_t>(std::max(o.minMutLen, 0));
    // Sharing as many bases as the supporting reads cover is enough, even below minMutLen: with
    // supportLen 8 and minMutLen 10, m = 8 removes.
    if (m >= minMut || m >= c.supportLen) return true;
    if (blocks.empty()) return false;
    // A normal read with few shared bases still removes the consensus when its own alignment
    // breaks off at the same position with more than minMutLen bases left over.
    if (c.side == 0) return blocks.front().readStart > minMut && blocks.front().refStart == c.pos;
    const Block& last = blocks.back();
    const uint32_t after = last.readStart + (last.refEnd - last.refStart);
    return length > after && length - after > minMut && last.refEnd == c.pos;
  }

  std::vector<SVPointRecord> records() const {
    std::vector<SVPointRecord> out;
    const uint32_t minMut = static_cast<uint32_t>(std::max(o.minMutLen, 0));
    for (const auto& [key, list] : consensus) {
      if (o.synMode) {
        uint64_t sum = 0;
        for (const Candidate& c : list) sum += c.count;
        // In synMode both sides of a locus are summed, and the sum must exceed minReadSupport.
        if (sum <= static_cast<uint64_t>(std::max(o.minReadSupport, 0))) continue;
      }
      for (const Candidate& c : list) {
        // The clip must keep minMutLen bases after the shift: with minMutLen 10 and 14 clipped
        // bases, ext 4 passes and 5 does not. The last test keeps the position from dropping below
        // 0.
        if (c.ext >= minMut || minMut + c.ext > c.clipLen || c.ext > c.pos) continue;
        SVPointRecord rec;
        rec.ref.assign(c.aligned, c.alignedLen);
        std::string clip(c.clip, c.clipLen);
        rec.pos = c.pos;
        // Moves the shared bases from the clip to the reference part. On side 0, pos 500 with ext
        // 4 becomes 496 and the clip's last 4 bases go in front of ref; side 1 moves the other
        // way.
        if (c.ext > 0) {
          if (c.side == 0) {
            rec.pos -= c.ext;
            rec.ref.insert(0, clip.substr(clip.size() - c.ext));
            clip.resize(clip.size() - c.ext);
          } else {
            rec.pos += c.ext;
            rec.ref += clip.substr(0, c.ext);
            clip.erase(0, c.ext);
          }
        }
        rec.end = rec.pos + 1;
        rec.alt = clip;
        rec.type = c.side == 0 ? 'L' : 'R';
        rec.rct = c.count;
        rec.tmapq = c.mapqSum;
        if (!depth.empty()) {
          // The shift, or a right breakpoint at the step's end, can leave the range of counters,
          // so the nearest one is used: in step [1000, 2000), position 2000 reads counter 999.
          const uint32_t at = rec.pos < start ? 0 : rec.pos >= end ? end - 1 - start : rec.pos - start;
          rec.rd = static_cast<uint32_t>(depth[std::min<size_t>(at, depth.size() - 1)]);
        }
        out.push_back(std::move(rec));
      }
    }
    // Shifting and grouping can break the position order that the locus map gives.
    std::stable_sort(out.begin(), out.end(),
                     [](const SVPointRecord& x, const SVPointRecord& y) { return x.pos < y.pos; });
    return out;
  }

  uint32_t start, end;
  const REriOptions& o;
  const std::function<bool(const Read*)>& isTumor;
  const std::vector<uint64_t>& depth;
  // Keyed by locus, then indexed by side.
  std::map<uint32_t, std::array<std::vector<Candidate>, 2>> candidates;
  std::map<uint32_t, Span> spans;
  std::map<uint32_t, std::vector<Candidate>> consensus;
  std::vector<const Read*> others;
  std::vector<Block> blocks;
  uint32_t largestSpan = 0;
  uint32_t lastInsertLength = 0;
};

}  // namespace

std::vector<SVPointRecord> collectClipEvidence(uint32_t start, uint32_t end, const std::list<Read*>& reads,
                                               const REriOptions& options,
                                               const std::function<bool(const Read*)>& isTumor,
                                               const std::vector<uint64_t>& tumorDepth) {
  // The records copy their bases, so nothing returned points into the reads.
  return ClipCollector(start, end, options, isTumor, tumorDepth).run(reads);
}

std::string formatPointLine(const char* contig, const SVPointRecord& r) {
  std::string line = contig;
  char buf[96];
  // Positions are counted from 0 inside and from 1 in the line: pos 99 with end 100 prints 100 and
  // end=101. The sequences have no length bound and are therefore appended outside the fixed
  // buffer.
  snprintf(buf, sizeof buf, "\t%u\t*\t*\t*\t*\t*\tend=%u;rct=%u;type=%c;ref=", r.pos + 1, r.end + 1, r.rct, r.type);
  line += buf;
  line += r.ref;
  line += ";alt=";
  line += r.alt;
  snprintf(buf, sizeof buf, ";tmapq=%u;rd=%u\n", r.tmapq, r.rd);
  line += buf;
  return line;
}
