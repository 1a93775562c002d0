// Writes the log10 sum tables as C++ source (every entry as an exact hexadecimal literal), so
// that they are constant data of the program instead of 80,001 logarithms computed by every
// run before main. The float table holds the double entries rounded, as it always has.
// Usage: log10sumtable_gen OUT.cpp
#include <cstdio>

#include "base/log10.h"
#include "base/log10sumentry.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.cpp\n", argv[0]);
    return 1;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  const int n = log10_detail::kSumEntries;
  std::fprintf(out, "// Written by log10sumtable_gen: log10(1 + 10^(-k / %d)) for k = 0 .. %d.\n",
               log10_detail::kSumTableSteps, n - 1);
  std::fprintf(out, "#include \"base/log10.h\"\n\nnamespace log10_detail {\n\n");
  std::fprintf(out, "extern const double kSumTableDouble[kSumEntries] = {\n");
  for (int k = 0; k < n; ++k) std::fprintf(out, "%a,\n", log10_detail::sumEntry(k));
  std::fprintf(out, "};\n\nextern const float kSumTableFloat[kSumEntries] = {\n");
  // A float's value printed through a double is exact, and exactly a float again with the suffix.
  for (int k = 0; k < n; ++k)
    std::fprintf(out, "%af,\n", static_cast<double>(static_cast<float>(log10_detail::sumEntry(k))));
  std::fprintf(out, "};\n\n}  // namespace log10_detail\n");
  if (std::ferror(out) | std::fclose(out)) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
