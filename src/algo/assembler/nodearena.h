// Small-block allocation for the assembler's graphs.
#pragma once

#include <cstddef>
#include <memory>

namespace GRAPH {

// Per-thread free lists of small fixed-size blocks, for the nodes of assembly graphs, which come
// and go by the thousand while one job builds, prunes and drops its graphs on one thread. A
// block freed on another thread joins that thread's lists; the memory goes back to the system
// only at exit.
class NodeArena {
 public:
  static constexpr size_t kMaxNode = 512;
  static NodeArena& local() {
    thread_local NodeArena arena;
    return arena;
  }
  NodeArena() = default;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  void* take(size_t size) {
    Free*& head = free_[slot(size)];
    if (Free* f = head) {
      head = f->next;
      // The next block of this size is read at the next take, and written by its new owner:
      // fetching it now saves a wait on memory freed long ago.
      __builtin_prefetch(head, 1);
      return f;
    }
    return carve((slot(size) + 1) * kGrain);
  }
  void give(void* p, size_t size) {
    Free* f = static_cast<Free*>(p);
    f->next = free_[slot(size)];
    free_[slot(size)] = f;
  }

 private:
  struct Free {
    Free* next;
  };
  static constexpr size_t kGrain = 16;
  static size_t slot(size_t size) { return (size + kGrain - 1) / kGrain - 1; }
  void* carve(size_t bytes);

  Free* free_[kMaxNode / kGrain] = {};
  char* cursor_ = nullptr;
  size_t left_ = 0;
};

template <class T>
struct NodeAllocator {
  using value_type = T;
  NodeAllocator() = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) {}
#if defined(__SANITIZE_ADDRESS__)
  // Sanitizer builds keep every node on the checked heap.
  static constexpr size_t kArenaItems = 0;
#else
  static constexpr size_t kArenaItems = NodeArena::kMaxNode / sizeof(T);
#endif
  T* allocate(size_t n) {
    if (n != 0 && n <= kArenaItems) return static_cast<T*>(NodeArena::local().take(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (n != 0 && n <= kArenaItems) {
      NodeArena::local().give(p, n * sizeof(T));
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const NodeAllocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const NodeAllocator<U>&) const {
    return false;
  }
};

}  // namespace GRAPH
