// Mate fixing: flags and template lengths recomputed from the mate in the window or from its
// score record, and applied to the output records with their error counts.

#include "algo/demo/matefix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "algo/demo/dupmark.h"
#include "testreads.h"

namespace {

using demotest::FakeMates;
using demotest::ReadSet;
using demotest::ReadSpec;

// Checks mate fixing at three levels: the calculation for one pair or one read, a whole pass over
// a window, and the writing of results into output records. Tables of hand-made reads feed fixPair
// and fixSingle, while the pass runs fixMate over one read list and a fake mate table. Results
// land in a MateFixMap keyed by the read's address, which applyMateFix consults, so the ReadSet
// owning the reads must live as long as the map is used. A read absent from the map is already
// right, not owned by the step, or has no usable mate.
struct Window {
  // A case written with {} gets this range, which covers the reads under test; the ownership cases
  // narrow it.
  int32_t lowerBound = 0, start = 0, end = 10000;
};

// Keeps "no entry" apart from an entry with values, so that a table can expect either.
std::optional<MateFix> fixOf(const MateFixMap& fixes, const Read* r) {
  auto it = fixes.find(r);
  if (it == fixes.end()) return std::nullopt;
  return it->second;
}

// Presence is compared first. A mismatch there returns from this helper only, so the calling test
// goes on to its next expectation. Past that line both sides hold a value or neither does, and the
// early return covers the second case.
void expectFix(const std::optional<MateFix>& got, const std::optional<MateFix>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_EQ(got->flag, want->flag);
  EXPECT_EQ(got->isize, want->isize);
}

TEST(MateFix, PairInTheWindowGetsMateBitsAndTemplateLength) {
  struct Case {
    const char* what;
    // The initialisers follow ReadSpec's field order: name, flag, position, CIGAR, mate contig,
    // mate position, template length.
    ReadSpec a, b;  // a is the earlier read
    Window window;
    std::optional<MateFix> wantA, wantB;
  };
  // The length runs between the 5' ends, both bases included: a forward read at 100 and a reverse
  // one covering 300 to 349 give 349 - 100 + 1 = 250. With the first of pair forward at 300 and
  // the reverse read's last base at 149, the first gets 149 - 300 - 1 = -152 and its mate the
  // opposite. Flags gain 0x20 for a reverse mate and 0x8 for an unmapped one.
  const Case cases[] = {
      {"forward first read, reverse mate 200 bases on",
       {"p", 0x41, 100, "50M", 0, 300}, {"p", 0x91, 300, "50M", 0, 100}, {},
       MateFix{0x61, 250}, MateFix{0x91, -250}},
      {"first of pair decides the sign, whatever the list order",
       {"p", 0x91, 100, "50M", 0, 300}, {"p", 0x41, 300, "50M", 0, 100}, {},
       MateFix{0x91, 152}, MateFix{0x61, -152}},
      {"coinciding 5' ends give length 0",
       {"p", 0x91, 51, "50M", 0, 100, 0}, {"p", 0x61, 100, "50M", 0, 51, 0}, {},
       std::nullopt, std::nullopt},
      {"already right", {"p", 0x61, 100, "50M", 0, 300, 250}, {"p", 0x91, 300, "50M", 0, 100, -250}, {},
       std::nullopt, std::nullopt},
      {"unmapped mate sets 0x8 and length 0",
       {"p", 0x41, 100, "50M", 0, 100, 37}, {"p", 0x85, 100, "50M", 0, 100, 0}, {},
       MateFix{0x49, 0}, std::nullopt},
      {"a read the step does not own gets no entry",
       {"p", 0x41, 100, "50M", 0, 300}, {"p", 0x91, 300, "50M", 0, 100}, {0, 0, 200},
       MateFix{0x61, 250}, std::nullopt},
      {"soft clips do not move the 5' ends",
       {"p", 0x61, 100, "5S45M", 0, 300}, {"p", 0x91, 300, "45M5S", 0, 100}, {},
       MateFix{0x61, 245}, MateFix{0x91, -245}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadSet set;
    const Read* a = set.add(c.a);
    const Read* b = set.add(c.b);
    MateFixMap fixes;
    fixPair(fixes, a, b, c.window.lowerBound, c.window.start, c.window.end);
    expectFix(fixOf(fixes, a), c.wantA);
    expectFix(fixOf(fixes, b), c.wantB);
  }
}

TEST(MateFix, ReadWithFarMateIsFixedFromTheRecord) {
  struct Case {
    const char* what;
    ReadSpec read;
    // For a mapped mate, mateEnd is one past its last base; the low bits of mateWord are its flag.
    int32_t mateEnd, mateWord;
    Window window;
    std::optional<MateFix> want;
  };
  // A reverse mate ending at 11100 has its 5' end at 11099, so the length from 1000 is 11099 -
  // 1000 + 1 = 10100. The unowned read covers 1000 to 1099, before the step's start at 2000.
  const Case cases[] = {
      {"mate on another contig: length 0, bits from the record",
       {"r", 0x41, 1000, "100M", 1, 500, 99}, 600, 0x91, {}, MateFix{0x61, 0}},
      {"unmapped mate", {"r", 0x41, 1000, "100M", 0, 1000}, 1001, 0x85, {}, MateFix{0x49, 0}},
      {"reverse mate far away on the same contig",
       {"r", 0x41, 1000, "100M", 0, 11000}, 11100, 0x91, {}, MateFix{0x61, 10100}},
      {"class bits of the mate word change nothing",
       {"r", 0x41, 1000, "100M", 0, 11000}, 11100, 0x90091, {}, MateFix{0x61, 10100}},
      {"already right", {"r", 0x61, 1000, "100M", 0, 11000, 10100}, 11100, 0x91, {}, std::nullopt},
      {"not owned", {"r", 0x41, 1000, "100M", 0, 11000}, 11100, 0x91, {2000, 2000, 3000}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadSet set;
    const Read* r = set.add(c.read);
    MateFixMap fixes;
    fixSingle(fixes, r, c.mateEnd, c.mateWord, c.window.lowerBound, c.window.start, c.window.end);
    expectFix(fixOf(fixes, r), c.want);
    // Only the read passed in can get an entry, since its mate is known by numbers and has no Read
    // here.
    EXPECT_LE(fixes.size(), 1u);
  }
}

TEST(MateFix, FixmatePassOverAWindow) {
  ReadSet set;
  FakeMates mates;
  LocusStatParams params;
  // This threshold decides where a mate is sought: p's mate, 200 bases away, in the window; f's,
  // 7000 bases away, in the mate table.
  params.pair_start_dist_thr = 600;
  params.clip = 1;
  // A pair in the window whose first read lacks the mate-reverse bit.
  Read* p1 = set.add({"p", 0x41, 1000, "100M", 0, 1200});
  Read* p2 = set.add({"p", 0x91, 1200, "100M", 0, 1000});
  // A far mate known from its record.
  Read* f = set.add({"f", 0x41, 2000, "100M", 0, 9000});
  mates.add("f", 2000, 9100, 9099, 0x91, 3000, 1);
  // A far mate without a record, and a near mate missing from the window: left alone.
  Read* m = set.add({"m", 0x41, 2500, "100M", 0, 20000});
  Read* n = set.add({"n", 0x41, 3000, "100M", 0, 3100});
  mates.add("n", 3000, 3200, 3199, 0x91, 3000, 2);  // not consulted: the mate should be near
  // Secondary reads are never fixed; their primary mate then has no mate in the window.
  Read* s1 = set.add({"s", 0x141, 4000, "100M", 0, 4100});
  Read* s2 = set.add({"s", 0x81, 4100, "100M", 0, 4000});
  // A mapped read whose unmapped mate sits at its position.
  Read* u1 = set.add({"u", 0x41, 5000, "100M", 0, 5000});
  // Flag 0x85 and length 0 already suit a forward mapped mate, so u1 alone needs an entry.
  Read* u2 = set.add({"u", 0x85, 5000, "100M", 0, 5000});

  MateFixMap fixes;
  fixMate(params, nullptr, mates, 0, 0, 10000, set.list, fixes);
  expectFix(fixOf(fixes, p1), MateFix{0x61, 300});
  expectFix(fixOf(fixes, p2), MateFix{0x91, -300});
  expectFix(fixOf(fixes, f), MateFix{0x61, 7100});
  expectFix(fixOf(fixes, u1), MateFix{0x49, 0});
  for (const Read* r : {m, n, s1, s2, u2}) EXPECT_FALSE(fixOf(fixes, r)) << ReadSet::label(r);
  EXPECT_EQ(fixes.size(), 4u);

  // Written out: the unmapped mate counts one "U_errors", the missing reverse bit one
  // "R_errors".
  std::map<std::string, int64_t> counters;
  // One record is reused for every read. writeTo has to come before applyMateFix, which corrects
  // the values just written.
  BamRecord* rec = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
  for (const Read* r : set.list) {
    r->writeTo(rec);
    applyMateFix(fixes, r, rec, counters, false);
  }
  bam_record_free(rec);
  // p1 and f each gain 0x20, and u1 gains 0x8. p2 differs in length only, which is not counted
  // when fixisize is false.
  EXPECT_EQ(counters, (std::map<std::string, int64_t>{{"R_errors", 2}, {"U_errors", 1}}));

  MateFixMap none;
  fixMate(params, nullptr, mates, 0, 0, 10000, std::list<Read*>{}, none);
  EXPECT_TRUE(none.empty());
}

// Entries are put into the map by hand, so the writing step is checked apart from the calculation.
// A counter goes up when its part of the record changes: 0x69 differs from 0x41 by 0x20 and 0x8,
// hence one R_errors and one U_errors.
TEST(MateFix, AppliedToTheOutputRecord) {
  struct Case {
    const char* what;
    std::optional<MateFix> fix;
    bool fixisize;
    uint16_t wantFlag;
    int32_t wantIsize;
    std::map<std::string, int64_t> wantCounters;
  };
  // The read: flag 0x41, template length 77.
  const Case cases[] = {
      {"no entry", std::nullopt, true, 0x41, 77, {}},
      {"mate-unmapped bit", MateFix{0x49, 77}, false, 0x49, 77, {{"U_errors", 1}}},
      {"mate-reverse bit", MateFix{0x61, 77}, false, 0x61, 77, {{"R_errors", 1}}},
      {"both bits", MateFix{0x69, 77}, false, 0x69, 77, {{"R_errors", 1}, {"U_errors", 1}}},
      {"length kept without fixisize", MateFix{0x61, 250}, false, 0x61, 77, {{"R_errors", 1}}},
      {"length fixed with fixisize", MateFix{0x61, 250}, true, 0x61, 250,
       {{"R_errors", 1}, {"isize_errors", 1}}},
      {"length only", MateFix{0x41, -5}, true, 0x41, -5, {{"isize_errors", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadSet set;
    const Read* r = set.add({"r", 0x41, 1000, "100M", 0, 1200, 77});
    MateFixMap fixes;
    if (c.fix) fixes[r] = *c.fix;
    BamRecord* rec = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    r->writeTo(rec);
    std::map<std::string, int64_t> counters;
    applyMateFix(fixes, r, rec, counters, c.fixisize);
    EXPECT_EQ(rec->flag, c.wantFlag);
    EXPECT_EQ(rec->isize, c.wantIsize);
    EXPECT_EQ(counters, c.wantCounters);
    bam_record_free(rec);
  }
}

}  // namespace
