#include "readdata/md5digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string hexOfWhole(const std::string& text) {
  unsigned char d[16];
  Md5::of(text.data(), text.size(), d);
  return md5HexOf(d);
}

// The digests RFC 1321 gives, and a text fed in pieces that cut its 64-byte blocks anywhere
// gives the digest of the whole.
TEST(Md5Digest, KnownDigestsWholeAndInPieces) {
  const struct {
    std::string text, hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexOfWhole(c.text), c.hex) << c.text;

  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>("ACGTN"[(i * 7 + i / 13) % 5]);
  for (size_t piece : {1u, 7u, 63u, 64u, 65u, 999u}) {
    Md5 md5;
    for (size_t at = 0; at < text.size(); at += piece) md5.update(text.data() + at, std::min(piece, text.size() - at));
    unsigned char d[16];
    md5.finish(d);
    EXPECT_EQ(md5HexOf(d), hexOfWhole(text)) << piece;
  }
}

}  // namespace
