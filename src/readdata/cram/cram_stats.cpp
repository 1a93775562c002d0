#include "readdata/cram/cram_stats.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unordered_map>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_fd.h"

struct cram_stats_map {
  std::unordered_map<int32_t, int32_t> m;
};

namespace {

// Above this many samples a series goes to an external block of its own; below it the choice
// between a Huffman code and fixed-width BETA depends on how many distinct values there are.
constexpr int32_t kExternalAboveSamples = 256;
constexpr int32_t kHuffmanBelowValues = 200;

[[noreturn]] void statsFault(const char* what) {
  std::fprintf(stderr, "cram_stats: program fault: %s\n", what);
  std::abort();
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
    st->h->m[val]++;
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
    auto it = st->h->m.find(val);
    if (it != st->h->m.end()) {
      if (--it->second == 0) st->h->m.erase(it);
      st->nsamp--;
      return;
    }
  }
  std::fprintf(stderr, "Failed to remove val %d from cram_stats\n", val);
}

int32_t cram_stats_distinct(const cram_stats* st) {
  int32_t n = 0;
  for (int32_t v = 0; v < kCramStatsFreqs; v++) n += st->freqs[v] != 0;
  if (st->h) n += static_cast<int32_t>(st->h->m.size());
  return n;
}

int32_t cram_stats_list(const cram_stats* st, int32_t* vals, int32_t* counts) {
  int32_t n = 0;
  for (int32_t v = 0; v < kCramStatsFreqs; v++) {
    if (!st->freqs[v]) continue;
    vals[n] = v;
    counts[n++] = st->freqs[v];
  }
  if (!st->h || st->h->m.empty()) return n;
  // The map's own order depends on its insertion history; the encoders' output must not, so
  // the other values are listed sorted. Packing (value with its sign bit flipped, count) into
  // one 64-bit key sorts by signed value.
  size_t m = st->h->m.size();
  uint64_t* keys = static_cast<uint64_t*>(std::malloc(m * sizeof(uint64_t)));
  if (!keys) return -1;
  size_t i = 0;
  for (const auto& kv : st->h->m)
    keys[i++] = uint64_t(uint32_t(kv.first) ^ 0x80000000u) << 32 | uint32_t(kv.second);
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
    for (const auto& kv : st->h->m) note(kv.first, kv.second);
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
