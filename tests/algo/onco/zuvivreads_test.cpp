#include "algo/onco/zuvivreads.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/onco/zuvivengine.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"
#include "testutil.h"

namespace {

struct TestRead {
  std::vector<uint32_t> cigar;
  Read read;
  TestRead(const char* cigarText, uint32_t pos, uint16_t flag = 0, int32_t isize = 0, int32_t mpos = -1) {
    cigar = testutil::parseCigar(cigarText);
    read.cigar = cigar.data();
    read.nCigar = static_cast<int32_t>(cigar.size());
    read.pos = pos;
    uint32_t ref = 0, len = 0;
    for (uint32_t w : cigar) {
      const uint32_t op = w & 0xf, n = w >> 4;
      if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) ref += n;
      if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8) len += n;
    }
    read.end = pos + ref;
    read.length = static_cast<int32_t>(len);
    read.flag = flag;
    read.isize = isize;
    read.mpos = mpos;
    read.name = "r";
  }
};

TEST(ZuvivReads, IndelProximityMarksFiveBasesBeforeAndAfter) {
  TestRead r("20M1I20M", 100);
  std::vector<uint8_t> marks;
  markIndelProximity(&r.read, marks);
  ASSERT_EQ(marks.size(), 41u);
  EXPECT_EQ(marks[14], 0);  // six bases before the insertion's offset 20
  EXPECT_EQ(marks[15], 1);  // five before
  EXPECT_EQ(marks[25], 1);
  EXPECT_EQ(marks[26], 0);
  // A deletion marks with 2; the first mark set stays where both reach.
  TestRead d("10M2I3M1D10M", 100);
  markIndelProximity(&d.read, marks);
  // Offsets: the insertion at 10 marks [5, 16); the deletion at 15 marks [10, 21) where still 0.
  EXPECT_EQ(marks[4], 0);
  EXPECT_EQ(marks[15], 1);
  EXPECT_EQ(marks[16], 2);
  EXPECT_EQ(marks[20], 2);
  EXPECT_EQ(marks[21], 0);
}

TEST(ZuvivReads, SoftClipShareDecidesPoorReads) {
  TestRead clipped("8S12M", 100);
  EXPECT_FLOAT_EQ(softClipFraction(&clipped.read), 0.4f);  // poor with the default 0.3
  TestRead plain("20M", 100);
  EXPECT_EQ(softClipFraction(&plain.read), 0.0f);
  TestRead none("", 100);
  EXPECT_EQ(softClipFraction(&none.read), 0.0f);
}

TEST(ZuvivReads, FragmentClippingOfShortInsertPairs) {
  struct Case {
    uint16_t flag;
    int32_t isize, mpos;
    uint32_t start, end;  // expected [start, end) of a 60M read at 1000
  } cases[] = {
      {0x1 | 0x20, 40, 1020, 1000, 1041},   // forward, mate reverse: end lowered to start + 40 + 1
      {0x1 | 0x10, -40, 1010, 1010, 1060},  // reverse: start raised to the mate position
      {0x1 | 0x20, 150, 1020, 1000, 1060},  // long insert: untouched
      {0x1 | 0x20 | 0x10, 40, 1020, 1000, 1060},  // same strand: untouched
      {0x1 | 0x20 | 0x8, 40, 1020, 1000, 1060},   // mate unmapped: untouched
      {0x1 | 0x20, 60, 1000, 1000, 1060},   // TLEN 60, full overlap: nothing beyond the read
  };
  for (const auto& c : cases) {
    TestRead r("60M", 1000, c.flag, c.isize, c.mpos);
    uint32_t s = r.read.pos, e = r.read.end;
    clipToFragment(&r.read, s, e);
    EXPECT_EQ(s, c.start) << c.flag << " " << c.isize;
    EXPECT_EQ(e, c.end) << c.flag << " " << c.isize;
  }
  TestRead del("10M3D10M", 500);
  std::vector<uint32_t> pos;
  deletedPositions(&del.read, 0, 2000, pos);
  EXPECT_EQ(pos, (std::vector<uint32_t>{510, 511, 512}));
  // Only the window's positions, however long the deletion.
  pos.clear();
  deletedPositions(&del.read, 511, 600, pos);
  EXPECT_EQ(pos, (std::vector<uint32_t>{511, 512}));
  TestRead far("10M268435455D10M", 500);
  pos.clear();
  deletedPositions(&far.read, 505, 520, pos);
  EXPECT_EQ(pos, (std::vector<uint32_t>{510, 511, 512, 513, 514, 515, 516, 517, 518, 519}));
}

TEST(ZuvivReads, PoorReads) {
  const std::string window = "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT";  // reference from 1000
  // The read's aligned bases match the window except for its first `mismatches` ones.
  auto readBases = [&](int clipped, int mismatches) {
    std::string b = std::string(clipped, 'N') + window.substr(0, 20 - clipped);
    for (int i = 0; i < mismatches; ++i) b[clipped + i] = b[clipped + i] == 'A' ? 'C' : 'A';
    return b;
  };
  struct Case {
    const char* what;
    const char* cigar;
    std::string bases;
    bool xtM;
    bool poor;
  } cases[] = {
      {"clean", "20M", readBases(0, 0), false, false},
      {"rescued mate", "20M", readBases(0, 0), true, true},
      {"8 of 20 clipped", "8S12M", readBases(8, 0), false, true},
      {"3 of 20 clipped", "3S17M", readBases(3, 0), false, false},
      {"mismatches of quality 90", "20M", readBases(0, 3), false, false},
      {"mismatches of quality 120", "20M", readBases(0, 4), false, true},
  };
  for (const auto& c : cases) {
    const auto cigar = testutil::parseCigar(c.cigar);
    // Qualities 30; the read starts at reference 1000 (its clipped bases before it).
    const std::vector<uint8_t> quals(c.bases.size(), 30);
    const uint8_t aux[] = {'X', 'T', 'A', 'M'};
    BamRecord rec{};
    ASSERT_EQ(bam_record_build(&rec, "r", 1, 0, 0, 1000, 1020, 60, static_cast<uint16_t>(cigar.size()), cigar.data(), -1, -1,
                               0, static_cast<int32_t>(c.bases.size()), c.bases.data(), quals.data(), c.xtM ? 4 : 0,
                               c.xtM ? aux : nullptr),
              0);
    BAMRead read(&rec, nullptr, false);
    free(rec.data);
    EXPECT_EQ(isPoorRead(&read, 0.3f, 100, window.data(), 1000, window.size()), c.poor) << c.what;
  }
}

// Rows of the table that decides which mate of an overlapping pair counts at a position.
TEST(ZuvivReads, MateOverlapTable) {
  constexpr int A = 0, C = 1, ref = A;
  struct Case {
    uint8_t mask;
    int b1, q1, b2, q2;
    bool preferNonRef;
    int counted;
  } cases[] = {
      {0x3, C, 30, C, 35, false, 2},  // agree: the better quality
      {0x3, C, 30, C, 30, false, 1},  // agree, equal quality: mate 1
      {0x3, A, 30, C, 30, false, 0},  // disagree, tumour pair: none
      {0x3, A, 30, C, 30, true, 2},   // disagree, non-reference preferred: mate 2 shows it
      {0x3, C, 30, A, 30, true, 1},
      {0x1 | 0x80, C, 30, 0, 0, true, 0},  // mate 2 deletes the position
      {0x1, C, 30, 0, 0, false, 1},
      {0x2 | 0x40, 0, 0, C, 30, false, 0},  // mate 1 deletes it
      {0x2 | 0x40, 0, 0, C, 30, true, 2},
      {0x2 | 0x40, 0, 0, A, 30, true, 0},
      {0x2, 0, 0, C, 30, false, 2},
      {0x0, 0, 0, 0, 0, true, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZUviv::Engine::chooseMate(c.mask, c.b1, c.q1, c.b2, c.q2, ref, c.preferNonRef), c.counted)
        << int(c.mask) << " " << c.b1 << c.b2 << " P" << c.preferNonRef;
}

TEST(ZuvivReads, OverlappingMatesInAPileupCountOnce) {
  Read x, y, z;
  x.name = "x";
  y.name = "y";
  z.name = "x";
  auto el = [](const Read* r, int base, int q) { return ZuvivPileupElement{kPeBase, 0, r, uint8_t(base), uint8_t(q)}; };
  std::unordered_map<std::string_view, size_t> seen;
  // Same base: the higher quality keeps the element.
  std::vector<ZuvivPileupElement> same = {el(&x, 1, 20), el(&y, 0, 30), el(&z, 1, 35)};
  ZUviv::Engine::resolveOverlappingMates(same, false, 0, seen);
  EXPECT_EQ(same[0].flags & kPeKept, 0u);
  EXPECT_NE(same[1].flags & kPeKept, 0u);
  EXPECT_NE(same[2].flags & kPeKept, 0u);
  // Disagreeing mates of a tumour pair both drop out; a third element of the name stays.
  Read w;
  w.name = "x";
  std::vector<ZuvivPileupElement> differ = {el(&x, 1, 20), el(&z, 0, 35), el(&w, 2, 10)};
  ZUviv::Engine::resolveOverlappingMates(differ, false, 0, seen);
  EXPECT_EQ(differ[0].flags & kPeKept, 0u);
  EXPECT_EQ(differ[1].flags & kPeKept, 0u);
  EXPECT_NE(differ[2].flags & kPeKept, 0u);
  // Preferring the non-reference base keeps the mate that shows it.
  std::vector<ZuvivPileupElement> prefer = {el(&x, 0, 40), el(&z, 1, 20)};
  ZUviv::Engine::resolveOverlappingMates(prefer, true, 0, seen);
  EXPECT_EQ(prefer[0].flags & kPeKept, 0u);
  EXPECT_NE(prefer[1].flags & kPeKept, 0u);
}

TEST(ZuvivReads, CopyFileRangeReportsAFullDevice) {
  testutil::TempDir dir;
  FILE* src = fopen(dir.file("src").c_str(), "w+");
  ASSERT_TRUE(src);
  std::string text(5000, 'a');
  fwrite(text.data(), 1, text.size(), src);
  fflush(src);
  FILE* dst = fopen(dir.file("dst").c_str(), "w");
  EXPECT_EQ(copyFileRange(dst, src, 100, 4100), 0);
  fclose(dst);
  EXPECT_EQ(testutil::readFile(dir.file("dst")), text.substr(100, 4000));
  // A range past the end of the source is an error, not a short copy.
  dst = fopen(dir.file("dst").c_str(), "w");
  EXPECT_EQ(copyFileRange(dst, src, 0, 6000), -1);
  fclose(dst);
  FILE* full = fopen("/dev/full", "w");
  if (full) {
    setvbuf(full, nullptr, _IONBF, 0);
    errno = 0;
    EXPECT_EQ(copyFileRange(full, src, 0, 5000), -1);
    EXPECT_EQ(errno, ENOSPC);
    fclose(full);
  }
  fclose(src);
}

}  // namespace
