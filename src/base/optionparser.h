// Option tables and their getopt_long wrapper: one static table per component declares its
// options, drives parsing and documents them in the usage text.
#pragma once

#include <getopt.h>

#include <cstdio>
#include <string>
#include <vector>

// One row of an option table; a row with a null name ends the table.
struct OptionDesc {
  const char* name;   // long name without dashes
  int hasArg;         // 0 none, 1 required, 2 optional (getopt_long's values)
  int shortName;      // short letter, or 0 for a long-only option
  const char* help;   // help text, may hold "\n"; null keeps the option out of the usage
};

class OptionParser {
 public:
  explicit OptionParser(const OptionDesc* table);
  ~OptionParser();
  OptionParser(const OptionParser&) = delete;
  OptionParser& operator=(const OptionParser&) = delete;

  // getopt_long over the cached tables (built on first use, which also resets optind to 1).
  // Short options return their letter; long-only options return 0 with *longIndex set to the
  // row's position in options().
  int getopt(int argc, char** argv, int* longIndex);
  // Frees the caches; the next getopt rebuilds them.
  void resetCache();
  void printUsage(FILE* out, const char* title) const;

  const std::vector<OptionDesc>& options() const { return options_; }
  const std::string& shortOptions() const { return shortOptions_; }

 private:
  void buildCache();

  std::vector<OptionDesc> options_;
  std::string shortOptions_;
  struct option* longOptions_ = nullptr;
};
