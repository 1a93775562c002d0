// The in-memory BAM alignment record and BAM header, and the free functions that are the only
// code allowed to know the layout of a record's variable part: CIGAR queries, the 4-bit base
// codec, aux tags, mate flags, template length, record construction and record comparison.
//
// Records and headers are plain structures whose memory comes from the malloc family, so any
// layer may grow (realloc) or free it. None of the functions keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One alignment record in the BAM layout, without the leading block size.
//
// `data` holds, back to back:
//   read name      qnameLen bytes, NUL included                 at 0
//   CIGAR          nCigar uint32 words, length << 4 | op         at qnameLen
//   bases          (seqLen + 1) / 2 bytes, 4-bit codes, earlier
//                  base in the high nibble                       at qnameLen + 4 * nCigar
//   qualities      seqLen plain Phred bytes; 0xFF first = none
//   aux tags       auxLen bytes, up to dataLen
// Invariant: dataLen = qnameLen + 4*nCigar + (seqLen+1)/2 + seqLen + auxLen <= dataCap.
// Multi-byte values in `data` are little-endian (the machine order on every supported host).
struct BamRecord {
  int32_t tid;        // reference index, -1 when none
  int32_t pos;        // 0-based leftmost position, -1 when none
  uint16_t bin;       // index bin of [pos, end)
  uint8_t qual;       // mapping quality, 255 = unavailable
  uint8_t qnameLen;   // read name length including its NUL
  uint16_t flag;      // SAM flag bits
  uint16_t nCigar;    // number of CIGAR operations
  int32_t seqLen;     // number of bases
  int32_t mtid;       // mate reference index, -1 when none
  int32_t mpos;       // mate 0-based position, -1 when none
  int32_t isize;      // signed template length
  int32_t auxLen;     // bytes of aux tags
  int32_t dataLen;    // bytes of `data` in use
  int32_t dataCap;    // allocated bytes of `data`
  uint8_t* data;      // variable part; malloc family, owned by the record
};

// A BAM header. The object itself is allocated zero-filled by whoever creates it;
// bam_header_destroy frees what the fields point to and leaves the object to its owner.
struct BamHeader {
  int32_t nTargets;     // number of reference sequences
  char** targetName;    // nTargets names, each allocated separately
  uint32_t* targetLen;  // nTargets reference lengths
  int32_t textLen;      // header text length without its NUL
  char* text;           // SAM header text, NUL-terminated
};

// CIGAR operation codes, indexes into "MIDNSHP=XB".
enum : uint32_t {
  BAM_CMATCH = 0, BAM_CINS = 1, BAM_CDEL = 2, BAM_CREF_SKIP = 3, BAM_CSOFT_CLIP = 4,
  BAM_CHARD_CLIP = 5, BAM_CPAD = 6, BAM_CEQUAL = 7, BAM_CDIFF = 8, BAM_CBACK = 9,
};

// Two bits per operation k at bits 2k and 2k+1: bit 0 consumes query, bit 1 consumes reference.
constexpr uint32_t kBamCigarType = 0x3C1A7;

inline uint32_t bam_cigar_op(uint32_t word) { return word & 0xF; }
inline uint32_t bam_cigar_oplen(uint32_t word) { return word >> 4; }
inline bool bam_cigar_consumes_query(uint32_t op) { return (kBamCigarType >> (op * 2)) & 1; }
inline bool bam_cigar_consumes_ref(uint32_t op) { return (kBamCigarType >> (op * 2)) & 2; }

// Section addresses inside `data`; they trust the layout invariant.
inline char* bam_qname(const BamRecord* r) { return reinterpret_cast<char*>(r->data); }
inline uint32_t* bam_cigar(const BamRecord* r) {
  return reinterpret_cast<uint32_t*>(r->data + r->qnameLen);
}
inline uint8_t* bam_seq(const BamRecord* r) { return r->data + r->qnameLen + 4 * r->nCigar; }
inline uint8_t* bam_quals(const BamRecord* r) { return bam_seq(r) + (r->seqLen + 1) / 2; }
inline uint8_t* bam_aux(const BamRecord* r) { return bam_quals(r) + r->seqLen; }
// 4-bit code of base i.
inline int bam_seq_code(const uint8_t* seq, int i) { return (seq[i >> 1] >> ((~i & 1) << 2)) & 0xF; }

// Aux type class of a type character: 1 integer (c C s S i I), 2 'f', 3 'd', 4 'A',
// 5 'Z' and 'H', 0 anything else. Comparisons use it so that integer tags of different widths
// compare by value. Constant, so it is ready before any other static object.
inline constexpr uint8_t auxTypeClass[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 4, 0, 1, 0, 0, 0, 0, 5, 1, 0, 0, 0, 0, 0, 0,  // @ A B C D E F G H I J K L M N O
    0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0,  // P Q R S T U V W X Y Z
    0, 0, 0, 1, 3, 0, 2, 0, 0, 1, 0, 0, 0, 0, 0, 0,  // ` a b c d e f g h i j k l m n o
    0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // p q r s t
};
inline int bam_aux_type_class(uint8_t type) { return type < 128 ? auxTypeClass[type] : 0; }

// ---- construction and copying ----

// Index bin of [beg, end) (end exclusive), with unsigned shifts.
uint16_t bam_reg2bin(uint32_t beg, uint32_t end);

// Fills `r` (its buffer reused or grown). Copies at most nameLen characters of `name` followed
// by a NUL; `quals` null fills the quality area with 0xFF; `end` is used only for the bin.
// Returns 0, or -1 when the buffer cannot be grown or the sizes cannot be represented
// (a name longer than 254 characters, a negative count, a record over 2 GiB).
int bam_record_build(BamRecord* r, const char* name, size_t nameLen, uint16_t flag, int32_t tid,
                     int32_t pos, uint32_t end, uint8_t mapq, uint16_t nCigar, const uint32_t* cigar,
                     int32_t mtid, int32_t mpos, int32_t isize, int32_t seqLen, const char* bases,
                     const uint8_t* quals, int32_t auxLen, const uint8_t* aux);

// A new malloc'ed copy whose data is exactly dataLen bytes; null when memory runs out.
BamRecord* bam_record_dup(const BamRecord* src);

// Copies every field and the used data into `dst`, growing its buffer when too small.
// Returns dst; throws std::bad_alloc when the buffer cannot be grown (dst is then unchanged).
BamRecord* bam_record_copy(BamRecord* dst, const BamRecord* src);

// Frees the record's data and the record (a null record is ignored).
void bam_record_free(BamRecord* r);

// Checks that a record obtained from outside (a file) can be used safely: the name is
// NUL-terminated, the sections fit in dataLen with auxLen matching, dataLen fits in dataCap, and
// every aux tag has a known type and a value that lies wholly inside the record (Z/H texts end
// in a NUL, B arrays have a known subtype and a count that fits). Returns 0, or -1 with a short
// cause in *why when `why` is not null.
int bam_record_check(const BamRecord* r, const char** why);

// ---- CIGAR and bases ----

// Exclusive 0-based reference end; `pos` when the record has no CIGAR. A B operation moves the
// end back over the query bases it names; a trailing B is ignored.
uint32_t bam_end_position(const BamRecord* r, const uint32_t* cigar);

// Exclusive end of the stretch a .bai files the record under, and so the stretch a region read
// finds it in: one base at `pos` for an unmapped read (whatever CIGAR it keeps), a read without
// CIGAR, or a CIGAR that consumes no reference; the aligned end otherwise.
int64_t bam_index_end(const BamRecord* r);
// The same rule from a record's fields, `alignedEnd` being bam_end_position (or pos + 1 without
// CIGAR): what every cache and window uses to hand a read on, so that a read reaches the same
// windows however much of the file was loaded before them.
inline int64_t bam_index_end(uint16_t flag, int64_t pos, int64_t alignedEnd) {
  return (flag & 0x4) || pos < 0 || alignedEnd <= pos ? pos + 1 : alignedEnd;
}

// The number of bases the CIGAR spells out (the operations that consume the query).
int64_t bam_cigar_query_length(const BamRecord* r);

// What samtools refuses in a record whose layout fits (bam_record_check): a mapped read whose
// CIGAR does not spell out exactly its bases (unmapped reads and reads stored without bases are
// exempt), or an aux tag that does not lie wholly inside the record (a truncated value, an
// unknown type or array subtype, a text without its NUL, an array longer than what is left).
// Returns 0, or -1 with a short cause naming the field in `why` (at least 96 bytes).
int bam_record_check_fields(const BamRecord* r, char* why, size_t size);

// Writes seqLen letters of "=ACMGRSVTWYHKDBN" (no NUL). With reverseIfReverse on a record with
// flag 0x10, writes the reverse complement.
void bam_decode_seq(const BamRecord* r, char* out, bool reverseIfReverse);

// Encodes seqLen letters of `text` into the base area. Case-sensitive: a letter outside
// "=ACMGRSVTWYHKDBN" (lower case among them) becomes code 0. With reverseIfReverse on a record
// with flag 0x10, stores the reverse complement of the text.
void bam_encode_seq(BamRecord* r, const char* text, bool reverseIfReverse);

// ---- aux tags ----
// A type pointer points at a tag's type character, a tag pointer at its first name character.
// Scans stop at the first tag that does not lie wholly inside the record, so a damaged tail is
// never read; such a tag and those after it are not seen.

// Type pointer of the first tag named `tag` (two characters), or null.
const uint8_t* bam_aux_find(const BamRecord* r, const char* tag);
uint8_t* bam_aux_find(BamRecord* r, const char* tag);

// Clears `out`, then appends the tag pointer of every tag in record order.
void bam_aux_list(const BamRecord* r, std::vector<const uint8_t*>& out);

// Appends name, type and `len` value bytes at the end of the record (growing the buffer; throws
// std::bad_alloc when it cannot). Pointers into the record are invalid afterwards.
void bam_aux_append(BamRecord* r, const char* tag, char type, int32_t len, const uint8_t* value);

// Removes the tag whose type pointer is `type` (one returned by bam_aux_find on `r`; null does
// nothing). Returns 0.
int bam_aux_delete(BamRecord* r, const uint8_t* type);

// Removes the "PG" tag when present.
void bam_aux_remove_pg(BamRecord* r);

// Value of a c C s S i I tag as int32 ('I' above 2^31 wraps); 0 for other types and for null.
int32_t bam_aux_to_int(const uint8_t* type);
// Byte of an 'A' tag; 0 otherwise.
int bam_aux_to_char(const uint8_t* type);
// Text of a 'Z' or 'H' tag; null otherwise.
const char* bam_aux_to_string(const uint8_t* type);

// Writes the SAM text of one tag (B arrays as "XX:B:-", integers as "XX:i:", 'f' and 'd' with
// %f) into buf, at most `size` bytes with the NUL; returns what snprintf returned.
int bam_aux_format(char* buf, size_t size, const uint8_t* tag);

// Byte-wise order of the two name characters.
bool bam_aux_name_less(const uint8_t* a, const uint8_t* b);

// ---- mates ----

// Makes each read's mate-unmapped (0x8) and mate-reverse (0x20) bits agree with the other
// read's unmapped (0x4) and reverse (0x10) bits. No other bit changes.
void bam_sync_mate_flags(uint32_t* flagA, uint32_t* flagB);

// Signed template length from read 1's side; starts 0-based, ends exclusive. 0 when either read
// is unmapped, when the references differ, or when both 5' ends coincide.
int32_t bam_template_length(int32_t tid1, uint32_t flag1, int32_t start1, int32_t end1,
                            int32_t tid2, uint32_t flag2, int32_t start2, int32_t end2);

// ---- comparison ----

// Sort order of records: tid (unsigned, so -1 last; skipped with ignoreTid), pos, forward before
// reverse, name, flag without the bits of `mask`, mapping quality, mate tid (unsigned), mate pos,
// and template length unless `mask` has any of the bits 0x160000. Negative, 0 or positive.
int bam_record_compare(const BamRecord* a, const BamRecord* b, int ignoreTid, int mask);

// bam_record_compare, then with level >= 1 the CIGAR, base and quality bytes, then with level >= 2
// the aux tags: at level 2 or 3 with `tags`, only the listed tags, by value; at level 4 all tags
// in name order by value (the first tag of each listed name left out); otherwise the raw aux
// bytes. *keyResult (when given) receives the bam_record_compare result. Throws
// std::runtime_error for a listed BI or BD tag that does not fit in its record.
int bam_record_compare_deep(const BamRecord* a, const BamRecord* b, int level,
                            const std::vector<std::string>* tags, int* keyResult, int ignoreTid,
                            int mask);

// ---- header ----

// Frees the names, the two arrays and the text, and clears the fields (null is ignored).
void bam_header_destroy(BamHeader* h);
