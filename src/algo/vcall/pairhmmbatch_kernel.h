// The sweeps of a pair-HMM batch (pairhmmbatch.h): up to sixteen reads against one haplotype,
// one read per lane, so that every lane runs the plain recurrence of its own read and no value
// moves between lanes. Plain data and one entry, so that the kernel's file needs nothing else.
#pragma once

#include <cstdint>

// The most reads a batch takes: one line of the AVX-512 kernel.
constexpr int kPairHmmBatchLanes = 16;

// Every array below is of whole lines, from a 64-byte boundary; "line x" of an array is its line
// x. A line holds one register's lanes of the kernel that runs the job: eight for the AVX2
// kernel, sixteen for the AVX-512 one. Lanes hold reads from the first on; the rest have length
// zero.
struct PairHmmBatchJob {
  int32_t rows;        // lines per matrix column: the longest read the matrices hold, plus one
  int32_t maxN;        // the batch's longest read
  const int32_t* n;    // each lane's read length (one line)
  int32_t m, a, b, s, w;  // the haplotype's length and its split, as the engines take them
  const char* hap;
  // The forward sweep's parameters by read position i (line i), lanes past their read zero;
  // pxN is px, or pm where the read base is 'N'; code is the read base.
  const float *fmm, *fgm, *fmi, *fii, *fmd, *fdd, *fpm, *fpxN;
  const int32_t* fcode;
  // The backward sweep's by backward row k = n - p (line k, 1 to maxN), md and dd of p - 1; rows
  // before backwardBlockRows (at most maxN + 1) are grouped as the vector engine's blocks in
  // every lane, after it per lane as `block` says (all ones: block grouping), and `start` marks
  // position 0.
  const float *bmm, *bgm, *bmi, *bii, *bmd, *bdd, *bpm, *bpxN;
  const int32_t *bcode, *block, *start;
  int32_t backwardBlockRows;
  // The priors by line for a haplotype base of A, C, G and T (four tables of `rows` lines each,
  // forward and backward), and four tables of scratch for other bytes.
  const float *fprior, *bprior;
  float* scratch;
  // Matrices by haplotype column, each row its M line then its Y line (column c at line
  // 2 c rows, row r of it 2 r lines further), forward column 0 and backward row 0 of backward
  // column 0 set by the caller (the sweeps write row 0 of their columns); xRows is 2 maxN lines
  // of scratch for the final sum. fEnd gets M of the row after each lane's read plus X of its
  // last row by column (line j - 1 for column j); bEnd BY of each lane's position 0 by column
  // (line c for column c).
  float *fM, *bM, *xRows, *fEnd, *bEnd;
  // Scratch for what the paired sweeps carry between tiles of rows: four lines per pair of
  // columns (two per column of the haplotype).
  float* carry;
  float boundary;
};

// Forward columns a+1 .. s and backward columns b+1 .. w (column 0 first when b is 0), on lines
// of eight lanes. Needs a processor with AVX2.
void pairhmmBatchAvx2(const PairHmmBatchJob& job);

// The same, bit for bit, on lines of sixteen lanes in 512-bit registers. Needs a processor (and
// an operating system) with AVX-512F.
void pairhmmBatchAvx512(const PairHmmBatchJob& job);

// Fills the priors of A, C, G and T (fprior and bprior of the job) for lines 0 .. maxN from the
// codes, pm and pxN. Needs a processor with AVX2.
void pairhmmBatchPriorsAvx2(const PairHmmBatchJob& job, float* fprior, float* bprior);

// The same on lines of sixteen lanes. Needs a processor with AVX-512F.
void pairhmmBatchPriorsAvx512(const PairHmmBatchJob& job, float* fprior, float* bprior);

// The final sum of each lane, as the engines add it up: `sums` holds each lane's running sum by
// forward column (line j), valid up to column `known` and extended to column s; `total` gets
// the lanes' sums. Needs a processor with AVX2.
void pairhmmBatchSumsAvx2(const PairHmmBatchJob& job, int known, double* sums, double* total);

// The same, bit for bit, on lines of sixteen lanes. Needs a processor with AVX-512F.
void pairhmmBatchSumsAvx512(const PairHmmBatchJob& job, int known, double* sums, double* total);
