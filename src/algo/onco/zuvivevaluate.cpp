// The locus evaluation of ZUviv::Engine: statistics per allele, rejection tests, the choice of
// one allele per locus and its output.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/onco/zuvivengine.h"
#include "algo/onco/zuvivfiles.h"
#include "algo/onco/zuvivselect.h"
#include "readdata/read.h"
#include "readdata/vcfwriter.h"

namespace {
// Counts the elements that carry every bit of mask, not just one of them; a mask of 0 counts the
// whole pile.
uint64_t countMask(const std::vector<ZuvivPileupElement>& pile, uint32_t mask) {
  uint64_t n = 0;
  for (const auto& e : pile) n += (e.flags & mask) == mask;
  return n;
}

void printTen(const double* gl) {
  for (int g = 0; g < 10; ++g) fprintf(stderr, "%.6f ", gl[g]);
  fputc('\n', stderr);
}

// The per-element trace of a likelihood update.
void traceUpdate(const ZuvivPileupElement& e, int base, int count, const double* gl) {
  fprintf(stderr, "likelihood after update with base %c qual %d mapqual %d cnt %d\n", kBaseLetters[base], e.qual,
          e.read->mapq, count);
  printTen(gl);
}

// Picks the three genotypes that matter for reference r and allele a out of the ten-entry
// likelihood array. The outputs are plain copies, so the callers form their own LOD from them,
// with the sign they need.
void genotypeLods(const double* gl, int r, int a, double& homRef, double& het, double& homAlt) {
  homRef = gl[genotypeIndex(r, r)];
  het = gl[genotypeIndex(r, a)];
  homAlt = gl[genotypeIndex(a, a)];
}
}  // namespace

// The order matters beyond tidy output: the contamination step in evaluateAllele keeps the first
// alternate bases it meets, so this order makes those the ones with the highest quality.
void ZUviv::Engine::sortPileup(std::vector<ZuvivPileupElement>& pile) {
  std::stable_sort(pile.begin(), pile.end(), [](const ZuvivPileupElement& x, const ZuvivPileupElement& y) {
    if (x.qual != y.qual) return x.qual > y.qual;
    if (x.base != y.base) return x.base < y.base;
    return x.read->mapq > y.read->mapq;
  });
}

// Lists the elements that carry all bits of mask. The lines are formatted first and then sorted as
// text, so the listing comes out by read name and not in pile order; a line beyond 511 characters
// is cut by snprintf.
void ZUviv::Engine::debugPrintPileup(const std::vector<ZuvivPileupElement>& pile, uint32_t mask) {
  std::vector<std::string> out;
  char buf[512];
  for (const auto& e : pile) {
    if ((e.flags & mask) != mask) continue;
    snprintf(buf, sizeof buf, "%s %c %d %c\n", e.read->name, kBaseLetters[e.base], e.qual,
             (e.read->flag & 0x10) ? 'N' : 'P');
    out.emplace_back(buf);
  }
  std::sort(out.begin(), out.end());
  for (const auto& line : out) fputs(line.c_str(), stderr);
  fprintf(stderr, "Total cnt = %d\n", static_cast<int>(out.size()));
}

// Evaluates one locus from its two piles. The mates are resolved first, as every later count
// assumes one element per read name; then come the locus counts, the statistics and tests per
// allele, and the output of either all surviving alleles or a single chosen one. The piles are
// changed in place, so a second call on the same locus would not start from the same data.
void ZUviv::Engine::evaluateOne(size_t index) {
  const ZuvivTables& t = z->tables;
  const ZuvivLocus& locus = loci[index];
  const uint32_t k = prefix2[index];
  std::vector<ZuvivPileupElement>& T = tumorPiles[k];
  std::vector<ZuvivPileupElement>& N = normalPiles[k];
  const int r = t.baseCode[static_cast<uint8_t>(locus.refBase)];
  resolveOverlappingMates(T, z->detectPon, r, seenNames);
  // The normal prefers the mate with a non-reference base whatever the mode, so evidence for an
  // allele in the normal is not lost to a disagreeing mate. The tumour does so only with
  // detectPon.
  resolveOverlappingMates(N, true, r, seenNames);

  ZuvivLocusStats ls;
  // Zeroing every byte requires a plain data struct. Later code relies on the zeros: powers of 0
  // mean not yet computed, and the maximum mapping qualities start from 0.
  memset(&ls, 0, sizeof ls);
  // This is a copy, so the counters and site flags changed below stay local to this evaluation and
  // the entry in loci keeps its values.
  ls.locus = locus;
  ZuvivLocus& l = ls.locus;
  for (int a = 0; a < 4; ++a) {
    ls.alleles[a].status = locus.status[a];
    ls.alleles[a].tumor_f = locus.tumorFrac[a];
    ls.alleles[a].init_t_lod = locus.initLod[a];
  }
  // An element can count as both an insertion and a deletion read. A kept element without a base
  // at the locus counts as a deletion read, as does one flagged near a deletion.
  for (const auto& e : T) {
    if ((e.flags & (kPeNearIns | kPeKept)) == (kPeNearIns | kPeKept)) ++l.insReads;
    if ((e.flags & kPeKept) && (!(e.flags & kPeBase) || (e.flags & kPeNearDel))) ++l.delReads;
  }
  if (l.debugLevel & 1) {
    fprintf(stderr, "c tumor ins reads at %d\n", l.position);
    for (const auto& e : T)
      if ((e.flags & (kPeNearIns | kPeKept)) == (kPeNearIns | kPeKept)) debugPrintRead(stderr, e.read, contig.c_str());
    fprintf(stderr, "c tumor del reads at %d\n", l.position);
    for (const auto& e : T)
      if ((e.flags & kPeKept) && (!(e.flags & kPeBase) || (e.flags & kPeNearDel)))
        debugPrintRead(stderr, e.read, contig.c_str());
    // Each mask selects the elements printed under its title, so the listings follow the filters
    // used below; mask 0 shows the pile as it stands after the mates were resolved.
    static const struct {
      const char* title;
      bool tumor;
      uint32_t mask;
    } kListings[] = {
        {"c org tumor pileup at %d\n", true, 0},
        {"c noOverlapPileup tumor pileup at %d\n", true, 0x08},
        {"c qualityScoreFilteredPileup tumor pileup at %d\n", true, 0x98},
        {"c qualityScoreFilteredPileup normal pileup at %d\n", false, 0x98},
        {"c final tumor pileup at %d\n", true, 0xb8},
        {"c final normal pileup at %d\n", false, 0xb8},
        {"c finalPileupPositiveStrand tumor pileup at %d\n", true, 0xb2},
        {"c finalPileupNegativeStrand tumor pileup at %d\n", true, 0xb4},
        {"c finalPileupPositiveStrand normal pileup at %d\n", false, 0xb2},
        {"c finalPileupNegativeStrand normal pileup at %d\n", false, 0xb4},
    };
    for (const auto& k : kListings) {
      fprintf(stderr, k.title, l.position);
      debugPrintPileup(k.tumor ? T : N, k.mask);
    }
  }
  // These four are recounted from the resolved piles, so whatever the copied locus held in them is
  // dropped.
  l.tumorDepth = l.normalDepth = l.tumorQ20 = l.normalQ20 = 0;
  // Pass 0 is the normal and pass 1 the tumour; the references let one loop body fill either set
  // of counters.
  for (int pass = 0; pass < 2; ++pass) {
    const bool tumor = pass == 1;
    const auto& pile = tumor ? T : N;
    uint64_t& kept = tumor ? l.tumorKept : l.normalKept;
    uint64_t& qualPass = tumor ? l.tumorQualPass : l.normalQualPass;
    uint64_t& mapq0 = tumor ? l.tumorMapq0 : l.normalMapq0;
    uint64_t& finalCount = tumor ? l.tumorDepth : l.normalDepth;
    uint64_t& q20 = tumor ? l.tumorQ20 : l.normalQ20;
    uint64_t& good = tumor ? l.tumorGood : l.normalGood;
    (tumor ? l.tumorPileupSize : l.normalPileupSize) = pile.size();
    for (const auto& e : pile) {
      // The three masks are nested, 0x88 within 0x98 within 0xb8, so an element that fails one
      // test cannot pass a later one. An element that passes only the first raises kept and
      // nothing else.
      if ((e.flags & 0x88) != 0x88) continue;
      ++kept;
      if ((e.flags & 0x98) != 0x98) continue;
      ++qualPass;
      ++ls.total_reads;
      if (!(e.flags & kPeMapq)) {
        ++ls.map_Q0_reads;
        ++mapq0;
      }
      if (tumor) {
        // The tumour allele counts ask for the mapping quality flag and a base quality above the
        // minimum, while the normal counts below take every element that got this far. Weak
        // evidence in the normal therefore still counts against an allele.
        if ((e.flags & kPeMapq) && e.qual > kTumorAlleleMinQual) {
          ++ls.tumorAlleleTotal;
          ++ls.tumorAlleleCount[e.base];
          ls.tumorAlleleQsum[e.base] += e.qual;
        }
      } else {
        ++ls.normalAlleleTotal;
        ++ls.normalAlleleCount[e.base];
        ls.normalAlleleQsum[e.base] += e.qual;
      }
      if ((e.flags & 0xb8) != 0xb8) continue;
      ++finalCount;
      if (e.qual >= 20) ++q20;
      if (e.flags & kPeGoodRead) ++good;
    }
  }
  l.tumorFinal = l.tumorDepth;
  l.normalFinal = l.normalDepth;
  // Higher quality first, then lower base code, then higher mapping quality; stable, so that
  // equal elements keep the read order and the output does not depend on the sort.
  sortPileup(T);
  const uint64_t finalT = countMask(T, 0xb8);
  for (int a = 0; a < 4; ++a) {
    ZuvivAlleleStats& as = ls.alleles[a];
    as.altBase = kBaseLetters[a];
    // The fraction and LOD verdicts of the earlier stages are cleared because evaluateAllele
    // repeats both tests on the resolved pile. Any other status bit is final and skips the allele.
    as.status &= ~(kAlleleLowFraction | kAlleleLowLod);
    if (as.status != 0) continue;
    evaluateAllele(ls, a, T, N, finalT);
    if (as.status == 0) zuvivRejectionTests(filters, ls, as);
  }

  // A site known to dbSNP but not to COSMIC is treated as a likely germline variant, which raises
  // the normal depth asked for below from 8 to 19.
  const bool germline = (l.siteFlags & kSiteDbsnp) && !(l.siteFlags & kSiteCosmic);
  // In this mode each allele with status 0 gets its own call-stats row. No allele is chosen and no
  // VCF record is written.
  if (z->outAllAllele) {
    for (int a = 0; a < 4; ++a) {
      ZuvivAlleleStats& as = ls.alleles[a];
      if (as.status != 0) continue;
      if (l.debugLevel & 1) {
        fprintf(stderr, "candidate score = %.6f\n", as.init_t_lod);
        writeCallStats(stderr, l.position, ls, as);
      }
      if (!streams[kCallStats]) continue;
      // The powers belong to the locus, not to the allele, so they are computed for the first row
      // and reused. If both come out as 0 they are computed again with the same result.
      if (ls.tumor_power == 0 && ls.normal_power == 0) computePowers(ls);
      writeCallStats(streams[kCallStats], l.position, ls, as);
    }
    return;
  }
  if (l.debugLevel & 1)
    for (int a = 0; a < 4; ++a) {
      const ZuvivAlleleStats& as = ls.alleles[a];
      if (as.status != 0) continue;
      fprintf(stderr, "candidate score = %.6f\n", as.init_t_lod);
      writeCallStats(stderr, l.position, ls, as);
    }
  // A negative index means that no allele qualifies, and the locus then writes nothing. An allele
  // with failures is still written, as rejected, unless outOnlyPass is set.
  const int chosen = zuvivChooseAllele(ls, z->minTumorLod);
  if (chosen < 0) return;
  const ZuvivAlleleStats& as = ls.alleles[chosen];
  if (as.failures && z->outOnlyPass) return;
  // Must run before writeVcfRecord, whose call-stats row prints the powers.
  computePowers(ls);
  const bool noNormal = z->normalName.empty();
  // With 14 final tumour bases and 10 normal ones, a novel site is covered (10 >= 8) but a site
  // only in dbSNP is not (10 < 19). Without a normal sample the tumour depth alone decides.
  if (l.tumorFinal >= 14 && (noNormal || l.normalFinal >= (germline ? 19u : 8u))) l.siteFlags |= kSiteCovered;
  else l.siteFlags &= static_cast<uint8_t>(~kSiteCovered);
  writeVcfRecord(l.position, ls, as);
  if (l.debugLevel & 1) writeCallStats(stderr, l.position, ls, as);
}

// Works from the final depths, so evaluateOne must have set tumorFinal and normalFinal. Both
// normal powers are kept for output and the site type picks the one that counts. The total is a
// product: 0.9 for the tumour and 0.8 for the normal give 0.72; without a normal it is the tumour
// power alone.
void ZUviv::Engine::computePowers(ZuvivLocusStats& ls) {
  const ZuvivLocus& l = ls.locus;
  const bool germline = (l.siteFlags & kSiteDbsnp) && !(l.siteFlags & kSiteCosmic);
  ls.tumor_power = z->tumorPower.power(static_cast<int>(l.tumorFinal));
  ls.normal_power_nsp = z->normalPower.power(static_cast<int>(l.normalFinal));
  ls.normal_power_wsp = z->dbsnpNormalPower.power(static_cast<int>(l.normalFinal));
  ls.normal_power = germline ? ls.normal_power_wsp : ls.normal_power_nsp;
  ls.power = z->normalName.empty() ? ls.tumor_power : ls.tumor_power * ls.normal_power;
}

// Fills the statistics of allele a, or sets a status bit and returns early at one of four gates:
// fraction, initial LOD, high-quality alternate bases and good reads. After an early return the
// later fields are not filled, so only alleles with status 0 may be tested or written. T must be
// sorted, and finalT must be its count for mask 0xb8.
void ZUviv::Engine::evaluateAllele(ZuvivLocusStats& ls, int a, std::vector<ZuvivPileupElement>& T,
                                   std::vector<ZuvivPileupElement>& N, uint64_t finalT) {
  const ZuvivTables& t = z->tables;
  ZuvivAlleleStats& as = ls.alleles[a];
  const ZuvivLocus& l = ls.locus;
  const int r = t.baseCode[static_cast<uint8_t>(l.refBase)];
  // When every locus is to be written, none of the gates applies and the statistics are filled
  // even from empty piles; the divisions below guard against a zero count for that reason.
  const bool all = z->outAllLocus;
  // Fraction over the final tumour bases.
  uint64_t alt = 0, refc = 0;
  for (const auto& e : T)
    if ((e.flags & 0xb8) == 0xb8) {
      alt += e.base == a;
      refc += e.base == r;
    }
  // Bases other than reference and alternate are left out of the denominator: 3 alternate, 57
  // reference and 2 other bases give 3 / 60 = 0.05.
  double f = alt + refc ? static_cast<double>(alt) / static_cast<double>(alt + refc) : 0;
  if (alt + refc == 0 && !all) {
    as.status = kAlleleLowFraction;
    return;
  }
  as.tumor_f = f;
  if (l.debugLevel & 1) fprintf(stderr, "c ref %c alt %c tumorFrac %.6f\n", l.refBase, as.altBase, f);
  if (f < z->minTumorAlleleFrac && !all) {
    as.status |= kAlleleLowFraction;
    return;
  }
  // This value serves the gate below; for an allele that gets further it is replaced by the LOD
  // over the good reads.
  as.init_t_lod = fractionLod(t, T.data(), T.size(), 0xb8, r, a, f);
  if (l.debugLevel & 1)
    fprintf(stderr, "ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", l.refBase, as.altBase, f, as.init_t_lod);
  if (as.init_t_lod < z->minInitTumorLod && !all) {
    as.status |= kAlleleLowLod;
    return;
  }
  if (ls.tumorAlleleCount[a] == 0 && !all) {
    as.status |= kAlleleNoHighQualAlt;
    return;
  }
  // Contamination: the alternate bases beyond what the contamination floor explains count as
  // reference.
  {
    const double c = z->contaminationFloor;
    // The product is truncated: 120 final bases and a floor of 0.02 give 2.4, so 2 alternate bases
    // stay. finalT includes bases that are neither reference nor alternate.
    const int64_t keep = static_cast<int64_t>(static_cast<double>(finalT) * c);
    std::unique_ptr<VarAlleleDiploidModel> own;
    const DiploidLikelihoodModel* model = z->contaminationModel.get();
    // If the observed fraction lies below the contamination floor, a model built for that fraction
    // replaces the shared one. It is owned by this block, so the model pointer must not be used
    // after it.
    if (c > f) {
      own = std::make_unique<VarAlleleDiploidModel>(f, 0);
      model = own.get();
    }
    if (l.debugLevel & 2)
      fprintf(stderr, "c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n", l.position, as.altBase,
              static_cast<int>(keep));
    double gl[10] = {0};
    int64_t altSeen = 0;
    int count = 0;
    for (const auto& e : T) {
      if ((e.flags & 0xb8) != 0xb8) continue;
      int b = e.base;
      // altSeen moves only on alternate bases. With keep at 2 the first two see 0 and 1 and stay,
      // and the third sees 2 and is scored as reference.
      if (b == a && altSeen++ >= keep) b = r;
      model->addBaseLikelihoods(r, b, e.qual, gl);
      if (l.debugLevel & 2) traceUpdate(e, b, ++count, gl);
    }
    double hr, he, ha;
    genotypeLods(gl, r, a, hr, he, ha);
    as.contaminant_lod = he - hr;
  }
  // Normal statistics.
  {
    as.n_alt_count = ls.normalAlleleCount[a];
    as.n_ref_count = ls.normalAlleleCount[r];
    as.n_alt_sum = ls.normalAlleleQsum[a];
    as.n_ref_sum = ls.normalAlleleQsum[r];
    double nf = as.n_alt_count ? static_cast<double>(as.n_alt_count) / static_cast<double>(as.n_alt_count + as.n_ref_count) : 0;
    // The floor applies even without alternate bases, so the reported normal_f is not the raw
    // ratio when that is smaller.
    if (nf < z->minNormalAlleleFrac) nf = z->minNormalAlleleFrac;
    as.normal_f = nf;
    if (l.debugLevel & 2) {
      // Only the trace needs the normal pile in this order; no step here picks normal elements by
      // rank.
      sortPileup(N);
      fprintf(stderr, "c calc normal likelihood at locus %d alt %c\n", l.position, as.altBase);
    }
    double gl[10] = {0};
    int count = 0;
    // Mask 0x98 is the same selection that filled normalAlleleCount, so the likelihoods and the
    // counts describe the same normal bases.
    for (const auto& e : N)
      if ((e.flags & 0x98) == 0x98) {
        z->diploidModel->addBaseLikelihoods(r, e.base, e.qual, gl);
        if (l.debugLevel & 2) traceUpdate(e, e.base, ++count, gl);
      }
    if (l.debugLevel & 2) {
      fprintf(stderr, "c normal likelihood at locus %d alt %c\n", l.position, as.altBase);
      printTen(gl);
    }
    double best = gl[0];
    uint64_t bestIndex = 0;
    // On a tie within 1e-8 the later genotype wins, while best itself never falls. An empty normal
    // pile leaves ten equal zeros, so the result is index 9.
    for (int g = 0; g < 10; ++g) {
      if (gl[g] >= best - 1e-8) bestIndex = g;
      if (gl[g] >= best) best = gl[g];
    }
    as.normal_best_gt = bestIndex;
    double hr, he, ha;
    genotypeLods(gl, r, a, hr, he, ha);
    // Reference against the two genotypes with the alternate allele: a higher value speaks for a
    // normal without the allele. The tumour LOD below has the opposite sign.
    as.init_n_lod = hr - log10SumTwo(he, ha);
    if (l.debugLevel & 2)
      fprintf(stderr, "refHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", hr, he, ha, as.init_n_lod);
  }
  // Good-read pileup.
  uint64_t goodCount[4] = {0}, goodSum[4] = {0}, fwd[4] = {0}, rev[4] = {0};
  uint64_t goodSize = 0;
  {
    if (l.debugLevel & 1) {
      fprintf(stderr, "c t2 pileup at %d for alt %c\n", l.position, as.altBase);
      debugPrintPileup(T, 0xf8);
    }
    if (l.debugLevel & 2) fprintf(stderr, "c calc t2 likelihood at locus %d alt %c\n", l.position, as.altBase);
    double gl[10] = {0};
    int count = 0;
    for (const auto& e : T) {
      if ((e.flags & 0xf8) == 0xf8) {
        z->diploidModel->addBaseLikelihoods(r, e.base, e.qual, gl);
        if (l.debugLevel & 2) traceUpdate(e, e.base, ++count, gl);
        ++goodSize;
        ++goodCount[e.base];
        goodSum[e.base] += e.qual;
      }
      // The strand masks test 0x02 or 0x04 but not 0x08, so these counts are selected separately
      // from goodCount. The arrays have four entries, so an element that passes must hold a base
      // code from 0 to 3.
      if ((e.flags & 0xf2) == 0xf2) ++fwd[e.base];
      if ((e.flags & 0xf4) == 0xf4) ++rev[e.base];
    }
    double hr, he, ha;
    genotypeLods(gl, r, a, hr, he, ha);
    as.init_t_lod = log10SumTwo(he, ha) - hr;
    if (l.debugLevel & 2) fprintf(stderr, "c tumorLOD at locus %d alt %c is %.6f\n", l.position, as.altBase, as.init_t_lod);
    if (goodSize == 0 && !all) {
      as.status |= kAlleleNoGoodReads;
      return;
    }
  }
  as.goodPileupSize = goodSize;
  as.t_alt_count = goodCount[a];
  as.t_ref_count = goodCount[r];
  as.t_alt_sum = goodSum[a];
  as.t_ref_sum = goodSum[r];
  const double fstar = as.t_alt_count ? static_cast<double>(as.t_alt_count) / static_cast<double>(as.t_alt_count + as.t_ref_count) : 0;
  // Replaces the fraction over the final bases with the one over good reads, which is what the
  // rows and the FA field report.
  as.tumor_f = fstar;
  // Each strand gets its own fraction, used for its own LOD below: 2 alternate and 18 reference
  // bases forward give 0.1. The test for a count above 0 also prevents 0 / 0.
  as.forwardFrac = fwd[a] > 0 ? static_cast<double>(fwd[a]) / static_cast<double>(fwd[a] + fwd[r]) : 0;
  as.reverseFrac = rev[a] > 0 ? static_cast<double>(rev[a]) / static_cast<double>(rev[a] + rev[r]) : 0;
  as.t_lod_fstar = fractionLod(t, T.data(), T.size(), 0xf8, r, a, fstar);
  as.t_lod_fstar_forward = fractionLod(t, T.data(), T.size(), 0xf2, r, a, as.forwardFrac);
  as.t_lod_fstar_reverse = fractionLod(t, T.data(), T.size(), 0xf4, r, a, as.reverseFrac);
  as.strand_bias_counts[0] = fwd[r];
  as.strand_bias_counts[1] = rev[r];
  as.strand_bias_counts[2] = fwd[a];
  as.strand_bias_counts[3] = rev[a];
  uint64_t fwdTotal = 0, revTotal = 0;
  for (int b = 0; b < 4; ++b) {
    fwdTotal += fwd[b];
    revTotal += rev[b];
  }
  // The strands are crossed on purpose: an artifact confined to one strand shows by the allele
  // missing from the other, so the power depends on the depth of the opposite strand. The totals
  // include all four bases.
  as.power_to_detect_positive_strand_artifact = z->strandPower.power(fstar, static_cast<int>(revTotal));
  as.power_to_detect_negative_strand_artifact = z->strandPower.power(fstar, static_cast<int>(fwdTotal));
  // Both vectors are members reused for every allele, so the offsets of the previous one must go
  // first.
  fwdOffsets.clear();
  revOffsets.clear();
  for (const auto& e : T) {
    if ((e.flags & 0xf8) != 0xf8) continue;
    if (e.base == r) as.t_ref_max_mapq = std::max(as.t_ref_max_mapq, e.read->mapq);
    if (e.base == a) {
      as.t_alt_max_mapq = std::max(as.t_alt_max_mapq, e.read->mapq);
      // The offsets are distances from the locus to the two ends of the alignment, with end
      // exclusive. A read from 100 to 200 at locus 130 gives 30 forward and 69 reverse.
      fwdOffsets.push_back(static_cast<int>(l.position - e.read->pos));
      revOffsets.push_back(static_cast<int>(e.read->end - 1 - l.position));
    }
  }
  if (l.debugLevel & 1) {
    for (int side = 0; side < 2; ++side) {
      std::vector<int>& v = side ? revOffsets : fwdOffsets;
      std::sort(v.begin(), v.end());
      fprintf(stderr, side ? "c reverseOffset at locus %d alt %c \n" : "c forwardOffset at locus %d alt %c \n",
              l.position, as.altBase);
      for (int o : v) fprintf(stderr, "%d ", o);
      fputc('\n', stderr);
    }
  }
  medianAndMad(fwdOffsets, as.tumor_alt_fpir_median, as.tumor_alt_fpir_mad);
  medianAndMad(revOffsets, as.tumor_alt_rpir_median, as.tumor_alt_rpir_mad);
}

// A null stream is ignored, so writeVcfRecord can pass the call-stats stream without checking that
// it is open.
void ZUviv::Engine::writeCallStats(FILE* out, uint32_t position, const ZuvivLocusStats& ls, const ZuvivAlleleStats& as) {
  if (!out) return;
  char context[8];
  referenceContext(context, ref.data(), refStart, ref.size(), position);
  const ZuvivRowContext run{contig.c_str(), z->tumorName.c_str(), z->normalName.empty() ? "none" : z->normalName.c_str(),
                            static_cast<double>(z->contaminationFrac)};
  writeCallStatsRow(out, run, position, context, ls, as);
}

// Writes the call-stats row before testing the writer, so that row appears even when no VCF is
// produced. The VCF uses the shared context vc, which must be cleared for each record.
void ZUviv::Engine::writeVcfRecord(uint32_t position, const ZuvivLocusStats& ls, const ZuvivAlleleStats& as) {
  writeCallStats(streams[kCallStats], position, ls, as);
  if (!writer) return;
  const ZuvivLocus& l = ls.locus;
  vc.clear();
  refText.assign(1, l.refBase);
  altText.assign(1, as.altBase);
  vc.chrom = contig;
  vc.pos = position;
  vc.end = position + 1;
  // The alleles are given as pointer and length into member strings, whose text stays in place
  // until the record is written.
  vc.ref = Allele{refText.data(), 1, 0};
  vc.alts.push_back(Allele{altText.data(), 1, 0});
  if ((l.siteFlags & kSiteDbsnp) && l.dbsnpId) {
    vc.id = l.dbsnpId;
    vc.setInfoFlag("DB", true);
  }
  if (!z->moreInfo) vc.filter = as.failures ? "REJECT" : "PASS";
  else vc.filter = as.failures ? failureNames(as.failures, ';') : "PASS";
  if (as.failures == 0) {
    vc.addInfo("VT", "%s", "SNP");
    vc.setInfoFlag("SOMATIC", true);
  }
  const char* tn = z->tumorName.c_str();
  // The genotypes are fixed texts, 0/1 for the tumour and 0/0 for the normal; the best normal
  // genotype found by evaluateAllele goes only to the call-stats row.
  vc.addFormat(tn, "GT", "%s", "0/1");
  vc.addFormat(tn, "AD", "%d,%d", static_cast<int>(as.t_ref_count), static_cast<int>(as.t_alt_count));
  vc.addFormat(tn, "FA", "%0.3f", as.tumor_f);
  vc.addFormatInt(tn, "DP", static_cast<int>(as.goodPileupSize));
  // The mean is an integer division, so a sum of 100 over 3 bases gives 33. Without alternate
  // bases the field is left out, which also avoids dividing by 0.
  if (as.t_alt_count) vc.addFormatInt(tn, "BQ", static_cast<int>(as.t_alt_sum / as.t_alt_count));
  if (as.failures == 0) vc.addFormatInt(tn, "SS", 2);
  if (!z->normalName.empty()) {
    const char* nn = z->normalName.c_str();
    vc.addFormat(nn, "GT", "%s", "0/0");
    vc.addFormat(nn, "AD", "%d,%d", static_cast<int>(as.n_ref_count), static_cast<int>(as.n_alt_count));
    vc.addFormat(nn, "FA", "%0.3f", as.normal_f);
    // The depth counts elements passing 0xb8, but the AD counts above come from the wider 0x98
    // selection, so AD can add up to more than DP.
    vc.addFormatInt(nn, "DP", static_cast<int>(l.normalFinal));
    vc.addFormat(nn, "BQ", "%s", ".");
    if (as.failures == 0) vc.addFormatInt(nn, "SS", 0);
  }
  if (z->moreInfo) {
    // The division is done in single precision and then widened, which can affect the printed
    // digits; an empty denominator gives 0.
    auto ratio = [](uint64_t num, uint64_t den) {
      return den ? static_cast<double>(static_cast<float>(num) / static_cast<float>(den)) : 0.0;
    };
    vc.addFormat(tn, "RLOWBQ", "%0.3f", ratio(l.tumorKept - l.tumorQualPass, l.tumorKept));
    vc.addFormat(tn, "RMAPQ0", "%0.3f", ratio(l.tumorMapq0, l.tumorQualPass));
    vc.addFormat(tn, "RSC", "%0.3f", ratio(l.tumorGood, l.tumorFinal));
    if (!z->normalName.empty()) {
      const char* nn = z->normalName.c_str();
      vc.addFormat(nn, "RLOWBQ", "%0.3f", ratio(l.normalKept - l.normalQualPass, l.normalKept));
      vc.addFormat(nn, "RMAPQ0", "%0.3f", ratio(l.normalMapq0, l.normalQualPass));
      vc.addFormat(nn, "RSC", "%0.3f", ratio(l.normalGood, l.normalFinal));
    }
    vc.addInfo("NLOD", "%.2f", as.init_n_lod);
    vc.addInfo("TLOD", "%.2f", as.t_lod_fstar);
    // The LOD margins become odds of error and then a Phred-scaled quality. A tumour margin of 2
    // gives 0.01 / 1.01, about 20.04; with a normal margin of 2 as well, 0.02 / 1.02 gives about
    // 17.08.
    const double ta = pow(10.0, -as.tumorLodMargin);
    if (z->normalName.empty()) {
      vc.qual = -10 * log10(ta / (1 + ta));
    } else {
      const double tb = pow(10.0, -as.normalLodMargin);
      vc.qual = -10 * log10((ta + tb) / (1 + ta + tb));
    }
    if (vc.qual == 0) vc.qual = 0;  // a certain call prints 0, not -0
  }
  // The guard receives the span of the record before the write and lives until the function
  // returns, so it covers the whole write.
  VCFWriter::RecordGuard guard(writer.get(), vc.pos, vc.end);
  vc.write(writer->getOutput(), z->header.getSamples());
}
