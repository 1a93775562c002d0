#include "base/strictparse.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace strictparse {

namespace {

// from_chars takes no '+'; a sign followed by nothing or by another sign stays refused.
std::string_view dropPlus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

bool isAsciiCaseEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

bool parse_int64(std::string_view text, int64_t& out) {
  text = dropPlus(text);
  if (text.empty()) return false;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  out = v;
  return true;
}

bool parse_uint64(std::string_view text, uint64_t& out) {
  text = dropPlus(text);
  if (text.empty() || text[0] == '-') return false;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  out = v;
  return true;
}

bool parse_real(std::string_view text, double& out, bool allowNonFinite) {
  text = dropPlus(text);
  if (text.empty()) return false;
  // from_chars reads "0x10" as 0 followed by text, which the end check refuses; it never reads
  // blanks, so " 1" is refused too.
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ptr != text.data() + text.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Underflow or overflow: strtod tells them apart (HUGE_VAL on overflow).
    const std::string copy(text);
    errno = 0;
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return false;
  } else if (ec != std::errc()) {
    return false;
  }
  if (!allowNonFinite && !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool parse_bool(std::string_view text, bool& out) {
  if (text == "1" || isAsciiCaseEqual(text, "true")) {
    out = true;
    return true;
  }
  if (text == "0" || isAsciiCaseEqual(text, "false")) {
    out = false;
    return true;
  }
  return false;
}

bool parse_size(std::string_view text, int64_t& out) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return false;
  uint64_t count = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + digits, count, 10);
  if (ec != std::errc() || count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  std::string_view unit = text.substr(digits);
  int shift = 0;
  if (!unit.empty()) {
    switch (unit[0]) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: return false;
    }
    unit.remove_prefix(1);
    if (!unit.empty() && (unit != "b" && unit != "B")) return false;
  }
  if (count > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> shift)) return false;
  out = static_cast<int64_t>(count << shift);
  return true;
}

void throw_invalid_option(std::string_view owner, std::string_view option, std::string_view value,
                          std::string_view allowed) {
  std::string msg;
  if (!owner.empty()) {
    msg.append(owner);
    msg.append(": ");
  }
  msg.append("invalid ");
  msg.append(option);
  msg.push_back(' ');
  msg.append(value);
  if (!allowed.empty()) {
    msg.append(" (must be ");
    msg.append(allowed);
    msg.push_back(')');
  }
  throw std::invalid_argument(msg);
}

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

bool integerAtLeast(int64_t v, double lo) {
  if (!(lo > -kTwoTo63)) return true;
  if (lo >= kTwoTo63) return false;
  // Between the ends every whole double is an int64, and an integer is at least lo exactly when
  // it is at least the smallest whole number at or above it.
  return v >= static_cast<int64_t>(std::ceil(lo));
}

bool integerAtMost(int64_t v, double hi) {
  if (!(hi < kTwoTo63)) return true;
  if (hi < -kTwoTo63) return false;
  return v <= static_cast<int64_t>(std::floor(hi));
}

// Where a refused `value` lies against [lo, hi]: below, above, or neither (a value that is no
// number, or one refused for another cause).
void placeOf(bool integer, const char* value, double lo, double hi, bool& below, bool& above) {
  int64_t n = 0;
  uint64_t u = 0;
  double v = 0;
  if (integer && parse_int64(value, n)) {
    below = !integerAtLeast(n, lo);
    above = !integerAtMost(n, hi);
  } else if (integer && parse_uint64(value, u)) {
    // Past int64's top, within uint64's: above an int64 end (2^63 as a double) and anything
    // short of uint64's.
    above = hi < kTwoTo64 && (hi <= kTwoTo63 || u > static_cast<uint64_t>(std::floor(hi)));
  } else if (parse_real(value, v)) {
    // A whole number past both 64-bit types passes every integer bound on its side.
    const bool past = integer && std::fabs(v) >= kTwoTo63;
    below = v < lo || (past && v < 0);
    above = v > hi || (past && v > 0);
  }
}

}  // namespace

bool integer_within(int64_t v, double lo, double hi) { return integerAtLeast(v, lo) && integerAtMost(v, hi); }

std::string allowed_text(bool integer, double lo, double hi, double noBelow, double noAbove, const char* value) {
  auto number = [integer](double v) {
    char buf[40];
    if (integer && std::fabs(v) < 9e18) {
      snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    } else if (integer && std::fabs(v) == kTwoTo63) {
      // An int64 bound given as a double rounds to 2^63; the bound the parser keeps is int64's end.
      snprintf(buf, sizeof buf, "%lld", v > 0 ? LLONG_MAX : LLONG_MIN);
    } else if (integer && v == kTwoTo64) {
      // So does uint64's end, to 2^64.
      snprintf(buf, sizeof buf, "%llu", ULLONG_MAX);
    } else {
      snprintf(buf, sizeof buf, integer ? "%.0f" : "%g", v);
    }
    return std::string(buf);
  };
  bool belowGiven = false, aboveGiven = false;
  if (value != nullptr) placeOf(integer, value, lo, hi, belowGiven, aboveGiven);
  const bool below = lo > noBelow || belowGiven;
  const bool above = hi < noAbove || aboveGiven;
  const std::string text = integer ? "an integer" : "a number";
  if (below && above) return text + " from " + number(lo) + " to " + number(hi);
  if (below) return text + " of at least " + number(lo);
  if (above) return text + " of at most " + number(hi);
  return text;
}

double option_real(std::string_view owner, std::string_view option, const char* value, double lo, double hi) {
  double v = 0;
  if (value == nullptr || !parse_real(value, v) || v < lo || v > hi) {
    // Bounds of a float's size are no bounds: settings kept in single precision give them.
    throw_invalid_option(owner, option, value ? value : "",
                         allowed_text(false, lo, hi, -std::numeric_limits<float>::max(),
                                      std::numeric_limits<float>::max(), value));
  }
  return v;
}

bool option_bool(std::string_view owner, std::string_view option, const char* value) {
  bool v = false;
  if (value == nullptr || !parse_bool(value, v)) throw_invalid_option(owner, option, value ? value : "");
  return v;
}

int64_t option_size(std::string_view owner, std::string_view option, const char* value, int64_t lo, int64_t hi) {
  int64_t v = 0;
  if (value == nullptr || !parse_size(value, v) || v < lo || v > hi) throw_invalid_option(owner, option, value ? value : "");
  return v;
}

}  // namespace strictparse
