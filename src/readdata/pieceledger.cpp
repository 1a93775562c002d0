#include "readdata/pieceledger.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "driver/threadcoop.h"

namespace pieceledger {

namespace {

std::mutex registryMutex;
std::vector<std::weak_ptr<PieceLedger>>& registry() {
  static std::vector<std::weak_ptr<PieceLedger>> ledgers;
  return ledgers;
}

std::atomic<uint64_t> generations{0};
thread_local Scope current;
// The trackers that began a piece in the calling thread's shard.
thread_local std::vector<PieceTracker*> openTrackers;

// Pieces in genome order: contigs in the file's numbering with the records without coordinates
// last, then by region.
auto orderOf(const Piece& p) { return std::make_tuple(static_cast<uint32_t>(p.contig), p.start, p.end, p.toContigEnd); }

// Where the records of a piece end: past its region, or past its contig.
Key limitOf(const Piece& p) {
  if (p.contig < 0) return kEndOfData;
  if (p.toContigEnd) return keyOf(p.contig + 1, std::numeric_limits<int32_t>::min());
  return keyOf(p.contig, p.end);
}

}  // namespace

PieceLedger::PieceLedger(indexcoverage::Indexed files, std::vector<std::string> contigs, int shift)
    : files_(std::move(files)), contigs_(std::move(contigs)), shift_(shift) {}

void PieceLedger::setStart(const Place& first) {
  std::lock_guard<std::mutex> lock(mutex_);
  start_ = first;
}

void PieceLedger::add(const Piece& piece) {
  std::lock_guard<std::mutex> lock(mutex_);
  pieces_.push_back(piece);
}

std::string PieceLedger::region(int32_t contig, uint32_t start, uint32_t end, bool toContigEnd) const {
  if (contig < 0) return "the reads without coordinates";
  const std::string name =
      size_t(contig) < contigs_.size() ? contigs_[contig] : "contig #" + std::to_string(contig);
  if (toContigEnd && start == 0) return name;
  return name + ":" + std::to_string(uint64_t(start) + 1) + "-" + std::to_string(end);
}

std::string PieceLedger::place(int64_t offset) const {
  if (offset == kEndOffset) return "the end of the data";
  if (shift_ == kBgzf) return indexcoverage::bgzfPlace(static_cast<uint64_t>(offset));
  return "byte " + std::to_string(offset >> shift_);
}

std::string PieceLedger::check() const {
  std::vector<Piece> pieces;
  Place start;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pieces = pieces_;
    start = start_;
  }
  // A piece begun idle whose reader never went to the file is no piece: its region was read by no
  // one, and the chain through it breaks.
  pieces.erase(std::remove_if(pieces.begin(), pieces.end(), [](const Piece& p) { return !p.asked && !p.read; }),
               pieces.end());
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return orderOf(a) < orderOf(b); });
  const int32_t lastContig = static_cast<int32_t>(contigs_.size()) - 1;
  auto refuse = [this](const std::string& cause) {
    return indexcoverage::refusal(files_, cause, indexcoverage::Failure::kLeadsPastRecords);
  };

  // What the piece before left for the next one: the region it ended and the edge it met there.
  bool chained = false;
  int32_t lastContigRead = -2;
  uint32_t lastEnd = 0;
  bool lastToContigEnd = false;
  Place reach, next;
  for (size_t i = 0; i < pieces.size();) {
    size_t groupEnd = i + 1;
    while (groupEnd < pieces.size() && orderOf(pieces[groupEnd]) == orderOf(pieces[i])) ++groupEnd;
    const Piece& p = pieces[i];

    bool adjoins = false;
    if (chained) {
      if (lastToContigEnd) {
        adjoins = p.start == 0 && (p.contig == lastContigRead + 1 || (p.contig < 0 && lastContigRead == lastContig));
      } else {
        adjoins = p.contig == lastContigRead && p.start == lastEnd;
      }
    } else if (lastContigRead == -2 && p.contig == 0 && p.start == 0 && start.met()) {
      // The first piece of the file's first contig meets the file's first record.
      adjoins = true;
      reach = next = start;
    }

    if (adjoins) {
      for (size_t k = i; k < groupEnd; ++k) {
        const Piece& m = pieces[k];
        const std::string where = region(m.contig, m.start, m.end, m.toContigEnd);
        if ((!m.read || m.lead == Piece::kNowhere) && reach.key < limitOf(m)) {
          return refuse("it leads to no record for " + where + ", where the file holds one (" + place(reach.offset) +
                        ")");
        }
        if (!m.read) continue;
        // Held first to where the index leads a read of the piece's start, which every reader of
        // the piece tells alike, whether it went there or read on into it; then to where this
        // reader's first read began.
        for (const int64_t at : {m.lead, m.seekCoversStart ? m.seek : int64_t(-1)}) {
          if (at >= 0 && at > reach.offset) {
            return refuse("it leads the reading of " + where + " to " + place(at) + ", past a record at " +
                          place(reach.offset) + " that reaches into it");
          }
        }
        // A reader that stopped before the region met nothing at or past its start: it says
        // nothing of the records there (had it read on, it would have met one, or the end).
        if (!m.first.met()) continue;
        if (m.first.offset != next.offset) {
          return refuse("the records of " + where + " begin at " + place(next.offset) +
                        ", but reading through it met the first at " + place(m.first.offset));
        }
      }
    }

    // The edge this region leaves: from its first piece that read to its end, else its first
    // piece that read; a region that read nothing passes on the edge it was given.
    const Piece* reader = nullptr;
    for (size_t k = i; k < groupEnd; ++k) {
      if (pieces[k].read && (!reader || (!reader->next.met() && pieces[k].next.met()))) reader = &pieces[k];
    }
    if (reader) {
      chained = reader->next.met();
      reach = reader->reach;
      next = reader->next;
    } else {
      chained = adjoins;
    }
    lastContigRead = p.contig;
    lastEnd = p.end;
    lastToContigEnd = p.toContigEnd;
    i = groupEnd;
  }
  return std::string();
}

std::shared_ptr<PieceLedger> open(indexcoverage::Indexed files, std::vector<std::string> contigs, int shift) {
  auto ledger = std::make_shared<PieceLedger>(std::move(files), std::move(contigs), shift);
  std::lock_guard<std::mutex> lock(registryMutex);
  auto& ledgers = registry();
  ledgers.erase(std::remove_if(ledgers.begin(), ledgers.end(), [](const auto& w) { return w.expired(); }),
                ledgers.end());
  ledgers.push_back(ledger);
  return ledger;
}

void checkAll() {
  std::vector<std::shared_ptr<PieceLedger>> held;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (const auto& w : registry()) {
      if (auto l = w.lock()) held.push_back(std::move(l));
    }
  }
  for (const auto& ledger : held) {
    const std::string why = ledger->check();
    if (!why.empty()) throw std::runtime_error(why);
  }
}

void enter(const char* contig, uint32_t start, uint32_t end, bool toContigEnd) {
  leave();
  current.contig = contig;
  current.start = start;
  current.end = end;
  current.toContigEnd = toContigEnd;
  current.generation = ++generations;
}

void leave() {
  // Each tracker is visited once: one that has begun a piece of another shard since (or ended
  // its piece elsewhere) is no longer this shard's to end, and waiting for finish() to take it
  // off the list would wait forever.
  // Both lists keep their room from shard to shard.
  thread_local std::vector<PieceTracker*> leaving;
  leaving.swap(openTrackers);
  for (PieceTracker* tracker : leaving) {
    if (tracker->generation() == current.generation) tracker->finish();
  }
  leaving.clear();
  current.contig = nullptr;
}

const Scope& scope() {
  static const Scope none;
  return thread_coop::inQueuedJob() ? none : current;
}

PieceTracker::~PieceTracker() { finish(); }

void PieceTracker::begin(int32_t contig) {
  finish();
  const Scope& s = scope();
  generation_ = s.generation;
  if (!ledger_ || !s.contig) return;
  piece_ = Piece();
  piece_.contig = contig;
  piece_.start = contig < 0 ? 0 : s.start;
  piece_.end = contig < 0 ? 0 : s.end;
  piece_.toContigEnd = contig < 0 || s.toContigEnd;
  seekSeen_ = false;
  if (contig < 0) {
    startKey_ = contigKey_ = kUnplaced;
    endKey_ = kEndOfData;
  } else {
    contigKey_ = keyOf(contig, std::numeric_limits<int32_t>::min());
    // A piece that begins its contig begins with the reads placed on it without a position.
    startKey_ = piece_.start == 0 ? contigKey_ : keyOf(contig, piece_.start);
    endKey_ = limitOf(piece_);
  }
  reachEnd_ = piece_.toContigEnd ? std::numeric_limits<int64_t>::max() : int64_t(piece_.end);
  watchKey_ = 0;
  watchEnd_ = -1;
  open_ = true;
  openTrackers.push_back(this);
}

void PieceTracker::finish() {
  if (!open_) return;
  open_ = false;
  auto it = std::find(openTrackers.begin(), openTrackers.end(), this);
  if (it != openTrackers.end()) openTrackers.erase(it);
  ledger_->add(piece_);
}

}  // namespace pieceledger
