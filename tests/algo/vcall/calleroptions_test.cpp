// The shared option ranges: every caller that takes an option reads a value the same way, and a
// value outside the option's range or with trailing text is refused with the caller's name.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "algo/vcall/calleroptions.h"

// Integer cases go through the throwing reader, the non-throwing one and the range text, so the
// three must agree on each value; real cases go through the throwing reader alone.
TEST(CallerOptions, SharedRangesAcceptTheirEndsAndRefuseTheRest) {
  // A refusal names the range, and the end of the type's range that a value passes.
  const std::string qual = " (must be an integer from 0 to 255)", count = " (must be an integer of at least 0)";
  // The range text depends on the refused value as well as on the option. For max_normal_alt_cnt,
  // 99999999999 is past what an int32_t holds, so the text gives both ends, while -1 for
  // min_read_support gives just the lower one.
  const struct {
    const char* option;
    const char* value;
    bool ok;
    int32_t want;
    std::string range;  // of a refusal
  } ints[] = {
      {"min_base_qual", "0", true, 0, ""},     {"min_base_qual", "255", true, 255, ""},
      {"min_base_qual", "256", false, 0, qual}, {"min_base_qual", "-1", false, 0, qual},
      {"min_base_qual", "10x", false, 0, qual}, {"min_base_qual", "", false, 0, qual},
      {"min_mapq", "300", false, 0, qual},      {"prune_factor", "1", true, 1, ""},
      {"prune_factor", "0", false, 0, " (must be an integer of at least 1)"},
      {"phasing", "1", true, 1, ""},            {"phasing", "2", false, 0, " (must be an integer from 0 to 1)"},
      {"resample_read_len", "0", false, 0, " (must be an integer of at least 1)"},
      {"max_alt_alleles", "0", true, 0, ""},    {"min_isize", "-800", true, -800, ""},
      {"min_read_support", "-1", false, 0, count},
      {"max_normal_alt_cnt", "99999999999", false, 0, " (must be an integer from 0 to 2147483647)"},
      {"min_isize", "x", false, 0, " (must be an integer)"},
  };
  for (const auto& c : ints) {
    if (c.ok) {
      EXPECT_EQ(callerIntOption("Caller", c.option, c.value), c.want) << c.option << " " << c.value;
      // No accepted value in the table is -7, so a reader that returns true without storing is
      // caught.
      int32_t v = -7;
      EXPECT_TRUE(callerIntValue(c.option, c.value, v));
      EXPECT_EQ(v, c.want);
      continue;
    }
    // The message is compared as well as the type, which EXPECT_THROW cannot do. ADD_FAILURE does
    // not throw, so the checks below still run.
    try {
      callerIntOption("Caller", c.option, c.value);
      ADD_FAILURE() << c.option << " " << c.value;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Caller: invalid ") + c.option + " " + c.value + c.range);
    }
    EXPECT_EQ(" (must be " + callerIntRange(c.option, c.value) + ")", c.range) << c.option << " " << c.value;
    int32_t v = -7;
    EXPECT_FALSE(callerIntValue(c.option, c.value, v)) << c.option << " " << c.value;
    // A refused value leaves the output as it was, so a caller can keep its default there.
    EXPECT_EQ(v, -7);
  }

  const struct {
    const char* option;
    const char* value;
    bool ok;
    double want;
  } reals[] = {
      {"call_conf", "30", true, 30},           {"call_conf", "abc", false, 0},           {"emit_conf", "10x", false, 0},
      {"call_conf", "nan", false, 0},          {"call_conf", "1e300", false, 0},          {"min_tumor_lod", "-2.5", true, -2.5},
      {"max_normal_alt_frac", "1", true, 1},   {"max_normal_alt_frac", "1.01", false, 0}, {"min_tumor_allele_frac", "-0.1", false, 0},
  };
  // Parsing as a number is not enough: nan and 1e300 are both refused for call_conf. The
  // fraction's upper end is inclusive, so 1 passes and 1.01 does not, and min_tumor_lod may be
  // negative.
  for (const auto& c : reals) {
    if (c.ok) {
      EXPECT_EQ(callerRealOption("Caller", c.option, c.value), c.want) << c.option << " " << c.value;
    } else {
      EXPECT_THROW(callerRealOption("Caller", c.option, c.value), std::invalid_argument) << c.option << " " << c.value;
    }
  }
  // A name without a shared range is a programming error, not a user's.
  EXPECT_THROW(callerIntOption("Caller", "no_such_option", "1"), std::logic_error);
}

// Case is ignored but the whole name is needed, so "cons" is not taken for "conservative". The
// result for an unknown name is -1, because 0 already stands for "none".
TEST(CallerOptions, PcrIndelModelsInAnyCase) {
  const std::pair<const char*, int> cases[] = {{"none", 0}, {"HOSTILE", 1}, {"Aggressive", 2}, {"conservative", 3},
                                               {"cons", -1}, {"", -1}};
  for (const auto& c : cases) EXPECT_EQ(parsePcrIndelModel(c.first), c.second) << c.first;
}
