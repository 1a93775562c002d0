// Candidate haplotypes of local assembly, their locations and the events (SNPs, insertions,
// deletions) read off their alignment to the reference haplotype.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/assemblytables.h"
#include "algo/assembler/cigar.h"

// A span [start, end) on a contig; coordinates are printed as stored (0-based, end exclusive).
struct GenomeLoc {
  uint32_t contigIndex = 0;
  int32_t start = 0;
  int32_t end = 0;
  const char* contigName = assemblyEmptyString;  // not owned

  bool isUnmapped() const {
    return contigName == assemblyEmptyString || contigName == nullptr || contigName[0] == 0;
  }
  // "chr1:100-104", or "unmapped".
  std::string toString() const;
};

class Haplotype;

// One difference of a haplotype from the reference haplotype. The reference allele is the
// reference haplotype's bases over `location`; the alternate allele is haplotype->bases[offset,
// offset + length). Indels carry the reference base before them as anchor.
struct HaplotypeEvent {
  enum : int32_t { SNP = 0, INSERTION = 1, DELETION = 2 };
  int32_t type = SNP;
  GenomeLoc location;
  const Haplotype* haplotype = nullptr;  // not owned
  uint32_t offset = 0;
  uint32_t length = 0;
};

// Events in extraction order; valid only while the haplotypes they point to live.
using EventMap = std::vector<HaplotypeEvent>;

class Haplotype {
 public:
  Haplotype() = default;
  // A haplotype over bases it does not own (they must outlive it).
  Haplotype(const char* b, uint64_t len, bool isRef = false)
      : bases(const_cast<char*>(b)), length(len), isReference(isRef) {}
  virtual ~Haplotype();
  Haplotype(const Haplotype&) = delete;
  Haplotype& operator=(const Haplotype&) = delete;

  // Appends h's events against the reference haplotype ref to events. h's CIGAR is read as an
  // alignment against ref's bases from index h.start - ref.start. Throws std::runtime_error when
  // the CIGAR reaches outside either haplotype's bases (nothing is appended then).
  static void extractEvents(const Haplotype& h, const Haplotype& ref, EventMap& events);
  // "bases=ACGT,len=4,GenomeLoc=chr1:100-104,isRef=t,score=-1500*.001,cigar=4M"
  std::string toString() const;
  // The text of h, then ",events=EventMap{", "loc/alt," per event, and '}'; no line end.
  static void printWithEvents(FILE* out, const Haplotype& h, const Haplotype& ref);

  char* bases = nullptr;
  uint64_t length = 0;
  GenomeLoc location;
  bool isReference = false;
  double score = 0;
  Cigar cigar;
  bool ownsBases = false;  // bases were made by copyBases and are released with delete[]
};

// A NUL-terminated copy of n characters (stopping early at a NUL of the source, the rest NUL);
// a 2-character array for n = 0. Released with delete[].
char* copyBases(const char* bases, uint64_t n);
