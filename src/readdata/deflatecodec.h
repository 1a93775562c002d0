// Whole-buffer DEFLATE through libdeflate, for data that is compressed or inflated in one piece:
// BGZF blocks and CRAM's gzip blocks. Each thread keeps its own compressors (one per level) and
// one decompressor, so that pooled jobs neither allocate nor share state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Levels are zlib's: -1 the default (6), 0 stored blocks only, 1 to 9; libdeflate takes the
// same numbers. Anything else is treated as the default.

// Raw DEFLATE (RFC 1951) of `n` bytes into `out` (room for `cap`); the compressed size, or 0
// when the output does not fit or no compressor could be made.
size_t deflate_raw_buffer(int level, const void* in, size_t n, void* out, size_t cap);

// Inflates raw DEFLATE data into `out` (room for `cap`). Returns the inflated size, or -1 when
// the data are damaged or inflate to more than `cap` bytes. Bytes after the end of the stream
// are ignored, as zlib's inflate does with Z_FINISH.
long inflate_raw_buffer(const void* in, size_t n, void* out, size_t cap);

// A gzip member (RFC 1952, plain 10-byte header) of `n` bytes into `out`; its size, or 0 when
// it does not fit. deflate_gzip_bound gives room that always suffices.
size_t deflate_gzip_buffer(int level, const void* in, size_t n, void* out, size_t cap);
size_t deflate_gzip_bound(size_t n);

// True when `in` is exactly one gzip or zlib stream that inflates to exactly `want` bytes
// (checksum included) into `out`. Anything else (several members, another length, damage)
// returns false and leaves the caller to its general path.
bool inflate_whole_stream(const void* in, size_t n, void* out, size_t want);

// Run-length DEFLATE: literals and matches at distance 1 only, the run-length strategy of
// zlib, made here in two passes over the input so that a method trial learns the exact size
// of the gzip member before (and without) writing it. Each block of up to kBlockBytes input
// bytes gets the cheapest of dynamic codes, the fixed codes or stored blocks. One instance per
// thread; it keeps its plan between plan() and write().
class RunLengthDeflate {
 public:
  static constexpr size_t kBlockBytes = 1 << 16;

  // Plans the member of `n` bytes at `in` (which must stay valid until write()) and returns its
  // exact size, gzip header and trailer included.
  size_t plan(const void* in, size_t n);
  // Writes the planned member with `crc`, the CRC-32 of the input, into `out`; its size, or 0
  // when `cap` is smaller than that.
  size_t write(void* out, size_t cap, uint32_t crc) const;

 private:
  enum Kind : unsigned char { kStored, kFixed, kDynamic };
  struct Block {
    size_t start, end;  // input bytes
    Kind kind;
    unsigned char litLen[286];
    unsigned char clLen[19];
    int hlit, hclen;
  };
  const unsigned char* in_ = nullptr;
  size_t n_ = 0;
  size_t size_ = 0;
  std::vector<Block> blocks_;
};
