// Reference access of the CRAM library. The library reads no reference files: each handle keeps
// a table of the references of its SAM header (names and lengths only) and a provider, the
// program's reference cache (CramRef), from which decoding and encoding borrow the bases of one
// span at a time. Also the M5 pass that a writer runs over its header before writing it: every
// @SQ line without an M5 tag gets the MD5 of its whole reference, computed on 16 threads.
//
// Results follow the library's convention: 0 or -1, a pointer or null. Exceptions of the
// reference cache (no provider, a contig the reference does not hold) pass through.
#pragma once

#include <cstdint>

class CramRef;
struct cram_fd;
struct sam_header;

// One reference of the handle's header: name and length only.
struct cram_ref_entry {
  char* name;      // own copy
  int64_t length;  // LN of the @SQ line
};

// The handle's reference table: the provider that serves bases (installed by the caller, not
// owned) and one entry per @SQ line of the header, in header order.
struct cram_refs {
  CramRef* provider;
  cram_ref_entry** entries;
  int nref;
};

// An empty table, or null when memory runs out.
cram_refs* cram_refs_create();
// Releases the names, entries and the table itself; never the provider. Null is ignored.
void cram_refs_free(cram_refs* r);
// Fills an empty table from the header's references (a null header adds none); -1 when memory
// runs out.
int cram_refs_from_header(cram_refs* r, cram_fd* fd, sam_header* h);

// The handle takes `h` over: its previous header is released and its table's entries rebuilt
// from `h` (the table and its provider stay). A null header leaves the table empty. -1 when
// memory runs out (the table is then empty).
int cram_set_header(cram_fd* fd, sam_header* h);

// The bases of reference `id` from `start` to `end` (1-based, inclusive), through `provider`,
// or the table's provider when that is null. The result points at the base at `start` and stays
// valid until it is given back with cram_release_ref; the bases are the provider's and must not
// be written. The provider holds them only as far as the contig reaches, which may be short of
// the header's length. Null for an id outside the table or when the bases cannot be read.
// Throws std::runtime_error "CramRef: missing reference" when there is no provider at all.
char* cram_fetch_ref(cram_fd* fd, CramRef* provider, int id, int start, int end);
// Gives back bases obtained from cram_fetch_ref (through the same provider argument). Null is
// ignored.
void cram_release_ref(cram_fd* fd, CramRef* provider, const char* bases);

// The M5 pass of a writer, run by cram_write_sam_header before the header is written: every
// @SQ line of `h` without an M5 tag gets the MD5 of its reference as 32 lowercase hexadecimal
// digits. The handle's table must have been built from `h` (cram_set_header). Does nothing
// without a table or with no_ref set. -1 for a reference without a table entry or @SQ line, a
// reference that cannot be read whole, or a failed tag update; the tags computed by then stay.
// The references are hashed on threads of their own: ThreadStartError (base/threadstart.h)
// when one cannot be started.
int cram_add_m5_tags(cram_fd* fd, sam_header* h);
