// The one table from an output's file name to the form written under it. The extension of the
// file name (the text after its last '.'), in any case, names a format or a compression; every
// writer that chooses its form by the name, and the set-up check of every output, read it here,
// so that the bytes written are what the name says ("out.CRAM" a CRAM, "calls.VCF.GZ" bgzip with
// a tabix index) or the name is refused before anything is read.
#pragma once

#include <string>
#include <vector>

namespace outputform {

enum Form {
  kUnnamed,  // the extension names no form (".txt", ".table", none): the writer's own form
  kSam,
  kBam,
  kCram,
  kVcf,
  kBcf,
  kBgzf,              // ".gz", ".bgz" (the name large public VCFs take): BGZF, which gzip reads
  kOtherCompression,  // ".bz2", ".xz", ".zst", ".zip": written by nothing here
};

// The form that the extension of the file name of `path` names. A directory part is no name:
// "d.gz/a" names nothing.
Form of(const std::string& path);
// That extension in lower case ("gz" for "calls.VCF.GZ"), empty without one.
std::string extension(const std::string& path);

// What a writer produces: the forms a name may say, and the same in words for a refusal.
struct Writes {
  std::vector<Form> forms;
  const char* text;
};
extern const Writes kWritesText;     // plain text: tables, metrics, reports
extern const Writes kWritesVcf;      // VCF, bgzip-compressed for a ".gz" or ".bgz" name
extern const Writes kWritesReads;    // BAM, or CRAM for a ".cram" name or when asked
extern const Writes kWritesBam;      // BAM only
extern const Writes kWritesRecords;  // VCF-form records (score, evidence), plain or bgzip

// Empty when the name of `path` says no form or one that `writes` produces; else the reason the
// name cannot be written: "the name says .gz but OWNER writes plain text".
std::string mismatch(const std::string& path, const Writes& writes, const std::string& owner);

}  // namespace outputform
