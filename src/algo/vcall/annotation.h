// The annotation framework: every INFO or FORMAT annotation of a caller's records comes from an
// Annotator, a process-wide object with a table of the fields it can produce. The registry
// maps each field ID to its annotator; a caller resolves its enabled names through it
// (VariantCallAlgo::initAnnotators) and calls every resolved annotator once per record
// (VariantCallAlgo::Engine::emitVariant) with the site's AnnotationContext. Also the small
// read helpers that the record engine and the annotators share.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/vcall/allelecount.h"
#include "readdata/allele.h"

class Read;
class VCFHeader;
class VariantContext;
struct AlgoContext;
struct ReadClip;

// One row of an annotator's field table; a row with a null id ends the table.
struct AnnotationField {
  int kind;  // 1 INFO, 2 FORMAT
  const char* id;
  const char* number;
  const char* type;
  const char* description;  // with its double quotes
};

// OR over the non-empty ALT alleles of 1 (SNP), 4 (MNP) and 2 (indel); 0 without a variant.
int variantTypeBits(const Allele& ref, const std::vector<Allele>& alleles);

// The per-site data every annotate call reads; lives for one emitVariant call.
struct AnnotationContext {
  AnnotationContext(uint32_t pos, const Allele* ref, std::vector<Allele>* alleles,
                    std::vector<GenotypeLikelihoods>* gls, std::list<Read*>* pileup,
                    std::vector<ReadClip>* clips, const double* readLikelihoods,
                    const AlleleCountResult* alleleCountResult, int emitMode, const VCFHeader* header,
                    const AlgoContext* context, double qual);

  uint32_t pos;
  const Allele* ref;
  std::vector<Allele>* alleles;  // ALT alleles; length 0 = dropped
  double qual;
  std::vector<GenotypeLikelihoods>* gls;  // per header sample
  std::list<Read*>* pileup;                // or null
  std::vector<ReadClip>* clips;            // or null
  const double* readLikelihoods;           // per clip, number of ALT + 1 values
  int emitMode;
  int variantTypeBits;
  std::vector<std::vector<int>> calledCounts;  // per sample, REF first
  double gqMean;
  double gqStdDev;
  const AlleleCountResult* alleleCountResult;
  const VCFHeader* header;
  const AlgoContext* context;
};

class Annotator {
 public:
  // Registers every ID of the table under this annotator.
  explicit Annotator(const AnnotationField* table);
  // Fills the enabled fields of one record. Called concurrently by all engines: no state.
  virtual void annotate(VariantContext& record, const AnnotationContext& ctx) const = 0;
  // Header handling of a joint caller meeting a field of its gVCF inputs: the INFO definition
  // of `id` is removed and the field enabled.
  virtual void addHeaderLines(const char* id, VCFHeader& header);

  // Enables the table's field `id` and adds its definition to the header; an ID the table
  // lacks changes nothing.
  void enableField(const std::string& id, VCFHeader& header);
  bool isEnabled(const std::string& id) const { return enabled.count(id) != 0; }

  // Value writers: nothing unless the field is enabled.
  void addInfo(VariantContext& record, const char* id, const char* format, ...) const
      __attribute__((format(printf, 4, 5)));
  void addInfoInt(VariantContext& record, const char* id, const int* value) const;
  void addInfoDouble(VariantContext& record, const char* id, const double* value) const;

  // Field ID -> annotator, for the whole process.
  static std::map<std::string, Annotator*>& registry();

 protected:
  ~Annotator() { enabled.clear(); }

  std::set<std::string> enabled;
  const AnnotationField* table;
};

// The allele position (0 = REF) with the largest value of a read's likelihood row, the first
// on a tie; -1 when the row is marked as not taking part (row[0] NaN). `margin` gets the lead
// over the second largest value (+infinity for a single value, 0 on a tie).
int bestAlleleOfRead(const std::vector<Allele>& alleles, const double* row, double* margin);
// The same, with dropped ALT alleles taking no part.
int bestPresentAlleleOfRead(const std::vector<Allele>& alleles, const double* row, double* margin);

// Limits the window [lo, hi) to the part of the read inside its sequenced fragment: a short
// forward/reverse pair (insert size up to 100) has read through into the adapter beyond its
// mate's end, and those bases are not genome.
void clipWindowToFragment(const Read& read, uint32_t& lo, uint32_t& hi);

// The read offset of the base aligned at `pos` within the read's fragment window, or -1 when
// the read has none there (a deletion, or outside the window).
int readOffsetAtSite(const Read& read, uint32_t pos);
