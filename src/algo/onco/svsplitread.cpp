/*
 * Pairs the breakpoints of one contig into deletions, duplications and inversions by checking that
 * the clipped bases at one breakpoint spell the sequence found at the other. Both detectors follow
 * one path: check sides and liveness, compare sequences, consume the points, store the junction
 * sequences in the run, then either hand the call to the VCF writer or queue it for re-alignment.
 * The passes share the point lists and groups of SVRun, so the order of passes and loops decides
 * which partner a point gets. A failed test changes nothing in the run, which lets the loops go on
 * to the next partner.
 */
#include "algo/onco/svsplitread.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>

#include "algo/onco/svdepth.h"
#include "algo/onco/svevidence.h"
#include "algo/onco/svvcf.h"

namespace {

// A mean of exactly 5.0 still counts as reliable; only lower values lead to the re-alignment
// queues.
constexpr double kReliableMapq = 5.0;
constexpr int32_t kMaxJunctionShift = 10;
constexpr int32_t kTightGap = 10;
constexpr int32_t kDepthFlank = 50;

// b placed at offset d of a: the overlap from a[max(d, 0)] and b[max(-d, 0)] to the end of the
// shorter remainder is identical and not empty.
bool overlayMatches(const std::string& a, const std::string& b, int64_t d) {
  // For a = ACGT, b = GTA and d = 2, b[0] lies on a[2], so n is 2 and GT is compared with GT. A
  // negative d skips the first -d bases of b instead.
  int64_t sa = std::max<int64_t>(d, 0), sb = std::max<int64_t>(-d, 0);
  int64_t n = std::min<int64_t>(static_cast<int64_t>(a.size()) - sa, static_cast<int64_t>(b.size()) - sb);
  return n > 0 && std::memcmp(a.data() + sa, b.data() + sb, static_cast<size_t>(n)) == 0;
}

// The shorter of the two equals the other's start.
bool prefixesMatch(const std::string& a, const std::string& b) {
  // An empty string matches here, unlike in overlayMatches, because comparing zero bytes succeeds.
  size_t n = std::min(a.size(), b.size());
  return std::memcmp(a.data(), b.data(), n) == 0;
}

// Two strings read as one, without joining them: the deletion/duplication passes compare every
// later breakpoint with each live one, so the comparison must not allocate.
struct JoinedView {
  // Only references are held, so both strings must outlive the view.
  const std::string& x;
  const std::string& y;
  int64_t size() const { return static_cast<int64_t>(x.size() + y.size()); }
  char operator[](int64_t i) const {
    return i < static_cast<int64_t>(x.size()) ? x[static_cast<size_t>(i)] : y[static_cast<size_t>(i) - x.size()];
  }
};

bool overlayMatches(const JoinedView& a, const JoinedView& b, int64_t d) {
  int64_t sa = std::max<int64_t>(d, 0), sb = std::max<int64_t>(-d, 0);
  int64_t n = std::min<int64_t>(a.size() - sa, b.size() - sb);
  if (n <= 0) return false;
  for (int64_t i = 0; i < n; ++i)
    if (a[sa + i] != b[sb + i]) return false;
  return true;
}

// A missing point yields 0 and therefore counts as unreliable.
double meanMapqOf(const PointMu* p) { return p ? p->meanMapq() : 0.0; }

// A negative start returns the whole string, and a start past the end returns an empty one where
// substr would throw.
std::string tail(const std::string& s, int64_t from) {
  return from >= static_cast<int64_t>(s.size()) ? std::string() : s.substr(static_cast<size_t>(std::max<int64_t>(from, 0)));
}
std::string head(const std::string& s, int64_t to) { return s.substr(0, static_cast<size_t>(std::max<int64_t>(to, 0))); }

// Anything but two depths gives -1, which no ratio of non-negative depths can equal.
float depthRatio(const std::vector<float>& d) { return d.size() == 2 ? d[1] / d[0] : -1.0f; }

// Each offset is the number of bases before the break in its sequence. The first end's bases stand
// before the break in both sequences, whichever end the matching started from.
struct JunctionPair {
  std::string left, right;
  int32_t leftJ = 0, rightJ = 0;
};

// Left and right junction sequences from the R- and L-joined sequences of the starting end (A,
// B) and of the other end (C, D).
bool matchInversionJunctions(const std::string& sA, const std::string& sB, const std::string& sC,
                             const std::string& sD, int32_t jA, int32_t jB, int32_t jC, int32_t jD, bool fromFirst,
                             JunctionPair& out) {
  int32_t lA = static_cast<int32_t>(sA.size()), lB = static_cast<int32_t>(sB.size());
  int32_t lC = static_cast<int32_t>(sC.size()), lD = static_cast<int32_t>(sD.size());
  // Reversing A puts its clipped part first, so its junction lies at lA - jA, and the returned
  // length is the place in C on which that junction falls. With one of the two missing there is
  // nothing to compare and the check passes.
  int32_t oA = !sA.empty() && !sC.empty() ? junctionOverlapLength(reverseComplement(sA), sC, lA - jA) : lA - jA;
  if (oA < 0) return false;
  int32_t oB = !sB.empty() && !sD.empty() ? junctionOverlapLength(reverseComplement(sB), sD, lB - jB) : lB - jB;
  if (oB < 0) return false;
  // With A missing the left junction comes from C alone, which is reversed when it belongs to the
  // second end.
  if (sA.empty()) {
    out.left = fromFirst ? reverseComplement(sC) : sC;
    out.leftJ = fromFirst ? lC - jC : jC;
  } else if (sC.empty()) {
    out.left = fromFirst ? sA : reverseComplement(sA);
    out.leftJ = fromFirst ? jA : lA - jA;
  } else if (!fromFirst) {
    // A is the second end here, so C supplies the bases up to the break and A's anchored part
    // follows reversed. With oA = 40 and jA = 55 the result has 95 bases and its junction at 40.
    out.left = head(sC, oA) + reverseComplement(head(sA, jA));
    out.leftJ = oA;
  } else {
    out.left = head(sA, jA) + reverseComplement(head(sC, oA));
    out.leftJ = jA;
  }
  if (sB.empty()) {
    out.right = fromFirst ? sD : reverseComplement(sD);
    out.rightJ = fromFirst ? jD : lD - jD;
  } else if (sD.empty()) {
    out.right = fromFirst ? reverseComplement(sB) : sB;
    out.rightJ = fromFirst ? lB - jB : jB;
  } else if (!fromFirst) {
    // The right junction is built from the parts after the break: the first end's part is reversed
    // and put in front, so the offset is that part's length, lD - oB.
    out.right = reverseComplement(tail(sD, oB)) + tail(sB, jB);
    out.rightJ = lD - oB;
  } else {
    out.right = reverseComplement(tail(sB, jB)) + tail(sD, oB);
    out.rightJ = lB - jB;
  }
  return true;
}

// One end of an inversion: its 'L' and 'R' points (either may be missing at a single end).
struct InversionEnd {
  PointMu* L = nullptr;
  PointMu* R = nullptr;
  bool single = false;
  // R position minus L position. It stays -1 for a single end, and a negative gap is not tight.
  int32_t gap = -1;

  std::string joinedR() const { return R ? R->ref + R->alt : std::string(); }
  std::string joinedL() const { return L ? L->alt + L->ref : std::string(); }
  int32_t junctionR() const { return R ? static_cast<int32_t>(R->ref.size()) : 0; }
  int32_t junctionL() const { return L ? static_cast<int32_t>(L->alt.size()) : 0; }
  bool tight() const { return !single && gap >= 0 && gap <= kTightGap; }
  // One point of good quality is enough to keep the whole end reliable.
  bool unreliable() const { return meanMapqOf(L) < kReliableMapq && meanMapqOf(R) < kReliableMapq; }
};

InversionEnd makeEnd(std::vector<PointMu>& points, size_t i, bool single) {
  InversionEnd e;
  e.single = single;
  PointMu* first = &points[i];
  (first->side == 'L' ? e.L : e.R) = first;
  // Reads points[i + 1], so the caller must keep that index in range. Two points of the same side
  // land in one pointer and leave the other null, which detectInversion rejects.
  if (!single) {
    PointMu* second = &points[i + 1];
    (second->side == 'L' ? e.L : e.R) = second;
    if (e.L && e.R) e.gap = static_cast<int32_t>(e.R->pos) - static_cast<int32_t>(e.L->pos);
  }
  return e;
}

// The tight case: both ends are pairs a few bases apart, and each clipped part must read as the
// reverse complement of the sequence at the other end.
bool matchTightInversion(const InversionEnd& e1, const InversionEnd& e2, JunctionPair& out) {
  const PointMu &L1 = *e1.L, &R1 = *e1.R, &L2 = *e2.L, &R2 = *e2.R;
  // The last gap bases of the R part and the first gap bases of the L part cover the same stretch,
  // so both are trimmed by the gap. An R part of 50 bases with a gap of 3 keeps a1 = 47.
  int64_t a1 = static_cast<int64_t>(R1.ref.size()) - e1.gap;
  int64_t a2 = static_cast<int64_t>(R2.ref.size()) - e2.gap;
  if (a1 < 0 || a2 < 0 || static_cast<size_t>(e1.gap) > L1.ref.size() || static_cast<size_t>(e2.gap) > L2.ref.size())
    return false;
  std::string L1tail = L1.ref.substr(static_cast<size_t>(e1.gap));
  std::string L2tail = L2.ref.substr(static_cast<size_t>(e2.gap));
  if (!prefixesMatch(reverseComplement(L1.alt), L2tail)) return false;
  // The reversed clip of R1 must end at a2 within R2.ref: with a2 = 47 and a clip of 30 bases it
  // is placed at 17 and covers 17 to 46. An empty clip fails here, though it would pass the prefix
  // tests.
  if (!overlayMatches(R2.ref, reverseComplement(R1.alt), a2 - static_cast<int64_t>(R1.alt.size()))) return false;
  if (!prefixesMatch(reverseComplement(L2.alt), L1tail)) return false;
  if (!overlayMatches(R1.ref, reverseComplement(R2.alt), a1 - static_cast<int64_t>(R2.alt.size()))) return false;
  out.left = head(R1.ref, a1) + reverseComplement(head(R2.ref, a2));
  out.leftJ = static_cast<int32_t>(a1);
  out.right = reverseComplement(L1tail) + L2tail;
  out.rightJ = static_cast<int32_t>(L1tail.size());
  return true;
}

}  // namespace

// Position n of a falls on position n - d of b, so trying the smallest d first finds the largest
// result. With n = 3 and a b of 5 bases, d runs from -1 to 2 and the result can be 4 down to 1.
// The strings must agree over their whole shared range, not just up to n.
int32_t junctionOverlapLength(const std::string& a, const std::string& b, int32_t n) {
  for (int64_t d = static_cast<int64_t>(n) - static_cast<int64_t>(b.size()) + 1; d <= n - 1; ++d)
    if (overlayMatches(a, b, d)) return static_cast<int32_t>(n - d);
  return -1;
}

bool detectDeletionDuplication(SVRun& run, PointMu& r, PointMu& l, const std::string& contig) {
  // The passes offer points without looking at their side, so wrong sides are turned away here.
  if (!isPointAlive(r, run.groups) || !isPointAlive(l, run.groups) || r.side != 'R' || l.side != 'L') return false;
  JoinedView s1{r.ref, r.alt};
  JoinedView s2{l.alt, l.ref};
  int32_t shift = -1;
  for (int32_t k = 0; k <= kMaxJunctionShift; ++k) {
    // At k = 0 the two junctions coincide; each further k moves L's junction one base left into
    // r.ref, as when the bases at the break are repeated. With 60 bases in r.ref and 25 in l.alt,
    // k = 2 gives d = 33 and puts L's junction at 58. The smallest matching k wins.
    int64_t d = static_cast<int64_t>(r.ref.size()) - static_cast<int64_t>(l.alt.size()) - k;
    if (overlayMatches(s1, s2, d)) {
      shift = k;
      break;
    }
  }
  if (shift < 0) return false;
  consumePoint(r, run.groups);
  consumePoint(l, run.groups);
  run.junctions.push_back({r.ref + l.ref, static_cast<int32_t>(r.ref.size())});
  char refBase = l.ref.empty() ? 'N' : l.ref[0];
  double q1 = r.meanMapq(), q2 = l.meanMapq();
  const SVSettings& s = run.settings;
  if (q1 < kReliableMapq || q2 < kReliableMapq) {
    RealignCandidate c;
    c.contig = contig;
    c.junction1 = -shift;
    c.mapq[0] = q1;
    c.mapq[2] = q2;
    c.support = groupSupport(run.groups, run.points, {&r});
    c.refBase = refBase;
    c.direction = 1;
    // The low-quality side's sequence is queued and pos1 holds the reliable side. With q1 = 30 and
    // q2 = 2 that is l.ref, r.pos and direction 1; the reverse case gives r.ref, l.pos and -1.
    // When both are low, both sequences go to DD.
    if (q1 >= kReliableMapq) {
      c.seq = l.ref;
      c.pos1 = static_cast<int32_t>(r.pos);
      c.pos2 = static_cast<int32_t>(l.pos);
      run.DS.push_back(std::move(c));
    } else if (q2 < kReliableMapq) {
      c.seq = r.ref;
      c.seq2 = l.ref;
      c.pos1 = static_cast<int32_t>(r.pos);
      c.pos2 = static_cast<int32_t>(l.pos);
      run.DD.push_back(std::move(c));
    } else {
      c.seq = r.ref;
      c.pos1 = static_cast<int32_t>(l.pos);
      c.pos2 = static_cast<int32_t>(r.pos);
      c.direction = -1;
      run.DS.push_back(std::move(c));
    }
  } else {
    run.vcf->writeDelDupCall(contig, static_cast<int32_t>(r.pos), static_cast<int32_t>(l.pos), -shift, run.svCount,
                             s.MinSVSize, s.MaxSVSize, refBase);
  }
  return true;
}

bool detectInversion(SVRun& run, std::vector<PointMu>& points, size_t i, size_t j, const std::string& contig,
                     bool firstSingle, bool secondSingle, int32_t maxGap) {
  InversionEnd e1 = makeEnd(points, i, firstSingle);
  InversionEnd e2 = makeEnd(points, j, secondSingle);
  // A single end may be a point that an earlier call already consumed.
  if ((firstSingle && !isPointAlive(points[i], run.groups)) || (secondSingle && !isPointAlive(points[j], run.groups)))
    return false;
  if (!firstSingle && (!e1.L || !e1.R)) return false;
  if (!secondSingle && (!e2.L || !e2.R)) return false;
  // A single end's gap of -1 passes as long as maxGap is at least 1.
  if (e1.gap < -maxGap || e1.gap > maxGap || e2.gap < -maxGap || e2.gap > maxGap) return false;
  JunctionPair jp;
  if (e1.tight() && e2.tight()) {
    if (!matchTightInversion(e1, e2, jp)) return false;
  } else if (e1.tight() || e2.tight() || e1.single || e2.single) {
    // A tight first end leads the match; otherwise the second end leads, even when it is a single
    // point. Two loose pairs, such as gaps of -4 and 20, reach the final branch and are rejected.
    bool fromFirst = e1.tight();
    const InversionEnd& a = fromFirst ? e1 : e2;
    const InversionEnd& c = fromFirst ? e2 : e1;
    if (!matchInversionJunctions(a.joinedR(), a.joinedL(), c.joinedR(), c.joinedL(), a.junctionR(), a.junctionL(),
                                 c.junctionR(), c.junctionL(), fromFirst, jp))
      return false;
  } else {
    return false;
  }
  run.junctions.push_back({jp.left, jp.leftJ});
  run.junctions.push_back({jp.right, jp.rightJ});
  int32_t start = static_cast<int32_t>(e1.L ? e1.L->pos : e1.R->pos);
  int32_t end = static_cast<int32_t>(e2.L ? e2.L->end : e2.R->end) - 1;
  for (PointMu* p : {e1.L, e1.R, e2.L, e2.R})
    if (p) consumePoint(*p, run.groups);
  int32_t support = groupSupport(run.groups, run.points, {e1.L, e1.R, e2.L, e2.R});
  std::vector<float> depth1 =
      averageDepth(run.depthCaches, run.pileupNames, std::max(start - kDepthFlank, 0), start + kDepthFlank, contig, contig);
  std::vector<float> depth2 =
      averageDepth(run.depthCaches, run.pileupNames, std::max(end - kDepthFlank, 0), end + kDepthFlank, contig, contig);
  char refBase = 'N';
  if (e1.L && !e1.L->ref.empty())
    refBase = e1.L->ref[0];
  else if (e2.L && !e2.L->alt.empty())
    refBase = complementBase(e2.L->alt.back());
  bool bad1 = e1.unreliable(), bad2 = e2.unreliable();
  const SVSettings& s = run.settings;
  if (bad1 || bad2) {
    RealignCandidate c;
    c.contig = contig;
    c.mapq[0] = meanMapqOf(e1.L);
    c.mapq[1] = meanMapqOf(e1.R);
    c.mapq[2] = meanMapqOf(e2.L);
    c.mapq[3] = meanMapqOf(e2.R);
    c.support = support;
    c.depth1 = depth1;
    c.depth2 = depth2;
    c.pos1 = start;
    c.pos2 = end;
    c.refBase = refBase;
    // Each junction joins a half from either end. The left head plus the reversed right head
    // restores the unbroken sequence across the first break, with its junction at leftJ; the
    // reversed left tail plus the right tail does so for the second. If left has 100 bases and
    // leftJ is 45, the second junction lies at 55.
    std::string leftHead = head(jp.left, jp.leftJ), leftTail = tail(jp.left, jp.leftJ);
    std::string rightHead = head(jp.right, jp.rightJ), rightTail = tail(jp.right, jp.rightJ);
    if (bad1 && !bad2) {
      c.seq = leftHead + reverseComplement(rightHead);
      c.junction1 = jp.leftJ;
      c.direction = -1;
      c.ratio1 = depthRatio(depth1);
      run.IS.push_back(std::move(c));
    } else if (bad1) {
      c.seq = leftHead + reverseComplement(rightHead);
      c.seq2 = reverseComplement(leftTail) + rightTail;
      c.junction1 = jp.leftJ;
      c.junction2 = static_cast<int32_t>(jp.left.size()) - jp.leftJ;
      c.direction = 0;
      c.ratio1 = depthRatio(depth1);
      c.ratio2 = depthRatio(depth2);
      run.ID.push_back(std::move(c));
    } else {
      c.seq = reverseComplement(leftTail) + rightTail;
      c.junction1 = static_cast<int32_t>(jp.left.size()) - jp.leftJ;
      c.direction = 1;
      c.ratio1 = depthRatio(depth2);
      // In IS, pos1 is the end whose sequence is queued, so the positions swap here; in DS it is
      // the reliable side.
      c.pos1 = end;
      c.pos2 = start;
      run.IS.push_back(std::move(c));
    }
  } else {
    // Both ends count, so 1000 to 1999 is 1000 bases. A length outside the limits writes nothing,
    // yet the points stay consumed and the function still returns true.
    int64_t length = std::llabs(static_cast<int64_t>(end) - start + 1);
    if (length >= s.MinSVSize && length <= s.MaxSVSize)
      run.vcf->writeImpreciseSV(kSVTypeINV, contig, start, end, run.svCount, refBase);
  }
  return true;
}

void runInversionPasses(SVRun& run) {
  const uint32_t gap = static_cast<uint32_t>(run.settings.gaptolinit);
  for (auto& [contig, points] : run.points) {
    size_t n = points.size();
    // The size test keeps the unsigned n - 3 from wrapping around. Two pairs need four points,
    // hence j starts at i + 2 and stops before n - 1.
    if (n > 3)
      for (size_t i = 0; i < n - 3; ++i)
        if (isAdjacentPairWithin(points, i, run.groups, gap))
          for (size_t j = i + 2; j < n - 1; ++j)
            if (isAdjacentPairWithin(points, j, run.groups, gap) &&
                detectInversion(run, points, i, j, contig, false, false, run.settings.gaptolinit))
              break;
    if (n > 2)
      for (size_t i = 0; i < n - 2; ++i)
        if (isPointAlive(points[i], run.groups))
          for (size_t j = i + 1; j < n - 1; ++j)
            if (isAdjacentPair(points, j, run.groups) && detectInversion(run, points, i, j, contig, true, false, 10))
              break;
    // The single point j needs no liveness test here because detectInversion makes it.
    if (n > 2)
      for (size_t i = 0; i < n - 2; ++i)
        if (isAdjacentPair(points, i, run.groups))
          for (size_t j = i + 2; j < n; ++j)
            if (detectInversion(run, points, i, j, contig, false, true, 10)) break;
  }
}

// points[i] is the R side in both passes. The first looks for its L partner among later points,
// the second among earlier ones, each starting with the nearest index and stopping at the first
// match.
void runDeletionDuplicationPasses(SVRun& run) {
  for (auto& [contig, points] : run.points) {
    size_t n = points.size();
    for (size_t i = 0; i + 1 < n; ++i)
      if (isPointAlive(points[i], run.groups))
        for (size_t j = i + 1; j < n; ++j)
          if (detectDeletionDuplication(run, points[i], points[j], contig)) break;
  }
  // Starts only after the forward search has finished on every contig, so it sees just the points
  // left over.
  for (auto& [contig, points] : run.points) {
    size_t n = points.size();
    for (size_t i = 1; i < n; ++i)
      if (isPointAlive(points[i], run.groups))
        for (size_t j = i; j-- > 0;)
          if (detectDeletionDuplication(run, points[i], points[j], contig)) break;
  }
}
