#include "algo/readproc/dedup.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/partoptions.h"
#include "algo/readproc/dedupengine.h"
#include "base/optionparser.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "base/sysutils.h"
#include "readdata/bamhandle.h"
#include "readdata/iohandle.h"
#include "readdata/mergedheader.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"
#include "readdata/partrecord.h"
#include "readdata/partseal.h"

namespace {

const OptionDesc kDedupOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better", "6", kOptInt, 0, 9},
    {"output_format", 1, 0, "Output file format: BAM or CRAM; without it, the output\nname decides (.cram is CRAM, anything else BAM)", nullptr, kOptChoice, 0, 0, "BAM,CRAM"},
    repeated({"cram_options", 1, 0, "CRAM output options"}),
    {"clip", 1, 0, nullptr, nullptr, kOptInt, 0, 1},
    {"fun", 1, 0, nullptr},
    {"merge", 0, 0, "Join the partial metrics of --shard runs: --merge output part1 part2 ..."},
    fileName({"metrics", 1, 0, "Output dedup metrics file"}),
    {"optical_dup_pix_dist", 1, 0, "Optical duplicate distance", "100", kOptInt, 0, INT32_MAX},
    {"pair_start_dist_thr", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"readahead", 1, 0, nullptr, nullptr, kOptInt, 0, kMaxReadMargin},
    {"readbehind", 1, 0, nullptr, nullptr, kOptInt, 0, kMaxReadMargin},
    {"optical_dup_histogram", 0, 0, nullptr},
    {"rmdup", 0, 0, "Remove duplicates"},
    {"fixmate", 0, 0, nullptr},
    {"fixisize", 0, 0, nullptr},
    repeated(fileName({"score_info", 1, 0, "Input score info file, output from algo LocusCollector, required"})),
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<Dedup> dedupBuilder("Dedup");

int32_t intOption(const std::string& option, const char* value, int32_t lo = 0, int32_t hi = INT32_MAX) {
  return strictparse::option_integer<int32_t>("Dedup", option, value, lo, hi);
}

}  // namespace

Dedup::Dedup(AlgoContext* ctx, int argc, char** argv) : ReadWriter(ctx, argv[0]) {
  recordCommandLine(argc, argv);
  params.pair_start_dist_thr = 600;
  params.readbehind = 0;
  params.readahead = 0;
  params.clip = 1;
  modeMask = 1u << kModeTraversal | 1u << kModeSharded | 1u << kModeNonTraversal;

  OptionParser parser(kDedupOptions, name);
  if (ctx->mode == kModeHelp) {
    printHelp(&parser, "-i input.bam [driver_options]", "--score_info score.txt[.gz] [algo_options] output.bam");
    return;
  }

  std::vector<std::string> scoreInfo;
  int longIndex = 0, c;
  while ((c = parser.getopt(argc, argv, &longIndex)) != -1) {
    if (c != 0) continue;  // options of other tables are passed over
    const std::string opt = parser.options()[longIndex].name;
    if (takeOutputOption(opt, optarg)) continue;
    // clip is a switch: soft clips count in the 5' positions (1) or not (0).
    if (opt == "clip") params.clip = intOption(opt, optarg, 0, 1);
    else if (opt == "fun") {
      if (strcmp(optarg, "dedup") == 0) fun = kFunDedup;
      else if (strcmp(optarg, "fixmate") == 0) fun = kFunFixmate;
      else throw std::invalid_argument(std::string("Dedup: unknown function ") + optarg);
    } else if (opt == "merge") merge_ = true;
    else if (opt == "metrics") metricsPath = optarg;
    else if (opt == "optical_dup_pix_dist") pixelDistance = intOption(opt, optarg);
    else if (opt == "pair_start_dist_thr") params.pair_start_dist_thr = intOption(opt, optarg);
    else if (opt == "readahead") params.readahead = intOption(opt, optarg, 0, kMaxReadMargin);
    else if (opt == "readbehind") params.readbehind = intOption(opt, optarg, 0, kMaxReadMargin);
    else if (opt == "optical_dup_histogram") opticalDupHistogram = true;
    else if (opt == "rmdup") rmdup = true;
    else if (opt == "fixmate") fixmate |= 1;
    else if (opt == "fixisize") fixisize = true;
    else if (opt == "score_info") scoreInfo.push_back(optarg);
  }
  if (fun == kFunFixmate) fixmate += 2;

  const int positional = argc - optind;
  if (positional < 1) throw std::invalid_argument(name + ": missing output file");

  if (merge_) {
    if (ctx->mode != kModeNonTraversal)
      throw std::invalid_argument("Dedup: --merge must not have input reference or bam files");
    metricsPath = argv[optind];
    output = runoutputs::Output();
    if (positional < 2) throw std::invalid_argument("Dedup: no partial files for merge");
    metrics = addTextOutput(metricsPath);
    mergePartialMetrics(positional - 1, argv + optind + 1);
    return;
  }

  if (positional > 1) throw extraArgument(argv + optind);
  // Each part names its own metrics and reads.
  partOptions = partrecord::parsedOptions(kDedupOptions, optind, argv, partoptions::of(name));
  output = addReadsOutput(argv[optind]);
  metrics = addTextOutput(metricsPath);
  // ReadWriter::init refuses the run for want of read input.
  if (ctx->mode == kModeNonTraversal) return;
  if (!ctx->readCache) throw std::invalid_argument(name + ": missing bam input");
  if (scoreInfo.empty()) throw std::invalid_argument("Dedup: missing score_info file");

  if (params.readahead < 1) params.readahead = 600;
  if (params.readbehind < 1) params.readbehind = 2 * params.readahead;

  // The scores of other reads, or of part of the reads, would mark other reads: a score file
  // says what it was made from.
  std::vector<std::string> inputs;
  for (const BAMHandle* input : ctx->readCache->header.inputs) inputs.push_back(partrecord::identityOf(input->path));
  std::vector<ScoreOrigin> origins;
  for (const std::string& path : scoreInfo) {
    origins.emplace_back();
    // A score record stands for a read, not an allele: its REF and ALT are "*". A file whose
    // first record has bases there is a VCF given by mistake, whose records would be taken as
    // read scores.
    // A stream would be read up here and then be no file to fetch records from by region.
    try {
      VCFCache::requireFile(path, "--score_info");
    } catch (const std::runtime_error& e) {
      throw std::invalid_argument(name + ": " + e.what());
    }
    if (std::unique_ptr<IOHandle> in{IOHandle::create(path.c_str(), "r")}) {
      VCFHeader header;
      header.parse(in.get(), path);
      origins.back() = scoreOrigin(path, header);
      char line[4096];
      const ssize_t n = in->read_until(line, sizeof line - 1, '\n');
      if (n > 0) {
        line[n] = '\0';
        const char* ref = line;
        for (int column = 0; column < 3 && ref; ++column) {
          ref = strchr(ref, '\t');
          if (ref) ++ref;
        }
        if (ref && strncmp(ref, "*\t", 2) != 0) {
          throw std::invalid_argument(name + ": --score_info " + path +
                                      " is not a score file (its records hold alleles: a VCF?); give the output of "
                                      "LocusCollector");
        }
      }
    }
    // Score files are read together, the parts of a split of LocusCollector among them.
    scoreReaders.push_back(std::make_unique<VCFCache>(path.c_str(), VCFCache::kPartOfSplit, "--score_info"));
    scorePaths.push_back(path);
    // A score record's INFO ends in a read name, which may read "END=5" or hold ";END=": the
    // record itself covers only the mate's position.
    scoreReaders.back()->ignoreInfoEnd();
  }
  checkScoreFiles(scoreInfo, origins, inputs);
  if (metricsPath.empty()) pixelDistance = -1;

  const MergedHeader& header = ctx->readCache->header;
  readGroupLibrary.assign(header.readGroups.size(), 0);
  for (const ReadGroupInfo& rg : header.readGroups) {
    const std::string library = rg.library ? rg.library : "";
    auto it = libraryIndex.emplace(library, static_cast<int32_t>(libraryNames.size())).first;
    if (it->second == static_cast<int32_t>(libraryNames.size())) libraryNames.push_back(library);
    readGroupLibrary[rg.index] = it->second;
  }
  totals.assign(libraryNames.size(), LibraryCounters());
  optical.assign(libraryNames.size(), Histogram());
}

Dedup::ScoreOrigin Dedup::scoreOrigin(const std::string& path, const VCFHeader& header) const {
  ScoreOrigin origin;
  const std::string inputsKey = std::string(partrecord::kInputsKey) + "=";
  const std::string scopeKey = std::string(partrecord::kScopeKey) + "=" + partrecord::kWholeReference;
  bool whole = false, part = false;
  for (const std::string& line : header.lines) {
    if (partrecord::isOldLine(partrecord::Carrier::kVcf, "##" + line)) {
      throw std::invalid_argument(name + ": --score_info " + path + " is a part " +
                                  partrecord::oldLineCause(partrecord::Carrier::kVcf, "##" + line));
    }
    if (partrecord::isLine(partrecord::Carrier::kVcf, "##" + line)) {
      if (part) throw std::invalid_argument(name + ": --score_info " + path + " has more than one part record");
      part = true;
    } else if (line.compare(0, inputsKey.size(), inputsKey) == 0) {
      if (!partrecord::parseInputs(std::string_view(line).substr(inputsKey.size()), &origin.inputs)) {
        throw std::invalid_argument(name + ": --score_info " + path + " has a malformed ##" + inputsKey + " line");
      }
      origin.named = true;
    } else if (line == scopeKey) {
      whole = true;
    }
  }
  if (part) {
    // Its seal first: a record is believed only of a part that is what it was written as.
    partseal::require(path, name);
    for (const std::string& line : header.lines) {
      std::string cause;
      if (!partrecord::isLine(partrecord::Carrier::kVcf, "##" + line)) continue;
      if (!partrecord::parseLine(partrecord::Carrier::kVcf, "##" + line, &origin.record, &cause)) {
        throw std::invalid_argument(name + ": --score_info " + path + " has a malformed part record: " + cause);
      }
    }
    origin.part = true;
    origin.named = true;
    origin.inputs = origin.record.inputs;
    return origin;
  }
  if (origin.named && !whole) {
    throw std::invalid_argument(name + ": --score_info " + path +
                                " was written by an older build, which did not record whether it holds the scores of "
                                "the whole input or of one part of a --shard split: make it again with LocusCollector");
  }
  return origin;
}

void Dedup::checkScoreFiles(const std::vector<std::string>& paths, const std::vector<ScoreOrigin>& origins,
                            const std::vector<std::string>& inputs) const {
  size_t partAt = origins.size();  // the first part
  for (size_t i = 0; i < origins.size(); ++i) {
    const ScoreOrigin& o = origins[i];
    if (o.part && o.record.algorithm != "LocusCollector") {
      throw std::invalid_argument(name + ": --score_info " + paths[i] + " was made by " + o.record.algorithm +
                                  ", not by LocusCollector: give the score files that LocusCollector wrote");
    }
    if (o.part && partAt == origins.size()) partAt = i;
    if (!o.named) {
      fprintf(stderr,
              "%s: --score_info %s does not name the input it was made from (written by another tool or an older "
              "build), so it cannot be checked against this run's input\n",
              name.c_str(), paths[i].c_str());
      continue;
    }
    if (partrecord::sameInputs(o.inputs, inputs)) continue;
    throw std::invalid_argument(name + ": --score_info " + paths[i] + " was made from " + partrecord::inputNames(o.inputs) +
                                ", not from this run's input " + partrecord::inputNames(inputs) +
                                " (they differ in size or content): give the score files that LocusCollector wrote "
                                "from the same input");
  }
  if (partAt == origins.size()) return;
  // A read's mate may lie anywhere, and its score record was written by the part that holds the
  // mate: the parts must be those of a whole split, whatever this run's own regions are.
  std::vector<const partrecord::Record*> records;
  for (size_t i = 0; i < origins.size(); ++i) {
    if (!origins[i].part) {
      throw std::invalid_argument(name + ": --score_info " + paths[i] +
                                  " is not a part of a --shard split (it has no part record) but is given beside the "
                                  "part " + paths[partAt] +
                                  ": give one score file of the whole input, or every part of one split");
    }
    records.push_back(&origins[i].record);
  }
  partrecord::checkJoin(paths, records, name + ": the score files (--score_info)", false);
}

// The report and the metrics are produced by finalize; the engines are gone by now and the
// ReadWriter part releases the output.
Dedup::~Dedup() = default;

Algo::Engine* Dedup::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }

void Dedup::mergeResult(const Shard& shard, Algo::Result* result) {
  auto* r = static_cast<Dedup::Result*>(result);
  if (totals.size() < r->counters.size()) totals.resize(r->counters.size());
  for (size_t i = 0; i < r->counters.size(); ++i)
    for (const auto& [counter, count] : r->counters[i]) totals[i][counter] += count;
  for (size_t i = 0; i < r->optical.size() && i < optical.size(); ++i) optical[i] += r->optical[i];
  ReadWriter::mergeResult(shard, result);
}

void Dedup::mergePartialMetrics(int count, char** names) {
  std::vector<std::string> paths;
  std::vector<partrecord::Record> covered(count);
  std::vector<const partrecord::Record*> records;
  for (int i = 0; i < count; ++i) {
    runoutputs::noteInput(names[i]);
    partrecord::refuseOthersPart(name, partrecord::Carrier::kTable, names[i]);
    bool has = false;
    std::string problem;
    readPartialDedupMetrics(names[i], totals, libraryNames, &covered[i], &has, &problem);
    // Counters of a part cut at a line would pass for the whole part's. A file without a record
    // is named by the join's check below.
    if (has && !problem.empty()) throw std::invalid_argument(name + ": part " + names[i] + " " + problem);
    paths.push_back(names[i]);
    records.push_back(has ? &covered[i] : nullptr);
  }
  // Counters add up, so a repeated or overlapping part would be counted twice without a trace.
  const std::string joined = partrecord::checkJoin(paths, records, name, false);
  fprintf(stderr, "%s: the parts cover %s\n", name.c_str(), joined.c_str());
}

void Dedup::printReport() {
  for (size_t i = 0; i < totals.size(); ++i) {
    fprintf(stderr, "library %s:\n", i < libraryNames.size() ? libraryNames[i].c_str() : "");
    for (const auto& [counter, count] : totals[i]) fprintf(stderr, "%s %ld\n", counter.c_str(), static_cast<long>(count));
    if (i >= optical.size()) continue;
    const Histogram& h = optical[i];
    long long clusters = 0;
    for (uint32_t n : h.counts) clusters += n;
    fprintf(stderr, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n", clusters,
            static_cast<long>(h.counts.size()), static_cast<long>(totals[i]["optical_dup"]));
    if (!opticalDupHistogram) continue;
    fprintf(stderr, "optical duplicates histogram:\n");
    for (size_t b = 0; b < h.counts.size(); ++b)
      fprintf(stderr, "%f %d\n", static_cast<double>(b) * h.binsize + h.min, static_cast<int>(h.counts[b]));
  }
}

void Dedup::finalize() {
  printReport();
  int64_t flaggedIn = 0;
  for (const LibraryCounters& c : totals) {
    auto it = c.find(kFlaggedInCounter);
    if (it != c.end()) flaggedIn += it->second;
  }
  if (flaggedIn > 0) {
    fprintf(stderr, "%s: %lld reads came in flagged as duplicates; they stay flagged and the metrics count them\n",
            name.c_str(), static_cast<long long>(flaggedIn));
  }
  // The reads are complete before the metrics are written: a failing side file must not
  // leave the main output without its end and its index.
  ReadWriter::finalize();
  if (metrics.empty()) return;
  const std::unique_ptr<partrecord::Record> record = partRecord();
  writeDedupMetrics(totals, libraryNames, metrics, ctx->mode, record.get());
}
