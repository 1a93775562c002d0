// Constant tables shared by the structural-variant evidence collector and the caller: the INFO
// keys of the evidence records, the evidence type prefixes of re-alignment read names with their
// codes, and a base table that leaves everything but A, C, G and T unmapped. All are constant
// or built on first use, so no start-up order between modules matters.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

inline constexpr const char* svEvidenceKeys[11] = {"rct", "type", "ref", "alt", "end", "tmapq",
                                                   "rd", "aprrname", "aprpos", "aprend", "aprmapq"};

// The texts in listing order; their codes below follow another order ("IS" before "DD").
inline constexpr const char* svEvidenceTypeTexts[7] = {"RS", "DS", "DD", "IS", "ID", "FS", "FD"};

inline const std::map<std::string, int>& svEvidenceTypeCodes() {
  static const std::map<std::string, int> codes = {{"RS", 0}, {"DS", 1}, {"IS", 2}, {"DD", 3},
                                                   {"ID", 4}, {"FS", 5}, {"FD", 6}};
  return codes;
}

// 0 to 3 for A, C, G, T in either case; 255 for every other byte, '*' and 'N' included.
inline constexpr std::array<uint8_t, 256> svBaseTable = [] {
  std::array<uint8_t, 256> t{};
  for (uint8_t& v : t) v = 255;
  const char bases[] = "ACGT";
  for (int i = 0; i < 4; ++i) {
    t[static_cast<unsigned char>(bases[i])] = static_cast<uint8_t>(i);
    t[static_cast<unsigned char>(bases[i] + ('a' - 'A'))] = static_cast<uint8_t>(i);
  }
  return t;
}();
