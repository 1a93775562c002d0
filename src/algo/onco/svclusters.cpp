/*
 * Groups read pairs that start close together and have mates close together, and turns the groups
 * that breakpoints support into breakend and insertion records. Contigs are cut into chunks that
 * can run on pool threads; each chunk is clustered window by window and settles the clusters that
 * lie well inside it. Those near an edge go back to the calling thread, which joins them across
 * chunks and settles them there. Writing comes last, on one thread and in map order, because each
 * accepted call uses up breakpoints and reads that later calls could have taken.
 */
#include "algo/onco/svclusters.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "algo/onco/svphases.h"
#include "algo/onco/svscoring.h"
#include "algo/onco/svtranslocation.h"
#include "driver/threadcoop.h"
#include "readdata/bamhandle.h"
#include "readdata/read.h"

// Called by whichever thread runs the chunk, before any evidence is read, and possibly by several
// at once. It is read without a lock, so it must be set before the search starts.
void (*svClusterChunkHook)(const char* contig, uint32_t start) = nullptr;

namespace {

// Callers pass the result to upper_bound, so the bound itself is excluded: x = 1000 with w = 300
// gives 700, and the search begins at key 701.
uint32_t lowerKey(int64_t x, int64_t w) { return static_cast<uint32_t>(std::max<int64_t>(x - w, 0)); }

// start1 is left alone because the cluster is stored under it. start2 may sink below the key it
// was filed under, so key and field can differ. Type 2 has no mate region to widen.
void joinCluster(PairCluster& into, int type, const PairCluster& c) {
  into.end1 = std::max(into.end1, c.end1);
  into.count1 += c.count1;
  if (type != 2) {
    into.start2 = std::min(into.start2, c.start2);
    into.end2 = std::max(into.end2, c.end2);
    into.count2 += c.count2;
  }
}

// Files a cluster under its own keys; one that lands on an occupied slot joins its occupant.
void fileCluster(ClusterSlots& map, int type, const PairCluster& c) {
  // Insertion clusters have no mate position, so all with the same start1 share one slot and are
  // joined there.
  const int32_t chrom2 = type == 2 ? kInsertionChrom2 : c.chrom2;
  const uint32_t start2 = type == 2 ? 0 : c.start2;
  auto& slot = map[c.start1][chrom2];
  auto found = slot.find(start2);
  if (found == slot.end())
    slot.emplace(start2, c);
  else
    joinCluster(found->second, type, c);
}

}  // namespace

// Takes the first cluster in key order that fits, not the nearest. With w = 300 and x = 1000 it
// looks at starts 701 to 1299. The pointer stays good while other clusters are added, since map
// nodes do not move.
PairCluster* findPairCluster(ClusterSlots& map, int64_t x, int32_t m, int64_t y, int64_t w) {
  for (auto it = map.upper_bound(lowerKey(x, w)); it != map.end() && it->first < x + w; ++it) {
    auto mate = it->second.find(m);
    if (mate == it->second.end()) continue;
    // The first key above the lower bound settles the matter: if it is already too far away, so
    // are all the keys after it.
    auto c = mate->second.upper_bound(lowerKey(y, w));
    if (c != mate->second.end() && c->first < y + w) return &c->second;
  }
  return nullptr;
}

PairCluster* findInsertionCluster(ClusterSlots& map, int64_t x, int64_t w) {
  auto it = map.upper_bound(lowerKey(x, w));
  if (it == map.end()) return nullptr;
  for (auto& [chrom2, byStart2] : it->second)
    for (auto& [start2, c] : byStart2) return &c;
  return nullptr;
}

// The outcome depends on the order of arrival, because a cluster keeps the start of its first
// member. For pair clusters with w = 500, starts 1000, 1400, 1800 give two clusters, as 1800 is
// too far from 1000. If 1400 came first, all three would join.
void mergeCluster(ClusterSlots& target, int type, const PairCluster& c, int64_t w) {
  PairCluster* found =
      type == 2 ? findInsertionCluster(target, c.start1, w) : findPairCluster(target, c.start1, c.chrom2, c.start2, w);
  if (found)
    joinCluster(*found, type, c);
  else
    fileCluster(target, type, c);
}

void mergeWindowClusters(ClusterMap& target, const ClusterMap& source, int64_t w) {
  for (int t = 0; t < 3; ++t)
    for (int o = 0; o < 2; ++o)
      for (const auto& [start1, byChrom2] : source.slots[t][o])
        for (const auto& [chrom2, byStart2] : byChrom2)
          for (const auto& [start2, c] : byStart2) mergeCluster(target.slots[t][o], t, c, w);
}

// Compares the partner's end with this cluster's start: for start1 = 5000 and d = 100, an end from
// 4900 to 5100 fits. The first match in key order wins, and the partner stays available to other
// clusters. Without a match, c is unchanged.
bool findInsertionPartner(const ClusterSlots& partners, PairCluster& c, int64_t d) {
  const int64_t lo = std::max<int64_t>(static_cast<int64_t>(c.start1) - d, 0), hi = static_cast<int64_t>(c.start1) + d;
  for (const auto& [start1, byChrom2] : partners)
    for (const auto& [chrom2, byStart2] : byChrom2)
      for (const auto& [start2, p] : byStart2)
        if (lo <= p.end1 && p.end1 <= hi) {
          c.start2 = p.start1;
          c.end2 = p.end1;
          c.count2 = p.count1;
          return true;
        }
  return false;
}

void clusterPairsInWindow(const PairEvidence& ev, int32_t c, uint32_t ws, uint32_t we, int64_t w, ClusterMap& out) {
  std::vector<const VCFCache::Record*> records;
  MateLines grouped;
  const std::vector<const Read*>& reads = loadPairWindow(ev, ws, we, records, grouped);
  for (const Read* r : reads) {
    EvidenceRead e;
    if (!classifyEvidencePair(r, ws, ws, we, ev, 4, -1, grouped, e) || e.sample == 0) continue;
    // Class and strand index the slots array directly, so values outside 0 to 2 and 0 to 1 must
    // not get past this line.
    if (e.pairClass < 0 || e.pairClass > 2 || e.strand < 0 || e.strand > 1) continue;
    ClusterSlots& slots = out.slots[e.pairClass][e.strand];
    if (e.pairClass == 2) {
      if (PairCluster* found = findInsertionCluster(slots, e.pos, w)) {
        found->end1 = std::max(found->end1, e.end);
        ++found->count1;
        continue;
      }
      PairCluster n;
      n.chrom1 = c;
      n.chrom2 = kInsertionChrom2;
      n.start1 = e.pos;
      n.end1 = e.end;
      // A placeholder until findInsertionPartner supplies the second region.
      n.start2 = n.end2 = kNoMatePosition;
      fileCluster(slots, 2, n);
      continue;
    }
    if (PairCluster* found = findPairCluster(slots, e.pos, e.mateContig, e.matePos, w)) {
      found->end1 = std::max(found->end1, e.end);
      // The field moves but the key does not, so later look-ups still measure the mate distance
      // from the first mate filed.
      found->start2 = std::min(found->start2, e.matePos);
      found->end2 = std::max(found->end2, e.mateEnd);
      ++found->count1;
      ++found->count2;
      continue;
    }
    PairCluster n;
    n.chrom1 = c;
    n.chrom2 = e.mateContig;
    n.start1 = e.pos;
    n.end1 = e.end;
    n.start2 = e.matePos;
    n.end2 = e.mateEnd;
    fileCluster(slots, e.pairClass, n);
  }
}

namespace {

struct ChunkJob {
  int32_t contig;
  uint32_t start, end;
};

// What one chunk hands back: finished calls, and the clusters near its edges that cannot be judged
// alone. Each job writes only to its own result, so no lock is needed.
struct ChunkResult {
  ClusterMap leftover;
  std::vector<BNDPair> pairs;
  std::vector<InsertionEnd> insertions;
};

// Each pool thread's own evidence reader over its own clone of the evidence BAM, kept for the
// thread's later chunks and released with the call.
class ThreadEvidenceReaders {
 public:
  explicit ThreadEvidenceReaders(BAMHandle* source) : source_(source) {}
  SVEvidenceReads* get() {
    // The lock also covers the cloning, since all threads clone the same source handle. The reader
    // itself is used outside the lock, which works because it is handed only to the thread it was
    // made for.
    std::lock_guard<std::mutex> guard(lock_);
    Entry& e = byThread_[std::this_thread::get_id()];
    if (!e.cache) {
      e.handle = source_->clone();
      if (!e.handle) throw std::runtime_error("Failed to clone structural-variant evidence " + source_->path);
      e.cache = std::make_unique<SVEvidenceReads>(e.handle.get());
    }
    return e.cache.get();
  }

 private:
  struct Entry {
    // Declared before the reader that holds a raw pointer to it, so that it is destroyed after
    // that reader.
    std::unique_ptr<BAMHandle> handle;
    std::unique_ptr<SVEvidenceReads> cache;
  };
  BAMHandle* source_;
  std::mutex lock_;
  std::map<std::thread::id, Entry> byThread_;
};

// c must be a real contig index. The second contig of an insertion cluster is a marker and must
// not be passed here.
const char* nameOf(const ClusterInputs& in, int32_t c) { return (*in.contigs)[static_cast<size_t>(c)].name; }

void settleChunk(const ClusterInputs& in, const ClusterSettings& s, const ChunkJob& job, ClusterMap& chunk,
                 ChunkResult& out) {
  const int64_t w = s.window;
  // Whether a start is so far from both edges that a neighbouring chunk cannot add to its cluster.
  // For a chunk from 10000 to 20000 and m = 500, the starts 10499 to 19500 are interior.
  auto interior = [&](int64_t start, int64_t m) {
    return static_cast<int64_t>(job.start) - 1 + m <= start && start <= static_cast<int64_t>(job.end) - m;
  };
  for (int t = 0; t < 3; ++t) {
    // Types that were not asked for are dropped here and do not reach the leftovers either.
    if (!(t < 2 ? s.fus : s.settleInsertions)) {
      chunk.slots[t][0].clear();
      chunk.slots[t][1].clear();
      continue;
    }
    for (int o = 0; o < 2; ++o) {
      ClusterSlots& slots = chunk.slots[t][o];
      // Orientation 1 of type 2 holds the partners. Their margin is wider because an insertion
      // cluster left over at the edge may need a partner lying up to partnerDistance further
      // inside. Orientation 0 is settled first, while all partners of the chunk are still in
      // place.
      const int64_t m = t == 2 && o == 1 ? w + s.partnerDistance : w;
      for (auto it = slots.begin(); it != slots.end();) {
        if (!interior(it->first, m)) {
          out.leftover.slots[t][o][it->first] = std::move(it->second);
          it = slots.erase(it);
          continue;
        }
        if (t == 2 && o == 1) {
          // Partners of the orientation-0 clusters; they make no call of their own.
          ++it;
          continue;
        }
        bool keep = false;
        for (auto& [chrom2, byStart2] : it->second)
          for (auto& [start2, c] : byStart2) {
            if (t < 2) {
              // An interior cluster with too few pairs is given up for good, since no other chunk
              // can add to it.
              if (c.count1 >= s.minPairSupport)
                matchPairCluster(c, o, t, *in.groups, nameOf(in, c.chrom1), nameOf(in, c.chrom2), *in.points, s.match,
                                 out.pairs);
            } else if (c.count1 >= s.minPairSupport && findInsertionPartner(chunk.slots[2][1], c, s.partnerDistance)) {
              // A partner near the edge may still grow, so the insertion cluster waits as well.
              // This is tested before count2, so a partner that is too weak so far gets its chance
              // after the join.
              if (!interior(c.start2, w))
                keep = true;
              else if (c.count2 >= s.minPairSupport)
                matchInsertionCluster(c, *in.groups, nameOf(in, c.chrom1), *in.points, s.match, out.insertions);
            }
          }
        if (keep) out.leftover.slots[t][o][it->first] = std::move(it->second);
        it = slots.erase(it);
      }
    }
  }
}

void clusterPairsInChunk(const ClusterInputs& in, const ClusterSettings& s, const ChunkJob& job, SVEvidenceReads* cache,
                         ChunkResult& out) {
  const char* name = nameOf(in, job.contig);
  if (svClusterChunkHook) svClusterChunkHook(name, job.start);
  // A private copy, so that choosing a contig here does not disturb other chunks working at the
  // same time.
  VCFCache mates(*in.mates);
  mates.setContig(name);
  if (!cache->setContig(name)) return;
  PairEvidence ev{&mates, cache, in.contigs, in.usedReads, in.ranks, in.matePath};
  ClusterMap chunk;
  // A 64-bit counter, because the step past the last window could wrap around in 32 bits and the
  // loop would not end.
  for (uint64_t ws = job.start; ws < job.end; ws += s.windowStep) {
    ClusterMap window;
    clusterPairsInWindow(ev, job.contig, static_cast<uint32_t>(ws),
                         static_cast<uint32_t>(std::min<uint64_t>(ws + s.windowStep, UINT32_MAX)), s.window, window);
    // Joins clusters that a window border cut apart, using the same reach as within a window.
    mergeWindowClusters(chunk, window, s.window);
  }
  settleChunk(in, s, job, chunk, out);
}

void appendPairs(ClusterCalls& calls, const std::string& contig, std::vector<BNDPair>& pairs) {
  // The key sets the order of writing, and thereby which call gets a breakpoint that two of them
  // want. Equal positions keep the order in which they were appended.
  for (BNDPair& p : pairs) calls.pairs[contig][p.first.point->pos].push_back(std::move(p));
  pairs.clear();
}

void appendInsertions(ClusterCalls& calls, const std::string& contig, std::vector<InsertionEnd>& ends) {
  for (InsertionEnd& e : ends) calls.insertions[contig][static_cast<uint32_t>(e.position)].push_back(std::move(e));
  ends.clear();
}

}  // namespace

ClusterCalls findClusterCalls(const ClusterInputs& in, const ClusterSettings& s) {
  std::vector<ChunkJob> jobs;
  for (size_t c = 0; c < in.contigs->size(); ++c) {
    const Contig& contig = (*in.contigs)[c];
    if (s.debug) fprintf(stderr, "\rCluster %s        ", contig.name);
    for (uint64_t cs = contig.start; cs < contig.length; cs += s.chunkSize)
      jobs.push_back({static_cast<int32_t>(c), static_cast<uint32_t>(cs),
                      static_cast<uint32_t>(std::min<uint64_t>(cs + s.chunkSize, UINT32_MAX))});
  }
  // One result slot per chunk, joined in chunk order, so nothing depends on the schedule.
  std::vector<ChunkResult> results(jobs.size());
  {
    // This block ends the life of the readers and futures before the results are joined. The
    // queued jobs refer to runJob and caches by reference, so none may still be running when it is
    // left.
    ThreadEvidenceReaders caches(in.evidenceBam);
    std::vector<std::future<void>> futures;
    auto runJob = [&](size_t j) { clusterPairsInChunk(in, s, jobs[j], caches.get(), results[j]); };
    try {
      for (size_t j = 0; j < jobs.size(); ++j) {
        if (in.pool)
          futures.push_back(in.pool->submit([&runJob, j] { runJob(j); }));
        else
          runJob(j);
      }
    } catch (...) {
      // Jobs already queued must finish before the locals they use disappear. Their own errors are
      // swallowed here so that the first one is what the caller sees.
      try {
        waitForJobs(in.pool, futures);
      } catch (...) {
      }
      throw;
    }
    waitForJobs(in.pool, futures);
  }
  if (s.debug) fprintf(stderr, "\r%37s\r", "");

  ClusterCalls calls;
  ContigClusterMap shared;
  for (size_t j = 0; j < jobs.size(); ++j) {
    const std::string name = nameOf(in, jobs[j].contig);
    appendPairs(calls, name, results[j].pairs);
    appendInsertions(calls, name, results[j].insertions);
    // Filing joins only clusters with identical keys. Those that are merely close together are
    // merged in the next step.
    for (int t = 0; t < 3; ++t)
      for (int o = 0; o < 2; ++o)
        for (auto& [start1, entry] : results[j].leftover.slots[t][o])
          for (auto& [chrom2, byStart2] : entry)
            for (auto& [start2, c] : byStart2) fileCluster(shared.slots[t][o][jobs[j].contig], t, c);
  }
  results.clear();

  // Clusters cut apart at chunk edges join here.
  for (int t = 0; t < 3; ++t)
    for (int o = 0; o < 2; ++o)
      for (auto& [chrom1, slots] : shared.slots[t][o]) {
        // A new map is needed, since a cluster looked up in the map it already sits in would find
        // itself.
        ClusterSlots fresh;
        for (const auto& [start1, entry] : slots)
          for (const auto& [chrom2, byStart2] : entry)
            for (const auto& [start2, c] : byStart2) mergeCluster(fresh, t, c, s.window);
        slots = std::move(fresh);
      }

  std::vector<BNDPair> pairs;
  std::vector<InsertionEnd> insertions;
  // All chunks have contributed by now, so the edge test is gone and too few pairs is final.
  if (s.fus)
    for (int t = 0; t < 2; ++t)
      for (int o = 0; o < 2; ++o)
        for (auto& [chrom1, slots] : shared.slots[t][o]) {
          for (auto& [start1, entry] : slots)
            for (auto& [chrom2, byStart2] : entry)
              for (auto& [start2, c] : byStart2)
                if (c.count1 >= s.minPairSupport)
                  matchPairCluster(c, o, t, *in.groups, nameOf(in, chrom1), nameOf(in, c.chrom2), *in.points, s.match,
                                   pairs);
          appendPairs(calls, nameOf(in, chrom1), pairs);
        }
  if (s.settleInsertions)
    for (auto& [chrom1, partners] : shared.slots[2][1]) {
      auto sites = shared.slots[2][0].find(chrom1);
      if (sites == shared.slots[2][0].end()) continue;
      // The partner search has to precede the count2 test, because it is what fills count2.
      for (auto& [start1, entry] : sites->second)
        for (auto& [chrom2, byStart2] : entry)
          for (auto& [start2, c] : byStart2)
            if (c.count1 >= s.minPairSupport && findInsertionPartner(partners, c, s.partnerDistance) &&
                c.count2 >= s.minPairSupport)
              matchInsertionCluster(c, *in.groups, nameOf(in, chrom1), *in.points, s.match, insertions);
      appendInsertions(calls, nameOf(in, chrom1), insertions);
    }
  return calls;
}

void writeClusterCalls(const PairEvidence& ev, ClusterCalls& calls, PMUGroups& groups, UsedReadMap& used,
                       const ClusterSettings& s, const SVScoreModel& m, SVVcfWriter& vcf, int32_t& insertionCount) {
  for (auto& [contig, byPos] : calls.pairs)
    for (auto& [pos, list] : byPos)
      for (BNDPair& pair : list) {
        BNDIndex& A = pair.first;
        BNDIndex& B = pair.second;
        PointMu& pA = *A.point;
        PointMu& pB = *B.point;
        // Checked again at this point because an earlier call in these loops may have consumed
        // either breakpoint since the match was made.
        if (!isPointAlive(pA, groups) || !isPointAlive(pB, groups)) continue;
        const bool far = isFarBreakendPair(A, B, pA.pos, pB.pos, s.maxIsize, s.minIsize, s.match.isizeMargin);
        PairNames names;
        // The 1 for equal sides and 0 for opposite ones are the same types that matchPairCluster
        // uses to choose its sides.
        collectBreakendSupport(ev, pA.side == pB.side ? 1 : 0, pA.side, pB.side, A.contig, B.contig, A.position,
                               B.position, names, s.windowStep, s.extraReach);
        // Missing pairs in names[1] rule out a call only when the ends are far apart. Closer ends
        // go on with the split-read match alone.
        if (far && names.names[1].empty()) continue;
        // Points and reads are spent before the score is known, so a low score does not release
        // them for a later call.
        consumePoint(pA, groups);
        consumePoint(pB, groups);
        markReadsUsed(names.names[1], used);
        const double score = breakendPairScore(m, A, B, names.names[0].size(), names.names[1].size(), -1, true);
        writeBreakendRecords(vcf, A, B, score, s.threshold);
      }
  for (auto& [contig, byPos] : calls.insertions)
    for (auto& [pos, list] : byPos)
      for (InsertionEnd& e : list) {
        PointMu& pL = *e.point;
        PointMu& pR = *e.point2;
        if (!isPointAlive(pL, groups) || !isPointAlive(pR, groups)) continue;
        PairNames left, right;
        collectUnmappedMateSupport(ev, pL.side, e.contig, e.position, left, s.windowStep, s.extraReach);
        collectUnmappedMateSupport(ev, pR.side, e.contig, e.position, right, s.windowStep, s.extraReach);
        // One name of sample 0 over both sides together is tolerated: 1 and 0 pass, 1 and 1 do
        // not.
        if (left.names[0].size() + right.names[0].size() > 1) continue;
        if (left.names[1].size() < static_cast<size_t>(std::max(s.minReadSupport, 0)) ||
            right.names[1].size() < static_cast<size_t>(std::max(s.minReadSupport, 0)))
          continue;
        // Consumed only after all tests have passed, so a rejected insertion leaves its
        // breakpoints for later calls and for the re-alignment.
        consumePoint(pL, groups);
        consumePoint(pR, groups);
        markReadsUsed(left.names[1], used);
        markReadsUsed(right.names[1], used);
        const double score = insertionScore(m, pL, pR, left.names[0].size(), right.names[0].size(),
                                            left.names[1].size(), right.names[1].size());
        writeInsertionRecord(vcf, e.contig, e.position, pL, pR, insertionCount, score, s.threshold);
      }
}

void clusterReadPairs(SVRun& run) {
  const SVSettings& st = run.settings;
  ClusterSettings s;
  s.fus = (st.typeMask & kSVFus) != 0;
  // The pair and point support come from the automatic thresholds, so runPipeline must have set
  // them before this phase.
  s.minPairSupport = static_cast<uint32_t>(std::max(run.clusterPairSupport, 0));
  s.minIsize = st.min_isize;
  s.maxIsize = st.max_isize;
  // The setting is used twice: here as the least number of read pairs on each side of an insertion
  // when it is written, and in s.match as the split-read count that each breakpoint must exceed.
  s.minReadSupport = st.MinReadSupport;
  s.debug = run.debug;
  s.match.isizeMargin = st.isize_margin;
  s.match.minSVSize = st.MinSVSize;
  s.match.maxSVSize = st.MaxSVSize;
  s.match.minMatchedLen = st.MinSVMatchedLen;
  s.match.minPointSupport = run.clusterPointSupport;
  s.match.minReadSupport = st.MinReadSupport;
  ClusterInputs in;
  in.pool = run.pool;
  in.evidenceBam = run.evidenceBam.get();
  in.mates = run.mates.get();
  in.matePath = &run.matePath;
  in.contigs = &run.contigs;
  in.usedReads = &run.usedReads;
  in.ranks = &run.contigRanks;
  in.points = &run.points;
  in.groups = &run.groups;
  // The whole search ends before anything is written, so reads marked as used by this phase cannot
  // change which clusters form.
  ClusterCalls calls = findClusterCalls(in, s);
  writeClusterCalls(runPairEvidence(run), calls, run.groups, run.usedReads, s, run.scoreModel, *run.vcf,
                    run.insertionCount);
}
