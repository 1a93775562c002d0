/*
 * Runs a set of read-metric collectors over the input shard by shard and prints their merged
 * tables. Setup registers factories through addFactory and opens the output through takeOutput.
 * Each engine then builds collectors of its own from those factories, feeds them reads with the
 * matching reference bases, and gives them up as a Result for merging. Position i stands for the
 * same metric in factories, totals and an engine's collectors, and merging relies on that. Engines
 * keep a reference to the algorithm's factory list, so the algorithm must outlive them.
 */
#include "algo/metrics/readmetrics.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "base/optionparser.h"
#include "base/profile.h"
#include "readdata/fastareader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

// Formats into the stack buffer first, and again into an exactly sized string only when the text
// did not fit. A 600-character line gives n = 600 and takes the second pass; a formatting error
// (negative n) gives an empty string.
std::string metricLine(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The first vsnprintf used up the argument list, so it has to be started again.
  va_start(args, format);
  vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

int64_t fetchReferenceSlice(const AlgoContext& ctx, uint32_t start, uint32_t end, std::string& out) {
  // The comparison guards the unsigned subtraction: start 10 and end 4 would wrap to almost 2^32
  // bytes. Sizing comes before the early return so that callers get their zero bytes even when
  // nothing is fetched.
  out.assign(end > start ? end - start : 0, '\0');
  const char* contig = ctx.shard.contig;
  if (out.empty() || !ctx.reference || !contig || strcmp(contig, "NO_COOR") == 0) return 0;
  const int n = ctx.reference->fetch(contig, start, end, out.data());
  if (n < 0) {
    throw std::runtime_error(std::string("cannot fetch ref in contig ") + contig + " from " +
                             ctx.reference->getPath());
  }
  return n;
}

// ---- algorithm ----

ReadMetricsAlgo::ReadMetricsAlgo(AlgoContext* ctx, const char* name) : Algo(ctx, name) {
  modeMask = 1u << kModeTraversal;
}

void ReadMetricsAlgo::printHelp(const char* arguments, const OptionParser* parser) {
  Algo::printHelp(parser, "-i input.bam -r reference.fasta [driver_options]", arguments);
}

int ReadMetricsAlgo::nextOption(OptionParser& parser, int argc, char** argv) {
  int longIndex = 0;
  const int c = parser.getopt(argc, argv, &longIndex);
  if (c == -1) return -1;
  if (c != 0) throw std::invalid_argument(name + ": invalid option " + static_cast<char>(c));
  return longIndex;
}

void ReadMetricsAlgo::checkArguments(int argc, char** argv, int first) const {
  const int remaining = argc - first;
  if (remaining < 1) throw std::invalid_argument(name + ": missing output file");
  if (remaining > 1) throw extraArgument(argv + first);
  if (!ctx->reference) {
    throw std::invalid_argument(name + (ctx->readCache ? ": missing reference" : ": missing reference and bam input"));
  }
  if (!ctx->readCache) throw std::invalid_argument(name + ": missing bam input");
  // The metrics are of the whole input: a run of a part of it (--shard) is refused here.
  const std::string unsupported = unsupportedMode();
  if (!unsupported.empty()) throw std::invalid_argument(unsupported);
}

void ReadMetricsAlgo::takeOutput(int argc, char** argv, int first) {
  // The checks throw before the output is opened, so a refused command line does not touch the
  // file.
  checkArguments(argc, argv, first);
  output = addTextOutput(argv[first]);
  file_ = output.openAtSetUp();
}

void ReadMetricsAlgo::addFactory(std::unique_ptr<ReadMetricsFactory> factory) {
  // The total is created first because the next line moves the factory away and leaves the
  // parameter null.
  totals.push_back(factory->create());
  factories.push_back(std::move(factory));
}

Algo::Engine* ReadMetricsAlgo::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }

void ReadMetricsAlgo::mergeResult(const Shard&, Algo::Result* result) { mergeMetrics(static_cast<Result*>(result)); }

void ReadMetricsAlgo::mergeMetrics(Result* result) {
  // Takes ownership at once, so the shard's result is freed even when a merge throws.
  std::unique_ptr<Result> owned(result);
  for (size_t i = 0; i < totals.size() && i < result->collectors.size(); ++i) totals[i]->merge(*result->collectors[i]);
}

void ReadMetricsAlgo::writeTables(const std::vector<std::unique_ptr<ReadMetrics>>& collectors, File& out,
                                  const runoutputs::Output& output) {
  if (!out) return;
  std::vector<std::string> titles;
  std::vector<std::vector<std::string>> lines;
  for (const auto& c : collectors) {
    c->finalize();
    const size_t nType = static_cast<size_t>(c->numTypes());
    titles.clear();
    lines.clear();
    c->getTitles(titles);
    // The loop below indexes titles and lines up to nType, so a wrong count has to stop here,
    // before this collector's sections are written.
    if (titles.size() != nType) throw std::runtime_error("titles.size() != nType");
    c->getTextOutput(lines);
    if (lines.size() != nType) throw std::runtime_error("lines.size() != nType");
    for (size_t t = 0; t < nType; ++t) {
      fprintf(out.get(), "%s\n", titles[t].c_str());
      for (const std::string& line : lines[t]) fprintf(out.get(), "%s\n", line.c_str());
      fputc('\n', out.get());
    }
  }
  output.close(out);
}

void ReadMetricsAlgo::finalize() { writeTables(totals, file_, output); }

// ---- engine ----

ReadMetricsAlgo::Engine::Engine(AlgoContext* ctx, ReadMetricsAlgo* algo)
    : Algo::Engine(ctx, algo), factories_(algo->factories) {}

void ReadMetricsAlgo::Engine::begin() {
  if (ctx->mode == kModeHelp) return;
  Algo::Engine::begin();
  collectors_.clear();
  for (const auto& f : factories_) collectors_.push_back(f->create());
}

void ReadMetricsAlgo::Engine::process(uint32_t start, uint32_t end) {
  windowStart = end;
  reads_.clear();
  {
    PROFILE_SCOPE("fetch");
    ctx->readCache->getReads(start, end, 0, reads_);
  }
  PROFILE_SCOPE("metrics");
  mates_.clear();
  // Pairing works on a copy, so reads_ still lists every fetched read afterwards.
  unpaired_ = reads_;
  pairs_.clear();
  Read::extractOverlappingPairs(unpaired_, pairs_);
  for (auto it = pairs_.begin(); it != pairs_.end(); std::advance(it, 2)) {
    Read* a = *it;
    Read* b = *std::next(it);
    mates_[a] = static_cast<const BAMRead*>(b);
    mates_[b] = static_cast<const BAMRead*>(a);
  }

  // Reads are dropped only after pairing. With keepFrom 1000 and overlapping mates at 950 and
  // 1010, the read at 950 is not counted here, but the read at 1010 still finds it in mates_.
  const uint32_t keepFrom = ownedStart(start);
  uint32_t sliceEnd = 0;
  for (auto it = reads_.begin(); it != reads_.end();) {
    if ((*it)->pos < keepFrom) {
      it = reads_.erase(it);
    } else {
      sliceEnd = std::max(sliceEnd, static_cast<uint32_t>((*it)->end));
      ++it;
    }
  }
  processReads(reads_, keepFrom, end, sliceEnd);
  mates_.clear();
}

void ReadMetricsAlgo::Engine::processNoCoor() {
  reads_.clear();
  mates_.clear();
  ctx->readCache->getAllReads(0, reads_);
  // The one-base range keeps sliceEnd above sliceStart; an empty range would make processReads
  // return before the collectors see the reads.
  processReads(reads_, 0, 1, 1);
}

bool ReadMetricsAlgo::Engine::processPastEnd(const std::list<Read*>& reads) {
  // A read without a position holds position -1, which no read past the contig's end reaches.
  for (const Read* r : reads) {
    if (r->pos != static_cast<Locus>(-1)) return false;
  }
  mates_.clear();
  processReads(reads, 0, 1, 1);
  return true;
}

void ReadMetricsAlgo::Engine::processReads(const std::list<Read*>& reads, uint32_t sliceStart, uint32_t,
                                           uint32_t sliceEnd) {
  if (reads.empty() || sliceEnd <= sliceStart) return;
  // A CIGAR may run past the contig's end, by as much as a deletion of 2^28 bases: the slice
  // stops at the end, past which every position reads as no base, so that no read costs more
  // reference than its contig has.
  if (ctx->contig && strcmp(ctx->shard.contig, "NO_COOR") != 0) {
    // The outer max keeps the range from turning backwards: on a contig of 1000 bases, a slice
    // from 1200 to 1300 becomes 1200 to 1200, and the collectors get an empty reference.
    sliceEnd = std::max(sliceStart, std::min(sliceEnd, ctx->contig->length));
  }
  fetchReferenceSlice(*ctx, sliceStart, sliceEnd, ref_);
  // The view must be taken after the fetch, which may move the buffer of ref_, and holds only
  // until the next fetch.
  const std::string_view ref(ref_);
  for (const Read* r : reads) {
    const auto& read = static_cast<const BAMRead&>(*r);
    auto m = mates_.find(r);
    const BAMRead* mate = m == mates_.end() ? nullptr : m->second;
    for (auto& c : collectors_) c->handleReadWithContext(read, mate, ref, sliceStart);
  }
}

Algo::Result* ReadMetricsAlgo::Engine::end() {
  auto* result = new Result;
  result->collectors = std::move(collectors_);
  collectors_.clear();
  return result;
}
