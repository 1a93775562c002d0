// VCFHeader: the meta-information and column-header lines of a VCF file, kept as plain
// key=value lines, structured lines grouped by type and identified by ID, and sample names.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "readdata/contig.h"

class IOHandle;

class VCFHeader {
 public:
  // One ##type=<ID=id,key=value,...> line.
  struct Entry {
    std::string id;
    // The other fields as key=value texts, in order, values exactly as written (quotes kept).
    std::vector<std::string> attributes;
  };

  // Plain meta lines without the leading "##", in insertion order; never a fileformat line.
  std::vector<std::string> lines;
  // The columns after FORMAT, in column order.
  std::vector<std::string> samples;
  // Whether the last parse met the #CHROM column-header line, which a cut header lacks.
  bool columnLine = false;
  // The column count the #CHROM line declares (0 without one), and whether that line holds
  // the eight fixed columns (and FORMAT as the ninth) whole: a header cut inside it does not.
  int columnCount = 0;
  bool columnLineWhole = false;
  // The warnings on contig names that parse() met, one line each (see warnContigNames).
  std::string contigNameDoubts;
  // Types in byte-wise order; the entries of a type in insertion order (INFO and FORMAT are
  // sorted by ID when the header is written).
  std::map<std::string, std::vector<Entry>> entries;

  const std::vector<std::string>& getSamples() const { return samples; }

  // Replaces the header with the one read from `in` and leaves the handle at the start of the
  // first data line. Stops quietly at the end of input or at a read error. A second #CHROM line
  // raises std::runtime_error naming the file `name` and both lines: its columns would be taken
  // for more samples, each of them given twice.
  void parse(IOHandle* in, const std::string& name = std::string());
  // Prints the header; sorts the INFO and FORMAT entries by ID in place first. Failures stay
  // in the handle's error state.
  void write(IOHandle* out);
  // Adds the samples, plain lines and structured entries of `other` that this header lacks.
  // columnMap gets, per sample of `other`, its column here or -1 when it was not added.
  // False when `other` defines a contig that this header lacks (what was added stays).
  bool merge(const VCFHeader& other, std::vector<int>& columnMap, bool makeUnique);

  // Values of added lines and entries have their tabs, carriage returns and line feeds turned
  // into blanks: a command line or path must never break a header line.
  void addLine(const char* key, const char* value);
  void addSample(const char* name);
  // Sets the entry of that type and ID from (key, value) pairs ended by a null key: an
  // existing entry keeps its place and gets the new attributes.
  void addEntry(const char* type, const char* id, ...) __attribute__((sentinel));
  // The description is given with its enclosing double quotes.
  void addInfo(const char* id, const char* number, const char* type, const char* description);
  void addFormat(const char* id, const char* number, const char* type, const char* description);
  // The built-in FORMAT definition of AD, DP, GQ, GT or PL; other IDs add nothing.
  void addStandardFormat(const char* id);
  // Every entry of the type with that ID, or all of the type when id is null.
  void removeEntry(const char* type, const char* id);
  void removeInfo(const char* id);
  void removeFormat(const char* id);

  // From *cursor on, the first entry of the type with that ID (null id: the entry at *cursor);
  // *cursor moves past every entry looked at. Null when none is left. Pointers stay valid
  // until the header changes.
  Entry* findEntry(const char* type, const char* id, size_t* cursor);
  // From *cursor on, the value of the first attribute "key=value" (null key: the next
  // attribute whole); *cursor moves past every attribute looked at. Null at the end.
  static const char* findAttribute(const std::vector<std::string>& attributes, const char* key,
                                   size_t* cursor);
  static void removeAttribute(std::vector<std::string>& attributes, const char* key);

  // Why a contig named `name` cannot be given in a header: what bcftools (and this parser) read
  // back from ##contig=<ID=name,...> would not be that name. A ',' or '"' cuts the ID short or
  // runs it on, and bcftools drops the line of a name holding '<' or '>'; no quoted form helps,
  // as bcftools keeps the quotes in the name. Empty when the name can be given.
  static std::string contigNameFault(const std::string& name);

  // Why bcftools warns on a contig named `name` that it still reads ("Invalid contig name"):
  // a character no sequence name may hold ('\\', '\'', '`', brackets of any kind, a byte that is
  // no printable ASCII) or a first '*' or '='. Empty when bcftools takes the name silently.
  static std::string contigNameWarning(const std::string& name);
  // Says on stderr, once a run for `file`, the warnings bcftools gives on the contig names of the
  // header parse() read last: an input's readers call it, not those who look at a run's outputs.
  void warnContigNames(const std::string& file) const;

  // The contig entries grouped by assembly name; names point into this header, a missing
  // length is all bits set.
  std::map<std::string, std::vector<Contig>> getContigs() const;
};
