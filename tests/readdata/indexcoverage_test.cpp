#include "readdata/indexcoverage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <memory>
#include <string>

#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"
#include "testutil.h"

namespace {

using indexcoverage::Past;

// Lines are records; blank lines are none.
Past lines(const unsigned char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != '\n') return Past::kRecords;
  }
  return Past::kEnd;
}

const char* name(Past p) {
  switch (p) {
    case Past::kEnd:
      return "end";
    case Past::kBeyondFile:
      return "beyond the file";
    case Past::kRecords:
      return "records";
    case Past::kNoRecordStart:
      return "no record start";
  }
  return "?";
}

void setTime(const std::string& path, time_t t) {
  const struct timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// What lies past the last place an index lists, in a BGZF file of two blocks ("rec1\n", then
// "rec2\n" and a blank line) and in the same text as a plain file: the end of the data (also
// in an empty block, or as blank lines), records, a place that is no record start (inside a
// compressed block, past the data of a block), and places past the end of the file.
TEST(IndexCoverage, TellsWhatLiesPastTheLastListedPlace) {
  testutil::TempDir dir;
  const std::string gz = dir.file("d.gz"), plain = dir.file("d.txt");
  int64_t second = 0, size = 0;
  {
    BGZFHandle out;
    ASSERT_EQ(out.openFile(gz.c_str(), "w"), 0);
    ASSERT_EQ(out.write("rec1\n", 5), 5);
    ASSERT_EQ(out.flush(), 0);
    second = out.tell() >> 16;
    ASSERT_EQ(out.write("rec2\n\n", 6), 6);
    ASSERT_EQ(out.close(), 0);
  }
  {
    struct stat st;
    ASSERT_EQ(stat(gz.c_str(), &st), 0);
    size = st.st_size;
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(plain.c_str(), "w"), fclose);
    ASSERT_TRUE(f && fputs("rec1\nrec2\n\n", f.get()) >= 0);
  }
  const int64_t eofBlock = size - static_cast<int64_t>(BGZFHandle::kEofBlockSize);
  const struct Case {
    const char* what;
    bool bgzf;
    int64_t offset;
    Past past;
    int64_t byte;
  } cases[] = {
      {"bgzf: a record in the next block", true, 5, Past::kRecords, 0},
      {"bgzf: a record at a block start", true, second << 16, Past::kRecords, second},
      {"bgzf: only a blank line", true, second << 16 | 5, Past::kEnd, second},
      {"bgzf: the end of the last block's data", true, second << 16 | 6, Past::kEnd, second},
      {"bgzf: the end-of-file block", true, eofBlock << 16, Past::kEnd, eofBlock},
      {"bgzf: the end of the file", true, size << 16, Past::kEnd, size},
      {"bgzf: past the data of a block", true, 200, Past::kNoRecordStart, 0},
      {"bgzf: inside a compressed block", true, int64_t(3) << 16, Past::kNoRecordStart, 3},
      {"bgzf: inside the block after the end", true, size << 16 | 1, Past::kBeyondFile, size},
      {"bgzf: past the end", true, (size + 1) << 16, Past::kBeyondFile, size + 1},
      {"plain: a record", false, 5, Past::kRecords, 5},
      {"plain: only a blank line", false, 10, Past::kEnd, 10},
      {"plain: the end of the file", false, 11, Past::kEnd, 11},
      {"plain: past the end", false, 12, Past::kBeyondFile, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& data = c.bgzf ? gz : plain;
    std::unique_ptr<IOHandle> in(IOHandle::create(data.c_str(), "r"));
    ASSERT_TRUE(in);
    const indexcoverage::Finding f =
        indexcoverage::look(indexcoverage::Indexed{data, data + ".idx", "fix"}, in.get(), c.bgzf, c.offset, 8, lines);
    EXPECT_STREQ(name(f.past), name(c.past));
    EXPECT_EQ(f.byte, c.byte);
    // A message names a BGZF place by its block and where in it.
    EXPECT_EQ(f.within, c.bgzf ? c.offset & 0xffff : -1);
  }
}

// A refusal names both files, the cause and the fix; an index that covers its data is believed,
// with samtools' warning when it is older than the data, and without a word otherwise.
TEST(IndexCoverage, RefusesWithCauseAndFixAndWarnsOfAnOlderIndex) {
  testutil::TempDir dir;
  const std::string data = dir.file("d.bam"), index = dir.file("d.bam.bai");
  for (const std::string& f : {data, index}) std::unique_ptr<FILE, int (*)(FILE*)>(fopen(f.c_str(), "w"), fclose);
  const indexcoverage::Indexed files{data, index, indexcoverage::remakeWith("samtools index " + data)};
  const std::string head = "Index file " + index + " does not cover data file " + data + ": ";
  const std::string tail = ". Was the data file changed after the index was made? Make the index again with `samtools "
                           "index " + data + "`";
  // Places of a plain file, then of a bgzip'd one: the block at byte 7, offset 12 in it.
  const struct Case {
    Past past;
    const char* cause;
    int64_t within;
  } refused[] = {
      {Past::kBeyondFile, "it lists data at byte 7, past the end of the file (0 bytes)", -1},
      {Past::kRecords, "the file holds records past the last place it lists (byte 7)", -1},
      {Past::kNoRecordStart, "the last place it lists (byte 7) starts no record of the file", -1},
      {Past::kBeyondFile, "it lists data at offset 12 in the block at byte 7, past the end of the file (0 bytes)", 12},
      {Past::kRecords, "the file holds records past the last place it lists (offset 12 in the block at byte 7)", 12},
      {Past::kNoRecordStart, "the last place it lists (offset 0 in the block at byte 7) starts no record of the file",
       0},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(name(c.past) + std::string(c.within < 0 ? "" : ", bgzf"));
    EXPECT_EQ(indexcoverage::judge(files, indexcoverage::Finding{c.past, 7, c.within}), head + c.cause + tail);
    EXPECT_THROW(indexcoverage::require<std::invalid_argument>(files, indexcoverage::Finding{c.past, 7, c.within}),
                 std::invalid_argument);
  }
  EXPECT_EQ(indexcoverage::placeText(int64_t(337103) << 16 | 12, true), "offset 12 in the block at byte 337103");
  EXPECT_EQ(indexcoverage::placeText(337103, false), "byte 337103");

  const struct Age {
    const char* what;
    time_t dataTime, indexTime;
    std::string warning;
  } ages[] = {
      {"index made after the data", 1000000000, 1000000060, ""},
      {"index made in the same second", 1000000000, 1000000000, ""},
      {"index older than the data", 1000000060, 1000000000,
       "Warning: the index file " + index + " is older than the data file " + data + "\n"},
  };
  for (const Age& a : ages) {
    SCOPED_TRACE(a.what);
    setTime(data, a.dataTime);
    setTime(index, a.indexTime);
    testing::internal::CaptureStderr();
    EXPECT_EQ(indexcoverage::judge(files, indexcoverage::Finding{Past::kEnd, 0}), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), a.warning);
  }
}

}  // namespace
