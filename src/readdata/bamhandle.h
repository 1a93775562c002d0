// Alignment files, BAM or CRAM, input or output, as one abstract handle; and the region cursor
// that reads the records of a genomic window through a handle's index.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "readdata/bamrecord.h"
#include "readdata/pieceledger.h"

struct BamHeader;
class BamIndexBase;
class FastaReader;
class thread_coop;

// A handle and its cursors belong to one thread; parallel readers of one file each take a
// clone, and the clones share the (read-only) index of the handle they were made from.
class BAMHandle {
 public:
  // Called on the writing thread as each pool-compressed block reaches the file, with the
  // block's number and its file offset (the type of BGZFHandle::BlockCallback).
  typedef void (*BlockCallback)(void* arg, int64_t blockNumber, int64_t fileOffset);

  class FetchState;

  BAMHandle(const std::string& path, const std::string& type);
  // Deletes the index when the handle owns it. The concrete class frees its own header.
  virtual ~BAMHandle();
  BAMHandle(const BAMHandle&) = delete;
  BAMHandle& operator=(const BAMHandle&) = delete;

  // "r", or "w" optionally followed by a compression level digit. 0 or more; failures raise
  // std::runtime_error.
  virtual int open(const char* mode) = 0;
  // Completes and closes the file; the handle may be opened again afterwards.
  virtual int close() = 0;
  // The reference is never owned; only CRAM needs one.
  virtual void setReference(FastaReader* reader);
  // Handle settings; false when one is rejected (the handle prints why). BAM takes none.
  virtual bool setOptions(const std::map<std::string, std::string>& options);
  // A second reader of the same file with its own position, sharing (not owning) the index
  // and holding no header.
  virtual std::unique_ptr<BAMHandle> clone() = 0;
  // Lets a writer compress its blocks on `pool`.
  virtual void setThreadPool(thread_coop* pool, BlockCallback callback, void* arg) = 0;
  // Reads the header from the start of the file into `header`; 0.
  virtual int readHeader() = 0;
  // Writes `header` at the current position; 0.
  virtual int writeHeader() = 0;
  // Moves just past the header without replacing `header`.
  virtual int skipHeader() = 0;
  // Moves to the first record without coordinates (needs the index); negative on failure.
  virtual int seekUnmapped() = 0;
  // Reads the next record into *record, allocating it (C allocator) when *record is null.
  // Bytes consumed (> 0), or 0 at the end of the file; corrupt data raises.
  virtual int readRecord(BamRecord** record) = 0;
  // Appends one record; bytes written.
  virtual int writeRecord(const BamRecord* record) = 0;
  // Current position (a BGZF virtual offset for BAM); 0 when the file is not open.
  virtual int64_t tell() = 0;
  virtual int flush() = 0;
  // Takes ownership of the index.
  virtual void setIndex(BamIndexBase* newIndex);
  // Lends a header; the previous one is not freed. A lender takes it back with
  // setHeader(nullptr) before the handle is destroyed.
  virtual void setHeader(BamHeader* newHeader);
  // Bytes of the marker that ends a complete file.
  virtual int eofMarkerSize() = 0;
  virtual std::string indexExtension() = 0;
  // Reads known from the index; meaningful only when hasReadCount() is true.
  virtual int64_t readCount();
  virtual bool hasReadCount();

  // Refuses (std::invalid_argument naming both files, the cause and the fix) an attached index
  // that does not cover the file's data, warning when it is older than the file; nothing
  // without an index. A few small reads; the position is kept.
  virtual void requireIndexCovers() {}

  // Opens an existing alignment file for reading, chosen by its content, and with `loadIndex`
  // attaches its index (a BAM input without a .bai fails; the index is never built here) and
  // requires it to cover the file, unless `checkIndexLater`: a caller that first checks what a
  // changed file shows more precisely (a part's seal) calls requireIndexCovers itself. The
  // header is not read yet. Errors of opening and of the index pass through.
  static std::unique_ptr<BAMHandle> create(const char* path, FastaReader* reference, bool loadIndex,
                                           bool checkIndexLater = false);
  // Drops what CRAM decoding cached for `reference`.
  static void releaseReference(FastaReader* reference);

  // The header, read on first use; null when reading failed without raising.
  BamHeader* getHeader();
  // False for reference ids below -1 or past the header's references (when there is a
  // header), and for a read name that is not exactly NUL-terminated inside the record.
  bool isValidRecord(const BamRecord* record) const;

  std::string path;  // every message of a handle names the file by it
  std::string type;  // "BAM" or "CRAM": the key of fetchStateFactories()
  BamHeader* header = nullptr;
  BamIndexBase* index = nullptr;
  bool ownsIndex = false;
  FastaReader* reference = nullptr;
  // The pieces the run's readers of this file meet, checked once every shard has ended; shared,
  // like the index, by every clone. Null where the pieces are not followed (no index checked).
  std::shared_ptr<pieceledger::PieceLedger> ledger;
};

// Cursor over one handle: after fetch(tid, start, end, minStart) with tid >= 0, `record` is the
// first record in file order on `tid` that starts before `end`, ends after `start` (a record
// ending where it starts counts as covering one base) and starts at or after `minStart`; each
// advance() yields the next such record, and `record` is null once there is none. A window with
// minStart 0 first yields the reads placed on `tid` without a position (position -1), which sort
// before its first base. With tid < 0 the cursor moves once to the first record without
// coordinates and then yields every record that follows. Consecutive windows of one reference are read with minStart = the previous
// end, so a record crossing the boundary is returned once.
class BAMHandle::FetchState {
 public:
  explicit FetchState(BAMHandle* handle) : handle(handle) {}
  virtual ~FetchState();
  FetchState(const FetchState&) = delete;
  FetchState& operator=(const FetchState&) = delete;

  virtual void fetch(int32_t tid, int32_t start, int32_t end, int32_t minStart);
  // The next record of the window into `record`; false when there is none.
  virtual bool next();
  // The next record of the file into `record`; false at the end.
  virtual bool readNext();
  // Moves to the next record of the window, leaving `record` null when there is none.
  virtual void advance();
  // Frees `record`; a second call does nothing.
  virtual void release();

  BAMHandle* handle;           // not owned
  BamRecord* record = nullptr;  // owned; C allocator, as readRecord allocates it
  int32_t tid = 0;             // window reference; negative: the records without coordinates
  int32_t start = -1;          // window start, 0-based inclusive
  int32_t end = -1;            // window end, exclusive
  int32_t minStart = -1;       // records starting below it are not returned

 protected:
  // Where a record read from the file sorts, as one number to compare: the reference id above
  // the position, both unsigned, so that records without coordinates (id -1) come after all
  // others, in any order among themselves. kNothingRead sorts at or before every record.
  using SortKey = uint64_t;
  static constexpr SortKey kNothingRead = 0;
  static SortKey sortKey(int32_t tid, int32_t pos) {
    return tid < 0 ? ~SortKey(0) << 32 : SortKey(static_cast<uint32_t>(tid)) << 32 | (static_cast<uint32_t>(pos) ^ 0x80000000u);
  }

  // Reads the file's next record into `record`; false at the end. Every record a cursor reads
  // comes through here, in file order since the last seek: one that sorts before the record
  // read just before it is refused (std::runtime_error naming the file, the read and both
  // positions), for a window would otherwise skip it, or take a record stored twice, silently.
  bool readOrdered() {
    if (handle->readRecord(&record) <= 0) return false;
    const SortKey last = lastRead;
    lastRead = sortKey(record->tid, record->pos);
    if (lastRead < last) refuseOrder(last);
    return true;
  }
  [[noreturn, gnu::cold, gnu::noinline]] void refuseOrder(SortKey last) const;
  // After a seek the file order restarts: from nothing read yet, or from `from`.
  void restartOrder() { lastRead = kNothingRead; }
  void restartOrder(SortKey from) { lastRead = from; }
  SortKey lastRead = kNothingRead;

  // Whether this fetch is the cursor's first in the calling thread's shard. It then begins the
  // cursor's piece of the file there, on the file's contig `contig` (-1: the records without
  // coordinates), and the cursor must make a fresh move through the index (or call
  // tracker.readOn()) instead of reading on from a place of another shard. False, following
  // nothing, for a handle without a ledger or outside a shard.
  bool beginsPiece(int32_t contig) {
    if (!tracker.following()) {
      if (!handle || !handle->ledger) return false;
      tracker.attach(handle->ledger);
    }
    if (!tracker.newScope()) return false;
    tracker.begin(contig);
    return true;
  }
  // Whether the calling thread's shard is the one the cursor's current piece belongs to.
  bool inPiece() const {
    const pieceledger::Scope& s = pieceledger::scope();
    return tracker.following() && s.contig && tracker.generation() == s.generation;
  }
  pieceledger::PieceTracker tracker;
};

using FetchStateFactory = std::unique_ptr<BAMHandle::FetchState> (*)(BAMHandle* handle);

// Cursor factories by handle type ("BAM", "CRAM"), filled before main and read-only after.
std::map<std::string, FetchStateFactory>& fetchStateFactories();
