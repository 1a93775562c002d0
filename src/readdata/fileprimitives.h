// Small readers and writers for binary index files and the run-length lists of gVCF block
// lines. None keeps state between calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class IOHandle;
class RunLengthList;

// One 4-byte integer in host byte order; false (out unchanged) when a whole one cannot be read.
bool readUInt32(FILE* f, uint32_t* out);
// Bytes up to a NUL (consumed, not stored); false at end of file or on failure, `out` then
// holding the bytes read so far.
bool readCString(FILE* f, std::string* out);
// The string's bytes and a NUL in one write; true when all were written.
bool writeCString(FILE* f, const std::string& s);

// Reads an optionally signed decimal through `in`, byte by byte. *current is the byte already
// read ahead, 0 for none; on return it holds the first byte after the number, or -1 at the end
// of input. No digit gives 0. Values beyond the int range saturate.
int readIntFromHandle(IOHandle* in, int* current);

// Reads a list "value[xcount]+value[xcount]+...TAB" into `out`. True only when the list ends
// with a TAB and holds exactly `size` values; a run that would pass `size` (or a negative
// count) fails before anything is stored for it.
bool readRunLengths(IOHandle* in, RunLengthList* out, uint64_t size);
