// Byte streams: the abstract handle through which every plain or BGZF file is read and
// written, and the buffered stream over a file descriptor.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

// Where data copied by copyRange now lie: source position -> destination position. A key that
// is already present keeps its first value (insert/emplace semantics).
struct BlockMap : std::map<int64_t, int64_t> {};

// One thread uses a handle at a time; parallel readers of one file each take a clone.
class IOHandle {
 public:
  IOHandle() : rw_mode(0), shared(0), errorCode(0) {}
  virtual ~IOHandle() {}
  IOHandle(const IOHandle&) = delete;
  IOHandle& operator=(const IOHandle&) = delete;

  // A new reader on the same file with a position of its own; null on failure.
  virtual IOHandle* clone() = 0;
  // A new handle of this handle's kind (taking its settings) on `path`; null on failure.
  virtual IOHandle* open(const char* path, const char* mode) = 0;
  // Bytes stored; 0 at the end of the data; -1 on failure.
  virtual ssize_t read(void* buf, size_t n) = 0;
  // `n`, or -1 on failure.
  virtual ssize_t write(const void* buf, size_t n) = 0;
  virtual off_t seek(off_t offset, int whence) = 0;
  // Bytes stored, the last being `delim` when it was met; 0 at the end; -1 on failure.
  virtual ssize_t read_until(void* buf, size_t n, char delim) = 0;
  virtual int flush() = 0;
  // Writes out what a writer still holds and closes the file, so that an error that the file
  // system reports only at the close (a network file system's failed write-back) is seen; every
  // later call fails. 0, or -1 with the cause in the error state.
  [[nodiscard]] virtual int close() = 0;
  // Appends [begin, end) of `src` to this writer. 0; -1 unusable source; -2 source read
  // failure; -3 write failure.
  virtual int copyRange(IOHandle* src, off_t begin, off_t end, BlockMap* map) = 0;
  virtual int error() { return errorCode; }
  virtual const char* errorString();

  // Never moves the position.
  off_t tell() { return seek(0, SEEK_CUR); }

  // Whether create() writes `path` as a BGZF stream: its extension is "gz" or "bgz" in any case
  // (outputform).
  static bool namesCompressed(const char* path);
  // Opens `path` for writing as a BGZF stream when namesCompressed(path), else as a plain file;
  // "-" for writing is standard output, plain. A file read is BGZF when its bytes begin as gzip
  // or its name ends in exactly ".gz" or ".bgz". Prints "Failed to open ..." and returns null on
  // failure. A BGZF file opened for reading that was cut short raises std::runtime_error
  // (BGZFHandle::requireEndBlock).
  static IOHandle* create(const char* path, const char* mode);
  // Formatted write; no heap memory for texts under 1024 characters.
  ssize_t vprintf(const char* format, va_list args);

 protected:
  unsigned rw_mode : 1;  // opened for writing, for the handle's whole life
  unsigned shared : 1;   // a clone: reads at its own offset, never closes the shared file
  int errorCode;         // errno-style code of the last failure
  // The file a reader opened by name, which a failed close that no caller sees names
  // (closeInput); empty for writers and clones.
  std::string readPath;
};

// Buffered stream over a file descriptor.
class POSIXIOHandle : public IOHandle {
 public:
  static constexpr int kBufferSize = 16384;

  // Wraps an open descriptor (owned unless this becomes a clone); fd < 0 gives a handle on
  // which every call fails with EBADF.
  POSIXIOHandle(int fd, bool write);
  ~POSIXIOHandle() override;

  IOHandle* clone() override;
  IOHandle* open(const char* path, const char* mode) override;
  ssize_t read(void* buf, size_t n) override;
  ssize_t write(const void* buf, size_t n) override;
  // Readers: SEEK_SET, SEEK_CUR or SEEK_END within [0, size]; returns the new position.
  // Writers: only tell (the bytes written through the handle).
  off_t seek(off_t offset, int whence) override;
  ssize_t read_until(void* buf, size_t n, char delim) override;
  int flush() override;
  [[nodiscard]] int close() override;
  int copyRange(IOHandle* src, off_t begin, off_t end, BlockMap* map) override;

 private:
  int fill();

  int fd;
  int64_t pos;   // reader: file offset past the buffered bytes; writer: offset of the first one
  int64_t size;  // file size at creation; -1 when the descriptor cannot seek
  std::unique_ptr<char[]> buffer;  // null when the handle has no descriptor
  char* cur;
  int bufSize;
  int avail;  // reader: unread bytes from cur; writer: free bytes from cur
};
