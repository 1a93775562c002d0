// Record iteration of a CRAM reader: containers and slices are read and decoded as needed and
// each decoded record, within the handle's range, is converted to a BamRecord.
#pragma once

#include <cstdint>

struct BamRecord;
struct cram_fd;
struct cram_container;
struct cram_slice;

// Decodes the next record into *b (allocated by the caller, grown as needed). 0 or more on
// success; -1 at the end of the file or the range, and on failure, when fd->err is set.
int cram_get_record(cram_fd* fd, BamRecord** b);

// Positions the reader so that the next record read is the first of the slice that starts at
// byte `slice` inside the container at `offset` (with `by_landmark`), or of slice number
// `slice`. 0 on success, -1 on failure.
int cram_seek_to_slice(cram_fd* fd, int64_t offset, int slice, int by_landmark);

// Checks, before the index attached to `fd` is believed, the entries that no region read would
// ever reach: those of a reference the file's header lacks, and the first (by offset) of the reads
// without coordinates, which a reader of the references never visits. Their container, and the
// slice when the container disagrees, are read, and the reading position is left as it was. 0
// when they agree; -1 after naming the cause (fd->cause) when the file or its index is damaged.
int cram_check_index(cram_fd* fd);

struct cram_record;
struct sam_header;

// The next record inside the handle's range, or null at the end or on failure. The record and
// the slice it lives in stay valid until the next call.
cram_record* cram_next_record(cram_fd* fd);
// Converts record `cr`, number `idx` of slice `s`, into *bam. The number of aux bytes written,
// or -1 on failure.
int cram_record_to_bam(sam_header* sh, cram_fd* fd, cram_slice* s, cram_record* cr, int idx,
                       BamRecord** bam);
