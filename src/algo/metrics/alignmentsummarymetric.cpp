/*
 * Gathers alignment quality counts read by read and turns them into one table row per read
 * category. AlignmentSummaryMetric keeps raw counters and two growing histograms, which handleRead
 * fills and merge adds up; finalize derives the ratios, the median and BAD_CYCLES from them. Since
 * merge carries raw counts only, all merging has to come before finalize, and the text output
 * after it. The category collector analyses a read once in a scratch metric and merges that into
 * the categories the read belongs to.
 */
#include "algo/metrics/alignmentsummarymetric.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "readdata/bamrecord.h"
#include "readdata/read.h"

namespace {

// Inclusive limit, applied to the read's own mapping quality and to the mate's value in the MQ
// tag.
constexpr int kHighMapq = 20;
constexpr int kQ20 = 20;

bool isNoCall(char b) { return b == 'N' || b == '.' || b == 'n'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Cycle of the base at stored offset k: sequencing order, so reverse reads count from the end.
int32_t cycleOf(const Read& read, int32_t k) { return (read.flag & 0x10) ? read.length - k : k + 1; }

const uint8_t* findTag(const BAMRead& read, const char* tag) { return bam_aux_find(&read.record, tag); }

// The target grows to the longer length and keeps its own tail: {1,2} plus {3,4,5} gives {4,6,5}.
template <typename T>
void addInto(std::vector<T>& to, const std::vector<T>& from) {
  if (to.size() < from.size()) to.resize(from.size(), 0);
  for (size_t i = 0; i < from.size(); ++i) to[i] += from[i];
}

// A zero denominator gives 0, so a category without matching reads prints 0 and not NaN.
double ratio(double num, double den) { return den != 0 ? num / den : 0; }

}  // namespace

AlignmentSummaryMetricBuilder::AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters,
                                                             int64_t maxInsertSize)
    : maxInsertSize(maxInsertSize) {
  // The set drops windows shared by several adapters, so isAdapter compares each distinct one
  // once.
  std::set<std::string> kmers;
  for (const std::string& a : adapters) {
    if (a.size() <= kAdapterKmer) continue;
    // Every window, the one ending at the adapter's last base included: a read that begins with
    // that window is as much adapter as one beginning a base earlier.
    for (size_t i = 0; i + kAdapterKmer <= a.size(); ++i) {
      std::string k = a.substr(i, kAdapterKmer);
      // isAdapter compares N literally and forgives one difference, so a window with two N could
      // never match a read of called bases.
      if (std::count(k.begin(), k.end(), 'N') >= 2) continue;
      kmers.insert(std::move(k));
    }
  }
  adapterKmers.assign(kmers.begin(), kmers.end());
}

std::unique_ptr<ReadMetrics> AlignmentSummaryMetricBuilder::create() const {
  return std::make_unique<AlignmentSummaryMetric>(*this);
}

std::unique_ptr<ReadMetrics> MultiCategroyAlignmentSummaryMetricBuilder::create() const {
  return std::make_unique<AlignmentSummaryCategories>(inner);
}

// Compares only the start of the read, in stored order, with each window and accepts at most one
// differing base. The caller must make sure that kAdapterKmer bases exist.
bool AlignmentSummaryMetric::isAdapter(const char* bases) const {
  for (const std::string& k : settings_.adapterKmers) {
    int diff = 0;
    for (size_t i = 0; i < AlignmentSummaryMetricBuilder::kAdapterKmer && diff <= 1; ++i) diff += bases[i] != k[i];
    if (diff <= 1) return true;
  }
  return false;
}

// Cycles are 1-based and the vector is 0-based: cycle 5 raises badCycles[4]. The vector grows to
// the highest bad cycle seen, so later cycles are simply absent.
void AlignmentSummaryMetric::addBadCycle(int32_t cycle) {
  if (cycle < 1) return;
  const size_t i = static_cast<size_t>(cycle - 1);
  if (badCycles.size() <= i) badCycles.resize(i + 1, 0);
  ++badCycles[i];
}

void AlignmentSummaryMetric::handleRead(const BAMRead& read, std::string_view ref, uint32_t refStart) {
  const uint16_t f = read.flag;
  // Secondary and supplementary records are further alignments of a read already represented by
  // its primary record; counting them would inflate every total.
  if (f & (0x100 | 0x800)) return;
  const int32_t len = std::max(read.length, 0);
  ++TOTAL_READS;
  totalBases += len;
  const bool pf = !(f & 0x200);
  const bool mapped = !(f & 0x4);
  const char* bases = read.bases();
  if (pf) {
    ++PF_READS;
    if (const uint8_t* xn = findTag(read, "XN"); xn && bam_aux_to_int(xn) == 1) ++PF_NOISE_READS;
    if (!mapped) {
      // The length test comes first because isAdapter reads kAdapterKmer bases without checking.
      if (len >= static_cast<int32_t>(AlignmentSummaryMetricBuilder::kAdapterKmer) && isAdapter(bases)) ++adapterReads;
    } else {
      ++PF_READS_ALIGNED;
      if (!(f & 0x10)) ++forwardAlignedReads;
      if ((f & 0x1) && !(f & 0x8)) {
        ++READS_ALIGNED_IN_PAIRS;
        const uint8_t* mq = findTag(read, "MQ");
        // Without an MQ tag the pair is a candidate whatever this read's own mapping quality; with
        // the tag both ends must reach the limit.
        if (!mq || (read.mapq >= kHighMapq && bam_aux_to_int(mq) >= kHighMapq)) {
          ++chimeraCandidates;
          // The limit itself is still allowed: with 100000, a template length of -100000 is not
          // chimeric but -100001 is. Mates on different contigs are chimeric at any length.
          if (std::llabs(static_cast<long long>(read.isize)) > settings_.maxInsertSize || read.mtid != read.tid) {
            ++chimeras;
          }
        }
      }
    }
  }
  // There is no reference comparison for these reads, so only no-calls can make a cycle bad.
  if (!pf || !mapped) {
    for (int32_t k = 0; k < len; ++k) {
      if (isNoCall(bases[k])) addBadCycle(cycleOf(read, k));
    }
    return;
  }

  const bool hq = read.mapq >= kHighMapq;
  if (hq) ++PF_HQ_ALIGNED_READS;
  const uint8_t* quals = read.quals();
  const bool hasQuals = read.hasQuals();  // a base stored without quality is not a Q20 base
  int64_t mismatches = 0;
  AlignmentIterator it;
  read.initAlignmentIterator(it, read.pos, read.end, kAlignKindMatch);
  while (read.nextAlignmentBlock(it)) {
    uint32_t k = it.blockReadStart;
    // Reference position and read offset advance together through the half-open block, so each p
    // pairs with exactly one stored base.
    for (uint32_t p = it.blockStart; p < it.refPos; ++p, ++k) {
      // A CIGAR may name more bases than the record stores.
      if (k >= static_cast<uint32_t>(len)) break;
      // The subtraction below is unsigned: a position before refStart wraps to a huge value, fails
      // the size test and also counts as past the slice.
      const char b = bases[k];
      // Past the contig's end (where the slice stops) a base matches nothing.
      const char r = p - refStart < ref.size() ? ref[p - refStart] : '\0';
      ++PF_ALIGNED_BASES;
      if (hq) {
        ++PF_HQ_ALIGNED_BASES;
        if (hasQuals && quals[k] >= kQ20) ++PF_HQ_ALIGNED_Q20_BASES;
      }
      const bool match = b == r || upper(b) == upper(r);
      // A base spoils its cycle at most once. N against A is a mismatch, while N against N matches
      // but is still a no-call, so it adds a bad cycle without a mismatch.
      if (!match) {
        ++mismatchedBases;
        if (hq) ++mismatches;
        addBadCycle(cycleOf(read, static_cast<int32_t>(k)));
      } else if (isNoCall(b)) {
        addBadCycle(cycleOf(read, static_cast<int32_t>(k)));
      }
    }
  }
  // Only high-quality reads: the median is the high-quality reads' median.
  if (hq) {
    // The index is the read's number of mismatches; reads without any go to bin 0, so the bins add
    // up to PF_HQ_ALIGNED_READS.
    const size_t m = static_cast<size_t>(mismatches);
    if (mismatchHistogram.size() <= m) mismatchHistogram.resize(m + 1, 0);
    ++mismatchHistogram[m];
  }
  // Counts CIGAR elements, not bases: 50M2I48M adds one.
  for (int32_t c = 0; c < read.nCigar; ++c) {
    const uint32_t op = bam_cigar_op(read.cigarWord(c));
    if (op == BAM_CINS || op == BAM_CDEL) ++indelElements;
  }
}

// The reference cast throws std::bad_cast if the other collector is of another type. The ratios
// and BAD_CYCLES are left out because they cannot be added; finalize computes them from the sums.
void AlignmentSummaryMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const AlignmentSummaryMetric&>(other);
  TOTAL_READS += o.TOTAL_READS;
  PF_READS += o.PF_READS;
  PF_NOISE_READS += o.PF_NOISE_READS;
  PF_READS_ALIGNED += o.PF_READS_ALIGNED;
  PF_ALIGNED_BASES += o.PF_ALIGNED_BASES;
  PF_HQ_ALIGNED_READS += o.PF_HQ_ALIGNED_READS;
  PF_HQ_ALIGNED_BASES += o.PF_HQ_ALIGNED_BASES;
  PF_HQ_ALIGNED_Q20_BASES += o.PF_HQ_ALIGNED_Q20_BASES;
  READS_ALIGNED_IN_PAIRS += o.READS_ALIGNED_IN_PAIRS;
  adapterReads += o.adapterReads;
  forwardAlignedReads += o.forwardAlignedReads;
  chimeraCandidates += o.chimeraCandidates;
  chimeras += o.chimeras;
  totalBases += o.totalBases;
  indelElements += o.indelElements;
  mismatchedBases += o.mismatchedBases;
  addInto(badCycles, o.badCycles);
  addInto(mismatchHistogram, o.mismatchHistogram);
}

// A new counter must be listed here and in merge. Missing here, it would leak from one read into
// the next through the scratch metric; missing in merge, it would never reach a category.
void AlignmentSummaryMetric::reset() {
  for (int64_t* c : {&TOTAL_READS, &PF_READS, &PF_NOISE_READS, &PF_READS_ALIGNED, &PF_ALIGNED_BASES,
                     &PF_HQ_ALIGNED_READS, &PF_HQ_ALIGNED_BASES, &PF_HQ_ALIGNED_Q20_BASES, &READS_ALIGNED_IN_PAIRS,
                     &adapterReads, &forwardAlignedReads, &chimeraCandidates, &chimeras, &totalBases,
                     &indelElements, &mismatchedBases, &BAD_CYCLES}) {
    *c = 0;
  }
  for (double* d : {&PCT_PF_READS, &PCT_PF_READS_ALIGNED, &PF_HQ_MEDIAN_MISMATCHES, &PF_MISMATCH_RATE,
                    &PF_HQ_ERROR_RATE, &PF_INDEL_RATE, &MEAN_READ_LENGTH, &PCT_READS_ALIGNED_IN_PAIRS,
                    &STRAND_BALANCE, &PCT_CHIMERAS, &PCT_ADAPTER}) {
    *d = 0;
  }
  // clear keeps the capacity: the scratch collector is reset for every read.
  badCycles.clear();
  mismatchHistogram.clear();
}

// With no reads the derived fields keep their values, which are 0 after a reset. The PCT_ fields
// are fractions from 0 to 1, not multiplied by 100.
void AlignmentSummaryMetric::finalize() {
  if (TOTAL_READS < 1) return;
  const double total = static_cast<double>(TOTAL_READS);
  PCT_PF_READS = PF_READS / total;
  PCT_ADAPTER = adapterReads / total;
  MEAN_READ_LENGTH = totalBases / total;
  // Starts from zero so that a repeated finalize does not count the cycles twice.
  BAD_CYCLES = 0;
  // A cycle is bad when at least 80% of all counted reads had a bad base there: 8 of 10 reads is
  // enough, 7 is not.
  for (int64_t n : badCycles) BAD_CYCLES += n / total >= 0.8;
  PCT_PF_READS_ALIGNED = ratio(PF_READS_ALIGNED, PF_READS);
  PCT_READS_ALIGNED_IN_PAIRS = ratio(READS_ALIGNED_IN_PAIRS, PF_READS_ALIGNED);
  STRAND_BALANCE = ratio(forwardAlignedReads, PF_READS_ALIGNED);
  PCT_CHIMERAS = ratio(chimeras, chimeraCandidates);
  PF_MISMATCH_RATE = ratio(mismatchedBases, PF_ALIGNED_BASES);

  int64_t n = 0;
  double weighted = 0;
  for (size_t k = 0; k < mismatchHistogram.size(); ++k) {
    n += mismatchHistogram[k];
    // Bin number times reads in the bin, summed, gives the total mismatches of the high-quality
    // reads, the numerator of PF_HQ_ERROR_RATE.
    weighted += static_cast<double>(k) * mismatchHistogram[k];
  }
  // Key of the given 1-based rank.
  auto keyAt = [this](int64_t rank) {
    int64_t seen = 0;
    for (size_t k = 0; k < mismatchHistogram.size(); ++k) {
      seen += mismatchHistogram[k];
      if (seen >= rank) return static_cast<double>(k);
    }
    return 0.0;
  };
  // An even count averages the two middle ranks: bins {2,2} hold 4 reads, ranks 2 and 3 have keys
  // 0 and 1, and the median is 0.5.
  if (n == 0) PF_HQ_MEDIAN_MISMATCHES = 0;
  else if (n % 2) PF_HQ_MEDIAN_MISMATCHES = keyAt((n + 1) / 2);
  else PF_HQ_MEDIAN_MISMATCHES = (keyAt(n / 2) + keyAt(n / 2 + 1)) / 2;
  PF_HQ_ERROR_RATE = ratio(weighted, PF_HQ_ALIGNED_BASES);
  PF_INDEL_RATE = ratio(indelElements, PF_ALIGNED_BASES);
}

// The columns are one tab-separated string whose order must match the values in getTextOutput;
// both end with a tab.
void AlignmentSummaryMetric::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1,
                "TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\tPCT_PF_READS_ALIGNED\t"
                "PF_ALIGNED_BASES\tPF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\t"
                "PF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\tPF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\t"
                "READS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\tBAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\t"
                "PCT_ADAPTER\t");
}

void AlignmentSummaryMetric::getTextOutput(std::vector<std::vector<std::string>>& lines) const {
  std::string line = metricLine("%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t", TOTAL_READS, PF_READS, PCT_PF_READS,
                                PF_NOISE_READS, PF_READS_ALIGNED, PCT_PF_READS_ALIGNED, PF_ALIGNED_BASES);
  line += metricLine("%ld\t%ld\t%ld\t%lf\t%lf\t", PF_HQ_ALIGNED_READS, PF_HQ_ALIGNED_BASES, PF_HQ_ALIGNED_Q20_BASES,
                     PF_HQ_MEDIAN_MISMATCHES, PF_MISMATCH_RATE);
  line += metricLine("%lf\t%lf\t%lf\t%ld\t%lf\t", PF_HQ_ERROR_RATE, PF_INDEL_RATE, MEAN_READ_LENGTH,
                     READS_ALIGNED_IN_PAIRS, PCT_READS_ALIGNED_IN_PAIRS);
  line += metricLine("%ld\t%lf\t%lf\t%lf\t", BAD_CYCLES, STRAND_BALANCE, PCT_CHIMERAS, PCT_ADAPTER);
  lines.assign(1, std::vector<std::string>{std::move(line)});
}

// ---- categories ----

template <typename Metric, typename Builder>
void MultiCategroyReadMetric<Metric, Builder>::handleRead(const BAMRead& read, std::string_view ref,
                                                           uint32_t refStart) {
  // The scratch metric sits behind the real categories in parts_ and must be cleared first, or the
  // previous read would be merged again.
  Metric& scratch = *parts_[kCategories];
  scratch.reset();
  scratch.handleRead(read, ref, refStart);
  if (read.flag & 0x1) {
    // A paired read without 0x40 counts as second of pair, whether or not 0x80 is set.
    parts_[(read.flag & 0x40) ? kFirstOfPair : kSecondOfPair]->merge(scratch);
    parts_[kPair]->merge(scratch);
  } else {
    parts_[kUnpaired]->merge(scratch);
  }
}

template <typename Metric, typename Builder>
void MultiCategroyReadMetric<Metric, Builder>::getTitles(std::vector<std::string>& titles) const {
  const size_t nType = static_cast<size_t>(numTypes());
  std::vector<std::string> inTitles;
  parts_[0]->getTitles(inTitles);
  if (inTitles.size() != nType) throw std::runtime_error("inTitles.size() != nType");
  titles.clear();
  for (const std::string& t : inTitles) titles.push_back("CATEGORY\t" + t);
}

template <typename Metric, typename Builder>
void MultiCategroyReadMetric<Metric, Builder>::getTextOutput(std::vector<std::vector<std::string>>& lines) const {
  // Indexed by the category constants, so the order of the names must follow them.
  static const char* const kNames[kCategories] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};
  const size_t nType = static_cast<size_t>(numTypes());
  std::vector<std::vector<std::string>> in[kCategories];
  for (int i = 0; i < kCategories; ++i) {
    parts_[i]->getTextOutput(in[i]);
    if (in[i].size() != nType) throw std::runtime_error("inTextOutput[i].size() != nType");
  }
  // The pair rows appear whenever a paired read was counted, also when none was first of pair.
  const bool pairs = parts_[kPair]->numReads() > 0;
  // With nothing counted at all the unpaired row is still written, so the table has a row of zeros
  // instead of none.
  const bool unpaired = parts_[kUnpaired]->numReads() > 0 || !pairs;
  lines.assign(nType, {});
  for (size_t t = 0; t < nType; ++t) {
    if (pairs) {
      for (int c : {kFirstOfPair, kSecondOfPair, kPair}) {
        for (const std::string& l : in[c][t]) lines[t].push_back(std::string(kNames[c]) + "\t" + l);
      }
    }
    if (unpaired) {
      for (const std::string& l : in[kUnpaired][t]) lines[t].push_back(std::string(kNames[kUnpaired]) + "\t" + l);
    }
  }
}

// The member templates are defined in this source file, so this instantiation provides their code
// to other translation units; another metric type would need its own line.
template class MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>;
