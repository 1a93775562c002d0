/*
 * Reads the differences between a haplotype and its reference haplotype off the CIGAR, and renders
 * both as text. The extraction walks the CIGAR with one index into each base array. The events it
 * appends point back to the haplotype instead of copying alleles, so printing slices each
 * alternate allele out of the haplotype's own bases.
 */
#include "algo/assembler/haplotype.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/cigarutils.h"

std::string GenomeLoc::toString() const {
  if (isUnmapped()) return "unmapped";
  return std::string(contigName) + ":" + std::to_string(start) + "-" + std::to_string(end);
}

Haplotype::~Haplotype() {
  if (ownsBases) delete[] bases;
}

char* copyBases(const char* bases, uint64_t n) {
  // The trailing () zeroes the array, which supplies the terminator and the padding after an early
  // stop.
  char* out = new char[n == 0 ? 2 : n + 1]();
  for (uint64_t i = 0; i < n && bases[i] != 0; ++i) out[i] = bases[i];
  return out;
}

void Haplotype::extractEvents(const Haplotype& h, const Haplotype& ref, EventMap& events) {
  if (h.cigar.empty()) return;
  const int64_t r0 = static_cast<int64_t>(h.location.start) - ref.location.start;
  // The CIGAR indexes both base arrays directly, so it must fit them.
  if (r0 < 0 || r0 + h.cigar.getReferenceLength() > static_cast<int64_t>(ref.length) ||
      h.cigar.getReadLength() > static_cast<int64_t>(h.length))
    throw std::runtime_error("haplotype CIGAR " + CigarUtils::toString(h.cigar) +
                             " does not fit the haplotype or its reference");
  // r indexes ref's bases, not the contig, so the lambda below adds ref.location.start; hi indexes
  // h's bases.
  int64_t r = r0;
  int64_t hi = 0;
  const size_t n = h.cigar.size();
  auto event = [&](int32_t type, int64_t start, int64_t end, int64_t offset, int64_t len) {
    HaplotypeEvent e;
    e.type = type;
    e.location.contigIndex = ref.location.contigIndex;
    e.location.contigName = ref.location.contigName;
    e.location.start = static_cast<int32_t>(ref.location.start + start);
    e.location.end = static_cast<int32_t>(ref.location.start + end);
    e.haplotype = &h;
    e.offset = static_cast<uint32_t>(offset);
    e.length = static_cast<uint32_t>(len);
    events.push_back(e);
  };
  for (size_t i = 0; i < n; ++i) {
    const CigarElement& el = h.cigar[i];
    const int64_t len = el.length;
    if (el.op == &CigarOperator::M || el.op == &CigarOperator::EQ || el.op == &CigarOperator::X) {
      // M does not tell matches from mismatches, so bases are compared; adjacent mismatches become
      // separate SNP events.
      for (int64_t k = 0; k < len; ++k)
        if (ref.bases[r + k] != h.bases[hi + k]) event(HaplotypeEvent::SNP, r + k, r + k + 1, hi + k, 1);
      r += len;
      hi += len;
    } else if (el.op == &CigarOperator::I) {
      // An insertion at either end of the alignment has no anchor inside it.
      if (r > 0 && i != 0 && i != n - 1) event(HaplotypeEvent::INSERTION, r - 1, r, hi - 1, len + 1);
      hi += len;
    } else if (el.op == &CigarOperator::S) {
      // Soft-clipped bases are present in h but unaligned, so only hi moves.
      hi += len;
    } else if (el.op == &CigarOperator::D) {
      // The location starts at the anchor base: with both haplotypes starting at 100, 3M2D4M
      // reaches here with r = hi = 3 and gives location 102-105, offset 2, length 1.
      if (r > 0) event(HaplotypeEvent::DELETION, r - 1, r + len, hi - 1, 1);
      r += len;
    } else {
      if (el.op->consumesReferenceBases) r += len;
      if (el.op->consumesReadBases) hi += len;
    }
  }
}

std::string Haplotype::toString() const {
  std::string s = "bases=";
  s.append(bases, length);
  s += ",len=" + std::to_string(length);
  s += ",GenomeLoc=" + location.toString();
  s += isReference ? ",isRef=t" : ",isRef=f";
  // Printed as whole thousandths, so smaller score differences are rounded away.
  s += ",score=" + std::to_string(std::llround(score * 1000)) + "*.001";
  s += ",cigar=" + CigarUtils::toString(cigar);
  return s;
}

void Haplotype::printWithEvents(FILE* out, const Haplotype& h, const Haplotype& ref) {
  EventMap events;
  extractEvents(h, ref, events);
  std::string s = h.toString() + ",events=EventMap{";
  for (const HaplotypeEvent& e : events) {
    s += e.location.toString();
    s += '/';
    // The allele is a slice with no terminator of its own, hence the explicit length.
    s.append(e.haplotype->bases + e.offset, e.length);
    s += ',';
  }
  s += '}';
  fwrite(s.data(), 1, s.size(), out);
}
