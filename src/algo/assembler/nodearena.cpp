#include "algo/assembler/nodearena.h"

#include <cstdlib>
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

}  // namespace GRAPH
