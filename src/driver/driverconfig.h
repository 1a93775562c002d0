// The driver's options and run state, alive for the whole of one run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/optionparser.h"
#include "readdata/intervallist.h"

class BAMHandle;
class FastaReader;
class QualCalTable;

struct DriverConfig {
  std::string referencePath;
  std::vector<std::string> inputPaths;
  std::vector<std::string> qualCalPaths;
  std::vector<std::string> readFilters;
  int32_t mode = -1;  // -1 until an option or the inputs decide it
  uint32_t shardSize = 1000000;
  uint32_t stepSize = 1000;
  bool shardSizeSet = false;  // by --shard_param
  int32_t shardGroupRefLen = -1;
  int32_t shardGroupChrNum = 10;
  int32_t intraGroupStealPolicy = 1;  // last
  int32_t interGroupStealPolicy = 2;  // random
  // --interval and --shard are read once the contig dictionary is known (a contig name may
  // hold ':' or ',').
  std::unique_ptr<std::string> intervalText;   // the --interval (given at most once)
  std::vector<std::string> shardTexts;         // every --shard
  std::unique_ptr<IntervalList> intervalList;  // the last --interval, read
  IntervalMap intervalsByContig;               // from the interval list, padded and merged
  IntervalMap shardRegions;                    // every --shard
  int32_t intervalPadding = 0;
  int32_t threadCount = 0;
  int32_t schedulerCapacity = 1000000;
  int64_t schedulerMemoryCapacity = 6442450944LL;
  int32_t debugLevel = 0;
  int32_t skipNoCoor = 0;
  FastaReader* reference = nullptr;         // owned by the run
  std::vector<BAMHandle*> inputs;           // owned by the run
  std::vector<QualCalTable*> qualCalTables; // owned by the run
  std::vector<int> qualCalIndelFlags;       // one per table
  std::map<std::string, std::string> cramReadOptions;
  std::string commandLine;
};

// The driver's option table, ended by a row with a null name; partoptions says what a part's
// record holds of each row.
extern const OptionDesc kDriverOptions[];

// The progress switch read by the walkers (--progress).
extern int32_t progress;

// The whole life of one driver process; returns the exit status.
int driverMain(int argc, char** argv);
