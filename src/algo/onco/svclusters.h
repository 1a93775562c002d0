// Read-pair clustering of the structural-variant caller: the tumour's abnormal read pairs are
// clustered per pair class and strand in chunks of the genome on the pool, the clusters near
// chunk edges are joined and settled once all chunks are done, and the clusters that split-read
// breakpoints confirm are written as breakend pairs and insertions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/onco/svbreakends.h"
#include "algo/onco/svclustermatch.h"
#include "algo/onco/svreadpairs.h"

class BAMHandle;
class SVVcfWriter;

// One cluster of read pairs. Type 2 (mate unmapped) clusters have no mate position until an
// insertion partner (the opposite strand's cluster) is found.
struct PairCluster {
  int32_t chrom1 = 0, chrom2 = 0;  // contig indexes; wider than 16 bits, so that no contig is misnamed
  uint32_t start1 = 0;  // the founding read's position; never changed
  uint32_t end1 = 0;
  uint32_t start2 = 0, end2 = 0;
  uint32_t count1 = 1, count2 = 1;
};

constexpr uint32_t kNoMatePosition = 2147483647;
constexpr int32_t kInsertionChrom2 = 65535;

// start1 -> chrom2 -> start2 -> cluster, for one type and orientation.
using ClusterSlots = std::map<uint32_t, std::map<int32_t, std::map<uint32_t, PairCluster>>>;
// [type][orientation].
struct ClusterMap {
  ClusterSlots slots[3][2];
};
// [type][orientation] -> chrom1 -> clusters.
struct ContigClusterMap {
  std::map<int32_t, ClusterSlots> slots[3][2];
};

// The proximity lookups (window w): a cluster whose founder lies strictly within w of x (and,
// for pairs, whose mate start lies strictly within w of y on contig m); null when none.
PairCluster* findPairCluster(ClusterSlots& map, int64_t x, int32_t m, int64_t y, int64_t w);
PairCluster* findInsertionCluster(ClusterSlots& map, int64_t x, int64_t w);
// Folds one cluster of `type` into `target` (joining a near one, else filed under its own keys).
void mergeCluster(ClusterSlots& target, int type, const PairCluster& c, int64_t w);
void mergeWindowClusters(ClusterMap& target, const ClusterMap& source, int64_t w);
// The first orientation-1 cluster whose end lies within d of c's start; c takes its span and count.
bool findInsertionPartner(const ClusterSlots& partners, PairCluster& c, int64_t d);

struct ClusterSettings {
  uint32_t windowStep = 1000;
  int64_t window = 500;
  bool fus = false;
  bool settleInsertions = true;
  uint32_t minPairSupport = 10;
  uint32_t chunkSize = 1000000;
  int64_t partnerDistance = 10;
  int32_t extraReach = 100;
  int32_t minIsize = -500, maxIsize = 1000;
  int32_t minReadSupport = 8;  // MinReadSupport: tumour pairs of each insertion side
  double threshold = 30.0;
  ClusterMatchSettings match;
  bool debug = false;
};

// The tumour reads of one window [ws, we) of contig c, clustered into `out`.
void clusterPairsInWindow(const PairEvidence& ev, int32_t c, uint32_t ws, uint32_t we, int64_t w, ClusterMap& out);

// What clustering found: breakend pairs by contig and first point's position, insertion ends by
// contig and position.
struct ClusterCalls {
  BreakendPairMap pairs;
  InsertionMap insertions;
};

// Everything clusterReadPairs reads.
struct ClusterInputs {
  thread_coop* pool = nullptr;
  BAMHandle* evidenceBam = nullptr;  // cloned for each thread's own read cache
  const VCFCache* mates = nullptr;   // copied for each chunk
  const std::vector<Contig>* contigs = nullptr;
  const UsedReadMap* usedReads = nullptr;
  const std::vector<uint32_t>* ranks = nullptr;
  PointMap* points = nullptr;
  PMUGroups* groups = nullptr;
  const std::string* matePath = nullptr;  // the file of `mates`, for messages
};

// Clusters every contig in chunks (on the pool when there is one), then settles what the chunks
// left near their edges. The order of the result is independent of the schedule; a failing
// chunk ends the call with its exception.
ClusterCalls findClusterCalls(const ClusterInputs& in, const ClusterSettings& s);

// Writes the breakend pairs and then the insertions that read pairs support.
void writeClusterCalls(const PairEvidence& ev, ClusterCalls& calls, PMUGroups& groups, UsedReadMap& used,
                       const ClusterSettings& s, const SVScoreModel& m, SVVcfWriter& vcf, int32_t& insertionCount);

// Test seam: called at the start of every chunk job with its contig and start.
extern void (*svClusterChunkHook)(const char* contig, uint32_t start);
