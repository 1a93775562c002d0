// The input layer of a run: the reference, the read inputs with their read cache, read filters
// and recalibration tables, the run's contig list, and the region and piece lists that the
// scheduler cuts into shards.
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/contig.h"
#include "readdata/intervallist.h"
#include "readdata/partrecord.h"

class BAMHandle;
class FastaReader;
class QualCalTable;
class ReadCache;
struct DriverConfig;

// Thrown to end main with a status once the cause has been printed.
struct DriverExit {
  int status;
};

class RunInputs {
 public:
  RunInputs();
  ~RunInputs();
  RunInputs(const RunInputs&) = delete;
  RunInputs& operator=(const RunInputs&) = delete;

  // Opens the reference and the inputs, builds the read cache and applies the read filters and
  // tables; fills `cfg` and `context` and writes the input sizes to the run log.
  void open(DriverConfig& cfg, AlgoContext& context, std::ostringstream& runLog);
  // Reads --interval and --shard against the reference's contigs (the inputs' without a
  // reference); throws std::invalid_argument for a region that names no contig of it, begins
  // past its end, is malformed or ambiguous. Pads and merges the interval list.
  void readIntervals(DriverConfig& cfg);
  // Fixes the run's contig list against the reference, the inputs and the intervals. Throws
  // std::invalid_argument for reads of another reference: another contig name or length, or,
  // for a CRAM input, another M5 of a contig the run reads.
  void buildContigs(DriverConfig& cfg);
  // The MD5 of each of `of`, contigs of the reference, as @SQ M5 gives it; each computed once
  // per run, by up to `threads` threads.
  std::vector<std::string> referenceMd5s(const std::vector<Contig>& of, int threads);
  // Refuses, naming the input and what it holds, a part given without the rest of its split when
  // the run's regions (the pieces buildPieces would cut, with NO_COOR when `unmapped`) reach
  // past the part's own: the run would find no reads there. Throws std::invalid_argument.
  void refuseReachPastLoneParts(const DriverConfig& cfg, bool unmapped) const;
  // Appends the pseudo-contig of the reads without coordinates.
  void addNoCoor();
  // Builds the regions and pieces; writes the "contig:" line. Returns false for no work at all.
  void buildPieces(DriverConfig& cfg, std::ostringstream& runLog);
  // Deletes everything in the order the teardown needs. Throws std::runtime_error naming the
  // first input whose close failed, here or anywhere before (inputCloseFailure), once everything
  // is deleted.
  void release(DriverConfig& cfg, AlgoContext& context);

  int inputsWithoutReadCount = 0;
  std::vector<Contig> contigs;
  std::map<std::string, int> contigMap;
  std::vector<Interval> regions;
  std::vector<Shard> pieces;
  ReadCache* cache = nullptr;

 private:
  // Refuses a CRAM input whose @SQ M5 of a contig the run reads is not the reference's.
  void checkCramDigests(const DriverConfig& cfg);

  std::unique_ptr<FastaReader> reference_;
  std::vector<std::unique_ptr<BAMHandle>> handles_;
  std::unique_ptr<ReadCache> cache_;
  std::vector<std::unique_ptr<QualCalTable>> tables_;
  std::map<std::string, std::string> md5s_;  // referenceMd5s: contig name -> MD5
  std::vector<partrecord::LonePart> loneParts_;
  bool loneUnsealed_ = false;  // a single input: its seal is not checked yet
};
