/*
 * Runs readers and writers made by IOHandle::create, or placed straight on descriptors, against
 * real files, pipes and /dev/full. The fixture gives a test its own directory; helpers write
 * seeded content there and read results back past the handle, so what a handle reports can be
 * compared with what reached the disk. Many expected values turn on the handles' 16384-byte
 * buffer: a reader refills it, and a writer keeps bytes there until more data, a flush or its
 * destruction pushes them out. Error tests look at the return value first and then at error(),
 * which holds an errno value.
 */
#include "readdata/iohandle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "readdata/bgzfhandle.h"

namespace {

class IOHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/iohandle_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string path(const std::string& name) const { return dir + "/" + name; }

  // The generator starts from the same seed on each call, so a failure repeats with the same
  // bytes. The stream is a temporary that closes at the end of its statement, so the whole file is
  // on disk when the content is returned for comparison.
  std::string makeFile(const std::string& name, size_t n) {
    std::mt19937 rng(7);
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>('a' + rng() % 26);
    std::ofstream(path(name), std::ios::binary) << data;
    return data;
  }

  // A file that can't be opened yields an empty string, the same as an empty file.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Asks the file system, so bytes still held in a handle's buffer don't count. A missing file
  // gives -1, which keeps it apart from an empty one.
  static int64_t sizeOf(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }

  std::string dir;
};

std::unique_ptr<IOHandle> openReader(const std::string& p) {
  return std::unique_ptr<IOHandle>(IOHandle::create(p.c_str(), "r"));
}

ssize_t printTo(IOHandle* h, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ssize_t r = h->vprintf(fmt, ap);
  va_end(ap);
  return r;
}

TEST_F(IOHandleTest, TellOnPipeFailsWithEBADF) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    POSIXIOHandle h(fds[0], false);
    EXPECT_EQ(h.tell(), -1);
    EXPECT_EQ(h.error(), EBADF);
    // Reading a pipe still works; only positions are unknown.
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ::close(fds[1]);
    char buf[8];
    // Eight bytes are asked for and three exist. The closed write end is what turns the rest into
    // end of input; with it open, the second read would block.
    EXPECT_EQ(h.read(buf, sizeof buf), 3);
    EXPECT_EQ(h.read(buf, sizeof buf), 0);
  }
}

TEST_F(IOHandleTest, SeekAndReadAgreeWithFileContent) {
  std::string data = makeFile("f", 50000);
  auto h = openReader(path("f"));
  ASSERT_TRUE(h);
  struct Step {
    off_t offset;
    int whence;
    off_t expectPos;  // -1: the seek must fail with EINVAL
  };
  // Mixes targets inside the current buffer (no refill) with targets outside it.
  const Step steps[] = {
      {100, SEEK_SET, 100},     {50, SEEK_CUR, 160},      {-60, SEEK_CUR, 110},
      {16000, SEEK_SET, 16000}, {20000, SEEK_SET, 20000}, {16384, SEEK_SET, 16384},
      {-10, SEEK_END, 49990},   {0, SEEK_SET, 0},         {50000, SEEK_SET, 50000},
      {50001, SEEK_SET, -1},    {-1, SEEK_SET, -1},       {1, SEEK_END, -1},
  };
  // The steps depend on their order, since SEEK_CUR counts from where the previous step's 10-byte
  // read ended: 100 + 10 + 50 = 160, then 160 + 10 - 60 = 110.
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.offset) + "/" + std::to_string(s.whence));
    off_t r = h->seek(s.offset, s.whence);
    if (s.expectPos < 0) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(h->error(), EINVAL);
      continue;
    }
    ASSERT_EQ(r, s.expectPos);
    EXPECT_EQ(h->tell(), s.expectPos);
    char buf[10];
    ssize_t got = h->read(buf, sizeof buf);
    // Near the end fewer than 10 bytes remain. A seek to exactly 50000 is allowed and leaves 0 to
    // read, while 50001 is refused.
    size_t want = std::min<size_t>(10, data.size() - s.expectPos);
    ASSERT_EQ(got, static_cast<ssize_t>(want));
    EXPECT_EQ(std::string(buf, got), data.substr(s.expectPos, want));
  }
}

TEST_F(IOHandleTest, LargeReadRefillsUntilSatisfied) {
  std::string data = makeFile("f", 250000);
  auto h = openReader(path("f"));
  std::string buf(100000, '\0');
  ASSERT_EQ(h->read(&buf[0], buf.size()), 100000);
  EXPECT_EQ(buf, data.substr(0, 100000));
  ASSERT_EQ(h->read(&buf[0], buf.size()), 100000);
  EXPECT_EQ(buf, data.substr(100000, 100000));
  // Only the end of the file makes a read short: 250000 - 2 * 100000 = 50000, and after that 0.
  EXPECT_EQ(h->read(&buf[0], buf.size()), 50000);
  EXPECT_EQ(h->read(&buf[0], buf.size()), 0);
}

TEST_F(IOHandleTest, ReadUntilStopsAtDelimiterOrCount) {
  // The lines straddle the 16384-byte buffer boundary.
  std::string text = std::string(16380, 'x') + "\nyyyyyyyyyy\nzz";
  std::ofstream(path("t"), std::ios::binary) << text;
  auto h = openReader(path("t"));
  std::string buf(20000, '\0');
  EXPECT_EQ(h->read_until(&buf[0], 100, '\n'), 100);  // no delimiter within 100 bytes
  // The first call took 100 of the 16380 x's, so 16280 remain and the newline makes 16281. The
  // delimiter is counted and stored, which puts it at index 16280.
  ASSERT_EQ(h->read_until(&buf[0], buf.size(), '\n'), 16281);
  EXPECT_EQ(buf.substr(16279, 2), "x\n");
  ASSERT_EQ(h->read_until(&buf[0], buf.size(), '\n'), 11);
  EXPECT_EQ(buf.substr(0, 11), "yyyyyyyyyy\n");
  ASSERT_EQ(h->read_until(&buf[0], buf.size(), '\n'), 2);  // end of file without delimiter
  EXPECT_EQ(buf.substr(0, 2), "zz");
  EXPECT_EQ(h->read_until(&buf[0], buf.size(), '\n'), 0);
}

// Standard output may be a pipe, or a file the shell has already written to: a writer tells
// the bytes it wrote and leaves the descriptor's offset where it found it.
TEST_F(IOHandleTest, AWriterTellsItsOwnBytesOnAPipeOrBehindEarlierData) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int file = ::open(path("shared").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "first\n", 6), 6);
  // The same expectations hold for both descriptors. In the file 6 bytes come first, yet tell()
  // gives 5 and not 11, before the flush and after it.
  for (int fd : {fds[1], file}) {
    POSIXIOHandle w(fd, true);
    ASSERT_EQ(w.write("abcde", 5), 5);
    EXPECT_EQ(w.tell(), 5);
    ASSERT_EQ(w.flush(), 0);
    EXPECT_EQ(w.tell(), 5);
  }
  char buf[8];
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 5);
  ::close(fds[0]);
  EXPECT_EQ(slurp(path("shared")), "first\nabcde");
}

TEST_F(IOHandleTest, WriterKeepsFullBufferUntilMoreDataOrFlush) {
  std::unique_ptr<IOHandle> w(IOHandle::create(path("o").c_str(), "w"));
  ASSERT_TRUE(w);
  std::string block(16384, 'q');
  ASSERT_EQ(w->write(block.data(), block.size()), 16384);
  // A buffer that is exactly full stays in memory, so the file is still empty while tell() already
  // counts all 16384 bytes. One more byte pushes the full block out and stays behind itself, until
  // flush brings the file to 16385.
  EXPECT_EQ(sizeOf(path("o")), 0);
  EXPECT_EQ(w->tell(), 16384);
  ASSERT_EQ(w->write("r", 1), 1);
  EXPECT_EQ(sizeOf(path("o")), 16384);
  ASSERT_EQ(w->flush(), 0);
  EXPECT_EQ(sizeOf(path("o")), 16385);
  EXPECT_EQ(w->seek(0, SEEK_SET), -1);  // a writer only tells
  EXPECT_EQ(w->error(), EBADF);
  w.reset();
  EXPECT_EQ(slurp(path("o")), block + "r");
}

TEST_F(IOHandleTest, WrongDirectionCallsFailWithEBADF) {
  makeFile("f", 10);
  auto r = openReader(path("f"));
  EXPECT_EQ(r->write("x", 1), -1);
  EXPECT_EQ(r->error(), EBADF);
  EXPECT_EQ(r->flush(), -1);

  std::unique_ptr<IOHandle> w(IOHandle::create(path("o").c_str(), "w"));
  char c;
  EXPECT_EQ(w->read(&c, 1), -1);
  EXPECT_EQ(w->error(), EBADF);
  EXPECT_EQ(w->read_until(&c, 1, '\n'), -1);
  EXPECT_EQ(w->clone(), nullptr);
  EXPECT_EQ(w->error(), EBADF);

  POSIXIOHandle none(-1, false);
  EXPECT_EQ(none.read(&c, 1), -1);
  EXPECT_EQ(none.error(), EBADF);
}

TEST_F(IOHandleTest, FailedFlushIsReported) {
  // /dev/full opens normally and fails each write with ENOSPC, so the error can't show before the
  // buffer is flushed.
  std::unique_ptr<IOHandle> w(IOHandle::create("/dev/full", "w"));
  ASSERT_TRUE(w);
  ASSERT_EQ(w->write("hello", 5), 5);  // buffered
  EXPECT_EQ(w->flush(), -1);
  EXPECT_EQ(w->error(), ENOSPC);
  std::string big(40000, 'z');
  EXPECT_EQ(w->write(big.data(), big.size()), -1);  // needs a flush on the way
}

TEST_F(IOHandleTest, CreatePicksKindByExtension) {
  // Gives one case a directory whose name ends in .gz, to show that the extension is taken from
  // the last path component alone.
  std::filesystem::create_directory(path("dir.gz"));
  struct Case {
    const char* name;
    bool bgzf;
  };
  // The extension in any case: an output named ".GZ" is read back with zcat too.
  const Case cases[] = {{"a.vcf.gz", true}, {".gz", true},       {"a.GZ", true},       {"b.vcf.Bgz", true},
                        {"a.gzip", false},  {"dir.gz/a", false}, {"a.gz.txt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<IOHandle> h(IOHandle::create(path(c.name).c_str(), "w"));
    ASSERT_TRUE(h);
    EXPECT_EQ(dynamic_cast<BGZFHandle*>(h.get()) != nullptr, c.bgzf);
    EXPECT_EQ(dynamic_cast<POSIXIOHandle*>(h.get()) != nullptr, !c.bgzf);
  }
  // A file read goes by its bytes: plain text under ".GZ" is read as text.
  FILE* f = fopen(path("plain.GZ").c_str(), "w");
  ASSERT_TRUE(f);
  fputs("text\n", f);
  fclose(f);
  std::unique_ptr<IOHandle> in(IOHandle::create(path("plain.GZ").c_str(), "r"));
  ASSERT_TRUE(in);
  EXPECT_NE(dynamic_cast<POSIXIOHandle*>(in.get()), nullptr);
}

TEST_F(IOHandleTest, CreateReportsUnopenableFile) {
  testing::internal::CaptureStderr();
  IOHandle* h = IOHandle::create(path("missing/x.txt").c_str(), "r");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(err, "Failed to open " + path("missing/x.txt") + ": No such file or directory\n");
}

TEST_F(IOHandleTest, VprintfWritesLongTextsWhole) {
  // The lengths cover the empty text, both sides of 1024, and a text larger than the 16384-byte
  // writer buffer. The second print shows that the next text follows without a gap or a stray
  // terminator.
  for (size_t len : {0, 1, 1023, 1024, 1025, 70000}) {
    SCOPED_TRACE(len);
    std::string text(len, 'v');
    {
      // The inner scope destroys the writer before the file is read back, and with no flush call
      // it is the destructor that must write what is buffered.
      std::unique_ptr<IOHandle> w(IOHandle::create(path("p").c_str(), "w"));
      EXPECT_EQ(printTo(w.get(), "%s", text.c_str()), static_cast<ssize_t>(len));
      EXPECT_EQ(printTo(w.get(), "|%d|%s", 42, "end"), 7);
    }
    EXPECT_EQ(slurp(path("p")), text + "|42|end");
  }
}

TEST_F(IOHandleTest, CopyRangeCopiesPlainBytesAndRejectsOtherKinds) {
  std::string data = makeFile("src", 5000);
  {
    auto src = openReader(path("src"));
    std::unique_ptr<IOHandle> dst(IOHandle::create(path("dst").c_str(), "w"));
    BlockMap map;
    // Ranges are half-open: 1000 to 4500 copies 3500 bytes, 4900 to 9000 copies the last 100, and
    // 300 to 300 copies none. The map stays empty because a plain copy has no blocks to relocate.
    EXPECT_EQ(dst->copyRange(src.get(), 1000, 4500, &map), 0);
    EXPECT_EQ(dst->copyRange(src.get(), 4900, 9000, &map), 0);  // stops at end of file
    EXPECT_EQ(dst->copyRange(src.get(), 300, 300, &map), 0);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(dst->copyRange(nullptr, 0, 10, &map), -1);
    EXPECT_EQ(dst->error(), EINVAL);
  }
  EXPECT_EQ(slurp(path("dst")), data.substr(1000, 3500) + data.substr(4900));

  {
    BGZFHandle w;
    ASSERT_EQ(w.openFile(path("z.gz").c_str(), "w"), 0);
    ASSERT_EQ(w.write("abc", 3), 3);
    ASSERT_EQ(w.close(), 0);
  }
  BGZFHandle bgzf;
  ASSERT_EQ(bgzf.openFile(path("z.gz").c_str(), "r"), 0);
  std::unique_ptr<IOHandle> dst(IOHandle::create(path("dst2").c_str(), "w"));
  EXPECT_EQ(dst->copyRange(&bgzf, 0, 3, nullptr), -1);
  EXPECT_EQ(dst->error(), EINVAL);
}

TEST_F(IOHandleTest, ClonesReadIndependently) {
  std::string data = makeFile("f", 40000);
  auto src = openReader(path("f"));
  std::string a(5000, '\0'), b(7000, '\0');
  ASSERT_EQ(src->read(&a[0], 5000), 5000);
  std::unique_ptr<IOHandle> c1(src->clone());
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->tell(), 5000);
  ASSERT_EQ(c1->read(&b[0], 7000), 7000);
  EXPECT_EQ(b, data.substr(5000, 7000));
  std::unique_ptr<IOHandle> c2(c1->clone());  // a clone of a clone starts where that one is
  ASSERT_EQ(c2->read(&b[0], 7000), 7000);
  EXPECT_EQ(b, data.substr(12000, 7000));
  // The source continues where it stopped, past its own 16384-byte buffer too.
  std::string rest(35000, '\0');
  // The clones have meanwhile read up to 19000 from the same descriptor. The source must still go
  // on at 5000, so a handle can't rely on the descriptor's own offset when it refills.
  ASSERT_EQ(src->read(&rest[0], rest.size()), 35000);
  EXPECT_EQ(rest, data.substr(5000));
  ASSERT_EQ(c1->seek(39990, SEEK_SET), 39990);
  ASSERT_EQ(c1->read(&b[0], 100), 10);
  EXPECT_EQ(b.substr(0, 10), data.substr(39990));
  c1.reset();
  c2.reset();
  EXPECT_EQ(src->seek(0, SEEK_SET), 0);  // the clones left the shared descriptor open
  ASSERT_EQ(src->read(&a[0], 5000), 5000);
  EXPECT_EQ(a, data.substr(0, 5000));
}

}  // namespace
