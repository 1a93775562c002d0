// The work ranges of RNA splitting's steps and its histogram file.
#include "algo/readproc/rnasplit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Both ends move back by the readahead, and the start is held at the shard's start. The step that
// ends the shard runs to the shard's end, so 0-700, 700-1700 and 1700-3000 leave no gap. For the
// step 100-200 both ends stop at 0 instead of wrapping below it.
TEST(RnaSplitWorkRange, TrailsTheStepByReadaheadAndTilesTheShard) {
  struct Case {
    uint32_t start, end, shardStart, shardEnd;
    int32_t readahead;
    uint32_t ws, we;
  } cases[] = {
      {0, 1000, 0, 3000, 300, 0, 700},
      {1000, 2000, 0, 3000, 300, 700, 1700},
      {2000, 3000, 0, 3000, 300, 1700, 3000},
      {5000, 5100, 5000, 10000, 300, 5000, 4800},  // readahead beyond the step: empty at first
      {100, 200, 0, 5000, 300, 0, 0},
      {5000, 6000, 5000, 6000, 300, 5000, 6000},   // a one-step shard
      {1000, 2000, 0, 3000, -100, 1100, 2100},     // negative readahead leads
  };
  for (const Case& c : cases) {
    uint32_t ws, we;
    rnaSplitWorkRange(c.start, c.end, c.shardStart, c.shardEnd, c.readahead, ws, we);
    EXPECT_EQ(ws, c.ws) << c.start;
    EXPECT_EQ(we, c.we) << c.start;
  }
}

std::string histogramText(const RNASplitReadsAtJunction::StepHistogram& h) {
  FILE* f = tmpfile();
  EXPECT_TRUE(writeHistogram(h, f));
  rewind(f);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof buf, f)) text += buf;
  fclose(f);
  return text;
}

TEST(RnaSplitHistogram, WritesRoundBinsFromZeroToTheLargestKey) {
  // Keys 0 (twice) and 49 fall into bin 0, 50 and 99 into bin 50, and 1000 opens the 21st bin;
  // empty bins are written as well.
  std::string expect;
  for (int i = 0; i <= 20; ++i) expect += std::to_string(i * 50) + (i == 0 ? " 3\n" : i == 1 ? " 2\n" : i == 20 ? " 1\n" : " 0\n");
  EXPECT_EQ(histogramText({{0, 2}, {49, 1}, {50, 1}, {99, 1}, {1000, 1}}), expect);
  struct Case {
    int32_t maxKey;
    int width;
  } widths[] = {{9, 1}, {10, 1}, {29, 1}, {50, 5}, {70, 5}, {110, 10}, {300, 10}, {3000, 100}, {5000, 200}, {9000, 500}};
  for (const Case& c : widths) {
    const std::string text = histogramText({{0, 1}, {c.maxKey, 1}});
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(lines, c.maxKey / c.width + 1) << c.maxKey;
    // The first bin starts at 0, so the key on the second line is the bin width.
    int second = -1;
    sscanf(text.c_str() + text.find('\n') + 1, "%d", &second);
    EXPECT_EQ(second, c.width) << c.maxKey;
  }
  // A lone key 0 still gives one bin, while an empty histogram writes nothing.
  EXPECT_EQ(histogramText({{0, 7}}), "0 7\n");
  EXPECT_EQ(histogramText({}), "");
}

}  // namespace
