// Reads under realignment: clips put back, acceptance of a move, edit distance, the rebuilt
// record's NM and MD tags, and which reads may not move at all.
#include <gtest/gtest.h>

#include "algo/readproc/realignerengine.h"
#include "algo/readproc/realignerread.h"
#include "realignertestutil.h"

namespace {

using realigntest::cigar;
using realigntest::cigarText;
using realigntest::makeRead;
using realigntest::ReadSpec;

// Lays out one raw NM tag: name, type letter, then the value's bytes, lowest first. The type alone
// sets the width, so nmAux('S', 2) ends in the two bytes 2 and 0.
std::string nmAux(char type, int value) {
  std::string aux = "NM";
  aux += type;
  const int size = (type == 'c' || type == 'C') ? 1 : (type == 's' || type == 'S') ? 2 : 4;
  for (int i = 0; i < size; ++i) aux += static_cast<char>((value >> (8 * i)) & 0xFF);
  return aux;
}

// The CIGAR given to setCigar covers the unclipped bases only: 40M2D50M reads 90 bases, and with
// the 10S put back the result reads all 100 of the record.
TEST(RealignRead, NewCigarsGetTheReadsSoftClipsBack) {
  struct Case {
    const char* in;
    const char* unclipped;
    const char* update;
    const char* out;
  } cases[] = {
      {"10S90M", "90M", "40M2D50M", "10S40M2D50M"},
      {"10S80M10S", "80M", "40M2D40M", "10S40M2D40M10S"},
      {"5H95M", "95M", "40M2D55M", "40M2D55M"},  // no soft clip: hard clips are dropped
  };
  for (const Case& c : cases) {
    auto read = makeRead({"r", 0, 1000, c.in});
    int lead = 0, trail = 0;
    read->countClippedHighQual(lead, trail, 0);
    AlignedRead A(read.get(), lead, trail);
    A.copyUnclippedCigar();
    EXPECT_EQ(cigarText(A.newCigar), c.unclipped);
    A.setCigar(cigar(c.update));
    EXPECT_EQ(cigarText(A.newCigar), c.out);
  }
}

// The limit includes its end in both directions: from 1000, the starts 1200 and 800 pass while
// 1201 and 799 fail. A shift by 10 that keeps the read's own 100M is refused too.
TEST(RealignRead, MovesUpTo200BasesWithAChangedCigarAreAccepted) {
  auto read = makeRead({"r", 0, 1000, "100M"});
  struct Case {
    int newStart;
    const char* cigar;
    bool accepted;
  } cases[] = {{1200, "50M2D50M", true}, {1201, "50M2D50M", false}, {800, "50M2D50M", true},
               {799, "50M2D50M", false}, {1010, "100M", false}, {-1, "100M", false}, {-1, "", false}};
  for (const Case& c : cases) {
    AlignedRead A(read.get(), 0, 0);
    A.newStart = c.newStart;
    A.newCigar = cigar(c.cigar);
    EXPECT_EQ(A.acceptRealignment(200), c.accepted) << c.newStart << " " << c.cigar;
  }
}

// The C at offset 5 is one mismatch against the all-A window. An inner 2D or 2I adds its length,
// giving 1 + 2 = 3, while the leading 2D adds nothing.
TEST(RealignRead, EditDistanceCountsMismatchesAndInnerIndels) {
  const std::string W(200, 'A');
  std::string seq(90, 'A');
  seq[5] = 'C';
  auto read = makeRead({"r", 0, 1000, "90M", seq});
  struct Case {
    const char* cigar;
    int distance;
  } cases[] = {{"40M2D50M", 3}, {"2D90M", 1}, {"40M2I48M", 3}, {"90M", 1}};
  for (const Case& c : cases) {
    AlignedRead A(read.get(), 0, 0);
    A.newStart = 1000;
    A.newCigar = cigar(c.cigar);
    // The window's first base lies at 990, so the start 1000 is offset 10 in W. As W repeats one
    // base, a gap shifts the read without making new mismatches.
    A.computeEditDistance(W, 990);
    EXPECT_EQ(A.editDistance, c.distance) << c.cigar;
  }
}

TEST(RealignRead, RebuiltRecordsKeepNmWideEnoughAndLoseMd) {
  // The NUL that ends a Z tag has to be appended by hand, because a std::string made from a
  // literal stops before the literal's own.
  const std::string md = std::string("MDZ90") + '\0';
  // The NM type widens when the value needs it but does not narrow: 300 turns C into S and 70000
  // turns S into I, while 3 leaves an S two bytes wide. A record without NM gets none.
  struct Case {
    std::string aux;
    int distance;
    char type;  // 0: no NM
    int value;
  } cases[] = {
      {nmAux('C', 2), 3, 'C', 3},     {nmAux('c', 2), 3, 'C', 3},       {nmAux('s', 2), 3, 'S', 3},
      {nmAux('i', 2), 3, 'i', 3},     {nmAux('C', 2), 300, 'S', 300},   {nmAux('S', 2), 70000, 'I', 70000},
      {nmAux('C', 3), 3, 'C', 3},     {md, 3, 0, 0},                    {md + nmAux('C', 1) + "XAZx" + '\0', 300, 'S', 300},
  };
  for (const Case& c : cases) {
    auto read = makeRead({"r", 0, 1000, "90M", "", 30, 60, -1, 0, c.aux});
    AlignedRead A(read.get(), 0, 0);
    A.newStart = 1001;
    A.newCigar = cigar("40M2D50M");
    // Set directly instead of computed, so that a 90-base read can carry distances as large as
    // 70000.
    A.editDistance = c.distance;
    A.mappingQuality = 70;
    BamRecord* r = A.getRecord(true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pos, 1001);
    EXPECT_EQ(r->qual, 70);
    EXPECT_EQ(cigarToString(r->nCigar, bam_cigar(r)), "40M2D50M");
    EXPECT_EQ(bam_aux_find(r, "MD"), nullptr);
    const uint8_t* nm = bam_aux_find(r, "NM");
    if (!c.type) {
      EXPECT_EQ(nm, nullptr);
    } else {
      ASSERT_NE(nm, nullptr);
      EXPECT_EQ(static_cast<char>(*nm), c.type) << c.distance;
      EXPECT_EQ(bam_aux_to_int(nm), c.value);
    }
    EXPECT_EQ(bam_record_check(r, nullptr), 0);
    if (c.aux.find("XA") != std::string::npos) {
      EXPECT_STREQ(bam_aux_to_string(bam_aux_find(r, "XA")), "x");
    }
    bam_record_free(r);
  }
  // A read left as it was keeps its tags.
  auto read = makeRead({"r", 0, 1000, "90M", "", 30, 60, -1, 0, md});
  AlignedRead A(read.get(), 0, 0);
  EXPECT_NE(bam_aux_find(A.getRecord(false), "MD"), nullptr);
}

// Both limits are inclusive: a template length of 3000 and a mate 4300 - 1000 = 3300 away leave
// the read free, one more fixes it. The read at 900 covers 900 to 999, so it ends just before the
// position 1000 passed in and stays fixed.
TEST(RealignRead, ReadsThatMayNotMove) {
  struct Case {
    ReadSpec read;
    bool fixed;
  } cases[] = {
      {{"ok", 0, 1000, "100M"}, false},
      {{"ends-at-indel", 0, 900, "100M"}, true},
      {{"starts-at-indel", 0, 1000, "100M"}, false},
      {{"tlen3000", 0x1 | 0x20, 1000, "100M", "", 30, 60, 3900, 3000}, false},
      {{"tlen3001", 0x1 | 0x20, 1000, "100M", "", 30, 60, 3900, 3001}, true},
      {{"tlen-3001", 0x1 | 0x10, 1000, "100M", "", 30, 60, 900, -3001}, true},
      // The mate's start decides too, whatever the template length says.
      {{"mate3300", 0x1 | 0x20, 1000, "100M", "", 30, 60, 4300, 0}, false},
      {{"mate3301", 0x1 | 0x20, 1000, "100M", "", 30, 60, 4301, 0}, true},
      {{"mate-20kb", 0x1 | 0x10, 21000, "100M", "", 30, 60, 1000, -300}, true},
      {{"unmapped-mate-far", 0x1 | 0x8, 1000, "100M", "", 30, 60, 5000, 0}, true},
      {{"unmapped-mate-here", 0x1 | 0x8, 1000, "100M", "", 30, 60, 1000, 0}, false},
      {{"mapq0", 0, 1000, "100M", "", 30, 0}, true},
      {{"secondary", 0x100, 1000, "100M"}, true},
      {{"qcfail", 0x200, 1000, "100M"}, true},
      {{"duplicate", 0x400, 1000, "100M"}, false},
  };
  for (const Case& c : cases) {
    auto read = makeRead(c.read);
    EXPECT_EQ(readStaysFixed(*read, 1000, false, false), c.fixed) << c.read.name;
  }
  auto read = makeRead({"r", 0, 1000, "100M"});
  EXPECT_TRUE(readStaysFixed(*read, 1000, true, true)) << "every read group flow-based";
  EXPECT_FALSE(readStaysFixed(*read, 1000, false, true)) << "a read without read group";
}

}  // namespace
