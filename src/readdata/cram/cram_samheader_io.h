// The SAM header of a CRAM file as the file stores it (a length-prefixed text after the file
// definition for CRAM 1.x; the first container, padded so the header can grow in place, for
// 2.x and 3.x), and the two conversions from the library's structures to the program's BAM
// types: the header to a BamHeader, decoded record fields to a BamRecord.
//
// Results follow the library's convention: 0 or -1, a pointer or null.
#pragma once

#include <cstdint>

struct BamHeader;
struct BamRecord;
struct cram_fd;
struct sam_header;

// Reads the SAM header that follows the file definition (the handle's `first_container` moves
// past a 1.x header). Null on a short or malformed header or a failed read.
sam_header* cram_read_sam_header(cram_fd* fd);

// Writes a writer's SAM header, once, before its first container: the file definition (still
// unwritten, it takes the version in force now), for 1.x a read group "UNKNOWN" when the header
// lacks one, the M5 tags of references that have none (cram_add_m5_tags, unless no_ref), then
// the text: length-prefixed for 1.x, else a header container with room to grow. -1 on failure.
int cram_write_sam_header(cram_fd* fd, sam_header* h);

// A new BamHeader (calloc; release with bam_header_destroy and free) with the header's text
// and the names and lengths of its references in header order. Null when memory runs out.
BamHeader* cram_header_to_bam(sam_header* h);

// Fills *b (allocated zeroed when null) from decoded record fields, growing its buffer to a
// power of two when needed: positions are 1-based (start, end inclusive, mate_pos), the bin is
// that of [start - 1, end); the bases are letters of "=ACMGRSVTWYHKDBN" in either case (others
// become N); qualities null give 0xFF for every base. The aux_len aux bytes after the qualities
// are counted but left for the caller. -1 when the buffer cannot grow or the fields do not fit a
// BAM record (a name over 254 bytes, more than 65535 CIGAR operations, negative lengths).
int cram_construct_bam_record(BamRecord** b, int aux_len, const char* name, int name_len,
                              int flags, int ref_id, int start, int end, int mapq,
                              uint32_t ncigar, const uint32_t* cigar, int mate_ref_id,
                              int mate_pos, int tlen, int seq_len, const char* seq,
                              const char* qual);
