/*
 * Searches the two regions of a read-pair cluster for live breakpoints on the sides that its type
 * and orientation call for, then tries them pair by pair until one fits. Breakend pairs are proven
 * by sliding one junction sequence along the other, insertions by distance, read count and clip
 * length alone. Nothing here consumes a breakpoint, so several clusters may return the same one
 * and whoever writes the calls must check again that it is alive. The results point into the point
 * map, which has to stay unchanged while they are in use.
 */
#include "algo/onco/svclustermatch.h"

#include <algorithm>
#include <cstdlib>

#include "algo/onco/svclusters.h"
#include "algo/onco/svevidence.h"
#include "algo/onco/svtranslocation.h"

void selectClusterBreakpoints(std::vector<PointMu*>& out, std::vector<PointMu>& points, int64_t lo, int64_t hi,
                              bool rightSide, int32_t margin, const PMUGroups& groups, uint32_t minCount) {
  // With a margin of 500, the region 1000 to 1200 becomes 1000 to 1700 for 'R' and 500 to 1200 for
  // 'L'. Only one edge moves, and the lower one stops at 0.
  const char side = rightSide ? 'R' : 'L';
  if (rightSide)
    hi += margin;
  else
    lo = std::max<int64_t>(lo - margin, 0);
  for (PointMu& p : points)
    if (isPointAlive(p, groups) && p.rct >= minCount && p.side == side && lo <= p.pos && p.end <= hi)
      out.push_back(&p);
}

bool matchJunctionSequences(const std::string& a, const std::string& b, int64_t d, int64_t minTotal, int64_t junction,
                            int64_t flankMin, JunctionMatch& out) {
  const int64_t la = static_cast<int64_t>(a.size()), lb = static_cast<int64_t>(b.size());
  // Turns the signed offset into a start in each string: d = 5 gives sA = 5 and sB = 0, d = -3
  // gives sA = 0 and sB = 3.
  const int64_t sA = std::max<int64_t>(d, 0), sB = std::max<int64_t>(-d, 0);
  const int64_t n = std::min(lb - sB, la - sA);
  // With a positive minTotal this also stops offsets beyond the end of either string, where n is
  // negative and compare would throw.
  if (n < minTotal) return false;
  out.startA = sA;
  out.startB = sB;
  out.overlap = n;
  const int64_t J = junction;
  // An overlap without any difference needs no minimum on either side of the junction. With d = 5,
  // n = 95 and J = 50, right is 50 and left is 45.
  if (a.compare(sA, n, b, sB, n) == 0) {
    out.right = std::max(n + sA, J) - J;
    out.left = J < sA ? 0 : J - sA;
    return true;
  }
  // A difference in the overlap: the junction needs flankMin matching bases on each side.
  if (sA + flankMin > J || J + flankMin > sA + n) return false;
  int64_t right = 0;
  for (int64_t i = J, j = J - sA + sB; i < la && j < lb && a[i] == b[j]; ++i, ++j) ++right;
  if (right < flankMin) return false;
  int64_t left = 1;
  for (int64_t i = J - 1, j = J - 1 - sA + sB; i >= sA && j >= 0 && a[i] == b[j]; --i, --j) ++left;
  if (left < flankMin) return false;
  out.right = right;
  out.left = left;
  // A long overlap is not enough here: each run ended at its first difference, and the two must
  // still add up to minTotal.
  return left + right >= minTotal;
}

bool testJunctionPair(PointMu& first, PointMu& second, const std::string& contig1, const std::string& contig2,
                      const PMUGroups& groups, const ClusterMatchSettings& s, BNDIndex& end1, BNDIndex& end2) {
  if (!isPointAlive(first, groups) || !isPointAlive(second, groups)) return false;
  if (contig1 == contig2) {
    // With the default limits a distance of 150 is refused, while 151 and 1000000 are accepted.
    // Ends on different contigs skip this test.
    const int64_t distance = std::llabs(static_cast<int64_t>(first.pos) - second.pos);
    if (distance <= s.minSVSize || distance > s.maxSVSize) return false;
  }
  // Both sequences must run the same way through the junction, the first with its aligned bases
  // ahead of it and the second with its clipped bases ahead of it. J and C below are the
  // junction's index in each.
  const std::string& a = first.side == 'L' ? first.joinedRc : first.joined;
  const std::string& b = second.side == 'R' ? second.joinedRc : second.joined;
  const int64_t J = static_cast<int64_t>(first.ref.size()), C = static_cast<int64_t>(second.alt.size());
  const int64_t minTotal = std::max<int64_t>(
      {static_cast<int64_t>(first.alt.size()), static_cast<int64_t>(second.alt.size()), s.minMatchedLen});
  JunctionMatch m;
  // Shifts are tried from the largest down and the first match wins. With J = 100, C = 40 and k =
  // 3 the offset is 63, which puts B's junction under A[103], three bases past A's own.
  int32_t k = s.shiftRange;
  for (; k >= -s.shiftRange; --k)
    if (matchJunctionSequences(a, b, k + J - C, minTotal, J, s.flankMin, m)) break;
  if (k < -s.shiftRange) return false;

  int64_t pos1 = static_cast<int64_t>(first.pos) - (first.side == 'R');
  const int64_t pos2 = static_cast<int64_t>(second.pos) - (second.side == 'R');
  // With a negative shift the two junctions overlap, and the first end gives up the shared bases.
  // For k = -4, an 'R' point at 1000 starts from 999 and ends at 995, and an 'L' point at 1000
  // ends at 1004.
  if (k < 0) pos1 += first.side == 'R' ? k : -k;
  // The inserted bases are read in the direction of a, so an end whose joinedRc was used above
  // gets them reverse-complemented. The side tests here and there must stay in step.
  const std::string inserted = junctionInsertion(a, static_cast<int32_t>(J), k, m.right);
  end1 = {contig1, first.side == 'L' ? reverseComplement(inserted) : inserted, &first, static_cast<int32_t>(pos1),
          static_cast<int32_t>(m.right), k, 0};
  end2 = {contig2, second.side == 'R' ? reverseComplement(inserted) : inserted, &second, static_cast<int32_t>(pos2),
          static_cast<int32_t>(m.left), k, 0};
  return true;
}

bool makeInsertionEnd(PointMu& first, PointMu& second, const std::string& contig, uint32_t readThreshold,
                      std::vector<InsertionEnd>& out) {
  PointMu& l = first.side != 'R' ? first : second;
  PointMu& r = first.side != 'R' ? second : first;
  if (l.rct <= readThreshold || r.rct <= readThreshold || l.alt.size() < 20 || r.alt.size() < 20) return false;
  InsertionEnd e;
  e.contig = contig;
  e.point = &l;
  e.point2 = &r;
  // Computed in 64 bits so that an 'L' point at 0 gives -1 and does not wrap. Points at 1000 and
  // 1004 give 999.
  e.position = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(l.pos) - 1, r.pos));
  out.push_back(std::move(e));
  return true;
}

bool matchPairCluster(const PairCluster& c, int o, int type, PMUGroups& groups, const std::string& contig1,
                      const std::string& contig2, PointMap& points, const ClusterMatchSettings& s,
                      std::vector<BNDPair>& out) {
  auto p1 = points.find(contig1), p2 = points.find(contig2);
  if (p1 == points.end() || p2 == points.end()) return false;
  std::vector<PointMu*> firsts, seconds;
  // A negative setting would become a huge unsigned count and shut out every breakpoint, hence the
  // floor at 0.
  const uint32_t minCount = static_cast<uint32_t>(std::max(s.minPointSupport, 0));
  selectClusterBreakpoints(firsts, p1->second, c.start1, c.end1, o != 0, s.isizeMargin, groups, minCount);
  if (firsts.empty()) return false;
  // Type 1 joins equal sides and type 0 opposite ones: orientation 0 looks for 'L' with 'L' in
  // type 1, and for 'L' with 'R' in type 0.
  const bool secondRight = type == 1 ? o != 0 : o == 0;
  selectClusterBreakpoints(seconds, p2->second, c.start2, c.end2, secondRight, s.isizeMargin, groups, minCount);
  if (seconds.empty()) return false;
  BNDIndex a, b;
  for (PointMu* x : firsts)
    for (PointMu* y : seconds)
      if (testJunctionPair(*x, *y, contig1, contig2, groups, s, a, b)) {
        out.emplace_back(std::move(a), std::move(b));
        return true;
      }
  return false;
}

bool matchInsertionCluster(const PairCluster& c, PMUGroups& groups, const std::string& contig, PointMap& points,
                           const ClusterMatchSettings& s, std::vector<InsertionEnd>& out) {
  auto p = points.find(contig);
  if (p == points.end()) return false;
  std::vector<PointMu*> lefts, rights;
  const uint32_t minCount = static_cast<uint32_t>(std::max(s.minPointSupport, 0));
  selectClusterBreakpoints(lefts, p->second, c.start1, c.end1, false, s.isizeMargin, groups, minCount);
  if (lefts.empty()) return false;
  // The second region is valid only after findInsertionPartner has copied the partner's span into
  // the cluster.
  selectClusterBreakpoints(rights, p->second, c.start2, c.end2, true, s.isizeMargin, groups, minCount);
  for (PointMu* x : lefts)
    for (PointMu* y : rights)
      if (std::llabs(static_cast<int64_t>(x->pos) - y->pos) <= s.insertionDistance &&
          makeInsertionEnd(*x, *y, contig, static_cast<uint32_t>(std::max(s.minReadSupport, 0)), out))
        return true;
  return false;
}
