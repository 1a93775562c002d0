// Strata of the variant evaluation: each stratifier sorts a site pair into one or more of its
// states (comp track, eval track, expression, novelty), and a combination of one state per
// stratifier is a stratum. Slots are laid out stratum-major: the slot of evaluator k in stratum
// s is s x (evaluator count) + k, with s the mixed-radix number of the states, first stratifier
// most significant, so slots in index order visit the strata in report order.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/vqsr/variantevaluator.h"

class VariantEvaluator::Stratifier {
 public:
  virtual ~Stratifier() = default;
  virtual const char* name() const = 0;
  virtual const std::vector<std::string>& states() const = 0;
  // Sets to 1 the entry of every state that the pair belongs to; `bits` has one entry per
  // state, all 0 on entry.
  virtual void stratify(const SitePair& pair, std::vector<uint8_t>& bits) const = 0;
};

// CompRod, EvalRod, JexlExpression and Novelty over the given tracks (names in track order); a
// pair is known when it has an eval record and a comp record of a track in `knownCompTracks`.
std::vector<std::unique_ptr<VariantEvaluator::Stratifier>> makeVariantEvaluatorStratifiers(
    const std::vector<std::string>& compNames, const std::vector<std::string>& evalNames,
    const std::set<int32_t>& knownCompTracks);

// Counts site pairs into slots: every evaluator updates the slot of every stratum the pair
// belongs to. The stratifiers and evaluators are shared; the scratch space is the counter's own,
// so each engine keeps one.
class VariantEvaluatorCounter {
 public:
  VariantEvaluatorCounter(const std::vector<std::unique_ptr<VariantEvaluator::Stratifier>>& stratifiers,
                          const std::vector<std::unique_ptr<VariantEvaluator::Evaluator>>& evaluators);

  // The slots of one shard: strata x evaluators.
  size_t slotCount() const { return slotCount_; }
  void count(const VariantEvaluator::SitePair& pair, VariantEvaluator::Slots& slots);

 private:
  const std::vector<std::unique_ptr<VariantEvaluator::Stratifier>>& stratifiers_;
  const std::vector<std::unique_ptr<VariantEvaluator::Evaluator>>& evaluators_;
  size_t slotCount_ = 0;
  std::vector<std::vector<uint8_t>> bits_;     // per stratifier
  std::vector<std::vector<uint32_t>> marked_;  // per stratifier: the states set
  std::vector<size_t> position_;               // the odometer
};
