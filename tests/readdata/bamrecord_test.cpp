/*
 * Checks with GoogleTest how BAM records are built, measured, validated, encoded, copied, compared
 * and printed. Helpers compose raw CIGAR words and aux bytes, makeRecord turns them into an owned
 * record, and table-driven tests run one function under test over many such inputs. Some tests
 * then damage a built record by hand, in its bytes or its length fields, to see which cause the
 * check reports and which tags a scan still finds. The last test parses an uncompressed BAM stream
 * itself, compares each record with the matching line of SAM text, and rebuilds the record from
 * its parts to compare the bytes.
 */
#include "readdata/bamrecord.h"
#include "readdata/read.h"

#include <gtest/gtest.h>

#include "testutil.h"
#include <zlib.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr release a record through bam_record_free, so a test that leaves early on a
// failed ASSERT still gives up the struct and its data buffer.
struct RecordFree {
  void operator()(BamRecord* r) const { bam_record_free(r); }
};
using RecordPtr = std::unique_ptr<BamRecord, RecordFree>;

// The zeroed struct is the empty state that bam_record_build starts from: data is null and dataCap
// is 0, so the first build has to obtain a buffer.
RecordPtr newRecord() { return RecordPtr(static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)))); }

using testutil::parseCigar;

// Spells the CIGAR as SAM text, with "*" for none. The letter table covers operation codes 0 to 9,
// so a record passed here must hold no higher code.
std::string cigarText(const BamRecord* r) {
  if (r->nCigar == 0) return "*";
  std::string s;
  for (int i = 0; i < r->nCigar; ++i) {
    uint32_t w;
    // The CIGAR starts straight after the read name, whose length is arbitrary. With "read1" and
    // its NUL it starts at offset 6, which is not aligned for uint32_t, so each word is copied out
    // instead of read through a pointer.
    std::memcpy(&w, reinterpret_cast<const uint8_t*>(bam_cigar(r)) + 4 * i, 4);
    s += std::to_string(bam_cigar_oplen(w)) + "MIDNSHP=XB"[bam_cigar_op(w)];
  }
  return s;
}

// Little-endian bytes of aux values.
template <typename T>
std::string bytesOf(T v) {
  // Copies the value as it lies in memory, so the result is little-endian on a little-endian host.
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// Joins two name letters, the type letter and the raw value, and adds nothing of its own. A 'Z' or
// 'H' value must therefore bring its NUL, which is why callers write std::string("text", 5) for
// four letters.
std::string tag(const char* name, char type, const std::string& value) {
  return std::string(name, 2) + type + value;
}

// The head is 8 bytes: name, 'B', subtype and a 4-byte count. The count is independent of elems,
// so a test can claim more elements than it supplies.
std::string arrayTag(const char* name, char sub, int32_t count, const std::string& elems) {
  return std::string(name, 2) + 'B' + sub + bytesOf(count) + elems;
}

// Builds a record with base quality 30 throughout, mapping quality 60 and no mate. The CIGAR and
// seq need not agree in length, which several tests rely on when they pass a CIGAR with no bases.
RecordPtr makeRecord(const std::string& name, uint16_t flag, int32_t pos, const std::string& cigar,
                     const std::string& seq, const std::string& aux = "", int32_t tid = 0) {
  RecordPtr r = newRecord();
  std::vector<uint32_t> words = parseCigar(cigar);
  std::vector<uint8_t> quals(seq.size(), 30);
  // The end is given as pos + 1 whatever the CIGAR says, so the bin of these records describes a
  // single base. For pos -1 the unsigned sum wraps to 0.
  int rc = bam_record_build(r.get(), name.data(), name.size(), flag, tid, pos, uint32_t(pos) + 1, 60,
                            uint16_t(words.size()), words.data(), -1, -1, 0, int32_t(seq.size()),
                            seq.data(), quals.data(), int32_t(aux.size()),
                            reinterpret_cast<const uint8_t*>(aux.data()));
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns something.
  EXPECT_EQ(rc, 0);
  return r;
}

std::string decode(const BamRecord* r, bool reverseIfReverse) {
  // The string gets its full length before decoding because the decoder writes into it. A base the
  // decoder failed to write would show up as '?'.
  std::string s(size_t(r->seqLen), '?');
  bam_decode_seq(r, s.data(), reverseIfReverse);
  return s;
}

// Takes a pointer to the tag's name, as bam_aux_list yields it, not the pointer to the type byte
// that bam_aux_find returns. Text beyond 255 characters is cut.
std::string formatTag(const uint8_t* tagPtr) {
  char buf[256];
  bam_aux_format(buf, sizeof buf, tagPtr);
  return buf;
}

// Tag names in record order, for checking what a scan sees.
std::string tagNames(const BamRecord* r) {
  std::vector<const uint8_t*> tags;
  bam_aux_list(r, tags);
  std::string s;
  // Each name is followed by a space, the last one included, so expected strings look like "NM MD
  // ".
  for (const uint8_t* t : tags) s += std::string(reinterpret_cast<const char*>(t), 2) + " ";
  return s;
}

TEST(BamRecord, AuxTypeClassesSeparateIntegersFloatsCharsAndTexts) {
  for (int c = 0; c < 128; ++c) {
    int want = 0;
    // The test for c comes first because strchr also finds the terminating NUL, which would put
    // code 0 among the integers.
    if (c && std::strchr("cCsSiI", c)) want = 1;
    if (c == 'f') want = 2;
    if (c == 'd') want = 3;
    if (c == 'A') want = 4;
    if (c == 'Z' || c == 'H') want = 5;
    EXPECT_EQ(auxTypeClass[c], want) << char(c);
  }
  // 200 lies beyond the 128 codes looked up directly above. The function has to answer class 0 for
  // such a byte.
  EXPECT_EQ(bam_aux_type_class(200), 0);
}

// M, D, N, = and X advance the end, while I, S, H and P do not: 10M2I5M3D8M1S from 100 gives 100 +
// 10 + 5 + 3 + 8 = 126. B steps back over query bases and gives back the reference they covered,
// so 4M1B1B4M runs 104, 103, 102 and ends at 106.
TEST(BamRecord, EndPositionFollowsReferenceOperatorsAndBackSteps) {
  struct Case {
    const char* cigar;
    uint32_t end;
  } cases[] = {
      {"", 100},
      {"10M2I5M3D8M1S", 126},
      {"3M100N3M", 206},
      {"2H3S4=2X1P5I", 106},
      {"5M2B5M", 108},   // back 2 to 103, then 5 more
      {"2B5M", 105},     // nothing before the B: back to pos
      {"5M2B", 105},     // a trailing B means nothing
      {"5M3D2B5M", 108}, // the deletion and 2 query bases are walked back: 108 - 5 + 5
      {"3S2B5M", 105},   // the back step ends inside a soft clip: no reference taken back
      {"1M1I2B4M", 104}, // the insertion covers one query base, the match the other
      {"4M1B1B4M", 106},
  };
  for (const Case& c : cases) {
    // The bases are left empty because the end depends on the position and the CIGAR alone.
    RecordPtr r = makeRecord("r", 0, 100, c.cigar, "");
    EXPECT_EQ(bam_end_position(r.get(), bam_cigar(r.get())), c.end) << c.cigar;
  }
}

// A mapped read ends where its CIGAR takes it: 5S90M2D6M from 100 gives 100 + 90 + 2 + 6 = 198. If
// the read is unmapped or its CIGAR takes no reference, the end is pos + 1. With pos -1 that makes
// 0, even for a mapped 10M.
TEST(BamRecord, IndexEndGivesUnmappedAndReferenceLessReadsOneBase) {
  struct Case {
    uint16_t flag;
    int32_t pos;
    const char* cigar;
    int64_t end;
  } cases[] = {
      {0, 100, "101M", 201},
      {0, 100, "5S90M2D6M", 198},
      {0x4, 100, "101M", 101},  // an unmapped read keeps its CIGAR but the index gives it one base
      {0x4 | 0x1, 100, "50M1000N51M", 101},
      {0, 100, "", 101},
      {0, 100, "10S", 101},  // a CIGAR that takes no reference
      {0, 100, "4I", 101},
      {0x4, -1, "", 0},  // placed on a contig without a position
      {0, -1, "10M", 0},
  };
  for (const Case& c : cases) {
    RecordPtr r = makeRecord("r", c.flag, c.pos, c.cigar, "");
    EXPECT_EQ(bam_index_end(r.get()), c.end) << c.flag << " " << c.pos << " " << c.cigar;
    // The read cache places the reads it holds by the same rule.
    Read view;
    view.setFrom(r.get());
    EXPECT_EQ(view.placedEnd(), static_cast<uint64_t>(c.end)) << c.flag << " " << c.pos << " " << c.cigar;
  }
}

// The CIGAR must spell out as many bases as SEQ holds, unless the read is unmapped, has no bases
// or has no CIGAR. For 3H5S40M2I10M1000N38M3D3=3X3H the count is 5 + 40 + 2 + 10 + 38 + 3 + 3 =
// 101, with H, N and D adding nothing. The array claiming INT32_MAX one-byte values has a total
// size, head included, that no longer fits a signed 32-bit integer.
TEST(BamRecord, FieldCheckRefusesWhatSamtoolsCannotReadAndNothingElse) {
  const std::string seq101(101, 'A');
  // One tag per scalar and text type, plus two arrays. XE has a count of 0 and no element bytes,
  // which is a valid array.
  const std::string allTypes = tag("XA", 'A', "x") + tag("Xc", 'c', "\x05") + tag("XC", 'C', "\x05") +
                               tag("Xs", 's', bytesOf<int16_t>(-5)) + tag("XS", 'S', bytesOf<uint16_t>(5)) +
                               tag("Xi", 'i', bytesOf<int32_t>(-5)) + tag("XI", 'I', bytesOf<uint32_t>(5)) +
                               tag("Xf", 'f', bytesOf<float>(1.5f)) + tag("Xd", 'd', bytesOf<double>(2.5)) +
                               tag("XZ", 'Z', std::string("text", 5)) + tag("XH", 'H', std::string("1AE3", 5)) +
                               arrayTag("XB", 's', 2, bytesOf<int16_t>(1) + bytesOf<int16_t>(2)) +
                               arrayTag("XE", 'f', 0, "");
  struct Case {
    const char* what;
    uint16_t flag;
    const char* cigar;
    std::string seq;
    std::string aux;
    // Operation codes above 9 have no CIGAR letter, so they cannot be written in the cigar text
    // and are patched into the built record instead.
    int firstOp;       // >= 0: the first operation's code replaced by it
    const char* want;  // in the cause; null: the record is read
  } cases[] = {
      {"a plain read", 0, "101M", seq101, "", -1, nullptr},
      {"clips, indels, skips", 0, "3H5S40M2I10M1000N38M3D3=3X3H", seq101, "", -1, nullptr},
      {"every aux type", 0, "101M", seq101, allTypes, -1, nullptr},
      {"an unmapped read keeps any CIGAR", 0x4, "100M", seq101, "", -1, nullptr},
      {"a read stored without bases", 0, "60000M", "", "", -1, nullptr},
      {"a read without CIGAR", 0, "", seq101, "", -1, nullptr},
      {"a CIGAR one base short", 0, "100M", seq101, "", -1, "its CIGAR spells out 100 bases but SEQ holds 101"},
      {"a CIGAR one base long", 0, "5S97M", seq101, "", -1, "its CIGAR spells out 102 bases but SEQ holds 101"},
      {"an M longer than any contig", 0, "60000M", seq101, "", -1, "its CIGAR spells out 60000 bases"},
      {"operation code 9 (B)", 0, "1M100M", seq101, "", 9, "its CIGAR spells out 100 bases but SEQ holds 101"},
      {"operation code 10", 0, "1M100M", seq101, "", 10, "its CIGAR spells out 100 bases"},
      {"operation code 15", 0, "1M100M", seq101, "", 15, "its CIGAR spells out 100 bases"},
      {"NM:i with one byte of four", 0, "101M", seq101, tag("NM", 'i', "\x01"), -1,
       "the value of its aux tag NM:i runs past the record's end"},
      {"an array of 2^31-1 values holding none", 0, "101M", seq101, arrayTag("XB", 'c', INT32_MAX, ""), -1,
       "the value of its aux tag XB:B runs past the record's end"},
      {"a text without its NUL", 0, "101M", seq101, tag("NM", 'i', bytesOf<int32_t>(0)) + tag("XZ", 'Z', "ab"), -1,
       "the value of its aux tag XZ:Z runs past the record's end"},
      {"an unknown type", 0, "101M", seq101, tag("XQ", 'Q', "\x01"), -1, "its aux tag XQ has an unknown type"},
      {"an unknown array subtype", 0, "101M", seq101, arrayTag("XB", 'q', 1, "a"), -1,
       "its aux tag XB:B has an unknown array subtype"},
      {"a tag cut inside its name", 0, "101M", seq101, "NM", -1, "its aux data end inside a tag"},
  };
  // Each record is built first and damaged afterwards, so the builder sees an ordinary CIGAR even
  // for the cases with a foreign operation code.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordPtr r = makeRecord("r", c.flag, 100, c.cigar, c.seq, c.aux);
    if (c.firstOp >= 0) {
      uint32_t w;
      // The first CIGAR word lies at offset qnameLen. With the name "r" that is 2, hence the
      // memcpy.
      std::memcpy(&w, r->data + r->qnameLen, 4);
      // The low 4 bits hold the operation and the upper 28 the length. 1M is 0x10, and with code 9
      // it becomes 0x19. Such a code adds no query bases, so of 1M100M only 100 bases count
      // against the 101 in SEQ.
      w = (w & ~0xFu) | uint32_t(c.firstOp);
      std::memcpy(r->data + r->qnameLen, &w, 4);
    }
    // Cleared for each case, so that a message from the previous record cannot satisfy the search
    // below.
    char why[160] = "";
    const int rc = bam_record_check_fields(r.get(), why, sizeof why);
    if (!c.want) {
      EXPECT_EQ(rc, 0) << why;
      continue;
    }
    EXPECT_EQ(rc, -1);
    // Only a part of the message is compared, so that the expected text can leave out whatever
    // surrounds the cause.
    EXPECT_NE(std::string(why).find(c.want), std::string::npos) << why;
  }
}

// samtools reads exactly these value types and array subtypes, each letter in the case given
// ('NM:z', 'NM:a', 'NM:h', 'B:F' are corrupted aux data to it): every letter in both cases, with a
// value of the size its other case would have, is read or refused as samtools view reads it.
TEST(BamRecord, FieldCheckTakesTypeLettersInTheirCaseOnly) {
  const std::string types = "AcCsSiIfdZHB", subtypes = "cCsSiIf";
  // Gives a value whose size fits the type in either case of the letter, so a refusal comes from
  // the letter and not from a value that is too short.
  auto valueOf = [](char type) -> std::string {
    // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form: 'S' is 0x53 and
    // becomes 0x73, 's'.
    switch (type | 0x20) {
      case 'a': case 'c': return "\x01";
      case 's': return std::string(2, '\x01');
      case 'i': case 'f': return std::string(4, '\x01');
      case 'd': return std::string(8, '\x01');
      // Two hex digits and the NUL, a well-formed value for both text types.
      case 'z': case 'h': return std::string("41", 3);
      default: return std::string(4, '\x01');
    }
  };
  for (char letter = 'A'; letter <= 'z'; ++letter) {
    // Between 'Z' and 'a' ASCII has six characters that are not letters, and the loop passes over
    // them.
    if (!std::isalpha(static_cast<unsigned char>(letter))) continue;
    SCOPED_TRACE(std::string("type ") + letter);
    char why[160] = "";
    const bool known = types.find(letter) != std::string::npos;
    // 'B' needs a subtype and a count before its values, so it is not tried as a plain type. Both
    // cases of it are covered by the arrays below.
    if ((letter | 0x20) != 'b') {
      RecordPtr r = makeRecord("r", 0, 100, "4M", "ACGT", tag("NM", letter, valueOf(letter)));
      EXPECT_EQ(bam_record_check_fields(r.get(), why, sizeof why), known ? 0 : -1) << why;
      if (!known) {
        EXPECT_NE(std::string(why).find("its aux tag NM has an unknown type"), std::string::npos) << why;
      }
      const char* cause = nullptr;
      // The second check has to reach the same verdict as the field check for each letter.
      EXPECT_EQ(bam_record_check(r.get(), &cause), known ? 0 : -1);
    }
    // The same letter as an array subtype, under 'B' and under 'b'.
    const bool sub = subtypes.find(letter) != std::string::npos;
    // Two elements of the size the subtype would have. For 'd' that is 16 bytes and the array is
    // still refused, since 'd' is a value type but not a subtype.
    RecordPtr array = makeRecord("r", 0, 100, "4M", "ACGT", arrayTag("XB", letter, 2, valueOf(letter) + valueOf(letter)));
    EXPECT_EQ(bam_record_check_fields(array.get(), why, sizeof why), sub ? 0 : -1) << why;
    std::string lower = arrayTag("XB", letter, 2, valueOf(letter) + valueOf(letter));
    // Index 2 is the type byte after the two name letters. With 'b' there the tag is refused even
    // when the subtype is a known one.
    lower[2] = 'b';
    RecordPtr lowerArray = makeRecord("r", 0, 100, "4M", "ACGT", lower);
    EXPECT_EQ(bam_record_check_fields(lowerArray.get(), why, sizeof why), -1);
  }
}

// The finest level has 16384-base bins starting at number 4681, and each coarser level is 8 times
// wider. For 16383-16385 the first and last bases, 16383 and 16384, fall in windows 0 and 1 at
// 2^14, but both in window 0 at 2^17, whose bins start at 585. The interval is half-open, so
// 16383-16384 stays in bin 4681.
TEST(BamRecord, BinCoversTheSmallestIndexLevelHoldingTheInterval) {
  struct Case {
    uint32_t beg, end;
    uint16_t bin;
  } cases[] = {
      {0, 1, 4681},           {16383, 16384, 4681},   {16384, 16385, 4682},
      {16383, 16385, 585},    {131071, 131073, 73},   {1048575, 1048577, 9},
      {(1u << 26) - 1, (1u << 26) + 1, 0},            {1u << 26, (1u << 26) + (1u << 25), 2},
      {0xFFFFFFFFu, 0, 4680},  // an unplaced record (pos -1, end 0)
  };
  // For the unplaced record end - 1 wraps to 0xFFFFFFFF, the same as beg. Shifted by 14 that is
  // 262143, and 262143 + 4681 = 266824 has 4680 as its low 16 bits.
  for (const Case& c : cases) EXPECT_EQ(bam_reg2bin(c.beg, c.end), c.bin) << c.beg << "-" << c.end;
}

TEST(BamRecord, BuildLaysOutEverySectionAndGrowsByPowersOfTwo) {
  RecordPtr r = newRecord();
  // Three operations are parsed but a count of 2 is passed to the build, so the record has to take
  // the count it is given and end up with 3M1I.
  std::vector<uint32_t> cigar = parseCigar("3M1I1M");
  const uint8_t quals[] = {10, 20, 30, 40, 50};
  std::string aux = tag("NM", 'c', std::string(1, '\1'));
  // A fatal assertion, because the checks that follow read through r->data and would make no sense
  // after a failed build.
  ASSERT_EQ(bam_record_build(r.get(), "read1", 5, 0x63, 2, 1000, 1004, 37, 2, cigar.data(), 2, 1200, 250,
                             5, "ACGTN", quals, int32_t(aux.size()), reinterpret_cast<const uint8_t*>(aux.data())),
            0);
  // 6 name + 8 CIGAR + 3 bases + 5 qualities + 4 aux
  EXPECT_EQ(r->dataLen, 26);
  EXPECT_EQ(r->dataCap, 32);
  EXPECT_EQ(r->auxLen, 4);
  // The stored name length counts the NUL: five letters make 6.
  EXPECT_EQ(r->qnameLen, 6);
  EXPECT_EQ(r->bin, bam_reg2bin(1000, 1004));
  EXPECT_EQ(r->tid, 2);
  EXPECT_EQ(r->pos, 1000);
  EXPECT_EQ(r->qual, 37);
  EXPECT_EQ(r->flag, 0x63);
  EXPECT_EQ(r->mtid, 2);
  EXPECT_EQ(r->mpos, 1200);
  EXPECT_EQ(r->isize, 250);
  EXPECT_STREQ(bam_qname(r.get()), "read1");
  EXPECT_EQ(cigarText(r.get()), "3M1I");
  // Two bases share a byte, the first in the high half. A, C, G, T and N are 1, 2, 4, 8 and 15, so
  // ACGTN becomes 0x12, 0x48 and 0xF0, with the unused half of the last byte zero.
  const uint8_t seq[] = {0x12, 0x48, 0xF0};
  EXPECT_EQ(std::memcmp(bam_seq(r.get()), seq, 3), 0);
  EXPECT_EQ(std::memcmp(bam_quals(r.get()), quals, 5), 0);
  EXPECT_EQ(std::memcmp(bam_aux(r.get()), aux.data(), 4), 0);
  // The cause pointer is optional, and null is passed when just the verdict matters.
  EXPECT_EQ(bam_record_check(r.get(), nullptr), 0);

  // A smaller record reuses the buffer; missing qualities become 0xFF; a short name is padded.
  uint8_t* buffer = r->data;
  // The name length of 4 exceeds the two letters of "ab", and the rest of the field is filled with
  // NULs. The sizes are 5 for the name, 2 for three packed bases and 3 for the qualities, 10 bytes
  // in a buffer of 32.
  ASSERT_EQ(bam_record_build(r.get(), "ab", 4, 4, -1, -1, 0, 0, 0, nullptr, -1, -1, 0, 3, "TTT", nullptr, 0, nullptr), 0);
  EXPECT_EQ(r->data, buffer);
  EXPECT_EQ(r->dataCap, 32);
  EXPECT_EQ(r->dataLen, 5 + 2 + 3);
  EXPECT_EQ(std::memcmp(r->data, "ab\0\0\0", 5), 0);
  EXPECT_EQ(std::memcmp(bam_quals(r.get()), "\xFF\xFF\xFF", 3), 0);
  EXPECT_EQ(decode(r.get(), false), "TTT");
  // Position -1 with end 0 gives the bin of an unplaced record.
  EXPECT_EQ(r->bin, 4680);

  // A needed size that is itself a power of two is taken as it is.
  RecordPtr exact = newRecord();
  // 63 letters and the NUL come to exactly 64 bytes, with no CIGAR, bases or aux data. A rule that
  // rounds up to the next larger power would allocate 128.
  std::string name(63, 'n');
  ASSERT_EQ(bam_record_build(exact.get(), name.data(), 63, 0, 0, 0, 1, 0, 0, nullptr, -1, -1, 0, 0, "", nullptr, 0, nullptr), 0);
  EXPECT_EQ(exact->dataLen, 64);
  EXPECT_EQ(exact->dataCap, 64);

  // A name that the 8-bit length cannot hold is refused.
  std::string longName(255, 'x');
  EXPECT_EQ(bam_record_build(exact.get(), longName.data(), 255, 0, 0, 0, 1, 0, 0, nullptr, -1, -1, 0, 0, "", nullptr, 0, nullptr), -1);
}

TEST(BamRecord, DupIsExactAndCopyKeepsTheDestinationBuffer) {
  RecordPtr src = makeRecord("source", 0x10, 50, "20M", std::string(20, 'G'), tag("XZ", 'Z', std::string("abc", 4)));
  // The source needs slack in its buffer, or the test could not tell a copy sized to the data from
  // one that took over the source's capacity. Here 48 bytes lie in a buffer of 64.
  ASSERT_GT(src->dataCap, src->dataLen);
  RecordPtr d(bam_record_dup(src.get()));
  ASSERT_TRUE(d);
  EXPECT_NE(d->data, src->data);
  EXPECT_EQ(d->dataCap, src->dataLen);
  // Level 5 without a tag list compares the raw aux bytes after the keys and bases, the strictest
  // comparison used here.
  EXPECT_EQ(bam_record_compare_deep(d.get(), src.get(), 5, nullptr, nullptr, 0, 0), 0);

  // The destination starts with a two-byte name and nothing else, so the copy has to enlarge its
  // buffer. It grows to a power of two, whereas the duplicate above is sized to exactly 48 bytes.
  RecordPtr small = makeRecord("x", 0, 1, "", "");
  bam_record_copy(small.get(), src.get());
  EXPECT_EQ(small->dataCap, 64);  // 20 bases: 7 + 4 + 10 + 20 + 7 = 48 bytes
  EXPECT_EQ(small->dataLen, src->dataLen);
  EXPECT_EQ(bam_record_compare_deep(small.get(), src.get(), 5, nullptr, nullptr, 0, 0), 0);

  // This one holds 201 + 4 + 50 + 100 = 355 bytes, so the 48 bytes of the source fit and neither
  // the pointer nor the capacity may change.
  RecordPtr big = makeRecord(std::string(200, 'b'), 0, 1, "100M", std::string(100, 'A'));
  int32_t bigCap = big->dataCap;
  uint8_t* bigData = big->data;
  bam_record_copy(big.get(), src.get());
  EXPECT_EQ(big->dataCap, bigCap);
  EXPECT_EQ(big->data, bigData);
  EXPECT_STREQ(bam_qname(big.get()), "source");
  EXPECT_EQ(big->flag, 0x10);
}

// With the switch set and flag 0x10 present, encoding stores the reverse complement and decoding
// undoes it: ACGTT is stored as AACGT and read back as ACGTT. Without either of the two the text
// goes through unturned. Lower-case letters are stored as code 0 and read back as '='.
TEST(BamRecord, BaseCodecHandlesStrandCaseAndOddLengths) {
  struct Case {
    const char* text;
    uint16_t flag;
    bool reverse;         // reverseIfReverse for both encoding and decoding
    const char* stored;   // forward decode of what was stored
    const char* decoded;  // decode with reverseIfReverse
  } cases[] = {
      {"ACGTT", 0x10, false, "ACGTT", "ACGTT"},
      {"ACGTT", 0x10, true, "AACGT", "ACGTT"},
      {"ACGTT", 0x00, true, "ACGTT", "ACGTT"},
      {"acgt", 0, false, "====", "===="},
      {"N", 0, false, "N", "N"},
      {"=ACMGRSVTWYHKDBN", 0, false, "=ACMGRSVTWYHKDBN", "=ACMGRSVTWYHKDBN"},
      {"=ACMGRSVTWYHKDBN", 0x10, true, "NVHMDRWABSYCKGT=", "=ACMGRSVTWYHKDBN"},
      {"ACGTA", 0x10, true, "TACGT", "ACGTA"},
      {"", 0x10, true, "", ""},
  };
  for (const Case& c : cases) {
    // The encoder is given no length and goes by the record's seqLen, so the record is first built
    // with a placeholder sequence as long as the text.
    RecordPtr r = makeRecord("q", c.flag, 0, "", std::string(std::strlen(c.text), 'A'));
    bam_encode_seq(r.get(), c.text, c.reverse);
    // Decoding without the switch shows what was actually stored, so an encoder and a decoder that
    // both failed to reverse would not cancel out.
    EXPECT_EQ(decode(r.get(), false), c.stored) << c.text;
    EXPECT_EQ(decode(r.get(), c.reverse), c.decoded) << c.text;
  }
  RecordPtr n = makeRecord("q", 0, 0, "", "N");
  // A single base occupies the high half of its byte, and the low half stays zero.
  EXPECT_EQ(bam_seq(n.get())[0], 0xF0);

  // The two-bases-per-byte decoder against a per-code reading, both orientations.
  std::mt19937 rng(7);
  const char* letters = "=ACMGRSVTWYHKDBN";
  // Indexed by the same codes as letters. Complementing a code reverses its four bits: A is 0001
  // and T is 1000, M is 0011 and K is 1100. Codes that read the same both ways, such as S (0110)
  // and N (1111), map to themselves.
  const char* complement = "=TGKCYSBAWRDMHVN";
  // The range covers the empty sequence and both odd and even lengths. An odd length leaves a
  // half-used last byte, the difficult case when reading backwards.
  for (int len = 0; len < 40; ++len) {
    std::string text;
    for (int i = 0; i < len; ++i) text += letters[rng() % 16];
    // Flag 0x10 is needed for decode(..., true) to turn the sequence. The build itself does not
    // turn it, as the comparison of fwd with text confirms.
    RecordPtr r = makeRecord("q", 0x10, 0, "", text);
    std::string fwd, rev(size_t(len), '?');
    for (int i = 0; i < len; ++i) {
      int code = bam_seq_code(bam_seq(r.get()), i);
      fwd += letters[code];
      // Base i of the forward strand lands at len - 1 - i: with 5 bases the first goes to index 4.
      rev[size_t(len - 1 - i)] = complement[code];
    }
    EXPECT_EQ(fwd, text);
    EXPECT_EQ(decode(r.get(), false), fwd);
    EXPECT_EQ(decode(r.get(), true), rev);
  }
}

// Each getter answers for its own class of types and returns 0 or null for the others, so a float
// read as an integer gives 0. The 'I' value 3000000000 does not fit int32_t and comes out as
// 3000000000 - 2^32 = -1294967296. Arrays are printed with "-" in place of their elements.
TEST(BamRecord, AuxTagsOfEveryTypeConvertAndFormat) {
  struct Case {
    std::string bytes;
    int32_t asInt;
    int asChar;
    const char* asString;
    const char* text;
  } cases[] = {
      {tag("XA", 'A', "x"), 0, 'x', nullptr, "XA:A:x"},
      {tag("Xc", 'c', bytesOf<int8_t>(-5)), -5, 0, nullptr, "Xc:i:-5"},
      {tag("XC", 'C', bytesOf<uint8_t>(200)), 200, 0, nullptr, "XC:i:200"},
      {tag("Xs", 's', bytesOf<int16_t>(-300)), -300, 0, nullptr, "Xs:i:-300"},
      {tag("XS", 'S', bytesOf<uint16_t>(40000)), 40000, 0, nullptr, "XS:i:40000"},
      {tag("Xi", 'i', bytesOf<int32_t>(-70000)), -70000, 0, nullptr, "Xi:i:-70000"},
      {tag("XI", 'I', bytesOf<uint32_t>(3000000000u)), -1294967296, 0, nullptr, "XI:i:-1294967296"},
      {tag("XF", 'f', bytesOf<float>(1.5f)), 0, 0, nullptr, "XF:f:1.500000"},
      {tag("XD", 'd', bytesOf<double>(-2.25)), 0, 0, nullptr, "XD:d:-2.250000"},
      {tag("XZ", 'Z', std::string("hello world", 12)), 0, 0, "hello world", "XZ:Z:hello world"},
      {tag("XH", 'H', std::string("1AE301", 7)), 0, 0, "1AE301", "XH:H:1AE301"},
      {arrayTag("Bc", 'c', 3, std::string("\xff\x02\x80", 3)), 0, 0, nullptr, "Bc:B:-"},
      {arrayTag("BC", 'C', 2, std::string("\x00\xff", 2)), 0, 0, nullptr, "BC:B:-"},
      {arrayTag("Bs", 's', 2, bytesOf<int16_t>(-32768) + bytesOf<int16_t>(7)), 0, 0, nullptr, "Bs:B:-"},
      {arrayTag("BS", 'S', 1, bytesOf<uint16_t>(65535)), 0, 0, nullptr, "BS:B:-"},
      {arrayTag("Bi", 'i', 2, bytesOf<int32_t>(INT32_MIN) + bytesOf<int32_t>(5)), 0, 0, nullptr, "Bi:B:-"},
      {arrayTag("BI", 'I', 1, bytesOf<uint32_t>(4294967295u)), 0, 0, nullptr, "BI:B:-"},
      {arrayTag("Bf", 'f', 2, bytesOf<float>(0.5f) + bytesOf<float>(-2.25f)), 0, 0, nullptr, "Bf:B:-"},
      {arrayTag("Be", 'c', 0, ""), 0, 0, nullptr, "Be:B:-"},
  };
  // All tags in one record, appended one by one, so every lookup must step over all the
  // values before it.
  RecordPtr r = makeRecord("aux", 0, 10, "4M", "ACGT");
  std::string all;
  for (const Case& c : cases) {
    // The composed bytes are taken apart again: two name letters, the type at index 2, and the
    // value from index 3 on. The length passed is that of the value alone.
    bam_aux_append(r.get(), c.bytes.substr(0, 2).c_str(), c.bytes[2], int32_t(c.bytes.size() - 3),
                   reinterpret_cast<const uint8_t*>(c.bytes.data() + 3));
    all += c.bytes;
  }
  // Fatal, so that the byte comparison below stays within the aux data.
  ASSERT_EQ(r->auxLen, int32_t(all.size()));
  EXPECT_EQ(std::memcmp(bam_aux(r.get()), all.data(), all.size()), 0);
  EXPECT_EQ(bam_record_check(r.get(), nullptr), 0);

  std::vector<const uint8_t*> listed;
  bam_aux_list(r.get(), listed);
  // Fatal because the loop uses one index for both the list and the cases.
  ASSERT_EQ(listed.size(), std::size(cases));
  for (size_t i = 0; i < listed.size(); ++i) {
    const Case& c = cases[i];
    const uint8_t* type = bam_aux_find(r.get(), c.bytes.substr(0, 2).c_str());
    ASSERT_NE(type, nullptr) << c.text;
    // The list points at a tag's name and the lookup at its type byte, two bytes further on. The
    // getters take the latter and the formatter the former.
    EXPECT_EQ(type, listed[i] + 2) << c.text;
    EXPECT_EQ(bam_aux_to_int(type), c.asInt) << c.text;
    EXPECT_EQ(bam_aux_to_char(type), c.asChar) << c.text;
    if (c.asString) {
      EXPECT_STREQ(bam_aux_to_string(type), c.asString) << c.text;
    } else {
      EXPECT_EQ(bam_aux_to_string(type), nullptr) << c.text;
    }
    char buf[64];
    EXPECT_EQ(bam_aux_format(buf, sizeof buf, listed[i]), int(std::strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
  }
  EXPECT_EQ(bam_aux_find(r.get(), "ZZ"), nullptr);
  // A failed lookup can be passed straight to the getter. A missing tag then reads as 0, so a
  // caller that must tell it from a stored 0 has to test the pointer.
  EXPECT_EQ(bam_aux_to_int(nullptr), 0);

  // A short buffer holds a cut text; the full length is still returned.
  char small[6];
  // Entry 9 is the XZ tag, whose text is 5 + 11 = 16 characters long. The buffer of 6 takes five
  // of them and the NUL. As with snprintf, a result not below the buffer size tells the caller the
  // text was cut.
  EXPECT_EQ(bam_aux_format(small, sizeof small, listed[9]), 16);
  EXPECT_STREQ(small, "XZ:Z:");

  // An unknown type has no value: the scan steps over its three bytes and goes on, the
  // formatter writes nothing, and the record check refuses it.
  std::string odd = tag("XQ", 'q', "") + tag("NM", 'C', "\x03");
  RecordPtr o = makeRecord("odd", 0, 0, "", "", odd);
  EXPECT_EQ(bam_aux_to_int(bam_aux_find(o.get(), "NM")), 3);
  // The aux data end the record, so their start is found by counting back from dataLen.
  EXPECT_EQ(formatTag(o->data + o->dataLen - odd.size()), "");
  const char* why = nullptr;
  EXPECT_EQ(bam_record_check(o.get(), &why), -1);
  EXPECT_STREQ(why, "unknown aux type");
}

// A new tag needs its value length plus 3 bytes for name and type. A buffer that is large enough
// stays as it is: 100 + 7 fits 128, while 120 + 13 = 133 calls for 256.
TEST(BamRecord, AuxAppendGrowsToPowersOfTwo) {
  struct Case {
    int32_t dataLen, dataCap, valueLen, newCap;
  } cases[] = {
      {100, 100, 4, 128},  // 107 needs 128
      {100, 128, 4, 128},  // fits already
      {57, 57, 4, 64},     // 64 is a power of two and used as it is
      {120, 128, 10, 256},
  };
  for (const Case& c : cases) {
    // A record of exactly dataLen bytes, then its buffer trimmed or widened to dataCap.
    RecordPtr r = makeRecord(std::string(size_t(c.dataLen - 1), 'r'), 0, 0, "", "");
    ASSERT_EQ(r->dataLen, c.dataLen);
    // The build rounds capacities up to a power of two, so a capacity such as 57 has to be set by
    // hand. The new size is never below dataLen in these cases, so realloc keeps all the data.
    r->data = static_cast<uint8_t*>(std::realloc(r->data, size_t(c.dataCap)));
    r->dataCap = c.dataCap;
    std::string value(size_t(c.valueLen), 'v');
    // The last byte of the value becomes the NUL that a 'Z' text needs. It is included in
    // valueLen, so 4 bytes hold "vvv".
    value.back() = 0;
    bam_aux_append(r.get(), "XV", 'Z', c.valueLen, reinterpret_cast<const uint8_t*>(value.data()));
    EXPECT_EQ(r->dataLen, c.dataLen + c.valueLen + 3);
    EXPECT_EQ(r->auxLen, c.valueLen + 3);
    EXPECT_EQ(r->dataCap, c.newCap);
    EXPECT_STREQ(bam_aux_to_string(bam_aux_find(r.get(), "XV")), value.c_str());
  }
}

TEST(BamRecord, AuxDeleteClosesTheGapAndKeepsTheBuffer) {
  std::string aux = tag("AA", 'i', bytesOf<int32_t>(1)) + tag("PG", 'Z', std::string("bwa", 4)) +
                    arrayTag("BB", 's', 2, bytesOf<int16_t>(1) + bytesOf<int16_t>(2)) + tag("CC", 'A', "c");
  RecordPtr r = makeRecord("d", 0, 0, "2M", "AC", aux);
  // The aux data start where the record's qualities end. This offset is what dataLen must fall
  // back to once the tags are all gone.
  const int32_t cap = r->dataCap, auxEnd = r->dataLen, auxStart = auxEnd - int32_t(aux.size());

  // PG sits between other tags, so the bytes after it have to move down. Its 7 bytes are 3 for
  // name and type and 4 for "bwa" with its NUL.
  bam_aux_remove_pg(r.get());
  EXPECT_EQ(tagNames(r.get()), "AA BB CC ");
  EXPECT_EQ(r->auxLen, int32_t(aux.size()) - 7);
  bam_aux_remove_pg(r.get());  // nothing left to remove
  EXPECT_EQ(r->auxLen, int32_t(aux.size()) - 7);

  // Deleting shifts the later tags, so pointers to them taken earlier no longer fit. That is why
  // each deletion looks its tag up anew.
  EXPECT_EQ(bam_aux_delete(r.get(), bam_aux_find(r.get(), "BB")), 0);
  EXPECT_EQ(tagNames(r.get()), "AA CC ");
  EXPECT_EQ(bam_aux_to_char(bam_aux_find(r.get(), "CC")), 'c');
  bam_aux_delete(r.get(), bam_aux_find(r.get(), "CC"));
  bam_aux_delete(r.get(), bam_aux_find(r.get(), "AA"));
  EXPECT_EQ(r->auxLen, 0);
  EXPECT_EQ(r->dataLen, auxStart);
  EXPECT_EQ(r->dataCap, cap);
  EXPECT_EQ(tagNames(r.get()), "");
  EXPECT_EQ(bam_record_check(r.get(), nullptr), 0);

  RecordPtr one = makeRecord("d", 0, 0, "2M", "AC", tag("NM", 'c', "\x01"));
  bam_aux_delete(one.get(), bam_aux_find(one.get(), "NM"));
  EXPECT_EQ(one->auxLen, 0);
  // With the sole tag gone, the record ends right after its last quality: the offset of the
  // qualities plus one byte per base.
  EXPECT_EQ(one->dataLen, int32_t(bam_quals(one.get()) - one->data) + one->seqLen);

  // Names are compared byte by byte. "AB" comes before "AC" by the second letter, and "AC" before
  // "aA" because upper case precedes lower case in ASCII. Equal names are not less, as a sort
  // requires.
  const uint8_t a[] = "AB", b[] = "AC", c[] = "aA";
  EXPECT_TRUE(bam_aux_name_less(a, b));
  EXPECT_FALSE(bam_aux_name_less(b, a));
  EXPECT_FALSE(bam_aux_name_less(a, a));
  EXPECT_TRUE(bam_aux_name_less(b, c));
}

// Each read's own bits decide its partner's mate bits: 0x4 (unmapped) sets or clears 0x8, and 0x10
// (reverse) sets or clears 0x20. The bits read and the bits written do not overlap, so neither
// update can disturb the other.
TEST(BamRecord, MateFlagsMirrorTheOtherReadAndTouchNothingElse) {
  struct Case {
    uint32_t a, b, wantA, wantB;
  } cases[] = {
      // A mapped forward, B unmapped with stale mate bits: A gains 0x8, B loses 0x8 and 0x20.
      {0x41, 0x81 | 0x4 | 0x8 | 0x20, 0x41 | 0x8, 0x81 | 0x4},
      // Both reverse: each gains 0x20; higher bits pass through.
      {0x10000 | 0x10, 0x400 | 0x10, 0x10000 | 0x10 | 0x20, 0x400 | 0x10 | 0x20},
      // Both unmapped: each gains 0x8.
      {0x4, 0x4, 0xC, 0xC},
      // Already consistent.
      {0x1 | 0x20 | 0x8, 0x1 | 0x14, 0x1 | 0x20 | 0x8, 0x1 | 0x14},
  };
  for (const Case& c : cases) {
    uint32_t a = c.a, b = c.b;
    bam_sync_mate_flags(&a, &b);
    EXPECT_EQ(a, c.wantA) << std::hex << c.a << " " << c.b;
    EXPECT_EQ(b, c.wantB) << std::hex << c.a << " " << c.b;
  }
}

// The 5' end is the start of a forward read and end - 1 of a reverse one. For 100-150 forward and
// 250-300 reverse these are 100 and 299, and 299 - 100 + 1 = 200. With the reads swapped the sign
// flips. Equal 5' ends give 0 and neighbouring ones 2 or -2, so 1 does not occur. An unmapped read
// or two different contigs also give 0.
TEST(BamRecord, TemplateLengthRunsBetweenFivePrimeEnds) {
  struct Case {
    int32_t tid1;
    uint32_t flag1;
    int32_t s1, e1, tid2;
    uint32_t flag2;
    int32_t s2, e2, want;
  } cases[] = {
      {0, 0x0, 100, 150, 0, 0x10, 250, 300, 200},
      {0, 0x10, 250, 300, 0, 0x0, 100, 150, -200},
      {0, 0x0, 100, 150, 0, 0x0, 100, 180, 0},   // 5' ends coincide
      {0, 0x10, 50, 101, 0, 0x0, 100, 150, 0},   // reverse end - 1 = forward start
      {0, 0x0, 100, 150, 0, 0x0, 101, 150, 2},
      {0, 0x0, 101, 150, 0, 0x0, 100, 150, -2},
      {0, 0x0, 100, 150, 1, 0x10, 250, 300, 0},  // different contigs
      {0, 0x4, 100, 150, 0, 0x10, 250, 300, 0},
      {0, 0x0, 100, 150, 0, 0x14, 250, 300, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bam_template_length(c.tid1, c.flag1, c.s1, c.e1, c.tid2, c.flag2, c.s2, c.e2), c.want)
        << c.s1 << " " << c.s2;
  }
}

TEST(BamRecord, CompareOrdersBySortKeysInTurn) {
  // Each call makes a fresh record, so one case's change cannot leak into the next.
  auto base = [] {
    RecordPtr r = makeRecord("m", 0x41, 500, "10M", std::string(10, 'A'), "", 3);
    r->qual = 20;
    r->mtid = 3;
    r->mpos = 700;
    r->isize = 300;
    return r;
  };
  struct Case {
    const char* what;
    // A lambda without captures converts to a plain function pointer. Several of them also push a
    // lower-ranking field the opposite way, such as tid 2 together with pos 9999, to show that the
    // earlier key wins.
    void (*change)(BamRecord*);
    // Bits of mask are left out of the flag comparison. The bits 0x20000 and 0x100000 lie above
    // the 16-bit flag and instead drop the template length from the comparison, which 0x10000 does
    // not.
    int ignoreTid, mask, sign;  // sign of compare(changed, base)
  } cases[] = {
      {"equal", [](BamRecord*) {}, 0, 0, 0},
      {"unplaced tid sorts last", [](BamRecord* r) { r->tid = -1; r->pos = 0; }, 0, 0, 1},
      {"lower tid first", [](BamRecord* r) { r->tid = 2; r->pos = 9999; }, 0, 0, -1},
      {"tid ignored", [](BamRecord* r) { r->tid = -1; }, 1, 0, 0},
      {"pos", [](BamRecord* r) { r->pos = 499; r->tid = 3; }, 0, 0, -1},
      {"reverse after forward", [](BamRecord* r) { r->flag |= 0x10; r->qual = 0; }, 0, 0, 1},
      {"name", [](BamRecord* r) { r->data[0] = 'a'; r->flag = 0; }, 0, 0, -1},
      {"flag", [](BamRecord* r) { r->flag |= 0x400; r->qual = 0; }, 0, 0, 1},
      {"flag bit masked", [](BamRecord* r) { r->flag |= 0x400; }, 0, 0x400, 0},
      {"mapping quality", [](BamRecord* r) { r->qual = 21; r->mtid = 0; }, 0, 0, 1},
      {"unplaced mate last", [](BamRecord* r) { r->mtid = -1; r->mpos = 0; }, 0, 0, 1},
      {"mate pos", [](BamRecord* r) { r->mpos = 600; r->isize = 9999; }, 0, 0, -1},
      {"template length", [](BamRecord* r) { r->isize = -300; }, 0, 0, -1},
      {"template length ignored for the read class", [](BamRecord* r) { r->isize = -300; }, 0, 0x20000, 0},
      {"template length ignored, other class bit", [](BamRecord* r) { r->isize = 5; }, 0, 0x100000, 0},
      {"template length counts for other classes", [](BamRecord* r) { r->isize = 5; }, 0, 0x10000, -1},
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    RecordPtr a = base(), b = base();
    c.change(a.get());
    EXPECT_EQ(sign(bam_record_compare(a.get(), b.get(), c.ignoreTid, c.mask)), c.sign) << c.what;
    // Swapping the arguments must turn the sign round, as a sort needs from its comparison.
    EXPECT_EQ(sign(bam_record_compare(b.get(), a.get(), c.ignoreTid, c.mask)), -c.sign) << c.what;
  }
  RecordPtr a = base(), b = base();
  a->pos = 400;
  // The result is 400 - 500. A caller may thus read a distance from it when the positions decide.
  EXPECT_EQ(bam_record_compare(a.get(), b.get(), 0, 0), -100);  // a difference, not just a sign
}

// The level says how far to look once the sort keys are equal: 0 stops there, 1 adds the bases,
// and 2 or 3 with a list add the listed tags. Level 4 compares the tags in any order and leaves
// out listed ones, while 5 compares raw aux bytes, as does 3 without a list.
TEST(BamRecord, DeepCompareWeighsBasesThenTags) {
  auto rec = [](const std::string& aux, const char* seq = "ACGT") {
    return makeRecord("deep", 0, 10, "4M", seq, aux);
  };
  // The same value 2 in one byte and in four. By value the two tags are equal, but as raw bytes
  // they differ.
  const std::string nmC = tag("NM", 'c', "\x02"), nmI = tag("NM", 'i', bytesOf<int32_t>(2));
  const std::string rg = tag("RG", 'Z', std::string("g1", 3)), rg2 = tag("RG", 'Z', std::string("g2", 3));
  const std::string xa = tag("XA", 'A', "a"), xb = tag("XA", 'A', "b");
  const std::string f1 = tag("XF", 'f', bytesOf<float>(1.0f)), f2 = tag("XF", 'f', bytesOf<float>(2.0f));
  const std::string asI = tag("AS", 'i', bytesOf<int32_t>(7));
  // A BI text must have one character per base, here four for ACGT, or the listed comparison
  // throws.
  const std::string bi = tag("BI", 'Z', std::string("NNNN", 5));
  std::vector<std::string> nm{"NM"}, nmRg{"NM", "RG"}, rgOnly{"RG"}, xaList{"XA"}, xfList{"XF"};
  std::vector<std::string> biList{"BI"}, asList{"AS"};
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  struct Case {
    const char* what;
    std::string auxA, auxB;
    const char *seqA, *seqB;
    int level;
    const std::vector<std::string>* tags;
    int sign;
  } cases[] = {
      {"level 0 sees keys only", nmC, "", "ACGT", "TTTT", 0, nullptr, 0},
      {"bases differ", "", "", "ACGT", "ACGA", 1, nullptr, 1},
      {"level 1 ignores tags", nmC, rg, "ACGT", "ACGT", 1, nullptr, 0},
      {"tag order ignored at level 4", nmC + rg, rg + nmC, "ACGT", "ACGT", 4, nullptr, 0},
      {"integer widths ignored at level 4", nmC + rg, rg + nmI, "ACGT", "ACGT", 4, nullptr, 0},
      {"integer widths ignored in the list", nmC, nmI, "ACGT", "ACGT", 2, &nm, 0},
      {"listed tag only in a", nmC, "", "ACGT", "ACGT", 2, &nm, 1},
      {"listed tag only in b", rg, nmI + rg, "ACGT", "ACGT", 3, &nmRg, -1},
      {"listed tags missing from both", xa, xa, "ACGT", "ACGT", 2, &nmRg, 0},
      {"unlisted tags ignored", nmC + xa, nmC + xb, "ACGT", "ACGT", 2, &nm, 0},
      {"texts", rg, rg2, "ACGT", "ACGT", 2, &rgOnly, -1},
      {"characters", xb, xa, "ACGT", "ACGT", 2, &xaList, 1},
      {"floats count as equal", f1, f2, "ACGT", "ACGT", 2, &xfList, 0},
      {"class difference", tag("AS", 'Z', std::string("7", 2)), asI, "ACGT", "ACGT", 2, &asList, 1},
      {"texts at level 4", xa + rg2, rg + xa, "ACGT", "ACGT", 4, nullptr, 1},
      {"tag count at level 4", nmC + rg, rg, "ACGT", "ACGT", 4, nullptr, 1},
      {"names at level 4", nmC, asI, "ACGT", "ACGT", 4, nullptr, 1},
      {"listed tags left out at level 4", nmC + rg, nmI + rg2, "ACGT", "ACGT", 4, &rgOnly, 0},
      {"raw bytes at level 5", nmC + rg, rg + nmC, "ACGT", "ACGT", 5, nullptr, -1},
      {"raw bytes at level 3 without a list", nmC, nmI, "ACGT", "ACGT", 3, nullptr, -1},
      {"BI that fits", bi, bi, "ACGT", "ACGT", 2, &biList, 0},
  };
  for (const Case& c : cases) {
    RecordPtr a = rec(c.auxA, c.seqA), b = rec(c.auxB, c.seqB);
    // Starts at a value the comparison should not produce, so reading 0 afterwards proves that the
    // key result was written.
    int key = 99;
    EXPECT_EQ(sign(bam_record_compare_deep(a.get(), b.get(), c.level, c.tags, &key, 0, 0)), c.sign) << c.what;
    EXPECT_EQ(key, 0) << c.what;
    EXPECT_EQ(sign(bam_record_compare_deep(b.get(), a.get(), c.level, c.tags, nullptr, 0, 0)), -c.sign) << c.what;
  }

  // Keys decide first, and the key result is reported.
  RecordPtr a = rec(""), b = rec("");
  // The position is a sort key, so it decides before bases or tags are looked at, even at level 5.
  b->pos = 11;
  int key = 0;
  EXPECT_LT(bam_record_compare_deep(a.get(), b.get(), 5, nullptr, &key, 0, 0), 0);
  EXPECT_LT(key, 0);
}

// The reads have four bases but the damaged BI or BD texts hold only two characters. The message
// names the tag, the read, and whether the first or the second argument was at fault. A short text
// is refused even if the other record lacks the tag.
TEST(BamRecord, DeepCompareRefusesShortIndelQualityTags) {
  const std::string shortBi = tag("BI", 'Z', std::string("NN", 3));
  const std::string goodBd = tag("BD", 'Z', std::string("NNNN", 5));
  std::vector<std::string> bi{"BI"}, bd{"BD"};
  struct Case {
    std::string auxA, auxB;
    const std::vector<std::string>* tags;
    const char* message;
  } cases[] = {
      {shortBi, shortBi, &bi, "corrupt aux data for tag BI in the first bam file, read name rd"},
      {goodBd, goodBd.substr(0, 5) + std::string(1, '\0'), &bd,
       "corrupt aux data for tag BD in the second bam file, read name rd"},
      {"", shortBi, &bi, "corrupt aux data for tag BI in the second bam file, read name rd"},
  };
  for (const Case& c : cases) {
    RecordPtr a = makeRecord("rd", 0, 10, "4M", "ACGT", c.auxA);
    RecordPtr b = makeRecord("rd", 0, 10, "4M", "ACGT", c.auxB);
    // Caught by hand rather than with EXPECT_THROW, so that the message can be compared as well.
    try {
      bam_record_compare_deep(a.get(), b.get(), 2, c.tags, nullptr, 0, 0);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The size check belongs to the listed comparison only.
  RecordPtr a = makeRecord("rd", 0, 10, "4M", "ACGT", shortBi);
  EXPECT_EQ(bam_record_compare_deep(a.get(), a.get(), 4, nullptr, nullptr, 0, 0), 0);
}

// A record whose fields or aux bytes were damaged is refused by the check, and the scans never
// step outside its data (each damaged record gets a buffer of exactly its size, so a sanitizer
// build catches any overread).
TEST(BamRecord, DamagedRecordsAreRefusedAndScannedSafely) {
  const std::string good = tag("NM", 'c', "\x01") + tag("MD", 'Z', std::string("4", 2)) +
                           arrayTag("ZB", 'i', 2, bytesOf<int32_t>(1) + bytesOf<int32_t>(2));
  struct Case {
    const char* what;
    std::string aux;         // aux bytes of the damaged record
    // Null when the aux bytes are themselves the damage.
    void (*change)(BamRecord*);
    const char* cause;
    // Null where the fields that locate the aux data are themselves wrong, such as a negative base
    // count. Those records are given to the check but not to the scans.
    const char* visible;     // tags a scan still sees
  } cases[] = {
      {"intact", good, nullptr, nullptr, "NM MD ZB "},
      {"cut inside an array", good.substr(0, good.size() - 2), nullptr, "aux value runs past the record", "NM MD "},
      {"cut inside a name", good + "X", nullptr, "truncated aux tag", "NM MD ZB "},
      {"cut inside an integer", tag("XS", 's', "\x01"), nullptr, "aux value runs past the record", ""},
      {"cut inside a double", tag("XD", 'd', "1234567"), nullptr, "aux value runs past the record", ""},
      {"text without its NUL", tag("NM", 'c', "\x01") + tag("XZ", 'Z', "abc"), nullptr,
       "aux value runs past the record", "NM "},
      {"array count past the end", arrayTag("ZB", 'I', 1000000, bytesOf<uint32_t>(1)), nullptr,
       "aux value runs past the record", ""},
      {"array count negative", arrayTag("ZB", 'c', -1, "abc"), nullptr, "aux value runs past the record", ""},
      {"array head cut", std::string("ZBBi\x01\x00", 6), nullptr, "aux value runs past the record", ""},
      {"array cut after its type", tag("NM", 'c', "\x01") + "ZBB", nullptr, "aux value runs past the record", "NM "},
      {"array of unknown subtype", arrayTag("ZB", 'x', 5, "") + tag("NM", 'c', "\x01"), nullptr,
       "unknown aux array subtype", "ZB NM "},
      {"unknown type", tag("XX", '?', "") + tag("NM", 'c', "\x01"), nullptr, "unknown aux type", "XX NM "},
      {"name without NUL", good, [](BamRecord* r) { r->data[r->qnameLen - 1] = 'x'; },
       "read name not NUL-terminated", "NM MD ZB "},
      {"empty name field", good, [](BamRecord* r) { r->qnameLen = 0; }, "empty read name field", nullptr},
      {"negative base count", good, [](BamRecord* r) { r->seqLen = -3; }, "negative sequence length", nullptr},
      {"CIGAR past the end", good, [](BamRecord* r) { r->nCigar = 1000; r->auxLen = 0; },
       "name, CIGAR, bases and qualities run past the record", ""},
      {"aux length disagrees", good, [](BamRecord* r) { r->auxLen -= 1; },
       "aux length disagrees with the record size", "NM MD ZB "},
      {"data beyond its buffer", good, [](BamRecord* r) { r->dataCap = r->dataLen - 1; },
       "data length outside its buffer", nullptr},
  };
  for (const Case& c : cases) {
    RecordPtr built = makeRecord("dmg", 0, 5, "4M", "ACGT", c.aux);
    // The builder leaves slack up to a power of two, in which a small overread would go unnoticed.
    // The duplicate's buffer ends with the data.
    RecordPtr r(bam_record_dup(built.get()));
    ASSERT_EQ(r->dataCap, r->dataLen);
    // The change is made to the duplicate, after both build and copy, so neither of them has to
    // handle the damaged fields.
    if (c.change) c.change(r.get());
    const char* why = nullptr;
    EXPECT_EQ(bam_record_check(r.get(), &why), c.cause ? -1 : 0) << c.what;
    if (c.cause) {
      EXPECT_STREQ(why, c.cause) << c.what;
    }
    if (c.visible) {
      // The scan stops at the first tag whose value runs past the end, so the tags before it
      // remain visible. An unknown array subtype does not stop it: the scan steps over the 8-byte
      // head and still finds NM. It also goes by the record size rather than auxLen, since an
      // auxLen one too small hides nothing.
      EXPECT_EQ(tagNames(r.get()), c.visible) << c.what;
      EXPECT_EQ(bam_aux_find(r.get(), "QQ"), nullptr) << c.what;
      // The result is dropped on purpose. The call makes the level 4 comparison walk the damaged
      // aux bytes.
      if (!c.change) bam_record_compare_deep(r.get(), r.get(), 4, nullptr, nullptr, 0, 0);
    }
  }
}

// bam_header_destroy releases what the header points to and nulls those pointers, but leaves the
// struct itself to its owner, hence the separate free below.
TEST(BamRecord, HeaderDestroyFreesEveryField) {
  auto* h = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
  h->nTargets = 2;
  h->targetName = static_cast<char**>(std::calloc(2, sizeof(char*)));
  h->targetName[0] = strdup("chr1");
  h->targetName[1] = strdup("chr2");
  h->targetLen = static_cast<uint32_t*>(std::calloc(2, sizeof(uint32_t)));
  h->text = strdup("@HD\tVN:1.6\n");
  h->textLen = 11;
  bam_header_destroy(h);
  EXPECT_EQ(h->targetName, nullptr);
  EXPECT_EQ(h->text, nullptr);
  bam_header_destroy(h);  // a second call finds nothing to free
  std::free(h);
  // A null header is accepted and ignored.
  bam_header_destroy(nullptr);
}

// ---- cross-check against records written by samtools ----

// The uncompressed BAM stream: BGZF blocks are gzip members, which gzread concatenates.
std::string inflateBam(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path);
  std::string out;
  char buf[65536];
  // Signed, because gzread returns a negative number on an error. That and the 0 at the end of the
  // stream both stop the loop.
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  gzclose(f);
  return out;
}

// Reads forward through a string it refers to but does not own, so the string must outlive the
// reader.
struct ByteReader {
  const std::string& s;
  size_t at = 0;
  int32_t i32() {
    if (at + 4 > s.size()) throw std::runtime_error("truncated BAM");
    int32_t v;
    std::memcpy(&v, s.data() + at, 4);
    // The position moves after the bounds test and the copy, so a throw leaves it where it was.
    at += 4;
    return v;
  }
  std::string bytes(size_t n) {
    if (at + n > s.size()) throw std::runtime_error("truncated BAM");
    std::string v = s.substr(at, n);
    at += n;
    return v;
  }
};

// An empty field between two separators is kept, but one after a final separator is dropped, as
// getline finds nothing more to read.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string field;
  while (std::getline(ss, field, sep)) out.push_back(field);
  return out;
}

// SAM text of a tag as samtools writes it: arrays element by element, floats with %g and 'I'
// unsigned (the record formatter prints 'I' as int32); the other types as the formatter does.
std::string samtoolsStyleTag(const uint8_t* t) {
  char type = char(t[2]);
  const uint8_t* v = t + 3;
  std::string name(reinterpret_cast<const char*>(t), 2);
  char buf[64];
  if (type == 'f') {
    float f;
    std::memcpy(&f, v, 4);
    // %g prints 1.5 where the record formatter would print 1.500000.
    std::snprintf(buf, sizeof buf, "%g", double(f));
    return name + ":f:" + buf;
  }
  if (type == 'I') {
    uint32_t u;
    std::memcpy(&u, v, 4);
    return name + ":i:" + std::to_string(u);
  }
  // What remains apart from arrays goes through the formatter under test, so its output is
  // compared with samtools as well.
  if (type != 'B') return formatTag(t);
  char sub = char(v[0]);
  int32_t count;
  // After the type come the subtype at v[0], the count in the next four bytes, and the elements
  // from v + 5. None of this is aligned, so values are copied out.
  std::memcpy(&count, v + 1, 4);
  std::string s = name + ":B:" + sub;
  const uint8_t* e = v + 5;
  for (int32_t i = 0; i < count; ++i) {
    switch (sub) {
      // The cast makes the byte signed, so 0xFF prints as -1. The unsigned case below needs none,
      // since to_string receives the byte promoted to int and prints 255.
      case 'c': s += "," + std::to_string(int8_t(e[i])); break;
      case 'C': s += "," + std::to_string(e[i]); break;
      case 's': { int16_t x; std::memcpy(&x, e + 2 * i, 2); s += "," + std::to_string(x); break; }
      case 'S': { uint16_t x; std::memcpy(&x, e + 2 * i, 2); s += "," + std::to_string(x); break; }
      case 'i': { int32_t x; std::memcpy(&x, e + 4 * i, 4); s += "," + std::to_string(x); break; }
      case 'I': { uint32_t x; std::memcpy(&x, e + 4 * i, 4); s += "," + std::to_string(x); break; }
      case 'f': {
        float x;
        std::memcpy(&x, e + 4 * i, 4);
        std::snprintf(buf, sizeof buf, ",%g", double(x));
        s += buf;
        break;
      }
    }
  }
  return s;
}

TEST(BamRecord, RecordsWrittenBySamtoolsDecodeAsSamtoolsViewsThem) {
  const std::string dir = std::string(KORV_TEST_DATA) + "/bamrecord/";
  const std::string bam = inflateBam(dir + "records.bam");
  std::ifstream viewFile(dir + "records.view.txt");
  std::vector<std::string> view;
  for (std::string line; std::getline(viewFile, line);) view.push_back(line);
  // One line per record and no header lines. The loop below takes one record from the stream for
  // each line, so both must be in the same order.
  ASSERT_EQ(view.size(), 7u);

  ByteReader in{bam};
  // An explicit length is given because \1 is part of the four magic bytes and no NUL follows them
  // in the stream.
  ASSERT_EQ(in.bytes(4), std::string("BAM\1", 4));
  in.bytes(size_t(in.i32()));  // header text
  std::vector<std::string> refs;
  for (int32_t n = in.i32(); n > 0; --n) {
    std::string name = in.bytes(size_t(in.i32()));
    // The stored name length includes the NUL. Going through c_str() drops it, or the comparison
    // with the text columns would fail.
    refs.push_back(name.c_str());
    // Skips the contig's length, which must still be read to reach the next entry.
    in.i32();
  }

  std::vector<const uint8_t*> tags;
  for (const std::string& line : view) {
    SCOPED_TRACE(line.substr(0, 40));
    std::vector<std::string> f = split(line, '\t');
    int32_t blockSize = in.i32();
    // The block size does not count its own four bytes. The 32 fixed bytes have to fit into it, or
    // the size of the variable part further down would turn negative.
    ASSERT_GE(blockSize, 32);
    std::string core = in.bytes(32);
    RecordPtr r = newRecord();
    uint32_t binMqNl, flagNc;
    std::memcpy(&r->tid, core.data(), 4);
    std::memcpy(&r->pos, core.data() + 4, 4);
    std::memcpy(&binMqNl, core.data() + 8, 4);
    std::memcpy(&flagNc, core.data() + 12, 4);
    std::memcpy(&r->seqLen, core.data() + 16, 4);
    std::memcpy(&r->mtid, core.data() + 20, 4);
    std::memcpy(&r->mpos, core.data() + 24, 4);
    std::memcpy(&r->isize, core.data() + 28, 4);
    // Three fields share this word: bin in the upper 16 bits, mapping quality in the next 8, and
    // name length in the lowest 8. The following word holds the flag above the CIGAR count.
    r->bin = uint16_t(binMqNl >> 16);
    r->qual = uint8_t(binMqNl >> 8);
    r->qnameLen = uint8_t(binMqNl);
    r->flag = uint16_t(flagNc >> 16);
    r->nCigar = uint16_t(flagNc);
    std::string data = in.bytes(size_t(blockSize - 32));
    r->dataLen = r->dataCap = int32_t(data.size());
    // The record takes ownership of this buffer, and bam_record_free releases it along with the
    // struct.
    r->data = static_cast<uint8_t*>(std::malloc(data.size()));
    std::memcpy(r->data, data.data(), data.size());
    // The file does not store the aux length; it is what remains after the qualities. bam_aux
    // finds that place from the name length, CIGAR count and base count, so those fields and the
    // data must already be set.
    r->auxLen = r->dataLen - int32_t(bam_aux(r.get()) - r->data);

    // Fatal, because the accessors below trust the lengths that this check has compared with the
    // data size.
    ASSERT_EQ(bam_record_check(r.get(), nullptr), 0);
    EXPECT_EQ(bam_qname(r.get()), f[0]);
    EXPECT_EQ(std::to_string(r->flag), f[1]);
    EXPECT_EQ(r->tid < 0 ? "*" : refs[size_t(r->tid)], f[2]);
    // BAM positions count from 0 and SAM text from 1, so an unplaced -1 shows as 0.
    EXPECT_EQ(std::to_string(r->pos + 1), f[3]);
    EXPECT_EQ(std::to_string(r->qual), f[4]);
    EXPECT_EQ(cigarText(r.get()), f[5]);
    // The order of the tests matters: two unplaced reads share tid -1 and must give "*", not "=".
    EXPECT_EQ(r->mtid < 0 ? "*" : r->mtid == r->tid ? "=" : refs[size_t(r->mtid)], f[6]);
    EXPECT_EQ(std::to_string(r->mpos + 1), f[7]);
    EXPECT_EQ(std::to_string(r->isize), f[8]);
    EXPECT_EQ(r->seqLen ? decode(r.get(), false) : "*", f[9]);
    std::string quals;
    // A first quality of 0xFF marks a record stored without qualities.
    if (r->seqLen == 0 || bam_quals(r.get())[0] == 0xFF) {
      quals = "*";
    } else {
      // SAM text writes a quality as the character 33 places up: 30 becomes '?', ASCII 63.
      for (int i = 0; i < r->seqLen; ++i) quals += char(bam_quals(r.get())[i] + 33);
    }
    EXPECT_EQ(quals, f[10]);
    bam_aux_list(r.get(), tags);
    // The first 11 columns of a SAM line are fixed, and each further one is a tag.
    ASSERT_EQ(tags.size(), f.size() - 11);
    for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(samtoolsStyleTag(tags[i]), f[11 + i]);

    // The bin samtools stored is the bin of the span our end position gives.
    uint32_t end = bam_end_position(r.get(), bam_cigar(r.get()));
    // A read that takes no reference has its end at pos, an empty interval. It is binned as one
    // base long, which for an unplaced read gives end 0 and bin 4680.
    if (end == uint32_t(r->pos)) end = uint32_t(r->pos) + 1;
    EXPECT_EQ(bam_reg2bin(uint32_t(r->pos), end), r->bin);

    // Building the record from its parts gives samtools's bytes.
    std::vector<uint32_t> cigar(r->nCigar);
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (r->nCigar) std::memcpy(cigar.data(), bam_cigar(r.get()), 4 * cigar.size());
    std::string seq = r->seqLen ? decode(r.get(), false) : "";
    RecordPtr built = newRecord();
    // The name goes in without its NUL, which the build adds again. Absent qualities go in as
    // null, and the build writes the 0xFF bytes itself.
    ASSERT_EQ(bam_record_build(built.get(), bam_qname(r.get()), r->qnameLen - 1u, r->flag, r->tid, r->pos, end,
                               r->qual, r->nCigar, cigar.data(), r->mtid, r->mpos, r->isize, r->seqLen, seq.data(),
                               r->seqLen == 0 || bam_quals(r.get())[0] == 0xFF ? nullptr : bam_quals(r.get()), r->auxLen,
                               bam_aux(r.get())),
              0);
    EXPECT_EQ(built->bin, r->bin);
    // Fatal, so that the memcmp reads no further than the shorter of two buffers.
    ASSERT_EQ(built->dataLen, r->dataLen);
    EXPECT_EQ(std::memcmp(built->data, r->data, size_t(r->dataLen)), 0);
  }
  // The stream must end exactly after the last record, so a miscounted block size or a surplus
  // record would show here.
  EXPECT_EQ(in.at, bam.size());
}

}  // namespace
