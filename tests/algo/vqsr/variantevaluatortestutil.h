// Helpers of the variant evaluation tests: VCF records made from text, a counting run over
// hand-made positions without files or threads, and report rows read back by column name.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vqsr/variantevaluatorevaluators.h"
#include "algo/vqsr/variantevaluatorreportfile.h"
#include "algo/vqsr/variantevaluatorsite.h"
#include "algo/vqsr/variantevaluatorstrata.h"

namespace vevaltest {

using Site = VariantEvaluator::Site;
using SitePair = VariantEvaluator::SitePair;

// Records parsed from "CHROM POS ID REF ALT QUAL FILTER INFO [FORMAT SAMPLE...]" lines whose
// columns are separated by single spaces (turned into TABs); they live as long as the holder.
class Records {
 public:
  const VCFCache::Record* add(std::string line) {
    for (char& c : line) {
      if (c == ' ') c = '\t';
    }
    text_.push_back(line);
    records_.emplace_back();
    records_.back().parse(&text_.back()[0]);
    return &records_.back();
  }
  Site site(const std::string& line, int32_t track = 0) {
    Site s;
    s.describe(add(line), track);
    return s;
  }
  SitePair evalPair(const std::string& line, int32_t track = 0) {
    SitePair p;
    p.eval.describe(add(line), track);
    return p;
  }
  SitePair compPair(const std::string& line, int32_t track = 0) {
    SitePair p;
    p.comp.describe(add(line), track);
    return p;
  }

 private:
  std::deque<std::string> text_;
  std::deque<VCFCache::Record> records_;
};

// Evaluator positions in report order.
enum EvaluatorIndex {
  kCompOverlap, kCountVariants, kIndelLengthHistogram, kIndelSummary, kMultiallelicSummary,
  kTiTv, kValidationReport, kVariantSummary,
};

// Everything the algorithm builds in init, for given tracks, and the slots of one shard.
class EvalRun {
 public:
  EvalRun(std::vector<std::string> comps, std::vector<std::string> evals, std::set<int32_t> known = {},
      uint64_t processed = 1000)
      : processed(processed),
        stratifiers(makeVariantEvaluatorStratifiers(comps, evals, known)),
        evaluators(makeVariantEvaluatorEvaluators(&this->processed)),
        counter(stratifiers, evaluators),
        slots(counter.slotCount()),
        evalCount_(evals.size()),
        compCount_(comps.size()) {}

  // Pairs and counts the sites of one position (eval pairs first).
  void position(std::vector<SitePair> pairs) {
    pairVariantEvaluatorSites(pairs.data(), pairs.data() + pairs.size(), static_cast<int32_t>(evalCount_),
                              static_cast<int32_t>(compCount_),
                              [this](const SitePair& p) { counter.count(p, slots); });
  }

  // The slot of evaluator k in the stratum (comp, eval, novelty); expression "none".
  VariantEvaluator::Evaluation* slot(int k, size_t comp, size_t eval, size_t novelty) const {
    const size_t stratum = (comp * evalCount_ + eval) * 3 + novelty;
    return slots[stratum * evaluators.size() + static_cast<size_t>(k)].get();
  }

  // Column name -> printed cell of one row of evaluator k's counters.
  std::map<std::string, std::string> row(int k, const VariantEvaluator::Evaluation* counters, int rowIndex = 0) const {
    const VariantEvaluator::Evaluator& ev = *evaluators[static_cast<size_t>(k)];
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    ev.printRow(out, *counters, rowIndex);
    fclose(out);
    std::string text(buf, len);
    free(buf);
    std::map<std::string, std::string> cells;
    std::vector<std::string> values;
    std::stringstream ss(text.substr(1));
    std::string cell;
    while (std::getline(ss, cell, '\t')) values.push_back(cell);
    EXPECT_EQ(values.size(), ev.columns().size()) << text;
    for (size_t i = 0; i < values.size() && i < ev.columns().size(); ++i) cells[ev.columns()[i].name] = values[i];
    return cells;
  }

  std::string report() const {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    EXPECT_TRUE(writeVariantEvaluatorReport(out, stratifiers, evaluators, slots));
    fclose(out);
    std::string text(buf, len);
    free(buf);
    return text;
  }

  uint64_t processed;
  std::vector<std::unique_ptr<VariantEvaluator::Stratifier>> stratifiers;
  std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> evaluators;
  VariantEvaluatorCounter counter;
  VariantEvaluator::Slots slots;

 private:
  size_t evalCount_;
  size_t compCount_;
};

}  // namespace vevaltest
