// The genome regions that a partial output of a --shard run covers. A part names them in its
// header ("chr1:1-700000,chr2:1-40000", 1-based and inclusive, in contig order); the join of
// the parts reads them back and refuses parts that would not add up to one run: a part given
// twice, parts out of genome order, parts that overlap, or a stretch of a contig that the
// parts show was cut and that no part covers.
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

// The key of the header line that holds a part's regions ("##shard=..." in a VCF).
constexpr char kHeaderKey[] = "shard";

// The regions of `shards` clipped to `contigs`, in contig order; empty ones and contigs not in
// the list are left out.
std::vector<ShardRegion> clip(const IntervalMap& shards, const std::vector<Contig>& contigs);
std::string format(const std::vector<ShardRegion>& regions, const std::vector<Contig>& contigs);
// Reads the text of format(); false for a malformed region or a contig not in the list.
bool parse(const std::string& text, const std::vector<Contig>& contigs, std::vector<ShardRegion>* out);

struct Part {
  std::string path;
  std::vector<ShardRegion> regions;  // in contig order
};

// What a part of another format (count tables, metrics) keeps beside its data: the contig
// dictionary of its run ("chr1:60000,chr2:40000") and its regions as format() writes them.
// Empty texts: a part written before parts named their regions.
struct Record {
  std::string dictionary;
  std::string regions;
};
Record recordOf(const IntervalMap& shards, const std::vector<Contig>& contigs);

// Checks the records of `paths` (same order): one dictionary for all, then checkJoin in any
// order (these parts add up). When a part has no record the parts can only be taken on trust,
// and the result is empty.
std::string checkRecordedJoin(const std::vector<std::string>& paths, const std::vector<Record>& records,
                              const std::string& who);

// Throws std::invalid_argument, prefixed with `who`, naming the parts and the reason when the
// parts are not the pieces of one run; with `inOrder` they must also come in genome order (a
// join that appends them does; one that adds counts up does not care). Returns the text of
// what they cover together.
std::string checkJoin(const std::vector<Part>& parts, const std::vector<Contig>& contigs, const std::string& who,
                      bool inOrder = true);

}  // namespace shardcoverage
