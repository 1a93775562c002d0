// Binary part files of recalibration counts: their byte layout, what reading them back gives,
// the files a merge must refuse, and that parts added up write the table one run would write.

#include "algo/readproc/qualcalpartfile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "algo/readproc/qualcalcounts.h"
#include "readdata/intervallist.h"
#include "readdata/partrecord.h"
#include "tabletext.h"
#include "testutil.h"

namespace {

// Bytes of the default argument block: its fixed fields, three empty strings and an empty list.
// mismatches_context_size stands at offset 31, no_standard_covs at 36.
constexpr size_t kArgsBytes = 59;
// Nine int32 values, 36 bytes, directly after the arguments. With the 4-byte read-group count
// behind them, the first read-group record starts at offset 59 + 36 + 4 = 99.
constexpr size_t kDimsBytes = 9 * 4;

// Copies the value out because fields are packed without padding: a double may stand at offset 41,
// where a cast pointer would be misaligned. Nothing checks the range, so a caller must first make
// sure that the file is long enough.
template <typename T>
T at(const std::string& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// Puts a few distinct counts into a read group's cells.
void count(QualCalCounts* c, int group, int64_t scale) {
  // Every count is added with +=, so calling this twice for one group sums the scales. The quality
  // cell gets the same counts as the total cell of its event, which keeps the two consistent.
  QualCalCell* cells = c->allocateCells(group);
  cells[c->totalCell(kQualCalM)].observations += 40 * scale;
  // Errors are fixed-point integers with 1 << 24 for one error: 3 * (1 << 23) is 1.5, and scale 7
  // gives 10.5.
  cells[c->totalCell(kQualCalM)].errors += 3 * scale * (1 << 23);  // 1.5 errors per scale
  cells[c->qualityCell(kQualCalM, 30)].observations += 40 * scale;
  cells[c->qualityCell(kQualCalM, 30)].errors += 3 * scale * (1 << 23);
  cells[c->contextCell(kQualCalM, 30, 6)].observations += 40 * scale;
  cells[c->cycleCell(kQualCalM, 30, 500 + 7)].observations += 40 * scale;
  cells[c->qualityCell(kQualCalD, 78)].observations += 5 * scale;
  cells[c->totalCell(kQualCalD)].observations += 5 * scale;
}

// Three read groups; the middle one never counted.
void fill(QualCalCounts* c) {
  // The index is the order of adding, so count() below reaches rgA as 0 and rg:C as 2. The last
  // name is one character longer, which makes a wrongly assumed name length show up in the
  // offsets.
  c->addReadGroup("rgA");
  c->addReadGroup("rgB");
  c->addReadGroup("rg:C");
  count(c, 0, 1);
  count(c, 2, 7);
}

TEST(QualCalPartFile, LayoutIsArgumentsDimensionsThenReadGroups) {
  testutil::TempDir dir;
  QualCalCounts c(0);
  fill(&c);
  writeQualCalPartFile(c, dir.file("p"));
  const std::string b = testutil::readFile(dir.file("p"));
  const size_t n = static_cast<size_t>(c.cellsPerReadGroup());
  const size_t head = kArgsBytes + kDimsBytes + 4;
  // A counted read group takes a 4-byte cell count, a 4-byte name length, the name and 32 bytes
  // per cell; the uncounted rgB takes just the 4 bytes of its zero count. This is an ASSERT
  // because the reads below would run past the end of a shorter file.
  ASSERT_EQ(b.size(), head + (4 + 4 + 3 + n * 32) + 4 + (4 + 4 + 4 + n * 32));

  EXPECT_EQ(at<int32_t>(b, 0), 93);
  EXPECT_EQ(at<uint32_t>(b, 4), 0u) << "binary_tag_name, empty";
  // Offset 41, found by stepping back from the end of the block over the last byte, two 4-byte
  // fields, another single byte and the double itself.
  EXPECT_EQ(at<double>(b, kArgsBytes - 1 - 4 - 4 - 1 - 8), -1.0) << "prior";
  EXPECT_EQ(at<uint8_t>(b, kArgsBytes - 1), 2) << "contextClipQuality";
  // Cells of one event: one total, 94 qualities, then for each quality 17 contexts (65 for the
  // second block size) and 1002 cycles. That makes 95881 and 100393 cells.
  const int32_t blockM = 1 + 94 + 17 * 94 + 1002 * 94, blockID = 1 + 94 + 65 * 94 + 1002 * 94;
  const int32_t dims[] = {94, blockM, blockID, blockID, 6, 17 * 94, 65 * 94, -500, 500};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(at<int32_t>(b, kArgsBytes + 4 * i), dims[i]) << i;
  EXPECT_EQ(at<uint32_t>(b, head - 4), 3u);

  EXPECT_EQ(at<uint32_t>(b, head), n);
  // The length is given because the literal holds zero bytes; without it the string would end
  // after the first byte, \3.
  EXPECT_EQ(b.substr(head + 4, 7), std::string("\3\0\0\0rgA", 7));
  const size_t cellsA = head + 11;
  // Cell index times the 32 bytes of a cell, whose fields are two doubles and two int64 values at
  // 0, 8, 16 and 24.
  const size_t m30 = c.qualityCell(kQualCalM, 30) * 32;
  EXPECT_EQ(at<double>(b, cellsA + m30), 0.0) << "reported";
  // The counts never had an empirical quality computed, and the cell still holds -1 for it. The
  // file carries the cell as it is in memory, such placeholders included.
  EXPECT_EQ(at<double>(b, cellsA + m30 + 8), -1.0) << "empirical";
  EXPECT_EQ(at<int64_t>(b, cellsA + m30 + 16), 40);
  // The raw fixed-point sum, 25165824 for 1.5 errors, is stored rather than a rounded decimal, so
  // adding parts loses nothing.
  EXPECT_EQ(at<int64_t>(b, cellsA + m30 + 24), 3 << 23);
  const size_t recordB = cellsA + n * 32;
  EXPECT_EQ(at<uint32_t>(b, recordB), 0u) << "a read group without cells has no name either";
  EXPECT_EQ(at<uint32_t>(b, recordB + 4), n);
  EXPECT_EQ(b.substr(recordB + 8, 8), std::string("\4\0\0\0rg:C", 8));
}

TEST(QualCalPartFile, ReadsBackWhatWasWritten) {
  testutil::TempDir dir;
  QualCalCounts c(0);
  fill(&c);
  writeQualCalPartFile(c, dir.file("p"));
  QualCalCounts like(0);
  QualCalPart part;
  // like supplies the arguments and table shape the file must match. It has no read groups of its
  // own, so the names and the number of groups come from the file alone.
  ASSERT_TRUE(readQualCalPartFile(dir.file("p"), like, &part));
  // The name rgB is lost on the way: a record with cell count 0 ends right there. Its empty entry
  // still holds the index, so rg:C stays at 2.
  EXPECT_EQ(part.names, (std::vector<std::string>{"rgA", "", "rg:C"}));
  ASSERT_EQ(part.cells.size(), 3u);
  EXPECT_EQ(part.cells[1], nullptr);
  for (int g : {0, 2}) {
    ASSERT_NE(part.cells[g], nullptr);
    // Comparing bytes covers the doubles and the cells nobody counted, not just the few that
    // count() touched.
    EXPECT_EQ(std::memcmp(part.cells[g].get(), c.cells(g), sizeof(QualCalCell) * c.cellsPerReadGroup()), 0);
  }
  EXPECT_TRUE(part.dims == QualCalPartDims::of(like));

  // A run that saw no reads: every read group has cell count 0.
  QualCalCounts empty(2);
  writeQualCalPartFile(empty, dir.file("empty"));
  EXPECT_EQ(testutil::readFile(dir.file("empty")).size(), kArgsBytes + kDimsBytes + 4 + 2 * 4);
  // part still holds the three read groups of the first file; ending up with two shows that a read
  // replaces earlier content instead of adding to it.
  ASSERT_TRUE(readQualCalPartFile(dir.file("empty"), like, &part));
  EXPECT_EQ(part.cells.size(), 2u);
  EXPECT_EQ(part.cells[0], nullptr);
  EXPECT_EQ(part.cells[1], nullptr);
}

// A part keeps its record after its read groups, as its comment line; a file without it
// still reads (a merge refuses it among parts), and anything else after the read groups, the
// ending of older builds included, is refused, as is a complete table given as a part.
TEST(QualCalPartFile, KeepsThePartRecordOfItsRun) {
  testutil::TempDir dir;
  QualCalCounts c(0);
  fill(&c);
  const std::vector<Contig> contigs = {{"chr1", 0, 60000}, {"c,1", 0, 40000}};
  IntervalMap shards;
  shards["c,1"].push_back(Interval{"c,1", 0, 3264});
  partrecord::Record record = partrecord::make(contigs, {}, nullptr, shards, false, {});
  record.algorithm = "QualCal";
  record.options = {{"known_sites", "sites.vcf@5:" + std::string(32, '0')}};
  writeQualCalPartFile(c, dir.file("p"), &record);
  writeQualCalPartFile(c, dir.file("none"));
  const std::string with = testutil::readFile(dir.file("p")), without = testutil::readFile(dir.file("none"));
  // The record is purely appended: the counts are the same bytes with or without it, which lets
  // the cases below build files by joining without and a changed tail.
  EXPECT_EQ(with.substr(0, without.size()), without);
  EXPECT_EQ(with.substr(without.size(), 4), "PREC");
  QualCalCounts like(0);
  QualCalPart part;
  ASSERT_TRUE(readQualCalPartFile(dir.file("p"), like, &part));
  ASSERT_TRUE(part.hasRecord);
  partrecord::Record unsealed = part.record;
  // Writing fills in the body field, so the record read back differs from the one passed in by
  // that field. Putting the placeholder back lets all the rest be compared as text.
  unsealed.body = partseal::kBodyPlaceholder;
  EXPECT_EQ(partrecord::format(unsealed), partrecord::format(record));
  EXPECT_NE(part.record.body, partseal::kBodyPlaceholder);
  EXPECT_EQ(part.names, (std::vector<std::string>{"rgA", "", "rg:C"}));
  QualCalPart none;
  ASSERT_TRUE(readQualCalPartFile(dir.file("none"), like, &none));
  EXPECT_FALSE(none.hasRecord);
  // The record's body field seals the whole file: a file without one, or whose counts or record
  // changed, is no part that a join takes.
  EXPECT_EQ(part.sealProblem, "");
  EXPECT_EQ(none.sealProblem, "has no part record");
  std::string changed = with, edited = with;
  // Flips one bit in the last byte of the counts, just before the record; sizes and structure stay
  // valid, so only the checksum can notice.
  changed[without.size() - 1] ^= 0x01;
  // Both strings have 13 characters, so the record keeps its length and still parses. Were the
  // text not found, replace() would throw instead of leaving the file unchanged.
  edited.replace(edited.find("algo=QualCal;"), 13, "algo=QualCaL;");
  for (const std::string& bytes : {changed, edited}) {
    ASSERT_TRUE(tabletext::writeFile(dir.file("changed"), bytes));
    QualCalPart changedPart;
    // The read succeeds although the bytes were changed: a broken seal is reported through
    // sealProblem and not by the return value, so a caller that needs a sealed part must look at
    // both.
    ASSERT_TRUE(readQualCalPartFile(dir.file("changed"), like, &changedPart));
    EXPECT_EQ(changedPart.sealProblem, "is changed: its bytes do not match the checksum in its record");
  }
  const std::string tail = with.substr(without.size());
  // The version before this build's: its parts were made by other rules.
  const std::string current = "v=" + std::to_string(partrecord::kRecordVersion) + ";";
  std::string oldVersion = tail;
  oldVersion.replace(oldVersion.find(current), current.size(), "v=" + std::to_string(partrecord::kRecordVersion - 1) + ";");
  const struct {
    std::string tail;
    std::string cause;
  } cases[] = {
      {tail.substr(0, 6), "has data after its last read group"},
      {std::string("PREX") + tail.substr(4), "has data after its last read group"},
      {tail + "x", "has data after its part record"},
      {tail.substr(0, tail.size() - 1), "is cut short: it ends inside its part record"},
      {std::string("SHRD") + tail.substr(4), "was written by an older build"},
      {oldVersion, "was written by an older build (part record version " +
                       std::to_string(partrecord::kRecordVersion - 1)},
  };
  // Within this loop c is the case and hides the counts; after it, c.write() is the counts object
  // again.
  for (const auto& c : cases) {
    ASSERT_TRUE(tabletext::writeFile(dir.file("bad"), without + c.tail));
    // gtest allows one stderr capture at a time, so each pass must fetch the captured text before
    // the next one starts.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(readQualCalPartFile(dir.file("bad"), like, &part));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.cause), std::string::npos) << c.cause;
  }
  c.write(dir.file("table.txt"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(readQualCalPartFile(dir.file("table.txt"), like, &part));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is a complete recalibration table, not a part"),
            std::string::npos);

  // Where a table is read whole, a part is refused by what its record says: this build's, an
  // older build's; a table, a part without its record or cut short, and other bytes are left to
  // the table's reader.
  const struct {
    const char* what;
    std::string bytes;
    // The table, the text and the two damaged parts expect no cause, which leaves the error about
    // them to whoever reads the table.
    const char* cause;  // empty: none
  } whole[] = {
      {"a part", with, "is a part of a --shard split made by QualCal, not a whole file: join the parts of its split "
                       "first (driver --algo QualCal --merge OUT PART1 PART2 ...)"},
      {"a part of an older build", without + "SHRD" + tail.substr(4), "written by an older build"},
      {"a part without its record", without, ""},
      {"a part cut inside its record", with.substr(0, with.size() - 1), ""},
      {"a table", testutil::readFile(dir.file("table.txt")), ""},
      {"text", "chr1\t100\n", ""},
  };
  for (const auto& w : whole) {
    ASSERT_TRUE(tabletext::writeFile(dir.file("whole"), w.bytes));
    const std::string cause = qualCalPartAsWholeCause(dir.file("whole"));
    // Empty causes need their own branch: find("") returns 0 for any text, so the other check
    // would pass even if a cause had been given.
    if (*w.cause == '\0') {
      EXPECT_EQ(cause, "") << w.what;
    } else {
      EXPECT_NE(cause.find(w.cause), std::string::npos) << w.what << ": " << cause;
    }
  }
}

TEST(QualCalPartFile, RefusesFilesThatAreNotWholePartsOfThisTable) {
  testutil::TempDir dir;
  QualCalCounts c(0);
  c.addReadGroup("rgA");
  count(&c, 0, 1);
  writeQualCalPartFile(c, dir.file("good"));
  const std::string good = testutil::readFile(dir.file("good"));
  const size_t head = kArgsBytes + kDimsBytes + 4;
  // Overwrites bytes in place and keeps the file size, so a patched case fails by its content and
  // not by its length.
  auto patched = [&](size_t offset, const std::string& bytes) {
    std::string s = good;
    s.replace(offset, bytes.size(), bytes);
    return s;
  };
  // The length 4 is passed because most of these values contain zero bytes, at which a plain C
  // string would end.
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // With one read group, the group count stands at 95, the record's cell count at 99 and its name
  // length at 103. Cutting 11 bytes plus the cells therefore removes the whole record and leaves a
  // header that announces one group. The two huge values must end as a file cut short, not as an
  // attempt to allocate that much.
  const struct {
    const char* what;
    std::string bytes;
    const char* message;  // after the path
  } cases[] = {
      {"empty file", "", " is cut short: it ends inside its counts and has no part record"},
      {"cut in the arguments", good.substr(0, 30), " is cut short: it ends inside its counts and has no part record"},
      {"cut inside the cells of a record", good.substr(0, good.size() - 100), " is cut short: it ends inside its counts and has no part record"},
      {"cut before the last record", good.substr(0, good.size() - 32 * c.cellsPerReadGroup() - 11),
       " is cut short: it ends inside its counts and has no part record"},
      {"name longer than the file", patched(head + 4, u32(0x7fffffff)), " is cut short: it ends inside its counts and has no part record"},
      {"read-group count beyond the file", patched(head - 4, u32(0xffffffff)), " is cut short: it ends inside its counts and has no part record"},
      {"two part files joined", good + good, " has data after its last read group"},
      {"another context size", patched(31, u32(3)), " was written with other recalibration arguments"},
      {"another cycle range", patched(kArgsBytes + 28, u32(static_cast<uint32_t>(-400))),
       " holds a table of another shape"},
      {"a record of another cell count", patched(head, u32(12)), " holds a read group of another size"},
      {"a boolean that is neither 0 nor 1", patched(kArgsBytes - 23, std::string("\2", 1)),
       " is not a recalibration part file"},
  };
  QualCalCounts like(0);
  for (const auto& k : cases) {
    const std::string path = dir.file("bad");
    ASSERT_TRUE(tabletext::writeFile(path, k.bytes));
    QualCalPart part;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(readQualCalPartFile(path, like, &part)) << k.what;
    const std::string err = testing::internal::GetCapturedStderr();
    // The message must follow the path directly, so the user learns which of several parts was
    // refused.
    EXPECT_NE(err.find(path + k.message), std::string::npos) << k.what << ": " << err;
  }
  testing::internal::CaptureStderr();
  QualCalPart part;
  EXPECT_FALSE(readQualCalPartFile(dir.file("absent"), like, &part));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: failed to open part file " + dir.file("absent") + ", No such file or directory\n");
}

// What the engines of one run would hold, split over two part runs that saw different read
// groups: the parts added up write the same table text as the counts added up in memory.
TEST(QualCalPartFile, PartsAddUpToTheTableOfOneRun) {
  testutil::TempDir dir;
  QualCalCounts first(0), second(0), whole(0);
  for (QualCalCounts* c : {&first, &second, &whole}) {
    c->addReadGroup("rgA");
    c->addReadGroup("rgB");
    c->addReadGroup("rgC");
  }
  count(&first, 1, 2);   // rgB only
  count(&second, 0, 3);  // rgA and rgB
  count(&second, 1, 5);
  // rgB is counted in both and sums to scale 2 + 5 = 7, thus 280 observations; rgA comes from
  // second alone with 3 * 40 = 120. rgC gets no cells, and adding must not allocate them.
  addQualCalCounts(&whole, first);
  addQualCalCounts(&whole, second);
  EXPECT_EQ(whole.cells(0)[whole.qualityCell(kQualCalM, 30)].observations, 3 * 40);
  EXPECT_EQ(whole.cells(1)[whole.qualityCell(kQualCalM, 30)].observations, 7 * 40);
  EXPECT_EQ(whole.cells(2), nullptr);
  whole.write(dir.file("whole.table"));

  writeQualCalPartFile(first, dir.file("p1"));
  writeQualCalPartFile(second, dir.file("p2"));
  QualCalCounts merged(0);
  QualCalPart sum;
  // p1 has no name for rgA, since it counted nothing there; p2 supplies it while the sum is built.
  // rgC stays nameless in both.
  for (const char* p : {"p1", "p2"}) {
    QualCalPart part;
    ASSERT_TRUE(readQualCalPartFile(dir.file(p), merged, &part));
    // sum starts out empty and takes over the part, so part must not be used after this call.
    ASSERT_TRUE(addQualCalPart(&sum, std::move(part), dir.file(p)));
  }
  moveQualCalPartInto(std::move(sum), &merged);
  merged.write(dir.file("merged.table"));
  EXPECT_EQ(testutil::readFile(dir.file("merged.table")), testutil::readFile(dir.file("whole.table")));
}

TEST(QualCalPartFile, PartsOfOtherInputsDoNotAdd) {
  testutil::TempDir dir;
  // Writing and reading back matters here: a group that was not counted loses its name, so
  // addQualCalPart() sees just the names of counted groups.
  auto part = [&](const std::vector<std::string>& names, const std::vector<int>& counted) {
    QualCalCounts c(0);
    for (const std::string& n : names) c.addReadGroup(n);
    for (int g : counted) count(&c, g, 1);
    const std::string path = dir.file("p" + std::to_string(names.size()) + names[0]);
    writeQualCalPartFile(c, path);
    QualCalPart p;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and the lambda
    // returns a part.
    EXPECT_TRUE(readQualCalPartFile(path, QualCalCounts(0), &p));
    return p;
  };
  // The refused cases each have two names at one counted index: b and x at 1, a and b at 0, b and
  // a at 1. In the second case the parts count different indexes, 0 against 1 and 2, so nothing
  // clashes.
  const struct {
    const char* what;
    std::vector<std::string> names1, names2;
    std::vector<int> counted1, counted2;
    bool adds;
  } cases[] = {
      {"same read groups", {"a", "b"}, {"a", "b"}, {0, 1}, {0, 1}, true},
      {"the second saw one more read group", {"a", "b"}, {"a", "b", "c"}, {0}, {1, 2}, true},
      {"another name at an index", {"a", "b"}, {"a", "x"}, {1}, {1}, false},
      {"read groups in another order", {"a", "b"}, {"b", "a"}, {0}, {0}, false},
      {"a name at another index", {"a", "b"}, {"b", "a"}, {1}, {1}, false},
  };
  for (const auto& k : cases) {
    QualCalPart sum;
    ASSERT_TRUE(addQualCalPart(&sum, part(k.names1, k.counted1), "p1")) << k.what;
    testing::internal::CaptureStderr();
    EXPECT_EQ(addQualCalPart(&sum, part(k.names2, k.counted2), "p2"), k.adds) << k.what;
    const std::string err = testing::internal::GetCapturedStderr();
    // Checks both directions: a refusal must print something and a successful add must stay
    // silent.
    EXPECT_EQ(err.empty(), k.adds) << k.what << ": " << err;
  }
}

TEST(QualCalPartFile, UnwritableFileIsReported) {
  testutil::TempDir dir;
  QualCalCounts c(1);
  try {
    writeQualCalPartFile(c, dir.file("no/such/dir"));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Error: failed to open table file " + dir.file("no/such/dir"));
  }
  // On /dev/full opening works and writing fails for lack of space, which reaches the error path
  // after the open. The exception type differs too: std::invalid_argument is no
  // std::runtime_error. Systems without the device skip this.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_THROW(writeQualCalPartFile(c, "/dev/full"), std::runtime_error);
  }
}

}  // namespace
