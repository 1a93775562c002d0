/*
 * Checks strict conversion of text to integers, reals, booleans and byte sizes at two levels. The
 * parse functions report success as a bool and write through an output argument, so the tables run
 * each text from a sentinel and check both the result and the output. The option functions return
 * the value or throw std::invalid_argument, and the refusal helper turns that exception into its
 * message so that wording can be compared exactly. Many rows sit in pairs on either side of a
 * limit, so moving a bound by one shows up as a failure.
 */
#include "base/strictparse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

using namespace strictparse;
using ::testing::HasSubstr;

TEST(StrictIntegers, WholeTextMustBeANumberThatFits) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},           {"42", true, 42},         {"-7", true, -7},
      {"+5", true, 5},          {"9223372036854775807", true, INT64_MAX},
      {"", false, 0},           {"4x", false, 0},         {"x4", false, 0},
      {" 4", false, 0},         {"4 ", false, 0},         {"-", false, 0},
      {"+", false, 0},          {"+-3", false, 0},        {"--3", false, 0},
      {"1.5", false, 0},        {"0x10", false, 0},       {"9223372036854775808", false, 0},
      {"1e3", false, 0},        {"4\n@CO", false, 0},
  };
  for (const Case& c : cases) {
    // No accepted row has the value -99, so any write on a refused text is visible: a parser that
    // stored 4 from "4x" before noticing the x would fail the second check.
    int64_t v = -99;
    EXPECT_EQ(parse_int64(c.text, v), c.ok) << "[" << c.text << "]";
    EXPECT_EQ(v, c.ok ? c.value : -99) << "[" << c.text << "] must leave the output alone on failure";
  }
}

TEST(StrictIntegers, NarrowTypesAndRangesRefuseWhatDoesNotFit) {
  int32_t i32 = 0;
  EXPECT_TRUE(parse_integer<int32_t>("2147483647", i32));
  EXPECT_FALSE(parse_integer<int32_t>("2147483648", i32));
  EXPECT_FALSE(parse_integer<int32_t>("99999999999", i32));
  uint32_t u32 = 0;
  // Wrapped into 32 unsigned bits, -1 would become 4294967295, which is itself a valid value, so
  // the sign has to be refused before any narrowing.
  EXPECT_FALSE(parse_integer<uint32_t>("-1", u32)) << "a negative never wraps into an unsigned";
  EXPECT_FALSE(parse_integer<uint32_t>("4294967296", u32));
  EXPECT_TRUE(parse_integer<uint32_t>("4294967295", u32));
  EXPECT_EQ(u32, 4294967295u);
  uint8_t u8 = 0;
  // 256 is one past the 8-bit maximum; plain truncation would turn it into 0 and report success.
  EXPECT_FALSE(parse_integer<uint8_t>("256", u8));
  int v = 0;
  // Both ends of an explicit range are inclusive: 3 is taken from 0 to 3, while 4 and -1 are not.
  EXPECT_TRUE(parse_integer<int>("3", v, 0, 3));
  EXPECT_FALSE(parse_integer<int>("4", v, 0, 3));
  EXPECT_FALSE(parse_integer<int>("-1", v, 0, 3));
}

TEST(StrictIntegers, RecordFieldsTakeNoPlusAndNoMinusWhereTheRangeStartsAtZero) {
  struct Case {
    const char* text;
    int lo;
    bool ok;
    int value;
  };
  // The sign is judged as well as the value. "-0" gives 0 when the range starts at -10 but is
  // refused when it starts at 0, although 0 lies inside that range. "+5" is refused for either
  // start, unlike in parse_int64.
  const Case cases[] = {
      {"5", 0, true, 5},   {"05", 1, true, 5},  {"-3", -10, true, -3}, {"-0", -10, true, 0},
      {"+5", 0, false, 0}, {"+5", -10, false, 0}, {"-0", 0, false, 0},  {"-0", 1, false, 0},
      {"-00", 0, false, 0}, {"", 0, false, 0},   {"5x", 0, false, 0},  {"-3", 0, false, 0},
  };
  for (const Case& c : cases) {
    int v = -99;
    EXPECT_EQ(parse_field_integer<int>(c.text, v, c.lo), c.ok) << "[" << c.text << "] from " << c.lo;
    EXPECT_EQ(v, c.ok ? c.value : -99) << "[" << c.text << "]";
  }
  // Starting from 7 makes a stray write of 1 or 0 visible.
  uint32_t u = 7;
  EXPECT_FALSE(parse_field_integer<uint32_t>("+1", u));
  EXPECT_FALSE(parse_field_integer<uint32_t>("-0", u));
  EXPECT_EQ(u, 7u);
}

TEST(StrictReals, DecimalFiniteValuesOnly) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // Underflow and overflow are treated differently: "1e-400" is too small for a double and is
  // taken as 0, while "1e400" has no finite double and is refused. "0x1p3" and " 1" are forms that
  // strtod alone would accept.
  const Case cases[] = {
      {"0.5", true, 0.5}, {"-3", true, -3}, {"1e-5", true, 1e-5}, {".5", true, 0.5},
      {"5.", true, 5},    {"+2.5", true, 2.5}, {"1e-400", true, 0},
      {"", false, 0},     {"abc", false, 0}, {"10x", false, 0},    {"1e400", false, 0},
      {"nan", false, 0},  {"inf", false, 0}, {"0x1p3", false, 0},  {" 1", false, 0},
      {"1,5", false, 0},
  };
  for (const Case& c : cases) {
    double v = -99;
    EXPECT_EQ(parse_real(c.text, v), c.ok) << "[" << c.text << "]";
    // Accepted values may differ by a few units in the last place, but a refused text must leave
    // exactly -99.
    if (c.ok) EXPECT_DOUBLE_EQ(v, c.value) << "[" << c.text << "]";
    else EXPECT_EQ(v, -99) << "[" << c.text << "]";
  }
  double v = 0;
  // The third argument admits non-finite values. NaN compares unequal even to itself, hence isnan
  // rather than an equality check.
  EXPECT_TRUE(parse_real("nan", v, true));
  EXPECT_TRUE(std::isnan(v));
  EXPECT_TRUE(parse_real("-inf", v, true));
  EXPECT_TRUE(std::isinf(v));
}

TEST(StrictSwitchesAndSizes, KnownWordsAndUnitsWithoutOverflow) {
  bool b = false;
  for (const char* t : {"true", "TRUE", "True", "1"}) {
    EXPECT_TRUE(parse_bool(t, b)) << t;
    EXPECT_TRUE(b) << t;
  }
  // b is true on entry from the loop above, so the first word here must really write false.
  for (const char* t : {"false", "False", "0"}) {
    EXPECT_TRUE(parse_bool(t, b)) << t;
    EXPECT_FALSE(b) << t;
  }
  for (const char* t : {"", "yes", "2", "true "}) EXPECT_FALSE(parse_bool(t, b)) << t;

  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // Units are powers of 1024, so "2k" is 2 * 1024 = 2048. "8589934592G" is 2^33 * 2^30 = 2^63, one
  // more than an int64_t holds, so the product must be checked and not just the digits. The
  // int64_t{2} is needed because 2 << 30 does not fit a 32-bit int.
  const Case sizes[] = {
      {"0", true, 0},          {"512", true, 512},       {"2k", true, 2048},
      {"2K", true, 2048},      {"3m", true, 3 << 20},    {"2g", true, int64_t{2} << 30},
      {"2gb", true, int64_t{2} << 30}, {"2GB", true, int64_t{2} << 30},
      {"", false, 0},          {"g", false, 0},          {"2x", false, 0},
      {"-1", false, 0},        {"2gbx", false, 0},       {"2kk", false, 0},
      {"9999999999999G", false, 0}, {"8589934592G", false, 0}, {"99999999999999999999", false, 0},
  };
  for (const Case& c : sizes) {
    int64_t v = -99;
    EXPECT_EQ(parse_size(c.text, v), c.ok) << "[" << c.text << "]";
    EXPECT_EQ(v, c.ok ? c.value : -99) << "[" << c.text << "]";
  }
}

// What `parse` refuses with, or "(taken)".
template <typename Parse>
std::string refusal(Parse parse) {
  // Any other exception type passes through and fails the calling test.
  try {
    parse();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(taken)";
}

// At the ends of the 64-bit types a value is taken or refused as an integer, and the refusal names
// the end as the parser keeps it, never its nearest double.
TEST(OptionValues, SixtyFourBitEndsAreExact) {
  const struct {
    std::string got, want;
  } cases[] = {
      {refusal([] { option_integer<int64_t>("A", "n", "9223372036854775807"); }), "(taken)"},
      {refusal([] { option_integer<int64_t>("A", "n", "-9223372036854775808"); }), "(taken)"},
      {refusal([] { option_integer<int64_t>("A", "n", "9223372036854775808"); }),
       "A: invalid n 9223372036854775808 (must be an integer of at most 9223372036854775807)"},
      {refusal([] { option_integer<int64_t>("A", "n", "-9223372036854775809"); }),
       "A: invalid n -9223372036854775809 (must be an integer of at least -9223372036854775808)"},
      {refusal([] { option_integer<uint64_t>("A", "n", "18446744073709551615"); }), "(taken)"},
      {refusal([] { option_integer<uint64_t>("A", "n", "18446744073709551616"); }),
       "A: invalid n 18446744073709551616 (must be an integer of at most 18446744073709551615)"},
      {refusal([] { option_integer<int64_t>("A", "n", "9200000000000000000", 0, 9200000000000000000); }), "(taken)"},
      {refusal([] { option_integer<int64_t>("A", "n", "9200000000000000001", 0, 9200000000000000000); }),
       "A: invalid n 9200000000000000001 (must be an integer from 0 to 9200000000000000000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Near 9.2e18 adjacent doubles are 1024 apart, so 9200000000000000001 converted to double would
  // round to the bound and be wrongly taken. The comparison has to stay exact on the integer side.
  EXPECT_TRUE(integer_within(9200000000000000000, 0, 9.2e18));
  EXPECT_FALSE(integer_within(9200000000000000001, 0, 9.2e18));
  // This literal rounds up to 2^63, which no int64_t can hold, yet INT64_MAX must still count as
  // within it.
  EXPECT_TRUE(integer_within(INT64_MAX, 0, 9223372036854775807.0));
  EXPECT_TRUE(integer_within(INT64_MIN, -9223372036854775808.0, 0));
  // Fractional bounds must not be rounded outwards: -0.5 taken as -1 would admit -1, and 1.5 taken
  // as 2 would admit 2.
  EXPECT_FALSE(integer_within(-1, -0.5, 1));
  EXPECT_TRUE(integer_within(1, -0.5, 1.5));
  EXPECT_FALSE(integer_within(2, -0.5, 1.5));
}

TEST(OptionValues, BadValueNamesOwnerOptionAndValue) {
  EXPECT_EQ(option_integer<int>("Haplotyper", "assemble_mode", "2", 0, 3), 2);
  try {
    option_integer<int>("Haplotyper", "assemble_mode", "7", 0, 3);
    // Without this, a call that returned normally would skip the catch block and the test would
    // pass.
    FAIL() << "out of range must throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Haplotyper: invalid assemble_mode 7 (must be an integer from 0 to 3)");
  }
  // The range a refusal names: an end of the type's range is no bound unless the value passes it.
  EXPECT_EQ(refusal([] { option_integer<int32_t>("A", "n", "-1", 0); }), "A: invalid n -1 (must be an integer of at least 0)");
  EXPECT_EQ(refusal([] { option_integer<int32_t>("A", "n", "3000000000", 0); }),
            "A: invalid n 3000000000 (must be an integer from 0 to 2147483647)");
  // Text that is no integer at all, with no bounds given, yields a message without a range.
  EXPECT_EQ(refusal([] { option_integer<int64_t>("A", "n", "x"); }), "A: invalid n x (must be an integer)");
  // The end of an int64 is named as the parser keeps it, not as its nearest double (2^63).
  EXPECT_EQ(refusal([] { option_integer<int64_t>("A", "n", "99999999999999999999", -1); }),
            "A: invalid n 99999999999999999999 (must be an integer from -1 to 9223372036854775807)");
  EXPECT_EQ(refusal([] { option_real("A", "f", "2", 0, 1); }), "A: invalid f 2 (must be a number from 0 to 1)");
  // 1e300 is a finite double, so it parses and is then refused by the bound. FLT_MAX is named here
  // because the value passes it; the -1 below leaves it out.
  EXPECT_EQ(refusal([] { option_real("A", "f", "1e300", 0, FLT_MAX); }),
            "A: invalid f 1e300 (must be a number from 0 to 3.40282e+38)");
  EXPECT_EQ(refusal([] { option_real("A", "f", "-1", 0, FLT_MAX); }), "A: invalid f -1 (must be a number of at least 0)");
  EXPECT_THROW(option_real("GVCFtyper", "call_conf", "abc"), std::invalid_argument);
  EXPECT_THROW(option_real("DOzoduduvodu", "tumor_contamination_frac", "2", 0, 1), std::invalid_argument);
  EXPECT_DOUBLE_EQ(option_real("X", "y", "0.25", 0, 1), 0.25);
  EXPECT_THROW(option_bool("X", "flag", "maybe"), std::invalid_argument);
  EXPECT_THROW(option_size("", "scheduler_memory_capacity", "-1"), std::invalid_argument);
  try {
    // A null text must be refused with the same exception type as bad text, and the message must
    // still name the option.
    option_integer<int>("", "t", nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("invalid t"));
  }
}

}  // namespace
