// The depth-of-coverage engine: per step, the read groups' counts per locus, the locus lines and
// the per-key depth histograms of the shard.
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "algo/metrics/coveragemetrics.h"
#include "base/profile.h"
#include "base/runoutputs.h"
#include "readdata/fastareader.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace {

// Unmapped, secondary, QC-failed and duplicate reads, and read class bit 2.
constexpr int kExcludeMask = 0x704 | 0x20000;
// process() fetches up to this many reference bases on each side of a step, so its buffer starts
// at refStart and not at the step's own start.
constexpr uint32_t kRefPadding = 200;
// Offsets into LocusCounts.
constexpr size_t kDepth = 0, kLetterA = 1, kLetterD = 6;

// Base letter -> 0..5 over "ACGTND" (either case); everything else counts as N.
const std::array<uint8_t, 256>& letterTable() {
  // The lambda runs once, on the first call. Initialisation of a function-local static is
  // thread-safe from C++11 on, and after it the table is only read.
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t;
    t.fill(4);
    const char* letters = "ACGTND";
    for (uint8_t i = 0; i < 6; ++i) {
      t[static_cast<uint8_t>(letters[i])] = i;
      // Setting bit 0x20 turns an ASCII capital into its small letter ('A' 0x41 becomes 'a' 0x61),
      // so both cases share one index.
      t[static_cast<uint8_t>(letters[i] | 0x20)] = i;
    }
    return t;
  }();
  return table;
}

}  // namespace

// One aligned or deleted block of a mate, consumed from the left while two mates are walked.
struct CoverageMetrics::Engine::Block {
  const Read* read;
  AlignmentIterator it;
  bool valid = false;
  bool deletion = false;
  uint32_t start = 0, end = 0, offset = 0;

  // Copies the iterator's block into plain fields, so that countPairs() can cut it from the left
  // through start and offset without disturbing the iterator. Once valid is false, the other
  // fields still hold the previous block and must not be used.
  void next() {
    valid = read->nextAlignmentBlock(it);
    if (!valid) return;
    deletion = it.opKind == kAlignKindDelete;
    start = it.blockStart;
    end = it.refPos;
    offset = it.blockReadStart;
  }
};

// Prebuilds what a depth-zero locus line holds after its position, for skip() to print. Its
// columns must match writeLocus() one for one: the total, a mean per mask, then each key's depth
// with its optional letter counts. One mask with two keys and no letter counts gives 0, 0.00, 0
// and 0, separated by tabs.
CoverageMetrics::Engine::Engine(AlgoContext* ctx, CoverageMetrics* algo) : Algo::Engine(ctx, algo), algo_(algo) {
  zeroLine_ = "\t0";
  for (size_t m = 0; m < algo->masks.size(); ++m) zeroLine_ += "\t0.00";
  for (const auto& keys : algo->keysOfMask) {
    for (size_t k = 0; k < keys.size(); ++k) {
      zeroLine_ += "\t0";
      // Without the D count the text ends in a space, just as the format in writeLocus() does.
      if (algo->printBaseCounts) zeroLine_ += algo->includeDel ? "\tA:0 C:0 G:0 T:0 N:0 D:0" : "\tA:0 C:0 G:0 T:0 N:0 ";
    }
  }
  zeroLine_ += '\n';
}

CoverageMetrics::Engine::~Engine() = default;

// Rebuilds the per-shard state, since end() moves the previous shard's statistics out. Both tables
// are indexed by mask and then by key, in the order of keysOfMask.
void CoverageMetrics::Engine::begin() {
  Algo::Engine::begin();
  stats_.clear();
  keyStats_.assign(algo_->masks.size(), {});
  keyCounts_.assign(algo_->masks.size(), {});
  for (size_t m = 0; m < algo_->masks.size(); ++m) {
    const size_t keys = algo_->keysOfMask[m].size();
    keyStats_[m].assign(keys, DepthStats{});
    keyCounts_[m].assign(keys, LocusCounts{});
  }
  // Cleared ahead of the early return, so that end() passes on an empty file name when no locus
  // lines are wanted.
  tempName_.clear();
  temp_.reset();
  if (algo_->omitBaseOutput) return;
  tempName_ = shardFileName(algo_->output);
  temp_.reset(fopen(tempName_.c_str(), "w"));
  if (!temp_)
    throw std::runtime_error(algo_->name + ": Cannot open file " + runoutputs::finalName(tempName_) + ", " +
                             strerror(errno));
}

bool CoverageMetrics::Engine::mapqOk(const Read& r) const {
  return algo_->minMapQual <= r.mapq && r.mapq <= algo_->maxMapQual;
}

// Finds the counters of the read's read group, one entry per locus of the step. The result may be
// null, which callers have to check, and it points into rows_, which process() refills at each
// step.
std::vector<LocusCounts>* CoverageMetrics::Engine::rowsOf(const Read& r) {
  // A read whose read group the header does not hold counts nowhere.
  const ReadGroupInfo* rg = static_cast<const BAMRead&>(r).readGroup;
  if (!rg || rg->index < 0 || static_cast<size_t>(rg->index) >= rows_.size()) return nullptr;
  return &rows_[static_cast<size_t>(rg->index)];
}

// Bases of a fragment shorter than the read lie past the other end of the fragment (adapter).
void CoverageMetrics::Engine::clip(const Read& r, uint32_t& from, uint32_t& to) const {
  const int64_t L = r.isize;
  // Mask 0xD covers the paired, unmapped and mate-unmapped flags, so only paired reads with both
  // mates mapped go on. The range can only shrink here, and it may end up empty or inverted, which
  // the callers handle.
  if (L == 0 || L > 100 || (r.flag & 0xD) != 0x1) return;
  const bool reverse = r.flag & 0x10, mateReverse = r.flag & 0x20;
  if (reverse == mateReverse) return;
  if (!reverse) {
    if (static_cast<int64_t>(r.pos) <= static_cast<int64_t>(r.mpos) + L) {
      // With pos 1000 and a fragment length of 80 the limit is 1081, so position 1080 is the last
      // one kept.
      const int64_t limit = static_cast<int64_t>(r.pos) + (L < 0 ? -L : L) + 1;
      if (limit < to) to = static_cast<uint32_t>(limit);
    }
  } else if (static_cast<int64_t>(r.end) > static_cast<int64_t>(r.mpos) + 1) {
    // Compared as signed values, so a negative mate position cannot turn into a huge unsigned
    // start.
    if (r.mpos > static_cast<int64_t>(from)) from = static_cast<uint32_t>(r.mpos);
  }
}

void CoverageMetrics::Engine::countRange(const Read& read, bool deletion, uint32_t from, uint32_t to, uint32_t offset,
                                         std::vector<LocusCounts>* rows) {
  // The rows are indexed without a bounds check, so the range must lie inside the current step;
  // offset is the read index of the base at from.
  if (!rows || from >= to || !mapqOk(read)) return;
  if (deletion) {
    // Deleted loci are either dropped altogether or always counted under D, while they add to the
    // depth only with includeDel.
    if (algo_->ignoreDelSites) return;
    for (uint32_t p = from; p < to; ++p) {
      LocusCounts& c = (*rows)[p - stepStart_];
      ++c[kLetterD];
      if (algo_->includeDel) ++c[kDepth];
    }
    return;
  }
  const auto& letters = letterTable();
  const char* bases = read.bases();
  const uint8_t* quals = read.quals();
  // Raised to zero before the conversion, because a negative length would become a huge unsigned
  // one and defeat the check in the loop.
  const uint32_t length = static_cast<uint32_t>(std::max(read.length, 0));
  for (uint32_t p = from; p < to; ++p, ++offset) {
    if (offset >= length) break;  // a CIGAR may name more bases than the record stores
    const int q = quals[offset];
    // A base outside the quality range adds to neither its letter nor the depth, which keeps the
    // two in step.
    if (q < algo_->minBaseQual || q > algo_->maxBaseQual) continue;
    LocusCounts& c = (*rows)[p - stepStart_];
    // For example 'g' has table index 2 and lands in slot 3, the G count.
    ++c[kLetterA + letters[static_cast<uint8_t>(bases[offset])]];
    ++c[kDepth];
  }
}

// Counts each read on its own. With countType 0 no pairs are extracted, so overlapping mates both
// count at the loci they share.
void CoverageMetrics::Engine::countReads(const std::list<Read*>& reads, uint32_t s, uint32_t e) {
  for (const Read* r : reads) {
    if (!mapqOk(*r)) continue;
    std::vector<LocusCounts>* rows = rowsOf(*r);
    if (!rows) continue;
    uint32_t from = std::max<uint32_t>(s, r->pos), to = std::min<uint32_t>(e, r->end);
    clip(*r, from, to);
    if (from >= to) continue;
    AlignmentIterator it;
    // The blocks are requested for the clipped range only, which is what keeps countRange() inside
    // the step's rows.
    r->initAlignmentIterator(it, from, to, kAlignKindMatch | kAlignKindDelete);
    while (r->nextAlignmentBlock(it)) {
      countRange(*r, it.opKind == kAlignKindDelete, it.blockStart, it.refPos, it.blockReadStart, rows);
    }
  }
}

void CoverageMetrics::Engine::countOverlap(const Read& a, const Read& b, uint32_t from, uint32_t to, uint32_t offsetA,
                                           uint32_t offsetB, std::vector<LocusCounts>* rowsA,
                                           std::vector<LocusCounts>* rowsB) {
  // Counts a locus covered by both mates at most once, and only where their bases agree. The first
  // mate gets the count if its mapping and base qualities pass, otherwise the second does: with a
  // minimum base quality of 20, qualities 10 and 30 credit the second mate's read group.
  const bool m1 = mapqOk(a), m2 = mapqOk(b);
  if (!m1 && !m2) return;
  const auto& letters = letterTable();
  const char* basesA = a.bases();
  const char* basesB = b.bases();
  const uint8_t* qualsA = a.quals();
  const uint8_t* qualsB = b.quals();
  auto inBounds = [this](int q) { return algo_->minBaseQual <= q && q <= algo_->maxBaseQual; };
  for (uint32_t p = from; p < to; ++p, ++offsetA, ++offsetB) {
    if (offsetA >= static_cast<uint32_t>(a.length) || offsetB >= static_cast<uint32_t>(b.length)) break;
    if (basesA[offsetA] != basesB[offsetB]) continue;
    std::vector<LocusCounts>* rows = nullptr;
    if (m1 && inBounds(qualsA[offsetA])) rows = rowsA;
    else if (m2 && inBounds(qualsB[offsetB])) rows = rowsB;
    else continue;
    // The mate is chosen by quality alone: if its read group has no rows, the locus is not handed
    // to the other mate.
    if (!rows) continue;
    LocusCounts& c = (*rows)[p - stepStart_];
    ++c[kLetterA + letters[static_cast<uint8_t>(basesA[offsetA])]];
    ++c[kDepth];
  }
}

void CoverageMetrics::Engine::countPairs(const std::list<Read*>& pairs, uint32_t s, uint32_t e) {
  // Mates sit next to each other in the list, so its length must be even. Their blocks are merged
  // from left to right, which lets each shared stretch be counted by its own rule.
  for (auto it = pairs.begin(); it != pairs.end(); std::advance(it, 2)) {
    const Read& first = **it;
    const Read& second = **std::next(it);
    std::vector<LocusCounts>* rows1 = rowsOf(first);
    std::vector<LocusCounts>* rows2 = rowsOf(second);
    Block a{&first, {}}, b{&second, {}};
    uint32_t from = std::max<uint32_t>(s, first.pos), to = std::min<uint32_t>(e, first.end);
    clip(first, from, to);
    // Clipping can leave the end before the start; the maximum turns that into an empty range for
    // the iterator.
    first.initAlignmentIterator(a.it, from, std::max(from, to), kAlignKindMatch | kAlignKindDelete);
    from = std::max<uint32_t>(s, second.pos);
    to = std::min<uint32_t>(e, second.end);
    clip(second, from, to);
    second.initAlignmentIterator(b.it, from, std::max(from, to), kAlignKindMatch | kAlignKindDelete);
    a.next();
    b.next();
    // Mates with the same start are treated as under countType 1: the first mate alone is counted
    // over shared blocks, without comparing bases.
    const bool sameStart = first.pos == second.pos;
    while (a.valid && b.valid) {
      // Deletions are taken out before positions are compared, so they never meet the overlap rule
      // and each mate counts its own.
      if (a.deletion) {
        countRange(first, true, a.start, a.end, a.offset, rows1);
        a.next();
      } else if (b.deletion) {
        countRange(second, true, b.start, b.end, b.offset, rows2);
        b.next();
      } else if (a.end <= b.start) {
        countRange(first, false, a.start, a.end, a.offset, rows1);
        a.next();
      } else if (b.end <= a.start) {
        countRange(second, false, b.start, b.end, b.offset, rows2);
        b.next();
      } else {
        // Blocks 100-150 and 120-170 share x = 120 to y = 150. The first mate counts 100-120
        // alone, the shared part follows, and the second block is left with 150-170. One of the
        // two leading ranges is always empty, since x is one of the starts.
        const uint32_t x = std::max(a.start, b.start), y = std::min(a.end, b.end);
        countRange(first, false, a.start, x, a.offset, rows1);
        countRange(second, false, b.start, x, b.offset, rows2);
        const uint32_t offA = a.offset + (x - a.start), offB = b.offset + (x - b.start);
        if (algo_->countType == 1 || sameStart) {
          countRange(first, false, x, y, offA, rows1);
        } else {
          countOverlap(first, second, x, y, offA, offB, rows1, rows2);
        }
        // Start and offset must move by the same distance, or later bases would be read from the
        // wrong place. At least one block ends at y, so each round uses up a block.
        a.offset = offA + (y - x);
        a.start = y;
        b.offset = offB + (y - x);
        b.start = y;
        if (a.start >= a.end) a.next();
        if (b.start >= b.end) b.next();
      }
    }
    // At most one mate still has blocks here, and nothing is left for them to overlap.
    for (; a.valid; a.next()) countRange(first, a.deletion, a.start, a.end, a.offset, rows1);
    for (; b.valid; b.next()) countRange(second, b.deletion, b.start, b.end, b.offset, rows2);
  }
}

// Counts the loci of one step in two stages: reads are first tallied per read group and locus,
// then each locus is folded into the keys of every mask and entered into their histograms.
void CoverageMetrics::Engine::process(uint32_t s, uint32_t t) {
  stepStart_ = s;
  const size_t groups = algo_->readGroupIndexes.size();
  rows_.resize(groups);
  for (auto& r : rows_) r.assign(t - s, LocusCounts{});
  // Set before the early returns, so that a step without usable reference moves on as well.
  windowStart = t;

  const uint32_t refStart = s > kRefPadding ? s - kRefPadding : 0;
  int n;
  {
    PROFILE_SCOPE("fetch_ref");
    ref_.assign(t + kRefPadding - refStart, '\0');
    n = ctx->reference->fetch(ctx->shard.contig, refStart, t + kRefPadding, ref_.data());
  }
  // A contig the reference lacks counts no locus; a reference that cannot be read fails the run.
  if (n < 0 && ctx->reference->getIndex()->entries.count(std::string_view(ctx->shard.contig))) referenceFailed();
  if (n <= 0) return;
  // A short fetch marks the contig's end: with s = 1000, refStart = 800 and n = 900, counting
  // stops at 1700 even if t is 2000.
  const uint32_t e = std::min<uint32_t>(t, refStart + static_cast<uint32_t>(n));
  if (e <= s) return;
  reads_.clear();
  pairs_.clear();
  {
    PROFILE_SCOPE("fetch");
    ctx->readCache->getReads(s, e, kExcludeMask, reads_);
  }
  if (algo_->countType != 0) {
    PROFILE_SCOPE("find_overlaps");
    Read::extractOverlappingPairs(reads_, pairs_);
  }
  {
    PROFILE_SCOPE("doc");
    countReads(reads_, s, e);
    countPairs(pairs_, s, e);
  }
  const size_t nMasks = algo_->masks.size();
  for (uint32_t p = s; p < e; ++p) {
    const char refBase = ref_[p - refStart];
    // Such a locus enters no statistic and gets no output line.
    if ((refBase == 'N' || refBase == 'n') && !algo_->includeRefN) continue;
    const size_t row = p - s;
    int64_t total = 0;
    for (size_t g = 0; g < groups; ++g) total += rows_[g][row][kDepth];
    ++stats_.loci;
    stats_.depthSum += total;
    for (size_t m = 0; m < nMasks; ++m) {
      auto& counts = keyCounts_[m];
      for (auto& c : counts) c = LocusCounts{};
      const auto& keyOf = algo_->keyOfReadGroup[m];
      for (size_t g = 0; g < groups; ++g) {
        // Read groups with the same key add up: depths 5 and 3 under one key give 8. The sums are
        // cleared for each locus.
        LocusCounts& c = counts[static_cast<size_t>(keyOf[g])];
        const LocusCounts& r = rows_[g][row];
        for (size_t i = 0; i < c.size(); ++i) c[i] += r[i];
      }
    }
    // Has to follow the folding above, because writeLocus() prints keyCounts_.
    if (temp_) writeLocus(p, total);
    for (size_t m = 0; m < nMasks; ++m) {
      for (size_t k = 0; k < keyCounts_[m].size(); ++k) {
        DepthStats& st = keyStats_[m][k];
        if (st.histogram.empty()) {
          // The statistics keep a pointer to the algorithm's bins, so the algorithm must outlive
          // them.
          st.bins = &algo_->bins;
          st.histogram.assign(algo_->bins.edges.size(), 0);
        }
        const int64_t d = keyCounts_[m][k][kDepth];
        ++st.histogram[algo_->bins.bin(d)];
        ++st.loci;
        st.total += d;
      }
    }
  }
}

// Enters a whole stretch at depth zero without looking at reads. Without locus output only the
// number of loci matters, so 1000 loci with 200 unknown bases simply add 800.
void CoverageMetrics::Engine::skip(uint32_t s, uint32_t t) {
  windowStart = t;
  // Like process(): loci past the reference's end of the contig, or of a contig the reference
  // lacks, are not counted.
  const FastaIndex* index = ctx->reference->getIndex();
  const auto found = index->entries.find(std::string_view(ctx->shard.contig));
  if (found == index->entries.end()) return;
  const uint32_t e = std::min(t, found->second.length);
  if (e <= s) return;
  if (!temp_) {
    int64_t unknown = 0;
    if (!algo_->includeRefN) {
      PROFILE_SCOPE("fetch_ref");
      unknown = ctx->reference->countN(ctx->shard.contig, s, e);
      if (unknown < 0) referenceFailed();
    }
    addZeroDepth(static_cast<int64_t>(e - s) - unknown);
    return;
  }
  // Every counted locus writes its line: the stretch is read in pieces of a reused buffer.
  constexpr uint32_t kPiece = 1u << 20;
  if (ref_.size() < kPiece) ref_.resize(kPiece);
  FILE* f = temp_.get();
  int64_t counted = 0;
  for (uint32_t p = s; p < e;) {
    // The sum is formed in 64 bits, as p + kPiece could wrap around near the top of the 32-bit
    // range.
    const uint32_t to = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{p} + kPiece, e));
    int n;
    {
      PROFILE_SCOPE("fetch_ref");
      n = ctx->reference->fetch(ctx->shard.contig, p, to, ref_.data());
    }
    if (n < 0) referenceFailed();
    for (int i = 0; i < n; ++i) {
      if (!algo_->includeRefN && ref_[static_cast<size_t>(i)] == 'N') continue;
      // Positions are 0-based in the code and 1-based in the output; zeroLine_ brings its own line
      // end.
      fprintf(f, "%s:%u%s", ctx->shard.contig, p + static_cast<uint32_t>(i) + 1, zeroLine_.c_str());
      ++counted;
    }
    p = to;
  }
  addZeroDepth(counted);
}

void CoverageMetrics::Engine::referenceFailed() const {
  throw std::runtime_error(algo_->name + ": cannot fetch ref in contig " + ctx->shard.contig + " from " +
                           ctx->reference->getPath());
}

// Adds the loci to the bin of depth zero for every key of every mask. The depth sums stay as they
// are, since these loci add nothing to them.
void CoverageMetrics::Engine::addZeroDepth(int64_t loci) {
  if (loci <= 0) return;
  stats_.loci += loci;
  const size_t zero = algo_->bins.bin(0);
  for (auto& keys : keyStats_) {
    for (DepthStats& st : keys) {
      if (st.histogram.empty()) {
        st.bins = &algo_->bins;
        st.histogram.assign(algo_->bins.edges.size(), 0);
      }
      st.histogram[zero] += loci;
      st.loci += loci;
    }
  }
}

void CoverageMetrics::Engine::writeLocus(uint32_t p, int64_t total) {
  FILE* f = temp_.get();
  fprintf(f, "%s:%u\t%ld", ctx->shard.contig, p + 1, static_cast<long>(total));
  for (const auto& counts : keyCounts_) {
    // The mean is taken over the mask's keys: a total of 30 over three keys prints 10.00. A mask
    // without keys prints 0.00 instead of dividing by zero.
    fprintf(f, "\t%.2f", counts.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(counts.size()));
  }
  for (const auto& counts : keyCounts_) {
    for (const LocusCounts& c : counts) {
      fprintf(f, "\t%d", c[kDepth]);
      if (algo_->printBaseCounts) {
        fprintf(f, "\tA:%d C:%d G:%d T:%d N:%d ", c[1], c[2], c[3], c[4], c[5]);
        if (algo_->includeDel) fprintf(f, "D:%d", c[kLetterD]);
      }
    }
  }
  fputc('\n', f);
}

Algo::Result* CoverageMetrics::Engine::end() {
  // Output is buffered, so a write error may show up only on closing; the file is closed and
  // checked before its name is passed on.
  if (temp_ && !closeChecked(temp_.release())) {
    throw std::runtime_error(algo_->name + ": failed to write to file " + runoutputs::finalName(tempName_) + ", " +
                             strerror(errno));
  }
  auto* result = new Result;
  result->tempFile = tempName_;
  tempName_.clear();
  if (stats_.loci > 0) {
    for (size_t m = 0; m < algo_->masks.size(); ++m) {
      KeyStats& keys = stats_.byPartition[algo_->masks[m]];
      // The histograms are moved, not copied, so keyStats_ is of no use until begin() rebuilds it.
      for (size_t k = 0; k < keyStats_[m].size(); ++k) keys.emplace(algo_->keysOfMask[m][k], std::move(keyStats_[m][k]));
    }
  }
  result->stats = std::move(stats_);
  stats_.clear();
  return result;
}
