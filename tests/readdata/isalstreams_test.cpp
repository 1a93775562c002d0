// The process's level-1 streams: every one lies where the compressor's hash of its address gives
// the one stream bucket, however many are in use at once, and a stream given back is lent again
// rather than another placed.
#include "readdata/isalstreams.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

TEST(IsalStreams, BucketIsTheLowBitsOfTheCrc32cOfAddressBits16To47) {
  const struct {
    uintptr_t address;
    uint32_t bucket;  // the SSE4.2 crc32 instruction's result from 0, low 16 bits
  } cases[] = {
      {0, 0},
      {0xffff, 0},                                  // bits below 16 do not count
      {uintptr_t{1} << 16, 0xaab8},                 // crc32(0, 1) = 0xdd45aab8
      {uintptr_t{1} << 48 | uintptr_t{1} << 16, 0xaab8},  // nor bits above 47
      {uintptr_t{0xffffffff} << 16, 0xb438},        // 0xb798b438
      {uintptr_t{0x7f7af6b3} << 16, 0x2d5b},        // a window of the stream bucket
  };
  for (const auto& c : cases) EXPECT_EQ(isalstreams::bucketOf(c.address), c.bucket) << std::hex << c.address;
}

TEST(IsalStreams, EveryStreamInUseAtOnceLiesInTheStreamBucket) {
  // More than the 64 that once were all a process could place.
  std::vector<isalstreams::Slot*> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(isalstreams::acquire());
    ASSERT_NE(held.back(), nullptr) << "stream " << i;
  }
  std::set<const void*> distinct;
  for (const isalstreams::Slot* s : held) {
    EXPECT_EQ(isalstreams::bucketOf(reinterpret_cast<uintptr_t>(s->stream)), isalstreams::kStreamBucket);
    distinct.insert(s->stream);
    distinct.insert(s->levelBuffer);
  }
  EXPECT_EQ(distinct.size(), 2 * held.size());
  const int placed = isalstreams::placed();
  EXPECT_GE(placed, 100);
  for (isalstreams::Slot* s : held) isalstreams::release(s);
  // Given back, they serve the next requests: none is placed again.
  for (isalstreams::Slot*& s : held) s = isalstreams::acquire();
  EXPECT_EQ(isalstreams::placed(), placed);
  for (isalstreams::Slot* s : held) isalstreams::release(s);
}

}  // namespace
