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

// A base as samtools counts one when it indexes a FASTA file: a printable byte other than the
// space.
inline bool basescan_isBase(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u > ' ' && u < 0x7f;
}

// The sequence lines of a FASTA file as its .fai lays them out: lineBases bases, then a line end
// that fills the line to lineWidth bytes and closes with '\n'. What samtools indexes agrees: a line
// end may begin with a '\r' or with blanks. A byte disagrees with the layout when it is a line end
// ('\n' or '\r') where a base belongs; a base, or a '\n' before the last byte, where the line end
// belongs; anything but '\n' at a line's last byte. The scans below take n bytes of such lines,
// *column (or column) being the first byte's place in its line, and set *misplaced when a byte
// disagrees (leaving it as it is otherwise); they check the line-end bytes one by one and find a
// line end among the bases on the way.

// Copies the bases to dst as basescan_copyUpper does, stepping over the line ends; on return
// *column is the place of the byte after the last. Returns the number of bases copied; dst must
// have room for them.
size_t basescan_copyLineBases(char* dst, const char* src, size_t n, uint32_t* column, uint32_t lineBases,
                              uint32_t lineWidth, bool* misplaced);
size_t basescan_copyLineBases_scalar(char* dst, const char* src, size_t n, uint32_t* column,
                                     uint32_t lineBases, uint32_t lineWidth, bool* misplaced);

// The number of bases that read as N (see basescan_maskUnknown), N itself included, either case. Sets *unreadable when a base is no letter and no gap
// (a line end among the bases sets *misplaced and may set it too).
uint64_t basescan_countLineN(const char* p, size_t n, uint32_t column, uint32_t lineBases, uint32_t lineWidth,
                             bool* misplaced, bool* unreadable);
uint64_t basescan_countLineN_scalar(const char* p, size_t n, uint32_t column, uint32_t lineBases, uint32_t lineWidth,
                                    bool* misplaced, bool* unreadable);

// The offset of the first byte that disagrees with the layout, n when none does: a plain walk over
// every byte, for the message of a mismatch.
size_t basescan_firstMisplaced(const char* p, size_t n, uint32_t column, uint32_t lineBases, uint32_t lineWidth);

// Whether every byte of p[0, n) is 'A', 'C', 'G' or 'T' (upper case only). Eight bytes a step
// with plain integer arithmetic, the same on every processor.
bool basescan_allACGT(const char* p, size_t n);

// How a reference's bases read. An IUPAC nucleotide code (ACGTUMRWSYKVHDBN, either case) is
// itself. Every other printable character but a digit (another letter, the gaps '-', '.' and '*',
// any sign) reads as N, as bcftools reads it while samtools keeps it: masking with 'X' is common.
// The rest is unreadable: samtools drops a blank, a control byte, a NUL or a byte above 0x7E,
// moving every later base, and bcftools takes '0' for A but '5' for N.

// Rewrites to 'N' each byte of p[0, n) that reads as N but is no nucleotide code, up to the first
// unreadable byte, whose offset it returns (n when there is none).
size_t basescan_maskUnknown(char* p, size_t n);
size_t basescan_maskUnknown_scalar(char* p, size_t n);

// The offset of the first unreadable byte of p[0, n), n when there is none.
size_t basescan_firstUnreadable(const char* p, size_t n);
size_t basescan_firstUnreadable_scalar(const char* p, size_t n);

// The length of the common prefix of a[0, n) and b[0, n); the ranges may overlap.
size_t basescan_commonPrefix(const char* a, const char* b, size_t n);
size_t basescan_commonPrefix_scalar(const char* a, const char* b, size_t n);
