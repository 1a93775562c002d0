#include "readdata/crc32dispatch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "readdata/crc32dispatch_internal.h"

namespace {

constexpr uint32_t kMaxLength = 70000;
constexpr uint32_t kAlignments = 8;

// Keeps the first few mismatches so that a broken route reports a handful of lengths rather
// than seventy thousand assertions.
struct Mismatches {
  int count = 0;
  std::string first;
  void check(const char* route, uint32_t length, uint32_t start, uint32_t got, uint32_t want) {
    if (got == want) return;
    if (++count <= 5) {
      first += std::string(route) + " length " + std::to_string(length) + " start " +
               std::to_string(start) + ": got " + std::to_string(got) + " want " +
               std::to_string(want) + "\n";
    }
  }
};

// Every length from 0 to 70000, each at one of eight alignments, from 0 and from a random
// start. zlib's value for a prefix is grown one byte at a time and a start value is folded in
// with crc32_combine, so the reference stays cheap and independent of the routes under test.
TEST(Crc32Dispatch, EveryLengthAndStartMatchesZlibOnEveryRoute) {
  std::mt19937 rng(20240611);
  std::vector<unsigned char> buffer(kMaxLength + kAlignments);
  for (unsigned char& b : buffer) b = static_cast<unsigned char>(rng());

  Mismatches mismatches;
  for (uint32_t shift = 0; shift < kAlignments; ++shift) {
    const unsigned char* data = buffer.data() + shift;
    uLong fresh = crc32(0, Z_NULL, 0);
    for (uint32_t length = 0; length <= kMaxLength; ++length) {
      if (length > 0) fresh = crc32(fresh, data + length - 1, 1);
      if (length % kAlignments != shift) continue;
      const uint32_t start = static_cast<uint32_t>(rng());
      const uint32_t continued = crc32_combine(start, fresh, length);

      // A fresh CRC takes the folding routine when the flag is set; a continued one takes the
      // CRC object from 32 bytes on and zlib below, whatever the flag.
      mismatches.check("folding, fresh", length, 0, crc32_dispatch_with(1, 0, data, length), fresh);
      mismatches.check("continued", length, start,
                       crc32_dispatch_with(length & 1, start, data, length), continued);
      // The object started from 0: every other length keeps the run short.
      if (length % 2 == 0) {
        mismatches.check("no folding, fresh", length, 0, crc32_dispatch_with(0, 0, data, length),
                         fresh);
      }
    }
  }
  EXPECT_EQ(mismatches.count, 0) << mismatches.first;
}

TEST(Crc32Dispatch, ProcessRouteMatchesZlib) {
  EXPECT_EQ(crc32_dispatch(crc32_dispatch(0, nullptr, 0), nullptr, 0), 0u);
  std::vector<unsigned char> data(100000);
  std::mt19937 rng(7);
  for (unsigned char& b : data) b = static_cast<unsigned char>(rng());
  for (uint32_t length : {1u, 31u, 32u, 65536u, 100000u}) {
    for (uint32_t start : {0u, 0xdeadbeefu}) {
      EXPECT_EQ(crc32_dispatch(start, data.data(), length), crc32(start, data.data(), length))
          << "length " << length << " start " << start;
    }
  }
}

}  // namespace
