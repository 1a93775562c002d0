#include "readdata/allele.h"

#include "readdata/vcfrecord.h"

const char* Allele::symbolicCode(const char* text, int32_t n) {
  const char* code = VariantContext::symbolicAllele(text, n);
  // Code 0 is the answer for texts without a slot; it has no text to print back.
  return *code != 0 ? code : nullptr;
}
