// The duplicate metrics file: the library-size estimate, the full table with its histogram, the
// partial form of sharded runs and reading it back for a merge.
#include "algo/readproc/dupmetrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "base/runoutputs.h"
#include "readdata/intervallist.h"
#include "tabletext.h"
#include "testutil.h"

namespace {

// Writes the metrics to `path` as a run does: through the run's output, moved into place at the
// end.
void writeMetricsFile(const std::vector<LibraryCounters>& totals, const std::vector<std::string>& libraries,
                      const std::string& path, int32_t mode, const partrecord::Record* coverage = nullptr) {
  writeDedupMetrics(totals, libraries, runoutputs::Output("Dedup", path), mode, coverage);
  runoutputs::commit();
}

const char kHeader[] =
    "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tUNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\t"
    "READ_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void writeText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
}

TEST(LibrarySizeEstimate, SolvesTheDuplicationEquation) {
  struct Case {
    int64_t pairs, unique, expected;
  } cases[] = {
      {1000, 900, 4661},  // 1,000 pairs of which 100 are duplicates
      {1000, 1000, 0},    // no duplicates: nothing to estimate from
      {1000, 1001, 0},    // optical duplicates taken off below the unique count
      {0, 0, 0},
      {1000, 0, 0},       // inconsistent counts of merged partial files must not hang
      {1000, -5, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimateLibrarySize(c.pairs, c.unique), c.expected) << c.pairs << " " << c.unique;
  }
  // The estimate X satisfies c / X = 1 - exp(-n / X) for a spread of duplication rates.
  for (int64_t unique : {10, 300, 999, 99999}) {
    const int64_t n = 100000;
    if (unique >= n) continue;
    const double x = static_cast<double>(estimateLibrarySize(n, unique));
    ASSERT_GT(x, 0) << unique;
    EXPECT_NEAR(unique / x, 1 - std::exp(-n / x), 1e-6) << unique;
  }
  // Near-unique libraries whose root lies beyond double precision end without an estimate
  // rather than searching forever.
  EXPECT_GE(estimateLibrarySize(2000000000LL, 1999999999LL), 0);
}

TEST(DedupMetricsFile, FullTableAndHistogram) {
  testutil::TempDir dir;
  const std::string path = dir.file("metrics.txt");
  // 1,000 pairs with 100 duplicate pairs, 10 unpaired reads of which 2 duplicates, 5 unmapped.
  std::vector<LibraryCounters> totals(1);
  totals[0] = {{"reads", 2015}, {"paired", 2000}, {"unpaired", 10}, {"unmapped", 5},
               {"duped", 202},  {"duped_paired", 200}, {"duped_unpaired", 2}};
  writeMetricsFile(totals, {"lib1"}, path, kModeTraversal);
  const auto out = lines(testutil::readFile(path));
  ASSERT_EQ(out.size(), 1u + 1 + 1 + 1 + 1 + 100);
  EXPECT_EQ(out[0] + "\n", kHeader);
  EXPECT_EQ(out[1], "lib1\t10\t1000\t5\t2\t100\t0\t0.100498\t4661");
  EXPECT_EQ(out[2], "");
  EXPECT_EQ(out[3], "#HISTOGRAM");
  EXPECT_EQ(out[4], "BIN\tVALUE");
  // One more lane of the same library would give just over one unique pair per pair seen.
  double x = 0, value = 0;
  ASSERT_EQ(sscanf(out[5].c_str(), "%lf\t%lf", &x, &value), 2);
  EXPECT_EQ(out[5].substr(0, 4), "1.0\t");
  EXPECT_GT(value, 1.0);
  EXPECT_LT(value, 1.01);
  EXPECT_EQ(out[104].substr(0, 6), "100.0\t");
}

TEST(DedupMetricsFile, RowsWithoutHistogram) {
  struct Case {
    const char* what;
    std::vector<LibraryCounters> totals;
    std::vector<std::string> names;
    std::string expected;  // after the header line
  } cases[] = {
      {"no library: the header alone", {}, {}, ""},
      {"no duplicate pairs: no estimate, no histogram",
       {{{"reads", 40}, {"paired", 40}, {"duped", 0}}},
       {"a"},
       "a\t0\t20\t0\t0\t0\t0\t0.000000\t0\n"},
      {"optical duplicates bring n down to c: no estimate",
       {{{"reads", 40}, {"paired", 40}, {"duped", 4}, {"duped_paired", 4}, {"optical_dup", 2}}},
       {"a"},
       "a\t0\t20\t0\t0\t2\t2\t0.100000\t0\n"},
      {"two libraries: two rows and no histogram",
       {{{"reads", 2000}, {"paired", 2000}, {"duped", 200}, {"duped_paired", 200}},
        {{"reads", 3}, {"unpaired", 3}, {"duped", 1}, {"duped_unpaired", 1}}},
       {"lib1", ""},
       "lib1\t0\t1000\t0\t0\t100\t0\t0.100000\t4661\n\t3\t0\t0\t1\t0\t0\t0.333333\t0\n"},
      {"reads but neither paired nor unpaired ones",
       {{{"reads", 4}, {"secondary_supplementary", 4}}},
       {"x"},
       "x\t0\t0\t0\t0\t0\t0\t0.000000\t0\n"},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.file("m.txt");
    writeMetricsFile(c.totals, c.names, path, kModeTraversal);
    EXPECT_EQ(testutil::readFile(path), kHeader + c.expected) << c.what;
  }
}

TEST(DedupMetricsFile, PartialFormRoundTripsThroughAMerge) {
  testutil::TempDir dir;
  const std::string a = dir.file("a.part"), b = dir.file("b.part");
  std::vector<LibraryCounters> first = {{{"paired", 6}, {"duped", 2}, {"optical_dup", 1}}, {{"unpaired", 3}}};
  std::vector<LibraryCounters> second = {{{"paired", 4}, {"duped", -1}}};
  writeMetricsFile(first, {"lib one", "lib2"}, a, kModeSharded);
  writeMetricsFile(second, {"ignored"}, b, kModeSharded);
  EXPECT_EQ(testutil::readFile(a),
            "#LIBRARY lib one\n#LIBRARY lib2\n0 duped 2\n0 optical_dup 1\n0 paired 6\n1 unpaired 3\n");

  std::vector<LibraryCounters> totals;
  std::vector<std::string> names;
  readPartialDedupMetrics(a.c_str(), totals, names);
  readPartialDedupMetrics(b.c_str(), totals, names);
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0], (LibraryCounters{{"paired", 10}, {"duped", 1}, {"optical_dup", 1}}));
  EXPECT_EQ(totals[1], (LibraryCounters{{"unpaired", 3}}));
  // Names come from the first file that lists any, each up to its first blank.
  EXPECT_EQ(names, (std::vector<std::string>{"lib", "lib2"}));

  // A file that lists no library keeps the names of an earlier one; comment lines are skipped.
  writeText(b, "# made by hand\n#LIBRARY\n0 reads 7\n");
  std::vector<std::string> none;
  std::vector<LibraryCounters> t2;
  readPartialDedupMetrics(b.c_str(), t2, none);
  EXPECT_EQ(none, (std::vector<std::string>{""}));
  EXPECT_EQ(t2[0]["reads"], 7);
}

TEST(DedupMetricsFile, PartialFormEndsWithThePartRecord) {
  testutil::TempDir dir;
  const std::string a = dir.file("a.part");
  IntervalMap shards;
  shards["chr1"].push_back(Interval{"chr1", 2328, 60000});
  partrecord::Record record = partrecord::make({{"chr1", 0, 60000}, {"chr2", 0, 40000}}, {}, nullptr, shards, true, {});
  record.algorithm = "Dedup";
  record.options = {{"rmdup", ""}};
  writeMetricsFile({{{"paired", 6}}}, {"lib"}, a, kModeSharded, &record);
  // The record's body field is the seal of the whole file: its length, and the CRC-32 of every
  // byte but the field's digits, the record's own bytes included.
  const std::string expected = testutil::resealed("#LIBRARY lib\n0 paired 6\n" +
                                                  partrecord::line(partrecord::Carrier::kTable, record) + "\n");
  EXPECT_EQ(testutil::readFile(a), expected);
  partrecord::Record sealed = record;
  sealed.body = expected.substr(expected.size() - 25, 24);
  std::vector<LibraryCounters> totals;
  std::vector<std::string> names;
  partrecord::Record read;
  bool has = false;
  std::string problem = "stale";
  readPartialDedupMetrics(a.c_str(), totals, names, &read, &has, &problem);
  EXPECT_TRUE(has);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(partrecord::format(read), partrecord::format(sealed));
  EXPECT_EQ(totals[0]["paired"], 6);
  // A changed counter no longer matches the seal.
  std::string changed = testutil::readFile(a);
  changed[changed.find("6\n")] = '7';
  ASSERT_TRUE(tabletext::writeFile(a, changed));
  readPartialDedupMetrics(a.c_str(), totals, names, &read, &has, &problem);
  EXPECT_EQ(problem, "is changed: its bytes do not match the checksum in its record");
  // So does a record edited, here to say it was made without --rmdup.
  std::string edited = expected;
  edited.replace(edited.find("rmdup:"), 6, "xmdup:");
  ASSERT_TRUE(tabletext::writeFile(a, edited));
  readPartialDedupMetrics(a.c_str(), totals, names, &read, &has, &problem);
  EXPECT_TRUE(has);
  EXPECT_EQ(problem, "is changed: its bytes do not match the checksum in its record");
  // A part without a record reads (the merge refuses it among parts); a complete table, an
  // older build's record and a malformed one are refused by name.
  writeMetricsFile({{{"paired", 6}}}, {"lib"}, a, kModeSharded);
  readPartialDedupMetrics(a.c_str(), totals, names, &read, &has, &problem);
  EXPECT_FALSE(has);
  EXPECT_EQ(problem, "has no part record");
  // The first version's record, and the one before this build's, whose parts were made by other rules.
  const std::string current = "v=" + std::to_string(partrecord::kRecordVersion) + ";";
  const std::string previous = "v=" + std::to_string(partrecord::kRecordVersion - 1) + ";";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {kHeader, "is a complete metrics file, not the partial metrics of a --shard run"},
      {"#LIBRARY lib\n0 paired 6\n#SHARD chr1:1-5\n", "was written by an older build"},
      {"#LIBRARY lib\n0 paired 6\n#driver_part=" + current + "algo=Dedup\n", "has a malformed part record"},
      {expected.substr(0, expected.find(current)) + "v=1;" + expected.substr(expected.find(current) + current.size()),
       "was written by an older build (part record version 1, where this build writes version " +
           std::to_string(partrecord::kRecordVersion)},
      {expected.substr(0, expected.find(current)) + previous + expected.substr(expected.find(current) + current.size()),
       "was written by an older build (part record version " + std::to_string(partrecord::kRecordVersion - 1)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tabletext::writeFile(a, c.text));
    try {
      readPartialDedupMetrics(a.c_str(), totals, names, &read, &has);
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(DedupMetricsFile, MalformedPartialFilesAreRefused) {
  const char* bad[] = {
      "#LIBRARY a\n\n",                  // blank line
      "#LIBRARY a\n0 reads\n",           // two fields
      "#LIBRARY a\nx reads 3\n",         // index not a number
      "#LIBRARY a\n0 reads x\n",         // count not a number
      "#LIBRARY a\n1 reads 3\n",         // index without a library line
      "#LIBRARY a\n-1 reads 3\n",        // negative index
      "0 reads 3\n",                     // counters before any library
      "#LIBRARY a\n0 reads 99999999999999999999\n",  // count beyond 64 bits
      "#LIBRARY a\n0 reads 3x\n",        // count read by prefix
      "#LIBRARY a\n0 reads 3 4\n",       // a word after the count
      "#LIBRARY a\n+0 reads 3\n",        // signed index
  };
  testutil::TempDir dir;
  const std::string path = dir.file("p");
  for (const char* text : bad) {
    writeText(path, text);
    std::vector<LibraryCounters> totals;
    std::vector<std::string> names;
    try {
      readPartialDedupMetrics(path.c_str(), totals, names);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Dedup: cannot read file " + path) << text;
    }
  }
  // A counter name of 256 bytes or more cannot come from a partial file that Dedup wrote.
  writeText(path, "#LIBRARY a\n0 " + std::string(256, 'n') + " 1\n");
  std::vector<LibraryCounters> totals;
  std::vector<std::string> names;
  EXPECT_THROW(readPartialDedupMetrics(path.c_str(), totals, names), std::invalid_argument);

  const std::string missing = dir.file("missing");
  try {
    readPartialDedupMetrics(missing.c_str(), totals, names);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Dedup: cannot open file " + missing + ", No such file or directory");
  }
}

TEST(DedupMetricsFile, UnwritablePathIsAnError) {
  testutil::TempDir dir;
  const std::string path = dir.file("no/such/dir/metrics.txt");
  try {
    writeMetricsFile({}, {}, path, kModeTraversal);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Dedup: cannot open file " + path + ", No such file or directory");
  }
  // A full device is reported too, not left as a silently short file.
  if (FILE* probe = fopen("/dev/full", "w")) {
    fclose(probe);
    std::vector<LibraryCounters> totals(1, LibraryCounters{{"paired", 2000}, {"duped_paired", 200}});
    EXPECT_THROW(writeMetricsFile(totals, {"a"}, "/dev/full", kModeTraversal), std::runtime_error);
  }
}

}  // namespace
