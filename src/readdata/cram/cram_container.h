// CRAM containers and slices in memory, and their I/O: container headers (read, written, the
// end-of-file container), slices read with all their blocks, slice headers parsed, containers
// written whole or in two steps through a part file, and positioning within a file.
//
// A container is a header, a compression header block and one or more slices; a slice is a
// header block followed by its data blocks. Landmarks give each slice's offset from the end of
// the container header.
#pragma once

#include <cstdint>
#include <cstdio>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/sam_header.h"

struct BamRecord;
struct cram_compression_header;
struct cram_fd;
struct cram_feature;
struct cram_stats;

// Data series numbers that index a container's statistics and metrics.
constexpr int kCramFirstStatSeries = 11;  // RN
constexpr int kCramStatSeries = 28;       // RN to QQ
constexpr int kCramMetrics = 47;          // one per data series number 0 to 46

// The external blocks every slice keeps for appending record data, by role.
enum cram_slice_ext : int {
  CRAM_EXT_NAME = 0,   // content id 11
  CRAM_EXT_SEQ,        // 0: bases, never written as such
  CRAM_EXT_QUAL,       // 12
  CRAM_EXT_INSERT,     // 13: inserted bases
  CRAM_EXT_SOFTCLIP,   // 14
  CRAM_EXT_AUX,        // 1: the main aux block
  CRAM_EXT_AUX_TAG,    // first of the 8 aux-specific blocks, content ids 2 to 9
  CRAM_EXT_BLOCKS = CRAM_EXT_AUX_TAG + 8
};
// The six made with every slice; the aux-specific ones are made on first use.
constexpr int kCramSliceBaseBlocks = CRAM_EXT_AUX_TAG;

// cram_flags bit of a record whose bases are unknown (SEQ "*"); its length still counts the
// bases its CIGAR implies. From CRAM 3.0 on.
constexpr int32_t kCramNoSeq = 8;

// Bits of a record's "cF" tag, which a writer embedding a reference of its own stores for a
// record that had no MD (1) or no NM (2), so that a reader makes none up for it. The tag is the
// format's own: it is read, then dropped from the record's tags.
constexpr int kCramNoMd = 1;
constexpr int kCramNoNm = 2;

// One decoded (or to-be-encoded) record of a slice. Offsets point into the slice's blocks;
// positions are 1-based.
struct cram_record {
  int32_t ref_id;
  int32_t flags;            // BAM flag bits
  int32_t cram_flags;       // 1 quality as one array, 2 detached mate, 4 mate later in slice,
                            // 8 (kCramNoSeq) bases unknown
  int32_t length;
  int32_t align_start;
  int32_t read_group;
  int32_t name_offset;
  int32_t name_length;
  int32_t mate_line;
  int32_t mate_ref_id;
  int32_t mate_pos;
  int32_t template_length;  // INT32_MIN while not yet worked out
  int32_t tag_count;
  int32_t aux_offset;
  int32_t aux_size;
  int32_t tag_name_index;
  int32_t tag_line;
  int32_t seq_offset;
  int32_t qual_offset;
  int32_t cigar_index;
  int32_t cigar_count;
  int32_t align_end;
  int32_t mapping_quality;
  int32_t feature_index;
  int32_t feature_count;
  int32_t mate_flags;       // 1 mate reverse-complemented, 2 mate unmapped
};

struct cram_slice_header {
  int32_t content_type;       // CRAM_MAPPED_SLICE or CRAM_UNMAPPED_SLICE
  int32_t ref_seq_id;         // -1 unmapped, -2 several references
  int32_t ref_seq_start;
  int32_t ref_seq_span;
  int32_t num_records;
  int64_t record_counter;     // records before this slice in the file
  int32_t num_blocks;
  int32_t num_content_ids;
  int32_t* block_content_ids;  // owned
  int32_t ref_base_id;        // content id of an embedded reference, -1 none
  unsigned char md5[16];
};

typedef sam_header_map<sam_header_str_key, int> cram_pair_map;
typedef sam_header_map<sam_header_int_key, int> cram_tag_set;

// The records of one reference in a row within a multi-reference slice: the index's view of it.
struct cram_ref_run {
  int32_t ref_id;
  int32_t start;  // 1-based alignment start of the run's first record
  int32_t span;   // to the largest alignment end of the run's records
};

struct cram_slice {
  cram_slice_header* hdr;
  cram_block* hdr_block;
  cram_block** block;          // data blocks in file order, hdr->num_blocks of them
  cram_block** block_by_id;    // 1024 entries by content id, or null (then search `block`)
  int32_t header_bytes;        // stored size of the header block
  int32_t data_bytes;          // stored size of all data blocks together
  int32_t last_apos;           // last alignment start, for position deltas
  int32_t curr_rec;            // record cursor: the next record to hand out

  cram_record* crecs;
  uint32_t* cigar;             // length << 4 | operation
  uint32_t cigar_alloc;
  uint32_t ncigar;

  cram_feature* features;      // the writer's read features
  int32_t nfeatures;
  int32_t afeatures;

  int32_t* TN;                 // CRAM 1.0 tag names
  int32_t nTN;
  int32_t aTN;

  cram_block* ext[CRAM_EXT_BLOCKS];

  string_pool* pair_keys;      // read names of the pair maps
  cram_pair_map pair[2];       // read name to record index: primary, secondary (0x100)

  cram_ref_run* ref_runs;      // a written multi-reference slice's runs; kept with the header
  int32_t n_ref_runs;

  char* ref;                   // reference bases held for the slice; not owned
  int32_t ref_start;           // 1-based, inclusive
  int32_t ref_end;
  // Writer: the 1-based end of the furthest deletion that runs past its contig's end, 0 for
  // none. Readers refuse a deletion beyond the slice's reference, so such a slice spans to here
  // and carries its own reference, N past the contig's end.
  int32_t deletion_reach;
};

struct cram_container {
  int32_t length;              // bytes after the container header
  int32_t ref_seq_id;
  int32_t ref_seq_start;
  int32_t ref_seq_span;
  int64_t record_counter;
  int64_t num_bases;
  int32_t num_records;
  int32_t num_blocks;
  int32_t num_landmarks;
  int32_t* landmark;           // owned; slice offsets from the end of the container header
  int64_t file_offset;         // where the container was read from
  int64_t header_size;
  // Reader: records of the slices read so far, in a row from the first (a seek past the first
  // counts those before it from their headers), and those before the current slice.
  int64_t slice_records;
  int64_t slice_first;

  cram_compression_header* comp_hdr;
  cram_block* comp_hdr_block;

  // Writer: max_slice and max_rec are the capacity the settings give, max_c_rec their
  // product. The slice and record arrays grow with what the container holds, up to that
  // capacity: alloc_slice and alloc_c_rec slots are allocated.
  int32_t max_slice, curr_slice;
  int32_t max_rec, curr_rec;
  int32_t max_c_rec, curr_c_rec;
  int32_t alloc_slice, alloc_c_rec;
  int32_t slice_rec, curr_ref, last_pos;
  cram_slice** slices;         // alloc_slice of them; null in a container read
  cram_slice* slice;           // the current slice

  int32_t pos_sorted, max_apos, multi_seq, unsorted;
  int32_t ref_start, first_base, last_base, ref_id, ref_end;
  char* ref;                   // reference span fetched for encoding; not owned
  uint32_t ref_crc;            // CRC-32 of the span as it was fetched
  char cause[200];             // why encoding failed, when known ("" otherwise)

  BamRecord** bams;
  cram_stats* stats[kCramStatSeries];
  // Writer: kCramMetrics of them, indexed by data series number. Null in a container read: the
  // codec trials only steer encoding, and a reader makes a container per container it reads.
  cram_metrics* metrics;
  cram_tag_set tags_used;

  uint32_t crc32;              // of the container header (3.0)
};

// An empty container for `nrec` records per slice and `nslice` slices (either may be 0), with
// fresh codec metrics; null when the product passes INT32_MAX. Room for slices is made as they
// are added (cram_container_slice_slot).
cram_container* cram_new_container(int nrec, int nslice);
// A slot for the container's slice number curr_slice (below max_slice), made if need be; null
// when memory runs out.
cram_slice** cram_container_slice_slot(cram_container* c);
void cram_free_container(cram_container* c);  // null allowed
// A slice of the given content type with room for `nrecs` records and its six external blocks.
cram_slice* cram_new_slice(int content_type, int nrecs);
// With `keep_header`, everything but the header, the header block and the slice itself.
void cram_free_slice(cram_slice* s, int keep_header);
void cram_free_slice_header(cram_slice_header* h);  // null allowed

// The next container header of the handle's stream, or null. On null the handle's `eof` tells
// a clean end (1) from one without the end-of-file container (2); `err` is set when the file is
// cut short or its header is corrupt ("Container header CRC32 failure").
cram_container* cram_read_container(cram_fd* fd);
int cram_write_container_header(cram_fd* fd, cram_container* c);
// Header, compression header block, and each finished slice's header and data blocks; then
// the stream is flushed.
int cram_write_container(cram_fd* fd, cram_container* c);
// Only the data blocks of each finished slice (into a part file), noting each slice's
// data_bytes and then releasing its data blocks; the stream is flushed.
int cram_write_container_data(cram_fd* fd, cram_container* c);
// Header, compression header block, then per finished slice its header block followed by
// data_bytes bytes copied from `src` (after skipping skip[i] bytes when `skip` is given).
int cram_write_container_to(cram_fd* fd, cram_container* c, const int64_t* skip, FILE* src);
// The end-of-file container: 38 bytes for major version 3, 30 for the others.
int cram_write_eof_container(cram_fd* fd);
// The end-of-file container of files of `version` into `out` (kEofContainerMax bytes); its size.
constexpr size_t kEofContainerMax = 64;
size_t cram_eof_container(int version, unsigned char* out);
// Whether a reader's file ends with its end-of-file container, read from its last bytes without
// moving the position: 1 it does, 0 it does not (the file was cut short), -1 it cannot be told
// (1.0 and 2.0 files have none; a stream that is no regular file), -2 the read failed (`err`).
int cram_check_eof(cram_fd* fd);

// Parses a slice header block; null when it is not a slice header, is malformed or runs past
// the block.
cram_slice_header* cram_parse_slice_header(cram_fd* fd, cram_block* b);
// The next slice of the stream: its header and all its blocks, undecoded. Null on failure
// ("Unexpected block of type %s" for a header block of another type).
cram_slice* cram_read_slice(cram_fd* fd);
// Reference id, start and span of finished slice `i`, its landmark and its size in bytes;
// -1 when `i` is not a finished slice.
int cram_container_slice_info(cram_fd* fd, cram_container* c, int i, int32_t* ref_id,
                              int32_t* start, int32_t* span, int32_t* landmark, int32_t* size);
// Reference runs of finished slice `i` of a written container: 0 for a slice of one reference
// (or of none), else their number, with *runs pointing at them (owned by the slice).
int cram_container_slice_runs(cram_container* c, int i, const cram_ref_run** runs);
// Cuts the records of a multi-reference slice into its reference runs (s->ref_runs); -1 when
// memory runs out.
int cram_slice_set_ref_runs(cram_slice* s);
// Restarts the current slice when it covers (ref_id, pos) (1-based) and gives 1; else 0.
// The handle's range becomes {ref_id, pos, 2147483647} whenever a slice is current.
int cram_reuse_slice(cram_fd* fd, int ref_id, int pos);

// fseeko on the handle's stream; a forward seek from the current position that the stream
// refuses is done by reading. Clears the handle's out-of-containers flag.
int cram_seek(cram_fd* fd, int64_t offset, int whence);
int cram_skip_bytes(cram_fd* fd, int64_t n);
// Copies exactly n bytes (a null `dst` discards them); -1 on a short read or write.
int cram_copy_file_range(FILE* src, FILE* dst, int64_t n);
