// The recalibration table as the read layer uses it, and the QualCalFilter parameters.

#include "algo/readproc/qualcaltable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"

namespace {

using KeyValues = std::map<std::string, std::string>;

TEST(QualCalParams, ParseChecksEveryKey) {
  struct Case {
    KeyValues keys;
    bool ok;
    std::string messages;
    std::vector<int> levels;
    int noIndel;
    int rounding;
  };
  const Case cases[] = {
      {{}, false, "Missing table param\n", {}, 0, 1},
      {{{"prior", "30"}}, false, "Missing table param\n", {}, 0, 1},
      {{{"table", "recal.txt"}}, true, "", {}, 0, 1},
      {{{"table", "recal.txt"}, {"levels", "10/20/30"}, {"rounding", "up"}},
       true,
       "",
       {10, 20, 30},
       0,
       0},
      {{{"table", "recal.txt"}, {"indel", "FALSE"}}, true, "", {}, 1, 1},
      {{{"table", "recal.txt"}, {"indel", "True"}, {"rounding", "DoWn"}}, true, "", {}, 0, 1},
      {{{"table", "recal.txt"}, {"indel", "maybe"}}, false, "Unknown indel val maybe\n", {}, 0, 1},
      {{{"table", "recal.txt"}, {"rounding", "sideways"}},
       false,
       "Unknown rounding val sideways\n",
       {},
       0,
       1},
      // Keys are handled in name order and every problem is reported.
      {{{"table", "recal.txt"}, {"levels", "10/-5"}, {"foo", "1"}},
       false,
       "Unknown param foo\nNegative level -5\n",
       {10},
       0,
       1},
      {{{"table", "recal.txt"}, {"levels", "-1/-2"}, {"indel", "no"}},
       false,
       "Unknown indel val no\nNegative level -1\nNegative level -2\n",
       {},
       0,
       1},
  };
  for (const Case& c : cases) {
    QualCalParams p;
    testing::internal::CaptureStderr();
    bool ok = p.parse(c.keys);
    std::string err = testing::internal::GetCapturedStderr();
    std::string what = std::to_string(c.keys.size()) + " keys, messages " + c.messages;
    EXPECT_EQ(ok, c.ok) << what;
    EXPECT_EQ(err, c.messages) << what;
    EXPECT_EQ(p.levels, c.levels) << what;
    EXPECT_EQ(p.noIndel, c.noIndel) << what;
    EXPECT_EQ(p.rounding, c.rounding) << what;
    if (c.keys.count("table")) {
      EXPECT_EQ(p.table, "recal.txt");
    }
  }
}

TEST(QualCalParams, ApplySetsOnlyGivenKeys) {
  {
    QualCalParams p;
    ASSERT_TRUE(p.parse({{"table", "t"}}));
    QualCalTable t("t", 0);
    p.apply(&t);
    EXPECT_FALSE(t.hasStaticQuantization());
    EXPECT_EQ(t.rounding(), 0) << "the table's own default: to the nearest level";
    EXPECT_EQ(t.prior(), -1.0);
    EXPECT_EQ(t.minQual(), 6);
  }
  QualCalParams p;
  ASSERT_TRUE(p.parse({{"table", "t"},
                       {"levels", "10/20/30"},
                       {"rounding", "down"},
                       {"prior", "0"},
                       {"min_qual", "0"}}));
  QualCalTable t("t", 0);
  p.apply(&t);
  EXPECT_TRUE(t.hasStaticQuantization());
  EXPECT_EQ(t.staticLevels(), (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(t.rounding(), 1);
  EXPECT_EQ(t.prior(), 0.0);
  EXPECT_EQ(t.minQual(), 0);
}

TEST(QualCalTable, PlatformIndexFindsNamesInsideTheText) {
  const struct {
    const char* platform;
    int index;
  } cases[] = {
      {"ILLUMINA", 0},
      {"illumina-hiseq", 0},
      {"Solexa", 0},
      {"SOLiD", 1},
      {"PacBio", 2},
      {"COMPLETE", 3},
      {"complete_genomics", 3},
      {"LS454", 5},
      {"IonTorrent", 6},
      {"ION TORRENT", -1},
      {"capillary", 8},
      {"Helicos", 9},
      {"", -1},
      {"NANOPORE", -1},
  };
  QualCalTable t("t", 0);
  for (const auto& c : cases) EXPECT_EQ(t.platformIndex(c.platform), c.index) << c.platform;
}

TEST(QualCalTable, LoadFailureNamesTheFile) {
  QualCalTable t("/nonexistent/recal.table", 0);
  try {
    t.load();
    FAIL() << "loaded a missing file";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Error: QualCal failed to load table file /nonexistent/recal.table");
  }
  EXPECT_EQ(t.findReadGroup("rg1"), -1);
}

// A table of known read groups that counts the reads it is asked to rewrite.
class CountingTable : public QualCalTable {
 public:
  CountingTable() : QualCalTable("counting.table", 0) { readGroupIndex_ = {{"b", 1}, {"a", 0}}; }
  mutable int calls = 0;

 protected:
  bool recalibrateQuals(int readGroup, int, const char*, int platform, bool, bool, bool, uint8_t*,
                        char*, char*) const override {
    if (readGroup < 0 || platform < 0) return false;
    ++calls;
    return true;
  }
};

TEST(QualCalTable, RecalibrateNeedsReadGroupAndPlatform) {
  CountingTable t;
  EXPECT_EQ(t.findReadGroup("a"), 0);
  EXPECT_EQ(t.findReadGroup("b"), 1);
  EXPECT_EQ(t.findReadGroup("c"), -1);

  const uint32_t cigar[] = {4u << 4};
  BamRecord* raw = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
  ASSERT_EQ(bam_record_build(raw, "r", 1, 0, 0, 0, 4, 60, 1, cigar, -1, -1, 0, 4, "ACGT", nullptr,
                             0, nullptr),
            0);
  ReadGroupInfo group;
  BAMRead withGroup(raw, &group, false);
  BAMRead withoutGroup(raw, nullptr, false);
  bam_record_free(raw);

  struct Case {
    BAMRead* read;
    int assignment[3];
    int result;
  };
  const Case cases[] = {
      {&withGroup, {0, 1, 0}, 1},
      {&withGroup, {0, -1, 0}, 0},
      {&withGroup, {0, 1, -1}, 0},
      {&withoutGroup, {0, 1, 0}, 0},
  };
  int expectedCalls = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(t.recalibrate(c.read, c.read->quals(), nullptr, nullptr, c.assignment), c.result);
    expectedCalls += c.result;
    EXPECT_EQ(t.calls, expectedCalls);
  }
}

}  // namespace
