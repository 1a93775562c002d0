#include "algo/metrics/gcbias.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "algo/metrics/gcbiasmetric.h"
#include "base/optionparser.h"
#include "base/profile.h"
#include "readdata/read.h"

namespace {

const OptionDesc kGCBiasOptions[] = {
    {"summary", 1, 0, "GCBias summary metrics file"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<GCBias> gcBiasBuilder("GCBias");

// A window with more N than this has no GC bin.
constexpr int kMaxWindowN = 4;

}  // namespace

GCBias::GCBias(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
  OptionParser parser(kGCBiasOptions);
  if (helpMode()) {
    printHelp("--summary gc_summary.txt gc_metrics.txt", &parser);
    return;
  }
  for (int row; (row = nextOption(parser, argc, argv)) != -1;) {
    if (strcmp(parser.options()[static_cast<size_t>(row)].name, "summary") == 0) summaryPath = optarg;
  }
  checkArguments(argc, optind);
  if (summaryPath.empty()) throw std::invalid_argument(name + ": missing option --summary");
  takeOutput(argc, argv, optind);
  summary = addOutput(summaryPath);
  summary_ = summary.openAtSetUp();
  addFactory(std::make_unique<GCBiasMetricMetricBuilder>());
}

Algo::Engine* GCBias::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }

void GCBias::finalize() {
  auto& total = static_cast<GCBiasMetric&>(*totals.front());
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

void GCBias::Engine::begin() {
  if (ctx->mode != kModeHelp) ReadMetricsAlgo::Engine::begin();
  cache_.clear();
  cacheStart_ = cacheEnd_ = 0;
  reset_ = true;
  windowN_ = windowGc_ = 0;
  firstCall_ = true;
}

int GCBias::Engine::windowGC(uint32_t p) {
  const auto* settings = static_cast<const GCBiasMetricMetricBuilder*>(factories_.front().get());
  const uint32_t w = static_cast<uint32_t>(settings->windowSize);
  const char* base = ref_.data() + (p - refStart_);
  auto add = [this](char b, int d) {
    if (b == 'C' || b == 'G') windowGc_ += d;
    else if (b == 'N') windowN_ += d;
  };
  if (reset_) {
    reset_ = false;
    windowGc_ = windowN_ = 0;
    for (uint32_t i = 0; i < w; ++i) add(base[i], 1);
  } else {
    add(base[w - 1], 1);
    add(windowFirst_, -1);
  }
  windowFirst_ = base[0];
  if (windowN_ > kMaxWindowN) return -1;
  return std::min(windowGc_ * 100 / static_cast<int>(w), 100);
}

void GCBias::Engine::processReads(const std::list<Read*>& reads, uint32_t sliceStart, uint32_t stepEnd,
                                  uint32_t sliceEnd) {
  auto& metric = static_cast<GCBiasMetric&>(*collectors_.front());
  const uint32_t w = static_cast<uint32_t>(metric.windowSize());
  const uint32_t m = std::max(stepEnd, sliceEnd);
  refStart_ = sliceStart >= w ? sliceStart - w : 0;
  const int64_t fetched = fetchReferenceSlice(*ctx, refStart_, m + w, ref_);
  if (ctx->reference && strcmp(ctx->shard.contig, "NO_COOR") != 0) ref_.resize(static_cast<size_t>(fetched));
  const uint32_t refEnd = refStart_ + static_cast<uint32_t>(ref_.size());

  // One entry past m: a forward read starting at m - 1 looks up the window starting at m, whose
  // bases the slice already holds.
  const uint32_t newEnd = m + 1;
  if (firstCall_) {
    firstCall_ = false;
    cache_.assign(newEnd - refStart_, 0);
    cacheStart_ = refStart_;
    cacheEnd_ = refStart_;
  } else {
    const uint32_t keepEnd = cacheStart_ + static_cast<uint32_t>(cache_.size());
    const uint32_t end = std::max(newEnd, keepEnd);
    std::vector<int> next(end - refStart_, 0);
    if (keepEnd > refStart_) std::copy(cache_.begin() + (refStart_ - cacheStart_), cache_.end(), next.begin());
    cache_.swap(next);
    cacheStart_ = refStart_;
  }

  const Shard& shard = ctx->shard;
  uint32_t p = cacheEnd_;
  for (; p < newEnd && p + w <= refEnd; ++p) {
    const int g = windowGC(p);
    cache_[p - cacheStart_] = g;
    if (g != -1 && p >= shard.start && p < shard.end && p != 0) ++metric.windows[static_cast<size_t>(g)];
  }
  // Positions whose window runs past the contig end are never computed and keep bin 0.
  cacheEnd_ = std::max(cacheEnd_, newEnd);

  for (const Read* r : reads) {
    const auto& read = static_cast<const BAMRead&>(*r);
    const uint16_t f = read.flag;
    if (!(f & 0x1) || (f & 0x40)) ++metric.totalClusters;
    if (f & 0x4) continue;
    ++metric.alignedReads;
    const int64_t start = (f & 0x10) ? static_cast<int64_t>(read.end) - w : static_cast<int64_t>(read.pos) + 1;
    if (start <= 0 || start < cacheStart_ || start - cacheStart_ >= static_cast<int64_t>(cache_.size())) continue;
    const int g = cache_[static_cast<size_t>(start - cacheStart_)];
    if (g == -1) continue;
    ++metric.readStarts[static_cast<size_t>(g)];
    metric.bases[static_cast<size_t>(g)] += read.length;
    metric.errors[static_cast<size_t>(g)] += countAlignmentErrors(read, ref_, refStart_);
  }
}
