/*
 * Checks, on hand-built reads, how paired reads are sorted into classes by flag, mate position,
 * mate contig and mapping quality, and which of them a step keeps as evidence. The first test
 * calls classifyPair alone; the next two pass a list of reads through collectPairEvidence, which
 * also fills a per-base depth vector for the step. The last one turns single evidence entries into
 * text lines. The step helper owns the reads, while its read list and tumour list hold bare
 * pointers to them.
 */
#include "algo/onco/reri.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "readdata/read.h"

namespace {

// A 100-base read without CIGAR; only the fields the classification reads.
std::unique_ptr<Read> pairRead(uint32_t pos, uint16_t flag, int32_t mpos, uint8_t mapq = 60, int32_t mtid = 0,
                               const char* name = "r") {
  auto r = std::make_unique<Read>();
  r->pos = pos;
  // The end is exclusive: a read at 1000 covers 1000 to 1099. The depth checks below count on
  // this.
  r->end = pos + 100;
  r->flag = flag;
  r->mpos = mpos;
  r->tid = 0;
  r->mtid = mtid;
  r->mapq = mapq;
  r->name = name;
  return r;
}

// SAM flag bits: 0x1 paired, 0x8 mate unmapped, 0x10 read reverse, 0x20 mate reverse. kFwd and
// kRev thus describe pairs on opposite strands, which cannot fall into the orientation class.
constexpr uint16_t kFwd = 0x1 | 0x20, kRev = 0x1 | 0x10, kFwdMateUnmapped = 0x1 | 0x8, kRevMateUnmapped = 0x1 | 0x18;

TEST(REriPairs, ClassOfAReadFromItsFlagAndMate) {
  const REriOptions o;
  // The cases stand on both sides of each limit: a forward read needs its mate 1000 ahead, a
  // reverse one 500. Equal strands win over a differing contig, and mapping quality must be at
  // least 6 but not 255.
  struct Case {
    const char* what;
    uint32_t pos;
    uint16_t flag;
    int32_t mpos, mtid;
    uint8_t mapq;
    int32_t expected;
  } cases[] = {
      {"forward, mate 1000 ahead", 1000, kFwd, 2000, 0, 60, kREriDistance},
      {"forward, mate 999 ahead", 1000, kFwd, 1999, 0, 60, kREriNone},
      {"reverse, mate 500 ahead", 1000, kRev, 1500, 0, 60, kREriDistance},
      {"reverse, mate 499 ahead", 1000, kRev, 1499, 0, 60, kREriNone},
      {"forward, mate behind", 1000, kFwd, 400, 0, 60, kREriDistance},
      {"mate on another contig nearby", 1000, kFwd, 1200, 1, 60, kREriDistance},
      {"both forward", 1000, 0x1, 1200, 0, 60, kREriOrientation},
      {"both reverse, other contig", 1000, 0x1 | 0x10 | 0x20, 1200, 1, 60, kREriOrientation},
      {"mate unmapped", 1000, kFwdMateUnmapped, 1000, 0, 60, kREriMateUnmapped},
      {"mapping quality 255", 1000, kFwdMateUnmapped, 1000, 0, 255, kREriNone},
      {"mapping quality 5", 1000, kFwdMateUnmapped, 1000, 0, 5, kREriNone},
      {"mapping quality 6", 1000, kFwdMateUnmapped, 1000, 0, 6, kREriMateUnmapped},
      {"single end", 1000, 0, -1, -1, 60, kREriNone},
      {"unmapped", 1000, 0x1 | 0x4, 1000, 0, 60, kREriNone},
  };
  for (const Case& c : cases) {
    // Quality comes before the mate's contig in pairRead, the reverse of their order in Case.
    auto r = pairRead(c.pos, c.flag, c.mpos, c.mapq, c.mtid);
    EXPECT_EQ(classifyPair(r.get(), o), c.expected) << c.what;
  }
}

struct Step {
  std::vector<std::unique_ptr<Read>> owned;
  std::list<Read*> reads;
  std::vector<const Read*> tumor;
  void add(std::unique_ptr<Read> r, bool isTumor) {
    // The bare pointers are taken before the move, which leaves r null; the read itself stays at
    // its heap address.
    reads.push_back(r.get());
    if (isTumor) tumor.push_back(r.get());
    owned.push_back(std::move(r));
  }
  std::vector<SVEvidenceRead> collect(uint32_t start, uint32_t end, std::vector<uint64_t>& depth) {
    // Tumour reads are told apart by address, since most reads here share the name "r".
    auto isTumor = [this](const Read* r) {
      for (const Read* t : tumor)
        if (t == r) return true;
      return false;
    };
    return collectPairEvidence(start, end, reads, REriOptions(), isTumor, depth);
  }
};

TEST(REriPairs, AClassCountsOnlyWithEnoughTumourReadsOnOneStrand) {
  // Tumour reads with unmapped mates, forward / reverse, plus two of the normal's.
  struct Case {
    // Three tumour reads on a strand are too few and four are enough. Once the class passes, both
    // strands and the normal's two reads are kept as well: 4 + 2 + 2 = 8.
    int forward, reverse;
    size_t kept;
  } cases[] = {{2, 2, 0}, {3, 2, 0}, {4, 2, 8}, {2, 4, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.forward) + "+" + std::to_string(c.reverse));
    Step s;
    s.add(pairRead(1100, kFwdMateUnmapped, 1100, 60, 0, "normalF"), false);
    s.add(pairRead(1150, kRevMateUnmapped, 1150, 60, 0, "normalR"), false);
    for (int i = 0; i < c.forward; ++i) s.add(pairRead(1000 + i, kFwdMateUnmapped, 1000 + i), true);
    for (int i = 0; i < c.reverse; ++i) s.add(pairRead(1200 + i, kRevMateUnmapped, 1200 + i), true);
    std::vector<uint64_t> depth;
    const auto ev = s.collect(1000, 2000, depth);
    ASSERT_EQ(ev.size(), c.kept);
    // Without evidence there is no ev[0] to look at.
    if (!c.kept) continue;
    // Normal reverse, normal forward, tumour reverse, tumour forward.
    EXPECT_STREQ(ev[0].read->name, "normalR");
    EXPECT_EQ(ev[0].TN, 0);
    EXPECT_EQ(ev[0].OR, 0);
    EXPECT_STREQ(ev[1].read->name, "normalF");
    EXPECT_EQ(ev[1].OR, 1);
    EXPECT_EQ(ev[2].TN, 1);
    EXPECT_EQ(ev[2].OR, 0);
    EXPECT_EQ(ev.back().OR, 1);
    for (const auto& e : ev) EXPECT_EQ(e.AR, kREriMateUnmapped);
  }
  // Many normal reads of a class and few tumour ones write nothing.
  Step s;
  for (int i = 0; i < 10; ++i) s.add(pairRead(1000 + i, 0x1, 1300), false);
  s.add(pairRead(1500, 0x1, 1300), true);
  std::vector<uint64_t> depth;
  EXPECT_TRUE(s.collect(1000, 2000, depth).empty());
}

TEST(REriPairs, OnlyReadsStartingInTheStepAreClassifiedButEveryTumourReadCountsTowardDepth) {
  Step s;
  s.add(pairRead(950, 0x1, 5000), true);              // starts before the step
  s.add(pairRead(2000, 0x1, 5000), true);             // starts at its end
  for (int i = 0; i < 3; ++i) s.add(pairRead(1000 + i, 0x1, 5000), true);
  s.add(pairRead(1010, kFwdMateUnmapped, 0, 255), true);  // never evidence, still depth
  std::vector<uint64_t> depth;
  const auto ev = s.collect(1000, 2000, depth);
  // The reads at 950 and 2000 lie outside the half-open step 1000 to 2000, so three remain.
  ASSERT_EQ(ev.size(), 3u);
  for (const auto& e : ev) EXPECT_EQ(e.AR, kREriOrientation);
  ASSERT_EQ(depth.size(), 1000u);
  EXPECT_EQ(depth[0], 2u);    // the read from 950 and the one at 1000
  EXPECT_EQ(depth[49], 5u);   // 950..1049, the three from 1000 and the one from 1010
  EXPECT_EQ(depth[50], 4u);   // the read from 950 has ended
  EXPECT_EQ(depth[109], 1u);  // 1010..1109
  EXPECT_EQ(depth[999], 0u);
}

TEST(REriPairs, MateLinesNameTheMateContigAndSkipReadsWithoutOne) {
  const std::vector<Contig> contigs = {{"chr1", 0, 60000}, {"chr2", 0, 40000}};
  auto r = pairRead(1234, kFwd | 0x40, 20000, 37, 1, "pair7");
  std::string line;
  ASSERT_TRUE(formatMateLine(line, {r.get(), 0, 1, 1}, contigs));
  // The mate's position is printed 1-based (20000 becomes 20001), the read's own stays 0-based.
  // Flag 97 is 0x1 + 0x20 + 0x40.
  EXPECT_EQ(line, "chr2\t20001\tpair7\t*\t*\t97\t*\tAR=0;TN=1;OR=1;aprrname=0;aprpos=1234;aprmapq=37;aprend=1334\n");
  auto orphan = pairRead(1234, kFwdMateUnmapped, -1, 37, -1);
  EXPECT_FALSE(formatMateLine(line, {orphan.get(), 2, 1, 1}, contigs));
}

}  // namespace
