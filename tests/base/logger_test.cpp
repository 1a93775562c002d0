/*
 * Checks a logger's level filter, its live list, the text its file engine writes and its failure
 * on a null tag. Tests of filtering and formatting point a logger at an engine that stores each
 * call, so they compare fields rather than parse output. Tests of real output match the whole text
 * against a pattern, because the time stamp changes from run to run. The static logger is shared
 * between tests and only read, since its untouched defaults are under test.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Built before main, as the modules' loggers are.
Logger staticLogger("TestModule");

struct Captured {
  int level;
  std::string message;
  std::string tag;
};

class RecordingEngine : public LoggerEngine {
 public:
  void write(int level, const char* message, const char* tag) override {
    // Both C strings are copied into the record, so it stays valid after the caller's buffers are
    // gone.
    lines.push_back({level, message, tag});
  }
  std::vector<Captured> lines;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Logger, StaticLoggerTakesDefaultEngineAndLevel) {
  EXPECT_EQ(staticLogger.level, 2);
  EXPECT_EQ(staticLogger.engine, &defaultLoggerEngine);
  EXPECT_STREQ(staticLogger.tag, "TestModule");
  for (const char* name : logLevelNames) EXPECT_EQ(std::string(name).size(), 5u) << name;
}

TEST(Logger, LiveListHoldsLoggersUntilTheyAreDestroyed) {
  // Takes a fresh list on each call and counts matches by address, so a logger registered twice
  // fails as well as a missing one.
  auto count = [](const Logger* l) {
    const std::vector<const Logger*> live = liveLoggers();
    return std::count(live.begin(), live.end(), l);
  };
  EXPECT_EQ(count(&staticLogger), 1);
  // Sizes are compared with this starting value, as other static loggers may be live too.
  const size_t before = liveLoggers().size();
  {
    Logger scoped("Scoped");
    EXPECT_EQ(count(&scoped), 1);
    EXPECT_EQ(liveLoggers().size(), before + 1);
  }
  EXPECT_EQ(liveLoggers().size(), before);
  EXPECT_EQ(count(&staticLogger), 1);
}

TEST(Logger, WritesOnlyLevelsUpToItsOwn) {
  // Declared before the logger that points to it, so it is destroyed after it.
  RecordingEngine rec;
  Logger logger("Filter");
  logger.engine = &rec;
  // At the default level 2, messages 0, 1 and 2 pass while 3 and 4 are dropped, so each stored
  // index equals its level.
  for (int level : {0, 1, 2, 3, 4}) logger.log(level, "m%d", level);
  ASSERT_EQ(rec.lines.size(), 3u);
  for (int level = 0; level < 3; ++level) {
    EXPECT_EQ(rec.lines[level].level, level);
    EXPECT_EQ(rec.lines[level].message, "m" + std::to_string(level));
    EXPECT_EQ(rec.lines[level].tag, "Filter");
  }
  rec.lines.clear();
  logger.level = 4;
  logger.log(4, "trace");
  logger.level = 0;
  logger.log(1, "warn");
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0].message, "trace");
}

TEST(Logger, LongMessagesAreNotCut) {
  RecordingEngine rec;
  Logger logger("Long");
  logger.engine = &rec;
  const std::string text(5000, 'x');
  logger.log(0, "<%s>", text.c_str());
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0].message, "<" + text + ">");
}

TEST(Logger, FileEngineLineFormat) {
  char path[] = "/tmp/logger_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    FileLoggerEngine engine(std::fopen(path, "w"));
    engine.write(2, "assembled 3 regions", "Haplotyper");
    engine.write(1, "low depth", "Trimmer");
    engine.write(0, "", "X");
    engine.write(4, "t", "Y");
  }  // closing flushes
  const std::string text = slurp(path);
  std::remove(path);
  const std::string stamp = R"(\d{4}-\d{2}-\d{2}/\d{2}:\d{2}:\d{2}\.\d{6})";
  // Level names are five characters wide: INFO and WARN have a space before the colon, ERROR and
  // TRACE have none. An empty message still ends its line.
  const std::regex expected(stamp + " Haplotyper INFO :assembled 3 regions\n" +  //
                            stamp + " Trimmer WARN :low depth\n" +                  //
                            stamp + " X ERROR:\n" +                                 //
                            stamp + " Y TRACE:t\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// Library code never ends the process: the programming error is an exception for the caller.
TEST(Logger, NullTagPrintsOneInitLineAndThrows) {
  testing::internal::CaptureStderr();
  EXPECT_THROW(Logger(nullptr), std::invalid_argument);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}/[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
                                               "INIT ERROR:Initial logger with NULL tag\\.\n")))
      << err;
  // Standard error is still open.
  EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
}

}  // namespace
