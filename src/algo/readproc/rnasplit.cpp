/*
 * Sets up the splitting of spliced reads and gathers its results. The constructor turns the
 * command line into settings and outputs, and the settings are then read by the engines that
 * createEngine makes. mergeResult adds each shard's step histograms to the totals, and finalize
 * reports the maxima and writes the histogram files once the reads are finished. writeHistogram
 * groups the counts into round bins, and rnaSplitWorkRange gives the part of a shard that a step
 * works on.
 */
#include "algo/readproc/rnasplit.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "algo/partoptions.h"
#include "algo/readproc/rnasplitengine.h"
#include "base/optionparser.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "base/sysutils.h"
#include "readdata/partrecord.h"

namespace {

// The 40 and 1 given for the overhang limits repeat the field initialisers in the class, so a new
// default has to be entered in both places.
const OptionDesc kRnaSplitOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better", "6", kOptInt, 0, 9},
    {"output_format", 1, 0, "Output file format: BAM or CRAM; without it, the output\nname decides (.cram is CRAM, anything else BAM)", nullptr, kOptChoice, 0, 0, "BAM,CRAM"},
    repeated({"cram_options", 1, 0, "CRAM output options"}),
    {"readahead", 1, 0, nullptr, nullptr, kOptInt, 0, kMaxReadMargin},
    {"readbehind", 1, 0, nullptr, nullptr, kOptInt, 0, kMaxReadMargin},
    fileName({"splices_hist", 1, 0, "Output file of the histogram of splices"}),
    fileName({"reads_hist", 1, 0, "Output file of the histogram of split reads"}),
    {"reassign_mapq", 1, 0, "Set mapq mapping as mapq_from:mapq_to"},
    {"ignore_overhang", 0, 0, "Do not fix overhanging sections of the reads"},
    {"overhang_max_bases", 1, 0, "Maximum bases in overhang, no clip if >", "40", kOptInt, 0, INT32_MAX},
    {"overhang_max_mismatches", 1, 0, "Maximum mismatches in overhang, clip if >", "1", kOptInt, 0, INT32_MAX},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<RNASplitReadsAtJunction> rnaSplitBuilder("RNASplitReadsAtJunction");

// Counts and lengths: 0 up to `hi`.
int32_t intOption(const std::string& algo, const std::string& option, const char* value, int32_t hi = INT32_MAX) {
  return strictparse::option_integer<int32_t>(algo, option, value, 0, hi);
}

// "from:to", each a whole decimal number; false when the text is not two numbers around one ':'.
bool parseMapqPair(const char* text, int64_t& from, int64_t& to) {
  const std::string_view s(text);
  // Only the first colon splits, so "1:2:3" leaves "2:3" for the second number and is refused.
  const size_t colon = s.find(':');
  return colon != std::string_view::npos && strictparse::parse_int64(s.substr(0, colon), from) &&
         strictparse::parse_int64(s.substr(colon + 1), to);
}

// Takes a signed 64-bit value because a locus minus a margin can fall below zero near the start of
// a contig: 100 - 300 becomes 0 instead of wrapping to a huge position.
uint32_t clampLocus(int64_t v) { return static_cast<uint32_t>(v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : v); }

}  // namespace

RNASplitReadsAtJunction::RNASplitReadsAtJunction(AlgoContext* ctx, int argc, char** argv)
    : ReadWriter(ctx, argv[0]) {
  recordCommandLine(argc, argv);
  OptionParser parser(kRnaSplitOptions, name);
  // Help needs neither inputs nor an output name, so it returns before those checks and leaves the
  // output unset.
  if (ctx->mode == kModeHelp) {
    printHelp(&parser, "-i input.bam -r reference.fasta [driver_options]", "--reassign_mapq 255:60 [algo_options] output.bam");
    return;
  }
  int longIndex = 0, c;
  while ((c = parser.getopt(argc, argv, &longIndex)) != -1) {
    // Refused rather than skipped: a misspelt option would otherwise go unnoticed.
    if (c != 0) throw std::invalid_argument(name + ": unknown option");
    const std::string opt = parser.options()[longIndex].name;
    if (takeOutputOption(opt, optarg)) continue;
    if (opt == "readahead") readahead = intOption(name, opt, optarg, kMaxReadMargin);
    else if (opt == "readbehind") readbehind = intOption(name, opt, optarg, kMaxReadMargin);
    else if (opt == "splices_hist") splicesHistogramPath = optarg;
    else if (opt == "reads_hist") readsHistogramPath = optarg;
    else if (opt == "ignore_overhang") ignoreOverhang = true;
    else if (opt == "overhang_max_bases") overhangMaxBases = intOption(name, opt, optarg);
    else if (opt == "overhang_max_mismatches") overhangMaxMismatches = intOption(name, opt, optarg);
    else if (opt == "reassign_mapq") {
      // Kept in 64 bits so that the range check sees the full number before it is narrowed. Since
      // negative values are refused, mapqFrom stays -1 only when the option is absent.
      int64_t from = 0, to = 0;
      if (!parseMapqPair(optarg, from, to))
        throw std::invalid_argument(name + ": invalid reassign_mapq value, \"from:to\" expected");
      if (from < 0 || from > 255 || to < 0 || to > 255)
        throw std::invalid_argument(name + ": invalid mapq values, [0,255] expected");
      mapqFrom = static_cast<int32_t>(from);
      mapqTo = static_cast<int32_t>(to);
    }
  }
  const int remaining = argc - optind;
  if (remaining < 1) throw std::invalid_argument(name + ": missing output file");
  if (remaining > 1) throw extraArgument(argv + optind);
  output = addReadsOutput(argv[optind]);
  partOptions = partrecord::parsedOptions(kRnaSplitOptions, optind, argv, partoptions::of(name));
  readsHistogram_ = addTextOutput(readsHistogramPath);
  splicesHistogram_ = addTextOutput(splicesHistogramPath);
  modeMask |= 1u << kModeSharded | 1u << kModeNonTraversal;
  // Tested first so that a run lacking both inputs gets one message naming both.
  if (!ctx->reference && !ctx->readCache) throw std::invalid_argument(name + ": missing reference and bam input");
  if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
  if (!ctx->readCache) throw std::invalid_argument(name + ": missing bam input");
}

RNASplitReadsAtJunction::~RNASplitReadsAtJunction() = default;

Algo::Engine* RNASplitReadsAtJunction::createEngine(AlgoContext* workerContext) {
  return new Engine(workerContext, this);
}

void RNASplitReadsAtJunction::mergeResult(const Shard& shard, Algo::Result* result) {
  // The cast holds only for results made by this class's own Engine.
  auto* r = static_cast<Result*>(result);
  // Counts for the same key add up: 3 steps with 12 reads in one shard and 4 such steps in another
  // become 7.
  for (const auto& [key, count] : r->readsHistogram) readsHistogram[key] += count;
  for (const auto& [key, count] : r->splicesHistogram) splicesHistogram[key] += count;
  ReadWriter::mergeResult(shard, result);
}

void RNASplitReadsAtJunction::finalize() {
  // The map is ordered by key, so its last key is the maximum; an empty map has no last element,
  // hence the separate 0.
  fprintf(stderr, "max reads per step %d\n", readsHistogram.empty() ? 0 : readsHistogram.rbegin()->first);
  fprintf(stderr, "max splices per step %d\n", splicesHistogram.empty() ? 0 : splicesHistogram.rbegin()->first);
  // The reads are complete before the histograms are written.
  ReadWriter::finalize();
  for (const auto& [output, histogram] : {std::make_pair(&readsHistogram_, &readsHistogram),
                                          std::make_pair(&splicesHistogram_, &splicesHistogram)}) {
    if (output->empty()) continue;
    OutputFilePtr f = output->open();
    (void)writeHistogram(*histogram, f.get());  // a failed write shows at the close
    output->close(f);
  }
}

bool writeHistogram(const RNASplitReadsAtJunction::StepHistogram& histogram, FILE* out) {
  // Counts are never negative.
  if (histogram.empty() || histogram.rbegin()->first < 0) return true;
  const int64_t maxKey = histogram.rbegin()->first;
  // A round width near a twentieth of the largest key: 1, 2, 5 or 10 times a power of ten.
  const std::string digits = std::to_string((maxKey + 10) / 20);
  // Only the leading digit is rounded, then the other digits come back as zeros. A largest key of
  // 1234 gives 62, so 6 becomes 10 and the second digit makes the width 100; a largest key of 300
  // gives 15 and a width of 10.
  const int d = digits[0] - '0';
  int64_t width = d <= 2 ? d : d <= 5 ? 5 : 10;
  for (size_t i = 1; i < digits.size(); ++i) width *= 10;
  if (width <= 0) width = 1;  // keys below 10 get one line each
  // The added bin holds the largest key: 1234 / 100 + 1 makes 13 bins, the last one for 1200 to
  // 1299.
  std::vector<int64_t> bins(static_cast<size_t>(maxKey / width + 1), 0);
  for (const auto& [key, count] : histogram)
    if (key >= 0) bins[static_cast<size_t>(key / width)] += count;
  for (size_t i = 0; i < bins.size(); ++i)
    if (fprintf(out, "%lld %lld\n", static_cast<long long>(i * width), static_cast<long long>(bins[i])) < 0) return false;
  return true;
}

// Successive steps give ranges that join without gap or overlap. In a shard from 1000 to 4000 with
// readahead 300, the steps 1000-2000, 2000-3000 and 3000-4000 give 1000-1700, 1700-2700 and
// 2700-4000. A first step shorter than readahead can leave we below ws, which a caller must take
// as no work.
void rnaSplitWorkRange(uint32_t start, uint32_t end, uint32_t shardStart, uint32_t shardEnd, int32_t readahead,
                       uint32_t& ws, uint32_t& we) {
  ws = std::max(clampLocus(int64_t(start) - readahead), shardStart);
  we = end == shardEnd ? end : clampLocus(int64_t(end) - readahead);
}
