/*
 * Finds the places on a contig where reads may need realignment. For each window, scan rebuilds a
 * table of loci, lets markKnown and then markRead flag it and record how far the evidence reaches,
 * and walks it in ascending order to append targets to the caller's pending list or merge into its
 * last one. Records must come first: they assign farthestEnd outright, while reads only raise it.
 * begin has to run before the first scan of a shard, and the windows must then ascend, because the
 * interval cursor only moves forward.
 */
#include "algo/readproc/realignertarget.h"

#include <cstring>

#include "readdata/read.h"

namespace {

const char* recordText(const VCFCache::Record& r, int column) { return r.line + r.offsets[column]; }

}  // namespace

RealignTarget::RealignTarget(const char* contig, uint32_t start, uint32_t stop, int32_t farthestEnd, int32_t type,
                             uint32_t known)
    : contig(contig), start(start), stop(stop), farthestEnd(farthestEnd), type(type), known(known ? 1 : 0) {
  if (type & kTargetIndel) {
    indelStart = static_cast<int32_t>(start);
    indelEnd = static_cast<int32_t>(stop);
  }
  if (type & kTargetPoint) points.push_back(start);
}

// Events must arrive in ascending position: an indelStart already set is kept, while each later
// indel replaces indelEnd, so an indel at 100 followed by one at 120 gives the span 100 to 120.
void RealignTarget::merge(const RealignTarget& e) {
  known |= e.known;
  if (e.type & kTargetIndel) {
    if (indelStart == -1) indelStart = e.indelStart;
    indelEnd = e.indelEnd;
    farthestEnd = e.farthestEnd;
  }
  if (e.type & kTargetPoint) {
    const int64_t q = e.start;
    if (!points.empty()) {
      const int64_t last = points.back();
      // Two points at most 9 bases apart open or widen the span like an indel: points 100 and 107
      // alone give 100 to 107. A point at 120 after that is 13 bases away and is only added to the
      // list.
      if (q - last <= 9) {
        farthestEnd = e.farthestEnd;
        indelEnd = static_cast<int32_t>(std::max<int64_t>(indelEnd, q));
        indelStart = indelStart == -1 ? static_cast<int32_t>(last) : static_cast<int32_t>(std::min<int64_t>(indelStart, last));
      } else if (indelEnd != -1 && indelStart == -1) {
        indelStart = e.indelStart;
        indelEnd = e.indelEnd;
        farthestEnd = e.farthestEnd;
      }
    }
    points.push_back(e.start);
  }
}

// Special forms are tested before lengths, so a breakend with brackets or a lone "." returns 5
// whatever the length of REF. With refLen 1, "G" gives 1 and "GT" gives 3; with refLen 2, "GT"
// gives 2.
int classifyAlt(int32_t refLen, std::string_view a) {
  const size_t n = a.size();
  if (n > 2 && a.front() == '<' && a.back() == '>') return 5;
  if (n == 1 && static_cast<uint8_t>(a[0]) < 32) return 5;
  if (n > 0 && (a.front() == '.' || a.back() == '.' || a.find_first_of("[]") != std::string_view::npos)) return 5;
  if (static_cast<int64_t>(n) != refLen) return 3;
  return n == 1 ? 1 : 2;
}

int classifyAlts(int32_t refLen, const std::vector<std::string_view>& alts) {
  if (alts.empty()) return 0;
  // classifyAlt does not return 4, so once two alleles disagree, each further one differs from
  // code as well and the result stays 4.
  int code = classifyAlt(refLen, alts[0]);
  for (size_t i = 1; i < alts.size(); ++i)
    if (classifyAlt(refLen, alts[i]) != code) code = 4;
  return code;
}

void RealignTargetFinder::begin(const char* contig, const std::vector<Interval>* intervals, bool restricted,
                                uint32_t shardStart, uint32_t shardEnd, FILE* debug, int mask) {
  contig_ = contig;
  intervals_ = intervals;
  restricted_ = restricted;
  cursor_ = 0;
  shardStart_ = shardStart;
  shardEnd_ = shardEnd;
  mask_ = mask;
  // 24 covers mask bits 8 and 16. With neither set debug_ is null, which makes inShard false and
  // so keeps the fprintf calls from running.
  debug_ = (mask & 24) ? debug : nullptr;
}

void RealignTargetFinder::markKnown(uint32_t from, uint32_t to, const VCFCache::Record& rec) {
  const char* ref = recordText(rec, VCFCache::Record::kRef);
  const char* alt = recordText(rec, VCFCache::Record::kAlt);
  const char* id = recordText(rec, VCFCache::Record::kId);
  const int32_t L = static_cast<int32_t>(strlen(ref));
  const size_t m = strlen(alt);
  const uint32_t start = rec.start;
  const bool log = (mask_ & 16) != 0;
  // Gives null outside the window, so a record that crosses its edge marks only the bases inside.
  auto locus = [&](uint32_t p) -> RealignLocus* { return p >= from && p < to ? &table_[p - from] : nullptr; };
  if (L == 1 && m == 1) {
    if (RealignLocus* l = locus(start)) {
      l->flags |= kLocusPoint;
      if (log && inShard(start)) fprintf(debug_, "locus:%d set point event by event %s\n", start + 1, id);
      if (l->flags & kLocusIndel) l->farthestEnd = static_cast<int32_t>(start + 1);
    }
    return;
  }
  std::vector<std::string_view> alleles;
  for (const char* p = alt;;) {
    const char* comma = strchr(p, ',');
    if (!comma) {
      alleles.emplace_back(p, strlen(p));
      break;
    }
    alleles.emplace_back(p, static_cast<size_t>(comma - p));
    p = comma + 1;
  }
  const int c = classifyAlts(L, alleles);
  if (c == 5) return;
  // A pure insertion, such as REF A with ALT ATT, replaces no reference base, so only the base
  // before it is marked; kLocusInsertion later makes scan stop the event one base further on.
  if (c == 3 && L == 1 && alleles.size() == 1 && start >= from) {
    if (RealignLocus* l = locus(start)) {
      l->flags |= kLocusIndel | kLocusInsertion | kLocusKnown;
      l->farthestEnd = static_cast<int32_t>(start + 1);
      if (log && inShard(start))
        fprintf(debug_, "locus:%d set insert by event %s farestPos=%d\n", start + 1, id, l->farthestEnd);
    }
    return;
  }
  for (int32_t i = 0; i < L; ++i) {
    const uint32_t p = start + static_cast<uint32_t>(i);
    RealignLocus* l = locus(p);
    if (!l) continue;
    if (c == 1 || c == 4) {
      l->flags |= kLocusPoint;
      if (log && inShard(p)) fprintf(debug_, "locus:%d set point event by event %s\n", p + 1, id);
      if (c == 1 && (l->flags & kLocusIndel)) {
        l->farthestEnd = static_cast<int32_t>(p + 1);
        if (log && inShard(p)) fprintf(debug_, "locus:%d set by event %s farestPos=%d\n", p + 1, id, l->farthestEnd);
      }
    }
    if (c == 3 || c == 4) {
      l->flags |= kLocusIndel | kLocusKnown;
      // The whole REF allele shares one exclusive end: REF ACGT with ALT A at 100 marks 100 to
      // 103, each with farthestEnd 104.
      l->farthestEnd = static_cast<int32_t>(start + static_cast<uint32_t>(L));
      if (log && inShard(p)) fprintf(debug_, "locus:%d set indel by event %s farestPos=%d\n", p + 1, id, l->farthestEnd);
    } else if ((c == 2 || c == 0) && (l->flags & kLocusIndel)) {
      l->farthestEnd = static_cast<int32_t>(start + static_cast<uint32_t>(L));
      if (log && inShard(p)) fprintf(debug_, "locus:%d set by event %s farestPos=%d\n", p + 1, id, l->farthestEnd);
    }
  }
}

void RealignTargetFinder::markRead(uint32_t from, uint32_t to, const Read& read) {
  uint32_t lo = std::max<uint32_t>(read.pos, from), hi = std::min<uint32_t>(read.end, to);
  const int32_t t = read.isize;
  // The mask 0xD in the test below takes the paired, read unmapped and mate unmapped bits; a
  // result of 1 means a pair with both ends mapped.
  const bool reverse = (read.flag & 0x10) != 0, mateReverse = (read.flag & 0x20) != 0;
  // Bases beyond the end of a short fragment are adapter and give no evidence.
  if (t != 0 && t <= 100 && (read.flag & 0xD) == 1 && reverse != mateReverse) {
    const int64_t absT = t < 0 ? -static_cast<int64_t>(t) : t;
    if (!reverse && static_cast<int64_t>(read.pos) <= static_cast<int64_t>(t) + read.mpos) {
      // A forward read at 1000 with isize 60 is cut at 1061 at the latest; the reverse branch
      // instead drops the bases before the mate's start.
      hi = static_cast<uint32_t>(std::min<int64_t>(hi, read.pos + absT + 1));
    } else if (reverse && static_cast<int64_t>(read.end) > static_cast<int64_t>(read.mpos) + 1) {
      lo = static_cast<uint32_t>(std::max<int64_t>(lo, read.mpos));
    }
  }
  if (lo >= hi) return;
  AlignmentIterator it;
  read.initAlignmentIterator(it, lo, hi, kAlignKindMatch | kAlignKindInsert | kAlignKindDelete);
  const int32_t readEnd = static_cast<int32_t>(read.end);
  const bool log = (mask_ & 16) != 0;
  while (read.nextAlignmentBlock(it)) {
    if (it.opKind == kAlignKindDelete) {
      for (uint32_t p = std::max(it.blockStart, from); p < it.refPos && p < to; ++p) {
        RealignLocus& l = table_[p - from];
        l.flags |= kLocusIndel;
        l.farthestEnd = std::max(l.farthestEnd, readEnd);
        if (log && inShard(p)) fprintf(debug_, "locus:%d set del by read %s farestPos=%d\n", p + 1, read.name, readEnd);
      }
    } else if (it.opKind == kAlignKindMatch) {
      for (uint32_t p = std::max(it.blockStart, from); p < it.refPos && p < to; ++p) {
        RealignLocus& l = table_[p - from];
        // Matched bases set no flag, but they extend the reach of loci flagged by known sites or
        // by other reads.
        if (readEnd > l.farthestEnd) {
          l.farthestEnd = readEnd;
          if (log && inShard(p))
            fprintf(debug_, "locus:%d update farestPos by read %s farestPos=%d\n", p + 1, read.name, readEnd);
        }
      }
      // An insertion has no reference base of its own, so the last matched one carries it: a block
      // ending at 150 marks 149. The limits on refPos keep that base inside the table, also when
      // the block ends exactly at the window's end.
      if (it.nextKind == kAlignKindInsert && it.refPos <= to && it.refPos > from) {
        const uint32_t p = it.refPos - 1;
        RealignLocus& l = table_[p - from];
        l.flags |= kLocusIndel | kLocusInsertion;
        l.farthestEnd = std::max(l.farthestEnd, readEnd);
        if (log && inShard(p))
          fprintf(debug_, "locus:%d set insertion by read %s farestPos=%d\n", p + 1, read.name, readEnd);
      }
    }
  }
}

void RealignTargetFinder::scan(uint32_t from, uint32_t to, const std::vector<const VCFCache::Record*>& records,
                               const std::list<Read*>& reads, std::vector<RealignTarget>& pending) {
  if (to <= from) return;
  if (restricted_) {
    if (!intervals_ || intervals_->empty()) return;
    while (cursor_ < intervals_->size() && (*intervals_)[cursor_].end <= from) ++cursor_;
    if (cursor_ >= intervals_->size() || to <= (*intervals_)[cursor_].start) return;
  }
  table_.assign(to - from, RealignLocus{});
  for (const VCFCache::Record* r : records)
    if (from < r->end && r->start < to) markKnown(from, to, *r);
  for (const Read* r : reads) markRead(from, to, *r);

  for (uint32_t p = from; p < to; ++p) {
    if (restricted_) {
      while (cursor_ < intervals_->size() && (*intervals_)[cursor_].end <= p) ++cursor_;
      if (cursor_ >= intervals_->size()) break;
      if (p < (*intervals_)[cursor_].start) continue;
    }
    const RealignLocus& l = table_[p - from];
    // Passes over loci touched only by matched bases, and known points that no read or other
    // record gave an end.
    if (!(l.flags & (kLocusIndel | kLocusPoint)) || l.farthestEnd == -1) continue;
    const bool indel = l.flags & kLocusIndel, point = l.flags & kLocusPoint, ins = l.flags & kLocusInsertion;
    const int32_t type = (indel ? kTargetIndel : 0) | (point ? kTargetPoint : 0);
    RealignTarget event(contig_, p, ins ? p + 1 : p, l.farthestEnd, type, l.flags & kLocusKnown);
    // The end is exclusive: with farthestEnd 180, a locus at 179 merges and one at 180 opens a new
    // target. The list belongs to the caller, so a target from one window can absorb loci of the
    // next.
    if (!pending.empty() && pending.back().farthestEnd > 0 && p < static_cast<uint32_t>(pending.back().farthestEnd)) {
      pending.back().merge(event);
    } else {
      pending.push_back(std::move(event));
    }
    if ((mask_ & 8) && inShard(p)) {
      const RealignTarget& t = pending.back();
      fprintf(debug_, "locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", contig_, p + 1,
              (ins ? p + 1 : p) + 1, indel ? 't' : 'f', point ? 't' : 'f', ins ? 't' : 'f', l.farthestEnd);
      fprintf(debug_, "Event: start=%d stop=%d farestPos:%d\n", t.indelStart == -1 ? -1 : t.indelStart + 1,
              t.indelEnd == -1 ? -1 : t.indelEnd + 1, t.farthestEnd);
    }
  }
}
