// Breakend pairs and insertion ends of the structural-variant caller: the records that the
// translocation search, the read-pair clustering and the insertion calls produce, the maps that
// hold them, and the state that the phases after split-read detection share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/svtypes.h"

// One end of a breakend pair.
struct BNDIndex {
  std::string contig;
  std::string insertion;     // bases between the two junctions, oriented for this end
  PointMu* point = nullptr;  // owned by the point map
  int32_t position = 0;
  int32_t flankMatch = 0;    // matched length on this end's side of the junction
  int32_t shift = 0;         // the partner's junction relative to the first end's
  int32_t support = 0;       // tumour read pairs, once evaluated
};
using BNDPair = std::pair<BNDIndex, BNDIndex>;

// An insertion between an 'L' breakpoint and an 'R' breakpoint close together.
struct InsertionEnd {
  std::string contig;
  PointMu* point = nullptr;   // the side not clipped on the right
  PointMu* point2 = nullptr;  // the side clipped on the right
  int32_t position = 0;
  int32_t support1 = 0, support2 = 0;  // tumour read pairs of the L and the R side
  bool rejected = false;               // too few read pairs when first evaluated
};

// Contig name -> key (point index or position) -> entries, walked in key order.
using BreakendPairMap = std::map<std::string, std::map<uint32_t, std::vector<BNDPair>>>;
using InsertionMap = std::map<std::string, std::map<uint32_t, std::vector<InsertionEnd>>>;

class SVEvidenceReads;

struct SVPhaseState {
  BreakendPairMap translocations;   // contig -> searching point's index -> its pair
  InsertionMap insertionCandidates;  // contig -> index of the first point -> candidates
  std::unique_ptr<SVEvidenceReads> evidenceReads;  // the pipeline thread's evidence reader
  ~SVPhaseState();
};

// The phase state of a run, made on first use.
SVPhaseState& phaseState(SVRun& run);

// The clip-side index of the breakend-usage maps: 0 for 'L', 1 for any other side.
inline int usageSide(const PointMu& p) { return p.side == 'L' ? 0 : 1; }
