/*
 * Finds, for each breakpoint with enough reads, one partner whose sequence runs on across both
 * junctions. The preparation step must come first, because the search reads the joined sequences,
 * k-mers and skip marks it stores. Each search indexes the k-mers of its own point, probes them
 * with the single junction k-mer of every later candidate, and extends a hit base by base in both
 * directions. Jobs only read the shared points and groups; the result map is the one thing they
 * write, under a lock.
 */
#include "algo/onco/svtranslocation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "algo/onco/svevidence.h"
#include "driver/threadcoop.h"

void prepareJunctionKmers(PointMap& points, int32_t minMatchedLen, int32_t minReadSupport) {
  // The search must use this same k, or the stored k-mers can never be found in its index.
  const int32_t k = std::max(1, std::min(minMatchedLen, 40)), h = k / 2;
  for (auto& [contig, list] : points)
    for (PointMu& p : list) {
      p.joined = p.side == 'L' ? p.alt + p.ref : p.ref + p.alt;
      p.joinedRc = reverseComplement(p.joined);
      // Clipped part first, anchored part second, junction at |alt|.
      const std::string& selected = p.side == 'R' ? p.joinedRc : p.joined;
      const int64_t length = static_cast<int64_t>(selected.size()), clipped = static_cast<int64_t>(p.alt.size());
      // At least 20 bases are needed on both sides of the junction. As h and k - h are at most 20,
      // the k-mer then always fits: 25 clipped bases with k = 40 give offset 5 and bases 5 to 44.
      if (length < minMatchedLen || clipped < 20 || length < clipped + 20) {
        p.kmerOffset = -1;
        p.skip = true;
        p.junctionKmer.clear();
        continue;
      }
      // Support must exceed the minimum, so a minimum of 3 asks for 4 reads.
      p.skip = p.rct <= static_cast<uint32_t>(std::max(minReadSupport, 0));
      p.kmerOffset = static_cast<int32_t>(clipped) - h;
      p.junctionKmer = selected.substr(p.kmerOffset, k);
    }
}

KmerIndex buildKmerIndex(const std::string& seq, int32_t k) {
  KmerIndex index;
  // A sequence shorter than k makes x negative at once and leaves the index empty.
  for (int64_t x = static_cast<int64_t>(seq.size()) - k; x >= 0; --x)
    index[seq.substr(x, k)].push_back(static_cast<int32_t>(x));
  return index;
}

std::string junctionInsertion(const std::string& seqP, int32_t junction, int32_t shift, int64_t matchRight) {
  if (shift <= 0 || matchRight <= 0) return std::string();
  // With the junction at 60, a shift of 3 and a match reaching 30 bases past it, bases 60 to 62
  // are returned.
  const int64_t n = std::min<int64_t>(shift, matchRight);
  if (junction < 0 || junction + n > static_cast<int64_t>(seqP.size())) return std::string();
  return seqP.substr(junction, n);
}

bool testTranslocationPair(const KmerIndex& index, const PointMu& p, const PointMu& q, const std::string& contigP,
                           const std::string& contigQ, const std::string& seqP, const TranslocationSearch& s,
                           int32_t minLength, BNDIndex& endA, BNDIndex& endB) {
  if (contigP == contigQ) {
    // With a minimum of 150, a distance of 150 is rejected and 151 goes on.
    const int64_t distance = std::llabs(static_cast<int64_t>(p.pos) - q.pos);
    if (distance <= s.minSVSize || distance > s.maxDistance) return false;
  }
  // Q is read clip first and P anchor first, so a true pair shows the same strand in both strings.
  const std::string& seqQ = q.side == 'R' ? q.joinedRc : q.joined;
  minLength = std::max(static_cast<int32_t>(q.alt.size()), minLength);
  if (static_cast<int64_t>(seqQ.size()) < minLength || q.kmerOffset < 0) return false;
  auto found = index.find(q.junctionKmer);
  if (found == index.end()) return false;

  const int64_t k = s.k, h = s.k / 2, refP = static_cast<int64_t>(p.ref.size()), qo = q.kmerOffset;
  const int64_t lengthP = static_cast<int64_t>(seqP.size()), lengthQ = static_cast<int64_t>(seqQ.size());
  for (int32_t x : found->second) {
    // Q's junction sits h bases into its k-mer, so this is its distance from P's junction. With
    // refP = 60 and h = 20, a hit at x = 43 gives 3 inserted bases; a negative value means that
    // the anchored parts overlap.
    const int64_t shift = x + h - refP;
    if (std::llabs(shift) > s.maxShift) continue;
    int64_t r = 0;
    while (x + k + r < lengthP && qo + k + r < lengthQ && seqP[x + k + r] == seqQ[qo + k + r]) ++r;
    // Both flanks are counted from Q's junction, and together they span the whole matched stretch.
    const int64_t rightFlank = r + k - h;
    if (rightFlank < s.minFlank) continue;
    int64_t l = 0;
    const int64_t maxLeft = std::min<int64_t>(x, qo);
    while (l < maxLeft && seqP[x - 1 - l] == seqQ[qo - 1 - l]) ++l;
    const int64_t leftFlank = l + h;
    if (leftFlank < s.minFlank) continue;
    const int64_t total = leftFlank + rightFlank;
    if (total < minLength) continue;

    int64_t posP = static_cast<int64_t>(p.pos) - (p.side == 'R'), posQ = static_cast<int64_t>(q.pos) - (q.side == 'R');
    // Overlapping bases are left to Q, so P's end retreats into its own anchored part: for a shift
    // of -2, an R point at 1000 ends at 997 and an L point at 1002.
    if (shift < 0) posP += p.side == 'R' ? shift : -shift;
    const int64_t start = x - l;
    std::string inserted = junctionInsertion(seqP, static_cast<int32_t>(refP), static_cast<int32_t>(shift),
                                             start + total - refP);
    // Inserted bases are turned back to each contig's own direction. The ends point into the lists
    // of the point map, so those lists must not be resized while the pairs are in use.
    endA = {contigP, p.side == 'L' ? reverseComplement(inserted) : inserted, const_cast<PointMu*>(&p),
            static_cast<int32_t>(posP), static_cast<int32_t>(leftFlank), static_cast<int32_t>(shift), 0};
    endB = {contigQ, q.side == 'R' ? reverseComplement(inserted) : inserted, const_cast<PointMu*>(&q),
            static_cast<int32_t>(posQ), static_cast<int32_t>(rightFlank), static_cast<int32_t>(shift), 0};
    return true;
  }
  return false;
}

void findTranslocationPartner(const std::string& contig, uint32_t index, const TranslocationSearch& s,
                              BreakendPairMap& results, std::mutex& resultsLock) {
  auto here = s.points->find(contig);
  if (here == s.points->end() || index >= here->second.size()) return;
  const PointMu& p = here->second[index];
  if (!isPointAlive(p, *s.groups) || p.rct <= static_cast<uint32_t>(std::max(s.minReadSupport, 0))) return;
  // Anchored part first, clipped part second, junction at |ref|.
  const std::string& seqP = p.side == 'L' ? p.joinedRc : p.joined;
  if (static_cast<int64_t>(seqP.size()) < s.minMatchedLen) return;
  const KmerIndex kmers = buildKmerIndex(seqP, s.k);
  const int32_t minLength = std::max(static_cast<int32_t>(p.alt.size()), s.minMatchedLen);
  BNDIndex a, b;
  // Contigs before this one are never searched: each pair is examined from its first point.
  for (auto it = here; it != s.points->end(); ++it) {
    const std::vector<PointMu>& list = it->second;
    for (size_t j = it == here ? index + 1 : 0; j < list.size(); ++j) {
      if (list[j].skip) continue;
      if (testTranslocationPair(kmers, p, list[j], contig, it->first, seqP, s, minLength, a, b)) {
        // At most one pair is stored per point, the first in map order, so the schedule cannot
        // change the outcome.
        std::lock_guard<std::mutex> lock(resultsLock);
        results[contig][index].emplace_back(std::move(a), std::move(b));
        return;
      }
    }
  }
}

void waitForJobs(thread_coop* pool, std::vector<std::future<void>>& futures) {
  std::exception_ptr first;
  for (std::future<void>& f : futures) {
    if (!f.valid()) continue;
    if (pool) pool->wait(f);
    try {
      f.get();
    } catch (...) {
      // Waiting goes on after a failure, since the remaining jobs may still use the caller's
      // locals.
      if (!first) first = std::current_exception();
    }
  }
  futures.clear();
  if (first) std::rethrow_exception(first);
}

void searchTranslocationPartners(thread_coop* pool, const TranslocationSearch& s, BreakendPairMap& results,
                                 bool debug) {
  std::mutex lock;
  std::vector<std::future<void>> futures;
  try {
    for (const auto& [contig, list] : *s.points) {
      if (debug) fprintf(stderr, "\r%s    %zu                            ", contig.c_str(), list.size());
      for (uint32_t i = 0; i < list.size(); ++i) {
        // The job can outlive this iteration, so it takes the address of the map's key, which
        // stays valid while the map is unchanged.
        const std::string* name = &contig;
        if (pool)
          futures.push_back(pool->submit(
              [name, i, &s, &results, &lock] { findTranslocationPartner(*name, i, s, results, lock); }));
        else
          findTranslocationPartner(contig, i, s, results, lock);
      }
    }
  } catch (...) {
    // The jobs posted so far still use this frame's state: let them end first.
    try {
      // Job failures are dropped here so that the error that broke the loop is the one rethrown.
      waitForJobs(pool, futures);
    } catch (...) {
    }
    throw;
  }
  waitForJobs(pool, futures);
}
