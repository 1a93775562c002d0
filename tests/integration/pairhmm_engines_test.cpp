// Genotyper's indel calls through the real driver with every pair-HMM engine named by "phmm",
// on the simulated germline set (tests/data/genotyper): the same calls as the double-precision
// scalar engine, byte-identical records between the two layouts of a scalar precision, the
// automatic choice equal to the engine it names, and, on an emulated processor without AVX, the
// automatic choice still running while an AVX engine is refused before any output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/pairhmm.h"
#include "base/cpufeatures.h"
#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kSim = std::string(KORV_BIG_BAM).substr(0, std::string(KORV_BIG_BAM).rfind('/')) + "/genotyper";
const std::string kRegion = "chr1:1-150000";

// "phmm" set (or unset when empty) for one Genotyper indel run; the command prefix runs the
// driver under an emulator when given.
testutil::RunResult callIndels(const std::string& engine, const std::string& out, const std::string& prefix = "") {
  const std::string env = engine.empty() ? "unset phmm; " : "phmm=" + engine + " ";
  return testutil::run(env + prefix + kDriver + " -t 2 --interval " + kRegion + " -r " + kSim + "/ref.fa -i " + kSim +
                       "/sim.bam --algo Genotyper --var_type indel " + out);
}

std::string records(const std::string& vcf) { return testutil::check("grep -v '^#' " + vcf); }
std::string calls(const std::string& vcf) {
  return testutil::check("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t[%GT]\\n' " + vcf);
}
std::vector<double> quals(const std::string& vcf) {
  std::istringstream in(testutil::check("bcftools query -f '%QUAL\\n' " + vcf));
  std::vector<double> q;
  for (double v; in >> v;) q.push_back(v);
  return q;
}

bool runsHere(const std::string& name) {
  if (name.find("avx") != std::string::npos) return cpuFeatures().avx();
  if (name.find("sse") != std::string::npos) return cpuFeatures().sse41() && cpuFeatures().ssse3();
  return true;
}

class PairHMMEngineRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testutil::run("test -s " + kSim + "/sim.bam").status != 0) GTEST_SKIP() << "no simulated germline set";
    if (testutil::run(kDriver + " --help --algo Genotyper").status != 0) GTEST_SKIP() << "no Genotyper in this driver";
  }
  testutil::TempDir dir;
};

}  // namespace

TEST_F(PairHMMEngineRuns, EveryEngineGivesTheSameCalls) {
  const std::string base = dir.file("drh.vcf");
  ASSERT_EQ(callIndels("drh", base).status, 0);
  const std::string want = calls(base);
  const std::vector<double> wantQual = quals(base);
  ASSERT_GT(wantQual.size(), 5u);
  const char* const names[] = {"frh",    "dhr",    "fhr",    "drhsse", "frhsse", "dhrsse",
                               "fhrsse", "drhavx", "frhavx", "dhravx", "fhravx"};
  // The runs are independent: all at once, one thread each, to keep the test short.
  std::string all;
  std::vector<std::string> skipped;
  for (const char* name : names) {
    if (!runsHere(name)) {
      skipped.push_back(name);
      continue;
    }
    all += "(phmm=" + std::string(name) + " " + kDriver + " -t 1 --interval " + kRegion + " -r " + kSim +
           "/ref.fa -i " + kSim + "/sim.bam --algo Genotyper --var_type indel " + dir.file(std::string(name) + ".vcf") +
           " 2>" + dir.file(std::string(name) + ".err") + "; echo $? > " + dir.file(std::string(name) + ".rc") + ") & ";
  }
  testutil::check(all + "wait");
  for (const char* name : names) {
    SCOPED_TRACE(name);
    if (!runsHere(name)) continue;
    const std::string out = dir.file(std::string(name) + ".vcf");
    ASSERT_EQ(testutil::readFile(dir.file(std::string(name) + ".rc")), "0\n")
        << testutil::readFile(dir.file(std::string(name) + ".err"));
    EXPECT_EQ(calls(out), want);
    const std::vector<double> q = quals(out);
    ASSERT_EQ(q.size(), wantQual.size());
    for (size_t k = 0; k < q.size(); ++k) EXPECT_NEAR(q[k], wantQual[k], 0.011) << k;
  }
  EXPECT_EQ(records(dir.file("frh.vcf")), records(dir.file("fhr.vcf")));
  EXPECT_EQ(records(dir.file("dhr.vcf")), records(base));
  // Without "phmm" a thread takes the engine the processor allows.
  const std::string chosen = PairHMM::automaticEngineName(cpuFeatures());
  ASSERT_EQ(callIndels("", dir.file("auto.vcf")).status, 0);
  EXPECT_EQ(records(dir.file("auto.vcf")), records(dir.file(chosen + ".vcf"))) << chosen;
  if (!skipped.empty()) std::cout << "engines this processor lacks, not run: " << skipped.size() << "\n";
}

TEST_F(PairHMMEngineRuns, ProcessorWithoutAvx) {
  if (testutil::run("qemu-x86_64 -version").status != 0) GTEST_SKIP() << "qemu-x86_64 (qemu-user) is not installed";
  if (!runsHere("frhsse")) GTEST_SKIP() << "this processor has no SSE4.1 to compare with";
  const std::string emulated = "qemu-x86_64 -cpu Nehalem ";
  auto r = callIndels("", dir.file("nehalem.vcf"), emulated);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(callIndels("frhsse", dir.file("frhsse.vcf")).status, 0);
  EXPECT_EQ(records(dir.file("nehalem.vcf")), records(dir.file("frhsse.vcf")));
  r = callIndels("fhravx", dir.file("refused.vcf"), emulated);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("AVX instructions are not supported"), std::string::npos) << r.err;
  EXPECT_NE(testutil::run("test -e " + dir.file("refused.vcf")).status, 0) << "output left behind";
}
