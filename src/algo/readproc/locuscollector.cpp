#include "algo/readproc/locuscollector.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "algo/partoptions.h"
#include "algo/readproc/readwriter.h"
#include "base/optionparser.h"
#include "base/profile.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "readdata/bamhandle.h"
#include "readdata/partrecord.h"
#include "readdata/partseal.h"
#include "readdata/readcache.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfmerger.h"

namespace {

const OptionDesc kLocusCollectorOptions[] = {
    {"readahead", 1, 0, nullptr, nullptr, kOptInt, 0, kMaxReadMargin},
    {"readbehind", 1, 0, nullptr, nullptr, kOptInt, 0, kMaxReadMargin},
    {"fun", 1, 0, "Function", "score_info"},
    {"pair_start_dist_thr", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"score_info_reduce", 1, 0, nullptr, nullptr, kOptInt, 0, 1},
    {"fixmate", 0, 0, nullptr},
    {"block_size", 1, 0, nullptr, nullptr, kOptInt, 1, INT32_MAX},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<LocusCollector> locusCollectorBuilder("LocusCollector");

constexpr int32_t kDefaultReadahead = 600;
constexpr int32_t kMergerGroups = 256;

int32_t intOption(const std::string& option, const char* value, int32_t lo = 0, int32_t hi = INT32_MAX) {
  return strictparse::option_integer<int32_t>("LocusCollector", option, value, lo, hi);
}

uint32_t lowerBy(uint32_t x, int32_t d) { return x > static_cast<uint32_t>(d) ? x - static_cast<uint32_t>(d) : 0; }

uint32_t raiseBy(uint32_t x, int32_t d) {
  const uint64_t v = static_cast<uint64_t>(x) + static_cast<uint32_t>(d);
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

std::string errnoText() { return strerror(errno); }

// The score file's merger, whose header says what the scores were made from, so that Dedup
// refuses scores of other reads or of part of them: a part of a --shard run carries its part
// record, a complete file the read inputs and that it holds the scores of the whole reference.
class ScoreMerger : public VcfMerger {
 public:
  ScoreMerger(const std::vector<Contig>* contigs, const std::string& path, int32_t blockSize, int32_t groups,
              std::vector<std::pair<const char*, std::string>> lines)
      : VcfMerger(contigs, path, blockSize, groups), lines_(std::move(lines)) {}
  void fillHeader(VCFHeader& header) override {
    for (const auto& [key, value] : lines_) header.addLine(key, value.c_str());
  }

 private:
  std::vector<std::pair<const char*, std::string>> lines_;
};

// How far before a step its read list reaches. The examined window lags the step by readahead,
// so the list must reach back at least that far, whatever readbehind says: a read starting
// between the two would be examined by no step and lose its record.
int32_t reachBack(const LocusStatParams& p) { return std::max(p.readbehind, p.readahead); }

}  // namespace

LocusCollector::LocusCollector(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  if (ctx->intervals) throw std::invalid_argument("LocusCollector: interval not supported.");
  OptionParser parser(kLocusCollectorOptions, name);
  if (ctx->mode == kModeHelp) {
    printHelp(&parser, "-i input.bam [driver_options]", "--fun score_info [algo_options] score.txt[.gz]");
    return;
  }

  params.pair_start_dist_thr = 600;
  params.readahead = kDefaultReadahead;
  params.readbehind = 0;  // 2 x readahead unless given
  params.score_info_reduce = 1;
  int longIndex = 0, c;
  while ((c = parser.getopt(argc, argv, &longIndex)) != -1) {
    if (c != 0) continue;
    const std::string opt = parser.options()[longIndex].name;
    if (opt == "readahead") {
      params.readahead = intOption(opt, optarg, 0, kMaxReadMargin);
    } else if (opt == "readbehind") {
      params.readbehind = intOption(opt, optarg, 0, kMaxReadMargin);
    } else if (opt == "fun") {
      if (strcmp(optarg, "score_info") == 0) function = kScoreInfo;
      else if (strcmp(optarg, "fixmate") == 0) function = kFixmate;
      else throw std::invalid_argument(std::string("LocusCollector: unknown function ") + optarg);
    } else if (opt == "pair_start_dist_thr") {
      params.pair_start_dist_thr = intOption(opt, optarg);
    } else if (opt == "score_info_reduce") {
      params.score_info_reduce = intOption(opt, optarg, 0, 1);  // a switch
    } else if (opt == "fixmate") {
      fixmateFlags |= 1;
    } else if (opt == "block_size") {
      blockSize = intOption(opt, optarg, 1);  // lines per part file
    }
  }
  if (function == kFixmate) fixmateFlags += 2;

  const int remaining = argc - optind;
  if (remaining < 1) throw std::invalid_argument(name + ": missing output file");
  if (remaining > 1) throw extraArgument(argv + optind);
  if (!ctx->readCache) throw std::invalid_argument(name + ": missing bam input");
  partOptions = partrecord::parsedOptions(kLocusCollectorOptions, optind, argv, partoptions::of(name));

  // Written by the merger at the end, whether records came or not.
  output = addOutput(argv[optind], outputform::kWritesRecords);

  if (params.readahead < 1) params.readahead = kDefaultReadahead;
  if (params.readbehind < 1) {
    const int64_t twice = 2 * static_cast<int64_t>(params.readahead);
    params.readbehind = twice > INT32_MAX ? INT32_MAX : static_cast<int32_t>(twice);
  }

  std::vector<std::pair<const char*, std::string>> lines;
  if (const std::unique_ptr<partrecord::Record> record = partRecord()) {
    lines.emplace_back(partrecord::kPartKey, partrecord::format(*record));
    // A part is sealed once merged; one written to a stream cannot be.
    sealOutput_ = !output.stream();
  } else {
    std::vector<std::string> inputs;
    for (const BAMHandle* input : ctx->readCache->header.inputs) inputs.push_back(partrecord::identityOf(input->path));
    lines.emplace_back(partrecord::kInputsKey, partrecord::inputsText(inputs));
    lines.emplace_back(partrecord::kScopeKey, partrecord::kWholeReference);
  }
  merger_ = std::make_unique<ScoreMerger>(&ctx->readCache->header.contigs, output.writePath(), blockSize, kMergerGroups,
                                          std::move(lines));
  merger_->setThreadPool(ctx->pool);
  // Score records end in a read name, which may read like an END key of INFO.
  merger_->ignoreInfoEnd();
  modeMask |= 1u << kModeSharded;
}

LocusCollector::~LocusCollector() {
  if (!merger_) return;
  // finalize never ran, so the records are incomplete and must not become a score file that
  // looks whole. VcfMerger drops its temporary files instead of merging when it is destroyed
  // while an exception is in flight; this is the only way to ask it for that.
  struct Abandon {
    std::unique_ptr<VcfMerger>& merger;
    ~Abandon() { merger.reset(); }
  };
  try {
    Abandon abandon{merger_};
    throw 0;
  } catch (int) {
  }
}

Algo::Engine* LocusCollector::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }

void LocusCollector::mergeResult(const Shard&, Algo::Result* result) {
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  if (r->partPath.empty()) return;  // a shard without reads
  struct RemovePart {
    const std::string& path;
    ~RemovePart() { unlink(path.c_str()); }
  } removePart{r->partPath};
  std::unique_ptr<FILE, FileCloser> in(fopen(r->partPath.c_str(), "r"));
  if (!in)
    throw std::invalid_argument("LocusCollector: cannot open file " + runoutputs::finalName(r->partPath) + ", " +
                                errnoText());
  merger_->add(in.get());
}

void LocusCollector::finalize() {
  if (!merger_) return;
  // Merged here rather than in the destructor, so that an error ends the run with its message.
  merger_->merge();
  merger_.reset();
  if (sealOutput_) partseal::seal(output.writePath());
}

LocusCollector::Engine::Engine(AlgoContext* ctx, LocusCollector* algo)
    : Algo::Engine(ctx, algo), output(algo->output) {}

LocusCollector::Engine::~Engine() {
  if (part_) {
    part_.reset();
    unlink(partPath.c_str());
  }
}

void LocusCollector::Engine::begin() {
  Algo::Engine::begin();
  const LocusStatParams& p = static_cast<LocusCollector*>(algo)->params;
  windowStart = lowerBy(ctx->shard.start, reachBack(p));
  windowEnd = raiseBy(ctx->shard.end, p.readahead);
  partPath.clear();
}

void LocusCollector::Engine::skip(uint32_t /*start*/, uint32_t end) {
  windowStart = lowerBy(end, reachBack(static_cast<LocusCollector*>(algo)->params));
}

void LocusCollector::Engine::process(uint32_t start, uint32_t end) {
  const LocusStatParams& p = static_cast<LocusCollector*>(algo)->params;
  const Shard& shard = ctx->shard;
  const bool lastStep = end == shard.end;
  windowStart = lowerBy(end, reachBack(p));
  reads_.clear();
  {
    PROFILE_SCOPE("fetch");
    ctx->readCache->getReads(lowerBy(start, reachBack(p)), lastStep ? raiseBy(end, p.readahead) : end, 0, reads_);
  }
  PROFILE_SCOPE("calc");
  // The examined window lags the step by readahead, so that the reads just past it, which
  // decide whether a read shares its key with a neighbour, are already fetched. The windows of
  // the steps tile the shard: every read starting in it is examined exactly once.
  const uint32_t calcStart = std::max(lowerBy(start, p.readahead), shard.start);
  const uint32_t calcEnd = lastStep ? shard.end : lowerBy(end, p.readahead);
  calc(static_cast<int32_t>(calcStart), static_cast<int32_t>(calcEnd), reads_);
}

void LocusCollector::Engine::calc(int32_t start, int32_t end, const std::list<Read*>& reads) {
  auto* lc = static_cast<LocusCollector*>(algo);
  if (reads.empty()) return;
  if (!part_) {
    partPath = shardFileName(output);
    part_.reset(fopen(partPath.c_str(), "w"));
    if (!part_)
      throw std::runtime_error(algo->name + ": cannot open file " + runoutputs::finalName(partPath) + ", " +
                               errnoText());
  }
  writeScoreInfo(ctx, start, end, reads, lc->params, part_.get(), lc->fixmateMode());
}

Algo::Result* LocusCollector::Engine::end() {
  reads_.clear();
  auto* result = new Result;
  if (!part_) return result;  // no read, no part
  // Buffered records reach the disk only at the close, so a full disk often shows only there.
  FILE* f = part_.release();
  const bool writeFailed = ferror(f) != 0;
  const bool closeFailed = fclose(f) != 0;
  if (writeFailed || closeFailed) {
    const std::string message =
        algo->name + ": failed to write to file " + runoutputs::finalName(partPath) + ", " + errnoText();
    unlink(partPath.c_str());
    delete result;
    throw std::runtime_error(message);
  }
  result->partPath = partPath;
  return result;
}
