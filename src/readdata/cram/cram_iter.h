// Record iteration of a CRAM reader: containers and slices are read and decoded as needed and
// each decoded record, within the handle's range, is converted to a BamRecord.
#pragma once

#include <cstdint>
#include <string>

#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"

struct BamRecord;

// Decodes the next record into *b (allocated by the caller, grown as needed). 0 or more on
// success; -1 at the end of the file or the range, and on failure, when fd->err is set.
int cram_get_record(cram_fd* fd, BamRecord** b);

// Positions the reader so that the next record read is the first of the slice that starts at
// byte `slice` inside the container at `offset` (with `by_landmark`), or of slice number
// `slice`. 0 on success, -1 on failure.
int cram_seek_to_slice(cram_fd* fd, int64_t offset, int slice, int by_landmark);

// Where a record lies in the file, as one number that grows along it: its container's byte
// offset above its number within the container, counted over the container's slices from 0 (a
// container of more than a million records gives its later records the last number).
constexpr int kCramPlaceShift = 20;

// The place of the record cram_get_record gave last, and where that record ends on its reference
// (0-based, exclusive; its start + 1 when it covers no base). -1 when there is none. Asked for
// every record a reader reads: a few loads.
inline int64_t cram_last_place(const cram_fd* fd, int64_t* end) {
  const cram_container* c = fd->ctr;
  if (!c || !c->slice || c->curr_rec < 1) return -1;
  const cram_record& r = c->slice->crecs[c->curr_rec - 1];
  // A 1-based inclusive end is a 0-based exclusive one.
  *end = r.align_end > r.align_start ? r.align_end : r.align_start;
  constexpr int64_t kLast = (int64_t(1) << kCramPlaceShift) - 1;
  const int64_t ordinal = c->slice_first + c->curr_rec - 1;
  return c->file_offset << kCramPlaceShift | (ordinal < kLast ? ordinal : kLast);
}
// The place of the record cram_get_record would give next, while a slice is current (just after
// cram_seek_to_slice, the slice's first record); -1 otherwise.
int64_t cram_next_place(const cram_fd* fd);

// The place of the file's first record and where it sorts: its reference id (-1 for none) and
// 0-based position, from its container's header, or for a container of several references from
// the record decoded. 1 when found, 0 when the file holds no record, -1 when it cannot be told.
// The reader is left as it stood.
int cram_first_place(cram_fd* fd, int64_t* place, int32_t* ref, int32_t* pos);

// What lies at byte `offset` of a reader's file, where an index places a container, and at its
// slice `slice` (a landmark, or with by_landmark 0 a slice number; -1 for none).
struct cram_probe {
  enum Found { kNoContainer, kContainer, kNoSlice, kSlice };
  Found found;        // kNoContainer: no container's header can be read there; kNoSlice: the
                      // container begins no slice where asked
  int32_t ref;        // the container's reference id (-2 several), record and slice counts
  int32_t ref_start, ref_span;  // the stretch its header says its slices lie in
  int32_t records;
  int32_t slices;
  int64_t next;       // where the container after it begins
  bool end_of_file;   // it is an end-of-file container
  int32_t slice_ref, slice_start, slice_span;  // the slice's header, when found
  int32_t next_landmark;  // the landmark of the slice after it in the container; -1 for none
  char damage[256];   // why the file is damaged there (a slice that contradicts its container,
                      // one that cannot be decoded), when it shows so; else ""
};
// Reads only headers, a container's fields checked to hang together (in a file of `size`
// bytes), unless `decode`: then a slice found is also decoded, and a failure that shows the file
// damaged there is its damage. Puts the reader back as it stood. 0, or -1 when it cannot be put
// back.
int cram_probe_at(cram_fd* fd, int64_t offset, int slice, int by_landmark, int64_t size, cram_probe* out,
                  bool decode = false);

// cram_probe_at for `n` slices of the container at byte `offset`, named by their landmarks, the
// container's header read once: out[k] for landmarks[k]. Headers only. A container of one
// reference whose header puts all its slices before 1-based position `before` has none of them
// read (out[k].found stays kContainer): a range read skips such a container by that header
// alone. 0, or -1 when the reader cannot be put back.
int cram_probe_slices(cram_fd* fd, int64_t offset, const int32_t* landmarks, int n, int64_t size, cram_probe* out,
                      int64_t before = INT64_MIN);

// Checks the reference bases under the slice at byte `offset` (`slice` as for cram_probe_at),
// fetched through the reader's reference, against the checksum its header carries: 1 when they
// agree, 0 when they differ (`cause` then names the slice and both digests), -1 when nothing can
// be told (no slice there; one without coordinates, of several references, with a reference of
// its own or without a checksum; checksums not checked; bases that cannot be fetched). Puts the
// reader back as it stood.
int cram_check_slice_reference(cram_fd* fd, int64_t offset, int slice, int by_landmark, int64_t size,
                               std::string* cause);

struct sam_header;

// The next record inside the handle's range, or null at the end or on failure. The record and
// the slice it lives in stay valid until the next call.
cram_record* cram_next_record(cram_fd* fd);
// Converts record `cr`, number `idx` of slice `s`, into *bam. The number of aux bytes written,
// or -1 on failure.
int cram_record_to_bam(sam_header* sh, cram_fd* fd, cram_slice* s, cram_record* cr, int idx,
                       BamRecord** bam);
