// The realigner's output buffer: mate fields of moved pairs, template lengths from the 5' ends,
// order of the written records, and what a shard writes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "algo/readproc/realignermatefixer.h"
#include "readdata/bamrecord.h"
#include "realignertestutil.h"

namespace {

using realigntest::makeRecord;
using realigntest::ReadSpec;

struct Written {
  std::string name;
  int pos, mpos, isize, flag;
  std::string cigar, mc;
};

struct Fixture {
  std::vector<Written> out;
  RealignMateFixer fixer{[this](const BamRecord* r) {
                           const uint8_t* mc = bam_aux_find(r, "MC");
                           out.push_back({bam_qname(r), r->pos, r->mpos, r->isize, r->flag,
                                          cigarToString(r->nCigar, bam_cigar(r)), mc ? bam_aux_to_string(mc) : ""});
                         },
                         3000, 200, 150000, 3500};
  Fixture() { fixer.begin(0, 0, 1u << 30); }
  void add(const ReadSpec& s, bool modified = false) { fixer.addRead(makeRecord(s), modified, true); }
  const Written& get(const std::string& name, int flag) const {
    for (const Written& w : out)
      if (w.name == name && w.flag == flag) return w;
    throw std::runtime_error("not written: " + name);
  }
};

constexpr uint16_t kFirstFwd = 0x1 | 0x20 | 0x40;   // paired, mate reverse, first
constexpr uint16_t kSecondRev = 0x1 | 0x10 | 0x80;  // paired, reverse, second

TEST(RealignMateFixer, MovedMateUpdatesPositionCigarAndTemplateLengths) {
  Fixture f;
  f.add({"p", kFirstFwd, 1000, "100M", "", 30, 60, 1200, 300});
  // The second read was realigned 10 bases to the right with a deletion.
  f.add({"p", kSecondRev, 1210, "50M2D48M", "", 30, 70, 1000, -300}, true);
  f.fixer.flush();
  ASSERT_EQ(f.out.size(), 2u);
  const Written& a = f.get("p", kFirstFwd);
  const Written& b = f.get("p", kSecondRev);
  EXPECT_EQ(a.mpos, 1210);
  EXPECT_EQ(a.mc, "50M2D48M");
  EXPECT_EQ(b.mpos, 1000);
  EXPECT_EQ(b.mc, "100M");
  EXPECT_EQ(a.isize, 1309 - 1000 + 1);
  EXPECT_EQ(b.isize, -a.isize);
}

TEST(RealignMateFixer, TemplateLengthsFollowTheFivePrimeEnds) {
  struct Case {
    int first, second;
    int tlen;
  } cases[] = {{1000, 1200, 300}, {1000, 901, -1}, {1000, 1000, 100}};  // equal 5' ends: +1 to the first
  for (const Case& c : cases) {
    Fixture f;
    const int lo = std::min(c.first, c.second), hi = std::max(c.first, c.second);
    const bool firstIsLow = c.first <= c.second;
    f.add({"p", firstIsLow ? kFirstFwd : kSecondRev, lo, "100M", "", 30, 60, hi, 0});
    f.add({"p", firstIsLow ? kSecondRev : kFirstFwd, hi, "100M", "", 30, 60, lo, 0});
    f.fixer.flush();
    EXPECT_EQ(f.get("p", kFirstFwd).isize, c.tlen) << c.first << "/" << c.second;
    EXPECT_EQ(f.get("p", kSecondRev).isize, -c.tlen) << c.first << "/" << c.second;
  }
}

TEST(RealignMateFixer, DistantPairsAndRecordsPastTheShardAreLeftAlone) {
  Fixture f;
  f.fixer.begin(0, 0, 6000);
  f.add({"far", kFirstFwd, 1000, "100M", "", 30, 60, 5900, 5000});
  f.add({"far", kSecondRev, 5900, "100M", "", 30, 60, 1000, -5000});
  f.add({"margin", 0, 6000, "100M"});
  f.fixer.flush();
  ASSERT_EQ(f.out.size(), 2u);
  EXPECT_EQ(f.get("far", kFirstFwd).isize, 5000);
  EXPECT_EQ(f.get("far", kFirstFwd).mc, "");
}

TEST(RealignMateFixer, MatesAreJoinedOnlyWithinReachOfEachOther) {
  // Whatever the template length says, a mate farther than the reach (3500 here) may lie in a
  // shard that never sees the other read: such pairs keep their fields.
  struct Case {
    int first, second, isize;
    bool joined;
  } cases[] = {{1000, 4500, 0, true}, {1000, 4501, 0, false}, {1000, 21000, 300, false}, {1000, 4501, 3000, false},
               {1000, 1200, 0, true}};
  for (const Case& c : cases) {
    Fixture f;
    f.add({"p", kFirstFwd, c.first, "100M", "", 30, 60, c.second, c.isize});
    f.add({"p", kSecondRev, c.second, "100M", "", 30, 60, c.first, -c.isize});
    f.fixer.flush();
    const int tlen = c.joined ? c.second + 100 - c.first : c.isize;
    EXPECT_EQ(f.get("p", kFirstFwd).isize, tlen) << c.second << " " << c.isize;
    EXPECT_EQ(f.get("p", kSecondRev).isize, -tlen) << c.second << " " << c.isize;
    EXPECT_EQ(f.get("p", kFirstFwd).mc, c.joined ? "100M" : "") << c.second << " " << c.isize;
  }
  // An unmapped mate placed far away stays where it is.
  Fixture g;
  g.add({"u", 0x1 | 0x8 | 0x40, 1000, "100M", "", 30, 60, 5000, 0});
  g.add({"u", 0x1 | 0x4 | 0x80, 5000, "", "", 30, 0, 1000, 0});
  g.fixer.flush();
  EXPECT_EQ(g.get("u", 0x1 | 0x4 | 0x80).pos, 5000);
}

TEST(RealignMateFixer, UnmappedMateFollowsItsMovedRead) {
  Fixture f;
  // The unmapped mate sits at the mapped read's old place and waits in the buffer.
  f.add({"u", 0x1 | 0x8 | 0x40, 1000, "100M", "", 30, 60, 1000, 0}, false);
  f.add({"u", 0x1 | 0x4 | 0x80, 1000, "", "", 30, 0, 1000, 0}, false);
  f.fixer.flush();
  EXPECT_EQ(f.get("u", 0x1 | 0x4 | 0x80).pos, 1000);

  Fixture g;
  g.add({"u", 0x1 | 0x4 | 0x80, 990, "", "", 30, 0, 990, 0});
  g.add({"u", 0x1 | 0x8 | 0x40, 1000, "100M", "", 30, 60, 990, 0}, true);
  g.fixer.flush();
  ASSERT_EQ(g.out.size(), 2u);
  const Written& un = g.get("u", 0x1 | 0x4 | 0x80);
  EXPECT_EQ(un.pos, 1000);
  EXPECT_EQ(un.mc, "100M");
  EXPECT_EQ(g.out[0].flag, 0x1 | 0x8 | 0x40) << "mapped first at equal positions (flag order)";
}

TEST(RealignMateFixer, NeighboursWriteEachRecordOnceWhereItEndsUp) {
  // Two neighbouring shards [0, 2000) and [2000, 4000) see the same records around their edge,
  // realigned alike; each writes those whose final start it holds, with the mates' final fields.
  const uint16_t unmappedSecond = 0x1 | 0x4 | 0x80, mappedFirst = 0x1 | 0x8 | 0x40;
  const std::vector<std::pair<ReadSpec, bool>> arrivals = {
      {{"right", kFirstFwd, 1800, "100M", "", 30, 60, 1990, 290}, false},
      {{"left", kFirstFwd, 1995, "1M15D99M", "", 30, 70, 2200, 305}, true},  // input start 2010
      {{"unmapped", unmappedSecond, 1998, "", "", 30, 0, 1998, 0}, false},
      {{"plain", 0, 1999, "100M"}, false},
      {{"plain", 0x10, 2000, "100M"}, false},
      {{"right", kSecondRev, 2001, "1I98M", "", 30, 70, 1800, -290}, true},  // input start 1990
      {{"unmapped", mappedFirst, 2003, "100M", "", 30, 70, 1998, 0}, true},   // input start 1998
      {{"left", kSecondRev, 2200, "100M", "", 30, 60, 2010, -305}, false},
  };
  struct Case {
    std::string name;
    int flag, shard, pos, mpos, isize;
  } cases[] = {
      {"right", kFirstFwd, 0, 1800, 2001, 299},      {"left", kFirstFwd, 0, 1995, 2200, 305},
      {"plain", 0, 0, 1999, -1, 0},                  {"plain", 0x10, 1, 2000, -1, 0},
      {"right", kSecondRev, 1, 2001, 1800, -299},    {"unmapped", mappedFirst, 1, 2003, 2003, 0},
      {"unmapped", unmappedSecond, 1, 2003, 2003, 0}, {"left", kSecondRev, 1, 2200, 1995, -305},
  };
  Fixture shards[2];
  shards[0].fixer.begin(0, 0, 2000);
  shards[1].fixer.begin(0, 2000, 4000);
  for (Fixture& f : shards) {
    for (const auto& a : arrivals) f.add(a.first, a.second);
    f.fixer.flush();
  }
  ASSERT_EQ(shards[0].out.size() + shards[1].out.size(), std::size(cases));
  for (const Case& c : cases) {
    const Written& w = shards[c.shard].get(c.name, c.flag);
    EXPECT_EQ(w.pos, c.pos) << c.name << " " << c.flag;
    EXPECT_EQ(w.mpos, c.mpos) << c.name << " " << c.flag;
    EXPECT_EQ(w.isize, c.isize) << c.name << " " << c.flag;
  }
  for (const Fixture& f : shards)
    for (size_t i = 1; i < f.out.size(); ++i) EXPECT_LE(f.out[i - 1].pos, f.out[i].pos);
}

TEST(RealignMateFixer, RecordsBehindTheOutputPoint) {
  Fixture f;
  // The shard holds [4000, 10000) but nothing may be added before 5000 any more.
  f.fixer.begin(5000, 4000, 10000);
  EXPECT_NO_THROW(f.add({"before", 0, 3900, "100M"}));
  EXPECT_THROW(f.add({"lost", 0, 4990, "100M"}), std::runtime_error);
  f.add({"in", 0, 6000, "100M"});
  f.fixer.flush();
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].name, "in");
}

TEST(RealignMateFixer, WritesInCoordinateOrderWhateverTheArrivalOrder) {
  Fixture f;
  // 2500 reads, every tenth moved up to 200 bases back, arriving in input order.
  for (int i = 0; i < 2500; ++i) {
    const int pos = 10000 + 10 * i;
    const bool moved = i % 10 == 5;
    f.add({"r" + std::to_string(i), 0, moved ? pos - 200 : pos, "100M"}, moved);
  }
  f.fixer.flush();
  ASSERT_EQ(f.out.size(), 2500u);
  for (size_t i = 1; i < f.out.size(); ++i) ASSERT_LE(f.out[i - 1].pos, f.out[i].pos) << i;
}

}  // namespace
