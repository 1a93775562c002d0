/*
 * Lays out, checks, reads, edits and compares BAM records whose variable part is one malloc'ed
 * buffer: name, CIGAR words, packed bases, qualities, then aux tags. No offsets are stored;
 * positions are derived from qnameLen, nCigar and seqLen, so these must be right before a section
 * is touched. Code that lengthens the buffer goes through grow, which may move it and so ends the
 * life of pointers into the record. The tag functions walk the aux area tag by tag with
 * aux_tag_size, since a tag's size is known only from its type. Readers of CIGAR words and of
 * single tag values do no bounds checks, so bam_record_check belongs before them on data from
 * outside.
 */
#include "readdata/bamrecord.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

constexpr char kCodeToBase[] = "=ACMGRSVTWYHKDBN";
// The IUPAC complement of each code's letter, for the reverse strand (S and W are their own
// complements).
constexpr char kCodeToComplement[] = "=TGKCYSBAWRDMHVN";

// Letter -> 4-bit code, forward and complemented; case-sensitive, unknown letters give 0.
struct EncodeTables {
  uint8_t fwd[256];
  // A letter's entry is the code of its complement: 'A' stands at index 8 of kCodeToComplement, so
  // rev['A'] is 8, the code of 'T'.
  uint8_t rev[256];
  constexpr EncodeTables() : fwd(), rev() {
    for (int i = 15; i >= 0; --i) {
      fwd[static_cast<uint8_t>(kCodeToBase[i])] = static_cast<uint8_t>(i);
      rev[static_cast<uint8_t>(kCodeToComplement[i])] = static_cast<uint8_t>(i);
    }
  }
};
constexpr EncodeTables kEncode;

// Byte of two codes -> its two letters, forward; and its two complemented letters in reverse
// order (low nibble first), so a reversed decode also writes two letters per byte.
struct DecodeTables {
  // For the byte 0x12 (codes 1 and 2, "AC") fwd holds "AC" and rev holds "GT", the reverse
  // complement of the pair.
  char fwd[256][2];
  char rev[256][2];
  constexpr DecodeTables() : fwd(), rev() {
    for (int b = 0; b < 256; ++b) {
      fwd[b][0] = kCodeToBase[b >> 4];
      fwd[b][1] = kCodeToBase[b & 15];
      rev[b][0] = kCodeToComplement[b & 15];
      rev[b][1] = kCodeToComplement[b >> 4];
    }
  }
};
constexpr DecodeTables kDecode;

// Goes through memcpy because values in the record buffer follow a name and tags of any length and
// so may be unaligned. The bytes are taken in host order, which matches BAM's little-endian layout
// on a little-endian machine.
template <typename T>
inline T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline int sign_of(int64_t d) { return (d > 0) - (d < 0); }
// A difference as the int result of a comparison: itself when it fits, else its sign.
inline int diff_result(int64_t d) {
  // A plain cast of a large difference could flip its sign: 3000000000 does not fit an int, so the
  // result is 1.
  return (d > INT_MAX || d < INT_MIN) ? sign_of(d) : static_cast<int>(d);
}

// Offset of the aux area, from the fixed fields.
inline int64_t aux_offset(const BamRecord* r) {
  // Computed in 64 bits so that damaged length fields cannot overflow before they are compared
  // with dataLen. With qnameLen 5, one CIGAR operation and 7 bases it gives 5 + 4 + 4 + 7 = 20;
  // the odd base takes a whole byte.
  return int64_t(r->qnameLen) + 4 * int64_t(r->nCigar) + (int64_t(r->seqLen) + 1) / 2 + r->seqLen;
}

// Element size of a B array subtype; 0 for one samtools does not read. The letters' case is part
// of their meaning ('c' signed, 'C' unsigned), so 'F', 'a' or 'Z' are no subtypes.
inline int b_elem_size(uint8_t sub) {
  switch (sub) {
    case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 0;
  }
}

// Whole size (name, type and value) of the tag at p, or 0 when it does not lie wholly inside
// [p, end). An unknown type has an empty value.
size_t aux_tag_size(const uint8_t* p, const uint8_t* end) {
  // The size is worked out from the type first and compared with the bytes left at the end; only
  // types that need more than the three head bytes to know their size look further, after checking
  // that those bytes exist.
  size_t avail = static_cast<size_t>(end - p);
  if (avail < 3) return 0;
  size_t n;
  switch (p[2]) {
    case 'A': case 'c': case 'C': n = 4; break;
    case 's': case 'S': n = 5; break;
    case 'i': case 'I': case 'f': n = 7; break;
    case 'd': n = 11; break;
    case 'Z': case 'H': {
      const void* nul = std::memchr(p + 3, 0, avail - 3);
      if (!nul) return 0;
      // Counts the two name bytes, the type, the text and its NUL: "ab" as a Z value makes 3 + 2 +
      // 1 = 6.
      n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) + 1;
      break;
    }
    case 'B': {
      if (avail < 8) return 0;
      int32_t count = load<int32_t>(p + 4);
      if (count < 0) return 0;
      // The 8 bytes are name, type, subtype and a 32-bit count. Three elements of subtype 'S' make
      // 8 + 3 * 2 = 14. An unknown subtype has element size 0, so the array counts as its head
      // alone; callers that must refuse it ask aux_type_known first.
      n = 8 + static_cast<size_t>(count) * b_elem_size(p[3]);
      break;
    }
    default: n = 3; break;
  }
  return n <= avail ? n : 0;
}

// Whether the type (and B subtype) is one samtools reads: exactly these letters, in this case
// (an 'NM:z' written on would be a record samtools calls corrupted); p has 3 bytes or more
// before end.
inline bool aux_type_known(const uint8_t* p, const uint8_t* end) {
  switch (p[2]) {
    case 'A': case 'c': case 'C': case 's': case 'S': case 'i': case 'I': case 'f': case 'd': case 'Z': case 'H':
      return true;
    case 'B': return end - p < 4 || b_elem_size(p[3]) != 0;  // a cut array head is caught by size
    default: return false;
  }
}

// Bounds of the aux scan: [begin, end); begin == end when the fields do not fit.
inline void aux_bounds(const BamRecord* r, const uint8_t** begin, const uint8_t** end) {
  int64_t off = aux_offset(r);
  int64_t len = r->dataLen;
  // Collapsing to an empty range keeps every scan loop from starting when the fixed fields alone
  // overrun the data or there is no buffer.
  if (r->data == nullptr || len < 0 || off > len) off = len = 0;
  *begin = r->data + off;
  *end = r->data + len;
}

// Returns the type byte of the first tag with this name, not its name bytes; the value starts one
// byte further on. The scan stops at a tag that does not fit, so a tag behind damaged data is
// reported as absent.
const uint8_t* find_tag(const BamRecord* r, const char* tag) {
  const uint8_t *p, *end;
  aux_bounds(r, &p, &end);
  while (p < end) {
    size_t n = aux_tag_size(p, end);
    if (n == 0) return nullptr;
    if (p[0] == static_cast<uint8_t>(tag[0]) && p[1] == static_cast<uint8_t>(tag[1])) return p + 2;
    p += n;
  }
  return nullptr;
}

// Grows `data` to hold `needed` bytes: the capacity becomes the smallest power of two at
// least `needed` (capped at INT32_MAX). Returns false, leaving the record as it was, on failure.
bool grow(BamRecord* r, int64_t needed) {
  // A need of 0 bytes on an empty record succeeds without allocating, so data may still be null
  // after a successful call.
  if (needed <= r->dataCap) return true;
  if (needed > INT32_MAX) return false;
  int64_t cap = 1;
  while (cap < needed) cap <<= 1;
  // A need above 2^30 doubles the capacity to 2^31, one more than dataCap can hold; the cap brings
  // it back into range. A need of 100 gives 128.
  if (cap > INT32_MAX) cap = INT32_MAX;
  // The result goes to a separate pointer because a failed realloc leaves the old block allocated,
  // and the record must keep owning it.
  void* p = std::realloc(r->data, static_cast<size_t>(cap));
  if (!p) return false;
  r->data = static_cast<uint8_t*>(p);
  r->dataCap = static_cast<int32_t>(cap);
  return true;
}

// Reads exactly seqLen letters from text and does not look for a NUL, so text must hold that many.
// The record's lengths must be set already, since they place the bases and give their number.
void encode(BamRecord* r, const char* text, bool reverse) {
  uint8_t* s = bam_seq(r);
  int32_t n = r->seqLen;
  if (n <= 0) return;
  // The reverse branch ORs its nibbles in, so the bytes must start at zero. Reused buffers still
  // hold the previous record here.
  std::memset(s, 0, static_cast<size_t>((n + 1) / 2));
  const auto* t = reinterpret_cast<const uint8_t*>(text);
  if (!reverse) {
    int32_t i = 0;
    for (; i + 1 < n; i += 2) {
      s[i >> 1] = static_cast<uint8_t>(kEncode.fwd[t[i]] << 4 | kEncode.fwd[t[i + 1]]);
    }
    // The last base of an odd length takes the high nibble; the low one stays 0.
    if (i < n) s[i >> 1] = static_cast<uint8_t>(kEncode.fwd[t[i]] << 4);
  } else {
    for (int32_t i = 0; i < n; ++i) {
      // The shift is 4 for even i and 0 for odd i, so the first base of each pair goes to the high
      // nibble. For n = 3 the letters are taken in the order t[2], t[1], t[0].
      s[i >> 1] |= static_cast<uint8_t>(kEncode.rev[t[n - 1 - i]] << ((~i & 1) << 2));
    }
  }
}

// Value comparison of two tags of the same name, by type class.
int compare_tag_values(const uint8_t* ta, const uint8_t* tb) {
  // Tags of different classes are ordered by class alone, and their values are not looked at. Both
  // pointers are at type bytes.
  int ca = bam_aux_type_class(*ta), cb = bam_aux_type_class(*tb);
  if (ca != cb) return ca - cb;
  switch (ca) {
    case 1: return diff_result(int64_t(bam_aux_to_int(ta)) - bam_aux_to_int(tb));
    case 4: return int(ta[1]) - int(tb[1]);
    case 5: return std::strcmp(reinterpret_cast<const char*>(ta + 1), reinterpret_cast<const char*>(tb + 1));
    default: return 0;  // floats, doubles and arrays count as equal
  }
}

// BI and BD hold one character per base plus the NUL; a shorter tag is corrupt.
void check_indel_tag(const BamRecord* r, const uint8_t* type, const std::string& name, const char* which) {
  if (type == nullptr || (name != "BI" && name != "BD")) return;
  if ((r->data + r->dataLen) - type < int64_t(r->seqLen) + 1) {
    throw std::runtime_error("corrupt aux data for tag " + name + " in the " + which +
                             " bam file, read name " + bam_qname(r));
  }
}

}  // namespace

// Returns the smallest bin that holds all of [beg, end), trying the 16 kb level first. Each
// constant is the number of bins in the larger levels, as in 1 + 8 + 64 + 512 + 4096 = 4681.
// [16000, 17000) crosses a 16384 border but stays within one 128 kb window, so it gets 585. A
// position of -1 with end 0 wraps to 266824, which cut to 16 bits is 4680.
uint16_t bam_reg2bin(uint32_t beg, uint32_t end) {
  uint32_t e = end - 1;
  if (beg >> 14 == e >> 14) return static_cast<uint16_t>(4681 + (beg >> 14));
  if (beg >> 17 == e >> 17) return static_cast<uint16_t>(585 + (beg >> 17));
  if (beg >> 20 == e >> 20) return static_cast<uint16_t>(73 + (beg >> 20));
  if (beg >> 23 == e >> 23) return static_cast<uint16_t>(9 + (beg >> 23));
  if (beg >> 26 == e >> 26) return static_cast<uint16_t>(1 + (beg >> 26));
  return 0;
}

int bam_record_build(BamRecord* r, const char* name, size_t nameLen, uint16_t flag, int32_t tid,
                     int32_t pos, uint32_t end, uint8_t mapq, uint16_t nCigar, const uint32_t* cigar,
                     int32_t mtid, int32_t mpos, int32_t isize, int32_t seqLen, const char* bases,
                     const uint8_t* quals, int32_t auxLen, const uint8_t* aux) {
  // qnameLen is 8 bits and counts the NUL.
  if (nameLen > 254 || seqLen < 0 || auxLen < 0) return -1;
  int64_t needed =
      int64_t(nameLen) + 1 + 4 * int64_t(nCigar) + (int64_t(seqLen) + 1) / 2 + seqLen + auxLen;
  // Everything that can fail comes before the first field is written, so a return of -1 leaves the
  // old record intact.
  if (!grow(r, needed)) return -1;

  // The fields are set before anything is copied because the section accessors and encode take
  // their places and lengths from them.
  r->dataLen = static_cast<int32_t>(needed);
  r->auxLen = auxLen;
  r->tid = tid;
  r->pos = pos;
  r->flag = flag;
  r->nCigar = nCigar;
  r->qual = mapq;
  r->qnameLen = static_cast<uint8_t>(nameLen + 1);
  r->seqLen = seqLen;
  r->mtid = mtid;
  r->mpos = mpos;
  r->isize = isize;
  r->bin = bam_reg2bin(static_cast<uint32_t>(pos), end);

  // Like strncpy: the name stops at its own NUL and the rest of the field is zero.
  char* qn = bam_qname(r);
  size_t copied = nameLen ? strnlen(name, nameLen) : 0;
  if (copied) std::memcpy(qn, name, copied);
  std::memset(qn + copied, 0, nameLen + 1 - copied);
  if (nCigar) std::memcpy(bam_cigar(r), cigar, 4 * size_t(nCigar));
  encode(r, bases, false);
  if (quals) {
    if (seqLen) std::memcpy(bam_quals(r), quals, size_t(seqLen));
  } else {
    // 0xFF in every quality byte is BAM's mark for missing qualities.
    std::memset(bam_quals(r), 0xFF, size_t(seqLen));
  }
  if (auxLen) std::memcpy(bam_aux(r), aux, size_t(auxLen));
  return 0;
}

// The copy gets a buffer of exactly dataLen bytes, or none when the source holds no data, and
// belongs to the caller, who releases it with bam_record_free.
BamRecord* bam_record_dup(const BamRecord* src) {
  auto* r = static_cast<BamRecord*>(std::malloc(sizeof(BamRecord)));
  if (!r) return nullptr;
  *r = *src;
  r->data = nullptr;
  r->dataCap = 0;
  if (src->dataLen > 0) {
    r->data = static_cast<uint8_t*>(std::malloc(size_t(src->dataLen)));
    if (!r->data) {
      std::free(r);
      return nullptr;
    }
    std::memcpy(r->data, src->data, size_t(src->dataLen));
    r->dataCap = src->dataLen;
  }
  return r;
}

BamRecord* bam_record_copy(BamRecord* dst, const BamRecord* src) {
  if (dst == src) return dst;
  // Growing first means that a failed allocation throws with dst unchanged. dst must be an
  // initialised record, since its old buffer and capacity are reused.
  if (!grow(dst, src->dataLen)) throw std::bad_alloc();
  uint8_t* data = dst->data;
  int32_t cap = dst->dataCap;
  *dst = *src;
  // The struct assignment has just put src's pointer into dst. Putting back the saved buffer and
  // capacity keeps the two records from sharing, and later freeing, one block.
  dst->data = data;
  dst->dataCap = cap;
  if (src->dataLen > 0) std::memcpy(dst->data, src->data, size_t(src->dataLen));
  return dst;
}

void bam_record_free(BamRecord* r) {
  if (!r) return;
  std::free(r->data);
  std::free(r);
}

// Each test relies on those before it: the buffer is read only after the lengths are known to fit,
// and qnameLen - 1 is a valid index only because qnameLen is not 0. The cause is a string literal,
// so the caller must not free it.
int bam_record_check(const BamRecord* r, const char** why) {
  const char* cause = nullptr;
  int64_t fixed = aux_offset(r);
  if (r->qnameLen == 0) {
    cause = "empty read name field";
  } else if (r->seqLen < 0) {
    cause = "negative sequence length";
  } else if (r->dataLen < 0 || r->dataLen > r->dataCap || (r->dataLen > 0 && r->data == nullptr)) {
    cause = "data length outside its buffer";
  } else if (fixed > r->dataLen) {
    cause = "name, CIGAR, bases and qualities run past the record";
  } else if (r->auxLen != r->dataLen - fixed) {
    cause = "aux length disagrees with the record size";
  } else if (r->data[r->qnameLen - 1] != 0) {
    cause = "read name not NUL-terminated";
  } else {
    const uint8_t *p, *end;
    aux_bounds(r, &p, &end);
    while (p < end) {
      if (end - p < 3) {
        cause = "truncated aux tag";
        break;
      }
      if (!aux_type_known(p, end)) {
        cause = p[2] == 'B' ? "unknown aux array subtype" : "unknown aux type";
        break;
      }
      size_t n = aux_tag_size(p, end);
      if (n == 0) {
        cause = "aux value runs past the record";
        break;
      }
      p += n;
    }
  }
  if (cause && why) *why = cause;
  return cause ? -1 : 0;
}

// Starts at pos and adds the length of each operation that consumes reference, so without any such
// operation the end equals pos. The words are read with load because a name of arbitrary length
// precedes them.
uint32_t bam_end_position(const BamRecord* r, const uint32_t* cigar) {
  const auto* words = reinterpret_cast<const uint8_t*>(cigar);
  const int n = r->nCigar;
  uint32_t end = static_cast<uint32_t>(r->pos);
  for (int k = 0; k < n; ++k) {
    uint32_t w = load<uint32_t>(words + 4 * k);
    uint32_t op = bam_cigar_op(w), len = bam_cigar_oplen(w);
    if (op == BAM_CBACK) {
      if (k == n - 1) break;  // a trailing B means nothing
      // Walk back over the preceding operations until `len` query bases are covered; the
      // reference length passed over is taken back from the end.
      uint32_t q = 0, back = 0;
      int l = k - 1;
      for (; l >= 0; --l) {
        uint32_t w1 = load<uint32_t>(words + 4 * l);
        uint32_t op1 = bam_cigar_op(w1), len1 = bam_cigar_oplen(w1);
        if (bam_cigar_consumes_query(op1)) {
          // The operation that reaches `len` is passed over only in part, by the query bases still
          // lacking. For 10M2D3M5B the walk takes 3 from 3M, 2 from the deletion and 5 - 3 = 2
          // from 10M, so the end moves back by 7.
          if (q + len1 >= len) {
            if (bam_cigar_consumes_ref(op1)) back += len - q;
            break;
          }
          q += len1;
        }
        if (bam_cigar_consumes_ref(op1)) back += len1;
      }
      // With fewer than `len` query bases before the B, the walk runs off the front (l is -1) and
      // the end starts again at pos.
      end = l < 0 ? static_cast<uint32_t>(r->pos) : end - back;
    } else if (bam_cigar_consumes_ref(op)) {
      end += len;
    }
  }
  return end;
}

// Records that are unmapped, lack a CIGAR or have a negative position count as one base long. The
// sum is 64-bit, so a pos of INT32_MAX does not overflow.
int64_t bam_index_end(const BamRecord* r) {
  if ((r->flag & 0x4) || r->nCigar == 0 || r->pos < 0) return int64_t(r->pos) + 1;
  return bam_index_end(r->flag, r->pos, bam_end_position(r, bam_cigar(r)));
}

// Reads nCigar words without checking the buffer, so the record must have passed bam_record_check.
int64_t bam_cigar_query_length(const BamRecord* r) {
  const uint8_t* words = r->data + r->qnameLen;
  int64_t bases = 0;
  for (int k = 0; k < r->nCigar; ++k) {
    const uint32_t w = load<uint32_t>(words + 4 * k);
    if (bam_cigar_consumes_query(bam_cigar_op(w))) bases += bam_cigar_oplen(w);
  }
  return bases;
}

// Checks the content that bam_record_check leaves alone, namely CIGAR against sequence length, and
// words its aux complaints with the tag's name. It writes only to `why`, cut to `size`, and only
// when it returns -1.
int bam_record_check_fields(const BamRecord* r, char* why, size_t size) {
  // Reads stored without bases ('*') and unmapped reads may keep any CIGAR.
  if (r->seqLen > 0 && r->nCigar > 0 && !(r->flag & 0x4)) {
    const int64_t bases = bam_cigar_query_length(r);
    if (bases != r->seqLen) {
      std::snprintf(why, size, "its CIGAR spells out %lld bases but SEQ holds %d", static_cast<long long>(bases),
                    r->seqLen);
      return -1;
    }
  }
  const uint8_t *p, *end;
  aux_bounds(r, &p, &end);
  while (p < end) {
    if (end - p < 3) {
      std::snprintf(why, size, "its aux data end inside a tag, %d bytes before the record's end", int(end - p));
      return -1;
    }
    const char n1 = static_cast<char>(p[0]), n2 = static_cast<char>(p[1]), type = static_cast<char>(p[2]);
    if (!aux_type_known(p, end)) {
      if (p[2] == 'B') {
        std::snprintf(why, size, "its aux tag %c%c:B has an unknown array subtype (byte %d)", n1, n2, p[3]);
      } else {
        std::snprintf(why, size, "its aux tag %c%c has an unknown type (byte %d)", n1, n2, p[2]);
      }
      return -1;
    }
    const size_t n = aux_tag_size(p, end);
    if (n == 0) {
      std::snprintf(why, size, "the value of its aux tag %c%c:%c runs past the record's end", n1, n2, type);
      return -1;
    }
    p += n;
  }
  return 0;
}

// Writes exactly seqLen letters and no NUL; the caller provides the room and any terminator.
void bam_decode_seq(const BamRecord* r, char* out, bool reverseIfReverse) {
  const uint8_t* s = bam_seq(r);
  const int32_t n = r->seqLen;
  if (n <= 0) return;
  const int32_t full = n >> 1;  // bytes holding two bases
  if (!(reverseIfReverse && (r->flag & 0x10))) {
    for (int32_t j = 0; j < full; ++j) std::memcpy(out + 2 * j, kDecode.fwd[s[j]], 2);
    if (n & 1) out[n - 1] = kCodeToBase[s[full] >> 4];
  } else {
    // Base i goes to n-1-i: byte j's pair lands, swapped, at n-2-2j.
    char* o = out + n;
    for (int32_t j = 0; j < full; ++j) std::memcpy(o - 2 - 2 * j, kDecode.rev[s[j]], 2);
    // With 5 bases the full bytes 0 and 1 fill positions 3-4 and 1-2, which leaves position 0 for
    // the single base in the last byte.
    if (n & 1) out[0] = kCodeToComplement[s[full] >> 4];
  }
}

void bam_encode_seq(BamRecord* r, const char* text, bool reverseIfReverse) {
  encode(r, text, reverseIfReverse && (r->flag & 0x10));
}

const uint8_t* bam_aux_find(const BamRecord* r, const char* tag) { return find_tag(r, tag); }

uint8_t* bam_aux_find(BamRecord* r, const char* tag) { return const_cast<uint8_t*>(find_tag(r, tag)); }

// Collects pointers to the name bytes, two before what bam_aux_find returns, so a reader of values
// has to add 2. A tag that does not fit ends the list early without an error.
void bam_aux_list(const BamRecord* r, std::vector<const uint8_t*>& out) {
  out.clear();
  const uint8_t *p, *end;
  aux_bounds(r, &p, &end);
  while (p < end) {
    size_t n = aux_tag_size(p, end);
    if (n == 0) return;
    out.push_back(p);
    p += n;
  }
}

// `value` must be the complete stored form: the NUL of a Z or H text counts in len, and an array
// brings its subtype and count. An existing tag of the same name is not replaced; searches would
// go on finding the older one first. `value` must not point into this record, because grow may
// move the buffer.
void bam_aux_append(BamRecord* r, const char* tag, char type, int32_t len, const uint8_t* value) {
  if (len < 0) throw std::invalid_argument("negative aux value length");
  int64_t old = r->dataLen;
  if (!grow(r, old + 3 + len)) throw std::bad_alloc();
  uint8_t* p = r->data + old;
  p[0] = static_cast<uint8_t>(tag[0]);
  p[1] = static_cast<uint8_t>(tag[1]);
  p[2] = static_cast<uint8_t>(type);
  if (len) std::memcpy(p + 3, value, size_t(len));
  r->dataLen += 3 + len;
  r->auxLen += 3 + len;
}

// `type` is a pointer as bam_aux_find returns it. The following tags slide down over the gap, so
// pointers to them are stale afterwards; the capacity stays as it was.
int bam_aux_delete(BamRecord* r, const uint8_t* type) {
  if (!type) return 0;
  uint8_t* tag = const_cast<uint8_t*>(type) - 2;
  const uint8_t* end = r->data + r->dataLen;
  size_t n = aux_tag_size(tag, end);
  if (n == 0) n = static_cast<size_t>(end - tag);  // a damaged tail goes with the tag
  std::memmove(tag, tag + n, static_cast<size_t>(end - (tag + n)));
  r->dataLen -= static_cast<int32_t>(n);
  r->auxLen -= static_cast<int32_t>(n);
  return 0;
}

void bam_aux_remove_pg(BamRecord* r) {
  if (const uint8_t* t = bam_aux_find(static_cast<const BamRecord*>(r), "PG")) bam_aux_delete(r, t);
}

// Widens by the stored type, so the byte 0xFF is -1 as 'c' and 255 as 'C'. A missing tag, a
// non-integer type and a stored zero all give 0; a caller that must tell them apart has to look at
// the type.
int32_t bam_aux_to_int(const uint8_t* type) {
  if (!type) return 0;
  switch (*type) {
    case 'c': return static_cast<int8_t>(type[1]);
    case 'C': return type[1];
    case 's': return load<int16_t>(type + 1);
    case 'S': return load<uint16_t>(type + 1);
    case 'i': case 'I': return load<int32_t>(type + 1);
    default: return 0;
  }
}

int bam_aux_to_char(const uint8_t* type) { return type && *type == 'A' ? type[1] : 0; }

// The text is not copied: the pointer goes into the record's buffer and lasts only until that is
// changed or freed.
const char* bam_aux_to_string(const uint8_t* type) {
  return type && (*type == 'Z' || *type == 'H') ? reinterpret_cast<const char*>(type + 1) : nullptr;
}

// Takes a pointer to the name bytes, as bam_aux_list gives it. The result is snprintf's, the full
// length even when the text was cut, so a value of `size` or more means truncation. Integer types
// of every width are written as 'i', and an array is shown only as "-".
int bam_aux_format(char* buf, size_t size, const uint8_t* tag) {
  const char n1 = static_cast<char>(tag[0]), n2 = static_cast<char>(tag[1]), t = static_cast<char>(tag[2]);
  const uint8_t* v = tag + 3;
  switch (t) {
    case 'A': return std::snprintf(buf, size, "%c%c:%c:%c", n1, n2, 'A', static_cast<char>(v[0]));
    case 'B': return std::snprintf(buf, size, "%c%c:%c:-", n1, n2, 'B');
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
      return std::snprintf(buf, size, "%c%c:i:%d", n1, n2, bam_aux_to_int(tag + 2));
    case 'Z': case 'H':
      return std::snprintf(buf, size, "%c%c:%c:%s", n1, n2, t, reinterpret_cast<const char*>(v));
    case 'd': return std::snprintf(buf, size, "%c%c:%c:%lf", n1, n2, t, load<double>(v));
    case 'f': return std::snprintf(buf, size, "%c%c:%c:%f", n1, n2, t, double(load<float>(v)));
    default:
      if (size) buf[0] = 0;
      return 0;
  }
}

bool bam_aux_name_less(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 2) < 0; }

// Makes each read's mate bits (0x8 unmapped, 0x20 reverse) agree with the other read's own bits
// (0x4, 0x10). The own bits are never written, so the order of the four calls does not matter.
// With A = 0x10 and B = 0, B becomes 0x20.
void bam_sync_mate_flags(uint32_t* flagA, uint32_t* flagB) {
  auto take = [](uint32_t* dst, uint32_t dstBit, uint32_t src, uint32_t srcBit) {
    bool want = (src & srcBit) != 0;
    if (((*dst & dstBit) != 0) != want) *dst ^= dstBit;
  };
  take(flagB, 0x8, *flagA, 0x4);
  take(flagA, 0x8, *flagB, 0x4);
  take(flagB, 0x20, *flagA, 0x10);
  take(flagA, 0x20, *flagB, 0x10);
}

// Measures between the 5' ends, which for a reverse read is its last base, end - 1. A forward read
// starting at 100 and a reverse mate ending at 250 give 249 - 100 + 1 = 150; with the arguments
// swapped the result is -150. Equal 5' ends give 0.
int32_t bam_template_length(int32_t tid1, uint32_t flag1, int32_t start1, int32_t end1,
                            int32_t tid2, uint32_t flag2, int32_t start2, int32_t end2) {
  if ((flag1 & 0x4) || (flag2 & 0x4) || tid1 != tid2) return 0;
  int64_t p1 = (flag1 & 0x10) ? int64_t(end1) - 1 : start1;
  int64_t p2 = (flag2 & 0x10) ? int64_t(end2) - 1 : start2;
  if (p1 < p2) return static_cast<int32_t>(p2 - p1 + 1);
  if (p1 > p2) return static_cast<int32_t>(p2 - p1 - 1);
  return 0;
}

int bam_record_compare(const BamRecord* a, const BamRecord* b, int ignoreTid, int mask) {
  // Compared as unsigned, the reference -1 becomes the largest value, so records without a
  // reference sort last.
  if (!ignoreTid && a->tid != b->tid) return uint32_t(a->tid) > uint32_t(b->tid) ? 1 : -1;
  if (a->pos != b->pos) return diff_result(int64_t(a->pos) - b->pos);
  int ra = (a->flag & 0x10) != 0, rb = (b->flag & 0x10) != 0;
  if (ra != rb) return ra ? 1 : -1;
  if (int c = std::strcmp(bam_qname(a), bam_qname(b))) return c;
  // Flag bits set in `mask` do not take part in the comparison.
  int fa = a->flag & ~mask, fb = b->flag & ~mask;
  if (fa != fb) return fa - fb;
  if (a->qual != b->qual) return int(a->qual) - int(b->qual);
  if (a->mtid != b->mtid) return uint32_t(a->mtid) > uint32_t(b->mtid) ? 1 : -1;
  if (a->mpos != b->mpos) return diff_result(int64_t(a->mpos) - b->mpos);
  // Read classes that make the template length meaningless.
  if (mask & 0x160000) return 0;
  return diff_result(int64_t(a->isize) - b->isize);
}

// Level 0 stops at the key and level 1 after CIGAR, bases and qualities. Levels 2 and 3 with a tag
// list compare only the listed tags, and level 4 compares all but the listed ones. Other cases,
// including 2 and 3 without a list, compare the raw aux bytes, where tag order matters.
int bam_record_compare_deep(const BamRecord* a, const BamRecord* b, int level,
                            const std::vector<std::string>* tags, int* keyResult, int ignoreTid,
                            int mask) {
  int r = bam_record_compare(a, b, ignoreTid, mask);
  // Lets the caller tell a difference in the sort key from one found only in the deeper data.
  if (keyResult) *keyResult = r;
  if (r != 0 || level < 1) return r;

  // CIGAR, bases and qualities as one block.
  int64_t sa = aux_offset(a) - a->qnameLen, sb = aux_offset(b) - b->qnameLen;
  // The names are already equal as strings, but their fields may differ in NUL padding, so each
  // block is measured and read from behind its own name field.
  if (sa != sb) return diff_result(sa - sb);
  if (sa > 0) {
    if (int c = std::memcmp(a->data + a->qnameLen, b->data + b->qnameLen, size_t(sa))) return c;
  }
  if (level < 2) return 0;

  if ((level == 2 || level == 3) && tags) {
    for (const std::string& name : *tags) {
      if (name.size() < 2) continue;
      const uint8_t* ta = bam_aux_find(a, name.c_str());
      check_indel_tag(a, ta, name, "first");
      const uint8_t* tb = bam_aux_find(b, name.c_str());
      check_indel_tag(b, tb, name, "second");
      if (!ta && !tb) continue;
      // A record that has the tag sorts after one that lacks it.
      if (!tb) return 1;
      if (!ta) return -1;
      if (int c = compare_tag_values(ta, tb)) return c;
    }
    return 0;
  }

  if (level == 4) {
    std::vector<const uint8_t*> la, lb;
    bam_aux_list(a, la);
    bam_aux_list(b, lb);
    if (tags) {
      for (const std::string& name : *tags) {
        if (name.size() < 2) continue;
        for (auto* l : {&la, &lb}) {
          auto it = std::find_if(l->begin(), l->end(), [&](const uint8_t* t) {
            return t[0] == uint8_t(name[0]) && t[1] == uint8_t(name[1]);
          });
          if (it != l->end()) l->erase(it);
        }
      }
    }
    if (la.size() != lb.size()) return diff_result(int64_t(la.size()) - int64_t(lb.size()));
    // Sorting both lists by name makes the comparison independent of the order in which the tags
    // were stored.
    std::sort(la.begin(), la.end(), bam_aux_name_less);
    std::sort(lb.begin(), lb.end(), bam_aux_name_less);
    for (size_t i = 0; i < la.size(); ++i) {
      if (int c = std::memcmp(la[i], lb[i], 2)) return c;
      if (int c = compare_tag_values(la[i] + 2, lb[i] + 2)) return c;
    }
    return 0;
  }

  if (a->auxLen != b->auxLen) return a->auxLen - b->auxLen;
  if (a->auxLen > 0) return std::memcmp(bam_aux(a), bam_aux(b), size_t(a->auxLen));
  return 0;
}

// Frees what the header owns but not the struct itself. Clearing the pointers and counts makes a
// second call harmless; nTargets must still be true on entry, as it bounds the loop over the
// names.
void bam_header_destroy(BamHeader* h) {
  if (!h) return;
  if (h->targetName) {
    for (int32_t i = 0; i < h->nTargets; ++i) std::free(h->targetName[i]);
  }
  std::free(h->targetName);
  std::free(h->targetLen);
  std::free(h->text);
  h->targetName = nullptr;
  h->targetLen = nullptr;
  h->text = nullptr;
  h->nTargets = 0;
  h->textLen = 0;
}
