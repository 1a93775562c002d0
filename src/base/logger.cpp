#include "base/logger.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>

const char* const logLevelNames[5] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

// Constant-initialised: valid before any dynamic initialiser runs.
int defaultLogLevel = 2;

// The lowest priority number the toolchain allows for user code: the linker sorts these
// initialisers ahead of all ordinary ones in every object file and static library of the
// program, and the destructor, registered first, runs last at exit.
__attribute__((init_priority(101))) FileLoggerEngine defaultLoggerEngine(stderr);

FileLoggerEngine::FileLoggerEngine(FILE* stream) : stream_(stream) {
  if (stream_) setlinebuf(stream_);
}

FileLoggerEngine::~FileLoggerEngine() {
  if (stream_) {
    std::fflush(stream_);
    std::fclose(stream_);
  }
}

void FileLoggerEngine::write(int level, const char* message, const char* tag) {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    tv.tv_sec = 0;
    tv.tv_usec = 0;
  }
  char stamp[80];
  stamp[0] = '\0';
  tm local;
  const time_t secs = tv.tv_sec;
  if (localtime_r(&secs, &local)) std::strftime(stamp, sizeof stamp, "%F/%T", &local);
  // The name table has five entries; an out-of-range level must not read past it.
  if (level < 0) level = 0;
  if (level > 4) level = 4;
  // One formatted write per line keeps lines of concurrent threads whole.
  std::fprintf(stream_, "%s.%06d %s %s:%s\n", stamp, static_cast<int>(tv.tv_usec), tag,
               logLevelNames[level], message);
}

namespace {

struct LoggerList {
  std::mutex mutex;
  std::vector<const Logger*> loggers;
};

// Function-local, so that a logger constructed by any static initialiser finds it built; it is
// destroyed after the first logger, and so after every logger that is still a static then.
LoggerList& loggerList() {
  static LoggerList list;
  return list;
}

}  // namespace

std::vector<const Logger*> liveLoggers() {
  LoggerList& list = loggerList();
  std::lock_guard<std::mutex> lock(list.mutex);
  return list.loggers;
}

Logger::~Logger() {
  LoggerList& list = loggerList();
  std::lock_guard<std::mutex> lock(list.mutex);
  auto it = std::find(list.loggers.begin(), list.loggers.end(), this);
  if (it != list.loggers.end()) list.loggers.erase(it);
}

Logger::Logger(const char* t) : level(2), engine(nullptr), tag(t) {
  if (!tag) {
    // Through the process-wide sink (constructed before any logger): an engine of its own
    // would close standard error when the exception below unwinds it.
    defaultLoggerEngine.write(0, "Initial logger with NULL tag.", "INIT");
    throw std::invalid_argument("Initial logger with NULL tag.");
  }
  engine = &defaultLoggerEngine;
  level = defaultLogLevel;
  LoggerList& list = loggerList();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.loggers.push_back(this);
}

void Logger::log(int lvl, const char* fmt, ...) const {
  if (lvl > level) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    engine->write(lvl, buf, tag);
    return;
  }
  // Rare long message: format again into a buffer that fits instead of cutting it short.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(&big[0], big.size(), fmt, ap);
  va_end(ap);
  engine->write(lvl, big.c_str(), tag);
}
