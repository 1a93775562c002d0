// SAM header lines and the header of written alignment files.

#include "readdata/samheader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bamrecord.h"
#include "readdata/contig.h"

namespace {

struct HeaderFree {
  void operator()(BamHeader* h) const {
    bam_header_destroy(h);
    std::free(h);
  }
};
using HeaderPtr = std::unique_ptr<BamHeader, HeaderFree>;

TEST(SamHeaderLine, JoinsTypeAndFieldsWithTabs) {
  struct Case {
    const char* type;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string expected;
  };
  const Case cases[] = {
      {"CO", {}, "@CO"},
      {"PG",
       {{"ID", "korvalin-ReadWriter"}, {"VN", "korvalin-genomics-201611.03"}, {"CL", "driver -i in.bam --algo ReadWriter out.bam"}},
       "@PG\tID:korvalin-ReadWriter\tVN:korvalin-genomics-201611.03\tCL:driver -i in.bam --algo ReadWriter out.bam"},
      // Order kept, empty keys and values allowed; a tab, CR or LF in a value (a path or an
      // argument) becomes a blank, so the line keeps its fields and stays one line.
      {"RG", {{"SM", "a b\tc"}, {"ID", ""}, {"", "x"}}, "@RG\tSM:a b c\tID:\t:x"},
      {"PG", {{"CL", "driver -i 'a\tb.bam' --interval 'chr1\r\n@CO\tx'"}}, "@PG\tCL:driver -i 'a b.bam' --interval 'chr1  @CO x'"},
  };
  for (const Case& c : cases) EXPECT_EQ(samHeaderLine(c.type, c.fields), c.expected) << c.type;
}

TEST(SamHeaderLine, OutputHdVersionIsNeverBelowTheInputs) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "@HD\tVN:1.5\tSO:coordinate"},    {"1.4", "@HD\tVN:1.5\tSO:coordinate"},
      {"1.5", "@HD\tVN:1.5\tSO:coordinate"}, {"1.6", "@HD\tVN:1.6\tSO:coordinate"},
      {"1.10", "@HD\tVN:1.10\tSO:coordinate"},  // numbers, not text, are compared
      {"2.0", "@HD\tVN:2.0\tSO:coordinate"}, {"junk", "@HD\tVN:1.5\tSO:coordinate"},
  };
  for (const auto& [input, line] : cases) EXPECT_EQ(samHdLine(input), line) << input;
}

TEST(SamHeaderLine, RunPgLineContinuesTheChainWithAFreeId) {
  struct Case {
    std::vector<std::string> existing;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "@PG\tID:korvalin-ReadWriter\tVN:1"},
      {{"@PG\tID:bwa\tPN:bwa", "@PG\tID:sort\tPP:bwa"}, "@PG\tID:korvalin-ReadWriter\tPP:sort\tVN:1"},
      // The last line, not the longest chain, is continued.
      {{"@PG\tID:a\tPN:x", "@PG\tID:b\tPP:a", "@PG\tID:c"}, "@PG\tID:korvalin-ReadWriter\tPP:c\tVN:1"},
      // An ID already taken (a run over an earlier run's output) gets a number.
      {{"@PG\tID:korvalin-ReadWriter\tVN:1"}, "@PG\tID:korvalin-ReadWriter.1\tPP:korvalin-ReadWriter\tVN:1"},
      {{"@PG\tID:korvalin-ReadWriter", "@PG\tID:korvalin-ReadWriter.1\tPP:korvalin-ReadWriter"},
       "@PG\tID:korvalin-ReadWriter.2\tPP:korvalin-ReadWriter.1\tVN:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(samChainedPgLine(c.existing, "korvalin-ReadWriter", {{"VN", "1"}}), c.expected) << c.expected;
  }
}

TEST(BuildBamHeader, TextAndReferencesFollowTheContigList) {
  const std::vector<Contig> contigs = {{"chr1", 0, 248956422}, {"chrM", 0, 16569}, {"chrUn", 0, 4294967295u}};
  const std::map<std::string, std::string> md5s = {{"chrM", "c68f52674c9fb33aef52dcf399755519"},
                                                   {"chr", "not a prefix match"}};
  struct Case {
    const char* hd;
    std::vector<Contig> contigs;
    std::vector<std::string> lines1, lines2, lines3;
    std::string text;
  };
  const Case cases[] = {
      {nullptr, contigs, {"@RG\tID:rg1\tSM:s1"}, {"@PG\tID:korvalin-ReadWriter"}, {"@CO\tone", "@CO\ttwo"},
       "@HD\tVN:1.5\tSO:coordinate\n"
       "@SQ\tSN:chr1\tLN:248956422\n"
       "@SQ\tSN:chrM\tLN:16569\tM5:c68f52674c9fb33aef52dcf399755519\n"
       "@SQ\tSN:chrUn\tLN:4294967295\n"
       "@RG\tID:rg1\tSM:s1\n@PG\tID:korvalin-ReadWriter\n@CO\tone\n@CO\ttwo\n"},
      // No contigs; lines copied unchanged, an empty one as an empty line, nothing checked.
      {"@HD\tVN:1.6\tSO:unsorted", {}, {}, {""}, {"free text"},
       "@HD\tVN:1.6\tSO:unsorted\n\nfree text\n"},
  };
  for (const Case& c : cases) {
    HeaderPtr h(buildBamHeader(c.hd, c.contigs, md5s, c.lines1, c.lines2, c.lines3));
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->text, nullptr);
    EXPECT_EQ(std::string(h->text), c.text);
    EXPECT_EQ(h->textLen, static_cast<int32_t>(c.text.size()));
    EXPECT_EQ(h->text[h->textLen], '\0');
    ASSERT_EQ(h->nTargets, static_cast<int32_t>(c.contigs.size()));
    for (size_t i = 0; i < c.contigs.size(); ++i) {
      EXPECT_STREQ(h->targetName[i], c.contigs[i].name);
      EXPECT_NE(h->targetName[i], c.contigs[i].name);  // a copy of its own
      EXPECT_EQ(h->targetLen[i], c.contigs[i].length);
    }
  }
}

}  // namespace
