// The CRAM facade: probing, options, ranges, index-driven positioning, clones, and the writing
// calls that are not available yet.
#include "readdata/cram/cramlib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"
#include "readdata/cramrefcache.h"
#include "readdata/fastareader.h"
#include "testutil.h"

namespace {

// Checks CramLib's calls on one CRAM file that the suite makes and indexes once with samtools.
// Tests that need a handle get it from openReader(), which ties it to the shared reference, and
// close it themselves. readKeys() and samtoolsKeys() reduce records to the same short text, so a
// range, a seek or a clone is checked by comparing two lists. The index entries are loaded apart
// from the handle, given to it before any range is set, and freed after it is closed.
const std::string kData = KORV_TEST_DATA;

// A failed ASSERT returns from this helper only, which must be void for that; the calling test
// goes on.
void writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Name, flag, reference and position of a record: enough to tell records apart here.
std::string key(const BamRecord* b) {
  return std::string(bam_qname(b)) + " " + std::to_string(b->flag) + " " +
         std::to_string(b->tid) + " " + std::to_string(b->pos + 1);
}

// Builds the same text as key() from samtools' columns. The position needs no change, because
// key() has already added 1.
std::vector<std::string> samtoolsKeys(const std::string& path, const std::string& region) {
  std::vector<std::string> v;
  std::istringstream in(testutil::check("samtools view --no-PG -T '" + kData + "/ref.fa' '" +
                                        path + "' " + region));
  // The order must be that of the file's header, since the place in this list is compared with the
  // record's tid. An unplaced read has * here, matches no name and keeps -1.
  const char* names[] = {"chr1", "chr2", "chrM"};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string qname, flag, rname, pos;
    f >> qname >> flag >> rname >> pos;
    int tid = -1;
    for (int i = 0; i < 3; i++)
      if (rname == names[i]) tid = i;
    v.push_back(qname + " " + flag + " " + std::to_string(tid) + " " + pos);
  }
  return v;
}

// The limit is tested before each read, so the handle is left just before the next record and a
// later call goes on from there. A normal end and a failure both stop the loop; CramLib::error
// tells them apart.
std::vector<std::string> readKeys(cram_fd* fd, size_t limit = SIZE_MAX) {
  std::vector<std::string> v;
  BamRecord* b = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
  while (v.size() < limit && CramLib::getBamRecord(fd, &b) >= 0) v.push_back(key(b));
  bam_record_free(b);
  return v;
}

// The reference, directory and file are static because making the CRAM is needed only once.
// Handles are not shared, so no test sees the read position or options of another.
class CramLibTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    reader_ = new FastaReader(kData + "/ref.fa");
    dir_ = new testutil::TempDir;
    path_ = dir_->file("sample.cram");
    // Slices of 250 reads, two to a container, give many index entries, including slices that are
    // not the first of their container.
    testutil::check("samtools view -C -T '" + kData + "/ref.fa' --output-fmt-option version=3.0 "
                    "--output-fmt-option seqs_per_slice=250 --output-fmt-option slices_per_container=2 '" +
                    kData + "/sample.bam' -o '" + path_ + "'");
    testutil::check("samtools index '" + path_ + "'");
  }
  static void TearDownTestSuite() {
    // The cache is registered under the reader's address, so it goes before the reader does.
    CramRef::remove(reader_);
    delete reader_;
    delete dir_;
  }

  static cram_fd* openReader() {
    cram_fd* fd = CramLib::open(path_.c_str(), "r");
    // ASSERT cannot be used in a function that returns a value, so callers check the handle again
    // before they use it.
    EXPECT_TRUE(fd);
    if (fd) CramLib::setReferenceProvider(fd, CramRef::forReader(reader_));
    return fd;
  }

  static FastaReader* reader_;
  static testutil::TempDir* dir_;
  static std::string path_;
};

FastaReader* CramLibTest::reader_ = nullptr;
testutil::TempDir* CramLibTest::dir_ = nullptr;
std::string CramLibTest::path_;

// A CRAM file definition is 26 bytes: the four letters, two version bytes and a 20-byte id. With
// 21 bytes after the letters the file has 25 and is refused; with 22 it is accepted.
TEST_F(CramLibTest, IsCramNeedsTheWholeFileDefinition) {
  struct Case {
    const char* name;
    std::string bytes;
    bool create;
    bool want;
  };
  const Case cases[] = {
      {"empty", "", true, false},
      {"short", "CRAM" + std::string(21, '\3'), true, false},
      {"exact", "CRAM" + std::string(22, '\3'), true, true},
      {"bam", "BAM\1" + std::string(40, '\0'), true, false},
      {"missing", "", false, false},
  };
  for (const Case& c : cases) {
    std::string p = dir_->file(std::string("probe_") + c.name);
    if (c.create) writeFile(p, c.bytes);
    EXPECT_EQ(c.want, CramLib::isCram(p.c_str())) << c.name;
  }
  EXPECT_TRUE(CramLib::isCram(path_.c_str()));
}

TEST_F(CramLibTest, OptionsReachTheirFieldsAndUnknownNamesChangeNothing) {
  cram_fd* fd = openReader();
  ASSERT_TRUE(fd);
  struct Case {
    const char* name;
    // A pointer to member lets one loop compare each option name with the very field it must set.
    int cram_fd::*field;
  };
  const Case cases[] = {
      {"verbose", &cram_fd::verbose},
      {"decode_md", &cram_fd::decode_md},
      {"ignore_md5", &cram_fd::ignore_md5},
      {"reads_per_slice", &cram_fd::reads_per_slice},
      {"slices_per_container", &cram_fd::slices_per_container},
      {"embed_ref", &cram_fd::embed_ref},
      {"no_ref", &cram_fd::no_ref},
      {"use_bzip2", &cram_fd::use_bzip2},
      {"use_rans", &cram_fd::use_rans},
      {"use_lzma", &cram_fd::use_lzma},
      {"multi_ref_per_slice", &cram_fd::multi_ref_per_slice},
      {"ignore_crc32", &cram_fd::ignore_crc32},
      {"use_igzip", &cram_fd::use_igzip},
      {"compression_level", &cram_fd::compression_level},
  };
  for (const Case& c : cases) {
    // The old value is put back through the same call, so no option stays at 7 for the checks
    // below or for close.
    int old = fd->*c.field;
    EXPECT_EQ(0, CramLib::setOption(fd, c.name, 7)) << c.name;
    EXPECT_EQ(7, fd->*c.field) << c.name;
    EXPECT_EQ(0, CramLib::setOption(fd, c.name, old)) << c.name;
  }

  // A copy of the whole struct shows a write to any field, not just to those in the table. Nothing
  // else may touch the handle before the comparison.
  std::vector<unsigned char> before(sizeof(cram_fd));
  std::memcpy(before.data(), fd, sizeof(cram_fd));
  // Names must match exactly: a capital letter or a trailing space makes them unknown.
  for (const char* name : {"nonsense", "Verbose", "", "verbose "})
    EXPECT_EQ(-1, CramLib::setOption(fd, name, 1)) << name;
  EXPECT_EQ(0, std::memcmp(before.data(), fd, sizeof(cram_fd)));

  // Cleared first, so that the 1 expected below can come only from setting the version, which also
  // switches this option on.
  fd->use_rans = 0;
  EXPECT_EQ(0, CramLib::setOption(fd, "version", "3.0"));
  EXPECT_EQ(CRAM_VERSION_3_0, fd->version);
  EXPECT_EQ(1, fd->use_rans);
  EXPECT_EQ(0, CramLib::close(fd));
}

// The caller's ranges are 0-based and half-open, the handle's 1-based and inclusive: the start
// gains 1 and the end stays, so 99 to 200 becomes 100 to 200 and the largest int does not
// overflow. Reference -1 becomes -2, the handle's value for no range.
TEST_F(CramLibTest, SetRangeConvertsToTheLibraryConvention) {
  cram_fd* fd = openReader();
  ASSERT_TRUE(fd);
  struct Case {
    int tid, start, end;
    cram_range want;
  };
  const Case cases[] = {
      {-1, 0, 100, {-2, 1, 100}},
      {0, 99, 200, {0, 100, 200}},
      {2, 0, 2147483647, {2, 1, 2147483647}},
  };
  for (const Case& c : cases) {
    CramLib::setRange(fd, c.tid, c.start, c.end);
    EXPECT_EQ(c.want.refid, fd->range.refid);
    EXPECT_EQ(c.want.start, fd->range.start);
    EXPECT_EQ(c.want.end, fd->range.end);
  }
  EXPECT_EQ(0, CramLib::close(fd));
}

TEST_F(CramLibTest, IndexedRegionsMatchSamtools) {
  cram_index* entries = nullptr;
  int32_t count = 0;
  ASSERT_EQ(0, CramLib::loadIndex(&entries, &count, path_.c_str()));
  ASSERT_TRUE(entries);
  struct Case {
    int tid, start, end;
    const char* region;
  };
  // The order goes from chr2 back to chr1, on to chrM and back to chr1, so the one handle has to
  // seek backwards as well as forwards.
  const Case cases[] = {
      {1, 15000, 30000, "chr2:15001-30000"},
      {0, 99, 200, "chr1:100-200"},
      {2, 16000, 16569, "chrM:16001-16569"},
      {0, 45000, 45100, "chr1:45001-45100"},
  };
  // One handle serves every region, in no particular order, as the read layer uses it.
  cram_fd* fd = openReader();
  ASSERT_TRUE(fd);
  // This has to come before setRange, which seeks with the entries given here.
  CramLib::setIndex(fd, entries, count);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    std::vector<std::string> want = samtoolsKeys(path_, c.region);
    // An empty list would make the comparison prove nothing, and want[0] is read below.
    ASSERT_FALSE(want.empty());

    // The range setter seeks by the index by itself.
    CramLib::setRange(fd, c.tid, c.start, c.end);
    EXPECT_EQ(want, readKeys(fd));
    // The end of a range also stops readKeys(), so the flag must show that no failure cut the list
    // short.
    EXPECT_EQ(0, CramLib::error(fd));

    // An explicit seek to the entry the index gives.
    CramLib::setRange(fd, c.tid, c.start, c.end);
    cram_index* e = CramLib::queryIndex(entries, count, c.tid, c.start);
    ASSERT_TRUE(e);
    ASSERT_EQ(0, CramLib::seekToIndexEntry(fd, e, 1));
    // Reading a single record leaves its slice in memory, which the reuse below depends on.
    std::vector<std::string> first = readKeys(fd, 1);
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ(want[0], first[0]);

    // The slice in memory covers the start: it is restarted, the range runs to the end of
    // the reference.
    ASSERT_EQ(1, CramLib::reuseCurrentSlice(fd, c.tid, c.start));
    // With the range now open to the end of the reference, more records may follow, so the count
    // is held to those of the region.
    std::vector<std::string> again = readKeys(fd, want.size());
    EXPECT_EQ(want, again);
  }
  // A slice offset that is no landmark of the container.
  cram_index bad = *CramLib::queryIndex(entries, count, 0, 0);
  // This changes a copy, so the loaded entries stay intact. One byte past a real slice offset is
  // not the start of any slice.
  bad.slice += 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, CramLib::seekToIndexEntry(fd, &bad, 1));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("does not match to numbers in landmarks"));
  // The handle was given the entries, so it is closed before they are freed.
  EXPECT_EQ(0, CramLib::close(fd));
  CramLib::freeIndex(entries, count);
}

// The first handle is moved on before the clone is made, and the clone is then read to its end
// before the first handle continues. Shared position or decoding state would show as missing or
// repeated records in one of the lists.
TEST_F(CramLibTest, ClonesReadIndependently) {
  cram_fd* fd = openReader();
  ASSERT_TRUE(fd);
  // This takes 500 records off the first handle; the clone must still start at the file's first
  // record.
  std::vector<std::string> head = readKeys(fd, 500);
  cram_fd* other = CramLib::clone(fd, path_.c_str());
  ASSERT_TRUE(other);
  EXPECT_EQ(CramLib::samHeader(fd)->nref, CramLib::samHeader(other)->nref);
  CramLib::setReferenceProvider(other, CramRef::forReader(reader_));
  std::vector<std::string> all = readKeys(other);
  EXPECT_EQ(samtoolsKeys(path_, ""), all);
  std::vector<std::string> rest = readKeys(fd);
  // The two parts joined must equal the clone's full list, so the first handle resumed at exactly
  // record 501.
  head.insert(head.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, head);
  EXPECT_EQ(0, CramLib::close(other));
  EXPECT_EQ(0, CramLib::close(fd));
}

// The file's header goes to BAM form and back, and the counts of references and read groups must
// survive the second step.
TEST_F(CramLibTest, HeadersConvertBothWays) {
  cram_fd* fd = openReader();
  ASSERT_TRUE(fd);
  BamHeader* bh = CramLib::samHeaderToBam(CramLib::samHeader(fd));
  ASSERT_TRUE(bh);
  ASSERT_EQ(3, bh->nTargets);
  EXPECT_STREQ("chrM", bh->targetName[2]);
  EXPECT_EQ(16569u, bh->targetLen[2]);
  sam_header* sh = CramLib::bamHeaderToSam(bh);
  ASSERT_TRUE(sh);
  EXPECT_EQ(3, sh->nref);
  EXPECT_EQ(2, sh->nrg);
  CramLib::freeSamHeader(sh);
  // The contents and the struct are released separately, as the header came from samHeaderToBam as
  // a heap block of its own.
  bam_header_destroy(bh);
  std::free(bh);
  EXPECT_EQ(0, CramLib::close(fd));
}

// The handle must stay usable after the refused calls: it still closes with 0.
TEST_F(CramLibTest, WritingCallsOnAReaderFailCleanly) {
  cram_fd* fd = openReader();
  ASSERT_TRUE(fd);
  BamRecord* b = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, CramLib::putBamRecord(fd, b));
  EXPECT_EQ(nullptr, CramLib::currentContainer(fd));
  EXPECT_EQ(-1, CramLib::writeContainerAt(fd, nullptr, 0, nullptr));
  // The comparison is exact, so the three calls together may print just this one line.
  EXPECT_EQ("Cannot add a record to a CRAM file opened for reading\n",
            testing::internal::GetCapturedStderr());
  bam_record_free(b);
  EXPECT_EQ(0, CramLib::close(fd));
}

}  // namespace
