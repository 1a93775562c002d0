/*
 * Gathers the counts behind base quality recalibration and writes them out. The constructor
 * settles on one of three paths: it prepares a traversal, joins partial tables on the spot, or
 * notes the paths of tables to plot; finalize then writes what that path left behind. For a
 * traversal it fills the read-group and platform maps and loads the known sites, which has to
 * happen before engines are made, because they copy from them. Engines count without a lock, and
 * their tables meet in destroyEngine, so a finalize before the last engine is handed back would
 * write a table short of its counts.
 */
#include "algo/readproc/qualcal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <stdexcept>

#include "algo/partoptions.h"
#include "algo/readproc/qualcalcovariates.h"
#include "algo/readproc/qualcalpartfile.h"
#include "algo/readproc/qualcalsegments.h"
#include "algo/readproc/qualcalplot.h"
#include "base/optionparser.h"
#include "base/profile.h"
#include "base/runoutputs.h"
#include "readdata/contig.h"
#include "readdata/fastareader.h"
#include "readdata/intervallist.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfinput.h"
#include "readdata/partrecord.h"

namespace {

// The options without a letter make getopt return 0 and are told apart by name in the constructor,
// while known_sites comes back as 'k'.
const OptionDesc kQualCalOptions[] = {
    repeated(fileName({"known_sites", 1, 'k', "VCF file of known polymorphic sites"})),
    {"merge", 0, 0, "Join the partial tables of --shard runs: --merge output part1 part2 ..."},
    {"plot", 0, 0, "Plot mode"},
    fileName({"before", 1, 0, "'before' calibration table (plot mode only)"}),
    fileName({"after", 1, 0, "'after' calibration table (plot mode only)"}),
    fileName({"qcal", 1, 0, nullptr}),
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<QualCal> qualCalBuilder("QualCal");

// Reads that never count: unmapped, secondary, failing quality checks, duplicates.
constexpr int kExcludedReads = 0x4 | 0x100 | 0x200 | 0x400;

}  // namespace

class QualCal::Engine : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, QualCal* algo);
  ~Engine() override;

  void begin() override;
  void process(uint32_t start, uint32_t end) override;
  // A step without reads counts nothing and reads neither the reference nor the known sites.
  bool skipsEmptySteps() const override { return true; }
  // The result is empty on purpose: counts stay in the engine from shard to shard and are
  // collected once, in destroyEngine.
  Algo::Result* end() override { return new QualCal::Result; }

  QualCalCounts counts;
  // Declared after `counts` because the constructor hands it that member's address, and members
  // are built in declaration order.
  QualCalObserver observer;                  // counts into `counts`
  std::vector<QualCalReadGroup> readGroups;  // by ReadGroupInfo::index of the worker's header
  std::vector<int32_t> knownSiteIntervals;   // {start, end} pairs, relative to the step's lo

 private:
  std::vector<std::unique_ptr<VCFCache>> knownSites_;
  // Reused by every step.
  std::vector<char> reference_;
  std::vector<const VCFCache::Record*> records_;
};

// ---- algorithm ----

int QualCal::platformIndex(const std::string& platform) {
  const int index = qualCalPlatformIndex(platform);
  // SOLID reads have colour-space qualities that these covariates do not model.
  if (index == 1 || index == -1) {
    std::fprintf(stderr,
                 "Warning: Unsupported platform: %s, no recalibration will be performed. \n",
                 platform.c_str());
    return -1;
  }
  return index;
}

// Starts counts_ without read-group slots; addReadGroup adds them as the header's read groups are
// met. Unusable options and inputs throw here, before any read is traversed.
QualCal::QualCal(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]), counts_(0) {
  OptionParser parser(kQualCalOptions, name);
  if (ctx->mode == kModeHelp) {
    // Help returns before the output and the inputs are looked at, so it needs neither.
    modeMask |= 1u << kModeHelp;
    const char* n = name.c_str();
    std::fprintf(stderr,
                 "Usage for %s (calibration mode):\n  driver -i input.bam -r reference.fasta "
                 "[driver_options] \\\n         --algo %s [algo_options] output.txt\nor in plot "
                 "mode,\n  driver --algo %s --plot [plot_options] plot.txt\n\n",
                 n, n, n);
    std::fprintf(stderr, "Options for %s:\n", n);
    parser.printUsage(stderr, nullptr);
    helpRows = parser.options();
    return;
  }

  bool merge = false, plot = false;
  std::string before, after, qcal;
  int longIndex = 0, c;
  while ((c = parser.getopt(argc, argv, &longIndex)) != -1) {
    if (c == 'k') {
      knownSitesPaths_.push_back(optarg);
      // Runs while options are still being parsed, ahead of the check that a reference was given,
      // so ctx->reference can be null at this point.
      if (!checkVcfContigs(ctx->reference, optarg, false, "--known_sites")) {
        throw std::invalid_argument(name + ": Contigs in vcf " + optarg +
                                    " are not compatible with reference");
      }
      continue;
    }
    if (c != 0) throw std::invalid_argument("QualCal: unknown option");
    const std::string opt = parser.options()[static_cast<size_t>(longIndex)].name;
    if (opt == "merge") merge = true;
    else if (opt == "plot") plot = true;
    else if (opt == "before") before = optarg;
    else if (opt == "after") after = optarg;
    else if (opt == "qcal") qcal = optarg;
  }
  // What follows the options is the output and, for --merge, its parts. "QualCal --merge out p1
  // p2" has argc 5 and optind 2, so n is 3: out is argv[2] and the parts start at optind + 1.
  const int n = argc - optind;
  if (n == 0) throw std::invalid_argument("QualCal: missing output file");
  if (!merge && n > 1) throw extraArgument(argv + optind);
  output_ = addTextOutput(argv[optind]);
  requireInputFile("before", before);
  requireInputFile("after", after);
  requireInputFile("qcal", qcal);
  partOptions = partrecord::parsedOptions(kQualCalOptions, optind, argv, partoptions::of(name));
  modeMask |= 1u << kModeSharded | 1u << kModeNonTraversal;

  // Without a traversal only merge and plot have anything to do; the traversal path further down
  // refuses both.
  if (ctx->mode == kModeNonTraversal) {
    if (!merge && !plot) {
      throw std::invalid_argument(
          "QualCal: --merge or --plot option is expected, or missing input reference and bam "
          "files");
    }
    if (!merge) {
      // The plot is written after the tables are read, so none of them may be its output.
      for (const std::string* table : {&before, &after, &qcal}) runoutputs::noteInput(*table);
      // Any one of the three tables is enough. Just the paths and labels are kept here, and
      // finalize does the plotting.
      if (!before.empty()) plotInputs_.emplace_back(before, "Before");
      if (!after.empty()) plotInputs_.emplace_back(after, "After");
      if (!qcal.empty()) plotInputs_.emplace_back(qcal, "QCal");
      if (plotInputs_.empty()) throw std::invalid_argument("QualCal: no input for plot");
      for (const auto& [table, label] : plotInputs_) {
        const std::string cause = qualCalPartAsWholeCause(table);
        if (!cause.empty()) throw std::invalid_argument(name + ": table " + table + " " + cause);
      }
      return;
    }
    if (plot) {
      throw std::invalid_argument("QualCal: --merge and --plot options are mutally exclusive");
    }
    if (n == 1) throw std::invalid_argument("QualCal: no partial files for merge");
    // A part that cannot be read would otherwise leave a table short of its counts that looks
    // like a complete one, so any such part ends the run.
    QualCalPart sum;
    std::vector<std::string> paths;
    // Kept apart from the sum because addQualCalPart takes each part by move, while the join check
    // needs the records of all parts side by side.
    std::vector<QualCalPart> heads;  // each part's record
    for (int i = optind + 1; i < argc; ++i) {
      QualCalPart part;
      runoutputs::noteInput(argv[i]);
      partrecord::refuseOthersPart(name, partrecord::Carrier::kTable, argv[i]);
      if (!readQualCalPartFile(argv[i], counts_, &part)) {
        throw std::invalid_argument(std::string("QualCal: cannot merge part file ") + argv[i]);
      }
      // Counts of a part cut at a read group would pass for the whole part's. A file without a
      // record is named by the join's check below.
      if (part.hasRecord && !part.sealProblem.empty()) {
        throw std::invalid_argument(name + ": part " + argv[i] + " " + part.sealProblem);
      }
      paths.push_back(argv[i]);
      heads.emplace_back();
      heads.back().hasRecord = part.hasRecord;
      heads.back().record = part.record;
      if (!addQualCalPart(&sum, std::move(part), argv[i])) {
        throw std::invalid_argument(std::string("QualCal: cannot merge part file ") + argv[i]);
      }
    }
    // Counts add up, so a repeated or overlapping part would be counted twice without a trace.
    std::vector<const partrecord::Record*> records;
    // These pointers lead into heads, so heads must not grow from here on, or its elements could
    // move. A part without a record adds a null, which keeps records[i] in step with paths[i].
    for (const QualCalPart& h : heads) records.push_back(h.hasRecord ? &h.record : nullptr);
    const std::string joined = partrecord::checkJoin(paths, records, name, false);
    std::fprintf(stderr, "%s: the parts cover %s\n", name.c_str(), joined.c_str());
    // The sum becomes the algorithm's own table only after the join check has passed; finalize
    // then writes it as a text table.
    moveQualCalPartInto(std::move(sum), &counts_);
    return;
  }

  if (merge) throw std::invalid_argument("QualCal: --merge must not have input reference or bam files");
  if (plot) throw std::invalid_argument("QualCal: --plot must not have input reference or bam files");
  if (!ctx->reference) {
    throw std::invalid_argument(name + (ctx->readCache ? ": missing reference"
                                                       : ": missing reference and bam input"));
  }
  if (!ctx->readCache) throw std::invalid_argument(name + ": missing bam input");
  const MergedHeader& header = ctx->readCache->header;
  // Not an error: the run goes on with empty maps and no known sites loaded, and finalize still
  // writes the output.
  if (header.readGroups.empty()) {
    std::fprintf(stderr, "%s: No read group in input bam files, skipped\n", name.c_str());
    return;
  }
  for (const ReadGroupInfo& rg : header.readGroups) {
    // A read group skipped here never enters readGroupIndex_, so the engines leave its entry at
    // the default.
    if (!rg.platform) {
      std::fprintf(stderr, "%s: No platform information for read group %s, ignored\n",
                   name.c_str(), rg.id);
      continue;
    }
    // A repeated ID gets its earlier index back: A, B, A yield 0, 1, 0. The map then has two
    // entries, which is also the number of slots an engine asks for.
    readGroupIndex_[rg.id] = counts_.addReadGroup(rg.id);
    platformIndex_[rg.platform] = platformIndex(rg.platform);
  }
  if (knownSitesPaths_.empty()) {
    std::fprintf(stderr,
                 "%s: Missing VCF file of known polymorphic sites, this may lead to inaccurate "
                 "results\n",
                 name.c_str());
  }
  for (const std::string& path : knownSitesPaths_) {
    try {
      knownSites_.push_back(std::make_unique<VCFCache>(path.c_str(), VCFCache::kWholeFile, "--known_sites"));
    } catch (const std::runtime_error& e) {
      // Rethrown as the type that the other input checks of this constructor use.
      throw std::invalid_argument(e.what());
    }
  }
}

// Defined here because the header only forward-declares VCFCache, and deleting through unique_ptr
// needs the complete type.
QualCal::~QualCal() = default;

// Takes ownership of the result and frees it. It carries no counts, so the order in which shards
// arrive does not matter.
void QualCal::mergeResult(const Shard&, Algo::Result* result) {
  delete dynamic_cast<QualCal::Result*>(result);
}

Algo::Engine* QualCal::createEngine(AlgoContext* workerContext) {
  return new Engine(workerContext, this);
}

void QualCal::destroyEngine(Algo::Engine* engine) {
  // counts_ is the one table that several workers reach, so two engines handed back together must
  // add theirs in turn.
  std::lock_guard<std::mutex> lock(countsMutex_);
  if (auto* e = dynamic_cast<QualCal::Engine*>(engine)) {
    // Slots match by index: the engine was built with one slot per entry of readGroupIndex_ and
    // took its read-group numbers from that map.
    addQualCalCounts(&counts_, e->counts);
    delete e;
  }
}

void QualCal::finalize() {
  // plotInputs_ is filled in plot mode only, so its content marks the mode. A merge has no plot
  // inputs and is not sharded, so it ends in the text table below.
  if (!plotInputs_.empty()) {
    writePlotCsv();
  } else if (ctx->mode == kModeSharded) {
    const std::unique_ptr<partrecord::Record> record = partRecord();
    writeQualCalPartFile(counts_, output_.writePath(), record.get());
  } else {
    counts_.write(output_.writePath());
  }
}

void QualCal::writePlotCsv() { writeQualCalPlotCsv(output_.writePath(), plotInputs_); }

// ---- engine ----

QualCal::Engine::Engine(AlgoContext* ctx, QualCal* algo)
    : Algo::Engine(ctx, algo),
      counts(static_cast<int>(algo->readGroupIndex_.size())),
      observer(&counts) {
  if (ctx->readCache) {
    const MergedHeader& header = ctx->readCache->header;
    readGroups.resize(header.readGroups.size());
    for (const ReadGroupInfo& rg : header.readGroups) {
      // Translates the worker's read-group index into the shared one by ID and platform text, so
      // the two headers need not agree on order. If ID A has index 3 here and slot 0 in counts_,
      // entry 3 gets readGroup 0. The shared maps are searched with find, which inserts nothing,
      // so workers can do this side by side.
      QualCalReadGroup& entry = readGroups[static_cast<size_t>(rg.index)];
      if (!rg.id || !rg.platform) continue;
      auto g = algo->readGroupIndex_.find(rg.id);
      auto p = algo->platformIndex_.find(rg.platform);
      if (g == algo->readGroupIndex_.end() || p == algo->platformIndex_.end()) continue;
      entry.readGroup = g->second;
      entry.platform = p->second;
    }
  }
  // Each worker needs caches of its own, because begin and process call setContig and advance on
  // them for that worker's shard.
  for (const auto& master : algo->knownSites_) {
    knownSites_.push_back(std::make_unique<VCFCache>(*master));
  }
}

QualCal::Engine::~Engine() = default;

void QualCal::Engine::begin() {
  Algo::Engine::begin();
  for (auto& cache : knownSites_) cache->setContig(ctx->shard.contig);
}

// Counts one step: fetches its reads, drops those that do not count while measuring the span of
// the rest, loads reference and known sites for that span, and passes them to the observer.
void QualCal::Engine::process(uint32_t start, uint32_t end) {
  // Reads are fetched from the step's own start with no reach back, so nothing before end has to
  // be held for the next step.
  windowStart = end;
  // A read counts in the step that holds its start, or, when it starts before the region, in
  // the region's first step, unless it started in the previous region of the same contig.
  const uint32_t first = ownedStart(start);
  const Shard& shard = ctx->shard;
  std::list<Read*> reads;
  {
    PROFILE_SCOPE("fetch_reads");
    ctx->readCache->getReads(start, end, kExcludedReads, reads);
  }
  // Reads that do not count leave the list; the others give the step's span and the reference
  // window that their alignment model needs.
  const uint32_t contigLength = ctx->contig->length;
  // The span starts inside out, so that no remaining read means hi <= lo and an early return. For
  // a step 1000 to 2000, lo is 2000 and hi 1000; a single read from 1500 to 1600 turns them into
  // 1500 and 1600.
  uint32_t lo = end, hi = start;
  int64_t refLo = INT64_MAX, refHi = 0;
  int maxSegments = 0;
  for (auto it = reads.begin(); it != reads.end();) {
    const Read* read = *it;
    // In SAM, 255 means that no mapping quality is available. The position test keeps a read from
    // counting in two steps: with first at 1000, a read that starts at 900 and reaches into this
    // step is dropped.
    if (read->mapq == 0 || read->mapq == 255 || read->pos < first) {
      it = reads.erase(it);
      continue;
    }
    QualCalReadLayout layout;
    maxSegments = std::max(maxSegments,
                           QualCalSegments::readSegments(*read, contigLength, &layout, nullptr));
    lo = std::min(lo, read->pos);
    hi = std::max(hi, read->end);
    refLo = std::min(refLo, layout.windowStart);
    refHi = std::max(refHi, layout.windowEnd);
    ++it;
  }
  if (hi <= lo) return;
  // Keeps lo - refLo, the place of lo in reference_, from going negative.
  refLo = std::min<int64_t>(refLo, lo);
  // Reads start inside the contig, but a CIGAR may run far past its end (a deletion of 2^28
  // bases): the reference stops at the end, so that no read costs more than its contig.
  refHi = std::min<int64_t>(std::max<int64_t>(refHi, hi), contigLength);

  {
    PROFILE_SCOPE("fetch_ref");
    // Clears what the previous step left in the reused buffer, so positions that the fetch does
    // not fill hold 0.
    reference_.assign(static_cast<size_t>(refHi - refLo), 0);
    const int fetched = ctx->reference->fetch(shard.contig, static_cast<uint32_t>(refLo),
                                              static_cast<uint32_t>(refHi), reference_.data());
    if (fetched < 1) return;
    // Pulls hi back to the bases actually delivered: with refLo 1450 and 100 bases fetched, hi is
    // at most 1550.
    hi = static_cast<uint32_t>(std::min<int64_t>(hi, refLo + fetched));
  }

  {
    PROFILE_SCOPE("fetch_vcf");
    knownSiteIntervals.clear();
    // Widens the query by one base on both sides, so a span of 1500 to 1600 asks for 1499 to 1601.
    // At lo 0 there is no base before, and the unsigned subtraction would wrap.
    const uint32_t siteStart = lo > 0 ? lo - 1 : 0;
    const uint32_t siteEnd = hi + 1;
    // Intervals are appended file by file, so the list is not sorted overall and can hold overlaps
    // when files share a site.
    for (auto& cache : knownSites_) {
      cache->advance(siteStart, siteEnd);
      records_.clear();
      cache->getRecords(siteStart, siteEnd, records_);
      for (const VCFCache::Record* r : records_) {
        // Signed arithmetic, because a clipped start can lie one before lo. With lo 1500, a record
        // from 1490 to 1502 gives -1 and 2.
        const int64_t from = static_cast<int64_t>(std::max(r->start, siteStart)) - lo;
        const int64_t to = static_cast<int64_t>(std::min(r->end, siteEnd)) - lo;
        if (to <= from) continue;
        knownSiteIntervals.push_back(static_cast<int32_t>(from));
        knownSiteIntervals.push_back(static_cast<int32_t>(to));
      }
    }
  }

  PROFILE_SCOPE("update");
  // The second argument is the offset of lo in reference_, 50 for lo 1500 and refLo 1450. The
  // interval list holds two numbers per interval, hence the halved size.
  observer.update(lo, lo - refLo, reference_.data(), knownSiteIntervals.data(),
                  static_cast<int>(knownSiteIntervals.size() / 2), reads, maxSegments,
                  contigLength, readGroups);
}
