#include "readdata/cram/pooled_alloc.h"

#include <cstdlib>

cram_pool* pool_create(size_t dsize) {
  cram_pool* p = static_cast<cram_pool*>(std::malloc(sizeof(cram_pool)));
  if (!p) return nullptr;
  // Multiples of 8 keep every element aligned for the pointers that the header records hold.
  dsize = (dsize + 7) & ~static_cast<size_t>(7);
  p->dsize = dsize ? dsize : 8;
  p->npools = 0;
  p->pools = nullptr;
  p->free = nullptr;
  return p;
}

static cram_pool_block* new_block(cram_pool* p) {
  size_t bytes = (kCramPoolBytes / p->dsize) * p->dsize;
  cram_pool_block* grown =
      static_cast<cram_pool_block*>(std::realloc(p->pools, (p->npools + 1) * sizeof(cram_pool_block)));
  if (!grown) return nullptr;
  // The grown array is kept even when the block itself cannot be had: its old entries are intact.
  p->pools = grown;
  char* base = static_cast<char*>(std::malloc(bytes));
  if (!base) return nullptr;
  cram_pool_block* b = &p->pools[p->npools++];
  b->base = base;
  b->used = 0;
  return b;
}

void* pool_alloc(cram_pool* p) {
  if (p->free) {
    void* e = p->free;
    p->free = *static_cast<void**>(e);
    return e;
  }
  cram_pool_block* b = p->npools ? &p->pools[p->npools - 1] : nullptr;
  // The test is strictly below the block size, so the last whole slot of a block stays unused.
  if (!b || b->used + p->dsize >= kCramPoolBytes) {
    b = new_block(p);
    if (!b) return nullptr;
  }
  void* e = b->base + b->used;
  b->used += p->dsize;
  return e;
}

void pool_destroy(cram_pool* p) {
  if (!p) return;
  for (size_t i = 0; i < p->npools; i++) std::free(p->pools[i].base);
  std::free(p->pools);
  std::free(p);
}
