// Value statistics of one data series, kept by the CRAM writer per container: how often each
// value occurs. The record encoder counts values in (and withdraws those of a record whose mate
// turns up later); when the container is encoded the statistics choose the series' encoding and
// give the encoders their parameters (the Huffman code, the BETA range).
#pragma once

#include <cstdint>

struct cram_fd;
struct cram_stats_map;  // value -> count for the values outside 0 to 1023

constexpr int kCramStatsFreqs = 1024;

struct cram_stats {
  int32_t freqs[kCramStatsFreqs];                 // count of each value 0 to 1023
  cram_stats_map* h;                              // every other value; made on first use
  int32_t nsamp;                                  // values counted
  int32_t nvals;                                  // distinct values, set by cram_stats_encoding
};

// Empty statistics (no map yet), or null when memory runs out.
cram_stats* cram_stats_create();
void cram_stats_free(cram_stats* st);  // null allowed
void cram_stats_add(cram_stats* st, int32_t val);
// Withdraws one count of `val`. A value outside 0 to 1023 that is not counted prints
// "Failed to remove val %d from cram_stats\n" and changes nothing.
void cram_stats_del(cram_stats* st, int32_t val);
// The encoding for the series: HUFFMAN for fewer than 2 distinct values, EXTERNAL above 256
// samples, else HUFFMAN below 200 distinct values and BETA from there. Sets st->nvals. `fd`
// (null allowed) supplies the verbosity of the range line.
int cram_stats_encoding(cram_fd* fd, cram_stats* st);

// Number of distinct values (values counted more often than withdrawn).
int32_t cram_stats_distinct(const cram_stats* st);
// The distinct values and their counts in a fixed order, 0 to 1023 ascending, then the other
// values ascending, into arrays with room for cram_stats_distinct(st) entries. The number
// written, or -1 when memory runs out.
int32_t cram_stats_list(const cram_stats* st, int32_t* vals, int32_t* counts);
