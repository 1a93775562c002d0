// The SAM header as CRAM files store it: read from files samtools wrote, written into new files
// that samtools reads back (with the M5 tags added), the layout of the header container and its
// padding, and the conversions to BamHeader and BamRecord.

#include "readdata/cram/cram_samheader_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/sam_header.h"
#include "readdata/cramrefcache.h"
#include "readdata/fastareader.h"
#include "testutil.h"

namespace {

// Both directions are checked against samtools, which is run through the shell: headers it stored
// are read by the library, and headers the library stored are read by samtools. writeHeaderFile is
// the shared writer. It returns the header text after writing, because the write step may add M5
// tags or a read group, so tests compare files with that result and not with their input. The
// layout tests then reopen the file and check its raw bytes or its containers and blocks. The
// BamRecord test at the end needs no file and passes one record through successive calls.
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";

// A tag missing from the line leaves its member at the default: an empty name or m5, or a len of
// 0.
struct SqLine {
  std::string name;
  uint32_t len;
  std::string m5;
};

// Keeps the order of the @SQ lines, so entry i can be compared with target i of a converted
// header. Tags may stand in any order within a line; the leading "@SQ" field matches none of the
// three prefixes and drops out.
std::vector<SqLine> sqLines(const std::string& text) {
  std::vector<SqLine> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "@SQ") != 0) continue;
    SqLine sq{"", 0, ""};
    std::istringstream f(line);
    std::string field;
    while (std::getline(f, field, '\t')) {
      if (field.compare(0, 3, "SN:") == 0) sq.name = field.substr(3);
      if (field.compare(0, 3, "LN:") == 0) sq.len = static_cast<uint32_t>(std::stoul(field.substr(3)));
      if (field.compare(0, 3, "M5:") == 0) sq.m5 = field.substr(3);
    }
    out.push_back(sq);
  }
  return out;
}

// With --no-PG samtools does not add a @PG line for this call, so the result is the text stored in
// the file. A failed run is recorded as a test failure, but whatever was printed is still
// returned.
std::string samtoolsHeader(const std::string& path) {
  testutil::RunResult r = testutil::run("samtools view -H --no-PG '" + path + "'");
  EXPECT_EQ(0, r.status) << r.err;
  return r.out;
}

std::string textOf(sam_header* h) { return std::string(sam_header_text(h), sam_header_length(h)); }

// These deleters let a unique_ptr release blocks and containers even when a failing ASSERT leaves
// the test early.
struct BlockFree {
  void operator()(cram_block* b) const { cram_free_block(b); }
};
struct ContainerFree {
  void operator()(cram_container* c) const { cram_free_container(c); }
};

// Writes a file holding only `text` as its header, in `version` at compression `level`, with
// the M5 pass through `reader` (none: no_ref). Returns the header text as written.
std::string writeHeaderFile(const std::string& path, const char* version, int level,
                            const std::string& text, FastaReader* reader) {
  cram_fd* fd = cram_open(path.c_str(), "w");
  EXPECT_TRUE(fd);
  if (!fd) return "";
  // The options come before the header is written because the version decides its layout and the
  // level decides whether its block is compressed.
  EXPECT_EQ(0, cram_set_option(fd, CRAM_OPT_VERSION, version));
  EXPECT_EQ(0, cram_set_option(fd, CRAM_OPT_COMPRESSION_LEVEL, level));
  sam_header* h = sam_header_parse(text.c_str(), static_cast<int>(text.size()));
  EXPECT_TRUE(h);
  EXPECT_EQ(0, cram_set_header(fd, h));
  if (reader)
    fd->refs->provider = CramRef::forReader(reader);
  else
    fd->no_ref = 1;
  EXPECT_EQ(0, cram_write_sam_header(fd, h));
  // The text is copied while the handle is open: h was handed to fd by cram_set_header and is not
  // freed here, so it should not be touched after cram_close.
  std::string written = textOf(h);
  EXPECT_EQ(0, cram_close(fd));
  return written;
}

TEST(CramHeaderIO, SamtoolsHeadersConvertToBamHeaders) {
  testutil::TempDir tmp;
  for (const char* v : {"2.1", "3.0"}) {
    std::string path = tmp.file(std::string("s") + v + ".cram");
    testutil::RunResult r = testutil::run("samtools view -C -T '" + kRef + "' --output-fmt-option version=" +
                                          v + " '" + kData + "/sample.bam' -o '" + path + "'");
    ASSERT_EQ(0, r.status) << r.err;
    std::string want = samtoolsHeader(path);
    std::vector<SqLine> sq = sqLines(want);
    ASSERT_EQ(3u, sq.size());

    cram_fd* fd = cram_open(path.c_str(), "r");
    ASSERT_TRUE(fd) << v;
    BamHeader* b = cram_header_to_bam(fd->header);
    ASSERT_TRUE(b);
    EXPECT_EQ(want, std::string(b->text)) << v;
    // textLen counts the characters of the text without a terminating zero.
    EXPECT_EQ(static_cast<int32_t>(want.size()), b->textLen);
    ASSERT_EQ(3, b->nTargets);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(sq[i].name, b->targetName[i]);
      EXPECT_EQ(sq[i].len, b->targetLen[i]);
    }
    // bam_header_destroy releases what the header holds; the structure itself is a separate
    // allocation and needs its own free.
    bam_header_destroy(b);
    std::free(b);
    EXPECT_EQ(0, cram_close(fd));
  }

  // A header without references converts to no targets.
  sam_header* h = sam_header_parse("@HD\tVN:1.6\n", 0);
  BamHeader* b = cram_header_to_bam(h);
  ASSERT_TRUE(b);
  EXPECT_EQ(0, b->nTargets);
  // The header was parsed with a length of 0, which makes the parser measure the string itself, so
  // the whole line has to come back.
  EXPECT_STREQ("@HD\tVN:1.6\n", b->text);
  bam_header_destroy(b);
  std::free(b);
  sam_header_free(h);
}

TEST(CramHeaderIO, WrittenHeadersAreReadBackBySamtools) {
  testutil::TempDir tmp;
  const std::string text = samtoolsHeader(kData + "/sample.bam");
  std::map<std::string, std::string> dict;
  // samtools computes these checksums from the FASTA file, independently of the library's own M5
  // pass.
  for (const SqLine& sq : sqLines(testutil::run("samtools dict '" + kRef + "'").out)) dict[sq.name] = sq.m5;
  ASSERT_EQ(3u, dict.size());

  struct Case {
    const char* version;
    int level;
    int major, minor;
  };
  const Case cases[] = {{"2.1", 5, 2, 1}, {"3.0", 5, 3, 0}, {"3.0", 0, 3, 0}};
  FastaReader reader(kRef);
  for (const Case& c : cases) {
    std::string path = tmp.file(std::string("w") + c.version + "_" + std::to_string(c.level) + ".cram");
    std::string written = writeHeaderFile(path, c.version, c.level, text, &reader);
    std::string name = std::string(c.version) + " level " + std::to_string(c.level);

    // The version set after opening is the one the file definition carries.
    std::string bytes = testutil::readFile(path);
    // 26 bytes are the file definition: 4 of magic, the major and minor version bytes and a
    // 20-byte file id. The check also keeps the indexing below within the string.
    ASSERT_GT(bytes.size(), 26u);
    EXPECT_EQ("CRAM", bytes.substr(0, 4));
    EXPECT_EQ(c.major, bytes[4]) << name;
    EXPECT_EQ(c.minor, bytes[5]) << name;

    // samtools sees the same header, now with an M5 on every @SQ line, and no records.
    EXPECT_EQ(written, samtoolsHeader(path)) << name;
    std::vector<SqLine> sq = sqLines(written);
    ASSERT_EQ(3u, sq.size());
    for (const SqLine& s : sq) EXPECT_EQ(dict[s.name], s.m5) << name << " " << s.name;
    // Counting makes samtools read past the header container to the end of the file, so a wrong
    // container length would show here even if the header text is right.
    testutil::RunResult count = testutil::run("samtools view -c '" + path + "'");
    EXPECT_EQ(0, count.status) << count.err;
    EXPECT_EQ("0\n", count.out) << name;

    // And so does the library itself.
    cram_fd* fd = cram_open(path.c_str(), "r");
    ASSERT_TRUE(fd) << name;
    EXPECT_EQ(written, textOf(fd->header));
    EXPECT_EQ(0, cram_close(fd));
  }
  // The reader is local to this test, so what CramRef::forReader set up for it is removed before
  // it goes out of scope.
  CramRef::remove(&reader);
}

// A CRAM 1.0 header is a plain length-prefixed text and must name a read group UNKNOWN.
TEST(CramHeaderIO, Cram1HeaderGainsTheUnknownReadGroupOnce) {
  testutil::TempDir tmp;
  struct Case {
    std::string text;
    bool gains;
  };
  const Case cases[] = {
      {"@HD\tVN:1.4\n@SQ\tSN:c1\tLN:100\n@RG\tID:a\tSM:s\n", true},
      {"@HD\tVN:1.4\n@RG\tID:UNKNOWN\tSM:UNKNOWN\n", false},
  };
  for (const Case& c : cases) {
    std::string path = tmp.file("v1.cram");
    std::string written = writeHeaderFile(path, "1.0", 5, c.text, nullptr);
    size_t rg = written.find("@RG\tID:UNKNOWN\tSM:UNKNOWN\n");
    EXPECT_NE(std::string::npos, rg);
    // "ID:UNKNOWN" of the line just found begins at rg + 4, so a search from rg + 5 can only hit a
    // second one.
    EXPECT_EQ(std::string::npos, written.find("ID:UNKNOWN", rg + 5));
    EXPECT_EQ(c.gains, written.size() > c.text.size());
    EXPECT_EQ(std::string::npos, written.find("M5:"));  // no_ref: no checksums
    std::string bytes = testutil::readFile(path);
    // The text starts at byte 30, after the 26-byte definition and its 4-byte length.
    ASSERT_GE(bytes.size(), 30 + written.size());
    EXPECT_EQ(1, bytes[4]);
    EXPECT_EQ(0, bytes[5]);
    // Little-endian: a length of 300 is stored as 2C 01 00 00, giving 44 + 256. The casts to
    // unsigned char stop bytes above 127 from being sign-extended, and the top byte is widened to
    // uint32_t so that shifting by 24 cannot reach the sign bit of an int.
    uint32_t len = static_cast<unsigned char>(bytes[26]) | static_cast<unsigned char>(bytes[27]) << 8 |
                   static_cast<unsigned char>(bytes[28]) << 16 |
                   static_cast<uint32_t>(static_cast<unsigned char>(bytes[29])) << 24;
    EXPECT_EQ(written.size(), len);
    EXPECT_EQ(written, bytes.substr(30, len));

    cram_fd* fd = cram_open(path.c_str(), "r");
    ASSERT_TRUE(fd);
    EXPECT_EQ(written, textOf(fd->header));
    EXPECT_EQ(0, cram_close(fd));
  }
}

// The header container leaves room for the header to grow: 10000 zero bytes inside the 2.1
// block, a zero-filled second block of half the first's stored size (at most 10000) in 3.0.
TEST(CramHeaderIO, HeaderContainerCarriesItsPadding) {
  testutil::TempDir tmp;
  // The sizes select the padding rule in 3.0. The small text ends at 281 bytes, so half its stored
  // block is far below 10000; the large one, stored raw, exceeds 30000 and hits the cap.
  // Compressed, the same repetitive text shrinks so much that the half applies again.
  std::string small = "@HD\tVN:1.6\n";
  while (small.size() < 280) small += "@CO\tsome words\n";
  std::string large = "@HD\tVN:1.6\n";
  while (large.size() < 30000) large += "@CO\ta comment line that makes the header large\n";
  struct Case {
    const char* name;
    const char* version;
    int level;
    const std::string* text;
  };
  const Case cases[] = {
      {"2.1 small", "2.1", 5, &small},
      {"2.1 large", "2.1", 0, &large},
      {"3.0 small raw", "3.0", 0, &small},
      {"3.0 large raw", "3.0", 0, &large},
      {"3.0 large gzip", "3.0", 5, &large},
  };
  for (const Case& c : cases) {
    std::string path = tmp.file("p.cram");
    std::string written = writeHeaderFile(path, c.version, c.level, *c.text, nullptr);
    cram_fd* fd = cram_open(path.c_str(), "r");
    ASSERT_TRUE(fd) << c.name;
    // cram_open has already read past the header, so the stream goes back to the end of the file
    // definition to read the container by hand.
    ASSERT_EQ(0, fseeko(fd->fp, 26, SEEK_SET));
    std::unique_ptr<cram_container, ContainerFree> ctr(cram_read_container(fd));
    ASSERT_TRUE(ctr) << c.name;
    std::unique_ptr<cram_block, BlockFree> first(cram_read_block(fd));
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(CRAM_FILE_HEADER, first->content_type);
    EXPECT_EQ(0, first->content_id);
    // The stored size and the method are looked at before cram_uncompress_block, as afterwards the
    // block may no longer describe its form on disk.
    const int64_t s = cram_block_size(first.get(), fd->version);
    // Only 3.0 compresses the header block; a 2.1 header stays raw even at level 5.
    EXPECT_EQ(c.level > 0 && fd->version >= CRAM_VERSION_3_0 ? CRAM_GZIP : CRAM_RAW, first->method)
        << c.name;
    ASSERT_EQ(0, cram_uncompress_block(first.get()));
    // The block's data opens with the 32-bit text length, hence the 4.
    const size_t textEnd = 4 + written.size();
    ASSERT_GE(static_cast<size_t>(first->uncomp_size), textEnd);
    EXPECT_EQ(written, std::string(reinterpret_cast<char*>(first->data) + 4, written.size()));

    if (fd->version < CRAM_VERSION_3_0) {
      EXPECT_EQ(1, ctr->num_blocks);
      ASSERT_EQ(1, ctr->num_landmarks);
      EXPECT_EQ(0, ctr->landmark[0]);
      // For the small text of 281 bytes this is 4 + 281 + 10000 = 10285.
      ASSERT_EQ(textEnd + 10000, static_cast<size_t>(first->uncomp_size)) << c.name;
      EXPECT_EQ(std::string(10000, '\0'),
                std::string(reinterpret_cast<char*>(first->data) + textEnd, 10000));
      EXPECT_EQ(s, ctr->length);
    } else {
      EXPECT_EQ(static_cast<size_t>(first->uncomp_size), textEnd);
      EXPECT_EQ(2, ctr->num_blocks);
      ASSERT_EQ(2, ctr->num_landmarks);
      EXPECT_EQ(0, ctr->landmark[0]);
      // Landmarks count from the start of the first block, so the second one equals the first
      // block's stored size.
      EXPECT_EQ(s, ctr->landmark[1]);
      std::unique_ptr<cram_block, BlockFree> pad(cram_read_block(fd));
      ASSERT_TRUE(pad);
      // The half is rounded down: a stored size of 301 gives 150 bytes of padding.
      const int64_t p = std::min<int64_t>(s / 2, 10000);
      EXPECT_EQ(p, pad->uncomp_size) << c.name << " stored " << s;
      EXPECT_EQ(CRAM_RAW, pad->method);
      EXPECT_EQ(CRAM_FILE_HEADER, pad->content_type);
      EXPECT_EQ(std::string(p, '\0'), std::string(reinterpret_cast<char*>(pad->data), p));
      EXPECT_EQ(s + cram_block_size(pad.get(), fd->version), ctr->length);
    }
    EXPECT_EQ(0, cram_close(fd));
  }
}

TEST(CramHeaderIO, FailedWritesAreReported) {
  // Nothing can be stored on /dev/full: the final flush fails.
  cram_fd* fd = cram_open("/dev/full", "w");
  ASSERT_TRUE(fd);
  sam_header* h = sam_header_parse("@HD\tVN:1.6\n", 0);
  ASSERT_EQ(0, cram_set_header(fd, h));
  EXPECT_EQ(-1, cram_write_sam_header(fd, h));
  // The result is left unchecked, since closing a writer writes to the full device again.
  cram_close(fd);
}

TEST(CramBamRecord, DecodedFieldsBecomeABamRecord) {
  // The first call creates the record from a null pointer. Later calls reuse it and its buffer, so
  // the order of the cases matters for the capacities checked, and one free at the end is enough.
  BamRecord* b = nullptr;
  // A CIGAR operation packs its length above the low 4 bits that hold the code: 3M is 3 * 16 + 0 =
  // 0x30.
  const uint32_t cigar[] = {3u << 4 | BAM_CMATCH};
  ASSERT_EQ(0, cram_construct_bam_record(&b, 0, "r1", 2, 0x63, 1, 1, 3, 60, 1, cigar, 1, 101,
                                         103, 3, "ACG", nullptr));
  ASSERT_TRUE(b);
  EXPECT_EQ(1, b->tid);
  // Positions are passed 1-based and stored 0-based: 1 becomes 0 here, and the mate's 101 becomes
  // 100.
  EXPECT_EQ(0, b->pos);
  EXPECT_EQ(4681, b->bin);
  EXPECT_EQ(60, b->qual);
  EXPECT_EQ(0x63, b->flag);
  // The stored name length includes the terminating zero.
  EXPECT_EQ(3, b->qnameLen);
  EXPECT_STREQ("r1", bam_qname(b));
  ASSERT_EQ(1, b->nCigar);
  uint32_t op;  // the CIGAR follows the name unaligned
  std::memcpy(&op, bam_cigar(b), 4);
  EXPECT_EQ(cigar[0], op);
  EXPECT_EQ(1, b->mtid);
  EXPECT_EQ(100, b->mpos);
  EXPECT_EQ(103, b->isize);
  EXPECT_EQ(3, b->seqLen);
  // Two bases share a byte, the first in the high half: A = 1 and C = 2 give 0x12, while G = 4
  // stands alone as 0x40.
  EXPECT_EQ(0x12, bam_seq(b)[0]);
  EXPECT_EQ(0x40, bam_seq(b)[1]);
  // Null qualities are stored as 0xFF for each base, the BAM mark for absent qualities.
  for (int i = 0; i < 3; i++) EXPECT_EQ(0xFF, bam_quals(b)[i]);
  // Name, CIGAR, packed sequence and qualities make 12 bytes, and the capacity is rounded up to
  // 16.
  EXPECT_EQ(3 + 4 + 2 + 3, b->dataLen);
  EXPECT_EQ(16, b->dataCap);

  // Every letter of the BAM alphabet in either case; anything else is N. The aux bytes are
  // counted and left for the caller, and the buffer grows to a power of two.
  const char* seq = "=ACMGRSVTWYHKDBNacmgrsvtwyhkdbnX*";
  std::string quals(33, 'I');
  ASSERT_EQ(0, cram_construct_bam_record(&b, 7, "read", 4, 0, -1, 0, 0, 0, 0, nullptr, -1, 0, 0,
                                         33, seq, quals.c_str()));
  // A code is the letter's index in "=ACMGRSVTWYHKDBN". The lower-case run starts again at 1
  // because '=' has no lower case, and the final X and * fall back to 15, the code of N.
  const int codes[33] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1,
                         2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15, 15};
  for (int i = 0; i < 33; i++) EXPECT_EQ(codes[i], bam_seq_code(bam_seq(b), i)) << i;
  EXPECT_EQ(quals, std::string(reinterpret_cast<char*>(bam_quals(b)), 33));
  EXPECT_EQ(7, b->auxLen);
  // 33 bases pack into 17 bytes, and the 7 aux bytes bring the total to 62, which fits a buffer of
  // 64.
  EXPECT_EQ(5 + 17 + 33 + 7, b->dataLen);
  EXPECT_EQ(64, b->dataCap);
  // Position 0 means no position and becomes -1, for the record and its mate alike.
  EXPECT_EQ(-1, b->pos);
  EXPECT_EQ(-1, b->mpos);

  struct Bin {
    int start, end;
    int bin;
  };
  // Start and end are 1-based and inclusive. 1-16384 fills the first 16384-base window, bin 4681;
  // 16384-16385 straddles two windows and moves up to the 131072-base level, which starts at bin
  // 585; 16385-16400 lies in the second small window, 4682.
  const Bin bins[] = {{1, 16384, 4681}, {16384, 16385, 585}, {16385, 16400, 4682}};
  for (const Bin& c : bins) {
    ASSERT_EQ(0, cram_construct_bam_record(&b, 0, "r", 1, 0, 0, c.start, c.end, 0, 0, nullptr,
                                           -1, 0, 0, 0, "", nullptr));
    EXPECT_EQ(c.bin, b->bin) << c.start << "-" << c.end;
  }

  // Fields a BAM record cannot hold are refused.
  std::string longName(255, 'n');
  // The name length is an 8-bit field that counts the terminating zero, so 255 characters would
  // need 256.
  EXPECT_EQ(-1, cram_construct_bam_record(&b, 0, longName.c_str(), 255, 0, 0, 1, 1, 0, 0, nullptr,
                                          -1, 0, 0, 0, "", nullptr));
  // The operation count is a 16-bit field, at most 65535. The array passed holds a single
  // operation, so the refusal must come before any copying.
  EXPECT_EQ(-1, cram_construct_bam_record(&b, 0, "r", 1, 0, 0, 1, 1, 0, 65536, cigar, -1, 0, 0,
                                          0, "", nullptr));
  bam_record_free(b);
}

}  // namespace
