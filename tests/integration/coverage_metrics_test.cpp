// Depth of coverage through the real driver: per-locus depths judged against samtools depth and
// bedcov on a simulated 2x150 BAM, the summary files against a recomputation from the per-locus
// file, byte-identical files whatever the threads and shards; on a hand-made BAM the counting
// of overlapping mates, base counts, deletions and short fragments, two partitions with a
// RefSeq gene list, and the messages of bad command lines and outputs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kCheck = kData + "/../integration/coverage_summary_check.py";
const char* const kSuffixes[] = {"summary", "statistics", "cumulative_coverage_counts", "cumulative_coverage_proportions",
                                 "interval_summary", "interval_statistics"};

class CoverageSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    const std::string d = dir_->path();
    // The simulated BAM and capture lists are made once per build tree (with picard's tables).
    testutil::check("ln -s " + std::string(KORV_METRICS_SIM) + "/* " + d + "/");
    // Template lengths of 0: samtools counts the bases that overhang the other end of a short
    // fragment, which depth of coverage leaves out; the hand-made test covers that clipping.
    testutil::check("cd " + d + " && samtools view -h sim.bam | awk 'BEGIN { OFS = \"\\t\" } !/^@/ { $9 = 0 } { print }' | " +
                    "samtools view -b -o t0.bam - && samtools index t0.bam");
    // The driver merges touching intervals: leave out the second target of the touching pair.
    testutil::check("cd " + d + " && grep -v '^chr2\t20400\t20500' targets.bed > sep.bed");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string run(const std::string& driverOptions, const std::string& algoOptions) {
    return "cd " + dir_->path() + " && " + kDriver + " " + driverOptions + " -r ref.fa -i t0.bam --algo CoverageMetrics " +
           algoOptions + " 2>/dev/null";
  }
  static testutil::TempDir* dir_;
};

testutil::TempDir* CoverageSimTest::dir_ = nullptr;

TEST_F(CoverageSimTest, DepthEqualsSamtoolsDepthAndBedcov) {
  const std::string d = dir_->path() + "/";
  struct Case {
    std::string options;
    std::string samtools;
  } cases[] = {
      {"--include_ref_N", "-a"},
      {"--include_ref_N --include_del", "-a -J"},
      {"--include_ref_N --min_map_qual 20 --min_base_qual 20", "-a -Q 20 -q 20"},
      // The defaults as the help text shows them.
      {"--include_ref_N --min_map_qual -1 --max_map_qual 2147483647 --min_base_qual -1 --max_base_qual 127", "-a"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string out = "dp" + std::to_string(n++);
    testutil::check(run("-t 4", c.options + " " + out));
    const std::string theirs = testutil::check("cd " + d + " && samtools depth " + c.samtools +
                                               " t0.bam | awk '{ print $1 \":\" $2 \"\\t\" $3 }'");
    const std::string ours = testutil::check("cd " + d + " && tail -n +2 " + out + " | cut -f 1,2");
    EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), 116569);
    EXPECT_TRUE(ours == theirs);
  }
  testutil::check(run("-t 4 --interval sep.bed", "--include_ref_N bc"));
  const std::string theirs = testutil::check("cd " + d + " && samtools bedcov -j sep.bed t0.bam | awk '{ print $1 \":\" $2 + 1 \"-\" $3 \"\\t\" $4 }' | sort");
  const std::string ours = testutil::check("cd " + d + " && tail -n +2 bc.sample_interval_summary | cut -f 1,2 | sort");
  EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), 200);
  EXPECT_EQ(ours, theirs);
}

TEST_F(CoverageSimTest, SummaryFilesEqualARecomputationFromThePerLocusFile) {
  struct Case {
    std::string options;
    std::string layout;  // scale, low, high, bins, thresholds
  } cases[] = {
      {"--cov_thresh 5 --cov_thresh 10", "log 1 500 499 5 10"},
      {"--histogram_low 1 --histogram_high 100 --histogram_bin_count 10", "log 1 100 10 15"},
      {"--histogram_scale linear --histogram_low 0 --histogram_high 12 --histogram_bin_count 4 --cov_thresh 7",
       "linear 0 12 4 7"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string out = "sm" + std::to_string(n++);
    testutil::check(run("-t 4 --interval sep.bed", c.options + " " + out));
    const testutil::RunResult r =
        testutil::run("cd " + dir_->path() + " && python3 " + kCheck + " " + out + " sep.bed " + c.layout);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

TEST_F(CoverageSimTest, SameFilesWhateverThreadsAndShards) {
  const std::string d = dir_->path() + "/";
  const std::string options = "--partition sample --partition readgroup --print_base_counts --include_del ";
  testutil::check(run("-t 1", options + "r1"));
  testutil::check(run("-t 8", options + "r8"));
  testutil::check(run("-t 8 --shard_param 10000", options + "rs"));
  testutil::check(run("-t 8 --shard_param 10000", options + "--omit_base_output ro"));
  EXPECT_GT(testutil::readFile(d + "r1").size(), 1000000u);
  EXPECT_EQ(testutil::readFile(d + "ro"), "");
  for (const std::string part : {".sample_", ".readgroup_"}) {
    for (const char* suffix : kSuffixes) {
      const std::string expected = testutil::readFile(d + "r1" + part + suffix);
      EXPECT_FALSE(expected.empty()) << part << suffix;
      for (const std::string other : {"r8", "rs", "ro"}) {
        EXPECT_EQ(testutil::readFile(d + other + part + suffix), expected) << other << part << suffix;
      }
    }
  }
  EXPECT_EQ(testutil::readFile(d + "r8"), testutil::readFile(d + "r1"));
  EXPECT_EQ(testutil::readFile(d + "rs"), testutil::readFile(d + "r1"));
  EXPECT_EQ(testutil::check("cd " + d + " && ls | grep -c '_[0-9]*$' || true"), "0\n");
}

// A hand-made BAM over chr1 of the test reference: read groups a (library L1) and b (L2) of
// sample S1.
class CoverageSmallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string q10(10, 'I');
    const std::string A100(100, 'A'), q100(100, 'I');
    auto rec = [](const std::string& name, int flag, int pos, const std::string& cigar, int mpos, int tlen,
                  const std::string& seq, const std::string& qual, const char* rg) {
      return name + "\\t" + std::to_string(flag) + "\\tchr1\\t" + std::to_string(pos) + "\\t60\\t" + cigar + "\\t=\\t" +
             std::to_string(mpos) + "\\t" + std::to_string(tlen) + "\\t" + seq + "\\t" + qual + "\\tRG:Z:" + rg + "\\n";
    };
    std::string q2 = q10;
    q2[1] = '#';  // quality 2 at 107 in the second mate
    const std::string sam =
        "@SQ\\tSN:chr1\\tLN:60000\\n@SQ\\tSN:chr2\\tLN:40000\\n@SQ\\tSN:chrM\\tLN:16569\\n"
        "@RG\\tID:a\\tSM:S1\\tLB:L1\\n@RG\\tID:b\\tSM:S1\\tLB:L2\\n" +
        // Overlapping mates over 106-110 that agree at 106, 107 and 110.
        rec("p", 99, 101, "10M", 106, 0, "AAAAACCCCC", q10, "a") + rec("p", 147, 106, "10M", 101, 0, "CCAGCTTTTT", q2, "b") +
        // A deletion at 206-207 and letters that count as N.
        rec("d", 0, 201, "5M2D5M", 0, 0, "AAAAAGGGGG", q10, "b") + rec("n", 0, 301, "4M", 0, 0, "ANRC", "IIII", "b") +
        // Short fragments: a forward read of template length 80, a reverse read starting before
        // its forward mate.
        rec("f", 99, 1001, "100M", 1051, 80, A100, q100, "a") + rec("f", 147, 1051, "100M", 1001, -80, A100, q100, "a") +
        rec("r", 83, 2001, "100M", 2011, -80, A100, q100, "a") + rec("r", 163, 2011, "100M", 2001, 80, A100, q100, "a");
    testutil::check("printf '" + sam + "' | samtools sort -o " + dir_.file("s.bam") + " - && samtools index " +
                    dir_.file("s.bam"));
  }
  // Runs the driver over chr1:1-2200; returns the per-locus rows by locus.
  std::map<std::string, std::vector<std::string>> depth(const std::string& options) {
    testutil::check(kDriver + " -t 2 -r " + kData + "/ref.fa -i " + dir_.file("s.bam") +
                    " --interval chr1:1-2200 --algo CoverageMetrics --include_ref_N " + options + " " + dir_.file("d") +
                    " 2>/dev/null");
    std::map<std::string, std::vector<std::string>> rows;
    const std::string text = testutil::readFile(dir_.file("d"));
    size_t from = 0;
    while (from < text.size()) {
      const size_t nl = text.find('\n', from);
      std::vector<std::string> f;
      std::string line = text.substr(from, nl - from);
      for (size_t p = 0;;) {
        const size_t tab = line.find('\t', p);
        f.push_back(line.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
        if (tab == std::string::npos) break;
        p = tab + 1;
      }
      rows[f[0]] = f;
      from = nl + 1;
    }
    return rows;
  }
  testutil::TempDir dir_;
};

TEST_F(CoverageSmallTest, OverlappingMatesBaseCountsDeletionsAndShortFragments) {
  struct Case {
    std::string options;
    std::map<std::string, std::string> depthAt;  // locus -> Total_Depth
  } cases[] = {
      {"", {{"chr1:105", "1"}, {"chr1:106", "2"}, {"chr1:108", "2"}, {"chr1:111", "1"}}},
      {"--count_type 1", {{"chr1:106", "1"}, {"chr1:108", "1"}, {"chr1:110", "1"}, {"chr1:111", "1"}}},
      // Disagreeing bases count nowhere; a low first-mate quality passes the base to the second.
      {"--count_type 2", {{"chr1:106", "1"}, {"chr1:108", "0"}, {"chr1:109", "0"}, {"chr1:110", "1"}}},
      {"--count_type 2 --min_base_qual 10", {{"chr1:107", "1"}, {"chr1:108", "0"}}},
      {"", {{"chr1:206", "0"}, {"chr1:208", "1"}}},
      {"--include_del", {{"chr1:206", "1"}, {"chr1:207", "1"}}},
      {"--ignore_del_sites --include_del", {{"chr1:206", "0"}}},
      // Forward read of fragment 80 counts to 1081; the reverse read from its mate's start.
      {"", {{"chr1:1081", "2"}, {"chr1:1082", "1"}, {"chr1:2010", "0"}, {"chr1:2011", "2"}, {"chr1:2091", "2"},
            {"chr1:2092", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const auto rows = depth(c.options);
    for (const auto& [locus, value] : c.depthAt) EXPECT_EQ(rows.at(locus).at(1), value) << locus;
  }
  // Base counts per library; D only with include_del.
  auto rows = depth("--partition library --print_base_counts --count_type 2");
  EXPECT_EQ(rows.at("Locus"), (std::vector<std::string>{"Locus", "Total_Depth", "library_Average_Depth", "S1_lb_L1_Depth",
                                                        "S1_lb_L1_base_counts", "S1_lb_L2_Depth", "S1_lb_L2_base_counts"}));
  EXPECT_EQ(rows.at("chr1:106"),
            (std::vector<std::string>{"chr1:106", "1", "0.50", "1", "A:0 C:1 G:0 T:0 N:0 ", "0", "A:0 C:0 G:0 T:0 N:0 "}));
  EXPECT_EQ(rows.at("chr1:302"), (std::vector<std::string>{"chr1:302", "1", "0.50", "0", "A:0 C:0 G:0 T:0 N:0 ", "1",
                                                           "A:0 C:0 G:0 T:0 N:1 "}));
  rows = depth("--print_base_counts --include_del --min_base_qual 10");
  EXPECT_EQ(rows.at("chr1:206"), (std::vector<std::string>{"chr1:206", "1", "1.00", "1", "A:0 C:0 G:0 T:0 N:0 D:1"}));
  EXPECT_EQ(rows.at("chr1:303"), (std::vector<std::string>{"chr1:303", "1", "1.00", "1", "A:0 C:0 G:0 T:0 N:1 D:0"}));
  EXPECT_EQ(rows.at("chr1:107"), (std::vector<std::string>{"chr1:107", "1", "1.00", "1", "A:0 C:1 G:0 T:0 N:0 D:0"}));
}

TEST_F(CoverageSmallTest, TwoPartitionsWithGeneSummaries) {
  // GA covers 1-1050 with exons 101-300 and 1001-1050; GB from 90 on, after GA in the file; the
  // interval 2001-2100 lies in no gene.
  const std::string genes =
      "0\\tNM_1\\tchr1\\t+\\t0\\t1050\\t0\\t1050\\t2\\t100,1000,\\t300,1050,\\t0\\tGA\\tcmpl\\tcmpl\\t0,0,\\n"
      "0\\tNM_2\\tchr1\\t+\\t90\\t400\\t90\\t400\\t1\\t90,\\t400,\\t0\\tGB\\tcmpl\\tincmpl\\t0,\\n"
      "0\\tNM_3\\tchr1\\t+\\t5000\\t6000\\t5000\\t6000\\t1\\t5000,\\t6000,\\t0\\tGC\\tcmpl\\tcmpl\\t0,\\n";
  testutil::check("printf '" + genes + "' > " + dir_.file("genes.txt"));
  testutil::check(kDriver + " -r " + kData + "/ref.fa -i " + dir_.file("s.bam") +
                  " --interval chr1:101-200,chr1:2001-2100 --algo CoverageMetrics --partition sample --partition " +
                  "library --gene_list " + dir_.file("genes.txt") + " " + dir_.file("d") + " 2>/dev/null");
  for (const std::string part : {"sample", "library"}) {
    for (const char* suffix : kSuffixes) EXPECT_FALSE(testutil::readFile(dir_.file("d." + part + "_" + suffix)).empty());
  }
  // The first interval goes to GA alone (the earlier line), the second to UNKNOWN; GB and GC
  // have no row.
  EXPECT_EQ(testutil::readFile(dir_.file("d.sample_gene_summary")),
            "Gene\ttotal_coverage\taverage_coverage\tS1_total_cvg\tS1_mean_cvg\tS1_granular_Q1\tS1_granular_median"
            "\tS1_granular_Q3\tS1_%_above_15\n"
            "UNKNOWN\t171\t1.71\t171\t1.71\t3\t3\t3\t0.0\n"
            "GA\t20\t0.20\t20\t0.20\t1\t1\t1\t0.0\n");
  const std::string library = testutil::readFile(dir_.file("d.library_gene_summary"));
  EXPECT_NE(library.find("\nUNKNOWN\t171\t1.71\t171\t1.71\t3\t3\t3\t0.0\t0\t0.00\t1\t1\t1\t0.0\n"), std::string::npos)
      << library;
  EXPECT_NE(library.find("\nGA\t20\t0.20\t10\t0.10\t1\t1\t1\t0.0\t10\t0.10\t1\t1\t1\t0.0\n"), std::string::npos) << library;
  EXPECT_EQ(testutil::readFile(dir_.file("d.library_summary")).substr(0, 20), "sample_id\ttotal\tmean");
}

// The largest --histogram_high the option allows takes the memory of the data, not of the value
// (a table of every depth up to it would take 4 GB): the run stays under a limit of 1 GB of
// address space. A histogram scale is taken in any case, as its usage says.
TEST(CoverageMetricsDriverTest, AHistogramUpToTheLargestDepthTakesTheMemoryOfTheData) {
  testutil::TempDir dir;
  const std::string run = kDriver + " -t 2 -r " + kData + "/ref.fa -i " + kData + "/sample.bam --interval chr1 " +
                          "--algo CoverageMetrics --omit_base_output ";
  for (const char* scale : {"log", "LINEAR"}) {
    SCOPED_TRACE(scale);
    const testutil::RunResult r = testutil::run("ulimit -v 1000000 && " + run + "--histogram_scale " + scale +
                                                " --histogram_high 2147483647 " + dir.file("cov"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(testutil::readFile(dir.file("cov.sample_summary")).find("sample1\t"), std::string::npos);
  }
  testutil::check(run + "--histogram_scale linear --histogram_high 2147483647 " + dir.file("lower"));
  for (const char* suffix : kSuffixes) {
    EXPECT_EQ(testutil::readFile(dir.file(std::string("cov.sample_") + suffix)),
              testutil::readFile(dir.file(std::string("lower.sample_") + suffix)))
        << suffix;
  }
}

TEST(CoverageMetricsDriverTest, MessagesOfBadCommandLinesAndOutputs) {
  testutil::TempDir dir;
  const std::string d = dir.path() + "/";
  const std::string ref = kData + "/ref.fa", bam = kData + "/sample.bam";
  const std::string both = " -r " + ref + " -i " + bam + " --algo CoverageMetrics ";
  struct Case {
    std::string command;
    int status;
    std::string message;
  } cases[] = {
      {both + "--bogus " + d + "o", 1, "CoverageMetrics: unknown option"},
      {both + "--partition Sample " + d + "o", 1,
       "CoverageMetrics: unknown partition Sample (must be readgroup, or one or more of sample, library, platform, "
       "center, comma-separated)"},
      {both + "--partition readgroup,sample " + d + "o", 1,
       "CoverageMetrics: unsupported partition readgroup,sample, readgroup cannot combine with the others: give it "
       "as a --partition of its own"},
      {both + "--histogram_scale ln " + d + "o", 1, "CoverageMetrics: invalid histogram_scale ln (must be one of log, linear)"},
      {both + "--histogram_high 1 " + d + "o", 1, "CoverageMetrics: invalid histogram layout"},
      {both + "--histogram_bin_count 0 " + d + "o", 1, "CoverageMetrics: invalid histogram_bin_count 0"},
      // Numbers are whole and in range, refused before any output is created.
      {both + "--min_map_qual 2O " + d + "o", 1, "CoverageMetrics: invalid min_map_qual 2O"},
      {both + "--min_base_qual -2 " + d + "o", 1, "CoverageMetrics: invalid min_base_qual -2"},
      {both + "--max_map_qual 10 --min_map_qual 20 " + d + "o", 1, "CoverageMetrics: min_map_qual 20 is above max_map_qual 10"},
      {both + "--max_base_qual abc " + d + "o", 1, "CoverageMetrics: invalid max_base_qual abc"},
      {both + "--count_type 3 " + d + "o", 1, "CoverageMetrics: invalid count_type 3"},
      {both + "--cov_thresh 15% " + d + "o", 1, "CoverageMetrics: invalid cov_thresh 15%"},
      {both + "--histogram_low -1 " + d + "o", 1, "CoverageMetrics: invalid histogram_low -1"},
      {both + "--histogram_high 5e2 " + d + "o", 1, "CoverageMetrics: invalid histogram_high 5e2"},
      {both + "--gene_list " + d + "none.txt " + d + "o", 1, "CoverageMetrics: Failed to open RefSeq file " + d + "none.txt, No such file or directory"},
      {both, 1, "CoverageMetrics: missing output file"},
      {both + d + "o " + d + "p", 1, "CoverageMetrics: extra argument after output"},
      {" -i " + bam + " --algo CoverageMetrics " + d + "o", 1, "CoverageMetrics: missing reference"},
      {" -r " + ref + " --algo CoverageMetrics " + d + "o", 1, "CoverageMetrics: missing bam input"},
      {" --algo CoverageMetrics " + d + "o", 1, "CoverageMetrics: missing reference and bam input"},
      {both + d + "none/o", 1, "CoverageMetrics: cannot open file " + d + "none/o, No such file or directory"},
      {" -r " + ref + " -i " + bam + " --shard chr1:1-1000 --algo CoverageMetrics " + d + "o", 255,
       "Algo CoverageMetrics does not support sharded traversal mode"},
      // The summaries are named after the output: a device would get them beside it, in /dev.
      {both + "/dev/full", 1,
       "CoverageMetrics: cannot write to /dev/full, which is no regular file: the summary files are named after the output"},
  };
  for (const Case& c : cases) {
    const testutil::RunResult r = testutil::run(kDriver + c.command);
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.command << "\n" << r.err;
  }
  // A summary file that cannot be created: a directory of its name.
  testutil::check("mkdir -p " + d + "ro/o.sample_summary");
  const testutil::RunResult r = testutil::run(kDriver + both + d + "ro/o");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("CoverageMetrics: cannot open file " + d + "ro/o.sample_summary"), std::string::npos) << r.err;
}

}  // namespace
