// One row of the default Smith-Waterman fill (smithwaterman.cpp) in a vector kernel. Plain data
// and one entry per instruction set, so that the kernel's file needs nothing else.
#pragma once

#include <cstdint>

// Row i of align's matrices: the row above (i - 1) and the row to fill, columns 0..m (column 0
// is the border). Scores as in SWParameters.
struct SWAlignRow {
  const int32_t* hUp;
  const int32_t* eUp;
  const int32_t* profile;  // column c: the score of the row's reference base against read[c - 1]
  int32_t* h;
  int32_t* e;              // vertical gap (deletion) state
  int32_t* f;              // horizontal gap (insertion) state
  int32_t m;
  int32_t border;          // H of column 0
  int32_t gapOpen, gapExtend;
  int32_t gapStateStart;   // the insertion state before column 1
};

// Fills columns 1..m of the row with the values of the cell-by-cell recurrence, eight columns at
// a time. Needs gapOpen <= gapExtend and a processor with AVX2 (CpuFeatures::avx2).
void swAlignRowAvx2(const SWAlignRow& row);
// The same in sixteen columns at a time; needs AVX-512F (CpuFeatures::avx512f) besides.
void swAlignRowAvx512(const SWAlignRow& row);
