// VariantContext: one VCF data record in memory, built by the callers and printed as one
// tab-separated data line. Also the table of symbolic ALT alleles, held as one-byte codes.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/allele.h"

class IOHandle;
struct GQBlock;

class VariantContext {
 public:
  typedef std::vector<std::string> ValueList;
  // Keys in byte-wise order; a key with no values is a flag.
  typedef std::map<std::string, ValueList> ValueMap;

  VariantContext();
  // The gVCF record of a reference block (REF its first base, ALT <NON_REF>, END, and GT, DP,
  // GQ, MIN_DP and PL of `sample`); sorts the block's depths and GQs in place, and the REF
  // points into the block. Throws std::runtime_error for a block without positions or with
  // fewer than two PL values.
  VariantContext(GQBlock& block, const char* contig, const char* sample);

  // The record does not own the bytes its alleles point to.
  Allele ref;
  std::vector<Allele> alts;
  std::string chrom;   // empty prints "."
  uint32_t pos;        // 0-based; the line shows pos + 1
  uint32_t end;        // 0-based exclusive end on the reference, for index entries; not printed
  std::string id;      // empty prints "."
  std::string filter;  // names joined by ";"; empty prints "."
  double qual;         // NaN prints "."
  ValueMap info;
  std::map<std::string, ValueMap> samples;  // sample name -> FORMAT key -> values

  // Appends one printf-formatted value to INFO `key`, creating the key when absent.
  void addInfo(const char* key, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void addInfoV(const char* key, const char* format, va_list args);
  void addInfoInt(const char* key, int value);
  void addInfoDouble(const char* key, double value);  // "%.2f"
  // on: the key stays with no values (earlier ones dropped); off: the key is removed.
  void setInfoFlag(const char* key, bool on);
  void removeInfo(const char* key);
  // The key's values, or an empty list that lives for the whole program.
  const ValueList& getInfo(const char* key) const;

  void addFormat(const char* sample, const char* key, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void addFormatV(const char* sample, const char* key, const char* format, va_list args);
  void addFormatInt(const char* sample, const char* key, int value);
  // The sample stays even when it has no key left.
  void removeFormat(const char* sample, const char* key);
  const ValueList& getFormat(const char* sample, const char* key) const;

  // An empty or "." FILTER becomes `name`; otherwise ";" and `name` are appended.
  void addFilter(const char* name);
  // Empties everything but `ref`, which the caller sets next; qual becomes NaN.
  void clear();

  // Writes the data line with one column per name of `sampleNames`, in that order. Failures
  // stay in the handle's error state for the caller to check.
  void write(IOHandle* out, const std::vector<std::string>& sampleNames) const;
  // Appends the data line that write() writes, newline included, to `line`.
  void format(std::string& line, const std::vector<std::string>& sampleNames) const;

  // The static code byte of the symbolic text of exactly `n` bytes ("<NON_REF>" -> 14,
  // "<*:DEL>" -> 4); code byte 0, which has no text, when the table has no such slot.
  static const char* symbolicAllele(const char* text, int n);
};

// The symbolic ALT "<NON_REF>": its code byte with length 1.
extern const Allele nonRefAllele;
// The spanning-deletion ALT "*".
extern const Allele spanningDeletionAllele;
// The answer of INFO and FORMAT lookups of absent keys.
extern const std::vector<std::string> emptyValueList;
