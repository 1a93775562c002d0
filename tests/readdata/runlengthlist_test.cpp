/*
 * Checks RunLengthList against a plain vector that undergoes the same edits. The randomized test
 * changes both side by side and calls expectMatches after each stage, so a failure points at the
 * operation just applied. A second test uses runs of billions of elements, which are checked by
 * their counts because expanding them would take gigabytes.
 */
#include "readdata/runlengthlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

namespace {

std::vector<int32_t> expand(const RunLengthList& l) {
  std::vector<int32_t> out;
  for (const RunLengthList::Run& r : l.runs()) out.insert(out.end(), r.count, r.value);
  return out;
}

void expectMatches(const RunLengthList& l, const std::vector<int32_t>& model) {
  ASSERT_EQ(l.size(), model.size());
  EXPECT_EQ(expand(l), model);
  std::vector<RunLengthList::Run> runs = l.runs();
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_NE(runs[i].value, runs[i - 1].value) << "runs not maximal";
  // front, kthSmallest and at are compared only when an element exists; sorted.front() on an empty
  // vector would be undefined.
  if (model.empty()) return;
  EXPECT_EQ(l.front(), model.front());
  std::vector<int32_t> sorted = model;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(l.kthSmallest(0), sorted.front());
  EXPECT_EQ(l.kthSmallest(sorted.size() / 2), sorted[sorted.size() / 2]);
  EXPECT_EQ(l.at(model.size() - 1), model.back());
}

TEST(RunLengthList, KeepsEveryOperationEqualToAPlainList) {
  // Values around the one-byte limits and both signs, repeated and alternating.
  const int32_t values[] = {0, 1, -1, 63, 64, -65, 127, 128, 30000, INT_MAX, INT_MIN, 'A', 'N'};
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    RunLengthList l, other;
    std::vector<int32_t> model, otherModel;
    for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i) {
      // About half the draws use only 0 and 1, so equal neighbours that must merge into one run
      // come up often.
      int32_t v = values[rng() % (rng() % 2 ? 2 : sizeof values / sizeof values[0])];
      // A count of 0 must add no element and leave no empty run behind.
      uint64_t count = rng() % 4;
      l.append(v, count);
      model.insert(model.end(), count, v);
      other.push_back(v);
      otherModel.push_back(v);
    }
    expectMatches(l, model);
    // The skip can reach two past the end of other, where appendFrom must add nothing.
    const uint64_t skip = rng() % (otherModel.size() + 3);
    l.appendFrom(other, skip);
    if (skip < otherModel.size()) model.insert(model.end(), otherModel.begin() + skip, otherModel.end());
    expectMatches(l, model);
    const uint64_t drop = rng() % (model.size() + 3);
    l.dropLeading(drop);
    // The model needs the clamp, while dropLeading gets the raw count and must itself stop at the
    // end.
    model.erase(model.begin(), model.begin() + std::min<size_t>(drop, model.size()));
    expectMatches(l, model);
    const uint64_t keep = rng() % (model.size() + 3);
    l.truncate(keep);
    if (keep < model.size()) model.resize(keep);
    expectMatches(l, model);
    RunLengthList rebuilt;
    for (int32_t v : model) rebuilt.push_back(v);
    // Pushing the survivors one by one must give an equal list, whatever edits led there.
    EXPECT_EQ(rebuilt, l);
  }
}

TEST(RunLengthList, HoldsContigLongRunsWhole) {
  RunLengthList l;
  l.append(7, 3000000000ull);
  l.push_back(7);
  l.append(2, 5);
  EXPECT_EQ(l.size(), 3000000006ull);
  ASSERT_EQ(l.runs().size(), 2u);
  EXPECT_EQ(l.runs()[0].count, 3000000001ull);
  // The five 2s take ranks 0 to 4, so rank 5 is the first 7.
  EXPECT_EQ(l.kthSmallest(4), 2);
  EXPECT_EQ(l.kthSmallest(5), 7);
  // Of 3000000001 sevens, two remain.
  l.dropLeading(2999999999ull);
  EXPECT_EQ(l, (RunLengthList{7, 7, 2, 2, 2, 2, 2}));
  l.clear();
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(l, RunLengthList{});
}

}  // namespace
