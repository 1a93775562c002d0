// The one view of the SAM headers of all read inputs of a run: the contigs merged by name, how
// each input's reference ids map onto them, the M5 digests, the read groups with their samples,
// and the @RG, @PG and @CO lines that output headers repeat.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "readdata/contig.h"

class BAMHandle;
struct BamRecord;

// One read group of one input. Every text points at a map key or value of the merged header
// (or of `attributes`), never into the handles' header structures.
struct ReadGroupInfo {
  const char* id = nullptr;                      // key text in the input's inputReadGroups map
  std::map<std::string, std::string> attributes;  // every field of the @RG line, ID included
  const char* sample = nullptr;                  // key text in sampleIndex; null without SM
  const char* platform = nullptr;                // PL value in `attributes`, or null
  const char* center = nullptr;                  // CN value in `attributes`, or null
  const char* library = nullptr;                 // LB value in `attributes`, or null
  int32_t index = 0;                             // position in readGroups
  int32_t sampleIndex = -1;                      // sample number; -1 without SM
};

// `platform`, `center` and `library` point into the attribute map's nodes. They survive the
// growth of readGroups only because a move carries the nodes along; a copy would leave them
// pointing into the old entry.
static_assert(std::is_nothrow_move_constructible<ReadGroupInfo>::value,
              "readGroups must move its entries when it grows, not copy them");

// Built once per read cache and read-only once checkContigOrder has run. Names are stored once,
// as keys of the node-based maps below, and shared by pointer; those nodes never move, so the
// object may be moved but not copied. The input handles must outlive it.
class MergedHeader {
 public:
  // Reads (when needed) and validates every input's header. Every problem found is printed on
  // standard error, then std::runtime_error "Invalid input BAM files" is thrown; exceptions of
  // BAMHandle::readHeader pass through.
  explicit MergedHeader(const std::vector<BAMHandle*>& inputs);
  MergedHeader(const MergedHeader&) = delete;
  MergedHeader& operator=(const MergedHeader&) = delete;
  MergedHeader(MergedHeader&&) = default;
  MergedHeader& operator=(MergedHeader&&) = default;

  // Puts `contigs` into the order of `reference` and checks that every input lists its contigs
  // in that order. 0, or -1 after messages on standard error; on -1 nothing changes.
  int checkContigOrder(const std::vector<Contig>& reference);
  // Why the reads cannot lie on `reference`, the contigs of the FASTA file `referencePath`: the
  // first contig of the inputs (in input and @SQ order) that it lacks or holds at another
  // length, in the words of sortContigsByReference, with both files and the fix. Empty when
  // every contig is the reference's.
  std::string referenceMismatch(const std::vector<Contig>& reference, const std::string& referencePath) const;
  // Why the reads cannot be walked in the order of `reference` (the contigs of `referencePath`,
  // every one of the inputs' among them): the first input that lists two contigs in the other
  // order, with both files and the fix. Empty when every input follows the reference's order.
  std::string contigOrderMismatch(const std::vector<Contig>& reference, const std::string& referencePath) const;

  // The read group of a record of input number `input`; never null. Throws std::runtime_error
  // when the record has no RG tag or one that its input does not declare.
  ReadGroupInfo* getReadGroup(const BamRecord* record, int input);

  std::vector<BAMHandle*> inputs;                  // not owned; position = input number
  std::vector<std::vector<int32_t>> inputTids;     // [input][merged index] -> reference id, or -1
  std::vector<std::vector<const char*>> inputContigNames;  // [input][reference id] -> name
  std::map<std::string, int32_t, std::less<>> contigIndex;  // contig name -> merged index
  std::vector<Contig> contigs;                     // merged contigs, names in contigIndex
  std::map<std::string, std::string> md5s;         // SN -> M5 text
  std::map<std::string, int32_t> cramMd5Inputs;    // SN -> the first CRAM input whose @SQ gives M5
  std::vector<std::map<std::string, int32_t, std::less<>>> inputReadGroups;  // ID -> readGroups
  std::vector<ReadGroupInfo> readGroups;           // per input, in line order
  std::vector<std::string> rgLines;                // one @RG line per distinct ID
  // The @PG lines of every input, merged: a line identical to one kept earlier is kept once
  // when the lines it follows and the lines that follow it in its input are kept once too;
  // otherwise each input keeps its own chain. A line whose ID clashes with a kept one gets the
  // ID "ID-XXXXXXXX" (8 hex digits derived from the line, so that runs repeat), and its
  // input's PP fields follow the new ID.
  std::vector<std::string> pgLines;
  std::map<std::string, std::string> sqExtras;     // SN -> fields of its @SQ line other than
                                                   // SN, LN and M5, tab-separated, as written
  std::string hdVersion;                           // highest @HD VN of the inputs ("" for none)
  std::vector<std::string> coLines;                // every @CO line of every input
  std::vector<std::vector<std::string>> coLinesByInput;  // each input's own @CO lines, as written
  std::map<std::string, int32_t, std::less<>> sampleIndex;  // SM -> sample number
  std::vector<const char*> samples;                // by sample number, names in sampleIndex

 private:
  // Keeps the extra fields of an @SQ line (its text after "@SQ\t") unless its contig has some.
  void keepSqExtras(std::string_view rest);
  // Appends one input's @PG lines (as written) to pgLines by the rule above.
  void mergePgLines(const std::vector<std::string_view>& lines);
};

// Replaces `contigs` by its entries in the order of `reference`, leaving out reference contigs
// that it does not name. 0, or -1 (contigs unchanged) after a message for every entry that the
// reference lacks or gives another start or length.
int sortContigsByReference(std::vector<Contig>& contigs, const std::vector<Contig>& reference);
