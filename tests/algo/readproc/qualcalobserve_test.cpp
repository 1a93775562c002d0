// How reads become recalibration counts: where events are charged, which bases count, how
// uncertain bases share their errors, and the cells that gain observations and errors.
#include "algo/readproc/qualcalobserve.h"

#include <cstdlib>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/readproc/qualcalcounts.h"
#include "algo/readproc/qualcaltable.h"
#include "readdata/bamrecord.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"

namespace {

// Builds synthetic reads from a fixed-seed random genome and checks what the observer adds to a
// count table. Most tests make a TestRead, alter its buffers or view, and pass read() with the
// mask to countRead; they then look at the return value, the event flags, the fractional errors or
// the cells. Two tests call the spreading and adding steps directly, and the last one feeds whole
// BAM reads through update. Each case uses a fresh table, because cells that stay null are the
// sign of a skipped read.
constexpr int64_t kUnit = 1 << 24;  // one error

// The engine's sequence is fixed by the C++ standard but the distribution's is not, so the letters
// may differ between standard libraries and no test should count on particular ones.
std::string randomBases(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<int> pick(0, 3);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[pick(rng)];
  return s;
}

// Built once and shared by the tests. A test that needs another reference edits a copy, as
// TestRead keeps its own.
const std::string& genome() {
  static const std::string g = [] {
    std::mt19937 rng(12345);
    return randomBases(rng, 3000);
  }();
  return g;
}

// Gives operations in order: "10M2I88M" becomes (M, 10), (I, 2), (M, 88). An operation with no
// number before it would get length 0.
std::vector<std::pair<char, int>> parseCigar(const std::string& text) {
  std::vector<std::pair<char, int>> ops;
  int len = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      len = len * 10 + (c - '0');
    } else {
      ops.emplace_back(c, len);
      len = 0;
    }
  }
  return ops;
}

// A read aligned with `cigar` (M, I, D only) at `pos` of `ref`, its bases copied from the
// reference except inserted ones, with its reference window as counting gets it.
struct TestRead {
  std::string ref;
  std::vector<QualCalSegment> segments;
  std::string bases, ins, del;
  std::vector<uint8_t> quals;
  std::vector<uint8_t> mask;
  QualCalRead view;

  TestRead(const std::string& cigar, int64_t pos, const std::string& reference = genome()) : ref(reference) {
    std::mt19937 rng(static_cast<unsigned>(pos));
    int64_t g = pos;
    for (const auto& [op, len] : parseCigar(cigar)) {
      if (op == 'M') {
        segments.push_back({kQualCalSegM, len});
        bases += ref.substr(static_cast<size_t>(g), static_cast<size_t>(len));
        g += len;
      } else if (op == 'I') {
        segments.push_back({kQualCalSegI, len});
        bases += randomBases(rng, static_cast<size_t>(len));
      } else {
        segments.push_back({kQualCalSegD, len});
        g += len;
      }
    }
    quals.assign(bases.size(), 30);
    // These qualities are used as raw character values with no offset taken off, so 'N' stands for
    // slot 78 of the quality table.
    ins.assign(bases.size(), 'N');
    del.assign(bases.size(), 'N');
    mask.assign(bases.size(), 0);
    const int64_t head = segments.front().kind == kQualCalSegI ? segments.front().length : 0;
    const int64_t tail = segments.back().kind == kQualCalSegI ? segments.back().length : 0;
    // The window has three spare bases on each side, plus the length of an insertion at that end,
    // cut to the reference. For 100M at 1000 it runs from 997 to 1103, which is 106 bases.
    const int64_t windowStart = std::max<int64_t>(0, pos - 3 - head);
    const int64_t windowEnd = std::min<int64_t>(g + 3 + tail, static_cast<int64_t>(ref.size()));
    view.windowLength = windowEnd - windowStart;
    view.alignedStart = pos;
    view.alignedEnd = g;
    view.contigLength = static_cast<uint32_t>(ref.size());
    view.usedLength = static_cast<int>(bases.size());
    view.readGroup = 0;
    view.platform = 0;
    // Kept as an offset, not a pointer, so that read() can find the window again wherever the
    // string's buffer lies.
    windowStart_ = windowStart;
  }

  // Points the view at the current buffers.
  const QualCalRead& read() {
    view.ref = ref.data() + windowStart_;
    view.segments = segments.data();
    view.segmentCount = static_cast<int>(segments.size());
    view.bases = bases.data();
    view.quals = quals.data();
    view.insertionQuals = ins.data();
    view.deletionQuals = del.data();
    return view;
  }

  // The new base differs from the old one and is never N, which matters because an N in the read
  // is not counted as a mismatch.
  void mismatchAt(int i) { bases[static_cast<size_t>(i)] = bases[static_cast<size_t>(i)] == 'A' ? 'C' : 'A'; }

 private:
  int64_t windowStart_ = 0;
};

// Collects the stored-order positions flagged by the latest countRead; n must not exceed that
// read's length.
std::vector<int> setFlags(const QualCalObserver& o, int event, int n) {
  std::vector<int> at;
  for (int i = 0; i < n; ++i) {
    if (o.eventFlags(event)[i]) at.push_back(i);
  }
  return at;
}

// Looks at read group 0 only, and needs its cells allocated, so check first that the read was
// counted.
const QualCalCell& total(const QualCalCounts& c, int event) {
  return c.cells(0)[c.totalCell(event)];
}

// Can be lower than the read-group total, because a base whose quality is above the table reaches
// the total but no quality cell.
int64_t qualityObservations(const QualCalCounts& c, int event) {
  int64_t n = 0;
  for (int q = 0; q < QualCalCounts::kQualitySlots; ++q) n += c.cells(0)[c.qualityCell(event, q)].observations;
  return n;
}

}  // namespace

// A mismatch is charged to its own base and an indel to the base sequenced just before it. In
// 10M2I88M the inserted bases are 10 and 11, so a forward read flags 9, while a reverse read,
// sequenced from the other end, flags 12. Inserted bases are not mismatches themselves, which is
// why m stays empty in those cases.
TEST(QualCalObserve, EventsAreChargedToTheBaseBeforeThemInSequencingOrder) {
  struct Case {
    const char* what;
    std::string cigar;
    bool reverse;
    int mismatch;     // read base to change, -1 for none
    int refN;         // aligned base whose reference letter becomes N, -1 for none
    std::vector<int> m, i, d;
  };
  const Case cases[] = {
      {"insertion after the 10th base, forward", "10M2I88M", false, -1, -1, {}, {9}, {}},
      {"insertion after the 10th base, reverse", "10M2I88M", true, -1, -1, {}, {12}, {}},
      {"deletion between bases 19 and 20, forward", "20M3D80M", false, -1, -1, {}, {}, {19}},
      {"deletion between bases 19 and 20, reverse", "20M3D80M", true, -1, -1, {}, {}, {20}},
      {"mismatch", "100M", true, 30, -1, {30}, {}, {}},
      {"reference N", "100M", false, -1, 40, {40}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QualCalCounts counts(1);
    QualCalObserver observer(&counts);
    TestRead r(c.cigar, 1000);
    // Done after the read has copied its bases, so the read keeps its real letter opposite the N
    // and the position counts as a mismatch.
    if (c.refN >= 0) r.ref[static_cast<size_t>(1000 + c.refN)] = 'N';
    r.view.reverse = c.reverse;
    if (c.mismatch >= 0) r.mismatchAt(c.mismatch);
    ASSERT_EQ(observer.countRead(r.read(), r.mask.data()), 1);
    EXPECT_EQ(setFlags(observer, kQualCalM, 100), c.m);
    EXPECT_EQ(setFlags(observer, kQualCalI, 100), c.i);
    EXPECT_EQ(setFlags(observer, kQualCalD, 100), c.d);
  }
}

TEST(QualCalObserve, ReadWithoutEventsAddsObservationsOnly) {
  QualCalCounts counts(1);
  QualCalObserver observer(&counts);
  TestRead r("100M", 1000);
  ASSERT_EQ(observer.countRead(r.read(), r.mask.data()), 1);
  for (int e = 0; e < kQualCalEvents; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(total(counts, e).observations, 100);
    EXPECT_EQ(total(counts, e).errors, 0);
  }
  const QualCalCell* cells = counts.cells(0);
  EXPECT_EQ(cells[counts.qualityCell(kQualCalM, 30)].observations, 100);
  EXPECT_EQ(cells[counts.qualityCell(kQualCalI, 'N')].observations, 100);
  EXPECT_EQ(cells[counts.qualityCell(kQualCalD, 'N')].observations, 100);
  // Every counted base lands in one context cell and one cycle cell of its quality: the first
  // cycle of a forward read is cycle 1, and its I and D cycles start after four bases.
  int64_t contexts = 0;
  // The bound is inclusive because the key equal to contextKeys() is the slot for bases without a
  // context. Only the first base falls there, as asserted below.
  for (int k = 0; k <= counts.contextKeys(kQualCalM); ++k) contexts += cells[counts.contextCell(kQualCalM, 30, k)].observations;
  EXPECT_EQ(contexts, 100);
  EXPECT_EQ(cells[counts.contextCell(kQualCalM, 30, counts.contextKeys(kQualCalM))].observations, 1);
  EXPECT_EQ(cells[counts.cycleCell(kQualCalM, 30, 1 - counts.lowestCycle())].observations, 1);
  EXPECT_EQ(cells[counts.cycleCell(kQualCalI, 'N', counts.cycleKeys() - 1)].observations, 8);
}

// Reads with an event need the alignment model, which wants three reference bases past the read's
// end: 1100 + 3 fits a contig of 1103 but not one of 1102. Reads without events have certain
// errors of zero and skip the model, so neither this limit nor the flag keeps them out.
TEST(QualCalObserve, ReadsTheModelCannotAlignCountOnlyWithoutEvents) {
  struct Case {
    const char* what;
    uint32_t contigLength;  // the read ends at 1100
    bool flagged;
    bool event;
    bool counted;
  };
  const Case cases[] = {
      {"end + 3 past the contig end, with an event", 1102, false, true, false},
      {"end + 3 past the contig end, without events", 1102, false, false, true},
      {"end + 3 at the contig end, with an event", 1103, false, true, true},
      {"duplicate with an event", 3000, true, true, false},
      {"duplicate without events", 3000, true, false, true},
      // Bases past the contig's end have no reference, which no base matches: events.
      {"runs 10 bases past the contig end", 1090, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QualCalCounts counts(1);
    QualCalObserver observer(&counts);
    TestRead r("100M", 1000);
    // Only the stated length changes; the window still holds real bases. With 1090 the last ten
    // bases are treated as having no reference, and the events this makes lead to the limit check.
    r.view.contigLength = c.contigLength;
    r.view.flagged = c.flagged;
    if (c.event) r.mismatchAt(50);
    EXPECT_EQ(observer.countRead(r.read(), r.mask.data()), c.counted ? 1 : 0);
    // Cells must be allocated only once a read is accepted, otherwise a skipped read would leave
    // an empty read group behind.
    EXPECT_EQ(counts.cells(0) != nullptr, c.counted);
  }
}

// A skipped read is no failure: the call returns 0, touches no cells and prints the warning, whose
// text is compared exactly.
TEST(QualCalObserve, OneAlignedBaseWithAnEventIsSkippedWithAWarning) {
  QualCalCounts counts(1);
  QualCalObserver observer(&counts);
  TestRead r("1M", 1000);
  r.mismatchAt(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(observer.countRead(r.read(), r.mask.data()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: query length is 1. Skip this read\n");
  EXPECT_EQ(counts.cells(0), nullptr);
}

TEST(QualCalObserve, BasesThatDoNotCount) {
  struct Case {
    const char* what;
    void (*change)(TestRead&);
    int64_t m, i, d;            // read-group observations per event
    // Kept apart from d because the two differ for a quality above the table: 100 bases in the
    // total, 99 in the quality cells.
    int64_t dQualityCells;      // D observations in quality cells
    bool counted;
  };
  const Case cases[] = {
      {"quality 5", [](TestRead& r) { r.quals[10] = 5; }, 99, 99, 99, 99, true},
      {"quality 6 counts", [](TestRead& r) { r.quals[10] = 6; }, 100, 100, 100, 100, true},
      {"base N", [](TestRead& r) { r.bases[10] = 'N'; }, 99, 99, 99, 99, true},
      {"known site", [](TestRead& r) { r.mask[10] = 1; }, 99, 99, 99, 99, true},
      {"deletion quality above the table", [](TestRead& r) { r.del[10] = 'd'; }, 100, 100, 100,
       99, true},
      {"unsupported platform", [](TestRead& r) { r.view.platform = -1; }, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QualCalCounts counts(1);
    QualCalObserver observer(&counts);
    TestRead r("100M", 1000);
    c.change(r);
    EXPECT_EQ(observer.countRead(r.read(), r.mask.data()), c.counted ? 1 : 0);
    if (!c.counted) {
      EXPECT_EQ(counts.cells(0), nullptr);
      continue;
    }
    EXPECT_EQ(total(counts, kQualCalM).observations, c.m);
    EXPECT_EQ(total(counts, kQualCalI).observations, c.i);
    EXPECT_EQ(total(counts, kQualCalD).observations, c.d);
    EXPECT_EQ(qualityObservations(counts, kQualCalD), c.dQualityCells);
    // A read base N is never a mismatch either.
    EXPECT_EQ(total(counts, kQualCalM).errors, 0);
  }
}

// An isolated mismatch is not shared with its neighbours, so its cells gain exactly one unit, 1 <<
// 24, and the indel events gain nothing.
TEST(QualCalObserve, CertainMismatchCountsOneWholeError) {
  QualCalCounts counts(1);
  QualCalObserver observer(&counts);
  TestRead r("100M", 1000);
  r.mismatchAt(50);
  ASSERT_EQ(observer.countRead(r.read(), r.mask.data()), 1);
  const QualCalCell* cells = counts.cells(0);
  EXPECT_EQ(total(counts, kQualCalM).errors, kUnit);
  EXPECT_EQ(cells[counts.qualityCell(kQualCalM, 30)].errors, kUnit);
  EXPECT_EQ(total(counts, kQualCalI).errors, 0);
  EXPECT_EQ(total(counts, kQualCalD).errors, 0);
}

// An insertion into a run of A's could sit after any A of the run: the model cannot place the
// run's bases, so the insertion's one error is shared by the run and its neighbours.
TEST(QualCalObserve, InsertionInARunIsSpreadOverTheRun) {
  std::string ref = genome();
  const size_t runStart = 1030;
  // The replacement has the same length as what it covers, so later positions do not shift. The C
  // and G on either side make the run exactly eight A's long, at 1030 to 1037.
  ref.replace(runStart, 8, "AAAAAAAA");
  ref[runStart - 1] = 'C';
  ref[runStart + 8] = 'G';
  QualCalCounts counts(1);
  QualCalObserver observer(&counts);
  TestRead r("38M1I30M", 1000, ref);
  // The constructor gave the inserted base a random letter; it must be A to be indistinguishable
  // from the run, which holds read bases 30 to 37.
  r.bases[38] = 'A';
  ASSERT_EQ(observer.countRead(r.read(), r.mask.data()), 1);
  const double* errors = observer.fractionalErrors(kQualCalI);
  std::vector<int> shared;
  double sum = 0;
  for (int i = 0; i < r.view.usedLength; ++i) {
    sum += errors[i];
    if (errors[i] > 0) shared.push_back(i);
  }
  ASSERT_GE(shared.size(), 3u);
  // Holds only if the sharing bases are consecutive, with no gap between the first and the last.
  EXPECT_EQ(shared.back() - shared.front() + 1, static_cast<int>(shared.size()));
  for (int i : shared) EXPECT_DOUBLE_EQ(errors[i], 1.0 / static_cast<double>(shared.size()));
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_LE(shared.front(), 30);  // reaches back into the run
  // The total has to be whole although the shares are fractions. If nine bases shared the error,
  // each share would round to 1864135 units and nine of them would give 16777215, one short;
  // summing before rounding gives the full unit.
  EXPECT_EQ(total(counts, kQualCalI).errors, kUnit);
  EXPECT_EQ(total(counts, kQualCalM).errors, 0);
}

// The errors of a block are the flags inside it divided by its length, written to each of its
// bases. The block reaches from one base before start, if there is one, through last. For start 5
// and last 9 that is bases 4 to 9, so one flag gives 1/6 each and the shares still add up to the
// one error.
TEST(QualCalObserve, BlockErrorsAreTheMeanOverTheBlockAndItsNeighbours) {
  struct Case {
    const char* what;
    int last, start;
    std::vector<int> m, i;  // flag positions
    std::vector<double> expectM, expectI;  // errors of bases 0..9 (-1: left alone)
  };
  const double s = 1.0 / 6, t = 1.0 / 3;
  // A block without flags of an event gets 0, not -1: the step overwrites the bases of the block
  // for each event, not just the one that happened. In the second case there is no base before 0,
  // so three bases share two insertion flags and get 2/3 each.
  const Case cases[] = {
      {"run [5, 8] closed by 9, mismatch at 7", 9, 5, {7}, {}, {-1, -1, -1, -1, s, s, s, s, s, s},
       {-1, -1, -1, -1, 0, 0, 0, 0, 0, 0}},
      {"run from the first base", 2, 0, {0}, {1, 2}, {t, t, t, -1, -1, -1, -1, -1, -1, -1},
       {2 * t, 2 * t, 2 * t, -1, -1, -1, -1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> fm(10, 0), fi(10, 0), fd(10, 0);
    for (int p : c.m) fm[static_cast<size_t>(p)] = 1;
    for (int p : c.i) fi[static_cast<size_t>(p)] = 1;
    std::vector<double> em(10, -1), ei(10, -1), ed(10, -1);
    const int32_t* flags[3] = {fm.data(), fi.data(), fd.data()};
    double* errors[3] = {em.data(), ei.data(), ed.data()};
    spreadBlockErrors(c.last, c.start, flags, errors);
    for (size_t k = 0; k < 10; ++k) {
      EXPECT_DOUBLE_EQ(em[k], c.expectM[k]) << k;
      EXPECT_DOUBLE_EQ(ei[k], c.expectI[k]) << k;
    }
  }
}

TEST(QualCalObserve, ErrorsAreRoundedPerCellAndSummedBeforeRoundingPerReadGroup) {
  // The tables are flat, one row per quality, and a cell is found at quality * stride + key. Small
  // strides suffice here because the keys stay below them.
  const int contextStride = 5, cycleStride = 4;
  std::vector<QualCalCell> quality(94), context(94 * contextStride), cycle(94 * cycleStride);
  const uint8_t eventQuals[] = {10, 10, 94, 10};
  const uint8_t mask[] = {0, 0, 0, 1};
  const int32_t contextKeys[] = {1, 2, 3, 0}, cycleKeys[] = {0, 1, 2, 3};
  // Dividing by a power of two is exact, so multiplying back gives true ties: 2.5 units round to 2
  // and 3.5 to 4. The last error belongs to the masked base and must not appear anywhere.
  const double errors[] = {2.5 / kUnit, 3.5 / kUnit, 0.25, 1.0};
  for (bool withErrors : {true, false}) {
    SCOPED_TRACE(withErrors);
    QualCalCell group;
    // These tables outlive the iteration and must be cleared, or the second pass would add to the
    // counts of the first; group is new each time.
    std::fill(quality.begin(), quality.end(), QualCalCell{});
    std::fill(context.begin(), context.end(), QualCalCell{});
    std::fill(cycle.begin(), cycle.end(), QualCalCell{});
    // Null errors mean a read without events: observations are added and the error fields stay as
    // they are.
    QualCalObserver::addObservations(eventQuals, 4, mask, &group, quality.data(), context.data(),
                                     cycle.data(), cycleStride, contextStride, cycleKeys,
                                     contextKeys, withErrors ? errors : nullptr, 93);
    // Quality 94 is above the table: the read-group cell only. The masked base counts nowhere.
    EXPECT_EQ(group.observations, 3);
    // 2.5 + 3.5 units plus a quarter of an error, the last from the base with quality 94, which
    // counts in this cell although it has no row in the tables.
    EXPECT_EQ(group.errors, withErrors ? 6 + kUnit / 4 : 0);
    EXPECT_EQ(quality[10].observations, 2);
    EXPECT_EQ(quality[10].errors, withErrors ? 2 + 4 : 0);  // ties to even
    EXPECT_EQ(context[10 * contextStride + 1].errors, withErrors ? 2 : 0);
    EXPECT_EQ(context[10 * contextStride + 2].errors, withErrors ? 4 : 0);
    EXPECT_EQ(cycle[10 * cycleStride + 0].observations, 1);
    EXPECT_EQ(cycle[10 * cycleStride + 1].observations, 1);
    EXPECT_EQ(cycle[10 * cycleStride + 3].observations, 0);
  }
}

// 501 bases exceed the cycle limit of 500. This is an exception and not a skipped read with result
// 0, so the caller has to handle it.
TEST(QualCalObserve, LongReadEndsTheRun) {
  QualCalCounts counts(1);
  QualCalObserver observer(&counts);
  TestRead r("501M", 1000);
  EXPECT_THROW(observer.countRead(r.read(), r.mask.data()), std::invalid_argument);
}

namespace {

// Reads of one step as the read cache holds them: BAMReads with their read groups.
class StepReads {
 public:
  StepReads() {
    for (int i = 0; i < 2; ++i) {
      groups_[i].index = i;
    }
  }

  void add(const std::string& cigarText, int32_t pos, int group, uint16_t flag = 0,
           int32_t mpos = -1, int32_t isize = 0, int32_t seqLen = -1) {
    static const std::string kOps = "MIDNSHP=XB";
    std::vector<uint32_t> cigar;
    std::string bases;
    std::mt19937 rng(static_cast<unsigned>(pos));
    int64_t g = pos;
    for (const auto& [op, len] : parseCigar(cigarText)) {
      // BAM packs an operation as length << 4 with its index in kOps in the low four bits: 90M is
      // 1440 and 5S is 5 * 16 + 4 = 84.
      cigar.push_back(static_cast<uint32_t>(len) << 4 | static_cast<uint32_t>(kOps.find(op)));
      if (op == 'M') {
        bases += genome().substr(static_cast<size_t>(g), static_cast<size_t>(len));
        g += len;
      } else if (op == 'D') {
        g += len;
      } else if (op == 'I' || op == 'S') {
        bases += randomBases(rng, static_cast<size_t>(len));
      }
    }
    if (seqLen >= 0) bases.resize(static_cast<size_t>(seqLen));
    const std::vector<uint8_t> quals(bases.size(), 30);
    BamRecord* r = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    EXPECT_EQ(bam_record_build(r, "r", 1, flag, 0, pos, static_cast<uint32_t>(g), 60,
                               static_cast<uint16_t>(cigar.size()), cigar.data(), 0, mpos, isize,
                               static_cast<int32_t>(bases.size()), bases.data(), quals.data(), 0,
                               nullptr),
              0);
    owned_.push_back(std::make_unique<BAMRead>(r, group >= 0 ? &groups_[group] : nullptr, false));
    bam_record_free(r);
    list.push_back(owned_.back().get());
  }

  // Plain pointers to the reads in owned_, so the list is usable only while this object lives.
  std::list<Read*> list;

 private:
  ReadGroupInfo groups_[2];
  std::vector<std::unique_ptr<BAMRead>> owned_;
};

}  // namespace

TEST(QualCalObserve, StepCountsTheReadsOfKnownReadGroupsBetweenTheirClips) {
  struct Case {
    const char* what;
    void (*fill)(StepReads&);
    std::vector<int32_t> sites;  // absolute positions, pairs
    // A value of -1 means that no cells may be allocated for the read group at all.
    int64_t observations;        // M read-group observations
  };
  // Site pairs are half-open, so {1010, 1012} removes two bases. In 50M5D50M a site from 1052
  // starts inside the deletion and also takes the base before it: that one plus 1055 to 1059 makes
  // six, leaving 94. Under soft clips only aligned bases are hit: 1000, 1001 and 1089, leaving 87.
  // The forward adaptor case keeps 1000 + 60 = 1060 itself, hence 61 bases.
  const Case cases[] = {
      {"soft clips do not count", [](StepReads& s) { s.add("5S90M5S", 1000, 0); }, {}, 90},
      {"read without a read group", [](StepReads& s) { s.add("100M", 1000, -1); }, {}, -1},
      {"read group without a platform", [](StepReads& s) { s.add("100M", 1000, 1); }, {}, -1},
      {"known site", [](StepReads& s) { s.add("100M", 1000, 0); }, {1010, 1012}, 98},
      {"known site starting inside a deletion", [](StepReads& s) { s.add("50M5D50M", 1000, 0); },
       {1052, 1060}, 94},
      {"known site after a leading deletion", [](StepReads& s) { s.add("2D98M", 1000, 0); },
       {1099, 1105}, 97},
      {"known site under a soft clip", [](StepReads& s) { s.add("5S90M5S", 1000, 0); },
       {995, 1002, 1089, 1095}, 87},
      {"reverse read: bases before its mate's start are adaptor",
       [](StepReads& s) { s.add("100M", 1000, 0, 0x1 | 0x10, 1010, -100); }, {}, 90},
      {"forward read: bases past the template are adaptor",
       [](StepReads& s) { s.add("100M", 1000, 0, 0x1 | 0x20, 1000, 60); }, {}, 61},
      {"CIGAR longer than the read", [](StepReads& s) { s.add("100M", 1000, 0, 0, -1, 0, 50); },
       {}, -1},
      {"two reads", [](StepReads& s) {
         s.add("100M", 1000, 0);
         s.add("30M", 1050, 0);
       }, {}, 130},
  };
  // The second read group has -1 as its platform, so its reads are skipped and its cells stay null
  // in every case.
  const std::vector<QualCalReadGroup> table = {{-1, 0, 0}, {-1, 1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QualCalCounts counts(2);
    QualCalObserver observer(&counts);
    StepReads reads;
    c.fill(reads);
    // Starts above the position of each test read, so the first read replaces it.
    int64_t lo = 1 << 30;
    int maxSegments = 0;
    for (Read* r : reads.list) {
      lo = std::min<int64_t>(lo, r->pos);
      maxSegments = std::max(maxSegments, QualCalSegments::maxSegments(*r));
    }
    std::vector<int32_t> sites;
    // The observer takes sites relative to the step's start, here the leftmost read: with lo at
    // 1000 the pair 1010, 1012 is passed as 10, 12.
    for (int32_t s : c.sites) sites.push_back(static_cast<int32_t>(s - lo));
    // The result is 1 whether the reads are skipped or two of them are counted, so it is not a
    // number of reads; the cells tell what was counted.
    EXPECT_EQ(observer.update(lo, lo, genome().data(), sites.data(),
                              static_cast<int>(sites.size() / 2), reads.list, maxSegments,
                              static_cast<uint32_t>(genome().size()), table),
              1);
    EXPECT_EQ(counts.cells(1), nullptr);
    if (c.observations < 0) {
      EXPECT_EQ(counts.cells(0), nullptr);
      continue;
    }
    ASSERT_NE(counts.cells(0), nullptr);
    EXPECT_EQ(total(counts, kQualCalM).observations, c.observations);
    // The aligned bases were copied from the genome, so no case has a mismatch, not even the ones
    // with deletions.
    EXPECT_EQ(total(counts, kQualCalM).errors, 0);
  }
}
