// The routes of crc32_dispatch with the processor check taken out, so that tests and
// benchmarks can drive every routine on any machine that has it.
#pragma once

#include <cstdint>

// 1 when the processor reports what the carry-less-multiplication routine needs (the flag that
// crc32_dispatch uses), else 0.
int crc32_folding_flag();

// crc32_dispatch with `foldingFlag` in place of the processor's.
uint32_t crc32_dispatch_with(int foldingFlag, uint32_t crc, const void* buf, uint32_t len);
