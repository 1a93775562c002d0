/*
 * Gathers hybrid-capture statistics from aligned reads: how many bases fall on, near or off the
 * baits, how deeply the targets are covered, and why bases were excluded. For each contig the
 * caller selects the interval lists with setContig and then feeds reads in ascending position,
 * because the interval cursors only move forward. Partial results are combined with merge while
 * they are still raw counts. HsMetric::finalize then derives the ratios, the depth distribution,
 * the library size and the penalties, and the text methods print them.
 */
#include "algo/metrics/hsmetric.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "readdata/read.h"

namespace {

// Both lists follow the order of the output columns: entry i fills PCT_TARGET_BASES[i] or
// HS_PENALTY[i], whose titles are spelled out in getTitles.
constexpr int kTargetDepths[8] = {1, 2, 10, 20, 30, 40, 50, 100};
constexpr int kPenaltyGoals[6] = {10, 20, 30, 40, 50, 100};

double ratio(double a, double b) { return a / b; }

}  // namespace

// Solves c / x = 1 - exp(-n / x) for the number x of distinct molecules, given n pairs of which c
// are unique. For example, 100 pairs with 80 unique give about 215. Without duplicates the
// equation has no finite solution, so the result is 0.
int64_t estimateHsLibrarySize(int64_t pairs, int64_t uniquePairs) {
  const double n = static_cast<double>(pairs), c = static_cast<double>(uniquePairs);
  if (pairs - uniquePairs <= 0 || pairs <= 0 || uniquePairs <= 0) return 0;
  auto f = [&](double x) { return c / x - 1 + std::exp(-n / x); };
  if (f(c) < 0) {
    char buf[128];
    snprintf(buf, sizeof buf, "Invalid values for pairs and unique pairs: %ld, %ld", static_cast<long>(pairs),
             static_cast<long>(uniquePairs));
    throw std::runtime_error(buf);
  }
  // The bracket is held in multiples of c. f is positive at the lower end, and the upper end grows
  // tenfold until f turns negative; 40 halvings then narrow the root.
  double m = 1, M = 100;
  while (f(M * c) >= 0) M *= 10;
  for (int i = 0; i < 40; ++i) {
    const double r = (m + M) / 2;
    const double u = f(r * c);
    if (u == 0) break;
    if (u > 0) m = r;
    else if (u < 0) M = r;
  }
  return static_cast<int64_t>(c * (m + M) / 2);
}

// Collects the indices of entries that share at least one base with [start, end) once widened by
// the margin. The list must be sorted by start, and successive calls with one cursor must not go
// back in start. With a margin of 250, an entry 1000-1120 becomes 750-1370 and is found for a read
// at 800-900.
void findOverlappingIntervals(int32_t start, int32_t end, const std::vector<IntervalEntry>& list, uint32_t& cursor,
                              int32_t margin, std::vector<uint32_t>& out) {
  out.clear();
  const uint32_t n = static_cast<uint32_t>(list.size());
  // Entries hold 32-bit unsigned positions: widened by the margin they need 64 bits.
  const int64_t m = margin;
  while (cursor < n && static_cast<int64_t>(list[cursor].end) + m < start) ++cursor;
  // The scan uses its own index and leaves the cursor where it is, because the next read may
  // overlap the same entries again.
  for (uint32_t i = cursor; i < n; ++i) {
    const int64_t s = static_cast<int64_t>(list[i].start) - m;
    const int64_t e = static_cast<int64_t>(list[i].end) + m;
    if (s > end) break;
    if (std::max<int64_t>(s, start) < std::min<int64_t>(e, end)) out.push_back(i);
  }
}

// ---- TargetMetric ----

void TargetMetric::setContig(const char* contig) {
  // An index of -1 stands for a contig that is null or absent from the design; handleRead then
  // works with an empty interval list.
  auto lookup = [contig](const std::map<std::string, int>* names) {
    if (!contig || !names) return -1;
    auto it = names->find(contig);
    return it == names->end() ? -1 : it->second;
  };
  const int t = lookup(design_.targetContigs), b = lookup(design_.baitContigs);
  // A cursor is valid only within one contig's list. Selecting the same contig again keeps its
  // progress.
  if (t != targetContig_) targetCursor_ = 0;
  if (b != baitContig_) baitCursor_ = 0;
  targetContig_ = t;
  baitContig_ = b;
}

// Counts the reference positions of the read from the mate's start onward, which handleRead cuts
// off the read's end. Deleted positions count too, since the cut is made in reference coordinates:
// a read at 100-200 with its mate at 150 yields 50 and is clipped to end at 150.
int64_t TargetMetric::countOverlappingBases(const BAMRead& read) {
  const uint16_t f = read.flag;
  if ((f & 0x8) || !(f & 0x1)) return 0;
  // A mate on another contig shares no bases with the read, whatever its position.
  if (read.mtid != read.tid) return 0;
  const int64_t mateStart = read.mpos;
  // Only the mate that starts first gives up the shared bases, so they are counted once per pair.
  // When both start together, the first read of the pair keeps them and the second is clipped.
  if (read.pos > mateStart) return 0;
  if (read.pos == mateStart && (f & 0x40)) return 0;
  int64_t sum = 0;
  AlignmentIterator it;
  read.initAlignmentIterator(it, read.pos, read.end, kAlignKindMatch | kAlignKindInsert | kAlignKindDelete);
  while (read.nextAlignmentBlock(it)) {
    if (static_cast<int64_t>(it.refPos) < mateStart) continue;
    if (it.opKind == kAlignKindMatch) {
      sum += static_cast<int64_t>(it.blockStart) <= mateStart ? static_cast<int64_t>(it.refPos) - mateStart
                                                               : static_cast<int64_t>(it.refPos) - it.blockStart;
    } else if (it.opKind == kAlignKindDelete) {
      sum += static_cast<int64_t>(it.refPos) - it.blockStart;
    }
  }
  return std::max<int64_t>(sum, 0);
}

// Takes a read through successive filters, each of which decides which counters it still reaches:
// read totals, then bait and alignment counts, which include duplicates, and finally the per-base
// target depths. setContig must have selected the read's contig beforehand.
void TargetMetric::handleRead(const BAMRead& read, std::string_view, uint32_t) {
  const uint16_t f = read.flag;
  if (f & 0x100) return;
  const bool supplementary = f & 0x800, duplicate = f & 0x400;
  // A supplementary record is another piece of a read already counted through its primary record,
  // so it adds no read. Its aligned bases still count further down.
  if (!supplementary) {
    ++TOTAL_READS;
    if (!(f & 0x200)) {
      ++PF_READS;
      PF_BASES += read.length;
      if (!duplicate) ++PF_UNIQUE_READS;
    }
  }
  if (f & (0x4 | 0x200)) return;

  static const std::vector<IntervalEntry> kNone;
  const auto& targets = targetContig_ >= 0 ? (*design_.targets)[static_cast<size_t>(targetContig_)] : kNone;
  const auto& baits = baitContig_ >= 0 ? (*design_.baits)[static_cast<size_t>(baitContig_)] : kNone;
  const int32_t start = static_cast<int32_t>(read.pos), end = static_cast<int32_t>(read.end);
  findOverlappingIntervals(start, end, targets, targetCursor_, 0, overlapTargets_);
  findOverlappingIntervals(start, end, baits, baitCursor_, static_cast<int32_t>(param_.nearDistance), overlapBaits_);

  // Only the first read of a pair is looked at, so that a pair counts once. A bait within the near
  // distance is enough to call the pair selected.
  if (!supplementary && (f & 0x1) && (f & 0x40) && !(f & 0x8) && !overlapBaits_.empty()) {
    ++PF_SELECTED_PAIRS;
    if (!duplicate) ++PF_SELECTED_UNIQUE_PAIRS;
  }

  int64_t aligned = 0;
  AlignmentIterator it;
  read.initAlignmentIterator(it, read.pos, read.end, kAlignKindMatch);
  while (read.nextAlignmentBlock(it)) aligned += it.refPos - it.blockStart;
  PF_BASES_ALIGNED += aligned;
  if (duplicate) EXC_DUPE_BASES += static_cast<double>(aligned);
  else PF_UQ_BASES_ALIGNED += aligned;

  if (overlapBaits_.empty()) {
    OFF_BAIT_BASES += aligned;
  } else {
    int64_t onBait = 0;
    for (uint32_t b : overlapBaits_) {
      const IntervalEntry& bait = baits[b];
      // The list was built with the near distance, so it can hold baits that do not touch the read
      // itself; those must add nothing to the on-bait count.
      if (static_cast<int32_t>(bait.end) <= start) continue;
      if (static_cast<int32_t>(bait.start) >= end) break;
      read.initAlignmentIterator(it, read.pos, read.end, kAlignKindMatch);
      while (read.nextAlignmentBlock(it)) {
        const uint32_t s = std::max(it.blockStart, bait.start), e = std::min(it.refPos, bait.end);
        if (s < e) onBait += e - s;
      }
    }
    ON_BAIT_BASES += onBait;
    // Near bases are what remains of a selected read after its on-bait bases, so on, near and off
    // bait together add up to PF_BASES_ALIGNED.
    NEAR_BAIT_BASES += aligned - onBait;
  }
  // Duplicates have been counted in the bait figures by now, but they must not raise the target
  // depths.
  if (duplicate) return;
  if (!supplementary) ++PF_UQ_READS_ALIGNED;
  if (read.mapq < param_.minMapQual) {
    EXC_MAPQ_BASES += static_cast<double>(aligned);
    return;
  }

  int64_t clipEnd = read.end;
  if (param_.clipOverlappingReads) {
    const int64_t n = countOverlappingBases(read);
    EXC_OVERLAP_BASES += static_cast<double>(n);
    // Also the second read of a pair whose mates start together: its overlap is excluded, so its
    // bases must not count as well.
    if (n > 0) clipEnd = static_cast<int64_t>(read.end) - n;
  }
  if (clipEnd <= static_cast<int64_t>(read.pos)) return;

  const bool pairedMapped = (f & 0x1) && !(f & 0x8);
  // Runs parallel to overlapTargets_. An entry stays null until a base passes the filters on that
  // target, so a read without such a base creates no depth array.
  targetDepths_.assign(overlapTargets_.size(), nullptr);
  const uint8_t* quals = read.quals();
  read.initAlignmentIterator(it, read.pos, static_cast<Locus>(clipEnd), kAlignKindMatch);
  while (read.nextAlignmentBlock(it)) {
    uint32_t k = it.blockReadStart;
    for (uint32_t p = it.blockStart; p < it.refPos; ++p, ++k) {
      if (k >= static_cast<uint32_t>(read.length)) break;
      const uint8_t q = quals[k];
      if (q < param_.minBaseQual) {
        EXC_BASEQ_BASES += 1;
        continue;
      }
      bool onTarget = false;
      // A base lying in several overlapping targets counts once for each of them, both in
      // ON_TARGET_BASES and in the depths.
      for (size_t i = 0; i < overlapTargets_.size(); ++i) {
        const IntervalEntry& target = targets[overlapTargets_[i]];
        if (p < target.start || p >= target.end) continue;
        onTarget = true;
        ++ON_TARGET_BASES;
        if (pairedMapped) ++ON_TARGET_PAIR_BASES;
        // The depth array is looked up once per read and target, not per base.
        std::vector<uint32_t>*& d = targetDepths_[i];
        if (!d) {
          // Pointers for several targets are held while further entries are inserted, so depths
          // must be a container whose elements stay in place on insertion.
          d = &depths[{targetContig_, overlapTargets_[i]}];
          if (d->empty()) d->assign(target.end - target.start, 0);
        }
        uint32_t& c = (*d)[p - target.start];
        // The depth stops at the largest 32-bit value instead of wrapping to 0; merge keeps the
        // same ceiling.
        if (c < UINT32_MAX) ++c;
        ++baseQualHistogram[q];
      }
      if (!onTarget) EXC_OFF_TARGET_BASES += 1;
    }
  }
}

// Adds raw counts only, so it has to run before computeTargetStatistics turns the exclusion counts
// into fractions. The coverage histogram is left out because it is built from the merged depths
// later.
void TargetMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const TargetMetric&>(other);
  TOTAL_READS += o.TOTAL_READS;
  PF_READS += o.PF_READS;
  PF_BASES += o.PF_BASES;
  PF_UNIQUE_READS += o.PF_UNIQUE_READS;
  PF_SELECTED_PAIRS += o.PF_SELECTED_PAIRS;
  PF_SELECTED_UNIQUE_PAIRS += o.PF_SELECTED_UNIQUE_PAIRS;
  PF_UQ_READS_ALIGNED += o.PF_UQ_READS_ALIGNED;
  PF_UQ_BASES_ALIGNED += o.PF_UQ_BASES_ALIGNED;
  ON_BAIT_BASES += o.ON_BAIT_BASES;
  NEAR_BAIT_BASES += o.NEAR_BAIT_BASES;
  OFF_BAIT_BASES += o.OFF_BAIT_BASES;
  ON_TARGET_BASES += o.ON_TARGET_BASES;
  ON_TARGET_PAIR_BASES += o.ON_TARGET_PAIR_BASES;
  // The keys are contig and target indices, so both sides must come from the same design. A
  // differing array length reveals a mismatch and throws.
  for (const auto& [key, src] : o.depths) {
    auto& dst = depths[key];
    if (dst.empty()) dst.assign(src.size(), 0);
    if (dst.size() != src.size()) throw std::runtime_error("depth_ref.size() != size");
    for (size_t i = 0; i < src.size(); ++i) {
      const uint64_t s = static_cast<uint64_t>(dst[i]) + src[i];
      dst[i] = static_cast<uint32_t>(std::min<uint64_t>(s, UINT32_MAX));
    }
  }
  for (size_t i = 0; i < baseQualHistogram.size(); ++i) baseQualHistogram[i] += o.baseQualHistogram[i];
  PF_BASES_ALIGNED += o.PF_BASES_ALIGNED;
  EXC_DUPE_BASES += o.EXC_DUPE_BASES;
  EXC_MAPQ_BASES += o.EXC_MAPQ_BASES;
  EXC_BASEQ_BASES += o.EXC_BASEQ_BASES;
  EXC_OVERLAP_BASES += o.EXC_OVERLAP_BASES;
  EXC_OFF_TARGET_BASES += o.EXC_OFF_TARGET_BASES;
}

// Clears counts and derived values alike and forgets the contig, so setContig has to be called
// again before the next reads count towards any interval.
void TargetMetric::reset() {
  for (int64_t* c : {&TOTAL_READS, &PF_READS, &PF_BASES, &PF_UNIQUE_READS, &PF_SELECTED_PAIRS,
                     &PF_SELECTED_UNIQUE_PAIRS, &PF_UQ_READS_ALIGNED, &PF_UQ_BASES_ALIGNED, &ON_BAIT_BASES,
                     &NEAR_BAIT_BASES, &OFF_BAIT_BASES, &ON_TARGET_BASES, &ON_TARGET_PAIR_BASES, &PF_BASES_ALIGNED}) {
    *c = 0;
  }
  for (double* v : {&EXC_DUPE_BASES, &EXC_MAPQ_BASES, &EXC_BASEQ_BASES, &EXC_OVERLAP_BASES, &EXC_OFF_TARGET_BASES,
                    &PCT_PF_READS, &PCT_PF_UQ_READS, &PCT_PF_UQ_READS_ALIGNED, &PCT_SELECTED_BASES, &PCT_OFF_BAIT,
                    &ON_BAIT_VS_SELECTED, &MEAN_BAIT_COVERAGE, &FOLD_ENRICHMENT, &MEAN_TARGET_COVERAGE,
                    &ZERO_CVG_TARGETS_PCT, &FOLD_80_BASE_PENALTY, &AT_DROPOUT, &GC_DROPOUT}) {
    *v = 0;
  }
  PCT_TARGET_BASES.fill(0);
  depths.clear();
  baseQualHistogram.fill(0);
  coverageHistogram.fill(0);
  targetContig_ = baitContig_ = -1;
  targetCursor_ = baitCursor_ = 0;
}

void TargetMetric::dumpDepths(FILE* out) const {
  for (const auto& [key, d] : depths) {
    uint64_t sum = 0;
    for (uint32_t c : d) sum += c;
    if (sum == 0) continue;
    const IntervalEntry& t = (*design_.targets)[static_cast<size_t>(key.first)][key.second];
    // The intervals are zero-based and half-open, while the printed range is one-based and
    // inclusive: 99-200 appears as 100-200.
    std::string line = metricLine("%s:%u-%u:%lu:", t.contig, t.start + 1, t.end, static_cast<unsigned long>(sum));
    for (size_t i = 0; i < d.size(); ++i) line += metricLine(i ? ", %u" : "%u", d[i]);
    fprintf(out, "%s\n", line.c_str());
  }
}

void TargetMetric::computeTargetStatistics() {
  // Without aligned bases the exclusion shares are undefined; they print as 0, not as counts.
  double* exclusions[] = {&EXC_DUPE_BASES, &EXC_MAPQ_BASES, &EXC_BASEQ_BASES, &EXC_OVERLAP_BASES,
                          &EXC_OFF_TARGET_BASES};
  // The counts are replaced by their fractions in place, so this method may run only once per
  // accumulation.
  for (double* e : exclusions) *e = PF_BASES_ALIGNED > 0 ? *e / static_cast<double>(PF_BASES_ALIGNED) : 0;
  if (TOTAL_READS == 0) return;
  PCT_PF_READS = ratio(PF_READS, TOTAL_READS);
  PCT_PF_UQ_READS = ratio(PF_UNIQUE_READS, TOTAL_READS);
  if (PF_UNIQUE_READS > 0) PCT_PF_UQ_READS_ALIGNED = ratio(PF_UQ_READS_ALIGNED, PF_UNIQUE_READS);
  const int64_t S = ON_BAIT_BASES + NEAR_BAIT_BASES, U = S + OFF_BAIT_BASES;
  if (U > 0) {
    PCT_SELECTED_BASES = ratio(S, U);
    PCT_OFF_BAIT = ratio(OFF_BAIT_BASES, U);
  }
  if (S > 0) ON_BAIT_VS_SELECTED = ratio(ON_BAIT_BASES, S);
  if (design_.BAIT_TERRITORY > 0) {
    MEAN_BAIT_COVERAGE = ratio(ON_BAIT_BASES, design_.BAIT_TERRITORY);
    if (design_.GENOME_SIZE > 0 && U > 0) {
      // Compares the on-bait share of the bases with the baits' share of the genome: half the
      // bases on baits that span 1 % of the genome is a 50-fold enrichment.
      FOLD_ENRICHMENT = ratio(ON_BAIT_BASES, U) / ratio(design_.BAIT_TERRITORY, design_.GENOME_SIZE);
    }
  }
  if (getenv("debugDump")) dumpDepths(stderr);

  int64_t L = 0, N = 0, C = 0, Z = 0;
  double D = 0;
  std::array<int64_t, 8> reached{};
  // Depth histogram of the targets that have some coverage, grown on demand. Wholly uncovered
  // targets are left out here, so they do not influence the 20 % point below, although they do
  // enter coverageHistogram.
  std::vector<int64_t> local(1024, 0);
  std::array<int64_t, 101> gcTerritory{}, gcCoverage{};
  const auto& targets = *design_.targets;
  for (size_t c = 0; c < targets.size(); ++c) {
    for (uint32_t i = 0; i < targets[c].size(); ++i) {
      const IntervalEntry& t = targets[c][i];
      const int64_t len = static_cast<int64_t>(t.end) - t.start;
      L += len;
      ++N;
      auto found = depths.find({static_cast<int>(c), i});
      const std::vector<uint32_t>* d = found == depths.end() ? nullptr : &found->second;
      const bool covered = d && std::any_of(d->begin(), d->end(), [](uint32_t x) { return x > 0; });
      int64_t depthSum = 0;
      if (covered) {
        C += len;
        for (uint32_t x : *d) {
          if (x >= local.size()) local.resize(static_cast<size_t>(x) + 1, 0);
          ++local[x];
          // Depths above the cap are gathered in the cap's own slot, so the last row printed means
          // that depth or more.
          ++coverageHistogram[std::min<uint32_t>(x, design_.coverageCap)];
          depthSum += x;
          // The thresholds are cumulative: a position at depth 25 counts for 1, 2, 10 and 20.
          for (size_t k = 0; k < 8; ++k) reached[k] += x >= static_cast<uint32_t>(kTargetDepths[k]);
        }
        D += static_cast<double>(depthSum);
      } else {
        ++Z;
        coverageHistogram[0] += len;
      }
      // A target without a known GC share is placed in bin 50, which counts towards both dropouts.
      double gc = 0.5;
      if (c < design_.targetGC.size() && i < design_.targetGC[c].size()) gc = design_.targetGC[c][i];
      const size_t bin = static_cast<size_t>(std::lround(100 * gc));
      gcTerritory[std::min<size_t>(bin, 100)] += std::max<int64_t>(len, 0);
      if (d) gcCoverage[std::min<size_t>(bin, 100)] += depthSum;
    }
  }
  // The mean is taken over the length of all targets, uncovered ones included, unlike the
  // histogram used for the penalty.
  if (C > 0) MEAN_TARGET_COVERAGE = D / static_cast<double>(L);
  int64_t H = 0;
  for (int64_t x : local) H += x;
  const int64_t q = std::max<int64_t>(static_cast<int64_t>(std::floor(0.2 * static_cast<double>(H))), 0);
  // Finds the depth k at which the cumulative count reaches 20 % of the covered targets' bases.
  // With 10 bases at depth 0, 20 at 1 and 70 at 2, q is 20 and k is 1; a mean of 1.6 then gives a
  // penalty of 1.6. If depth 0 alone reaches q, the penalty stays 0, which avoids dividing by
  // zero.
  if (local[0] < q) {
    int64_t sum = local[0];
    size_t k = 1;
    for (; k < local.size(); ++k) {
      sum += local[k];
      if (sum >= q) break;
    }
    FOLD_80_BASE_PENALTY = MEAN_TARGET_COVERAGE / static_cast<double>(k);
  }
  if (design_.targetCount > 0) ZERO_CVG_TARGETS_PCT = ratio(Z, N);
  if (L != 0) {
    for (size_t k = 0; k < 8; ++k) PCT_TARGET_BASES[k] = ratio(reached[k], L);
  }
  int64_t T = 0, V = 0;
  for (size_t i = 0; i <= 100; ++i) {
    T += gcTerritory[i];
    V += gcCoverage[i];
  }
  if (T > 0 && V > 0) {
    for (size_t i = 0; i <= 100; ++i) {
      // Negative where a GC bin receives less coverage than its territory: 2 % of the coverage on
      // 5 % of the territory adds 3 to the dropout.
      const double diff = (ratio(gcCoverage[i], V) - ratio(gcTerritory[i], T)) * 100;
      if (diff >= 0) continue;
      if (i <= 50) AT_DROPOUT -= diff;
      if (i >= 50) GC_DROPOUT -= diff;
    }
  }
}

// ---- HsMetric ----

void HsMetric::reset() {
  TargetMetric::reset();
  BAIT_DESIGN_EFFICIENCY = PCT_USABLE_BASES_ON_BAIT = PCT_USABLE_BASES_ON_TARGET = 0;
  HS_LIBRARY_SIZE = 0;
  HS_PENALTY.fill(0);
}

// The order matters: the penalties read FOLD_80_BASE_PENALTY from the target statistics and need
// the library size computed just before them.
void HsMetric::finalize() {
  computeTargetStatistics();
  if (design_.BAIT_TERRITORY > 0) BAIT_DESIGN_EFFICIENCY = ratio(design_.TARGET_TERRITORY, design_.BAIT_TERRITORY);
  if (PF_BASES > 0) {
    PCT_USABLE_BASES_ON_BAIT = ratio(ON_BAIT_BASES, PF_BASES);
    PCT_USABLE_BASES_ON_TARGET = ratio(ON_TARGET_BASES, PF_BASES);
  }
  HS_LIBRARY_SIZE = estimateHsLibrarySize(PF_SELECTED_PAIRS, PF_SELECTED_UNIQUE_PAIRS);
  for (size_t i = 0; i < HS_PENALTY.size(); ++i) HS_PENALTY[i] = computeHsPenalty(HS_LIBRARY_SIZE, kPenaltyGoals[i]);
}

// Estimates how much sequencing, relative to the target territory, is needed to reach the goal
// depth, given uneven coverage, duplicates and off-target bases. It returns 0 without a library
// size and -1 when no usable answer is found, for instance when the library is too small to supply
// enough unique pairs.
double HsMetric::computeHsPenalty(int64_t librarySize, int goal) const {
  if (librarySize < 1) return 0;
  const double L = static_cast<double>(librarySize);
  const double m = design_.TARGET_TERRITORY > 0 ? ratio(ON_TARGET_PAIR_BASES, design_.TARGET_TERRITORY) : 0;
  const double o = PF_UQ_BASES_ALIGNED > 0 ? ratio(ON_TARGET_BASES, PF_UQ_BASES_ALIGNED) : 0;
  double g = 0;
  bool upward = false;
  if (m > 0) {
    // The factor by which unique coverage has to grow: a mean of 5, a goal of 10 and a fold-80
    // penalty of 2 give 4.
    g = goal / m * FOLD_80_BASE_PENALTY;
    upward = g >= 1;
  }
  const double pairs = static_cast<double>(PF_SELECTED_PAIRS), unique = static_cast<double>(PF_SELECTED_UNIQUE_PAIRS);
  // Searches for the multiple x of the sequencing done so far at which unique pairs grow by g. The
  // unique yield flattens as x rises and is about 1 at x = 1, so x = g falls short for g above 1
  // and overshoots below it; that sets the first direction. The step halves at each reversal.
  double x = g, step = 1;
  bool found = false;
  for (int i = 0; i < 10000; ++i) {
    const double u = L * (1 - std::exp(-(pairs * x) / L)) / unique;
    if (std::fabs(u - g) <= 0.001 * g) {
      found = true;
      break;
    }
    if ((u > g && upward) || (u < g && !upward)) {
      step /= 2;
      upward = !upward;
    }
    x += upward ? step : -step;
  }
  if (!found || x == -1 || pairs * x <= 0) return -1;
  // The fraction of pairs still unique at that amount of sequencing. With f and o both 0.5 and a
  // fold-80 penalty of 2, the result is 8.
  const double f = g * unique / (pairs * x);
  if (!(f > 0) || !(o > 0)) return -1;
  return (1 / f) * FOLD_80_BASE_PENALTY * (1 / o);
}

void HsMetric::getTitles(std::vector<std::string>& titles) const {
  // The order here must match the sequence of values written by getTextOutput, since nothing but
  // position ties a value to its title.
  static const char* const kColumns[] = {
      "BAIT_SET", "GENOME_SIZE", "BAIT_TERRITORY", "TARGET_TERRITORY", "BAIT_DESIGN_EFFICIENCY", "TOTAL_READS",
      "PF_READS", "PF_UNIQUE_READS", "PCT_PF_READS", "PCT_PF_UQ_READS", "PF_UQ_READS_ALIGNED",
      "PCT_PF_UQ_READS_ALIGNED", "PF_BASES_ALIGNED", "PF_UQ_BASES_ALIGNED", "ON_BAIT_BASES", "NEAR_BAIT_BASES",
      "OFF_BAIT_BASES", "ON_TARGET_BASES", "PCT_SELECTED_BASES", "PCT_OFF_BAIT", "ON_BAIT_VS_SELECTED",
      "MEAN_BAIT_COVERAGE", "MEAN_TARGET_COVERAGE", "PCT_USABLE_BASES_ON_BAIT", "PCT_USABLE_BASES_ON_TARGET",
      "FOLD_ENRICHMENT", "ZERO_CVG_TARGETS_PCT", "PCT_EXC_DUPE", "PCT_EXC_MAPQ", "PCT_EXC_BASEQ",
      "PCT_EXC_OVERLAP", "PCT_EXC_OFF_TARGET", "FOLD_80_BASE_PENALTY", "PCT_TARGET_BASES_1X",
      "PCT_TARGET_BASES_2X", "PCT_TARGET_BASES_10X", "PCT_TARGET_BASES_20X", "PCT_TARGET_BASES_30X",
      "PCT_TARGET_BASES_40X", "PCT_TARGET_BASES_50X", "PCT_TARGET_BASES_100X", "HS_LIBRARY_SIZE",
      "HS_PENALTY_10X", "HS_PENALTY_20X", "HS_PENALTY_30X", "HS_PENALTY_40X", "HS_PENALTY_50X",
      "HS_PENALTY_100X", "AT_DROPOUT", "GC_DROPOUT"};
  std::string header;
  for (const char* c : kColumns) header.append(c).push_back('\t');
  titles.assign({header, "coverage\tcount\tbaseq_count"});
}

void HsMetric::getTextOutput(std::vector<std::vector<std::string>>& lines) const {
  std::string row;
  auto integer = [&row](int64_t v) { row += metricLine("%ld\t", static_cast<long>(v)); };
  auto real = [&row](double v) { row += metricLine("%g\t", v); };
  row = design_.BAIT_SET + "\t";
  integer(design_.GENOME_SIZE);
  integer(design_.BAIT_TERRITORY);
  integer(design_.TARGET_TERRITORY);
  real(BAIT_DESIGN_EFFICIENCY);
  integer(TOTAL_READS);
  integer(PF_READS);
  integer(PF_UNIQUE_READS);
  real(PCT_PF_READS);
  real(PCT_PF_UQ_READS);
  integer(PF_UQ_READS_ALIGNED);
  real(PCT_PF_UQ_READS_ALIGNED);
  integer(PF_BASES_ALIGNED);
  integer(PF_UQ_BASES_ALIGNED);
  integer(ON_BAIT_BASES);
  integer(NEAR_BAIT_BASES);
  integer(OFF_BAIT_BASES);
  integer(ON_TARGET_BASES);
  // The EXC_ values appear under the PCT_EXC_ titles, so they are meaningful only after finalize
  // has made them fractions.
  for (double v : {PCT_SELECTED_BASES, PCT_OFF_BAIT, ON_BAIT_VS_SELECTED, MEAN_BAIT_COVERAGE, MEAN_TARGET_COVERAGE,
                   PCT_USABLE_BASES_ON_BAIT, PCT_USABLE_BASES_ON_TARGET, FOLD_ENRICHMENT, ZERO_CVG_TARGETS_PCT,
                   EXC_DUPE_BASES, EXC_MAPQ_BASES, EXC_BASEQ_BASES, EXC_OVERLAP_BASES, EXC_OFF_TARGET_BASES,
                   FOLD_80_BASE_PENALTY}) {
    real(v);
  }
  for (double v : PCT_TARGET_BASES) real(v);
  integer(HS_LIBRARY_SIZE);
  for (double v : HS_PENALTY) real(v);
  real(AT_DROPOUT);
  real(GC_DROPOUT);
  lines.assign(2, {});
  lines[0].push_back(row);
  // Rows stop at the coverage cap or the histogram's end, whichever comes first. The row index is
  // a depth for the second column but a base quality for the third.
  const size_t n = std::min<size_t>(coverageHistogram.size(), static_cast<size_t>(design_.coverageCap) + 1);
  for (size_t i = 0; i < n; ++i) {
    lines[1].push_back(metricLine("%zu\t%ld\t%ld", i, static_cast<long>(coverageHistogram[i]),
                                  static_cast<long>(baseQualHistogram[i])));
  }
}
