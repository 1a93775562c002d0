/*
 * Sets up a capture metrics run from its command line: it reads the options, loads and checks the
 * two interval lists, and derives from them and the reference the design that the collectors read
 * through pointers. The lists are merged before territories and G+C fractions are taken from them,
 * and the finished builder is then handed to the base class as the factory of collectors. While
 * reads are processed, the engine first gives each collector the shard's contig and then leaves
 * the work to the base engine.
 */
#include "algo/metrics/hsmetricalgo.h"

#include <cstring>
#include <stdexcept>

#include "algo/metrics/hsmetric.h"
#include "base/optionparser.h"
#include "base/strictparse.h"
#include "readdata/contig.h"
#include "readdata/fastareader.h"

namespace {

// The defaults given as text here repeat the initializers of HsMetricParam, which are what applies
// when an option is absent; change both together.
const OptionDesc kHsMetricOptions[] = {
    fileName({"targets_list", 1, 0, "Targets location interval list file"}),
    fileName({"baits_list", 1, 0, "Baits location interval list file"}),
    {"clip_overlapping_reads", 0, 0, "Clip overlapping reads if present"},
    {"min_map_qual", 1, 0, "Minimum read mapping quality", "1", kOptInt, 0, 255},
    {"min_base_qual", 1, 0, "Minimum base quality", "0", kOptInt, 0, 255},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<HsMetricAlgo> hsMetricAlgoBuilder("HsMetricAlgo");

// Leaves the list sorted and merged, or throws. A positive error line means the content was
// rejected at that line; otherwise the failure is reported as a file that cannot be opened.
void loadList(const std::string& algo, const char* option, const std::string& path, IntervalList& list) {
  if (!list.load(path.c_str())) {
    if (list.errorLine > 0) {
      throw std::invalid_argument(algo + ": " + path + ":" + std::to_string(list.errorLine) + ": " + list.errorCause);
    }
    throw std::invalid_argument(algo + ": cannot open interval list file " + path +
                                (list.errorCause.empty() ? "" : ": " + list.errorCause));
  }
  // The metrics count the bases of each list against the reference's dictionary, which only a
  // Picard interval list carries (its @SQ header lines).
  if (list.kind != IntervalList::kPicard) {
    throw std::invalid_argument(algo + ": --" + option + " " + path + " is " +
                                (list.kind == IntervalList::kBed ? "a BED file" : "a list of regions") +
                                ", not a Picard interval list: give an interval list with the reference's @SQ "
                                "header lines (picard BedToIntervalList makes one from a BED file)");
  }
  // Territories and near-bait windows are computed from the entries; one past its contig would
  // count bases that do not exist.
  if (list.firstOutOfBoundLine > 0) {
    throw std::invalid_argument(algo + ": " + path + ":" + std::to_string(list.firstOutOfBoundLine) +
                                ": interval ends past the end of its contig");
  }
  list.sortAndMerge();
}

int64_t territory(const std::vector<std::vector<IntervalEntry>>& lists) {
  int64_t sum = 0;
  for (const auto& l : lists) {
    // Entries are half-open, so [100, 250) adds 150; the cast makes the subtraction 64-bit.
    for (const IntervalEntry& e : l) sum += static_cast<int64_t>(e.end) - e.start;
  }
  return sum;
}

}  // namespace

HsMetricAlgo::HsMetricAlgo(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
  OptionParser parser(kHsMetricOptions, name);
  if (helpMode()) {
    printHelp("--targets_list targets --baits_list baits hs_metrics.txt", &parser);
    return;
  }
  auto builder = std::make_unique<HsMetricBuilder>();
  std::string targetsPath, baitsPath;
  // Mapping and base quality thresholds take 0-255, as in the variant callers.
  auto quality = [this](const char* opt) { return strictparse::option_integer<int32_t>(name, opt, optarg, 0, 255); };
  for (int row; (row = nextOption(parser, argc, argv)) != -1;) {
    const char* opt = parser.options()[static_cast<size_t>(row)].name;
    if (strcmp(opt, "targets_list") == 0) targetsPath = optarg;
    else if (strcmp(opt, "baits_list") == 0) baitsPath = optarg;
    else if (strcmp(opt, "clip_overlapping_reads") == 0) builder->param.clipOverlappingReads = true;
    else if (strcmp(opt, "min_map_qual") == 0) builder->param.minMapQual = quality(opt);
    else if (strcmp(opt, "min_base_qual") == 0) builder->param.minBaseQual = quality(opt);
  }
  checkArguments(argc, argv, optind);
  if (targetsPath.empty() && baitsPath.empty()) {
    throw std::invalid_argument(name + ": missing options --targets_list and --baits_list");
  }
  // One list may serve as both. The option names are settled before the paths are filled in, so
  // that a message names the option really given: with --baits_list alone, a list of the wrong
  // kind is reported against --baits_list even while loading the targets.
  const char* targetsOption = targetsPath.empty() ? "baits_list" : "targets_list";
  const char* baitsOption = baitsPath.empty() ? "targets_list" : "baits_list";
  if (targetsPath.empty()) targetsPath = baitsPath;
  if (baitsPath.empty()) baitsPath = targetsPath;
  takeOutput(argc, argv, optind);

  loadList(name, targetsOption, targetsPath, builder->targets);
  loadList(name, baitsOption, baitsPath, builder->baits);
  std::vector<Contig> contigs;
  std::map<std::string, int> contigIndex;
  ctx->reference->getContigs(contigs, contigIndex);
  if (!builder->targets.checkContigs(contigs, 0)) {
    throw std::runtime_error(name + ": the contig lists in target list and reference file are not matched");
  }
  if (!builder->baits.checkContigs(contigs, 0)) {
    throw std::runtime_error(name + ": the contig lists in baits list and reference file are not matched");
  }

  HsMetricDesign& d = builder->design;
  std::string set = baitsPath;
  // The set is named after the baits file without its directory and last extension:
  // /ref/panel.v2.interval_list gives panel.v2.
  if (size_t dot = set.rfind('.'); dot != std::string::npos) set.erase(dot);
  if (size_t slash = set.rfind('/'); slash != std::string::npos) set.erase(0, slash + 1);
  d.BAIT_SET = set;
  for (const Contig& c : builder->baits.headerContigs) d.GENOME_SIZE += static_cast<int64_t>(c.length);
  // These pointers lead into the lists the builder owns, so the lists must not be reloaded or
  // replaced from here on.
  d.targets = &builder->targets.getTargets();
  d.baits = &builder->baits.getTargets();
  d.targetContigs = &builder->targets.contigIndex;
  d.baitContigs = &builder->baits.contigIndex;
  d.targetCount = static_cast<int64_t>(builder->targets.count);
  d.baitCount = static_cast<int64_t>(builder->baits.count);
  d.BAIT_TERRITORY = territory(*d.baits);
  d.TARGET_TERRITORY = territory(*d.targets);

  std::string bases;
  d.targetGC.resize(d.targets->size());
  for (const auto& [contig, ci] : builder->targets.contigIndex) {
    const auto& entries = (*d.targets)[static_cast<size_t>(ci)];
    auto& gc = d.targetGC[static_cast<size_t>(ci)];
    // The neutral 0.5 stays for a target whose contig the reference lacks, or which has no bases
    // left once its end is cut to the contig's length.
    gc.assign(entries.size(), 0.5);
    auto ref = contigIndex.find(contig);
    if (ref == contigIndex.end()) continue;
    const uint64_t contigEnd = contigs[static_cast<size_t>(ref->second)].length;
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint64_t s = entries[i].start, e = std::min<uint64_t>(entries[i].end, contigEnd);
      // Skipping empty spans also keeps a zero length out of the division below.
      if (e <= s) continue;
      bases.assign(e - s, '\0');
      const int n = ctx->reference->fetch(contig.c_str(), static_cast<uint32_t>(s), static_cast<uint32_t>(e), bases.data());
      if (n < 0) {
        throw std::invalid_argument(name + ": cannot fetch ref in contig " + contig + " from " +
                                    ctx->reference->getPath());
      }
      int64_t count = 0;
      // Other letters, N included, count in the length but not as G+C: ACGTNNNG gives 3 / 8 =
      // 0.375.
      for (char b : bases) count += b == 'C' || b == 'G' || b == 'c' || b == 'g';
      gc[i] = static_cast<double>(count) / static_cast<double>(e - s);
    }
  }
  // Moving the unique_ptr leaves the builder at its address, so the design's pointers into it stay
  // valid. Copying the builder instead would leave the copy's design pointing at the lists of the
  // old one.
  addFactory(std::move(builder));
}

// Returns this class's engine rather than the base's, so that the processReads below runs and the
// collectors learn their contig.
Algo::Engine* HsMetricAlgo::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }

// The unchecked cast relies on every factory added by the constructor making a TargetMetric;
// adding one for another kind of collector would make it undefined behaviour. The contig has to be
// set before the base call, which works on reads of that shard.
void HsMetricAlgo::Engine::processReads(const std::list<Read*>& reads, uint32_t sliceStart, uint32_t stepEnd,
                                        uint32_t sliceEnd) {
  for (auto& c : collectors_) static_cast<TargetMetric&>(*c).setContig(ctx->shard.contig);
  ReadMetricsAlgo::Engine::processReads(reads, sliceStart, stepEnd, sliceEnd);
}
