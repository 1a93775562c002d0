// Read realignment of region calling: each scored read clip is aligned to its most likely
// haplotype and that alignment is carried over to the reference, so that the site tests and the
// annotations see each read as its best haplotype explains it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/haplotype.h"
#include "readdata/allele.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

// One clip of a read, realigned. Name, bases and qualities are borrowed from the read (which
// must outlive it); the CIGAR is its own.
class RealignedRead : public Read {
 public:
  // The clip's part of `source` at `pos` with the reference-space `cigar`: leading deletions
  // move the start, operators without a BAM code are left out.
  RealignedRead(const Read& source, const ReadClip& clip, const Cigar& cigar, uint32_t pos);
  // `cigar` points into the read itself.
  RealignedRead(const RealignedRead&) = delete;
  RealignedRead& operator=(const RealignedRead&) = delete;

  ReadGroupInfo* readGroup = nullptr;  // the source's, so the sample stays the read's

 private:
  // A region realigns every read it scores, and most CIGARs have a word or three: those stay
  // in the read, longer ones go to the heap.
  static constexpr size_t kInlineWords = 4;
  uint32_t inlineWords_[kInlineWords];
  std::vector<uint32_t> moreWords_;
};

// The read group of a read or of the read a realigned read was made from; null when none.
ReadGroupInfo* readGroupOf(const Read* read);

// The offset of `read` in `haplotype` when it is an exact copy of a single stretch there and
// all its bases are A, C, G or T: the soft-clipping aligner with positive match and negative
// mismatch and gap scores then finds that stretch, as len M, because nothing scores higher.
// False when there is no such copy or more than one.
bool exactPlacement(const char* haplotype, size_t haplotypeLength, const char* read, size_t length, int32_t& offset);

// The offset of `read` in `haplotype` when the soft-clipping aligner with the default scores
// would place it there gap-free with exactly one mismatch: its bases are A, C, G or T, no stretch
// of the haplotype holds it exactly or with one mismatch elsewhere, and none of the alignments
// that could score as much instead (one base clipped at either end of the haplotype, one short
// deletion with every base matching) exists. `work` is scratch. False whenever that is not
// certain, also when repeats would make the check longer than it is worth.
bool singleMismatchPlacement(const char* haplotype, size_t haplotypeLength, const char* read, size_t length,
                             std::vector<int32_t>& work, int32_t& offset);

// Realigns clips [begin, end): row i of `likelihoods` (one value per haplotype allele) picks the
// clip's haplotype, the first of the largest values. Clips without a usable row or alignment,
// or whose alignment does not cover exactly their bases, are left as they were. The new reads
// are appended to `made`, which owns them. With debug flag 16 a CIGAR that does not cover the
// clip is a std::runtime_error naming the failed condition.
void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<Allele>& alleles,
                      const double* likelihoods, const Haplotype& refHaplotype, std::vector<ReadClip>& clips,
                      size_t begin, size_t end, int32_t flags, std::vector<std::unique_ptr<RealignedRead>>& made);
