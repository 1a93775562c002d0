// The standard CRC-32 (zlib's), computed by the fastest routine the processor supports.
#pragma once

#include <cstdint>

// Same value as zlib's crc32(crc, buf, len).
uint32_t crc32_dispatch(uint32_t crc, const void* buf, uint32_t len);
