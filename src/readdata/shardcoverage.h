// The genome regions that a partial output of a --shard run covers, as lists of contig ranges:
// their algebra (merge, subtract, intersect), their text in the region grammar of
// RegionResolver ("chr1:1-700000,chr2:1-40000", 1-based and inclusive, in contig order), and the
// check that the regions of several parts are the pieces of one run: no part given twice, none
// overlapping, in genome order when asked, and covering the scope of their split. The part
// record (partrecord) keeps the regions and the scope and calls this check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/contig.h"

struct IntervalMap;

struct ShardRegion {
  uint32_t contig;  // place in the contig list
  uint32_t start;   // 0-based, half-open
  uint32_t end;
};

namespace shardcoverage {

// Region lists: genome order, and the sorted list with empty regions dropped and overlapping or
// touching ones joined (the one form in which two lists covering the same bases are equal);
// then the stretches of `a` outside `b` and common to both, each of those two sorted and merged.
bool before(const ShardRegion& a, const ShardRegion& b);
std::vector<ShardRegion> merged(std::vector<ShardRegion> regions);
std::vector<ShardRegion> subtract(const std::vector<ShardRegion>& a, const std::vector<ShardRegion>& b);
std::vector<ShardRegion> intersect(const std::vector<ShardRegion>& a, const std::vector<ShardRegion>& b);
// Every contig of `contigs` with bases, whole.
std::vector<ShardRegion> wholeContigs(const std::vector<Contig>& contigs);

// The regions of `shards` clipped to `contigs`, in contig order; empty ones and contigs not in
// the list are left out.
std::vector<ShardRegion> clip(const IntervalMap& shards, const std::vector<Contig>& contigs);
std::string format(const std::vector<ShardRegion>& regions, const std::vector<Contig>& contigs);
// Reads the text of format() back; false for a malformed region, a contig not in the list or any
// text that format() would not have written.
bool parse(const std::string& text, const std::vector<Contig>& contigs, std::vector<ShardRegion>* out);

struct Part {
  std::string path;
  std::vector<ShardRegion> regions;  // in contig order
};

// Throws std::invalid_argument, prefixed with `who`, naming the parts and the reason when the
// parts are not the pieces of one run; with `inOrder` they must also come in genome order (a
// join that appends them does; one that adds counts up does not care). Returns the text of
// what they cover together.
// With `scope`, the regions of the split (sorted, merged; whole contigs for the whole
// reference), every stretch of it must be covered and nothing outside it; without, the caller
// checks what the parts cover against the scope it knows.
std::string checkJoin(const std::vector<Part>& parts, const std::vector<Contig>& contigs, const std::string& who,
                      bool inOrder = true, const std::vector<ShardRegion>* scope = nullptr);

}  // namespace shardcoverage
