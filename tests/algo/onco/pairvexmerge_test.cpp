/*
 * Tests the merge of a small-variant VCF and a structural-variant VCF into one sorted, indexed
 * VCF, working on real files in a scratch directory. Small text helpers build headers and records,
 * and MergeRun writes them to the intermediate paths, runs the merge and reads the result back
 * through bcftools, so that tool must be on the path. The tests cover which records survive
 * masking and filtering, the headers and index of the output, the clean-up of intermediates, and
 * the errors raised for malformed input. On failure they expect an exception, no output file and
 * the intermediates still in place.
 */
#include "algo/onco/Onco2Algo/pairvexmerge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/svvcf.h"
#include "readdata/vcfheader.h"
#include "testutil.h"

namespace {

// Names and lengths match the contig lines of kSmallHeader. The failure cases depend on them: POS
// 50001 on chr2 is one past its end, and chr7 and chrZ are absent.
std::vector<Contig> kContigs = {{"chr1", 0, 100000}, {"chr2", 0, 50000}};

const char kSmallHeader[] =
    "##fileformat=VCFv4.2\n"
    "##FILTER=<ID=REJECT,Description=\"Rejected\">\n"
    "##INFO=<ID=TLOD,Number=1,Type=Float,Description=\"Tumor LOD\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##contig=<ID=chr1,length=100000>\n"
    "##contig=<ID=chr2,length=50000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n";

// A structural-variant VCF holding only the caller's header, as a run without calls leaves it.
void writeSVHeader(const std::string& path, const char* tumor, const char* normal) {
  SVVcfWriter writer(path);
  writer.writeHeader(tumor, normal, kContigs);
  // The file has to be complete here, because MergeRun::write reopens it and appends records after
  // the header.
  writer.close();
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void writeText(const std::string& path, const std::string& text) {
  // Binary mode passes bytes through unchanged, which the NUL and carriage return cases need.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A small-variant record: chr, POS, ALT (REF A), FILTER, INFO.
std::string small(const char* chr, int pos, const char* alt, const char* filter = "PASS",
                  const std::string& info = "TLOD=9.00") {
  return std::string(chr) + "\t" + std::to_string(pos) + "\t.\tA\t" + alt + "\t50\t" + filter + "\t" + info +
         "\tGT\t0/1\t0/0\n";
}

// A structural-variant record at POS with its INFO and FILTER.
std::string sv(const char* chr, int pos, const std::string& info, const char* filter = "PASS",
               const char* alt = "<DEL>") {
  return std::string(chr) + "\t" + std::to_string(pos) + "\t.\tN\t" + alt + "\t100\t" + filter + "\t" + info +
         "\tGT\t./.\t./.\n";
}

// The intermediate files of one run in a scratch directory, merged into out.vcf.gz (or the
// name given).
struct MergeRun {
  // Must stay declared before `files`: members are initialized in declaration order, and the
  // constructor calls dir.file() to build `files`.
  testutil::TempDir dir;
  PairvexFiles files;
  VCFHeader commandLine;

  explicit MergeRun(const char* output = "out.vcf.gz") : files(dir.file(output)) {
    // This entry stands for the command line of the run; the header test looks for it in the
    // merged output.
    commandLine.addEntry("KorvalinCommandLine.Pairvex", "Pairvex", "CommandLine", "\"driver --algo Pairvex\"", nullptr);
  }

  // Writes the small-variant VCF and, with the structural-variant caller's writer, a
  // header-only structural-variant VCF to which `svLines` are appended.
  void write(const std::vector<std::string>& smallLines, const std::vector<std::string>& svLines) {
    std::string text = kSmallHeader;
    for (const auto& l : smallLines) text += l;
    writeText(files.smallVcf, text);
    // The header goes first, since the stream below opens the same file in append mode. That
    // stream is flushed and closed when the function returns, before a merge reads the file.
    writeSVHeader(files.svVcf, "T", "N");
    std::ofstream out(files.svVcf, std::ios::app);
    for (const auto& l : svLines) out << l;
  }

  // Builds the merger from `files` as they are at the call, so a test may change a path or rewrite
  // a file after write(). `keep` defaults to true, leaving the intermediates in place.
  void merge(int64_t ext, bool keep = true) { PairvexMerge(files, ext, keep).mergeVcfs(commandLine, kContigs); }

  // CHROM:POS:ALT of every data line of the output, read by bcftools.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    std::istringstream lines(testutil::check("bcftools view -H '" + files.output + "'"));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream cols(line);
      std::string chr, pos, id, ref, alt;
      // ID and REF are read only to reach ALT, which tells apart a call and a small record at the
      // same position.
      cols >> chr >> pos >> id >> ref >> alt;
      out.push_back(chr + ":" + pos + ":" + alt);
    }
    return out;
  }
};

typedef std::vector<std::string> Keys;

// Masks are 0-based and half-open, POS is 1-based. For a call at 5001 with extension 1000, the
// mask starts at 5000 - 1000 = 4000 and ends at 5001 + 1000 = 6001, so POS 4000 (offset 3999) and
// 6002 (offset 6001) stay while 4001 and 6000 go. CIPOS=-50,50 and CIEND=-30,80 move the bounds to
// 3950 and 6081. With extension 0, records inside the deletion 5001 to 9000 are still expected. A
// call dropped by its filter masks nothing: chr1:20000 stays beside the q30 call at 20001, whereas
// FILTER "." counts as passed.
TEST(PairvexMerge, MasksInterleavesAndFilters) {
  struct Case {
    const char* name;
    int64_t ext;
    std::vector<std::string> small, sv;
    Keys expected;
  } cases[] = {
      {"a precise call masks [4000, 6001) with extension 1000",
       1000,
       {small("chr1", 4000, "C"), small("chr1", 4001, "G"), small("chr1", 6000, "T"), small("chr1", 6002, "C")},
       {sv("chr1", 5001, "END=5001;SVTYPE=DEL")},
       {"chr1:4000:C", "chr1:5001:<DEL>", "chr1:6002:C"}},
      {"an imprecise call widens its mask by CIPOS and CIEND",
       1000,
       {small("chr1", 3950, "C"), small("chr1", 3951, "G"), small("chr1", 6081, "T"), small("chr1", 6082, "C")},
       {sv("chr1", 5001, "CIPOS=-50,50;IMPRECISE;SVTYPE=DEL;CIEND=-30,80;END=5001")},
       {"chr1:3950:C", "chr1:5001:<DEL>", "chr1:6082:C"}},
      {"extension 0 masks nothing and a call goes before a small record at its start",
       0,
       {small("chr1", 5001, "C"), small("chr1", 5002, "G")},
       {sv("chr1", 5001, "END=9000;SVTYPE=DEL")},
       {"chr1:5001:<DEL>", "chr1:5001:C", "chr1:5002:G"}},
      {"extension -1 gives empty masks",
       -1,
       {small("chr1", 5001, "C"), small("chr1", 5002, "G")},
       {sv("chr1", 5001, "END=9000;SVTYPE=DEL")},
       {"chr1:5001:<DEL>", "chr1:5001:C", "chr1:5002:G"}},
      {"a rejected small record stays, a call that did not pass goes",
       1000,
       {small("chr1", 100, "C", "REJECT"), small("chr1", 20000, "G", "germline_risk")},
       {sv("chr1", 20001, "SVTYPE=BND;SOMATIC", "q30", "A[chr2:50["),
        sv("chr2", 300, "SVTYPE=BND;SOMATIC", ".", "]chr1:8]A")},
       {"chr1:100:C", "chr1:20000:G", "chr2:300:]chr1:8]A"}},
      {"calls are sorted into genome order and the next call masks ahead",
       10,
       {small("chr1", 50, "C"), small("chr1", 995, "G"), small("chr2", 10, "T"), small("chr2", 40000, "C")},
       {sv("chr2", 30000, "END=30100;SVTYPE=DUP", "PASS", "<DUP>"),
        sv("chr1", 1001, "END=2000;SVTYPE=INV", "PASS", "<INV>")},
       {"chr1:50:C", "chr1:1001:<INV>", "chr2:10:T", "chr2:30000:<DUP>", "chr2:40000:C"}},
      {"a header-only structural-variant file adds nothing",
       1000,
       {small("chr1", 7, "C"), small("chr2", 9, "G")},
       {},
       {"chr1:7:C", "chr2:9:G"}},
      {"no small variants", 1000, {}, {sv("chr2", 77, "END=500;SVTYPE=DEL")}, {"chr2:77:<DEL>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scratch directory for each case keeps files of one case from reaching the next.
    MergeRun run;
    run.write(c.small, c.sv);
    run.merge(c.ext);
    EXPECT_EQ(run.keys(), c.expected);
  }
}

TEST(PairvexMerge, OutputIsIndexedAndCarriesBothHeaders) {
  MergeRun run;
  std::vector<std::string> lines;
  // Steps of 700 put records at 40000, 40700, 89000 and 89700, so the regions queried below have
  // something to find.
  for (int pos = 100; pos <= 90000; pos += 700) lines.push_back(small("chr1", pos, "C"));
  lines.push_back(small("chr2", 12, "G"));
  run.write(lines, {sv("chr1", 40001, "END=40500;SVTYPE=DEL"), sv("chr2", 5, "END=600;SVTYPE=DEL")});
  // Extension 0 keeps the small records next to the deletion at 40001, which a wider mask would
  // remove.
  run.merge(0);

  ASSERT_TRUE(exists(run.files.output + ".tbi"));
  const std::string header = testutil::check("bcftools view -h '" + run.files.output + "'");
  EXPECT_NE(header.find("##KorvalinCommandLine.Pairvex=<ID=Pairvex"), std::string::npos);
  // SVTYPE is not declared in kSmallHeader, so finding it shows that the structural-variant header
  // was merged in.
  EXPECT_NE(header.find("##INFO=<ID=SVTYPE"), std::string::npos);
  EXPECT_NE(header.find("##INFO=<ID=TLOD"), std::string::npos);
  EXPECT_NE(header.find("FORMAT\tT\tN\n"), std::string::npos);
  // A region read through the index answers as a scan of the whole file does.
  for (const char* region : {"chr1:40000-41000", "chr1:1-150", "chr2:1-20", "chr1:89000-90000"}) {
    // -r seeks through the index while -t reads the file from the start. By default -r also
    // matches records that merely overlap a region and -t goes by POS, so the regions are chosen
    // to contain the start of each deletion they touch.
    const std::string viaIndex =
        testutil::check("bcftools view -H -r " + std::string(region) + " '" + run.files.output + "'");
    const std::string viaScan =
        testutil::check("bcftools view -H -t " + std::string(region) + " '" + run.files.output + "'");
    EXPECT_EQ(viaIndex, viaScan) << region;
    // Two empty answers would agree as well, so equality alone would not show that the index
    // works.
    EXPECT_FALSE(viaIndex.empty()) << region;
  }
}

TEST(PairvexMerge, LongLinesPassWholeAndPlainOutputGetsALinearIndex) {
  MergeRun run("out.vcf");
  // An INFO column of over 100000 characters, to show that a record of this length is neither cut
  // nor split.
  const std::string longInfo = "TLOD=9.00;NOTE=" + std::string(100000, 'x');
  const std::string longLine = small("chr1", 300, "C", "PASS", longInfo);
  run.write({small("chr1", 200, "G"), longLine, small("chr1", 400, "T")}, {});
  run.merge(1000);
  const std::string text = testutil::readFile(run.files.output);
  // Searching for the three records as one string checks their bytes, their order and that nothing
  // stands between them.
  EXPECT_NE(text.find(small("chr1", 200, "G") + longLine + small("chr1", 400, "T")), std::string::npos);
  EXPECT_TRUE(exists(run.files.output + ".idx"));
  EXPECT_EQ(testutil::check("bcftools view -H '" + run.files.output + "' | wc -l"), "3\n");
}

TEST(PairvexMerge, IntermediatesAreRemovedUnlessKept) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "removed");
    MergeRun run;
    run.write({small("chr1", 10, "C")}, {});
    const std::string& prefix = run.files.evidencePrefix;
    // Some evidence files exist, others never did.
    for (const std::string& p :
         {prefix + ".data", prefix + ".data.idx", prefix + ".bam", prefix + ".bam.bai", run.files.smallVcf + ".idx"}) {
      // The content is a dummy; only the presence of these files matters to the clean-up.
      writeText(p, "x");
    }
    run.merge(1000, keep);
    EXPECT_TRUE(exists(run.files.output));
    EXPECT_TRUE(exists(run.files.output + ".tbi"));
    const std::string left = testutil::check("ls '" + run.dir.path() + "'");
    if (keep) {
      EXPECT_TRUE(exists(run.files.smallVcf) && exists(run.files.svVcf) && exists(prefix + ".bam.bai"));
    } else {
      // Comparing the whole directory listing also catches leftovers that the test does not know
      // by name.
      EXPECT_EQ(left, "out.vcf.gz\nout.vcf.gz.tbi\n");
    }
  }
}

// Each case gives a fragment of the expected message. Malformed records are written as raw
// strings, so they carry their own newline, except the one meant to end mid-line. Offset 14 in a
// record such as chr1, 10, C is the start of QUAL, so the inserted NUL or carriage return leaves
// the column count at 11 and has to be detected by itself.
TEST(PairvexMerge, FailuresNameTheCauseAndLeaveNoOutput) {
  struct Case {
    const char* name;
    bool writeInputs;
    std::vector<std::string> small, sv;
    const char* message;
  } cases[] = {
      {"missing intermediates", false, {}, {}, "Failed to open file "},
      {"a call on a contig outside the reference",
       true,
       {small("chr1", 10, "C")},
       {sv("chrZ", 5, "SVTYPE=DEL")},
       ": contig chrZ is not in the reference"},
      {"a small record on a contig outside the reference",
       true,
       {small("chr1", 10, "C"), small("chr7", 10, "C")},
       {},
       "_hap.vcf:9: contig chr7 is not in the reference"},
      {"a line that is no record", true, {"garbage\n"}, {}, "_hap.vcf:8: 1 columns, expected 11"},
      {"a four-column line", true, {small("chr1", 10, "C"), "chr1\t20\t.\tA\n"}, {}, "_hap.vcf:9: 4 columns, expected 11"},
      {"a sample column missing", true, {"chr1\t20\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n"}, {},
       "_hap.vcf:8: 10 columns, expected 11"},
      {"a NUL byte", true, {std::string(small("chr1", 10, "C")).insert(14, 1, '\0')}, {}, "_hap.vcf:8: NUL byte in the line"},
      {"a carriage return", true, {small("chr1", 10, "C"), std::string(small("chr1", 20, "C")).insert(14, 1, '\r')}, {},
       "_hap.vcf:9: carriage return in the line"},
      {"a last line cut short", true, {small("chr1", 10, "C"), "chr1\t20\t.\tA\tC\t50\tPA"}, {},
       "_hap.vcf:9: the file ends inside a line"},
      {"a non-numeric POS", true, {"chr1\tabc\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\t0/0\n"}, {}, "_hap.vcf:8: invalid POS 'abc'"},
      {"POS 0", true, {"chr1\t0\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\t0/0\n"}, {}, "_hap.vcf:8: invalid POS '0'"},
      {"POS past the contig", true, {"chr2\t50001\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\t0/0\n"}, {},
       "_hap.vcf:8: invalid POS '50001'"},
      {"an empty REF", true, {"chr1\t20\t.\t\tC\t50\tPASS\t.\tGT\t0/1\t0/0\n"}, {}, "_hap.vcf:8: empty REF"},
      {"small records out of order",
       true,
       {small("chr1", 900, "C"), small("chr1", 10, "C")},
       {},
       "Pairvex: record chr1:10 of file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeRun run;
    if (c.writeInputs) run.write(c.small, c.sv);
    try {
      // Asks for removal of the intermediates, so that finding them afterwards shows that a failed
      // merge does not delete them.
      run.merge(1000, false);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // rfind with position 0 tests for a prefix. The case without input files expects no
      // "Pairvex: " prefix, and the empty string used for it matches any message.
      EXPECT_EQ(std::string(e.what()).rfind(c.name == std::string("missing intermediates") ? "" : "Pairvex: ", 0), 0u)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(exists(run.files.output));
    EXPECT_FALSE(exists(run.files.output + ".tbi"));
    // The intermediates stay for a later merge-only run.
    EXPECT_EQ(exists(run.files.smallVcf), c.writeInputs);
  }
}

TEST(PairvexMerge, ASmallVariantHeaderWithoutItsColumnLineIsRefused) {
  const std::string header = kSmallHeader;
  // The first text goes straight from the meta lines to a record; the second stops 20 characters
  // into the column line, after "AL", before any sample name.
  for (const std::string& text : {header.substr(0, header.find("#CHROM")) + small("chr1", 10, "C"),
                                  header.substr(0, header.find("#CHROM") + 20)}) {
    MergeRun run;
    run.write({}, {});
    // Replaces only the small-variant file; the structural-variant file from write() keeps its
    // valid header with samples T and N.
    writeText(run.files.smallVcf, text);
    try {
      run.merge(1000);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("_hap.vcf has 0 sample columns, but "), std::string::npos) << e.what();
    }
    EXPECT_FALSE(exists(run.files.output));
  }
}

TEST(PairvexMerge, MismatchedSampleColumnsAreRefused) {
  MergeRun run;
  run.write({small("chr1", 10, "C")}, {});
  // The same two names in swapped order: comparing the number of samples, or the names as a set,
  // would not notice that tumor and normal are exchanged.
  writeSVHeader(run.files.svVcf, "N", "T");
  EXPECT_THROW(run.merge(1000), std::runtime_error);
  EXPECT_FALSE(exists(run.files.output));
}

TEST(PairvexMerge, AnOutputThatCannotBeCreatedKeepsTheIntermediates) {
  MergeRun run;
  run.write({small("chr1", 10, "C")}, {});
  // Only the output path moves, into a directory that was not created; the intermediates keep the
  // paths they were written to.
  run.files.output = run.dir.file("missing/out.vcf.gz");
  try {
    // Removal is requested here too, so the check at the end shows that it does not happen when
    // the output cannot be opened.
    run.merge(1000, false);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Pairvex: failed to open output file ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(exists(run.files.smallVcf) && exists(run.files.svVcf));
}

}  // namespace
