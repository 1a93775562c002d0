// ContaminationAssessment run by the real driver on simulated mixtures of two individuals
// (tests/data/onco/contamination/make_mixtures.sh: dwgsim reads, bwa mem, 0 / 2 / 5 % of the
// second individual): the planted fractions, the groups by sample and read group, the base
// report against samtools mpileup, outputs that do not depend on threads or shards, and the
// errors of bad requests and failed writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kSim = KORV_CONTAMINATION_SIM;
const std::string kPop = kSim + "/pop.vcf.gz";
const std::string kGenotypes = kSim + "/genotypes.vcf.gz";
const std::string kHeader =
    "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\tconfidence_interval_95_low\t"
    "confidence_interval_95_high\tsites\n";

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> v;
  std::stringstream s(text);
  std::string f;
  while (std::getline(s, f, sep)) v.push_back(f);
  return v;
}

std::string mix(int pct) { return kSim + "/mix" + std::to_string(pct) + ".bam"; }

class ContaminationRun : public testing::Test {
 protected:
  testutil::TempDir dir;

  testutil::RunResult assess(const std::string& inputs, const std::string& options, const std::string& table,
                             const std::string& driverOptions = "-t 4") {
    return testutil::run(kDriver + " " + driverOptions + " -r " + kRef + " " + inputs +
                         " --algo ContaminationAssessment " + options + " " + table);
  }
  std::string standard() const { return "--pop_vcf " + kPop + " --genotype_vcf " + kGenotypes; }
  // Rows of a table by group name.
  std::map<std::string, std::vector<std::string>> rows(const std::string& path) {
    const std::string text = testutil::readFile(path);
    EXPECT_EQ(text.compare(0, kHeader.size(), kHeader), 0) << text;
    std::map<std::string, std::vector<std::string>> m;
    const auto lines = split(text.substr(std::min(text.size(), kHeader.size())), '\n');
    for (const auto& l : lines) {
      auto f = split(l, '\t');
      EXPECT_EQ(f.size(), 8u) << l;
      m[f[0]] = f;
    }
    return m;
  }
};

TEST_F(ContaminationRun, EstimatesThePlantedFractionAndGroupsBySampleAndReadGroup) {
  std::map<int, std::vector<std::string>> meta;
  for (int pct : {0, 2, 5}) {
    const std::string table = dir.file("meta" + std::to_string(pct) + ".txt");
    auto r = assess("-i " + mix(pct), standard(), table);
    ASSERT_EQ(r.status, 0) << r.err;
    auto m = rows(table);
    ASSERT_EQ(m.size(), 1u);
    ASSERT_TRUE(m.count("META"));
    meta[pct] = m["META"];
    const double c = std::stod(meta[pct][3]), lo = std::stod(meta[pct][5]), hi = std::stod(meta[pct][6]);
    EXPECT_EQ(meta[pct][1], "CEU");
    EXPECT_EQ(meta[pct][2], "n/a");
    EXPECT_LE(lo, c);
    EXPECT_LE(c, hi);
    EXPECT_GT(std::stoi(meta[pct][7]), 200);
    if (pct == 0) {
      EXPECT_EQ(meta[pct][3], "0.100");  // the smallest bin; no bin stands for 0 %
    } else {
      EXPECT_NEAR(c, pct, 1.0) << "planted " << pct << " %";
      EXPECT_LE(lo, pct);
      EXPECT_GE(hi, pct);
    }
  }
  // Three inputs, each its own sample and read group: one row per group, each equal to the
  // input's own META row but for the name.
  const std::string all = "-i " + mix(0) + " -i " + mix(2) + " -i " + mix(5);
  for (const char* type : {"SAMPLE", "READGROUP"}) {
    const std::string table = dir.file(std::string(type) + ".txt");
    auto r = assess(all, standard() + " --type " + type, table);
    ASSERT_EQ(r.status, 0) << r.err;
    auto m = rows(table);
    ASSERT_EQ(m.size(), 3u) << type;
    for (int pct : {0, 2, 5}) {
      const std::string name = (type[0] == 'S' ? "MIX" : "mix") + std::to_string(pct);
      ASSERT_TRUE(m.count(name)) << type << " " << name;
      auto expected = meta[pct];
      expected[0] = name;
      EXPECT_EQ(m[name], expected) << type;
    }
  }
}

TEST_F(ContaminationRun, BaseReportAgreesWithSamtoolsAndNothingDependsOnThreadsOrShards) {
  const std::string inputs = "-i " + mix(2) + " -i " + mix(5);
  const std::string options = standard() + " --type READGROUP --base_report ";
  auto r = assess(inputs, options + dir.file("t1.report"), dir.file("t1.txt"), "-t 1");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string report = testutil::readFile(dir.file("t1.report"));
  for (const std::string opts : {"-t 8", "-t 3 --shard_param 3000/700"}) {
    auto o = assess(inputs, options + dir.file("o.report"), dir.file("o.txt"), opts);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(testutil::readFile(dir.file("o.txt")), testutil::readFile(dir.file("t1.txt"))) << opts;
    EXPECT_EQ(testutil::readFile(dir.file("o.report")), report) << opts;
  }
  // No shard part is left beside the report.
  EXPECT_EQ(testutil::check("ls " + dir.path() + " | grep -c report_ || true"), "0\n");

  const auto lines = split(report, '\n');
  ASSERT_GT(lines.size(), 400u);
  EXPECT_EQ(lines[0],
            "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\t"
            "major_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts");
  // The read group mix5's counts at every site against samtools' pileup with the same filters.
  std::string ours, sites;
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto f = split(lines[i], '\t');
    ASSERT_EQ(f.size(), 15u) << lines[i];
    EXPECT_EQ(f[3], "");
    EXPECT_EQ(f[7], f[6] + f[6]);
    const std::string counts = f[11] + "\t" + f[12] + "\t" + f[13] + "\t" + f[14];
    const std::map<char, std::string> byBase = {{'A', f[11]}, {'C', f[12]}, {'G', f[13]}, {'T', f[14]}};
    EXPECT_EQ(f[9], byBase.at(f[5][0]));   // major allele count
    EXPECT_EQ(f[10], byBase.at(f[6][0]));  // minor allele count
    if (f[0] != "mix5") continue;
    ours += f[1] + "\t" + f[2] + "\t" + counts + "\n";
    sites += f[1] + "\t" + f[2] + "\n";
  }
  {
    std::ofstream(dir.file("sites.txt")) << sites;
  }
  const std::string theirs = testutil::check("samtools mpileup -A -B -x -Q 20 -q 20 -f " + kRef + " -l " +
                                             dir.file("sites.txt") + " " + mix(5) + " 2>/dev/null | " + kData +
                                             "/../integration/contamination_pileup.py");
  EXPECT_EQ(ours, theirs);
}

// Stretches without reads pass in one call; beside a Genotyper that emits every position the
// run steps through every one. On thin copies of two mixtures (a few islands kept whole, one read
// in a hundred elsewhere) both write the same table and base report, at any thread count and step.
TEST_F(ContaminationRun, PassingOverStretchesWithoutReadsKeepsTheTableAndReport) {
  std::string inputs;
  for (int pct : {2, 5}) {
    const std::string thin = dir.file("thin" + std::to_string(pct) + ".bam");
    testutil::check(kData + "/make_thin_bam.sh " + mix(pct) + " " + thin +
                    " 9.01 chr1:5001-9000 chr1:30001-34000 chr2:20001-23000");
    inputs += " -i " + thin;
  }
  const std::string options = standard() + " --type READGROUP --min_basecount 1 --base_report ";
  auto r = assess(inputs, options + dir.file("stepped.report"),
                  dir.file("stepped.txt") + " --algo Genotyper --emit_mode all " + dir.file("all.vcf.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string report = testutil::readFile(dir.file("stepped.report"));
  EXPECT_GT(split(report, '\n').size(), 100u);
  EXPECT_FALSE(rows(dir.file("stepped.txt")).empty());
  for (const std::string opts : {"-t 1", "-t 8 --shard_param 20000/500", "-t 3 --shard_param 777"}) {
    auto o = assess(inputs, options + dir.file("o.report"), dir.file("o.txt"), opts);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(testutil::readFile(dir.file("o.txt")), testutil::readFile(dir.file("stepped.txt"))) << opts;
    EXPECT_TRUE(testutil::readFile(dir.file("o.report")) == report) << opts;
  }
}

// The genotype VCF with the same calls phased (1|1) gives the same table.
TEST_F(ContaminationRun, PhasedGenotypesCountAsUnphasedOnes) {
  const std::string phased = dir.file("phased.vcf.gz");
  testutil::check("bcftools view " + kGenotypes + " | sed 's#\t1/1$#\t1|1#' | bgzip > " + phased + " && tabix " +
                  phased);
  ASSERT_NE(testutil::check("bcftools query -f '[%GT]\\n' " + phased + " | grep -c '1|1'"), "0\n");
  auto r = assess("-i " + mix(2), standard(), dir.file("plain.txt"));
  ASSERT_EQ(r.status, 0) << r.err;
  r = assess("-i " + mix(2), "--pop_vcf " + kPop + " --genotype_vcf " + phased, dir.file("phased.txt"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::readFile(dir.file("phased.txt")), testutil::readFile(dir.file("plain.txt")));
}

// The genotypes are read from the first sample column whatever its name; a name that is none of
// the reads' samples (another individual's file) is said on standard error, naming both, and
// the table is the one that column gives.
TEST_F(ContaminationRun, AGenotypeFileOfAnotherSampleIsSaid) {
  auto r = assess("-i " + mix(2), standard(), dir.file("plain.txt"));
  ASSERT_EQ(r.status, 0) << r.err;
  const struct {
    const char* column;
    bool warned;
  } cases[] = {{"SAMPLE2", true}, {"MIX2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    const std::string renamed = dir.file(std::string(c.column) + ".vcf.gz");
    testutil::check("echo " + std::string(c.column) + " > " + dir.file("name.txt") + " && bcftools reheader -s " +
                    dir.file("name.txt") + " -o " + renamed + " " + kGenotypes + " && tabix " + renamed);
    const std::string table = dir.file(std::string(c.column) + ".txt");
    r = assess("-i " + mix(2), "--pop_vcf " + kPop + " --genotype_vcf " + renamed, table);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string warning = "Warning: ContaminationAssessment: the --genotype_vcf " + renamed + " holds sample " +
                                c.column + " in its first sample column, which is read, but the reads are of "
                                "sample MIX2";
    EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warned) << r.err;
    EXPECT_EQ(r.err.find("Warning: ContaminationAssessment") != std::string::npos, c.warned) << r.err;
    EXPECT_EQ(testutil::readFile(table), testutil::readFile(dir.file("plain.txt")));
  }
}

TEST_F(ContaminationRun, BadRequestsAndFailedWritesEndTheRunWithoutATable) {
  const std::string table = dir.file("t.txt");
  // No site that the estimate can use: the run fails rather than write a table of no rows.
  const std::string noHomAlt = dir.file("nohom.vcf.gz");
  testutil::check("bcftools view " + kGenotypes + " | sed 's#\t1/1$#\t0/1#' | bgzip > " + noHomAlt + " && tabix " +
                  noHomAlt);
  struct Case {
    std::string options, table, message;
  } cases[] = {
      {standard() + " --type sample", table, "ContaminationAssessment: invalid type (must be SAMPLE, READGROUP or META) sample"},
      {standard() + " --no_such_option 1", table, "ContaminationAssessment: unknown option"},
      {"--genotype_vcf " + kGenotypes, table,
       "ContaminationAssessment: missing option --pop_vcf: give the VCF of the population's allele frequencies"},
      {"--pop_vcf " + kPop, table,
       "ContaminationAssessment: missing option --genotype_vcf: give the VCF of the reads' sample's genotypes"},
      {standard(), dir.file("missing/t.txt"), "ContaminationAssessment: cannot open file " + dir.file("missing/t.txt")},
      {standard() + " --base_report " + dir.file("missing/r.txt"), table,
       "ContaminationAssessment: cannot open file " + dir.file("missing/r.txt")},
      {standard(), "/dev/full", "ContaminationAssessment: failed to write to file /dev/full"},
      {"--pop_vcf " + kPop + " --genotype_vcf " + noHomAlt + " --base_report " + dir.file("r.txt"), table,
       "ContaminationAssessment: " + noHomAlt + ": no usable genotype"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " " + c.table);
    auto r = assess("-i " + mix(2), c.options, c.table);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(access(table.c_str(), F_OK), 0) << "a table was left behind";
    EXPECT_NE(access(dir.file("r.txt").c_str(), F_OK), 0) << "a base report was left behind";
  }
  EXPECT_EQ(access("/dev/full", F_OK), 0);
}

TEST_F(ContaminationRun, GroupsBelowTheBaseCountGetNoRow) {
  const std::string table = dir.file("t.txt");
  auto r = assess("-i " + mix(2), standard() + " --min_basecount 100000000", table);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::readFile(table), kHeader);
}

}  // namespace
