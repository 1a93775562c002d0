#include "algo/metrics/gcbias.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "algo/metrics/gcbiasmetric.h"
#include "base/optionparser.h"
#include "base/profile.h"
#include "readdata/basescan.h"
#include "readdata/fastareader.h"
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
  noCoorWindow_ = false;
}

namespace {

// GC bases and N in [base, base + w) of an upper-case reference.
struct WindowCount {
  int gc = 0;
  int n = 0;
};

WindowCount countWindow(const char* base, uint32_t w) {
  WindowCount c;
  for (uint32_t i = 0; i < w; ++i) {
    c.gc += base[i] == 'C' || base[i] == 'G';
    c.n += base[i] == 'N';
  }
  return c;
}

// The GC bin of a window, or -1 when it holds too many N.
int windowBin(const WindowCount& c, uint32_t w) {
  if (c.n > kMaxWindowN) return -1;
  return std::min(c.gc * 100 / static_cast<int>(w), 100);
}

}  // namespace

void GCBias::Engine::countWindows(GCBiasMetric& metric) {
  const Shard& shard = ctx->shard;
  if (strcmp(shard.contig, "NO_COOR") == 0) {
    if (noCoorWindow_ && shard.start <= 1 && 1 < shard.end) ++metric.windows[0];
    return;
  }
  if (!ctx->reference) return;
  const uint32_t w = static_cast<uint32_t>(metric.windowSize());
  // A window's count is its GC bases plus (w + 1) per N, so that the count alone tells both and
  // every window of more than kMaxWindowN N lands on one last slot.
  const int32_t nWeight = static_cast<int32_t>(w) + 1;
  const int32_t tooManyN = nWeight * (kMaxWindowN + 1);
  std::array<int32_t, 256> weight{};
  weight['C'] = weight['G'] = 1;
  weight['N'] = nWeight;
  // Four tallies per count break the chain of increments of one slot.
  constexpr size_t kTallies = 4;
  tally_.assign(kTallies * static_cast<size_t>(tooManyN + 1), 0);
  uint64_t* const tally = tally_.data();
  const size_t stride = static_cast<size_t>(tooManyN) + 1;

  // The window at 0 is never counted; windows that run past the contig end are not windows.
  constexpr uint32_t kPiece = 1u << 20;
  // Windows are looked at in blocks; a block whose bases repeat those w positions on keeps one
  // count throughout and is tallied at once (long runs of N, or of one base).
  constexpr uint32_t kBlock = 64;
  piece_.resize(kPiece + w);
  for (uint32_t q = std::max<uint32_t>(shard.start, 1); q < shard.end;) {
    const uint32_t qEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{q} + kPiece, shard.end));
    const int fetched = ctx->reference->fetch(ctx->shard.contig, q, qEnd + w - 1, piece_.data());
    if (fetched < 0) {
      throw std::runtime_error(std::string("cannot fetch ref in contig ") + ctx->shard.contig + " from " +
                               ctx->reference->getPath());
    }
    if (static_cast<uint32_t>(fetched) < w) break;
    const uint32_t last = std::min<uint32_t>(qEnd, q + static_cast<uint32_t>(fetched) - w + 1);
    const char* text = piece_.data();
    const auto* b = reinterpret_cast<const uint8_t*>(text);
    int32_t c = 0;
    for (uint32_t i = 0; i < w; ++i) c += weight[b[i]];
    // Window i has count c; window i + 1 differs by the base that enters and the one that leaves.
    const uint32_t n = last - q;
    for (uint32_t i = 0; i < n;) {
      const uint32_t blockEnd = std::min(n, i + kBlock);
      const uint32_t steps = blockEnd - i;
      // The last window of the piece has no successor here, so only steps - 1 bases are compared
      // when the block ends the piece.
      const uint32_t compare = blockEnd == n ? steps - 1 : steps;
      if (basescan_commonPrefix(text + i, text + i + w, compare) == compare) {
        tally[static_cast<size_t>(std::min(c, tooManyN))] += steps;
        i = blockEnd;
        continue;
      }
      for (; i < blockEnd; ++i) {
        tally[(i % kTallies) * stride + static_cast<size_t>(std::min(c, tooManyN))] += 1;
        if (i + 1 < n) c += weight[b[i + w]] - weight[b[i]];
      }
    }
    if (last < qEnd) break;
    q = qEnd;
  }
  for (size_t k = 0; k < kTallies; ++k) {
    for (int32_t v = 0; v < tooManyN; ++v) {
      const uint64_t windows = tally[k * stride + static_cast<size_t>(v)];
      if (windows == 0) continue;
      const int bin = windowBin(WindowCount{v % nWeight, v / nWeight}, w);
      metric.windows[static_cast<size_t>(bin)] += static_cast<int64_t>(windows);
    }
  }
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
  const int64_t fetched = fetchReferenceSlice(*ctx, refStart, m + w, ref_);
  if (ctx->reference && !noCoor) ref_.resize(static_cast<size_t>(fetched));
  const int64_t refEnd = refStart + static_cast<int64_t>(ref_.size());

  for (const Read* r : reads) {
    const auto& read = static_cast<const BAMRead&>(*r);
    const uint16_t f = read.flag;
    if (!(f & 0x1) || (f & 0x40)) ++metric.totalClusters;
    if (f & 0x4) continue;
    ++metric.alignedReads;
    const int64_t start = (f & 0x10) ? static_cast<int64_t>(read.end) - w : static_cast<int64_t>(read.pos) + 1;
    // Windows are looked up from position 1 to one past the slice's reads and steps.
    if (start <= 0 || start < refStart || start > m) continue;
    // A window that runs past the contig end is looked up as bin 0.
    const int g = start + w > refEnd ? 0 : windowBin(countWindow(ref_.data() + (start - refStart), w), w);
    if (g == -1) continue;
    ++metric.readStarts[static_cast<size_t>(g)];
    metric.bases[static_cast<size_t>(g)] += read.length;
    metric.errors[static_cast<size_t>(g)] += countAlignmentErrors(read, ref_, refStart);
  }
}
