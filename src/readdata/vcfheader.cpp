/*
 * Turns VCF header text into sample names, free "##" lines and entries grouped by type, and turns
 * them back into text. Parsing replaces whatever the object held and leaves the input at the first
 * data line, so a record reader can go on from there. The add, remove, find and merge methods then
 * edit these same collections, and writing emits the version line, the entries, the free lines and
 * the column line, in that order. Attributes stay as raw "key=value" strings throughout, so
 * lookups match on the text before the '='. Doubts about contig names are gathered while parsing
 * and printed by a separate call.
 */
#include "readdata/vcfheader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "base/sysutils.h"
#include "readdata/iohandle.h"
#include "readdata/partseal.h"

namespace {

// The eight fixed columns of the column-header line (38 characters).
constexpr char kFixedColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
// sizeof counts the closing NUL, which no header line contains.
constexpr size_t kFixedColumnsLength = sizeof kFixedColumns - 1;

// One predefined FORMAT entry. The description carries its own double quotes, since addEntry puts
// none around a value.
struct StandardFormat {
  const char* id;
  const char* number;
  const char* type;
  const char* description;
};

const StandardFormat kStandardFormats[] = {
    {"AD", ".", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer",
     "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
};

// One line whole, however long, with its newline when it has one. Header lines have no
// length limit: a column-header line of many thousands of samples must come in complete.
// False at the end of input or on a read error.
bool readLine(IOHandle* in, std::string& line) {
  char chunk[4096];
  line.clear();
  for (;;) {
    ssize_t n = in->read_until(chunk, sizeof chunk, '\n');
    // The caller sees a read error just as it sees the end of the input.
    if (n < 0) return false;
    // Text gathered before the end is a last line without its newline; it is handed out once, and
    // the next call returns false.
    if (n == 0) return !line.empty();
    line.append(chunk, static_cast<size_t>(n));
    if (chunk[n - 1] == '\n') return true;
  }
}

// Cuts [begin, end) of `text` at the commas that stand outside double quotes, so that a
// quoted description holding commas (or ",ID=") stays one attribute.
void splitFields(const std::string& text, size_t begin, size_t end, std::vector<std::string>& out) {
  bool quoted = false;
  size_t piece = begin;
  for (size_t i = begin; i < end; ++i) {
    char c = text[i];
    // Inside quotes a backslash takes the next character with it, so \" does not close the quoted
    // text.
    if (quoted && c == '\\' && i + 1 < end) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.emplace_back(text, piece, i - piece);
      piece = i + 1;
    }
  }
  // The text after the last comma is a piece even when it is empty, so an empty range still gives
  // one empty piece.
  out.emplace_back(text, piece, end - piece);
}

// True when `attribute` is "key=...".
bool hasKey(const std::string& attribute, const char* key, size_t keyLength) {
  // Testing for '=' right after the key keeps a prefix from matching: "Num" does not find
  // "Number=1", whose fourth character is 'b'.
  return attribute.size() > keyLength && attribute[keyLength] == '=' &&
         attribute.compare(0, keyLength, key) == 0;
}

// Ends the parse with an error that names both lines and offers a shell command, chosen by the
// file's suffix, that drops the later column lines.
[[noreturn]] void repeatedColumnLine(const std::string& name, int64_t first, int64_t again) {
  const std::string file = name.empty() ? std::string("VCF header") : "Vcf file " + name;
  const bool bgzf = name.size() > 3 && (name.compare(name.size() - 3, 3, ".gz") == 0 ||
                                        (name.size() > 4 && name.compare(name.size() - 4, 4, ".bgz") == 0));
  const std::string shown = name.empty() ? std::string("FILE") : name;
  // The awk counter n is 0 at the first #CHROM line, so that line passes; later ones find it above
  // 0 and are dropped.
  const std::string keepFirst = "awk '!/^#CHROM/ || !n++'";
  const std::string fix = bgzf ? "bgzip -dc " + shown + " | " + keepFirst + " | bgzip > fixed.vcf.gz && tabix -p vcf fixed.vcf.gz"
                               : keepFirst + " " + shown + " > fixed.vcf";
  throw std::runtime_error(file + ": line " + std::to_string(again) + " repeats the #CHROM header line of line " +
                           std::to_string(first) + "; a header has one, or its columns are read as samples twice. " +
                           "Keep the first: " + fix);
}

// A header is parsed by every reader of its file, on any thread: its warnings are said once a
// run, whatever the number of readers.
void warnOncePerFile(const std::string& file, const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> lock(mutex);
  // The set is keyed by file name alone, so a second text for the same file is not printed even
  // when it differs.
  if (warned.insert(file).second) std::fputs(text.c_str(), stderr);
}

}  // namespace

void VCFHeader::parse(IOHandle* in, const std::string& name) {
  lines.clear();
  samples.clear();
  entries.clear();
  columnLine = false;
  columnCount = 0;
  columnLineWhole = false;

  contigNameDoubts.clear();

  std::string line;
  int64_t lineNumber = 0, columnLineNumber = 0;
  for (;;) {
    // The position is taken before the read, because only the line's first byte tells whether it
    // still belongs to the header.
    off_t lineStart = in->tell();
    if (!readLine(in, line)) break;
    ++lineNumber;
    // readLine returns true only with at least one byte, so line[0] exists. A blank line starts
    // with its newline and therefore ends the header too.
    if (line[0] != '#') {
      in->seek(lineStart, SEEK_SET);
      break;
    }
    // Dropping trailing tabs as well keeps a stray one at the end of the column line from becoming
    // an empty sample name. The leading '#' stays, so the line cannot become empty here.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\t' || line.back() == '\n')) {
      line.pop_back();
    }

    if (line.size() < 2 || line[1] != '#') {
      if (line.compare(0, 6, "#CHROM") == 0) {
        if (columnLine) repeatedColumnLine(name, columnLineNumber, lineNumber);
        columnLineNumber = lineNumber;
        columnLine = true;
        // Columns are the tabs plus one: eight fixed columns, FORMAT and two samples have 10 tabs
        // and give 11.
        columnCount = 1 + static_cast<int>(std::count(line.begin(), line.end(), '\t'));
        // The line is whole when it is exactly the fixed columns, or when FORMAT follows and ends
        // there or at a tab; "FORMATX" does not pass.
        columnLineWhole = line.compare(0, kFixedColumnsLength, kFixedColumns) == 0 &&
                          (line.size() == kFixedColumnsLength ||
                           (line.compare(kFixedColumnsLength, 7, "\tFORMAT") == 0 &&
                            (line.size() == kFixedColumnsLength + 7 || line[kFixedColumnsLength + 7] == '\t')));
      }
      // Samples are taken only after the exact fixed columns and FORMAT. Any other line with a
      // single '#' adds no samples and is not kept for writing.
      if (line.size() > kFixedColumnsLength + 7 &&
          line.compare(0, kFixedColumnsLength, kFixedColumns) == 0 &&
          line.compare(kFixedColumnsLength, 8, "\tFORMAT\t") == 0) {
        size_t from = kFixedColumnsLength + 8;
        for (;;) {
          size_t tab = line.find('\t', from);
          if (tab == std::string::npos) {
            samples.emplace_back(line, from);
            break;
          }
          samples.emplace_back(line, from, tab - from);
          from = tab + 1;
        }
      }
      continue;
    }

    // The first '=' ends the key; later ones belong to the value. In "##INFO=<ID=DP>" it stands at
    // index 6, so the type is the four characters from index 2.
    size_t eq = line.find('=', 2);
    if (eq == std::string::npos) {
      lines.emplace_back(line, 2);
    } else if (eq + 1 < line.size() && line[eq + 1] == '<' && line.back() == '>') {
      std::string type(line, 2, eq - 2);
      std::vector<std::string> pieces;
      splitFields(line, eq + 2, line.size() - 1, pieces);
      Entry entry;
      for (std::string& piece : pieces) {
        // The ID is taken out wherever it stands among the fields, and write puts it back first.
        // An entry without one keeps an empty id.
        if (piece.compare(0, 3, "ID=") == 0) {
          entry.id.assign(piece, 3, std::string::npos);
        } else {
          entry.attributes.push_back(std::move(piece));
        }
      }
      if (type == "contig") {
        // A doubtful name is only noted; the entry is stored all the same. This must come before
        // the entry is moved into its group.
        const std::string why = contigNameWarning(entry.id);
        if (!why.empty()) {
          contigNameDoubts += "Warning: " + name + " line " + std::to_string(lineNumber) + ": contig '" + entry.id +
                              "' is read as it stands, but bcftools warns that it is no valid contig name: " + why +
                              "\n";
        }
      }
      // Entries with a repeated id are all kept here, whereas addEntry replaces the earlier one.
      entries[type].push_back(std::move(entry));
    } else if (line.compare(2, eq - 2, "fileformat") != 0) {
      lines.emplace_back(line, 2);
    }
  }
}

// Prints what the last parse noted, if anything. The parse itself prints nothing, so a caller
// chooses whether and under which file name the warnings appear.
void VCFHeader::warnContigNames(const std::string& file) const {
  if (!contigNameDoubts.empty()) warnOncePerFile(file, contigNameDoubts);
}

// Builds the whole header in memory and hands it over in one call. The version line is fixed,
// whatever version was parsed, and FORMAT appears only when there are samples.
void VCFHeader::write(IOHandle* out) {
  std::string text = "##fileformat=VCFv4.2\n";
  for (auto& type : entries) {
    if (type.first == "INFO" || type.first == "FORMAT") {
      // This sorts the stored entries themselves, so writing changes the order findEntry sees
      // afterwards. Other types, contigs among them, keep their order.
      std::stable_sort(type.second.begin(), type.second.end(),
                       [](const Entry& a, const Entry& b) { return a.id < b.id; });
    }
    for (const Entry& e : type.second) {
      text += "##";
      // Appending through c_str() stops at the first NUL byte, so text holding one is written only
      // up to it.
      text.append(type.first.c_str());
      text += "=<ID=";
      text.append(e.id.c_str());
      for (const std::string& a : e.attributes) {
        text += ',';
        text.append(a.c_str());
      }
      text += ">\n";
    }
  }
  for (const std::string& l : lines) {
    text += "##";
    text.append(l.c_str());
    text += '\n';
  }
  text += kFixedColumns;
  if (!samples.empty()) {
    text += "\tFORMAT";
    for (const std::string& s : samples) {
      text += '\t';
      text.append(s.c_str());
    }
  }
  text += '\n';
  // A failure stays in the handle's error state, which the caller reads.
  (void)partseal::writeHeader(out, text);
}

// Adds the other header's samples, lines and entries to this one. columnMap[i] gets the place of
// the other's sample i in this sample list, or -1 when it was not added. On a false return samples
// and lines have already been merged, so this header is changed even then.
bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& columnMap, bool makeUnique) {
  columnMap.assign(other.samples.size(), -1);
  std::unordered_set<std::string> names(samples.begin(), samples.end());
  for (size_t i = 0; i < other.samples.size(); ++i) {
    std::string name = other.samples[i];
    if (names.count(name)) {
      if (!makeUnique) continue;
      // Tries "S1:1", "S1:2" and so on until one is free. The set also holds the names added in
      // this call, so two results cannot collide.
      for (unsigned n = 1;; ++n) {
        std::string candidate = name + ":" + std::to_string(n);
        if (!names.count(candidate)) {
          name = std::move(candidate);
          break;
        }
      }
    }
    columnMap[i] = static_cast<int>(samples.size());
    names.insert(name);
    samples.push_back(std::move(name));
  }

  std::unordered_set<std::string> known(lines.begin(), lines.end());
  for (const std::string& l : other.lines) {
    if (known.insert(l).second) lines.push_back(l);
  }

  for (const auto& type : other.entries) {
    std::unordered_set<std::string> ids;
    auto mine = entries.find(type.first);
    if (mine != entries.end()) {
      for (const Entry& e : mine->second) ids.insert(e.id);
    }
    for (const Entry& e : type.second) {
      // An id known on both sides keeps this header's definition, even when the attributes differ.
      if (ids.count(e.id)) continue;
      // A contig this header lacks would put records on a contig the output does not know.
      if (type.first == "contig") return false;
      // The group is created only once there is an entry to put in it, so no empty group arises.
      if (mine == entries.end()) mine = entries.emplace(type.first, std::vector<Entry>()).first;
      mine->second.push_back(e);
      ids.insert(e.id);
    }
  }
  return true;
}

void VCFHeader::addLine(const char* key, const char* value) {
  // The fileformat line is always written first, from the writer's own version.
  if (strcmp(key, "fileformat") == 0) return;
  std::string line = key;
  line += '=';
  line += headerSafeText(value);
  lines.push_back(std::move(line));
}

void VCFHeader::addSample(const char* name) { samples.emplace_back(name); }

// Takes key and value pairs up to a null key; without that null, va_arg would read past the
// arguments. A null value leaves "key=" with nothing behind it. An entry with the same id keeps
// its place and gets the new attributes in full.
void VCFHeader::addEntry(const char* type, const char* id, ...) {
  Entry entry;
  entry.id = id ? id : "";
  va_list args;
  va_start(args, id);
  for (;;) {
    const char* key = va_arg(args, const char*);
    if (key == nullptr) break;
    const char* value = va_arg(args, const char*);
    std::string attribute = key;
    attribute += '=';
    if (value) attribute += headerSafeText(value);
    entry.attributes.push_back(std::move(attribute));
  }
  va_end(args);

  std::vector<Entry>& list = entries[type];
  for (Entry& e : list) {
    if (e.id == entry.id) {
      e.attributes = std::move(entry.attributes);
      return;
    }
  }
  list.push_back(std::move(entry));
}

void VCFHeader::addInfo(const char* id, const char* number, const char* type,
                        const char* description) {
  addEntry("INFO", id, "Number", number, "Type", type, "Description", description, nullptr);
}

void VCFHeader::addFormat(const char* id, const char* number, const char* type,
                          const char* description) {
  addEntry("FORMAT", id, "Number", number, "Type", type, "Description", description, nullptr);
}

// An id outside the table adds nothing and reports nothing; a known one replaces the attributes of
// an existing FORMAT entry with that id.
void VCFHeader::addStandardFormat(const char* id) {
  for (const StandardFormat& f : kStandardFormats) {
    if (strcmp(f.id, id) == 0) {
      addFormat(f.id, f.number, f.type, f.description);
      return;
    }
  }
}

// A null id removes every entry of the type. A group left empty is erased as well.
void VCFHeader::removeEntry(const char* type, const char* id) {
  auto it = entries.find(type);
  if (it == entries.end()) return;
  std::vector<Entry>& list = it->second;
  if (id == nullptr) {
    list.clear();
  } else {
    list.erase(
        std::remove_if(list.begin(), list.end(), [id](const Entry& e) { return e.id == id; }),
        list.end());
  }
  if (list.empty()) entries.erase(it);
}

void VCFHeader::removeInfo(const char* id) { removeEntry("INFO", id); }

void VCFHeader::removeFormat(const char* id) { removeEntry("FORMAT", id); }

// Returns the next match from *cursor on and moves the cursor past it, so repeated calls with one
// cursor, started at 0, visit each match in turn. A null id matches any entry. The pointer leads
// into the stored list and may not outlive a change to it.
VCFHeader::Entry* VCFHeader::findEntry(const char* type, const char* id, size_t* cursor) {
  size_t start = 0;
  if (cursor == nullptr) cursor = &start;
  auto it = entries.find(type);
  if (it == entries.end()) return nullptr;
  std::vector<Entry>& list = it->second;
  while (*cursor < list.size()) {
    Entry& e = list[(*cursor)++];
    if (id == nullptr || e.id == id) return &e;
  }
  return nullptr;
}

// Walks like findEntry. With a key it returns the text after the '=', so "Number" on "Number=1"
// gives "1"; with a null key it returns the whole attribute.
const char* VCFHeader::findAttribute(const std::vector<std::string>& attributes, const char* key,
                                     size_t* cursor) {
  size_t start = 0;
  if (cursor == nullptr) cursor = &start;
  size_t keyLength = key ? strlen(key) : 0;
  while (*cursor < attributes.size()) {
    const std::string& a = attributes[(*cursor)++];
    if (key == nullptr) return a.c_str();
    if (hasKey(a, key, keyLength)) return a.c_str() + keyLength + 1;
  }
  return nullptr;
}

void VCFHeader::removeAttribute(std::vector<std::string>& attributes, const char* key) {
  size_t keyLength = strlen(key);
  attributes.erase(std::remove_if(attributes.begin(), attributes.end(),
                                  [&](const std::string& a) { return hasKey(a, key, keyLength); }),
                   attributes.end());
}

std::map<std::string, std::vector<Contig>> VCFHeader::getContigs() const {
  std::map<std::string, std::vector<Contig>> groups;
  auto it = entries.find("contig");
  if (it == entries.end()) return groups;
  // An entry without an assembly belongs to the assembly of the nearest earlier one that
  // named one.
  std::string assembly;
  // With contig 1 naming assembly A, 2 naming none and 3 naming B, the groups are A with 1 and 2,
  // and B with 3. Contigs before the first named assembly go under the empty name.
  for (const Entry& e : it->second) {
    const char* length = nullptr;
    for (const std::string& a : e.attributes) {
      if (hasKey(a, "length", 6)) length = a.c_str() + 7;
      if (hasKey(a, "assembly", 8)) assembly.assign(a, 9, std::string::npos);
    }
    // UINT32_MAX marks an unknown length, so a length of exactly that value counts as unknown too.
    uint32_t value = UINT32_MAX;
    if (length) {
      // Lengths beyond 32 bits cannot be addressed; they count as unknown.
      unsigned long long n = strtoull(length, nullptr, 10);
      value = n < UINT32_MAX ? static_cast<uint32_t>(n) : UINT32_MAX;
    }
    groups[assembly].push_back(Contig{e.id.c_str(), 0, value});
  }
  return groups;
}

// Returns an empty string for a usable name, otherwise a reason built on the first offending
// character. A comma or quote in an ID would change where splitFields cuts the line.
std::string VCFHeader::contigNameFault(const std::string& name) {
  const size_t at = name.find_first_of(",\"<>");
  if (at == std::string::npos) return std::string();
  return std::string("its '") + name[at] + "' cannot stand in the ID of a ##contig header line";
}

// Returns the first reason found, or an empty string. '*' and '=' are refused only as the first
// character; further in they pass.
std::string VCFHeader::contigNameWarning(const std::string& name) {
  if (!name.empty() && (name[0] == '*' || name[0] == '=')) {
    return std::string("it begins with '") + name[0] + "'";
  }
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7e) return "it holds a byte that is no printable ASCII character";
    // strchr would also find the terminating NUL, but a NUL byte has already been caught by the
    // range test above.
    if (std::strchr("\\'`()[]{}", c) != nullptr) return std::string("its '") + c + "' may stand in no sequence name";
  }
  return std::string();
}
