// The training run of VarCal over the merged data: normalisation, the positive model on the
// training sites, the negative model on the worst-scoring sites, VQSLOD and culprit for every
// scored variant, then the recal VCF, the tranches file and the plot data.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

class VarCal;
class VariantDatum;

namespace vqsr {

// Writes every output of `algo` or throws; an output that could not be completed is removed.
void recalibrate(VarCal& algo);

// Computes the tranches of the scored data and writes the tranches file.
void createTranches(VarCal& algo, const std::vector<const VariantDatum*>& scored);

// Shuffles in place with the generator's draws (a swap of i with an index in [0, i] for i from
// 1 upwards).
template <typename T, typename Rng>
void shuffle(std::vector<T>& v, Rng& rng) {
  for (size_t i = 1; i < v.size(); ++i) {
    const size_t j = static_cast<size_t>(rng.nextIndex(static_cast<int>(i + 1)));
    std::swap(v[i], v[j]);
  }
}

}  // namespace vqsr
