// The CRAM writers. A CramWriter writes one shard's records into a part file that holds only
// the slices' data blocks, and keeps the encoded containers' headers in memory; the
// ParallelCramWriter writes the final file and appends the parts in shard order, giving each
// container its final record counters and headers and copying its slice data from the part.
// Because records are numbered only when a container reaches the final file, parts can be
// written by different threads and containers encoded in any order.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "readdata/cramindex.h"
#include "readdata/parallelreadwriter.h"
#include "readdata/readwriter.h"

class CRAMImpl;
class FastaReader;
class thread_coop;
struct cram_container;
struct cram_fd;

// The part data of one CRAM part.
class CramData : public WriterDataImpl {
 public:
  CramData() = default;
  ~CramData() override;
  CramData(const CramData&) = delete;
  CramData& operator=(const CramData&) = delete;

  // Empties the entries and releases every container.
  void clear();

  // One per written slice, in write order; containerOffset is where that container's slice
  // data begin in the part file.
  std::deque<CraiEntry> entries;
  // Encoded containers in write order, owned; their slice data blocks are already released.
  std::vector<cram_container*> containers;
  // Mapped reads stored without bases (SEQ *) in a version that cannot mark them, which its
  // readers therefore give the reference's bases.
  int64_t readsGivenReferenceBases = 0;
};

class CramWriter : public ReadWriterBase {
 public:
  // One encoding slot of the worker set.
  struct Block {
    std::future<void> task;  // the pending encoding; empty when the slot is free
    cram_fd* fd = nullptr;
    cram_container* container = nullptr;  // being encoded, then waiting to be written; owned
    int status = 0;                       // encodeContainer's result; negative on failure
    bool reserved = false;                // holds one of the process-wide container places
  };
  // The encoding workers of one writer: containers are encoded on the pool while the writer
  // fills the next one, and written into the part in flush order.
  struct Workers {
    cram_fd* fd = nullptr;
    thread_coop* pool = nullptr;
    Workers();
    ~Workers();  // counted among the writers with a worker set while it lives
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    int threads = 1;             // of the pool; bounds the containers in flight over all writers
    std::vector<Block> blocks;   // made once; never resized, the queues point into it
    std::deque<Block*> pending;  // encoding or encoded, not yet written; oldest first
    std::deque<Block*> free;
  };

  // "bases_per_container" (decimal, above 0) replaces the per-container base limit.
  CramWriter(const std::string& path, FastaReader* reference, const Options& options);
  // Abandons a part that was not closed: tasks are waited for, containers released, nothing
  // reported (the failure that kept the caller from closing has been reported already).
  ~CramWriter() override;

  // Opens part file `part` of `path` (`path` itself for a negative part). Only part files are
  // written: `writeHeader` must be false. Errors of the CRAM handle pass through.
  void open(int part, BamHeader* header, bool writeHeader, bool indexed) override;
  // Writes every container still held, closes the part and leaves a CramData in `data`.
  void close() override;
  // 0 or more. Raises std::runtime_error when the library refuses the record or a container
  // fails to encode or to be written.
  int write(const BamRecord* record) override;
  // Finishes the containers of the current worker set in order, then encodes on `pool` from
  // the next container on; null or a pool of one thread: on the writing thread. The writer
  // must be open.
  void setThreadPool(thread_coop* pool) override;

  // Finishes the container being filled and writes it, or hands it to a worker slot. 0.
  int flush(cram_fd* fd);
  // The pool task of a slot.
  static void encodeBlock(Block* block);
  // The oldest pending slot once its task has ended (running the pool's queued jobs while
  // waiting), or null when none is pending. An exception of the task is raised again here,
  // after the slot's container is released and the slot freed.
  static Block* takeOldestPending(Workers* workers);

  std::unique_ptr<CRAMImpl> handle;
  FastaReader* reference = nullptr;
  BamHeader* header = nullptr;  // not owned
  std::unique_ptr<Workers> workers;
  CramData pending;
  int64_t baseLimit = 10485760;
  int64_t baseCount = 0;  // bases of the records in the container being filled
  int32_t lastRefId = -2;
  bool lastUnplaced = false;  // the records of the container being filled have no position
  bool marksReadsWithoutBases = false;  // the part's version (3.0 on) has a mark for them
  int64_t readsGivenReferenceBases = 0;  // of the part being written: CramData's
  // Encoding slots of a worker set; 0 means one per pool thread.
  int blockCount = 0;

 private:
  // Records the container's slice entries and writes its slice data into the part, then keeps
  // it; negative on failure (the container is then released).
  int writeEncoded(cram_container* c);
  // Writes the encoded container of a slot taken from the pending queue; raises on failure.
  void finishBlock(Block* block);
  // Gives back the process-wide place a slot holds, if any.
  static void releasePlace(Block* block);
  // Returns a slot to the free list with the place it held.
  static void freeSlot(Workers* workers, Block* block);
  void drain();
  void abandon();
};

class ParallelCramWriter : public ParallelReadWriterBase {
 public:
  ParallelCramWriter(const std::string& path, FastaReader* reference, const Options& options);
  ~ParallelCramWriter() override;

  // Writes the file definition and SAM header and starts the .crai. std::invalid_argument
  // without a reference.
  void open(BamHeader* header) override;
  // Ends the file with its end-of-file container and completes the .crai and .bai. Says on
  // standard error how many mapped reads without bases were given the reference's bases.
  void close() override;

  FastaReader* reference = nullptr;
  std::unique_ptr<CRAMImpl> handle;
  std::unique_ptr<CramIndexHelper> index;

 private:
  void addPartFile(const Result& result) override;
  void abandon();

  bool closed = false;
  int64_t readsGivenReferenceBases = 0;  // over the parts added
};
