#include "driver/walker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <stdexcept>

#include "base/profile.h"
#include "base/sysutils.h"
#include "driver/driverconfig.h"
#include "driver/runfailure.h"
#include "driver/shardscheduler.h"
#include "driver/threadcoop.h"
#include "readdata/bamhandle.h"
#include "readdata/contig.h"
#include "readdata/fastareader.h"
#include "readdata/mergedheader.h"
#include "readdata/pieceledger.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/readtransform.h"

namespace {

constexpr int kUnmappedBatch = 100000;

// The first error of the run is told and stops every other thread at its next safe point;
// freeing and the exit wait until all have stopped (drivermain). A later error, or a thread
// giving up because of the first (RunStopped), adds nothing.
void stopRun(const std::exception& e, Sharder* scheduler, thread_coop* pool) {
  runfailure::record(e);
  scheduler->abort();
  if (pool) pool->stop();
}

}  // namespace

Walker::Walker(Sharder* scheduler, const std::vector<Contig>* contigs, const std::map<std::string, int>* contigMap,
               const DriverConfig* config, std::vector<Algo*> algos, thread_coop* pool, int index)
    : scheduler(scheduler), contigs(contigs), contigMap(contigMap), config(config), algos(std::move(algos)),
      pool(pool), index(index) {}

Walker::~Walker() { release(); }

void Walker::release() {
  for (size_t i = 0; i < engines_.size(); ++i) algos[i]->destroyEngine(engines_[i]);
  engines_.clear();
  cache_.reset();
  handles_.clear();
  if (reference_) BAMHandle::releaseReference(reference_.get());
  reference_.reset();
}

void Walker::operator()() {
  try {
    run();
  } catch (const RunStopped&) {
  } catch (const std::exception& e) {
    stopRun(e, scheduler, pool);
  }
}

void Walker::run() {
  std::unique_ptr<FastaReader>& reference = reference_;
  std::vector<std::unique_ptr<BAMHandle>>& handles = handles_;
  if (config->reference) reference = std::make_unique<FastaReader>(*config->reference);
  for (BAMHandle* input : config->inputs) {
    handles.push_back(input->clone());
    if (!handles.back()) throw std::runtime_error("Failed to clone input " + input->path);
    if (reference) handles.back()->setReference(reference.get());
  }
  if (!reference && handles.empty()) throw std::invalid_argument("No read input or reference file set");

  std::unique_ptr<ReadCache>& cache = cache_;
  if (!handles.empty()) {
    std::vector<BAMHandle*> raw;
    for (auto& h : handles) raw.push_back(h.get());
    cache = std::make_unique<ReadCache>(raw);
    // The run's own cache has reported on these tables; a walker's copy stays quiet.
    if (!config->qualCalTables.empty()) {
      cache->transform->assignTables(config->qualCalTables, config->qualCalIndelFlags, false);
    }
    if (cache->header.checkContigOrder(*contigs) < 0) throw std::invalid_argument("Failed to get ordered contigs");
  }

  AlgoContext& context = context_;
  context.mode = config->mode;
  context.intervals = config->intervalList.get();
  context.commandLine = config->commandLine;
  context.pool = pool;
  context.stepSize = config->stepSize;
  context.reference = reference.get();
  context.readCache = cache.get();

  std::vector<Algo::Engine*>& engines = engines_;
  for (Algo* algo : algos) engines.push_back(algo->createEngine(&context));
  bool skipEmpty = cache != nullptr;
  for (Algo::Engine* e : engines) skipEmpty = skipEmpty && e->skipsEmptySteps();

  static ProfileCounter* const advanceCounter = getProfileCounter("advance");
  static ProfileCounter* const noCoorCounter = getProfileCounter("exec_no_coor");
  uint64_t readsBefore = 0;
  while (scheduler->getNext(context.shard, index)) {
    if (pool) pool->checkStop();
    ProfileCounter shardCounter{0, 0, 0, 0};
    ProfileScope shardScope(&shardCounter);
    const Shard& shard = context.shard;
    const bool isNoCoor = strcmp(shard.contig, "NO_COOR") == 0;
    const double t0 = config->debugLevel ? wallSeconds() : 0;

    const Contig* contig = cache ? cache->setContig(shard.contig) : nullptr;
    if (!contig) {
      auto it = contigMap->find(shard.contig);
      if (it == contigMap->end()) throw std::runtime_error(std::string("Unknown contig ") + shard.contig);
      contig = &(*contigs)[it->second];
    }
    context.contig = contig;
    // Readers follow their pieces of the files through this shard (pieceledger).
    pieceledger::enter(shard.contig, shard.start, shard.end, isNoCoor || shard.end >= contig->length);

    uint32_t windowStart = shard.end, windowEnd = shard.start;
    for (Algo::Engine* e : engines) {
      e->begin();
      windowStart = std::min(windowStart, e->windowStart);
      windowEnd = std::max(windowEnd, e->windowEnd);
    }

    if (!isNoCoor) {
      uint32_t fetchStart = std::max(windowStart, contig->start);
      windowEnd = std::min(windowEnd, contig->length);
      const uint32_t step = config->stepSize;
      // The last step reads on to the window end: it is passed over only when that far holds
      // no read either.
      const uint64_t lastStep = shard.start + (uint64_t(shard.end - shard.start) - 1) / step * step;
      const uint32_t readEnd = std::max(windowEnd, shard.end);
      // Reads placed on the contig without a position belong to no step either: a run over the
      // whole genome reads them, as samtools reads the whole file, and the shard that begins the
      // contig hands them over first (the cache loads them with the contig's first window).
      if (cache && shard.start == 0 && !config->intervalList) {
        cache->advance(fetchStart, fetchStart + 1);
        std::list<Read*> unplaced;
        cache->getUnplacedReads(unplaced);
        if (!unplaced.empty()) {
          for (size_t i = 0; i < engines.size(); ++i) {
            const bool carried = engines[i]->processPastEnd(unplaced);
            (carried ? algos[i]->unplacedCarried : algos[i]->unplacedSkipped) += unplaced.size();
          }
        }
      }
      for (uint64_t p = shard.start; p < shard.end;) {
        if (pool) pool->checkStop();
        if (skipEmpty && fetchStart <= p) {
          // Whole steps whose reads, from the trailing window start on, are none pass to the
          // engines in one call.
          const uint32_t empty = cache->emptyUntil(fetchStart, readEnd);
          uint64_t skipEnd = p;
          if (empty >= readEnd) {
            skipEnd = shard.end;
          } else if (empty > p) {
            skipEnd = p + (std::min<uint64_t>(empty, lastStep) - p) / step * step;
          }
          if (skipEnd > p) {
            for (Algo::Engine* e : engines) e->skip(static_cast<uint32_t>(p), static_cast<uint32_t>(skipEnd));
            fetchStart = static_cast<uint32_t>(skipEnd);
            for (Algo::Engine* e : engines) fetchStart = std::min(fetchStart, e->windowStart);
            p = skipEnd;
            continue;
          }
        }
        const uint32_t stepEnd = static_cast<uint32_t>(std::min<uint64_t>(p + step, shard.end));
        const uint32_t limit = stepEnd != shard.end ? stepEnd : windowEnd;
        if (fetchStart < limit && cache) {
          // Timed only where it reads: a scope costs two clock reads of the kernel's.
          ProfileScope advanceScope(advanceCounter);
          cache->advance(fetchStart, limit);
        }
        fetchStart = stepEnd;
        for (Algo::Engine* e : engines) {
          e->process(static_cast<uint32_t>(p), stepEnd);
          fetchStart = std::min(fetchStart, e->windowStart);
        }
        p = stepEnd;
      }
      // Reads that start past the contig's end belong to no step; the shard that ends the
      // contig hands them over, so that none is lost without a word.
      if (cache && shard.end >= contig->length) {
        const uint32_t length = contig->length;
        cache->advance(std::min(fetchStart, length), std::numeric_limits<uint32_t>::max());
        std::list<Read*> past;
        cache->getReads(length, std::numeric_limits<uint32_t>::max(), 0, past);
        past.remove_if([length](const Read* r) { return r->pos < length; });  // hanging over
        if (!past.empty()) {
          for (size_t i = 0; i < engines.size(); ++i) {
            const bool carried = engines[i]->processPastEnd(past);
            (carried ? algos[i]->pastEndCarried : algos[i]->pastEndSkipped) += past.size();
          }
        }
      }
    } else if (cache) {
      ProfileScope noCoorScope(noCoorCounter);
      while (cache->fetchUnmapped(kUnmappedBatch) != 0) {
        if (pool) pool->checkStop();
        for (Algo::Engine* e : engines) e->processNoCoor();
      }
    }

    std::vector<Algo::Result*> results;
    for (Algo::Engine* e : engines) results.push_back(e->end());
    pieceledger::leave();
    shardScope.stop();
    const uint64_t loaded = cache ? cache->readsLoaded : 0;
    const long reads = static_cast<long>(loaded - readsBefore);

    if (config->debugLevel) {
      const double seconds = wallSeconds() - t0;
      const int mem = static_cast<int>(peakResidentBytes() >> 20);
      if (config->debugLevel <= 10) {
        fprintf(stderr, "%d: %s:%u-%u finished in %.3f s, %ld reads, mem = %dM\n", shard.shardNumber, shard.contig,
                shard.start, shard.end, seconds, reads, mem);
      } else {
        fprintf(stderr, "%d: %s:%u-%u finished in %.3f s, mem = %dM\n", shard.shardNumber, shard.contig, shard.start,
                shard.end, seconds, mem);
      }
    }

    const Shard finished = shard;
    scheduler->handOver(finished, std::move(results), static_cast<int64_t>(shardCounter.user),
                        static_cast<int64_t>(shardCounter.sys), progress != 0);
    if (pool) pool->runPending();
    readsBefore = loaded;
  }

  // Every shard this walker took has ended, and with it every job its engines posted.
  release();
}

void Merger::operator()() {
  try {
    std::vector<Sharder::MergeEntry> batch;
    while (scheduler->nextBatch(batch)) {
      for (Sharder::MergeEntry& entry : batch) {
        for (size_t j = 0; j < algos.size() && j < entry.results.size(); ++j) {
          if (entry.results[j]) algos[j]->mergeResult(entry.shard, entry.results[j]);
          entry.results[j] = nullptr;
        }
        scheduler->releaseMerged(entry.memory);
      }
    }
  } catch (const RunStopped&) {
  } catch (const std::exception& e) {
    stopRun(e, scheduler, pool);
  }
}
