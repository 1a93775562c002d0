// The record of one variant in the recalibration: its annotation values, the labels that the
// resources give its site, its prior and its score; how a VCF line becomes one, and the
// variant classes shared with the application of the recalibration.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "readdata/vcfcache.h"

class BayesianMultivariateGaussian;

// What the mixture models see of a variant.
class Datum {
 public:
  virtual ~Datum() = default;
  Datum() = default;
  Datum(const Datum&) = default;
  Datum& operator=(const Datum&) = default;

  // New annotations are 0.0 and flagged missing.
  virtual void resize(size_t n) {
    annotations.resize(n, 0.0);
    missing.resize(n, true);
  }

  // Annotation j is missing when flagged, or, while no flags are set up, when it is NaN.
  bool isMissing(size_t j) const;

  double prior = 2.0;  // Phred scale while a shard is collected, log10 odds afterwards
  double lod = 0.0;
  BayesianMultivariateGaussian* cluster = nullptr;  // k-means assignment while a model starts
  int32_t culprit = -1;
  std::vector<double> annotations;  // NaN = missing
  std::vector<bool> missing;        // empty until the pipeline sets the flags
};

class VariantDatum : public Datum {
 public:
  bool known = false;
  bool truth = false;
  bool training = false;
  bool bad = false;
  bool transition = false;
  bool snp = false;
  bool outlier = false;
  bool aggregate = false;
  uint32_t consensusCount = 0;
  uint16_t variantType = 1;  // class bits: 1 SNP, 2 INDEL, 4 MNP
  uint16_t alleleCount = 1;
  double qual = 0.0;
  uint32_t position = 0;  // 0-based start
  uint32_t refLength = 0;
  int32_t contigIndex = -1;
};

// Class bits of a record from its REF and ALT texts: 1 SNP, 2 INDEL, 4 MNP, OR-ed over the
// alternative alleles that differ from REF; 0 when none does. `alleleCount` gets the number of
// ALT pieces (empty ones included).
unsigned classifyVariant(const char* ref, const char* alt, uint16_t* alleleCount = nullptr);

// The class a record is selected by: 2 when it has an indel allele, else 1.
inline unsigned classSelector(unsigned bits) { return (bits & 2) ? 2 : 1; }

// Fills position, refLength, contigIndex, snp, transition, qual and the annotation values of
// `datum` (whose variantType and alleleCount are set) from one record. False when the record's
// FILTER holds a name other than PASS that `ignoreFilters` lacks. Throws std::runtime_error
// naming the field when QUAL or a wanted annotation value is not a number ("nan" is missing).
bool readVariantDatum(const VCFCache::Record& record, VariantDatum& datum,
                      const std::vector<std::string>& annotationNames,
                      const std::map<std::string, int>& contigIndex,
                      const std::set<std::string>& ignoreFilters);

// A Phred-scaled prior as log10 odds of being true.
double phredPriorToLog10Odds(double phred);

// Splits `text` at `sep` into pieces, empty ones included; a trailing empty piece is dropped
// unless `keepTrailing`.
std::vector<std::string> splitVarCalText(const std::string& text, char sep, bool keepTrailing);
