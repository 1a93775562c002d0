// Batch alignment of sorted haplotypes against one reference window.
//
// The haplotypes of a region arrive sorted by bases, so neighbours share long prefixes: the
// forward rows of the prefix that a haplotype shares with the previous one already hold its values
// and are kept; only the rows after it are filled again. The work areas are transposed with
// respect to align: row r runs over the haplotype, column c over the reference.
#include <string>

#include "algo/assembler/smithwaterman.h"
#include "algo/assembler/swcore.h"

namespace SMITHWATERMAN {

using namespace sw_detail;

namespace {

std::string sizeText(int64_t a, int64_t b) { return std::to_string(a) + " x " + std::to_string(b); }

}  // namespace

void SWPairwiseAlignment::alignInBatch(SWAlignmentResult& result, const char* reference,
                                       int32_t refLength, const char* read, int32_t readLength,
                                       const SWParameters& p, const SWBatchWorkAreas& areas,
                                       int32_t fwdValid, int32_t fwdEnd, int32_t bwdValid,
                                       int32_t bwdRows) {
  if (overhangStrategy != SOFTCLIP)
    throw std::runtime_error("Should not use overhand_strategy other than SOFTCLIP");
  checkNotEmpty(refLength, readLength);
  const int32_t n = refLength, m = readLength;
  if (!areas.fwdH || int64_t(n) + 1 > areas.rows || int64_t(m) + 1 > areas.cols)
    throw std::runtime_error("Smith-Waterman work area of " + sizeText(areas.cols, areas.rows) +
                             " cells is too small for " + sizeText(int64_t(m) + 1, int64_t(n) + 1));
  const bool hasBackward = bwdRows >= 3;
  if (fwdValid < 0 || fwdEnd < 1 || fwdEnd > m || fwdValid > m || bwdValid < 0 ||
      (hasBackward ? int64_t(fwdEnd) + bwdRows != m : fwdEnd != m))
    throw std::runtime_error("Smith-Waterman batch rows are inconsistent: fwdValid " +
                             std::to_string(fwdValid) + ", fwdEnd " + std::to_string(fwdEnd) +
                             ", bwdValid " + std::to_string(bwdValid) + ", bwdRows " +
                             std::to_string(bwdRows) + " for a " + std::to_string(m) +
                             "-base haplotype");
  checkScoresFit(n, m, p);

  const int64_t W = areas.rows;
  int32_t* H = areas.fwdH;
  int32_t* E = areas.fwdE;
  int32_t* ELen = areas.fwdELen;
  int32_t* trace = areas.fwdTrace;
  if (fwdValid == 0) {
    for (int32_t c = 0; c <= n; ++c) {
      H[c] = 0;
      E[c] = kGapStateStart;
      ELen[c] = 0;
    }
  }
  // Every row is filled to the end, so the rows that the next haplotype shares with this one are
  // valid whatever its suffix; the result is that of a fresh alignment of the pair.
  for (int32_t r = fwdValid + 1; r <= m; ++r) {
    const char t = read[r - 1];
    const int32_t* hUp = H + (r - 1) * W;
    const int32_t* eUp = E + (r - 1) * W;
    const int32_t* lUp = ELen + (r - 1) * W;
    int32_t* h = H + r * W;
    int32_t* e = E + r * W;
    int32_t* l = ELen + r * W;
    int32_t* tr = trace + r * W;
    h[0] = 0;
    int32_t del = kGapStateStart, delLen = 0;
    for (int32_t c = 1; c <= n; ++c) {
      int32_t open = h[c - 1] + p.gapOpen, ext = del + p.gapExtend;
      if (ext >= open) {
        del = ext;
        ++delLen;
      } else {
        del = open;
        delLen = 1;
      }
      open = hUp[c] + p.gapOpen;
      ext = eUp[c] + p.gapExtend;
      if (ext >= open) {
        e[c] = ext;
        l[c] = lUp[c] + 1;
      } else {
        e[c] = open;
        l[c] = 1;
      }
      const int32_t d = hUp[c - 1] + (reference[c - 1] == t ? p.match : p.mismatch);
      if (e[c] >= del && e[c] > d) {
        h[c] = e[c];
        tr[c] = -l[c];
      } else if (del > d) {
        h[c] = del;
        tr[c] = delLen;
      } else {
        h[c] = d;
        tr[c] = 0;
      }
    }
  }

  // End cell: the last row first (later columns win ties), then the last column, where an equal
  // score wins only nearer the diagonal.
  int32_t bestR = m, bestC = 1, best = H[m * W + 1], trailing = 0;
  for (int32_t c = 2; c <= n; ++c) {
    if (H[m * W + c] >= best) {
      best = H[m * W + c];
      bestC = c;
    }
  }
  for (int32_t r = 1; r <= m; ++r) {
    int32_t s = H[r * W + n];
    if (s > best || (s == best && std::abs(n - r) < std::abs(bestC - bestR))) {
      best = s;
      bestR = r;
      bestC = n;
      trailing = m - r;
    }
  }
  result.maxScore = best;
  traceback(result, SOFTCLIP, bestC, bestR, trailing, [&](int32_t c, int32_t r) {
    int32_t entry = trace[r * W + c];
    if (entry == 0) return Move{kMoveM, 1};
    if (entry < 0) return Move{kMoveI, -entry};
    return Move{kMoveD, entry};
  });
}

}  // namespace SMITHWATERMAN
