// Allele: a non-owning view of a base string, the unit of the REF and ALT lists of a site and
// of the haplotype lists of the callers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

struct Allele {
  // Not owned: the reference window, a haplotype buffer, a record's text or the record
  // module's table of symbolic codes. The bytes must outlive every use of the allele.
  const char* bases;
  // Number of bases; 0 marks an allele dropped from its list.
  int32_t length;
  // Meaning belongs to the list that holds the allele. ALT of a VariantContext: the number of
  // trailing REF bases printed after the allele's own (only 0 < tag < REF length prints any).
  // Haplotype list of the pair HMM: non-zero marks the reference haplotype. Otherwise scratch
  // of the caller assembling a site, and signed.
  int32_t tag;

  constexpr Allele() : bases(nullptr), length(0), tag(0) {}

  // `len` 0 takes the length of the NUL-terminated text. A text of three or more bytes within
  // "<" and ">" that names a symbolic allele of the record module ("<NON_REF>", "<*:DEL>")
  // becomes that allele's one-byte code with length 1. Any other symbolic text keeps its own
  // bytes, so that distinct unknown alleles stay distinct and print as they were read.
  constexpr Allele(const char* text, int32_t len = 0, int32_t t = 0)
      : bases(text), length(len), tag(t) {
    if (text == nullptr) {
      length = 0;
      return;
    }
    if (length == 0) length = static_cast<int32_t>(std::char_traits<char>::length(text));
    if (length >= 3 && text[0] == '<' && text[length - 1] == '>') {
      const char* code = symbolicCode(text, length);
      if (code != nullptr) {
        bases = code;
        length = 1;
      }
    }
  }

  // A one-byte allele below 32 is a code of the symbolic-allele table.
  bool isSymbolicCode() const { return length == 1 && static_cast<unsigned char>(bases[0]) < 32; }

  // Same length and same bytes; `tag` takes no part.
  bool operator==(const Allele& o) const {
    return length == o.length && (length <= 0 || memcmp(bases, o.bases, length) == 0);
  }
  bool operator!=(const Allele& o) const { return !(*this == o); }

 private:
  // The table code of a symbolic text that has a slot in the table, else null.
  static const char* symbolicCode(const char* text, int32_t n);
};

// A breakend ALT allele of a VCF record: a mate named in brackets before or after the bases
// ("G]chr2:321682]", "[chr2:321682[G", "N[chr2:321682[", "]<ctg1>:10]N"), or a single breakend, a
// dot before or after the bases ("G.", ".G").
bool isBreakendAllele(std::string_view alt);

// An ALT allele that names a structural event rather than bases: a breakend or a symbolic
// allele ("<DEL>", "<INS:ME>") other than the reference-model alleles "<NON_REF>" and "<*>",
// which stand for no particular event. No caller genotypes one.
bool isStructuralAllele(std::string_view alt);
