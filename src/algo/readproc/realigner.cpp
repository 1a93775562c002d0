/*
 * Sets up the indel realignment run: the constructor parses the options, checks the inputs against
 * the reference and loads the target intervals and known sites. Writing the output, from the
 * header to the merged parts, stays with the inherited ReadWriter code, which uses the output and
 * writer settings stored here. The realigning itself happens in the engines, which createEngine
 * makes with a pointer back to this object. The fields filled here therefore have to be complete
 * before the first engine is created.
 */
#include "algo/readproc/realigner.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/partoptions.h"
#include "algo/readproc/realignerengine.h"
#include "base/optionparser.h"
#include "base/strictparse.h"
#include "base/sysutils.h"
#include "readdata/fastareader.h"
#include "readdata/mergedheader.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfinput.h"
#include "readdata/partrecord.h"

namespace {

const OptionDesc kRealignerOptions[] = {
    repeated(fileName({"known_sites", 1, 'k', "VCF file of known indel"})),
    {"chunk_size", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better", "6", kOptInt, 0, 9},
    {"output_format", 1, 0, "Output file format: BAM or CRAM; without it, the output\nname decides (.cram is CRAM, anything else BAM)", nullptr, kOptChoice, 0, 0, "BAM,CRAM"},
    repeated({"cram_options", 1, 0, "CRAM output options"}),
    fileName({"interval_list", 1, 0, "Interval list to create realign targets"}),
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<Realigner> realignerBuilder("Realigner");

}  // namespace

// The match is exact and case-sensitive, and a null platform counts as not flow-based.
bool isFlowBasedPlatform(const char* p) {
  return p && (!strcmp(p, "454") || !strcmp(p, "LS454") || !strcmp(p, "IONTORRENT"));
}

Realigner::Realigner(AlgoContext* ctx, int argc, char** argv) : ReadWriter(ctx, argv[0]) {
  // Recorded before parsing, so the @PG line holds the words as they were passed, whatever the
  // parser does to argv.
  recordCommandLine(argc, argv);
  OptionParser parser(kRealignerOptions, name);
  if (ctx->mode == kModeHelp) {
    printHelp(&parser, "-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.bam");
    return;
  }
  std::string intervalPath;
  int longIndex = 0, c;
  while ((c = parser.getopt(argc, argv, &longIndex)) != -1) {
    // longIndex is read only when c is 0. Any code other than 0 and 'k' gives an empty name, which
    // takeOutputOption declines, so it ends in the unknown option error.
    const std::string opt = c == 'k' ? "known_sites" : c == 0 ? parser.options()[longIndex].name : "";
    if (opt == "known_sites") {
      knownSitePaths.push_back(optarg);
      if (!checkVcfContigs(ctx->reference, optarg, false, "--known_sites"))
        throw std::invalid_argument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
    } else if (opt == "chunk_size") {
      // 0 keeps the whole consensus search on the calling thread.
      chunkSize = strictparse::option_integer<int32_t>(name, opt, optarg, 0, INT32_MAX);
    } else if (opt == "interval_list") {
      // Only the path is kept here, since loading needs the reference, which is checked after the
      // loop.
      intervalPath = optarg;
    } else if (!takeOutputOption(opt, optarg)) {
      throw std::invalid_argument("Realigner: unknown option");
    }
  }
  const int remaining = argc - optind;
  if (remaining < 1) throw std::invalid_argument("Realigner: missing output file");
  if (remaining > 1) throw extraArgument(argv + optind);
  if (!ctx->reference) {
    if (!ctx->readCache) throw std::invalid_argument(name + ": missing reference and bam input");
    throw std::invalid_argument(name + ": missing reference");
  }
  if (!ctx->readCache) throw std::invalid_argument(name + ": missing bam input");
  // Has to follow the option loop, because addReadsOutput compares the file name with
  // outputFormat.
  output = addReadsOutput(argv[optind]);
  partOptions = partrecord::parsedOptions(kRealignerOptions, optind, argv, partoptions::of(name));
  modeMask |= 1u << kModeSharded;

  if (!intervalPath.empty()) {
    IntervalList list;
    if (!list.load(intervalPath.c_str()))
      throw std::runtime_error(name + ": Failed to load interval list " + intervalPath);
    list.sortAndMerge();
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ctx->reference->getContigs(contigs, byName);
    // A list without header contigs can still name contigs the reference lacks.
    bool known = list.checkContigs(contigs, 0);
    for (const auto& entry : list.contigIndex) known = known && byName.count(entry.first) != 0;
    if (!known) throw std::runtime_error(name + ": the contig lists in target list and reference file are not matched");
    // Set even if the list holds no intervals, which keeps an empty list distinct from no list at
    // all.
    hasIntervals = true;
    list.toIntervalMap(targetIntervals);
  }
  // Caches are added in path order, so knownSites[i] belongs to knownSitePaths[i].
  for (const std::string& path : knownSitePaths) {
    knownSites.push_back(std::make_unique<VCFCache>(path.c_str(), VCFCache::kWholeFile, "--known_sites"));
  }

  if (const char* level = getenv("dbglevel")) {
    // A debug mask, so any int32 bit pattern; text that is no number is a mistake to report.
    debugMask = strictparse::option_integer<int32_t>(name, "dbglevel", level);
  } else if (ctx->intervals) {
    throw std::invalid_argument(name + ": interval is not supported");
  }
  // Groups of 454 and ILLUMINA give someFlowBased true and allFlowBased false. Without read groups
  // both keep their defaults, false and true.
  for (const ReadGroupInfo& rg : ctx->readCache->header.readGroups) {
    if (isFlowBasedPlatform(rg.platform)) someFlowBased = true;
    else allFlowBased = false;
  }
}

// Defined here because the header only forward-declares VCFCache, and destroying the unique_ptr
// elements needs the complete type.
Realigner::~Realigner() = default;

Algo::Engine* Realigner::createEngine(AlgoContext* workerContext) { return new Realigner::Engine(workerContext, this); }
