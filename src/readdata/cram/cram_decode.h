// CRAM decoding: the compression header of a container (preservation map, data series and tag
// encoding maps with their codecs, tag dictionary) and the decoding of a slice's records into
// cram_records, with bases and CIGAR rebuilt from the reference and the read features, MD and
// NM regenerated and mates resolved within the slice.
//
// Results follow the library's convention: 0 or -1 (or non-zero), a pointer or null, one line
// on standard error where a message is due.
#pragma once

#include <cstdint>
#include <string>

#include "readdata/cram/cram_container.h"
#include "readdata/cram/sam_header.h"

struct cram_block;
struct cram_codec;
struct cram_fd;
struct cram_slice;

// Data series numbers: indexes of a compression header's codecs and of the writer's statistics,
// and the content ids of the writer's external blocks. 0 to 10 and 40 to 43 are no series.
enum cram_data_series : int {
  DS_RN = 11, DS_QS, DS_IN, DS_SC, DS_BF, DS_CF, DS_AP, DS_RG, DS_MQ, DS_NS, DS_MF, DS_TS,
  DS_NP, DS_NF, DS_RL, DS_FN, DS_FC, DS_FP, DS_DL, DS_BA, DS_BS, DS_TL, DS_RI, DS_RS, DS_PD,
  DS_HC, DS_BB, DS_QQ, DS_TN,
  DS_TC = 44, DS_TM, DS_TV,
  DS_END
};
constexpr int kCramCodecSlots = DS_END;  // 47

// One entry of a data series or tag encoding map.
struct cram_map {
  int key;          // data series: first << 8 | second; tags: first << 16 | second << 8 | type
  int encoding;
  int offset;       // of the encoding's parameters within the header block
  int size;         // parameter bytes
  cram_codec* codec;  // tag entries only; a data series' codec sits in the header's `codecs`
  cram_map* next;
};

constexpr int kCramMapBuckets = 32;
// Bucket of a two-character key.
inline int cram_map_bucket(int c1, int c2) { return (c1 * 3 + c2) & (kCramMapBuckets - 1); }

// A preservation map value: the integer value of AP, MI, PI, RN, RR and UI, or the raw bytes of
// SM and TD within the header block.
struct cram_pmap_value {
  int i;
  const unsigned char* p;
};
typedef sam_header_map<sam_header_str_key, cram_pmap_value> cram_pmap;
typedef sam_header_map<sam_header_str_key, int> cram_line_map;

// The read bases that each reference base (rows A, C, G, T, N) can be substituted by, in the
// order in which a substitution matrix stores their 2-bit codes; as codes 0 to 3 in this order
// it is also the default matrix.
extern const char kCramSubOrder[5][5];

struct cram_compression_header {
  // CRAM 1.0 only (zero otherwise): the container fields stored at the front of the block.
  int32_t ref_seq_id, ref_seq_start, ref_seq_span, num_records, num_landmarks;
  int32_t* landmark;

  int32_t mapped_qs_included;    // MI
  int32_t unmapped_qs_included;  // UI
  int32_t unmapped_placed;       // PI
  int32_t qs_included;
  int32_t read_names_included;   // RN
  int32_t ap_delta;              // AP: positions stored as differences within the slice

  // [reference base row A C G T N][2-bit code] → read base.
  char substitution_matrix[5][4];

  // The tag dictionary: the block holding the 0-terminated lines, and the start of each line.
  cram_block* TD_blk;
  int nTL;
  unsigned char** TL;
  cram_line_map* TD_hash;        // writer: line text → line index
  string_pool* TD_keys;          // writer: the line texts of TD_hash

  cram_pmap* preservation_map;
  cram_map* rec_encoding_map[kCramMapBuckets];
  cram_map* tag_encoding_map[kCramMapBuckets];
  cram_codec* codecs[kCramCodecSlots];

  // Writer: the uncompressed header.
  char* uncomp;
  size_t uncomp_size, uncomp_alloc;

  uint32_t data_series;  // series to decode, as bits; the decoder asks for all
};

// An empty header for the writer: default matrix and flags, an empty tag dictionary block
// (CORE, id 0), an empty line map and a key pool. Null when memory runs out.
cram_compression_header* cram_new_compression_header();
// Parses a compression header block (decompressed first when needed). May change the handle's
// `no_ref` (key RR), which then stays changed even when the parse fails later. Null on failure.
cram_compression_header* cram_parse_compression_header(cram_fd* fd, cram_block* b);
// Fills the tag dictionary from a TD value (ITF8 byte count, then the bytes, within `len`).
// Bytes consumed, or -1.
int cram_parse_tag_dictionary(const unsigned char* cp, int len, cram_compression_header* h);
void cram_free_compression_header(cram_compression_header* h);  // null allowed

// The codec of tag (name, type), or null.
cram_codec* cram_tag_codec(const cram_compression_header* h, int c1, int c2, int type);

// Decompresses every block of the slice. 0, or -1 when a block does not decompress.
int cram_prepare_slice_blocks(cram_fd* fd, cram_compression_header* h, cram_slice* s);
// Decodes every record of the slice into s->crecs and the slice's blocks. 0 when every record
// decoded, non-zero otherwise.
int cram_decode_slice(cram_fd* fd, cram_container* c, cram_slice* s, sam_header* sh);
// The MD5 of the reference bases slice header `hd` spans, made as slices' checksums are made:
// from `bases`, which hold its reference's 1-based positions start..end (the span clipped to
// them). `loud` prints a line where the span reaches past them. False when no digest is made.
bool cram_slice_span_md5(const cram_slice_header* hd, const char* bases, int64_t start, int64_t end,
                         unsigned char digest[16], bool loud);
// The cause named when the checksum slice header `hd` (of the container at byte
// `containerOffset`) carries differs from `digest`, the MD5 of the reference bases given: the
// slice by its reference span and container, and both digests.
std::string cram_slice_md5_mismatch(const cram_fd* fd, const cram_slice_header* hd, int64_t containerOffset,
                                    const unsigned char digest[16]);
// Rebuilds one mapped record's bases, qualities and CIGAR from its read features and the
// reference, and (with decode_md) appends MD and NM unless its own tags carry them or `noRegen`
// (kCramNoMd, kCramNoNm) rules them out. `sh` gives the reference lengths; `seq` and `qual` are
// the record's `length` bytes in the slice's blocks. 0, or non-zero on failure.
int cram_decode_record_features(cram_fd* fd, cram_compression_header* h, cram_slice* s,
                                cram_block* core, cram_record* cr, sam_header* sh, int cf,
                                char* seq, char* qual, int noRegen = 0);
