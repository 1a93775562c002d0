// The engine's construction, shard life cycle, activity and region flow.
#include "algo/onco/Onco2Algo/dozoengine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "algo/assembler/assemblyresultset.h"
#include "algo/vcall/haplotyperengine.h"
#include "algo/vcall/haplotyperrealign.h"
#include "algo/vcall/haplotyperrefmodel.h"
#include "base/profile.h"
#include "driver/threadcoop.h"
#include "readdata/contig.h"
#include "readdata/fastareader.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace {

constexpr int kReadExclusion = 1796;  // unmapped, secondary, QC failure, duplicate
// Activity is worked out this far behind the step, and processRegions also keeps this many bases
// before the last region's end. A following region can start at that end and fetches
// kRegionPadding bases further left, so this value must not drop below kRegionPadding.
constexpr uint32_t kActivityLag = 100;
constexpr uint32_t kRegionPadding = 100;
constexpr uint32_t kMinRegion = 50;
constexpr uint32_t kMaxRegion = 300;

}  // namespace

// The Param base is copied from the algorithm, so the engine reads its settings from its own copy.
// The pair HMM is only borrowed: the algorithm owns it and has to outlive its engines.
DOzoduduvodu::Engine::Engine(AlgoContext* c, DOzoduduvodu* a)
    : VariantCallAlgo::Engine(c, a),
      DOzoduduvodu::Param(a->param),
      dozo(a),
      activityProfile(50, 17.0, 1e-5),
      pairHMM(a->pairHMM.get()),
      tumorIndex(a->tumorIndex),
      normalIndex(a->normalIndex),
      tasks(c->pool) {
  alleleText.reserve(1024);
  // Each engine works on its own reader copies, because begin() sets their contig and
  // completeRegion() advances them at this engine's own pace.
  for (const auto& r : a->cosmic) cosmic.emplace_back(new VCFCache(*r));
  for (const auto& r : a->pon) pon.emplace_back(new VCFCache(*r));
}

DOzoduduvodu::Engine::~Engine() = default;

uint32_t DOzoduduvodu::Engine::contigLength() const { return ctx->contig ? ctx->contig->length : 0; }

int DOzoduduvodu::Engine::sampleOf(const Read* read) const {
  const ReadGroupInfo* rg = readGroupOf(read);
  return rg ? rg->sampleIndex : -1;
}

// Resets the state of one shard. The order matters: leadIn() takes windowStart by reference and
// may move it, so the margin-based value is set before that call and the count window is placed
// after it.
void DOzoduduvodu::Engine::begin() {
  VariantCallAlgo::Engine::begin();
  const Shard& shard = ctx->shard;
  const uint32_t profileStart = shard.region ? shard.region->start : shard.start;
  const uint32_t m = static_cast<uint32_t>(std::max<int32_t>(activityProfile.margin(), 100));
  // Compared before subtracting because the positions are unsigned: with m = 100, a shard starting
  // at 60 gets 0 rather than a wrapped value.
  windowStart = shard.start > m ? shard.start - m : 0;
  uint32_t origin = profileStart;
  // A shard that starts inside its interval cannot simply begin the profile at its own first base,
  // so leadIn() looks for the origin. Otherwise the profile starts with the interval, or with the
  // shard when there is none.
  if (shard.start > profileStart) origin = leadIn(profileStart, windowStart);
  activityProfile.reset(origin);
  // The sum is made in 64 bits so that it cannot wrap before it is capped at the contig length.
  windowEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{shard.end} + m + 600, contigLength()));
  // Equal bounds mean that no region has been submitted yet; submitRegion() tests for this before
  // it lets a region follow on from the last one.
  lastRegionStart = lastRegionEnd = shard.start;
  lastWrittenPos = -1;
  // The depth windows reach half a read length to the left, so storage starts that much earlier:
  // with windowStart 5000 and a read length of 100 it starts at 4950.
  const uint32_t half = static_cast<uint32_t>(std::max(resample_read_len, 0) / 2);
  countWindow.reset(windowStart > half ? windowStart - half : 0, resample_read_len);
  for (auto& r : cosmic) r->setContig(shard.contig);
  for (auto& r : pon) r->setContig(shard.contig);
}

// Finds the profile origin for a shard that begins inside its interval. leadInOrigin gets a
// callback that computes activity from a trial start into a probe profile, with tracing off and
// without touching activityProfile or countWindow. It may also move activityStart.
uint32_t DOzoduduvodu::Engine::leadIn(uint32_t profileStart, uint32_t& activityStart) {
  const Shard& shard = ctx->shard;
  const uint32_t m = static_cast<uint32_t>(std::max<int32_t>(activityProfile.margin(), 100));
  const uint32_t h = static_cast<uint32_t>(activityProfile.halfWidth());
  // Activity from here on has its regions' padding, reads and depth windows at hand.
  const uint32_t lead = std::max<uint32_t>(m, static_cast<uint32_t>(std::max(resample_read_len, 0) / 2));
  const uint32_t probeEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{shard.start} + h + 1, contigLength()));
  std::vector<double> probabilities;
  std::vector<int32_t> extents;
  std::vector<uint32_t> counts;
  return leadInOrigin(
      activityProfile, shard.start, profileStart, m, lead, ctx->readCache != nullptr,
      [&](uint32_t from, ActivityProfile& probe) {
        // The cache has to cover the probe stretch first, since activityOf() takes its reads from
        // there.
        ctx->readCache->advance(from, probeEnd);
        const uint32_t n = activityOf(from, probeEnd, false, probabilities, extents, counts);
        if (n > 0) {
          probe.reset(from);
          probe.addRange(from, from + n, probabilities.data(), extents.data());
        }
        return n;
      },
      activityStart);
}

// Turns steps into adjoining activity ranges. With a shard 1000-2000 and a margin of 100, step
// 1000-1300 covers 900-1200, and a last step ending at 2000 covers up to 1900 and then on to
// windowEnd, 2700 if the contig is that long. The first step also fills in from windowStart when
// that lies further left. processRegions() comes last because it moves windowStart forward.
void DOzoduduvodu::Engine::process(uint32_t s, uint32_t e) {
  const Shard& shard = ctx->shard;
  const uint32_t a = s > kActivityLag ? s - kActivityLag : 0;
  const uint32_t b = e > kActivityLag ? e - kActivityLag : 0;
  if (s == shard.start && windowStart < a) calcActivity(windowStart, a);
  calcActivity(a, b);
  if (e == shard.end && b < windowEnd) calcActivity(b, windowEnd);
  processRegions(false);
}

bool DOzoduduvodu::Engine::skipsEmptySteps() const {
  // A region is released once the profile's final mark passes its end, and the steps have
  // stored depths up to the margin past that mark: windows of up to twice the margin fit.
  const int32_t reach = resample_read_len - resample_read_len / 2;
  return given == nullptr && reach <= activityProfile.margin();
}

// Takes the place of process() for steps without reads. The first and last step of the shard are
// flagged so that the stretches out to windowStart and windowEnd are covered there too.
void DOzoduduvodu::Engine::skip(uint32_t start, uint32_t end) {
  const Shard& shard = ctx->shard;
  passStepsWithoutReads(activityProfile, countWindow, start, end, start == shard.start, end == shard.end, windowStart,
                        windowEnd, kActivityLag, referenceLength());
  processRegions(false);
}

Algo::Result* DOzoduduvodu::Engine::end() {
  const Shard& shard = ctx->shard;
  // The profile must be finished before the flush, so that the regions it still holds back come
  // out and are called. The mark is the end of the interval, which can lie beyond the end of this
  // shard.
  activityProfile.finish(shard.region ? shard.region->end : shard.end);
  processRegions(true);
  return VariantCallAlgo::Engine::end();
}

void DOzoduduvodu::Engine::calcActivity(uint32_t start, uint32_t end) {
  if (start >= end) return;
  std::vector<double> probabilities;
  std::vector<int32_t> extents;
  std::vector<uint32_t> counts;
  const uint32_t n = activityOf(start, end, true, probabilities, extents, counts);
  if (n == 0) return;
  PROFILE_SCOPE("tracker");
  activityProfile.addRange(start, start + n, probabilities.data(), extents.data());
  countWindow.store(start, start + n, counts.data());
}

// Fills the three vectors, indexed from start, and returns how many bases the reference gave,
// which can be fewer than asked for; on 0 the vectors are not filled. It overwrites refWindow,
// loci and rejectCodes, so nothing may rely on their contents across a call.
uint32_t DOzoduduvodu::Engine::activityOf(uint32_t start, uint32_t end, bool trace, std::vector<double>& probabilities,
                                          std::vector<int32_t>& extents, std::vector<uint32_t>& counts) {
  uint32_t n = 0;
  {
    PROFILE_SCOPE("fetch_ref");
    refWindow.resize(end - start);
    const int got = ctx->reference->fetch(ctx->shard.contig, start, end, refWindow.data());
    if (got < 1) return 0;
    n = static_cast<uint32_t>(got);
    refWindowStart = start;
    refWindowEnd = start + n;
  }
  const uint32_t stop = start + n;
  std::list<Read*> reads;
  {
    PROFILE_SCOPE("fetch");
    ctx->readCache->getReads(start, stop, kReadExclusion, reads);
  }
  loci.assign(n, DozoLocus());
  rejectCodes.assign(n, 0);
  const int32_t windowDebug = trace ? isDebugLocation(Interval{ctx->shard.contig, start, stop}) : 0;
  if (windowDebug & (64 | 128)) {
    for (uint32_t i = 0; i < n; ++i) loci[i].debug = isDebugLocation(Interval{ctx->shard.contig, start + i, start + i + 1});
  }
  probabilities.assign(n, 0.0);
  extents.assign(n, 0);
  counts.assign(n, 0);
  // The zeros are still returned with their length, so calcActivity() moves the profile and the
  // depth counts over a stretch without reads instead of leaving a gap.
  if (reads.empty()) return n;
  {
    PROFILE_SCOPE("calc");
    // The passes must stay in this order: the second works on candidates1 and the third on
    // candidates2, with the selection and the tumour LOD filter run in between.
    lociCalcSingleRead1(start, stop, reads);
    selectTumorCandidates(start, stop);
    lociCalcSingleRead2(start, stop, reads, prefix1, candidates1);
    filterTumorLod(start, stop);
    if (!ignore_normal_lod_loc()) {
      lociCalcSingleRead3(start, stop, reads, prefix2, candidates2);
      maskNormalEvidence(start);
    }
  }
  // Positions outside the run's intervals never become active.
  std::vector<uint8_t> inside(n, 0);
  const Shard& shard = ctx->shard;
  if (shard.regionIndex >= 0 && shard.region && strcmp(shard.region->contig, shard.contig) == 0 &&
      shard.region->end > start) {
    const Interval* r = shard.region;
    // Walks back from the shard's interval through the array; the index stops it at the first
    // element. With a window of 1000-1300, an interval 1200-1500 marks 1200-1299 and a preceding
    // 950-1050 marks 1000-1049. Stopping at the first interval that ends before the window relies
    // on sorted intervals.
    for (int32_t i = shard.regionIndex;; --i, --r) {
      const uint32_t a = std::max(r->start, start), b = std::min(r->end, stop);
      for (uint32_t p = a; p < b; ++p) inside[p - start] = 1;
      if (i == 0) break;
      const Interval* prev = r - 1;
      if (strcmp(prev->contig, shard.contig) != 0 || prev->end <= start) break;
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (inside[i]) probabilities[i] = rejectCodes[i] == 0 ? 1.0 : 0.0;
    // Depth is kept outside the intervals as well, since the depth window of a region at an
    // interval's edge reaches past it.
    counts[i] = loci[i].depth;
  }
  if (windowDebug & 64) {
    const char* contig = shard.contig;
    for (uint32_t i = 0; i < n; ++i) {
      const DozoLocus& l = loci[i];
      if (!(l.debug & 64) || !inside[i]) continue;
      const uint32_t code = rejectCodes[i];
      const int pos = static_cast<int>(start + i + 1);
      if (code & (kRejectRefBase | kRejectAlleleFrac | kRejectNoTumor)) continue;
      fprintf(stderr, "At locus %s:%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n", contig, pos, l.tumorAlleleFrac,
              l.tumorLikelihoodVar, l.tumorLikelihoodRef, l.tumorLod);
      if (code & kRejectTumorLod) continue;
      fprintf(stderr, "At locus %s:%d nonRefInNormal=%d normalLOD=%.6f - %.6f=%.6f\n", contig, pos,
              static_cast<int>(l.normalNonRef), l.normalLikelihoodHom, l.normalLikelihoodHet, l.normalLod);
      if (code & kRejectNormal) continue;
      fprintf(stderr, l.coveredByNormal ? "Locus %s:%d is active after check normal.\n"
                                        : "Locus %s:%d is active without normal.\n",
              contig, pos);
    }
  }
  // Runs last so that a given allele makes its position active whatever the reject code or the
  // interval mask decided.
  if (given) {
    given->advance(std::min(windowStart, start), stop);
    std::vector<const VCFCache::Record*> records;
    given->getRecords(start, stop, records);
    for (const VCFCache::Record* r : records) {
      // A record starting before the window would wrap the unsigned index below.
      if (r->start < start || r->start >= stop) continue;
      const char* filter = r->line + r->offsets[VCFCache::Record::kFilter];
      if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
      probabilities[r->start - start] = 1.0;
      extents[r->start - start] = 0;
    }
  }
  return n;
}

void DOzoduduvodu::Engine::processRegions(bool flushAll) {
  PROFILE_SCOPE("region");
  const Shard& shard = ctx->shard;
  uint32_t rs = 0, re = 0;
  while (activityProfile.nextRegion(rs, re, kMinRegion, kMaxRegion)) {
    splitRegionAtIntervals(shard.regionIndex, shard.region, Interval{shard.contig, rs, re}, pieces_);
    for (const Interval& piece : pieces_) submitRegion(piece);
  }
  // Without jobs every region is called before the next activity step, as the walker found it.
  // Region jobs here range from milliseconds to a second (deep pileups, many haplotypes), so
  // the walker runs far ahead of the head: the threads keep working while a slow head finishes.
  const auto complete = [this](DozoRegionTask* t) { completeRegion(*t); };
  // A bound of 0 empties the queue; otherwise the pool-dependent bounds let tasks stay queued
  // while their jobs run.
  if (flushAll || !postsJobs()) {
    tasks.complete(0, complete);
  } else {
    thread_coop* pool = ctx->pool;
    tasks.completeDeep(RegionTaskQueueBase::defaultBound(pool), RegionTaskQueueBase::deepBound(pool), complete);
  }
  // Reads before this point are no longer needed by any region still to come, nor by a task
  // still waiting: its reads all overlap its padded region.
  uint32_t keep = re > kActivityLag ? re - kActivityLag : 0;
  // Tasks are queued in genome order, so the head reaches furthest left. With re = 5000 the limit
  // is 4900, but a head fetched from 4200 holds it at 4200. The next line never moves windowStart
  // back or beyond windowEnd.
  if (const DozoRegionTask* head = tasks.head()) keep = std::min(keep, head->fetched.start);
  windowStart = std::max(windowStart, std::min(keep, windowEnd));
}

bool DOzoduduvodu::Engine::postsJobs() const { return RegionTaskQueueBase::pooled(ctx->pool); }

DozoRegionTask::DozoRegionTask() : resultSet(new AssemblyResultSet) {}

// The task owns the haplotypes in both lists, so a pointer may stand in only one of them.
DozoRegionTask::~DozoRegionTask() {
  for (Haplotype* h : givenHaplotypes) delete h;
  for (Haplotype* h : haplotypes) delete h;
}

// Gathers on the walker whatever the region's job needs, so that the job can run while the engine
// moves on to later windows.
void DOzoduduvodu::Engine::submitRegion(const Interval& region) {
  const Shard& shard = ctx->shard;
  const uint32_t s = region.start, e = region.end;
  if (e <= shard.start) return;
  // A region starting at or past the shard's end is taken only if it touches a last region that
  // began inside. With the end at 2000, 2000-2200 is taken after 1900-2000, but 2200-2400 is then
  // refused because the last start is now 2000.
  if (s >= shard.end && !(lastRegionStart < lastRegionEnd && s <= lastRegionEnd && lastRegionStart < shard.end)) return;
  lastRegionStart = s;
  lastRegionEnd = e;
  const Interval padded{region.contig, s > kRegionPadding ? s - kRegionPadding : 0,
                        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{e} + kRegionPadding, contigLength()))};
  std::unique_ptr<DozoRegionTask> task(new DozoRegionTask);
  std::list<Read*>& reads = task->reads;
  if (!fetchRegion(padded, reads)) return;
  // fetchRegion() leaves its reference in refWindow, and the end comes from there because the
  // fetch may stop short of the padding.
  const Interval fetched{padded.contig, padded.start, refWindowEnd};
  task->region = region;
  task->fetched = fetched;
  {
    PROFILE_SCOPE("clip_region");
    ReadClip::clipReads(fetched.start, fetched.end, static_cast<uint8_t>(min_base_qual), reads, task->clips, false);
    std::vector<ReadClip>& clips = task->clips;
    // Only the clips of low-mapq reads go; the reads themselves stay in task->reads, which
    // callVariants() receives.
    clips.erase(std::remove_if(clips.begin(), clips.end(),
                               [this](const ReadClip& c) { return c.read->mapq < min_mapq; }),
                clips.end());
  }
  if (given) {
    given->advance(std::min(windowStart, s), e);
    std::vector<const VCFCache::Record*> records;
    given->getRecords(s, e, records);
    for (const VCFCache::Record* r : records) {
      // A record of structural alleles only is left out, as the germline callers do.
      (void)enterGivenSite(r->start, r->line + r->offsets[VCFCache::Record::kRef],
                     r->line + r->offsets[VCFCache::Record::kAlt], r->line + r->offsets[VCFCache::Record::kFilter],
                     region, fetched, task->events, task->givenText);
    }
  }
  task->debug = isDebugLocation(fetched);
  // The depth must be read before trimBefore() gives up the counts to the left of e.
  task->depth = countWindow.minMeanDepth(s, e);
  countWindow.trimBefore(e);

  // The region needs its own copy, since the next activity step overwrites refWindow. The
  // reference haplotype is built over this buffer, so it must not be resized afterwards.
  task->refBases = refWindow;
  Haplotype* ref = new Haplotype(task->refBases.data(), task->refBases.size(), true);
  task->ref.reset(ref);
  ref->location.contigIndex = 0;
  ref->location.start = static_cast<int32_t>(fetched.start);
  ref->location.end = static_cast<int32_t>(fetched.end);
  ref->location.contigName = fetched.contig;
  ref->cigar.add(static_cast<int32_t>(task->refBases.size()), &CigarOperator::M);

  // A traced region is worked on completion, under the debug mutex, so that its listing stays
  // whole and in its steps' order.
  if (postsJobs() && task->debug <= 0) {
    // A read decodes its bases and finds its indel-quality tags on first use. Regions overlap
    // and their jobs share reads, so that first use happens here, on the walker.
    for (const Read* r : reads) {
      r->bases();
      r->insertionQuals();
      r->deletionQuals();
    }
    // The job holds a plain pointer. It stays valid after release() below, because only ownership
    // passes to the queue and the task does not move.
    DozoRegionTask* t = task.get();
    const Engine* engine = this;
    thread_coop* pool = ctx->pool;
    task->job = pool->submit([engine, t, pool] {
      pool->checkStop();  // a failed run gives queued regions up
      engine->workRegion(*t);
    });
  }
  tasks.push(task.release());
}

void DOzoduduvodu::Engine::workRegion(DozoRegionTask& task) const {
  // Set before the early return below, so that a region trimmed away is not assembled again by
  // completeRegion().
  task.worked = true;
  {
    PROFILE_SCOPE("assemble_region");
    assembleRegion(task.region, *task.ref, task.clips, *task.resultSet, task.depth, task.events,
                   task.givenHaplotypes, task.givenBuffer);
  }
  {
    PROFILE_SCOPE("trim_region");
    if (!trimRegion(task.region, *task.resultSet, task.trimmed, task.paddedTrimmed, task.haplotypes)) return;
  }
  if (task.debug > 0) fprintf(stderr, "#%s:%u-%u\n", task.trimmed.contig, task.trimmed.start + 1, task.trimmed.end);
  PROFILE_SCOPE("calc_region");
  calcRegion(task);
}

void DOzoduduvodu::Engine::completeRegion(DozoRegionTask& task) {
  // Declared at function scope so that a traced region holds the mutex through its assembly and
  // calling, not just for the read listing.
  std::unique_lock<std::mutex> debugLock;
  if (task.debug > 0) {
    debugLock = std::unique_lock<std::mutex>(DOzoduduvodu::debugMutex());
    const Interval& region = task.region;
    const Interval& fetched = task.fetched;
    fprintf(stderr, "@%s:%u-%u ", region.contig, region.start + 1, region.end);
    fprintf(stderr, "%s:%u-%u\n", fetched.contig, fetched.start + 1, fetched.end);
    if (task.debug & 2) {
      fprintf(stderr, "org reads\n");
      int i = 0;
      for (const Read* r : task.reads) printRead(stderr, i++, *r);
      for (size_t k = 0; k < task.clips.size(); ++k) printClip(stderr, static_cast<int>(k), task.clips[k], true);
    }
  }
  if (!task.worked) workRegion(task);
  if (!task.refHaplotype) return;
  // The walker may have fetched later windows since this region was submitted, so its own
  // reference is put back before calling.
  refWindow = task.refBases;
  refWindowStart = task.fetched.start;
  refWindowEnd = task.fetched.end;
  const Interval& padded = task.paddedTrimmed;
  // The readers move along with the regions, which is why this happens here in genome order and
  // not in the jobs, which finish in any order.
  if (dbsnp) dbsnp->advance(padded.start, padded.end);
  for (auto& r : cosmic) r->advance(padded.start, padded.end);
  for (auto& r : pon) r->advance(padded.start, padded.end);
  PROFILE_SCOPE("call_region");
  callVariants(task.trimmed, task.reads, *task.refHaplotype, task.realigned, task.haplotypes,
               isDebugLocation(task.trimmed), task.mateIndex, task.likelihoods, task.events, task.clipstatus);
}
