// Genotyper SNPs: the likelihood tables, the per-window accumulation of base evidence and the
// SNP site call.
#include <algorithm>
#include <array>
#include <cmath>

#include "algo/vcall/annotation.h"
#include "algo/vcall/genotyper.h"
#include "readdata/read.h"

namespace {

// Chance that the sequenced fragment carries another base than the genome (diploid model only).
constexpr double kFragmentError = 1e-4;

// P(read shows b | fragment base s, quality q). Below quality 2 a base says nothing, which keeps
// every table value finite.
double readError(int q) { return std::min(std::pow(10.0, -q / 10.0), 0.75); }

}  // namespace

int GenotyperTables::baseCode(char c) {
  switch (c) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return 4;
  }
}

int GenotyperTables::strideOf(int ploidy) {
  // An odd genotype count gets one padding slot: ploidy 4 has 35 genotypes and a stride of 36,
  // while ploidy 2 has 10 and needs none.
  int64_t n = GenotypeIndex::count(ploidy, 4);
  return static_cast<int>(n + (n & 1));
}

// Must finish before engines look anything up: it replaces the tables in place, so pointers
// returned earlier by single() or pair() no longer hold.
void GenotyperTables::build(int p) {
  ploidy = p;
  stride = strideOf(p);
  // Copies of each base in each genotype, in genotype order.
  std::vector<std::array<int, 4>>& counts = genotypeCounts;
  counts.clear();
  for (GenotypeIndex gi(3, p); gi.index >= 0; gi.next()) counts.push_back({gi.counts[0], gi.counts[1], gi.counts[2], gi.counts[3]});
  // For other ploidies the fragment error is 0, mutate becomes the identity and given[t] below is
  // just the read error term.
  const double fragment = p == 2 ? kFragmentError : 0;
  double mutate[4][4];  // P(s | t)
  for (int t = 0; t < 4; ++t) {
    for (int s = 0; s < 4; ++s) mutate[t][s] = s == t ? 1 - fragment : fragment / 3;
  }
  for (int q = 0; q < 256; ++q) {
    // Quality 20 gives e = 0.01, so 0.99 for the matching base and 0.0033 for each other one.
    // Quality 0 is capped at 0.75, which makes all four 0.25 and favours no genotype.
    const double e = readError(q);
    for (int b = 0; b < 4; ++b) {
      for (int s = 0; s < 4; ++s) readErr_[q][b][s] = b == s ? 1 - e : e / 3;
    }
  }
  log10Ploidy_ = std::log10(static_cast<double>(p));
  singles.assign(static_cast<size_t>(256) * 4 * stride, 0.0);
  for (int q = 0; q < 256; ++q) {
    for (int b = 0; b < 4; ++b) {
      double given[4];
      for (int t = 0; t < 4; ++t) {
        given[t] = 0;
        for (int s = 0; s < 4; ++s) given[t] += mutate[t][s] * readErr_[q][b][s];
      }
      fillGenotypes(&singles[(static_cast<size_t>(q) * 4 + b) * stride], given);
    }
  }
  // Dropped before the ploidy test, so that hasPairs() is false after a build for another ploidy
  // and no row of an earlier build survives.
  pairs_.reset();
  if (p != 2) return;
  pairs_ = std::make_unique<PairRows>();
  pairs_->values.reset(new double[static_cast<size_t>(256) * 256 * 16 * stride]);
}

// A genotype's probability is the mean of given[t] over its copies; the division by ploidy is done
// in log space. A Q20 A under genotype AC gives about (0.990 + 0.003) / 2, or -0.304. The padding
// slot is not written: singles hold 0 there, and the pair table, being diploid, has none.
void GenotyperTables::fillGenotypes(double* out, const double* given) const {  // given[t] = P(observations | t)
  for (size_t g = 0; g < genotypeCounts.size(); ++g) {
    double sum = 0;
    for (int t = 0; t < 4; ++t) sum += genotypeCounts[g][t] * given[t];
    out[g] = std::log10(sum) - log10Ploidy_;
  }
}

// Threads asking for the same q1 wait in call_once until the row is complete; other rows can be
// filled meanwhile, since they share no memory with it.
void GenotyperTables::makePairRow(int q1) const {
  std::call_once(pairs_->once[q1], [this, q1] {
    // Both mates read one fragment base s: P(b1, b2 | t) = sum over s of P(s | t) P(b1 | s) P(b2 | s),
    // which with the even spread of P(s | t) is a direct term plus a shared one. The product is
    // the same in either mate's order, so a row and its mirror agree to the bit.
    const double same = 1 - kFragmentError - kFragmentError / 3, spread = kFragmentError / 3;
    double* row = &pairs_->values[static_cast<size_t>(q1) * 256 * 16 * stride];
    for (int q2 = 0; q2 < 256; ++q2) {
      for (int b1 = 0; b1 < 4; ++b1) {
        for (int b2 = 0; b2 < 4; ++b2) {
          double both[4], shared = 0;
          for (int s = 0; s < 4; ++s) {
            // Quality 0 contributes a factor of 1 instead of the 0.25 stored in readErr_, so the
            // row equals the other mate's single vector up to rounding.
            both[s] = (q1 == 0 ? 1 : readErr_[q1][b1][s]) * (q2 == 0 ? 1 : readErr_[q2][b2][s]);
            shared += both[s];
          }
          double given[4];
          // shared already contains both[t] once at the spread rate, which is why same has one
          // spread taken off.
          for (int t = 0; t < 4; ++t) given[t] = same * both[t] + spread * shared;
          fillGenotypes(row + ((static_cast<size_t>(q2) * 4 + b1) * 4 + b2) * stride, given);
        }
      }
    }
    // Set after the last value is written. The release pairs with the acquire load in pair(), so a
    // thread that sees the flag also sees the whole row without entering call_once.
    pairs_->made[q1].store(true, std::memory_order_release);
  });
}

// Comes before collectIndels() and the accumulate calls. collectIndels() borrows depth and
// deletions as its own counters and zeroes them when done, so it has to run before accumulation,
// not after.
void Genotyper::Engine::prepareWindow(uint32_t start, uint32_t end) {
  winStart = start;
  winLen = end - start;
  // Grows to the longest window and is reused; only the part in use is cleared.
  const size_t n = static_cast<size_t>(numSamples) * winLen * stride;
  if (acc.size() < n) acc.resize(n);
  std::fill(acc.begin(), acc.begin() + n, 0.0);
  depth.assign(winLen, 0);
  deletions.assign(winLen, 0);
  for (std::vector<uint8_t>* v : {&codeA, &qualA, &kindA, &codeB, &qualB, &kindB}) {
    // The scratch is not cleared here: observe() resets kind over the range it reports, and code
    // and quality are read only where kind is 1.
    if (v->size() < winLen) v->resize(winLen);
  }
}

namespace {

inline void addVector(double* sum, const double* v, int stride) {
  // Stride 10 is the diploid case, written out in full; the loop serves other ploidies and also
  // adds the zero padding slot.
  if (stride == 10) {
    sum[0] += v[0]; sum[1] += v[1]; sum[2] += v[2]; sum[3] += v[3]; sum[4] += v[4];
    sum[5] += v[5]; sum[6] += v[6]; sum[7] += v[7]; sum[8] += v[8]; sum[9] += v[9];
    return;
  }
  for (int i = 0; i < stride; ++i) sum[i] += v[i];
}

}  // namespace

// Fills obs[p - winStart] for the read's fragment-limited part of the window; returns the
// range [lo, hi) touched (lo >= hi when none).
static void observe(const Read* read, uint32_t winStart, uint32_t winEnd, std::vector<uint8_t>& code,
                    std::vector<uint8_t>& qual, std::vector<uint8_t>& kind, uint32_t& lo, uint32_t& hi) {
  lo = winStart;
  hi = winEnd;
  clipWindowToFragment(*read, lo, hi);
  if (lo >= hi) return;
  const char* bases = read->bases();
  const uint8_t* quals = read->quals();
  AlignmentIterator it;
  read->initAlignmentIterator(it, lo, hi, kAlignKindMatch | kAlignKindDelete);
  // Clears what an earlier pair left, so positions that no match or deletion block covers stay at
  // kind 0.
  for (uint32_t p = lo; p < hi; ++p) kind[p - winStart] = 0;
  while (read->nextAlignmentBlock(it)) {
    if (it.opKind == kAlignKindDelete) {
      for (uint32_t p = it.blockStart; p < it.refPos; ++p) kind[p - winStart] = 2;
      continue;
    }
    for (uint32_t p = it.blockStart, o = it.blockReadStart; p < it.refPos; ++p, ++o) {
      const size_t i = p - winStart;
      kind[i] = 1;
      if (static_cast<int32_t>(o) < read->length && bases) {
        code[i] = static_cast<uint8_t>(GenotyperTables::baseCode(bases[o]));
        // A base is trusted no more than its read's placement: quality 37 in a read of mapping
        // quality 30 counts as 30.
        qual[i] = std::min(read->mapq, quals ? quals[o] : static_cast<uint8_t>(0));
      } else {
        // Kind stays 1, so the position still counts towards depth, but code 4 keeps it out of the
        // likelihoods.
        code[i] = 4;
        qual[i] = 0;
      }
    }
  }
}

void Genotyper::Engine::accumulateRead(const Read* read, int sample) {
  if (sample < 0) return;
  uint32_t lo = winStart, hi = winStart + winLen;
  clipWindowToFragment(*read, lo, hi);
  if (lo >= hi) return;
  const char* bases = read->bases();
  const uint8_t* quals = read->quals();
  AlignmentIterator it;
  read->initAlignmentIterator(it, lo, hi, kAlignKindMatch | kAlignKindDelete);
  while (read->nextAlignmentBlock(it)) {
    if (it.opKind == kAlignKindDelete) {
      for (uint32_t p = it.blockStart; p < it.refPos; ++p) {
        const char r = refAt(p);
        if (r != 'N' && r != 'n') ++deletions[p - winStart];
      }
      continue;
    }
    for (uint32_t p = it.blockStart, o = it.blockReadStart; p < it.refPos; ++p, ++o) {
      const char r = refAt(p);
      if (r == 'N' || r == 'n') continue;
      // Counted before the base and quality tests, so depth includes bases that add nothing to the
      // sums.
      ++depth[p - winStart];
      if (static_cast<int32_t>(o) >= read->length) continue;
      const int b = GenotyperTables::baseCode(bases[o]);
      const int q = std::min<int>(read->mapq, quals[o]);
      if (b < 4 && q >= minBaseQual) addVector(sums(sample, p), tables->single(q, b), stride);
    }
  }
}

void Genotyper::Engine::accumulatePair(const Read* a, const Read* b, int sample) {
  if (sample < 0) return;
  const uint32_t winEnd = winStart + winLen;
  uint32_t loA, hiA, loB, hiB;
  observe(a, winStart, winEnd, codeA, qualA, kindA, loA, hiA);
  observe(b, winStart, winEnd, codeB, qualB, kindB, loB, hiB);
  if (loA >= hiA && loB >= hiB) return;
  // The walk spans both mates' ranges and any gap between them; a mate with an empty range must
  // not widen it.
  const uint32_t lo = loA >= hiA ? loB : loB >= hiB ? loA : std::min(loA, loB);
  const uint32_t hi = loA >= hiA ? hiB : loB >= hiB ? hiA : std::max(hiA, hiB);
  for (uint32_t p = lo; p < hi; ++p) {
    const size_t i = p - winStart;
    // The range test is needed because kindA outside [loA, hiA) still holds values of earlier
    // pairs.
    const uint8_t ka = p >= loA && p < hiA ? kindA[i] : 0;
    const uint8_t kb = p >= loB && p < hiB ? kindB[i] : 0;
    const char r = refAt(p);
    if (r == 'N' || r == 'n') continue;
    deletions[i] += (ka == 2) + (kb == 2);
    if (ka == 1 && kb == 1) {
      depth[i] += 2;
      // A mate below the threshold is passed as quality 0, so the look-up uses the other mate
      // alone.
      const int qa = qualA[i] >= minBaseQual ? qualA[i] : 0;
      const int qb = qualB[i] >= minBaseQual ? qualB[i] : 0;
      if (codeA[i] < 4 && codeB[i] < 4) {
        // Needs the diploid tables, as pair() reads the mate table that build() makes for ploidy 2
        // only. Mates share fragment errors, so agreement counts for less than two independent
        // reads: two Q30 A's under CC score about -4.48, where adding two single vectors would
        // give -6.87.
        addVector(sums(sample, p), tables->pair(qa, qb, codeA[i], codeB[i]), stride);
      } else if (codeA[i] < 4) {
        if (qualA[i] >= minBaseQual) addVector(sums(sample, p), tables->single(qualA[i], codeA[i]), stride);
      } else if (codeB[i] < 4) {
        if (qualB[i] >= minBaseQual) addVector(sums(sample, p), tables->single(qualB[i], codeB[i]), stride);
      }
      continue;
    }
    for (int m = 0; m < 2; ++m) {
      const uint8_t k = m == 0 ? ka : kb;
      if (k != 1) continue;
      ++depth[i];
      const uint8_t c = m == 0 ? codeA[i] : codeB[i];
      const uint8_t q = m == 0 ? qualA[i] : qualB[i];
      if (c < 4 && q >= minBaseQual) addVector(sums(sample, p), tables->single(q, c), stride);
    }
  }
}

bool Genotyper::Engine::callSnp(uint32_t p, std::list<Read*>* reads, const AllelePairs* givenAlleles) {
  const int r = GenotyperTables::baseCode(refAt(p));
  // IUPAC codes in the reference have no genotype to compare with.
  if (r >= 4) return false;
  const int numGenotypes = static_cast<int>(GenotypeIndex::count(ploidy, 4));
  const std::vector<std::array<int, 4>>& counts = tables->genotypeCounts;
  alts.clear();
  // ALT bases any sample proposes, listed in base order so that the record does not
  // depend on the order in which the inputs were given.
  bool haveAlt[4] = {false, false, false, false};
  normalisers.assign(numSamples, 0);
  hasData.assign(numSamples, 0);
  bool anyData = false;
  for (int s = 0; s < numSamples; ++s) {
    const double* v = sums(s, p);
    bool data = false;
    // prepareWindow() left zeros, so a nonzero entry shows that this sample had usable bases here.
    for (int g = 0; g < numGenotypes && !data; ++g) data = v[g] != 0;
    if (!data) continue;
    hasData[s] = 1;
    anyData = true;
    if (givenAlleles) continue;
    int best;
    // Starts from homozygous reference, and the strict comparison below lets it win ties. For G
    // (2) the index is 2 * 3 / 2 + 2 = 5, which is GG in the order AA, AC, CC, AG, CG, GG.
    if (ploidy == 2) best = r * (r + 1) / 2 + r;
    else if (ploidy == 1) best = r;
    else best = 0;
    for (int g = 0; g < numGenotypes; ++g) {
      if (v[g] > v[best]) best = g;
    }
    normalisers[s] = v[best];
    for (int b = 0; b < 4; ++b) {
      // The sample's best genotype alone proposes ALTs: with reference A and best genotype CG,
      // both C and G are added.
      if (b != r && counts[best][b] > 0) haveAlt[b] = true;
    }
  }
  if (givenAlleles) {
    for (const auto& pr : *givenAlleles) {
      int c = GenotyperTables::baseCode(pr.second.bases[0]);
      alts.push_back(Allele(&altBases[c], 1));
    }
  } else {
    for (int b = 0; b < 4; ++b) {
      if (haveAlt[b]) alts.push_back(Allele(&altBases[b], 1));
    }
  }
  const Allele ref(&refBuf[p - refStart], 1);
  if (alts.empty() && emitMode == kEmitVariant) return false;
  if (!anyData) {
    if (emitMode != kEmitAll) return false;
    emitWithoutLikelihoods(p, ref, alts, reads);
    return true;
  }
  // The likelihoods need at least one ALT, so a site without one gets a placeholder: C if the
  // reference is A, otherwise A.
  if (alts.empty()) alts.push_back(Allele(&altBases[r == 0 ? 1 : 0], 1));

  const int numAlts = static_cast<int>(alts.size());
  int codes[5];
  codes[0] = r;
  for (int a = 0; a < numAlts; ++a) codes[a + 1] = GenotyperTables::baseCode(alts[a].bases[0]);
  GenotypeIndex baseIndex(3, ploidy);
  for (int s = 0; s < numSamples; ++s) {
    std::vector<double>& out = gls[s].log10Likelihoods;
    // gls is reused from site to site; a sample without data must be left with an empty vector,
    // not the previous site's values.
    out.clear();
    if (!hasData[s]) continue;
    const double* v = sums(s, p);
    // Maps genotypes over REF and the ALTs to the four-base order of the sums. With REF G and ALT
    // A, 0/0 reads index 5 (GG), 0/1 index 3 (AG) and 1/1 index 0 (AA).
    for (GenotypeIndex gi(numAlts, ploidy); gi.index >= 0; gi.next()) {
      int idx;
      if (ploidy == 2) {
        int x = -1, y = -1;
        for (int a = 0; a <= numAlts; ++a) {
          for (int k = 0; k < gi.counts[a]; ++k) (x < 0 ? x : y) = codes[a];
        }
        const int lo = std::min(x, y), hi = std::max(x, y);
        idx = hi * (hi + 1) / 2 + lo;
      } else if (ploidy == 1) {
        idx = 0;
        for (int a = 0; a <= numAlts; ++a) {
          if (gi.counts[a] > 0) idx = codes[a];
        }
      } else {
        int bc[4] = {0, 0, 0, 0};
        for (int a = 0; a <= numAlts; ++a) bc[codes[a]] += gi.counts[a];
        for (int b = 0; b < 4; ++b) baseIndex.set(b, bc[b]);
        baseIndex.recalc();
        idx = baseIndex.index;
      }
      out.push_back(v[idx]);
    }
    double m = normalisers[s];
    // Without given alleles the best four-base genotype is always among those listed, since its
    // bases are REF or became ALTs. Given alleles may leave it out, so the maximum is taken over
    // the listed ones to keep the best at 0.
    if (givenAlleles) m = *std::max_element(out.begin(), out.end());
    // Rounds to whole Phred units: a difference of -3.04 becomes 30 and is stored as -3.0.
    for (double& x : out) x = std::round(-10.0 * (x - m)) * -0.1;
  }
  double qual = 0;
  if (calcAlleleFrequency(alts, gls, qual, emitMode, true, callConf, emitConf) == 0) return false;
  // The two null arguments are where callIndel() passes its read clips and score matrix; a SNP
  // call has neither.
  emitVariant(p, ref, alts, &gls, reads, nullptr, nullptr, qual);
  return true;
}
