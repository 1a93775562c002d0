/*
 * Builds, writes, reads and compares the one-line records that tell which algorithm, options,
 * inputs, reference and regions a part of a split came from. make and parsedOptions gather the
 * contents, format and parse turn a record into text and back, and line and trailerLine put it
 * behind the prefix of its carrier: VCF, SAM or table. At a join, checkJoin and checkReadInputs
 * compare the records with one another first and test the coverage of the regions afterwards,
 * because regions refer to contigs by index. The parsers return false with a cause; the checks
 * throw std::invalid_argument.
 */
#include "readdata/partrecord.h"

#include <getopt.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <stdexcept>

#include "base/optionparser.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "base/sysutils.h"
#include "base/threadstart.h"
#include "readdata/fastareader.h"
#include "readdata/intervallist.h"
#include "readdata/md5digest.h"

namespace partrecord {

// Tries 15, 16 and 17 digits and keeps the first text that reads back as the same double, so equal
// values give equal text. 0.1 stays "0.1" at 15 digits, while 0.1 + 0.2 comes back as 0.3 at 15
// and 16 digits and so ends as "0.30000000000000004". If no try reads back equal, the text of 17
// digits is returned.
std::string numberText(double x) {
  char text[64];
  for (int digits = 15; digits <= 17; ++digits) {
    snprintf(text, sizeof text, "%.*g", digits, x);
    double back = 0;
    if (strictparse::parse_real(text, back) && back == x) break;
  }
  return text;
}

namespace {

constexpr char kNoCoor[] = "*";
// A scope is kept as its regions up to this length of text, as a digest beyond it; a missing
// stretch is then named from the parts' shards.
constexpr size_t kScopeTextLimit = 65536;
// What an input's identity digests: its whole content up to kIdentityWhole bytes, else its first
// and its last kIdentityEnds bytes: the header and first records, and the last records with the
// end of the file, where two BGZF files of the same head and size still differ.
constexpr uint64_t kIdentityWhole = 1u << 20;
// The digest in an input's identity depends on these two limits. With other values, parts made
// from one large file before and after the change would look as if they were made from different
// files.
constexpr uint64_t kIdentityEnds = 65536;

std::string md5Hex(const void* data, size_t n) {
  unsigned char digest[16];
  Md5::of(data, n, digest);
  return md5HexOf(digest);
}

// Characters that the record, its lists or a carrier give a meaning to.
bool needsEscape(unsigned char c) {
  // The comparison with ' ' comes first and takes the zero byte too, which strchr would otherwise
  // find as the end of its list. Any separator added to the record's syntax has to be in this list
  // as well, or a name containing it would split a field.
  return c <= ' ' || c >= 0x7f || strchr("%;=,:@*<>\"'", c) != nullptr;
}

// Writes a reserved byte as a percent sign and two upper-case hexadecimal digits, so "a b" becomes
// "a%20b". The percent sign is itself reserved, which keeps the result reversible.
std::string escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (needsEscape(c)) {
      // Room for the percent sign, two digits and the terminating zero.
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The strict inverse of escape. It returns false for a percent sign without two hexadecimal digits
// after it; *out then holds what was decoded up to that point, so callers must not use it after a
// failure.
bool unescape(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      // A reserved character standing raw was not written by escape, so the text is damaged or was
      // edited.
      if (needsEscape(c)) return false;
      *out += static_cast<char>(c);
      continue;
    }
    unsigned value = 0;
    for (size_t k = 1; k <= 2; ++k) {
      if (i + k >= text.size() || !isxdigit(static_cast<unsigned char>(text[i + k]))) return false;
      const char h = text[i + k];
      // Digits of either case are read, four bits each: "%3B" gives 3 * 16 + 11 = 59, which is
      // ';'.
      value = value * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(h)) ? h - '0' : (tolower(h) - 'a' + 10));
    }
    *out += static_cast<char>(value);
    // Skips the two digits; the loop's own step then passes the percent sign.
    i += 2;
  }
  return true;
}

// The pieces are views into the given text and must not outlive it. Empty pieces are kept:
// "chr1:5:" at ':' gives "chr1", "5" and "", which is how a contig without an MD5 still has three
// pieces.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  // Empty text is an empty list and not a list of one empty item; parse relies on this for records
  // without options, inputs or regions.
  if (text.empty()) return out;
  for (size_t from = 0;;) {
    const size_t at = text.find(separator, from);
    out.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return out;
}

// Regions are held from zero with an open end and written from one with the last base included:
// start 0 and end 100 of chr1 become "chr1:1-100". Names are escaped, so a contig called "*" is
// written "%2A" and cannot be taken for the NO_COOR mark.
std::string regionsText(const std::vector<ShardRegion>& regions, bool noCoor, const std::vector<RefContig>& ref) {
  std::string text;
  for (const ShardRegion& r : regions) {
    if (!text.empty()) text += ',';
    text += escape(ref[r.contig].name) + ":" + std::to_string(r.start + 1) + "-" + std::to_string(r.end);
  }
  if (noCoor) text += (text.empty() ? "" : ",") + std::string(kNoCoor);
  return text;
}

// Reads what regionsText writes. The index maps a contig's name to its place in ref, so the
// reference has to be parsed before any region. Empty text is a valid empty list, while an empty
// item between two commas is refused.
bool parseRegions(std::string_view text, const std::map<std::string, uint32_t>& index,
                  const std::vector<RefContig>& ref, std::vector<ShardRegion>* out, bool* noCoor) {
  out->clear();
  *noCoor = false;
  for (std::string_view item : split(text, ',')) {
    if (*noCoor) return false;  // NO_COOR comes last
    if (item == kNoCoor) {
      *noCoor = true;
      continue;
    }
    const std::vector<std::string_view> f = split(item, ':');
    std::string name;
    if (f.size() != 2 || !unescape(f[0], &name)) return false;
    const size_t dash = f[1].find('-');
    uint32_t first = 0, last = 0;
    if (dash == std::string_view::npos || !strictparse::parse_integer<uint32_t>(f[1].substr(0, dash), first, 1) ||
        !strictparse::parse_integer<uint32_t>(f[1].substr(dash + 1), last, first)) {
      return false;
    }
    auto it = index.find(name);
    // Refusing unknown contigs and ends past the contig means that the rest of the code can use
    // r.contig as an index into the reference without checking it again.
    if (it == index.end() || last > ref[it->second].length) return false;
    // Back to a start counted from zero: "chr1:501-1000" is kept as 500 and 1000.
    out->push_back(ShardRegion{it->second, first - 1, last});
  }
  return true;
}

// The form used in messages: unlike regionsText, it leaves the contig name unescaped.
std::string regionText(const ShardRegion& r, const std::vector<RefContig>& ref) {
  return ref[r.contig].name + ":" + std::to_string(r.start + 1) + "-" + std::to_string(r.end);
}

// This text is both what the record stores and what differenceOf compares, so two parts belong to
// one split only when it is the same character for character. Changing its form would separate new
// parts from those already written.
std::string scopeText(const Record& r) {
  switch (r.scopeKind) {
    case Record::kReference:
      return r.scopeNoCoor ? "reference,*" : "reference";
    case Record::kDigest:
      return "digest:" + r.scopeDigest + (r.scopeNoCoor ? ",*" : "");
    case Record::kRegions:
      break;
  }
  return regionsText(r.scope, r.scopeNoCoor, r.reference);
}

// What a scope of many regions is kept as (NO_COOR beside it).
std::string scopeDigestOf(const std::vector<ShardRegion>& scope, const std::vector<RefContig>& ref) {
  // NO_COOR is left out of the digest, so that checkJoin can digest the regions that the parts
  // cover together and compare the two. That works only while both sides pass merged regions,
  // since the same stretch cut differently gives another text.
  const std::string text = regionsText(scope, false, ref);
  return md5Hex(text.data(), text.size());
}

// Cuts at the first '@', which is certain to end the name because escape writes an '@' inside a
// name as "%40".
std::string inputName(const std::string& identity) {
  std::string name;
  unescape(identity.substr(0, identity.find('@')), &name);
  return name;
}


// An option's value as the algorithm reads it: numbers by value, choices in one case. A text
// option whose default is a number is a number that the algorithm reads itself.
std::string canonicalValue(const OptionDesc& row, const char* value) {
  // An option that takes no argument arrives as null and is recorded as empty text; messages show
  // that as "(set)".
  if (!value) return std::string();
  double x = 0, unused = 0;
  switch (row.kind) {
    case kOptInt: {
      int64_t n = 0;
      if (strictparse::parse_int64(value, n)) return std::to_string(n);
      break;
    }
    case kOptReal:
      // Spellings of one number become one text, so "0.10" and "0.1" do not make two parts differ.
      // A value that does not parse falls through and is kept as it was given.
      if (strictparse::parse_real(value, x)) return numberText(x);
      break;
    case kOptChoice: {
      std::string lower = value;
      for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      return lower;
    }
    case kOptFile: break;
    case kOptText:
      // The default decides whether a text option is numeric; the value alone is not enough. With
      // the default "abc", a value of "1.0" stays "1.0"; with the default "5" it becomes "1".
      if (row.defaultValue && strictparse::parse_real(row.defaultValue, unused) && strictparse::parse_real(value, x)) {
        return numberText(x);
      }
      break;
  }
  return value;
}

bool contains(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The identity without the name that only serves messages.
std::string identityKey(const std::string& identity) { return identity.substr(identity.find('@') + 1); }

}  // namespace

// Input files are equal when the text after the '@' is: size and digest for regular files, the
// path for others. A renamed copy of a file therefore still counts as the same input.
bool Option::sameAs(const Option& o) const {
  return name == o.name && input == o.input && (input ? identityKey(value) == identityKey(o.value) : value == o.value);
}

// The fields come in a fixed order that parse insists on. An option's file identity is escaped a
// second time here, so "a.bam@12:..." is written as "@a.bam%4012%3A..."; its ':' and any ',' then
// cannot break the option list.
std::string format(const Record& r) {
  std::string text = "v=" + std::to_string(kRecordVersion) + ";algo=" + escape(r.algorithm) + ";options=";
  for (size_t i = 0; i < r.options.size(); ++i) {
    // An input's identity is marked by a raw '@', which an escaped value never starts with.
    const Option& o = r.options[i];
    text += (i ? "," : "") + escape(o.name) + ":" + (o.input ? "@" : "") + escape(o.value);
  }
  // Identities go in without further escaping, since identityOf has already escaped the name or
  // path in them.
  text += ";inputs=" + inputsText(r.inputs);
  text += ";ref=";
  for (size_t i = 0; i < r.reference.size(); ++i) {
    const RefContig& c = r.reference[i];
    // An unknown MD5 is empty and leaves a trailing colon, which parse accepts.
    text += (i ? "," : "") + escape(c.name) + ":" + std::to_string(c.length) + ":" + c.md5;
  }
  text += ";scope=" + scopeText(r);
  text += ";shards=" + regionsText(r.shards, false, r.reference);
  text += ";regions=" + regionsText(r.regions, r.noCoor, r.reference);
  text += ";body=" + r.body;
  return text;
}

// Fills *out from scratch and returns false with *cause set at the first malformed field; *out is
// then only partly filled. The reference is read before the scope, shards and regions because
// those name its contigs.
bool parse(std::string_view text, Record* out, std::string* cause) {
  *out = Record();
  auto bad = [cause](const std::string& why) {
    *cause = why;
    return false;
  };
  const std::vector<std::string_view> fields = split(text, ';');
  static const char* const kKeys[] = {"v", "algo", "options", "inputs", "ref", "scope", "shards", "regions", "body"};
  // Reserved characters are escaped within names and values, so a raw ';' can only separate fields
  // and the count must be exact.
  if (fields.size() != 9) return bad("it has " + std::to_string(fields.size()) + " fields where a record has 9");
  std::string_view value[9];
  for (size_t k = 0; k < 9; ++k) {
    const std::string key = std::string(kKeys[k]) + "=";
    if (fields[k].substr(0, key.size()) != key) return bad("field " + std::to_string(k + 1) + " is not " + kKeys[k]);
    value[k] = fields[k].substr(key.size());
  }
  // Tested before the other values are read, so a record of another version is reported as such
  // and not as malformed.
  if (value[0] != std::to_string(kRecordVersion)) {
    return bad("it is of version " + std::string(value[0]) + ", which this build does not read");
  }
  if (!unescape(value[1], &out->algorithm) || out->algorithm.empty()) return bad("its algorithm is malformed");
  for (std::string_view item : split(value[2], ',')) {
    const std::vector<std::string_view> f = split(item, ':');
    Option o;
    std::string_view value = f.size() == 2 ? f[1] : std::string_view();
    // The raw '@' marks an input file. An ordinary value that begins with '@' arrives as "%40..."
    // and is not mistaken for one.
    o.input = !value.empty() && value[0] == '@';
    if (o.input) value.remove_prefix(1);
    // An input's value must contain an '@' once unescaped, since inputName and identityKey both
    // cut there.
    if (f.size() != 2 || !unescape(f[0], &o.name) || !unescape(value, &o.value) ||
        (o.input && o.value.find('@') == std::string::npos)) {
      return bad("its options are malformed");
    }
    out->options.push_back(std::move(o));
  }
  if (!parseInputs(value[3], &out->inputs)) return bad("its inputs are malformed");
  std::map<std::string, uint32_t> index;
  for (std::string_view item : split(value[4], ',')) {
    const std::vector<std::string_view> f = split(item, ':');
    RefContig c;
    // The MD5 is either empty, for unknown, or exactly 32 lower-case hexadecimal digits. Upper
    // case is refused because MD5 values are compared as text later on.
    if (f.size() != 3 || !unescape(f[0], &c.name) || !strictparse::parse_integer<uint32_t>(f[1], c.length) ||
        (!f[2].empty() && (f[2].size() != 32 || f[2].find_first_not_of("0123456789abcdef") != std::string_view::npos))) {
      return bad("its reference is malformed");
    }
    // Region lists name contigs, so a name that occurred twice could not be turned into one index.
    if (!index.emplace(c.name, static_cast<uint32_t>(out->reference.size())).second) {
      return bad("its reference names contig " + c.name + " twice");
    }
    c.md5 = std::string(f[2]);
    out->reference.push_back(std::move(c));
  }
  const std::string_view scope = value[5];
  if (scope == "reference" || scope == "reference,*") {
    out->scopeKind = Record::kReference;
    // The word "reference" has 9 characters; the only longer text that gets here ends in ",*".
    out->scopeNoCoor = scope.size() > 9;
  } else if (scope.substr(0, 7) == "digest:") {
    out->scopeKind = Record::kDigest;
    out->scopeDigest = std::string(scope.substr(7));
    // A digest has 32 digits, so 34 characters ending in ",*" are a digest with NO_COOR beside it.
    // The mark is cut off before the digest itself is checked.
    if (out->scopeDigest.size() == 34 && out->scopeDigest.compare(32, 2, ",*") == 0) {
      out->scopeNoCoor = true;
      out->scopeDigest.resize(32);
    }
    if (out->scopeDigest.size() != 32 ||
        out->scopeDigest.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return bad("its scope is malformed");
    }
  } else {
    out->scopeKind = Record::kRegions;
    if (!parseRegions(scope, index, out->reference, &out->scope, &out->scopeNoCoor)) return bad("its scope is malformed");
  }
  bool shardsNoCoor = false;
  // format writes the shards without NO_COOR. Whether a part holds the unmapped reads is told by
  // its regions field, so the mark is refused here.
  if (!parseRegions(value[6], index, out->reference, &out->shards, &shardsNoCoor) || shardsNoCoor) {
    return bad("its shards are malformed");
  }
  if (!parseRegions(value[7], index, out->reference, &out->regions, &out->noCoor)) return bad("its regions are malformed");
  out->body = std::string(value[8]);
  // The size less one leaves out the terminating zero: the body field must be exactly as long as
  // the placeholder that trailerLine puts in its place.
  if (out->body.size() != sizeof partseal::kBodyPlaceholder - 1 ||
      out->body.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return bad("its body field is malformed");
  }
  return true;
}

namespace {
// The prefix makes the record a line that its format allows: a VCF meta line, a SAM comment line,
// or a plain '#' line in a table. isLine and parseLine recognise records by the same text.
const char* prefixOf(Carrier carrier) {
  switch (carrier) {
    case Carrier::kVcf:
      return "##driver_part=";
    case Carrier::kSam:
      return "@CO\tdriver_part=";
    case Carrier::kTable:
      break;
  }
  return "#driver_part=";
}
}  // namespace

std::string line(Carrier carrier, const Record& record) { return prefixOf(carrier) + format(record); }

bool isLine(Carrier carrier, std::string_view text) {
  const std::string_view prefix = prefixOf(carrier);
  // substr shortens itself to what the text holds, so a line shorter than the prefix just compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool parseLine(Carrier carrier, std::string_view text, Record* out, std::string* cause) {
  if (!isLine(carrier, text)) {
    *cause = "it is not a part record";
    return false;
  }
  // Trailing line feeds and carriage returns are dropped as well, because the body comes last and
  // parse would refuse them as characters that are not hexadecimal.
  text.remove_prefix(strlen(prefixOf(carrier)));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return parse(text, out, cause);
}

// Makes the record line of a table, sealed over what comes before and after it. Any body in the
// given record is replaced by the placeholder before sealing. The text after the line is passed
// along for the seal and then cut off again, which counts on sealTrailer returning it at the end
// with its length unchanged.
std::string trailerLine(const Record& record, const partseal::Digest& before, std::string_view after) {
  Record unsealed = record;
  unsealed.body = partseal::kBodyPlaceholder;
  const std::string rest = partseal::sealTrailer(before, line(Carrier::kTable, unsealed) + std::string(after));
  return rest.substr(0, rest.size() - after.size());
}

namespace {
// The version of a record line ("v=N;" first), or 0 when it names none.
int recordVersion(Carrier carrier, std::string_view text) {
  if (!isLine(carrier, text)) return 0;
  text.remove_prefix(strlen(prefixOf(carrier)));
  const size_t end = text.find(';');
  int version = 0;
  // In "v=12;algo=..." the semicolon is at 4, so two characters from place 2 give 12. The test for
  // "v=" comes first and ensures that a semicolon found lies at 2 or later, so end - 2 cannot wrap
  // around.
  if (text.substr(0, 2) != "v=" || end == std::string_view::npos ||
      !strictparse::parse_integer<int>(text.substr(2, end - 2), version, 1)) {
    return 0;
  }
  return version;
}
}  // namespace

bool isOldLine(Carrier carrier, std::string_view text) {
  // Records of an older version: parts cut or filled by other rules (the first version also
  // sealed less and identified inputs otherwise), so that their content cannot be joined with
  // this build's.
  const int version = recordVersion(carrier, text);
  // Version 0 means that the line names no version and is left to the older prefixes below. A
  // version above this build's is not old either; parse refuses it with a cause of its own.
  if (version > 0 && version < kRecordVersion) return true;
  switch (carrier) {
    case Carrier::kVcf:
      return text.substr(0, 8) == "##shard=" || text.substr(0, 14) == "##shard_scope=" || text.substr(0, 13) == "##shard_algo=";
    case Carrier::kSam:
      return text.substr(0, 16) == "@CO\tdriver-part:";
    case Carrier::kTable:
      break;
  }
  return text.substr(0, 7) == "#SHARD ";
}

// Meant for a line that isOldLine has accepted: version 0 is worded as a part from before records
// carried a version, which would be untrue of an ordinary line.
std::string oldLineCause(Carrier carrier, std::string_view text) {
  const int version = recordVersion(carrier, text);
  const std::string current = std::to_string(kRecordVersion);
  return "written by an older build (" +
         (version > 0 ? "part record version " + std::to_string(version) + ", where this build writes version " + current
                      : "before parts carried a record version; this build writes version " + current) +
         "), whose parts may hold other reads or records than this build's: make the part again with this build";
}

// Parts of this one algorithm are joined under another name. otherPartCause compares the joiner
// with the mapped name, so such parts are accepted there and the advice names a command that takes
// them.
std::string joiningAlgorithm(const std::string& algorithm) {
  return algorithm == "DOzoduduvodu" ? std::string("Haplotyper") : algorithm;
}

// The SAM carrier is tested first, so reads are always joined by giving the parts together as
// inputs, whichever algorithm made them. LocusCollector tables go to Dedup; other parts use
// --merge.
std::string joinCommand(const std::string& algorithm, Carrier carrier) {
  if (carrier == Carrier::kSam) return "read its parts together: driver -i PART1 -i PART2 ... --algo ...";
  if (algorithm == "LocusCollector") return "give Dedup every part: --score_info PART1 --score_info PART2 ...";
  return "driver --algo " + joiningAlgorithm(algorithm) + " --merge OUT PART1 PART2 ...";
}

std::string joinAdvice(const std::string& algorithm, Carrier carrier) {
  if (carrier == Carrier::kSam || algorithm == "LocusCollector") return joinCommand(algorithm, carrier);
  return "join them with --algo " + joiningAlgorithm(algorithm) + " --merge";
}

// Searches a file backwards from its end for a table record and returns false when there is none,
// when it does not parse, or when the file cannot be read. The file has to be a regular one, as
// its size and seeking are needed.
bool trailingRecord(const std::string& path, Record* out) {
  InputFilePtr f = openInputFile(path, "rb");
  struct stat st;
  if (!f || fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::string_view prefix = prefixOf(Carrier::kTable);
  // A record names every contig of the reference, some hundred kilobytes for thousands of
  // contigs; the window grows until it holds the record's start or the whole file.
  for (uint64_t window = 65536;; window *= 16) {
    const uint64_t take = std::min(window, size);
    std::string tail(static_cast<size_t>(take), '\0');
    if (fseeko(f.get(), static_cast<off_t>(size - take), SEEK_SET) != 0 ||
        fread(&tail[0], 1, tail.size(), f.get()) != tail.size()) {
      return false;
    }
    // The last occurrence is taken, so earlier text that looks like the prefix does not matter. If
    // the prefix is cut by the window's start it is not found, and the next, larger window holds
    // it whole.
    const size_t at = tail.rfind(prefix);
    if (at != std::string::npos) {
      std::string_view text = std::string_view(tail).substr(at);
      // The record is the last line: nothing but its line feed may follow it.
      const size_t end = text.find('\n');
      if (end != std::string_view::npos && end + 1 != text.size()) return false;
      std::string cause;
      return parseLine(Carrier::kTable, text, out, &cause);
    }
    // The windows are 64 KiB, 1 MiB and 16 MiB, and the search gives up after the third. A file
    // smaller than the window has been read whole by then; an empty one ends here on the first
    // pass.
    if (take == size || window >= (uint64_t{16} << 20)) return false;
  }
}

namespace {

// Reads one line of `in` into `line` (without its line feed); false at the end or on an error.
bool readLine(gzFile in, std::string* line) {
  // A line longer than the chunk arrives in several pieces without a line feed, which are joined.
  // A last line without a line feed still counts as a line.
  line->clear();
  char chunk[65536];
  while (gzgets(in, chunk, sizeof chunk)) {
    const size_t n = strlen(chunk);
    if (n > 0 && chunk[n - 1] == '\n') {
      line->append(chunk, n - 1);
      return true;
    }
    line->append(chunk, n);
  }
  return !line->empty();
}

// The record among the lines of a header, in `carrier`'s form; false without one that parses.
bool recordAmong(Carrier carrier, std::string_view text, Record* out) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    std::string cause;
    // The first line with the prefix decides. If it does not parse, the search ends with false and
    // does not go on to later lines.
    if (isLine(carrier, line)) return parseLine(carrier, line, out, &cause);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

const char* holds(Carrier carrier) {
  switch (carrier) {
    case Carrier::kSam:
      return "reads";
    case Carrier::kVcf:
      return "VCF records";
    case Carrier::kTable:
      break;
  }
  return "a table";
}

}  // namespace

// Recognises the kind of file by its first bytes, not by its name: BAM, then a text beginning with
// "##", then anything else as a table with its record at the end. *carrier may be set even when
// the result is false, so it has meaning only after true.
bool anyRecord(const std::string& path, Record* out, Carrier* carrier) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // zlib reads a file that is not gzip as it is, so that one reading serves both.
  gzFile in = gzopen(path.c_str(), "rb");
  if (!in) return false;
  std::unique_ptr<gzFile_s, int (*)(gzFile)> closer(in, gzclose);
  unsigned char magic[8];
  const int n = gzread(in, magic, sizeof magic);
  // The four bytes after the magic are the header's length, lowest byte first: 16, 2, 0, 0 means
  // 16 + 2 * 256 = 528 bytes of text.
  if (n == static_cast<int>(sizeof magic) && memcmp(magic, "BAM\1", 4) == 0) {
    // The header text, as long as it says it is and the file holds.
    const uint32_t length = uint32_t{magic[4]} | uint32_t{magic[5]} << 8 | uint32_t{magic[6]} << 16 |
                            uint32_t{magic[7]} << 24;
    // BAM stores this length as a signed number, so a value above INT32_MAX would be negative
    // there and cannot be a real header.
    if (length > static_cast<uint32_t>(INT32_MAX)) return false;
    std::string text;
    char chunk[65536];
    // The text grows by what is actually read, so a damaged length does not reserve memory for
    // bytes that the file does not have. A header cut short is still searched for a record.
    while (text.size() < length) {
      const int got = gzread(in, chunk, static_cast<unsigned>(std::min<size_t>(sizeof chunk, length - text.size())));
      if (got <= 0) break;
      text.append(chunk, static_cast<size_t>(got));
    }
    *carrier = Carrier::kSam;
    return recordAmong(Carrier::kSam, text, out);
  }
  if (n >= 2 && magic[0] == '#' && magic[1] == '#') {
    // A VCF: its header lines, up to the column line.
    if (gzrewind(in) != 0) return false;
    std::string line;
    // Stops at the first line without "##", so no variant records are read, however large the file
    // is.
    while (readLine(in, &line) && line.compare(0, 2, "##") == 0) {
      if (!isLine(Carrier::kVcf, line)) continue;
      std::string cause;
      *carrier = Carrier::kVcf;
      return parseLine(Carrier::kVcf, line, out, &cause);
    }
    return false;
  }
  // Closes this handle before trailingRecord opens the path itself; that function reads the file's
  // bytes as they are, without decompression.
  closer.reset();
  *carrier = Carrier::kTable;
  return trailingRecord(path, out);
}

// Returns why a part does not fit the joiner, or empty text when it does. An empty joiner matches
// any algorithm, which leaves only the carrier to be compared. A foreign algorithm is reported
// before a wrong carrier.
std::string otherPartCause(const std::string& joiner, Carrier takes, const Record& made, Carrier carrier) {
  const std::string& algorithm = made.algorithm;
  const bool ownAlgorithm = joiner.empty() || joiningAlgorithm(algorithm) == joiner;
  if (ownAlgorithm && carrier == takes) return std::string();
  const std::string advice = joinAdvice(algorithm, carrier);
  if (ownAlgorithm) {
    return "was made by " + algorithm + " and holds " + holds(carrier) + ", not " + holds(takes) + "; " + advice;
  }
  return "was made by " + algorithm + ": parts of another algorithm; " + advice;
}

void refuseOthersPart(const std::string& joiner, Carrier takes, const std::string& path) {
  Record made;
  Carrier carrier;
  // A file without a readable record passes silently here: this function only turns away parts
  // that are known to belong to another join.
  if (!anyRecord(path, &made, &carrier)) return;
  const std::string cause = otherPartCause(joiner, takes, made, carrier);
  if (!cause.empty()) throw std::invalid_argument(joiner + ": part " + path + " " + cause);
}

std::string partAsWholeCause(Carrier carrier, std::string_view text) {
  const char* const notWhole = ", not a whole file: ";
  // Old lines are tested first, because a record of an earlier version has the current prefix too
  // and would otherwise be described as malformed. Empty text as the result means that the line
  // does not mark a part.
  if (isOldLine(carrier, text)) {
    return std::string("is a part of a --shard split written by an older build") + notWhole +
           "make the parts again and join them";
  }
  if (!isLine(carrier, text)) return std::string();
  Record record;
  std::string cause;
  if (!parseLine(carrier, text, &record, &cause)) {
    return "is a part of a --shard split (its part record is malformed: " + cause + ")" + notWhole +
           "give the whole file that the join of its split made";
  }
  return "is a part of a --shard split made by " + record.algorithm + notWhole + "join the parts of its split first (" +
         joinCommand(record.algorithm, carrier) + ") and give the whole file";
}

// Gives "name@size:md5" for a regular file, with the name stripped of its directory so that the
// same file in another place keeps its identity. Standard input and anything that is not a regular
// file are identified by their path, since reading them here would use up the data.
std::string identityOf(const std::string& path) {
  const std::string name = escape(path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1));
  struct stat st;
  if (path == "-" || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return name + "@" + escape(path);
  // A file the run reads, if only for its identity, is one of its inputs: no output may be it.
  runoutputs::noteInput(path);
  InputFilePtr f = openInputFile(path, "rb");
  if (!f) throw std::invalid_argument("Cannot open input file " + path + ", " + strerror(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const auto cannotRead = [&path] {
    return std::invalid_argument("Cannot read input file " + path + ", " + strerror(errno));
  };
  std::string bytes;
  if (size <= kIdentityWhole) {
    bytes.resize(static_cast<size_t>(size));
    // Getting fewer bytes than stat reported is an error and not a shorter file: the size and the
    // digest must describe the same content.
    if (fread(&bytes[0], 1, bytes.size(), f.get()) != bytes.size()) throw cannotRead();
  } else {
    // A file of 5,000,000 bytes is digested from bytes 0 to 65,535 and from 4,934,464 to its end,
    // 131,072 bytes in all; its full size stands beside the digest in the identity.
    bytes.resize(2 * kIdentityEnds);
    if (fread(&bytes[0], 1, kIdentityEnds, f.get()) != kIdentityEnds ||
        fseeko(f.get(), static_cast<off_t>(size - kIdentityEnds), SEEK_SET) != 0 ||
        fread(&bytes[kIdentityEnds], 1, kIdentityEnds, f.get()) != kIdentityEnds) {
      throw cannotRead();
    }
  }
  return name + "@" + std::to_string(size) + ":" + md5Hex(bytes.data(), bytes.size());
}

std::string inputsText(const std::vector<std::string>& identities) {
  std::string text;
  for (size_t i = 0; i < identities.size(); ++i) text += (i ? "," : "") + identities[i];
  return text;
}

bool parseInputs(std::string_view text, std::vector<std::string>* out) {
  out->clear();
  for (std::string_view item : split(text, ',')) {
    std::string check;
    // Only the name before the '@' is checked and the identity is kept as written. The name must
    // decode, because inputName ignores a failure to do so.
    if (item.empty() || !unescape(item.substr(0, item.find('@')), &check)) return false;
    out->emplace_back(item);
  }
  return true;
}

// Compares the contents without regard to names or order. Sorting keeps duplicates, so a file
// listed twice on one side must be listed twice on the other. differenceOf uses this to tell a
// changed order from changed files.
bool sameInputs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> x, y;
  for (const std::string& i : a) x.push_back(identityKey(i));
  for (const std::string& i : b) y.push_back(identityKey(i));
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

std::string inputNames(const std::vector<std::string>& identities) {
  std::string text;
  for (const std::string& i : identities) text += (text.empty() ? "" : ", ") + inputName(i);
  return text.empty() ? std::string("no input") : text;
}

namespace {

// Hashes a contig piece by piece, with one byte of the buffer kept beyond the span that is
// fetched. With a span of 1,048,576, a contig of 2,500,000 bases is read as two full pieces and
// one of 402,848. A contig of length 0 skips the loop, which also covers a span of 0.
std::string contigMd5(FastaReader& reference, const Contig& c, std::vector<char>& buffer) {
  const uint32_t span = static_cast<uint32_t>(buffer.size() - 1);
  Md5 md5;
  for (uint32_t at = 0; at < c.length; at += span) {
    const uint32_t end = c.length - at < span ? c.length : at + span;
    const int n = reference.fetchStored(c.name, at, end, buffer.data());
    // A piece that is too short would still give a digest, but one of other bases, so it is an
    // error.
    if (n < 0 || static_cast<uint32_t>(n) != end - at) {
      throw std::runtime_error("cannot read contig " + std::string(c.name) + " of reference " + reference.getPath());
    }
    md5.update(buffer.data(), static_cast<size_t>(n));
  }
  unsigned char md[16];
  md5.finish(md);
  return md5HexOf(md);
}

}  // namespace

// Returns the digests in the order of the contigs, whatever the number of threads. The threads
// draw contig numbers from a shared counter and write to the slot of that number, so results and
// failures need no lock.
std::vector<std::string> contigMd5s(FastaReader& reference, const std::vector<Contig>& contigs, int threads) {
  constexpr size_t kSpan = size_t(1) << 20;
  std::vector<std::string> out(contigs.size());
  if (contigs.empty()) return out;
  // As long as the longest contig's piece needs: short contigs zero no megabyte.
  size_t span = 0;
  for (const Contig& c : contigs) span = std::max(span, std::min<size_t>(c.length, kSpan));
  // At least one worker, even for a thread count of zero or below, and never more than there are
  // contigs.
  const size_t workers = std::min(static_cast<size_t>(std::max(threads, 1)), contigs.size());
  if (workers <= 1) {
    std::vector<char> buffer(span + 1);
    for (size_t i = 0; i < contigs.size(); ++i) out[i] = contigMd5(reference, contigs[i], buffer);
    return out;
  }
  // Every contig is hashed even after one fails, so that the failure thrown is the one a single
  // thread would meet first, whatever the threads took in turn.
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> failures(contigs.size());
  auto work = [&](FastaReader& reader) {
    std::vector<char> buffer(span + 1);
    // fetch_add hands out an index once only. A thread ends when it draws one past the last
    // contig.
    for (size_t i; (i = next.fetch_add(1)) < contigs.size();) {
      try {
        out[i] = contigMd5(reader, contigs[i], buffer);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  std::vector<std::unique_ptr<FastaReader>> readers;
  // Helpers have a reader of their own, while the calling thread uses the one it was given. The
  // readers are complete before the first thread starts, because the threads refer into this
  // vector and growing it would move its elements.
  for (size_t w = 1; w < workers; ++w) readers.push_back(std::make_unique<FastaReader>(reference));
  std::vector<std::thread> helpers;
  try {
    for (size_t w = 1; w < workers; ++w) helpers.push_back(threadstart::start([&work, &readers, w] { work(*readers[w - 1]); }));
  } catch (...) {
    // When a thread cannot be started, those already running still use local variables here, and
    // destroying a joinable std::thread would end the program. Moving the counter to the end lets
    // them finish after their current contig, and they are joined before the error goes on.
    next.store(contigs.size());
    for (std::thread& t : helpers) t.join();
    throw;
  }
  work(reference);
  for (std::thread& t : helpers) t.join();
  // The threads have been joined by now, so the slots can be read. Going by index throws the
  // failure of the earliest contig.
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  return out;
}

// Builds the record of the current run. Null intervals mean a run without --interval. md5s may be
// shorter than contigs; those beyond its end get an empty MD5, meaning unknown. The algorithm,
// options and body are not set here.
Record make(const std::vector<Contig>& contigs, const std::vector<std::string>& md5s, const IntervalMap* intervals,
            const IntervalMap& shards, bool unmapped, const std::vector<std::string>& inputIdentities) {
  Record r;
  for (size_t i = 0; i < contigs.size(); ++i) {
    r.reference.push_back(RefContig{contigs[i].name, contigs[i].length, i < md5s.size() ? md5s[i] : std::string()});
  }
  r.inputs = inputIdentities;
  const std::vector<ShardRegion> whole = shardcoverage::wholeContigs(contigs);
  const std::vector<ShardRegion> scope = intervals ? shardcoverage::merged(shardcoverage::clip(*intervals, contigs)) : whole;
  // The unmapped reads belong to the scope only if the run reads them and the intervals, when
  // given, name NO_COOR.
  r.scopeNoCoor = unmapped && (!intervals || intervals->count("NO_COOR") > 0);
  // Only a run without --interval reads the reads placed on a contig without a position, which
  // lie before every region: intervals that name every contig whole are another scope.
  if (!intervals) {
    // The region list stays empty for this kind, so users of the scope have to derive the whole
    // contigs themselves, as checkJoin does.
    r.scopeKind = Record::kReference;
  } else if (regionsText(scope, r.scopeNoCoor, r.reference).size() <= kScopeTextLimit) {
    r.scopeKind = Record::kRegions;
    r.scope = scope;
  } else {
    // Which form is kept depends on the length of the text, and the forms never compare equal. All
    // parts of a split must therefore be made with the same limit.
    r.scopeKind = Record::kDigest;
    r.scopeDigest = scopeDigestOf(scope, r.reference);
  }
  r.shards = shardcoverage::merged(shardcoverage::clip(shards, contigs));
  // A part holds what scope and shard share: the scope chr1:1-1000 and the shard chr1:501-2000
  // give chr1:501-1000. The shards are kept too, as they can still show which stretch is absent
  // when the scope is only a digest.
  r.regions = shardcoverage::intersect(scope, r.shards);
  r.noCoor = r.scopeNoCoor && shards.count("NO_COOR") > 0;
  return r;
}

// Options in any of these three lists do not enter the record, so parts may differ in them and
// still be joined.
bool OptionRoles::leavesOut(const std::string& option) const {
  return contains(outputs, option) || contains(unchanging, option) || contains(fields, option);
}

// Reads the command line a second time and returns its options in a form that can be compared
// between parts. The steps depend on their order: values are made canonical, contradictory repeats
// refused, positional files added, repeated settings folded, defaults filled in and the result
// sorted by table row.
std::vector<Option> parsedOptions(const OptionDesc* table, int optionsEnd, char** argv, const OptionRoles& roles,
                                  const std::vector<std::string>& positional, const std::string& positionalAs,
                                  ValueAsTaken valueAsTaken) {
  // getopt keeps its state in global variables, and the caller may be in the middle of its own
  // parse. They are put back at the end and before the exception for an option given twice.
  const int savedOptind = optind, savedOpterr = opterr;
  char* const savedOptarg = optarg;
  struct Found {
    size_t row;
    size_t order;
    Option option;
  };
  std::vector<Found> found;
  std::vector<const OptionDesc*> rows;
  size_t positionalRow = 0;
  for (const OptionDesc* d = table; d->name; ++d) {
    if (d->name == positionalAs) positionalRow = rows.size();
    rows.push_back(d);
  }
  {
    OptionParser parser(table);
    opterr = 0;
    int longIndex = 0, c;
    // getopt may reorder the words it is given, so it works on a copy of the pointers, closed by a
    // null as argv is.
    std::vector<char*> words(argv, argv + optionsEnd);
    words.push_back(nullptr);
    while ((c = parser.getopt(optionsEnd, words.data(), &longIndex)) != -1) {
      size_t row = rows.size();
      // Zero stands for a long option, whose index is also its place in rows since both follow the
      // table. Other results are looked up by short name; one without a row, such as an unknown
      // option, is skipped.
      if (c == 0) {
        row = static_cast<size_t>(longIndex);
      } else {
        for (size_t k = 0; k < rows.size(); ++k) {
          if (rows[k]->shortName == c) row = k;
        }
      }
      if (row >= rows.size()) continue;
      const std::string name = rows[row]->name;
      // The shard is what tells the parts of one split apart, so recording it as an option would
      // make them all differ.
      if (name == "shard" || roles.leavesOut(name)) continue;
      const bool input = contains(roles.inputs, name) || contains(roles.inputSets, name);
      const std::string value = input ? identityOf(optarg ? optarg : "") : canonicalValue(*rows[row], optarg);
      found.push_back(Found{row, found.size(), Option{name, value, input}});
    }
  }
  // An option taken once and given again: the run takes the last value, so any other would leave
  // the record judging the options that depend on it (the emit mode, the ploidy) by the wrong one.
  {
    std::vector<Found> once;
    for (Found& f : found) {
      const std::string& name = f.option.name;
      const auto sameRow = [&f](const Found& g) { return g.row == f.row; };
      auto earlier = std::find_if(once.begin(), once.end(), sameRow);
      if (contains(roles.repeats, name) || contains(roles.inputSets, name) || earlier == once.end()) {
        once.push_back(std::move(f));
        continue;
      }
      // The same value given twice is harmless and kept once. Values are already canonical here,
      // so 0.10 and 0.1 for a numeric option count as the same.
      if (earlier->option.sameAs(f.option)) continue;
      const auto shown = [](const Option& o) {
        return o.input ? inputName(o.value) : o.value.empty() ? std::string("(set)") : o.value;
      };
      const std::string a = shown(earlier->option), b = shown(f.option);
      optind = savedOptind;
      opterr = savedOpterr;
      optarg = savedOptarg;
      throw std::invalid_argument(std::string(argv[0]) + ": --" + name + " is given twice, as " + a + " and as " + b +
                                  (a == b ? " (files of the same name that differ in size or content)" : "") +
                                  ": it takes one value; give it once");
    }
    found.swap(once);
  }
  for (const std::string& path : positional) {
    found.push_back(Found{positionalRow, found.size(), Option{positionalAs, identityOf(path), true}});
  }
  // An option left out is the value the run used for it: a part that spells a default out is of
  // the split of one that does not.
  const auto defaultsOfUnset = [&](const std::vector<Found>& given) {
    std::vector<Found> defaults;
    for (size_t row = 0; row < rows.size(); ++row) {
      const OptionDesc& d = *rows[row];
      const std::string name = d.name;
      // Skips rows without a default, flags, options that the record leaves out, and input files:
      // a default path is not turned into an identity.
      if (!d.defaultValue || d.hasArg == no_argument || name == "shard" || roles.leavesOut(name) ||
          contains(roles.inputs, name) || contains(roles.inputSets, name)) {
        continue;
      }
      if (std::none_of(given.begin(), given.end(), [row](const Found& f) { return f.row == row; })) {
        defaults.push_back(Found{row, given.size() + defaults.size(), Option{name, canonicalValue(d, d.defaultValue), false}});
      }
    }
    return defaults;
  };
  if (valueAsTaken) {
    // Each use of a repeated setting adds to one list that the run takes whole (annotations, the
    // k-mer sizes): its uses are folded into one value, a use that adds with its row's prefix
    // joined without it, so that "10,25" then "+30" is recorded as "10,25,30" is, and the value
    // is then read as the run reads the list. Files keep a place each.
    std::vector<Found> folded;
    for (Found& f : found) {
      const auto sameRow = [&f](const Found& g) { return g.row == f.row; };
      auto first = std::find_if(folded.begin(), folded.end(), sameRow);
      if (f.option.input || first == folded.end()) {
        folded.push_back(std::move(f));
        continue;
      }
      const char prefix = rows[f.row]->addsWith;
      const std::string& more = f.option.value;
      // Drops the adding prefix only when the row has one and the value starts with it; otherwise
      // the value is joined as it stands.
      first->option.value += "," + (prefix && !more.empty() && more[0] == prefix ? more.substr(1) : more);
    }
    found.swap(folded);
    // The options as the run sees them, defaults included, since how one value is read may depend
    // on another. The list is filled before any value is replaced, so the results do not depend on
    // the order of the loop below.
    std::vector<Option> run;
    for (const Found& f : found) run.push_back(f.option);
    for (const Found& f : defaultsOfUnset(found)) run.push_back(f.option);
    // Files are left as given.
    std::vector<Found> kept;
    for (Found& f : found) {
      const auto sameRow = [&f](const Found& g) { return g.row == f.row; };
      const bool once = std::count_if(found.begin(), found.end(), sameRow) == 1;
      if (!f.option.input && once) {
        std::optional<std::string> value = valueAsTaken(run, f.option);
        // Without a value the option is dropped. If its row has a default, the fill below finds
        // the row unset and records that default, just as if the option had not been given.
        if (!value) continue;
        f.option.value = std::move(*value);
      }
      kept.push_back(std::move(f));
    }
    found.swap(kept);
  }
  for (Found& f : defaultsOfUnset(found)) found.push_back(std::move(f));
  optind = savedOptind;
  opterr = savedOpterr;
  optarg = savedOptarg;
  // The table's order; repeats in the order given, but an input set by identity.
  std::stable_sort(found.begin(), found.end(), [&](const Found& a, const Found& b) {
    // firstDifferingOption compares two lists place by place, so the same options typed in another
    // order must end up in the same places.
    if (a.row != b.row) return a.row < b.row;
    if (contains(roles.inputSets, a.option.name)) return identityKey(a.option.value) < identityKey(b.option.value);
    return a.order < b.order;
  });
  std::vector<Option> out;
  for (Found& f : found) out.push_back(std::move(f.option));
  return out;
}

namespace {

void refuse(const std::string& who, const std::string& why) { throw std::invalid_argument(who + ": " + why); }

// Joins the uses of an option for a message, with files shown by name only. The "(set)" of a flag
// and "(not given)" keep an empty value apart from an absent one.
std::string optionText(const std::vector<Option>& options, const std::string& name) {
  std::string text;
  for (const Option& o : options) {
    if (o.name != name) continue;
    if (!text.empty()) text += ",";
    text += o.input ? inputName(o.value) : o.value.empty() ? std::string("(set)") : o.value;
  }
  return text.empty() ? std::string("(not given)") : text;
}

// The first option, in table order, whose values differ; empty when none does.
std::string firstDifferingOption(const std::vector<Option>& a, const std::vector<Option>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    // When the names at one place differ, one side has an option that the other lacks. With x, z
    // against x, y, z the names at the second place are z and y; z has the same text on both
    // sides, so y is reported.
    if (a[k].sameAs(b[k])) continue;
    // The option missing on one side, or holding another value.
    return a[k].name == b[k].name || optionText(a, a[k].name) != optionText(b, a[k].name) ? a[k].name : b[k].name;
  }
  if (a.size() != b.size()) return (a.size() > n ? a[n] : b[n]).name;
  return std::string();
}

// A scope in a message: whole when short, else its first regions and their count (a split of an
// interval file of thousands of regions would otherwise fill the terminal).
std::string scopeInWords(const Record& r) {
  constexpr size_t kWhole = 200;
  const std::string text = scopeText(r);
  // Only a region list is shortened; the reference and digest forms are short by nature.
  if (text.size() <= kWhole || r.scopeKind != Record::kRegions) return text;
  std::string head;
  for (size_t k = 0; k < 3 && k < r.scope.size(); ++k) head += regionText(r.scope[k], r.reference) + ",";
  return head + "... (" + std::to_string(r.scope.size()) + " regions" + (r.scopeNoCoor ? " and NO_COOR" : "") + ")";
}

// How the scope of `r` differs from that of `other`: by the first region where two lists of
// regions part, else each scope in words.
std::string scopeDifference(const Record& r, const Record& other) {
  const std::string mine = "its scope", theirs = "the other's";
  // If both scopes are shown whole the reader can compare them directly; looking for the first
  // differing region pays only when one was cut down.
  const bool shortened = scopeInWords(r) != scopeText(r) || scopeInWords(other) != scopeText(other);
  if (r.scopeKind == Record::kRegions && other.scopeKind == Record::kRegions && shortened) {
    const auto same = [](const ShardRegion& a, const ShardRegion& b) {
      return a.contig == b.contig && a.start == b.start && a.end == b.end;
    };
    const size_t n = std::min(r.scope.size(), other.scope.size());
    size_t k = 0;
    while (k < n && same(r.scope[k], other.scope[k])) ++k;
    if (k < n) {
      return mine + " has " + regionText(r.scope[k], r.reference) + " where " + theirs + " has " +
             regionText(other.scope[k], other.reference) + " (region " + std::to_string(k + 1) + " of " +
             std::to_string(r.scope.size()) + " against " + std::to_string(other.scope.size()) + ")";
    }
    // One list is the beginning of the other here, so the region at place n exists only in the
    // longer one.
    if (r.scope.size() != other.scope.size()) {
      const Record& longer = r.scope.size() > n ? r : other;
      return (&longer == &r ? mine : theirs) + " goes on after its region " + std::to_string(n) + " with " +
             regionText(longer.scope[n], longer.reference) + " where " + (&longer == &r ? theirs : mine) + " ends";
    }
    // The region lists are equal at this point. Since the caller has found the scopes to differ,
    // only NO_COOR is left.
    return mine + (r.scopeNoCoor ? " holds" : " does not hold") + " NO_COOR (the unmapped reads) where " + theirs +
           (other.scopeNoCoor ? " does" : " does not");
  }
  const bool oneWhole = (r.scopeKind == Record::kReference) != (other.scopeKind == Record::kReference);
  return mine + " is " + scopeInWords(r) + " where " + theirs + " is " + scopeInWords(other) +
         (oneWhole ? " (a run without --interval also reads the reads placed on a contig without a position, "
                     "which no --interval region holds)"
                   : "");
}

// The splits of one record against another: the first difference, or empty.
std::string differenceOf(const Record& r, const Record& first) {
  // Returns the first difference found, or empty text when the records belong together. The
  // reference is compared before the scope, because regions carry contig indexes that mean the
  // same only against equal references. Regions, shards and body are not compared, as they differ
  // between parts by nature.
  if (r.algorithm != first.algorithm) {
    return "it was made by " + r.algorithm + " and the other by " + first.algorithm +
           ": parts of another algorithm";
  }
  const std::string option = firstDifferingOption(r.options, first.options);
  if (!option.empty()) {
    const std::string mine = optionText(r.options, option), other = optionText(first.options, option);
    // Files read in order, such as the gVCFs whose samples make the columns in that order.
    std::vector<std::string> mineFiles, otherFiles;
    for (const Option& o : r.options) {
      if (o.name == option && o.input) mineFiles.push_back(o.value);
    }
    for (const Option& o : first.options) {
      if (o.name == option && o.input) otherFiles.push_back(o.value);
    }
    // With the same files on both sides, the difference can only be their order, which deserves
    // other advice than changed files.
    if (mineFiles.size() > 1 && mineFiles.size() == otherFiles.size() && sameInputs(mineFiles, otherFiles)) {
      return "they were made from the same --" + option + " files in another order (" + inputNames(mineFiles) +
             " against " + inputNames(otherFiles) + "), which the output follows; make every part with them in one order";
    }
    // Settings that the record keeps in the order given are those whose order the output follows.
    std::vector<std::string> mineUses, otherUses;
    for (const Option& o : r.options) {
      if (o.name == option && !o.input) mineUses.push_back(o.value);
    }
    for (const Option& o : first.options) {
      if (o.name == option && !o.input) otherUses.push_back(o.value);
    }
    const auto uses = [&option](const std::vector<std::string>& values) {
      std::string text;
      for (const std::string& v : values) text += (text.empty() ? "--" : " --") + option + " " + v;
      return text;
    };
    if (mineFiles.empty() && otherFiles.empty() && mineUses != otherUses) {
      std::vector<std::string> a = mineUses, b = otherUses;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      if (a == b) {
        return "they were made with the same --" + option + " values in another order (" + uses(mineUses) +
               " against " + uses(otherUses) + "), which the output follows; make every part with them in one order";
      }
      // Joined text can hide a difference: one use "1,2" and two uses "1" and "2" both read "1,2".
      // Showing the uses separately makes it visible.
      if (mine == other) return "they differ in --" + option + ": " + uses(mineUses) + " against " + uses(otherUses);
    }
    // Input files of one name in other places, or a file changed in between.
    return "they differ in --" + option + ": " + mine + " against " + other +
           (mine == other ? " (files of the same name that differ in size or content)" : "");
  }
  // Runs to the end of the longer list, so a differing contig is reported in preference to a mere
  // difference in count.
  for (size_t k = 0; k < std::max(r.reference.size(), first.reference.size()); ++k) {
    if (k >= r.reference.size() || k >= first.reference.size()) {
      return "its reference has " + std::to_string(r.reference.size()) + " contigs where the other's has " +
             std::to_string(first.reference.size());
    }
    const RefContig& a = r.reference[k];
    const RefContig& b = first.reference[k];
    if (a.name != b.name || a.length != b.length) {
      return "it was made against another reference: contig " + a.name + " of length " + std::to_string(a.length) +
             " where the other has " + b.name + " of length " + std::to_string(b.length);
    }
    // An unknown MD5 equals only another unknown one; a part made without digests does not match
    // one made with them.
    if (a.md5 != b.md5) {
      return "it was made against another reference: contig " + a.name + " has other bases (MD5 " +
             (a.md5.empty() ? "unknown" : a.md5) + " against " + (b.md5.empty() ? "unknown" : b.md5) + ")";
    }
  }
  if (r.inputs.size() != first.inputs.size()) {
    return "it read " + std::to_string(r.inputs.size()) + " input files where the other read " +
           std::to_string(first.inputs.size());
  }
  const bool reordered = sameInputs(r.inputs, first.inputs);
  for (size_t k = 0; k < r.inputs.size(); ++k) {
    if (identityKey(r.inputs[k]) != identityKey(first.inputs[k]) && reordered) {
      // Reads at one position come in the order of the inputs.
      return "it read the same input files in another order (" + inputNames(r.inputs) + " against " +
             inputNames(first.inputs) + "), which the output follows; make every part with its inputs (-i) in one order";
    }
    if (identityKey(r.inputs[k]) != identityKey(first.inputs[k])) {
      return "its input " + std::to_string(k + 1) + " (" + inputName(r.inputs[k]) + ") is another file than the other's (" +
             inputName(first.inputs[k]) + "): they differ in size or content";
    }
  }
  if (scopeText(r) != scopeText(first)) {
    return "it belongs to another split: " + scopeDifference(r, first) +
           "; the parts of one split are made with the same --interval regions";
  }
  return std::string();
}

}  // namespace

// Throws unless the records describe parts of one split that together cover its scope, and returns
// the text from shardcoverage::checkJoin. paths and records run in parallel, a null record stands
// for a file without one, and at least one record must be given.
std::string checkJoin(const std::vector<std::string>& paths, const std::vector<const Record*>& records,
                      const std::string& who, bool inOrder) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (!records[i]) {
      refuse(who, "file " + paths[i] +
                      " has no part record: it is a complete output, or a part cut short before its record; join "
                      "the whole parts of one split only");
    }
  }
  const Record& first = *records[0];
  // Comparing with the first part is enough: parts that match it in these fields also match one
  // another.
  for (size_t i = 1; i < records.size(); ++i) {
    const std::string why = differenceOf(*records[i], first);
    if (!why.empty()) refuse(who, "part " + paths[i] + " is not of the split of part " + paths[0] + ": " + why);
  }
  const std::vector<RefContig>& ref = first.reference;
  // A part's own regions are disjoint; an edited record listing one twice would hide a
  // neighbour's records.
  for (size_t i = 0; i < records.size(); ++i) {
    std::vector<ShardRegion> own = records[i]->regions;
    std::sort(own.begin(), own.end(), shardcoverage::before);
    for (size_t k = 1; k < own.size(); ++k) {
      // After sorting, an overlap shows between neighbours. Regions 1-100 and 50-80 are held as 0
      // to 100 and 49 to 80; 49 lies below 100, and the shared stretch is reported as 50-80.
      // Regions that only touch, such as 1-100 and 101-200, pass.
      if (own[k].contig == own[k - 1].contig && own[k].start < own[k - 1].end) {
        const ShardRegion shared{own[k].contig, own[k].start, std::min(own[k].end, own[k - 1].end)};
        refuse(who, "part " + paths[i] + " lists its regions overlapping each other at " + regionText(shared, ref) +
                        ": its record is damaged");
      }
    }
  }
  std::vector<Contig> contigs;
  // The names point into the first record's reference, which stays unchanged for the whole call.
  for (const RefContig& c : ref) contigs.push_back(Contig{c.name.c_str(), 0, c.length});
  std::vector<shardcoverage::Part> parts;
  std::vector<ShardRegion> covered;
  std::vector<size_t> withNoCoor;
  for (size_t i = 0; i < records.size(); ++i) {
    parts.push_back(shardcoverage::Part{paths[i], records[i]->regions});
    covered.insert(covered.end(), records[i]->regions.begin(), records[i]->regions.end());
    if (records[i]->noCoor) withNoCoor.push_back(i);
  }
  covered = shardcoverage::merged(covered);
  // NO_COOR is a flag and not a region, so the overlap test on regions cannot see two parts that
  // both hold it.
  if (withNoCoor.size() > 1) {
    refuse(who, "parts " + paths[withNoCoor[0]] + " and " + paths[withNoCoor[1]] +
                    " overlap at NO_COOR: both hold the reads without coordinates");
  }
  // Twice, overlaps, order and the scope; a scope known by its digest only is checked below.
  const std::vector<ShardRegion> target =
      first.scopeKind == Record::kReference ? shardcoverage::wholeContigs(contigs) : first.scope;
  // For a scope kept as a digest there is no region list to compare with, so null is passed and
  // the coverage is tested further down.
  const std::string text =
      shardcoverage::checkJoin(parts, contigs, who, inOrder, first.scopeKind == Record::kDigest ? nullptr : &target);
  const std::string missing = ": a part of the split is missing";
  if (first.scopeNoCoor && withNoCoor.empty()) refuse(who, "NO_COOR (the unmapped reads) is covered by no part" + missing);
  // make digested the merged scope, and the covered regions are merged in the same way, so
  // complete coverage gives the same digest.
  if (first.scopeKind != Record::kDigest || scopeDigestOf(covered, ref) == first.scopeDigest) return text;
  // The scope is known by its digest only; the stretch that no part's shard reaches is the
  // missing part's.
  std::vector<ShardRegion> shards;
  for (const Record* r : records) shards.insert(shards.end(), r->shards.begin(), r->shards.end());
  const std::vector<ShardRegion> gaps = shardcoverage::subtract(shardcoverage::wholeContigs(contigs), shardcoverage::merged(shards));
  // The shards reach everywhere and yet the digest does not match, so no absent part can explain
  // it.
  if (gaps.empty()) {
    refuse(who, "the parts do not cover the --interval regions of their split (kept as a digest), though their "
                "shards leave no stretch out: a part's record is damaged");
  }
  std::string list;
  for (size_t k = 0; k < gaps.size() && k < 3; ++k) list += (k ? ", " : "") + regionText(gaps[k], ref);
  if (gaps.size() > 3) list += " and " + std::to_string(gaps.size() - 3) + " more";
  refuse(who, "the --interval regions of the split are not covered: no part's shard covers " + list + missing);
  // refuse has thrown before this point; the statement only completes the function.
  return text;
}

// Checks the parts among the read inputs and returns, for each place in the input list, the index
// of the file to read there. coLines holds the SAM comment lines of the files and readGroups their
// read group names; either may be shorter than paths, and files beyond its end count as having
// none.
std::vector<size_t> checkReadInputs(const std::vector<std::string>& paths, const std::vector<std::vector<std::string>>& coLines,
                                    const std::vector<std::vector<std::string>>& readGroups, std::vector<LonePart>* lone) {
  for (size_t i = 0; i < paths.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (runoutputs::sameFile(paths[i], paths[j])) {
        throw std::invalid_argument("Input file " + paths[i] + " is given twice" +
                                    (paths[i] == paths[j] ? std::string() : " (as " + paths[j] + ")") +
                                    "; its reads would be counted twice");
      }
    }
  }
  std::vector<Record> records(paths.size());
  std::vector<bool> has(paths.size(), false);
  std::vector<std::string> inputsKey(paths.size());
  for (size_t i = 0; i < paths.size() && i < coLines.size(); ++i) {
    for (const std::string& text : coLines[i]) {
      // Comes before the parse, which would call a record of an older version malformed and lose
      // the advice to make the part again.
      if (isOldLine(Carrier::kSam, text)) {
        throw std::invalid_argument("Input file " + paths[i] + " is a part " + oldLineCause(Carrier::kSam, text));
      }
      if (!isLine(Carrier::kSam, text)) continue;
      std::string cause;
      // One file describes one part; with two records it would be unclear which regions it holds.
      if (has[i]) throw std::invalid_argument("Input file " + paths[i] + " has more than one part record");
      if (!parseLine(Carrier::kSam, text, &records[i], &cause)) {
        throw std::invalid_argument("Input file " + paths[i] + " has a malformed part record: " + cause);
      }
      has[i] = true;
    }
    // The key follows the order of the inputs and closes each identity with a line feed, so
    // neighbouring identities cannot run together.
    for (const std::string& input : records[i].inputs) inputsKey[i] += identityKey(input) + "\n";
  }
  const auto sharedReadGroup = [&readGroups](size_t i, size_t j) -> const std::string* {
    if (i >= readGroups.size() || j >= readGroups.size()) return nullptr;
    for (const std::string& id : readGroups[i]) {
      if (contains(readGroups[j], id)) return &id;
    }
    return nullptr;
  };
  // Parts of the same inputs, or of the same reads (a read group in common: a part made from
  // another BAM of the same sample), are pieces of one split, and are checked as such; a tumour
  // and a normal part are not.
  std::vector<size_t> groupOf(paths.size()), order(paths.size());
  // The order starts out unchanged, so a file that is not a part keeps its own place in the
  // result.
  for (size_t i = 0; i < paths.size(); ++i) groupOf[i] = order[i] = i;
  for (size_t i = 0; i < paths.size(); ++i) {
    for (size_t j = 0; has[i] && j < i; ++j) {
      if (has[j] && groupOf[j] != groupOf[i] && (inputsKey[i] == inputsKey[j] || sharedReadGroup(i, j))) {
        const size_t from = groupOf[i], to = groupOf[j];
        for (size_t& g : groupOf) {
          if (g == from) g = to;
        }
      }
    }
  }
  for (size_t first = 0; first < paths.size(); ++first) {
    if (!has[first] || groupOf[first] != first) continue;
    std::vector<size_t> group;
    std::vector<std::string> groupPaths;
    std::vector<const Record*> groupRecords;
    for (size_t i = first; i < paths.size(); ++i) {
      if (!has[i] || groupOf[i] != first) continue;
      group.push_back(i);
      groupPaths.push_back(paths[i]);
      groupRecords.push_back(&records[i]);
    }
    // A complete file of the same reads beside them, be they one part or several, would give
    // their reads twice; named first, as it may be the part whose record was removed, which the
    // coverage of the split below would only miss.
    for (size_t j = 0; j < paths.size(); ++j) {
      if (has[j]) continue;
      for (size_t i : group) {
        const std::string* id = sharedReadGroup(j, i);
        // A complete file that shares no read group with the parts, such as one of another sample,
        // may stand beside them.
        if (!id) continue;
        const std::string among = group.size() == 1 ? "beside the part " + paths[i] + " of a --shard split"
                                                    : "among the parts " + groupPaths[0] + ", ... of one --shard split";
        throw std::invalid_argument("Input file " + paths[j] + " has no part record: it is a complete file, not a part, " +
                                    among + ", and holds " + (group.size() == 1 ? "its" : "their") + " read group " +
                                    *id + ": its reads would be read twice (or it is a part whose record was removed); "
                                    "give the whole parts of one split only");
      }
    }
    if (group.size() > 1) checkJoin(groupPaths, groupRecords, "Input parts of one --shard split", false);
    else if (lone) lone->push_back(LonePart{paths[first], records[first]});
  }
  // The places that parts hold among the inputs take the parts split by split (by the smallest
  // inputs of each, which its parts record alike wherever they were made), each split's parts in
  // genome order. The parts hold disjoint regions: by the first of each (a part of NO_COOR alone
  // last, a part of none by its seal, which differs with its content).
  std::map<size_t, std::string> splitKey;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!has[i]) continue;
    auto it = splitKey.emplace(groupOf[i], inputsKey[i]).first;
    // Takes the smallest key in the group, so the result does not depend on which of its parts was
    // listed first.
    it->second = std::min(it->second, inputsKey[i]);
  }
  const auto sortKey = [&](size_t i) {
    const Record& r = records[i];
    // Starts from the largest possible values, so a real region comes before it. A part without
    // regions keeps these values and sorts behind the others of its split; there, 0 puts the
    // holder of NO_COOR before a part that holds nothing.
    ShardRegion first{UINT32_MAX, UINT32_MAX, UINT32_MAX};
    for (const ShardRegion& g : r.regions) {
      if (shardcoverage::before(g, first)) first = g;
    }
    return std::make_tuple(splitKey.at(groupOf[i]), first.contig, first.start, r.noCoor ? 0 : 1, r.body);
  };
  std::vector<size_t> places, parts;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (has[i]) places.push_back(i);
  }
  parts = places;
  std::sort(parts.begin(), parts.end(), [&](size_t a, size_t b) { return sortKey(a) < sortKey(b); });
  // Only places that held a part are given out again. With a later part, a complete file and an
  // earlier part as inputs, the places are 0 and 2, the sorted parts 2 and 0, and the order
  // becomes 2, 1, 0.
  for (size_t k = 0; k < places.size(); ++k) order[places[k]] = parts[k];
  return order;
}

// Names what a part holds, for messages; a part without regions and without the unmapped reads is
// "nothing".
std::string spanText(const Record& part) {
  std::string text;
  for (const ShardRegion& r : part.regions) text += (text.empty() ? "" : ",") + regionText(r, part.reference);
  if (part.noCoor) text += text.empty() ? "NO_COOR" : ",NO_COOR";
  return text.empty() ? "nothing" : text;
}

// Works out what a run with these intervals and shards would read and takes away what the part
// holds; empty text means that the part has it all. With chr1:1-1000 in the part and chr1:501-1500
// asked for, the result is "chr1:1001-1500". Null intervals or shards set no limit.
std::string reachBeyond(const Record& part, const IntervalMap* intervals, const IntervalMap* shards, bool unmapped) {
  std::vector<Contig> contigs;
  for (const RefContig& c : part.reference) contigs.push_back(Contig{c.name.c_str(), 0, c.length});
  std::vector<ShardRegion> reach =
      intervals ? shardcoverage::merged(shardcoverage::clip(*intervals, contigs)) : shardcoverage::wholeContigs(contigs);
  if (shards) reach = shardcoverage::intersect(reach, shardcoverage::merged(shardcoverage::clip(*shards, contigs)));
  const bool noCoor =
      unmapped && (!intervals || intervals->count("NO_COOR") > 0) && (!shards || shards->count("NO_COOR") > 0);
  std::string text;
  for (const ShardRegion& r : shardcoverage::subtract(reach, shardcoverage::merged(part.regions))) {
    text += (text.empty() ? "" : ",") + regionText(r, part.reference);
  }
  // NO_COOR has no coordinates to subtract, so it is compared by itself and named last.
  if (noCoor && !part.noCoor) text += text.empty() ? "NO_COOR" : ",NO_COOR";
  return text;
}

}  // namespace partrecord
