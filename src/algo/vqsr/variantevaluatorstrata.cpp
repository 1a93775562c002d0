/*
 * Decides which strata a site pair belongs to and passes the pair to the evaluators for each of
 * them. A stratifier marks its matching states in a byte vector, and count joins the marks of all
 * stratifiers into stratum numbers, which select the slots to update. The order set in
 * makeVariantEvaluatorStratifiers therefore fixes the slot layout. count works in scratch vectors
 * held by the counter, so two threads must not share one counter.
 */
#include "algo/vqsr/variantevaluatorstrata.h"

#include "algo/vqsr/variantevaluatorevaluators.h"
#include "algo/vqsr/variantevaluatorsite.h"

namespace {

using SitePair = VariantEvaluator::SitePair;

// CompRod and EvalRod: one state per track of one kind, the pair's track of that kind marked.
class TrackRod : public VariantEvaluator::Stratifier {
 public:
  TrackRod(const char* name, VariantEvaluator::Site SitePair::*half, std::vector<std::string> names)
      : name_(name), half_(half), states_(std::move(names)) {}
  const char* name() const override { return name_; }
  const std::vector<std::string>& states() const override { return states_; }
  void stratify(const SitePair& pair, std::vector<uint8_t>& bits) const override {
    const int32_t track = (pair.*half_).trackIndex;
    // A track outside the states, such as the -1 of a default Site, marks nothing, and count then
    // drops the pair.
    if (track >= 0 && static_cast<size_t>(track) < bits.size()) bits[static_cast<size_t>(track)] = 1;
  }

 private:
  const char* name_;
  VariantEvaluator::Site SitePair::*half_;
  std::vector<std::string> states_;
};

// Its single state is marked for every pair, so it adds a constant report column without
// multiplying the strata.
class JexlExpression : public VariantEvaluator::Stratifier {
 public:
  const char* name() const override { return "JexlExpression"; }
  const std::vector<std::string>& states() const override { return states_; }
  void stratify(const SitePair&, std::vector<uint8_t>& bits) const override {
    for (auto& b : bits) b = 1;
  }

 private:
  std::vector<std::string> states_{"none"};
};

class Novelty : public VariantEvaluator::Stratifier {
 public:
  // These values index states_, so both must keep the same order.
  enum { kAll = 0, kKnown = 1, kNovel = 2 };
  explicit Novelty(std::set<int32_t> known) : known_(std::move(known)) {}
  const char* name() const override { return "Novelty"; }
  const std::vector<std::string>& states() const override { return states_; }
  void stratify(const SitePair& pair, std::vector<uint8_t>& bits) const override {
    bits[kAll] = 1;
    // Both records are needed because an empty comp half still carries its track index. A pair
    // with just one half is therefore novel, even on a known track.
    const bool known = pair.eval.record && pair.comp.record && known_.count(pair.comp.trackIndex);
    bits[known ? kKnown : kNovel] = 1;
  }

 private:
  std::vector<std::string> states_{"all", "known", "novel"};
  std::set<int32_t> known_;
};

}  // namespace

std::vector<std::unique_ptr<VariantEvaluator::Stratifier>> makeVariantEvaluatorStratifiers(
    const std::vector<std::string>& compNames, const std::vector<std::string>& evalNames,
    const std::set<int32_t>& knownCompTracks) {
  std::vector<std::unique_ptr<VariantEvaluator::Stratifier>> all;
  // The first stratifier varies slowest. Two comp tracks and one eval track give 2 * 1 * 1 * 3 = 6
  // strata.
  all.push_back(std::make_unique<TrackRod>("CompRod", &SitePair::comp, compNames));
  all.push_back(std::make_unique<TrackRod>("EvalRod", &SitePair::eval, evalNames));
  all.push_back(std::make_unique<JexlExpression>());
  all.push_back(std::make_unique<Novelty>(knownCompTracks));
  return all;
}

// Sizes the scratch vectors once, so count can reuse them for each pair. slotCount_ is strata
// times evaluators, for example 6 * 8 = 48; count indexes slots without a bounds check, so the
// vector passed to it must be that long.
VariantEvaluatorCounter::VariantEvaluatorCounter(
    const std::vector<std::unique_ptr<VariantEvaluator::Stratifier>>& stratifiers,
    const std::vector<std::unique_ptr<VariantEvaluator::Evaluator>>& evaluators)
    : stratifiers_(stratifiers), evaluators_(evaluators) {
  size_t strata = 1;
  for (const auto& s : stratifiers) {
    strata *= s->states().size();
    bits_.emplace_back(s->states().size());
    marked_.emplace_back();
    marked_.back().reserve(s->states().size());
  }
  position_.resize(stratifiers.size());
  slotCount_ = strata * evaluators.size();
}

void VariantEvaluatorCounter::count(const VariantEvaluator::SitePair& pair, VariantEvaluator::Slots& slots) {
  const size_t n = stratifiers_.size();
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t>& bits = bits_[i];
    std::fill(bits.begin(), bits.end(), 0);
    stratifiers_[i]->stratify(pair, bits);
    marked_[i].clear();
    for (size_t s = 0; s < bits.size(); ++s) {
      if (bits[s]) marked_[i].push_back(static_cast<uint32_t>(s));
    }
    // This happens before the first update, so a pair is never counted in part.
    if (marked_[i].empty()) return;  // a stratifier without a state leaves the pair uncounted
    position_[i] = 0;
  }
  // Every combination of one marked state per stratifier, the last stratifier fastest.
  for (;;) {
    size_t stratum = 0;
    // With 2, 1, 1 and 3 states, marks 1, 0, 0 and 2 give ((1 * 1 + 0) * 1 + 0) * 3 + 2 = 5.
    for (size_t i = 0; i < n; ++i) stratum = stratum * bits_[i].size() + marked_[i][position_[i]];
    const size_t base = stratum * evaluators_.size();
    for (size_t k = 0; k < evaluators_.size(); ++k) evaluators_[k]->update(slots[base + k], pair);
    // Steps like an odometer: a position that runs past its marks returns to 0 and carries to the
    // stratifier before it. When i reaches 0 all positions have wrapped and each combination has
    // been counted once.
    size_t i = n;
    while (i > 0 && ++position_[i - 1] == marked_[i - 1].size()) position_[--i] = 0;
    if (i == 0) return;
  }
}
