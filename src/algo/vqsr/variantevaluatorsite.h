// The variant evaluation's view of VCF records: a Site describes one record of one track (type
// bits, REF, first ALT, ALT count), a SitePair joins an eval site with the comp site it pairs
// with, and pairVariantEvaluatorSites pairs the sites of one position the way every evaluator
// then sees them. Also the per-record helpers the evaluators share: genotype classes, filter
// status, the allele list and transitions.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "algo/vqsr/variantevaluator.h"
#include "readdata/vcfcache.h"

struct VariantEvaluator::Site {
  enum TypeBits : uint32_t { kSnp = 1, kIndel = 2, kMnp = 4, kSymbolic = 8 };

  const VCFCache::Record* record = nullptr;
  int32_t trackIndex = -1;
  uint32_t type = 0;         // OR of TypeBits; 0 when no ALT differs from REF
  int32_t alleleCount = 0;   // ALT pieces other than "."
  const char* ref = nullptr;
  uint32_t refLength = 0;
  // The first ALT piece; a symbolic allele is its one-byte code of length 1, so that equal
  // symbolic alleles compare equal.
  const char* alt = nullptr;
  uint32_t altLength = 0;

  // Describes `rec` as a site of track `track`.
  void describe(const VCFCache::Record* rec, int32_t track);
  // An empty half of a pair: no record, the given track.
  void clear(int32_t track) { *this = Site(); trackIndex = track; }
};

struct VariantEvaluator::SitePair {
  Site eval;
  Site comp;
};

// Genotype classes of a sample column.
enum VariantEvaluatorGenotype : int32_t {
  kGenotypeUnreadable = -1,
  kGenotypeNoCall = 0,
  kGenotypeHomRef = 1,
  kGenotypeHomVar = 2,
  kGenotypeHet = 3,
};

// The class of the genotype at the start of one sample column: "./." or ".|." is a no-call, two
// allele numbers joined by "/" or "|" give hom-ref, hom-var or het, anything else (a haploid
// call among them) is unreadable.
int32_t variantEvaluatorGenotypeClass(const char* column);

// Calls f(class) for every sample column of the record, in order; a record without sample
// columns gives one unreadable class.
template <typename F>
void forEachVariantEvaluatorGenotype(const VCFCache::Record& rec, F&& f) {
  const char* p = rec.line + rec.offsets[VCFCache::Record::kSample];
  for (;;) {
    f(variantEvaluatorGenotypeClass(p));
    const char* tab = strchr(p, '\t');
    if (!tab) return;
    p = tab + 1;
  }
}

// Hets and hom-vars among a record's genotypes.
struct VariantEvaluatorGenotypeCounts {
  uint32_t hets = 0;
  uint32_t homVars = 0;
};
VariantEvaluatorGenotypeCounts countVariantEvaluatorGenotypes(const VCFCache::Record& rec);

// FILTER empty, "." or "PASS".
bool variantEvaluatorPasses(const VCFCache::Record& rec);

// (REF first byte, ALT first byte) is A<->G or C<->T, upper case only.
inline bool variantEvaluatorIsTransition(char ref, char alt) {
  return (ref == 'A' && alt == 'G') || (ref == 'G' && alt == 'A') || (ref == 'C' && alt == 'T') ||
         (ref == 'T' && alt == 'C');
}

// Calls f(bytes, length) for every piece of the site's ALT column, "." pieces included; a
// symbolic piece comes as its one-byte code, and an empty piece as the rest of the column.
// With the REF in front these are the site's allele list.
void variantEvaluatorAltPiece(const char* piece, uint32_t length, const char** bytes,
                              uint32_t* outLength);
template <typename F>
void forEachVariantEvaluatorAlt(const VariantEvaluator::Site& site, F&& f) {
  const char* p = site.record->line + site.record->offsets[VCFCache::Record::kAlt];
  for (;;) {
    const char* comma = strchr(p, ',');
    const uint32_t n = static_cast<uint32_t>(comma ? comma - p : strlen(p));
    if (n == 0) {
      f(p, static_cast<uint32_t>(strlen(p)));
      return;
    }
    const char* bytes;
    uint32_t length;
    variantEvaluatorAltPiece(p, n, &bytes, &length);
    f(bytes, length);
    if (!comma) return;
    p = comma + 1;
  }
}

inline bool variantEvaluatorSameAllele(const char* a, uint32_t an, const char* b, uint32_t bn) {
  return an == bn && memcmp(a, b, an) == 0;
}

// 0: the sites cannot pair (their types differ); 1: they may (a type is 0, or REF or first ALT
// differ); 2: type, REF and first ALT are all equal.
int compareVariantEvaluatorSites(const VariantEvaluator::Site& eval,
                                 const VariantEvaluator::Site& comp);

// Pairs the sites that start at one position and hands every pair to be counted to count(pair).
// [first, last) holds the position's eval pairs (eval half filled) before its comp pairs (comp
// half filled), each group in track order and then file order; the pairs are changed in place.
// For every eval track t and comp track c: each eval pair of t takes the first comp site of c
// that may pair with it, or a later one that matches it exactly; every eval pair of t is counted
// with its comp half (empty, track c, when none was taken), then every comp site of c that no
// eval site of t took is counted on its own.
template <typename F>
void pairVariantEvaluatorSites(VariantEvaluator::SitePair* first, VariantEvaluator::SitePair* last,
                               int32_t evalTracks, int32_t compTracks, F&& count) {
  VariantEvaluator::SitePair* split = first;
  while (split != last && split->eval.record) ++split;
  for (int32_t t = 0; t < evalTracks; ++t) {
    for (int32_t c = 0; c < compTracks; ++c) {
      for (auto* p = split; p != last; ++p) {
        if (p->comp.trackIndex == c) p->eval.clear(t);
      }
      for (auto* e = first; e != split; ++e) {
        if (e->eval.trackIndex != t) continue;
        e->comp.clear(c);
        bool exact = false;
        for (auto* p = split; p != last; ++p) {
          if (p->comp.trackIndex != c) continue;
          const int cmp = compareVariantEvaluatorSites(e->eval, p->comp);
          if (cmp == 0) continue;
          if (!e->comp.record || (cmp == 2 && !exact)) {
            e->comp = p->comp;
            exact = cmp == 2;
            p->eval = e->eval;
          }
        }
      }
      for (auto* e = first; e != split; ++e) {
        if (e->eval.trackIndex == t) count(static_cast<const VariantEvaluator::SitePair&>(*e));
      }
      for (auto* p = split; p != last; ++p) {
        if (p->comp.trackIndex == c && !p->eval.record) {
          count(static_cast<const VariantEvaluator::SitePair&>(*p));
        }
      }
    }
  }
}
