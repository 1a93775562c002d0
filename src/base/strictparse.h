// The one reader of numbers, switches and sizes from text that a user or a file supplies:
// option values and record fields. The whole text must be the value (no leading blanks, no
// trailing characters, not empty), the value must fit its type without wrapping, and a real
// must be finite unless the caller asks otherwise. A typo is an error, never a 0 or a prefix.
//
// The parse_* functions report failure by returning false and leave `out` untouched, so record
// readers can word the message with their file and line. The option_* functions throw
// std::invalid_argument "<owner>: invalid <option> <value>" for option values.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace strictparse {

// Decimal integers with an optional sign ('-' only for signed types).
bool parse_int64(std::string_view text, int64_t& out);
bool parse_uint64(std::string_view text, uint64_t& out);

template <typename T>
bool parse_integer(std::string_view text, T& out, T lo = std::numeric_limits<T>::min(),
                   T hi = std::numeric_limits<T>::max()) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integral type expected");
  if constexpr (std::is_signed_v<T>) {
    int64_t v;
    if (!parse_int64(text, v) || v < static_cast<int64_t>(lo) || v > static_cast<int64_t>(hi)) return false;
    out = static_cast<T>(v);
  } else {
    uint64_t v;
    if (!parse_uint64(text, v) || v < static_cast<uint64_t>(lo) || v > static_cast<uint64_t>(hi)) return false;
    out = static_cast<T>(v);
  }
  return true;
}

// A number of a record field, spelt as file writers spell one: decimal digits with a '-' only
// where the range takes negative values. A '+' and a "-0" where the range starts at 0 are
// refused, though an option value may carry them.
template <typename T>
bool parse_field_integer(std::string_view text, T& out, T lo = std::numeric_limits<T>::min(),
                         T hi = std::numeric_limits<T>::max()) {
  if (!text.empty() && (text[0] == '+' || (text[0] == '-' && !(lo < 0)))) return false;
  return parse_integer<T>(text, out, lo, hi);
}

// Decimal reals ("0.5", "-3", "1e-5", ".5"); no hexadecimal form. "inf" and "nan" are taken
// only with `allowNonFinite`. A value too small for a double reads as that double's nearest
// value (0 or a denormal); one too large is refused.
bool parse_real(std::string_view text, double& out, bool allowNonFinite = false);

// "true"/"false", "1"/"0", in any case for the words.
bool parse_bool(std::string_view text, bool& out);

// A non-negative decimal count of bytes, optionally followed by one unit letter K, M or G in
// either case (2^10, 2^20, 2^30), which may itself be followed by 'b' or 'B' ("2gb" is 2g).
// The product must fit in an int64.
bool parse_size(std::string_view text, int64_t& out);

// The message every component uses for a bad option value: "<owner>: invalid <option> <value>",
// followed by " (must be <allowed>)" when `allowed` is given.
[[noreturn]] void throw_invalid_option(std::string_view owner, std::string_view option, std::string_view value,
                                       std::string_view allowed = {});

// What a number must be, for the refusal and the usage that list it: "an integer from 0 to 255",
// "a number of at least 0", "an integer". A bound at or past `noBelow` / `noAbove` (the ends of
// the value's type) is no bound, unless the refused `value` (null for the usage) passes it:
// then that bound is the cause, and is named. An integer value is placed against the bounds as
// an integer, never through its nearest double.
std::string allowed_text(bool integer, double lo, double hi, double noBelow, double noAbove,
                         const char* value = nullptr);

// Whether the integer `v` lies within the bounds [lo, hi] that a table holds as doubles,
// compared exactly: 9.2e18 admits 9200000000000000000 and not one more, and a bound at or past
// an end of int64 is no bound on that side.
bool integer_within(int64_t v, double lo, double hi);

template <typename T>
T option_integer(std::string_view owner, std::string_view option, const char* value,
                 T lo = std::numeric_limits<T>::min(), T hi = std::numeric_limits<T>::max()) {
  T v{};
  if (value == nullptr || !parse_integer<T>(value, v, lo, hi)) {
    throw_invalid_option(owner, option, value ? value : "",
                         allowed_text(true, static_cast<double>(lo), static_cast<double>(hi),
                                      static_cast<double>(std::numeric_limits<T>::min()),
                                      static_cast<double>(std::numeric_limits<T>::max()), value));
  }
  return v;
}

// Inclusive bounds; callers with an open bound check it themselves and call
// throw_invalid_option.
double option_real(std::string_view owner, std::string_view option, const char* value,
                   double lo = std::numeric_limits<double>::lowest(),
                   double hi = std::numeric_limits<double>::max());
bool option_bool(std::string_view owner, std::string_view option, const char* value);
int64_t option_size(std::string_view owner, std::string_view option, const char* value, int64_t lo = 0,
                    int64_t hi = std::numeric_limits<int64_t>::max());

}  // namespace strictparse
