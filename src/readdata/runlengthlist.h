// RunLengthList: a list of integers kept as runs of equal values, for per-position values of
// gVCF reference blocks that may span a whole contig. A run costs two variable-length integers
// (value and repeat count, a byte each for small ones), so a run of one value over 200 Mb takes
// a few bytes and a list whose every value differs from its neighbour at most two bytes a
// position for values under 64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

class RunLengthList {
 public:
  struct Run {
    int32_t value;
    uint64_t count;
  };

  RunLengthList() = default;
  RunLengthList(std::initializer_list<int32_t> values);

  // Empties the list; the storage is kept for reuse.
  void clear();
  void push_back(int32_t value) { append(value, 1); }
  // Appends `count` copies of `value` (nothing when count is 0).
  void append(int32_t value, uint64_t count);
  // Appends `from` without its first `skip` values.
  void appendFrom(const RunLengthList& from, uint64_t skip);
  // Keeps the first n values (all when there are fewer).
  void truncate(uint64_t n);
  // Drops the first n values (all when there are fewer).
  void dropLeading(uint64_t n);

  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The first value; the list must not be empty.
  int32_t front() const;
  // The value at position i < size(), found by walking the runs.
  int32_t at(uint64_t i) const;
  // The value at position k < size() of the values sorted ascending.
  int32_t kthSmallest(uint64_t k) const;
  // Bytes held by the encoding.
  size_t memoryBytes() const { return bytes_.capacity(); }
  // The runs in order; neighbouring runs always hold different values.
  std::vector<Run> runs() const;

  // Equal values in the same order (runs are kept maximal, so the encodings then match).
  bool operator==(const RunLengthList& o) const { return size_ == o.size_ && bytes_ == o.bytes_; }
  bool operator!=(const RunLengthList& o) const { return !(*this == o); }

 private:
  // Each run: zigzag varint of the value, then varint of count - 1.
  std::vector<uint8_t> bytes_;
  uint64_t size_ = 0;
  size_t lastCountOffset_ = 0;  // where the last run's count starts, when not empty
  int32_t lastValue_ = 0;
  uint64_t lastCount_ = 0;
};
