// The engine's shard life cycle, the region loop and its ordered task completion.
#include "algo/vcall/haplotyperengine.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "algo/vcall/haplotyperrealign.h"
#include "base/profile.h"
#include "driver/threadcoop.h"
#include "readdata/contig.h"
#include "readdata/fastareader.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"

namespace {

// The value is the sum of the SAM flag bits 4, 256, 512 and 1024. Supplementary alignments (2048)
// are not in the mask, so it does not exclude them.
constexpr int kReadExclusion = 1796;  // unmapped, secondary, QC failure, duplicate
// Activity is worked out this many bases behind the step being processed: a step [1000, 1300)
// yields the activity of [900, 1200).
constexpr uint32_t kActivityLag = 100;
constexpr uint32_t kRegionPadding = 100;
constexpr uint32_t kMinRegion = 50;
// Used twice: the profile cuts its regions with this limit, and splitRegionAtIntervals cuts again
// whatever is still longer after clipping, such as a long gVCF gap.
constexpr uint32_t kMaxRegion = 300;

// Lower case counts as a base, but IUPAC codes other than N do not, so an allele containing one is
// left out.
bool isGivenBase(char c) {
  switch (c) {
    case 'A': case 'C': case 'G': case 'T': case 'N':
    case 'a': case 'c': case 'g': case 't': case 'n':
      return true;
    default:
      return false;
  }
}

}  // namespace

// True means only that the record need not be counted as skipped. It is also returned when nothing
// was entered: the record starts outside the region, fails its filter, has an empty REF or reaches
// past the padding.
bool enterGivenSite(uint32_t pos, const char* refText, const char* altText, const char* filter, const Interval& region,
                    const Interval& padded, Haplotyper::VarMap& varMap, std::deque<std::string>& store) {
  if (pos < region.start || pos >= region.end) return true;
  if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) return true;
  // Alleles keep pointers into these strings. Appending to a deque leaves its existing elements in
  // place, whereas a growing vector would move them and leave the pointers dangling.
  store.emplace_back(refText);
  Allele ref(store.back().c_str());
  if (ref.length == 0) return true;
  std::vector<Allele> alts;
  bool structural = false;
  if (strcmp(altText, ".") != 0) {
    const char* p = altText;
    for (;;) {
      const char* comma = strchr(p, ',');
      const size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
      store.emplace_back(p, n);
      Allele alt(store.back().c_str(), static_cast<int32_t>(n));
      // Alleles are judged one by one: an empty, symbolic, "*" or non-base entry is dropped, and
      // the remaining ones of the record are still entered.
      bool usable = n > 0 && !alt.isSymbolicCode() && !(n == 1 && p[0] == '*');
      for (size_t i = 0; usable && i < n; ++i) usable = isGivenBase(p[i]);
      if (usable) alts.push_back(alt);
      structural = structural || isStructuralAllele(std::string_view(p, n));
      if (!comma) break;
      p = comma + 1;
    }
  }
  if (alts.empty()) {
    // A structural event is not a reference site: calling it one would claim the event absent.
    if (structural) return false;
    // With no usable ALT and no structural one, the record becomes a plain reference site of one
    // base, marked by an empty alternate.
    ref.length = 1;
    if (padded.end >= pos + 1) varMap[pos].push_back({-1, ref, Allele()});
    return true;
  }
  // Shared trailing, then leading, bases are dropped, keeping at least one base per allele.
  auto allLonger = [&]() {
    if (ref.length <= 1) return false;
    for (const Allele& a : alts) {
      if (a.length <= 1) return false;
    }
    return true;
  };
  // Trailing bases go first, so an indel keeps its leading anchor base: REF CAG with ALT CG
  // becomes CA and C, and then stops because the ALT has one base left.
  while (allLonger()) {
    const char last = ref.bases[ref.length - 1];
    bool same = true;
    for (const Allele& a : alts) same = same && a.bases[a.length - 1] == last;
    if (!same) break;
    --ref.length;
    for (Allele& a : alts) --a.length;
  }
  // Each leading base dropped moves the site one to the right: ATG to ACG at 100 first loses its
  // G, then its A, and is entered as T to C at 101. The position may thus leave `region`, which
  // was tested on the record's own start.
  while (allLonger()) {
    const char first = ref.bases[0];
    bool same = true;
    for (const Allele& a : alts) same = same && a.bases[0] == first;
    if (!same) break;
    ++ref.bases;
    --ref.length;
    for (Allele& a : alts) {
      ++a.bases;
      --a.length;
    }
    ++pos;
  }
  if (variantTypeBits(ref, alts) == 0) return true;
  // The whole REF must lie inside the padded region. The sum is made in 64 bits so that it cannot
  // wrap.
  if (static_cast<uint64_t>(pos) + ref.length > padded.end) return true;
  std::vector<Haplotyper::Var>& entry = varMap[pos];
  for (const Allele& a : alts) entry.push_back({-1, ref, a});
  return true;
}

// `current` must point at entry `regionIndex` of a contiguous array sorted by position, because
// the walk back uses plain pointer steps. Without a region list entry the result is empty, and so
// no region is submitted.
void splitRegionAtIntervals(int32_t regionIndex, const Interval* current, const Interval& active,
                            std::vector<Interval>& out) {
  out.clear();
  if (regionIndex < 0 || current == nullptr) return;
  if (strcmp(current->contig, active.contig) != 0 || current->end <= active.start) return;
  const Interval* first = current;
  for (int32_t i = regionIndex; i > 0; --i) {
    const Interval* previous = first - 1;
    // Stopping at the first entry that ends at or before the active start relies on the sort
    // order: entries further back would end earlier still.
    if (strcmp(previous->contig, current->contig) != 0 || previous->end <= active.start) break;
    first = previous;
  }
  for (const Interval* r = first; r <= current; ++r) {
    uint32_t s = std::max(r->start, active.start);
    const uint32_t e = std::min(r->end, active.end);
    while (s < e) {
      // An active span [950, 1700) over an entry [1000, 1650) gives [1000, 1300), [1300, 1600) and
      // [1600, 1650). An entry that does not overlap the span has s >= e and adds nothing.
      const uint32_t pieceEnd = e - s > kMaxRegion ? s + kMaxRegion : e;
      out.push_back({active.contig, s, pieceEnd});
      s = pieceEnd;
    }
  }
}

// Capacity only grows, and each sample's rows start at a multiple of capacity * width, not of n. A
// larger n or another shape reallocates and zeroes everything; otherwise only the first n
// positions are cleared, and later ones keep old values that must not be read.
void RefModelBuffers::reset(uint32_t n, int sampleCount, int rowWidth) {
  if (n > capacity || sampleCount != samples || rowWidth != width) {
    capacity = std::max(n, capacity);
    samples = sampleCount;
    width = rowWidth;
    likelihoods.assign(static_cast<size_t>(capacity) * width * std::max(samples, 1), 0.0);
    depth.assign(capacity, 0);
    extents.assign(capacity, 0);
    probabilities.assign(capacity, 0.0);
    return;
  }
  // With capacity 300, width 3 and two samples, n = 200 clears 600 values from offset 0 and 600
  // from offset 900.
  for (int s = 0; s < samples; ++s) std::fill_n(row(s, 0, width), static_cast<size_t>(n) * width, 0.0);
  std::fill_n(depth.begin(), n, 0u);
  std::fill_n(extents.begin(), n, 0);
  std::fill_n(probabilities.begin(), n, 0.0);
}

// The pair-HMM and the quality table are borrowed from the Haplotyper, which therefore has to
// outlive its engines; the parameters are copied.
Haplotyper::Engine::Engine(AlgoContext* c, Haplotyper* a)
    : VariantCallAlgo::Engine(c, a),
      Haplotyper::Param(a->param),
      activityProfile(50, 17.0, 1e-5),
      pairHMM(a->pairHMM.get()),
      qualTable(&a->qualTable),
      tasks(c->pool) {
  GenotypeLikelihoods empty;
  empty.ploidy = ploidy;
  genotypeLikelihoods.assign(header->samples.size(), empty);
  // Its gVCF, joined, calls a site of reads split over several ALT alleles: so does every
  // other mode.
  keepBestGenotypeAlleles = true;
}

Haplotyper::Engine::~Engine() = default;

// Mates are paired on the clips that clipReads has just produced, so the order of the two calls
// matters.
void Haplotyper::Param::clipAndPair(uint32_t start, uint32_t end, const std::list<Read*>& reads,
                                    std::vector<ReadClip>& clips) const {
  ReadClip::clipReads(start, end, static_cast<uint8_t>(min_base_qual), reads, clips, trim_soft_clip != 0);
  ReadClip::pairMates(clips);
}

uint32_t Haplotyper::Engine::contigLength() const { return ctx->contig ? ctx->contig->length : 0; }

// The read group decides. A read without a usable group still counts when the header has exactly
// one sample; otherwise the result is -1.
int Haplotyper::Engine::sampleOf(const Read* read) const {
  if (const ReadGroupInfo* rg = readGroupOf(read)) {
    if (rg->sampleIndex >= 0) return rg->sampleIndex;
  }
  return header->samples.size() == 1 ? 0 : -1;
}

// Prepares the shard's state in a fixed order: the window start is widened first, leadIn may then
// move it further back, and the depth window is placed last because it is derived from the final
// start.
void Haplotyper::Engine::begin() {
  VariantCallAlgo::Engine::begin();
  const Shard& shard = ctx->shard;
  const uint32_t profileStart = shard.region ? shard.region->start : shard.start;
  const uint32_t w = static_cast<uint32_t>(std::max<int32_t>(100, activityProfile.margin()));
  windowStart = windowStart > w ? windowStart - w : 0;
  // A profile restarted at the shard would cut other regions than the undivided run does, and
  // so move records with the shard size or a split's cut.
  uint32_t origin = profileStart;
  // Only a shard that begins inside its interval needs a lead-in; the interval's first shard
  // already starts where the undivided profile does.
  if (shard.start > profileStart) origin = leadIn(profileStart, windowStart);
  activityProfile.reset(origin);
  const uint64_t widened = static_cast<uint64_t>(windowEnd) + w + 600;
  windowEnd = static_cast<uint32_t>(std::min<uint64_t>(widened, contigLength()));
  // An empty last region at the shard start makes the first gVCF gap begin exactly there.
  lastRegionStart = lastRegionEnd = shard.start;
  const uint32_t half = static_cast<uint32_t>(resample_read_len / 2);
  depthWindow.reset(windowStart > half ? windowStart - half : 0, resample_read_len);
}

// Hands leadInOrigin a callback that computes real activity for a trial start, so the search sees
// the same values as the later pass.
uint32_t Haplotyper::Engine::leadIn(uint32_t profileStart, uint32_t& activityStart) {
  const Shard& shard = ctx->shard;
  const uint32_t w = static_cast<uint32_t>(std::max<int32_t>(100, activityProfile.margin()));
  const uint32_t h = static_cast<uint32_t>(activityProfile.halfWidth());
  // Activity from here on has its regions' padding, reads and depth windows at hand.
  const uint32_t lead = std::max<uint32_t>(w, static_cast<uint32_t>(std::max(resample_read_len, 0) / 2));
  // The probe runs one smoothing half-width past the shard start, so activity there that spreads
  // back over the start is counted.
  const uint32_t probeEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{shard.start} + h + 1, contigLength()));
  return leadInOrigin(
      activityProfile, shard.start, profileStart, w, lead, ctx->readCache != nullptr,
      [&](uint32_t from, ActivityProfile& probe) {
        // The cache has to hold the reads of the probed span before activityOf looks at them. Its
        // results sit in the shared buffers, which the next probe overwrites, so they are copied
        // into the probe at once.
        ctx->readCache->advance(from, probeEnd);
        const uint32_t n = activityOf(from, probeEnd);
        if (n > 0) {
          probe.reset(from);
          probe.addRange(from, from + n, buffers.probabilities.data(), buffers.extents.data());
        }
        return n;
      },
      activityStart);
}

// With windowStart 800, a first step [1000, 1300) computes [800, 900) and then [900, 1200). If
// 1300 also ends the shard, [1200, windowEnd) follows. Consecutive steps thus cover the widened
// window once, in ascending order.
void Haplotyper::Engine::process(uint32_t s, uint32_t e) {
  const Shard& shard = ctx->shard;
  const uint32_t a = s > kActivityLag ? s - kActivityLag : 0;
  const uint32_t b = e > kActivityLag ? e - kActivityLag : 0;
  if (s == shard.start && a > windowStart) calcActivity(windowStart, a);
  calcActivity(a, b);
  if (e == shard.end && b < windowEnd) calcActivity(b, windowEnd);
  processRegions(false);
}

// Stands in for process() on a step without reads: the profile and depth window are moved on
// together, and the resulting gap is queued as uncovered.
void Haplotyper::Engine::skip(uint32_t start, uint32_t end) {
  const Shard& shard = ctx->shard;
  passStepsWithoutReads(activityProfile, depthWindow, start, end, start == shard.start, end == shard.end, windowStart,
                        windowEnd, kActivityLag, referenceLength());
  processRegions(false, true);
}

Algo::Result* Haplotyper::Engine::end() {
  const Shard& shard = ctx->shard;
  // The profile must be finished before the flush, or its last regions would not yet be final. The
  // base class ends last, since completing the tasks still emits records.
  activityProfile.finish(shard.region ? shard.region->end : shard.end);
  processRegions(true);
  return VariantCallAlgo::Engine::end();
}

void Haplotyper::Engine::processRegions(bool flushAll, bool uncoveredGap) {
  PROFILE_SCOPE("region");
  const Shard& shard = ctx->shard;
  // `re` is read after the loop: the last, unsuccessful nextRegion call leaves in it the position
  // up to which the profile is settled.
  uint32_t rs = 0, re = 0;
  while (activityProfile.nextRegion(rs, re, kMinRegion, kMaxRegion)) {
    splitRegionAtIntervals(shard.regionIndex, shard.region, Interval{shard.contig, rs, re}, pieces_);
    for (const Interval& piece : pieces_) submitRegion(piece);
  }
  if (emitMode == kEmitGVCF && lastRegionEnd < re && lastRegionEnd < shard.end) {
    const uint32_t tailEnd = std::min(shard.end, re);
    std::unique_ptr<AssemblyTask> tail(new AssemblyTask);
    // The empty region makes calcRegionTask stop once the gap's blocks are written.
    tail->region = {shard.contig, re, re};
    tail->inactive = {shard.contig, lastRegionEnd, tailEnd};
    tail->gvcf = true;
    tail->param = this;
    tail->uncovered = uncoveredGap;
    // An uncovered gap has no reads to fetch or add up, so a job would gain nothing.
    if (postsJobs() && !uncoveredGap) {
      prepareInactive(*tail);
      if (tail->stretchesPosted) {
        AssemblyTask* t = tail.get();
        const Engine* engine = this;
        thread_coop* pool = ctx->pool;
        tail->job = pool->submit([t, engine, pool] {
          pool->checkStop();
          engine->accumulateInactive(*t);
        });
      }
    }
    tasks.push(tail.release());
    // Moving both marks to the end of the gap keeps the next task from covering these bases again.
    lastRegionStart = lastRegionEnd = tailEnd;
  }
  size_t bound = 0;
  if (!flushAll) {
    // A queue length of 0 means no jobs are posted and each task is completed right here; a
    // negative one takes the default for the pool.
    bound = assemble_qlen >= 0 ? static_cast<size_t>(assemble_qlen)
                               : RegionTaskQueueBase::defaultBound(ctx->pool);
  }
  tasks.complete(bound, [this](AssemblyTask* t) {
    calcRegionTask(t);
    // A shard's closing gap task has an empty region at the profile's final mark (the largest
    // position); the window never moves past its own end.
    const uint32_t start = t->region.end > kActivityLag ? t->region.end - kActivityLag : 0;
    // A region ending at 1500 lets the window start move up to 1400. The max keeps it from ever
    // moving back.
    windowStart = std::max(windowStart, std::min(start, windowEnd));
  });
  if (emitMode != kEmitGVCF && !given && !flushAll && tasks.size() == 0) {
    // Without gap tasks nothing else moves the window in variant mode. Once no task holds
    // reads, none before the padding of the next region is fetched again: regions start at the
    // profile's first value or where later activity spreads back to, past the final mark.
    uint32_t reach = activityProfile.finalMark();
    // If the final mark is 5000 but the first kept value lies at 4980, the next region may start
    // at 4980, so the window may advance only to 4880.
    if (!activityProfile.values().empty()) reach = std::min(reach, activityProfile.values().begin()->first);
    const uint32_t start = reach > kRegionPadding ? reach - kRegionPadding : 0;
    windowStart = std::max(windowStart, std::min(start, windowEnd));
  }
}

void Haplotyper::Engine::submitRegion(const Interval& piece) {
  const Shard& shard = ctx->shard;
  const uint32_t s = piece.start, e = piece.end;
  // The widened window also yields regions lying wholly before the shard; these are not this
  // shard's to call.
  if (e <= shard.start) return;
  // A region starting at or past the shard end is kept only when it touches a previous region that
  // began inside. With the shard ending at 2000 and a last region [1800, 2000), [2000, 2200) is
  // taken, but [2200, 2400) is not, as its predecessor began at 2000.
  if (s >= shard.end && !(lastRegionStart < lastRegionEnd && s <= lastRegionEnd && lastRegionStart < shard.end)) return;
  std::unique_ptr<AssemblyTask> task(new AssemblyTask);
  task->region = piece;
  task->padded = {piece.contig, s > kRegionPadding ? s - kRegionPadding : 0,
                  static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(e) + kRegionPadding, contigLength()))};
  task->gvcf = emitMode == kEmitGVCF;
  // The gap has to be taken before the marks below move on to this region; for adjoining regions
  // it is empty.
  task->inactive = {piece.contig, lastRegionEnd, s};
  task->param = this;
  lastRegionStart = s;
  lastRegionEnd = e;
  // The depth is read before the trim, which gives up the positions before e.
  task->minDepth = depthWindow.minMeanDepth(s, e);
  depthWindow.trimBefore(e);
  thread_coop* pool = ctx->pool;
  const bool post = postsJobs();
  // The reference blocks before the region are worked out by its job as well; the reads they
  // need are fetched here, where the read cache lives.
  if (post && task->gvcf && task->inactive.start < task->inactive.end) prepareInactive(*task);
  fetchRegion(task->padded, task->reads);
  // The task takes over the bases, so the next fetch cannot change them under a running job. The
  // clear puts the moved-from vector into a known state.
  task->refBases = std::move(refWindow);
  refWindow.clear();
  {
    PROFILE_SCOPE("clip_region");
    clipAndPair(task->padded.start, task->padded.end, task->reads, task->taskClips);
  }
  if (given) {
    // The activity calculation already moved the cache past e; only a forward move keeps its
    // records instead of reloading them.
    given->advance(std::min(windowStart, s), e);
    std::vector<const VCFCache::Record*> records;
    given->getRecords(s, e, records);
    for (const VCFCache::Record* r : records) {
      const bool entered = enterGivenSite(r->start, r->line + r->offsets[VCFCache::Record::kRef],
                                          r->line + r->offsets[VCFCache::Record::kAlt],
                                          r->line + r->offsets[VCFCache::Record::kFilter], task->region, task->padded,
                                          task->varMap, task->givenText);
      // Regions of neighbouring shards may overlap; each shard counts the records it owns.
      if (!entered && r->start >= shard.start && r->start < shard.end) ++givenSkipped;
    }
    // Without a given site there is nothing to genotype. No job has seen the task yet, so it can
    // simply be freed here.
    if (task->varMap.empty()) return;
  }
  if (post) {
    // The job scores the reads as well, so that only the ordered site loop is left to this
    // thread: a shard's walker would otherwise run every region's pair-HMM itself.
    AssemblyTask* t = task.get();
    const Engine* engine = this;
    const PairHMM* hmm = pairHMM;
    const bool givenOnly = given != nullptr;
    task->job = pool->submit([t, engine, hmm, pool, givenOnly] {
      // A failed run gives the region up between its stages (its walker raises RunStopped).
      pool->checkStop();
      // Scoring needs the haplotypes that assembly leaves in the task, so the two stages run in
      // this order within one job.
      t->assembleRegion();
      pool->checkStop();
      t->scoreReads(hmm, pool, givenOnly);
      if (t->stretchesPosted) engine->accumulateInactive(*t);
    });
  }
  // From here the queue owns the task. One without a job is assembled and scored when it is
  // completed.
  tasks.push(task.release());
}

bool Haplotyper::Engine::postsJobs() const {
  return assemble_qlen != 0 && RegionTaskQueueBase::pooled(ctx->pool);
}

// The window shrinks to what was read: [900, 1100) on a contig ending at 1050 gives 150 bases and
// an end of 1050. On failure `start` and `end` keep their old values.
bool fetchRefWindow(FastaReader& reference, const Interval& iv, std::vector<char>& window, uint32_t& start,
                    uint32_t& end) {
  window.resize(iv.end > iv.start ? iv.end - iv.start : 0);
  const int n = window.empty() ? 0 : reference.fetch(iv.contig, iv.start, iv.end, window.data());
  if (n <= 0) {
    window.clear();
    return false;
  }
  window.resize(static_cast<size_t>(n));
  start = iv.start;
  end = iv.start + static_cast<uint32_t>(n);
  return true;
}

bool Haplotyper::Engine::fetchRegion(const Interval& iv, std::list<Read*>& reads) {
  {
    PROFILE_SCOPE("fetch_ref");
    if (!fetchRefWindow(*ctx->reference, iv, refWindow, refWindowStart, refWindowEnd)) return false;
  }
  PROFILE_SCOPE("fetch_region");
  // Reads are sought only up to where the reference bases end, not to the end of the interval.
  ctx->readCache->getReads(iv.start, refWindowEnd, kReadExclusion, reads);
  reads.remove_if([this](const Read* r) { return r->mapq < min_map_qual; });
  // A read decodes its bases and finds its indel-quality tags on first use. Regions overlap and
  // their pool jobs share reads, so that first use happens here, on the walker, and the jobs
  // only ever read.
  for (const Read* r : reads) {
    r->bases();
    r->insertionQuals();
    r->deletionQuals();
  }
  return true;
}

// Runs on the walker, in genome order: first the blocks of the gap before the region, then the
// region itself, so records come out sorted.
void Haplotyper::Engine::calcRegionTask(AssemblyTask* task) {
  // State 0 means no job has assembled the task, so it is done now. Anything but 1 afterwards,
  // such as a task completed twice, is a logic error.
  if (task->state == 0) task->assembleRegion();
  if (task->state != 1) throw std::logic_error("task->state == 1");
  task->state = 2;
  const Shard& shard = ctx->shard;
  if (task->stretchesPosted) {
    for (const InactiveStretch& s : task->stretches) emitInactive(s);
  } else if (emitMode == kEmitGVCF && task->inactive.start < task->inactive.end) {
    std::vector<Interval> gaps;
    // Gaps are cut at the region list like active regions are, so no block is written for bases
    // outside it.
    splitRegionAtIntervals(shard.regionIndex, shard.region, task->inactive, gaps);
    if (task->uncovered) {
      calcUncovered(gaps);
    } else {
      for (const Interval& gap : gaps) calcInactive(gap.start, gap.end);
    }
  }
  const Interval& region = task->region;
  if (region.start >= region.end) return;
  // Tasks were fetched ahead of this point, so the engine's window holds other bases by now. The
  // task's own are put back because the calling code and flush() read them from the engine.
  refWindow = std::move(task->refBases);
  refWindowStart = task->padded.start;
  refWindowEnd = task->padded.end;
  bool hasReference = false;
  for (const Haplotype* h : task->haplotypes) hasReference = hasReference || h->isReference;
  // Without a reference haplotype the region cannot be called: variant mode then emits nothing,
  // and gVCF mode covers it with reference blocks.
  if (hasReference) {
    task->scoreReads(pairHMM, ctx->pool, given != nullptr);
    fetchDbsnpRecords(task->callable.start, task->callable.end);
    calcRegion(region, task->callable, task->window, task->haplotypes, task->taskClips, task->reads, task->varMap,
               task->scores);
    return;
  }
  if (emitMode != kEmitGVCF) return;
  PROFILE_SCOPE("calc_inactive");
  const uint32_t n = region.end - region.start;
  resetRefModelBuffers(n);
  accumulateReferenceConfidence(region.start, region.end, region.start, task->padded.end, task->taskClips);
  if (refWindow.size() < region.end - refWindowStart) return;  // the reference had no bases there
  // The rows are ploidy + 1 wide, the genotype count for two alleles: three values per position
  // for a diploid sample.
  addReferenceBlock(region.start, region.end, refWindow.data() + (region.start - refWindowStart),
                    reinterpret_cast<const int*>(buffers.depth.data()), buffers.row(0, 0, ploidy + 1), ploidy);
}

// While records are held, a leading reference block passes straight through, but once anything is
// waiting, blocks queue behind it to keep the output in order.
void Haplotyper::Engine::flush(VariantContext& r) {
  if (!holdRecords) {
    VariantCallAlgo::Engine::flush(r);
    return;
  }
  const bool block = !r.alts.empty() && r.alts[0] == nonRefAllele;
  if (block && heldRecords.empty()) {
    VariantCallAlgo::Engine::flush(r);
    return;
  }
  heldRecords.push_back(r);
  if (block && r.pos >= refWindowStart && r.pos < refWindowStart + refWindow.size()) {
    VariantContext& held = heldRecords.back();
    // The held copy's REF points into refWindow, so held records have to be written before that
    // buffer is replaced.
    held.ref = Allele(refWindow.data() + (r.pos - refWindowStart), 1);
  }
}
