#include "readdata/basescan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Lengths around the vector width, its fourfold, and the 255 rounds of four vectors after which
// the N count's byte lanes are summed before they can overflow.
const size_t kLengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 60, 61, 63, 64, 65, 127, 4081, 16319, 16320, 16321, 16383, 40000};

// Texts that stress each scan: every byte value, bases with soft masking and IUPAC codes, and
// N or n alone (every lane counting at every step).
std::vector<std::string> texts(size_t length, std::mt19937& rng) {
  std::string any(length, '\0'), bases(length, '\0'), allN(length, '\0');
  const std::string alphabet = "ACGTNacgtnRYSWKMBDHVryswkmbdhv-*@`[{\r\n";
  for (size_t i = 0; i < length; ++i) {
    any[i] = static_cast<char>(rng() & 0xff);
    bases[i] = alphabet[rng() % alphabet.size()];
    allN[i] = "Nn"[rng() & 1];
  }
  return {any, bases, allN};
}

TEST(BaseScan, VectorRoutesAgreeWithThePlainLoops) {
  std::mt19937 rng(7);
  for (size_t length : kLengths) {
    for (const std::string& text : texts(length, rng)) {
      SCOPED_TRACE("length " + std::to_string(length));
      // An offset start, so that no route depends on alignment.
      const std::string padded = "x" + text;
      const char* p = padded.data() + 1;
      EXPECT_EQ(basescan_countN(p, length), basescan_countN_scalar(p, length));

      std::string vector(length, '\0'), plain(length, '\0');
      basescan_copyUpper(vector.data(), p, length);
      basescan_copyUpper_scalar(plain.data(), p, length);
      EXPECT_EQ(vector, plain);

      // A copy that differs at each of a few positions, the first difference found exactly.
      std::string other = text;
      EXPECT_EQ(basescan_commonPrefix(p, other.data(), length), length);
      for (size_t at : {size_t{0}, length / 2, length > 0 ? length - 1 : 0, size_t{16}, size_t{17}}) {
        if (at >= length) continue;
        other = text;
        other[at] = static_cast<char>(other[at] ^ 1);
        EXPECT_EQ(basescan_commonPrefix(p, other.data(), length), at);
        EXPECT_EQ(basescan_commonPrefix_scalar(p, other.data(), length), at);
      }
      EXPECT_EQ(basescan_firstUnreadable(p, length), basescan_firstUnreadable_scalar(p, length));
      std::string maskedVector = text, maskedPlain = text;
      EXPECT_EQ(basescan_maskUnknown(maskedVector.data(), length), basescan_maskUnknown_scalar(maskedPlain.data(), length));
      EXPECT_EQ(maskedVector, maskedPlain);
    }
    // Upper-case codes, masks ('X' in runs, other letters, gaps) with one unreadable byte of each
    // kind at a few places (and the rest passing whole); the scans must find exactly the first,
    // and the masking must turn to N every mask before it and nothing else.
    std::string codes(length, 'A');
    const std::string letters = "ACGTNUMRWSYKVHDBXXXXXXXXxaEnjZ*-.#=>~!";
    for (size_t i = 0; i < length; ++i) codes[i] = i % 64 < 20 ? 'X' : letters[rng() % letters.size()];
    std::string reads = codes;
    for (char& c : reads) {
      if (std::string("ACGTNUMRWSYKVHDBan").find(c) == std::string::npos) c = 'N';
    }
    EXPECT_EQ(basescan_firstUnreadable(codes.data(), length), length);
    EXPECT_EQ(basescan_firstUnreadable_scalar(codes.data(), length), length);
    std::string masked = codes;
    EXPECT_EQ(basescan_maskUnknown(masked.data(), length), length);
    EXPECT_EQ(masked, reads);
    for (size_t at : {size_t{0}, length / 2, length > 0 ? length - 1 : 0, size_t{15}, size_t{16}, size_t{17}}) {
      if (at >= length) continue;
      for (char bad : {' ', '\0', '0', '9', '\t', '\n', '\x7f', '\xc1', '\xd8'}) {
        std::string text = codes;
        text[at] = bad;
        if (at + 3 < length) text[at + 3] = '0';
        EXPECT_EQ(basescan_firstUnreadable(text.data(), length), at) << "byte " << int(bad) << " at " << at;
        EXPECT_EQ(basescan_firstUnreadable_scalar(text.data(), length), at);
        std::string vector = text, plain = text;
        EXPECT_EQ(basescan_maskUnknown(vector.data(), length), at);
        EXPECT_EQ(basescan_maskUnknown_scalar(plain.data(), length), at);
        EXPECT_EQ(vector.substr(0, at), reads.substr(0, at));
        EXPECT_EQ(plain.substr(0, at), reads.substr(0, at));
      }
    }
  }
}

// Line layouts with terminators of one and two bytes, a line of one base, and stretches that
// start anywhere in a line (a terminator byte included) and end anywhere.
TEST(BaseScan, LineBasesAreCopiedAndTerminatorsSkipped) {
  struct Layout {
    uint32_t lineBases, lineWidth;
  };
  const Layout layouts[] = {{60, 61}, {60, 62}, {1, 2}, {7, 9}, {16, 17}, {100, 100}};
  std::mt19937 rng(11);
  for (const Layout& layout : layouts) {
    const size_t size = 5000;
    std::string raw(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      const bool base = i % layout.lineWidth < layout.lineBases;
      raw[i] = base ? "ACGTNacgtnry-*Xx.E"[rng() % 18] : i % layout.lineWidth + 1 == layout.lineWidth ? '\n' : '\r';
    }
    for (int k = 0; k < 200; ++k) {
      const size_t from = rng() % size;
      const size_t n = rng() % (size - from + 1);
      SCOPED_TRACE("line " + std::to_string(layout.lineBases) + "/" + std::to_string(layout.lineWidth) + " from " +
                   std::to_string(from) + " n " + std::to_string(n));
      std::string expect;
      for (size_t i = from; i < from + n; ++i) {
        if (i % layout.lineWidth < layout.lineBases) expect += raw[i];
      }
      std::string upperExpect(expect.size(), '\0');
      basescan_copyUpper_scalar(upperExpect.data(), expect.data(), expect.size());
      const uint32_t startColumn = static_cast<uint32_t>(from % layout.lineWidth);
      const uint32_t endColumn = static_cast<uint32_t>((from + n) % layout.lineWidth);

      std::string vector(n, '\0'), plain(n, '\0');
      uint32_t column = startColumn;
      bool misplaced = false;
      vector.resize(basescan_copyLineBases(vector.data(), raw.data() + from, n, &column, layout.lineBases,
                                           layout.lineWidth, &misplaced));
      EXPECT_EQ(vector, upperExpect);
      EXPECT_EQ(column, endColumn);
      column = startColumn;
      plain.resize(basescan_copyLineBases_scalar(plain.data(), raw.data() + from, n, &column, layout.lineBases,
                                                 layout.lineWidth, &misplaced));
      EXPECT_EQ(plain, upperExpect);
      EXPECT_EQ(column, endColumn);
      // N and every letter or gap that is no nucleotide code.
      const uint64_t unknown = std::count_if(expect.begin(), expect.end(), [](char c) {
        return std::string("Nn-*Xx.E").find(c) != std::string::npos;
      });
      bool unreadable = false;
      EXPECT_EQ(basescan_countLineN(raw.data() + from, n, startColumn, layout.lineBases, layout.lineWidth, &misplaced,
                                    &unreadable),
                unknown);
      EXPECT_EQ(basescan_countLineN_scalar(raw.data() + from, n, startColumn, layout.lineBases, layout.lineWidth,
                                           &misplaced, &unreadable),
                unknown);
      EXPECT_FALSE(misplaced);
      EXPECT_FALSE(unreadable);
    }
  }
}

// What the scans of lines say of p[0, n): every route of each must say the same.
bool misplacedByTheScans(const char* p, size_t n, uint32_t column, uint32_t lineBases, uint32_t lineWidth) {
  bool said[4] = {}, unreadable = false;
  std::string copied(n, '\0');
  uint32_t at = column;
  basescan_copyLineBases(copied.data(), p, n, &at, lineBases, lineWidth, &said[0]);
  at = column;
  basescan_copyLineBases_scalar(copied.data(), p, n, &at, lineBases, lineWidth, &said[1]);
  basescan_countLineN(p, n, column, lineBases, lineWidth, &said[2], &unreadable);
  basescan_countLineN_scalar(p, n, column, lineBases, lineWidth, &said[3], &unreadable);
  EXPECT_EQ(said[1], said[0]);
  EXPECT_EQ(said[2], said[0]);
  EXPECT_EQ(said[3], said[0]);
  return said[0];
}

// A stretch of a FASTA file agrees with the line layout of its index unless a line end stands
// where a base belongs, or a base, an early '\n' or no '\n' where the line end does. Blanks, '\r'
// and other bytes that are no base may fill a line end, as samtools indexes them.
TEST(BaseScan, LineEndsOutOfPlaceAreFound) {
  const size_t kAgrees = std::string::npos;
  struct Case {
    const char* what;
    std::string text;
    uint32_t column, lineBases, lineWidth;
    size_t misplaced;  // the first byte that disagrees, or kAgrees
  };
  const Case cases[] = {
      {"LF lines", "ACGT\nACGT\nAC", 0, 4, 5, kAgrees},
      {"CRLF lines from inside a line", "GT\r\nacgt\r\nN", 2, 4, 6, kAgrees},
      {"from inside a line end", "\nACGT\r\n", 5, 4, 6, kAgrees},
      {"blanks and other bytes that are no base before the line end", "ACGT \nACGT\t\nACGT\x7f\nACGT\x80\nAC", 0, 4, 6,
       kAgrees},
      {"bytes that are no base among the bases", "AC G\nA\x01GT\n", 0, 4, 5, kAgrees},
      {"one line of many bases", std::string(300, 'A'), 7, 1000, 1001, kAgrees},
      {"a line a base short", "ACGT\nACG\nTACGT\n", 0, 4, 5, 8},
      {"a line a base long", "ACGT\nACGTA\nCGT\n", 0, 4, 5, 9},
      {"a '\\r' among the bases", "ACGT\nAC\rT\n", 0, 4, 5, 7},
      {"a '\\n' first in a line end of two bytes", "ACGT\n\nACGT\r\n", 0, 4, 6, 4},
      {"a blank where the '\\n' belongs", "ACGT\r ACGT\r\n", 0, 4, 6, 5},
      {"a base where the '\\r' belongs", "ACGTA\nCGT\r\n", 0, 4, 6, 4},
      {"a line end in the first byte, where a base belongs", "\nACG", 1, 4, 5, 0},
      {"CRLF lines under an LF layout", "ACGT\r\nACGT\r\n", 0, 4, 5, 4},
      {"LF lines under a CRLF layout", "ACGT\nACGT\n", 0, 4, 6, 4},
      // Past the vector width, the misplaced line end deep in a long stretch.
      {"a line end among 100 bases", std::string(70, 'C') + "\n" + std::string(29, 'G'), 0, 200, 201, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t want = c.misplaced == kAgrees ? c.text.size() : c.misplaced;
    EXPECT_EQ(basescan_firstMisplaced(c.text.data(), c.text.size(), c.column, c.lineBases, c.lineWidth), want);
    EXPECT_EQ(misplacedByTheScans(c.text.data(), c.text.size(), c.column, c.lineBases, c.lineWidth),
              c.misplaced != kAgrees);
  }
}

// The scans, which check the line-end bytes one by one and look for line ends among the bases on
// the way, and the plain walk over every byte agree on random lines with one byte changed
// anywhere.
TEST(BaseScan, LayoutCheckAgreesWithThePlainWalk) {
  struct Layout {
    uint32_t lineBases, lineWidth;
    const char* lineEnd;
  };
  const Layout layouts[] = {{60, 61, "\n"}, {60, 62, "\r\n"}, {1, 2, "\n"}, {7, 9, " \n"}, {16, 17, "\n"}};
  const char replacements[] = {'\n', '\r', ' ', 'A', '\t', '>'};
  std::mt19937 rng(23);
  int disagreeing = 0;
  for (const Layout& layout : layouts) {
    std::string raw;
    while (raw.size() < 3000) {
      for (uint32_t i = 0; i < layout.lineBases; ++i) raw += "ACGTNacgtn"[rng() % 10];
      raw += layout.lineEnd;
    }
    for (int k = 0; k < 400; ++k) {
      std::string text = raw;
      if (k % 4 != 0) text[rng() % text.size()] = replacements[rng() % sizeof replacements];
      const size_t from = rng() % text.size();
      const size_t n = rng() % (text.size() - from + 1);
      const uint32_t column = static_cast<uint32_t>(from % layout.lineWidth);
      SCOPED_TRACE("line " + std::to_string(layout.lineBases) + "/" + std::to_string(layout.lineWidth) + " from " +
                   std::to_string(from) + " n " + std::to_string(n));
      const size_t first = basescan_firstMisplaced(text.data() + from, n, column, layout.lineBases, layout.lineWidth);
      EXPECT_EQ(misplacedByTheScans(text.data() + from, n, column, layout.lineBases, layout.lineWidth), first < n);
      disagreeing += first < n;
    }
  }
  // The changes must have made the check say no often enough to test it.
  EXPECT_GT(disagreeing, 100);
}

// The N count of lines finds an unreadable base (a digit, a blank, a NUL among the bases) on
// every route, and takes blanks in a line end and other codes for what they are: the vector route
// hands such stretches to the plain walk, which must count as the vector rounds do.
TEST(BaseScan, LineCountFindsUnreadableBasesOnEveryRoute) {
  struct Layout {
    uint32_t lineBases, lineWidth;
    const char* lineEnd;
  };
  const Layout layouts[] = {{60, 61, "\n"}, {60, 62, " \n"}, {1, 2, "\n"}, {7, 9, "\r\n"}, {100, 101, "\n"}};
  std::mt19937 rng(31);
  for (const Layout& layout : layouts) {
    std::string raw;
    while (raw.size() < 3000) {
      // Long plain runs, so that the vector rounds count most lines.
      for (uint32_t i = 0; i < layout.lineBases; ++i) raw += rng() % 8 == 0 ? "RXx-nN#"[rng() % 7] : "ACGTacgt"[rng() % 8];
      raw += layout.lineEnd;
    }
    for (int k = 0; k < 300; ++k) {
      std::string text = raw;
      size_t at = rng() % text.size();
      while (at % layout.lineWidth >= layout.lineBases) at = rng() % text.size();
      const bool spoilt = k % 3 != 0;
      if (spoilt) text[at] = " \0" "05\x7f\xc3"[rng() % 6];
      const size_t from = rng() % text.size();
      const size_t n = rng() % (text.size() - from + 1);
      const uint32_t column = static_cast<uint32_t>(from % layout.lineWidth);
      SCOPED_TRACE("line " + std::to_string(layout.lineBases) + "/" + std::to_string(layout.lineWidth) + " from " +
                   std::to_string(from) + " n " + std::to_string(n));
      uint64_t unknown = 0;
      for (size_t i = from; i < from + n; ++i) {
        if (i % layout.lineWidth < layout.lineBases) unknown += std::string("RACGTacgt").find(text[i]) == std::string::npos;
      }
      bool misplaced = false, vectorSaid = false, plainSaid = false;
      const uint64_t vector = basescan_countLineN(text.data() + from, n, column, layout.lineBases, layout.lineWidth,
                                                  &misplaced, &vectorSaid);
      const uint64_t plain = basescan_countLineN_scalar(text.data() + from, n, column, layout.lineBases,
                                                        layout.lineWidth, &misplaced, &plainSaid);
      EXPECT_FALSE(misplaced);
      EXPECT_EQ(vectorSaid, spoilt && at >= from && at < from + n);
      EXPECT_EQ(plainSaid, vectorSaid);
      // The unreadable byte itself is no N; the rest count as they read.
      if (spoilt && at >= from && at < from + n) --unknown;
      EXPECT_EQ(vector, unknown);
      EXPECT_EQ(plain, unknown);
    }
  }
}

TEST(BaseScan, OnlyNCountsAndOnlyLettersChangeCase) {
  struct Case {
    std::string text;
    uint64_t n;
    std::string upper;
  };
  const Case cases[] = {
      {"ACGTNacgtn", 2, "ACGTNACGTN"},
      {"RYSWKMBDHVryswkmbdhv", 0, "RYSWKMBDHVRYSWKMBDHV"},
      // Neighbours of the letter range and of N in the byte table stay as they are.
      {"@`[{-*\r\nNnNnNnNnNnNnNn\xce\xee", 14, "@`[{-*\r\nNNNNNNNNNNNNNN\xce\xee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(basescan_countN(c.text.data(), c.text.size()), c.n);
    std::string out(c.text.size(), '\0');
    basescan_copyUpper(out.data(), c.text.data(), c.text.size());
    EXPECT_EQ(out, c.upper);
  }
}

}  // namespace
