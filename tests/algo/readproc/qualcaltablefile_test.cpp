// The recalibration table text file: what the reader accepts, warns about and refuses, and a
// realistic table read and written back byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/readproc/qualcalcounts.h"
#include "algo/readproc/qualcaltable.h"
#include "tabletext.h"
#include "testutil.h"

namespace {

// The fixture holds two read groups and serves three round-trip tests as both the input and the
// expected output, so a change to its layout must match what QualCalCounts::write produces.
const std::string kFixture = std::string(KORV_TEST_DATA) + "/qualcal/recal.table";

using tabletext::TableText;

// ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the calling
// test goes on and will then usually fail on the load.
void writeFile(const std::string& path, const std::string& text) {
  ASSERT_TRUE(tabletext::writeFile(path, text));
}

// A minimal table with at least one row in each of the five tables. Tests push rows onto it or
// edit its text by searching for header fragments such as ":2:3;" (2 columns, 3 rows), ":3:2" and
// ":8:2". Adding a row here breaks those searches, and it shifts the line numbers expected by
// NumbersReadWholeAndTheFailingLineNamed.
TableText smallTable() {
  TableText t;
  t.args = {"mismatches_context_size\t2", "indels_context_size\t3", "maximum_cycle_value\t500"};
  t.quantized = {"0\t0\t0", "1\t5\t1"};
  t.recal0 = {"rg1\tM\t30.0000\t30.0000\t100\t0.10"};
  t.recal1 = {"rg1\t30\tM\t30.00\t100\t0.10"};
  t.recal2 = {"rg1\t30\tAC\tContext\tM\t30.00\t100\t0.10", "rg1\t30\t7\tCycle\tM\t30.00\t100\t0.10"};
  return t;
}

// The outcome of one load: ok is false when load() threw std::invalid_argument, and err is what it
// printed to stderr, whether or not it succeeded.
struct LoadResult {
  bool ok;
  std::string err;
};

LoadResult loadText(const std::string& text, const std::string& path, bool noCompute = false) {
  writeFile(path, text);
  QualCalTable t(path, noCompute ? 1 : 0);
  // Capture starts after construction, so err holds the messages of load() alone.
  testing::internal::CaptureStderr();
  bool ok = true;
  try {
    // Only std::invalid_argument counts as a refusal. Another exception type is not caught here
    // and fails the test.
    t.load();
  } catch (const std::invalid_argument& e) {
    ok = false;
    const std::string what = e.what();
    // The exception may end with " at line N". When that part is absent, find() gives npos and
    // substr() keeps the whole message, so both forms must match the same text. The line numbers
    // themselves are checked in a later test.
    EXPECT_EQ(what.substr(0, what.find(" at line ")), "Error: QualCal failed to load table file " + path);
  }
  return {ok, testing::internal::GetCapturedStderr()};
}

// Each case is a table text with one thing changed, loaded through loadText. Both the outcome and
// the complete stderr text are compared, so an additional warning fails a case just as a missing
// one does.
TEST(QualCalTableFile, ReaderRefusesBrokenFilesWithTheirCause) {
  testutil::TempDir dir;
  const std::string path = dir.file("t.table");
  const std::string m = "#:KORVALIN_QCAL_TABLE";

  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string err;  // "@" stands for the path
  };
  std::vector<Case> cases;
  // The unedited table loads silently, which shows that the failures below come from their edits.
  cases.push_back({"a whole table", smallTable().str(), true, ""});
  // A declared table count of 0 is valid: the first line alone makes a loadable file.
  cases.push_back({"no tables at all", m + ".V1:0\n", true, ""});
  cases.push_back({"empty file", "", false, "Error: failed to read table file @\n"});
  cases.push_back({"short first line", "#:KORVALIN\n", false, "Error: wrong format for quality table\n"});
  {
    std::string s = smallTable().str();
    // Dropping the last byte removes the empty line that closes RecalTable2. The rows are still
    // complete, yet the load is refused because the closing line is required.
    cases.push_back({"without the final empty line", s.substr(0, s.size() - 1), false,
                     "Error: failed to read table file @\n"});
  }
  {
    std::string s = smallTable().str();
    // Both names are 12 characters long with the colon, so nothing else in the text moves. The
    // message counts tables from 0: Arguments is 0, Quantized 1, and RecalTable2 is therefore the
    // 4-th.
    s.replace(s.find("RecalTable2:"), 12, "RecalTableX:");
    cases.push_back({"tables out of order", s, false,
                     "Error: expecting 4-th table RecalTable2 but got RecalTableX\n"});
  }
  {
    std::string s = smallTable().str();
    // The declared count is raised to 6 to agree with the table appended below, so it is the
    // unknown name that is refused and not a mismatch in the count.
    s.replace(0, s.find('\n'), m + ".V1:6");
    s += m + ":2:0\n" + m + ":Extra:\nA\tB\n\n";
    cases.push_back({"a sixth table", s, false, "Error: unsupported table Extra\n"});
  }
  {
    std::string s = smallTable().str();
    // The first match is the size line of Arguments, which declares 2 columns and 3 rows. The
    // column count of a table is fixed and the file cannot change it.
    s.replace(s.find(":2:3;"), 5, ":3:3;");
    cases.push_back({"wrong column count", s, false,
                     "Error: there should be 2 columns but got 3 in this table: Arguments\n"});
  }
  {
    // The empty line after a table is taken for a row when the header promises more rows.
    std::string s = smallTable().str();
    // RecalTable2 has 8 columns and 2 rows. With 9 rows promised, the reader takes the closing
    // empty line as the third row, and the message therefore ends in an empty line text.
    s.replace(s.find(":8:2"), 4, ":8:9");
    cases.push_back({"a table shorter than declared", s, false,
                     "Error: there should be 8 tokens in this line: \n"});
    // This continues with the text of the previous case, still promising 9 rows. Without the
    // closing line there is nothing left to read as the third row, so the end of the file is
    // reported instead of a token count.
    s.pop_back();
    cases.push_back({"a file cut short", s, false, "Error: table file terminates prematurely: @\n"});
  }
  {
    TableText t = smallTable();
    // The load is refused by the exception alone; no message is printed to stderr for this cause.
    t.args.push_back("no_standard_covs\tyes");
    cases.push_back({"a boolean that is neither true nor false", t.str(), false, ""});
  }
  {
    TableText t = smallTable();
    // The row is for event M, whose contexts must have the length given by
    // mismatches_context_size, here 2. The same ACG is accepted for event I, where
    // indels_context_size is 3.
    t.recal2.push_back("rg1\t30\tACG\tContext\tM\t30.00\t1\t0.00");
    cases.push_back({"context of the wrong length", t.str(), false,
                     "Error: length of context ACG does not meet the requirement in this line: "
                     "rg1\t30\tACG\tContext\tM\t30.00\t1\t0.00\n"});
  }
  {
    TableText t = smallTable();
    t.recal0.push_back("rg1\tX\t30.0000\t30.0000\t100\t0.10");
    cases.push_back({"unknown event letter", t.str(), false, "Error: invalid operation X\n"});
  }
  {
    TableText t = smallTable();
    // The row has 5 fields and spaces at both ends. The expected message shows it without them, so
    // lines are trimmed before they are split and quoted.
    t.recal1.push_back("  rg1\t30\tM\t30.00\t100  ");
    cases.push_back({"a row with a field missing", t.str(), false,
                     "Error: there should be 6 tokens in this line: rg1\t30\tM\t30.00\t100\n"});
  }
  {
    TableText t = smallTable();
    t.recal1.push_back("rg1\t61\tI\t40.00\t10\t0.00");
    t.recal2.push_back("rg1\t30\t600\tCycle\tM\t30.00\t1\t0.00");
    // The quantization row is pushed last but reported first, because messages follow the order of
    // the tables in the file. Its message says "Error:", yet the load succeeds. Cycle 600 is
    // skipped because maximum_cycle_value is 500.
    t.quantized.push_back("7\t0\t7");
    cases.push_back({"large scores, large cycles and stray quantization rows are skipped", t.str(), true,
                     "Error: the quantization level 7 exceeds the maximum 3 in this line: 7\t0\t7\n"
                     "Warning: skip this large score 61 in this line: rg1\t61\tI\t40.00\t10\t0.00\n"
                     "Warning: skip this large cycle 600 in this line: "
                     "rg1\t30\t600\tCycle\tM\t30.00\t1\t0.00\n"});
  }
  // Settings that would make the lookup arrays or key buffers unbounded are refused outright.
  {
    TableText t = smallTable();
    // smallTable already sets this argument to 3, so this is a second row for the same name: a
    // later row is checked against the range as well.
    t.args.push_back("indels_context_size\t40");
    cases.push_back({"huge context length", t.str(), false,
                     "Error: indels_context_size 40 is outside 1 to 10 in this line: "
                     "indels_context_size\t40\n"});
  }
  {
    TableText t = smallTable();
    t.args.push_back("mismatches_context_size\t0");
    cases.push_back({"context length 0", t.str(), false,
                     "Error: mismatches_context_size 0 is outside 1 to 10 in this line: "
                     "mismatches_context_size\t0\n"});
  }
  {
    TableText t = smallTable();
    // The value still fits a 32-bit int, so it is the range check that must refuse it and not the
    // number parser.
    t.args.push_back("maximum_cycle_value\t2000000000");
    cases.push_back({"huge cycle limit", t.str(), false,
                     "Error: maximum_cycle_value 2000000000 is outside 1 to 100000 in this line: "
                     "maximum_cycle_value\t2000000000\n"});
  }
  {
    TableText t = smallTable();
    t.args.push_back("maximum_cycle_value\t-5");
    cases.push_back({"negative cycle limit", t.str(), false,
                     "Error: maximum_cycle_value -5 is outside 1 to 100000 in this line: "
                     "maximum_cycle_value\t-5\n"});
  }
  {
    std::string s = smallTable().str();
    // 99999999999 does not fit in 32 bits, so the limit has to be applied before the count is
    // narrowed to a smaller type.
    s.replace(s.find(":3:2\n"), 5, ":3:99999999999\n");
    cases.push_back({"huge quantization table", s, false,
                     "Error: 99999999999 rows are too many for table Quantized\n"});
  }
  {
    TableText t = smallTable();
    // 1e300 is a valid double, but errors are kept as 64-bit integers scaled by 2^24, and
    // converting a value that large would be undefined. The range must be checked before the
    // conversion.
    t.recal1.push_back("rg1\t12\tM\t30.00\t1\t1e300");
    cases.push_back({"errors beyond the counters", t.str(), false,
                     "Error: value 1e300 out of range in this line: rg1\t12\tM\t30.00\t1\t1e300\n"});
  }
  {
    TableText t = smallTable();
    // The usual C parsers accept "-nan" as a number, so a parse check alone would let it through.
    // The message names the reported quality, which is the fourth column.
    t.recal0.push_back("rg2\tM\t-nan\t-nan\t100\t0.00");
    cases.push_back({"a reported quality that is not a number", t.str(), false,
                     "Error: reported quality -nan is not a number in this line: "
                     "rg2\tM\t-nan\t-nan\t100\t0.00\n"});
  }
  {
    // Every limit is within range, but together they ask for terabytes of lookup arrays.
    TableText t = smallTable();
    // A context of length 10 has 4^10 = 1048576 values.
    t.args = {"mismatches_context_size\t10", "indels_context_size\t3", "maximum_cycle_value\t100000"};
    t.recal1 = {"rg1\t1\tM\t30.00\t1\t0.00", "rg1\t93\tM\t30.00\t1\t0.00"};
    // These rows sit at the ends of the cycle range, which gives 200001 cycles from -100000 to
    // 100000, just as the rows above stretch the qualities from 1 to 93. Far fewer bytes would be
    // needed if the rows lay close together.
    t.recal2 = {"rg1\t30\t-100000\tCycle\tM\t30.00\t1\t0.00",
                "rg1\t30\t100000\tCycle\tM\t30.00\t1\t0.00"};
    cases.push_back({"lookup arrays beyond the limit", t.str(), false,
                     "Error: the lookup tables of @ would exceed 2147483648 bytes\n"});
  }

  for (const Case& c : cases) {
    std::string expectedErr = c.err;
    for (size_t p; (p = expectedErr.find('@')) != std::string::npos;) expectedErr.replace(p, 1, path);
    LoadResult r = loadText(c.text, path);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.err, expectedErr) << c.what;
  }

  // Constructing a table for an absent file does not fail; the file is opened, and its absence
  // reported, by load().
  QualCalTable missing(dir.file("absent.table"), 0);
  testing::internal::CaptureStderr();
  EXPECT_THROW(missing.load(), std::invalid_argument);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: failed to open table file " + dir.file("absent.table") + "\n");
}

TEST(QualCalTableFile, ReaderKeepsRowsByGroupEventAndSlot) {
  testutil::TempDir dir;
  TableText t = smallTable();
  t.args.push_back("covariate\tReadGroupCovariate,QualityScoreCovariate");
  t.args.push_back("deletions_default_quality\t44");
  t.args.push_back("no_standard_covs\ttrue");
  // No value is checked for this argument below; the point is that load() accepts it.
  t.args.push_back("recalibration_report\tsomething");
  // The word null stands for an unset tag and is read as an empty string.
  t.args.push_back("binary_tag_name\tnull");
  // Header lines use colons as separators, but in rows a colon is part of the read group's name
  // and must not split it.
  t.recal0.push_back("rg:with:colons\tI\t45.0000\t44.5000\t7\t0.5");
  t.recal1.push_back("rg:with:colons\t45\tI\t45.00\t7\t0.33");
  t.recal2.push_back("rg:with:colons\t45\tACG\tContext\tI\t45.00\t7\t0.33");
  t.recal2.push_back("rg:with:colons\t45\t-3\tCycle\tI\t45.00\t7\t0.33");
  // A read group without a RecalTable0 row has nowhere to put its rows.
  t.recal1.push_back("orphan\t20\tM\t20.00\t1\t0.00");
  const std::string path = dir.file("t.table");
  writeFile(path, t.str());
  QualCalTable table(path, 1);
  table.load();

  EXPECT_EQ(table.args().covariate,
            (std::vector<std::string>{"ReadGroupCovariate", "QualityScoreCovariate"}));
  EXPECT_EQ(table.args().deletions_default_quality, 44);
  EXPECT_TRUE(table.args().no_standard_covs);
  EXPECT_EQ(table.args().binary_tag_name, "");
  // The map comes from the third column of the Quantized rows and the counts from the second, each
  // indexed by the quality in the first.
  EXPECT_EQ(table.quantization().map, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(table.quantization().counts, (std::vector<int64_t>{0, 5}));
  // rg1 and the added group remain. This is an ASSERT because at() below would throw if the group
  // were missing.
  ASSERT_EQ(table.rows().size(), 2u);
  const auto& group = table.rows().at("rg:with:colons");
  const QualCalTable::EventRows& ins = group.events[kQualCalI];
  EXPECT_TRUE(ins.hasTotal);
  // The reported quality is taken from the fourth column, 44.5, and not from the empirical 45.0
  // before it.
  EXPECT_EQ(ins.total.reported, 44.5);
  EXPECT_EQ(ins.total.observations, 7);
  EXPECT_EQ(ins.total.errors, 8388608);  // 0.5 * 2^24
  // Insertion qualities are held as Phred+33 characters: 45 in slot 78.
  ASSERT_EQ(ins.qualities.count(78), 1u);
  // The exact product is 5536481.28.
  EXPECT_EQ(ins.qualities.at(78).errors, 5536481);  // 0.33 * 2^24, rounded
  EXPECT_EQ(ins.lowestQuality, 78);
  EXPECT_EQ(ins.highestQuality, 78);
  EXPECT_EQ(ins.contexts.at(78).count("ACG"), 1u);
  // Cycles are keyed by their text as it stands in the file, as contexts are; fillCounts converts
  // them to numbers.
  EXPECT_EQ(ins.cycles.at(78).count("-3"), 1u);
  EXPECT_FALSE(group.events[kQualCalM].hasTotal);
  // The cycle range spans the groups: -3 comes from the added group and 7 from rg1.
  EXPECT_EQ(table.lowestCycle(), -3);
  EXPECT_EQ(table.highestCycle(), 7);
  EXPECT_EQ(table.rows().count("orphan"), 0u);
}

// Copies the counts of a table's rows into a count table.
void fillCounts(const QualCalTable& table, QualCalCounts* counts) {
  for (const auto& [name, group] : table.rows()) {
    // addReadGroup returns the index that allocateCells needs, so it has to come first. The cells
    // form one flat array that the totalCell, qualityCell, contextCell and cycleCell methods
    // index.
    const int g = counts->addReadGroup(name);
    QualCalCell* cells = counts->allocateCells(g);
    // Only the counts are copied. The reported and empirical values are left out so that write()
    // has to compute them, which is what makes the round trips a check of the writer's estimates.
    auto take = [](QualCalCell* to, const QualCalCell& from) {
      to->observations = from.observations;
      to->errors = from.errors;
    };
    for (int e = 0; e < kQualCalEvents; ++e) {
      const QualCalTable::EventRows& rows = group.events[e];
      if (rows.hasTotal) take(&cells[counts->totalCell(e)], rows.total);
      // The slot is passed on unchanged: the table's rows and the count cells number qualities
      // alike, including the offset of 33 for insertions.
      for (const auto& [slot, cell] : rows.qualities) take(&cells[counts->qualityCell(e, slot)], cell);
      for (const auto& [slot, byContext] : rows.contexts) {
        for (const auto& [context, cell] : byContext) {
          int key = 0;
          for (size_t j = 0; j < context.size(); ++j) {
            // Each base takes two bits, A=0, C=1, G=2, T=3, with the first base in the lowest
            // bits. ACG gives 0 + (1 << 2) + (2 << 4) = 36. The context may hold no other letter,
            // since find() would return npos and spoil the key.
            key |= static_cast<int>(std::string("ACGT").find(context[j])) << (2 * j);
          }
          take(&cells[counts->contextCell(e, slot, key)], cell);
        }
      }
      for (const auto& [slot, byCycle] : rows.cycles) {
        for (const auto& [cycle, cell] : byCycle) {
          // Cycle cells are numbered from 0 at the lowest cycle of the count table, not of the
          // table read. With a lowest cycle of -500, cycle -3 would be index 497.
          take(&cells[counts->cycleCell(e, slot, std::stoi(cycle) - counts->lowestCycle())], cell);
        }
      }
    }
  }
}

TEST(QualCalTableFile, RealisticTableIsWrittenBackByteForByte) {
  // The fixture's derived columns come from an independent computation (make_table.sh), so
  // this also checks the writer's estimates and quantizer.
  QualCalTable table(kFixture, 1);
  table.load();
  ASSERT_EQ(table.rows().size(), 2u);
  QualCalCounts counts(0);
  fillCounts(table, &counts);
  testutil::TempDir dir;
  counts.write(dir.file("again.table"));
  const std::string original = testutil::readFile(kFixture);
  const std::string again = testutil::readFile(dir.file("again.table"));
  // Without this check, two files that both came back empty would count as equal.
  ASSERT_FALSE(original.empty());
  // The files are compared by hand so that a failure names the first differing line instead of
  // printing two whole tables.
  if (again != original) {
    size_t p = 0;
    while (p < again.size() && p < original.size() && again[p] == original[p]) ++p;
    // The newlines before the first difference, plus one, give a line number counted from 1. If
    // one text is the start of the other, p is the length of the shorter.
    const size_t line = static_cast<size_t>(std::count(original.begin(), original.begin() + p, '\n')) + 1;
    FAIL() << "first difference on line " << line;
  }
  // The written cells now hold their estimates.
  const QualCalCell* cells = counts.cells(0);
  // fillCounts copied neither of these fields, so their values can only come from write(), which
  // stores its estimates in the cells it writes.
  EXPECT_EQ(cells[counts.qualityCell(kQualCalM, 37)].reported, 37);
  EXPECT_GE(cells[counts.qualityCell(kQualCalM, 37)].empirical, 1);
}

// Number columns and header counts are read whole: a value with trailing characters, a word, a
// value that does not fit, or a negative count stops the load, and the message the run ends with
// names the file and the line.
TEST(QualCalTableFile, NumbersReadWholeAndTheFailingLineNamed) {
  testutil::TempDir dir;
  const std::string path = dir.file("t.table");
  // The line is counted from 1 and is the one at which load() gives up.
  struct Case {
    const char* what;
    std::string text;
    int line;
    std::string err;
  };
  std::vector<Case> cases;
  // The edit is a plain function pointer, so the lambdas given to it cannot capture anything. Each
  // one edits a fresh copy of smallTable.
  auto with = [](void (*edit)(TableText&)) {
    TableText t = smallTable();
    edit(t);
    return t.str();
  };
  // smallTable(): its last Arguments row is line 7, Quantized 13, RecalTable0 18, RecalTable1 23,
  // RecalTable2 29; a row pushed on a table takes the line after.
  cases.push_back({"quality with a suffix", with([](TableText& t) { t.recal1.push_back("rg1\t20x\tM\t30.00\t100\t0.10"); }),
                   24, "Error: invalid number 20x in this line: rg1\t20x\tM\t30.00\t100\t0.10\n"});
  // Read only as far as the x, this would be cycle 13600, which is above the limit of 500 and
  // would be skipped with a warning. The error shows that the number is validated before the limit
  // is applied.
  cases.push_back({"cycle with a suffix",
                   with([](TableText& t) { t.recal2.push_back("rg1\t30\t13600x\tCycle\tM\t30.00\t1\t0.00"); }), 30,
                   "Error: invalid number 13600x in this line: rg1\t30\t13600x\tCycle\tM\t30.00\t1\t0.00\n"});
  cases.push_back({"a word for observations",
                   with([](TableText& t) { t.recal0.push_back("rg1\tI\t30.0000\t30.0000\tabc\t0.10"); }), 19,
                   "Error: invalid number abc in this line: rg1\tI\t30.0000\t30.0000\tabc\t0.10\n"});
  cases.push_back({"observations with a fraction",
                   with([](TableText& t) { t.recal1.push_back("rg1\t31\tM\t31.00\t12.5\t0.10"); }), 24,
                   "Error: invalid number 12.5 in this line: rg1\t31\tM\t31.00\t12.5\t0.10\n"});
  // The value is 2^53 + 1, which no double can hold; going through a double would silently give
  // 9007199254740992. Counts with a zero fraction are accepted otherwise, as
  // CountsWrittenAsRealsReadAsWholeNumbers shows.
  cases.push_back({"observations as a real past exact doubles",
                   with([](TableText& t) { t.recal1.push_back("rg1\t31\tM\t31.00\t9007199254740993.00\t0.10"); }),
                   24,
                   "Error: invalid number 9007199254740993.00 in this line: "
                   "rg1\t31\tM\t31.00\t9007199254740993.00\t0.10\n"});
  // The empirical column is validated too, although write() computes it anew. The two cases after
  // this one check the same for RecalTable1 and RecalTable2.
  cases.push_back({"a word for the empirical quality of a total",
                   with([](TableText& t) { t.recal0.push_back("rg1\tI\tabc\t30.0000\t100\t0.10"); }), 19,
                   "Error: invalid number abc in this line: rg1\tI\tabc\t30.0000\t100\t0.10\n"});
  cases.push_back({"a word for the empirical quality of a quality row",
                   with([](TableText& t) { t.recal1.push_back("rg1\t31\tM\tabc\t100\t0.10"); }), 24,
                   "Error: invalid number abc in this line: rg1\t31\tM\tabc\t100\t0.10\n"});
  cases.push_back({"a word for the empirical quality of a covariate row",
                   with([](TableText& t) { t.recal2.push_back("rg1\t30\t8\tCycle\tM\tabc\t1\t0.00"); }), 30,
                   "Error: invalid number abc in this line: rg1\t30\t8\tCycle\tM\tabc\t1\t0.00\n"});
  // -5 is a well-formed number, so it gets a message of its own and not "invalid number".
  cases.push_back({"negative observations", with([](TableText& t) { t.recal1.push_back("rg1\t31\tM\t31.00\t-5\t0.10"); }),
                   24, "Error: negative count -5 in this line: rg1\t31\tM\t31.00\t-5\t0.10\n"});
  cases.push_back({"negative errors",
                   with([](TableText& t) { t.recal2.push_back("rg1\t30\t8\tCycle\tM\t30.00\t1\t-0.5"); }), 30,
                   "Error: negative count -0.5 in this line: rg1\t30\t8\tCycle\tM\t30.00\t1\t-0.5\n"});
  cases.push_back({"quantized count with a suffix", with([](TableText& t) { t.quantized.push_back("2\t5x\t2"); }), 14,
                   "Error: invalid number 5x in this line: 2\t5x\t2\n"});
  // 300 is above 255, the largest 8-bit value; a plain narrowing would have turned it into 44.
  cases.push_back({"an 8-bit setting beyond its byte",
                   with([](TableText& t) { t.args.push_back("deletions_default_quality\t300"); }), 8,
                   "Error: invalid number 300 in this line: deletions_default_quality\t300\n"});
  {
    std::string s = smallTable().str();
    s.replace(s.find(":3:2\n"), 5, ":3:2x\n");
    cases.push_back({"a row count with a suffix", s, 9,
                     "Error: invalid number 2x in this header line: #:KORVALIN_QCAL_TABLE:3:2x\n"});
  }
  // loadText is not used here because it ignores the " at line N" ending, which is what this test
  // is about.
  for (const Case& c : cases) {
    writeFile(path, c.text);
    QualCalTable t(path, 0);
    testing::internal::CaptureStderr();
    // If load() does not throw, this stays empty and the comparison below fails.
    std::string what;
    try {
      t.load();
    } catch (const std::invalid_argument& e) {
      what = e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
    EXPECT_EQ(what, "Error: QualCal failed to load table file " + path + " at line " + std::to_string(c.line))
        << c.what;
  }
}

// Other recalibration tools write their count columns as reals with two decimals: such a table
// holds the same counts as its whole-number form, so read back and written, it gives the
// original.
TEST(QualCalTableFile, CountsWrittenAsRealsReadAsWholeNumbers) {
  std::string asReals;
  std::istringstream in(testutil::readFile(kFixture));
  int table = -1;  // 0 Arguments, 1 Quantized, 2..4 RecalTable0..2
  for (std::string line; std::getline(in, line);) {
    // A table's name line; its size line has a digit there instead.
    if (line.rfind("#:KORVALIN_QCAL_TABLE:", 0) == 0 && !std::isdigit(static_cast<unsigned char>(line[22]))) {
      // The prefix is 22 characters long, so index 22 is the first character after it. The first
      // line of the file does not count as a table, since it has a dot in place of the last colon.
      ++table;
    }
    std::vector<std::string> cells;
    size_t p = 0;
    for (size_t q; (q = line.find('\t', p)) != std::string::npos; p = q + 1) cells.push_back(line.substr(p, q - p));
    // The loop stops at the last tab; the rest of the line is the final cell. A line without tabs,
    // even an empty one, gives exactly one cell.
    cells.push_back(line.substr(p));
    // The index of the column with the whole-number counts: 1 in Quantized, 4 in RecalTable0 and
    // RecalTable1, 6 in RecalTable2. It is -1 for Arguments and before the first table, where
    // nothing is changed.
    const int column = table == 1 ? 1 : table == 2 || table == 3 ? 4 : table == 4 ? 6 : -1;
    // The size test comes first because it keeps the index valid and rules out empty lines. The
    // digit test leaves out the row of column titles.
    const bool isRow = column >= 0 && cells.size() > static_cast<size_t>(column) && line[0] != '#' &&
                       std::isdigit(static_cast<unsigned char>(cells[static_cast<size_t>(column)][0]));
    if (isRow) cells[static_cast<size_t>(column)] += ".00";
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) out += (i ? "\t" : "") + cells[i];
    asReals += out + "\n";
  }
  // This proves that the rewriting took place. If no row had been recognised, the unchanged
  // fixture would pass the comparison below and test nothing.
  ASSERT_NE(asReals.find("rg1\tM\t17.0000\t21.1435\t300000.00\t6705.00\n"), std::string::npos);
  testutil::TempDir dir;
  writeFile(dir.file("reals.table"), asReals);
  QualCalTable table0(dir.file("reals.table"), 1);
  table0.load();
  QualCalCounts counts(0);
  fillCounts(table0, &counts);
  counts.write(dir.file("again.table"));
  EXPECT_EQ(testutil::readFile(dir.file("again.table")), testutil::readFile(kFixture));
}

// A table whose columns are aligned with runs of spaces holds the same rows as its tab-separated
// form: read back and written, it gives the tab-separated original.
TEST(QualCalTableFile, SpaceAlignedTableReadAsTabSeparated) {
  std::string aligned;
  std::istringstream in(testutil::readFile(kFixture));
  for (std::string line; std::getline(in, line);) {
    // Header lines are not made of columns, so they stay as they are.
    if (!line.empty() && line[0] == '#') {
      aligned += line + "\n";
      continue;
    }
    std::string out;
    size_t p = 0;
    for (size_t q; (q = line.find('\t', p)) != std::string::npos; p = q + 1) {
      const std::string cell = line.substr(p, q - p);
      // Cells are padded to 24 characters plus two spaces: rg1 gets 21 + 2 = 23. The size check
      // keeps the unsigned subtraction from wrapping on longer cells, which are still followed by
      // two spaces.
      out += cell + std::string(cell.size() < 24 ? 24 - cell.size() : 0, ' ') + "  ";
    }
    // The last cell gets trailing spaces too, and an empty line becomes two spaces. The reader
    // must still take such a line as the end of a table.
    aligned += out + line.substr(p) + "  \n";
  }
  testutil::TempDir dir;
  writeFile(dir.file("aligned.table"), aligned);
  QualCalTable table(dir.file("aligned.table"), 1);
  table.load();
  QualCalCounts counts(0);
  fillCounts(table, &counts);
  counts.write(dir.file("again.table"));
  EXPECT_EQ(testutil::readFile(dir.file("again.table")), testutil::readFile(kFixture));
}

TEST(QualCalTableFile, EmptyCountsWriteEveryTable) {
  testutil::TempDir dir;
  QualCalCounts counts(2);
  // The group is registered but gets no cells, as for a group without a single counted base.
  counts.addReadGroup("rgA");
  counts.write(dir.file("empty.table"));
  const std::string text = testutil::readFile(dir.file("empty.table"));
  // Each table is written with its headers even when it has 0 rows. Quantized has 94 rows
  // regardless, one for each quality from 0 to 93.
  for (const char* header : {"#:KORVALIN_QCAL_TABLE:6:0\n#:KORVALIN_QCAL_TABLE:RecalTable0:\n",
                             "#:KORVALIN_QCAL_TABLE:6:0\n#:KORVALIN_QCAL_TABLE:RecalTable1:\n",
                             "#:KORVALIN_QCAL_TABLE:8:0\n#:KORVALIN_QCAL_TABLE:RecalTable2:\n",
                             "#:KORVALIN_QCAL_TABLE:3:94\n"}) {
    EXPECT_NE(text.find(header), std::string::npos) << header;
  }
  // Without observations every merge is free, so the lowest qualities merge into one interval
  // (level 93) until 16 intervals remain: [0, 78] and the single qualities 79 to 93.
  EXPECT_NE(text.find("\n0\t0\t93\n"), std::string::npos);
  EXPECT_NE(text.find("\n78\t0\t93\n"), std::string::npos);
  EXPECT_NE(text.find("\n79\t0\t79\n"), std::string::npos);
  // The second newline is the empty line that closes the table.
  EXPECT_NE(text.find("\n93\t0\t93\n\n"), std::string::npos);
  EXPECT_EQ(text.find("rgA"), std::string::npos);
  // A position of 0 means that the file starts with this text. The 17 is the number of Arguments
  // rows.
  EXPECT_EQ(text.substr(0, 100).find("#:KORVALIN_QCAL_TABLE.V1:5\n#:KORVALIN_QCAL_TABLE:2:17;\n"), 0u);
  // Read back, it is a table without read groups.
  QualCalTable t(dir.file("empty.table"), 0);
  t.load();
  EXPECT_EQ(t.findReadGroup("rgA"), -1);

  // An empty path writes nothing; an unwritable one names the file.
  counts.write("");
  try {
    counts.write("/nonexistent/dir/t.table");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Error: failed to open table file /nonexistent/dir/t.table");
  }
}

// A read group whose bases all lie above the highest quality has totals but no quality to
// report: its rows are left out, and what is written loads again.
TEST(QualCalTableFile, TotalsWithoutQualitiesAreLeftOut) {
  testutil::TempDir dir;
  QualCalCounts counts(0);
  QualCalCell* high = counts.allocateCells(counts.addReadGroup("rgHigh"));
  // Only the total is set and no quality cell, so there is nothing from which to work out the
  // total's reported quality.
  high[counts.totalCell(kQualCalM)].observations = 500;
  QualCalCell* plain = counts.allocateCells(counts.addReadGroup("rgPlain"));
  plain[counts.totalCell(kQualCalM)].observations = 500;
  plain[counts.qualityCell(kQualCalM, 30)].observations = 500;
  counts.write(dir.file("t.table"));
  const std::string text = testutil::readFile(dir.file("t.table"));
  // A nan in the reported column would also make the file unreadable, since the reader refuses it.
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
  EXPECT_EQ(text.find("rgHigh"), std::string::npos);
  EXPECT_NE(text.find("rgPlain\tM\t"), std::string::npos);
  QualCalTable t(dir.file("t.table"), 0);
  t.load();
  EXPECT_EQ(t.findReadGroup("rgHigh"), -1);
  EXPECT_GE(t.findReadGroup("rgPlain"), 0);
}

TEST(QualCalTableFile, MaxErrorDiagnostic) {
  testutil::TempDir dir;
  QualCalCounts counts(0);
  QualCalCell* cells = counts.allocateCells(counts.addReadGroup("rgA"));
  cells[counts.qualityCell(kQualCalM, 30)].observations = 1000;
  // Errors are stored as integers scaled by 2^24. 37.75 is exact in that form, 633339904, so the
  // printed value has no rounding in it.
  cells[counts.qualityCell(kQualCalM, 30)].errors = static_cast<int64_t>(37.75 * kQualCalErrorScale);
  // Totals are cells of their own, so the test has to keep them in step with the quality cells.
  cells[counts.totalCell(kQualCalM)].observations = 1000;
  cells[counts.totalCell(kQualCalM)].errors = static_cast<int64_t>(37.75 * kQualCalErrorScale);
  // The variable belongs to the whole process. It must be set before write() and is removed right
  // after, so that the extra line does not reach other tests.
  setenv("QualCal_print_max_error", "", 1);
  testing::internal::CaptureStderr();
  counts.write(dir.file("t.table"));
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("QualCal_print_max_error");
  // The maximum is cut to its whole part, 37, which needs 6 bits because it lies between 32 and
  // 63.
  EXPECT_EQ(err, "maxError = 37, 6 bits\n");
  const std::string text = testutil::readFile(dir.file("t.table"));
  EXPECT_NE(text.find("\nrgA\tM\t"), std::string::npos);
  // With all observations at quality 30, the reported quality of the total is exactly 30.
  EXPECT_NE(text.find("\t30.0000\t1000\t37.75\n"), std::string::npos) << "EstimatedQReported of one quality";
  EXPECT_NE(text.find("\nrgA\t30\tM\t"), std::string::npos);
}

}  // namespace
