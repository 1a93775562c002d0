#include "readdata/editdistance.h"

#include <cstring>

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
      if (letters[i] >= 'A' && letters[i] <= 'Z') code[static_cast<uint8_t>(letters[i] + 32)] = static_cast<uint8_t>(i);
    }
  }
};
constexpr BaseCodes kBaseCodes;

bool fits(uint8_t type, int64_t v) {
  switch (type) {
    case 'c': return v >= -128 && v <= 127;
    case 'C': return v >= 0 && v <= 255;
    case 's': return v >= -32768 && v <= 32767;
    case 'S': return v >= 0 && v <= 65535;
    default: return true;  // i and I hold any int32 count
  }
}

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

void bam_set_edit_distance(BamRecord* r, int32_t nm) {
  bam_aux_delete(r, bam_aux_find(r, "MD"));
  uint8_t* type = bam_aux_find(r, "NM");
  if (!type || bam_aux_type_class(*type) != 1) return;
  if (fits(*type, nm)) {
    switch (*type) {
      case 'c': case 'C': type[1] = static_cast<uint8_t>(nm); break;
      case 's': case 'S': { const uint16_t v = static_cast<uint16_t>(nm); std::memcpy(type + 1, &v, 2); break; }
      default: { const uint32_t v = static_cast<uint32_t>(nm); std::memcpy(type + 1, &v, 4); break; }
    }
    return;
  }
  // Too large for its type: the tag moves to the end in the narrowest type that holds it.
  bam_aux_delete(r, type);
  if (nm >= 0 && nm <= 255) {
    const uint8_t v = static_cast<uint8_t>(nm);
    bam_aux_append(r, "NM", 'C', 1, &v);
  } else if (nm >= 0 && nm <= 65535) {
    const uint16_t v = static_cast<uint16_t>(nm);
    bam_aux_append(r, "NM", 'S', 2, reinterpret_cast<const uint8_t*>(&v));
  } else {
    const int32_t v = nm;
    bam_aux_append(r, "NM", 'i', 4, reinterpret_cast<const uint8_t*>(&v));
  }
}
