// The forward row fill of the batch Smith-Waterman aligner (swbatch.cpp) in a vector kernel.
// Plain data and one entry per instruction set, so that the kernel's file needs nothing else.
#pragma once

#include <cstdint>

// One forward row r of the batch work areas: the rows above (r - 1) and the row to fill, one
// entry per reference column 0..n (column 0 is the border). Scores as in SWParameters.
struct SWForwardRow {
  const char* ref;  // the padded reference, n bases
  int32_t n;
  char base;        // the haplotype base of the row
  const int32_t* hUp;
  const int32_t* eUp;
  const int32_t* lenUp;
  int32_t* h;       // H
  int32_t* e;       // insertion state
  int32_t* len;     // insertion length
  int32_t* trace;   // 0 diagonal, -k insertion, +k deletion
  int32_t* spare;   // six rows of `stride` entries of scratch
  int64_t stride;
  int32_t match, mismatch, gapOpen, gapExtend;
  int32_t gapStateStart;  // the deletion state before column 1
  int32_t border = 0;        // H of column 0
  int32_t* delOut = nullptr; // when set: the deletion state of every column
};

namespace {

// Points `row` at row r of matrices H, E, ELen and trace, `stride` entries a row, with
// haplotype base `base`. Internal linkage, as this header is also built with kernel flags.
inline void pointAtRow(SWForwardRow& row, int32_t r, int64_t stride, int32_t* H, int32_t* E, int32_t* ELen,
                       int32_t* trace, char base) {
  const int64_t up = (int64_t(r) - 1) * stride, at = up + stride;
  row.base = base;
  row.hUp = H + up;
  row.eUp = E + up;
  row.lenUp = ELen + up;
  row.h = H + at;
  row.e = E + at;
  row.len = ELen + at;
  row.trace = trace + at;
}

}  // namespace

// Fills the row exactly as the cell-by-cell recurrence of swbatch.cpp does, eight columns at a
// time. Needs gapOpen <= gapExtend (a gap opens at no better score than it extends) and a
// processor with AVX2 (CpuFeatures::avx2).
void swForwardRowAvx2(const SWForwardRow& row);
// The same in sixteen columns at a time; needs AVX-512F (CpuFeatures::avx512f) besides.
void swForwardRowAvx512(const SWForwardRow& row);
