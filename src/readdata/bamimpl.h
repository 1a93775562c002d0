// The alignment-file handle of BAM files: the BAM layout over a BGZF stream, read and written,
// with region reading through the .bai index.
#pragma once

#include <cstdint>
#include <memory>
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
  // last one is the end of the data or a record without coordinates (which it need not list).
  // Reads a few bytes there (the header first when the index lists nothing).
  void requireIndexCovers() override;

  // True for a BGZF file whose data begin with the BAM magic.
  static bool isBam(const char* path);

  std::unique_ptr<BGZFHandle> stream;  // null until open and after close

 private:
  // Reads exactly n bytes unless the data end first, reading on across empty BGZF blocks
  // inside the file. Bytes read, or -1 on a stream error.
  ssize_t readFully(void* buf, size_t n);
  [[noreturn]] void readFailure();
  // Raises std::runtime_error naming the file and the formatted cause.
  [[noreturn]] void corrupt(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  // References of the file's header, which bound the reference ids of its records; -1 until a
  // header has been read (a clone takes its origin's).
  int32_t targetCount = -1;
  bool writing = false;
};

// The region cursor of BAM files. Reads the index's chunks for a window in order, stops at the
// first record starting at or past the window end, and resumes the next adjacent window of the
// same reference just after the last record it returned instead of querying the index again.
class BAMImpl::FetchState : public BAMHandle::FetchState {
 public:
  explicit FetchState(BAMHandle* handle);

  // The factory registered under "BAM".
  static std::unique_ptr<BAMHandle::FetchState> create(BAMHandle* handle);

  void fetch(int32_t tid, int32_t start, int32_t end, int32_t minStart) override;
  bool next() override;
  // Moves to the start of the next chunk and returns its first record of the window.
  virtual bool nextChunk();

  int32_t curChunk = -1;     // chunk being read; -1 before the first
  int64_t savedOffset = 0;   // virtual offset just past the last record returned; 0 for none
  SortKey lastReturned = kNothingRead;  // that record's place: the file order resumes from it
  std::vector<BamChunk> chunks;  // stretches still to read for this window, ascending

 private:
  bool seekChunk();

  BAMImpl* bam;  // `handle` as a BAM handle; null when it is none
};
