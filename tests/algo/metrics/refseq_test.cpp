/*
 * Checks that RefSeq reads a refGene-style table, groups the kept transcripts by gene and answers
 * overlap queries, and that malformed input fails with an exact message. Table text is built in
 * memory, written to a temporary file and loaded; the captured stderr comes back beside the
 * result, with the file's path replaced by PATH. One test queries the loaded genes by contig and
 * range, the other loads one malformed table per case and ends with line-ending variants that must
 * still load.
 */
#include "algo/metrics/refseq.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testutil.h"

namespace {

// One refGene line: the 16 columns from a few fields.
std::string line(const std::string& gene, const std::string& chrom, int txStart, int txEnd, const std::string& exonCount,
                 const std::string& starts, const std::string& ends, const std::string& frames,
                 const std::string& cdsStat = "cmpl", int cdsStart = -1) {
  // cdsEnd is set to txEnd, so a cdsStart equal to txEnd makes the coding range empty; the first
  // test builds its non-coding transcript that way, with both at 1000. The default of -1 puts
  // cdsStart at txStart.
  return "0\tNM_" + gene + "\t" + chrom + "\t+\t" + std::to_string(txStart) + "\t" + std::to_string(txEnd) + "\t" +
         std::to_string(cdsStart < 0 ? txStart : cdsStart) + "\t" + std::to_string(txEnd) + "\t" + exonCount + "\t" +
         starts + "\t" + ends + "\t0\t" + gene + "\t" + cdsStat + "\tincmpl\t" + frames + "\n";
}

struct Loaded {
  bool ok;
  std::string err;
};

Loaded load(RefSeq& table, const std::string& text) {
  testutil::TempDir dir;
  const std::string path = dir.file("genes.txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before table.load reads it. A named stream could still hold the text in its buffer.
  std::ofstream(path) << text;
  testing::internal::CaptureStderr();
  const bool ok = table.load(path);
  std::string err = testing::internal::GetCapturedStderr();
  // The temporary path is swapped for a fixed word that the expected messages can contain.
  const size_t at = err.find(path);
  if (at != std::string::npos) err.replace(at, path.size(), "PATH");
  return {ok, err};
}

}  // namespace

TEST(RefSeqTest, KeepsCodingTranscriptsAndFindsGenesInFileOrder) {
  RefSeq t;
  const std::string text = "# header\n" + line("GA", "chr1", 100, 1000, "3", "100,400,800,", "200,500,1000,", "0,1,2,") +
                           line("GB", "chr1", 150, 600, "1", "150", "600", "0") +
                           line("GUNK", "chr1", 100, 1000, "1", "100", "1000", "0", "unk") +
                           line("GNC", "chr1", 100, 1000, "1", "100", "1000", "0", "cmpl", 1000) +
                           "# a comment between lines\n" + line("GA", "chr2", 10, 20, "1", "10", "20", "0");
  ASSERT_TRUE(load(t, text).ok);
  ASSERT_EQ(t.genes().size(), 2u);  // unk and non-coding transcripts are dropped with their genes
  EXPECT_EQ(t.genes()[0]->name, "GA");
  // GA's two lines lie on chr1 and chr2 yet form one gene, so transcripts are grouped by name
  // across contigs.
  EXPECT_EQ(t.genes()[0]->transcripts.size(), 2u);
  EXPECT_EQ(t.genes()[1]->name, "GB");
  // Ranges are half-open: a query ending at 100 misses a transcript starting at 100, and one
  // starting at 1000 misses a txEnd of 1000. The chr2 query 0-11 reaches just base 10 of GA.
  struct Case {
    const char* contig;
    int32_t start, end;
    std::vector<std::string> genes;
  } cases[] = {
      {"chr1", 150, 160, {"GA", "GB"}},  // both; the earlier line first
      {"chr1", 250, 300, {"GB"}},        // inside an intron of GA
      {"chr1", 1000, 1100, {}},          // touches txEnd only
      {"chr1", 99, 100, {}},
      {"chr2", 0, 11, {"GA"}},
      {"chr3", 0, 100, {}},
  };
  for (const Case& c : cases) {
    std::vector<const RefSeq::Gene*> genes;
    EXPECT_EQ(t.overlappingGenes(c.contig, c.start, c.end, genes), !c.genes.empty());
    std::vector<std::string> names;
    for (const auto* g : genes) names.push_back(g->name);
    EXPECT_EQ(names, c.genes) << c.contig << ":" << c.start << "-" << c.end;
  }
}

TEST(RefSeqTest, MalformedLinesFailTheLoadWithFileAndLine) {
  const std::string good = line("GA", "chr1", 100, 1000, "1", "100", "1000", "0");
  // Takes the numbers as strings so that a case can pass 'abc' or a value too large for 32 bits.
  // The coding range repeats txStart and txEnd.
  auto raw = [](const std::string& txStart, const std::string& txEnd, const std::string& count,
                const std::string& starts, const std::string& ends, const std::string& frames) {
    return "0\tNM_G\tchr1\t+\t" + txStart + "\t" + txEnd + "\t" + txStart + "\t" + txEnd + "\t" + count + "\t" +
           starts + "\t" + ends + "\t0\tG\tcmpl\tcmpl\t" + frames + "\n";
  };
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {good + "\n", "PATH:2: expecting at least 16 columns, got 1\n"},
      {"a\tb\tc\n", "PATH:1: expecting at least 16 columns, got 3\n"},
      {line("GA", "chr1", 1, 9, "1", "1", "9", "0", "Cmpl"), "PATH:1: unknown cds stat descr 'Cmpl' or 'incmpl'\n"},
      {line("GA", "chr1", 1, 9, "3", "1,5", "3,7,9", "0,0,0"), "PATH:1: exon starts, ends or frames are not 3 numbers\n"},
      {good + line("GA", "chr1", 1, 9, "1", "1,5,", "9,", "0,"), "PATH:2: exon starts, ends or frames are not 1 numbers\n"},
      {line("GA", "chr1", 1, 9, "-1", "", "", ""), "PATH:1: invalid exonCount '-1'\n"},
      {raw("abc", "9", "1", "1", "9", "0"), "PATH:1: invalid txStart 'abc'\n"},
      {raw("1", "99999999999", "1", "1", "9", "0"), "PATH:1: invalid txEnd '99999999999'\n"},
      {raw("9", "1", "1", "1", "9", "0"), "PATH:1: txEnd is before txStart\n"},
      {raw("1", "9", "0", "", "", ""), "PATH:1: invalid exonCount '0'\n"},
      {raw("1", "9", "1", "x", "9", "0"), "PATH:1: exon starts, ends or frames are not 1 numbers\n"},
      {raw("1", "9", "1", "1", "9", "7"), "PATH:1: exon starts, ends or frames are not 1 numbers\n"},
      {raw("1", "9", "1", "8", "2", "0"), "PATH:1: exon 1 ends before it starts\n"},
      {[&] {
         std::string t = raw("1", "9", "1", "1", "9", "0");
         // Inserting at size() - 1 puts the NUL before the final newline, inside the line.
         return t.insert(t.size() - 1, 1, '\0');
       }(),
       "PATH:1: NUL byte in the line\n"},
  };
  for (const Case& c : cases) {
    RefSeq t;
    const Loaded r = load(t, c.text);
    EXPECT_FALSE(r.ok) << c.text;
    // Compares the start of the output, so text after the expected message does not fail the case.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
  }
  RefSeq missing;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(missing.load("/nonexistent/genes.txt"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to open RefSeq file /nonexistent/genes.txt, No such file or directory\n");
  // A CRLF table and one whose last line lacks its newline read as the plain one.
  for (const std::string& text : {good.substr(0, good.size() - 1) + "\r\n", good.substr(0, good.size() - 1)}) {
    RefSeq t;
    ASSERT_TRUE(load(t, text).ok) << text;
    ASSERT_EQ(t.genes().size(), 1u);
    std::vector<const RefSeq::Gene*> genes;
    EXPECT_TRUE(t.overlappingGenes("chr1", 999, 1000, genes));
  }
}
