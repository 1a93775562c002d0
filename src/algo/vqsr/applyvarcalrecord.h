// The pieces of the recalibration's application that work on text: the FILTER decision for a
// score, its merge into a record's filters, the copy of a recal record's INFO values, the
// record text written back, and the output header built from the input and recal headers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/vqsr/varcaltranches.h"
#include "readdata/vcfcache.h"

// How scores become filter names: by the kept tranches (in decreasing target order) or by a
// cutoff. A score that is NaN or not a number never passes.
struct ApplyVarCalFilter {
  std::vector<Tranche> tranches;
  bool trancheMode = false;
  double cutoff = 0.0;
  double sensitivity = 0.0;  // the cutoff gets a FILTER line only when no sensitivity was asked for

  std::string decide(double score) const;
  // The new FILTER header lines, in the order written.
  std::vector<std::string> headerLines() const;
};

// The score of a VQSLOD text; false when the text is not a whole finite number.
bool parseVqslod(const std::string& text, double& score);

// The editable view of one data line.
struct ApplyVarCalRecord {
  unsigned variantClass = 0;  // class bits of its alleles
  const VCFCache::Record* record = nullptr;
  std::vector<std::string> filters;
  std::map<std::string, std::string> info;  // in key order; a later duplicate key wins
  bool infoChanged = false;                 // recal values were added; else INFO is written as read

  explicit ApplyVarCalRecord(const VCFCache::Record& rec);

  // Copies the INFO values of the first candidate (in file order) whose END equals this
  // record's end and that has a VQSLOD; the recal record's own END stays out. False when none
  // matches.
  bool applyRecal(const std::vector<const VCFCache::Record*>& candidates);
  // The decision replaces an unfiltered record's FILTER, or is added to the names it has.
  void mergeFilter(const std::string& decision);
  // The line written for the record, newline included, into `out` (replaced). INFO is written
  // from `info` (in key order) once recal values were added, else as the input had it.
  void text(std::string& out) const;
};

// The output header: the input header in its order with its FILTER lines (except those the new
// ones replace) and its INFO lines, together with the recal header's INFO lines, gathered just
// before "#CHROM". Throws std::runtime_error named after `algo` when a file cannot be read.
std::string buildApplyVarCalHeader(const std::string& algo, const std::string& inputPath,
                                   const std::string& recalPath, const std::vector<std::string>& filterLines);
