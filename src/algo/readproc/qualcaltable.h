// Base quality recalibration tables as the read layer applies them: the argument block every
// table carries, the empirical-quality estimate, the table loaded from its text file with one
// lookup array per read group and event, and the parameters of the QualCalFilter read filter
// that adjust a table before it is loaded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/readproc/qualcalcovariates.h"

class Read;

// Errors are counted in units of 2^-24 so that fractional errors add up exactly in any order.
constexpr double kQualCalErrorScale = 16777216.0;

// Limits on what a table file may ask for. The lookup arrays grow with 4^k per context length
// and with the cycle range, so a few bytes of arguments could otherwise demand any amount of
// memory; real tables stay far below these.
constexpr int kQualCalMaxContextSize = 10;
constexpr int kQualCalMaxCycleValue = 100000;
constexpr uint64_t kQualCalMaxLookupBytes = uint64_t{1} << 31;  // all lookup arrays of a table

// One cell of a recalibration table.
struct QualCalCell {
  double reported = 0;      // reported quality
  double empirical = -1.0;  // empirical quality, -1 until estimated
  int64_t observations = 0;
  int64_t errors = 0;  // units of 2^-24
};
static_assert(sizeof(QualCalCell) == 32, "cells are 32 bytes in part files");

// The argument block of a table. Most fields are only carried from file to file; the context
// sizes, the cycle limit, the quality cap, the quantizer level count, prior and min_qual change
// results.
struct QualCalArgs {
  int32_t maxQuality = 93;
  std::string binary_tag_name;
  std::vector<std::string> covariate;
  std::string default_platform;
  int8_t deletions_default_quality = 45;
  std::string force_platform;
  int32_t indels_context_size = 3;
  int8_t insertions_default_quality = 45;
  int8_t low_quality_tail = 2;
  int32_t maximum_cycle_value = 500;
  int32_t mismatches_context_size = 2;
  int8_t mismatches_default_quality = -1;
  bool no_standard_covs = false;
  int32_t quantizing_levels = 16;
  double prior = -1.0;  // > 0: prior mean of the read-group level of M events
  bool run_without_dbsnp = false;
  int32_t min_qual = 6;  // quality bytes below it are never recalibrated
  int32_t keepQuantization = 0;
  uint8_t contextClipQuality = 2;

  // Takes one row of the Arguments table ("key<TAB>value"). False on a bad row, with a message
  // on standard error except for a boolean that is neither "true" nor "false".
  bool parseRow(const char* line);
  // Context length of an event type.
  int contextSize(int event) const {
    return event == kQualCalM ? mismatches_context_size : indels_context_size;
  }
};

// The most likely quality (0 to 60, capped at maxQuality) of cells with `observations` and
// `errors` (in errors, not units), under a prior centred on `priorMean`. Always a whole number.
double estimateEmpiricalQuality(int64_t observations, int maxQuality, double priorMean,
                                double errors);
// The prior over quality shifts: n + 1 entries, entry d = log10(0.9 e^(-2 d^2)), -DBL_MAX where
// that is not finite.
void buildQualityPriorTable(std::vector<double>* out, int n);

// A map from quality to quantized quality.
struct QualQuantization {
  std::vector<uint8_t> map;
  std::vector<int64_t> counts;
  int32_t entries = 0;
};

// A recalibration table bound to its file. After load() it is read-only and shared by every
// worker thread without locks.
class QualCalTable {
 public:
  // The rows of one read group and event as read from the file, keyed by quality byte (Phred+33
  // for I and D). The file's EmpiricalQuality column is not kept.
  struct EventRows {
    bool hasTotal = false;  // a RecalTable0 row was read
    QualCalCell total;
    std::map<int, QualCalCell> qualities;
    std::map<int, std::map<std::string, QualCalCell>> contexts;
    std::map<int, std::map<std::string, QualCalCell>> cycles;  // and any other covariate name
    int lowestQuality = 255;
    int highestQuality = 0;
  };
  struct ReadGroupRows {
    EventRows events[kQualCalEvents];
  };

  // An empty table bound to `path` with the default settings; nothing is read. `mode` 0 makes
  // a table that computes its lookup arrays when loaded; any other value keeps the rows instead.
  QualCalTable(const std::string& path, int mode);
  virtual ~QualCalTable();
  QualCalTable(const QualCalTable&) = delete;
  QualCalTable& operator=(const QualCalTable&) = delete;

  // Reads the table file. Throws std::invalid_argument("Error: QualCal failed to load table
  // file <path>", followed by " at line <n>" where a line is at fault) on failure, after the
  // cause was printed on standard error.
  void load();
  // Reads a table text file whose header lines are split at any of `separators`, then computes
  // the lookup arrays unless `noCompute`. False, with a message on standard error, on failure.
  bool readText(const std::string& path, const char* separators, bool noCompute);
  // Builds the lookup arrays from the rows read, then frees the rows. False, with a message,
  // when the arrays would exceed kQualCalMaxLookupBytes.
  bool computeEmpiricalQualities();

  // Index of a read group in the table, -1 when the table lacks it.
  int findReadGroup(const std::string& readGroupId) const;
  // Index of the first platform name (in name order) found inside the upper-cased text, -1
  // when none is.
  int platformIndex(const std::string& platform) const { return qualCalPlatformIndex(platform); }
  // Rewrites, in place, the base qualities and (when given) the Phred+33 insertion and deletion
  // qualities of a read of a known read group. `read` must be a BAMRead. `assignment` is
  // {table, read group in this table, platform}. 0, changing nothing, when the read has no
  // read group or the read group or platform index is negative; else 1. Throws
  // std::invalid_argument for a read longer than the table's maximum_cycle_value.
  int recalibrate(Read* read, uint8_t* baseQuals, char* insertionQuals, char* deletionQuals,
                  const int assignment[3]) const;

  // Settings a QualCalFilter may give before load().
  void setStaticQuantization(const std::vector<int>& levels);
  void setRounding(int rounding) { rounding_ = rounding; }  // 0 to the nearest level, 1 down
  void setPrior(double prior) { args_.prior = prior; }
  void setMinQual(int minQual) { args_.min_qual = minQual; }

  const std::string& path() const { return path_; }
  const std::vector<int>& staticLevels() const { return staticLevels_; }
  bool hasStaticQuantization() const { return staticQuantization_; }
  int rounding() const { return rounding_; }
  double prior() const { return args_.prior; }
  int minQual() const { return args_.min_qual; }
  const QualCalArgs& args() const { return args_; }
  const QualQuantization& quantization() const { return quantization_; }
  // The rows read (empty once the lookup arrays are computed) and the cycle range of the file's
  // Cycle rows (lowest > highest when it had none).
  const std::map<std::string, ReadGroupRows>& rows() const { return rows_; }
  int lowestCycle() const { return lowestCycle_; }
  int highestCycle() const { return highestCycle_; }

  // Row parsers of the file's tables, one line each; false on a row that fails the load.
  bool parseQuantizedRow(const char* line);
  bool parseRecalTable0Row(const char* line);
  bool parseRecalTable1Row(const char* line);
  bool parseRecalTable2Row(const char* line);

 protected:
  // Rewrites the quality arrays of one read of read group `readGroup` (an index of this table);
  // false, changing nothing, when readGroup or platform is negative. A table without lookup
  // arrays for an event leaves that event's qualities as they are.
  virtual bool recalibrateQuals(int readGroup, int length, const char* bases, int platform,
                                bool reverse, bool paired, bool second, uint8_t* baseQuals,
                                char* insertionQuals, char* deletionQuals) const;

  std::string path_;
  long failedLine_ = 0;  // the line of the table that readText stopped at, 0 for none
  int mode_;
  std::map<std::string, int> readGroupIndex_;  // read-group ID -> index in the table

 private:
  // The lookup array of one read group and event: byte 0 is the value of qualities outside
  // [lowest, highest]; quality q, context key c and cycle key y stand at
  // 1 + (q - lowest) * contexts * cycleSlots_ + c * cycleSlots_ + y.
  struct Lookup {
    std::vector<uint8_t> bytes;  // empty: the event is not recalibrated
    int lowest = 0;
    int highest = -1;
    int contexts = 1;
  };

  void applyStaticLevels();
  uint8_t quantize(double v) const;
  void computeLookup(const EventRows& rows, int event, Lookup* out);

  QualCalArgs args_;
  std::map<std::string, ReadGroupRows> rows_;
  int lowestCycle_ = 2147483647;
  int highestCycle_ = -2147483647;
  int quantizedRows_ = 0;  // row count of the Quantized table being read
  QualQuantization quantization_;
  std::vector<int> staticLevels_;
  bool staticQuantization_ = false;
  int rounding_ = 0;
  bool computed_ = false;
  std::vector<Lookup> lookups_;  // read-group index * 3 + event
  int cycleSlots_ = 1;
  CycleKeyRows cycleKeyRows_;
};

// The parameters of one QualCalFilter read filter, from its key=value pairs.
struct QualCalParams {
  // Checks and takes the pairs; every problem is printed on standard error. False when the
  // table key is missing or any value or key is not understood.
  bool parse(const std::map<std::string, std::string>& keyValues);
  // Whether two values of the parameter `key` set it alike, read as parse reads them: the
  // same words, the same number (min_qual, prior) or levels, indel and rounding in any case,
  // two names of one table file. A value parse refuses is the same only as itself.
  static bool sameValue(const std::string& key, const std::string& a, const std::string& b);
  // Hands the levels (when any) and the settings whose keys were given to `table`, before it
  // is loaded.
  void apply(QualCalTable* table) const;

  std::string table;  // path of the table file
  double prior = 0;
  int minQual = 0;
  std::vector<int> levels;                  // static quantization levels
  int32_t noIndel = 0;                      // 1: recalibrate base qualities only ("indel=false")
  uint8_t rounding = 1;                     // 0 up (to the nearest level), 1 down
  std::map<std::string, std::string> keys;  // every pair given
};
