/*
 * Checks how a read is cut to a reference window, how the resulting clips are ordered, and how the
 * clips of two mates are linked and share base quality. Reads are built in memory from small rows
 * of SAM-like values and pass through a single-read init function, or as a list through clipReads
 * or clipReadsWithMates, which fill a sorted vector. After clipReads, pairMates links mates by
 * pointers into that vector, while clipReadsWithMates reports them as indexes, so the vector must
 * stay unchanged while either is used. Clips hold plain pointers to reads, so the reads must
 * outlive them.
 */
#include "readdata/readclip.h"

#include <gtest/gtest.h>

#include "testutil.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"

namespace {

using testutil::parseCigar;

// Counts the bases a read must hold for its CIGAR: matches, insertions and soft clips count,
// deletions do not. 5S20M5S gives 30 and 10M5D10M gives 20.
int32_t queryLength(const std::vector<uint32_t>& cigar) {
  int32_t n = 0;
  for (uint32_t w : cigar) {
    if (bam_cigar_consumes_query(bam_cigar_op(w))) n += int32_t(bam_cigar_oplen(w));
  }
  return n;
}

// SAM-like fields of one read. `seq` null gives 'A' for every base of the CIGAR; `qual` is
// Phred+33 text, empty for quality 30 everywhere.
struct Sam {
  const char* name;
  uint16_t flag;
  int32_t pos;  // 0-based
  const char* cigar;
  // 0-based like pos; rows without a mate use -1.
  int32_t mpos;
  // Signed template length: positive on the forward read of a pair, negative on the reverse one.
  // Zero leaves the adapter rule without a fragment end to cut at.
  int32_t isize;
  const char* qual;
  // Null and "" differ: null is filled in from the CIGAR, while "" builds a record that stores no
  // bases even though its CIGAR still names some.
  const char* seq = nullptr;
  int32_t mtid = 0;
  uint8_t mapq = 60;
};

// Turns a row into a read by packing it into a BAM record and constructing a BAMRead from that.
// The caller owns the result and must keep it alive as long as any clip points to it.
std::unique_ptr<BAMRead> makeRead(const Sam& s) {
  std::vector<uint32_t> cigar = parseCigar(s.cigar);
  std::string seq = s.seq ? s.seq : std::string(size_t(queryLength(cigar)), 'A');
  std::vector<uint8_t> quals(seq.size(), 30);
  // Stops at the end of the text or of the bases, whichever comes first, so a short text sets only
  // the leading qualities and the rest stay 30. '!' becomes 0, '+' 10, '5' 20, '?' 30 and '@' 31.
  for (size_t i = 0; s.qual[i] && i < quals.size(); ++i) quals[i] = uint8_t(s.qual[i] - 33);
  BamRecord rec{};
  // The reference index is 0 for every read, so the default mtid of 0 puts the mate on the same
  // reference.
  int rc = bam_record_build(&rec, s.name, std::strlen(s.name), s.flag, 0, s.pos, uint32_t(s.pos) + 1,
                            s.mapq, uint16_t(cigar.size()), cigar.data(), s.mtid, s.mpos, s.isize,
                            int32_t(seq.size()), seq.data(), quals.data(), 0, nullptr);
  // ASSERT_EQ cannot be used here because it returns without a value, and this function returns a
  // pointer. A failed build is recorded and execution goes on.
  EXPECT_EQ(rc, 0);
  auto read = std::make_unique<BAMRead>(&rec, nullptr, false);
  // The record's buffer is released before the read is handed out, so every test relies on the
  // read not pointing into it.
  std::free(rec.data);
  return read;
}

// Selects the init function a row is run through. The two trimmed values share initTrimmed and
// differ only in its alignedOnly argument, so the same read can be listed under both: 5S20M5S
// keeps bases 0 to 30 with soft clips and 5 to 25 without.
enum class Build { kAligned, kTrimmed, kTrimmedAlignedOnly, kAtSite };

// One row of the table: the read, the arguments of the init call and the expected clip. Rows for
// kAligned leave qual, site and pad unused.
struct ClipCase {
  const char* what;
  Build build;
  Sam read;
  // Half-open window on the reference: a read starting at 100 has nothing in the window 20 to 100,
  // and the row expects failure.
  uint32_t start, end;
  int qual;  // minQual of initTrimmed, maxLowQual of initAtSite
  uint32_t site;
  int pad;
  // When false, the four expected bounds that follow are only fillers and are not compared.
  bool ok;
  // Half-open ranges, in bases of the read and in reference positions. For initAtSite the
  // reference range includes the padding, so it can be wider than the bases kept: bases 10 to 40
  // of a 50M read at 100 with pad 3 give 107 to 143.
  uint32_t readStart, readEnd, refStart, refEnd;
  int64_t alignStart = -1, alignEnd = -1;  // -1: not checked
};

constexpr uint16_t kFwd = 0x61;  // paired, mate reverse, first: the forward read of an FR pair
constexpr uint16_t kRev = 0x91;  // paired, reverse, second: the reverse read of an FR pair

TEST(ReadClip, ClipsOneReadToWindow) {
  const ClipCase cases[] = {
      // Quality trimming keeps a quality equal to minQual.
      {"trimmed low ends", Build::kTrimmed, {"r", 0, 100, "5M", -1, 0, "++??+"}, 0, 1000, 20, 0, 0,
       true, 2, 4, 102, 104, 100, 105},
      {"quality equal to minQual kept", Build::kTrimmed, {"r", 0, 100, "5M", -1, 0, "5??5+"}, 0, 1000,
       20, 0, 0, true, 0, 4, 100, 104},
      {"no trusted base", Build::kTrimmed, {"r", 0, 100, "5M", -1, 0, "+++++"}, 0, 1000, 20, 0, 0,
       false, 0, 0, 0, 0},
      {"read without bases", Build::kTrimmed, {"r", 0, 100, "10M", -1, 0, "", ""}, 0, 1000, 0, 0, 0,
       false, 0, 0, 0, 0},
      // Adapter read-through: one base more than the fragment for the forward read.
      {"forward read cut past fragment", Build::kTrimmed, {"r", kFwd, 100, "100M", 110, 60, ""}, 0,
       1000, 0, 0, 0, true, 0, 61, 100, 161},
      {"reverse mate starting after its mate", Build::kTrimmed,
       {"r", kRev, 110, "100M", 100, -60, ""}, 0, 1000, 0, 0, 0, true, 0, 100, 110, 210},
      {"reverse read cut before its mate", Build::kTrimmed, {"r", kRev, 100, "100M", 120, -80, ""}, 0,
       1000, 0, 0, 0, true, 20, 100, 120, 200},
      {"no adapter cut when both forward", Build::kTrimmed, {"r", 0x41, 100, "100M", 110, 60, ""}, 0,
       1000, 0, 0, 0, true, 0, 100, 100, 200},
      {"no adapter cut when mate unmapped", Build::kTrimmed, {"r", 0x69, 100, "100M", 110, 60, ""}, 0,
       1000, 0, 0, 0, true, 0, 100, 100, 200},
      {"no adapter cut without template length", Build::kTrimmed,
       {"r", kFwd, 100, "100M", 110, 0, ""}, 0, 1000, 0, 0, 0, true, 0, 100, 100, 200},
      // Soft clips take part only with the adapter rule and alignedOnly false.
      {"soft clips inside the clip", Build::kTrimmed, {"r", kFwd, 100, "5S20M5S", 300, 500, ""}, 0,
       1000, 0, 0, 0, true, 0, 30, 95, 125, 100, 120},
      {"soft clips out when aligned only", Build::kTrimmedAlignedOnly,
       {"r", kFwd, 100, "5S20M5S", 300, 500, ""}, 0, 1000, 0, 0, 0, true, 5, 25, 100, 120},
      {"soft clips out without adapter rule", Build::kTrimmed, {"r", 0, 100, "5S20M5S", -1, 0, ""}, 0,
       1000, 0, 0, 0, true, 5, 25, 100, 120},
      {"adapter cut counted from unclipped start", Build::kTrimmed,
       {"r", kFwd, 100, "5S20M5S", 105, 10, ""}, 0, 1000, 0, 0, 0, true, 0, 11, 95, 106},
      {"adapter cut counted from aligned start", Build::kTrimmedAlignedOnly,
       {"r", kFwd, 100, "5S20M5S", 105, 10, ""}, 0, 1000, 0, 0, 0, true, 5, 16, 100, 111},
      {"window cuts soft clip", Build::kTrimmed, {"r", kFwd, 100, "5S20M5S", 300, 500, ""}, 97, 122, 0,
       0, 0, true, 2, 27, 97, 122},
      // Trusted bases only in the leading clip: the frame moves so that they end at pos.
      {"frame moved right", Build::kTrimmed,
       {"r", kFwd, 100, "10S10M", 200, 300, "@@@@!!!!!!!!!!!!!!!!"}, 0, 1000, 20, 0, 0, true, 0, 4, 96,
       100, 106, 116},
      {"frame moved, aligned only", Build::kTrimmedAlignedOnly,
       {"r", kFwd, 100, "10S10M", 200, 300, "@@@@!!!!!!!!!!!!!!!!"}, 0, 1000, 20, 0, 0, false, 0, 0, 0,
       0},
      {"trimmed start inside insertion", Build::kTrimmed,
       {"r", 0, 100, "10M4I10M", -1, 0, "!!!!!!!!!!!!"}, 0, 1000, 20, 0, 0, true, 12, 24, 110, 120},
      {"trimmed end inside insertion", Build::kTrimmed,
       {"r", 0, 100, "10M4I10M", -1, 0, "@@@@@@@@@@@@!!!!!!!!!!!!"}, 0, 1000, 20, 0, 0, true, 0, 12,
       100, 110},
      {"clip bases below position 0 excluded", Build::kTrimmed,
       {"r", kFwd, 5, "10S10M", 200, 300, ""}, 0, 1000, 0, 0, 0, true, 5, 20, 0, 15},
      // Deletions at the window bounds.
      {"window ends inside deletion", Build::kAligned, {"r", 0, 100, "10M5D10M", -1, 0, ""}, 100, 112,
       0, 0, 0, true, 0, 10, 100, 110, 100, 110},
      {"window starts inside deletion", Build::kAligned, {"r", 0, 100, "10M5D10M", -1, 0, ""}, 112,
       130, 0, 0, 0, true, 10, 20, 115, 125},
      {"window ends right after deletion", Build::kAligned, {"r", 0, 100, "10M5D10M", -1, 0, ""}, 100,
       115, 0, 0, 0, true, 0, 10, 100, 110},
      {"window inside deletion", Build::kAligned, {"r", 0, 100, "10M5D10M", -1, 0, ""}, 111, 114, 0, 0,
       0, false, 0, 0, 0, 0},
      {"trimmed window ends inside deletion", Build::kTrimmed, {"r", 0, 100, "10M5D10M", -1, 0, ""},
       90, 112, 0, 0, 0, true, 0, 10, 100, 110},
      {"insertion at window bounds excluded", Build::kAligned, {"r", 0, 100, "10M2I10M", -1, 0, ""},
       110, 115, 0, 0, 0, true, 12, 17, 110, 115},
      // A record may omit its bases; its CIGAR then names bases the read does not hold.
      {"CIGAR without stored bases", Build::kAligned, {"r", 0, 100, "10M", -1, 0, "", ""}, 100, 110, 0,
       0, 0, false, 0, 0, 0, 0},
      {"window before read", Build::kAligned, {"r", 0, 100, "50M", -1, 0, ""}, 20, 100, 0, 0, 0, false,
       0, 0, 0, 0},
      // initAtSite: an equal quality is trimmed here.
      {"site: low ends trimmed", Build::kAtSite, {"r", 0, 100, "10M", -1, 0, "55??????++"}, 0, 300, 20,
       200, 0, true, 2, 8, 102, 108},
      {"site: everything low", Build::kAtSite, {"r", 0, 100, "5M", -1, 0, "55555"}, 0, 300, 20, 102, 0,
       false, 0, 0, 0, 0},
      {"site: window cut, widened by pad", Build::kAtSite, {"r", 0, 100, "50M", -1, 0, ""}, 110, 140,
       20, 120, 3, true, 10, 40, 107, 143},
      {"site: negative pad widens by its size", Build::kAtSite, {"r", 0, 100, "50M", -1, 0, ""}, 0, 300,
       20, 200, -2, true, 0, 50, 98, 152},
      {"site: read ends before window", Build::kAtSite, {"r", 0, 100, "50M", -1, 0, ""}, 150, 300, 20,
       200, 0, false, 0, 0, 0, 0},
      {"site: soft clip dropped far from site", Build::kAtSite, {"r", 0, 100, "5S20M", -1, 0, ""}, 50,
       200, 20, 160, 2, true, 5, 25, 98, 122},
      {"site: leading soft clip kept near site", Build::kAtSite, {"r", 0, 100, "5S20M", -1, 0, ""}, 50,
       200, 20, 99, 2, true, 0, 25, 93, 122},
      {"site: trailing soft clip kept near site", Build::kAtSite, {"r", 0, 100, "20M5S", -1, 0, ""}, 50,
       200, 20, 119, 0, true, 0, 25, 100, 125},
      {"site: forward adapter cut", Build::kAtSite, {"r", kFwd, 100, "50M5S", 110, 30, ""}, 0, 300, 20,
       130, 0, true, 0, 31, 100, 131},
      {"site: reverse adapter cut", Build::kAtSite, {"r", kRev, 100, "5S50M", 120, -40, ""}, 0, 300, 20,
       120, 0, true, 25, 55, 120, 150},
      {"site: leading insertion widens start", Build::kAtSite, {"r", 0, 100, "3I20M", -1, 0, ""}, 0,
       300, 20, 110, 2, true, 0, 23, 95, 122},
      {"site: trailing insertion widens end", Build::kAtSite, {"r", 0, 100, "20M3I", -1, 0, ""}, 0, 300,
       20, 110, 2, true, 0, 23, 98, 125},
      {"site: window starts inside deletion", Build::kAtSite, {"r", 0, 100, "10M5D10M", -1, 0, ""}, 112,
       200, 20, 180, 0, true, 10, 20, 115, 125},
  };
  for (const ClipCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<BAMRead> read = makeRead(c.read);
    ReadClip clip{};
    bool ok = false;
    // Start from a cleared clip and let the row choose the call; site and pad reach only
    // initAtSite.
    switch (c.build) {
      case Build::kAligned:
        ok = ReadClip::initAligned(read.get(), c.start, c.end, &clip);
        break;
      case Build::kTrimmed:
      case Build::kTrimmedAlignedOnly:
        ok = ReadClip::initTrimmed(read.get(), c.start, c.end, uint8_t(c.qual), &clip,
                                   c.build == Build::kTrimmedAlignedOnly);
        break;
      case Build::kAtSite:
        ok = ReadClip::initAtSite(read.get(), c.start, c.end, c.site, c.pad, uint8_t(c.qual), &clip);
        break;
    }
    // Stops the whole test at the first wrong result, since the clip's fields mean nothing to
    // compare when the outcome itself differs. The trace above names the row.
    ASSERT_EQ(ok, c.ok);
    if (!ok) continue;
    EXPECT_EQ(clip.read, read.get());
    EXPECT_EQ(clip.readStart, c.readStart);
    EXPECT_EQ(clip.readEnd, c.readEnd);
    EXPECT_EQ(clip.refStart, c.refStart);
    EXPECT_EQ(clip.refEnd, c.refEnd);
    // A single-read init must leave the clip unlinked; mates are joined only by a later step.
    EXPECT_EQ(clip.mate, nullptr);
    if (c.alignStart >= 0) {
      EXPECT_EQ(clip.alignStart, uint32_t(c.alignStart));
      EXPECT_EQ(clip.alignEnd, uint32_t(c.alignEnd));
    }
  }
}

// Both mates' clips are built the way the haplotype caller builds them (soft clips in, no
// trimming) and linked the wrong way round, so that the earlier clip must be found.
TEST(ReadClip, LinksOverlapAtTheSharedBases) {
  // The offset counts bases of the read, not reference positions, so deletions and insertions
  // before the overlap shift it. With 20M5D30M at 100 and a mate at 130, the offset is 20 + 5 = 25
  // and 25 bases remain. With 20M4I30M it is 20 + 4 + 10 = 34, leaving 20. A mate starting at 122,
  // inside the deletion, is placed at the first base after it, offset 20.
  struct Case {
    const char* what;
    Sam first;   // starts first
    Sam second;
    bool linked;
    int32_t offset;  // overlapOffset of the first clip
    int32_t length;
  };
  // Each template length allows at least as many bases as the reads have, so the adapter rule cuts
  // nothing and the expected lengths depend on the overlap alone.
  const Case cases[] = {
      {"same start", {"p", kFwd, 100, "50M", 100, 50, ""}, {"p", kRev, 100, "30M", 100, -50, ""}, true,
       0, 30},
      {"plain overlap", {"p", kFwd, 100, "50M", 120, 70, ""}, {"p", kRev, 120, "50M", 100, -70, ""},
       true, 20, 30},
      {"deletion before overlap", {"p", kFwd, 100, "20M5D30M", 130, 80, ""},
       {"p", kRev, 130, "50M", 100, -80, ""}, true, 25, 25},
      {"overlap starts inside deletion", {"p", kFwd, 100, "20M5D30M", 122, 72, ""},
       {"p", kRev, 122, "50M", 100, -72, ""}, true, 20, 30},
      {"insertion before overlap", {"p", kFwd, 100, "20M4I30M", 130, 80, ""},
       {"p", kRev, 130, "50M", 100, -80, ""}, true, 34, 20},
      {"overlap starts in trailing soft clip", {"p", kFwd, 100, "20M5D30M10S", 160, 110, ""},
       {"p", kRev, 160, "50M", 100, -110, ""}, true, 55, 5},
      {"overlap starts in leading soft clip", {"p", kFwd, 100, "10S40M", 95, 50, ""},
       {"p", kRev, 95, "50M", 90, -50, ""}, true, 5, 45},
      {"touching, not overlapping", {"p", kFwd, 100, "50M", 150, 100, ""},
       {"p", kRev, 150, "50M", 100, -100, ""}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<BAMRead> r1 = makeRead(c.first), r2 = makeRead(c.second);
    ReadClip f{}, g{};
    ASSERT_TRUE(ReadClip::initTrimmed(r1.get(), 0, 1000, 0, &f, false));
    ASSERT_TRUE(ReadClip::initTrimmed(r2.get(), 0, 1000, 0, &g, false));
    // g starts later but is passed first. The result must not depend on argument order, except in
    // the row where both start at 100, where f still has offset 0.
    ASSERT_EQ(ReadClip::linkOverlap(g, f), c.linked);
    // Touching ranges, 100 to 150 and 150 to 200, share no base, and a refused link must leave
    // both mate pointers null.
    if (!c.linked) {
      EXPECT_EQ(f.mate, nullptr);
      EXPECT_EQ(g.mate, nullptr);
      continue;
    }
    EXPECT_EQ(f.mate, &g);
    EXPECT_EQ(g.mate, &f);
    EXPECT_EQ(f.overlapOffset, c.offset);
    EXPECT_EQ(f.overlapLength, c.length);
    // The overlap begins where the later clip begins, so its own offset is 0 and only the earlier
    // clip carries a nonzero one.
    EXPECT_EQ(g.overlapOffset, 0);
    EXPECT_EQ(g.overlapLength, c.length);
  }
}

// Follows the path from a read list to adjusted qualities: clipReads sorts, pairMates links,
// getQuals writes. All stored qualities are 30; in the overlap each mate is expected to get 20
// where the bases agree and 0 where they differ.
TEST(ReadClip, OverlappingMatesShareQualityOnce) {
  // 50 shared bases [150, 200); the reverse mate has a C at 170, where the forward one has A.
  std::string mateSeq(100, 'A');
  mateSeq[20] = 'C';
  std::unique_ptr<BAMRead> fwd = makeRead({"pair", 0x63, 100, "100M", 150, 150, ""});
  std::unique_ptr<BAMRead> rev = makeRead({"pair", 0x93, 150, "100M", 100, -150, "", mateSeq.c_str()});
  std::unique_ptr<BAMRead> lone = makeRead({"lone", 0, 120, "60M", -1, 0, ""});
  // Deliberately not in start order; the clips must come back as 100, 120, 150, which puts the
  // unpaired read between the two mates.
  std::list<Read*> reads = {rev.get(), lone.get(), fwd.get()};

  std::vector<ReadClip> clips;
  ReadClip::clipReads(0, 1000, 0, reads, clips, false);
  ASSERT_EQ(clips.size(), 3u);
  ASSERT_EQ(clips[0].read, fwd.get());
  ASSERT_EQ(clips[2].read, rev.get());
  ReadClip::pairMates(clips);
  // The links are addresses of elements of this vector, so growing or reordering it after pairing
  // would leave them dangling or wrong.
  EXPECT_EQ(clips[0].mate, &clips[2]);
  EXPECT_EQ(clips[2].mate, &clips[0]);
  EXPECT_EQ(clips[1].mate, nullptr);
  EXPECT_EQ(clips[0].overlapOffset, 50);
  EXPECT_EQ(clips[0].overlapLength, 50);

  // Sized for the longer use, 100 bases. The 0xEE filler is neither 0, 20 nor 30, so a position
  // left unwritten would show up.
  std::vector<uint8_t> buffer(100, 0xEE);
  const uint8_t* q = ReadClip::getQuals(buffer.data(), clips[0]);
  ASSERT_EQ(q, buffer.data());
  // Forward bases 50 to 99 lie on 150 to 199. Base 70 is position 170, the mismatch.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(q[i], i < 50 ? 30 : i == 70 ? 0 : 20) << "forward " << i;
  // The buffer is reused, so the forward result had to be checked first. In the reverse read the
  // overlap is bases 0 to 49, and position 170 is base 20.
  q = ReadClip::getQuals(buffer.data(), clips[2]);
  ASSERT_EQ(q, buffer.data());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(q[i], i >= 50 ? 30 : i == 20 ? 0 : 20) << "reverse " << i;
  // The reads themselves keep their qualities.
  EXPECT_EQ(fwd->quals()[70], 30);
  EXPECT_EQ(rev->quals()[20], 30);

  // Without a mate the read's own qualities are returned and the buffer is not written.
  std::vector<uint8_t> untouched(60, 0xEE);
  q = ReadClip::getQuals(untouched.data(), clips[1]);
  EXPECT_EQ(q, lone->quals() + clips[1].readStart);
  EXPECT_EQ(untouched, std::vector<uint8_t>(60, 0xEE));
}

TEST(ReadClip, PairsOnlyMatesStartingInsideTheClip) {
  // The reverse mate's clip reaches back over the forward clip through its soft clip, but the
  // mate itself starts after the forward clip ends, so the forward clip takes no part.
  std::unique_ptr<BAMRead> fwd = makeRead({"pair", 0x63, 100, "50M", 155, 105, ""});
  std::unique_ptr<BAMRead> rev = makeRead({"pair", 0x93, 155, "10S50M", 100, -105, ""});
  std::vector<ReadClip> clips;
  // The forward clip covers 100 to 150. The reverse read is aligned from 155, but its 10
  // soft-clipped bases take its clip back to 145.
  ReadClip::clipReads(0, 1000, 0, {fwd.get(), rev.get()}, clips, false);
  ASSERT_EQ(clips.size(), 2u);
  ASSERT_EQ(clips[1].refStart, 145u);
  ReadClip::pairMates(clips);
  EXPECT_EQ(clips[0].mate, nullptr);
  EXPECT_EQ(clips[1].mate, nullptr);
  // Linked directly, the two do share five bases.
  EXPECT_TRUE(ReadClip::linkOverlap(clips[0], clips[1]));
  EXPECT_EQ(clips[0].overlapLength, 5);
}

TEST(ReadClip, ClipsReadListsInClipOrderWithMateIndexes) {
  std::unique_ptr<BAMRead> b = makeRead({"b", 0, 120, "50M", -1, 0, ""});
  std::unique_ptr<BAMRead> a1 = makeRead({"a", 0x63, 100, "50M", 130, 80, ""});
  std::unique_ptr<BAMRead> a2 = makeRead({"a", 0x93, 130, "50M", 100, -80, ""});
  std::unique_ptr<BAMRead> far = makeRead({"far", 0, 300, "50M", -1, 0, ""});
  // Its two matches cover 50 to 60 and 260 to 270. It spans the window 100 to 200 without a base
  // inside, so it must yield no clip.
  std::unique_ptr<BAMRead> gap = makeRead({"gap", 0, 50, "10M200D10M", -1, 0, ""});
  std::unique_ptr<BAMRead> low = makeRead({"low", 0, 110, "5M", -1, 0, "+++++"});
  std::list<Read*> reads = {b.get(), a2.get(), far.get(), gap.get(), a1.get(), low.get()};

  std::vector<ReadClip> clips(4);  // stale contents are replaced
  // Wrong size and wrong values on purpose: the routine has to rebuild this vector, not append to
  // it.
  std::vector<int> mates = {7, 7};
  // Takes no quality limit, so the read with quality 10 throughout stays in. Starts 100, 110, 120
  // and 130 set the order.
  ReadClip::clipReadsWithMates(100, 200, reads, clips, mates);
  ASSERT_EQ(clips.size(), 4u);
  EXPECT_EQ(clips[0].read, a1.get());
  EXPECT_EQ(clips[1].read, low.get());
  EXPECT_EQ(clips[2].read, b.get());
  EXPECT_EQ(clips[3].read, a2.get());
  // Entry i is the index of the mate of clip i, or -1 without one: clips 0 and 3 are the two reads
  // named "a".
  EXPECT_EQ(mates, (std::vector<int>{3, -1, -1, 0}));

  // With minQual 20 the low read is dropped, and the vector shrinks from four clips to three.
  ReadClip::clipReads(100, 200, 20, reads, clips, true);
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(clips[0].read, a1.get());
  EXPECT_EQ(clips[1].read, b.get());
  EXPECT_EQ(clips[2].read, a2.get());
}

// Two samples whose reads share names (one library split in two): each read's mate is the
// read of its own sample, in both pairing routines.
TEST(ReadClip, MatesPairWithinOneSample) {
  // Declared before the reads, which keep pointers to them, so they are destroyed after the reads.
  ReadGroupInfo groups[2];
  groups[0].sampleIndex = 0;
  groups[1].sampleIndex = 1;
  std::unique_ptr<BAMRead> reads[4] = {makeRead({"pair", 0x63, 100, "100M", 150, 150, ""}),
                                       makeRead({"pair", 0x63, 110, "100M", 160, 150, ""}),
                                       makeRead({"pair", 0x93, 150, "100M", 100, -150, ""}),
                                       makeRead({"pair", 0x93, 160, "100M", 110, -150, ""})};
  // Reads 0 and 2 belong to one sample, 1 and 3 to the other. All four share a name and sort as 0,
  // 1, 2, 3, so pairing by name alone would join neighbours from different samples.
  for (int i = 0; i < 4; ++i) reads[i]->readGroup = &groups[i % 2];
  const std::list<Read*> list = {reads[0].get(), reads[1].get(), reads[2].get(), reads[3].get()};

  std::vector<ReadClip> clips;
  ReadClip::clipReads(0, 1000, 0, list, clips, false);
  ASSERT_EQ(clips.size(), 4u);
  ReadClip::pairMates(clips);
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(clips[i].mate, nullptr) << i;
    EXPECT_EQ(clips[i].mate->read->sampleIndex(), clips[i].read->sampleIndex()) << i;
  }
  std::vector<int> mates;
  ReadClip::clipReadsWithMates(0, 1000, list, clips, mates);
  ASSERT_EQ(mates.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // Has to stop the test on -1, because the next line uses the value as an index.
    ASSERT_GE(mates[i], 0) << i;
    EXPECT_EQ(clips[mates[i]].read->sampleIndex(), clips[i].read->sampleIndex()) << i;
  }
}

// The clip lists come out exactly as std::sort by less() leaves the clips, ties included, and
// the mate links pair a name's clips in turn within one sample: names that share a long prefix,
// that are prefixes of one another or carry bytes above 0x7F, many clips per start, repeats.
TEST(ReadClip, ClipListsAreInStdSortOrderWithMatesInTurn) {
  // A fixed seed lets a failing round be repeated.
  std::mt19937 rng(20261214);
  ReadGroupInfo groups[2];
  groups[0].sampleIndex = 0;
  groups[1].sampleIndex = 1;
  // Three stems are 16, 17 and 18 characters long and agree in their first 16, so a comparison
  // that looks only at a leading part cannot tell them apart. The byte 0xC3 is negative where char
  // is signed, which would expose a signed comparison.
  const char* const stems[] = {"", "A", "AB", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOPQR",
                               "\xc3x", "zz"};
  for (int round = 0; round < 60; ++round) {
    const std::string shared = round % 2 ? "M0123:45:HXYZ:1:1101:" : "";
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> list;
    const int n = 2 + int(rng() % 60);
    for (int i = 0; i < n; ++i) {
      std::string name = shared + stems[rng() % 8];
      if (rng() % 3) name += std::to_string(rng() % 20);
      // Only even rounds can get here, when the empty stem is drawn and no number is added.
      if (name.empty()) name = "0";
      const uint16_t flag = uint16_t((rng() % 2 ? 0x10 : 0) | (rng() % 2 ? 0x41 : 0x81));
      // Only four start positions for up to 61 reads, so most of the order is decided by the later
      // keys.
      owned.push_back(makeRead({name.c_str(), flag, int32_t(100 + rng() % 4), "20M", -1, 0, "", nullptr, 0,
                                uint8_t(rng() % 2 ? 20 : 60)}));
      owned.back()->readGroup = &groups[rng() % 2];
      list.push_back(owned.back().get());
    }
    std::vector<ReadClip> expected, got;
    ReadClip clip;
    for (const Read* r : list) {
      if (ReadClip::initTrimmed(r, 90, 200, 0, &clip, false)) expected.push_back(clip);
    }
    // std::sort is not stable, so the order of equal clips depends on the input order. The
    // reference list is therefore filled in list order, and the comparison of read pointers below
    // also checks ties.
    std::sort(expected.begin(), expected.end(), ReadClip::less);
    ReadClip::clipReads(90, 200, 0, list, got, false);
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(expected[i].read, got[i].read) << round << " " << i;

    expected.clear();
    for (const Read* r : list) {
      // The window starts at 101, so reads at 100 are cut to the same start as those at 101, which
      // adds ties.
      if (ReadClip::initAligned(r, 101, 200, &clip)) expected.push_back(clip);
    }
    std::sort(expected.begin(), expected.end(), ReadClip::less);
    std::vector<int> mates, expectedMates(expected.size(), -1);
    // Holds, per sample and name, the index of a clip still without a mate.
    std::map<std::pair<int32_t, std::string>, int> waiting;
    for (size_t i = 0; i < expected.size(); ++i) {
      const Read& r = *expected[i].read;
      // The first clip of a key waits, the next one pairs with it and removes the entry, and a
      // third waits again. If clips 0, 2 and 5 share a key, 0 and 2 are mates and 5 keeps -1.
      auto [it, inserted] = waiting.emplace(std::make_pair(r.sampleIndex(), std::string(r.name)), int(i));
      if (inserted) continue;
      expectedMates[i] = it->second;
      expectedMates[it->second] = int(i);
      waiting.erase(it);
    }
    ReadClip::clipReadsWithMates(101, 200, list, got, mates);
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(expected[i].read, got[i].read) << round << " " << i;
    EXPECT_EQ(expectedMates, mates) << round;
  }
}

// Every row expects a before b. Several rows set a lower-ranked key the other way to prove
// precedence: in the first, b has the smaller name and forward strand but starts later; in the
// mate reference row, a has the larger mate position. In the last, subtracting the template
// lengths in 32 bits would wrap from a negative difference to 1, so the comparison must not rely
// on it.
TEST(ReadClip, OrdersByStartThenReadKeys) {
  struct Case {
    const char* what;
    uint32_t startA, startB;
    Sam a, b;
  };
  const Case cases[] = {
      {"reference start first", 100, 101, {"z", 0x10, 100, "5M", -1, 0, ""}, {"a", 0, 100, "5M", -1, 0, ""}},
      {"forward before reverse", 100, 100, {"z", 0, 100, "5M", -1, 0, ""},
       {"a", 0x10, 100, "5M", -1, 0, ""}},
      {"name", 100, 100, {"a", 0, 100, "5M", -1, 0, ""}, {"b", 0, 100, "5M", -1, 0, ""}},
      {"flag", 100, 100, {"a", 0x41, 100, "5M", -1, 0, ""}, {"a", 0x81, 100, "5M", -1, 0, ""}},
      {"mapping quality", 100, 100, {"a", 0, 100, "5M", -1, 0, "", nullptr, 0, 10},
       {"a", 0, 100, "5M", -1, 0, "", nullptr, 0, 20}},
      {"mate reference", 100, 100, {"a", 0, 100, "5M", 9, 0, "", nullptr, 0},
       {"a", 0, 100, "5M", 5, 0, "", nullptr, 1}},
      {"mate position", 100, 100, {"a", 0, 100, "5M", 5, 0, ""}, {"a", 0, 100, "5M", 6, 0, ""}},
      {"template length, extreme values", 100, 100, {"a", 0, 100, "5M", 5, INT32_MIN, ""},
       {"a", 0, 100, "5M", 5, INT32_MAX, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<BAMRead> ra = makeRead(c.a), rb = makeRead(c.b);
    // Filled by hand instead of by an init function, since less is tested here on the read and
    // refStart alone.
    ReadClip a{}, b{};
    a.read = ra.get();
    a.refStart = c.startA;
    b.read = rb.get();
    b.refStart = c.startB;
    EXPECT_TRUE(ReadClip::less(a, b));
    EXPECT_FALSE(ReadClip::less(b, a));
    // A clip must not be less than itself; std::sort requires a strict ordering.
    EXPECT_FALSE(ReadClip::less(a, a));
    // readCompareKeys is given the reads and cannot see refStart, so its sign matches less only
    // when both clips start at the same position.
    if (c.startA == c.startB) {
      EXPECT_LT(readCompareKeys(*ra, *rb), 0);
      EXPECT_GT(readCompareKeys(*rb, *ra), 0);
      EXPECT_EQ(readCompareKeys(*ra, *ra), 0);
    }
  }
}

}  // namespace
