// The recalibration table as the read layer uses it, and the QualCalFilter parameters.

#include "algo/readproc/qualcaltable.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sysutils.h"
#include "readdata/bamrecord.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "tabletext.h"
#include "testutil.h"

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
      // Numbers are whole: a typo is reported, never read as 0 or as its leading digits.
      {{{"table", "recal.txt"}, {"levels", "10/2x/"}, {"min_qual", "6q"}, {"prior", "abc"}},
       false,
       "QualCalFilter: invalid levels 2x\nQualCalFilter: invalid levels \nQualCalFilter: invalid min_qual 6q\n"
       "QualCalFilter: invalid prior abc\n",
       {10},
       0,
       1},
      {{{"table", "recal.txt"}, {"min_qual", "94"}, {"prior", "inf"}},
       false,
       "QualCalFilter: invalid min_qual 94\nQualCalFilter: invalid prior inf\n",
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

// A filter's key given again keeps its first value or is refused naming both: the same number,
// levels, word in any case or table file by another name is taken; any other value, or one that
// no reading takes, is a second value.
TEST(QualCalParams, AKeyGivenAgainMustGiveTheSameValue) {
  testutil::TempDir dir;
  const std::string table = dir.file("t.table");
  std::ofstream(table).flush();
  const std::string twice = "--read_filter QualCalFilter gives ";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"table=" + table + ",table=" + dir.path() + "/./t.table", ""},
      {"table=" + table + ",table=" + dir.file("u.table"),
       twice + "table twice, as table=" + table + " and as table=" + dir.file("u.table") +
           ": a setting takes one value; give it once"},
      {"min_qual=6,min_qual=06,min_qual=+6", ""},
      {"min_qual=6,min_qual=7", twice + "min_qual twice, as min_qual=6 and as min_qual=7"},
      {"prior=30,prior=3e1,prior=30.0", ""},
      {"prior=30,prior=30.5", twice + "prior twice, as prior=30 and as prior=30.5"},
      {"levels=10/20,levels=010/20", ""},
      {"levels=10/20,levels=10/20/30", twice + "levels twice, as levels=10/20 and as levels=10/20/30"},
      {"levels=10/20,levels=10/20/", twice + "levels twice, as levels=10/20 and as levels=10/20/"},
      {"indel=false,indel=FALSE,rounding=up,rounding=Up", ""},
      {"indel=false,indel=true", twice + "indel twice, as indel=false and as indel=true"},
      {"rounding=up,rounding=down", twice + "rounding twice, as rounding=up and as rounding=down"},
      {"min_qual=6q,min_qual=6", twice + "min_qual twice, as min_qual=6q and as min_qual=6"},
  };
  for (const auto& c : cases) {
    KeyValues given;
    std::string error;
    try {
      addSettingList("--read_filter QualCalFilter", c.text.c_str(), &given, QualCalParams::sameValue);
    } catch (const std::invalid_argument& e) {
      error = e.what();
    }
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.text;
    EXPECT_EQ(error.empty(), c.error.empty()) << c.text << ": " << error;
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


TEST(QualCalTable, EmpiricalQualityGivesWayToThePriorOnlyForLargeCounts) {
  const struct {
    int64_t observations;
    double errors, mean;
    double quality;
  } cases[] = {
      // An error rate of one in a hundred under a prior centred on 25.
      {1000, 10, 25, 25},
      {10000, 100, 25, 22},
      {1000000, 10000, 25, 20},
      // An empty cell keeps the prior mean.
      {0, 0, 30, 30},
      {0, 0, 45, 45},
      // More errors than observations, or counts no binomial has: nothing is likely.
      {10, 50, 25, 0},
      {-5, 0, 25, 0},
      // A prior mean far from every candidate, or not a number at all.
      {1000, 10, 1e300, 0},
      {1000, 10, std::nan(""), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimateEmpiricalQuality(c.observations, 93, c.mean, c.errors), c.quality)
        << c.observations << " " << c.errors << " " << c.mean;
  }
  // The cap applies to the winner.
  EXPECT_EQ(estimateEmpiricalQuality(0, 40, 50, 0), 40);
  // Counts beyond 2^31 are scaled down with their error rate.
  EXPECT_EQ(estimateEmpiricalQuality(int64_t{100} * 1000 * 1000 * 1000, 93, 25, 1e9), 20);
}

// Exposes the per-read rewrite so that keys and flags can be given directly.
class ProbeTable : public QualCalTable {
 public:
  using QualCalTable::QualCalTable;
  bool run(int group, const std::string& bases, int platform, bool reverse, bool paired,
           bool second, std::vector<uint8_t>* quals, std::string* ins, std::string* del) const {
    return recalibrateQuals(group, static_cast<int>(bases.size()), bases.data(), platform, reverse,
                            paired, second, quals ? quals->data() : nullptr,
                            ins ? ins->data() : nullptr, del ? del->data() : nullptr);
  }
};

std::unique_ptr<ProbeTable> loadProbe(const testutil::TempDir& dir, const tabletext::TableText& t,
                                      const std::function<void(QualCalTable*)>& settings = {}) {
  const std::string path = dir.file("probe.table");
  EXPECT_TRUE(tabletext::writeFile(path, t.str()));
  auto table = std::make_unique<ProbeTable>(path, 0);
  if (settings) settings(table.get());
  table->load();
  return table;
}

TEST(QualCalTable, StaticLevelsRoundByAccuracy) {
  testutil::TempDir dir;
  ASSERT_TRUE(tabletext::writeFile(dir.file("none.table"), "#:KORVALIN_QCAL_TABLE.V1:0\n"));
  auto mapWith = [&](const std::vector<int>& levels, int rounding) {
    QualCalTable t(dir.file("none.table"), 0);
    if (!levels.empty()) t.setStaticQuantization(levels);
    t.setRounding(rounding);
    t.load();
    return t.quantization().map;
  };
  // {from, to, level}: qualities from..to map to level; -1 keeps the quality.
  using Ranges = std::vector<std::array<int, 3>>;
  const struct {
    const char* what;
    std::vector<int> levels;
    int rounding;
    Ranges ranges;
  } cases[] = {
      {"no levels", {}, 0, {{0, 93, -1}}},
      // Nearest in accuracy: 13 (0.950) is nearer 20 (0.990) than 10 (0.900), 12 (0.937) nearer
      // 10; qualities below the first level go to 6 or to it.
      {"10/20/30 to the nearest", {30, 10, 20}, 0,
       {{0, 5, -1}, {6, 7, 6}, {8, 12, 10}, {13, 19, 20}, {20, 22, 20}, {23, 93, 30}}},
      {"10/20/30 down", {10, 20, 30}, 1, {{0, 9, -3}, {10, 19, 10}, {20, 29, 20}, {30, 93, 30}}},
      {"one level", {20}, 0, {{0, 5, -1}, {6, 93, 20}}},
      {"levels above the quality cap", {10, 200}, 1, {{0, 9, -3}, {10, 93, 10}}},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> map = mapWith(c.levels, c.rounding);
    ASSERT_EQ(map.size(), 94u);
    for (const auto& r : c.ranges) {
      for (int q = r[0]; q <= r[1]; ++q) {
        int want = r[2];
        if (want == -1) want = q;                       // kept
        if (want == -3) want = q <= 5 ? q : 6;          // below the first level, rounded down
        EXPECT_EQ(map[static_cast<size_t>(q)], want) << c.what << ", quality " << q;
      }
    }
  }
}

TEST(QualCalTable, ReadGroupsAreNumberedInNameOrder) {
  testutil::TempDir dir;
  tabletext::TableText t;
  t.recal0 = {"rgB\tM\t30.0000\t30.0000\t10\t0.00", "rgA\tM\t30.0000\t30.0000\t10\t0.00"};
  auto table = loadProbe(dir, t);
  EXPECT_EQ(table->findReadGroup("rgA"), 0);
  EXPECT_EQ(table->findReadGroup("rgB"), 1);
  EXPECT_EQ(table->findReadGroup("rgC"), -1);
  EXPECT_TRUE(table->rows().empty()) << "the rows are freed once the arrays are built";
}

// A table of one read group whose levels are known: the read group's M level, one quality
// level, contexts and cycles at qualities 20 and 30, and an insertion level; no deletion rows.
tabletext::TableText probeTable() {
  tabletext::TableText t;
  t.recal0 = {"rgA\tM\t22.0000\t25.0000\t10000\t100.00", "rgA\tI\t45.0000\t45.0000\t0\t0.00"};
  t.recal1 = {"rgA\t30\tM\t28.00\t1000000\t1584.89", "rgA\t45\tI\t40.00\t1000000\t100.00"};
  t.recal2 = {"rgA\t30\tAC\tContext\tM\t25.00\t1000000\t3162.28",
              "rgA\t20\tGT\tContext\tM\t20.00\t1000000\t10000.00",
              "rgA\t30\t3\tCycle\tM\t30.00\t1000000\t1000.00",
              "rgA\t30\t-2\tCycle\tM\t33.00\t1000000\t501.19"};
  return t;
}

int quantized(double v) { return static_cast<int>(std::min(93.0, std::max(1.0, std::round(v)))); }

TEST(QualCalTable, RecalibratesByQualityContextAndCycle) {
  auto est = [](double n, double errors, double mean) {
    return estimateEmpiricalQuality(static_cast<int64_t>(n), 93, mean, errors);
  };
  const double base0 = est(10000, 100, 25);
  ASSERT_EQ(base0, 22);
  const double emp30 = est(1e6, 1584.89, base0);
  const double ac30 = est(1e6, 3162.28, emp30);
  const double gt20 = est(1e6, 10000, base0);  // quality 20 has no level of its own
  const double cycle3 = est(1e6, 1000, emp30);
  const double cycleMinus2 = est(1e6, 501.19, emp30);
  const double ins45 = est(1e6, 100, est(0, 0, 45));
  const double ins0 = est(0, 0, 45);
  // The shifts are real, so that each lookup below is told apart.
  ASSERT_NE(emp30, base0);
  ASSERT_NE(ac30, emp30);
  ASSERT_NE(cycle3, emp30);
  ASSERT_NE(cycleMinus2, emp30);
  ASSERT_NE(ins45, ins0);

  testutil::TempDir dir;
  auto table = loadProbe(dir, probeTable());
  ASSERT_EQ(table->findReadGroup("rgA"), 0);

  const std::string bases = "TACGTAAC";
  {
    // Forward, unpaired: cycles 1 to 8.
    std::vector<uint8_t> quals = {30, 30, 30, 25, 20, 5, 40, 30};
    std::string ins = "NNNN+#NN";  // Phred+33: '+' is 10 and '#' is 2, below every I row
    std::string del = "NNNNNNNN";
    ASSERT_TRUE(table->run(0, bases, 0, false, false, false, &quals, &ins, &del));
    const std::vector<uint8_t> want = {
        static_cast<uint8_t>(quantized(emp30)),                             // no context, cycle 1
        static_cast<uint8_t>(quantized(emp30)),                             // TA, cycle 2
        static_cast<uint8_t>(quantized(emp30 + (ac30 - emp30) + (cycle3 - emp30))),  // AC, cycle 3
        static_cast<uint8_t>(quantized(base0)),  // 25 lies inside the rows but has none
        static_cast<uint8_t>(quantized(gt20)),   // GT at quality 20
        5,                                       // below min_qual
        static_cast<uint8_t>(quantized(base0)),  // above the highest quality row
        static_cast<uint8_t>(quantized(ac30)),   // AC, cycle 8
    };
    EXPECT_EQ(quals, want);
    const char i45 = static_cast<char>(quantized(ins45) + 33);
    const char i0 = static_cast<char>(quantized(ins0) + 33);
    EXPECT_EQ(ins, std::string({i45, i45, i45, i45, i0, i0, i45, i45}));
    EXPECT_EQ(del, "NNNNNNNN") << "no deletion rows: deletion qualities stay";
  }
  {
    // Reverse second read: cycles -8 to -1 from position 0; contexts of the complement, read
    // from the end.
    std::vector<uint8_t> quals(8, 30);
    ASSERT_TRUE(table->run(0, bases, 0, true, true, true, &quals, nullptr, nullptr));
    const uint8_t e = static_cast<uint8_t>(quantized(emp30));
    const std::vector<uint8_t> want = {e, e, e, static_cast<uint8_t>(quantized(ac30)), e, e,
                                       static_cast<uint8_t>(quantized(cycleMinus2)), e};
    EXPECT_EQ(quals, want);
    // Without the paired flag the second-of-pair flag means nothing: cycles 8 to 1.
    std::vector<uint8_t> unpaired(8, 30);
    ASSERT_TRUE(table->run(0, bases, 0, true, false, true, &unpaired, nullptr, nullptr));
    EXPECT_EQ(unpaired[6], e);
    EXPECT_EQ(unpaired[5], static_cast<uint8_t>(quantized(cycle3)));
  }
  {
    // Base qualities of 2 and below bound the context span; a span of nothing leaves only the
    // "no context" key.
    std::vector<uint8_t> quals = {2, 30, 30, 30, 30, 30, 30, 2};
    ASSERT_TRUE(table->run(0, "ACACACAC", 0, false, false, false, &quals, nullptr, nullptr));
    // Position 1 is the first of the span, so it has no context although A precedes it.
    EXPECT_EQ(quals[1], quantized(emp30));
    EXPECT_EQ(quals[3], quantized(ac30));
    EXPECT_EQ(quals[0], 2);
  }
  {
    // Unknown read group or platform: nothing changes.
    std::vector<uint8_t> quals(8, 30);
    EXPECT_FALSE(table->run(-1, bases, 0, false, false, false, &quals, nullptr, nullptr));
    EXPECT_FALSE(table->run(0, bases, -1, false, false, false, &quals, nullptr, nullptr));
    EXPECT_EQ(quals, std::vector<uint8_t>(8, 30));
  }
  {
    // The cycle limit of the table's arguments applies to every read.
    std::vector<uint8_t> quals(501, 30);
    try {
      table->run(0, std::string(501, 'A'), 0, false, false, false, &quals, nullptr, nullptr);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Error: cycle 501 exceeding the maximum allowed: 500");
    }
  }
}

TEST(QualCalTable, FilterSettingsChangeTheLevels) {
  auto est = [](double n, double errors, double mean) {
    return estimateEmpiricalQuality(static_cast<int64_t>(n), 93, mean, errors);
  };
  testutil::TempDir dir;
  const std::string bases = "TACGTAAC";
  const std::vector<uint8_t> in = {30, 30, 30, 25, 20, 5, 40, 30};
  {
    // min_qual 0 recalibrates every base quality, however low.
    auto t = loadProbe(dir, probeTable(), [](QualCalTable* q) { q->setMinQual(0); });
    std::vector<uint8_t> quals = in;
    t->run(0, bases, 0, false, false, false, &quals, nullptr, nullptr);
    EXPECT_EQ(quals[5], quantized(est(10000, 100, 25)));
  }
  {
    // A prior of 30 centres the read group's M level on 30; insertions keep their own mean.
    const double base0 = est(10000, 100, 30);
    ASSERT_NE(base0, est(10000, 100, 25));
    auto t = loadProbe(dir, probeTable(), [](QualCalTable* q) { q->setPrior(30); });
    std::vector<uint8_t> quals = in;
    std::string ins = "++++++++";
    t->run(0, bases, 0, false, false, false, &quals, &ins, nullptr);
    EXPECT_EQ(quals[6], quantized(base0));
    EXPECT_EQ(ins, std::string(8, static_cast<char>(quantized(est(0, 0, 45)) + 33)));
  }
  {
    // prior 0 is not above 0: EstimatedQReported stays the mean.
    auto t = loadProbe(dir, probeTable(), [](QualCalTable* q) { q->setPrior(0); });
    std::vector<uint8_t> quals = in;
    t->run(0, bases, 0, false, false, false, &quals, nullptr, nullptr);
    EXPECT_EQ(quals[6], 22);
  }
  {
    // Static levels apply to every stored value: 22 rounds down to 20, 28 to 20.
    auto t = loadProbe(dir, probeTable(), [](QualCalTable* q) {
      q->setStaticQuantization({10, 20, 30});
      q->setRounding(1);
    });
    std::vector<uint8_t> quals = in;
    t->run(0, bases, 0, false, false, false, &quals, nullptr, nullptr);
    EXPECT_EQ(quals[6], 20);
    EXPECT_EQ(quals[0], quantized(est(1e6, 1584.89, 22)) >= 30 ? 30 : 20);
  }
}

TEST(QualCalTable, WithoutCycleRowsEveryCycleSharesOneSlot) {
  testutil::TempDir dir;
  tabletext::TableText t;
  t.recal0 = {"rgA\tM\t22.0000\t25.0000\t10000\t100.00"};
  t.recal2 = {"rgA\t30\tAC\tContext\tM\t25.00\t1000000\t3162.28"};
  auto table = loadProbe(dir, t);
  EXPECT_EQ(table->lowestCycle(), 2147483647);
  const double base0 = estimateEmpiricalQuality(10000, 93, 25, 100);
  const double ac = estimateEmpiricalQuality(1000000, 93, base0, 3162.28);
  for (const std::string& bases : {std::string("ACACACACACAC"), std::string(400, 'C') + "AC"}) {
    std::vector<uint8_t> quals(bases.size(), 30);
    ASSERT_TRUE(table->run(0, bases, 0, false, true, true, &quals, nullptr, nullptr));
    EXPECT_EQ(quals[0], quantized(base0));
    EXPECT_EQ(quals.back(), quantized(ac)) << bases.size();
  }
}

}  // namespace
