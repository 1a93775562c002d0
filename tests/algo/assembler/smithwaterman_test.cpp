/*
 * Three aligners, plain, alternate-path and prefix, are driven through one interface and compared
 * by cigar text, offset, score and flags. The plain one is also checked in its scalar, vector and
 * batch forms, which have to agree on how ties are broken. Further tests fix how bad input is
 * refused, how working memory is sized and reused, and where the batch areas lie in their shared
 * block. The final test reads the disassembled library to see which instructions the fills
 * contain.
 */
#include "algo/assembler/smithwaterman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "algo/assembler/cigarutils.h"
#include "algo/assembler/swprefix.h"

using namespace SMITHWATERMAN;

namespace {

// One alignment's outcome held by value, so that several can be kept side by side and compared
// after their cigars are gone.
struct Aligned {
  std::string cigar;
  int offset, score, refEnd, readEnd;
  SWAlignmentResult flags;
};

Aligned run(SmithWaterman& aligner, const std::string& ref, const std::string& read,
            const SWParameters& p = defaultSWParameters) {
  Cigar c;
  // The result writes the cigar through this pointer to a local. The copy returned in flags
  // therefore outlives its cigar and may be read for its flags only.
  SWAlignmentResult r(&c);
  aligner.align(r, ref.data(), int32_t(ref.size()), read.data(), int32_t(read.size()), p);
  return {CigarUtils::toString(c), r.alignmentOffset, r.maxScore, r.refEnd, r.readEnd, r};
}

// The same read, TTACGTAC on ACGTACGT, shows what the strategies do with two overhanging bases:
// 2S6M at offset 0 when clipped, 8M at offset -2 when ignored, 2I6M at offset 0 as an indel. A gap
// inside a run of equal bases goes to its left end, as 3M1D6M shows for one A missing from four.
TEST(SmithWaterman, OverhangStrategiesAndTieOrder) {
  struct Case {
    const char* ref;
    const char* read;
    int strategy;
    const char* cigar;
    int offset;
    int refEnd, readEnd;  // -1: not checked
  } cases[] = {
      {"TTACGTTT", "ACGT", SOFTCLIP, "4M", 2, 6, 4},
      {"GGCATTACAGGC", "ATTACA", SOFTCLIP, "6M", 3, 9, 6},
      {"ACGTACGT", "TTACGTAC", SOFTCLIP, "2S6M", 0, -1, -1},
      {"ACGTACGT", "GTACGTTT", SOFTCLIP, "6M2S", 2, 8, 6},
      {"ACGTACGT", "TTACGTAC", OVERHANG_IGNORED, "8M", -2, -1, -1},
      {"ACGTACGT", "TTACGTAC", LEADING_OVERHANG_AS_INDEL, "2I6M", 0, -1, -1},
      {"CCCAAAAGGG", "CCCAAAGGG", SOFTCLIP, "3M1D6M", 0, -1, -1},
      {"CCCAAAGGG", "CCCAAAAGGG", SOFTCLIP, "3M1I6M", 0, -1, -1},
      {"ACGTTGCAAGT", "TCGTTGCAAGT", SOFTCLIP, "11M", 0, -1, -1},  // bad first bases stay M
      {"GGGGACGTACGTCA", "ACGTACGTCA", OVERHANG_AS_INDEL, "4D10M", 0, 14, 10},
      {"ACGTACGTCA", "GGGGACGTACGTCA", OVERHANG_AS_INDEL, "4I10M", 0, 10, 14},
      {"ACGTACGTCATT", "GAACGTACGTCA", OVERHANG_IGNORED, "12M", -2, -1, -1},
      // a reference byte outside ACGTN matches a read N and nothing else
      {"ACGTXCGTAC", "ACGTNCGTAC", SOFTCLIP, "10M", 0, -1, -1},
  };
  for (const Case& c : cases) {
    // Both fills must give the same answer, including the choice among equally good paths.
    for (bool scalar : {false, true}) {
      SWPairwiseAlignment aligner(c.strategy);
      Cigar cig;
      SWAlignmentResult r(&cig);
      if (scalar)
        aligner.alignScalar(r, c.ref, int32_t(std::strlen(c.ref)), c.read,
                            int32_t(std::strlen(c.read)), defaultSWParameters);
      else
        aligner.align(r, c.ref, int32_t(std::strlen(c.ref)), c.read, int32_t(std::strlen(c.read)),
                      defaultSWParameters);
      std::string what = std::string(c.read) + " on " + c.ref + " strategy " +
                         std::to_string(c.strategy) + (scalar ? " scalar" : " vector");
      EXPECT_EQ(c.cigar, CigarUtils::toString(cig)) << what;
      EXPECT_EQ(c.offset, r.alignmentOffset) << what;
      // Both ends are exclusive and leave clipped bases out: 6M2S at offset 2 ends at 8 on the
      // reference and 6 on the read.
      if (c.refEnd >= 0) {
        EXPECT_EQ(c.refEnd, r.refEnd) << what;
        EXPECT_EQ(c.readEnd, r.readEnd) << what;
      }
    }
  }
  // The score of the X/N case: the pair matches on every base.
  SWPairwiseAlignment aligner;
  EXPECT_EQ(200 * 10, run(aligner, "ACGTXCGTAC", "ACGTNCGTAC").score);
  // X does not match even itself, so the pair X/X costs 150 and the total is 1650.
  EXPECT_EQ(-150 + 9 * 200, run(aligner, "ACGTXCGTAC", "ACGTXCGTAC").score);
  EXPECT_EQ(200 * 6, run(aligner, "GGCATTACAGGC", "ATTACA").score);
}

TEST(SmithWaterman, EmptyOrOversizedInputIsRefusedAndResultUntouched) {
  SWPairwiseAlignment plain;
  SWPairwiseAlignmentWithAlterPath alter;
  SWPairwiseAlignmentPrefix prefix;
  SmithWaterman* aligners[] = {&plain, &alter, &prefix};
  struct Case {
    std::string ref, read;
    SWParameters p;
    const char* message;  // nullptr: only the type is checked
  } cases[] = {
      {"", "", defaultSWParameters, "strlen(reference) == 0"},
      {"", "ACGT", defaultSWParameters, "strlen(reference) == 0"},
      {"ACGT", "", defaultSWParameters, "strlen(read) == 0"},
      // scores that cannot be held in 32 bits along the path
      {"ACGT", "ACGT", {1 << 29, -1, -1, -1}, nullptr},
  };
  for (SmithWaterman* a : aligners) {
    for (const Case& c : cases) {
      // The cigar and score start with recognisable values, so a refused call that wrote to either
      // would show. The offset of -1 is what the constructor sets.
      Cigar cig{{3, &CigarOperator::M}};
      SWAlignmentResult r(&cig);
      r.maxScore = 7;
      try {
        // The last case overflows on its score alone: four matches at 2^29 add up to 2^31, one
        // more than a signed 32-bit value can hold.
        a->align(r, c.ref.data(), int32_t(c.ref.size()), c.read.data(), int32_t(c.read.size()), c.p);
        ADD_FAILURE() << "accepted " << c.ref << "/" << c.read;
      } catch (const std::runtime_error& e) {
        if (c.message) {
          EXPECT_STREQ(c.message, e.what());
        }
      }
      EXPECT_EQ("3M", CigarUtils::toString(cig));
      EXPECT_EQ(7, r.maxScore);
      EXPECT_EQ(-1, r.alignmentOffset);
    }
  }
  // Matrices that cannot be addressed are refused before anything is allocated (the sequences
  // are never read).
  Cigar cig;
  SWAlignmentResult r(&cig);
  const char* dummy = "A";
  // 100000 by 100000 bases would need about 10^10 cells. The pointer has a single base behind it,
  // so reading up to the stated length would run past its end.
  EXPECT_THROW(plain.align(r, dummy, 100000, dummy, 100000, defaultSWParameters), std::runtime_error);
  EXPECT_THROW(alter.align(r, dummy, 100000, dummy, 100000, defaultSWParameters), std::runtime_error);
  EXPECT_TRUE(cig.empty());
}

TEST(SmithWaterman, WorkingBufferGrowsOnceWithHeadroom) {
  SWPairwiseAlignment aligner;
  EXPECT_EQ(0, aligner.scratchCapacity());
  run(aligner, std::string(40, 'A'), std::string(30, 'A'));
  // The row width is the read length plus one, rounded up to a multiple of 4: 30 gives 34 / 4 * 4
  // = 32. With 41 rows the capacity is (41 * 3 + 5) * 32 + 516 = 4612.
  const int64_t w1 = (30 + 1 + 3) / 4 * 4;
  EXPECT_EQ((41 * 3 + 5) * w1 + 4 + 512, aligner.scratchCapacity());
  run(aligner, std::string(90, 'C'), std::string(61, 'C'));
  const int64_t w2 = (61 + 1 + 3) / 4 * 4;
  // Here the width is 64 and the capacity 278 * 64 + 516 = 18308.
  const int64_t grown = (91 * 3 + 5) * w2 + 4 + 512;
  EXPECT_EQ(grown, aligner.scratchCapacity());
  // A smaller problem keeps the larger buffer, and what the earlier run left in it must not affect
  // the result.
  Aligned small = run(aligner, "TTACGTTT", "ACGT");
  EXPECT_EQ(grown, aligner.scratchCapacity());
  EXPECT_EQ("4M", small.cigar);
}

// The padding is 10 bases long, as the 30M expected for a padded core of 10 shows.
std::string padded(const std::string& core) { return swPadding + core + swPadding; }

// When one more T is inserted next to a T, either place gives the same read, so the indel is
// flagged ambiguous and put at the left: 10 padding bases plus ACG make 13M. Identical sequences
// return a full match without a score, while a single mismatch is scored as usual, -150 + 29 * 200
// = 5650.
TEST(SmithWaterman, PrefixAlignerStripsSharedEnds) {
  struct Case {
    std::string ref, read;
    const char* cigar;
    int score;  // INT32_MIN: not checked
    bool ambiguous;
  } cases[] = {
      {padded("ACGTACGT"), padded("ACGTTACGT"), "13M1I15M", INT32_MIN, true},
      {padded("ACGTACGT"), padded("ACGACGT"), "13M1D14M", INT32_MIN, true},
      {padded("ACGTACGTAA"), padded("ACGTCCGTAA"), "30M", -150 + 29 * 200, false},
      {padded("ACGTACGTAA"), padded("ACGTACGTAA"), "30M", 0, false},  // score left as it was
      {std::string(swPadding) + "ACGT", std::string(swPadding) + "ACGTTT", "14M2I", INT32_MIN, true},
      {"ACGTACGT", "ACGTTACGT", "3M1I5M", INT32_MIN, false},  // no padding: the plain alignment
  };
  for (const Case& c : cases) {
    SWPairwiseAlignmentPrefix aligner;
    Aligned a = run(aligner, c.ref, c.read);
    EXPECT_EQ(c.cigar, a.cigar) << c.read;
    EXPECT_EQ(0, a.offset) << c.read;
    // Ambiguous cases and the unpadded one are judged by cigar, offset and flag alone.
    if (c.score != INT32_MIN) {
      EXPECT_EQ(c.score, a.score) << c.read;
    }
    EXPECT_EQ(c.ambiguous, a.flags.ambiguousIndel) << c.read;
  }
}

TEST(SmithWaterman, PrefixAlignerRealignsAmbiguousIndelsWhenAsked) {
  SWPairwiseAlignmentPrefix aligner;
  // With this set, an ambiguous indel is aligned again in full. Cigar and score then equal the
  // plain aligner's, and the flag is cleared.
  aligner.realignIfAmbiguous = true;
  Aligned a = run(aligner, padded("ACGTACGT"), padded("ACGTTACGT"));
  SWPairwiseAlignment plain;
  Aligned want = run(plain, padded("ACGTACGT"), padded("ACGTTACGT"));
  EXPECT_EQ(want.cigar, a.cigar);
  EXPECT_EQ(want.score, a.score);
  EXPECT_FALSE(a.flags.ambiguousIndel);
}

TEST(SmithWaterman, AlternatePathMarksInsertionsAndTies) {
  SWPairwiseAlignmentWithAlterPath aligner;
  Aligned ins = run(aligner, "ACGTACGGTCAT", "ACGTACCGGTCAT");
  // The extra C sets alterPath. The substitution below gives a plain 12M and leaves the flag
  // unset.
  EXPECT_TRUE(ins.flags.alterPath);
  EXPECT_EQ("5M1I7M", ins.cigar);  // leftmost in the C run
  Aligned snp = run(aligner, "ACGTACGGTCAT", "ACGTACTGTCAT");
  EXPECT_FALSE(snp.flags.alterPath);
  EXPECT_EQ("12M", snp.cigar);
  EXPECT_FALSE(ins.flags.kernelFlag || ins.flags.weakAlterPath);

  // Gaps of a thousand bases and more keep their length (the marks once shared the entry).
  std::string ref;
  uint32_t x = 12345;
  for (int i = 0; i < 2700; ++i) {
    // Unsigned arithmetic wraps, so the sequence is the same on every platform. The base is taken
    // from bits 16 and 17 because the low bits of such a generator repeat quickly. Another seed
    // could put equal bases at a gap's edges and move the expected position away from 100M.
    x = x * 1103515245u + 12345u;
    ref += "ACGT"[(x >> 16) & 3];
  }
  // One flank of 100 matches earns 20000, far more than a gap of 2500 bases costs at these scores,
  // so bridging the gap beats clipping a flank.
  const SWParameters cheapGaps{200, -150, -260, -1};
  SWPairwiseAlignment plain;
  for (int gap : {999, 1000, 1500, 2000, 2500}) {
    // The read is the window without its middle: for gap 999, bases 0 to 99 and 1099 to 1198.
    // Swapping the two turns the deletion into an insertion of equal length. The longest gap needs
    // 100 + 2500 + 100 = 2700 bases, which is the length of ref.
    const std::string read = ref.substr(0, 100) + ref.substr(100 + gap, 100);
    const std::string window = ref.substr(0, 200 + gap);
    Aligned del = run(aligner, window, read, cheapGaps);
    EXPECT_EQ("100M" + std::to_string(gap) + "D100M", del.cigar) << gap;
    EXPECT_EQ(run(plain, window, read, cheapGaps).cigar, del.cigar) << gap;
    Aligned insertion = run(aligner, read, window, cheapGaps);
    EXPECT_EQ("100M" + std::to_string(gap) + "I100M", insertion.cigar) << gap;
    EXPECT_TRUE(insertion.flags.alterPath);
    EXPECT_FALSE(insertion.flags.weakAlterPath);
  }
}

TEST(SmithWaterman, BatchAlignment) {
  uint32_t capacity = 0;
  void* block = nullptr;
  SWBatchWorkAreas areas;
  const std::string ref = padded("GATTACAGGCATTACGATCGATCGGATC");
  const std::string hap = ref;
  // The sizes are given without padding, since the areas add 10 bases at each end themselves;
  // hence the 20 taken off each length.
  CigarUtils::allocSWBuffers(capacity, block, int(ref.size()) - 20, int(hap.size()) - 20, areas);
  const int m = int(hap.size()), n = int(ref.size());

  SWPairwiseAlignment aligner;
  Cigar c;
  SWAlignmentResult r(&c);
  // Haplotype and reference are identical here, 28 bases plus 20 of padding, so 48M and a score of
  // 9600 are expected.
  aligner.alignInBatch(r, ref.data(), n, hap.data(), m, defaultSWParameters, areas, 0, m, 1, 0);
  EXPECT_EQ(std::to_string(m) + "M", CigarUtils::toString(c));
  EXPECT_EQ(0, r.alignmentOffset);
  EXPECT_EQ(200 * m, r.maxScore);

  // Only SOFTCLIP, and the check comes before anything else.
  SWPairwiseAlignment indel(OVERHANG_AS_INDEL);
  Cigar c2;
  SWAlignmentResult r2(&c2);
  try {
    // The reference length is 0 as well, so the message shows that the strategy is tested before
    // the lengths.
    indel.alignInBatch(r2, ref.data(), 0, hap.data(), m, defaultSWParameters, areas, 0, m, 1, 0);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Should not use overhand_strategy other than SOFTCLIP", e.what());
  }
  // An undersized work area or inconsistent row counts are refused, never overrun.
  const std::string longer = hap + "ACGT";
  EXPECT_THROW(aligner.alignInBatch(r2, ref.data(), n, longer.data(), m + 4, defaultSWParameters,
                                    areas, 0, m + 4, 1, 0),
               std::runtime_error);
  EXPECT_THROW(aligner.alignInBatch(r2, ref.data(), n, hap.data(), m, defaultSWParameters, areas,
                                    m + 1, m, 1, 0),
               std::runtime_error);
  EXPECT_THROW(aligner.alignInBatch(r2, ref.data(), n, hap.data(), m, defaultSWParameters, areas,
                                    0, m - 10, 1, 5),
               std::runtime_error);
  Cigar out{{3, &CigarOperator::M}};
  EXPECT_THROW(CigarUtils::alignToReferenceWithOverhang(ref.data(), n - 20, longer.data(), m - 16,
                                                        0, m + 4, 1, 0, m - 16, out, areas),
               std::runtime_error);
  // c2 and r2 went through the refused batch calls above and must still be as they were
  // constructed.
  EXPECT_TRUE(c2.empty());
  EXPECT_EQ(-1, r2.alignmentOffset);

  // Empty haplotypes in both haplotype alignments.
  for (bool batch : {false, true}) {
    Cigar e{{3, &CigarOperator::M}};
    bool ok = batch ? CigarUtils::alignToReferenceWithOverhang(ref.data() + 10, n - 20, "", 0, 0,
                                                               20, 1, 0, m - 20, e, areas)
                    : CigarUtils::alignToReference(ref.data() + 10, n - 20, "", 0, e);
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::to_string(n - 20) + "D", CigarUtils::toString(e));
  }
  // The block belongs to the caller and is released with free, not delete.
  std::free(block);
}

TEST(SmithWaterman, BatchWorkAreasLayoutAndGrowth) {
  uint32_t capacity = 0;
  void* block = nullptr;
  SWBatchWorkAreas areas;
  const int R = 50, A = 40, pad = 10;
  CigarUtils::allocSWBuffers(capacity, block, R, A, areas);
  // Each dimension is padded at both ends and has one border line: 71 rows, 61 columns and 4331
  // cells.
  const int64_t rows = R + 2 * pad + 1, cols = A + 2 * pad + 1, cells = rows * cols;
  const int64_t span = std::max(rows, cols);
  // Each cell takes 45 bytes, eleven 4-byte matrices and one marker byte. Three 4-byte lists of
  // the longer dimension take 12 * span, and the two padded sequences take the rest. That makes
  // 195877 bytes, and half as much again is allocated, 293815.
  const int64_t bytes = A + R + 4 * pad + 45 * cells + 12 * span;
  EXPECT_EQ(uint32_t(bytes * 3 / 2), capacity);
  char* base = static_cast<char*>(block);
  EXPECT_EQ(base, reinterpret_cast<char*>(areas.fwdH));
  EXPECT_EQ(base + 3 * cells * 4, reinterpret_cast<char*>(areas.colList0));
  EXPECT_EQ(base + (3 * cells + span) * 4, reinterpret_cast<char*>(areas.fwdELen));
  EXPECT_EQ(base + (11 * cells + 3 * span) * 4, reinterpret_cast<char*>(areas.marker));
  EXPECT_EQ(reinterpret_cast<char*>(areas.marker) + cells, areas.paddedRef);
  EXPECT_EQ(areas.paddedRef + R + 2 * pad, areas.paddedAlt);
  // The allocation call also sets starting values in the matrices, checked here at one entry each.
  EXPECT_EQ(-1073741824, areas.fwdE[rows - 1]);
  EXPECT_EQ(-1000000000, areas.bwdE[0]);
  EXPECT_EQ(0, areas.fwdH[5 * rows]);
  // A smaller problem reuses the block; a larger one replaces it.
  void* first = block;
  CigarUtils::allocSWBuffers(capacity, block, R - 10, A, areas);
  EXPECT_EQ(first, block);
  EXPECT_EQ(uint32_t(bytes * 3 / 2), capacity);
  // 171 rows by 61 columns need over 469000 bytes, more than the spare half can absorb, so the
  // block has to grow.
  CigarUtils::allocSWBuffers(capacity, block, R * 3, A, areas);
  EXPECT_GT(capacity, uint32_t(bytes * 3 / 2));
  // Sizes whose block cannot be represented are refused with the old block released.
  EXPECT_THROW(CigarUtils::allocSWBuffers(capacity, block, 20000, 20000, areas), std::runtime_error);
  // About 4 * 10^8 cells at 45 bytes do not fit a 32-bit capacity. As the refused call has
  // released the old block, this free relies on block no longer holding that address.
  std::free(block);
}

}  // namespace

namespace {

// Nothing checks the processor before the default and batch fills run, so their object code must
// stay within the x86-64 baseline: no SSSE3/SSE4 instruction and no VEX encoding.
TEST(SmithWaterman, DefaultFillUsesOnlyTheBaselineInstructionSet) {
  // Leaving out the raw bytes puts the mnemonic straight after the first tab of a line, which the
  // parsing below depends on.
  const std::string cmd = std::string("objdump -d --no-show-raw-insn ") + KORV_ASSEMBLER_LIB;
  // popen starts a shell and can succeed even when objdump is not installed; that failure shows
  // only in the exit status and the instruction count at the end.
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::string member, line;
  char buf[4096];
  int checked = 0;
  while (fgets(buf, sizeof buf, pipe)) {
    line = buf;
    if (line.rfind("In archive", 0) == 0) continue;
    // Each archive member opens with such a header. Its name is kept, because the instruction
    // lines that follow do not repeat it.
    size_t of = line.find(":     file format");
    if (of != std::string::npos) {
      member = line.substr(0, of);
      continue;
    }
    // The fills' AVX2 rows live in their own objects; these two call them only on AVX2.
    if (member.find("smithwaterman.cpp.o") == std::string::npos && member.find("swbatch.cpp.o") == std::string::npos)
      continue;
    size_t tab = line.find('\t');
    // Labels and blank lines have no tab and hold no instruction.
    if (tab == std::string::npos) continue;
    std::string mnemonic = line.substr(tab + 1);
    mnemonic = mnemonic.substr(0, mnemonic.find_first_of(" \n"));
    ++checked;
    // These mnemonics have no v prefix, so they are listed by name. The check after them goes by
    // that prefix and excepts verr and verw, which start with v but are not vector instructions.
    for (const char* bad : {"pshufb", "pmaxsd", "pminsd", "pmulld", "pblendvb", "ptest"})
      EXPECT_NE(bad, mnemonic) << line;
    // VEX-encoded forms are the v-prefixed mnemonics of vector instructions.
    EXPECT_FALSE(mnemonic.size() > 2 && mnemonic[0] == 'v' && mnemonic != "verr" && mnemonic != "verw")
        << line;
  }
  EXPECT_EQ(0, pclose(pipe));
  // If the object names stopped matching, nothing would be checked and the loop would pass; this
  // minimum catches that.
  EXPECT_GT(checked, 100);
}

}  // namespace
