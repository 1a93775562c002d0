// BGZF streams: concatenated gzip members of at most 65280 uncompressed bytes each, addressed
// by 64-bit virtual offsets (block file offset << 16 | offset inside the block). Writers may
// hand full blocks to the thread pool; blocks still reach the file in fill order.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "readdata/iohandle.h"

class thread_coop;

// One BGZF-framed gzip member made with the fast deflate path. Uses *out (capacity *outSize)
// unless it is null or *outSize <= 26, in which case a malloc buffer is made (and grown as
// needed). `crc`, when given, is the data's CRC-32. Returns the buffer with *outSize = the
// member size, or null (a caller's buffer too small, allocation failure).
void* igzip_compress_buffer(const void* src, size_t len, void** out, size_t* outSize,
                            const uint32_t* crc);
// Gzip compression of a memory buffer. `method` is a zlib strategy; 10 + strategy asks for the
// fast deflate path (never used for the run-length strategy 3). Uses *out (capacity *outSize)
// or, when *out is null, a malloc buffer of len * 1.05 + 100 bytes that the caller frees.
// Returns the buffer with *outSize = the compressed size, or null after printing the cause.
void* gzip_compress_buffer(const void* src, size_t len, void** out, size_t* outSize, int level,
                           int method, const uint32_t* crc);

class BGZFHandle : public IOHandle {
 public:
  static constexpr int kBlockDataMax = 0xff00;  // uncompressed bytes a writer puts in a block
  static constexpr int kBufferSize = 0x10000;   // any block, compressed or not, fits here

  // Called on the writing thread as each pooled block reaches the file.
  typedef void (*BlockCallback)(void* arg, int64_t blockNumber, int64_t fileOffset);

  // One block in flight or idle; the pool thread that compresses it uses its own compressor.
  struct Block {
    Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    std::future<void> done;
    std::unique_ptr<unsigned char[]> data;
    std::unique_ptr<unsigned char[]> out;
    uint32_t length;
    int32_t size;  // compressed size; -1 when compression failed; 0 once written
    int level;
    int useIgzip;
  };

  struct BlockPool {
    thread_coop* coop;
    std::vector<Block> blocks;
    std::deque<Block*> pending;  // submitted and not yet written, oldest first
    std::deque<Block*> idle;
  };

  BGZFHandle();
  ~BGZFHandle() override;

  // Mode with 'r'/'R' reads, with 'w'/'W' writes ("-" is standard input/output); a writer's
  // level is the first number in the mode (-1 without one), 0 when the mode holds 'u'.
  int openFile(const char* path, const char* mode);
  // Completes a writer's file (pending blocks, end-of-file block) and closes it; 0 or -1.
  [[nodiscard]] int close() override;
  // Writes the current block first when `n` more bytes would not fit into it.
  int flushTry(size_t n);
  // Ends the current block, then writes `n` bytes (at most kStoredMax) as one block of their
  // own, stored uncompressed: its bytes can later be replaced in place by as many others, with
  // only the block's CRC-32 to write again. 0 or -1.
  static constexpr int kStoredMax = 0xfff0;
  int writeStored(const void* buf, size_t n);
  // True when the file starts with the fixed 16 header bytes that this system writes.
  static bool isBgzfFile(const char* path);
  // Whether `bytes` (kEofBlockSize of them) are the end-of-file block that ends a whole file.
  static constexpr size_t kEofBlockSize = 28;
  static bool isEofBlock(const unsigned char* bytes);
  // For a reader of an input (BAM, VCF, a table): a complete BGZF file ends with the end-of-file
  // block, and one without it was cut short, most often by a writer stopped before it finished.
  // Its blocks up to the cut read as good data, so nothing else would show the loss. Throws
  // std::runtime_error "PATH is incomplete: ..." when a file that starts as BGZF ends otherwise
  // (`path` names it). Reads the first 18 and the last 28 bytes without moving the position. A
  // stream that cannot be read at its end without reading it whole (a pipe, a terminal) is let
  // through, as samtools lets it; so is a file that does not start as BGZF, whose reader says
  // what it is. Index files are not checked: samtools reads them without the block too.
  void requireEndBlock(const char* path);
  // For a reader: up to the first `n` bytes of the open file as stored (not inflated), read
  // without moving the position, so that a caller can say what a file that is no BGZF holds;
  // the count read (0 for a writer or when nothing can be read).
  size_t readFileHead(void* buf, size_t n);

  IOHandle* clone() override;
  // Lets a reader give back what it buffers but the next `keep` bytes from its position, from
  // now on between calls too: for readers kept in great numbers at once (one per input per
  // thread). No cached block from then on, the compressed block only while loading one, and of
  // the current block only what is kept (the rest is inflated again when reached); a clone
  // reads through a small stream buffer. Such a reader is no copyRange source.
  void shrinkBuffers(size_t keep);
  IOHandle* open(const char* path, const char* mode) override;
  ssize_t read(void* buf, size_t n) override;
  ssize_t write(const void* buf, size_t n) override;
  // Readers: SEEK_SET to a virtual offset, result 0. Both kinds: tell (virtual offset).
  off_t seek(off_t voffset, int whence) override;
  ssize_t read_until(void* buf, size_t n, char delim) override;
  int flush() override;
  // Copies the bytes between two virtual offsets of a BGZF reader, moving whole blocks
  // without recompressing them; `map` learns where the copied data now lie.
  int copyRange(IOHandle* src, off_t begin, off_t end, BlockMap* map) override;
  // Error flags: deflate data (damaged, wrong length or CRC), a bad block header, I/O (errorCode),
  // wrong use. kPlainGzip: a header error where the block is gzip without bgzip's block size.
  enum : uint32_t { kZlibError = 1, kHeaderError = 2, kIOError = 4, kUsageError = 8, kPlainGzip = 16 };
  int error() override { return static_cast<int>(errorFlags); }
  // The damaged block is named by its file offset, with what is wrong in it (the CRC-32 it
  // stores and the one its data give, its data that do not inflate or inflate to another length
  // than it gives): a damaged copy tells itself from a place that is no block at all.
  const char* errorString() override;
  // The last read failed on a block whose header is sound but whose data are damaged (deflate
  // data, length or CRC-32): the file's own damage, wherever the read was led.
  bool damagedBlock() const { return (errorFlags & kZlibError) != 0; }

  // Drains and removes the current pool, then installs `pool` (none when null). The pool gets
  // `blockCount` blocks in flight; 0 means one per two processors (at least 2): every part
  // writer of a run pools its blocks, so several writers share the pool's threads and each
  // needs only a few blocks to keep them busy.
  int setThreadPool(thread_coop* pool, BlockCallback callback, void* arg, int blockCount = 0);
  // -(blocks handed over << 16 | bytes in the current block): the block number stands where
  // the file offset will be once the block is written.
  int64_t provisionalOffset() const {
    return -static_cast<int64_t>((blocksSubmitted << 16) + static_cast<uint64_t>(blockOffset));
  }
  // Pool job: compresses one block into its `out`.
  static void compressBlock(Block* block);

 private:
  void initLevel();
  void clearState();
  int readBlock();
  void finishBlockAtEnd();
  // Bytes left in the current block, loading blocks as needed; 0 at the end of the data, -1 on
  // failure.
  int readableBytes();
  // Inflates the current block again, keeping the position inside it.
  int reloadBlock();
  // The decompressed byte at the position.
  const unsigned char* current() const { return blockData.get() + (blockOffset - viewStart); }
  int flushPooled();
  int awaitBlock(Block* block);
  int writeBlock(Block* block);
  int drainPool();
  void ioFailure();

  FILE* fp;
  FILE* origin = nullptr;  // a clone's: the stream of the handle that opened the file
  std::string errorText;   // errorString's words for a damaged block or header
  uint32_t errorFlags;
  int level;
  int useIgzip;
  std::unique_ptr<unsigned char[]> blockData;
  std::unique_ptr<unsigned char[]> compressed;
  int blockLength;
  int blockOffset;
  int64_t blockAddress;
  int64_t nextAddress;
  // Reader: blockData holds the current block's bytes [viewStart, viewEnd); the whole block
  // unless shrunk. dataCapacity is blockData's size.
  int viewStart = 0;
  int viewEnd = 0;
  int dataCapacity;
  bool lean = false;  // shrinkBuffers was called
  std::unique_ptr<unsigned char[]> spare;  // reader: cached block; writer: stdio buffer
  int cachedLength;
  int64_t cachedAddress;
  int64_t cachedNext;
  uint64_t blocksSubmitted;
  uint64_t blocksWritten;
  BlockCallback callback;
  void* callbackArg;
  std::unique_ptr<BlockPool> blockPool;
};

// Compresses the file `source` to BGZF at `destination` (null: `source` + ".gz"); 0 on
// success. When both name the same file it is replaced in place: the compressed copy is made
// beside it and renamed over it, so a failure leaves the original as it was.
// std::runtime_error "Failed to open file " or "Failed to write file " with the path.
int bgzipFile(const char* source, const char* destination);
