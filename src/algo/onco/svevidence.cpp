/*
 * Turns split-read evidence lines into breakpoints and groups those whose junction sequences
 * agree. Loading validates each line and files the points by contig; grouping then compares them
 * pairwise, aligning sequences around their junctions and rewriting both points from the merged
 * sequence. Groups refer to points by contig and index in the point list, so the lists must keep
 * their order once grouping has begun. Later queries, such as the support count, follow those
 * references back to the points.
 */
#include "algo/onco/svevidence.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>

#include "base/strictparse.h"
#include "readdata/bamhandle.h"
#include "readdata/iohandle.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfinput.h"

namespace {

// Only the step in which the loader moves through a contig; a record reaching over a window's edge
// is still loaded once.
constexpr uint32_t kLoadWindow = 1000;

[[noreturn]] void badLine(const std::string& path, const char* contig, uint32_t pos, const std::string& cause) {
  throw std::runtime_error("Malformed structural-variant evidence in " + path + " at " + contig + ":" +
                           std::to_string(pos) + ": " + cause);
}

// A decimal count, the whole value; counts are reported as signed 32-bit numbers, so a larger
// one is no count this file can hold.
bool parseCount(const char* text, int32_t length, uint32_t& out) {
  return length > 0 &&
         strictparse::parse_field_integer<uint32_t>(std::string_view(text, static_cast<size_t>(length)), out, 0, INT32_MAX);
}

// Fills `p` from the INFO keys of one .data line; every key the caller needs must be present and
// well formed, and the read count must be positive (the mean mapping quality divides by it).
void parsePoint(const VCFCache::Record* rec, const std::string& path, PointMu& p) {
  // The bit order has to match names[] below, and kAllKeys is the sum of the six bits. A further
  // required key needs a bit, a name, a new kAllKeys and a higher loop bound.
  enum { kType = 1, kRef = 2, kAlt = 4, kRct = 8, kTmapq = 16, kRd = 32, kAllKeys = 63 };
  const char* contig = rec->line;
  int seen = 0;
  VCFFieldIterator it;
  for (it.init(rec, -1); it.index >= 0; it.next()) {
    const std::string_view key(it.key, it.keyLength);
    auto count = [&](uint32_t& out, int bit) {
      if (!parseCount(it.value, it.valueLength, out))
        badLine(path, contig, rec->start + 1, std::string(key) + " is not a count: '" + std::string(it.value, it.valueLength) + "'");
      seen |= bit;
    };
    if (key == "type") {
      if (it.valueLength != 1 || (it.value[0] != 'L' && it.value[0] != 'R'))
        badLine(path, contig, rec->start + 1, "type is neither L nor R: '" + std::string(it.value, it.valueLength) + "'");
      p.side = it.value[0];
      seen |= kType;
    } else if (key == "ref") {
      p.ref.assign(it.value, it.valueLength);
      seen |= kRef;
    } else if (key == "alt") {
      p.alt.assign(it.value, it.valueLength);
      seen |= kAlt;
    } else if (key == "rct") {
      count(p.rct, kRct);
    } else if (key == "tmapq") {
      count(p.tmapq, kTmapq);
    } else if (key == "rd") {
      count(p.rd, kRd);
    }
  }
  if (seen != kAllKeys) {
    static const char* const names[] = {"type", "ref", "alt", "rct", "tmapq", "rd"};
    std::string missing;
    // Lists the unset bits by name: seen = 39 lacks 8 and 16, which gives "missing rct, tmapq".
    for (int b = 0; b < 6; ++b)
      if (!(seen & (1 << b))) missing += std::string(missing.empty() ? "" : ", ") + names[b];
    badLine(path, contig, rec->start + 1, "missing " + missing);
  }
  if (p.rct == 0) badLine(path, contig, rec->start + 1, "rct is 0");
  // The clipped reference sequence is what breakpoints are matched on.
  if (p.ref.empty()) badLine(path, contig, rec->start + 1, "ref is empty");
}

// An evidence file cut inside its header reads as one without evidence: a whole column line
// is what shows that the header, and so the file, was written whole.
void requireColumnLine(const std::string& path) {
  std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
  if (!in) throw std::runtime_error("Failed to open structural-variant evidence " + path + ": " + strerror(errno));
  static const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
  char line[4096];
  for (;;) {
    // One byte is held back for the terminator written at line[n].
    const ssize_t n = in->read_until(line, sizeof line - 1, '\n');
    if (n < 0) {
      throw std::runtime_error("Failed to read structural-variant evidence " + path + ": " + in->errorString());
    }
    if (n == 0 || line[0] != '#') break;
    line[n] = '\0';
    if (strncmp(line, "#CHROM", 6) != 0) continue;
    // The character after INFO must be a newline or a tab, so a line that stops right after INFO,
    // or runs on into a longer word, is refused.
    const size_t fixed = sizeof kColumns - 1;
    if (strncmp(line, kColumns, fixed) == 0 && (line[fixed] == '\n' || line[fixed] == '\t')) return;
    break;
  }
  throw std::runtime_error("Malformed structural-variant evidence in " + path + ": no whole #CHROM header line");
}

}  // namespace

void loadSVEvidence(SVRun& run, const std::string& prefix) {
  std::string path = prefix + ".data";
  // Checked before any record is read, because a file with a cut header would otherwise look like
  // one with no breakpoints.
  requireColumnLine(path);
  VCFCache cache(path.c_str());
  bool keepAll = run.settings.synMode;
  float minMapq = run.settings.minMapq;
  std::vector<const VCFCache::Record*> records;
  for (const Contig& contig : run.contigs) {
    cache.setContig(contig.name);
    for (uint32_t w = contig.start; w < contig.length; w += kLoadWindow) {
      uint32_t end = w + kLoadWindow < w ? UINT32_MAX : w + kLoadWindow;
      cache.advance(w, end);
      records.clear();
      cache.getRecords(w, end, records);
      for (const VCFCache::Record* rec : records) {
        // Seen in the window before.
        if (rec->start < w) continue;
        ++run.linesRead;
        PointMu p;
        parsePoint(rec, path, p);
        // One above the cache's start, the same position badLine reports for this line.
        p.pos = rec->start + 1;
        p.end = rec->end + 1;
        // The mean mapping quality must exceed the minimum strictly: tmapq 90 over rct 3 is 30,
        // which a minimum of 30 drops. parsePoint has already refused rct 0.
        if (keepAll || minMapq < static_cast<float>(p.tmapq) / static_cast<float>(p.rct))
          run.points[rec->line].push_back(std::move(p));
      }
    }
  }
}

void openPairEvidence(SVRun& run, const std::string& prefix) {
  std::string bamPath = prefix + ".bam";
  try {
    run.evidenceBam = BAMHandle::create(bamPath.c_str(), nullptr, true);
    if (run.evidenceBam->readHeader() != 0 || !run.evidenceBam->header)
      throw std::runtime_error("cannot read the header");
  } catch (const std::exception& e) {
    // Not every layer below names the file.
    std::string what = e.what();
    // A message that already names the file is passed on unchanged, with its exception type;
    // others are wrapped so that the path is always given.
    if (what.find(bamPath) != std::string::npos) throw;
    throw std::runtime_error("Failed to open structural-variant evidence " + bamPath + ": " + what);
  }
  std::string matePath = prefix + ".mat";
  requireColumnLine(matePath);
  run.mates = std::make_unique<VCFCache>(matePath.c_str());
  run.matePath = matePath;
}

// Visits each unordered pair once: for three points on one contig, (0,1), (0,2), (1,2). The order
// matters, because a successful match rewrites both points' sequences and later comparisons use
// the rewritten ones.
void groupAllBreakpoints(SVRun& run) {
  for (auto a = run.points.begin(); a != run.points.end(); ++a) {
    if (run.debug) fprintf(stderr, "\rDedup %s........              ", a->first.c_str());
    for (size_t i = 0; i < a->second.size(); ++i) {
      for (auto b = a; b != run.points.end(); ++b) {
        for (size_t j = b == a ? i + 1 : 0; j < b->second.size(); ++j)
          groupBreakpointPair(a->second[i], b->second[j], run.groups, {a->first, static_cast<int32_t>(i)},
                              {b->first, static_cast<int32_t>(j)});
      }
    }
  }
}

// The clipped part comes first for side L and last for side R. With alt "GG" and ref "ACGT", L
// gives "GGACGT" with junction 2 and R gives "ACGTGG" with junction 4.
std::pair<std::string, int32_t> joinJunctionSequence(const PointMu& p) {
  if (p.side == 'L') return {p.alt + p.ref, static_cast<int32_t>(p.alt.size())};
  return {p.ref + p.alt, static_cast<int32_t>(p.ref.size())};
}

// Slides B along A, starting where the two junctions coincide and moving outwards one base at a
// time on both sides. The whole shared stretch must be identical; no mismatch is tolerated. For A
// = "ACGTAC" with jA = 3 and B = "CGTACG" with jB = 2, the first offset tried is 1, and the five
// shared bases "CGTAC" match.
bool findJunctionOverlap(const std::string& a, const std::string& b, int32_t jA, int32_t jB, int32_t& offset) {
  int32_t la = static_cast<int32_t>(a.size()), lb = static_cast<int32_t>(b.size());
  int32_t hi = std::min(la - jB - 1, jA);
  int32_t lo = -std::min(lb - jA - 1, jB);
  int32_t d0 = jA - jB;
  // The stepping bound is taken unsigned, so a junction at a sequence's end does not cut it short.
  uint32_t k1 = std::min(static_cast<uint32_t>(jA), static_cast<uint32_t>(lb - jB - 1));
  // With la = 6 and jA = 6 the second term is -1, which becomes 4294967295 unsigned, so k2 is jB.
  uint32_t k2 = std::min(static_cast<uint32_t>(jB), static_cast<uint32_t>(la - jA - 1));
  uint32_t kmax = std::max(k1, k2);
  // Both bounds are exclusive. A positive d skips the first d bases of A, a negative one the first
  // -d bases of B.
  auto matches = [&](int32_t d) {
    if (!((d >= 0 && d < hi) || (d > lo && d < 0))) return false;
    int32_t sa = std::max(d, 0), sb = std::max(-d, 0);
    int32_t n = std::min(la - sa, lb - sb);
    return n <= 0 || std::memcmp(a.data() + sa, b.data() + sb, static_cast<size_t>(n)) == 0;
  };
  // When kmax is 0 nothing is tried, not even the offset d0.
  for (uint32_t k = 0; k < kmax; ++k) {
    int32_t step = static_cast<int32_t>(k);
    if (matches(d0 + step)) {
      offset = d0 + step;
      return true;
    }
    if (k > 0 && matches(d0 - step)) {
      offset = d0 - step;
      return true;
    }
  }
  // -1 can also be a genuine offset, so callers must go by the return value.
  offset = -1;
  return false;
}

// Lays both sequences over each other at offset d and cuts the union at each junction. With A =
// "ACGTAC", B = "CGTACG", d = 1, jA = 3 and jB = 2, the union is "ACGTACG"; B's junction moves to
// 2 + 1 = 3, so both are cut into "ACG" and "TACG".
JunctionSplit splitUnionAtJunctions(const std::string& a, const std::string& b, int32_t d, int32_t jA, int32_t jB) {
  int32_t la = static_cast<int32_t>(a.size()), lb = static_cast<int32_t>(b.size());
  int32_t offA = std::max(-d, 0), offB = std::max(d, 0);
  // The union begins with the sequence that starts first; below, the other one adds only the bases
  // reaching past its end.
  std::string u = d < 0 ? b : a;
  int32_t uEnd = d < 0 ? offB + lb : offA + la;
  if (d + lb > la) {
    if (offB + lb > uEnd) u += b.substr(static_cast<size_t>(uEnd - offB));
  } else if (offA + la > uEnd) {
    u += a.substr(static_cast<size_t>(uEnd - offA));
  }
  size_t ja = static_cast<size_t>(jA + offA), jb = static_cast<size_t>(jB + offB);
  JunctionSplit s;
  s.headA = u.substr(0, std::min(ja, u.size()));
  s.tailA = ja < u.size() ? u.substr(ja) : std::string();
  s.headB = u.substr(0, std::min(jb, u.size()));
  s.tailB = jb < u.size() ? u.substr(jb) : std::string();
  return s;
}

bool groupBreakpointPair(PointMu& a, PointMu& b, PMUGroups& groups, const PointRef& refA, const PointRef& refB) {
  // Two existing groups are never merged; at least one of the points must still be ungrouped.
  if (a.group >= 0 && b.group >= 0) return false;
  auto [sA, jA] = joinJunctionSequence(a);
  auto [sB, jB] = joinJunctionSequence(b);
  int32_t d;
  bool reversed = false;
  if (!findJunctionOverlap(sA, sB, jA, jB, d)) {
    std::string rc = reverseComplement(sB);
    // Reversal mirrors the junction: 2 bases into a sequence of 6 becomes 4.
    int32_t jRc = static_cast<int32_t>(sB.size()) - jB;
    if (!findJunctionOverlap(sA, rc, jA, jRc, d)) return false;
    sB = std::move(rc);
    jB = jRc;
    reversed = true;
  }
  JunctionSplit s = splitUnionAtJunctions(sA, sB, d, jA, jB);
  // The split of B was made on the reversed strand. Complementing both parts and exchanging them
  // brings B back to its own read direction.
  if (reversed) {
    std::string head = reverseComplement(s.tailB);
    s.tailB = reverseComplement(s.headB);
    s.headB = std::move(head);
  }
  // The group number is an index into groups. Joining an existing group rewrites only a and b; its
  // other members keep the sequences they had.
  int32_t g = a.group >= 0 ? a.group : b.group;
  if (g < 0) {
    g = static_cast<int32_t>(groups.size());
    groups.emplace_back();
  }
  // The inverse of joinJunctionSequence: the part before the junction is alt for side L and ref
  // for side R.
  auto assign = [](PointMu& p, std::string& head, std::string& tail) {
    if (p.side == 'L') {
      p.alt = std::move(head);
      p.ref = std::move(tail);
    } else {
      p.ref = std::move(head);
      p.alt = std::move(tail);
    }
  };
  assign(a, s.headA, s.tailA);
  assign(b, s.headB, s.tailB);
  // True only for a point that was ungrouped, so no member is listed twice.
  if (a.group != g) {
    groups[g].members.push_back(refA);
    a.group = g;
  }
  if (b.group != g) {
    groups[g].members.push_back(refB);
    b.group = g;
  }
  return true;
}

// Anything but upper-case A, C, G, T or N, lower-case bases included, is reported and becomes N.
char complementBase(char c) {
  switch (c) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'N': return 'N';
    default:
      fprintf(stderr, "unrecognized base %c\n", c);
      return 'N';
  }
}

// Unlike complementBase, an unrecognized character is reported but kept as it is. "ACGTN" becomes
// "NACGT".
std::string reverseComplement(const std::string& s) {
  std::string out(s.rbegin(), s.rend());
  for (char& c : out) {
    switch (c) {
      case 'A': c = 'T'; break;
      case 'T': c = 'A'; break;
      case 'C': c = 'G'; break;
      case 'G': c = 'C'; break;
      case 'N': break;
      default: fprintf(stderr, "unrecognized base %c\n", c);
    }
  }
  return out;
}

// Naming two points of one group whose members have 3, 4 and 5 reads gives 12, not 24. An
// ungrouped point has no such check and counts each time it is listed.
int32_t groupSupport(const PMUGroups& groups, const PointMap& points, std::initializer_list<const PointMu*> list) {
  int64_t total = 0;
  std::set<int32_t> seen;
  for (const PointMu* p : list) {
    if (!p) continue;
    if (p->group < 0) {
      total += p->rct;
      continue;
    }
    if (!seen.insert(p->group).second) continue;
    for (const PointRef& m : groups[p->group].members) {
      auto it = points.find(m.contig);
      if (it != points.end() && m.index >= 0 && static_cast<size_t>(m.index) < it->second.size())
        total += it->second[m.index].rct;
    }
  }
  // Summed in 64 bits and capped, since a single count may already be as large as INT32_MAX.
  return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

uint32_t countPoints(const PointMap& points) {
  uint32_t n = 0;
  for (const auto& [name, list] : points) n += static_cast<uint32_t>(list.size());
  return n;
}

// The gap is b.pos - a.pos with no absolute value, so the points are expected in ascending
// position.
bool isAdjacentPairWithin(const std::vector<PointMu>& points, size_t i, const PMUGroups& groups, uint32_t maxGap) {
  if (i + 1 >= points.size()) return false;
  const PointMu& a = points[i];
  const PointMu& b = points[i + 1];
  return isPointAlive(a, groups) && isPointAlive(b, groups) && b.pos - a.pos <= maxGap && a.side != b.side;
}

std::pair<JunctionSeq, JunctionSeq> junctionSequencePair(const PointMu& p) {
  auto [s, j] = joinJunctionSequence(p);
  // Built before the return statement moves s away.
  JunctionSeq rc{reverseComplement(s), static_cast<int32_t>(s.size()) - j};
  return {JunctionSeq{std::move(s), j}, std::move(rc)};
}

// Compares the given strands only; to test the opposite strand, pass the second element of
// junctionSequencePair for one side.
bool junctionsOverlap(const JunctionSeq& a, const JunctionSeq& b) {
  int32_t d;
  return findJunctionOverlap(a.sequence, b.sequence, a.junction, b.junction, d);
}
