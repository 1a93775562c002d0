/*
 * Turns indels into alternative window sequences, measures how well reads fit each of them, and
 * rewrites the alignments of the reads that the best one improves. Inside, positions are mostly
 * indexes into the window or a consensus, and adding or subtracting the window start S converts to
 * and from contig positions. A consensus is built first, then scored by sliding each read along
 * it; the index found there is what updateRead later turns into a start and a CIGAR. Lower scores
 * are better throughout, because a score is a sum of mismatching base qualities plus a charge for
 * overhang.
 */
#include "algo/readproc/realignerconsensus.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <future>
#include <list>
#include <stdexcept>

#include "algo/readproc/realignerread.h"
#include "base/profile.h"
#include "driver/threadcoop.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"

namespace {

// Maps a byte to a small base index at compile time. Only upper-case letters get 0 to 3, so a
// lower-case base or an N gets 4 and mismatchQualitySum counts it neither as a match nor as a
// mismatch.
struct BaseIndexTable {
  uint8_t v[256];
  constexpr BaseIndexTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = 4;
    v['A'] = 0;
    v['C'] = 1;
    v['G'] = 2;
    v['T'] = 3;
  }
};
constexpr BaseIndexTable kBaseIndex;

bool isMatchOp(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }
// BAM packs a CIGAR element as the length above a 4-bit operation: 5M is 5 << 4 | 0 = 80, and 2D
// is 2 << 4 | 2 = 34.
uint32_t cigarWord(uint32_t len, uint32_t op) { return len << 4 | op; }

// Appends a whole element list to `out` the way pushCigarElement appends one element.
void moveElements(std::vector<uint32_t>& from, std::vector<uint32_t>& out) {
  // Going through pushCigarElement joins the seam of the two lists: when out ends in 3M and from
  // begins with 4M, the result holds 7M.
  for (uint32_t w : from) pushCigarElement(out, bam_cigar_oplen(w), bam_cigar_op(w));
  from.clear();
}

}  // namespace

// The macros spell out 256 constant expressions, so the array is filled at compile time and can be
// read even by initialisers that run before main.
const uint8_t kRealignBaseIndex[256] = {
#define R4(i) kBaseIndex.v[i], kBaseIndex.v[i + 1], kBaseIndex.v[i + 2], kBaseIndex.v[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};

void Consensus::print(FILE* out) const {
  fprintf(out, "Consensus(%d:%s:", offset, sequence.c_str());
  printCigar(out, static_cast<int>(cigar.size()), cigar.data());
  fprintf(out, ":%d)", score);
}

void pushCigarElement(std::vector<uint32_t>& cigar, uint32_t len, uint32_t op) {
  if (op == BAM_CMATCH && !cigar.empty() && bam_cigar_op(cigar.back()) == BAM_CMATCH) {
    // The length sits above the 4 operation bits, so adding len << 4 lengthens the element and
    // leaves its operation alone: 5M (80) plus 3 << 4 (48) is 128, or 8M. Only plain M is merged;
    // = and X elements stay separate.
    cigar.back() += len << 4;
  } else {
    cigar.push_back(cigarWord(len, op));
  }
}

void createConsensus(const std::string& W, int32_t S, uint32_t start, int32_t L, const char* alt, int32_t a,
                     Consensus& out) {
  // Equal lengths would take the deletion branch below and produce an element of length 0.
  if (a == L) throw std::runtime_error("altLen == refLen in createConsensus");
  const int64_t k = static_cast<int64_t>(start) - S;
  const int64_t size = static_cast<int64_t>(W.size());
  // This also keeps tail from going negative before it is cast to unsigned.
  if (k < 0 || L < 0 || k + L > size) throw std::runtime_error("variant outside the window in createConsensus");
  out.offset = 0;
  out.score = 0;
  out.sequence.assign(W, 0, static_cast<size_t>(k));
  out.sequence.append(alt, static_cast<size_t>(a));
  out.sequence.append(W, static_cast<size_t>(k + L), std::string::npos);
  out.cigar.clear();
  const uint32_t tail = static_cast<uint32_t>(size - L - k);
  // The first M runs through the bases the two alleles share, so the shorter allele has to be a
  // prefix of the longer one. With a window of 50 and k = 10, REF length 1 and ALT length 3 give
  // 11M2I39M, while REF length 3 and ALT length 1 give 11M2D37M. Both cover 50 window bases.
  if (a > L) {
    out.cigar = {cigarWord(static_cast<uint32_t>(k + L), BAM_CMATCH), cigarWord(static_cast<uint32_t>(a - L), BAM_CINS),
                 cigarWord(tail, BAM_CMATCH)};
  } else {
    out.cigar = {cigarWord(static_cast<uint32_t>(k + a), BAM_CMATCH), cigarWord(static_cast<uint32_t>(L - a), BAM_CDEL),
                 cigarWord(tail, BAM_CMATCH)};
  }
}

// Walks the read's CIGAR with i as the window index and j as the count of read bases used after
// the leading clip. On false, out may be partly filled and must be thrown away.
bool createConsensusFromRead(const std::string& W, uint32_t S, const AlignedRead& R, Consensus& out) {
  // A newStart of -1 means the read has been given no new start, so its own position applies.
  const int64_t s = R.newStart != -1 ? R.newStart : static_cast<int64_t>(R.read->pos);
  if (s < S) return false;
  const int64_t size = static_cast<int64_t>(W.size());
  int64_t i = s - S;
  if (i > size) return false;
  out.sequence.assign(W, 0, static_cast<size_t>(i));
  out.offset = static_cast<int32_t>(i);
  out.score = 0;
  out.cigar.clear();
  int64_t j = 0;
  int indels = 0;
  for (uint32_t w : R.newCigar) {
    const uint32_t op = bam_cigar_op(w);
    const int64_t n = bam_cigar_oplen(w);
    if (isMatchOp(op) || op == BAM_CREF_SKIP) {
      if (op != BAM_CREF_SKIP) j += n;
      if (i + n > size) return false;
      // Match blocks copy window bases, not read bases, so the read's mismatches do not enter the
      // consensus. Reads with the same indel therefore yield the same sequence, which lets the
      // caller drop repeats. A reference skip is filled in the same way but uses up no read bases.
      out.sequence.append(W, static_cast<size_t>(i), static_cast<size_t>(n));
      pushCigarElement(out.cigar, static_cast<uint32_t>(n), BAM_CMATCH);
      i += n;
    } else if (op == BAM_CINS) {
      for (int64_t b = 0; b < n; ++b) {
        const int64_t at = R.leadingClip + j + b;
        if (at >= R.read->length) return false;
        const char c = R.bases[at];
        if (kRealignBaseIndex[static_cast<uint8_t>(c)] > 3) return false;
        out.sequence.push_back(c);
      }
      out.cigar.push_back(w);
      j += n;
      ++indels;
    } else if (op == BAM_CDEL) {
      i += n;
      out.cigar.push_back(w);
      ++indels;
    }
  }
  // A deletion moves i without a bounds check of its own, so i is tested again here before the
  // rest of the window is appended.
  if (indels != 1 || i > size) return false;
  // The sequence runs to the window's end, but the CIGAR stops where the read's does.
  out.sequence.append(W, static_cast<size_t>(i), std::string::npos);
  return true;
}

// P collects elements until the indel arrives, is rewritten if the indel can slide, and is then
// moved to O. Input with no indel, or with more than one, is copied unchanged.
void leftAlignIndel(const std::vector<uint32_t>& C, const char* F, int32_t refLen, const char* Q, int32_t queryLen,
                    int32_t fi, int32_t qi, std::vector<uint32_t>& out) {
  int indels = 0;
  for (uint32_t w : C) indels += bam_cigar_op(w) == BAM_CINS || bam_cigar_op(w) == BAM_CDEL;
  if (indels != 1) {
    out = C;
    return;
  }
  std::vector<uint32_t> P, O;
  int64_t f = fi, q = qi;
  for (uint32_t w : C) {
    const uint32_t op = bam_cigar_op(w);
    if (op != BAM_CINS && op != BAM_CDEL) {
      pushCigarElement(P, bam_cigar_oplen(w), op);
      continue;
    }
    P.push_back(w);
    // The indel slides only when a single match block stands before it; with a clip in front of
    // that block, P has three elements and stays as it is.
    if (P.size() == 2 && isMatchOp(bam_cigar_op(P[0]))) {
      const int64_t m = bam_cigar_oplen(P[0]), d = bam_cigar_oplen(w);
      int64_t t = 0;
      if (op == BAM_CDEL) {
        // The gap may move one base left while the base entering it equals the base leaving it, so
        // the read's mismatches stay the same. For F = GCAAAT and 4M1D1M, F[3] = F[4] and F[2] =
        // F[3], but F[1] differs from F[2]; t becomes 2 and the result is 2M1D3M.
        if (f >= 0 && f + m + d <= refLen) {
          while (t < m && F[f + m - 1 - t] == F[f + m + d - 1 - t]) ++t;
        }
      } else if (f >= 0 && q >= 0 && f + m <= refLen && q + m + d <= queryLen) {
        while (t < m && Q[q + m - 1 - t] == Q[q + m + d - 1 - t] && Q[q + m - 1 - t] == F[f + m - 1 - t]) ++t;
      }
      if (t > 0) {
        P.clear();
        // When the indel slides over the whole block, nothing is left in front of it and the CIGAR
        // begins with the indel.
        if (m - t > 0) pushCigarElement(P, static_cast<uint32_t>(m - t), BAM_CMATCH);
        P.push_back(w);
        pushCigarElement(P, static_cast<uint32_t>(t), BAM_CMATCH);
      }
    }
    for (uint32_t e : P) {
      const uint32_t o = bam_cigar_op(e);
      if (bam_cigar_consumes_ref(o)) f += bam_cigar_oplen(e);
      if (bam_cigar_consumes_query(o)) q += bam_cigar_oplen(e);
    }
    moveElements(P, O);
  }
  // The elements after the indel join the t matched bases behind it here, as both are M.
  moveElements(P, O);
  out.swap(O);
}

// Lays the unclipped bases on C without gaps. Only the part that overlaps C is compared, with i
// running from first to the shortened n.
int32_t mismatchQualitySum(const AlignedRead& R, const std::string& C, uint32_t S, int32_t offset, int32_t bound) {
  const int64_t lead = R.leadingClip;
  // Index in C under the first unclipped base. It is negative when the read begins before the
  // consensus.
  int64_t c0 = static_cast<int64_t>(R.read->pos) - S + offset;
  int64_t n = static_cast<int64_t>(R.read->length) - lead - R.trailingClip;
  if (n <= 0) return 0;
  int64_t hang = 0;
  int64_t first = 0;  // bases hanging before the consensus are skipped and count as overhang
  if (c0 < 0) {
    first = std::min(-c0, n);
    hang += first;
  }
  const int64_t size = static_cast<int64_t>(C.size());
  if (c0 + n > size) {
    // With C of 100 bases, c0 = 95 and n = 10, five bases hang over: n drops to 5 and 5 * 99 = 495
    // is added at the end. Subtracting first keeps bases already counted on the left from being
    // counted twice.
    const int64_t h = std::min(c0 + n - size, n - first);
    hang += h;
    n -= h;
  }
  const char* b = R.bases + lead;
  const uint8_t* qv = R.quals + lead;
  const char* c = C.data() + c0;
  int64_t sum = 0;
  int64_t i = first;
  while (i < n) {
    // The bound is tested once per four bases rather than after each, which keeps the inner loop
    // short. A caller may therefore rely only on the result being above the bound, not on its
    // exact value.
    const int64_t stop = std::min(n, i + 4);
    for (; i < stop; ++i) {
      const uint8_t x = kRealignBaseIndex[static_cast<uint8_t>(b[i])];
      const uint8_t y = kRealignBaseIndex[static_cast<uint8_t>(c[i])];
      if (x < 4 && y < 4 && x != y) sum += qv[i];
    }
    if (sum > bound) break;
  }
  const int64_t total = sum + 99 * hang;
  return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

// Follows the read's original CIGAR, so j starts at the first stored base and soft clips advance
// it. The bytes themselves are compared, unlike in mismatchQualitySum, so an N against an A adds
// its quality here.
int32_t alignedMismatchQualitySum(const AlignedRead& R, const std::string& W, uint32_t S) {
  const Read* read = R.read;
  int64_t ref = read->pos;
  int64_t j = 0;
  int64_t sum = 0;
  const int64_t size = static_cast<int64_t>(W.size());
  for (int k = 0; k < read->nCigar; ++k) {
    const uint32_t w = read->cigarWord(k);
    const uint32_t op = bam_cigar_op(w);
    const int64_t n = bam_cigar_oplen(w);
    if (isMatchOp(op)) {
      for (int64_t i = 0; i < n; ++i) {
        const int64_t x = ref + i - S;
        if (x < 0 || x >= size || j + i >= read->length) continue;
        if (R.bases[j + i] != W[x]) sum += R.quals[j + i];
      }
    }
    if (bam_cigar_consumes_ref(op)) ref += n;
    if (bam_cigar_consumes_query(op)) j += n;
  }
  return static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
}

// Tries each ungapped placement that keeps the unclipped bases inside the consensus. A read that
// gains nothing returns mismatchScore, its cost on the plain window, so that the totals of
// different consensuses stay comparable.
int32_t scoreReadOnConsensus(const AlignedRead& R, const Consensus& C, uint32_t S, bool* improved, int32_t* position) {
  *improved = false;
  const int64_t n = static_cast<int64_t>(R.read->length) - R.leadingClip - R.trailingClip;
  // With S = 100, a read at 110, n = 20 and a consensus of 60 bases, offsets run from -10 to 30,
  // which puts the first base at indexes 0 to 40.
  const int64_t oMin = static_cast<int64_t>(S) - R.read->pos;
  const int64_t oMax = oMin + static_cast<int64_t>(C.sequence.size()) - n;
  // The read's own position is scored first and in full, and others must be strictly better, so a
  // tie does not move the read. Passing the best score as the bound cuts hopeless placements
  // short.
  int32_t best = mismatchQualitySum(R, C.sequence, S, 0, INT32_MAX);
  int64_t bestOffset = 0;
  for (int64_t o = oMin; o <= oMax && best > 0; ++o) {
    if (o == 0) continue;
    const int32_t s = mismatchQualitySum(R, C.sequence, S, static_cast<int32_t>(o), best);
    if (s < best) {
      best = s;
      bestOffset = o;
    }
  }
  // The read's existing alignment, gaps included, already fits better than this consensus does.
  if (best > R.alignedScore) return R.mismatchScore;
  if (best < R.mismatchScore) {
    *improved = true;
    *position = static_cast<int32_t>(bestOffset + R.read->pos - S);
    return best;
  }
  return R.mismatchScore;
}

namespace {

// Duplicates can still be moved, but they add nothing to a consensus's score.
bool isDuplicate(const AlignedRead* r) { return (r->read->flag & 0x400) != 0; }

}  // namespace

Consensus* findBestConsensus(const std::string&, uint32_t S, const std::vector<AlignedRead*>& reads,
                             std::vector<Consensus>& consensuses, std::vector<int32_t>& readIdx,
                             std::vector<int32_t>& positions) {
  Consensus* best = nullptr;
  std::vector<int32_t> idx, pos;
  for (Consensus& C : consensuses) {
    C.score = 0;
    idx.clear();
    pos.clear();
    bool abandoned = false;
    for (size_t r = 0; r < reads.size(); ++r) {
      bool improved;
      int32_t p = 0;
      const int32_t s = scoreReadOnConsensus(*reads[r], C, S, &improved, &p);
      if (improved) {
        idx.push_back(static_cast<int32_t>(r));
        pos.push_back(p);
      }
      if (!isDuplicate(reads[r])) C.score += s;
      // Scores only grow as reads are added, so a total above the best can no longer win. The test
      // is strict, which lets an equal total run to its end and then lose to the earlier
      // consensus.
      if (best && best->score < C.score) {
        abandoned = true;
        break;
      }
    }
    if (!abandoned && (!best || C.score < best->score)) {
      best = &C;
      // The lists are copied only when a consensus takes the lead, so they belong to the returned
      // one.
      readIdx = idx;
      positions = pos;
    }
  }
  if (!best) {
    readIdx.clear();
    positions.clear();
  }
  return best;
}

namespace {

// One job of the cooperative search: the consensuses [first, last).
void cleanReads_findBestConChunk(const std::string&, uint32_t S, const std::vector<AlignedRead*>& reads,
                                 std::vector<Consensus>& consensuses, std::vector<int32_t>& table, int32_t first,
                                 int32_t last, std::atomic<int32_t>& bestScore) {
  PROFILE_SCOPE("cleanReads_findBestConChunk");
  const size_t nReads = reads.size();
  for (int32_t c = first; c < last; ++c) {
    Consensus& C = consensuses[c];
    C.score = 0;
    // Each consensus has its own row in the table and belongs to one job, so rows are written
    // without a lock. Only bestScore is shared between jobs.
    int32_t* row = table.data() + static_cast<size_t>(c) * nReads;
    for (size_t r = 0; r < nReads; ++r) {
      bool improved;
      int32_t p = 0;
      const int32_t s = scoreReadOnConsensus(*reads[r], C, S, &improved, &p);
      if (improved) row[r] = p;
      if (!isDuplicate(reads[r])) C.score += s;
      // Leaves only when strictly worse than a total already reached, so a consensus with the
      // final lowest score is scored against all reads. An abandoned one keeps a partial score
      // that is still above the minimum.
      if (bestScore.load() < C.score) break;
    }
    int32_t current = bestScore.load();
    // Lowers the shared minimum. A failed exchange reloads current, so the loop ends once this
    // score is stored or another job has set one at least as low.
    while (C.score < current && !bestScore.compare_exchange_weak(current, C.score)) {
    }
  }
}

}  // namespace

Consensus* findBestConsensusCoop(thread_coop* pool, const std::string& W, uint32_t S,
                                 const std::vector<AlignedRead*>& reads, std::vector<Consensus>& consensuses,
                                 std::vector<int32_t>& readIdx, std::vector<int32_t>& positions, int32_t chunkSize) {
  readIdx.clear();
  positions.clear();
  const int64_t nReads = static_cast<int64_t>(reads.size());
  const int64_t nCons = static_cast<int64_t>(consensuses.size());
  if (nCons == 0) return nullptr;
  // Going sequential here also keeps nReads = 0 away from the division below.
  if (nReads == 0 || chunkSize < 1) return findBestConsensus(W, S, reads, consensuses, readIdx, positions);
  // INT32_MIN marks a pair in which the consensus does not improve the read.
  std::vector<int32_t> table(static_cast<size_t>(nCons * nReads), INT32_MIN);
  std::atomic<int32_t> bestScore(INT32_MAX);
  // Rounds chunkSize / nReads up, so a job has at least one consensus: with 300 reads and a
  // chunkSize of 1000 it is (299 + 1000) / 300 = 4, or 1200 pairs.
  const int64_t perJob = (nReads - 1 + chunkSize) / nReads;
  std::list<std::future<void>> futures;
  for (int64_t first = 0; first < nCons; first += perJob) {
    const int32_t a = static_cast<int32_t>(first), b = static_cast<int32_t>(std::min(first + perJob, nCons));
    futures.push_back(pool->submit(
        [&W, S, &reads, &consensuses, &table, a, b, &bestScore] {
          cleanReads_findBestConChunk(W, S, reads, consensuses, table, a, b, bestScore);
        }));
  }
  // Every job must have finished before the shared state goes out of scope, even when one failed.
  std::exception_ptr failure;
  for (auto& f : futures) {
    pool->wait(f);
    try {
      f.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  int64_t best = 0;
  // The strict comparison picks the earliest of equal scores, as the sequential search does,
  // whatever order the jobs finished in.
  for (int64_t c = 1; c < nCons; ++c)
    if (consensuses[c].score < consensuses[best].score) best = c;
  const int32_t* row = table.data() + best * nReads;
  for (int64_t r = 0; r < nReads; ++r) {
    if (row[r] != INT32_MIN) {
      readIdx.push_back(static_cast<int32_t>(r));
      positions.push_back(row[r]);
    }
  }
  return &consensuses[best];
}

// A raw sum of 120 and a best score of 60 give 6.0, which passes improvesEnough; a score of 80
// gives 4.0, which does not.
double realignImprovement(int64_t totalRawMismatch, const Consensus* best) {
  return best ? static_cast<double>(totalRawMismatch - best->score) * 0.1 : -1.0;
}

// Here x is the index where the indel begins, p the index of the first unclipped base and r the
// index just past the last one. How p and r lie around x decides the CIGAR.
bool updateRead(const Consensus& B, uint32_t S, AlignedRead& A, int32_t p) {
  const std::vector<uint32_t>& c = B.cigar;
  if (c.size() < 2) return false;
  int64_t m;
  uint32_t indel;
  // leftAlignIndel can push an insertion to the very front, leaving no match before it. A CIGAR
  // that begins with a deletion is refused below.
  if (bam_cigar_op(c[0]) == BAM_CINS && bam_cigar_op(c[1]) == BAM_CMATCH) {
    m = 0;
    indel = c[0];
  } else if (bam_cigar_op(c[0]) == BAM_CMATCH && (bam_cigar_op(c[1]) == BAM_CINS || bam_cigar_op(c[1]) == BAM_CDEL)) {
    m = bam_cigar_oplen(c[0]);
    indel = c[1];
  } else {
    return false;
  }
  const bool insertion = bam_cigar_op(indel) == BAM_CINS;
  const int64_t d = bam_cigar_oplen(indel);
  const int64_t n = static_cast<int64_t>(A.read->length) - A.leadingClip - A.trailingClip;
  const int64_t r = p + n;
  const int64_t x = B.offset + m;
  std::vector<uint32_t> out;
  if (p < x) {
    // Before the indel, consensus and window share their indexes, so S + p is the contig position.
    A.newStart = static_cast<int32_t>(S + p);
    if (r > x) {
      out.push_back(cigarWord(static_cast<uint32_t>(x - p), BAM_CMATCH));
      int64_t placed = x - p;
      if (insertion) {
        // With x = 40, d = 3 and p = 30, a read of 20 bases becomes 10M3I7M, while one of 12 bases
        // ends inside the insertion and becomes 10M2I. For a deletion of 3, the 20 bases become
        // 10M3D10M.
        const int64_t ins = r < x + d ? r - x : d;
        out.push_back(cigarWord(static_cast<uint32_t>(ins), BAM_CINS));
        placed += ins;
      } else {
        out.push_back(cigarWord(static_cast<uint32_t>(d), BAM_CDEL));
      }
      if (n - placed > 0) out.push_back(cigarWord(static_cast<uint32_t>(n - placed), BAM_CMATCH));
    }
  } else if (insertion) {
    if (r < x + d) {
      out.push_back(cigarWord(static_cast<uint32_t>(n), BAM_CINS));
    } else if (p < x + d) {
      // The read begins inside the insertion, so its first matched base lies at x: with x = 40, d
      // = 3, p = 41 and n = 20 it gets 2I18M at S + 40.
      A.newStart = static_cast<int32_t>(S + x);
      out.push_back(cigarWord(static_cast<uint32_t>(x + d - p), BAM_CINS));
      if (n - (x + d - p) > 0) out.push_back(cigarWord(static_cast<uint32_t>(n - (x + d - p)), BAM_CMATCH));
    }
  }
  // A placement that does not touch the indel leaves out empty. reducesMismatchColumns then falls
  // back on the read's own CIGAR.
  if (out.empty()) A.newCigar.clear();
  else A.setCigar(out);
  return true;
}

// Builds two pileups over the window, one from the reads as they were and one from their new
// alignments, each holding the total and the mismatching quality per column. Call it after
// updateRead has run on the improved reads.
bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, const std::string& W, uint32_t S, FILE* debug) {
  const int64_t size = static_cast<int64_t>(W.size());
  std::vector<int32_t> oldMis(W.size()), oldQual(W.size()), newMis(W.size()), newQual(W.size());
  for (const AlignedRead* A : reads) {
    const Read* read = A->read;
    int matches = 0;
    for (int k = 0; k < read->nCigar; ++k) matches += isMatchOp(bam_cigar_op(read->cigarWord(k)));
    // The old pileup below steps through read and window together, which is right only for a read
    // without a gap, so reads with two or more match blocks are left out of both pileups.
    if (read->nCigar != 0 && matches >= 2) continue;
    const int64_t lead = A->leadingClip, end = static_cast<int64_t>(read->length) - A->trailingClip;
    int64_t w = static_cast<int64_t>(read->pos) - S;
    for (int64_t i = lead; i < end; ++i, ++w) {
      if (w < 0 || w >= size) continue;
      oldQual[w] += A->quals[i];
      if (A->bases[i] != W[w]) oldMis[w] += A->quals[i];
    }
    std::vector<uint32_t> own;
    const std::vector<uint32_t>* cigar = &A->newCigar;
    if (cigar->empty()) {
      for (int k = 0; k < read->nCigar; ++k) own.push_back(read->cigarWord(k));
      cigar = &own;
    }
    int64_t k = static_cast<int64_t>(A->newStart != -1 ? static_cast<uint32_t>(A->newStart) : read->pos) - S;
    int64_t j = lead;
    // j already starts after the leading clip, so clips in a read's own CIGAR are passed over.
    // Inserted bases have no column and count in neither pileup.
    for (uint32_t word : *cigar) {
      const uint32_t op = bam_cigar_op(word);
      const int64_t n = bam_cigar_oplen(word);
      if (isMatchOp(op)) {
        for (int64_t i = 0; i < n; ++i) {
          const int64_t x = k + i, y = j + i;
          if (x < 0 || x >= size || y >= read->length) continue;
          newQual[x] += A->quals[y];
          if (A->bases[y] != W[x]) newMis[x] += A->quals[y];
        }
        k += n;
        j += n;
      } else if (op == BAM_CINS) {
        j += n;
      } else if (op == BAM_CDEL) {
        k += n;
      }
    }
  }
  int nOld = 0, nNew = 0;
  for (size_t c = 0; c < W.size(); ++c) {
    if (newMis[c] == oldMis[c]) continue;
    if (oldMis[c] > 0.15 * oldQual[c]) {
      ++nOld;
      // 64-bit products: quality sums of deep columns overflow 32 bits when multiplied.
      const uint64_t lhs = static_cast<uint64_t>(newMis[c]) * static_cast<uint64_t>(oldQual[c]);
      const uint64_t rhs = static_cast<uint64_t>(oldMis[c]) * static_cast<uint64_t>(newQual[c]);
      // A column that was bad stays bad when its mismatch share is still above a quarter of the
      // old share. If 60 of 200 becomes 20 of 200, 20 * 200 = 4000 exceeds 0.25 * 60 * 200 = 3000
      // and it counts; at 10 of 200, 2000 does not.
      if (static_cast<double>(lhs) > 0.25 * static_cast<double>(rhs)) ++nNew;
    } else if (newMis[c] > 0.15 * newQual[c]) {
      ++nNew;
    }
  }
  // With no bad column beforehand the test passes whatever nNew is; otherwise the number must
  // really fall.
  const bool reduces = nOld == 0 || nNew < nOld;
  if (debug) fprintf(debug, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", nOld, nNew, reduces ? 't' : 'f');
  return reduces;
}
