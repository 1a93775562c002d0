#include "algo/vcall/haplotyperrealign.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <typeinfo>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/smithwaterman.h"
#include "readdata/basescan.h"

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

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the last differing byte is the highest set one");

uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The number of equal bytes at the end of a[0, n) and b[0, n), given their ends, eight bytes a
// step (basescan_commonPrefix counts them at the start).
size_t matchingSuffix(const char* aEnd, const char* bEnd, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t d = load64(aEnd - i - 8) ^ load64(bEnd - i - 8);
    if (d != 0) return i + static_cast<size_t>(__builtin_clzll(d) / 8);
  }
  while (i < n && aEnd[-1 - static_cast<ptrdiff_t>(i)] == bEnd[-1 - static_cast<ptrdiff_t>(i)]) ++i;
  return i;
}

// The first placement o >= from with haplotype[o, o + m) == read, else `npos`. The first and
// last eight bytes sift the placements before a whole comparison.
constexpr size_t kNoCopy = static_cast<size_t>(-1);
size_t nextCopy(const char* haplotype, size_t n, const char* read, size_t m, size_t from) {
  if (m < 8) {
    for (size_t o = from; o + m <= n; ++o) {
      if (std::memcmp(haplotype + o, read, m) == 0) return o;
    }
    return kNoCopy;
  }
  const uint64_t head = load64(read), tail = load64(read + m - 8);
  for (size_t o = from; o + m <= n; ++o) {
    if (load64(haplotype + o) == head && load64(haplotype + o + m - 8) == tail &&
        std::memcmp(haplotype + o, read, m) == 0) {
      return o;
    }
  }
  return kNoCopy;
}

// Whether left-aligning `cigar` from refStart, over a reference of refLength bases and a read of
// readLength, would give it back merged as it is: only insertions and deletions move, and only
// negative lengths or a reach past either sequence make it throw. Most realigned reads have
// neither, and are spared the two CIGARs the left-aligner builds.
bool leftAlignKeeps(const Cigar& cigar, int64_t refStart, int64_t refLength, int64_t readLength) {
  for (const CigarElement& e : cigar) {
    if (e.length < 0 || e.op == &CigarOperator::I || e.op == &CigarOperator::D) return false;
  }
  return refStart >= 0 && refStart + cigar.getReferenceLength() <= refLength && cigar.getReadLength() <= readLength;
}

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
  size_t n = 0;
  for (const CigarElement& e : cigar) {
    const int code = bamCode(e.op);
    if (code < 0) continue;
    if (e.op == &CigarOperator::D && n == 0) {
      pos += e.length;
      end += e.length;
      continue;
    }
    const uint32_t word = static_cast<uint32_t>(e.length) << 4 | static_cast<uint32_t>(code);
    if (n < kInlineWords) {
      inlineWords_[n] = word;
    } else {
      if (n == kInlineWords) moreWords_.assign(inlineWords_, inlineWords_ + kInlineWords);
      moreWords_.push_back(word);
    }
    ++n;
    if (e.op->consumesReferenceBases) end += e.length;
  }
  this->cigar = n == 0 ? nullptr : n <= kInlineWords ? inlineWords_ : moreWords_.data();
  nCigar = static_cast<int32_t>(n);
}

ReadGroupInfo* readGroupOf(const Read* read) {
  // Callers ask per read and per pass: a realigned read is told by its exact type before
  // asBAMRead's cast can fail on it.
  if (!read) return nullptr;
  if (&typeid(*read) == &typeid(RealignedRead)) return static_cast<const RealignedRead*>(read)->readGroup;
  if (const BAMRead* b = asBAMRead(read)) return b->readGroup;
  if (const RealignedRead* r = dynamic_cast<const RealignedRead*>(read)) return r->readGroup;
  return nullptr;
}

bool exactPlacement(const char* haplotype, size_t haplotypeLength, const char* read, size_t length, int32_t& offset) {
  if (length == 0 || length > haplotypeLength || !basescan_allACGT(read, length)) return false;
  const size_t at = nextCopy(haplotype, haplotypeLength, read, length, 0);
  if (at == kNoCopy) return false;
  // A second copy would leave the choice to the aligner's tie-breaking.
  if (nextCopy(haplotype, haplotypeLength, read, length, at + 1) != kNoCopy) return false;
  offset = static_cast<int32_t>(at);
  return true;
}

bool singleMismatchPlacement(const char* haplotype, size_t haplotypeLength, const char* read, size_t length,
                             std::vector<int32_t>& work, int32_t& offset) {
  if (!kSingleMismatchShortcut || length < 2 || length > haplotypeLength || !basescan_allACGT(read, length)) return false;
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
    const size_t p = basescan_commonPrefix(hap + o, read, m);
    if (p == m) return false;  // an exact copy
    const size_t q = matchingSuffix(hap + o + m, read + m, m - p);  // stops before base p at the latest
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
    const int refStart = static_cast<int>(position - refHaplotype.location.start);
    if (leftAlignKeeps(combined, refStart, static_cast<int64_t>(refHaplotype.length), len)) {
      for (const CigarElement& e : combined) leftAligned.add(e.length, e.op);
    } else {
      CigarUtils::leftAlignCigarSequentially(combined, refHaplotype.bases, static_cast<int64_t>(refHaplotype.length),
                                             bases, len, refStart, 0, leftAligned);
    }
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
