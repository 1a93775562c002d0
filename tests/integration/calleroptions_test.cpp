// Mistyped or out-of-range option values of the calling algorithms end the run at set-up: status
// 1, a message naming the algorithm, the option and the value, and no output file.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

// KORV_DRIVER_BIN and KORV_TEST_DATA have to be defined for the compiler as string literals;
// without them the file does not compile.
const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
// Each input string starts with a space, so it can be glued straight onto the driver's path. These
// constants build on one another, so kData must stay above kRef, and kRef above kSample and kPair:
// within one file they are initialised from top to bottom.
const std::string kRef = " -r " + kData + "/ref.fa";
const std::string kSample = kRef + " -i " + kData + "/sample.bam";
const std::string kPair = kRef + " -i " + kData + "/onco/tumor.bam -i " + kData + "/onco/normal.bam";
const std::string kSamples = " --tumor_sample TUMOR --normal_sample NORMAL";

using testutil::entries;

}  // namespace

// Each row adds one bad value to a command whose other arguments are in order, so the refusal can
// only be about that value. The checks do not stop the test, so one failing row does not hide the
// rows after it.
TEST(CallerOptions, BadValuesEndTheRunBeforeAnyOutput) {
  const struct {
    // env is a shell assignment put in front of the driver, so it must end in a space or stay
    // empty: "dbgloc='#' " sets the variable for that run alone. message is the start of the
    // expected line, up to the value or beyond it.
    std::string env, inputs, algo, message;
  } cases[] = {
      {"", kRef, "GVCFtyper --call_conf abc", "GVCFtyper: invalid call_conf abc"},
      {"", kRef, "GVCFtyper --emit_conf 10x", "GVCFtyper: invalid emit_conf 10x"},
      {"", kSample, "Genotyper --min_base_qual 256", "Genotyper: invalid min_base_qual 256"},
      {"", kSample, "Haplotyper --assemble_mode 7", "Haplotyper: invalid assemble_mode 7 (must be an integer from 0 to 3)"},
      {"", kSample, "Haplotyper --assemble_mode -1", "Haplotyper: invalid assemble_mode -1"},
      {"", kSample, "Haplotyper --kmer_sizes 2000", "Haplotyper: kmer size list 2000"},
      {"", kSample, "Haplotyper --prune_factor 2x", "Haplotyper: invalid prune_factor 2x"},
      {"", kSample, "Haplotyper --call_conf 30x", "Haplotyper: invalid call_conf 30x"},
      {"", kSample, "Haplotyper --fg_min_snp_ratio 2", "Haplotyper: invalid fg_min_snp_ratio 2"},
      {"", kPair, "DOzoduduvodu" + kSamples + " --prune_factor 0", "DOzoduduvodu: invalid prune_factor 0"},
      {"", kPair, "DOzoduduvodu" + kSamples + " --tumor_contamination_frac 2",
       "DOzoduduvodu: invalid tumor_contamination_frac 2"},
      {"", kPair, "DOzoduduvodu" + kSamples + " --min_mapq 300", "DOzoduduvodu: invalid min_mapq 300"},
      {"", kPair, "DOzoduduvodu" + kSamples + " --max_error_per_read -1", "DOzoduduvodu: invalid max_error_per_read -1"},
      {"", kPair, "DOzoduduvodu" + kSamples + " --assemble_mode 9", "DOzoduduvodu: invalid assemble_mode 9"},
      {"", kPair, "Pairvex" + kSamples + " --svtype xyz", "Pairvex: invalid svtype xyz"},
      {"", kPair, "Pairvex" + kSamples + " --svtype ''", "Pairvex: invalid svtype "},
      {"", kPair, "Pairvex" + kSamples + " --svtype DEL,,INV", "Pairvex: invalid svtype DEL,,INV (must be DEL, DUP, INV, FUS or ALL, comma-separated; -TYPE leaves one out)"},
      {"", kPair, "Pairvex" + kSamples + " --min_mapq 300", "Pairvex: invalid min_mapq 300 (must be an integer from 0 to 255)"},
      {"", kPair, "ZUviv" + kSamples + " --contamination_frac 2", "ZUviv: invalid contamination_frac 2"},
      {"", kPair, "ZUviv" + kSamples + " --max_alt_mapq 256", "ZUviv: invalid max_alt_mapq 256"},
      {"", kPair, "ContaminationAssessment --min_mapq 300", "ContaminationAssessment: invalid min_mapq 300"},
      {"dbgloc='chr1:abc#1' ", kSample, "Haplotyper", "Haplotyper: invalid dbgloc chr1:abc#1"},
      {"dbgloc='#' ", kSample, "Haplotyper", "Haplotyper: invalid dbgloc #"},
      {"dbgloc='chr1:abc#1' ", kPair, "DOzoduduvodu" + kSamples, "DOzoduduvodu: invalid dbgloc chr1:abc#1"},
      {"dbgloc='#' ", kPair, "ZUviv" + kSamples, "ZUviv: invalid dbgloc #"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row lets the last check ask for an empty listing.
    testutil::TempDir dir;
    // The output name goes last. The first row becomes: driver -r DATA/ref.fa --algo GVCFtyper
    // --call_conf abc DIR/out.vcf.gz.
    auto r = testutil::run(c.env + kDriver + c.inputs + " --algo " + c.algo + " " + dir.file("out.vcf.gz"));
    EXPECT_EQ(r.status, 1) << c.algo << "\n" << r.err;
    // The value ends the line or is followed by what the option allows.
    const bool named = r.err.find(c.message + "\n") != std::string::npos ||
                       r.err.find(c.message + " (must be ") != std::string::npos;
    // Looking for the message alone would let a longer value through: "invalid min_mapq 300" is
    // also found in "invalid min_mapq 3000". Requiring a line end or " (must be " right after it
    // pins the whole value.
    EXPECT_TRUE(named) << c.algo << "\n" << r.err;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{}) << c.algo;
  }
}
