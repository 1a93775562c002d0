#include "readdata/readcache.h"

#include <algorithm>
#include <limits>

#include "readdata/bamrecord.h"
#include "readdata/pieceledger.h"
#include "readdata/read.h"
#include "readdata/readtransform.h"

namespace {

// Loads run at least this far ahead, so that the walker's small steps are served from memory
// and a cursor continues from its saved file position instead of asking the index again.
constexpr uint32_t kLoadAhead = 4096;

// Cursor coordinates are int32; contig lengths of BAM fit, larger window ends mean "to the end".
int32_t cursorCoord(uint32_t value) {
  return static_cast<int32_t>(std::min<uint32_t>(value, std::numeric_limits<int32_t>::max()));
}

}  // namespace

ReadCache::ReadCache(const std::vector<BAMHandle*>& inputs) : header(inputs) {
  const auto& factories = fetchStateFactories();
  states_.reserve(header.inputs.size());
  for (BAMHandle* input : header.inputs) {
    auto f = factories.find(input->type);
    if (f == factories.end()) {
      states_.emplace_back();
    } else {
      states_.emplace_back(f->second(input));
    }
  }
  heap_.reserve(states_.size());
  transform = std::make_unique<QualTransform>(&header);
}

ReadCache::~ReadCache() { clear(); }

void ReadCache::clear() {
  for (Read* r : reads_) delete r;
  reads_.clear();
  for (Read* r : unplaced_) delete r;
  unplaced_.clear();
  windowStart_ = 0;
  loadedEnd_ = 0;
}

const Contig* ReadCache::setContig(const char* name) {
  int32_t index = -1;
  if (name) {
    auto it = header.contigIndex.find(name);
    if (it != header.contigIndex.end()) index = it->second;
  }
  if (index < 0 || size_t(index) >= header.contigs.size()) {
    contig_ = -1;
    clear();
    return nullptr;
  }
  if (index != contig_) {
    clear();
    contig_ = index;
  }
  return &header.contigs[index];
}

void ReadCache::advance(Locus start, Locus end) {
  if (windowStart_ > start) clear();  // going back: nothing loaded is trusted
  windowStart_ = std::max(windowStart_, start);
  const pieceledger::Scope& shard = pieceledger::scope();
  const bool newShard = shard.contig && shard.generation != shardGeneration_;
  if (newShard) shardGeneration_ = shard.generation;
  if (loadedEnd_ < end) {
    uint64_t ahead = uint64_t(loadedEnd_) + kLoadAhead;
    // Not ahead past the shard: what lies beyond it is the next shard's, which another walker
    // may read, or no shard's (past an interval), where every read decoded would be dropped.
    if (shard.contig && !shard.toContigEnd) ahead = std::min<uint64_t>(ahead, shard.end);
    uint32_t newEnd = static_cast<uint32_t>(
        std::min<uint64_t>(std::max<uint64_t>(ahead, end), std::numeric_limits<uint32_t>::max()));
    load(std::max(windowStart_, loadedEnd_), newEnd, loadedEnd_);
    loadedEnd_ = newEnd;
  } else if (newShard) {
    // The window kept from the shard before already holds what this shard needs first. The
    // inputs still begin their pieces of this shard here, each reading from the shard's start
    // up to what is loaded (which it does not deliver again), and read on from there later, so
    // that every shard's piece of a file is followed.
    load(std::min(shard.start, loadedEnd_), loadedEnd_, loadedEnd_);
  }
}

uint32_t ReadCache::emptyUntil(uint32_t from, uint32_t limit) {
  // Reads evicted already ended at or before the window start: below it nothing is known.
  if (contig_ < 0 || from >= limit || from < windowStart_) return from;
  // What the walker's next advance would do: the window starts at `from`, and every read
  // overlapping it is loaded.
  advance(from, from + 1);
  // Reads the last getReads() has not yet evicted are few; one that reaches `from` ends the look.
  for (const Read* r : reads_) {
    if (r->placedEnd() > from) return from;
  }
  uint32_t ahead = kLoadAhead;
  while (loadedEnd_ < limit) {
    const size_t before = reads_.size();
    const uint32_t newEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(loadedEnd_) + ahead, limit));
    load(loadedEnd_, newEnd, loadedEnd_);
    loadedEnd_ = newEnd;
    if (reads_.size() != before) {
      // Every read loaded now starts at or after the old loaded end; the first starts first.
      return std::min<uint32_t>(limit, std::max<uint32_t>(from, reads_[before]->pos));
    }
    ahead = ahead < (1u << 30) ? ahead * 2 : ahead;
  }
  return limit;
}

void ReadCache::load(uint32_t from, uint32_t to, uint32_t minStart) {
  if (contig_ < 0 || states_.empty()) return;
  heap_.clear();
  for (size_t i = 0; i < states_.size(); ++i) {
    BAMHandle::FetchState* state = states_[i].get();
    int32_t tid = header.inputTids[i][contig_];
    if (!state || tid < 0) continue;
    state->fetch(tid, cursorCoord(from), cursorCoord(to), cursorCoord(minStart));
    if (state->record) heap_.push_back(Head{state, static_cast<int>(i)});
  }
  mergeHeads(std::numeric_limits<int64_t>::max(), true);
}

int64_t ReadCache::mergeHeads(int64_t maxReads, bool mapped) {
  int64_t added = 0;
  if (heap_.size() == 1) {
    // One input: its file order is the merged order.
    Head head = heap_.front();
    heap_.clear();
    while (added < maxReads && head.state->record) {
      addRead(head.state->record, head.input, mapped);
      ++added;
      head.state->advance();
    }
    return added;
  }
  // A max-heap whose top is the record that comes first; ties go to the lower input.
  auto later = [](const Head& a, const Head& b) {
    int c = bam_record_compare(a.state->record, b.state->record, 1, 0);
    return c != 0 ? c > 0 : a.input > b.input;
  };
  std::make_heap(heap_.begin(), heap_.end(), later);
  while (added < maxReads && !heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    Head& head = heap_.back();
    addRead(head.state->record, head.input, mapped);
    ++added;
    head.state->advance();
    if (head.state->record) {
      std::push_heap(heap_.begin(), heap_.end(), later);
    } else {
      heap_.pop_back();
    }
  }
  heap_.clear();
  return added;
}

void ReadCache::addRead(const BamRecord* record, int input, bool mapped) {
  ReadGroupInfo* rg = header.getReadGroup(record, input);
  // A read without qualities is not recalibrated, so it gets no insertion and deletion tags.
  const bool hasQuals = record->seqLen > 0 && bam_quals(record)[0] != 0xFF;
  std::unique_ptr<BAMRead> read(
      new BAMRead(record, rg, hasQuals && transform->needsIndelTags(rg) != 0));
  if (mapped) {
    // The mate's reference moves to the merged numbering; a mate whose contig the merged list
    // lacks is reported as unmapped rather than pointing at some other contig.
    if (read->tid == read->mtid) {
      read->mtid = contig_;
    } else if (read->mtid >= 0) {
      const std::vector<const char*>& names = header.inputContigNames[input];
      int32_t mate = -1;
      if (size_t(read->mtid) < names.size() && names[read->mtid]) {
        auto it = header.contigIndex.find(names[read->mtid]);
        if (it != header.contigIndex.end()) mate = it->second;
      }
      if (mate < 0) read->flag |= 0x8;
      read->mtid = mate;
    } else if (read->mtid != -1) {
      read->mtid = -1;
      read->flag |= 0x8;
    }
    read->tid = contig_;
  }
  Read* added = transform->apply(read.get());
  read.release();
  if (mapped && record->pos < 0) {
    unplaced_.push_back(added);
  } else {
    reads_.push_back(added);
  }
  ++readsLoaded;
}

size_t ReadCache::getReads(Locus start, Locus end, int mask, std::list<Read*>& out) {
  if (windowStart_ >= end || loadedEnd_ <= start) return 0;
  size_t walked = 0, evicted = 0;
  const size_t n = reads_.size();
  for (; walked < n; ++walked) {
    Read* r = reads_[walked];
    uint64_t e = r->placedEnd();
    if (e <= windowStart_) {
      delete r;
      reads_[walked] = nullptr;
      ++evicted;
      continue;
    }
    if (r->pos >= end) break;  // later reads start later
    if (e > start && !r->excludedBy(mask)) out.push_back(r);
  }
  if (evicted) {
    // Close the gaps by moving the survivors of the walked part back, order kept, then drop
    // the emptied front.
    size_t w = walked;
    for (size_t k = walked; k-- > 0;) {
      if (reads_[k]) reads_[--w] = reads_[k];
    }
    reads_.erase(reads_.begin(), reads_.begin() + evicted);
  }
  return out.size();
}

void ReadCache::getAllReads(int mask, std::list<Read*>& out) {
  for (Read* r : reads_) {
    if (!r->excludedBy(mask)) out.push_back(r);
  }
}

void ReadCache::getUnplacedReads(std::list<Read*>& out) const { out.insert(out.end(), unplaced_.begin(), unplaced_.end()); }

int ReadCache::fetchUnmapped(int maxReads) {
  // The window's reads are gone, so nothing of the contig counts as loaded any more: a later
  // advance() on the same contig must load again rather than serve an empty window.
  clear();
  heap_.clear();
  for (size_t i = 0; i < states_.size(); ++i) {
    BAMHandle::FetchState* state = states_[i].get();
    if (!state) continue;
    // The first call moves the cursor to the reads without coordinates; later calls keep the
    // record it holds, the next one not yet delivered.
    state->fetch(-1, 0, 0, 0);
    if (state->record) heap_.push_back(Head{state, static_cast<int>(i)});
  }
  if (maxReads < 1) {
    heap_.clear();
    return 0;
  }
  return static_cast<int>(mergeHeads(maxReads, false));
}

uint64_t ReadCache::readCount() const {
  uint64_t total = 0;
  for (BAMHandle* input : header.inputs) total += static_cast<uint64_t>(input->readCount());
  return total;
}
