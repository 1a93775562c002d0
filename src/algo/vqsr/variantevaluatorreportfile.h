// The evaluation report: a "#:GATKReport.v1.1" text file with one table per evaluator. Each
// table holds one row (or numRows rows) per stratum whose counters exist, in slot order, so the
// strata come comp track slowest and novelty fastest; cells are TAB-separated, not aligned.
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "algo/vqsr/variantevaluator.h"

// Writes the whole report to `out`; false when the stream reports a write error (closing it is
// left to the caller, which must check that too).
[[nodiscard]] bool writeVariantEvaluatorReport(
    FILE* out, const std::vector<std::unique_ptr<VariantEvaluator::Stratifier>>& stratifiers,
    const std::vector<std::unique_ptr<VariantEvaluator::Evaluator>>& evaluators,
    const VariantEvaluator::Slots& slots);
