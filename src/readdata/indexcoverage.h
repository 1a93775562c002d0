// Whether the index of an input covers its data, checked before the index is believed. An index
// made before its data changed still reads as a valid index: queries through it quietly miss the
// records it does not list (records appended after it was made), or land on other bytes (a file
// made again). Two cheap looks tell: the places it lists lie inside the file, and the data just past
// the last place it lists hold nothing it should list. Each format finds that place and says what
// lies there; this module judges, warns and words the refusal alike for every kind of index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class IOHandle;

namespace indexcoverage {

// What the data hold just past the last place their index lists.
enum class Past {
  kEnd,            // the end of the data, or only what an index need not list (reads without coordinates)
  kBeyondFile,     // that place lies beyond the end of the file
  kRecords,        // records the index should list
  kNoRecordStart,  // bytes that start no record there
};

struct Finding {
  Past past = Past::kEnd;
  int64_t byte = 0;     // file offset of that place (of its block, in a BGZF file)
  int64_t within = -1;  // in a BGZF file, the offset inside that block; -1: `byte` is the place
};

// A place in a BGZF file (a virtual offset) as every message names it: "offset O in the block at
// byte B". A virtual offset read as one number is no byte of the file, and the block alone is no
// place: two records in one block would be named alike.
std::string bgzfPlace(uint64_t virtualOffset);
// A place in data read through an index: bgzfPlace when `bgzf`, else "byte N".
std::string placeText(int64_t offset, bool bgzf);

// An index file, the data file it describes, and the sentence that says how to mend the index.
struct Indexed {
  std::string data;
  std::string index;
  std::string fix;
};

// The fix of an index that `command` makes again.
std::string remakeWith(const std::string& command);

// The index of the VCF file `data`: its .tbi when `tabix` (bgzip data), else its .idx (plain text,
// which no tool at hand indexes again: the fix is a bgzip copy with a .tbi).
Indexed vcfIndex(const std::string& data, bool tabix);

// How an index fails its data: it does not cover them (made before they changed), it is damaged in
// itself (found when it is loaded, checked whole), reading through it passed records by (found
// where the pieces of a run meet), or it is stale: a place it leads to holds other data than it
// lists there, as the file itself says (the data were rewritten after it was made).
enum class Failure { kDoesNotCover, kDamaged, kLeadsPastRecords, kStale };

// The refusal of an index that fails its data: both files, the cause and the fix.
std::string refusal(const Indexed& files, const std::string& cause, Failure failure = Failure::kDoesNotCover);

// "" when `finding` shows that the index covers its data, after a warning on standard error when
// the index file is older than the data file (as samtools warns: copies and downloads do not keep
// times, so age alone refuses nothing); else the refusal.
std::string judge(const Indexed& files, const Finding& finding);

// judge, raising `Error` with the refusal.
template <class Error>
void require(const Indexed& files, const Finding& finding) {
  const std::string why = judge(files, finding);
  if (!why.empty()) throw Error(why);
}

// Says what the first bytes found past the last listed place are (kEnd, kRecords or
// kNoRecordStart); `n` of them, at least one.
using Classifier = Past (*)(const unsigned char* bytes, size_t n);

// What the data file `files.data`, read through `in` (a BGZF stream addressed by virtual offsets
// when `bgzf`, else a plain one), holds from `offset` on: kBeyondFile when that lies past the
// file's end, kEnd at the end of its data, kNoRecordStart when nothing can be read there, else what
// `classify` makes of the up to `want` bytes (at most 64) found. One seek and one small read; `in`
// is left where the read ended. std::runtime_error when the file cannot be read at all.
Finding look(const Indexed& files, IOHandle* in, bool bgzf, int64_t offset, size_t want, Classifier classify);

// The size of the file `path` in bytes; std::runtime_error naming it when it cannot be told.
int64_t fileSize(const std::string& path);

}  // namespace indexcoverage
