// Base quality recalibration tables collected by the real driver on a simulated BAM with a
// known-sites VCF made by bgzip and tabix: the table does not depend on the thread count, part
// files of a sharded traversal merge into the table of one run, plot data holds one line per
// covariate value of each table, a second run over recalibrated reads finds qualities that match
// what they claim, and a merge refuses part files it cannot trust.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";

const auto sh = &testutil::check;

class QualCalRun : public testing::Test {
 protected:
  // One simulated BAM of 20,000 pairs and one known-sites VCF for the whole suite.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    sh(kData + "/make_big_bam.sh " + bam() + " 20000 777");
    // A SNP at every tenth position of chr1 and chr2 and a 3-base deletion every 500 bases of
    // chrM, so that about a tenth of the bases lie under known sites.
    const std::string awk =
        "BEGIN { OFS = \"\\t\"; print \"##fileformat=VCFv4.2\";"
        " print \"##contig=<ID=chr1,length=60000>\"; print \"##contig=<ID=chr2,length=40000>\";"
        " print \"##contig=<ID=chrM,length=16569>\";"
        " print \"#CHROM\", \"POS\", \"ID\", \"REF\", \"ALT\", \"QUAL\", \"FILTER\", \"INFO\" }"
        " /^>/ { ctg = substr($1, 2); order[++n] = ctg; next }"
        " { seq[ctg] = seq[ctg] $0 }"
        " END { for (i = 1; i <= n; i++) { c = order[i]; s = seq[c]; L = length(s);"
        "   for (p = 1; p <= L; p++) { b = substr(s, p, 1);"
        "     if (c != \"chrM\" && p % 10 == 0) print c, p, \".\", b, (b == \"A\" ? \"C\" : \"A\"), 50, \"PASS\", \".\";"
        "     if (c == \"chrM\" && p % 500 == 0 && p + 2 <= L) print c, p, \".\", substr(s, p, 3), b, 50, \"PASS\", \".\" } } }";
    sh("awk '" + awk + "' " + kRef + " | bgzip > " + known() + " && tabix -p vcf " + known());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string bam() { return dir_->file("in.bam"); }
  static std::string known() { return dir_->file("known.vcf.gz"); }

  // Runs QualCal over the BAM; returns the run's result.
  testutil::RunResult collect(const std::string& driverOptions, const std::string& algoOptions,
                              const std::string& output) {
    return testutil::run(kDriver + " -r " + kRef + " -i " + bam() + " " + driverOptions + " --algo QualCal " +
                         algoOptions + " " + output);
  }
  std::string table(const std::string& driverOptions, const std::string& name) {
    auto r = collect(driverOptions, "-k " + known(), work_.file(name));
    EXPECT_EQ(r.status, 0) << r.err;
    return testutil::readFile(work_.file(name));
  }
  testutil::RunResult merge(const std::string& parts) {
    return testutil::run(kDriver + " --algo QualCal --merge " + work_.file("merged.table") + " " + parts);
  }

  // An awk field of the RecalTable0 row of a read group and event.
  std::string total(const std::string& file, const std::string& group, const std::string& event, int field) {
    return sh("awk -F'\\t' '/RecalTable0/ { t = 1; next } t && $1 == \"" + group + "\" && $2 == \"" + event +
              "\" { print $" + std::to_string(field) + "; exit }' " + file);
  }

  static testutil::TempDir* dir_;
  testutil::TempDir work_;
};

testutil::TempDir* QualCalRun::dir_ = nullptr;

TEST_F(QualCalRun, TableDoesNotDependOnThreadsAndKnownSitesAreLeftOut) {
  const std::string one = table("-t 1", "t1.table");
  ASSERT_FALSE(one.empty());
  // Many small shards, so that sixteen engines each count a share.
  EXPECT_EQ(table("-t 16 --shard_param 10000/1000", "t16.table"), one);
  EXPECT_EQ(table("-t 3 --shard_param 7000/700", "t3.table"), one);
  EXPECT_NE(one.find("\nrg1\tM\t"), std::string::npos);
  EXPECT_NE(one.find("\nrg2\tD\t"), std::string::npos);

  // Without known sites every base that counts is observed; with them about a tenth fewer.
  auto r = collect("-t 4", "", work_.file("open.table"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("QualCal: Missing VCF file of known polymorphic sites"), std::string::npos);
  for (const char* group : {"rg1", "rg2"}) {
    const double masked = std::stod(total(work_.file("t1.table"), group, "M", 5));
    const double open = std::stod(total(work_.file("open.table"), group, "M", 5));
    EXPECT_GT(masked / open, 0.85) << group;
    EXPECT_LT(masked / open, 0.95) << group;
  }

  // The table is one that the driver loads and applies.
  EXPECT_EQ(testutil::run(kDriver + " -r " + kRef + " -i " + bam() + " -q " + work_.file("t1.table") +
                          " --algo ReadWriter " + work_.file("out.bam"))
                .status,
            0);

  // Reads of other read groups: the table applies to none of them, which is said once, with the
  // groups and the table, whatever the threads.
  sh("samtools view -h " + bam() + " | sed 's/ID:rg/ID:other/; s/RG:Z:rg/RG:Z:other/' | "
     "samtools view -b -o " + work_.file("other.bam") + " - && samtools index " + work_.file("other.bam"));
  r = testutil::run(kDriver + " -t 8 -r " + kRef + " -i " + work_.file("other.bam") + " -q " + work_.file("t1.table") +
                    " --algo ReadWriter " + work_.file("other.out.bam"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string warning = "Warning: none of the QualCal tables is applicable to the input BAM files: no read "
                              "group of the inputs (other1, other2) with a platform (PL) is in " +
                              work_.file("t1.table") + ", so the base qualities are left as they are; give the table "
                              "that QualCal made from these reads\n";
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
}

TEST_F(QualCalRun, ShardedPartsMergeIntoTheTableOfOneRun) {
  const std::string whole = table("-t 2", "whole.table");
  // The cuts fall inside contigs, where reads cross them; each part run counts such a read once.
  const char* shards[] = {"--shard chr1:1-23456", "--shard chr1:23457-60000 --shard chr2:1-20001",
                          "--shard chr2:20002-40000 --shard chrM"};
  std::string parts;
  for (int i = 0; i < 3; ++i) {
    const std::string part = work_.file("part" + std::to_string(i));
    auto r = collect("-t 4 " + std::string(shards[i]), "-k " + known(), part);
    ASSERT_EQ(r.status, 0) << r.err;
    // A part file is binary, not a table text.
    EXPECT_NE(testutil::readFile(part).substr(0, 2), "#:");
    parts += " " + part;
  }
  auto r = merge(parts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::readFile(work_.file("merged.table")), whole);
  // The order of the parts does not matter.
  r = merge(work_.file("part2") + " " + work_.file("part0") + " " + work_.file("part1"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::readFile(work_.file("merged.table")), whole);
}

TEST_F(QualCalRun, MergeRefusesPartsItCannotTrust) {
  const std::string part = work_.file("part");
  ASSERT_EQ(collect("-t 2 --shard chr2", "-k " + known(), part).status, 0);
  sh("head -c 1000000 " + part + " > " + work_.file("cut"));
  sh("cat " + part + " " + part + " > " + work_.file("joined"));
  ASSERT_EQ(collect("-t 2", "", work_.file("text.table")).status, 0);
  const struct {
    const char* what;
    std::string file;
    std::string message;
  } cases[] = {
      {"missing", work_.file("absent"), "Error: failed to open part file " + work_.file("absent")},
      {"cut short", work_.file("cut"), "Error: part file " + work_.file("cut") + " is cut short: it ends inside its counts"},
      {"two parts joined", work_.file("joined"), "Error: part file " + work_.file("joined")},
      {"a table text", work_.file("text.table"),
       "Error: part file " + work_.file("text.table") + " is a complete recalibration table, not a part of a --shard run"},
  };
  for (const auto& k : cases) {
    sh("rm -f " + work_.file("merged.table"));
    auto r = merge(part + " " + k.file);
    EXPECT_NE(r.status, 0) << k.what;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << k.what << ": " << r.err;
    EXPECT_NE(r.err.find("QualCal: cannot merge part file " + k.file), std::string::npos) << k.what << ": " << r.err;
    EXPECT_FALSE(testutil::run("test -e " + work_.file("merged.table")).status == 0) << k.what;
  }
}

TEST_F(QualCalRun, RecalibratedQualitiesMatchWhatTheyClaim) {
  table("-t 4", "before.table");
  table("-t 4 -q " + work_.file("before.table"), "after.table");
  const std::string csv = work_.file("plot.csv");
  auto r = testutil::run(kDriver + " --algo QualCal --plot --before " + work_.file("before.table") + " --after " +
                         work_.file("after.table") + " " + csv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("head -1 " + csv),
            "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
            "AverageReportedQuality,Accuracy,Recalibration\n");

  // One line per read group, event and quality, context or cycle of each table's rows.
  const std::string keys =
      "awk -F'\\t' '/RecalTable1/ { t = 1; next } /RecalTable2/ { t = 2; next } /^$/ { t = 0 }"
      " t == 1 && $1 != \"ReadGroup\" { key = $1 \" q\" $2 \" \" $3; if (!(key in k)) { k[key] = 1; n++ } }"
      " t == 2 && $1 != \"ReadGroup\" { key = $1 \" \" $4 $3 \" \" $5; if (!(key in k)) { k[key] = 1; n++ } }"
      " END { print n + 0 }' ";
  for (const char* label : {"Before", "After"}) {
    const std::string file = work_.file(std::string(label) == "Before" ? "before.table" : "after.table");
    EXPECT_EQ(sh("grep -c '," + std::string(label) + "$' " + csv), sh(keys + file)) << label;
  }

  // Observation-weighted distance between empirical and reported quality of the bases' own
  // qualities, before and after recalibration.
  const std::string gap = sh(
      "awk -F, '$3 == \"QualityScore\" && $4 == \"Base Substitution\" { d = $9 < 0 ? -$9 : $9;"
      " n[$10] += $5; s[$10] += $5 * d } END { printf \"%.3f %.3f\", s[\"Before\"] / n[\"Before\"],"
      " s[\"After\"] / n[\"After\"] }' " + csv);
  const double before = std::stod(gap.substr(0, gap.find(' ')));
  const double after = std::stod(gap.substr(gap.find(' ') + 1));
  std::cout << "mean |empirical - reported| of base qualities: before " << before << ", after " << after << "\n";
  RecordProperty("before_gap", gap.substr(0, gap.find(' ')));
  RecordProperty("after_gap", gap.substr(gap.find(' ') + 1));
  EXPECT_LT(after, before);
  EXPECT_LT(after, 1.0);
}

TEST_F(QualCalRun, OnlyReadGroupsOfSupportedPlatformsCount) {
  const std::string sample = kData + "/sample.bam";
  auto rewrite = [&](const std::string& sed, const std::string& out) {
    sh("samtools view -h " + sample + " | sed " + sed + " | samtools view -b -o " + out + " - && samtools index " + out);
  };
  // rg1's platform names two platforms (454 comes first in name order), rg2's is SOLiD.
  rewrite("-e '/^@RG/s/PL:ILLUMINA/PL:illumina454/' -e '/ID:rg2/s/PL:[a-z0-9]*/PL:solid/'", work_.file("pl.bam"));
  auto r = testutil::run(kDriver + " -r " + kRef + " -i " + work_.file("pl.bam") + " --algo QualCal " +
                         work_.file("pl.table"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: Unsupported platform: solid, no recalibration will be performed. \n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("illumina454, no recalibration"), std::string::npos) << r.err;
  EXPECT_EQ(sh("grep -c '^rg1\tM\t' " + work_.file("pl.table")), "1\n");
  EXPECT_EQ(sh("grep -c '^rg2' " + work_.file("pl.table") + " || true"), "0\n");

  // A read group without platform is left out with a warning.
  rewrite("-e '/^@RG/s/\\tPL:ILLUMINA//'", work_.file("nopl.bam"));
  r = testutil::run(kDriver + " -r " + kRef + " -i " + work_.file("nopl.bam") + " --algo QualCal " +
                    work_.file("nopl.table"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("QualCal: No platform information for read group rg1, ignored\n"), std::string::npos);
  EXPECT_NE(testutil::readFile(work_.file("nopl.table")).find("#:KORVALIN_QCAL_TABLE:6:0\n"), std::string::npos);
}

// Reads copied from the reference match it wherever they are aligned, spliced or not: the bases
// after a splice face the reference after the gap, so every layout finds the same qualities.
TEST(QualCalReads, SplicedReadsCountLikeUnsplicedOnes) {
  testutil::TempDir dir;
  const std::string script = kData + "/../integration/ref_reads.py";
  std::string unspliced;
  for (const char* cigar : {"100M", "60M500N40M", "30M200N30M300N40M"}) {
    SCOPED_TRACE(cigar);
    const std::string bam = dir.file(std::string(cigar) + ".bam");
    sh("python3 " + script + " " + kRef + " chr1 " + cigar + " 300 1000 50 30 | samtools view -b -o " + bam +
       " - && samtools index " + bam);
    const std::string table = dir.file(std::string(cigar) + ".table");
    auto r = testutil::run(kDriver + " -r " + kRef + " -i " + bam + " --algo QualCal " + table);
    ASSERT_EQ(r.status, 0) << r.err;
    // Empirical quality, observations and errors of the read group's base substitutions.
    const std::string row = sh("awk -F'\\t' '/RecalTable0/ { t = 1; next } t && $1 == \"rg1\" && $2 == \"M\""
                               " { print $3, $5, $6 }' " + table);
    EXPECT_EQ(row.substr(row.find(' ')), " 30000 0.00\n");
    if (unspliced.empty()) unspliced = row;
    EXPECT_EQ(row, unspliced);
  }
}

// A read group whose reads carry no qualities has nothing to recalibrate: it gets no rows, no
// row holds a value that is not a number, and the other read group is counted as before.
TEST(QualCalReads, ReadGroupWithoutQualitiesIsLeftOut) {
  testutil::TempDir dir;
  const std::string sample = kData + "/sample.bam";
  const std::string bam = dir.file("noq.bam");
  sh("samtools view -h " + sample + " | awk 'BEGIN { OFS = \"\\t\" } !/^@/ && /RG:Z:rg2/ { $11 = \"*\" } 1'"
     " | samtools view -b -o " + bam + " - && samtools index " + bam);
  for (const std::string& in : {sample, bam}) {
    auto r = testutil::run(kDriver + " -r " + kRef + " -i " + in + " --algo QualCal " + dir.file("t.table"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string table = testutil::readFile(dir.file("t.table"));
    sh("grep '^rg1' " + dir.file("t.table") + " > " + dir.file(in == bam ? "noq.rg1" : "all.rg1"));
    if (in == sample) {
      EXPECT_NE(table.find("\nrg2\t"), std::string::npos);
      continue;
    }
    EXPECT_EQ(table.find("nan"), std::string::npos);
    EXPECT_EQ(table.find("\nrg2\t"), std::string::npos);
  }
  EXPECT_EQ(testutil::readFile(dir.file("noq.rg1")), testutil::readFile(dir.file("all.rg1")));
}

TEST_F(QualCalRun, OptionsAreCheckedBeforeAnythingRuns) {
  const struct {
    const char* what;
    std::string command;
    std::string message;
  } cases[] = {
      {"merge and plot", "--algo QualCal --merge --plot out p", "QualCal: --merge and --plot options are mutally exclusive"},
      {"merge without parts", "--algo QualCal --merge out", "QualCal: no partial files for merge"},
      {"plot without tables", "--algo QualCal --plot out", "QualCal: no input for plot"},
      {"neither merge nor plot", "--algo QualCal out", "QualCal: --merge or --plot option is expected"},
      {"merge with reads", "-r " + kRef + " -i " + bam() + " --algo QualCal --merge out p",
       "QualCal: --merge must not have input reference or bam files"},
      {"two outputs", "-r " + kRef + " -i " + bam() + " --algo QualCal a b", "QualCal: extra argument after output"},
      {"reads without reference", "-i " + bam() + " --algo QualCal out", "QualCal: missing reference"},
      {"known sites of another genome", "-r " + kRef + " -i " + bam() + " --algo QualCal -k " + work_.file("other.vcf.gz") + " out",
       "QualCal: Contigs in vcf " + work_.file("other.vcf.gz") + " are not compatible with reference"},
  };
  sh("printf '##fileformat=VCFv4.2\\n##contig=<ID=chr1,length=5>\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n'"
     " | bgzip > " + work_.file("other.vcf.gz") + " && tabix -p vcf " + work_.file("other.vcf.gz"));
  for (const auto& k : cases) {
    auto r = testutil::run("cd " + work_.path() + " && " + kDriver + " " + k.command);
    EXPECT_EQ(r.status, 1) << k.what << ": " << r.err;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << k.what << ": " << r.err;
  }
}

}  // namespace
