// The table from an output's name to its form: the extension of the file name, in any case, and
// the refusal of a name that says a form the writer does not write.
#include "base/outputform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Only the last extension of the last path component counts. "calls.VCF.GZ" is judged by "gz"
// alone, "a.gz.txt" by "txt", which names no form, and the dot in "d.gz/plain" belongs to a
// directory. A name that is nothing but an extension, ".gz", still counts as one.
TEST(OutputForm, TheFileNameExtensionInAnyCaseNamesTheForm) {
  const struct {
    const char* path;
    outputform::Form form;
  } cases[] = {
      {"out.bam", outputform::kBam},      {"out.CRAM", outputform::kCram},   {"d/x.Sam", outputform::kSam},
      {"calls.VCF", outputform::kVcf},    {"calls.VCF.GZ", outputform::kBgzf}, {"c.vcf.bgz", outputform::kBgzf},
      {"c.bcf", outputform::kBcf},        {"t.txt.xz", outputform::kOtherCompression},
      {"t.ZIP", outputform::kOtherCompression},
      {"r.table", outputform::kUnnamed},  {"plain", outputform::kUnnamed},   {"d.gz/plain", outputform::kUnnamed},
      {"a.gzip", outputform::kUnnamed},   {"a.gz.txt", outputform::kUnnamed}, {"-", outputform::kUnnamed},
      {"dir.bam/", outputform::kUnnamed}, {".gz", outputform::kBgzf},
  };
  // The rows share this one check, so the path is printed to tell which of them failed.
  for (const auto& c : cases) EXPECT_EQ(outputform::of(c.path), c.form) << c.path;
  // The extension comes back in lower case and without its dot, and is empty when the file name
  // has none.
  EXPECT_EQ(outputform::extension("calls.VCF.GZ"), "gz");
  EXPECT_EQ(outputform::extension("d.gz/plain"), "");
}

// The refusal quotes only the last extension, in lower case: "m.GZ" is reported as .gz. An
// extension that names no form, or none at all, is accepted, as "r.table" is for text and "o" for
// reads.
TEST(OutputForm, ANameThatSaysAnotherFormIsRefusedWithWhatTheWriterWrites) {
  const struct {
    const char* path;
    const outputform::Writes& writes;
    const char* refusal;  // empty: the name may be written
  } cases[] = {
      {"a.txt", outputform::kWritesText, ""},
      {"r.table", outputform::kWritesText, ""},
      {"r.table.gz", outputform::kWritesText, "the name says .gz but Algo writes plain text"},
      {"m.GZ", outputform::kWritesText, "the name says .gz but Algo writes plain text"},
      {"a.vcf", outputform::kWritesText, "the name says .vcf but Algo writes plain text"},
      {"c.VCF.GZ", outputform::kWritesVcf, ""},
      {"c.vcf.bgz", outputform::kWritesVcf, ""},
      {"c.bcf", outputform::kWritesVcf,
       "the name says .bcf but Algo writes VCF (.vcf) or bgzip-compressed VCF (.vcf.gz, .vcf.bgz)"},
      {"c.vcf.bz2", outputform::kWritesVcf,
       "the name says .bz2 but Algo writes VCF (.vcf) or bgzip-compressed VCF (.vcf.gz, .vcf.bgz)"},
      {"o.CRAM", outputform::kWritesReads, ""},
      {"o", outputform::kWritesReads, ""},
      {"o.sam", outputform::kWritesReads, "the name says .sam but Algo writes BAM (.bam) or CRAM (.cram)"},
      {"e.cram", outputform::kWritesBam, "the name says .cram but Algo writes BAM (.bam)"},
      {"s.txt.gz", outputform::kWritesRecords, ""},
      {"s.bam", outputform::kWritesRecords,
       "the name says .bam but Algo writes VCF-form records, plain or bgzip-compressed (.gz, .bgz)"},
  };
  // An accepted name yields an empty string, so one comparison covers both outcomes.
  for (const auto& c : cases) EXPECT_EQ(outputform::mismatch(c.path, c.writes, "Algo"), c.refusal) << c.path;
}

}  // namespace
