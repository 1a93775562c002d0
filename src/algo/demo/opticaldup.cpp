#include "algo/demo/opticaldup.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "algo/demo/dupmark.h"

namespace {

// One read of a group placed on the flow cell. Points are compared within one key (read group,
// tile, strands of the first and second read) only.
struct OpticalPoint {
  int32_t readGroup;
  int16_t tile;
  uint8_t strands;
  int32_t x;
  int32_t y;
};

// Strands of the pair's first read (bit 0) and second read (bit 1), seen from either read. A
// group of pairs holds copies whose first read lies on the left end and copies whose first read
// lies on the right end: those stem from the two strands of the original fragment, amplified
// apart, so they can never be one cluster imaged twice, however close they lie.
uint8_t firstReadStrands(const Read& r) {
  const uint8_t own = (r.flag & 0x10) ? 1 : 0, mate = (r.flag & 0x20) ? 1 : 0;
  return (r.flag & 0x40) ? static_cast<uint8_t>(own | mate << 1) : static_cast<uint8_t>(mate | own << 1);
}

bool sameKey(const OpticalPoint& a, const OpticalPoint& b) {
  return a.readGroup == b.readGroup && a.tile == b.tile && a.strands == b.strands;
}

// Reads the tile, x and y from the last three ':'-separated fields of a read name such as
// "instrument:run:flowcell:lane:tile:x:y". The first character is not counted, and a name with
// fewer than four ':' carries no position (the short form "flowcell:tile:x:y" does not count).
bool parseOpticalName(const char* name, int32_t* tile, int32_t* x, int32_t* y) {
  if (!name || !name[0]) return false;
  int colons = 0;
  const char* p = name + 1;
  for (; *p; ++p) colons += (*p == ':');
  if (colons < 4) return false;
  // Walk back to the third ':' from the end; the four found above guarantee it lies past the
  // first character.
  int seen = 0;
  while (seen < 3) {
    --p;
    if (*p == ':') ++seen;
  }
  int t, px, py;
  if (std::sscanf(p + 1, "%d:%d:%d", &t, &px, &py) != 3) return false;
  *tile = t;
  *x = px;
  *y = py;
  return true;
}

int32_t findRoot(std::vector<int32_t>& parent, int32_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

// Points [begin, end) of one key, sorted by x then y: the number of points minus the number of
// clusters, where points no more than `distance` apart in both x and y join one cluster
// transitively.
int32_t countKeyDuplicates(const OpticalPoint* points, int32_t n, int32_t distance,
                           std::vector<int32_t>& parent) {
  parent.resize(static_cast<size_t>(n));
  std::iota(parent.begin(), parent.end(), 0);
  int32_t merged = 0;
  for (int32_t i = 0; i < n; ++i) {
    // 64-bit sums: coordinates near the int32 limits must not wrap.
    const int64_t xLimit = int64_t(points[i].x) + distance;
    for (int32_t j = i + 1; j < n && points[j].x <= xLimit; ++j) {
      if (std::llabs(int64_t(points[j].y) - points[i].y) > distance) continue;
      int32_t a = findRoot(parent, i), b = findRoot(parent, j);
      if (a == b) continue;
      parent[std::max(a, b)] = std::min(a, b);
      ++merged;  // every merge takes one cluster away
    }
  }
  return merged;
}

}  // namespace

int32_t findOpticalDuplicates(const PairEntry* group, int32_t count, int32_t lowerBound,
                              int32_t start, int32_t end, int32_t pixelDistance) {
  if (count <= 0) return 0;
  // Neighbouring steps see the same group; only the step owning its first read counts it.
  const Read* lead = group[0].firstRead;
  if (!lead || !isOwnedRead(*lead, lowerBound, start, end)) return 0;

  // Reused by every group that the worker thread examines.
  thread_local std::vector<OpticalPoint> points;
  thread_local std::vector<int32_t> parent;
  points.clear();
  for (int32_t i = 0; i < count; ++i) {
    const Read* r = group[i].firstRead ? group[i].firstRead : group[i].secondRead;
    if (!r) continue;
    int32_t tile, x, y;
    if (!parseOpticalName(r->name, &tile, &x, &y)) continue;
    points.push_back(OpticalPoint{readGroupIndex(*r), static_cast<int16_t>(tile), firstReadStrands(*r), x, y});
  }
  std::sort(points.begin(), points.end(), [](const OpticalPoint& a, const OpticalPoint& b) {
    if (a.readGroup != b.readGroup) return a.readGroup < b.readGroup;
    if (a.tile != b.tile) return a.tile < b.tile;
    if (a.strands != b.strands) return a.strands < b.strands;
    if (a.x != b.x) return a.x < b.x;
    return a.y < b.y;
  });

  int32_t total = 0;
  for (size_t b = 0; b < points.size();) {
    size_t e = b + 1;
    while (e < points.size() && sameKey(points[e], points[b])) ++e;
    // A tile that reads back negative (beyond the 16-bit range) is no usable position.
    if (points[b].tile >= 0)
      total += countKeyDuplicates(&points[b], static_cast<int32_t>(e - b), pixelDistance, parent);
    b = e;
  }
  return total;
}

void Histogram::add(double value) {
  largest = std::max(largest, value);
  const double bin = std::ceil((std::min(value, max) - min) / binsize);
  const size_t index = bin > 0 ? static_cast<size_t>(bin) : 0;
  if (index >= counts.size()) counts.resize(index + 1, 0);
  ++counts[index];
}

Histogram& Histogram::operator+=(const Histogram& a) {
  assert(a.min == min && a.binsize == binsize);
  if (a.counts.size() > counts.size()) counts.resize(a.counts.size(), 0);
  for (size_t i = 0; i < a.counts.size(); ++i) counts[i] += a.counts[i];
  largest = std::max(largest, a.largest);
  return *this;
}

void Histogram::reset() {
  counts.clear();
  largest = min;
}
