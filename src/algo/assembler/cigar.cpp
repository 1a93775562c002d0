/*
 * Reverses a CIGAR in place and measures it, summing element lengths in 64 bits by each operator's
 * consume flags.
 */
#include "algo/assembler/cigar.h"

#include <algorithm>

void Cigar::reverse() { std::reverse(elems_.begin(), elems_.end()); }

int64_t Cigar::getReadLength() const {
  int64_t n = 0;
  for (const CigarElement& e : elems_)
    if (e.op->consumesReadBases) n += e.length;
  return n;
}

int64_t Cigar::getReferenceLength() const {
  int64_t n = 0;
  for (const CigarElement& e : elems_)
    if (e.op->consumesReferenceBases) n += e.length;
  return n;
}
