// The record that a read output (BAM or CRAM) of a --shard run keeps in its header, and the
// check of read inputs that are parts of one split.
//
// A part of a split names in one @CO line of its header what the run that made it covered:
//
//   @CO<TAB>driver-part: split=<digest>; scope=<scope>; regions=<regions>
//
// - split: a digest of the run's inputs (their canonical absolute paths, or the names given on
//   its command line where a path cannot be resolved) and algorithm names.
//   Parts of one split share it; the same regions of other inputs (a tumour and a normal part)
//   do not.
// - scope: what the whole split covers, that is the run's --interval regions, or "reference"
//   when the run had none (or they covered every contig whole); ",NO_COOR" follows when the run
//   traversed the unmapped reads. Regions are written as shardcoverage::format writes them; a
//   text longer than kMaxScopeText is replaced by "md5:" and the MD5 of that text.
// - regions: the part's own regions (its --shard regions within the scope), NO_COOR last when
//   the part holds the unmapped reads.
// Contig names hold no blanks, so "; " can only separate fields.
//
// Only outputs of --shard runs carry the line, and an output never repeats the records of its
// inputs: a single run's output stays as it was, and a join of parts is not itself a part.
//
// When read inputs are read together, those with the same split are the parts of one split and
// must add up to it: one scope for all (parts made over different --interval regions are
// refused, since no join of them is one run), no two overlapping (NO_COOR included), and no
// stretch of the scope (a whole contig, NO_COOR) left to no part. One part alone, and inputs of
// different splits, are read as ordinary inputs. Inputs without a record (written by older
// builds) are checked by the @PG command line that made them: parts of one split must not
// overlap.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "readdata/contig.h"

struct IntervalMap;

namespace readpartrecord {

// Longer scopes are kept as a digest: a whole-exome interval list would make a header of
// megabytes.
constexpr size_t kMaxScopeText = 2000;

struct Record {
  std::string split;
  std::string scope;
  std::string regions;
};

// The record of a --shard run over `contigs` (the run's contigs, without NO_COOR): `intervals`
// are the run's --interval regions (null without --interval), `shards` its --shard regions,
// `unmapped` whether the run traverses the unmapped reads when a shard names NO_COOR.
Record make(const std::vector<Contig>& contigs, const IntervalMap* intervals, const IntervalMap& shards,
            bool unmapped, const std::vector<std::string>& inputs, const std::vector<std::string>& algos);

// The header line (without line feed) and its reading. isRecordLine says whether a header line
// is a record at all; parseLine is false for a record line that is malformed.
std::string line(const Record& record);
bool isRecordLine(std::string_view line);
bool parseLine(std::string_view line, Record* out);

// Checks the read inputs `paths` of one run, given each input's @CO and @PG lines (same order)
// and the merged contigs; throws std::invalid_argument naming the inputs and the reason when an
// input is given twice, a record is malformed, or parts of one split do not add up (see above).
void checkInputs(const std::vector<std::string>& paths, const std::vector<std::vector<std::string>>& coLines,
                 const std::vector<std::vector<std::string>>& pgLines, const std::vector<Contig>& contigs);

}  // namespace readpartrecord
