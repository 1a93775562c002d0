/*
 * Works out which reads of a step carry mate bits or a template length that disagree with their
 * mate, and later writes the corrected values into the output records. fixMate drops reads it must
 * not touch, lets Read::extractMatePairs split the rest into neighbouring mates and leftovers, and
 * sends these to fixPair and fixSingle. Both compare the computed values with those in the read
 * and store an entry only on a difference. applyMateFix finds that entry by the read's address, so
 * it needs the same Read object the pass saw.
 */
#include "algo/demo/matefix.h"

#include <iterator>

#include "algo/demo/dupmark.h"
#include "algo/demo/locusstat.h"
#include "base/profile.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"

void fixPair(MateFixMap& fixes, const Read* a, const Read* b, int32_t lowerBound, int32_t start,
             int32_t end) {
  const Read* first = (b->flag & 0x40) ? b : a;
  const Read* second = first == b ? a : b;
  // The sync writes through its pointers, so it gets copies; the untouched flags then show whether
  // anything changed.
  uint32_t firstFlag = first->flag, secondFlag = second->flag;
  bam_sync_mate_flags(&firstFlag, &secondFlag);
  // The length comes from the flags as read: only the unmapped and reverse bits matter there,
  // and the sync does not touch them.
  const int32_t t = bam_template_length(first->tid, first->flag, static_cast<int32_t>(first->pos),
                                        static_cast<int32_t>(first->end), second->tid, second->flag,
                                        static_cast<int32_t>(second->pos),
                                        static_cast<int32_t>(second->end));
  // An entry carries both values even if only one differs, because applyMateFix takes each of them
  // as final.
  if ((firstFlag != first->flag || t != first->isize) &&
      isOwnedRead(*first, lowerBound, start, end))
    fixes[first] = MateFix{firstFlag, t};
  if ((secondFlag != second->flag || second->isize != -t) &&
      isOwnedRead(*second, lowerBound, start, end))
    fixes[second] = MateFix{secondFlag, -t};
}

void fixSingle(MateFixMap& fixes, const Read* read, int32_t mateEnd, int32_t mateClassFlag,
               int32_t lowerBound, int32_t start, int32_t end) {
  if (!isOwnedRead(*read, lowerBound, start, end)) return;
  // The sync needs both words, but the mate's result is dropped: only this read is fixed here.
  uint32_t flag = read->flag, mateFlag = static_cast<uint32_t>(mateClassFlag);
  bam_sync_mate_flags(&flag, &mateFlag);
  const int32_t t = bam_template_length(read->tid, read->flag, static_cast<int32_t>(read->pos),
                                        static_cast<int32_t>(read->end), read->mtid,
                                        static_cast<uint32_t>(mateClassFlag), read->mpos, mateEnd);
  if (flag != read->flag || t != read->isize) fixes[read] = MateFix{flag, t};
}

void fixMate(const LocusStatParams& params, const AlgoContext* /*ctx*/, const MateInfoBase& mates,
             int32_t lowerBound, int32_t start, int32_t end, const std::list<Read*>& reads,
             MateFixMap& fixes) {
  if (reads.empty()) return;
  PROFILE_SCOPE("fixMate");
  // List nodes are kept per worker thread from step to step, so a step allocates none once the
  // lists have grown.
  thread_local std::list<Read*> candidates, pairs, spareNodes;
  // Nodes left from the last step still hold its pointers; each is overwritten when it is taken
  // back into candidates.
  spareNodes.splice(spareNodes.end(), candidates);
  spareNodes.splice(spareNodes.end(), pairs);
  for (Read* r : reads) {
    if (r->flag & 0x900) continue;
    if (spareNodes.empty()) {
      candidates.push_back(r);
    } else {
      candidates.splice(candidates.end(), spareNodes, spareNodes.begin());
      candidates.back() = r;
    }
  }
  {
    PROFILE_SCOPE("find_pairEnds");
    Read::extractMatePairs(candidates, pairs, 0);
  }
  // Mates sit side by side, so the list must have even length or the step of two would run past
  // its end.
  for (auto it = pairs.begin(); it != pairs.end(); std::advance(it, 2))
    fixPair(fixes, *it, *std::next(it), lowerBound, start, end);
  for (const Read* r : candidates) {
    if (!isOwnedRead(*r, lowerBound, start, end)) continue;
    // A mate expected inside the window but absent there is left alone: no record was written
    // for it.
    const auto [needed, mate] = lookupMate(params, mates, r);
    if (needed && mate) fixSingle(fixes, r, mate->end, mate->classFlag, lowerBound, start, end);
  }
}

void applyMateFix(const MateFixMap& fixes, const Read* read, BamRecord* record,
                  std::map<std::string, int64_t>& counters, bool fixisize) {
  auto it = fixes.find(read);
  if (it == fixes.end()) return;
  const MateFix& fix = it->second;
  // With fix 0x63 and record 0x43 the difference is 0x20, which counts as one R_errors. The whole
  // flag word is replaced, so a bit meant for the record alone must be set after this call.
  const uint32_t changed = (fix.flag ^ record->flag) & 0xFFFF;
  if (changed) {
    record->flag = static_cast<uint16_t>(fix.flag);
    if (changed & 0x8) ++counters["U_errors"];
    if (changed & 0x20) ++counters["R_errors"];
  }
  if (fixisize && fix.isize != record->isize) {
    record->isize = fix.isize;
    ++counters["isize_errors"];
  }
}
