// The driver's command line end to end: usage, version, option errors, help path, phases and
// exit statuses, each through a real process.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testutil.h"

namespace {

// Both paths come from build macros. They are std::string rather than char pointers so that a test
// can append its argument text with +; for that reason the argument strings below begin with a
// space.
const std::string kDriver = KORV_DRIVER_BIN;
// A separate driver binary that also accepts TestAlgo, HiddenTestAlgo and JobFail. The failure,
// help and run-log tests depend on it, because those algorithms can be told to fail or to post
// jobs.
const std::string kTestDriver = KORV_TESTALGO_DRIVER_BIN;

// Builds the complete help text for exact comparison, so a new driver option or a reworded
// description must be repeated here down to the spacing. The program name goes in twice, in the
// first line and in the hint about algorithm help. The algorithm list ends the text without a
// newline of its own, so the caller's list has to bring one.
std::string expectedUsage(const std::string& prog, const std::string& algos) {
  return "Usage: " + prog + " [options] --algo <algo_name> [algo_options]\n"
         "\n"
         "Options:\n"
         "  -r, --reference       Reference file (FASTA)\n"
         "  -i, --input           Read sequence input file (BAM/CRAM)\n"
         "  -q, --qual_cal        Base quality calibration table\n"
         "  -t, --thread_count    Number of threads; without it, one per processor\n"
         "                        [an integer from 1 to 1024]\n"
         "      --interval        Interval string or file (BED/Picard)\n"
         "      --interval_padding\n"
         "                        Amount to pad all intervals\n"
         "                        [an integer from 0 to 2147483647; default: 0]\n"
         "      --skip_no_coor    Skip unmapped reads\n"
         "      --shard           Regions of this part of a split run; join the parts with --merge\n"
         "      --shard_param     Shard size/step size of the traversal, in bases\n"
         "                        [default: 1000000/1000]\n"
         "      --version         Display version string\n"
         "  -h, --help            Display help information\n"
         "      --read_filter     Read filter name and params\n"
         "\n"
         "For algo specific help information, type\n"
         "    " + prog + " --help --algo <algo_name>\n"
         "\n"
         "Available algos:\n" + algos;
}

// Every listed algorithm, in name order (VariantEvaluator and REri are registered but not
// listed), one to a line.
const std::string kTestAlgoList = [] {
  // Each name gets two leading spaces and a closing newline, the layout under "Available algos:".
  // The help test also rewrites this string into a comma-separated list and relies on exactly that
  // layout.
  std::string list;
  // The order matters because the result is compared as one string. HiddenTestAlgo and JobFail are
  // run by name further down yet do not appear here, so the usage text must leave them out.
  for (const char* name : {
           "AlignmentStat",
           "ApplyVarCal",
           "ContaminationAssessment",
           "CoverageMetrics",
           "DOzoduduvodu",
           "Dedup",
           "GCBias",
           "GVCFtyper",
           "Genotyper",
           "Haplotyper",
           "HsMetricAlgo",
           "InsertSizeMetricAlgo",
           "LocusCollector",
           "MeanQualityByCycle",
           "Pairvex",
           "QualCal",
           "QualDistribution",
           "RNASplitReadsAtJunction",
           "ReadWriter",
           "Realigner",
           "TestAlgo",
           "TraversalOnly",
           "VarCal",
           "ZUviv",
       })
    list += std::string("  ") + name + "\n";
  return list;
}();

// The empty string is the run without arguments. Asking for help counts as success with status 0,
// yet the text goes to standard error and standard output stays empty.
TEST(DriverCli, UsageWithoutArgumentsOrWithHelpAlone) {
  for (const char* args : {"", " --help", " -h"}) {
    SCOPED_TRACE(args);
    auto r = testutil::run(kTestDriver + args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expectedUsage(kTestDriver, kTestAlgoList));
  }
}

// The version goes to standard output, unlike the usage text, and nothing may come with it. The
// same version string opens the run log checked in the non-traversal test, so both expectations
// change together.
TEST(DriverCli, VersionOnStandardOutput) {
  auto r = testutil::run(kDriver + " --version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "korvalin-genomics-201611.03\n");
  EXPECT_EQ(r.err, "");
}

// One bad command line with the error it must give. Use exact when the message is all that the
// driver prints, and leave it false when a usage text, an algorithm list or other variable words
// follow.
struct FailureCase {
  const char* args;
  const char* message;  // expected on standard error (first line, or whole when exact)
  bool exact;
};

// Status 1 stands for a run refused during setup, which includes an algorithm whose constructor
// throws. A failure in init or finalize ends with 255 instead, as the phase test below checks.
TEST(DriverCli, OptionAndSetupFailuresExitWithOne) {
  // Some rows also fix which check comes first: X is no listed algorithm, yet "-t 0 --algo X" must
  // report the thread count alone. The numbers sit at the edges: 1025 is one above the limit, and
  // 99999999999 cut to 32 bits would become 1215752191 and wrongly draw the "at most 1024"
  // message. 9999999999999G is a plain number that fits 64 bits until its suffix is applied.
  const FailureCase cases[] = {
      {" -t 0 --algo X", "Invalid thread count 0\n", true},
      {" -t abc --algo X", "Invalid thread count abc\n", true},
      {" --passthru --algo Nope", "Unknown algo Nope: the algorithms are AlignmentStat, ApplyVarCal, ", false},
      {" --passthru --algo testalgo", "Unknown algo testalgo: algorithm names are case-sensitive; did you mean "
                                      "TestAlgo?\n", true},
      {" --passthru", "Please specify at least one algo.\nUsage: ", false},
      {" --passthru --algo", "Missing algo name\n", true},
      {" --scheduler_memory_capacity 2x --algo TestAlgo", "Invalid scheduler_memory_capacity 2x\n", true},
      // Every driver number is read whole: no prefix, no wrap, no shift overflow.
      {" -t 4x --algo X", "Invalid thread count 4x\n", true},
      {" -t 99999999999 --algo X", "Invalid thread count 99999999999\n", true},
      {" -t 1025 --algo X", "Invalid thread count 1025, -t takes at most 1024\n", true},
      {" --interval_padding abc --algo TestAlgo", "Invalid interval_padding abc (must be an integer of at least 0)\n", true},
      {" --scheduler_capacity 10k --algo TestAlgo", "Invalid scheduler_capacity 10k\n", true},
      {" --shard_group_ref_len '' --algo TestAlgo", "Invalid shard_group_ref_len \n", true},
      {" --shard_group_chr_num 1.5 --algo TestAlgo", "Invalid shard_group_chr_num 1.5\n", true},
      {" --debug on --algo TestAlgo", "Invalid debug on\n", true},
      {" --progress 0x1 --algo TestAlgo", "Invalid progress 0x1\n", true},
      {" --scheduler_memory_capacity -1 --algo TestAlgo", "Invalid scheduler_memory_capacity -1\n", true},
      {" --scheduler_memory_capacity 9999999999999G --algo TestAlgo",
       "Invalid scheduler_memory_capacity 9999999999999G\n", true},
      {" --shard_param 1000x --algo TestAlgo", "Invalid --shard_param 1000x", false},
      {" --inter_shard_group_steal_policy huge --algo TestAlgo",
       "Invalid --inter_shard_group_steal_policy huge, least/most/random expected\n", true},
      {" --intra_shard_group_steal_policy huge --algo TestAlgo",
       "Invalid --intra_shard_group_steal_policy huge, first/last/random expected\n", true},
      {" --shard chr1:1-100 --algo TestAlgo", "Non-sharded mode with --shard options\n", true},
      {" --passthru --shard chr1:1-100 --algo TestAlgo", "Non-sharded mode with --shard options\n", true},
      {" --shard_param 0/1000 --algo TestAlgo", "Invalid --shard_param 0/1000", false},
      {" --shard_param 1000/-5 --algo TestAlgo", "Invalid --shard_param 1000/-5", false},
      {" --shard_param abc --algo TestAlgo", "Invalid --shard_param abc", false},
      {" --passthru --algo TestAlgo --fail ctor", "TestAlgo: failing in constructor\n", true},
      {" --passthru --algo TestAlgo --bogus", "TestAlgo: bad option\n", false},
      // A word that no driver option takes is named with the option before it, never dropped.
      {" -i t.bam n.bam --algo TestAlgo",
       "Unexpected word 'n.bam' after '-i t.bam': no driver option takes it; give -i again for each value "
       "(-i t.bam -i n.bam)\n", true},
      {" --interval chr1:1-2 chr2:1-2 --algo TestAlgo",
       "Unexpected word 'chr2:1-2' after '--interval chr1:1-2': no driver option takes it; --interval takes one "
       "list: join its regions with commas (--interval chr1:1-2,chr2:1-2)\n", true},
      {" --passthru on --algo TestAlgo", "Unexpected word 'on' after '--passthru': no driver option takes it; "
       "--passthru takes no value\n", true},
      {" -t 2 4 --algo TestAlgo", "Unexpected word '4' after '-t 2': no driver option takes it; -t takes one value\n", true},
      {" in.bam --passthru --algo TestAlgo", "Unexpected word 'in.bam': no driver option takes it; driver options "
       "begin with - or --, and each algorithm with its outputs follows --algo\n", true},
      {" --passthru -- x --algo TestAlgo", "Unexpected word 'x' after '--': no driver option takes it; -- ends the "
       "driver options\n", true},
      // A driver option that takes one value, given again with another, as an algorithm's option is.
      {" -t 1 -t 2 --algo TestAlgo", "-t (--thread_count) is given twice, as 1 and as 2: it takes one value; give it "
       "once\n", true},
      {" -r a.fa --reference b.fa --algo TestAlgo", "-r (--reference) is given twice, as a.fa and as b.fa: it takes "
       "one value; give it once\n", true},
      {" --interval_padding 3 --interval_padding 4 --algo TestAlgo", "--interval_padding is given twice, as 3 and as "
       "4: it takes one value; give it once\n", true},
      {" --debug 0 --debug 1 --algo TestAlgo", "--debug is given twice, as 0 and as 1: it takes one value; give it "
       "once\n", true},
      {" --shard_param 5000/100 --shard_param 20000 --algo TestAlgo", "--shard_param is given twice, as 5000/100 and "
       "as 20000: it takes one value; give it once\n", true},
      // An abbreviation of several driver options is refused, not read as the first of them.
      {" --shard_ 100/10 --algo TestAlgo", "option '--shard_' is ambiguous; possibilities: '--shard_group_ref_len' "
       "'--shard_group_chr_num' '--shard_param'", false},
  };
  for (const auto& c : cases) {
    // The checks in this loop do not stop the test, so the trace is what tells which command line
    // a failure belongs to.
    SCOPED_TRACE(c.args);
    auto r = testutil::run(kTestDriver + c.args);
    EXPECT_EQ(r.status, 1);
    // Exact rows compare all of standard error, which also proves that no usage text or second
    // error follows. The others accept the message at any place in the output.
    if (c.exact) EXPECT_EQ(r.err, c.message);
    else EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// An unknown option among the driver's is named once, with the usual cause (an algorithm's
// option before --algo) and the driver's own options; an option without its value is named.
TEST(DriverCli, UnknownDriverOptionPrintsUsage) {
  // Shared ending of the unknown-option message, so the rows differ only in the option named. It
  // holds the driver's path because the message suggests a command that can be run as printed.
  const std::string fix = ": no driver option has this name; an algorithm's options go after its --algo NAME (`" +
                          kTestDriver + " --help --algo NAME` lists them)\n";
  // Whole-output equality with this appended shows that the option is named just once and that the
  // usage follows directly. The rows for a missing value leave it out, so those errors must print
  // their single line and no usage.
  const std::string usage = expectedUsage(kTestDriver, kTestAlgoList);
  // The expected text is a std::string here because it is put together at run time. The rows with
  // --jobs and -j use real options of TestAlgo, placed before --algo where the driver must refuse
  // them.
  const struct {
    const char* args;
    std::string err;
  } cases[] = {
      {" --no_such_option --algo TestAlgo", "Unknown option --no_such_option" + fix + usage},
      {" --jobs 4 --algo TestAlgo", "Unknown option --jobs" + fix + usage},
      {" -j 4 --algo TestAlgo", "Unknown option -j" + fix + usage},
      {" --passthru -t", "option -t needs a value\n"},
      {" --passthru --interval", "option --interval needs a value\n"},
  };
  for (const auto& c : cases) {
    auto r = testutil::run(kTestDriver + c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

// The unknown name stands between two good ones to show that it stops neither: both helps are
// printed, in command-line order, and the status is still 1.
TEST(DriverCli, HelpServesEveryGroupAndSkipsUnknownOnes) {
  auto r = testutil::run(kTestDriver + " --help --algo TestAlgo --algo Nope --algo HiddenTestAlgo");
  EXPECT_EQ(r.status, 1);
  // Both test algorithms must print this same option text; only the "Usage:" line above it
  // differs.
  const std::string usage =
      "Options:\n"
      "  -j, --jobs            Number of pool jobs to post in init\n"
      "      --fail            Where to fail: init, finalize, ctor, uncaught\n";
  std::string names = kTestAlgoList;
  // Turns the one-per-line list into the form used in the error message. Each newline with its two
  // spaces becomes a comma and a space, so "  Dedup\n  GCBias\n" becomes "  Dedup, GCBias\n". The
  // loop ends because the replacement contains no newline, and the last newline stays since no
  // spaces follow it.
  for (size_t at; (at = names.find("\n  ")) != std::string::npos;) names.replace(at, 3, ", ");
  // substr(2) drops the two spaces before the first name, which the loop leaves alone because no
  // newline precedes them.
  const std::string unknown = "Unknown algo Nope: the algorithms are " + names.substr(2);
  // The unknown-name message already ends in a newline, so the one added after it makes a blank
  // line. The newline after the first usage does the same, which separates the three answers.
  EXPECT_EQ(r.err, "Usage: --algo TestAlgo [options]\n" + usage + "\n" + unknown + "\n" +
                       "Usage: --algo HiddenTestAlgo [options]\n" + usage);
}

// The -j 500 belongs to the first group alone, so 500 jobs go through a pool of 4 threads and init
// must report that all of them ran. The second group shows that another algorithm in the same run
// reaches finalize.
TEST(DriverCli, NonTraversalRunGoesThroughInitAndDoneOnThePool) {
  auto r = testutil::run(kTestDriver + " -t 4 --passthru --algo TestAlgo -j 500 --algo HiddenTestAlgo");
  // Stops here on failure, since the log and report checks below would only add noise after a
  // failed run.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("TestAlgo TestAlgo init ran 500 jobs\n"), std::string::npos);
  EXPECT_NE(r.err.find("TestAlgo HiddenTestAlgo finalize\n"), std::string::npos);

  // The run log opens with the version, the machine and the thread line.
  EXPECT_EQ(r.err.rfind("sw version: korvalin-genomics-201611.03\nos version: ", 0), 0u) << r.err;
  // The maximum depends on the machine, so only its form is checked, while the 4 must be the value
  // given with -t.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\nthreads: 4 max [0-9]+\n")));
  // The count is 0 because the command line names no input file.
  EXPECT_NE(r.err.find("\nalgo: TestAlgo HiddenTestAlgo\nreads: 0\n"), std::string::npos);

  // The timing report: one line per counter, then the overall line, in the exact format.
  const std::string t = "[0-9]+\\.[0-9]{3}";
  const std::regex counter("(^|\n)(done|init): [0-9]+ calls " + t + " user " + t + " sys " + t + " real\n");
  // One call is expected although two algorithms run, so the counter covers the phase for the
  // whole run and not each algorithm. The leading newline ties the match to the start of a line.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\ndone: 1 calls " + t + " user " + t + " sys " + t + " real\n")));
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\ninit: 1 calls " + t + " user " + t + " sys " + t + " real\n")));
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\noverall: [0-9]+ mem " + t + " user " + t + " sys " + t + " real\n$")));
  // The report puts done ahead of init, so its lines do not follow the order of the phases. The
  // searches above have already shown that both lines exist; without them a missing init line
  // would give npos and pass this comparison.
  EXPECT_LT(r.err.find("\ndone: "), r.err.find("\ninit: "));
}

// TraversalOnly belongs here and not among the setup failures: its refusal to run under --passthru
// must also end with 255.
TEST(DriverCli, ExceptionInAPhaseEndsTheRunWith255) {
  struct Case { const char* args; const char* message; };
  const Case cases[] = {
      {" --passthru --algo TestAlgo --fail init", "TestAlgo: failing in init\n"},
      {" --passthru --algo TestAlgo --fail finalize", "TestAlgo: failing in finalize\n"},
      {" --passthru --algo TraversalOnly", "Algo TraversalOnly does not support non-traversal mode\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = testutil::run(kTestDriver + c.args);
    EXPECT_EQ(r.status, 255);
    // A search rather than an equality, because run-log lines may stand before the error.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("overall:"), std::string::npos) << "no report after an immediate exit";
  }
}

TEST(DriverCli, AWalkerFailingWhileItsJobsRunEndsTheRunOnceTheyHaveStopped) {
  // Every walker fails at its first step while the job it posted still reads that step's reads;
  // the first error alone is told, and nothing the jobs use is freed before they end (the
  // sanitizer build reports it otherwise).
  const std::string bam = std::string(KORV_TEST_DATA) + "/sample.bam";
  // Whether a job is still reading when its walker fails depends on thread timing, so the run is
  // repeated to give a bad order more chances to show.
  for (int i = 0; i < 3; ++i) {
    auto r = testutil::run(kTestDriver + " -t 4 -i " + bam + " --algo JobFail");
    EXPECT_EQ(r.status, 255) << r.err;
    // Status 255 must come from an ordinary exit; a crash while stopping the jobs would show up as
    // a signal here.
    EXPECT_EQ(r.signal, 0) << r.err;
    const std::string message = "JobFail: failing while a job reads the shard\n";
    const size_t at = r.err.find(message);
    EXPECT_NE(at, std::string::npos) << r.err;
    // Looks for a second copy starting one character after the first. If the first was not found,
    // npos + 1 wraps to 0 and the search simply covers the whole text again, so the line is
    // harmless after a failed check above.
    EXPECT_EQ(r.err.find(message, at + 1), std::string::npos) << "told once: " << r.err;
    // Sanitizer reports carry this word in their heading, so a memory or thread error is caught by
    // its text and not just by the exit status.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  }
}

// Shows the other way a thrown value can end a run: by abort with a backtrace, where the failures
// in init and finalize above exit with 255.
TEST(DriverCli, ForeignExceptionAbortsWithBacktrace) {
  auto r = testutil::run(kTestDriver + " --passthru --algo TestAlgo --fail uncaught");
  // Signal 6 is SIGABRT on Linux, which std::terminate raises by way of abort.
  EXPECT_EQ(r.signal, 6) << r.err;
  // Nothing follows the colon because an int has no what() text to print.
  EXPECT_NE(r.err.find("Uncaught exception \"int\": \n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Backtrace:\n"), std::string::npos) << r.err;
}

// Before --algo the same "-t 0" gives "Invalid thread count 0", the first row of the failure
// table. Here the status is 1 as well, so the missing driver message is what shows that the driver
// left the option to the algorithm.
TEST(DriverCli, DriverOptionsAfterAlgoBelongToTheAlgorithm) {
  // "-t 0" inside the group would be refused by the driver; the algorithm sees it instead.
  auto r = testutil::run(kTestDriver + " --passthru --algo TestAlgo -t 0");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("Invalid thread count"), std::string::npos) << r.err;
}

}  // namespace
