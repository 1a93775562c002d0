// Base alignment quality: the model's states and qualities on hand-made cases, and against
// htslib's probaln_glocal (an independent implementation of the same banded glocal model) on
// random read/reference pairs when htslib is installed.
#include "algo/readproc/baq.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef KORV_HAVE_HTSLIB
#include <htslib/hts.h>
#endif

namespace {

struct BaqOut {
  std::vector<int32_t> states;
  std::vector<uint8_t> baq;
};

BaqOut run(Baq& model, const std::string& ref, const std::string& query,
           const std::vector<uint8_t>& quals) {
  BaqOut out;
  out.states.assign(query.size(), -7);
  out.baq.assign(query.size(), 0);
  EXPECT_EQ(model.computeBaq(ref.data(), static_cast<int>(ref.size()), query.data(),
                             static_cast<int>(query.size()), quals.data(), out.states.data(),
                             out.baq.data()),
            0);
  return out;
}

std::string randomBases(std::mt19937& rng, size_t n) {
  static const char kBases[] = "ACGT";
  std::uniform_int_distribution<int> pick(0, 3);
  std::string s(n, 'A');
  for (char& c : s) c = kBases[pick(rng)];
  return s;
}

int bandOf(int R, int L) {
  const int diff = std::abs(R - L);
  return diff > Baq::kBandWidth ? diff : std::min(Baq::kBandWidth, std::max(R, L));
}

// A query made from `core` with mismatches, insertions and deletions.
std::string mutate(std::mt19937& rng, const std::string& core, double rate) {
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<int> len(1, 3);
  std::string q;
  for (size_t i = 0; i < core.size(); ++i) {
    const double x = u(rng);
    if (x < rate) {
      q += randomBases(rng, 1);  // often a mismatch
    } else if (x < 2 * rate) {
      q += core[i];
      q += randomBases(rng, static_cast<size_t>(len(rng)));
    } else if (x < 3 * rate) {
      i += static_cast<size_t>(len(rng)) - 1;
    } else {
      q += core[i];
    }
  }
  return q;
}

struct Pair {
  std::string ref, query;
  std::vector<uint8_t> quals;
};

// A read and its reference window: the read's bases with some errors, the window a few bases
// wider (now and then much wider), an N here and there, qualities from below the minimum BAQ
// up to the top of the table, and now and then a repeat that makes the alignment ambiguous.
Pair randomPair(std::mt19937& rng, int minLength, int maxLength, int maxPad) {
  std::uniform_int_distribution<int> coreLen(minLength, maxLength), pad(0, 3), widePad(4, maxPad),
      coin(0, 9), qNormal(2, 41), qAny(0, 93);
  std::uniform_real_distribution<double> u(0, 1);
  Pair p;
  std::string core = randomBases(rng, static_cast<size_t>(coreLen(rng)));
  if (coin(rng) == 0) {
    for (size_t i = 0; i < core.size(); ++i) core[i] = "AC"[(i / 7) % 2];
  }
  p.query = mutate(rng, core, coin(rng) < 3 ? 0.0 : 0.03);
  if (p.query.size() < 2) p.query = core.substr(0, 2);
  const int left = coin(rng) == 0 ? widePad(rng) : pad(rng);
  const int right = coin(rng) == 0 ? widePad(rng) : pad(rng);
  p.ref = randomBases(rng, static_cast<size_t>(left)) + core + randomBases(rng, static_cast<size_t>(right));
  for (char& c : p.ref) {
    if (u(rng) < 0.01) c = 'N';
  }
  for (char& c : p.query) {
    if (u(rng) < 0.01) c = 'N';
  }
  const bool highQuality = coin(rng) == 0;
  for (char c : p.query) {
    (void)c;
    p.quals.push_back(static_cast<uint8_t>(highQuality ? qAny(rng) : qNormal(rng)));
  }
  return p;
}

}  // namespace

TEST(Baq, EmissionTableFloorsQualityAtMinimumBaq) {
  Baq model;
  const struct {
    int q;
    double p;  // error probability the emission uses
  } cases[] = {{0, std::pow(10.0, -0.4)}, {3, std::pow(10.0, -0.4)}, {4, std::pow(10.0, -0.4)},
               {10, 0.1}, {30, 0.001}, {93, std::pow(10.0, -9.3)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_DOUBLE_EQ(model.emission(c.q)[0], 0.33333333333 * c.p);
    EXPECT_DOUBLE_EQ(model.emission(c.q)[1], 1.0 - c.p);
  }
}

// A read that matches its window sits where its CIGAR puts it, however wide the window.
TEST(Baq, ExactMatchAlignsEveryBaseAtItsPlace) {
  std::mt19937 rng(7);
  const std::string core = randomBases(rng, 60);
  struct Case {
    int leftPad, rightPad;
  };
  // 3 on each side is the usual window; 25 makes |R - L| exceed the band width.
  const Case cases[] = {{3, 3}, {0, 0}, {25, 3}, {3, 40}};
  Baq model;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.leftPad << "/" << c.rightPad);
    const std::string ref = randomBases(rng, static_cast<size_t>(c.leftPad)) + core +
                            randomBases(rng, static_cast<size_t>(c.rightPad));
    const std::vector<uint8_t> quals(core.size(), 30);
    const BaqOut out = run(model, ref, core, quals);
    for (size_t i = 0; i < core.size(); ++i) {
      ASSERT_EQ(out.states[i], 4 * static_cast<int32_t>(c.leftPad + i)) << i;
      ASSERT_GE(out.baq[i], 20) << i;
    }
  }
}

// N, in the read or the reference and in either case, matches anything whatever its quality.
TEST(Baq, NMatchesAnythingRegardlessOfQuality) {
  std::mt19937 rng(11);
  const std::string core = randomBases(rng, 40);
  const std::string ref = "GTC" + core + "AAC";
  Baq model;
  std::string query = core;
  query[17] = 'N';
  std::vector<uint8_t> quals(core.size(), 35);
  const BaqOut base = run(model, ref, query, quals);
  struct Case {
    char queryBase;
    uint8_t qual;
    char refBase;  // at the matching reference position
  };
  const Case cases[] = {{'N', 2, core[17]}, {'N', 93, core[17]}, {'n', 60, core[17]},
                        {'R', 60, core[17]}, {core[17], 35, 'N'}, {core[17], 35, 'n'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.queryBase << " " << int(c.qual) << " " << c.refBase);
    std::string q = core, r = ref;
    q[17] = c.queryBase;
    r[3 + 17] = c.refBase;
    std::vector<uint8_t> qq = quals;
    qq[17] = c.qual;
    const BaqOut out = run(model, r, q, qq);
    EXPECT_EQ(out.states, base.states);
    EXPECT_EQ(out.baq, base.baq);
  }
  // Letter case does not matter anywhere else either.
  std::string lower = ref;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_EQ(run(model, lower, query, quals).baq, base.baq);
}

TEST(Baq, QualitiesAboveTheTableEmitAsTheHighest) {
  std::mt19937 rng(3);
  const std::string core = randomBases(rng, 30);
  std::string query = core;
  query[10] = query[10] == 'A' ? 'C' : 'A';
  const std::string ref = "ACG" + core + "TTG";
  Baq model;
  std::vector<uint8_t> top(core.size(), 93), over(core.size(), 93);
  over[10] = 250;
  over[20] = 94;
  const BaqOut a = run(model, ref, query, top), b = run(model, ref, query, over);
  EXPECT_EQ(a.states, b.states);
  EXPECT_EQ(a.baq, b.baq);
}

TEST(Baq, EmptyReferenceGivesNoStateAndMinimumBaq) {
  Baq model;
  const std::vector<uint8_t> quals(5, 30);
  const BaqOut out = run(model, "", "ACGTA", quals);
  EXPECT_EQ(out.states, std::vector<int32_t>(5, Baq::kNoState));
  EXPECT_EQ(out.baq, std::vector<uint8_t>(5, Baq::kMinBaq));
}

namespace {

// The model computed directly: every band cell of the full matrix, unscaled, in long double.
BaqOut denseModel(const Pair& p) {
  using LD = long double;
  const int R = static_cast<int>(p.ref.size()), L = static_cast<int>(p.query.size());
  const int B = bandOf(R, L);
  const LD d = Baq::kGapOpen, e = Baq::kGapExtend, sM = 1.0L / (2.0L * L + 2.0L);
  const LD mm = (1 - 2 * d) * (1 - sM), mi = d * (1 - sM), md = d * (1 - sM);
  const LD im = (1 - e) * (1 - sM), ii = e * (1 - sM), dm = 1 - e, dd = e;
  auto in = [&](int i, int k) { return i >= 0 && i < L && k >= 0 && k < R && k >= i - B && k <= i + B; };
  auto emit = [&](int i, int k) -> LD {
    const char x = Baq::foldBase(p.query[i]), y = Baq::foldBase(p.ref[k]);
    if (x == 'n' || y == 'n') return 1;
    const LD pe = std::pow(10.0L, -std::max<int>(p.quals[i], Baq::kMinBaq) / 10.0L);
    return x == y ? 1 - pe : 0.33333333333L * pe;
  };
  std::vector<LD> FM(L * R), FI(L * R), FD(L * R), GM(L * R), GI(L * R), GD(L * R);
  auto at = [&](std::vector<LD>& v, int i, int k) -> LD { return in(i, k) ? v[i * R + k] : 0; };
  for (int i = 0; i < L; ++i) {
    for (int k = 0; k < R; ++k) {
      if (!in(i, k)) continue;
      if (i == 0) {
        FM[k] = emit(0, k) * (1 - d) / R;
        FI[k] = 0.25L * d / R;
        continue;
      }
      FM[i * R + k] = emit(i, k) * (mm * at(FM, i - 1, k - 1) + im * at(FI, i - 1, k - 1) +
                                    dm * at(FD, i - 1, k - 1));
      FI[i * R + k] = 0.25L * (mi * at(FM, i - 1, k) + ii * at(FI, i - 1, k));
      FD[i * R + k] = md * at(FM, i, k - 1) + dd * at(FD, i, k - 1);
    }
  }
  for (int i = L - 1; i >= 0; --i) {
    for (int k = R - 1; k >= 0; --k) {
      if (!in(i, k)) continue;
      if (i == L - 1) {
        GM[i * R + k] = GI[i * R + k] = sM;
        continue;
      }
      const LD t = in(i + 1, k + 1) ? emit(i + 1, k + 1) * at(GM, i + 1, k + 1) : 0;
      // The forward pass starts without deletions, so the backward pass ends without them.
      GD[i * R + k] = i == 0 ? 0 : dm * t + dd * at(GD, i, k + 1);
      GM[i * R + k] = mm * t + mi * 0.25L * at(GI, i + 1, k) + md * at(GD, i, k + 1);
      GI[i * R + k] = im * t + ii * 0.25L * at(GI, i + 1, k);
    }
  }
  BaqOut out;
  for (int i = 0; i < L; ++i) {
    LD sum = 0, best = -1;
    int32_t state = Baq::kNoState;
    for (int k = 0; k < R; ++k) {
      if (!in(i, k)) continue;
      const LD zm = FM[i * R + k] * GM[i * R + k], zi = FI[i * R + k] * GI[i * R + k];
      if (zm > best) best = zm, state = 4 * k;
      sum += zm;
      if (zi > best) best = zi, state = 4 * k + 1;
      sum += zi;
    }
    const LD v = -4.343L * std::log(1 - best / sum) + 0.499L;
    out.states.push_back(state);
    out.baq.push_back(!(v < 101) ? 99 : static_cast<uint8_t>(std::max<int>(static_cast<int>(v), Baq::kMinBaq)));
  }
  return out;
}

}  // namespace

// Short reads and wide windows, where the band spans the whole read: against the model itself.
TEST(Baq, AgreesWithTheDenseModelWhenTheBandSpansTheRead) {
  std::mt19937 rng(99);
  Baq model;
  int pairs = 0, differences = 0;
  while (pairs < 300) {
    const Pair p = randomPair(rng, 2, 40, 60);
    if (bandOf(static_cast<int>(p.ref.size()), static_cast<int>(p.query.size())) <
        static_cast<int>(p.query.size())) {
      continue;
    }
    ++pairs;
    const BaqOut ours = run(model, p.ref, p.query, p.quals), dense = denseModel(p);
    for (size_t i = 0; i < p.query.size(); ++i) {
      // Scaled and unscaled sums could round a BAQ that sits right on an integer boundary
      // apart; none of these pairs does.
      if (ours.states[i] != dense.states[i] || ours.baq[i] != dense.baq[i]) {
        ADD_FAILURE() << "base " << i << ": state " << ours.states[i] << " vs "
                      << dense.states[i] << ", baq " << int(ours.baq[i]) << " vs "
                      << int(dense.baq[i]) << "\nref   " << p.ref << "\nquery " << p.query;
        if (++differences > 10) return;
      }
    }
  }
}

#ifdef KORV_HAVE_HTSLIB

namespace {

uint8_t htsCode(char c) {
  switch (c) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return 4;
  }
}

}  // namespace

// Reads with more bases than the band is wide. (When the band spans the whole read, htslib's
// posteriors leave the model's, e.g. for a read that matches its window exactly; those pairs
// are checked against the model itself above.)
TEST(Baq, AgreesWithHtslibOnRandomPairs) {
  std::mt19937 rng(20240611);
  const probaln_par_t par = {static_cast<float>(Baq::kGapOpen),
                             static_cast<float>(Baq::kGapExtend), Baq::kBandWidth};
  Baq model;
  int pairs = 0, capped = 0, floored = 0, uncertain = 0, mismatches = 0;
  while (pairs < 1000) {
    const Pair p = randomPair(rng, 8, 160, 40);
    const int L = static_cast<int>(p.query.size());
    if (bandOf(static_cast<int>(p.ref.size()), L) >= L) continue;
    ++pairs;
    const BaqOut ours = run(model, p.ref, p.query, p.quals);

    // The model floors qualities and BAQ at the minimum BAQ; htslib takes them as they are.
    std::vector<uint8_t> r(p.ref.size()), q(p.query.size()), iq(p.query.size()), hq(p.query.size());
    std::vector<int> hs(p.query.size());
    for (size_t i = 0; i < p.ref.size(); ++i) r[i] = htsCode(p.ref[i]);
    for (size_t i = 0; i < p.query.size(); ++i) {
      q[i] = htsCode(p.query[i]);
      iq[i] = std::max<uint8_t>(p.quals[i], Baq::kMinBaq);
    }
    ASSERT_GE(probaln_glocal(r.data(), static_cast<int>(r.size()), q.data(), L, iq.data(), &par,
                             hs.data(), hq.data()),
              -1000000);
    for (int i = 0; i < L; ++i) {
      uint8_t expected = std::max<uint8_t>(hq[i], Baq::kMinBaq);
      // A base whose best state holds the whole posterior has an infinite value, which htslib
      // converts to an integer as it stands (undefined; 0 on x86) and the model stores as 99.
      if (hq[i] == 0 && ours.baq[i] == 99) expected = 99;
      if (ours.states[i] != hs[i] || ours.baq[i] != expected) {
        ADD_FAILURE() << "pair " << pairs << " base " << i << ": state " << ours.states[i]
                      << " vs " << hs[i] << ", baq " << int(ours.baq[i]) << " vs " << int(hq[i])
                      << "\nref   " << p.ref << "\nquery " << p.query;
        if (++mismatches > 10) return;
      }
      capped += ours.baq[i] == 99;
      floored += ours.baq[i] == Baq::kMinBaq;
      uncertain += ours.baq[i] < p.quals[i];
    }
  }
  // The pairs reach both ends of the scale and plenty of bases that BAQ would spread.
  EXPECT_GT(capped, 0);
  EXPECT_GT(floored, 0);
  EXPECT_GT(uncertain, 1000);
}

#endif  // KORV_HAVE_HTSLIB
