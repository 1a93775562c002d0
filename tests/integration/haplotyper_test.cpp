// Haplotyper through the real driver: option errors and their exact messages, the usage and
// the gVCF header, and reference-confidence blocks that tile every traversed base exactly once
// whatever the intervals, shards, threads and assembly queue (judged with bcftools).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
// Used by the tests that run a TestCaller in the same command as the Haplotyper; every other run
// goes through kDriver.
const std::string kTestDriver = KORV_TESTALGO_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kBam = kData + "/sample.bam";

// Trailing newlines are dropped first, so the search for the last newline finds the one before the
// final non-blank text: "a\nb\n\n" gives "b". Text of a single line has no newline left and is
// returned whole, and empty text stays empty.
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Driver options go before --algo, Haplotyper options after it, and the output word comes last.
// Nothing is quoted here, so a caller must quote any argument the shell would otherwise interpret,
// as the '!FS' case does.
std::string haplotyper(const std::string& args, const std::string& out, const std::string& driverArgs = "") {
  return kDriver + " -r " + kRef + " -i " + kBam + " " + driverArgs + " --algo Haplotyper " + args + " " + out;
}

// A small indexed VCF on chr1 with the given contig length in its header.
void writeVcf(const testutil::TempDir& dir, const std::string& name, int chr1Length, bool index) {
  std::ostringstream v;
  v << "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" << chr1Length << ">\n"
    << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t1000\t.\tA\tG\t.\tPASS\t.\n";
  // The string already holds real tabs and newlines, which the single quotes carry through the
  // shell unchanged. printf takes it as its format, so the header and record text must stay free
  // of percent signs and single quotes.
  testutil::check("printf '" + v.str() + "' | bgzip -c > " + dir.file(name));
  if (index) testutil::check("tabix -p vcf " + dir.file(name));
}

// Every record's span [POS, END or POS + len(REF)) per contig, in file order.
std::map<std::string, std::vector<std::pair<long, long>>> recordSpans(const std::string& vcf) {
  std::map<std::string, std::vector<std::pair<long, long>>> spans;
  std::istringstream in(testutil::check("bcftools view -H " + vcf));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
    // POS is 1-based, so subtracting one gives the 0-based start, and without END the record
    // covers the bases of REF: POS 101 with REF "AC" is [100, 102).
    long s = std::stol(f[1]) - 1, e = s + static_cast<long>(f[3].size());
    size_t end = f[7].find("END=");
    // END is 1-based and inclusive, which is the same number as a 0-based exclusive end, so it
    // needs no adjustment: POS 101 with END=200 is [100, 200). stol stops at the semicolon before
    // the next INFO field.
    if (end != std::string::npos) e = std::stol(f[7].substr(end + 4));
    spans[f[0]].push_back({s, e});
  }
  return spans;
}

// The records must tile `want` (merged, sorted intervals per contig): no gap, no overlap.
void expectTiles(const std::string& vcf, const std::map<std::string, std::vector<std::pair<long, long>>>& want) {
  // Not const, because the lookup by contig below inserts an empty list for a wanted contig
  // without records. That contig then fails the comparison with its intervals, and the last loop
  // isn't disturbed since the inserted key is a wanted one.
  auto spans = recordSpans(vcf);
  for (const auto& kv : want) {
    std::vector<std::pair<long, long>> joined;
    for (const auto& s : spans[kv.first]) {
      // Each record must start at or after the end of the one before, so this also catches records
      // out of order. A failed ASSERT returns from this helper only; the calling test goes on.
      ASSERT_TRUE(joined.empty() || s.first >= joined.back().second) << kv.first << ":" << s.first << " overlaps";
      // Records that touch are fused, so the block boundaries themselves don't matter: [0, 10) and
      // [10, 25) become [0, 25). A gap leaves two intervals where one is wanted, and the equality
      // check below fails.
      if (!joined.empty() && s.first == joined.back().second) {
        joined.back().second = s.second;
      } else {
        joined.push_back(s);
      }
    }
    EXPECT_EQ(joined, kv.second) << kv.first;
  }
  for (const auto& kv : spans) EXPECT_TRUE(want.count(kv.first)) << "records outside the intervals on " << kv.first;
}

// Full contig lengths as 0-based half-open intervals, the form recordSpans produces. They must
// match the contigs of the test reference.
const std::map<std::string, std::vector<std::pair<long, long>>> kWholeGenome = {
    {"chr1", {{0, 60000}}}, {"chr2", {{0, 40000}}}, {"chrM", {{0, 16569}}}};

}  // namespace

TEST(HaplotyperCli, BadOptionsAndInputsFailWithTheirMessages) {
  testutil::TempDir dir;
  // Three inputs that differ in one respect each: one acceptable, one without an index, and one
  // whose chr1 is 50000 long where the reference has 60000. The failing cases below can thus be
  // put down to a single cause.
  writeVcf(dir, "given.vcf.gz", 60000, true);
  writeVcf(dir, "noindex.vcf.gz", 60000, false);
  writeVcf(dir, "other.vcf.gz", 50000, true);
  const std::string out = dir.file("out.vcf.gz");
  struct Case {
    std::string args;
    // The exact last line of stderr, including how the value is echoed: the leading plus of
    // "+20,x" is missing from its message. Where two things are wrong the expected text fixes
    // which is reported, so an absent --given file in gvcf mode yields the mode error. For the
    // ploidy limit, three alleles give (p+1)(p+2)/2 genotypes: 998991 at 1412 and 1000405 at 1413.
    std::string message;
  } const cases[] = {
      {"--kmer_sizes 20x", "Haplotyper: kmer size list 20x"},
      {"--kmer_sizes +20,x", "Haplotyper: kmer size list 20,x"},
      {"--kmer_sizes 0x10", "Haplotyper: kmer size list 0x10"},
      {"--min_base_qual 256", "Haplotyper: invalid min_base_qual 256 (must be an integer from 0 to 255)"},
      {"--min_base_qual -1", "Haplotyper: invalid min_base_qual -1 (must be an integer from 0 to 255)"},
      {"--min_map_qual 300", "Haplotyper: invalid min_map_qual 300 (must be an integer from 0 to 255)"},
      {"--fg_min_base_qual -5", "Haplotyper: invalid fg_min_base_qual -5 (must be an integer from 0 to 255)"},
      {"--max_alt_alleles -2", "Haplotyper: invalid max_alt_alleles -2 (must be an integer of at least 0)"},
      {"--ploidy 0", "Haplotyper: invalid ploidy 0 (must be an integer from 1 to 1412)"},
      // Beyond it a site of two alternative alleles holds over a million genotype likelihoods.
      {"--ploidy 1413", "Haplotyper: invalid ploidy 1413 (must be an integer from 1 to 1412)"},
      {"--ploidy 100000", "Haplotyper: invalid ploidy 100000 (must be an integer from 1 to 1412)"},
      {"--emit_mode vcf", "Haplotyper: invalid emit_mode vcf (must be one of variant, confident, all, gvcf)"},
      {"--gq_bands 20-10", "Haplotyper: invalid GQ bands 20-10 (must be ascending bounds a, ranges a-b (a to b-1) or "
                           "a-b/step (every step-th from a), comma-separated, each from 1 to 100: GQ is at most 99)"},
      {"--pcr_indel_model mild", "Haplotyper: invalid pcr_indel_model mild (must be one of none, hostile, aggressive, conservative)"},
      {"--emit_mode gvcf --ploidy 1 --phasing 1", "Haplotyper: phasing is only support for diploid samples"},
      {"--phmm_param a=1,b", "Haplotyper: invalid phmm_param format a=1,b"},
      {"--phmm_param a=1x", "Haplotyper: invalid phmm_param format a=1x"},
      {"--phmm_param a=", "Haplotyper: invalid phmm_param format a="},
      {"--no_such_option 1", "Haplotyper: unknown option --no_such_option"},
      {"--emit_mode gvcf --given " + dir.file("absent.vcf.gz"), "Haplotyper: cannot specify a given vcf in gvcf emit mode"},
      {"--given " + dir.file("absent.vcf.gz"), "Haplotyper: Failed to open vcf file " + dir.file("absent.vcf.gz")},
      {"--given " + dir.file("noindex.vcf.gz"), "Haplotyper: Failed to load index for " + dir.file("noindex.vcf.gz")},
      {"--given " + dir.file("other.vcf.gz"),
       "Haplotyper: contigs in vcf " + dir.file("other.vcf.gz") + " are not compatible with the reference"},
      {"-d " + dir.file("absent.vcf.gz"), "Haplotyper: Failed to open vcf file " + dir.file("absent.vcf.gz")},
      {"--dbsnp " + dir.file("other.vcf.gz"),
       "Haplotyper: contigs in vcf " + dir.file("other.vcf.gz") + " are not compatible with the reference"},
  };
  for (const Case& c : cases) {
    auto r = testutil::run(haplotyper(c.args, out));
    EXPECT_EQ(r.status, 1) << c.args;
    // Only the last line is compared, so the driver may print other lines to stderr before the
    // error.
    EXPECT_EQ(lastLine(r.err), c.message) << c.args;
  }
  // These are whole commands because most of them leave out a part that haplotyper() puts in: the
  // output, the BAM or the reference. The doubled output can still use the helper, since its
  // output argument is pasted in as it stands.
  struct Plain {
    std::string command;
    std::string message;
  } const plain[] = {
      {kDriver + " -r " + kRef + " -i " + kBam + " --algo Haplotyper", "Haplotyper: missing output file"},
      {haplotyper("", out + " " + out),
       "Haplotyper: extra argument after output: '" + out + "' follows the output '" + out +
           "'; Haplotyper takes one output, named last: remove the word, or give it after the option it belongs to"},
      {kDriver + " -r " + kRef + " --algo Haplotyper " + out, "Haplotyper: missing bam input"},
      {kDriver + " -i " + kBam + " --algo Haplotyper " + out, "Haplotyper: missing reference"},
  };
  for (const Plain& p : plain) {
    auto r = testutil::run(p.command);
    EXPECT_EQ(r.status, 1) << p.command;
    EXPECT_EQ(lastLine(r.err), p.message) << p.command;
  }
  // Accepted forms.
  for (const std::string& args : std::vector<std::string>{"--kmer_sizes +30", "--kmer_sizes 010", "--min_base_qual 255", "--emit_mode GVCF",
                                 "--phasing 1", "--emit_mode gvcf --ploidy 1", "--phmm_param a=1,a=2",
                                 "--given " + dir.file("given.vcf.gz")}) {
    // Near neighbours of the refused values above: 010 passes where 0x10 fails, 255 is the upper
    // bound itself, and ploidy 1 is fine in gvcf mode once phasing isn't requested. A repeated
    // phmm_param key is accepted too.
    auto r = testutil::run(haplotyper(args, out));
    EXPECT_EQ(r.status, 0) << args << "\n" << lastLine(r.err);
  }
}

TEST(HaplotyperCli, UsageAndHeaders) {
  auto help = testutil::run(kDriver + " --help --algo Haplotyper");
  EXPECT_EQ(help.status, 0);
  int rows = 0;
  std::istringstream in(help.err);
  // rfind with position 0 is a prefix test. A row starts with two spaces and a dash, or with six
  // spaces and two dashes when the option has no short form; wrapped description lines match
  // neither and aren't counted.
  for (std::string line; std::getline(in, line);) rows += line.rfind("  -", 0) == 0 || line.rfind("      --", 0) == 0;
  // The count must change along with the options the usage lists.
  EXPECT_EQ(rows, 14) << help.err;
  // kmer_sizes is parsed, as the cases above show, yet must stay out of the usage.
  EXPECT_EQ(help.err.find("kmer_sizes"), std::string::npos);

  testutil::TempDir dir;
  // Runs the Haplotyper on a short interval and returns the INFO IDs in header order, each
  // followed by a space, together with the whole header text. Each call overwrites the same output
  // file.
  auto infoIds = [&](const std::string& args) {
    testutil::check(haplotyper(args, dir.file("h.vcf.gz"), "--interval chrM:1-2000"));
    std::string ids;
    std::istringstream h(testutil::check("bcftools view -h " + dir.file("h.vcf.gz")));
    for (std::string line; std::getline(h, line);) {
      // The prefix "##INFO=<ID=" is 11 characters long, so the ID runs from there to the first
      // comma: in "##INFO=<ID=QD,Number=1" the comma is at 13 and two characters are taken.
      if (line.rfind("##INFO=<ID=", 0) == 0) ids += line.substr(11, line.find(',') - 11) + " ";
    }
    // str() returns the full header even though the loop above has read the stream to its end.
    return std::make_pair(ids, h.str());
  };
  auto gvcf = infoIds("--emit_mode gvcf");
  for (const char* id : {"AC", "AF", "AN", "QD", "MQ0"}) {
    // The space put in front lets the first ID match as well, and the spaces on both sides make
    // the search compare whole IDs, so a longer ID that merely contains "AN" doesn't count.
    EXPECT_EQ((" " + gvcf.first).find(std::string(" ") + id + " "), std::string::npos) << id;
  }
  EXPECT_NE(gvcf.second.find("##FORMAT=<ID=PGT,Number=1,Type=String,Description=\"Physical phasing haplotype "
                             "information, describing how the alternate alleles are phased in relation to one "
                             "another\">"),
            std::string::npos);
  EXPECT_NE(gvcf.second.find("##FORMAT=<ID=PID,Number=1,Type=String,Description=\"Physical phasing ID information, "
                             "where each unique ID within a given sample (but not across samples) connects records "
                             "within a phasing group\">"),
            std::string::npos);
  // Compared whole, so "none" must remove the default annotations and leave just the one named
  // after it.
  EXPECT_EQ(infoIds("--annotation none,QD").first, "QD ");
  // In gvcf mode the requested QD is not declared, while END, which the reference blocks need,
  // stays despite "none".
  EXPECT_EQ(infoIds("--emit_mode gvcf --annotation none,QD").first, "END ");
  EXPECT_EQ(infoIds("--annotation '!FS'").first.find("FS "), std::string::npos);
  auto variant = infoIds("");
  // No space is put in front here, so this finds FS only when another ID precedes it.
  EXPECT_NE(variant.first.find(" FS "), std::string::npos) << variant.first;
  EXPECT_EQ(variant.first.find(" MQ0 "), std::string::npos) << variant.first;
  EXPECT_EQ(variant.second.find("PGT"), std::string::npos) << "phasing is off outside gVCF mode";
}

TEST(HaplotyperGvcf, BlocksTileEveryTraversedBaseWhateverTheShardsAndThreads) {
  testutil::TempDir dir;
  const std::string first = dir.file("t1.g.vcf.gz");
  testutil::check(haplotyper("--emit_mode gvcf", first, "-t 1"));
  expectTiles(first, kWholeGenome);
  // The single-threaded run is the baseline. The later runs must reproduce its records as
  // identical text, which is stricter than the tiling check: block boundaries and qualities can't
  // depend on threads, shards or the queue.
  const std::string records = testutil::check("bcftools view -H " + first);
  for (const std::string& driverArgs : std::vector<std::string>{"-t 8", "-t 8 --shard_param 10000", "-t 3"}) {
    const std::string out = dir.file("o.g.vcf.gz");
    const std::string extra = driverArgs == "-t 3" ? " --assemble_qlen 0" : "";
    testutil::check(haplotyper("--emit_mode gvcf" + extra, out, driverArgs));
    expectTiles(out, kWholeGenome);
    EXPECT_EQ(testutil::check("bcftools view -H " + out), records) << driverArgs << extra;
  }
  // Intervals that touch (merged) and that lie one base apart.
  testutil::check("printf 'chr1\\t100\\t5000\\nchr1\\t5000\\t9000\\nchr1\\t12000\\t15000\\nchr1\\t15001\\t20000\\n"
                  "chr2\\t300\\t30000\\n' > " + dir.file("iv.bed"));
  // BED is 0-based and half-open, so 100-5000 and 5000-9000 touch and merge, while base 15000 lies
  // between the next two intervals and must be covered by no record.
  const std::map<std::string, std::vector<std::pair<long, long>>> want = {
      {"chr1", {{100, 9000}, {12000, 15000}, {15001, 20000}}}, {"chr2", {{300, 30000}}}};
  std::string bedRecords;
  for (const std::string& driverArgs : std::vector<std::string>{"-t 1", "-t 8 --shard_param 10000"}) {
    const std::string out = dir.file("bed.g.vcf.gz");
    testutil::check(haplotyper("--emit_mode gvcf", out, driverArgs + " --interval " + dir.file("iv.bed")));
    expectTiles(out, want);
    const std::string got = testutil::check("bcftools view -H " + out);
    // The first pass stores its records and so compares them with themselves; the sharded pass is
    // the one really tested.
    if (bedRecords.empty()) bedRecords = got;
    EXPECT_EQ(got, bedRecords) << driverArgs;
  }
}

TEST(HaplotyperGvcf, StretchesWithoutReadsSkippedWriteWhatSteppingWrites) {
  // Patches of reads at a contig's first and last bases, across shard and step edges, and one
  // wide enough for active regions, with long stretches without reads between them. The walker
  // passes those stretches over unless an engine of the run steps through them: a test caller
  // beside the Haplotyper makes the stepped baseline.
  testutil::TempDir dir;
  const std::string bam = dir.file("patches.bam");
  // -M makes samtools visit the regions in one pass, so a read overlapping two of them is written
  // once. The regions name no part of chrM, which leaves that contig entirely without reads.
  testutil::check("samtools view -M -b -o " + bam + " " + kBam +
                  " chr1:1-300 chr1:19950-20050 chr1:30000-33000 chr1:59800-60000 chr2:9990-10010 chr2:39990-40000"
                  " && samtools index " + bam);
  testutil::check("printf 'chr1\\t100\\t20000\\nchr1\\t20001\\t31000\\nchr1\\t45000\\t60000\\n"
                  "chr2\\t0\\t15000\\nchrM\\t100\\t200\\n' > " + dir.file("iv.bed"));
  // Drops the "##" header lines but keeps the #CHROM line and the records. The commands of the two
  // runs differ, so their headers aren't compared.
  const std::string body = " | grep -v '^##'";
  for (const std::string mode : {"", " --emit_mode gvcf"}) {
    for (const std::string& driverArgs : std::vector<std::string>{"-t 1", "-t 8 --shard_param 20000/500", "-t 3 --shard_param 7001/300", "-t 8 --interval " + dir.file("iv.bed"),
          "-t 1 --shard_param 9000/700 --interval " + dir.file("iv.bed")}) {
      SCOPED_TRACE(driverArgs + mode);
      const std::string skipped = dir.file("skipped.vcf.gz"), stepped = dir.file("stepped.vcf.gz");
      // Shared by both runs, so that they differ only in the binary, the output path and the added
      // TestCaller.
      const std::string common = " -r " + kRef + " -i " + bam + " " + driverArgs + " --algo Haplotyper" + mode + " ";
      testutil::check(kDriver + common + skipped);
      testutil::check(kTestDriver + common + stepped + " --algo TestCaller --sample S " + dir.file("caller.vcf"));
      const std::string records = testutil::check("zcat " + stepped + body);
      // Guards against two empty outputs passing as equal.
      EXPECT_GT(records.size(), 100u);
      EXPECT_EQ(testutil::check("zcat " + skipped + body), records);
    }
  }
  // Parts of a --shard split whose edges fall inside stretches without reads hand their blocks
  // on as "#FGQB" lines listing every base of the varying reference; joined, they write what
  // one stepped run writes.
  const std::vector<std::string> shards = {"chr1:1-25000", "chr1:25001-45000", "chr1:45001-60000,chr2:1-5000",
                                           "chr2:5001-40000,chrM:1-16569"};
  std::string parts;
  for (size_t k = 0; k < shards.size(); ++k) {
    const std::string part = dir.file("part" + std::to_string(k) + ".g.vcf");
    testutil::check(kDriver + " -r " + kRef + " -i " + bam + " -t 3 --shard " + shards[k] +
                    " --algo Haplotyper --emit_mode gvcf " + part);
    parts += " " + part;
  }
  // n + 0 prints 0 when there is no such line, so stoul below still gets a number and the failure
  // shows up in the expectation.
  const std::string longest =
      testutil::check("grep -h '^#FGQB' " + parts + " | awk '{ if (length($7) > n) n = length($7) } END { print n + 0 }'");
  EXPECT_GT(std::stoul(longest), 1000u) << "an #FGQB line lists the bases of a stretch without reads";
  const std::string joined = dir.file("joined.g.vcf"), stepped = dir.file("stepped.g.vcf.gz");
  // The word after --merge options is the output, followed by the parts in the order of the split.
  testutil::check(kDriver + " -t 2 --algo Haplotyper --merge " + joined + parts);
  testutil::check(kTestDriver + " -r " + kRef + " -i " + bam + " -t 1 --algo Haplotyper --emit_mode gvcf " + stepped +
                  " --algo TestCaller --sample S " + dir.file("caller.vcf"));
  EXPECT_EQ(testutil::check("cat " + joined + body), testutil::check("zcat " + stepped + body));
}

TEST(HaplotyperGvcf, VariantModeWritesAnIndexedVcfOfTheReference) {
  testutil::TempDir dir;
  const std::string out = dir.file("v.vcf.gz");
  testutil::check(haplotyper("", out, "-t 4"));
  // With --check-ref e bcftools exits with an error at a REF allele that disagrees with the
  // reference, so the status alone carries the result.
  EXPECT_EQ(testutil::run("bcftools norm --check-ref e -f " + kRef + " " + out + " -o /dev/null").status, 0);
  EXPECT_EQ(testutil::run("tabix -l " + out).status, 0);
}

TEST(HaplotyperGvcf, DebugLocationsPrintTheirStretchesAndReads) {
  testutil::TempDir dir;
  // The assignment in front of the command sets the variable for that one process only.
  auto r = testutil::run("dbgloc='chr1:20001-20500,,#3' " +
                         haplotyper("--emit_mode gvcf", dir.file("d.g.vcf.gz"), "-t 2 --interval chr1:1-40000"));
  ASSERT_EQ(r.status, 0) << r.err;
  int located = 0, reads = 0;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("@", 0) == 0) {
      ++located;
      // "@chr1:s-e chr1:ws-we": the padded window overlaps the location.
      long ws = std::stol(line.substr(line.rfind(':') + 1));
      long we = std::stol(line.substr(line.rfind('-') + 1));
      // Both ranges are turned into half-open form: the location 20001-20500 is [20000, 20500) and
      // the window is [ws-1, we). A window starting at 20501 gives 20500 < 20500 and fails, as
      // does one ending at 20000.
      EXPECT_TRUE(ws - 1 < 20500 && 20000 < we) << line;
    }
    reads += line.rfind("R", 0) == 0 && line.find('\t') != std::string::npos;
  }
  // Without this, output with no "@" lines would pass, since the overlap check would never run.
  EXPECT_GT(located, 0);
  EXPECT_GT(reads, 0) << "flag 2 lists the reads";
}

// Reads simulated from the test reference with dwgsim (fixed seed, SNPs and indels, 2x150 at
// 30x) and aligned with bwa mem: the active regions hold the truth variants, which lie in
// blocks of GQ 0, while bases far from every variant are confidently reference. The truth is
// left-aligned first, as the aligner places indels.
TEST(HaplotyperGvcf, ActiveRegionsAndReferenceConfidenceOnSimulatedReads) {
  testutil::TempDir dir;
  const std::string ref = dir.file("ref.fa");
  // The reference is copied because bwa index writes its files beside the FASTA, and the
  // simulator's outputs land in the current directory. Working in the temporary directory keeps
  // the test data unchanged.
  testutil::check("cp " + kRef + " " + kRef + ".fai " + dir.path() + " && cd " + dir.path() +
                  " && dwgsim -z 7 -1 150 -2 150 -C 30 -r 0.003 -R 0.2 -e 0.002 -E 0.004 -y 0 -d 400 -s 40 ref.fa sim"
                  " >/dev/null 2>&1 && bwa index ref.fa >/dev/null 2>&1 && (bwa mem -t 2 -R '@RG\\tID:s\\tSM:s1' ref.fa"
                  " sim.bwa.read1.fastq.gz sim.bwa.read2.fastq.gz 2>/dev/null | samtools sort -o sim.bam - 2>/dev/null)"
                  " && samtools index sim.bam && bcftools norm -f ref.fa sim.mutations.vcf -o truth.vcf 2>/dev/null");
  const std::string gvcf = dir.file("sim.g.vcf.gz");
  auto r = testutil::run("dbgloc='*' " + kDriver + " -t 2 -r " + ref + " -i " + dir.file("sim.bam") +
                         " --algo Haplotyper --emit_mode gvcf " + gvcf);
  ASSERT_EQ(r.status, 0) << lastLine(r.err);
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script below reads it.
    std::ofstream(dir.file("run.err")) << r.err;
  }
  expectTiles(gvcf, kWholeGenome);
  std::istringstream figures(testutil::check("python3 " + kData + "/../integration/haplotyper_activity_check.py " +
                                             dir.file("run.err") + " " + gvcf + " " + dir.file("truth.vcf") +
                                             " " + ref + ".fai"));
  // Starting values chosen to fail: if the script prints nothing, the reads leave them untouched
  // and all four expectations below are missed.
  double inActive = 0, activeShare = 1, truthGq0 = 0, farConfident = 0;
  // The order must match the order in which the script prints its figures.
  figures >> inActive >> activeShare >> truthGq0 >> farConfident;
  EXPECT_GE(inActive, 0.99);
  // The upper bound gives the check before it its force: calling the whole genome active would
  // capture every variant.
  EXPECT_LT(activeShare, 0.4);
  EXPECT_EQ(truthGq0, 1.0);
  EXPECT_GE(farConfident, 0.95);
}

// A VCF and a gVCF written by one run: each header declares every INFO field its records carry
// (bcftools warns of any other), and each output is what a run of its own would write.
TEST(HaplotyperGvcf, VcfAndGvcfOfOneRunDeclareWhatTheyCarry) {
  testutil::TempDir dir;
  const std::string vcf = dir.file("both.vcf.gz"), gvcf = dir.file("both.g.vcf.gz");
  // Each --algo starts its own section, so --emit_mode gvcf applies to the second output only.
  testutil::check(kDriver + " -t 3 -r " + kRef + " -i " + kBam + " --algo Haplotyper " + vcf +
                  " --algo Haplotyper --emit_mode gvcf " + gvcf + " 2>/dev/null");
  testutil::check(haplotyper("", dir.file("alone.vcf.gz"), "-t 3") + " 2>/dev/null");
  testutil::check(haplotyper("--emit_mode gvcf", dir.file("alone.g.vcf.gz"), "-t 3") + " 2>/dev/null");
  for (const auto& [both, alone] : {std::pair{vcf, dir.file("alone.vcf.gz")}, std::pair{gvcf, dir.file("alone.g.vcf.gz")}}) {
    const testutil::RunResult r = testutil::run("bcftools view " + both);
    EXPECT_EQ(r.status, 0);
    // The view includes the header and parses every record, so an undeclared INFO field would show
    // up as a warning here even though the exit status is 0.
    EXPECT_EQ(r.err, "") << both;
    EXPECT_EQ(testutil::check("bcftools view -H " + both), testutil::check("bcftools view -H " + alone)) << both;
  }
}
