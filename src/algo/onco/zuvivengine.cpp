/*
 * Turns each step's reads into dense per-locus arrays indexed by position minus stepStart, and
 * shrinks the set of live loci by writing reason codes into exclusion. After each narrowing,
 * recomputePrefix turns exclusion into running totals, which both tell whether a read touches a
 * live locus and give each survivor its slot in the histograms or pileups. The first two stages
 * take single reads and overlapping mate pairs separately, so that a fragment counts once per
 * position; the pileup stage walks the full read list again. The order is fixed, since each stage
 * uses the statuses, fractions and prefix sums left by the one before.
 */
#include "algo/onco/zuvivengine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/onco/zuvivfiles.h"
#include "algo/onco/zuvivreads.h"
#include "base/profile.h"
#include "base/runoutputs.h"
#include "readdata/bamrecord.h"
#include "readdata/fastareader.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace {
// Reads may reach outside the step, and isPoorRead is given the whole padded window to compare
// them with, so the reference is loaded this far on both sides of the step.
constexpr uint32_t kRefWindowPad = 350;
// Capacity each pileup keeps from step to step; one that outgrew it is reallocated at this size
// after use, so a deep locus does not hold its memory for the rest of the shard.
constexpr size_t kPileReserve = 1000;
constexpr int kReadMask = 0x704;  // unmapped, secondary, failing quality checks, duplicate

// Calls fn(refPos, readOffset) for every aligned base of `r` in [lo, hi) (fn(refPos, -1) for
// every deleted position when deletions are asked for).
template <typename Fn>
void walkBlocks(const Read* r, uint32_t lo, uint32_t hi, uint32_t kinds, Fn fn) {
  // The iterator does the clipping to [lo, hi), so callers may index step arrays with refPos
  // directly as long as they pass bounds inside the step.
  AlignmentIterator it;
  r->initAlignmentIterator(it, lo, hi, kinds);
  while (r->nextAlignmentBlock(it)) {
    if (it.opKind == kAlignKindDelete) {
      for (uint32_t p = it.blockStart; p < it.refPos; ++p) fn(p, -1);
      continue;
    }
    // The read offset advances with the reference position inside a block, and the length check
    // stops fn from being handed an offset past the last base.
    uint32_t off = it.blockReadStart;
    for (uint32_t p = it.blockStart; p < it.refPos; ++p, ++off) {
      if (off >= static_cast<uint32_t>(r->length)) break;
      fn(p, static_cast<int>(off));
    }
  }
}

// Keeps the low 32 bits so that 64-bit counters can be passed to a %d conversion.
int i32(uint64_t v) { return static_cast<int>(static_cast<uint32_t>(v)); }
}  // namespace

// Each engine takes its own copies of the site caches and a clone of the writer, because begin and
// process move them to a contig and a step; the options, tables and power models stay shared
// through z.
ZUviv::Engine::Engine(AlgoContext* ctx, ZUviv* algo) : Algo::Engine(ctx, algo), z(algo) {
  if (z->dbsnp) dbsnp = std::make_unique<VCFCache>(*z->dbsnp);
  for (auto& c : z->cosmic) cosmic.push_back(std::make_unique<VCFCache>(*c));
  for (auto& p : z->pon) pon.push_back(std::make_unique<VCFCache>(*p));
  if (z->writer) writer.reset(z->writer->clone());
  filters = ZuvivFilterParams{z->minTumorLod, z->detectPon, !z->normalName.empty(), z->maxIndel,
                              z->contaminationFloor, z->minNormalLod, z->minDbsnpNormalLod, z->maxNormalAltCnt,
                              z->maxNormalAltQsum, z->maxNormalAltFrac, z->minPirMedian, z->minPirMad,
                              z->maxAltMapq, z->minStrandBiasPower, z->minStrandBiasLod, z->maxMapq0Frac};
}

// end() nulls every stream it closes, so a stream still set here belongs to a shard that did not
// finish, and its partial file is removed.
ZUviv::Engine::~Engine() {
  for (int s = 0; s < kSlots; ++s) {
    if (streams[s]) {
      fclose(streams[s]);
      unlink(parts[s].c_str());
    }
  }
}

// A read without a read group is treated as normal, as is one from any sample other than the
// tumour. The cast requires every read in the lists to be a BAMRead.
bool ZUviv::Engine::isTumor(const Read* r) const {
  const ReadGroupInfo* rg = static_cast<const BAMRead*>(r)->readGroup;
  return rg && rg->sampleIndex == z->tumorIndex;
}

// Must run before process: it points the site caches at the shard's contig and opens one part file
// for each output that has a path. Outputs without a path keep a null stream and an empty part
// name, which later code tests.
void ZUviv::Engine::begin() {
  Algo::Engine::begin();
  if (windowEnd > ctx->shard.end) windowEnd = ctx->shard.end;
  contig = ctx->shard.contig;
  if (dbsnp) dbsnp->setContig(contig.c_str());
  for (auto& c : cosmic) c->setContig(contig.c_str());
  for (auto& p : pon) p->setContig(contig.c_str());
  for (int s = 0; s < kSlots; ++s) {
    streams[s] = nullptr;
    if (z->paths[s].empty()) {
      parts[s].clear();
      continue;
    }
    parts[s] = shardFileName(z->files[s]);
    // The VCF part is owned by the writer, so its entry in streams stays null and the closing loop
    // and the destructor pass over it; writerOpen tracks it instead.
    if (s == kVcf) {
      writer->open(parts[s]);
      writerOpen = true;
      writer->beginContig(contig.c_str());
      continue;
    }
    streams[s] = fopen(parts[s].c_str(), "w");
    // The cause is copied before the message is built, since later calls may overwrite errno.
    if (!streams[s]) {
      const std::string cause = strerror(errno);
      throw std::runtime_error(z->name + ": failed to open temp file " + runoutputs::finalName(parts[s]) + ", " +
                               cause);
    }
  }
  wiggleEmpty = true;
  wiggleFirst = wiggleNext = 0;
}

// Hands the part names and the wiggle range to the merge step. The guard frees the result if
// closing an output throws, and gives up ownership only at the return.
Algo::Result* ZUviv::Engine::end() {
  auto* r = new Result;
  std::unique_ptr<Result> guard(r);
  for (int s = 0; s < kSlots; ++s) r->parts[s] = parts[s];
  r->firstContig = r->lastContig = contig;
  r->firstPos = wiggleFirst;
  r->nextPos = wiggleNext;
  r->empty = wiggleEmpty;
  if (writer && writerOpen) {
    // Cleared before the calls below, so a throw from either cannot lead to a second attempt at
    // closing the writer.
    writerOpen = false;
    writer->endContig(r);
    writer->close();
  }
  for (int s = 0; s < kSlots; ++s) {
    if (!streams[s]) continue;
    FILE* f = streams[s];
    // Nulled before fclose, because the stream is gone even when fclose fails and the destructor
    // must not close it again.
    streams[s] = nullptr;
    const bool writeFailed = ferror(f) != 0;
    const bool closeFailed = fclose(f) != 0;
    if (writeFailed || closeFailed) {
      // A write error seen only through ferror may have happened long ago, so errno no longer
      // describes it; a general I/O error is reported instead.
      if (!closeFailed) errno = EIO;
      const std::string cause = strerror(errno);
      throw std::runtime_error(z->name + ": failed to close tmp file " + runoutputs::finalName(parts[s]) + ", " +
                               cause);
    }
  }
  reads.clear();
  singles.clear();
  pairs.clear();
  return guard.release();
}

// With outAllLocus even positions without reads must go through the stages, so steps without reads
// cannot be skipped.
bool ZUviv::Engine::skipsEmptySteps() const { return !z->outAllLocus; }

// Positions outside the loaded window read as N, which has no base code below 4 and so never acts
// as a callable reference. The lower bound is tested first because the subtraction is unsigned.
char ZUviv::Engine::refAt(uint32_t pos) const {
  if (pos < refStart || pos - refStart >= ref.size()) return 'N';
  return ref[pos - refStart];
}

// Runs the three stages for [start, end) and leaves early as soon as no locus survives. The
// per-step arrays are rebuilt here, so nothing but buffers, wiggle state and cache positions
// carries over between steps.
void ZUviv::Engine::process(uint32_t start, uint32_t end) {
  PROFILE_SCOPE("Engine_exec");
  stepStart = start;
  stepEnd = end;
  const uint32_t fetchEnd = end == ctx->shard.end ? windowEnd : end;
  // Set ahead of the early returns, so a step that has nothing to do still moves the window on.
  windowStart = end;
  if (start >= end) return;
  reads.clear();
  {
    PROFILE_SCOPE("fetch");
    ctx->readCache->getReads(start, std::max(fetchEnd, end), kReadMask, reads);
  }
  if (reads.empty() && !z->outAllLocus) return;
  {
    PROFILE_SCOPE("fetch_ref");
    // Clamped at zero to avoid unsigned wrap: start 1000 gives 650, start 100 gives 0. The buffer
    // is then filled with N, so a position the fetch leaves untouched is treated as unknown.
    refStart = start > kRefWindowPad ? start - kRefWindowPad : 0;
    ref.assign(end + kRefWindowPad - refStart, 'N');
    ctx->reference->fetch(contig.c_str(), refStart, end + kRefWindowPad, ref.data());
  }
  {
    PROFILE_SCOPE("fetch_db");
    dbsnpRecs.clear();
    cosmicRecs.clear();
    ponRecs.clear();
    if (dbsnp) {
      dbsnp->advance(start, end);
      dbsnp->getRecords(start, end, dbsnpRecs);
    }
    for (auto& c : cosmic) {
      c->advance(start, end);
      c->getRecords(start, end, cosmicRecs);
    }
    for (size_t k = 0; k < pon.size(); ++k) {
      // ponRecs gathers the records of all panels, so the check below starts at this panel's first
      // record and can name the right file.
      const size_t first = ponRecs.size();
      pon[k]->advance(start, end);
      pon[k]->getRecords(start, end, ponRecs);
      // The panel count goes into the call statistics: a malformed AC is refused here, where
      // its file is known, rather than written as a guess.
      for (size_t r = first; r < ponRecs.size(); ++r) {
        const VCFCache::Record* rec = ponRecs[r];
        const char* info = rec->line + rec->offsets[VCFCache::Record::kInfo];
        if (observedInNormalsCount(info) < 0) {
          throw std::runtime_error(z->name + ": " + z->ponPaths[k] + ": record " + rec->line + ":" +
                                   std::to_string(static_cast<uint64_t>(rec->start) + 1) + ": malformed AC in INFO '" +
                                   std::string(info).substr(0, 200) + "'");
        }
      }
    }
  }
  const uint32_t n = end - start;
  loci.resize(n);
  // Zero is a meaningful start value: a status of 0 marks an allele as still in play, and counts,
  // LODs and flags all begin empty.
  memset(loci.data(), 0, n * sizeof(ZuvivLocus));
  // Zero means the locus is live. The other values tell where it was dropped: 1 for a reference
  // that is not a plain base, 2 for no allele with enough tumour fraction, 4 for no allele with
  // enough initial LOD.
  exclusion.assign(n, 0);
  // One entry longer than the step, so that prefix[hi] exists when a read runs to the step's end
  // and prefix[n] is the number of survivors.
  prefix1.assign(n + 1, 0);
  prefix2.assign(n + 1, 0);
  candidates1.clear();
  candidates2.clear();

  bool debugStep = false;
  if (z->debugLevel) {
    for (const auto& d : z->debugRegions)
      if (d.contig == "*" || (d.contig == contig && d.end > start && d.start < end)) debugStep = true;
  }
  for (uint32_t i = 0; i < n; ++i) {
    ZuvivLocus& l = loci[i];
    l.position = start + i;
    if (debugStep) {
      for (const auto& d : z->debugRegions)
        if (d.contig == "*" || (d.contig == contig && d.start <= l.position && l.position < d.end)) {
          l.debugLevel = z->debugLevel;
          break;
        }
      if (l.debugLevel) fprintf(stderr, "debugLevel=%d at %s:%d\n", l.debugLevel, contig.c_str(), l.position);
    }
    if (z->tables.baseCode[static_cast<uint8_t>(refAt(l.position))] > 3) exclusion[i] = 1;
  }
  {
    PROFILE_SCOPE("fetch_vcf");
    // Records that merely overlap the step may start outside it, so the start is checked before it
    // is used as an index. If several records share a start, the last one supplies the ID.
    for (const VCFCache::Record* rec : dbsnpRecs)
      if (rec->start >= start && rec->start < end) {
        ZuvivLocus& l = loci[rec->start - start];
        l.siteFlags |= kSiteDbsnp;
        l.dbsnpId = rec->line + rec->offsets[VCFCache::Record::kId];
        if (l.debugLevel & 1) fprintf(stderr, "dbsnp event %s:%d-%d\n", contig.c_str(), rec->start, rec->end);
      }
    for (const VCFCache::Record* rec : cosmicRecs)
      if (rec->start >= start && rec->start < end) {
        ZuvivLocus& l = loci[rec->start - start];
        l.siteFlags |= kSiteCosmic;
        if (l.debugLevel & 1) fprintf(stderr, "cosmic event %s:%d-%d\n", contig.c_str(), rec->start, rec->end);
      }
    for (const VCFCache::Record* rec : ponRecs)
      if (rec->start >= start && rec->start < end) {
        ZuvivLocus& l = loci[rec->start - start];
        l.siteFlags |= kSitePon;
        // Only a pointer is stored, so it is usable only while the cache keeps this step's
        // records.
        l.ponRecord = rec;
        if (l.debugLevel & 1) fprintf(stderr, "pon event %s:%d-%d\n", contig.c_str(), rec->start, rec->end);
      }
  }
  {
    PROFILE_SCOPE("find_overlaps");
    // Works on a copy of the list, because the pairs are taken out of singles while stage 3 still
    // needs every read. The two mates of a pair stand next to each other in pairs.
    singles = reads;
    pairs.clear();
    Read::extractOverlappingMates(singles, pairs);
    if (debugStep && (z->debugLevel & 4)) {
      const int32_t s0 = static_cast<int32_t>(start), e0 = static_cast<int32_t>(end);
      fprintf(stderr, "single reads in %s:%d-%d %d\n", contig.c_str(), s0, e0, static_cast<int>(singles.size()));
      int i = 0;
      for (const Read* r : singles) {
        fprintf(stderr, "%d\t", i++);
        debugPrintRead(stderr, r, contig.c_str());
      }
      fprintf(stderr, "overlaps reads in %s:%d-%d %d\n", contig.c_str(), s0, e0, static_cast<int>(pairs.size()));
      i = 0;
      for (const Read* r : pairs) {
        fprintf(stderr, "%d\t", i++);
        debugPrintRead(stderr, r, contig.c_str());
      }
    }
  }
  {
    PROFILE_SCOPE("stage1");
    countSingleReads(singles);
    countMatePairs(pairs);
    selectFractionCandidates();
  }
  if (prefix1[n] == 0) return;
  {
    PROFILE_SCOPE("stage2");
    // Four bases by kHistQuals counters for each survivor of stage 1, addressed through prefix1
    // rather than by position, so excluded loci take no memory.
    lodHist.assign(static_cast<size_t>(prefix1[n]) * 4 * kHistQuals, 0);
    addInitialLodSingleReads(singles);
    addInitialLodMatePairs(pairs);
    selectLodCandidates();
  }
  if (prefix2[n] == 0) return;
  PROFILE_SCOPE("stage3");
  const size_t k = prefix2[n];
  tumorPiles.resize(k);
  normalPiles.resize(k);
  for (size_t i = 0; i < k; ++i) {
    tumorPiles[i].reserve(kPileReserve);
    normalPiles[i].reserve(kPileReserve);
  }
  // Given all reads, both mates of overlapping pairs included; the duplicates within a fragment
  // are left to resolveOverlappingMates.
  collectPileups(reads);
  evaluateLocus();
  for (size_t i = 0; i < k; ++i)
    for (auto* pile : {&tumorPiles[i], &normalPiles[i]}) {
      // clear() alone would keep the large allocation, so an oversized pile is swapped with an
      // empty one and reserved afresh. Either way no element with a read pointer outlives the
      // step.
      if (pile->size() > kPileReserve) {
        std::vector<ZuvivPileupElement>().swap(*pile);
        pile->reserve(kPileReserve);
      } else {
        pile->clear();
      }
    }
}

// Returns false when nothing of the read is left in the step; lo and hi are then not a usable
// range. Bounds that pass are safe to subtract stepStart from.
bool ZUviv::Engine::extentInStep(const Read* r, uint32_t& lo, uint32_t& hi) const {
  lo = std::max<uint32_t>(r->pos, stepStart);
  hi = std::min<uint32_t>(r->end, stepEnd);
  clipToFragment(r, lo, hi);
  return lo < hi;
}

// Equal prefix values at both ends mean no live locus in between. With prefix {0, 0, 1, 1},
// offsets [0, 1) give 0 and 0, so the read is skipped, while [0, 2) gives 0 and 1. Fragment
// clipping is not applied, so this is a cheap first test and extentInStep still has to follow.
bool ZUviv::Engine::holdsCandidate(const Read* r, const std::vector<uint32_t>& prefix) const {
  const uint32_t lo = std::max<uint32_t>(r->pos, stepStart), hi = std::min<uint32_t>(r->end, stepEnd);
  return lo < hi && prefix[lo - stepStart] != prefix[hi - stepStart];
}

// The tumour needs counts per base for the allele fractions, the normal only its depth at this
// stage. The quality tables are added directly instead of branching on thresholds. b must be below
// 4.
void ZUviv::Engine::countBase(ZuvivLocus& l, bool tumor, int b, int q) {
  const ZuvivTables& t = z->tables;
  if (tumor) {
    l.tumorCount[b] += t.passMinQual[q];
    l.tumorQ20 += t.passQ20[q];
  } else {
    l.normalDepth += t.passMinQual[q];
    l.normalQ20 += t.passQ20[q];
  }
}

void ZUviv::Engine::countSingleReads(const std::list<Read*>& list) {
  const ZuvivTables& t = z->tables;
  for (const Read* r : list) {
    const bool tumor = isTumor(r);
    if (readHasIndel(r)) {
      delPos.clear();
      deletedPositions(r, stepStart, stepEnd, delPos);
      // A deleted position has no base to count but is still marked as reached, so the wiggle
      // tracks get a value there.
      for (uint32_t p : delPos) loci[p - stepStart].siteFlags |= kSiteReached;
    }
    uint32_t lo, hi;
    if (!extentInStep(r, lo, hi)) continue;
    const char* bases = r->bases();
    const uint8_t* quals = r->quals();
    walkBlocks(r, lo, hi, kAlignKindMatch, [&](uint32_t p, int off) {
      ZuvivLocus& l = loci[p - stepStart];
      l.siteFlags |= kSiteReached;
      // Placed after the flag is set: a read with mapping quality 0 makes the locus reached but
      // adds nothing to its depth.
      if (r->mapq == 0) return;
      const int b = t.baseCode[static_cast<uint8_t>(bases[off])];
      if (b < 4) countBase(l, tumor, b, quals[off]);
    });
  }
}

// Picks the mate that speaks for the fragment at one position: 1, 2, or 0 for neither. Mask bits
// 0x1 and 0x2 say that mate 1 or 2 has a usable base, 0x40 and 0x80 that it has a deletion.
// Agreeing mates yield the higher quality, mate 1 on a tie. If they differ with reference code 0,
// bases 0 and 2 give mate 2 and bases 2 and 0 give mate 1 under preferNonRef, and 0 otherwise.
int ZUviv::Engine::chooseMate(uint8_t mask, int b1, int q1, int b2, int q2, int ref, bool preferNonRef) {
  const bool has1 = mask & 0x1, has2 = mask & 0x2;
  if (has1 && has2) {
    if (b1 == b2) return q2 > q1 ? 2 : 1;
    if (!preferNonRef) return 0;
    return b2 != ref ? 2 : 1;
  }
  if (has1) return (mask & 0x80) ? 0 : 1;
  if (has2) {
    if (!(mask & 0x40)) return 2;
    if (!preferNonRef) return 0;
    return b2 != ref ? 2 : 0;
  }
  return 0;
}

void ZUviv::Engine::countMatePairs(const std::list<Read*>& list) {
  const ZuvivTables& t = z->tables;
  const size_t n = stepEnd - stepStart;
  // resize keeps values from earlier steps and pairs, which does no harm because a base or quality
  // is read only when its mask bit was set for the current pair.
  mateMask.resize(n);
  mateBase1.resize(n);
  mateQual1.resize(n);
  mateBase2.resize(n);
  mateQual2.resize(n);
  for (auto it = list.begin(); it != list.end(); ++it) {
    const Read* m1 = *it;
    // Mates are consumed two at a time, so a last entry without a partner is ignored.
    if (++it == list.end()) break;
    const Read* m2 = *it;
    const bool tumor = isTumor(m1);
    // In the normal a disagreement is resolved towards the non-reference base, so the position
    // keeps its depth; in the tumour the fragment is dropped there unless detectPon is set.
    const bool preferNonRef = tumor ? z->detectPon : true;
    const uint32_t lo = std::max<uint32_t>(std::min(m1->pos, m2->pos), stepStart);
    const uint32_t hi = std::min<uint32_t>(std::max(m1->end, m2->end), stepEnd);
    if (lo >= hi) continue;
    // The span covers both mates and any gap between them, so no mask bit of the previous pair can
    // survive into the selection loop below.
    memset(&mateMask[lo - stepStart], 0, hi - lo);
    const Read* mates[2] = {m1, m2};
    for (int m = 0; m < 2; ++m) {
      const Read* r = mates[m];
      if (!tumor || readHasIndel(r)) {
        delPos.clear();
        deletedPositions(r, stepStart, stepEnd, delPos);
        for (uint32_t p : delPos) {
          mateMask[p - stepStart] |= m ? 0x80 : 0x40;
          loci[p - stepStart].siteFlags |= kSiteReached;
        }
      }
    }
    for (int m = 0; m < 2; ++m) {
      const Read* r = mates[m];
      uint32_t rlo, rhi;
      if (!extentInStep(r, rlo, rhi)) continue;
      const char* bases = r->bases();
      const uint8_t* quals = r->quals();
      uint8_t* bv = m ? mateBase2.data() : mateBase1.data();
      uint8_t* qv = m ? mateQual2.data() : mateQual1.data();
      walkBlocks(r, rlo, rhi, kAlignKindMatch, [&](uint32_t p, int off) {
        const size_t i = p - stepStart;
        const int b = t.baseCode[static_cast<uint8_t>(bases[off])];
        bv[i] = static_cast<uint8_t>(b);
        qv[i] = quals[off];
        // An ambiguous base stores its code but sets no bit, so chooseMate treats this mate as
        // having no base here.
        if (b < 4) mateMask[i] |= m ? 0x2 : 0x1;
        loci[i].siteFlags |= kSiteReached;
      });
    }
    for (uint32_t p = lo; p < hi; ++p) {
      const size_t i = p - stepStart;
      const int refCode = t.baseCode[static_cast<uint8_t>(refAt(p))];
      const int c = chooseMate(mateMask[i], mateBase1[i], mateQual1[i], mateBase2[i], mateQual2[i], refCode,
                               preferNonRef);
      if (c == 0) continue;
      const Read* r = c == 1 ? m1 : m2;
      // Only the chosen mate's mapping quality counts; if it is 0 the other mate is not tried.
      if (r->mapq == 0) continue;
      countBase(loci[i], tumor, c == 1 ? mateBase1[i] : mateBase2[i], c == 1 ? mateQual1[i] : mateQual2[i]);
    }
  }
}

void ZUviv::Engine::writeWiggle(const ZuvivLocus& l) {
  const bool any = streams[kStdCov] || streams[kQ20Cov] || streams[kPower] || streams[kTumorDepth] ||
                   streams[kNormalDepth];
  if (!any) return;
  // A fixedStep header is needed only where the run of positions breaks. After position 104
  // wiggleNext is 105, so 105 just adds a value while 110 first writes start=111, as the format
  // counts from one. The shard's first value gets no header; its position travels in the result as
  // firstPos.
  if (!wiggleEmpty && (l.position != wiggleNext || z->verboseWiggle)) {
    for (int s = kStdCov; s < kSlots; ++s)
      if (streams[s]) fprintf(streams[s], "fixedStep chrom=%s start=%d step=1\n", contig.c_str(), l.position + 1);
  }
  if (wiggleEmpty) {
    wiggleFirst = l.position;
    wiggleEmpty = false;
  }
  wiggleNext = l.position + 1;
  if (streams[kStdCov]) fputs((l.siteFlags & kSiteCovered) ? "1\n" : "0\n", streams[kStdCov]);
  if (streams[kQ20Cov]) fputs(l.tumorQ20 >= 20 && l.normalQ20 >= 20 ? "1\n" : "0\n", streams[kQ20Cov]);
  if (streams[kPower]) {
    double p = z->tumorPower.power(static_cast<int>(l.tumorDepth));
    // With a normal, the value is the product of both powers. A dbSNP site not also in COSMIC uses
    // the separate dbSNP calculator, matching the stricter depth asked for in
    // selectFractionCandidates.
    if (!z->normalName.empty()) {
      const bool germline = (l.siteFlags & kSiteDbsnp) && !(l.siteFlags & kSiteCosmic);
      p *= (germline ? z->dbsnpNormalPower : z->normalPower).power(static_cast<int>(l.normalDepth));
    }
    fprintf(streams[kPower], "%.6f\n", p);
  }
  if (streams[kTumorDepth]) fprintf(streams[kTumorDepth], "%d\n", i32(l.tumorDepth));
  if (streams[kNormalDepth]) fprintf(streams[kNormalDepth], "%d\n", i32(l.normalDepth));
}

// prefix[i] becomes the number of live loci before i, which is also the dense index of locus i if
// it is live. Exclusion {0, 1, 0} gives {0, 1, 1, 2}. Relies on prefix[0] being zero, as process
// leaves it.
void ZUviv::Engine::recomputePrefix(std::vector<uint32_t>& prefix) {
  const size_t n = stepEnd - stepStart;
  for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + (exclusion[i] == 0);
}

void ZUviv::Engine::selectFractionCandidates() {
  const ZuvivTables& t = z->tables;
  const bool noNormal = z->normalName.empty();
  const size_t n = stepEnd - stepStart;
  for (size_t i = 0; i < n; ++i) {
    if (exclusion[i]) continue;
    ZuvivLocus& l = loci[i];
    l.tumorDepth = l.tumorCount[0] + l.tumorCount[1] + l.tumorCount[2] + l.tumorCount[3];
    const bool germline = (l.siteFlags & kSiteDbsnp) && !(l.siteFlags & kSiteCosmic);
    // A known germline site needs more normal reads before it counts as covered: 19 instead of 8,
    // unless COSMIC lists it too. Without a normal sample only the tumour depth of 14 is required.
    const uint64_t normalNeed = germline ? 19 : 8;
    const bool tumorCovered = l.tumorDepth >= 14, normalCovered = l.normalDepth >= normalNeed;
    if (tumorCovered && (noNormal || normalCovered)) l.siteFlags |= kSiteCovered;
    else l.siteFlags &= static_cast<uint8_t>(~kSiteCovered);
    if (l.debugLevel)
      fprintf(stderr,
              "tumor_final_depth=%d normal_final_depth=%d isTumorCovered=%c isNormalCovered=%c isGermline=%c "
              "noNormal=%c covered=%c\n",
              i32(l.tumorDepth), i32(l.normalDepth), tumorCovered ? 't' : 'f', normalCovered ? 't' : 'f',
              germline ? 't' : 'f', noNormal ? 't' : 'f', (l.siteFlags & kSiteCovered) ? 't' : 'f');
    // Written before the fraction test, since the tracks describe coverage at every reached locus
    // with a plain reference base, not only at candidates. It needs tumorDepth and the covered
    // flag set just above.
    if (l.siteFlags & kSiteReached) writeWiggle(l);
    l.refBase = refAt(l.position);
    const int r = t.baseCode[static_cast<uint8_t>(l.refBase)];
    bool any = false;
    for (int a = 0; a < 4; ++a) {
      if (a == r) {
        l.status[a] = kAlleleReference;
        continue;
      }
      // The fraction is taken over this allele and the reference alone, leaving other alleles out:
      // 3 alternate, 97 reference and 20 other bases give 3 / 100 = 0.03. An empty sum yields 0
      // instead of a division by zero.
      const int32_t sum = static_cast<int32_t>(l.tumorCount[a]) + static_cast<int32_t>(l.tumorCount[r]);
      l.tumorFrac[a] = sum > 0 ? static_cast<double>(static_cast<int32_t>(l.tumorCount[a])) / sum : 0;
      // At the default limit of 0.005, 1 read against 200 reference reads gives about 0.00498 and
      // drops the allele. outAllLocus keeps it whatever its fraction.
      if (l.tumorFrac[a] < z->minTumorAlleleFrac && !z->outAllLocus) l.status[a] = kAlleleLowFraction;
      if (l.status[a] == 0) any = true;
    }
    if (!any) exclusion[i] = 2;
    else candidates1.push_back(l.position);
  }
  // The closing entry is the step's end, not a candidate, so the list is one longer than the
  // number of survivors.
  candidates1.push_back(stepEnd);
  recomputePrefix(prefix1);
}

namespace {
// The initial-LOD terms of one base of quality q at allele fraction f.
double altTerm(const ZuvivTables& t, double f, int q) {
  // An alternate base is either a true one read correctly or a reference base misread as this one
  // of three others. With f = 0.3 and e = 0.001 the sum is 0.2997 + 0.00023, whose log10 is about
  // -0.523, before the table term for the quality is taken off.
  const double e = t.errorProb[q];
  return log10(f * (1 - e) + (1 - f) * e / 3) - t.altNull[q];
}
double refTerm(const ZuvivTables& t, double f, int q) {
  // The mirror case: a reference base is a misread alternate or a correctly read reference. With
  // the same f and e the sum is 0.0001 + 0.6993, whose log10 is about -0.155.
  const double e = t.errorProb[q];
  return log10(f * e / 3 + (1 - f) * (1 - e)) - t.refNull[q];
}
}  // namespace

void ZUviv::Engine::addInitialLodBase(size_t i, int r, int b, int q) {
  if (q < kHistQuals) {
    // Counted now, scored once per quality in selectLodCandidates: the terms depend only on the
    // locus' fractions and the quality, so a locus pays one logarithm per distinct quality.
    if (b < 4) ++lodHist[(static_cast<size_t>(prefix1[i]) * 4 + b) * kHistQuals + q];
    return;
  }
  ZuvivLocus& l = loci[i];
  for (int a = 0; a < 4; ++a) {
    // Qualities beyond the histogram are scored at once. A reference base counts in the LOD of
    // every live allele, an alternate base only in its own, and a base that is neither leaves that
    // allele's LOD unchanged.
    if (l.status[a] != 0) continue;
    if (b == a) l.initLod[a] += altTerm(z->tables, l.tumorFrac[a], q);
    else if (b == r) l.initLod[a] += refTerm(z->tables, l.tumorFrac[a], q);
  }
}

// Adds to whatever addInitialLodBase scored directly, so it must run exactly once per locus, after
// all tumour reads and before the LOD threshold. Empty bins are skipped to save their logarithms.
void ZUviv::Engine::foldLodHistogram(size_t i) {
  ZuvivLocus& l = loci[i];
  const int r = z->tables.baseCode[static_cast<uint8_t>(l.refBase)];
  const uint32_t* h = &lodHist[static_cast<size_t>(prefix1[i]) * 4 * kHistQuals];
  for (int a = 0; a < 4; ++a) {
    if (l.status[a] != 0) continue;
    const double f = l.tumorFrac[a];
    for (int q = 0; q < kHistQuals; ++q) {
      if (h[a * kHistQuals + q]) l.initLod[a] += h[a * kHistQuals + q] * altTerm(z->tables, f, q);
      if (h[r * kHistQuals + q]) l.initLod[a] += h[r * kHistQuals + q] * refTerm(z->tables, f, q);
    }
  }
}

void ZUviv::Engine::addInitialLodSingleReads(const std::list<Read*>& list) {
  const ZuvivTables& t = z->tables;
  for (const Read* r : list) {
    // Only tumour reads feed the initial LOD, and a read without a surviving locus is passed over
    // before its alignment is walked.
    if (!isTumor(r) || !holdsCandidate(r, prefix1)) continue;
    uint32_t lo, hi;
    if (!extentInStep(r, lo, hi)) continue;
    const char* bases = r->bases();
    const uint8_t* quals = r->quals();
    walkBlocks(r, lo, hi, kAlignKindMatch, [&](uint32_t p, int off) {
      const size_t i = p - stepStart;
      if (exclusion[i]) return;
      const int b = t.baseCode[static_cast<uint8_t>(bases[off])];
      const int q = quals[off];
      if (b < 4 && t.passMinQual[q] && r->mapq != 0)
        addInitialLodBase(i, t.baseCode[static_cast<uint8_t>(loci[i].refBase)], b, q);
    });
  }
}

void ZUviv::Engine::addInitialLodMatePairs(const std::list<Read*>& list) {
  const ZuvivTables& t = z->tables;
  for (auto it = list.begin(); it != list.end(); ++it) {
    const Read* m1 = *it;
    if (++it == list.end()) break;
    const Read* m2 = *it;
    if (!isTumor(m1)) continue;
    const uint32_t lo = std::max<uint32_t>(std::min(m1->pos, m2->pos), stepStart);
    const uint32_t hi = std::min<uint32_t>(std::max(m1->end, m2->end), stepEnd);
    // Same pairing as in countMatePairs, but pairs that span no survivor are left out before the
    // mate buffers are touched.
    if (lo >= hi || prefix1[lo - stepStart] == prefix1[hi - stepStart]) continue;
    memset(&mateMask[lo - stepStart], 0, hi - lo);
    const Read* mates[2] = {m1, m2};
    for (int m = 0; m < 2; ++m) {
      const Read* r = mates[m];
      // A mate that covers no survivor leaves its mask bits clear; that cannot change a choice,
      // because the loop below looks only at surviving loci.
      if (!holdsCandidate(r, prefix1)) continue;
      uint32_t rlo, rhi;
      if (extentInStep(r, rlo, rhi)) {
        const char* bases = r->bases();
        const uint8_t* quals = r->quals();
        uint8_t* bv = m ? mateBase2.data() : mateBase1.data();
        uint8_t* qv = m ? mateQual2.data() : mateQual1.data();
        walkBlocks(r, rlo, rhi, kAlignKindMatch, [&](uint32_t p, int off) {
          const size_t i = p - stepStart;
          if (exclusion[i]) return;
          const int b = t.baseCode[static_cast<uint8_t>(bases[off])];
          bv[i] = static_cast<uint8_t>(b);
          qv[i] = quals[off];
          if (b < 4) mateMask[i] |= m ? 0x2 : 0x1;
        });
      }
      delPos.clear();
      deletedPositions(r, stepStart, stepEnd, delPos);
      for (uint32_t p : delPos) mateMask[p - stepStart] |= m ? 0x80 : 0x40;
    }
    for (uint32_t p = lo; p < hi; ++p) {
      const size_t i = p - stepStart;
      if (exclusion[i]) continue;
      const int refCode = t.baseCode[static_cast<uint8_t>(loci[i].refBase)];
      // Only tumour pairs get here, so detectPon alone decides whether disagreeing mates yield the
      // non-reference base, just as it did when the fractions were counted.
      const int c = chooseMate(mateMask[i], mateBase1[i], mateQual1[i], mateBase2[i], mateQual2[i], refCode,
                               z->detectPon);
      if (c == 0) continue;
      const Read* r = c == 1 ? m1 : m2;
      const int q = c == 1 ? mateQual1[i] : mateQual2[i];
      if (t.passMinQual[q] && r->mapq != 0) addInitialLodBase(i, refCode, c == 1 ? mateBase1[i] : mateBase2[i], q);
    }
  }
}

void ZUviv::Engine::selectLodCandidates() {
  const size_t n = stepEnd - stepStart;
  for (size_t i = 0; i < n; ++i) {
    if (exclusion[i]) continue;
    foldLodHistogram(i);
    ZuvivLocus& l = loci[i];
    // Under outAllLocus every locus reaching this stage goes on to the pileups. Otherwise one
    // allele at or above minInitTumorLod is enough, and the alleles below it are marked so that
    // they stay out.
    bool any = z->outAllLocus;
    for (int a = 0; a < 4; ++a) {
      if (l.status[a] != 0) continue;
      if (l.initLod[a] < z->minInitTumorLod && !z->outAllLocus) l.status[a] = kAlleleLowLod;
      else any = true;
    }
    // Excluding a locus here does not disturb the histogram slots of later loci, because prefix1
    // is left as it was and only prefix2 is rebuilt.
    if (any) candidates2.push_back(l.position);
    else exclusion[i] = 4;
  }
  candidates2.push_back(stepEnd);
  recomputePrefix(prefix2);
}

void ZUviv::Engine::addPileupElement(std::vector<ZuvivPileupElement>& list, const Read* r, int base, int q, bool tumor,
                                     bool good, uint8_t mark) {
  // kPeBase separates real bases from the deletion elements that collectPileups pushes itself.
  // Bases of low quality or mapping quality are kept as well, merely without the matching flag, so
  // later users must test the flags they need.
  uint32_t flags = kPeBase | ((r->flag & 0x10) ? kPeReverse : kPeForward);
  if (tumor) flags |= kPeTumor;
  if (r->mapq != 0) flags |= kPeMapq;
  if (good) flags |= kPeGoodRead;
  if (z->tables.passMinQual[q]) flags |= kPeMinQual;
  if (mark == 2) flags |= kPeNearDel;
  if (mark == 1) flags |= kPeNearIns;
  list.push_back({flags, z->tables.errorProb[q], r, static_cast<uint8_t>(base), static_cast<uint8_t>(q)});
}

void ZUviv::Engine::collectPileups(const std::list<Read*>& list) {
  const ZuvivTables& t = z->tables;
  for (const Read* r : list) {
    if (!holdsCandidate(r, prefix2)) continue;
    uint32_t lo, hi;
    if (!extentInStep(r, lo, hi)) continue;
    const bool tumor = isTumor(r);
    // Judged once per read over the padded reference window, and every element of the read then
    // carries the same verdict.
    const bool good = !isPoorRead(r, z->maxReadClipFrac, kPoorReadMismatchQsum, ref.data(), refStart, ref.size());
    // marks is filled only for tumour reads with an indel and otherwise still holds an earlier
    // read's values, which is why the lambda consults it only when withMarks is set.
    const bool withMarks = tumor && readHasIndel(r);
    if (withMarks) markIndelProximity(r, marks);
    const char* bases = r->bases();
    const uint8_t* quals = r->quals();
    walkBlocks(r, lo, hi, kAlignKindMatch | kAlignKindDelete, [&](uint32_t p, int off) {
      const size_t i = p - stepStart;
      if (exclusion[i]) return;
      const uint32_t k = prefix2[i];
      auto& pile = tumor ? tumorPiles[k] : normalPiles[k];
      // A deletion enters without kPeBase or kPeMinQual. Its base code 0 is a placeholder, and its
      // error of 1e-6 is the Phred equivalent of the quality 60 stored beside it.
      if (off < 0) {
        uint32_t flags = ((r->flag & 0x10) ? kPeReverse : kPeForward);
        if (tumor) flags |= kPeTumor;
        if (r->mapq != 0) flags |= kPeMapq;
        if (good) flags |= kPeGoodRead;
        pile.push_back({flags, 1e-6, r, 0, 60});
        return;
      }
      const int b = t.baseCode[static_cast<uint8_t>(bases[off])];
      if (b < 4) addPileupElement(pile, r, b, quals[off], tumor, good, withMarks ? marks[off] : 0);
    });
  }
}

// Leaves at most one element per read name with kPeKept set. Elements are flagged, not erased,
// because seen stores indices into the pile. Its keys are views of the read names, so the reads
// must stay alive while it is in use.
void ZUviv::Engine::resolveOverlappingMates(std::vector<ZuvivPileupElement>& pile, bool preferNonRef, int refCode,
                                            std::unordered_map<std::string_view, size_t>& seen) {
  seen.clear();
  for (auto& e : pile) e.flags |= kPeKept;
  for (size_t i = 0; i < pile.size(); ++i) {
    ZuvivPileupElement& e = pile[i];
    const std::string_view name(e.read->name);
    auto it = seen.find(name);
    if (it == seen.end()) {
      seen.emplace(name, i);
      continue;
    }
    ZuvivPileupElement& kept = pile[it->second];
    // A deletion gets code 4, so two deletions agree with each other, while a deletion against a
    // base is a disagreement in which the deletion counts as non-reference.
    const int be = (e.flags & kPeBase) ? e.base : 4, bk = (kept.flags & kPeBase) ? kept.base : 4;
    if (be == bk) {
      // On equal quality the element met first stays.
      if (e.qual > kept.qual) {
        kept.flags &= ~kPeKept;
        it->second = i;
      } else {
        e.flags &= ~kPeKept;
      }
    } else if (!preferNonRef) {
      kept.flags &= ~kPeKept;
      e.flags &= ~kPeKept;
      // Both are dropped and the name is forgotten, so a further element of the same name would
      // start afresh as the kept one.
      seen.erase(it);
    } else if (be != refCode) {
      kept.flags &= ~kPeKept;
      it->second = i;
    } else {
      e.flags &= ~kPeKept;
    }
  }
}

// Visits the survivors in ascending position, so whatever evaluateOne writes comes out in
// coordinate order within the step.
void ZUviv::Engine::evaluateLocus() {
  const size_t n = stepEnd - stepStart;
  for (size_t i = 0; i < n; ++i)
    if (exclusion[i] == 0) evaluateOne(i);
}
