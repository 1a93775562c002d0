// CRAM blocks: the unit of everything after the file definition (header text, compression
// headers, slice headers, data). A block is method, content type, content id, compressed and
// uncompressed size, the data, and from CRAM 3.0 on a CRC-32. This layer reads and writes
// blocks, decompresses them by method, chooses a compression method per data series by
// measured trials (cram_metrics), and holds the ITF8 and LTF8 integer encodings.
//
// Results follow the library's convention: 0 or -1, a pointer or null, one line on standard
// error where a message is due.
#pragma once

#include <cstddef>
#include <cstdint>

struct cram_fd;

// Compression methods. RANS1 and GZIP_RLE exist only while a block is being compressed; they
// are stored in files as RANS0 (the order is in the data) and GZIP.
enum cram_block_method : int {
  CRAM_RAW = 0,
  CRAM_GZIP = 1,
  CRAM_BZIP2 = 2,
  CRAM_LZMA = 3,
  CRAM_RANS0 = 4,
  CRAM_RANS1 = 10,
  CRAM_GZIP_RLE = 11,
};

// Method masks: one bit per method number.
constexpr int kCramMaskGzip = 1 << CRAM_GZIP;
constexpr int kCramMaskBzip2 = 1 << CRAM_BZIP2;
constexpr int kCramMaskLzma = 1 << CRAM_LZMA;
constexpr int kCramMaskRans0 = 1 << CRAM_RANS0;
constexpr int kCramMaskRans1 = 1 << CRAM_RANS1;
constexpr int kCramMaskGzipRle = 1 << CRAM_GZIP_RLE;

enum cram_content_type : int {
  CRAM_FILE_HEADER = 0,
  CRAM_COMPRESSION_HEADER = 1,
  CRAM_MAPPED_SLICE = 2,
  CRAM_UNMAPPED_SLICE = 3,
  CRAM_EXTERNAL = 4,
  CRAM_CORE = 5,
};

struct cram_block {
  int32_t method;        // method of `data` now; RAW once decompressed
  int32_t orig_method;   // method as read from the file
  int32_t content_type;
  int32_t content_id;    // for external blocks the data series number
  int32_t comp_size;
  int32_t uncomp_size;
  uint32_t crc32;        // as read from, or last written to, a 3.0 file
  int32_t idx;           // read offset of the codecs
  unsigned char* data;   // owned (malloc)
  size_t alloc;          // capacity of `data`
  size_t byte;           // write or read offset into `data`
  int32_t bit;           // next bit of the current byte, 7 = most significant
};

// Which method wins for one data series, kept per container. The trial slots below index the
// per-method arrays, in the order the methods are tried.
enum cram_trial_slot : int {
  CRAM_TRIAL_GZIP_RLE = 0,
  CRAM_TRIAL_GZIP,
  CRAM_TRIAL_RANS0,
  CRAM_TRIAL_RANS1,
  CRAM_TRIAL_BZIP2,
  CRAM_TRIAL_LZMA,
  CRAM_TRIAL_METHODS
};

struct cram_metrics {
  int trial;                          // blocks still to be compressed by trial
  int next_trial;                     // blocks left before the next trial period
  int64_t sz[CRAM_TRIAL_METHODS];     // accumulated compressed sizes
  int method;                         // chosen by the last decision
  int strategy;                       // its GZIP strategy: 1 filtered, 3 run-length
  int fail[CRAM_TRIAL_METHODS];       // decisions lost since the method last won
  int revised_method;                 // the method mask in force; 0 until the first trial
  double extra[CRAM_TRIAL_METHODS];   // accumulated relative excess over the winner
};

// Names printed in messages; "?" for anything else.
const char* cram_block_method2str(int method);
const char* cram_content_type2str(int content_type);

// A RAW block with no data, both sizes 0. Null when memory runs out.
cram_block* cram_new_block(int content_type, int content_id);
void cram_free_block(cram_block* b);  // null allowed

// Room for `n` more bytes past `byte`. A block without a buffer gets 262144 bytes, a full
// one the smallest power of two that holds byte + n. -1 when memory runs out.
int cram_block_reserve(cram_block* b, size_t n);
// Appends at `byte` and advances it. -1 when memory runs out.
int cram_block_append(cram_block* b, const void* data, size_t n);

// The next block of the handle's stream, or null: end of stream, short read, a negative size,
// or (3.0, unless ignore_crc32) "Block CRC32 failure", the CRC taken over the bytes as read.
cram_block* cram_read_block(cram_fd* fd);
// Header, data and (3.0) the CRC-32, which is also kept in b->crc32. -1 on a short write or a
// RAW block whose two sizes differ.
int cram_write_block(cram_fd* fd, cram_block* b);
// Bytes the block takes in a file of this version: header, stored data, CRC-32 from 3.0 on.
int64_t cram_block_size(const cram_block* b, int version);

// Leaves the block RAW with its decompressed bytes; -1 (block unchanged) when the data do not
// decompress to exactly the stated uncompressed size or the method is unknown.
int cram_uncompress_block(cram_block* b);
// The compression method that made this thread's last cram_uncompress_block fail, named
// ("unknown CRAM compression method 9"), or "" when that call did not fail on its method.
// Nothing is printed: the reader that stops on it passes the text on as its cause.
const char* cram_uncompress_failure();
// Forgets the method failure above, before a decode whose cause is wanted.
void cram_clear_uncompress_failure();
// Compresses a RAW block whose uncomp_size bytes are in `data`. `method` is a method mask,
// `level` the compression level; without metrics the block is gzipped, with metrics the
// method is chosen by trial (see cram_metrics). -1 when a required compression fails.
int cram_compress_block(cram_fd* fd, cram_block* b, cram_metrics* metrics, int method,
                        int level);
// Fresh metrics: two trial blocks, then a period of 50.
void cram_init_metrics(cram_metrics* m);

// Inflates a zlib or gzip stream. Null when inflation cannot start or the stream is damaged
// (after a message); a stream that stops short returns what it held. Caller frees.
unsigned char* zlib_mem_inflate(const unsigned char* cdata, size_t csize, size_t* size);

// ITF8: a 32-bit value in 1 to 5 bytes, shortest form for the value taken as unsigned, so
// every negative value takes 5. LTF8: a 64-bit value in 1 to 9 bytes.
int itf8_size(int32_t val);
int ltf8_size(int64_t val);
int itf8_put(char* cp, int32_t val);       // bytes written
int ltf8_put(char* cp, int64_t val);       // bytes written
// Bounded decoders: bytes consumed, or 0 (value untouched) when the number would run past
// `end`.
int itf8_get(const char* cp, const char* end, int32_t* val);
int ltf8_get(const char* cp, const char* end, int64_t* val);
// Appends at the block's `byte`; bytes appended, or -1 when memory runs out.
int itf8_put_blk(cram_block* b, int32_t val);

// The fixed-width integers of CRAM files: 32 bits, little-endian.
inline uint32_t cram_get_le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void cram_put_le32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
// From and to the handle's stream, one byte at a time: bytes consumed (1 to 5, 1 to 9), or -1
// when the stream ends first. With `raw`, the bytes as read are copied there (room for 5 or 9):
// a CRC-32 covers them as the writer spelt them, and writers spell the same number differently.
int itf8_read(cram_fd* fd, int32_t* val, unsigned char* raw = nullptr);
int ltf8_read(cram_fd* fd, int64_t* val, unsigned char* raw = nullptr);
int itf8_write(cram_fd* fd, int32_t val);  // 0, or -1 on a short write
