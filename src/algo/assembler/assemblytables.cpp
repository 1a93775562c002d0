#include "algo/assembler/assemblytables.h"

namespace {
struct BaseIndexTable {
  int32_t v[256];
  constexpr BaseIndexTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = 4;
    v['A'] = v['a'] = 0;
    v['C'] = v['c'] = 1;
    v['G'] = v['g'] = 2;
    v['T'] = v['t'] = 3;
  }
};
constexpr BaseIndexTable kBaseIndex;
}  // namespace

// Constant-initialised, so the table is usable by any static initialiser.
extern const int32_t assemblyBaseIndex[256];
const int32_t assemblyBaseIndex[256] = {
#define R4(i) kBaseIndex.v[i], kBaseIndex.v[i + 1], kBaseIndex.v[i + 2], kBaseIndex.v[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};

const char assemblyEmptyString[] = "";
