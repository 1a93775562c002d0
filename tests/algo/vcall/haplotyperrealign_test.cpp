// Read realignment: the chosen haplotype, the clips left alone and the realigned read's CIGAR
// and span.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/smithwaterman.h"
#include "algo/vcall/haplotyperrealign.h"

namespace {

const char kContig[] = "chr1";

std::unique_ptr<Haplotype> makeHap(const std::string& bases, const Cigar& cigar, bool isRef) {
  std::unique_ptr<Haplotype> h(new Haplotype(bases.data(), bases.size(), isRef));
  h->location.start = 1000;
  h->location.end = 1060;
  h->location.contigName = kContig;
  h->cigar = cigar;
  return h;
}

TEST(RealignedRead, CigarBecomesBamWordsAndSpan) {
  struct Case {
    Cigar cigar;
    const char* text;
    uint32_t pos, end;
  };
  const Case cases[] = {
      {{{2, &CigarOperator::D}, {5, &CigarOperator::M}}, "5M", 102, 107},
      {{{3, &CigarOperator::M}, {2, &CigarOperator::D}, {2, &CigarOperator::M}}, "3M2D2M", 100, 107},
      {{{2, &CigarOperator::S}, {6, &CigarOperator::M}}, "2S6M", 100, 106},
      // Four words stay in the read, more move out: around that bound.
      {{{1, &CigarOperator::S}, {2, &CigarOperator::M}, {1, &CigarOperator::I}, {2, &CigarOperator::M}},
       "1S2M1I2M", 100, 104},
      {{{2, &CigarOperator::D}, {1, &CigarOperator::M}, {1, &CigarOperator::I}, {1, &CigarOperator::M},
        {1, &CigarOperator::D}, {1, &CigarOperator::M}},
       "1M1I1M1D1M", 102, 106},
      {{{1, &CigarOperator::M}, {1, &CigarOperator::I}, {1, &CigarOperator::M}, {1, &CigarOperator::D},
        {1, &CigarOperator::M}, {1, &CigarOperator::I}, {1, &CigarOperator::M}, {1, &CigarOperator::D},
        {1, &CigarOperator::M}},
       "1M1I1M1D1M1I1M1D1M", 100, 107},
  };
  const std::string bases = "ACGTACGTACGT";
  std::vector<uint8_t> quals(bases.size(), 30);
  Read src;
  src.name = "r";
  src.basesPtr = bases.data();
  src.qualsPtr = quals.data();
  src.length = static_cast<int32_t>(bases.size());
  src.mapq = 60;
  src.flag = 0x63;
  for (const Case& c : cases) {
    const uint32_t len = static_cast<uint32_t>(c.cigar.getReadLength());
    ReadClip clip{&src, 2, 2 + len, 0, 0, nullptr, 0, 0, 0, 0};
    RealignedRead r(src, clip, c.cigar, 100);
    EXPECT_EQ(c.text, r.cigarString());
    EXPECT_EQ(c.pos, r.pos) << c.text;
    EXPECT_EQ(c.end, r.end) << c.text;
    EXPECT_EQ(static_cast<int32_t>(len), r.length);
    EXPECT_EQ(bases.data() + 2, r.bases());
    EXPECT_EQ(quals.data() + 2, r.quals());
    EXPECT_EQ(60, r.mapq);
    EXPECT_EQ(0x63, r.flag);
  }
}

// Haplotype 0 is the reference, 1 carries a 2-base deletion at 1030, 2 a SNP at 1020. The read
// is haplotype 1's bases [10, 50) inside a longer read (clip offsets 5..45).
struct ChunkFixture {
  ChunkFixture() {
    std::mt19937 rng(5);
    for (int i = 0; i < 60; ++i) ref += "ACGT"[rng() % 4];
    ref[29] = 'A';  // the deletion of ref[30, 32) cannot move left
    ref[30] = 'C';
    ref[31] = 'G';
    del = ref.substr(0, 30) + ref.substr(32);
    snp = ref;
    snp[20] = ref[20] == 'A' ? 'C' : 'A';
    haps.push_back(makeHap(ref, {{60, &CigarOperator::M}}, true));
    haps.push_back(makeHap(del, {{30, &CigarOperator::M}, {2, &CigarOperator::D}, {28, &CigarOperator::M}}, false));
    haps.push_back(makeHap(snp, {{60, &CigarOperator::M}}, false));
    for (auto& h : haps) view.push_back(h.get());
    alleles.resize(3);
    readBases = "TTTTT" + del.substr(10, 40) + "GGGGG";
    quals.assign(readBases.size(), 30);
    read.name = "r";
    read.basesPtr = readBases.data();
    read.qualsPtr = quals.data();
    read.length = static_cast<int32_t>(readBases.size());
  }
  ReadClip clip() { return ReadClip{&read, 5, 45, 1010, 1052, nullptr, 3, 7, 1005, 1057}; }

  std::string ref, del, snp, readBases;
  std::vector<uint8_t> quals;
  std::vector<std::unique_ptr<Haplotype>> haps;
  std::vector<const Haplotype*> view;
  std::vector<Allele> alleles;
  Read read;
};

TEST(RealignReadChunk, BestHaplotypeAndClipsLeftAlone) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  ChunkFixture f;
  // Rows: a tie between 1 and 2 goes to 1; only -inf; NaN first; a range end before the clip.
  std::vector<double> rows = {-5, -1, -1, -inf, -inf, -inf, nan, -1, -1, -5, -1, -1};
  std::vector<ReadClip> clips(4, f.clip());
  std::vector<std::unique_ptr<RealignedRead>> made;
  realignReadChunk(f.view, f.alleles, rows.data(), *f.haps[0], clips, 0, 3, 0, made);
  ASSERT_EQ(1u, made.size());
  const RealignedRead& r = *made[0];
  EXPECT_EQ(&r, clips[0].read);
  EXPECT_EQ("20M2D20M", r.cigarString());
  EXPECT_EQ(1010u, r.pos);
  EXPECT_EQ(1052u, r.end);
  EXPECT_EQ(40, r.length);
  EXPECT_EQ(f.readBases.data() + 5, r.bases());
  EXPECT_EQ(0u, clips[0].readStart);
  EXPECT_EQ(40u, clips[0].readEnd);
  EXPECT_EQ(1010u, clips[0].refStart);
  EXPECT_EQ(1052u, clips[0].refEnd);
  EXPECT_EQ(3, clips[0].overlapOffset);  // the mate overlap stays as it was
  EXPECT_EQ(7, clips[0].overlapLength);
  for (size_t i = 1; i < clips.size(); ++i) {
    EXPECT_EQ(&f.read, clips[i].read) << i;
    EXPECT_EQ(5u, clips[i].readStart) << i;
    EXPECT_EQ(45u, clips[i].readEnd) << i;
  }
  // Without haplotype alleles nothing is realigned.
  std::vector<Allele> none;
  std::vector<ReadClip> one(1, f.clip());
  realignReadChunk(f.view, none, rows.data(), *f.haps[0], one, 0, 1, 0, made);
  EXPECT_EQ(&f.read, one[0].read);
}

TEST(RealignReadChunk, ReadOfTheReferenceOnTheSnpHaplotypeKeepsItsBases) {
  // A reference read sent to the SNP haplotype is carried back as one M run over its span.
  ChunkFixture f;
  f.readBases = f.ref.substr(5, 40);
  f.read.basesPtr = f.readBases.data();
  f.read.length = 40;
  std::vector<double> rows = {-3, -9, -1};
  std::vector<ReadClip> clips{ReadClip{&f.read, 0, 40, 1005, 1045, nullptr, 0, 0, 1005, 1045}};
  std::vector<std::unique_ptr<RealignedRead>> made;
  realignReadChunk(f.view, f.alleles, rows.data(), *f.haps[0], clips, 0, 1, 16, made);
  ASSERT_EQ(1u, made.size());
  EXPECT_EQ("40M", made[0]->cigarString());
  EXPECT_EQ(1005u, made[0]->pos);
  EXPECT_EQ(1045u, made[0]->end);
}

// The shortcut for exact copies must place a read exactly where the aligner does; it gives up
// on repeated copies, N bases and reads that differ anywhere.
TEST(RealignReadChunk, ExactCopiesArePlacedWhereTheAlignerPlacesThem) {
  std::mt19937 rng(11);
  const char acgt[] = "ACGT";
  SMITHWATERMAN::SWPairwiseAlignment aligner(SOFTCLIP);
  int placed = 0, declined = 0;
  for (int round = 0; round < 400; ++round) {
    std::string hap(60 + rng() % 200, 'A');
    for (char& c : hap) c = acgt[rng() % 4];
    if (round % 4 == 1) hap = hap.substr(0, 40) + hap.substr(10, 30) + hap.substr(40);  // a repeat
    const size_t len = 20 + rng() % 40, at = rng() % (hap.size() - len + 1);
    std::string read = hap.substr(at, len);
    if (round % 4 == 2) read[rng() % len] = acgt[rng() % 4];  // perhaps a mismatch
    if (round % 4 == 3 && round % 8 == 3) read[rng() % len] = 'N';
    int32_t offset = -1;
    const bool exact = exactPlacement(hap.data(), hap.size(), read.data(), read.size(), offset);
    Cigar cigar;
    SWAlignmentResult result(&cigar);
    aligner.align(result, hap.data(), static_cast<int32_t>(hap.size()), read.data(), static_cast<int32_t>(len),
                  defaultSWParameters);
    if (!exact) {
      ++declined;
      continue;
    }
    ++placed;
    EXPECT_EQ(result.alignmentOffset, offset) << hap << " " << read;
    std::string text;
    for (const CigarElement& e : cigar) text += std::to_string(e.length) + e.op->character;
    EXPECT_EQ(text, std::to_string(len) + "M") << hap << " " << read;
  }
  EXPECT_GT(placed, 200);
  EXPECT_GT(declined, 50);
  int32_t offset = 0;
  EXPECT_FALSE(exactPlacement("ACGTACGTAC", 10, "ACGT", 4, offset));  // two copies
  EXPECT_FALSE(exactPlacement("ACGNACGTAC", 10, "ACGN", 4, offset));  // an N
  EXPECT_FALSE(exactPlacement("ACG", 3, "ACGT", 4, offset));          // longer than the haplotype
  EXPECT_TRUE(exactPlacement("TTACGTTT", 8, "ACGT", 4, offset));
  EXPECT_EQ(offset, 2);
}

// The shortcut for reads one mismatch away from a single stretch must place them exactly where
// the aligner does, CIGAR and offset, whenever it answers: random haplotypes and tandem repeats
// (ties), reads at either end of the haplotype (a clip could win), reads whose mismatch sits next
// to a short repeat (a deletion could win), N and other bytes in the haplotype, N in the read.
TEST(RealignReadChunk, SingleMismatchPlacementsAreWhereTheAlignerPlacesThem) {
  std::mt19937 rng(20261214);
  const char acgt[] = "ACGT";
  SMITHWATERMAN::SWPairwiseAlignment aligner(SOFTCLIP);
  std::vector<int32_t> work;
  int placed = 0, declined = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string hap(20 + rng() % 220, 'A');
    const int kind = round % 6;
    if (kind == 1) {  // a tandem repeat
      const std::string unit = std::string(1 + rng() % 5, 'A');
      std::string u = unit;
      for (char& c : u) c = acgt[rng() % 4];
      for (size_t i = 0; i < hap.size(); ++i) hap[i] = u[i % u.size()];
      for (int k = 0; k < 3; ++k) hap[rng() % hap.size()] = acgt[rng() % 4];
    } else {
      for (char& c : hap) c = acgt[rng() % (kind == 2 ? 2 : 4)];
    }
    if (kind == 3) hap[rng() % hap.size()] = "NRX"[rng() % 3];
    const size_t len = 2 + rng() % std::min<size_t>(hap.size() - 1, 90);
    size_t at = rng() % (hap.size() - len + 1);
    if (kind == 4) at = rng() % 2 ? 0 : hap.size() - len;  // at an end of the haplotype
    std::string read = hap.substr(at, len);
    const size_t x = rng() % 3 == 0 ? (rng() % 2 ? 0 : len - 1) : rng() % len;
    char sub = acgt[rng() % 4];
    while (sub == read[x]) sub = acgt[rng() % 4];
    read[x] = sub;
    if (kind == 5) {  // copy a short stretch next to the mismatch, so a deletion may fit
      const size_t d = 1 + rng() % 9;
      if (x + d < len && at + x + d + (len - x) <= hap.size()) read.replace(x, len - x, hap.substr(at + x + d, len - x));
    }
    if (round % 50 == 0) read[rng() % len] = 'N';
    if (round % 7 == 0 && rng() % 2) read[rng() % len] = acgt[rng() % 4];  // perhaps a second mismatch
    int32_t offset = -1;
    const bool fast = singleMismatchPlacement(hap.data(), hap.size(), read.data(), read.size(), work, offset);
    if (!fast) {
      ++declined;
      continue;
    }
    ++placed;
    Cigar cigar;
    SWAlignmentResult result(&cigar);
    aligner.align(result, hap.data(), static_cast<int32_t>(hap.size()), read.data(), static_cast<int32_t>(len),
                  defaultSWParameters);
    std::string text;
    for (const CigarElement& e : cigar) text += std::to_string(e.length) + e.op->character;
    ASSERT_EQ(std::to_string(len) + "M", text) << hap << " " << read;
    ASSERT_EQ(result.alignmentOffset, offset) << hap << " " << read;
  }
  EXPECT_GT(placed, 2000);
  EXPECT_GT(declined, 1000);
  int32_t offset = 0;
  struct Case {
    const char *hap, *read;
    int32_t offset;  // -1: declined
  };
  const Case cases[] = {
      {"TTACGTTT", "ACCT", 2},
      {"TTACGTTT", "ACGT", -1},                // an exact copy
      {"ACGAACGT", "ACGC", -1},                // ACG, 2D, C scores more
      {"GGACGAGGGACGCGG", "ACGT", -1},         // one mismatch at two places: a tie
      {"AAAAGT", "CAAA", -1},                  // the first base clipped scores more
      {"TGAAAA", "AAAC", -1},                  // the last base clipped scores more
      {"GTCCATAAAAACTTGA", "GTCCATAAAAC", -1}, // a deletion in the A run scores more
      {"ACGNACGTAC", "ACGN", -1},              // an N
      {"ACG", "ACGT", -1},                     // longer than the haplotype
  };
  for (const Case& c : cases) {
    offset = -1;
    const bool fast = singleMismatchPlacement(c.hap, strlen(c.hap), c.read, strlen(c.read), work, offset);
    EXPECT_EQ(c.offset >= 0, fast) << c.hap << " " << c.read;
    if (fast) {
      EXPECT_EQ(c.offset, offset) << c.hap << " " << c.read;
    }
  }
}

// The placements as first written, byte by byte: the shortcuts' answers, declines included, must
// not depend on how they scan.
bool plainExactPlacement(const std::string& hap, const std::string& read, int32_t& offset) {
  if (read.empty() || read.size() > hap.size()) return false;
  if (read.find_first_not_of("ACGT") != std::string::npos) return false;
  const size_t at = hap.find(read);
  if (at == std::string::npos || hap.find(read, at + 1) != std::string::npos) return false;
  offset = static_cast<int32_t>(at);
  return true;
}

bool plainSingleMismatchPlacement(const std::string& hap, const std::string& read, int32_t& offset) {
  const size_t m = read.size();
  if (m < 2 || m > hap.size() || read.find_first_not_of("ACGT") != std::string::npos) return false;
  const size_t places = hap.size() - m + 1;
  std::vector<size_t> prefix(places), suffix(places);
  size_t budget = 8 * (hap.size() + m);
  int64_t found = -1;
  for (size_t o = 0; o < places; ++o) {
    size_t p = 0, q = 0;
    while (p < m && hap[o + p] == read[p]) ++p;
    if (p == m) return false;
    while (q < m - p && hap[o + m - 1 - q] == read[m - 1 - q]) ++q;
    if (p + q + 2 > budget) return false;
    budget -= p + q + 2;
    prefix[o] = p;
    suffix[o] = q;
    if (p + q + 1 == m) {
      if (found >= 0) return false;
      found = static_cast<int64_t>(o);
    }
  }
  if (found < 0) return false;
  if (read.compare(1, m - 1, hap, 0, m - 1) == 0 || read.compare(0, m - 1, hap, hap.size() - m + 1, m - 1) == 0) {
    return false;
  }
  const int32_t maxDeletion = 1 + (defaultSWParameters.match - defaultSWParameters.mismatch +
                                   defaultSWParameters.gapOpen) / -defaultSWParameters.gapExtend;
  for (size_t o = 0; o < places; ++o) {
    for (int32_t L = 1; L <= maxDeletion && o + L < places; ++L) {
      if (std::max<int64_t>(1, int64_t(m) - int64_t(suffix[o + L])) <= std::min<int64_t>(int64_t(m) - 1, prefix[o]))
        return false;
    }
  }
  offset = static_cast<int32_t>(found);
  return true;
}

TEST(RealignReadChunk, PlacementShortcutsAnswerAsAPlainScanDoes) {
  std::mt19937 rng(7);
  const char acgt[] = "ACGT";
  std::vector<int32_t> work;
  int exact = 0, single = 0;
  for (int round = 0; round < 20000; ++round) {
    // Lengths around the eight-byte steps; random, two-letter and tandem-repeat haplotypes, some
    // with a foreign byte; reads copied, mutated once or twice, at the ends, with an N.
    std::string hap(1 + rng() % 120, 'A');
    const int kind = round % 4;
    const size_t unit = 1 + rng() % 6;
    for (size_t i = 0; i < hap.size(); ++i) {
      hap[i] = kind == 1 ? hap[i % unit] : acgt[rng() % (kind == 2 ? 2 : 4)];
      if (kind == 1 && i < unit) hap[i] = acgt[rng() % 4];
    }
    // Foreign bytes, some one bit away from a letter: a copy holding one is declined.
    const char foreign[] = {'N', 'X', 'a', 't', '\xc1', '\xd4', '\x01', '\0', '@', 'E'};
    if (kind == 3 && rng() % 2) hap[rng() % hap.size()] = foreign[rng() % sizeof foreign];
    const size_t len = 1 + rng() % std::min<size_t>(hap.size() + (round % 10 == 0), 40);
    const size_t at = len <= hap.size() ? (rng() % 3 == 0 ? (rng() % 2 ? 0 : hap.size() - len)
                                                           : rng() % (hap.size() - len + 1))
                                        : 0;
    std::string read = len <= hap.size() ? hap.substr(at, len) : hap + "A";
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) read[rng() % read.size()] = acgt[rng() % 4];
    if (round % 40 == 0) read[rng() % read.size()] = 'N';
    int32_t want = -1, got = -1;
    const bool plain = plainExactPlacement(hap, read, want);
    ASSERT_EQ(plain, exactPlacement(hap.data(), hap.size(), read.data(), read.size(), got)) << hap << " " << read;
    if (plain) {
      ASSERT_EQ(want, got) << hap << " " << read;
    }
    exact += plain;
    want = got = -1;
    const bool plainSingle = plainSingleMismatchPlacement(hap, read, want);
    ASSERT_EQ(plainSingle, singleMismatchPlacement(hap.data(), hap.size(), read.data(), read.size(), work, got))
        << hap << " " << read;
    if (plainSingle) {
      ASSERT_EQ(want, got) << hap << " " << read;
    }
    single += plainSingle;
  }
  EXPECT_GT(exact, 2000);
  EXPECT_GT(single, 2000);
}

}  // namespace
