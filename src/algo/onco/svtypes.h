// The data model of the structural-variant caller: breakpoints and their groups, the junctions
// already called, re-alignment candidates, the settings, and the working set that the phases of
// one run share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/structuralvariants.h"
#include "readdata/contig.h"

class BAMHandle;
class ReadCache;
class VCFCache;
class SVVcfWriter;
class thread_coop;

// Detector bits of the svtype mask.
enum SVTypeBit : uint32_t { kSVDel = 1, kSVInv = 2, kSVDup = 4, kSVFus = 8, kSVAll = 0xffffffffu };

// One split-read breakpoint: one line of the .data evidence file.
struct PointMu {
  uint32_t pos = 0;  // 1-based junction position
  uint32_t end = 0;  // the line's end + 1 (POS + 1 for a .data line)
  char side = 'R';   // 'L': read = clipped + anchored; 'R': read = anchored + clipped
  std::string ref;   // anchored sequence next to the junction
  std::string alt;   // clipped sequence
  uint32_t rct = 0;  // supporting reads
  uint32_t tmapq = 0;  // sum of their mapping qualities
  uint32_t rd = 0;     // depth at the point
  bool alive = true;   // cleared when a detection consumes the point (see isPointAlive)
  bool skip = false;   // may not serve as a translocation partner
  int32_t group = -1;  // index into the group vector; -1 for none
  int32_t kmerOffset = -1;
  std::string joined, joinedRc, junctionKmer;  // translocation search state

  double meanMapq() const { return static_cast<double>(tmapq) / rct; }
};

// The address of a point inside the point map.
struct PointRef {
  std::string contig;
  int32_t index;
};

// Breakpoints whose junction sequences overlap; only ever appended to.
struct PMUGroup {
  bool alive = true;
  std::vector<PointRef> members;
};

// Contig name (byte order) -> its points in file (position) order. The vectors are never
// resized after loading, so pointers into them stay valid for the whole run.
using PointMap = std::map<std::string, std::vector<PointMu>>;
using PMUGroups = std::vector<PMUGroup>;

// A point is alive through its group's flag when it has one, else through its own; consuming
// one member of a group consumes the whole group.
inline bool isPointAlive(const PointMu& p, const PMUGroups& groups) {
  return p.group >= 0 ? groups[p.group].alive : p.alive;
}
inline void consumePoint(PointMu& p, PMUGroups& groups) {
  if (p.group >= 0)
    groups[p.group].alive = false;
  else
    p.alive = false;
}

// A junction already explained by a call.
struct JunctionSeq {
  std::string sequence;
  int32_t junction = 0;
};

// A deletion, duplication or inversion whose low-quality side goes to re-alignment. Lists IS, ID
// (inversions, one or both ends) and DS, DD (deletions/duplications, one or both sides).
struct RealignCandidate {
  std::string seq;      // sequence to re-align, or the left-end sequence (ID, DD)
  std::string contig;
  std::string seq2;     // right-end sequence (ID, DD)
  int32_t support = 0;
  int32_t pos1 = 0, pos2 = 0;
  int32_t junction1 = 0, junction2 = 0;
  int32_t direction = 0;
  double mapq[4] = {0, 0, 0, 0};
  float ratio1 = -1, ratio2 = -1;
  std::vector<float> depth1, depth2;
  char refBase = 'N';
};

// Best re-alignment hit of one remaining breakpoint.
struct RemainingHit {
  std::string rname;
  int32_t pos = 2147483647;
};

// Read names already spent on a call; the read-pair stages skip them.
using FILTEDREADFLAG = int32_t;
using UsedReadMap = std::map<std::string, FILTEDREADFLAG>;

// Breakends of accepted calls: [0] clipped on the left, [1] all others; contig -> position ->
// use count.
struct BreakendUsage {
  std::map<std::string, std::map<uint32_t, int32_t>> used[2];
};

// One clipped linear score term: 0 up to lo, then rising by weight per unit up to hi.
struct ScoreTerm {
  double lo, hi, weight;
  double value(double x) const { return x <= lo ? 0.0 : ((x < hi ? x : hi) - lo) * weight; }
};

// The terms that give breakend pairs and insertions their quality.
struct SVScoreModel {
  enum Term {
    kMapq, kAnchoredLength, kFlankMatch, kNormalPairs, kTumorPairs, kNearUsed, kBreakendDistance, kReadCount,
    kJunctionShift, kInsertionLength, kTerms
  };
  ScoreTerm terms[kTerms] = {
      {6, 40, 11.0 / 34}, {20, 40, 0.1}, {10, 20, 1.4},     {0, 2, -15},     {0, 10, 3.2},
      {-600, 0, 1.0 / 60}, {-1000, -500, 0.02}, {5, 10, 0.2}, {0, 20, -1.5}, {20, 50, 1.0 / 3},
  };
};

// One open per-contig depth file (raw 32-bit little-endian depths, one per position).
struct DepthFile {
  uint32_t positions = 0;  // 0 when the file is missing
  FILE* file = nullptr;
};
// Contig -> depth file, for one pileup name.
using DepthCache = std::map<std::string, DepthFile>;

// The settings of one run, read from SVParams.
struct SVSettings {
  bool synMode = false;
  uint32_t typeMask = kSVFus;
  float minMapq = 6.0f;
  std::string tumorSample;
  std::string normalSample;
  bool hasNormal = false;
  int32_t gaptolinit = 20;
  int32_t MinSVSize = 150;
  int32_t MaxSVSize = 1000000;
  int32_t MinMutLen = 40;
  int32_t MinReadSupport = 8;
  int32_t InitMinMutLen = 70;
  int32_t InitMinReadSupport = 5;
  int32_t MinSVMatchedLen = 40;
  int32_t max_isize = 1000;
  int32_t min_isize = -500;
  int32_t isize_margin = 500;
  int32_t MinReadPairSupport = 10;
  int32_t min_read_support = -1;  // -1: automatic
};

// State of the phases after split-read detection (translocation results, insertion
// candidates, re-alignment hits); owned by the run, defined where those phases live.
struct SVPhaseState;
struct SVPhaseStateDeleter {
  void operator()(SVPhaseState* state) const;
};

// The working set of one run of the caller, created on entry and released on return.
struct SVRun {
  // Inputs.
  thread_coop* pool = nullptr;
  const SVParams* params = nullptr;
  const char* mapCommand = nullptr;
  std::string referencePath, workPrefix;
  std::vector<std::string> pileupNames;
  std::vector<Contig> contigs;
  bool debug = false;
  SVSettings settings;

  // Evidence.
  PointMap points;
  PMUGroups groups;
  uint64_t linesRead = 0;
  // The evidence BAM, opened with its index and its header read. Its header declares no read
  // groups (its records keep the RG tags of their inputs), which a ReadCache refuses, so
  // evidenceReads stays null: the read-pair stages read through the handle's fetch cursor.
  std::unique_ptr<BAMHandle> evidenceBam;
  std::unique_ptr<ReadCache> evidenceReads;
  std::unique_ptr<VCFCache> mates;
  std::string matePath;  // the file `mates` reads, for messages
  std::vector<uint32_t> contigRanks;

  // Read support: min_read_support in force (automatic unless set), and the least pair and
  // breakpoint support of the read-pair clustering.
  int32_t minReadSupport = 3;
  int32_t clusterPairSupport = 10;
  int32_t clusterPointSupport = 2;

  // Results shared between the phases.
  UsedReadMap usedReads;
  std::vector<JunctionSeq> junctions;
  std::vector<RealignCandidate> IS, ID, DS, DD;
  BreakendUsage usage;
  SVScoreModel scoreModel;
  std::vector<DepthCache> depthCaches;  // one per pileup name
  std::unique_ptr<SVPhaseState, SVPhaseStateDeleter> phaseState;

  // The output and its counters.
  SVVcfWriter* vcf = nullptr;
  int32_t svCount = 0;
  int32_t insertionCount = 0;

  SVRun();
  ~SVRun();
  SVRun(const SVRun&) = delete;
  SVRun& operator=(const SVRun&) = delete;
};
