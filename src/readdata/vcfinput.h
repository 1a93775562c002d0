// What the users of an indexed VCF input need besides the region reader: the contig check of
// an input against the reference, and a walk over the INFO pairs or one sample's FORMAT values
// of a cached record without copying them.
#pragma once

#include <cstdint>

#include "readdata/vcfcache.h"

class FastaReader;

// True when no reference is given; otherwise opens the file as a VCFCache (with its errors;
// `option` names the input where it is a stream) and compares the contig lines of its header
// with the reference's contigs. Mismatches are printed to stderr.
bool checkVcfContigs(FastaReader* reference, const char* path, bool strict, const char* option = nullptr);

// Walks the INFO pairs (sample < 0) or the FORMAT keys of a record together with the values of
// one sample column. Keys and values are spans inside the record's line, not NUL-terminated.
struct VCFFieldIterator {
  const VCFCache::Record* record;
  int32_t sample;         // negative: INFO; n >= 0: sample column n (0 = first)
  int32_t index;          // pairs produced so far (1 on the first); -1 once the walk has ended
  const char* sampleEnd;  // end of the chosen sample column; not set for INFO
  const char* key;
  const char* value;
  int32_t keyLength;
  int32_t valueLength;

  // Positions the iterator on the first pair (or ends the walk at once).
  void init(const VCFCache::Record* rec, int sampleColumn);
  // Moves to the next pair; `index` becomes -1 after the last.
  void next();
};
