// The reduction of a read for recalibration: its segments between the adaptor boundaries, the
// reference window around them, and the known-site mask over its bases.
#include "algo/readproc/qualcalsegments.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

#include "readdata/bamrecord.h"
#include "readdata/read.h"

namespace {

using testutil::parseCigar;

// Builds a mapped read whose bases are all A with quality 30, so the CIGAR, position, flag and
// mate fields are what tell one case from another. Every test that needs a BAMRead gets it here.
std::unique_ptr<BAMRead> makeRead(const std::string& cigarText, int32_t pos, uint16_t flag,
                                  int32_t mpos, int32_t isize) {
  const std::vector<uint32_t> cigar = parseCigar(cigarText);
  int32_t length = 0;
  for (uint32_t w : cigar) {
    // Only operations that consume read bases add to the length, because the sequence and quality
    // arrays must match the CIGAR. For 5H50M10S the hard clip adds nothing and the length is 60.
    if (bam_cigar_consumes_query(bam_cigar_op(w))) length += static_cast<int32_t>(bam_cigar_oplen(w));
  }
  const std::string bases(static_cast<size_t>(length), 'A');
  const std::vector<uint8_t> quals(static_cast<size_t>(length), 30);
  // The record starts zeroed so that the builder does not see stray pointers or sizes in it.
  BamRecord* r = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
  EXPECT_EQ(bam_record_build(r, "r", 1, flag, 0, pos, static_cast<uint32_t>(pos + 1), 60,
                             static_cast<uint16_t>(cigar.size()), cigar.data(), 0, mpos, isize,
                             length, bases.data(), quals.data(), 0, nullptr),
            0);
  auto read = std::make_unique<BAMRead>(r, nullptr, false);
  // The record is freed before the read is returned, so the tests rely on the BAMRead not needing
  // it after construction.
  bam_record_free(r);
  return read;
}

// Renders the first n segments in CIGAR notation, so a mismatch prints legibly. A kind outside the
// five known ones becomes '?', which matches no expected text.
std::string segmentText(const QualCalSegment* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const char kind = s[i].kind == kQualCalSegM   ? 'M'
                      : s[i].kind == kQualCalSegI ? 'I'
                      : s[i].kind == kQualCalSegD ? 'D'
                      : s[i].kind == kQualCalSegN ? 'N'
                      : s[i].kind == kQualCalSegS ? 'S'
                                                  : '?';
    out += std::to_string(s[i].length) + kind;
  }
  return out;
}

// SAM flag bits. The adaptor cases below combine them, since a cut is expected only for a paired
// read with a mapped mate on the opposite strand.
constexpr uint16_t kPaired = 0x1, kMateUnmapped = 0x8, kReverse = 0x10, kMateReverse = 0x20;

}  // namespace

// Runs each read through the static readSegments twice, first without a buffer and then with one,
// and checks every layout field of the second pass.
TEST(QualCalSegments, ReadsAreCutToTheirCountedSegmentsAndWindow) {
  struct Case {
    const char* what;
    std::string cigar;
    uint16_t flag;
    int32_t mpos, isize;
    uint32_t contigLength;
    std::string segments;
    // readOffset counts the bases cut from the front and usedLength the bases kept. In these cases
    // blockCount is the number of segments without a trailing soft clip: 5S90M5S has 3 segments
    // but 2 blocks.
    int readOffset, usedLength, blockCount;
    // A clipped flag is set by a soft clip or by an adaptor cut at that end, but not by a hard
    // clip. The leading flags describe the first segment that is left after the cut.
    bool clippedStart, clippedEnd, leadingSoftClip, leadingDeletion;
    // Ends are exclusive, and alignedStart lies past a leading deletion. The window adds 3 bases
    // on each side plus the length of an insertion at that very end: 3I97M at 100 starts at 100 -
    // 3 - 3 = 94 and ends at 197 + 3 = 200. It is then limited to the contig.
    int64_t alignedStart, alignedEnd, windowStart, windowEnd;
  };
  // Every read starts at 100.
  const Case cases[] = {
      {"soft clips at both ends", "5S90M5S", 0, -1, 0, 10000, "5S90M5S", 0, 100, 2, true, true,
       true, false, 100, 190, 97, 193},
      {"hard clips are not read bases", "5H50M10S", 0, -1, 0, 10000, "50M10S", 0, 60, 1, false,
       true, false, false, 100, 150, 97, 153},
      {"reverse read whose mate starts 10 bases in", "100M", kPaired | kReverse, 110, -100,
       10000, "90M", 10, 90, 1, true, false, false, false, 110, 200, 107, 203},
      {"reverse read whose mate starts before it", "100M", kPaired | kReverse, 90, -110, 10000,
       "100M", 0, 100, 1, false, false, false, false, 100, 200, 97, 203},
      {"mate start inside a deletion", "50M10D50M", kPaired | kReverse, 155, -100, 10000,
       "5D50M", 50, 50, 2, true, false, false, true, 160, 210, 157, 213},
      {"forward read past its template", "100M", kPaired | kMateReverse, 100, 50, 10000, "51M", 0,
       51, 1, false, true, false, false, 100, 151, 97, 154},
      {"a deletion that ends the cut alignment is dropped", "48M5D52M", kPaired | kMateReverse,
       100, 50, 10000, "48M", 0, 48, 1, false, true, false, false, 100, 148, 97, 151},
      {"no adaptor cut when the mate is unmapped", "100M",
       kPaired | kMateReverse | kMateUnmapped, 100, 50, 10000, "100M", 0, 100, 1, false, false,
       false, false, 100, 200, 97, 203},
      {"no adaptor cut when both strands agree", "100M", kPaired, 100, 50, 10000, "100M", 0, 100,
       1, false, false, false, false, 100, 200, 97, 203},
      {"leading insertion widens the window", "3I97M", 0, -1, 0, 10000, "3I97M", 0, 100, 2,
       false, false, false, false, 100, 197, 94, 200},
      {"trailing insertion widens the window", "97M3I", 0, -1, 0, 10000, "97M3I", 0, 100, 2,
       false, false, false, false, 100, 197, 97, 203},
      {"a clipped insertion does not", "2S3I95M", 0, -1, 0, 10000, "2S3I95M", 0, 100, 3, true,
       false, true, false, 100, 195, 97, 198},
      {"leading deletion leaves the aligned span", "2D98M", 0, -1, 0, 10000, "2D98M", 0, 98, 2,
       false, false, false, true, 102, 200, 99, 203},
      {"a splice skips reference bases", "60M500N40M", 0, -1, 0, 10000, "60M500N40M", 0, 100,
       3, false, false, false, false, 100, 700, 97, 703},
      {"a splice after a clip and before an insertion", "5S45M200N2I48M", 0, -1, 0, 10000,
       "5S45M200N2I48M", 0, 100, 5, true, false, true, false, 100, 393, 97, 396},
      {"window ends at the contig end", "100M", 0, -1, 0, 201, "100M", 0, 100, 1, false, false,
       false, false, 100, 200, 97, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = makeRead(c.cigar, 100, c.flag, c.mpos, c.isize);
    QualCalReadLayout sized, full;
    // The buffer is sized by maxSegments before the real count is known, so that bound must cover
    // the uncut CIGAR.
    std::vector<QualCalSegment> segs(static_cast<size_t>(QualCalSegments::maxSegments(*read)));
    const int n = QualCalSegments::readSegments(*read, c.contigLength, &sized, nullptr);
    // An assertion, not an expectation: the lines below read n segments from the buffer, so both
    // passes must agree on the count first.
    ASSERT_EQ(QualCalSegments::readSegments(*read, c.contigLength, &full, segs.data()), n);
    EXPECT_EQ(segmentText(segs.data(), n), c.segments);
    EXPECT_EQ(full.segmentCount, n);
    EXPECT_EQ(full.readOffset, c.readOffset);
    EXPECT_EQ(full.usedLength, c.usedLength);
    EXPECT_EQ(full.blockCount, c.blockCount);
    EXPECT_EQ(full.clippedStart, c.clippedStart);
    EXPECT_EQ(full.clippedEnd, c.clippedEnd);
    EXPECT_EQ(full.leadingSoftClip, c.leadingSoftClip);
    EXPECT_EQ(full.leadingDeletion, c.leadingDeletion);
    EXPECT_EQ(full.alignedStart, c.alignedStart);
    EXPECT_EQ(full.alignedEnd, c.alignedEnd);
    EXPECT_EQ(full.windowStart, c.windowStart);
    EXPECT_EQ(full.windowEnd, c.windowEnd);
    // Sizing a step without a buffer sees the same window.
    EXPECT_EQ(sized.windowStart, full.windowStart);
    EXPECT_EQ(sized.windowEnd, full.windowEnd);
  }
}

// The bases align to 1 up to 11. The leading insertion would put the window start at 1 - 3 - 2 =
// -4, which is held at 0, while the end is 11 + 3 = 14.
TEST(QualCalSegments, WindowStopsAtTheContigStart) {
  auto read = makeRead("2I10M", 1, 0, -1, 0);
  QualCalReadLayout layout;
  QualCalSegments::readSegments(*read, 1000, &layout, nullptr);
  EXPECT_EQ(layout.windowStart, 0);
  EXPECT_EQ(layout.windowEnd, 14);
}

// Covers the member overload, which keeps the segments in its own object. 300 repeats of 2M1I and
// a final 2M make 601 segments and 300 * 3 + 2 = 902 read bases.
TEST(QualCalSegments, BufferGrowsForLongCigars) {
  std::string cigar;
  for (int i = 0; i < 300; ++i) cigar += "2M1I";
  cigar += "2M";
  auto read = makeRead(cigar, 100, 0, -1, 0);
  QualCalSegments buffers;
  QualCalReadLayout layout;
  ASSERT_EQ(buffers.readSegments(*read, 10000, &layout), 601);
  // Segment 598 is the last repeat's 2M, so the final three entries show that the list is intact
  // up to its end.
  EXPECT_EQ(segmentText(buffers.segments() + 598, 3), "2M1I2M");
  EXPECT_EQ(layout.usedLength, 902);
}

// Sites are half-open pairs on the reference, while the mask has one entry per read base, so each
// case checks how a site is carried across a deletion, insertion or splice.
TEST(QualCalSegments, KnownSitesMaskTheReadBasesUnderThem) {
  const std::vector<QualCalSegment> withDeletion = {{kQualCalSegM, 10}, {kQualCalSegD, 5}, {kQualCalSegM, 10}};
  const std::vector<QualCalSegment> withInsertion = {{kQualCalSegM, 10}, {kQualCalSegI, 2}, {kQualCalSegM, 10}};
  const std::vector<QualCalSegment> withSplice = {{kQualCalSegM, 10}, {kQualCalSegN, 5}, {kQualCalSegM, 10}};
  struct Case {
    const char* what;
    const std::vector<QualCalSegment>* segments;
    std::vector<int32_t> sites;  // pairs, relative to the aligned start (= read start here)
    std::string mask;
  };
  // With 10M5D10M, reference 10 to 14 has no read bases and falls back to base 9, and reference 15
  // is base 10. Site 13-17 therefore masks bases 9, 10 and 11.
  const Case cases[] = {
      {"site inside a deletion masks the base before it", &withDeletion, {12, 13},
       "00000000010000000000"},
      {"site starting inside a deletion", &withDeletion, {13, 17}, "00000000011100000000"},
      {"site over the whole span masks every base", &withDeletion, {-3, 40},
       "11111111111111111111"},
      {"site reaching in from before the read", &withDeletion, {-5, 2}, "11000000000000000000"},
      {"site running past the end", &withDeletion, {22, 40}, "00000000000000000111"},
      {"site after the read", &withDeletion, {25, 30}, "00000000000000000000"},
      {"site before the read", &withDeletion, {-10, -2}, "00000000000000000000"},
      {"sites add up", &withDeletion, {0, 1, 3, 5, 4, 6}, "10011100000000000000"},
      {"site over an insertion takes the inserted bases", &withInsertion, {9, 11},
       "0000000001111000000000"},
      {"site right after an insertion", &withInsertion, {10, 11}, "0000000000001000000000"},
      {"site after a splice masks the base facing it", &withSplice, {16, 17},
       "00000000000100000000"},
      {"site inside a splice masks the base before it", &withSplice, {12, 13},
       "00000000010000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& segs = *c.segments;
    int used = 0;
    int64_t span = 0;
    for (const QualCalSegment& s : segs) {
      // Deletions and splices take no read bases and insertions take no reference, so the two
      // totals differ: 10M5D10M uses 20 bases over a span of 25, and 10M2I10M uses 22 over 20.
      if (s.kind != kQualCalSegD && s.kind != kQualCalSegN) used += s.length;
      if (s.kind != kQualCalSegI) span += s.length;
    }
    // The fill value 7 is neither 0 nor 1, so an entry that maskKnownSites leaves unwritten shows
    // up as a 7 in the text.
    std::vector<uint8_t> mask(static_cast<size_t>(used), 7);
    QualCalSegments::maskKnownSites(segs.data(), static_cast<int>(segs.size()), c.sites.data(),
                                    static_cast<int>(c.sites.size() / 2), used, 0, span, 0, span,
                                    mask.data());
    std::string text;
    for (uint8_t m : mask) text += static_cast<char>('0' + m);
    EXPECT_EQ(text, c.mask);
  }
}

TEST(QualCalSegments, MaskFollowsTheAlignedStartNotTheReadStart) {
  // A read from 100 with a 2-base leading deletion: the aligned start is 102 and its bases
  // count from there. Positions relative to 90.
  const QualCalSegment segs[] = {{kQualCalSegM, 8}};
  const int32_t sites[] = {12, 14, 5, 11};  // 102-103, and one that ends before the read's bases
  uint8_t mask[8];
  // Positions 12 and 10 are the aligned start 102 and the read start 100, both less 90. Their
  // lengths are 8 and 10, as the read's span includes the deletion. Site 12-14 thus masks bases 0
  // and 1.
  QualCalSegments::maskKnownSites(segs, 1, sites, 2, 8, 12, 8, 10, 10, mask);
  // The length is given explicitly because the expected text contains zero bytes, which would
  // otherwise end the literal early.
  EXPECT_EQ(std::string(mask, mask + 8), std::string("\1\1\0\0\0\0\0\0", 8));
}

TEST(QualCalSegments, ReferenceOffsetsMapToReadOffsets) {
  const QualCalSegment segs[] = {{kQualCalSegI, 2}, {kQualCalSegM, 5}, {kQualCalSegD, 3},
                                 {kQualCalSegM, 4}};
  struct Case {
    int64_t target, offset;
  };
  // For 2I5M3D4M, target 0 is base 2, after the insertion. Targets 5 to 7 lie in the deletion and
  // give base 6, the last one before it; 8 resumes at base 7. Target 12 is past the end and gives
  // 0.
  const Case cases[] = {{-1, 0}, {0, 2}, {4, 6}, {5, 6}, {7, 6}, {8, 7}, {11, 10}, {12, 0}};
  for (const Case& c : cases) {
    // A fresh walk for each target keeps one lookup's progress from affecting the next.
    QualCalSegmentWalk walk;
    EXPECT_EQ(refToReadOffset(segs, 4, c.target, &walk), c.offset) << c.target;
  }
  // A negative target counts as 0 unless the segments begin with an insertion.
  const QualCalSegment plain[] = {{kQualCalSegM, 5}};
  QualCalSegmentWalk walk;
  EXPECT_EQ(refToReadOffset(plain, 1, -3, &walk), 0);
  // One walk serves ascending targets.
  QualCalSegmentWalk shared;
  EXPECT_EQ(refToReadOffset(segs, 4, 1, &shared), 3);
  // Continues from where target 1 left the walk, across the deletion: target 9 is the second base
  // of the last segment, 7 + 1 = 8.
  EXPECT_EQ(refToReadOffset(segs, 4, 9, &shared), 8);
}
