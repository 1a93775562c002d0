#include "readdata/deflatecodec.h"

#include <libdeflate.h>

#include <memory>

namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

constexpr int kDefaultLevel = 6;
constexpr int kMaxLevel = 9;

// This thread's compressor for a level, made on first use; null when memory ran out.
libdeflate_compressor* compressorFor(int level) {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> byLevel[kMaxLevel + 1];
  if (level < 0 || level > kMaxLevel) level = kDefaultLevel;
  auto& c = byLevel[level];
  if (!c) c.reset(libdeflate_alloc_compressor(level));
  return c.get();
}

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(
      libdeflate_alloc_decompressor());
  return d.get();
}

}  // namespace

size_t deflate_raw_buffer(int level, const void* in, size_t n, void* out, size_t cap) {
  libdeflate_compressor* c = compressorFor(level);
  return c ? libdeflate_deflate_compress(c, in, n, out, cap) : 0;
}

long inflate_raw_buffer(const void* in, size_t n, void* out, size_t cap) {
  libdeflate_decompressor* d = decompressor();
  if (!d) return -1;
  size_t usedIn = 0, produced = 0;
  libdeflate_result r = libdeflate_deflate_decompress_ex(d, in, n, out, cap, &usedIn, &produced);
  return r == LIBDEFLATE_SUCCESS ? static_cast<long>(produced) : -1;
}

size_t deflate_gzip_buffer(int level, const void* in, size_t n, void* out, size_t cap) {
  libdeflate_compressor* c = compressorFor(level);
  return c ? libdeflate_gzip_compress(c, in, n, out, cap) : 0;
}

size_t deflate_gzip_bound(size_t n) {
  // Null asks for the bound over every compressor this library can make.
  return libdeflate_gzip_compress_bound(nullptr, n);
}

bool inflate_whole_stream(const void* in, size_t n, void* out, size_t want) {
  libdeflate_decompressor* d = decompressor();
  if (!d || n < 2) return false;
  const unsigned char* p = static_cast<const unsigned char*>(in);
  size_t usedIn = 0, produced = 0;
  libdeflate_result r;
  if (p[0] == 0x1f && p[1] == 0x8b)
    r = libdeflate_gzip_decompress_ex(d, in, n, out, want, &usedIn, &produced);
  else
    r = libdeflate_zlib_decompress_ex(d, in, n, out, want, &usedIn, &produced);
  return r == LIBDEFLATE_SUCCESS && usedIn == n && produced == want;
}
