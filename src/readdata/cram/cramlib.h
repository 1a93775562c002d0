// The facade through which the rest of the program uses the CRAM library. Only the format
// test exists so far: CRAM inputs are recognised, so that they can be refused by name instead
// of being misread as BAM.
#pragma once

#include <cstdio>
#include <cstring>

struct CramLib {
  // True when the file opens, its 26-byte file definition ("CRAM", major and minor version,
  // a 20-byte file id) can be read and it begins with "CRAM"; false otherwise, also for a
  // missing file.
  static bool isCram(const char* path);
};

// Defined in the header: the read layer's library, which calls it, is linked after the CRAM
// library, so an out-of-line definition would not be found by programs that reach it only
// through the read layer.
inline bool CramLib::isCram(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  unsigned char def[26];
  size_t n = std::fread(def, 1, sizeof def, f);
  std::fclose(f);
  return n == sizeof def && std::memcmp(def, "CRAM", 4) == 0;
}
