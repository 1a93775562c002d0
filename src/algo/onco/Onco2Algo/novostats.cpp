// The statistics of DOzoduduvoduNovo: haplotype selection, tumour/normal likelihood sums and
// fractions per position, high-confidence read counts, Fisher p-values, and the region step that
// selects and filters the records.
#include <algorithm>
#include <boost/math/distributions/hypergeometric.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#include "algo/onco/Onco2Algo/novo.h"
#include "base/log10.h"
#include "base/strictparse.h"
#include "readdata/read.h"

namespace {

// Reduces rows of log10 likelihoods, reference in column 0, to the counts, fractions and sums that
// decide a record's fate. calcTNInfo and calcAltRefCnt work per position on one shared matrix, and
// in modes 1-4 the former may rewrite column 0, so it has to run before the latter.
// finishNovoRegion needs no clips: it takes the collected numbers of a whole region, drops records
// first, then derives event counts from the survivors and applies the class thresholds.
constexpr double kLog10Two = 0.3010299956639812;
// Smallest log10 difference at which a clip counts as favouring one allele, a likelihood ratio of
// about 1.26. Clips below it enter no count and no depth, though they still add to the likelihood
// sums.
constexpr double kDecisive = 0.1;

// Defaults per key, in the order snv:, indel:, snv:chrx:, indel:chrx:.
constexpr double kSynDefaults[kSynKeyCount][4] = {
    {16.8, 20.55, 12.3, 20.3},   {0.055, 0.045, 0.06, 0.0},  {0.45, 2.95, 4.2, 4.2},    {6.95, 11.95, 9.7, 9.7},
    {0.0075, 0.01, 0.05, 0.05},  {0.0075, 0.0075, 0.05, 0.05}, {0.0, 0.0, 40.0, 40.0},  {0.01, 0.02, 0.03, 0.03},
    {1.5, 1.5, 1.5, 1.5},        {0.5, 0.5, 0.5, 0.5},       {12.5, 17.0, 7.5, 0.0},    {2.5, 7.5, 2.5, 4.5},
    {1.5, 2.5, 1.5, 1.5},        {0.5, 3.5, 0.5, 0.5},
};

// Every bit of the mask must be set, not just one of them.
bool takesPart(uint32_t status, uint32_t mask) { return (status & mask) == mask; }

}  // namespace

void printNovoClipRow(const ReadClip& c, char sample, const double* row, size_t cols, const char* prefix) {
  fprintf(stderr, "%s%s\t%u\t%d\t%s\t%c\n", prefix, c.read->name, c.refStart + 1,
          static_cast<int>(c.readEnd - c.readStart), c.read->cigarString().c_str(), sample);
  for (size_t a = 0; a < cols; ++a) fprintf(stderr, "\t%f", row[a]);
  fputc('\n', stderr);
}

const char* const SynTables::kPrefixes[4] = {"snv:", "indel:", "snv:chrx:", "indel:chrx:"};
const char* const SynTables::kKeys[kSynKeyCount] = {
    "syn_min_tlod_lowmq",
    "syn_min_taf_lowmq",
    "syn_min_nlodf_lowmq",
    "syn_min_nlod_lowmq_db",
    "syn_max_pv",
    "syn_max_pv2",
    "syn_alt_in_normal_qss",
    "syn_alt_in_normal_nafhc_lowmq",
    "syn_alt_in_normal_nhc_lowmq",
    "syn_cluster_ecnt",
    "syn_cluster_min_ed",
    "syn_homologuous_ecnt",
    "syn_multievents_alt_in_normal_ecnt",
    "syn_multievents_alt_in_normal_nhc_lowmq",
};

SynTables::SynTables() {
  // The defaults are laid out by key and then class, the opposite of value, so the indices swap:
  // value[kSynIndel][kSynMinTlodLowmq] becomes 20.55.
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < kSynKeyCount; ++k) value[c][k] = kSynDefaults[k][c];
}

const std::vector<std::string>& SynTables::optionNames() {
  // Built once on first use. The nesting, class outside and key inside, fixes the index that set()
  // takes apart again.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const char* prefix : kPrefixes)
      for (const char* key : kKeys) v.push_back(std::string(prefix) + key);
    return v;
  }();
  return names;
}

bool SynTables::set(std::string_view caller, const std::string& option, const char* text) {
  const std::vector<std::string>& names = optionNames();
  auto it = std::find(names.begin(), names.end(), option);
  if (it == names.end()) return false;
  const size_t i = static_cast<size_t>(it - names.begin());
  // With 14 keys per class, index 15 is class 1, key 1: "indel:syn_min_taf_lowmq". Reordering the
  // prefixes, the keys or either enum alone would send values to the wrong cell.
  value[i / kSynKeyCount][i % kSynKeyCount] = strictparse::option_real(caller, option, text);
  return true;
}

// Only lengths are compared, so a multi-base substitution such as AC to GT also falls in the SNV
// class.
int synClassOf(const std::string& contig, const Allele& ref, const Allele& alt) {
  const bool chrX = contig == "X" || contig == "x" || contig == "chrX" || contig == "chrx";
  const bool snv = ref.length == alt.length;
  return chrX ? (snv ? kSynSnvChrX : kSynIndelChrX) : (snv ? kSynSnv : kSynIndel);
}

// Lets one object serve many positions: the sums must start at 0 because calcTNInfo adds to them
// clip by clip. The likelihood vectors have one more slot than the counts, for the reference.
void TNInfo::reset(size_t nAlt) {
  besti = bestj = -1;
  af.assign(nAlt, 0.0);
  refCount.assign(nAlt, 0);
  altCount.assign(nAlt, 0);
  tumorGL.assign(nAlt + 1, 0.0);
  normalGL.assign(nAlt + 1, 0.0);
  normalGLF.assign(nAlt + 1, 0.0);
}

// Works as a greedy cover of the reads. Each read supports every haplotype within 1e-6 of its best
// value; taking a haplotype claims its reads, and the support of the others drops to the reads
// still unclaimed.
void selectHaplotypes(size_t R, size_t H, const double* L, std::vector<uint32_t>& selected, int32_t minSupport) {
  selected.assign(H, 0);
  if (H == 0) return;
  // Below 1 the greedy step would select haplotypes without support, for ever.
  const int64_t need = std::max<int32_t>(minSupport, 1);
  std::vector<int64_t> support(H, 0), unique(H, 0);
  // The near-best haplotypes of read r are nearList[nearOffset[r]] up to, but not including,
  // nearList[nearOffset[r + 1]]. The offset is stored before the NaN test, so a dropped read gets
  // an empty span.
  std::vector<uint32_t> nearOffset(R + 1, 0), nearList;
  std::vector<std::vector<uint32_t>> readsOf(H);
  for (size_t r = 0; r < R; ++r) {
    const double* row = L + r * H;
    nearOffset[r] = static_cast<uint32_t>(nearList.size());
    if (std::isnan(row[0])) continue;
    size_t b = 0;
    for (size_t h = 1; h < H; ++h) {
      if (row[h] > row[b]) b = h;
    }
    const double m = row[b];
    size_t count = 0;
    for (size_t h = 0; h < H; ++h) {
      if (!(row[h] > m - 1e-6)) continue;
      nearList.push_back(static_cast<uint32_t>(h));
      readsOf[h].push_back(static_cast<uint32_t>(r));
      ++support[h];
      ++count;
    }
    // A read tied between two haplotypes adds to the support of both and is unique to neither.
    if (count == 1) ++unique[b];
  }
  nearOffset[R] = static_cast<uint32_t>(nearList.size());
  std::vector<uint8_t> claimed(R, 0);
  auto take = [&](size_t h) {
    selected[h] = 1;
    for (uint32_t r : readsOf[h]) {
      if (claimed[r]) continue;
      claimed[r] = 1;
      for (uint32_t k = nearOffset[r]; k < nearOffset[r + 1]; ++k) {
        // Claiming a read lowers each unselected haplotype it also supports by one. If A and B
        // have 5 and 4 reads and share 3, taking A leaves B with 1.
        if (!selected[nearList[k]]) --support[nearList[k]];
      }
    }
  };
  // The unique counts do not change while haplotypes are taken, so this pass selects the same set
  // in any order.
  for (size_t h = 0; h < H; ++h) {
    if (unique[h] >= need) take(h);
  }
  for (;;) {
    size_t best = H;
    for (size_t h = 0; h < H; ++h) {
      if (selected[h] || support[h] <= 0) continue;
      // The strict comparison gives ties to the lowest haplotype index, which keeps the result
      // reproducible.
      if (best == H || support[h] > support[best]) best = h;
    }
    // Each round selects one more haplotype, so the loop runs at most H times before no candidate
    // is left or the best one falls short.
    if (best == H || need > support[best]) break;
    take(best);
  }
}

// Runs in dependent passes: the normal's genotype, the optional rewrite of column 0, the tumour
// counts and fractions, and last the likelihood sums, which use both the rewritten column and the
// fractions.
void calcTNInfo(const NovoSiteView& s, uint32_t mask, TNInfo& info, int32_t debug) {
  const size_t cols = s.cols, n = cols - 1, R = s.clips->size();
  const std::vector<uint32_t>& status = *s.clipstatus;
  const std::vector<int32_t>& sample = *s.sample;
  info.reset(n);
  // Normal genotypes over the upper triangle of the allele pairs.
  std::vector<double> G(cols * cols, 0.0);
  for (size_t c = 0; c < R; ++c) {
    if (!takesPart(status[c], mask) || sample[c] == s.tumorIndex) continue;
    const double* row = s.rows + c * cols;
    for (size_t i = 0; i < cols; ++i)
      for (size_t j = i; j < cols; ++j) G[i * cols + j] += log10AddApprox(row[i] - kLog10Two, row[j] - kLog10Two);
  }
  int besti = 0, bestj = 0;
  // Starting at homozygous reference with a strict comparison lets it win ties. With no normal
  // clips all sums are 0, the genotype stays 0/0 and no row is rewritten.
  double bestL = G[0];
  for (size_t i = 0; i < cols; ++i) {
    for (size_t j = i; j < cols; ++j) {
      if (G[i * cols + j] > bestL) {
        bestL = G[i * cols + j];
        besti = static_cast<int>(i);
        bestj = static_cast<int>(j);
      }
    }
  }
  info.besti = besti;
  info.bestj = bestj;
  const bool trace = (debug & 0x100) != 0;
  if (trace) fprintf(stderr, "besti=%d bestj=%d bestL=%f\n", besti, bestj, bestL);

  // Against a germline genotype of the normal, every read is compared with that genotype.
  if (s.mode >= 1 && s.mode <= 4 && (besti != 0 || bestj != 0)) {
    for (size_t c = 0; c < R; ++c) {
      if (!takesPart(status[c], mask)) continue;
      double* row = s.rows + c * cols;
      // The change stays in the shared matrix after the return. For a normal of 1/1, column 0
      // becomes equal to column 1, so no tumour clip is decisive for allele 1; for 0/1 it becomes
      // the average likelihood of the two.
      row[0] = besti == bestj ? row[besti] : log10AddApprox(row[besti] - kLog10Two, row[bestj] - kLog10Two);
    }
  }
  for (size_t c = 0; c < R; ++c) {
    if (!takesPart(status[c], mask) || sample[c] != s.tumorIndex) continue;
    const double* row = s.rows + c * cols;
    for (size_t a = 1; a < cols; ++a) {
      // Written as a negated test so that a NaN difference is skipped too. Values of -3.00 and
      // -3.05 differ by 0.05 and count for neither side.
      if (!(std::fabs(row[0] - row[a]) >= kDecisive)) continue;
      if (row[0] > row[a]) {
        ++info.refCount[a - 1];
      } else {
        ++info.altCount[a - 1];
      }
    }
  }
  for (size_t a = 0; a < n; ++a) {
    const int32_t sum = info.refCount[a] + info.altCount[a];
    // Undecided clips are left out of the denominator: 6 clips for the allele and 14 for the
    // reference give 0.3.
    if (sum > 0) info.af[a] = static_cast<double>(info.altCount[a]) / sum;
  }
  for (size_t c = 0; c < R; ++c) {
    if (!takesPart(status[c], mask)) continue;
    const double* row = s.rows + c * cols;
    const double base = row[0];
    if (sample[c] != s.tumorIndex) {
      const bool mapped = (*s.clips)[c].read->mapq != 0;
      info.normalGLF[0] += base;
      if (mapped) info.normalGL[0] += base;
      for (size_t a = 1; a < cols; ++a) {
        // The normal is tested at the tumour's fraction but not below the floor: with the default
        // 0.2, a fraction of 0.05 is raised to 0.2 and one of 0.35 is kept. normalGL below assumes
        // an even mix instead and leaves out clips with MAPQ 0.
        const double f = std::max(info.af[a - 1], s.normalAfFloor);
        info.normalGLF[a] += log10AddApprox(log10(f) + row[a], log10(1 - f) + base);
        if (mapped) info.normalGL[a] += log10AddApprox(row[a], base) - kLog10Two;
      }
    } else {
      info.tumorGL[0] += base;
      for (size_t a = 1; a < cols; ++a) {
        const double f = std::max(info.af[a - 1], s.tumorAfFloor);
        info.tumorGL[a] += log10AddApprox(log10(f) + row[a], log10(1 - f) + base);
      }
    }
  }
  if (trace) {
    fprintf(stderr, "Calculated allelic fraction :");
    for (double v : info.af) fprintf(stderr, "\t%.6f", v);
    for (auto [title, values] : {std::make_pair("tumorGLs", &info.tumorGL), std::make_pair("normalGLs", &info.normalGL),
                                 std::make_pair("normalGLFs", &info.normalGLF)}) {
      fprintf(stderr, "\nCalculated %s :", title);
      for (double v : *values) fprintf(stderr, "\t%.6f", v);
    }
    fputc('\n', stderr);
  }
}

// Two passes over the tumour clips: the first derives a significance limit from those supporting
// the allele, the second counts against it. The normal is then measured with the same limit, so
// both samples' high-confidence counts are comparable.
void calcAltRefCnt(const NovoSiteView& s, uint32_t mask, int a, int32_t counts[6], int32_t debug) {
  const size_t cols = s.cols, R = s.clips->size();
  const std::vector<int32_t>& sample = *s.sample;
  const bool trace = (debug & 0x100) != 0;
  std::fill(counts, counts + 6, 0);
  auto diff = [&](size_t c) {
    const double* row = s.rows + c * cols;
    return row[a + 1] - row[0];
  };
  double sum = 0;
  int n = 0;
  for (size_t c = 0; c < R; ++c) {
    if (sample[c] != s.tumorIndex) continue;
    const double d = diff(c);
    if (d >= kDecisive) {
      sum += d;
      ++n;
    }
  }
  // Mean supporting difference times the factor, never below 0.1. Differences of 4, 3 and 0.5
  // average 2.5; with the default factor 0.5 the limit is 1.25, so the third clip is not
  // high-confidence.
  const double sig = std::max(n > 0 ? sum / n * s.sigFactor : 0.0, kDecisive);
  if (trace) fprintf(stderr, "call_alt_idx = %d sig_thresh = %f\n", a, sig);
  for (size_t c = 0; c < R; ++c) {
    if (sample[c] != s.tumorIndex) continue;
    const double d = diff(c);
    if (trace && std::fabs(d) >= kDecisive && d >= 0) {
      printNovoClipRow((*s.clips)[c], sample[c] == s.normalIndex ? 'N' : 'T', s.rows + c * cols, cols, "tumorAlt ");
    }
    if (!(std::fabs(d) >= sig)) continue;
    ++counts[d > 0 ? 0 : 1];
  }
  if (trace) fprintf(stderr, "high confidence tumor alt cnt = %d, depth = %d\n", counts[0], counts[0] + counts[1]);
  if (s.normalIndex < 0) return;
  for (size_t c = 0; c < R; ++c) {
    if (sample[c] == s.tumorIndex || !takesPart((*s.clipstatus)[c], mask)) continue;
    const double d = diff(c);
    if (!(std::fabs(d) >= kDecisive)) continue;
    if (d >= 0) {
      ++counts[2];
      if (trace) printNovoClipRow((*s.clips)[c], 'N', s.rows + c * cols, cols, "normalAlt ");
    } else {
      ++counts[3];
    }
    // A subset of the decisive counts just taken, since the limit is at least kDecisive.
    if (std::fabs(d) >= sig) ++counts[d > 0 ? 4 : 5];
  }
  if (trace) fprintf(stderr, "high confidence normal alt cnt = %d, depth = %d\n", counts[4], counts[4] + counts[5]);
}

// Sums the hypergeometric probabilities of k = x and all larger values the margins allow, up to x
// + min(a, y). For x = 3, a = 1, y = 1, b = 3 that is 16/70 + 1/70, about 0.243. An empty table
// gives 1, which counts as no evidence.
double fisherExactUpper(uint32_t a, uint32_t b, uint32_t x, uint32_t y) {
  const uint64_t N = uint64_t{a} + b + x + y;
  const uint64_t r = uint64_t{x} + a, n = uint64_t{x} + y;
  if (N == 0) return 1.0;
  const boost::math::hypergeometric_distribution<double> dist(r, n, N);
  double p = 0;
  const uint64_t last = uint64_t{x} + std::min(a, y);
  for (uint64_t k = x; k <= last; ++k) p += std::clamp(boost::math::pdf(dist, k), 0.0, 1.0);
  return p;
}

// The margins become odds a and b against the call, combined as (a + b) / (1 + a + b). A TLOD
// margin of 3 alone gives about 30; with an NLOD margin of 3 as well it is about 27. The ratio
// reaches 0 when the powers underflow, where a logarithm would be infinite.
double novoQual(double tlodMargin, double nlodMargin, bool hasNormal) {
  const double a = pow(10.0, -tlodMargin);
  double x = a / (a + 1);
  if (hasNormal) {
    const double b = pow(10.0, -nlodMargin);
    x = (a + b) / (a + 1 + b);
  }
  return x == 0 ? 10 * tlodMargin : -10 * log10(x);
}

void finishNovoRegion(std::list<VariantContext>& records, std::vector<NovoCallInfo>& infos,
                      const NovoRegionSettings& s) {
  const bool selecting = s.mode >= 2 && s.mode <= 4;
  auto pValues = [](NovoCallInfo& i) {
    i.pv = fisherExactUpper(i.tumorDepth, i.normalDepth, static_cast<uint32_t>(std::lround(i.tumorDepth * i.tumorFrac)),
                            static_cast<uint32_t>(std::lround(i.normalDepth * i.normalFrac)));
    i.pv2 = fisherExactUpper(i.tumorDepth, i.normalDepth, i.tumorHcAlt, i.normalHcAlt);
    i.pvLowmq = fisherExactUpper(i.tumorDepthLowmq, i.normalDepthLowmq,
                                 static_cast<uint32_t>(std::lround(i.tumorDepthLowmq * i.tumorFracLowmq)),
                                 static_cast<uint32_t>(std::lround(i.normalDepthLowmq * i.normalFracLowmq)));
    i.pvLowmq2 = fisherExactUpper(i.tumorDepthLowmq, i.normalDepthLowmq, i.tumorHcAltLowmq, i.normalHcAltLowmq);
  };
  if (selecting) {
    std::vector<NovoCallInfo> kept;
    auto rec = records.begin();
    for (NovoCallInfo& info : infos) {
      // Passing TLOD or fraction in either read set is enough: TLOD 3.5 with low-MAPQ TLOD 4.2,
      // and fractions 0.03 and 0.05, is not weak.
      bool weak = !(info.tlod >= 4.0 || info.tlodLowmq >= 4.0) || (info.tumorFrac < 0.04 && info.tumorFracLowmq < 0.04);
      if (s.hasNormal) {
        weak = weak || info.nlodf < 0.5 || info.nlodfLowmq < 0.5 || info.normalHcAlt > 2 || info.normalFrac > 0.05;
      }
      bool keep = !weak || s.hasGiven;
      if (keep && s.mode != 2 && s.hasNormal) {
        pValues(info);
        // Either of the two main p-values can drop the record; the low-MAPQ pair is written out
        // but not tested here.
        if ((info.pv > 0.2 || info.pv2 > 0.2) && !s.hasGiven) {
          keep = false;
        } else {
          rec->addInfoDouble("PV", info.pv);
          rec->addInfoDouble("PV2", info.pv2);
          rec->addInfoDouble("PVLOWMQ", info.pvLowmq);
          rec->addInfoDouble("PVLOWMQ2", info.pvLowmq2);
        }
      }
      if (keep) {
        // Names set during calling end here. In modes 2 and 3 nothing adds new ones, so each kept
        // record becomes PASS; mode 4 fills the set again below.
        info.filters.clear();
        kept.push_back(std::move(info));
        ++rec;
      } else {
        // erase returns the next record, so the iterator stays level with the info loop without a
        // further step.
        rec = records.erase(rec);
      }
    }
    infos.swap(kept);
  } else if (s.hasNormal) {
    auto rec = records.begin();
    for (NovoCallInfo& info : infos) {
      pValues(info);
      rec->addInfo("PV", "%.4f", info.pv);
      rec->addInfo("PV2", "%.4f", info.pv2);
      ++rec;
    }
  }

  // Taken after the selection, so dropped records do not count as events. Two alternatives at one
  // position count as two.
  const size_t n = records.size();
  if (n > 0) {
    std::vector<int64_t> pos;
    for (const VariantContext& r : records) pos.push_back(r.pos);
    const int64_t maxEd = n == 1 ? -1 : pos.back() - pos.front();
    auto rec = records.begin();
    for (size_t k = 0; k < n; ++k, ++rec) {
      NovoCallInfo& info = infos[k];
      info.ecnt = static_cast<int32_t>(n);
      rec->addInfoInt("ECNT", static_cast<int>(n));
      if (n == 1) {
        rec->addInfo("MIN_ED", ".");
        rec->addInfo("MAX_ED", ".");
        continue;
      }
      // Distance to the nearer neighbour in list order. Positions 100, 100 and 130 give 0, 0 and
      // 30, with 30 as the largest distance for all three. A lone record keeps minEd at 0.
      int64_t minEd = INT64_MAX;
      if (k > 0) minEd = pos[k] - pos[k - 1];
      if (k + 1 < n) minEd = std::min(minEd, pos[k + 1] - pos[k]);
      info.minEd = static_cast<int32_t>(minEd);
      info.maxEd = static_cast<int32_t>(maxEd);
      rec->addInfoInt("MIN_ED", info.minEd);
      rec->addInfoInt("MAX_ED", info.maxEd);
    }
  }

  if (s.mode == 4) {
    auto rec = records.begin();
    for (NovoCallInfo& info : infos) {
      const double* T = s.tables->value[synClassOf(rec->chrom, rec->ref, rec->alts.front())];
      // Advanced at once because the checks below leave the iteration early with continue; T stays
      // valid since it points into the tables.
      ++rec;
      auto filter = [&](const char* name) {
        info.filters.insert(name);
        return true;
      };
      if (T[kSynMinTlodLowmq] > info.tlodLowmq || T[kSynMinTafLowmq] > info.tumorFracLowmq) {
        filter("t_lod_fstar");
        continue;
      }
      if (s.hasNormal) {
        // A site flagged as germline risk swaps in another limit, but the value compared is the
        // low-MAPQ NLODF in both cases.
        const double nlodThreshold = info.germline ? T[kSynMinNlodLowmqDb] : T[kSynMinNlodfLowmq];
        if (nlodThreshold > info.nlodfLowmq || info.pv > T[kSynMaxPv] || info.pv2 > T[kSynMaxPv2]) {
          filter("germline_risk");
          continue;
        }
        const double hc = info.normalHcAltLowmq;
        // With the SNV defaults, 1 high-confidence clip at depth 40 exceeds 0.4 and qualifies; at
        // depth 120 it exceeds neither 1.2 nor 1.5. The lower bound of 1 keeps the product above 0
        // when the depth is 0.
        if (info.normalAltQsum > T[kSynAltInNormalQss] &&
            (hc > std::max(info.normalDepthLowmq, 1) * T[kSynAltInNormalNafhcLowmq] ||
             hc > T[kSynAltInNormalNhcLowmq])) {
          filter("alt_allele_in_normal");
          continue;
        }
      }
      const double e = info.ecnt;
      // A distance of 0 means a lone record or a shared position, and neither is a cluster. The
      // chain adds one name at most, so a clustered record is not also tested for the homologous
      // or multi-event case.
      if (e > T[kSynClusterEcnt] && info.minEd < T[kSynClusterMinEd] && info.minEd != 0) {
        filter("clustered_events");
      } else if (e >= T[kSynHomologuousEcnt]) {
        filter("homologous_mapping_event");
      } else if (s.hasNormal && e > T[kSynMultieventsAltInNormalEcnt] &&
                 info.normalHcAltLowmq > T[kSynMultieventsAltInNormalNhcLowmq]) {
        filter("multi_event_alt_allele_in_normal");
      }
    }
  }

  auto rec = records.begin();
  for (const NovoCallInfo& info : infos) {
    // With the earlier continues, mode 4 leaves at most one name per record; in modes 0 and 1 the
    // names come from the calling step and there may be several.
    for (const std::string& name : info.filters) rec->addFilter(name.c_str());
    if (info.filters.empty()) rec->addFilter("PASS");
    ++rec;
  }
}
