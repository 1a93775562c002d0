/*
 * Walks an alignment's CIGAR over the packed read and the reference text to count differences, and
 * rewrites a record's NM value inside its aux bytes. Bases are compared as 4-bit codes, the
 * reference's from a table built at compile time. The count leaves the record untouched; the
 * update may reallocate the record's data, so pointers into it do not outlast the call.
 */
#include "readdata/editdistance.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/bamrecord.h"

namespace {

// 4-bit code of a reference letter over "=ACMGRSVTWYHKDBN"; anything else is N.
struct BaseCodes {
  uint8_t code[256];
  constexpr BaseCodes() : code() {
    const char* letters = "=ACMGRSVTWYHKDBN";
    for (int i = 0; i < 256; ++i) code[i] = 15;
    for (int i = 0; i < 16; ++i) {
      code[static_cast<uint8_t>(letters[i])] = static_cast<uint8_t>(i);
      // The range test leaves '=' out: adding 32 to it would give ']' its code.
      if (letters[i] >= 'A' && letters[i] <= 'Z') code[static_cast<uint8_t>(letters[i] + 32)] = static_cast<uint8_t>(i);
    }
  }
};
constexpr BaseCodes kBaseCodes;

}  // namespace

int32_t bam_edit_distance(const BamRecord* r, const char* ref, int64_t refStart, int64_t refLen) {
  const uint32_t* cigar = bam_cigar(r);
  const uint8_t* seq = bam_seq(r);
  int64_t x = r->pos;  // reference position
  int32_t y = 0;       // read offset
  int32_t nm = 0;
  for (uint32_t k = 0; k < r->nCigar; ++k) {
    uint32_t word;
    std::memcpy(&word, cigar + k, 4);
    const uint32_t op = bam_cigar_op(word);
    const int32_t len = static_cast<int32_t>(bam_cigar_oplen(word));
    if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
      for (int32_t j = 0; j < len; ++j) {
        const int64_t i = x + j - refStart;
        if (i < 0 || i >= refLen || y + j >= r->seqLen) continue;
        const int c1 = bam_seq_code(seq, y + j);
        const int c2 = kBaseCodes.code[static_cast<uint8_t>(ref[i])];
        if (!((c1 == c2 && c1 != 15) || c1 == 0)) ++nm;
      }
      x += len;
      y += len;
    } else if (op == BAM_CINS) {
      nm += len;
      y += len;
    } else if (op == BAM_CDEL) {
      nm += len;
      x += len;
    } else if (op == BAM_CSOFT_CLIP) {
      y += len;
    } else if (op == BAM_CREF_SKIP) {
      x += len;
    }
  }
  return nm;
}

void bam_set_edit_distance(BamRecord* r, int32_t value) {
  // MD goes before NM is looked up: deleting it can move the bytes behind it and leave an earlier
  // pointer stale.
  bam_aux_delete(r, bam_aux_find(r, "MD"));
  uint8_t* type = bam_aux_find(r, "NM");
  if (!type || bam_aux_type_class(*type) != 1 || bam_aux_to_int(type) == value) return;
  const uint8_t t = *type;
  const uint32_t v = static_cast<uint32_t>(value < 0 ? 0 : value);
  int oldSize = (t == 'c' || t == 'C') ? 1 : (t == 's' || t == 'S') ? 2 : 4;
  char newType;
  int newSize;
  if (t == 'i' || t == 'I') {
    newType = static_cast<char>(t);
    newSize = 4;
  } else if (oldSize == 1 && v <= 0xFF) {
    newType = 'C';
    newSize = 1;
  } else if (v <= 0xFFFF) {
    // 300 in a 'C' widens to 'S'; 5 in an 's' also becomes 'S', as a value never shrinks.
    newType = 'S';
    newSize = 2;
  } else {
    newType = 'I';
    newSize = 4;
  }
  // Kept as an offset, because the realloc below may move the data and leave type dangling.
  const size_t at = static_cast<size_t>(type - r->data);
  if (newSize != oldSize) {
    // Widen in place, keeping the tag order: move the tail after the value.
    const int grow = newSize - oldSize;
    if (r->dataLen + grow > r->dataCap) {
      auto* data = static_cast<uint8_t*>(std::realloc(r->data, static_cast<size_t>(r->dataLen + grow)));
      if (!data) throw std::bad_alloc();
      r->data = data;
      r->dataCap = r->dataLen + grow;
    }
    const size_t tail = at + 1 + oldSize;
    // dataLen must still be the old length here; the ranges can overlap, hence memmove.
    std::memmove(r->data + tail + grow, r->data + tail, static_cast<size_t>(r->dataLen) - tail);
    r->dataLen += grow;
    r->auxLen += grow;
  }
  r->data[at] = static_cast<uint8_t>(newType);
  // Low byte first, as BAM stores integers: 300 in two bytes is 2C 01.
  for (int i = 0; i < newSize; ++i) r->data[at + 1 + i] = static_cast<uint8_t>(v >> (8 * i));
}
