// The five read-metric tables through the real driver on a simulated 2x150 bwa-mem BAM, judged
// column by column against picard-tools; one pass equal to separate runs and independent of
// threads and shard size; every read counted once over several intervals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kHs = " --algo HsMetricAlgo --targets_list targets.interval_list --baits_list baits.interval_list ";

// One section of a metric file: its column names and its rows.
struct Table {
  std::vector<std::string> head;
  std::vector<std::vector<std::string>> rows;

  // Row key -> column -> value.
  std::map<std::string, std::map<std::string, std::string>> byKey(const std::string& key) const {
    std::map<std::string, std::map<std::string, std::string>> out;
    size_t k = 0;
    while (k < head.size() && head[k] != key) ++k;
    EXPECT_LT(k, head.size()) << key;
    for (const auto& r : rows) {
      if (k >= r.size()) continue;
      auto& m = out[r[k]];
      for (size_t i = 0; i < head.size() && i < r.size(); ++i) m[head[i]] = r[i];
    }
    return out;
  }
};

std::vector<std::string> splitTabs(std::string line) {
  while (!line.empty() && line.back() == '\t') line.pop_back();
  std::vector<std::string> f;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) f.push_back(field);
  return f;
}

// Sections separated by empty lines; picard's '#' comment lines are skipped.
std::vector<Table> readTables(const std::string& path) {
  std::vector<Table> out;
  std::istringstream in(testutil::readFile(path));
  std::string line;
  bool open = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    if (line.empty()) {
      open = false;
      continue;
    }
    if (!open) {
      out.emplace_back();
      out.back().head = splitTabs(line);
      open = true;
    } else {
      out.back().rows.push_back(splitTabs(line));
    }
  }
  return out;
}

// Whether `ours` equals picard's `theirs` to the precision that picard printed, or ours when it
// printed fewer decimals (six significant digits).
bool sameValue(const std::string& ours, const std::string& theirs) {
  if (ours == theirs) return true;
  char* e1;
  char* e2;
  const double a = strtod(ours.c_str(), &e1), b = strtod(theirs.c_str(), &e2);
  if (*e1 || *e2 || e1 == ours.c_str()) return false;
  // To the precision of the side that printed fewer decimals.
  auto decimalsOf = [](const std::string& v) {
    const size_t dot = v.find('.');
    return dot == std::string::npos || v.find_first_of("eE") != std::string::npos ? 0 : static_cast<int>(v.size() - dot - 1);
  };
  const int decimals = ours.find('.') == std::string::npos ? decimalsOf(theirs) : std::min(decimalsOf(ours), decimalsOf(theirs));
  return std::fabs(a - b) <= 0.5 * std::pow(10.0, -decimals) + 1e-9;
}

struct Comparison {
  int rows = 0;     // keys compared
  int columns = 0;  // shared columns compared
  std::vector<std::string> differences;
};

// Compares every shared column of every row that both tables hold, except `skip`; keys that
// only one side holds are differences too.
Comparison compare(const Table& ours, const Table& theirs, const std::string& key, const std::set<std::string>& skip) {
  Comparison c;
  const auto a = ours.byKey(key), b = theirs.byKey(key);
  std::vector<std::string> columns;
  for (const auto& h : ours.head) {
    if (h != key && !skip.count(h) && std::find(theirs.head.begin(), theirs.head.end(), h) != theirs.head.end()) {
      columns.push_back(h);
    }
  }
  c.columns = static_cast<int>(columns.size());
  for (const auto& [k, row] : a) {
    auto it = b.find(k);
    if (it == b.end()) {
      c.differences.push_back(key + " " + k + " only in ours");
      continue;
    }
    ++c.rows;
    for (const auto& col : columns) {
      const std::string& x = row.at(col);
      const std::string& y = it->second.at(col);
      if (!sameValue(x, y)) c.differences.push_back(k + " " + col + ": ours " + x + ", picard " + y);
    }
  }
  for (const auto& [k, row] : b) {
    if (!a.count(k)) c.differences.push_back(key + " " + k + " only in picard");
  }
  return c;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

class MetricsPicardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    // The simulated BAM, capture lists and picard's tables are made once per build tree; each
    // test process links them into a directory of its own, where the driver writes.
    testutil::check("ln -s " + std::string(KORV_METRICS_SIM) + "/* " + dir_->path() + "/");
    testutil::check(runAll("-t 8", "") + " 2>/dev/null");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string file(const std::string& name) { return dir_->file(name); }

  // The driver with all seven algorithms; the outputs are named with `suffix`.
  static std::string runAll(const std::string& driverOptions, const std::string& suffix) {
    const std::string d = dir_->path() + "/";
    return "cd " + dir_->path() + " && " + kDriver + " " + driverOptions + " -r ref.fa -i sim.bam --algo AlignmentStat " +
           d + "a" + suffix + ".txt --algo MeanQualityByCycle " + d + "m" + suffix +
           ".txt --algo QualDistribution " + d + "q" + suffix + ".txt --algo InsertSizeMetricAlgo " + d + "i" + suffix +
           ".txt --algo GCBias --summary " + d + "gs" + suffix + ".txt " + d + "g" + suffix + ".txt" + kHs + d + "h" +
           suffix + ".txt --algo CoverageMetrics --partition sample --partition library " + d + "c" + suffix;
  }

  static testutil::TempDir* dir_;
};

testutil::TempDir* MetricsPicardTest::dir_ = nullptr;

TEST_F(MetricsPicardTest, AlignmentSummaryEqualsPicardButForTheDefinitionsThatDiffer) {
  const auto ours = readTables(file("a.txt")), theirs = readTables(file("p_aln.txt"));
  ASSERT_EQ(ours.size(), 1u);
  ASSERT_FALSE(theirs.empty());
  // PCT_CHIMERAS: picard also counts supplementary-tagged reads and odd orientations;
  // PCT_ADAPTER: picard also matches the adapters' reverse complements and divides by PF reads.
  const Comparison c = compare(ours[0], theirs[0], "CATEGORY", {"PCT_CHIMERAS", "PCT_ADAPTER"});
  EXPECT_EQ(c.rows, 3);  // FIRST_OF_PAIR, SECOND_OF_PAIR, PAIR
  EXPECT_EQ(c.columns, 19);
  EXPECT_TRUE(c.differences.empty()) << joined(c.differences);
}

TEST_F(MetricsPicardTest, QualityTablesEqualPicardForPassFilterReads) {
  const auto mq = readTables(file("m.txt")), pmq = readTables(file("p_mq.txt"));
  ASSERT_EQ(mq.size(), 1u);  // the empty original-quality sections leave no table
  const Comparison c1 = compare(mq[0], pmq.at(0), "CYCLE", {});
  EXPECT_EQ(c1.rows, 300);
  EXPECT_TRUE(c1.differences.empty()) << joined(c1.differences);

  // The empty original-quality section ends each file: its empty title and its closing line.
  for (const char* f : {"m.txt", "q.txt"}) {
    const std::string text = testutil::readFile(file(f));
    EXPECT_EQ(text.substr(text.size() - 5), "\t\n\n\n\n") << f;
  }
  const auto qd = readTables(file("q.txt")), pqd = readTables(file("p_qd.txt"));
  ASSERT_EQ(qd.size(), 1u);
  const Comparison c2 = compare(qd[0], pqd.at(0), "QUALITY", {});
  EXPECT_GT(c2.rows, 20);
  EXPECT_TRUE(c2.differences.empty()) << joined(c2.differences);
}

TEST_F(MetricsPicardTest, InsertSizeStatisticsAndHistogramEqualPicard) {
  const auto ours = readTables(file("i.txt")), theirs = readTables(file("p_is.txt"));
  ASSERT_EQ(ours.size(), 2u);
  ASSERT_GE(theirs.size(), 2u);
  EXPECT_EQ(ours[0].head.size(), 18u);
  const Comparison stats = compare(ours[0], theirs[0], "PAIR_ORIENTATION", {});
  EXPECT_GE(stats.rows, 1);
  EXPECT_EQ(stats.columns, 17);
  EXPECT_TRUE(stats.differences.empty()) << joined(stats.differences);
  const Comparison histogram = compare(ours[1], theirs[1], "insert_size", {});
  EXPECT_GT(histogram.rows, 100);
  EXPECT_TRUE(histogram.differences.empty()) << joined(histogram.differences);
}

TEST_F(MetricsPicardTest, GcBiasEqualsPicardButForEachContigsLastWindow) {
  const auto ours = readTables(file("g.txt")), theirs = readTables(file("p_gc.txt"));
  ASSERT_EQ(ours.size(), 1u);
  const auto a = ours[0].byKey("GC"), b = theirs.at(0).byKey("GC");
  int64_t extraWindows = 0;
  for (const auto& [gc, row] : b) {
    auto it = a.find(gc);
    // No row for a bin without windows.
    if (row.at("WINDOWS") == "0") {
      EXPECT_EQ(it, a.end()) << gc;
      continue;
    }
    ASSERT_NE(it, a.end()) << gc;
    EXPECT_EQ(it->second.at("READ_STARTS"), row.at("READ_STARTS")) << gc;
    EXPECT_EQ(it->second.at("MEAN_BASE_QUALITY"), row.at("MEAN_BASE_QUALITY")) << gc;
    extraWindows += std::stoll(it->second.at("WINDOWS")) - std::stoll(row.at("WINDOWS"));
    // The three extra windows move the mean by a few parts in 100,000.
    EXPECT_NEAR(std::stod(it->second.at("NORMALIZED_COVERAGE")), std::stod(row.at("NORMALIZED_COVERAGE")), 1e-3) << gc;
  }
  EXPECT_EQ(a.size(), static_cast<size_t>(std::count_if(b.begin(), b.end(), [](const auto& r) {
              return r.second.at("WINDOWS") != "0";
            })));
  EXPECT_EQ(extraWindows, 3);  // one per contig

  const auto s = readTables(file("gs.txt")), ps = readTables(file("p_gcs.txt"));
  ASSERT_EQ(s.size(), 1u);
  const Comparison c = compare(s[0], ps.at(0), "WINDOW_SIZE", {"AT_DROPOUT", "GC_DROPOUT"});
  EXPECT_EQ(c.columns, 2);  // TOTAL_CLUSTERS, ALIGNED_READS
  EXPECT_TRUE(c.differences.empty()) << joined(c.differences);
  for (const char* col : {"AT_DROPOUT", "GC_DROPOUT"}) {
    EXPECT_NEAR(std::stod(s[0].byKey("WINDOW_SIZE").at("100").at(col)),
                std::stod(ps[0].byKey("WINDOW_SIZE").at("100").at(col)), 0.01)
        << col;
  }
}

// The capture table with picard's defaults and with the driver's, on 201 targets of which two
// touch (one target once merged), one ends at a contig end and one is not reached.
TEST_F(MetricsPicardTest, CaptureTableAndCoverageEqualPicard) {
  const std::string d = dir_->path() + "/";
  const std::string run = "cd " + d + " && " + kDriver + " -t 4 -r ref.fa -i q3.bam" + kHs;
  testutil::check(run + "hs.txt --algo HsMetricAlgo --targets_list targets.interval_list --baits_list " +
                  "baits.interval_list --min_map_qual 20 --min_base_qual 20 --clip_overlapping_reads hsq.txt 2>/dev/null");
  for (const auto& [mine, picard] : {std::pair<std::string, std::string>{"hs.txt", "p_hs.txt"}, {"hsq.txt", "p_hsq.txt"}}) {
    SCOPED_TRACE(mine);
    const auto ours = readTables(d + mine), theirs = readTables(d + picard);
    ASSERT_EQ(ours.size(), 2u);
    ASSERT_GE(theirs.size(), 2u);
    // ZERO_CVG_TARGETS_PCT: picard counts the touching targets apart. HS_PENALTY_*: both
    // searches stop within 0.1 % of the goal on a curve that flattens, so the points differ.
    const std::set<std::string> penalties = {"HS_PENALTY_10X", "HS_PENALTY_20X", "HS_PENALTY_30X",
                                             "HS_PENALTY_40X", "HS_PENALTY_50X", "HS_PENALTY_100X"};
    std::set<std::string> skip = penalties;
    skip.insert("ZERO_CVG_TARGETS_PCT");
    const Comparison c = compare(ours[0], theirs[0], "BAIT_SET", skip);
    EXPECT_EQ(c.rows, 1);
    EXPECT_EQ(c.columns, 42);
    EXPECT_TRUE(c.differences.empty()) << joined(c.differences);
    const auto a = ours[0].byKey("BAIT_SET").at("baits"), b = theirs[0].byKey("BAIT_SET").at("baits");
    EXPECT_EQ(a.at("ZERO_CVG_TARGETS_PCT"), "0.005");  // the unreached target of 200
    EXPECT_NEAR(std::stod(b.at("ZERO_CVG_TARGETS_PCT")), 1.0 / 201, 1e-6);
    for (const auto& col : penalties) {
      const double x = std::stod(a.at(col)), y = std::stod(b.at(col));
      EXPECT_NEAR(x, y, std::fabs(y) * 0.03) << col;
    }
    // Target depths 0-200.
    std::map<std::string, std::string> theirCounts;
    const Table& h = theirs[1];
    const size_t col = static_cast<size_t>(std::find(h.head.begin(), h.head.end(), "high_quality_coverage_count") - h.head.begin());
    ASSERT_LT(col, h.head.size());
    for (const auto& r : h.rows) theirCounts[r[0]] = r[col];
    ASSERT_EQ(ours[1].rows.size(), 201u);
    for (const auto& r : ours[1].rows) EXPECT_EQ(r[1], theirCounts[r[0]]) << "depth " << r[0];
  }
}

TEST_F(MetricsPicardTest, OneCaptureListServesAsTargetsAndBaits) {
  const std::string d = dir_->path() + "/";
  testutil::check("cd " + d + " && " + kDriver + " -r ref.fa -i q3.bam --algo HsMetricAlgo --baits_list " +
                  "baits.interval_list hb.txt 2>/dev/null");
  const auto row = readTables(d + "hb.txt").at(0).byKey("BAIT_SET").at("baits");
  EXPECT_EQ(row.at("TARGET_TERRITORY"), row.at("BAIT_TERRITORY"));
  EXPECT_EQ(row.at("BAIT_DESIGN_EFFICIENCY"), "1");
}

TEST_F(MetricsPicardTest, OnePassWritesTheFilesOfSeparateRunsWhateverTheThreadsAndShards) {
  const std::string d = dir_->path() + "/";
  testutil::check(runAll("-t 1", "1") + " 2>/dev/null");
  testutil::check(runAll("-t 8 --shard_param 10000", "h") + " 2>/dev/null");
  // Steps that do not divide the shards: the GC windows continue from step to step.
  testutil::check(runAll("-t 4 --shard_param 7777/333", "k") + " 2>/dev/null");
  const std::string base = "cd " + dir_->path() + " && " + kDriver + " -t 3 -r ref.fa -i sim.bam --algo ";
  testutil::check(base + "AlignmentStat a0.txt 2>/dev/null");
  testutil::check(base + "MeanQualityByCycle m0.txt 2>/dev/null");
  testutil::check(base + "QualDistribution q0.txt 2>/dev/null");
  testutil::check(base + "InsertSizeMetricAlgo i0.txt 2>/dev/null");
  testutil::check(base + "GCBias --summary gs0.txt g0.txt 2>/dev/null");
  testutil::check(base + kHs.substr(8) + "h0.txt 2>/dev/null");
  testutil::check(base + "CoverageMetrics --partition sample --partition library c0 2>/dev/null");
  std::vector<std::string> files = {"a", "m", "q", "i", "gs", "g", "h", "c"};
  for (const char* part : {"sample", "library"}) {
    for (const char* suffix : {"summary", "statistics", "cumulative_coverage_counts", "cumulative_coverage_proportions",
                               "interval_summary", "interval_statistics"}) {
      files.push_back(std::string("c.") + part + "_" + suffix);
    }
  }
  for (const std::string& f : files) {
    // The depth files carry no extension; the run's suffix goes before their own.
    const size_t dot = f[0] == 'c' ? 1 : f.size();
    auto name = [&](const std::string& suffix) {
      return d + f.substr(0, dot) + suffix + f.substr(dot) + (f[0] == 'c' ? "" : ".txt");
    };
    const std::string expected = testutil::readFile(name(""));
    EXPECT_FALSE(expected.empty()) << f;
    for (const std::string suffix : {"1", "h", "k", "0"}) EXPECT_EQ(testutil::readFile(name(suffix)), expected) << f + suffix;
  }
}

TEST_F(MetricsPicardTest, OverSeveralIntervalsEachReadCountsOnce) {
  const std::string d = dir_->path() + "/";
  // Reads cross from the first interval into the second; the third is on another contig.
  testutil::check("printf 'chr1\\t1000\\t5000\\nchr1\\t5100\\t9000\\nchr1\\t20000\\t20500\\nchr2\\t300\\t7000\\n' > " + d +
                  "iv.bed");
  testutil::check("cd " + d + " && " + kDriver + " -t 4 --shard_param 3000 --interval iv.bed -r ref.fa -i sim.bam " +
                  "--algo AlignmentStat ai.txt 2>/dev/null");
  const auto rows = readTables(d + "ai.txt").at(0).byKey("CATEGORY");
  const int64_t total = std::stoll(rows.at("PAIR").at("TOTAL_READS"));
  // Reads without coordinates lie outside every interval.
  const int64_t inIntervals = std::stoll(testutil::check("samtools view -c -F 0x900 -L " + d + "iv.bed " + d + "sim.bam"));
  EXPECT_EQ(total, inIntervals);
  int64_t perInterval = 0;
  for (const char* r : {"chr1:1001-5000", "chr1:5101-9000", "chr1:20001-20500", "chr2:301-7000"}) {
    perInterval += std::stoll(testutil::check("samtools view -c -F 0x900 " + d + "sim.bam " + r));
  }
  EXPECT_GT(perInterval, total);  // some reads reach into two intervals
}

// Reads carrying original qualities (OQ:Z:, on every other record here, the QUAL text reversed
// so that it differs from the qualities): both original-quality sections equal picard's columns.
TEST(MetricsOriginalQualities, OriginalQualityColumnsEqualPicard) {
  testutil::TempDir dir;
  const std::string d = dir.path() + "/";
  testutil::check("samtools view -h " + kData + "/sample.bam | awk 'BEGIN { OFS = \"\\t\" } /^@/ { print; next }"
                  " ++n % 2 == 0 { oq = \"\"; for (i = length($11); i > 0; i--) oq = oq substr($11, i, 1);"
                  " $0 = $0 \"\\tOQ:Z:\" oq } { print }' | samtools view -b -o " + d + "oq.bam - && samtools index " + d + "oq.bam");
  testutil::check("cd " + d + " && " + kDriver + " -r " + kData + "/ref.fa -i oq.bam --algo MeanQualityByCycle m.txt"
                  " --algo QualDistribution q.txt 2>/dev/null");
  // Picard insists on R for its charts, which the comparison does not need.
  testutil::check("mkdir -p " + d + "bin && printf '#!/bin/sh\\nexit 0\\n' > " + d + "bin/Rscript && chmod +x " + d +
                  "bin/Rscript");
  const std::string picard = "cd " + d + " && PATH=" + d + "bin:$PATH PicardCommandLine ";
  testutil::check(picard + "MeanQualityByCycle VALIDATION_STRINGENCY=SILENT I=oq.bam O=p_mq.txt CHART=p_mq.pdf"
                  " PF_READS_ONLY=true >/dev/null 2>&1");
  testutil::check(picard + "QualityScoreDistribution VALIDATION_STRINGENCY=SILENT I=oq.bam O=p_qd.txt CHART=p_qd.pdf"
                  " PF_READS_ONLY=true >/dev/null 2>&1");
  const struct {
    const char* ours;
    const char* theirs;
    const char* key;
    const char* column;
  } cases[] = {{"m.txt", "p_mq.txt", "CYCLE", "MEAN_ORIGINAL_QUALITY"},
               {"q.txt", "p_qd.txt", "QUALITY", "COUNT_OF_OQ"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ours);
    const auto ours = readTables(d + c.ours), theirs = readTables(d + c.theirs);
    ASSERT_EQ(ours.size(), 2u);  // the qualities, then the original qualities
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ours[1].head.at(1), c.column);
    // Picard lists the qualities of either histogram; those no original quality has are 0 there.
    Table theirOq = theirs[0];
    const size_t col = static_cast<size_t>(std::find(theirOq.head.begin(), theirOq.head.end(), c.column) - theirOq.head.begin());
    ASSERT_LT(col, theirOq.head.size());
    theirOq.rows.erase(std::remove_if(theirOq.rows.begin(), theirOq.rows.end(),
                                      [&](const std::vector<std::string>& r) { return r.at(col) == "0"; }),
                       theirOq.rows.end());
    const Comparison cmp = compare(ours[1], theirOq, c.key, {});
    EXPECT_EQ(cmp.columns, 1);
    EXPECT_GT(cmp.rows, 20);
    EXPECT_TRUE(cmp.differences.empty()) << joined(cmp.differences);
  }
}

}  // namespace
