// Genome intervals: region strings, interval lists read from files, and the per-contig interval
// maps through which the driver restricts and cuts its traversal.
//
// Positions are 0-based and intervals half-open [start, end). Region strings and Picard-style
// lists are 1-based and inclusive, BED files 0-based and half-open; they are converted as they
// are read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/contig.h"

class RegionResolver;

using Locus = uint32_t;

// The end of an interval that reaches the end of its contig; consumers clamp it to the contig
// length.
constexpr uint32_t kIntervalOpenEnd = 0xFFFFFFFFu;

struct Interval {
  const char* contig = nullptr;  // not owned: a name kept by the list or map holding it, or
                                 // the parsed text itself
  uint32_t start = 0;
  uint32_t end = 0;  // exclusive; kIntervalOpenEnd for "to the contig end"
};

struct IntervalEntry {
  const char* contig = nullptr;  // the owning list's copy of the name
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t strand = 0;  // 1 for "-"; only Picard-style lists set it
  std::string name;    // Picard-style lists only; "a|b" once entries a and b are merged

  // Appends `other`'s name after a "|"; an empty name on either side adds no separator.
  void joinName(const IntervalEntry& other);
};

// Intervals per contig, in byte-wise name order. Every interval's `contig` points at the key it
// is filed under, so a map may be moved but never copied.
struct IntervalMap : std::map<std::string, std::vector<Interval>> {
  IntervalMap() = default;
  IntervalMap(const IntervalMap&) = delete;
  IntervalMap& operator=(const IntervalMap&) = delete;
  IntervalMap(IntervalMap&&) = default;
  IntervalMap& operator=(IntervalMap&&) = default;
};

// Parses the coordinates of a region string, the text after its contig name and ':': empty (the
// whole contig), pos, start-, start+, start-end or start+length, 1-based and inclusive, into a
// 0-based half-open range. The whole text must be one of these forms; blanks, signs, trailing
// text and numbers beyond 32 bits are refused.
bool parseRegionCoordinates(std::string_view text, uint32_t* start, uint32_t* end);

// Parses one region string: contig, contig:, contig:pos, contig:start-, contig:start+,
// contig:start-end, contig:start+length, or "NO_COOR" with anything after a colon. On success
// returns 1, overwrites the first ':' with a terminator and points out->contig at `text`; on
// failure returns 0 and leaves `text` as it was. The whole text must be one of these forms:
// trailing text, a signed or non-numeric position, a number beyond 32 bits or coordinates
// without a contig name are failures, never read as a shorter region.
int parseInterval(Interval* out, char* text);

// Appends the comma-separated region strings of `text` (overwritten with terminators) to `map`.
// A null text adds nothing. Stops at the first piece that fails to parse, with a message, and
// returns false; intervals of earlier pieces stay.
bool parseIntervalMap(char* text, IntervalMap& map);

// Sorts and merges the overlapping or touching intervals of every contig, dropping empty and
// inverted ones; contigs whose vector was already empty are removed. Returns the intervals left.
uint64_t mergeIntervalMap(IntervalMap& map);

// Cuts a line at tabs after trimming white space at both ends, in place. Empty fields between
// consecutive tabs count; there is always at least one field. Returns the number of fields.
int splitTabFields(char* line, std::vector<char*>& fields);

// The intervals of one request: region strings, a Picard-style list or a BED file. Entries
// point at names owned by `contigIndex`, so a list may be moved but never copied.
class IntervalList {
 public:
  enum Kind { kRegions = 0, kPicard = 1, kBed = 2 };

  IntervalList() = default;
  IntervalList(const IntervalList&) = delete;
  IntervalList& operator=(const IntervalList&) = delete;
  IntervalList(IntervalList&&) = default;
  IntervalList& operator=(IntervalList&&) = default;

  // Adds comma-separated region strings; empty pieces are skipped. The first piece that fails
  // is reported and ends the call with false; entries of earlier pieces stay.
  bool parse(const char* text);
  // Adds comma-separated region strings read against a contig dictionary. On failure returns
  // false with the cause in errorCause, adding nothing and printing nothing.
  bool parse(const char* text, const RegionResolver& resolver);
  // Widens (padding > 0) or narrows (padding < 0) every non-empty entry; an open end stays
  // open when widened. Narrowing may leave entries empty or inverted for sortAndMerge to drop.
  void pad(int padding);
  // Sorts each contig's entries by start then end (equal entries keep their input order) and
  // merges overlapping or touching ones, joining their names; drops empty and inverted ones.
  void sortAndMerge();
  // Compares the Picard-style header with the reference contigs (fromReads 0: identical lists)
  // or with the read inputs' contigs (each a header contig, in header order, of equal size);
  // `source` names the file or files the contigs come from. Lists without header contigs pass.
  // Prints the first contig that differs, with the list's file and the fix, and returns false.
  bool checkContigs(const std::vector<Contig>& contigs, int fromReads, const std::string& source = "") const;
  // The per-contig entries of a Picard-style list; throws std::runtime_error for other kinds.
  std::vector<std::vector<IntervalEntry>>& getTargets();
  // Appends every entry, without strand and name, to `map` (existing vectors are extended).
  void toIntervalMap(IntervalMap& map) const;

  // Reads a Picard-style list, a BED file or a file of region strings, told apart by content.
  // Prints the cause and returns false on failure; entries read before it stay.
  // With a resolver, region strings are read against its dictionary and a BED line naming a
  // contig outside it is refused.
  bool load(const char* path, const RegionResolver* resolver = nullptr);
  // Sets `kind` from the first decisive line; false only on a read error.
  bool detectFormat(FILE* file);
  // The readers of the three kinds, each from the start of the stream.
  bool loadPicard(FILE* file);
  bool loadBed(FILE* file, const RegionResolver* resolver = nullptr);
  bool loadRegions(FILE* file, const RegionResolver* resolver = nullptr);

  int kind = kRegions;
  // Why the last load failed: the cause, and the line it was found on (0 when it concerns the
  // file as a whole). The loaders also print it.
  std::string errorCause;
  int errorLine = 0;
  // The first line of a Picard-style list whose entry ends past its header contig (0: none).
  int firstOutOfBoundLine = 0;
  std::string path;                   // the file of the last load
  std::vector<Contig> headerContigs;  // @SQ contigs of a Picard-style list, in header order
  std::map<std::string, int> contigIndex;  // name -> index into targets
  std::vector<std::vector<IntervalEntry>> targets;
  uint64_t count = 0;  // entries right after load, before any merging

 private:
  // Index of `name`, registering it (with the next free index) when new.
  int registerContig(const char* name);
  // Registers the contig when new and appends the entry under it.
  void addEntry(const char* contig, uint32_t start, uint32_t end, uint8_t strand,
                const char* name);
};
