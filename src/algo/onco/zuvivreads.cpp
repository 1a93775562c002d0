/*
 * Decides which parts of a read are usable by walking its CIGAR and its alignment blocks.
 * deletedPositions narrows the alignment with clipToFragment before it lists anything, and
 * isPoorRead checks the soft-clipped share before it compares bases with the reference window. The
 * functions keep no state between calls and leave the read unchanged. copyFileRange stands apart
 * and moves bytes between two open streams.
 */
#include "algo/onco/zuvivreads.h"

#include <algorithm>
#include <cerrno>

#include "readdata/bamrecord.h"
#include "readdata/read.h"

namespace {
enum : uint32_t { kOpM = 0, kOpI = 1, kOpD = 2, kOpN = 3, kOpS = 4 };
}

void clipToFragment(const Read* read, uint32_t& start, uint32_t& end) {
  const int32_t t = read->isize;
  if (t == 0 || t > 100) return;
  // Passes only when the paired bit (0x1) is set and both unmapped bits, the read's own (0x4) and
  // its mate's (0x8), are clear.
  if ((read->flag & 0xD) != 0x1) return;
  const bool reverse = read->flag & 0x10, mateReverse = read->flag & 0x20;
  if (reverse == mateReverse) return;
  // Must precede the cast, which would turn -1 into 4294967295.
  if (read->mpos < 0) return;
  const uint32_t mpos = static_cast<uint32_t>(read->mpos);
  if (reverse) {
    // For a reverse read the mate's start bounds the fragment on the left. The start only ever
    // moves right, as the end below only moves left.
    if (read->end > mpos + 1 && mpos > start) start = mpos;
  } else if (static_cast<int64_t>(read->pos) <= static_cast<int64_t>(mpos) + t) {
    const uint32_t abs = static_cast<uint32_t>(t < 0 ? -static_cast<int64_t>(t) : t);
    // Done in 64 bits so the sum cannot wrap. With pos 1000 and isize 60 the bound is 1061, so an
    // end of 1100 is cut to 1061.
    const uint64_t lowered = static_cast<uint64_t>(read->pos) + abs + 1;
    if (lowered < end) end = static_cast<uint32_t>(lowered);
  }
}

bool readHasIndel(const Read* read) {
  for (int i = 0; i < read->nCigar; ++i) {
    const uint32_t op = read->cigarWord(i) & 0xf;
    if (op == kOpI || op == kOpD) return true;
  }
  return false;
}

void deletedPositions(const Read* read, uint32_t from, uint32_t to, std::vector<uint32_t>& out) {
  uint32_t start = read->pos, end = read->end;
  clipToFragment(read, start, end);
  start = std::max(start, from);
  end = std::min(end, to);
  // Clipping and the window together can leave nothing to walk.
  if (start >= end) return;
  AlignmentIterator it;
  read->initAlignmentIterator(it, start, end, kAlignKindDelete);
  while (read->nextAlignmentBlock(it))
    for (uint32_t p = it.blockStart; p < it.refPos; ++p) out.push_back(p);
}

void markIndelProximity(const Read* read, std::vector<uint8_t>& marks) {
  marks.assign(read->length > 0 ? read->length : 0, 0);
  int64_t o = 0;
  for (int i = 0; i < read->nCigar; ++i) {
    const uint32_t w = read->cigarWord(i);
    const uint32_t op = w & 0xf;
    if (op == kOpI || op == kOpD) {
      const uint8_t mark = op == kOpI ? 1 : 2;
      // The range is clamped to the read, so an offset past its end marks nothing. An insertion at
      // offset 20 marks 15 to 25.
      const int64_t from = o - 5 > 0 ? o - 5 : 0;
      const int64_t to = o + 6 < read->length ? o + 6 : read->length;
      for (int64_t j = from; j < to; ++j)
        if (!marks[j]) marks[j] = mark;
    }
    o += w >> 4;
  }
}

float softClipFraction(const Read* read) {
  uint64_t total = 0, clipped = 0;
  for (int i = 0; i < read->nCigar; ++i) {
    const uint32_t w = read->cigarWord(i);
    // The total takes in all operations, deletions and hard clips included: 10S90M gives 0.1.
    total += w >> 4;
    if ((w & 0xf) == kOpS) clipped += w >> 4;
  }
  return total ? static_cast<float>(clipped) / static_cast<float>(total) : 0.0f;
}

// The first test that hits decides, and the cheap ones run before the walk over the bases.
bool isPoorRead(const Read* r, float maxClipFrac, int mismatchQsumLimit, const char* window, uint32_t windowStart,
                size_t windowLength) {
  // Reads come from the read cache, which makes every one a BAMRead with its record.
  const uint8_t* xt = bam_aux_find(&static_cast<const BAMRead*>(r)->record, "XT");
  // The tag data starts with its type byte, 'A' for a character, followed by the value.
  if (xt && xt[0] == 'A' && xt[1] == 'M') return true;
  if (r->length == 0) return true;
  if (softClipFraction(r) >= maxClipFrac) return true;
  const uint32_t lo = r->pos > windowStart ? r->pos : windowStart;
  const uint64_t windowEnd = static_cast<uint64_t>(windowStart) + windowLength;
  const uint32_t hi = r->end < windowEnd ? r->end : static_cast<uint32_t>(windowEnd);
  // A read wholly outside the window has no reference to be compared with and is not called poor
  // here.
  if (lo >= hi) return false;
  const char* bases = r->bases();
  const uint8_t* quals = r->quals();
  int sum = 0;
  AlignmentIterator it;
  r->initAlignmentIterator(it, lo, hi, kAlignKindMatch);
  while (r->nextAlignmentBlock(it)) {
    uint32_t off = it.blockReadStart;
    // Bytes are compared as they stand, so an N against a base counts as a mismatch. Mismatches of
    // quality 30, 40 and 35 sum to 105, which is poor at a limit of 100 but not at 105.
    for (uint32_t p = it.blockStart; p < it.refPos && off < static_cast<uint32_t>(r->length); ++p, ++off)
      if (bases[off] != window[p - windowStart]) sum += quals[off];
  }
  return sum > mismatchQsumLimit;
}

// Writes at the current position of dst and moves that of src. An empty range copies nothing and
// returns 0; after a failure dst may already hold part of the range.
int copyFileRange(FILE* dst, FILE* src, long begin, long end) {
  if (fseek(src, begin, SEEK_SET) != 0) return -1;
  char buf[1024];
  long pos = begin;
  while (pos < end) {
    // A range of 2500 bytes goes as 1024, 1024 and 452.
    const size_t want = end - pos < static_cast<long>(sizeof buf) ? static_cast<size_t>(end - pos) : sizeof buf;
    const size_t got = fread(buf, 1, want, src);
    if (got == 0) {
      // Reaching the end of a file is no stream error and need not set errno, so it is set here.
      if (!ferror(src)) errno = EIO;  // the part is shorter than it was a moment ago
      return -1;
    }
    if (fwrite(buf, 1, got, dst) != got) return -1;
    pos += static_cast<long>(got);
  }
  return 0;
}
