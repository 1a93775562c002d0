#include "algo/assembler/graph.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

namespace GRAPH {

namespace {

// Every arena block of every thread, freed only at exit: a node freed on another thread is
// reused there, so a block must outlive the thread that carved it.
struct ArenaBlocks {
  ~ArenaBlocks() {
    for (void* b : blocks) std::free(b);
  }
  std::mutex mutex;
  std::vector<void*> blocks;
};

ArenaBlocks& arenaBlocks() {
  static ArenaBlocks blocks;
  return blocks;
}

}  // namespace

void* NodeArena::carve(size_t bytes) {
  if (left_ < bytes) {
    constexpr size_t kBlock = 64 * 1024;
    ArenaBlocks& all = arenaBlocks();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.blocks.reserve(all.blocks.size() + 1);
    void* block = std::malloc(kBlock);
    if (!block) throw std::bad_alloc();
    all.blocks.push_back(block);
    cursor_ = static_cast<char*>(block);
    left_ = kBlock;
  }
  void* p = cursor_;
  cursor_ += bytes;
  left_ -= bytes;
  return p;
}

MultiSampleEdge::MultiSampleEdge(bool ref, int32_t mult, uint64_t capacity)
    : SimpleEdge(ref, mult),
      currentSingleSampleMultiplicity(static_cast<uint64_t>(mult)),
      singleSampleCapacity(capacity) {
  if (capacity == 0) throw std::runtime_error("singleSampleCapacity <= 0");
  singleSampleMultiplicities.push_back(static_cast<uint64_t>(mult));
}

MultiSampleEdge::MultiSampleEdge(const MultiSampleEdge& o)
    : SimpleEdge(o.isRef, o.multiplicity),
      currentSingleSampleMultiplicity(static_cast<uint64_t>(o.multiplicity)),
      singleSampleCapacity(o.singleSampleCapacity),
      singleSampleMultiplicities{static_cast<uint64_t>(o.multiplicity)} {}

MultiSampleEdge& MultiSampleEdge::operator=(const MultiSampleEdge& o) {
  if (this != &o) {
    SimpleEdge::operator=(o);
    currentSingleSampleMultiplicity = static_cast<uint64_t>(o.multiplicity);
    singleSampleCapacity = o.singleSampleCapacity;
    singleSampleMultiplicities.assign(1, static_cast<uint64_t>(o.multiplicity));
  }
  return *this;
}

std::string MultiSampleEdge::toString() const {
  return std::to_string(multiplicity) + "/" + std::to_string(pruningMultiplicity());
}

void MultiSampleEdge::flushSingleSampleMultiplicity() {
  auto& h = singleSampleMultiplicities;
  h.push_back(currentSingleSampleMultiplicity);
  std::push_heap(h.begin(), h.end(), std::greater<uint64_t>());
  if (h.size() > singleSampleCapacity) {
    std::pop_heap(h.begin(), h.end(), std::greater<uint64_t>());
    h.pop_back();
  }
  currentSingleSampleMultiplicity = 0;
}

}  // namespace GRAPH
