#include "readdata/shardcoverage.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string_view>

#include "base/strictparse.h"
#include "base/sysutils.h"
#include "readdata/intervallist.h"
#include "readdata/regionresolver.h"

namespace {

std::string regionText(const ShardRegion& r, const std::vector<Contig>& contigs) {
  return RegionResolver(contigs).format(contigs[r.contig], r.start, r.end);
}


// FNV-1a, 64 bits: enough to tell two interval lists apart, and the same on every machine.
std::string digestOf(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// A scope held as its regions up to this length of text; a digest beyond it.
constexpr size_t kScopeTextLimit = 8192;

}  // namespace

namespace shardcoverage {

std::vector<ShardRegion> wholeContigs(const std::vector<Contig>& contigs) {
  std::vector<ShardRegion> out;
  for (uint32_t i = 0; i < contigs.size(); ++i) {
    if (contigs[i].length > 0) out.push_back(ShardRegion{i, 0, contigs[i].length});
  }
  return out;
}

bool before(const ShardRegion& a, const ShardRegion& b) {
  return a.contig != b.contig ? a.contig < b.contig : a.start < b.start;
}

std::vector<ShardRegion> merged(std::vector<ShardRegion> regions) {
  std::sort(regions.begin(), regions.end(), before);
  std::vector<ShardRegion> out;
  for (const ShardRegion& r : regions) {
    if (r.start >= r.end) continue;
    if (!out.empty() && out.back().contig == r.contig && r.start <= out.back().end) {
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
  size_t j = 0;
  for (const ShardRegion& r : a) {
    uint32_t from = r.start;
    while (j < b.size() && (b[j].contig < r.contig || (b[j].contig == r.contig && b[j].end <= from))) ++j;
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
      const uint32_t end = std::min(iv.end, contigs[i].length);
      if (iv.start < end) out.push_back(ShardRegion{i, iv.start, end});
    }
  }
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

Scope scopeOf(const IntervalList* intervals, const std::vector<Contig>& contigs) {
  Scope scope;
  if (!intervals) {
    scope.kind = Scope::kReference;
    return scope;
  }
  IntervalMap map;
  intervals->toIntervalMap(map);
  scope.kind = Scope::kRegions;
  scope.regions = merged(clip(map, contigs));
  return scope;
}

std::string formatScope(const Scope& scope, const std::vector<Contig>& contigs) {
  switch (scope.kind) {
    case Scope::kReference:
      return "reference";
    case Scope::kRegions: {
      const std::string text = format(scope.regions, contigs);
      if (text.size() <= kScopeTextLimit) return "regions " + text;
      return "digest " + digestOf(text);
    }
    case Scope::kDigest:
      return "digest " + scope.digest;
    case Scope::kUnrecorded:
      break;
  }
  return std::string();
}

bool parseScope(const std::string& text, const std::vector<Contig>& contigs, Scope* out) {
  *out = Scope();
  if (text == "reference") {
    out->kind = Scope::kReference;
    return true;
  }
  if (text.compare(0, 8, "regions ") == 0) {
    out->kind = Scope::kRegions;
    return parse(text.substr(8), contigs, &out->regions) && merged(out->regions).size() == out->regions.size();
  }
  if (text.compare(0, 7, "digest ") == 0 && text.size() == 7 + 16 &&
      text.find_first_not_of("0123456789abcdef", 7) == std::string::npos) {
    out->kind = Scope::kDigest;
    out->digest = text.substr(7);
    return true;
  }
  return false;
}

std::vector<ShardRegion> partRegions(const IntervalMap& shards, const Scope& scope, const std::vector<Contig>& contigs) {
  const std::vector<ShardRegion> own = merged(clip(shards, contigs));
  return scope.kind == Scope::kRegions ? intersect(own, scope.regions) : own;
}

std::string algorithmText(char** argv, int optionsEnd, int inputsFrom, int argc,
                          const std::vector<std::string>& outputOptions) {
  std::string text;
  auto add = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string word = argv[i];
      bool output = false;
      for (const std::string& o : outputOptions) {
        if (word == o && i + 1 < to) {
          ++i;  // and its value
          output = true;
        } else if (word.compare(0, o.size() + 1, o + "=") == 0) {
          output = true;
        }
      }
      if (!output) text += (text.empty() ? "" : " ") + word;
    }
  };
  add(0, optionsEnd);
  add(inputsFrom, argc);
  return text;
}

std::string firstDifference(const std::string& a, const std::string& b) {
  auto words = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      const size_t space = std::min(text.find(' ', at), text.size());
      if (space > at) out.push_back(text.substr(at, space - at));
      at = space + 1;
    }
    return out;
  };
  const std::vector<std::string> x = words(a), y = words(b);
  size_t k = 0;
  while (k < x.size() && k < y.size() && x[k] == y[k]) ++k;
  const std::vector<std::string>& longer = k < x.size() ? x : y;
  if (k >= longer.size()) return std::string();
  // A value names the option before it.
  if (longer[k][0] != '-' && k > 0 && longer[k - 1][0] == '-') return longer[k - 1];
  return longer[k];
}

void checkSameSplit(const std::vector<std::string>& paths, const std::vector<Split>& splits, const std::string& who) {
  const Split& first = splits[0];
  for (size_t i = 1; i < splits.size(); ++i) {
    const Split& s = splits[i];
    if (s.hasScope != first.hasScope || s.scope != first.scope) {
      auto scopeText = [](const Split& p) { return p.hasScope ? p.scope : std::string("none recorded"); };
      throw std::invalid_argument(who + ": part " + paths[i] + " belongs to another split than part " + paths[0] +
                                  ": its scope is " + scopeText(s) + " where the other's is " + scopeText(first));
    }
    if (s.algorithm != first.algorithm) {
      const std::string option = firstDifference(s.algorithm, first.algorithm);
      throw std::invalid_argument(who + ": part " + paths[i] + " was made by \"" + s.algorithm + "\" and part " +
                                  paths[0] + " by \"" + first.algorithm + "\"" +
                                  (option.empty() ? std::string() : "; they differ in " + option) +
                                  "; the parts of a split are made by one algorithm with the same options");
    }
  }
}

std::string checkJoin(const std::vector<Part>& parts, const std::vector<Contig>& contigs, const std::string& who,
                      bool inOrder, const Scope* scope) {
  auto refuse = [&](const std::string& why) { throw std::invalid_argument(who + ": " + why); };
  // The same file given twice under two names is still one part.
  std::vector<std::string> real;
  real.reserve(parts.size());
  for (const Part& p : parts) real.push_back(realPathOr(p.path));
  for (size_t i = 0; i < parts.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (real[i] == real[j]) {
        refuse("part " + parts[i].path + " is given twice");
      }
      const std::vector<ShardRegion>& a = parts[j].regions;
      const std::vector<ShardRegion>& b = parts[i].regions;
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
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return before(a.region, b.region); });
  for (size_t k = 1; k < pieces.size(); ++k) {
    const Piece& a = pieces[k - 1];
    const Piece& b = pieces[k];
    if (a.region.contig == b.region.contig && b.region.start < a.region.end && a.part != b.part) {
      const ShardRegion overlap{a.region.contig, b.region.start, std::min(a.region.end, b.region.end)};
      refuse("parts " + parts[a.part].path + " and " + parts[b.part].path + " overlap at " + regionText(overlap, contigs));
    }
  }

  // Parts are appended as given, so they must come in genome order.
  for (size_t i = 1; inOrder && i < parts.size(); ++i) {
    size_t prev = i;
    while (prev > 0 && parts[prev - 1].regions.empty()) --prev;
    if (prev == 0 || parts[i].regions.empty()) continue;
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
  if (scope && scope->kind != Scope::kUnrecorded) {
    const std::string text = format(covered, contigs);
    if (scope->kind == Scope::kDigest) {
      if (digestOf(text) != scope->digest) {
        refuse("the parts cover " + (text.empty() ? std::string("nothing") : text) +
               ", which is not the interval list of their split: a part of the split is missing");
      }
      return text;
    }
    const std::vector<ShardRegion> target = scope->kind == Scope::kReference ? wholeContigs(contigs) : scope->regions;
    const std::vector<ShardRegion> outside = subtract(covered, target);
    if (!outside.empty()) {
      refuse(regionText(outside.front(), contigs) + " lies outside the scope of the split (" +
             (scope->kind == Scope::kReference ? std::string("the whole reference") : format(target, contigs)) + ")");
    }
    const std::vector<ShardRegion> holes = subtract(target, covered);
    if (!holes.empty()) {
      refuse(regionText(holes.front(), contigs) + " is covered by no part: a part of the split is missing (the parts cover " +
             (text.empty() ? std::string("nothing") : text) + ")");
    }
    return text;
  }
  if (parts.size() > 1) {
    for (size_t k = 0; k < covered.size(); ++k) {
      const ShardRegion& r = covered[k];
      const bool firstOfContig = k == 0 || covered[k - 1].contig != r.contig;
      const bool lastOfContig = k + 1 == covered.size() || covered[k + 1].contig != r.contig;
      ShardRegion hole{r.contig, 0, 0};
      if (firstOfContig && r.start > 0) {
        hole.end = r.start;
      } else if (!lastOfContig) {
        hole.start = r.end;
        hole.end = covered[k + 1].start;
      } else if (r.end < contigs[r.contig].length) {
        hole.start = r.end;
        hole.end = contigs[r.contig].length;
      }
      if (hole.start < hole.end) {
        refuse(regionText(hole, contigs) + " is covered by no part: a part of the split is missing (the parts cover " +
               format(covered, contigs) + ")");
      }
    }
  }
  return format(covered, contigs);
}

Record recordOf(const IntervalMap& shards, const std::vector<Contig>& contigs, const IntervalList* intervals,
                const std::string& algorithm) {
  Record r;
  for (const Contig& c : contigs) {
    if (!r.dictionary.empty()) r.dictionary += ',';
    r.dictionary += std::string(c.name) + ":" + std::to_string(c.length);
  }
  const Scope scope = scopeOf(intervals, contigs);
  r.regions = format(partRegions(shards, scope, contigs), contigs);
  r.split = Split{true, formatScope(scope, contigs), algorithm};
  return r;
}

std::string checkRecordedJoin(const std::vector<std::string>& paths, const std::vector<Record>& records,
                              const std::string& who) {
  for (const Record& r : records) {
    if (r.dictionary.empty()) return std::string();
  }
  for (size_t i = 1; i < records.size(); ++i) {
    if (records[i].dictionary != records[0].dictionary) {
      throw std::invalid_argument(who + ": part " + paths[i] + " was made against another reference dictionary than part " +
                                  paths[0]);
    }
  }
  // The dictionary text: "name:length" items, a name possibly holding colons itself.
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  const std::string& text = records[0].dictionary;
  for (size_t from = 0; from <= text.size();) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(from, comma - from);
    const size_t colon = item.rfind(':');
    uint32_t length = 0;
    if (colon == std::string::npos || !strictparse::parse_integer<uint32_t>(std::string_view(item).substr(colon + 1), length)) {
      throw std::invalid_argument(who + ": part " + paths[0] + " has a malformed contig dictionary");
    }
    names.push_back(item.substr(0, colon));
    lengths.push_back(length);
    from = comma + 1;
  }
  std::vector<Contig> contigs;
  for (size_t k = 0; k < names.size(); ++k) contigs.push_back(Contig{names[k].c_str(), 0, lengths[k]});
  std::vector<Split> splits;
  for (const Record& r : records) splits.push_back(r.split);
  checkSameSplit(paths, splits, who);
  Scope scope;
  if (records[0].split.hasScope && !parseScope(records[0].split.scope, contigs, &scope)) {
    throw std::invalid_argument(who + ": part " + paths[0] + " has a malformed scope");
  }
  std::vector<Part> parts;
  for (size_t i = 0; i < records.size(); ++i) {
    parts.push_back(Part{paths[i], {}});
    if (!parse(records[i].regions, contigs, &parts.back().regions)) {
      throw std::invalid_argument(who + ": part " + paths[i] + " has malformed regions");
    }
  }
  return checkJoin(parts, contigs, who, false, &scope);
}

}  // namespace shardcoverage
