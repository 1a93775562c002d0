// Translocation partner search: pairs of split-read breakpoints whose reads, turned so that the
// clipped part stands on the same side, spell one sequence across both junctions. One search
// job per breakpoint on the pool.
#pragma once

#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/onco/svbreakends.h"

struct TranslocationSearch {
  const PointMap* points = nullptr;
  const PMUGroups* groups = nullptr;
  int32_t minReadSupport = 3;
  int32_t minMatchedLen = 40;  // MinSVMatchedLen
  int32_t k = 40;              // junction k-mer length
  int32_t minSVSize = 150;
  int64_t maxDistance = 2147483647;  // on one contig
  int32_t minFlank = 20;
  int32_t maxShift = 10;
};

// Joined sequences and the junction k-mer of every point, in map order; marks the points that
// may not serve as partners.
void prepareJunctionKmers(PointMap& points, int32_t minMatchedLen, int32_t minReadSupport);

// Every k-mer of a sequence with its offsets, rightmost first.
using KmerIndex = std::unordered_map<std::string, std::vector<int32_t>>;
KmerIndex buildKmerIndex(const std::string& seq, int32_t k);

// Whether Q pairs with P (searching point P on contigP, with its k-mer index and sequence);
// fills both ends.
bool testTranslocationPair(const KmerIndex& index, const PointMu& p, const PointMu& q, const std::string& contigP,
                           const std::string& contigQ, const std::string& seqP, const TranslocationSearch& s,
                           int32_t minLength, BNDIndex& endA, BNDIndex& endB);

// The bases between the two junctions for a shift, from the matched stretch of seqP that ends
// `matchRight` bases right of the junction at `junction`; empty unless both are positive.
std::string junctionInsertion(const std::string& seqP, int32_t junction, int32_t shift, int64_t matchRight);

// The search of point `index` of `contig`; stores its pair under [contig][index] of `results`.
void findTranslocationPartner(const std::string& contig, uint32_t index, const TranslocationSearch& s,
                              BreakendPairMap& results, std::mutex& resultsLock);

// Every point's search, on `pool` when there is one; the results are independent of the schedule.
void searchTranslocationPartners(thread_coop* pool, const TranslocationSearch& s, BreakendPairMap& results,
                                 bool debug);

// Waits for every future in order (running queued jobs meanwhile) and rethrows the first failure
// once all have ended.
void waitForJobs(thread_coop* pool, std::vector<std::future<void>>& futures);
