/*
 * Checks the text that VariantContext::write produces and the small value types it is built from.
 * Records are filled through the add, set and remove calls, written with a list of sample names to
 * a temporary file, and compared byte for byte with the expected line. Separate tests cover filter
 * joining, the one-byte codes behind symbolic alleles, values of several hundred bytes, lookups of
 * absent keys and the state after clear(). The last test writes a full header and five records and
 * lets bcftools parse them back, so the format is judged by an outside reader as well.
 */
#include "readdata/vcfrecord.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"
#include "testutil.h"

namespace {

// Writes the records in the given order to one file and returns its whole text. The order of
// `names` is the order of the sample columns. Failures are reported with EXPECT because ASSERT
// needs a function that returns void.
std::string linesOf(const std::vector<const VariantContext*>& records,
                    const std::vector<std::string>& names) {
  testutil::TempDir dir;
  std::string path = dir.file("out.vcf");
  {
    // The handle lives in its own block so that it is destroyed, and the file closed, before
    // readFile opens the same path.
    std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), "w"));
    EXPECT_TRUE(out);
    for (const VariantContext* r : records) r->write(out.get(), names);
    EXPECT_EQ(out->flush(), 0);
    EXPECT_EQ(out->error(), 0);
  }
  return testutil::readFile(path);
}

// With the default empty `names` the line ends after INFO: no FORMAT column and no sample columns
// are printed.
std::string lineOf(const VariantContext& r, const std::vector<std::string>& names = {}) {
  return linesOf({&r}, names);
}

// chr1, POS 100, REF A, nothing else: the base of most cases below.
void basic(VariantContext& r) {
  // The position is held 0-based and printed 1-based, so 99 comes out as POS 100.
  r.chrom = "chr1";
  r.pos = 99;
  r.ref = Allele("A", 1);
}

// These arrays hold one byte and no terminating zero, so an Allele built from them must be given
// the length 1 explicitly.
const char kCode14[] = {14};
const char kCode4[] = {4};

}  // namespace

// Each row fills a fresh record, writes it for the row's sample names and compares the complete
// line, tabs and newline included. A changed separator or column order therefore fails even where
// the values are right.
TEST(VariantContextTest, DataLinesPrintExactly) {
  struct Case {
    const char* what;
    // Fills an empty record; whatever it leaves alone is printed as the missing value of that
    // column.
    std::function<void(VariantContext&)> build;
    std::vector<std::string> names;
    const char* expected;
  };
  const Case cases[] = {
      {"bare record: eight columns, missing values as dots",
       [](VariantContext& r) {
         // The lower-case base is deliberate: REF is upper-cased on output, so "a" prints as A.
         r.chrom = "chr1";
         r.pos = 99;
         r.ref = Allele("a", 1);
       },
       {},
       "chr1\t100\t.\tA\t.\t.\t.\t.\n"},
      {"REF bytes other than ACGT print as N, upper-cased",
       [](VariantContext& r) {
         // The new allele replaces the REF set by basic(). The six bytes acgtRY print as ACGTNN,
         // so the length is kept and the ambiguity codes R and Y both become N.
         basic(r);
         r.ref = Allele("acgtRY", 6);
       },
       {},
       "chr1\t100\t.\tACGTNN\t.\t.\t.\t.\n"},
      {"QUAL 30", [](VariantContext& r) { basic(r); r.qual = 30; }, {},
       "chr1\t100\t.\tA\t.\t30.00\t.\t.\n"},
      {"QUAL 0.5", [](VariantContext& r) { basic(r); r.qual = 0.5; }, {},
       "chr1\t100\t.\tA\t.\t0.50\t.\t.\n"},
      {"empty CHROM, ID and FILTER given",
       [](VariantContext& r) {
         // The chromosome is left empty and prints as a dot, while position 0 is a valid first
         // base and prints as 1.
         r.pos = 0;
         r.ref = Allele("C", 1);
         r.id = "rs1";
         r.filter = "PASS";
       },
       {},
       ".\t1\trs1\tC\t.\t.\tPASS\t.\n"},
      {"the last position of the 32-bit range stays positive",
       [](VariantContext& r) {
         // The printed value is 4294967295 + 1 = 4294967296, which no longer fits 32 bits. Adding
         // the 1 in 32-bit unsigned arithmetic would wrap to 0, and a signed 32-bit conversion
         // would give a negative number.
         basic(r);
         r.pos = 0xFFFFFFFFu;
       },
       {},
       "chr1\t4294967296\t.\tA\t.\t.\t.\t.\n"},
      {"INFO keys in byte order, lists, flags and %.2f doubles",
       [](VariantContext& r) {
         // The keys go in as DP, AC, DB, MQRankSum and come out sorted. Two calls for AC append to
         // one list, giving AC=1,2, and the flag prints as a bare key without an equals sign.
         basic(r);
         r.addInfoInt("DP", 10);
         r.addInfo("AC", "%d", 1);
         r.addInfo("AC", "%d", 2);
         r.setInfoFlag("DB", true);
         r.addInfoDouble("MQRankSum", 0.5);
       },
       {},
       "chr1\t100\t.\tA\t.\t.\t.\tAC=1,2;DB;DP=10;MQRankSum=0.50\n"},
      {"a flag set on a key with values drops them",
       [](VariantContext& r) {
         // Setting the flag empties the value list of END, so the 5 is gone and the key prints
         // alone.
         basic(r);
         r.addInfoInt("END", 5);
         r.setInfoFlag("END", true);
         r.addInfoInt("a", 1);  // lower case sorts after upper case
       },
       {},
       "chr1\t100\t.\tA\t.\t.\t.\tEND;a=1\n"},
      {"GT leads the FORMAT column, the rest in byte order",
       [](VariantContext& r) {
         // PL is added before GT on purpose: the column order comes from the keys and not from the
         // order of the calls. Two AD calls for one sample build the list 3,4.
         basic(r);
         r.addFormatInt("S", "PL", 0);
         r.addFormat("S", "GT", "%s", "0/1");
         r.addFormatInt("S", "AD", 3);
         r.addFormatInt("S", "AD", 4);
         r.addFormatInt("S", "DP", 7);
         r.addFormatInt("S", "GQ", 99);
       },
       {"S"},
       "chr1\t100\t.\tA\t.\t.\t.\t.\tGT:AD:DP:GQ:PL\t0/1:3,4:7:99:0\n"},
      {"missing keys: ./. in the first FORMAT place, . elsewhere",
       [](VariantContext& r) {
         // The FORMAT column is the union of the keys of both samples, GT:DP. S1 has no DP and
         // gets a dot there; S2 has no GT and gets ./. because GT stands first.
         basic(r);
         r.addFormat("S1", "GT", "0/1");
         r.addFormatInt("S2", "DP", 10);
       },
       {"S1", "S2"},
       "chr1\t100\t.\tA\t.\t.\t.\t.\tGT:DP\t0/1:.\t./.:10\n"},
      {"a named sample absent from the record prints ./.",
       [](VariantContext& r) {
         // S0 was never added to the record, yet it must still fill its column, or the value of S1
         // would move under the wrong sample name.
         basic(r);
         r.addFormat("S1", "GT", "1/1");
       },
       {"S0", "S1"},
       "chr1\t100\t.\tA\t.\t.\t.\t.\tGT\t./.\t1/1\n"},
      {"no FORMAT key at all gives the column GT",
       [](VariantContext& r) { basic(r); },
       {"S1", "S2"},
       "chr1\t100\t.\tA\t.\t.\t.\t.\tGT\t./.\t./.\n"},
      {"keys of samples not written still make the FORMAT column",
       [](VariantContext& r) {
         // The sample "other" is in the record but not in `names`. Its key MIN_DP still enters the
         // FORMAT column, and S1 prints a dot for it.
         basic(r);
         r.addFormat("S1", "GT", "0/0");
         r.addFormatInt("other", "MIN_DP", 4);
       },
       {"S1"},
       "chr1\t100\t.\tA\t.\t.\t.\t.\tGT:MIN_DP\t0/0:.\n"},
      {"symbolic codes print their texts",
       [](VariantContext& r) {
         // The stored bytes 14 and 4 are codes and not printable text, so the writer has to
         // translate them. The spanning deletion needs no translation, since its base is the
         // character * itself.
         basic(r);
         r.alts.push_back(Allele(kCode14, 1));
         r.alts.push_back(Allele(kCode4, 1));
         r.alts.push_back(spanningDeletionAllele);
       },
       {},
       "chr1\t100\t.\tA\t<NON_REF>,<*:DEL>,*\t.\t.\t.\n"},
      {"ALT tails taken from REF only when 0 < tag < REF length",
       [](VariantContext& r) {
         // A tag between 0 and the REF length says how many bases from the end of REF follow the
         // allele. With REF ACG, T with tag 2 gains CG and prints TCG, and GG with tag 1 gains G
         // and prints GGG. Tag 3 equals the REF length and tag -1 is negative, so those alleles
         // print as stored; the lower-case t also shows that ALT is not upper-cased.
         basic(r);
         r.ref = Allele("ACG", 3);
         r.alts.push_back(Allele("T", 1, 2));
         r.alts.push_back(Allele("t", 1, 3));
         r.alts.push_back(Allele("GG", 2, 1));
         r.alts.push_back(Allele("C", 1, -1));
       },
       {},
       "chr1\t100\t.\tACG\tTCG,t,GGG,C\t.\t.\t.\n"},
  };
  for (const Case& c : cases) {
    VariantContext r;
    c.build(r);
    EXPECT_EQ(lineOf(r, c.names), c.expected) << c.what;
  }
}

// An empty filter and a lone dot both mean that no filter is set, so the first name replaces them.
// A real name is kept and the new one follows after a semicolon.
TEST(VariantContextTest, FilterNamesJoinWithSemicolons) {
  const struct {
    const char* before;
    const char* expected;
  } cases[] = {{"", "LowQual"}, {".", "LowQual"}, {"q10", "q10;LowQual"}};
  for (const auto& c : cases) {
    VariantContext r;
    r.filter = c.before;
    r.addFilter("LowQual");
    EXPECT_EQ(r.filter, c.expected) << c.before;
  }
}

// Covers the conversion in both directions: known symbolic texts collapse to one byte when an
// allele is built, and other symbolic texts stay as they are.
TEST(VariantContextTest, SymbolicAllelesAreOneByteCodes) {
  const struct {
    const char* text;
    int n;
    // Code 0 stands for "not a known symbolic allele". The length must fit exactly: 4 bytes of
    // <NON_REF> are too few and the 10 bytes of <NON_REF>x too many, so both give 0.
    int code;
  } lookups[] = {{"<NON_REF>", 9, 14}, {"<*:DEL>", 7, 4},   {"<NON_REF>", 4, 0},
                 {"<DEL>", 5, 0},      {"<NON_REF>x", 10, 0}, {"", 0, 0}};
  for (const auto& l : lookups) {
    // The result is dereferenced even for unknown texts, so a lookup that finds nothing must still
    // return a pointer to a zero byte and not a null pointer.
    EXPECT_EQ(*VariantContext::symbolicAllele(l.text, l.n), l.code) << l.text << " " << l.n;
  }
  // This compares addresses, not characters: the lookup must hand out the same storage that
  // nonRefAllele points to.
  EXPECT_EQ(VariantContext::symbolicAllele("<NON_REF>", 9), nonRefAllele.bases);

  // Built from text: the known symbolic texts become their codes, equal to the static allele.
  Allele nonRef("<NON_REF>");
  EXPECT_EQ(nonRef.length, 1);
  EXPECT_EQ(nonRef.bases, nonRefAllele.bases);
  EXPECT_EQ(nonRef, nonRefAllele);
  EXPECT_EQ(nonRef, Allele("<NON_REF>", 9));
  EXPECT_EQ(Allele("<*:DEL>").bases[0], 4);
  EXPECT_EQ(spanningDeletionAllele, Allele("*"));
  EXPECT_EQ(spanningDeletionAllele.tag, 0);
  EXPECT_EQ(nonRefAllele.tag, 0);

  // Length 0 takes the text's length; `tag` takes no part in equality.
  Allele acgt("ACGT");
  EXPECT_EQ(acgt.length, 4);
  // Length 0 is replaced by the length of the text, 4, and the differing tag 7 does not make the
  // alleles unequal. In contrast, the explicit length 3 below cuts the text to ACG, which is a
  // different allele.
  EXPECT_EQ(Allele("ACGT", 0, 7), acgt);
  EXPECT_NE(Allele("ACGT", 3), acgt);
  EXPECT_EQ(Allele().length, 0);

  // Unknown symbolic alleles keep their text: they stay distinct and print as read.
  Allele del("<DEL>"), dup("<DUP>");
  EXPECT_EQ(del.length, 5);
  EXPECT_NE(del, dup);
  VariantContext r;
  basic(r);
  r.alts = {del, dup, nonRef};
  EXPECT_EQ(lineOf(r), "chr1\t100\t.\tA\t<DEL>,<DUP>,<NON_REF>\t.\t.\t.\n");
}

// The text is 303 bytes long, which would expose a formatting buffer of 256 bytes. It goes through
// both the INFO and the FORMAT path, and the parts after it (END, and the |5) prove that the tail
// arrived.
TEST(VariantContextTest, ValuesOfAnyLengthArriveWhole) {
  std::string longText(300, 'x');
  longText += "END";
  VariantContext r;
  basic(r);
  r.addInfo("CSQ", "%s", longText.c_str());
  r.addInfo("CSQ", "%s", "short");
  r.addFormat("S", "XX", "%s|%d", longText.c_str(), 5);
  // The smallest int is spelled as a subtraction because 2147483648 does not fit an int, so the
  // direct literal would have a wider type.
  r.addFormatInt("S", "DP", -2147483647 - 1);
  // The size is asserted first because the next line indexes the list.
  ASSERT_EQ(r.getInfo("CSQ").size(), 2u);
  EXPECT_EQ(r.getInfo("CSQ")[0], longText);
  EXPECT_EQ(r.getFormat("S", "XX")[0], longText + "|5");
  EXPECT_EQ(r.getFormat("S", "DP")[0], "-2147483648");
  EXPECT_EQ(lineOf(r, {"S"}), "chr1\t100\t.\tA\t.\t.\t.\tCSQ=" + longText +
                                  ",short\tDP:XX\t-2147483648:" + longText + "|5\n");
}

TEST(VariantContextTest, LookupsRemovalsAndClear) {
  VariantContext r;
  // Addresses are compared: a lookup of an absent key must return the one shared empty list and
  // must not create an entry in the record.
  EXPECT_EQ(&r.getInfo("DP"), &emptyValueList);
  EXPECT_EQ(&r.getFormat("S", "GT"), &emptyValueList);
  // Removing absent keys and clearing an absent flag must do nothing. The two checks below would
  // fail if any of these calls inserted an empty key or sample on the way.
  r.removeInfo("DP");
  r.removeFormat("S", "GT");
  r.setInfoFlag("DB", false);
  EXPECT_TRUE(r.info.empty());
  EXPECT_TRUE(r.samples.empty());

  basic(r);
  r.addInfoInt("DP", 3);
  r.setInfoFlag("DB", true);
  r.setInfoFlag("DB", false);
  r.addFormat("S", "GT", "0/1");
  r.addFormatInt("S", "DP", 3);
  // Here the sample exists but the key does not, which is a different path from the unknown sample
  // tested above.
  EXPECT_EQ(&r.getFormat("S", "AD"), &emptyValueList);
  r.removeFormat("S", "GT");
  r.removeFormat("S", "DP");
  // The sample stays without keys and prints as missing.
  EXPECT_EQ(r.samples.count("S"), 1u);
  EXPECT_EQ(lineOf(r, {"S"}), "chr1\t100\t.\tA\t.\t.\t.\tDP=3\tGT\t./.\n");

  r.alts.push_back(Allele("C", 1));
  r.id = "x";
  r.filter = "PASS";
  r.qual = 5;
  r.end = 100;
  r.clear();
  EXPECT_TRUE(r.alts.empty() && r.chrom.empty() && r.id.empty() && r.filter.empty());
  EXPECT_TRUE(r.info.empty() && r.samples.empty());
  EXPECT_EQ(r.pos, 0u);
  EXPECT_EQ(r.end, 0u);
  // NaN marks a missing QUAL. It compares unequal even to itself, so the check has to use isnan
  // rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(r.qual));
  EXPECT_EQ(r.ref, Allele("A"));  // left for the caller to set
}

// Records written with the header code, plain and bgzipped, read back by bcftools.
TEST(VariantContextTest, BcftoolsReadsWrittenRecords) {
  // The header declares the filters, INFO and FORMAT keys, symbolic alleles and contigs used
  // below. bcftools warns about undeclared ones, and the test demands an empty error stream.
  VCFHeader header;
  header.addEntry("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);
  header.addInfo("DP", "1", "Integer", "\"Depth\"");
  header.addInfo("AF", "A", "Float", "\"Allele frequency\"");
  header.addInfo("DB", "0", "Flag", "\"dbSNP\"");
  header.addInfo("STR", "1", "String", "\"Text\"");
  header.addInfo("END", "1", "Integer", "\"End\"");
  for (const char* f : {"GT", "AD", "DP", "GQ", "PL"}) header.addStandardFormat(f);
  header.addFormat("MIN_DP", "1", "Integer", "\"Minimum depth\"");
  header.addEntry("ALT", "NON_REF", "Description", "\"Any other allele\"", nullptr);
  header.addEntry("ALT", "*:DEL", "Description", "\"Deletion\"", nullptr);
  header.addEntry("contig", "chr1", "length", "100000", nullptr);
  header.addEntry("contig", "chr2", "length", "600000000", nullptr);
  header.addSample("NA1");
  header.addSample("NA2");

  // The vector gets its final size here, so the references a to e taken below stay valid; growing
  // it later could move the records.
  std::vector<VariantContext> records(5);
  VariantContext& a = records[0];
  a.chrom = "chr1";
  a.pos = 9;
  a.ref = Allele("ACG", 3);
  // T with tag 2 takes the last two REF bases and is written as TCG, while A has no tag and is
  // written alone.
  a.alts = {Allele("T", 1, 2), Allele("A", 1)};
  a.id = "rs7";
  a.qual = 51.5;
  a.addFilter("PASS");
  a.addInfoInt("DP", 20);
  a.addInfo("AF", "%.3f", 0.25);
  a.addInfo("AF", "%.3f", 0.5);
  a.setInfoFlag("DB", true);
  a.addInfo("STR", "%s", "hello");
  a.addFormat("NA1", "GT", "0/1");
  a.addFormatInt("NA1", "AD", 10);
  a.addFormatInt("NA1", "AD", 6);
  a.addFormatInt("NA1", "AD", 4);
  a.addFormatInt("NA1", "DP", 20);
  a.addFormatInt("NA1", "GQ", 40);
  // Three alleles (REF and two ALTs) give 3 * 4 / 2 = 6 unordered genotypes, hence six PL values,
  // just as AD above has three.
  for (int pl : {40, 0, 90, 45, 60, 120}) a.addFormatInt("NA1", "PL", pl);
  a.addFormat("NA2", "GT", "1/2");
  a.addFormatInt("NA2", "DP", 7);

  VariantContext& b = records[1];  // missing QUAL, a filter, symbolic ALT
  b.chrom = "chr1";
  b.pos = 49;
  b.ref = Allele("g", 1);
  b.alts = {Allele("C", 1), nonRefAllele};
  b.addFilter("LowQual");
  b.addInfoInt("DP", 3);
  b.addFormat("NA2", "GT", "0/1");
  b.addFormatInt("NA2", "GQ", 5);

  VariantContext& c = records[2];  // a gVCF block: <NON_REF> only, INFO END
  c.chrom = "chr1";
  c.pos = 50;
  // The end field and the INFO key are set separately; the expected text reads its 60 from the
  // INFO END added below.
  c.end = 60;
  c.ref = Allele("T", 1);
  c.alts = {nonRefAllele};
  c.addInfoInt("END", 60);
  c.addFormat("NA1", "GT", "0/0");
  c.addFormatInt("NA1", "MIN_DP", 8);
  c.addFormat("NA2", "GT", "0/0");
  c.addFormatInt("NA2", "MIN_DP", 9);

  VariantContext& d = records[3];  // spanning deletion and <*:DEL>
  d.chrom = "chr1";
  d.pos = 99;
  d.ref = Allele("A", 1);
  d.alts = {spanningDeletionAllele, Allele("<*:DEL>")};
  // Zero is a real quality and must come back as 0, not as the dot of a missing value.
  d.qual = 0;

  VariantContext& e = records[4];  // far along a long contig, no INFO
  e.chrom = "chr2";
  // 536870911 is 2^29 - 1, so the printed POS is 2^29 = 536870912. The contig length of 600000000
  // in the header leaves room for it.
  e.pos = 536870911;
  e.ref = Allele("C", 1);
  e.alts = {Allele("CTT", 3)};
  e.qual = 1234.567;

  const std::string expected =
      "chr1|10|rs7|ACG|TCG,A|51.5|PASS|20|0.25,0.5|1|hello|."
      "|NA1=0/1,10,6,4,20,40,40,0,90,45,60,120,.|NA2=1/2,.,7,.,.,.\n"
      "chr1|50|.|G|C,<NON_REF>|.|LowQual|3|.|.|.|."
      "|NA1=./.,.,.,.,.,.|NA2=0/1,.,.,5,.,.\n"
      "chr1|51|.|T|<NON_REF>|.|.|.|.|.|.|60|NA1=0/0,.,.,.,.,8|NA2=0/0,.,.,.,.,9\n"
      "chr1|100|.|A|*,<*:DEL>|0|.|.|.|.|.|.|NA1=./.,.,.,.,.,.|NA2=./.,.,.,.,.,.\n"
      "chr2|536870912|.|C|CTT|1234.57|.|.|.|.|.|.|NA1=./.,.,.,.,.,.|NA2=./.,.,.,.,.,.\n";
  // The doubled backslash passes the two characters \n on to bcftools, which turns them into a
  // line break itself. The bracketed part is repeated for each sample.
  const std::string format =
      "%CHROM|%POS|%ID|%REF|%ALT|%QUAL|%FILTER|%INFO/DP|%INFO/AF|%INFO/DB|%INFO/STR|%INFO/END"
      "[|%SAMPLE=%GT,%AD,%DP,%GQ,%PL,%MIN_DP]\\n";

  testutil::TempDir dir;
  for (const char* name : {"calls.vcf", "calls.vcf.gz"}) {
    std::string path = dir.file(name);
    {
      // The handle is destroyed at the end of this block, so the file is complete on disk before
      // bcftools opens it.
      std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), "w"));
      ASSERT_TRUE(out);
      header.write(out.get());
      for (const VariantContext& r : records) r.write(out.get(), header.getSamples());
      ASSERT_EQ(out->flush(), 0);
      ASSERT_EQ(out->error(), 0);
    }
    testutil::RunResult view = testutil::run("bcftools view --no-version '" + path + "'");
    EXPECT_EQ(view.status, 0) << name << ": " << view.err;
    // Warnings go to the error stream while the exit status stays 0, so both have to be checked.
    EXPECT_EQ(view.err, "") << name;
    testutil::RunResult query =
        testutil::run("bcftools query -f '" + format + "' '" + path + "'");
    EXPECT_EQ(query.status, 0) << name << ": " << query.err;
    EXPECT_EQ(query.err, "") << name;
    EXPECT_EQ(query.out, expected) << name;
    testutil::RunResult samples = testutil::run("bcftools query -l '" + path + "'");
    EXPECT_EQ(samples.out, "NA1\nNA2\n") << name;
  }
}
