#include "base/optionparser.h"

#include <strings.h>
#include <sys/stat.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/strictparse.h"

namespace {
constexpr int kHelpColumn = 24;
// What getopt_long returns for a long-only row, this plus the row's position (see buildCache);
// above every short letter.
constexpr int kLongOnlyBase = 0x100;

const OptionParser* driverOptions = nullptr;

// Whether `word` (as written on the command line: "-t", "--interval", "--interval=x") names a
// row of `parser`.
bool namesRow(const OptionParser& parser, const std::string& word) {
  for (const OptionDesc& row : parser.options()) {
    if (word.size() == 2 && word[0] == '-' && word[1] == row.shortName && row.shortName) return true;
    if (word.compare(0, 2, "--") != 0) continue;
    const std::string name = word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
    if (name == row.name) return true;
  }
  return false;
}

// The word of short options that holds `letter`, when it looks like a file name (a '.' or a
// '/' in it, "-out.bam"); null otherwise. getopt_long leaves optind at such a word while it is
// inside it, and past it once its last letter was taken.
const char* fileNameOfLetters(int argc, char** argv, char letter) {
  for (int at : {optind, optind - 1}) {
    if (at < 1 || at >= argc) continue;
    const char* word = argv[at];
    if (word[0] != '-' || word[1] == '-' || !strchr(word + 1, letter)) continue;
    if (strpbrk(word, "./")) return word;
  }
  return nullptr;
}

// Whether two values of one row say the same: the same words, a number or a choice by its value,
// or two names of one existing file. Text is only words: "01" and "1" are two sample names.
bool sameValue(const OptionDesc& row, const std::string& a, const std::string& b) {
  if (a == b) return true;
  double x = 0, y = 0;
  int64_t m = 0, n = 0;
  switch (row.kind) {
    case kOptChoice: return strcasecmp(a.c_str(), b.c_str()) == 0;
    case kOptInt: return strictparse::parse_int64(a, m) && strictparse::parse_int64(b, n) && m == n;
    case kOptReal: return strictparse::parse_real(a, x) && strictparse::parse_real(b, y) && x == y;
    case kOptText: return false;
    case kOptFile: {
      // "01" and "1" are two files.
      struct stat sa, sb;
      return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
  }
  return false;
}

}  // namespace

OptionParser::OptionParser(const OptionDesc* table, std::string owner) : owner_(std::move(owner)) {
  for (const OptionDesc* row = table; row && row->name; ++row) options_.push_back(*row);
}

OptionParser::~OptionParser() { resetCache(); }

void OptionParser::setDriverOptions(const OptionParser* driver) { driverOptions = driver; }

void OptionParser::returnWordsInOrder() {
  wordsInOrder_ = true;
  resetCache();
}

void OptionParser::resetCache() {
  delete[] longOptions_;
  longOptions_ = nullptr;
  shortOptions_.clear();
}

void OptionParser::buildCache() {
  shortOptions_.clear();
  // A leading '-' makes getopt_long return the words no option takes in place; it reads that
  // character before the ':'.
  if (wordsInOrder_) shortOptions_ += '-';
  // A leading ':' makes getopt_long tell a missing value (':') from an unknown option ('?').
  if (!owner_.empty() || quiet_) shortOptions_ += ':';
  for (const OptionDesc& row : options_) {
    if (row.shortName == 0) continue;
    shortOptions_ += static_cast<char>(row.shortName);
    if (row.hasArg == 1) shortOptions_ += ':';
    if (row.hasArg == 2) shortOptions_ += "::";
  }
  delete[] longOptions_;
  longOptions_ = new struct option[options_.size() + 1];
  // Every row returns a value of its own: getopt_long takes an abbreviation that begins several
  // long names for the first of them, without a word, when those rows return the same value (as
  // every long-only row would with 0), and refuses it as ambiguous only when they differ.
  for (size_t i = 0; i < options_.size(); ++i) {
    const OptionDesc& row = options_[i];
    const int value = row.shortName ? row.shortName : kLongOnlyBase + static_cast<int>(i);
    longOptions_[i] = {row.name, row.hasArg, nullptr, value};
  }
  longOptions_[options_.size()] = {nullptr, 0, nullptr, 0};
  // Another name of one value keeps its value in the row it names.
  valueRow_.assign(options_.size(), 0);
  for (size_t i = 0; i < options_.size(); ++i) {
    valueRow_[i] = i;
    for (size_t j = 0; options_[i].sameAs && j < options_.size(); ++j) {
      if (strcmp(options_[j].name, options_[i].sameAs) == 0) valueRow_[i] = j;
    }
  }
  values_.assign(options_.size(), std::string());
  givenBy_.assign(options_.size(), 0);
  given_.assign(options_.size(), false);
  twiceRow_ = twiceFirstRow_ = nullptr;
  // A fresh cache means a fresh argument vector; later calls keep walking the same one. 0
  // rather than 1 makes getopt_long also drop what it kept of the last vector (a group of short
  // options cut short by a refused one), and then start at the first argument.
  optind = 0;
}

const OptionDesc* OptionParser::rowOf(int c, int longIndex) const {
  if (c == 0) return &options_[longIndex];
  for (const OptionDesc& row : options_) {
    if (row.shortName == c) return &row;
  }
  return nullptr;
}

void OptionParser::quietRefusals() {
  quiet_ = true;
  resetCache();
}

void OptionParser::refuseWord(int argc, char** argv, int code) const {
  throw std::invalid_argument(owner_ + ": " + refusal(argc, argv, code));
}

bool OptionParser::takesAnother(const OptionDesc& row, const char* value) {
  const size_t self = static_cast<size_t>(&row - options_.data());
  const size_t at = valueRow_[self];
  if (!given_[at]) {
    given_[at] = true;
    values_[at] = value;
    givenBy_[at] = self;
    return false;
  }
  bool same;
  if (row.addsWith) {
    // A value that adds drops nothing; one that sets drops what came before unless that set
    // the very same.
    const std::string& before = values_[at];
    same = value[0] == row.addsWith || (before[0] != row.addsWith && sameValue(row, before, value));
  } else {
    same = sameValue(options_[at], values_[at], value);
  }
  if (same) {
    if (row.addsWith) values_[at] = value;
    return false;
  }
  twiceRow_ = &row;
  twiceFirstRow_ = &options_[givenBy_[at]];
  twiceFirst_ = values_[at];
  twiceValue_ = value;
  return true;
}

std::string OptionParser::refusal(int argc, char** argv, int code) const {
  const auto named = [](const OptionDesc& row) {
    return row.shortName ? std::string("-") + static_cast<char>(row.shortName) + " (--" + row.name + ")"
                         : std::string("--") + row.name;
  };
  if (code == kEmptyFileName) {
    // Left out, the option would change what the run does (a full discovery for want of given
    // sites, no metrics): an empty name is refused, never taken for the option's absence.
    return named(*emptyRow_) + " is given an empty file name (an unset variable?): name the file, or leave " +
           named(*emptyRow_) + " out";
  }
  if (code == kGivenTwice) {
    const OptionDesc& row = *twiceRow_;
    if (twiceFirstRow_ != twiceRow_) {
      return named(*twiceFirstRow_) + " and " + named(row) + " set one value, given as " + twiceFirst_ + " and as " +
             twiceValue_ + ": give it once, by one of them";
    }
    if (row.addsWith) {
      const std::string prefix(1, row.addsWith);
      return named(row) + " is given twice, as " + twiceFirst_ + " and as " + twiceValue_ + ": a value without " +
             prefix + " replaces the values before it; give it once, first, and add to it with " + prefix;
    }
    return named(row) + " is given twice, as " + twiceFirst_ + " and as " + twiceValue_ +
           ": it takes one value; give it once";
  }
  const bool missingValue = code == ':';
  // getopt_long leaves the word it stopped at just before optind, or the letter of a short
  // option in optopt (a letter inside a group such as "-xq" has no word of its own).
  // A long-only row's value there is no letter, and a flag given a value in its long form
  // ("--flag=1") leaves its letter there but has a word of its own.
  std::string word;
  const bool letter = optopt > 0 && optopt < kLongOnlyBase;
  bool longWord = optind >= 1 && optind <= argc && strncmp(argv[optind - 1], "--", 2) == 0;
  if (longWord && letter && !missingValue) {
    // Else the letter is one of a group ("--count=5 -xq") and the word before it is another's.
    const char* name = argv[optind - 1] + 2;
    const char* equals = strchr(name, '=');
    const OptionDesc* row = rowOf(optopt, 0);
    longWord = equals && row && strncmp(row->name, name, static_cast<size_t>(equals - name)) == 0;
  }
  if (letter && !longWord) {
    word = std::string("-") + static_cast<char>(optopt);
  } else if (optind >= 1 && optind <= argc) {
    word = argv[optind - 1];
  }
  if (missingValue) return "option " + word + " needs a value";
  // optopt stays 0 for a long name that getopt_long could not find, or found several times.
  if (optopt == 0 && word.compare(0, 2, "--") == 0) {
    // Worded as getopt_long words it for the driver's own options.
    const size_t equals = word.find('=');
    const std::string abbreviation = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    std::string possibilities;
    int count = 0;
    for (const OptionDesc& row : options_) {
      if (strncmp(row.name, abbreviation.c_str(), abbreviation.size()) != 0) continue;
      possibilities += std::string(" '--") + row.name + "'";
      ++count;
    }
    if (count > 1) return "option '--" + abbreviation + "' is ambiguous; possibilities:" + possibilities;
  }
  std::string msg = "unknown option " + word;
  if (driverOptions && namesRow(*driverOptions, word)) {
    msg += " (driver options go before --algo)";
  } else if (const char* name = letter && !longWord ? fileNameOfLetters(argc, argv, static_cast<char>(optopt)) : nullptr) {
    // A file name that begins with '-' is a group of short options to getopt_long.
    msg += std::string(" (") + name + " is read as options; a file name that begins with '-' is written ./" + name + ")";
  }
  return msg;
}

int OptionParser::getopt(int argc, char** argv, int* longIndex) {
  if (!longOptions_) buildCache();
  if (owner_.empty()) {
    const int keepOpterr = opterr;
    if (quiet_) opterr = 0;
    optopt = 0;
    int c = getopt_long(argc, argv, shortOptions_.c_str(), longOptions_, longIndex);
    opterr = keepOpterr;
    if (c >= kLongOnlyBase) c = 0;
    // A quiet parser's caller words every refusal; a plain one checks no value.
    const OptionDesc* row = quiet_ && c != -1 && optarg ? rowOf(c, *longIndex) : nullptr;
    if (row && row->kind == kOptFile && !*optarg) {
      emptyRow_ = row;
      return kEmptyFileName;
    }
    if (row && !row->repeats && takesAnother(*row, optarg)) return kGivenTwice;
    return c;
  }
  const int keepOpterr = opterr;
  opterr = 0;
  optopt = 0;
  int c = getopt_long(argc, argv, shortOptions_.c_str(), longOptions_, longIndex);
  if (c >= kLongOnlyBase) c = 0;
  opterr = keepOpterr;
  if (c == '?' || c == ':') refuseWord(argc, argv, c);
  // The first word after an algorithm's options is its output (or output prefix). Empty, as an
  // unset shell variable leaves it, it would name no file: files named after it would land in
  // the working directory as "_0", "_1", ..., or nothing would be written at all.
  if (c == -1 && !wordsInOrder_ && optind < argc && argv[optind][0] == '\0') {
    throw std::invalid_argument(owner_ + ": missing output file: the output name is empty");
  }
  if (c == -1 || !optarg) return c;
  const OptionDesc* row = rowOf(c, *longIndex);
  if (row && row->kind == kOptFile && !*optarg) {
    emptyRow_ = row;
    refuseWord(argc, argv, kEmptyFileName);
  }
  if (row && !allows(*row, optarg)) {
    throw std::invalid_argument(owner_ + ": invalid " + row->name + " " + optarg + " (must be " +
                                allowedText(*row, optarg) + ")");
  }
  if (row && !row->repeats && takesAnother(*row, optarg)) refuseWord(argc, argv, kGivenTwice);
  return c;
}

bool OptionParser::allows(const OptionDesc& row, const char* value) {
  switch (row.kind) {
    case kOptText: return true;
    case kOptFile: return *value != '\0';
    case kOptInt: {
      int64_t v = 0;
      return strictparse::parse_int64(value, v) && strictparse::integer_within(v, row.lo, row.hi);
    }
    case kOptReal: {
      double v = 0;
      return strictparse::parse_real(value, v) && v >= row.lo && v <= row.hi;
    }
    case kOptChoice: {
      const size_t len = strlen(value);
      for (const char* p = row.choices; p && *p;) {
        const char* comma = strchr(p, ',');
        const size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
        if (n == len && strncasecmp(p, value, n) == 0) return true;
        p = comma ? comma + 1 : p + n;
      }
      return false;
    }
  }
  return true;
}

std::string OptionParser::allowedText(const OptionDesc& row, const char* refused) {
  if (row.kind == kOptChoice) {
    std::string text = "one of ";
    for (const char* p = row.choices; p && *p; ++p) text += *p == ',' ? std::string(", ") : std::string(1, *p);
    return text;
  }
  if (row.kind != kOptInt && row.kind != kOptReal) return std::string();
  // The usage names both bounds, those at the ends of an int32 or a float too: getopt refuses a
  // value past them, so a range open on one side would promise values the run refuses. A
  // refusal names a bound at those ends only when the value passes it.
  const double inf = std::numeric_limits<double>::infinity();
  if (row.kind == kOptInt) {
    return refused ? strictparse::allowed_text(true, row.lo, row.hi, INT32_MIN, INT32_MAX, refused)
                   : strictparse::allowed_text(true, row.lo, row.hi, -inf, inf);
  }
  return refused ? strictparse::allowed_text(false, row.lo, row.hi, -FLT_MAX, FLT_MAX, refused)
                 : strictparse::allowed_text(false, row.lo, row.hi, -inf, inf);
}

void OptionParser::printUsage(FILE* out, const char* title) const {
  if (title) fprintf(out, "%s\n", title);
  for (const OptionDesc& row : options_) {
    if (!row.help) continue;
    int c;
    if (row.shortName) {
      c = fprintf(out, "  -%c, --%s", row.shortName, row.name);
      if (c > kHelpColumn - 1) {
        fputc('\n', out);
        c = 0;
      }
    } else {
      c = fprintf(out, "      --%s", row.name);
      if (c >= kHelpColumn) {
        fputc('\n', out);
        c = 0;
      }
    }
    // The values a row allows and its default close its text, on a line of their own.
    std::string closing = allowedText(row);
    if (row.defaultValue) closing += (closing.empty() ? "default: " : "; default: ") + std::string(row.defaultValue);
    const std::string text = closing.empty() ? std::string(row.help) : std::string(row.help) + "\n[" + closing + "]";
    const char* line = text.c_str();
    while (true) {
      for (; c < kHelpColumn; ++c) fputc(' ', out);
      const char* nl = strchr(line, '\n');
      size_t len = nl ? static_cast<size_t>(nl - line) : strlen(line);
      fwrite(line, 1, len, out);
      fputc('\n', out);
      if (!nl) break;
      line = nl + 1;
      c = 0;
    }
  }
}
