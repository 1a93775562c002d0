#include "algo/readproc/dedupengine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/profile.h"
#include "readdata/bamrecord.h"
#include "readdata/intervallist.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/readwriter.h"
#include "readdata/vcfcache.h"

namespace {

// Keys held once, so that counting a read finds its counter without building a string.
const std::string kDuped = "duped";
const std::string kDupedPaired = "duped_paired";
const std::string kDupedUnpaired = "duped_unpaired";
const std::string kDupedChimericPaired = "duped_chimeric_paired";
const std::string kUnmapped = "unmapped";

uint32_t minusOrZero(uint32_t a, int32_t b) {
  return static_cast<int64_t>(a) - b > 0 ? static_cast<uint32_t>(static_cast<int64_t>(a) - b) : 0;
}

}  // namespace

Dedup::Engine::Engine(AlgoContext* ctx, Dedup* algo)
    : ReadWriter::Engine(ctx, algo),
      dedup_(algo),
      counters_(algo->libraryNames.size()),
      optical_(algo->libraryNames.size()) {
  for (const auto& master : algo->scoreReaders) scoreReaders_.push_back(std::make_unique<VCFCache>(*master));
}

Dedup::Engine::~Engine() { free(record_.data); }

void Dedup::Engine::begin() {
  ReadWriter::Engine::begin();
  const Shard& shard = ctx->shard;
  windowStart = fetchStart(shard.start);
  windowEnd = shard.end + static_cast<uint32_t>(dedup_->params.readahead);
  for (auto& c : counters_) c.clear();
  for (Histogram& h : optical_) h.reset();
  for (auto& reader : scoreReaders_) reader->setContig(shard.contig);
}

uint32_t Dedup::Engine::fetchStart(uint32_t start) const {
  const LocusStatParams& p = dedup_->params;
  const uint32_t shardStart = ctx->shard.start;
  return minusOrZero(start - shardStart <= static_cast<uint32_t>(p.readahead) ? shardStart : start, p.readbehind);
}

void Dedup::Engine::process(uint32_t start, uint32_t end) {
  const LocusStatParams& p = dedup_->params;
  const Shard& shard = ctx->shard;
  const bool lastStep = end == shard.end;
  windowStart = fetchStart(end);
  // The examined region trails the step by readahead. A step that ends within readahead of the
  // shard's start has none yet, and owns no read: else the reads that began before a region and
  // reach into it, which its first examined stretch owns, would be written by every such step.
  const uint32_t calcStart = std::max(minusOrZero(start, p.readahead), shard.start);
  const uint32_t calcEnd = lastStep ? end : minusOrZero(end, p.readahead);
  if (calcEnd <= calcStart) return;

  reads_.clear();
  const uint32_t from = fetchStart(start);
  const uint32_t fetchEnd = lastStep ? end + static_cast<uint32_t>(p.readahead) : end;
  {
    PROFILE_SCOPE("fetch");
    ctx->readCache->getReads(from, fetchEnd, 0, reads_);
  }
  if (!reads_.empty()) {
    // Reads that began before the fetch range still need their mates' records.
    const uint32_t recordsFrom = std::min<uint32_t>(from, reads_.front()->pos);
    {
      PROFILE_SCOPE("vcfadvance");
      for (auto& reader : scoreReaders_) reader->advance(recordsFrom, fetchEnd);
    }
    records_.clear();
    sources_.clear();
    for (size_t i = 0; i < scoreReaders_.size(); ++i) {
      scoreReaders_[i]->getRecords(recordsFrom, fetchEnd, records_);
      sources_.push_back({records_.size(), dedup_->scorePaths[i].c_str()});
    }
    mates_.load(records_, sources_);
  }
  PROFILE_SCOPE("calc");
  calc(calcStart, calcEnd, reads_);
}

void Dedup::Engine::skip(uint32_t /*start*/, uint32_t end) { windowStart = fetchStart(end); }

void Dedup::Engine::calc(uint32_t start, uint32_t end, const std::list<Read*>& reads) {
  if (dedup_->fun == kFunFixmate) fixMates(start, end, reads);
  else markDuplicates(start, end, reads);
}

int32_t Dedup::Engine::lowerBound(uint32_t start) const { return static_cast<int32_t>(ownedStart(start)); }

LibraryCounters& Dedup::Engine::countersOf(const Read& read) {
  const size_t library = static_cast<size_t>(readLibrary(read, dedup_->readGroupLibrary));
  if (library >= counters_.size()) counters_.resize(library + 1);
  return counters_[library];
}

void Dedup::Engine::markDuplicates(uint32_t start, uint32_t end, const std::list<Read*>& reads) {
  const Dedup& d = *dedup_;
  duplicates_.clear();
  const int32_t lower = lowerBound(start);
  const int32_t s = static_cast<int32_t>(start), e = static_cast<int32_t>(end);
  MateFixMap* fixes = nullptr;
  if (d.fixmate) {
    fixes_.clear();
    fixes = &fixes_;
  }
  markDup(d.params, ctx, mates_, lower, s, e, reads, duplicates_, d.readGroupLibrary, counters_, d.pixelDistance,
          optical_, fixes);

  PROFILE_SCOPE("write");
  for (const Read* read : reads) {
    if (!isOwnedRead(*read, lower, s, e)) continue;
    LibraryCounters& counters = countersOf(*read);
    const bool duplicate = duplicates_.count(read) != 0;
    // The flag is only ever set, so a read that came in flagged leaves flagged; the metrics
    // count the duplicates that the output holds among the reads that marking examines
    // (primary and mapped), whoever flagged them.
    const bool flaggedIn = (read->flag & 0x400) != 0;
    if (flaggedIn) ++counters[kFlaggedInCounter];
    if (duplicate || (flaggedIn && !(read->flag & 0x904))) {
      ++counters[kDuped];
      ++counters[(read->flag & 0x9) != 0x1 ? kDupedUnpaired : kDupedPaired];
      if (read->tid != read->mtid && read->tid >= 0 && read->mtid >= 0) ++counters[kDupedChimericPaired];
    }
    if (duplicate && d.rmdup) continue;
    read->writeTo(&record_);
    if (fixes) applyMateFix(fixes_, read, &record_, counters, d.fixisize);
    // The flag is only ever set: a read marked in the input stays marked.
    if (duplicate) record_.flag |= 0x400;
    flush(&record_);
  }
}

void Dedup::Engine::fixMates(uint32_t start, uint32_t end, const std::list<Read*>& reads) {
  const Dedup& d = *dedup_;
  fixes_.clear();
  const int32_t lower = lowerBound(start);
  const int32_t s = static_cast<int32_t>(start), e = static_cast<int32_t>(end);
  fixMate(d.params, ctx, mates_, lower, s, e, reads, fixes_);

  PROFILE_SCOPE("write");
  for (const Read* read : reads) {
    if (!isOwnedRead(*read, lower, s, e)) continue;
    read->writeTo(&record_);
    applyMateFix(fixes_, read, &record_, countersOf(*read), d.fixisize);
    flush(&record_);
  }
}

void Dedup::Engine::processNoCoor() {
  {
    PROFILE_SCOPE("fetch");
    reads_.clear();
    ctx->readCache->getAllReads(0, reads_);
  }
  PROFILE_SCOPE("write");
  for (const Read* read : reads_) {
    ++countersOf(*read)[kUnmapped];
    read->writeTo(&record_);
    flush(&record_);
  }
}

Algo::Result* Dedup::Engine::end() {
  auto* result = new Dedup::Result;
  closePart(result);
  result->counters = counters_;
  result->optical = optical_;
  return result;
}
