// Duplicate marking of a step: which reads of a window are duplicates, how the window's reads
// are counted, and the optical duplicates and mate fixes collected along the way.

#include "algo/demo/dupmark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testreads.h"

namespace {

using demotest::FakeMates;
using demotest::ReadSet;
using demotest::ReadSpec;

// Flags of the usual forward-reverse pair.
constexpr uint16_t kFwdFirst = 0x1 | 0x20 | 0x40;
// 0x1 marks a paired read, 0x10 the reverse strand and 0x80 the second read of its pair. In
// kFwdFirst, 0x20 says the mate is reverse and 0x40 marks the first read, so the two words
// describe each other.
constexpr uint16_t kRevSecond = 0x1 | 0x10 | 0x80;

// A forward first read at `pos1` and its reverse mate at `pos2`, each given its base quality.
std::vector<ReadSpec> pair(const std::string& name, int32_t pos1, int32_t pos2, int q1 = 30, int q2 = 30,
                           const std::string& cigar1 = "100M", int group = 0) {
  // Each end carries the other's start as its mate position, on contig 0. `cigar1` shapes the
  // first read alone; the second keeps 100M, so a soft clip moves just the pair's first end.
  return {ReadSpec{name, kFwdFirst, pos1, cigar1, 0, pos2, 0, q1, group},
          ReadSpec{name, kRevSecond, pos2, "100M", 0, pos1, 0, q2, group}};
}

// The defaults describe a read without a placed mate (contig and position -1). A paired read whose
// mate is not in the window passes the mate's contig and position itself.
ReadSpec single(const std::string& name, uint16_t flag, int32_t pos, int q = 30, int32_t mtid = -1,
                int32_t mpos = -1, const std::string& cigar = "100M") {
  return ReadSpec{name, flag, pos, cigar, mtid, mpos, 0, q};
}

// What a lookup of a far mate gives back. With {"r1", 1000, 11100, 11099, kRevSecond, 1600, 7},
// read r1 at 1000 learns that its mate ends at 11100, has its 5' end at 11099 and scores 1600.
struct Record {
  std::string name;  // of the read looking it up
  // Position of the read doing the lookup, not of its mate; together with the name it has to match
  // that read.
  uint32_t position;
  // These five describe the mate: its end, 5' end, flag word, score and read index.
  int32_t end, fivePrime, classFlag, score, readIndex;
};

// Bounds of one marking step. `lowerBound` may lie before `start`, which lets a read that begins
// earlier but reaches into the step count as owned. The defaults cover the positions from 0 up to
// 10000.
struct Step {
  int32_t lowerBound = 0, start = 0, end = 10000;
};

// What one call of mark() leaves behind. Metrics and histograms are indexed by library, duplicates
// by nothing: they are one list for the whole window.
struct Outcome {
  std::vector<std::string> duplicates;  // labels, sorted
  DedupMetrics metrics;
  std::vector<Histogram> histograms;
};

// Runs markDup over one window built from specs and mate records. `libraries` maps a read group to
// its library, so {0, 1} keeps groups 0 and 1 apart and {0, 0} joins them. A negative
// `pixelDistance` turns the optical search off, and a non-null `fixes` turns mate fixing on.
Outcome mark(const std::vector<std::vector<ReadSpec>>& groups, const std::vector<Record>& records,
             int32_t clip = 1, std::vector<int32_t> libraries = {0, 1}, Step step = {},
             int32_t pixelDistance = -1, MateFixMap* fixes = nullptr, ReadSet* keep = nullptr) {
  std::vector<ReadSpec> specs;
  for (const auto& g : groups) specs.insert(specs.end(), g.begin(), g.end());
  // The window comes in position order; reads at one position keep the order given.
  std::stable_sort(specs.begin(), specs.end(),
                   [](const ReadSpec& a, const ReadSpec& b) { return a.pos < b.pos; });
  // Holds the reads when the caller passes no set of its own. These reads die on return, so a
  // caller that looks at the Read pointers in `fixes` afterwards must pass `keep`.
  ReadSet local;
  ReadSet& set = keep ? *keep : local;
  for (const ReadSpec& s : specs) set.add(s);
  FakeMates mates;
  // A read that needs a record and has none here meets the missing-mate case.
  for (const Record& r : records)
    mates.add(r.name, r.position, r.end, r.fivePrime, r.classFlag, r.score, r.readIndex);
  LocusStatParams params;
  // Mates this many bases apart or more are looked up through their records, as are mates on
  // another contig.
  params.pair_start_dist_thr = 600;
  params.clip = clip;
  Outcome out;
  // One entry for each of the libraries 0 and 1; the values in `libraries` must stay below 2.
  out.metrics.resize(2);
  out.histograms.resize(2);
  DuplicateSet duplicates;
  markDup(params, nullptr, mates, step.lowerBound, step.start, step.end, set.list, duplicates, libraries,
          out.metrics, pixelDistance, out.histograms, fixes);
  // The set holds pointers, so labels such as "a/1" are taken and sorted to make the comparison
  // independent of the set's order.
  for (const Read* r : duplicates) out.duplicates.push_back(ReadSet::label(r));
  std::sort(out.duplicates.begin(), out.duplicates.end());
  return out;
}

using Labels = std::vector<std::string>;

// Each row is one window. A 100-base read scores 100 times its base quality and a pair scores the
// sum of its ends: r1 with quality 15 and a mate record of 1600 has 3100, which beats r2 with 1500
// + 1500 = 3000.
TEST(MarkDup, ChoosesTheDuplicatesOfAWindow) {
  struct Case {
    const char* what;
    std::vector<std::vector<ReadSpec>> reads;
    // An empty list makes every needed lookup fail, so a far read then has no known mate end.
    std::vector<Record> records;
    Labels expected;
    // With 1, soft clips count towards the 5' end; with 0 they do not. A forward 5S95M read at
    // 1005 has its 5' end at 1000 or at 1005.
    int32_t clip = 1;
    // Indexed by the read group of a read, giving its library.
    std::vector<int32_t> libraries = {0, 1};
    Step step = {};
  };
  // A reverse 100M read at 1200 has its 5' end at 1299, so a forward fragment at 1200 does not
  // share it. In the two q cases with mates at 1800, p's second end lies at 1899: the record's end
  // - 1 = 1899 matches it without clips, while the record's own 1904 does not match with clips. In
  // the row with score 2147483647, adding r1's 1500 exceeds 32 signed bits; a wrapped sum would
  // turn negative and make r1 the loser.
  const Case cases[] = {
      {"the lower-scoring pair (3000 against 3100) is the duplicate",
       {pair("a", 1000, 1200, 15, 15), pair("b", 1000, 1200, 15, 16)}, {}, {"a/1", "a/2"}},
      {"equal scores: the pair whose first end starts further left is kept",
       {pair("a", 1000, 1200, 20, 20), pair("b", 1005, 1200, 20, 20, "5S95M")}, {}, {"b/1", "b/2"}},
      {"equal scores and starts: the smaller read index is kept, not the smaller name",
       {pair("zz", 1000, 1200), pair("aa", 1000, 1200)}, {}, {"aa/1", "aa/2"}},
      {"reverse and forward first ends at one 5' position are different groups",
       {pair("a", 1000, 1200),
        {ReadSpec{"b", 0x1 | 0x10 | 0x20 | 0x40, 901, "100M", 0, 1200},
         ReadSpec{"b", 0x1 | 0x10 | 0x20 | 0x80, 1200, "100M", 0, 901}}},
       {}, {}},
      {"a fragment on an end of a kept pair is a duplicate even when it scores higher",
       {pair("a", 1000, 1200, 15, 15), {single("u", 0, 1000, 40), single("v", 0x10, 1200, 40)}}, {},
       {"u", "v"}},
      {"a fragment off the pair's ends is kept",
       {pair("a", 1000, 1200), {single("u", 0, 1001), single("v", 0, 1200)}}, {}, {}},
      {"unpaired reads: all but the best-scoring one",
       {{single("f20", 0, 1000, 20), single("f40", 0, 1000, 40), single("f30", 0, 1000, 30)}}, {},
       {"f20", "f30"}},
      {"unpaired reads of equal score: the smaller read index is kept",
       {{single("x", 0, 1000), single("y", 0, 1000), single("z", 0, 1000)}}, {}, {"y", "z"}},
      {"a read with a placed mate beats unpaired reads whatever the scores",
       {{single("x", kFwdFirst, 1000, 15, 0, 1100), single("u", 0, 1000, 40)}}, {}, {"u"}},
      {"a read whose mate is flagged unmapped is a fragment",
       {pair("a", 1000, 1200, 15, 15), {single("m", 0x1 | 0x8, 1000, 40, 0, 1000)}}, {}, {"m"}},
      {"reads whose mate record is missing are never duplicates but keep their ends",
       {{single("r1", kFwdFirst, 1000, 30, 0, 9000), single("r2", kFwdFirst, 1000, 20, 0, 9000),
         single("u", 0, 1000)}},
       {}, {"u"}},
      {"a far mate's record gives its 5' end and score",
       {{single("r1", kFwdFirst, 1000, 15, 0, 11000), single("r2", kFwdFirst, 1000, 15, 0, 11000)}},
       {{"r1", 1000, 11100, 11099, kRevSecond, 1600, 7}, {"r2", 1000, 11100, 11099, kRevSecond, 1500, 3}},
       {"r2/1"}},
      {"a far mate's record at the highest score a record may hold adds to its read's without wrapping",
       {{single("r1", kFwdFirst, 1000, 15, 0, 11000), single("r2", kFwdFirst, 1000, 15, 0, 11000)}},
       {{"r1", 1000, 11100, 11099, kRevSecond, 2147483647, 7}, {"r2", 1000, 11100, 11099, kRevSecond, 1500, 3}},
       {"r2/1"}},
      {"far mates at different 5' ends are different groups",
       {{single("r1", kFwdFirst, 1000, 15, 0, 11000), single("r2", kFwdFirst, 1000, 15, 0, 11000)}},
       {{"r1", 1000, 11100, 11099, kRevSecond, 1600, 7}, {"r2", 1000, 11100, 11104, kRevSecond, 1500, 3}},
       {}},
      {"mates on another contig group by their record at any distance",
       {{single("r1", kFwdFirst, 1000, 15, 1, 1100), single("r2", kFwdFirst, 1000, 15, 1, 1100)}},
       {{"r1", 1000, 1200, 1199, kRevSecond, 1400, 1}, {"r2", 1000, 1200, 1199, kRevSecond, 1500, 2}},
       {"r1/1"}},
      {"secondary and supplementary reads are never duplicates",
       {pair("a", 1000, 1200, 40, 40),
        {ReadSpec{"b", kFwdFirst | 0x100, 1000, "100M", 0, 1200},
         ReadSpec{"b", kRevSecond | 0x100, 1200, "100M", 0, 1000}, single("s", 0x800, 1000, 15)}},
       {}, {}},
      {"unmapped reads are never duplicates without mate fixing",
       {{single("x", 0x4, 1000), single("y", 0x4, 1000)}}, {}, {}},
      {"libraries are marked apart",
       {pair("a", 1000, 1200, 20, 20, "100M", 0), pair("b", 1000, 1200, 30, 30, "100M", 1)}, {}, {}},
      {"read groups of one library are marked together",
       {pair("a", 1000, 1200, 20, 20, "100M", 0), pair("b", 1000, 1200, 30, 30, "100M", 1)}, {},
       {"a/1", "a/2"}, 1, {0, 0}},
      {"without clips the soft clip separates the first ends",
       {pair("a", 1000, 1200, 20, 20), pair("b", 1005, 1200, 20, 20, "5S95M")}, {}, {}, 0},
      {"without clips a reverse far mate's 5' end is its record's end - 1",
       {pair("p", 1000, 1800, 30, 30), {single("q", kFwdFirst, 1000, 15, 0, 1800)}},
       {{"q", 1000, 1900, 1904, kRevSecond, 1500, 3}}, {"q/1"}, 0},
      {"with clips a reverse far mate's 5' end is its record's",
       {pair("p", 1000, 1800, 30, 30), {single("q", kFwdFirst, 1000, 15, 0, 1800)}},
       {{"q", 1000, 1900, 1904, kRevSecond, 1500, 3}}, {}, 1},
      {"a far mate's record mirrors into the key of a pair in the window",
       {pair("p", 1000, 1700, 30, 30), {single("q", kRevSecond, 1700, 15, 0, 1000)}},
       {{"q", 1700, 1100, 1000, kFwdFirst, 1500, 3}}, {"q/2"}},
      {"a missing record never groups with a found one of the same key (found one first)",
       {{single("r1", kFwdFirst, 1000, 30, 1, 9000), single("r2", kFwdFirst, 1000, 15, 1, 9000)}},
       {{"r2", 1000, 9100, 0, kRevSecond, 0, 3}}, {}},
      {"a missing record never groups with a found one of the same key (missing one first)",
       {{single("r1", kFwdFirst, 1000, 15, 1, 9000), single("r2", kFwdFirst, 1000, 30, 1, 9000)}},
       {{"r2", 1000, 9100, 0, kRevSecond, 3000, 3}}, {}},
      {"without clips a forward far mate's 5' end is the read's mate position",
       {{single("r1", 0x1 | 0x40, 1000, 15, 0, 11000), single("r2", 0x1 | 0x40, 1000, 15, 0, 11000)}},
       {{"r1", 1000, 11100, 10990, 0x1 | 0x80, 1600, 7}, {"r2", 1000, 11100, 11000, 0x1 | 0x80, 1500, 3}},
       {"r2/1"}, 0},
      {"reads the step does not own still compete",
       {pair("a", 1000, 1200, 15, 15), pair("b", 1000, 1200, 16, 16)}, {}, {"a/1", "a/2"}, 1, {0, 1},
       {1100, 1100, 2000}},
  };
  for (const Case& c : cases) {
    // All rows share the one check below, so the trace is what names the failing row.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mark(c.reads, c.records, c.clip, c.libraries, c.step).duplicates, c.expected);
  }
}

// The two ends of far-apart pairs are marked in different steps; each step sees the other end
// only through its record, and both must keep the same pair.
TEST(MarkDup, BothEndsOfFarPairsAgree) {
  // One row sets up a pair p and a pair q that fall into one group and says which one survives.
  struct Case {
    const char* what;
    // One quality serves both ends of a pair, so both steps arrive at the same total: quality 30
    // gives 3000 + 3000 from either side.
    int qP, qQ;              // base qualities of both ends of p and q
    std::string cigarQ;      // q's first end
    // The smaller index wins, but only after score and start have tied.
    int32_t indexP, indexQ;  // read indices the first pass gave the first ends
    std::string keptPair;
  };
  const Case cases[] = {
      {"higher score", 30, 20, "100M", 1, 2, "p"},
      {"equal score: the first end further left, before the read index", 20, 20, "5S95M", 2, 1, "p"},
      {"equal score and start: the first pass's read index", 20, 20, "100M", 1, 2, "p"},
      {"equal score and start: the first pass's read index, the other way", 20, 20, "100M", 2, 1, "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Five clipped bases put a read at 1005 back on the 5' end 1000. q therefore still groups with
    // p, yet starts further right.
    const int32_t qStart = c.cigarQ == "100M" ? 1000 : 1005;
    // Both CIGARs used for q hold 100 query bases, so the score is 100 times the quality whichever
    // is chosen.
    const int32_t scoreP = 100 * c.qP, scoreQ = 100 * c.qQ;
    // The step of the first ends, in the order that the first pass numbered them.
    std::vector<ReadSpec> firstEnds = {single("p", kFwdFirst, 1000, c.qP, 0, 11000),
                                       single("q", kFwdFirst, qStart, c.qQ, 0, 11000, c.cigarQ)};
    // Reads at one position keep their given order in the window, so the swap makes that order
    // agree with the first pass's indices. In the 5S95M row mark() sorts by position and puts p in
    // front again, although q has the smaller index; the start has to settle that tie.
    if (c.indexQ < c.indexP) std::swap(firstEnds[0], firstEnds[1]);
    // The mates' records stand at the first ends' positions.
    Outcome left = mark({firstEnds},
                        {{"p", 1000, 11100, 11099, kRevSecond, scoreP, 5},
                         {"q", static_cast<uint32_t>(qStart), 11100, 11099, kRevSecond, scoreQ, 6}});
    // The step of the second ends. q comes first in this window: only the first pass's read
    // index may break the tie here.
    Outcome right = mark({{single("q", kRevSecond, 11000, c.qQ, 0, qStart),
                           single("p", kRevSecond, 11000, c.qP, 0, 1000)}},
                         {{"p", 11000, 1100, 1000, kFwdFirst, scoreP, c.indexP},
                          {"q", 11000, 1100, 1000, kFwdFirst, scoreQ, c.indexQ}},
                         1, {0, 1}, {10000, 10000, 20000});
    // The records of the left step carry indices 5 and 6 of the second ends, which favour p even
    // in the row where q is kept, so they must not decide. In the right step the first ends'
    // starts, 1000 and 1005, are known from the reads' mate positions.
    const std::string dup = c.keptPair == "p" ? "q" : "p";
    EXPECT_EQ(left.duplicates, Labels{dup + "/1"});
    EXPECT_EQ(right.duplicates, Labels{dup + "/2"});
  }
}

// The step owns positions up to but not including 2000, and counts reads from 900 on if they reach
// into it at 1000.
TEST(MarkDup, CountsTheReadsTheStepOwns) {
  using Counts = std::map<std::string, int64_t>;
  std::vector<ReadSpec> reads = {
      single("before", 0, 900, 30, -1, -1, "50M"),  // ends at the step's start: not owned
      single("reach", 0, 950),                      // starts before, reaches in: owned
      single("u", 0, 1100),
      single("m", 0x1 | 0x8, 1150, 30, 0, 1150),
      single("x", 0x1 | 0x4, 1160, 30, 0, 1160),
      single("s", 0x1 | 0x100, 1170, 30, 0, 1300),
      single("sup", 0x800, 1180),
      ReadSpec{"c", 0x1 | 0x40, 1190, "100M", 1, 500},
      single("beyond", 0, 2000),
  };
  std::vector<ReadSpec> p = pair("p", 1000, 1200);
  Outcome out = mark({reads, p}, {}, 1, {0, 1}, {900, 1000, 2000});
  // The nine owned reads split without overlap: p/1, p/2 and c are paired; reach, u and m (its
  // mate is unmapped) are unpaired; s and sup are secondary or supplementary; x is unmapped. c
  // also counts as chimeric because its mate is on contig 1. Whole maps are compared, so an extra
  // key fails too.
  EXPECT_EQ(out.metrics[0], (Counts{{"chimeric_paired", 1},
                                    {"optical_dup", 0},
                                    {"paired", 3},
                                    {"reads", 9},
                                    {"secondary_supplementary", 2},
                                    {"unmapped", 1},
                                    {"unpaired", 3}}));
  // No read belongs to library 1, yet its optical count is present as zero.
  EXPECT_EQ(out.metrics[1], (Counts{{"optical_dup", 0}}));

  // With the first owned position at the step's start, the read reaching in is not counted.
  out = mark({reads, p}, {}, 1, {0, 1}, {1000, 1000, 2000});
  // `reach` starts at 950, now below the lower bound of 1000, so 9 reads become 8 and 3 unpaired
  // become 2.
  EXPECT_EQ(out.metrics[0]["reads"], 8);
  EXPECT_EQ(out.metrics[0]["unpaired"], 2);

  // An empty window counts nothing at all.
  out = mark({}, {});
  // Not even the zero optical count appears, unlike for a library without reads in a filled
  // window.
  EXPECT_TRUE(out.metrics[0].empty());
}

TEST(MarkDup, CountsOpticalDuplicatesOfPairGroups) {
  // Three pairs of one group; two lay side by side on the tile.
  auto named = [](const std::string& name, int q) { return pair(name, 1000, 1200, q, q); };
  // The last two fields of these names are the x and y coordinates. The first two pairs differ by
  // 50 and 80, within the distance of 100 used below; the third is thousands away.
  const std::vector<std::vector<ReadSpec>> reads = {
      named("I:1:FC:1:1101:1000:2000", 30), named("I:1:FC:1:1101:1050:2080", 20),
      named("I:1:FC:1:1101:9000:9000", 10)};
  Outcome out = mark(reads, {}, 1, {0, 1}, {}, 100);
  // Two of the three pairs lose, with two reads each.
  EXPECT_EQ(out.duplicates.size(), 4u);
  // An optical duplicate is counted per pair, not per read.
  EXPECT_EQ(out.metrics[0]["optical_dup"], 1);
  // One group with one optical duplicate adds a single entry of 1.
  EXPECT_EQ(out.histograms[0].counts, (std::vector<uint32_t>{1}));
  EXPECT_TRUE(out.histograms[1].counts.empty());

  // Optical duplicates are not searched without a distance.
  out = mark(reads, {}, 1, {0, 1}, {}, -1);
  EXPECT_EQ(out.metrics[0]["optical_dup"], 0);
  EXPECT_TRUE(out.histograms[0].counts.empty());

  // A group without optical duplicates leaves the histogram alone.
  out = mark({named("I:1:FC:1:1101:1000:2000", 30), named("I:1:FC:1:1101:5000:2000", 20)}, {}, 1, {0, 1}, {},
             100);
  // The lower-scoring pair is still a duplicate; 4000 in x merely keeps it from being an optical
  // one.
  EXPECT_EQ(out.duplicates.size(), 2u);
  EXPECT_EQ(out.metrics[0]["optical_dup"], 0);
  EXPECT_TRUE(out.histograms[0].counts.empty());

  // Reads whose mate record is missing form no group.
  out = mark({{single("I:1:FC:1:1101:1000:2000", kFwdFirst, 1000, 30, 0, 9000),
               single("I:1:FC:1:1101:1010:2010", kFwdFirst, 1000, 30, 0, 9000)}},
             {}, 1, {0, 1}, {}, 100);
  // The names are just 10 apart in both coordinates, so distance alone would have let them count.
  EXPECT_EQ(out.metrics[0]["optical_dup"], 0);
}

TEST(MarkDup, CollectsMateFixesAndLetsUnmappedReadsTakePart) {
  // Declared here and handed to mark(), because the keys of `fixes` point to reads that must still
  // exist when their names are checked.
  ReadSet set;
  MateFixMap fixes;
  // A mapped read with its unmapped mate at its position, the mate-unmapped bit missing; and
  // two unpaired unmapped reads placed at one position.
  Outcome out = mark({{single("u", 0x1 | 0x40, 1000, 30, 0, 1000),
                       single("u", 0x1 | 0x4 | 0x80, 1000, 30, 0, 1000), single("x", 0x4, 3000, 30),
                       single("y", 0x4, 3000, 20)}},
                     {}, 1, {0, 1}, {}, -1, &fixes, &set);
  // With a fix map given, the unmapped x and y compete like fragments, and y loses with quality 20
  // against 30.
  EXPECT_EQ(out.duplicates, Labels{"y"});
  // The unmapped mate already carries the right bits, so one fix is all that is expected.
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_EQ(fixes.begin()->first->name, std::string("u"));
  // 0x49 is the mapped read's 0x1 | 0x40 with the missing mate-unmapped bit 0x8 added.
  EXPECT_EQ(fixes.begin()->second.flag, 0x49u);
  // A pair with an unmapped end has no insert size.
  EXPECT_EQ(fixes.begin()->second.isize, 0);
}

}  // namespace
