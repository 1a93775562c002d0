/*
 * Checks the text of options that several callers share, and brings option values to one normal
 * form for a part's record. The checking half finds an option by name in one of two constant range
 * tables and passes its bounds to strictparse. The other half parses a text, compares the result
 * with the value the run has when the option is left out, and returns nothing, a normal form, or
 * the text unchanged when it cannot be parsed. For k-mer sizes and feature-graph options it goes
 * through the same parsing function that reports whether the text is acceptable. No state is kept
 * between calls, so they can come in any order.
 */
#include "algo/vcall/calleroptions.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "algo/assembler/featuregraphsettings.h"
#include "algo/assembler/readthreadingassembler.h"
#include "base/strictparse.h"
#include "readdata/partrecord.h"

namespace {

// Both bounds are inclusive. An option must have a row in the table below before a caller can read
// it through these functions.
struct IntRange {
  const char* option;
  int32_t lo, hi;
};

// Qualities are single bytes in the reads; a threshold outside them selects nothing or all.
const IntRange kIntRanges[] = {
    {"min_base_qual", 0, 255},
    {"min_mapq", 0, 255},
    {"phasing", 0, 1},
    // A support below 1 would keep unsupported chains and haplotypes for ever.
    {"prune_factor", 1, INT32_MAX},
    {"phmm_chunk_size", 0, INT32_MAX},  // 0: the pair-HMM matrix is not split
    {"resample_depth", 0, INT32_MAX},
    {"resample_read_len", 1, INT32_MAX},
    {"max_alt_alleles", 0, INT32_MAX},  // 0: derived from the ploidy
    {"max_normal_alt_cnt", 0, INT32_MAX},
    {"max_normal_alt_qsum", 0, INT32_MAX},
    {"min_read_support", 0, INT32_MAX},
    {"max_isize", INT32_MIN, INT32_MAX},
    {"min_isize", INT32_MIN, INT32_MAX},
};

// Inclusive bounds again; the shared options missing here, such as the integer ones, are unknown
// to callerRealOption().
struct RealRange {
  const char* option;
  double lo, hi;
};

// Several of these settings are kept in single precision: no bound exceeds a float's range.
const RealRange kRealRanges[] = {
    // Phred-scaled confidences: below 0 no call could fall short of them.
    {"call_conf", 0, FLT_MAX},
    {"emit_conf", 0, FLT_MAX},
    {"min_init_tumor_lod", -FLT_MAX, FLT_MAX},
    {"min_tumor_lod", -FLT_MAX, FLT_MAX},
    {"min_normal_lod", -FLT_MAX, FLT_MAX},
    {"min_dbsnp_normal_lod", -FLT_MAX, FLT_MAX},
    {"max_normal_alt_frac", 0, 1},
    {"min_tumor_allele_frac", 0, 1},
};

const IntRange& intRange(std::string_view option) {
  for (const IntRange& r : kIntRanges) {
    if (option == r.option) return r;
  }
  // A missing row is a mistake in the calling code, not in the user's input, hence logic_error and
  // not invalid_argument.
  throw std::logic_error("no shared range for option " + std::string(option));
}

}  // namespace

int32_t callerIntOption(std::string_view caller, std::string_view option, const char* value) {
  const IntRange& r = intRange(option);
  return strictparse::option_integer<int32_t>(caller, option, value, r.lo, r.hi);
}

std::string callerIntRange(std::string_view option, const char* value) {
  const IntRange& r = intRange(option);
  return strictparse::allowed_text(true, r.lo, r.hi, INT32_MIN, INT32_MAX, value);
}

bool callerIntValue(std::string_view option, const char* value, int32_t& out) {
  const IntRange& r = intRange(option);
  // A null value is refused here before the parser sees it.
  return value != nullptr && strictparse::parse_integer<int32_t>(value, out, r.lo, r.hi);
}

double callerRealOption(std::string_view caller, std::string_view option, const char* value) {
  for (const RealRange& r : kRealRanges) {
    if (option == r.option) return strictparse::option_real(caller, option, value, r.lo, r.hi);
  }
  throw std::logic_error("no shared range for option " + std::string(option));
}

bool parseKmerSizes(const char* text, std::vector<int32_t>& sizes) {
  // Work goes on in a copy that is swapped in at the end, so a bad piece late in the list leaves
  // the caller's sizes untouched. With sizes {10, 25}, "+30," gives {10, 25, 30}.
  std::vector<int32_t> out;
  if (*text == '+') {
    out = sizes;
    ++text;
  }
  // Every size is a decimal of its own, as every number a user gives: "010" is ten, never
  // eight, and "0x1F" is no size.
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    int32_t v = 0;
    // A size starts with a digit: no sign, no blank, no empty piece inside the list.
    if (piece.empty() || piece[0] < '0' || piece[0] > '9' ||
        !strictparse::parse_integer<int32_t>(piece, v, 1, kMaxKmerSize)) {
      return false;
    }
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);  // a last comma ends the list
  }
  // An empty text ends here. A lone "+" keeps the sizes as they are and is refused only when there
  // were none.
  if (out.empty()) return false;
  sizes.swap(out);
  return true;
}

int parsePcrIndelModel(const char* text) {
  // The position in this array is the returned value, so the order must not change.
  const char* const models[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
  for (int i = 0; i < 4; ++i) {
    if (strcasecmp(text, models[i]) == 0) return i;
  }
  return -1;
}

namespace {

// T is the precision in which the run keeps the setting. Against a float default of 0.1f, the text
// "0.1" matches only after the cast, because the double 0.1 is a different number.
template <typename T>
std::optional<std::string> realAsTaken(const std::string& text, T unset) {
  double x = 0;
  if (!strictparse::parse_real(text, x)) return text;
  if (static_cast<T>(x) == unset) return std::nullopt;
  return partrecord::numberText(x);
}

}  // namespace

std::optional<std::string> intValueAsTaken(const std::string& text, int64_t unset) {
  int64_t n = 0;
  if (!strictparse::parse_int64(text, n)) return text;
  // Compared by value, not by spelling: with an unset value of 30, "030" gives nullopt, while
  // "040" gives "40".
  if (n == unset) return std::nullopt;
  return std::to_string(n);
}

std::optional<std::string> realValueAsTaken(const std::string& text, double unset) { return realAsTaken(text, unset); }

std::optional<std::string> floatValueAsTaken(const std::string& text, float unset) { return realAsTaken(text, unset); }

std::optional<std::string> kmerSizesAsTaken(const std::string& text, const std::vector<int32_t>& unset, bool asSet) {
  // The parse starts from the unset sizes, so that a text beginning with '+' appends to them.
  std::vector<int32_t> sizes = unset, unsetSizes = unset;
  if (!parseKmerSizes(text.c_str(), sizes)) return text;
  if (asSet) {
    // Both lists are normalised, or an unset list in another order would never match. With {10,
    // 25} unset, "+25" then counts as unchanged.
    for (std::vector<int32_t>* list : {&sizes, &unsetSizes}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
  }
  if (sizes == unsetSizes) return std::nullopt;
  std::string list;
  for (int32_t k : sizes) list += (list.empty() ? "" : ",") + std::to_string(k);
  return list;
}

std::optional<std::string> annotationsAsTaken(const std::string& text) {
  bool none = false;
  std::map<std::string, bool> last;  // name -> added (else removed)
  size_t from = 0;
  // The bound includes text.size() so that an empty remainder after a last comma is visited and
  // skipped; from then passes the end and stops the loop.
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(from, comma - from);
    from = comma + 1;
    if (item.empty()) continue;
    if (item == "none") {
      // Everything before "none" is without effect, so the names seen so far are forgotten and
      // only the fact that it occurred is kept.
      none = true;
      last.clear();
    } else if (item[0] == '!') {
      last[item.substr(1)] = false;
    } else {
      last[item] = true;
    }
  }
  std::string list = none ? "none" : "";
  // The map sorts the names, which makes the order of the input irrelevant: "DP,none,MQ,!FS,MQ"
  // becomes "none,!FS,MQ".
  for (const auto& [name, added] : last) list += std::string(list.empty() ? "" : ",") + (added ? "" : "!") + name;
  if (list.empty()) return std::nullopt;
  return list;
}

std::optional<std::string> featureGraphValueAsTaken(const std::string& option, const std::string& text) {
  // The option is applied to a default set of settings and the whole set is compared, so any
  // spelling of a default value gives nullopt.
  const FeatureGraphSettings unset;
  FeatureGraphSettings given;
  try {
    // A name that is not recognised and a value that is refused both hand the text back unchanged.
    if (!applyFeatureGraphOption(given, "", option, text.c_str())) return text;
  } catch (const std::invalid_argument&) {
    return text;
  }
  if (given == unset) return std::nullopt;
  double x = 0;
  return strictparse::parse_real(text, x) ? partrecord::numberText(x) : text;
}
