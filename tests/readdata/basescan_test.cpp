#include "readdata/basescan.h"

#include <gtest/gtest.h>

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
      raw[i] = base ? "ACGTNacgtnry-*"[rng() % 14] : "\r\n"[(i % layout.lineWidth) & 1];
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
      vector.resize(basescan_copyLineBases(vector.data(), raw.data() + from, n, &column, layout.lineBases,
                                           layout.lineWidth));
      EXPECT_EQ(vector, upperExpect);
      EXPECT_EQ(column, endColumn);
      column = startColumn;
      plain.resize(basescan_copyLineBases_scalar(plain.data(), raw.data() + from, n, &column, layout.lineBases,
                                                 layout.lineWidth));
      EXPECT_EQ(plain, upperExpect);
      EXPECT_EQ(column, endColumn);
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
