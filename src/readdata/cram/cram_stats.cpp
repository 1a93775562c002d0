#include "readdata/cram/cram_stats.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_fd.h"

// Open addressing with linear probing over flat arrays: a container counts a new value of
// this kind for nearly every record (mate positions, template lengths), which a node per value
// would turn into an allocation per record. A slot whose count falls to 0 keeps its key, so
// that probe chains stay whole, and counts as absent.
struct cram_stats_map {
  std::vector<int32_t> keys, counts;
  std::vector<unsigned char> used;
  size_t filled = 0;  // slots with a key
  size_t live = 0;    // slots with a count above 0

  size_t home(int32_t v) const {
    return (uint32_t(v) * 0x9E3779B1u) & (keys.size() - 1);
  }
  // The slot of v, or of the empty slot where it would go.
  size_t probe(int32_t v) const {
    size_t i = home(v);
    while (used[i] && keys[i] != v) i = (i + 1) & (keys.size() - 1);
    return i;
  }
  // Rebuilds with room for twice the values counted; throws std::bad_alloc.
  void grow() {
    std::vector<int32_t> oldKeys, oldCounts;
    std::vector<unsigned char> oldUsed;
    oldKeys.swap(keys);
    oldCounts.swap(counts);
    oldUsed.swap(used);
    size_t cap = 64;
    while (cap < 4 * (live + 1)) cap *= 2;
    keys.assign(cap, 0);
    counts.assign(cap, 0);
    used.assign(cap, 0);
    filled = 0;
    for (size_t i = 0; i < oldKeys.size(); i++) {
      if (!oldUsed[i] || oldCounts[i] == 0) continue;
      size_t j = probe(oldKeys[i]);
      used[j] = 1;
      keys[j] = oldKeys[i];
      counts[j] = oldCounts[i];
      filled++;
    }
  }
  void add(int32_t v) {
    if (2 * (filled + 1) > keys.size()) grow();
    size_t i = probe(v);
    if (!used[i]) {
      used[i] = 1;
      keys[i] = v;
      filled++;
    }
    if (counts[i]++ == 0) live++;
  }
  // False when v is not counted.
  bool del(int32_t v) {
    if (keys.empty()) return false;
    size_t i = probe(v);
    if (!used[i] || counts[i] == 0) return false;
    if (--counts[i] == 0) live--;
    return true;
  }
  template <class F>
  void forEach(F f) const {
    for (size_t i = 0; i < keys.size(); i++)
      if (used[i] && counts[i] > 0) f(keys[i], counts[i]);
  }
};

namespace {

// Above this many samples a series goes to an external block of its own; below it the choice
// between a Huffman code and fixed-width BETA depends on how many distinct values there are.
constexpr int32_t kExternalAboveSamples = 256;
constexpr int32_t kHuffmanBelowValues = 200;

// A caller's programming error: raised, never ended in place.
[[noreturn]] void statsFault(const char* what) {
  throw std::logic_error(std::string("cram_stats: program fault: ") + what);
}

inline bool inFreqs(int32_t v) { return v >= 0 && v < kCramStatsFreqs; }

}  // namespace

cram_stats* cram_stats_create() {
  cram_stats* st = static_cast<cram_stats*>(std::calloc(1, sizeof(cram_stats)));
  return st;
}

void cram_stats_free(cram_stats* st) {
  if (!st) return;
  delete st->h;
  std::free(st);
}

void cram_stats_add(cram_stats* st, int32_t val) {
  if (inFreqs(val)) {
    st->freqs[val]++;
    st->nsamp++;
    return;
  }
  try {
    if (!st->h) st->h = new cram_stats_map;
    st->h->add(val);
    st->nsamp++;
  } catch (const std::bad_alloc&) {
    // Not counted: the sum of the counts stays equal to nsamp, and the encoder built from
    // these statistics fails on the missing value instead of writing a wrong one.
    std::fprintf(stderr, "Failed to add val %d to cram_stats\n", val);
  }
}

void cram_stats_del(cram_stats* st, int32_t val) {
  if (inFreqs(val)) {
    if (--st->freqs[val] < 0) statsFault("st->freqs[val] >= 0");
    st->nsamp--;
    return;
  }
  if (st->h) {
    if (st->h->del(val)) {
      st->nsamp--;
      return;
    }
  }
  std::fprintf(stderr, "Failed to remove val %d from cram_stats\n", val);
}

int32_t cram_stats_distinct(const cram_stats* st) {
  int32_t n = 0;
  for (int32_t v = 0; v < kCramStatsFreqs; v++) n += st->freqs[v] != 0;
  if (st->h) n += static_cast<int32_t>(st->h->live);
  return n;
}

int32_t cram_stats_list(const cram_stats* st, int32_t* vals, int32_t* counts) {
  int32_t n = 0;
  for (int32_t v = 0; v < kCramStatsFreqs; v++) {
    if (!st->freqs[v]) continue;
    vals[n] = v;
    counts[n++] = st->freqs[v];
  }
  if (!st->h || st->h->live == 0) return n;
  // The map's own order depends on its insertion history; the encoders' output must not, so
  // the other values are listed sorted. Packing (value with its sign bit flipped, count) into
  // one 64-bit key sorts by signed value.
  size_t m = st->h->live;
  uint64_t* keys = static_cast<uint64_t*>(std::malloc(m * sizeof(uint64_t)));
  if (!keys) return -1;
  size_t i = 0;
  st->h->forEach([&](int32_t v, int32_t count) {
    keys[i++] = uint64_t(uint32_t(v) ^ 0x80000000u) << 32 | uint32_t(count);
  });
  std::sort(keys, keys + m);
  for (i = 0; i < m; i++) {
    vals[n] = static_cast<int32_t>(uint32_t(keys[i] >> 32) ^ 0x80000000u);
    counts[n++] = static_cast<int32_t>(uint32_t(keys[i]));
  }
  std::free(keys);
  return n;
}

int cram_stats_encoding(cram_fd* fd, cram_stats* st) {
  int32_t nvals = 0;
  int64_t ntot = 0;
  int32_t minVal = INT32_MAX, maxVal = 0;
  auto note = [&](int32_t v, int32_t count) {
    nvals++;
    ntot += count;
    minVal = std::min(minVal, v);
    maxVal = std::max(maxVal, v);
  };
  for (int32_t v = 0; v < kCramStatsFreqs; v++)
    if (st->freqs[v]) note(v, st->freqs[v]);
  if (st->h)
    st->h->forEach(note);
  st->nvals = nvals;
  if (ntot != st->nsamp) statsFault("ntot == st->nsamp");

  // One value needs no bits at all under a Huffman code; no value means no codec (the caller
  // decides that).
  if (nvals < 2) return CRAM_E_HUFFMAN;
  if (fd && fd->verbose >= 2)
    std::fprintf(stderr, "Range = %d..%d, nvals=%d, ntot=%d\n", minVal, maxVal, nvals,
                 static_cast<int>(ntot));
  if (st->nsamp > kExternalAboveSamples) return CRAM_E_EXTERNAL;
  return nvals < kHuffmanBelowValues ? CRAM_E_HUFFMAN : CRAM_E_BETA;
}
