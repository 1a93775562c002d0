// Haplotyper calling through the real driver on the simulated genome with a planted diploid
// truth: accuracy, records that do not depend on threads, job sizes or shards, gVCF records
// between reference blocks with phase sets, given alleles, and a failed write.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kScripts = std::string(KORV_TEST_DATA) + "/genotyper";
const std::string kSim = std::string(KORV_BIG_BAM).substr(0, std::string(KORV_BIG_BAM).rfind('/')) + "/genotyper";
const std::string kRef = kSim + "/ref.fa";
const std::string kBam = kSim + "/sim.bam";
const std::string kTruth = kSim + "/truth.vcf.gz";
const std::string kRegion = "chr2:1-150000";

const auto sh = &testutil::check;

void call(const std::string& out, const std::string& driverArgs, const std::string& algoArgs = "") {
  auto r = testutil::run(kDriver + " -r " + kRef + " -i " + kBam + " " + driverArgs + " --algo Haplotyper " +
                         algoArgs + " " + out);
  ASSERT_EQ(r.status, 0) << r.err;
}

// f1 per class from the scorer's "snp tp=.. fp=.. fn=.. precision=X recall=X f1=X gt=X" lines.
std::map<std::string, double> f1(const std::string& calls, std::string& text) {
  text = sh(kScripts + "/score_calls.py " + kRef + " " + kTruth + " " + calls);
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("f1=");
    if (at != std::string::npos) out[line.substr(0, line.find(' '))] = std::stod(line.substr(at + 3));
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(HaplotyperCalls, AccurateOnSimulatedTruthAndTheSameForAnyLayout) {
  testutil::TempDir dir;
  const std::string whole = dir.file("whole.vcf.gz");
  call(whole, "-t 8");
  std::string text;
  auto f = f1(whole, text);
  EXPECT_GE(f["snp"], 0.995) << text;
  EXPECT_GE(f["indel"], 0.98) << text;
  EXPECT_EQ(testutil::run("bcftools norm --check-ref e -f " + kRef + " " + whole + " -o /dev/null").status, 0);
  EXPECT_EQ(sh("tabix -l " + whole), "chr1\nchr2\n");

  std::string first;
  for (const char* args : {"-t 1", "-t 8 --shard_param 10000", "-t 8 @--phmm_chunk_size 1",
                                  "-t 8 @--assemble_qlen 0"}) {
    const std::string a(args);
    const size_t at = a.find('@');
    const std::string out = dir.file("layout.vcf.gz");
    call(out, a.substr(0, at) + " --interval " + kRegion, at == std::string::npos ? "" : a.substr(at + 1));
    const std::string got = sh("bcftools view -H " + out);
    EXPECT_FALSE(got.empty());
    if (first.empty()) first = got;
    EXPECT_EQ(got, first) << args;
  }
}

TEST(HaplotyperCalls, GvcfRecordsSitBetweenBlocksAndArePhased) {
  testutil::TempDir dir;
  const std::string gvcf = dir.file("calls.g.vcf.gz");
  call(gvcf, "-t 8 --interval " + kRegion, "--emit_mode gvcf");
  EXPECT_EQ(testutil::run("bcftools norm --check-ref e -f " + kRef + " " + gvcf + " -o /dev/null").status, 0);
  // Every record carries <NON_REF>; records and blocks tile the interval.
  long next = 0;
  for (const std::string& l : lines(sh("bcftools query -f '%POS\\t%INFO/END\\t%REF\\t%ALT\\n' " + gvcf))) {
    std::istringstream in(l);
    long pos;
    std::string end, ref, alt;
    in >> pos >> end >> ref >> alt;
    EXPECT_NE(alt.find("<NON_REF>"), std::string::npos) << l;
    EXPECT_EQ(pos - 1, next) << l;
    next = end == "." ? pos - 1 + static_cast<long>(ref.size()) : std::stol(end);
  }
  EXPECT_EQ(next, 150000);
  // The non-reference genotypes recover the truth SNPs of the interval.
  std::set<std::string> called;
  for (const std::string& l : lines(sh("bcftools view -i 'GT=\"alt\"' " + gvcf +
                                       " | bcftools norm -m -any | bcftools query -f '%POS %REF %ALT\\n'"))) {
    called.insert(l);
  }
  int snps = 0, found = 0;
  for (const std::string& l : lines(sh("bcftools view -v snps -r " + kRegion + " " + kTruth +
                                       " | bcftools norm -m -any | bcftools query -f '%POS %REF %ALT\\n'"))) {
    ++snps;
    found += called.count(l) > 0;
  }
  ASSERT_GT(snps, 50);
  EXPECT_GE(found, snps * 99 / 100) << found << " of " << snps;
  // Phased sites come in phase sets of at least two records sharing their PID.
  std::map<std::string, int> sets;
  for (const std::string& l : lines(sh("bcftools query -i 'FMT/PGT!=\".\"' -f '[%PGT %PID]\\n' " + gvcf))) {
    std::istringstream in(l);
    std::string pgt, pid;
    in >> pgt >> pid;
    EXPECT_TRUE(pgt == "0|1" || pgt == "1|0") << l;
    ++sets[pid];
  }
  EXPECT_FALSE(sets.empty());
  for (const auto& kv : sets) EXPECT_GE(kv.second, 2) << kv.first;
}

TEST(HaplotyperCalls, GivenAllelesAndAFailedWrite) {
  testutil::TempDir dir;
  const std::string out = dir.file("given.vcf.gz");
  call(out, "-t 4 --interval " + kRegion, "--given " + kTruth);
  EXPECT_EQ(sh("bcftools query -f '%POS\\n' " + out), sh("bcftools query -r " + kRegion + " -f '%POS\\n' " + kTruth));
  auto r = testutil::run(kDriver + " -t 2 -r " + kRef + " -i " + kBam + " --interval " + kRegion +
                         " --algo Haplotyper /dev/full");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
}

// A pair-HMM or realignment job that throws (the test hook fails the N-th job of its kind) ends
// the run with the job's message and status 255, whatever the thread count and however the
// region's reads are cut into jobs; the output is never finished or indexed.
TEST(HaplotyperCalls, AFailedRegionJobEndsTheRunWithItsMessage) {
  struct Case {
    const char* hook;
    const char* algoArgs;
    const char* message;
  };
  const Case cases[] = {
      {"pairhmm:30", "", "pair-HMM job 30 failed"},
      {"pairhmm:400", "--phmm_chunk_size 1", "pair-HMM job 400 failed"},
      {"realign:30", "", "realignment job 30 failed"},
  };
  for (const Case& c : cases) {
    for (const char* threads : {"1", "8"}) {
      testutil::TempDir dir;
      const std::string out = dir.file("failed.vcf.gz");
      auto r = testutil::run(std::string("haplotyper_fail_chunk=") + c.hook + " " + kDriver + " -t " + threads +
                             " -r " + kRef + " -i " + kBam + " --interval chr2:1-100000 --algo Haplotyper " +
                             c.algoArgs + " " + out);
      const std::string what = std::string(c.hook) + " -t " + threads;
      EXPECT_EQ(r.status, 255) << what << "\n" << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r.err;
      EXPECT_NE(testutil::run("bcftools view -H " + out).status, 0) << what;
      EXPECT_NE(testutil::run("test -e " + out + ".tbi").status, 0) << what;
    }
  }
}
