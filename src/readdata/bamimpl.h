// The alignment-file handle of BAM files: the BAM layout over a BGZF stream, read and written,
// with region reading through the .bai index.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/bamindex.h"
#include "readdata/bgzfhandle.h"

class BAMImpl : public BAMHandle {
 public:
  class FetchState;

  explicit BAMImpl(const std::string& path);
  // Frees the header and closes the file; a writer's close that fails here ends the program,
  // since its file would otherwise be left incomplete without anyone being told. A reader's
  // failure is reported by close(), which the run calls; here it is only let go.
  ~BAMImpl() override;

  int open(const char* mode) override;
  // Raises std::runtime_error "Failed to write to PATH: CAUSE" for a writer, "Failed to close
  // input PATH: CAUSE" for a reader (a network or FUSE file system may report an error there).
  int close() override;
  std::unique_ptr<BAMHandle> clone() override;
  void setThreadPool(thread_coop* pool, BlockCallback callback, void* arg) override;
  int readHeader() override;
  int writeHeader() override;
  int skipHeader() override;
  int seekUnmapped() override;
  int readRecord(BamRecord** record) override;
  int writeRecord(const BamRecord* record) override;
  int64_t tell() override;
  int flush() override;
  int eofMarkerSize() override { return 28; }
  std::string indexExtension() override { return ".bai"; }
  int64_t readCount() override;
  bool hasReadCount() override { return true; }

  // Writes one record made of `record`'s fixed fields and `n` bytes of variable data, starting
  // a new BGZF block first when the record would not fit into the current one. Bytes written,
  // or -1 (the stream's errorString says why).
  virtual int writeRawRecord(const BamRecord* record, int32_t n, const uint8_t* data);

  // The .bai covers the file when the places it lists lie inside it and what lies just past the
  // last one is the end of the data or a record without coordinates (which it need not list); a
  // record there is read whole, so that a damaged one is named as such. Then opens the file's
  // ledger, which learns where the records begin. Reads a few records (the header first).
  void requireIndexCovers() override;

  // Where the records without coordinates begin (the end of the data when there are none), as the
  // index tells it; where it only knows the end of the last indexed reference, read on from there
  // to the first one. Leaves the stream anywhere; -1 without an index or when a seek fails.
  int64_t unmappedPlace();
  // Reads a byte at `offset`, a place the index gave for `what`: a damaged block there is the
  // data file's fault (readFailure), no block there or a place past its block's data the index's
  // (its refusal, with the fix).
  void checkIndexPlace(int64_t offset, const char* what);

  // Where the record that readRecord read last begins (a virtual offset).
  int64_t recordStart() const { return lastRecordStart; }

  // True for a BGZF file whose data begin with the BAM magic.
  static bool isBam(const char* path);

  std::unique_ptr<BGZFHandle> stream;  // null until open and after close

 private:
  // Reads exactly n bytes unless the data end first, reading on across empty BGZF blocks
  // inside the file. Bytes read, or -1 on a stream error.
  ssize_t readFully(void* buf, size_t n);
  [[noreturn]] void readFailure();
  // Reads the header from the start of the file into a header of its own, keeping `header`.
  std::unique_ptr<BamHeader, void (*)(BamHeader*)> readOwnHeader();
  // Raises std::runtime_error naming the file and the formatted cause.
  [[noreturn]] void corrupt(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  // Raises it for record `r`, named by its read name and place, and `why` (a field samtools refuses).
  [[noreturn, gnu::cold, gnu::noinline]] void refuseFields(const BamRecord* r, const char* why) const;

  // References of the file's header, which bound the reference ids of its records; -1 until a
  // header has been read (a clone takes its origin's).
  int32_t targetCount = -1;
  // Their names, for messages about a record (shared with clones).
  std::shared_ptr<const std::vector<std::string>> targetNames;
  bool writing = false;
  int64_t lastRecordStart = -1;
  // Where the first record lies (just past the header); -1 until requireIndexCovers has looked.
  // No move through the index goes before it (a clone takes its origin's).
  int64_t recordsStart = -1;
  // Per reference, where its records begin at the latest: past the records the index lists for
  // the references before it, or the first record. Empty until requireIndexCovers has looked
  // (shared with clones).
  std::shared_ptr<const std::vector<uint64_t>> contigHeads;
};

// The region cursor of BAM files. A window is reached by one move through the index, to the
// smallest place that any record reaching the window start can have, and read on in file order up
// to the first record starting at or past the window end. The next window of the same reference
// that wants only records starting at or past that end reads on from that record, as does every
// later window of the cursor's piece of a shard: within a piece the index is asked once, so that a
// damaged index can misplace where a piece begins, which the piece ledger checks, but never make it
// skip records in between. A window that goes back within a piece reads again from the piece's own
// first place.
class BAMImpl::FetchState : public BAMHandle::FetchState {
 public:
  explicit FetchState(BAMHandle* handle);

  // The factory registered under "BAM".
  static std::unique_ptr<BAMHandle::FetchState> create(BAMHandle* handle);

  void fetch(int32_t tid, int32_t start, int32_t end, int32_t minStart) override;
  bool next() override;
  bool readNext() override;

 private:
  // Moves to `place` (a virtual offset) and reads on from there; false (nothing to read) for
  // kBamNoOffset. std::runtime_error naming the file when the stream cannot go there.
  bool seekTo(uint64_t place);
  // Where a read of records of `tid` reaching `from` (and starting before `to`) begins:
  // kBamNoOffset when the index lists none.
  uint64_t placeFor(int32_t tid, int32_t from, int32_t to);
  // Ends the window at the record (or the end of the data) at `offset`, where the next window may
  // read on from; false.
  bool stopAt(int64_t offset);
  // Refuses the index (std::runtime_error) for a record at `at`, reaching a window for which it
  // listed nothing to read.
  [[noreturn, gnu::cold, gnu::noinline]] void refuseUnlisted(int64_t at) const;

  BAMImpl* bam;  // `handle` as a BAM handle; null when it is none
  bool reading = false;     // the window has more records to look at
  int64_t stopOffset = -1;  // where the record that ended the last window starts; -1: none
  SortKey stopKey = kNothingRead;  // the order of the file up to it
  uint64_t pieceSeek = kBamNoOffset;  // the current piece's own first place, and the position
  int32_t pieceFrom = 0;              // from which its records are all read from there
  std::vector<BamChunk> scratch;      // the index's answer, reused
  // Where the run of windows of `tid` began for which the index gave nothing to read (-1: none),
  // and the position that records this window passes over as delivered before must not reach.
  int32_t unreadFrom = -1;
  int32_t guardFrom = INT32_MAX;
};
