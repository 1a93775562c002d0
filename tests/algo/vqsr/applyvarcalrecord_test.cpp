// Applying the recalibration to one record: the FILTER decision by tranche or cutoff, its merge
// with the record's own filters, the recal values taken over, the line written back, and the
// output header built from the input and recal headers.
#include "algo/vqsr/applyvarcalrecord.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// The name is built from the target with one decimal, so 100 becomes T100.0 and 99.9 becomes
// T99.9; these are the FILTER values the tests expect.
Tranche tranche(double target, double minLod) {
  Tranche t;
  t.targetTruthSensitivity = target;
  t.minVQSLod = minLod;
  t.model = 1;
  char name[64];
  std::snprintf(name, sizeof name, "T%.1f", target);
  t.name = name;
  return t;
}

// Tranches 100, 99.9 and 99 kept (decreasing target), as a sensitivity of 99 keeps them.
ApplyVarCalFilter trancheFilter() {
  // The minimum LODs rise from -5 to 2 as the targets fall. The last tranche, 99, sets the passing
  // score of 2, and the others name the failing bands below it.
  ApplyVarCalFilter f;
  f.tranches = {tranche(100, -5), tranche(99.9, -1), tranche(99, 2)};
  f.trancheMode = true;
  f.sensitivity = 99;
  return f;
}

// A parsed record over its own copy of the line.
struct Line {
  // The record is parsed in place and refers to this buffer, so the text needs its own writable,
  // zero-terminated copy that lives as long as rec. A copied Line would have a rec that still
  // refers to the first buffer.
  explicit Line(const std::string& text) : buf(text.begin(), text.end()) {
    buf.push_back(0);
    EXPECT_EQ(rec.parse(buf.data()), 0);
  }
  std::vector<char> buf;
  VCFCache::Record rec{};
};

std::string written(const ApplyVarCalRecord& r) {
  std::string out;
  r.text(out);
  return out;
}

// Lower bounds are inclusive. With the three tranches, 2.0 passes, 1.9 falls into the band from -1
// up to 2 and gets T99.9, -1.1 gets T100.0, and -5.1 lies below every tranche and gets T100.0+.
// NaN is treated as the worst score in each filter, even in the unset one, whose cutoff is so low
// that -1e300 still passes.
TEST(ApplyVarCalFilter, DecisionsByTrancheAndByCutoff) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ApplyVarCalFilter tranches = trancheFilter();
  ApplyVarCalFilter cutoff;
  cutoff.cutoff = 0.0;
  ApplyVarCalFilter unset;  // no tranche above the asked sensitivity
  unset.cutoff = std::numeric_limits<double>::lowest();
  struct Case {
    const ApplyVarCalFilter* filter;
    double score;
    const char* expected;
  } cases[] = {
      {&tranches, 3.0, "PASS"},    {&tranches, 2.0, "PASS"},       {&tranches, 1.9, "T99.9"},
      {&tranches, -1.0, "T99.9"},  {&tranches, -1.1, "T100.0"},    {&tranches, -5.0, "T100.0"},
      {&tranches, -5.1, "T100.0+"}, {&tranches, nan, "T100.0+"},   {&cutoff, 0.0, "PASS"},
      {&cutoff, -0.001, "LOW_VQSLOD"}, {&cutoff, nan, "LOW_VQSLOD"}, {&unset, -1e300, "PASS"},
      {&unset, nan, "LOW_VQSLOD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.filter->decide(c.score), c.expected) << c.score;
  }
  // A score text that is no finite number is refused, not filed as NaN.
  const struct {
    const char* text;
    bool ok;
    // The whole text has to be a finite number. A trailing x or carriage return is refused as a
    // whole, not cut off, and nan and inf are refused although they are valid spellings of a
    // double.
    double score;
  } texts[] = {{"-2.25", true, -2.25}, {"7", true, 7}, {"1.5x", false, 0}, {"", false, 0},
               {"zz", false, 0},      {"nan", false, 0}, {"inf", false, 0}, {"1.5\r", false, 0}};
  for (const auto& t : texts) {
    double score = 0;
    EXPECT_EQ(parseVqslod(t.text, score), t.ok) << t.text;
    // After a refusal the content of score is left open, so it is compared only on success.
    if (t.ok) {
      EXPECT_EQ(score, t.score) << t.text;
    }
  }
}

TEST(ApplyVarCalFilter, HeaderLinesOfEachMode) {
  std::vector<std::string> lines = trancheFilter().headerLines();
  // Three tranches give two band lines, since the passing tranche T99 needs no filter of its own;
  // the line for scores below the lowest tranche and the PASS line make four. A band ends where
  // the next tranche begins: T100.0 runs from its own -5 up to the -1 of T99.9.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "##FILTER=<ID=T100.0,Description=\"Truth sensitivity tranche level for SNP model at VQS Lod: "
            "-5.000000 <= x < -1.000000\">\n");
  EXPECT_EQ(lines[1],
            "##FILTER=<ID=T99.9,Description=\"Truth sensitivity tranche level for SNP model at VQS Lod: "
            "-1.000000 <= x < 2.000000\">\n");
  EXPECT_EQ(lines[2],
            "##FILTER=<ID=T100.0+,Description=\"Truth sensitivity tranche level for SNP model at VQS Lod < "
            "-5.000000\">\n");
  EXPECT_EQ(lines[3], "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");

  ApplyVarCalFilter cutoff;
  cutoff.cutoff = -1.5;
  // Without tranches there is a single failing filter, described by the cutoff, followed by PASS.
  EXPECT_EQ(cutoff.headerLines(),
            (std::vector<std::string>{"##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < -1.500000\">\n",
                                      "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n"}));
  // A sensitivity above every tranche: scores pass, but one that is not a number gets
  // LOW_VQSLOD, so the filter is declared.
  ApplyVarCalFilter none;
  none.sensitivity = 99.95;
  none.cutoff = std::numeric_limits<double>::lowest();
  EXPECT_EQ(none.decide(std::nan("")), "LOW_VQSLOD");
  ASSERT_EQ(none.headerLines().size(), 2u);
  // The 24 characters compared end with the comma after the ID, so the description of this extreme
  // cutoff is left open.
  EXPECT_EQ(none.headerLines()[0].compare(0, 24, "##FILTER=<ID=LOW_VQSLOD,"), 0);
}

// A FILTER of PASS, in either case, or a dot counts as no filter and is replaced by the decision.
// A real filter stays and the decision is appended after a semicolon, even when it is PASS, unless
// the list already holds that name: LowQual;T99.9 does not get a second T99.9.
TEST(ApplyVarCalRecord, FilterMerge) {
  struct Case {
    const char* filter;
    const char* decision;
    const char* expected;
  } cases[] = {
      {"PASS", "T99.9", "T99.9"},          {".", "PASS", "PASS"},
      {"pass", "LOW_VQSLOD", "LOW_VQSLOD"}, {"", "T99.9", "T99.9"},
      {"LowQual", "PASS", "LowQual;PASS"}, {"LowQual;T99.9", "T99.9", "LowQual;T99.9"},
      {"LowQual", "T99.9", "LowQual;T99.9"},
  };
  for (const Case& c : cases) {
    Line line(std::string("chr1\t10\t.\tA\tG\t5\t") + c.filter + "\tQD=1");
    ApplyVarCalRecord r(line.rec);
    r.mergeFilter(c.decision);
    EXPECT_EQ(written(r), std::string("chr1\t10\t.\tA\tG\t5\t") + c.expected + "\tQD=1\n") << c.filter;
  }
}

// The class is a set of bits joined over the ALT alleles: 1 for a SNP, 2 for an indel, 4 for a
// longer substitution. For AC with GT,A the first allele gives 4 and the second 2, so 6; an ALT
// equal to REF adds nothing. In the last row the FILTER column is empty and is written as PASS,
// whereas a dot stays a dot.
TEST(ApplyVarCalRecord, ClassAndTextWrittenBack) {
  struct Case {
    const char* line;
    unsigned variantClass;
    const char* text;
  } cases[] = {
      // Without recal values INFO comes back as it was, in its order; sample columns as read.
      {"chr1\t5\tid\tAT\tA\t30\t.\tZ=1;DB;AC=2\tGT\t0/1\t1/1", 2,
       "chr1\t5\tid\tAT\tA\t30\t.\tZ=1;DB;AC=2\tGT\t0/1\t1/1\n"},
      {"chr1\t5\t.\tA\tA\t30\tPASS\tZ=1;DB;X=2;AC=2", 0, "chr1\t5\t.\tA\tA\t30\tPASS\tZ=1;DB;X=2;AC=2\n"},
      {"chr1\t5\t.\tA\t.\t30\tPASS\t.", 1, "chr1\t5\t.\tA\t.\t30\tPASS\t.\n"},
      {"chr1\t5\t.\tA\tA\t30\tPASS\tX=1", 0, "chr1\t5\t.\tA\tA\t30\tPASS\tX=1\n"},
      {"chr1\t5\t.\tAC\tGT,A\t30\tPASS\tX=1", 6, "chr1\t5\t.\tAC\tGT,A\t30\tPASS\tX=1\n"},
      {"chr1\t5\t.\tA\tC\t30\t\tX=1", 1, "chr1\t5\t.\tA\tC\t30\tPASS\tX=1\n"},
  };
  for (const Case& c : cases) {
    Line line(c.line);
    ApplyVarCalRecord r(line.rec);
    EXPECT_EQ(r.variantClass, c.variantClass) << c.line;
    EXPECT_EQ(written(r), c.text);
  }
}

// A candidate matches when its END equals the end of the input record and it has a VQSLOD; REF and
// ALT take no part, since recal records carry N and <VQSR>. An input A at 10 ends at 10, so the
// first candidate (END 12) and the second (no score) are passed over, the third is taken, and the
// fourth is not reached.
TEST(ApplyVarCalRecord, RecalValuesOfTheFirstMatch) {
  Line other("chr1\t10\t.\tN\t<VQSR>\t.\t.\tEND=12;VQSLOD=9;culprit=FS");  // ends elsewhere
  Line noScore("chr1\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;culprit=FS");
  Line first("chr1\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;POSITIVE_TRAIN_SITE;VQSLOD=1.5;culprit=MQ");
  Line second("chr1\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=-3;culprit=QD");
  const std::vector<const VCFCache::Record*> candidates = {&other.rec, &noScore.rec, &first.rec, &second.rec};

  // Two input records at one site take the values of the same (first) match; a key the record
  // has already keeps its value.
  for (const char* info : {"QD=3;culprit=own", "MQ=60;culprit=own"}) {
    Line in(std::string("chr1\t10\t.\tA\tG\t50\tPASS\t") + info);
    ApplyVarCalRecord r(in.rec);
    // Matching must not use up a candidate, or the second input record would get the -3 of the
    // next one.
    ASSERT_TRUE(r.applyRecal(candidates));
    EXPECT_EQ(r.info.at("VQSLOD"), "1.5");
    EXPECT_EQ(r.info.at("culprit"), "own");
    EXPECT_EQ(r.info.count("POSITIVE_TRAIN_SITE"), 1u);
    EXPECT_EQ(r.info.count("END"), 0u) << "the recal record's END is not copied";
  }

  // An END of the input's own describes the record and stays.
  Line block("chr1\t10\t.\tA\t<DEL>\t50\t.\tEND=12;SVTYPE=DEL");
  // The record's own END=12 sets its end, not its one-base REF, so this time the candidate with
  // END=12 and VQSLOD 9 matches. Key order is byte order, which puts lower-case culprit after the
  // upper-case keys.
  ApplyVarCalRecord r(block.rec);
  ASSERT_TRUE(r.applyRecal(candidates));
  // With recal values added INFO is written in key order, flags without "=".
  EXPECT_EQ(written(r), "chr1\t10\t.\tA\t<DEL>\t50\t.\tEND=12;SVTYPE=DEL;VQSLOD=9;culprit=FS\n");

  Line lonely("chr1\t10\t.\tAC\tG\t50\t.\tVQSLOD=-7");
  ApplyVarCalRecord none(lonely.rec);
  // AC at 10 ends at 11, while the candidates end at 10 and 12. On a failed match the record keeps
  // the VQSLOD it came with.
  EXPECT_FALSE(none.applyRecal(candidates)) << "no candidate ends where a two-base REF does";
  EXPECT_EQ(none.info.at("VQSLOD"), "-7");
}

TEST(ApplyVarCalHeader, FilterLinesReplacedAndInfoLinesMerged) {
  testutil::TempDir dir;
  const std::string input = dir.file("in.vcf");
  const std::string recal = dir.file("recal.vcf");
  // A header line of more than 9000 characters must come through uncut, whatever buffer the reader
  // uses.
  const std::string longInfo = "##INFO=<ID=LONG,Number=1,Type=String,Description=\"" + std::string(9000, 'x') + "\">";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // header is built from it.
  std::ofstream(input) << "##fileformat=VCFv4.2\n"
                          "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
                          "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
                          "##FILTER=<ID=T99.9,Description=\"old\">\n"
                          "##FILTER=<ID=T100.0+,Description=\"old\">\n"
                          "##FILTER=<ID=T100.0x,Description=\"kept\">\n"
                          "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"score\">\n"
                       << longInfo << "\n##contig=<ID=chr1,length=100>\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                          "chr1\t5\t.\tA\tG\t1\t.\t.\n";
  const std::string recalText = "##fileformat=VCFv4.2\n"
                                "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"score\">\n"
                                "##INFO=<ID=culprit,Number=1,Type=String,Description=\"worst\">\n"
                                "##FILTER=<ID=Other,Description=\"not taken\">\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::ofstream(recal) << recalText;
  const std::string header = buildApplyVarCalHeader("ApplyVarCal", input, recal, trancheFilter().headerLines());
  // Other lines come first, then FILTER, INFO and the column line. Filters with an ID among the
  // new lines are replaced, compared by whole ID, so T100.0x stays. Within a group lines sort by
  // their full text, which is why T100.0+ precedes T100.0: plus sorts before the comma that ends
  // the shorter ID. From the recal file only the INFO lines are taken, and VQSLOD, present in
  // both, appears once.
  const std::string expected =
      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100>\n"
      "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
      "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n"
      "##FILTER=<ID=T100.0+,Description=\"Truth sensitivity tranche level for SNP model at VQS Lod < -5.000000\">\n"
      "##FILTER=<ID=T100.0,Description=\"Truth sensitivity tranche level for SNP model at VQS Lod: -5.000000 <= x "
      "< -1.000000\">\n"
      "##FILTER=<ID=T100.0x,Description=\"kept\">\n"
      "##FILTER=<ID=T99.9,Description=\"Truth sensitivity tranche level for SNP model at VQS Lod: -1.000000 <= x < "
      "2.000000\">\n" +
      longInfo +
      "\n##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"score\">\n"
      "##INFO=<ID=culprit,Number=1,Type=String,Description=\"worst\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  EXPECT_EQ(header, expected);
  // A CRLF recal file gives the same header: its CRs are no part of the lines.
  const std::string crlfRecal = dir.file("crlf.recal.vcf");
  std::ofstream(crlfRecal) << std::regex_replace(recalText, std::regex("\n"), "\r\n");
  EXPECT_EQ(buildApplyVarCalHeader("ApplyVarCal", input, crlfRecal, trancheFilter().headerLines()), expected);

  try {
    buildApplyVarCalHeader("ApplyVarCal", dir.file("none.vcf"), recal, {});
    FAIL() << "a missing input is refused";
  } catch (const std::runtime_error& e) {
    // The message joins the algorithm name, the path and the system's text for the failed open.
    EXPECT_EQ(std::string(e.what()), "ApplyVarCal: Failed to open file " + dir.file("none.vcf") +
                                         ", No such file or directory");
  }
}

}  // namespace
