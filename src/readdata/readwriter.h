// Per-engine writers of reads: one BAM file, or one shard part of a BAM file that the parallel
// writer joins later, with the .bai data recorded as the records are written.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

struct BamHeader;
struct BamRecord;
class BAMImpl;
class BamIndex;
class BamIndexHelper;
class FastaReader;
class thread_coop;

// Index data that a part writer leaves behind when it closes a part; the joiner consumes it.
class WriterDataImpl {
 public:
  virtual ~WriterDataImpl();
};

// One recorded index entry. `voffset` is negative (provisional) while the record's block is
// still being compressed on the pool: -(block number << 16 | offset in the block).
struct BamIndexEntry {
  int32_t tid;
  int32_t beg;    // 0-based start
  int32_t end;    // 0-based exclusive end; at least beg + 1
  uint32_t flag;
  int64_t voffset;
};

class BamIndexData : public WriterDataImpl {
 public:
  BamIndexData();
  ~BamIndexData() override;

  std::deque<BamIndexEntry> entries;  // in write order, not yet given to a builder
  // Indexes one reference, with offsets relative to the start of the part file; null until the
  // first batch of entries is indexed.
  std::unique_ptr<BamIndexHelper> builder;
};

class ReadWriterBase {
 public:
  using Options = std::map<std::string, std::string>;

  // "bam" makes a BamWriter; any other format a CramWriter, which needs `reference` (the
  // joiner checks it) and takes "bases_per_container" as its per-container base limit.
  // "bam_compression" sets `level` (compressionLevel; a bad value throws).
  static std::unique_ptr<ReadWriterBase> create(const std::string& path, FastaReader* reference,
                                                const Options& options, const std::string& format);

  // The BAM compression level 0-9 of an option value; anything else throws
  // std::invalid_argument "<owner>: invalid bam_compression <text>". Algorithms call it while
  // reading their options, so that a typo stops the run before any output exists.
  static int32_t compressionLevel(const std::string& owner, const char* text);

  virtual ~ReadWriterBase();
  ReadWriterBase(const ReadWriterBase&) = delete;
  ReadWriterBase& operator=(const ReadWriterBase&) = delete;

  // part < 0 writes `path`; part >= 0 writes the part file runoutputs::partPath(path, part). With
  // `writeHeader` the file gets `header` (lent, must outlive the writer's use) and its own index.
  virtual void open(int part, BamHeader* header, bool writeHeader, bool indexed);
  // Completes the file; raises on any failure. In part mode `data` then holds the part's index
  // data, which the caller takes together with `partName`.
  virtual void close() = 0;
  // Appends one record; bytes written. A failed write raises std::runtime_error.
  virtual int write(const BamRecord* record) = 0;
  // Hands the block compression of the open file to `pool` until close.
  virtual void setThreadPool(thread_coop* pool) = 0;

  std::string path;
  std::string partName;     // the file being written: `path`, or its part file
  uint32_t writeHeader = 0;  // the current file gets the header and its own index
  uint32_t indexed = 1;      // index entries are recorded
  int32_t level = -1;        // compression level; -1 is the stream's default
  std::unique_ptr<WriterDataImpl> data;  // left by the last close
  Options options;

 protected:
  ReadWriterBase(const std::string& path, const Options& options);
};

class BamWriter : public ReadWriterBase {
 public:
  BamWriter(const std::string& path, const Options& options);
  // Abandons a file that was not closed (without reporting: the failure that kept the caller
  // from closing it has been reported already); never writes an index.
  ~BamWriter() override;

  // Also reads "output_index_file" in whole-file mode: the .bai path instead of partName + ".bai".
  void open(int part, BamHeader* header, bool writeHeader, bool indexed) override;
  void close() override;
  int write(const BamRecord* record) override;
  void setThreadPool(thread_coop* pool) override;

  // The stream's per-block callback; `arg` is the writer.
  static void blockCallback(void* arg, int64_t blockNumber, int64_t fileOffset);

  std::unique_ptr<BAMImpl> handle;               // the open file
  BamHeader* header = nullptr;                   // not owned
  std::unique_ptr<BamIndex> index;               // whole-file mode only
  std::unique_ptr<BamIndexHelper> indexBuilder;  // feeds `index`; whole-file mode only
  BamIndexData pending;                          // entries not yet indexed, and the part's builder
  thread_coop* pool = nullptr;
  // Entries whose blocks are still on the pool, by the number of the block they start in.
  std::map<int64_t, std::deque<BamIndexEntry>> blocks;

 private:
  void addIndexEntry(const BamRecord* record);
  void resolveBlock(int64_t blockNumber, int64_t fileOffset);
  // Gives every queued entry to the builder. With endOffset >= 0 (the file's end) the stream is
  // flushed and a part's builder finished there.
  void flushIndexEntries(int64_t endOffset);
  // Takes the stream off the pool and resolves the entries of its last, unwritten block.
  void detachPool();
  void finishIndex();
  // Drops the open file, its index and the recorded state without reporting errors.
  void abandon();
  [[noreturn]] void writeFailure();
};

// Opens `fileName` for writing at `level` (< 0: the stream's default). When `header` is given
// and `writeHeader` set, writes it and, with `indexed`, creates the .bai `indexName` (saved on
// destruction) and its builder starting after the header. Without a written header no index is
// made. Errors of the handle pass through.
void openBamOutput(const std::string& fileName, BamHeader* header, bool writeHeader, int level,
                   std::unique_ptr<BAMImpl>& handle, const std::string& indexName,
                   std::unique_ptr<BamIndex>& index, std::unique_ptr<BamIndexHelper>& indexBuilder,
                   bool indexed);

// Adds a part's index data to `target`, the part starting at virtual offset `baseOffset`: its
// builder is merged, or else its queued entries are added one by one. No data: nothing.
void addIndexData(BamIndexHelper* target, BamIndexData* data, uint64_t baseOffset);
