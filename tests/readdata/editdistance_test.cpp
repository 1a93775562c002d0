// NM against the reference and the tag update of changed records, checked on hand-made records.
#include "readdata/editdistance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "readdata/bamrecord.h"
#include "testutil.h"

namespace {

struct Record {
  BamRecord r{};
  ~Record() { free(r.data); }
};

void build(Record& rec, int32_t pos, const std::string& cigar, const std::string& bases) {
  const auto words = testutil::parseCigar(cigar);
  ASSERT_EQ(bam_record_build(&rec.r, "r", 1, 0, 0, pos, static_cast<uint32_t>(pos + 100), 60,
                             static_cast<uint16_t>(words.size()), words.data(), -1, -1, 0,
                             static_cast<int32_t>(bases.size()), bases.c_str(), nullptr, 0, nullptr),
            0);
}

TEST(EditDistance, CountsMismatchesInsertionsAndDeletionsLikeCalmd) {
  const std::string ref = "ACGTACGTACGTACGTACGT";  // positions 100..119
  struct Case {
    int32_t pos;
    const char* cigar;
    const char* bases;
    int32_t nm;
  } cases[] = {
      {100, "8M", "ACGTACGT", 0},
      {100, "8M", "ACGAACGA", 2},
      {100, "8M", "ACNTACGT", 1},           // an N in the read is an edit
      {100, "8M", "AC=TACGT", 0},           // '=' matches
      {100, "2S6M", "TTACGTAC", 0},         // soft clips are not compared
      {100, "4M2I4M", "ACGTGGACGT", 2},
      {100, "4M3D4M", "ACGTTACG", 3},
      {100, "4M50N4M", "ACGTACGT", 0},      // skipped bases are no edits; 154.. lies outside
      {102, "3H4M2X", "GTACTT", 1},         // X is compared like M
      {118, "4M", "GTGG", 0},               // bases past the given reference are not counted
  };
  for (const Case& c : cases) {
    Record rec;
    build(rec, c.pos, c.cigar, c.bases);
    EXPECT_EQ(bam_edit_distance(&rec.r, ref.data(), 100, static_cast<int64_t>(ref.size())), c.nm) << c.cigar << " " << c.bases;
  }
}

TEST(EditDistance, UpdatesNmInItsTypeWhenItFitsAndAlwaysDropsMd) {
  struct Case {
    char type;
    int32_t nm;
    char wantType;
  } cases[] = {{'C', 3, 'C'}, {'c', 3, 'C'}, {'c', 200, 'C'}, {'C', 300, 'S'}, {'s', 7, 'S'},
               {'S', 70000, 'I'}, {'i', 5, 'i'}, {'I', 5, 'I'}};
  for (const Case& c : cases) {
    Record rec;
    build(rec, 100, "4M", "ACGT");
    const uint8_t md[] = "4";
    bam_aux_append(&rec.r, "MD", 'Z', 2, md);
    const uint8_t zero[4] = {2, 0, 0, 0};
    const int32_t width = c.type == 'c' || c.type == 'C' ? 1 : c.type == 's' || c.type == 'S' ? 2 : 4;
    bam_aux_append(&rec.r, "NM", c.type, width, zero);
    bam_aux_append(&rec.r, "XA", 'A', 1, reinterpret_cast<const uint8_t*>("x"));
    bam_set_edit_distance(&rec.r, c.nm);
    EXPECT_EQ(bam_aux_find(&rec.r, "MD"), nullptr);
    const uint8_t* nm = bam_aux_find(&rec.r, "NM");
    ASSERT_NE(nm, nullptr);
    EXPECT_EQ(static_cast<char>(*nm), c.wantType) << c.type << " " << c.nm;
    EXPECT_EQ(bam_aux_to_int(nm), c.nm) << c.type;
    EXPECT_EQ(bam_aux_to_char(bam_aux_find(&rec.r, "XA")), 'x');
  }
  // A record without NM gets none; MD still goes.
  Record rec;
  build(rec, 100, "4M", "ACGT");
  bam_aux_append(&rec.r, "MD", 'Z', 2, reinterpret_cast<const uint8_t*>("4"));
  bam_set_edit_distance(&rec.r, 2);
  EXPECT_EQ(rec.r.auxLen, 0);
}

}  // namespace
