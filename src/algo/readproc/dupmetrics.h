// The duplicate metrics file of Dedup: the full per-library table with the library-size
// estimate (and, for one library, its return-on-investment histogram), or, in sharded runs, the
// partial form of raw counters that a later merge run adds up.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/runoutputs.h"
#include "readdata/partrecord.h"

// Counter name -> count, one map per library index; what duplicate marking counts.
using LibraryCounters = std::map<std::string, int64_t>;

// Estimated number of distinct molecules in a library from the pairs examined (optical
// duplicates already taken off) and the unique pairs among them: solves c / X = 1 - exp(-n / X)
// for X. 0 when no estimate can be made (no duplicates, or no pairs).
int64_t estimateLibrarySize(int64_t pairs, int64_t uniquePairs);

// Writes the partial form when `mode` is the sharded traversal mode, else the full table.
// A library index without a name is written with the empty name. Throws std::runtime_error
// naming `out` when it cannot be opened or written.
// A partial file with `record` carries the part's record as its last line ("#driver_part=...";
// readers that do not know it pass over it as a comment), its body field the seal of every byte
// before that line.
void writeDedupMetrics(const std::vector<LibraryCounters>& totals,
                       const std::vector<std::string>& libraries, const runoutputs::Output& out, int32_t mode,
                       const partrecord::Record* record = nullptr);

// Adds the counters of one partial metrics file into `totals` (grown as needed) and, when
// `libraries` is still empty, takes the file's library names. Throws std::invalid_argument
// "Dedup: cannot open file ..." or "Dedup: cannot read file ..."; on a throw `totals` may hold
// part of the file.
// `record`, when given, gets the file's part record and `hasRecord` whether it has one; a
// complete metrics file, a malformed record or one written by an older build is refused.
// `sealProblem`, when given, gets what is wrong with the file as a part (partseal's words: "has
// no part record", "is incomplete: ..."), or nothing when its body is whole.
void readPartialDedupMetrics(const char* path, std::vector<LibraryCounters>& totals,
                             std::vector<std::string>& libraries, partrecord::Record* record = nullptr,
                             bool* hasRecord = nullptr, std::string* sealProblem = nullptr);
