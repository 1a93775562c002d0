/*
 * Builds, translates and normalises the CIGARs that relate reads, haplotypes and reference
 * windows. Both haplotype alignments pad the two sequences, run a Smith-Waterman aligner and pass
 * its CIGAR to finishHaplotypeCigar, which trims the padding, covers the whole window and
 * left-aligns the indels. The variant with overhang needs areas that allocSWBuffers has carved
 * beforehand for lengths at least as large. combine stands apart and projects a read-to-haplotype
 * CIGAR through a haplotype-to-reference one.
 */
#include "algo/assembler/cigarutils.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "algo/assembler/swprefix.h"

namespace {

inline bool isMatchOp(const CigarOperator* o) {
  return o == &CigarOperator::M || o == &CigarOperator::EQ || o == &CigarOperator::X;
}
inline bool isInsertOp(const CigarOperator* o) {
  return o == &CigarOperator::I || o == &CigarOperator::S;
}
inline bool isIndelOp(const CigarOperator* o) {
  return o == &CigarOperator::I || o == &CigarOperator::D;
}

bool hasSoftClip(const Cigar& c) {
  for (const CigarElement& e : c)
    if (e.op == &CigarOperator::S) return true;
  return false;
}

// Steps shared by both haplotype alignments once the aligner has written out: reject an
// alignment that does not start at the padded window's first base or clips, remove the padding,
// cover the whole window and left-align.
bool finishHaplotypeCigar(const SWAlignmentResult& res, const char* ref, int refLength,
                          const char* hap, int hapLength, Cigar& out) {
  // On false, out still holds the aligner's CIGAR, padding included, and is no usable answer.
  if (res.alignmentOffset > 0 || hasSoftClip(out)) return false;
  CigarUtils::trimCigar(out, swPaddingLength, swPaddingLength + hapLength - 1);
  int64_t covered = out.getReferenceLength();
  // A CIGAR reaching past the window cannot be placed on it.
  if (covered > refLength) return false;
  // The uncovered rest of the window becomes a trailing deletion: 8M on a 10-base window turns
  // into 8M2D, which left-alignment may then move.
  if (covered < refLength) out.add(int32_t(refLength - covered), &CigarOperator::D);
  CigarUtils::leftAlignCigarSequentially(out, ref, refLength, hap, hapLength, 0, 0, out);
  return true;
}

// Lengths are later converted to size_t, where a negative one would become huge. Zero is accepted.
void checkLengths(int refLength, int hapLength) {
  if (refLength < 0 || hapLength < 0)
    throw std::runtime_error("negative sequence length for a haplotype alignment: reference " +
                             std::to_string(refLength) + ", haplotype " +
                             std::to_string(hapLength));
}

}  // namespace

std::string CigarUtils::toString(const Cigar& cigar) {
  std::string s;
  for (const CigarElement& e : cigar) {
    s += std::to_string(e.length);
    s += e.op->name;
  }
  return s;
}

// A deletion before the first stored element is not written but added to leadingDeletion, so it
// moves the alignment's start: 2D then 3M from offset 5 gives 3M at 7.
void CigarUtils::appendElement(Cigar& c, const CigarElement& e, int& leadingDeletion) {
  if (c.empty() && e.op == &CigarOperator::D) {
    leadingDeletion += e.length;
    return;
  }
  c.add(e.length, e.op);
}

// Walks both CIGARs in step, appends the read's alignment against the reference to out and returns
// its reference offset. readStart is the read's offset on the haplotype. With readVsHap 5M,
// hapVsRef 3M2D4M and readStart 1, the first haplotype piece is 2M at offset 1; out becomes 2M2D3M
// and 1 is returned. out is not cleared here and has to come in empty, or a leading deletion would
// not be recognised.
int CigarUtils::combine(const Cigar& readVsHap, const Cigar& hapVsRef, Cigar& out, int readStart) {
  const int p = readStart;
  int h = 0, r = 0;
  size_t hi = 0;
  for (; hi < hapVsRef.size(); ++hi) {
    const CigarElement& e = hapVsRef[hi];
    if (e.op->consumesReadBases) h += e.length;
    if (e.op->consumesReferenceBases) r += e.length;
    // The test is strict, so a deletion exactly at readStart is passed over: for 3M2D4M and
    // readStart 3 the walk stops at 4M with h 7 and r 9, and the read starts at 5.
    if (h > p) break;
  }
  // The read starts at or past the haplotype's end, so its CIGAR is taken unchanged and the offset
  // is extrapolated one reference base per haplotype base.
  if (hi == hapVsRef.size()) {
    for (const CigarElement& e : readVsHap) out.push_back(e);
    return p - h + r;
  }
  CigarElement hapPiece{h - p, hapVsRef[hi].op};
  // r has passed the whole element, so it goes back by the part still to be used. Inside an
  // insertion it already names the next reference base.
  if (hapPiece.op->consumesReferenceBases) r -= h - p;
  int a = r;
  if (readVsHap.empty()) return a;
  size_t ri = 0;
  CigarElement readPiece = readVsHap[0];
  for (;;) {
    const CigarOperator* ro = readPiece.op;
    const CigarOperator* ho = hapPiece.op;
    if (isMatchOp(ro)) {
      if (isMatchOp(ho) || isInsertOp(ho)) {
        int n = std::min(readPiece.length, hapPiece.length);
        appendElement(out, {n, isMatchOp(ho) ? &CigarOperator::M : &CigarOperator::I}, a);
        readPiece.length -= n;
        hapPiece.length -= n;
      } else if (ho == &CigarOperator::D) {
        // The haplotype's deletion uses up no read base, so the read piece waits for the next
        // haplotype element.
        appendElement(out, {hapPiece.length, &CigarOperator::D}, a);
        hapPiece.length = 0;
      } else {
        hapPiece.length = 0;
      }
    } else if (isInsertOp(ro)) {
      // Bases the haplotype lacks use up nothing of the haplotype piece, which stays for the next
      // round. S stays S.
      appendElement(out, readPiece, a);
      readPiece.length = 0;
    } else if (ro == &CigarOperator::D) {
      if (isMatchOp(ho) || isInsertOp(ho)) {
        int n = std::min(readPiece.length, hapPiece.length);
        // A read deletion over haplotype-inserted bases deletes nothing of the reference.
        if (isMatchOp(ho)) appendElement(out, {n, &CigarOperator::D}, a);
        readPiece.length -= n;
        hapPiece.length -= n;
      } else if (ho == &CigarOperator::D) {
        // Both deletions count, as this one leaves the read's own deletion pending: 1M2D1M over
        // 2M3D2M from readStart 0 gives 1M5D1M.
        appendElement(out, {hapPiece.length, &CigarOperator::D}, a);
        hapPiece.length = 0;
      } else {
        hapPiece.length = 0;
      }
    } else {
      readPiece.length = 0;
    }
    if (readPiece.length == 0) {
      if (++ri == readVsHap.size()) return a;
      readPiece = readVsHap[ri];
    }
    if (hapPiece.length == 0) {
      if (++hi == hapVsRef.size()) break;
      hapPiece = hapVsRef[hi];
    }
  }
  // The haplotype ends while read bases remain: only inserted or clipped bases may follow.
  if (readPiece.length <= 0) return a;
  // The first leftover element may be partly used, so its length comes from readPiece and not from
  // readVsHap.
  bool first = true;
  for (; ri < readVsHap.size(); ++ri) {
    CigarElement e = first ? readPiece : readVsHap[ri];
    first = false;
    if (e.length <= 0) break;
    if (!isInsertOp(e.op))
      throw std::runtime_error("o1 == CigarOperator::I || o1 == CigarOperator::S");
    appendElement(out, e, a);
  }
  return a;
}

// Shifts the indel of an M-plus-indel CIGAR left while the base before it equals its last base;
// other shapes stay as they are. For 3M1D over reference CAAA two steps succeed and give 1M1D2M.
// Both pointers must address the CIGAR's first base.
void CigarUtils::leftAlignIndel(Cigar& cigar, const char* refBases, const char* readBases) {
  if (cigar.size() != 2 || cigar[0].op != &CigarOperator::M || !isIndelOp(cigar[1].op)) return;
  const int32_t n = cigar[0].length, d = cigar[1].length;
  const CigarOperator* indel = cigar[1].op;
  const char* b = indel == &CigarOperator::I ? readBases : refBases;
  int32_t k = 0;
  while (k < n && b[n - 1 - k] == b[n + d - 1 - k]) ++k;
  if (k == 0) return;
  cigar.clear();
  // A shift that reaches the start writes no zero-length M: 3M1D over AAAA becomes 1D3M.
  if (n - k > 0) cigar.push_back({n - k, &CigarOperator::M});
  cigar.push_back({d, indel});
  cigar.push_back({k, &CigarOperator::M});
}

void CigarUtils::leftAlignCigarSequentially(const Cigar& in, const char* refBases,
                                            int64_t refLength, const char* readBases,
                                            int64_t readLength, int refStart, int readStart,
                                            Cigar& out) {
  for (const CigarElement& e : in)
    if (e.length < 0)
      throw std::runtime_error("cannot left-align CIGAR " + toString(in) +
                               ": negative element length");
  // leftAlignIndel indexes the bases without bounds, so both spans are checked before the first
  // access.
  if (refStart < 0 || readStart < 0 || refStart + in.getReferenceLength() > refLength ||
      readStart + in.getReadLength() > readLength)
    throw std::runtime_error("cannot left-align CIGAR " + toString(in) + " from reference " +
                             std::to_string(refStart) + " and read " + std::to_string(readStart) +
                             ": it reaches past the " + std::to_string(refLength) +
                             "-base reference or the " + std::to_string(readLength) +
                             "-base read");
  Cigar work, result;
  int64_t r = refStart, q = readStart;
  for (const CigarElement& e : in) {
    work.add(e.length, e.op);
    if (isIndelOp(e.op)) {
      leftAlignIndel(work, refBases + r, readBases + q);
      for (const CigarElement& w : work) result.add(w.length, w.op);
      r += work.getReferenceLength();
      q += work.getReadLength();
      work.clear();
    }
  }
  for (const CigarElement& w : work) result.add(w.length, w.op);
  if (result.getReferenceLength() != in.getReferenceLength())
    throw std::runtime_error("leftAlignCigarSequentially failed for " + toString(in) + " ");
  // Assigned last, so in and out may be the same object, as in finishHaplotypeCigar, and out is
  // untouched when this throws.
  out = std::move(result);
}

// Cuts the CIGAR to the read bases start to end, 0-based and inclusive, with pos counting the read
// bases passed. 3M2I5M cut to 1 to 5 gives 2M2I1M. Adjacent pieces with one operator gather in
// pendingLength until another operator arrives. An N, H or P met before the window's end throws
// and leaves cigar unchanged.
void CigarUtils::trimCigar(Cigar& cigar, int start, int end) {
  Cigar result;
  int64_t pos = 0, pendingLength = 0;
  const CigarOperator* pendingOp = nullptr;
  auto flush = [&]() {
    result.push_back({int32_t(pendingLength), pendingOp});
    pendingLength = 0;
  };
  for (const CigarElement& e : cigar) {
    const CigarOperator* o = e.op;
    if (pos > end && o != &CigarOperator::D) break;
    if (o == &CigarOperator::D) {
      // A deletion at the window's left edge, or right after its last base, stays.
      if (pos >= start && e.length != 0) {
        if (pendingOp && pendingOp != &CigarOperator::D) flush();
        pendingLength += e.length;
        pendingOp = o;
      }
    } else if (isMatchOp(o) || isInsertOp(o)) {
      // Inclusive overlap of the element with the window, zero or negative when they do not meet.
      // In the example the leading 3M covers 0 to 2 and contributes 2.
      int64_t overlap = std::min<int64_t>(end, pos + e.length - 1) - std::max<int64_t>(start, pos) + 1;
      if (overlap > 0) {
        if (pendingOp && pendingOp != o) flush();
        pendingLength += overlap;
        pendingOp = o;
      }
      pos += e.length;
    } else {
      throw std::runtime_error("Unsupported cigar operator in trimCigar");
    }
  }
  if (pendingLength > 0) flush();
  cigar = std::move(result);
}

// Runs the prefix aligner first and the full one only if the CIGAR has four or more elements. An
// empty haplotype needs neither, being one deletion across the window.
bool CigarUtils::alignToReference(const char* ref, int refLength, const char* hap, int hapLength,
                                  Cigar& out) {
  checkLengths(refLength, hapLength);
  out.clear();
  if (hapLength == 0) {
    out.add(refLength, &CigarOperator::D);
    return true;
  }
  std::string paddedRef, paddedHap;
  paddedRef.reserve(size_t(refLength) + 2 * swPaddingLength);
  paddedRef.append(swPadding);
  if (refLength > 0) paddedRef.append(ref, size_t(refLength));
  paddedRef.append(swPadding);
  paddedHap.reserve(size_t(hapLength) + 2 * swPaddingLength);
  paddedHap.append(swPadding).append(hap, size_t(hapLength)).append(swPadding);

  SWAlignmentResult res(&out);
  SMITHWATERMAN::SWPairwiseAlignmentPrefix prefixAligner;
  prefixAligner.align(res, paddedRef.data(), int32_t(paddedRef.size()), paddedHap.data(),
                      int32_t(paddedHap.size()), defaultSWParameters);
  // A shifted or clipped prefix alignment is final; the full aligner is not tried.
  if (res.alignmentOffset > 0 || hasSoftClip(out)) return false;
  if (out.size() >= 4) {
    // A fragmented prefix alignment is redone over the whole pair.
    out.clear();
    res = SWAlignmentResult(&out);
    SMITHWATERMAN::SWPairwiseAlignment aligner;
    aligner.align(res, paddedRef.data(), int32_t(paddedRef.size()), paddedHap.data(),
                  int32_t(paddedHap.size()), defaultSWParameters);
  }
  return finishHaplotypeCigar(res, ref, refLength, hap, hapLength, out);
}

// Ensures that block can hold the areas for these lengths and carves it. A sufficient block is
// kept, but carving and border values are redone on each call because the offsets depend on both
// lengths. block comes from malloc, and areas from an earlier call dangle once it is replaced.
void CigarUtils::allocSWBuffers(uint32_t& capacity, void*& block, int refLength, int altLength,
                                SWBatchWorkAreas& areas) {
  checkLengths(refLength, altLength);
  const int64_t pad = swPaddingLength;
  const int64_t rows = int64_t(refLength) + 2 * pad + 1;
  const int64_t cols = int64_t(altLength) + 2 * pad + 1;
  const int64_t cells = rows * cols;
  const int64_t span = std::max(rows, cols);
  // Must match the carving below: eleven int arrays and one byte array make 45 bytes a cell, three
  // int arrays make 12 per span, and the two padded sequences take the rest. A new area needs its
  // share here.
  const int64_t bytes = int64_t(altLength) + refLength + 4 * pad + 45 * cells + 12 * span;
  if (bytes > capacity) {
    // Growing by half leaves room for longer sequences: a need of 1000 bytes allocates 1500. The
    // limits are tested before the old block is freed, so that throw leaves it intact.
    const int64_t grown = bytes + bytes / 2;
    if (grown > int64_t(UINT32_MAX) || cells > INT32_MAX)
      throw std::runtime_error("Smith-Waterman work areas for a " + std::to_string(refLength) +
                               "-base reference and " + std::to_string(altLength) +
                               "-base haplotypes need " + std::to_string(bytes) +
                               " bytes, more than 4 GiB");
    std::free(block);
    block = nullptr;
    capacity = 0;
    areas = SWBatchWorkAreas();
    // Never go on with the old, smaller block: callers would overrun it.
    block = std::malloc(size_t(grown));
    if (!block) throw std::bad_alloc();
    capacity = uint32_t(grown);
  }
  char* p = static_cast<char*>(block);
  auto ints = [&](int64_t count) {
    int32_t* a = reinterpret_cast<int32_t*>(p);
    p += count * int64_t(sizeof(int32_t));
    return a;
  };
  areas.rows = int32_t(rows);
  areas.cols = int32_t(cols);
  // The int arrays come first to keep malloc's alignment; the byte areas after them need none.
  areas.fwdH = ints(cells);
  areas.fwdE = ints(cells);
  areas.fwdTrace = ints(cells);
  areas.colList0 = ints(span);
  areas.fwdELen = ints(cells);
  areas.joinLen = ints(cells);
  areas.bwdH = ints(cells);
  areas.bwdDel = ints(cells);
  areas.bwdE = ints(cells);
  areas.joinColumn = ints(cells);
  areas.spare = ints(cells);
  areas.joinTrace = ints(cells);
  areas.colList1 = ints(span);
  areas.seeds = ints(span);
  areas.marker = reinterpret_cast<uint8_t*>(p);
  p += cells;
  areas.paddedRef = p;
  p += rows - 1;
  areas.paddedAlt = p;

  // Cells lie in runs of rows, one run per haplotype column. The first run is set here, and the
  // second for bwdE, since the block may hold old values.
  for (int64_t i = 0; i < rows; ++i) {
    areas.fwdE[i] = -1073741824;
    areas.bwdE[i] = -1000000000;
    areas.bwdE[rows + i] = 0;
    areas.fwdH[i] = areas.bwdH[i] = areas.bwdDel[i] = areas.spare[i] = 0;
  }
  // The batch aligner keeps two rows of flags there (it clears them again after use): clearing
  // more would only touch pages that nothing reads.
  std::memset(areas.marker, 0, size_t(2 * rows));
  // Clears the first cell of each later run; run 0 was done above.
  for (int64_t c = 1; c < cols; ++c) areas.fwdH[c * rows] = areas.bwdH[c * rows] = 0;
}

// Like alignToReference, but with the full aligner only and inside the given areas. altCapacity is
// the haplotype length the areas must hold, which may exceed hapLength.
bool CigarUtils::alignToReferenceWithOverhang(const char* ref, int refLength, const char* hap,
                                              int hapLength, int fwdValid, int fwdEnd,
                                              int bwdValid, int bwdRows, int altCapacity,
                                              Cigar& out, const SWBatchWorkAreas& areas) {
  checkLengths(refLength, hapLength);
  if (hapLength == 0) {
    out.clear();
    out.add(refLength, &CigarOperator::D);
    return true;
  }
  const int64_t pad = swPaddingLength;
  // The copies below are unchecked, so sizes are tested first, in 64 bits so that large lengths
  // cannot wrap around and pass.
  if (!areas.paddedRef || hapLength > altCapacity || int64_t(altCapacity) + 2 * pad + 1 > areas.cols ||
      int64_t(refLength) + 2 * pad + 1 > areas.rows)
    throw std::runtime_error("Smith-Waterman work areas for " + std::to_string(areas.rows) +
                             " x " + std::to_string(areas.cols) + " cells are too small for a " +
                             std::to_string(refLength) + "-base reference and a " +
                             std::to_string(hapLength) + "-base haplotype");
  std::memcpy(areas.paddedRef, swPadding, pad);
  if (refLength > 0) std::memcpy(areas.paddedRef + pad, ref, size_t(refLength));
  std::memcpy(areas.paddedRef + pad + refLength, swPadding, pad);
  std::memcpy(areas.paddedAlt, swPadding, pad);
  std::memcpy(areas.paddedAlt + pad, hap, size_t(hapLength));
  std::memcpy(areas.paddedAlt + pad + hapLength, swPadding, pad);

  Cigar aligned;
  SWAlignmentResult res(&aligned);
  SMITHWATERMAN::SWPairwiseAlignment aligner;
  aligner.alignInBatch(res, areas.paddedRef, int32_t(refLength + 2 * pad), areas.paddedAlt,
                       int32_t(hapLength + 2 * pad), defaultSWParameters, areas, fwdValid, fwdEnd,
                       bwdValid, bwdRows);
  out = std::move(aligned);
  return finishHaplotypeCigar(res, ref, refLength, hap, hapLength, out);
}
