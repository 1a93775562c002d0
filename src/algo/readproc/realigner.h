// Indel realignment: rewrites the reads of a traversal like ReadWriter, but first realigns reads
// locally around insertions and deletions so that the reads carrying one indel agree on its
// placement.
//
// Along one shard (Realigner::Engine, realignerengine.cpp):
//   begin      widens the window by 3500 bases on each side and resets the output buffer;
//   process    per step: known sites are loaded, RealignTargetFinder::scan (realignertarget.*)
//              turns indel evidence into pending targets; reads before a target go unchanged to
//              RealignMateFixer (realignermatefixer.*); a target whose reads are all loaded is
//              cleaned: its reads are split into movable and fixed ones, consensuses are built
//              from known indels and the reads' own indels and searched (realignerconsensus.*,
//              on the thread pool for large targets), improved reads become AlignedReads
//              (realignerread.*) with a new start and CIGAR, and all the target's reads go to the
//              buffer in coordinate order;
//   last step  everything left is handed on and the buffer flushed into the shard's part;
//   skip       a stretch without reads passes in one call once every read before it is handed
//              on; only the steps that known sites reach are scanned for targets.
// The buffer fixes the mate fields of moved pairs and writes only the records whose final
// position lies in the shard. The margins are realigned by both neighbours from the same reads,
// so they decide alike: a read moved across an edge is written once, by the shard that holds its
// new start, and the mate fields on either side describe the mate's final alignment. The output
// is thus the same wherever shards are cut.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/readproc/readwriter.h"
#include "readdata/intervallist.h"

class VCFCache;

class Realigner : public ReadWriter {
 public:
  class Engine;

  Realigner(AlgoContext* ctx, int argc, char** argv);
  ~Realigner() override;

  Algo::Engine* createEngine(AlgoContext* workerContext) override;

  std::vector<std::string> knownSitePaths;
  std::vector<std::unique_ptr<VCFCache>> knownSites;
  int32_t chunkSize = 10000;
  bool hasIntervals = false;
  IntervalMap targetIntervals;
  bool allFlowBased = true;
  bool someFlowBased = false;
  // Bits of the `dbglevel` environment variable: which debug lines go to standard error.
  int32_t debugMask = 0;
};

// Whether a read-group platform marks flow-based reads, whose indels the realigner leaves alone.
bool isFlowBasedPlatform(const char* platform);
