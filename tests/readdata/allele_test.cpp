// The ALT alleles of a VCF record that name a structural event rather than bases: breakends in
// their bracket and single forms, and symbolic alleles other than the reference-model ones.
#include "readdata/allele.h"

#include <gtest/gtest.h>

namespace {

TEST(StructuralAlleles, BreakendFormsAndSymbolicAllelesOnly) {
  struct Case {
    const char* alt;
    bool breakend;
    bool structural;
  } const cases[] = {
      {"N[chr2:321682[", true, true},  {"G]chr2:321682]", true, true}, {"]chr2:321682]G", true, true},
      {"[chr2:321682[TG", true, true}, {"]<ctg1>:10]N", true, true},    {"G.", true, true},
      {".TG", true, true},             {"<DEL>", false, true},          {"<INS:ME>", false, true},
      {"<NON_REF>", false, false},     {"<*>", false, false},           {"A", false, false},
      {"ACGT", false, false},          {"*", false, false},             {".", false, false},
      {"N[chr2:321682]", false, false}, {"N[chr2[", false, false},      {"N[:5[", false, false},
      {"N[chr2:0[", false, false},     {"N[chr2:+5[", false, false},    {"[chr2:5[", false, false},
      {"X[chr2:5[", false, false},     {"N[chr2:5[G", false, false},    {"..", false, false},
      {"<>", false, false},            {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isBreakendAllele(c.alt), c.breakend) << c.alt;
    EXPECT_EQ(isStructuralAllele(c.alt), c.structural) << c.alt;
  }
}

}  // namespace
