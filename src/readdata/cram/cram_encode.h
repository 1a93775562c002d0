// CRAM encoding: records collected into containers and slices (cram_put_record), each record
// turned into a cram_record with read features against the reference, tags into the tag
// dictionary and tag blocks, value statistics counted per data series; finished containers
// encoded into blocks with codecs chosen from those statistics, the compression header and
// slice headers rendered, and containers renumbered when parts written apart are joined.
//
// Results follow the library's convention: 0 or -1, a pointer or null, one line on standard
// error where a message is due.
#pragma once

#include <string>

#include <cstdint>

struct BamRecord;
struct cram_block;
struct cram_compression_header;
struct cram_container;
struct cram_fd;
struct cram_record;
struct cram_slice;

// One read feature: `pos` is 1-based in the read; the meaning of v1 and v2 depends on `code`:
//   'B' base, quality     'X' substitution code      'I' length, offset in the inserted bases
//   'i' base              'D','N','H','P' length     'S' length, offset in the soft clips
//   'Q' quality           'b' offset in the sequence block, length
struct cram_feature {
  int32_t pos;
  int32_t code;
  int32_t v1;
  int32_t v2;
};

// Copies the record into the handle's current container (made when the handle has none),
// finishing the open slice, and flushing the container, when the record does not fit. -1 when
// a container, slice or record array cannot be made or a flush fails.
int cram_put_record(cram_fd* fd, BamRecord* b);

// Encodes a container whose slices are all finished (the caller counts the open slice first):
// records, codecs, compression header, slice headers, compressed blocks and landmarks. The
// record array goes back to the handle's spare arrays. Safe to run on another thread while the
// handle fills its next container.
int cram_encode_container(cram_fd* fd, cram_container* c);
// Fetches the reference span of the run of records with record i's reference id.
int cram_fetch_slice_reference(cram_fd* fd, cram_container* c, int i);
// cram_encode_container, then the container written whole.
int cram_flush_container(cram_fd* fd, cram_container* c);

// Record encoding, exposed for the container encoder and tests.
int process_one_read(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr,
                     BamRecord* b, int rnum);
// The record's RG:Z value (pointing into the record), or null when it has none or a tag
// cannot be encoded (after a message; then *failed is set when given). With `dropCg` the CG
// tag is left out: it held the record's CIGAR, which the read features now store.
// MD and NM are left out only when `regen` holds exactly their values: a reader regenerates
// those from the reference; any other stored value (or any, without `regen`) is kept verbatim.
struct CramRegenTags;
char* cram_encode_aux(BamRecord* b, cram_container* c, cram_slice* s, cram_record* cr,
                      int* failed = nullptr, bool dropCg = false,
                      const CramRegenTags* regen = nullptr);

// The MD and NM values a reader regenerates for a mapped record from the reference held by the
// container, following the record's CIGAR (`cigar` holds `nCigar` little-endian words).
struct CramRegenTags {
  bool valid = false;  // false when some aligned base lies outside the held reference
  std::string md;
  int64_t nm = 0;
};
void cram_regen_tags(const cram_container* c, const BamRecord* b, const unsigned char* cigar,
                     uint32_t nCigar, CramRegenTags* out);
// Appends a feature to the slice's list and counts its FP and FC values.
int cram_add_feature(cram_container* c, cram_slice* s, cram_record* r, const cram_feature* f);
// A 'Q' feature at read position `pos` (0-based), its quality appended to the quality block.
int cram_add_quality(cram_container* c, cram_slice* s, cram_record* r, int32_t pos, int32_t qual);
// A 'B' feature with its base counted and its quality appended to the quality block.
int cram_add_base(cram_container* c, cram_slice* s, cram_record* r, int32_t pos, int32_t base,
                  int32_t qual);

// Renderers of the headers.
cram_block* cram_encode_compression_header(cram_fd* fd, cram_container* c,
                                           cram_compression_header* h);
cram_block* cram_encode_slice_header(cram_fd* fd, cram_slice* s);
// Gives an encoded container the output's running record counter (advancing it), renders its
// slice headers again and adjusts landmarks and length to their new sizes.
int cram_renumber_records(cram_fd* fd, cram_container* c);
