// The kmer store of one kmer size: kmer records carved from blocks of 256, a map from kmer text
// to a dense id, and per id a cache of successor ids by base code.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// A kmer: length bases at `bases` (not owned; they point into an input sequence or into a text
// the factory keeps) and their polynomial hash.
struct Kmer {
  uint64_t length;
  const char* bases;
  uint64_t hash;
};

// h(s) = sum s[i] * 33^(k-1-i), bytes signed, unsigned 64-bit wrap-around.
inline uint64_t kmerHash(const char* s, uint64_t k) {
  uint64_t h = 0;
  for (uint64_t i = 0; i < k; ++i)
    h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(s[i])));
  return h;
}
inline uint64_t kmerHashPower(uint64_t k) {
  uint64_t p = 1;
  for (uint64_t i = 1; i < k; ++i) p *= 33;
  return p;
}
// The hash of the kmer one position on: drop `first`, append `next`; power = 33^(k-1).
inline uint64_t kmerHashRoll(uint64_t h, char first, char next, uint64_t power) {
  auto sb = [](char c) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c))); };
  return (h - sb(first) * power) * 33 + sb(next);
}

class KMerFactory {
 public:
  static constexpr int kRecordsPerBlock = 256;
  static constexpr size_t kBlockBytes = kRecordsPerBlock * sizeof(Kmer);

  struct Entry {
    const Kmer* kmer;
    int32_t next[5];  // successor id by base code, -1 until known
  };

  KMerFactory();
  ~KMerFactory();
  KMerFactory(const KMerFactory&) = delete;
  KMerFactory& operator=(const KMerFactory&) = delete;

  // Starts a new block of 256 records and makes its first record the next free one.
  void allocateBuff();
  // Releases every block, every id and every kept text; the factory is empty and reusable. The
  // blocks and tables are kept for the next factory of the thread, so the many short-lived
  // factories of a run do not go back to the system allocator.
  void freeAll();
  // The id of the kmer of `length` bases at `bases` with hash `hash`, committing a new record
  // and id when the text is new. The bases must outlive the factory's use of the id.
  uint64_t findOrAdd(const char* bases, uint64_t length, uint64_t hash);
  // Keeps a copy of text for kmers that belong to no input sequence; the copy lives as long as
  // the factory's records.
  const char* keepText(const std::string& text);

  uint64_t numIds() const { return entries_.size(); }
  Entry& entry(uint64_t id) { return entries_[id]; }
  const Kmer* kmer(uint64_t id) const { return entries_[id].kmer; }
  size_t numBlocks() const { return blocks.size(); }

  std::vector<void*> blocks;  // malloc'ed, kBlockBytes each
  int used = 0;               // records taken from the current block
  Kmer* current = nullptr;    // the current block, never full

 public:
  // An open-addressing slot: the kmer's hash and its id, -1 when free. The map is only ever
  // probed, never iterated, so its layout decides nothing but speed.
  struct Slot {
    uint64_t hash;
    int64_t id;
  };

 private:
  static size_t slotOf(uint64_t hash, size_t mask) {
    // The polynomial hash keeps the last bases in its low bits: mix before masking.
    return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }
  void growTable();

  std::vector<Slot> table_;  // power-of-two size, at most half full
  size_t mask_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<char[]>> texts_;
};
