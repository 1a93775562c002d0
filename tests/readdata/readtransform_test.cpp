// Quality application: which table recalibrates which read group, and what a recalibrated read
// carries when it is written.

#include "readdata/readtransform.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/readproc/qualcaltable.h"
#include "readdata/bamhandle.h"
#include "readdata/bamrecord.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"

namespace {

// Drives a quality transform with fake recalibration tables and compares the outcome with known
// values. A fixture reads the sample BAM file, merges its header and keeps one record per read
// group. Tests then assign tables to read groups, make a read from a record, apply the transform
// and write the read into a fresh record to inspect it. Assignment has to come before the read is
// made, because the answer to whether indel tags are needed depends on it. Read groups are shared
// by pointer between the fixture and the transform, so a test changes a platform before it assigns
// tables.
const std::string kSample = std::string(KORV_TEST_DATA) + "/sample.bam";

// A table that knows the given read groups and sets every quality it is handed to its mark, so
// that a test can tell which table recalibrated a read and which arrays it was given.
class MarkingTable : public QualCalTable {
 public:
  // Filling the inherited index directly spares the tests a table file on disk. The name given to
  // the base class is the one the expected warnings quote.
  MarkingTable(const std::map<std::string, int>& groups, uint8_t mark)
      : QualCalTable("marking.table", 0), mark(mark) {
    readGroupIndex_ = groups;
  }

  uint8_t mark;
  // These are mutable because the override that records into them is const. The group and platform
  // start at -2, which differs from the -1 of an unassigned group, so a table that was not reached
  // can be told from one handed a bad index.
  mutable int calls = 0;
  mutable int lastGroup = -2, lastPlatform = -2;
  mutable bool sawIndelArrays = false;

 protected:
  // Overwrites the qualities in place and notes what it was handed. The indel arrays may be null,
  // and each is then skipped on its own.
  bool recalibrateQuals(int readGroup, int length, const char* bases, int platform, bool, bool,
                        bool, uint8_t* baseQuals, char* insertionQuals,
                        char* deletionQuals) const override {
    // Refused before anything is counted, so the call counter covers only calls with a usable
    // group and platform.
    if (readGroup < 0 || platform < 0) return false;
    ++calls;
    lastGroup = readGroup;
    lastPlatform = platform;
    sawIndelArrays = insertionQuals && deletionQuals;
    for (int i = 0; i < length; ++i) {
      if (bases[i] == 0) return false;  // every base is there to be read
      baseQuals[i] = mark;
      // The two offsets differ by one so that swapped insertion and deletion arrays would show: a
      // mark of 30 gives character 63, '?', for insertions and 64, '@', for deletions.
      if (insertionQuals) insertionQuals[i] = static_cast<char>(mark + 33);
      if (deletionQuals) deletionQuals[i] = static_cast<char>(mark + 34);
    }
    return true;
  }
};

struct RecordDeleter {
  void operator()(BamRecord* r) const { bam_record_free(r); }
};
using RecordPtr = std::unique_ptr<BamRecord, RecordDeleter>;

// The sample's header (read groups rg1 and rg2, both PL:ILLUMINA) and its first record of each
// read group.
class QualTransformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = BAMHandle::create(kSample.c_str(), nullptr, true);
    handle->readHeader();
    // The merged header is built on a plain pointer to the handle. The handle is declared first
    // among the members, so it is destroyed after the header.
    header = std::make_unique<MergedHeader>(std::vector<BAMHandle*>{handle.get()});
    // The loop below puts whatever is not rg1 into the rg2 slot, which is only sound with exactly
    // two read groups.
    ASSERT_EQ(header->readGroups.size(), 2u);
    BamRecord* r = nullptr;
    // Stops as soon as both slots are filled, or when the reader returns zero or less at the end
    // of the file or on an error; the assertion after the loop catches a slot left empty.
    while ((!rg1Record || !rg2Record) && handle->readRecord(&r) > 0) {
      ReadGroupInfo* g = header->getReadGroup(r, 0);
      RecordPtr& slot = std::strcmp(g->id, "rg1") == 0 ? rg1Record : rg2Record;
      // The same record is handed back to the reader on each pass, so the one to keep must be a
      // copy. Later records of a filled group are passed over.
      if (!slot) slot.reset(bam_record_dup(r));
    }
    bam_record_free(r);
    ASSERT_TRUE(rg1Record && rg2Record);
  }

  // Returns a pointer into the merged header itself, not a copy, so setting its platform changes
  // what a transform built on that header sees. Gives null for an unknown id.
  ReadGroupInfo* group(const char* id) {
    for (ReadGroupInfo& g : header->readGroups) {
      if (std::strcmp(g.id, id) == 0) return &g;
    }
    return nullptr;
  }

  // A read as the read cache makes it: tags added when the transform will need them.
  std::unique_ptr<BAMRead> load(QualTransform& t, const char* id) {
    ReadGroupInfo* g = group(id);
    const BamRecord* src = std::strcmp(id, "rg1") == 0 ? rg1Record.get() : rg2Record.get();
    auto read = std::make_unique<BAMRead>(src, g, t.needsIndelTags(g) != 0);
    // The transform hands back the very read it was given, changed in place.
    EXPECT_EQ(t.apply(read.get()), read.get());
    return read;
  }

  static RecordPtr written(const BAMRead& read) {
    // Zeroed memory gives the record null pointers and zero lengths, so what a test finds in it
    // afterwards came from the read.
    RecordPtr out(static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord))));
    read.writeTo(out.get());
    return out;
  }

  std::unique_ptr<BAMHandle> handle;
  std::unique_ptr<MergedHeader> header;
  RecordPtr rg1Record, rg2Record;
};

TEST_F(QualTransformTest, AssignsTablesToReadGroups) {
  const std::string noneApplicable =
      "Warning: none of the QualCal tables is applicable to the input BAM files: no read group of the inputs "
      "(rg1, rg2) with a platform (PL) is in marking.table, so the base qualities are left as they are; give the "
      "table that QualCal made from these reads\n";
  const std::string conflict = "Error: read group rg1 is in more than one QualCal tables\n";
  struct Case {
    const char* what;
    // Each map leads from a read group's name to its index inside that table, and the position in
    // the vector is the table's own index.
    std::vector<std::map<std::string, int>> tables;  // read groups known to each table
    const char* rg1Platform;                         // "" for none
    // Each triple holds the table's index, the group's index within that table and the platform's
    // index, or -1 in all three when nothing applies. In the SOLID case {1, 4, 0} says that rg2
    // uses the second table, as its group 4, with platform 0.
    std::vector<std::array<int, 3>> expected;        // rg1, rg2
    std::string stderrText;
    bool throws;
  };
  const Case cases[] = {
      {"one table knows rg1",
       {{{"rgX", 0}, {"rg1", 1}}},
       "ILLUMINA",
       {{0, 1, 0}, {-1, -1, -1}},
       "",
       false},
      {"platform found inside the text",
       {{{"rg1", 0}, {"rg2", 1}}},
       "illumina-hiseq",
       {{0, 0, 0}, {0, 1, 0}},
       "",
       false},
      {"second table knows rg2",
       {{{"rg1", 0}}, {{"rg2", 4}}},
       "SOLID",
       {{0, 0, 1}, {1, 4, 0}},
       "",
       false},
      {"read group without PL is left alone",
       {{{"rg1", 0}}},
       "",
       {{-1, -1, -1}, {-1, -1, -1}},
       noneApplicable,
       false},
      {"no table knows any group",
       {{{"rgX", 0}}},
       "ILLUMINA",
       {{-1, -1, -1}, {-1, -1, -1}},
       noneApplicable,
       false},
      {"two tables know rg1",
       {{{"rg1", 0}}, {{"rg1", 3}}},
       "ILLUMINA",
       {{1, 3, 0}, {-1, -1, -1}},
       conflict,
       true},
      {"three tables know rg1",
       {{{"rg1", 0}}, {{"rg1", 3}}, {{"rg1", 5}}},
       "ILLUMINA",
       {{2, 5, 0}, {-1, -1, -1}},
       conflict + conflict,
       true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(group("rg1"));
    std::string platform = c.rg1Platform;
    // The read group holds only a pointer to the text, so the string must live until the
    // assignment is done. Setting it in each case also replaces the platform of the case before;
    // rg2 keeps the one from the file.
    group("rg1")->platform = platform.empty() ? nullptr : platform.c_str();
    std::vector<std::unique_ptr<MarkingTable>> owned;
    std::vector<QualCalTable*> tables;
    for (const auto& groups : c.tables) {
      // Tables are held through pointers so that the addresses collected for the transform stay
      // valid while this vector grows.
      owned.push_back(std::make_unique<MarkingTable>(groups, 7));
      tables.push_back(owned.back().get());
    }
    QualTransform t(header.get());
    testing::internal::CaptureStderr();
    bool threw = false;
    // The exception is caught here so that the capture of stderr is ended on both paths.
    try {
      t.assignTables(tables, std::vector<int>(tables.size(), 0));
    } catch (const std::invalid_argument& e) {
      threw = true;
      EXPECT_STREQ(e.what(), "Conflicting QualCal tables") << c.what;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(threw, c.throws) << c.what;
    if (c.throws) {
      // One message is due for each table after the first that claims the group, so three tables
      // give two. The assignment therefore goes through the whole list before it throws.
      EXPECT_EQ(err, c.stderrText) << c.what;
      // Only the table index of rg1 is compared after a conflict; it is that of the last claimant,
      // for example 2 with three tables.
      EXPECT_EQ(t.assignments[static_cast<size_t>(group("rg1")->index)][0], c.expected[0][0])
          << c.what << ": the first table is never used for the group";
      continue;
    }
    EXPECT_EQ(t.assignments[static_cast<size_t>(group("rg1")->index)], c.expected[0]) << c.what;
    EXPECT_EQ(t.assignments[static_cast<size_t>(group("rg2")->index)], c.expected[1]) << c.what;
    EXPECT_EQ(err, c.stderrText) << c.what;
  }
}

TEST_F(QualTransformTest, WarnsAboutUnknownPlatforms) {
  MarkingTable table({{"rg1", 0}}, 7);
  group("rg1")->platform = "CAPILLARY";  // known
  group("rg2")->platform = "NANOPORE";
  {
    MarkingTable both({{"rg1", 0}, {"rg2", 1}}, 7);
    QualTransform t(header.get());
    testing::internal::CaptureStderr();
    // One group with a usable platform is enough to hold back the general warning, so only rg2 is
    // complained about although the table knows both.
    t.assignTables({&both}, {0});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: read group rg2 has an unknown platform NANOPORE, quality correction will "
              "not be applied\n");
    EXPECT_EQ(t.assignments[static_cast<size_t>(group("rg1")->index)],
              (std::array<int, 3>{0, 0, 8}));
    EXPECT_EQ(t.assignments[static_cast<size_t>(group("rg2")->index)][0], -1);
  }
  group("rg1")->platform = "PLATYPUS";
  QualTransform t(header.get());
  testing::internal::CaptureStderr();
  // rg2 still has its unknown platform here, yet no line is expected for it, because this table
  // does not list it. With rg1 refused as well, nothing is assigned and the general warning
  // follows.
  t.assignTables({&table}, {0});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: read group rg1 has an unknown platform PLATYPUS, quality correction will "
            "not be applied\n"
            "Warning: none of the QualCal tables is applicable to the input BAM files: no read group of the "
            "inputs (rg1, rg2) with a platform (PL) is in marking.table, so the base qualities are left as they "
            "are; give the table that QualCal made from these reads\n");
}

// Every walker assigns the tables to its own copy of the header: only the run's own assignment
// speaks, so that a warning or a conflict is said once, not once per thread.
TEST_F(QualTransformTest, AnAssignmentThatDoesNotReportIsQuiet) {
  group("rg1")->platform = "PLATYPUS";
  MarkingTable table({{"rg1", 0}}, 7), again({{"rg1", 1}}, 7);
  QualTransform t(header.get());
  testing::internal::CaptureStderr();
  t.assignTables({&table}, {0}, false);
  // Silence covers only the messages: a conflict must still stop the caller by throwing.
  EXPECT_THROW(t.assignTables({&table, &again}, {0, 0}, false), std::invalid_argument);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(QualTransformTest, WithoutTablesReadsPassUnchanged) {
  QualTransform t(header.get());
  EXPECT_EQ(t.needsIndelTags(group("rg1")), 0);
  EXPECT_EQ(t.needsIndelTags(nullptr), 0);
  auto read = load(t, "rg1");
  RecordPtr out = written(*read);
  // The lengths must agree before the bytes are compared, or the comparison could run past the
  // shorter buffer.
  ASSERT_EQ(out->dataLen, rg1Record->dataLen);
  EXPECT_EQ(std::memcmp(out->data, rg1Record->data, static_cast<size_t>(out->dataLen)), 0);
}

TEST_F(QualTransformTest, RecalibratesBaseAndIndelQualities) {
  MarkingTable table({{"rg1", 3}}, 30);
  QualTransform t(header.get());
  // A flag of 0 asks for insertion and deletion qualities too, while 1 limits the table to base
  // qualities.
  t.assignTables({&table}, {0});
  EXPECT_EQ(t.needsIndelTags(group("rg1")), 1);
  EXPECT_EQ(t.needsIndelTags(group("rg2")), 0);

  auto read = load(t, "rg1");
  EXPECT_EQ(table.calls, 1);
  EXPECT_EQ(table.lastGroup, 3);
  EXPECT_EQ(table.lastPlatform, 0);
  EXPECT_TRUE(table.sawIndelArrays);
  const size_t n = static_cast<size_t>(read->length);
  RecordPtr out = written(*read);
  EXPECT_EQ(std::vector<uint8_t>(bam_quals(out.get()), bam_quals(out.get()) + n),
            std::vector<uint8_t>(n, 30));
  // The input has no BI/BD; the written record carries the recalibrated texts.
  ASSERT_NE(bam_aux_find(out.get(), "BI"), nullptr);
  // The tags hold printable text, one character per base: the mark 30 plus 33 is '?', and plus 34
  // is '@' in the deletion tag.
  EXPECT_EQ(bam_aux_to_string(bam_aux_find(out.get(), "BI")), std::string(n, '?'));
  EXPECT_EQ(bam_aux_to_string(bam_aux_find(out.get(), "BD")), std::string(n, '@'));
  EXPECT_EQ(bam_record_check(out.get(), nullptr), 0);

  // A read group the table does not know passes unchanged.
  auto other = load(t, "rg2");
  // The count stays at the one call made for the rg1 read, so the table was not consulted for this
  // one.
  EXPECT_EQ(table.calls, 1);
  RecordPtr out2 = written(*other);
  ASSERT_EQ(out2->dataLen, rg2Record->dataLen);
  EXPECT_EQ(std::memcmp(out2->data, rg2Record->data, static_cast<size_t>(out2->dataLen)), 0);
}

TEST_F(QualTransformTest, BaseOnlyTableLeavesIndelTagsAlone) {
  MarkingTable table({{"rg1", 0}}, 25);
  QualTransform t(header.get());
  t.assignTables({&table}, {1});
  EXPECT_EQ(t.needsIndelTags(group("rg1")), 0);
  auto read = load(t, "rg1");
  EXPECT_EQ(table.calls, 1);
  EXPECT_FALSE(table.sawIndelArrays);
  RecordPtr out = written(*read);
  EXPECT_EQ(bam_quals(out.get())[0], 25);
  EXPECT_EQ(bam_aux_find(out.get(), "BI"), nullptr);
  EXPECT_EQ(bam_aux_find(out.get(), "BD"), nullptr);
  // An unchanged length of the tag block shows that no other tag was added or dropped either.
  EXPECT_EQ(out->auxLen, rg1Record->auxLen);
}

// A read stored without qualities (QUAL '*') has none to recalibrate: it is written as it came,
// without invented qualities or insertion and deletion tags, whatever the table's kind.
TEST_F(QualTransformTest, ReadsWithoutQualitiesPassUnchanged) {
  for (int flags : {0, 1}) {
    SCOPED_TRACE(flags);
    MarkingTable table({{"rg1", 0}}, 20);
    QualTransform t(header.get());
    t.assignTables({&table}, {flags});
    // The explicit length of 7 keeps the terminating zero byte, which is part of the stored tag
    // and would be lost in a conversion from a plain literal.
    const std::string aux = std::string("RGZrg1\0", 7);
    const std::string bases(50, 'A');
    // A CIGAR element keeps its length above the low four bits and the operation in them; 0 there
    // is a match, so this is 50M.
    const std::vector<uint32_t> cigar = {50u << 4};
    RecordPtr src(static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord))));
    ASSERT_EQ(bam_record_build(src.get(), "noq", 3, 0, 0, 10, 11, 60, 1, cigar.data(), -1, -1, 0, 50,
                               bases.c_str(), nullptr, static_cast<int32_t>(aux.size()),
                               reinterpret_cast<const uint8_t*>(aux.data())),
              0);
    // Made without tags even for flag 0, where the table wants them, so the transform itself has
    // to notice the absent qualities and refrain from adding any.
    BAMRead read(src.get(), group("rg1"), false);
    t.apply(&read);
    EXPECT_EQ(table.calls, 0);
    RecordPtr out = written(read);
    ASSERT_EQ(out->dataLen, src->dataLen);
    EXPECT_EQ(std::memcmp(out->data, src->data, static_cast<size_t>(out->dataLen)), 0);
  }
}

// Reads whose BI/BD cannot hold a value per base, and reads longer than the shared default,
// are recalibrated without writing past their tags (checked by the sanitizer build).
TEST_F(QualTransformTest, RecalibratesLongReadsAndShortTags) {
  MarkingTable table({{"rg1", 0}}, 20);
  QualTransform t(header.get());
  t.assignTables({&table}, {0});
  struct Case {
    const char* what;
    int32_t length;
    std::string aux;
    bool addTagsFirst;  // false: as a read made without asking the transform
  };
  // Two tags of six bytes each, whose values are just two characters long and so far too short for
  // 50 or more bases.
  const std::string shortTags = std::string("BIZAB\0BDZCD\0", 12);
  const std::string rgTag = std::string("RGZrg1\0", 7);
  const Case cases[] = {
      {"long read", 5000, rgTag, true},
      {"long read, tags added late", 5000, rgTag, false},
      {"short tags", 50, shortTags, true},
      {"short tags added late", 50, shortTags, false},
      {"long read with short tags", 4097, shortTags, false},
  };
  for (const Case& c : cases) {
    std::string aux = c.aux;
    std::string bases(static_cast<size_t>(c.length), 'A');
    const std::vector<uint8_t> quals(static_cast<size_t>(c.length), 30);
    std::vector<uint32_t> cigar = {static_cast<uint32_t>(c.length) << 4};
    RecordPtr src(static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord))));
    ASSERT_EQ(bam_record_build(src.get(), "long", 4, 0, 0, 10, 11, 60, 1, cigar.data(), -1, -1, 0,
                               c.length, bases.c_str(), quals.data(), static_cast<int32_t>(aux.size()),
                               reinterpret_cast<const uint8_t*>(aux.data())),
              0);
    // With false the read arrives without room for the indel values, and the transform has to
    // provide it before the table writes one character per base.
    BAMRead read(src.get(), group("rg1"), c.addTagsFirst);
    t.apply(&read);
    RecordPtr out = written(read);
    ASSERT_EQ(bam_record_check(out.get(), nullptr), 0) << c.what;
    const size_t n = static_cast<size_t>(c.length);
    // The mark 20 plus 33 is 53, the character '5', and plus 34 gives '6'. The full length proves
    // that a short value was replaced and not just partly overwritten.
    EXPECT_EQ(bam_aux_to_string(bam_aux_find(out.get(), "BI")), std::string(n, '5')) << c.what;
    EXPECT_EQ(bam_aux_to_string(bam_aux_find(out.get(), "BD")), std::string(n, '6')) << c.what;
    std::vector<const uint8_t*> tags;
    bam_aux_list(out.get(), tags);
    // The read group tag plus BI and BD makes three. The short-tag input has no read group tag,
    // and its BI and BD must be replaced instead of joined by a second pair, which leaves two.
    EXPECT_EQ(tags.size(), aux == rgTag ? 3u : 2u) << c.what << ": no tag is doubled";
  }
}

}  // namespace
