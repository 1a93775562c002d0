// Plot data of recalibration tables: which lines a table gives, in which order, how rows of
// one covariate value at several qualities are summed, and the file around them.

#include "algo/readproc/qualcalplot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "algo/readproc/qualcaltable.h"
#include "tabletext.h"
#include "testutil.h"

namespace {

// A final newline adds no empty entry, so the size is the number of lines in the file.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// getline() yields nothing after a trailing comma, so the empty last field is added by hand:
// "a,b," gives three fields. Without that, a row with an empty label would seem to lack a column.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, ',');) out.push_back(f);
  if (!line.empty() && line.back() == ',') out.push_back("");
  return out;
}

// Goes through a real file, as the table is loaded from a path. Each call overwrites t.table in
// dir.
std::string plotRows(const testutil::TempDir& dir, const tabletext::TableText& t, const std::string& label) {
  const std::string path = dir.file("t.table");
  EXPECT_TRUE(tabletext::writeFile(path, t.str()));
  QualCalTable table(path, 1);
  table.load();
  std::string out;
  appendQualCalPlotRows(table, label, &out);
  return out;
}

TEST(QualCalPlot, LinesComeInReadGroupKindValueAndEventOrder) {
  testutil::TempDir dir;
  tabletext::TableText t;
  // rgB stands first here but comes last in the expected lines, so read groups are ordered by name
  // and not by their place in the file.
  t.recal0 = {"rgB\tM\t30.0000\t30.0000\t10\t0.00", "rgA\tM\t30.0000\t30.0000\t10\t0.00"};
  // Qualities and cycles sort as text; events M, I, D whatever the file's order.
  t.recal1 = {"rgA\t20\tM\t20.00\t10\t0.00", "rgA\t2\tM\t2.00\t10\t0.00",
              "rgA\t10\tM\t10.00\t10\t0.00", "rgA\t19\tM\t19.00\t10\t0.00",
              "rgA\t45\tD\t45.00\t10\t0.00", "rgA\t45\tI\t45.00\t10\t0.00",
              "rgB\t30\tM\t30.00\t10\t0.00"};
  // As text, '-' sorts before the digits and a prefix before its extensions, hence -1, -10, -100,
  // 1, 10, 100, 2.
  for (const char* cycle : {"2", "-1", "100", "1", "-100", "10", "-10"}) {
    t.recal2.push_back(std::string("rgA\t30\t") + cycle + "\tCycle\tM\t30.00\t10\t0.00");
  }
  t.recal2.push_back("rgA\t30\tTG\tContext\tM\t30.00\t10\t0.00");
  // AAC with a deletion must precede AC with a substitution although M comes before D: the value
  // decides first, and the event only orders lines of equal value, as for quality 45.
  t.recal2.push_back("rgA\t45\tAAC\tContext\tD\t45.00\t10\t0.00");
  t.recal2.push_back("rgA\t30\tAC\tContext\tM\t30.00\t10\t0.00");
  std::vector<std::string> got;
  for (const std::string& l : lines(plotRows(dir, t, "Before"))) {
    const auto f = fields(l);
    // Must be an ASSERT, since f[9] below would be out of range on a shorter line.
    ASSERT_EQ(f.size(), 10u) << l;
    EXPECT_EQ(f[9], "Before");
    got.push_back(f[0] + " " + f[2] + " " + f[1] + " " + f[3]);
  }
  const std::vector<std::string> want = {
      "rgA Context AAC Base Deletion",
      "rgA Context AC Base Substitution",
      "rgA Context TG Base Substitution",
      "rgA Cycle -1 Base Substitution",
      "rgA Cycle -10 Base Substitution",
      "rgA Cycle -100 Base Substitution",
      "rgA Cycle 1 Base Substitution",
      "rgA Cycle 10 Base Substitution",
      "rgA Cycle 100 Base Substitution",
      "rgA Cycle 2 Base Substitution",
      "rgA QualityScore 10 Base Substitution",
      "rgA QualityScore 19 Base Substitution",
      "rgA QualityScore 2 Base Substitution",
      "rgA QualityScore 20 Base Substitution",
      "rgA QualityScore 45 Base Insertion",
      "rgA QualityScore 45 Base Deletion",
      "rgB QualityScore 30 Base Substitution",
  };
  EXPECT_EQ(got, want);
}

TEST(QualCalPlot, RowsOfOneValueAtSeveralQualitiesAreSummed) {
  testutil::TempDir dir;
  tabletext::TableText t;
  t.recal0 = {"rgA\tM\t25.0000\t25.0000\t200\t1.50"};
  t.recal2 = {"rgA\t20\tGT\tContext\tM\t20.00\t100\t1.00", "rgA\t30\tGT\tContext\tM\t30.00\t100\t0.50",
              "rgA\t30\t7\tCycle\tM\t30.00\t40\t0.25"};
  const auto rows = lines(plotRows(dir, t, "After"));
  ASSERT_EQ(rows.size(), 2u);
  // Averages error rates, not qualities: 100 * 0.01 + 100 * 0.001 is 1.1 expected errors in 200
  // observations, a rate of 0.0055 or quality 22.596. The plain mean of 20 and 30 would be 25,
  // which is also what the read group's own row says.
  const double reported = -10 * std::log10((100 * 0.01 + 100 * 0.001) / 200);
  EXPECT_NEAR(reported, 22.596, 0.001);
  // Uses the library's estimator, so this test checks which sums go into it (200 observations,
  // 1.00 + 0.50 errors) and not the estimate itself.
  const double empirical = estimateEmpiricalQuality(200, 93, reported, 1.5);
  // The accuracy is rounded after subtracting, so it can differ by 0.01 from the difference of the
  // two printed qualities.
  char want[200];
  std::snprintf(want, sizeof want, "rgA,GT,Context,Base Substitution,200,1.50,%.2f,%.2f,%.2f,After", empirical,
                reported, empirical - reported);
  EXPECT_EQ(rows[0], want);
  // A value seen at one quality keeps that quality as its reported one.
  const auto cycle = fields(rows[1]);
  EXPECT_EQ(cycle[1] + " " + cycle[4] + " " + cycle[5] + " " + cycle[7], "7 40 0.25 30.00");
}

TEST(QualCalPlot, FileHoldsTheHeaderAndEachInputsRowsWithItsLabel) {
  testutil::TempDir dir;
  tabletext::TableText a, empty;
  a.recal0 = {"rgA\tM\t30.0000\t30.0000\t10\t0.00"};
  a.recal1 = {"rgA\t30\tM\t30.00\t10\t0.00"};
  ASSERT_TRUE(tabletext::writeFile(dir.file("a.table"), a.str()));
  ASSERT_TRUE(tabletext::writeFile(dir.file("empty.table"), empty.str()));
  const std::string header =
      "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
      "AverageReportedQuality,Accuracy,Recalibration";

  // The table without rows comes first: it must load and add no line, and must not keep the next
  // input from being written.
  writeQualCalPlotCsv(dir.file("plot.csv"), {{dir.file("empty.table"), "Before"}, {dir.file("a.table"), "After"}});
  const auto got = lines(testutil::readFile(dir.file("plot.csv")));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], header);
  // Position 45 is the comma after the errors column, so the comparison stops before the empirical
  // quality, which depends on the estimator.
  EXPECT_EQ(got[1].substr(0, got[1].find(',', 45)), "rgA,30,QualityScore,Base Substitution,10,0.00");
  EXPECT_EQ(got[1].substr(got[1].size() - 6), ",After");

  // A table that cannot be loaded ends the file after the lines written before it.
  EXPECT_THROW(writeQualCalPlotCsv(dir.file("plot.csv"), {{dir.file("a.table"), "Before"}, {dir.file("absent"), "After"}}),
               std::invalid_argument);
  // The header and the row of a.table remain after the exception. Two lines also show that the
  // file of the previous call was replaced, not appended to.
  EXPECT_EQ(lines(testutil::readFile(dir.file("plot.csv"))).size(), 2u);
  try {
    writeQualCalPlotCsv(dir.file("no/dir/plot.csv"), {{dir.file("a.table"), "Before"}});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "QualCal: failed to open csv file " + dir.file("no/dir/plot.csv") + " for writing");
  }
}

}  // namespace
