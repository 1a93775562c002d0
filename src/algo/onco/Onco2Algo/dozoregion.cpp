// One active region's road from assembly to calling: the assemblers chosen by mode and depth,
// the trim to the events, the pair HMM in pool chunks, realignment to the best haplotype, and the
// per-allele read likelihoods of each event position.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/featuregraph.h"
#include "algo/assembler/readthreadingassembler.h"
#include "algo/assembler/trimmer.h"
#include "algo/onco/Onco2Algo/dozoengine.h"
#include "algo/vcall/haplotyperengine.h"
#include "algo/vcall/haplotyperrealign.h"
#include "algo/vcall/haplotyperregion.h"
#include "algo/vcall/pairhmm.h"
#include "base/logger.h"
#include "base/profile.h"
#include "driver/threadcoop.h"
#include "readdata/read.h"

namespace {

// Carries one region from haplotypes to a table of read support for each allele. After
// assembleRegion and trimRegion have settled the haplotypes, calcRegion works through a task:
// events, clips, likelihoods, realignment, then the well-modelled flag. Clip i keeps its index
// throughout, so it owns clipstatus[i] and row i of the likelihood matrix, whose columns follow
// haplotypeAlleles. The const methods leave their results in the task or in output arguments,
// while readLikelihoodsPerAllele refills the engine's site buffers, which hold one position at a
// time.
Logger logger("Onco2Algo");

constexpr int kTrimPadding = 100;
// Serves both as the chunk width and as the divisor that turns a chunk's first clip into its
// output slot in realign, so both uses must keep the same number.
constexpr size_t kRealignChunk = 200;

std::string cigarText(const Cigar& cigar) {
  std::string s;
  for (const CigarElement& e : cigar) s += std::to_string(e.length) + e.op->character;
  return s;
}

}  // namespace

void DOzoduduvodu::Engine::assembleRegion(const Interval& region, const Haplotype& ref,
                                          const std::vector<ReadClip>& clips, AssemblyResultSet& resultSet,
                                          int32_t depth, const EventMap& givenMap,
                                          std::vector<Haplotype*>& givenHaplotypes,
                                          std::vector<char>& givenBuffer) const {
  const Interval padded{region.contig, static_cast<uint32_t>(ref.location.start),
                        static_cast<uint32_t>(ref.location.end)};
  const int32_t level = isDebugLocation(padded);
  const bool debug = (level & 4) != 0;
  FILE* debugStream = debug ? stderr : nullptr;
  if (debug) {
    fprintf(stderr, "extened active region %s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
    fprintf(stderr, "refHaplotype : ");
    Haplotype::printWithEvents(stderr, ref, ref);
    fputc('\n', stderr);
  }
  bool threading = false, feature = false;
  const bool haveGiven = !givenMap.empty();
  // Given alleles choose the threading assembler whatever the mode, because only that branch
  // builds haplotypes from them.
  if (haveGiven) {
    threading = true;
  } else {
    switch (assemble_mode) {
      case 0: threading = true; break;
      case 1:
      case 4:
        // The two tests are exact opposites, so one assembler is chosen at any depth. With
        // resample_depth 100, depth 99 goes to threading and depth 100 to the feature graph.
        threading = resample_depth > depth;
        feature = depth >= resample_depth;
        break;
      case 2: feature = true; break;
      case 3: threading = feature = true; break;
      // Any other mode runs neither assembler, and resultSet stays as the caller passed it.
      default: break;
    }
  }
  if (debug) {
    logger.log(2, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", padded.contig,
               static_cast<int>(padded.start), static_cast<int>(padded.end), static_cast<unsigned long>(clips.size()),
               feature ? 't' : 'f', threading ? 't' : 'f');
  }
  if (threading) {
    ReadThreadingAssembler rt;
    rt.kmerSizes = kmer_sizes.empty() ? std::vector<int32_t>{10, 25} : kmer_sizes;
    rt.pruneFactor = prune_factor;
    rt.minBaseQuality = static_cast<int8_t>(assembly_min_base_qual);
    rt.debug = level;
    if (haveGiven) {
      ::EventMap givenEvents;
      // Must come before addReads, which takes givenHaplotypes together with the reads. The event
      // map filled here is local and dropped; calcRegion collects its events afresh from the
      // haplotypes.
      makeGivenHaplotypes(ref, givenMap, givenBuffer, givenHaplotypes, givenEvents);
    }
    std::unique_ptr<KmerGraphInput> input(rt.addReads(clips, ref, givenHaplotypes, debugStream));
    rt.assemble(*input, ref, resultSet);
    if (debug) {
      logger.log(2, "after hc assembler, got %d haplotypes on %s:%d-%d", static_cast<int>(resultSet.haplotypes.size()),
                 padded.contig, static_cast<int>(padded.start), static_cast<int>(padded.end));
    }
    // Mode 4 falls back to the feature graph when threading found no variation.
    if (assemble_mode == 4 && resultSet.haplotypes.size() <= 1) feature = true;
  }
  // Works on the same resultSet, so in mode 3 or after the mode 4 fallback it starts from what
  // threading left there.
  if (feature) {
    PROFILE_SCOPE("fg_assemble");
    FeatureGraphAssembler assembler(&fg, level);
    assembler.assemble(ref, clips, resultSet);
    if (debug) {
      logger.log(2, "after fg assembler, got %d haplotypes on %s:%d-%d", static_cast<int>(resultSet.haplotypes.size()),
                 padded.contig, static_cast<int>(padded.start), static_cast<int>(padded.end));
    }
  }
  if (debug) {
    fprintf(stderr, "haplotype after assembleReads:%lu\n", static_cast<unsigned long>(resultSet.haplotypes.size()));
    // Sorts a copy, so that turning on debug output does not change the haplotype order seen by
    // later steps.
    std::vector<Haplotype*> sorted = resultSet.haplotypes;
    std::stable_sort(sorted.begin(), sorted.end(), compareHaplotypes);
    for (size_t i = 0; i < sorted.size(); ++i) {
      fprintf(stderr, "%d : ", static_cast<int>(i));
      Haplotype::printWithEvents(stderr, *sorted[i], ref);
      fputc('\n', stderr);
    }
  }
}

bool DOzoduduvodu::Engine::trimRegion(const Interval& region, AssemblyResultSet& resultSet, Interval& trimmed,
                                      Interval& padded, std::vector<Haplotype*>& out) const {
  Trimmer trimmer;
  // The settings are read by position: indel padding, SNP padding, then the largest extension.
  trimmer.indelPadding = dozo->trimmerSettings[0];
  trimmer.snpPadding = dozo->trimmerSettings[1];
  trimmer.maxExtension = dozo->trimmerSettings[2];
  GenomeLoc loc;
  loc.start = static_cast<int32_t>(region.start);
  loc.end = static_cast<int32_t>(region.end);
  loc.contigName = region.contig;
  GenomeLoc active, extended;
  FILE* debug = (isDebugLocation(region) & 0x20) ? stderr : nullptr;
  trimmer.trimRegionWithoutEvents(loc, kTrimPadding, resultSet.refHaplotype, resultSet.haplotypes, active, extended,
                                  out, false, debug);
  // Without any haplotype left, trimmed and padded are not written, so the caller must check the
  // result before using them.
  if (out.empty()) return false;
  trimmed = {region.contig, static_cast<uint32_t>(active.start), static_cast<uint32_t>(active.end)};
  padded = {region.contig, static_cast<uint32_t>(extended.start), static_cast<uint32_t>(extended.end)};
  return true;
}

void DOzoduduvodu::Engine::calcRegion(DozoRegionTask& task) const {
  const Haplotype* ref = nullptr;
  for (const Haplotype* h : task.haplotypes) {
    if (h->isReference) {
      ref = h;
      break;
    }
  }
  // task.refHaplotype is assigned only as the very last step, so a return here leaves it, and the
  // rest of the task, as the caller set it.
  if (!ref) return;
  const std::vector<Haplotype*>& haplotypes = task.haplotypes;
  const Interval& trimmed = task.trimmed;
  const Interval& paddedTrimmed = task.paddedTrimmed;
  std::vector<Allele>& haplotypeAlleles = task.haplotypeAlleles;
  {
    PROFILE_SCOPE("build_variants");
    // Comes first because it also fills haplotypeAlleles, which give the likelihood matrix its
    // columns and which both pairhmm and realign read.
    collectEvents(*ref, haplotypes, task.events, haplotypeAlleles, given != nullptr);
  }
  std::vector<ReadClip> clips;
  std::vector<int>& mateIndex = task.mateIndex;
  {
    PROFILE_SCOPE("clip_region");
    if (!clip_by_minbq) {
      ReadClip::clipReadsWithMates(paddedTrimmed.start, paddedTrimmed.end, task.reads, clips, mateIndex);
    } else {
      ReadClip::clipReads(paddedTrimmed.start, paddedTrimmed.end, static_cast<uint8_t>(min_base_qual), task.reads,
                          clips, false);
      // clipReads reports no mates, unlike the call in the other branch, so the links are built
      // here; -1 stands for a clip without a mate.
      mateIndex.assign(clips.size(), -1);
      // Mates are one name within one sample: the tumor and normal inputs may share names.
      std::map<std::pair<int32_t, std::string>, int> waiting;
      for (size_t i = 0; i < clips.size(); ++i) {
        const Read& r = *clips[i].read;
        // emplace fails when the name is already waiting, and that is how the second mate is
        // recognised. Erasing the entry afterwards makes a third clip of the same name wait anew
        // instead of breaking the pair: for clips 0, 3 and 7 of one name, 0 and 3 are linked and 7
        // stays at -1.
        auto it = waiting.emplace(std::make_pair(r.sampleIndex(), std::string(r.name)), static_cast<int>(i));
        if (it.second) continue;
        mateIndex[i] = it.first->second;
        mateIndex[it.first->second] = static_cast<int>(i);
        waiting.erase(it.first);
      }
    }
  }
  const int32_t debug = isDebugLocation(trimmed);
  if (debug & 32) {
    for (size_t i = 0; i < clips.size(); ++i) printClip(stderr, static_cast<int>(i), clips[i], true);
  }
  std::vector<uint32_t>& clipstatus = task.clipstatus;
  std::vector<double>& likelihoods = task.likelihoods;
  {
    PROFILE_SCOPE("pairhmm");
    pairhmm(trimmed, paddedTrimmed, haplotypeAlleles, clips, debug, clipstatus, likelihoods);
  }
  std::vector<ReadClip>& realigned = task.realigned;
  // Realignment changes a copy, in the same order as clips, so the status flags and likelihood
  // rows computed from the original clips still belong to the same index. The reads it creates are
  // owned by task.realignedReads and live as long as the task keeps them.
  realigned = clips;
  {
    PROFILE_SCOPE("realign");
    realign(*ref, haplotypes, haplotypeAlleles, likelihoods, debug, realigned, task.realignedReads);
  }
  const size_t H = haplotypeAlleles.size();
  for (size_t i = 0; i < realigned.size(); ++i) {
    const double* row = likelihoods.data() + i * H;
    // The NaN test is needed in its own right. filterReads marks column 0 only, and a 0.0 left in
    // a later column lies above the floor, so isPoorlyModelled would take a filtered clip for a
    // well-modelled one.
    if (!std::isnan(row[0]) && !isPoorlyModelled(realigned[i], row, static_cast<int>(H))) {
      clipstatus[i] |= CLIP_WELL_MODELED;
    }
  }
  if (debug & 16) {
    for (const Haplotype* h : haplotypes) {
      fprintf(stderr, "%s\t%d\t%lu\t%s\t%.*s\n", h->isReference ? "REF" : "HAP", h->location.start + 1,
              static_cast<unsigned long>(h->length), cigarText(h->cigar).c_str(), static_cast<int>(h->length),
              h->bases);
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < realigned.size(); ++i) {
        if (!(clipstatus[i] & CLIP_WELL_MODELED) || isTumor(realigned[i].read) != (pass == 0)) continue;
        const ReadClip& c = realigned[i];
        fprintf(stderr, "%s\t%u\t%d\t%s\t%c\n", c.read->name, c.refStart + 1, static_cast<int>(c.readEnd - c.readStart),
                c.read->cigarString().c_str(), isNormal(c.read) ? 'N' : 'T');
        for (size_t h = 0; h < H; ++h) fprintf(stderr, "\t%f", likelihoods[i * H + h]);
        fputc('\n', stderr);
      }
    }
  }
  // Borrowed from task.haplotypes, not owned, so it is valid only as long as that haplotype.
  task.refHaplotype = ref;
}

void DOzoduduvodu::Engine::pairhmm(const Interval& region, const Interval&, const std::vector<Allele>& haplotypes,
                                   const std::vector<ReadClip>& clips, int32_t debug, std::vector<uint32_t>& clipstatus,
                                   std::vector<double>& likelihoods) const {
  const size_t R = clips.size(), H = haplotypes.size();
  // Both vectors get their full size before the early return, so callers can index clipstatus by
  // clip even when there are no haplotypes.
  clipstatus.assign(R, 0);
  likelihoods.assign(R * H, 0.0);
  if (R == 0 || H == 0) return;
  // Has to follow the assign calls, which would wipe its flags and NaN marks, and to precede the
  // HMM, which is handed the marked matrix.
  filterReads(haplotypes, clips, clipstatus, likelihoods);
  if (debug & 0x10) {
    fprintf(stderr, "reads after filtering:\n");
    for (size_t i = 0; i < R; ++i) {
      if (!std::isnan(likelihoods[i * H])) printClip(stderr, static_cast<int>(i), clips[i], true);
    }
  }
  if (debug & 0x8) {
    fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", region.contig, region.start, region.end, static_cast<unsigned long>(R),
            static_cast<unsigned long>(H));
  }
  thread_coop* pool = ctx->pool;
  const size_t rows = pairhmmChunkRows(phmm_chunk_size, R, H, pool != nullptr);
  const auto chunks = chunkRanges(R, rows);
  if (rows != 0 && (debug & 0x8)) {
    fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", region.contig, region.start, region.end,
            static_cast<unsigned long>(R), static_cast<unsigned long>(H), static_cast<unsigned long>(chunks.size()));
  }
  const PairHMM* hmm = pairHMM;
  const int32_t hmmDebug = (debug & 0x8) ? -1 : 0;
  // A row count of 0 means no splitting, and then no pool is passed. Otherwise the jobs share one
  // matrix without a lock, so each must stay within the rows of its own clips, b up to but not
  // including e.
  runChunkJobs(rows == 0 ? nullptr : pool, chunks, [&](size_t b, size_t e) {
    hmm->computeLikelihoods(clips, haplotypes, likelihoods.data(), static_cast<uint32_t>(b), static_cast<uint32_t>(e),
                            hmmDebug);
  });
}

void DOzoduduvodu::Engine::realign(const Haplotype& refHaplotype, const std::vector<Haplotype*>& haplotypes,
                                   const std::vector<Allele>& haplotypeAlleles, const std::vector<double>& likelihoods,
                                   int32_t debug, std::vector<ReadClip>& clips,
                                   std::vector<std::unique_ptr<RealignedRead>>& owned) const {
  // A vector of Haplotype* does not convert to a vector of const Haplotype*, hence the copy of the
  // pointers.
  const std::vector<const Haplotype*> haps(haplotypes.begin(), haplotypes.end());
  const size_t R = clips.size();
  const auto chunks = chunkRanges(R, kRealignChunk);
  // One list per chunk lets the jobs append without locking. The slot comes from the chunk's first
  // clip: the chunk that starts at clip 400 writes to slot 400 / 200 = 2.
  std::vector<std::vector<std::unique_ptr<RealignedRead>>> made(chunks.size());
  // Up to 200 clips make a single chunk, so the pool is left out.
  runChunkJobs(R <= kRealignChunk ? nullptr : ctx->pool, chunks, [&](size_t b, size_t e) {
    realignReadChunk(haps, haplotypeAlleles, likelihoods.data(), refHaplotype, clips, b, e, debug & 16,
                     made[b / kRealignChunk]);
  });
  // Merging in chunk order after the jobs keeps the order of owned independent of thread timing.
  for (auto& m : made) {
    for (auto& r : m) owned.push_back(std::move(r));
  }
}

void DOzoduduvodu::Engine::collectEvents(const Haplotype& refHaplotype, const std::vector<Haplotype*>& haplotypes,
                                         EventMap& events, std::vector<Allele>& haplotypeAlleles,
                                         bool onlyKnownPositions) const {
  collectCandidates(haplotypes, refHaplotype, onlyKnownPositions, events, haplotypeAlleles);
}

size_t DOzoduduvodu::Engine::alleleTextCapacity(const Interval& region, const EventMap& events) const {
  return rewrittenAlleleBytes(events, region.start, region.end, false);
}

bool DOzoduduvodu::Engine::readLikelihoodsPerAllele(uint32_t p, const std::vector<ReadClip>& clips,
                                                    const std::vector<double>& haplotypeLikelihoods, size_t H,
                                                    std::vector<Haplotyper::Var>& events, int32_t debug,
                                                    std::vector<uint32_t>& clipstatus) {
  // The reference window must already be loaded, start at or before p, and reach over the longest
  // REF of the site.
  const char* refAtP = refWindow.data() + (p - refWindowStart);
  bool allSnp = true;
  // Brings all events of the site to one common REF, the longest, whose length it returns. For A>T
  // and ACG>A at the same p, maxRef is 3, locusRef is ACG, and the alternates become TCG and A.
  const int32_t maxRef = buildSiteAlleles(events, refAtP, given != nullptr, H, alleleText, alleleTextUsed, siteAlleles,
                                          siteHaplotypes, allSnp);
  locusRef = Allele(refAtP, maxRef);
  siteEvents.clear();
  for (const Allele& a : siteAlleles) {
    Allele eventRef(refAtP, maxRef);
    for (const Haplotyper::Var& v : events) {
      // Compares the address of the bases, not the text. An allele that still points at an event's
      // own alternate was not rewritten and takes that event's REF length; one with appended bases
      // lives elsewhere and keeps the longest REF, which setRecordAlleles shortens again by the
      // tag.
      if (v.alt.length == a.length && v.alt.bases == a.bases) {
        eventRef = Allele(refAtP, v.ref.length);
        break;
      }
    }
    siteEvents.emplace_back(eventRef, a);
  }
  const size_t nAlt = siteAlleles.size(), cols = nAlt + 1;
  alleleTexts.clear();
  alleleTexts.emplace_back(std::string(locusRef.bases, static_cast<size_t>(locusRef.length)), 0);
  for (size_t k = 0; k < nAlt; ++k) {
    alleleTexts.emplace_back(std::string(siteAlleles[k].bases, static_cast<size_t>(siteAlleles[k].length)),
                             static_cast<int>(k + 1));
  }
  // The reference stays first and only the alternates are sorted by text. Each keeps its column
  // number: T in column 1 and C in column 2 end up as C/2, T/1.
  std::sort(alleleTexts.begin() + 1, alleleTexts.end());

  const size_t R = clips.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double ninf = -std::numeric_limits<double>::infinity();
  // Rows not filled below stay NaN, which is what call_region_removeOverlap checks for before it
  // trusts a clip's row.
  siteLikelihoods.assign(R * cols, nan);
  bool covered = false;
  const int64_t lo = p, hi = static_cast<int64_t>(p) + maxRef;
  for (size_t i = 0; i < R; ++i) {
    const ReadClip& c = clips[i];
    // Only the two flags that hold for the whole region survive; those set for the previous
    // position must not leak into this one.
    clipstatus[i] &= CLIP_PASS_BASE_FILTER | CLIP_WELL_MODELED;
    // Adds the clipped-off read bases back at both ends. A clip with refStart 1000 and readStart 5
    // begins at 995; with refEnd 1100, readEnd 105 and length 110 it ends at 1105. The signed
    // 64-bit type allows a start below zero.
    const int64_t first = static_cast<int64_t>(c.refStart) - c.readStart;
    const int64_t last = static_cast<int64_t>(c.refEnd) + (c.read->length - static_cast<int64_t>(c.readEnd));
    // The overlap test is widened by two bases on each side: a read that ends at 1105 still covers
    // a site at 1106, but not one at 1107.
    if (first < hi + 2 && lo < last + 2) {
      clipstatus[i] |= CLIP_COVERS_LOCUS;
      // Set before the quality flags are looked at, so a site counts as covered even if no clip
      // there gets a likelihood row.
      covered = true;
    }
    const double* hrow = haplotypeLikelihoods.data() + i * H;
    if ((clipstatus[i] & 7) != 7 || std::isnan(hrow[0])) continue;
    double* row = siteLikelihoods.data() + i * cols;
    for (size_t a = 0; a < cols; ++a) {
      double best = ninf;
      // An allele scores as well as its best haplotype: if haplotypes 0 and 2 carry it with -7.5
      // and -4.2, the clip gets -4.2. An allele without haplotypes stays at minus infinity.
      for (int h : siteHaplotypes[a]) best = std::max(best, hrow[h]);
      row[a] = best;
    }
  }
  if (debug & 0x100) {
    fprintf(stderr, "Events at loc %d\n", static_cast<int>(p + 1));
    fprintf(stderr, "[%.*s*", static_cast<int>(locusRef.length), locusRef.bases);
    for (const Allele& a : siteAlleles) fprintf(stderr, ", %.*s", static_cast<int>(a.length), a.bases);
    fprintf(stderr, "]\n");
    for (const std::vector<int>& list : siteHaplotypes) {
      for (size_t k = 0; k < list.size(); ++k) fprintf(stderr, k == 0 ? "%d" : " %d", list[k]);
      fputc('\n', stderr);
    }
    fprintf(stderr, "org read likelihoods per allele\n");
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < R; ++i) {
        if ((clipstatus[i] & 7) != 7 || isTumor(clips[i].read) != (pass == 0)) continue;
        const ReadClip& c = clips[i];
        fprintf(stderr, "%s\t%u\t%d\t%s\t%c\n", c.read->name, c.refStart + 1, static_cast<int>(c.readEnd - c.readStart),
                c.read->cigarString().c_str(), isNormal(c.read) ? 'N' : 'T');
        for (size_t a = 0; a < cols; ++a) fprintf(stderr, "\t%f", siteLikelihoods[i * cols + a]);
        fputc('\n', stderr);
      }
    }
  }
  return covered;
}
