// The .crai index: loading samtools' indexes, building our own, finding the slice of a
// position, refusing corrupt files, and the read layer's choice between .crai and .bai.

#include "readdata/cram/cram_index.h"

#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cramlib.h"
#include "readdata/cramindex.h"
#include "readdata/cramrefcache.h"
#include "readdata/fastareader.h"
#include "testutil.h"

namespace {

const std::string kData = KORV_TEST_DATA;

using Line = std::array<int64_t, 6>;  // refid, start, span, container, landmark, size

std::vector<Line> parseLines(const std::string& text) {
  std::vector<Line> out;
  std::istringstream in(text);
  std::string s;
  while (std::getline(in, s)) {
    std::istringstream f(s);
    Line l;
    if (f >> l[0] >> l[1] >> l[2] >> l[3] >> l[4] >> l[5]) out.push_back(l);
  }
  return out;
}

// The loaded entries in file order: a pre-order walk of every reference's tree.
std::vector<Line> flatten(const cram_index* idx, int n) {
  std::vector<Line> out;
  // Heads are walked in reference order, which is file order for a sorted CRAM.
  std::vector<const cram_index*> stack;
  for (int h = 0; h < n; h++) {
    stack.assign(1, &idx[h]);
    bool head = true;
    while (!stack.empty()) {
      const cram_index* e = stack.back();
      stack.pop_back();
      if (!head) out.push_back({e->refid, e->start, e->end - e->start + 1, e->offset, e->slice, e->len});
      head = false;
      for (int i = e->nslice - 1; i >= 0; i--) stack.push_back(&e->e[i]);
    }
  }
  return out;
}

void writeGz(const std::string& path, const std::string& text) {
  gzFile g = gzopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, g);
  if (!text.empty()) gzwrite(g, text.data(), static_cast<unsigned>(text.size()));
  gzclose(g);
}

struct Loaded {
  cram_index* idx = nullptr;
  int32_t n = 0;
  int rc = 0;
  ~Loaded() { cram_index_free(idx, n); }
};

// samtools' CRAM files of the sample BAM: single-reference slices, and small slices that
// samtools fills with several references.
class CraiFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    const char* opts[] = {"cram,version=3.0", "cram,version=2.1",
                          "cram,version=3.0,seqs_per_slice=300,slices_per_container=2,multi_seq_per_slice=1"};
    for (int i = 0; i < 3; i++) {
      std::string path = dir_->file("x" + std::to_string(i) + ".cram");
      testutil::RunResult r = testutil::run("samtools view -T '" + kData + "/ref.fa' -O " + opts[i] + " '" +
                                            kData + "/sample.bam' -o '" + path + "' && samtools index '" +
                                            path + "'");
      ASSERT_EQ(0, r.status) << r.err;
      paths_.push_back(path);
      texts_.push_back(testutil::run("gzip -dc '" + path + ".crai'").out);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    paths_.clear();
    texts_.clear();
  }
  static testutil::TempDir* dir_;
  static std::vector<std::string> paths_, texts_;
  testutil::TempDir tmp_;
};
testutil::TempDir* CraiFiles::dir_ = nullptr;
std::vector<std::string> CraiFiles::paths_, CraiFiles::texts_;

TEST_F(CraiFiles, LoadedEntriesEqualTheDecompressedText) {
  for (size_t i = 0; i < paths_.size(); i++) {
    Loaded l;
    l.rc = cram_index_load(&l.idx, &l.n, paths_[i].c_str());
    ASSERT_EQ(0, l.rc);
    std::vector<Line> want = parseLines(texts_[i]);
    ASSERT_GT(want.size(), 3u);
    // samtools writes the unmapped slices last; our heads put reference -1 first.
    std::vector<Line> sorted = want;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Line& a, const Line& b) { return a[0] < b[0]; });
    EXPECT_EQ(sorted, flatten(l.idx, l.n)) << paths_[i];
    // Loading again into a filled array is a no-op.
    cram_index* before = l.idx;
    EXPECT_EQ(0, cram_index_load(&l.idx, &l.n, "/nonexistent"));
    EXPECT_EQ(before, l.idx);
  }
}

TEST_F(CraiFiles, RandomPositionsFindTheSlicesCoveringThem) {
  std::mt19937 rng(7);
  for (size_t i = 0; i < paths_.size(); i++) {
    Loaded l;
    ASSERT_EQ(0, cram_index_load(&l.idx, &l.n, paths_[i].c_str()));
    std::vector<Line> lines = parseLines(texts_[i]);
    for (int k = 0; k < 2000; k++) {
      int ref = static_cast<int>(rng() % 3);
      int pos = static_cast<int>(rng() % 60000) + 1;
      bool covered = false;
      for (const Line& x : lines)
        if (x[0] == ref && x[1] <= pos && pos <= x[1] + x[2] - 1) covered = true;
      cram_index* e = cram_index_query(l.idx, l.n, ref, pos, nullptr);
      ASSERT_NE(nullptr, e);
      EXPECT_EQ(ref, e->refid);
      if (covered) {
        EXPECT_TRUE(e->start <= pos && pos <= e->end) << ref << ":" << pos;
      }
    }
    cram_index* u = cram_index_query(l.idx, l.n, -1, 1, nullptr);
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(-1, u->refid);
    EXPECT_EQ(nullptr, cram_index_query(l.idx, l.n, 3, 1, nullptr));
    EXPECT_EQ(nullptr, cram_index_query(l.idx, l.n, -2, 1, nullptr));
  }
}

TEST_F(CraiFiles, BuiltIndexEqualsSamtoolsOwn) {
  FastaReader reader(kData + "/ref.fa");
  for (size_t i = 0; i < paths_.size(); i++) {
    cram_fd* fd = cram_open(paths_[i].c_str(), "r");
    ASSERT_NE(nullptr, fd);
    fd->refs->provider = CramRef::forReader(&reader);
    std::string copy = tmp_.file("ours" + std::to_string(i));
    EXPECT_EQ(0, cram_index_build(fd, copy.c_str()));
    cram_close(fd);
    std::string ours = testutil::run("gzip -dc '" + copy + ".crai'").out;
    EXPECT_EQ(texts_[i], ours) << paths_[i];
    // BGZF, as samtools and bgzip write it.
    EXPECT_EQ(0, testutil::run("bgzip -t '" + copy + ".crai'").status);
  }
  CramRef::remove(&reader);
  std::string longPath(4091, 'a');
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, cram_index_build(nullptr, longPath.c_str()));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("path too long"));
}

TEST(CraiParse, HandWrittenIndexes) {
  testutil::TempDir tmp;
  std::string base = tmp.file("h.cram");
  // Three top-level slices of reference 0 (the second holds a nested one), one of reference -1,
  // and blank separators of several kinds (a carriage return ending a line among them).
  writeGz(base + ".crai",
          "0\t100\t50\t1234\t0\t5000\n"
          "0 200 100 2000 10 20\r\n"
          " 0\t220\t10\t2000\t30  40\t\n"
          "0\t400\t100\t3000\t0\t50\n"
          "-1\t0\t1\t9000\t0\t60");
  Loaded l;
  ASSERT_EQ(0, cram_index_load(&l.idx, &l.n, base.c_str()));
  ASSERT_EQ(2, l.n);
  const cram_index& first = l.idx[1].e[0];
  EXPECT_EQ(0, first.refid);
  EXPECT_EQ(100, first.start);
  EXPECT_EQ(149, first.end);
  EXPECT_EQ(1234, first.offset);
  EXPECT_EQ(0, first.slice);
  EXPECT_EQ(5000, first.len);
  ASSERT_EQ(3, l.idx[1].nslice);
  EXPECT_EQ(1, l.idx[1].e[1].nslice);  // [220, 229] inside [200, 299]

  struct Case { int refid, pos, start; };
  const Case cases[] = {
      {0, 210, 200},  // inside the second entry
      {0, 50, 100},   // before the first
      {0, 350, 200},  // in the gap after the second
      {0, 900, 400},  // after the last
      {-1, 1, 0},     // unmapped slices live under head 0
  };
  for (const Case& c : cases) {
    cram_index* e = cram_index_query(l.idx, l.n, c.refid, c.pos, nullptr);
    ASSERT_NE(nullptr, e) << c.pos;
    EXPECT_EQ(c.start, e->start) << c.pos;
  }
  cram_index* outer = cram_index_query(l.idx, l.n, 0, 225, nullptr);
  cram_index* inner = cram_index_query(l.idx, l.n, 0, 225, outer);
  ASSERT_NE(nullptr, inner);
  EXPECT_EQ(220, inner->start);
  EXPECT_EQ(nullptr, cram_index_query(l.idx, l.n, 0, 225, inner));

  // Every line must be six numbers as the format stores them: anything else fails the load,
  // naming the line, as samtools refuses such an index (it reads a damaged index no further).
  const struct {
    const char* text;
    const char* cause;
  } refused[] = {
      {"0\t1\t10\t0\t0\t1\n0\t1\t10\t0\t0\n", "line 2 has 5 fields, where an index line has 6 numbers"},
      {"0\t1\t10\t0\t0\t1\t7\n", "line 1 has more than 6 fields, where an index line has 6 numbers"},
      {"0\t1\t10\t0\t0\t1\n\n0\t1\t10\t0\t0\t1\n", "line 2 is blank, where an index line has 6 numbers"},
      {"0\t1\t10\tabc\t0\t1\n", "line 1: its container offset 'abc' is not a number"},
      {"0\t1\t10\t0x10\t0\t1\n", "line 1: its container offset '0x10' is not a number"},
      {"+1\t1\t10\t0\t0\t1\n", "line 1: its reference id '+1' is not a number"},
      {"# made by hand\n", "line 1 has 4 fields, where an index line has 6 numbers"},
      {"-2\t1\t10\t0\t0\t1\n", "line 1: its reference id -2 is out of range"},
      {"0\t1\t-5\t0\t0\t1\n", "line 1: its alignment span -5 is out of range"},
      {"0\t2147483648\t1\t0\t0\t1\n", "line 1: its alignment start 2147483648 is out of range"},
      {"0\t1\t10\t0\t0\t99999999999999999999\n", "line 1: its slice size '99999999999999999999' is not a number"},
      {"0\t1\t10\t0\t0\t1-2\n", "line 1: its slice size '1-2' is not a number"},
      {"0\t1\t10\t-\t0\t1\n", "line 1: its container offset '-' is not a number"},
      {"0\t1\t10\t0\t0\t2147483648\n", "line 1: its slice size 2147483648 is out of range"},
      {"-1\t1\t10\t0\t2147483648\t1\n", "line 1: its slice offset 2147483648 is out of range"},
      {"2147483648\t1\t10\t0\t0\t1\n", "line 1: its reference id 2147483648 is out of range"},
      {"0\t1\t12345678x\t0\t0\t1\n", "line 1: its alignment span '12345678x' is not a number"},
      {"-1-\t1\t10\t0\t0\t1\n", "line 1: its reference id '-1-' is not a number"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    writeGz(tmp.file("r.cram.crai"), r.text);
    Loaded l;
    std::string why;
    std::vector<cram_index_line> lines;
    EXPECT_EQ(-1, cram_index_load(&l.idx, &l.n, tmp.file("r.cram").c_str(), &why, &lines));
    EXPECT_EQ(why, r.cause);
  }

  // A reference whose lines come back later keeps its earlier entries, so that the checks
  // of the file can see every slice listed; plain text loads too.
  std::ofstream(tmp.file("p.cram.crai")) << "0 1 10 0 0 1\n1 1 10 5 0 1\n0 50 10 9 0 1\n";
  Loaded p;
  ASSERT_EQ(0, cram_index_load(&p.idx, &p.n, tmp.file("p.cram").c_str()));
  ASSERT_EQ(3, p.n);
  ASSERT_EQ(2, p.idx[1].nslice);
  EXPECT_EQ(1, p.idx[1].e[0].start);
  EXPECT_EQ(50, p.idx[1].e[1].start);

  // Nested entries under the first, a middle and the last entry of a list, and under one
  // entry of a reference that comes back, are found and released (a leak shows under a
  // leak checker) while the flat entries between them are not looked at.
  std::ofstream(tmp.file("t.cram.crai")) << "0 1 100 0 0 1\n0 5 10 1 0 1\n0 6 2 2 0 1\n0 200 10 3 0 1\n"
                                            "0 300 50 4 0 1\n0 310 5 5 0 1\n0 400 10 6 0 1\n1 1 10 7 0 1\n"
                                            "0 500 90 8 0 1\n0 510 9 9 0 1\n";
  Loaded t;
  std::vector<cram_index_line> tLines;
  ASSERT_EQ(0, cram_index_load(&t.idx, &t.n, tmp.file("t.cram").c_str(), nullptr, &tLines));
  ASSERT_EQ(5, t.idx[1].nslice);
  EXPECT_EQ(3, t.idx[1].len);
  EXPECT_EQ(1, t.idx[1].e[0].e[0].nslice);
  EXPECT_EQ(1, t.idx[1].e[2].nslice);
  EXPECT_EQ(1, t.idx[1].e[4].nslice);
  EXPECT_EQ(0, t.idx[2].len);

  // The trees built later from the lines alone are the ones the load builds, nesting, a
  // reference that comes back and freeing included.
  for (Loaded* loaded : {&p, &t}) {
    std::vector<cram_index_line> lines;
    const std::string name = loaded == &p ? "p.cram" : "t.cram";
    ASSERT_EQ(0, cram_index_load(nullptr, nullptr, tmp.file(name).c_str(), nullptr, &lines));
    if (loaded == &t) {
      EXPECT_EQ(lines.size(), tLines.size());
    }
    Loaded built;
    ASSERT_EQ(0, cram_index_from_lines(lines, &built.idx, &built.n));
    ASSERT_EQ(built.n, loaded->n);
    EXPECT_EQ(0, CramLib::compareIndexes(built.idx, loaded->idx, built.n, stderr)) << name;
    for (int i = 0; i < built.n; i++) EXPECT_EQ(built.idx[i].len, loaded->idx[i].len) << name << " head " << i;
  }
}

// Every spelling of a number that the strict parser takes loads as it reads it, the common
// plain digits and the rarer forms (leading zeros, "-0", "-01", offsets of 19 digits) alike.
TEST(CraiParse, NumbersLoadAsTheStrictParserReadsThem) {
  testutil::TempDir tmp;
  const struct {
    const char* line;
    cram_index_line entry;  // refid, start, end, slice, len, offset
  } cases[] = {
      {"0\t1\t10\t0\t0\t1", {0, 1, 10, 0, 1, 0}},
      {"-1\t0\t1\t9000\t0\t60", {-1, 0, 0, 0, 60, 9000}},
      {"-01\t0\t1\t9000\t0\t60", {-1, 0, 0, 0, 60, 9000}},
      {"-0\t007\t010\t0\t0\t1", {0, 7, 16, 0, 1, 0}},
      {"0\t1\t1\t999999999999999999\t2\t3", {0, 1, 1, 2, 3, 999999999999999999}},
      {"0\t1\t1\t1000000000000000000\t2\t3", {0, 1, 1, 2, 3, 1000000000000000000}},
      {"0\t1\t1\t9223372036854775807\t2\t3", {0, 1, 1, 2, 3, INT64_MAX}},
      {"5\t2147483647\t1\t0\t2147483647\t2147483647", {5, INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0}},
      {"0\t2147483000\t648\t0\t0\t1", {0, 2147483000, INT_MAX, 0, 1, 0}},
      {"0\t0000000000000000000001\t1\t0\t0\t1", {0, 1, 1, 0, 1, 0}},
      // Numbers are read 8 characters at a time: runs of digits ending on either side of each 8.
      {"0\t12345678\t1\t87654321\t1234567\t123456789", {0, 12345678, 12345678, 1234567, 123456789, 87654321}},
      {"0\t1\t1\t1234567890123456\t2\t3", {0, 1, 1, 2, 3, 1234567890123456}},
      {"0\t1\t1\t12345678901234567\t2\t3", {0, 1, 1, 2, 3, 12345678901234567}},
      {"0\t1\t1\t123456789012345678\t2\t3", {0, 1, 1, 2, 3, 123456789012345678}},
      {"0\t1\t1\t100000000\t2\t3", {0, 1, 1, 2, 3, 100000000}},
      {"-00000001\t0\t1\t00000000\t0\t60", {-1, 0, 0, 0, 60, 0}},
      {"0\t1\t10\t0\t0\t2147483647 \t\r", {0, 1, 10, 0, INT_MAX, 0}},
      {"  3 \t 9 \t 90123456 \t 7 \t 0 \t 9", {3, 9, 90123464, 0, 9, 7}},
      {"0\t0\t0\t0\t0\t0", {0, 0, -1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    writeGz(tmp.file("n.cram.crai"), std::string(c.line) + "\n");
    Loaded l;
    std::string why;
    std::vector<cram_index_line> lines;
    ASSERT_EQ(0, cram_index_load(&l.idx, &l.n, tmp.file("n.cram").c_str(), &why, &lines)) << why;
    ASSERT_EQ(lines.size(), 1u);
    const cram_index_line& e = lines[0];
    EXPECT_EQ(e.refid, c.entry.refid);
    EXPECT_EQ(e.start, c.entry.start);
    EXPECT_EQ(e.end, c.entry.end);
    EXPECT_EQ(e.slice, c.entry.slice);
    EXPECT_EQ(e.len, c.entry.len);
    EXPECT_EQ(e.offset, c.entry.offset);
  }
}

// One gzip member of `text`: FLG's optional fields as asked (a two-byte BGZF-like extra field,
// a name, a comment, a header CRC, right or wrong), then the raw DEFLATE data, CRC-32 and size.
std::string gzipMember(const std::string& text, unsigned char flags = 0, bool badHeaderCrc = false) {
  std::string out = {'\x1f', '\x8b', '\x08', static_cast<char>(flags), 0, 0, 0, 0, 0, '\x03'};
  if (flags & 0x04) out += std::string("\x06\x00" "BC\x02\x00\x00\x00", 8);
  if (flags & 0x08) out += std::string("name.crai", 10);
  if (flags & 0x10) out += std::string("made by hand", 13);
  if (flags & 0x02) {
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
    if (badHeaderCrc) crc ^= 1;
    out += static_cast<char>(crc & 0xff);
    out += static_cast<char>((crc >> 8) & 0xff);
  }
  z_stream z{};
  EXPECT_EQ(Z_OK, deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
  std::string raw(deflateBound(&z, static_cast<uLong>(text.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(&raw[0]);
  z.avail_out = static_cast<uInt>(raw.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
  raw.resize(z.total_out);
  deflateEnd(&z);
  out += raw;
  const uint32_t trailer[2] = {
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()))),
      static_cast<uint32_t>(text.size())};
  for (uint32_t v : trailer)
    for (int i = 0; i < 4; i++) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// The text of an index is what zlib's gzread makes of the file: plain text as it is, any number
// of gzip members one after another (BGZF among them, a line running across members), whatever
// follows the last member ignored unless it begins as a member does; and damage refused with
// zlib's own words, after the lines read before it.
TEST(CraiParse, TextIsReadAsZlibReadsIt) {
  testutil::TempDir tmp;
  const std::string base = tmp.file("z.cram"), path = base + ".crai";
  const std::string text = "0\t1\t10\t100\t0\t50\n1\t5\t20\t200\t0\t60\n";
  const std::string member = gzipMember(text);
  auto flip = [](std::string s, size_t at) { return s.replace(at, 1, 1, static_cast<char>(s[at] ^ 0x40)); };
  std::string many;  // 7000 lines, more than one read of the inflated text
  for (int i = 0; i < 7000; i++) many += "0\t" + std::to_string(i + 1) + "\t1\t" + std::to_string(1000 + i) + "\t0\t9\n";
  // Members cut at odd places, lines running across them and across reads of inflated text.
  std::string cut;
  for (size_t at = 0, step = 1; at < many.size(); at += step, step = step * 7 % 65521 + 1)
    cut += gzipMember(many.substr(at, step), static_cast<unsigned char>(0x04 << (at % 3)));  // extra, name, comment
  auto unread = [&](const std::string& cause) { return "its compressed text cannot be read (" + path + ": " + cause + ")"; };
  const struct {
    const char* what;
    std::string bytes;
    std::string loads;  // the text whose lines load, when `why` is empty
    std::string why;
  } cases[] = {
      {"plain text without a last newline", text.substr(0, text.size() - 1), text, ""},
      {"an empty file", "", "", ""},
      {"a lone gzip magic byte", "\x1f", "", "line 1 has 1 field, where an index line has 6 numbers"},
      {"one member", member, text, ""},
      {"BGZF-like members, a line across two, an empty one last",
       gzipMember(text.substr(0, 20), 0x04) + gzipMember(text.substr(20), 0x04) + gzipMember("", 0x04), text, ""},
      {"many members of many sizes", cut + gzipMember(""), many, ""},
      {"one member of many lines without a last newline", gzipMember(many.substr(0, many.size() - 1)), many, ""},
      {"name, comment and a right header CRC", gzipMember(text, 0x1a), text, ""},
      {"plain text after the member", member + "3\t1\t1\t1\t1\t1\n", text, ""},
      {"one byte of magic after the member", member + "\x1f", text, ""},
      {"zeros after the member", member + std::string(100, '\0'), text, ""},
      {"a member's magic alone after the member", member + "\x1f\x8b", "", unread("unexpected end of file")},
      {"a member cut short", member + member.substr(0, member.size() / 2), "", unread("unexpected end of file")},
      {"a wrong CRC-32", flip(member, member.size() - 6), "", unread("incorrect data check")},
      {"a wrong size", flip(member, member.size() - 2), "", unread("incorrect length check")},
      {"a wrong header CRC", gzipMember(text, 0x02, true), "", unread("header crc mismatch")},
      {"a reserved flag", gzipMember(text, 0x20), "", unread("unknown header flags set")},
      {"another method", flip(member, 2), "", unread("unknown compression method")},
      {"a NUL inside a line", gzipMember(std::string("0\t1\t10\t0\t0\t1\0\n", 14)), "",
       std::string("line 1: its slice size '1\0' is not a number", 43)},
      {"a bad line, then a damaged member", gzipMember("0\t1\n") + flip(member, member.size() - 6), "",
       unread("incorrect data check")},
      {"a bad line, inflated text beyond one read, then a damaged member",
       gzipMember("0\t1\n" + many) + flip(member, member.size() - 6), "",
       "line 1 has 2 fields, where an index line has 6 numbers"},
      {"a bad line beyond the first read, then a damaged member",
       gzipMember(many + many + "0\t1\n") + flip(member, member.size() - 6), "", unread("incorrect data check")},
      {"a bad line beyond the first read", gzipMember(many + many + "0\t1\n" + many), "",
       "line 14001 has 2 fields, where an index line has 6 numbers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    Loaded l;
    std::string why;
    std::vector<cram_index_line> lines;
    l.rc = cram_index_load(&l.idx, &l.n, base.c_str(), &why, &lines);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(l.rc, c.why.empty() ? 0 : -1);
    if (!c.why.empty()) continue;
    std::vector<Line> loaded;
    for (const cram_index_line& e : lines) loaded.push_back({e.refid, e.start, e.end - e.start + 1, e.offset, e.slice, e.len});
    EXPECT_EQ(loaded, parseLines(c.loads));
  }
}

TEST(CraiParse, CorruptIndexesFailCleanly) {
  testutil::TempDir tmp;
  std::string good;
  for (int i = 0; i < 5000; i++)
    good += "0\t" + std::to_string(i * 100 + 1) + "\t100\t" + std::to_string(i * 1000) + "\t0\t900\n";
  std::string gz = tmp.file("g.crai");
  writeGz(gz, good);
  std::string gzBytes = testutil::readFile(gz);

  struct Case { const char* name; std::string bytes; bool gzipped; };
  const Case cases[] = {
      {"negative reference", "-5\t1\t1\t0\t0\t1\n", true},
      {"huge reference", "2000000000\t1\t1\t0\t0\t1\n", true},
      {"span past the int range", "0\t2147483000\t2000\t0\t0\t1\n", true},
      {"truncated gzip", gzBytes.substr(0, gzBytes.size() / 2), false},
      {"bad gzip trailer", gzBytes.substr(0, gzBytes.size() - 4) + "\xff\xff\xff\xff", false},
  };
  for (const Case& c : cases) {
    std::string base = tmp.file(std::string("c") + c.name);
    if (c.gzipped) writeGz(base + ".crai", c.bytes);
    else std::ofstream(base + ".crai", std::ios::binary) << c.bytes;
    Loaded l;
    testing::internal::CaptureStderr();
    l.rc = cram_index_load(&l.idx, &l.n, base.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, l.rc) << c.name;
    EXPECT_FALSE(err.empty()) << c.name;
    EXPECT_LE(l.n, 2) << c.name;
  }
  Loaded missing;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, cram_index_load(&missing.idx, &missing.n, tmp.file("none").c_str()));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("none.crai"));

  // Deep nesting does not overflow the stack when the index is freed.
  std::string deep;
  for (int i = 0; i < 300000; i++)
    deep += "0\t" + std::to_string(i + 1) + "\t" + std::to_string(1000000 - 3 * i) + "\t0\t0\t1\n";
  writeGz(tmp.file("d.cram.crai"), deep);
  Loaded d;
  ASSERT_EQ(0, cram_index_load(&d.idx, &d.n, tmp.file("d.cram").c_str()));
  EXPECT_EQ(1, d.idx[1].nslice);
}

TEST_F(CraiFiles, ReadLayerChoosesTheIndex) {
  // Both present and cram_index_crai_first unset: the .crai.
  std::string both = tmp_.file("both.cram");
  std::ofstream(both + ".crai", std::ios::binary) << testutil::readFile(paths_[0] + ".crai");
  std::ofstream(both + ".bai", std::ios::binary) << testutil::readFile(kData + "/sample.bam.bai");
  CramIndex viaCrai(both, nullptr, "0");
  EXPECT_FALSE(viaCrai.usesBai());
  // Reading needs only the lines; the trees are built for the first query.
  EXPECT_EQ(nullptr, viaCrai.craiEntries);
  CramIndex::IndexQueryResult r;
  EXPECT_EQ(0, viaCrai.query(1, 100, 200, &r));
  EXPECT_EQ(4, viaCrai.craiCount);
  ASSERT_NE(nullptr, r.entry);
  EXPECT_EQ(1, r.entry->refid);
  CramIndex::IndexQueryResult none;
  EXPECT_EQ(1, viaCrai.query(7, 100, 200, &none));
  EXPECT_EQ(nullptr, none.entry);
  BamIndex::IndexQueryResult wrongKind;
  EXPECT_EQ(1, viaCrai.query(0, 0, 10, &wrongKind));

  cram_fd fd{};
  EXPECT_EQ(&fd, viaCrai.attachTo(&fd));
  EXPECT_EQ(viaCrai.craiEntries, fd.index);
  EXPECT_EQ(viaCrai.craiCount, fd.index_sz);

  // Only a .bai.
  std::string onlyBai = tmp_.file("bai.cram");
  std::ofstream(onlyBai + ".bai", std::ios::binary) << testutil::readFile(kData + "/sample.bam.bai");
  CramIndex viaBai(onlyBai, nullptr, "0");
  EXPECT_TRUE(viaBai.usesBai());
  CramIndex::IndexQueryResult br;
  EXPECT_EQ(0, viaBai.query(0, 0, 1000, &br));
  EXPECT_FALSE(br.chunks.empty());

  testing::internal::CaptureStderr();
  EXPECT_EQ(0, viaCrai.compare(viaBai, stderr));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("different in index format"));

  CramIndex again(paths_[0], nullptr, "0");
  EXPECT_EQ(1, viaCrai.compare(again, stderr));  // same entries
  CramIndex other(paths_[2], nullptr, "0");
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, viaCrai.compare(other, stderr));
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());

  struct Case { std::string path; std::string message; };
  std::string bad = tmp_.file("bad.cram");
  std::ofstream(bad + ".crai", std::ios::binary) << "\x1f\x8b\x08\x00garbage";
  const std::string nothing = tmp_.file("nothing.cram");
  const Case cases[] = {
      {nothing, "failed to find index file, either .crai or .bai, for " + nothing + " (tried " + nothing +
                ".crai and " + nothing + ".bai): run `samtools index " + nothing + "`"},
      {bad, "Index file " + bad + ".crai of data file " + bad + " is damaged: its compressed text cannot be read (" +
                bad + ".crai: unexpected end of file). Make the index again with `samtools index " + bad + "`"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    try {
      CramIndex idx(c.path, nullptr, "0");
      ADD_FAILURE() << c.path;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.message, e.what());
    }
    testing::internal::GetCapturedStderr();
  }
}

// The whole .crai is checked before it is believed: the first line that no index of a sorted
// file inside [100, 10000) of 3 references can hold is found, and of what kind. And where reading
// of a region begins: the first slice, in file order, that reaches it.
TEST(CraiParse, WholeCheckFindsTheFirstFlawAndReadingBeginsAtTheFirstSliceReachingTheRegion) {
  testutil::TempDir tmp;
  const std::string path = tmp.file("w.cram");
  using Flaw = CramIndex::Flaw;
  const std::string valid = "0 1 100 100 10 50\n0 50 200 200 10 50\n0 60 10 200 70 50\n1 1 10 300 10 50\n"
                            "2 5 10 300 10 50\n-1 0 1 400 10 50\n";
  const struct {
    const char* text;
    Flaw::Kind kind;
    int64_t line, before;
  } cases[] = {
      {valid.c_str(), Flaw::kNone, 0, 0},
      {"0 1 10 50 10 50\n", Flaw::kOutside, 1, 0},
      {"0 1 10 100 10 50\n0 5 10 9995 10 50\n", Flaw::kOutside, 2, 0},
      {"0 1 10 200 10 50\n0 5 10 100 10 50\n", Flaw::kOffsetOrder, 2, 0},
      {"0 1 10 200 70 50\n0 5 10 200 10 50\n", Flaw::kOffsetOrder, 2, 0},
      {"0 1 10 100 10 50\n3 5 10 200 10 50\n", Flaw::kUnknownReference, 2, 0},
      {"0 50 10 100 10 50\n0 5 10 200 10 50\n", Flaw::kSortOrder, 2, 1},
      {"1 1 10 100 10 50\n0 5 10 200 10 50\n", Flaw::kSortOrder, 2, 1},
      {"0 1 10 100 10 50\n-1 0 1 200 10 50\n1 5 10 300 10 50\n", Flaw::kSortOrder, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeGz(path + ".crai", c.text);
    CramIndex index(path, nullptr, "0");
    const Flaw flaw = index.findFlaw(3, 100, 10000);
    EXPECT_EQ(flaw.kind, c.kind);
    EXPECT_EQ(flaw.line, c.line);
    EXPECT_EQ(flaw.before, c.before);
  }

  writeGz(path + ".crai", valid);
  CramIndex index(path, nullptr, "0");
  const struct {
    int32_t tid, from;  // 0-based
    int64_t line;       // from 0; -1: none
  } places[] = {
      {0, 0, 0}, {0, 99, 0}, {0, 100, 1}, {0, 248, 1}, {0, 249, -1}, {1, 0, 3}, {1, 10, -1}, {2, 3, 4}, {-1, 0, 5}, {3, 0, -1},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(std::to_string(p.tid) + ":" + std::to_string(p.from));
    CramIndex::Place at;
    ASSERT_EQ(index.placeFor(p.tid, p.from, 100, &at), p.line >= 0);
    if (p.line < 0) continue;
    EXPECT_EQ(at.line, p.line);
    EXPECT_EQ(at.container, index.lines()[p.line].offset);
    EXPECT_EQ(at.slice, index.lines()[p.line].slice);
  }
}

// cram_index_crai_first is read once per process, so each setting runs in a child process.
TEST(CraiFirstSwitch, ZeroPrefersTheBai) {
  char buf[4096];
  ssize_t len = readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(len, 0);
  const std::string exe(buf, static_cast<size_t>(len));
  const struct { const char* env; const char* expect; } cases[] = {
      {"cram_index_crai_first=0", "bai"},
      {"cram_index_crai_first=1", "crai"},
      {"-u cram_index_crai_first", "crai"},
      // A value that is no number is refused where the index is chosen, never read as 0.
      {"cram_index_crai_first=no", "refused"},
  };
  for (const auto& c : cases) {
    testutil::RunResult r = testutil::run(std::string("env ") + c.env + " KORV_CRAI_CHILD=" + c.expect +
                                          " '" + exe + "' --gtest_filter=CraiFirstChild.*");
    EXPECT_EQ(0, r.status) << c.env << "\n" << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 1 test")) << c.env << "\n" << r.out;
  }
}

TEST(CraiFirstChild, UsesTheSelectedIndex) {
  const char* expect = std::getenv("KORV_CRAI_CHILD");
  if (!expect) GTEST_SKIP() << "runs only as the child of CraiFirstSwitch.ZeroPrefersTheBai";
  testutil::TempDir tmp;
  std::string path = tmp.file("s.cram");
  writeGz(path + ".crai", "0\t1\t10\t100\t0\t50\n");
  std::ofstream(path + ".bai", std::ios::binary) << testutil::readFile(kData + "/sample.bam.bai");
  if (std::string(expect) == "refused") {
    try {
      CramIndex refused(path, nullptr, "0");
      ADD_FAILURE() << "a malformed switch must be refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "environment: invalid cram_index_crai_first no");
    }
    return;
  }
  CramIndex both(path, nullptr, "0");
  EXPECT_EQ(std::string(expect) == "bai", both.usesBai());
  // Without a .bai the .crai serves whatever the switch says.
  std::remove((path + ".bai").c_str());
  CramIndex craiOnly(path, nullptr, "0");
  EXPECT_FALSE(craiOnly.usesBai());
}

}  // namespace

namespace {

// Cuts inside a container (its length, its header, its compression header, a slice) make the
// build fail with -1 and leave no index behind.
TEST_F(CraiFiles, DamagedFileFailsTheBuildAndLeavesNoIndex) {
  const std::string data = testutil::readFile(paths_[0]);
  std::vector<Line> lines = parseLines(texts_[0]);
  ASSERT_GT(lines.size(), 2u);
  const int64_t second = lines[1][3];  // offset of the second container
  // Inside its first slice: the container header is shorter than 100 bytes, the slice longer.
  const int64_t slice = second + lines[1][4] + 100;
  ASSERT_GT(lines[1][5], 200);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"length cut", data.substr(0, static_cast<size_t>(second + 2))},
      {"header cut", data.substr(0, static_cast<size_t>(second + 8))},
      {"compression header cut", data.substr(0, static_cast<size_t>(second + lines[1][4] - 4))},
      {"slice cut", data.substr(0, static_cast<size_t>(slice))},
  };
  FastaReader reader(kData + "/ref.fa");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_.file("cut.cram");
    {
      std::ofstream out(path, std::ios::binary);
      out << c.bytes;
    }
    cram_fd* fd = CramLib::open(path.c_str(), "r");
    ASSERT_NE(nullptr, fd);
    CramLib::setReferenceProvider(fd, CramRef::forReader(&reader));
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, CramLib::buildIndex(fd, path.c_str()));
    testing::internal::GetCapturedStderr();
    CramLib::close(fd);
    EXPECT_NE(0, access((path + ".crai").c_str(), F_OK));
  }
  CramRef::remove(&reader);
}

}  // namespace
