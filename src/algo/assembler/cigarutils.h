// CIGAR utilities of the assembly layer: aligning a haplotype to its reference window into a
// clean, left-aligned haplotype CIGAR, projecting a read through its haplotype onto the
// reference, left-aligning indels and cutting CIGARs to windows. Stateless; every operation works
// on values the caller owns.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "algo/assembler/cigar.h"
#include "algo/assembler/smithwaterman.h"

struct CigarUtils {
  // "10M2I5M"; empty for an empty CIGAR.
  static std::string toString(const Cigar& cigar);

  // Merge-append of e to c. A D can never open a CIGAR: on an empty c its length is added to
  // leadingDeletion instead (the start moves).
  static void appendElement(Cigar& c, const CigarElement& e, int& leadingDeletion);

  // Projects a read aligned to a haplotype (readVsHap, starting at readStart on the haplotype)
  // through the haplotype's alignment to the reference (hapVsRef) into out (empty on entry).
  // Returns the read's start relative to the first reference base of hapVsRef. Throws
  // std::runtime_error when the read runs past the haplotype with anything but I or S.
  static int combine(const Cigar& readVsHap, const Cigar& hapVsRef, Cigar& out, int readStart);

  // Moves the indel of a two-element CIGAR (M then I or D) as far left as the bases allow. The
  // bases start where the CIGAR starts; the caller guarantees that the CIGAR fits them.
  static void leftAlignIndel(Cigar& cigar, const char* refBases, const char* readBases);

  // Left-aligns every indel inside the M run that directly precedes it. out may be the input.
  // Throws std::runtime_error when the CIGAR reaches past refLength or readLength from the given
  // starts (nothing is read then) and, should the reference length change, with
  // "leftAlignCigarSequentially failed for <input> ".
  static void leftAlignCigarSequentially(const Cigar& in, const char* refBases, int64_t refLength,
                                         const char* readBases, int64_t readLength, int refStart,
                                         int readStart, Cigar& out);

  // Cuts the CIGAR to the read-side window [start, end] (inclusive). N, H and P throw
  // std::runtime_error "Unsupported cigar operator in trimCigar" and leave the CIGAR unchanged.
  static void trimCigar(Cigar& cigar, int start, int end);

  // Aligns a haplotype to its reference window into out: true when out holds a CIGAR that starts
  // at the window's first base, has no soft clip and covers the whole window.
  static bool alignToReference(const char* ref, int refLength, const char* hap, int hapLength,
                               Cigar& out);

  // Prepares the caller-owned work areas of alignToReferenceWithOverhang for a reference of
  // refLength and haplotypes of at most altLength bases. The block (allocated with malloc, freed
  // by the caller with free) only grows, by half again what is needed. Throws std::bad_alloc
  // when it cannot be grown (the old block is released then) and std::runtime_error when the
  // sizes cannot be represented.
  static void allocSWBuffers(uint32_t& capacity, void*& block, int refLength, int altLength,
                             SWBatchWorkAreas& areas);

  // alignToReference for one haplotype of a sorted batch, with the batch aligner and the work
  // areas of allocSWBuffers; the four integers describe the rows shared with the previous and
  // next haplotypes (SWPairwiseAlignment::alignInBatch) and altCapacity is the altLength the
  // areas were prepared for.
  static bool alignToReferenceWithOverhang(const char* ref, int refLength, const char* hap,
                                           int hapLength, int fwdValid, int fwdEnd, int bwdValid,
                                           int bwdRows, int altCapacity, Cigar& out,
                                           const SWBatchWorkAreas& areas);
};
