/*
 * Does set arithmetic on lists of half-open contig ranges and uses it to decide whether the parts
 * of a split run fit together. The order set by before() underlies everything: the sweeps that
 * join, subtract and intersect lists make one forward pass and give wrong results on unsorted
 * input. Text goes out through format(), and parse() accepts a string only if format() reproduces
 * it. checkJoin() pools the regions of its parts, refuses by exception at the first conflict, and
 * lets each later check build on what the earlier ones ruled out.
 */
#include "readdata/shardcoverage.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string_view>

#include "base/runoutputs.h"
#include "readdata/intervallist.h"
#include "readdata/regionresolver.h"

namespace {

// `r.contig` must be a valid place in `contigs`; it is not checked. A resolver is built on each
// call, which suits the single regions of a message, while format() builds one for a whole list.
std::string regionText(const ShardRegion& r, const std::vector<Contig>& contigs) {
  return RegionResolver(contigs).format(contigs[r.contig], r.start, r.end);
}

}  // namespace

namespace shardcoverage {

std::vector<ShardRegion> wholeContigs(const std::vector<Contig>& contigs) {
  // One region per contig in list order, so the result is already sorted and merged and can serve
  // as a scope.
  std::vector<ShardRegion> out;
  for (uint32_t i = 0; i < contigs.size(); ++i) {
    if (contigs[i].length > 0) out.push_back(ShardRegion{i, 0, contigs[i].length});
  }
  return out;
}

// Ends are not compared: regions that share a start are equivalent, so code after a sort must cope
// with either one first.
bool before(const ShardRegion& a, const ShardRegion& b) {
  return a.contig != b.contig ? a.contig < b.contig : a.start < b.start;
}

std::vector<ShardRegion> merged(std::vector<ShardRegion> regions) {
  std::sort(regions.begin(), regions.end(), before);
  std::vector<ShardRegion> out;
  for (const ShardRegion& r : regions) {
    if (r.start >= r.end) continue;
    // `<=` joins touching regions too: 0-10 and 10-20 become 0-20.
    if (!out.empty() && out.back().contig == r.contig && r.start <= out.back().end) {
      // The maximum matters when `r` lies inside the last region: 20-30 after 0-100 must not
      // shorten it.
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// The stretches of `a` outside `b`, both sorted and merged.
std::vector<ShardRegion> subtract(const std::vector<ShardRegion>& a, const std::vector<ShardRegion>& b) {
  std::vector<ShardRegion> out;
  // `j` only moves forward, past regions of `b` that end before the current one of `a`; later
  // regions of `a` start further on and cannot need them.
  size_t j = 0;
  for (const ShardRegion& r : a) {
    uint32_t from = r.start;
    while (j < b.size() && (b[j].contig < r.contig || (b[j].contig == r.contig && b[j].end <= from))) ++j;
    // `from` is the first base not yet dealt with. With 0-100 in `a` and 20-30, 50-120 in `b`,
    // this emits 0-20 and 30-50, then `from` is 120 and no tail is left.
    for (size_t k = j; k < b.size() && b[k].contig == r.contig && b[k].start < r.end; ++k) {
      if (b[k].start > from) out.push_back(ShardRegion{r.contig, from, b[k].start});
      from = std::max(from, b[k].end);
    }
    if (from < r.end) out.push_back(ShardRegion{r.contig, from, r.end});
  }
  return out;
}

// The stretches common to `a` and `b`, both sorted and merged.
std::vector<ShardRegion> intersect(const std::vector<ShardRegion>& a, const std::vector<ShardRegion>& b) {
  std::vector<ShardRegion> out;
  size_t j = 0;
  for (const ShardRegion& r : a) {
    while (j < b.size() && (b[j].contig < r.contig || (b[j].contig == r.contig && b[j].end <= r.start))) ++j;
    // `k` scans ahead without moving `j`, since one region of `b` may reach several of `a`: 40-70
    // against 0-50 and 60-100 gives 40-50 and 60-70.
    for (size_t k = j; k < b.size() && b[k].contig == r.contig && b[k].start < r.end; ++k) {
      out.push_back(ShardRegion{r.contig, std::max(r.start, b[k].start), std::min(r.end, b[k].end)});
    }
  }
  return out;
}


std::vector<ShardRegion> clip(const IntervalMap& shards, const std::vector<Contig>& contigs) {
  std::vector<ShardRegion> out;
  for (uint32_t i = 0; i < contigs.size(); ++i) {
    auto it = shards.find(contigs[i].name);
    if (it == shards.end()) continue;
    for (const Interval& iv : it->second) {
      // An interval that starts at or past the contig's end gets `end` <= start here and is
      // dropped.
      const uint32_t end = std::min(iv.end, contigs[i].length);
      if (iv.start < end) out.push_back(ShardRegion{i, iv.start, end});
    }
  }
  // Contigs are in order already; this orders the intervals within each. Overlapping ones stay
  // separate, so a caller that needs the merged form must still call merged().
  std::sort(out.begin(), out.end(), before);
  return out;
}

std::string format(const std::vector<ShardRegion>& regions, const std::vector<Contig>& contigs) {
  const RegionResolver resolver(contigs);
  std::string text;
  for (const ShardRegion& r : regions) {
    if (!text.empty()) text += ',';
    text += resolver.format(contigs[r.contig], r.start, r.end);
  }
  return text;
}

bool parse(const std::string& text, const std::vector<Contig>& contigs, std::vector<ShardRegion>* out) {
  out->clear();
  if (text.empty()) return true;
  // Keys are views of the names in `contigs`, compared by text. If a name is listed twice, emplace
  // keeps its first place.
  std::map<std::string_view, uint32_t> index;
  for (uint32_t i = 0; i < contigs.size(); ++i) index.emplace(contigs[i].name, i);
  const RegionResolver resolver(contigs);
  std::vector<Interval> found;
  std::string cause;
  if (!resolver.resolveList(text, &found, &cause)) return false;
  for (const Interval& iv : found) {
    auto it = index.find(iv.contig);
    if (it == index.end() || iv.start >= iv.end || iv.end == kIntervalOpenEnd) return false;
    out->push_back(ShardRegion{it->second, iv.start, iv.end});
  }
  // Only what format() writes: whole contigs, single positions and empty pieces are no record.
  if (format(*out, contigs) != text) {
    out->clear();
    return false;
  }
  return true;
}

std::string checkJoin(const std::vector<Part>& parts, const std::vector<Contig>& contigs, const std::string& who,
                      bool inOrder, const std::vector<ShardRegion>* scope) {
  auto refuse = [&](const std::string& why) { throw std::invalid_argument(who + ": " + why); };
  // The same file given twice under two names (a symlink, a hard link) is still one part.
  std::vector<std::string> real;
  real.reserve(parts.size());
  for (const Part& p : parts) real.push_back(runoutputs::fileKey(p.path));
  for (size_t i = 0; i < parts.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (real[i] == real[j]) {
        refuse("part " + parts[i].path + " is given twice");
      }
      const std::vector<ShardRegion>& a = parts[j].regions;
      const std::vector<ShardRegion>& b = parts[i].regions;
      // Two parts without regions do not count as the same shard. Equal shards would also fail the
      // overlap check below, but here the message can say what they are.
      const bool same = !a.empty() && a.size() == b.size() &&
                        std::equal(a.begin(), a.end(), b.begin(), [](const ShardRegion& x, const ShardRegion& y) {
                          return x.contig == y.contig && x.start == y.start && x.end == y.end;
                        });
      if (same) refuse("parts " + parts[j].path + " and " + parts[i].path + " are the same shard " + format(a, contigs) + ", given twice");
    }
  }

  // Every region with its part, in genome order: neighbours that overlap are the overlap.
  struct Piece {
    ShardRegion region;
    size_t part;
  };
  std::vector<Piece> pieces;
  for (size_t i = 0; i < parts.size(); ++i) {
    for (const ShardRegion& r : parts[i].regions) pieces.push_back(Piece{r, i});
  }
  // Stable, so regions with the same start stay in the order their parts were given.
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return before(a.region, b.region); });
  for (size_t k = 1; k < pieces.size(); ++k) {
    const Piece& a = pieces[k - 1];
    const Piece& b = pieces[k];
    // Neighbours suffice while no part overlaps itself: any region sorted between two overlapping
    // ones also starts inside the first. Touching regions pass, as ends are exclusive.
    if (a.region.contig == b.region.contig && b.region.start < a.region.end && a.part != b.part) {
      const ShardRegion overlap{a.region.contig, b.region.start, std::min(a.region.end, b.region.end)};
      refuse("parts " + parts[a.part].path + " and " + parts[b.part].path + " overlap at " + regionText(overlap, contigs));
    }
  }

  // Parts are appended as given, so they must come in genome order.
  for (size_t i = 1; inOrder && i < parts.size(); ++i) {
    // Steps back over parts without regions, so `prev - 1` is the nearest earlier part that has
    // some, and 0 means there is none.
    size_t prev = i;
    while (prev > 0 && parts[prev - 1].regions.empty()) --prev;
    if (prev == 0 || parts[i].regions.empty()) continue;
    // Overlaps between parts are already refused, so comparing starts is enough to tell which
    // comes first.
    const ShardRegion& last = parts[prev - 1].regions.back();
    const ShardRegion& first = parts[i].regions.front();
    if (before(first, last)) {
      refuse("part " + parts[i].path + " (" + regionText(first, contigs) + ") comes before part " + parts[prev - 1].path +
             " (" + regionText(last, contigs) + ") in genome order; give the parts in genome order");
    }
  }

  // Holes: with more than one part, a contig that a part covers only in part was cut, and
  // every stretch of it that no part covers is a missing part.
  std::vector<ShardRegion> covered;
  for (const Piece& p : pieces) {
    if (!covered.empty() && covered.back().contig == p.region.contig && p.region.start <= covered.back().end) {
      covered.back().end = std::max(covered.back().end, p.region.end);
    } else {
      covered.push_back(p.region);
    }
  }
  if (scope) {
    const std::vector<ShardRegion> outside = subtract(covered, *scope);
    if (!outside.empty()) refuse(regionText(outside.front(), contigs) + " lies outside the scope of the split");
    // With scope 0-300 and parts covering 0-100 and 200-300, the hole is 100-200. Only the first
    // hole is named.
    const std::vector<ShardRegion> holes = subtract(*scope, covered);
    if (!holes.empty()) refuse(regionText(holes.front(), contigs) + " is covered by no part: a part of the split is missing");
  }
  return format(covered, contigs);
}

}  // namespace shardcoverage
