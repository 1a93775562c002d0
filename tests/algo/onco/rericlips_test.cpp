#include "algo/onco/rericlips.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "readdata/read.h"
#include "testutil.h"

namespace {

std::string randomBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

const std::string kGenome = randomBases(600, 1);  // the reference around the breakpoint
const std::string kForeign = randomBases(120, 2);  // the sequence joined there
constexpr uint32_t kBreak = 300;

struct TestRead {
  std::string bases;
  std::vector<uint32_t> cigar;
  Read read;
  TestRead(const std::string& b, const char* cigarText, uint32_t pos, uint16_t flag = 0, uint8_t mapq = 60,
           int32_t isize = 0, int32_t mpos = -1)
      : bases(b), cigar(testutil::parseCigar(cigarText)) {
    read.basesPtr = bases.data();
    read.length = static_cast<int32_t>(bases.size());
    read.cigar = cigar.data();
    read.nCigar = static_cast<int32_t>(cigar.size());
    read.pos = pos;
    uint32_t ref = 0;
    for (uint32_t w : cigar) {
      const uint32_t op = w & 0xf;
      if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) ref += w >> 4;
    }
    read.end = pos + ref;
    read.flag = flag;
    read.mapq = mapq;
    read.isize = isize;
    read.mpos = mpos;
    read.name = "r";
  }
};

struct Step {
  std::vector<std::unique_ptr<TestRead>> owned;
  std::set<const Read*> tumor;
  std::list<Read*> reads;
  REriOptions options;
  void add(std::unique_ptr<TestRead> r, bool isTumor = true) {
    reads.push_back(&r->read);
    if (isTumor) tumor.insert(&r->read);
    owned.push_back(std::move(r));
  }
  // A left clip of the last `clip` foreign bases before `aligned` genome bases from the break.
  void leftClipped(uint32_t clip, uint32_t aligned, uint8_t mapq = 60) {
    const std::string cigar = std::to_string(clip) + "S" + std::to_string(aligned) + "M";
    add(std::make_unique<TestRead>(kForeign.substr(kForeign.size() - clip) + kGenome.substr(kBreak, aligned),
                                   cigar.c_str(), kBreak, 0, mapq));
  }
  // A right clip of the first `clip` foreign bases after `aligned` genome bases up to the break.
  void rightClipped(uint32_t clip, uint32_t aligned, uint8_t mapq = 60) {
    const std::string cigar = std::to_string(aligned) + "M" + std::to_string(clip) + "S";
    add(std::make_unique<TestRead>(kGenome.substr(kBreak - aligned, aligned) + kForeign.substr(0, clip),
                                   cigar.c_str(), kBreak - aligned, 0, mapq));
  }
  std::vector<SVPointRecord> collect(uint32_t start = 0, uint32_t end = 1000) {
    const std::vector<uint64_t> depth(end - start, 7);
    auto isTumor = [this](const Read* r) { return tumor.count(r) > 0; };
    return collectClipEvidence(start, end, reads, options, isTumor, depth);
  }
};

TEST(REriClips, AgreeingLeftClipsFormOneBreakpoint) {
  Step one;
  one.leftClipped(30, 70);
  EXPECT_TRUE(one.collect().empty());  // a single read is no consensus

  Step two;
  two.leftClipped(30, 70, 50);
  two.leftClipped(30, 70, 40);
  const auto recs = two.collect();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].pos, kBreak);
  EXPECT_EQ(recs[0].end, kBreak + 1);
  EXPECT_EQ(recs[0].type, 'L');
  EXPECT_EQ(recs[0].rct, 2u);
  EXPECT_EQ(recs[0].tmapq, 90u);
  EXPECT_EQ(recs[0].rd, 7u);
  EXPECT_EQ(recs[0].ref, kGenome.substr(kBreak, 70));
  EXPECT_EQ(recs[0].alt, kForeign.substr(kForeign.size() - 30));
  EXPECT_EQ(formatPointLine("chr1", recs[0]), "chr1\t301\t*\t*\t*\t*\t*\tend=302;rct=2;type=L;ref=" + recs[0].ref +
                                                  ";alt=" + recs[0].alt + ";tmapq=90;rd=7\n");
}

TEST(REriClips, ARightClipOnAStepEdgeBelongsToTheStepOfItsLastAlignedBase) {
  // The reads end (exclusively) at kBreak. The step that ends there holds their last aligned
  // base; the next step never sees them, since a read is fetched only by steps it overlaps.
  const struct {
    uint32_t start, end;
    size_t records;
  } cases[] = {{0, kBreak, 1}, {kBreak, 1000, 0}, {0, 1000, 1}, {0, kBreak - 1, 0}};
  for (const auto& c : cases) {
    Step step;
    step.rightClipped(30, 70, 50);
    step.rightClipped(30, 70, 40);
    const auto recs = step.collect(c.start, c.end);
    ASSERT_EQ(recs.size(), c.records) << c.start << "-" << c.end;
    if (c.records) {
      EXPECT_EQ(recs[0].pos, kBreak);
      EXPECT_EQ(recs[0].type, 'R');
      EXPECT_EQ(recs[0].rd, 7u);
    }
  }
}

TEST(REriClips, ShortClipsJoinLongerOnesButNeverSeed) {
  Step joined;
  joined.leftClipped(30, 70);
  joined.leftClipped(9, 91);
  const auto recs = joined.collect();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].rct, 2u);
  EXPECT_EQ(recs[0].alt.size(), 30u);

  Step shortOnly;
  shortOnly.leftClipped(9, 91);
  shortOnly.leftClipped(9, 91);
  EXPECT_TRUE(shortOnly.collect().empty());
}

TEST(REriClips, AClipOfOneAndAHalfTimesTheAlignedPartIsRejected) {
  struct Case {
    uint32_t clip;
    size_t records;
  } cases[] = {{100, 0}, {90, 0}, {89, 1}};
  for (const Case& c : cases) {
    Step s;
    s.leftClipped(c.clip, 60);
    s.leftClipped(c.clip, 60);
    EXPECT_EQ(s.collect().size(), c.records) << c.clip;
  }
}

TEST(REriClips, ANormalReadCarryingTheClippedBasesRulesTheBreakpointOut) {
  for (bool carries : {true, false}) {
    Step s;
    s.leftClipped(30, 70);
    s.leftClipped(30, 70);
    // A normal read over the break; it carries the ten foreign bases next to the break inside.
    std::string bases = kGenome.substr(kBreak - 50, 100);
    if (carries) bases.replace(20, 10, kForeign.substr(kForeign.size() - 10));
    s.add(std::make_unique<TestRead>(bases, "100M", kBreak - 50), false);
    EXPECT_EQ(s.collect().size(), carries ? 0u : 1u) << carries;
  }
}

TEST(REriClips, ARightClipPastTheMatesEndIsNotABreakpoint) {
  for (bool pastMate : {true, false}) {
    Step s;
    for (int i = 0; i < 2; ++i) {
      // Forward reads ending at the break with a 30-base right clip; their fragment is 50 bases
      // when the mate starts at the same place (adapter read-through), unknown otherwise.
      const std::string bases = kGenome.substr(kBreak - 70, 70) + kForeign.substr(0, 30);
      s.add(pastMate ? std::make_unique<TestRead>(bases, "70M30S", kBreak - 70, 0x1 | 0x20, 60, 50, kBreak - 70)
                     : std::make_unique<TestRead>(bases, "70M30S", kBreak - 70));
    }
    const auto recs = s.collect();
    ASSERT_EQ(recs.size(), pastMate ? 0u : 1u);
    if (pastMate) continue;
    EXPECT_EQ(recs[0].type, 'R');
    EXPECT_EQ(recs[0].pos, kBreak);
    EXPECT_EQ(recs[0].alt, kForeign.substr(0, 30));
  }
}

TEST(REriClips, AnUnclippedTumourReadMatchingPartOfTheClipMovesTheBreakpoint) {
  Step s;
  s.leftClipped(30, 70);
  s.leftClipped(30, 70);
  // Runs through the break: genome bases, except the three before it, which are the clip's last
  // three (and the one before those differs from the clip).
  std::string bases = kGenome.substr(kBreak - 50, 100);
  bases.replace(47, 3, kForeign.substr(kForeign.size() - 3));
  if (bases[46] == kForeign[kForeign.size() - 4]) bases[46] = bases[46] == 'A' ? 'C' : 'A';
  s.add(std::make_unique<TestRead>(bases, "100M", kBreak - 50));
  const auto recs = s.collect();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].pos, kBreak - 3);
  EXPECT_EQ(recs[0].alt, kForeign.substr(kForeign.size() - 30, 27));
  EXPECT_EQ(recs[0].ref, kForeign.substr(kForeign.size() - 3) + kGenome.substr(kBreak, 70));
  EXPECT_EQ(recs[0].rct, 2u);
}

TEST(REriClips, SynModeNeedsMoreSupportThanMinReadSupport) {
  for (int reads : {3, 4}) {
    Step s;
    s.options.synMode = 1;
    for (int i = 0; i < reads; ++i) s.leftClipped(30, 70);
    EXPECT_EQ(s.collect().size(), reads > 3 ? 1u : 0u) << reads;
  }
}

}  // namespace
