/*
 * Turns the command line into ordered tracks, counts them shard by shard and writes one report.
 * The constructor opens and checks one master reader per track, and init then builds the
 * stratifiers, the evaluators and the slot layout, so it has to run before an Engine is created
 * from them. Each Engine works on its own reader copies and its own slots, and hands the slots
 * over in end. mergeResult folds them into the accumulated slots, which finalize prints.
 */
#include "algo/vqsr/variantevaluator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/vqsr/variantevaluatorevaluators.h"
#include "algo/vqsr/variantevaluatorreportfile.h"
#include "algo/vqsr/variantevaluatorsite.h"
#include "algo/vqsr/variantevaluatorstrata.h"
#include "base/optionparser.h"
#include "base/profile.h"
#include "base/runoutputs.h"
#include "base/sysutils.h"
#include "readdata/contig.h"
#include "readdata/fastareader.h"
#include "readdata/vcfcache.h"

namespace {

// Options with short letter 0 come back from getopt as 0 and are told apart by their long index;
// only dbsnp and known have a letter of their own. The null entry ends the table.
const OptionDesc kVariantEvaluatorOptions[] = {
    fileName({"dbsnp", 1, 'd', "dbSNP file"}),
    repeated(fileName({"known", 1, 'k', "Known variants file"})),
    repeated(fileName({"comp", 1, 0, "Comparison file"})),
    repeated(fileName({"eval", 1, 0, "Evaluation file (required)"})),
    repeated({"name", 1, 0, "Track name for the next comp or eval file"}),
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<VariantEvaluator, false> variantEvaluatorBuilder("VariantEvaluator");

// A track while the options are read: its reader stays with it until the tracks are ordered.
struct PendingTrack {
  VariantEvaluator::Track track;
  std::unique_ptr<VCFCache> reader;
};

}  // namespace

// ---- engine ----

class VariantEvaluator::Engine : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, VariantEvaluator* algo)
      : Algo::Engine(ctx, algo), owner_(algo), counter_(algo->stratifiers, algo->evaluators) {
    // Reading moves a VCFCache forward, so each engine copies the master readers instead of
    // sharing them. The copies keep the master order, which process relies on to tell eval from
    // comp.
    for (const auto& master : algo->readers) readers_.push_back(std::make_unique<VCFCache>(*master));
  }

  void begin() override {
    Algo::Engine::begin();
    for (auto& r : readers_) r->setContig(ctx->shard.contig);
    processed_ = 0;
    // Clearing before the resize leaves every slot null, so a shard never starts with counters of
    // the one before.
    slots_.clear();
    slots_.resize(counter_.slotCount());
  }

  void process(uint32_t start, uint32_t end) override;

  Algo::Result* end() override {
    auto* result = new VariantEvaluator::Result;
    result->processedBases = processed_;
    // The swap moves the counters into the result without copying them and leaves this engine with
    // an empty vector.
    result->slots.swap(slots_);
    return result;
  }

 private:
  VariantEvaluator* owner_;
  std::vector<std::unique_ptr<VCFCache>> readers_;  // eval tracks, then comp tracks
  VariantEvaluatorCounter counter_;
  Slots slots_;
  uint64_t processed_ = 0;
  // Reused by every step.
  std::vector<const VCFCache::Record*> records_;
  // The pairs keep using record pointers after records_ is cleared for the next reader, so the
  // records must stay valid in their readers until the step is counted.
  std::vector<SitePair> pairs_;
};

// Runs in two passes. The first gives each record a pair of its own with only one side filled; the
// second sorts these by position and passes each run of equal positions to
// pairVariantEvaluatorSites, which calls count for the pairs it forms.
void VariantEvaluator::Engine::process(uint32_t start, uint32_t end) {
  const int32_t evalCount = static_cast<int32_t>(owner_->evalTracks.size());
  const int32_t compCount = static_cast<int32_t>(owner_->compTracks.size());
  {
    PROFILE_SCOPE("fetch");
    pairs_.clear();
    for (size_t i = 0; i < readers_.size(); ++i) {
      readers_[i]->advance(start, end);
      records_.clear();
      readers_[i]->getRecords(start, end, records_);
      const int32_t index = static_cast<int32_t>(i);
      for (const VCFCache::Record* rec : records_) {
        // A record belongs to the step that holds its start.
        if (rec->start < start || rec->start >= end) continue;
        pairs_.emplace_back();
        // Reader indices run over both track lists. With 2 eval tracks, reader 1 is eval track 1
        // and reader 3 is comp track 1.
        if (index < evalCount) {
          pairs_.back().eval.describe(rec, index);
        } else {
          pairs_.back().comp.describe(rec, index - evalCount);
        }
      }
    }
  }
  {
    PROFILE_SCOPE("eval");
    // Exactly one side of each pair is set at this point, so the start comes from whichever record
    // is there.
    auto position = [](const SitePair& p) { return (p.eval.record ? p.eval.record : p.comp.record)->start; };
    // Stable, so the pairs of one position stay eval tracks first, each track in file order.
    std::stable_sort(pairs_.begin(), pairs_.end(),
                     [&position](const SitePair& a, const SitePair& b) { return position(a) < position(b); });
    auto count = [this](const SitePair& pair) { counter_.count(pair, slots_); };
    for (size_t i = 0; i < pairs_.size();) {
      size_t j = i + 1;
      while (j < pairs_.size() && position(pairs_[j]) == position(pairs_[i])) ++j;
      pairVariantEvaluatorSites(pairs_.data() + i, pairs_.data() + j, evalCount, compCount, count);
      i = j;
    }
  }
  // Every base of the step counts as processed, whether or not a record starts there.
  processed_ += end - start;
}

// ---- algorithm ----

VariantEvaluator::Result::Result() = default;
// Defined here, where Evaluation is a complete type; the header only declares it, and destroying
// the slots needs its definition.
VariantEvaluator::Result::~Result() = default;

VariantEvaluator::VariantEvaluator(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionParser parser(kVariantEvaluatorOptions, name);
  // Help mode leaves the object without tracks or a report.
  if (ctx->mode == kModeHelp) {
    printHelp(&parser, "-r reference.fasta [driver_options]", "[algo_options] --eval eval.vcf report.txt");
    return;
  }

  std::vector<Contig> contigs;
  std::map<std::string, int> contigIndex;
  if (ctx->reference) ctx->reference->getContigs(contigs, contigIndex);
  // Opens a track file and tests its contigs against the reference; `report` prints the
  // contigs that do not fit.
  auto openTrack = [&](const char* path, bool report) {
    // Reader failures arrive as runtime_error and leave as invalid_argument with the algorithm
    // name in front. A contig mismatch is no exception: it resets the cache and is reported after
    // the try block.
    std::unique_ptr<VCFCache> cache;
    try {
      cache = std::make_unique<VCFCache>(path);
      cache->requireColumns(8);  // a record without its fixed columns cannot be counted
      cache->requireHeaderColumns();  // nor one whose columns are shifted
      if (ctx->reference && !cache->checkContigs(contigs, contigIndex, report)) cache.reset();
    } catch (const std::runtime_error& e) {
      throw std::invalid_argument(name + ": " + e.what());
    }
    if (!cache) {
      throw std::invalid_argument(name + ": Contigs in vcf " + path + " are not compatible with reference");
    }
    return cache;
  };

  std::vector<PendingTrack> evals, comps;
  // A second track under a taken name would silently drop the first file.
  auto add = [&](std::vector<PendingTrack>& tracks, const char* kind, const std::string& trackName,
                 const char* path, bool report) {
    for (const PendingTrack& t : tracks) {
      if (t.track.name == trackName) {
        throw std::invalid_argument(name + ": " + kind + " files " + t.track.path + " and " + path +
                                    " have the same track name \"" + trackName +
                                    "\"; give each its own --name");
      }
    }
    // The file is opened only after the name check, so a duplicate name is refused before any work
    // on the second file. Eval and comp names are checked separately and may coincide.
    tracks.push_back({{trackName, path}, openTrack(path, report)});
  };

  std::vector<std::string> knownArgs;
  std::string pendingName;
  int longIndex = 0, c;
  while ((c = parser.getopt(argc, argv, &longIndex)) != -1) {
    if (c == 'd') {
      add(comps, "comp", "dbsnp", optarg, false);
      continue;
    }
    if (c == 'k') {
      knownArgs.push_back(optarg);
      continue;
    }
    if (c != 0) throw std::invalid_argument(name + ": unknown option");
    // Only long options without a letter get here, and longIndex is their row in the option table.
    const std::string opt = parser.options()[static_cast<size_t>(longIndex)].name;
    if (opt == "comp") {
      add(comps, "comp", pendingName.empty() ? "comp" : pendingName, optarg, true);
    } else if (opt == "eval") {
      add(evals, "eval", pendingName.empty() ? "eval" : pendingName, optarg, true);
    } else if (opt == "name") {
      // A name acts on files that come after it, so --name has to stand before the --comp or
      // --eval it is meant for.
      pendingName = optarg;
    }
  }
  // The checks run after all options are read, since getopt leaves the first positional argument
  // at optind. Exactly one is accepted, the report path.
  if (optind >= argc) throw std::invalid_argument(name + ": missing output file");
  if (argc - optind > 1) throw extraArgument(argv + optind);
  if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
  if (evals.empty()) throw std::invalid_argument(name + ": no evaluation track");
  reportPath = argv[optind];
  report = addTextOutput(reportPath);

  auto byName = [](const PendingTrack& a, const PendingTrack& b) { return a.track.name < b.track.name; };
  // Names are unique within each list, so the order does not depend on the command line.
  // Everything that holds a track index has to be filled after this sort.
  std::sort(evals.begin(), evals.end(), byName);
  std::sort(comps.begin(), comps.end(), byName);
  // Names and readers move in the same loop to keep them aligned: evals first, then comps, as
  // Engine::process expects.
  for (PendingTrack& t : evals) {
    evalTracks.push_back(t.track);
    readers.push_back(std::move(t.reader));
  }
  for (PendingTrack& t : comps) {
    compTracks.push_back(t.track);
    readers.push_back(std::move(t.reader));
  }

  // A known argument names a comp track by its name or by its file.
  for (const std::string& known : knownArgs) {
    bool named = false;
    for (size_t i = 0; i < compTracks.size(); ++i) {
      if (compTracks[i].name == known) {
        // The index is the place in the sorted list. A name can match one track at most, because
        // add refuses duplicates.
        knownCompTracks.insert(static_cast<int32_t>(i));
        named = true;
      }
    }
    if (named) continue;
    // Opened only for its checks, so that a bad file or foreign contigs stop the run; the returned
    // reader is dropped at once.
    openTrack(known.c_str(), false);
    for (size_t i = 0; i < compTracks.size(); ++i) {
      // Several comp tracks may read the same file under different names, and all of them become
      // known.
      if (compTracks[i].path == known) knownCompTracks.insert(static_cast<int32_t>(i));
    }
  }
}

// The header only declares the types behind the owned pointers, so the destructor has to be
// defined where they are complete.
VariantEvaluator::~VariantEvaluator() = default;

void VariantEvaluator::init() {
  Algo::init();
  std::vector<std::string> compNames, evalNames;
  for (const Track& t : compTracks) compNames.push_back(t.name);
  for (const Track& t : evalTracks) evalNames.push_back(t.name);
  stratifiers = makeVariantEvaluatorStratifiers(compNames, evalNames, knownCompTracks);
  // The evaluators keep this address and read it when they print, by which time it holds the total
  // of all merged shards.
  evaluators = makeVariantEvaluatorEvaluators(&accumulated.processedBases);
  stateNames.clear();
  size_t strata = 1;
  for (const auto& s : stratifiers) {
    stateNames.push_back(s->states());
    strata *= s->states().size();
  }
  // One slot per stratum combination and evaluator. Stratifiers with 2 and 3 states and 8
  // evaluators give 2 * 3 * 8 = 48 slots.
  slotCount = strata * evaluators.size();
  accumulated.slots.clear();
  accumulated.slots.resize(slotCount);

  report_ = report.open();
}

Algo::Engine* VariantEvaluator::createEngine(AlgoContext* workerContext) {
  return new Engine(workerContext, this);
}

void VariantEvaluator::mergeResult(const Shard&, Algo::Result* result) {
  // Takes ownership of the result, so slots that are not moved out are freed on return.
  std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
  if (!r) throw std::runtime_error(name + ": unexpected shard result");
  accumulated.processedBases += r->processedBases;
  Slots& into = accumulated.slots;
  for (size_t i = 0; i < r->slots.size() && i < into.size(); ++i) {
    std::unique_ptr<Evaluation>& from = r->slots[i];
    if (!from) continue;
    if (!into[i]) {
      // The first shard to fill a slot gives its counters away whole; later ones are added to
      // them.
      into[i] = std::move(from);
    } else {
      // The evaluator index varies fastest within the slots. With 8 evaluators, slot 19 belongs to
      // evaluator 19 % 8 = 3.
      evaluators[i % evaluators.size()]->merge(into[i], from);
    }
  }
}

void VariantEvaluator::finalize() {
  if (!report_) return;
  // A failed write shows at the close; a report cut short is the staged file's, which the
  // failed run takes back.
  (void)writeVariantEvaluatorReport(report_.get(), stratifiers, evaluators, accumulated.slots);
  report.close(report_);
}
