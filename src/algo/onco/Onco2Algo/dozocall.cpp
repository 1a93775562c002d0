// The somatic calling decision of one region: per event position the tumour allele fraction,
// TLOD and NLOD of every alternative allele, the called allele's record with its site filters,
// then the region's event counts and distances, its multi-event filters and phasing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <list>
#include <memory>

#include "algo/onco/Onco2Algo/dozoengine.h"
#include "algo/vcall/haplotyperphaser.h"
#include "base/log10.h"
#include "readdata/read.h"
#include "readdata/vcfrecord.h"

namespace {

// This is log10(2), subtracted in the normal-sample mixture below so that the two alleles weigh
// one half each.
constexpr double kLog10Two = 0.3010299956639812;
// Smallest log10 likelihood gap at which a read counts for one side of an allele pair. A gap of
// 0.1 is a ratio of about 1.26; closer reads are left out of the counts but still enter the
// likelihood sums.
constexpr double kDecisive = 0.1;

// Trace output only. `row` must hold `cols` values, the reference first, and the start is printed
// 1-based while refStart is 0-based.
void printClipRow(const ReadClip& c, char sample, const double* row, size_t cols, const char* prefix) {
  fprintf(stderr, "%s%s\t%u\t%d\t%s\t%c\n", prefix, c.read->name, c.refStart + 1,
          static_cast<int>(c.readEnd - c.readStart), c.read->cigarString().c_str(), sample);
  for (size_t a = 0; a < cols; ++a) fprintf(stderr, "\t%f", row[a]);
  fputc('\n', stderr);
}

}  // namespace

// Index 0 is the reference, so the scan starts at 1. The return value is how many alternatives
// pass, and `called` keeps the highest passing index, or -1 when there is none. With a tumour
// threshold of 4.0, no normal and tlod {0, 7, 5}, it returns 2 and sets called to 2. `nlod` is
// read only when there is a normal.
int dozoChooseAllele(const std::vector<double>& tlod, const std::vector<double>& nlod, bool hasNormal,
                     const DOzoduduvodu::Param& param, int& called) {
  int numPass = 0;
  called = -1;
  for (size_t a = 1; a < tlod.size(); ++a) {
    // Single-precision thresholds are widened, so 6.3f lies slightly above 6.3.
    const bool pass = tlod[a] >= static_cast<double>(param.min_init_tumor_lod) &&
                      (!hasNormal || nlod[a] >= param.min_init_normal_lod);
    if (!pass) continue;
    ++numPass;
    called = static_cast<int>(a);
  }
  return numPass;
}

// Reads the fractions, normal counts and repeat in `info`, so callVariants must have filled them
// first. The filters add up, and a site may carry several at once.
void dozoSiteFilters(const DOzoduduvodu::Param& param, double tlod, bool inPanel, TNCallInfo& info) {
  if (static_cast<double>(param.min_tumor_lod) > tlod) info.filters.insert("t_lod_fstar");
  if (param.filter_t_alt_frac > info.tumorAlleleFrac) info.filters.insert("low_t_alt_frac");
  // While a panel is being generated, only the two tumour filters above apply.
  if (param.detect_pon) return;
  if (inPanel) info.filters.insert("panel_of_normals");
  // Either the count or the fraction may reach its limit, but the quality sum must also exceed its
  // own, so a few low-quality alternative bases in the normal do not filter the site.
  if ((info.normalAltCount >= param.max_normal_alt_cnt || info.normalAlleleFrac >= param.max_normal_alt_frac) &&
      info.normalAltQsum > param.max_normal_alt_qsum) {
    info.filters.insert("alt_allele_in_normal");
  }
  // Only the loss of exactly one copy of a unit of two or more bases counts: 8 to 7 copies of a
  // dinucleotide is filtered, while 8 to 6, or a shortened single-base run, is not.
  if (param.filter_str_contraction() && info.repeat.unitLength > 1 &&
      info.repeat.refCount - info.repeat.altCount == 1) {
    info.filters.insert("str_contraction");
  }
}

// Distances are measured from the first position, not between neighbours: 100, 103 and 110 give a
// minimum of 3 and a maximum of 10. Fewer than two positions leave both at -1.
void dozoEventDistances(const std::vector<uint32_t>& positions, int64_t& minEd, int64_t& maxEd) {
  minEd = maxEd = -1;
  if (positions.size() < 2) return;
  minEd = INT64_MAX;
  maxEd = INT64_MIN;
  for (size_t k = 1; k < positions.size(); ++k) {
    // Widening before the subtraction keeps the difference signed instead of wrapping in 32 bits.
    const int64_t d = static_cast<int64_t>(positions[k]) - positions[0];
    minEd = std::min(minEd, d);
    maxEd = std::max(maxEd, d);
  }
}

// Must run after dozoSiteFilters, because alt_allele_in_normal suppresses both multi-event
// filters. Without that filter, two events and no alternative reads in the normal add nothing
// here, while three such events add homologous_mapping_event.
void dozoRegionFilters(size_t n, bool clustered, bool detectPon, TNCallInfo& info) {
  if (detectPon) return;
  if (!info.filters.count("alt_allele_in_normal") && n > 1) {
    if (info.normalAltCount > 0) {
      info.filters.insert("multi_event_alt_allele_in_normal");
    } else if (n >= 3) {
      info.filters.insert("homologous_mapping_event");
    }
  }
  if (clustered) info.filters.insert("clustered_events");
}

// Works in two stages. The loop over event positions builds at most one record per position
// together with its TNCallInfo; region-wide values need the complete list, so event counts,
// distances, last filters and writing follow after the loop.
void DOzoduduvodu::Engine::callVariants(const Interval& region, std::list<Read*>&, const Haplotype& refHaplotype,
                                        std::vector<ReadClip>& clips, const std::vector<Haplotype*>& haplotypes,
                                        int32_t debug, std::vector<int>& mateIndex,
                                        const std::vector<double>& haplotypeLikelihoods, EventMap& events,
                                        std::vector<uint32_t>& clipstatus) {
  const size_t H = haplotypes.size(), R = clips.size();
  const bool hasNormal = normalIndex >= 0;
  const bool trace = (debug & 0x100) != 0;
  alleleText.assign(alleleTextCapacity(region, events), 0);
  alleleTextUsed = 0;
  std::vector<Allele> haplotypeAlleles;
  haplotypeAllelesOf(haplotypes, haplotypeAlleles);
  // A list keeps its elements in place as it grows, which matters because the phaser is handed the
  // address of `records` and `record` is held by reference while a site is filled in.
  std::list<VariantContext> records;
  std::vector<std::unique_ptr<TNCallInfo>> infos;
  std::unique_ptr<Phaser> phaser;
  if (phasing) phaser = Phaser::create(&haplotypeAlleles, &records, false);
  const char* tumorName = dozo->tumor_sample.c_str();
  const char* normalName = dozo->normal_sample.c_str();

  std::vector<int> counts;
  std::vector<double> f, tumorGL, normalGL, tlod, nlod;
  for (auto it = events.lower_bound(region.start); it != events.end() && it->first < region.end; ++it) {
    const uint32_t p = it->first;
    if (p < refWindowStart || p >= refWindowEnd) continue;
    readLikelihoodsPerAllele(p, clips, haplotypeLikelihoods, H, it->second, debug, clipstatus);
    const size_t nAlt = siteAlleles.size(), cols = nAlt + 1;
    // A site is also skipped when its reference allele would run past the end of the reference
    // window.
    if (nAlt == 0 || p + static_cast<uint32_t>(locusRef.length) > refWindowEnd) continue;
    // Downsampling needs the likelihood rows of this same site and marks the reads it keeps;
    // overlap removal then works on those updated status bits. The loops below test only the
    // overlap bit, so both calls have to come first.
    contaminationDownsampleReads(clips, clipstatus, alleleTexts, debug);
    call_region_removeOverlap(p, clips, debug, mateIndex, clipstatus);

    // Tumour allele fractions from the reads that clearly prefer one side of each allele pair.
    counts.assign(cols, 0);
    for (size_t i = 0; i < R; ++i) {
      if (!(clipstatus[i] & CLIP_ALLELE_PASS_OVERLAP) || !isTumor(clips[i].read)) continue;
      const double* L = siteLikelihoods.data() + i * cols;
      for (size_t a = 1; a < cols; ++a) {
        // Each alternative is compared with the reference on its own, so one read can add to
        // counts[0] several times: likelihoods {-1, -5, -6} add 2. The negated test also skips
        // NaN.
        const double d = L[0] - L[a];
        if (!(std::fabs(d) >= kDecisive)) continue;
        ++counts[L[0] > L[a] ? 0 : a];
      }
    }
    f.assign(cols, 0.0);
    for (size_t a = 1; a < cols; ++a) {
      const int sum = counts[0] + counts[a];
      // With 7 reference and 3 alternative reads the fraction is 0.3. Reads for other alternatives
      // are not in the denominator, and a pair without decisive reads gets 0.
      f[a] = sum > 0 ? static_cast<double>(counts[a]) / sum : 0.0;
    }
    tumorGL.assign(cols, 0.0);
    normalGL.assign(cols, 0.0);
    for (size_t i = 0; i < R; ++i) {
      if (!(clipstatus[i] & CLIP_ALLELE_PASS_OVERLAP)) continue;
      const double* L = siteLikelihoods.data() + i * cols;
      if (isTumor(clips[i].read)) {
        tumorGL[0] += L[0];
        // Each tumour read is modelled as coming from the alternative with probability f and from
        // the reference with 1 - f, and the logs are summed over reads.
        for (size_t a = 1; a < cols; ++a) tumorGL[a] += log10AddApprox(log10(f[a]) + L[a], log10(1 - f[a]) + L[0]);
        continue;
      }
      int q = clips[i].read->mapq;
      const int m = mateIndex[i];
      // The mate's mapping quality replaces the read's own only when the mate comes later in the
      // clip order and passed the base filter. A resulting quality of 0 drops the read from the
      // normal's sums for every allele.
      if (m > static_cast<int>(i) && (clipstatus[m] & CLIP_PASS_BASE_FILTER)) q = clips[m].read->mapq;
      if (q == 0) continue;
      normalGL[0] += L[0];
      // The normal is tested against a heterozygote with a fixed fraction of one half. A read that
      // fits only the reference loses about 0.301 here, so ten such reads give an NLOD near 3.
      for (size_t a = 1; a < cols; ++a) normalGL[a] += log10AddApprox(L[a], L[0]) - kLog10Two;
    }
    tlod.assign(cols, 0.0);
    nlod.assign(cols, 0.0);
    for (size_t a = 1; a < cols; ++a) {
      // The two scores have opposite signs: a high TLOD favours the alternative in the tumour, a
      // high NLOD favours the reference in the normal.
      tlod[a] = tumorGL[a] - tumorGL[0];
      nlod[a] = hasNormal ? normalGL[0] - normalGL[a] : 0.0;
    }
    if (trace) {
      fprintf(stderr, "Calculated allelic fraction :");
      for (size_t a = 1; a < cols; ++a) fprintf(stderr, "\t%.6f", f[a]);
      fprintf(stderr, "\nCalculated tumorGLs :");
      for (double v : tumorGL) fprintf(stderr, "\t%.6f", v);
      fprintf(stderr, "\nCalculated normalGLs :");
      for (double v : normalGL) fprintf(stderr, "\t%.6f", v);
      fputc('\n', stderr);
    }

    double threshold = std::numeric_limits<double>::lowest();
    if (hasNormal) {
      threshold = isGermlineAtRisk(p, debug) ? static_cast<double>(min_dbsnp_normal_lod) : min_normal_lod;
      if (trace) fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", threshold);
    }
    int called = -1;
    const int numPass = dozoChooseAllele(tlod, nlod, hasNormal, *this, called);
    if (trace) fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, called);
    // Leaving before anything is appended keeps `infos` and `records` the same length, which the
    // final loop relies on.
    if (numPass == 0) continue;
    // The likelihood columns and siteHaplotypes count the reference as 0 but siteAlleles does not,
    // so called 2 is siteAlleles[1].
    const int c = called - 1;  // among the alternatives

    infos.emplace_back(new TNCallInfo);
    TNCallInfo& info = *infos.back();
    records.emplace_back();
    VariantContext& record = records.back();
    setRecordAlleles(record, p, c);
    record.qual = std::numeric_limits<double>::quiet_NaN();
    // This threshold only labels the record. The candidate gate in dozoChooseAllele uses
    // min_init_normal_lod, so with limits of 0.5 and 2.2 an NLOD of 1.5 is kept and marked.
    if (hasNormal && threshold > nlod[called]) info.filters.insert("germline_risk");
    if (numPass != 1) info.filters.insert("triallelic_site");
    record.addInfoInt("HCNT", static_cast<int>(siteHaplotypes[called].size()));
    record.addInfoDouble("NLOD", nlod[called]);
    record.addInfoDouble("TLOD", tlod[called]);

    markAnnotationClips(record, clips, clipstatus);
    if (trace) {
      fprintf(stderr, "annotation read likelihoods per allele\n");
      for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < R; ++i) {
          if (!(clipstatus[i] & CLIP_ANNOTATE) || isTumor(clips[i].read) != (pass == 0)) continue;
          printClipRow(clips[i], isNormal(clips[i].read) ? 'N' : 'T', siteLikelihoods.data() + i * cols, cols, "");
        }
      }
    }
    record.addFormat(tumorName, "GT", "0/1");
    record.addFormat(tumorName, "AF", "%0.3f", f[called]);
    info.tumorAlleleFrac = f[called];
    if (hasNormal) {
      int refCount = 0, altCount = 0;
      for (size_t i = 0; i < R; ++i) {
        if (!(clipstatus[i] & CLIP_ALLELE_PASS_OVERLAP) || isTumor(clips[i].read)) continue;
        const double* L = siteLikelihoods.data() + i * cols;
        bool supportsCalled = false;
        // Reference support is counted against every alternative, but alternative support only for
        // the called allele.
        for (size_t a = 1; a < cols; ++a) {
          if (!(std::fabs(L[0] - L[a]) >= kDecisive)) continue;
          if (L[0] > L[a]) {
            ++refCount;
          } else if (static_cast<int>(a) == called) {
            ++altCount;
            supportsCalled = true;
          }
        }
        if (trace && supportsCalled) printClipRow(clips[i], isNormal(clips[i].read) ? 'N' : 'T', L, cols, "normalAlt ");
      }
      record.addFormat(normalName, "GT", "0/0");
      // Without a decisive read the fraction would be 0/0, so AF is left out.
      if (refCount != 0 || altCount != 0) {
        info.normalAlleleFrac = static_cast<double>(altCount) / (altCount + refCount);
        record.addFormat(normalName, "AF", "%0.3f", info.normalAlleleFrac);
      }
      if (trace) {
        fprintf(stderr, "normalRefCnt=%d normalAltCnt=%d normalF=%f\n", refCount, altCount, info.normalAlleleFrac);
      }
    }
    // Has to precede dozoSiteFilters, which reads the normal count, quality sum and repeat passed
    // here. The local altCount above serves only the fraction and the trace.
    annotateSite(record, clips, clipstatus, c, refHaplotype, info.normalAltCount, info.normalAltQsum, info.repeat);

    dozoSiteFilters(*this, tlod[called], inPanelOfNormals(p), info);
    addDbsnpId(p, record, locusRef, siteAlleles[c]);
    if (phaser) {
      // The other alternatives are reduced to length 0 instead of being erased, so the indices of
      // the called allele stay the same for the phaser.
      for (size_t a = 0; a < nAlt; ++a) {
        if (static_cast<int>(a) != c) siteAlleles[a].length = 0;
      }
      phaser->addVariant(siteAlleles, siteHaplotypes);
    }
  }
  if (records.empty()) return;

  // Phases are assigned once all sites are known and before any record is written.
  if (phaser) {
    if (tumorIndex >= 0) phaser->assignPhase(tumorName);
    if (normalIndex >= 0) phaser->assignPhase(normalName);
    phaser.reset();
  }
  const size_t n = records.size();
  std::vector<uint32_t> positions;
  for (const VariantContext& r : records) positions.push_back(r.pos);
  int64_t minEd = -1, maxEd = -1;
  dozoEventDistances(positions, minEd, maxEd);
  // With two events, positions 100 and 102 are not clustered, while 100 and 103 are.
  const bool clustered = n > 1 && maxEd > 2;
  const Shard& shard = ctx->shard;
  size_t idx = 0;
  for (VariantContext& record : records) {
    TNCallInfo& info = *infos[idx++];
    // `n` also counts records that the checks below skip, so the value does not depend on which
    // shard writes the record.
    record.addInfoInt("ECNT", static_cast<int>(n));
    if (n == 1) {
      record.addInfo("MIN_ED", ".");
      record.addInfo("MAX_ED", ".");
    } else {
      record.addInfoInt("MIN_ED", static_cast<int>(minEd));
      record.addInfoInt("MAX_ED", static_cast<int>(maxEd));
    }
    dozoRegionFilters(n, clustered, detect_pon, info);
    for (const std::string& name : info.filters) record.addFilter(name.c_str());
    // PASS can be decided only now, after the site and region filters have both been collected.
    if (info.filters.empty()) record.addFilter("PASS");
    // A region that straddles a shard edge is called by both shards; each record is written
    // only by the shard that holds its position, so the merged output has it once, in order.
    if (record.pos < shard.start || record.pos >= shard.end) continue;
    // Trimmed spans of neighbouring regions may overlap; a position is written once.
    if (static_cast<int64_t>(record.pos) <= lastWrittenPos) continue;
    lastWrittenPos = record.pos;
    writeBetweenBlocks(record);
  }
}
