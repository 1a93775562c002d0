/*
 * Checks blocks of consecutive positions in three forms: as #FGQB text lines, as single reference
 * records, and joined with a neighbour. A block covers the 0-based range from start up to but not
 * including end, with a base, depth and GQ for each position held as runs, and one list of minimum
 * PLs for the whole block. Lines are written to a file, compared as text and read back, so writer
 * and reader must agree exactly. Text shows the start counted from 1.
 */
#include "readdata/gqblock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "readdata/iohandle.h"
#include "readdata/vcfrecord.h"
#include "testutil.h"

namespace {

// Flushes first so that a failed write is noticed, then closes the handle before the file is read
// back. Exceptions from body pass through, which the tests of refused writes rely on.
std::string writeToFile(const std::string& path, const std::function<void(IOHandle*)>& body) {
  std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), "w"));
  body(out.get());
  EXPECT_EQ(out->flush(), 0);
  out.reset();
  return testutil::readFile(path);
}

GQBlock exampleBlock() {
  GQBlock b;
  b.bandLow = 20;
  b.bandHigh = 30;
  b.start = 99;
  b.end = 103;
  b.refBases = {'A', 'A', 'A', 'C'};
  b.depths = {10, 10, 12, 12};
  b.gqs = {25, 25, 25, 28};
  b.minPL = {0, 30, 300};
  return b;
}

void expectSame(const GQBlock& a, const GQBlock& b) {
  EXPECT_EQ(a.bandLow, b.bandLow);
  EXPECT_EQ(a.bandHigh, b.bandHigh);
  EXPECT_EQ(a.start, b.start);
  EXPECT_EQ(a.end, b.end);
  EXPECT_EQ(a.refBases, b.refBases);
  EXPECT_EQ(a.depths, b.depths);
  EXPECT_EQ(a.gqs, b.gqs);
  EXPECT_EQ(a.minPL, b.minPL);
}

std::string recordLine(GQBlock b);

TEST(GQBlockLine, WritesAndReadsBackBlocks) {
  testutil::TempDir dir;
  GQBlock empty;
  // A block without positions still has a place: start and end are both 500, shown as 501, and its
  // list fields are written empty with their TABs.
  empty.resetAt(500);
  struct Case {
    GQBlock block;
    std::string line;
  } cases[] = {
      {exampleBlock(), "#FGQB\t4\t20\t30\tchr1\t100\tA2C\t10x2+12x2\t25x3+28\t0,30,300\n"},
      {empty, "#FGQB\t0\t-1\t-1\tchr1\t501\t\t\t\t\n"},
  };
  for (Case& c : cases) {
    std::string path = dir.file("line");
    std::string text = writeToFile(path, [&](IOHandle* out) { EXPECT_TRUE(writeFgqbLine(c.block, out, "chr1")); });
    EXPECT_EQ(text, c.line);
    std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
    GQBlock back;
    char contig[1024];
    ASSERT_TRUE(readFgqbLine(back, in.get(), contig, sizeof contig));
    EXPECT_STREQ(contig, "chr1");
    expectSame(back, c.block);
  }
  std::string path = dir.file("runs");
  // The closing TAB belongs to the list, so even an empty one writes it. A value that occurs once
  // has no count, as the 5 in the next check shows.
  EXPECT_EQ(writeToFile(path, [](IOHandle* out) { EXPECT_TRUE(writeRunLengths(out, {})); }), "\t");
  EXPECT_EQ(writeToFile(path, [](IOHandle* out) { EXPECT_TRUE(writeRunLengths(out, {-1, -1, 5})); }), "-1x2+5\t");
}

TEST(GQBlockLine, ContigLongBlocksTravelAsRuns) {
  // Two billion positions of one value and a short tail: read back, joined and shown as a
  // record without holding a value per position.
  testutil::TempDir dir;
  // The two notations count differently: N1999999999 is one N and 1999999999 more, while
  // 0x2000000000 is the value 0 that many times in all. Both come to 2000000000 positions, and the
  // three that follow make 2000000003.
  const std::string line = "#FGQB\t2000000003\t0\t1\tchr1\t1\tN1999999999A2\t0x2000000000+4x3\t0x2000000003\t0,0,0\n";
  std::string path = dir.file("long");
  writeToFile(path, [&](IOHandle* out) { out->write(line.data(), line.size()); });
  std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
  GQBlock b;
  char contig[64];
  ASSERT_TRUE(readFgqbLine(b, in.get(), contig, sizeof contig));
  EXPECT_EQ(b.end - b.start, 2000000003u);
  EXPECT_EQ(writeToFile(dir.file("again"), [&](IOHandle* out) { EXPECT_TRUE(writeFgqbLine(b, out, "chr1")); }), line);

  GQBlock tail;
  // The tail has 1010 positions, of which the first 1003 overlap the long block. The long block's
  // values win there, so only 7 new positions remain, written as C6 and 9x7.
  tail.resetAt(1999999000u);
  tail.end = 2000000010u;
  tail.bandLow = 0;
  tail.bandHigh = 1;
  tail.refBases.append('C', 1010);
  tail.depths.append(9, 1010);
  tail.gqs.append(0, 1010);
  tail.minPL = {0, 0, 0};
  ASSERT_TRUE(mergeGQBlock(b, tail));
  EXPECT_EQ(tail.start, 0u);
  EXPECT_EQ(tail.end, 2000000010u);
  EXPECT_EQ(writeToFile(dir.file("joined"), [&](IOHandle* out) { EXPECT_TRUE(writeFgqbLine(tail, out, "chr1")); }),
            "#FGQB\t2000000010\t0\t1\tchr1\t1\tN1999999999A2C6\t0x2000000000+4x3+9x7\t0x2000000010\t0,0,0\n");
  EXPECT_EQ(recordLine(tail), "chr1\t1\t.\tN\t<NON_REF>\t.\t.\tEND=2000000010\tGT:DP:GQ:MIN_DP:PL\t0/0:0:0:0:0,0,0\n");
  // Leaves 11 positions, the last N, three A and seven C, which truncate then cuts to a length of
  // 5.
  tail.dropLeading(1999999999u);
  tail.truncate(5);
  EXPECT_EQ(tail.refBases, (RunLengthList{'N', 'A', 'A', 'A', 'C'}));
  EXPECT_EQ(tail.depths, (RunLengthList{0, 4, 4, 4, 9}));
}

TEST(GQBlockLine, BasesNotKeptAreListedFromTheReferenceAsIfKept) {
  // A reference whose bases vary, with a run of G across the first 64 kb piece's edge.
  std::string ref(200000, 'A');
  // A fixed seed with wrapping 32-bit arithmetic gives the same reference on every run. The
  // repeated T in the letter table makes short runs likely, so run counting is exercised too.
  uint32_t x = 12345;
  for (char& c : ref) {
    x = x * 1103515245u + 12345u;
    c = "ACGTTTAN"[(x >> 16) & 7];
  }
  // The run covers position 65536 and also 65546, so it crosses the edge whether pieces are
  // counted from zero or from the first case's start at 10.
  for (uint32_t p = 65500; p < 65600; ++p) ref[p] = 'G';
  size_t largestFetch = 0;
  // Stands in for a reference reader: it fills exactly end - start characters without a terminator
  // and notes the largest request.
  const GQBlockBaseFetcher fetch = [&](uint32_t start, uint32_t end, char* bases) {
    largestFetch = std::max<size_t>(largestFetch, end - start);
    ref.copy(bases, end - start, start);
  };
  // Blocks over [start, end) keeping the bases of the positions in `kept`.
  struct Case {
    uint32_t start, end;
    std::vector<std::pair<uint32_t, uint32_t>> kept;
  } cases[] = {
      {10, 199990, {{10, 11}}},                   // a stretch without reads: its first base
      {65000, 66000, {{65000, 65550}}},           // kept bases end inside a run of G
      {100, 300, {{100, 101}, {150, 160}}},       // kept bases amid bases not kept
      {500, 600, {}},                             // a join cut the first base off
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    GQBlock full, partial;
    for (GQBlock* b : {&full, &partial}) {
      b->resetAt(c.start);
      b->end = c.end;
      b->bandLow = 0;
      b->bandHigh = 1;
      b->depths.append(0, c.end - c.start);
      b->gqs.append(0, c.end - c.start);
      b->minPL = {0, 0, 0};
    }
    // k moves along the kept ranges as p rises, so they must be sorted and apart. In the third
    // case p = 120 has passed {100, 101}, and since 120 is below 150 its base is marked as not
    // kept.
    size_t k = 0;
    for (uint32_t p = c.start; p < c.end; ++p) {
      while (k < c.kept.size() && c.kept[k].second <= p) ++k;
      const bool kept = k < c.kept.size() && c.kept[k].first <= p;
      full.refBases.push_back(ref[p]);
      partial.refBases.push_back(kept ? ref[p] : GQBlock::kBaseNotKept);
    }
    const std::string want =
        writeToFile(dir.file("full"), [&](IOHandle* out) { EXPECT_TRUE(writeFgqbLine(full, out, "chr1")); });
    std::string path = dir.file("partial");
    largestFetch = 0;
    EXPECT_EQ(writeToFile(path, [&](IOHandle* out) { EXPECT_TRUE(writeFgqbLine(partial, out, "chr1", &fetch)); }),
              want)
        << c.start;
    // The first case lacks 199979 bases, so it takes at least four fetches; the limit keeps memory
    // bounded however long the block is.
    EXPECT_LE(largestFetch, 65536u);
    std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
    GQBlock back;
    char contig[64];
    ASSERT_TRUE(readFgqbLine(back, in.get(), contig, sizeof contig));
    expectSame(back, full);

    // Without a fetcher the missing bases cannot be listed, so the writer throws instead of
    // writing the marker.
    EXPECT_THROW(writeToFile(path, [&](IOHandle* out) { writeFgqbLine(partial, out, "chr1"); }), std::logic_error);
    EXPECT_EQ(partial.firstBaseKept(), !c.kept.empty());
    // A record shows only the block's first base, as its REF, so supplying that one base is enough
    // even when the others are not kept.
    if (!partial.firstBaseKept()) {
      EXPECT_THROW(VariantContext(partial, "chr1", "s"), std::logic_error);
      partial.keepFirstBase(ref[c.start]);
    }
    EXPECT_EQ(recordLine(partial), recordLine(full));
  }
}

TEST(GQBlockLine, RefusesMalformedLinesAndPassesOverOthers) {
  testutil::TempDir dir;
  const std::string longName(1023, 'c');
  // Each line is the accepted line of exampleBlock with one change, so nothing else can cause the
  // refusal. A9C, for example, stands for 11 bases where the block has 4 positions.
  const char* bad[] = {
      "#FGQB\t4\t20\t30\tchr1\t100\tA2C\t10x2+12x3\t25x3+28\t0,30,300\n",   // depths one too many
      "#FGQB\t4\t20\t30\tchr1\t100\tA2C\t10x2+12\t25x3+28\t0,30,300\n",     // depths one short
      "#FGQB\t4\t20\t30\tchr1\t100\tA9C\t10x2+12x2\t25x3+28\t0,30,300\n",   // reference runs overflow
      "#FGQB\t4\t20\t30\tchr1\t100\tA2C\t10x2+12x2\t25x3+28\t0,30,300",     // PL not ended
      "#FGQB\t4\t20 30\tchr1\t100\tA2C\t10x2+12x2\t25x3+28\t0,30,300\n",    // field without TAB
      "#FGQB\t4\t20\t30\tchr1\t100\tA2C\t10x2+12x2\t25x3+28\t0;30,300\n",   // PL separator
  };
  for (const char* line : bad) {
    std::string path = dir.file("bad");
    writeToFile(path, [&](IOHandle* out) { out->write(line, strlen(line)); });
    std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
    GQBlock b;
    char contig[1024];
    EXPECT_FALSE(readFgqbLine(b, in.get(), contig, sizeof contig)) << line;
  }
  std::string path = dir.file("long");
  writeToFile(path, [&](IOHandle* out) { EXPECT_TRUE(writeFgqbLine(exampleBlock(), out, longName.c_str())); });
  std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
  GQBlock b;
  char contig[1024];
  // The name and its terminator would fill the 1024 characters exactly, and that is already
  // refused.
  EXPECT_FALSE(readFgqbLine(b, in.get(), contig, sizeof contig));

  path = dir.file("other");
  writeToFile(path, [&](IOHandle* out) { out->write("chr1\t5\t.\n", 9); });
  in.reset(IOHandle::create(path.c_str(), "r"));
  b = exampleBlock();
  // A line of another kind is not an error: the result is true, the block is reset and the read
  // position stays put, so the caller can read the line in its own way. The blank contig tells
  // this apart from a written empty block, which keeps its name.
  EXPECT_TRUE(readFgqbLine(b, in.get(), contig, sizeof contig));
  EXPECT_EQ(in->tell(), 0);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.bandLow, -1);
  EXPECT_STREQ(contig, "");
}

std::string recordLine(GQBlock b) {
  VariantContext r(b, "chr1", "s");
  testutil::TempDir dir;
  return writeToFile(dir.file("rec"), [&](IOHandle* h) { r.write(h, {"s"}); });
}

TEST(GQBlockRecord, ShowsTheBlockAsOneReferenceRecord) {
  // DP 12 is the upper middle value of the depths 10, 10, 12, 12, and MIN_DP is the lowest. GQ 30
  // comes from the PLs, not from the block's gqs of 25 and 28. END equals the block's end, as an
  // exclusive 0-based end is the last position counted from 1.
  EXPECT_EQ(recordLine(exampleBlock()),
            "chr1\t100\t.\tA\t<NON_REF>\t.\t.\tEND=103\tGT:DP:GQ:MIN_DP:PL\t0/0:12:30:10:0,30,300\n");
  // The number of PLs sets the ploidy, one less than the count: 2 give 0 and 4 give 0/0/0. GQ is
  // the gap between the two lowest PLs, capped at 99, so 0, 200, 400 shows 99.
  struct Case {
    std::vector<int32_t> pl;
    std::string sample;
  } cases[] = {
      {{0, 30}, "0:12:30:10:0,30"},
      {{0, 30, 300, 400}, "0/0/0:12:30:10:0,30,300,400"},
      {{0, 0, 45}, "0/0:12:0:10:0,0,45"},
      {{0, 200, 400}, "0/0:12:99:10:0,200,400"},
  };
  for (const Case& c : cases) {
    GQBlock b = exampleBlock();
    b.minPL = c.pl;
    std::string line = recordLine(b);
    EXPECT_EQ(line.substr(line.rfind('\t') + 1), c.sample + "\n");
  }
  GQBlock empty;
  EXPECT_THROW(VariantContext(empty, "chr1", "s"), std::runtime_error);
  GQBlock onePL = exampleBlock();
  // A single PL would mean a ploidy of zero, so no record can be made.
  onePL.minPL = {0};
  EXPECT_THROW(VariantContext(onePL, "chr1", "s"), std::runtime_error);
}

// Each depth is its own position, so after a join or cut the depths show which positions survived
// and in what order.
GQBlock block(uint32_t start, uint32_t end, int band, std::vector<int32_t> pl) {
  GQBlock b;
  b.start = start;
  b.end = end;
  b.bandLow = band;
  b.bandHigh = band + 1;
  for (uint32_t p = start; p < end; ++p) {
    b.gqs.push_back(band);
    b.depths.push_back(static_cast<int32_t>(p));
    b.refBases.push_back('A');
  }
  b.minPL = pl;
  return b;
}

TEST(GQBlockJoin, JoinsOrCutsNeighbouringBlocks) {
  // A gap: nothing changes.
  GQBlock a = block(10, 20, 5, {0, 5, 50}), b = block(25, 30, 5, {0, 6, 60});
  // The earlier block goes first and the later second; whatever is joined ends up in the second,
  // and the first is left empty.
  ASSERT_TRUE(mergeGQBlock(a, b));
  EXPECT_EQ(a.end, 20u);
  EXPECT_EQ(b.start, 25u);

  // The later block ends inside the earlier: the earlier, cut, replaces it.
  a = block(10, 20, 5, {0, 5, 50});
  b = block(12, 15, 7, {0, 7, 70});
  // The result covers 10 to 15 with band 5 and the earlier depths; nothing of the later block's
  // band 7 remains.
  ASSERT_TRUE(mergeGQBlock(a, b));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.start, 10u);
  EXPECT_EQ(b.end, 15u);
  EXPECT_EQ(b.bandLow, 5);
  EXPECT_EQ(b.depths, (RunLengthList{10, 11, 12, 13, 14}));

  // Different bands overlapping: the later starts at the earlier's end.
  a = block(10, 20, 5, {0, 5, 50});
  b = block(18, 25, 7, {0, 7, 70});
  ASSERT_TRUE(mergeGQBlock(a, b));
  EXPECT_EQ(a.end, 20u);
  EXPECT_EQ(b.start, 20u);
  EXPECT_EQ(b.depths.front(), 20);
  EXPECT_EQ(b.depths.size(), 5u);

  // Same band: one block, value-by-value minimum PLs, the earlier's values where both cover.
  a = block(10, 20, 5, {0, 5, 80});
  b = block(18, 25, 5, {0, 9, 60});
  // The 99 is the later block's depth at position 18, which the earlier block also covers. It must
  // give way to 18, found at index 18 - 10 = 8 after the join.
  b.depths = {99, 19, 20, 21, 22, 23, 24};
  ASSERT_TRUE(mergeGQBlock(a, b));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.start, 10u);
  EXPECT_EQ(b.end, 25u);
  EXPECT_EQ(b.minPL, (std::vector<int32_t>{0, 5, 60}));
  EXPECT_EQ(b.depths.size(), 15u);
  EXPECT_EQ(b.depths.at(8), 18);

  // Conditions the writer turns into an error.
  a = block(30, 40, 5, {0, 5, 50});
  b = block(10, 20, 5, {0, 5, 50});
  // The first block starts after the second, so the order is wrong; the failure below comes from
  // lists of 3 and 2 PLs, which have no value-by-value minimum.
  EXPECT_FALSE(mergeGQBlock(a, b));
  a = block(10, 20, 5, {0, 5, 50});
  b = block(15, 25, 5, {0, 5});
  EXPECT_FALSE(mergeGQBlock(a, b));
}

}  // namespace
