// The metric algorithms through the real driver: the GC windows of a tiny reference, the
// messages of bad command lines and unsupported modes, and outputs or a reference that fail
// while the run goes on, which must end the run with the file's name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

// The tests join these paths unquoted into shell commands, and one test changes directory before
// it starts the driver, so the paths must hold from another directory and contain no blanks.
const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kSample = kData + "/sample.bam";

// Each contig is 101 bases long, so a 100-base window fits only at positions 0 and 1. Position 0
// is never counted, which leaves one candidate window per contig and makes every number in the two
// tables computable by hand.
TEST(MetricsDriverTest, GcBinsWindowsAndReadStartsOfATinyReference) {
  testutil::TempDir dir;
  const std::string d = dir.path() + "/";
  // c1: window 1 holds 37 G (lower case on file); c2: 5 N in window 1; c3: 4 N and 10 C.
  const std::string c1 = "A" + std::string(37, 'g') + std::string(63, 'A');
  // The window at 1 holds five N, one more than the window of c3, and is left out of the table. It
  // would otherwise show up as a window with GC 0.
  const std::string c2 = "A" + std::string(5, 'N') + std::string(95, 'A');
  // Four N are still accepted. The window holds 10 C, so it lands in bin 10, where no read starts.
  const std::string c3 = "A" + std::string(4, 'N') + std::string(10, 'C') + std::string(86, 'A');
  testutil::check("printf '>c1\\n" + c1 + "\\n>c2\\n" + c2 + "\\n>c3\\n" + c3 + "\\n' > " + d + "gc.fa && samtools faidx " +
                  d + "gc.fa");
  // The read copies the first 50 bases of c1: one A, the 37 G and 12 of the A behind them. Index
  // 45 falls among those last A, so the C put there is the single mismatch of r1: -10 *
  // log10(1/50) is 16.99, reported as 17.
  std::string r1 = "A" + std::string(37, 'G') + std::string(12, 'A');
  r1[45] = 'C';  // one error in 50 bases: quality 17
  // Every base has quality 40, so the 17 expected in the table can only come from counting
  // mismatches, not from averaging these values.
  const std::string q(50, 'I');
  // The doubled backslashes leave \t and \n in the string for the shell's printf to turn into tabs
  // and line ends. Positions are 1-based here, while the notes between the reads count from 0.
  const std::string sam = "@SQ\\tSN:c1\\tLN:101\\n@SQ\\tSN:c2\\tLN:101\\n@SQ\\tSN:c3\\tLN:101\\n@RG\\tID:g\\tSM:s\\n"
                          // position 0: looks up window 1
                          "r1\\t0\\tc1\\t1\\t60\\t50M\\t*\\t0\\t0\\t" + r1 + "\\t" + q + "\\tRG:Z:g\\n"
                          // reverse, ending at 50: no window
                          "r2\\t16\\tc1\\t1\\t60\\t50M\\t*\\t0\\t0\\t" + r1 + "\\t" + q + "\\tRG:Z:g\\n"
                          // in the last 100 bases: an uncomputed window, bin 0
                          "r4\\t0\\tc1\\t2\\t60\\t50M\\t*\\t0\\t0\\t" + r1 + "\\t" + q + "\\tRG:Z:g\\n"
                          // a window of too many N
                          "r3\\t0\\tc2\\t1\\t60\\t50M\\t*\\t0\\t0\\t" + r1 + "\\t" + q + "\\tRG:Z:g\\n";
  testutil::check("printf '" + sam + "' | samtools sort -o " + d + "gc.bam - && samtools index " + d + "gc.bam");
  testutil::check(kDriver + " -t 2 -r " + d + "gc.fa -i " + d + "gc.bam --algo GCBias --summary " + d + "s.txt " + d +
                  "g.txt 2>/dev/null");
  // Two counted windows (position 0 never counts), two read starts of which one in bin 0.
  EXPECT_EQ(testutil::readFile(d + "g.txt"),
            "GC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\tNORMALIZED_COVERAGE\tERROR_BAR_WIDTH\t\n"
            "10\t1\t0\t0\t0.000000\t0.000000\t\n"
            "37\t1\t1\t17\t1.000000\t1.000000\t\n\n");
  // Bins 10 and 37 each hold half of the windows, and bins 0 and 37 each hold half of the read
  // starts. Bin 10 is therefore short by 50 - 0 = 50 points and bin 37 by 50 - 50 = 0, which gives
  // an AT dropout of 50. No window lies on the GC-rich side, so the other dropout is 0. All four
  // reads count as aligned, also the two that add no read start.
  EXPECT_EQ(testutil::readFile(d + "s.txt"),
            "WINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t\n"
            "100\t4\t4\t50.000000\t0.000000\t\n\n");
}

// Each set of driver options runs twice with the same metric algorithms, once alone in skip/ and
// once beside Genotyper in step/, and every table must then be equal byte for byte. A difference
// means that passing over a stretch lost or added something.
TEST(MetricsDriverTest, PassingOverStretchesWithoutReadsLeavesTheTablesAsStepping) {
  // A few reads of the sample, plus reads planted at contig ends, across the shard and step
  // edges of the runs below and just behind an interval's start; chrM keeps no read. The
  // reference holds runs of N and n, within and beside stretches without reads, which depth of
  // coverage leaves out. Beside Genotyper emitting every locus, the walker visits every step:
  // those tables are the baseline.
  testutil::TempDir dir;
  const std::string d = dir.path() + "/";
  // One extra read of 100 bases; the position goes into the SAM text as it is, hence 1-based.
  struct Planted {
    const char* contig;
    int pos;  // 1-based
  };
  // With 100 bases each, the read at 19951 crosses the 20000 shard edge and the one at 20001
  // starts right behind it. The read at chr1:950 reaches to 1049, so it starts before the interval
  // chr1:1001-45000 and runs into it. On chr2, 13901 ends exactly on 14000, a multiple of the 7000
  // shard size, and 14000 crosses that edge after one base. The reads at 59901 and 39901 end on
  // the last base of their contigs.
  const std::vector<Planted> planted = {{"chr1", 1},      {"chr1", 19951},  {"chr1", 20001}, {"chr1", 20401},
                                        {"chr1", 950},    {"chr1", 59901},  {"chr2", 1},     {"chr2", 13901},
                                        {"chr2", 14000},  {"chr2", 39901}};
  std::string extra;
  const std::string bases(100, 'A'), quals(100, 'I');
  for (size_t i = 0; i < planted.size(); ++i) {
    extra += "e" + std::to_string(i) + "\t0\t" + planted[i].contig + "\t" + std::to_string(planted[i].pos) +
             "\t60\t100M\t*\t0\t0\t" + bases + "\t" + quals + "\tRG:Z:rg1\n";
  }
  // Keeping one line in 150 leaves long stretches without reads, which the walker can pass over.
  // The planted reads follow in no particular order, so the sort has to come after both parts are
  // joined.
  testutil::check("(samtools view -h " + kSample + " | awk '/^@/ || NR % 150 == 0'; printf '" + extra +
                  "') | samtools sort -o " + d + "few.bam - 2>/dev/null && samtools index " + d + "few.bam");
  // Interval lists are 1-based with inclusive ends. Target t1 holds the planted read at 950, t2
  // begins with the 300 bases turned to n below, and t3 lies on chrM, where no read is left, so a
  // target without coverage is compared too.
  testutil::check("(samtools view -H " + kSample + " | grep -e '^@HD' -e '^@SQ'; printf 'chr1\t901\t1200\t+\tt1\n" +
                  "chr1\t30001\t30400\t+\tt2\nchrM\t101\t300\t+\tt3\n') > " + d + "t.interval_list");
  // Same line layout, so the index still holds: N over chr1:12001-15600 and chr2:5941-6540, n
  // over chr1:30001-30300, soft-masked bases over chr1:33001-34200.
  testutil::check("awk 'NR >= 202 && NR <= 261 || NR >= 1102 && NR <= 1111 { gsub(/[ACGT]/, \"N\") } "
                  "NR >= 502 && NR <= 506 { gsub(/[ACGT]/, \"n\") } NR >= 552 && NR <= 571 { $0 = tolower($0) } "
                  "{ print }' " + kRef + " > " + d + "n.fa && cp " + kRef + ".fai " + d + "n.fa.fai");
  // The bare prefix is listed for cm only, because the co and ci runs pass --omit_base_output. A
  // table that is not named here is not compared.
  const std::vector<std::string> tables = {"as.txt", "is.txt", "mq.txt", "qd.txt", "hs.txt", "g.txt", "s.txt", "cm",
                                           "cm.sample_summary", "cm.sample_statistics",
                                           "cm.sample_cumulative_coverage_counts", "cm.sample_interval_summary",
                                           "cm.sample_interval_statistics", "co.sample_summary",
                                           "co.sample_interval_summary", "ci.sample_summary",
                                           "ci.sample_interval_summary"};
  // Output names are relative while the interval list is named in full, so one string serves both
  // directories. The co and ci runs differ in --include_ref_N, which covers the N runs of the
  // reference both left out and counted.
  const std::string algos = " --algo AlignmentStat as.txt --algo InsertSizeMetricAlgo is.txt --algo MeanQualityByCycle "
                            "mq.txt --algo QualDistribution qd.txt --algo HsMetricAlgo --targets_list " + d +
                            "t.interval_list --baits_list " + d + "t.interval_list hs.txt --algo GCBias --summary s.txt "
                            "g.txt --algo CoverageMetrics cm --algo CoverageMetrics --omit_base_output co --algo CoverageMetrics "
                            "--omit_base_output --include_ref_N ci";
  // The planted reads are placed for the shard sizes 20000 and 7000 and for the interval start
  // 1001; when these change, the positions must change with them or the edges are no longer
  // tested.
  const std::vector<std::string> runs = {"-t 1", "-t 4 --shard_param 20000/500",
                                         "-t 3 --shard_param 7000/300 --interval chr1:1001-45000,chr2,chrM:101-300"};
  for (const std::string& run : runs) {
    // The directories are reused by all runs, hence -p; each run writes its tables over those of
    // the run before.
    for (const char* sub : {"skip", "step"}) testutil::check("mkdir -p " + d + sub);
    const std::string command = kDriver + " -r " + d + "n.fa -i " + d + "few.bam " + run + algos;
    testutil::check("cd " + d + "skip && " + command + " 2>/dev/null");
    // Only the added Genotyper differs from the command above. Its ug.vcf is not compared; it is
    // there to make the walker visit every step.
    testutil::check("cd " + d + "step && " + command + " --algo Genotyper --emit_mode all ug.vcf 2>/dev/null");
    for (const std::string& t : tables) {
      const std::string skipped = testutil::readFile(d + "skip/" + t);
      // Two empty tables would be equal and prove nothing.
      EXPECT_FALSE(skipped.empty()) << run << " " << t;
      EXPECT_EQ(skipped, testutil::readFile(d + "step/" + t)) << run << " " << t;
    }
  }
}

TEST(MetricsDriverTest, BadCommandLinesFailWithTheAlgorithmsMessage) {
  testutil::TempDir dir;
  const std::string d = dir.path() + "/";
  const std::string both = " -r " + kRef + " -i " + kSample;
  // The driver options stand before --algo and the algorithm with its arguments after it. The
  // message need only occur somewhere in the error output, so a case may give just its beginning.
  struct Case {
    std::string inputs;
    std::string group;
    std::string message;
  };
  // These strings only name the files; the lists and the BED file are written further down, before
  // the first case runs.
  const std::vector<Case> cases = {
      {both, "AlignmentStat", "AlignmentStat: missing output file"},
      {both, "AlignmentStat -x " + d + "a.txt", "AlignmentStat: unknown option -x"},
      {both, "AlignmentStat " + d + "a.txt " + d + "b.txt", "AlignmentStat: extra argument after output"},
      {" -i " + kSample, "AlignmentStat " + d + "a.txt", "AlignmentStat: missing reference"},
      {" -r " + kRef, "MeanQualityByCycle " + d + "a.txt", "MeanQualityByCycle: missing bam input"},
      {"", "QualDistribution " + d + "a.txt", "QualDistribution: missing reference and bam input"},
      {both, "QualDistribution " + d + "a.txt " + d + "b.txt", "QualDistribution: extra argument after output"},
      {both, "InsertSizeMetricAlgo", "InsertSizeMetricAlgo: missing output file"},
      {both, "MeanQualityByCycle", "MeanQualityByCycle: missing output file"},
      {both, "InsertSizeMetricAlgo --x " + d + "b.txt", "InsertSizeMetricAlgo: extra argument after output"},
      {both, "GCBias --summary " + d + "s.txt " + d + "g.txt " + d + "h.txt", "GCBias: extra argument after output"},
      {both, "GCBias " + d + "g.txt", "GCBias: missing option --summary"},
      {both, "GCBias --summary " + d + "s.txt", "GCBias: missing output file"},
      {both, "GCBias -q --summary " + d + "s.txt " + d + "g.txt", "GCBias: unknown option -q (driver options go before --algo)"},
      {" -i " + kSample, "GCBias --summary " + d + "s.txt " + d + "g.txt", "GCBias: missing reference"},
      {both, "MeanQualityByCycle " + d + "none/m.txt", "cannot open file " + d + "none/m.txt, No such file or directory"},
      {both, "GCBias --summary " + d + "none/s.txt " + d + "g.txt",
       "cannot open file " + d + "none/s.txt, No such file or directory"},
      {both, "HsMetricAlgo " + d + "h.txt", "HsMetricAlgo: missing options --targets_list and --baits_list"},
      {both, "HsMetricAlgo --baits_list " + d + "b.interval_list", "HsMetricAlgo: missing output file"},
      {both, "HsMetricAlgo --bogus " + d + "h.txt", "HsMetricAlgo: unknown option --bogus"},
      {both, "HsMetricAlgo --baits_list " + d + "none.interval_list " + d + "h.txt",
       "HsMetricAlgo: cannot open interval list file " + d + "none.interval_list"},
      {both, "HsMetricAlgo --targets_list " + d + "t.bed " + d + "h.txt",
       "HsMetricAlgo: --targets_list " + d + "t.bed is a BED file, not a Picard interval list: give an interval list "
       "with the reference's @SQ header lines (picard BedToIntervalList makes one from a BED file)"},
      {both, "HsMetricAlgo --targets_list " + d + "t.interval_list --baits_list " + d + "t.bed " + d + "h.txt",
       "HsMetricAlgo: --baits_list " + d + "t.bed is a BED file, not a Picard interval list"},
      {both, "HsMetricAlgo --targets_list " + d + "short.interval_list " + d + "h.txt",
       "HsMetricAlgo: the contig lists in target list and reference file are not matched"},
      {both, "HsMetricAlgo --targets_list " + d + "t.interval_list --baits_list " + d + "short.interval_list " + d + "h.txt",
       "HsMetricAlgo: the contig lists in baits list and reference file are not matched"},
      // Quality thresholds are whole numbers in 0-255, refused before the output is created.
      {both, "HsMetricAlgo --targets_list " + d + "t.interval_list --min_map_qual 2O " + d + "q.txt",
       "HsMetricAlgo: invalid min_map_qual 2O"},
      {both, "HsMetricAlgo --targets_list " + d + "t.interval_list --min_base_qual 256 " + d + "q.txt",
       "HsMetricAlgo: invalid min_base_qual 256"},
      {both, "HsMetricAlgo --targets_list " + d + "t.interval_list --min_base_qual -1 " + d + "q.txt",
       "HsMetricAlgo: invalid min_base_qual -1"},
      // A list that opened but does not parse names its line and cause; an entry past its contig
      // (whose near-bait window once overflowed) is refused.
      {both, "HsMetricAlgo --baits_list " + d + "start.interval_list " + d + "h.txt",
       "HsMetricAlgo: " + d + "start.interval_list:6: Invalid start abc"},
      {both, "HsMetricAlgo --baits_list " + d + "cut.interval_list " + d + "h.txt",
       "HsMetricAlgo: " + d + "cut.interval_list:6: 5 tab separated columns expected, got 3"},
      {both, "HsMetricAlgo --baits_list " + d + "far.interval_list " + d + "h.txt",
       "HsMetricAlgo: " + d + "far.interval_list:6: interval ends past the end of its contig"},
  };
  testutil::check("printf 'chr1\\t10\\t20\\n' > " + d + "t.bed");
  testutil::check("samtools dict " + kRef + " > " + d + "t.interval_list && printf 'chr1\\t11\\t20\\t+\\tt\\n' >> " + d +
                  "t.interval_list && head -2 " + d + "t.interval_list > " + d + "short.interval_list && printf " +
                  "'chr1\\t11\\t20\\t+\\tt\\n' >> " + d + "short.interval_list");
  for (const auto& [file, line] : std::vector<std::pair<std::string, std::string>>{
           {"start", "chr1\\tabc\\t20\\t+\\tb"}, {"cut", "chr1\\t11\\t20"}, {"far", "chr1\\t2147483646\\t2147483647\\t+\\tb"}}) {
    testutil::check("cp " + d + "t.interval_list " + d + file + ".interval_list && printf '" + line + "\\n' >> " + d + file +
                    ".interval_list");
  }
  for (const Case& c : cases) {
    const testutil::RunResult r = testutil::run(kDriver + c.inputs + " --algo " + c.group);
    EXPECT_EQ(r.status, 1) << c.group;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.group << "\n" << r.err;
  }
  // Only the cases with a bad quality threshold name q.txt, so its absence shows that they stopped
  // before opening their output.
  EXPECT_NE(access((d + "q.txt").c_str(), F_OK), 0);
}

// Metrics of the whole input: a part of it (--shard) or no traversal is an option error.
TEST(MetricsDriverTest, ShardedAndPassthroughRunsAreRefusedAtSetUp) {
  // Both refusals use valid inputs and a complete algorithm group, so the traversal mode is the
  // only thing left to object to.
  testutil::TempDir dir;
  const std::string both = " -r " + kRef + " -i " + kSample;
  const testutil::RunResult sharded =
      testutil::run(kDriver + both + " --shard chr1:1-1000 --algo InsertSizeMetricAlgo " + dir.file("i.txt"));
  EXPECT_EQ(sharded.status, 1);
  EXPECT_NE(sharded.err.find("Algo InsertSizeMetricAlgo does not support sharded traversal mode"), std::string::npos)
      << sharded.err;
  const testutil::RunResult passthru =
      testutil::run(kDriver + both + " --passthru --algo AlignmentStat " + dir.file("a.txt"));
  EXPECT_EQ(passthru.status, 1);
  EXPECT_NE(passthru.err.find("Algo AlignmentStat does not support non-traversal mode"), std::string::npos)
      << passthru.err;
  // A help run creates nothing.
  testutil::TempDir helpDir;
  // No reference or BAM is given, and the run must still succeed: help is answered before inputs
  // are required. The text is looked for in the error output. The directory is a fresh one so that
  // the listing shows any file the run creates.
  const testutil::RunResult help = testutil::run(kDriver + " --help --algo GCBias --summary " + helpDir.file("s.txt") +
                                                 " " + helpDir.file("g.txt"));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("--summary"), std::string::npos);
  EXPECT_EQ(testutil::run("ls -A " + helpDir.path()).out, "");
}

// Writing to /dev/full fails with a full-disk error although opening it succeeds, so those cases
// get past set-up and fail later, with status 255. The cut reference is found at set-up and ends
// with status 1.
TEST(MetricsDriverTest, FailedWritesAndATruncatedReferenceEndTheRunNamingTheFile) {
  testutil::TempDir dir;
  const std::string d = dir.path() + "/";
  const std::string both = " -r " + kRef + " -i " + kSample;
  struct Case {
    std::string command;
    std::string message;
    int status;
  };
  // A reference cut short is refused when it is opened, against its index, before any work.
  testutil::check("head -c 30000 " + kRef + " > " + d + "cut.fa && cp " + kRef + ".fai " + d + "cut.fa.fai");
  const std::string cut = "Truncated contig chr1 in FASTA file " + d + "cut.fa";
  // Both a.txt and g.txt are also outputs of the runs with the cut reference, and the two coverage
  // runs share the prefix c, so the checks at the end cover all of these runs together.
  const std::vector<Case> cases = {
      {both + " --algo AlignmentStat /dev/full", "AlignmentStat: failed to write to file /dev/full", 255},
      {both + " --algo GCBias --summary /dev/full " + d + "g.txt", "GCBias: failed to write to file /dev/full", 255},
      {" -r " + d + "cut.fa -i " + kSample + " --algo AlignmentStat " + d + "a.txt", cut, 1},
      {" -r " + d + "cut.fa -i " + kSample + " --algo GCBias --summary " + d + "s.txt " + d + "g.txt", cut, 1},
      {" -r " + d + "cut.fa -i " + kSample + " --algo CoverageMetrics " + d + "c", cut, 1},
      {" -r " + d + "cut.fa -i " + kSample + " --algo CoverageMetrics --omit_base_output " + d + "c", cut, 1},
  };
  for (const Case& c : cases) {
    const testutil::RunResult r = testutil::run(kDriver + c.command);
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.command << "\n" << r.err;
  }
  // Neither table of the failed runs looks complete.
  EXPECT_EQ(testutil::readFile(d + "a.txt"), "");
  // In the run whose summary goes to /dev/full, g.txt itself could have been written. It must
  // still be empty, so that a failed run leaves no table that could pass for a result.
  EXPECT_EQ(testutil::readFile(d + "g.txt"), "");
  EXPECT_EQ(testutil::readFile(d + "c.sample_summary"), "");
}

}  // namespace
