// Binary part files of recalibration counts: what each run of a sharded traversal writes instead
// of a table text file, and what a merge run reads back and adds up. The layout is native byte
// order without padding: the argument block, the table's dimensions, the read-group count, then
// per read group its cell count (0 when it has no cells), its name and its 32-byte cells; then,
// in files of runs that name their regions, "SHRD" and the run's contig dictionary and regions
// as two length-prefixed texts, followed in files that name their split by its scope and its
// algorithm text, two more such texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/readproc/qualcaltable.h"
#include "readdata/partrecord.h"

class QualCalCounts;

// The shape of a count table as a part file records it.
struct QualCalPartDims {
  int32_t qualitySlots = 0;
  int32_t blockCells[3] = {0, 0, 0};  // cells of the M, I and D blocks
  int32_t quantizerFloor = 0;
  int32_t contextCellsM = 0;   // (4^k + 1) * quality slots
  int32_t contextCellsID = 0;  // the same for I and D
  int32_t lowestCycle = 0;
  int32_t highestCycle = 0;

  static QualCalPartDims of(const QualCalCounts& counts);
  bool operator==(const QualCalPartDims& o) const;
};

// The argument block in its binary form, appended to `out`.
void qualCalWriteArgs(const QualCalArgs& args, std::string* out);
// Every field of two argument blocks alike.
bool qualCalSameArgs(const QualCalArgs& a, const QualCalArgs& b);

// The counts of one part file, or the sum of several. Entries are by read-group index; a read
// group without cells has a null array and, unless another part named it, an empty name.
struct QualCalPart {
  QualCalArgs args;
  QualCalPartDims dims;
  std::vector<std::string> names;
  std::vector<std::unique_ptr<QualCalCell[]>> cells;
  int32_t cellsPerReadGroup = 0;
  bool hasRecord = false;
  partrecord::Record record;  // what the part's run covered, of which split
  // What is wrong with the file as a part (partseal's words: "has no part record", "is changed:
  // ..."); empty when its record's seal matches every byte before the record.
  std::string sealProblem;
};

// Writes `counts` as a part file, replacing any file of that name. Throws std::invalid_argument
// ("Error: failed to open table file <path>") when it cannot be created and std::runtime_error
// when writing or closing it fails.
// With `record`, the file ends with the part's record (its comment line), which a merge checks,
// its body field the seal of every byte before the record.
void writeQualCalPartFile(const QualCalCounts& counts, const std::string& path,
                          const partrecord::Record* record = nullptr);

// Reads a part file that must have been written from a table shaped like `like`: same arguments,
// same dimensions. False, with the cause on standard error, when it cannot be opened, is cut
// short, or describes another kind of table; `out` is then unspecified.
bool readQualCalPartFile(const std::string& path, const QualCalCounts& like, QualCalPart* out);

// Where a table is read whole (-q, a read filter's table, a plot's table): the cause to refuse
// `path` for when it is a part file of a --shard split (partrecord::partAsWholeCause: "is a part
// of a --shard split made by QualCal, not a whole file: ..."); empty for any other file, whose
// reading says what it is.
std::string qualCalPartAsWholeCause(const std::string& path);

// Adds `part` into `sum` read group by read group (arrays `sum` lacks are taken over). An empty
// `sum` becomes `part`. False, with a message naming `path`, when the two name one index
// differently or `part` has another shape; `sum` may then hold some of `part`'s counts.
bool addQualCalPart(QualCalPart* sum, QualCalPart&& part, const std::string& path);

// Moves the read groups of `sum` that have cells into `counts` (which has no read group yet),
// in index order. Read groups without cells write no rows, so leaving them out changes nothing
// that the table text shows.
void moveQualCalPartInto(QualCalPart&& sum, QualCalCounts* counts);

// Adds every cell array of `from` into the slot of the same index of `into`, allocating the
// slots `into` lacks. Both tables must share their arguments.
void addQualCalCounts(QualCalCounts* into, const QualCalCounts& from);
