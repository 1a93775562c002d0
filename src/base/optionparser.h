// Option tables and their getopt_long wrapper: one static table per component declares its
// options, drives parsing and documents them in the usage text.
#pragma once

#include <getopt.h>

#include <cstdio>
#include <string>
#include <vector>

// What an option's value may be. A parser with an owner refuses any other value itself, so that
// the range a row lists in the usage is the range the command line gets.
enum OptionValueKind : unsigned char {
  kOptText,    // any text; the component reads it, and two values are one only in the same words
  kOptInt,     // a whole decimal number within [lo, hi]
  kOptReal,    // a finite decimal number within [lo, hi]
  kOptChoice,  // one of the comma-separated words of `choices`, in any case
  kOptFile,    // a file name: any text but the empty one, which an unset variable leaves
};

// One row of an option table; a row with a null name ends the table.
struct OptionDesc {
  const char* name;   // long name without dashes
  int hasArg;         // 0 none, 1 required, 2 optional (getopt_long's values)
  int shortName;      // short letter, or 0 for a long-only option
  const char* help;   // help text, may hold "\n"; null keeps the option out of the usage
  // The value the component uses when the option is absent, as it would be written on the
  // command line; the usage prints it. Null when absence means "not used" (a file not read,
  // a name not set), when the value in absence follows other settings (the help text then says
  // how), and for flags, which are off unless given.
  const char* defaultValue = nullptr;
  OptionValueKind kind = kOptText;
  // Inclusive bounds of kOptInt and kOptReal values. A kOptInt value is compared with them as
  // an integer (9.2e18 admits 9200000000000000000, not one more); a bound at or past an end of
  // int64 is no bound. A kOptReal row that takes any number spans -DBL_MAX to DBL_MAX.
  double lo = 0, hi = 0;
  const char* choices = nullptr;  // kOptChoice: "a,b,c"
  // Each use adds a value (to a list, a set of files, a list of settings) rather than setting
  // the one value the option holds. Any other option that takes a value takes one: given again
  // with another value, the run would take the last and drop the first without a word, so the
  // parser refuses it.
  bool repeats = false;
  // A use whose value begins with this character adds to the value so far; a use without it
  // sets the whole value, so it is taken once and before any that add: given after another use
  // it would drop what that one gave.
  char addsWith = 0;
  // The row of another name that sets the same one value: the two together take one value.
  const char* sameAs = nullptr;
};

// `row` as an option whose every use adds a value: repeated({"input", 1, 'i', "Input file"}).
constexpr OptionDesc repeated(OptionDesc row) {
  row.repeats = true;
  return row;
}

// `row` as an option that names a file: fileName({"dbsnp", 1, 'd', "dbSNP file"}).
constexpr OptionDesc fileName(OptionDesc row) {
  row.kind = kOptFile;
  return row;
}

// `row` as an option whose uses that begin with `prefix` add to its value:
// addedWith('+', {"kmer_sizes", 1, 0, nullptr}) takes "10,25" once, then "+30" and "+40".
constexpr OptionDesc addedWith(char prefix, OptionDesc row) {
  row.addsWith = prefix;
  return row;
}

// `row` as another name of the option `other`, which sets the same value:
// aliasOf("trim_thresh", {"beta_thresh", 1, 0, nullptr}).
constexpr OptionDesc aliasOf(const char* other, OptionDesc row) {
  row.sameAs = other;
  return row;
}

class OptionParser {
 public:
  // Without an owner, getopt reports an unknown option or a missing value as getopt_long does
  // ('?', message on standard error) and checks no value. With one (the component's name),
  // getopt throws std::invalid_argument naming the owner and the option instead: "<owner>:
  // unknown option <word>", "<owner>: option <word> needs a value", "<owner>: option '--<abbr>'
  // is ambiguous; possibilities: '--<name>' ..." for an abbreviation of several long names,
  // "<owner>: invalid <option> <value> (must be ...)" for a value outside its row's kind,
  // "<owner>: <option> is given twice, as <A> and as <B>: it takes one value; give it once" for
  // an option that takes one value (OptionDesc::repeats unset) given again with another value
  // (for a row that adds with a prefix, a value without it given after any other: "...: a value
  // without + replaces the values before it; give it once, first, and add to it with +"; for
  // two names of one value, "<owner>: <option> and <other> set one value, given as <A> and as
  // <B>: give it once, by one of them"), "<owner>: <option> is given an empty file name ..." for
  // an empty value of a kOptFile row, and "<owner>: missing output file: the output name is
  // empty" when the first word after the options (an algorithm's output) is empty. Either way an
  // abbreviation that begins several long names is refused, never read as the first. The same
  // value given again is taken when it says the same: in the same words (all a text row has), by
  // value for a number or a choice, as another name of the same existing file for a file row; a
  // file name is never read as a number. So is a flag given again.
  explicit OptionParser(const OptionDesc* table, std::string owner = std::string());
  ~OptionParser();
  OptionParser(const OptionParser&) = delete;
  OptionParser& operator=(const OptionParser&) = delete;

  // getopt_long over the cached tables (built on first use, which also resets optind to 1).
  // Short options return their letter; long-only options return 0 with *longIndex set to the
  // row's position in options().
  int getopt(int argc, char** argv, int* longIndex);
  // Frees the caches; the next getopt rebuilds them.
  void resetCache();
  // From the next getopt on, a word that no option takes is returned where it stands, as 1 with
  // the word in optarg, instead of being moved after the options: a caller that takes no such
  // word can then name the option it follows. Words after "--" are still left from optind on.
  void returnWordsInOrder();
  // What getopt of a quiet parser returns for an option that takes one value given again with
  // another value (optarg holds the second; givenTwice() names the row).
  static constexpr int kGivenTwice = -2;
  // What getopt of a quiet parser returns for an empty value of a kOptFile row.
  static constexpr int kEmptyFileName = -3;
  // For a parser without an owner: from the next getopt on, getopt_long prints nothing, and an
  // unknown option returns '?', an option without its value ':', an option given twice
  // kGivenTwice, and an empty file name kEmptyFileName, for the caller to word with refusal().
  void quietRefusals();
  // What the word that getopt just stopped at is, as a parser with an owner throws it after
  // "<owner>: ": "unknown option <word>" (with the fix where one is known), "option <word> needs
  // a value", "option '--<abbr>' is ambiguous; possibilities: ...", or for kGivenTwice
  // "<option> is given twice, as <A> and as <B>: it takes one value; give it once" (or its forms
  // for a row that adds with a prefix and for two names of one value). `code` is what getopt
  // returned.
  std::string refusal(int argc, char** argv, int code) const;
  // After getopt returned kGivenTwice: the row given twice (or the other name of its value), and
  // the value given before, which the second would drop.
  const OptionDesc* givenTwice() const { return twiceRow_; }
  const std::string& firstValue() const { return twiceFirst_; }
  void printUsage(FILE* out, const char* title) const;

  const std::vector<OptionDesc>& options() const { return options_; }
  // The row that getopt's result `c` (with its `longIndex`) stands for; null for none.
  const OptionDesc* rowOf(int c, int longIndex) const;
  const std::string& shortOptions() const { return shortOptions_; }

  // What a row's value may be, as the usage and the refusal word it ("an integer of at least
  // 1", "one of variant, confident, all, gvcf"); empty for free text. With the `refused` value,
  // an end of the type's range that the value passes is named too ("from 0 to 3.40282e+38").
  static std::string allowedText(const OptionDesc& row, const char* refused = nullptr);
  // Whether `value` is one the row allows.
  static bool allows(const OptionDesc& row, const char* value);

  // The driver's own table: an algorithm's unknown option that is one of the driver's is then
  // refused with the hint that driver options go before --algo.
  static void setDriverOptions(const OptionParser* driver);

 private:
  void buildCache();
  [[noreturn]] void refuseWord(int argc, char** argv, int code) const;
  // Whether `row`, given `value` now, would drop a value given before; notes what it gave.
  bool takesAnother(const OptionDesc& row, const char* value);

  std::vector<OptionDesc> options_;
  std::string owner_;
  bool wordsInOrder_ = false;
  bool quiet_ = false;
  std::string shortOptions_;
  struct option* longOptions_ = nullptr;
  // Per row, the row that holds its value (itself, or the one it is another name of); per such
  // row, in the argument vector being walked, the value given (the first; the last for a row
  // that adds with a prefix), the row that gave it, and whether it was given.
  std::vector<size_t> valueRow_;
  std::vector<std::string> values_;
  std::vector<size_t> givenBy_;
  std::vector<bool> given_;
  // The last kGivenTwice: the row given again with its value, and the row and value before.
  const OptionDesc* twiceRow_ = nullptr;
  const OptionDesc* emptyRow_ = nullptr;  // the last kEmptyFileName
  const OptionDesc* twiceFirstRow_ = nullptr;
  std::string twiceFirst_, twiceValue_;
};
