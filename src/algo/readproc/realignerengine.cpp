/*
 * Walks a shard in steps, finds the stretches where indels call for realignment, realigns the
 * reads around them and hands copies of the reads, moved or not, to the mate fixer. begin() sets
 * up the window, and then process() handles steps with reads while skip() handles stretches
 * without them. Steps are tied together by the pending target, the last read handed on, the end of
 * the last target scan and the window start, so they must come in ascending order. Within a step,
 * reads leave the front of one list, either directly or through a target, which keeps them in
 * order and hands each on once.
 */
#include "algo/readproc/realignerengine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "algo/readproc/realignerconsensus.h"
#include "base/profile.h"
#include "readdata/bamrecord.h"
#include "readdata/contig.h"
#include "readdata/fastareader.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/readwriter.h"
#include "readdata/vcfcache.h"

namespace {

// Unmapped, secondary, QC-failed and duplicate reads, MAPQ 0 or 255, and mates on another
// contig give no indel evidence.
constexpr int kTargetReadMask = 0xD0704;
// Unmapped, secondary, QC-failed and MAPQ 0 reads are never moved.
constexpr int kFixedReadMask = 0x80304;

bool isMatchOp(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// Exactly 2 is what cleanReads takes as a read with one gap.
int countMatchElements(const Read* r) {
  int n = 0;
  for (int k = 0; k < r->nCigar; ++k) n += isMatchOp(bam_cigar_op(r->cigarWord(k)));
  return n;
}

// The caller owns the record. It is zeroed before writeTo fills it, and freed here if that throws.
BamRecord* newRecord(const Read* read) {
  auto* r = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
  if (!r) throw std::bad_alloc();
  try {
    read->writeTo(r);
  } catch (...) {
    bam_record_free(r);
    throw;
  }
  return r;
}

void printTargetSpan(FILE* out, const char* contig, const RealignTarget& t) {
  // Positions are 0-based inside and printed 1-based; a target of one base is printed without an
  // end.
  fprintf(out, "%s:%d", contig, t.indelStart + 1);
  if (t.indelEnd > t.indelStart) fprintf(out, "-%d", t.indelEnd + 1);
}

}  // namespace

// The fixer's callback keeps a pointer to this engine and sends finished records to flush(), so
// the engine must stay at its address while the fixer lives.
Realigner::Engine::Engine(AlgoContext* ctx, Realigner* algo)
    : ReadWriter::Engine(ctx, algo),
      realigner_(algo),
      fixer_([this](const BamRecord* r) { flush(r); }, kMaxInsertSize, kMaxMove, kMaxBuffered, kMargin),
      mask_(algo->debugMask) {
  for (const auto& master : algo->knownSites) caches_.push_back(std::make_unique<VCFCache>(*master));
  debug_ = mask_ ? stderr : nullptr;
}

Realigner::Engine::~Engine() = default;

void Realigner::Engine::begin() {
  ReadWriter::Engine::begin();
  const Shard& shard = ctx->shard;
  noCoor_ = strcmp(shard.contig, "NO_COOR") == 0;
  if (noCoor_) return;
  shardStart_ = shard.start;
  shardEnd_ = shard.end;
  windowStart = shard.start >= kMargin ? shard.start - kMargin : 0;
  // Computed in 64 bits, since a shard end near the top of the 32-bit range would wrap once the
  // margin is added.
  const uint64_t wideEnd = static_cast<uint64_t>(shard.end) + kMargin;
  windowEnd = static_cast<uint32_t>(std::min<uint64_t>(ctx->contig ? ctx->contig->length : wideEnd, wideEnd));
  // A shard end past the contig's length must not leave the window shorter than the shard: the
  // last step is recognised by reaching windowEnd.
  windowEnd = std::max(windowEnd, shard.end);
  lastTargetPos_ = windowStart;
  lastEmitted_ = nullptr;
  emittedEnd_ = 0;
  pending_.clear();
  for (auto& c : caches_) c->setContig(shard.contig);
  cacheStart_ = windowStart;
  // An end of 0 marks the known-site range as empty, so the first request loads it.
  cacheEnd_ = 0;
  fixer_.debug = (mask_ & 32) ? stderr : nullptr;
  // Driver intervals come only with debug lines: a region then owns the reads that start in it,
  // not those of the margin before it, which no other region would hand on.
  ownedStart_ = ctx->intervals ? shard.start : ownedStart(shard.start);
  fixer_.begin(std::min(windowStart, ownedStart_), ownedStart_, shardEnd_);
  // A null pointer together with hasIntervals set tells the finder that intervals are in use but
  // none lie on this contig.
  const std::vector<Interval>* intervals = nullptr;
  if (realigner_->hasIntervals) {
    auto it = realigner_->targetIntervals.find(shard.contig);
    if (it != realigner_->targetIntervals.end()) intervals = &it->second;
  }
  finder_.begin(shard.contig, intervals, realigner_->hasIntervals, shardStart_, shardEnd_, stderr, mask_);
}

// Cleaning can need sites beyond the current step, because reads reach past it. The loaded range
// is only widened here; process() sets it back to the step's own range.
void Realigner::Engine::coverKnownSites(uint32_t lo, uint32_t hi) {
  if (caches_.empty() || (lo >= cacheStart_ && hi <= cacheEnd_)) return;
  PROFILE_SCOPE("vcfadvance");
  cacheStart_ = std::min(cacheStart_, lo);
  cacheEnd_ = std::max(cacheEnd_, hi);
  for (auto& c : caches_) c->advance(cacheStart_, cacheEnd_);
}

void Realigner::Engine::process(uint32_t start, uint32_t end) {
  const bool lastStep = end == shardEnd_;
  // The last step also takes in the margin after the shard, so targets near the border see the
  // reads beyond it.
  const uint32_t e = lastStep ? windowEnd : end;
  const uint32_t oldWindowStart = windowStart;
  if (!caches_.empty()) {
    PROFILE_SCOPE("vcfadvance");
    cacheStart_ = windowStart;
    cacheEnd_ = e;
    for (auto& c : caches_) c->advance(windowStart, e);
  }
  {
    PROFILE_SCOPE("execCreateTarget");
    records_.clear();
    for (auto& c : caches_) c->getRecords(lastTargetPos_, e, records_);
    std::list<Read*> evidence;
    // The scan begins where the previous one ended, so no stretch is searched twice for targets.
    ctx->readCache->getReads(lastTargetPos_, e, kTargetReadMask, evidence);
    finder_.scan(lastTargetPos_, e, records_, evidence, pending_);
    lastTargetPos_ = e;
  }
  uint32_t fetchStart = windowStart;
  // Reads before the last one handed on have left already, so fetching can begin at its position.
  if (lastEmitted_ && lastEmitted_->pos > fetchStart) fetchStart = lastEmitted_->pos;
  if (mask_ & 64) fprintf(stderr, "s = %d e = %d s_ = %d \n", start, e, fetchStart);
  std::list<Read*> reads;
  {
    PROFILE_SCOPE("readfetch");
    ctx->readCache->getReads(fetchStart, e, 0, reads);
  }
  // Reads up to the last one handed on have been handed on already.
  if (lastEmitted_) {
    // Several reads can share a position, so the place to continue is found by the read's
    // identity. This works only while the cache still holds that read, which is why moveWindow
    // keeps the window from passing it.
    auto it = std::find(reads.begin(), reads.end(), lastEmitted_);
    if (it == reads.end()) reads.clear();
    else reads.erase(reads.begin(), std::next(it));
  }
  {
    PROFILE_SCOPE("execTargetAlign");
    if (pending_.empty()) {
      emitReadsBefore(e, reads);
    } else {
      // Only the last target can still grow with reads of the next step, so it is held apart while
      // the others are cleaned.
      RealignTarget last = std::move(pending_.back());
      pending_.pop_back();
      std::vector<RealignTarget> ready;
      ready.swap(pending_);
      for (const RealignTarget& u : ready) {
        emitReadsBefore(u.cleanStart(), reads);
        separateReadsToClean(u, reads);
      }
      emitReadsBefore(last.cleanStart(), reads);
      // With e = 1200, a last target reaching to 1250 stays pending and one reaching to 1200 is
      // cleaned now. At the window's end no step follows, so it is cleaned in either case.
      if (e == windowEnd || last.farthestEnd < 1 || static_cast<uint32_t>(last.farthestEnd) <= e) {
        separateReadsToClean(last, reads);
      } else {
        pending_.push_back(std::move(last));
      }
    }
  }
  // No step follows, so the remaining reads go out regardless of where they end, and the fixer is
  // emptied after them.
  if (e == windowEnd) {
    emitReadsBefore(UINT32_MAX, reads);
    fixer_.flush();
  }
  moveWindow(e, oldWindowStart, reads.empty());
}

void Realigner::Engine::moveWindow(uint32_t e, uint32_t oldWindowStart, bool allHandedOn) {
  uint32_t W = e;
  if (allHandedOn && pending_.empty() && emittedEnd_ <= e) {
    // Every read starting before e is handed on and none reaches past it: the next step needs
    // no read before e (the mate fixer holds copies), so that a stretch without reads after
    // it can be passed over.
    lastEmitted_ = nullptr;
  } else {
    if (!pending_.empty() && pending_.front().cleanStart() > 0) W = pending_.front().cleanStart();
    // The last read handed on must stay in the window, since the next process() looks it up in the
    // list it fetches.
    if (lastEmitted_) W = std::min<uint32_t>(W, lastEmitted_->pos);
    W = std::max(W, oldWindowStart);
    W = std::min(W, fixer_.outputPoint());
  }
  // The fixer's output point may lie before the old start, so the maximum is taken once more: the
  // window does not move backwards.
  windowStart = std::max(W, oldWindowStart);
}

void Realigner::Engine::skip(uint32_t start, uint32_t end) {
  // The steps of the stretch as process() takes them without reads: known indels still make
  // targets, and the last one may stay pending past its step and grow with the reads after
  // the stretch; cleaning a target without reads hands nothing on. Only the steps that known
  // sites reach, or that begin with a pending target, are scanned. Known sites are loaded a
  // chunk of steps at a time, so that a long stretch holds no more of them than a shard.
  const std::list<Read*> noReads;
  const uint64_t step = std::max<uint32_t>(ctx->stepSize, 1);
  // Rounded down to whole steps, so a load never ends inside a step: a step of 400 and a limit of
  // 1000 would give chunks of 800.
  const uint64_t chunk = std::max<uint64_t>(1, kKnownSitesChunk / step) * step;
  size_t next = 0;
  uint32_t reach = 0;  // the farthest end of the known sites starting before the step's end
  uint64_t chunkEnd = start;
  // p is 64 bits wide, so adding a step near the top of the 32-bit range cannot wrap and restart
  // the loop.
  for (uint64_t p = start; p < end; p += step) {
    if (p >= chunkEnd && !caches_.empty()) {
      chunkEnd = std::min<uint64_t>(p + chunk, end);
      const uint32_t e = chunkEnd == shardEnd_ ? windowEnd : static_cast<uint32_t>(chunkEnd);
      for (auto& c : caches_) c->advance(windowStart, e);
      records_.clear();
      for (auto& c : caches_) c->getRecords(lastTargetPos_, e, records_);
      spans_.clear();
      // The spans are copied as plain numbers because records_ is refilled inside the loop. Sorted
      // by start, they let next move forward only, so each span is looked at once per chunk.
      for (const VCFCache::Record* r : records_) spans_.emplace_back(r->start, r->end);
      std::sort(spans_.begin(), spans_.end());
      next = 0;
      reach = 0;
    }
    const uint32_t stepEnd = static_cast<uint32_t>(std::min<uint64_t>(p + step, end));
    const uint32_t e = stepEnd == shardEnd_ ? windowEnd : stepEnd;
    const uint32_t oldWindowStart = windowStart;
    while (next < spans_.size() && spans_[next].first < e) reach = std::max(reach, spans_[next++].second);
    // A step is scanned when a known site reaches past the last scan's end, or when a pending
    // target may have to be closed.
    if (reach > lastTargetPos_ || !pending_.empty()) {
      cacheStart_ = windowStart;
      cacheEnd_ = e;
      for (auto& c : caches_) c->advance(windowStart, e);
      records_.clear();
      for (auto& c : caches_) c->getRecords(lastTargetPos_, e, records_);
      finder_.scan(lastTargetPos_, e, records_, noReads, pending_);
      if (!pending_.empty()) {
        RealignTarget last = std::move(pending_.back());
        // There are no reads to clean, so finished targets are simply dropped. The last one stays
        // under the same condition as in process().
        pending_.clear();
        if (e != windowEnd && last.farthestEnd >= 1 && static_cast<uint32_t>(last.farthestEnd) > e)
          pending_.push_back(std::move(last));
      }
    }
    lastTargetPos_ = e;
    if (e == windowEnd) fixer_.flush();
    moveWindow(e, oldWindowStart, true);
  }
}

void Realigner::Engine::noteEmitted(const Read* read) {
  lastEmitted_ = read;
  // A later read can end before an earlier long one, hence the maximum. moveWindow uses it to tell
  // whether a read handed on still reaches past the step.
  emittedEnd_ = std::max<uint64_t>(emittedEnd_, read->placedEnd());
}

void Realigner::Engine::addUnchanged(const Read* read, bool mayFlush) {
  fixer_.addRead(newRecord(read), false, mayFlush);
}

// Stops at the first read that ends after pos, even if later ones end sooner, because reads must
// leave in list order. With pos = 200 and reads over 100-150, 120-210 and 130-180, only the first
// goes out.
void Realigner::Engine::emitReadsBefore(uint32_t pos, std::list<Read*>& reads) {
  // By the stretch the read cache places a read over: an unmapped read held back until its
  // CIGAR's end would be evicted from the cache (which places it at one base) before it went out.
  while (!reads.empty() && reads.front()->placedEnd() <= pos) {
    const Read* r = reads.front();
    reads.pop_front();
    noteEmitted(r);
    if (mask_ & 1) {
      fputs("emit ", stderr);
      printReadRecord(stderr, r);
      fputc('\n', stderr);
    }
    addUnchanged(r, true);
  }
}

// True means that the read passes a target with its alignment unchanged. It is still handed on
// with the target's other reads, so their order is kept.
bool readStaysFixed(const Read& r, int64_t indelStart, bool allFlowBased, bool someFlowBased) {
  // The end is exclusive, so a read ending exactly at indelStart does not touch the target.
  if (static_cast<int64_t>(r.end) <= indelStart) return true;
  if (allFlowBased) return true;
  if (r.excludedBy(kFixedReadMask)) return true;
  if (r.pos == UINT32_MAX) return true;
  if (r.readClass & kReadClassMateOtherContig) return true;
  if (r.isize > Realigner::Engine::kMaxInsertSize || r.isize < -Realigner::Engine::kMaxInsertSize) return true;
  // A mate out of reach may be written by a shard that never sees this read: it could not follow.
  if ((r.flag & 0x1) && mateBeyondReach(r.tid, r.pos, r.mtid, r.mpos, Realigner::Engine::kMoveReach)) return true;
  if (someFlowBased) {
    // Only a BAMRead has a read group to ask for its platform. For other kinds the cast gives null
    // and the read remains movable.
    const auto* b = dynamic_cast<const BAMRead*>(&r);
    if (b && b->readGroup && isFlowBasedPlatform(b->readGroup->platform)) return true;
  }
  return false;
}

// Takes the reads starting up to the target's last base off the list, sorts them into movable and
// fixed, and hands both groups on together.
void Realigner::Engine::separateReadsToClean(const RealignTarget& t, std::list<Read*>& reads) {
  // The reads stay in the list and leave with a later target or a later emitReadsBefore call.
  if (!t.cleanable()) return;
  if ((mask_ & 4) && static_cast<uint32_t>(t.indelStart) >= shardStart_ &&
      static_cast<uint32_t>(t.indelStart) < shardEnd_) {
    printTargetSpan(stderr, ctx->shard.contig, t);
    fputc('\n', stderr);
  }
  std::vector<Read*> toClean, fixed;
  CleanedMap cleaned;
  {
    PROFILE_SCOPE("separateReadsToClean");
    while (!reads.empty() && static_cast<int64_t>(reads.front()->pos) <= t.indelEnd) {
      Read* r = reads.front();
      reads.pop_front();
      noteEmitted(r);
      (readStaysFixed(*r, t.indelStart, realigner_->allFlowBased, realigner_->someFlowBased) ? fixed : toClean).push_back(r);
      // Too many reads: the target is given up. Those taken so far go out unchanged, as cleaned is
      // still empty, and the rest remain in the list.
      if (toClean.size() + fixed.size() == kMaxTargetReads) {
        outputCleanedReads(toClean, fixed, cleaned);
        return;
      }
    }
  }
  if (!toClean.empty()) {
    PROFILE_SCOPE("cleanRead");
    cleanReads(t, toClean, cleaned);
  }
  outputCleanedReads(toClean, fixed, cleaned);
  PROFILE_SCOPE("cleanAlignedReadMem");
  cleaned.clear();
}

bool Realigner::Engine::mayMoveTo(const Read* read, int64_t ns) const {
  // The fixer's output point is the lowest start a moved read may take.
  if (ns < static_cast<int64_t>(fixer_.outputPoint())) return false;
  if (!ctx->intervals) return true;
  // Regions of a debug run on intervals have no neighbour to take a read moved out of them, nor
  // one that would have written a read moved into them: such reads keep their alignment.
  const auto inside = [this](int64_t p) { return p >= ownedStart_ && p < shardEnd_; };
  // Both positions must lie on the same side of the border. If the region owns 1000 to 2000, a
  // move from 1990 to 1980 is allowed and one from 1990 to 2005 is not.
  return inside(read->pos) == inside(ns);
}

// Fills cleaned with the reads that get a new alignment. Returning early is the normal way to
// decline a target: cleaned stays empty and the caller writes the reads unchanged. The reads must
// not be empty and must be ordered by start, since reads[0] stands for the leftmost.
void Realigner::Engine::cleanReads(const RealignTarget& t, const std::vector<Read*>& reads, CleanedMap& cleaned) {
  FILE* dbg = (mask_ & 2) ? stderr : nullptr;
  const char* contig = ctx->shard.contig;
  {
    PROFILE_SCOPE("cleanReads_check");
    // readStaysFixed lets insert sizes up to kMaxInsertSize through, so a mate of these reads
    // could already have been flushed when the first read starts this close to the flushed
    // position.
    const int32_t flushed = fixer_.lastFlushedPos();
    if (flushed != -1 && static_cast<int64_t>(reads[0]->pos) <= static_cast<int64_t>(flushed) + kMaxInsertSize)
      return;
    if (dbg) {
      fputs("clean reads for ", dbg);
      printTargetSpan(dbg, contig, t);
      fputc('\n', dbg);
      for (const Read* r : reads) {
        printReadRecord(dbg, r);
        fputc('\n', dbg);
      }
      fputs("-----\n", dbg);
    }
  }
  std::vector<int> leads(reads.size()), trails(reads.size());
  int64_t leftmost, rightmost;
  uint32_t S;
  int64_t E;
  {
    PROFILE_SCOPE("cleanReads_getRange");
    int64_t farthest = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
      reads[i]->countClippedHighQual(leads[i], trails[i], 0);
      farthest = std::max<int64_t>(farthest, static_cast<int64_t>(reads[i]->end) + trails[i]);
    }
    // The leading clip is counted as if it were aligned, and the result is held at 0 for a read
    // near the contig's start.
    const int64_t u = leads[0] > static_cast<int64_t>(reads[0]->pos) ? 0 : static_cast<int64_t>(reads[0]->pos) - leads[0];
    // Taking the target's own ends into account keeps the target inside the window even when the
    // reads do not span it. The 30 bases added on either side give reads room to slide: a leftmost
    // base of 1000 gives S = 970.
    leftmost = std::min<int64_t>(t.indelEnd, u);
    rightmost = std::max<int64_t>(t.indelStart, farthest);
    S = static_cast<uint32_t>(leftmost < 30 ? 0 : leftmost - 30);
    E = rightmost + 30;
  }
  std::string W;
  {
    PROFILE_SCOPE("cleanReads_fetchRef");
    W.resize(static_cast<size_t>(E - S));
    const int n = ctx->reference->fetch(contig, S, static_cast<uint32_t>(std::min<int64_t>(E, UINT32_MAX)), &W[0]);
    if (n < 1) return;
    // Near the contig's end fewer bases may come back than were asked for, so the window's end is
    // derived below from W's real size and not from E.
    W.resize(static_cast<size_t>(n));
    if (dbg) fprintf(dbg, "leftMostIndex=%d ref=%s\n", S + 1, W.c_str());
  }
  const int64_t windowEndPos = static_cast<int64_t>(S) + static_cast<int64_t>(W.size());
  // One flag per window base that a read spans, used below to drop known indels lying where there
  // are no reads.
  std::vector<char> coverage(W.size(), 0);
  {
    PROFILE_SCOPE("cleanReads_getCoveredByRead");
    for (const Read* r : reads) {
      const int64_t lo = std::max<int64_t>(r->pos, S), hi = std::min<int64_t>(r->end, windowEndPos);
      for (int64_t p = lo; p < hi; ++p) coverage[p - S] = 1;
    }
  }
  std::vector<Consensus> consensuses;
  // Shared by both sources of consensuses, so an indel known from a file and also seen in a read
  // is scored once.
  std::unordered_set<std::string> seen(10);
  {
    PROFILE_SCOPE("cleanReads_generateAltConByKnown");
    coverKnownSites(static_cast<uint32_t>(leftmost), static_cast<uint32_t>(std::min<int64_t>(rightmost, UINT32_MAX)));
    std::list<const VCFCache::Record*> pool;
    {
      std::vector<const VCFCache::Record*> found;
      for (auto& c : caches_) c->getRecords(static_cast<uint32_t>(leftmost), static_cast<uint32_t>(rightmost), found);
      pool.assign(found.begin(), found.end());
    }
    std::vector<const VCFCache::Record*> selected;
    // Erasing a record once it overlaps a read selects it a single time, in the order in which
    // reads meet it. That order matters, as the earliest consensus wins a tie.
    for (size_t i = 0; i < reads.size() && !pool.empty(); ++i) {
      for (auto it = pool.begin(); it != pool.end();) {
        if (reads[i]->pos <= (*it)->end && (*it)->start < reads[i]->end) {
          selected.push_back(*it);
          it = pool.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (dbg) fputs("altConsenses from knownIndels:\n", dbg);
    for (const VCFCache::Record* rec : selected) {
      if (!(leftmost <= rec->end && rec->start < rightmost)) continue;
      const char* ref = rec->line + rec->offsets[VCFCache::Record::kRef];
      const char* alt = rec->line + rec->offsets[VCFCache::Record::kAlt];
      const int32_t L = static_cast<int32_t>(strlen(ref)), a = static_cast<int32_t>(strlen(alt));
      if ((L == 1 && a == 1) || strchr(alt, ',')) continue;
      if (classifyAlt(L, std::string_view(alt, static_cast<size_t>(a))) != 3) continue;
      // One allele must be a single base that the other begins with, such as A to ATT or ATT to A.
      // createConsensus depends on this when it places the indel after the shared base.
      if (!((L == 1 && a > 1) || (a == 1 && L > 1)) || alt[0] != ref[0]) continue;
      if (rec->start < S || static_cast<int64_t>(rec->start) + L >= windowEndPos) continue;
      bool covered = false;
      for (int64_t p = rec->start; p < rec->end && p < windowEndPos && !covered; ++p) covered = coverage[p - S];
      if (!covered) continue;
      Consensus c;
      createConsensus(W, static_cast<int32_t>(S), rec->start, L, alt, a, c);
      if (seen.insert(c.sequence).second) {
        if (dbg) {
          c.print(dbg);
          fputc('\n', dbg);
        }
        consensuses.push_back(std::move(c));
      }
    }
  }
  std::vector<const Read*> refReads;
  std::vector<std::unique_ptr<AlignedRead>> alt;
  int64_t totalRawMismatch = 0;
  {
    PROFILE_SCOPE("cleanReads_generateAltConByRead");
    for (size_t i = 0; i < reads.size(); ++i) {
      const Read* r = reads[i];
      if (r->nCigar == 0) {
        refReads.push_back(r);
        continue;
      }
      auto A = std::make_unique<AlignedRead>(r, leads[i], trails[i]);
      const int32_t m = mismatchQualitySum(*A, W, S, 0, INT32_MAX);
      // A read that already agrees with the window has nothing to gain. It is left out of the
      // scoring and goes out unchanged.
      if (m < 1) {
        refReads.push_back(r);
        continue;
      }
      const bool gapped = countMatchElements(r) == 2;
      if (gapped) {
        A->copyUnclippedCigar();
        std::vector<uint32_t> shifted;
        // The CIGAR has no clips, so its bases start after the leading clip.
        leftAlignIndel(A->newCigar, W.data(), static_cast<int32_t>(W.size()), A->bases, r->length,
                       static_cast<int32_t>(r->pos - S), leads[i], shifted);
        // A deletion that slid to the front has no read base before it. If it was the read's only
        // indel, createConsensusFromRead then declines the read.
        if (!shifted.empty() && bam_cigar_op(shifted[0]) == BAM_CDEL) shifted.erase(shifted.begin());
        A->newCigar.swap(shifted);
      }
      // Duplicates are left out here just as in the consensus scores, so that the difference of
      // the two sums is meaningful.
      if (!(r->flag & 0x400)) totalRawMismatch += m;
      // Two baselines are kept: the cost of laying the read on the window without gaps, and the
      // cost of its present alignment. A consensus may not be worse than the second and has to
      // beat the first.
      A->mismatchScore = m;
      A->alignedScore = alignedMismatchQualitySum(*A, W, S);
      if (gapped) {
        Consensus c;
        if (createConsensusFromRead(W, S, *A, c) && seen.insert(c.sequence).second) {
          if (dbg) {
            fputs("generate consensus by read:\n", dbg);
            A->print(dbg);
            c.print(dbg);
            fputc('\n', dbg);
          }
          consensuses.push_back(std::move(c));
        }
      }
      alt.push_back(std::move(A));
    }
    if (dbg) {
      fprintf(dbg, "From reads totalRawMismatchSum=%lld\n", static_cast<long long>(totalRawMismatch));
      fputs("altConsenses:\n", dbg);
      for (const Consensus& c : consensuses) {
        c.print(dbg);
        fputc('\n', dbg);
      }
      fputs("refReads:\n", dbg);
      for (const Read* r : refReads) {
        printReadRecord(dbg, r);
        fputc('\n', dbg);
      }
      fputs("altReads:\n", dbg);
      for (const auto& A : alt) A->print(dbg);
    }
  }
  std::vector<AlignedRead*> altReads;
  // Same order as alt, so an index in readIdx is valid for both vectors.
  for (const auto& A : alt) altReads.push_back(A.get());
  std::vector<int32_t> readIdx, positions;
  Consensus* best;
  const int32_t chunk = realigner_->chunkSize;
  // The pool is used only if there are more pairs than fit in one chunk and at least two
  // consensuses, as a single consensus cannot be divided into jobs.
  if (chunk >= 1 && ctx->pool && static_cast<int64_t>(altReads.size()) * static_cast<int64_t>(consensuses.size()) > chunk &&
      consensuses.size() >= 2) {
    PROFILE_SCOPE("cleanReads_findBestConCoop");
    best = findBestConsensusCoop(ctx->pool, W, S, altReads, consensuses, readIdx, positions, chunk);
  } else {
    PROFILE_SCOPE("cleanReads_findBestCon");
    best = findBestConsensus(W, S, altReads, consensuses, readIdx, positions);
  }
  const double improvement = realignImprovement(totalRawMismatch, best);
  if (dbg) {
    fputs("bestConsensus:", dbg);
    if (best) best->print(dbg);
    fputs("\nreadIdx", dbg);
    for (size_t k = 0; k < readIdx.size(); ++k) fprintf(dbg, ":%d-%d", readIdx[k], positions[k]);
    fprintf(dbg, "\nrealign improve:%lld*0.001\n", static_cast<long long>(llround(improvement * 1000)));
  }
  // Without a consensus the improvement is -1, so best is not null after this line.
  if (!improvesEnough(improvement)) return;
  PROFILE_SCOPE("cleanReads_realignReads");
  std::vector<uint32_t> leftAligned;
  // Window and consensus are identical up to best->offset, so the same index serves as the
  // starting point in both.
  leftAlignIndel(best->cigar, W.data(), static_cast<int32_t>(W.size()), best->sequence.data(),
                 static_cast<int32_t>(best->sequence.size()), best->offset, best->offset, leftAligned);
  best->cigar.swap(leftAligned);
  if (dbg) {
    fputs("left aligned bestConsensus:", dbg);
    best->print(dbg);
    fputs("\nupdated reads:\n", dbg);
  }
  for (size_t k = 0; k < readIdx.size(); ++k) {
    // A consensus whose indel cannot be placed leaves the whole target unchanged: a partly
    // updated target would carry CIGARs without their clips.
    if (!updateRead(*best, S, *altReads[readIdx[k]], positions[k])) return;
  }
  // Looks at all the reads that were scored, not just the moved ones, because a column's share
  // depends on the whole pileup. It therefore has to wait until the loop above has updated each
  // improved read.
  if (!reducesMismatchColumns(altReads, W, S, dbg)) return;
  for (int32_t k : readIdx) {
    std::unique_ptr<AlignedRead>& A = alt[k];
    // A refusal concerns this read alone: it keeps its old alignment while the others may still
    // move.
    if (!A->acceptRealignment(kMaxMove) || !mayMoveTo(A->read, A->newStart)) continue;
    A->mappingQuality = raisedMappingQuality(A->mappingQuality);
    A->computeEditDistance(W, S);
    if (dbg) A->print(dbg);
    const Read* key = A->read;
    // This leaves a null pointer in alt, which does no harm because readIdx names a read only
    // once.
    cleaned[key] = std::move(A);
  }
}

// Creates all records before passing any on, so a failure while building them can free the whole
// batch. Reads missing from cleaned are copied as they are.
void Realigner::Engine::outputCleanedReads(const std::vector<Read*>& toClean, const std::vector<Read*>& fixed,
                                           CleanedMap& cleaned) {
  PROFILE_SCOPE("outputCleanedReads");
  struct Out {
    BamRecord* record;
    bool modified;
  };
  std::vector<Out> out;
  // With the space reserved, push_back does not reallocate, so it cannot throw and lose a record
  // that was just created.
  out.reserve(toClean.size() + fixed.size());
  try {
    // Fixed reads come first, and the debug listing below relies on that to tell the groups apart
    // by index until the sort mixes them.
    for (const Read* r : fixed) out.push_back({newRecord(r), false});
    for (const Read* r : toClean) {
      auto it = cleaned.find(r);
      if (it != cleaned.end()) out.push_back({it->second->getRecord(true), true});
      else out.push_back({newRecord(r), false});
    }
  } catch (...) {
    for (Out& o : out) bam_record_free(o.record);
    throw;
  }
  if (mask_ & 2) {
    fputs("readsNotToClean:\n", stderr);
    for (size_t i = 0; i < fixed.size(); ++i) {
      printBamRecord(stderr, out[i].record, false);
      fputc('\n', stderr);
    }
    fputs("readsToClean:\n", stderr);
    for (size_t i = fixed.size(); i < out.size(); ++i) {
      printBamRecord(stderr, out[i].record, false);
      fputc('\n', stderr);
    }
    fputs("-----\n", stderr);
  }
  // Realigned reads may have new starts and the two groups were simply joined, so the batch is put
  // in order again. Records that compare equal keep their relative order.
  std::stable_sort(out.begin(), out.end(), [](const Out& a, const Out& b) {
    return bam_record_compare_deep(a.record, b.record, 1, nullptr, nullptr, 0, 0) < 0;
  });
  for (size_t i = 0; i < out.size(); ++i) {
    if (mask_ & 1) {
      fputs("emit ", stderr);
      printBamRecord(stderr, out[i].record, false);
      fputc('\n', stderr);
    }
    try {
      // The last argument keeps the fixer from flushing in the middle of the batch.
      fixer_.addRead(out[i].record, out[i].modified, false);
    } catch (...) {
      // Record i was passed to the fixer and is no longer freed here; only those not yet passed on
      // are.
      for (size_t j = i + 1; j < out.size(); ++j) bam_record_free(out[j].record);
      throw;
    }
  }
}
