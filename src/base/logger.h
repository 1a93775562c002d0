// Time-stamped, tagged log lines for the modules that report progress and warnings. Every
// module owns one static Logger with its tag; all of them write through defaultLoggerEngine.
#pragma once

#include <cstdio>
#include <vector>

// Levels: 0 ERROR, 1 WARN, 2 INFO, 3 DEBUG, 4 TRACE. Every name is exactly five characters.
extern const char* const logLevelNames[5];

class LoggerEngine {
 public:
  virtual ~LoggerEngine() = default;
  // Writes one line; the engine does not filter by level.
  virtual void write(int level, const char* message, const char* tag) = 0;
};

// Writes "YYYY-MM-DD/HH:MM:SS.uuuuuu TAG LEVEL:message" lines to a stdio stream it owns.
class FileLoggerEngine : public LoggerEngine {
 public:
  // Takes ownership of `stream` and switches it to line buffering.
  explicit FileLoggerEngine(FILE* stream);
  // Flushes and closes the stream.
  ~FileLoggerEngine() override;
  FileLoggerEngine(const FileLoggerEngine&) = delete;
  FileLoggerEngine& operator=(const FileLoggerEngine&) = delete;
  void write(int level, const char* message, const char* tag) override;

 private:
  FILE* stream_;
};

// The process-wide sink over standard error. It is constructed before every other static
// object of the program and destroyed after all of them, so it closes standard error last.
extern FileLoggerEngine defaultLoggerEngine;
// The level that every named logger takes at construction: 2 (INFO).
extern int defaultLogLevel;

struct Logger {
  // A null tag is a programming error: it prints one INIT/ERROR line and throws
  // std::invalid_argument.
  explicit Logger(const char* tag);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Formats and writes the message when `lvl` is at most this logger's level.
  void log(int lvl, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

  int level;             // highest level that is written
  LoggerEngine* engine;  // not owned
  const char* tag;       // not owned; a string literal
};

// The loggers alive now, in construction order: from start-up on, every module's named logger.
std::vector<const Logger*> liveLoggers();
