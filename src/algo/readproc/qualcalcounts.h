// The count table of base quality recalibration: per read group one flat array of cells in
// which the bases seen are counted by event, quality, context and cycle, and the writer of the
// table text file that a later run loads into a QualCalTable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/readproc/qualcalcovariates.h"
#include "algo/readproc/qualcaltable.h"

// A read group's array holds the blocks of the events M, I and D one after the other. Within
// the block of an event with context length k and Q quality slots:
//   0                                   the read-group total
//   1 + s                               quality slot s
//   1 + Q + s * (4^k + 1) + c           context key c of slot s (c = 4^k: no context)
//   1 + Q + Q * (4^k + 1) + s * Y + y   cycle key y of slot s, Y = highest - lowest + 2
// Quality slots of I and D hold Phred+33 characters, so plain qualities 0 to 60 use 33 to 93.
class QualCalCounts {
 public:
  static constexpr int kQualitySlots = 94;
  static constexpr int kQuantizerFloor = 6;

  // Default arguments, the cycle range [-maximum_cycle_value, +maximum_cycle_value], and
  // `readGroupSlots` empty read-group slots without names.
  explicit QualCalCounts(int readGroupSlots);
  ~QualCalCounts();
  QualCalCounts(const QualCalCounts&) = delete;
  QualCalCounts& operator=(const QualCalCounts&) = delete;

  // The index of a read-group name; a new name gets the next index, and a slot when needed.
  int addReadGroup(const std::string& name);

  // Writes the table text file, filling every written cell's reported and empirical quality.
  // An empty path writes nothing. Throws std::invalid_argument when the file cannot be created
  // and std::runtime_error when writing it fails.
  void write(const std::string& path);

  const QualCalArgs& args() const { return args_; }
  const CycleKeyRows& cycleKeyRows() const { return cycleKeyRows_; }
  int lowestCycle() const { return lowestCycle_; }
  int highestCycle() const { return highestCycle_; }
  const std::vector<std::string>& names() const { return names_; }
  int slotCount() const { return static_cast<int>(cells_.size()); }

  // Cells of one read group's array, and where each kind of cell stands in it.
  int cellsPerReadGroup() const { return cellsPerReadGroup_; }
  int contextKeys(int event) const { return contextKeys_[event]; }  // 4^k, the "no context" key
  int cycleKeys() const { return cycleKeys_; }  // highest - lowest + 2, last one "no cycle"
  size_t totalCell(int event) const { return blockStart_[event]; }
  size_t qualityCell(int event, int slot) const {
    return blockStart_[event] + 1 + static_cast<size_t>(slot);
  }
  size_t contextCell(int event, int slot, int key) const {
    return blockStart_[event] + 1 + kQualitySlots +
           static_cast<size_t>(slot) * static_cast<size_t>(contextKeys_[event] + 1) +
           static_cast<size_t>(key);
  }
  size_t cycleCell(int event, int slot, int key) const {
    return blockStart_[event] + 1 + kQualitySlots +
           static_cast<size_t>(kQualitySlots) * static_cast<size_t>(contextKeys_[event] + 1) +
           static_cast<size_t>(slot) * static_cast<size_t>(cycleKeys_) + static_cast<size_t>(key);
  }

  // The cell array of a read group, null until it is allocated.
  QualCalCell* cells(int readGroup) const { return cells_[static_cast<size_t>(readGroup)].get(); }
  // The cell array of a read group, allocated (all cells empty) when it has none yet.
  QualCalCell* allocateCells(int readGroup);

 private:
  QualCalArgs args_;
  CycleKeyRows cycleKeyRows_;
  int lowestCycle_;
  int highestCycle_;
  std::map<std::string, int> readGroupIndex_;
  std::vector<std::string> names_;
  int contextKeys_[kQualCalEvents];
  int cycleKeys_;
  size_t blockStart_[kQualCalEvents];
  int cellsPerReadGroup_;
  std::vector<std::unique_ptr<QualCalCell[]>> cells_;
};

// The quantizer of the table text file: merges the quality intervals of `histogram` (one count
// per quality 0 .. maxQuality) pairwise, cheapest first, until `levels` remain, and returns the
// level of every quality. Qualities up to `floor` cost nothing when merged.
std::vector<int> quantizeQualities(const std::vector<int64_t>& histogram, int levels, int floor,
                                   int maxQuality);
