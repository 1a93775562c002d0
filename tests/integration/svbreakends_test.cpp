// The structural-variant caller's breakend pairs and re-alignment on the simulated tumour /
// normal pair (tests/data/onco/sv/make_sv_pair.sh): REri collects the evidence through the real
// driver, then callStructuralVariants runs on it as Pairvex's finalize step does. The planted
// translocation must come out as a PASS breakend pair, and the VCF must not depend on the
// threads or on the external re-alignment's schedule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/structuralvariants.h"
#include "driver/threadcoop.h"
#include "readdata/contig.h"
#include "readdata/fastareader.h"
#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kRef = std::string(KORV_TEST_DATA) + "/ref.fa";
const std::string kSim = KORV_SV_SIM;

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> v;
  std::stringstream s(text);
  std::string f;
  while (std::getline(s, f, sep)) v.push_back(f);
  return v;
}

class SVBreakendRun : public testing::Test {
 protected:
  static testutil::TempDir* dir;
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    auto r = testutil::run(kDriver + " -t 4 -r " + kRef + " -i " + kSim + "/tumor.bam -i " + kSim +
                           "/normal.bam --algo REri --tumor_sample TUMOR --normal_sample NORMAL " + dir->file("pair"));
    ASSERT_EQ(r.status, 0) << r.err;
    // bwa's index of the reference, and the two-line wrapper the users are told to write.
    testutil::check("cp " + kRef + " " + dir->file("ref.fa") + " && bwa index " + dir->file("ref.fa") +
                    " 2>/dev/null && samtools faidx " + dir->file("ref.fa"));
    std::ofstream(dir->file("bwa.sh")) << "#!/bin/sh\nexec bwa mem -v 0 \"$1\" /dev/stdin\n";
    testutil::check("chmod +x " + dir->file("bwa.sh"));
  }
  static void TearDownTestSuite() { delete dir; }

  // Runs the caller on `threads` pool threads (0: no pool); the VCF's text.
  static std::string call(SVParams params, int threads, bool realign) {
    FastaReader reference(kRef);
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    reference.getContigs(contigs, byName);
    std::vector<std::string> pileups;
    const std::string vcf = dir->file("out_" + std::to_string(threads) + (realign ? "_bwa" : "") + "_sv.vcf");
    const std::string mapCommand = dir->file("bwa.sh"), refCopy = dir->file("ref.fa");
    params.emplace("tumor_sample", "TUMOR");
    params.emplace("normal_sample", "NORMAL");
    auto run = [&](thread_coop* pool) {
      callStructuralVariants(pool, dir->file("pair").c_str(), vcf.c_str(), &params,
                             realign ? mapCommand.c_str() : nullptr, refCopy.c_str(), (vcf + "_map_tmp").c_str(),
                             &pileups, &contigs, false);
    };
    testing::internal::CaptureStderr();
    if (threads == 0) {
      run(nullptr);
    } else {
      thread_coop pool;
      for (int i = 1; i < threads; ++i) pool.spawn([] {});
      pool.spawn([&] { run(&pool); });
      pool.joinAll();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(std::ifstream(vcf + "_map_tmp.fq").good());
    EXPECT_FALSE(std::ifstream(vcf + "_map_tmp.sam").good());
    return testutil::readFile(vcf);
  }
};
testutil::TempDir* SVBreakendRun::dir = nullptr;

TEST_F(SVBreakendRun, ThePlantedTranslocationIsAPassingBreakendPair) {
  const std::string vcf = call({{"svtype", "ALL"}}, 0, false);
  // chr1:1-50083 joins chr2:20030-; one record at each end, each naming the other.
  bool first = false, second = false;
  for (const auto& l : split(vcf, '\n')) {
    if (l.empty() || l[0] == '#') continue;
    auto f = split(l, '\t');
    if (f[7].find("SVTYPE=BND") == std::string::npos || f[6] != "PASS") continue;
    const long pos = std::stol(f[1]);
    first |= f[0] == "chr1" && std::labs(pos - 50083) <= 50 && f[4].find("chr2:") != std::string::npos;
    second |= f[0] == "chr2" && std::labs(pos - 20030) <= 50 && f[4].find("chr1:") != std::string::npos;
  }
  EXPECT_TRUE(first && second) << vcf;
  // bcftools reads the file as VCF.
  std::ofstream(dir->file("check.vcf")) << vcf;
  testutil::check("bcftools view -H " + dir->file("check.vcf") + " > /dev/null");
}

TEST_F(SVBreakendRun, TheVcfIsTheSameForAnyThreadCountWithAndWithoutReAlignment) {
  for (bool realign : {false, true}) {
    const std::string single = call({{"svtype", "ALL"}}, 0, realign);
    EXPECT_EQ(call({{"svtype", "ALL"}}, 8, realign), single) << realign;
    EXPECT_EQ(call({{"svtype", "ALL"}}, 16, realign), single) << realign;
  }
}

// With only the inversion detector, the somatic deletion's breakpoints stay for the re-alignment,
// which places their clipped parts and calls the deletion (the simulated pair has 30x, so the
// breakpoints need a lower read support than the default to be re-aligned).
TEST_F(SVBreakendRun, ReAlignmentCallsTheDeletionsThatNothingElseExplained) {
  const std::string vcf = call({{"svtype", "INV"}, {"MinReadSupport", "4"}}, 0, true);
  struct Planted {
    long start, end;
  } deletions[] = {{20037, 21838}};
  for (const Planted& d : deletions) {
    bool found = false;
    for (const auto& l : split(vcf, '\n')) {
      auto f = split(l, '\t');
      if (l.empty() || l[0] == '#' || f[4] != "<DEL>") continue;
      const long end = std::stol(f[7].substr(f[7].find(";END=") + 5));
      found |= f[0] == "chr1" && std::labs(std::stol(f[1]) - d.start) <= 50 && std::labs(end - d.end) <= 50;
    }
    EXPECT_TRUE(found) << d.start << "-" << d.end << "\n" << vcf;
  }
}

}  // namespace
