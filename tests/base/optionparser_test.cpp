// The option parser: short and long forms, long-only rows, caching, the usage layout, and the
// values a row allows, refused by the parser that lists them.
#include "base/optionparser.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// getopt_long wants mutable argv strings.
struct Args {
  explicit Args(std::vector<std::string> words) : store(std::move(words)) {
    for (auto& w : store) ptrs.push_back(w.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(store.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> store;
  std::vector<char*> ptrs;
};

std::string usageOf(const OptionParser& p, const char* title) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  p.printUsage(f, title);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

const OptionDesc kTable[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"verbose", 0, 'v', "Line one\nline two"},
    {"sixteen_chars_xx", 1, 0, "On the next line"},
    {"fifteen_chars_x", 0, 0, "Same line\n"},
    {"hidden", 1, 0, nullptr},
    {"level", 2, 'l', "Optional argument"},
    {"a_very_long_short_form", 0, 'z', "Long with short"},
    {nullptr, 0, 0, nullptr},
    {"after_end", 0, 'x', "never seen"},
};

TEST(OptionParser, UsageLayoutPutsHelpInColumn25) {
  OptionParser p(kTable);
  EXPECT_EQ(usageOf(p, "Title"),
            "Title\n"
            "  -r, --reference       Reference file (FASTA)\n"
            "  -v, --verbose         Line one\n"
            "                        line two\n"
            "      --sixteen_chars_xx\n"
            "                        On the next line\n"
            "      --fifteen_chars_x Same line\n"
            "                        \n"
            "  -l, --level           Optional argument\n"
            "  -z, --a_very_long_short_form\n"
            "                        Long with short\n");
  EXPECT_EQ(usageOf(p, nullptr).rfind("  -r, --reference", 0), 0u);
}

TEST(OptionParser, ShortAndLongFormsAndLongOnlyRows) {
  OptionParser p(kTable);
  Args a({"prog", "--reference", "ref.fa", "-r", "other.fa", "--hidden=x", "-l", "-lfoo", "--verbose", "rest"});
  int idx = -1;
  std::vector<std::string> seen;
  int c;
  while ((c = p.getopt(a.argc(), a.argv(), &idx)) != -1) {
    if (c == 0) seen.push_back(std::string("long:") + p.options()[idx].name + "=" + optarg);
    else seen.push_back(std::string(1, static_cast<char>(c)) + "=" + (optarg ? optarg : "-"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"r=ref.fa", "r=other.fa", "long:hidden=x", "l=-", "l=foo", "v=-"}));
  EXPECT_EQ(p.shortOptions(), "r:vl::z");
  ASSERT_LT(optind, a.argc());
  EXPECT_STREQ(a.argv()[optind], "rest");
}

TEST(OptionParser, EmptyTableRefusesEveryOption) {
  const OptionDesc empty[] = {{nullptr, 0, 0, nullptr}};
  OptionParser p(empty);
  EXPECT_TRUE(p.options().empty());
  int idx = 0;
  Args plain({"prog", "word"});
  EXPECT_EQ(p.getopt(plain.argc(), plain.argv(), &idx), -1);
  p.resetCache();
  opterr = 0;
  Args opt({"prog", "-x"});
  EXPECT_EQ(p.getopt(opt.argc(), opt.argv(), &idx), '?');
  opterr = 1;
}

TEST(OptionParser, ResetCacheRestartsAtTheFirstArgument) {
  OptionParser p(kTable);
  Args a({"prog", "-v", "-r", "x"});
  int idx = 0;
  EXPECT_EQ(p.getopt(a.argc(), a.argv(), &idx), 'v');
  p.resetCache();
  EXPECT_EQ(p.shortOptions(), "");
  Args b({"prog", "-r", "y"});
  EXPECT_EQ(p.getopt(b.argc(), b.argv(), &idx), 'r');
  EXPECT_STREQ(optarg, "y");
  EXPECT_EQ(p.getopt(b.argc(), b.argv(), &idx), -1);
}

const OptionDesc kTyped[] = {
    {"count", 1, 'n', "A count", "3", kOptInt, 1, INT32_MAX},
    {"fraction", 1, 0, "A fraction", nullptr, kOptReal, 0, 1},
    {"conf", 1, 0, "A confidence", "30", kOptReal, 0, FLT_MAX},
    {"mode", 1, 0, "A mode", "slow", kOptChoice, 0, 0, "fast,slow"},
    {"text", 1, 0, "Any text", "a,b"},
    {"flag", 0, 'f', "A switch"},
    repeated({"each", 1, 'e', nullptr}),
    {"weight", 1, 0, nullptr, "0.5"},
    addedWith('+', {"sizes", 1, 0, nullptr}),
    aliasOf("fraction", {"share", 1, 's', nullptr}),
    fileName({"path", 1, 'P', nullptr}),
    repeated(fileName({"paths", 1, 0, nullptr})),
    {nullptr, 0, 0, nullptr},
};

// Runs `words` through a parser owned by "Algo" and returns what it refused with (empty when
// every option was taken).
std::string refusal(std::vector<std::string> words) {
  OptionParser p(kTyped, "Algo");
  words.insert(words.begin(), "prog");
  Args a(words);
  int idx = 0;
  try {
    while (p.getopt(a.argc(), a.argv(), &idx) != -1) {
    }
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// Each case's words through a parser owned by "Algo", held against the refusal it must give.
struct RefusalCase {
  std::vector<std::string> words;
  std::string refusal;
};
void expectRefusals(const std::vector<RefusalCase>& cases) {
  for (const RefusalCase& c : cases) {
    std::string words;
    for (const std::string& w : c.words) words += " " + w;
    EXPECT_EQ(refusal(c.words), c.refusal) << words;
  }
}

TEST(OptionParser, OwnedParserRefusesWhatTheRowDoesNotAllow) {
  const struct {
    std::vector<std::string> words;
    std::string refusal;
  } cases[] = {
      {{"--count", "3", "--fraction", "0", "--conf", "1e30"}, ""},
      {{"-n", "2147483647", "--fraction=1"}, ""},
      {{"--mode", "SLOW", "--text", "-5", "-f", "out"}, ""},
      {{"--count", "0"}, "Algo: invalid count 0 (must be an integer of at least 1)"},
      {{"-n", "2x"}, "Algo: invalid count 2x (must be an integer of at least 1)"},
      // A number past the end of the type's range, which the usage does not print, names it.
      {{"--count", "2147483648"}, "Algo: invalid count 2147483648 (must be an integer from 1 to 2147483647)"},
      {{"--conf", "1e300"}, "Algo: invalid conf 1e300 (must be a number from 0 to 3.40282e+38)"},
      {{"--fraction", "1.5"}, "Algo: invalid fraction 1.5 (must be a number from 0 to 1)"},
      {{"--fraction", "nan"}, "Algo: invalid fraction nan (must be a number from 0 to 1)"},
      {{"--conf", "-5"}, "Algo: invalid conf -5 (must be a number of at least 0)"},
      {{"--mode", "fastest"}, "Algo: invalid mode fastest (must be one of fast, slow)"},
      {{"--mode", "fast,slow"}, "Algo: invalid mode fast,slow (must be one of fast, slow)"},
      {{"--bogus"}, "Algo: unknown option --bogus"},
      {{"--bogus=1"}, "Algo: unknown option --bogus=1"},
      {{"-x"}, "Algo: unknown option -x"},
      {{"-fx"}, "Algo: unknown option -x"},
      // A file name that begins with '-' is a group of letters to getopt_long: the fix is said.
      {{"-out.bam"}, "Algo: unknown option -o (-out.bam is read as options; a file name that begins with '-' is "
                     "written ./-out.bam)"},
      {{"-fo/x"}, "Algo: unknown option -o (-fo/x is read as options; a file name that begins with '-' is written "
                  "./-fo/x)"},
      {{"-f.", "x"}, "Algo: unknown option -. (-f. is read as options; a file name that begins with '-' is written "
                     "./-f.)"},
      {{"--count"}, "Algo: option --count needs a value"},
      {{"-n"}, "Algo: option -n needs a value"},
      // An abbreviation is taken only when it begins one long name.
      {{"--cou", "4", "--fr", "0.5", "--m", "fast", "--fl"}, ""},
      {{"--co", "4"}, "Algo: option '--co' is ambiguous; possibilities: '--count' '--conf'"},
      {{"--co=4"}, "Algo: option '--co' is ambiguous; possibilities: '--count' '--conf'"},
      {{"--f"}, "Algo: option '--f' is ambiguous; possibilities: '--fraction' '--flag'"},
      {{"--flag=1"}, "Algo: unknown option --flag=1"},
      {{"--count=5", "-fx"}, "Algo: unknown option -x"},
      // The output word, left empty by an unset shell variable, is a missing one; an empty
      // option value is the option's to judge.
      {{"--count", "3", ""}, "Algo: missing output file: the output name is empty"},
      {{"", "out"}, "Algo: missing output file: the output name is empty"},
      {{"--text", "", "out"}, ""},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const std::string& w : c.words) words += " " + w;
    EXPECT_EQ(refusal(c.words), c.refusal) << words;
  }
}

// An option that takes one value, given again with another, is refused naming both: the run would
// take the last. So are two names of one value given two values, and a value that replaces the
// values before it. The same words, the same number or choice in other words, a flag again, and
// an option whose every use adds a value are taken.
TEST(OptionParser, OneValueGivenTwiceWithTwoValuesIsRefused) {
  const std::string twice = " is given twice, as ";
  const std::string fix = ": it takes one value; give it once";
  const std::string replaces =
      ": a value without + replaces the values before it; give it once, first, and add to it with +";
  const std::string byOne = ": give it once, by one of them";
  const std::vector<RefusalCase> cases = {
      {{"--count", "3", "-n", "4"}, "Algo: -n (--count)" + twice + "3 and as 4" + fix},
      {{"--count", "3", "--count", "3", "--count=5"}, "Algo: -n (--count)" + twice + "3 and as 5" + fix},
      {{"--fraction", "0.5", "--fr", "0.25"}, "Algo: --fraction" + twice + "0.5 and as 0.25" + fix},
      {{"--mode", "fast", "--mode", "slow"}, "Algo: --mode" + twice + "fast and as slow" + fix},
      {{"--text", "a", "--text", "b", "out"}, "Algo: --text" + twice + "a and as b" + fix},
      {{"--weight", "0.5", "--weight", "0.6"}, "Algo: --weight" + twice + "0.5 and as 0.6" + fix},
      // The value is judged first.
      {{"--count", "3", "--count", "0"}, "Algo: invalid count 0 (must be an integer of at least 1)"},
      // The same value.
      {{"--count", "3", "-n", "+3", "--count=03"}, ""},
      {{"--fraction", "0.5", "--fraction", ".5", "--conf", "30", "--conf", "3e1"}, ""},
      {{"--mode", "fast", "--mode", "FAST"}, ""},
      {{"--text", "a", "--text", "a"}, ""},
      // Text is only its words: 07 and 7 are two sample names, whatever the default looks like.
      {{"--text", "7", "--text", "07"}, "Algo: --text" + twice + "7 and as 07" + fix},
      {{"--text", "/", "--text", "/."}, "Algo: --text" + twice + "/ and as /." + fix},
      {{"--weight", "0.5", "--weight", ".50"}, "Algo: --weight" + twice + "0.5 and as .50" + fix},
      // Flags, and options whose every use adds a value.
      {{"-f", "--flag", "-f"}, ""},
      {{"--each", "a", "-e", "b", "--each", "a"}, ""},
      // A value without the prefix sets the whole value: once, before those that add.
      {{"--sizes", "1,2", "--sizes", "+3", "--sizes", "+3", "--sizes", "+4"}, ""},
      {{"--sizes", "+3", "--sizes", "+4"}, ""},
      {{"--sizes", "1,2", "--sizes", "1,2", "--sizes", "+3"}, ""},
      {{"--sizes", "1,2", "--sizes", "3"}, "Algo: --sizes" + twice + "1,2 and as 3" + replaces},
      {{"--sizes", "+3", "--sizes", "1,2"}, "Algo: --sizes" + twice + "+3 and as 1,2" + replaces},
      {{"--sizes", "1,2", "--sizes", "+3", "--sizes", "1,2"}, "Algo: --sizes" + twice + "+3 and as 1,2" + replaces},
      {{"--sizes", "3", "--sizes", "+3", "--sizes", "3"}, "Algo: --sizes" + twice + "+3 and as 3" + replaces},
      // Two names of one value: either, or both with the same value, but not two values.
      {{"--share", "0.5", "-s", ".5", "--fraction", "0.50"}, ""},
      {{"--fraction", "0.5", "--share", "0.25"},
       "Algo: --fraction and -s (--share) set one value, given as 0.5 and as 0.25" + byOne},
      {{"-s", "1", "--fraction", "0"}, "Algo: -s (--share) and --fraction set one value, given as 1 and as 0" + byOne},
      {{"--share", "1", "--share", "0"}, "Algo: -s (--share)" + twice + "1 and as 0" + fix},
      // A file name is compared as a file, never as a number: 01 and 1 are two files.
      {{"--path", "01", "-P", "1"}, "Algo: -P (--path)" + twice + "01 and as 1" + fix},
      {{"--path", "1", "--path", "1.0"}, "Algo: -P (--path)" + twice + "1 and as 1.0" + fix},
      {{"--path", "a.txt", "--path", "b.txt"}, "Algo: -P (--path)" + twice + "a.txt and as b.txt" + fix},
      {{"--path", "/", "--path", "/."}, ""},  // two names of one directory
      {{"--path", "7", "--path", "7"}, ""},
  };
  expectRefusals(cases);
  // A quiet parser returns it for its caller to word; a plain one takes both.
  OptionParser quiet(kTyped);
  quiet.quietRefusals();
  Args a({"prog", "-n", "3", "--count", "4"});
  int idx = 0;
  EXPECT_EQ(quiet.getopt(a.argc(), a.argv(), &idx), 'n');
  EXPECT_EQ(quiet.getopt(a.argc(), a.argv(), &idx), OptionParser::kGivenTwice);
  ASSERT_NE(quiet.givenTwice(), nullptr);
  EXPECT_STREQ(quiet.givenTwice()->name, "count");
  EXPECT_EQ(quiet.firstValue(), "3");
  EXPECT_EQ(quiet.refusal(a.argc(), a.argv(), OptionParser::kGivenTwice), "-n (--count)" + twice + "3 and as 4" + fix);
  OptionParser plain(kTyped);
  Args b({"prog", "-n", "3", "--count", "4"});
  EXPECT_EQ(plain.getopt(b.argc(), b.argv(), &idx), 'n');
  EXPECT_EQ(plain.getopt(b.argc(), b.argv(), &idx), 'n');
  EXPECT_STREQ(optarg, "4");
}

// An empty file name, as an unset variable leaves it, is refused by every row that names a file,
// given once or again, in either form: taken for the option left out it would change what the
// run does. An empty text value is the component's to judge.
TEST(OptionParser, AnEmptyFileNameIsRefusedNamingTheOption) {
  const std::string empty = " is given an empty file name (an unset variable?): name the file, or leave ";
  expectRefusals({
      {{"--path", ""}, "Algo: -P (--path)" + empty + "-P (--path) out"},
      {{"-P", ""}, "Algo: -P (--path)" + empty + "-P (--path) out"},
      {{"--path="}, "Algo: -P (--path)" + empty + "-P (--path) out"},
      {{"--paths", "a", "--paths", ""}, "Algo: --paths" + empty + "--paths out"},
      {{"--path", "a", "--path", ""}, "Algo: -P (--path)" + empty + "-P (--path) out"},
      {{"--text", ""}, ""},
      {{"--each", ""}, ""},
  });
  OptionParser quiet(kTyped);
  quiet.quietRefusals();
  Args a({"prog", "-n", "3", "--paths", ""});
  int idx = 0;
  EXPECT_EQ(quiet.getopt(a.argc(), a.argv(), &idx), 'n');
  EXPECT_EQ(quiet.getopt(a.argc(), a.argv(), &idx), OptionParser::kEmptyFileName);
  EXPECT_EQ(quiet.refusal(a.argc(), a.argv(), OptionParser::kEmptyFileName), "--paths" + empty + "--paths out");
}

// An integer is held against its row's bounds as an integer, never through its nearest double:
// 9200000000000000001 is past a bound of 9.2e18, and the ends of int64 are exact.
TEST(OptionParser, IntegerBoundsAreComparedAsIntegers) {
  const OptionDesc table[] = {
      {"count", 1, 0, "x", nullptr, kOptInt, 0, 9.2e18},
      {"seed", 1, 0, "x", nullptr, kOptInt, -9223372036854775808.0, 9223372036854775807.0},
      {"small", 1, 0, "x", nullptr, kOptInt, -5, 5.5},
      {nullptr, 0, 0, nullptr},
  };
  const std::string count = "(must be an integer from 0 to 9200000000000000000)";
  const struct {
    const char* option;
    const char* value;
    std::string refused;  // the parenthesis of the refusal; empty when taken
  } cases[] = {
      {"count", "0", ""},
      {"count", "9200000000000000000", ""},
      {"count", "9199999999999999999", ""},
      {"count", "9200000000000000001", count},
      {"count", "9200000000000000512", count},
      {"count", "9200000000000000513", count},
      {"count", "9223372036854775807", count},
      {"count", "9223372036854775808", count},
      {"count", "-1", "(must be an integer of at least 0)"},
      {"seed", "9223372036854775807", ""},
      {"seed", "-9223372036854775808", ""},
      {"seed", "9223372036854775808", "(must be an integer of at most 9223372036854775807)"},
      {"seed", "18446744073709551616", "(must be an integer of at most 9223372036854775807)"},
      {"seed", "-9223372036854775809", "(must be an integer of at least -9223372036854775808)"},
      {"small", "5", ""},
      {"small", "-5", ""},
      {"small", "6", "(must be an integer from -5 to 5)"},
      {"small", "-6", "(must be an integer from -5 to 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.value);
    const OptionDesc* row = table;
    while (std::string(row->name) != c.option) ++row;
    EXPECT_EQ(OptionParser::allows(*row, c.value), c.refused.empty());
    OptionParser p(table, "Algo");
    Args a({"prog", std::string("--") + c.option, c.value});
    int idx = 0;
    try {
      while (p.getopt(a.argc(), a.argv(), &idx) != -1) {
      }
      EXPECT_EQ(c.refused, "");
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "Algo: invalid " + std::string(c.option) + " " + c.value + " " + c.refused);
    }
  }
}

// Long-only rows with the same kind of value are still told apart: an abbreviation of two of
// them is refused, never read as the first.
TEST(OptionParser, AbbreviationOfSeveralLongOnlyRowsIsAmbiguous) {
  const OptionDesc table[] = {
      {"emit_conf", 1, 0, "x"},
      {"emit_mode", 1, 0, "x"},
      {"call_conf", 1, 'c', "x"},
      {nullptr, 0, 0, nullptr},
  };
  OptionParser owned(table, "Algo");
  Args a({"prog", "--emit", "10"});
  int idx = 0;
  try {
    owned.getopt(a.argc(), a.argv(), &idx);
    ADD_FAILURE() << "--emit was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Algo: option '--emit' is ambiguous; possibilities: '--emit_conf' '--emit_mode'");
  }
  OptionParser plain(table);
  opterr = 0;
  Args b({"prog", "--emit_m", "all", "--emit", "10"});
  EXPECT_EQ(plain.getopt(b.argc(), b.argv(), &idx), 0);
  EXPECT_EQ(idx, 1);
  EXPECT_STREQ(optarg, "all");
  EXPECT_EQ(plain.getopt(b.argc(), b.argv(), &idx), '?');
  opterr = 1;
}

TEST(OptionParser, WordsInOrderComeBackWhereTheyStand) {
  OptionParser p(kTable);
  p.returnWordsInOrder();
  Args a({"prog", "-r", "a.fa", "b.fa", "--verbose", "c", "--", "d"});
  int idx = 0, c;
  std::vector<std::string> seen;
  while ((c = p.getopt(a.argc(), a.argv(), &idx)) != -1) {
    seen.push_back(std::string(1, c == 1 ? '_' : static_cast<char>(c)) + "=" + (optarg ? optarg : "-"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"r=a.fa", "_=b.fa", "v=-", "_=c"}));
  ASSERT_EQ(optind, a.argc() - 1);
  EXPECT_STREQ(a.argv()[optind], "d");
}

// The values a row allows and its default share one closing line; a row with neither has none.
// A bound at the end of the value's type is listed too: a value past it is refused.
TEST(OptionParser, UsageListsWhatEachRowAllowsAndItsDefault) {
  OptionParser p(kTyped);
  EXPECT_EQ(usageOf(p, nullptr),
            "  -n, --count           A count\n"
            "                        [an integer from 1 to 2147483647; default: 3]\n"
            "      --fraction        A fraction\n"
            "                        [a number from 0 to 1]\n"
            "      --conf            A confidence\n"
            "                        [a number from 0 to 3.40282e+38; default: 30]\n"
            "      --mode            A mode\n"
            "                        [one of fast, slow; default: slow]\n"
            "      --text            Any text\n"
            "                        [default: a,b]\n"
            "  -f, --flag            A switch\n");
}

}  // namespace
