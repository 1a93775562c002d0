#include "readdata/allele.h"

#include "base/strictparse.h"
#include "readdata/vcfrecord.h"

const char* Allele::symbolicCode(const char* text, int32_t n) {
  const char* code = VariantContext::symbolicAllele(text, n);
  // Code 0 is the answer for texts without a slot; it has no text to print back.
  return *code != 0 ? code : nullptr;
}

namespace {

bool isBases(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!strchr("ACGTNacgtn", c) || c == '\0') return false;
  }
  return true;
}

// "chrom:pos" of a breakend's mate: a contig name (or one within '<' and '>') and a position.
bool isMate(std::string_view t) {
  const size_t colon = t.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  uint32_t pos = 0;
  return strictparse::parse_field_integer<uint32_t>(t.substr(colon + 1), pos, 1);
}

}  // namespace

bool isBreakendAllele(std::string_view alt) {
  if (alt.size() < 2) return false;
  if (alt.front() == '.') return isBases(alt.substr(1));
  if (alt.back() == '.') return isBases(alt.substr(0, alt.size() - 1));
  for (const char bracket : {'[', ']'}) {
    if (alt.front() == bracket) {  // [p[t or ]p]t
      const size_t close = alt.find(bracket, 1);
      return close != std::string_view::npos && isMate(alt.substr(1, close - 1)) && isBases(alt.substr(close + 1));
    }
    if (alt.back() == bracket) {  // t[p[ or t]p]
      const size_t open = alt.find(bracket);
      return open + 1 < alt.size() - 1 && isBases(alt.substr(0, open)) &&
             isMate(alt.substr(open + 1, alt.size() - open - 2));
    }
  }
  return false;
}

bool isStructuralAllele(std::string_view alt) {
  if (alt.size() > 2 && alt.front() == '<' && alt.back() == '>') return alt != "<NON_REF>" && alt != "<*>";
  return isBreakendAllele(alt);
}
