/*
 * Takes in the records of one shard, pairs them by name, corrects their mate fields and passes
 * them on in coordinate order. begin() comes first; each addRead() looks for a waiting mate in
 * forMateMatching_, lets fixMates() update both records, puts the new one into buffer_ and on
 * every thousandth arrival writes what can no longer be preceded; flush() writes the rest. Memory
 * belongs to ownedRecords_, in order of arrival, or to deferred_ for written records whose mate is
 * still awaited. buffer_ and forMateMatching_ merely point at those records.
 */
#include "algo/readproc/realignermatefixer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "algo/readproc/realignerread.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"

namespace {

bool unmapped(const BamRecord* r) { return (r->flag & 0x4) != 0; }

// The end is exclusive. A record without a CIGAR counts as one base: position 99 gives 100.
uint32_t recordEnd(const BamRecord* r) {
  return r->nCigar ? bam_end_position(r, bam_cigar(r)) : static_cast<uint32_t>(r->pos) + 1;
}

// The 5' end: the last aligned base of a reverse read, the first of a forward one.
int64_t fivePrime(const BamRecord* r) {
  return (r->flag & 0x10) ? static_cast<int64_t>(recordEnd(r)) - 1 : static_cast<int64_t>(r->pos);
}

// A paired read whose mate may still arrive close by and change it.
inline bool waitsForMate(const BamRecord* r, int32_t maxInsert, int32_t reach) {
  // An unmapped mate skips the contig test only; the template length and the distance must still
  // fit. Flags 0x4 and 0x8 together mean neither read has an alignment to pass on.
  return (r->flag & 0x1) && (r->flag & 0xC) != 0xC && ((r->flag & 0x8) || r->mtid == r->tid) &&
         -maxInsert <= r->isize && r->isize <= maxInsert && !mateBeyondReach(r->tid, r->pos, r->mtid, r->mpos, reach);
}

void setMateCigar(BamRecord* r, const BamRecord* mate) {
  const std::string text = cigarToString(mate->nCigar, bam_cigar(mate));
  const uint8_t* mc = bam_aux_find(r, "MC");
  if (mc) {
    const char* old = bam_aux_to_string(mc);
    // An equal tag stays where it is; a differing one is deleted and appended anew, since its
    // length may change.
    if (old && text == old) return;
    bam_aux_delete(r, mc);
  }
  // The length counts the terminating zero byte: "100M" is stored as 5 bytes.
  bam_aux_append(r, "MC", 'Z', static_cast<int32_t>(text.size() + 1), reinterpret_cast<const uint8_t*>(text.c_str()));
}

void deleteMateCigar(BamRecord* r) { bam_aux_delete(r, bam_aux_find(r, "MC")); }

void logRecord(FILE* out, const char* what, const BamRecord* r) {
  fputs(what, out);
  printBamRecord(out, r, false);
  fputc('\n', out);
}

}  // namespace

// The keys are read from the live record, so changing the position of a buffered record would
// break the set's order.
bool RealignMateFixer::Order::operator()(const Item& a, const Item& b) const {
  return bam_record_compare_deep(a.record, b.record, 1, nullptr, nullptr, 0, 0) < 0;
}

RealignMateFixer::RealignMateFixer(Sink sink, int32_t maxInsertSize, int32_t maxMove, int32_t maxRecords,
                                   int32_t mateReach)
    : sink_(std::move(sink)),
      maxInsert_(maxInsertSize),
      maxMove_(maxMove),
      maxRecords_(maxRecords),
      mateReach_(mateReach) {}

RealignMateFixer::~RealignMateFixer() { clear(); }

// Each record is freed once: releaseWritten() takes it off ownedRecords_ before putting it into
// deferred_, so the two never share one.
void RealignMateFixer::clear() {
  buffer_.clear();
  forMateMatching_.clear();
  for (BamRecord* r : ownedRecords_) bam_record_free(r);
  ownedRecords_.clear();
  for (BamRecord* r : deferred_) bam_record_free(r);
  deferred_.clear();
}

void RealignMateFixer::begin(uint32_t windowStart, uint32_t ownedStart, uint32_t ownedEnd) {
  clear();
  lastEmitted_ = windowStart;
  added_ = 0;
  lastFlushed_ = -1;
  ownedStart_ = ownedStart;
  ownedEnd_ = ownedEnd;
}

// The sink only borrows the record, which stays allocated afterwards because a later mate may
// still need its position and CIGAR.
void RealignMateFixer::writeOut(const Item& item) {
  BamRecord* r = item.record;
  // A record that ends up outside the shard is the neighbour's to write, which realigns it alike.
  if (!owns(r->pos)) return;
  if (debug) logRecord(debug, "writeOut read:", r);
  bam_aux_remove_pg(r);
  sink_(r);
}

// Different records can compare equal, so the range of equals is searched for this very pointer.
// end() means the record has already left the buffer.
RealignMateFixer::Buffer::iterator RealignMateFixer::findInBuffer(const BamRecord* record) {
  auto range = buffer_.equal_range(Item{const_cast<BamRecord*>(record)});
  for (auto it = range.first; it != range.second; ++it)
    if (it->record == record) return it;
  return buffer_.end();
}

// For a deferred record the map entry is the last use, so it is freed here. The caller must be
// done with the mate, and `it` is invalid afterwards.
void RealignMateFixer::eraseMateEntry(std::unordered_map<std::string, Waiting>::iterator it) {
  auto d = deferred_.find(it->second.item.record);
  if (d != deferred_.end()) {
    bam_record_free(*d);
    deferred_.erase(d);
  }
  forMateMatching_.erase(it);
}

void RealignMateFixer::addRead(BamRecord* R, bool modified, bool mayFlush) {
  if (debug) {
    logRecord(debug, "addRead for read:", R);
    fprintf(debug, " isModified:%c canFlush:%c\n", modified ? 't' : 'f', mayFlush ? 't' : 'f');
  }
  // A position of -1 turns into 4294967295 here and so never counts as behind the output; owns()
  // later keeps such a record from being written.
  if (static_cast<uint32_t>(R->pos) < lastEmitted_) {
    // Records of the margin before the output point belong to the previous shard; one of this
    // shard can only get here through a fault, and dropping it would lose it silently.
    const bool owned = owns(R->pos);
    // The text is built before the record is freed because it reads the name from it.
    const std::string message = owned ? std::string("Realigner: internal error, read ") + bam_qname(R) +
                                            " at position " + std::to_string(R->pos + 1) +
                                            " arrived behind the written output"
                                      : std::string();
    bam_record_free(R);
    if (owned) throw std::runtime_error(message);
    return;
  }
  ownedRecords_.push_back(R);
  Item item{R};

  if (static_cast<int32_t>(buffer_.size()) >= maxRecords_ && mayFlush) {
    int32_t lastPos = -1;
    for (const Item& f : buffer_) {
      if (debug) logRecord(debug, "flush read:", f.record);
      writeOut(f);
      lastPos = f.record->pos;
    }
    if (lastPos != -1) {
      lastFlushed_ = lastPos;
      // Nothing may be added behind what the flush wrote.
      if (static_cast<uint32_t>(lastPos) > lastEmitted_) lastEmitted_ = static_cast<uint32_t>(lastPos);
    }
    buffer_.clear();
    // Unmoved reads need not wait on: their written position is the one their mates already carry.
    // Moved ones stay, so that a later mate still learns the new place. `next` is taken first
    // because erasing invalidates `it`.
    for (auto it = forMateMatching_.begin(); it != forMateMatching_.end();) {
      auto next = std::next(it);
      if (!it->second.modified) {
        if (debug) fprintf(debug, "forMateMatching.erase (B): %s\n", it->first.c_str());
        eraseMateEntry(it);
      }
      it = next;
    }
  }

  // Paired, and neither secondary (0x100) nor supplementary (0x800): flag 99 gives 1 and passes,
  // flag 2147 gives 0x801 and does not. Other alignments share the name and would be taken for the
  // mate.
  if ((R->flag & 0x901) == 1) {
    const std::string name = bam_qname(R);
    auto it = forMateMatching_.find(name);
    if (it == forMateMatching_.end()) {
      if (waitsForMate(R, maxInsert_, mateReach_)) {
        forMateMatching_.emplace(name, Waiting{item, modified});
        if (debug) fprintf(debug, "forMateMatching add (D): %s\n", name.c_str());
      }
    } else {
      Item mate = it->second.item;
      BamRecord* M = mate.record;
      if (debug) {
        logRecord(debug, "mate read:", M);
        fprintf(debug, " isModified:%c\n", it->second.modified ? 't' : 'f');
      }
      auto inBuffer = findInBuffer(M);
      const bool rUnmapped = unmapped(R), mUnmapped = unmapped(M);
      // Two unmapped reads have no alignment to exchange. An unmapped R whose mate has left the
      // buffer is also left alone: fixMates() would pull it back to M's position, possibly behind
      // the output point.
      bool fix = true;
      if (rUnmapped && mUnmapped) fix = false;
      else if (rUnmapped && inBuffer == buffer_.end()) fix = false;
      if (debug) fprintf(debug, "doNotFixMates:%c\n", fix ? 'f' : 't');
      if (fix) {
        // The mate's order keys change, so it leaves the ordered buffer and comes back.
        const bool requeue = inBuffer != buffer_.end();
        if (requeue) buffer_.erase(inBuffer);
        if (debug) fprintf(debug, "reQueueMate:%c\n", requeue && mUnmapped ? 't' : 'f');
        fixMates(mate, item);
        if (requeue) {
          buffer_.insert(mate);
          if (debug && mUnmapped) logRecord(debug, "insert mate to bamOutputBuff:", M);
        }
      }
      if (debug) fprintf(debug, "forMateMatching.erase (C): %s\n", name.c_str());
      eraseMateEntry(it);
    }
  }

  // Insertion waits until here because fixMates() may have changed R's position.
  buffer_.insert(item);
  if (debug) logRecord(debug, "insert read to bamOutputBuff:", R);

  if (++added_ % 1000 == 0) {
    // With a maxMove_ of 200, D is 400 and a front record at 1000 is held until R lies past 1400.
    // An R at 1401 may have started at 1201, and a later read starting there can move left to 1001
    // at most, still behind the front.
    const int64_t D = 2 * static_cast<int64_t>(maxMove_);
    while (!buffer_.empty()) {
      const Item F = *buffer_.begin();
      const BamRecord* f = F.record;
      // The front record also waits while R has not passed the mate's expected position by more
      // than D. One waiting record holds back all behind it, which keeps the output sorted.
      const bool mateMayCome = waitsForMate(f, maxInsert_, mateReach_) && static_cast<int64_t>(f->mpos) + D >= R->pos;
      if (mateMayCome || R->pos <= f->pos + D) {
        if (debug) logRecord(debug, "stop emit read:", f);
        break;
      }
      if (debug) logRecord(debug, "emit read:", f);
      writeOut(F);
      lastEmitted_ = static_cast<uint32_t>(f->pos);
      buffer_.erase(buffer_.begin());
    }
    releaseWritten();
  }
  if (debug) fputs("Done add Read\n", debug);
}

void RealignMateFixer::fixMates(Item& mate, Item& read) {
  BamRecord* M = mate.record;
  BamRecord* R = read.record;
  const bool mMapped = !unmapped(M), rMapped = !unmapped(R);
  if (mMapped && rMapped) {
    M->mpos = R->pos;
    R->mpos = M->pos;
    setMateCigar(M, R);
    setMateCigar(R, M);
  } else if (mMapped) {
    // An unmapped read takes the position of its mapped mate so that the two sort together. The
    // mapped one loses its MC tag, as its mate has no alignment to describe.
    R->pos = M->pos;
    R->bin = bam_reg2bin(static_cast<uint32_t>(R->pos), recordEnd(R));
    R->mpos = M->pos;
    M->mpos = M->pos;
    deleteMateCigar(M);
    setMateCigar(R, M);
  } else if (rMapped) {
    M->pos = R->pos;
    M->bin = bam_reg2bin(static_cast<uint32_t>(M->pos), recordEnd(M));
    M->mpos = R->pos;
    R->mpos = R->pos;
    deleteMateCigar(R);
    setMateCigar(M, R);
  } else {
    deleteMateCigar(M);
    deleteMateCigar(R);
  }
  if (mMapped && rMapped && M->tid == R->tid) {
    const int64_t m5 = fivePrime(M), r5 = fivePrime(R);
    // Both 5' ends are counted in: ends at 100 for M and 249 for R give M 150 and R -150; swapped,
    // M gets -150 and R 150.
    const int64_t t = m5 <= r5 ? r5 - m5 + 1 : r5 - m5 - 1;
    M->isize = static_cast<int32_t>(t);
    R->isize = static_cast<int32_t>(-t);
  } else {
    M->isize = 0;
    R->isize = 0;
  }
}

void RealignMateFixer::releaseWritten() {
  // The comparison is strict because records exactly at the output point may still be in the
  // buffer.
  while (!ownedRecords_.empty() && static_cast<uint32_t>(ownedRecords_.front()->pos) < lastEmitted_) {
    BamRecord* r = ownedRecords_.front();
    ownedRecords_.pop_front();
    // Secondary records never enter forMateMatching_, so they need no lookup.
    if (r->flag & 0x100) {
      bam_record_free(r);
      continue;
    }
    auto it = forMateMatching_.find(bam_qname(r));
    // The name alone does not suffice, as the entry may belong to another record of the same name.
    if (it != forMateMatching_.end() && it->second.item.record == r) deferred_.insert(r);
    else bam_record_free(r);
  }
}

// The records written here are freed only by the next begin() or the destructor.
void RealignMateFixer::flush() {
  if (debug) fputs("flush at shard end\n", debug);
  for (const Item& f : buffer_) {
    if (debug) logRecord(debug, "flush read:", f.record);
    writeOut(f);
  }
  buffer_.clear();
}
