/*
 * Copies a VCF and sets the FILTER of records of the chosen variant class by their VQSLOD score,
 * which comes from a recalibration VCF or from the record itself. The constructor checks the
 * options and turns the tranches file into a filter; init() then opens both inputs and writes the
 * header. Each engine writes its shard's records, changed or not, to a part file of its own.
 * mergeResult() takes the parts into the output and deletes them, and finalize() closes it and
 * reports unmatched records. In help mode the constructor stops early, and init() and finalize()
 * do nothing.
 */
#include "algo/vqsr/applyvarcal.h"

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "algo/vqsr/varcal.h"
#include "algo/vqsr/varcaldatum.h"
#include "algo/vqsr/varcaltranches.h"
#include "base/optionparser.h"
#include "base/profile.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "readdata/fastareader.h"
#include "readdata/iohandle.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"

namespace {

const OptionDesc kApplyVarCalOptions[] = {
    fileName({"vcf", 1, 'v', "VCF file"}),
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH", "SNP", kOptChoice, 0, 0, "SNP,INDEL,BOTH,1,2,3"},
    fileName({"recal", 1, 0, "Recalibration file, output from algo VarCal "}),
    repeated({"ignore_input_filters", 1, 0, nullptr}),
    fileName({"tranches_file", 1, 0, "Tranches file, output from algo VarCal"}),
    {"sensitivity", 1, 0, "Truth sensitivity level", "0", kOptReal, 0, 100},
    {"vqslod_cutoff", 1, 0, nullptr, nullptr, kOptReal, -DBL_MAX, DBL_MAX},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<ApplyVarCal> applyVarCalBuilder("ApplyVarCal");

// Stands for "no --vqslod_cutoff given", so that an explicit cutoff of 0 can be told from none.
constexpr double kUnsetCutoff = std::numeric_limits<double>::lowest();

}  // namespace

// ---- engine ----

class ApplyVarCal::Engine : public Algo::Engine {
 public:
  // Copies the algorithm's two caches, so init() must have opened them before an engine is made.
  // With its own caches and writer, an engine can move through its shard independently of others.
  Engine(AlgoContext* ctx, ApplyVarCal* algo)
      : Algo::Engine(ctx, algo),
        owner_(algo),
        writer_(algo->writer->clone()),
        input_(std::make_unique<VCFCache>(*algo->input)),
        recal_(std::make_unique<VCFCache>(*algo->recal)) {}

  ~Engine() override {
    // A shard that failed leaves its part behind only as litter.
    if (open_) {
      // The writer goes first so that it has let go of the file before the name is removed.
      writer_.reset();
      ::unlink(part_.c_str());
    }
  }

  void begin() override {
    Algo::Engine::begin();
    part_ = shardFileName(owner_->output);
    writer_->open(part_);
    // Set directly after the open, so that a failure in any later step still gets the part
    // removed.
    open_ = true;
    writer_->beginContig(ctx->shard.contig);
    input_->setContig(ctx->shard.contig);
    recal_->setContig(ctx->shard.contig);
    unmatched_ = 0;
  }

  void process(uint32_t start, uint32_t end) override;

  Algo::Result* end() override {
    auto result = std::make_unique<ApplyVarCal::Result>();
    result->part = part_;
    result->unmatched = unmatched_;
    writer_->endContig(result.get());
    writer_->close();
    // Reached only if close() did not throw; otherwise the flag stays set and the destructor
    // removes the part.
    open_ = false;
    return result.release();
  }

 private:
  void write(const ApplyVarCalRecord& fields);

  ApplyVarCal* owner_;
  std::unique_ptr<VCFWriter> writer_;
  std::unique_ptr<VCFCache> input_;
  std::unique_ptr<VCFCache> recal_;
  // These three lists are refilled as process() runs and are members so that their storage is
  // reused. They hold pointers to records, not copies.
  std::vector<const VCFCache::Record*> inputs_;
  std::vector<const VCFCache::Record*> recals_;
  std::vector<const VCFCache::Record*> candidates_;
  std::string part_;
  std::string line_;
  bool open_ = false;
  int64_t unmatched_ = 0;
};

// The guard receives the record's start and end and has to be alive while the line is written. A
// short write counts as a failure.
void ApplyVarCal::Engine::write(const ApplyVarCalRecord& fields) {
  fields.text(line_);
  VCFWriter::RecordGuard guard(writer_.get(), fields.record->start, fields.record->end);
  IOHandle* out = writer_->getOutput();
  if (out->write(line_.data(), line_.size()) != static_cast<ssize_t>(line_.size())) {
    throw std::runtime_error(owner_->name + ": failed to write to file " + runoutputs::finalName(part_) + ", " +
                             out->errorString());
  }
}

// Handles one window: fetches the input and recal records, rescores and filters those of the
// chosen class, and writes every input record that starts in the window.
void ApplyVarCal::Engine::process(uint32_t start, uint32_t end) {
  PROFILE_SCOPE("fetch_db");
  windowStart = end;  // no reads are needed
  input_->advance(start, end);
  inputs_.clear();
  input_->getRecords(start, end, inputs_);
  recal_->advance(start, end);
  recals_.clear();
  recal_->getRecords(start, end, recals_);
  // The recal VCF is sorted (it is indexed), so the records at one start lie together in file
  // order.
  const auto byStart = [](const VCFCache::Record* a, const VCFCache::Record* b) { return a->start < b->start; };
  for (const VCFCache::Record* rec : inputs_) {
    // Only the start decides, so a record that spans two windows is written once: a deletion over
    // 990-1010 belongs to the window 900-1000 and is passed over in 1000-1100.
    if (rec->start < start || rec->start >= end) continue;  // another step's record
    ApplyVarCalRecord fields(*rec);
    const unsigned selector = classSelector(fields.variantClass);
    // varType serves as a bit mask over variant classes. Records of class 0 or of a class outside
    // the mask go straight to write(), with no lookup and no filter.
    if (fields.variantClass != 0 && (static_cast<unsigned>(owner_->varType) & selector) != 0) {
      // The comparison looks at the start alone; applyRecal chooses among the records found there,
      // of which there may be none.
      const auto same = std::equal_range(recals_.begin(), recals_.end(), rec, byStart);
      candidates_.assign(same.first, same.second);
      // Has to be read before applyRecal, which can add the score. It decides which of the two
      // files the error message names.
      const bool ownScore = fields.info.count("VQSLOD") != 0;
      if (!fields.applyRecal(candidates_)) ++unmatched_;
      const auto vqslod = fields.info.find("VQSLOD");
      // An unmatched record that brought its own VQSLOD is still filtered by it; one without a
      // score keeps its FILTER.
      if (vqslod != fields.info.end()) {
        double score;
        if (!parseVqslod(vqslod->second, score)) {
          throw std::runtime_error(owner_->name + ": " + (ownScore ? owner_->vcfPath : owner_->recalPath) +
                                   ": record at " + ctx->shard.contig + ":" + std::to_string(rec->start + 1) +
                                   ": VQSLOD '" + vqslod->second.substr(0, 24) + "' is not a number");
        }
        fields.mergeFilter(owner_->filter.decide(score));
      }
    }
    write(fields);
  }
}

// ---- algorithm ----

ApplyVarCal::ApplyVarCal(AlgoContext* ctx, int argc, char** argv)
    : Algo(ctx, argv[0]), vqslodCutoff(kUnsetCutoff) {
  OptionParser parser(kApplyVarCalOptions, name);
  if (ctx->mode == kModeHelp) {
    helpMode = true;
    printHelp(&parser, "-r reference.fasta [driver_options]",
              "--vcf input.vcf --var_type SNP \\\n         --recal recal.vcf --sensitivity 99 \\\n         "
              "--tranches_file tranches_file [algo_options] output.recal.vcf");
    return;
  }

  int longIndex = 0, c;
  while ((c = parser.getopt(argc, argv, &longIndex)) != -1) {
    const char* opt;
    if (c == 'v') {
      opt = "vcf";
    } else if (c == 0) {
      // getopt gives 0 for options without a short letter, and longIndex then points at the entry
      // in the table.
      opt = parser.options()[static_cast<size_t>(longIndex)].name;
    } else {
      throw std::invalid_argument(name + ": unknown option");
    }
    const std::string o = opt;
    if (o == "vcf") {
      vcfPath = optarg;
      checkVarCalContigs(name, ctx->reference, vcfPath, true);
    } else if (o == "var_type") {
      varType = parseVarCalVarType(name, optarg);
    } else if (o == "recal") {
      recalPath = optarg;
    } else if (o == "ignore_input_filters") {
      for (const std::string& piece : splitVarCalText(optarg, ',', true)) {
        if (piece != ".") ignoreFilters.insert(piece);
      }
    } else if (o == "tranches_file") {
      tranchesPath = optarg;
    } else if (o == "sensitivity") {
      // A percentage; one above every tranche of the file keeps none of them, with a warning.
      sensitivity = strictparse::option_real(name, opt, optarg, 0);
    } else if (o == "vqslod_cutoff") {
      vqslodCutoff = strictparse::option_real(name, opt, optarg);
    }
  }
  if (optind >= argc) throw std::invalid_argument(name + ": missing output file");
  if (argc - optind > 1) throw extraArgument(argv + optind);
  if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
  if (vcfPath.empty()) throw std::invalid_argument(name + ": missing input vcf file");
  if (recalPath.empty()) throw std::invalid_argument(name + ": missing option --recal");
  if (tranchesPath.empty()) throw std::invalid_argument(name + ": missing option --tranches_file");
  if (sensitivity > 0 && vqslodCutoff != kUnsetCutoff) {
    throw std::invalid_argument(name + ": cannot set both --sensitivity and --vqslod_cutoff");
  }
  // Sensitivity 0 counts as not given. With neither option the filter falls back to a cutoff of 0.
  if (sensitivity == 0 && vqslodCutoff == kUnsetCutoff) vqslodCutoff = 0.0;
  output = addVcfOutput(argv[optind]);

  std::vector<Tranche> tranches = readTranchesFile(tranchesPath);
  for (const Tranche& t : tranches) {
    // Thresholds of one class's model say nothing about the scores of another.
    if (t.model != varType) {
      const std::string wanted = varTypeName(static_cast<unsigned>(varType));
      throw std::invalid_argument(name + ": tranches file " + tranchesPath + " holds tranches of model " +
                                  varTypeName(static_cast<unsigned>(t.model)) + ", not of --var_type " +
                                  std::to_string(varType) + (wanted.empty() ? "" : " (" + wanted + ")"));
    }
    // Sensitivity 99 with tranches 90, 99, 99.9 and 100 keeps the last three. Sensitivity 0 keeps
    // them all, though trancheMode then stays off.
    if (t.targetTruthSensitivity >= sensitivity) filter.tranches.push_back(t);
  }
  if (filter.tranches.empty()) std::fprintf(stderr, "Warning: no tranche in the tranches file.\n");
  filter.trancheMode = sensitivity > 0 && !filter.tranches.empty();
  filter.cutoff = vqslodCutoff;
  filter.sensitivity = sensitivity;
  // The recal VCF is read only once the run has begun; a wrong path is an option error here,
  // before any output exists.
  checkVarCalContigs(name, ctx->reference, recalPath, false);
  // A recal file without records would let every record out unfiltered.
  try {
    VCFCache recalFile(recalPath.c_str());
    VCFHeader recalHeader;
    std::vector<char> buffer;
    if (!recalFile.readFirstRecord(recalHeader, buffer)) {
      // invalid_argument is not a runtime_error, so this passes the handler below and the name is
      // not put in front twice.
      throw std::invalid_argument(name + ": recal file " + recalPath + " holds no record");
    }
  } catch (const std::runtime_error& e) {
    throw std::invalid_argument(name + ": " + e.what());
  }

  ctx->reference->getContigs(contigs, contigIndex);
  IndexOptions options;
  options.partial = ctx->mode == kModeSharded;
  writer = std::make_unique<VCFWriter>(name, options);
}

ApplyVarCal::~ApplyVarCal() = default;

void ApplyVarCal::init() {
  if (helpMode) return;
  Algo::init();
  try {
    input = std::make_unique<VCFCache>(vcfPath.c_str());
    recal = std::make_unique<VCFCache>(recalPath.c_str());
    // Eight columns reach up to INFO, which covers the FILTER and INFO fields this algorithm works
    // on.
    input->requireColumns(8);
    recal->requireColumns(8);
  } catch (const std::bad_alloc&) {
    // Lack of memory is no fault of the input, so it is not turned into an InputError.
    throw;
  } catch (const std::exception& e) {
    // Opened as the run sets up: an input it cannot take is an input error, whatever the cause.
    throw InputError(name + ": " + e.what());
  }
  const std::string header = buildApplyVarCalHeader(name, vcfPath, recalPath, filter.headerLines());
  // Opened after both inputs, so that a bad input fails before the output is touched. The header
  // has to be in place before the first part is merged.
  writer->open(output.writePath());
  writer->getIndex()->setContigs(contigs);
  IOHandle* out = writer->getOutput();
  if (out->write(header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
    throw std::runtime_error(name + ": failed to write to file " + output.name() + ", " +
                             out->errorString());
  }
}

Algo::Engine* ApplyVarCal::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }

void ApplyVarCal::mergeResult(const Shard&, Algo::Result* result) {
  if (!result) return;
  // Takes ownership at once, so the result is freed on each way out, including a failed merge.
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<ApplyVarCal::Result*>(result);
  if (!r) return;
  try {
    writer->mergeTempFile(r, r->part);
  } catch (...) {
    ::unlink(r->part.c_str());
    throw;
  }
  ::unlink(r->part.c_str());
  // Added after a successful merge; finalize() reports the sum over the shards.
  unmatched += r->unmatched;
}

void ApplyVarCal::finalize() {
  if (helpMode) return;
  // Closed before the warning, so a failure to finish the output is raised first.
  writer->close();
  writer.reset();
  input.reset();
  recal.reset();
  if (unmatched > 0) {
    std::fprintf(stderr, "Warning: %s: %lld records of the recalibrated class have no record in %s\n", name.c_str(),
                 static_cast<long long>(unmatched), recalPath.c_str());
  }
}
