// What the read cache does to every read it loads: one transform, which applies base quality
// recalibration tables to the reads of the read groups they know.
#pragma once

#include <array>
#include <vector>

class MergedHeader;
class QualCalTable;
class Read;
struct ReadGroupInfo;

class ReadTransform {
 public:
  virtual ~ReadTransform() = default;
  // Transforms one read and returns the read to keep.
  virtual Read* apply(Read* read) = 0;
};

// Decides once per read group which table applies, then rewrites the qualities of each read of
// that group in place. Without tables every read passes unchanged.
class QualTransform : public ReadTransform {
 public:
  explicit QualTransform(MergedHeader* header);

  // Takes the tables (not owned; they must outlive the transform) and one flag per table (bit 0:
  // base qualities only) and assigns a table to every read group of the header. Conflicts are
  // printed on standard error and end in std::invalid_argument("Conflicting QualCal tables").
  // Without `report` nothing is printed: a copy of a header that was already reported on.
  void assignTables(const std::vector<QualCalTable*>& tables, const std::vector<int>& flags, bool report = true);
  // 1 when the read group's reads will get recalibrated insertion and deletion qualities, so
  // that their BAMRead should carry BI and BD tags from the start; else 0 (also for null).
  int needsIndelTags(const ReadGroupInfo* readGroup) const;
  // Recalibrates a BAMRead in place and returns it.
  Read* apply(Read* read) override;

  std::vector<QualCalTable*> tables;            // not owned
  std::vector<int> tableFlags;                  // per table; bit 0: base qualities only
  std::vector<std::array<int, 3>> assignments;  // per ReadGroupInfo::index: {table, read
                                                // group in table, platform}; -1 when none
  MergedHeader* header;                         // not owned
};
