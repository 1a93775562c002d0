/*
 * Checks how VCF input is read: contig lines compared with the reference, the header and first
 * record fetched from a file, and the key-value walk over INFO and sample columns. The field walk
 * parses lines in memory; the other tests write text into a temporary directory and read it back
 * through a VCFCache or checkVcfContigs. Compressed files are indexed by tabix, which must be
 * installed along with bgzip, and plain ones get a hand-built LinearIndex. Expected messages hold
 * "{}" where the file's path belongs.
 */
#include "readdata/vcfinput.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/fastareader.h"
#include "readdata/linearindex.h"
#include "readdata/vcfheader.h"
#include "testutil.h"

namespace {

typedef VCFCache::Record Record;

const std::string kRef = std::string(KORV_TEST_DATA) + "/ref.fa";
const char* const kColumns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// The ASSERT macros return from the function they stand in, so it has to be void; a failure ends
// this helper while the calling test goes on.
void writeText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(fclose(f), 0);
}

// Writes the text bgzip-compressed with its tabix index; returns the ".gz" path.
std::string indexedVcf(const testutil::TempDir& dir, const std::string& name,
                       const std::string& text) {
  const std::string plain = dir.file(name);
  writeText(plain, text);
  // bgzip -c writes to standard output, so the plain file stays beside the compressed one. The &&
  // keeps tabix from indexing the output of a failed bgzip.
  testutil::RunResult r = testutil::run("bgzip -c '" + plain + "' > '" + plain +
                                        ".gz' && tabix -f -p vcf '" + plain + ".gz'");
  EXPECT_EQ(r.status, 0) << r.err;
  return plain + ".gz";
}

// A plain file with a linear index whose one contig, named by the first record line, spans
// every line from that one to the end of the file, whatever the data lines look like; a file
// without records gets an index of none.
std::string plainVcf(const testutil::TempDir& dir, const std::string& name,
                     const std::string& text) {
  const std::string path = dir.file(name);
  writeText(path, text);
  LinearIndex index(IndexOptions{});
  size_t at = 0;
  // Skips header and blank lines, so `at` ends on the first byte of the first record, or at
  // text.size() when there is none. The '\r' covers a blank line that ends in CRLF.
  while (at < text.size() && (text[at] == '#' || text[at] == '\n' || text[at] == '\r')) {
    const size_t end = text.find('\n', at);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  if (at < text.size()) {
    // find gives an absolute offset, so `at` is taken off to get the length of the name. Without a
    // tab, substr cuts the huge length to the rest of the text.
    GenomeIndex::ContigIndex* contig = index.newContigIndex(text.substr(at, text.find('\t', at) - at).c_str());
    contig->start(static_cast<int64_t>(at));
    // One made-up record whose end offset is the file size; together with start(at) it makes the
    // contig's data run over all remaining bytes.
    contig->add(0, 1, static_cast<int64_t>(text.size()));
    contig->finish();
    index.addContigIndex(contig);
  }
  EXPECT_TRUE(index.save(path.c_str()));
  return path;
}

// Each pass searches from the beginning again, so several placeholders are filled, but `path` must
// not contain "{}" itself or the loop would not end.
std::string withPath(std::string text, const std::string& path) {
  for (size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, path);
  return text;
}

// A differing length fails the check even without strict, while an unknown name fails it only with
// strict. The no-match warning comes when no contig agrees and does not by itself turn the result
// false.
TEST(VcfContigCheck, HeaderContigsAgainstTheReference) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::string contigLines;
    std::string data;  // contigs that have records, and so are in the file's own index
    std::vector<Contig> reference;
    bool strict;
    bool result;
    std::string messages;  // "{}" stands for the file's path
  };
  const std::vector<Contig> chr12 = {{"chr1", 0, 1000}, {"chr2", 0, 500}};
  const std::string rec = "\t10\t.\tA\tC\t.\t.\tDP=1\n";
  const std::string noMatch =
      "Warning: Contigs in the vcf file {} do not match any contigs in the reference\n";
  // In "length differs" chr2 still matches, so chr1's 999 against 1000 brings one message; in
  // "only contig differs" nothing matches and the warning follows. In "two assemblies" the records
  // are on 1 and 2, which picks assembly b, and its 7 against 1000 is reported. In the tie each
  // assembly has one contig with records; a sorts before b, so the 7 of contig 1 goes unreported.
  const Case cases[] = {
      {"length absent or equal", "##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2>\n",
       "chr1" + rec, chr12, false, true, ""},
      {"length differs", "##contig=<ID=chr1,length=999>\n##contig=<ID=chr2,length=500>\n",
       "chr1" + rec, chr12, false, false,
       "Contig chr1 has a different size in the vcf file {} than in the reference\n"},
      {"only contig differs", "##contig=<ID=chr1,length=999>\n", "chr1" + rec, chr12, false, false,
       "Contig chr1 has a different size in the vcf file {} than in the reference\n" + noMatch},
      {"other names", "##contig=<ID=1,length=1000>\n##contig=<ID=2,length=500>\n", "1" + rec, chr12,
       false, true, noMatch},
      {"other names, strict", "##contig=<ID=1,length=1000>\n##contig=<ID=2,length=500>\n",
       "1" + rec, chr12, true, false,
       "Contig 1 from the vcf file {} is not present in the reference\n"
       "Contig 2 from the vcf file {} is not present in the reference\n" +
           noMatch},
      {"absent contig, strict", "##contig=<ID=chr1,length=1000>\n##contig=<ID=chrX,length=5>\n",
       "chr1" + rec, chr12, true, false,
       "Contig chrX from the vcf file {} is not present in the reference\n"},
      {"no contig lines", "", "chr1" + rec, chr12, false, true, ""},
      // The assembly whose names the file's records use is compared.
      {"two assemblies",
       "##contig=<ID=chr1,length=1000,assembly=a>\n##contig=<ID=chr2,length=500,assembly=a>\n"
       "##contig=<ID=1,length=7,assembly=b>\n##contig=<ID=2,length=500,assembly=b>\n",
       "1" + rec + "2" + rec,
       {{"chr1", 0, 1000}, {"chr2", 0, 500}, {"1", 0, 1000}, {"2", 0, 500}},
       false,
       false,
       "Contig 1 has a different size in the vcf file {} than in the reference\n"},
      // A tie goes to the first assembly by name.
      {"two assemblies, tie",
       "##contig=<ID=1,length=7,assembly=b>\n##contig=<ID=chr1,length=1000,assembly=a>\n",
       "1" + rec + "chr1" + rec,
       {{"chr1", 0, 1000}, {"1", 0, 1000}},
       false,
       true,
       ""},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        indexedVcf(dir, "c" + std::to_string(++serial) + ".vcf",
                   "##fileformat=VCFv4.2\n" + c.contigLines + kColumns + c.data);
    std::map<std::string, int> byName;
    for (size_t i = 0; i < c.reference.size(); ++i)
      byName[c.reference[i].name] = static_cast<int>(i);
    VCFCache cache(path.c_str());
    // Capturing begins after the cache is open, so the text compared is what checkContigs prints.
    // GetCapturedStderr ends it, which must happen before the next round begins.
    testing::internal::CaptureStderr();
    const bool result = cache.checkContigs(c.reference, byName, c.strict);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), withPath(c.messages, path));
    EXPECT_EQ(result, c.result);
  }
}

TEST(VcfContigCheck, AgainstTheReferenceFile) {
  testutil::TempDir dir;
  // Without a reference the file is not even opened.
  EXPECT_TRUE(checkVcfContigs(nullptr, dir.file("missing.vcf.gz").c_str(), true));

  FastaReader ref(kRef);
  const std::string good = indexedVcf(dir, "good.vcf",
                                      std::string("##fileformat=VCFv4.2\n##contig=<ID=chr1,length="
                                                  "60000>\n##contig=<ID=chrM,length=16569>\n") +
                                          kColumns + "chr1\t5\t.\tA\tC\t.\t.\t.\n");
  EXPECT_TRUE(checkVcfContigs(&ref, good.c_str(), false));
  const std::string bad =
      indexedVcf(dir, "bad.vcf",
                 std::string("##fileformat=VCFv4.2\n##contig=<ID=chrM,length=16571>\n") + kColumns +
                     "chrM\t5\t.\tA\tC\t.\t.\t.\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(checkVcfContigs(&ref, bad.c_str(), false));
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      withPath("Contig chrM has a different size in the vcf file {} than in the reference\n"
               "Warning: Contigs in the vcf file {} do not match any contigs in the reference\n",
               bad));

  // Stays empty if nothing is thrown, so the comparison below also fails when the error is
  // missing.
  std::string message;
  try {
    checkVcfContigs(&ref, dir.file("missing.vcf.gz").c_str(), false);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Failed to open vcf file " + dir.file("missing.vcf.gz"));
}

// The region reader reads straight on from where its last load stopped, so reading the header
// or the first record in between must leave the file where it was.
TEST(VcfInputHeader, ReadingTheHeaderKeepsTheRegionReaderInPlace) {
  testutil::TempDir dir;
  std::string text =
      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=60000>\n##source=test\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
  // Positions 1, 8, 15 and so on up to 59998 give 8572 records, more than 200 for each window of
  // 1500 bases.
  for (int p = 1; p < 60000; p += 7) {
    text += "chr1\t" + std::to_string(p) + "\trs" + std::to_string(p) +
            "\tA\tG\t.\tPASS\tDP=" + std::to_string(p % 97) +
            ";XS=padding-to-fill-the-blocks\tGT\t0/1\t1/1\n";
  }
  const std::string path = indexedVcf(dir, "walk.vcf", text);

  // Both caches go through the same windows; `plain` is the control, and `disturbed` alone has its
  // header and first record read between advance and getRecords.
  VCFCache plain(path.c_str()), disturbed(path.c_str());
  std::vector<const Record*> a, b;
  std::vector<char> buffer;
  for (uint32_t s = 0; s < 60000; s += 1500) {
    for (VCFCache* c : {&plain, &disturbed}) {
      c->setContig("chr1");
      c->advance(s, s + 1500);
    }
    VCFHeader header;
    disturbed.readHeader(header);
    ASSERT_EQ(header.getSamples(), (std::vector<std::string>{"S1", "S2"}));
    ASSERT_EQ(header.getContigs().begin()->second.size(), 1u);
    const Record* first = disturbed.readFirstRecord(header, buffer);
    ASSERT_TRUE(first);
    // start is zero-based, so POS 1 gives 0. The record is rs1 in each window, however far the
    // cache has advanced.
    EXPECT_EQ(first->start, 0u);
    EXPECT_STREQ(first->line + first->offsets[Record::kId], "rs1");
    std::map<std::string, int> byName = {{"chr1", 0}};
    EXPECT_TRUE(disturbed.checkContigs({{"chr1", 0, 60000}}, byName, false));

    a.clear();
    b.clear();
    plain.getRecords(s, s + 1500, a);
    disturbed.getRecords(s, s + 1500, b);
    ASSERT_EQ(a.size(), b.size()) << s;
    // Without this, two caches that both returned nothing would pass.
    ASSERT_FALSE(a.empty());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i]->start, b[i]->start);
  }
}

// A malformed line brings an exception that names the place as far as it was read: chr2 alone with
// one tab, chr2:7e7 with a bad POS. Comment and blank lines ahead of the record are passed over,
// and a CRLF leaves no trace in INFO.
TEST(VcfInputHeader, FirstRecord) {
  testutil::TempDir dir;
  const std::string header = std::string("##fileformat=VCFv4.2\n##source=x\n") + kColumns;
  const std::string longInfo(40000, 'i');
  struct Case {
    const char* name;
    std::string data;
    const char* id;     // ID of the first record; null when there is none
    std::string info;   // its INFO
    std::string error;  // "{}" stands for the path
  } cases[] = {
      {"records", "chr2\t77\tfirst\tAC\tA\t.\t.\tDP=1\nchr2\t80\tsecond\tA\tC\t.\t.\t.\n", "first",
       "DP=1", ""},
      {"comment before", "#late comment\nchr2\t77\tfirst\tAC\tA\t.\t.\tDP=1\n", "first", "DP=1",
       ""},
      {"header only", "", nullptr, "", ""},
      {"longer than the first buffer", "chr2\t77\tlong\tAC\tA\t.\t.\t" + longInfo + "\n", "long",
       longInfo, ""},
      {"no newline", "chr2\t77\tfirst\tAC\tA\t.\t.\tDP=1", "first", "DP=1", ""},
      {"blank lines and CRLF", "\n\r\nchr2\t77\tfirst\tAC\tA\t.\t.\tDP=1\r\n", "first", "DP=1", ""},
      {"one tab", "chr2\t77 first AC A . . DP=1\n", nullptr, "", "Corrupted vcf file {}: chr2: too few columns"},
      {"bad POS", "chr2\t7e7\tfirst\tAC\tA\t.\t.\tDP=1\n", nullptr, "",
       "Corrupted vcf file {}: chr2:7e7: POS is not a position"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        plainVcf(dir, "f" + std::to_string(++serial) + ".vcf", header + c.data);
    VCFCache cache(path.c_str());
    VCFHeader out;
    std::vector<char> buffer;
    std::string error;
    const Record* r = nullptr;
    try {
      r = cache.readFirstRecord(out, buffer);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, withPath(c.error, path));
    // Holds in the failing cases too, as the header is filled in before the record is parsed. The
    // entry has lost its "##", and the fileformat line is not kept among the lines.
    EXPECT_EQ(out.lines, (std::vector<std::string>{"source=x"}));
    if (!c.id) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    // The record is laid at the front of the caller's buffer, so it is valid only until the buffer
    // is refilled or goes away.
    EXPECT_EQ(static_cast<const void*>(r), static_cast<const void*>(buffer.data()));
    // As a C string the line stops at the contig name, because parsing has ended the column there;
    // the offsets lead to the other columns.
    EXPECT_STREQ(r->line, "chr2");
    EXPECT_EQ(r->start, 76u);
    EXPECT_STREQ(r->line + r->offsets[Record::kId], c.id);
    EXPECT_EQ(std::string(r->line + r->offsets[Record::kInfo]), c.info);
    // The header is read again from the start: the position was given back.
    const Record* again = cache.readFirstRecord(out, buffer);
    ASSERT_TRUE(again);
    EXPECT_STREQ(again->line + again->offsets[Record::kId], c.id);
  }
}

// Sample -1 walks INFO; 0 and up pair the FORMAT keys with that sample's values. A flag such as DB
// gets an empty value, and K=a=b splits at its first '='. Values missing at the end come out
// empty, as DP for 0/1:3,4, and values beyond the keys are dropped, as in 0/1:7:8 under GT. An
// absent sample or a line without FORMAT ends the walk at once.
TEST(VcfFieldWalk, InfoPairsAndSampleValues) {
  struct Case {
    std::string line;
    int sample;
    std::vector<std::string> pairs;  // "key=value"
  } cases[] = {
      {"chr1\t5\t.\tA\tC\t.\t.\tDP=10;DB;AF=0.5", -1, {"DP=10", "DB=", "AF=0.5"}},
      {"chr1\t5\t.\tA\tC\t.\t.\t.", -1, {".="}},
      {"chr1\t5\t.\tA\tC\t.\t.\t", -1, {}},
      {"chr1\t5\t.\tA\tC\t.\t.\tK=a=b;END=9\tGT\t0/1", -1, {"K=a=b", "END=9"}},
      {"chr1\t5\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/0:1,2:3\t0/1:3,4", 1, {"GT=0/1", "AD=3,4", "DP="}},
      {"chr1\t5\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/0:1,2:3\t0/1:3,4", 0, {"GT=0/0", "AD=1,2", "DP=3"}},
      {"chr1\t5\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/0:1,2:3\t0/1:3,4", 5, {}},
      {"chr1\t5\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/0:1,2:3\t0/1:3,4", 2, {}},
      {"chr1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1:7:8", 0, {"GT=0/1"}},
      {"chr1\t5\t.\tA\tC\t.\t.\t.\tGT:DP\t\t1/1:4", 0, {"GT=", "DP="}},
      {"chr1\t5\t.\tA\tC\t.\t.\tDP=1", 0, {}},
  };
  for (const Case& c : cases) {
    // parse takes a mutable pointer, so it gets a terminated copy of the line, which must outlive
    // the record and the walk.
    std::vector<char> text(c.line.begin(), c.line.end());
    text.push_back('\0');
    Record r;
    ASSERT_EQ(r.parse(text.data()), 0);
    VCFFieldIterator it;
    std::vector<std::string> pairs;
    for (it.init(&r, c.sample); it.index >= 0; it.next()) {
      // The index counts pairs from 1 and turns to -1 at the end, so the first pass expects 0 + 1.
      ASSERT_EQ(it.index, static_cast<int>(pairs.size()) + 1);
      pairs.push_back(std::string(it.key, it.keyLength) + "=" +
                      std::string(it.value, it.valueLength));
      // Stops a walk that fails to end; the longest case has three pairs.
      ASSERT_LE(pairs.size(), 10u);
    }
    EXPECT_EQ(pairs, c.pairs) << c.line << " sample " << c.sample;
    it.next();  // stays ended
    EXPECT_EQ(it.index, -1);
  }
}

}  // namespace
