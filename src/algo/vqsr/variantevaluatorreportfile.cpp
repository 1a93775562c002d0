/*
 * Turns the counter slots into text tables, one per evaluator. Evaluator k of stratum s sits at s
 * * kinds + k, so a table steps through the slots by kinds, first to count rows for its header and
 * then to print them. The state names are worked back from the stratum number, so the stratifiers
 * and evaluators must come in the order used when the slots were filled.
 */
#include "algo/vqsr/variantevaluatorreportfile.h"

#include <string>

#include "algo/vqsr/variantevaluatorevaluators.h"
#include "algo/vqsr/variantevaluatorstrata.h"

bool writeVariantEvaluatorReport(
    FILE* out, const std::vector<std::unique_ptr<VariantEvaluator::Stratifier>>& stratifiers,
    const std::vector<std::unique_ptr<VariantEvaluator::Evaluator>>& evaluators,
    const VariantEvaluator::Slots& slots) {
  const size_t kinds = evaluators.size();
  // Without evaluators this avoids a division by zero, and just the report's first line is
  // written.
  const size_t strata = kinds ? slots.size() / kinds : 0;
  fprintf(out, "#:GATKReport.v1.1:%zu\n", kinds);
  for (size_t k = 0; k < kinds; ++k) {
    const VariantEvaluator::Evaluator& ev = *evaluators[k];
    const std::vector<VariantEvaluator::Column>& columns = ev.columns();
    size_t rows = 0;
    for (size_t s = 0; s < strata; ++s) {
      if (slots[s * kinds + k]) rows += static_cast<size_t>(ev.numRows());
    }
    fprintf(out, "#:GATKTable:%zu:%zu:", 1 + stratifiers.size() + columns.size(), rows);
    // The <= gives one extra format, for the leading column that holds the evaluator's name.
    for (size_t i = 0; i <= stratifiers.size(); ++i) fputs("%s:", out);
    for (const auto& c : columns) fprintf(out, "%s:", c.format);
    fputs(";\n", out);
    fprintf(out, "#:GATKTable:%s:%s\n", ev.name(), ev.description());
    fputs(ev.name(), out);
    for (const auto& s : stratifiers) fprintf(out, "\t%s", s->name());
    for (const auto& c : columns) fprintf(out, "\t%s", c.name);
    fputc('\n', out);
    for (size_t s = 0; s < strata; ++s) {
      const VariantEvaluator::Evaluation* counters = slots[s * kinds + k].get();
      if (!counters) continue;
      // The stratum number in mixed radix, first stratifier most significant.
      std::vector<const std::string*> names(stratifiers.size());
      size_t rest = s;
      // With 2, 1, 1 and 3 states, stratum 4 gives state 4 % 3 = 1 of the last stratifier, leaves
      // 1, and ends at state 1 of the first.
      for (size_t i = stratifiers.size(); i-- > 0;) {
        const std::vector<std::string>& states = stratifiers[i]->states();
        names[i] = &states[rest % states.size()];
        rest /= states.size();
      }
      for (int row = 0; row < ev.numRows(); ++row) {
        fputs(ev.name(), out);
        for (const std::string* n : names) fprintf(out, "\t%s", n->c_str());
        ev.printRow(out, *counters, row);
        fputc('\n', out);
      }
    }
    fputc('\n', out);
  }
  return ferror(out) == 0;
}
