// The per-read walk that feature collection and scaffold collection share: which clips take
// part, their window, their qualities (with the overlapping-mate rule) and the walk of the
// aligned part into at most one allele per position.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/featuregraph.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace featuregraph {

struct ClipView {
  const ReadClip* clip;
  const Read* read;
  const char* bases;
  const uint8_t* quals;  // indexed from clip->readStart
  uint32_t ws, we;       // clip window inside the region
  uint32_t as, ae;       // alignment bounds cut to the region
  int32_t minQual;

  int64_t offsetOf(uint32_t x) const {
    return int64_t(x) - int64_t(clip->refStart) + int64_t(clip->readStart);
  }
  // A base counts when its quality is strictly above the threshold; offsets outside the clip
  // never count.
  bool good(int64_t off) const {
    if (off < int64_t(clip->readStart) || off >= int64_t(clip->readEnd) || off >= read->length)
      return false;
    return int32_t(quals[off - clip->readStart]) > minQual;
  }
  char baseAt(int64_t off) const {
    return off >= 0 && off < read->length ? bases[off] : 'N';
  }
};

// False when the clip takes no part. quals is the caller's buffer for the mate-adjusted copy.
inline bool openClip(const ReadClip& c, uint32_t start, uint32_t end,
                     const FeatureGraphSettings& s, std::vector<uint8_t>& qualBuffer,
                     ClipView& v) {
  const Read* r = c.read;
  if (r == nullptr) return false;
  if (c.readEnd < c.readStart || int64_t(c.readEnd) - int64_t(c.readStart) < s.fg_min_clip_length)
    return false;
  if (int32_t(r->mapq) < s.fg_min_map_qual) return false;
  if (r->readClass & kReadClassMateOtherContig) return false;
  if (!(c.refStart < end) || !(c.refEnd > start)) return false;
  // A clip that names bases the read does not hold cannot be walked safely.
  if (int64_t(c.readEnd) > r->length) return false;
  v.clip = &c;
  v.read = r;
  v.bases = r->bases();
  if (c.mate != nullptr) {
    qualBuffer.resize(c.readEnd - c.readStart);
    v.quals = ReadClip::getQuals(qualBuffer.data(), c);
  } else {
    v.quals = r->quals() + c.readStart;
  }
  v.ws = std::max(start, c.refStart);
  v.we = std::min(c.refEnd, end);
  v.as = std::min(c.alignStart, end);
  v.ae = std::max(c.alignEnd, start);
  v.minQual = s.fg_min_base_qual;
  return true;
}

// The leading soft-clip key: the good bases before the alignment start, nearest first.
inline bool leadingKey(const ClipView& v, std::string& key) {
  key.clear();
  int64_t e = v.offsetOf(v.as), s = v.offsetOf(v.ws);
  for (int64_t k = e - 1; k >= s && v.good(k); --k) key.push_back(v.baseAt(k));
  return !key.empty();
}

// The trailing soft-clip key: the good bases from the alignment end, in read order.
inline bool trailingKey(const ClipView& v, std::string& key) {
  key.clear();
  int64_t f = v.offsetOf(v.ae), t = v.offsetOf(v.we);
  for (int64_t k = f; k < t && v.good(k); ++k) key.push_back(v.baseAt(k));
  return !key.empty();
}

// Walks the aligned part over [ws, we) and calls flush(pos, bases) once per allele: a base,
// an empty string for a deleted position, or inserted bases followed by the next base.
template <class Flush>
void walkAligned(const ClipView& v, uint32_t end, Flush&& flush) {
  bool pending = false;
  uint32_t p = 0;
  std::string s;
  auto doFlush = [&]() {
    if (pending) flush(p, s);
    pending = false;
  };
  AlignmentIterator it;
  v.read->initAlignmentIterator(it, v.ws, v.we,
                                kAlignKindMatch | kAlignKindInsert | kAlignKindDelete);
  while (v.read->nextAlignmentBlock(it)) {
    if (it.opKind == kAlignKindMatch) {
      for (uint32_t x = it.blockStart; x < it.refPos && x < end; ++x) {
        int64_t off = int64_t(it.blockReadStart) + (x - it.blockStart);
        if (pending && x == p) {
          s.push_back(v.baseAt(off));
        } else {
          doFlush();
          if (v.good(off)) {
            pending = true;
            p = x;
            s.clear();
            s.push_back(v.baseAt(off));
          }
        }
      }
    } else if (it.opKind == kAlignKindInsert) {
      uint32_t x = it.blockStart;
      if (x >= end) break;
      std::string ins;
      for (uint32_t off = it.blockReadStart; off < it.readPos; ++off) ins.push_back(v.baseAt(off));
      if (pending && x == p) {
        s += ins;
      } else {
        doFlush();
        pending = true;
        p = x;
        s = ins;
      }
    } else if (it.opKind == kAlignKindDelete) {
      for (uint32_t x = it.blockStart; x < it.refPos && x < end; ++x) {
        if (pending && x == p) continue;
        doFlush();
        pending = true;
        p = x;
        s.clear();
      }
    }
  }
  doFlush();
}

}  // namespace featuregraph
