// The CRAM library's handle of one CRAM file, open either for reading or for writing: the
// stdio stream, the file definition, the SAM header, the reference table, the container being
// read or filled, the options that steer encoding and decoding, the lookup tables the record
// coders share, and the running totals by which new slices are presized. Every other layer of
// the library takes a cram_fd as its first argument and does all its byte I/O through `fp`.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

// The handle's reference table and its SAM header I/O, which every user of the handle needs.
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_samheader_io.h"

class CramRef;
struct BamRecord;
struct cram_container;
struct cram_slice;
struct sam_header;

// CRAM versions as major << 8 | minor.
enum : int {
  CRAM_VERSION_1_0 = 0x100,
  CRAM_VERSION_2_0 = 0x200,
  CRAM_VERSION_2_1 = 0x201,
  CRAM_VERSION_3_0 = 0x300,
};

// Option codes of cram_set_option; every other code is refused.
enum cram_option : int {
  CRAM_OPT_DECODE_MD = 0,              // int: regenerate MD and NM on decode
  CRAM_OPT_PREFIX = 1,                 // const char*: prefix of generated read names
  CRAM_OPT_VERBOSE = 2,                // int: one line per compressed block
  CRAM_OPT_READS_PER_SLICE = 3,        // int
  CRAM_OPT_SLICES_PER_CONTAINER = 4,   // int
  CRAM_OPT_RANGE = 5,                  // cram_range*: copied; then positions by the index
  CRAM_OPT_VERSION = 6,                // const char*: "1.0", "2.0", "2.1" or "3.0"
  CRAM_OPT_EMBED_REF = 7,              // int
  CRAM_OPT_IGNORE_MD5 = 8,             // int: slice reference MD5 not checked
  CRAM_OPT_MULTI_REF_PER_SLICE = 10,   // int: -1 automatic, 0 or 1
  CRAM_OPT_NO_REF = 11,                // int
  CRAM_OPT_USE_BZIP2 = 12,             // int
  CRAM_OPT_SHARED_REF = 13,            // cram_refs*: replaces the handle's reference table
  CRAM_OPT_USE_LZMA = 16,              // int
  CRAM_OPT_USE_RANS = 17,              // int
  CRAM_OPT_REQUIRED_FIELDS = 18,       // int: bit set of record fields the decoder must produce
  CRAM_OPT_IGNORE_CRC32 = 101,         // int
  CRAM_OPT_USE_IGZIP = 102,            // int: 2 or more also drops the GZIP_RLE trial
  CRAM_OPT_COMPRESSION_LEVEL = 103,    // int: 0 to 9
};

// The 26-byte CRAM file definition.
struct cram_file_def {
  char magic[4];          // "CRAM"
  uint8_t major_version;  // 0 in a new writer until its SAM header is written
  uint8_t minor_version;
  char file_id[20];
};

// 1-based, inclusive; reference id -2 means no range.
struct cram_range {
  int32_t refid;
  int32_t start;
  int32_t end;
};


// A record-pointer array kept for the next container, with its records and their buffers.
struct cram_bam_list {
  BamRecord** bams;   // nbams slots, empty or holding a record with its buffer
  int nbams;
  cram_bam_list* next;
};

// Per-slice external blocks whose sizes the running totals follow: name, sequence, quality,
// inserted bases, soft clips and aux, then the 8 aux-specific blocks.
constexpr int kCramTotalBlocks = 14;

// The records of a slice unless reads_per_slice says otherwise.
constexpr int kCramReadsPerSlice = 10000;

struct cram_fd {
  FILE* fp;                  // owned; closed by cram_close
  int desc;                  // reader: the descriptor of the file `fp` reads (its origin's, for a
                             // clone); -1 when it has none of a regular file
  FILE* look_fp;             // reader: its own stream for looking at places an index names,
                             // made at the first look (cram_look_stream); owned
  char mode;                 // 'r' or 'w'
  int version;               // major << 8 | minor
  cram_file_def* file_def;   // owned
  sam_header* header;        // owned
  char* prefix;              // owned
  int64_t record_counter;    // records counted so far by the writer
  int err;                   // errno-style code of the last container read failure
  char cause[256];           // why a slice could not be decoded, when known ("" otherwise)
  cram_container* ctr;       // the container being read or filled
  int first_base, last_base;
  cram_refs* refs;           // owned unless shared_ref
  int compression_level;

  // Options.
  int decode_md;
  int verbose;
  int reads_per_slice;
  int slices_per_container;
  int embed_ref;
  int no_ref;
  int ignore_md5;
  int use_igzip;
  int use_bzip2;
  int use_rans;
  int use_lzma;
  int shared_ref;
  int required_fields;
  cram_range range;

  uint32_t bam_flag_swap[4096];   // CRAM flag value → BAM flag bits
  uint32_t cram_flag_swap[4096];  // BAM flag bits → CRAM flag value
  uint8_t L1[256];                // ACGT (either case) → 0..3, else 4
  uint8_t L2[256];                // as L1, N → 4, else 5
  uint8_t cram_sub_matrix[32][32];  // [reference base & 31][read base & 31] → substitution code

  int index_sz;                   // attached .crai lists; not owned
  cram_index* index;
  int64_t first_container;        // file offset of the first container
  int64_t data_start;             // reader: where the header, as it was read, ends: the first
                                  // container of records (a writer may state its header's
                                  // length a little short, and the header is read whole)
  int eof;                        // 0 containers remain, 1 clean end, 2 end without EOF container
  int last_slice;
  // Reader: the last reference a reading wants (-2: every one). A slice of one later reference
  // ends the reading before it is decoded, for decoding it may need reference bases the run
  // never asked for; the reader is left just before it and `stopped_*` say where it begins
  // (stopped_ref -2 when the last reading did not end so).
  int32_t last_ref_wanted;
  int32_t stopped_ref, stopped_start;
  int64_t stopped_place;
  int unplaced_slice;             // writer: the slice being filled holds the reads placed on its
                                  // reference without a position, in a slice of their own
  int multi_ref_per_slice;        // -1 the writer decides per container
  int unsorted;
  int empty_container;            // the last container read was the end-of-file container

  cram_bam_list* bl;              // spare record arrays, guarded by bam_list_lock
  pthread_mutex_t bam_list_lock;

  int ooc;                        // the decoder has run out of containers
  int quiet;                      // looking where an index points: a checksum that fails there is
                                  // no damage to report, only no container
  int ignore_crc32;

  // Running totals over every slice added so far; container-encoding tasks add to them
  // concurrently, so they are only touched through cram_add_slice_totals and
  // cram_presize_slice, which use atomic operations.
  int64_t total_records;
  int64_t total_cigar_ops;
  int64_t total_features;
  int64_t total_block_bytes[kCramTotalBlocks];
  double presize_headroom;
};

// Opens `path` with the mode's first letter ('b' added for a second letter 'b' or 'c'); "-" for
// writing is standard output. Null on failure (the stream is closed again).
cram_fd* cram_open(const char* path, const char* mode);
// A handle around an open stream. A reader has read and verified the file definition and the
// SAM header. Null on failure; the stream stays the caller's.
cram_fd* cram_dopen(FILE* fp, const char* name, const char* mode);
// Writes what a writer has left (its container, then the end-of-file container), closes the
// stream and releases the handle. -1 on failure (also for null); the handle is released either
// way, and a writer whose last container failed gets no end-of-file container.
int cram_close(cram_fd* fd);
// Closes the stream and releases the handle without writing anything more: a writer's pending
// container is dropped and the file gets no end-of-file container, so it cannot pass for
// complete. -1 for null or a failed close.
int cram_abandon(cram_fd* fd);
// A second reader of the same open file for another thread: its own positional-read stream
// over the reader's descriptor, the file definition and SAM header read again, the attached
// index shared (owned by neither) and the decoding options verbose, decode_md, ignore_md5 and
// ignore_crc32 copied; no reference provider. Null when the file is not a regular file or the
// open fails. Must be closed before `fd`.
cram_fd* cram_clone(cram_fd* fd, const char* path);
// A writer's pending container is encoded and written; it stays the current container.
// 0 for a reader or a writer without one; -1 on failure or for null.
int cram_flush(cram_fd* fd);
int cram_set_option(cram_fd* fd, int opt, ...);
int cram_set_voption(cram_fd* fd, int opt, va_list args);
// Positions a reader at the container that the attached index gives for (refid, start).
int cram_seek_to_refpos(cram_fd* fd, cram_range* r);
// A reader's stream for looking at places an index names, so that its reading stream keeps its
// place and its buffer: made at the first call over the reader's descriptor; null when the reader
// has no descriptor of a regular file.
FILE* cram_look_stream(cram_fd* fd);
void cram_add_slice_totals(cram_fd* fd, cram_slice* s);
void cram_presize_slice(cram_fd* fd, cram_slice* s);
