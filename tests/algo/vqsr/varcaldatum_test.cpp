// Collection and preparation of recalibration data: variant classes, the record fields, FILTER
// and INFO rules, priors, the value preparation and the normalisation with its errors and the
// new annotation order.
#include "algo/vqsr/varcaldatum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>

#include "algo/vqsr/varcalnormalize.h"
#include "algo/vqsr/varcalrandom.h"

namespace {

// Records from "CHROM POS ID REF ALT QUAL FILTER INFO" lines with single spaces as separators.
class Lines {
 public:
  // Spaces become tabs throughout, so a field cannot contain a space. The returned reference stays
  // valid through later calls, and the tests rely on that while adding more lines.
  const VCFCache::Record& add(std::string line) {
    for (char& c : line) {
      if (c == ' ') c = '\t';
    }
    text_.push_back(line);
    records_.emplace_back();
    records_.back().parse(&text_.back()[0]);
    return records_.back();
  }

 private:
  // Records point into the text they were parsed from. A deque does not move its elements when it
  // grows at the end; a vector would, and short strings stored inside the moved objects would
  // leave the records dangling.
  std::deque<std::string> text_;
  std::deque<VCFCache::Record> records_;
};

// Bits are 1 for a SNP, 2 for an indel and 4 for a longer substitution, joined over the alleles:
// G,AT against A gives 1 | 2 = 3. The allele count follows the commas, so "G," counts as 2. A
// symbolic allele such as <DEL> is classed as an indel, and a lone dot as a SNP.
TEST(VarCalDatum, VariantClasses) {
  struct Case {
    const char* ref;
    const char* alt;
    unsigned bits;
    uint16_t alleles;
  } cases[] = {
      {"A", "G", 1, 1},     {"A", "G,T", 1, 2},  {"A", "G,", 1, 2},   {"AT", "A", 2, 1},
      {"AT", "GC", 4, 1},   {"A", "G,AT", 3, 2}, {"A", "A", 0, 1},    {"A", ".", 1, 1},
      {"A", "<DEL>", 2, 1}, {"A", "", 0, 1},
  };
  for (const Case& c : cases) {
    uint16_t alleles = 0;
    EXPECT_EQ(classifyVariant(c.ref, c.alt, &alleles), c.bits) << c.ref << " " << c.alt;
    EXPECT_EQ(alleles, c.alleles) << c.ref << " " << c.alt;
  }
  EXPECT_EQ(classSelector(4), 1u) << "MNPs count as SNPs";
  EXPECT_EQ(classSelector(3), 2u) << "a SNP and an indel allele count as INDEL";
}

TEST(VarCalDatum, RecordFieldsFilterAndInfo) {
  const std::map<std::string, int> contigs = {{"chr1", 0}, {"chr2", 1}};
  // This order fixes the slots: annotations[0] is MQ, [1] is FS and [2] is QD, whatever their
  // order in INFO.
  const std::vector<std::string> names = {"MQ", "FS", "QD"};
  struct Case {
    const char* line;
    std::set<std::string> ignore;
    bool kept;
    bool snp, transition;
    // A key without a value, as FS in the first row, counts as missing, and a repeated key takes
    // its last value, so MQ=1;MQ=2 gives 2. A record with filters is kept only if every one of
    // them is in the ignore set, so LowQual;q10 needs both names. With two ALT alleles neither snp
    // nor transition is set.
    double mq, fs;  // NaN: missing
  } cases[] = {
      {"chr1 1000 . A G 50 PASS MQ=60;FS", {}, true, true, true, 60, NAN},
      {"chr1 1000 . A C . pass FS=3;MQ=1;MQ=2", {}, true, true, false, 2, 3},
      {"chr1 1000 . a g 50 . FS", {}, true, true, true, NAN, NAN},
      {"chr1 1000 . A g 50 . .", {}, true, true, false, NAN, NAN},
      {"chr1 1000 . a G 50 . FS=nan;MQ=inf", {}, true, true, false, INFINITY, NAN},
      {"chr1 1000 . A G,T 50 . .", {}, true, false, false, NAN, NAN},
      {"chr1 1000 . A G 50 LowQual .", {}, false, true, true, NAN, NAN},
      {"chr1 1000 . A G 50 LowQual .", {"LowQual"}, true, true, true, NAN, NAN},
      {"chr1 1000 . A G 50 LowQual;q10 .", {"LowQual"}, false, true, true, NAN, NAN},
      {"chr1 1000 . A G 50 LowQual;q10 .", {"LowQual", "q10"}, true, true, true, NAN, NAN},
  };
  Lines lines;
  for (const Case& c : cases) {
    const VCFCache::Record& rec = lines.add(c.line);
    VariantDatum d;
    // The class and allele count are filled in before readVariantDatum, as its snp result depends
    // on them.
    d.variantType = static_cast<uint16_t>(classifyVariant(rec.line + rec.offsets[VCFCache::Record::kRef],
                                                          rec.line + rec.offsets[VCFCache::Record::kAlt],
                                                          &d.alleleCount));
    EXPECT_EQ(readVariantDatum(rec, d, names, contigs, c.ignore), c.kept) << c.line;
    if (!c.kept) continue;
    EXPECT_EQ(d.snp, c.snp) << c.line;
    EXPECT_EQ(d.transition, c.transition) << c.line;
    ASSERT_EQ(d.annotations.size(), 3u);
    // NaN compares unequal to itself, so a missing value needs its own test.
    auto same = [](double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; };
    EXPECT_TRUE(same(d.annotations[0], c.mq)) << c.line << " MQ " << d.annotations[0];
    EXPECT_TRUE(same(d.annotations[1], c.fs)) << c.line << " FS " << d.annotations[1];
    EXPECT_TRUE(std::isnan(d.annotations[2])) << c.line;
  }
  // A value that is no number is refused, naming the field, never modelled as 0.
  const struct {
    // The whole value must parse, so a list such as 60,61 is refused. 1e999 is refused because it
    // overflows a double, although a literal inf is accepted above.
    const char* line;
    const char* error;
  } refused[] = {
      {"chr1 1000 . a G 50 . FS=x", "FS value 'x' is not a number"},
      {"chr1 1000 . a g 50 . FS=", "FS has an empty value"},
      {"chr1 1000 . A G 50 . QD=abc;MQ=60", "QD value 'abc' is not a number"},
      {"chr1 1000 . A G 50 . MQ=60,61", "MQ value '60,61' is not a number"},
      {"chr1 1000 . A G 50 . MQ=1e999", "MQ value '1e999' is not a number"},
      {"chr1 1000 . A G 5x . MQ=60", "QUAL '5x' is not a number"},
  };
  for (const auto& c : refused) {
    const VCFCache::Record& rec = lines.add(c.line);
    VariantDatum bad;
    bad.variantType = 1;
    try {
      readVariantDatum(rec, bad, names, contigs, {});
      ADD_FAILURE() << c.line << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  VariantDatum d;
  const VCFCache::Record& del = lines.add("chrX 500 . ACG A 7.5 . .");
  d.variantType = 2;
  ASSERT_TRUE(readVariantDatum(del, d, names, contigs, {}));
  // POS 500 is stored zero-based as 499. A contig absent from the map gives index -1 but does not
  // drop the record.
  EXPECT_EQ(d.position, 499u);
  EXPECT_EQ(d.refLength, 3u);
  EXPECT_EQ(d.contigIndex, -1);
  EXPECT_EQ(d.qual, 7.5);
}

TEST(VarCalDatum, PriorsBecomeLog10Odds) {
  // A phred prior Q stands for a probability p = 1 - 10^(-Q/10), and the result is log10(p / (1 -
  // p)). For Q = 2, p is about 0.369 and the odds about 0.585, which gives -0.2329.
  EXPECT_NEAR(phredPriorToLog10Odds(2.0), -0.2329, 5e-5);
  EXPECT_NEAR(phredPriorToLog10Odds(15.0), 1.4860, 5e-5);
}

VariantDatum datum(std::vector<double> values, bool training) {
  VariantDatum d;
  d.annotations = std::move(values);
  d.training = training;
  return d;
}

TEST(VarCalNormalize, ValuePreparation) {
  const double nan = std::nan("");
  // The transformed MQ at the maximum of 60: log((mq + 0.01) / (max - mq + 0.01)) with mq = 60.
  const double lmax = std::log(60.01 / 0.01);
  struct Case {
    double maxMq;
    double fs, mq;
    double fsAfter, mqAfter;  // NaN with `jittered` set: compared only roughly
    // With a positive maximum MQ is transformed: 40 gives log(40.01 / 20.01), while 61 exceeds the
    // maximum of 60, makes the quotient negative and ends as NaN. With 0 it keeps its scale and
    // values near zero are jittered; with -1 even a 0 stays exactly 0. FS is jittered at 0 but not
    // at 0.02.
    bool fsJittered, mqJittered;
  } cases[] = {
      {0, 0.0, 0.0, 0.0, 0.0, true, true},
      {0, 0.02, 50, 0.02, 50, false, false},
      {0, nan, 0.005, nan, 0.005, false, true},
      {60, 1, 61, 1, nan, false, false},
      {60, 1, 60, 1, lmax, false, true},
      {60, 1, 40, 1, std::log(40.01 / 20.01), false, false},
      {-1, 1, 0, 1, 0, false, false},
  };
  for (const Case& c : cases) {
    std::vector<VariantDatum> data = {datum({c.fs, c.mq}, true)};
    JavaUtil::Random rng(1);
    testing::internal::CaptureStderr();
    const double largest = vqsr::prepareValues(data, {"fs", "mq"}, c.maxMq, rng);
    testing::internal::GetCapturedStderr();
    const double fs = data[0].annotations[0], mq = data[0].annotations[1];
    if (c.fsJittered) {
      EXPECT_NE(fs, c.fsAfter);
      EXPECT_NEAR(fs, c.fsAfter, 0.05);
    } else {
      EXPECT_TRUE(std::isnan(c.fsAfter) ? std::isnan(fs) : fs == c.fsAfter) << c.maxMq << " fs " << fs;
    }
    if (c.mqJittered) {
      EXPECT_NE(mq, c.mqAfter);
      EXPECT_NEAR(mq, c.mqAfter, 0.25);
    } else {
      EXPECT_TRUE(std::isnan(c.mqAfter) ? std::isnan(mq) : std::fabs(mq - c.mqAfter) < 1e-12)
          << c.maxMq << " mq " << mq;
    }
    if (c.maxMq > 0) {
      // The returned maximum is the raw MQ, taken before the transform, so it is 61 even where the
      // stored value became NaN.
      EXPECT_EQ(largest, c.mq);
    }
  }
}

TEST(VarCalNormalize, MeanSigmaOutliersAndOrder) {
  std::vector<VariantDatum> data = {datum({2.0, 10, 1}, true), datum({4.0, 30, 1}, true),
                                    datum({5.0, 20, NAN}, false), datum({3.0, 1000, NAN}, false)};
  std::vector<std::string> names = {"QD", "DP", "X"};
  std::vector<double> mean, sigma;
  JavaUtil::Random rng(2);
  vqsr::setMissingFlags(data, 3);
  // The flags are taken from the NaN values, so this step has to precede normalizeData, which
  // overwrites those values with random draws.
  EXPECT_EQ(data[2].missing, std::vector<bool>({false, false, true}));
  testing::internal::CaptureStderr();
  // Mean and sigma come from training data only: QD 2 and 4 give mean 3 and sigma 1. X is 1 in
  // both training rows, so its sigma is 0 and it cannot be scaled.
  EXPECT_THROW(vqsr::normalizeData(data, names, mean, sigma, 10.0, "SNP", rng), std::runtime_error)
      << "X is constant in the training data";
  const std::string constant = testing::internal::GetCapturedStderr();
  EXPECT_NE(constant.find("an[0] QD: mean = 3.000000 sigma = 1.000000\n"), std::string::npos) << constant;

  // Fresh data, because the call that threw may already have changed some values.
  data = {datum({2.0, 10}, true), datum({4.0, 30}, true), datum({5.0, 20}, false), datum({3.0, 1000}, false),
          datum({NAN, 20}, false)};
  names = {"QD", "DP"};
  vqsr::setMissingFlags(data, 2);
  testing::internal::CaptureStderr();
  // The 10.0 is the outlier limit in sigmas. Names, means, sigmas, values and missing flags are
  // all reordered together, so the checks below use index 0 for DP and 1 for QD.
  vqsr::normalizeData(data, names, mean, sigma, 10.0, "SNP", rng);
  const std::string log = testing::internal::GetCapturedStderr();
  // |3 - mean of the other QDs (2.0, 0.0)| = 2 is below |20 - 52| for DP, so DP comes first.
  EXPECT_EQ(names, std::vector<std::string>({"DP", "QD"}));
  EXPECT_NE(log.find("reorder annotations by order of DP(10.000000) QD(1.000000) \n"), std::string::npos) << log;
  EXPECT_EQ(mean, std::vector<double>({20.0, 3.0}));
  EXPECT_DOUBLE_EQ(data[2].annotations[1], 2.0) << "a non-training QD of 5 is 2 sigma above the mean";
  // DP has mean 20 and sigma 10 from the training values 10 and 30, so (1000 - 20) / 10 = 98 is
  // far past the limit.
  EXPECT_TRUE(data[3].outlier) << "DP 1000 lies 98 sigma out";
  EXPECT_FALSE(data[2].outlier);
  EXPECT_TRUE(data[4].missing[1]) << "missing flags move with their annotation";
  EXPECT_LT(std::fabs(data[4].annotations[1]), 1.0) << "a missing value becomes a small random draw";

  // An annotation that no training datum has.
  data = {datum({NAN}, true), datum({1.0}, false)};
  // The only SOR value belongs to a datum outside the training set, so there is nothing to take a
  // mean from. The type in the message is the text passed in.
  names = {"SOR"};
  vqsr::setMissingFlags(data, 1);
  testing::internal::CaptureStderr();
  try {
    vqsr::normalizeData(data, names, mean, sigma, 10.0, "INDEL", rng);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "There is no training data for annotation SOR for var_type INDEL. Please remove SOR from "
                 "annotations\n");
  }
  // The capture has to be ended on the error path too, since googletest allows one stderr capture
  // at a time.
  testing::internal::GetCapturedStderr();
}

// An annotation whose other data are all missing has no order key and goes last.
TEST(VarCalNormalize, AnnotationWithoutKeyGoesLast) {
  // A is NaN in the one non-training datum, so no key can be computed for it, while B and C have 4
  // and 9 there. Only the last place is checked; the order of B and C is left open.
  std::vector<VariantDatum> data = {datum({1, 2, 3}, true), datum({2, 4, 5}, true), datum({NAN, 4, 9}, false)};
  std::vector<std::string> names = {"A", "B", "C"};
  std::vector<double> mean, sigma;
  JavaUtil::Random rng(3);
  vqsr::setMissingFlags(data, 3);
  testing::internal::CaptureStderr();
  vqsr::normalizeData(data, names, mean, sigma, 10.0, "SNP", rng);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(names.back(), "A");
}

}  // namespace
