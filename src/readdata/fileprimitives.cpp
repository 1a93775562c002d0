/*
 * Moves integers, NUL-terminated strings and run-length lists between files and memory. The FILE
 * functions stand alone, while the run-length reader takes its numbers from readIntFromHandle.
 * Those two share a one-byte lookahead, because a number is known to be over only once the byte
 * after it has been read.
 */
#include "readdata/fileprimitives.h"

#include <climits>

#include "readdata/iohandle.h"
#include "readdata/runlengthlist.h"

bool readUInt32(FILE* f, uint32_t* out) {
  uint32_t v;
  if (fread(&v, sizeof v, 1, f) != 1) return false;
  *out = v;
  return true;
}

bool readCString(FILE* f, std::string* out) {
  out->clear();
  for (;;) {
    int c = getc(f);
    if (c == EOF) return false;
    if (c == 0) return true;
    out->push_back(static_cast<char>(c));
  }
}

bool writeCString(FILE* f, const std::string& s) {
  // c_str() carries the terminator, so string and NUL go out in one write.
  return fwrite(s.c_str(), 1, s.size() + 1, f) == s.size() + 1;
}

// Goes through an unsigned char, so a 0xFF byte gives 255 and stays apart from -1.
static int nextByte(IOHandle* in) {
  unsigned char c;
  return in->read(&c, 1) == 1 ? c : -1;
}

int readIntFromHandle(IOHandle* in, int* current) {
  if (*current == 0) *current = nextByte(in);
  bool negative = false;
  if (*current == '+' || *current == '-') {
    negative = *current == '-';
    *current = nextByte(in);
  }
  // Accumulated wide and capped, so a long digit run cannot overflow.
  const int64_t cap = static_cast<int64_t>(INT_MAX) + 1;
  int64_t value = 0;
  while (*current >= '0' && *current <= '9') {
    value = value * 10 + (*current - '0');
    if (value > cap) value = cap;
    *current = nextByte(in);
  }
  // The cap is one above INT_MAX so that -2147483648 comes out exactly; a positive value is cut
  // once more to INT_MAX.
  if (negative) return static_cast<int>(-value);
  return static_cast<int>(value > INT_MAX ? INT_MAX : value);
}

bool readRunLengths(IOHandle* in, RunLengthList* out, uint64_t size) {
  out->clear();
  int current = nextByte(in);
  while (current != -1 && current != '\t') {
    int value = readIntFromHandle(in, &current);
    int count = 1;
    if (current == 'x') {
      current = 0;
      count = readIntFromHandle(in, &current);
    }
    // Checked before each append, so size - out->size() cannot wrap. With size 6, "30x5+12" leaves
    // room for one value after the first run.
    if (count < 0 || static_cast<uint64_t>(count) > size - out->size()) return false;
    out->append(value, static_cast<uint64_t>(count));
    if (current != '+') break;
    current = nextByte(in);
  }
  return current == '\t' && out->size() == size;
}
