// DOzoduduvoduNovo::Engine: the read filter of the syn modes and the calling of one region, one
// record per passing alternative allele, then the region step and the records' output.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "algo/onco/Onco2Algo/novo.h"
#include "algo/onco/Onco2Algo/tnphaser.h"
#include "readdata/read.h"
#include "readdata/vcfrecord.h"

namespace {

// Turns the scored clips of one region into records, one event position at a time. For each
// position the alleles, likelihood rows and clip status bits are refilled, and the statistics,
// counts and filters then read that shared state, so the steps inside the position loop depend on
// their order. The record list and the info vector grow together, one entry each per called
// allele, and the region step pairs them by position in the sequence. Phasing runs while every
// record is still listed; selection and output follow it.
constexpr uint32_t kMinClipLength = 30;

}  // namespace

// The numeric settings are copied, but the threshold tables are held by pointer, so the algorithm
// object has to outlive its engines.
DOzoduduvoduNovo::Engine::Engine(AlgoContext* c, DOzoduduvoduNovo* a)
    : DOzoduduvodu::Engine(c, a),
      novo_sig_factor(a->novo_sig_factor),
      novo_tumor_af_floor(a->novo_tumor_af_floor),
      novo_normal_af_floor(a->novo_normal_af_floor),
      novo_mode(a->novo_mode),
      synTables(&a->synTables) {}

// Each clip ends in one of two states: its base-filter bit is set, or the first value of its
// likelihood row is NaN. Later steps recognise a dropped clip by either mark, so both must be kept
// up together.
void DOzoduduvoduNovo::Engine::filterReads(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                                           std::vector<uint32_t>& clipstatus,
                                           std::vector<double>& likelihoods) const {
  if (!synMode()) {
    DOzoduduvodu::Engine::filterReads(haplotypes, clips, clipstatus, likelihoods);
    return;
  }
  const size_t H = haplotypes.size();
  for (size_t i = 0; i < clips.size(); ++i) {
    // The limit is inclusive for keeping: a clip of 30 bases stays and one of 29 is dropped.
    if (clips[i].readEnd - clips[i].readStart < kMinClipLength) {
      // One NaN in column 0 takes out the whole row, because selectHaplotypes tests that column
      // alone; the remaining columns keep their old values.
      likelihoods[i * H] = std::numeric_limits<double>::quiet_NaN();
    } else {
      clipstatus[i] |= CLIP_PASS_BASE_FILTER;
    }
  }
}

void DOzoduduvoduNovo::Engine::callVariants(const Interval& region, std::list<Read*>&, const Haplotype& refHaplotype,
                                            std::vector<ReadClip>& clips, const std::vector<Haplotype*>& haplotypes,
                                            int32_t debug, std::vector<int>& mateIndex,
                                            const std::vector<double>& haplotypeLikelihoods, EventMap& events,
                                            std::vector<uint32_t>& clipstatus) {
  const size_t H = haplotypes.size(), R = clips.size();
  const bool hasNormal = normalIndex >= 0;
  const bool hasGiven = given != nullptr;
  const bool syn = synMode();
  const bool trace = (debug & 0x100) != 0;
  alleleText.assign(alleleTextCapacity(region, events), 0);
  alleleTextUsed = 0;
  std::vector<Allele> haplotypeAlleles;
  haplotypeAllelesOf(haplotypes, haplotypeAlleles);
  std::vector<uint32_t> selected;
  // In this method the selection flags go to the phaser alone. The position loop below still
  // receives the full likelihood matrix with all H columns.
  selectHaplotypes(R, H, haplotypeLikelihoods.data(), selected, prune_factor);
  std::list<VariantContext> records;
  std::vector<NovoCallInfo> infos;
  std::unique_ptr<TNPhaser> phaser;
  // The phaser is given the addresses of these local containers, so it follows the records as they
  // are appended. Appending to a std::list leaves earlier records where they are.
  if (phasing) phaser = TNPhaser::create(&haplotypeAlleles, &records, &selected);
  const char* tumorName = dozo->tumor_sample.c_str();
  const char* normalName = dozo->normal_sample.c_str();
  std::vector<int32_t> sample(R);
  for (size_t i = 0; i < R; ++i) sample[i] = sampleOf(clips[i].read);

  TNInfo main, low;
  int32_t counts[6], lowCounts[6];
  // The region is half-open: an event at region.start is called here, one at region.end is not.
  for (auto it = events.lower_bound(region.start); it != events.end() && it->first < region.end; ++it) {
    const uint32_t p = it->first;
    if (p < refWindowStart || p >= refWindowEnd) continue;
    readLikelihoodsPerAllele(p, clips, haplotypeLikelihoods, H, it->second, debug, clipstatus);
    const size_t nAlt = siteAlleles.size(), cols = nAlt + 1;
    // The reference allele must lie wholly inside the window. With a window end of 1000 and p =
    // 998, a REF of length 2 is still called, while one of length 3 would reach 1001 and is
    // skipped.
    if (nAlt == 0 || p + static_cast<uint32_t>(locusRef.length) > refWindowEnd) continue;
    // This has to precede the overlap step, since the loop for the syn modes reads the
    // CLIP_PASS_CONTAMINATION bit.
    contaminationDownsampleReads(clips, clipstatus, alleleTexts, debug);
    if (syn) {
      // Every kept read counts, both mates included; the main statistics keep the MAPQ floor.
      for (size_t i = 0; i < R; ++i) {
        if (!(clipstatus[i] & CLIP_PASS_CONTAMINATION)) continue;
        clipstatus[i] |= CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
        if (clips[i].read->mapq >= min_mapq) clipstatus[i] |= CLIP_ALLELE_PASS_OVERLAP;
      }
    } else {
      call_region_removeOverlap(p, clips, debug, mateIndex, clipstatus);
    }
    // The view holds raw pointers and the column count of this position, so it is rebuilt on every
    // pass and must not be kept beyond it.
    NovoSiteView view{&clips,  &clipstatus,      &sample,          siteLikelihoods.data(), cols, tumorIndex,
                      normalIndex, novo_sig_factor, novo_tumor_af_floor, novo_normal_af_floor, novo_mode};
    if (trace) fprintf(stderr, "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n");
    // In modes 1-4 this call may overwrite column 0 of the rows it uses. The second call and
    // calcAltRefCnt then read the rows as left here, so swapping the two calls could change their
    // results.
    calcTNInfo(view, CLIP_ALLELE_PASS_OVERLAP, main, debug);
    if (trace) fprintf(stderr, "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
    calcTNInfo(view, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, low, debug);

    bool germline = false;
    // Without a normal the threshold stays at the lowest double. The NLOD margin computed from it
    // is then meaningless, and novoQual ignores it because hasNormal is false.
    double threshold = std::numeric_limits<double>::lowest();
    if (hasNormal) {
      germline = isGermlineAtRisk(p, debug);
      threshold = germline ? static_cast<double>(min_dbsnp_normal_lod) : min_normal_lod;
      if (trace) fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", threshold);
    }
    // Both are log10 ratios, but with opposite signs: TLOD grows as the tumour favours the allele,
    // NLOD as the normal favours the reference. Tumour sums of -30 (reference) and -22 (allele)
    // give TLOD 8; normal sums of -5 and -14 give NLOD 9.
    auto tlodOf = [](const TNInfo& t, size_t i) { return t.tumorGL[i + 1] - t.tumorGL[0]; };
    auto nlodOf = [](const TNInfo& t, size_t i) { return t.normalGL[0] - t.normalGL[i + 1]; };
    auto passes = [&](size_t i) {
      if (hasGiven) return true;
      return tlodOf(main, i) >= static_cast<double>(min_init_tumor_lod) &&
             (!hasNormal || nlodOf(main, i) >= min_init_normal_lod);
    };
    int numPass = 0, lastPass = -1;
    for (size_t i = 0; i < nAlt; ++i) {
      if (passes(i)) {
        ++numPass;
        lastPass = static_cast<int>(i);
      } else {
        siteAlleles[i].length = 0;  // absent for the annotations and the phaser
      }
    }
    if (trace) fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, lastPass);
    if (numPass == 0) continue;
    if (trace) {
      fprintf(stderr, "recover filtered reads\n");
      for (size_t i = 0; i < R; ++i) {
        if ((clipstatus[i] & CLIP_COVERS_LOCUS) && !(clipstatus[i] & CLIP_PASS_BASE_FILTER)) {
          const ReadClip& c = clips[i];
          fprintf(stderr, "%s\t%u\t%d\t%s\t%c\n", c.read->name, c.refStart + 1,
                  static_cast<int>(c.readEnd - c.readStart), c.read->cigarString().c_str(),
                  isNormal(c.read) ? 'N' : 'T');
        }
      }
    }

    for (size_t i = 0; i < nAlt; ++i) {
      if (siteAlleles[i].length == 0 || !passes(i)) continue;
      if (trace) fprintf(stderr, "calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n");
      calcAltRefCnt(view, CLIP_ALLELE_PASS_OVERLAP, static_cast<int>(i), counts, debug);
      // The low-MAPQ depth and fraction further down are computed in every mode; zeroed counts
      // make both 0 outside the syn modes.
      std::fill(lowCounts, lowCounts + 6, 0);
      if (syn) {
        if (trace) fprintf(stderr, "calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
        calcAltRefCnt(view, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, static_cast<int>(i), lowCounts, debug);
      }
      // No tumour clip favours either side decisively, so depth and fraction would both be 0. The
      // allele gets no record, yet it still counts in numPass; with given alleles it is reported
      // all the same.
      if (main.refCount[i] + main.altCount[i] == 0 && !hasGiven) continue;

      // Both containers grow here, after the last test that can skip the allele, which keeps entry
      // k of one belonging to entry k of the other.
      infos.emplace_back();
      NovoCallInfo& info = infos.back();
      records.emplace_back();
      VariantContext& record = records.back();
      setRecordAlleles(record, p, i);

      info.normalAltCount = counts[2];
      info.tlod = tlodOf(main, i);
      info.tlodMargin = info.tlod - static_cast<double>(min_tumor_lod);
      info.tumorFrac = main.af[i];
      info.nlod = hasNormal ? nlodOf(main, i) : 0.0;
      info.nlodMargin = info.nlod - threshold;
      info.nlodf = hasNormal ? main.normalGLF[0] - main.normalGLF[i + 1] : 0.0;
      // The normal's fraction uses decisive clips only: 1 alternative and 19 reference clips give
      // 0.05, and no such clip gives 0 instead of a division by zero.
      info.normalFrac = counts[2] + counts[3] > 0 ? static_cast<double>(counts[2]) / (counts[2] + counts[3]) : 0.0;
      info.tumorDepth = main.refCount[i] + main.altCount[i];
      info.normalDepth = counts[2] + counts[3];
      info.tumorHcAlt = counts[0];
      info.normalHcAlt = counts[4];
      if (syn) {
        info.tlodLowmq = tlodOf(low, i);
        info.tumorFracLowmq = low.af[i];
        info.tumorDepthLowmq = low.refCount[i] + low.altCount[i];
        if (hasNormal) {
          info.nlodLowmq = nlodOf(low, i);
          info.nlodfLowmq = low.normalGLF[0] - low.normalGLF[i + 1];
        }
        info.tumorHcAltLowmq = lowCounts[0];
        info.normalHcAltLowmq = lowCounts[4];
      }
      info.normalDepthLowmq = lowCounts[2] + lowCounts[3];
      info.normalFracLowmq =
          info.normalDepthLowmq > 0 ? static_cast<double>(lowCounts[2]) / info.normalDepthLowmq : 0.0;

      if (hasNormal && info.nlod < threshold) info.filters.insert("germline_risk");
      // Passing alleles are counted, not those present: a site with two alternatives of which one
      // failed is not marked.
      if (numPass != 1) info.filters.insert("triallelic_site");
      record.addInfoInt("HCNT", static_cast<int>(siteHaplotypes[i + 1].size()));
      record.addInfoDouble("NLOD", info.nlod);
      record.addInfoDouble("NLODF", info.nlodf);
      record.addInfoDouble("TLOD", info.tlod);
      if (syn) {
        record.addInfoDouble("TLODLOWMQ", info.tlodLowmq);
        record.addInfoDouble("NLODLOWMQ", info.nlodLowmq);
        record.addInfoDouble("NLODFLOWMQ", info.nlodfLowmq);
      }
      // A sample's fraction, its depth and its high-confidence alt and alt + ref counts.
      auto addDepths = [&record](const char* name, bool lowmq, double frac, int32_t depth, int32_t hcAlt,
                                 int32_t hcRef) {
        record.addFormat(name, lowmq ? "AFLOWMQ" : "AF", "%0.3f", frac);
        record.addFormatInt(name, lowmq ? "AFDPLOWMQ" : "AFDP", depth);
        record.addFormatInt(name, lowmq ? "ALTHCLOWMQ" : "ALTHC", hcAlt);
        record.addFormatInt(name, lowmq ? "DPHCLOWMQ" : "DPHC", hcAlt + hcRef);
      };
      record.addFormat(tumorName, "GT", "0/1");
      addDepths(tumorName, false, info.tumorFrac, info.tumorDepth, counts[0], counts[1]);
      if (syn) addDepths(tumorName, true, info.tumorFracLowmq, info.tumorDepthLowmq, lowCounts[0], lowCounts[1]);

      markAnnotationClips(record, clips, clipstatus);
      if (trace) {
        fprintf(stderr, "annotation read likelihoods per allele\n");
        for (int pass = 0; pass < 2; ++pass) {
          for (size_t c = 0; c < R; ++c) {
            if (!(clipstatus[c] & CLIP_ANNOTATE) || (sample[c] == tumorIndex) != (pass == 0)) continue;
            printNovoClipRow(clips[c], isNormal(clips[c].read) ? 'N' : 'T', siteLikelihoods.data() + c * cols, cols,
                             "");
          }
        }
      }
      if (hasNormal) {
        info.germline = germline;
        record.addFormat(normalName, "GT", "0/0");
        addDepths(normalName, false, info.normalFrac, info.normalDepth, counts[4], counts[5]);
        if (syn) addDepths(normalName, true, info.normalFracLowmq, info.normalDepthLowmq, lowCounts[4], lowCounts[5]);
      }
      // The str_contraction and alt_allele_in_normal tests below read info.repeat and
      // info.normalAltQsum, which nothing else in this method fills, so this call must come first.
      annotateSite(record, clips, clipstatus, static_cast<int>(i), refHaplotype, info.annotationNormalAltCount,
                   info.normalAltQsum, info.repeat);

      if (static_cast<double>(min_tumor_lod) > info.tlod) info.filters.insert("t_lod_fstar");
      if (filter_t_alt_frac > info.tumorFrac) info.filters.insert("low_t_alt_frac");
      if (!detect_pon) {
        if (inPanelOfNormals(p)) info.filters.insert("panel_of_normals");
        // Matches the loss of exactly one repeat unit of two or more bases, such as 7 copies in
        // the reference and 6 in the allele. Single-base runs have unit length 1 and are left
        // alone.
        if (filter_str_contraction() && info.repeat.unitLength > 1 &&
            info.repeat.refCount - info.repeat.altCount == 1) {
          info.filters.insert("str_contraction");
        }
        // Either a high count or a high fraction is enough, but the quality sum must exceed its
        // limit as well.
        if (hasNormal && (counts[2] >= max_normal_alt_cnt || info.normalFrac >= max_normal_alt_frac) &&
            info.normalAltQsum > max_normal_alt_qsum) {
          info.filters.insert("alt_allele_in_normal");
        }
      }
      addDbsnpId(p, record, locusRef, siteAlleles[i]);

      record.qual = novoQual(info.tlodMargin, info.nlodMargin, hasNormal);
      // Called once per record, after it was appended and its filters set: the germline_risk flag
      // is taken now, because the region step may clear the filter names.
      if (phaser) phaser->addVariant(siteAlleles, siteHaplotypes, info.filters.count("germline_risk") != 0);
    }
  }

  if (phaser) {
    if (!records.empty()) {
      if (tumorIndex >= 0) phaser->assignPhase(tumorName);
      if (normalIndex >= 0) phaser->assignPhase(normalName);
    }
    // The phaser refers to the record list, so it is finished and destroyed before
    // finishNovoRegion erases records from that list.
    phaser.reset();
  }
  if (records.empty()) return;
  NovoRegionSettings settings;
  settings.mode = novo_mode;
  settings.hasNormal = hasNormal;
  settings.hasGiven = hasGiven;
  settings.tables = synTables;
  finishNovoRegion(records, infos, settings);
  emitRegion(records);
}

void DOzoduduvoduNovo::Engine::emitRegion(std::list<VariantContext>& records) {
  const Shard& shard = ctx->shard;
  // A region straddling a shard edge is called by both shards: the shard holding a record's
  // position writes it. Trimmed spans of neighbouring regions may overlap: a position written
  // by an earlier region is not written again, while the alleles of one position in this
  // region all are.
  const int64_t writtenBefore = lastWrittenPos;
  for (VariantContext& record : records) {
    if (record.pos < shard.start || record.pos >= shard.end) continue;
    const int64_t pos = record.pos;
    // The first test compares with the state before this region, the second with the last record
    // written. If 500 was written earlier and this region holds 500, 510 and 510, the 500 is
    // skipped and both 510 records are written.
    if (pos <= writtenBefore || pos < lastWrittenPos) continue;
    lastWrittenPos = record.pos;
    writeBetweenBlocks(record);
  }
}
