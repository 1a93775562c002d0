/*
 * Looks up an output name's extension in one fixed table and tells whether a writer can produce
 * that form. mismatch() takes the form from of(), which matches the lower-cased suffix from
 * extension(); an empty result means the name is accepted.
 */
#include "base/outputform.h"

#include <cctype>

namespace outputform {

namespace {

struct Row {
  const char* extension;  // lower case
  Form form;
};

const Row kTable[] = {
    {"sam", kSam},  {"bam", kBam},  {"cram", kCram},           {"vcf", kVcf},
    {"bcf", kBcf},  {"gz", kBgzf},  {"bgz", kBgzf},            {"bz2", kOtherCompression},
    {"xz", kOtherCompression},      {"zst", kOtherCompression}, {"zip", kOtherCompression},
};

}  // namespace

// With no forms listed, mismatch() refuses each extension that kTable knows.
const Writes kWritesText{{}, "plain text"};
// Only the last extension is looked up, so calls.vcf.gz arrives as kBgzf, not kVcf.
const Writes kWritesVcf{{kVcf, kBgzf}, "VCF (.vcf) or bgzip-compressed VCF (.vcf.gz, .vcf.bgz)"};
const Writes kWritesReads{{kBam, kCram}, "BAM (.bam) or CRAM (.cram)"};
const Writes kWritesBam{{kBam}, "BAM (.bam)"};
const Writes kWritesRecords{{kVcf, kBgzf}, "VCF-form records, plain or bgzip-compressed (.gz, .bgz)"};

std::string extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // In "d.gz/a" the dot is at 1 and the base name starts at 5, so the dot belongs to a directory.
  if (dot == std::string::npos || dot < base) return std::string();
  std::string ext = path.substr(dot + 1);
  // tolower is undefined for negative values other than EOF, hence the unsigned char cast.
  for (char& ch : ext) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return ext;
}

Form of(const std::string& path) {
  const std::string ext = extension(path);
  for (const Row& row : kTable) {
    if (ext == row.extension) return row.form;
  }
  return kUnnamed;
}

std::string mismatch(const std::string& path, const Writes& writes, const std::string& owner) {
  const Form form = of(path);
  if (form == kUnnamed) return std::string();
  for (Form f : writes.forms) {
    if (f == form) return std::string();
  }
  return "the name says ." + extension(path) + " but " + owner + " writes " + writes.text;
}

}  // namespace outputform
