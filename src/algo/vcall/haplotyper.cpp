#include "algo/vcall/haplotyper.h"

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/partoptions.h"
#include "algo/vcall/calleroptions.h"
#include "algo/vcall/haplotyperengine.h"
#include "algo/vcall/pairhmm.h"
#include "base/optionparser.h"
#include "base/strictparse.h"
#include "readdata/partrecord.h"

namespace {

// The most genotype likelihoods that one sample holds at a site, C(ploidy + alleles - 1,
// ploidy): the number of alternative alleles kept without --max_alt_alleles is chosen to stay
// within it.
constexpr uint64_t kMaxGenotypes = 1000000;

// The largest ploidy at which a site with two alternative alleles (or one and <NON_REF> in a
// gVCF) stays within kMaxGenotypes, C(ploidy + 2, 2): the genotype likelihoods of such a site,
// and the time to fill them, grow with the square of the ploidy, and the reference model's
// tables with the ploidy itself, so that a larger one runs for minutes and then fails for want
// of memory.
constexpr int32_t maxPloidy() {
  uint64_t p = 1;
  while ((p + 3) * (p + 2) / 2 <= kMaxGenotypes) ++p;
  return static_cast<int32_t>(p);
}
constexpr int32_t kMaxPloidy = maxPloidy();

const OptionDesc kOptions[] = {
    repeated({"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"}),
    fileName({"dbsnp", 1, 'd', "dbSNP file"}),
    {"call_conf", 1, 0, "Call confidence level", "30", kOptReal, 0, FLT_MAX},
    {"emit_conf", 1, 0, "Emit confidence level", "30", kOptReal, 0, FLT_MAX},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf", "variant", kOptChoice, 0, 0, "variant,confident,all,gvcf"},
    fileName({"given", 1, 0, "Call only the variants given in a vcf file"}),
    {"gq_bands", 1, 0, "GQ band thresholds: bounds a, ranges a-b or a-b/step,\nascending, each from 1 to 100",
     VariantCallAlgo::kDefaultGQBands},
    addedWith('+', {"kmer_sizes", 1, 0, nullptr}),
    {"merge", 0, 0, "Join the partial outputs of --shard runs: --merge output part1 part2 ..."},
    {"max_alt_alleles", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"min_base_qual", 1, 0, "Minimum base quality to consider", "10", kOptInt, 0, 255},
    {"min_map_qual", 1, 0, nullptr, nullptr, kOptInt, 0, 255},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative", "conservative", kOptChoice, 0, 0, "none,hostile,aggressive,conservative"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1; without it, on for diploid\nsamples in gvcf mode", nullptr, kOptInt, 0, 1},
    {"phmm_chunk_size", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy", "2", kOptInt, 1, kMaxPloidy},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph", "2", kOptInt, 0, INT32_MAX},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"assemble_mode", 1, 0, nullptr, nullptr, kOptInt, 0, 3},
    {"assemble_qlen", 1, 0, nullptr, nullptr, kOptInt, -1, INT32_MAX},
    {"resample_depth", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"resample_read_len", 1, 0, nullptr, nullptr, kOptInt, 1, INT32_MAX},
    {"fg_min_base_qual", 1, 0, nullptr, nullptr, kOptInt, 0, 255},
    {"fg_min_depth", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"fg_min_indel_support", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"fg_min_indel_ratio", 1, 0, nullptr, nullptr, kOptReal, 0, 1},
    {"fg_min_snp_support", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"fg_min_snp_ratio", 1, 0, nullptr, nullptr, kOptReal, 0, 1},
    {"fg_min_scaffold_support", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"fg_max_haplotype", 1, 0, nullptr, nullptr, kOptInt, INT32_MIN, INT32_MAX},
    {"fg_extend_softclip", 1, 0, nullptr, nullptr, kOptInt, 0, 1},
    {"fg_extend_softclip_thresh", 1, 0, nullptr, nullptr, kOptInt, INT32_MIN, INT32_MAX},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<Haplotyper> haplotyperBuilder("Haplotyper");

// GQ bands (VariantCallAlgo::parseGQBands) as --gq_bands takes them, in one form: each run of
// consecutive bounds "a-b" (b past the last), each other bound alone.
std::string gqBandsText(const std::vector<int>& bands) {
  std::string text;
  for (size_t k = 0; k < bands.size() && bands[k] != INT_MAX;) {
    size_t last = k;
    while (last + 1 < bands.size() && bands[last + 1] != INT_MAX && bands[last + 1] == bands[last] + 1) ++last;
    text += (text.empty() ? "" : ",") + std::to_string(bands[k]);
    if (last > k) text += "-" + std::to_string(bands[last] + 1);
    k = last + 1;
  }
  return text;
}

const char kPgtDescription[] =
    "\"Physical phasing haplotype information, describing how the alternate alleles are phased in relation to one "
    "another\"";
const char kPidDescription[] =
    "\"Physical phasing ID information, where each unique ID within a given sample (but not across samples) connects "
    "records within a phasing group\"";

}  // namespace

bool Haplotyper::parsePhmmParam(const std::string& text, std::map<std::string, double>& out) {
  size_t from = 0;
  for (;;) {
    size_t comma = text.find(',', from);
    const std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    const size_t eq = item.find('=');
    if (eq == std::string::npos || eq + 1 >= item.size()) return false;
    double v = 0;
    if (!strictparse::parse_real(std::string_view(item).substr(eq + 1), v)) return false;
    out[item.substr(0, eq)] = v;
    if (comma == std::string::npos) return true;
    from = comma + 1;
  }
}

std::optional<std::string> Haplotyper::valueAsTaken(const std::vector<partrecord::Option>& run,
                                                    const partrecord::Option& given) {
  const Param unset;
  const std::string& key = given.name;
  const std::string& v = given.value;
  const auto valueIn = [&run](const char* option) {
    for (const partrecord::Option& o : run) {
      if (o.name == option) return o.value;
    }
    return std::string();
  };
  const bool gvcf = valueIn("emit_mode") == "gvcf";
  // Each size is assembled apart and the haplotypes they find are pooled, then ordered by their
  // bases when the region is trimmed: the order of the sizes, or one given twice, changes no record.
  if (key == "kmer_sizes") return kmerSizesAsTaken(v, unset.kmer_sizes, true);
  if (key == "annotation") return annotationsAsTaken(v);
  if (key.compare(0, 3, "fg_") == 0) return featureGraphValueAsTaken(key, v);
  // A gVCF calls at every confidence; the bands shape reference blocks, which only a gVCF has.
  if (key == "call_conf" || key == "emit_conf") return gvcf ? std::nullopt : std::optional<std::string>(v);
  if (key == "gq_bands") {
    std::vector<int> bands, defaults;
    if (!gvcf) return std::nullopt;
    if (!parseGQBands(bands, v.c_str())) return v;
    parseGQBands(defaults, kDefaultGQBands);
    if (bands == defaults) return std::nullopt;
    return gqBandsText(bands);
  }
  if (key == "phmm_param") {
    std::map<std::string, double> values;
    if (v.empty()) return std::nullopt;
    if (!parsePhmmParam(v, values)) return v;
    // By key, each once (the last given counts), numbers by value.
    std::string text;
    for (const auto& [name, value] : values) text += (text.empty() ? "" : ",") + name + "=" + partrecord::numberText(value);
    return text;
  }
  int32_t n = 0;
  if (!strictparse::parse_integer<int32_t>(v, n)) return v;
  if (key == "phasing") {
    // Without it a gVCF of a diploid sample is phased and nothing else is; outside gVCF mode
    // no value phases.
    if (!gvcf || n == (valueIn("ploidy") == "2" ? 1 : 0)) return std::nullopt;
    return v;
  }
  if (key == "max_alt_alleles") {
    // 0 asks for the count the ploidy allows, which is also what the run takes without it.
    int32_t ploidy = 0;
    if (n == 0 || (strictparse::parse_integer<int32_t>(valueIn("ploidy"), ploidy, 1, kMaxPloidy) &&
                   n == maxAltAllelesFor(ploidy))) {
      return std::nullopt;
    }
    return v;
  }
  const std::pair<const char*, int32_t Param::*> tuning[] = {
      {"min_map_qual", &Param::min_map_qual},
      {"assemble_mode", &Param::assemble_mode},
      {"resample_depth", &Param::resample_depth},
      {"resample_read_len", &Param::resample_read_len},
  };
  for (const auto& [option, field] : tuning) {
    if (key == option) return intValueAsTaken(v, unset.*field);
  }
  return v;
}

int32_t Haplotyper::maxAltAllelesFor(int32_t ploidy) {
  // C(P + A, P) = C(P + A - 1, P) (P + A) / A: the product is divisible by A, and a count at
  // most the limit times P + A fits easily in 64 bits.
  uint64_t count = static_cast<uint64_t>(ploidy) + 1;  // A = 1
  for (int32_t a = 2;; ++a) {
    count = count * (static_cast<uint64_t>(ploidy) + a) / static_cast<uint64_t>(a);
    if (count > kMaxGenotypes) return a - 1 < 1 ? 1 : a - 1;
  }
}

Haplotyper::Haplotyper(AlgoContext* c, int argc, char** argv) : VariantCallAlgo(c, argv[0]) {
  addCommandLineHeader(argc, argv);
  OptionParser parser(kOptions, name);
  if (ctx->mode == kModeHelp) {
    printHelp(&parser, "-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]");
    return;
  }
  std::vector<std::string> annotationItems;
  std::string givenPath, dbsnpFile;
  bool merge = false;
  int longIndex = 0, opt;
  while ((opt = parser.getopt(argc, argv, &longIndex)) != -1) {
    if (opt == 'd') {
      dbsnpFile = optarg;
      continue;
    }
    if (opt != 0) throw std::invalid_argument(name + ": unknown option");
    const std::string key = parser.options()[longIndex].name;
    const char* v = optarg;
    auto fail = [&](const char* what) { throw std::invalid_argument(name + what + v); };
    if (key == "annotation") {
      std::string list = v;
      size_t from = 0;
      for (;;) {
        size_t comma = list.find(',', from);
        annotationItems.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    } else if (key == "dbsnp") {
      dbsnpFile = v;
    } else if (key == "call_conf") {
      callConf = callerRealOption(name, key, v);
    } else if (key == "emit_conf") {
      emitConf = callerRealOption(name, key, v);
    } else if (key == "emit_mode") {
      int mode = parseEmitMode(v);
      if (mode < 0) fail(": unknown emit mode ");
      emitMode = mode;
    } else if (key == "given") {
      givenPath = v;
    } else if (key == "gq_bands") {
      if (!parseGQBands(gqBands, v)) {
        throw std::invalid_argument(name + ": invalid GQ bands " + v + " (" + kGQBandsForm + ")");
      }
    } else if (key == "kmer_sizes") {
      if (!parseKmerSizes(v, param.kmer_sizes)) throw std::invalid_argument(name + ": kmer size list " + (*v == '+' ? v + 1 : v));
    } else if (key == "merge") {
      merge = true;
    } else if (key == "min_map_qual") {
      param.min_map_qual = strictparse::option_integer<int32_t>(name, key, v, 0, 255);
    } else if (key == "pcr_indel_model") {
      param.pcr_indel_model = parsePcrIndelModel(v);
      if (param.pcr_indel_model < 0) fail(": invalid PCR indel model ");
    } else if (key == "phmm_param") {
      param.phmm_param = v;
    } else if (key == "ploidy") {
      param.ploidy = strictparse::option_integer<int32_t>(name, key, v, 1, kMaxPloidy);
    } else if (key == "trim_soft_clip") {
      param.trim_soft_clip = 1;
    } else if (key == "assemble_mode") {
      // 0 read-threading, 1 by depth, 2 feature graph, 3 both; any other value assembles nothing.
      param.assemble_mode = strictparse::option_integer<int32_t>(name, key, v, 0, 3);
    } else if (key == "prune_factor") {
      // The assembler takes 0 or less as "no pruning"; the somatic callers, which also select
      // haplotypes by it, need at least 1.
      param.prune_factor = strictparse::option_integer<int32_t>(name, key, v);
    } else if (key == "assemble_qlen") {
      param.assemble_qlen = strictparse::option_integer<int32_t>(name, key, v, -1, INT32_MAX);
    } else if (int32_t* shared = key == "max_alt_alleles"     ? &param.max_alt_alleles
                                 : key == "min_base_qual"     ? &param.min_base_qual
                                 : key == "phasing"           ? &param.phasing
                                 : key == "phmm_chunk_size"   ? &param.phmm_chunk_size
                                 : key == "resample_depth"    ? &param.resample_depth
                                 : key == "resample_read_len" ? &param.resample_read_len
                                                              : nullptr) {
      *shared = callerIntOption(name, key, v);
    } else {
      applyFeatureGraphOption(param.fgSettings, name, key, v);
    }
  }

  const int positional = argc - optind;
  if (positional < 1) throw std::invalid_argument(name + ": missing output file");
  if (merge) {
    mergeFromArguments(positional, argv + optind);
    return;
  }
  if (positional > 1) throw extraArgument(argv + optind);
  partOptions = partrecord::parsedOptions(kOptions, optind, argv, partoptions::of(name), {}, {}, &valueAsTaken);
  output = addVcfOutput(argv[optind]);
  if (!ctx->reference) {
    throw std::invalid_argument(name + (ctx->readCache ? ": missing reference" : ": missing reference and bam input"));
  }
  if (!ctx->readCache) throw std::invalid_argument(name + ": missing bam input");

  // Both variant inputs are opened here, so that a missing or unusable file is an option error
  // before anything is written.
  auto openVcf = [&](const std::string& path, const char* option) {
    std::unique_ptr<VCFCache> cache;
    try {
      cache.reset(new VCFCache(path.c_str(), VCFCache::kWholeFile, option));
      cache->requireColumns(8);
    } catch (const std::runtime_error& e) {
      throw std::invalid_argument(name + ": " + e.what());
    }
    if (!cache->checkContigs(referenceContigs, referenceIndex, false)) {
      throw std::invalid_argument(name + ": contigs in vcf " + path + " are not compatible with the reference");
    }
    return cache;
  };
  if (!givenPath.empty()) {
    if (emitMode == kEmitGVCF) throw std::invalid_argument(name + ": cannot specify a given vcf in gvcf emit mode");
    given = openVcf(givenPath, "--given");
    // Its alleles are taken as they are: a shifted or short record must not become candidates.
    given->requireHeaderColumns();
    given->requireBaseAlleles();
    givenAtAnyQuality = true;
  }
  if (!dbsnpFile.empty()) {
    dbsnp = openVcf(dbsnpFile, "--dbsnp");
    header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
  }

  for (const std::string& item : annotationItems) {
    if (item.empty()) continue;
    if (item == "none") {
      annotationNames.clear();
    } else if (item[0] == '!') {
      removeAnnotation(item.c_str() + 1);
    } else {
      addRequestedAnnotation(item.c_str());
    }
  }
  if (emitMode == kEmitGVCF) {
    callConf = 0;
    emitConf = 0;
    for (const char* id : {"AC", "AF", "AN", "QD"}) removeAnnotation(id);
  } else {
    param.phasing = 0;
  }
  removeAnnotation("MQ0");

  if (param.phasing != 0) {
    if (param.ploidy == 2) {
      param.phasing = 1;
      header.addFormat("PGT", "1", "String", kPgtDescription);
      header.addFormat("PID", "1", "String", kPidDescription);
    } else if (param.phasing > 0) {
      throw std::invalid_argument(name + ": phasing is only support for diploid samples");
    } else {
      param.phasing = 0;
    }
  }

  pairHMM = std::make_unique<PairHMM>(std::make_unique<HaploModel>(param.pcr_indel_model));
  if (!param.phmm_param.empty()) {
    std::map<std::string, double> values;
    if (!parsePhmmParam(param.phmm_param, values)) {
      throw std::invalid_argument(name + ": invalid phmm_param format " + param.phmm_param);
    }
    if (!pairHMM->setParam(values)) {
      throw std::invalid_argument(name + ": invalid phmm_param settings " + param.phmm_param);
    }
  }
  if (param.max_alt_alleles == 0) param.max_alt_alleles = maxAltAllelesFor(param.ploidy);
  qualTable.build(param.ploidy);
  if (const char* dbg = getenv("dbgloc")) {
    if (!parseDebugLocations(dbg, debugSettings())) throw std::invalid_argument(name + ": invalid dbgloc " + dbg);
  }
}

Haplotyper::~Haplotyper() = default;

Algo::Engine* Haplotyper::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }
