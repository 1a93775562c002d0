#include "algo/readproc/qualcaltable.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "readdata/read.h"

// ---- QualCalTable ----

QualCalTable::QualCalTable(const std::string& path, int mode)
    : path_(path), mode_(mode), platforms_{{"ILLUMINA", 0},  {"SLX", 0},
                                           {"SOLEXA", 0},    {"SOLID", 1},
                                           {"PACBIO", 2},    {"COMPLETE_GENOMICS", 3},
                                           {"COMPLETE", 3},  {"LS454", 5},
                                           {"454", 5},       {"IONTORRENT", 6},
                                           {"CAPILLARY", 8}, {"HELICOS", 9}} {}

QualCalTable::~QualCalTable() = default;

void QualCalTable::load() {
  // The reader of the table text is not here yet, so no file can give lookup arrays; a run
  // that asked for recalibration stops rather than going on without it.
  throw std::invalid_argument("Error: QualCal failed to load table file " + path_);
}

int QualCalTable::findReadGroup(const std::string& readGroupId) const {
  auto it = readGroupIndex_.find(readGroupId);
  return it == readGroupIndex_.end() ? -1 : it->second;
}

int QualCalTable::platformIndex(const std::string& platform) const {
  std::string upper(platform);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& [name, index] : platforms_) {
    if (upper.find(name) != std::string::npos) return index;
  }
  return -1;
}

int QualCalTable::recalibrate(Read* read, uint8_t* baseQuals, char* insertionQuals,
                              char* deletionQuals, const int assignment[3]) const {
  if (!static_cast<const BAMRead*>(read)->readGroup) return 0;
  if (assignment[1] < 0 || assignment[2] < 0) return 0;
  const uint16_t flag = read->flag;
  return recalibrateQuals(assignment[1], read->length, read->bases(), assignment[2],
                          (flag & 0x10) != 0, (flag & 0x1) != 0, (flag & 0x80) != 0, baseQuals,
                          insertionQuals, deletionQuals)
             ? 1
             : 0;
}

bool QualCalTable::recalibrateQuals(int readGroup, int, const char*, int platform, bool, bool, bool,
                                    uint8_t*, char*, char*) const {
  // No lookup arrays are held yet, so every event is left as it is.
  return readGroup >= 0 && platform >= 0;
}

void QualCalTable::setStaticQuantization(const std::vector<int>& levels) {
  staticLevels_ = levels;
  staticQuantization_ = true;
}

// ---- QualCalParams ----

bool QualCalParams::parse(const std::map<std::string, std::string>& keyValues) {
  keys = keyValues;
  auto t = keyValues.find("table");
  if (t == keyValues.end()) {
    std::fprintf(stderr, "Missing table param\n");
    return false;
  }
  table = t->second;
  bool ok = true;
  for (const auto& [key, value] : keyValues) {
    const char* v = value.c_str();
    if (key == "table") {
      continue;
    } else if (key == "prior") {
      prior = std::strtod(v, nullptr);
    } else if (key == "min_qual") {
      minQual = static_cast<int>(std::strtol(v, nullptr, 10));
    } else if (key == "indel") {
      if (strcasecmp(v, "false") == 0) {
        noIndel = 1;
      } else if (strcasecmp(v, "true") == 0) {
        noIndel = 0;
      } else {
        std::fprintf(stderr, "Unknown indel val %s\n", v);
        ok = false;
      }
    } else if (key == "levels") {
      size_t from = 0;
      for (;;) {
        size_t slash = value.find('/', from);
        std::string part = value.substr(from, slash == std::string::npos ? slash : slash - from);
        long level = std::strtol(part.c_str(), nullptr, 10);
        if (level < 0) {
          std::fprintf(stderr, "Negative level %s\n", part.c_str());
          ok = false;
        } else {
          levels.push_back(static_cast<int>(level));
        }
        if (slash == std::string::npos) break;
        from = slash + 1;
      }
    } else if (key == "rounding") {
      if (strcasecmp(v, "up") == 0) {
        rounding = 0;
      } else if (strcasecmp(v, "down") == 0) {
        rounding = 1;
      } else {
        std::fprintf(stderr, "Unknown rounding val %s\n", v);
        ok = false;
      }
    } else {
      std::fprintf(stderr, "Unknown param %s\n", key.c_str());
      ok = false;
    }
  }
  return ok;
}

void QualCalParams::apply(QualCalTable* t) const {
  if (!levels.empty()) t->setStaticQuantization(levels);
  if (keys.count("rounding")) t->setRounding(rounding);
  if (keys.count("prior")) t->setPrior(prior);
  if (keys.count("min_qual")) t->setMinQual(minQual);
}
