// Region calling: reads scored against the region's haplotypes, realigned, and every candidate
// position genotyped, trimmed, emitted and phased; in gVCF mode the records sit between
// reference blocks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <memory>

#include "algo/vcall/haplotyperengine.h"
#include "algo/vcall/haplotyperphaser.h"
#include "algo/vcall/haplotyperrealign.h"
#include "algo/vcall/haplotyperregion.h"
#include "algo/vcall/pairhmm.h"
#include "base/log10.h"
#include "base/profile.h"
#include "driver/threadcoop.h"
#include "readdata/read.h"

namespace {

// Scores a region's reads against its haplotypes and turns the scores into records. scoreReads
// runs first, may spread its work over a pool, and leaves clips, a read-by-haplotype matrix and
// realigned reads in the task's scores; calcRegion returns at once unless that was done. It then
// walks the candidate sites in position order, reducing haplotype scores to allele scores, then to
// genotype likelihoods, then to a decision. A cursor tracks where the last record ended, so that
// gVCF blocks can fill the gaps. With phasing on, records are held until the last site has been
// seen.
constexpr uint32_t kMinClipLength = 10;
constexpr size_t kRealignChunk = 200;
// log10 of 2, subtracted to average the two alleles of a diploid genotype.
constexpr double kLog10Two = 0.3010299956639812;

}  // namespace

void Haplotyper::AssemblyTask::scoreReads(const PairHMM* hmm, thread_coop* pool, bool givenOnly) {
  if (scores.done) return;
  // Set before any work, so a second call does nothing and calcRegion accepts the scores even when
  // the region has no usable read.
  scores.done = true;
  const Haplotype* ref = nullptr;
  for (const Haplotype* h : haplotypes) {
    if (h->isReference) {
      ref = h;
      break;
    }
  }
  if (!ref) return;
  std::vector<Allele>& haplotypeAlleles = scores.haplotypeAlleles;
  {
    PROFILE_SCOPE("build_variants");
    collectCandidates(haplotypes, *ref, givenOnly, varMap, haplotypeAlleles);
  }
  std::vector<ReadClip>& clips = scores.clips;
  {
    PROFILE_SCOPE("clip_region");
    param->clipAndPair(window.start, window.end, reads, clips);
  }
  const size_t R = clips.size(), H = haplotypeAlleles.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double>& readHap = scores.readHap;
  readHap.assign(R * H, 0.0);
  for (size_t r = 0; r < R; ++r) {
    const ReadClip& c = clips[r];
    // A read failing a test keeps its row, so row numbers still match clip numbers. NaN in the
    // row's first column marks it, and later loops test that one cell to skip the read.
    const bool ok = c.readEnd - c.readStart >= kMinClipLength && c.read->mapq >= param->min_map_qual &&
                    !(c.read->readClass & kReadClassMateOtherContig);
    if (ok) {
      ++scores.usable;
    } else {
      readHap[r * H] = nan;
    }
  }
  if (scores.usable == 0) {
    // The given sites are still written, from clips that support no allele, as where no read
    // of a larger region reaches them.
    scores.realigned = clips;
    return;
  }

  const int32_t flags = scores.flags = debugFlagsFor(callable);
  const int32_t phmmDebug = (flags & 8) ? -1 : 0;
  if (flags & 8) {
    fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", callable.contig, callable.start, callable.end,
            static_cast<unsigned long>(R), static_cast<unsigned long>(H));
  }
  {
    // Zero rows means the matrix is not worth splitting, and the work then runs without the pool.
    const size_t rows = pairhmmChunkRows(param->phmm_chunk_size, R, H, pool != nullptr);
    const auto chunks = chunkRanges(R, rows);
    if (rows != 0 && (flags & 8)) {
      fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", callable.contig, callable.start,
              callable.end, static_cast<unsigned long>(R), static_cast<unsigned long>(H),
              static_cast<unsigned long>(chunks.size()));
    }
    // Each job receives its own read range [b, e) of the one shared matrix, where read r's row
    // starts at r * H, so results need no merging.
    runChunkJobs(rows == 0 ? nullptr : pool, chunks, [&](size_t b, size_t e) {
      PROFILE_SCOPE("pairhmm");
      failChunkForTest(kFailPairHMM);
      hmm->computeLikelihoods(clips, haplotypeAlleles, readHap.data(), static_cast<uint32_t>(b),
                              static_cast<uint32_t>(e), phmmDebug);
    });
  }

  std::vector<ReadClip>& realigned = scores.realigned;
  // Realignment works on a copy. The untouched clips are still needed, since calcRegion takes the
  // reference confidence of the callable span from them and the genotypes from the realigned ones.
  realigned = clips;
  const std::vector<const Haplotype*> haps(haplotypes.begin(), haplotypes.end());
  const auto chunks = chunkRanges(R, kRealignChunk);
  std::vector<std::vector<std::unique_ptr<RealignedRead>>> made(chunks.size());
  runChunkJobs(R <= kRealignChunk ? nullptr : pool, chunks, [&](size_t b, size_t e) {
    PROFILE_SCOPE("realign");
    failChunkForTest(kFailRealign);
    // Each job fills its own slot, so no lock is needed. Chunks start at multiples of 200, so for
    // 450 reads the starts 0, 200 and 400 give slots 0, 1 and 2.
    realignReadChunk(haps, haplotypeAlleles, readHap.data(), *ref, realigned, b, e, flags, made[b / kRealignChunk]);
  });
  // Collected in chunk order, so the list does not depend on which thread finished first. Moving
  // the reads into the scores keeps them alive after this function returns.
  for (auto& m : made) {
    for (auto& r : m) scores.realignedReads.push_back(std::move(r));
  }
}

// Genotypes the sites inside `callable` and, in gVCF mode, covers the rest of `region` with
// reference blocks. `taskClips` must arrive filled for the whole region: it is used as is when no
// site is written, and refilled for the flanks once one is.
void Haplotyper::Engine::calcRegion(const Interval& region, const Interval& callable, const Interval& window,
                                    const std::vector<Haplotype*>& haplotypes, std::vector<ReadClip>& taskClips,
                                    std::list<Read*>& reads, VarMap& varMap, HaplotyperRegionScores& scored) {
  const Haplotype* ref = nullptr;
  for (const Haplotype* h : haplotypes) {
    if (h->isReference) {
      ref = h;
      break;
    }
  }
  const size_t numSamples = header->samples.size();
  if (!ref || numSamples == 0 || !scored.done) return;
  const bool givenOnly = given != nullptr;
  const bool gvcfMode = emitMode == kEmitGVCF;
  const uint32_t contigLen = contigLength();
  const int width = ploidy + 1;

  const std::vector<Allele>& haplotypeAlleles = scored.haplotypeAlleles;
  const std::vector<ReadClip>& clips = scored.clips;
  const std::vector<double>& readHap = scored.readHap;
  const size_t R = clips.size(), H = haplotypeAlleles.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double ninf = -std::numeric_limits<double>::infinity();
  auto wholeRegionConfidence = [&]() {
    PROFILE_SCOPE("calc_inactive");
    // The sum with 100 is taken in 64 bits, so it cannot wrap near the top of the 32-bit range
    // before it is capped at the contig length.
    resetRefModelBuffers(region.end - region.start);
    accumulateReferenceConfidence(region.start, region.end, region.start,
                                  static_cast<uint32_t>(std::min<uint64_t>(uint64_t{region.end} + 100, contigLen)),
                                  taskClips);
  };
  auto block = [&](uint32_t from, uint32_t to) {
    // Empty spans, and spans that the loaded reference window does not cover, produce no block.
    if (from >= to || refWindowStart > from || refWindow.size() < to - refWindowStart) return;
    // The confidence buffers are indexed from the region start, so a block from 1040 in a region
    // starting at 1000 reads from entry 40.
    const uint32_t k = from - region.start;
    addReferenceBlock(from, to, refWindow.data() + (from - refWindowStart),
                      reinterpret_cast<const int*>(buffers.depth.data()) + k, buffers.row(0, k, width), ploidy);
  };
  // A given site is written whether or not a read reaches it.
  if (scored.usable == 0 && !givenOnly) {
    // With no usable read and no given sites, the whole region becomes reference blocks in gVCF
    // mode and yields nothing otherwise.
    if (gvcfMode) {
      wholeRegionConfidence();
      block(region.start, region.end);
    }
    return;
  }

  const int32_t flags = scored.flags;
  std::vector<ReadClip>& realigned = scored.realigned;
  if (flags & 16) {
    for (const Haplotype* h : haplotypes) {
      std::string cigar;
      for (const CigarElement& e : h->cigar) cigar += std::to_string(e.length) + e.op->character;
      fprintf(stderr, "%s\t%d\t%lu\t%s\t%.*s\n", h->isReference ? "REF" : "HAP", h->location.start + 1,
              static_cast<unsigned long>(h->length), cigar.c_str(), static_cast<int>(h->length), h->bases);
    }
    for (size_t r = 0; r < R; ++r) {
      if (std::isnan(readHap[r * H])) continue;
      const ReadClip& c = realigned[r];
      fprintf(stderr, "%s\t%u\t%d\t%s", c.read->name, c.refStart + 1, c.read->length, c.read->cigarString().c_str());
      for (size_t h = 0; h < H; ++h) fprintf(stderr, "\t%f", readHap[r * H + h]);
      fputc('\n', stderr);
    }
  }

  PROFILE_SCOPE("call_region");
  // The position after the last record written. While it still equals the region start, no record
  // exists and the reference confidence has not been computed, which two tests below rely on.
  uint32_t cursor = region.start;
  // Sized once for the sites of the callable span; `used` carries the fill point from one site to
  // the next, so later alleles go after earlier ones instead of over them.
  alleleBases.assign(rewrittenAlleleBytes(varMap, callable.start, callable.end, givenOnly), 0);
  size_t used = 0;
  std::unique_ptr<Phaser> phaser;
  if (phasing > 0) {
    // The phaser works on the held records through the pointer it is given, so they have to stay
    // in memory until phase is assigned after the loop.
    holdRecords = true;
    phaser = Phaser::create(&haplotypeAlleles, &heldRecords, gvcfMode);
  }
  std::vector<std::vector<int>> support;
  std::vector<double> scores;
  genotypeLikelihoods.resize(numSamples);
  const uint32_t refEnd = refWindowStart + static_cast<uint32_t>(refWindow.size());
  for (auto it = varMap.lower_bound(callable.start); it != varMap.end() && it->first < callable.end; ++it) {
    const uint32_t p = it->first;
    if (p < refWindowStart || p >= refEnd) continue;
    const char* refAtP = refWindow.data() + (p - refWindowStart);
    bool allSnp = true;
    const int32_t maxRef = buildSiteAlleles(it->second, refAtP, givenOnly, H, alleleBases, used, siteAlleles, support,
                                            allSnp);
    // A site is skipped when it has no reference allele length or when its longest reference
    // allele runs past the loaded reference.
    if (maxRef <= 0 || p + static_cast<uint32_t>(maxRef) > refEnd) continue;
    if (gvcfMode) {
      siteAlleles.push_back(nonRefAllele);
      // An empty support entry keeps the lists aligned: support[0] belongs to the reference and
      // support[a] to siteAlleles[a - 1].
      support.emplace_back();
    }
    size_t n = siteAlleles.size();
    // Read-allele likelihoods of the clips near the site.
    readAlleleLikelihoods.assign(R * (n + 1), nan);
    scores.assign(n + 1, 0.0);
    for (size_t r = 0; r < R; ++r) {
      const ReadClip& c = realigned[r];
      if (std::isnan(readHap[r * H])) continue;
      // The clipped bases are counted back in on both sides. A 110-base read with bases 5 to 105
      // at 100-200 spans 95-205, and with the margin of 2 it counts for one-base sites from 93 to
      // 206. Rows of other reads stay NaN.
      const int64_t lo = static_cast<int64_t>(c.refStart) - c.readStart;
      const int64_t hi = static_cast<int64_t>(c.refEnd) + (c.read->length - static_cast<int64_t>(c.readEnd));
      if (!(lo < static_cast<int64_t>(p) + maxRef + 2 && static_cast<int64_t>(p) < hi + 2)) continue;
      double* row = readAlleleLikelihoods.data() + r * (n + 1);
      const size_t real = gvcfMode ? n : n + 1;
      for (size_t a = 0; a < real; ++a) {
        // An allele scores as well as the best haplotype carrying it. With no such haplotype it
        // stays at minus infinity.
        double best = ninf;
        for (int h : support[a]) best = std::max(best, readHap[r * H + static_cast<size_t>(h)]);
        row[a] = best;
        if (a >= 1 && !std::isnan(best)) scores[a] += best;
      }
      if (gvcfMode) {
        // The catch-all allele gets the second-best score of the row: -2, -5, -9 gives -5, and a
        // tie at the top gives the tied value. With the reference as the only other allele it
        // stays at minus infinity.
        double first = ninf, second = ninf;
        for (size_t a = 0; a < n; ++a) {
          if (row[a] > first) {
            second = first;
            first = row[a];
          } else if (row[a] > second) {
            second = row[a];
          }
        }
        row[n] = second;
      }
    }
    // The other scores are sums of log10 likelihoods, which are normally negative, so zero ranks
    // the catch-all allele among the best and pruning keeps it.
    if (gvcfMode) scores[n] = 0;
    // Pruning to the best max_alt_alleles.
    if (max_alt_alleles != 0 && n > static_cast<size_t>(max_alt_alleles)) {
      // The indices refer to siteAlleles, so alternate k sits in column and support entry k + 1.
      // Keeping 0 and 2 copies columns 0, 1 and 3 to 0, 1 and 2; the reference column always
      // stays.
      const std::vector<size_t> kept = keptAlleles(scores, max_alt_alleles);
      std::vector<Allele> alleles;
      std::vector<std::vector<int>> keptSupport(1, support[0]);
      for (size_t k : kept) {
        alleles.push_back(siteAlleles[k]);
        keptSupport.push_back(support[k + 1]);
      }
      const size_t m = kept.size();
      std::vector<double> rows(R * (m + 1));
      for (size_t r = 0; r < R; ++r) {
        rows[r * (m + 1)] = readAlleleLikelihoods[r * (n + 1)];
        for (size_t j = 0; j < m; ++j) rows[r * (m + 1) + j + 1] = readAlleleLikelihoods[r * (n + 1) + kept[j] + 1];
      }
      siteAlleles.swap(alleles);
      support.swap(keptSupport);
      readAlleleLikelihoods.swap(rows);
      // Must follow the swaps and precede the column count below, or every later row offset would
      // use the old width.
      n = m;
    }
    // Genotype likelihoods per sample.
    const size_t cols = n + 1;
    for (size_t s = 0; s < numSamples; ++s) {
      GenotypeLikelihoods& gl = genotypeLikelihoods[s];
      gl.ploidy = ploidy;
      if (ploidy == 2) {
        // Unordered pairs of alleles: three alleles give 6 genotypes, in the order 0/0, 0/1, 1/1,
        // 0/2, 1/2, 2/2 that the nested loop below fills.
        gl.log10Likelihoods.assign(cols * (cols + 1) / 2, 0.0);
      } else {
        gl.log10Likelihoods.assign(static_cast<size_t>(GenotypeIndex::count(ploidy, static_cast<int>(cols))), 0.0);
      }
    }
    GenotypeIndex gindex(static_cast<int>(n), ploidy);
    for (size_t r = 0; r < R; ++r) {
      const double* row = readAlleleLikelihoods.data() + r * cols;
      if (std::isnan(row[0])) continue;
      const int s = sampleOf(realigned[r].read);
      if (s < 0 || static_cast<size_t>(s) >= numSamples) continue;
      std::vector<double>& gl = genotypeLikelihoods[s].log10Likelihoods;
      if (ploidy == 2) {
        size_t g = 0;
        for (size_t i = 0; i < cols; ++i) {
          // A read comes from either chromosome with equal chance, so the genotype's likelihood is
          // the mean of its two allele likelihoods, added up in log10 over the reads.
          for (size_t j = 0; j <= i; ++j) gl[g++] += log10AddApprox(row[j], row[i]) - kLog10Two;
        }
      } else {
        // Restarted for each read, because next() has moved it through the genotypes. An allele
        // weighs by its copy number: with ploidy 3, 0/0/1 gives log10(2 * L0 + L1) - log10(3).
        gindex.reset(ploidy);
        const double logP = log10OfInt(ploidy);
        for (size_t g = 0; g < gl.size() && gindex.index != -1; ++g, gindex.next()) {
          double v = ninf;
          for (size_t a = 0; a < cols; ++a) {
            if (gindex.counts[a] > 0) v = log10AddApprox(v, row[a] + log10OfInt(gindex.counts[a]));
          }
          gl[g] += v - logP;
        }
      }
    }
    for (GenotypeLikelihoods& g : genotypeLikelihoods) {
      if (g.log10Likelihoods.empty()) continue;
      const double best = *std::max_element(g.log10Likelihoods.begin(), g.log10Likelihoods.end());
      // Shifts the best genotype to 0 and rounds to whole phred units. With a best of -12.34, a
      // value of -15.57 becomes 32.3, then 32, and is stored as -3.2, so the decision and the
      // record see the same rounded numbers.
      for (double& v : g.log10Likelihoods) v = -0.1 * std::round(-10 * (v - best));
    }
    // Decision.
    size_t realAlts = 0;
    // Alleles without bases and the catch-all allele do not make a site variant by themselves.
    for (const Allele& a : siteAlleles) realAlts += a.length > 0 && !(a == nonRefAllele);
    double qual = nan;
    int k = 0;
    if (realAlts == 0) {
      if (emitMode != kEmitAll) continue;
    } else {
      k = calcAlleleFrequency(siteAlleles, genotypeLikelihoods, qual, emitMode, allSnp, callConf, emitConf);
      // A rejected site leaves the cursor alone, so the next reference block simply runs across
      // it. Given sites are kept even when no alternate is called.
      if (k == 0 && !givenOnly) continue;
    }
    // Done once, at the first site that will be written, and before any block reads the buffers.
    // The callable span uses the scored clips, while each flank is clipped anew with 100 bases of
    // margin: for region 1000-1300 and callable 1100-1200, the clips cover 900-1200 and 1100-1400.
    if (gvcfMode && cursor == region.start) {
      PROFILE_SCOPE("calc_inactive");
      resetRefModelBuffers(region.end > region.start ? region.end - region.start : 0);
      const uint32_t leftEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{callable.start} + 100, contigLen));
      const uint32_t rightEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{region.end} + 100, contigLen));
      taskClips.clear();
      clipAndPair(region.start > 100 ? region.start - 100 : 0, leftEnd, reads, taskClips);
      accumulateReferenceConfidence(region.start, callable.start, region.start, leftEnd, taskClips);
      accumulateReferenceConfidence(callable.start, callable.end, region.start, window.end, clips);
      taskClips.clear();
      clipAndPair(callable.end > 100 ? callable.end - 100 : 0, rightEnd, reads, taskClips);
      accumulateReferenceConfidence(callable.end, region.end, region.start, rightEnd, taskClips);
    }
    // No block is written when the site starts inside the span of the record before it.
    if (gvcfMode && cursor < p) block(cursor, std::min(p, region.end));
    if (realAlts == 0) {
      std::vector<Allele> none;
      // With no real alternate, the record carries one reference base and no quality. It is not
      // passed to the phaser.
      emitVariant(p, Allele(refAtP, 1), none, &genotypeLikelihoods, nullptr, nullptr, nullptr, nan);
      cursor = p + 1;
      continue;
    }
    // The annotations see only the reads overlapping the site.
    for (size_t r = 0; r < R; ++r) {
      const ReadClip& c = realigned[r];
      const int64_t lo = static_cast<int64_t>(c.refStart) - c.readStart;
      const int64_t hi = static_cast<int64_t>(c.refEnd) + (c.read->length - static_cast<int64_t>(c.readEnd));
      // Stricter than the range used for genotyping, which allowed 2 bases of margin. The genotype
      // likelihoods are already computed, so marking the row here affects the annotations alone.
      if (static_cast<int64_t>(p) + maxRef <= lo || hi <= static_cast<int64_t>(p)) readAlleleLikelihoods[r * cols] = nan;
    }
    // Shared trailing reference bases are trimmed.
    int32_t t = maxRef - 1;
    for (const Allele& a : siteAlleles) {
      // Once an alternate has been called, an allele without bases no longer limits the trim.
      // Otherwise its tag still counts.
      if (a == nonRefAllele || (k >= 1 && a.length == 0)) continue;
      t = std::min(t, a.tag);
    }
    t = std::max(t, 0);
    for (Allele& a : siteAlleles) {
      if (a == nonRefAllele || a.length == 0) continue;
      a.length -= std::min(t, a.length);
      a.tag = 0;
    }
    emitVariant(p, Allele(refAtP, maxRef - t), siteAlleles, &genotypeLikelihoods, nullptr, &realigned,
                readAlleleLikelihoods.data(), qual);
    // Uses the trimmed reference length, so a record at 500 trimmed from 3 bases to 2 lets the
    // next block start at 502.
    cursor = p + static_cast<uint32_t>(maxRef - t);
    // Called right after the record is emitted, with alleles and support as pruning left them, so
    // both still line up.
    if (phaser) phaser->addVariant(siteAlleles, support);
  }
  if (phaser) {
    // Phase is assigned before the flush below, since a flushed record could no longer be changed.
    // The phaser is dropped before the list it points to is cleared.
    phaser->assignPhase(header->samples[0].c_str());
    phaser.reset();
  }
  if (holdRecords) {
    holdRecords = false;
    for (VariantContext& r : heldRecords) flush(r);
    heldRecords.clear();
  }
  if (gvcfMode) {
    // No site was written, so `taskClips` still holds the caller's clips for the whole region and
    // a single pass covers it. Otherwise the buffers are already filled and just the stretch after
    // the last record remains.
    if (cursor == region.start) wholeRegionConfidence();
    if (cursor < region.end) block(cursor, region.end);
  }
}
