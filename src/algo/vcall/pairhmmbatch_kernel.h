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

// What the parameter fill reads and writes: the lanes' phred values and read bases by read
// position, into the job's parameter arrays (pairhmmBatchParameters*).
struct PairHmmBatchFill {
  int32_t maxN;          // the batch's longest read
  const int32_t* n;      // each lane's read length (one line)
  // Line p (p < maxN): each lane's base, insertion, deletion and gap-continuation phred values
  // of read position p in bytes 0 to 3 (each below 128), anything past the lane's read; and
  // line r (1 to maxN) of `backwardPhred` the same of position n - r.
  const uint32_t* phred;
  const uint32_t* backwardPhred;
  // Line p: each lane's read base at position p, anything past the read; lines 0 .. maxN, made
  // zero past each read by the fill. The job's bcode likewise by backward line (position n - r
  // at line r), lines 1 .. maxN.
  int32_t* fcode;
  const float* eps;    // 10^(-q/10) for q = 0 to 127
  const float* match;  // match to match at hi * (hi + 1) / 2 + lo of the insertion and deletion phred
  // The job's arrays, each in the order mm, gm, mi, ii, md, dd, pm, pxN: lines 0 .. maxN of each.
  float* f[8];
  float* b[8];
  int32_t *bcode, *block, *start;
};

// Forward columns a+1 .. s and backward columns b+1 .. w (column 0 first when b is 0), on lines
// of eight lanes. Needs a processor with AVX2.
void pairhmmBatchAvx2(const PairHmmBatchJob& job);

// The same, bit for bit, on lines of sixteen lanes in 512-bit registers. Needs a processor (and
// an operating system) with AVX-512F.
void pairhmmBatchAvx512(const PairHmmBatchJob& job);

// Fills the forward and backward parameters, codes and masks of the job (lines 0 .. maxN) from
// the lanes' phred values, as the engines derive them. Needs a processor with AVX2.
void pairhmmBatchParametersAvx2(const PairHmmBatchFill& fill);

// The same on lines of sixteen lanes. Needs a processor with AVX-512F.
void pairhmmBatchParametersAvx512(const PairHmmBatchFill& fill);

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
