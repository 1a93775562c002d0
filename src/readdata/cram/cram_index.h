// The `.crai` index of a CRAM file: building it from the file, loading it into per-reference
// containment trees, finding the slice that holds a position, and releasing it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct cram_fd;

// One `.crai` line as loaded.
struct cram_index_line {
  int refid;          // -1 for reads without coordinates
  int start;          // 1-based
  int end;            // 1-based, inclusive
  int slice;          // slice offset within the container (landmark)
  int len;            // slice size in bytes
  int64_t offset;     // file offset of the container
};

// One `.crai` slice entry: a line and the entries nested in its span. The same type heads the
// list of one reference, whose nested entries form a containment tree. A head's `len` counts
// its entries that hold nested ones (which freeing looks for); its slice and offset are 0.
struct cram_index : cram_index_line {
  int nslice;         // nested entries
  int nalloc;
  cram_index* e;
};

// Writes "<fn>.crai" (BGZF-compressed text) for the file read by `fd`, which must be positioned
// at its first container. 0 on success; -1 on any failure (after a message), the `.crai` then
// incomplete.
int cram_index_build(cram_fd* fd, const char* fn);

// Loads "<fn>.crai" (gzip/BGZF-compressed or plain text) into `*idx` / `*nidx`: head r + 1 holds
// reference r's entries. Every line must hold six numbers, as the format stores them, between
// blanks; any other line (a blank one too) fails the load. With `lines`, every entry is also
// appended there in line order; with `idx` null, only there (no trees are built). Does nothing
// and gives 0 when `*idx` is already set. -1 on failure, the cause (naming the line) on standard
// error or, given `why`, there; what was read so far stays in `*idx` and belongs to the caller.
int cram_index_load(cram_index** idx, int32_t* nidx, const char* fn, std::string* why = nullptr,
                    std::vector<cram_index_line>* lines = nullptr);

// The trees cram_index_load builds, from lines it loaded: 0, or -1 out of memory (what was built
// so far then stays in `*idx` and belongs to the caller). `*idx` must be null.
int cram_index_from_lines(const std::vector<cram_index_line>& lines, cram_index** idx, int32_t* nidx);

// The entry of reference `refid` holding 1-based `pos`, else the one before the first entry
// starting after it (the first entry when none starts before), else the last one; searched
// among the nested entries of `from` when given. Null when there is none.
cram_index* cram_index_query(cram_index* idx, int nidx, int refid, int pos, cram_index* from);

// Releases every list with its nested entries, then the array; null is ignored.
void cram_index_free(cram_index* idx, int nidx);
