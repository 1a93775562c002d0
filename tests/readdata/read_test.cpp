// Reads: the view of a record, the owned copy, CIGAR walks and mate-pair extraction.

#include "readdata/read.h"

#include <gtest/gtest.h>

#include "testutil.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/bamrecord.h"

namespace {

// KORV_TEST_DATA has to come from the build as the directory holding the test data. Only the last
// test in this file opens the sample; the others build their records in memory.
const std::string kSample = std::string(KORV_TEST_DATA) + "/sample.bam";

using testutil::parseCigar;

// Records are allocated with calloc, so they must go back through bam_record_free; the default
// delete of unique_ptr would not match that allocation.
struct RecordDeleter {
  void operator()(BamRecord* r) const { bam_record_free(r); }
};
using RecordPtr = std::unique_ptr<BamRecord, RecordDeleter>;

// Text tags as name/value pairs, e.g. {"BI", "ABC"}; other types as raw bytes in `rawAux`.
struct RecordSpec {
  std::string name = "r1";
  uint16_t flag = 0;
  int32_t tid = 0;
  int32_t pos = 100;
  uint8_t mapq = 60;
  std::string cigar = "10M";
  int32_t mtid = -1;
  int32_t mpos = -1;
  int32_t isize = 0;
  std::string bases = "ACGTACGTAC";
  std::vector<std::pair<std::string, std::string>> textTags;
  // Must hold whole encoded fields, since the bytes are appended unchecked after the text tags:
  // two name bytes, a type byte, then the value.
  std::string rawAux;
};

RecordPtr makeRecord(const RecordSpec& s) {
  std::vector<uint32_t> cigar = parseCigar(s.cigar);
  std::string aux;
  // The terminator is added as a one-character string because appending the literal "\0" would
  // stop at its first byte and add nothing. {"BI", "ABC"} thus becomes seven bytes: B, I, Z, A, B,
  // C and NUL.
  for (const auto& [tag, value] : s.textTags) aux += tag + "Z" + value + std::string(1, '\0');
  aux += s.rawAux;
  std::vector<uint8_t> quals(s.bases.size());
  // Qualities cycle from 10 to 39, so base 0 has 10, base 29 has 39 and base 30 has 10 again.
  // Neighbouring bases differ, which lets a shifted copy show up in a comparison.
  for (size_t i = 0; i < quals.size(); ++i) quals[i] = static_cast<uint8_t>(10 + i % 30);
  RecordPtr r(static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord))));
  // The end handed over is pos + 1 whatever the CIGAR spans. Tests that expect a longer end, such
  // as 128 for a read at 100, therefore prove that Read works it out from the CIGAR.
  int rc = bam_record_build(
      r.get(), s.name.c_str(), s.name.size(), s.flag, s.tid, s.pos,
      static_cast<uint32_t>(s.pos + 1), s.mapq, static_cast<uint16_t>(cigar.size()), cigar.data(),
      s.mtid, s.mpos, s.isize, static_cast<int32_t>(s.bases.size()), s.bases.c_str(), quals.data(),
      static_cast<int32_t>(aux.size()), reinterpret_cast<const uint8_t*>(aux.data()));
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns a record.
  EXPECT_EQ(rc, 0);
  return r;
}

// A zeroed record has a null data pointer and zero capacity, so a writeTo into it has to provide
// the buffer itself.
RecordPtr emptyRecord() {
  return RecordPtr(static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord))));
}

// Every tag of the record as "XX:type:value" for texts, "XX:type" otherwise, in record order.
std::vector<std::string> tagsOf(const BamRecord* r) {
  std::vector<const uint8_t*> tags;
  // The pointers lead into the record's own bytes: name at 0 and 1, type at 2, value from 3. They
  // hold only while the record is neither changed nor freed.
  bam_aux_list(r, tags);
  std::vector<std::string> out;
  for (const uint8_t* t : tags) {
    // The length of 2 is needed because the tag name has no terminator; the type byte follows it
    // directly.
    std::string s(reinterpret_cast<const char*>(t), 2);
    s += ':';
    s += static_cast<char>(t[2]);
    if (t[2] == 'Z') s += ":" + std::string(reinterpret_cast<const char*>(t + 3));
    out.push_back(s);
  }
  return out;
}

// A read of the given CIGAR with every base at quality `quals[i]`, built from a record the test
// keeps alive.
struct ViewedRead {
  // Declared before the view on purpose: members are destroyed in reverse order, so the view goes
  // first and never outlives the bytes it points into.
  RecordPtr record;
  Read read;
};

std::unique_ptr<ViewedRead> viewOf(const RecordSpec& spec) {
  auto v = std::make_unique<ViewedRead>();
  v->record = makeRecord(spec);
  v->read.setFrom(v->record.get());
  return v;
}

// The end is pos plus the reference bases of the CIGAR: 10M5D3N10M from 100 gives 128, clips
// adding nothing. The class combines bits: 1 for a paired read with its mate mapped to another
// contig, 4 for mapping quality 255, 8 for quality 0. Quality 255 with the mate elsewhere is 4 + 1
// = 5.
TEST(Read, SetFromComputesEndAndClass) {
  struct Case {
    const char* what;
    uint16_t flag;
    uint8_t mapq;
    int32_t tid, mtid;
    const char* cigar;
    const char* bases;
    uint32_t end;
    uint8_t readClass;
  };
  const Case cases[] = {
      {"no CIGAR covers one base", 0x4, 60, 0, -1, "", "ACGT", 101, 0},
      {"deletion and skip count", 0, 60, 0, -1, "5S10M5D3N10M2S", "ACGTACGTACGTACGTACGTACGTACG",
       128, 0},
      {"mapq 255, mate elsewhere", 0x1, 255, 0, 1, "4M", "ACGT", 104, 5},
      {"mapq 0, mate unmapped", 0x1 | 0x8, 0, 0, 1, "4M", "ACGT", 104, 8},
      {"mapq 0, mate elsewhere", 0x1, 0, 0, 2, "4M", "ACGT", 104, 9},
      {"mate on the same contig", 0x1, 60, 0, 0, "4M", "ACGT", 104, 0},
      {"unpaired with another mtid", 0x0, 60, 0, 1, "4M", "ACGT", 104, 0},
      {"mapq 255 alone", 0, 255, 0, -1, "4M", "ACGT", 104, 4},
  };
  for (const Case& c : cases) {
    RecordSpec s;
    s.flag = c.flag;
    s.mapq = c.mapq;
    s.tid = c.tid;
    s.mtid = c.mtid;
    s.cigar = c.cigar;
    s.bases = c.bases;
    auto v = viewOf(s);
    const Read& r = v->read;
    EXPECT_EQ(r.end, c.end) << c.what;
    EXPECT_EQ(r.readClass, c.readClass) << c.what;
    EXPECT_EQ(r.length, static_cast<int32_t>(strlen(c.bases))) << c.what;
    EXPECT_STREQ(r.name, "r1");
    EXPECT_EQ(r.bases(), nullptr) << "a plain view decodes nothing";
    // The view shares the record's quality bytes instead of copying them, so a write through
    // quals() changes the record.
    EXPECT_EQ(r.quals(), bam_quals(v->record.get()));
    // The record has no BI tag, so the view falls back to the shared default buffer, which belongs
    // to no single read.
    EXPECT_EQ(r.insertionQuals(), defaultIndelQuals.data());
  }
}

// A mask holds the flag bits in its low 16 bits and the class bits above them: 0x80000 is class 8
// shifted left by 16, 0x10000 is class 1. One shared bit is enough to exclude, as flag 0x100 under
// 0x104 shows.
TEST(Read, MasksSelectFlagAndClassBits) {
  struct Case {
    uint16_t flag;
    uint8_t mapq;
    int32_t mtid;
    int mask;
    bool excluded;
  };
  const Case cases[] = {
      {0x400, 60, -1, 0x400, true},          {0x0, 60, -1, 0x400, false},
      {0x0, 0, -1, 0x80000, true},           {0x0, 60, -1, 0x80000, false},
      {0x0, 255, -1, 0x40000, true},         {0x1, 60, 3, 0x10000, true},
      {0x1, 60, 0, 0x10000, false},          {0x100 | 0x4, 0, -1, 0x200, false},
      {0x100, 0, -1, 0x104 | 0x80000, true},
  };
  for (const Case& c : cases) {
    RecordSpec s;
    s.flag = c.flag;
    s.mapq = c.mapq;
    s.mtid = c.mtid;
    auto v = viewOf(s);
    // The quality is cast to int because a uint8_t would print as a character. std::hex comes
    // after the flag and the quality, so only the mask is printed in hexadecimal.
    EXPECT_EQ(v->read.excludedBy(c.mask), c.excluded)
        << "flag " << c.flag << " mapq " << int(c.mapq) << " mask " << std::hex << c.mask;
  }
}

// Offsets are half-open, like the windows. For 10M5D10M at 100, position 112 lies in the deletion
// and maps to offset 10, and 118 is three bases into the second match, giving 13. An insertion
// goes to the window that ends at it: in 4M2I4M, [102,104) gives 2 to 6 and [104,106) gives 6 to
// 8, so adjoining windows share no base.
TEST(Read, GetAlignmentMapsWindowsToReadOffsets) {
  struct Case {
    const char* cigar;
    int32_t seqLen;  // 0: a record without stored bases
    Locus start, end;
    bool ok;
    int soff, eoff;
  };
  const Case cases[] = {
      {"10M5D10M", 20, 112, 118, true, 10, 13},  // starts inside the deletion
      {"10M5D10M", 20, 100, 112, true, 0, 10},   // ends inside the deletion
      {"10M5D10M", 20, 0, 1000, true, 0, 20},
      {"5S10M", 15, 90, 105, true, 5, 10},
      {"5S10M", 15, 103, 104, true, 8, 9},
      {"2H5S10M3S1H", 18, 100, 110, true, 5, 18},  // a window reaching the end takes the clip
      {"4M2I4M", 10, 104, 106, true, 6, 8},        // the insertion belongs to the window
      {"4M2I4M", 10, 102, 104, true, 2, 6},        // and is reached when the window ends at it
      {"3M100N3M", 6, 110, 150, true, 3, 3},       // window wholly inside the skip
      {"3M100N3M", 6, 50, 300, true, 0, 6},
      {"2=3X1P2M", 7, 101, 106, true, 1, 6},
      {"10M", 10, 110, 120, false, 0, 0},
      {"10M", 10, 50, 100, false, 0, 0},
      {"10M", 0, 100, 110, true, 0, 0},  // no bases stored: offsets stay inside the read
  };
  for (const Case& c : cases) {
    RecordSpec s;
    s.cigar = c.cigar;
    s.bases = std::string(static_cast<size_t>(c.seqLen), 'A');
    auto v = viewOf(s);
    // The start value -7 is no valid offset, so a call that reports success without setting its
    // outputs fails the checks below.
    int soff = -7, eoff = -7;
    bool ok = v->read.getAlignment(c.start, c.end, soff, eoff);
    std::string what =
        std::string(c.cigar) + " [" + std::to_string(c.start) + "," + std::to_string(c.end) + ")";
    ASSERT_EQ(ok, c.ok) << what;
    // For a window that misses the read only the result counts; the offsets are not checked then.
    if (!ok) continue;
    EXPECT_EQ(soff, c.soff) << what;
    EXPECT_EQ(eoff, c.eoff) << what;
  }
}

// All blocks of a walk as text: "[ref) [read) prev next" per block.
std::string walk(const Read& r, Locus start, Locus end, uint32_t mask) {
  AlignmentIterator it;
  r.initAlignmentIterator(it, start, end, mask);
  std::string out;
  // Stops after 99 blocks, so an iterator that fails to move on gives a wrong text instead of a
  // test that hangs.
  int guard = 0;
  while (r.nextAlignmentBlock(it) && ++guard < 100) {
    // After each call refPos and readPos stand just past the block, which makes them its exclusive
    // ends.
    out += "[" + std::to_string(it.blockStart) + "," + std::to_string(it.refPos) + ") [" +
           std::to_string(it.blockReadStart) + "," + std::to_string(it.readPos) + ") " +
           std::to_string(it.prevKind) + " " + std::to_string(it.nextKind) + "; ";
  }
  return out;
}

TEST(Read, AlignmentIteratorWalksBlocks) {
  const std::string other = std::to_string(kAlignKindOther);
  struct Case {
    const char* cigar;
    Locus start, end;
    uint32_t mask;
    std::string blocks;
  };
  const Case cases[] = {
      {"5M2I5M", 102, 108, 1, "[102,105) [2,5) 1 2; [105,108) [7,10) 2 1; "},
      // Every operator: soft clips at the window start and end, the skip and the pad are
      // stepped over and show only as the neighbour kind.
      {"2H3S4M2I3D2N3=2X1P2S1H", 0, 1000, 1 | 2 | 4 | 16,
       "[100,100) [0,3) 0 1; [100,104) [3,7) 16 2; [104,104) [7,9) 1 4; [104,107) [9,9) 2 " +
           other + "; [109,112) [9,12) 0 1; [112,114) [12,14) 1 " + other +
           "; [114,114) [14,16) 0 " + other + "; "},
      {"10M5D10M", 101, 106, 1 | 4, "[101,106) [1,6) 1 1; "},
      {"10M5D10M", 112, 118, 1 | 4, "[112,115) [10,10) 4 1; [115,118) [10,13) 4 1; "},
      {"10M5D10M", 112, 118, 1, "[115,118) [10,13) 4 1; "},
      {"3S10M", 103, 110, 1 | 16, "[103,110) [6,13) 1 0; "},  // the clip lies before the window
      {"10M", 200, 300, 1, ""},
      {"10M", 0, 50, 1, ""},
      {"4M0M4M", 100, 110, 1, "[100,104) [0,4) 0 1; [104,108) [4,8) 1 0; "},  // empty block skipped
  };
  for (const Case& c : cases) {
    RecordSpec s;
    s.cigar = c.cigar;
    std::vector<uint32_t> words = parseCigar(c.cigar);
    // The number of bases follows from the CIGAR, so the record agrees with itself. 5M2I5M needs
    // 12; D, N, H and P take no bases from the read.
    int32_t q = 0;
    for (uint32_t w : words) {
      if (bam_cigar_consumes_query(bam_cigar_op(w))) q += static_cast<int32_t>(bam_cigar_oplen(w));
    }
    s.bases = std::string(static_cast<size_t>(q), 'C');
    auto v = viewOf(s);
    EXPECT_EQ(walk(v->read, c.start, c.end, c.mask), c.blocks)
        << c.cigar << " [" << c.start << "," << c.end << ") mask " << c.mask;
  }
}

// The threshold is inclusive and hard clips hold no bases. In the first case the leading clip has
// 30, 10 and 25, of which two reach 20, and the trailing clip has 5 and 40, of which one does.
TEST(Read, CountsHighQualityBasesOfSoftClips) {
  struct Case {
    const char* cigar;
    std::vector<uint8_t> quals;
    int leading, trailing;
  };
  const Case cases[] = {
      {"2H3S10M2S", {30, 10, 25, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 5, 40}, 2, 1},
      {"10M", std::vector<uint8_t>(10, 40), 0, 0},
      {"1S1S3M", {20, 19, 40, 40, 40}, 1, 0},  // consecutive clips add up; 20 counts at 20
      {"5S5M", {}, 0, 0},                      // no bases stored
  };
  for (const Case& c : cases) {
    RecordSpec s;
    s.cigar = c.cigar;
    s.bases = std::string(c.quals.size(), 'G');
    auto v = viewOf(s);
    // Overwrites the record's generated qualities through the view. The copy is skipped when the
    // case stores no bases, as there is nothing to write to.
    if (!c.quals.empty()) std::memcpy(v->read.quals(), c.quals.data(), c.quals.size());
    int leading = -1, trailing = -1;
    v->read.countClippedHighQual(leading, trailing, 20);
    EXPECT_EQ(leading, c.leading) << c.cigar;
    EXPECT_EQ(trailing, c.trailing) << c.cigar;
  }
}

TEST(Read, CigarTextUsesEveryOperatorLetter) {
  // 268435455 is 2^28 - 1, the largest length that fits beside the 4-bit operation code in a
  // 32-bit CIGAR word.
  for (const char* text : {"3S47M", "", "1M2I3D4N5S6H7P8=9X10B", "268435455M"}) {
    RecordSpec s;
    s.cigar = text;
    // Only the CIGAR text is looked at, so the record stores no bases; matching the longest CIGAR
    // would take 268435455 of them.
    s.bases = "";
    auto v = viewOf(s);
    EXPECT_EQ(v->read.cigarString(), text);
  }
  // Packs length 3 with operation code 12. The letters end at B, which is code 9.
  const uint32_t invalid[] = {3u << 4 | 12};
  EXPECT_EQ(cigarToString(1, invalid), "3?") << "an operation code past B is not a letter";
}

// Plain reads for the mate routines: name, flag, pos, end, mpos and sample (-1: unknown).
struct MateRead {
  std::string name;
  uint16_t flag;
  Locus pos, end;
  int32_t mpos;
  int32_t sample = -1;
};

// A read that knows its sample, as the read cache's reads do through their read group.
class SampleRead : public Read {
 public:
  explicit SampleRead(int32_t s) : sample(s) {}
  int32_t sampleIndex() const override { return sample; }
  int32_t sample;
};

// Keeps list order in the text, so the comparisons check the order of extraction as well as
// membership.
std::string names(const std::list<Read*>& reads) {
  std::string s;
  for (const Read* r : reads) s += std::string(r->name) + "@" + std::to_string(r->pos) + " ";
  return s;
}

// Each routine moves pairs from one list to the other and leaves the rest in order. For mates, a
// read must start before the waiting read of its name ends: A@100 ends at 150, so A@160 replaces
// it, and A@200 then pairs because A@160 ends at 210. Overlapping pairs also need the mate
// position to lie before the end, while extractMatePairs pairs across gaps, as 100 with 900.
TEST(Read, ExtractsMatePairs) {
  enum Routine { kPairs, kMates, kMatePairs };
  struct Case {
    const char* what;
    Routine routine;
    int mask;
    std::vector<MateRead> reads;
    std::string to, from;
  };
  const Case cases[] = {
      {"overlapping mates",
       kMates,
       0,
       {{"A", 1, 100, 150, 140}, {"B", 1, 120, 170, 300}, {"A", 1, 140, 190, 100}},
       "A@100 A@140 ",
       "B@120 "},
      {"a mate past the end waits in place of the first",
       kMates,
       0,
       {{"A", 1, 100, 150, 160}, {"A", 1, 160, 210, 100}, {"A", 1, 200, 250, 160}},
       "A@160 A@200 ",
       "A@100 "},
      {"unpaired reads never pair",
       kMates,
       0,
       {{"A", 0, 100, 150, 140}, {"A", 0, 140, 190, 100}},
       "",
       "A@100 A@140 "},
      {"pairs need a mate starting before their end",
       kPairs,
       0,
       {{"A", 1, 100, 150, 140},
        {"C", 1, 110, 160, 500},
        {"A", 1, 140, 190, 100},
        {"C", 1, 500, 550, 110},
        {"D", 1, 120, 170, -1}},
       "A@100 A@140 ",
       "C@110 C@500 D@120 "},
      {"masked reads do not pair",
       kMatePairs,
       0x400,
       {{"A", 1, 100, 150, 900},
        {"B", 1 | 0x400, 110, 160, 900},
        {"B", 1, 120, 170, 900},
        {"A", 1, 900, 950, 100}},
       "A@100 A@900 ",
       "B@110 B@120 "},
      {"pairs leave in the order they complete",
       kMatePairs,
       0,
       {{"A", 1, 100, 150, 900},
        {"B", 1, 110, 160, 120},
        {"B", 1, 120, 170, 110},
        {"A", 1, 900, 950, 100}},
       "B@110 B@120 A@100 A@900 ",
       ""},
      // Two samples may reuse read names: a read never pairs with another sample's read.
      {"overlapping mates within each sample",
       kMates,
       0,
       {{"A", 1, 100, 150, 140, 0}, {"A", 1, 110, 160, 150, 1}, {"A", 1, 140, 190, 100, 0},
        {"A", 1, 150, 200, 110, 1}},
       "A@100 A@140 A@110 A@150 ",
       ""},
      {"overlapping pairs within each sample",
       kPairs,
       0,
       {{"A", 1, 100, 150, 140, 0}, {"A", 1, 110, 160, 900, 1}, {"A", 1, 140, 190, 100, 0}},
       "A@100 A@140 ",
       "A@110 "},
      {"mate pairs within each sample",
       kMatePairs,
       0,
       {{"A", 1, 100, 150, 900, 0}, {"A", 1, 110, 160, 950, 1}, {"A", 1, 900, 950, 100, 0}},
       "A@100 A@900 ",
       "A@110 "},
  };
  for (const Case& c : cases) {
    // The lists hold bare pointers, so this vector keeps the reads alive until both lists have
    // been compared.
    std::vector<std::unique_ptr<Read>> owned;
    std::list<Read*> from, to;
    for (const MateRead& m : c.reads) {
      auto r = std::make_unique<SampleRead>(m.sample);
      // The read keeps just a pointer to the name. It points into the constant table, which
      // outlives the read.
      r->name = m.name.c_str();
      r->flag = m.flag;
      r->pos = m.pos;
      r->end = m.end;
      r->mpos = m.mpos;
      // The pointer must be taken before the move below, which leaves r null.
      from.push_back(r.get());
      owned.push_back(std::move(r));
    }
    switch (c.routine) {
      case kPairs:
        Read::extractOverlappingPairs(from, to);
        break;
      case kMates:
        Read::extractOverlappingMates(from, to);
        break;
      case kMatePairs:
        // Only this routine takes a mask; the cases for the other two leave theirs at 0.
        Read::extractMatePairs(from, to, c.mask);
        break;
    }
    EXPECT_EQ(names(to), c.to) << c.what;
    EXPECT_EQ(names(from), c.from) << c.what;
  }
}

// Each character is added after multiplying the hash so far by 131: "AB" gives 65 * 131 + 66 =
// 8581. The sign of the byte matters, so reading characters as unsigned would change the hash of
// names with high bytes.
TEST(Read, NameHashIsTheDocumentedPolynomial) {
  EXPECT_EQ(readNameHash(""), 0u);
  EXPECT_EQ(readNameHash("AB"), 65u * 131 + 66);
  // Bytes above 127 count as negative.
  EXPECT_EQ(readNameHash("\xff"), static_cast<uint64_t>(-1));
}

TEST(BAMRead, AddsDefaultIndelTagsWhenAsked) {
  RecordSpec s;
  s.textTags = {{"RG", "rg1"}};
  RecordPtr src = makeRecord(s);
  BAMRead read(src.get(), nullptr, true);
  EXPECT_EQ(read.insertionQuals()[0], 'N');
  EXPECT_NE(read.insertionQuals(), defaultIndelQuals.data()) << "the read owns writable tags";
  // Separate buffers matter because callers write through these pointers; a shared one would let
  // insertion qualities overwrite deletion qualities.
  EXPECT_NE(read.insertionQuals(), read.deletionQuals());
  EXPECT_EQ(std::string(read.bases(), 10), "ACGTACGTAC");

  RecordPtr out = emptyRecord();
  read.writeTo(out.get());
  EXPECT_EQ(tagsOf(out.get()),
            (std::vector<std::string>{"RG:Z:rg1", "BI:Z:NNNNNNNNNN", "BD:Z:NNNNNNNNNN"}));
  EXPECT_EQ(bam_record_check(out.get(), nullptr), 0);
}

// A tag serves only if it is text with at least one character per base. One that is too short or
// of another type is reported as N, and addIndelQualTags drops it and appends a full one at the
// end, so the tag order changes. Longer text stays whole in the record, of which the read uses the
// first 10 characters.
TEST(BAMRead, IndelQualitiesOfEveryTagShape) {
  const std::string n10(10, 'N');
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> textTags;
    std::string rawAux;
    std::string ins, del;                // what the read reports
    std::vector<std::string> tagsAfter;  // written tags once addIndelQualTags has run
  };
  const Case cases[] = {
      {"both present",
       {{"BI", "ABCDEFGHIJ"}, {"BD", "abcdefghij"}},
       "",
       "ABCDEFGHIJ",
       "abcdefghij",
       {"BI:Z:ABCDEFGHIJ", "BD:Z:abcdefghij"}},
      {"BD first, BI missing",
       {{"BD", "abcdefghij"}},
       "",
       n10,
       "abcdefghij",
       {"BD:Z:abcdefghij", "BI:Z:" + n10}},
      {"short BI is replaced",
       {{"BI", "ABC"}, {"XX", "keep"}, {"BD", "abcdefghij"}},
       "",
       n10,
       "abcdefghij",
       {"XX:Z:keep", "BD:Z:abcdefghij", "BI:Z:" + n10}},
      {"BI of another type is replaced",
       {{"BD", "abcdefghij"}},
       std::string("BIi\x05\0\0\0", 7),
       n10,
       "abcdefghij",
       {"BD:Z:abcdefghij", "BI:Z:" + n10}},
      {"longer text is kept",
       {{"BI", "ABCDEFGHIJKL"}, {"BD", "abcdefghij"}},
       "",
       "ABCDEFGHIJ",
       "abcdefghij",
       {"BI:Z:ABCDEFGHIJKL", "BD:Z:abcdefghij"}},
  };
  // Both routes to the tags, the constructor argument and the later call, must end in the same
  // written record.
  for (bool atConstruction : {false, true}) {
    for (const Case& c : cases) {
      RecordSpec s;
      s.textTags = c.textTags;
      s.rawAux = c.rawAux;
      RecordPtr src = makeRecord(s);
      BAMRead read(src.get(), nullptr, atConstruction);
      std::string what = std::string(c.what) + (atConstruction ? " (constructor)" : "");
      if (!atConstruction) {
        EXPECT_EQ(std::string(read.insertionQuals(), 10), c.ins) << what;
        EXPECT_EQ(std::string(read.deletionQuals(), 10), c.del) << what;
        // These changes live in the view alone. Adding tags rebuilds the record, and refreshing
        // the view from the record's own fields there would lose them.
        read.flag |= 0x400;
        read.tid = 2;
        read.addIndelQualTags();
        EXPECT_EQ(read.flag & 0x400, 0x400) << what << ": view changes survive";
        EXPECT_EQ(read.tid, 2) << what;
      }
      EXPECT_EQ(std::string(read.insertionQuals(), 10), c.ins) << what;
      EXPECT_EQ(std::string(read.deletionQuals(), 10), c.del) << what;
      EXPECT_EQ(std::string(read.bases(), 10), "ACGTACGTAC") << what;
      RecordPtr out = emptyRecord();
      read.writeTo(out.get());
      EXPECT_EQ(tagsOf(out.get()), c.tagsAfter) << what;
      EXPECT_EQ(bam_record_check(out.get(), nullptr), 0) << what;
    }
  }
}

TEST(BAMRead, LongReadsReportIndelQualitiesForEveryBase) {
  // Longer than the shared default buffer, so falling back to that buffer would run past its end.
  const size_t n = kDefaultIndelQualsLength + 904;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> textTags;
  };
  const Case cases[] = {
      {"no tags", {}},
      {"short tags", {{"BI", "AB"}, {"BD", "CD"}}},
  };
  for (const Case& c : cases) {
    RecordSpec s;
    s.cigar = std::to_string(n) + "M";
    s.bases = std::string(n, 'T');
    s.textTags = c.textTags;
    RecordPtr src = makeRecord(s);
    BAMRead read(src.get(), nullptr, false);
    // Every base must be readable (the sanitizer build catches a read past the buffer).
    EXPECT_EQ(std::string(read.insertionQuals(), n), std::string(n, 'N')) << c.what;
    EXPECT_EQ(std::string(read.deletionQuals(), n), std::string(n, 'N')) << c.what;
    EXPECT_EQ(std::string(read.bases(), n), std::string(n, 'T')) << c.what;
    RecordPtr out = emptyRecord();
    read.writeTo(out.get());
    // Asking for the qualities must not add tags to the output: until addIndelQualTags runs, the
    // written data keeps the source's length, short tags included.
    EXPECT_EQ(out->dataLen, src->dataLen) << c.what << ": the reserve is not written";

    read.addIndelQualTags();
    // Different letters for the two tags show whether the pointers reach the bytes that are
    // written, and whether either run spills into the other.
    std::memset(read.insertionQuals(), 'I', n);
    std::memset(read.deletionQuals(), 'D', n);
    read.writeTo(out.get());
    EXPECT_EQ(tagsOf(out.get()), (std::vector<std::string>{"BI:Z:" + std::string(n, 'I'),
                                                           "BD:Z:" + std::string(n, 'D')}))
        << c.what;
  }
}

TEST(BAMRead, WritesViewChangesAndDropsPG) {
  RecordSpec s;
  s.flag = 0x1 | 0x40;
  s.mtid = 0;
  s.mpos = 300;
  s.textTags = {{"RG", "rg1"}, {"PG", "bwa"}, {"XY", "z"}};
  RecordPtr src = makeRecord(s);
  BAMRead read(src.get(), nullptr, false);
  read.flag |= 0x400;
  read.tid = 1;
  read.mtid = 1;
  // The generated quality at index 3 is 13, so a 2 in the output can only come from this write.
  read.quals()[3] = 2;

  // A target buffer too small, and one large enough, are both filled correctly.
  for (int32_t cap : {0, 4, 4096}) {
    RecordPtr out = emptyRecord();
    if (cap) {
      // Allocated with malloc to suit the C-style record, which may have to enlarge the buffer and
      // is released by bam_record_free.
      out->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(cap)));
      out->dataCap = cap;
    }
    read.writeTo(out.get());
    EXPECT_EQ(out->flag, 0x1 | 0x40 | 0x400);
    EXPECT_EQ(out->tid, 1);
    EXPECT_EQ(out->mtid, 1);
    EXPECT_EQ(out->mpos, 300);
    EXPECT_EQ(bam_quals(out.get())[3], 2);
    EXPECT_EQ(tagsOf(out.get()), (std::vector<std::string>{"RG:Z:rg1", "XY:Z:z"}));
    EXPECT_EQ(bam_record_check(out.get(), nullptr), 0);
  }
}

TEST(Read, BaseWriteToBuildsARecordWithoutTags) {
  RecordSpec s;
  s.flag = 0x10;
  s.cigar = "3S7M";
  s.textTags = {{"RG", "rg1"}};
  RecordPtr src = makeRecord(s);
  BAMRead read(src.get(), nullptr, true);
  RecordPtr out = emptyRecord();
  // The qualified name bypasses the override in BAMRead. The read does own tags here, which shows
  // that the base version leaves them out.
  read.Read::writeTo(out.get());
  EXPECT_EQ(bam_record_check(out.get(), nullptr), 0);
  EXPECT_EQ(out->auxLen, 0);
  EXPECT_EQ(out->dataLen, src->dataLen - src->auxLen);
  // The bin comes from the reference span: 3S7M at 100 covers seven bases, so the end is 107 and
  // the clip does not count.
  EXPECT_EQ(out->bin, bam_reg2bin(100, 107));
  // Tags are the last part of a record's data, so without them the output must equal the front of
  // the source byte for byte.
  EXPECT_EQ(std::memcmp(out->data, src->data, static_cast<size_t>(out->dataLen)), 0);

  Read longName;
  // A BAM record stores the name length in one byte and counts the terminator, so 254 characters
  // is the limit and 255 must be refused.
  std::string name(255, 'x');
  longName.name = name.c_str();
  EXPECT_THROW(longName.writeTo(out.get()), std::runtime_error);
}

// Every record of the sample file survives the copy: the written record is the input minus
// nothing (the sample has no PG tags), and the view agrees with the record helpers.
TEST(BAMRead, CopiesEverySampleRecord) {
  std::unique_ptr<BAMHandle> h = BAMHandle::create(kSample.c_str(), nullptr, true);
  ASSERT_TRUE(h);
  // Has to come before the first readRecord, as the records follow the header in the file.
  h->readHeader();
  // One pointer serves all readRecord calls, so the record is freed once, after the loop.
  BamRecord* raw = nullptr;
  RecordPtr out = emptyRecord();
  int64_t count = 0;
  std::vector<char> decoded;
  // A result of 0 or less ends the loop, whether from the end of the file or a failure. The count
  // checked at the end tells a walk that stopped early from a full one.
  while (h->readRecord(&raw) > 0) {
    ++count;
    for (bool addTags : {false, true}) {
      BAMRead read(raw, nullptr, addTags);
      const uint32_t end =
          raw->nCigar ? bam_end_position(raw, bam_cigar(raw)) : static_cast<uint32_t>(raw->pos) + 1;
      ASSERT_EQ(read.end, end) << bam_qname(raw);
      decoded.resize(static_cast<size_t>(raw->seqLen));
      bam_decode_seq(raw, decoded.data(), false);
      ASSERT_EQ(std::string(read.bases(), decoded.size()),
                std::string(decoded.begin(), decoded.end()));
      read.writeTo(out.get());
      if (!addTags) {
        ASSERT_EQ(out->dataLen, raw->dataLen);
        ASSERT_EQ(std::memcmp(out->data, raw->data, static_cast<size_t>(raw->dataLen)), 0);
      } else {
        ASSERT_NE(bam_aux_find(out.get(), "BI"), nullptr);
        ASSERT_EQ(bam_record_check(out.get(), nullptr), 0);
      }
      int soff, eoff;
      // A refusal is accepted here; when there is an answer, the offsets must be ordered and lie
      // within the read, whatever its CIGAR.
      if (read.getAlignment(read.pos, read.end, soff, eoff)) {
        ASSERT_LE(0, soff);
        ASSERT_LE(soff, eoff);
        ASSERT_LE(eoff, read.length);
      }
    }
  }
  bam_record_free(raw);
  EXPECT_EQ(count, 6254);
}

}  // namespace
