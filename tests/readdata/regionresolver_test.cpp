#include "readdata/regionresolver.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr uint32_t kOpen = kIntervalOpenEnd;

const std::vector<Contig> kPlain = {{"chr1", 0, 1000}, {"chr2", 0, 500}};
// Names holding ':' and ',' beside the plain names they could be confused with.
const std::vector<Contig> kColons = {{"chr1", 0, 1000},
                                     {"chr1:100", 0, 300},
                                     {"chr2:100-200", 0, 400},
                                     {"HLA-A*01:01:01:01", 0, 3000},
                                     {"chr3", 0, 200},
                                     {"chr3:5", 0, 50},
                                     {"a,b", 0, 60},
                                     {"a", 0, 70},
                                     {"b", 0, 80}};

using Got = std::tuple<std::string, uint32_t, uint32_t>;

TEST(RegionResolver, ReadsRegionStringsAgainstTheDictionary) {
  struct Case {
    const std::vector<Contig>* contigs;
    const char* text;
    std::vector<Got> want;  // empty: refused
    const char* cause;      // part of the refusal's message
  } cases[] = {
      {&kPlain, "chr1", {{"chr1", 0, kOpen}}, ""},
      {&kPlain, "chr1:", {{"chr1", 0, kOpen}}, ""},
      {&kPlain, "chr1:100", {{"chr1", 99, 100}}, ""},
      {&kPlain, "chr1:100-200", {{"chr1", 99, 200}}, ""},
      {&kPlain, "chr1:100+10", {{"chr1", 99, 109}}, ""},
      {&kPlain, "chr1:100-", {{"chr1", 99, kOpen}}, ""},
      {&kPlain, "chr1:900-5000", {{"chr1", 899, 5000}}, ""},  // clamped by the run
      {&kPlain, "chr2:1-5,chr1:7", {{"chr2", 0, 5}, {"chr1", 6, 7}}, ""},
      {&kPlain, "chr1,,chr2", {{"chr1", 0, kOpen}, {"chr2", 0, kOpen}}, ""},
      {&kPlain, "{chr1}:5-6", {{"chr1", 4, 6}}, ""},
      {&kPlain, "NO_COOR", {{"NO_COOR", 0, kOpen}}, ""},
      {&kPlain, "NO_COOR:1-5", {{"NO_COOR", 0, kOpen}}, ""},
      {&kPlain, "", {}, ""},
      // Refusals name the region and the cause.
      {&kPlain, "chr1: 1-1000", {}, "region 'chr1: 1-1000' holds a blank"},
      {&kPlain, "chr1:1-1000 ", {}, "holds a blank"},
      {&kPlain, "chr9", {}, "contig 'chr9' of region 'chr9' is not in the reference"},
      {&kPlain, "chr9:1-5", {}, "contig 'chr9' of region 'chr9:1-5' is not in the reference"},
      {&kPlain, "chr1:1-5,chr9", {}, "contig 'chr9'"},
      {&kPlain, "chr1:1001-1100", {}, "region 'chr1:1001-1100' begins past the end of contig 'chr1' (length 1000)"},
      {&kPlain, "chr2:501", {}, "begins past the end"},
      {&kPlain, "chr1:abc", {}, "invalid region 'chr1:abc'"},
      {&kPlain, "chr1:0-5", {}, "invalid region"},
      {&kPlain, "chr1:1,000-2,000", {}, ""},
      {&kPlain, ":5-10", {}, "invalid region ':5-10'"},
      {&kPlain, "chr1:1-5\n@CO\tx", {}, "region 'chr1:1-5\\n@CO\\tx' holds a blank"},  // one line
      {&kPlain, "{chr1", {}, "no closing"},
      {&kPlain, "{chr1}x", {}, "invalid region"},
      // Names holding ':': the whole name first, then the text before the last ':'.
      {&kColons, "chr1:100", {}, "ambiguous"},  // contig chr1:100, or chr1 at 100
      {&kColons, "{chr1:100}", {{"chr1:100", 0, kOpen}}, ""},
      {&kColons, "{chr1}:100", {{"chr1", 99, 100}}, ""},
      {&kColons, "chr1:100:5-10", {{"chr1:100", 4, 10}}, ""},
      {&kColons, "chr1:101", {{"chr1", 100, 101}}, ""},
      {&kColons, "chr2:100-200", {{"chr2:100-200", 0, kOpen}}, ""},  // no contig chr2
      {&kColons, "chr2:100-200:1-10", {{"chr2:100-200", 0, 10}}, ""},
      {&kColons, "HLA-A*01:01:01:01", {{"HLA-A*01:01:01:01", 0, kOpen}}, ""},
      {&kColons, "HLA-A*01:01:01:01:1-100", {{"HLA-A*01:01:01:01", 0, 100}}, ""},
      {&kColons, "HLA-A*01:01:01:01:2999-", {{"HLA-A*01:01:01:01", 2998, kOpen}}, ""},
      {&kColons, "HLA-A*01:01", {}, "contig 'HLA-A*01' of region 'HLA-A*01:01' is not in the reference"},
      {&kColons, "chr3:5", {}, "ambiguous"},
      {&kColons, "chr3:6", {{"chr3", 5, 6}}, ""},
      {&kColons, "chr3:5:1-3", {{"chr3:5", 0, 3}}, ""},
      // Names holding ',': a list is cut only where every piece is a region.
      {&kColons, "a,b", {}, "ambiguous"},  // contig a,b, or contigs a and b
      {&kColons, "{a,b}", {{"a,b", 0, kOpen}}, ""},
      {&kColons, "{a},{b}:1-2", {{"a", 0, kOpen}, {"b", 0, 2}}, ""},
      {&kColons, "a,b:61", {{"a", 0, kOpen}, {"b", 60, 61}}, ""},  // a,b ends at 60
      {&kColons, "chr1:101,a,b:1-5", {}, "ambiguous"},
      {&kColons, "chr3,{a,b}:1-5", {{"chr3", 0, kOpen}, {"a,b", 0, 5}}, ""},
      // "NO_COOR:" takes anything without a ':' or a blank, commas included, so it may swallow
      // the pieces after it.
      {&kPlain, "NO_COOR:x,y,z", {{"NO_COOR", 0, kOpen}}, ""},
      {&kPlain, "chr1,NO_COOR:x,y,z", {{"chr1", 0, kOpen}, {"NO_COOR", 0, kOpen}}, ""},
      {&kPlain, "NO_COOR:x,y,z,chr2:5", {{"NO_COOR", 0, kOpen}, {"chr2", 4, 5}}, ""},
      {&kPlain, "NO_COOR:x,y,chr2", {}, "ambiguous"},  // chr2 is a region of its own or the tail
      {&kPlain, "NO_COOR:x,y,chr9:5", {}, "is not in the reference"},
      {&kPlain, "NO_COOR:x,y z,chr1", {}, "holds a blank"},
      {&kColons, "a,NO_COOR:1,a,b", {}, "ambiguous"},
  };
  for (const Case& c : cases) {
    RegionResolver resolver(*c.contigs);
    std::vector<Interval> found;
    std::string cause;
    const bool ok = resolver.resolveList(c.text, &found, &cause);
    const bool wantOk = c.want.size() > 0 || std::string(c.text).empty();
    ASSERT_EQ(ok, wantOk) << c.text << ": " << cause;
    if (!ok) {
      EXPECT_NE(cause.find(c.cause), std::string::npos) << c.text << ": " << cause;
      EXPECT_TRUE(found.empty()) << c.text;
      continue;
    }
    std::vector<Got> got;
    for (const Interval& iv : found) got.emplace_back(iv.contig, iv.start, iv.end);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Resolved intervals point at the dictionary's own names, which outlive the text.
TEST(RegionResolver, IntervalsPointAtTheDictionaryNames) {
  RegionResolver resolver(kColons);
  Interval iv;
  std::string cause;
  std::string text = "HLA-A*01:01:01:01:5-9";
  ASSERT_TRUE(resolver.resolve(text, &iv, &cause)) << cause;
  EXPECT_EQ(iv.contig, kColons[3].name);
}

// Every reading of a list, tried by brute force over all the ways of cutting it at its commas:
// the readings that leave each piece a region, or an empty single piece.
std::vector<std::vector<Got>> allReadings(const RegionResolver& resolver, const std::string& text) {
  std::vector<size_t> commas;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    else if (text[i] == '}' && depth > 0) --depth;
    else if (text[i] == ',' && depth == 0) commas.push_back(i);
  }
  std::vector<std::vector<Got>> readings;
  for (uint32_t mask = 0; mask < (1u << commas.size()); ++mask) {
    std::vector<Got> reading;
    size_t begin = 0;
    bool valid = true;
    for (size_t k = 0; k <= commas.size() && valid; ++k) {
      if (k < commas.size() && !(mask & (1u << k))) continue;
      const size_t end = k < commas.size() ? commas[k] : text.size();
      const std::string piece = text.substr(begin, end - begin);
      begin = end + 1;
      if (piece.empty()) continue;  // an empty piece adds nothing
      Interval iv;
      std::string cause;
      valid = resolver.resolve(piece, &iv, &cause);
      if (valid) reading.emplace_back(iv.contig, iv.start, iv.end);
    }
    if (valid) readings.push_back(reading);
  }
  return readings;
}

// Lists made of pieces that read many ways (names with ':' and ',', NO_COOR swallowing what
// follows it, empty pieces, braces) give the one reading there is, or fail when there are none
// or several.
TEST(RegionResolver, ListsReadAsTheOnlyWayOfCuttingThem) {
  const char* words[] = {"a", "b", "chr1", "chr1:100", "chr3:5", "NO_COOR:x", "NO_COOR", "",
                         "{a", "b}", "chr9", "x", "chr3", "1-5", "HLA-A*01:01:01:01"};
  const size_t n = sizeof words / sizeof words[0];
  RegionResolver resolver(kColons);
  uint64_t seed = 12345;
  int unique = 0, ambiguous = 0, invalid = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const size_t pieces = 1 + (seed >> 33) % 7;
    std::string text;
    for (size_t k = 0; k < pieces; ++k) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      if (k > 0) text += ',';
      text += words[(seed >> 33) % n];
    }
    const std::vector<std::vector<Got>> readings = allReadings(resolver, text);
    std::vector<Interval> found;
    std::string cause;
    const bool ok = resolver.resolveList(text, &found, &cause);
    ASSERT_EQ(ok, readings.size() == 1) << text << ": " << cause;
    if (ok) {
      std::vector<Got> got;
      for (const Interval& iv : found) got.emplace_back(iv.contig, iv.start, iv.end);
      EXPECT_EQ(got, readings[0]) << text;
      ++unique;
    } else if (readings.size() > 1) {
      EXPECT_NE(cause.find("ambiguous"), std::string::npos) << text << ": " << cause;
      ++ambiguous;
    } else {
      ++invalid;
    }
  }
  // The mix of words exercises all three outcomes.
  EXPECT_GT(unique, 100);
  EXPECT_GT(ambiguous, 100);
  EXPECT_GT(invalid, 100);
}

// An exome's worth of targets on one --interval: each region and its order kept.
TEST(RegionResolver, ReadsAListOfManyRegions) {
  RegionResolver resolver(kColons);
  const size_t count = 100000;
  std::string text;
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) text += ',';
    text += (k % 3 == 0 ? "chr1:" : k % 3 == 1 ? "{chr1:100}:" : "{a,b}:") + std::to_string(k % 50 + 1);
  }
  std::vector<Interval> found;
  std::string cause;
  ASSERT_TRUE(resolver.resolveList(text, &found, &cause)) << cause;
  ASSERT_EQ(found.size(), count);
  for (size_t k = 0; k < count; k += 9973) {
    EXPECT_STREQ(found[k].contig, k % 3 == 0 ? "chr1" : k % 3 == 1 ? "chr1:100" : "a,b") << k;
    EXPECT_EQ(found[k].start, k % 50) << k;
  }
  text += ",NO_COOR:x";
  for (size_t k = 0; k < count; ++k) text += ",y";
  found.clear();
  ASSERT_TRUE(resolver.resolveList(text, &found, &cause)) << cause;
  ASSERT_EQ(found.size(), count + 1);
  EXPECT_STREQ(found.back().contig, "NO_COOR");
}

}  // namespace
