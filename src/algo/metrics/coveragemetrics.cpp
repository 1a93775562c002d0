/*
 * Turns the depth counts of the shards into the per-locus text and the summary files of each
 * partition. The constructor reads the options, registers the summaries and gives every read group
 * a key per partition mask; the key order fixed there sets the column order of the per-locus
 * header. mergeResult appends each shard's text and adds its statistics to one pending interval.
 * When a shard of another interval arrives, the pending one is added to the run statistics and
 * finished. The summary writers read those totals, so finalize must flush the last interval before
 * calling them.
 */
#include "algo/metrics/coveragemetrics.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "algo/metrics/readmetrics.h"
#include "base/optionparser.h"
#include "base/profile.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "readdata/contig.h"
#include "readdata/fastareader.h"
#include "readdata/intervallist.h"
#include "readdata/readcache.h"

namespace {

TemplateAlgoBuilder<CoverageMetrics> coverageMetricsBuilder("CoverageMetrics");

// The bounds are given again where the constructor reads the values, and the defaults stand again
// as member initialisers or are filled in after parsing, so a change here has to be made there
// too.
const OptionDesc kOptions[] = {
    {"min_map_qual", 1, 0, "Minimum mapping quality", "-1", kOptInt, -1, 255},
    {"max_map_qual", 1, 0, "Maximum mapping quality", "2147483647", kOptInt, 0, INT32_MAX},
    {"min_base_qual", 1, 0, "Minimum base quality", "-1", kOptInt, -1, 255},
    {"max_base_qual", 1, 0, "Maximum base quality", "127", kOptInt, 0, INT32_MAX},
    {"count_type", 1, 0, "Count type for overlapping reads", "0", kOptInt, 0, 2},
    fileName({"gene_list", 1, 0, "Gene list file"}),
    {"print_base_counts", 0, 0, "Print base counts to per-locus output"},
    {"omit_base_output", 0, 0, "Skip output at each base"},
    {"omit_locus_stat", 0, 0, "Skip statistics per locus"},
    {"omit_interval_stat", 0, 0, "Skip statistics per interval"},
    {"omit_sample_stat", 0, 0, "Skip statistics per sample"},
    {"include_ref_N", 0, 0, "Include sites with reference set to N"},
    {"ignore_del_sites", 0, 0, "Ignore sites in deletions"},
    {"include_del", 0, 0, "Include deletions. Also add deletion counts"},
    repeated({"partition", 1, 0,
     "Partition: readgroup or comma separated combination of sample, platform, library, center", "sample"}),
    repeated({"cov_thresh", 1, 0, "Percent coverage threshold in statistics", "15", kOptInt, 0, INT32_MAX}),
    {"histogram_low", 1, 0, "Histogram lowest depth", "1", kOptInt, 0, INT32_MAX},
    {"histogram_high", 1, 0, "Histogram highest depth", "500", kOptInt, 0, INT32_MAX},
    {"histogram_bin_count", 1, 0, "Histogram bin count for depth", "499", kOptInt, 1, 32767},
    {"histogram_scale", 1, 0, "Histogram bin value scale: log or linear", "log", kOptChoice, 0, 0, "log,linear"},
    {nullptr, 0, 0, nullptr},
};

// The position of a name is its field number and also its bit in a partition mask: sample is 1,
// readgroup 2, library 4, platform 8 and center 16. Both arrays must keep the order of the kField
// constants. The tag of sample is empty because a label starts with the bare sample name.
const char* const kFieldNames[kFieldCount] = {"sample", "readgroup", "library", "platform", "center"};
const char* const kFieldTags[kFieldCount] = {"", "rg", "lb", "pl", "cn"};

int32_t number(const std::string& algo, const std::string& option, const char* value, int32_t lo,
               int32_t hi = INT32_MAX) {
  return strictparse::option_integer<int32_t>(algo, option, value, lo, hi);
}

// 0 after adding the mask, -1 for an unknown name, -2 for readgroup with another field.
int parsePartition(const std::string& text, std::vector<int32_t>& masks) {
  // Each name sets one bit, so order and repeats do not matter: "sample,library" and
  // "library,sample" both give 1 | 4 = 5. An empty name before a comma, as in "sample,,library",
  // matches no field and is refused, while one trailing comma is accepted.
  int32_t mask = 0;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t comma = text.find(',', from);
    const std::string name = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (comma == std::string::npos && name.empty()) break;  // nothing after the last comma
    int bit = -1;
    for (int f = 0; f < kFieldCount; ++f) {
      if (name == kFieldNames[f]) bit = f;
    }
    if (bit < 0) return -1;
    mask |= 1 << bit;
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  // Bit 2 is readgroup: the mask 2 alone passes, while 3, sample with readgroup, is refused.
  if ((mask & 2) && mask != 2) return -2;
  // A mask given twice is kept once, since its columns and its summary files are made per entry of
  // this list.
  if (std::find(masks.begin(), masks.end(), mask) == masks.end()) masks.push_back(mask);
  return 0;
}

// Numbers names by first appearance: A, B, A gives 0, 1, 0. The size is taken before the
// insertion, and emplace keeps the entry of a known name, so the indexes stay dense from 0. A null
// name gets -1, which partitionLabel prints as "null".
int32_t assignNameIndex(std::map<std::string, int32_t>& names, const char* name) {
  if (!name) return -1;
  return names.emplace(name, static_cast<int32_t>(names.size())).first->second;
}

// A mean or percentage as printed: 1e-12 keeps halves from rounding down; an undefined quotient
// prints 0.
double quotient(double a, double b) { return b != 0 && a != 0 ? a / b + 1e-12 : 0; }

}  // namespace

// ---- naming ----

std::string CoverageMetrics::partitionName(int32_t mask) {
  std::string out;
  for (int f = 0; f < kFieldCount; ++f) {
    // Fields come out in bit order, whatever order the option named them in.
    if (!(mask & (1 << f))) continue;
    if (!out.empty()) out += "_";
    out += kFieldNames[f];
  }
  return out;
}

// The sample name leads even when the mask lacks the sample bit; each further field of the mask
// adds its tag and name. Sample S1 with library L1 becomes S1_lb_L1. An index outside the name
// list gives "null".
std::string CoverageMetrics::partitionLabel(const PartitionKey& key) const {
  auto nameOf = [this, &key](int f) -> std::string {
    const int32_t i = key.index[static_cast<size_t>(f)];
    const auto& names = partitionNames[static_cast<size_t>(f)];
    return i < 0 || static_cast<size_t>(i) >= names.size() ? "null" : names[static_cast<size_t>(i)];
  };
  std::string out = nameOf(kFieldSample);
  for (int f = 1; f < kFieldCount; ++f) {
    if (key.mask & (1 << f)) out += std::string("_") + kFieldTags[f] + "_" + nameOf(f);
  }
  return out;
}

// Throws std::out_of_range for a pair the constructor did not register. It registers only what the
// omit flags and the gene list call for, so a caller must test the same condition before asking
// for a file.
const runoutputs::Output& CoverageMetrics::summaryOutput(int32_t mask, const char* suffix) const {
  return summaries_.at({mask, suffix});
}

// ---- construction ----

CoverageMetrics::CoverageMetrics(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  modeMask = 1u << kModeTraversal;
  OptionParser parser(kOptions, name);
  // In help mode the object stops here: no output is opened and no read group is indexed.
  if (ctx->mode == kModeHelp) {
    printHelp(&parser, "-i input.bam -r reference.fasta [driver_options]", "[algo_options] depth");
    return;
  }
  std::string scale = "log";
  for (;;) {
    int longIndex = 0;
    const int c = parser.getopt(argc, argv, &longIndex);
    if (c == -1) break;
    if (c != 0) throw std::invalid_argument(name + ": unknown option");
    const std::string opt = parser.options()[static_cast<size_t>(longIndex)].name;
    // Quality minimums take 0-255 as in the other algorithms, and -1, their default here.
    if (opt == "min_map_qual") minMapQual = number(name, opt, optarg, -1, 255);
    else if (opt == "max_map_qual") maxMapQual = number(name, opt, optarg, 0);
    else if (opt == "min_base_qual") minBaseQual = number(name, opt, optarg, -1, 255);
    else if (opt == "max_base_qual") maxBaseQual = number(name, opt, optarg, 0);
    else if (opt == "count_type") countType = number(name, opt, optarg, 0, 2);
    else if (opt == "print_base_counts") printBaseCounts = true;
    else if (opt == "omit_base_output") omitBaseOutput = true;
    else if (opt == "omit_locus_stat") omitLocusStat = true;
    else if (opt == "omit_interval_stat") omitIntervalStat = true;
    else if (opt == "omit_sample_stat") omitSampleStat = true;
    else if (opt == "include_ref_N") includeRefN = true;
    else if (opt == "ignore_del_sites") ignoreDelSites = true;
    else if (opt == "include_del") includeDel = true;
    else if (opt == "cov_thresh") thresholds.push_back(number(name, opt, optarg, 0));
    // high above low is checked with the whole layout below.
    else if (opt == "histogram_low") bins.low = number(name, opt, optarg, 0);
    else if (opt == "histogram_high") bins.high = number(name, opt, optarg, 0);
    else if (opt == "histogram_bin_count") bins.binCount = number(name, opt, optarg, 1, 32767);
    else if (opt == "partition") {
      const int rc = parsePartition(optarg, masks);
      if (rc == -1) {
        throw std::invalid_argument(name + ": unknown partition " + optarg +
                                    " (must be readgroup, or one or more of sample, library, platform, center, "
                                    "comma-separated)");
      }
      if (rc == -2) {
        throw std::invalid_argument(name + ": unsupported partition " + optarg +
                                    ", readgroup cannot combine with the others: give it as a --partition of its own");
      }
    } else if (opt == "histogram_scale") {
      // The parser took the value in any case, as its usage says.
      scale = strcasecmp(optarg, "log") == 0 ? "log" : "linear";
    } else if (opt == "gene_list") {
      refSeq_ = std::make_unique<RefSeq>();
      if (!refSeq_->load(optarg)) throw std::invalid_argument(name + ": " + refSeq_->error());
    }
  }
  // A maximum below its minimum would count nothing at all.
  auto requireOrdered = [&](const char* minName, int minValue, const char* maxName, int maxValue) {
    if (maxValue >= minValue) return;
    throw std::invalid_argument(name + ": " + minName + " " + std::to_string(minValue) + " is above " + maxName + " " +
                                std::to_string(maxValue));
  };
  requireOrdered("min_map_qual", minMapQual, "max_map_qual", maxMapQual);
  requireOrdered("min_base_qual", minBaseQual, "max_base_qual", maxBaseQual);
  // The per-mask vectors built below follow this order, so position m means the same mask in
  // masks, keysOfMask and keyOfReadGroup.
  std::sort(masks.begin(), masks.end());
  bins.logScale = scale == "log";
  // A degenerate layout would send depths outside the histograms.
  if (const std::string cause = bins.check(); !cause.empty()) {
    throw std::invalid_argument(name + ": invalid histogram layout, " + cause);
  }
  bins.build();
  const int remaining = argc - optind;
  if (remaining < 1) throw std::invalid_argument(name + ": missing output file");
  if (remaining > 1) throw extraArgument(argv + optind);
  output = addPrefixOutput(argv[optind], "the summary files are named after the output",
                           outputform::kWritesText);
  // The reference is tested first so that, with both inputs absent, a single message names both.
  if (!ctx->reference) {
    throw std::invalid_argument(name + (ctx->readCache ? ": missing reference" : ": missing reference and bam input"));
  }
  if (!ctx->readCache) throw std::invalid_argument(name + ": missing bam input");
  // The defaults are filled in only after parsing, so a given value replaces them instead of
  // joining them: --cov_thresh 30 reports 30 alone, not 15 and 30.
  if (thresholds.empty()) thresholds.push_back(15);
  if (masks.empty()) masks.push_back(1);
  // Every summary this run may write, so that none fails after the traversal.
  for (int32_t mask : masks) {
    // These conditions must stay equal to those in the writers further down, because a writer that
    // asks for a suffix left out here makes summaryOutput throw.
    std::vector<const char*> suffixes;
    if (!omitSampleStat) suffixes.insert(suffixes.end(), {"summary", "statistics"});
    if (!omitLocusStat) suffixes.insert(suffixes.end(), {"cumulative_coverage_counts", "cumulative_coverage_proportions"});
    if (!omitIntervalStat) suffixes.insert(suffixes.end(), {"interval_summary", "interval_statistics"});
    if (refSeq_) suffixes.push_back("gene_summary");
    for (const char* suffix : suffixes) {
      summaries_[{mask, suffix}] = output.side("." + partitionName(mask) + "_" + suffix);
    }
  }

  const auto& groups = ctx->readCache->header.readGroups;
  std::array<std::map<std::string, int32_t>, kFieldCount> names;
  // The slots are addressed by rg.index, not by loop position, so the indexes in the header must
  // lie between 0 and the number of read groups less one.
  readGroupIndexes.resize(groups.size());
  for (const ReadGroupInfo& rg : groups) {
    auto& idx = readGroupIndexes[static_cast<size_t>(rg.index)];
    idx[kFieldReadGroup] = assignNameIndex(names[kFieldReadGroup], rg.id);
    idx[kFieldSample] = assignNameIndex(names[kFieldSample], rg.sample);
    idx[kFieldPlatform] = assignNameIndex(names[kFieldPlatform], rg.platform);
    idx[kFieldLibrary] = assignNameIndex(names[kFieldLibrary], rg.library);
    idx[kFieldCenter] = assignNameIndex(names[kFieldCenter], rg.center);
  }
  // Inverts each name-to-index map into a list addressed by index. The indexes are dense, so the
  // size of the map is the size of the list and no slot stays unset.
  for (int f = 0; f < kFieldCount; ++f) {
    auto& list = partitionNames[static_cast<size_t>(f)];
    list.resize(names[static_cast<size_t>(f)].size());
    for (const auto& [n, i] : names[static_cast<size_t>(f)]) list[static_cast<size_t>(i)] = n;
  }
  // Groups the read groups by key for this mask. With read groups 0 and 1 in sample A, 2 in sample
  // B and the mask 1, two keys result; if the key of A sorts first, keyOf is {0, 0, 1}.
  for (int32_t mask : masks) {
    std::map<PartitionKey, std::vector<int32_t>> keys;
    for (size_t rg = 0; rg < readGroupIndexes.size(); ++rg) keys[PartitionKey{readGroupIndexes[rg], mask}].push_back(static_cast<int32_t>(rg));
    std::vector<PartitionKey> ordered;
    std::vector<int32_t> keyOf(readGroupIndexes.size(), 0);
    for (const auto& [key, rgs] : keys) {
      // The key is pushed just after this loop, so the current size is the position it will take.
      for (int32_t rg : rgs) keyOf[static_cast<size_t>(rg)] = static_cast<int32_t>(ordered.size());
      ordered.push_back(key);
    }
    keysOfMask.push_back(std::move(ordered));
    keyOfReadGroup.push_back(std::move(keyOf));
  }
  if (refSeq_) {
    // Entry 0 collects the intervals that overlap no gene, which moves the gene with index i to
    // entry i + 1. finishInterval relies on this shift, so the genes must be added in index order.
    genes_.push_back(Gene{"UNKNOWN", {}});
    for (const RefSeq::Gene* g : refSeq_->genes()) genes_.push_back(Gene{g->name, {}});
    for (Gene& g : genes_) {
      // Every gene starts with an empty entry for every mask and key, so writeGeneSummary can
      // build its header from the first gene even if nothing covers it.
      for (size_t m = 0; m < masks.size(); ++m) {
        for (const PartitionKey& key : keysOfMask[m]) g.stats.byPartition[masks[m]].emplace(key, DepthStats{});
      }
    }
  }

  // Opened even without per-locus output; finalize closes it in either case.
  output_ = output.openAtSetUp();
  if (omitBaseOutput) return;
  // The columns are the locus, the total, one average per mask, then the keys mask by mask. For
  // the mask sample with samples A and B, in key order, that is Locus, Total_Depth,
  // sample_Average_Depth, A_Depth, B_Depth.
  std::string header = "Locus\tTotal_Depth";
  for (int32_t mask : masks) header += "\t" + partitionName(mask) + "_Average_Depth";
  for (const auto& keys : keysOfMask) {
    for (const PartitionKey& key : keys) {
      const std::string label = partitionLabel(key);
      header += "\t" + label + "_Depth";
      if (printBaseCounts) header += "\t" + label + "_base_counts";
    }
  }
  fprintf(output_.get(), "%s\n", header.c_str());
}

CoverageMetrics::~CoverageMetrics() = default;

Algo::Engine* CoverageMetrics::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }

// ---- merging ----

void CoverageMetrics::appendShard(const std::string& tempFile) {
  File in(fopen(tempFile.c_str(), "r"));
  if (!in)
    throw std::invalid_argument(name + ": cannot open file " + runoutputs::finalName(tempFile) + ", " +
                                strerror(errno));
  char buf[16384];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) {
    // A short write can leave errno at 0, in which case the message falls back to EIO.
    if (fwrite(buf, 1, n, output_.get()) != n) {
      throw std::runtime_error(name + ": failed to write to file " + output.name() + ", " +
                               strerror(errno ? errno : EIO));
    }
  }
  // fread returns 0 both at the end of the file and on an error; only ferror tells a complete copy
  // from a broken one.
  if (ferror(in.get()))
    throw std::runtime_error(name + ": failed to read file " + runoutputs::finalName(tempFile) + ", " +
                             strerror(errno));
  // A full disk shows at the shard that meets it, not only at the end of the run.
  if (fflush(output_.get()) != 0) {
    throw std::runtime_error(name + ": failed to write to file " + output.name() + ", " + strerror(errno));
  }
  // Reached only after the flush succeeded, so a failed append leaves the shard's file on disk.
  in.reset();
  unlink(tempFile.c_str());
}

void CoverageMetrics::mergeResult(const Shard& shard, Algo::Result* result) {
  PROFILE_SCOPE("CoverageMetrics::merge");
  // Takes ownership of the result, which is freed on every way out, exceptions included. The cast
  // needs a result made by this class's own engine.
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  // Comes before the contig test, so the temporary file of a shard without coordinates is also
  // appended and removed.
  if (!r->tempFile.empty()) appendShard(r->tempFile);
  // Reads without coordinates cover no locus.
  if (!shard.contig || strcmp(shard.contig, "NO_COOR") == 0) return;
  const Interval* region = shard.region;
  // The contig is compared as well as the region index, so equal indexes on different contigs stay
  // apart. Only one interval is held, so its shards must arrive one after another; a shard of
  // another interval in between would split it into two rows.
  if (pending_ && shard.regionIndex == currentRegion_ && currentContig_ == shard.contig) {
    intervalStats_.add(r->stats);
    return;
  }
  // The first shard of a new interval closes the previous one. Both uses of intervalStats_ have to
  // come before the move below overwrites it.
  if (pending_) {
    runStats_.add(intervalStats_);
    finishInterval(currentContig_, currentStart_, currentEnd_, intervalStats_);
  }
  intervalStats_ = std::move(r->stats);
  pending_ = true;
  currentRegion_ = shard.regionIndex;
  currentContig_ = shard.contig;
  // The shard may end before its contig does, so the length comes from the reference index; the
  // shard's end serves only when the index lacks the contig.
  uint32_t contigLength = shard.end;
  if (ctx->reference) {
    const FastaIndex* index = ctx->reference->getIndex();
    if (auto it = index->entries.find(std::string_view(shard.contig)); it != index->entries.end()) {
      contigLength = it->second.length;
    }
  }
  currentStart_ = region ? region->start : 0;
  // A region reaching past its contig is cut: 900 to 1200 on a contig of 1000 bases ends at 1000.
  currentEnd_ = std::min(region ? region->end : contigLength, contigLength);
}

// ---- summary files ----

struct CoverageMetrics::SummaryFile {
  explicit SummaryFile(const runoutputs::Output& out) : output(out), file(out.open()) {}
  void put(const std::string& s) { fputs(s.c_str(), file.get()); }
  void close() { output.close(file); }
  // Refers to an entry of summaries_, which must outlive this object.
  const runoutputs::Output& output;
  OutputFilePtr file;
};

namespace {

// The five summary columns and the threshold columns of one key, as a header or a row.
std::string keyHeader(const std::string& label, const std::vector<int32_t>& thresholds) {
  // The column order must match keyRow. For the label A and the threshold 15 the last column is
  // A_%_above_15; the doubled percent sign prints one.
  std::string s;
  for (const char* col : {"total_cvg", "mean_cvg", "granular_Q1", "granular_median", "granular_Q3"}) s += "\t" + label + "_" + col;
  for (int32_t t : thresholds) s += metricLine("\t%s_%%_above_%d", label.c_str(), t);
  return s;
}

// The divisor is the number of loci, chosen by the caller: a total of 300 over 200 loci prints a
// mean of 1.50, and no loci at all print 0.00.
std::string keyRow(const DepthStats& s, double divisor, const std::vector<int32_t>& thresholds) {
  std::string row = metricLine("\t%ld\t%.2f\t%s\t%s\t%s", static_cast<long>(s.total),
                           quotient(static_cast<double>(s.total), divisor), s.quantile(0.25).c_str(),
                           s.quantile(0.5).c_str(), s.quantile(0.75).c_str());
  for (int32_t t : thresholds) row += metricLine("\t%.1f", s.percentAbove(t));
  return row;
}

}  // namespace

void CoverageMetrics::finishInterval(const std::string& contig, uint32_t start, uint32_t end,
                                     const CoverageStats& stats) {
  for (const auto& [mask, keys] : stats.byPartition) {
    auto& medians = intervalMedians_[mask];
    // One row per rank, not per key, and one column per depth bin; sized at the first interval,
    // when the number of keys is known.
    if (medians.empty()) medians.assign(keys.size(), std::vector<int64_t>(bins.edges.size(), 0));
    std::vector<double> values;
    for (const auto& [key, s] : keys) values.push_back(s.medianBin());
    // Ranks the keys of this interval by median. Medians 30, 10 and 20 become 30, 20, 10, so row 0
    // counts the bin of 30, row 1 that of 20 and row 2 that of 10. writeIntervalStatistics needs
    // this descending order.
    std::sort(values.begin(), values.end(), std::greater<double>());
    for (size_t k = 0; k < values.size() && k < medians.size(); ++k) {
      const size_t b = bins.bin(static_cast<int64_t>(values[k]));
      if (b < medians[k].size()) ++medians[k][b];
    }
    // Goes on to the next mask rather than returning, since the gene entry after the loop is still
    // due.
    if (omitIntervalStat) continue;
    auto found = intervalSummaries_.find(mask);
    // The file is opened with its header at the first interval and stays open for the later rows
    // until finalize closes it.
    if (found == intervalSummaries_.end()) {
      OutputFilePtr f = summaryOutput(mask, "interval_summary").open();
      std::string header = "Target\ttotal_coverage\taverage_coverage";
      for (const auto& [key, s] : keys) header += keyHeader(partitionLabel(key), thresholds);
      fprintf(f.get(), "%s\n", header.c_str());
      found = intervalSummaries_.emplace(mask, std::move(f)).first;
    }
    // start counts from 0 and end is exclusive, while the printed range counts from 1 and includes
    // its end: 99 and 200 print as 100-200.
    std::string row = metricLine("%s:%u-%u\t%ld\t%.2f", contig.c_str(), start + 1, end, static_cast<long>(stats.depthSum),
                             quotient(static_cast<double>(stats.depthSum), static_cast<double>(stats.loci)));
    for (const auto& [key, s] : keys) row += keyRow(s, static_cast<double>(stats.loci), thresholds);
    fprintf(found->second.get(), "%s\n", row.c_str());
  }
  if (refSeq_) {
    std::vector<const RefSeq::Gene*> hits;
    // The whole interval goes to the first gene reported, so it is counted once even where genes
    // overlap. Gene index 4 lands in entry 5, and an interval without a gene in entry 0.
    const size_t entry = refSeq_->overlappingGenes(contig, static_cast<int32_t>(start), static_cast<int32_t>(end), hits)
                             ? static_cast<size_t>(hits.front()->index) + 1
                             : 0;
    genes_[entry].stats.add(stats);
  }
}

void CoverageMetrics::writeSampleSummary() {
  if (omitSampleStat) return;
  for (const auto& [mask, keys] : runStats_.byPartition) {
    SummaryFile f(summaryOutput(mask, "summary"));
    std::string header = "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3";
    for (int32_t t : thresholds) header += metricLine("\t%%_bases_above_%d", t);
    f.put(header + "\n");
    for (const auto& [key, s] : keys) {
      std::string row = partitionLabel(key) + keyRow(s, static_cast<double>(runStats_.loci), thresholds);
      f.put(row + "\n");
    }
    // Quantiles are kept per key only, so the total row has N/A in their place and ends before the
    // threshold columns.
    f.put(metricLine("Total\t%ld\t%.2f\tN/A\tN/A\tN/A\n", static_cast<long>(runStats_.depthSum),
                 quotient(static_cast<double>(runStats_.depthSum), static_cast<double>(runStats_.loci))));
    f.close();
  }
}

void CoverageMetrics::writeSampleStatistics() {
  if (omitSampleStat) return;
  for (const auto& [mask, keys] : runStats_.byPartition) {
    SummaryFile f(summaryOutput(mask, "statistics"));
    const size_t n = keys.empty() ? 0 : keys.begin()->second.histogram.size();
    std::string header = "Sources_of_reads";
    // Names n - 1 bounded ranges, and the line after the loop adds the open last one, which makes
    // n columns for n bins. Bins starting at 0, 1 and 2 give 0 to 1, 1 to 2 and 2 to infinity.
    for (size_t j = 1; j < n; ++j) header += metricLine("\tfrom_%lld_to_%lld)", static_cast<long long>(bins.edge(j - 1)), static_cast<long long>(bins.edge(j)));
    header += metricLine("\tfrom_%lld_to_inf", static_cast<long long>(n == 0 ? 0 : bins.edge(n - 1)));
    f.put(header + "\n");
    for (const auto& [key, s] : keys) {
      std::string row = partitionLabel(key);
      for (int64_t c : s.histogram) row += metricLine("\t%ld", static_cast<long>(c));
      f.put(row + "\n");
    }
    f.close();
  }
}

void CoverageMetrics::writeCumulativeCoverage() {
  if (omitLocusStat) return;
  for (const auto& [mask, keys] : runStats_.byPartition) {
    const size_t n = keys.empty() ? 0 : keys.begin()->second.histogram.size();
    for (const bool proportions : {false, true}) {
      SummaryFile f(summaryOutput(mask, proportions ? "cumulative_coverage_proportions"
                                                             : "cumulative_coverage_counts"));
      // One empty cell over the labels, so that every name stands over its values.
      std::string header;
      for (size_t j = 0; j < n; ++j) header += metricLine("\tgte_%lld", static_cast<long long>(bins.edge(j)));
      f.put(header + "\n");
      for (const auto& [key, s] : keys) {
        std::vector<int64_t> atLeast(n + 1, 0);
        // Sums from the deepest bin down; the extra last element is the 0 to start from. A
        // histogram of 5, 3, 2 gives 10, 5, 2.
        for (size_t j = std::min(n, s.histogram.size()); j-- > 0;) atLeast[j] = atLeast[j + 1] + s.histogram[j];
        std::string row = partitionLabel(key);
        for (size_t j = 0; j < n; ++j) {
          // atLeast[0] is the sum of all bins, so 10, 5, 2 becomes 1.00, 0.50, 0.20; an empty
          // histogram prints 0.00 instead of dividing by zero.
          row += proportions ? metricLine("\t%.2f", atLeast[0] ? static_cast<double>(atLeast[j]) / static_cast<double>(atLeast[0]) : 0.0)
                             : metricLine("\t%ld", static_cast<long>(atLeast[j]));
        }
        f.put(row + "\n");
      }
      f.close();
    }
  }
}

void CoverageMetrics::writeIntervalStatistics() {
  if (omitIntervalStat) return;
  for (const auto& [mask, histograms] : intervalMedians_) {
    SummaryFile f(summaryOutput(mask, "interval_statistics"));
    const size_t n = histograms.empty() ? 0 : histograms.front().size();
    std::string header;
    for (size_t j = 0; j < n; ++j) header += metricLine("\tdepth>=%lld", static_cast<long long>(bins.edge(j)));
    f.put(header + "\n");
    for (size_t k = 0; k < histograms.size(); ++k) {
      // Row k holds the medians of rank k, so summing from the right gives the intervals in which
      // at least k + 1 keys reach a depth. One interval with medians 30, 20, 10 adds 1, 1, 0 to
      // the first three rows at an edge of 20. The rows count partition keys, whatever fields the
      // mask has.
      std::string row = metricLine("At_least_%zu_samples", k + 1);
      std::vector<int64_t> atLeast(n + 1, 0);
      for (size_t j = n; j-- > 0;) atLeast[j] = atLeast[j + 1] + histograms[k][j];
      for (size_t j = 0; j < n; ++j) row += metricLine("\t%ld", static_cast<long>(atLeast[j]));
      f.put(row + "\n");
    }
    f.close();
  }
}

void CoverageMetrics::writeGeneSummary() {
  if (genes_.empty()) return;
  // Genes are the outer loop, so the files of all masks stay open together until the last gene is
  // done.
  std::map<int32_t, std::unique_ptr<SummaryFile>> files;
  for (const Gene& g : genes_) {
    for (const auto& [mask, keys] : g.stats.byPartition) {
      auto& f = files[mask];
      // The header is written before uncovered genes are skipped, so each mask gets its file even
      // if no gene has depth.
      if (!f) {
        f = std::make_unique<SummaryFile>(summaryOutput(mask, "gene_summary"));
        std::string header = "Gene\ttotal_coverage\taverage_coverage";
        for (const auto& [key, s] : keys) header += keyHeader(partitionLabel(key), thresholds);
        f->put(header + "\n");
      }
      if (g.stats.depthSum == 0) continue;
      std::string row = metricLine("%s\t%ld\t%.2f", g.name.c_str(), static_cast<long>(g.stats.depthSum),
                               quotient(static_cast<double>(g.stats.depthSum), static_cast<double>(g.stats.loci)));
      for (const auto& [key, s] : keys) row += keyRow(s, static_cast<double>(s.loci), thresholds);
      f->put(row + "\n");
    }
  }
  for (auto& [mask, f] : files) f->close();
}

void CoverageMetrics::finalize() {
  // No later shard arrives to close the last interval, so it is closed here, before any summary
  // reads runStats_, intervalMedians_ or genes_. Without pending intervals these steps are
  // skipped.
  if (pending_) {
    runStats_.add(intervalStats_);
    finishInterval(currentContig_, currentStart_, currentEnd_, intervalStats_);
    pending_ = false;
  }
  // The per-locus output is complete here; the summaries come after it.
  output.close(output_);
  writeSampleSummary();
  writeSampleStatistics();
  writeCumulativeCoverage();
  // These files received a row per interval during merging, and the last row was written by the
  // finishInterval call above, so they cannot be closed earlier.
  for (auto& [mask, f] : intervalSummaries_) summaryOutput(mask, "interval_summary").close(f);
  writeIntervalStatistics();
  writeGeneSummary();
}
