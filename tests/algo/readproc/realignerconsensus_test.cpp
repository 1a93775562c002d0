// Consensus construction, left shifts, scoring, the search (sequential against cooperative) and
// the read updates and thresholds that decide whether a target is realigned.
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "algo/readproc/realignerconsensus.h"
#include "algo/readproc/realignerread.h"
#include "driver/threadcoop.h"
#include "realignertestutil.h"

namespace {

using realigntest::cigar;
using realigntest::cigarText;
using realigntest::makeRead;
using realigntest::ReadSpec;

// The generator is passed by reference so that each call continues the same sequence. With the
// fixed seeds used below, the test data are the same on every run.
std::string randomBases(std::mt19937& rng, size_t n) {
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

TEST(RealignConsensus, KnownDeletionAndReadInsertionBuildTheirSequences) {
  std::mt19937 rng(1);
  const std::string W = randomBases(rng, 200);
  Consensus c;
  // Position 1040 is index 40 of a window that starts at 1000. Three reference bases are replaced
  // by one, so the first stays and the bases at 41 and 42 go: 41 + 2 + 157 = 200.
  createConsensus(W, 1000, 1040, 3, W.substr(40, 1).c_str(), 1, c);
  EXPECT_EQ(cigarText(c.cigar), "41M2D157M");
  EXPECT_EQ(c.sequence, W.substr(0, 41) + W.substr(43));
  // One base replaced by one base is neither an insertion nor a deletion, and no consensus is
  // built from it.
  EXPECT_THROW(createConsensus(W, 1000, 1040, 1, "T", 1, c), std::runtime_error);

  // 10S 50M 2I 40M starting at window index 20: the inserted bases come from the read.
  for (const std::string inserted : {"GT", "GN"}) {
    const std::string seq = randomBases(rng, 10) + W.substr(20, 50) + inserted + W.substr(70, 40);
    auto read = makeRead({"r", 0, 1020, "10S50M2I40M", seq});
    AlignedRead A(read.get(), 10, 0);
    // The CIGAR without the 10 clipped bases has to be in place before the consensus is built; it
    // is the one that appears in the result.
    A.copyUnclippedCigar();
    Consensus rc;
    const bool made = createConsensusFromRead(W, 1000, A, rc);
    // An N among the inserted bases rules the read out as a source.
    EXPECT_EQ(made, inserted == "GT");
    if (made) {
      EXPECT_EQ(rc.sequence, W.substr(0, 70) + "GT" + W.substr(70));
      // The read starts at 1020 in a window from 1000. The sequence covers the whole window, but
      // the CIGAR covers just the read's own stretch, so the offset is needed to place it.
      EXPECT_EQ(rc.offset, 20);
      EXPECT_EQ(cigarText(rc.cigar), "50M2I40M");
    }
  }
}

TEST(RealignConsensus, IndelsShiftLeftThroughRepeats) {
  const std::string F = "GGGGACACACACTTTT";
  std::vector<uint32_t> out;
  // The repeat ACACACAC begins at index 4. Deleting any one AC from it gives the same sequence, so
  // the deletion moves from 10 to the start of the repeat. The output vector is reused by the
  // later calls, which must replace its contents.
  leftAlignIndel(cigar("10M2D4M"), F.data(), 16, F.data(), 16, 0, 0, out);
  EXPECT_EQ(cigarText(out), "4M2D10M");
  const std::string Q = "GGGGACACACACACTTTT";
  leftAlignIndel(cigar("12M2I4M"), F.data(), 16, Q.data(), 18, 0, 0, out);
  EXPECT_EQ(cigarText(out), "4M2I12M");
  // The inserted bases match the read before them but not the reference: no shift.
  const std::string Qm = "GGGGACACAGACACTTTT";
  leftAlignIndel(cigar("12M2I4M"), F.data(), 16, Qm.data(), 18, 0, 0, out);
  // The insertion moves from 12 to 10, where the inserted bases are again AC. It goes no further
  // because the read has G at index 9 and the reference has C.
  EXPECT_EQ(cigarText(out), "10M2I6M");
  leftAlignIndel(cigar("16M"), F.data(), 16, F.data(), 16, 0, 0, out);
  EXPECT_EQ(cigarText(out), "16M");
}

TEST(RealignConsensus, MismatchSumsCountQualitiesAndOverhang) {
  const std::string C = "ACGTACGTACGTACGTACGT";
  auto fits = makeRead({"h", 0, 1000, "20M", C, 30});
  AlignedRead H(fits.get(), 0, 0);
  EXPECT_EQ(mismatchQualitySum(H, C, 1000, 0, INT32_MAX), 0);
  // One base off, 19 bases mismatch at quality 30 each. The last base lies beyond the consensus
  // and costs 99 whatever its quality: 570 + 99 = 669.
  EXPECT_EQ(mismatchQualitySum(H, C, 1000, 1, INT32_MAX), 19 * 30 + 99);
  // 15 bases match, 5 hang past the end of the consensus.
  auto over = makeRead({"f", 0, 1005, "20M", C, 30});
  AlignedRead V(over.get(), 0, 0);
  // The shift is 0, so the read is placed by its own start, 1005 - 1000 = index 5. The 5
  // overhanging bases cost 5 * 99 = 495.
  EXPECT_EQ(mismatchQualitySum(V, C.substr(0, 5) + C.substr(0, 15), 1000, 0, INT32_MAX), 495);
  // An N never counts in the consensus sum, and always in the aligned sum.
  auto n = makeRead({"n", 0, 1000, "20M", "NCGTACGTACGTACGTACGT", 30});
  AlignedRead N(n.get(), 0, 0);
  EXPECT_EQ(mismatchQualitySum(N, C, 1000, 0, INT32_MAX), 0);
  EXPECT_EQ(alignedMismatchQualitySum(N, C, 1000), 30);
}

TEST(RealignConsensus, ReadsImproveOnlyBelowTheirOwnScores) {
  // At its own place, index 0 of the first consensus, the read mismatches at its first and last
  // base, 2 * 20 = 40. That is the score used in the cases below.
  auto read = makeRead({"r", 0, 1000, "10M", "TTTTTTTTTG", 20});
  const std::string fits = "GTTTTTTTTTGACGTACGTAC";  // the read fits exactly at index 1
  const std::string worse(21, 'C');
  struct Case {
    const std::string* consensus;
    int mismatch, aligned;
    bool improved;
    int score;
  } cases[] = {
      {&fits, 40, 40, true, 0},
      {&fits, 0, 0, false, 0},       // as good as its own place: not an improvement
      {&worse, 40, 40, false, 40},   // worse than its own alignment: its own score
  };
  for (const Case& c : cases) {
    // The scores set here are what the consensus has to beat, so they must be filled in before
    // scoring.
    AlignedRead A(read.get(), 0, 0);
    A.mismatchScore = c.mismatch;
    A.alignedScore = c.aligned;
    Consensus C;
    C.sequence = *c.consensus;
    bool improved;
    int32_t pos = -1;
    EXPECT_EQ(scoreReadOnConsensus(A, C, 1000, &improved, &pos), c.score);
    EXPECT_EQ(improved, c.improved);
    if (improved) {
      EXPECT_EQ(pos, 1);
    }
  }
}

TEST(RealignConsensus, ImprovementThresholdAndMappingQuality) {
  Consensus best;
  // Gains of 50 and 49 lie on either side of the threshold: 120 - 70 is just enough and 120 - 71
  // is not.
  for (auto [score, realign] : {std::pair{70, true}, std::pair{71, false}}) {
    best.score = score;
    EXPECT_EQ(improvesEnough(realignImprovement(120, &best)), realign) << score;
  }
  // Without a best consensus the improvement is -1.0.
  EXPECT_EQ(realignImprovement(120, nullptr), -1.0);
  // The quality rises by 10 but is capped at 254, so 250 gives 254. 255 stays as it is, because in
  // SAM it means that no mapping quality is available.
  for (auto [in, out] : {std::pair{60, 70}, std::pair{250, 254}, std::pair{254, 254}, std::pair{255, 255}, std::pair{0, 10}})
    EXPECT_EQ(raisedMappingQuality(in), out) << in;
}

TEST(RealignConsensus, UpdatedReadsFollowTheConsensusIndel) {
  // Consensus: window of 100 with a 2-base deletion after index 40.
  Consensus B;
  B.offset = 0;
  B.cigar = cigar("40M2D58M");
  struct Case {
    const char* readCigar;
    int p;  // position on the consensus
    int newStart;
    const char* newCigar;  // "" when the read keeps its alignment
  } cases[] = {
      {"30M", 20, 1020, "20M2D10M"},
      {"5S30M", 20, 1020, "5S20M2D10M"},
      {"20M", 10, 1010, ""},  // ends before the indel
      {"20M", 50, -1, ""},    // starts after a deletion
  };
  for (const Case& c : cases) {
    auto read = makeRead({"r", 0, 1000, c.readCigar});
    int lead = 0, trail = 0;
    // The clip lengths have to be taken from the read first, since AlignedRead is constructed with
    // them.
    read->countClippedHighQual(lead, trail, 0);
    AlignedRead A(read.get(), lead, trail);
    // True means that the read could be placed, not that it changed; an empty newCigar marks a
    // read that keeps its alignment.
    ASSERT_TRUE(updateRead(B, 1000, A, c.p));
    EXPECT_EQ(cigarText(A.newCigar), c.newCigar) << c.readCigar << " at " << c.p;
    if (*c.newCigar) {
      EXPECT_EQ(A.newStart, c.newStart);
    }
  }
  Consensus ins;
  ins.cigar = cigar("40M3I60M");
  auto read = makeRead({"r", 0, 1000, "30M"});
  AlignedRead A(read.get(), 0, 0);
  // The insertion covers consensus indices 40 to 42. Starting at 41, the read has 2 inserted
  // bases, and the other 28 match from reference position 1040.
  ASSERT_TRUE(updateRead(ins, 1000, A, 41));  // starts inside the insertion
  EXPECT_EQ(A.newStart, 1040);
  EXPECT_EQ(cigarText(A.newCigar), "2I28M");
  Consensus bad;
  // A consensus that begins with a deletion is refused.
  bad.cigar = cigar("2D98M");
  EXPECT_FALSE(updateRead(bad, 1000, A, 10));
}

// Random targets: the cooperative search must return exactly what the sequential one does.
TEST(RealignConsensus, CooperativeSearchEqualsSequentialSearch) {
  std::mt19937 rng(12345);
  const int kTargets = 2500;
  std::vector<std::unique_ptr<thread_coop>> pools;
  for (int threads : {1, 2, 3, 8, 16}) {
    auto pool = std::make_unique<thread_coop>();
    // The calling thread counts as one, so the first pool has no helpers and the caller must be
    // able to finish the search alone.
    for (int i = 1; i < threads; ++i) pool->spawn([] {});
    pools.push_back(std::move(pool));
  }
  // There are at most 12 reads and 8 consensuses, so a chunk of 10000 holds all the work at once.
  const int chunks[] = {1, 7, 10000};
  for (int t = 0; t < kTargets; ++t) {
    const uint32_t S = 5000;
    const std::string W = randomBases(rng, 60 + rng() % 140);
    std::vector<std::unique_ptr<BAMRead>> store;
    std::vector<std::unique_ptr<AlignedRead>> aligned;
    std::vector<AlignedRead*> reads;
    const int nReads = 1 + static_cast<int>(rng() % 12);
    for (int r = 0; r < nReads; ++r) {
      const int len = 20 + static_cast<int>(rng() % 30);
      // The window has at least 60 bases and a read at most 49, so the modulus is never 0.
      const int at = static_cast<int>(rng() % (W.size() - len));
      std::string seq = W.substr(at, len);
      for (int m = rng() % 4; m > 0; --m) seq[rng() % len] = "ACGT"[rng() % 4];
      // About one read in five carries 0x400, the SAM flag for duplicates.
      store.push_back(makeRead({"r" + std::to_string(r), static_cast<uint16_t>(rng() % 5 == 0 ? 0x400 : 0),
                                static_cast<int32_t>(S + at), std::to_string(len) + "M", seq,
                                static_cast<uint8_t>(10 + rng() % 30)}));
      // Both vectors own their objects through unique_ptr, so the raw pointers kept in reads stay
      // valid while the vectors grow.
      aligned.push_back(std::make_unique<AlignedRead>(store.back().get(), 0, 0));
      AlignedRead& A = *aligned.back();
      A.mismatchScore = mismatchQualitySum(A, W, S, 0, INT32_MAX);
      A.alignedScore = alignedMismatchQualitySum(A, W, S);
      reads.push_back(&A);
    }
    std::vector<Consensus> cons;
    for (int c = static_cast<int>(rng() % 9); c > 0; --c) {
      // The largest start is size - 12 and the longest reference stretch 9 bases, so the change
      // stays inside the window.
      const uint32_t at = 1 + rng() % (W.size() - 12);
      const int del = rng() % 2;
      Consensus k;
      const std::string alt = W.substr(at, 1) + (del ? "" : randomBases(rng, 1 + rng() % 5));
      const int32_t refLen = del ? static_cast<int32_t>(2 + rng() % 8) : 1;
      createConsensus(W, S, S + at, refLen, alt.c_str(), static_cast<int32_t>(alt.size()), k);
      cons.push_back(k);
    }
    // Each search gets its own copy because it stores scores in the consensuses.
    std::vector<Consensus> seqCons = cons, coopCons = cons;
    std::vector<int32_t> seqIdx, seqPos, coopIdx, coopPos;
    Consensus* a = findBestConsensus(W, S, reads, seqCons, seqIdx, seqPos);
    const int chunk = chunks[t % 3];
    // The chunk size changes with each target and the pool with every third, so 15 targets in a
    // row go through all combinations.
    thread_coop* pool = pools[(t / 3) % pools.size()].get();
    Consensus* b = findBestConsensusCoop(pool, W, S, reads, coopCons, coopIdx, coopPos, chunk);
    ASSERT_EQ(a == nullptr, b == nullptr) << t;
    if (!a) continue;
    // The results point into different vectors, so their positions are compared. Ties must
    // therefore be settled the same way in both searches.
    ASSERT_EQ(a - seqCons.data(), b - coopCons.data()) << "target " << t << " chunk " << chunk;
    ASSERT_EQ(a->score, b->score);
    ASSERT_EQ(seqIdx, coopIdx);
    ASSERT_EQ(seqPos, coopPos);
  }
  for (auto& p : pools) p->joinAll();
}

}  // namespace
