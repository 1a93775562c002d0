// The eight evaluators of the variant evaluation. Each is a stateless object shared by every
// engine: update counts a site pair into the counters of one slot (creating them when the pair
// is one it counts), merge adds one slot's counters into another's, and printRow writes the
// values of one report row. The counters behind each slot are the evaluator's own plain block of
// numbers derived from Evaluation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/vqsr/variantevaluator.h"

// One column of a report table: its header name and the format written into the table's
// header line (rows are printed with each evaluator's own formats).
struct VariantEvaluator::Column {
  const char* name;
  const char* format;
  int32_t reserved;  // 0 in every table
};

class VariantEvaluator::Evaluation {
 public:
  virtual ~Evaluation() = default;
};

class VariantEvaluator::Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual const char* name() const = 0;
  virtual const char* description() const = 0;
  // Counts the pair into `slot`; an empty slot first gets zeroed counters, but only for a pair
  // that this evaluator counts.
  virtual void update(std::unique_ptr<Evaluation>& slot, const SitePair& pair) const = 0;
  // Adds the counters of `source` into `destination`; both hold this evaluator's counters. The
  // two may trade places, so `source` is left for the caller to drop.
  virtual void merge(std::unique_ptr<Evaluation>& destination,
                     std::unique_ptr<Evaluation>& source) const = 0;
  virtual const std::vector<Column>& columns() const = 0;
  // Report rows per counters object.
  virtual int numRows() const { return 1; }
  // The values of one row, each preceded by a TAB.
  virtual void printRow(FILE* out, const Evaluation& counters, int row) const = 0;
};

// The evaluators in report order: CompOverlap, CountVariants, IndelLengthHistogram,
// IndelSummary, MultiallelicSummary, TiTvVariantEvaluator, ValidationReport, VariantSummary.
// `processedBases` is the run's total of traversed bases, read when rows are printed.
std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> makeVariantEvaluatorEvaluators(
    const uint64_t* processedBases);
