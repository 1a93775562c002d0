// Whether the pieces of a sharded read of one file met. A run cuts its work into shards, and each
// shard's reader moves to its stretch of a file through the file's index; but the index is believed
// only to cut the work, never to say what is read. An index that forgets or misplaces data (a bin
// renumbered, a .crai line lost) would otherwise make a whole-file run quietly shorter.
//
// So each reader follows its piece (PieceTracker) and notes what it met at the piece's edges: the
// first record at or past the piece's start, the first record that reaches past its end, and the
// first record at or past its end. Once every piece has run, the file's ledger (PieceLedger) walks
// the pieces in genome order and requires of every two that adjoin:
//   - the second piece's reader, having moved through the index, began reading at or before the
//     first record that the piece before met reaching into it (so it read every record it needs
//     from there on, as it reads on in file order);
//   - the first record it met at or past its start is the record at which the piece before met its
//     end (so every record that starts in it was read by it);
//   - a piece for which the index listed nothing holds nothing the piece before met reaching into it;
//   - where a reader told where the index leads a read of the piece from its start (whether it went
//     there or read on from the piece before), that place is at or before that first record, and
//     the index lists something for the piece when the piece holds it.
// The first piece of a file meets the file's first record, and a read that covers the file's last
// contig ends at the records without coordinates or at the end of the data. A reader that stopped
// before its piece's region (it met no record at or past the piece's start) says nothing of the
// records there, and the next piece starts a new chain. A piece that does not
// adjoin the one before (a region of --interval after a gap) starts a new chain: there the index,
// checked whole when it was loaded, is what there is.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/indexcoverage.h"

namespace pieceledger {

// Where a record sorts: its contig (the file's own numbering) above its position, both so that
// unsigned comparison gives genome order; records without coordinates after every placed one, and
// the end of the data after everything.
using Key = uint64_t;
constexpr Key kUnplaced = ~Key(0) << 32;
constexpr Key kEndOfData = ~Key(0);
inline Key keyOf(int32_t contig, int64_t pos) {
  if (contig < 0) return kUnplaced;
  return Key(static_cast<uint32_t>(contig)) << 32 | (static_cast<uint32_t>(static_cast<int32_t>(pos)) ^ 0x80000000u);
}

// A place met in the data: where a record lies in file order, as any number that grows along the
// file (a BGZF virtual offset; a container offset above a record number; a plain byte offset), and
// the record's key.
constexpr int64_t kEndOffset = INT64_MAX;  // the end of the data
struct Place {
  int64_t offset = -1;  // -1: not met
  Key key = kEndOfData;
  bool met() const { return offset >= 0; }
};

// What one piece's reader met.
struct Piece {
  int32_t contig = 0;               // the file's own numbering; -1 for the records without coordinates
  uint32_t start = 0, end = 0;      // the region whose records start in it, 0-based, half-open
  bool toContigEnd = false;         // it ends where its contig ends: the next piece may begin the next contig
  bool read = false;                // its reader read the file (false when the index listed nothing for it)
  bool asked = true;                // its reader went to the file or its index for it; a piece begun idle
                                    // (beginIdle) that never did is no piece
  int64_t seek = -1;                // where its first read began after moving through the index; -1: it read
                                    // on from where the reader stood
  bool seekCoversStart = false;     // that first read asked for every record reaching `start`
  // Where the index leads a read of the records reaching `start` (and later ones of the piece), asked
  // whether or not the reader then went there; kNowhere when it lists none, kUntold when not asked.
  static constexpr int64_t kNowhere = -1, kUntold = -2;
  int64_t lead = kUntold;
  Place first;                      // the first record read at or past (contig, start); at start 0, the first
                                    // of the contig (reads placed on it without a position sort first)
  Place reach;                      // the first record read that reaches past `end`, or lies past it
  Place next;                       // the first record read at or past (contig, end); past the contig when
                                    // toContigEnd
};

// The pieces of one file's read in one run, and their check. Readers of every thread add to it.
class PieceLedger {
 public:
  // `files` names the data, its index and the fix; `contigs` are the file's contig names in its own
  // numbering; places are told in messages as BGZF places when `shift` is kBgzf (virtual offsets),
  // else as byte offsets, `offset >> shift`.
  static constexpr int kBgzf = 16;
  PieceLedger(indexcoverage::Indexed files, std::vector<std::string> contigs, int shift);

  // The file's first record (or the end of the data when it holds none), where a read of the first
  // contig from its start must begin. Without it a first piece is not checked against the file.
  void setStart(const Place& first);

  void add(const Piece& piece);

  // The refusal (naming the index, the data, where they part and the fix), or "" when every two
  // pieces that adjoin met. Pieces of one region read twice (two readers of the file in one shard)
  // are each checked against the piece before.
  std::string check() const;

  const indexcoverage::Indexed& files() const { return files_; }

 private:
  std::string region(int32_t contig, uint32_t start, uint32_t end, bool toContigEnd) const;
  std::string place(int64_t offset) const;

  indexcoverage::Indexed files_;
  std::vector<std::string> contigs_;
  int shift_;
  Place start_;
  mutable std::mutex mutex_;
  std::vector<Piece> pieces_;
};

// A new ledger for `files`, kept where checkAll() finds it for as long as a reader holds it.
std::shared_ptr<PieceLedger> open(indexcoverage::Indexed files, std::vector<std::string> contigs, int shift);

// Checks every ledger still held, once every piece of the run has ended; std::runtime_error with
// the first refusal. The ledgers are then forgotten, so a later pass starts afresh.
void checkAll();

// The region of the shard that the calling thread works on, told by the walker; readers learn
// from it where their pieces begin and end. A pool job has none, whichever thread runs it: a
// walker that helps while it waits runs jobs of other walkers' shards, whose readers began their
// pieces on their own walker's thread, and must not move them into its own shard.
struct Scope {
  const char* contig = nullptr;  // the run's contig name; null outside a shard
  uint32_t start = 0, end = 0;
  bool toContigEnd = false;
  uint64_t generation = 0;  // grows with every shard the thread enters
};

class PieceTracker;

// The walker's side: enter() as a shard begins, leave() once its engines have ended it; leave()
// ends the piece of every tracker that began one in the shard and holds it still, into its ledger.
void enter(const char* contig, uint32_t start, uint32_t end, bool toContigEnd);
void leave();
const Scope& scope();

// Follows one reader of a file through its pieces. The reader calls begin() when it first reads
// in a new shard (scope().generation differs from generation()), sought() when it moves through the
// index, met() for every record it reads, in file order, and metEnd() at the end of the data.
class PieceTracker {
 public:
  PieceTracker() = default;
  ~PieceTracker();
  PieceTracker(const PieceTracker&) = delete;
  PieceTracker& operator=(const PieceTracker&) = delete;

  // The ledger pieces go to; none (the default) follows nothing.
  void attach(std::shared_ptr<PieceLedger> ledger) { ledger_ = std::move(ledger); }
  bool following() const { return ledger_ != nullptr; }

  // Whether the calling thread's shard is one this tracker has not begun a piece in.
  bool newScope() const { return ledger_ && scope().contig && scope().generation != generation_; }
  uint64_t generation() const { return generation_; }

  // Begins the piece of the calling thread's shard on the file's contig `contig` (-1 for the
  // records without coordinates), ending an open one.
  void begin(int32_t contig);
  // As begin, for a reader that goes to the file only where its callers ask, maybe on other
  // threads than the shard's: the piece counts once the reader sought, read on, or was told by
  // the index that it lists nothing for the piece (listedNothing).
  void beginIdle(int32_t contig) {
    begin(contig);
    piece_.asked = false;
  }

  // The reader moved through the index to `offset` for records reaching `from` and later.
  void sought(int64_t offset, int64_t from) {
    if (!open_ || seekSeen_) return;
    seekSeen_ = true;
    piece_.asked = true;
    piece_.seek = offset;
    piece_.seekCoversStart = from <= int64_t(piece_.start);
  }
  // The reader read on from where it stood (no move through the index) as its first read.
  void readOn() {
    if (!open_ || seekSeen_) return;
    seekSeen_ = true;
    piece_.asked = true;
  }
  // Where the index leads a read of the piece from its start (Piece::kNowhere: it lists no record
  // of the piece's region), told by a reader whether it then goes there or reads on into the piece
  // from the piece before: the ledger holds the index to it either way, so that which walker
  // takes which piece does not decide whether a damaged index is refused. Counts as no read.
  void led(int64_t offset) {
    if (open_) piece_.lead = offset;
  }
  // The index lists nothing for the whole of the piece's region, so the reader read nothing for it.
  void listedNothing() {
    if (open_) piece_.asked = true;
  }

  // A record read at `offset` with `key`, ending (exclusive) at `end` on its contig. A few
  // comparisons until the piece's far edge is met, none after.
  void met(int64_t offset, Key key, int64_t end) {
    if (!open_ || piece_.next.met()) return;
    piece_.read = true;
    if (!piece_.first.met() && key >= startKey_) piece_.first = Place{offset, key};
    if (!piece_.reach.met() && (key >= endKey_ || (key >= contigKey_ && end > reachEnd_))) {
      piece_.reach = Place{offset, key};
    }
    if (key >= endKey_) piece_.next = Place{offset, key};
    watchKey_ = piece_.next.met() ? kEndOfData : piece_.first.met() ? endKey_ : startKey_;
    watchEnd_ = piece_.reach.met() ? INT64_MAX : reachEnd_;
  }
  void metEnd() { met(kEndOffset, kEndOfData, INT64_MAX); }
  // Whether met() of a record of the piece's contig (or later) with `key` and `end` may note
  // anything: a reader whose places cost work to tell works them out only then. Two comparisons.
  bool wants(Key key, int64_t end) const { return open_ && (key >= watchKey_ || end > watchEnd_); }

  // Ends the open piece into the ledger.
  void finish();

 private:
  std::shared_ptr<PieceLedger> ledger_;
  uint64_t generation_ = 0;
  bool open_ = false;
  bool seekSeen_ = false;
  Piece piece_;
  Key startKey_ = 0, endKey_ = 0, contigKey_ = 0;
  int64_t reachEnd_ = 0;
  // What a record must reach for met() to note it (before the first: anything).
  Key watchKey_ = 0;
  int64_t watchEnd_ = 0;
};

}  // namespace pieceledger
