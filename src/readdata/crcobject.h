// A table-driven CRC for any reflected generating polynomial of up to 64 bits. Built once,
// then shared read-only by every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class CrcObject {
 public:
  // `polynomial` in reflected form (0xEDB88320 for the CRC-32 of zlib and gzip); `canonical`
  // inverts the value before and after the computation, as zlib does.
  CrcObject(uint64_t polynomial, int degree, bool canonical);
  ~CrcObject();
  CrcObject(const CrcObject&) = delete;
  CrcObject& operator=(const CrcObject&) = delete;

  // Continues the finished CRC `crc` over `len` bytes of `buf`.
  uint64_t extend(uint64_t crc, const void* buf, size_t len) const;

 private:
  struct Tables;
  std::unique_ptr<Tables> tables_;
};
