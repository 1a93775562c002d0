/*
 * Builds VCF headers through the adding calls or parses them from text, then compares the written
 * result with exact expected bytes. Text goes through temporary files on disk, so the reading and
 * writing handles are exercised along with the header itself. The later tests look at entries,
 * attributes, samples and contig groups directly, merge two headers, and check the refusal of a
 * repeated column line. The last two also run bcftools, which must be installed, to confirm that
 * another reader agrees with what is written.
 */
#include "readdata/vcfheader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/iohandle.h"
#include "testutil.h"

namespace {

// The eight fixed columns without a line end, so that a case can append either a newline or the
// FORMAT and sample columns.
const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";

// Returns the header as it lands on disk. The checks are EXPECT because the ASSERT macros return
// void and cannot be used in a function with a result. The inner block destroys the output handle
// before the file is read back.
std::string textOf(VCFHeader& h) {
  testutil::TempDir dir;
  std::string path = dir.file("h.vcf");
  {
    std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), "w"));
    EXPECT_TRUE(out);
    h.write(out.get());
    EXPECT_EQ(out->flush(), 0);
  }
  return testutil::readFile(path);
}

// ASSERT works here because the function returns void, but a failure leaves just this function:
// the calling test goes on and then fails on the file's contents.
void writeFile(const std::string& path, const std::string& text) {
  std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), "w"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->write(text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(out->flush(), 0);
}

// Parses `text` and returns what the handle reads next (the rest of its line).
std::string parseText(VCFHeader& h, const std::string& text, const char* name = "in.vcf") {
  testutil::TempDir dir;
  std::string path = dir.file(name);
  writeFile(path, text);
  std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
  EXPECT_TRUE(in);
  h.parse(in.get());
  // The buffer bounds the returned text to 256 bytes, which is enough for the short data lines
  // used here. The line end is part of the result, and a count of zero or less, as at the end of
  // the file, becomes an empty string.
  char next[256];
  ssize_t n = in->read_until(next, sizeof next, '\n');
  return n > 0 ? std::string(next, static_cast<size_t>(n)) : std::string();
}

// Drops what parseText returns, so text after the column line does not show up in a comparison
// made through this helper.
std::string roundTrip(const std::string& text) {
  VCFHeader h;
  parseText(h, text);
  return textOf(h);
}

}  // namespace

TEST(VCFHeaderTest, BuiltHeadersWriteInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(VCFHeader&)> build;
    std::string expected;
  };
  const std::string cols = std::string(kColumns) + "\n";
  const Case cases[] = {
      {"empty header", [](VCFHeader&) {}, "##fileformat=VCFv4.2\n" + cols},
      {"INFO sorted by ID, types in byte order, contigs as added, plain lines last",
       [](VCFHeader& h) {
         h.addLine("source", "test");
         // chr2 goes in before chr1 so that sorting contigs by name would show. The key and value
         // pairs of addEntry are a variable argument list, which must end with nullptr.
         h.addEntry("contig", "chr2", "length", "20", nullptr);
         // Added out of order (DP, AC, AF) to show the sort by ID. The description brings its own
         // quotes, since values are written as given.
         h.addInfo("DP", "1", "Integer", "\"Depth\"");
         h.addEntry("contig", "chr1", "length", "10", nullptr);
         h.addInfo("AC", "A", "Integer", "\"Count\"");
         h.addEntry("FILTER", "LowQual", "Description", "\"Low\"", nullptr);
         h.addInfo("AF", "A", "Float", "\"Freq\"");
         h.addFormat("GT", "1", "String", "\"Genotype\"");
       },
       "##fileformat=VCFv4.2\n"
       "##FILTER=<ID=LowQual,Description=\"Low\">\n"
       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
       "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count\">\n"
       "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Freq\">\n"
       "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
       "##contig=<ID=chr2,length=20>\n"
       "##contig=<ID=chr1,length=10>\n"
       "##source=test\n" +
           cols},
      {"tabs, CRs and LFs in added values become blanks, so each line stays one line",
       [](VCFHeader& h) {
         // Each control character becomes one blank, so the CR and LF pair leaves two: "a b  c".
         h.addLine("source", "a\tb\r\nc");
         h.addEntry("KorvalinCommandLine.X", "X", "CommandLine", "\"driver -i a\tb.bam\n--algo X\"", nullptr);
       },
       "##fileformat=VCFv4.2\n##KorvalinCommandLine.X=<ID=X,CommandLine=\"driver -i a b.bam --algo X\">\n"
       "##source=a b  c\n" +
           cols},
      {"a second addEntry of an ID replaces the attributes in place",
       [](VCFHeader& h) {
         // X keeps its place before Y although it is added again last, and its old Description is
         // gone instead of being joined by the new one.
         h.addEntry("ALT", "X", "Description", "\"first\"", nullptr);
         h.addEntry("ALT", "Y", nullptr);
         h.addEntry("ALT", "X", "Description", "\"second\"", "Other", "1", nullptr);
       },
       "##fileformat=VCFv4.2\n##ALT=<ID=X,Description=\"second\",Other=1>\n##ALT=<ID=Y>\n" +
           cols},
      {"standard FORMAT rows; unknown IDs add nothing",
       [](VCFHeader& h) {
         // XX has no standard row and leaves no trace. The others come out sorted by ID (AD, DP,
         // GQ, GT, PL), not in the order of this list.
         for (const char* id : {"PL", "GT", "XX", "GQ", "DP", "AD"}) h.addStandardFormat(id);
       },
       "##fileformat=VCFv4.2\n"
       "##FORMAT=<ID=AD,Number=.,Type=Integer,Description=\"Allelic depths for the ref and "
       "alt alleles in the order listed\">\n"
       "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
       "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
       "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"The phred-scaled genotype "
       "likelihoods rounded to the closest integer\">\n" +
           cols},
      {"samples add the FORMAT column; removals drop entries and empty types",
       [](VCFHeader& h) {
         h.addInfo("DP", "1", "Integer", "\"Depth\"");
         h.addInfo("AC", "A", "Integer", "\"Count\"");
         h.addFormat("GT", "1", "String", "\"Genotype\"");
         h.addEntry("ALT", "A", nullptr);
         h.addEntry("ALT", "B", nullptr);
         // DP goes while AC stays, so INFO remains. GT was the one FORMAT entry, so no FORMAT line
         // is left.
         h.removeInfo("DP");
         h.removeFormat("GT");
         // A null ID removes every entry of the type, here both A and B. The next call names a
         // type that does not exist and must do nothing.
         h.removeEntry("ALT", nullptr);
         h.removeEntry("nothing", "x");
         // The FORMAT column depends on there being samples, not on FORMAT definitions: it appears
         // here although GT has just been removed.
         h.addSample("S1");
         h.addSample("S2");
       },
       "##fileformat=VCFv4.2\n##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count\">\n" +
           std::string(kColumns) + "\tFORMAT\tS1\tS2\n"},
      {"plain lines are kept whole at any length; fileformat is never doubled",
       [](VCFHeader& h) {
         // The 400 characters would expose a value cut to a small fixed buffer. The temporary
         // string lives until the call returns, so passing its c_str() is valid.
         h.addLine("reference", ("file:///" + std::string(400, 'r') + ".fa").c_str());
         h.addLine("fileformat", "VCFv4.1");
       },
       "##fileformat=VCFv4.2\n##reference=file:///" + std::string(400, 'r') + ".fa\n" + cols},
  };
  for (const Case& c : cases) {
    // A fresh header for each case, so that entries of one cannot leak into the next.
    VCFHeader h;
    c.build(h);
    EXPECT_EQ(textOf(h), c.expected) << c.what;
  }
}

TEST(VCFHeaderTest, ParsedHeadersWriteBackExactly) {
  // Already in written order except for the command-line entry at the end. It covers commas inside
  // quotes, extra INFO attributes, and a plain line without '=' that must survive as it is.
  const std::string canonical =
      "##fileformat=VCFv4.2\n"
      "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele\">\n"
      "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
      "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths, ref first\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count, one per ALT\">\n"
      "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\",Source=\"x\",Version=\"1\">\n"
      "##contig=<ID=chr1,length=248956422,assembly=hg38>\n"
      "##contig=<ID=chrM,length=16569>\n"
      "##source=test\n"
      "##hello\n"
      "##KorvalinCommandLine.Haplotyper=<ID=Haplotyper,Version=\"1\",CommandLine=\"a b\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
  // The command-line entry is a structured type, written with the others by type order.
  std::string expected = canonical;
  std::string cmd =
      "##KorvalinCommandLine.Haplotyper=<ID=Haplotyper,Version=\"1\",CommandLine=\"a b\">\n";
  // Moves the entry to where byte order puts its type: 'K' sorts after the 'I' of INFO and before
  // the lowercase 'c' of contig.
  expected.erase(expected.find(cmd), cmd.size());
  expected.insert(expected.find("##contig=<ID=chr1"), cmd);
  EXPECT_EQ(roundTrip(canonical), expected);
  // Text in written order must come back unchanged, so a second pass over a file alters nothing
  // more.
  EXPECT_EQ(roundTrip(expected), expected);

  const std::string cols = std::string(kColumns) + "\n";
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"an input's fileformat is replaced", "##fileformat=VCFv4.1\n" + cols,
       "##fileformat=VCFv4.2\n" + cols},
      {"INFO lines come out sorted",
       "##INFO=<ID=DP,Number=1>\n##INFO=<ID=AC,Number=A>\n" + cols,
       "##fileformat=VCFv4.2\n##INFO=<ID=AC,Number=A>\n##INFO=<ID=DP,Number=1>\n" + cols},
      {"values beginning with < but not ending with > are plain",
       "##foo=<bar\n##source=x\n" + cols, "##fileformat=VCFv4.2\n##foo=<bar\n##source=x\n" + cols},
      {"an entry without ID gets an empty one", "##reference=<file>\n" + cols,
       "##fileformat=VCFv4.2\n##reference=<ID=,file>\n" + cols},
      {"carriage returns and trailing tabs are removed",
       "##source=x\r\n##INFO=<ID=DP,Number=1>\r\n" + std::string(kColumns) + "\tFORMAT\tS1\t\r\n",
       "##fileformat=VCFv4.2\n##INFO=<ID=DP,Number=1>\n##source=x\n" + std::string(kColumns) +
           "\tFORMAT\tS1\n"},
      {"other single-# lines and an eight-column #CHROM line add nothing", "#comment\n" + cols + "#other\n",
       "##fileformat=VCFv4.2\n" + cols},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.what;
}

TEST(VCFHeaderTest, QuotedCommasStayInsideTheirAttribute) {
  VCFHeader h;
  // The quoted text holds two traps: "ID=c" after a comma, which must not replace the real ID, and
  // backslash-escaped quotes, which must not end the value early.
  parseText(h,
            "##INFO=<ID=CSQ,Number=.,Type=String,Description=\"Fields: a,b,ID=c, "
            "and \\\"quoted, text\\\"\",Source=\"vep\">\n" +
                std::string(kColumns) + "\n");
  size_t cursor = 0;
  VCFHeader::Entry* e = h.findEntry("INFO", "CSQ", &cursor);
  ASSERT_NE(e, nullptr);
  // Number, Type, Description and Source. The ID is kept in the entry's own field and is not
  // counted among the attributes.
  ASSERT_EQ(e->attributes.size(), 4u);
  // The value is everything after the '=', including its outer quotes and the backslashes, so it
  // can be written back unchanged.
  EXPECT_STREQ(VCFHeader::findAttribute(e->attributes, "Description", nullptr),
               "\"Fields: a,b,ID=c, and \\\"quoted, text\\\"\"");
  EXPECT_STREQ(VCFHeader::findAttribute(e->attributes, "Source", nullptr), "\"vep\"");
}

// The handle is left at the first data line, in plain and bgzipped files, also after a
// column-header line of thousands of samples that spans several compressed blocks.
TEST(VCFHeaderTest, ParseStopsAtTheFirstDataLine) {
  std::string many = std::string(kColumns) + "\tFORMAT";
  // Each name adds 15 characters plus its digits, about 113,000 in all. A bgzip block holds at
  // most 65536 bytes of text, so this line must cross a block boundary; the 70000-character note
  // does so too.
  for (int i = 0; i < 6000; ++i) many += "\tsample_number_" + std::to_string(i);
  ASSERT_GT(many.size(), 65536u);
  std::string longMeta = "##note=" + std::string(70000, 'n');

  // The last case has no header at all: its first line is already data, and parse must leave that
  // line whole for the next read.
  const struct {
    std::string text;
    size_t samples;
    std::string next;
  } cases[] = {
      {"##source=x\n" + std::string(kColumns) + "\tFORMAT\tS1\tS2\nchr1\t1\t.\tA\t.\t.\t.\t.\n",
       2, "chr1\t1\t.\tA\t.\t.\t.\t.\n"},
      {"##source=x\n" + std::string(kColumns) + "\n", 0, ""},
      {"##source=x\n" + longMeta + "\n" + many + "\nchr2\t5\t.\tC\t.\t.\t.\t.\tGT\n", 6000,
       "chr2\t5\t.\tC\t.\t.\t.\t.\tGT\n"},
      {"chr1\t1\t.\tA\t.\t.\t.\t.\n", 0, "chr1\t1\t.\tA\t.\t.\t.\t.\n"},
  };
  // The same texts run under both names, so compressed input must stop at the same point as plain
  // input.
  for (const char* name : {"in.vcf", "in.vcf.gz"}) {
    for (const auto& c : cases) {
      VCFHeader h;
      EXPECT_EQ(parseText(h, c.text, name), c.next) << name;
      ASSERT_EQ(h.getSamples().size(), c.samples) << name;
      if (c.samples == 6000) {
        EXPECT_EQ(h.getSamples()[5999], "sample_number_5999");
        // Plain lines are stored without their leading "##", hence the substr. The note is the
        // last one added, so it is at the back.
        EXPECT_EQ(h.lines.back(), longMeta.substr(2));
      }
    }
  }
}

// A second #CHROM line would make its columns more samples, each given twice: refused, naming the
// file, both lines and how to keep the first, for a plain and a compressed file alike, whether or
// not the lines name samples.
TEST(VCFHeaderTest, ARepeatedColumnLineIsRefused) {
  const std::string columns = std::string(kColumns) + "\tFORMAT\tS1\n";
  testutil::TempDir dir;
  const struct {
    const char* name;
    std::string text;
    const char* lines;
    const char* fix;
  } cases[] = {
      {"in.vcf", "##fileformat=VCFv4.2\n" + columns + "##late=1\n" + columns + "chr1\t1\t.\tA\t.\t.\t.\t.\tGT\t0\n",
       "line 4 repeats the #CHROM header line of line 2", "awk '!/^#CHROM/ || !n++' @ > fixed.vcf"},
      {"in.vcf.gz", std::string(kColumns) + "\n#comment\n" + kColumns + "\tFORMAT\n",
       "line 3 repeats the #CHROM header line of line 1",
       "bgzip -dc @ | awk '!/^#CHROM/ || !n++' | bgzip > fixed.vcf.gz && tabix -p vcf fixed.vcf.gz"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    writeFile(path, c.text);
    std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
    ASSERT_TRUE(in);
    VCFHeader h;
    try {
      h.parse(in.get(), path);
      // Reached when parse does not throw. It records a failure and lets the remaining case run.
      ADD_FAILURE() << c.name << " accepted";
    } catch (const std::runtime_error& e) {
      std::string fix = c.fix;
      // Replaces the first '@' with the path. The whole message is then compared, so a change in
      // its wording has to be made here as well.
      fix.replace(fix.find('@'), 1, path);
      EXPECT_EQ(std::string(e.what()), "Vcf file " + path + ": " + c.lines + "; a header has one, or its columns are " +
                                           "read as samples twice. Keep the first: " + fix);
    }
  }
}

TEST(VCFHeaderTest, MergeAddsWhatIsMissing) {
  auto make = [](std::vector<const char*> samples) {
    VCFHeader h;
    for (const char* s : samples) h.addSample(s);
    return h;
  };
  // map[i] is the position in the merged header of the other header's sample i, or -1 if it was
  // not added. With unique set, a name already present gets the first free suffix: merging {A, A}
  // into {A, A:1} gives A:2 and A:3, at positions 2 and 3. Without it, the second A is dropped and
  // maps to -1.
  const struct {
    std::vector<const char*> mine, theirs;
    bool unique;
    std::vector<std::string> samples;
    std::vector<int> map;
  } cases[] = {
      {{"A"}, {"A", "B"}, true, {"A", "A:1", "B"}, {1, 2}},
      {{"A"}, {"A", "B"}, false, {"A", "B"}, {-1, 1}},
      {{"A", "A:1"}, {"A", "A"}, true, {"A", "A:1", "A:2", "A:3"}, {2, 3}},
      {{}, {"X", "Y"}, false, {"X", "Y"}, {0, 1}},
  };
  for (const auto& c : cases) {
    VCFHeader mine = make(c.mine), theirs = make(c.theirs);
    // Starts too long and full of 7s, so the test fails unless merge resizes the map and sets each
    // element.
    std::vector<int> map = {7, 7, 7, 7, 7};
    EXPECT_TRUE(mine.merge(theirs, map, c.unique));
    EXPECT_EQ(mine.samples, c.samples);
    EXPECT_EQ(map, c.map);
  }

  // Lines and entries: this header's definitions win, new ones are appended in order.
  VCFHeader mine, theirs;
  mine.addLine("source", "a");
  mine.addInfo("DP", "1", "Integer", "\"mine\"");
  mine.addEntry("contig", "chr1", "length", "10", nullptr);
  theirs.addLine("source", "b");
  // This line already exists in the receiving header, so just "b" is added, after "a".
  theirs.addLine("source", "a");
  theirs.addInfo("DP", "1", "Integer", "\"theirs\"");
  theirs.addInfo("MQ", "1", "Float", "\"theirs\"");
  theirs.addEntry("FILTER", "q10", nullptr);
  // A different length for a known contig does not fail the merge; the receiving header's length
  // of 10 stays.
  theirs.addEntry("contig", "chr1", "length", "99", nullptr);
  std::vector<int> map;
  EXPECT_TRUE(mine.merge(theirs, map, false));
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(textOf(mine),
            "##fileformat=VCFv4.2\n"
            "##FILTER=<ID=q10>\n"
            "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"mine\">\n"
            "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"theirs\">\n"
            "##contig=<ID=chr1,length=10>\n"
            "##source=a\n##source=b\n" +
                std::string(kColumns) + "\n");

  // A contig this header lacks fails the merge.
  VCFHeader two;
  two.addEntry("contig", "chr2", "length", "5", nullptr);
  EXPECT_FALSE(mine.merge(two, map, false));
  // A header with no contigs at all refuses them too, and the failed merge must not leave an empty
  // contig type behind. The check uses count because operator[] would create the key it looks for.
  VCFHeader none;
  EXPECT_FALSE(none.merge(two, map, false));
  EXPECT_EQ(none.entries.count("contig"), 0u);
}

TEST(VCFHeaderTest, ContigsGroupByAssembly) {
  VCFHeader h;
  // chr2 and chr4 name no assembly and join the group of the contig before them. chr3 repeats both
  // attributes, and the last of each wins: length 70, assembly hg19.
  parseText(h,
            "##contig=<ID=chr1,length=100,assembly=b37>\n"
            "##contig=<ID=chr2>\n"
            "##contig=<ID=chr3,length=7,length=70,assembly=x,assembly=hg19>\n"
            "##contig=<ID=chr4,length=4294967296>\n" +
                std::string(kColumns) + "\n");
  auto groups = h.getContigs();
  // Checked before the lookups below, because operator[] on a map adds a group when the key is
  // missing.
  ASSERT_EQ(groups.size(), 2u);
  const auto& b37 = groups["b37"];
  ASSERT_EQ(b37.size(), 2u);
  EXPECT_STREQ(b37[0].name, "chr1");
  EXPECT_EQ(b37[0].start, 0u);
  EXPECT_EQ(b37[0].length, 100u);
  EXPECT_STREQ(b37[1].name, "chr2");
  // A contig without a length is reported with the largest 32-bit value, which marks it as
  // unknown.
  EXPECT_EQ(b37[1].length, UINT32_MAX);
  const auto& hg19 = groups["hg19"];
  ASSERT_EQ(hg19.size(), 2u);
  EXPECT_STREQ(hg19[0].name, "chr3");
  EXPECT_EQ(hg19[0].length, 70u);
  EXPECT_EQ(hg19[1].length, UINT32_MAX);  // beyond 32 bits: unknown
  EXPECT_TRUE(VCFHeader().getContigs().empty());

  VCFHeader plain;
  // A contig with no assembly, and none before it to take one from, must still land in a group and
  // not be lost.
  plain.addEntry("contig", "c", "length", "5", nullptr);
  EXPECT_EQ(plain.getContigs()[""].size(), 1u);
}

TEST(VCFHeaderTest, EntryAndAttributeCursors) {
  VCFHeader h;
  h.addEntry("ALT", "A", "k", "1", nullptr);
  h.addEntry("ALT", "B", "k", "2", "kk", "3", "k", "4", nullptr);
  h.addEntry("ALT", "C", nullptr);

  // The cursor is where the search starts, and after a match it is one past it. Passing it back
  // unchanged therefore walks on through the matches.
  size_t cursor = 0;
  std::vector<std::string> ids;
  while (VCFHeader::Entry* e = h.findEntry("ALT", nullptr, &cursor)) ids.push_back(e->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C"}));
  cursor = 0;
  EXPECT_EQ(h.findEntry("ALT", "B", &cursor)->id, "B");
  // B is at index 1, so the cursor becomes 2. The next search finds no second B and leaves the
  // cursor at 3, the number of entries.
  EXPECT_EQ(cursor, 2u);
  EXPECT_EQ(h.findEntry("ALT", "B", &cursor), nullptr);
  EXPECT_EQ(cursor, 3u);
  cursor = 0;
  EXPECT_EQ(h.findEntry("INFO", nullptr, &cursor), nullptr);

  // With a null cursor the search starts at the first entry. The result is a reference into the
  // header, so the removal below changes the entry itself.
  std::vector<std::string>& attrs = h.findEntry("ALT", "B", nullptr)->attributes;
  cursor = 0;
  // The attributes are k=2, kk=3 and k=4. The key must match in full: the second search for "k"
  // skips kk=3 and finds 4.
  EXPECT_STREQ(VCFHeader::findAttribute(attrs, "k", &cursor), "2");
  EXPECT_EQ(cursor, 1u);
  EXPECT_STREQ(VCFHeader::findAttribute(attrs, "k", &cursor), "4");
  EXPECT_EQ(VCFHeader::findAttribute(attrs, "k", &cursor), nullptr);
  cursor = 1;
  // A null key matches the attribute at the cursor, and the whole "kk=3" comes back instead of the
  // value, so a caller can see which key it met.
  EXPECT_STREQ(VCFHeader::findAttribute(attrs, nullptr, &cursor), "kk=3");
  // Removes both k attributes, not just the first, and leaves kk alone.
  VCFHeader::removeAttribute(attrs, "k");
  EXPECT_EQ(attrs, (std::vector<std::string>{"kk=3"}));
}

TEST(VCFHeaderTest, BcftoolsAcceptsWrittenHeaders) {
  VCFHeader h;
  h.addEntry("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);
  // The comma in the description tests that bcftools, and later this parser, read the quoted text
  // as one value.
  h.addInfo("DP", "1", "Integer", "\"Depth, total\"");
  h.addInfo("DB", "0", "Flag", "\"dbSNP\"");
  for (const char* f : {"GT", "AD", "DP", "GQ", "PL"}) h.addStandardFormat(f);
  h.addEntry("ALT", "NON_REF", "Description", "\"Any other allele\"", nullptr);
  h.addEntry("contig", "chr1", "length", "1000", "assembly", "test", nullptr);
  h.addLine("source", "korv");
  for (int i = 0; i < 500; ++i) h.addSample(("S" + std::to_string(i)).c_str());

  testutil::TempDir dir;
  std::string path = dir.file("h.vcf.gz");
  {
    // The handle must be gone before bcftools opens the file, which is why it lives in its own
    // block.
    std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), "w"));
    ASSERT_TRUE(out);
    h.write(out.get());
    ASSERT_EQ(out->flush(), 0);
  }
  // Without --no-version bcftools would add its own version and command lines to the header.
  testutil::RunResult view = testutil::run("bcftools view -h --no-version '" + path + "'");
  EXPECT_EQ(view.status, 0) << view.err;
  // Warnings count as failures too: bcftools can exit with 0 and still complain about a header
  // line.
  EXPECT_EQ(view.err, "");
  EXPECT_NE(view.out.find("##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total\">"),
            std::string::npos);

  // bcftools' own rendering parses back to the same samples and definitions.
  VCFHeader back;
  parseText(back, view.out);
  EXPECT_EQ(back.getSamples(), h.getSamples());
  size_t cursor = 0;
  VCFHeader::Entry* dp = back.findEntry("INFO", "DP", &cursor);
  ASSERT_NE(dp, nullptr);
  EXPECT_STREQ(VCFHeader::findAttribute(dp->attributes, "Description", nullptr),
               "\"Depth, total\"");
  // Lists one sample name per line, so the count shows that bcftools splits the long column line
  // into the same 500 samples.
  testutil::RunResult list = testutil::run("bcftools query -l '" + path + "' | wc -l");
  EXPECT_EQ(list.out, "500\n");
}

// A contig name is refused exactly when the ##contig line written for it does not read back as
// that name, by bcftools or by this parser: ',' and '"' cut or run on the ID, bcftools drops the
// line of a name with '<' or '>'. Names that the line carries stay allowed.
TEST(VCFHeaderTest, ContigNamesAreRefusedWhenTheirLineDoesNotReadBack) {
  const char* const names[] = {"chr1", "c=1", "c;1|2", "HLA-A*01:01", "c:1-5", "c,1", "c\"1", "c<1", "c>1", "c,1>"};
  testutil::TempDir dir;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    VCFHeader h;
    h.addEntry("contig", name, "length", "100", "assembly", "test", nullptr);
    // The data line uses the same name, so bcftools has to match its CHROM column with the contig
    // line above it.
    const std::string text = textOf(h) + name + "\t5\t.\tA\tC\t.\t.\t.\n";
    const std::string path = dir.file("c.vcf");
    writeFile(path, text);
    testutil::RunResult query = testutil::run("bcftools query -f '%CHROM\\n' '" + path + "'");
    VCFHeader back;
    parseText(back, text);
    size_t cursor = 0;
    // The null ID takes the first contig whatever it is called, so a name that was cut is seen as
    // a different ID: "c,1" would come back as "c".
    const VCFHeader::Entry* entry = back.findEntry("contig", nullptr, &cursor);
    // All parts must hold: bcftools succeeds and prints exactly the name, and this parser finds
    // that one contig and no second. The null check on entry comes before its ID is read.
    const bool readsBack = query.status == 0 && query.out == std::string(name) + "\n" && entry && entry->id == name &&
                           back.findEntry("contig", nullptr, &cursor) == nullptr;
    // Compares both ways, so refusing a name that reads back fails the test just as accepting one
    // that does not.
    EXPECT_EQ(VCFHeader::contigNameFault(name).empty(), readsBack) << VCFHeader::contigNameFault(name) << query.err;
  }
}
