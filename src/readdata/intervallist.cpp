/*
 * Turns region strings into 0-based half-open ranges, collects them per contig, and then pads,
 * merges, checks and exports them. parseInterval splits off the contig name and hands the rest to
 * parseRegionCoordinates; parseIntervalMap files the results in a map, while IntervalList::parse
 * files them through addEntry. In a list, contigIndex gives each name the index of its vector in
 * targets, and the entries point at the names held as its keys. Padding belongs before
 * sortAndMerge, because widening can make neighbours overlap and narrowing can leave intervals
 * inverted. toIntervalMap appends and does not merge, so overlaps with intervals already in the
 * map remain until mergeIntervalMap runs.
 */
#include "readdata/intervallist.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "base/strictparse.h"
#include "readdata/regionresolver.h"

namespace {

// A position at the front of `rest`: a run of decimal digits that fits in 32 bits. A sign or a
// blank is no digit, so "+5", "-5" or " 5" is no position; a run too long for 32 bits is
// refused, not wrapped.
bool readPosition(std::string_view& rest, uint32_t* value) {
  size_t n = 0;
  while (n < rest.size() && isdigit(static_cast<unsigned char>(rest[n]))) ++n;
  if (n == 0) return false;
  if (!strictparse::parse_integer<uint32_t>(rest.substr(0, n), *value)) return false;
  // The digits are consumed only on success, so a refused position leaves `rest` as it was.
  rest.remove_prefix(n);
  return true;
}

// Strict ordering, as std::stable_sort requires: equal pairs give false both ways. Both merge
// loops rely on ascending starts, since they compare each interval with the last one kept and no
// other.
bool byStartThenEnd(uint32_t as, uint32_t ae, uint32_t bs, uint32_t be) {
  return as != bs ? as < bs : ae < be;
}

}  // namespace

// Names are not deduplicated: "a" joined with "a" becomes "a|a". When this entry has no name, it
// takes the other's without a separator.
void IntervalEntry::joinName(const IntervalEntry& other) {
  if (other.name.empty()) return;
  if (!name.empty()) name += '|';
  name += other.name;
}

bool parseRegionCoordinates(std::string_view text, uint32_t* start, uint32_t* end) {
  // The whole text must be the coordinates: text after them is refused, never ignored, so a
  // mistyped end cannot widen the region silently. Blanks are refused too: "chr1: 1-1000" is
  // a typo more often than a region.
  if (text.empty()) {
    *start = 0;
    *end = kIntervalOpenEnd;
    return true;
  }
  std::string_view p = text;
  uint32_t first = 0, second = 0;
  if (!readPosition(p, &first)) return false;
  if (first == 0) return false;  // positions are 1-based
  // The 1-based inclusive position becomes a 0-based start and an exclusive end: "100" gives [99,
  // 100).
  uint32_t s = first - 1, e = first;  // one base
  if (!p.empty()) {
    const char op = p.front();
    p.remove_prefix(1);
    if (op != '-' && op != '+') return false;
    e = kIntervalOpenEnd;  // "start-" or "start+": to the contig end
    if (!p.empty()) {
      // Whatever follows the second number fails the whole text, so "100-200x" is refused and not
      // read as 100-200.
      if (!readPosition(p, &second) || !p.empty()) return false;
      if (op == '-') {
        // An inclusive 1-based end equals the exclusive 0-based end, so it needs no adjustment:
        // "100-200" gives [99, 200), which is 101 bases.
        e = second;
      } else {
        // The number after '+' is a length: "100+50" gives 99 + 50 = 149, so [99, 149). The sum is
        // taken in 64 bits so that one beyond 32 bits is seen and refused instead of wrapping to a
        // small end.
        const uint64_t sum = static_cast<uint64_t>(s) + second;
        if (sum > 0xFFFFFFFFu) return false;
        e = static_cast<uint32_t>(sum);
      }
    }
  }
  // Equality passes, so "5-4" yields the empty range [4, 4), while "5-3" is refused. Empty ranges
  // are dropped later by the merging steps.
  if (s > e) return false;
  *start = s;
  *end = e;
  return true;
}

int parseInterval(Interval* out, char* text) {
  char* colon = strchr(text, ':');
  // An empty text also ends here and succeeds with an empty contig name. Callers test for that
  // name to skip blank pieces, as in "chr1,,chr2".
  if (!colon) {
    *out = Interval{text, 0, kIntervalOpenEnd};
    return 1;
  }
  // The length is compared first, so memcmp stays within the text. What follows the colon is not
  // parsed for this name.
  if (colon - text == 7 && memcmp(text, "NO_COOR", 7) == 0) {
    *colon = '\0';
    *out = Interval{text, 0, kIntervalOpenEnd};
    return 1;
  }

  // Coordinates without a contig name are a typo, not "no restriction".
  if (colon == text) return 0;

  uint32_t start = 0, end = 0;
  // The coordinates are read before the colon is overwritten, so on failure the caller can still
  // print the region string whole.
  if (!parseRegionCoordinates(colon + 1, &start, &end)) return 0;
  *colon = '\0';
  *out = Interval{text, start, end};
  return 1;
}

bool parseIntervalMap(char* text, IntervalMap& map) {
  if (!text) return true;
  for (char* piece = text; piece;) {
    char* comma = strchr(piece, ',');
    if (comma) *comma = '\0';
    Interval iv;
    if (!parseInterval(&iv, piece)) {
      fprintf(stderr, "Failed to parse interval string %s\n", piece);
      return false;
    }
    if (*iv.contig != '\0') {
      // iv.contig points into `text`, so the stored interval is pointed at the map's key instead.
      // Keys of a std::map stay in place as other contigs are added, which keeps these pointers
      // valid.
      auto it = map.try_emplace(iv.contig).first;
      it->second.push_back(Interval{it->first.c_str(), iv.start, iv.end});
    }
    piece = comma ? comma + 1 : nullptr;
  }
  return true;
}

uint64_t mergeIntervalMap(IntervalMap& map) {
  uint64_t total = 0;
  for (auto it = map.begin(); it != map.end();) {
    std::vector<Interval>& v = it->second;
    if (v.empty()) {
      // erase returns the following element; advancing the erased iterator would be undefined.
      it = map.erase(it);
      continue;
    }
    std::stable_sort(v.begin(), v.end(), [](const Interval& a, const Interval& b) {
      return byStartThenEnd(a.start, a.end, b.start, b.end);
    });
    size_t kept = 0;
    for (const Interval& iv : v) {
      if (iv.start >= iv.end) continue;
      // Strictly greater, so touching intervals join: [0, 10) and [10, 20) become [0, 20), while
      // [11, 20) would stay apart.
      if (kept == 0 || iv.start > v[kept - 1].end) {
        v[kept++] = iv;  // never overtakes the reading position
      } else {
        // The maximum is needed because a later start may have an earlier end: [0, 100) followed
        // by [10, 20) must remain [0, 100).
        v[kept - 1].end = std::max(v[kept - 1].end, iv.end);
      }
    }
    // A contig whose intervals were all empty or inverted keeps its key here, with an empty
    // vector.
    v.resize(kept);
    total += kept;
    ++it;
  }
  return total;
}

// The size is taken before insertion, so a new name gets the next free index and a known one keeps
// its own. targets does not grow here, so an index may lie past its end until addEntry resizes it.
int IntervalList::registerContig(const char* name) {
  auto it = contigIndex.try_emplace(name, static_cast<int>(contigIndex.size())).first;
  return it->second;
}

void IntervalList::addEntry(const char* contig, uint32_t start, uint32_t end, uint8_t strand,
                            const char* name) {
  auto it = contigIndex.try_emplace(contig, static_cast<int>(contigIndex.size())).first;
  size_t index = static_cast<size_t>(it->second);
  if (targets.size() <= index) targets.resize(index + 1);
  IntervalEntry e;
  // Points at the key in contigIndex, not at the argument, which may be a line buffer that is soon
  // overwritten.
  e.contig = it->first.c_str();
  e.start = start;
  e.end = end;
  e.strand = strand;
  if (name) e.name = name;
  targets[index].push_back(std::move(e));
}

bool IntervalList::parse(const char* text) {
  // parseInterval and the comma splitting write terminators, so they work on a copy. It may go at
  // return because addEntry keeps its own name.
  std::string copy(text);
  char* piece = &copy[0];
  while (piece) {
    char* comma = strchr(piece, ',');
    if (comma) *comma = '\0';
    Interval iv;
    if (!parseInterval(&iv, piece)) {
      fprintf(stderr, "Failed to parse interval string %s\n", piece);
      return false;
    }
    if (*iv.contig != '\0') addEntry(iv.contig, iv.start, iv.end, 0, nullptr);
    piece = comma ? comma + 1 : nullptr;
  }
  return true;
}

bool IntervalList::parse(const char* text, const RegionResolver& resolver) {
  std::vector<Interval> found;
  // All regions are resolved into `found` before one is added, so a failure in a later region
  // leaves the targets untouched.
  if (!resolver.resolveList(text, &found, &errorCause)) return false;
  for (const Interval& iv : found) addEntry(iv.contig, iv.start, iv.end, 0, nullptr);
  return true;
}

void IntervalList::pad(int padding) {
  if (padding == 0) return;
  // 64-bit arithmetic, saturated at both ends of the 32-bit range: a position must never wrap
  // round into an interval far larger than the one asked for.
  const int64_t p = padding;
  for (auto& entries : targets) {
    for (IntervalEntry& e : entries) {
      // Widening an empty entry would create bases nobody asked for: [50, 50) padded by 10 would
      // become [40, 60).
      if (e.start >= e.end) continue;
      int64_t s = static_cast<int64_t>(e.start) - p;
      int64_t t = static_cast<int64_t>(e.end) + p;
      // With padding 10, [5, 20) gives -5 and 30, clamped to [0, 30). With padding -8, [10, 20)
      // becomes the inverted [18, 12).
      e.start = static_cast<uint32_t>(std::clamp<int64_t>(s, 0, kIntervalOpenEnd));
      e.end = static_cast<uint32_t>(std::clamp<int64_t>(t, 0, kIntervalOpenEnd));
    }
  }
}

void IntervalList::sortAndMerge() {
  for (auto& entries : targets) {
    if (entries.empty()) continue;
    // Stable, so that entries with equal coordinates join their names in input order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const IntervalEntry& a, const IntervalEntry& b) {
                       return byStartThenEnd(a.start, a.end, b.start, b.end);
                     });
    std::vector<IntervalEntry> merged;
    for (IntervalEntry& e : entries) {
      if (e.start >= e.end) continue;
      if (merged.empty() || e.start > merged.back().end) {
        merged.push_back(std::move(e));
      } else {
        IntervalEntry& last = merged.back();
        last.end = std::max(last.end, e.end);
        last.joinName(e);
      }
    }
    // A vector left without entries stays in its slot, since removing it would shift the indexes
    // held in contigIndex.
    entries.swap(merged);
  }
}

bool IntervalList::checkContigs(const std::vector<Contig>& contigs, int fromReads, const std::string& source) const {
  if (headerContigs.empty()) return true;
  const std::string header = "the header of " + (path.empty() ? std::string("the interval list") : path);
  if (!fromReads) {
    const std::string ref = source.empty() ? std::string("the reference") : source;
    // The first contig that differs, for a header that differs in its count.
    std::string first;
    // When the counts differ, this finds a difference at the latest at the first index past the
    // shorter list.
    for (size_t i = 0; first.empty() && i < std::max(headerContigs.size(), contigs.size()); ++i) {
      const std::string number = "#" + std::to_string(i + 1);
      if (i >= headerContigs.size()) {
        first = ref + "'s contig " + number + ", " + contigs[i].name + ", is not in it";
      } else if (i >= contigs.size()) {
        first = "its contig " + number + ", " + headerContigs[i].name + ", is not in " + ref;
      } else if (strcmp(headerContigs[i].name, contigs[i].name) != 0 || headerContigs[i].length != contigs[i].length) {
        first = "its contig " + number + " is " + headerContigs[i].name + " of " +
                std::to_string(headerContigs[i].length) + " bases, " + ref + "'s " + contigs[i].name + " of " +
                std::to_string(contigs[i].length);
      }
    }
    char head[512] = "";
    if (headerContigs.size() != contigs.size()) {
      snprintf(head, sizeof head, "interval list header and ref contigs have different number of contigs, %ld vs %ld",
               static_cast<long>(headerContigs.size()), static_cast<long>(contigs.size()));
    }
    // Skipped once the counts are known to differ, so indexing headerContigs by a position in
    // contigs stays in range.
    for (size_t i = 0; !*head && i < contigs.size(); ++i) {
      const Contig& h = headerContigs[i];
      const Contig& r = contigs[i];
      if (strcmp(h.name, r.name) != 0) {
        snprintf(head, sizeof head, "interval list header and ref contigs have different contig name for contig %d, %s vs %s",
                 static_cast<int>(i), h.name, r.name);
      } else if (h.length != r.length) {
        snprintf(head, sizeof head, "interval list header and ref contigs have different length for contig %s, %u vs %u",
                 h.name, h.length, r.length);
      }
    }
    if (!*head) return true;
    const std::string fasta = source.empty() ? std::string("REF.fa") : source;
    const std::string file = path.empty() ? std::string("LIST") : path;
    const std::string detail = headerContigs.size() != contigs.size() ? ": " + first : std::string();
    fprintf(stderr,
            "%s: %s is of another reference than %s%s; give an interval list made for %s, or, if its intervals lie on "
            "the contigs of %s, give it that header: `(samtools dict %s; grep -v '^@' %s) > FIXED.interval_list`\n",
            head, header.c_str(), ref.c_str(), detail.c_str(), ref.c_str(), ref.c_str(), fasta.c_str(), file.c_str());
    return false;
  }

  const std::string fix = header + " is of another reference than " +
                          (source.empty() ? std::string("the read inputs") : source) +
                          "; give an interval list made for the reference the reads were aligned to";
  int previous = -1;
  for (const Contig& c : contigs) {
    auto it = contigIndex.find(c.name);
    // A name registered after the header (a later parse into the same list) is no header
    // contig either.
    if (it == contigIndex.end() || it->second < 0 ||
        static_cast<size_t>(it->second) >= headerContigs.size()) {
      fprintf(stderr, "Contig %s in bam files is not in interval list file header: %s\n", c.name, fix.c_str());
      return false;
    }
    // Reads may leave out header contigs but must follow their order: indexes 0, 2 pass and 2, 0
    // fail.
    if (it->second < previous) {
      fprintf(stderr, "Contig %s in bam files is out of order compared to interval list file header: %s\n", c.name,
              fix.c_str());
      return false;
    }
    previous = it->second;
    const Contig& h = headerContigs[static_cast<size_t>(it->second)];
    if (h.start != c.start || h.length != c.length) {
      fprintf(stderr, "Contig %s in bam file has different size then in the interval list file header (%u bases, the "
              "reads %u): %s\n", c.name, h.length, c.length, fix.c_str());
      return false;
    }
  }
  return true;
}

std::vector<std::vector<IntervalEntry>>& IntervalList::getTargets() {
  if (kind != kPicard) throw std::runtime_error("Interval list has no target information");
  return targets;
}

void IntervalList::toIntervalMap(IntervalMap& map) const {
  for (const auto& entries : targets) {
    if (entries.empty()) continue;
    // Every entry of one vector shares its contig, so one look-up serves them all.
    auto it = map.try_emplace(entries.front().contig).first;
    std::vector<Interval>& out = it->second;
    out.reserve(out.size() + entries.size());
    // The interval refers to the map's key, so the map does not depend on this list staying alive.
    for (const IntervalEntry& e : entries) out.push_back(Interval{it->first.c_str(), e.start, e.end});
  }
}
