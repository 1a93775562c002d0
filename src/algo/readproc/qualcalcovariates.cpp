/*
 * Turns each position of a read into the integer keys that pick its context and cycle cells, and
 * resolves platform text to the index that chooses the cycle rule. CycleKeyRows::build has to run
 * before computeCycleKeys, which for platforms 0 to 3 returns a view into those rows and for 5 to
 * 9 walks the bases itself. computeContextKeys depends only on its arguments and writes into the
 * caller's buffer. The small builders copy the constant tables into containers the caller owns.
 */
#include "algo/readproc/qualcalcovariates.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <boost/format.hpp>

const std::map<std::string, int> qualCalPlatformMap = {
    {"ILLUMINA", 0}, {"SLX", 0},   {"SOLEXA", 0},     {"SOLID", 1},
    {"PACBIO", 2},   {"COMPLETE_GENOMICS", 3},        {"COMPLETE", 3},
    {"LS454", 5},    {"454", 5},   {"IONTORRENT", 6}, {"CAPILLARY", 8},
    {"HELICOS", 9}};

const char* const qualCalTableNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1",
                                          "RecalTable2"};
const char qualCalEventLetters[3] = {'M', 'I', 'D'};

void buildBaseCodeTable(std::vector<uint32_t>* out) {
  out->assign(kQualCalBaseCode.begin(), kQualCalBaseCode.end());
}

void buildComplementTable(std::vector<char>* out) {
  out->resize(256);
  for (int c = 0; c < 256; ++c) (*out)[static_cast<size_t>(c)] = static_cast<char>(c);
  const char* from = "ACGTacgt";
  const char* to = "TGCATGCA";
  for (int i = 0; i < 8; ++i) (*out)[static_cast<uint8_t>(from[i])] = to[i];
}

void buildEventTypeLetters(std::vector<char>* out) { out->assign({'M', 'I', 'D'}); }

void buildBaseLetters(std::vector<char>* out) { out->assign({'A', 'C', 'G', 'T'}); }

// Entries already in the map stay, and a name that occurs twice ends up with its later index.
void buildNameIndexMap(std::map<std::string, int>* out, const std::string* names, int n) {
  for (int i = 0; i < n; ++i) (*out)[names[i]] = i;
}

void buildPlatformMap(std::map<std::string, int>* out) { *out = qualCalPlatformMap; }

int eventTypeIndex(const char* text) {
  if (text[0] != '\0' && text[1] == '\0') {
    switch (text[0]) {
      case 'M': return kQualCalM;
      case 'I': return kQualCalI;
      case 'D': return kQualCalD;
      default: break;
    }
  }
  // Empty and longer texts end here too; the 3 returned equals kQualCalEvents, so it must not
  // index a per-event array.
  std::fprintf(stderr, "Error: invalid operation %s\n", text);
  return 3;
}

int qualCalPlatformIndex(const std::string& platform) {
  std::string upper(platform);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const auto& [name, index] : qualCalPlatformMap) {
    if (upper.find(name) != std::string::npos) return index;
  }
  return -1;
}

void CycleKeyRows::build(int maxCycle, int lowest, int highest, int32_t invalid) {
  maxCycle_ = maxCycle;
  lowest_ = lowest;
  highest_ = highest;
  invalid_ = invalid;
  const size_t m = static_cast<size_t>(maxCycle);
  keys_.assign(4 * m, invalid);
  for (size_t i = 0; i < m; ++i) {
    const long c = static_cast<long>(i) + 1;
    keys_[i] = key(c);
    // Backward rows are aligned to their end: with maxCycle 500, entry 400 of row 1 holds cycle
    // 100 and entry 499 cycle 1, so a reverse read of 100 bases starts at entry 400.
    keys_[m + i] = key(static_cast<long>(m) - static_cast<long>(i));
    keys_[2 * m + i] = key(-c);
    keys_[3 * m + i] = key(-(static_cast<long>(m) - static_cast<long>(i)));
  }
}

const int32_t* computeContextKeys(int n, int k, int32_t* keys, int32_t invalid, const char* bases,
                                  int spanStart, int spanLength, bool reverse) {
  for (int i = 0; i < n; ++i) keys[i] = invalid;
  if (spanLength <= 0 || k < 1) return keys;
  const int spanEnd = spanStart + spanLength;
  const unsigned highShift = 2u * static_cast<unsigned>(k - 1);
  // Shifting a 32-bit one by 32 is undefined, so k of 16 and above takes 0 - 1, which sets all
  // bits.
  const uint32_t mask = (k >= 16 ? 0u : (1u << (2 * k))) - 1u;
  uint32_t key = 0;
  int run = 0;  // regular bases in a row, ending with the current one, in sequencing order
  // The newest base enters at the top and the earliest leaves at the bottom, so the key keeps
  // the earliest base of the window in its lowest two bits.
  auto step = [&](int i, uint8_t code) {
    if (code > 3) {
      run = 0;
      key = 0;
      return;
    }
    // With k = 2 the bases A, C, G give 0, then 1 << 2 = 4, then (4 >> 2) | (2 << 2) = 9; the
    // first A has a run of only 1 and keeps `invalid`.
    key = ((key >> 2) | (static_cast<uint32_t>(code) << highShift)) & mask;
    if (++run >= k) keys[i] = static_cast<int32_t>(key);
  };
  if (!reverse) {
    for (int i = spanStart; i < spanEnd; ++i) step(i, kQualCalBaseCode[static_cast<uint8_t>(bases[i])]);
  } else {
    for (int i = spanEnd - 1; i >= spanStart; --i) {
      step(i, kQualCalComplementCode[static_cast<uint8_t>(bases[i])]);
    }
  }
  return keys;
}

namespace {

[[noreturn]] void throwCycleTooLong(int n, int maxCycle) {
  throw std::invalid_argument(
      (boost::format("Error: cycle %d exceeding the maximum allowed: %d") % n % maxCycle).str());
}

bool isFlowBase(char c) { return c == 'T' || c == 'A' || c == 'C' || c == 'G'; }

}  // namespace

const int32_t* computeCycleKeys(const char* bases, int n, int platform, bool second, bool reverse,
                                const CycleKeyRows& rows, int32_t* idKeys) {
  const int maxCycle = rows.maxCycle();
  if (platform >= 0 && platform <= 3) {
    if (n > maxCycle) throwCycleTooLong(n, maxCycle);
    const int32_t* m = rows.row((reverse ? 1 : 0) + (second ? 2 : 0)) + (reverse ? maxCycle - n : 0);
    const int32_t invalid = rows.invalid();
    // Insertion and deletion events get no cycle within four bases of either end. Up to 8 bases
    // the two ends cover the whole read and n - 8 would be no usable copy length; with 9 bases
    // only position 4 keeps its key.
    if (n <= 8) {
      for (int i = 0; i < n; ++i) idKeys[i] = invalid;
    } else {
      for (int i = 0; i < 4; ++i) idKeys[i] = invalid;
      std::memcpy(idKeys + 4, m + 4, sizeof(int32_t) * static_cast<size_t>(n - 8));
      for (int i = n - 4; i < n; ++i) idKeys[i] = invalid;
    }
    return m;
  }
  if (platform >= 5 && platform <= 9) {
    if (n > maxCycle) throwCycleTooLong(n, maxCycle);
    const long stepBy = second ? -1 : 1;
    long cycle = stepBy;
    int pos = reverse ? n - 1 : 0;
    const int dir = reverse ? -1 : 1;
    auto inside = [&] { return pos >= 0 && pos < n; };
    static const char kFlowOrder[4] = {'T', 'A', 'C', 'G'};
    // Each pass is one cycle through the flows T, A, C, G, and a run of equal bases shares a flow:
    // TTACGTA gives cycle 1 to TTACG and cycle 2 to TA.
    while (inside()) {
      const int32_t key = rows.key(cycle);
      for (char flow : kFlowOrder) {
        while (inside() && bases[pos] == flow) {
          idKeys[pos] = key;
          pos += dir;
        }
      }
      cycle += stepBy;
      // A base outside the flow order takes a cycle of its own.
      if (inside() && !isFlowBase(bases[pos])) {
        // Moving pos here keeps the outer loop from running forever: none of the four flows
        // matches such a base, lower-case letters included.
        idKeys[pos] = rows.key(cycle);
        pos += dir;
      }
    }
    return idKeys;
  }
  throw std::invalid_argument(
      (boost::format("Error: the specified platform index %d is not supported") % platform).str());
}
