// What a run leaves on disk: a bad output path, or an output that is another file of the run,
// stops it before anything is written; a failed run leaves every existing file as it was; part
// files never sit beside an output that is not a regular file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kBam = kData + "/sample.bam";

const auto sh = &testutil::check;

std::string listing(const std::string& dir) { return sh("ls -A " + dir); }

TEST(FailedRun, AnOutputPathThatCannotBeCreatedStopsTheRunBeforeReading) {
  const std::string in = " -r " + kRef + " -i " + kBam + " --algo ";
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"Dedup --score_info none.gz --metrics nodir/m.txt out.bam", "Dedup: cannot open file nodir/m.txt"},
      {"RNASplitReadsAtJunction --reads_hist nodir/h.txt out.bam",
       "RNASplitReadsAtJunction: cannot open file nodir/h.txt"},
      {"RNASplitReadsAtJunction --splices_hist nodir/s.txt out.bam",
       "RNASplitReadsAtJunction: cannot open file nodir/s.txt"},
      {"ReadWriter nodir/out.bam", "ReadWriter: cannot open file nodir/out.bam"},
      {"CoverageMetrics nodir/cov", "CoverageMetrics: cannot open file nodir/cov"},
      {"GCBias --summary nodir/s.txt gc.txt", "GCBias: cannot open file nodir/s.txt"},
      {"Haplotyper out.vcf.gz --algo ZUviv --call_stats_out nodir/c.txt z.vcf.gz",
       "ZUviv: cannot open file nodir/c.txt"},
      {"Haplotyper sub", "Haplotyper: cannot open file sub, Is a directory"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    sh("mkdir " + dir.file("sub"));
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + in + c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    // Nothing was begun: no output of another algorithm of the run, no part file.
    EXPECT_EQ(listing(dir.path()), "sub\n") << c.args;
  }
}

TEST(FailedRun, AFailedRunLeavesOnlyWhatExistedBefore) {
  const std::string run = kDriver + " -r " + kRef + " -i " + kBam;
  struct Case {
    const char* what;
    std::string command;
    std::string before;  // files made before the run: kept.txt is the user's, old.vcf.gz an old result
    int status;
  } cases[] = {
      {"failing pair-HMM job", "haplotyper_fail_chunk=pairhmm:3 " + run + " -t 4 --algo Haplotyper out.vcf.gz", "", 255},
      {"failing job, output of an earlier run named again",
       "haplotyper_fail_chunk=pairhmm:3 " + run + " -t 4 --algo Haplotyper old.vcf.gz --algo ReadWriter r.bam",
       "old.vcf.gz old.vcf.gz.tbi kept.txt", 255},
      {"side file refused, older outputs untouched", run + " --algo ReadWriter old.vcf.gz --algo Dedup --metrics nodir/m r.bam",
       "old.vcf.gz kept.txt", 1},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    if (!c.before.empty()) sh("cd " + dir.path() + " && for f in " + c.before + "; do echo old > $f; done");
    const std::string before = sh("cd " + dir.path() + " && ls -A && cat /dev/null * | md5sum");
    auto r = testutil::run("cd " + dir.path() + " && " + c.command);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_EQ(sh("cd " + dir.path() + " && ls -A && cat /dev/null * | md5sum"), before) << c.what << "\n" << r.err;
  }
}

const auto snapshot = &testutil::snapshot;

TEST(FailedRun, AnExistingOutputAndItsIndexOutliveAFailedRunUnchanged) {
  struct Kind {
    const char* algo;
    const char* output;
    const char* index;  // empty: none
  } kinds[] = {
      {"ReadWriter", "out.bam", ".bai"},
      {"ReadWriter", "out.cram", ".crai"},
      {"Haplotyper", "out.vcf.gz", ".tbi"},
      {"Haplotyper --emit_mode gvcf", "out.g.vcf.gz", ".tbi"},
      {"AlignmentStat", "out.txt", ""},
      {"QualCal", "out.table", ""},
      {"LocusCollector", "out.score.gz", ".tbi"},
  };
  struct Failure {
    const char* what;
    const char* env;
    const char* later;  // the algorithms after the one whose output exists
    int status;
  } failures[] = {
      {"option error in a later algorithm", "", "--algo Haplotyper --min_base_qual abc hc.vcf.gz", 1},
      {"bad input found at set-up", "", "--algo Haplotyper --dbsnp missing.vcf.gz hc.vcf.gz", 1},
      {"failure in the traversal", "haplotyper_fail_chunk=pairhmm:3 ", "--algo Haplotyper hc.vcf.gz", 255},
      {"failure at the end", "", "--algo AlignmentStat /dev/full", 255},
  };
  for (const Failure& f : failures) {
    for (const Kind& k : kinds) {
      const std::string what = std::string(f.what) + ", " + k.output;
      testutil::TempDir dir;
      sh("cd " + dir.path() + " && echo old data > " + k.output + " && echo kept > kept.txt" +
         (*k.index ? std::string(" && echo old index > ") + k.output + k.index : std::string()));
      const std::string before = snapshot(dir.path());
      auto r = testutil::run("cd " + dir.path() + " && " + f.env + kDriver + " -t 4 -r " + kRef + " -i " + kBam +
                             " --algo " + k.algo + " " + k.output + " " + f.later);
      EXPECT_EQ(r.status, f.status) << what << "\n" << r.err;
      EXPECT_EQ(snapshot(dir.path()), before) << what << "\n" << r.err;
    }
  }
}

TEST(FailedRun, AnOutputThatIsAnotherFileOfTheRunIsRefusedBeforeAnythingIsWritten) {
  const std::string reads = " -r ref.fa -i in.bam ";
  struct Case {
    const char* what;
    std::string args;
    std::string message;
  } cases[] = {
      {"the input", reads + "--algo ReadWriter in.bam", "ReadWriter: output in.bam is also an input"},
      {"the input through a symlink", reads + "--algo ReadWriter link.bam",
       "ReadWriter: output link.bam is also an input"},
      {"the input through a hard link", reads + "--algo ReadWriter hard.bam",
       "ReadWriter: output hard.bam is also an input"},
      {"the index of an input", reads + "--algo ReadWriter out.bam --algo AlignmentStat in.bam.bai",
       "AlignmentStat: output in.bam.bai is also an input"},
      {"the reference's index", reads + "--algo AlignmentStat ref.fa.fai",
       "AlignmentStat: output ref.fa.fai is also an input"},
      {"a -q table", reads + "-q recal.table --algo QualCal recal.table", "QualCal: output recal.table is also an input"},
      {"a --dbsnp file", reads + "--algo Haplotyper --dbsnp old.vcf.gz old.vcf.gz",
       "Haplotyper: output old.vcf.gz is also an input"},
      {"two algorithms, one path", reads + "--algo AlignmentStat m.txt --algo GCBias --summary s.txt m.txt",
       "GCBias: output m.txt is also an output of AlignmentStat (m.txt)"},
      {"a side file and a main output", reads + "--algo Dedup --score_info s.gz --metrics out.bam out.bam",
       "Dedup: output out.bam is also an output of Dedup (out.bam)"},
      {"a merged output named like a part", " --algo Haplotyper --merge old.vcf.gz old.vcf.gz part.vcf.gz",
       "Haplotyper: output old.vcf.gz is also an input"},
      // Standard input is known by the file the shell opened, not by the name it came by.
      {"the list of gVCFs on standard input", " -r ref.fa --algo GVCFtyper -v - list.vcf < list.vcf",
       "GVCFtyper: output list.vcf is also an input: it is the file on standard input"},
      {"that list after the output", " -r ref.fa --algo GVCFtyper list.vcf - < list.vcf",
       "GVCFtyper: output list.vcf is also an input: it is the file on standard input"},
      {"that list opened through a link", " -r ref.fa --algo GVCFtyper -v - list.vcf < listlink",
       "GVCFtyper: output list.vcf is also an input: it is the file on standard input"},
      {"that list named by a hard link", " -r ref.fa --algo GVCFtyper -v - hardlist.vcf < list.vcf",
       "GVCFtyper: output hardlist.vcf is also an input: it is the file on standard input"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    sh("cd " + dir.path() + " && cp " + kRef + " " + kRef + ".fai " + kBam + " " + kBam + ".bai " + kData +
       "/qualcal/recal.table . && mv sample.bam in.bam && mv sample.bam.bai in.bam.bai && ln -s in.bam link.bam && "
       "ln in.bam hard.bam && echo old > old.vcf.gz && echo old > old.vcf.gz.tbi && echo old > part.vcf.gz && "
       "echo old.vcf.gz > list.vcf && ln -s list.vcf listlink && ln list.vcf hardlist.vcf");
    const std::string before = snapshot(dir.path());
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + c.args);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << c.what;
  }
}

TEST(FailedRun, AKilledRunLeavesExistingOutputsIntactAndItsUnfinishedFilesNamed) {
  testutil::TempDir dir;
  // The coverage counter waits at set-up for a gene list that never comes (a pipe no one writes
  // to), after the collector has begun its output.
  sh("cd " + dir.path() + " && mkfifo genes.txt && echo old > score.gz && echo old > score.gz.tbi && "
     "echo old > stat.txt");
  const std::string before = snapshot(dir.path());
  auto r = testutil::run("cd " + dir.path() + " && { " + kDriver + " -r " + kRef + " -i " + kBam +
                         " --algo LocusCollector score.gz --algo AlignmentStat stat.txt --algo CoverageMetrics "
                         "--gene_list genes.txt cov & } && for i in $(seq 100); do "
                         "ls driver-unfinished.*/score.gz >/dev/null 2>&1 && break; sleep 0.1; done && "
                         "sleep 0.2 && kill -KILL $! && wait $!; ls -d driver-unfinished.*");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.compare(0, 18, "driver-unfinished."), 0) << r.out;
  sh("cd " + dir.path() + " && rm -r driver-unfinished.*");
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(FailedRun, ThreadsThatCannotStartEndTheRunInsteadOfHangingIt) {
  testutil::TempDir dir;
  sh("echo old > " + dir.file("out.bam"));
  // Too little address space for a thousand thread stacks; the timeout turns a hang into 124.
  auto r = testutil::run("cd " + dir.path() + " && ulimit -v 1000000 && timeout 120 " + kDriver + " -t 1000 -r " +
                         kRef + " -i " + kBam + " --algo ReadWriter out.bam");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Cannot start the threads of the run (-t 1000): "), std::string::npos) << r.err;
  EXPECT_EQ(listing(dir.path()), "out.bam\n");
  EXPECT_EQ(sh("cat " + dir.file("out.bam")), "old\n");
}

TEST(FailedRun, AnUnwritableDeviceLeavesNoPartFileAnywhere) {
  testutil::TempDir dir, tmp;
  // A device that refuses every write, as /dev/full does, inside the test's own tree.
  if (testutil::run("mknod " + dir.file("full") + " c 1 7").status != 0) GTEST_SKIP() << "no mknod here";
  // CoverageMetrics refuses the device at set-up: its summaries would be named after it.
  for (const auto& [algo, status] : {std::pair<const char*, int>{"CoverageMetrics", 1}, {"ReadWriter", 255},
                                     {"Haplotyper", 255}}) {
    auto r = testutil::run("TMPDIR=" + tmp.path() + " " + kDriver + " -t 4 --shard_param 20000/2000 -r " + kRef + " -i " +
                           kBam + " --algo " + algo + " " + dir.file("full"));
    EXPECT_EQ(r.status, status) << algo << "\n" << r.err;
    EXPECT_NE(r.err.find(dir.file("full")), std::string::npos) << algo << "\n" << r.err;
    // The device stays, nothing appeared beside it, and the part files are gone.
    EXPECT_EQ(listing(dir.path()), "full\n") << algo;
    EXPECT_EQ(listing(tmp.path()), "") << algo;
  }
}

TEST(FailedRun, PartFilesOfAFifoOutputLeaveNothingBehind) {
  struct Case {
    const char* algo;
    std::string check;  // reads the copy taken from the FIFO
    std::string expected;
  } cases[] = {
      {"ReadWriter", "samtools view -c copy", sh("samtools view -c " + kBam)},
      {"ReadWriter --output_format cram", "samtools view -c -T " + kRef + " copy", sh("samtools view -c " + kBam)},
      {"Haplotyper", "grep -c '^#CHROM' copy", "1\n"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir, tmp;
    auto r = testutil::run("cd " + dir.path() + " && mkfifo out && { cat out > copy & } && TMPDIR=" + tmp.path() + " " +
                           kDriver + " -t 4 --shard_param 20000/2000 -r " + kRef + " -i " + kBam + " --algo " +
                           c.algo + " out; status=$?; wait; exit $status");
    ASSERT_EQ(r.status, 0) << c.algo << "\n" << r.err;
    // No index and no part file beside the FIFO, and the temporary directory is clean again.
    EXPECT_EQ(listing(dir.path()), "copy\nout\n") << c.algo;
    EXPECT_EQ(listing(tmp.path()), "") << c.algo;
    EXPECT_EQ(sh("cd " + dir.path() + " && " + c.check), c.expected) << c.algo;
  }
}

TEST(FailedRun, AFileOfTheRunIsRefusedAsOutputHoweverItIsFound) {
  struct Case {
    const char* what;
    std::string args;
    std::string message;
  } cases[] = {
      {"the input, through /proc", "-r ref.fa -i in.bam --algo ReadWriter /proc/self/cwd/in.bam",
       "ReadWriter: output /proc/self/cwd/in.bam is also an input"},
      {"the input's index, through /dev", "-r ref.fa -i in.bam --algo AlignmentStat /dev/../$/in.bam.bai",
       "AlignmentStat: output /dev/../$/in.bam.bai is also an input"},
      {"a BAM index found without the .bam", "-r ref.fa -i s.bam --algo AlignmentStat s.bai",
       "AlignmentStat: output s.bai is also an input"},
      {"a FASTA index found without the .fa", "-r r.fa -i in.bam --algo AlignmentStat r.fai",
       "AlignmentStat: output r.fai is also an input"},
      {"two dangling links to one new file", "-r ref.fa -i in.bam --algo Haplotyper l1 --algo Genotyper l2",
       "Genotyper: output l2 is also an output of Haplotyper (l1)"},
      {"standard output twice", "-r ref.fa -i in.bam --algo Haplotyper - --algo AlignmentStat -",
       "AlignmentStat: output - is also an output of Haplotyper (-)"},
      {"standard output under two names", "-r ref.fa -i in.bam --algo Haplotyper - --algo AlignmentStat /dev/stdout",
       "AlignmentStat: output /dev/stdout is also an output of Haplotyper (-)"},
      {"one name with no room for its index", "-r ref.fa -i in.bam --algo Haplotyper " + std::string(250, 'v'),
       "Haplotyper: cannot open file " + std::string(250, 'v') + ", File name too long"},
  };
  for (Case& c : cases) {
    testutil::TempDir dir;
    for (std::string* text : {&c.args, &c.message}) {
      for (size_t at; (at = text->find('$')) != std::string::npos;) text->replace(at, 1, dir.path().substr(1));
    }
    sh("cd " + dir.path() + " && cp " + kRef + " ref.fa && cp " + kRef + ".fai ref.fa.fai && cp " + kBam +
       " in.bam && cp " + kBam + ".bai in.bam.bai && cp in.bam s.bam && cp in.bam.bai s.bai && cp ref.fa r.fa && "
       "cp ref.fa.fai r.fai && ln -s t.vcf.gz l1 && ln -s t.vcf.gz l2");
    const std::string before = snapshot(dir.path());
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " " + c.args);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << c.what;
  }
}

// Files read through an option (a gene list, an interval file) are inputs too, and a name is
// judged by where it leads: a link, or an index beside a link.
TEST(FailedRun, EveryFileAnOptionReadsIsAnInputHoweverItIsNamed) {
  const std::string reads = "-r ref.fa -i in.bam ";
  struct Case {
    const char* what;
    std::string args;
    std::string message;
  } cases[] = {
      {"a gene list as another algorithm's output",
       reads + "--algo CoverageMetrics --gene_list genes.txt cov --algo AlignmentStat genes.txt",
       "AlignmentStat: output genes.txt is also an input"},
      {"a gene list as its own algorithm's output", reads + "--algo CoverageMetrics --gene_list genes.txt genes.txt",
       "CoverageMetrics: output genes.txt is also an input"},
      {"an output that the gene list, read later, reaches through a link",
       reads + "--algo AlignmentStat glink.txt --algo CoverageMetrics --gene_list genes.txt cov",
       "AlignmentStat: output glink.txt is also an input"},
      {"an interval file", reads + "--interval iv.bed --algo AlignmentStat iv.bed",
       "AlignmentStat: output iv.bed is also an input"},
      {"a new file whose index name beside the link leads to the input's index", reads + "--algo ReadWriter out.bam",
       "ReadWriter: output out.bam is also an input"},
      {"a descriptor open on a file", reads + "--algo AlignmentStat /dev/fd/3 3>>log.txt",
       "AlignmentStat: cannot open file /dev/fd/3, it is descriptor 3 of the run, open on a file"},
      // Files named after the output would land beside the device or the FIFO.
      {"summaries named after /dev/null", reads + "--algo CoverageMetrics /dev/null",
       "CoverageMetrics: cannot write to /dev/null, which is no regular file: the summary files are named after the output"},
      {"summaries named after a FIFO", reads + "--algo CoverageMetrics fifo",
       "CoverageMetrics: cannot write to fifo, which is no regular file: the summary files are named after the output"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    sh("cd " + dir.path() + " && cp " + kRef + " " + kRef + ".fai " + kBam + " " + kBam +
       ".bai . && mv sample.bam in.bam && mv sample.bam.bai in.bam.bai && "
       "printf '0\\tNM_1\\tchr1\\t+\\t0\\t1050\\t0\\t1050\\t1\\t100,\\t1050,\\t0\\tGA\\tcmpl\\tcmpl\\t0,\\n' > genes.txt && "
       "ln -s genes.txt glink.txt && printf 'chr1\\t0\\t1000\\n' > iv.bed && ln -s new.bam out.bam && "
       "ln -s in.bam.bai out.bam.bai && echo old > log.txt && mkfifo fifo");
    const std::string before = snapshot(dir.path());
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " " + c.args);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << c.what;
  }
}

// The run's own names (part files, old files set aside) never meet a name the user gives: each
// output named is written, whatever it is called.
TEST(FailedRun, AnyOutputNameIsWrittenWhateverTheRunNamesItsOwnFiles) {
  const std::string run = kDriver + " -t 4 --shard_param 20000/2000 -r " + kRef + " -i " + kBam;
  const std::string stats = sh(run + " --algo AlignmentStat - 2>/dev/null");
  struct Case {
    const char* what;
    std::string algos;  // the last one is AlignmentStat, whose output is checked
    std::string before;
    std::string after;  // the listing afterwards
  } cases[] = {
      {"a BAM's part name", "--algo ReadWriter o.bam --algo AlignmentStat o.bam_1", "o.bam_1",
       "o.bam\no.bam.bai\no.bam_1\n"},
      {"a VCF's part name", "--algo Haplotyper h.vcf.gz --algo AlignmentStat h.vcf.gz_0", "h.vcf.gz_0",
       "h.vcf.gz\nh.vcf.gz.tbi\nh.vcf.gz_0\n"},
      {"a coverage table's part name", "--algo CoverageMetrics cov --algo AlignmentStat cov_1", "cov_1", ""},
      {"kept, existing", "--algo AlignmentStat kept", "kept", "kept\n"},
      {"kept beside another existing output", "--algo ReadWriter o.bam --algo AlignmentStat kept", "o.bam o.bam.bai",
       "kept\no.bam\no.bam.bai\n"},
      {"parts, with part files of its own", "--algo Haplotyper parts --algo AlignmentStat .parts", "parts .parts",
       ".parts\nparts\nparts.idx\n"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    sh("cd " + dir.path() + " && for f in " + c.before + "; do echo old > $f; done");
    auto r = testutil::run("cd " + dir.path() + " && " + run + " " + c.algos);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
    const std::string stat = c.algos.substr(c.algos.rfind(' ') + 1);
    EXPECT_EQ(testutil::readFile(dir.file(stat)), stats) << c.what;
    const std::string listing = sh("ls -A " + dir.path());
    if (!c.after.empty()) {
      EXPECT_EQ(listing, c.after) << c.what;
    }
    EXPECT_EQ(listing.find("driver-unfinished"), std::string::npos) << c.what << "\n" << listing;
  }
}

// An index that another tool left beside an output describes the old data, and readers prefer
// some kinds: it goes when the new data comes, under every name readers look for (Picard names
// the index of x.bam x.bai, and of x.cram x.crai). An index of another file (t.bai) stays, as
// does a name beside a table (t.txt.idx), which no reader takes for the index of a table.
TEST(FailedRun, AStaleIndexGoesWithTheOldData) {
  testutil::TempDir dir;
  sh("cd " + dir.path() + " && for f in out.bam out.bam.csi out.bai h.vcf.gz h.vcf.gz.csi t.txt t.txt.idx t.bai "
     "c.cram c.crai; do echo old > $f; done");
  auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + kBam +
                         " --algo ReadWriter out.bam --algo Haplotyper h.vcf.gz --algo AlignmentStat t.txt "
                         "--algo ReadWriter c.cram");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing(dir.path()),
            "c.cram\nc.cram.bai\nc.cram.crai\nh.vcf.gz\nh.vcf.gz.tbi\nout.bam\nout.bam.bai\nt.bai\nt.txt\nt.txt.idx\n");
  EXPECT_EQ(sh("samtools view -c " + dir.file("out.bam") + " chr1"), sh("samtools view -c " + kBam + " chr1"));
  EXPECT_EQ(sh("samtools view -c -T " + kRef + " " + dir.file("c.cram") + " chr1"),
            sh("samtools view -c " + kBam + " chr1"));
  EXPECT_EQ(sh("tabix " + dir.file("h.vcf.gz") + " chr1 | wc -l"),
            sh("bcftools view -H " + dir.file("h.vcf.gz") + " | awk '$1==\"chr1\"' | wc -l"));
}

// What a run is started with or meets on its way never makes it pass old files off as new, or
// write its log into an output, or leave its unfinished files.
TEST(FailedRun, AnUnusualStartOrAVanishingStagingDirectoryLeavesNoWrongFile) {
  const std::string run = kDriver + " -r " + kRef + " -i " + kBam;
  {
    // Started without standard input, output and error, as some schedulers start jobs.
    testutil::TempDir dir;
    sh("cd " + dir.path() + " && " + run + " --algo AlignmentStat expected.txt 2>/dev/null");
    auto r = testutil::run("cd " + dir.path() + " && " + run + " --algo AlignmentStat a.txt --algo ReadWriter o.bam "
                           "<&- >&- 2>&-; echo $?");
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_EQ(testutil::readFile(dir.file("a.txt")), testutil::readFile(dir.file("expected.txt")));
    EXPECT_EQ(sh("samtools view -c " + dir.file("o.bam")), sh("samtools view -c " + kBam));
  }
  {
    // The unfinished files removed while the run computes (a FIFO output that is read only
    // afterwards holds it).
    testutil::TempDir dir;
    sh("cd " + dir.path() + " && echo old > a.txt && mkfifo slow.bam");
    const std::string before = snapshot(dir.path());
    auto r = testutil::run(
        "cd " + dir.path() + " && exec 3<>slow.bam && { " + run +
        " -t 4 --algo AlignmentStat a.txt --algo ReadWriter slow.bam & } && pid=$! && for i in $(seq 200); do "
        "ls driver-unfinished.*/a.txt >/dev/null 2>&1 && break; sleep 0.05; done && "
        "rm -r $(dirname driver-unfinished.*/a.txt) && { cat slow.bam >/dev/null & } && exec 3<&- && wait $pid");
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Failed to put a.txt in place, its unfinished files in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("are gone: No such file or directory; no output was replaced"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  {
    // A run that fails for lack of descriptors still cleans up.
    testutil::TempDir dir;
    sh("cd " + dir.path() + " && echo old > a.txt");
    const std::string before = snapshot(dir.path());
    auto r = testutil::run("cd " + dir.path() + " && ulimit -n 14 && " + run +
                           " -t 4 --algo ReadWriter o.bam --algo Haplotyper h.vcf.gz --algo AlignmentStat a.txt "
                           "--algo ReadWriter p.bam --algo Haplotyper q.vcf.gz");
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << r.err;
  }
}

// Two runs writing the same output at once move their files in one after the other: the data
// and its index always come from one run.
TEST(FailedRun, TwoRunsWritingOneOutputNeverMixTheirFiles) {
  if (testutil::run("strace -V").status != 0) GTEST_SKIP() << "no strace";
  testutil::TempDir dir;
  // The first run waits two seconds between its data and its index, the second half a second
  // before its data, so that without a lock the second run's moves fall between the first's.
  const std::string run = kDriver + " -r " + kRef + " -i " + kBam + " --interval ";
  const std::string slow = "strace -f -qq -o /dev/null -e trace=rename,renameat,renameat2 -e inject=rename,renameat,renameat2:delay_enter=";
  auto r = testutil::run("cd " + dir.path() + " && { " + slow + "2000000:when=2 " + run +
                         "chr1 --algo ReadWriter out.bam & } && a=$! && { " + slow + "500000:when=1 " + run +
                         "chr2 --algo ReadWriter out.bam & } && b=$! && wait $a && wait $b");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string whole = sh("samtools view -c " + dir.file("out.bam"));
  EXPECT_NE(whole, "0\n");
  EXPECT_EQ(sh("samtools idxstats " + dir.file("out.bam") + " | awk '{n += $3 + $4} END {print n}'"), whole);
  EXPECT_EQ(listing(dir.path()), "out.bam\nout.bam.bai\n");
}

// A full disk is named as such, with the output as the user named it, and replaces nothing.
TEST(FailedRun, AFullDiskIsNamedWithTheOutputAsGiven) {
  testutil::SmallDisk disk("200k");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  testutil::TempDir dir;
  const std::string& full = disk.dir.path();
  // A link to the output, with the index kept beside it, lives on the full disk; so does another
  // output.
  sh("cd " + dir.path() + " && echo old > x.bam && echo old > " + full + "/out.bam.bai && echo old > " + full +
     "/o.bam && ln -s " + dir.file("x.bam") + " " + full + "/out.bam && "
     "dd if=/dev/zero of=" + full + "/fill bs=1k count=300 2>/dev/null; true");
  const std::string before = snapshot(dir.path()) + snapshot(full);
  struct Case {
    std::string output;
    std::string message;
  } cases[] = {
      {full + "/out.bam", "Failed to stage " + full + "/out.bam.bai: No space left on device; no output was replaced"},
      {full + "/o.bam", full + "/o.bam: No space left on device"},
  };
  for (const Case& c : cases) {
    auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -t 4 -r " + kRef + " -i " + kBam +
                           " --algo ReadWriter " + c.output);
    EXPECT_EQ(r.status, 255) << c.output << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.output << "\n" << r.err;
    EXPECT_EQ(snapshot(dir.path()) + snapshot(full), before) << c.output;
  }
}

// An input whose close fails (a network or FUSE file system may report an error there) fails
// the run naming the input once, as samtools fails on it, and leaves nothing behind. The first
// close that fails is the probe of the input's kind, so the run stops at set-up.
TEST(FailedRun, AnInputWhoseCloseFailsFailsTheRunNamingIt) {
  if (testutil::run("strace -V").status != 0) GTEST_SKIP() << "no strace";
  testutil::TempDir dir;
  sh("cd " + dir.path() + " && cp " + kBam + " " + kBam + ".bai . && samtools view -C -T " + kRef +
     " -o s.cram sample.bam && samtools index s.cram && echo old > o.bam");
  const std::string before = snapshot(dir.path());
  for (const char* input : {"sample.bam", "s.cram"}) {
    auto r = testutil::run("cd " + dir.path() + " && strace -f -qq -o /dev/null -P " + dir.file(input) +
                           " -e trace=close -e inject=close:error=EIO " + kDriver + " -r " + kRef + " -i " + input +
                           " --algo ReadWriter o.bam");
    EXPECT_EQ(r.status, 1) << input << "\n" << r.err;
    const std::string message = std::string("Failed to close input ") + input + ": Input/output error";
    EXPECT_NE(r.err.find(message), std::string::npos) << input << "\n" << r.err;
    EXPECT_EQ(r.err.find(message), r.err.rfind(message)) << input << "\n" << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << input;
  }
}

// Every close of every input fails in turn, wherever the run opens it: the probes that tell a
// file's kind, the indexes, the reference and its .fai, a -q table, an interval file, a score file
// and its index, known sites as bgzip with .tbi and as plain text with .idx, a CRAM and its .crai.
// Each fails the run (status 1 at set-up, 255 at the end) naming the input once, and leaves the
// folder as it was.
TEST(FailedRun, EveryFailedCloseOfAnInputFailsTheRunNamingIt) {
  if (testutil::run("strace -V").status != 0) GTEST_SKIP() << "no strace";
  testutil::TempDir dir, logs;
  sh("cd " + dir.path() + " && cp " + kBam + " " + kBam + ".bai " + kRef + " " + kRef + ".fai " + kData +
     "/qualcal/recal.table . && samtools view -C -T ref.fa -o s.cram sample.bam && samtools index s.cram && "
     "printf 'chr1\\t0\\t2000\\n' > iv.bed && printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=60000>\\n"
     "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\nchr1\\t100\\t.\\tA\\tC\\t50\\tPASS\\t.\\n' | bgzip > k.vcf.gz && "
     "tabix -p vcf k.vcf.gz && " + kDriver + " -r ref.fa -i sample.bam --algo LocusCollector score.gz "
     "--algo Haplotyper --emit_mode confident p.vcf 2>/dev/null && echo old > o.bam");
  const struct {
    std::string args;
    std::vector<std::string> inputs;
  } cases[] = {
      {"-t 2 -r ref.fa -i sample.bam -q recal.table --interval iv.bed --algo Haplotyper -d k.vcf.gz h.vcf.gz "
       "--algo Dedup --score_info score.gz o.bam",
       {"sample.bam", "sample.bam.bai", "ref.fa", "ref.fa.fai", "recal.table", "iv.bed", "k.vcf.gz", "k.vcf.gz.tbi",
        "score.gz", "score.gz.tbi"}},
      {"-t 2 -r ref.fa -i s.cram --interval chr1:1-2000 --algo Haplotyper -d p.vcf h.vcf.gz",
       {"s.cram", "s.cram.crai", "p.vcf", "p.vcf.idx"}},
  };
  for (const auto& c : cases) {
    const std::string run = "cd " + dir.path() + " && " + kDriver + " " + c.args;
    const std::string trace = logs.file("closes");
    sh("strace -f -y -qq -e trace=close -o " + trace + " sh -c '" + run + " 2>/dev/null'");
    const std::string closes = testutil::readFile(trace);
    // As the run that counted the closes left it.
    const std::string before = snapshot(dir.path());
    for (const std::string& input : c.inputs) {
      const std::string shown = "<" + dir.file(input) + ">)";
      int count = 0;
      for (size_t at = closes.find(shown); at != std::string::npos; at = closes.find(shown, at + 1)) ++count;
      EXPECT_GT(count, 0) << input;
      for (int when = 1; when <= count; ++when) {
        const std::string what = input + ", close " + std::to_string(when) + " of " + std::to_string(count);
        auto r = testutil::run("cd " + dir.path() + " && strace -f -qq -o /dev/null -P " + dir.file(input) +
                               " -e trace=close -e inject=close:error=EIO:when=" + std::to_string(when) + " " +
                               kDriver + " " + c.args);
        EXPECT_TRUE(r.status == 1 || r.status == 255) << what << ": status " << r.status << "\n" << r.err;
        const std::string message = "Failed to close input " + input + ": Input/output error";
        EXPECT_NE(r.err.find(message), std::string::npos) << what << "\n" << r.err;
        EXPECT_EQ(r.err.find(message), r.err.rfind(message)) << what << "\n" << r.err;
        EXPECT_EQ(snapshot(dir.path()), before) << what;
      }
    }
  }
}

TEST(FailedRun, OutputsThatOnlyThrowAwayTheirBytesShareDevNull) {
  testutil::TempDir dir;
  auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -t 4 --shard_param 20000/2000 -r " + kRef + " -i " +
                         kBam + " --algo Haplotyper /dev/null --algo Genotyper /dev/null --algo AlignmentStat /dev/null");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing(dir.path()), "");
}

// Data and index stay together, on the data's own file system: an output named by a link into
// another file system, with an index link beside it, is read through both names afterwards.
TEST(FailedRun, ALinkedOutputOnAnotherFileSystemGetsItsIndexBesideIt) {
  testutil::SmallDisk disk("64m");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  testutil::TempDir dir;
  const std::string& store = disk.dir.path();
  sh("cd " + dir.path() + " && echo old > " + store + "/x.bam && echo old > " + store + "/x.bam.bai && ln -s " + store +
     "/x.bam out.bam && ln -s " + store + "/x.bam.bai out.bam.bai");
  auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + kBam + " --algo ReadWriter out.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing(dir.path()), "out.bam\nout.bam.bai\n");
  EXPECT_EQ(listing(store), "x.bam\nx.bam.bai\n");
  const std::string chr2 = sh("samtools view -c " + kBam + " chr2");
  EXPECT_EQ(sh("samtools view -c " + store + "/x.bam chr2"), chr2);
  EXPECT_EQ(sh("samtools view -c " + dir.file("out.bam") + " chr2"), chr2);
  EXPECT_EQ(testutil::run("samtools idxstats " + store + "/x.bam").status, 0);
}

// What a sticky directory will not let the run replace is refused before the run begins.
TEST(FailedRun, AStickyDirectoryThatKeepsAnotherUsersIndexStopsTheRunAtSetUp) {
  if (const std::string why = testutil::otheruser::whyNot(); !why.empty()) GTEST_SKIP() << why;
  const std::string driver = testutil::otheruser::driver(kDriver);
  testutil::TempDir dir;
  sh("cd " + dir.path() + " && chmod 1777 . && cp " + kRef + " " + kRef + ".fai " + kBam + " " + kBam +
     ".bai . && chmod 0644 * && echo old > out.vcf.gz && echo old > out.vcf.gz.tbi && chmod 0666 out.vcf.gz "
     "out.vcf.gz.tbi && chown 65534 out.vcf.gz");
  const std::string before = snapshot(dir.path());
  auto r = testutil::run("cd " + dir.path() + " && " + testutil::otheruser::kAs + driver +
                         " -r ref.fa -i sample.bam --algo Haplotyper out.vcf.gz");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Haplotyper: cannot open file out.vcf.gz.tbi, Operation not permitted"), std::string::npos)
      << r.err;
  EXPECT_EQ(snapshot(dir.path()), before);
}

}  // namespace
