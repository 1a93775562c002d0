// Context and cycle keys of recalibration, the platform rules and the module's constant tables.

#include "algo/readproc/qualcalcovariates.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/readproc/qualcaltable.h"

namespace {

// Checks the keys under which recalibration files each base, by its context and its cycle, and the
// lookup tables behind them. Two helpers do the set-up: contextKeys runs the context code over a
// string, and cycles builds the key rows for a range, computes keys for a read and turns them back
// into signed cycle numbers. The tests then compare these with hand-written values for both
// strands, both reads of a pair and both kinds of platform rule. The closing tests cover failures,
// platform names and constant tables.
constexpr int kInvalid2 = 16;  // 4^2
constexpr int kInvalid3 = 64;

// A negative spanLength means the whole read. The buffer starts out as -7, which is no valid key,
// so a position the code left unwritten would show up as a mismatch.
std::vector<int32_t> contextKeys(const std::string& bases, int k, bool reverse, int spanStart = 0,
                                 int spanLength = -1) {
  const int n = static_cast<int>(bases.size());
  std::vector<int32_t> keys(static_cast<size_t>(n), -7);
  // The invalid key is one past the largest packed key: 1 << (2 * k) gives 16 for k = 2 and 64 for
  // k = 3.
  computeContextKeys(n, k, keys.data(), 1 << (2 * k), bases.data(), spanStart,
                     spanLength < 0 ? n : spanLength, reverse);
  return keys;
}

// The earliest base of a context takes the lowest two bits and the current base the highest. In
// ACGTA with k = 2, position 1 sees A then C, so 0 + (1 << 2) = 4, and position 2 sees C then G,
// so 1 + (2 << 2) = 9. Position 0 has no base before it and gets the invalid key. Keys of a
// reverse read come from complemented bases but stay in stored order.
TEST(QualCalCovariates, ContextKeysPackBasesInSequencingOrder) {
  struct Case {
    const char* what;
    std::string bases;
    int k;
    bool reverse;
    int spanStart, spanLength;
    std::vector<int32_t> keys;
  };
  // With the span at 2 and length 4, position 2 is invalid although a base stands before it:
  // context never reaches outside the span. With k = 1 each base is its own context, so no first
  // position is lost.
  const Case cases[] = {
      {"forward", "ACGTA", 2, false, 0, -1, {kInvalid2, 4, 9, 14, 3}},
      // Sequenced as TACGT.
      {"reverse", "ACGTA", 2, true, 0, -1, {14, 9, 4, 3, kInvalid2}},
      {"lower case and '*' as A", "acg*a", 2, false, 0, -1, {kInvalid2, 4, 9, 2, 0}},
      {"an N spoils the next k positions",
       "ACGTANGTACG",
       3,
       false,
       0,
       -1,
       {kInvalid3, kInvalid3, 0 + (1 << 2) + (2 << 4), 1 + (2 << 2) + (3 << 4),
        2 + (3 << 2) + (0 << 4), kInvalid3, kInvalid3, kInvalid3, 2 + (3 << 2) + (0 << 4),
        3 + (0 << 2) + (1 << 4), 0 + (1 << 2) + (2 << 4)}},
      {"an N in a reverse read spoils the k positions before it",
       "ACNGT",
       2,
       true,
       0,
       -1,
       // Sequenced as ACNGT: complements of T, G, N, C, A.
       {2 + (3 << 2), kInvalid2, kInvalid2, 0 + (1 << 2), kInvalid2}},
      {"positions outside the span", "ACGTACGT", 2, false, 2, 4, {16, 16, 16, 14, 3, 4, 16, 16}},
      {"empty span", "ACGT", 2, false, 0, 0, {16, 16, 16, 16}},
      {"k = 1", "TGCA", 1, true, 0, -1, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contextKeys(c.bases, c.k, c.reverse, c.spanStart, c.spanLength), c.keys) << c.what;
  }
}

// Cycles of the keys of a read, decoded back through the key range.
struct Cycles {
  std::vector<long> m, id;  // 0 for the invalid key
};

// Keys count from the lowest cycle, so with -500 cycle 1 has key 501. Cycles run from 1 or -1 away
// from zero, which leaves 0 free to stand for the invalid key in the decoded result.
Cycles cycles(const std::string& bases, int platform, bool second, bool reverse, int maxCycle = 500,
              int lowest = -500, int highest = 500) {
  CycleKeyRows rows;
  // The last argument is one past the key of the highest cycle: 1001 for [-500, 500], whose keys
  // are 0 to 1000.
  rows.build(maxCycle, lowest, highest, highest - lowest + 1);
  const int n = static_cast<int>(bases.size());
  std::vector<int32_t> id(static_cast<size_t>(n));
  const int32_t* m = computeCycleKeys(bases.data(), n, platform, second, reverse, rows, id.data());
  auto decode = [&](int32_t key) { return key == rows.invalid() ? 0L : static_cast<long>(key) + lowest; };
  Cycles out;
  for (int i = 0; i < n; ++i) {
    out.m.push_back(decode(m[i]));
    out.id.push_back(decode(id[static_cast<size_t>(i)]));
  }
  return out;
}

TEST(QualCalCovariates, CycleKeysFollowThePlatformRule) {
  struct Case {
    const char* what;
    std::string bases;
    int platform;
    bool second, reverse;
    std::vector<long> m, id;
  };
  const std::string ten = "ACGTACGTAC";
  // Under the discrete rule the first and last four bases have no indel cycle: ten bases keep
  // indexes 4 and 5, nine keep index 4, eight keep none. Under the flow rule bases share a cycle
  // while they follow the order T, A, C, G: TT, A and GG fit in cycle 1, C needs cycle 2, and the
  // last A needs cycle 3. There the indel keys equal the M keys.
  const Case cases[] = {
      {"discrete forward", ten, 0, false, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {0, 0, 0, 0, 5, 6, 0, 0, 0, 0}},
      {"discrete reverse", ten, 2, false, true, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
       {0, 0, 0, 0, 6, 5, 0, 0, 0, 0}},
      {"discrete second of pair", ten, 3, true, false, {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10},
       {0, 0, 0, 0, -5, -6, 0, 0, 0, 0}},
      {"discrete reverse second", ten, 0, true, true, {-10, -9, -8, -7, -6, -5, -4, -3, -2, -1},
       {0, 0, 0, 0, -6, -5, 0, 0, 0, 0}},
      {"eight bases have no indel cycles", "ACGTACGT", 0, false, false, {1, 2, 3, 4, 5, 6, 7, 8},
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"nine bases have one", "ACGTACGTA", 0, false, false, {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {0, 0, 0, 0, 5, 0, 0, 0, 0}},
      {"flow forward", "TTAGGCA", 5, false, false, {1, 1, 1, 1, 1, 2, 3}, {1, 1, 1, 1, 1, 2, 3}},
      {"flow: a base outside the flow takes a cycle alone", "TNA", 6, false, false, {1, 2, 2},
       {1, 2, 2}},
      {"flow second of pair", "TTAGGCA", 9, true, false, {-1, -1, -1, -1, -1, -2, -3},
       {-1, -1, -1, -1, -1, -2, -3}},
      // Scanned from the end in stored bases: A C GG in the first flow, A in the second, TT in
      // the third.
      {"flow reverse", "TTAGGCA", 8, false, true, {3, 3, 2, 1, 1, 1, 1}, {3, 3, 2, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    Cycles got = cycles(c.bases, c.platform, c.second, c.reverse);
    EXPECT_EQ(got.m, c.m) << c.what;
    EXPECT_EQ(got.id, c.id) << c.what;
  }
  // A cycle outside the key range gets the invalid key.
  EXPECT_EQ(cycles("ACGTA", 0, false, false, 500, 2, 3).m, (std::vector<long>{0, 2, 3, 0, 0}));
}

TEST(QualCalCovariates, ReadsBeyondTheCycleLimitAndUnknownPlatformsFail) {
  const std::string long501(501, 'A');
  // One platform of each rule. Under the flow rule 501 A's are a single run, yet the message still
  // names cycle 501, so the limit there is on the read length.
  for (int platform : {0, 5}) {
    try {
      cycles(long501, platform, false, false);
      FAIL() << platform;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Error: cycle 501 exceeding the maximum allowed: 500");
    }
  }
  EXPECT_NO_THROW(cycles(std::string(500, 'A'), 0, false, true));
  // 4 and 7 name no platform, but only indexes outside 0-3 and 5-9 have no rule.
  for (int platform : {4, 10, -1}) {
    try {
      cycles("ACGT", platform, false, false);
      FAIL() << platform;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "Error: the specified platform index " + std::to_string(platform) + " is not supported");
    }
  }
}

TEST(QualCalCovariates, PlatformNamesAndConstantTables) {
  // Matching ignores case and accepts a name inside a longer text; where both fit, 454 wins over
  // Illumina.
  const struct {
    const char* text;
    int index;
  } platforms[] = {{"illumina-hiseq", 0}, {"ION TORRENT", -1}, {"LS454", 5},
                   {"ILLUMINA454", 5},    {"slx", 0},          {"helicos", 9}};
  for (const auto& p : platforms) EXPECT_EQ(qualCalPlatformIndex(p.text), p.index) << p.text;
  std::map<std::string, int> platformMap;
  buildPlatformMap(&platformMap);
  EXPECT_EQ(platformMap.size(), 12u);
  for (const auto& entry : platformMap) {
    EXPECT_NE(entry.second, 4);
    EXPECT_NE(entry.second, 7);
  }

  std::vector<uint32_t> codes;
  buildBaseCodeTable(&codes);
  ASSERT_EQ(codes.size(), 256u);
  std::vector<char> complement;
  buildComplementTable(&complement);
  ASSERT_EQ(complement.size(), 256u);
  // '*' has the code of A but keeps itself as complement, so the two tables must not be derived
  // from each other. Code 4 marks a letter that is no base.
  const struct {
    char base;
    uint32_t code;
    char complement;
  } bases[] = {{'A', 0, 'T'}, {'a', 0, 'T'}, {'*', 0, '*'}, {'C', 1, 'G'}, {'g', 2, 'C'},
               {'T', 3, 'A'}, {'t', 3, 'A'}, {'N', 4, 'N'}, {'=', 4, '='}, {'R', 4, 'R'}};
  for (const auto& b : bases) {
    EXPECT_EQ(codes[static_cast<uint8_t>(b.base)], b.code) << b.base;
    EXPECT_EQ(complement[static_cast<uint8_t>(b.base)], b.complement) << b.base;
  }
  std::vector<char> letters;
  buildEventTypeLetters(&letters);
  EXPECT_EQ(std::string(letters.begin(), letters.end()), "MID");
  // The vector still holds "MID" here, so the builder has to replace the contents, not append to
  // them.
  buildBaseLetters(&letters);
  EXPECT_EQ(std::string(letters.begin(), letters.end()), "ACGT");
  std::map<std::string, int> names;
  const std::string tableNames[] = {"Arguments", "Quantized"};
  buildNameIndexMap(&names, tableNames, 2);
  EXPECT_EQ(names, (std::map<std::string, int>{{"Arguments", 0}, {"Quantized", 1}}));

  std::vector<double> prior;
  buildQualityPriorTable(&prior, 40);
  ASSERT_EQ(prior.size(), 41u);
  // Entry 1 is the logarithm of 0.9 * exp(-2), since dividing by ln 10 turns the exponent into
  // base 10.
  EXPECT_DOUBLE_EQ(prior[0], std::log10(0.9));
  EXPECT_DOUBLE_EQ(prior[1], std::log10(0.9) - 2.0 / std::log(10.0));
  EXPECT_TRUE(std::isfinite(prior[19]));
  // From a difference of 20 on, the entries are the lowest finite double, not minus infinity.
  for (int d = 20; d <= 40; ++d) EXPECT_EQ(prior[static_cast<size_t>(d)], -DBL_MAX) << d;

  // An unknown operation does not throw: it yields 3, one past the index of D, and prints a line,
  // so a caller must check the index before using it.
  const struct {
    const char* text;
    int index;
    const char* err;
  } events[] = {{"M", 0, ""}, {"I", 1, ""}, {"D", 2, ""}, {"X", 3, "Error: invalid operation X\n"},
                {"MI", 3, "Error: invalid operation MI\n"}, {"", 3, "Error: invalid operation \n"}};
  for (const auto& e : events) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(eventTypeIndex(e.text), e.index);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), e.err);
  }
}

}  // namespace
