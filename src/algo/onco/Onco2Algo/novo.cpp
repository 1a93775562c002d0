// DOzoduduvoduNovo: construction and options, and the VCF header (engine: novocall.cpp,
// statistics: novostats.cpp).
#include "algo/onco/Onco2Algo/novo.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "algo/vcall/pairhmm.h"

// Configures the Novo variant of the caller and declares its extra header fields. Options are
// parsed in the constructor body, after the base has been built from the context and name alone.
// parseOptions first lays down its own defaults and only then runs the base parser, so that
// explicit options are applied on top of them. The mode it stores in novo_mode also decides which
// fields initHeader declares, so parsing has to come first.
DOzoduduvoduNovo::DOzoduduvoduNovo(AlgoContext* ctx, const char* name,
                                   const std::map<std::string, std::string>& options, int nargs, char** args)
    : DOzoduduvodu(ctx, name) {
  parseOptions(options, nargs, args);
}

void DOzoduduvoduNovo::parseOptions(const std::map<std::string, std::string>& options, int nargs, char** args) {
  Param& p = param;
  // The complement is computed as an int, so the cast brings it back to the width of the flags.
  p.flags &= static_cast<uint8_t>(~Param::kFilterStrContraction);
  p.per_sample_rank_sums = true;
  p.pcr_indel_model = 3;
  p.filter_t_alt_frac = 0.015;

  auto it = options.find("given");
  if (it != options.end()) {
    const std::string& path = it->second;
    try {
      given.reset(new VCFCache(path.c_str()));
    } catch (const std::runtime_error& e) {
      // Turns a failure to open the file into the same exception type as a contig mismatch, with
      // the algorithm's name in front.
      throw std::invalid_argument(name + ": " + e.what());
    }
    if (ctx->reference && !given->checkContigs(referenceContigs, referenceIndex, false)) {
      throw std::invalid_argument(name + ": contigs in vcf " + path + " are not compatible with the reference");
    }
  }
  novo_mode = modeOf(options);
  // Mode 0 keeps the defaults above. The other modes replace some of them, such as pcr_indel_model
  // going from 3 to 0, so this block must follow those lines.
  if (novo_mode >= 1 && novo_mode <= 4) {
    p.flags |= Param::kNoMapqCap | Param::kIgnoreNormalLodLoc;
    p.max_error_per_read = 3.0;
    p.pcr_indel_model = 0;
    p.fg.fg_min_map_qual = p.activity_min_mapq = p.min_mapq = 6;
    p.assemble_mode = 4;
    for (const auto& entry : options) synTables.set(name, entry.first, entry.second.c_str());
  }
  // prune_factor is the haplotype selection's minimum support: the shared range keeps it at 1 or more.
  DOzoduduvodu::parseOptions(options, nargs, args, false);
  // Done after the base parser, so that nothing set there replaces this value.
  pairHMM->setParam({{"filterPoorModeledRead", 0.0}});
}

int32_t DOzoduduvoduNovo::modeOf(const std::map<std::string, std::string>& options) {
  // The mere presence of syn_mode selects mode 4; its value is not read here.
  int32_t mode = options.count("syn_mode") ? 4 : 0;
  if (const char* env = getenv("syndbgmode")) {
    const long level = strtol(env, nullptr, 10);
    // The unsigned cast turns negative numbers into huge ones, so one comparison accepts just 0 to
    // 4. A value of 2 overrides the option, 0 switches the mode off, and -1 or 7 is ignored.
    if (static_cast<unsigned long>(level) < 5) mode = static_cast<int32_t>(level);
  }
  return mode;
}

void DOzoduduvoduNovo::initHeader() {
  DOzoduduvodu::initHeader();
  addAnnotation("FS");
  addAnnotation("SOR");
  header.addFormat("AFDP", "1", "Integer", "\"Read depth to calculate AF\"");
  header.addFormat("DPHC", "1", "Integer", "\"Read depth of high confidence alt and ref\"");
  header.addFormat("ALTHC", "1", "Integer", "\"Depth of high confidence alt\"");
  header.addFormat("AFLOWMQ", "1", "Float", "\"Allele fraction of the event in the tumor with low mapq reads\"");
  header.addFormat("AFDPLOWMQ", "1", "Integer", "\"Read depth to calculate AF with low mapq reads\"");
  header.addFormat("DPHCLOWMQ", "1", "Integer", "\"Read depth of high confidence alt and ref with low mapq reads\"");
  header.addFormat("ALTHCLOWMQ", "1", "Integer", "\"Depth of high confidence alt with low mapq reads\"");
  header.addInfo("NLODF", "1", "Float", "\"Normal LOD score at tumor frac\"");
  header.addInfo("PV", "1", "Float", "\"Fisher's exact test p-value\"");
  header.addInfo("PV2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads\"");
  // Only modes 3 and 4 declare these INFO fields, while the low-mapq FORMAT fields above are
  // declared in every mode.
  if (novo_mode > 2) {
    header.addInfo("NLODLOWMQ", "1", "Float", "\"Normal LOD score with low mapq reads\"");
    header.addInfo("NLODFLOWMQ", "1", "Float", "\"Normal LOD score at tumor frac with low mapq reads\"");
    header.addInfo("TLODLOWMQ", "1", "Float", "\"Tumor LOD score with low mapq reads\"");
    header.addInfo("PVLOWMQ", "1", "Float", "\"Fisher's exact test p-value for reads with lowmq\"");
    header.addInfo("PVLOWMQ2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads with lowmq\"");
  }
}

Algo::Engine* DOzoduduvoduNovo::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }

