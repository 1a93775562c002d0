/*
 * Gathers the variants of a call set with their annotations, marks those found in resource VCFs
 * and hands them all to one model fit. The constructor checks the options, and init opens the
 * readers, which each worker's Engine copies. An Engine collects the data of its shard step by
 * step, and marks them from the resources at the same start. mergeResult joins the shards' data
 * into one list; only finalize, which sees the whole list, prepares the values and recalibrates.
 * The random generator is seeded in the constructor and first drawn on for the data in finalize,
 * so the order of those draws is part of the result.
 */
#include "algo/vqsr/varcal.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <tuple>

#include "algo/vqsr/lapackcalls.h"
#include "algo/vqsr/varcalnormalize.h"
#include "algo/vqsr/varcalpipeline.h"
#include "base/optionparser.h"
#include "base/profile.h"
#include "base/strictparse.h"
#include "readdata/fastareader.h"
#include "readdata/iohandle.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfinput.h"

namespace {

// The constructor finds a long option by its index here and then compares names in a chain without
// a final else. A row added here without a branch there is accepted and has no effect. The row
// with the null name ends the table.
const OptionDesc kVarCalOptions[] = {
    fileName({"vcf", 1, 'v', "VCF file"}),
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH", "SNP", kOptChoice, 0, 0, "SNP,INDEL,BOTH,1,2,3"},
    repeated(fileName({"resource", 1, 0, "Resource VCF file name"})),
    repeated({"resource_param", 1, 0, "Resource params, must be paired with --resource"}),
    repeated(fileName({"aggregate_data", 1, 0, "Aggregate VCF file"})),
    repeated({"annotation", 1, 0, "Annotation"}),
    repeated({"tranche", 1, 0, nullptr, nullptr, kOptReal, 0, 100}),
    {"all_poly", 1, 0, nullptr},
    repeated({"ignore_input_filters", 1, 0, nullptr}),
    {"max_gaussians", 1, 0, "Maximum of gaussians for the positive model; without it,\n8 for SNP and 4 for INDEL", nullptr, kOptInt, 1, INT32_MAX},
    {"max_neg_gaussians", 1, 0, nullptr, nullptr, kOptInt, 1, INT32_MAX},
    {"srand", 1, 0, "random seed", "47382911", kOptInt, -9223372036854775808.0, 9223372036854775807.0},
    {"consistent", 0, 0, nullptr},
    {"partsize", 1, 0, nullptr, nullptr, kOptInt, 1, INT32_MAX},
    {"shrinkage", 1, 0, nullptr, nullptr, kOptReal, -DBL_MAX, DBL_MAX},
    {"dirichlet", 1, 0, nullptr, nullptr, kOptReal, -DBL_MAX, DBL_MAX},
    {"prior_counts", 1, 0, nullptr, nullptr, kOptReal, -DBL_MAX, DBL_MAX},
    {"max_mq", 1, 0, "Maximum MQ", "0", kOptReal, -DBL_MAX, DBL_MAX},
    {"kmeans_iter", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"max_iter", 1, 0, nullptr, nullptr, kOptInt, 1, INT32_MAX},
    {"min_iter", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"min_training_variants", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"std_thresh", 1, 0, nullptr, nullptr, kOptReal, -DBL_MAX, DBL_MAX},
    {"prob_tol", 1, 0, nullptr, nullptr, kOptReal, 0, DBL_MAX},
    {"min_accept_lod", 1, 0, nullptr, nullptr, kOptReal, -DBL_MAX, DBL_MAX},
    {"bad_lod_thresh", 1, 0, nullptr, nullptr, kOptReal, -DBL_MAX, DBL_MAX},
    fileName({"tranches_file", 1, 0, "Tranches output file"}),
    {"plot_sample_size", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"plot_simu_steps", 1, 0, nullptr, nullptr, kOptInt, 1, INT32_MAX},
    fileName({"plot_file", 1, 0, "Plot datat output file"}),
    {"target_titv", 1, 0, nullptr, nullptr, kOptReal, -DBL_MAX, DBL_MAX},
    {"iter_for_marginal", 1, 0, nullptr, nullptr, kOptInt, 1, INT32_MAX},
    {"iter_for_marginal_mode", 1, 0, nullptr, nullptr, kOptInt, INT32_MIN, INT32_MAX},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<VarCal> varCalBuilder("VarCal");

}  // namespace

// Reads four bytes as a signed 32-bit number and widens it, so the seed lies between -2147483648
// and 2147483647 and may, rarely, be 0. A failed open counts as a failed read (-1); both failures
// and a short read throw std::invalid_argument.
int64_t urandomSeed() {
  int32_t value = 0;
  const int fd = ::open("/dev/urandom", O_RDONLY);
  const ssize_t got = fd < 0 ? -1 : ::read(fd, &value, sizeof value);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (got != static_cast<ssize_t>(sizeof value)) {
    throw std::invalid_argument(std::string("cannot read a random seed from /dev/urandom, ") +
                                (got < 0 ? std::strerror(error) : "short read"));
  }
  return value;
}

// ---- engine ----

class VarCal::Engine : public Algo::Engine {
 public:
  // Gives the worker VCFCache objects of its own, since setContig and advance move a reader along.
  // The algorithm's readers are dereferenced here, so init must have run first.
  Engine(AlgoContext* ctx, VarCal* algo) : Algo::Engine(ctx, algo), owner_(algo) {
    for (const auto& a : algo->aggregates) aggregates_.push_back(std::make_unique<VCFCache>(*a));
    for (const auto& r : algo->resources) {
      // The resource is copied field by field: a field added to Resource must be added here too,
      // or workers would run with its default.
      auto copy = std::make_unique<Resource>();
      copy->cache = std::make_unique<VCFCache>(*r->cache);
      copy->known = r->known;
      copy->training = r->training;
      copy->bad = r->bad;
      copy->truth = r->truth;
      copy->consensus = r->consensus;
      copy->prior = r->prior;
      copy->name = r->name;
      resources_.push_back(std::move(copy));
    }
    input_ = std::make_unique<VCFCache>(*algo->input);
  }

  void begin() override {
    Algo::Engine::begin();
    for (auto& a : aggregates_) a->setContig(ctx->shard.contig);
    for (auto& r : resources_) r->cache->setContig(ctx->shard.contig);
    input_->setContig(ctx->shard.contig);
    // Positions carry no contig, so entries left from another shard would match wrong sites. The
    // map must also be as long as data_, which end leaves empty.
    byPosition_.clear();
  }

  void process(uint32_t start, uint32_t end) override;

  Algo::Result* end() override {
    // Until here the priors are on the Phred scale, on which process compares them. Converting
    // once, after the last step, keeps a datum from being converted twice.
    for (VariantDatum& d : data_) d.prior = phredPriorToLog10Odds(d.prior);
    auto* result = new VarCal::Result;
    // The swap hands the data over without copying them and leaves the engine empty for its next
    // shard.
    result->data.swap(data_);
    data_.clear();
    byPosition_.clear();
    return result;
  }

 private:
  void addVariants(uint32_t start, uint32_t end, bool aggregate, const std::string& path);

  VarCal* owner_;
  std::vector<std::unique_ptr<VCFCache>> aggregates_;
  std::vector<std::unique_ptr<Resource>> resources_;
  std::unique_ptr<VCFCache> input_;
  // Scratch list, cleared before each reader fills it; it points at records and does not own them.
  std::vector<const VCFCache::Record*> records_;
  // byPosition_ holds indices into this vector, so within a shard it may only grow at its end.
  std::vector<VariantDatum> data_;
  // Position of every datum of the shard so far; equal positions in collection order. Grown
  // step by step rather than rebuilt, which would cost the square of a shard's data.
  std::multimap<uint32_t, size_t> byPosition_;
};

// Turns the records now in records_ into data, skipping those without a class or outside the
// chosen one. The path serves only the error text; the aggregate flag tells data of the aggregate
// files from those of the input.
void VarCal::Engine::addVariants(uint32_t start, uint32_t end, bool aggregate, const std::string& path) {
  for (const VCFCache::Record* rec : records_) {
    // A record belongs to the step that holds its start.
    if (rec->start < start || rec->start >= end) continue;
    // A fresh datum per record, because classifyVariant and readVariantDatum both write into it
    // and a skipped record must leave nothing behind.
    VariantDatum datum;
    datum.aggregate = aggregate;
    const unsigned bits = classifyVariant(rec->line + rec->offsets[VCFCache::Record::kRef],
                                          rec->line + rec->offsets[VCFCache::Record::kAlt], &datum.alleleCount);
    datum.variantType = static_cast<uint16_t>(bits);
    // A class of 0 is tested on its own, before the mask made by classSelector is compared with
    // varType. This runs before the annotations are read, so a bad value in a record of another
    // class does not stop the run.
    if (bits == 0 || (static_cast<unsigned>(owner_->varType) & classSelector(bits)) == 0) continue;
    bool kept;
    try {
      kept = readVariantDatum(*rec, datum, owner_->annotations, owner_->contigIndex, owner_->ignoreFilters);
    } catch (const std::runtime_error& e) {
      // The columns of a line end in a zero byte, so printing the line gives the contig alone.
      // Starts count from 0 and are reported from 1: a start of 99 is printed as 100.
      throw std::runtime_error(owner_->name + ": " + path + ": record at " + rec->line + ":" +
                               std::to_string(rec->start + 1) + ": " + e.what());
    }
    if (kept) data_.push_back(datum);
  }
}

// Collects the step's data from the input, then from the aggregates in option order, and only then
// reads the resources, which can mark nothing but data already indexed. Each reader is advanced to
// the step before its records are fetched.
void VarCal::Engine::process(uint32_t start, uint32_t end) {
  PROFILE_SCOPE("fetch_db");
  input_->advance(start, end);
  records_.clear();
  input_->getRecords(start, end, records_);
  addVariants(start, end, false, owner_->vcfPath);
  for (size_t i = 0; i < aggregates_.size(); ++i) {
    aggregates_[i]->advance(start, end);
    records_.clear();
    aggregates_[i]->getRecords(start, end, records_);
    addVariants(start, end, true, owner_->aggregatePaths[i]);
  }

  // Each datum has exactly one entry, so the size of the map is the index of the first datum not
  // yet entered. With 5 entries and 8 data, indices 5, 6 and 7 are added.
  for (size_t i = byPosition_.size(); i < data_.size(); ++i) byPosition_.emplace(data_[i].position, i);
  for (auto& r : resources_) {
    r->cache->advance(start, end);
    records_.clear();
    r->cache->getRecords(start, end, records_);
    for (const VCFCache::Record* rec : records_) {
      const char* alt = rec->line + rec->offsets[VCFCache::Record::kAlt];
      const char* filter = rec->line + rec->offsets[VCFCache::Record::kFilter];
      const unsigned bits = classifyVariant(rec->line + rec->offsets[VCFCache::Record::kRef], alt);
      // An empty FILTER, "." and PASS in any letter case count as passing; any other filter name
      // keeps the record from marking a site as known, truth or training.
      const bool passing = filter[0] == 0 || std::strcmp(filter, ".") == 0 || strcasecmp(filter, "PASS") == 0;
      // Sites are matched by start alone; alleles are not compared, only the class below. Several
      // data can share a start, for example one from the input and one from an aggregate, and each
      // is marked.
      const auto range = byPosition_.equal_range(rec->start);
      for (auto it = range.first; it != range.second; ++it) {
        VariantDatum& d = data_[it->second];
        // A bad resource marks its sites whatever the record's class or filter.
        d.bad = d.bad || r->bad;
        // Only bit 2 of the two classes has to agree. Classes 1 and 3 differ in it (1 ^ 3 = 2) and
        // are skipped; 1 and 5 do not (1 ^ 5 = 4, and 4 & 2 = 0) and go on.
        if (bits == 0 || ((d.variantType ^ bits) & 2) != 0) continue;
        // An ALT of "." names no alternate allele, so such a record confirms no variant.
        if (std::strcmp(alt, ".") == 0 || !passing) continue;
        // Flags are only ever switched on, so a resource with known=false does not undo the mark
        // of another.
        d.known = d.known || r->known;
        d.truth = d.truth || r->truth;
        d.training = d.training || r->training;
        if (r->consensus) ++d.consensusCount;
        // The largest prior wins, so the order of the resources does not matter: after priors of
        // 10 and 15 the datum keeps at least 15.
        d.prior = std::max(d.prior, r->prior);
      }
    }
  }
}

// ---- algorithm ----

int64_t VarCal::Result::memorySize() const {
  int64_t size = 1024;
  for (const VariantDatum& d : data) size += static_cast<int64_t>(sizeof d + d.annotations.size() * 9);
  return size;
}

VarCal::~VarCal() = default;

namespace {

// What --resource_param takes, for the messages that refuse it.
const char kResourceParamForm[] =
    "--resource_param takes NAME,KEY=VALUE,... with the keys known, training, truth, bad, consensus "
    "(true or false) and prior (a number), e.g. hapmap,known=false,training=true,truth=true,prior=15";

}  // namespace

// Splits the text at its first comma into the name and the KEY=VALUE items. For
// "hapmap,known=false,prior=15" the name is hapmap, known is false and prior 15; keys that are not
// given leave their fields as they were. A text without a comma is refused.
void VarCal::parseResourceParam(Resource& resource, const std::string& text, const std::string& algoName) {
  const size_t comma = text.find(',');
  if (comma == std::string::npos) {
    throw std::invalid_argument(algoName + ": cannot parse training data source " + text + ": " + kResourceParamForm);
  }
  // Set before the items are checked, because the messages of refuse quote it.
  resource.name = text.substr(0, comma);
  std::map<std::string, std::string> items;  // a later duplicate wins; visited in byte order
  for (const std::string& item : splitVarCalText(text.substr(comma + 1), ',', true)) {
    // Only the first '=' divides an item, so "prior=1=5" has the value "1=5". An item without one
    // gets an empty value, which the checks below then judge.
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      items[item] = std::string();
    } else {
      items[item.substr(0, eq)] = item.substr(eq + 1);
    }
  }
  // A misspelt key or a boolean that is not one would silently leave the resource out of the
  // training or truth sets and change the tranches, so both are refused.
  const auto refuse = [&](const std::string& what) {
    throw std::invalid_argument(algoName + ": " + what + " (resource " + resource.name + "); " + kResourceParamForm);
  };
  for (const auto& [key, value] : items) {
    // Picks the field a boolean key writes to; null means the key is either prior or unknown.
    bool* flag = key == "known"       ? &resource.known
                 : key == "training"  ? &resource.training
                 : key == "bad"       ? &resource.bad
                 : key == "truth"     ? &resource.truth
                 : key == "consensus" ? &resource.consensus
                                      : nullptr;
    if (flag != nullptr) {
      if (!strictparse::parse_bool(value, *flag)) refuse("invalid resource_param " + key + " " + value);
    } else if (key == "prior") {
      if (!strictparse::parse_real(value, resource.prior)) refuse("invalid resource_param prior " + value);
    } else {
      refuse("unknown resource_param key " + key);
    }
  }
}

// Takes the three names in any letter case; any other text must be a whole number from 1 to 3. The
// result is a mask, so 3 is SNP and INDEL together.
int32_t parseVarCalVarType(const std::string& algo, const char* text) {
  if (strcasecmp(text, "SNP") == 0) return 1;
  if (strcasecmp(text, "INDEL") == 0) return 2;
  if (strcasecmp(text, "BOTH") == 0) return 3;
  // A class mask: 1 SNP, 2 INDEL, 3 both; no other value names a class.
  return strictparse::option_integer<int32_t>(algo, "var_type", text, 1, 3);
}

// Both ways the check can fail, an exception and a false result, leave as std::invalid_argument
// with the algorithm's name, so the caller sees one kind of option error.
void checkVarCalContigs(const std::string& algo, FastaReader* reference, const std::string& path, bool strict) {
  bool ok = false;
  try {
    ok = checkVcfContigs(reference, path.c_str(), strict);
  } catch (const std::runtime_error& e) {
    throw std::invalid_argument(algo + ": " + e.what());
  }
  if (!ok) throw std::invalid_argument(algo + ": Contigs in vcf " + path + " are not compatible with reference");
}

// Help mode returns before any option is read, which leaves the paths empty and rng null.
// Otherwise options are checked one by one, then their combinations, then the input's header. The
// outputs are registered only after those checks, so a refused command line gets no output.
VarCal::VarCal(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionParser parser(kVarCalOptions, name);
  if (ctx->mode == kModeHelp) {
    printHelp(&parser, "-r reference.fasta [driver_options]",
              "--vcf input.vcf --var_type SNP \\\n         --resource resource.vcf --resource_param "
              "resource_params \\\n         --annotation AN1 --annotation AN2 --plot_file "
              "plot_data_output \\\n         --tranches_file tranches_file [algo_options] recal.vcf");
    return;
  }
  // The model's matrix routines, loaded now so that a system without them stops the run at set-up.
  try {
    lapack::require();
  } catch (const std::runtime_error& e) {
    throw std::invalid_argument(name + ": " + e.what());
  }

  auto checkContigs = [this, ctx](const char* path, bool strict) {
    checkVarCalContigs(name, ctx->reference, path, strict);
  };

  // Counts of components, rounds and samples; a value below `least` cannot be meant.
  auto atLeast = [this](const char* option, int32_t least) {
    // Reads optarg, which getopt sets anew for each option, so this is meaningful only inside the
    // loop below.
    return strictparse::option_integer<int32_t>(name, option, optarg, least, INT32_MAX);
  };
  std::string pendingResource;
  // True between a --resource and its --resource_param. The two must alternate: a second
  // --resource, a parameter without a resource, and a resource left over after the loop are all
  // refused with the same message.
  bool resourcePending = false;
  bool anyTraining = false, anyTruth = false;
  const std::string needParam = name + ": --resource_param need follow --resource";
  int longIndex = 0, c;
  while ((c = parser.getopt(argc, argv, &longIndex)) != -1) {
    const char* opt;
    if (c == 'v') {
      opt = "vcf";
    } else if (c == 0) {
      // A result of 0 marks an option without a short letter, and longIndex is its row. Only --vcf
      // has a letter, so 'v' is handled apart.
      opt = parser.options()[static_cast<size_t>(longIndex)].name;
    } else {
      throw std::invalid_argument(name + ": unknown option");
    }
    const std::string o = opt;
    if (o == "vcf") {
      vcfPath = optarg;
      checkContigs(optarg, true);
    } else if (o == "var_type") {
      varTypeText = optarg;
      varType = parseVarCalVarType(name, optarg);
    } else if (o == "resource") {
      if (resourcePending) throw std::invalid_argument(needParam);
      pendingResource = optarg;
      resourcePending = true;
      checkContigs(optarg, false);
    } else if (o == "resource_param") {
      if (!resourcePending) throw std::invalid_argument(needParam);
      // Checked here so that a bad text is an option error, not an exit from inside init.
      Resource probe;
      // The probe is thrown away after its training and truth flags are noted; the text is stored
      // and init parses it again into the real resource.
      parseResourceParam(probe, optarg, name);
      anyTraining = anyTraining || probe.training;
      anyTruth = anyTruth || probe.truth;
      resourcePairs.emplace_back(pendingResource, optarg);
      resourcePending = false;
    } else if (o == "aggregate_data") {
      aggregatePaths.push_back(optarg);
    } else if (o == "annotation") {
      for (const std::string& a : annotations) {
        if (a == optarg) throw std::invalid_argument(name + ": --annotation " + optarg + " duplicated");
      }
      annotations.push_back(optarg);
    } else if (o == "tranche") {
      tranches.push_back(strictparse::option_real(name, opt, optarg, 0, 100));  // percent
    } else if (o == "all_poly") {
      // Only the exact text "true" switches this on; any other text, "TRUE" included, means false
      // without an error.
      allPoly = std::strcmp(optarg, "true") == 0;
    } else if (o == "ignore_input_filters") {
      for (const std::string& piece : splitVarCalText(optarg, ',', true)) {
        // A "." stands for a missing FILTER in a VCF and is no filter name, so it is not stored.
        if (piece != ".") ignoreFilters.insert(piece);
      }
    } else if (o == "max_gaussians") {
      param.max_gaussians = atLeast(opt, 1);
    } else if (o == "max_neg_gaussians") {
      param.max_neg_gaussians = atLeast(opt, 1);
    } else if (o == "srand") {
      // Zero is accepted here but asks for a random seed further down.
      seed = strictparse::option_integer<int64_t>(name, opt, optarg);
    } else if (o == "consistent") {
      param.consistent = 1;
    } else if (o == "partsize") {
      param.partsize = atLeast(opt, 1);
    } else if (o == "shrinkage") {
      param.shrinkage = strictparse::option_real(name, opt, optarg);
    } else if (o == "dirichlet") {
      param.dirichlet = strictparse::option_real(name, opt, optarg);
    } else if (o == "prior_counts") {
      param.prior_counts = strictparse::option_real(name, opt, optarg);
    } else if (o == "max_mq") {
      param.max_mq = strictparse::option_real(name, opt, optarg);
    } else if (o == "kmeans_iter") {
      param.kmeans_iter = atLeast(opt, 0);
    } else if (o == "max_iter") {
      param.max_iter = atLeast(opt, 1);
    } else if (o == "min_iter") {
      param.min_iter = atLeast(opt, 0);
    } else if (o == "min_training_variants") {
      param.min_training_variants = atLeast(opt, 0);
    } else if (o == "std_thresh") {
      param.std_thresh = strictparse::option_real(name, opt, optarg);
    } else if (o == "prob_tol") {
      param.prob_tol = strictparse::option_real(name, opt, optarg, 0);
    } else if (o == "min_accept_lod") {
      param.min_accept_lod = strictparse::option_real(name, opt, optarg);
    } else if (o == "bad_lod_thresh") {
      param.bad_lod_thresh = strictparse::option_real(name, opt, optarg);
    } else if (o == "tranches_file") {
      tranchesPath = optarg;
    } else if (o == "plot_sample_size") {
      plotSampleSize = atLeast(opt, 0);
    } else if (o == "plot_simu_steps") {
      plotSimuSteps = atLeast(opt, 1);
    } else if (o == "plot_file") {
      plotPath = optarg;
    } else if (o == "target_titv") {
      targetTiTv = strictparse::option_real(name, opt, optarg);
    } else if (o == "iter_for_marginal") {
      param.iter_for_marginal = atLeast(opt, 1);
    } else if (o == "iter_for_marginal_mode") {
      param.iter_for_marginal_mode = strictparse::option_integer<int32_t>(name, opt, optarg);
    }
  }
  if (resourcePending) throw std::invalid_argument(needParam);
  // The option refuses values below 1, so a negative count means it was not given. INDEL alone
  // then gets 4; SNP and BOTH get 8.
  if (param.max_gaussians < 0) param.max_gaussians = varType == 2 ? 4 : 8;
  std::fprintf(stderr, "maxGaussians = %d\n", param.max_gaussians);
  // After the options exactly one argument must remain, the recalibration file to write.
  if (optind >= argc) throw std::invalid_argument(name + ": missing output file");
  if (argc - optind > 1) throw extraArgument(argv + optind);
  if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
  if (vcfPath.empty()) throw std::invalid_argument(name + ": missing input vcf file");
  if (resourcePairs.empty()) throw std::invalid_argument(name + ": missing options --resource and --resource_param");
  if (tranchesPath.empty()) throw std::invalid_argument(name + ": missing option --tranches_file");
  if (annotations.empty()) throw std::invalid_argument(name + ": missing option --annotation");
  // The model is fitted to the calls at training sites and the tranches are cut by the share of
  // truth sites kept: without either set the run could only fail at the end or write tranches
  // that cut nothing.
  for (const auto& [given, set, role] :
       {std::make_tuple(anyTraining, "training", "the model is fitted to the calls at training sites"),
        std::make_tuple(anyTruth, "truth", "the tranches are cut by the share of truth sites kept")}) {
    // Training is looked at first, so when both sets are missing the message names training.
    if (given) continue;
    throw std::invalid_argument(name + ": no --resource is a " + set + " set: " + role +
                                "; mark the resource that holds them with --resource_param NAME,...," + set + "=true");
  }
  // The model and its tranches are fitted to every variant of the input at once: a part of a
  // --shard split would be a model of its regions alone, which no join could put together.
  if (ctx->mode == kModeSharded) {
    throw std::invalid_argument(name + ": --shard is not supported: its partial outputs have no join; run " + name +
                                " on the whole input");
  }
  // A modelled annotation must be a field of the input: one that is not would leave the model
  // without data only after the whole input was read.
  {
    VCFHeader header;
    std::unique_ptr<IOHandle> in(IOHandle::create(vcfPath.c_str(), "r"));
    if (!in) throw std::invalid_argument(name + ": cannot open input vcf file " + vcfPath);
    header.parse(in.get(), vcfPath);
    std::string declared;
    size_t cursor = 0;
    // A null id matches any INFO entry, and the cursor carries the search on from the last one
    // found, so the loop lists all the fields for the message below.
    while (const VCFHeader::Entry* e = header.findEntry("INFO", nullptr, &cursor)) {
      declared += (declared.empty() ? "" : ", ") + e->id;
    }
    for (const std::string& a : annotations) {
      size_t at = 0;
      // A header that declares no INFO field at all gives nothing to check against, so every
      // annotation passes then. The cursor starts at 0 for each name, since annotations may come
      // in any order.
      if (declared.empty() || header.findEntry("INFO", a.c_str(), &at)) continue;
      throw std::invalid_argument(name + ": --annotation " + a + " is not an INFO field of " + vcfPath +
                                  " (its INFO fields: " + declared + ")");
    }
  }

  recalPath = argv[optind];
  recalOutput = addVcfOutput(recalPath);
  tranchesOutput = addTextOutput(tranchesPath);
  plotOutput = addTextOutput(plotPath);
  ctx->reference->getContigs(contigs, contigIndex);
  // The seed is replaced before the generator is built. A 0 drawn from the system is used as it
  // is, not drawn again.
  if (seed == 0) {
    try {
      seed = urandomSeed();
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(name + ": " + e.what());
    }
  }
  rng = std::make_unique<JavaUtil::Random>(seed);
  // Discards 801 draws. Another count would shift every later draw and so change the results of a
  // given seed.
  for (int i = 0; i < 801; ++i) rng->next(32);
}

void VarCal::init() {
  // In help mode the constructor returned early and there are no paths to open.
  if (modeMask & (1u << kModeHelp)) return;
  try {
    // Every input is a VCF with its eight fixed columns.
    for (const std::string& path : aggregatePaths) {
      aggregates.push_back(std::make_unique<VCFCache>(path.c_str()));
      aggregates.back()->requireColumns(8);
    }
    // Resources are opened in the order given on the command line, and the engines copy them in
    // that order.
    for (const auto& [path, text] : resourcePairs) {
      auto resource = std::make_unique<Resource>();
      parseResourceParam(*resource, text, name);
      resource->cache = std::make_unique<VCFCache>(path.c_str());
      resource->cache->requireColumns(8);
      resources.push_back(std::move(resource));
    }
    input = std::make_unique<VCFCache>(vcfPath.c_str());
    input->requireColumns(8);
  } catch (const std::bad_alloc&) {
    // Passed on unchanged, so that running out of memory is not reported as a bad input.
    throw;
  } catch (const std::exception& e) {
    // Opened as the run sets up: an input it cannot take is an input error, whatever the cause.
    throw InputError(name + ": " + e.what());
  }
}

// The engine keeps a pointer to this object and reads its options in every step, so the algorithm
// must outlive it.
Algo::Engine* VarCal::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }

// Takes ownership of the result and deletes it on both paths; one of another type is dropped
// without effect. The joined data lie in the order in which the shards are merged.
void VarCal::mergeResult(const Shard&, Algo::Result* result) {
  auto* r = dynamic_cast<VarCal::Result*>(result);
  if (!r) {
    delete result;
    return;
  }
  data.insert(data.end(), std::make_move_iterator(r->data.begin()), std::make_move_iterator(r->data.end()));
  delete r;
}

// Works on the data of all shards, so every merge must be done. prepareValues comes first: it
// readies the annotation values, drawing on rng, before recalibrate reads them.
void VarCal::finalize() {
  std::fprintf(stderr, "data size = %lu\n", static_cast<unsigned long>(data.size()));
  const double largestMq = vqsr::prepareValues(data, annotations, param.max_mq, *rng);
  // Only a warning; the run goes on. The margin of 1e-6 absorbs rounding: with a limit of 60, a
  // largest value of 60.0000005 is silent and 60.01 is reported. A limit of 0 or less turns the
  // check off.
  if (param.max_mq > 0 && largestMq >= param.max_mq + 1e-6) {
    std::fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", largestMq,
                 param.max_mq);
  }
  vqsr::recalibrate(*this);
  // The readers are released only now, since recalibrate is handed the whole object.
  aggregates.clear();
  resources.clear();
  input.reset();
}
