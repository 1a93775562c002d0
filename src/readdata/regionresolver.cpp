#include "readdata/regionresolver.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

const char kNoCoor[] = "NO_COOR";

bool hasBlank(std::string_view text) {
  for (char c : text) {
    if (isspace(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// The text in quotes, control characters escaped, so that a message stays on one line.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

RegionResolver::RegionResolver(const std::vector<Contig>& contigs) {
  byName_.reserve(contigs.size());
  for (const Contig& c : contigs) byName_.emplace(c.name, &c);
}

const Contig* RegionResolver::find(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

std::string RegionResolver::format(const Contig& contig, uint32_t start, uint32_t end) const {
  const std::string range = ":" + std::to_string(start + 1) + "-" + std::to_string(end);
  const std::string_view name(contig.name);
  // Commas and braces would cut or quote the name inside a list; otherwise the plain form is
  // kept whenever it reads back as this very region.
  if (name.find_first_of(",{}") == std::string_view::npos) {
    const std::string plain = std::string(name) + range;
    Interval iv;
    std::string cause;
    if (resolve(plain, &iv, &cause) && std::string_view(iv.contig) == name && iv.start == start && iv.end == end) return plain;
  }
  return "{" + std::string(name) + "}" + range;
}

bool RegionResolver::resolve(std::string_view text, Interval* out, std::string* cause) const {
  if (text.empty()) {
    *cause = "empty region";
    return false;
  }
  if (hasBlank(text)) {
    *cause = "region " + quoted(text) + " holds a blank";
    return false;
  }

  const Contig* contig = nullptr;
  uint32_t start = 0, end = kIntervalOpenEnd;
  if (text.front() == '{') {
    // A quoted name: nothing but coordinates may follow the closing brace.
    const size_t close = text.find('}');
    if (close == std::string_view::npos) {
      *cause = "region " + quoted(text) + " has no closing '}'";
      return false;
    }
    const std::string_view name = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    contig = find(name);
    if (!contig) {
      *cause = "contig " + quoted(name) + " of region " + quoted(text) + " is not in the reference";
      return false;
    }
    if (!rest.empty() && (rest.front() != ':' || !parseRegionCoordinates(rest.substr(1), &start, &end))) {
      *cause = "invalid region " + quoted(text);
      return false;
    }
  } else {
    const Contig* whole = find(text);
    const Contig* prefix = nullptr;
    uint32_t s = 0, e = 0;
    const size_t colon = text.rfind(':');
    const bool range = colon != std::string_view::npos && colon > 0 &&
                       parseRegionCoordinates(text.substr(colon + 1), &s, &e);
    if (range) prefix = find(text.substr(0, colon));
    if (whole && prefix) {
      *cause = "region " + quoted(text) + " is ambiguous: it names contig " + quoted(text) +
               " and a range of contig " + quoted(text.substr(0, colon)) + "; write {NAME} or {NAME}:range";
      return false;
    }
    if (whole) {
      contig = whole;
    } else if (prefix) {
      contig = prefix;
      start = s;
      end = e;
    } else {
      // Unmapped reads are no contig of any dictionary.
      const std::string_view head = text.substr(0, colon == std::string_view::npos ? text.size() : colon);
      if (head == kNoCoor) {
        *out = Interval{kNoCoor, 0, kIntervalOpenEnd};
        return true;
      }
      if (colon == 0) {
        *cause = "invalid region " + quoted(text);  // coordinates without a contig
      } else if (colon == std::string_view::npos || range) {
        *cause = "contig " + quoted(head) + " of region " + quoted(text) + " is not in the reference";
      } else {
        *cause = "invalid region " + quoted(text);
      }
      return false;
    }
  }
  if (start >= contig->length && !(start == 0 && end == kIntervalOpenEnd)) {
    *cause = "region " + quoted(text) + " begins past the end of contig " + quoted(contig->name) + " (length " +
             std::to_string(contig->length) + ")";
    return false;
  }
  *out = Interval{contig->name, start, end};
  return true;
}

bool RegionResolver::resolveList(std::string_view text, std::vector<Interval>* out, std::string* cause) const {
  // Candidate cuts: the commas outside braces.
  std::vector<size_t> cuts;  // piece i spans [cuts[i] + 1, cuts[i + 1]) with cuts[0] = -1
  cuts.push_back(static_cast<size_t>(-1));
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    else if (text[i] == '}' && depth > 0) --depth;
    else if (text[i] == ',' && depth == 0) cuts.push_back(i);
  }
  cuts.push_back(text.size());
  const size_t pieces = cuts.size() - 1;
  auto span = [&](size_t i, size_t j) {  // pieces i..j joined with their commas
    const size_t begin = cuts[i] + 1;
    return text.substr(begin, cuts[j + 1] - begin);
  };

  // Which runs of pieces can be one region. Coordinates hold no comma and a quoted name's commas
  // are no cuts, so a region other than NO_COOR spans at most `reach` cuts: those of the contig
  // name with the most commas. Only "NO_COOR:anything" can swallow more, and it holds exactly
  // one ':' and no blank; colonFree[i] is the first piece at or after i that holds a ':' or a
  // blank. Trying every run of pieces instead would cost the square of the list times its length.
  size_t reach = 0;
  for (const auto& [name, contig] : byName_) {
    reach = std::max<size_t>(reach, static_cast<size_t>(std::count(name.begin(), name.end(), ',')));
  }
  std::vector<size_t> colonFree(pieces + 1, pieces);
  for (size_t i = pieces; i-- > 0;) {
    const std::string_view s = span(i, i);
    const bool plain = s.find(':') == std::string_view::npos && !hasBlank(s);
    colonFree[i] = plain ? colonFree[i + 1] : i;
  }
  auto longNoCoorEnd = [&](size_t i) {  // one past the last piece a NO_COOR region from i may take
    const std::string_view s = span(i, i);
    if (s.size() < sizeof kNoCoor || s.compare(0, sizeof kNoCoor, "NO_COOR:") != 0) return i;
    const std::string_view rest = s.substr(sizeof kNoCoor);
    if (rest.find(':') != std::string_view::npos || hasBlank(rest)) return i;
    return colonFree[i + 1];
  };

  // ways[i]: the number of valid readings of pieces i.. (counted up to 2); next[i]: the last
  // piece of the first region of the reading when there is exactly one. waysSum[i] sums the
  // capped ways[i..pieces] and firstWay[i] is the first k >= i with ways[k] > 0, so that the
  // long NO_COOR runs are counted without being tried one by one.
  std::vector<int> ways(pieces + 1, 0);
  std::vector<size_t> waysSum(pieces + 2, 0);
  std::vector<size_t> firstWay(pieces + 2, pieces + 1);
  std::vector<size_t> next(pieces, 0);
  std::vector<Interval> first(pieces);
  ways[pieces] = 1;
  waysSum[pieces] = 1;
  firstWay[pieces] = pieces;
  for (size_t i = pieces; i-- > 0;) {
    const size_t shortEnd = std::min(pieces, i + reach + 1);  // one past the last piece tried whole
    for (size_t j = i; j < shortEnd; ++j) {
      if (ways[j + 1] == 0) continue;
      const std::string_view s = span(i, j);
      Interval iv{nullptr, 0, 0};
      std::string ignored;
      if (i == j && s.empty()) {
        iv.contig = nullptr;  // an empty piece adds nothing
      } else if (!resolve(s, &iv, &ignored)) {
        continue;
      }
      if (ways[i] == 0) {
        next[i] = j;
        first[i] = iv;
      }
      ways[i] = std::min(2, ways[i] + ways[j + 1]);
    }
    // Pieces i..j with j in [shortEnd, longEnd) read as one NO_COOR region.
    const size_t longEnd = longNoCoorEnd(i);
    if (longEnd > shortEnd) {
      const size_t total = waysSum[shortEnd + 1] - waysSum[longEnd + 1];
      if (ways[i] == 0 && total > 0) {
        next[i] = firstWay[shortEnd + 1] - 1;
        first[i] = Interval{kNoCoor, 0, kIntervalOpenEnd};
      }
      ways[i] = static_cast<int>(std::min<size_t>(2, ways[i] + total));
    }
    waysSum[i] = waysSum[i + 1] + static_cast<size_t>(ways[i]);
    firstWay[i] = ways[i] > 0 ? i : firstWay[i + 1];
  }
  if (ways[0] == 0) {
    // Name the first piece that is no region on its own.
    *cause = "invalid region list " + quoted(text);
    for (size_t i = 0; i < pieces; ++i) {
      Interval ignored;
      if (!span(i, i).empty() && !resolve(span(i, i), &ignored, cause)) break;
    }
    return false;
  }
  if (ways[0] > 1) {
    *cause = "region list " + quoted(text) + " is ambiguous: it can be cut at its commas in more than one way";
    return false;
  }
  for (size_t i = 0; i < pieces; i = next[i] + 1) {
    if (first[i].contig) out->push_back(first[i]);
  }
  return true;
}
