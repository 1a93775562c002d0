/*
 * Ties each partial output to the split it came from, so that inputs that do not fit together can
 * be refused. make() reduces a run to a Record: a digest of its inputs and algorithms, the scope
 * of the split and the regions of this part; line() and parseLine() turn it into a @CO line and
 * back. checkInputs() groups the records of its inputs by that digest, and checkSplit() looks in
 * each group for overlaps first and for gaps after. Pairs in which an input has no record are
 * judged by the @PG command lines that madeBy() reads.
 */
#include "readdata/readpartrecord.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>

#include "base/sysutils.h"
#include "readdata/intervallist.h"
#include "readdata/partseal.h"
#include "readdata/regionresolver.h"
#include "readdata/shardcoverage.h"

namespace {

const char kPrefix[] = "@CO\tdriver-part: ";
const char kNoCoor[] = "NO_COOR";
const char kReference[] = "reference";
// Marks a scope kept as a digest; checkSplit() tells the two forms of a scope apart by this
// prefix.
const char kDigest[] = "md5:";

// Lowercase hex, two characters per digest byte, so 32 for MD5. Throws when OpenSSL fails, since
// an empty or partial digest could put unrelated runs into one split.
std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("cannot compute an MD5 digest");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

using shardcoverage::before;
using shardcoverage::intersect;

using shardcoverage::wholeContigs;

// The regions of `map` within the contigs, sorted and joined: the one form in which two region
// lists that cover the same bases are equal.
std::vector<ShardRegion> regionsOf(const IntervalMap& map, const std::vector<Contig>& contigs) {
  return shardcoverage::merged(shardcoverage::clip(map, contigs));
}

// NO_COOR goes last after a comma, or stands alone when there are no regions; parseRegions() looks
// for exactly these two forms. Scope digests are taken over this text, so a change of its form
// breaks the match with records already written.
std::string withNoCoor(std::string text, bool noCoor) {
  if (!noCoor) return text;
  return text.empty() ? kNoCoor : text + "," + kNoCoor;
}

// Regions text with an optional NO_COOR last, read back.
bool parseRegions(std::string text, const std::vector<Contig>& contigs, std::vector<ShardRegion>* out, bool* noCoor) {
  *noCoor = false;
  const std::string tail = std::string(",") + kNoCoor;
  if (text == kNoCoor) {
    *noCoor = true;
    text.clear();
  } else if (text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
    *noCoor = true;
    text.resize(text.size() - tail.size());
  }
  // On false, *noCoor may already be set and *out is whatever parse() left, so the caller must use
  // neither.
  if (!shardcoverage::parse(text, contigs, out)) return false;
  *out = shardcoverage::merged(*out);
  return true;
}

// Three paths come out as "a, b and c", two as "a and b". `which` holds indexes into `paths`.
std::string listOf(const std::vector<std::string>& paths, const std::vector<size_t>& which) {
  std::string text;
  for (size_t k = 0; k < which.size(); ++k) {
    if (k > 0) text += k + 1 == which.size() ? " and " : ", ";
    text += paths[which[k]];
  }
  return text;
}

std::string regionText(const ShardRegion& r, const std::vector<Contig>& contigs) {
  return shardcoverage::format({r}, contigs);
}

// Parts of one split that share a record's split digest must add up to their scope.
void checkSplit(const std::vector<std::string>& paths, const std::vector<size_t>& group,
                const std::vector<readpartrecord::Record>& records, const std::vector<Contig>& contigs) {
  // `group` must not be empty. Scopes are compared as text, digests included, so after this loop
  // the first record's scope stands for the whole group.
  const std::string& scope = records[group[0]].scope;
  for (size_t k = 1; k < group.size(); ++k) {
    if (records[group[k]].scope != scope) {
      throw std::invalid_argument("Input files " + paths[group[0]] + " and " + paths[group[k]] +
                                  " are parts of one --shard split made over different scopes (" + scope + " and " +
                                  records[group[k]].scope +
                                  "); the parts of one split must be made with the same --interval regions");
    }
  }

  struct Piece {
    ShardRegion region;
    size_t input;
  };
  // All parts' regions go into one list, each with its input, so that a single pass in sorted
  // order finds an overlap between parts and can name both files.
  std::vector<Piece> pieces;
  std::vector<size_t> withNoCoorReads;
  for (size_t i : group) {
    std::vector<ShardRegion> regions;
    bool noCoor = false;
    if (!parseRegions(records[i].regions, contigs, &regions, &noCoor)) {
      throw std::invalid_argument("Input file " + paths[i] + " has a malformed part record: its regions " +
                                  records[i].regions + " do not name contigs of the inputs");
    }
    for (const ShardRegion& r : regions) pieces.push_back(Piece{r, i});
    if (noCoor) withNoCoorReads.push_back(i);
  }
  // Always throws, so its callers need no return. The smaller index is named first, whichever part
  // starts first on the reference.
  auto overlap = [&](size_t a, size_t b, const std::string& where) {
    throw std::invalid_argument("Input files " + paths[std::min(a, b)] + " and " + paths[std::max(a, b)] +
                                " are parts of one --shard split that overlap at " + where +
                                "; their reads would be counted twice");
  };
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return before(a.region, b.region); });
  // Each part's regions are disjoint, so a piece that starts before the farthest end seen on
  // its contig overlaps the part that reached that end.
  for (size_t k = 1, far = 0; k < pieces.size(); ++k) {
    const Piece& b = pieces[k];
    // With parts at [0, 500) and [400, 600) of one contig, 400 lies before the farthest end 500
    // and [400, 500) is reported. Parts at [0, 500) and [500, 600) only touch and pass.
    if (pieces[far].region.contig == b.region.contig && b.region.start < pieces[far].region.end) {
      const ShardRegion shared{b.region.contig, b.region.start, std::min(b.region.end, pieces[far].region.end)};
      overlap(pieces[far].input, b.input, regionText(shared, contigs));
    }
    if (pieces[far].region.contig != b.region.contig || b.region.end > pieces[far].region.end) far = k;
  }
  // Unmapped reads have no position to compare, so they count as one indivisible piece that at
  // most one part may hold.
  if (withNoCoorReads.size() > 1) overlap(withNoCoorReads[0], withNoCoorReads[1], kNoCoor);

  std::vector<ShardRegion> covered;
  for (const Piece& p : pieces) covered.push_back(p.region);
  covered = shardcoverage::merged(covered);
  // Joined and formatted as make() does it, the cover gives the same text as the scope when
  // nothing is missing; the digest test below depends on that.
  const std::string coveredText = withNoCoor(shardcoverage::format(covered, contigs), !withNoCoorReads.empty());
  const std::string missing =
      "Input files " + listOf(paths, group) + " are parts of one --shard split, but ";
  const std::string because = ": a part of the split is missing (the parts cover " +
                              (coveredText.empty() ? std::string("nothing") : coveredText) + ")";
  if (scope.compare(0, sizeof(kDigest) - 1, kDigest) == 0) {
    // Only the digest of a long scope is known: the parts must cover exactly what it digests.
    if (kDigest + md5Hex(coveredText) != scope) {
      // A digest cannot be turned back into regions, so this error can say what is covered but not
      // which stretch is missing.
      throw std::invalid_argument(missing + "they do not cover the --interval regions of their split" + because);
    }
    return;
  }
  std::vector<ShardRegion> wanted;
  bool wantNoCoor = false;
  // The word make() writes in place of a region list when the scope is every contig in full.
  if (scope == kReference || scope == withNoCoor(kReference, true)) {
    wanted = wholeContigs(contigs);
    wantNoCoor = scope != kReference;
  } else if (!parseRegions(scope, contigs, &wanted, &wantNoCoor)) {
    throw std::invalid_argument("Input file " + paths[group[0]] + " has a malformed part record: its scope " + scope +
                                " does not name contigs of the inputs");
  }
  // The first stretch of the scope that no part covers; both lists are canonical.
  size_t c = 0;
  // `c` skips regions that end at or before w.start and never moves back, which needs both lists
  // sorted.
  for (const ShardRegion& w : wanted) {
    while (c < covered.size() && (covered[c].contig < w.contig || (covered[c].contig == w.contig && covered[c].end <= w.start))) ++c;
    // The end of the unbroken cover that starts at w.start. For w [0, 1000) and covered regions
    // [0, 400) and [600, 1000) it goes from 0 to 400 and stops there, because 600 lies beyond it.
    uint32_t at = w.start;
    for (size_t k = c; at < w.end && k < covered.size() && covered[k].contig == w.contig && covered[k].start < w.end; ++k) {
      if (covered[k].start > at) break;
      at = std::max(at, covered[k].end);
    }
    if (at < w.end) {
      // The gap ends at the next covered start, or at w.end when none follows: [400, 600) in the
      // example above.
      uint32_t end = w.end;
      for (size_t k = c; k < covered.size() && covered[k].contig == w.contig; ++k) {
        if (covered[k].start > at) {
          end = std::min(end, covered[k].start);
          break;
        }
      }
      throw std::invalid_argument(missing + regionText(ShardRegion{w.contig, at, end}, contigs) +
                                  " is covered by no part" + because);
    }
  }
  if (wantNoCoor && withNoCoorReads.empty()) {
    throw std::invalid_argument(missing + "NO_COOR (the unmapped reads) is covered by no part" + because);
  }
}

// Inputs without a record: what the @PG command line of the run that made them says.
struct Made {
  std::string key;  // the inputs and algorithms it read and ran
  std::vector<ShardRegion> regions;
  bool noCoor = false;
};

// The last @PG line with a readable --shard wins, as each match overwrites the one before. Empty
// when no line qualifies; checkInputs() then leaves the input out of its pairwise test.
std::optional<Made> madeBy(const std::vector<std::string>& pgLines, const RegionResolver& resolver,
                           const std::vector<Contig>& contigs) {
  std::optional<Made> found;
  for (const std::string& line : pgLines) {
    if (line.find("\tID:korvalin-") == std::string::npos) continue;
    const size_t cl = line.find("\tCL:");
    if (cl == std::string::npos) continue;
    // Skips the tab and "CL:". The value ends at the next tab, which separates the fields of a SAM
    // header line.
    std::string command = line.substr(cl + 4);
    const size_t tab = command.find('\t');
    if (tab != std::string::npos) command.resize(tab);
    std::vector<std::string> words;
    for (size_t at = 0; at < command.size();) {
      // min() turns npos into the end of the command, so the last word is kept. Repeated blanks
      // give no empty words.
      const size_t space = std::min(command.find(' ', at), command.size());
      if (space > at) words.push_back(command.substr(at, space - at));
      at = space + 1;
    }
    // Parts of one split read the same inputs with the same algorithms; their outputs, thread
    // counts and side files differ. Every --shard of the driver's words counts.
    Made made;
    bool sharded = false, readable = true, skipNoCoor = false;
    std::vector<ShardRegion> regions;
    for (size_t w = 0; w < words.size(); ++w) {
      const std::string& word = words[w];
      const bool hasNext = w + 1 < words.size();
      if ((word == "-i" || word == "--input" || word == "--algo") && hasNext) {
        // Words enter the key as typed and in order, without the path resolution make() does, so
        // two runs match only when they spell their inputs and algorithms alike.
        made.key += word + " " + words[w + 1] + " ";
      }
      // The first algorithm is already in the key. The loop adds the later ones and uses up the
      // remaining words, so a --shard among algorithm options is not taken for the driver's.
      if (word == "--algo") {
        // What follows are the algorithms' own options.
        for (++w; w < words.size(); ++w) {
          if (words[w] == "--algo" && w + 1 < words.size()) made.key += "--algo " + words[w + 1] + " ";
        }
        break;
      }
      if (word == "--skip_no_coor") skipNoCoor = true;
      std::string text;
      if (word == "--shard" && hasNext) {
        text = words[++w];
      } else if (word.compare(0, 8, "--shard=") == 0) {
        text = word.substr(8);
      } else {
        continue;
      }
      sharded = true;
      std::vector<Interval> found;
      std::string cause;
      if (!resolver.resolveList(text, &found, &cause)) {
        readable = false;
        continue;
      }
      for (const Interval& iv : found) {
        // ShardRegion holds the contig's index, not its name, and the bounds are cut to the
        // contig. A name that is neither a contig nor NO_COOR adds nothing.
        const auto it = std::find_if(contigs.begin(), contigs.end(),
                                     [&](const Contig& c) { return std::string_view(c.name) == iv.contig; });
        if (it != contigs.end()) {
          const uint32_t i = static_cast<uint32_t>(it - contigs.begin());
          regions.push_back(ShardRegion{i, std::max(iv.start, it->start), std::min(iv.end, it->length)});
        } else if (std::string_view(iv.contig) == kNoCoor) {
          made.noCoor = true;
        }
      }
    }
    // A command whose regions cannot be read says nothing certain about its part.
    if (!sharded || !readable) continue;
    made.regions = shardcoverage::merged(regions);
    // Applied once all words are read, so that --skip_no_coor counts whether it stands before or
    // after --shard.
    made.noCoor = made.noCoor && !skipNoCoor;
    found = std::move(made);
  }
  return found;
}

}  // namespace

namespace readpartrecord {

Record make(const std::vector<Contig>& contigs, const IntervalMap* intervals, const IntervalMap& shards,
            bool unmapped, const std::vector<std::string>& inputs, const std::vector<std::string>& algos) {
  std::string run;
  // The same file however it was named: parts run from other directories, or given a relative
  // path on one machine and an absolute one on another, belong to one split.
  for (const std::string& path : inputs) run += "-i " + realPathOr(path) + "\n";
  // Inputs and algorithms are digested in the order given, so parts that list them in another
  // order get another split digest.
  for (const std::string& algo : algos) run += "--algo " + algo + "\n";

  const std::vector<ShardRegion> whole = wholeContigs(contigs);
  const std::vector<ShardRegion> scope = intervals ? regionsOf(*intervals, contigs) : whole;
  // Unmapped reads are in scope only when the run handles them and the intervals, if there are
  // some, name NO_COOR.
  const bool scopeNoCoor = unmapped && (!intervals || intervals->count(kNoCoor) > 0);
  // A shard may reach outside the intervals. Only the common stretch is recorded, otherwise the
  // parts would not add up to exactly the scope.
  std::vector<ShardRegion> part = intersect(scope, regionsOf(shards, contigs));
  const bool partNoCoor = scopeNoCoor && shards.count(kNoCoor) > 0;

  Record record;
  record.split = md5Hex(run).substr(0, 16);
  const auto same = [](const ShardRegion& a, const ShardRegion& b) {
    return a.contig == b.contig && a.start == b.start && a.end == b.end;
  };
  // The size test must come first: this form of std::equal reads as many elements from `whole` as
  // `scope` has.
  if (scope.size() == whole.size() && std::equal(scope.begin(), scope.end(), whole.begin(), same)) {
    record.scope = withNoCoor(kReference, scopeNoCoor);
  } else {
    record.scope = withNoCoor(shardcoverage::format(scope, contigs), scopeNoCoor);
    // The digest is over the full text with its NO_COOR. The regions below are never shortened
    // this way, since checkSplit() has to read them back.
    if (record.scope.size() > kMaxScopeText) record.scope = kDigest + md5Hex(record.scope);
  }
  record.regions = withNoCoor(shardcoverage::format(part, contigs), partNoCoor);
  return record;
}

std::string line(const Record& record) {
  // parseLine() expects this field order and the "; " between fields, as in "split=...;
  // scope=reference,NO_COOR; regions=NO_COOR".
  return kPrefix + std::string("split=") + record.split + "; scope=" + record.scope + "; regions=" + record.regions;
}

bool isRecordLine(std::string_view text) {
  // The size counts the blank and the closing zero, so 2 is taken off. A line that lacks only the
  // blank still counts as a record, fails in parseLine() and is reported as malformed instead of
  // being passed over.
  const std::string_view key(kPrefix, sizeof(kPrefix) - 2);  // without the blank
  return text.substr(0, key.size()) == key;
}

// On false, some fields of *out may already be filled.
bool parseLine(std::string_view text, Record* out) {
  text = partseal::withoutField(text);
  const std::string_view prefix(kPrefix);
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  std::string* fields[] = {&out->split, &out->scope, &out->regions};
  const char* keys[] = {"split=", "scope=", "regions="};
  for (size_t k = 0; k < 3; ++k) {
    const std::string_view key(keys[k]);
    if (text.substr(0, key.size()) != key) return false;
    text.remove_prefix(key.size());
    // The last field runs to the end of the text, so whatever follows the regions becomes part of
    // them and is refused below if it brings a blank or tab.
    const size_t end = k < 2 ? text.find("; ") : text.size();
    if (end == std::string_view::npos) return false;
    *fields[k] = std::string(text.substr(0, end));
    if (fields[k]->find_first_of(" \t") != std::string::npos) return false;
    text.remove_prefix(k < 2 ? end + 2 : end);
  }
  // Empty regions are accepted here: a part whose shards miss the scope has none. An empty split
  // could not serve as a group key.
  return !out->split.empty();
}

void checkInputs(const std::vector<std::string>& paths, const std::vector<std::vector<std::string>>& coLines,
                 const std::vector<std::vector<std::string>>& pgLines, const std::vector<Contig>& contigs) {
  std::vector<std::string> real;
  real.reserve(paths.size());
  // Resolved so that a relative and an absolute path to one file are found equal; the messages
  // keep the path as given.
  for (const std::string& p : paths) real.push_back(realPathOr(p));
  for (size_t i = 0; i < paths.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (real[i] == real[j]) {
        throw std::invalid_argument("Input file " + paths[i] + " is given twice; its reads would be counted twice");
      }
    }
  }

  std::vector<Record> records(paths.size());
  std::vector<bool> hasRecord(paths.size(), false);
  // Split digest -> its inputs, in input order; the map only orders the groups' checks.
  std::map<std::string, std::vector<size_t>> splits;
  for (size_t i = 0; i < paths.size() && i < coLines.size(); ++i) {
    for (const std::string& text : coLines[i]) {
      if (!isRecordLine(text)) continue;
      if (hasRecord[i]) {
        throw std::invalid_argument("Input file " + paths[i] + " has more than one part record (" + text + ")");
      }
      if (!parseLine(text, &records[i])) {
        throw std::invalid_argument("Input file " + paths[i] + " has a malformed part record: " + text);
      }
      hasRecord[i] = true;
    }
    // Indexes are added in rising order, so group[0] in checkSplit() is the earliest input of its
    // split.
    if (hasRecord[i]) splits[records[i].split].push_back(i);
  }
  for (const auto& [split, group] : splits) {
    // A part given alone passes; gaps are looked for only when two or more parts of a split come
    // together.
    if (group.size() > 1) checkSplit(paths, group, records, contigs);
  }

  // Inputs without a record, against every other input.
  const RegionResolver resolver(contigs);
  std::vector<std::optional<Made>> made(paths.size());
  for (size_t i = 0; i < paths.size() && i < pgLines.size(); ++i) made[i] = madeBy(pgLines[i], resolver, contigs);
  for (size_t i = 0; i < paths.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      // Two inputs with records were already judged by their split digests. Other pairs need a
      // command line on both sides and equal keys.
      if ((hasRecord[i] && hasRecord[j]) || !made[i] || !made[j] || made[i]->key != made[j]->key) continue;
      // Only overlaps can be found here: Made holds no scope, so a missing part would go
      // unnoticed.
      for (const ShardRegion& a : made[j]->regions) {
        for (const ShardRegion& b : made[i]->regions) {
          if (a.contig != b.contig || b.start >= a.end || a.start >= b.end) continue;
          const ShardRegion shared{a.contig, std::max(a.start, b.start), std::min(a.end, b.end)};
          throw std::invalid_argument("Input files " + paths[j] + " and " + paths[i] +
                                      " are parts of one --shard split that overlap at " +
                                      regionText(shared, contigs) + "; their reads would be counted twice");
        }
      }
      if (made[i]->noCoor && made[j]->noCoor) {
        throw std::invalid_argument("Input files " + paths[j] + " and " + paths[i] +
                                    " are parts of one --shard split that overlap at NO_COOR; their reads would be "
                                    "counted twice");
      }
    }
  }
}

}  // namespace readpartrecord
