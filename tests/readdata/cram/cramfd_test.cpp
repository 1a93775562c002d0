// The CRAM file handle: opening real and broken files, options, lookup tables, closing, index
// positioning and slice presizing.

#include "readdata/cram/cram_fd.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/sam_header.h"
#include "testutil.h"

namespace {

const std::string kData = KORV_TEST_DATA;

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

std::string le32(uint32_t v) {
  std::string s(4, 0);
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A CRAM 1.x file: the file definition, then the header text with its 32-bit length.
std::string cram1File(int minor, const std::string& text) {
  std::string def = std::string("CRAM") + char(1) + char(minor) + std::string(20, '\0');
  return def + le32(static_cast<uint32_t>(text.size())) + text;
}

// CRAM files written by samtools from the sample BAM, once for all tests, with their headers
// and .crai indexes as samtools sees them.
class CramFdTest : public testing::Test {
 protected:
  struct Made {
    std::string path;
    std::string bytes;
    std::string header;              // samtools view -H --no-PG
    std::vector<int64_t> containers;  // container offsets from the .crai
  };

  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    for (const char* v : {"2.1", "3.0"}) {
      Made m;
      m.path = dir_->file(std::string("x") + v + ".cram");
      std::string cmd = "samtools view -C -T '" + kData + "/ref.fa' --output-fmt-option version=" + v +
                        " '" + kData + "/sample.bam' -o '" + m.path + "' && samtools index '" + m.path + "'";
      testutil::RunResult r = testutil::run(cmd);
      ASSERT_EQ(0, r.status) << r.err;
      m.bytes = testutil::readFile(m.path);
      m.header = testutil::run("samtools view -H --no-PG '" + m.path + "'").out;
      std::istringstream crai(testutil::run("gzip -dc '" + m.path + ".crai'").out);
      std::string line;
      while (std::getline(crai, line)) {
        std::istringstream f(line);
        int64_t ref, start, span, off;
        f >> ref >> start >> span >> off;
        if (m.containers.empty() || m.containers.back() != off) m.containers.push_back(off);
      }
      made_.push_back(m);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    made_.clear();
  }

  static testutil::TempDir* dir_;
  static std::vector<Made> made_;
  testutil::TempDir tmp_;
};

testutil::TempDir* CramFdTest::dir_ = nullptr;
std::vector<CramFdTest::Made> CramFdTest::made_;

TEST_F(CramFdTest, OpensRealFilesAndReadsTheirHeader) {
  ASSERT_EQ(2u, made_.size());
  const int versions[] = {CRAM_VERSION_2_1, CRAM_VERSION_3_0};
  for (size_t i = 0; i < made_.size(); i++) {
    const Made& m = made_[i];
    cram_fd* fd = cram_open(m.path.c_str(), "r");
    ASSERT_TRUE(fd) << m.path;
    EXPECT_EQ('r', fd->mode);
    EXPECT_EQ(versions[i], fd->version);
    EXPECT_EQ(0, std::memcmp(fd->file_def, m.bytes.data(), 26));
    // The header is the text stored in the file, samtools' own @PG line of the conversion
    // included; reading adds none.
    ASSERT_TRUE(fd->header);
    EXPECT_EQ(m.header, std::string(sam_header_text(fd->header), sam_header_length(fd->header)));
    EXPECT_EQ(3, fd->header->nref);
    // The reference table follows the header's @SQ lines.
    ASSERT_EQ(3, fd->refs->nref);
    const char* names[] = {"chr1", "chr2", "chrM"};
    const int64_t lengths[] = {60000, 40000, 16569};
    for (int r = 0; r < 3; r++) {
      EXPECT_STREQ(names[r], fd->refs->entries[r]->name);
      EXPECT_EQ(lengths[r], fd->refs->entries[r]->length);
    }
    // The stream stands at the first data container, where the index says it starts.
    EXPECT_EQ(26, fd->first_container);
    ASSERT_FALSE(m.containers.empty());
    EXPECT_EQ(m.containers[0], ftello(fd->fp));

    EXPECT_EQ(fd->version >= CRAM_VERSION_3_0, fd->use_rans);
    EXPECT_EQ(1, fd->decode_md);
    EXPECT_EQ(10000, fd->reads_per_slice);
    EXPECT_EQ(1, fd->slices_per_container);
    EXPECT_EQ(2147483647, fd->required_fields);
    EXPECT_EQ(-2, fd->range.refid);
    EXPECT_EQ(-1, fd->multi_ref_per_slice);
    EXPECT_EQ(1, fd->eof);
    EXPECT_EQ(5, fd->compression_level);
    EXPECT_EQ(-1, fd->first_base);
    EXPECT_DOUBLE_EQ(0.25, fd->presize_headroom);
    EXPECT_STREQ(m.path.substr(m.path.rfind('/') + 1).c_str(), fd->prefix);
    EXPECT_EQ(0, cram_flush(fd));  // nothing to write for a reader
    EXPECT_EQ(0, cram_close(fd));
  }
}

TEST_F(CramFdTest, RefusesFilesThatAreNotCramOrAreCutShort) {
  const std::string v3 = made_[1].bytes, v2 = made_[0].bytes;
  size_t hd = v2.find("@HD");
  ASSERT_NE(std::string::npos, hd);
  std::string badLen = v2, negLen = v2;
  // The header block's length field is the 4 bytes before the text; it must fit the block.
  badLen.replace(hd - 4, 4, le32(static_cast<uint32_t>(made_[0].header.size()) + 20000));
  negLen.replace(hd - 4, 4, le32(0xffffffffu));
  std::string v4 = v3;
  v4[4] = 4;
  struct Case {
    std::string name;
    std::string bytes;
    // Expected on standard error; "*" where the message is the block and container layers'.
    // A file that is not CRAM at all is refused silently: probing is the caller's business.
    std::string err;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"bam", testutil::readFile(kData + "/sample.bam"), ""},
      {"magic only", v3.substr(0, 25), ""},
      {"wrong magic", "CRAN" + v3.substr(4), ""},
      {"definition only", v3.substr(0, 26), "*"},
      {"cut in header container 3.0", v3.substr(0, 40), "*"},
      {"cut in header text 3.0", v3.substr(0, made_[1].containers[0] - 100), "*"},
      {"cut in header text 2.1", v2.substr(0, hd + 10), "*"},
      {"cut in padding 2.1", v2.substr(0, made_[0].containers[0] - 10), "*"},
      {"text longer than block 2.1", badLen, ""},
      {"negative text length 2.1", negLen, ""},
      {"1.0 cut in text", cram1File(0, "@HD\tVN:1.4\n").substr(0, 35), ""},
      {"1.0 malformed text", cram1File(0, "@HD VN:1.4\n"), "Missing tab at line 1: \"@HD VN:1.4\"\n"},
      {"major 4", v4, "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got 4.0\n"},
  };
  int before = openDescriptors();
  for (const Case& c : cases) {
    std::string path = tmp_.file("bad.cram");
    writeFile(path, c.bytes);
    testing::internal::CaptureStderr();
    cram_fd* fd = cram_open(path.c_str(), "r");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, fd) << c.name;
    if (fd) cram_close(fd);
    if (c.err != "*") {
      EXPECT_EQ(c.err, err) << c.name;
    }
  }
  // Every refused file's stream was closed again.
  EXPECT_EQ(before, openDescriptors());
}

TEST_F(CramFdTest, OpensEveryMinorOfMajorVersionsOneToThree) {
  std::string v2 = made_[0].bytes, v3 = made_[1].bytes;
  struct Case {
    std::string bytes;
    int version;
  };
  std::string v20 = v2, v29 = v2, v37 = v3;
  v20[5] = 0;
  v29[5] = 9;
  v37[5] = 7;
  const Case cases[] = {{v20, 0x200}, {v29, 0x209}, {v37, 0x307}, {cram1File(5, "@SQ\tSN:c\tLN:9\n"), 0x105}};
  for (const Case& c : cases) {
    std::string path = tmp_.file("minor.cram");
    writeFile(path, c.bytes);
    cram_fd* fd = cram_open(path.c_str(), "rb");
    ASSERT_TRUE(fd) << std::hex << c.version;
    EXPECT_EQ(c.version, fd->version);
    EXPECT_EQ(c.version >= 0x300, fd->use_rans);
    EXPECT_EQ(0, cram_close(fd));
  }
}

TEST_F(CramFdTest, CloneReadsTheSameFileThroughItsOwnStream) {
  const Made& m = made_[1];
  cram_fd* fd = cram_open(m.path.c_str(), "r");
  ASSERT_TRUE(fd);
  cram_index heads[1] = {{{-1, INT32_MIN, INT32_MAX, 0, 0, 0}, 0, 0, nullptr}};
  fd->index = heads;
  fd->index_sz = 1;
  ASSERT_EQ(0, cram_set_option(fd, CRAM_OPT_VERBOSE, 1));
  ASSERT_EQ(0, cram_set_option(fd, CRAM_OPT_DECODE_MD, 0));
  ASSERT_EQ(0, cram_set_option(fd, CRAM_OPT_IGNORE_MD5, 1));
  ASSERT_EQ(0, cram_set_option(fd, CRAM_OPT_IGNORE_CRC32, 1));
  ASSERT_EQ(0, cram_set_option(fd, CRAM_OPT_READS_PER_SLICE, 5));
  int64_t pos = ftello(fd->fp);

  cram_fd* c = cram_clone(fd, m.path.c_str());
  ASSERT_TRUE(c);
  EXPECT_NE(fd->fp, c->fp);
  EXPECT_EQ(CRAM_VERSION_3_0, c->version);
  EXPECT_EQ(m.header, std::string(sam_header_text(c->header)));
  EXPECT_NE(fd->header, c->header);
  EXPECT_EQ(m.containers[0], ftello(c->fp));
  EXPECT_EQ(heads, c->index);
  EXPECT_EQ(1, c->index_sz);
  EXPECT_EQ(1, c->verbose);
  EXPECT_EQ(0, c->decode_md);
  EXPECT_EQ(1, c->ignore_md5);
  EXPECT_EQ(1, c->ignore_crc32);
  EXPECT_EQ(10000, c->reads_per_slice);  // not a decoding option
  EXPECT_EQ(nullptr, c->refs->provider);
  EXPECT_EQ(0, cram_close(c));
  // The original's position and index are untouched.
  EXPECT_EQ(pos, ftello(fd->fp));
  EXPECT_EQ(heads, fd->index);

  // A stream that is not a regular file cannot be shared.
  FILE* pipe = popen(("cat '" + m.path + "'").c_str(), "r");
  ASSERT_TRUE(pipe);
  cram_fd* piped = cram_dopen(pipe, m.path.c_str(), "r");
  ASSERT_TRUE(piped);
  EXPECT_EQ(nullptr, cram_clone(piped, m.path.c_str()));
  cram_close(piped);  // the writer of the pipe may have died of SIGPIPE: no result to check
  fd->index = nullptr;
  fd->index_sz = 0;
  EXPECT_EQ(0, cram_close(fd));
}

TEST_F(CramFdTest, Cram1HeaderFollowsTheDefinitionAndSwapsFlags) {
  const std::string text = "@HD\tVN:1.4\n@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:20\n";
  std::string path = tmp_.file("v1.cram");
  writeFile(path, cram1File(0, text) + "rest");
  cram_fd* fd = cram_open(path.c_str(), "r");
  ASSERT_TRUE(fd);
  EXPECT_EQ(CRAM_VERSION_1_0, fd->version);
  EXPECT_EQ(text, std::string(sam_header_text(fd->header)));
  EXPECT_EQ(static_cast<int64_t>(26 + 4 + text.size()), fd->first_container);
  EXPECT_EQ(fd->first_container, ftello(fd->fp));
  ASSERT_EQ(2, fd->refs->nref);
  EXPECT_EQ(20, fd->refs->entries[1]->length);

  // CRAM 1.0 keeps the flags in another bit order and has no room for mate-unmapped,
  // mate-reverse and supplementary.
  struct Case {
    uint32_t cram, bam;
  };
  const Case cases[] = {{0x100, 0x1}, {0x80, 0x2}, {0x40, 0x4}, {0x20, 0x10}, {0x10, 0x40},
                        {0x8, 0x80},  {0x4, 0x100}, {0x2, 0x200}, {0x1, 0x400}, {0x181, 0x403}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.bam, fd->bam_flag_swap[c.cram]) << c.cram;
    EXPECT_EQ(c.cram, fd->cram_flag_swap[c.bam]) << c.bam;
  }
  EXPECT_EQ(0u, fd->cram_flag_swap[0x8]);
  EXPECT_EQ(0u, fd->cram_flag_swap[0x20]);
  EXPECT_EQ(0u, fd->cram_flag_swap[0x800]);
  EXPECT_EQ(0x1u, fd->cram_flag_swap[0x8 | 0x400]);
  EXPECT_EQ(0u, fd->bam_flag_swap[512]);
  EXPECT_EQ(0, cram_close(fd));
}

TEST_F(CramFdTest, LookupTablesOfANewHandle) {
  cram_fd* fd = cram_open(made_[1].path.c_str(), "r");
  ASSERT_TRUE(fd);
  for (uint32_t i = 0; i < 4096; i += 257) {
    EXPECT_EQ(i, fd->bam_flag_swap[i]);
    EXPECT_EQ(i, fd->cram_flag_swap[i]);
  }
  struct Base {
    unsigned char c;
    int l1, l2;
  };
  const Base bases[] = {{'A', 0, 0}, {'c', 1, 1}, {'G', 2, 2}, {'t', 3, 3},
                        {'N', 4, 4}, {'n', 4, 4}, {'R', 4, 5}, {0, 4, 5}};
  for (const Base& b : bases) {
    EXPECT_EQ(b.l1, fd->L1[b.c]) << b.c;
    EXPECT_EQ(b.l2, fd->L2[b.c]) << b.c;
  }
  // Each reference base numbers its four substitutes in the order of "ACGTN" without itself.
  struct Sub {
    char ref, read;
    int code;
  };
  const Sub subs[] = {{'A', 'C', 0}, {'A', 'G', 1}, {'A', 'T', 2}, {'A', 'N', 3},
                      {'C', 'A', 0}, {'C', 'N', 3}, {'G', 'T', 2}, {'T', 'G', 2},
                      {'N', 'A', 0}, {'N', 'T', 3}, {'R', 'G', 2}, {'R', 'N', 4}};
  for (const Sub& s : subs)
    EXPECT_EQ(s.code, fd->cram_sub_matrix[s.ref & 31][s.read & 31]) << s.ref << s.read;
  EXPECT_EQ(0, cram_close(fd));
}

TEST_F(CramFdTest, ModeTextSetsTheCompressionLevel) {
  struct Case {
    const char* mode;
    int level;
  };
  const Case cases[] = {{"w", 5}, {"w9", 9}, {"wb", 5}, {"wb1", 1}, {"wc0", 0}};
  for (const Case& c : cases) {
    std::string path = tmp_.file("level.cram");
    cram_fd* fd = cram_open(path.c_str(), c.mode);
    ASSERT_TRUE(fd) << c.mode;
    EXPECT_EQ(c.level, fd->compression_level) << c.mode;
    EXPECT_EQ('w', fd->mode);
    EXPECT_EQ(0, cram_close(fd));
  }
  cram_fd* r = cram_open(made_[0].path.c_str(), "r");
  ASSERT_TRUE(r);
  EXPECT_EQ(5, r->compression_level);
  EXPECT_EQ(0, cram_close(r));
}

// A writer that never got a header ends its file with the end-of-file container alone; its
// bytes are those that samtools ends its files of that version with.
TEST_F(CramFdTest, ClosingAWriterAppendsTheEndOfFileContainerOfItsVersion) {
  struct Case {
    const char* version;  // null: the default
    size_t eofSize;
    const Made* like;
  };
  const Case cases[] = {{nullptr, 30, &made_[0]}, {"2.1", 30, &made_[0]}, {"3.0", 38, &made_[1]}};
  for (const Case& c : cases) {
    std::string path = tmp_.file("eof.cram");
    cram_fd* fd = cram_open(path.c_str(), "wb");
    ASSERT_TRUE(fd);
    EXPECT_EQ(CRAM_VERSION_2_1, fd->version);
    EXPECT_EQ(0, fd->use_rans);
    if (c.version) {
      ASSERT_EQ(0, cram_set_option(fd, CRAM_OPT_VERSION, c.version));
    }
    EXPECT_EQ(0, cram_flush(fd));  // no container yet
    EXPECT_EQ(0, cram_close(fd));
    EXPECT_EQ(c.like->bytes.substr(c.like->bytes.size() - c.eofSize), testutil::readFile(path))
        << (c.version ? c.version : "default");
  }
}

TEST_F(CramFdTest, NewWriterTakesItsFileIdFromTheName) {
  struct Case {
    std::string name;
    std::string id;  // 20 bytes
  };
  const Case cases[] = {
      {"short.cram", std::string("short.cram") + std::string(10, '\0')},
      {"exactly_twenty_bytes", "exactly_twenty_bytes"},
      {"a_rather_longer_name.cram", "a_rather_longer_name"},
  };
  for (const Case& c : cases) {
    FILE* f = std::tmpfile();
    ASSERT_TRUE(f);
    cram_fd* fd = cram_dopen(f, c.name.c_str(), "w");
    ASSERT_TRUE(fd);
    EXPECT_EQ(0, std::memcmp("CRAM\0\0", fd->file_def, 6)) << c.name;
    EXPECT_EQ(c.id, std::string(fd->file_def->file_id, 20)) << c.name;
    EXPECT_EQ(0, cram_close(fd));
  }
  // The read-name prefix is the name without its directories.
  FILE* f = std::tmpfile();
  cram_fd* fd = cram_dopen(f, "/some/dir/out.cram", "w");
  ASSERT_TRUE(fd);
  EXPECT_STREQ("out.cram", fd->prefix);
  EXPECT_EQ(0, cram_set_option(fd, CRAM_OPT_PREFIX, "reads"));
  EXPECT_STREQ("reads", fd->prefix);
  EXPECT_EQ(0, cram_close(fd));
}

TEST_F(CramFdTest, DashWritesToStandardOutputButIsAFileNameForReading) {
  std::string out = tmp_.file("stdout.cram");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FILE* f = std::freopen(out.c_str(), "wb", stdout);
    cram_fd* fd = f ? cram_open("-", "w") : nullptr;
    _exit(fd && cram_close(fd) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(made_[0].bytes.substr(made_[0].bytes.size() - 30), testutil::readFile(out));

  writeFile(tmp_.file("-"), made_[1].bytes);
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(tmp_.path().c_str()) != 0) _exit(2);
    cram_fd* fd = cram_open("-", "r");
    _exit(fd && fd->version == CRAM_VERSION_3_0 && cram_close(fd) == 0 ? 0 : 1);
  }
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(CramFdTest, VersionOptionAcceptsOnlyTheFourVersions) {
  struct Case {
    const char* text;
    int result;
    int version;  // after the call
    std::string err;
  };
  const Case cases[] = {
      {"1.0", 0, 0x100, ""},
      {"2.0", 0, 0x200, ""},
      {"2.1", 0, 0x201, ""},
      {"3.1", -1, 0x201, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
      {"2.2", -1, 0x201, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
      {"4.0", -1, 0x201, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
      {"3", -1, 0x201, "Malformed version string 3\n"},
      {"v3.0", -1, 0x201, "Malformed version string v3.0\n"},
  };
  for (const Case& c : cases) {
    cram_fd* fd = cram_dopen(std::tmpfile(), "v.cram", "w");
    ASSERT_TRUE(fd);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.result, cram_set_option(fd, CRAM_OPT_VERSION, c.text)) << c.text;
    EXPECT_EQ(c.err, testing::internal::GetCapturedStderr()) << c.text;
    EXPECT_EQ(c.version, fd->version) << c.text;
    EXPECT_EQ(0, fd->use_rans) << c.text;
    EXPECT_EQ(0, cram_close(fd));
  }
  cram_fd* fd = cram_dopen(std::tmpfile(), "v.cram", "w");
  ASSERT_EQ(0, cram_set_option(fd, CRAM_OPT_VERSION, "3.0"));
  EXPECT_EQ(0x300, fd->version);
  EXPECT_EQ(1, fd->use_rans);
  // The flag tables stay those of the version the handle was made with.
  EXPECT_EQ(0x100u, fd->bam_flag_swap[0x100]);
  EXPECT_EQ(0, cram_close(fd));
}

TEST_F(CramFdTest, IntegerOptionsSetTheirFieldsAndUnknownCodesAreRefused) {
  cram_fd* fd = cram_dopen(std::tmpfile(), "o.cram", "w");
  ASSERT_TRUE(fd);
  struct Case {
    int code;
    int* field;
  };
  const Case cases[] = {
      {CRAM_OPT_DECODE_MD, &fd->decode_md},
      {CRAM_OPT_VERBOSE, &fd->verbose},
      {CRAM_OPT_READS_PER_SLICE, &fd->reads_per_slice},
      {CRAM_OPT_SLICES_PER_CONTAINER, &fd->slices_per_container},
      {CRAM_OPT_EMBED_REF, &fd->embed_ref},
      {CRAM_OPT_IGNORE_MD5, &fd->ignore_md5},
      {CRAM_OPT_MULTI_REF_PER_SLICE, &fd->multi_ref_per_slice},
      {CRAM_OPT_NO_REF, &fd->no_ref},
      {CRAM_OPT_USE_BZIP2, &fd->use_bzip2},
      {CRAM_OPT_USE_LZMA, &fd->use_lzma},
      {CRAM_OPT_USE_RANS, &fd->use_rans},
      {CRAM_OPT_REQUIRED_FIELDS, &fd->required_fields},
      {CRAM_OPT_IGNORE_CRC32, &fd->ignore_crc32},
      {CRAM_OPT_USE_IGZIP, &fd->use_igzip},
      {CRAM_OPT_COMPRESSION_LEVEL, &fd->compression_level},
  };
  int value = 7;
  for (const Case& c : cases) {
    EXPECT_EQ(0, cram_set_option(fd, c.code, value)) << c.code;
    EXPECT_EQ(value, *c.field) << c.code;
    value++;
  }
  for (int code : {9, 14, 15, 19, 100, 104}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, cram_set_option(fd, code, 1));
    EXPECT_EQ("Unknown CRAM option code " + std::to_string(code) + "\n",
              testing::internal::GetCapturedStderr());
  }
  EXPECT_EQ(-1, cram_set_option(nullptr, CRAM_OPT_VERBOSE, 1));
  EXPECT_EQ(-1, cram_flush(nullptr));
  EXPECT_EQ(-1, cram_close(nullptr));
  EXPECT_EQ(0, cram_close(fd));
}

// A table handed over with code 13 belongs to the handle it came from: closing both handles
// releases it once.
TEST_F(CramFdTest, SharedReferenceTableIsReleasedByItsOwnerOnly) {
  cram_fd* owner = cram_open(made_[0].path.c_str(), "r");
  cram_fd* other = cram_open(made_[1].path.c_str(), "r");
  ASSERT_TRUE(owner && other);
  EXPECT_EQ(0, cram_set_option(other, CRAM_OPT_SHARED_REF, owner->refs));
  EXPECT_EQ(1, other->shared_ref);
  EXPECT_EQ(owner->refs, other->refs);
  EXPECT_EQ(0, cram_close(other));
  EXPECT_EQ(3, owner->refs->nref);
  EXPECT_EQ(0, cram_close(owner));
}

TEST_F(CramFdTest, RangeOptionPositionsByTheAttachedIndex) {
  const Made& m = made_[1];
  // Reference 0: three entries with gaps between them, each naming its own container offset;
  // reference -1 (head 0) has none.
  cram_index entries[3] = {
      {{0, 100, 199, 0, 10, 1000}, 0, 0, nullptr},
      {{0, 300, 399, 0, 10, 2000}, 0, 0, nullptr},
      {{0, 500, 599, 0, 10, 3000}, 0, 0, nullptr},
  };
  cram_index heads[2] = {
      {{-1, INT32_MIN, INT32_MAX, 0, 0, 0}, 0, 0, nullptr},
      {{0, INT32_MIN, INT32_MAX, 0, 0, 0}, 3, 3, entries},
  };
  cram_fd* fd = cram_open(m.path.c_str(), "r");
  ASSERT_TRUE(fd);

  // Without an index nothing can be found; the range is set all the same.
  cram_range r{0, 350, 360};
  EXPECT_EQ(-1, cram_set_option(fd, CRAM_OPT_RANGE, &r));
  EXPECT_EQ(350, fd->range.start);

  fd->index = heads;
  fd->index_sz = 2;
  struct Case {
    cram_range range;
    int result;
    int64_t offset;  // expected stream position when found
  };
  const Case cases[] = {
      {{0, 350, 400}, 0, 2000},  // inside the second entry
      {{0, 50, 60}, 0, 1000},    // before the first: the first
      {{0, 450, 460}, 0, 2000},  // in the gap after the second: the second
      {{0, 700, 800}, 0, 3000},  // after the last: the last
      {{0, 599, 599}, 0, 3000},  // the last position of the last
      {{0, 200, 210}, 0, 1000},  // in the gap after the first: the first
      {{-1, 1, 10}, -1, 0},      // no entries for reads without coordinates
      {{1, 1, 10}, -1, 0},       // a reference beyond the index
      {{-2, 0, 0}, -1, 0},       // no range
  };
  for (const Case& c : cases) {
    fseeko(fd->fp, 0, SEEK_SET);
    fd->ooc = 1;
    cram_range copy = c.range;
    EXPECT_EQ(c.result, cram_set_option(fd, CRAM_OPT_RANGE, &copy)) << c.range.start;
    EXPECT_EQ(c.range.refid, fd->range.refid);
    EXPECT_EQ(c.range.start, fd->range.start);
    EXPECT_EQ(c.range.end, fd->range.end);
    if (c.result == 0) {
      EXPECT_EQ(c.offset, ftello(fd->fp)) << c.range.start;
      EXPECT_EQ(0, fd->ooc);
      EXPECT_EQ(nullptr, fd->ctr);
    }
  }
  fd->index = nullptr;
  fd->index_sz = 0;
  EXPECT_EQ(0, cram_close(fd));
}

TEST_F(CramFdTest, SlicesArePresizedFromTheAveragesSoFar) {
  cram_fd* fd = cram_dopen(std::tmpfile(), "p.cram", "w");
  ASSERT_TRUE(fd);
  cram_slice* first = cram_new_slice(CRAM_MAPPED_SLICE, 100);
  ASSERT_TRUE(first);
  first->hdr->num_records = 100;
  // No totals yet: the first slice is left as it is.
  cram_presize_slice(fd, first);
  EXPECT_EQ(nullptr, first->cigar);
  EXPECT_EQ(nullptr, first->features);

  first->ncigar = 200;
  first->nfeatures = 50;
  for (int i = 0; i < kCramSliceBaseBlocks; i++) first->ext[i]->byte = 1000 * (i + 1);
  cram_add_slice_totals(fd, first);
  EXPECT_EQ(100, fd->total_records);
  EXPECT_EQ(200, fd->total_cigar_ops);
  EXPECT_EQ(50, fd->total_features);
  EXPECT_EQ(3000, fd->total_block_bytes[CRAM_EXT_QUAL]);
  EXPECT_EQ(0, fd->total_block_bytes[CRAM_EXT_AUX_TAG]);

  // 40 records: 40 / 100 of every total, and a quarter more.
  cram_slice* next = cram_new_slice(CRAM_MAPPED_SLICE, 40);
  ASSERT_TRUE(next);
  next->hdr->num_records = 40;
  cram_presize_slice(fd, next);
  ASSERT_TRUE(next->cigar);
  EXPECT_EQ(100u, next->cigar_alloc);
  ASSERT_TRUE(next->features);
  EXPECT_EQ(25, next->afeatures);
  for (int i = 0; i < kCramSliceBaseBlocks; i++) {
    ASSERT_TRUE(next->ext[i]);
    EXPECT_EQ(static_cast<size_t>(500 * (i + 1)), next->ext[i]->alloc) << i;
  }
  // A slice without records is left alone.
  cram_slice* empty = cram_new_slice(CRAM_MAPPED_SLICE, 0);
  empty->hdr->num_records = 0;
  cram_presize_slice(fd, empty);
  EXPECT_EQ(nullptr, empty->cigar);

  for (int i = 0; i < kCramSliceBaseBlocks; i++) first->ext[i]->byte = 0;
  cram_free_slice(first, 0);
  cram_free_slice(next, 0);
  cram_free_slice(empty, 0);
  EXPECT_EQ(0, cram_close(fd));
}

// Spare record arrays are released with their records when the handle closes.
TEST_F(CramFdTest, CloseReleasesSpareRecordArrays) {
  cram_fd* fd = cram_dopen(std::tmpfile(), "s.cram", "w");
  ASSERT_TRUE(fd);
  ASSERT_EQ(0, cram_set_option(fd, CRAM_OPT_READS_PER_SLICE, 3));
  ASSERT_EQ(0, cram_set_option(fd, CRAM_OPT_SLICES_PER_CONTAINER, 2));
  for (int n = 0; n < 2; n++) {
    cram_bam_list* node = static_cast<cram_bam_list*>(std::calloc(1, sizeof(cram_bam_list)));
    node->bams = static_cast<BamRecord**>(std::calloc(6, sizeof(BamRecord*)));
    node->nbams = 6;
    for (int i = 0; i < 6; i += 2) {
      node->bams[i] = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
      node->bams[i]->data = static_cast<uint8_t*>(std::malloc(64));
    }
    pthread_mutex_lock(&fd->bam_list_lock);
    node->next = fd->bl;
    fd->bl = node;
    pthread_mutex_unlock(&fd->bam_list_lock);
  }
  EXPECT_EQ(0, cram_close(fd));
}

}  // namespace
