/*
 * Sorts reads and reference windows into bins by GC content and writes a summary next to the
 * metrics file. For each step, processReads() fetches one reference slice around the reads and
 * adds each mapped read to the bin of the window at its start. The windows themselves are counted
 * in end(), by a pass over the shard in pieces. Both tallies go into the engine's first collector,
 * which the casts require to be the GCBiasMetric from the constructor's factory. finalize() prints
 * the summary from the totals before the base class finishes.
 */
#include "algo/metrics/gcbias.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "algo/metrics/gcbiasmetric.h"
#include "algo/metrics/gcbiaswindows.h"
#include "base/optionparser.h"
#include "base/profile.h"
#include "readdata/fastareader.h"
#include "readdata/read.h"

namespace {

const OptionDesc kGCBiasOptions[] = {
    fileName({"summary", 1, 0, "GCBias summary metrics file"}),
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<GCBias> gcBiasBuilder("GCBias");

}  // namespace

GCBias::GCBias(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
  OptionParser parser(kGCBiasOptions, name);
  // Help mode returns before the arguments are checked, so no output is set up and the object
  // cannot be run.
  if (helpMode()) {
    printHelp("--summary gc_summary.txt gc_metrics.txt", &parser);
    return;
  }
  for (int row; (row = nextOption(parser, argc, argv)) != -1;) {
    if (strcmp(parser.options()[static_cast<size_t>(row)].name, "summary") == 0) summaryPath = optarg;
  }
  checkArguments(argc, argv, optind);
  if (summaryPath.empty()) throw std::invalid_argument(name + ": missing option --summary");
  takeOutput(argc, argv, optind);
  summary = addTextOutput(summaryPath);
  summary_ = summary.openAtSetUp();
  addFactory(std::make_unique<GCBiasMetricMetricBuilder>());
}

Algo::Engine* GCBias::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }

void GCBias::finalize() {
  auto& total = static_cast<GCBiasMetric&>(*totals.front());
  // The metric is finalized before its titles and lines are asked for.
  total.finalize();
  std::string title;
  std::vector<std::string> lines;
  total.getSummaryTitles(title);
  total.getSummaryTextOutput(lines);
  fprintf(summary_.get(), "%s\n", title.c_str());
  for (const std::string& l : lines) fprintf(summary_.get(), "%s\n", l.c_str());
  fputc('\n', summary_.get());
  summary.close(summary_);
  ReadMetricsAlgo::finalize();
}

GCBias::Engine::Engine(AlgoContext* ctx, GCBias* algo) : ReadMetricsAlgo::Engine(ctx, algo) {}

GCBias::Engine::~Engine() = default;

void GCBias::Engine::begin() {
  if (ctx->mode != kModeHelp) ReadMetricsAlgo::Engine::begin();
  // The flag belongs to one shard; left set, it would add a window to a later shard that saw no
  // step.
  noCoorWindow_ = false;
}

void GCBias::Engine::countWindows(GCBiasMetric& metric) {
  const Shard& shard = ctx->shard;
  if (strcmp(shard.contig, "NO_COOR") == 0) {
    // Only the shard that holds position 1 adds this window, so splitting the pseudo-contig does
    // not count it twice.
    if (noCoorWindow_ && shard.start <= 1 && 1 < shard.end) ++metric.windows[0];
    return;
  }
  if (!ctx->reference) return;
  const uint32_t w = static_cast<uint32_t>(metric.windowSize());
  // Kept from shard to shard with its first window size, which therefore must not change.
  if (!counter_) counter_ = std::make_unique<GCWindowCounter>(w);

  // The window at 0 is never counted; windows that run past the contig end are not windows.
  constexpr uint32_t kPiece = 1u << 20;
  piece_.resize(kPiece + w);
  for (uint32_t q = std::max<uint32_t>(shard.start, 1); q < shard.end;) {
    const uint32_t qEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{q} + kPiece, shard.end));
    // Reads w - 1 bases beyond the piece, so that windows starting at its last positions are
    // complete. Neighbouring pieces share these bases, but each window start belongs to one piece.
    const int fetched = ctx->reference->fetch(ctx->shard.contig, q, qEnd + w - 1, piece_.data());
    if (fetched < 0) {
      throw std::runtime_error(std::string("cannot fetch ref in contig ") + ctx->shard.contig + " from " +
                               ctx->reference->getPath());
    }
    if (static_cast<uint32_t>(fetched) < w) break;
    // With w = 100 and 150 bases fetched at q = 1000, last is 1051: the 51 windows starting at
    // 1000 to 1050 fit.
    const uint32_t last = std::min<uint32_t>(qEnd, q + static_cast<uint32_t>(fetched) - w + 1);
    counter_->add(piece_.data(), last - q);
    if (last < qEnd) break;
    q = qEnd;
  }
  counter_->drainInto(metric.windows.data());
}

Algo::Result* GCBias::Engine::end() {
  countWindows(static_cast<GCBiasMetric&>(*collectors_.front()));
  return ReadMetricsAlgo::Engine::end();
}

void GCBias::Engine::processReads(const std::list<Read*>& reads, uint32_t sliceStart, uint32_t stepEnd,
                                  uint32_t sliceEnd) {
  auto& metric = static_cast<GCBiasMetric&>(*collectors_.front());
  const uint32_t w = static_cast<uint32_t>(metric.windowSize());
  const bool noCoor = strcmp(ctx->shard.contig, "NO_COOR") == 0;
  // Noted before the return for an empty list, so a step without reads also sets it.
  noCoorWindow_ = noCoorWindow_ || noCoor;
  if (reads.empty()) return;
  // The reads start at or after sliceStart, which may lie far behind the step at a region's
  // start: the slice begins one window before the first of them.
  uint32_t first = sliceStart;
  if (!noCoor) {
    first = std::numeric_limits<uint32_t>::max();
    for (const Read* r : reads) first = std::min(first, static_cast<uint32_t>(r->pos));
  }
  const uint32_t m = std::max(stepEnd, sliceEnd);
  const uint32_t refStart = first >= w ? first - w : 0;
  // Nothing past the contig's end is fetched (the slice keeps what was fetched), however far
  // a CIGAR runs past it.
  uint32_t fetchEnd = m + w;
  // The lower bound refStart keeps the range from turning negative when reads start past the
  // contig's end.
  if (ctx->contig && !noCoor) fetchEnd = std::max(refStart, std::min(fetchEnd, ctx->contig->length));
  const int64_t fetched = fetchReferenceSlice(*ctx, refStart, fetchEnd, ref_);
  // Cut to what was fetched, so that refEnd below tells where the reference really stops.
  if (ctx->reference && !noCoor) ref_.resize(static_cast<size_t>(fetched));
  const int64_t refEnd = refStart + static_cast<int64_t>(ref_.size());

  for (const Read* r : reads) {
    const auto& read = static_cast<const BAMRead&>(*r);
    const uint16_t f = read.flag;
    // Unpaired reads and first mates count, so a pair makes one cluster; unmapped reads are
    // included because they are dropped only afterwards.
    if (!(f & 0x1) || (f & 0x40)) ++metric.totalClusters;
    if (f & 0x4) continue;
    ++metric.alignedReads;
    // A reverse read starts at its right end, so its window is the one that ends there: with w =
    // 100 and end 5150 it begins at 5050. A forward read at pos 5000 uses the window at 5001.
    const int64_t start = (f & 0x10) ? static_cast<int64_t>(read.end) - w : static_cast<int64_t>(read.pos) + 1;
    // Windows are looked up from position 1 to one past the slice's reads and steps.
    if (start <= 0 || start < refStart || start > m) continue;
    // A window that runs past the contig end is looked up as bin 0.
    const int g = start + w > refEnd ? 0 : gcWindowBin(gcWindowCount(ref_.data() + (start - refStart), w), w);
    // A window without a bin leaves the read out of the three per-bin sums, though it stays in
    // alignedReads.
    if (g == -1) continue;
    ++metric.readStarts[static_cast<size_t>(g)];
    metric.bases[static_cast<size_t>(g)] += read.length;
    metric.errors[static_cast<size_t>(g)] += countAlignmentErrors(read, ref_, refStart);
  }
}
