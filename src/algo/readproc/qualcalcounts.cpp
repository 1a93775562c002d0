/*
 * Lays out the counts of a read group as one flat block of cells, divided by event in the
 * constructor, and allocates a block only when allocateCells asks for it.
 */
#include "algo/readproc/qualcalcounts.h"

QualCalCounts::QualCalCounts(int readGroupSlots)
    : lowestCycle_(-args_.maximum_cycle_value),
      highestCycle_(args_.maximum_cycle_value),
      cells_(static_cast<size_t>(readGroupSlots > 0 ? readGroupSlots : 0)) {
  // One key per cycle plus one extra, the last: cycles -500 to 500 would give 1002 keys, the last
  // being 1001.
  cycleKeys_ = highestCycle_ - lowestCycle_ + 2;
  cycleKeyRows_.build(args_.maximum_cycle_value, lowestCycle_, highestCycle_, cycleKeys_ - 1);
  size_t start = 0;
  for (int e = 0; e < kQualCalEvents; ++e) {
    // Two bits per base: a context of 2 bases gives 16 keys.
    contextKeys_[e] = 1 << (2 * args_.contextSize(e));
    blockStart_[e] = start;
    start += 1 + kQualitySlots + static_cast<size_t>(kQualitySlots) * (contextKeys_[e] + 1) +
             static_cast<size_t>(kQualitySlots) * cycleKeys_;
  }
  cellsPerReadGroup_ = static_cast<int>(start);
}

QualCalCounts::~QualCalCounts() = default;

int QualCalCounts::addReadGroup(const std::string& name) {
  auto it = readGroupIndex_.find(name);
  if (it != readGroupIndex_.end()) return it->second;
  const int index = static_cast<int>(names_.size());
  readGroupIndex_.emplace(name, index);
  names_.push_back(name);
  if (cells_.size() < names_.size()) cells_.resize(names_.size());
  return index;
}

QualCalCell* QualCalCounts::allocateCells(int readGroup) {
  auto& slot = cells_[static_cast<size_t>(readGroup)];
  // The trailing () value-initialises the cells.
  if (!slot) slot.reset(new QualCalCell[static_cast<size_t>(cellsPerReadGroup_)]());
  return slot.get();
}
