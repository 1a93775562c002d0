// Splitting reads at N operators, clipping overhangs into junctions, and the output order, on
// hand-made reads over a hand-made reference window.
#include "algo/readproc/rnasplitpiece.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bamrecord.h"
#include "readdata/read.h"
#include "testutil.h"

namespace {

int32_t queryLength(const std::vector<uint32_t>& cigar) {
  int32_t n = 0;
  for (uint32_t w : cigar)
    if (bam_cigar_consumes_query(bam_cigar_op(w))) n += static_cast<int32_t>(bam_cigar_oplen(w));
  return n;
}

// A read as the read cache makes it, with distinct qualities per base, mate fields and tags.
// Bases "" give A, C, G, T repeated.
std::unique_ptr<BAMRead> makeRead(const std::string& name, int32_t pos, const std::string& cigarText,
                                  const std::string& givenBases = "", uint16_t flag = 0) {
  const auto cigar = testutil::parseCigar(cigarText);
  std::string bases = givenBases;
  if (bases.empty())
    for (int32_t i = 0; i < queryLength(cigar); ++i) bases += "ACGT"[i % 4];
  std::vector<uint8_t> quals(bases.size());
  for (size_t i = 0; i < quals.size(); ++i) quals[i] = static_cast<uint8_t>(i % 60);
  BamRecord r{};
  const uint8_t aux[] = {'X', 'Y', 'A', 'q'};
  EXPECT_EQ(bam_record_build(&r, name.c_str(), name.size(), flag, 0, pos, static_cast<uint32_t>(pos + 1), 255,
                             static_cast<uint16_t>(cigar.size()), cigar.data(), 0, 5000, 4321,
                             static_cast<int32_t>(bases.size()), bases.c_str(), quals.data(), 4, aux),
            0);
  auto read = std::make_unique<BAMRead>(&r, nullptr, false);
  free(r.data);
  return read;
}

std::string piecesText(const std::deque<ReadPiece>& pieces) {
  std::string s;
  for (const ReadPiece& p : pieces) s += std::to_string(p.read->pos) + ":" + p.read->cigarString() + " ";
  return s;
}

void releaseAll(std::deque<ReadPiece>& pieces) {
  for (ReadPiece& p : pieces) p.release();
}

TEST(RnaSplit, CutsReadsAtEveryNWithHardClipsInReferenceBases) {
  struct Case {
    const char* cigar;
    int32_t rs, re;  // window
    const char* pieces;
  } cases[] = {
      {"10M100N20M", 0, 1 << 30, "1000:10M120H 1110:110H20M "},
      {"5S10M100N20M3S", 0, 1 << 30, "1000:5S10M123H 1110:115H20M3S "},
      {"10M100N5D20M", 0, 1 << 30, "1000:10M125H 1115:115H20M "},
      {"4H10M100N20M", 0, 1 << 30, "1000:4H10M120H 1110:110H20M "},
      {"10M100N20M50N5M", 0, 1 << 30, "1000:10M175H 1110:110H20M55H 1180:180H5M "},
      {"10M100N20M50N5M", 1100, 1170, "1110:110H20M55H "},  // only pieces touching the window
      {"10M100N100N20M", 0, 1 << 30, "1000:10M220H 1210:210H20M "},  // nothing between two Ns
      {"30M", 5000, 6000, "1000:30M "},  // a read without N is handed on as it is, wherever it is
  };
  for (const Case& c : cases) {
    auto read = makeRead("r", 1000, c.cigar);
    std::deque<ReadPiece> queue;
    splitReadAtJunctions(read.get(), queue, c.rs, c.re, nullptr);
    EXPECT_EQ(piecesText(queue), c.pieces) << c.cigar;
    releaseAll(queue);
  }
}

TEST(RnaSplit, PiecesKeepTheirReadsFieldsAndCutBasesAndQualities) {
  auto read = makeRead("frag7", 1000, "5S10M100N20M3S", "", 0x1 | 0x10 | 0x40);
  std::deque<ReadPiece> queue;
  splitReadAtJunctions(read.get(), queue, 0, 1 << 30, nullptr);
  ASSERT_EQ(queue.size(), 2u);
  const std::string bases(read->bases(), static_cast<size_t>(read->length));
  std::string joined;
  std::vector<uint8_t> quals;
  for (const ReadPiece& p : queue) {
    const auto* r = static_cast<const BAMRead*>(p.read);
    EXPECT_TRUE(p.owned);
    EXPECT_STREQ(r->name, "frag7");
    EXPECT_EQ(r->flag, 0x1 | 0x10 | 0x40);
    EXPECT_EQ(r->mapq, 255);
    EXPECT_EQ(r->mtid, 0);
    EXPECT_EQ(r->mpos, 5000);
    EXPECT_EQ(r->isize, 4321);
    EXPECT_EQ(bam_aux_to_char(bam_aux_find(&r->record, "XY")), 'q');
    joined.append(r->bases(), static_cast<size_t>(r->length));
    quals.insert(quals.end(), r->quals(), r->quals() + r->length);
  }
  EXPECT_EQ(joined, bases);
  EXPECT_EQ(quals, std::vector<uint8_t>(read->quals(), read->quals() + read->length));
  releaseAll(queue);
}

TEST(RnaSplit, FoldsGapsNextToHardClipsIntoThem) {
  struct Case {
    const char* in;
    const char* out;
    int32_t front;
  } cases[] = {{"5H3D2N10M4D2H", "10H10M6H", 5}, {"10M", "10M", 0}, {"5H10M", "5H10M", 0}, {"3D10M2H", "3D10M2H", 0}};
  for (const Case& c : cases) {
    auto cigar = testutil::parseCigar(c.in);
    EXPECT_EQ(foldClipAdjacentGaps(cigar), c.front) << c.in;
    EXPECT_EQ(cigarToString(static_cast<int>(cigar.size()), cigar.data()), c.out) << c.in;
  }
}

// Reference positions 900 .. 1299; the splice is [1010, 1110).
class Overhang : public ::testing::Test {
 protected:
  static constexpr int32_t kRefStart = 900;
  void SetUp() override {
    for (int i = 0; i < 400; ++i) ref_ += "ACGTTGCA"[(i * 7 + i / 3) % 8];
  }
  // A read of `length` bases at pos matching the reference, with mismatches at the given offsets.
  std::unique_ptr<BAMRead> matching(int32_t pos, const std::string& cigar, std::vector<int> mismatches = {}) {
    const auto words = testutil::parseCigar(cigar);
    std::string bases = ref_.substr(static_cast<size_t>(pos - kRefStart), static_cast<size_t>(queryLength(words)));
    for (int i : mismatches) bases[static_cast<size_t>(i)] = bases[static_cast<size_t>(i)] == 'A' ? 'C' : 'A';
    return makeRead("r", pos, cigar, bases);
  }
  // Runs one read against the splice, the splice first or the read first; "pos:cigar".
  std::string fix(Read* read, bool spliceFirst, int32_t maxBases = 40, int32_t maxMismatches = 1) {
    OverhangFixer fixer;
    fixer.reset(maxBases, maxMismatches, ref_.data(), kRefStart, kRefStart + 400);
    if (spliceFirst) fixer.addSplice({1010, 1110});
    fixer.addPiece(ReadPiece(read, false));
    if (!spliceFirst) fixer.addSplice({1010, 1110});
    const std::string text = piecesText(fixer.pending());
    return text.substr(0, text.size() - 1);
  }
  std::string ref_;
};

TEST_F(Overhang, ClipsOverhangsThatDisagreeWithTheReference) {
  struct Case {
    int32_t pos;
    const char* cigar;
    std::vector<int> mismatches;
    const char* result;
  } cases[] = {
      {990, "30M", {}, "990:30M"},
      {990, "30M", {25}, "990:30M"},
      {990, "30M", {21, 25}, "990:20M10H"},
      {981, "30M", {29}, "981:29M1H"},          // 1 base, 1 mismatch: clipped
      {983, "30M", {28}, "983:30M"},            // 3 bases, 1 mismatch: kept
      {983, "30M", {27, 29}, "983:27M3H"},
      {1002, "16M", {10, 12, 14}, "1002:8M8H"},  // overhang of half the read
      {1004, "14M", {7, 8, 9, 10, 11}, "1004:14M"},  // more than half
      {990, "25M5S", {22, 27}, "990:20M10H"},   // the soft clip is part of the overhang
      {1105, "30M", {1, 3}, "1110:5H25M"},     // left overhang
      {1000, "2S28M", {0, 1}, "1000:2S28M"},   // unclipped span starts before the splice ends
      {1100, "5S25M", {}, "1110:15H15M"},  // left overhang through a shifted soft clip
      {1000, "10M2D8M", {16, 17}, "1000:10M2D8M"},   // ends at the splice start
      {990, "10M3D17M", {20, 23}, "990:10M3D7M10H"},
      {990, "10M2I20M", {28, 29}, "990:10M2I10M10H"},
  };
  for (const Case& c : cases) {
    for (bool spliceFirst : {true, false}) {
      auto read = matching(c.pos, c.cigar, c.mismatches);
      EXPECT_EQ(fix(read.get(), spliceFirst), c.result) << c.pos << " " << c.cigar << " splice first " << spliceFirst;
    }
  }
}

TEST_F(Overhang, LeavesLongOverhangsAndOverhangsOutsideTheReferenceAlone) {
  auto read = matching(990, "30M", {20, 21, 22, 23, 24, 25, 26, 27, 28, 29});
  EXPECT_EQ(fix(read.get(), true, 9), "990:30M");
  EXPECT_EQ(fix(read.get(), true, 10), "990:20M10H");
  // Up to the mismatch limit, and below half the overhang, it stays; beyond the limit it goes.
  auto three = matching(990, "30M", {20, 24, 28});
  EXPECT_EQ(fix(three.get(), true, 40, 3), "990:30M");
  auto six = matching(990, "30M", {20, 21, 22, 24, 26, 28});
  EXPECT_EQ(fix(six.get(), true, 40, 9), "990:20M10H");
  // No reference bases for the overhang: no test.
  OverhangFixer fixer;
  fixer.reset(40, 1, ref_.data(), kRefStart, 1015);
  fixer.addSplice({1010, 1110});
  fixer.addPiece(ReadPiece(read.get(), false));
  EXPECT_EQ(piecesText(fixer.pending()), "990:30M ");
}

TEST_F(Overhang, ClipsAReadWithoutNAtAnotherReadsSplice) {
  auto plain = matching(990, "30M", {22, 27});
  auto spliced = matching(950, "60M100N20M");  // its splice is [1010, 1110)
  for (bool plainFirst : {true, false}) {
    OverhangFixer fixer;
    fixer.reset(40, 1, ref_.data(), kRefStart, kRefStart + 400);
    std::deque<ReadPiece> unused;
    for (Read* r : plainFirst ? std::vector<Read*>{plain.get(), spliced.get()} : std::vector<Read*>{spliced.get(), plain.get()})
      splitReadAtJunctions(r, unused, 0, 1 << 30, &fixer);
    EXPECT_TRUE(unused.empty());
    EXPECT_EQ(fixer.spliceCount(), 1u);
    std::string text = piecesText(fixer.pending());
    EXPECT_NE(text.find("990:20M10H"), std::string::npos) << text;
    EXPECT_NE(text.find("950:60M120H"), std::string::npos) << text;
    // The clipped read is a new read of the piece's; the cache's read is untouched.
    EXPECT_EQ(plain->cigarString(), "30M");
  }
}

TEST(RnaSplit, OrdersPiecesByPositionThenForwardStrandThenName) {
  std::vector<std::unique_ptr<BAMRead>> reads;
  reads.push_back(makeRead("b", 1000, "10M", "", 0x10));
  reads.push_back(makeRead("c", 1000, "10M"));
  reads.push_back(makeRead("a", 1000, "10M", "", 0x10));
  reads.push_back(makeRead("z", 999, "10M", "", 0x10));
  reads.push_back(makeRead("a", 1000, "10M"));
  std::vector<Read*> order;
  for (auto& r : reads) order.push_back(r.get());
  std::stable_sort(order.begin(), order.end(), readRecordLess);
  std::string text;
  for (const Read* r : order) text += std::to_string(r->pos) + r->name + (r->flag & 0x10 ? "-" : "+") + " ";
  EXPECT_EQ(text, "999z- 1000a+ 1000c+ 1000a- 1000b- ");
}

}  // namespace
