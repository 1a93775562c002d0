#include "base/sysutils.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runoutputs.h"
#include "base/threadstart.h"
#include "testutil.h"

namespace {

using ::testing::HasSubstr;
using Pieces = std::vector<std::string>;

struct SplitCase {
  const char* text;
  const char* sep;
  Pieces pieces;
};

TEST(Splitting, KeepsInnerEmptyPiecesAndDropsTrailingOne) {
  const SplitCase cases[] = {
      {"a,,b,", ",", {"a", "", "b"}},
      {"", ",", {}},
      {"abc", ",", {"abc"}},
      {",a", ",", {"", "a"}},
      {",", ",", {""}},
      {"x::y", "::", {"x", "y"}},
      {"x:y::", "::", {"x:y"}},
      {"x:::y", "::", {"x", ":y"}},
  };
  for (const SplitCase& c : cases) {
    Pieces copies;
    splitString(c.text, c.sep, &copies);
    EXPECT_EQ(copies, c.pieces) << "[" << c.text << "] at [" << c.sep << "]";

    std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
    std::vector<char*> pointers;
    splitInPlace(text.data(), c.sep, &pointers);
    EXPECT_EQ(Pieces(pointers.begin(), pointers.end()), c.pieces)
        << "in place: [" << c.text << "] at [" << c.sep << "]";
    for (char* p : pointers) {
      EXPECT_TRUE(p >= text.data() && p < text.data() + text.size()) << "points into the text";
    }
  }
}

TEST(Splitting, AppendsToWhatIsThere) {
  Pieces out{"kept"};
  splitString("a,b", ",", &out);
  EXPECT_EQ(out, (Pieces{"kept", "a", "b"}));
}

TEST(Splitting, AtFirstSeparatorOnly) {
  struct Case {
    const char* text;
    const char* sep;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"key=value", "=", "key", "value"},
      {"c=2=3", "=", "c", "2=3"},
      {"b", "=", "b", ""},
      {"=v", "=", "", "v"},
      {"k=", "=", "k", ""},
      {"a->b->c", "->", "a", "b->c"},
  };
  for (const Case& c : cases) {
    std::string before = "stale", after = "stale";
    splitAtFirst(c.text, c.sep, &before, &after);
    EXPECT_EQ(before, c.before) << c.text;
    EXPECT_EQ(after, c.after) << c.text;
  }
}

TEST(KeyValueList, StoresEveryItemAndLaterKeysWin) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    Map expected;
  };
  const Case cases[] = {
      {"a=1,b,c=2=3", {{"a", "1"}, {"b", ""}, {"c", "2=3"}}},
      {"a=1,a=2", {{"a", "2"}}},
      {"a=1,,b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"a=1,", {{"a", "1"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Map out;
    parseKeyValueList(c.text, ",", "=", &out);
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

// ---------------------------------------------------------------------------------------------

class PreadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "sysutils_pread_" + std::to_string(getpid());
    content_.resize(200000);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 131 + i / 7);
    FILE* out = fopen(path_.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fwrite(content_.data(), 1, content_.size(), out), content_.size());
    ASSERT_EQ(fclose(out), 0);
    file_ = fopen(path_.c_str(), "rb");
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    if (file_) fclose(file_);
    unlink(path_.c_str());
  }

  std::string read(FILE* stream, size_t n) {
    std::string bytes(n, '\0');
    bytes.resize(fread(bytes.data(), 1, n, stream));
    return bytes;
  }

  std::string path_;
  std::string content_;
  FILE* file_ = nullptr;
};

TEST_F(PreadFileTest, StreamsReadIndependentlyOfEachOtherAndTheirSource) {
  ASSERT_EQ(read(file_, 1000), content_.substr(0, 1000));
  FILE* a = openPreadFile(file_, 4096);
  FILE* b = openPreadFile(file_, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  EXPECT_EQ(read(a, 5000), content_.substr(0, 5000)) << "starts at 0, not at the source's position";
  EXPECT_EQ(read(b, 70000), content_.substr(0, 70000));
  EXPECT_EQ(read(file_, 1000), content_.substr(1000, 1000));
  EXPECT_EQ(read(a, 10), content_.substr(5000, 10));

  ASSERT_EQ(fseek(b, 150000, SEEK_SET), 0);
  EXPECT_EQ(read(b, 100000), content_.substr(150000)) << "reads to the end of the file";
  EXPECT_TRUE(feof(b));
  EXPECT_EQ(read(a, 10), content_.substr(5010, 10));

  EXPECT_EQ(fclose(a), 0);
  EXPECT_EQ(fclose(b), 0);
  EXPECT_EQ(read(file_, 10), content_.substr(2000, 10)) << "the source stays usable";
}

TEST_F(PreadFileTest, SeeksWithinTheFileOnly) {
  FILE* s = openPreadFile(file_, 1024);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(fseek(s, 0, SEEK_END), 0);
  EXPECT_EQ(ftell(s), static_cast<long>(content_.size()));
  ASSERT_EQ(fseek(s, -100, SEEK_CUR), 0);
  EXPECT_EQ(read(s, 100), content_.substr(content_.size() - 100));

  // stdio seeks to the buffer-sized block that holds the target and reads forward from there,
  // so a target less than one buffer past the end moves the stream before it fails. Targets
  // further out fail at once.
  const long size = static_cast<long>(content_.size());
  const struct {
    long offset;
    int whence;
  } bad[] = {{-1, SEEK_SET}, {1, SEEK_END}, {-301, SEEK_CUR}, {size + 4096, SEEK_SET}};
  for (const auto& seek : bad) {
    ASSERT_EQ(fseek(s, 300, SEEK_SET), 0);
    errno = 0;
    EXPECT_EQ(fseek(s, seek.offset, seek.whence), -1) << seek.offset << " from " << seek.whence;
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read(s, 10), content_.substr(300, 10)) << "a failed seek keeps the position";
  }
  EXPECT_EQ(fclose(s), 0);
}

// The bytes this process has read through any descriptor so far.
long long bytesReadSoFar() {
  FILE* io = fopen("/proc/self/io", "r");
  long long n = -1;
  if (io) {
    char line[128];
    while (fgets(line, sizeof line, io)) {
      if (std::sscanf(line, "rchar: %lld", &n) == 1) break;
    }
    fclose(io);
  }
  return n;
}

// Looks at places all over the file, each after a seek, give the file's bytes there: within one
// block, across blocks, larger than a block, back again, to the end and past it. Looks at places
// near each other read each block of the file once, however many seeks.
TEST_F(PreadFileTest, LookupStreamsGiveTheFileAtEveryPlaceAndReadNearbyPlacesOnce) {
  const int block = 8192;
  FILE* s = openLookupFile(fileno(file_), block);
  ASSERT_NE(s, nullptr);
  const size_t size = content_.size();
  const struct {
    long offset;
    size_t n;
  } looks[] = {{0, 40}, {8000, 400}, {100, 10}, {16384, 3 * 8192 + 5}, {50000, 8192}, {8191, 1},
               {static_cast<long>(size) - 30, 100}, {static_cast<long>(size), 10}, {3, 70000}};
  for (const auto& look : looks) {
    ASSERT_EQ(fseek(s, look.offset, SEEK_SET), 0) << look.offset;
    EXPECT_EQ(read(s, look.n), content_.substr(std::min<size_t>(look.offset, size), look.n)) << look.offset;
  }
  const long long before = bytesReadSoFar();
  ASSERT_GE(before, 0);
  for (size_t at = 0; at + 60 < size; at += 300) {
    ASSERT_EQ(fseek(s, static_cast<long>(at), SEEK_SET), 0);
    EXPECT_EQ(read(s, 20), content_.substr(at, 20));
    ASSERT_EQ(fseek(s, static_cast<long>(at + 40), SEEK_SET), 0);
    EXPECT_EQ(read(s, 20), content_.substr(at + 40, 20));
  }
  EXPECT_LE(bytesReadSoFar() - before, static_cast<long long>(size + block));
  EXPECT_EQ(fclose(s), 0);
  EXPECT_EQ(read(file_, 10), content_.substr(0, 10)) << "the source keeps its place";
}

// A window stream reads of the file about what its reads take: a seek back into the window reads
// nothing again, a jump elsewhere reads a page or two rather than a window, and reading on in order
// reads each byte about once. Every read gives the file's bytes there.
TEST_F(PreadFileTest, WindowStreamsReadWhatTheirReadsTake) {
  const long window = 65536;
  FILE* s = openWindowFile(fileno(file_), window, 4096);
  ASSERT_NE(s, nullptr);
  const long size = static_cast<long>(content_.size());
  constexpr long kOn = -1;     // no seek: reading goes on from where it stands
  constexpr long kProbe = 512;  // what reading /proc/self/io adds itself
  const struct {
    long offset;
    size_t n;
    long most;  // bytes of the file it may read
    const char* what;
  } steps[] = {
      {0, 100, 8192, "a first read, at the start"},
      {kOn, 60000, 60000 + window, "reading on in order"},
      {30000, 2000, 0, "a seek back within the window"},
      {59000, 1000, 0, "a seek to the window's last bytes"},
      {150000, 10, 8192, "a jump forward"},
      {100000, 10, 8192, "a jump back, before the window"},
      {150005, 20, 8192, "the place read two jumps ago, gone with its window"},
      {150010, 30, 0, "a seek within the window of the last jump"},
      {1000, 2 * window + 5, 3 * window + 5, "a read larger than the window"},
      {size - 30, 100, 8192, "a read past the end gives what the file holds"},
      {size, 10, 0, "a read at the end gives nothing"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const long long before = bytesReadSoFar();
    ASSERT_GE(before, 0);
    const long at = step.offset == kOn ? ftell(s) : step.offset;
    if (step.offset != kOn) {
      ASSERT_EQ(fseek(s, step.offset, SEEK_SET), 0);
    }
    EXPECT_EQ(read(s, step.n), content_.substr(std::min<size_t>(at, content_.size()), step.n));
    EXPECT_LE(bytesReadSoFar() - before, step.most + kProbe);
  }
  EXPECT_EQ(fclose(s), 0);
  EXPECT_EQ(read(file_, 10), content_.substr(0, 10)) << "the source keeps its place";
}

TEST(PreadFile, RefusesAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* end = fdopen(fds[0], "r");
  ASSERT_NE(end, nullptr);
  errno = 0;
  EXPECT_EQ(openPreadFile(end, 0), nullptr);
  EXPECT_EQ(errno, ESPIPE);
  errno = 0;
  EXPECT_EQ(openLookupFile(fds[0], 4096), nullptr);
  EXPECT_EQ(errno, ESPIPE);
  errno = 0;
  EXPECT_EQ(openWindowFile(fds[0], 4096, 512), nullptr);
  EXPECT_EQ(errno, ESPIPE);
  fclose(end);
  close(fds[1]);
}

// ---------------------------------------------------------------------------------------------

TEST(SystemFigures, FileSizeAndMemory) {
  EXPECT_EQ(fileSize("/nonexistent/korv/file"), -1);
  std::string path = ::testing::TempDir() + "sysutils_size_" + std::to_string(getpid());
  FILE* out = fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  fputs("12345", out);
  fclose(out);
  EXPECT_EQ(fileSize(path.c_str()), 5);
  unlink(path.c_str());
  EXPECT_GT(peakResidentBytes(), 0);
}

TEST(SystemFigures, DescriptionIsBuiltOnceWithAlignedLabels) {
  const char* text = systemDescription();
  EXPECT_EQ(systemDescription(), text);
  std::string description(text);
  EXPECT_EQ(description.rfind("os version: ", 0), 0u) << description;
  EXPECT_THAT(description, HasSubstr("\ncpu vendor: "));
  ASSERT_FALSE(description.empty());
  EXPECT_EQ(description.back(), '\n');
  size_t lineStart = 0;
  while (lineStart < description.size()) {
    size_t lineEnd = description.find('\n', lineStart);
    std::string line = description.substr(lineStart, lineEnd - lineStart);
    EXPECT_EQ(line.find(':'), 10u) << "colons line up: [" << line << "]";
    lineStart = lineEnd + 1;
  }
}

// A run that reads many files at once starts with every descriptor the hard limit allows.
TEST(SystemFigures, OpenFileLimitRisesToTheHardLimit) {
  struct rlimit start;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &start), 0);
  if (start.rlim_max < 64) GTEST_SKIP() << "hard open-file limit " << start.rlim_max;
  struct rlimit low = start;
  low.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  raiseOpenFileLimit();
  struct rlimit now;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, start.rlim_max);
  EXPECT_EQ(now.rlim_max, start.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &start), 0);
}

// A run out of descriptors says so with its limit and the command that raises it; any other
// failure is the system's own words.
TEST(SystemFigures, FileErrorsOfTooManyOpenFilesSayHowToRaiseTheLimit) {
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const std::string limit = lim.rlim_cur == RLIM_INFINITY ? "open-file limit" : "open-file limit of " + std::to_string(lim.rlim_cur);
  const struct {
    int err;
    std::vector<std::string> words;
  } cases[] = {
      {EMFILE, {strerror(EMFILE), limit, "ulimit -n"}},
      {ENFILE, {strerror(ENFILE), limit, "ulimit -n", "fs.file-max"}},
  };
  for (const auto& c : cases) {
    const std::string text = fileErrorText(c.err);
    for (const std::string& w : c.words) EXPECT_NE(text.find(w), std::string::npos) << text << " lacks " << w;
  }
  for (int err : {ENOENT, EACCES, EIO}) EXPECT_EQ(fileErrorText(err), strerror(err));
}

// ---------------------------------------------------------------------------------------------

// An exception that leaves a noexcept function goes straight to the terminate handler, past
// the death-test machinery that would otherwise catch it.
template <typename Thrower>
void escape(Thrower thrower) noexcept {
  thrower();
}

void throwRuntimeError() { throw std::runtime_error("boom"); }
void throwInt() { throw 42; }

TEST(CrashHandlersDeathTest, UncaughtExceptionIsNamedThenBacktraced) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    void (*thrower)();
    const char* expected;
  };
  const Case cases[] = {
      {throwRuntimeError, "Uncaught exception \"std::runtime_error\": boom\nBacktrace:\n"},
      {throwInt, "Uncaught exception \"int\": \nBacktrace:\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          installCrashHandlers();
          escape(c.thrower);
        },
        ::testing::KilledBySignal(SIGABRT), HasSubstr(c.expected));
  }
}

TEST(CrashHandlersDeathTest, AbortWithoutExceptionOnlyBacktraces) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        installCrashHandlers();
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT),
      ::testing::AllOf(::testing::StartsWith("Backtrace:\n"),
                       ::testing::Not(HasSubstr("Uncaught exception"))));
}

TEST(CrashHandlersDeathTest, SignalFromOutsideStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        installCrashHandlers();
        kill(getpid(), SIGABRT);
        fprintf(stderr, "still running\n");
        _exit(0);
      },
      ::testing::KilledBySignal(SIGABRT),
      ::testing::AllOf(HasSubstr("Backtrace:\n"), ::testing::Not(HasSubstr("still running"))));
}

// Recurses until the stack runs out: the frame's buffer, and its use after the call, keep the
// compiler from making a loop of it.
volatile int deepestFrame = INT_MAX;
__attribute__((noinline)) int deepen(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= deepestFrame) return frame[0];
  return deepen(depth + 1) + frame[0];
}
void overflowStack() { (void)deepen(0); }
void* overflowStackOfThread(void*) {
  overflowStack();
  return nullptr;
}

// A crash of the run, by a fault of its own or by its signal sent from outside, takes back the
// unfinished directory of an output and the file in it, then ends the process by the signal; also
// a stack overflow, on main's thread or on one the run started, which leaves no stack to handle it
// on but the thread's signal stack.
TEST(CrashHandlersDeathTest, ACrashTakesBackTheUnfinishedFiles) {
  // Forked where it stands, so that the dying process stages its output in the test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* what;
    void (*crash)();
    int signal;
  };
  const Case cases[] = {
      {"a write through a null pointer", [] { *static_cast<volatile int*>(nullptr) = 1; }, SIGSEGV},
      {"an integer division by zero",
       [] {
         volatile int seven = 7, zero = 0;
         fprintf(stderr, "%d\n", seven / zero);
       },
       SIGFPE},
      {"std::terminate", [] { std::terminate(); }, SIGABRT},
      {"SIGBUS sent from outside", [] { kill(getpid(), SIGBUS); }, SIGBUS},
      {"SIGTRAP sent from outside", [] { kill(getpid(), SIGTRAP); }, SIGTRAP},
      {"a stack overflow on main's thread",
       [] {
         threadstart::giveSignalStack();
         overflowStack();
       },
       SIGSEGV},
      {"a stack overflow on a std::thread", [] { threadstart::start(overflowStack).join(); }, SIGSEGV},
      {"a stack overflow on a POSIX thread",
       [] {
         pthread_t thread;
         threadstart::create(&thread, overflowStackOfThread, nullptr);
         pthread_join(thread, nullptr);
       },
       SIGSEGV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef __SANITIZE_ADDRESS__
    // The address sanitizer reports these itself, and ends the process its own way.
    if (c.signal == SIGSEGV || c.signal == SIGBUS || c.signal == SIGFPE) continue;
#endif
    testutil::TempDir dir;
    const auto endedBy = [&c](int status) { return WIFSIGNALED(status) && WTERMSIG(status) == c.signal; };
    EXPECT_EXIT(
        {
          const std::string staged = runoutputs::checkOutput("Crash", dir.file("out.txt"));
          std::ofstream(staged) << "unfinished\n";
          installCrashHandlers();
          if (testutil::entries(dir.path()).size() == 1) c.crash();
          _exit(0);
        },
        endedBy, "");
    EXPECT_EQ(testutil::entries(dir.path()), std::vector<std::string>{});
  }
}

}  // namespace
