// RNA read splitting end to end through the real driver, on spliced reads that a committed
// script simulates over the test reference, judged with samtools and with an independent awk
// implementation of the splitting and clipping rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = KORV_DRIVER_BIN;
const std::string kData = KORV_TEST_DATA;
const std::string kRef = kData + "/ref.fa";
const std::string kRna = kData + "/rna";
// Steps of 1,000 bases over chr1 (60,000), chr2 (40,000) and chrM (16,569).
const int kSteps = 60 + 40 + 17;

const auto sh = &testutil::check;

std::vector<std::vector<std::string>> samRecords(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream s(line);
    for (std::string x; std::getline(s, x, '\t');) f.push_back(x);
    records.push_back(f);
  }
  return records;
}

class RnaSplitRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    input_ = dir_->file("rna.bam");
    sh(kRna + "/make_rna.sh " + input_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Runs the algorithm in `dir` with the given driver and algorithm options; returns the result.
  static testutil::RunResult split(const std::string& dir, const std::string& driverArgs, const std::string& algoArgs,
                                   const std::string& out = "out.bam") {
    return testutil::run("cd " + dir + " && " + kDriver + " -r " + kRef + " -i " + input_ + " " + driverArgs +
                         " --algo RNASplitReadsAtJunction " + algoArgs + " " + out);
  }
  static testutil::TempDir* dir_;
  static std::string input_;
};
testutil::TempDir* RnaSplitRun::dir_ = nullptr;
std::string RnaSplitRun::input_;

TEST_F(RnaSplitRun, SplitsAndClipsAsTheRulesSayAndRemapsMappingQuality) {
  testutil::TempDir dir;
  auto r = split(dir.path(), "-t 4", "--reassign_mapq 255:60 --reads_hist reads.txt --splices_hist splices.txt");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = dir.file("out.bam");
  sh("samtools quickcheck " + out + " && samtools index " + out + " " + dir.file("check.bai"));

  // The same records as the independent rules compute, as a multiset.
  sh("samtools view " + input_ + " > " + dir.file("in.sam") + " && awk -f " + kRna + "/expect_split.awk " + kRef + " " +
     dir.file("in.sam") + " | LC_ALL=C sort > " + dir.file("expected.txt"));
  sh("samtools view " + out + " | cut -f1-11 | LC_ALL=C sort > " + dir.file("got.txt"));
  EXPECT_EQ(testutil::run("diff " + dir.file("got.txt") + " " + dir.file("expected.txt")).status, 0)
      << sh("diff " + dir.file("got.txt") + " " + dir.file("expected.txt") + " | head -20; true");

  const auto input = samRecords(sh("samtools view " + input_));
  const auto output = samRecords(sh("samtools view " + out));
  std::map<std::string, const std::vector<std::string>*> inputByKey;  // name and flag
  for (const auto& f : input) inputByKey[f[0] + "/" + f[1]] = &f;
  std::map<std::string, std::string> basesByKey, qualsByKey;
  int unmapped = 0;
  for (const auto& f : output) {
    const std::string& name = f[0];
    const std::string& cigar = f[5];
    const bool changed = cigar.find('H') != std::string::npos;
    EXPECT_EQ(cigar.find('N'), std::string::npos) << name;
    if (name.rfind("mis", 0) == 0) {
      EXPECT_TRUE(changed) << name << " " << cigar;
    }
    if (name.rfind("ret", 0) == 0 || name.rfind("long", 0) == 0) {
      EXPECT_FALSE(changed) << name << " " << cigar;
    }
    if (name.rfind("un", 0) == 0) {
      EXPECT_EQ(f[4], "255") << name;
      ++unmapped;
    } else {
      EXPECT_NE(f[4], "255") << name;
    }
    const auto& in = *inputByKey.at(name + "/" + f[1]);
    if (changed) {
      for (size_t i = 11; i < f.size(); ++i) EXPECT_NE(f[i].substr(0, 3), "MD:") << name;
    } else {
      auto a = f, b = in;
      a[4] = b[4] = "";
      EXPECT_EQ(a, b) << name;
    }
    basesByKey[name + "/" + f[1]] += f[9];  // records come in position order
    qualsByKey[name + "/" + f[1]] += f[10];
  }
  EXPECT_EQ(unmapped, 10);
  // A read's pieces give back its bases and qualities, apart from clipped overhangs at its ends.
  for (const auto& [key, bases] : basesByKey) {
    const auto& in = *inputByKey.at(key);
    const size_t at = in[9].find(bases);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_EQ(in[10].substr(at, bases.size()), qualsByKey[key]) << key;
    if (key.rfind("mis", 0) != 0) {
      EXPECT_GE(bases.size() + 16, in[9].size()) << key;
    }
  }

  // NM of every changed record as samtools calmd computes it.
  const std::string nmCheck =
      "samtools calmd " + out + " " + kRef + " 2>/dev/null | awk '!/^@/ && $6 ~ /H/ { for (i = 12; i <= NF; ++i) if ($i ~ /^NM:/) print $1, $2, $4, $6, $i }' | sort";
  const std::string ours =
      "samtools view " + out + " | awk '$6 ~ /H/ { for (i = 12; i <= NF; ++i) if ($i ~ /^NM:/) print $1, $2, $4, $6, $i }' | sort";
  const std::string calmd = sh(nmCheck);
  EXPECT_EQ(sh(ours), calmd);
  EXPECT_GT(std::count(calmd.begin(), calmd.end(), '\n'), 500);
  EXPECT_NE(calmd.find("NM:i:1"), std::string::npos);

  // Histograms: round bins from 0, one count per step.
  for (const char* hist : {"reads.txt", "splices.txt"}) {
    std::istringstream in(testutil::readFile(dir.file(hist)));
    long bin, count, sum = 0, previous = -1, width = -1;
    while (in >> bin >> count) {
      if (previous >= 0 && width < 0) width = bin - previous;
      EXPECT_EQ(bin, previous < 0 ? 0 : previous + width) << hist;
      previous = bin;
      sum += count;
    }
    EXPECT_EQ(sum, kSteps) << hist;
    EXPECT_GT(width, 0) << hist;
  }
  EXPECT_NE(r.err.find("max reads per step "), std::string::npos);
  EXPECT_EQ(r.err.find("max splices per step 0\n"), std::string::npos) << r.err;
}

TEST_F(RnaSplitRun, WritesEveryPieceOnceWhateverTheShardsAndSteps) {
  const long mapped = std::stol(sh("samtools view -c -F 4 " + input_));
  const long junctions = std::stol(sh("samtools view -F 4 " + input_ + " | awk '{ n += gsub(/N/, \"\", $6) } END { print n + 0 }'"));
  const long unmapped = std::stol(sh("samtools view -c -f 4 " + input_));

  testutil::TempDir dir;
  auto r = split(dir.path(), "-t 3", "--ignore_overhang --reads_hist reads.txt --splices_hist splices.txt");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::stol(sh("samtools view -c " + dir.file("out.bam"))), mapped + junctions + unmapped);
  const std::string allZero = "0 " + std::to_string(kSteps) + "\n";
  EXPECT_EQ(testutil::readFile(dir.file("reads.txt")), allZero);
  EXPECT_EQ(testutil::readFile(dir.file("splices.txt")), allZero);
  EXPECT_NE(r.err.find("max reads per step 0\nmax splices per step 0\n"), std::string::npos) << r.err;

  r = split(dir.path(), "-t 3", "", "clipped.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string clipped = sh("samtools view " + dir.file("clipped.bam"));
  EXPECT_EQ(std::count(clipped.begin(), clipped.end(), '\n'), mapped + junctions + unmapped);

  // Small shards and steps: the lagging work ranges still tile every shard.
  r = split(dir.path(), "-t 3 --shard_param 5000/100", "", "small.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sh("samtools view " + dir.file("small.bam")) == clipped);
  sh("samtools quickcheck " + dir.file("small.bam"));

  // A readahead beyond half the readbehind: the reads the next step needs are still kept.
  r = split(dir.path(), "-t 3 --shard_param 5000/100", "--readahead 1000", "far.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sh("samtools view " + dir.file("far.bam")) == clipped);

  // A region that starts inside a contig, with steps shorter than the readahead: the first work
  // ranges of its shards are empty and write nothing, so reads reaching into the region from
  // before it come out once.
  const std::string interval = " --interval chr1:1051-6000 --skip_no_coor";
  r = split(dir.path(), "-t 3" + interval, "", "region.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  r = split(dir.path(), "-t 3 --shard_param 5000/100" + interval, "", "region_small.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string region = sh("samtools view " + dir.file("region.bam"));
  EXPECT_TRUE(sh("samtools view " + dir.file("region_small.bam")) == region);
  EXPECT_EQ(sh("samtools view " + dir.file("region.bam") + " | sort | uniq -d"), "");
  EXPECT_GT(std::count(region.begin(), region.end(), '\n'), 400);

  // CRAM output holds the same mapped records (CRAM keeps no mapping quality for unmapped reads).
  r = split(dir.path(), "-t 3", "", "out.cram");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sh("samtools view -F 4 -T " + kRef + " " + dir.file("out.cram") + " | cut -f1-11") ==
              sh("samtools view -F 4 " + dir.file("clipped.bam") + " | cut -f1-11"));
}

// The parts of a --shard split, read together, are the single run, also where a cut falls
// between the pieces of one spliced read (chr1:1002-1501 and chr2:10055-10554 hold reads with
// 400-base introns): each piece goes to the part that holds its start.
TEST_F(RnaSplitRun, PartsOfASplitReadTogetherAreTheSingleRun) {
  testutil::TempDir dir;
  ASSERT_EQ(split(dir.path(), "-t 3", "", "single.bam").status, 0);
  const std::string single = sh("samtools view " + dir.file("single.bam"));
  const std::vector<std::vector<std::string>> splits = {
      {"chr1:1-1300", "chr1:1301-60000,chr2:1-10200", "chr2:10201-40000,chrM,NO_COOR"},
      {"chr1:1-1200", "chr1:1201-60000,chr2,chrM,NO_COOR"},
  };
  int n = 0;
  for (const std::vector<std::string>& shards : splits) {
    std::string inputs;
    std::vector<std::set<std::string>> names;
    for (size_t k = 0; k < shards.size(); ++k) {
      const std::string part = "s" + std::to_string(n) + "_p" + std::to_string(k) + ".bam";
      ASSERT_EQ(split(dir.path(), "-t 3 --shard " + shards[k], "", part).status, 0) << shards[k];
      inputs += " -i " + dir.file(part);
      names.emplace_back();
      for (const std::vector<std::string>& record : samRecords(sh("samtools view " + dir.file(part)))) {
        names.back().insert(record[0]);
      }
    }
    // The cut really falls inside a read: pieces of one read lie in the first two parts.
    EXPECT_TRUE(std::any_of(names[0].begin(), names[0].end(), [&](const std::string& r) { return names[1].count(r); }))
        << shards[0];
    const std::string join = dir.file("s" + std::to_string(n) + "_join.bam");
    sh(kDriver + " -r " + kRef + inputs + " -t 3 --algo ReadWriter " + join + " 2>/dev/null");
    EXPECT_TRUE(sh("samtools view " + join) == single) << shards[0];
    ++n;
  }
}

TEST_F(RnaSplitRun, PassingOverStepsWithoutReadsWritesAndCountsAsStepping) {
  // One read in fifteen leaves most steps without reads. Beside GCBias, which counts the
  // reference of every step, the walker visits every step: that run is the baseline, for the
  // pieces and for the histograms, whose bin 0 counts the steps without pieces.
  testutil::TempDir dir;
  const std::string few = dir.file("few.bam");
  sh("samtools view -h " + input_ + " | awk '/^@/ || NR % 15 == 0' | samtools sort -o " + few +
     " - 2>/dev/null && samtools index " + few);
  struct Case {
    std::string driverArgs;
    std::string algoArgs;
  };
  const std::vector<Case> cases = {
      {"-t 1", ""},
      {"-t 4 --shard_param 5000/100", ""},
      {"-t 3 --shard_param 7000/300 --interval chr1:1051-45000,chr2", "--readahead 700"},
  };
  for (const Case& c : cases) {
    std::string views[2], hists[2];
    for (int i = 0; i < 2; ++i) {
      const std::string beside = i == 0 ? "" : " --algo GCBias --summary s.txt g.txt";
      auto r = testutil::run("cd " + dir.path() + " && " + kDriver + " -r " + kRef + " -i " + few + " " + c.driverArgs +
                             " --algo RNASplitReadsAtJunction --reads_hist r.txt --splices_hist s2.txt " + c.algoArgs +
                             " out.bam" + beside);
      ASSERT_EQ(r.status, 0) << r.err;
      views[i] = sh("samtools view " + dir.file("out.bam"));
      hists[i] = testutil::readFile(dir.file("r.txt")) + "/" + testutil::readFile(dir.file("s2.txt"));
    }
    EXPECT_FALSE(views[0].empty()) << c.driverArgs;
    EXPECT_TRUE(views[0] == views[1]) << c.driverArgs;
    EXPECT_EQ(hists[0], hists[1]) << c.driverArgs;
  }
}

TEST_F(RnaSplitRun, OutputDoesNotDependOnThreadCount) {
  testutil::TempDir dir;
  std::string views[2], headers[2], hists[2];
  const char* threads[2] = {"1", "8"};
  for (int i = 0; i < 2; ++i) {
    const std::string t = threads[i];
    auto r = split(dir.path(), "-t " + t, "--reassign_mapq 255:60 --reads_hist r" + t + ".txt --splices_hist s" + t + ".txt",
                   "out" + t + ".bam");
    ASSERT_EQ(r.status, 0) << r.err;
    views[i] = sh("samtools view " + dir.file("out" + t + ".bam"));
    headers[i] = sh("samtools view --no-PG -H " + dir.file("out" + t + ".bam") + " | grep -v '^@PG'");
    hists[i] = testutil::readFile(dir.file("r" + t + ".txt")) + testutil::readFile(dir.file("s" + t + ".txt"));
  }
  EXPECT_TRUE(views[0] == views[1]);
  EXPECT_EQ(headers[0], headers[1]);
  EXPECT_EQ(hists[0], hists[1]);
  EXPECT_FALSE(hists[0].empty());
}

TEST_F(RnaSplitRun, BadInputIsAnErrorAndLeavesNoOutput) {
  struct Case {
    std::string command;  // after cd into a fresh directory
    int status;
    std::string message;
  } cases[] = {
      {kDriver + " -i " + input_ + " --algo RNASplitReadsAtJunction out.bam", 1,
       "RNASplitReadsAtJunction: missing reference"},
      {kDriver + " -r " + kRef + " --algo RNASplitReadsAtJunction out.bam", 1, "RNASplitReadsAtJunction: missing bam input"},
      {kDriver + " -r " + kRef + " -i " + input_ + " --algo RNASplitReadsAtJunction", 1,
       "RNASplitReadsAtJunction: missing output file"},
      {kDriver + " -r " + kRef + " -i " + input_ + " --algo RNASplitReadsAtJunction out.bam more.bam", 1,
       "RNASplitReadsAtJunction: extra argument after output"},
      {kDriver + " -r " + kRef + " -i " + input_ + " --algo RNASplitReadsAtJunction --reasign_mapq 255:60 out.bam", 1,
       "RNASplitReadsAtJunction: unknown option"},
      {kDriver + " -r " + kRef + " -i " + input_ + " --algo RNASplitReadsAtJunction --reassign_mapq 60 out.bam", 1,
       "RNASplitReadsAtJunction: invalid reassign_mapq value, \"from:to\" expected"},
      {kDriver + " -r " + kRef + " -i " + input_ + " --algo RNASplitReadsAtJunction --reassign_mapq 256:60 out.bam", 1,
       "RNASplitReadsAtJunction: invalid mapq values, [0,255] expected"},
      {kDriver + " -r " + kRef + " -i " + input_ + " --algo RNASplitReadsAtJunction --reassign_mapq -1:60 out.bam", 1,
       "RNASplitReadsAtJunction: invalid mapq values, [0,255] expected"},
      {kDriver + " -r " + kRef + " -i " + input_ + " --algo RNASplitReadsAtJunction --reassign_mapq 255:60x out.bam", 1,
       "RNASplitReadsAtJunction: invalid reassign_mapq value, \"from:to\" expected"},
      {kDriver + " -r " + kRef + " -i " + input_ + " --algo RNASplitReadsAtJunction --readahead 3OO out.bam", 1,
       "RNASplitReadsAtJunction: invalid readahead 3OO"},
      {kDriver + " -r " + kRef + " -i " + input_ + " --algo RNASplitReadsAtJunction --readbehind -600 out.bam", 1,
       "RNASplitReadsAtJunction: invalid readbehind -600"},
      {kDriver + " -r " + kRef + " -i " + input_ + " --algo RNASplitReadsAtJunction --overhang_max_bases -1 out.bam", 1,
       "RNASplitReadsAtJunction: invalid overhang_max_bases -1"},
      {kDriver + " -r " + kRef + " -i " + input_ + " --algo RNASplitReadsAtJunction --overhang_max_mismatches 1.5 out.bam",
       1, "RNASplitReadsAtJunction: invalid overhang_max_mismatches 1.5"},
      {kDriver + " -r " + kRef + " -i " + input_ + " --algo RNASplitReadsAtJunction --bam_compression 6x out.bam", 1,
       "RNASplitReadsAtJunction: invalid bam_compression 6x"},
      {kDriver + " -r " + kRef + " -i " + input_ + " --algo RNASplitReadsAtJunction --reads_hist no/such/dir/h.txt out.bam",
       1, "RNASplitReadsAtJunction: cannot open file no/such/dir/h.txt"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    auto r = testutil::run("cd " + dir.path() + " && " + c.command);
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.command << "\n" << r.err;
    if (c.status == 1) {
      EXPECT_EQ(sh("ls -A " + dir.path()), "") << c.command;
    } else {
      EXPECT_NE(testutil::run("samtools quickcheck " + dir.file("out.bam")).status, 0) << c.command;
    }
  }
}

}  // namespace
