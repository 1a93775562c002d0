/*
 * Reduces the text of VCF columns to the small values that sites are compared and counted by.
 * describe fills a site, and compareVariantEvaluatorSites then works on two described sites
 * without parsing ALT again. REF and an ordinary ALT stay pointers into the record's line, so the
 * record must outlive the site.
 */
#include "algo/vqsr/variantevaluatorsite.h"

#include "readdata/vcfrecord.h"

namespace {

// The length test comes first, so an empty piece is not indexed and "<>" does not count as
// symbolic.
bool isSymbolic(const char* piece, uint32_t n) {
  return n > 2 && piece[0] == '<' && piece[n - 1] == '>';
}

// Reads the digits at *p into an allele number; false when there are none.
bool readAlleleNumber(const char** p, long* value) {
  const char* s = *p;
  // On failure the caller's pointer and value stay untouched.
  if (*s < '0' || *s > '9') return false;
  long v = 0;
  // Only equality with 0 and with each other matters, so a long run of digits may saturate.
  for (; *s >= '0' && *s <= '9'; ++s) v = v < 100000000 ? v * 10 + (*s - '0') : v;
  *p = s;
  *value = v;
  return true;
}

}  // namespace

void variantEvaluatorAltPiece(const char* piece, uint32_t length, const char** bytes,
                              uint32_t* outLength) {
  if (isSymbolic(piece, length)) {
    *bytes = VariantContext::symbolicAllele(piece, static_cast<int>(length));
    *outLength = 1;
  } else {
    *bytes = piece;
    *outLength = length;
  }
}

void VariantEvaluator::Site::describe(const VCFCache::Record* rec, int32_t track) {
  record = rec;
  trackIndex = track;
  type = 0;
  alleleCount = 0;
  ref = rec->line + rec->offsets[VCFCache::Record::kRef];
  refLength = static_cast<uint32_t>(strlen(ref));
  const char* column = rec->line + rec->offsets[VCFCache::Record::kAlt];
  const char* p = column;
  for (bool firstPiece = true;; firstPiece = false) {
    const char* comma = strchr(p, ',');
    const uint32_t n = static_cast<uint32_t>(comma ? comma - p : strlen(p));
    const bool dot = n == 1 && *p == '.';
    if (firstPiece) {
      // A leading "." keeps the whole column as alt: ".,G" is stored as three bytes, while the G
      // still sets type and alleleCount.
      if (dot) {
        alt = column;
        altLength = static_cast<uint32_t>(strlen(column));
      } else {
        variantEvaluatorAltPiece(p, n, &alt, &altLength);
      }
    }
    if (!dot) {
      ++alleleCount;
      if (variantEvaluatorSameAllele(p, n, ref, refLength)) {
        // a piece equal to REF is no variant
      } else if (isSymbolic(p, n)) {
        // Decided before the lengths are compared, since "<DEL>" against a five-base REF would
        // otherwise become kMnp.
        type |= kSymbolic;
      } else if (n == refLength) {
        // Bits accumulate over the pieces: REF "A" with ALT "G,AT" ends as kSnp | kIndel = 3 and
        // alleleCount 2.
        type |= refLength == 1 ? kSnp : kMnp;
      } else {
        type |= kIndel;
      }
    }
    if (!comma) break;
    p = comma + 1;
  }
}

// Text after the second number is ignored, so "0/1:35" is het. "1|2" is het too, as two different
// ALT alleles, while "./1" is unreadable.
int32_t variantEvaluatorGenotypeClass(const char* column) {
  const char* p = column;
  if (p[0] == '.' && (p[1] == '/' || p[1] == '|') && p[2] == '.') return kGenotypeNoCall;
  long a, b;
  if (!readAlleleNumber(&p, &a)) return kGenotypeUnreadable;
  if (*p != '/' && *p != '|') return kGenotypeUnreadable;
  ++p;
  if (!readAlleleNumber(&p, &b)) return kGenotypeUnreadable;
  if (a != b) return kGenotypeHet;
  return a == 0 ? kGenotypeHomRef : kGenotypeHomVar;
}

VariantEvaluatorGenotypeCounts countVariantEvaluatorGenotypes(const VCFCache::Record& rec) {
  VariantEvaluatorGenotypeCounts counts;
  forEachVariantEvaluatorGenotype(rec, [&counts](int32_t g) {
    if (g == kGenotypeHet) ++counts.hets;
    if (g == kGenotypeHomVar) ++counts.homVars;
  });
  return counts;
}

bool variantEvaluatorPasses(const VCFCache::Record& rec) {
  const char* filter = rec.line + rec.offsets[VCFCache::Record::kFilter];
  return filter[0] == '\0' || strcmp(filter, ".") == 0 || strcmp(filter, "PASS") == 0;
}

int compareVariantEvaluatorSites(const VariantEvaluator::Site& eval,
                                 const VariantEvaluator::Site& comp) {
  // Tested before the types are compared, otherwise a site of type 0 could not pair with a typed
  // one.
  if (eval.type == 0 || comp.type == 0) return 1;
  // The whole bit sets must agree: kSnp against kSnp | kIndel gives 0 even when the first ALT is
  // the same.
  if (eval.type != comp.type) return 0;
  if (!variantEvaluatorSameAllele(eval.ref, eval.refLength, comp.ref, comp.refLength) ||
      !variantEvaluatorSameAllele(eval.alt, eval.altLength, comp.alt, comp.altLength)) {
    return 1;
  }
  // Later ALT pieces are not compared, so "G,T" and "G,C" over the same REF still give 2.
  return 2;
}
