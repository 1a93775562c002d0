// What exists before main: the algorithm registry with the help text of every algorithm, and the
// annotation registry. The same objects are linked a second time with the algorithm libraries
// in reverse order (startup_tests_revlink), so every check here also shows that nothing depends
// on the order in which the modules' static initialisers run.
#include <cxxabi.h>
#include <getopt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/algo.h"
#include "algo/vcall/annotation.h"
#include "base/optionparser.h"
#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"
#include "testutil.h"

namespace {

// Compares three hand-written tables (algorithms, option rows, annotation fields) with what the
// program itself reports. Some tests create an algorithm in this process through createAlgo, in
// help mode to read its usage and helpRows, or in traversal mode to read the message its set-up
// fails with. Others run the driver binary and compare its exit status and text. The in-process
// probes share getopt's global optind and the captured stderr, so each resets the index and starts
// a capture before createAlgo, and ends the capture before it judges the result. The link-order
// tests run the second binary beside the first, and the annotation tests finish with a header
// round trip through bcftools.
const std::string kDriver = KORV_DRIVER_BIN;
const std::string kRevlinkDriver = KORV_REVLINK_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
// The blanks at both ends are part of the value: it is pasted between an algorithm name and an
// output path when the somatic command line is built, and without them the words would run
// together.
const std::string kSomaticSamples = " --tumor_sample TUMOR --normal_sample NORMAL ";

struct AlgoEntry {
  const char* name;
  // True when the driver's plain --help names the algorithm. An unlisted one is still registered,
  // can still be created, and still answers --help --algo NAME, so the tests that loop over the
  // table include it.
  bool listed;
};

// Every algorithm of the finished driver, in registration order.
const AlgoEntry kAlgos[] = {
    {"ReadWriter", true},           {"Genotyper", true},
    {"Haplotyper", true},           {"GVCFtyper", true},
    {"Realigner", true},            {"QualCal", true},
    {"LocusCollector", true},       {"Dedup", true},
    {"AlignmentStat", true},        {"MeanQualityByCycle", true},
    {"QualDistribution", true},     {"GCBias", true},
    {"InsertSizeMetricAlgo", true}, {"HsMetricAlgo", true},
    {"CoverageMetrics", true},      {"VarCal", true},
    {"ApplyVarCal", true},          {"VariantEvaluator", false},
    {"ZUviv", true},                {"DOzoduduvodu", true},
    {"REri", false},                {"Pairvex", true},
    {"ContaminationAssessment", true}, {"RNASplitReadsAtJunction", true},
};

// Returns a fresh vector on each call. A range-for over the call keeps that vector alive for the
// whole loop, so the references taken to its entries stay valid in the loop body.
std::vector<AlgoEntry> expectedAlgos() { return {std::begin(kAlgos), std::end(kAlgos)}; }

// Both sides are gathered into maps keyed by name, so a missing algorithm, an extra one or a wrong
// listed flag makes them differ. The maps sort their keys, so the order of registration is not
// compared here.
TEST(StartupRegistry, HoldsExactlyTheAlgorithmTable) {
  std::map<std::string, bool> expected, actual;
  for (const AlgoEntry& a : expectedAlgos()) expected[a.name] = a.listed;
  for (const auto& [name, builder] : algoRegistry()) actual[name] = builder->listed();
  EXPECT_EQ(actual, expected);
  // Two rows with one name would collapse into a single map entry above. The count is taken from
  // the array itself, so it also pins the number of rows written there.
  EXPECT_EQ(std::size(kAlgos), 24u);
}

// In a help run every algorithm only prints its usage, marks itself with the help bit and is
// deleted without having opened anything.
TEST(StartupRegistry, EveryAlgorithmCanBeCreatedForHelpAndDeleted) {
  for (const AlgoEntry& a : expectedAlgos()) {
    SCOPED_TRACE(a.name);
    AlgoContext ctx;
    ctx.mode = kModeHelp;
    // createAlgo takes an argv of plain char*, so the name is copied into a string that may be
    // written to. The copy must outlive the call and must not be resized after its address is
    // taken.
    std::string name = a.name;
    char* argv[] = {&name[0], nullptr};
    // optind is getopt's global scan position, and an earlier parse in this process may have left
    // it further on. Setting it to 1 starts the scan at the first word after the algorithm name.
    optind = 1;
    testing::internal::CaptureStderr();
    std::unique_ptr<Algo> algo(createAlgo(&ctx, 1, argv));
    // The capture is ended before the first assertion. ASSERT_NE leaves the test on failure, and a
    // capture still running then would swallow the stderr of what follows.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(algo, nullptr);
    // modeMask holds one bit per mode, with the mode's number as the bit position, hence the shift
    // before the test.
    EXPECT_NE(algo->modeMask & (1u << kModeHelp), 0u);
    // rfind with position 0 can match only at the very start, so this is a starts-with test: the
    // usage has to be the first thing written to stderr.
    EXPECT_EQ(err.rfind("Usage for " + name, 0), 0u) << err;
  }
}

// ---- help texts ----

struct HelpRow {
  // Zero means that the option has no one-letter form.
  char shortName;
  const char* name;
  // Holds the whole text of the row, with line breaks. The bracketed part with the allowed values
  // and the default is written out here too, because formatRows hands the printer no kind and no
  // default from which it could build one.
  const char* help;
};

// Per algorithm, the option rows that have a help text, in table order, as the usage lists them.
const std::map<std::string, std::vector<HelpRow>> kHelpRows = {
    {"AlignmentStat",
     {{0, "adapter_seq", "Comma separated list of adapters" "\n" "[default: AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT,AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG,AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT,AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG,AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT,AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG]"}}},
    {"ApplyVarCal",
     {{'v', "vcf", "VCF file"},
      {0, "var_type", "Variant type: SNP, INDEL, or BOTH" "\n" "[one of SNP, INDEL, BOTH, 1, 2, 3; default: SNP]"},
      {0, "recal", "Recalibration file, output from algo VarCal "},
      {0, "tranches_file", "Tranches file, output from algo VarCal"},
      {0, "sensitivity", "Truth sensitivity level" "\n" "[a number from 0 to 100; default: 0]"}}},
    {"ContaminationAssessment",
     {{0, "type", "estimate type SAMPLE,READGROUP or META" "\n" "[one of SAMPLE, READGROUP, META; default: META]"},
      {0, "min_bq", "min base qual" "\n" "[an integer from 0 to 255; default: 20]"},
      {0, "min_mapq", "min mapping qual" "\n" "[an integer from 0 to 255; default: 20]"},
      {0, "trim_frac", "most fraction of sites should be trimmed" "\n" "[a number from 0 to 1; default: 0.01]"},
      {0, "trim_thresh", "threshold for p(f>=0.5) to trim" "\n" "[a number from 0 to 1; default: 0.95]"},
      {0, "precision", "estimation precision on percent" "\n" "[a number from 0.001 to 100; default: 0.1]"},
      {0, "min_basecount", "minimal base count in a lane/sample" "\n" "[an integer from 0 to 9200000000000000000; default: 500]"},
      {0, "pop_vcf", "population vcf"},
      {0, "genotype_vcf", "genotype vcf for input samples"},
      {0, "base_report", "base report file name"}}},
    {"CoverageMetrics",
     {{0, "min_map_qual", "Minimum mapping quality" "\n" "[an integer from -1 to 255; default: -1]"},
      {0, "max_map_qual", "Maximum mapping quality" "\n" "[an integer from 0 to 2147483647; default: 2147483647]"},
      {0, "min_base_qual", "Minimum base quality" "\n" "[an integer from -1 to 255; default: -1]"},
      {0, "max_base_qual", "Maximum base quality" "\n" "[an integer from 0 to 2147483647; default: 127]"},
      {0, "count_type", "Count type for overlapping reads" "\n" "[an integer from 0 to 2; default: 0]"},
      {0, "gene_list", "Gene list file"},
      {0, "print_base_counts", "Print base counts to per-locus output"},
      {0, "omit_base_output", "Skip output at each base"},
      {0, "omit_locus_stat", "Skip statistics per locus"},
      {0, "omit_interval_stat", "Skip statistics per interval"},
      {0, "omit_sample_stat", "Skip statistics per sample"},
      {0, "include_ref_N", "Include sites with reference set to N"},
      {0, "ignore_del_sites", "Ignore sites in deletions"},
      {0, "include_del", "Include deletions. Also add deletion counts"},
      {0, "partition", "Partition: readgroup or comma separated combination of sample, platform, library, center" "\n" "[default: sample]"},
      {0, "cov_thresh", "Percent coverage threshold in statistics" "\n" "[an integer from 0 to 2147483647; default: 15]"},
      {0, "histogram_low", "Histogram lowest depth" "\n" "[an integer from 0 to 2147483647; default: 1]"},
      {0, "histogram_high", "Histogram highest depth" "\n" "[an integer from 0 to 2147483647; default: 500]"},
      {0, "histogram_bin_count", "Histogram bin count for depth" "\n" "[an integer from 1 to 32767; default: 499]"},
      {0, "histogram_scale", "Histogram bin value scale: log or linear" "\n" "[one of log, linear; default: log]"}}},
    {"DOzoduduvodu",
     {{0, "min_base_qual", "Minimum base quality to consider" "\n" "[an integer from 0 to 255; default: 10]"},
      {0, "pcr_indel_model", "PCR indel error model: none, hostile, aggressive," "\n" "or conservative" "\n" "[one of none, hostile, aggressive, conservative; default: hostile]"},
      {0, "phasing", "Disable/enable phasing: 0 or 1" "\n" "[an integer from 0 to 1; default: 1]"},
      {0, "prune_factor", "Pruning factor in the kmer graph" "\n" "[an integer from 1 to 2147483647; default: 2]"},
      {0, "normal_sample", "Normal sample name"},
      {0, "tumor_sample", "Tumor sample name"},
      {'d', "dbsnp", "dbSNP file"},
      {0, "cosmic", "Cosmic file"},
      {0, "pon", "Panel-of-normal file"},
      {0, "detect_pon", "Turn on PON VCF generation mode"},
      {0, "min_init_tumor_lod", "Minimum tumorLOD for candidate selection" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 4.0]"},
      {0, "min_init_normal_lod", "Minimum normalLOD for candidate selection" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 0.5]"},
      {0, "min_tumor_lod", "Minimum tumorLOD" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 6.3]"},
      {0, "min_normal_lod", "Minimum normalLOD" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 2.2]"},
      {0, "min_dbsnp_normal_lod", "Minimum normalLOD at dbSNP site" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 5.5]"},
      {0, "tumor_contamination_frac", "Estimated tumor contamination fraction" "\n" "[a number from 0 to 1; default: 0]"},
      {0, "normal_contamination_frac", "Estimated normal contamination fraction" "\n" "[a number from 0 to 1; default: 0]"}}},
    {"Dedup",
     {{0, "bam_compression", "BAM compression: 0-9, 0-faster, 9-better" "\n" "[an integer from 0 to 9; default: 6]"},
      {0, "output_format", "Output file format: BAM or CRAM; without it, the output" "\n" "name decides (.cram is CRAM, anything else BAM)" "\n" "[one of BAM, CRAM]"},
      {0, "cram_options", "CRAM output options"},
      {0, "merge", "Join the partial metrics of --shard runs: --merge output part1 part2 ..."},
      {0, "metrics", "Output dedup metrics file"},
      {0, "optical_dup_pix_dist", "Optical duplicate distance" "\n" "[an integer from 0 to 2147483647; default: 100]"},
      {0, "rmdup", "Remove duplicates"},
      {0, "score_info", "Input score info file, output from algo LocusCollector, required"}}},
    {"GCBias",
     {{0, "summary", "GCBias summary metrics file"}}},
    {"GVCFtyper",
     {{'d', "dbsnp", "dbSNP file"},
      {'v', "vcf", "Input gVCF file"},
      {0, "call_conf", "Call confidence level" "\n" "[a number from 0 to 3.40282e+38; default: 30]"},
      {0, "emit_conf", "Emit confidence level" "\n" "[a number from 0 to 3.40282e+38; default: 30]"},
      {0, "emit_mode", "Emit mode: variant, confident or all" "\n" "[one of variant, confident, all; default: variant]"},
      {0, "max_alt_alleles", "Maximum number of alternate alleles" "\n" "[an integer from 1 to 2147483647; default: 100]"},
      {0, "merge", "Join the partial outputs of --shard runs: --merge output part1 part2 ..."},
      {0, "uniquify_samples", "Keep a sample met again in a later input, renamed NAME:1, NAME:2, ..."}}},
    {"Genotyper",
     {{0, "annotation", "Annotations to include, or exclude using '!' prefix"},
      {'d', "dbsnp", "dbSNP file"},
      {0, "var_type", "Variant type to call: snp, indel or both" "\n" "[one of snp, indel, both, 1, 2, 3; default: snp]"},
      {0, "call_conf", "Call confidence level" "\n" "[a number from 0 to 3.40282e+38; default: 30]"},
      {0, "emit_conf", "Emit confidence level" "\n" "[a number from 0 to 3.40282e+38; default: 30]"},
      {0, "emit_mode", "Emit mode: variant, confident or all" "\n" "[one of variant, confident, all; default: variant]"},
      {0, "min_base_qual", "Minimum base quality to consider" "\n" "[an integer from 0 to 255; default: 17]"},
      {0, "ploidy", "Sample ploidy" "\n" "[an integer from 1 to 20; default: 2]"},
      {0, "given", "Call only the variants given in a vcf file"},
      {0, "merge", "Join the partial outputs of --shard runs: --merge output part1 part2 ..."}}},
    {"Haplotyper",
     {{0, "annotation", "Annotations to include, or exclude using '!' prefix"},
      {'d', "dbsnp", "dbSNP file"},
      {0, "call_conf", "Call confidence level" "\n" "[a number from 0 to 3.40282e+38; default: 30]"},
      {0, "emit_conf", "Emit confidence level" "\n" "[a number from 0 to 3.40282e+38; default: 30]"},
      {0, "emit_mode", "Emit mode: variant, confident, all or gvcf" "\n" "[one of variant, confident, all, gvcf; default: variant]"},
      {0, "given", "Call only the variants given in a vcf file"},
      {0, "gq_bands", "GQ band thresholds: bounds a, ranges a-b or a-b/step," "\n" "ascending, each from 1 to 100" "\n" "[default: 1-60,60-99/10,99]"},
      {0, "merge", "Join the partial outputs of --shard runs: --merge output part1 part2 ..."},
      {0, "min_base_qual", "Minimum base quality to consider" "\n" "[an integer from 0 to 255; default: 10]"},
      {0, "pcr_indel_model", "PCR indel error model: none, hostile, aggressive," "\n" "or conservative" "\n" "[one of none, hostile, aggressive, conservative; default: conservative]"},
      {0, "phasing", "Disable/enable phasing: 0 or 1; without it, on for diploid" "\n" "samples in gvcf mode" "\n" "[an integer from 0 to 1]"},
      {0, "ploidy", "Sample ploidy" "\n" "[an integer from 1 to 1412; default: 2]"},
      {0, "prune_factor", "Pruning factor in the kmer graph" "\n" "[an integer from 0 to 2147483647; default: 2]"},
      {0, "trim_soft_clip", "Trim off soft-clipped bases"}}},
    {"HsMetricAlgo",
     {{0, "targets_list", "Targets location interval list file"},
      {0, "baits_list", "Baits location interval list file"},
      {0, "clip_overlapping_reads", "Clip overlapping reads if present"},
      {0, "min_map_qual", "Minimum read mapping quality" "\n" "[an integer from 0 to 255; default: 1]"},
      {0, "min_base_qual", "Minimum base quality" "\n" "[an integer from 0 to 255; default: 0]"}}},
    {"InsertSizeMetricAlgo",
     {}},
    {"LocusCollector",
     {{0, "fun", "Function" "\n" "[default: score_info]"}}},
    {"MeanQualityByCycle",
     {}},
    {"Pairvex",
     {{0, "svtype", "Structural variant types to call: DEL, DUP, INV, FUS or ALL," "\n" "comma-separated; -TYPE leaves one out" "\n" "[default: FUS]"},
      {0, "normal_sample", "Normal sample name"},
      {0, "tumor_sample", "Tumor sample name"},
      {0, "min_base_qual", "Minimal base quality to consider" "\n" "[an integer from 0 to 255; default: 10]"},
      {0, "pcr_indel_model", "PCR indel error model: none, hostile, aggressive," "\n" "or conservative" "\n" "[one of none, hostile, aggressive, conservative; default: conservative]"},
      {0, "phasing", "Disable/enable phasing: 0 or 1" "\n" "[an integer from 0 to 1; default: 1]"},
      {0, "prune_factor", "Pruning factor in the kmer graph" "\n" "[an integer from 1 to 2147483647; default: 2]"},
      {'d', "dbsnp", "dbSNP file"},
      {0, "cosmic", "Cosmic file"},
      {0, "pon", "Panel-of-normal file"},
      {0, "min_init_tumor_lod", "Minimum tumorLOD for canidate selection" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 4.0]"},
      {0, "min_init_normal_lod", "Minimum normalLOD for canidate selection" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 0.5]"},
      {0, "min_tumor_lod", "Minimum tumorLOD" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 6.3]"},
      {0, "min_normal_lod", "Minimum normalLOD" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 2.2]"},
      {0, "min_dbsnp_normal_lod", "Minimum normalLOD at dbSNP site" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 5.5]"},
      {0, "tumor_contamination_frac", "Estimated tumor contamination fraction" "\n" "[a number from 0 to 1; default: 0]"},
      {0, "normal_contamination_frac", "Estimated normal contamination fraction" "\n" "[a number from 0 to 1; default: 0]"},
      {0, "given", "Call only the variants given in a vcf file"},
      {0, "sv_mask_ext", "Mask range for detected sv" "\n" "[an integer from -1 to 9223372036854775807; default: 0]"},
      {0, "sv_map_cmd", "Command to re-align low mapping qual reads"}}},
    {"QualCal",
     {{'k', "known_sites", "VCF file of known polymorphic sites"},
      {0, "merge", "Join the partial tables of --shard runs: --merge output part1 part2 ..."},
      {0, "plot", "Plot mode"},
      {0, "before", "'before' calibration table (plot mode only)"},
      {0, "after", "'after' calibration table (plot mode only)"}}},
    {"QualDistribution",
     {}},
    {"REri",
     {}},
    {"RNASplitReadsAtJunction",
     {{0, "bam_compression", "BAM compression: 0-9, 0-faster, 9-better" "\n" "[an integer from 0 to 9; default: 6]"},
      {0, "output_format", "Output file format: BAM or CRAM; without it, the output" "\n" "name decides (.cram is CRAM, anything else BAM)" "\n" "[one of BAM, CRAM]"},
      {0, "cram_options", "CRAM output options"},
      {0, "splices_hist", "Output file of the histogram of splices"},
      {0, "reads_hist", "Output file of the histogram of split reads"},
      {0, "reassign_mapq", "Set mapq mapping as mapq_from:mapq_to"},
      {0, "ignore_overhang", "Do not fix overhanging sections of the reads"},
      {0, "overhang_max_bases", "Maximum bases in overhang, no clip if >" "\n" "[an integer from 0 to 2147483647; default: 40]"},
      {0, "overhang_max_mismatches", "Maximum mismatches in overhang, clip if >" "\n" "[an integer from 0 to 2147483647; default: 1]"}}},
    {"ReadWriter",
     {{0, "bam_compression", "BAM compression: 0-9, 0-faster, 9-better" "\n" "[an integer from 0 to 9; default: 6]"},
      {0, "output_format", "Output file format: BAM or CRAM; without it, the output" "\n" "name decides (.cram is CRAM, anything else BAM)" "\n" "[one of BAM, CRAM]"},
      {0, "cram_options", "CRAM output options"}}},
    {"Realigner",
     {{'k', "known_sites", "VCF file of known indel"},
      {0, "bam_compression", "BAM compression: 0-9, 0-faster, 9-better" "\n" "[an integer from 0 to 9; default: 6]"},
      {0, "output_format", "Output file format: BAM or CRAM; without it, the output" "\n" "name decides (.cram is CRAM, anything else BAM)" "\n" "[one of BAM, CRAM]"},
      {0, "cram_options", "CRAM output options"},
      {0, "interval_list", "Interval list to create realign targets"}}},
    {"VarCal",
     {{'v', "vcf", "VCF file"},
      {0, "var_type", "Variant type: SNP, INDEL, or BOTH" "\n" "[one of SNP, INDEL, BOTH, 1, 2, 3; default: SNP]"},
      {0, "resource", "Resource VCF file name"},
      {0, "resource_param", "Resource params, must be paired with --resource"},
      {0, "aggregate_data", "Aggregate VCF file"},
      {0, "annotation", "Annotation"},
      {0, "max_gaussians", "Maximum of gaussians for the positive model; without it," "\n" "8 for SNP and 4 for INDEL" "\n" "[an integer from 1 to 2147483647]"},
      {0, "srand", "random seed" "\n" "[an integer from -9223372036854775808 to 9223372036854775807; default: 47382911]"},
      {0, "max_mq", "Maximum MQ" "\n" "[a number from -1.79769e+308 to 1.79769e+308; default: 0]"},
      {0, "tranches_file", "Tranches output file"},
      {0, "plot_file", "Plot datat output file"}}},
    {"VariantEvaluator",
     {{'d', "dbsnp", "dbSNP file"},
      {'k', "known", "Known variants file"},
      {0, "comp", "Comparison file"},
      {0, "eval", "Evaluation file (required)"},
      {0, "name", "Track name for the next comp or eval file"}}},
    {"ZUviv",
     {{'d', "dbsnp", "dbSNP file"},
      {0, "normal_sample", "Normal sample name"},
      {0, "tumor_sample", "Tumor sample name"},
      {0, "cosmic", "Cosmic file"},
      {0, "pon", "Panel-of-normal file"},
      {0, "call_stats_out", "Call stats output file"},
      {0, "stdcov_out", "Standard coverage output file"},
      {0, "q20cov_out", "Q20 coverage output file"},
      {0, "power_out", "Power output file"},
      {0, "tumor_depth_out", "Tumor read depth output file"},
      {0, "normal_depth_out", "Normal read depth output file"},
      {0, "detect_pon", "Turn on PON VCF generation mode"},
      {0, "pon_sample", "Sample name used in PON mode"},
      {0, "min_init_tumor_lod", "Minimum tumor LOD for candidate selection" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 4.0]"},
      {0, "min_tumor_lod", "Minimum tumor LOD" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 6.3]"},
      {0, "contamination_frac", "Estimated contamination fraction" "\n" "[a number from 0 to 1; default: 0.02]"},
      {0, "min_cell_mutation_frac", "Minimum fraction of mutated cells" "\n" "[a number from 0 to 1; default: 0]"},
      {0, "min_normal_lod", "Minimum normal LOD" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 2.2]"},
      {0, "min_strand_bias_lod", "Minimum strand bias LOD" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 2.0]"},
      {0, "min_strand_bias_power", "Minimum strand bias power" "\n" "[a number from 0 to 1; default: 0.9]"},
      {0, "min_dbsnp_normal_lod", "Minimum normal LOD at dbSNP locus" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 5.5]"},
      {0, "min_normal_allele_frac", "Minimum normal allele fraction" "\n" "[a number from 0 to 1; default: 0]"},
      {0, "min_tumor_allele_frac", "Minimum tumor allele frac" "\n" "[a number from 0 to 1; default: 0.005]"},
      {0, "min_base_qual", "Minimum base quality to consider" "\n" "[an integer from 0 to 255; default: 5]"},
      {0, "max_indel", "Maximum number of reads with nearby indel" "\n" "[an integer from 0 to 2147483647; default: 3]"},
      {0, "max_read_clip_frac", "Maximum ratio of softclip reads" "\n" "[a number from 0 to 1; default: 0.3]"},
      {0, "max_mapq0_frac", "Maximum ratio of mapqual 0 reads" "\n" "[a number from 0 to 1; default: 0.5]"},
      {0, "min_pir_median", "Minimum median of in-read-offset" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 10]"},
      {0, "min_pir_mad", "Minimum MAD of in-read-offset" "\n" "[a number from -3.40282e+38 to 3.40282e+38; default: 3]"},
      {0, "max_alt_mapq", "Minimum tumor max mapqual of alt allele reads" "\n" "[an integer from 0 to 255; default: 20]"},
      {0, "max_normal_alt_cnt", "Maximum number of normal alt allele reads" "\n" "[an integer from 0 to 2147483647; default: 2]"},
      {0, "max_normal_alt_qsum", "Maximum normal alt allele qual score sum" "\n" "[an integer from 0 to 2147483647; default: 20]"},
      {0, "max_normal_alt_frac", "Maximum normal alt allele fraction" "\n" "[a number from 0 to 1; default: 0.03]"},
      {0, "power_allele_frac", "Allele frac used in power calc" "\n" "[a number from 0 to 1; default: 0.3]"}}},
};

// The listing the shared usage printer makes of these rows.
std::string formatRows(const std::vector<HelpRow>& rows) {
  std::vector<OptionDesc> table;
  // Each row goes in with hasArg 1, flags such as rmdup included, and with the remaining fields of
  // OptionDesc left at their defaults. The comparison with the driver's text therefore relies on
  // the printed row not showing whether an option takes a value.
  for (const HelpRow& r : rows) table.push_back({r.name, 1, r.shortName, r.help});
  // The parser gets a bare pointer and no length, so a row with a null name has to close the
  // table. It is pushed last, before data() is taken, since a later push_back could move the rows.
  table.push_back({nullptr, 0, 0, nullptr});
  OptionParser parser(table.data());
  char* text = nullptr;
  size_t size = 0;
  // open_memstream gives a FILE that writes into a growing heap buffer, which lets the printer's
  // FILE interface fill a string. Nothing reaches the disk or the test's own stderr.
  FILE* f = open_memstream(&text, &size);
  parser.printUsage(f, nullptr);
  // text and size are sure to be current only after a flush or a close, so the stream is closed
  // before they are read. The buffer then belongs to the caller, which copies it into a string and
  // frees it.
  fclose(f);
  std::string out(text, size);
  free(text);
  return out;
}

// Replaces from left to right and goes on after the inserted text, so a replacement that itself
// contains `from` is not replaced again. With "a.b.c", "." and "--", the first hit at 1 gives
// "a--b.c", the search resumes at 3, finds the next dot at 4 and gives "a--b--c". `from` must not
// be empty: an empty string is found at each position, and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// The expected listing is built from the table's listed entries and compared with the tail of
// stderr. What the driver prints before the listing is left open, but nothing may follow it.
TEST(StartupHelp, DriverHelpListsTheListedAlgorithmsInByteOrder) {
  testutil::RunResult r = testutil::run(kDriver + " --help");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> listed;
  for (const AlgoEntry& a : expectedAlgos())
    if (a.listed) listed.push_back(a.name);
  // std::string compares byte by byte, so capital letters come before small ones: "DOzoduduvodu"
  // sorts before "Dedup" because 'O' has a lower code than 'e'. A listing sorted without regard to
  // case would fail here.
  std::sort(listed.begin(), listed.end());
  std::string expected = "\nAvailable algos:\n";
  for (const std::string& n : listed) expected += "  " + n + "\n";
  // Checked with ASSERT because the next line subtracts the sizes. With a shorter output the
  // unsigned difference would wrap round and substr would throw instead of giving a readable
  // failure.
  ASSERT_GE(r.err.size(), expected.size());
  EXPECT_EQ(r.err.substr(r.err.size() - expected.size()), expected);
  // Looks through the whole output and not just the listing, so an unlisted algorithm may not be
  // mentioned in the general help text either.
  EXPECT_EQ(r.err.find("VariantEvaluator"), std::string::npos);
  EXPECT_EQ(r.err.find("REri"), std::string::npos);
}

// Runs the real driver once per algorithm and compares the whole text after the options title with
// the rows of kHelpRows. Order, wording, ranges and defaults are pinned together, so a change to
// an option's help has to be made in that table as well.
TEST(StartupHelp, EveryAlgorithmListsItsOptionRows) {
  for (const AlgoEntry& a : expectedAlgos()) {
    SCOPED_TRACE(a.name);
    const std::string name = a.name;
    testutil::RunResult r = testutil::run(kDriver + " --help --algo " + name);
    EXPECT_EQ(r.status, 0) << r.err;
    // The usage belongs on stderr, and a help run leaves stdout empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Usage for " + name, 0), 0u) << r.err;
    auto rows = kHelpRows.find(name);
    // An algorithm added to kAlgos without an entry in kHelpRows stops the test here, before the
    // end iterator would be dereferenced. An algorithm with no listed rows still needs an entry,
    // with an empty list.
    ASSERT_NE(rows, kHelpRows.end()) << "no option rows transcribed for " << name;
    const std::string title = "\nOptions for " + name + ":\n";
    const size_t at = r.err.find(title);
    // Without a title the listing counts as empty, which matches an algorithm whose expected rows
    // are empty, such as QualDistribution. A title with nothing after it gives the same empty
    // string, so this comparison cannot tell the two apart; the check after the loop does so for
    // REri.
    const std::string listing = at == std::string::npos ? "" : r.err.substr(at + title.size());
    EXPECT_EQ(listing, formatRows(rows->second));
  }
  // REri has a table whose rows are all unlisted: the title stands alone.
  const std::string reri = testutil::run(kDriver + " --help --algo REri").err;
  const std::string title = "\n\nOptions for REri:\n";
  // Compares the end of the output, so the title has to be the last thing printed. The size test
  // comes first and keeps the subtraction in compare from wrapping on short output.
  EXPECT_TRUE(reri.size() > title.size() && reri.compare(reri.size() - title.size(), title.size(), title) == 0) << reri;
}

// Every listed row that takes a value and has a default: the default is a value the row's own
// check accepts (in range, one of the choices), and the usage shows the row with it. Flags have
// no default (they are off unless given). A checked row without a default is one whose value in
// absence depends on other settings; its help says what it is, and it is named here.
TEST(StartupHelp, EveryListedDefaultIsAValueItsRowAccepts) {
  // Keys have the form "ALGORITHM --option", the same form that is built below for each checked
  // row found without a default.
  const std::set<std::string> toldInWords = {
      "Dedup --output_format",     "Haplotyper --phasing",   "RNASplitReadsAtJunction --output_format",
      "ReadWriter --output_format", "Realigner --output_format", "VarCal --max_gaussians",
  };
  // Collects the exceptions met on the way. Comparing it with toldInWords at the end also catches
  // a stale entry, one whose row has since gained a default or gone away.
  std::set<std::string> seenInWords;
  for (const AlgoEntry& a : expectedAlgos()) {
    SCOPED_TRACE(a.name);
    AlgoContext ctx;
    ctx.mode = kModeHelp;
    std::string name = a.name;
    char* argv[] = {&name[0], nullptr};
    optind = 1;
    testing::internal::CaptureStderr();
    std::unique_ptr<Algo> algo(createAlgo(&ctx, 1, argv));
    const std::string usage = testing::internal::GetCapturedStderr();
    ASSERT_NE(algo, nullptr);
    // Ties the two views of one table together: the options title is printed exactly when helpRows
    // has entries. Unlisted rows count as entries, which is why REri has a title with nothing
    // beneath it.
    EXPECT_EQ(algo->helpRows.empty(), usage.find("\nOptions for ") == std::string::npos) << usage;
    for (const OptionDesc& row : algo->helpRows) {
      // A row without help text is accepted on the command line but is not shown in the usage, so
      // there is no listed default to check.
      if (!row.help) continue;
      SCOPED_TRACE(row.name);
      if (row.hasArg == 0) {
        EXPECT_EQ(row.defaultValue, nullptr);
        continue;
      }
      if (!row.defaultValue) {
        // Free text and file names have no set of allowed values, so a missing default needs no
        // explanation. Numbers and choices do have one and must be named in toldInWords.
        if (row.kind == kOptText || row.kind == kOptFile) continue;
        const std::string key = name + " --" + row.name;
        EXPECT_EQ(toldInWords.count(key), 1u) << "a checked value without a default: " << key;
        seenInWords.insert(key);
        continue;
      }
      EXPECT_TRUE(OptionParser::allows(row, row.defaultValue)) << row.defaultValue;
      // Prints this one row through the shared printer. Unlike formatRows it passes the complete
      // row, so the printer itself adds the allowed values and the default to the help text.
      std::vector<OptionDesc> alone = {row, {nullptr, 0, 0, nullptr}};
      char* text = nullptr;
      size_t size = 0;
      FILE* f = open_memstream(&text, &size);
      OptionParser(alone.data()).printUsage(f, nullptr);
      fclose(f);
      const std::string listed(text, size);
      free(text);
      // The closing bracket and line break are part of the search, so the default has to match in
      // full: without them, "default: 2" would also be found in "default: 20".
      EXPECT_NE(listed.find("default: " + std::string(row.defaultValue) + "]\n"), std::string::npos) << listed;
      // The row printed alone must appear unchanged in the full usage, which shows that the
      // default seen above is also what a user reads there.
      EXPECT_NE(usage.find(listed), std::string::npos) << usage;
    }
  }
  // Works in both directions: each exception named above must have been met, and nothing else may
  // have been recorded.
  EXPECT_EQ(seenInWords, toldInWords);
}

// What the set-up of an algorithm's group `words` (its name first) fails with, without inputs;
// empty when it goes through.
std::string setUpFailure(std::vector<std::string> words) {
  AlgoContext ctx;
  // Traversal mode makes createAlgo set the algorithm up as for a run, so option values are read
  // and checked. In help mode it would only print the usage.
  ctx.mode = kModeTraversal;
  std::vector<char*> argv;
  // argv points into the strings of `words`, which was passed by value and so belongs to this
  // call. The vector must not be changed from here on, or the pointers would dangle.
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  optind = 1;
  std::string what;
  testing::internal::CaptureStderr();
  try {
    // The count leaves out the closing null pointer, as in main. An algorithm that is set up
    // without an exception is destroyed at the end of the try block, and `what` stays empty.
    std::unique_ptr<Algo> algo(createAlgo(&ctx, static_cast<int>(words.size()), argv.data()));
  } catch (const std::exception& e) {
    what = e.what();
  }
  // Ends the capture on both paths and drops the text. Only the exception's message counts as a
  // failure, so a warning on stderr does not.
  testing::internal::GetCapturedStderr();
  return what;
}

// What the set-up of `name` says of `option` given `value`: the refusal that names the option
// with the value, or empty when the value passed (the set-up may still fail later for want of
// inputs, which the probe gives none).
std::string refusalOf(const std::string& name, const std::string& option, const std::string& value,
                      const std::string& out) {
  // The probe gives one option, one value and an output path. Since no inputs are given, the
  // set-up may also fail for reasons that have nothing to do with the option, and these have to be
  // filtered out below.
  const std::string what = setUpFailure({name, "--" + option, value, out});
  // A refusal is recognised by its wording, either "invalid OPTION VALUE" or "--OPTION VALUE". A
  // new message that names the option in another way would be taken for a pass, so its wording has
  // to be kept in step with this search.
  const bool named = what.find("invalid " + option + " " + value) != std::string::npos ||
                     what.find("--" + option + " " + value) != std::string::npos;
  return named ? what : std::string();
}

// Every range a usage lists is the one the set-up keeps: both ends it prints, and a value
// between, pass every check of the option; and a row that lists no range is refused no number
// for being out of one.
TEST(StartupHelp, EveryRangeTheUsageListsIsTheOneTheRunKeeps) {
  testutil::TempDir dir;
  const std::string out = dir.file("out.vcf.gz");
  // Filled while the algorithms are walked and read again after the loop, when Pairvex's rows are
  // compared with those of DOzoduduvodu.
  std::map<std::string, std::map<std::string, std::string>> ranges;  // algorithm -> row -> as listed
  for (const AlgoEntry& a : expectedAlgos()) {
    SCOPED_TRACE(a.name);
    AlgoContext help;
    help.mode = kModeHelp;
    std::string name = a.name;
    char* argv[] = {&name[0], nullptr};
    optind = 1;
    testing::internal::CaptureStderr();
    std::unique_ptr<Algo> algo(createAlgo(&help, 1, argv));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(algo, nullptr);
    for (const OptionDesc& row : algo->helpRows) {
      // Leaves out unlisted rows, flags and choices. A choice lists words instead of a range, so
      // it has no ends to probe.
      if (!row.help || row.hasArg != 1 || row.kind == kOptChoice) continue;
      SCOPED_TRACE(row.name);
      const std::string listed = OptionParser::allowedText(row);
      ranges[name][row.name] = listed;
      if (row.kind == kOptText || row.kind == kOptFile) {
        // A negative number, zero, a fraction and a very large number would each fall outside some
        // common numeric range. The row may still refuse them for another reason, such as a file
        // that cannot be opened; only the "(must be a" wording of a range refusal fails the test.
        for (const char* value : {"-1", "0", "0.5", "1e300"}) {
          const std::string refusal = refusalOf(name, row.name, value, out);
          EXPECT_EQ(refusal.find("(must be a"), std::string::npos) << "a range the usage does not list: " << refusal;
        }
        continue;
      }
      // "an integer from LO to HI" / "a number from LO to HI", as the usage prints it.
      const size_t from = listed.find(" from "), to = listed.find(" to ");
      ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << listed;
      const std::string lo = listed.substr(from + 6, to - from - 6), hi = listed.substr(to + 4);
      // Both ends go in exactly as the usage prints them, so this also shows that a printed bound,
      // rounded as it may be, is itself accepted.
      std::vector<std::string> values = {lo, hi};
      if (row.kind == kOptReal) {
        char mid[40];
        // The midpoint is written with %g, which keeps six significant digits: 0 to 100 gives
        // "50", and a range symmetric about zero gives "0". Integer rows are probed at their ends
        // only, as a midpoint could be a fraction.
        snprintf(mid, sizeof mid, "%g", (std::stod(lo) + std::stod(hi)) / 2);
        values.push_back(mid);
      }
      for (const std::string& value : values) {
        // An empty refusal does not mean that the set-up succeeded, only that no message named
        // this option with this value. The listed text is added to the failure so that a mismatch
        // shows the promised range.
        EXPECT_EQ(refusalOf(name, row.name, value, out), "") << "--" << row.name << " " << value << " (" << listed << ")";
      }
    }
  }
  // Pairvex hands its small-variant options to the caller it runs, which checks them once its
  // inputs are open: each lists the caller's range.
  for (const auto& [option, listed] : ranges["Pairvex"]) {
    // Options that Pairvex has and the caller lacks, such as sv_mask_ext, are passed over. Where
    // both have the option, the texts from allowedText must agree; these carry the range but not
    // the default. Indexing `ranges` inside the loop is harmless to the iteration, because
    // inserting into a std::map leaves references to other entries valid.
    auto caller = ranges["DOzoduduvodu"].find(option);
    if (caller != ranges["DOzoduduvodu"].end()) {
      EXPECT_EQ(listed, caller->second) << "Pairvex --" << option;
    }
  }
}

// The rows of `name`'s option table, as its help run keeps them (listed or not).
std::vector<OptionDesc> optionRows(const std::string& name) {
  AlgoContext help;
  help.mode = kModeHelp;
  std::string word = name;
  char* argv[] = {&word[0], nullptr};
  optind = 1;
  testing::internal::CaptureStderr();
  std::unique_ptr<Algo> algo(createAlgo(&help, 1, argv));
  testing::internal::GetCapturedStderr();
  // The rows are copied into the result before algo is destroyed, and no algorithm gives an empty
  // list. Unlike the usage text, the rows include those without help, so the test for repeated
  // options covers unlisted ones as well.
  return algo ? algo->helpRows : std::vector<OptionDesc>();
}

// Every option of every algorithm that takes one value, given again with another, is refused at
// set-up naming it and both values: the run would take the last, silently. So is another name of
// one value given beside it with another value, a value that replaces the ones before it where
// the others add with a prefix, and a key of the CRAM settings given two values. An option whose
// every use adds a value (a list, a set of files) is never refused for it.
TEST(StartupOptions, EveryOptionThatTakesOneValueIsRefusedGivenTwice) {
  testutil::TempDir dir;
  const std::string out = dir.file("out.vcf.gz");
  // Makes an indexed VCF that has a header and no records, and an empty gene list, so that options
  // which open their file at set-up have something to open. The doubled backslashes leave \n and
  // \t for the shell's printf to expand.
  testutil::check("printf '##fileformat=VCFv4.2\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n' | bgzip > " +
                  dir.file("s.vcf.gz") + " && tabix -p vcf " + dir.file("s.vcf.gz") + " && : > " + dir.file("genes.txt"));
  // A first value that the set-up reads as it is given, where "1" would fail on its own.
  const std::map<std::string, std::string> firstText = {
      {"fun", "fixmate"}, {"reassign_mapq", "255:60"}, {"dbsnp", dir.file("s.vcf.gz")}, {"gene_list", dir.file("genes.txt")}};
  // Options whose uses add settings by key: one key given two values.
  const std::map<std::string, std::pair<std::string, std::string>> settingsRows = {
      {"cram_options", {"version=3.0", "version=2.1"}}};
  // Count how many options went through each branch below. Without the checks at the end, a row
  // attribute that was no longer set would skip its branch and the test would still pass.
  int oneValue = 0, aliases = 0, prefixed = 0, settings = 0;
  for (const AlgoEntry& a : expectedAlgos()) {
    SCOPED_TRACE(a.name);
    const std::vector<OptionDesc> rows = optionRows(a.name);
    for (const OptionDesc& given : rows) {
      if (given.hasArg == 0) continue;
      SCOPED_TRACE(given.name);
      // Another name of one value takes the values of the row that holds it.
      const OptionDesc* held = &given;
      for (const OptionDesc& other : rows) {
        if (given.sameAs && other.name == std::string(given.sameAs)) held = &other;
      }
      // Fails when sameAs names a row that the table does not have, since held would then still
      // point at the alias itself.
      ASSERT_TRUE(!given.sameAs || held != &given) << "no row " << given.sameAs;
      const OptionDesc& row = *held;
      // Two values the row allows: its two bounds, its first two choices, or two texts.
      std::string first, second;
      const std::string listed = OptionParser::allowedText(row);
      if (row.kind == kOptInt || row.kind == kOptReal) {
        const size_t from = listed.find(" from "), to = listed.find(" to ");
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << listed;
        // The two bounds serve as two different values that are both in range, so the refusal can
        // come only from giving the option twice and not from either value.
        first = listed.substr(from + 6, to - from - 6);
        second = listed.substr(to + 4);
      } else if (row.kind == kOptChoice) {
        const std::string choices = row.choices;
        first = choices.substr(0, choices.find(','));
        // Takes the word between the first comma and the second. For "a,b,c" the length is 3 - 1 -
        // 1 = 1, giving "b". For "a,b" there is no second comma, find returns npos, and substr
        // cuts the very large length at the end of the string.
        second = choices.substr(first.size() + 1, choices.find(',', first.size() + 1) - first.size() - 1);
      } else {
        first = firstText.count(row.name) ? firstText.at(row.name) : "1";
        // The second text need not be usable: for dbsnp, "2" stands where a file name is expected.
        // The exact messages compared below require the repeated use to be refused before this
        // value causes an error of its own.
        second = "2";
      }
      // Writes an option the way the refusals do: "-d (--dbsnp)" for one with a short name,
      // "--cosmic" for one without.
      const auto named = [](const OptionDesc& r) {
        return r.shortName ? std::string("-") + static_cast<char>(r.shortName) + " (--" + r.name + ")"
                           : std::string("--") + r.name;
      };
      const std::string option = std::string("--") + given.name;
      const std::string what = setUpFailure({a.name, option, first, option, second, out});
      // Options whose uses add up must not be refused for being repeated. The set-up may fail for
      // something else, so only the "given twice" wording is looked for.
      if (given.repeats) {
        EXPECT_EQ(what.find("given twice"), std::string::npos) << what;
        auto keyed = settingsRows.find(given.name);
        if (keyed == settingsRows.end()) continue;
        // In two uses or in one.
        ++settings;
        const auto& [one, two] = keyed->second;
        // Builds the full message, with the key cut off before the equals sign. For ReadWriter it
        // begins "ReadWriter: --cram_options gives version twice, as version=3.0 and as
        // version=2.1".
        const std::string refused = std::string(a.name) + ": " + option + " gives " + one.substr(0, one.find('=')) +
                                    " twice, as " + one + " and as " + two +
                                    ": a setting takes one value; give it once";
        EXPECT_EQ(setUpFailure({a.name, option, one, option, two, out}), refused);
        // The same two settings joined by a comma in a single use must give the same message, so
        // the clash is judged by key and not by how many times the option appears.
        EXPECT_EQ(setUpFailure({a.name, option, one + "," + two, out}), refused);
        continue;
      }
      // Counts each option that takes one value, including aliases and prefixed ones, which also
      // count in their own totals further down.
      ++oneValue;
      const std::string twice = std::string(a.name) + ": " + named(given) + " is given twice, as ";
      if (given.addsWith) {
        // Values with the prefix add, after one without it or alone; one without it after any
        // other would drop what came before.
        ++prefixed;
        const std::string add(1, given.addsWith);
        const std::string replaces = ": a value without " + add +
                                     " replaces the values before it; give it once, first, and add to it with " + add;
        // A plain value after a plain value: the second would discard the first, so it is refused
        // with advice on how to add instead.
        EXPECT_EQ(what, twice + first + " and as " + second + replaces);
        // A plain value after a prefixed one is refused too, and the message quotes the first
        // value with its prefix, as it was typed.
        EXPECT_EQ(setUpFailure({a.name, option, add + first, option, second, out}),
                  twice + add + first + " and as " + second + replaces);
        // The accepted order: one plain value first, then prefixed ones. The third use repeats the
        // first value with the prefix, so more than one addition is covered.
        const std::string adding =
            setUpFailure({a.name, option, first, option, add + second, option, add + first, out});
        EXPECT_EQ(adding.find("given twice"), std::string::npos) << adding;
        continue;
      }
      // The whole message is compared, not just a part of it, so the algorithm, the option's names
      // and both values in the order given are pinned, and no other failure may come first.
      EXPECT_EQ(what, twice + first + " and as " + second + ": it takes one value; give it once");
      if (!given.sameAs) continue;
      // Beside the row that holds its value, either way round; with the same value it is taken.
      ++aliases;
      const std::string other = std::string("--") + row.name;
      // Takes the two rows in the order they stand on the command line, because the message names
      // them and their values in that order. The calls below swap the arguments along with the
      // words.
      const auto both = [&](const OptionDesc& x, const OptionDesc& y) {
        return std::string(a.name) + ": " + named(x) + " and " + named(y) + " set one value, given as " + first +
               " and as " + second + ": give it once, by one of them";
      };
      EXPECT_EQ(setUpFailure({a.name, option, first, other, second, out}), both(given, row));
      EXPECT_EQ(setUpFailure({a.name, other, first, option, second, out}), both(row, given));
      // Giving both names with equal values leaves nothing to choose between, so it must not be
      // refused. Only that wording is excluded, as the set-up may still fail for lack of inputs.
      const std::string same = setUpFailure({a.name, option, first, other, first, out});
      EXPECT_EQ(same.find("set one value"), std::string::npos) << same;
    }
  }
  // A lower bound, so that adding an option does not break the test, while a loop that skipped
  // most rows would. The three counts after it are exact: a new alias, prefixed option or settings
  // option has to be entered here on purpose.
  EXPECT_GT(oneValue, 300);
  EXPECT_EQ(aliases, 2);   // ZUviv's --pon_sample, ContaminationAssessment's --beta_thresh
  EXPECT_EQ(prefixed, 1);  // Haplotyper's --kmer_sizes
  EXPECT_EQ(settings, 4);  // --cram_options of the four read writers
}

// An unknown name among several groups makes the exit status 1 but does not cut the others short.
// The expected text joins the outputs of separate runs with one line break between them, so each
// group prints the same as when asked for alone, in the order given.
TEST(StartupHelp, GroupsWithUnknownNamesServeTheOthers) {
  auto single = [](const char* name) { return testutil::run(kDriver + " --help --algo " + name).err; };
  testutil::RunResult r =
      testutil::run(kDriver + " --help --algo Nope --algo ReadWriter --algo Missing --algo REri --algo VarCal");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, single("Nope") + "\n" + single("ReadWriter") + "\n" + single("Missing") + "\n" + single("REri") +
                       "\n" + single("VarCal"));
}

// ---- link order ----

// The driver linked with the algorithm libraries in reverse order says exactly the same.
TEST(StartupLinkOrder, ReversedLinkPrintsTheSameHelp) {
  std::string all;
  for (const AlgoEntry& a : expectedAlgos()) all += std::string(" --algo ") + a.name;
  // Compares the plain help and then one command that asks for the help of all algorithms at once.
  // Each argument string begins with a blank because it is appended directly to the binary's path.
  for (const std::string& args : {std::string(" --help"), " --help" + all}) {
    testutil::RunResult normal = testutil::run(kDriver + args);
    testutil::RunResult reversed = testutil::run(kRevlinkDriver + args);
    EXPECT_EQ(normal.status, 0);
    EXPECT_EQ(reversed.status, 0);
    // The two binaries have different paths, so a path quoted in the text would differ between the
    // runs. Both are replaced with one word before the comparison, and any difference left is a
    // real one.
    EXPECT_EQ(replaceAll(reversed.err, kRevlinkDriver, "driver"), replaceAll(normal.err, kDriver, "driver"));
  }
}

// Under the sanitizer build the initialisation-order checker watches every static initialiser
// that reads a global of another file before that file's initialisers ran; elsewhere the
// options are ignored and the runs must simply succeed.
TEST(StartupLinkOrder, InitialisationOrderCheckerFindsNothing) {
  testutil::TempDir dir;
  // Placed before the command so that the shell sets it for that one run; the trailing blank keeps
  // it apart from the path. Leak detection is switched off because a leak report would change the
  // exit status, and this test is about initialisation order.
  const std::string env = "ASAN_OPTIONS=check_initialization_order=1:strict_init_order=1:detect_leaks=0 ";
  // One pass with three algorithms at once, two callers of read data and a read writer, so the run
  // goes past start-up and uses registered algorithms and not just their help.
  const std::string traversal = " -t 2 -r " + kData + "/ref.fa -i " + kData + "/sample.bam --interval chr1:1-20000" +
                                " --algo Haplotyper " + dir.file("h.vcf.gz") + " --algo MeanQualityByCycle " +
                                dir.file("mq.txt") + " --algo ReadWriter " + dir.file("out.bam");
  // The somatic callers on the tumour / normal pair: a few kilobases with calls in both outputs.
  const std::string somatic = " -t 2 -r " + kData + "/ref.fa -i " + kData + "/onco/tumor.bam -i " + kData +
                              "/onco/normal.bam --interval chr1:1-4000 --algo DOzoduduvodu" + kSomaticSamples +
                              dir.file("d.vcf.gz") + " --algo Pairvex" + kSomaticSamples + dir.file("p.vcf.gz");
  for (const std::string& driver : {kDriver, kRevlinkDriver}) {
    for (const std::string& args : {std::string(" --help"), traversal, somatic}) {
      SCOPED_TRACE(driver + args);
      testutil::RunResult r = testutil::run(env + driver + args);
      EXPECT_EQ(r.status, 0) << r.err;
      // Looks for a sanitizer report in the text as well as at the exit status, so a report also
      // fails the test when the process still ended with 0.
      EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
    }
    // bcftools view -H prints records without the header, so non-empty output means at least one
    // call in each somatic file. It is checked inside the driver loop because the next driver
    // writes to the same paths.
    for (const char* vcf : {"d.vcf.gz", "p.vcf.gz"})
      EXPECT_NE(testutil::check("bcftools view -H " + dir.file(vcf)), "") << vcf;
  }
}

// ---- annotation fields ----

struct FieldRow {
  const char* annotator;
  // 1 stands for an INFO field and 2 for a FORMAT field; the header test below picks the line's
  // prefix by it.
  int kind;
  const char* id;
  // Kept as text because a VCF Number is not always numeric: "A" means one value per ALT allele
  // and "." an unspecified count.
  const char* number;
  const char* type;
  const char* description;  // without its double quotes
};

// One row per field ID. The registry is keyed by the ID alone, with INFO and FORMAT fields in one
// map, so an ID may stand here only once.
const FieldRow kFields[] = {
    {"AlleleCountAnnotator", 1, "AN", "1", "Integer", "Total number of alleles in called genotypes"},
    {"AlleleCountAnnotator", 1, "AC", "A", "Integer", "Allele count in genotypes, for each ALT allele, in the same order as listed"},
    {"AlleleCountAnnotator", 1, "AF", "A", "Float", "Allele frequency, for each ALT allele, in the same order as listed"},
    {"AlleleCountAnnotator", 1, "MLEAC", "A", "Integer", "Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as listed"},
    {"AlleleCountAnnotator", 1, "MLEAF", "A", "Float", "Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as listed"},
    {"CoverageAnnotator", 1, "DP", "1", "Integer", "Combined depth across samples"},
    {"CoverageAnnotator", 1, "MQ", "1", "Float", "RMS mapping quality"},
    {"CoverageAnnotator", 1, "RAW_MQ", "1", "Float", "Raw data for RMS mapping quality"},
    {"CoverageAnnotator", 1, "RAW_MQandDP", "2", "Float", "Raw data for RMS mapping quality: sum of squared MQ and total depth"},
    {"CoverageAnnotator", 1, "QD", "1", "Float", "Variant Confidence/Quality by Depth"},
    {"CoverageAnnotator", 2, "MIN_DP", "1", "Integer", "Minimum DP observed within the GVCF block"},
    {"GQStatAnnotator", 1, "CCC", "1", "Integer", "Number of called chromosomes"},
    {"GQStatAnnotator", 1, "NCC", "1", "Integer", "Number of no-called samples"},
    {"GQStatAnnotator", 1, "GQ_MEAN", "1", "Float", "Mean of all GQ values"},
    {"GQStatAnnotator", 1, "GQ_STDDEV", "1", "Float", "Standard deviation of all GQ values"},
    {"InbreedingAnnotator", 1, "InbreedingCoeff", "1", "Float", "Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the Hardy-Weinberg expectation"},
    {"InbreedingAnnotator", 1, "ExcessHet", "1", "Float", "Phred-scaled p-value for exact test of excess heterozygosity"},
    {"MQZeroAnnotator", 1, "MQ0", "1", "Integer", "Number of MAPQ == 0 reads"},
    {"RankSumAnnotator", 1, "BaseQRankSum", "1", "Float", "Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities"},
    {"RankSumAnnotator", 1, "ClippingRankSum", "1", "Float", "Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases"},
    {"RankSumAnnotator", 1, "MQRankSum", "1", "Float", "Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities"},
    {"RankSumAnnotator", 1, "ReadPosRankSum", "1", "Float", "Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias"},
    {"RankSumAnnotator", 1, "ReadPosEndDist", "1", "Float", "Mean distance from either end of read"},
    {"RankSumAnnotator", 1, "NBQ", "1", "Float", "Mean Neighboring Base Quality, includes 5bp on both sides"},
    {"StrandBiasAnnotator", 1, "FS", "1", "Float", "Phred-scaled p-value using Fisher's exact test to detect strand bias"},
    {"StrandBiasAnnotator", 1, "SOR", "1", "Float", "Symmetric Odds Ratio of 2x2 contingency table to detect strand bias"},
    {"StrandBiasAnnotator", 2, "SB", "4", "Integer", "Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias"},
    {"OxoGReadCountsAnnotator", 2, "ALT_F1R2", "1", "Integer", "Count of reads in F1R2 pair orientation supporting the alternate allele"},
    {"OxoGReadCountsAnnotator", 2, "ALT_F2R1", "1", "Integer", "Count of reads in F2R1 pair orientation supporting the alternate allele"},
    {"OxoGReadCountsAnnotator", 2, "FOXOG", "1", "Float", "Fraction of alt reads indicating OxoG error"},
    {"OxoGReadCountsAnnotator", 2, "REF_F1R2", "1", "Integer", "Count of reads in F1R2 pair orientation supporting the reference allele"},
    {"OxoGReadCountsAnnotator", 2, "REF_F2R1", "1", "Integer", "Count of reads in F2R1 pair orientation supporting the reference allele"},
    {"RankSumPerSampleAnnotator", 2, "BaseQRankSumPS", "1", "Float", "Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample"},
    {"RankSumPerSampleAnnotator", 2, "ClippingRankSumPS", "1", "Float", "Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample"},
    {"RankSumPerSampleAnnotator", 2, "MQRankSumPS", "1", "Float", "Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample"},
    {"RankSumPerSampleAnnotator", 2, "ReadPosRankSumPS", "1", "Float", "Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample"},
    {"RankSumPerSampleAnnotator", 2, "ReadPosEndDistPS", "1", "Float", "Mean distance from either end of read per sample"},
    {"RankSumPerSampleAnnotator", 2, "NBQPS", "1", "Float", "Mean Neighboring Base Quality, includes 5bp on both sides per sample"},
    {"BaseQualSumPerAlleleAnnotator", 2, "QSS", ".", "Integer", "Sum of base quality scores for each allele"},
    {"TandemRepeatAnnotator", 1, "RPA", ".", "Integer", "Number of times tandem repeat unit is repeated, for each allele (including reference)"},
    {"TandemRepeatAnnotator", 1, "RU", "1", "String", "Tandem repeat unit (bases)"},
    {"TandemRepeatAnnotator", 1, "STR", "0", "Flag", "Variant is a short tandem repeat"},
};

// Gives the readable name of the object's own class, not of the base it is reached through. It
// needs a real object, as typeid has to look at what the pointer refers to.
std::string className(const Annotator* a) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, which has to be released with free, or null when
  // it cannot read the name. In that case the raw name is used, and free accepts the null.
  char* n = abi::__cxa_demangle(typeid(*a).name(), nullptr, nullptr, &status);
  std::string s = n ? n : typeid(*a).name();
  free(n);
  // The somatic annotators live in their module's anonymous namespace.
  const std::string anonymous = "(anonymous namespace)::";
  // Removes the qualifier only where it starts the name, so "(anonymous namespace)::X" becomes "X"
  // and can be compared with the table, which holds bare class names.
  if (s.compare(0, anonymous.size(), anonymous) == 0) s.erase(0, anonymous.size());
  return s;
}

std::vector<FieldRow> expectedFields() { return {std::begin(kFields), std::end(kFields)}; }

TEST(StartupAnnotations, RegistryMapsEveryFieldToItsAnnotator) {
  // The map built below would hide a repeated ID by overwriting the first entry, so the number of
  // rows is checked on the array itself.
  EXPECT_EQ(std::size(kFields), 42u);
  std::map<std::string, std::string> expected, actual;
  for (const FieldRow& f : expectedFields()) expected[f.id] = f.annotator;
  // Maps each ID to the class that serves it. Several IDs may lead to one annotator, and the
  // comparison fails for an unknown ID, a missing one or one served by another class.
  for (const auto& [id, annotator] : Annotator::registry()) actual[id] = className(annotator);
  EXPECT_EQ(actual, expected);
  // DepthPerAlleleAnnotator has no fields of its own, so no ID leads to it.
  for (const auto& [id, annotator] : Annotator::registry()) EXPECT_NE(className(annotator), "DepthPerAlleleAnnotator") << id;
}

// Every field enabled into one header: the definitions carry the table's Number, Type and
// Description, and bcftools reads the header back unchanged.
TEST(StartupAnnotations, HeaderOfEveryFieldReadsBackThroughBcftools) {
  VCFHeader header;
  header.addLine("fileformat", "VCFv4.2");
  header.addLine("contig", "<ID=chr1,length=60000>");
  // With a sample, the header has a FORMAT column and a sample column, as suits a file that
  // defines FORMAT fields.
  header.addSample("S1");
  // at() throws for an ID that is not registered, so a missing field ends the test here instead of
  // silently leaving a line out. Each annotator is asked for one field at a time, so the fields it
  // owns can be enabled separately.
  for (const FieldRow& f : expectedFields()) Annotator::registry().at(f.id)->enableField(f.id, header);
  testutil::TempDir dir;
  const std::string path = dir.file("all.vcf");
  {
    // The inner block limits the handle's life: it is released before the file is read back and
    // handed to bcftools.
    std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), "w"));
    ASSERT_NE(out, nullptr);
    header.write(out.get());
    ASSERT_EQ(out->flush(), 0);
  }
  const std::string written = testutil::readFile(path);
  for (const FieldRow& f : expectedFields()) {
    // Builds the definition line in full, up to its line break. The first row gives
    // ##INFO=<ID=AN,Number=1,Type=Integer and then the quoted description. The search accepts the
    // line anywhere in the file, so the order of the fields is not fixed here.
    const std::string line = std::string("##") + (f.kind == 1 ? "INFO" : "FORMAT") + "=<ID=" + f.id +
                             ",Number=" + f.number + ",Type=" + f.type + ",Description=\"" + f.description + "\">\n";
    EXPECT_NE(written.find(line), std::string::npos) << line;
  }
  // bcftools declares the PASS filter of every file itself; everything else must come back as is.
  std::string back = testutil::check("bcftools view --no-version -h '" + path + "'");
  const std::string pass = "##FILTER=<ID=PASS,Description=\"All filters passed\">\n";
  if (back.find(pass) != std::string::npos) back.erase(back.find(pass), pass.size());
  // Compares the whole text, order included, so a definition that bcftools changed, dropped or
  // moved would show up here.
  EXPECT_EQ(back, written);
}

}  // namespace
