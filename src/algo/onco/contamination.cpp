/*
 * Estimates the contamination of the reads per sample, per read group or for the whole input. The
 * evidence comes from sites where the genotype VCF calls the sample homozygous for the alternate
 * allele and the population VCF gives allele frequencies; there the reads showing the population's
 * minor and major base are counted. Engines walk their shard window by window and collect counts
 * and likelihoods per site. Their results are merged into one total, from which the table is
 * computed at the end of the run. Options, group names and likelihood bins are settled before the
 * engines use them, and the engines add to two shared atomic counters.
 */
#include "algo/onco/contamination.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <stdexcept>

#include "algo/onco/zuvivreads.h"
#include "algo/vcall/calleroptions.h"
#include "base/optionparser.h"
#include "base/profile.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "base/sysutils.h"
#include "readdata/bamrecord.h"
#include "readdata/fastareader.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"

namespace {

const OptionDesc kOptions[] = {
    {"type", 1, 0, "estimate type SAMPLE,READGROUP or META", "META", kOptChoice, 0, 0, "SAMPLE,READGROUP,META"},
    {"min_bq", 1, 0, "min base qual", "20", kOptInt, 0, 255},
    {"min_mapq", 1, 0, "min mapping qual", "20", kOptInt, 0, 255},
    {"trim_frac", 1, 0, "most fraction of sites should be trimmed", "0.01", kOptReal, 0, 1},
    aliasOf("trim_thresh", {"beta_thresh", 1, 0, nullptr, nullptr, kOptReal, -DBL_MAX, DBL_MAX}),
    {"trim_thresh", 1, 0, "threshold for p(f>=0.5) to trim", "0.95", kOptReal, 0, 1},
    // No finer than the table prints the estimate (0.001 percent): a finer grid only costs memory
    // and time at every genotyped site.
    {"precision", 1, 0, "estimation precision on percent", "0.1", kOptReal, 1e-3, 100},
    {"min_basecount", 1, 0, "minimal base count in a lane/sample", "500", kOptInt, 0, 9.2e18},
    {"trim_interval", 1, 0, nullptr},
    {"min_depth", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"min_genotype_depth", 1, 0, nullptr},
    {"min_genotype_ratio", 1, 0, nullptr},
    {"min_ug_likelihood", 1, 0, nullptr},
    fileName({"pop_vcf", 1, 0, "population vcf"}),
    fileName({"genotype_vcf", 1, 0, "genotype vcf for input samples"}),
    fileName({"base_report", 1, 0, "base report file name"}),
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<ContaminationAssessment> contaminationBuilder("ContaminationAssessment");

constexpr int kReadMask = 0x704;  // unmapped, secondary, failing quality checks, duplicate
constexpr size_t kPileReserve = 1000;
constexpr double kFinestPrecision = 0.001;  // percent, as the table prints the estimate
// The first pair of bits marks a window position in Engine::flags, the second pair marks a
// PileupElement; the values overlap, so they must not be mixed.
constexpr uint32_t kPopulationSite = 1, kGenotypedSite = 2;
constexpr uint8_t kPassesFilters = 1, kSelected = 2;

// Only upper-case bases get a code below 4. Code 4 still fits the "ACGTN" lookup of the debug
// print and the five counters of a locus, but such a base is never selected for counting.
int baseCode(char c) {
  switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return 4;
  }
}

// The read pointer is borrowed from the engine's list of reads, so an element may be used only
// until the next window clears that list.
struct PileupElement {
  const Read* read;
  uint8_t base, qual, flags;
};

// genotypeAlt and pop mean something only where the position's flags carry kGenotypedSite and
// kPopulationSite.
struct Site {
  char ref = 'N', genotypeAlt = 0;
  PopulationSite pop;
};

}  // namespace

// Works through one shard: begin sets the contig and opens the temporary report, process handles
// one window after another, and end hands the result over. Each engine has its own copies of the
// two VCF caches, because it sets their contig and advances them by its own windows.
class ContaminationAssessment::Engine : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, ContaminationAssessment* algo)
      : Algo::Engine(ctx, algo),
        a(algo),
        pop(std::make_unique<VCFCache>(*algo->popCache)),
        genotype(std::make_unique<VCFCache>(*algo->genotypeCache)) {}
  ~Engine() override {
    // part is still set only when end did not take it over, so an abandoned shard leaves no
    // temporary report behind.
    if (part) {
      fclose(part);
      unlink(partPath.c_str());
    }
  }
  void begin() override;
  void process(uint32_t start, uint32_t end) override;
  // A step without reads looks at no site and writes nothing.
  bool skipsEmptySteps() const override { return true; }
  Algo::Result* end() override;

 private:
  void pileup(uint32_t start, uint32_t end, const std::list<Read*>& reads, const SparseEvents& events);
  void estimateLocus(const SparseEvents& events, uint32_t start);
  int groupOf(const Read* r) const;
  void printPileup(const std::vector<PileupElement>& pile, bool selectedOnly) const;

  ContaminationAssessment* a;
  std::unique_ptr<VCFCache> pop, genotype;
  std::string contig;
  std::string partPath;
  FILE* part = nullptr;
  std::unique_ptr<Result> result;

  // Buffers reused from window to window. ref, flags and sites are indexed by position minus
  // window start; genotyped holds absolute positions in rising order, and piles[k] belongs to
  // genotyped[k].
  std::vector<char> ref;
  std::vector<uint32_t> flags;
  std::vector<Site> sites;
  std::vector<uint32_t> genotyped;
  SparseEvents events;
  std::vector<std::vector<PileupElement>> piles;
  std::list<Read*> reads;
  std::vector<const VCFCache::Record*> records;
  std::vector<uint32_t> minorByQual, majorByQual;
};

// A result owns its site data. Code that takes the pointers elsewhere must clear the vectors, as
// mergeResult does, or they are deleted twice.
ContaminationAssessment::Result::~Result() {
  for (auto& g : groups)
    for (ContaminationData* d : g) delete d;
}

// An approximation: a flat 1024 bytes, and for each site the struct and its likelihoods. A site
// with 1000 likelihoods adds 8000 bytes for them, so a finer precision quickly dominates the
// figure.
int64_t ContaminationAssessment::Result::memorySize() const {
  int64_t bytes = 1024;
  for (const auto& g : groups)
    for (const ContaminationData* d : g)
      bytes += static_cast<int64_t>(sizeof(ContaminationData) + d->likelihoods.size() * sizeof(double));
  return bytes;
}

ContaminationAssessment::ContaminationAssessment(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionParser parser(kOptions, name);
  if (ctx->mode == kModeHelp) {
    helpMode = true;
    printHelp(&parser, "-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.txt");
    return;
  }
  int longIndex = 0, c;
  while ((c = parser.getopt(argc, argv, &longIndex)) != -1) {
    // Long options make getopt return 0 and set longIndex; another value is one the table does not
    // describe.
    if (c != 0) {
      char what[32];
      snprintf(what, sizeof what, "option %c", c);
      perror(what);
      throw std::invalid_argument(name + ": unknown option ");
    }
    const std::string opt = parser.options()[longIndex].name;
    const char* v = optarg;
    if (opt == "type") {
      const std::string t = v;
      if (t == "SAMPLE") type = kSample;
      else if (t == "READGROUP") type = kReadGroup;
      else if (t == "META") type = kMeta;
      else throw std::invalid_argument(name + ": invalid type (must be SAMPLE, READGROUP or META) " + t);
    } else if (opt == "min_bq") {
      minBq = strictparse::option_integer<int32_t>(name, opt, v, 0, 255);
    } else if (opt == "min_mapq") {
      minMapq = callerIntOption(name, opt, v);
    } else if (opt == "trim_frac") {
      trimFrac = strictparse::option_real(name, opt, v, 0, 1);
    } else if (opt == "beta_thresh" || opt == "trim_thresh") {
      trimThresh = strictparse::option_real(name, opt, v);
    } else if (opt == "precision") {
      precision = strictparse::option_real(name, opt, v, kFinestPrecision, 100);
    } else if (opt == "min_basecount") {
      minBaseCount = strictparse::option_integer<int64_t>(name, opt, v, 0, INT64_MAX);
    } else if (opt == "min_depth") {
      minDepth = strictparse::option_integer<int32_t>(name, opt, v, 0, INT32_MAX);
    } else if (opt == "pop_vcf") {
      runoutputs::noteInput(v);
      popVcfPath = v;
    } else if (opt == "genotype_vcf") {
      runoutputs::noteInput(v);
      genotypeVcfPath = v;
    } else if (opt == "base_report") {
      baseReportPath = v;
    }
    // trim_interval, min_genotype_depth, min_genotype_ratio and min_ug_likelihood are accepted
    // for old command lines and change nothing.
  }
  // optind now stands at the first argument that is not an option, and exactly one, the output
  // path, may remain.
  const int remaining = argc - optind;
  if (remaining < 1) throw std::invalid_argument(name + ": missing output file");
  if (remaining > 1) throw extraArgument(argv + optind);
  if (!ctx->reference && !ctx->readCache) throw std::invalid_argument(name + ": missing reference and bam input");
  if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
  if (!ctx->readCache) throw std::invalid_argument(name + ": missing bam input");
  // The table is estimated from the whole run's counts: a part of a --shard split would be a
  // complete table of its regions, and tables have no join. A split is refused before anything
  // is written.
  if (ctx->mode == kModeSharded) {
    throw std::invalid_argument(name + ": --shard is not supported: its partial outputs have no join; run " + name +
                                " on the whole input");
  }
  outputPath = argv[optind];
  if (outputPath.empty()) throw std::invalid_argument(name + ": must provide valid output file name");
  if (popVcfPath.empty()) {
    throw std::invalid_argument(name + ": missing option --pop_vcf: give the VCF of the population's allele "
                                "frequencies (--pop_vcf FILE)");
  }
  if (genotypeVcfPath.empty()) {
    throw std::invalid_argument(name + ": missing option --genotype_vcf: give the VCF of the reads' sample's "
                                "genotypes (--genotype_vcf FILE)");
  }
  // The outputs are only registered here. baseReportPath may be empty, and later code asks
  // baseReportOutput.empty() to learn whether a report is wanted.
  output = addTextOutput(outputPath);
  baseReportOutput = addTextOutput(baseReportPath);
  modeMask |= 1u << kModeSharded;
  // The engines compute site likelihoods over these bins and the final estimate reads them over
  // the same ones, so they must not change during a run.
  bins = contaminationBins(precision);
  const MergedHeader& header = ctx->readCache->header;
  // The order of the names matters: groupOf returns an index into this list, and the per-group
  // vectors of every result are laid out the same way.
  if (type == kSample) {
    for (const char* s : header.samples) groupNames.push_back(s);
  } else if (type == kReadGroup) {
    for (const ReadGroupInfo& rg : header.readGroups) groupNames.push_back(rg.id ? rg.id : "");
  } else {
    groupNames.push_back("META");
  }
}

// Streams still open here belong to a run that did not finish, whose staged files are taken back.
ContaminationAssessment::~ContaminationAssessment() = default;

void ContaminationAssessment::init() {
  if (helpMode) return;
  Algo::init();
  // Bit 1 traces each locus on standard error and bit 2 echoes the table rows, so dbglevel=3 gives
  // both. Text that is not a number gives 0.
  if (const char* level = getenv("dbglevel")) debugLevel = static_cast<uint32_t>(strtol(level, nullptr, 10));
  try {
    popCache = std::make_unique<VCFCache>(popVcfPath.c_str());
    genotypeCache = std::make_unique<VCFCache>(genotypeVcfPath.c_str());
  } catch (const std::runtime_error& e) {
    // Opened as the run sets up: an input it cannot take is an input error.
    throw InputError(name + ": " + e.what());
  }
  // Needs genotypeCache, so it has to follow the opening of the caches.
  warnOfAnotherIndividual();
  total.groups.assign(groupNames.size(), {});
  // The table is written only at the end of the run; the base report grows shard by shard.
  if (!baseReportOutput.empty()) {
    // The column line has to be in the stream before the first mergeResult call appends rows to
    // it.
    baseReport = baseReportOutput.open("wt");
    fputs("lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\t"
          "major_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n",
          baseReport.get());
  }
}

// The genotypes are read from the first sample column, whatever its name. Another individual's
// genotypes give an estimate that means nothing, so a name that none of the reads carry is said.
void ContaminationAssessment::warnOfAnotherIndividual() {
  VCFHeader vcfHeader;
  genotypeCache->readHeader(vcfHeader);
  const std::vector<std::string>& columns = vcfHeader.getSamples();
  if (columns.empty()) return;
  // One read sample that matches the column is enough to stay silent, even if the reads hold
  // others; the collected names serve only the message.
  std::string held;
  for (const char* s : ctx->readCache->header.samples) {
    if (columns.front() == s) return;
    held += std::string(held.empty() ? "" : ", ") + s;
  }
  fprintf(stderr,
          "Warning: %s: the --genotype_vcf %s holds sample %s in its first sample column, which is read, but the reads "
          "are of sample %s: the estimate compares the reads with another individual's genotypes; give the genotypes "
          "of the reads' sample\n",
          name.c_str(), genotypeVcfPath.c_str(), columns.front().c_str(), held.empty() ? "(none)" : held.c_str());
}

// The engine keeps a pointer to this object for its options, bins and counters, so the object must
// outlive it.
Algo::Engine* ContaminationAssessment::createEngine(AlgoContext* workerContext) {
  return new Engine(workerContext, this);
}

// Takes ownership of the result, also in help mode. No lock is taken around the total or the
// report stream, so calls must not overlap, and the report's rows follow the order of the calls.
void ContaminationAssessment::mergeResult(const Shard&, Algo::Result* result) {
  if (!result || helpMode) {
    delete result;
    return;
  }
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  if (baseReport && !r->partPath.empty()) {
    FILE* in = fopen(r->partPath.c_str(), "r");
    if (!in) {
      // The cause is saved first, because building the message may change errno.
      const std::string cause = strerror(errno);
      throw std::runtime_error(name + ": failed to open temp file " + runoutputs::finalName(r->partPath) + ", " +
                               cause);
    }
    // Seeking to the end gives the length to copy; an empty temporary file has length 0 and is
    // still removed.
    const int rc = fseek(in, 0, SEEK_END);
    const long length = rc == 0 ? ftell(in) : -1;
    if (length < 0 || copyFileRange(baseReport.get(), in, 0, length) != 0) {
      const std::string cause = strerror(errno);
      fclose(in);
      unlink(r->partPath.c_str());
      throw std::runtime_error(name + ": failed to append " + runoutputs::finalName(r->partPath) + " to " +
                               baseReportOutput.name() + ", " + cause);
    }
    fclose(in);
    unlink(r->partPath.c_str());
  }
  // The pointers change owner: after the copy into the total, the shard's vectors are cleared so
  // that its destructor does not delete the sites.
  for (size_t g = 0; g < total.groups.size() && g < r->groups.size(); ++g) {
    total.groups[g].insert(total.groups[g].end(), r->groups[g].begin(), r->groups[g].end());
    r->groups[g].clear();
  }
}

// Consumes the total: the sites of a group are deleted once its row is made, so a second call
// would find no sites.
std::string ContaminationAssessment::computeTable() {
  std::string text =
      "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
      "confidence_interval_95_low\tconfidence_interval_95_high\tsites\n";
  EstimateParams params;
  params.bins = bins;
  params.trimFrac = trimFrac;
  params.trimThresh = trimThresh;
  params.debug = debugLevel;
  for (size_t g = 0; g < total.groups.size(); ++g) {
    std::vector<ContaminationData*>& sites = total.groups[g];
    // Only minor and major bases count towards the minimum. With a minimum of 500, a group of 300
    // matching, 150 mismatching and 100 other bases has 450 and gets no row.
    uint64_t count = 0;
    for (const ContaminationData* d : sites) count += d->basesMatching + d->basesMismatching;
    if (static_cast<int64_t>(count) >= minBaseCount) {
      const ContaminationEstimate e = estimateContamination(sites, params);
      char row[1024];
      snprintf(row, sizeof row, "%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d\n", groupNames[g].c_str(), kPopulation,
               "n/a", e.contamination, e.width, e.low, e.high, e.sites);
      text += row;
      if (debugLevel & 2) fputs(row, stderr);
    }
    // Groups without a row are freed too, and clearing the vector keeps the destructor of the
    // total from deleting the sites again.
    for (ContaminationData* d : sites) delete d;
    sites.clear();
  }
  return text;
}

void ContaminationAssessment::finalize() {
  if (helpMode) return;
  // This alone is a warning, but a genotyped site is counted only at a population site, so a count
  // of 0 here also leads to the exception below.
  if (populationSites.load() == 0) {
    fprintf(stderr,
            "Warning: %s: 0 population sites usable: no SNV of %s under the reads carries the INFO field %s "
            "(%s={A,B=frequency of A}) that the estimate needs\n",
            name.c_str(), popVcfPath.c_str(), kPopulation, kPopulation);
  }
  // Thrown before the base report is closed, so that the failed run takes it back too.
  if (genotypedSites.load() == 0) {
    throw std::runtime_error(name + ": " + genotypeVcfPath +
                             ": no usable genotype: none of its records at a population site under the reads is a "
                             "SNV whose first sample is 1/1");
  }
  baseReportOutput.close(baseReport);
  std::string text;
  // The whole text is made before the table is opened, so a failing estimate does not leave a
  // half-written table.
  try {
    text = computeTable();
  } catch (const std::exception& e) {
    throw std::runtime_error(name + ": " + e.what());
  }
  OutputFilePtr table = output.open("wt");
  // A short write leaves the stream's error flag set, which the checked close reports.
  (void)fwrite(text.data(), 1, text.size(), table.get());
  output.close(table);
  popCache.reset();
  genotypeCache.reset();
}

// ---- Engine ----

int ContaminationAssessment::Engine::groupOf(const Read* r) const {
  // With META, reads without a read group count as well. With the other types they get -1, which
  // equals no group index, and so they are left out.
  if (a->type == kMeta) return 0;
  // Reads come from the read cache, which makes every one a BAMRead.
  const ReadGroupInfo* rg = static_cast<const BAMRead*>(r)->readGroup;
  if (!rg) return -1;
  return a->type == kSample ? rg->sampleIndex : rg->index;
}

// Prepares the shard before its first window: both caches are set to its contig, and the result
// gets one vector per group, which estimateLocus indexes without a check.
void ContaminationAssessment::Engine::begin() {
  Algo::Engine::begin();
  contig = ctx->shard.contig;
  pop->setContig(contig.c_str());
  genotype->setContig(contig.c_str());
  result = std::make_unique<Result>();
  result->groups.assign(a->groupNames.size(), {});
  if (!a->baseReportOutput.empty()) {
    partPath = shardFileName(a->baseReportOutput);
    part = fopen(partPath.c_str(), "wt");
    if (!part) {
      const std::string cause = strerror(errno);
      throw std::runtime_error(a->name + ": failed to open temp file " + runoutputs::finalName(partPath) + ", " +
                               cause);
    }
    // Set only after the file was opened, since mergeResult takes a non-empty path as a file to
    // append and remove.
    result->partPath = partPath;
  }
}

Algo::Result* ContaminationAssessment::Engine::end() {
  if (part) {
    FILE* f = part;
    // Cleared before the close, so that the destructor does not close the stream a second time if
    // the close fails. The close also has to come before mergeResult, which reads the file by its
    // path.
    part = nullptr;
    if (!closeChecked(f)) {
      const std::string cause = strerror(errno);
      unlink(partPath.c_str());
      throw std::runtime_error(a->name + ": failed to close tmp file " + runoutputs::finalName(partPath) + ", " +
                               cause);
    }
  }
  reads.clear();
  return result.release();
}

// The steps build on each other: population sites are marked first, genotypes are accepted only at
// marked sites, and the pileup collects bases only at the accepted ones.
void ContaminationAssessment::Engine::process(uint32_t start, uint32_t end) {
  PROFILE_SCOPE("Engine_exec");
  windowStart = end;
  if (start >= end) return;
  const uint32_t n = end - start;
  flags.assign(n, 0);
  sites.assign(n, Site());
  {
    PROFILE_SCOPE("fetch_ref");
    ref.assign(n, 'N');
    ctx->reference->fetch(contig.c_str(), start, end, ref.data());
    // This base only fills the ref column of the base report; the counts compare the reads with
    // the population's alleles.
    for (uint32_t i = 0; i < n; ++i) sites[i].ref = ref[i];
  }
  reads.clear();
  {
    PROFILE_SCOPE("fetch");
    ctx->readCache->getReads(start, end, kReadMask, reads);
  }
  // Sites in a window without reads are not counted, which is why the messages of finalize speak
  // of sites under the reads.
  if (reads.empty()) return;
  records.clear();
  pop->advance(start, end);
  pop->getRecords(start, end, records);
  for (const VCFCache::Record* rec : records) {
    // getRecords may also give records that began before the window. Skipping them counts a record
    // only in the window of its start and keeps the unsigned difference rec->start - start below
    // n.
    if (rec->start < start || rec->start >= end) continue;
    const char* refCol = rec->line + rec->offsets[VCFCache::Record::kRef];
    const char* altCol = rec->line + rec->offsets[VCFCache::Record::kAlt];
    // One character in both columns leaves single-base changes: an indel such as AT to A fails on
    // REF, and a list of alternates such as "C,T" has length 3.
    if (strlen(refCol) != 1 || strlen(altCol) != 1) continue;
    PopulationSite ps;
    const char* info = rec->line + rec->offsets[VCFCache::Record::kInfo];
    // Negative means a malformed frequency and stops the run, 0 means that the record has nothing
    // to use, and a positive value means that ps is filled.
    const int found = parsePopulationInfo(info, kPopulation, ps);
    if (found < 0) {
      // A site dropped for a typo would bias the estimate without a trace.
      throw std::runtime_error(a->name + ": " + a->popVcfPath + ": record " + rec->line + ":" +
                               std::to_string(static_cast<uint64_t>(rec->start) + 1) + ": malformed " + kPopulation +
                               " frequency in INFO '" + std::string(info).substr(0, 200) + "'");
    }
    if (found == 0) continue;
    flags[rec->start - start] |= kPopulationSite;
    // If several usable records share a position, the last one stays in the site.
    sites[rec->start - start].pop = ps;
    // The counter is a plain sum that orders no other data, so relaxed order is enough. It counts
    // records, not distinct positions.
    a->populationSites.fetch_add(1, std::memory_order_relaxed);
  }
  records.clear();
  genotype->advance(start, end);
  genotype->getRecords(start, end, records);
  for (const VCFCache::Record* rec : records) {
    if (rec->start < start || rec->start >= end) continue;
    const uint32_t i = rec->start - start;
    if (!(flags[i] & kPopulationSite)) continue;
    const char* refCol = rec->line + rec->offsets[VCFCache::Record::kRef];
    const char* altCol = rec->line + rec->offsets[VCFCache::Record::kAlt];
    if (strlen(refCol) != 1 || strlen(altCol) != 1) continue;
    // A sample with only the alternate allele should show no reads of the other one, so bases of
    // the population's major allele can be read as foreign.
    if (!isHomAltGenotype(rec->line + rec->offsets[VCFCache::Record::kFormat],
                          rec->line + rec->offsets[VCFCache::Record::kSample]))
      continue;
    flags[i] |= kGenotypedSite;
    sites[i].genotypeAlt = altCol[0];
    a->genotypedSites.fetch_add(1, std::memory_order_relaxed);
  }
  // Walking the flags gives rising positions without duplicates, even if two genotype records
  // share a site.
  genotyped.clear();
  for (uint32_t i = 0; i < n; ++i)
    if (flags[i] & kGenotypedSite) genotyped.push_back(start + i);
  events.init(start, end, genotyped);
  // The vector only grows, so that the piles keep their memory. Piles beyond the current number of
  // sites may hold elements of an earlier window, and estimateLocus does not look at them.
  if (piles.size() < genotyped.size()) piles.resize(genotyped.size());
  for (size_t i = 0; i < genotyped.size(); ++i) {
    piles[i].clear();
    piles[i].reserve(kPileReserve);
  }
  if (genotyped.empty()) return;
  PROFILE_SCOPE("calcReadEst");
  pileup(start, end, reads, events);
  estimateLocus(events, start);
}

// Walks each read's aligned blocks and adds its base to the pile of every genotyped site it
// covers. getEventCntBefore turns a range into site indexes: with sites at 105 and 120, the range
// from 100 to 110 gives counts 0 and 1, hence index 0 only.
void ContaminationAssessment::Engine::pileup(uint32_t start, uint32_t end, const std::list<Read*>& list,
                                             const SparseEvents& ev) {
  const std::vector<uint32_t>& pos = ev.events();
  for (const Read* r : list) {
    uint32_t lo = std::max<uint32_t>(r->pos, start), hi = std::min<uint32_t>(r->end, end);
    if (lo >= hi || ev.getEventCntBefore(lo) == ev.getEventCntBefore(hi)) continue;
    clipToFragment(r, lo, hi);
    // Clipping can leave nothing of the range, so it is tested again.
    if (lo >= hi) continue;
    const char* bases = r->bases();
    const uint8_t* quals = r->quals();
    AlignmentIterator it;
    r->initAlignmentIterator(it, lo, hi, kAlignKindMatch | kAlignKindDelete);
    while (r->nextAlignmentBlock(it)) {
      // Deleted bases have no read base to add, so a deletion over a site leaves its pile
      // unchanged.
      if (it.opKind != kAlignKindMatch) continue;
      const uint32_t bs = std::max(it.blockStart, lo), be = std::min(it.refPos, hi);
      if (bs >= be) continue;
      for (uint32_t k = ev.getEventCntBefore(bs), last = ev.getEventCntBefore(be); k < last; ++k) {
        // For a block that starts at reference 100 and read offset 5, a site at 103 is read offset
        // 8.
        const uint32_t off = it.blockReadStart + (pos[k] - it.blockStart);
        // Offsets rise with k, so once one lies past the stored bases the rest of the block does
        // too.
        if (off >= static_cast<uint32_t>(r->length)) break;
        const uint8_t q = quals[off];
        // Elements below the quality limits are kept without the flag: they appear in the debug
        // pileup but are not counted.
        const uint8_t f = (q >= a->minBq && r->mapq >= a->minMapq) ? kPassesFilters : 0;
        piles[k].push_back({r, static_cast<uint8_t>(baseCode(bases[off])), q, f});
      }
    }
  }
}

void ContaminationAssessment::Engine::printPileup(const std::vector<PileupElement>& pile, bool selectedOnly) const {
  for (const PileupElement& e : pile) {
    if (selectedOnly && !(e.flags & kSelected)) continue;
    fprintf(stderr, "%s\t%c\t%d\t%d\t%d\n", e.read->name, "ACGTN"[e.base], e.qual, e.read->mapq, e.flags);
  }
}

// Makes at most one data point per site and group. For each group the pile is marked afresh,
// counted, tested against the depth and genotype conditions, and only then turned into a report
// row and likelihoods.
void ContaminationAssessment::Engine::estimateLocus(const SparseEvents& ev, uint32_t start) {
  const std::vector<uint32_t>& pos = ev.events();
  const bool debug = a->debugLevel & 1;
  const size_t groupCount = a->groupNames.size();
  for (size_t k = 0; k < pos.size(); ++k) {
    std::vector<PileupElement>& pile = piles[k];
    if (pile.empty()) continue;
    const Site& s = sites[pos[k] - start];
    const int minor = baseCode(s.pop.minor), major = baseCode(s.pop.major);
    if (debug) {
      fprintf(stderr, "Locus: %d\n", static_cast<int>(pos[k] + 1));
      fprintf(stderr, "org pileup:\n");
      printPileup(pile, false);
    }
    for (size_t g = 0; g < groupCount; ++g) {
      uint64_t counts[5] = {0, 0, 0, 0, 0}, totalCount = 0;
      for (PileupElement& e : pile) {
        // The mark of the previous group has to go first, or its reads would be counted into this
        // group's likelihoods.
        e.flags &= static_cast<uint8_t>(~kSelected);
        if (e.base < 4 && (e.flags & kPassesFilters) && groupOf(e.read) == static_cast<int>(g)) {
          e.flags |= kSelected;
          ++counts[e.base];
          ++totalCount;
        }
      }
      if (debug) {
        fprintf(stderr, "Category: %s\n", a->groupNames[g].c_str());
        fprintf(stderr, "filtered pileup:\n");
        printPileup(pile, true);
      }
      // The depth includes bases that are neither minor nor major. The genotype's alternate must
      // be the population's minor allele, otherwise the frequencies do not describe the allele the
      // sample carries.
      if (static_cast<int64_t>(totalCount) < a->minDepth || s.pop.minor != s.genotypeAlt) continue;
      // With minor G, major A and a pile of 95 G, 4 A and 1 T, matching is 95, mismatching 4 and
      // the other bases 1.
      const uint64_t matching = minor < 4 ? counts[minor] : 0, mismatching = major < 4 ? counts[major] : 0;
      char line[512];
      // The two tabs in a row leave rs_id empty, and the genotype column repeats the minor allele.
      // The major count comes before the minor count, as the column line demands.
      snprintf(line, sizeof line, "%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%d\t%d\t%d\t%d\t%d\t%d\n",
               a->groupNames[g].c_str(), contig.c_str(), static_cast<int>(pos[k] + 1), s.ref, s.pop.major,
               s.pop.minor, s.pop.minor, s.pop.minor, s.pop.maf, static_cast<int>(mismatching),
               static_cast<int>(matching), static_cast<int>(counts[0]), static_cast<int>(counts[1]),
               static_cast<int>(counts[2]), static_cast<int>(counts[3]));
      if (part) fputs(line, part);
      if (debug) fputs(line, stderr);
      auto* d = new ContaminationData;
      // Frees the site if anything before the hand-over to the group throws.
      std::unique_ptr<ContaminationData> guard(d);
      d->contig = ctx->shard.contig;
      // Positions are kept 0-based here, while the report and the debug lines print them 1-based.
      d->position = pos[k];
      d->basesMatching = matching;
      d->basesMismatching = mismatching;
      d->otherBases = totalCount - matching - mismatching;
      // Counts per base quality. A quality is a uint8_t, at most 255, so it can index 257 entries
      // without a check.
      minorByQual.assign(257, 0);
      majorByQual.assign(257, 0);
      for (const PileupElement& e : pile) {
        if (!(e.flags & kSelected)) continue;
        // Selected bases have codes below 4, so an allele that is not A, C, G or T, with code 4,
        // matches none of them.
        if (e.base == minor) ++minorByQual[e.qual];
        else if (e.base == major) ++majorByQual[e.qual];
      }
      siteLikelihoods(*d, a->bins, s.pop.maf, minorByQual, majorByQual);
      if (debug) {
        fprintf(stderr, "pop fit: %1.4f\n", d->populationFit);
        for (double v : d->likelihoods) fprintf(stderr, "%1.4f,", v);
        fprintf(stderr, "\n");
      }
      result->groups[g].push_back(guard.release());
    }
  }
}
