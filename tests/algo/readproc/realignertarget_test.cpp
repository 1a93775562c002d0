// Realignment targets: which known sites and read CIGARs open, extend and span a target.
#include <gtest/gtest.h>

#include <list>

#include "algo/readproc/realignertarget.h"
#include "realignertestutil.h"

namespace {

using realigntest::ReadSpec;

// A set takes the code its alleles share, as AT and ATT both give 3. A base change next to a
// length change gives 4, whatever their order or number.
TEST(RealignTargets, AltAllelesAreClassifiedBySetAndKind) {
  struct Case {
    int refLen;
    std::vector<std::string_view> alts;
    int code;
  } cases[] = {
      {1, {}, 0},
      {1, {"T"}, 1},
      {3, {"TGA"}, 2},
      {1, {"AT"}, 3},
      {3, {"A"}, 3},
      {1, {"T", "AT"}, 4},
      {1, {"AT", "T", "ATT"}, 4},
      {1, {"AT", "ATT"}, 3},
      {1, {"<DEL>"}, 5},
      {1, {"<WHATEVER>"}, 5},
      {1, {std::string_view("\x04", 1)}, 5},
      {1, {"A[chr2:100["}, 5},
      {1, {"]chr2:100]A"}, 5},
      {1, {".A"}, 5},
      {1, {"A."}, 5},
  };
  for (const Case& c : cases) {
    // The single-allele function can be checked only here: an empty set has no allele to pass, and
    // code 4 exists only for a set.
    if (c.alts.size() == 1) {
      EXPECT_EQ(classifyAlt(c.refLen, c.alts[0]), c.code) << c.alts[0];
    }
    EXPECT_EQ(classifyAlts(c.refLen, c.alts), c.code) << (c.alts.empty() ? "none" : c.alts[0]);
  }
}

// Collects the sites and reads of one case and runs the finder over them. The finder gets bare
// pointers, so lines, owned and readStore hold the objects behind them; each sits in its own
// unique_ptr and keeps its address while the vectors grow.
struct Scan {
  std::vector<std::unique_ptr<std::string>> lines;
  std::vector<std::unique_ptr<VCFCache::Record>> owned;
  std::vector<const VCFCache::Record*> sites;
  std::vector<std::unique_ptr<BAMRead>> readStore;
  std::list<Read*> reads;
  std::vector<Interval> intervals;
  bool restricted = false;

  void site(int pos1, const std::string& ref, const std::string& alt) {
    sites.push_back(realigntest::knownSite(lines, owned, pos1, ref, alt));
  }
  void read(const ReadSpec& s) {
    readStore.push_back(realigntest::makeRead(s));
    reads.push_back(readStore.back().get());
  }
  // Each call uses a new finder and a new pending list, so a test can add a read or change the
  // intervals and run the same Scan again. The interval list is passed only when restricted is
  // set; otherwise the finder gets null.
  std::vector<RealignTarget> run(uint32_t from = 0, uint32_t to = 3000) {
    RealignTargetFinder finder;
    finder.begin("chr1", restricted ? &intervals : nullptr, restricted, 0, 1u << 30, nullptr, 0);
    std::vector<RealignTarget> pending;
    finder.scan(from, to, sites, reads, pending);
    return pending;
  }
};

TEST(RealignTargets, KnownIndelsMakeTargetsWithoutReadsButSnpsNeedCover) {
  {
    Scan s;
    // The 1-based 1001 is the anchor base at 1000; the deleted bases are 1001 and 1002, and the
    // farthest end is one past them, 1003.
    s.site(1001, "ACG", "A");  // start 1000
    auto t = s.run();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].start, 1000u);
    EXPECT_EQ(t[0].indelStart, 1000);
    EXPECT_EQ(t[0].indelEnd, 1002);
    EXPECT_EQ(t[0].farthestEnd, 1003);
    EXPECT_TRUE(t[0].known);
  }
  {
    Scan s;  // two inserted alleles: the anchor is an indel locus but not an insertion locus
    s.site(501, "A", "AT,ATT");
    auto t = s.run();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].stop, 500u);
    EXPECT_EQ(t[0].indelEnd, 500);
  }
  {
    Scan s;  // one inserted allele: the insertion locus reaches the next base
    s.site(501, "A", "AT");
    auto t = s.run();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].stop, 501u);
    EXPECT_EQ(t[0].indelEnd, 501);
  }
  for (const char* alt : {"<DEL>", "A[chr2:100[", ".A"}) {
    Scan s;
    s.site(501, "A", alt);
    // The read covers the site, so the missing target is due to the allele and not to a lack of
    // cover.
    s.read({"r", 0, 450, "100M"});
    EXPECT_TRUE(s.run().empty()) << alt;
  }
  {
    Scan s;
    s.site(501, "A", "T");
    EXPECT_TRUE(s.run().empty()) << "a SNP without reads has no farthest end";
    // With this read over the site the same scan finds a target, whose farthest end is the read's
    // end, 450 + 100 = 550.
    s.read({"r", 0, 450, "100M"});
    auto t = s.run();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].type, kTargetPoint);
    EXPECT_EQ(t[0].farthestEnd, 550);
  }
}

// A deletion marks its deleted bases, 1010 and 1011 here, and an insertion the bases on either
// side of it, 1109 and 1110. The farthest end counts deleted bases too: 1000 + 10 + 2 + 10 = 1022.
TEST(RealignTargets, ReadIndelsMarkTheirLociUpToTheFragmentEnd) {
  {
    Scan s;
    s.read({"del", 0, 1000, "10M2D10M"});
    s.read({"ins", 0, 1100, "10M2I10M"});
    auto t = s.run();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].indelStart, 1010);
    EXPECT_EQ(t[0].indelEnd, 1011);
    EXPECT_EQ(t[0].farthestEnd, 1022);
    EXPECT_EQ(t[1].start, 1109u);
    EXPECT_EQ(t[1].stop, 1110u);
    EXPECT_EQ(t[1].farthestEnd, 1120);
  }
  // A forward read of a short fragment: bases past the fragment end are adapter.
  for (int tlen : {80, 300}) {
    Scan s;
    s.read({"frag", 0x1 | 0x20 | 0x40, 1000, "90M2D10M", "", 30, 60, 980, tlen});
    // The finder is kept here instead of using run(), because its loci are inspected after the
    // scan. The scan starts at 1000, so loci[80] is position 1080.
    RealignTargetFinder finder;
    finder.begin("chr1", nullptr, false, 0, 1u << 30, nullptr, 0);
    std::vector<RealignTarget> pending;
    finder.scan(1000, 1200, s.sites, s.reads, pending);
    const auto& loci = finder.loci();
    EXPECT_EQ(loci[80].farthestEnd, 1102) << tlen;
    // With a template length of 80 the read counts up to 1000 + 80 = 1080 and no further, so its
    // deletion at 1090 opens no target. With 300 the whole read counts.
    EXPECT_EQ(loci[81].farthestEnd, tlen == 80 ? -1 : 1102) << tlen;
    EXPECT_EQ(pending.size(), tlen == 80 ? 0u : 1u) << tlen;
  }
}

TEST(RealignTargets, LaterEventsJoinWhileTheEvidenceReachesThem) {
  {
    Scan s;  // reads over the first deletion reach 1100, past the second one
    s.read({"a", 0, 960, "40M1D99M"});
    s.read({"b", 0, 1000, "40M1D59M"});
    auto t = s.run();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].indelStart, 1000);
    EXPECT_EQ(t[0].indelEnd, 1040);
  }
  {
    Scan s;  // they end at 1020, so the deletion at 1040 opens a target of its own
    s.read({"a", 0, 960, "40M1D19M"});
    s.read({"b", 0, 1021, "19M1D60M"});
    auto t = s.run();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].start, 1040u);
  }
  for (int gap : {5, 9, 10}) {
    Scan s;  // known SNPs close together form a span that can be cleaned
    s.site(501, "A", "T");
    s.site(501 + gap, "A", "T");
    s.read({"r", 0, 450, "100M"});
    auto t = s.run();
    ASSERT_EQ(t.size(), 1u);
    // At a gap of 10 the SNPs still share one target, since the read over both reaches 550, but it
    // has no span to clean.
    EXPECT_EQ(t[0].cleanable(), gap <= 9) << gap;
    if (gap <= 9) {
      EXPECT_EQ(t[0].indelStart, 500);
      EXPECT_EQ(t[0].indelEnd, 500 + gap);
    }
  }
}

TEST(RealignTargets, IntervalListKeepsTargetsInsideButReadsOutsideStillReach) {
  Scan s;
  s.read({"a", 0, 960, "40M1D99M"});
  s.read({"b", 0, 1000, "40M1D59M"});
  s.restricted = true;
  s.intervals.push_back({"chr1", 1030, 1060});
  auto t = s.run();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].start, 1040u);
  EXPECT_EQ(t[0].farthestEnd, 1100);
  // The scan stays restricted, so the finder now gets an empty list and not null, which would mean
  // no restriction.
  s.intervals.clear();
  EXPECT_TRUE(s.run().empty()) << "a contig without intervals gets no target";
}

// The difference of the two ends has to stay below 500: 1499 - 1000 = 499 passes, 1500 - 1000 =
// 500 does not. Unset ends of -1 and an end before the start are refused.
TEST(RealignTargets, OnlySpansBelow500BasesAreCleaned) {
  struct Case {
    int start, end;
    bool cleanable;
  } cases[] = {{1000, 1000, true}, {1000, 1499, true}, {1000, 1500, false}, {-1, -1, false}, {1010, 1000, false}};
  for (const Case& c : cases) {
    RealignTarget t("chr1", 1000, 1000, 1100, kTargetPoint, 0);
    t.indelStart = c.start;
    t.indelEnd = c.end;
    EXPECT_EQ(t.cleanable(), c.cleanable) << c.start << "-" << c.end;
  }
}

}  // namespace
