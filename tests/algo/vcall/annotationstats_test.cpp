/*
 * Checks the rank-sum, Fisher, strand-odds and excess-heterozygosity statistics against values
 * printed by a Python script, against exhaustive enumeration, and against closed forms or rounded
 * constants. Each line the script prints holds a kind word, the inputs and then the expected
 * result, and the first test picks the function to call by that word. The tests share no state.
 * fisherExactTest, strandOddsRatio and excessHetPValue work in the caller's array, so its counts
 * may differ after the call.
 */
#include "algo/vcall/annotationstats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/annotators.h"

namespace {

// Returns the script's whole standard output, or an empty string when the pipe does not open or
// the script exits non-zero. The exit status is known only from pclose, so text printed before a
// failure is dropped too.
std::string runReference() {
  std::string cmd = std::string("/usr/bin/python3 ") + KORV_TEST_DATA + "/../algo/vcall/annotationstats_reference.py";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (pclose(p) != 0) return "";
  return text;
}

// An item that does not start with a number makes std::stod throw, so a broken list fails the test
// instead of being shortened. Empty text gives an empty vector.
std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stod(item));
  return out;
}

// Scales the tolerance by the expected value, since a fixed bound would accept nearly anything for
// a tiny p-value. The 1e-300 floor keeps the bound above zero when the expected value is 0.
void expectRelative(double got, double want, double tol) {
  EXPECT_LE(std::fabs(got - want), tol * std::max(std::fabs(want), 1e-300)) << got << " vs " << want;
}

}  // namespace

TEST(AnnotationStats, AgreeWithIndependentComputations) {
  std::string text = runReference();
  ASSERT_FALSE(text.empty()) << "the Python reference (python3-scipy) failed";
  std::stringstream lines(text);
  std::string line;
  int fisher = 0, rank = 0, exhet = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    std::stringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "fisher") {
      int t[4];
      double want;
      f >> t[0] >> t[1] >> t[2] >> t[3] >> want;
      expectRelative(fisherExactTest(t), want, 1e-6);
      ++fisher;
    } else if (kind == "ranksum") {
      std::string lists;
      double want;
      f >> lists >> want;
      // Both samples arrive as one token, x before the bar and y after it, so the lists may hold
      // no spaces.
      size_t bar = lists.find('|');
      double z = RankSumAnnotator::rankSumTest(numbers(lists.substr(0, bar)), numbers(lists.substr(bar + 1)));
      EXPECT_NEAR(z, want, 1e-9);
      ++rank;
    } else if (kind == "exhet") {
      int c[3];
      double want;
      f >> c[0] >> c[1] >> c[2] >> want;
      expectRelative(excessHetPValue(c), want, 1e-9);
      ++exhet;
    }
  }
  // The loop passes over unknown kinds and ends quietly on short output; the exact totals turn
  // either into a failure.
  EXPECT_EQ(fisher, 2050);
  EXPECT_EQ(rank, 60);
  EXPECT_EQ(exhet, 300);
}

TEST(AnnotationStats, MannWhitneyMatchesEnumeration) {
  // P(U = u) of sizes 3 and 3 in twentieths, and a degenerate sample.
  const int twentieths[] = {1, 1, 2, 3, 3, 3, 3, 2, 1, 1};
  // The counts add up to 20 = C(6, 3), the ways to place three x values among six ranks. U = 2
  // arises in two of them, hence 0.1.
  for (int u = 0; u < 10; ++u) EXPECT_NEAR(mannWhitneyUProbability(3, 3, u), twentieths[u] / 20.0, 1e-15);
  EXPECT_EQ(mannWhitneyUProbability(0, 5, 0), 1);
  EXPECT_EQ(mannWhitneyUProbability(0, 5, 1), 0);
  // Every size up to 8 against counting U over all placements of the x values among the ranks.
  for (int nx = 1; nx <= 8; ++nx) {
    for (int ny = 1; ny <= 8; ++ny) {
      std::vector<long> hist(nx * ny + 1, 0);
      long total = 0;
      // Each mask with nx bits set is one placement: a set bit is an x at that rank, a clear bit a
      // y.
      for (unsigned mask = 0; mask < (1u << (nx + ny)); ++mask) {
        if (__builtin_popcount(mask) != nx) continue;
        int u = 0, below = 0;
        for (int r = 0; r < nx + ny; ++r) {
          if (mask & (1u << r)) {
            // Adds the y values ranked below this x. With nx = 1 and ny = 2, mask 0b010 gives U =
            // 1; the largest sum is nx * ny, which sizes hist.
            u += below;
          } else {
            ++below;
          }
        }
        ++hist[u];
        ++total;
      }
      for (int u = 0; u <= nx * ny; ++u) {
        ASSERT_NEAR(mannWhitneyUProbability(nx, ny, u), static_cast<double>(hist[u]) / total, 1e-12)
            << nx << " " << ny << " " << u;
      }
    }
  }
}

TEST(AnnotationStats, KnownValues) {
  // Equal lists: U = N/2 takes the positive sign.
  EXPECT_NEAR(RankSumAnnotator::rankSumTest({1, 2, 3}, {1, 2, 3}), std::sqrt(-std::log(2 * M_PI * 6 * 0.0225)), 1e-12);
  EXPECT_NEAR(RankSumAnnotator::rankSumTest({1, 2, 3}, {1, 2, 3}), 0.4057, 1e-4);
  EXPECT_TRUE(std::isnan(RankSumAnnotator::rankSumTest({}, {1})));

  int empty[4] = {0, 0, 0, 0};
  EXPECT_EQ(fisherExactTest(empty), 1);
  int strong[4] = {10, 0, 0, 10};
  // This is 2 * 10! * 10! / 20! = 2 / 184756: the observed table and its mirror image are equally
  // likely, and both count.
  EXPECT_NEAR(fisherExactTest(strong), 2 * std::exp(2 * std::lgamma(11) - std::lgamma(21)), 1e-15);
  EXPECT_NEAR(fisherExactTest(strong), 1.08e-5, 0.01e-5);
  int big[4] = {400, 100, 300, 200};
  fisherExactTest(big);
  // The table is scaled down in place, from 1000 reads to 200.
  EXPECT_EQ(big[0] + big[1] + big[2] + big[3], 200);

  int zeros[4] = {0, 0, 0, 0}, even[4] = {100, 100, 100, 100};
  EXPECT_DOUBLE_EQ(strandOddsRatio(zeros), std::log(2.0));
  EXPECT_DOUBLE_EQ(strandOddsRatio(even), std::log(2.0));
  EXPECT_EQ(even[0], 101);

  int c1[3] = {90, 10, 0}, c2[3] = {25, 50, 25}, c3[3] = {100, 0, 0};
  double p1 = excessHetPValue(c1);
  EXPECT_NEAR(p1, 0.3948, 1e-4);
  EXPECT_NEAR(-10 * std::log10(p1), 4.0366, 1e-4);
  EXPECT_EQ(c1[0], 0);  // the rare homozygote count comes first
  EXPECT_NEAR(excessHetPValue(c2), 0.5197, 1e-4);
  // With a single allele, zero heterozygotes is the sole possible outcome, and the result is half
  // its probability of 1.
  EXPECT_EQ(excessHetPValue(c3), 0.5);
}
