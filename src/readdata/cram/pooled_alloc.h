// Fixed-size element pools for the CRAM library's SAM header model: thousands of header lines
// and tags are carved from a few large blocks and released all together.
#pragma once

#include <cstddef>

struct cram_pool_block {
  char* base;   // one allocation of (kCramPoolBytes / element size) elements
  size_t used;  // bytes handed out from the start of `base`
};

struct cram_pool {
  size_t dsize;             // element size: the requested size rounded up to a multiple of 8
  size_t npools;            // blocks allocated so far
  cram_pool_block* pools;   // the blocks; only the last one still hands out fresh elements
  void* free;               // returned elements, linked through their first word
};

// Bytes per block before rounding down to whole elements.
constexpr size_t kCramPoolBytes = 1048576;

// A pool of elements of at least `dsize` bytes, with no block yet; null when memory runs out.
cram_pool* pool_create(size_t dsize);

// One element (not zeroed), or null when memory runs out; the pool is then unchanged.
void* pool_alloc(cram_pool* p);

// Releases every block and the pool; elements handed out become invalid. Null is ignored.
void pool_destroy(cram_pool* p);
