// The kmer store of one kmer size: kmer records carved from blocks of 256, a map from kmer text
// to a dense id, and per id a cache of successor ids by base code.
#pragma once

#include <boost/unordered_map.hpp>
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
  // Releases every block, every id and every kept text; the factory is empty and reusable.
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

 private:
  struct KeyHash {
    size_t operator()(const Kmer* k) const { return static_cast<size_t>(k->hash); }
  };
  struct KeyEq {
    bool operator()(const Kmer* a, const Kmer* b) const {
      return a->hash == b->hash && a->length == b->length &&
             (a->bases == b->bases || std::memcmp(a->bases, b->bases, a->length) == 0);
    }
  };
  boost::unordered_map<const Kmer*, uint64_t, KeyHash, KeyEq> map_;
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<char[]>> texts_;
};
