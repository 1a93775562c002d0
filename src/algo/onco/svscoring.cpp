/*
 * Scores candidate breakend pairs and insertions, decides which are written as VCF records, and
 * runs the calling phases over one SVRun. The partner search fills the translocation map in the
 * phase state, and a first pass over pairs and insertions writes those with enough read-pair
 * evidence. That pass also consumes their points and enters the positions of confident calls in
 * run.usage. Later passes go back to what was left over and accept it when it lies close to such a
 * position, so they must run after the first pass. Points are shared between candidates, hence the
 * repeated check that both are still alive.
 */
#include "algo/onco/svscoring.h"

#include <algorithm>
#include <cstdlib>

#include "algo/onco/svclustermatch.h"
#include "algo/onco/svevidence.h"
#include "algo/onco/svphases.h"
#include "algo/onco/svtranslocation.h"
#include "algo/onco/svvcf.h"

SVPhaseState::~SVPhaseState() = default;

// The delete stands out of line, so code that owns the state through this deleter does not need
// the complete type.
void SVPhaseStateDeleter::operator()(SVPhaseState* state) const { delete state; }

// Creates the state on first use. Later phases get the same object, which is how candidates found
// by one phase reach the next.
SVPhaseState& phaseState(SVRun& run) {
  if (!run.phaseState) run.phaseState.reset(new SVPhaseState);
  return *run.phaseState;
}

void markReadsUsed(const std::vector<std::string>& names, UsedReadMap& used) {
  for (const std::string& n : names) used[n] = 1;
}

// True when the two ends cannot be explained by a normal insert size. Different contigs or equal
// sides are far at once. Otherwise d is the position of the 'L' point minus that of the other one,
// whichever of A and B is 'L', so swapping the ends gives the same answer.
bool isFarBreakendPair(const BNDIndex& A, const BNDIndex& B, int64_t a, int64_t b, int32_t maxIsize, int32_t minIsize,
                       int32_t isizeMargin) {
  if (A.contig != B.contig || (A.point->side == 'L') != (B.point->side == 'R')) return true;
  const int64_t d = A.point->side == 'L' ? a - b : b - a;
  // The limits are exclusive and widened to 64 bits before the margin is applied. With maxIsize
  // 500 and margin 100, d = 600 is still near and 601 is far. With minIsize 100 and margin 50,
  // each negative d is below 50 and therefore far.
  return d >= 0 ? d > static_cast<int64_t>(maxIsize) + isizeMargin : d < static_cast<int64_t>(minIsize) - isizeMargin;
}

namespace {

using Term = SVScoreModel::Term;

double term(const SVScoreModel& m, Term t, double x) { return m.terms[t].value(x); }

char firstBase(const std::string& s) { return s.empty() ? 'N' : s.front(); }
char lastBase(const std::string& s) { return s.empty() ? 'N' : s.back(); }

}  // namespace

// Adds up the model's terms, taking the weaker of the two points for mapping quality, anchored
// length, flank match and read count, so one strong side cannot hide a poor one. The shift comes
// from A alone. A negative `near` means that no distance to a used breakend applies.
double breakendPairScore(const SVScoreModel& m, const BNDIndex& A, const BNDIndex& B, size_t normalPairs,
                         size_t tumorPairs, int64_t near, bool shiftScaled) {
  const PointMu& pA = *A.point;
  const PointMu& pB = *B.point;
  // Ends on different contigs get the largest 32-bit distance. It enters the sum negated, like
  // `near`, so a larger x stands for closer ends.
  const double distance =
      A.contig == B.contig ? static_cast<double>(std::llabs(static_cast<int64_t>(A.position) - B.position)) : 2147483647.0;
  double score = term(m, SVScoreModel::kMapq, std::min(pA.meanMapq(), pB.meanMapq())) +
                 term(m, SVScoreModel::kAnchoredLength, static_cast<double>(std::min(pA.ref.size(), pB.ref.size()))) +
                 term(m, SVScoreModel::kFlankMatch, std::min(A.flankMatch, B.flankMatch)) +
                 term(m, SVScoreModel::kNormalPairs, static_cast<double>(normalPairs)) +
                 term(m, SVScoreModel::kTumorPairs, static_cast<double>(tumorPairs)) +
                 term(m, SVScoreModel::kBreakendDistance, -distance) +
                 term(m, SVScoreModel::kReadCount, std::min(pA.rct, pB.rct)) +
                 term(m, SVScoreModel::kJunctionShift, A.shift) / (shiftScaled ? 10.0 : 1.0);
  if (near >= 0) score += term(m, SVScoreModel::kNearUsed, -static_cast<double>(near));
  // The sum may fall below zero, but callers never see a negative score.
  return std::max(score, 0.0);
}

// Works like breakendPairScore, with the weaker side deciding, except that the normal pairs of
// each side go through the model separately and both terms count. The shift is the gap between the
// two points and is always divided by 10.
double insertionScore(const SVScoreModel& m, const PointMu& pL, const PointMu& pR, size_t normalL, size_t normalR,
                      size_t tumorL, size_t tumorR) {
  // Each side's pairs count at least as much as a used breakend right at the site would.
  auto side = [&](size_t tumor) {
    const ScoreTerm& nearUsed = m.terms[SVScoreModel::kNearUsed];
    // The integer division makes steps of ten pairs: 9 count as 0 and 19 as 1. The floor is the
    // model's value at the upper bound of the near-used term.
    return std::max(nearUsed.value(nearUsed.hi), term(m, SVScoreModel::kTumorPairs, static_cast<double>(tumor / 10)));
  };
  double score = term(m, SVScoreModel::kMapq, std::min(pL.meanMapq(), pR.meanMapq())) +
                 term(m, SVScoreModel::kAnchoredLength, static_cast<double>(std::min(pL.ref.size(), pR.ref.size()))) +
                 term(m, SVScoreModel::kInsertionLength, static_cast<double>(std::min(pL.alt.size(), pR.alt.size()))) +
                 term(m, SVScoreModel::kNormalPairs, static_cast<double>(normalL)) +
                 term(m, SVScoreModel::kNormalPairs, static_cast<double>(normalR)) +
                 std::min(side(tumorL), side(tumorR)) + term(m, SVScoreModel::kReadCount, std::min(pL.rct, pR.rct)) +
                 term(m, SVScoreModel::kJunctionShift,
                      static_cast<double>(std::llabs(static_cast<int64_t>(pL.pos) - pR.pos))) /
                     10.0;
  return std::max(score, 0.0);
}

void writeBreakendRecords(SVVcfWriter& vcf, const BNDIndex& A, const BNDIndex& B, double score, double threshold) {
  const PointMu& pA = *A.point;
  const PointMu& pB = *B.point;
  // The two flags test opposite sides, so an 'L' point gives true for A but false for B. The base
  // choice below allows for this: either end gives the first base of its ref when it is 'L' and
  // the last one otherwise, or 'N' when ref is empty.
  const bool o1 = pA.side == 'L', o2 = pB.side == 'R';
  vcf.writeBreakendPair(o1, o2, A.insertion, B.insertion, A.contig, B.contig, A.position, B.position,
                        o1 ? firstBase(pA.ref) : lastBase(pA.ref), o2 ? lastBase(pB.ref) : firstBase(pB.ref),
                        static_cast<int32_t>(pA.rct), static_cast<int32_t>(pA.rd), static_cast<int32_t>(pB.rct),
                        static_cast<int32_t>(pB.rd), score, threshold);
}

void writeInsertionRecord(SVVcfWriter& vcf, const std::string& contig, int32_t position, const PointMu& pL,
                          const PointMu& pR, int32_t& insertionCount, double score, double threshold) {
  vcf.writeInsertion(firstBase(pL.alt), contig, position, firstBase(pL.ref), static_cast<int32_t>(pL.rct),
                     static_cast<int32_t>(pL.rd), static_cast<int32_t>(pR.rct), static_cast<int32_t>(pR.rd),
                     insertionCount, score, threshold);
}

// An 'L' end looks in table 1 for the nearest position at or after its own, any other end in table
// 0 for the nearest at or before. An 'L' end at 100 with an entry at 130 gives 30, and an entry at
// exactly 100 gives 0 for both kinds. kNoBreakendDistance is returned when there is no entry in
// that direction.
uint32_t distanceToUsedBreakend(const BNDIndex& e, const BreakendUsage& usage) {
  const bool left = e.point->side == 'L';
  const auto& byContig = usage.used[left ? 1 : 0];
  auto c = byContig.find(e.contig);
  if (c == byContig.end() || c->second.empty()) return kNoBreakendDistance;
  const int64_t pos = e.position;
  // The map keys are unsigned, so a negative position searches from 0, while the distance is still
  // measured from the real position: -5 with a first entry at 10 gives 15.
  const uint32_t key = static_cast<uint32_t>(std::max<int64_t>(pos, 0));
  if (left) {
    auto it = c->second.lower_bound(key);
    if (it == c->second.end()) return kNoBreakendDistance;
    return static_cast<uint32_t>(static_cast<int64_t>(it->first) - pos);
  }
  // No entry can lie at or before a negative position. Without this exit an entry at 0 would give
  // a negative difference that wraps to a huge distance.
  if (pos < 0) return kNoBreakendDistance;
  // upper_bound followed by one step back finds the last key not greater than the position, so an
  // exact match is included. At begin() there is nothing to step back to.
  auto it = c->second.upper_bound(key);
  if (it == c->second.begin()) return kNoBreakendDistance;
  return static_cast<uint32_t>(pos - static_cast<int64_t>(std::prev(it)->first));
}

// An insertion has one position but two sides, so it looks both ways: back through table 0 for
// `left` and forward through table 1 for `right`. Either stays kNoBreakendDistance when nothing is
// found, and both do for a negative position.
void distanceToBreakendCalls(const InsertionEnd& e, const BreakendUsage& usage, uint32_t& left, uint32_t& right) {
  left = right = kNoBreakendDistance;
  const int64_t pos = e.position;
  if (pos < 0) return;
  const uint32_t key = static_cast<uint32_t>(pos);
  auto l = usage.used[0].find(e.contig);
  if (l != usage.used[0].end()) {
    auto it = l->second.upper_bound(key);
    if (it != l->second.begin()) left = static_cast<uint32_t>(pos - std::prev(it)->first);
  }
  auto r = usage.used[1].find(e.contig);
  if (r != usage.used[1].end()) {
    auto it = r->second.lower_bound(key);
    if (it != r->second.end()) right = static_cast<uint32_t>(it->first - pos);
  }
}

// Scores with zero normal and tumor pairs, since the call rests on its distance to a used
// breakend, which goes in as the near-used term.
void scoreAndWriteBreakendPair(BNDPair& pair, SVVcfWriter& vcf, uint32_t distance, PMUGroups& groups,
                               const SVScoreModel& m, bool unscaledShift, double threshold) {
  consumePoint(*pair.first.point, groups);
  consumePoint(*pair.second.point, groups);
  const double score = breakendPairScore(m, pair.first, pair.second, 0, 0, distance, !unscaledShift);
  writeBreakendRecords(vcf, pair.first, pair.second, score, threshold);
}

void scoreAndWriteInsertion(InsertionEnd& e, SVVcfWriter& vcf, PMUGroups& groups, const SVScoreModel& m,
                            int32_t& insertionCount, double threshold) {
  consumePoint(*e.point, groups);
  consumePoint(*e.point2, groups);
  // Support is clamped at 0 because a negative count cast to size_t would become an enormous
  // number of pairs.
  const double score = insertionScore(m, *e.point, *e.point2, 0, 0, static_cast<size_t>(std::max(e.support1, 0)),
                                      static_cast<size_t>(std::max(e.support2, 0)));
  writeInsertionRecord(vcf, e.contig, e.position, *e.point, *e.point2, insertionCount, score, threshold);
}

// Gives pairs without read-pair support a second chance when either end lies less than `nearness`
// from a used breakend. The usage tables are not extended here, so a rescued pair cannot serve as
// the neighbour that rescues another.
void writeRescuedBreakendPairs(BreakendPairMap& pairs, BreakendUsage& usage, SVVcfWriter& vcf, uint32_t nearness,
                               PMUGroups& groups, const SVScoreModel& m, bool unscaledShift, double threshold) {
  for (auto& [contig, byIndex] : pairs)
    for (auto& [index, list] : byIndex)
      for (BNDPair& pair : list) {
        if (!isPointAlive(*pair.first.point, groups) || !isPointAlive(*pair.second.point, groups)) continue;
        // Zero is what evaluateBreakendPairs stores for a far pair that no tumor read pair
        // supports.
        if (pair.first.support != 0) continue;
        uint32_t d = distanceToUsedBreakend(pair.first, usage);
        // The second end is tried only when the first is not near enough, so the score uses the
        // first end's distance whenever that one qualifies.
        if (d >= nearness) d = distanceToUsedBreakend(pair.second, usage);
        if (d < nearness) scoreAndWriteBreakendPair(pair, vcf, d, groups, m, unscaledShift, threshold);
      }
}

// Takes up only the insertions that callAdjacentInsertions marked as rejected. Each side must pass
// by itself, through its pairs or a near breakend: with a minimum of 2 pairs and nearness 100, a
// left side with 3 pairs and a right side with none but a breakend 40 away is written.
void writeDeferredInsertions(InsertionMap& candidates, const BreakendUsage& usage, SVVcfWriter& vcf,
                             uint32_t nearness, PMUGroups& groups, const SVScoreModel& m, int32_t& insertionCount,
                             int32_t minReadPairSupport, double threshold) {
  for (auto& [contig, byIndex] : candidates)
    for (auto& [index, list] : byIndex)
      for (InsertionEnd& e : list) {
        if (!e.rejected || !isPointAlive(*e.point, groups) || !isPointAlive(*e.point2, groups)) continue;
        uint32_t left, right;
        distanceToBreakendCalls(e, usage, left, right);
        const bool leftPasses = e.support1 >= minReadPairSupport || left < nearness;
        const bool rightPasses = e.support2 >= minReadPairSupport || right < nearness;
        if (leftPasses && rightPasses) scoreAndWriteInsertion(e, vcf, groups, m, insertionCount, threshold);
      }
}

// ---- the pipeline's phases ----

void prepareJunctionKmers(SVRun& run) {
  prepareJunctionKmers(run.points, run.settings.MinSVMatchedLen, run.minReadSupport);
}

void searchTranslocationPartners(SVRun& run) {
  TranslocationSearch s;
  s.points = &run.points;
  s.groups = &run.groups;
  s.minReadSupport = run.minReadSupport;
  s.minMatchedLen = run.settings.MinSVMatchedLen;
  // The k-mer length is held between 1 and 40: a setting of 60 gives 40, and 0 gives 1. The
  // minimum matched length itself is passed on unclamped.
  s.k = std::max(1, std::min(run.settings.MinSVMatchedLen, 40));
  s.minSVSize = run.settings.MinSVSize;
  searchTranslocationPartners(run.pool, s, phaseState(run).translocations, run.debug);
}

// Needs the map filled by searchTranslocationPartners. A near pair is written whatever its number
// of read pairs, whereas a far one needs at least one tumor pair. Normal pairs do not exclude a
// candidate here, they only enter the score.
void evaluateBreakendPairs(SVRun& run) {
  const SVSettings& s = run.settings;
  const PairEvidence ev = runPairEvidence(run);
  for (auto& [contig, byIndex] : phaseState(run).translocations)
    for (auto& [index, list] : byIndex)
      for (BNDPair& pair : list) {
        BNDIndex& A = pair.first;
        BNDIndex& B = pair.second;
        PointMu& pA = *A.point;
        PointMu& pB = *B.point;
        if (!isPointAlive(pA, run.groups) || !isPointAlive(pB, run.groups)) continue;
        const bool far = isFarBreakendPair(A, B, A.position, B.position, s.max_isize, s.min_isize, s.isize_margin);
        PairNames names;
        collectSupportingPairs(ev, pA.side == pB.side ? 1 : 0, pA.side, pB.side, A.contig, B.contig, A.position,
                               B.position, names);
        const size_t tumor = names.names[1].size();
        if (far) {
          // Stored before the test, because the zero left on an unsupported pair is what the
          // rescue pass looks for. Its points stay unconsumed for the same reason.
          A.support = B.support = static_cast<int32_t>(tumor);
          // A distant join needs read pairs; without them it may still be rescued later.
          if (tumor == 0) continue;
        }
        consumePoint(pA, run.groups);
        consumePoint(pB, run.groups);
        markReadsUsed(names.names[1], run.usedReads);
        const double score = breakendPairScore(run.scoreModel, A, B, names.names[0].size(), tumor, -1, true);
        // Only far pairs of good quality become anchors for the later passes, so weak calls cannot
        // pull in further candidates.
        if (far && svQual(score) >= 30) {
          ++run.usage.used[usageSide(pA)][A.contig][static_cast<uint32_t>(A.position)];
          ++run.usage.used[usageSide(pB)][B.contig][static_cast<uint32_t>(B.position)];
        }
        writeBreakendRecords(*run.vcf, A, B, score, 30.0);
      }
}

// First collects candidates from neighbouring points of each contig, keyed by the index of the
// left one, then judges them by read pairs. The candidates stay in the phase state for
// writeDeferredInsertions.
void callAdjacentInsertions(SVRun& run) {
  InsertionMap& candidates = phaseState(run).insertionCandidates;
  // A negative setting becomes 0, as the unsigned cast would otherwise turn it into a limit that
  // no point could reach.
  const uint32_t threshold = static_cast<uint32_t>(std::max(run.minReadSupport, 0));
  for (auto& [contig, points] : run.points) {
    // Written as i + 1 < size() because size() - 1 would wrap around for a contig without points.
    for (size_t i = 0; i + 1 < points.size(); ++i) {
      if (!isAdjacentPair(points, i, run.groups)) continue;
      std::vector<InsertionEnd> made;
      if (makeInsertionEnd(points[i], points[i + 1], contig, threshold, made))
        candidates[contig][static_cast<uint32_t>(i)] = std::move(made);
    }
  }
  const PairEvidence ev = runPairEvidence(run);
  const int32_t need = run.settings.MinReadPairSupport;
  for (auto& [contig, byIndex] : candidates)
    for (auto& [index, list] : byIndex)
      for (InsertionEnd& e : list) {
        PointMu& pL = *e.point;
        PointMu& pR = *e.point2;
        if (!isPointAlive(pL, run.groups) || !isPointAlive(pR, run.groups)) continue;
        PairNames left, right;
        collectSupportingPairs(ev, 2, pL.side, pL.side, contig, contig, e.position, e.position, left);
        collectSupportingPairs(ev, 2, pR.side, pR.side, contig, contig, e.position, e.position, right);
        // Two normal pairs over both sides together, such as one on each, drop the candidate. This
        // happens before `rejected` is set here, unlike the lack of tumor pairs below, which
        // leaves the candidate open for the deferred pass.
        if (left.names[0].size() + right.names[0].size() >= 2) continue;
        e.support1 = static_cast<int32_t>(left.names[1].size());
        e.support2 = static_cast<int32_t>(right.names[1].size());
        if (e.support1 < need || e.support2 < need) {
          e.rejected = true;
          continue;
        }
        consumePoint(pL, run.groups);
        consumePoint(pR, run.groups);
        markReadsUsed(left.names[1], run.usedReads);
        markReadsUsed(right.names[1], run.usedReads);
        const double score = insertionScore(run.scoreModel, pL, pR, left.names[0].size(), right.names[0].size(),
                                            left.names[1].size(), right.names[1].size());
        if (svQual(score) >= 30) {
          // The one position is entered for both points, so the insertion can act as a neighbour
          // for later candidates on either side.
          ++run.usage.used[usageSide(pL)][contig][static_cast<uint32_t>(e.position)];
          ++run.usage.used[usageSide(pR)][contig][static_cast<uint32_t>(e.position)];
        }
        writeInsertionRecord(*run.vcf, contig, e.position, pL, pR, run.insertionCount, score, 30.0);
      }
}

void writeRescuedBreakendPairs(SVRun& run, uint32_t nearness, bool unscaledShift, double threshold) {
  writeRescuedBreakendPairs(phaseState(run).translocations, run.usage, *run.vcf, nearness, run.groups,
                            run.scoreModel, unscaledShift, threshold);
}

// Uses the candidates and flags left by callAdjacentInsertions and passes on the same run-wide
// insertion counter. minReadPairSupport is the caller's and may differ from the setting that
// caused the rejection.
void writeDeferredInsertions(SVRun& run, uint32_t nearness, int32_t minReadPairSupport, double threshold) {
  writeDeferredInsertions(phaseState(run).insertionCandidates, run.usage, *run.vcf, nearness, run.groups,
                          run.scoreModel, run.insertionCount, minReadPairSupport, threshold);
}
