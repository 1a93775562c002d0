// The option values of Haplotyper that the output does not show: k-mer size lists, pair-HMM
// parameter texts and the derived limit on alternate alleles.
#include <gtest/gtest.h>

#include "algo/vcall/calleroptions.h"
#include "algo/vcall/haplotyper.h"

TEST(HaplotyperOptions, KmerSizeLists) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int32_t> want;
  } const cases[] = {
      {"+30", true, {10, 25, 30}}, {"20,30", true, {20, 30}}, {"0x10", false, {}}, {"010", true, {10}},
      {"20x", false, {}},          {"20,,30", false, {}},     {"+", true, {10, 25}},  {"10,", true, {10}},
      {"500", true, {500}},        {"501", false, {}},        {"2000", false, {}},    {"0", false, {}},
      {"-5", false, {}},           {"", false, {}},           {" 10", false, {}},     {"+0x", false, {}},
      {"99999999999", false, {}},  {"1e2", false, {}},        {"10,0x10", false, {}}, {"0010,025", true, {10, 25}},
  };
  for (const Case& c : cases) {
    // A leading '+' appends to this prefilled list while plain text replaces it, and a leading
    // zero stays decimal: "010" gives 10, not 8. One trailing comma passes, an empty item between
    // commas fails.
    std::vector<int32_t> sizes{10, 25};
    EXPECT_EQ(parseKmerSizes(c.text, sizes), c.ok) << c.text;
    const std::vector<int32_t> unchanged{10, 25};
    EXPECT_EQ(sizes, c.ok ? c.want : unchanged) << c.text;
  }
}

TEST(HaplotyperOptions, PhmmParamTexts) {
  std::map<std::string, double> m;
  EXPECT_TRUE(Haplotyper::parsePhmmParam("a=1,a=2,b=-0.5", m));
  EXPECT_EQ(m, (std::map<std::string, double>{{"a", 2}, {"b", -0.5}}));
  for (const char* bad : {"a=1,b", "a=1x", "a=", "=", "a=1,"}) {
    // Only the return value is checked, so the test promises nothing about pairs stored before the
    // bad one.
    std::map<std::string, double> out;
    EXPECT_FALSE(Haplotyper::parsePhmmParam(bad, out)) << bad;
  }
}

TEST(HaplotyperOptions, MaxAltAllelesKeepGenotypeCountsUnderAMillion) {
  // Each limit is the largest a with C(n + a, n) at or below 1,000,000: for n = 2, C(1414, 2) =
  // 998,991 fits and C(1415, 2) = 1,000,405 does not. For n = 1 the bound is met exactly.
  const std::pair<int32_t, int32_t> cases[] = {{2, 1412}, {3, 179}, {4, 67}, {10, 12}, {1, 999999}, {100000, 1}};
  for (const auto& c : cases) EXPECT_EQ(Haplotyper::maxAltAllelesFor(c.first), c.second) << c.first;
}
