// The report's layout: table header lines, row counts, rows of the strata that met sites.
#include <gtest/gtest.h>

#include "variantevaluatortestutil.h"

namespace {

using namespace vevaltest;

// Empty lines are kept, since table() relies on them to find the end of a table. The newline that
// ends the text adds no extra element.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// The lines of the named table, from its format line to its empty line.
std::vector<std::string> table(const std::string& report, const std::string& name) {
  const std::vector<std::string> all = lines(report);
  // Starts at 1 because the match is on the name line, and the format line returned with it is the
  // one before.
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].rfind("#:GATKTable:" + name + ":", 0) != 0) continue;
    size_t end = i;
    while (end < all.size() && !all[end].empty()) ++end;
    // The end is exclusive, so the closing empty line is left out: a table without rows has 3
    // lines.
    return std::vector<std::string>(all.begin() + static_cast<long>(i) - 1, all.begin() + static_cast<long>(end));
  }
  // An unknown name gives no lines, which the size checks of the callers then report.
  return {};
}

// Field n of a line split at ':'.
std::string field(const std::string& line, int n) {
  std::stringstream ss(line);
  std::string f;
  for (int i = 0; i <= n; ++i) std::getline(ss, f, ':');
  return f;
}

TEST(VariantEvaluatorReport, OneSnpAgainstDbsnp) {
  Records r;
  EvalRun run({"dbsnp"}, {"eval"});
  run.position({r.evalPair("chr1 10 . A G 50 PASS . GT 0/1")});
  const std::string report = run.report();
  EXPECT_EQ(report.rfind("#:GATKReport.v1.1:8\n", 0), 0u);
  const std::vector<std::string> t = table(report, "CompOverlap");
  // Three header lines and two rows. The novelty "known" met no site and so has no row.
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0], "#:GATKTable:11:2:%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;");
  EXPECT_EQ(t[1], "#:GATKTable:CompOverlap:The overlap between eval and comp sites");
  EXPECT_EQ(t[2],
            "CompOverlap\tCompRod\tEvalRod\tJexlExpression\tNovelty\tnEvalVariants\tnovelSites\t"
            "nVariantsAtComp\tcompRate\tnConcordant\tconcordantRate");
  EXPECT_EQ(t[3], "CompOverlap\tdbsnp\teval\tnone\tall\t1\t1\t0\t0.00\t0\t0.00");
  EXPECT_EQ(t[4], "CompOverlap\tdbsnp\teval\tnone\tnovel\t1\t1\t0\t0.00\t0\t0.00");
  // Column counts of the eight tables, in report order.
  std::vector<std::string> counts;
  for (const std::string& line : lines(report)) {
    // Both header lines of a table share this 12-character prefix. Only the format line goes on
    // with a digit, its column count, which is field 2 when "#" is field 0.
    if (line.rfind("#:GATKTable:", 0) == 0 && isdigit(static_cast<unsigned char>(line[12]))) {
      counts.push_back(field(line, 2));
    }
  }
  // Each count includes five leading columns, the table name and the four strata; the histogram's
  // 7 are those plus Length and Freq.
  EXPECT_EQ(counts, (std::vector<std::string>{"11", "30", "7", "30", "20", "14", "24", "20"}));
}

TEST(VariantEvaluatorReport, IndelHistogramHasTwentyRowsPerStratumWithIndels) {
  Records r;
  EvalRun run({"dbsnp", "truth"}, {"eval"});
  run.position({r.evalPair("chr1 10 . A AT 50 PASS ."), r.compPair("chr1 10 . A AT 50 PASS .", 1)});
  const std::vector<std::string> t = table(run.report(), "IndelLengthHistogram");
  // Four strata (two comp tracks, all and novel): 80 rows.
  ASSERT_EQ(t.size(), 83u);
  EXPECT_EQ(t[0].rfind("#:GATKTable:7:80:", 0), 0u);
  EXPECT_EQ(t[3], "IndelLengthHistogram\tdbsnp\teval\tnone\tall\t-10\t0.00");
  EXPECT_EQ(t[3 + 10], "IndelLengthHistogram\tdbsnp\teval\tnone\tall\t1\t1.00");
  EXPECT_EQ(t[3 + 19], "IndelLengthHistogram\tdbsnp\teval\tnone\tall\t10\t0.00");
  // Offset 60 skips three strata of 20 rows: dbsnp all, dbsnp novel and truth all. The site is
  // novel despite its partner in truth, because this run declares no comp track as known.
  EXPECT_EQ(t[3 + 60], "IndelLengthHistogram\ttruth\teval\tnone\tnovel\t-10\t0.00");

  // A SNP alone gives the histogram no rows at all.
  EvalRun snp({"dbsnp"}, {"eval"});
  snp.position({r.evalPair("chr1 10 . A G 50 PASS .")});
  // Only the header lines remain, as the SNP creates no histogram counters.
  EXPECT_EQ(table(snp.report(), "IndelLengthHistogram").size(), 3u);
}

TEST(VariantEvaluatorReport, WithoutCompTracksEveryTableIsEmpty) {
  Records r;
  EvalRun run({}, {"eval"});
  run.position({r.evalPair("chr1 10 . A G 50 PASS .")});
  const std::vector<std::string> all = lines(run.report());
  // One report line, then four lines per table: format, name, columns and the closing empty line.
  ASSERT_EQ(all.size(), 1u + 8 * 4);
  for (size_t k = 0; k < 8; ++k) {
    const size_t at = 1 + 4 * k;
    EXPECT_EQ(field(all[at], 3), "0") << all[at];
    EXPECT_EQ(all[at + 1].rfind("#:GATKTable:", 0), 0u);
    EXPECT_EQ(all[at + 3], "");
  }
}

TEST(VariantEvaluatorReport, TiTvRowForCompOnlySnps) {
  Records r;
  EvalRun run({"dbsnp"}, {"eval"});
  run.position({r.compPair("chr1 10 . A G 50 PASS .")});
  const std::vector<std::string> t = table(run.report(), "TiTvVariantEvaluator");
  ASSERT_EQ(t.size(), 5u);
  // The comp SNP A>G is one transition against no transversions, and the zero denominator is taken
  // as 1, giving 1.00. The eval ratio 0 / 0 prints as 0.00 in the same way.
  EXPECT_EQ(t[3], "TiTvVariantEvaluator\tdbsnp\teval\tnone\tall\t0\t0\t0.00\t1\t0\t1.00\t0\t0\t0.00");
  // Cutting at the first zero cell leaves just the strata, so this checks that the novel row
  // exists and not its counts.
  EXPECT_EQ(t[4].substr(0, t[4].find("\t0\t")), "TiTvVariantEvaluator\tdbsnp\teval\tnone\tnovel");
}

}  // namespace
