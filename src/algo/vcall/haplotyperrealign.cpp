#include "algo/vcall/haplotyperrealign.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <typeinfo>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/smithwaterman.h"

namespace {

int bamCode(const CigarOperator* op) {
  const CigarOperator* const ops[] = {&CigarOperator::M, &CigarOperator::I, &CigarOperator::D,
                                      &CigarOperator::N, &CigarOperator::S, &CigarOperator::H,
                                      &CigarOperator::P, &CigarOperator::EQ, &CigarOperator::X};
  for (int k = 0; k < 9; ++k) {
    if (ops[k] == op) return k;
  }
  return -1;
}

// Most reads are exact copies of their best haplotype; for them the alignment is known without
// filling the aligner's matrices, given scores that make an exact copy the unique best.
constexpr bool kExactShortcut = defaultSWParameters.match > 0 && defaultSWParameters.mismatch < 0 &&
                                defaultSWParameters.gapOpen < 0 && defaultSWParameters.gapExtend <= 0;

// A gap-free placement with one mismatch loses `kMismatchLoss` against a perfect one. It is the
// unique best alignment when no other alignment loses as little: that needs these relations, so
// that only a clip of one base, one deletion of at most kLongestCheapDeletion bases or another
// placement with at most one mismatch can compete (a tie counts as competing).
constexpr int32_t kMismatchLoss = defaultSWParameters.match - defaultSWParameters.mismatch;
constexpr bool kSingleMismatchShortcut =
    kExactShortcut && defaultSWParameters.gapExtend < 0 && 2 * defaultSWParameters.match > kMismatchLoss &&
    defaultSWParameters.match - defaultSWParameters.gapOpen > kMismatchLoss &&  // any insertion, or clip and gap
    -2 * defaultSWParameters.gapOpen > kMismatchLoss;                           // two gaps
constexpr int32_t kLongestCheapDeletion =
    kSingleMismatchShortcut ? 1 + (kMismatchLoss + defaultSWParameters.gapOpen) / -defaultSWParameters.gapExtend : 0;

}  // namespace

RealignedRead::RealignedRead(const Read& source, const ReadClip& clip, const Cigar& cigar, uint32_t position) {
  name = source.name;
  basesPtr = source.bases() + clip.readStart;
  qualsPtr = source.quals() + clip.readStart;
  length = static_cast<int32_t>(clip.readEnd - clip.readStart);
  mapq = source.mapq;
  readClass = source.readClass;
  flag = source.flag;
  tid = source.tid;
  mtid = source.mtid;
  mpos = source.mpos;
  isize = source.isize;
  readGroup = readGroupOf(&source);
  pos = end = position;
  for (const CigarElement& e : cigar) {
    const int code = bamCode(e.op);
    if (code < 0) continue;
    if (e.op == &CigarOperator::D && cigarWords_.empty()) {
      pos += e.length;
      end += e.length;
      continue;
    }
    cigarWords_.push_back(static_cast<uint32_t>(e.length) << 4 | static_cast<uint32_t>(code));
    if (e.op->consumesReferenceBases) end += e.length;
  }
  this->cigar = cigarWords_.data();
  nCigar = static_cast<int32_t>(cigarWords_.size());
}

ReadGroupInfo* readGroupOf(const Read* read) {
  // Callers ask per read and per pass; the two classes are tried by their exact type first,
  // because a failed dynamic_cast walks the class hierarchy comparing type names.
  if (!read) return nullptr;
  const std::type_info& type = typeid(*read);
  if (&type == &typeid(BAMRead)) return static_cast<const BAMRead*>(read)->readGroup;
  if (&type == &typeid(RealignedRead)) return static_cast<const RealignedRead*>(read)->readGroup;
  if (const BAMRead* b = dynamic_cast<const BAMRead*>(read)) return b->readGroup;
  if (const RealignedRead* r = dynamic_cast<const RealignedRead*>(read)) return r->readGroup;
  return nullptr;
}

bool exactPlacement(const char* haplotype, size_t haplotypeLength, const char* read, size_t length, int32_t& offset) {
  if (length == 0 || length > haplotypeLength) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = read[i];
    if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
  }
  const void* first = memmem(haplotype, haplotypeLength, read, length);
  if (!first) return false;
  const size_t at = static_cast<size_t>(static_cast<const char*>(first) - haplotype);
  // A second copy would leave the choice to the aligner's tie-breaking.
  if (memmem(haplotype + at + 1, haplotypeLength - at - 1, read, length)) return false;
  offset = static_cast<int32_t>(at);
  return true;
}

bool singleMismatchPlacement(const char* haplotype, size_t haplotypeLength, const char* read, size_t length,
                             std::vector<int32_t>& work, int32_t& offset) {
  if (!kSingleMismatchShortcut || length < 2 || length > haplotypeLength) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = read[i];
    if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
  }
  const char* const hap = haplotype;
  const size_t m = length, places = haplotypeLength - length + 1;
  // Per placement o: bases matching from the read's start (prefix) and from its end (suffix).
  work.resize(2 * places);
  int32_t* const prefix = work.data();
  int32_t* const suffix = prefix + places;
  // Repeats make the matching runs long; the aligner is then cheaper than this.
  size_t budget = 8 * (haplotypeLength + m);
  int64_t found = -1;
  for (size_t o = 0; o < places; ++o) {
    size_t p = 0, q = 0;
    while (p < m && hap[o + p] == read[p]) ++p;
    if (p == m) return false;  // an exact copy
    while (q < m - p && hap[o + m - 1 - q] == read[m - 1 - q]) ++q;  // stops before base p at the latest
    const size_t spent = p + q + 2;
    if (spent > budget) return false;
    budget -= spent;
    prefix[o] = static_cast<int32_t>(p);
    suffix[o] = static_cast<int32_t>(q);
    if (p + q + 1 == m) {
      if (found >= 0) return false;  // a second placement with one mismatch: a tie
      found = static_cast<int64_t>(o);
    }
  }
  if (found < 0) return false;
  // One base clipped at the haplotype's start or end, the rest matching.
  if (std::memcmp(read + 1, hap, m - 1) == 0 || std::memcmp(read, hap + haplotypeLength - m + 1, m - 1) == 0)
    return false;
  // One deletion of L bases between read bases x - 1 and x, every base matching: the prefix of x
  // bases at placement o and the suffix of m - x bases at placement o + L.
  for (size_t o = 0; o < places; ++o) {
    for (int32_t L = 1; L <= kLongestCheapDeletion && o + static_cast<size_t>(L) < places; ++L) {
      const int64_t low = std::max<int64_t>(1, static_cast<int64_t>(m) - suffix[o + L]);
      const int64_t high = std::min<int64_t>(static_cast<int64_t>(m) - 1, prefix[o]);
      if (low <= high) return false;
    }
  }
  offset = static_cast<int32_t>(found);
  return true;
}

void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<Allele>& alleles,
                      const double* likelihoods, const Haplotype& refHaplotype, std::vector<ReadClip>& clips,
                      size_t begin, size_t end, int32_t flags, std::vector<std::unique_ptr<RealignedRead>>& made) {
  const size_t h = alleles.size();
  if (h < 1) return;
  SMITHWATERMAN::SWPairwiseAlignment aligner(SOFTCLIP);
  Cigar swCigar, combined, leftAligned;
  std::vector<int32_t> placementWork;
  SWAlignmentResult result(&swCigar);
  for (size_t i = begin; i < end && i < clips.size(); ++i) {
    const double* row = likelihoods + i * h;
    if (std::isnan(row[0])) continue;
    double best = -std::numeric_limits<double>::infinity();
    size_t b = h;
    for (size_t k = 0; k < h && k < haplotypes.size(); ++k) {
      if (row[k] > best) {
        best = row[k];
        b = k;
      }
    }
    if (b == h) continue;
    ReadClip& clip = clips[i];
    const Haplotype& hap = *haplotypes[b];
    const char* bases = clip.read->bases() + clip.readStart;
    const int32_t len = static_cast<int32_t>(clip.readEnd - clip.readStart);
    if (len <= 0 || hap.length == 0) continue;
    swCigar.clear();
    result = SWAlignmentResult(&swCigar);
    int32_t exactOffset = 0;
    if ((kExactShortcut && exactPlacement(hap.bases, hap.length, bases, static_cast<size_t>(len), exactOffset)) ||
        singleMismatchPlacement(hap.bases, hap.length, bases, static_cast<size_t>(len), placementWork, exactOffset)) {
      swCigar.add(len, &CigarOperator::M);
      result.alignmentOffset = exactOffset;
    } else {
      aligner.align(result, hap.bases, static_cast<int32_t>(hap.length), bases, len, defaultSWParameters);
    }
    if (result.alignmentOffset < 0) continue;
    // A CIGAR that does not cover exactly the clip's bases would send later readers outside the
    // read: the clip then keeps its original read.
    auto covers = [&](const Cigar& c, const char* condition) {
      if (c.getReadLength() == len) return true;
      if (flags & 16) throw std::runtime_error(condition);
      return false;
    };
    if (!covers(swCigar, "swCigar.getReadLength() == len")) continue;
    combined.clear();
    const int offset = CigarUtils::combine(swCigar, hap.cigar, combined, result.alignmentOffset);
    if (!covers(combined, "cigar1.getReadLength() == len")) continue;
    const int64_t position = static_cast<int64_t>(hap.location.start) + offset;
    if (position < refHaplotype.location.start) continue;
    leftAligned.clear();
    CigarUtils::leftAlignCigarSequentially(combined, refHaplotype.bases, static_cast<int64_t>(refHaplotype.length),
                                           bases, len, static_cast<int>(position - refHaplotype.location.start), 0,
                                           leftAligned);
    if (!covers(leftAligned, "cigar2.getReadLength() == len")) continue;
    made.emplace_back(new RealignedRead(*clip.read, clip, leftAligned, static_cast<uint32_t>(position)));
    const RealignedRead& r = *made.back();
    clip.read = &r;
    clip.readStart = 0;
    clip.readEnd = static_cast<uint32_t>(len);
    clip.refStart = r.pos;
    clip.refEnd = r.end;
    clip.alignStart = r.pos;
    clip.alignEnd = r.end;
  }
}
