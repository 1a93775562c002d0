// Whole-buffer DEFLATE through libdeflate, for data that is compressed or inflated in one piece:
// BGZF blocks and CRAM's gzip blocks. Each thread keeps its own compressors (one per level) and
// one decompressor, so that pooled jobs neither allocate nor share state.
#pragma once

#include <cstddef>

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
