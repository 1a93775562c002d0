// The genome regions that a partial output of a --shard run covers. A part names them in its
// header ("chr1:1-700000,chr2:1-40000", 1-based and inclusive, in contig order, in the region
// grammar of RegionResolver), and beside them the scope of the split it belongs to: the run's
// --interval regions, or the whole reference. The join of the parts reads them back and
// refuses parts that would not add up to one run: a part given twice, parts out of genome
// order, parts that overlap, parts of different splits, or a stretch of the scope that no part
// covers. Parts written before they recorded a scope are checked as they always were: only a
// contig that the parts show was cut must be covered whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/contig.h"

struct IntervalMap;
class IntervalList;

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

// The key of the header line that holds a part's regions ("##shard=..." in a VCF).
constexpr char kHeaderKey[] = "shard";
// The keys of the lines that hold the scope of the split and the algorithm with its options.
constexpr char kScopeKey[] = "shard_scope";
constexpr char kAlgoKey[] = "shard_algo";

// The regions of `shards` clipped to `contigs`, in contig order; empty ones and contigs not in
// the list are left out.
std::vector<ShardRegion> clip(const IntervalMap& shards, const std::vector<Contig>& contigs);
std::string format(const std::vector<ShardRegion>& regions, const std::vector<Contig>& contigs);
// Reads the text of format() back; false for a malformed region, a contig not in the list or any
// text that format() would not have written.
bool parse(const std::string& text, const std::vector<Contig>& contigs, std::vector<ShardRegion>* out);

// The scope of a split: every contig of the reference, or the regions of the run's --interval
// list; a long list is kept as a digest of its text, which the join compares with the digest
// of what the parts cover together.
struct Scope {
  enum Kind { kUnrecorded, kReference, kRegions, kDigest };
  Kind kind = kUnrecorded;
  std::vector<ShardRegion> regions;  // kRegions: sorted, merged
  std::string digest;                // kDigest
};
// The scope of a run with the interval list `intervals` (null: no --interval, the whole
// reference), and its text for the part's header.
Scope scopeOf(const IntervalList* intervals, const std::vector<Contig>& contigs);
std::string formatScope(const Scope& scope, const std::vector<Contig>& contigs);
// False for a malformed text.
bool parseScope(const std::string& text, const std::vector<Contig>& contigs, Scope* out);
// What a part covers: its --shard regions within the scope.
std::vector<ShardRegion> partRegions(const IntervalMap& shards, const Scope& scope, const std::vector<Contig>& contigs);
// The words of an algorithm's command that parts of one split share: argv[0, optionsEnd) (the
// name and the options), then argv[inputsFrom, argc) (positional inputs; inputsFrom >= argc for
// none). Output names are left out by the caller's choice of the bounds, and by `outputOptions`:
// options ("--metrics") whose values are output names, left out with their values.
std::string algorithmText(char** argv, int optionsEnd, int inputsFrom, int argc,
                          const std::vector<std::string>& outputOptions = {});
// The first option in which two algorithm texts differ ("--call_conf"), or the first differing
// word when no option precedes it.
std::string firstDifference(const std::string& a, const std::string& b);

// What a part says of the split it belongs to: the text of its scope (none in a part written
// before parts recorded it) and the algorithm with its options.
struct Split {
  bool hasScope = false;
  std::string scope;
  std::string algorithm;
};
// Throws std::invalid_argument, prefixed with `who`, naming the part, when a part of `paths`
// (same order as `splits`) belongs to another split than the first: another scope (or none
// among parts with one), or another algorithm or other options (the first such option named).
void checkSameSplit(const std::vector<std::string>& paths, const std::vector<Split>& splits, const std::string& who);

struct Part {
  std::string path;
  std::vector<ShardRegion> regions;  // in contig order
};

// What a part of another format (count tables, metrics) keeps beside its data: the contig
// dictionary of its run ("chr1:60000,chr2:40000"), its regions as format() writes them, and its
// split (the scope as formatScope() writes it). Empty texts: a part written before parts named
// their regions; no scope: one written before they named their split.
struct Record {
  std::string dictionary;
  std::string regions;
  Split split;
};
// The record of a part run with `shards` over `contigs`, in the scope of `intervals` (null: the
// whole reference), made by `algorithm` (algorithmText()); its regions are those within the scope.
Record recordOf(const IntervalMap& shards, const std::vector<Contig>& contigs, const IntervalList* intervals,
                const std::string& algorithm);

// Checks the records of `paths` (same order): one dictionary for all, one split, then checkJoin
// in any order (these parts add up) against the recorded scope, or, for parts written before
// parts recorded it, as such parts always were. When a part has no record the parts can only be
// taken on trust, and the result is empty.
std::string checkRecordedJoin(const std::vector<std::string>& paths, const std::vector<Record>& records,
                              const std::string& who);

// Throws std::invalid_argument, prefixed with `who`, naming the parts and the reason when the
// parts are not the pieces of one run; with `inOrder` they must also come in genome order (a
// join that appends them does; one that adds counts up does not care). Returns the text of
// what they cover together.
// With a recorded `scope`, every stretch of it (whole contigs included) must be covered and
// nothing outside it; without, only the contigs that the parts show were cut.
std::string checkJoin(const std::vector<Part>& parts, const std::vector<Contig>& contigs, const std::string& who,
                      bool inOrder = true, const Scope* scope = nullptr);

}  // namespace shardcoverage
