#include "readdata/shardcoverage.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string_view>

#include "base/strictparse.h"
#include "readdata/intervallist.h"

namespace {

std::string regionText(const ShardRegion& r, const std::vector<Contig>& contigs) {
  return std::string(contigs[r.contig].name) + ":" + std::to_string(r.start + 1) + "-" + std::to_string(r.end);
}

bool before(const ShardRegion& a, const ShardRegion& b) {
  return a.contig != b.contig ? a.contig < b.contig : a.start < b.start;
}

// The same file given twice under two names is still one part.
std::string canonical(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string s(real);
  free(real);
  return s;
}

}  // namespace

namespace shardcoverage {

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
  std::string text;
  for (const ShardRegion& r : regions) {
    if (!text.empty()) text += ',';
    text += regionText(r, contigs);
  }
  return text;
}

bool parse(const std::string& text, const std::vector<Contig>& contigs, std::vector<ShardRegion>* out) {
  out->clear();
  if (text.empty()) return true;
  std::map<std::string, uint32_t, std::less<>> index;
  for (uint32_t i = 0; i < contigs.size(); ++i) index.emplace(contigs[i].name, i);
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    const std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    const size_t colon = item.rfind(':');
    if (colon == std::string::npos) return false;
    const size_t dash = item.find('-', colon);
    if (dash == std::string::npos) return false;
    auto it = index.find(std::string_view(item).substr(0, colon));
    if (it == index.end()) return false;
    uint32_t first = 0, last = 0;
    const std::string_view view(item);
    if (!strictparse::parse_integer<uint32_t>(view.substr(colon + 1, dash - colon - 1), first, 1, UINT32_MAX) ||
        !strictparse::parse_integer<uint32_t>(view.substr(dash + 1), last, first, UINT32_MAX)) {
      return false;
    }
    out->push_back(ShardRegion{it->second, first - 1, last});
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return true;
}

std::string checkJoin(const std::vector<Part>& parts, const std::vector<Contig>& contigs, const std::string& who,
                      bool inOrder) {
  auto refuse = [&](const std::string& why) { throw std::invalid_argument(who + ": " + why); };
  for (size_t i = 0; i < parts.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (canonical(parts[i].path) == canonical(parts[j].path)) {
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

Record recordOf(const IntervalMap& shards, const std::vector<Contig>& contigs) {
  Record r;
  for (const Contig& c : contigs) {
    if (!r.dictionary.empty()) r.dictionary += ',';
    r.dictionary += std::string(c.name) + ":" + std::to_string(c.length);
  }
  r.regions = format(clip(shards, contigs), contigs);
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
  std::vector<Part> parts;
  for (size_t i = 0; i < records.size(); ++i) {
    parts.push_back(Part{paths[i], {}});
    if (!parse(records[i].regions, contigs, &parts.back().regions)) {
      throw std::invalid_argument(who + ": part " + paths[i] + " has malformed regions");
    }
  }
  return checkJoin(parts, contigs, who, false);
}

}  // namespace shardcoverage
