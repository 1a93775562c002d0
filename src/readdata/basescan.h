// Byte scans over stretches of a FASTA file's bases: counting N, copying in upper case and
// comparing. Each has a vector route on x86-64 (SSE2, which every such processor has) and a
// portable route of plain loops; the `_scalar` entries are the portable ones, kept callable
// everywhere so that tests hold the vector routes to them.
#pragma once

#include <cstddef>
#include <cstdint>

// The number of bytes of p[0, n) that are 'N' or 'n'.
uint64_t basescan_countN(const char* p, size_t n);
uint64_t basescan_countN_scalar(const char* p, size_t n);

// dst[i] = src[i] for i < n, with 'a'-'z' turned upper case and every other byte unchanged (gap
// and stop symbols would become control characters if bit 5 were cleared blindly). dst and src
// must not overlap.
void basescan_copyUpper(char* dst, const char* src, size_t n);
void basescan_copyUpper_scalar(char* dst, const char* src, size_t n);

// Copies the bases among n bytes of a FASTA file's sequence lines to dst as basescan_copyUpper
// does, stepping over the line terminators: a line holds lineBases bases, then terminator bytes
// up to lineWidth. *column is the first byte's place in its line, and on return the place of the
// byte after the last. Returns the number of bases copied; dst must have room for them.
size_t basescan_copyLineBases(char* dst, const char* src, size_t n, uint32_t* column, uint32_t lineBases,
                              uint32_t lineWidth);
size_t basescan_copyLineBases_scalar(char* dst, const char* src, size_t n, uint32_t* column,
                                     uint32_t lineBases, uint32_t lineWidth);

// Whether every byte of p[0, n) is 'A', 'C', 'G' or 'T' (upper case only). Eight bytes a step
// with plain integer arithmetic, the same on every processor.
bool basescan_allACGT(const char* p, size_t n);

// The length of the common prefix of a[0, n) and b[0, n); the ranges may overlap.
size_t basescan_commonPrefix(const char* a, const char* b, size_t n);
size_t basescan_commonPrefix_scalar(const char* a, const char* b, size_t n);
