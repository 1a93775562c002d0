// The covariates of base quality recalibration besides read group and quality: the sequence
// context of a base and its machine cycle, each turned into a small integer key per position of
// one read, and the platform of a read group, which selects the cycle rule. Counting and
// recalibration call the same routines with their own table's settings, so a key means the same
// cell on both sides. Also the constant tables of the module.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Event types of recalibration: a base's own quality (mismatch), and the qualities of an
// insertion or a deletion next to it.
enum QualCalEvent : int { kQualCalM = 0, kQualCalI = 1, kQualCalD = 2, kQualCalEvents = 3 };

namespace qualcal_detail {

constexpr std::array<uint8_t, 256> makeBaseCodes(bool complemented) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 4;
  const char* letters = "ACGT";
  for (int c = 0; c < 4; ++c) {
    const uint8_t code = static_cast<uint8_t>(complemented ? 3 - c : c);
    t[static_cast<uint8_t>(letters[c])] = code;
    t[static_cast<uint8_t>(letters[c] - 'A' + 'a')] = code;
  }
  // '*' has no complement of its own, so it stays '*' and keeps A's code on either strand.
  t[static_cast<uint8_t>('*')] = 0;
  return t;
}

}  // namespace qualcal_detail

// Two-bit code of a base (A 0, C 1, G 2, T 3, either case, '*' as A), 4 for any other byte.
inline constexpr std::array<uint8_t, 256> kQualCalBaseCode = qualcal_detail::makeBaseCodes(false);
// The code of the base's complement, as a reverse-strand read is sequenced.
inline constexpr std::array<uint8_t, 256> kQualCalComplementCode =
    qualcal_detail::makeBaseCodes(true);

// The constant tables, in the forms other modules take them.
void buildBaseCodeTable(std::vector<uint32_t>* out);  // 256 codes as above
void buildComplementTable(std::vector<char>* out);    // 256 bytes; A<->T, C<->G, else itself
void buildEventTypeLetters(std::vector<char>* out);   // 'M', 'I', 'D'
void buildBaseLetters(std::vector<char>* out);        // 'A', 'C', 'G', 'T'
void buildNameIndexMap(std::map<std::string, int>* out, const std::string* names, int n);
void buildPlatformMap(std::map<std::string, int>* out);

// Platform name -> platform index: 0 to 3 follow the discrete cycle rule, 5 to 9 the flow rule.
extern const std::map<std::string, int> qualCalPlatformMap;
// Section names of the table text file, in file order.
extern const char* const qualCalTableNames[5];
extern const char qualCalEventLetters[3];  // "MID"

// Event type of the letter "M", "I" or "D"; any other text prints "Error: invalid operation "
// and the text on standard error and gives 3.
int eventTypeIndex(const char* text);

// Index of the first platform name (in name order) found anywhere inside the upper-cased text;
// -1 when none is.
int qualCalPlatformIndex(const std::string& platform);

// Cycle keys for a cycle range [lowest, highest]: cycle c has key c - lowest inside the range,
// else `invalid`. Four rows of `maxCycle` keys: row 0 holds the keys of cycles 1 .. M, row 1 of
// M .. 1, row 2 of -1 .. -M, row 3 of -M .. -1. A read takes row reverse + 2 * second.
class CycleKeyRows {
 public:
  CycleKeyRows() = default;
  void build(int maxCycle, int lowest, int highest, int32_t invalid);

  int maxCycle() const { return maxCycle_; }
  int lowest() const { return lowest_; }
  int highest() const { return highest_; }
  int32_t invalid() const { return invalid_; }
  int32_t key(long cycle) const {
    return cycle >= lowest_ && cycle <= highest_ ? static_cast<int32_t>(cycle - lowest_) : invalid_;
  }
  const int32_t* row(int r) const { return keys_.data() + static_cast<size_t>(r) * maxCycle_; }

 private:
  int maxCycle_ = 0;
  int lowest_ = 0;
  int highest_ = -1;
  int32_t invalid_ = 0;
  std::vector<int32_t> keys_;
};

// Context keys of the n positions of a read, written to `keys` (room for n). A key packs the k
// bases that end with the position in sequencing order, two bits each, the earliest in the
// lowest bits; `invalid` (4^k) marks positions outside the span [spanStart, spanStart +
// spanLength), positions with fewer than k span bases before them in sequencing order, and
// positions whose context holds a base other than A, C, G, T. A reverse read is read backwards
// and complemented. Returns `keys`.
const int32_t* computeContextKeys(int n, int k, int32_t* keys, int32_t invalid, const char* bases,
                                  int spanStart, int spanLength, bool reverse);

// Cycle keys of a read of n bases on the platform's cycle rule. Returns the keys of M events
// (a view into `rows` or into `idKeys`) and leaves the keys of I and D events in `idKeys`
// (room for n). Throws std::invalid_argument for a read longer than rows.maxCycle() and for a
// platform index without a cycle rule.
const int32_t* computeCycleKeys(const char* bases, int n, int platform, bool second, bool reverse,
                                const CycleKeyRows& rows, int32_t* idKeys);
