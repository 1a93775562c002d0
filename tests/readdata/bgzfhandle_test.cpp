#include "readdata/bgzfhandle.h"

#include <gtest/gtest.h>
#include <cpuid.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cpufeatures.h"
#include "driver/threadcoop.h"
#include "readdata/crc32dispatch.h"
#include "readdata/iohandle.h"

namespace {

constexpr int kBlockMax = 65280;

// SAM-like text with a fixed seed: compresses like real data.
std::string samText(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  static const char bases[] = "ACGT";
  std::string out;
  out.reserve(n + 400);
  char line[512];
  for (unsigned i = 0; out.size() < n; ++i) {
    char seq[101];
    for (int j = 0; j < 100; ++j) seq[j] = bases[rng() % 4];
    seq[100] = '\0';
    unsigned flag = rng() % 4 == 0 ? 16 : 0;
    unsigned chrom = 1 + static_cast<unsigned>(rng() % 22);
    std::string qual(100, static_cast<char>('#' + rng() % 40));
    int len = snprintf(line, sizeof line, "read%u\t%u\tchr%u\t%u\t60\t100M\t=\t%u\t300\t%s\t%s\n",
                       i, flag, chrom, 1000 + i * 37, 1200 + i * 37, seq, qual.c_str());
    out.append(line, len);
  }
  out.resize(n);
  return out;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

int shell(const std::string& cmd) {
  int r = std::system(cmd.c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// (file offset, total size) of every block, from the BSIZE fields.
std::vector<std::pair<int64_t, int>> blocksOf(const std::string& file) {
  std::vector<std::pair<int64_t, int>> out;
  for (size_t at = 0; at + 18 <= file.size();) {
    int size = (static_cast<unsigned char>(file[at + 16]) |
                static_cast<unsigned char>(file[at + 17]) << 8) +
               1;
    out.emplace_back(at, size);
    at += size;
  }
  return out;
}

const unsigned char kEof[28] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0, 0x42, 0x43,
                                0x02, 0,    0x1b, 0,    3, 0, 0, 0, 0, 0,    0,    0, 0,    0};

bool processorAllowsIgzip() {
  return __builtin_cpu_supports("avx") && __builtin_cpu_supports("sse4.2") &&
         __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("aes");
}

// Raw deflate of `data` at `level` (zlib's numbering, -1 the default) by the whole-buffer
// compressor, as a writer at that level must produce.
std::string levelRaw(const std::string& data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level < 0 ? 6 : level);
  std::string out(70000, '\0');
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), &out[0], out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// What zlib, an independent inflater, makes of raw deflate data.
std::string zlibInflate(const std::string& raw) {
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  inflateInit2(&zs, -15);
  std::string out(70000, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = raw.size();
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = out.size();
  int r = inflate(&zs, Z_FINISH);
  out.resize(r == Z_STREAM_END ? zs.total_out : 0);
  inflateEnd(&zs);
  return out;
}

std::string igzipBlock(const std::string& data) {
  void* out = nullptr;
  size_t size = 0;
  void* r = igzip_compress_buffer(data.data(), data.size(), &out, &size, nullptr);
  std::string block(static_cast<char*>(r), size);
  free(r);
  return block;
}

class BGZFTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bgzf_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  void writeWith(const std::string& p, const char* mode, const std::string& data,
                 size_t piece = 7777) {
    BGZFHandle w;
    ASSERT_EQ(w.openFile(p.c_str(), mode), 0);
    for (size_t at = 0; at < data.size(); at += piece) {
      size_t n = std::min(piece, data.size() - at);
      ASSERT_EQ(w.write(data.data() + at, n), static_cast<ssize_t>(n));
    }
    ASSERT_EQ(w.close(), 0);
  }

  std::string readAll(IOHandle* r, size_t piece = 10000) {
    std::string out, buf(piece, '\0');
    for (;;) {
      ssize_t got = r->read(&buf[0], piece);
      EXPECT_GE(got, 0) << r->errorString();
      if (got <= 0) break;
      out.append(buf, 0, got);
    }
    return out;
  }

  std::string dir;
};

TEST_F(BGZFTest, WrittenFilesAreReadByBgzipAndGzip) {
  std::string data = samText(700000) + randomBytes(100000, 3);
  spit(path("orig"), data);
  for (const char* mode : {"w", "w1", "wu", "w9"}) {
    SCOPED_TRACE(mode);
    writeWith(path("x.gz"), mode, data);
    EXPECT_EQ(shell("bgzip -dc " + path("x.gz") + " | cmp -s - " + path("orig")), 0);
    EXPECT_EQ(shell("gzip -t " + path("x.gz")), 0);
    EXPECT_TRUE(BGZFHandle::isBgzfFile(path("x.gz").c_str()));
    std::string file = slurp(path("x.gz"));
    // Every block but the last data block is full, and the end-of-file block closes the file.
    auto blocks = blocksOf(file);
    ASSERT_EQ(blocks.size(), (data.size() + kBlockMax - 1) / kBlockMax + 1);
    EXPECT_EQ(file.substr(file.size() - 28), std::string(reinterpret_cast<const char*>(kEof), 28));
    BGZFHandle r;
    ASSERT_EQ(r.openFile(path("x.gz").c_str(), "r"), 0);
    EXPECT_EQ(readAll(&r), data);
  }
  {
    std::unique_ptr<IOHandle> w(IOHandle::create(path("c.gz").c_str(), "w"));
    ASSERT_TRUE(w);
    ASSERT_EQ(w->write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  EXPECT_EQ(shell("bgzip -dc " + path("c.gz") + " | cmp -s - " + path("orig")), 0);
  EXPECT_EQ(shell("gzip -t " + path("c.gz")), 0);
}

TEST_F(BGZFTest, EmptyWriterMatchesBgzip) {
  {
    BGZFHandle w;
    ASSERT_EQ(w.openFile(path("e.gz").c_str(), "w"), 0);
    ASSERT_EQ(w.close(), 0);
  }
  {
    BGZFHandle w;
    ASSERT_EQ(w.openFile(path("d.gz").c_str(), "w"), 0);
  }  // completed by destruction
  ASSERT_EQ(shell("printf '' | bgzip -c > " + path("ref.gz")), 0);
  EXPECT_EQ(slurp(path("e.gz")), slurp(path("ref.gz")));
  EXPECT_EQ(slurp(path("d.gz")), slurp(path("ref.gz")));
  EXPECT_EQ(slurp(path("e.gz")), std::string(reinterpret_cast<const char*>(kEof), 28));
}

TEST_F(BGZFTest, BlocksAreCutAtFullSize) {
  std::string data = samText(kBlockMax + 1);
  BGZFHandle w;
  ASSERT_EQ(w.openFile(path("b.gz").c_str(), "w"), 0);
  ASSERT_EQ(w.write(data.data(), kBlockMax), kBlockMax);
  int64_t firstEnd = w.tell() >> 16;  // the full block went out at once
  EXPECT_GT(firstEnd, 0);
  EXPECT_EQ(w.tell() & 0xffff, 0);
  ASSERT_EQ(w.write(data.data() + kBlockMax, 1), 1);
  EXPECT_EQ(w.tell(), (firstEnd << 16) | 1);
  // A record that would straddle the block boundary starts a new block.
  EXPECT_EQ(w.flushTry(kBlockMax - 1), 0);
  EXPECT_EQ(w.tell(), (firstEnd << 16) | 1);
  EXPECT_EQ(w.flushTry(kBlockMax), 0);
  EXPECT_EQ(w.tell() & 0xffff, 0);
  ASSERT_EQ(w.close(), 0);
  auto blocks = blocksOf(slurp(path("b.gz")));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].first, firstEnd);
  EXPECT_EQ(blocks[2].second, 28);
}

TEST_F(BGZFTest, ModesSelectLevelAndCompressor) {
  std::string data = samText(30000);
  struct Case {
    const char* mode;
    int level;  // expected deflate level when igzip is not chosen
    bool igzip;     // level 1 goes to igzip when the processor allows it
  };
  const Case cases[] = {{"w", -1, false}, {"w1", 1, true},    {"wu", 0, false},
                        {"w9", 9, false}, {"w12", -1, false}, {"wb6", 6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    writeWith(path("m.gz"), c.mode, data, data.size());
    std::string file = slurp(path("m.gz"));
    auto blocks = blocksOf(file);
    ASSERT_EQ(blocks.size(), 2u);
    std::string block = file.substr(0, blocks[0].second);
    if (c.igzip && processorAllowsIgzip()) {
      EXPECT_EQ(block, igzipBlock(data));
    } else {
      EXPECT_EQ(block.substr(18, block.size() - 26), levelRaw(data, c.level));
    }
    EXPECT_EQ(zlibInflate(block.substr(18, block.size() - 26)), data);
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
    EXPECT_EQ(memcmp(&block[block.size() - 8], &crc, 4), 0);
    uint32_t isize = data.size();
    EXPECT_EQ(memcmp(&block[block.size() - 4], &isize, 4), 0);
  }
  BGZFHandle w;
  EXPECT_EQ(w.openFile(path("a.gz").c_str(), "a"), -1);
  EXPECT_STREQ(w.errorString(), "usage error");
}

TEST_F(BGZFTest, ReadsBgzipFilesAndSeeksToIndexedOffsets) {
  std::string data = samText(1000000, 5);
  spit(path("orig"), data);
  ASSERT_EQ(shell("bgzip -i -I " + path("x.gz.gzi") + " -c " + path("orig") + " > " + path("x.gz")),
            0);
  EXPECT_TRUE(BGZFHandle::isBgzfFile(path("x.gz").c_str()));

  BGZFHandle r;
  ASSERT_EQ(r.openFile(path("x.gz").c_str(), "r"), 0);
  EXPECT_EQ(readAll(&r, 3333), data);

  // .gzi: entry count, then (compressed offset, uncompressed offset) pairs, little-endian.
  std::string gzi = slurp(path("x.gz.gzi"));
  uint64_t count;
  memcpy(&count, gzi.data(), 8);
  ASSERT_GT(count, 10u);
  ASSERT_EQ(gzi.size(), 8 + 16 * count);
  std::vector<std::pair<uint64_t, uint64_t>> entries = {{0, 0}};
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t c, u;
    memcpy(&c, gzi.data() + 8 + 16 * i, 8);
    memcpy(&u, gzi.data() + 16 + 16 * i, 8);
    entries.emplace_back(c, u);
  }
  // Backwards, so that every seek leaves the current block.
  for (size_t i = entries.size(); i-- > 0;) {
    for (uint64_t within : {0, 1, 65279}) {
      uint64_t pos = entries[i].second + within;
      if (pos >= data.size()) continue;
      ASSERT_EQ(r.seek(static_cast<off_t>(entries[i].first << 16 | within), SEEK_SET), 0);
      char buf[100];
      size_t want = std::min<size_t>(sizeof buf, data.size() - pos);
      ASSERT_EQ(r.read(buf, sizeof buf),
                static_cast<ssize_t>(want));  // may run into the next block
      EXPECT_EQ(std::string(buf, want), data.substr(pos, want));
    }
  }

  // Reading exactly the first block leaves the position at the start of the second.
  ASSERT_EQ(r.seek(0, SEEK_SET), 0);
  std::string buf(kBlockMax, '\0');
  ASSERT_EQ(r.read(&buf[0], kBlockMax), kBlockMax);
  EXPECT_EQ(r.tell(), static_cast<off_t>(entries[1].first << 16));
  EXPECT_EQ(r.seek(0, SEEK_END), -1);
  EXPECT_STREQ(r.errorString(), "usage error");
}

TEST_F(BGZFTest, ReadStopsAtEndOfFileBlock) {
  std::string data = samText(100000);
  writeWith(path("a.gz"), "w", data);
  BGZFHandle r;
  ASSERT_EQ(r.openFile(path("a.gz").c_str(), "r"), 0);
  std::string buf(200000, '\0');
  EXPECT_EQ(r.read(&buf[0], buf.size()), 100000);
  EXPECT_EQ(buf.substr(0, 100000), data);
  EXPECT_EQ(r.read(&buf[0], buf.size()), 0);
  EXPECT_EQ(r.read(&buf[0], buf.size()), 0);
  EXPECT_EQ(r.error(), 0);

  // Lines through read_until, across block boundaries.
  ASSERT_EQ(r.seek(0, SEEK_SET), 0);
  std::string joined;
  for (;;) {
    ssize_t got = r.read_until(&buf[0], 1000, '\n');
    ASSERT_GE(got, 0);
    if (got == 0) break;
    std::string piece(buf, 0, got);
    // Only the last piece may lack the delimiter, and no piece holds one before its end.
    if (piece.back() != '\n') {
      EXPECT_EQ(joined.size() + got, data.size());
    }
    EXPECT_GE(piece.find('\n'), piece.size() - 1);
    joined += piece;
  }
  EXPECT_EQ(joined, data);
}

TEST_F(BGZFTest, JoinedFilesReadOnPastTheEmptyBlockBetweenThem) {
  // Two bgzip files joined end to end are one valid stream with an empty block inside.
  const std::string a = samText(70000, 3), b = samText(30000, 4);
  writeWith(path("a.gz"), "w", a);
  writeWith(path("b.gz"), "w", b);
  spit(path("ab.gz"), slurp(path("a.gz")) + slurp(path("b.gz")));
  for (bool lines : {false, true}) {
    SCOPED_TRACE(lines ? "read_until" : "read");
    BGZFHandle r;
    ASSERT_EQ(r.openFile(path("ab.gz").c_str(), "r"), 0);
    // The first read ends exactly where the first file does, so the next one starts at the
    // empty block.
    std::string all(a.size(), '\0'), buf(4096, '\0');
    ASSERT_EQ(r.read(&all[0], a.size()), static_cast<ssize_t>(a.size()));
    for (;;) {
      ssize_t got = lines ? r.read_until(&buf[0], buf.size(), '\n') : r.read(&buf[0], buf.size());
      ASSERT_GE(got, 0);
      if (got == 0) break;
      all.append(buf, 0, got);
    }
    EXPECT_TRUE(all == a + b) << all.size() << " of " << (a.size() + b.size()) << " bytes";
  }
}

TEST_F(BGZFTest, DamagedInputIsReportedNotMisread) {
  std::string data = samText(200000);
  writeWith(path("good.gz"), "w", data);
  const std::string good = slurp(path("good.gz"));
  auto blocks = blocksOf(good);
  const int64_t second = blocks[1].first;
  auto put16 = [](std::string& f, size_t at, unsigned v) {
    f[at] = static_cast<char>(v & 0xff);
    f[at + 1] = static_cast<char>(v >> 8);
  };
  auto get32 = [&good](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(good[at + i]);
    return v;
  };
  // A damaged block is named by its offset and size with what is wrong in it; a header that is
  // none, by the offset where one should start.
  const std::string header = "corrupted or invalid header (of the BGZF block at byte " + std::to_string(second) + ")";
  const std::string damaged =
      "the BGZF block at byte " + std::to_string(second) + " (" + std::to_string(blocks[1].second) + " bytes) is damaged: ";
  const uint32_t isize = get32(second + blocks[1].second - 4), crc = get32(second + blocks[1].second - 8);
  auto hex = [](uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "%08x", v);
    return std::string(text);
  };
  struct Case {
    const char* name;
    std::string file;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"cut inside a block", good.substr(0, second + 100), "truncated file"});
  cases.push_back(
      {"cut inside a header", good.substr(0, second + 10), header});
  {
    // A second extra subfield makes XLEN 10.
    std::string f = good;
    put16(f, second + 10, 10);
    cases.push_back({"XLEN 10", f, header});
  }
  {
    std::string f = good;
    f[second + 1] = 0x8c;
    cases.push_back({"bad magic", f, header});
  }
  {
    std::string f = good;
    put16(f, second + 16, 10);
    cases.push_back({"BSIZE too small", f, header});
  }
  {
    // No extra field at all: a gzip member, as gzip writes it.
    std::string f = good;
    f[second + 3] = 0;
    cases.push_back({"plain gzip", f, "the file is gzip, not bgzip: compress it with bgzip (zcat it | bgzip)"});
  }
  {
    std::string f = good;
    f[second + blocks[1].second - 4] ^= 1;
    cases.push_back({"wrong ISIZE", f,
                     damaged + "its data inflate to " + std::to_string(isize) + " bytes where it gives " +
                         std::to_string(isize ^ 1)});
  }
  {
    std::string f = good;
    for (int i = 0; i < 40; ++i) f[second + 200 + i] ^= 0x55;
    cases.push_back({"garbled deflate data", f, damaged + "its deflate data do not inflate"});
  }
  {
    std::string f = good;
    f[second + blocks[1].second - 8] ^= 1;
    cases.push_back({"wrong CRC32", f, damaged + "it stores CRC-32 " + hex(crc ^ 1) + ", its data give " + hex(crc)});
  }
  cases.push_back({"plain text", std::string(100, 'x'), "corrupted or invalid header (of the BGZF block at byte 0)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path("bad.gz"), c.file);
    BGZFHandle r;
    ASSERT_EQ(r.openFile(path("bad.gz").c_str(), "r"), 0);
    std::string buf(data.size() + 10, '\0');
    ssize_t got = r.read(&buf[0], buf.size());
    EXPECT_EQ(got, -1);
    EXPECT_EQ(r.errorString(), c.message);
    EXPECT_NE(r.error(), 0);
  }
}

// A BGZF input is whole only with its end-of-file block: without it the blocks before a cut read
// as good data. Every input opened by name through IOHandle::create is checked; files that are
// no BGZF are left to their readers, and a pipe, which cannot be read at its end, passes.
TEST_F(BGZFTest, InputsWithoutTheEndBlockAreRefusedAsCutShort) {
  std::string data = samText(200000);
  writeWith(path("good.gz"), "w", data);
  const std::string good = slurp(path("good.gz"));
  const auto blocks = blocksOf(good);
  const std::string eof = good.substr(good.size() - 28);
  const struct Case {
    const char* name;
    std::string file;
    bool refused;
  } cases[] = {
      {"whole", good, false},
      {"only the end-of-file block", eof, false},
      {"end-of-file block cut off", good.substr(0, good.size() - 28), true},
      {"cut at a block boundary", good.substr(0, blocks[2].first), true},
      {"cut inside a block", good.substr(0, blocks[1].first + 100), true},
      {"last byte missing", good.substr(0, good.size() - 1), true},
      {"one block header, nothing else", good.substr(0, 18), true},
      {"data after the end-of-file block", good + "x", true},
      // Not BGZF at all: its reader says what it is.
      {"empty", "", false},
      {"plain text", std::string(100, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path("in.gz"), c.file);
    std::string message;
    try {
      std::unique_ptr<IOHandle> in(IOHandle::create(path("in.gz").c_str(), "r"));
      EXPECT_NE(in, nullptr);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    if (c.refused) {
      EXPECT_EQ(message, path("in.gz") +
                             " is incomplete: it has no BGZF end-of-file block, so it was cut short (as by a writer "
                             "stopped before it finished); make it again");
    } else {
      EXPECT_EQ(message, "");
    }
  }
  // The same file cut short, read through a pipe: nothing to check it by, so read as before.
  spit(path("cut.gz"), good.substr(0, blocks[2].first));
  ASSERT_EQ(mkfifo(path("pipe.gz").c_str(), 0600), 0);
  FILE* writer = popen(("cat " + path("cut.gz") + " > " + path("pipe.gz")).c_str(), "r");
  ASSERT_NE(writer, nullptr);
  std::unique_ptr<IOHandle> in(IOHandle::create(path("pipe.gz").c_str(), "r"));
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(readAll(in.get()), data.substr(0, 2 * kBlockMax));
  in.reset();
  pclose(writer);
}

TEST_F(BGZFTest, SeekBackIntoCachedBlockNeedsNoFileRead) {
  std::string data =
      randomBytes(4 * kBlockMax, 9);  // incompressible: blocks larger than stdio buffers
  writeWith(path("c.gz"), "w", data);
  auto blocks = blocksOf(slurp(path("c.gz")));
  BGZFHandle r;
  ASSERT_EQ(r.openFile(path("c.gz").c_str(), "r"), 0);
  std::string buf(2 * kBlockMax + 100, '\0');
  ASSERT_EQ(r.read(&buf[0], buf.size()), static_cast<ssize_t>(buf.size()));  // into the third block
  // With the file emptied, only the two blocks held in memory can still be served.
  ASSERT_EQ(truncate(path("c.gz").c_str(), 0), 0);
  ASSERT_EQ(r.seek(blocks[1].first << 16 | 500, SEEK_SET), 0);
  std::string again(kBlockMax, '\0');
  ASSERT_EQ(r.read(&again[0], again.size()), kBlockMax);
  EXPECT_EQ(again, data.substr(kBlockMax + 500, kBlockMax));
  EXPECT_EQ(r.tell(), blocks[2].first << 16 | 500);
}

// An index may name a byte past the data of a block: nothing is read there, whether the reader
// loads the block for the seek or already stands in it (where it once read on in the next block).
TEST_F(BGZFTest, APlacePastTheDataOfItsBlockNamesNoByte) {
  BGZFHandle w;
  ASSERT_EQ(w.openFile(path("p.gz").c_str(), "w"), 0);
  for (const std::string part : {"first block\n", "second block\n"}) {
    ASSERT_EQ(w.write(part.data(), part.size()), static_cast<ssize_t>(part.size()));
    ASSERT_EQ(w.flush(), 0);
  }
  ASSERT_EQ(w.close(), 0);
  const off_t past = 100;  // in the first block, which holds 12 bytes
  for (bool standing : {false, true}) {
    SCOPED_TRACE(standing ? "standing in the block" : "loading the block");
    BGZFHandle r;
    ASSERT_EQ(r.openFile(path("p.gz").c_str(), "r"), 0);
    char c;
    if (standing) {
      ASSERT_EQ(r.read(&c, 1), 1);
    }
    ASSERT_EQ(r.seek(past, SEEK_SET), 0);
    EXPECT_EQ(r.read(&c, 1), 0);
    EXPECT_EQ(r.tell(), past);
  }
}

TEST_F(BGZFTest, ClonesReadFromStartIndependently) {
  std::string data = samText(300000);
  writeWith(path("c.gz"), "w", data);
  BGZFHandle r;
  ASSERT_EQ(r.openFile(path("c.gz").c_str(), "r"), 0);
  std::string buf(100000, '\0');
  ASSERT_EQ(r.read(&buf[0], 70000), 70000);
  std::unique_ptr<IOHandle> c(r.clone());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tell(), 0);
  EXPECT_EQ(readAll(c.get()), data);
  std::string rest = readAll(&r);
  EXPECT_EQ(rest, data.substr(70000));
  c.reset();

  BGZFHandle w;
  ASSERT_EQ(w.openFile(path("w.gz").c_str(), "w"), 0);
  EXPECT_EQ(w.clone(), nullptr);
  EXPECT_STREQ(w.errorString(), "usage error");
  EXPECT_EQ(w.seek(0, SEEK_SET), -1);
  char c1;
  EXPECT_EQ(r.write(&c1, 1), -1);
}

TEST_F(BGZFTest, ShrunkReadersReadTheSameLinesAndSeeks) {
  // Lines read one by one with a step back now and then (as a region reader re-reads the line
  // past its window), the buffers shrunk between steps: the bytes must match the plain text.
  const std::string data = samText(400000, 3);
  writeWith(path("s.gz"), "w", data);
  BGZFHandle master;
  ASSERT_EQ(master.openFile(path("s.gz").c_str(), "r"), 0);
  struct Case {
    bool clone;
    size_t keep;  // bytes kept from the position
    int every;    // lines between shrinks
  };
  const Case cases[] = {{true, 0, 1}, {true, 1, 3}, {true, 300, 2}, {true, 4096, 7}, {true, 70000, 5}, {false, 500, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("clone " + std::to_string(c.clone) + " keep " + std::to_string(c.keep));
    std::unique_ptr<BGZFHandle> owned;
    BGZFHandle* r = &master;
    if (c.clone) {
      owned.reset(static_cast<BGZFHandle*>(master.clone()));
      ASSERT_TRUE(owned);
      r = owned.get();
    } else {
      ASSERT_EQ(master.seek(0, SEEK_SET), 0);
    }
    r->shrinkBuffers(c.keep);
    std::string got;
    char line[1024];
    for (int n = 0;; ++n) {
      const off_t start = r->tell();
      ssize_t k = r->read_until(line, sizeof line, '\n');
      ASSERT_GE(k, 0);
      if (k == 0) break;
      if (n % 5 == 4) {
        ASSERT_EQ(r->seek(start, SEEK_SET), 0);
        ASSERT_EQ(r->read_until(line, sizeof line, '\n'), k);
      }
      got.append(line, static_cast<size_t>(k));
      if (n % c.every == 0) r->shrinkBuffers(c.keep);
    }
    EXPECT_EQ(got, data);
    // Seeks to block starts and into blocks read earlier.
    auto blocks = blocksOf(slurp(path("s.gz")));
    for (size_t b = blocks.size() - 1; b-- > 0;) {
      ASSERT_EQ(r->seek(blocks[b].first << 16 | 100, SEEK_SET), 0);
      r->shrinkBuffers(c.keep);
      char buf[200];
      ASSERT_EQ(r->read(buf, sizeof buf), 200);
      EXPECT_EQ(std::string(buf, sizeof buf), data.substr(static_cast<size_t>(kBlockMax) * b + 100, 200));
    }
  }
  // Its block is no longer whole, so it cannot be a source of copied blocks.
  BGZFHandle w;
  ASSERT_EQ(w.openFile(path("w.gz").c_str(), "w"), 0);
  EXPECT_EQ(w.copyRange(&master, 0, 100, nullptr), -1);
}

TEST_F(BGZFTest, ReadsStandardInputThroughDash) {
  std::string data = samText(150000);
  writeWith(path("s.gz"), "w", data);
  // Fork a child whose standard input is the file; it reads "-" and compares.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FILE* in = freopen(path("s.gz").c_str(), "r", stdin);
    BGZFHandle r;
    if (!in || r.openFile("-", "r") != 0) _exit(2);
    std::string got, buf(10000, '\0');
    for (ssize_t n; (n = r.read(&buf[0], buf.size())) > 0;) got.append(buf, 0, n);
    _exit(got == data ? 0 : 1);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(BGZFTest, CopyRangeMovesBlocksAndMapsPositions) {
  std::string data = samText(6 * kBlockMax + 12345, 11);
  writeWith(path("src.gz"), "w", data);
  // Virtual offsets of some uncompressed positions, taken from a reader.
  auto voffsetOf = [&](size_t pos) {
    BGZFHandle r;
    EXPECT_EQ(r.openFile(path("src.gz").c_str(), "r"), 0);
    std::string buf(pos, '\0');
    EXPECT_EQ(r.read(&buf[0], pos), static_cast<ssize_t>(pos));
    return r.tell();
  };
  struct Case {
    size_t begin, end;
    size_t mapEntries;
  };
  const Case cases[] = {
      {100, 5000, 1},                          // inside one block
      {kBlockMax + 7, 4 * kBlockMax + 99, 2},  // partial, whole blocks, partial
      {2 * kBlockMax, 5 * kBlockMax, 1},       // block-aligned both ends
      {3 * kBlockMax + 1, 3 * kBlockMax + 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.begin) + "-" + std::to_string(c.end));
    off_t begin = voffsetOf(c.begin), end = voffsetOf(c.end);
    BGZFHandle src;
    ASSERT_EQ(src.openFile(path("src.gz").c_str(), "r"), 0);
    BGZFHandle dst;
    ASSERT_EQ(dst.openFile(path("dst.gz").c_str(), "w"), 0);
    std::string head = samText(1000, 3);  // something already in the destination
    ASSERT_EQ(dst.write(head.data(), head.size()), 1000);
    BlockMap map;
    ASSERT_EQ(dst.copyRange(&src, begin, end, &map), 0);
    EXPECT_EQ(map.size(), c.mapEntries);
    ASSERT_EQ(dst.close(), 0);
    std::string expect = head + data.substr(c.begin, c.end - c.begin);
    spit(path("expect"), expect);
    EXPECT_EQ(shell("bgzip -dc " + path("dst.gz") + " | cmp -s - " + path("expect")), 0);

    // Any source position in the range lies at map[k] + (p - k) for the greatest key k <= p.
    BGZFHandle out;
    ASSERT_EQ(out.openFile(path("dst.gz").c_str(), "r"), 0);
    for (size_t pos : {c.begin, c.begin + 1, (c.begin + c.end) / 2, c.end - 1}) {
      if (pos < c.begin || pos >= c.end) continue;
      off_t p = voffsetOf(pos);
      auto it = map.upper_bound(p);
      ASSERT_NE(it, map.begin());
      --it;
      ASSERT_EQ(out.seek(it->second + (p - it->first), SEEK_SET), 0);
      char ch;
      ASSERT_EQ(out.read(&ch, 1), 1);
      EXPECT_EQ(ch, data[pos]) << pos;
    }
  }
  BGZFHandle dst;
  ASSERT_EQ(dst.openFile(path("dst.gz").c_str(), "w"), 0);
  POSIXIOHandle plain(-1, false);
  EXPECT_EQ(dst.copyRange(&plain, 0, 10, nullptr), -1);
  EXPECT_EQ(dst.copyRange(nullptr, 0, 10, nullptr), -1);
}

TEST_F(BGZFTest, FailedWritesAreReported) {
  {
    BGZFHandle w;
    ASSERT_EQ(w.openFile("/dev/full", "w"), 0);
    ASSERT_EQ(w.write("small", 5), 5);
    EXPECT_EQ(w.close(), -1);
    EXPECT_STREQ(w.errorString(), strerror(ENOSPC));
  }
  {
    // Enough incompressible data that the stdio buffer must go out while writing.
    std::string data = randomBytes(4 * kBlockMax, 2);
    BGZFHandle w;
    ASSERT_EQ(w.openFile("/dev/full", "w"), 0);
    EXPECT_EQ(w.write(data.data(), data.size()), -1);
    EXPECT_STREQ(w.errorString(), strerror(ENOSPC));
  }
  {
    thread_coop pool;
    for (int i = 0; i < 2; ++i) pool.spawn([] {});
    {
      std::string data = randomBytes(6 * kBlockMax, 2);
      BGZFHandle w;
      ASSERT_EQ(w.openFile("/dev/full", "w"), 0);
      ASSERT_EQ(w.setThreadPool(&pool, nullptr, nullptr, 2), 0);
      ssize_t wrote = w.write(data.data(), data.size());
      int closed = w.close();
      EXPECT_TRUE(wrote == -1 || closed == -1);
      EXPECT_STREQ(w.errorString(), strerror(ENOSPC));
    }
    pool.joinAll();
  }
  BGZFHandle w;
  EXPECT_EQ(w.openFile(path("no/such/dir.gz").c_str(), "w"), -1);
  EXPECT_STREQ(w.errorString(), strerror(ENOENT));
}

struct CallbackLog {
  std::vector<std::pair<int64_t, int64_t>> calls;
  static void record(void* arg, int64_t number, int64_t offset) {
    static_cast<CallbackLog*>(arg)->calls.emplace_back(number, offset);
  }
};

TEST_F(BGZFTest, PooledCompressionMatchesUnpooledOutput) {
  std::string data = samText(3000000, 21) + randomBytes(200000, 4);
  thread_coop pool;
  for (int i = 0; i < 4; ++i) pool.spawn([] {});
  for (const char* mode : {"w", "w1"}) {
    SCOPED_TRACE(mode);
    writeWith(path("plain.gz"), mode, data);
    BGZFHandle w;
    ASSERT_EQ(w.openFile(path("pooled.gz").c_str(), mode), 0);
    // Two blocks before the pool: block numbers continue from there.
    ASSERT_EQ(w.write(data.data(), 2 * kBlockMax), 2 * kBlockMax);
    const int64_t installedAt = w.tell() >> 16;
    CallbackLog log;
    ASSERT_EQ(w.setThreadPool(&pool, &CallbackLog::record, &log, 4), 0);
    size_t at = 2 * kBlockMax;
    // Four blocks go into flight without any being written; the fifth flush writes the first.
    for (int i = 0; i < 4; ++i, at += kBlockMax)
      ASSERT_EQ(w.write(data.data() + at, kBlockMax), kBlockMax);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(w.provisionalOffset(), -(6 << 16));
    ASSERT_EQ(w.write(data.data() + at, 100), 100);
    at += 100;
    EXPECT_EQ(w.provisionalOffset(), -((6 << 16) + 100));
    ASSERT_EQ(w.write(data.data() + at, kBlockMax - 100), kBlockMax - 100);
    at += kBlockMax - 100;
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0], std::make_pair(int64_t{2}, installedAt));
    for (size_t piece = 1000; at < data.size(); at += piece) {
      size_t n = std::min(piece, data.size() - at);
      ASSERT_EQ(w.write(data.data() + at, n), static_cast<ssize_t>(n));
    }
    ASSERT_EQ(w.close(), 0);
    std::string plain = slurp(path("plain.gz")), pooled = slurp(path("pooled.gz"));
    EXPECT_TRUE(plain == pooled);
    // Every pooled block reported once, in order, at its real file offset.
    auto blocks = blocksOf(pooled);
    ASSERT_EQ(log.calls.size(), blocks.size() - 3);  // not the first two nor the end-of-file block
    for (size_t i = 0; i < log.calls.size(); ++i) {
      EXPECT_EQ(log.calls[i].first, static_cast<int64_t>(i + 2));
      EXPECT_EQ(log.calls[i].second, blocks[i + 2].first);
    }
  }
  pool.joinAll();
}

TEST_F(BGZFTest, PoolCanBeRemovedAndReplaced) {
  std::string data = samText(1500000, 8);
  writeWith(path("plain.gz"), "w", data);
  thread_coop pool;  // no threads: the writing thread runs the jobs while it waits
  BGZFHandle w;
  ASSERT_EQ(w.openFile(path("p.gz").c_str(), "w"), 0);
  EXPECT_EQ(w.setThreadPool(nullptr, nullptr, nullptr), 0);  // never had one: no change
  CallbackLog log;
  size_t third = data.size() / 3;
  ASSERT_EQ(w.setThreadPool(&pool, &CallbackLog::record, &log, 3), 0);
  ASSERT_EQ(w.write(data.data(), third), static_cast<ssize_t>(third));
  // Removing the pool writes what is in flight and keeps the partial block.
  ASSERT_EQ(w.setThreadPool(nullptr, nullptr, nullptr), 0);
  size_t full = third / kBlockMax;
  EXPECT_EQ(log.calls.size(), full);
  EXPECT_EQ(w.tell() & 0xffff, static_cast<off_t>(third % kBlockMax));
  ASSERT_EQ(w.write(data.data() + third, third), static_cast<ssize_t>(third));
  ASSERT_EQ(w.setThreadPool(&pool, &CallbackLog::record, &log), 0);  // default block count
  ASSERT_EQ(w.write(data.data() + 2 * third, data.size() - 2 * third),
            static_cast<ssize_t>(data.size() - 2 * third));
  ASSERT_EQ(w.close(), 0);
  EXPECT_TRUE(slurp(path("plain.gz")) == slurp(path("p.gz")));
}

TEST(GzipCompressBuffer, ProducesGzipThatInflates) {
  std::string data = samText(200000, 13);
  struct Case {
    int method;
    bool igzipHeader;  // the fast path leaves a BGZF extra field in the header
  };
  const bool fast = processorAllowsIgzip();
  const bool forced = getenv("use_igzip") != nullptr;
  const Case cases[] = {{0, forced && fast}, {1, forced && fast}, {3, false},
                        {10, fast},          {11, fast},          {13, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    void* out = nullptr;
    size_t size = 0;
    void* r = gzip_compress_buffer(data.data(), data.size(), &out, &size, 5, c.method, nullptr);
    ASSERT_NE(r, nullptr);
    std::string gz(static_cast<char*>(r), size);
    free(r);
    EXPECT_EQ((gz[3] & 4) != 0, c.igzipHeader);
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    ASSERT_EQ(inflateInit2(&zs, 31), Z_OK);
    std::string back(data.size() + 10, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(&gz[0]);
    zs.avail_in = gz.size();
    zs.next_out = reinterpret_cast<Bytef*>(&back[0]);
    zs.avail_out = back.size();
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    back.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_TRUE(back == data);
  }
  // A caller's buffer that is too small gives no result rather than a cut stream.
  std::string noise = randomBytes(5000, 1);
  std::string small(1000, '\0');
  void* out = &small[0];
  size_t size = small.size();
  testing::internal::CaptureStderr();
  EXPECT_EQ(gzip_compress_buffer(noise.data(), noise.size(), &out, &size, 5, Z_RLE, nullptr),
            nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  out = &small[0];
  size = small.size();
  EXPECT_EQ(igzip_compress_buffer(noise.data(), noise.size(), &out, &size, nullptr), nullptr);
}

// Leaves non-zero bytes where the next call's locals will lie.
__attribute__((noinline)) void dirtyStack() {
  volatile unsigned char junk[1 << 18];
  for (size_t i = 0; i < sizeof junk; ++i) junk[i] = i % 2 ? 0 : 1;  // 16-bit fields of value 1
}

TEST(IgzipCompressBuffer, OutputDoesNotDependOnHistory) {
  std::string data = samText(kBlockMax, 23);
  std::string first = igzipBlock(data);
  dirtyStack();
  EXPECT_TRUE(igzipBlock(data) == first);
  igzipBlock(data.substr(0, 2000));
  dirtyStack();
  EXPECT_TRUE(igzipBlock(data) == first);
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  ASSERT_EQ(inflateInit2(&zs, 31), Z_OK);
  std::string back(data.size(), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(&first[0]);
  zs.avail_in = first.size();
  zs.next_out = reinterpret_cast<Bytef*>(&back[0]);
  zs.avail_out = back.size();
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  inflateEnd(&zs);
  EXPECT_TRUE(back == data);
}

// Threads compress in streams that lie at other addresses. Short pieces make the compressor's
// hash table small, so a bucket chosen by where the stream lies rather than by the bytes changes
// a match in about one stream of four. More threads than 64, where each thread once looked for a
// place of its own and gave up.
TEST(IgzipCompressBuffer, OutputDoesNotDependOnTheThreadOrTheirNumber) {
  const std::string text = samText(300 * 400, 31);
  auto compressAll = [&text] {
    std::vector<std::string> blocks;
    for (size_t at = 0; at < text.size(); at += 300) blocks.push_back(igzipBlock(text.substr(at, 300)));
    return blocks;
  };
  const std::vector<std::string> here = compressAll();
  // All at once, so that no thread takes over another's stack.
  std::vector<std::vector<std::string>> there(100);
  std::vector<std::thread> threads;
  for (auto& result : there) threads.emplace_back([&result, &compressAll] { result = compressAll(); });
  for (std::thread& t : threads) t.join();
  for (size_t t = 0; t < there.size(); ++t) {
    for (size_t b = 0; b < here.size(); ++b) ASSERT_TRUE(there[t][b] == here[b]) << "thread " << t << ", piece " << b;
  }
}

// Whether the upper halves of the vector registers are in use (XINUSE, read by XGETBV with
// ECX = 1); empty when the processor cannot say.
std::optional<bool> upperHalvesInUse() {
  unsigned a, b, c, d;
  if (!cpuFeatures().avx() || !__get_cpuid_count(0xd, 1, &a, &b, &c, &d) || !(a & 4)) return std::nullopt;
  unsigned lo, hi;
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(1));
  return (lo & 4) != 0;
}

// ISA-L's vector CRC and deflate can return with those halves in use, which makes every SSE
// instruction after them in the thread wait on them, several times slower.
TEST(IgzipCompressBuffer, CompressionAndCrcLeaveTheUpperVectorHalvesClear) {
  if (!upperHalvesInUse()) GTEST_SKIP() << "the processor does not report its vector state";
  const std::string data = samText(kBlockMax, 29);
  igzipBlock(data);
  EXPECT_FALSE(*upperHalvesInUse()) << "after compressing a block";
  crc32_dispatch(0, data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_FALSE(*upperHalvesInUse()) << "after a CRC";
}

// Run in a child process with the switch set, since it is read once at start-up.
TEST(UseIgzipSwitch, ChildRun) {
  if (!getenv("use_igzip")) GTEST_SKIP() << "runs only under use_igzip";
  std::string data = samText(100000, 17);
  char tmpl[] = "/tmp/bgzf_switch.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string p = std::string(tmpl) + "/s.gz";
  {
    BGZFHandle w;
    ASSERT_EQ(w.openFile(p.c_str(), "w6"), 0);
    ASSERT_EQ(w.write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(w.close(), 0);
  }
  std::string file = slurp(p);
  if (processorAllowsIgzip()) {
    EXPECT_EQ(file.substr(0, blocksOf(file)[0].second), igzipBlock(data.substr(0, kBlockMax)));
  }
  BGZFHandle r;
  ASSERT_EQ(r.openFile(p.c_str(), "r"), 0);
  std::string back(data.size(), '\0');
  EXPECT_EQ(r.read(&back[0], back.size()), static_cast<ssize_t>(data.size()));
  EXPECT_TRUE(back == data);
  std::filesystem::remove_all(tmpl);
}

TEST(UseIgzipSwitch, SwitchIsHonouredEvenWhenEmpty) {
  if (getenv("use_igzip")) GTEST_SKIP();
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  int r = shell("use_igzip= '" + self +
                "' --gtest_filter='UseIgzipSwitch.ChildRun:GzipCompressBuffer.*' > /dev/null 2>&1");
  EXPECT_EQ(r, 0);
}

}  // namespace
