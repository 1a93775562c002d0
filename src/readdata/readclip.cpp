#include "readdata/readclip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "readdata/read.h"

namespace {

// Qualities of bases shared with an overlapping mate are capped here when the bases agree.
constexpr uint8_t kMateOverlapQualCap = 20;

enum class OpKind { kMatch, kQueryOnly, kRefOnly, kNone };

inline OpKind opKind(uint32_t op) {
  switch (op) {
    case BAM_CMATCH:
    case BAM_CEQUAL:
    case BAM_CDIFF:
      return OpKind::kMatch;
    case BAM_CINS:
    case BAM_CSOFT_CLIP:
      return OpKind::kQueryOnly;
    case BAM_CDEL:
    case BAM_CREF_SKIP:
      return OpKind::kRefOnly;
    default:  // H, P and B take no part in the mapping
      return OpKind::kNone;
  }
}

// The read laid out on the reference with its soft clips: bases [0, lead) at [us, pos), the
// aligned bases through the CIGAR over [pos, end), bases [length - trail, length) at [end, ue).
// All arithmetic is 64-bit and signed: us lies below 0 for a read whose leading clip reaches
// past the contig start, and those bases (below minOffset) never enter a clip. Every offset the
// mapping returns lies in [minOffset, length], also for a CIGAR that disagrees with the base
// count.
class Frame {
 public:
  explicit Frame(const Read& r) : read_(r), length_(std::max<int32_t>(r.length, 0)) {
    int i = 0;
    for (; i < r.nCigar; ++i) {
      uint32_t w = r.cigarWord(i), op = bam_cigar_op(w);
      if (op == BAM_CSOFT_CLIP) {
        lead_ += bam_cigar_oplen(w);
      } else if (op != BAM_CHARD_CLIP) {
        break;
      }
    }
    for (int j = r.nCigar - 1; j >= i; --j) {
      uint32_t w = r.cigarWord(j), op = bam_cigar_op(w);
      if (op == BAM_CSOFT_CLIP) {
        trail_ += bam_cigar_oplen(w);
      } else if (op != BAM_CHARD_CLIP) {
        break;
      }
    }
    setShift(0);
  }

  // Moves the whole frame right by `shift` positions.
  void setShift(int64_t shift) {
    pos_ = int64_t(read_.pos) + shift;
    end_ = int64_t(read_.end) + shift;
    us_ = pos_ - lead_;
    ue_ = end_ + trail_;
    minOffset_ = us_ < 0 ? std::min<int64_t>(-us_, length_) : 0;
  }

  int64_t pos() const { return pos_; }
  int64_t end() const { return end_; }
  int64_t us() const { return us_; }
  int64_t ue() const { return ue_; }
  int64_t lead() const { return lead_; }
  int64_t trail() const { return trail_; }
  int64_t length() const { return length_; }
  int64_t minOffset() const { return minOffset_; }
  // First position a base of a clip can have.
  int64_t start() const { return std::max<int64_t>(us_, 0); }

  // Offset of the first base at or after position q, a clip start. A q inside a deletion moves
  // *adjusted to the deletion's end; otherwise *adjusted is q.
  int64_t startOffset(int64_t q, int64_t* adjusted) const {
    *adjusted = q;
    if (q < pos_) return clamp(q - us_);
    if (q >= end_) return clamp(length_ - (ue_ - q));
    int64_t r = pos_, o = 0;
    for (int i = 0; i < read_.nCigar; ++i) {
      uint32_t w = read_.cigarWord(i);
      int64_t len = bam_cigar_oplen(w);
      switch (opKind(bam_cigar_op(w))) {
        case OpKind::kMatch:
          if (r + len > q) return clamp(o + (q - r));
          r += len;
          o += len;
          break;
        case OpKind::kQueryOnly:
          o += len;
          break;
        case OpKind::kRefOnly:
          if (r + len > q) {
            *adjusted = r + len;
            return clamp(o);
          }
          r += len;
          break;
        case OpKind::kNone:
          break;
      }
    }
    return clamp(o + (q - r));
  }

  // Offset after the last base before position q, a clip end. A q inside a deletion or right
  // after one moves *adjusted back to the deletion's start; otherwise *adjusted is q.
  int64_t endOffset(int64_t q, int64_t* adjusted) const {
    *adjusted = q;
    if (q <= pos_) return clamp(q - us_);
    if (q >= end_) return clamp(length_ - (ue_ - q));
    int64_t r = pos_, o = 0;
    for (int i = 0; i < read_.nCigar; ++i) {
      uint32_t w = read_.cigarWord(i);
      int64_t len = bam_cigar_oplen(w);
      switch (opKind(bam_cigar_op(w))) {
        case OpKind::kMatch:
          if (r + len >= q) return clamp(o + (q - r));
          r += len;
          o += len;
          break;
        case OpKind::kQueryOnly:
          o += len;
          break;
        case OpKind::kRefOnly:
          if (r + len >= q) {
            *adjusted = r;
            return clamp(o);
          }
          r += len;
          break;
        case OpKind::kNone:
          break;
      }
    }
    return clamp(o + (q - r));
  }

  // Position of the base at offset o; an inserted base lies at the position that follows it.
  int64_t startPosition(int64_t o) const { return positionAt(o, 0); }

  // Reference end of a clip that ends at offset o: a deletion right before it is not covered.
  int64_t endPosition(int64_t o) const { return positionAt(o, 1); }

 private:
  // The reference position of read offset o; with `atEnd` 1, offset o is taken as the end of a
  // clip, so an offset on an operation boundary belongs to the operation before it.
  int64_t positionAt(int64_t o, int atEnd) const {
    if (o < lead_ + atEnd) return us_ + o;
    if (o >= length_ - trail_ + atEnd) return ue_ - (length_ - o);
    int64_t r = pos_, k = 0;
    for (int i = 0; i < read_.nCigar; ++i) {
      uint32_t w = read_.cigarWord(i);
      int64_t len = bam_cigar_oplen(w);
      switch (opKind(bam_cigar_op(w))) {
        case OpKind::kMatch:
          if (o < k + len + atEnd) return r + (o - k);
          r += len;
          k += len;
          break;
        case OpKind::kQueryOnly:
          if (o < k + len + atEnd) return r;
          k += len;
          break;
        case OpKind::kRefOnly:
          r += len;
          break;
        case OpKind::kNone:
          break;
      }
    }
    return r + (o - k);
  }

  int64_t clamp(int64_t o) const { return std::min(std::max(o, minOffset_), length_); }

  const Read& read_;
  int64_t length_;
  int64_t lead_ = 0, trail_ = 0;
  int64_t pos_ = 0, end_ = 0, us_ = 0, ue_ = 0, minOffset_ = 0;
};

// Reads of an FR pair with a known template length: bases beyond the other end of the fragment
// are adapter, not genome.
bool adapterRuleApplies(const Read& r) {
  return r.isize != 0 && (r.flag & 0xD) == 0x1 && ((r.flag & 0x10) != 0) != ((r.flag & 0x20) != 0);
}

bool isReverse(const Read& r) { return (r.flag & 0x10) != 0; }

// A forward read may reach one base beyond its fragment when it does not start after the mate's
// fragment end; the cut position, or none.
bool forwardAdapterEnd(const Read& r, int64_t start, int64_t* cut) {
  if (int64_t(r.pos) > int64_t(r.mpos) + int64_t(r.isize)) return false;
  *cut = start + std::llabs(int64_t(r.isize)) + 1;
  return true;
}

// A reverse read may not begin before its mate when the mate starts inside it.
bool reverseAdapterStart(const Read& r, int64_t* cut) {
  if (int64_t(r.mpos) + 1 >= int64_t(r.end)) return false;
  *cut = r.mpos;
  return true;
}

void storeClip(ReadClip* out, const Read* read, int64_t readStart, int64_t readEnd,
               int64_t refStart, int64_t refEnd, int64_t alignStart, int64_t alignEnd) {
  out->read = read;
  out->readStart = uint32_t(readStart);
  out->readEnd = uint32_t(readEnd);
  out->refStart = uint32_t(refStart);
  out->refEnd = uint32_t(refEnd);
  out->mate = nullptr;
  out->overlapOffset = 0;
  out->overlapLength = 0;
  out->alignStart = uint32_t(alignStart);
  out->alignEnd = uint32_t(alignEnd);
}

// The clips waiting for their mate, by MateKey: the first clip of a key waits, the next one
// takes it, a third waits afresh. Open addressing over one flat array sized for the batch, so
// that a region's clips cost no allocation each.
class MateWaitTable {
 public:
  explicit MateWaitTable(size_t n) {
    size_t size = 16;
    while (size < 2 * n) size *= 2;
    slots_.assign(size, Slot{});
    mask_ = size - 1;
  }

  // The index of the clip waiting under r's key, which stops waiting; -1 when none was, and
  // `index` waits instead.
  int64_t take(const Read& r, size_t index) {
    const MateKey key(r);
    const uint64_t hash = MateKeyHash()(key);
    for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
      Slot& s = slots_[at];
      if (!s.name) {
        s = Slot{hash, key.name, key.sample, int64_t(index)};
        return -1;
      }
      if (s.hash != hash || s.sample != key.sample || std::strcmp(s.name, key.name) != 0) continue;
      const int64_t waiting = s.waiting;
      s.waiting = waiting < 0 ? int64_t(index) : -1;
      return waiting;
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    const char* name = nullptr;  // null: free
    int32_t sample = -1;
    int64_t waiting = -1;
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

template <typename T>
int signOf(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// A clip's place in ReadClip::less() order as far as plain integers tell it: reference start and
// strand, then 16 name bytes after the prefix every name of the batch shares (big-endian, zero
// past the name's end, so that they order as strcmp orders the names).
struct ClipSortKey {
  uint64_t startStrand;
  uint64_t name0, name1;
  uint32_t index;
};

uint64_t nameWord(const unsigned char* s, bool& ended) {
  uint64_t w = 0;
  for (int i = 0; i < 8 && !ended; ++i) {
    if (s[i] == 0) {
      ended = true;
    } else {
      w |= uint64_t(s[i]) << (56 - 8 * i);
    }
  }
  return w;
}

// Sorts `clips` into ReadClip::less() order. Most comparisons of clips that start together
// would otherwise run strcmp over names that share a long prefix (the instrument and run).
// std::sort runs on keys that compare exactly as less() compares their clips, so it makes the
// same moves, and clips that tie on every key keep the order std::sort gives them on the clips.
void sortClips(std::vector<ReadClip>& clips) {
  const size_t n = clips.size();
  if (n < 2) return;
  const char* first = clips[0].read->name;
  size_t shared = std::strlen(first);
  for (size_t i = 1; i < n && shared > 0; ++i) {
    const char* name = clips[i].read->name;
    size_t j = 0;
    while (j < shared && name[j] == first[j]) ++j;
    shared = j;
  }
  std::vector<ClipSortKey> keys(n);
  for (size_t i = 0; i < n; ++i) {
    const Read& r = *clips[i].read;
    const unsigned char* rest = reinterpret_cast<const unsigned char*>(r.name) + shared;
    bool ended = false;
    ClipSortKey& k = keys[i];
    k.startStrand = uint64_t(clips[i].refStart) << 1 | ((r.flag & 0x10) != 0);
    k.name0 = nameWord(rest, ended);
    k.name1 = nameWord(rest + 8, ended);
    k.index = uint32_t(i);
  }
  std::sort(keys.begin(), keys.end(), [&clips](const ClipSortKey& a, const ClipSortKey& b) {
    if (a.startStrand != b.startStrand) return a.startStrand < b.startStrand;
    if (a.name0 != b.name0) return a.name0 < b.name0;
    if (a.name1 != b.name1) return a.name1 < b.name1;
    return ReadClip::less(clips[a.index], clips[b.index]);
  });
  std::vector<ReadClip> sorted;
  sorted.reserve(n);
  for (const ClipSortKey& k : keys) sorted.push_back(clips[k.index]);
  clips.swap(sorted);
}

}  // namespace

bool ReadClip::initAligned(const Read* read, Locus start, Locus end, ReadClip* out) {
  const Read& r = *read;
  int64_t rs = std::max<int64_t>(r.pos, start);
  int64_t re = std::min<int64_t>(r.end, end);
  if (rs >= re) return false;
  Frame f(r);
  int64_t refStart, refEnd;
  int64_t readStart = f.startOffset(rs, &refStart);
  int64_t readEnd = f.endOffset(re, &refEnd);
  // A window wholly inside a deletion holds no base; its bounds would cross.
  if (readStart >= readEnd) return false;
  storeClip(out, read, readStart, readEnd, refStart, refEnd, rs, refEnd);
  return true;
}

bool ReadClip::initTrimmed(const Read* read, Locus start, Locus end, uint8_t minQual,
                           ReadClip* out, bool alignedOnly) {
  const Read& r = *read;
  if (r.length <= 0) return false;
  const uint8_t* quals = r.quals();
  int64_t q0 = 0, q1 = r.length;
  while (q0 < q1 && quals[q0] < minQual) ++q0;
  while (q1 > q0 && quals[q1 - 1] < minQual) --q1;
  if (q1 <= q0) return false;

  Frame f(r);  // its offsets never fall below the bases that lie before position 0
  // When every trusted base lies in the leading soft clip, the frame moves right so that the
  // last of them sits just before the alignment start.
  if (q1 < f.lead()) f.setShift(f.lead() - q1);

  int64_t fs = f.pos(), fe = f.end();
  if (adapterRuleApplies(r)) {
    if (!alignedOnly) {
      fs = f.start();
      fe = f.ue();
    }
    int64_t cut;
    if (!isReverse(r)) {
      if (forwardAdapterEnd(r, fs, &cut)) fe = std::min(fe, cut);
    } else if (reverseAdapterStart(r, &cut)) {
      fs = std::max(fs, cut);
    }
  }

  int64_t rs = std::max<int64_t>(fs, start);
  int64_t re = std::min<int64_t>(fe, end);
  if (rs >= re) return false;

  int64_t refStart, refEnd;
  int64_t readStart = f.startOffset(rs, &refStart);
  if (readStart < q0) {
    readStart = q0;
    refStart = f.startPosition(q0);
  }
  int64_t readEnd = f.endOffset(re, &refEnd);
  if (readEnd > q1) {
    readEnd = q1;
    refEnd = f.endPosition(q1);
  }
  if (readStart >= readEnd) return false;
  storeClip(out, read, readStart, readEnd, refStart, refEnd, f.pos(), f.end());
  return true;
}

bool ReadClip::initAtSite(const Read* read, Locus start, Locus end, Locus site, int pad,
                          uint8_t maxLowQual, ReadClip* out) {
  const Read& r = *read;
  if (r.length <= 0) return false;
  Frame f(r);
  int64_t fs = f.start(), fe = f.ue();
  int64_t o0 = f.minOffset(), o1 = f.length();

  // Adapter read-through, judged on the aligned bounds; a cut drops the soft clip on its side.
  if (adapterRuleApplies(r)) {
    int64_t cut;
    if (!isReverse(r)) {
      if (forwardAdapterEnd(r, f.pos(), &cut) && cut < f.end()) o1 = f.endOffset(cut, &fe);
    } else if (reverseAdapterStart(r, &cut) && cut > f.pos()) {
      o0 = f.startOffset(cut, &fs);
    }
  }

  // Both window bounds are mapped through the CIGAR so that offsets and positions agree.
  if (fe > int64_t(end)) o1 = f.endOffset(end, &fe);
  if (fe <= int64_t(start)) return false;
  if (fs < int64_t(start)) o0 = f.startOffset(start, &fs);
  if (fs >= fe) return false;

  const uint8_t* quals = r.quals();
  while (o0 < o1 && quals[o0] <= maxLowQual) ++o0;
  while (o1 > o0 && quals[o1 - 1] <= maxLowQual) --o1;
  if (o0 >= o1) return false;

  // Aligned part of the trusted bases.
  int64_t a0 = std::max(o0, f.lead());
  int64_t a1 = std::min(o1, f.length() - f.trail());
  int64_t as = a1 > a0 ? f.startPosition(a0) : 0;
  int64_t ae = a1 > a0 ? f.endPosition(a1) : 0;
  if (ae <= as) as = ae = f.startPosition(o1 - 1);

  // Soft-clipped bases are evidence only for a site at the alignment boundary (an indel the
  // aligner clipped instead of placing).
  int64_t lo = int64_t(site) - pad, hi = int64_t(site) + 1 + pad;
  bool keepClipped = (as >= lo && as <= int64_t(site) + 1) || (ae > int64_t(site) && ae <= hi);
  int64_t refStart, refEnd;
  if (keepClipped) {
    refStart = f.startPosition(o0);
    refEnd = f.endPosition(o1);
  } else {
    o0 = a0;
    o1 = a1;
    refStart = as;
    refEnd = ae;
  }
  if (o0 >= o1) return false;

  int64_t widen = std::llabs(int64_t(pad));
  refStart = std::max<int64_t>(refStart - widen, 0);
  refEnd += widen;
  // Bases inserted before the first aligned base, or after the last, stand for reference room
  // on that side.
  if (r.nCigar > 0) {
    uint32_t first = r.cigarWord(0), last = r.cigarWord(r.nCigar - 1);
    if (bam_cigar_op(first) == BAM_CINS && f.startPosition(o0) == f.pos()) {
      refStart = std::max<int64_t>(refStart - bam_cigar_oplen(first), 0);
    }
    if (bam_cigar_op(last) == BAM_CINS && f.endPosition(o1) == f.end()) {
      refEnd += bam_cigar_oplen(last);
    }
  }
  storeClip(out, read, o0, o1, refStart, refEnd, f.pos(), f.end());
  return true;
}

void ReadClip::clipReads(Locus start, Locus end, uint8_t minQual, const std::list<Read*>& reads,
                         std::vector<ReadClip>& out, bool alignedOnly) {
  out.clear();
  out.reserve(reads.size());
  ReadClip clip;
  for (const Read* r : reads) {
    if (initTrimmed(r, start, end, minQual, &clip, alignedOnly)) out.push_back(clip);
  }
  sortClips(out);
}

void ReadClip::clipReadsWithMates(Locus start, Locus end, const std::list<Read*>& reads,
                                  std::vector<ReadClip>& out, std::vector<int>& mateIndex) {
  out.clear();
  out.reserve(reads.size());
  ReadClip clip;
  for (const Read* r : reads) {
    if (initAligned(r, start, end, &clip)) out.push_back(clip);
  }
  sortClips(out);
  mateIndex.assign(out.size(), -1);
  MateWaitTable waiting(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const int64_t j = waiting.take(*out[i].read, i);
    if (j < 0) continue;
    mateIndex[i] = int(j);
    mateIndex[j] = int(i);
  }
}

void ReadClip::pairMates(std::vector<ReadClip>& clips) {
  MateWaitTable waiting(clips.size());
  for (size_t i = 0; i < clips.size(); ++i) {
    const Read& r = *clips[i].read;
    if (r.mpos == -1 || int64_t(r.mpos) >= int64_t(clips[i].refEnd)) continue;
    const int64_t j = waiting.take(r, i);
    if (j < 0) continue;
    linkOverlap(clips[j], clips[i]);
  }
}

bool ReadClip::linkOverlap(ReadClip& a, ReadClip& b) {
  if (a.refStart >= b.refEnd || b.refStart >= a.refEnd) return false;
  ReadClip& f = b.refStart < a.refStart ? b : a;
  ReadClip& g = &f == &a ? b : a;
  int64_t lenF = int64_t(f.readEnd) - f.readStart;
  int64_t lenG = int64_t(g.readEnd) - g.readStart;
  int64_t gs = g.refStart;
  int64_t d;
  if (g.refStart == f.refStart) {
    d = 0;
  } else if (g.refStart <= f.alignStart) {
    d = gs - f.refStart;  // inside F's leading soft clip: one base per position
  } else if (g.refStart < f.alignEnd) {
    Frame frame(*f.read);
    if (int64_t(f.alignEnd) > int64_t(f.read->end)) frame.setShift(int64_t(f.alignEnd) - f.read->end);
    int64_t adjusted;
    d = frame.startOffset(gs, &adjusted) - f.readStart;
  } else {
    d = gs - f.refEnd + lenF;  // inside F's trailing soft clip, counted from the clip end
  }
  // Keeps both reads' shared ranges inside their clips whatever the clips' shapes.
  d = std::min(std::max<int64_t>(d, 0), lenF);
  int64_t n = std::max<int64_t>(std::min(lenF - d, lenG), 0);
  f.mate = &g;
  f.overlapOffset = int32_t(d);
  f.overlapLength = int32_t(n);
  g.mate = &f;
  g.overlapOffset = 0;
  g.overlapLength = int32_t(n);
  return true;
}

const uint8_t* ReadClip::getQuals(uint8_t* buffer, const ReadClip& clip) {
  const uint8_t* own = clip.read->quals() + clip.readStart;
  if (clip.mate == nullptr) return own;
  std::memcpy(buffer, own, clip.readEnd - clip.readStart);
  const ReadClip& mate = *clip.mate;
  const char* bases = clip.read->bases() + clip.readStart + clip.overlapOffset;
  const char* mateBases = mate.read->bases() + mate.readStart + mate.overlapOffset;
  uint8_t* shared = buffer + clip.overlapOffset;
  for (int32_t i = 0; i < clip.overlapLength; ++i) {
    shared[i] = bases[i] != mateBases[i] ? 0 : std::min(shared[i], kMateOverlapQualCap);
  }
  return buffer;
}

int readCompareKeys(const Read& a, const Read& b) {
  if (int c = signOf(a.flag & 0x10, b.flag & 0x10)) return c;
  if (int c = std::strcmp(a.name, b.name)) return c < 0 ? -1 : 1;
  if (int c = signOf(a.flag, b.flag)) return c;
  if (int c = signOf(a.mapq, b.mapq)) return c;
  if (int c = signOf(a.mtid, b.mtid)) return c;
  if (int c = signOf(a.mpos, b.mpos)) return c;
  return signOf(a.isize, b.isize);
}

bool ReadClip::less(const ReadClip& a, const ReadClip& b) {
  if (a.refStart != b.refStart) return a.refStart < b.refStart;
  return readCompareKeys(*a.read, *b.read) < 0;
}
