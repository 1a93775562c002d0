/*
 * Turns the spliced reads of one work range into per-exon pieces and hard-clips piece ends that
 * run into a junction without matching the reference there. splitReadAtJunctions walks a CIGAR,
 * has makeSplitPiece build a new read per exon, and hands pieces and splices to an OverhangFixer,
 * or pieces alone to a plain queue. The fixer keeps both sides pending, so a piece meets splices
 * that arrive before or after it. Clipping narrows a piece's kept span, and hardClipToKeep turns
 * that span into a new CIGAR. Pieces have no destructor that frees their read, so whoever holds
 * one must call release or take the read over.
 */
#include "algo/readproc/rnasplitpiece.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/bamrecord.h"
#include "readdata/read.h"

namespace {

// BAM packs an operator into the low 4 bits and its length into the upper 28, so 10M is 10 << 4 |
// 0 = 160.
inline uint32_t cigarWord(uint32_t op, int64_t len) { return static_cast<uint32_t>(len) << 4 | op; }

bool isClip(uint32_t op) { return op == BAM_CHARD_CLIP || op == BAM_CSOFT_CLIP; }

// Soft-clipped bases at either end. The trailing run counts only when it starts after the last S
// of the leading run, so that a read made of clips alone is not counted twice.
void softClips(const Read* read, int32_t& lead, int32_t& trail) {
  const int n = read->nCigar;
  lead = trail = 0;
  int lastLeadS = -1, i = 0;
  for (; i < n && isClip(bam_cigar_op(read->cigarWord(i))); ++i) {
    if (bam_cigar_op(read->cigarWord(i)) == BAM_CSOFT_CLIP) {
      lead += static_cast<int32_t>(bam_cigar_oplen(read->cigarWord(i)));
      lastLeadS = i;
    }
  }
  int j = n - 1;
  int32_t t = 0;
  for (; j >= 0 && isClip(bam_cigar_op(read->cigarWord(j))); --j) {
    if (bam_cigar_op(read->cigarWord(j)) == BAM_CSOFT_CLIP) t += static_cast<int32_t>(bam_cigar_oplen(read->cigarWord(j)));
  }
  // j + 1 is where the trailing run starts. For a read of 5S alone it is 0, not beyond lastLeadS =
  // 0, so trail stays 0; for 3H5S10M2S it is 3, beyond 1, and trail becomes 2.
  if (j + 1 > lastLeadS) trail = t;
}

int64_t refLength(const std::vector<uint32_t>& cigar) {
  int64_t len = 0;
  for (uint32_t w : cigar)
    if (bam_cigar_consumes_ref(bam_cigar_op(w))) len += bam_cigar_oplen(w);
  return len;
}

// Insertions and soft clips use read bases but place none on the reference, so only M, = and X
// count. A CIGAR failing this test never becomes a new read here.
bool alignsBases(const std::vector<uint32_t>& cigar) {
  for (uint32_t w : cigar) {
    const uint32_t op = bam_cigar_op(w);
    if ((op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) && bam_cigar_oplen(w) > 0) return true;
  }
  return false;
}

// Length of the leading run of H, then S operators.
int64_t leadingClipLength(const std::vector<uint32_t>& cigar) {
  int64_t sum = 0;
  size_t i = 0;
  for (; i < cigar.size() && bam_cigar_op(cigar[i]) == BAM_CHARD_CLIP; ++i) sum += bam_cigar_oplen(cigar[i]);
  for (; i < cigar.size() && bam_cigar_op(cigar[i]) == BAM_CSOFT_CLIP; ++i) sum += bam_cigar_oplen(cigar[i]);
  return sum;
}

}  // namespace

// ---- pieces ----

ReadPiece::ReadPiece(Read* r, bool own) : read(r), owned(own) { measure(); }

// The unclipped start may lie before the contig, while the kept start is floored at 0: a read at 3
// with 5S leading gets -2 and 0. Hard clips are not counted, so after a clip the span is that of
// the shortened read.
void ReadPiece::measure() {
  int32_t lead, trail;
  softClips(read, lead, trail);
  unclippedStart = static_cast<int32_t>(read->pos) - lead;
  unclippedEnd = static_cast<int32_t>(read->end) + trail;
  keptStart = std::max(0, unclippedStart);
  keptEnd = unclippedEnd;  // already at most INT32_MAX
}

// Only ever narrows, so restrictions from several splices add up. Without apply the read stays as
// it is until applyKeep runs.
void ReadPiece::restrictKeep(int32_t lo, int32_t hi, bool apply) {
  keptStart = std::max(keptStart, lo);
  keptEnd = std::min(keptEnd, hi);
  if (apply) applyKeep();
}

void ReadPiece::applyKeep() {
  Read* r = hardClipToKeep();
  if (r == read) return;
  // The replacement is already built here, so an exception while building it leaves the piece with
  // its old read.
  release();
  read = r;
  owned = 1;
  measure();
}

void ReadPiece::release() {
  if (owned) delete read;
  read = nullptr;
  owned = 0;
}

// Keeping [1005, 1020) of 20M at 1000 gives cutL = 5 and a base window of [5, 20), hence 5H15M at
// 1005. The caller owns the result only when it differs from `read`.
Read* ReadPiece::hardClipToKeep() const {
  if (!read || keptStart >= keptEnd) return read;
  // A kept start of 0 above a negative unclipped start comes from the floor in measure, not from a
  // restriction, so nothing is cut on the left.
  const bool negativeStart = unclippedStart < 0 && keptStart == 0;
  if ((keptStart == unclippedStart || negativeStart) && keptEnd == unclippedEnd) return read;

  // Reference distances from the ends are taken as base counts; the D and I corrections below
  // turn the hard clips back into reference bases.
  const int64_t cutL = negativeStart ? 0 : int64_t(keptStart) - unclippedStart;
  const int64_t cutR = int64_t(unclippedEnd) - keptEnd;
  const int64_t lq = read->length;
  const int64_t kL = cutL, kR = lq - cutR;
  // Distances on the reference can exceed the bases there are: 10M50D10M at 1000 kept to [1000,
  // 1005) has cutR = 65 against 20 bases. Such a read stays whole.
  if (kL >= kR) return read;

  const int n = read->nCigar;
  std::vector<uint32_t> cigar;
  cigar.reserve(static_cast<size_t>(n) + 2);
  const uint32_t firstWord = n ? read->cigarWord(0) : 0;
  const uint32_t lastWord = n ? read->cigarWord(n - 1) : 0;
  int64_t leadH = cutL + (n && bam_cigar_op(firstWord) == BAM_CHARD_CLIP ? bam_cigar_oplen(firstWord) : 0);
  const bool hasLeadH = leadH > 0;
  if (hasLeadH) cigar.push_back(0);  // length set below, once the corrections are known

  int64_t leadCorr = 0, trailCorr = 0, offset = 0, q = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t w = read->cigarWord(i);
    const uint32_t op = bam_cigar_op(w);
    const int64_t len = bam_cigar_oplen(w);
    switch (op) {
      case BAM_CHARD_CLIP:
        break;
      case BAM_CMATCH: case BAM_CINS: case BAM_CSOFT_CLIP: case BAM_CEQUAL: case BAM_CDIFF: case BAM_CREF_SKIP: {
        const int64_t a = std::max(q, kL), b = std::min(q + len, kR);
        if (a < b) cigar.push_back(cigarWord(op, b - a));
        if (op != BAM_CREF_SKIP) offset += std::max<int64_t>(0, std::min(q + len, kL) - q);
        // Cut inserted bases cover no reference and must not lengthen the H. With 5M2I13M at 1000
        // and cutL = 10, leadCorr is -2, which gives 8H10M at 1008, where read base 10 aligns.
        if (op == BAM_CINS) {
          leadCorr -= std::max<int64_t>(0, std::min(q + len, kL) - q);
          trailCorr -= std::max<int64_t>(0, q + len - std::max(q, kR));
        }
        q += len;
        break;
      }
      case BAM_CDEL: case BAM_CPAD:
        if (q >= kL && q < kR) cigar.push_back(w);
        // A deletion inside a cut part adds reference that the base count missed. With 5M3D10M at
        // 1000 and cutL = 6, the clip grows from 6 to 9 and the piece is 9H9M at 1009.
        if (op == BAM_CDEL) {
          if (q < kL) leadCorr += len;
          else if (q >= kR) trailCorr += len;
        }
        break;
      default:
        break;
    }
  }
  // With a single operator an H has already been counted in leadH, hence n > 1.
  const int64_t trailH =
      cutR + trailCorr + (n > 1 && bam_cigar_op(lastWord) == BAM_CHARD_CLIP ? bam_cigar_oplen(lastWord) : 0);
  if (trailH > 0) cigar.push_back(cigarWord(BAM_CHARD_CLIP, trailH));
  if (hasLeadH) {
    leadH += leadCorr;
    if (leadH > 0) cigar[0] = cigarWord(BAM_CHARD_CLIP, leadH);
    else cigar.erase(cigar.begin());  // the cut bases were all inserted: no reference base to clip
  }
  if (!alignsBases(cigar)) return read;
  // Must precede the position step, which reads the final length of the leading clips.
  foldClipAdjacentGaps(cigar);

  int64_t position = read->pos;
  // The start moves by the growth of the leading clips. 5S15M at 1000 with cutL = 8 becomes 8H12M,
  // so it moves by 8 - 5 to 1003. With no base cut on the left it stays.
  if (offset >= 1) {
    std::vector<uint32_t> old(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) old[static_cast<size_t>(i)] = read->cigarWord(i);
    position += leadingClipLength(cigar) - leadingClipLength(old);
  }
  return buildClippedRead(read, static_cast<int32_t>(position), cigar, static_cast<int32_t>(offset),
                          static_cast<int32_t>(lq - cutR - cutL));
}

// ---- reads made here ----

int32_t foldClipAdjacentGaps(std::vector<uint32_t>& cigar) {
  // 10H5D20M becomes 15H20M and returns 5. A gap folded into the trailing H leaves the start alone
  // and is not reported.
  auto isGap = [](uint32_t w) { return bam_cigar_op(w) == BAM_CDEL || bam_cigar_op(w) == BAM_CREF_SKIP; };
  int64_t front = 0;
  if (cigar.size() > 1 && bam_cigar_op(cigar[0]) == BAM_CHARD_CLIP) {
    size_t k = 1;
    while (k < cigar.size() && isGap(cigar[k])) front += bam_cigar_oplen(cigar[k++]);
    if (front) {
      cigar[0] = cigarWord(BAM_CHARD_CLIP, bam_cigar_oplen(cigar[0]) + front);
      cigar.erase(cigar.begin() + 1, cigar.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  if (!cigar.empty() && bam_cigar_op(cigar.back()) == BAM_CHARD_CLIP) {
    size_t k = cigar.size() - 1;
    int64_t back = 0;
    while (k > 0 && isGap(cigar[k - 1])) back += bam_cigar_oplen(cigar[--k]);
    if (back) {
      cigar.back() = cigarWord(BAM_CHARD_CLIP, bam_cigar_oplen(cigar.back()) + back);
      cigar.erase(cigar.begin() + static_cast<std::ptrdiff_t>(k), cigar.end() - 1);
    }
  }
  return static_cast<int32_t>(front);
}

// The caller owns the returned read. The aux data is passed on as it stands, so NM and MD still
// describe the source read until the engine's updateEditTags runs on the output record.
Read* buildClippedRead(const Read* read, int32_t position, const std::vector<uint32_t>& cigar, int32_t offset,
                       int32_t length) {
  // Null for a read that is not a BAMRead; the piece then gets no aux data and no read group.
  const BAMRead* source = dynamic_cast<const BAMRead*>(read);
  // A record stored without bases ("*") keeps none; a CIGAR longer than the bases is cut to them.
  length = std::max(0, std::min(length, read->length - offset));
  const char* bases = length ? read->bases() + offset : nullptr;
  const uint8_t* quals = length ? read->quals() + offset : nullptr;
  // Zeroed, so that freeing its data is valid even if the build fails before allocating.
  BamRecord record{};
  const int rc = bam_record_build(&record, read->name, strlen(read->name), read->flag, read->tid, position,
                                  static_cast<uint32_t>(position + refLength(cigar)), read->mapq,
                                  static_cast<uint16_t>(cigar.size()), cigar.data(), read->mtid, read->mpos,
                                  read->isize, length, bases, quals, source ? source->record.auxLen : 0,
                                  source ? bam_aux(&source->record) : nullptr);
  if (rc != 0) {
    free(record.data);
    throw std::bad_alloc();
  }
  try {
    Read* piece = new BAMRead(&record, source ? source->readGroup : nullptr, false);
    free(record.data);
    return piece;
  } catch (...) {
    free(record.data);
    throw;
  }
}

// For 5S10M100N20M at 1000, operators [3, 4) give start 1110, offset 15, length 20 and a leading
// clip of 5 + 110, so 115H20M at 1110.
Read* makeSplitPiece(const Read* read, int first, int end) {
  int64_t start = read->pos, refAfter = read->pos;
  int32_t offset = 0, length = 0;
  std::vector<uint32_t> cigar;
  cigar.reserve(static_cast<size_t>(end - first) + 2);
  cigar.push_back(0);  // room for a leading H
  for (int i = 0; i < end; ++i) {
    const uint32_t w = read->cigarWord(i);
    const uint32_t op = bam_cigar_op(w);
    const int32_t len = static_cast<int32_t>(bam_cigar_oplen(w));
    if (i < first) {
      if (bam_cigar_consumes_ref(op)) start += len;
      if (bam_cigar_consumes_query(op)) offset += len;
    } else {
      if (bam_cigar_consumes_query(op)) length += len;
      cigar.push_back(w);
    }
    if (bam_cigar_consumes_ref(op)) refAfter += len;
  }
  // Skips the placeholder in slot 0, which is not an operator yet.
  if (!alignsBases({cigar.begin() + 1, cigar.end()})) return nullptr;
  int32_t lead, trail;
  softClips(read, lead, trail);
  // The first piece keeps the read's own leading clips as operators; later ones replace them, and
  // all reference before them, by one H.
  const int64_t leadH = first > 0 ? lead + (start - read->pos) : 0;
  if (leadH > 0) cigar[0] = cigarWord(BAM_CHARD_CLIP, leadH);
  else cigar.erase(cigar.begin());
  if (end < read->nCigar - 1) {
    const int64_t trailH = trail + (int64_t(read->end) - refAfter);
    if (trailH > 0) cigar.push_back(cigarWord(BAM_CHARD_CLIP, trailH));
  }
  // A deletion beside the N joins the clip and shifts the start: 10M100N2D20M at 1000 yields
  // 112H20M at 1112, not 110H2D20M at 1110.
  const int32_t folded = foldClipAdjacentGaps(cigar);
  return buildClippedRead(read, static_cast<int32_t>(start + folded), cigar, offset, length);
}

void splitReadAtJunctions(Read* read, std::deque<ReadPiece>& queue, int32_t rs, int32_t re, OverhangFixer* fixer) {
  // The fixer or the queue owns a piece from here on, also when handing it on fails.
  auto handOn = [&](Read* r, bool owned) {
    // addPiece releases an owned read itself when it throws, so deleting it here as well would
    // free it twice.
    if (fixer) {
      fixer->addPiece(ReadPiece(r, owned));
      return;
    }
    try {
      queue.emplace_back(r, owned);
    } catch (...) {
      if (owned) delete r;
      throw;
    }
  };
  auto handOnOwned = [&](Read* r) {
    if (r) handOn(r, true);
  };
  // r is the reference position reached, seg the start of the current exon and last the index of
  // the latest N. An exon is handed on when the N after it is met, the final one after the loop.
  int64_t r = read->pos, seg = read->pos;
  int last = -1;
  bool split = false;
  for (int i = 0; i < read->nCigar; ++i) {
    const uint32_t w = read->cigarWord(i);
    const uint32_t op = bam_cigar_op(w);
    const int64_t len = bam_cigar_oplen(w);
    if (op == BAM_CREF_SKIP) {
      split = true;
      if (seg < re && rs < r) handOnOwned(makeSplitPiece(read, last + 1, i));
      if (fixer && rs < r + len && r < re)
        fixer->addSplice(Splice{static_cast<int32_t>(r), static_cast<int32_t>(r + len)});
      r += len;
      seg = r;
      last = i;
    } else if (bam_cigar_consumes_ref(op)) {
      r += len;
    }
  }
  if (!split) handOn(read, false);
  else if (seg < re && rs < r) handOnOwned(makeSplitPiece(read, last + 1, read->nCigar));
}

// ---- overhangs ----

void OverhangFixer::reset(int32_t maxBases, int32_t maxMismatches, const char* ref, int32_t refStart,
                          int32_t refEnd) {
  // Release must come before clear, which would drop the pointers and leak the owned reads. The
  // reference is kept as a bare pointer, so its buffer must stay in place while pieces are being
  // tested.
  for (ReadPiece& p : pending_) p.release();
  pending_.clear();
  byStart_.clear();
  byEnd_.clear();
  maxBases_ = maxBases;
  maxMismatches_ = maxMismatches;
  ref_ = ref;
  refStart_ = refStart;
  refEnd_ = refEnd;
}

size_t OverhangFixer::spliceCount() const {
  size_t n = 0;
  // byEnd_ holds the same splices under another key, so one map is enough.
  for (const auto& [start, set] : byStart_) n += set.size();
  return n;
}

// A piece ending at 1013 overhangs the splice [1010, 1110) by h = 3, and its last 3 bases are
// compared with the reference at 1010 to 1012. If they disagree enough, the piece is cut back to
// 1010. A piece that merely touches the splice, spans it or lies inside it is left alone.
void OverhangFixer::checkOverhang(const Splice& splice, ReadPiece& piece) const {
  const int64_t us = piece.unclippedStart, ue = piece.unclippedEnd;
  const int64_t js = splice.start, je = splice.end;
  int64_t h;
  bool right;
  if (us < js && js < ue && ue < je) {
    h = ue - js;
    right = true;
  } else if (js < us && us < je && je < ue) {
    h = je - us;
    right = false;
  } else {
    return;
  }
  const int64_t length = piece.read->length;
  // Overhangs over the limit or over half the read are kept. A read without bases leaves here too,
  // before its bases are touched.
  if (h == 0 || h > maxBases_ || length / 2 < h) return;
  // Reference positions [from, from + h) against read offsets [first, first + h).
  const int64_t from = right ? ue - h : us;
  // Without reference bases for the whole overhang there is no verdict, and the piece stays
  // unclipped.
  if (from < refStart_ || from + h > refEnd_) return;
  const int64_t first = right ? length - h : 0;
  const char* bases = piece.read->bases();
  int64_t mismatches = 0;
  bool clip = false;
  for (int64_t i = 0; i < h; ++i) {
    if (bases[first + i] != ref_[from - refStart_ + i] && ++mismatches > maxMismatches_) {
      clip = true;
      break;
    }
  }
  // Short overhangs are also clipped within the mismatch limit once half their bases, rounded up,
  // disagree: one mismatch clips h = 1, but h = 3 needs two.
  if (!clip && mismatches < (h + 1) / 2) return;
  // Applied at once, so that the next splice is tested against the shortened piece.
  if (right) piece.restrictKeep(0, splice.start, true);
  else piece.restrictKeep(splice.end, INT32_MAX, true);
}

void OverhangFixer::addPiece(const ReadPiece& added) {
  try {
    pending_.push_back(added);
  } catch (...) {
    ReadPiece(added).release();
    throw;
  }
  ReadPiece& piece = pending_.back();
  const int64_t us = piece.unclippedStart, ue = piece.unclippedEnd;
  std::vector<Splice> candidates;
  auto collect = [&](const std::map<int32_t, std::set<Splice>>& map) {
    // Finds splices with an end near or in the piece. One that encloses the piece is missed, which
    // is harmless as checkOverhang would not clip for it.
    const int32_t lo = static_cast<int32_t>(std::max<int64_t>(INT32_MIN, us - 1));
    const int32_t hi = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, ue + 1));
    for (auto it = map.lower_bound(lo); it != map.end() && it->first <= hi; ++it)
      for (const Splice& s : it->second)
        if (s.start < ue && s.end > us) candidates.push_back(s);
  };
  collect(byStart_);
  collect(byEnd_);
  std::sort(candidates.begin(), candidates.end());
  // A splice with both ends inside the piece was collected from both maps.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const Splice& s : candidates) checkOverhang(s, piece);
}

void OverhangFixer::addSplice(const Splice& splice) {
  auto it = byStart_.find(splice.start);
  // A known splice has already met the pending pieces, and later pieces look it up in addPiece.
  if (it != byStart_.end() && it->second.count(splice)) return;
  for (ReadPiece& piece : pending_) checkOverhang(splice, piece);
  if (byStart_[splice.start].insert(splice).second) byEnd_[splice.end].insert(splice);
}

// ---- order ----

namespace {

// The record as the traversal sees it: the read cache renumbers references in the view only.
BamRecord viewRecord(const Read* read) {
  // A shallow copy that shares the read's record data: it must not be freed, nor outlive the read.
  const BAMRead* r = static_cast<const BAMRead*>(read);
  BamRecord v = r->record;
  v.tid = read->tid;
  v.mtid = read->mtid;
  v.flag = read->flag;
  return v;
}

}  // namespace

bool readRecordLess(const Read* a, const Read* b) {
  const BamRecord ra = viewRecord(a), rb = viewRecord(b);
  // Compares strictly, as the engine's stable_sort requires; equal records keep their arrival
  // order.
  return bam_record_compare_deep(&ra, &rb, 4, nullptr, nullptr, 0, 0) < 0;
}
