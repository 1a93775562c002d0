// The regions of partial outputs: their text round-trips, and a join of parts is taken only
// when the parts are the pieces of one run, given once each and in genome order.
#include "readdata/shardcoverage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/intervallist.h"

namespace {

const std::vector<Contig> kContigs = {{"chrA", 0, 1000}, {"chrB", 0, 500}, {"chrC", 0, 300}};

std::vector<ShardRegion> regions(const std::string& text) {
  std::vector<ShardRegion> out;
  EXPECT_TRUE(shardcoverage::parse(text, kContigs, &out)) << text;
  return out;
}

TEST(ShardCoverage, ClipsShardsToTheContigsInContigOrder) {
  IntervalMap shards;
  std::string text = "chrB:100-,chrA:1-200,NO_COOR,chrQ:1-5,chrA:900-2000";
  ASSERT_TRUE(parseIntervalMap(text.data(), shards));
  mergeIntervalMap(shards);
  const std::string formatted = shardcoverage::format(shardcoverage::clip(shards, kContigs), kContigs);
  EXPECT_EQ(formatted, "chrA:1-200,chrA:900-1000,chrB:100-500");
  EXPECT_EQ(shardcoverage::format(regions(formatted), kContigs), formatted);
}

TEST(ShardCoverage, RefusesMalformedRegionText) {
  std::vector<ShardRegion> out;
  for (const char* bad : {"chrA", "chrA:5", "chrQ:1-5", "chrA:0-5", "chrA:9-5", "chrA:1-5,", "chrA:x-5", "{chrA}:1-5",
                          "chrA:1-5,,chrB:1-5", "NO_COOR"}) {
    EXPECT_FALSE(shardcoverage::parse(bad, kContigs, &out)) << bad;
  }
}

// Names holding ',' or ':' are written so that the one region grammar reads them back whole.
TEST(ShardCoverage, RegionTextKeepsNamesWithCommasAndColons) {
  const std::vector<Contig> contigs = {{"un,2", 0, 100}, {"HLA-A*01:01", 0, 50}, {"chrM", 0, 30}, {"x:1-5", 0, 9},
                                       {"x", 0, 20}};
  const struct {
    std::vector<ShardRegion> regions;
    const char* text;
  } cases[] = {
      {{{0, 0, 100}, {2, 0, 30}}, "{un,2}:1-100,chrM:1-30"},
      {{{1, 4, 50}}, "HLA-A*01:01:5-50"},
      // "x:1-5" names a contig and a range of contig x: the range must be quoted.
      {{{3, 0, 5}, {4, 0, 5}}, "x:1-5:1-5,{x}:1-5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shardcoverage::format(c.regions, contigs), c.text);
    std::vector<ShardRegion> back;
    ASSERT_TRUE(shardcoverage::parse(c.text, contigs, &back)) << c.text;
    EXPECT_EQ(shardcoverage::format(back, contigs), c.text);
  }
}

TEST(ShardCoverage, JoinsOnlyThePiecesOfOneRun) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> parts;  // path, regions
    const char* error;                                       // part of the message; null: taken
    const char* covered;
  };
  const Case cases[] = {
      {{{"p1", "chrA:1-400"}, {"p2", "chrA:401-1000,chrB:1-20"}, {"p3", "chrB:21-500,chrC:1-300"}}, nullptr,
       "chrA:1-1000,chrB:1-500,chrC:1-300"},
      // Without a scope only the pieces are checked: what they must cover is the caller's to say.
      {{{"p1", "chrA:1-1000"}, {"p3", "chrC:1-300"}}, nullptr, "chrA:1-1000,chrC:1-300"},
      // One part alone may cover any stretch.
      {{{"p1", "chrA:10-20"}}, nullptr, "chrA:10-20"},
      {{{"p1", "chrA:1-700"}, {"p2", "chrA:600-1000"}}, "parts p1 and p2 overlap at chrA:600-700", nullptr},
      {{{"p2", "chrA:401-1000"}, {"p1", "chrA:1-400"}}, "part p1 (chrA:1-400) comes before part p2", nullptr},
      {{{"p1", "chrA:1-400"}, {"p1", "chrA:1-400"}}, "part p1 is given twice", nullptr},
      {{{"p1", "chrA:1-400"}, {"copy", "chrA:1-400"}}, "parts p1 and copy are the same shard chrA:1-400", nullptr},
  };
  for (const Case& c : cases) {
    std::vector<shardcoverage::Part> parts;
    for (const auto& [path, text] : c.parts) parts.push_back(shardcoverage::Part{path, regions(text)});
    if (c.error) {
      try {
        shardcoverage::checkJoin(parts, kContigs, "Algo");
        ADD_FAILURE() << "taken: " << c.error;
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(strstr(e.what(), c.error), nullptr) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("Algo: ", 0), 0u) << e.what();
      }
    } else {
      EXPECT_EQ(shardcoverage::checkJoin(parts, kContigs, "Algo"), c.covered);
    }
  }
  const std::vector<shardcoverage::Part> reversed = {{"p2", regions("chrA:401-1000")}, {"p1", regions("chrA:1-400")}};
  EXPECT_EQ(shardcoverage::checkJoin(reversed, kContigs, "Algo", false), "chrA:1-1000");
}

// With the scope of their split recorded, the parts must cover all of it, whole contigs
// included, and nothing beyond it.
TEST(ShardCoverage, JoinsOnlyPartsThatCoverTheScopeOfTheirSplit) {
  struct Case {
    const char* scope;
    std::vector<std::pair<const char*, const char*>> parts;  // path, regions
    const char* error;                                       // part of the message; null: taken
  };
  const Case cases[] = {
      {"reference", {{"p1", "chrA:1-1000,chrB:1-500"}, {"p2", "chrC:1-300"}}, nullptr},
      // A whole contig between two parts is a missing part.
      {"reference", {{"p1", "chrA:1-1000"}, {"p3", "chrC:1-300"}}, "chrB:1-500 is covered by no part: a part of the split is missing"},
      {"reference", {{"p1", "chrA:1-1000,chrB:1-500"}}, "chrC:1-300 is covered by no part"},
      {"reference", {{"p1", "chrA:10-20"}}, "chrA:1-9 is covered by no part"},
      {"reference", {{"p1", "chrA:1-400"}, {"p3", "chrA:501-1000,chrB:1-500,chrC:1-300"}}, "chrA:401-500 is covered by no part"},
      {"reference", {{"p1", "chrA:1-1000,chrB:1-20"}, {"p3", "chrC:1-300"}}, "chrB:21-500 is covered by no part"},
      {"reference", {{"p2", "chrA:401-1000"}, {"p3", "chrB:1-500,chrC:1-300"}}, "chrA:1-400 is covered by no part"},
      // A split of a region joins to the run of that region.
      {"regions chrA:1-80,chrB:5-500", {{"p1", "chrA:1-40"}, {"p2", "chrA:41-80,chrB:5-500"}}, nullptr},
      {"regions chrA:1-80,chrB:5-500", {{"p1", "chrA:1-40"}, {"p2", "chrB:5-500"}}, "chrA:41-80 is covered by no part"},
      {"regions chrA:1-80", {{"p1", "chrA:1-40"}, {"p2", "chrA:41-90"}}, "chrA:81-90 lies outside the scope of the split"},
  };
  for (const Case& c : cases) {
    const std::vector<ShardRegion> scope = strcmp(c.scope, "reference") == 0
                                               ? shardcoverage::wholeContigs(kContigs)
                                               : regions(c.scope + strlen("regions "));
    std::vector<shardcoverage::Part> parts;
    for (const auto& [path, text] : c.parts) parts.push_back(shardcoverage::Part{path, regions(text)});
    try {
      shardcoverage::checkJoin(parts, kContigs, "Algo", true, &scope);
      EXPECT_EQ(c.error, nullptr) << c.scope;
    } catch (const std::invalid_argument& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_NE(strstr(e.what(), c.error), nullptr) << e.what();
    }
  }
}

}  // namespace
