/*
 * Sets up a tumour and normal somatic caller: it turns options into settings, checks the inputs,
 * prepares the read likelihood model and writes the VCF header, while the calling itself runs in
 * the engines it creates. The command-line constructor collects options and hands them to
 * parseOptions, which also resolves the samples and builds the pair-HMM. init comes afterwards,
 * since it opens the site resources and the output from the paths and settings found there. Lookup
 * constants and debug locations are file-level state shared by all instances, filled during option
 * parsing and read through static accessors.
 */
#include "algo/onco/Onco2Algo/dozoduduvodu.h"

#include <strings.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/onco/Onco2Algo/dozoengine.h"
#include "algo/partoptions.h"
#include "algo/vcall/calleroptions.h"
#include "algo/vcall/haplotyperrefmodel.h"
#include "algo/vcall/pairhmm.h"
#include "base/log10.h"
#include "base/optionparser.h"
#include "base/strictparse.h"
#include "readdata/mergedheader.h"
#include "readdata/readcache.h"
#include "readdata/partrecord.h"
#include "base/runoutputs.h"

namespace {

// The parser, the help and the record of options for split parts all read this table. The default
// column is only text: the working values come from Param and setDefaults, so a changed default
// must be edited in both places. A new row also needs a branch in parseOptions with exactly the
// same spelling, because strict parsing throws on a key it does not handle. The null row ends the
// table.
const OptionDesc kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider", "10", kOptInt, 0, 255},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative", "hostile", kOptChoice, 0, 0, "none,hostile,aggressive,conservative"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1", "1", kOptInt, 0, 1},
    {"phmm_chunk_size", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph", "2", kOptInt, 1, INT32_MAX},
    {"assemble_mode", 1, 0, nullptr, nullptr, kOptInt, 0, 3},
    {"resample_depth", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"resample_read_len", 1, 0, nullptr, nullptr, kOptInt, 1, INT32_MAX},
    {"fg_min_base_qual", 1, 0, nullptr, nullptr, kOptInt, 0, 255},
    {"fg_min_depth", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"fg_min_indel_support", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"fg_min_snp_support", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"fg_min_scaffold_support", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"fg_max_haplotype", 1, 0, nullptr, nullptr, kOptInt, INT32_MIN, INT32_MAX},
    {"fg_extend_softclip_thresh", 1, 0, nullptr, nullptr, kOptInt, INT32_MIN, INT32_MAX},
    {"fg_min_indel_ratio", 1, 0, nullptr, nullptr, kOptReal, 0, 1},
    {"fg_min_snp_ratio", 1, 0, nullptr, nullptr, kOptReal, 0, 1},
    {"fg_extend_softclip", 1, 0, nullptr, nullptr, kOptInt, 0, 1},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    fileName({"dbsnp", 1, 'd', "dbSNP file"}),
    repeated(fileName({"cosmic", 1, 0, "Cosmic file"})),
    repeated(fileName({"pon", 1, 0, "Panel-of-normal file"})),
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection", "4.0", kOptReal, -FLT_MAX, FLT_MAX},
    {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection", "0.5", kOptReal, -FLT_MAX, FLT_MAX},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD", "6.3", kOptReal, -FLT_MAX, FLT_MAX},
    {"min_normal_lod", 1, 0, "Minimum normalLOD", "2.2", kOptReal, -FLT_MAX, FLT_MAX},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site", "5.5", kOptReal, -FLT_MAX, FLT_MAX},
    {"max_normal_alt_cnt", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"max_normal_alt_qsum", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"max_normal_alt_frac", 1, 0, nullptr, nullptr, kOptReal, 0, 1},
    {"min_tumor_allele_frac", 1, 0, nullptr, nullptr, kOptReal, 0, 1},
    {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction", "0", kOptReal, 0, 1},
    {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction", "0", kOptReal, 0, 1},
    {"contamination_downsample_mode", 1, 0, nullptr, nullptr, kOptInt, 0, 1},
    {"kmer_sizes", 1, 0, nullptr},
    {"min_mapq", 1, 0, nullptr, nullptr, kOptInt, 0, 255},
    {"no_mapq_cap", 1, 0, nullptr, nullptr, kOptInt, 0, 1},
    {"ignore_normal_lod_loc", 1, 0, nullptr, nullptr, kOptInt, 0, 1},
    {"filter_str_contraction", 1, 0, nullptr, nullptr, kOptInt, 0, 1},
    {"output_original_names", 0, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr, nullptr, kOptReal, 0, FLT_MAX},
    {"clip_by_minbq", 1, 0, nullptr, nullptr, kOptInt, 0, 1},
    {"filter_t_alt_frac", 1, 0, nullptr, nullptr, kOptReal, 0, 1},
    {"min_noramlLOD_active", 1, 0, nullptr, nullptr, kOptReal, -FLT_MAX, FLT_MAX},
    {"max_normalAlt_active", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<DOzoduduvodu> dozoduduvoduBuilder("DOzoduduvodu");

// Removed at the end of parseOptions, because this caller writes its own somatic set, declared in
// initHeader.
const char* const kGermlineAnnotations[] = {
    "AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum",
    "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet",
};


// One copy serves the whole process. It holds zeros until parseOptions calls buildConstants, so
// constants() must not be relied on before then.
DOzoduduvodu::Constants gConstants;
DebugSettings gDebug;

// Derives the table and the likelihood constants from one error rate, e = 0.001, spread evenly
// over the three wrong bases.
void buildConstants() {
  DOzoduduvodu::Constants& c = gConstants;
  // Everything but upper-case A, C, G and T keeps code 4, including N and lower-case letters. The
  // casts below keep the index non-negative where char is signed.
  memset(c.baseCode, 4, sizeof c.baseCode);
  c.baseCode[static_cast<uint8_t>('A')] = 0;
  c.baseCode[static_cast<uint8_t>('C')] = 1;
  c.baseCode[static_cast<uint8_t>('G')] = 2;
  c.baseCode[static_cast<uint8_t>('T')] = 3;
  const double e = 1e-3;
  const double log2 = log10(2.0);
  c.L0 = log10(1 - e);
  // Half the weight goes to a match and half to one particular mismatch: log10(0.4995 + 0.000167)
  // is about -0.3013.
  c.Lhet = log10AddApprox(log10(1 - e) - log2, log10(e / 3) - log2);
  // This is log10(e / 3), about -3.477, with log10(e) written out as -3. Changing e above means
  // changing this line as well.
  c.L2 = -3 - log10(3.0);
  c.P3 = 1 - e;
  c.P4 = (1 - e) / 3;
  c.P5 = e / 3;
  // Evaluates to log10(0.666), about -0.1765.
  c.L6 = log10(2 * (1 - e) / 3);
}

}  // namespace

const DOzoduduvodu::Constants& DOzoduduvodu::constants() { return gConstants; }
const DebugSettings& DOzoduduvodu::debugLocations() { return gDebug; }

// The function-local static is created on first use, which the language makes thread-safe, and
// every caller gets the same mutex.
std::mutex& DOzoduduvodu::debugMutex() {
  static std::mutex m;
  return m;
}

// Starts from a fresh Param and then sets the values particular to this caller. Both constructors
// run it before any option is applied, so an option that is given overrides these values; calling
// it later would discard parsed settings.
void DOzoduduvodu::setDefaults() {
  param = Param();
  trimmerSettings[1] = 50;
  param.prune_factor = 2;
  // The assembler's base quality limit follows min_base_qual here, as it does when the option is
  // given.
  param.min_base_qual = param.assembly_min_base_qual = 10;
  param.phmm_chunk_size = 12800;
  param.pcr_indel_model = 1;
  param.assemble_mode = 1;
  param.resample_depth = 10000;
  param.resample_read_len = 100;
  param.fg.fg_extend_softclip_thresh = -10;
  param.min_tumor_allele_frac = 0.001f;
  param.kmer_sizes = {10, 25};
}

const OptionDesc* DOzoduduvodu::optionTable() { return kOptions; }

// Only sets defaults. Output, samples and pair-HMM are not prepared until parseOptions runs.
DOzoduduvodu::DOzoduduvodu(AlgoContext* c, const char* n) : VariantCallAlgo(c, n) { setDefaults(); }

DOzoduduvodu::DOzoduduvodu(AlgoContext* c, int argc, char** argv) : VariantCallAlgo(c, argv[0]) {
  setDefaults();
  addCommandLineHeader(argc, argv);
  OptionParser parser(kOptions, name);
  // Help needs no inputs, so it returns before parsing. The flag makes init return early too,
  // since nothing has been prepared for a run.
  if (ctx->mode == kModeHelp) {
    helpMode_ = true;
    printHelp(&parser, "-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]");
    return;
  }
  std::map<std::string, std::string> options;
  int longIndex = 0, opt;
  // getopt reports dbSNP through its short letter and the long-only options as 0, in which case
  // longIndex gives the table row and so the key.
  while ((opt = parser.getopt(argc, argv, &longIndex)) != -1) {
    std::string key;
    if (opt == 'd') {
      key = "dbsnp";
    } else if (opt == 0) {
      key = parser.options()[longIndex].name;
    } else {
      throw std::invalid_argument(name + ": unknown option ");
    }
    // Every COSMIC and panel-of-normals file named is used, not only the last one.
    if (key == "cosmic") {
      cosmicPaths.push_back(optarg);
    } else if (key == "pon") {
      ponPaths.push_back(optarg);
    } else {
      // For these options the last value given wins, since the map holds one value per key. An
      // option without an argument, such as detect_pon, has a null optarg and is stored as an
      // empty string.
      options[key] = optarg ? optarg : "";
    }
  }
  // The parts of one split share the options (the shared VCF join checks them); the output name
  // is each part's own.
  partOptions = partrecord::parsedOptions(kOptions, optind, argv, partoptions::of(name), {}, {}, &valueAsTaken);
  // Only after the getopt loop does optind point at the first argument that is not an option,
  // which parseOptions takes as the output file.
  parseOptions(options, argc - optind, argv + optind, true);
}

DOzoduduvodu::~DOzoduduvodu() = default;

// Puts an option's value into a common form, so that parts of a split can be compared by what the
// settings mean and not by how they were typed. It is static and works from a default Param, so it
// does not depend on any instance's settings.
std::optional<std::string> DOzoduduvodu::valueAsTaken(const std::vector<partrecord::Option>&,
                                                      const partrecord::Option& given) {
  const Param unset;
  const std::string& key = given.name;
  const std::string& v = given.value;
  // The assembler tries each size apart and the haplotypes it finds are kept as a set ordered by
  // their bases when the region is trimmed, as Haplotyper's are: the order of the sizes, or one
  // given twice, changes no record.
  if (key == "kmer_sizes") return kmerSizesAsTaken(v, unset.kmer_sizes, true);
  // Feature-graph keys share this prefix and are handled by one helper, so they need no entry in
  // the lists below.
  if (key.compare(0, 3, "fg_") == 0) return featureGraphValueAsTaken(key, v);
  if (key == "min_tumor_allele_frac") return floatValueAsTaken(v, unset.min_tumor_allele_frac);
  // The settings whose rows show no default: the flags by 0 or 1, as they are given.
  const std::pair<const char*, int64_t> integers[] = {
      {"assemble_mode", unset.assemble_mode},
      {"resample_depth", unset.resample_depth},
      {"resample_read_len", unset.resample_read_len},
      {"min_mapq", unset.min_mapq},
      {"max_normal_alt_cnt", unset.max_normal_alt_cnt},
      {"max_normal_alt_qsum", unset.max_normal_alt_qsum},
      {"contamination_downsample_mode", unset.contamination_downsample_mode},
      {"max_normalAlt_active", unset.max_normalAlt_active},
      {"no_mapq_cap", unset.no_mapq_cap()},
      {"ignore_normal_lod_loc", unset.ignore_normal_lod_loc()},
      {"filter_str_contraction", unset.filter_str_contraction()},
      {"clip_by_minbq", unset.clip_by_minbq},
  };
  // The value passed along is the built-in setting for that option, taken from the untouched
  // Param.
  for (const auto& [option, value] : integers) {
    if (key == option) return intValueAsTaken(v, value);
  }
  const std::pair<const char*, double> reals[] = {
      {"max_normal_alt_frac", unset.max_normal_alt_frac},
      {"max_error_per_read", unset.max_error_per_read},
      {"filter_t_alt_frac", unset.filter_t_alt_frac},
      {"min_noramlLOD_active", unset.min_noramlLOD_active},
  };
  for (const auto& [option, value] : reals) {
    if (key == option) return realValueAsTaken(v, value);
  }
  // Names, files and the remaining options are compared exactly as given.
  return v;
}

// Applies the options and then does all the set-up that depends on them, from the output to the
// pair-HMM. The map is walked in key order, so the order on the command line has no effect. With
// `strict` false, unknown keys are passed over; otherwise they throw.
void DOzoduduvodu::parseOptions(const std::map<std::string, std::string>& options, int nargs, char** args,
                                bool strict) {
  for (const auto& entry : options) {
    const std::string& key = entry.first;
    const char* v = entry.second.c_str();
    // The message joins the algorithm name, the text and the value, so `what` has to bring its own
    // separators.
    auto fail = [&](const char* what) { throw std::invalid_argument(name + what + v); };
    auto integer = [&](int32_t lo, int32_t hi) { return strictparse::option_integer<int32_t>(name, key, v, lo, hi); };
    auto real = [&](double lo, double hi) { return strictparse::option_real(name, key, v, lo, hi); };
    auto flag = [&] { return integer(0, 1) == 1; };
    Param& p = param;
    if (key == "min_base_qual") {
      p.min_base_qual = p.assembly_min_base_qual = callerIntOption(name, key, v);
    } else if (key == "pcr_indel_model") {
      p.pcr_indel_model = parsePcrIndelModel(v);
      // A negative model number is how an unknown name is reported.
      if (p.pcr_indel_model < 0) fail(": invalid PCR indel model ");
    } else if (key == "phasing") {
      p.phasing = callerIntOption(name, key, v) != 0;
    } else if (key == "phmm_chunk_size") {
      p.phmm_chunk_size = callerIntOption(name, key, v);
    } else if (key == "prune_factor") {
      p.prune_factor = callerIntOption(name, key, v);
    } else if (key == "assemble_mode") {
      // 0 read-threading, 1 by depth, 2 feature graph, 3 both, 4 by depth with a feature-graph
      // fallback; any other value would assemble nothing.
      p.assemble_mode = integer(0, 4);
    } else if (key == "resample_depth") {
      p.resample_depth = callerIntOption(name, key, v);
    } else if (key == "resample_read_len") {
      p.resample_read_len = callerIntOption(name, key, v);
    } else if (applyFeatureGraphOption(p.fg, name, key, v)) {
      // an fg_* setting, read and checked by the feature-graph assembler's own option table
    } else if (key == "normal_sample") {
      normal_sample = v;
    } else if (key == "tumor_sample") {
      tumor_sample = v;
    } else if (key == "dbsnp") {
      dbsnpPath = v;
      std::unique_ptr<VCFCache> check;
      try {
        // Opened here just to compare contigs, so that an unreadable or mismatched file stops the
        // run while options are still being read. The object is dropped at the end of this branch,
        // and init opens the resource used for the run.
        check.reset(new VCFCache(v));
      } catch (const std::runtime_error& e) {
        // An open failure is rethrown as the same exception type as other bad option values.
        throw std::invalid_argument(name + ": " + e.what());
      }
      if (!check->checkContigs(referenceContigs, referenceIndex, false)) {
        throw std::invalid_argument(name + ": Contigs in vcf " + dbsnpPath + " are not compatible with reference");
      }
    } else if (key == "cosmic") {
      // The command-line constructor fills cosmicPaths directly, so this branch handles a path
      // that comes in through the map, which can hold only one. The pon branch works the same way.
      runoutputs::noteInput(v);
      cosmicPaths.push_back(v);
    } else if (key == "pon") {
      runoutputs::noteInput(v);
      ponPaths.push_back(v);
    } else if (key == "detect_pon") {
      p.detect_pon = true;
    } else if (key == "min_init_tumor_lod") {
      p.min_init_tumor_lod = static_cast<float>(callerRealOption(name, key, v));
    } else if (key == "min_init_normal_lod") {
      p.min_init_normal_lod = real(-FLT_MAX, FLT_MAX);
    } else if (key == "min_tumor_lod") {
      p.min_tumor_lod = static_cast<float>(callerRealOption(name, key, v));
    } else if (key == "min_normal_lod") {
      p.min_normal_lod = callerRealOption(name, key, v);
    } else if (key == "min_dbsnp_normal_lod") {
      p.min_dbsnp_normal_lod = static_cast<float>(callerRealOption(name, key, v));
    } else if (key == "max_normal_alt_cnt") {
      p.max_normal_alt_cnt = callerIntOption(name, key, v);
    } else if (key == "max_normal_alt_qsum") {
      p.max_normal_alt_qsum = callerIntOption(name, key, v);
    } else if (key == "max_normal_alt_frac") {
      p.max_normal_alt_frac = callerRealOption(name, key, v);
    } else if (key == "min_tumor_allele_frac") {
      p.min_tumor_allele_frac = static_cast<float>(callerRealOption(name, key, v));
    } else if (key == "tumor_contamination_frac") {
      p.tumor_contamination_frac = real(0, 1);
    } else if (key == "normal_contamination_frac") {
      p.normal_contamination_frac = real(0, 1);
    } else if (key == "contamination_downsample_mode") {
      p.contamination_downsample_mode = integer(0, 1);
    } else if (key == "kmer_sizes") {
      if (!parseKmerSizes(v, p.kmer_sizes)) fail(": kmer size list ");
    } else if (key == "min_mapq") {
      // One option sets three limits: for the feature-graph assembler, for activity detection and
      // for the caller itself.
      p.fg.fg_min_map_qual = p.activity_min_mapq = p.min_mapq = callerIntOption(name, key, v);
    } else if (key == "no_mapq_cap" || key == "ignore_normal_lod_loc" || key == "filter_str_contraction") {
      // These three switches share one byte of flags, so each is changed through its own bit
      // without touching the others.
      const uint8_t bit = key == "no_mapq_cap"             ? Param::kNoMapqCap
                          : key == "ignore_normal_lod_loc" ? Param::kIgnoreNormalLodLoc
                                                           : Param::kFilterStrContraction;
      if (flag()) {
        p.flags |= bit;
      } else {
        // A value of 0 clears the bit, so the option can also turn off a switch that is on by
        // default. The complement is computed as an int, and the cast brings it back to one byte:
        // for bit 0x02 the mask is 0xFD.
        p.flags &= static_cast<uint8_t>(~bit);
      }
    } else if (key == "max_error_per_read") {
      p.max_error_per_read = real(0, FLT_MAX);
    } else if (key == "clip_by_minbq") {
      p.clip_by_minbq = flag();
    } else if (key == "filter_t_alt_frac") {
      p.filter_t_alt_frac = real(0, 1);
    } else if (key == "min_noramlLOD_active") {
      p.min_noramlLOD_active = real(-FLT_MAX, FLT_MAX);
    } else if (key == "max_normalAlt_active") {
      p.max_normalAlt_active = integer(0, INT32_MAX);
    } else if (strict) {
      perror(key.c_str());
      throw std::invalid_argument(name + ": unknown option");
    }
  }

  // Exactly one argument may remain after the options, and it names the output VCF.
  if (nargs < 1) throw std::invalid_argument(name + ": missing output file");
  if (nargs > 1) throw extraArgument(args);
  output = addVcfOutput(args[0]);
  requireInputFile("dbsnp", dbsnpPath);
  // Checking after the loop also covers the paths that the command-line constructor added without
  // going through the branches above.
  for (const std::string& p : cosmicPaths) requireInputFile("cosmic", p);
  for (const std::string& p : ponPaths) requireInputFile("pon", p);
  // The combined case is tested first; otherwise a run lacking both inputs would be told only
  // about the reference.
  if (!ctx->reference && !ctx->readCache) throw std::invalid_argument(name + ": missing reference and bam input");
  if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
  if (!ctx->readCache) throw std::invalid_argument(name + ": missing bam input");

  buildConstants();
  // The dbgloc environment variable supplies the debug locations, and text that cannot be parsed
  // stops the run instead of being ignored.
  if (const char* dbg = getenv("dbgloc")) {
    if (!parseDebugLocations(dbg, gDebug)) throw std::invalid_argument(name + ": invalid dbgloc " + dbg);
  }

  // Has to come before the pair-HMM is built, because its model needs normalIndex.
  resolveSamples();

  // Without a normal sample normalIndex is negative, and -1 becomes 4294967295 in the cast, a
  // value no real sample index reaches.
  pairHMM = std::make_unique<PairHMM>(
      std::make_unique<TumorNormalModel>(param.pcr_indel_model, static_cast<uint32_t>(normalIndex)));
  if (param.no_mapq_cap()) pairHMM->setParam({{"tumor:mapQualCap", 60.0}});

  emitMode = kEmitVariant;
  // This happens before init sets up the annotators, so the removed annotations are already gone
  // by then.
  for (const char* id : kGermlineAnnotations) removeAnnotation(id);
}

// Settles names and indices together from what the user gave. Elsewhere a negative normalIndex
// means there is no normal sample: the header then gets one sample column and calling skips the
// normal tests.
void DOzoduduvodu::resolveSamples() {
  resolveTumorNormal(tumor_sample, normal_sample, param.detect_pon, tumorIndex, normalIndex);
}

// Expects parseOptions to have run. The steps depend on each other: the mode bits are set before
// the base class initialises, and header and annotators are complete before the output is opened.
void DOzoduduvodu::init() {
  if (helpMode_ || ctx->mode == kModeHelp) return;
  modeMask |= (1u << kModeSharded) | (1u << kModeNonTraversal);
  Algo::init();
  growLog10Tables(5);
  // Opened as the run sets up: a resource it cannot take is an input error.
  auto open = [&](const std::string& path) {
    try {
      return openSiteResource(name, path);
    } catch (const std::runtime_error& e) {
      throw InputError(e.what());
    }
  };
  // dbSNP is optional and is left unset without a path. COSMIC and panel files are opened one by
  // one in the order given, and an empty list opens nothing.
  if (!dbsnpPath.empty()) dbsnp = open(dbsnpPath);
  for (const std::string& p : cosmicPaths) cosmic.push_back(open(p));
  for (const std::string& p : ponPaths) pon.push_back(open(p));
  initHeader();
  initAnnotators();
  openOutput();
}

// Declares what the engine may write. The names must match the strings used during calling, so a
// filter added in the site or region filter functions needs an entry here as well.
void DOzoduduvodu::initHeader() {
  const char* const filters[][2] = {
      {"PASS", "\"Accept as a confident somatic mutation\""},
      {"alt_allele_in_normal", "\"Evidence seen in the normal sample\""},
      {"clustered_events", "\"Clustered events observed in the tumor\""},
      {"germline_risk", "\"Evidence indicates this site is germline, not somatic\""},
      {"homologous_mapping_event", "\"More than three events were observed in the tumor\""},
      {"multi_event_alt_allele_in_normal", "\"Multiple events observed in tumor and normal\""},
      {"panel_of_normals", "\"Seen in at least 2 samples in the panel of normals\""},
      {"str_contraction", "\"Site filtered due to contraction of short tandem repeat region\""},
      {"t_lod_fstar", "\"Tumor does not meet likelihood threshold\""},
      {"triallelic_site", "\"Site filtered because more than two alt alleles pass tumor LOD\""},
      {"low_t_alt_frac", "\"Site filtered due to low alt allele fraction\""},
  };
  for (const auto& f : filters) header.addEntry("FILTER", f[0], "Description", f[1], nullptr);
  header.addStandardFormat("AD");
  header.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
  header.addFormat("DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
  header.addStandardFormat("GQ");
  header.addStandardFormat("GT");
  // The phasing fields are declared under the same setting that controls whether calling assigns
  // phases.
  if (param.phasing) {
    header.addFormat("PGT", "1", "String",
                     "\"Physical phasing haplotype information, describing how the alternate alleles are phased in "
                     "relation to one another\"");
    header.addFormat("PID", "1", "String",
                     "\"Physical phasing ID information, where each unique ID within a given sample (but not across "
                     "samples) connects records within a phasing group\"");
  }
  header.addStandardFormat("PL");
  header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
  header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
  header.addInfo("HCNT", "1", "Integer", "\"Number of haplotypes that support this variant\"");
  header.addInfo("MAX_ED", "1", "Integer", "\"Maximum distance between events in this active region\"");
  header.addInfo("MIN_ED", "1", "Integer", "\"Minimum distance between events in this active region\"");
  header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
  header.addInfo("PON", "1", "Integer", "\"Count from Panel of Normals\"");
  header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
  // These are added after parseOptions removed the germline set, so the two lists do not undo each
  // other.
  for (const char* id : {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS", "RPA", "RU", "STR"}) {
    addAnnotation(id);
  }
  if (param.per_sample_rank_sums) {
    for (const char* id :
         {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS"}) {
      addAnnotation(id);
    }
  }
  // The sample list is rebuilt so that the columns carry the resolved names, tumour first and then
  // the normal if there is one. Samples already in the header are dropped.
  header.samples.clear();
  header.addSample(tumor_sample.c_str());
  if (normalIndex >= 0) header.addSample(normal_sample.c_str());
}

// Each call makes a new engine that refers back to this object for settings such as the sample
// names, so this object must outlive its engines.
Algo::Engine* DOzoduduvodu::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }
