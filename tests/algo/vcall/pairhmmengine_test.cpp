#include "algo/vcall/pairhmmengine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Pair {
  std::string read, hap;
  std::vector<int> quals, ins, dels, gcp;
  double want;
};

std::vector<int> ints(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  return out;
}

std::vector<Pair> referencePairs() {
  std::string cmd = std::string("/usr/bin/python3 ") + KORV_TEST_DATA + "/../algo/vcall/pairhmm_reference.py 5 1000";
  std::vector<Pair> pairs;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return pairs;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (pclose(p) != 0) return {};
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::stringstream f(line);
    Pair x;
    std::string q, i, d, g, v;
    f >> x.read >> x.hap >> q >> i >> d >> g >> v;
    x.quals = ints(q), x.ins = ints(i), x.dels = ints(d), x.gcp = ints(g);
    x.want = v == "-inf" ? -INFINITY : std::stod(v);
    pairs.push_back(std::move(x));
  }
  return pairs;
}

void prepare(PairHMM::Engine& e, const Pair& x) {
  const int n = static_cast<int>(x.read.size());
  for (int i = 0; i < n; ++i) e.setReadPosition(n, i, x.quals[i], x.ins[i], x.dels[i], x.gcp[i]);
}

double fresh(PairHMM::Engine& e, const Pair& x, const std::string& hap) {
  prepare(e, x);
  return e.compute(static_cast<int>(x.read.size()), x.read.data(), static_cast<int>(hap.size()), hap.data(), false);
}

std::unique_ptr<PairHMM::Engine> engine(const char* name) { return std::unique_ptr<PairHMM::Engine>(PairHMM::createEngine(name)); }

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// The four engines against a plain log-space forward algorithm in Python on random pairs
// (reads 1-250, haplotypes 1-400, qualities 0-60 with zero gap qualities, 'N' and 'n' bases).
TEST(PairHMMEngines, MatchAnIndependentLogSpaceComputation) {
  std::vector<Pair> pairs = referencePairs();
  ASSERT_EQ(pairs.size(), 1000u) << "the Python reference (python3-numpy) failed";
  auto drh = engine("drh"), dhr = engine("dhr"), frh = engine("frh"), fhr = engine("fhr");
  PairHMM::Engine* all[] = {drh.get(), dhr.get(), frh.get(), fhr.get()};
  for (PairHMM::Engine* e : all) e->resize(250, 400, 250);
  int floatCompared = 0;
  for (const Pair& x : pairs) {
    SCOPED_TRACE(x.read + " " + x.hap);
    double v[4];
    for (int k = 0; k < 4; ++k) v[k] = fresh(*all[k], x, x.hap);
    EXPECT_NEAR(v[0], x.want, 1e-9);
    EXPECT_TRUE(sameBits(v[0], v[1])) << v[0] << " " << v[1];
    EXPECT_TRUE(sameBits(v[2], v[3])) << v[2] << " " << v[3];
    if (x.want > -30) {
      EXPECT_NEAR(v[2], x.want, 1e-4);
      ++floatCompared;
    }
  }
  EXPECT_GT(floatCompared, 300);
}

// Haplotype lists with shared prefixes and suffixes: reused columns give the fresh values, and
// the same bits where the split column is the same (equal shared prefix and suffix).
TEST(PairHMMEngines, ReuseAcrossHaplotypesEqualsFreshComputation) {
  std::mt19937 rng(7);
  auto base = [&](int) { return "ACGT"[rng() % 4]; };
  for (const char* name : {"drh", "dhr", "frh", "fhr"}) {
    SCOPED_TRACE(name);
    auto e = engine(name), f = engine(name);
    e->resize(120, 301, 120);
    f->resize(120, 301, 120);
    for (int trial = 0; trial < 20; ++trial) {
      std::string hap(301, 'A');
      for (int i = 0; i < 301; ++i) hap[i] = base(i);
      Pair x;
      x.read = hap.substr(90, 100);
      x.read[50] = x.read[50] == 'A' ? 'C' : 'A';
      for (size_t i = 0; i < x.read.size(); ++i) {
        x.quals.push_back(20 + rng() % 30), x.ins.push_back(45), x.dels.push_back(45), x.gcp.push_back(10);
      }
      // The list: a middle substitution (split unchanged), the same again, prefix and suffix
      // edits, a shorter and a longer haplotype.
      std::vector<std::string> haps = {hap, hap, hap, hap, hap, hap.substr(0, 250), hap + "ACGTAC"};
      haps[1][150] = haps[1][150] == 'G' ? 'T' : 'G';
      haps[3][20] = haps[3][20] == 'G' ? 'T' : 'G';
      haps[4][280] = haps[4][280] == 'G' ? 'T' : 'G';
      prepare(*e, x);
      std::vector<double> reused;
      for (const std::string& h : haps) {
        reused.push_back(e->compute(100, x.read.data(), static_cast<int>(h.size()), h.data(), false));
      }
      for (size_t k = 0; k < haps.size(); ++k) {
        double want = fresh(*f, x, haps[k]);
        EXPECT_NEAR(reused[k], want, std::fabs(want) * (name[0] == 'd' ? 1e-12 : 1e-5)) << k;
      }
      EXPECT_TRUE(sameBits(reused[1], fresh(*f, x, haps[1])));
      EXPECT_TRUE(sameBits(reused[2], fresh(*f, x, haps[2])));
      // The same haplotype twice in a row computes nothing and returns the same bits.
      double again = e->compute(100, x.read.data(), static_cast<int>(haps[6].size()), haps[6].data(), false);
      EXPECT_TRUE(sameBits(again, reused[6]));
    }
  }
}

TEST(PairHMMEngines, EdgeCases) {
  auto e = engine("drh");
  e->resize(10, 10, 10);
  // Read of length 1 against one base: (1/m) * prior * gm with one start column.
  Pair one{"A", "A", {30}, {40}, {40}, {10}, 0};
  double eps30 = std::pow(10.0, -3.0), eps10 = 0.1;
  EXPECT_NEAR(fresh(*e, one, "A"), std::log10((1 - eps30) * (1 - eps10)), 1e-12);
  // 'N' takes the match prior; 'n' is an ordinary byte.
  EXPECT_NEAR(fresh(*e, one, "N"), fresh(*e, one, "A"), 1e-15);
  EXPECT_NEAR(fresh(*e, one, "n"), std::log10(eps30 / 3 * (1 - eps10)), 1e-12);
  // Both gap qualities 0: match-to-match is clamped at 0 but gaps still carry the read.
  Pair gaps{"AC", "AC", {30, 30}, {0, 0}, {0, 0}, {10, 10}, 0};
  double g = fresh(*e, gaps, "AC");
  EXPECT_TRUE(std::isfinite(g));
  EXPECT_EQ(pairhmm::matchToMatchTable[0], 0);
  // A read the haplotype cannot produce gives -infinity, unclamped.
  Pair q0{"A", "A", {0}, {40}, {40}, {10}, 0};
  EXPECT_EQ(fresh(*e, q0, "A"), -INFINITY);
}

TEST(PairHMMEngines, FactoryTakesExactNamesOnly) {
  for (const char* name : {"drh", "frh", "dhr", "fhr"}) EXPECT_NE(engine(name), nullptr) << name;
  for (const char* name : {"drhx", "dr", "DRH", "Frh", "fhrx", "frhs", "", "xyz"}) {
    EXPECT_EQ(engine(name), nullptr) << name;
  }
  EXPECT_NE(dynamic_cast<EngineRH<double>*>(engine("drh").get()), nullptr);
  EXPECT_NE(dynamic_cast<EngineHR<float>*>(engine("fhr").get()), nullptr);
}

TEST(PairHMMEngines, DebugTraceListsTheCombinedCellsInOrder) {
  auto e = engine("dhr");
  e->resize(3, 4, 3);
  Pair x{"ACG", "", {30, 30, 30}, {45, 45, 45}, {45, 45, 45}, {10, 10, 10}, 0};
  prepare(*e, x);
  testing::internal::CaptureStderr();
  double traced = e->compute(3, "ACG", 4, "TACG", true);
  std::string text = testing::internal::GetCapturedStderr();
  // n = 3, m = 4: split s = 2, backward width w = 2.
  const char* heads[] = {"fx[3,0] = ", "fm[3,1] = ", "fx[3,1] = ", "fm[3,2] = ", "fm[2,2] = ", "fy[2,2] = ",
                         "fm[1,2] = ",  "fy[1,2] = ",  "by[3,1] = ",  "by[3,2] = ",  "sum = "};
  std::stringstream ss(text);
  std::string line;
  size_t k = 0;
  while (std::getline(ss, line)) {
    ASSERT_LT(k, std::size(heads)) << line;
    EXPECT_EQ(line.compare(0, std::strlen(heads[k]), heads[k]), 0) << line;
    ++k;
  }
  EXPECT_EQ(k, std::size(heads));
  EXPECT_NE(text.find("\tbm[1,2] = "), std::string::npos);
  EXPECT_NE(text.find("\tby[2,2] = "), std::string::npos);
  prepare(*e, x);
  EXPECT_TRUE(sameBits(e->compute(3, "ACG", 4, "TACG", false), traced));
}
