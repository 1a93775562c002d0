#include "algo/assembler/assemblytables.h"

namespace {
constexpr std::array<int32_t, 256> makeBaseIndex() {
  std::array<int32_t, 256> v{};
  for (int32_t& x : v) x = 4;
  v['A'] = v['a'] = 0;
  v['C'] = v['c'] = 1;
  v['G'] = v['g'] = 2;
  v['T'] = v['t'] = 3;
  return v;
}
}  // namespace

// Constant-initialised, so the table is usable by any static initialiser.
const std::array<int32_t, 256> assemblyBaseIndex = makeBaseIndex();

const char assemblyEmptyString[] = "";
