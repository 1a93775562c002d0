// The joint caller through the real driver: gVCFs of three simulated samples (written by the
// test caller of driver_testalgos from tables of tests/data/gvcftyper/make_tables.py) joined
// into one VCF that bcftools reads and checks against the reference; every sample's genotype
// equals what its own gVCF implies (gvcftyper_check.py); the records do not depend on threads,
// shards or the way inputs are named; hand-written gVCFs show the position rules; bad inputs
// end in errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kTestDriver = KORV_TESTALGO_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kTables = kData + "/gvcftyper/make_tables.py";
const std::string kCheck = kData + "/../integration/gvcftyper_check.py";

const auto sh = &testutil::check;

std::string records(const std::string& path) { return sh("bcftools view -H " + path); }

class GVCFtyperRun : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    sh("python3 " + kTables + " " + kRef + " " + dir->path() + " 3");
    for (int s = 0; s < 3; ++s) {
      std::string name = "S" + std::to_string(s);
      gvcfs.push_back(dir->file(name + ".g.vcf.gz"));
      testutil::make(kTestDriver + " -r " + kRef + " -t 4 --algo TestCaller --table " + dir->file(name + ".txt") +
                         " --sample " + name + " --emit_mode gvcf " + gvcfs.back() + " 2>/dev/null",
                     gvcfs.back());
    }
    inputs = gvcfs[0] + " " + gvcfs[1] + " " + gvcfs[2];
  }
  static void TearDownTestSuite() {
    delete dir;
    gvcfs.clear();
  }

  static testutil::RunResult joint(const std::string& driverOpts, const std::string& algoArgs) {
    return testutil::run(kDriver + " -r " + kRef + " " + driverOpts + " --algo GVCFtyper " + algoArgs);
  }
  static std::string jointOk(const std::string& out, const std::string& driverOpts, const std::string& algoArgs) {
    std::string path = dir->file(out);
    auto r = joint(driverOpts, algoArgs + " " + path + " " + inputs);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }

  static testutil::TempDir* dir;
  static std::vector<std::string> gvcfs;
  static std::string inputs;
};

testutil::TempDir* GVCFtyperRun::dir;
std::vector<std::string> GVCFtyperRun::gvcfs;
std::string GVCFtyperRun::inputs;

TEST_F(GVCFtyperRun, JointCallsMatchEverySamplesOwnRecords) {
  std::string out = jointOk("joint.vcf.gz", "-t 8", "");
  auto view = testutil::run("bcftools view " + out + " > /dev/null");
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.err, "");
  auto norm = testutil::run("bcftools norm --check-ref e -f " + kRef + " " + out + " -o /dev/null");
  EXPECT_EQ(norm.status, 0) << norm.err;
  EXPECT_EQ(sh("bcftools query -l " + out), "S0\nS1\nS2\n");

  std::string report = sh("python3 " + kCheck + " " + out + " " + dir->file("truth.tsv") + " " + inputs);
  EXPECT_NE(report.find("mismatches 0\n"), std::string::npos) << report;
  std::istringstream lines(report);
  std::string sample, word1, word2;
  double jointF1, ownF1;
  int scored = 0;
  while (lines >> sample >> word1 && word1 == "joint" && lines >> jointF1 >> word2 >> ownF1) {
    EXPECT_LE(ownF1 - jointF1, 0.002) << sample;
    ++scored;
  }
  EXPECT_EQ(scored, 3) << report;
  // Spanning deletions and multi-allelic sites are among the records.
  std::string alts = sh("bcftools query -f '%ALT\\n' " + out);
  EXPECT_NE(alts.find("*"), std::string::npos);
  EXPECT_NE(sh("bcftools query -i 'N_ALT>1' -f '%POS\\n' " + out), "");

  std::string h = sh("bcftools view -h " + out);
  EXPECT_NE(h.find("##contig=<ID=chrM,length=16569"), std::string::npos);
  for (const char* absent : {"GVCFBlock", "ID=NON_REF", "ID=END,", "ID=LowQual", "ID=RAW_MQ", "ID=MIN_DP", "ID=SB,"}) {
    EXPECT_EQ(h.find(absent), std::string::npos) << absent;
  }
  // AC, AF and AN, the annotations of the inputs' IDs, and those derived from the gVCF values.
  for (const char* id : {"AC", "AF", "AN", "DP", "MQ", "QD", "FS", "SOR", "BaseQRankSum", "ExcessHet"}) {
    EXPECT_NE(h.find(std::string("##INFO=<ID=") + id + ","), std::string::npos) << id;
  }
}

TEST_F(GVCFtyperRun, RecordsDoNotDependOnThreadsShardsOrInputForms) {
  std::string one = records(jointOk("t1.vcf.gz", "-t 1", ""));
  EXPECT_EQ(records(jointOk("t8.vcf.gz", "-t 8 --shard_param 2000/100", "")), one);

  std::string a = jointOk("a.vcf.gz", "-t 2 --shard chr1:1-31234", "");
  std::string b = jointOk("b.vcf.gz", "-t 2 --shard chr1:31235-60000 --shard chr2 --shard chrM", "");
  std::string merged = dir->file("merged.vcf.gz");
  auto r = testutil::run(kDriver + " --algo GVCFtyper --merge " + merged + " " + a + " " + b);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(records(merged), one);

  // -v inputs, a list on standard input with CRLF ends, blank lines and a path over 1 KB.
  std::string longDir = dir->path();
  for (int i = 0; i < 5; ++i) longDir += "/" + std::string(240, 'd' + i);
  sh("mkdir -p " + longDir + " && cp " + gvcfs[2] + " " + gvcfs[2] + ".tbi " + longDir);
  std::string longPath = longDir + "/S2.g.vcf.gz";
  ASSERT_GT(longPath.size(), 1024u);
  std::ofstream(dir->file("list.txt")) << gvcfs[0] << "\r\n\r\n" << gvcfs[1] << "\r\n\n" << longPath << "\r\n";
  std::string v = dir->file("v.vcf.gz"), listed = dir->file("listed.vcf.gz");
  r = joint("-t 2", "-v " + gvcfs[0] + " -v " + gvcfs[1] + " " + v + " " + gvcfs[2]);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(records(v), one);
  r = testutil::run("cat " + dir->file("list.txt") + " | " + kDriver + " -r " + kRef + " --algo GVCFtyper " + listed +
                    " -");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(records(listed), one);
}

// A run shorter than 32 shards is cut finer by its length alone: the compressed body
// (each part ends a block) is the same at any thread count.
TEST_F(GVCFtyperRun, CompressedBodyDoesNotDependOnThreads) {
  std::string first;
  for (const char* threads : {"1", "3", "64"}) {
    SCOPED_TRACE(threads);
    const std::string body = testutil::bgzfBody(testutil::readFile(jointOk("b" + std::string(threads) + ".vcf.gz",
                                                                           std::string("-t ") + threads, "")));
    ASSERT_GT(testutil::blockStarts(body).size(), 1u);
    if (first.empty()) first = body;
    EXPECT_EQ(body, first);
  }
}

TEST_F(GVCFtyperRun, RepeatedInputsWarnOnceAndAreRefusedWithUniquify) {
  std::string twice = inputs + " " + gvcfs[1] + " " + gvcfs[1];
  std::string plain = dir->file("dup.vcf.gz"), unique = dir->file("uniq.vcf.gz");
  auto r = joint("-t 2", plain + " " + twice);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string warning = "Warning: GVCFtyper: input file " + gvcfs[1] + " specified more than once\n";
  EXPECT_NE(r.err.find(warning), std::string::npos);
  EXPECT_EQ(r.err.find(warning), r.err.rfind(warning));
  EXPECT_EQ(sh("bcftools query -l " + plain), "S0\nS1\nS2\n");
  // Kept as columns of their own, the repeats would call one sample as several: refused, also
  // when the file comes back under another name.
  for (const std::string& again : {gvcfs[1], dir->file("./") + gvcfs[1].substr(gvcfs[1].rfind('/') + 1)}) {
    r = joint("-t 2", "--uniquify_samples " + unique + " " + inputs + " " + again);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("GVCFtyper: input file " + again + " is given twice"), std::string::npos) << r.err;
    EXPECT_NE(testutil::run("test -e " + unique).status, 0);
  }
}

TEST_F(GVCFtyperRun, ManyInputsReportProgress) {
  // 250 copies of one gVCF's chrM and chr2 part under their own sample names.
  std::string list;
  sh("bcftools view -r chr2,chrM " + gvcfs[0] + " -Oz -o " + dir->file("part.g.vcf.gz") + " 2>/dev/null && tabix -p vcf " +
     dir->file("part.g.vcf.gz"));
  sh("cd " + dir->path() + " && for i in $(seq 0 249); do echo C$i > n$i.txt; bcftools reheader -s n$i.txt part.g.vcf.gz" +
     " -o c$i.g.vcf.gz && tabix -p vcf c$i.g.vcf.gz; echo " + dir->path() + "/c$i.g.vcf.gz >> many.txt; done");
  std::string out = dir->file("many.vcf.gz");
  auto r = testutil::run("cat " + dir->file("many.txt") + " | " + kDriver + " -r " + kRef + " -t 8 --algo GVCFtyper " +
                         out + " -");
  ASSERT_EQ(r.status, 0) << r.err;
  size_t prep = r.err.find("Preparing input files\n");
  size_t l0 = r.err.find("Loading input file 0\n"), l1 = r.err.find("Loading input file 100\n");
  size_t l2 = r.err.find("Loading input file 200\n");
  ASSERT_NE(prep, std::string::npos);
  EXPECT_TRUE(prep < l0 && l0 < l1 && l1 < l2 && l2 != std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Loading input file 50\n"), std::string::npos);
  EXPECT_EQ(sh("bcftools query -l " + out + " | wc -l"), "250\n");
  // Every copy is genotyped as the original.
  EXPECT_EQ(sh("bcftools query -f '[%GT ]\\n' " + out + " | awk '{ for (i = 2; i <= NF; ++i) if ($i != $1) bad++ }"
               " END { print bad + 0 }'"),
            "0\n");
}

// A flag among the INFO keys.
const std::string kFlagLine = "##INFO=<ID=DS,Number=0,Type=Flag,Description=\"Downsampled\">\n";

// The INFO and FORMAT lines of the annotations that current gVCFs carry.
const std::string kAnnotationLines =
    "##INFO=<ID=RAW_MQ,Number=1,Type=Float,Description=\"Squared mapping qualities\">\n"
    "##INFO=<ID=RAW_MQandDP,Number=2,Type=Float,Description=\"Squared mapping qualities and depth\">\n"
    "##INFO=<ID=BaseQRankSum,Number=1,Type=Float,Description=\"Base quality rank sum\">\n"
    "##FORMAT=<ID=SB,Number=4,Type=Integer,Description=\"Strand bias\">\n";

TEST_F(GVCFtyperRun, ShortIntervalIsSharedByEveryThread) {
  // An interval far shorter than a shard is cut so that each of 4 threads gets parts of it;
  // the records are those of one thread.
  const std::string one = dir->file("short1.vcf.gz"), four = dir->file("short4.vcf.gz");
  auto r = joint("-t 1 --interval chr1:1-20000", one + " " + inputs);
  ASSERT_EQ(r.status, 0) << r.err;
  r = joint("-t 4 --debug 1 --interval chr1:1-20000", four + " " + inputs);
  ASSERT_EQ(r.status, 0) << r.err;
  size_t shards = 0;
  for (size_t at = r.err.find(" finished in "); at != std::string::npos; at = r.err.find(" finished in ", at + 1)) {
    ++shards;
  }
  EXPECT_GE(shards, 8u) << r.err;
  EXPECT_EQ(records(four), records(one));
}

TEST_F(GVCFtyperRun, InputsShareTheirDescriptorsAcrossThreads) {
  // 40 inputs under a hard limit of 40 + 32 descriptors: each input is opened once, whatever the
  // thread count, so the run fits at 8 threads and calls what an unlimited run calls.
  sh("bcftools view -r chrM " + gvcfs[0] + " -Oz -o " + dir->file("m.g.vcf.gz") + " 2>/dev/null && tabix -p vcf " +
     dir->file("m.g.vcf.gz"));
  sh("cd " + dir->path() + " && for i in $(seq 0 39); do echo F$i > f$i.txt; bcftools reheader -s f$i.txt m.g.vcf.gz" +
     " -o f$i.g.vcf.gz && tabix -p vcf f$i.g.vcf.gz; echo " + dir->path() + "/f$i.g.vcf.gz >> forty.txt; done");
  const std::string limited = dir->file("limited.vcf.gz"), unlimited = dir->file("unlimited.vcf.gz");
  auto r = testutil::run("cat " + dir->file("forty.txt") + " | prlimit --nofile=72:72 " + kDriver + " -r " + kRef +
                         " -t 8 --interval chrM --algo GVCFtyper " + limited + " -");
  ASSERT_EQ(r.status, 0) << r.err;
  r = testutil::run("cat " + dir->file("forty.txt") + " | " + kDriver + " -r " + kRef +
                    " -t 1 --interval chrM --algo GVCFtyper " + unlimited + " -");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("bcftools query -l " + limited + " | wc -l"), "40\n");
  EXPECT_EQ(records(limited), records(unlimited));
}

TEST_F(GVCFtyperRun, EveryInputCountEndsAtEveryThreadCountWithOneThreadsRecords) {
  // Inputs are read a few to a job, and up to a few dozen inputs share the run among several
  // walkers, each of which runs the others' jobs while it waits: every count from 1 to 40 crosses
  // both limits at each thread count. A run that does not end fails here instead of stalling.
  sh("cd " + dir->path() + " && for s in 0 1 2; do bcftools view -r chr2 S$s.g.vcf.gz -Oz -o cm$s.g.vcf.gz " +
     "2>/dev/null; done && for i in $(seq 0 39); do echo N$i > cn.txt && bcftools reheader -s cn.txt " +
     "cm$((i % 3)).g.vcf.gz -o cn$i.g.vcf.gz && tabix -p vcf cn$i.g.vcf.gz || exit 1; done");
  const char* const threads[] = {"1", "2", "3", "8", "16"};
  std::string inputs;
  for (int n = 1; n <= 40; ++n) {
    // Named as -v and positional inputs by turns.
    inputs += (n % 2 ? " -v " : " ") + dir->file("cn" + std::to_string(n - 1) + ".g.vcf.gz");
    // The thread counts of one input count run side by side, each bounded in time.
    sh("cd " + dir->path() + " && for t in 1 2 3 8 16; do (timeout 30 " + kDriver + " -r " + kRef +
       " -t $t --interval chr2 --algo GVCFtyper count$t.vcf.gz" + inputs + " 2>count$t.err; echo $? >count$t.rc) & " +
       "done; wait");
    // The records of one thread, and the compressed body every thread count writes of them.
    std::string body;
    for (const char* t : threads) {
      SCOPED_TRACE(std::to_string(n) + " inputs at -t " + t);
      const std::string out = dir->file("count" + std::string(t) + ".vcf.gz");
      const std::string status = testutil::readFile(dir->file("count" + std::string(t) + ".rc"));
      ASSERT_EQ(status, "0\n") << (status == "124\n" ? "the run did not end\n" : "")
                               << testutil::readFile(dir->file("count" + std::string(t) + ".err"));
      if (body.empty()) {
        ASSERT_NE(records(out), "");
        body = testutil::bgzfBody(testutil::readFile(out));
      }
      ASSERT_EQ(testutil::bgzfBody(testutil::readFile(out)), body);
    }
  }
}

TEST_F(GVCFtyperRun, HelperThreadsGiveOneThreadsRecordsAndFaults) {
  // 40 inputs have one walker, which the other threads help to read and genotype; as one shard,
  // chr2 gives each span positions for several helpers. Clean, the run writes what one thread
  // writes; with a fault in one input, met on reading or on genotyping, it ends naming the
  // record as one thread does, and leaves no output.
  const std::string part = dir->file("helpers.vcf");
  testutil::make("bcftools view -r chr2 " + gvcfs[1] + " 2>/dev/null > " + part, part);
  // dbSNP names every variant of the input, so that the helpers' records take IDs too.
  const std::string dbsnp = dir->file("helpers.dbsnp.vcf");
  testutil::make("(printf '##fileformat=VCFv4.2\\n##contig=<ID=chr2,length=40000>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\t"
                 "QUAL\\tFILTER\\tINFO\\n'; grep -v '^#' " + part + " | awk -F'\\t' -v OFS='\\t' '$5 ~ /,<NON_REF>/ "
                 "{ print $1, $2, \"rs\" $2, $4, substr($5, 1, index($5, \",\") - 1), \".\", \".\", \".\" }') | "
                 "bgzip > " + dbsnp + ".gz && tabix -p vcf " + dbsnp + ".gz",
                 dbsnp + ".gz");
  // awk over the data lines: `edit` spoils the last line that `test` picks.
  auto spoil = [&](const std::string& name, const char* test, const char* edit) {
    const std::string path = dir->file(name + ".g.vcf");
    const std::string awk = std::string("awk -F'\\t' -v OFS='\\t' '!/^#/ && ") + test + " { if (++n == 1) { " +
                            edit + " } } { print }'";
    testutil::make("tac " + part + " | " + awk + " | tac | sed 's/\\tS1$/\\t" + name + "/' | bgzip > " + path +
                       ".gz && tabix -p vcf " + path + ".gz",
                   path + ".gz");
    return path + ".gz";
  };
  struct Case {
    const char* name;
    const char* test;
    const char* edit;
    std::string message;  // after the named input; none for a clean run
  } const cases[] = {
      {"clean", "0", "", ""},
      {"reading", "$8 ~ /^END=/", "$8 = \"END=45000\"", "END 45000 past the end of the contig (40000)"},
      {"genotyping", "$5 ~ /,<NON_REF>/", "sub(/:[0-9]+,/, \":abc,\", $10)", "PL value 'abc' is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string list, named;
    for (int i = 0; i < 40; ++i) {
      const std::string name = std::string("H") + c.name[0] + std::to_string(i);
      const std::string path = i == 30 ? spoil(name, c.test, c.edit) : spoil(name, "0", "");
      list += path + "\n";
      if (i == 30) named = path;
    }
    std::ofstream(dir->file("helpers.txt")) << list;
    std::string seen[2];  // records, or the error line
    for (int k = 0; k < 2; ++k) {
      const std::string out = dir->file(std::string(c.name) + std::to_string(k) + ".vcf.gz");
      auto r = testutil::run("cat " + dir->file("helpers.txt") + " | " + kDriver + " -r " + kRef +
                             (k ? " -t 8 --shard_param 40000" : " -t 1") + " --interval chr2 --algo GVCFtyper -d " +
                             dbsnp + ".gz " + out + " -");
      if (c.message.empty()) {
        ASSERT_EQ(r.status, 0) << r.err;
        seen[k] = records(out);
        continue;
      }
      EXPECT_NE(r.status, 0);
      EXPECT_NE(access(out.c_str(), F_OK), 0);
      const size_t at = r.err.find("GVCFtyper: " + named + ": record at chr2:");
      ASSERT_NE(at, std::string::npos) << r.err;
      seen[k] = r.err.substr(at, r.err.find('\n', at) - at);
      EXPECT_NE(seen[k].find(c.message), std::string::npos) << seen[k];
    }
    EXPECT_FALSE(seen[0].empty());
    if (c.message.empty()) {
      EXPECT_NE(seen[0].find("\trs"), std::string::npos);
    }
    EXPECT_EQ(seen[0], seen[1]);
  }
}

// Hand-written gVCFs for the position rules.
class GVCFtyperCases : public testing::Test {
 protected:
  void SetUp() override { dir.reset(new testutil::TempDir); }

  // `extra` meta lines go before the contigs; `plain` leaves out the ALT and END lines.
  static std::string header(const std::string& sample, bool blocks = true, const std::string& extra = "",
                            bool plain = false) {
    std::string h = "##fileformat=VCFv4.2\n";
    if (!plain) {
      h += "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n"
           "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
    }
    h +=
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
        "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
        "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum depth\">\n";
    if (blocks) h += "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n";
    h += extra + "##contig=<ID=chr1,length=60000>\n##contig=<ID=chr2,length=40000>\n##contig=<ID=chrM,length=16569>\n";
    return h + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + sample + "\n";
  }
  // Lines with fields separated by spaces.
  std::string gvcf(const std::string& name, const std::string& head, std::string body) {
    for (char& c : body) {
      if (c == ' ') c = '\t';
    }
    std::string path = dir->file(name);
    std::ofstream(path) << head << body;
    testutil::make("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz", path + ".gz");
    return path + ".gz";
  }
  testutil::RunResult run(const std::string& args) {
    return testutil::run(kDriver + " -r " + kRef + " --algo GVCFtyper " + args);
  }
  // The records' position, alleles, QUAL and each sample's GT, AD and DP.
  std::string sites(const std::string& options, const std::string& inputs) {
    std::string out = dir->file("out.vcf.gz");
    auto r = run(options + " " + out + " " + inputs);
    EXPECT_EQ(r.status, 0) << r.err;
    return sh("bcftools query -f '%POS %REF %ALT %QUAL [%GT:%AD:%DP ]\\n' " + out);
  }

  std::unique_ptr<testutil::TempDir> dir;
};

// chrM begins GACCTGCGTTAGGTGCTTCG.
TEST_F(GVCFtyperCases, PositionsInEachEmitMode) {
  std::string a = gvcf("a.g.vcf", header("A"),
                       "chrM 1 . G <NON_REF> . . END=1 GT:PL 0/0:0,30,300\n"
                       "chrM 2 . ACCT A,<NON_REF> . . DP=9 GT:PL 0/1:300,0,300,400,400,400\n"
                       "chrM 6 . G <NON_REF> . . END=8 GT:PL 0/0:0,30,300\n"
                       "chrM 9 . TTA TA,<NON_REF> . . . GT:PL 0/0:0,5,50,30,60,90\n"
                       "chrM 12 . G <NON_REF> . . END=14 GT:PL:MIN_DP 0/0:0,30,300:7\n"
                       "chrM 15 . G <NON_REF> . . END=20 GT:PL 0/0:0,0,0\n");
  std::string b = gvcf("b.g.vcf", header("B"),
                       "chrM 1 . G <NON_REF> . . END=3 GT:PL 0/0:0,30,300\n"
                       "chrM 4 . C T,<NON_REF> . . . GT:PL 0/0:0,20,200,30,300,300\n"
                       "chrM 5 . T <NON_REF> . . END=8 GT:PL 0/0:0,30,300\n"
                       "chrM 9 . T G,<NON_REF> . . . GT:AD:PL 1/1:0,12,1:400,100,0,400,100,400\n"
                       "chrM 10 . T <NON_REF> . . END=14 GT:PL 0/0:0,30,300\n");
  // Position 4 is left with only "*" (B's weak T dropped) and is not written; at 9 A's weak
  // deletion is dropped, so REF TTA and ALT GTA shrink to T and G.
  const std::string variants =
      "2 ACCT A 261.15 0/1:.:. 0/0:.:. \n"
      "9 T G 368.31 0/0:.:. 1/1:0,12:. \n";
  EXPECT_EQ(sites("", a + " " + b), variants);
  std::string confident = sites("--emit_mode CONFIDENT", a + " " + b);
  EXPECT_NE(confident.find(variants.substr(variants.find("9 T"))), std::string::npos) << confident;
  EXPECT_NE(confident.find("\n12 G . 65.84 0/0:7:7 0/0:.:. \n"), std::string::npos) << confident;
  EXPECT_EQ(confident.find("\n15 "), std::string::npos) << confident;
  EXPECT_EQ(confident.find("\n4 "), std::string::npos) << confident;
  // In mode all a position where every PL is 0 is written with QUAL "." and no-calls.
  std::string all = sites("--emit_mode all", a + " " + b);
  EXPECT_NE(all.find("\n15 G . . ./.:.:. ./.:.:. \n"), std::string::npos) << all;
  EXPECT_NE(all.find("\n20 G . . "), std::string::npos) << all;
}

TEST_F(GVCFtyperCases, ACallInsideADeletionThatCrossesACutIsKept) {
  // A's deletion at 100 reaches 120; B's SNP at 110 lies inside it. A cut at 105, between the
  // shards of one run or between the parts of a split, puts the SNP in the part after the
  // deletion's: the join keeps it, as one shard does.
  std::string a = gvcf("a.g.vcf", header("A"),
                       "chrM 1 . G <NON_REF> . . END=99 GT:PL 0/0:0,30,300\n"
                       "chrM 100 . TGTGCTTACGCCGATGCTATT T,<NON_REF> . . . GT:PL 0/1:400,0,400,500,500,500\n"
                       "chrM 121 . T <NON_REF> . . END=300 GT:PL 0/0:0,30,300\n");
  std::string b = gvcf("b.g.vcf", header("B"),
                       "chrM 1 . G <NON_REF> . . END=109 GT:PL 0/0:0,30,300\n"
                       "chrM 110 . C G,<NON_REF> . . . GT:PL 0/1:400,0,400,500,500,500\n"
                       "chrM 111 . C <NON_REF> . . END=300 GT:PL 0/0:0,30,300\n");
  auto calls = [&](const std::string& name, const std::string& driverOpts) {
    const std::string out = dir->file(name);
    auto r = testutil::run(kDriver + " -r " + kRef + " " + driverOpts + " --algo GVCFtyper " + out + " " + a + " " + b);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  };
  auto sitesOf = [](const std::string& path) { return sh("bcftools query -f '%POS %REF %ALT\\n' " + path); };
  const std::string one = sitesOf(calls("one.vcf.gz", "--interval chrM:1-300"));
  EXPECT_NE(one.find("110 C G,*\n"), std::string::npos) << one;
  EXPECT_EQ(sitesOf(calls("cut.vcf.gz", "--interval chrM:1-300 --shard_param 105/5")), one);
  const std::string p1 = calls("p1.vcf.gz", "--interval chrM:1-300 --shard chrM:1-105");
  const std::string p2 = calls("p2.vcf.gz", "--interval chrM:1-300 --shard chrM:106-16569");
  const std::string joined = dir->file("joined.vcf.gz");
  auto r = testutil::run(kDriver + " --algo GVCFtyper --merge " + joined + " " + p1 + " " + p2);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sitesOf(joined), one);
}

// A's 8-base deletion at 11 (REF AGGTGCTTC) spans 15, where A's own record calls "*" and B
// has a SNP G>A. "*" is written with its genotypes only where the deletion is written too: with
// the weak deletion left out, A is genotyped at 15 over G and A alone, where its PL (all from
// <NON_REF>) tie: a no-call, and AD has no "*" count. The answer does not depend on a cut
// between the deletion and the SNP.
TEST_F(GVCFtyperCases, SpanningAlleleOnlyUnderAWrittenDeletion) {
  const std::string b = gvcf("b.g.vcf", header("B"),
                             "chrM 1 . G <NON_REF> . . END=14 GT:DP:PL 0/0:20:0,60,600\n"
                             "chrM 15 . G A,<NON_REF> . . . GT:AD:PL 0/1:10,10,0:400,0,400,500,500,500\n"
                             "chrM 16 . C <NON_REF> . . END=40 GT:DP:PL 0/0:20:0,60,600\n");
  struct Case {
    const char* name;
    std::string deletionPL, expected;
  } const cases[] = {
      {"weak", "15,0,120,24,126,150", "15 G A ./.:0,0 0/1:10,10 \n"},
      {"strong", "400,0,400,500,500,500", "11 AGGTGCTTC A 0/1:3,2 0/0:20,0 \n15 G A,* 2/2:0,0,6 0/1:10,10,0 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = gvcf("a.g.vcf", header("A"),
                               "chrM 1 . G <NON_REF> . . END=10 GT:DP:PL 0/0:20:0,60,600\n"
                               "chrM 11 . AGGTGCTTC A,<NON_REF> . . . GT:AD:PL 0/1:3,2,0:" + c.deletionPL + "\n"
                               "chrM 12 . G <NON_REF> . . END=14 GT:DP:PL 0/0:5:0,6,60\n"
                               "chrM 15 . G *,<NON_REF> . . . GT:AD:PL 1/1:0,6,0:200,20,0,200,20,200\n"
                               "chrM 16 . C <NON_REF> . . END=40 GT:DP:PL 0/0:20:0,60,600\n");
    std::string seen[2];
    for (int k = 0; k < 2; ++k) {
      const std::string out = dir->file("span" + std::to_string(k) + ".vcf.gz");
      auto r = testutil::run(kDriver + " -r " + kRef + " --interval chrM:1-40" + (k ? " -t 4 --shard_param 5/1" : "") +
                             " --algo GVCFtyper " + out + " " + a + " " + b);
      ASSERT_EQ(r.status, 0) << r.err;
      seen[k] = sh("bcftools query -f '%POS %REF %ALT [%GT:%AD ]\\n' " + out);
    }
    EXPECT_EQ(seen[0], c.expected);
    EXPECT_EQ(seen[1], seen[0]);
  }
}

// A reference block inside another block of the same sample, as some callers write them, is
// read: both say the reference, and the inner block's values hold for its span, those of the
// last record that bcftools lists at the site. The answer does not depend on shard cuts.
TEST_F(GVCFtyperCases, ABlockInsideABlockHoldsForItsSpan) {
  // chrM:4-20 is CTGCGTTAGGTGCTTCG.
  const std::string a = gvcf("a.g.vcf", header("A"),
                             "chrM 4 . C <NON_REF> . . END=20 GT:MIN_DP:PL 0/0:10:0,30,300\n"
                             "chrM 8 . G <NON_REF> . . END=12 GT:MIN_DP:PL 0/0:25:0,60,600\n"
                             "chrM 9 . T <NON_REF> . . END=10 GT:MIN_DP:PL 0/0:40:0,90,900\n");
  const std::string b = gvcf("b.g.vcf", header("B"),
                             "chrM 4 . C <NON_REF> . . END=9 GT:MIN_DP:PL 0/0:20:0,60,600\n"
                             "chrM 10 . T G,<NON_REF> . . . GT:AD:PL 0/1:10,10,0:400,0,400,500,500,500\n"
                             "chrM 11 . A <NON_REF> . . END=20 GT:MIN_DP:PL 0/0:20:0,60,600\n");
  const std::string expected =
      sh("for p in $(seq 4 20); do echo $p $(bcftools query -r chrM:$p -f '[%MIN_DP]\\n' " + a + " | tail -1); done");
  EXPECT_NE(expected.find("\n7 10\n8 25\n9 40\n10 40\n11 25\n12 25\n13 10\n"), std::string::npos) << expected;
  std::string seen[2];
  for (int k = 0; k < 2; ++k) {
    const std::string out = dir->file("nested" + std::to_string(k) + ".vcf.gz");
    auto r = testutil::run(kDriver + " -r " + kRef + " --interval chrM:4-20" + (k ? " -t 4 --shard_param 3/1" : "") +
                           " --algo GVCFtyper --emit_mode all " + out + " " + a + " " + b);
    ASSERT_EQ(r.status, 0) << r.err;
    seen[k] = sh("bcftools query -s A -f '%POS [%DP]\\n' " + out);
  }
  EXPECT_EQ(seen[0], expected);
  EXPECT_EQ(seen[1], seen[0]);
  // B's SNP lies inside A's three blocks: A is genotyped from the innermost.
  EXPECT_EQ(sites("", a + " " + b), "10 T G 370.19 0/0:40,0:40 0/1:10,10:. \n");
}

TEST_F(GVCFtyperCases, SamplesKeepThePloidyOfTheirFirstRecord) {
  std::string a = gvcf("a.g.vcf", header("A"), "chrM 9 . T G,<NON_REF> . . . GT:PL 0/1:400,0,400,500,500,500\n");
  std::string haploid = gvcf("h.g.vcf", header("H"), "chrM 1 . G <NON_REF> . . END=5 GT:PL 0:0,300\n");
  std::string triploid = gvcf("t.g.vcf", header("T"), "chrM 1 . G <NON_REF> . . END=5 GT:PL 0/0/0:0,30,60,90\n");
  std::string phased = gvcf("p.g.vcf", header("P"), "chrM 1 . G <NON_REF> . . END=20 GT:PL 0|0:0,30,300\n");
  EXPECT_EQ(sites("", a + " " + haploid + " " + triploid + " " + phased),
            "9 T G 370.19 0/1:.:. .:.:. ././.:.:. 0/0:.:. \n");
}

TEST_F(GVCFtyperCases, FirstRecordOfAPositionAndDbsnpIds) {
  // The second record of one input at a position takes no part.
  std::string a = gvcf("a.g.vcf", header("A"),
                       "chrM 9 . T G,<NON_REF> . . . GT:PL 0/1:400,0,400,500,500,500\n"
                       "chrM 9 . T C,<NON_REF> . . . GT:PL 1/1:400,400,0,500,500,500\n");
  std::string dbsnp = dir->file("dbsnp.vcf");
  std::ofstream(dbsnp) << "##fileformat=VCFv4.2\n##contig=<ID=chrM,length=16569>\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrM\t9\trs9\tT\tG\t.\t.\t.\n";
  sh("bgzip -f " + dbsnp + " && tabix -f -p vcf " + dbsnp + ".gz");
  std::string out = dir->file("db.vcf.gz");
  auto r = run("-d " + dbsnp + ".gz " + out + " " + a);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("bcftools query -f '%POS %ID %REF %ALT %DB [%GT]\\n' " + out), "9 rs9 T G 1 0/1\n");
}

TEST_F(GVCFtyperCases, MaxAltAllelesPrunesTheWeakest) {
  std::string a = gvcf("a.g.vcf", header("A"),
                       "chrM 1 . G A,C,T,<NON_REF> . . . GT:PL 1/3:"
                       "900,0,900,900,900,900,900,900,900,900,900,900,900,900,900\n");
  std::string b = gvcf("b.g.vcf", header("B"), "chrM 1 . G T,<NON_REF> . . . GT:PL 0/1:500,0,500,600,600,600\n");
  EXPECT_EQ(sites("--max_alt_alleles 2", a + " " + b), "1 G A,T 1371.44 0/1:.:. 0/2:.:. \n");
}

// A malformed gVCF stops the run with the file, the record and the cause; no sample or record
// is dropped from the joint output in silence.
TEST_F(GVCFtyperCases, MalformedInputsRefused) {
  const std::string head = header("S");
  const std::string annotated = header("S", true, kAnnotationLines);
  const std::string noColumnLine = head.substr(0, head.find("#CHROM"));
  const int headLines = static_cast<int>(std::count(head.begin(), head.end(), '\n'));
  const std::string variant = "chrM 2 . A C,<NON_REF> . . . ";
  // A confident call, so that its INFO values are read.
  auto info = [](const std::string& values) {
    return "chrM 2 . A C,<NON_REF> . . " + values + " GT:PL 0/1:300,0,300,400,400,400\n";
  };
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    std::string message;  // after "GVCFtyper: <file>: " (header faults) or the reader's prefix
    bool set_up;          // refused before traversal
    std::string options = "";  // of the driver
  } const cases[] = {
      {"no #CHROM line", noColumnLine, "", "has no #CHROM header line", true},
      {"cut inside the header", head.substr(0, head.find("##contig=<ID=chr2") + 10), "", "has no #CHROM header line", true},
      {"no sample columns", noColumnLine + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n",
       "chrM 1 . G <NON_REF> . . END=5\n", "has no sample columns", true},
      // Its samples would be given twice, each in both columns.
      {"#CHROM line twice", head + head.substr(head.find("#CHROM")), "",
       "line " + std::to_string(headLines + 1) + " repeats the #CHROM header line of line " + std::to_string(headLines),
       true},
      {"PL not a number", head, variant + "GT:PL 0/1:30,abc,300,40,50,60\n",
       "record at chrM:2: PL value 'abc' is not a non-negative integer", false},
      {"PL dot among values", head, variant + "GT:PL 0/1:30,.,300,40,50,60\n",
       "record at chrM:2: PL value '.' is not a non-negative integer", false},
      {"PL negative", head, variant + "GT:PL 0/1:30,-5,300,40,50,60\n",
       "record at chrM:2: PL value '-5' is not a non-negative integer", false},
      {"PL beyond int", head, variant + "GT:PL 0/1:30,99999999999,300,40,50,60\n",
       "record at chrM:2: PL value '99999999999' is not a non-negative integer", false},
      {"AD beyond int", head, variant + "GT:AD:PL 0/1:3,99999999999,0:30,0,300,40,50,60\n",
       "record at chrM:2: AD value '99999999999' is not a non-negative integer", false},
      {"AD negative", head, variant + "GT:AD:PL 0/1:-5,-6,0:30,0,300,40,50,60\n",
       "record at chrM:2: AD value '-5' is not a non-negative integer", false},
      {"AD not numbers", head, variant + "GT:AD:PL 0/1:a,b,c:30,0,300,40,50,60\n",
       "record at chrM:2: AD value 'a' is not a non-negative integer", false},
      {"DP not a number", head, variant + "GT:DP:PL 0/1:x:30,0,300,40,50,60\n",
       "record at chrM:2: DP value 'x' is not a non-negative integer", false},
      {"no FORMAT column", head, "chrM 2 . A C,<NON_REF> . . .\n", "chrM:2: fewer than 10 columns", false},
      {"a sample column missing", head.substr(0, head.size() - 1) + "\tT\n", variant + "GT:PL 0/1:30,0,300,40,50,60\n",
       "chrM:2: fewer than 11 columns", false},
      {"END past the contig", head, "chrM 1 . G <NON_REF> . . END=20000 GT:PL 0/0:0,30,300\n",
       "record at chrM:1: END 20000 past the end of the contig (16569)", false},
      {"END negative", head, "chrM 1 . G <NON_REF> . . END=-7 GT:PL 0/0:0,30,300\n", "chrM:1: END is not a position",
       false},
      {"END before POS", head, "chrM 5 . G <NON_REF> . . END=3 GT:PL 0/0:0,30,300\n", "chrM:5: END before POS",
       false},
      // A block claims the reference up to its END, which a later record inside it contradicts;
      // the variant mode, which reads no block, refuses it too.
      {"END over a later record", head,
       "chrM 1 . G <NON_REF> . . END=10 GT:PL 0/0:0,30,300\nchrM 4 . C A,<NON_REF> . . . GT:PL 0/1:300,0,300,400,400,400\n",
       "record at chrM:1: END 10 runs over the record at chrM:4", false},
      {"a FORMAT key given twice", head,
       "chrM 1 . G <NON_REF> . . END=5 GT:DP:MIN_DP:PL:GT:DP:MIN_DP:PL 0/0:7:7:0,30,300:0/0:7:7:0,30,300\n",
       "record at chrM:1: FORMAT key GT is given twice", false},
      {"RAW_MQ not a number", annotated, info("DP=9;RAW_MQ=nan"),
       "record at chrM:2: INFO RAW_MQ value 'nan' is not a number", false},
      {"RAW_MQ with a tail", annotated, info("RAW_MQ=14400x"),
       "record at chrM:2: INFO RAW_MQ value '14400x' is not a number", false},
      {"DP negative", annotated, info("DP=-4;RAW_MQ=3600"), "record at chrM:2: INFO DP value '-4' is negative", false},
      {"rank sum not a number", annotated, info("BaseQRankSum=abc"),
       "record at chrM:2: INFO BaseQRankSum value 'abc' is not a number", false},
      {"RAW_MQandDP of three values", annotated, info("RAW_MQandDP=3600,1,2"),
       "record at chrM:2: INFO RAW_MQandDP has 3 values where the header declares 2", false},
      {"SB of three values", annotated, "chrM 2 . A C,<NON_REF> . . . GT:PL:SB 0/1:300,0,300,400,400,400:1,2,3\n",
       "record at chrM:2: SB list of 3 values where 4 are expected", false},
      // Every INFO key once and of its Number, as FORMAT keys: the last of two values, or a
      // value left out, would change the combined annotations.
      {"an INFO key given twice", annotated, info("DP=8;DP=107"), "record at chrM:2: INFO key DP is given twice", false},
      {"RAW_MQ given twice", annotated, info("RAW_MQ=3600;DP=3;RAW_MQ=1800"),
       "record at chrM:2: INFO key RAW_MQ is given twice", false},
      {"a Number=1 key written as a flag", annotated, info("RAW_MQ;DP=3"),
       "record at chrM:2: INFO key RAW_MQ is given no value where the header declares Number=1", false},
      {"a flag given a value", header("S", true, kAnnotationLines + kFlagLine), info("DP=3;DS=1"),
       "record at chrM:2: INFO key DS is given a value where the header declares a flag (Number=0)", false},
      {"a key given twice in a block", head, "chrM 1 . G <NON_REF> . . END=5;END=9 GT:PL 0/0:0,30,300\n",
       "record at chrM:1: INFO key END is given twice", false},
      {"an empty GT", head, variant + "GT:PL :300,0,300,400,400,400\n", "record at chrM:2: sample S gives no GT",
       false},
      // chrM:1-5 is GACCT.
      {"REF not the reference's", head, "chrM 2 . C A,<NON_REF> . . . GT:PL 0/1:300,0,300,400,400,400\n",
       "record at chrM:2: REF C differs from the reference's A", false},
      {"a block's REF not the reference's", head, "chrM 1 . a <NON_REF> . . END=5 GT:PL 0/0:0,30,300\n",
       "record at chrM:1: REF a differs from the reference's G", false},
      {"REF not bases", head, "chrM 2 . R C,<NON_REF> . . . GT:PL 0/1:300,0,300,400,400,400\n",
       "record at chrM:2: REF R is not a string of bases (A, C, G, T or N); the reference has A", false},
      {"a REF past the window not the reference's", head,
       "chrM 2 . ACCA A,<NON_REF> . . . GT:PL 0/1:300,0,300,400,400,400\n",
       "record at chrM:2: REF ACCA differs from the reference's ACCT", false, "--interval chrM:1-3"},
      {"an ALT that is the REF", head, "chrM 2 . AC AC,<NON_REF> . . . GT:PL 0/1:300,0,300,400,400,400\n",
       "record at chrM:2: ALT AC is the REF", false},
      // A block inside a block says what the outer one says; a variant inside either does not.
      {"a variant inside nested blocks", head,
       "chrM 1 . G <NON_REF> . . END=10 GT:PL 0/0:0,30,300\nchrM 3 . C <NON_REF> . . END=5 GT:PL 0/0:0,30,300\n"
       "chrM 7 . C A,<NON_REF> . . . GT:PL 0/1:300,0,300,400,400,400\n",
       "record at chrM:1: END 10 runs over the record at chrM:7", false},
  };
  const std::string out = dir->file("bad.vcf.gz");
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = gvcf("m" + std::to_string(++serial) + ".g.vcf", c.head, c.body);
    unlink(out.c_str());
    auto r = testutil::run(kDriver + " -r " + kRef + " " + c.options + " --algo GVCFtyper " + out + " " + input);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(input), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(access(out.c_str(), F_OK), 0);
    EXPECT_NE(access((out + ".tbi").c_str(), F_OK), 0);
  }
}

TEST_F(GVCFtyperCases, BadInputsEndInErrors) {
  const std::string body = "chrM 1 . G <NON_REF> . . END=5 GT:PL 0/0:0,30,300\n";
  std::string good = gvcf("g.g.vcf", header("G"), body);
  std::string plainVcf = gvcf("p.vcf", header("P", false, "", true), "chrM 1 . G A . . . GT:PL 0/1:30,0,300\n");
  std::string otherContigs = gvcf("c.g.vcf", header("C").replace(header("C").find("chrM,length=16569"), 17,
                                                                  "chrM,length=16000"),
                                  body);
  std::string shortPL = gvcf("l.g.vcf", header("L"), "chrM 2 . A C,<NON_REF> . . . GT:PL 0/1:30,0,300,40\n");
  const std::string dbsnpHead = "##fileformat=VCFv4.2\n##contig=<ID=chrM,length=16569>\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::string columnsTwice = gvcf("twice.vcf", dbsnpHead + dbsnpHead.substr(dbsnpHead.find("#CHROM")),
                                  "chrM 2 rs2 A C . . .\n");
  std::string longAD = gvcf("d.g.vcf", header("D"), "chrM 2 . A C,<NON_REF> . . . GT:AD:PL 0/1:3,4,0,1:30,0,300,40,50,60\n");
  std::string noIndex = dir->file("u.g.vcf.gz");
  sh("cp " + good + " " + noIndex);
  const std::string out = dir->file("bad.vcf.gz");
  struct Case {
    std::string args;
    std::string message;
    bool traversal = false;  // the error comes while the records are merged
  } const cases[] = {
      {out + " " + plainVcf, "GVCFtyper: Input file " + plainVcf + " is not a gvcf file: its header has no " +
                                 "##ALT=<ID=NON_REF>, ##INFO=<ID=END>, ##GVCFBlock and its first record has no " +
                                 "<NON_REF> or <*> allele"},
      {out + " " + good + " " + otherContigs,
       "GVCFtyper: the gVCF " + otherContigs + " was called against another reference than "},
      // Every VCF input's header, not only a gVCF's.
      {"-d " + columnsTwice + " " + out + " " + good,
       "Vcf file " + columnsTwice + ": line 4 repeats the #CHROM header line of line 3"},
      {out + " " + good + " " + shortPL, "GVCFtyper: " + shortPL + ": record at chrM:2: PL list of 4 values", true},
      {out + " " + good + " " + longAD, "GVCFtyper: " + longAD + ": record at chrM:2: AD list of 4 values", true},
      {"--max_alt_alleles -1 " + out + " " + good, "GVCFtyper: invalid max_alt_alleles -1"},
      {"--max_alt_alleles two " + out + " " + good, "GVCFtyper: invalid max_alt_alleles two"},
      {"--emit_mode gvcf " + out + " " + good, "GVCFtyper: invalid emit_mode gvcf (must be one of variant, confident, all)"},
      {"--emit_mode some " + out + " " + good, "GVCFtyper: invalid emit_mode some (must be one of variant, confident, all)"},
      {out, "GVCFtyper: missing input vcf files"},
      {"", "GVCFtyper: missing output file"},
      {"--merge " + out + " " + good, "GVCFtyper: --merge must not have input reference or bam files"},
  };
  for (const Case& c : cases) {
    unlink(out.c_str());
    auto r = run(c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    // Not even a failure while the records are merged leaves the output behind.
    EXPECT_NE(access(out.c_str(), F_OK), 0) << c.args;
    // Whatever was begun is not passed off as a complete, indexed output.
    EXPECT_NE(access((out + ".tbi").c_str(), F_OK), 0) << c.args;
  }
  // Inputs that cannot be opened in the parallel opening.
  for (const std::string& bad : {noIndex, dir->file("missing.g.vcf.gz")}) {
    auto r = testutil::run(kDriver + " -r " + kRef + " -t 4 --algo GVCFtyper " + out + " " + good + " " + bad);
    // The same form and status as an input refused by the constructor.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("GVCFtyper: " + bad + ": "), std::string::npos) << r.err;
    EXPECT_NE(access(out.c_str(), F_OK), 0);
  }
  // Too low an open-file limit for the inputs, a part file per thread and the run's own files
  // stops the run before traversal, as an input that cannot be opened does.
  // Twenty files of their own: one file given twice is refused with --uniquify_samples.
  std::string many;
  for (int i = 0; i < 20; ++i) {
    const std::string copy = good.substr(0, good.size() - 6) + std::to_string(i) + ".g.vcf";
    sh("cp " + good + " " + copy);
    many += " " + copy;
  }
  auto r = testutil::run("ulimit -n 40 && " + kDriver + " -r " + kRef + " -t 16 --algo GVCFtyper --uniquify_samples " +
                         out + many);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("GVCFtyper: 20 inputs at 16 threads need "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" open files (20 inputs, 16 part files, "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("above the open-file limit of 40; "), std::string::npos) << r.err;
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  r = testutil::run(kDriver + " --algo GVCFtyper --merge " + out);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("GVCFtyper: no partial files for merge"), std::string::npos) << r.err;
  r = testutil::run(kDriver + " -t 2 --algo GVCFtyper " + out + " " + good);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("GVCFtyper: missing reference"), std::string::npos) << r.err;
}

// chrM 9-10 is TT. Sample A holds a deletion T, an insertion TTT and, with three ALTs, the SNP
// GT; B is a confident reference block; C, where given, a strong deletion. PLs run over REF, the
// ALTs and <NON_REF> in genotype order (two ALTs: 0/0 0/1 1/1 0/2 1/2 2/2, then the <NON_REF>
// genotypes at 300). An ALT is kept when, counted against all other alleles, its most probable
// number of copies in the cohort is above 0: the best genotype carrying it must beat the best one
// without it by more than the indel prior (about 39 PL).
//   0/1  100,0,100,100,100,200  T: 0 against 100, kept; TTT: 100 against 0, dropped
//   0/2  100,100,200,0,100,100  TTT: 0 against 100, kept; T: 100 against 0, dropped
//   1/2  200,100,200,100,0,100  T: 0 (1/2) against 100 (0/2); TTT: 0 against 100 (0/1); both kept
//   2/2  200,200,200,100,100,0  TTT kept; T: 100 against 0, dropped; A is 1/1 on TTT
//   0/3  GT at 0/3 = 0, every other genotype 100 or more: only GT kept, trimmed to T>G
//   0/2 beside C's stronger T: TTT has its own 100 against 0 whatever C holds; both kept
TEST_F(GVCFtyperCases, EachAltAlleleIsJudgedByItsOwnEvidence) {
  const std::string block = gvcf("b.g.vcf", header("B"), "chrM 1 . G <NON_REF> . . END=20 GT:DP:PL 0/0:10:0,30,300\n");
  const std::string two = "chrM 9 . TT T,TTT,<NON_REF> . . . GT:AD:PL ";
  const std::string three = "chrM 9 . TT T,TTT,GT,<NON_REF> . . . GT:AD:PL ";
  const std::string strongT = "chrM 9 . TT T,<NON_REF> . . . GT:AD:PL 0/1:4,4,0:400,0,400,500,500,500\n";
  struct Case {
    std::string a, c, expected;
  } const cases[] = {
      {two + "0/1:4,4,0,0:100,0,100,100,100,200,300,300,300,300\n", "", "9 TT T 0/1:4,4 0/0:10,0 \n"},
      {two + "0/2:4,0,4,0:100,100,200,0,100,100,300,300,300,300\n", "", "9 T TT 0/1:4,4 0/0:10,0 \n"},
      {two + "1/2:0,5,8,0:200,100,200,100,0,100,300,300,300,300\n", "", "9 TT T,TTT 1/2:0,5,8 0/0:10,0,0 \n"},
      {two + "2/2:0,0,8,0:200,200,200,100,100,0,300,300,300,300\n", "", "9 T TT 1/1:0,8 0/0:10,0 \n"},
      {three + "0/3:4,0,0,4,0:100,100,200,100,200,200,0,100,100,100,300,300,300,300,300\n", "",
       "9 T G 0/1:4,4 0/0:10,0 \n"},
      {two + "0/2:4,0,4,0:100,100,200,0,100,100,300,300,300,300\n", strongT,
       "9 TT T,TTT 0/2:4,0,4 0/0:10,0,0 0/1:4,4,0 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    std::string inputs = gvcf("a.g.vcf", header("A"), c.a) + " " + block;
    if (!c.c.empty()) inputs += " " + gvcf("c.g.vcf", header("C"), c.c);
    const std::string out = dir->file("multi.vcf.gz");
    auto r = run(out + " " + inputs);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("bcftools query -f '%POS %REF %ALT [%GT:%AD ]\\n' " + out), c.expected);
  }
}

// A dash input reads a list of gVCF names from standard input: a list without a name, or a gVCF
// redirected where the list goes, is refused at set-up naming the dash, the cause and the fix.
TEST_F(GVCFtyperCases, AListOnStandardInputMustNameFiles) {
  const std::string good = gvcf("g.g.vcf", header("G"), "chrM 1 . G <NON_REF> . . END=5 GT:PL 0/0:0,30,300\n");
  const std::string plain = dir->file("p.g.vcf");
  sh("bgzip -dc " + good + " > " + plain);
  const std::string out = dir->file("out.vcf.gz");
  const std::string fix = "; list the gVCF paths one per line, as `ls *.g.vcf.gz | driver -r REF --algo GVCFtyper -v - "
                          "OUT.vcf.gz` does, or give each with -v";
  struct Case {
    std::string input;  // what standard input holds
    std::string cause;
  } const cases[] = {
      {"printf ''", "the list of gVCF files on standard input is empty"},
      {"printf '\\n\\r\\n'", "the list of gVCF files on standard input holds only blank lines"},
      {"cat " + good, "standard input holds compressed data (a gVCF?) where a list of gVCF file names goes"},
      {"cat " + plain, "standard input holds a VCF where a list of gVCF file names goes"},
  };
  for (const Case& c : cases) {
    for (const std::string& dash : {"-v - " + out, out + " -"}) {
      SCOPED_TRACE(c.input + " | " + dash);
      auto r = testutil::run(c.input + " | " + kDriver + " -r " + kRef + " --algo GVCFtyper " + dash);
      EXPECT_EQ(r.status, 1) << r.err;
      const std::string given = dash[0] == '-' ? "-v -" : "input -";
      EXPECT_NE(r.err.find("GVCFtyper: " + given + ": " + c.cause + fix + "\n"), std::string::npos) << r.err;
      EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
  }
  // A list given through -v - takes every name it holds.
  auto r = testutil::run("printf '" + good + "\\n' | " + kDriver + " -r " + kRef + " --algo GVCFtyper -v - " + out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("bcftools query -l " + out), "G\n");
}

TEST_F(GVCFtyperCases, ASampleNameMetTwiceIsRefusedUnlessUniquified) {
  const std::string body = "chrM 9 . T G,<NON_REF> . . DP=10 GT:AD:PL 0/1:5,5,0:400,0,400,500,500,500\n";
  const std::string a = gvcf("a.g.vcf", header("S"), body);
  const std::string b = gvcf("b.g.vcf", header("S"), body);
  const std::string out = dir->file("dup.vcf.gz");
  auto r = run(out + " " + a + " " + b);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("GVCFtyper: sample S is in both " + a + " and " + b + "; give --uniquify_samples to keep both"),
            std::string::npos)
      << r.err;
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  r = run("--uniquify_samples " + out + " " + a + " " + b);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("bcftools query -l " + out), "S\nS:1\n");
  EXPECT_EQ(sh("bcftools query -f '%POS %DP [%GT:%AD ]\\n' " + out), "9 20 0/1:5,5 0/1:5,5 \n");
}

// Reads given beside the gVCFs hold the output's first columns: a gVCF sample of a read sample's
// name (a sample's own gVCF beside its BAM) would be genotyped in no column, so the run is refused
// before anything is written, naming both files, wherever the gVCF stands among the inputs.
TEST_F(GVCFtyperCases, AGvcfSampleOfAReadSampleIsRefusedUnlessUniquified) {
  const std::string bam = kData + "/sample.bam";
  const std::string body = "chrM 9 . T G,<NON_REF> . . DP=10 GT:AD:PL 0/1:5,5,0:400,0,400,500,500,500\n";
  const std::string own = gvcf("own.g.vcf", header("sample1"), body);
  const std::string other = gvcf("other.g.vcf", header("X"), body);
  const std::string out = dir->file("reads.vcf.gz");
  struct Case {
    std::string options, inputs, refused, samples;
  } const cases[] = {
      {"", own, own, ""},
      {"", other + " " + own, own, ""},
      {"", own + " " + other, own, ""},
      {"", other, "", "sample1\nX\n"},
      {"--uniquify_samples", own, "", "sample1\nsample1:1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " " + c.inputs);
    unlink(out.c_str());
    auto r = testutil::run(kDriver + " -r " + kRef + " -i " + bam + " --algo GVCFtyper " + c.options + " " + out +
                           " " + c.inputs);
    if (!c.refused.empty()) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("GVCFtyper: sample sample1 is in both the reads of " + bam + " and " + c.refused +
                           "; give --uniquify_samples to keep both\n"),
                std::string::npos)
          << r.err;
      EXPECT_NE(access(out.c_str(), F_OK), 0);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("bcftools query -l " + out), c.samples);
    EXPECT_EQ(sh("bcftools query -f '%CHROM %POS [%GT ]\\n' " + out), "chrM 9 ./. 0/1 \n");
  }
}

// MQ = sqrt(sum of squared mapping qualities / depth they were summed over), over the records
// that carry either form, declared in their header or not; a reference block without them adds
// to neither.
TEST_F(GVCFtyperCases, MappingQualityFromEitherForm) {
  const std::string head = header("S", true, kAnnotationLines);
  const std::string call = " GT:AD:DP:PL 0/1:5,5,0:10:400,0,400,500,500,500\n";
  const std::string rawMQ = gvcf("m.g.vcf", head, "chrM 9 . T G,<NON_REF> . . DP=10;RAW_MQ=36000" + call);
  const std::string pair = gvcf("p.g.vcf", head, "chrM 9 . T G,<NON_REF> . . DP=20;RAW_MQandDP=72000,20" + call);
  const std::string low = gvcf("l.g.vcf", head, "chrM 9 . T G,<NON_REF> . . DP=4;RAW_MQandDP=3600,4" + call);
  const std::string block =
      gvcf("b.g.vcf", head, "chrM 1 . G <NON_REF> . . END=20 GT:DP:MIN_DP:PL 0/0:30:30:0,30,300\n");
  // A combined gVCF sums the squares of its variant records only, over a DP that counts the
  // hom-ref sample's reads too: its MIN_DP (28) comes off the depth, sqrt(108000 / (60 - 28)).
  // Apart, the same samples give the variant sample's own 108000 over 30. A hom-ref sample's
  // depth comes off only where it is in the RAW_MQ record's DP, never off a pair's depth.
  const std::string twoHead = header("A\tB", true, kAnnotationLines);
  const std::string het = "0/1:15,15,0:30:400,0,400,500,500,500";
  const std::string combined = gvcf("c.g.vcf", twoHead,
                                    "chrM 9 . T G,<NON_REF> . . DP=60;RAW_MQ=108000 GT:AD:DP:PL:MIN_DP " + het +
                                        " 0/0:30,0,0:30:0,60,900,60,900,900:28\n");
  const std::string combinedPair = gvcf("q.g.vcf", twoHead,
                                        "chrM 9 . T G,<NON_REF> . . DP=60;RAW_MQandDP=108000,30 GT:AD:DP:PL:MIN_DP " +
                                            het + " 0/0:30,0,0:30:0,60,900,60,900,900:28\n");
  const std::string variant = gvcf("v.g.vcf", header("A", true, kAnnotationLines),
                                   "chrM 9 . T G,<NON_REF> . . DP=30;RAW_MQ=108000 GT:AD:DP:PL " + het + "\n");
  const std::string homRef =
      gvcf("h.g.vcf", header("B", true, kAnnotationLines),
           "chrM 1 . G <NON_REF> . . END=20 GT:DP:MIN_DP:PL 0/0:30:28:0,60,900\n");
  // Without their INFO lines the sums are read as the records give them, and give MQ alike.
  const std::string bare = header("S", true, kAnnotationLines.substr(kAnnotationLines.find("##INFO=<ID=BaseQ")));
  const std::string rawMQBare = gvcf("mb.g.vcf", bare, "chrM 9 . T G,<NON_REF> . . DP=10;RAW_MQ=36000" + call);
  const std::string pairBare = gvcf("pb.g.vcf", bare, "chrM 9 . T G,<NON_REF> . . DP=20;RAW_MQandDP=72000,20" + call);
  struct Case {
    std::string inputs, expected;  // MQ and DP
  } const cases[] = {
      {rawMQ, "60 10\n"},
      {pair, "60 20\n"},
      {rawMQ + " " + pair, "60 30\n"},
      {pair + " " + block, "60 50\n"},
      {rawMQ + " " + pair + " " + block, "60 60\n"},
      {rawMQ + " " + low, "53.18 14\n"},  // sqrt(39600 / 14)
      {combined, "58.09 60\n"},
      {variant + " " + homRef, "60 58\n"},
      {combinedPair, "60 60\n"},
      {combined + " " + block, "58.09 90\n"},  // sqrt(108000 / (60 - 28)); the block adds DP only
      {rawMQBare, "60 10\n"},
      {pairBare, "60 20\n"},
      {rawMQBare + " " + pair, "60 30\n"},
      {pairBare + " " + low, "56.12 24\n"},  // sqrt(75600 / 24)
  };
  const std::string out = dir->file("mq.vcf.gz");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputs);
    auto r = run("--uniquify_samples " + out + " " + c.inputs);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("bcftools query -f '%MQ %DP\\n' " + out), c.expected);
  }
  EXPECT_EQ(sh("bcftools view -h " + out + " | grep -c 'ID=RAW_MQ' || true"), "0\n");
}

// A reference whose contig name no ##contig line carries back (bcftools reads no form of it) is
// refused before anything is written, naming the contig and the reference; the documented
// workflow would otherwise stop at its first joint call. A name the line carries is kept, and one
// that bcftools reads with a warning is read with a warning too, once for the reference and once
// for each input whatever the threads.
TEST_F(GVCFtyperCases, ContigNamesNoHeaderLineCarriesAreRefusedAtSetUp) {
  enum Verdict { kKept, kWarned, kRefused };
  struct Case {
    std::string contig;
    Verdict verdict;
  } const cases[] = {{"c,1", kRefused}, {"c\"1", kRefused}, {"c<1", kRefused}, {"c>1", kRefused},
                     {"c=1;x|y*", kKept},  {"c(1)", kWarned},  {"*c", kWarned},   {"c\\1", kWarned},
                     {"c'1", kWarned},     {"c[1]", kWarned},  {"chr\xc3\xa9" "1", kWarned}};
  const std::string ref = dir->file("r.fa");
  const std::string out = dir->file("named.vcf.gz");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contig);
    std::ofstream(ref) << ">" << c.contig << "\nGACCTGCGTTAGGTGCTTCG\n";
    sh("rm -f " + ref + ".fai && samtools faidx " + ref);
    std::string head = header("S");
    head.replace(head.find("##contig"), head.find("#CHROM") - head.find("##contig"),
                 "##contig=<ID=" + c.contig + ",length=20>\n");
    const std::string in =
        gvcf("n.g.vcf", head, c.contig + " 9 . T G,<NON_REF> . . DP=10 GT:AD:PL 0/1:5,5,0:400,0,400,500,500,500\n");
    auto r = testutil::run(kDriver + " -t 4 --shard_param 5/1 -r " + ref + " --algo GVCFtyper " + out + " " + in);
    if (c.verdict == kRefused) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("GVCFtyper: contig '" + c.contig + "' of the reference " + ref +
                           " cannot be named in a VCF header: its '"),
                std::string::npos)
          << r.err;
      EXPECT_NE(access(out.c_str(), F_OK), 0);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const auto peer = testutil::run("bcftools query -f '%CHROM %POS %ALT\\n' " + out);
    EXPECT_EQ(peer.out, c.contig + " 9 G\n");
    const bool peerWarns = peer.err.find("Invalid contig name") != std::string::npos;
    EXPECT_EQ(peerWarns, c.verdict == kWarned) << peer.err;
    auto count = [&](const std::string& text) {
      size_t n = 0;
      for (size_t at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1)) ++n;
      return n;
    };
    const size_t wantEach = c.verdict == kWarned ? 1 : 0;
    EXPECT_EQ(count("Warning: GVCFtyper: contig '" + c.contig + "' of the reference " + ref +
                    " is named in the output's header as it stands, but bcftools warns that it is no valid contig name"),
              wantEach)
        << r.err;
    EXPECT_EQ(count("Warning: " + in + " line "), wantEach) << r.err;
    EXPECT_EQ(count("bcftools warns"), 2 * wantEach) << r.err;
  }
}

// Valid gVCFs in the forms that callers write besides the usual one: one-base reference blocks
// without END, headers without ##GVCFBlock or the END and NON_REF lines, "<*>" for <NON_REF>.
// chrM 9 is T, 10 T, 11 A.
TEST_F(GVCFtyperCases, ReferenceBlocksWithoutEndAndSparseHeaders) {
  const std::string a = gvcf("a.g.vcf", header("A", false, "", true),
                             "chrM 9 . T G,<NON_REF> . . . GT:AD:PL 0/1:5,5,0:400,0,400,500,500,500\n"
                             "chrM 10 . T <NON_REF> . . . GT:DP:PL 0/0:7:0,30,300\n");
  const std::string b = gvcf("b.g.vcf", header("B", false),
                             "chrM 9 . T <*> . . . GT:DP:PL 0/0:9:0,30,300\n"
                             "chrM 11 . A C,<*> . . . GT:AD:PL 0/1:3,3,0:300,0,300,400,400,400\n");
  // B's block at 9 covers 9 alone and A's at 10 covers 10 alone: A has no data at 11.
  EXPECT_EQ(sites("", a + " " + b), "9 T G 370.19 0/1:5,5:. 0/0:9,0:9 \n11 A C 271.77 ./.:.:. 0/1:3,3:. \n");
}

// A called GT without PL (as combining tools write hom-ref samples) keeps its call and GQ and
// counts in AN; only a GT that is not called, or that names <NON_REF>, is a no-call, and those are
// reported.
TEST_F(GVCFtyperCases, ASampleWithoutLikelihoodsKeepsItsCall) {
  const std::string a =
      gvcf("a.g.vcf", header("A"), "chrM 9 . T G,<NON_REF> . . . GT:AD:PL 0/1:5,5,0:400,0,400,500,500,500\n");
  const std::string b = gvcf("b.g.vcf", header("B"), "chrM 9 . T G,<NON_REF> . . . GT:AD 0/1:5,5,0\n");
  const std::string c = gvcf("c.g.vcf", header("C"), "chrM 9 . T G,<NON_REF> . . . GT:AD:PL 0/1:5,5,0:.\n");
  const std::string d = gvcf("d.g.vcf", header("D"), "chrM 9 . T G,<NON_REF> . . . GT:AD:PL ./.:5,5,0:.\n");
  const std::string e = gvcf("e.g.vcf", header("E"), "chrM 9 . T G,<NON_REF> . . . GT:AD:PL 0/2:5,0,5:.\n");
  const std::string out = dir->file("nopl.vcf.gz");
  auto r = run(out + " " + a + " " + b + " " + c + " " + d + " " + e);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("bcftools query -f '%POS %REF %ALT %AN %AC [%GT:%AD ]\\n' " + out),
            "9 T G 6 3 0/1:5,5 0/1:5,5 0/1:5,5 ./.:. ./.:. \n");
  EXPECT_NE(r.err.find("GVCFtyper: 2 sample records without PL were taken as no-calls"), std::string::npos) << r.err;
}

// A combined gVCF: hom-ref samples carry GT and GQ but PL "." (GT:AD:GQ:PL:SB:DP). They keep
// 0/0 with their GQ and count in AN, and ExcessHet is what clear hom-ref likelihoods give.
TEST_F(GVCFtyperCases, CombinedHomRefSamplesWithoutPLCount) {
  const std::string head = header("A\tB\tC", true,
                                  "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"GQ\">\n"
                                  "##FORMAT=<ID=SB,Number=4,Type=Integer,Description=\"SB\">\n"
                                  "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n"
                                  "##INFO=<ID=ExcessHet,Number=1,Type=Float,Description=\"EH\">\n");
  const std::string fmt = "chrM 9 . T G,<NON_REF> . . . GT:AD:GQ:PL:SB:DP 0/1:5,5,0:99:400,0,400,500,500,500:.:10 ";
  const std::string combined = gvcf("m.g.vcf", head, fmt + "0/0:.:50:.:.:27 0/0:.:40:.:.:30\n");
  const std::string clear =
      gvcf("p.g.vcf", head, fmt + "0/0:.:50:0,50,500,50,500,500:.:27 0/0:.:40:0,40,400,40,400,400:.:30\n");
  const std::string query = "bcftools query -f '%AN %AC %ExcessHet [%GT:%GQ:%DP ]\\n' ";
  const std::string out = dir->file("combined.vcf.gz"), ref = dir->file("clear.vcf.gz");
  auto r = run(out + " " + combined);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run(ref + " " + clear).status, 0);
  EXPECT_EQ(sh(query + out), "6 1 3.0103 0/1:99:10 0/0:50:27 0/0:40:30 \n");
  EXPECT_EQ(sh("bcftools query -f '%AN %AC %ExcessHet\\n' " + out),
            sh("bcftools query -f '%AN %AC %ExcessHet\\n' " + ref));
  EXPECT_EQ(r.err.find("without PL"), std::string::npos) << r.err;
}

// QD divides QUAL by the depth of the samples called with a non-reference genotype, a sample
// whose call came without PL among them. QUAL (371.77) comes from A's PL alone; A's depth is
// its AD sum, 40, so A alone gives 371.77 / 40 = 9.29. B called 0/1 with AD 6,6 adds 12:
// 371.77 / 52 = 7.15; B called 1/1 with AD 0,9 adds 9: 371.77 / 49 = 7.59; B called 0/0 adds
// nothing.
TEST_F(GVCFtyperCases, QualByDepthCountsACallGivenWithoutPL) {
  const std::string head = header("A\tB", true,
                                  "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"GQ\">\n"
                                  "##FORMAT=<ID=SB,Number=4,Type=Integer,Description=\"SB\">\n"
                                  "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n");
  const std::string a = "chrM 9 . T G,<NON_REF> . . . GT:AD:GQ:PL:SB:DP 0/1:20,20,0:99:400,0,400,500,500,500:.:40 ";
  const struct {
    const char* b;
    const char* expected;  // QUAL QD AN AC
  } cases[] = {
      {"0/1:6,6,0:50:.:.:12", "371.77 7.15 4 2\n"},
      {"1/1:0,9,0:50:.:.:9", "371.77 7.59 4 3\n"},
      {"0/0:6,6,0:50:.:.:12", "371.77 9.29 4 1\n"},
  };
  const std::string out = dir->file("qd.vcf.gz");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b);
    auto r = run(out + " " + gvcf("m.g.vcf", head, a + c.b + "\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("bcftools query -f '%QUAL %QD %AN %AC\\n' " + out), c.expected);
  }
}

// Best genotypes that tie (a low-depth reference block: PL 0,0,360) claim nothing: ./., not in AN.
TEST_F(GVCFtyperCases, TiedBestGenotypesAreNoCalls) {
  const std::string a =
      gvcf("a.g.vcf", header("A"), "chrM 9 . T G,<NON_REF> . . . GT:AD:PL 0/1:5,5,0:400,0,400,500,500,500\n");
  const std::string b = gvcf("b.g.vcf", header("B"), "chrM 1 . G <NON_REF> . . END=20 GT:DP:PL 0/0:1:0,0,360\n");
  const std::string c = gvcf("c.g.vcf", header("C"), "chrM 1 . G <NON_REF> . . END=20 GT:DP:PL 0/0:9:0,3,360\n");
  const std::string out = dir->file("tie.vcf.gz");
  auto r = run(out + " " + a + " " + b + " " + c);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("bcftools query -f '%POS %AN [%GT ]\\n' " + out), "9 4 0/1 ./. 0/0 \n");
}

// MLEAC counts the samples that AN counts: a tied sample, a no-call, adds nothing to it; a call
// given without PL adds its own copies. A (1/1, PL 400,30,0) alone makes the most likely count 2;
// B and C, reference blocks with PL 0,0,360, tie 0/0 with 0/1; D is 0/1 without PL.
TEST_F(GVCFtyperCases, MostLikelyCountsCoverTheSamplesOfAN) {
  auto head = [](const char* sample) {
    return header(sample, true,
                  "##INFO=<ID=MLEAC,Number=A,Type=Integer,Description=\"MLEAC\">\n"
                  "##INFO=<ID=MLEAF,Number=A,Type=Float,Description=\"MLEAF\">\n");
  };
  const std::string a =
      gvcf("a.g.vcf", head("A"), "chrM 9 . T G,<NON_REF> . . . GT:AD:PL 1/1:0,10,0:400,30,0,500,500,500\n");
  const std::string tied = "chrM 1 . G <NON_REF> . . END=20 GT:DP:PL 0/0:1:0,0,360\n";
  const std::string b = gvcf("b.g.vcf", head("B"), tied), c = gvcf("c.g.vcf", head("C"), tied);
  const std::string d = gvcf("d.g.vcf", head("D"), "chrM 9 . T G,<NON_REF> . . . GT:AD 0/1:5,5,0\n");
  struct Case {
    std::string inputs, expected;  // AN AC AF MLEAC MLEAF, GTs
  } const cases[] = {
      {a + " " + b, "2 2 1 2 1 1/1 ./. \n"},
      {a + " " + b + " " + c, "2 2 1 2 1 1/1 ./. ./. \n"},
      {a + " " + b + " " + d, "4 3 0.75 3 0.75 1/1 ./. 0/1 \n"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.inputs);
    const std::string out = dir->file("mle.vcf.gz");
    auto r = run(out + " " + t.inputs);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("bcftools query -f '%AN %AC %AF %MLEAC %MLEAF [%GT ]\\n' " + out), t.expected);
  }
}

// The bundled BAMs as a cohort, through the Haplotyper's gVCFs: at chr1:4365 the sample whose
// reference block ties 0/0 with 0/1 (PL 0,0,77) is a no-call and MLEAF reads as AF does. At
// every site MLEAF is MLEAC / AN.
TEST_F(GVCFtyperCases, BundledCohortMostLikelyFrequenciesOverAN) {
  std::string inputs;
  for (const char* bam : {"sample.bam", "onco/normal.bam", "onco/tumor.bam"}) {
    const std::string g = dir->file(std::to_string(inputs.size()) + ".g.vcf.gz");
    sh(kDriver + " -r " + kRef + " -t 2 -i " + kData + "/" + bam +
       " --interval chr1:4000-5000 --algo Haplotyper --emit_mode gvcf " + g + " 2>/dev/null");
    inputs += " " + g;
  }
  const std::string out = dir->file("cohort.vcf.gz");
  auto r = testutil::run(kDriver + " -r " + kRef + " --interval chr1:4000-5000 --algo GVCFtyper " + out + inputs);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string sites = sh("bcftools query -f '%POS %AN %AC %AF %MLEAC %MLEAF [%GT ]\\n' " + out);
  EXPECT_NE(sites.find("4365 4 2 0.5 2 0.5 ./. 0/1 0/1 \n"), std::string::npos) << sites;
  std::istringstream lines(sites);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    int pos, an;
    std::string ac, af, mleac, mleaf;
    ASSERT_TRUE(f >> pos >> an >> ac >> af >> mleac >> mleaf) << line;
    ASSERT_EQ(mleac.find(','), std::string::npos) << line;
    char text[16];
    snprintf(text, sizeof text, "%.3f", std::stod(mleac) / an);
    EXPECT_DOUBLE_EQ(std::stod(mleaf), std::stod(text)) << line;
    EXPECT_LE(std::stod(mleaf), 1.0) << line;
    ++checked;
  }
  EXPECT_GT(checked, 5);
}

// FORMAT lists declared Number=R, A or G lose the values of the alleles the output drops
// (<NON_REF>, and C, which no sample supports), as AD does; a list whose length does not fit
// its record (B's F1R2) is left out. The output is read back by bcftools.
TEST_F(GVCFtyperCases, PerAlleleFormatFieldsFollowTheKeptAlleles) {
  const std::string head = header("A\tB", true,
                                  "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n"
                                  "##FORMAT=<ID=F1R2,Number=R,Type=Integer,Description=\"F1R2\">\n"
                                  "##FORMAT=<ID=F2R1,Number=R,Type=Integer,Description=\"F2R1\">\n"
                                  "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n"
                                  "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"GP\">\n");
  const std::string hi = ",500,500,500,500,500,500,500";
  const std::string in = gvcf(
      "r.g.vcf", head,
      "chrM 9 . T G,<NON_REF> . . . GT:AD:DP:PL:F1R2:F2R1:AF:GP "
      "0/1:15,15,0:30:400,0,400,500,500,500:7,8,0:8,7,0:0.5,0:1,2,3,4,5,6 "
      "0/0:9,0,0:9:0,30,300,30,300,300:7,8:9,0,0:0,0:1,2,3,4,5,6\n"
      "chrM 12 . G A,C,<NON_REF> . . . GT:AD:DP:PL:F1R2:F2R1:AF:GP "
      "0/1:10,12,0,0:22:400,0,400" + hi + ":5,6,0,0:5,6,0,0:0.5,0,0:1,2,3,4,5,6,7,8,9,10 "
      "0/0:9,0,0,0:9:0,30,300,30,300,300,500,500,500,500:4,0,0,0:5,0,0,0:0,0,0:1,2,3,4,5,6,7,8,9,10\n");
  const std::string out = dir->file("perallele.vcf.gz");
  auto r = run(out + " " + in);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("bcftools query -f '%POS %ALT [%AD:%F1R2:%F2R1:%AF:%GP ]\n' " + out),
            "9 G 15,15:7,8:8,7:0.5:1,2,3 9,0:.:9,0:0:1,2,3 \n"
            "12 A 10,12:5,6:5,6:0.5:1,2,3 9,0:4,0:5,0:0:1,2,3 \n");
  auto view = testutil::run("bcftools view " + out + " -o /dev/null");
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.err, "");
}

// A FORMAT key that its input's header does not declare has no definition in the output either:
// its values are left out, and the run says so, where a declared key (QQ) is passed through.
TEST_F(GVCFtyperCases, UndeclaredFormatKeysAreLeftOutWithAWord) {
  const std::string head = header("A", true, "##FORMAT=<ID=QQ,Number=1,Type=Integer,Description=\"QQ\">\n");
  const std::string in = gvcf("z.g.vcf", head,
                              "chrM 1 . G <NON_REF> . . END=8 GT:PL:QQ:ZZ 0/0:0,30,300:5:zz\n"
                              "chrM 9 . T G,<NON_REF> . . . GT:PL:ZZ:QQ 0/1:400,0,400,500,500,500:zz:6\n");
  const std::string out = dir->file("undeclared.vcf.gz");
  auto r = run("--emit_mode all " + out + " " + in);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("GVCFtyper: " + in + ": FORMAT ZZ is not declared in the header; its values were left out"),
            std::string::npos)
      << r.err;
  const std::string records = sh("bcftools view -H " + out);
  EXPECT_EQ(records.find("ZZ"), std::string::npos) << records;
  EXPECT_EQ(sh("bcftools query -i 'POS=1 || POS=9' -f '%POS [%QQ]\n' " + out), "1 5\n9 6\n");
  auto view = testutil::run("bcftools view " + out + " -o /dev/null");
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.err, "");
}

// An INFO key that a header declares otherwise than its records give it, or not at all, is read
// as the records give it, with one word per file and key: B's values reach the joint DP and
// BaseQRankSum as they do under a right header. A key no input declares has no definition in the
// output, so its values are left out, with a word too.
TEST_F(GVCFtyperCases, InfoValuesAreReadAsTheRecordsGiveThem) {
  const std::string rankSum = "##INFO=<ID=BaseQRankSum,Number=1,Type=Float,Description=\"Rank sum\">\n";
  const std::string call = " GT:AD:PL 0/1:5,5,0:400,0,400,500,500,500\n";
  const std::string a = gvcf("a.g.vcf", header("A", true, rankSum),
                             "chrM 9 . T G,<NON_REF> . . DP=10;BaseQRankSum=1.5;XQ=1" + call +
                                 "chrM 12 . G C,<NON_REF> . . DP=8;BaseQRankSum=0.5;XQ=2" + call);
  const std::string bBody = "chrM 9 . T G,<NON_REF> . . DP=20;BaseQRankSum=2.5;XQ=3" + call +
                            "chrM 12 . G C,<NON_REF> . . DP=6;BaseQRankSum=3;XQ=4" + call;
  const std::string dpLine = "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
  std::string dpText = header("B", true, rankSum);
  dpText.replace(dpText.find(dpLine), dpLine.size(), "##INFO=<ID=DP,Number=1,Type=String,Description=\"Depth\">\n");
  const std::string expected = "9 30 2.5\n12 14 3\n";
  const std::string xq = "INFO XQ is not declared in the header; no input declares it either, so its values were left out";
  struct Case {
    std::string name, head;
    std::string word;  // about B's key, after "GVCFtyper: <B>: "
  } const cases[] = {
      {"right", header("B", true, rankSum), ""},
      {"Number=A", header("B", true, "##INFO=<ID=BaseQRankSum,Number=A,Type=Float,Description=\"R\">\n"),
       "INFO BaseQRankSum is declared Number=A,Type=Float, but its records give one number; they were read as given"},
      {"Type=String", header("B", true, "##INFO=<ID=BaseQRankSum,Number=1,Type=String,Description=\"R\">\n"),
       "INFO BaseQRankSum is declared Number=1,Type=String, but its records give one number; they were read as given"},
      {"not declared", header("B"),
       "INFO BaseQRankSum is not declared in the header; its values were read as the records give them"},
      {"DP Type=String", dpText,
       "INFO DP is declared Number=1,Type=String, but its records give one number; they were read as given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string b = gvcf("b.g.vcf", c.head, bBody);
    const std::string out = dir->file("info.vcf.gz");
    auto r = run(out + " " + a + " " + b);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("bcftools query -f '%POS %DP %BaseQRankSum\\n' " + out), expected);
    EXPECT_EQ(sh("bcftools view -H " + out + " | grep -c XQ= || true"), "0\n");
    // Each word once, though each key comes in two records; none about B's keys under its right header.
    std::vector<std::string> words = {"GVCFtyper: " + a + ": " + xq, "GVCFtyper: " + b + ": " + xq};
    if (!c.word.empty()) words.push_back("GVCFtyper: " + b + ": " + c.word);
    for (const std::string& word : words) {
      const size_t at = r.err.find(word + "\n");
      EXPECT_NE(at, std::string::npos) << word << "\n" << r.err;
      EXPECT_EQ(at, r.err.rfind(word + "\n")) << word;
    }
    if (c.word.empty()) {
      EXPECT_EQ(r.err.find(": INFO BaseQRankSum "), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(": INFO DP "), std::string::npos) << r.err;
    }
  }
  // A declared Float is written as a Float however its input spells it: bcftools rewrites 0.000
  // as 0, and the joint record must not follow that spelling.
  std::string infos;
  for (const char* spelled : {"0.000", "0", "3"}) {
    const std::string one =
        gvcf("one.g.vcf", header("B", true, rankSum),
             std::string("chrM 9 . T G,<NON_REF> . . DP=20;BaseQRankSum=") + spelled + call);
    const std::string out = dir->file("spelled.vcf.gz");
    auto r = run(out + " " + one);
    ASSERT_EQ(r.status, 0) << r.err;
    infos += sh("zcat " + out + " | grep -v '^#' | cut -f 8 | tr ';' '\\n' | grep BaseQRankSum");
  }
  EXPECT_EQ(infos, "BaseQRankSum=0.00\nBaseQRankSum=0.00\nBaseQRankSum=3.00\n");
}

// A sample's values are the same whether its gVCF holds it alone or beside others: B, hom-ref
// with AD "." and DP 28 in the combined gVCF, has no AD at all in its own, and both give AD
// 28,0. A, without DP, gets DP missing, and the site's DP is what B gives.
TEST_F(GVCFtyperCases, ASampleGetsTheSameValuesAloneOrCombined) {
  const std::string extra = "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n";
  const std::string aRecord = "chrM 9 . T G,<NON_REF> . . . GT:AD:DP:PL ";
  const std::string aSample = "0/1:15,15,0:.:400,0,400,500,500,500";
  const std::string combined = gvcf("ab.g.vcf", header("A\tB", true, extra),
                                    aRecord + aSample + " 0/0:.:28:0,60,900,60,900,900\n");
  const std::string a = gvcf("a.g.vcf", header("A", true, extra), aRecord + aSample + "\n");
  const std::string b =
      gvcf("b.g.vcf", header("B", true, extra), "chrM 1 . G <NON_REF> . . END=20 GT:DP:PL 0/0:28:0,60,900\n");
  const std::string query = "bcftools query -f '%POS %DP [%GT:%AD:%DP ]\n' ";
  const std::string expected = "9 28 0/1:15,15:. 0/0:28,0:28 \n";
  const std::string out = dir->file("combined.vcf.gz"), apart = dir->file("apart.vcf.gz");
  auto r = run(out + " " + combined);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh(query + out), expected);
  r = run(apart + " " + a + " " + b);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh(query + apart), expected);
}

// Evidence split between two ALT alleles rejects REF although neither allele alone passes: the
// site is called with the alleles of the best genotypes. PL tables (genotype order 0/0 0/1 1/1
// 0/2 1/2 2/2 0/3 ...; the indel prior asks some 39 PL, the SNP prior some 30, of an allele
// alone):
//   haploid A>G,*: A 1466, G 0, * 1. G alone: 0 against 1 (*); *: 1 against 0 (G); REF: 1466
//     against 0. Called; the best genotype G keeps G, * is dropped.
//   G>GT,GTTT,GTTTTT 1/2: 0/0 2172, 0/1 310, 1/1 6, 0/2 330, 1/2 0, 2/2 8, 3 and 4 at 40 and
//     more. GT alone: 0 (1/2) against 8 (2/2); GTTT: 0 against 6 (1/1); REF/REF 2172 against 0.
//     1/2 keeps both; GTTTTT (best 40) is dropped.
//   A>C,T 1/2: 0/0 900, 0/1 2, 1/1 300, 0/2 300, 1/2 0, 2/2 300. C passes alone (0 against 300);
//     T alone: 0 against 2 (0/1). 1/2 keeps T.
//   A>C,T 0/1: as above with 0/1 at 0 and 1/2 at 2: T fails alone and no best genotype has it.
TEST_F(GVCFtyperCases, EvidenceSplitBetweenAltAllelesIsCalled) {
  const std::string block = gvcf("b.g.vcf", header("B"), "chrM 1 . G <NON_REF> . . END=20 GT:DP:PL 0/0:10:0,30,300\n");
  const std::string hi = ",1000,1000,1000,1000,1000";
  struct Case {
    std::string record, expected;
  } const cases[] = {
      {"chrM 11 . A G,*,<NON_REF> . . . GT:AD:PL 1:0,20,19,0:1466,0,1,1031\n", "11 A G 1:0,20 0/0:10,0 \n"},
      {"chrM 6 . G GT,GTTT,GTTTTT,<NON_REF> . . . GT:AD:PL 1/2:0,9,8,1,0:2172,310,6,330,0,8,900,40,45,60" + hi + "\n",
       "6 G GT,GTTT 1/2:0,9,8 0/0:10,0,0 \n"},
      {"chrM 11 . A C,T,<NON_REF> . . . GT:AD:PL 1/2:0,10,10,0:900,2,300,300,0,300,900,900,900,900\n",
       "11 A C,T 1/2:0,10,10 0/0:10,0,0 \n"},
      {"chrM 11 . A C,T,<NON_REF> . . . GT:AD:PL 0/1:5,10,0,0:900,0,300,300,2,300,900,900,900,900\n",
       "11 A C 0/1:5,10 0/0:10,0 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const std::string out = dir->file("split.vcf.gz");
    auto r = run(out + " " + gvcf("a.g.vcf", header("A"), c.record) + " " + block);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("bcftools query -f '%POS %REF %ALT [%GT:%AD ]\\n' " + out), c.expected);
  }
}

// bcftools mpileup -g writes "<*>", PL:DP:AD and no GT: the samples take the run's ploidy.
TEST_F(GVCFtyperCases, RecordsWithoutGTTakeTheRunsPloidy) {
  const std::string head = header("S", false, "##ALT=<ID=*,Description=\"Other\">\n"
                                              "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                                              "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n",
                                  true);
  struct Case {
    std::string options, body, expected;
  } const cases[] = {
      {"", "chrM 9 . T G,<*> 0 . DP=10 PL:DP:AD 400,0,400,500,500,500:10:5,5,0\n"
           "chrM 10 . T <*> 0 . END=12 PL:DP:AD 0,30,300:7:7,0\n",
       "9 T G 0/1:5,5 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string out = dir->file("nogt.vcf.gz");
    auto r = run(c.options + " " + out + " " + gvcf("s.g.vcf", head, c.body));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("bcftools query -f '%POS %REF %ALT [%GT:%AD ]\\n' " + out), c.expected);
    EXPECT_NE(r.err.find("sample records without GT were genotyped from their PL at ploidy"), std::string::npos)
        << r.err;
  }
}

// Allele-specific lists (pipe-separated, declared Number=A) are not combined, so not parsed.
TEST_F(GVCFtyperCases, AlleleSpecificRawAnnotationsAreNotRead) {
  const std::string head =
      header("S", true, "##INFO=<ID=AS_RAW_MQ,Number=A,Type=Float,Description=\"AS\">\n");
  const std::string a = gvcf("a.g.vcf", head,
                             "chrM 9 . T G,<NON_REF> . . DP=10;AS_RAW_MQ=54000.00|54000.00|0.00 "
                             "GT:AD:PL 0/1:5,5,0:400,0,400,500,500,500\n");
  const std::string out = dir->file("as.vcf.gz");
  auto r = run(out + " " + a);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("bcftools query -f '%POS %DP [%GT]\\n' " + out), "9 10 0/1\n");
}

// The bundled sample through bcftools mpileup -g and the joint caller: where both this caller
// and bcftools call -m call a variant, they agree on its ALT alleles and genotype.
TEST_F(GVCFtyperCases, MpileupGVCFCallsAgreeWithBcftoolsCall) {
  const std::string gvcfPath = dir->file("s.g.vcf.gz"), ours = dir->file("ours.vcf.gz"),
                    theirs = dir->file("theirs.vcf.gz");
  sh("bcftools mpileup -g 10 -a AD,DP -f " + kRef + " " + kData + "/sample.bam -Oz -o " + gvcfPath +
     " 2>/dev/null && tabix -f -p vcf " + gvcfPath);
  sh("bcftools call -mv " + gvcfPath + " -Oz -o " + theirs + " 2>/dev/null");
  // The bundled sample is shallow (two to ten reads a site): at the default thresholds only four
  // sites pass, so the comparison calls down to QUAL 10.
  auto r = run("--call_conf 10 --emit_conf 10 " + ours + " " + gvcfPath);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string query = "bcftools query -f '%CHROM:%POS %ALT [%GT]\\n' ";
  const std::string a = dir->file("ours.txt"), b = dir->file("theirs.txt");
  sh(query + ours + " | sort > " + a + " && " + query + theirs + " | sort > " + b);
  const std::string counts =
      sh("join " + a + " " + b + " | awk '{n++; if ($2 == $4 && $3 == $5) a++} END {print n + 0, a + 0}'");
  int both = 0, agree = 0;
  std::istringstream(counts) >> both >> agree;
  std::cout << "[ agreement ] sites both call: " << both << ", agreeing in ALT and GT: " << agree << "\n";
  EXPECT_GE(both, 50) << counts;
  EXPECT_GE(agree * 100, both * 95) << counts;
}

}  // namespace
