// Value statistics of a CRAM data series: counting in and out, the fixed listing order, and the
// encoding chosen from sample and distinct-value counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_stats.h"

namespace {

// Checks the counting, listing and encoding choice of cram_stats, and the beta encoder built from
// the counts. Each test feeds values through cram_stats_add, sometimes withdraws some with
// cram_stats_del, then reads the public counters, the listing or the chosen encoding. The wrapper
// ties one cram_stats object to a scope, so a fatal assertion that leaves a test early still frees
// it. No statistics are shared between tests.
struct Stats {
  cram_stats* st = cram_stats_create();
  ~Stats() { cram_stats_free(st); }
  Stats() = default;
  // A copy would hold the same pointer, and both destructors would free it.
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Pairs each distinct value with its count, in the order cram_stats_list gives. The arrays are
  // sized from cram_stats_distinct beforehand, so both calls must agree on the number of values.
  std::vector<std::pair<int32_t, int32_t>> list() const {
    int32_t n = cram_stats_distinct(st);
    std::vector<int32_t> vals(n), counts(n);
    EXPECT_EQ(cram_stats_list(st, vals.data(), counts.data()), n);
    std::vector<std::pair<int32_t, int32_t>> out;
    for (int32_t i = 0; i < n; i++) out.push_back({vals[i], counts[i]});
    return out;
  }
};

// The rows sit on both sides of each switch: with two values, 256 samples still give Huffman and
// 257 give external, while at 256 samples 199 distinct values give Huffman and 200 give beta. A
// single value stays with Huffman even at 5000 samples.
TEST(CramStats, EncodingFollowsSamplesAndDistinctValues) {
  struct Case {
    const char* name;
    int distinct;     // values first + 0, first + step, ...
    int32_t first;
    int32_t step;
    int samples;      // spread round-robin over the distinct values
    int encoding;
  };
  const Case cases[] = {
      {"no sample", 0, 0, 1, 0, CRAM_E_HUFFMAN},
      {"one value, many samples", 1, 17, 1, 5000, CRAM_E_HUFFMAN},
      {"one negative value", 1, -1, 1, 300, CRAM_E_HUFFMAN},
      {"257 samples of two values", 2, 0, 1, 257, CRAM_E_EXTERNAL},
      {"256 samples of two values", 2, 0, 1, 256, CRAM_E_HUFFMAN},
      {"256 samples of 199 values", 199, 0, 1, 256, CRAM_E_HUFFMAN},
      {"256 samples of 200 values", 200, 0, 1, 256, CRAM_E_BETA},
      {"256 samples of 200 large values", 200, 100000, 7919, 256, CRAM_E_BETA},
      {"256 samples of 199 negative values", 199, -1, -3, 256, CRAM_E_HUFFMAN},
  };
  for (const Case& tc : cases) {
    Stats s;
    // With no samples the body never runs, so the row with distinct 0 doesn't divide by zero.
    for (int i = 0; i < tc.samples; i++)
      cram_stats_add(s.st, tc.first + (i % tc.distinct) * tc.step);
    EXPECT_EQ(cram_stats_encoding(nullptr, s.st), tc.encoding) << tc.name;
    EXPECT_EQ(s.st->nvals, tc.distinct) << tc.name;
    EXPECT_EQ(s.st->nsamp, tc.samples) << tc.name;
  }
}

TEST(CramStats, ValuesOutsideTheArrayGoThroughTheMapAndListSorted) {
  Stats s;
  // The smallest int32_t is written as a subtraction because 2147483648 doesn't fit an int, and
  // the braced list needs one common type.
  for (int32_t v : {5000, -1, 3, 2000, -7, -1, 1023, 1024, 0, -2147483647 - 1, 2147483647})
    cram_stats_add(s.st, v);
  // Read group and reference id -1 are counted, not in the fixed array.
  for (int32_t c : s.st->freqs) EXPECT_GE(c, 0);
  EXPECT_EQ(s.st->freqs[3], 1);
  EXPECT_EQ(s.st->freqs[1023], 1);
  // Values 0 to 1023 come first, then the others in ascending order, so 1023 precedes even the
  // most negative value.
  std::vector<std::pair<int32_t, int32_t>> want = {
      {0, 1}, {3, 1}, {1023, 1}, {-2147483647 - 1, 1}, {-7, 1}, {-1, 2}, {1024, 1},
      {2000, 1}, {5000, 1}, {2147483647, 1}};
  EXPECT_EQ(s.list(), want);
  EXPECT_EQ(s.st->nsamp, 11);
}

TEST(CramStats, WithdrawingValues) {
  Stats s;
  cram_stats_add(s.st, 12);
  cram_stats_add(s.st, 12);
  cram_stats_add(s.st, -4);
  cram_stats_add(s.st, 70000);
  cram_stats_del(s.st, 12);
  cram_stats_del(s.st, -4);  // its map entry goes at count 0
  std::vector<std::pair<int32_t, int32_t>> want = {{12, 1}, {70000, 1}};
  EXPECT_EQ(s.list(), want);
  EXPECT_EQ(s.st->nsamp, 2);

  // A value outside 0 to 1023 that was never counted: a message, nothing changes.
  for (int32_t v : {-4, 5000}) {
    testing::internal::CaptureStderr();
    // -4 was counted once and withdrawn above, so this second withdrawal is refused just like that
    // of 5000.
    cram_stats_del(s.st, v);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to remove val " + std::to_string(v) + " from cram_stats\n");
    EXPECT_EQ(s.list(), want);
    EXPECT_EQ(s.st->nsamp, 2);
  }
  // Statistics that never made their map.
  Stats fresh;
  testing::internal::CaptureStderr();
  cram_stats_del(fresh.st, -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to remove val -1 from cram_stats\n");
  EXPECT_EQ(fresh.st->nsamp, 0);
  EXPECT_EQ(cram_stats_encoding(nullptr, fresh.st), CRAM_E_HUFFMAN);
  EXPECT_EQ(fresh.st->nvals, 0);
}

TEST(CramStats, VerboseHandlePrintsTheRange) {
  // Only verbose is set; all other fields stay zero. The checks below are non-fatal, so the free
  // at the end is reached.
  cram_fd* fd = static_cast<cram_fd*>(std::calloc(1, sizeof(cram_fd)));
  Stats s;
  for (int32_t v : {-3, 40, 40, 2000}) cram_stats_add(s.st, v);
  for (int verbose : {1, 2}) {
    fd->verbose = verbose;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_stats_encoding(fd, s.st), CRAM_E_HUFFMAN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              verbose >= 2 ? "Range = -3..2000, nvals=3, ntot=4\n" : "");
  }
  std::free(fd);
}

// The offset is the negated minimum, and nbits is the width of maximum minus minimum: 5 and
// 2000000 differ by 1999995, which lies between 2^20 and 2^21 and so takes 21 bits.
TEST(CramStats, BetaRangeComesFromTheCountedValues) {
  struct Case {
    std::vector<int32_t> values;
    int32_t offset, nbits;
  };
  const Case cases[] = {
      {{-3, 10, 4}, 3, 4},        // range 13
      {{0, 1023}, 0, 10},
      {{1024, 1024}, -1024, 0},   // one value from the map: 0 bits
      {{5, 2000000}, -5, 21},
  };
  for (const Case& tc : cases) {
    Stats s;
    for (int32_t v : tc.values) cram_stats_add(s.st, v);
    cram_codec* c = cram_encoder_init(CRAM_E_BETA, s.st, CRAM_KIND_INT, nullptr, CRAM_VERSION_3_0);
    // Fatal, because the next lines dereference c.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->beta.offset, tc.offset);
    EXPECT_EQ(c->beta.nbits, tc.nbits);
    cram_codec_free(c);
  }
}

}  // namespace
