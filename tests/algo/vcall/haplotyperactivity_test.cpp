// The activity profile's smoothing and region cutting, and the depth window's minimum mean.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "algo/vcall/haplotyperactivity.h"

namespace {

ActivityProfile engineProfile() { return ActivityProfile(50, 17.0, 1e-5); }

// Drains the profile: a region handed out by nextRegion is not returned again, so a second call
// finds only what became final since.
std::vector<std::pair<uint32_t, uint32_t>> allRegions(ActivityProfile& p, uint32_t minSize = 50,
                                                      uint32_t maxSize = 300) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  uint32_t s, e;
  while (p.nextRegion(s, e, minSize, maxSize)) out.push_back({s, e});
  return out;
}

// A profile without smoothing whose values are exactly the given run from `start`.
ActivityProfile exactRun(uint32_t start, const std::vector<double>& values) {
  // The zero radius keeps each value at its own position; finish then makes the whole run final,
  // so no trailing margin has to be fed.
  ActivityProfile p(0, 1.0, 0.0);
  p.reset(0);
  std::vector<int32_t> extents(values.size(), 0);
  p.addRange(start, start + static_cast<uint32_t>(values.size()), values.data(), extents.data());
  p.finish(start + static_cast<uint32_t>(values.size()));
  return p;
}

}  // namespace

TEST(ActivityProfile, SmoothedSinglePositionsGiveRunsOfKernelWidth) {
  struct Case {
    double p;
    uint32_t length;
  } const cases[] = {{1.0, 75}, {0.1, 19}};
  // Both lengths fit a Gaussian of deviation 17 cut near 0.002: for probability 1.0 it gives
  // 0.0022 at distance 37 and 0.0019 at 38, hence 2 * 37 + 1 = 75; for 0.1 the last distance is 9,
  // hence 19.
  for (const Case& c : cases) {
    ActivityProfile p = engineProfile();
    EXPECT_EQ(p.margin(), 100);
    p.reset(0);
    std::vector<double> probs(2000, 0.0);
    std::vector<int32_t> extents(2000, 0);
    probs[1000] = c.p;
    p.addRange(0, 2000, probs.data(), extents.data());
    auto regions = allRegions(p);
    ASSERT_EQ(regions.size(), 1u) << c.p;
    EXPECT_EQ(regions[0].second - regions[0].first, c.length) << c.p;
    EXPECT_EQ(regions[0].first + regions[0].second, 2001u) << "centred on 1000";
  }
}

TEST(ActivityProfile, ExtentRaisesThePositionsWeightOnly) {
  struct Case {
    uint32_t position;
    int times;
  } const cases[] = {{1000, 7}, {2, 6}};
  for (const Case& c : cases) {
    ActivityProfile withExtent = engineProfile(), repeated = engineProfile();
    withExtent.reset(0);
    repeated.reset(0);
    const double prob = 0.01;
    const int32_t extent = 3;
    withExtent.addRange(c.position, c.position + 1, &prob, &extent);
    // An extent of 3 counts the position once for each place in p - 3 .. p + 3, giving 7 at 1000;
    // at 2 the places before 0 drop out and 0 .. 5 leave 6. The weight stays on the position
    // itself, so repeating addProbability there must give the same values.
    for (int i = 0; i < c.times; ++i) repeated.addProbability(c.position, prob);
    ASSERT_EQ(withExtent.values().size(), repeated.values().size());
    for (const auto& kv : repeated.values()) EXPECT_DOUBLE_EQ(withExtent.values().at(kv.first), kv.second);
  }
}

TEST(ActivityProfile, LongRunsAreCutAtTheirWeakestPointPastTheMinimum) {
  // Rising values: no local minimum, so the cut falls at exactly the maximum.
  std::vector<double> rising(400);
  for (size_t i = 0; i < rising.size(); ++i) rising[i] = 0.01 + i * 1e-4;
  ActivityProfile a = exactRun(1000, rising);
  auto r = allRegions(a);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], std::make_pair(1000u, 1300u));
  EXPECT_EQ(r[1], std::make_pair(1300u, 1400u));

  // Minima at offsets 30 (deeper, but too early) and 120: the cut follows offset 120.
  std::vector<double> dips(400, 0.5);
  // The low values still count as active, so they are candidates for a cut and do not end the run.
  // Offset 120 beats 200 because 0.1 is lower, and the weakest position closes the first region:
  // 1000 + 120 + 1 = 1121.
  dips[30] = 0.01;
  dips[120] = 0.1;
  dips[200] = 0.2;
  ActivityProfile b = exactRun(1000, dips);
  r = allRegions(b);
  ASSERT_GE(r.size(), 1u);
  EXPECT_EQ(r[0], std::make_pair(1000u, 1121u));

  // A short run is a region of its own length.
  ActivityProfile c = exactRun(500, std::vector<double>(20, 0.3));
  r = allRegions(c);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], std::make_pair(500u, 520u));
}

TEST(ActivityProfile, OnlyFinalPositionsAreCut) {
  ActivityProfile p = engineProfile();
  p.reset(0);
  std::vector<double> probs(350, 0.0);
  std::vector<int32_t> extents(350, 0);
  probs[100] = 1.0;
  // The margin of 100 holds back the end of the range: the final mark is 350 - 100 = 250 until
  // finish releases the rest.
  p.addRange(0, 350, probs.data(), extents.data());
  uint32_t s = 1, e = 1;
  EXPECT_FALSE(p.nextRegion(s, e, 50, 300)) << "final mark 250 is not past the maximum";
  EXPECT_EQ(s, 0u);
  p.finish(350);
  auto r = allRegions(p);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], std::make_pair(63u, 138u));
  EXPECT_FALSE(p.nextRegion(s, e, 50, 300));
  EXPECT_EQ(s, 0xFFFFFFFFu) << "an exhausted profile reports its final mark";
}

TEST(ActivityProfile, NothingSpreadsBeforeTheStart) {
  ActivityProfile p = engineProfile();
  p.reset(1000);
  // The kernel reaches 50 positions, so 949 ends at 999 and adds nothing, while 990 covers 940 ..
  // 1040 and keeps only 1000 .. 1040.
  p.addProbability(1000 - 51, 1.0);
  EXPECT_TRUE(p.values().empty());
  p.addProbability(1000 - 10, 1.0);
  ASSERT_FALSE(p.values().empty());
  EXPECT_EQ(p.values().begin()->first, 1000u);
  EXPECT_EQ(p.values().rbegin()->first, 1000u - 10 + 50);
}

// The smallest mean of whole windows centred at start .. end, by brute force; the window needs
// more values than one window holds and at least two candidate centres.
TEST(DepthWindow, MinMeanDepthMatchesBruteForce) {
  std::mt19937 rng(31);
  for (int round = 0; round < 300; ++round) {
    const int32_t l = 1 + rng() % 40;
    const uint32_t origin = rng() % 500;
    const uint32_t n = rng() % 200;
    std::vector<uint32_t> depths(n);
    for (uint32_t& d : depths) d = rng() % 60;
    DepthWindow w;
    w.reset(origin, l);
    w.store(origin, origin + n, depths.data());
    const uint32_t start = origin + rng() % 250;
    const uint32_t end = start + rng() % 120;
    int64_t best = -1;
    int windows = 0;
    const int64_t h = l / 2;
    for (int64_t c = start; c <= end; ++c) {
      const int64_t first = c - h - origin;
      // Only windows wholly inside the stored depths count: with l = 10 and n = 50 the first
      // centre is origin + 5, the last origin + 45.
      if (first < 0 || first + l > n) continue;
      int64_t sum = 0;
      for (int64_t i = 0; i < l; ++i) sum += depths[first + i];
      best = best < 0 ? sum : std::min(best, sum);
      ++windows;
    }
    // The mean is rounded up: l = 10 with a sum of 21 gives (10 + 21 - 1) / 10 = 3. The windows
    // test also keeps best = -1, meaning no window fitted, out of the division.
    const int32_t want = (l >= static_cast<int32_t>(n) || windows < 2) ? 0 : static_cast<int32_t>((l + best - 1) / l);
    ASSERT_EQ(w.minMeanDepth(start, end), want) << "l=" << l << " n=" << n << " start=" << start - origin;
  }
}

TEST(DepthWindow, TrimKeepsPositionsFromHalfAWindowBefore) {
  DepthWindow w;
  w.reset(100, 10);
  std::vector<uint32_t> d(50);
  for (uint32_t i = 0; i < 50; ++i) d[i] = i;
  w.store(100, 150, d.data());
  // Half a window is 5, so positions from 115 stay, 150 - 115 = 35 depths. Trimming past the
  // stored end empties the window but still moves the origin, to 400 - 5.
  w.trimBefore(120);
  EXPECT_EQ(w.origin(), 115u);
  EXPECT_EQ(w.size(), 35u);
  w.trimBefore(400);
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(w.origin(), 395u);
}

// A skipped stretch without reads: the profile and the depth window end as after passes whose
// every probability and depth is 0, so later regions are cut and measured alike.
TEST(ActivityProfile, EmptyRangesAsZeroPasses) {
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    ActivityProfile zeros = engineProfile(), empty = engineProfile();
    zeros.reset(0);
    empty.reset(0);
    DepthWindow zeroDepths, emptyDepths;
    zeroDepths.reset(0, 100);
    emptyDepths.reset(0, 100);
    // Activity and depth before, a stretch without either, activity and depth after.
    const uint32_t a = 200 + rng() % 300, b = a + rng() % 3000, c = b + 400;
    std::vector<double> probs(c, 0.0);
    std::vector<int32_t> extents(c, 0);
    std::vector<uint32_t> depths(c, 0);
    for (uint32_t p = 0; p < c; ++p) {
      if (p < a || p >= b) depths[p] = 1 + rng() % 30;
      // Activity stops 150 before a: a position below a - 150 spreads at most 50, so it ends
      // before a - 100, the final mark after the first addRange. The empty stretch thus starts
      // with no activity pending. Depth runs right up to a, so windows straddling that edge are
      // compared too.
      if ((p < a - 150 || p >= b) && rng() % 20 == 0) probs[p] = 0.5;
    }
    for (ActivityProfile* p : {&zeros, &empty}) p->addRange(0, a, probs.data(), extents.data());
    zeroDepths.store(0, a, depths.data());
    emptyDepths.store(0, a, depths.data());
    zeros.addRange(a, b, probs.data() + a, extents.data() + a);
    zeroDepths.store(a, b, depths.data() + a);
    empty.addEmptyRange(b);
    emptyDepths.storeZeros(a, b);
    // Compared before finish, which would move both marks to the same end value and hide a
    // difference.
    EXPECT_EQ(empty.finalMark(), zeros.finalMark());
    for (ActivityProfile* p : {&zeros, &empty}) p->addRange(b, c, probs.data() + b, extents.data() + b);
    zeroDepths.store(b, c, depths.data() + b);
    emptyDepths.store(b, c, depths.data() + b);
    zeros.finish(c);
    empty.finish(c);
    EXPECT_EQ(allRegions(empty), allRegions(zeros));
    for (uint32_t s = 0; s + 60 < c; s += 97) EXPECT_EQ(emptyDepths.minMeanDepth(s, s + 60), zeroDepths.minMeanDepth(s, s + 60));
  }
}
