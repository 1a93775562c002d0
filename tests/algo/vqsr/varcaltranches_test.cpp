// Tranches: the threshold of each target, the counts of a tranche, and the tranches file written
// and read back.
#include "algo/vqsr/varcaltranches.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "algo/vqsr/varcaldatum.h"
#include "testutil.h"

namespace {

// Ten data scored 1 to 10 (rank = score), truth sites at the given ranks.
std::vector<VariantDatum> ranked(std::initializer_list<int> truth) {
  // A truth rank r marks index r - 1, whose score is r. Ranks must lie in 1 to 10, because the
  // index is not checked.
  std::vector<VariantDatum> data(10);
  for (int i = 0; i < 10; ++i) data[static_cast<size_t>(i)].lod = i + 1;
  for (int r : truth) data[static_cast<size_t>(r - 1)].truth = true;
  return data;
}

// The pointers refer to the elements of data, so the vector must outlive them and must not grow
// while they are in use.
std::vector<const VariantDatum*> pointers(const std::vector<VariantDatum>& data) {
  std::vector<const VariantDatum*> p;
  for (const VariantDatum& d : data) p.push_back(&d);
  return p;
}

TEST(VarCalTranches, ThresholdsOfTheWorkedExample) {
  std::vector<VariantDatum> data = ranked({3, 5, 8, 10});
  // Shuffle the input order: the sort by score decides.
  std::swap(data[0], data[9]);
  // The targets go in unordered and come back ascending. Each threshold is the lowest score at
  // which the share of truth sites called does not exceed the target. For 90, score 4 calls 5, 8
  // and 10, which is 3 of 4 or 75 %, while score 3 would already call 100 %. For 50, score 6 calls
  // 8 and 10, exactly half.
  const std::vector<Tranche> t = computeTranches(pointers(data), {90, 50, 100}, 1);
  ASSERT_EQ(t.size(), 3u);
  struct Expect {
    double target, minLod;
    int calls;
  } expect[] = {{50, 6, 2}, {90, 4, 3}, {100, 1, 4}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(t[i].targetTruthSensitivity, expect[i].target);
    EXPECT_EQ(t[i].minVQSLod, expect[i].minLod);
    EXPECT_EQ(t[i].callsAtTruthSites, expect[i].calls);
    EXPECT_EQ(t[i].accessibleTruthSites, 4);
    // A computed tranche still has this placeholder; the range names first show up in the written
    // file.
    EXPECT_EQ(t[i].name, "anonymous");
  }
}

TEST(VarCalTranches, TargetsWithoutThresholdAndCounts) {
  std::vector<VariantDatum> none = ranked({});
  EXPECT_TRUE(computeTranches(pointers(none), {100, 99.9, 99, 90}, 1).empty()) << "no truth site";
  std::vector<VariantDatum> top = ranked({10});
  // With the only truth site at the top score, any score calls 1 of 1. That 100 % overshoots 99.9,
  // 99 and 90, so only the target 100 gets a tranche.
  const auto onlyTop = computeTranches(pointers(top), {100, 99.9, 99, 90}, 1);
  ASSERT_EQ(onlyTop.size(), 1u);
  EXPECT_EQ(onlyTop[0].targetTruthSensitivity, 100);
  EXPECT_TRUE(computeTranches(pointers(top), {-5}, 1).empty()) << "a negative target finds no index";
  EXPECT_THROW(computeTranches(pointers(top), {150}, 1), std::invalid_argument);

  // Known and novel counts, Ti/Tv, and an indel that counts in neither ratio.
  std::vector<VariantDatum> data = ranked({1});
  // Truth at rank 1 puts the threshold for 100 at score 1, so all ten data count. Known indexes 0
  // to 3 hold two transitions and two transversions, hence 1.0. Novel indexes 4 to 8 hold three
  // and two; the indel at index 9 adds to numNovel, but taken as a transversion it would turn 3/2
  // into 3/3.
  for (size_t i = 0; i < 10; ++i) {
    data[i].known = i < 4;
    data[i].snp = i != 9;
    data[i].transition = i % 2 == 0;
  }
  const auto all = computeTranches(pointers(data), {100}, 2);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].numKnown, 4);
  EXPECT_EQ(all[0].numNovel, 6);
  EXPECT_EQ(all[0].knownTiTv, 1.0);
  EXPECT_EQ(all[0].novelTiTv, 3.0 / 2.0);
  EXPECT_EQ(all[0].model, 2);
}

TEST(VarCalTranches, FileRoundTripAndReaderCases) {
  testutil::TempDir dir;
  std::vector<VariantDatum> data = ranked({2, 3, 5, 7, 8, 9, 10});
  const std::string path = dir.file("out.tranches");
  writeTranchesFile(computeTranches(pointers(data), {100, 99.9, 99, 90}, 1), path);
  const std::string text = testutil::readFile(path);
  // The first "90.00," opens the first data row, so this compares the whole header and also shows
  // that the lowest target is written first.
  EXPECT_EQ(text.substr(0, text.find("90.00,")),
            "# Variant quality score tranches file\n# Version number 5\n"
            "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
            "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n");
  // The lower bound in a name is the target of the row before, or 0.00 for the first row.
  for (const char* name : {",VQSRTrancheSNP0.00to90.00,SNP,", ",VQSRTrancheSNP90.00to99.00,SNP,",
                           ",VQSRTrancheSNP99.00to99.90,SNP,", ",VQSRTrancheSNP99.90to100.00,SNP,7,7,1.0000\n"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
  }
  // The reader returns the highest target first, the reverse of the order in the file.
  const std::vector<Tranche> back = readTranchesFile(path);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0].targetTruthSensitivity, 100);
  EXPECT_EQ(back[1].targetTruthSensitivity, 99.9);
  EXPECT_EQ(back[3].name, "VQSRTrancheSNP0.00to90.00");

  struct Case {
    const char* line;
    const char* error;  // null: accepted
  } cases[] = {
      {"99.00,100,5,2.1000,1.5000,-1.2345,VQSRTrancheSNP90.00to99.00,snp,1000,990,0.9900\n", nullptr},
      {"99.00,100,5,2.1000,1.5000,-1.2345,VQSRTrancheMNP90.00to99.00,MNP,1000,990,0.9900\n",
       "Unsupported model=MNP in tranche file "},
      {"\n", "Unsupported tranche file "},
      {"120.00,100,5,2.1000,1.5000,-1.2345,VQSRTrancheSNP90.00to99.00,SNP,1000,990,0.9900\n",
       "Target false discovery rate(FDS) is unreasonable 120.000000"},
  };
  for (const Case& c : cases) {
    const std::string file = dir.file("case.tranches");
    // The temporary stream closes at the end of this statement, so the text is complete before the
    // reader opens the file.
    std::ofstream(file) << "# Variant quality score tranches file\ntargetTruthSensitivity,numKnown\n" << c.line;
    try {
      const std::vector<Tranche> t = readTranchesFile(file);
      // Reached only when the reader did not throw, so a case that expects an error fails here.
      EXPECT_EQ(c.error, nullptr) << c.line;
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(t[0].name, "VQSRTrancheSNP90.00to99.00");
      EXPECT_EQ(t[0].targetTruthSensitivity, 99.0);
      EXPECT_EQ(t[0].minVQSLod, -1.2345);
      EXPECT_EQ(t[0].model, 1);
    } catch (const std::invalid_argument& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()).find(c.error), 0u) << e.what();
    }
  }
  EXPECT_THROW(readTranchesFile(dir.file("absent")), std::invalid_argument);
  EXPECT_THROW(writeTranchesFile({}, dir.file("no/such/dir")), std::invalid_argument);
  EXPECT_STREQ(varTypeName(3), "BOTH");
  EXPECT_STREQ(varTypeName(static_cast<unsigned>(-1)), "");
}

}  // namespace
