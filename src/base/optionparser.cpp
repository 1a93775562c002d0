#include "base/optionparser.h"

#include <cstring>

namespace {
constexpr int kHelpColumn = 24;
}  // namespace

OptionParser::OptionParser(const OptionDesc* table) {
  for (const OptionDesc* row = table; row && row->name; ++row) options_.push_back(*row);
}

OptionParser::~OptionParser() { resetCache(); }

void OptionParser::resetCache() {
  delete[] longOptions_;
  longOptions_ = nullptr;
  shortOptions_.clear();
}

void OptionParser::buildCache() {
  shortOptions_.clear();
  for (const OptionDesc& row : options_) {
    if (row.shortName == 0) continue;
    shortOptions_ += static_cast<char>(row.shortName);
    if (row.hasArg == 1) shortOptions_ += ':';
    if (row.hasArg == 2) shortOptions_ += "::";
  }
  delete[] longOptions_;
  longOptions_ = new struct option[options_.size() + 1];
  for (size_t i = 0; i < options_.size(); ++i) {
    const OptionDesc& row = options_[i];
    longOptions_[i] = {row.name, row.hasArg, nullptr, static_cast<signed char>(row.shortName)};
  }
  longOptions_[options_.size()] = {nullptr, 0, nullptr, 0};
  // A fresh cache means a fresh argument vector; later calls keep walking the same one.
  optind = 1;
}

int OptionParser::getopt(int argc, char** argv, int* longIndex) {
  if (!longOptions_) buildCache();
  return getopt_long(argc, argv, shortOptions_.c_str(), longOptions_, longIndex);
}

void OptionParser::printUsage(FILE* out, const char* title) const {
  if (title) fprintf(out, "%s\n", title);
  for (const OptionDesc& row : options_) {
    if (!row.help) continue;
    int c;
    if (row.shortName) {
      c = fprintf(out, "  -%c, --%s", row.shortName, row.name);
      if (c > kHelpColumn - 1) {
        fputc('\n', out);
        c = 0;
      }
    } else {
      c = fprintf(out, "      --%s", row.name);
      if (c >= kHelpColumn) {
        fputc('\n', out);
        c = 0;
      }
    }
    const char* line = row.help;
    while (true) {
      for (; c < kHelpColumn; ++c) fputc(' ', out);
      const char* nl = strchr(line, '\n');
      size_t len = nl ? static_cast<size_t>(nl - line) : strlen(line);
      fwrite(line, 1, len, out);
      fputc('\n', out);
      if (!nl) break;
      line = nl + 1;
      c = 0;
    }
  }
}
