/*
 * Keeps a list of integers as a byte string of runs. All changes end in append, which either
 * rewrites the count at the tail or adds a run; this keeps neighbouring runs different, which
 * comparing the bytes for equality relies on. Shortening from either end decodes the runs and
 * appends them again, while lookups decode from the front.
 */
#include "readdata/runlengthlist.h"

#include <algorithm>
#include <utility>

namespace {

// Seven bits a byte, low group first, the high bit marking that more follow: 300 becomes 0xAC
// 0x02.
void putVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Leaves p just past the number, so successive calls read value, count, value and so on; p must
// stand at the start of a complete varint.
uint64_t getVarint(const uint8_t*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
}

// Small magnitudes of either sign take one byte.
uint32_t zigzag(int32_t v) { return (static_cast<uint32_t>(v) << 1) ^ (v < 0 ? 0xffffffffu : 0u); }

// The low bit carries the sign: 3 gives half 1, inverted to -2.
int32_t unzigzag(uint64_t z) {
  uint32_t half = static_cast<uint32_t>(z >> 1);
  return static_cast<int32_t>((z & 1) ? ~half : half);
}

}  // namespace

RunLengthList::RunLengthList(std::initializer_list<int32_t> values) {
  for (int32_t v : values) push_back(v);
}

void RunLengthList::clear() {
  bytes_.clear();
  size_ = 0;
  lastCountOffset_ = 0;
  lastValue_ = 0;
  lastCount_ = 0;
}

void RunLengthList::append(int32_t value, uint64_t count) {
  if (count == 0) return;
  size_ += count;
  // The test for empty is needed because lastValue_ is 0 in an empty list, where a first 0 would
  // seem to continue a run.
  if (!bytes_.empty() && value == lastValue_) {
    // The last run grows: its count is the last varint.
    lastCount_ += count;
    const uint64_t c = lastCount_ - 1;
    if (c < 0x80) {
      bytes_.back() = static_cast<uint8_t>(c);  // one byte before as well, counts only grow
    } else {
      // The count may need more bytes than before, so it is cut off and written anew: going from
      // 128 to 129 copies stores 128 instead of 127, two bytes instead of one.
      bytes_.resize(lastCountOffset_);
      putVarint(bytes_, c);
    }
    return;
  }
  putVarint(bytes_, zigzag(value));
  lastCountOffset_ = bytes_.size();
  lastValue_ = value;
  lastCount_ = count;
  putVarint(bytes_, count - 1);
}

std::vector<RunLengthList::Run> RunLengthList::runs() const {
  std::vector<Run> out;
  const uint8_t* p = bytes_.data();
  const uint8_t* e = p + bytes_.size();
  while (p < e) {
    int32_t value = unzigzag(getVarint(p));
    out.push_back({value, getVarint(p) + 1});
  }
  return out;
}

// A run skipped whole reaches append with count 0 and adds nothing. Skipping 4 of 5,5,5,7,7 drops
// three, then one, and appends a single 7.
void RunLengthList::appendFrom(const RunLengthList& from, uint64_t skip) {
  for (const Run& r : from.runs()) {
    uint64_t dropped = std::min(skip, r.count);
    skip -= dropped;
    append(r.value, r.count - dropped);
  }
}

void RunLengthList::truncate(uint64_t n) {
  if (n >= size_) return;
  // The runs are copied out first, since clear() empties the bytes they are decoded from.
  std::vector<Run> kept = runs();
  clear();
  for (const Run& r : kept) {
    if (n == 0) break;
    uint64_t take = std::min(n, r.count);
    append(r.value, take);
    n -= take;
  }
}

void RunLengthList::dropLeading(uint64_t n) {
  if (n == 0) return;
  RunLengthList rest;
  rest.appendFrom(*this, n);
  *this = std::move(rest);
}

int32_t RunLengthList::front() const {
  const uint8_t* p = bytes_.data();
  return unzigzag(getVarint(p));
}

int32_t RunLengthList::at(uint64_t i) const {
  const uint8_t* p = bytes_.data();
  for (;;) {
    int32_t value = unzigzag(getVarint(p));
    uint64_t count = getVarint(p) + 1;
    if (i < count) return value;
    i -= count;
  }
}

// Sorts whole runs rather than single values, then walks their counts: for 5,5,5,2,2 and k = 2,
// the two 2s use up k and the answer is 5.
int32_t RunLengthList::kthSmallest(uint64_t k) const {
  std::vector<Run> sorted = runs();
  std::sort(sorted.begin(), sorted.end(), [](const Run& a, const Run& b) { return a.value < b.value; });
  for (const Run& r : sorted) {
    if (k < r.count) return r.value;
    k -= r.count;
  }
  // Reached only when k is not below the size: the largest value, or 0 for an empty list.
  return sorted.empty() ? 0 : sorted.back().value;
}
