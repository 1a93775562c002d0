/*
 * Checks CIGAR operations by turning compact strings into CIGARs, running one CigarUtils function
 * on them and comparing the text form of the result with an expected string. The cases sit in
 * tables, and each assertion prints the row it came from. Where a function writes to an output
 * CIGAR or edits one in place, the tests also look at what it leaves behind: stale content must be
 * replaced on success and kept when the input is refused with std::runtime_error.
 */
#include "algo/assembler/cigarutils.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string>

#include "assemblytestutil.h"

namespace {

// "5M2I3M" -> Cigar.
Cigar parse(const std::string& s) { return asmtest::parseCigar(s); }

// Nearly every expectation below compares this text, so the round trip at the end of the first
// test is what lets the others rely on it.
std::string str(const Cigar& c) { return CigarUtils::toString(c); }

TEST(CigarOperators, AreDistinctObjectsWithTheirConsumption) {
  const CigarOperator* ops[] = {&CigarOperator::M, &CigarOperator::I, &CigarOperator::D,
                                &CigarOperator::N, &CigarOperator::S, &CigarOperator::H,
                                &CigarOperator::P, &CigarOperator::EQ, &CigarOperator::X};
  std::string letters, read, ref;
  for (const CigarOperator* o : ops) {
    letters += o->character;
    read += o->consumesReadBases ? '1' : '0';
    ref += o->consumesReferenceBases ? '1' : '0';
    EXPECT_EQ(std::string(1, o->character), o->name);
  }
  EXPECT_EQ("MIDNSHP=X", letters);
  EXPECT_EQ("110010011", read);
  EXPECT_EQ("101100011", ref);
  Cigar c = parse("3S5M2I4D1N2P3=1X");
  // S, M, I, = and X add up to the read length, and M, D, N, = and X to the reference length. Both
  // sums are 14 here; the 2P counts in neither.
  EXPECT_EQ(3 + 5 + 2 + 3 + 1, c.getReadLength());
  EXPECT_EQ(5 + 4 + 1 + 3 + 1, c.getReferenceLength());
  EXPECT_EQ("", str(Cigar()));
  EXPECT_EQ("3S5M2I4D1N2P3=1X", str(c));
}

// The read is aligned to the haplotype and the haplotype to the reference; combining gives the
// read against the reference and returns its reference offset. For 4M at 6 through 5M2I5M,
// haplotype bases 5 and 6 are inserted, so the read begins on the second of them: 1I, then 3M, at
// reference offset 5.
TEST(CigarUtils, CombineProjectsReadThroughHaplotype) {
  struct Case {
    const char* read;
    const char* hap;
    int start;
    const char* expected;
    int offset;
  } cases[] = {
      {"10M", "", 3, "10M", 3},               // empty haplotype CIGAR: copy, start unchanged
      {"4M", "5M2I3M", 10, "4M", 10 - 10 + 8},  // start at the haplotype's end
      {"10M", "5M2I5M", 0, "5M2I3M", 0},
      {"10M", "5M3D5M", 0, "5M3D5M", 0},
      {"2D8M", "10M", 0, "8M", 2},            // a leading deletion becomes the offset
      {"5M2D3M", "5M2I5M", 0, "8M", 0},       // deleting haplotype-inserted bases
      {"4M", "5M2I5M", 6, "1I3M", 5},         // starts inside the insertion
      {"3M2S", "10M", 7, "3M2S", 7},          // runs off the haplotype into a clip
      {"2S4M", "3M1D7M", 1, "2S2M1D2M", 1},
  };
  for (const Case& c : cases) {
    Cigar out;
    int off = CigarUtils::combine(parse(c.read), parse(c.hap), out, c.start);
    EXPECT_EQ(c.expected, str(out)) << c.read << " through " << c.hap;
    EXPECT_EQ(c.offset, off) << c.read << " through " << c.hap;
  }
  // Aligned read bases past the haplotype's end are an internal error, in every build type.
  Cigar out;
  // The inner catch checks the message and rethrows, because EXPECT_THROW can only check the type.
  // The read needs 8 haplotype bases and 6M offers 6.
  EXPECT_THROW(
      {
        try {
          CigarUtils::combine(parse("5M3M"), parse("6M"), out, 0);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ("o1 == CigarOperator::I || o1 == CigarOperator::S", e.what());
          throw;
        }
      },
      std::runtime_error);
}

// In the rows that change, the indel is the last element and follows an M run. For 4M1D over ACAAA
// the deleted A can move left through the A run at 2 to 4, which gives 2M1D2M; an X run in front
// stops the move even in a repeat.
TEST(CigarUtils, LeftAlignIndelShiftsWithinThePrecedingMatchRun) {
  struct Case {
    const char* cigar;
    const char* ref;
    const char* read;
    const char* expected;
  } cases[] = {
      {"4M1D", "ACAAA", "ACAA", "2M1D2M"},
      {"5M1I", "ACGTA", "ACGTAC", "5M1I"},  // no repeat
      {"3M2D", "ATATA", "ATA", "2D3M"},
      {"4X1D", "AAAAA", "AAAA", "4X1D"},
      {"2M1D3M", "AAAAAA", "AAAAA", "2M1D3M"},
      {"3M2I", "CAC", "CACAC", "2I3M"},
  };
  for (const Case& c : cases) {
    Cigar cig = parse(c.cigar);
    CigarUtils::leftAlignIndel(cig, c.ref, c.read);
    EXPECT_EQ(c.expected, str(cig)) << c.cigar << " over " << c.ref;
  }
}

// Indels are shifted one after another, and the matches passed over join the next M run. In
// 3M1I3M1D2M the inserted C moves left by 2, leaving 1M1I and a run of 2 + 3 = 5; the deleted T
// then moves left by 2, leaving 3M1D and 2 + 2 = 4M.
TEST(CigarUtils, LeftAlignCigarSequentially) {
  struct Case {
    const char* cigar;
    const char* ref;
    const char* read;
    int refStart, readStart;
    const char* expected;
  } cases[] = {
      // only the M run directly before an indel counts: a clip in front keeps the insertion
      {"5S10M1I5M", "AAAAAAAAAAAAAAA", "CCCCCAAAAAAAAAAAAAAAA", 0, 0, "5S10M1I5M"},
      {"6M2D2M", "CACACACACA", "CACACACA", 0, 0, "2D8M"},
      {"3M1I3M1D2M", "ACCGTTTAC", "ACCCGTTAC", 0, 0, "1M1I3M1D4M"},
      {"3M1D2M", "GGACCCCT", "ACCCT", 2, 0, "1M1D4M"},  // starts inside the sequences
  };
  for (const Case& c : cases) {
    Cigar in = parse(c.cigar), out;
    CigarUtils::leftAlignCigarSequentially(in, c.ref, std::strlen(c.ref), c.read,
                                           std::strlen(c.read), c.refStart, c.readStart, out);
    EXPECT_EQ(c.expected, str(out)) << c.cigar;
    // in place
    CigarUtils::leftAlignCigarSequentially(in, c.ref, std::strlen(c.ref), c.read,
                                           std::strlen(c.read), c.refStart, c.readStart, in);
    // Input and output are the same object here, so the function must not lose elements it has yet
    // to read while it writes.
    EXPECT_EQ(c.expected, str(in)) << c.cigar;
  }
  // A CIGAR reaching past either sequence is refused before any base is read.
  struct Bad {
    const char* cigar;
    int refLen, readLen, refStart, readStart;
  } bad[] = {{"5M2D", 6, 5, 0, 0}, {"5M2I", 5, 6, 0, 0}, {"4M", 5, 5, 2, 0}, {"4M", 5, 5, 0, -1}};
  // The buffer holds 64 bases, more than any length passed, so the refusal must come from the
  // lengths and starts: 5M2D needs 7 reference bases of 6, and 4M from 2 needs 6 of 5.
  for (const Bad& b : bad) {
    Cigar in = parse(b.cigar), out = parse("1M");
    std::string bases(64, 'A');
    EXPECT_THROW(CigarUtils::leftAlignCigarSequentially(in, bases.data(), b.refLen, bases.data(),
                                                        b.readLen, b.refStart, b.readStart, out),
                 std::runtime_error)
        << b.cigar;
    EXPECT_EQ("1M", str(out));
  }
}

// The window is inclusive at both ends and counts read bases, soft clips among them. For 10M2I10M
// and 5 to 14, bases 5 to 9 give 5M, 10 and 11 give 2I, and 12 to 14 give 3M. Deletions touching
// either edge are kept, and equal neighbours merge, as 2D3D to 5D.
TEST(CigarUtils, TrimCigarCutsToReadSideWindow) {
  struct Case {
    const char* cigar;
    int start, end;
    const char* expected;
  } cases[] = {
      {"10M2I10M", 5, 14, "5M2I3M"},
      {"10M3D10M", 10, 19, "3D10M"},
      {"10M3D10M", 0, 9, "10M3D"},  // window ends on the base before the deletion
      {"5S10M", 7, 12, "6M"},
      {"3=2X5=", 1, 6, "2=2X2="},
      {"10M", 12, 15, ""},
      {"4M2D3D4M", 4, 7, "5D4M"},
  };
  for (const Case& c : cases) {
    Cigar cig = parse(c.cigar);
    CigarUtils::trimCigar(cig, c.start, c.end);
    EXPECT_EQ(c.expected, str(cig)) << c.cigar << " [" << c.start << "," << c.end << "]";
  }
  for (const char* bad : {"5M2N5M", "2H5M", "5M1P5M"}) {
    Cigar cig = parse(bad);
    try {
      CigarUtils::trimCigar(cig, 0, 20);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("Unsupported cigar operator in trimCigar", e.what());
    }
    // Two of the inputs have a valid 5M before the refused operator, so this also rules out a
    // half-trimmed result.
    EXPECT_EQ(bad, str(cig));
  }
}

// The output starts as 99M to show that old content is replaced. Substitutions stay inside M, and
// an empty haplotype succeeds as one deletion of the whole reference.
TEST(CigarUtils, AlignToReferenceGivesCleanHaplotypeCigars) {
  struct Case {
    const char* ref;
    const char* hap;
    const char* expected;
  } cases[] = {
      {"ACGTACGGTCAATGC", "ACGTACGGTCAATGC", "15M"},
      {"ACGTACGGTCAATGC", "ACGTACGATCAATGC", "15M"},      // substitution only
      {"GATTACACCCAAAAGGGTCATG", "GATTACACCCAAAGGGTCATG", "10M1D11M"},  // leftmost in the A run
      {"GATTACACCCAAAAGGGTCATG", "GATTACACCCAAAAAGGGTCATG", "10M1I12M"},
      {"ACGTACGGTCAATGC", "", "15D"},
  };
  for (const Case& c : cases) {
    Cigar out = parse("99M");
    EXPECT_TRUE(CigarUtils::alignToReference(c.ref, std::strlen(c.ref), c.hap, std::strlen(c.hap), out))
        << c.hap;
    EXPECT_EQ(c.expected, str(out)) << c.hap;
  }
}

}  // namespace
