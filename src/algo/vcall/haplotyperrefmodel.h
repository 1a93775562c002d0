// The reference model of the haplotype caller, free of engine state: per-quality genotype
// likelihood rows, the test of whether a read base can tell an indel from the reference, and
// the process-wide debug locations that select regions for diagnostic output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/intervallist.h"

struct ReadClip;

// Rows of log10 likelihoods of observing the reference base when j of P copies are
// non-reference: 0 .. 255 by base quality (P + 1 values), 256 the indel row (P + 1 values),
// 257 + q the activity rows (the quality rows, but diploid with three values when P <= 1).
class QualLikelihoodTable {
 public:
  static constexpr int kIndelRow = 256;
  static constexpr int kActivityRows = 257;
  static constexpr int kRows = 514;

  void build(int ploidy);
  const double* row(int i) const { return rows_[i]; }
  const double* qualRow(int q) const { return rows_[q]; }
  const double* indelRow() const { return rows_[kIndelRow]; }
  const double* activityRow(int q) const { return rows_[kActivityRows + q]; }
  int ploidy() const { return ploidy_; }

 private:
  std::vector<double> block_;
  const double* rows_[kRows] = {};
  int ploidy_ = 0;
};

// For k = 0 .. n - 1: the sum of the qualities of read bases that differ from the reference over
// the base-to-base overlap of read [readOffset, readEnd) and reference [refOffset, refEnd)
// from k to its end. `out` gets n values; n must not exceed the overlap.
void mismatchQualSuffixSums(const char* readBases, const uint8_t* quals, uint32_t readOffset, uint32_t readEnd,
                            const char* refBases, uint32_t refOffset, uint32_t refEnd, uint32_t n, int32_t* out);

// Resizes `result` to 2n (the second half is scratch); result[k] is the suffix mismatch sum of
// offset k, or -1 when no shift of up to 10 bases of read or reference makes the rest of the
// overlap fit worse (the base cannot rule out a short indel).
void indelInformativeOffsets(const char* readBases, const uint8_t* quals, uint32_t readOffset, uint32_t readEnd,
                             const char* refBases, uint32_t refOffset, uint32_t refEnd, uint32_t n,
                             std::vector<int32_t>& result);

// Debug locations from the dbgloc environment setting: region strings, "*" for all, and after
// '#' a flag word (default 1). Written once at set-up, read by every worker.
struct DebugLocation {
  std::string contig;
  uint32_t start;
  uint32_t end;
};
struct DebugSettings {
  std::vector<DebugLocation> locations;
  int32_t flags = 1;
};
DebugSettings& debugSettings();
// Replaces the settings by those of `text`: region strings separated by commas (empty items
// skipped), optionally followed by '#' and the flag word. False, leaving `out` alone, when an
// item is not a region string or the flag word is not an integer.
bool parseDebugLocations(const char* text, DebugSettings& out);
// The flag word when a location overlaps the interval (or is "*"), else 0.
int32_t debugFlagsFor(const DebugSettings& settings, const Interval& iv);
int32_t debugFlagsFor(const Interval& iv);
// Serialises the debug output of one region or inactive stretch.
std::mutex& debugMutex();

// One line per clip: "R<i>\t<name>\t<refStart + 1>\t<bases>\t<quals + 33>".
void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips);
