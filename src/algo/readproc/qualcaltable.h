// Base quality recalibration tables as the read layer applies them, and the parameters of the
// QualCalFilter read filter that adjust a table before it is loaded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Read;

// A recalibration table bound to its file. After load() it is read-only and shared by every
// worker thread without locks.
class QualCalTable {
 public:
  // An empty table bound to `path` with the default settings; nothing is read. `mode` 0 makes
  // a table that recalibrates.
  QualCalTable(const std::string& path, int mode);
  virtual ~QualCalTable();
  QualCalTable(const QualCalTable&) = delete;
  QualCalTable& operator=(const QualCalTable&) = delete;

  // Reads the table file. Throws std::invalid_argument("Error: QualCal failed to load table
  // file <path>") on failure.
  void load();

  // Index of a read group in the table, -1 when the table lacks it.
  int findReadGroup(const std::string& readGroupId) const;
  // Index of the first platform name (in name order) found inside the upper-cased text, -1
  // when none is.
  int platformIndex(const std::string& platform) const;
  // Rewrites, in place, the base qualities and (when given) the Phred+33 insertion and deletion
  // qualities of a read of a known read group. `read` must be a BAMRead. `assignment` is
  // {table, read group in this table, platform}. 0, changing nothing, when the read has no
  // read group or the read group or platform index is negative; else 1.
  int recalibrate(Read* read, uint8_t* baseQuals, char* insertionQuals, char* deletionQuals,
                  const int assignment[3]) const;

  // Settings a QualCalFilter may give before load().
  void setStaticQuantization(const std::vector<int>& levels);
  void setRounding(int rounding) { rounding_ = rounding; }  // 0 to the nearest level, 1 down
  void setPrior(double prior) { prior_ = prior; }
  void setMinQual(int minQual) { minQual_ = minQual; }

  const std::string& path() const { return path_; }
  const std::vector<int>& staticLevels() const { return staticLevels_; }
  bool hasStaticQuantization() const { return staticQuantization_; }
  int rounding() const { return rounding_; }
  double prior() const { return prior_; }
  int minQual() const { return minQual_; }

 protected:
  // Rewrites the quality arrays of one read of read group `readGroup` (an index of this table);
  // false, changing nothing, when readGroup or platform is negative. A table without lookup
  // arrays for an event leaves that event's qualities as they are.
  virtual bool recalibrateQuals(int readGroup, int length, const char* bases, int platform,
                                bool reverse, bool paired, bool second, uint8_t* baseQuals,
                                char* insertionQuals, char* deletionQuals) const;

  std::string path_;
  int mode_;
  std::map<std::string, int> readGroupIndex_;  // read-group ID -> index in the table
  std::map<std::string, int> platforms_;       // platform name -> platform index
  std::vector<int> staticLevels_;
  bool staticQuantization_ = false;
  int rounding_ = 0;
  double prior_ = -1.0;
  int minQual_ = 6;
};

// The parameters of one QualCalFilter read filter, from its key=value pairs.
struct QualCalParams {
  // Checks and takes the pairs; every problem is printed on standard error. False when the
  // table key is missing or any value or key is not understood.
  bool parse(const std::map<std::string, std::string>& keyValues);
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
