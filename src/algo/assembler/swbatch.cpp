// Batch alignment of sorted haplotypes against one reference window.
//
// The haplotypes of a region arrive sorted by bases, so neighbours share long prefixes and often
// long suffixes. The work areas keep, between calls:
// - forward rows 1..J (J = fwdEnd): rows of the prefix shared with the previous haplotype are
//   kept, only the rows after it are filled again;
// - backward rows 0..bwdRows-1: the same recurrence run on both sequences reversed, so that the
//   backward H of a cell is the best score with which the rest of the haplotype, from that cell,
//   reaches the last row or column; rows of the suffix shared with the previous haplotype are kept.
// Below the join row J no forward value is computed: a state of a cell lies on an optimal path
// exactly when forward value + backward value = T, the best total, and then its forward value is
// T minus the backward one. So the optimal states are found row by row from the join, visiting
// only cells next to optimal ones, and their backtrack entries are decided with the forward fill's
// own tie rules; the end cell and traceback are then those of a full forward fill.
//
// The work areas are transposed with respect to align: row r runs over the haplotype, column c
// over the reference; every matrix has a row stride of areas.rows cells.
#include <algorithm>
#include <string>

#include "algo/assembler/smithwaterman.h"
#include "algo/assembler/swalignfill.h"
#include "algo/assembler/swbatchfill.h"
#include "algo/assembler/swcore.h"

namespace SMITHWATERMAN {

using namespace sw_detail;

namespace {

// Backward gap states that cannot be entered (on the border) hold this.
constexpr int32_t kBackwardNone = -1000000000;

std::string sizeText(int64_t a, int64_t b) { return std::to_string(a) + " x " + std::to_string(b); }

struct Batch {
  const char* ref;
  const char* hap;
  int32_t n, m;
  int64_t W;
  const SWParameters& p;
  const SWBatchWorkAreas& a;
  bool vectorFill;
  bool wideFill;  // with vectorFill: AVX-512 rows where there are some

  int32_t subst(char x, char y) const { return x == y ? p.match : p.mismatch; }

  // Forward rows from..to (1-based haplotype rows), all columns.
  void fillForward(int32_t from, int32_t to) const {
    // Locals, so that the stores into the matrices cannot force the scores to be reloaded.
    const int32_t go = p.gapOpen, ge = p.gapExtend, match = p.match, mismatch = p.mismatch;
    const char* const reference = ref;
    const int32_t cols = n;
    int32_t* H = a.fwdH;
    int32_t* E = a.fwdE;
    int32_t* ELen = a.fwdELen;
    int32_t* trace = a.fwdTrace;
    if (from <= 1) {
      for (int32_t c = 0; c <= n; ++c) {
        H[c] = 0;
        E[c] = kGapStateStart;
        ELen[c] = 0;
      }
      from = 1;
    }
    if (vectorFill && go <= ge) {
      SWForwardRow row{ref, n, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, a.spare, W,
                       match, mismatch, go, ge, kGapStateStart};
      for (int32_t r = from; r <= to; ++r) {
        pointAtRow(row, r, W, H, E, ELen, trace, hap[r - 1]);
        wideFill ? swForwardRowAvx512(row) : swForwardRowAvx2(row);
      }
      return;
    }
    for (int32_t r = from; r <= to; ++r) {
      const char t = hap[r - 1];
      const int32_t* hUp = H + (r - 1) * W;
      const int32_t* eUp = E + (r - 1) * W;
      const int32_t* lUp = ELen + (r - 1) * W;
      int32_t* h = H + r * W;
      int32_t* e = E + r * W;
      int32_t* l = ELen + r * W;
      int32_t* tr = trace + r * W;
      h[0] = 0;
      int32_t del = kGapStateStart, delLen = 0, left = 0;
      for (int32_t c = 1; c <= cols; ++c) {
        int32_t open = left + go, ext = del + ge;
        const bool extendDel = ext >= open;
        del = extendDel ? ext : open;
        delLen = extendDel ? delLen + 1 : 1;
        open = hUp[c] + go;
        ext = eUp[c] + ge;
        const bool extendIns = ext >= open;
        const int32_t ins = extendIns ? ext : open;
        const int32_t insLen = extendIns ? lUp[c] + 1 : 1;
        e[c] = ins;
        l[c] = insLen;
        const int32_t d = hUp[c - 1] + (reference[c - 1] == t ? match : mismatch);
        // The diagonal wins every tie, the insertion a tie with the deletion.
        const bool takeIns = ins >= del && ins > d;
        const bool takeDel = !takeIns && del > d;
        left = takeIns ? ins : takeDel ? del : d;
        h[c] = left;
        tr[c] = takeIns ? -insLen : takeDel ? delLen : 0;
      }
    }
  }

  // Backward rows from..to: row k stands for haplotype base m - k, column c' for reference base
  // n - c'. Only the scores of the three states are kept.
  void fillBackward(int32_t from, int32_t to) const {
    const int32_t go = p.gapOpen, ge = p.gapExtend, match = p.match, mismatch = p.mismatch;
    const char* const reference = ref;
    const int32_t cols = n;
    int32_t* H = a.bwdH;
    int32_t* E = a.bwdE;
    int32_t* F = a.bwdDel;
    if (from <= 0) {
      for (int32_t c = 0; c <= n; ++c) {
        H[c] = 0;
        E[c] = kBackwardNone;
        F[c] = kBackwardNone;
      }
      from = 1;
    }
    if (vectorFill && go <= ge) {
      fillBackwardVector(from, to);
      return;
    }
    for (int32_t k = from; k <= to; ++k) {
      const char t = hap[m - k];
      const int32_t* hUp = H + (k - 1) * W;
      const int32_t* eUp = E + (k - 1) * W;
      int32_t* h = H + k * W;
      int32_t* e = E + k * W;
      int32_t* f = F + k * W;
      h[0] = 0;
      e[0] = f[0] = kBackwardNone;
      int32_t del = kGapStateStart, left = 0;
      for (int32_t c = 1; c <= cols; ++c) {
        del = std::max(left + go, del + ge);
        const int32_t ins = std::max(hUp[c] + go, eUp[c] + ge);
        const int32_t d = hUp[c - 1] + (reference[cols - c] == t ? match : mismatch);
        e[c] = ins;
        f[c] = del;
        left = std::max(d, std::max(ins, del));
        h[c] = left;
      }
    }
  }

  // fillBackward by the default fill's vector row (the same recurrence), with a profile of the
  // reversed reference per haplotype base in the spare rows after the forward fill's six.
  void fillBackwardVector(int32_t from, int32_t to) const {
    static const char kLetters[5] = {'A', 'C', 'G', 'T', 'N'};
    int32_t* const profiles = a.spare + 6 * W;  // A, C, G, T, N, then any other base
    for (int k = 0; k < 5; ++k) fillProfile(profiles + k * W, kLetters[k]);
    bool haveOther = false;
    char other = 0;
    for (int32_t k = from; k <= to; ++k) {
      const char t = hap[m - k];
      int letter = 5;
      for (int i = 0; i < 5; ++i)
        if (kLetters[i] == t) letter = i;
      if (letter == 5 && (!haveOther || t != other)) {
        fillProfile(profiles + 5 * W, t);
        haveOther = true;
        other = t;
      }
      const int64_t up = (int64_t(k) - 1) * W, at = up + W;
      const SWAlignRow row{a.bwdH + up, a.bwdE + up, profiles + letter * W, a.bwdH + at, a.bwdE + at,
                           a.bwdDel + at, n, 0, p.gapOpen, p.gapExtend, kGapStateStart};
      wideFill ? swAlignRowAvx512(row) : swAlignRowAvx2(row);
      a.bwdE[at] = a.bwdDel[at] = kBackwardNone;
    }
  }

  // Column c' scores reference base n - c' against t.
  void fillProfile(int32_t* row, char t) const {
    row[0] = 0;
    for (int32_t c = 1; c <= n; ++c) row[c] = ref[n - c] == t ? p.match : p.mismatch;
  }

  // Best continuation from forward cell (r, c), r > J, in each state: from H (a gap opens), from
  // within an insertion or within a deletion (it may extend).
  int32_t gH(int32_t r, int32_t c) const {
    // (m, 0) is no end cell: from there only deletions along the last row are left.
    if (r == m && c == 0) return p.gapOpen;
    return a.bwdH[(m - r) * W + (n - c)];
  }
  int32_t gE(int32_t r, int32_t c) const {
    return std::max(gH(r, c), a.bwdE[(m - r) * W + (n - c)] - p.gapOpen + p.gapExtend);
  }
  int32_t gF(int32_t r, int32_t c) const {
    return std::max(gH(r, c), a.bwdDel[(m - r) * W + (n - c)] - p.gapOpen + p.gapExtend);
  }
};

enum : uint8_t { kOptH = 1, kOptE = 2, kOptF = 4 };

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
  const Batch b{reference, read, n, m, W, p, areas, useAvx2, useAvx512};
  const int32_t J = fwdEnd;
  if (fwdValid < J) b.fillForward(fwdValid + 1, J);
  const int32_t* H = areas.fwdH;
  const int32_t* E = areas.fwdE;
  const int32_t* trace = areas.fwdTrace;
  int32_t* joinTrace = areas.joinTrace;

  // Below the join (hasBackward): the best score T of the cells there, and which of their states
  // lie on a path of that score. Rows 1..J of the last column and, when T is at least their best,
  // the optimal end cells below the join take part in the end-cell choice.
  bool propagated = false;
  int32_t T = INT32_MIN;
  int32_t* colOpt = areas.joinColumn;  // per row below the join: is (r, n) an optimal H state
  uint8_t* lastFlags = nullptr;
  const int32_t* lastList = nullptr;
  int32_t lastCount = 0;
  if (hasBackward) {
    if (bwdValid < bwdRows) b.fillBackward(bwdValid <= 1 ? 0 : bwdValid, bwdRows - 1);
    const int32_t r1 = J + 1;
    const char t = read[J];
    const int32_t* hJ = H + J * W;
    const int32_t* eJ = E + J * W;
    for (int32_t c = 0; c <= n; ++c) {
      if (c < n) T = std::max(T, hJ[c] + b.subst(reference[c], t) + b.gH(r1, c + 1));
      if (c > 0) T = std::max(T, std::max(hJ[c] + p.gapOpen, eJ[c] + p.gapExtend) + b.gE(r1, c));
    }
    for (int32_t r = r1; r <= m; ++r) T = std::max(T, b.gH(r, 0));

    int32_t forwardBest = INT32_MIN;
    for (int32_t r = 1; r <= J; ++r) forwardBest = std::max(forwardBest, H[r * W + n]);
    if (T >= forwardBest) {
      propagated = true;
      // Two rolling rows of state flags (in the markers, cleared again after use) and insertion
      // lengths, and two lists of the columns that hold an optimal state.
      uint8_t* flags[2] = {areas.marker, areas.marker + W};
      int32_t* lenE[2] = {areas.joinLen, areas.joinLen + W};
      int32_t* list[2] = {areas.colList0, areas.colList1};
      int32_t count[2] = {0, 0};
      int32_t* seeds = areas.seeds;
      int cur = 0;
      for (int32_t r = r1; r <= m; ++r) {
        const int prev = cur ^ 1;
        uint8_t* pf = flags[prev];
        uint8_t* cf = flags[cur];
        const int32_t* pl = lenE[prev];
        int32_t* cl = lenE[cur];
        colOpt[r] = 0;
        // Candidate columns: below and right of the previous row's optimal states (at the join,
        // the columns that a best crossing reaches), and column 0, where paths may start.
        int32_t nSeeds = 0;
        auto seed = [&](int32_t c) {
          if (c <= n && (nSeeds == 0 || seeds[nSeeds - 1] < c)) seeds[nSeeds++] = c;
        };
        if (b.gH(r, 0) == T) seed(0);
        if (r == r1) {
          for (int32_t c = 1; c <= n; ++c) {
            const int32_t g = b.gE(r, c);
            if (hJ[c - 1] + b.subst(reference[c - 1], t) + b.gH(r, c) == T ||
                hJ[c] + p.gapOpen + g == T || eJ[c] + p.gapExtend + g == T)
              seed(c);
          }
        } else {
          for (int32_t i = 0; i < count[prev]; ++i) {
            seed(list[prev][i]);
            seed(list[prev][i] + 1);
          }
        }
        count[cur] = 0;
        int32_t lastCol = -2, lastLenF = 0;
        bool lastH = false, lastF = false;
        int32_t si = 0, fNext = -1;
        const char base = read[r - 1];
        while (si < nSeeds || fNext >= 0) {
          int32_t c;
          if (si < nSeeds && (fNext < 0 || seeds[si] <= fNext)) {
            c = seeds[si++];
            if (c == fNext) fNext = -1;
          } else {
            c = fNext;
            fNext = -1;
          }
          uint8_t state = 0;
          int32_t insLen = 0, delLen = 0;
          if (c == 0) {
            if (b.gH(r, 0) == T) state = kOptH;
          } else {
            const int32_t ge = b.gE(r, c), gf = b.gF(r, c), gh = b.gH(r, c);
            const int32_t s = b.subst(reference[c - 1], base);
            bool openE, extE, diag;
            int32_t upLen;
            if (r == r1) {
              openE = hJ[c] + p.gapOpen + ge == T;
              extE = eJ[c] + p.gapExtend + ge == T;
              upLen = areas.fwdELen[J * W + c];
              diag = hJ[c - 1] + s + gh == T;
            } else {
              openE = (pf[c] & kOptH) && b.gH(r - 1, c) == p.gapOpen + ge;
              extE = (pf[c] & kOptE) && b.gE(r - 1, c) == p.gapExtend + ge;
              upLen = pl[c];
              diag = (pf[c - 1] & kOptH) && b.gH(r - 1, c - 1) == s + gh;
            }
            const bool adjacent = lastCol == c - 1;
            const bool openF = adjacent && lastH && b.gH(r, c - 1) == p.gapOpen + gf;
            const bool extF = adjacent && lastF && b.gF(r, c - 1) == p.gapExtend + gf;
            // Equal opening and extension extend the gap, as in the forward fill.
            if (openE || extE) {
              state |= kOptE;
              insLen = extE ? upLen + 1 : 1;
            }
            if (openF || extF) {
              state |= kOptF;
              delLen = extF ? lastLenF + 1 : 1;
            }
            const bool eqE = (state & kOptE) && ge == gh;
            const bool eqF = (state & kOptF) && gf == gh;
            if (diag || eqE || eqF) {
              state |= kOptH;
              // The forward fill's preferences: diagonal, then insertion, then deletion.
              joinTrace[r * W + c] = diag ? 0 : eqE ? -insLen : delLen;
              if (c == n) colOpt[r] = 1;
            }
          }
          lastCol = c;
          lastH = state & kOptH;
          lastF = state & kOptF;
          lastLenF = delLen;
          if (state) {
            cf[c] = state;
            cl[c] = insLen;
            list[cur][count[cur]++] = c;
            if (c < n) fNext = c + 1;
          }
        }
        if (r > r1)
          for (int32_t i = 0; i < count[prev]; ++i) pf[list[prev][i]] = 0;
        cur ^= 1;
      }
      lastFlags = flags[cur ^ 1];
      lastList = list[cur ^ 1];
      lastCount = count[cur ^ 1];
    }
  }

  // End cell, as a full forward fill chooses it: the last row first (later columns win ties),
  // then the last column, where an equal score wins only nearer the diagonal. Below the join only
  // the cells scoring T are known; the others score less and cannot be chosen.
  auto score = [&](int32_t r, int32_t c) {
    if (r <= J) return H[r * W + c];
    if (!propagated) return INT32_MIN;
    if (r == m) return (lastFlags[c] & kOptH) ? T : INT32_MIN;
    return (c == n && colOpt[r]) ? T : INT32_MIN;
  };
  int32_t bestR = m, bestC = 1, best = score(m, 1), trailing = 0;
  for (int32_t c = 2; c <= n; ++c) {
    const int32_t s = score(m, c);
    if (s >= best) {
      best = s;
      bestC = c;
    }
  }
  for (int32_t r = 1; r <= m; ++r) {
    const int32_t s = score(r, n);
    if (s > best || (s == best && std::abs(n - r) < std::abs(bestC - bestR))) {
      best = s;
      bestR = r;
      bestC = n;
      trailing = m - r;
    }
  }
  if (lastFlags)
    for (int32_t i = 0; i < lastCount; ++i) lastFlags[lastList[i]] = 0;
  result.maxScore = best;
  traceback(result, SOFTCLIP, bestC, bestR, trailing, [&](int32_t c, int32_t r) {
    const int32_t entry = r > J ? joinTrace[r * W + c] : trace[r * W + c];
    if (entry == 0) return Move{kMoveM, 1};
    if (entry < 0) return Move{kMoveI, -entry};
    return Move{kMoveD, entry};
  });
}

}  // namespace SMITHWATERMAN
