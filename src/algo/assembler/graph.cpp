/*
 * Keeps an edge's largest single-sample counts in a bounded min-heap whose front is the pruning
 * weight. A new or copied edge holds its multiplicity twice, as the one retained count and as the
 * open sample's count, which a flush moves into the heap.
 */
#include "algo/assembler/graph.h"

#include <algorithm>
#include <functional>

namespace GRAPH {

MultiSampleEdge::MultiSampleEdge(bool ref, int32_t mult, uint64_t capacity)
    : SimpleEdge(ref, mult),
      currentSingleSampleMultiplicity(static_cast<uint64_t>(mult)),
      singleSampleCapacity(capacity) {
  if (capacity == 0) throw std::runtime_error("singleSampleCapacity <= 0");
  singleSampleMultiplicities.push_back(static_cast<uint64_t>(mult));
}

MultiSampleEdge::MultiSampleEdge(const MultiSampleEdge& o)
    : SimpleEdge(o.isRef, o.multiplicity),
      currentSingleSampleMultiplicity(static_cast<uint64_t>(o.multiplicity)),
      singleSampleCapacity(o.singleSampleCapacity),
      singleSampleMultiplicities{static_cast<uint64_t>(o.multiplicity)} {}

MultiSampleEdge& MultiSampleEdge::operator=(const MultiSampleEdge& o) {
  // Self-assignment would otherwise collapse the retained counts to one.
  if (this != &o) {
    SimpleEdge::operator=(o);
    currentSingleSampleMultiplicity = static_cast<uint64_t>(o.multiplicity);
    singleSampleCapacity = o.singleSampleCapacity;
    singleSampleMultiplicities.assign(1, static_cast<uint64_t>(o.multiplicity));
  }
  return *this;
}

std::string MultiSampleEdge::toString() const {
  return std::to_string(multiplicity) + "/" + std::to_string(pruningMultiplicity());
}

void MultiSampleEdge::flushSingleSampleMultiplicity() {
  auto& h = singleSampleMultiplicities;
  if (singleSampleCapacity == 1 && h.size() == 1) {
    // The heap push and pop below would keep the larger of the two.
    h.front() = std::max(h.front(), currentSingleSampleMultiplicity);
    currentSingleSampleMultiplicity = 0;
    return;
  }
  // A sample that never met the edge still adds its 0, which can lower the front.
  h.push_back(currentSingleSampleMultiplicity);
  std::push_heap(h.begin(), h.end(), std::greater<uint64_t>());
  if (h.size() > singleSampleCapacity) {
    // One pop is enough, since a flush adds one count: with capacity 2, retained 3 and 7 and a
    // current 5, the 3 goes and the pruning weight becomes 5.
    std::pop_heap(h.begin(), h.end(), std::greater<uint64_t>());
    h.pop_back();
  }
  currentSingleSampleMultiplicity = 0;
}

}  // namespace GRAPH
