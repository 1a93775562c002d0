#include "algo/vcall/pairhmm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/pairhmmengine.h"
#include "base/cpufeatures.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

#include "pairhmmtestutil.h"

namespace {

// Records what a model hands to the engine.
struct RecordingEngine : PairHMM::Engine {
  struct Position {
    int q, ins, del, gcp;
  };
  std::vector<Position> positions;
  void setReadPosition(int, int pos, uint8_t q, uint8_t ins, uint8_t del, uint8_t gcp) override {
    if (pos == 0) positions.clear();
    positions.push_back({q, ins, del, gcp});
  }
  double compute(int, const char*, int, const char*, bool) override { return 0; }
};

using pairhmmtest::TestRead;

ReadClip clipOf(const Read& r, uint32_t start = 0, uint32_t end = 0) {
  ReadClip c{};
  c.read = &r;
  c.readStart = start;
  c.readEnd = end ? end : static_cast<uint32_t>(r.length);
  c.refStart = r.pos + start;
  c.refEnd = r.pos + c.readEnd;
  return c;
}

std::vector<int> column(const RecordingEngine& e, int which) {
  std::vector<int> out;
  for (const auto& p : e.positions) out.push_back(which == 0 ? p.q : which == 1 ? p.ins : which == 2 ? p.del : p.gcp);
  return out;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Runs fn on a fresh thread (fresh engine slots) with "phmm" set to name, or unset for null.
template <typename F>
void onThreadWithEngine(const char* name, F fn) {
  if (name) {
    setenv("phmm", name, 1);
  } else {
    unsetenv("phmm");
  }
  std::thread t(fn);
  t.join();
  unsetenv("phmm");
}

}  // namespace

TEST(PairHMMModels, GapOpenTables) {
  IndelModel indel(45, 10);
  const std::vector<uint8_t> wantIndel = {45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 30};
  EXPECT_EQ(indel.gopByRunLength, wantIndel);
  const std::vector<uint8_t> rows[] = {
      {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
      {40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36, 35, 34, 33, 32, 30, 28, 26, 23, 20, 17},
      {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38, 38, 37, 37, 37, 36, 36, 35, 34, 33, 33},
  };
  for (int pcr = 1; pcr <= 3; ++pcr) EXPECT_EQ(HaploModel(pcr).gopByRepeatLength, rows[pcr - 1]) << pcr;
  EXPECT_TRUE(HaploModel(0).gopByRepeatLength.empty());
}

TEST(PairHMMModels, IndelModelDerivesGapPenaltiesFromHomopolymerRuns) {
  IndelModel model(45, 10);
  RecordingEngine e;
  TestRead read("C" + std::string(4, 'A') + "G" + std::string(25, 'T'), 30);
  e.resize(read.length, 10, model.bufferLength(read.length));
  model.prepareRead(clipOf(read), &e, false);
  std::vector<int> want = {45, 44, 44, 44, 44, 45};
  want.insert(want.end(), 25, 30);
  EXPECT_EQ(column(e, 1), want);
  EXPECT_EQ(column(e, 2), want);
  EXPECT_EQ(column(e, 3), std::vector<int>(read.length, 10));
  // Runs are cut at the clip ends: the clip ends four bases into the run of 25.
  model.prepareRead(clipOf(read, 0, 10), &e, false);
  EXPECT_EQ(column(e, 1), (std::vector<int>{45, 44, 44, 44, 44, 45, 44, 44, 44, 44}));

  // A read with its own qualities uses them as they are.
  TestRead tagged("AAAAAA", 30);
  tagged.ins = "ABCDEF";
  tagged.del = "FEDCBA";
  model.prepareRead(clipOf(tagged), &e, false);
  EXPECT_EQ(column(e, 1), (std::vector<int>{32, 33, 34, 35, 36, 37}));
  EXPECT_EQ(column(e, 2), (std::vector<int>{37, 36, 35, 34, 33, 32}));
  // The debug dump shows the derived characters.
  testing::internal::CaptureStderr();
  TestRead small("ACC", 30);
  model.prepareRead(clipOf(small), &e, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "r1\t1001-1003\tACC\t???\tNNN\tNNN\n");
}

TEST(PairHMMModels, HaploModelCapsQualitiesAndRepeatGaps) {
  RecordingEngine e;
  e.resize(16, 10, 16);
  // pcr 0: no repeat capping; gap qualities as stored but at least 6; base qualities capped by
  // the mapping quality and raised to 6 below the threshold.
  HaploModel plain(0);
  TestRead read("ACGTACGT", 40, 30);
  read.ins = "+&++&+++";  // 10, 5, ...
  read.del = "IIIIIIII";  // 40
  std::vector<uint8_t> quals = {40, 40, 17, 18, 25, 30, 35, 3};
  read.q = quals;
  read.qualsPtr = read.q.data();
  plain.prepareRead(clipOf(read), &e, false);
  EXPECT_EQ(column(e, 0), (std::vector<int>{30, 30, 6, 18, 25, 30, 30, 6}));
  EXPECT_EQ(column(e, 1), (std::vector<int>{10, 6, 10, 10, 6, 10, 10, 10}));
  EXPECT_EQ(column(e, 2), std::vector<int>(8, 40));
  EXPECT_EQ(column(e, 3), std::vector<int>(8, 10));
  // Mapping quality 0 without a cap: every base quality becomes 6.
  TestRead zero("ACGT", 40, 0);
  plain.prepareRead(clipOf(zero), &e, false);
  EXPECT_EQ(column(e, 0), std::vector<int>(4, 6));

  // Alternating A/C: the unit after each position is the two bases that follow it (C A after
  // an A, A C after a C), counted forward while whole copies fit and backward over the copies
  // that end at the position; near the end no unit repeats twice (F + B = 1). The last
  // position gets no capping and keeps the read's 45.
  HaploModel pcr(1);
  TestRead alt("ACACACACAC", 30);
  pcr.prepareRead(clipOf(alt), &e, false);
  const int repeats[] = {4, 5, 4, 5, 4, 5, 1, 1, 1};
  std::vector<int> want;
  for (int r : repeats) want.push_back(pcr.gopByRepeatLength[r]);
  want.push_back(45);
  EXPECT_EQ(column(e, 1), want);
  EXPECT_EQ(column(e, 2), want);
}

// The repeat count behind each position's gap cap, straight from its definition: the shortest
// unit of up to 8 bases after position i with a whole copy right after it, the unit's copies
// from there on, and its copies ending at i.
int repeatCountOf(const std::string& b, int i) {
  const int len = static_cast<int>(b.size()), j = i + 1;
  int unit = 1, forward = 1;
  for (int l = 1; l <= 8 && j + 2 * l <= len; ++l) {
    int f = 1;
    while (j + (f + 1) * l <= len && b.compare(j + f * l, l, b, j, l) == 0) ++f;
    if (f >= 2) {
      unit = l;
      forward = f;
      break;
    }
  }
  int backward = 0;
  while (i - (backward + 1) * unit + 1 >= 0 && b.compare(i - (backward + 1) * unit + 1, unit, b, j, unit) == 0) {
    ++backward;
  }
  return forward + backward;
}

TEST(PairHMMModels, HaploModelRepeatCapsFollowEveryUnitAndClip) {
  // Random reads over few letters are full of tandem repeats of every unit length; clips cut
  // the repeats at both ends.
  HaploModel pcr(1);
  RecordingEngine e;
  e.resize(80, 10, 80);
  std::mt19937 rng(7);
  const std::string alphabets[] = {"A", "AC", "ACG", "ACGT", "ACGTN"};
  auto checkClip = [&](const std::string& seq, uint32_t start, uint32_t end) {
    TestRead read(seq, 30);
    pcr.prepareRead(clipOf(read, start, end), &e, false);
    const std::string clipped = seq.substr(start, end - start);
    std::vector<int> want;
    for (int i = 0; i < static_cast<int>(clipped.size()); ++i) {
      const int cap = pcr.gopByRepeatLength[std::min(repeatCountOf(clipped, i), 20)];
      want.push_back(i + 1 < static_cast<int>(clipped.size()) ? std::max(std::min(45, cap), 6) : 45);
    }
    ASSERT_EQ(column(e, 1), want) << clipped;
    ASSERT_EQ(column(e, 2), want) << clipped;
  };
  for (int trial = 0; trial < 3000; ++trial) {
    const std::string& letters = alphabets[trial % 5];
    std::string seq(1 + rng() % 70, 'A');
    for (char& c : seq) c = letters[rng() % letters.size()];
    // Whole repeats of a random unit now and then, so that long units and many copies occur.
    if (trial % 3 == 0) {
      const std::string unit = seq.substr(0, 1 + rng() % std::min<size_t>(9, seq.size()));
      for (size_t k = 0; k < seq.size(); ++k) seq[k] = unit[k % unit.size()];
      if (seq.size() > 4) seq[rng() % seq.size()] = 'T';
    }
    const uint32_t start = static_cast<uint32_t>(rng() % (seq.size() / 3 + 1));
    const uint32_t end = static_cast<uint32_t>(seq.size() - rng() % (seq.size() / 3 + 1));
    if (start >= end) continue;
    checkClip(seq, start, end);
    if (HasFatalFailure()) return;
  }
  // Repeats far longer than the table reaches, in both directions from most positions, broken
  // once so that the counts restart.
  for (const std::string unit : {"A", "CA", "ACGTTGCA", "ACGTTGCAT"}) {
    std::string seq;
    while (seq.size() < 700) seq += unit;
    seq[450] = 'N';
    checkClip(seq, 0, static_cast<uint32_t>(seq.size()));
    checkClip(seq, 5, 620);
    if (HasFatalFailure()) return;
  }
}

TEST(PairHMMModels, HaploModelPositionsFollowTheirDefinitionOnRandomReads) {
  // Reads of up to 300 bytes pieced together from long homopolymers, repeats of units up to 8
  // bases, plain bases and bytes that are no base, with random qualities, gap qualities (own or
  // default), mapping qualities and parameters; every value handed to the engine is compared
  // with its definition.
  std::mt19937 rng(29);
  RecordingEngine e;
  e.resize(8, 10, 8);
  const std::string others = {'N', 'n', 'a', '*', '\0', '\x7f', '\x80', '\xff'};
  auto randomBase = [&](bool odd) { return odd ? others[rng() % others.size()] : "ACGT"[rng() % 4]; };
  for (int trial = 0; trial < 4000; ++trial) {
    const int len = trial < 300 ? trial + 1 : 1 + static_cast<int>(rng() % 300);
    std::string seq;
    while (static_cast<int>(seq.size()) < len) {
      const int room = len - static_cast<int>(seq.size());
      switch (rng() % 4) {
        case 0:  // a homopolymer, now and then longer than the counts go
          seq.append(std::min<int>(room, 1 + rng() % (rng() % 4 == 0 ? 300 : 30)), randomBase(rng() % 8 == 0));
          break;
        case 1: {  // a unit of 2 to 8 bases in several copies
          std::string unit;
          for (int k = 2 + rng() % 7; k > 0; --k) unit += randomBase(rng() % 10 == 0);
          for (int k = static_cast<int>(rng() % (rng() % 4 == 0 ? 80 : 12)); k >= 0; --k) seq += unit;
          break;
        }
        default:
          for (int k = 1 + rng() % 10; k > 0; --k) seq += randomBase(rng() % 6 == 0);
      }
    }
    seq.resize(len);
    std::vector<uint8_t> quals(len);
    for (auto& q : quals) q = static_cast<uint8_t>(rng() % 8 == 0 ? 255 : rng() % 94);
    TestRead read(seq, quals, static_cast<uint8_t>(rng() % 70));
    if (rng() % 2) {
      read.ins.resize(len);
      read.del.resize(len);
      for (char& c : read.ins) c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 33 + rng() % 94);
      for (char& c : read.del) c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 33 + rng() % 94);
    }
    HaploModel model(static_cast<int32_t>(rng() % 4));
    model.constantGCP = static_cast<uint8_t>(rng() % 256);
    model.mapQualCap = static_cast<uint8_t>(rng() % 2 ? 0 : rng() % 80);
    model.baseQualThresh = static_cast<uint8_t>(rng() % 40);
    const uint32_t start = static_cast<uint32_t>(rng() % 3 == 0 ? rng() % len : 0);
    const uint32_t end = static_cast<uint32_t>(rng() % 3 == 0 ? start + 1 + rng() % (len - start) : len);
    model.prepareRead(clipOf(read, start, end), &e, false);

    const std::string clipped = seq.substr(start, end - start);
    const int n = static_cast<int>(clipped.size());
    const char* ins = read.insertionQuals() + start;
    const char* del = read.deletionQuals() + start;
    const uint8_t cap = model.mapQualCap != 0 ? model.mapQualCap : read.mapq;
    ASSERT_EQ(static_cast<int>(e.positions.size()), n);
    for (int i = 0; i < n; ++i) {
      int q = std::min<int>(quals[start + i] & 127, cap);
      if (q < model.baseQualThresh) q = 6;
      int iq = static_cast<uint8_t>(ins[i] - 33) & 127, dq = static_cast<uint8_t>(del[i] - 33) & 127;
      if (!model.gopByRepeatLength.empty() && i + 1 < n) {
        const int gop = model.gopByRepeatLength[std::min(repeatCountOf(clipped, i), 20)];
        iq = std::min(iq, gop);
        dq = std::min(dq, gop);
      }
      const RecordingEngine::Position& got = e.positions[i];
      ASSERT_EQ(got.q, q) << trial << " " << i;
      ASSERT_EQ(got.ins, std::max(iq, 6)) << trial << " " << i;
      ASSERT_EQ(got.del, std::max(dq, 6)) << trial << " " << i;
      ASSERT_EQ(got.gcp, model.constantGCP & 127) << trial << " " << i;
    }
  }
}

TEST(PairHMMModels, FinishReadFloorsAndFlagsPoorlyModelledReads) {
  HaploModel model(0);
  TestRead read(std::string(100, 'A'), 30);
  ReadClip clip = clipOf(read);
  struct Case {
    std::vector<double> row;
    int ref;
    int filter;
    std::vector<double> want;  // NaN first = flagged
  } cases[] = {
      {{-1, -10, -2}, 0, 1, {-1, -6.5, -2}},         // floor relative to the best non-REF
      {{-20, -1, -3}, 0, 1, {-5.5, -1, -3}},         // the REF is floored too
      {{-9, -12, -30}, -1, 1, {NAN, -12, -13.5}},    // refIndex -1: best of all; below -8 flagged
      {{-9, -12, -30}, -1, 0, {-9, -12, -13.5}},     // filter off: floor only
      {{-7.9, -12}, 1, 1, {-7.9, -12}},              // best -7.9 is above the threshold -8
  };
  for (Case& c : cases) {
    model.filterPoorModeledRead = c.filter;
    model.finishRead(clip, c.row.data(), static_cast<int>(c.row.size()), c.ref);
    for (size_t i = 0; i < c.row.size(); ++i) {
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(c.row[i])) << i;
      } else {
        EXPECT_DOUBLE_EQ(c.row[i], c.want[i]) << i;
      }
    }
  }
  // A 10-base read is flagged below -4.
  TestRead shortRead(std::string(10, 'A'), 30);
  model.filterPoorModeledRead = 1;
  double row[] = {-4.5, -4.2};
  model.finishRead(clipOf(shortRead), row, 2, -1);
  EXPECT_TRUE(std::isnan(row[0]));
}

TEST(PairHMMModels, SetParamReportsEveryRejectionAndAppliesTheRest) {
  HaploModel model(2);
  struct Case {
    std::map<std::string, double> params;
    bool ok;
    std::string message;
  } cases[] = {
      {{{"constantGCP", 10.5}, {"mapQualCap", 30}}, false,
       "PairHMM param constantGCP value 10.500000 is not an integer\n"},
      {{{"baseQualThresh", 300}}, false, "PairHMM param baseQualThresh value 300.000000 is out of range\n"},
      {{{"baseQualThresh", -1.0000000001}}, false, "PairHMM param baseQualThresh value -1.000000 is out of range\n"},
      {{{"log10MismapRate", -INFINITY}, {"maxErrorsForRead", 3}}, false,
       "PairHMM param log10MismapRate value -inf is out of range\n"},
      {{{"filterPoorModeledRead", 3e9}}, false, "PairHMM param filterPoorModeledRead value 3000000000.000000 is out of range\n"},
      {{{"filterPoorModeledRead", 0}, {"unknown", 1}}, true, ""},
  };
  for (Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(model.setParam(c.params), c.ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
  EXPECT_EQ(model.constantGCP, 10);
  EXPECT_EQ(model.mapQualCap, 30);
  EXPECT_EQ(model.baseQualThresh, 18);
  EXPECT_EQ(model.log10MismapRate, -4.5);
  EXPECT_EQ(model.maxErrorsForRead, 3);
  EXPECT_EQ(model.filterPoorModeledRead, 0);
  // The repeat table follows the error rate.
  std::vector<uint8_t> before = model.gopByRepeatLength;
  EXPECT_TRUE(model.setParam({{"pcrErrorRate", 2}}));
  EXPECT_EQ(model.gopByRepeatLength, before);
  EXPECT_TRUE(model.setParam({{"pcrErrorRate", 0}}));
  EXPECT_TRUE(model.gopByRepeatLength.empty());
  EXPECT_TRUE(model.setParam({{"pcrErrorRate", 1}}));
  EXPECT_EQ(model.gopByRepeatLength, HaploModel::gapOpenTable(1));

  IndelModel indel(45, 10);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(indel.setParam({{"indelGCP", 10.5}, {"indelGOP", 40}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "PairHMM param indelGCP value 10.500000 is not an integer\n");
  EXPECT_EQ(indel.gapOpenPenalty, 40);
  EXPECT_EQ(indel.gapContinuationPenalty, 10);
}

TEST(PairHMMModels, TumorNormalPrefixesChooseTheSet) {
  struct Case {
    std::map<std::string, double> params;
    int tumorCap, normalCap;
  } cases[] = {
      {{}, 0, 60},
      {{{"mapQualCap", 30}}, 30, 30},
      {{{"tumor:mapQualCap", 60}}, 60, 60},
      {{{"mapQualCap", 30}, {"normal:mapQualCap", 40}}, 30, 40},
      {{{"tumor:mapQualCap", 20}, {"normal:mapQualCap", 25}}, 20, 25},
  };
  for (const Case& c : cases) {
    TumorNormalModel model(0, 0xffffffffu);
    EXPECT_TRUE(model.setParam(c.params));
    EXPECT_EQ(model.tumor.mapQualCap, c.tumorCap);
    EXPECT_EQ(model.normal.mapQualCap, c.normalCap);
  }
  // A rejection in the tumor set leaves the normal set alone.
  TumorNormalModel model(0, 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(model.setParam({{"tumor:constantGCP", 0.5}, {"normal:constantGCP", 20}}));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(model.normal.constantGCP, 10);
  // Reads without the normal sample's read group use the tumor set (cap = mapping quality).
  RecordingEngine e;
  e.resize(4, 4, 4);
  TestRead read("ACGT", 50, 30);
  model.prepareRead(clipOf(read), &e, false);
  EXPECT_EQ(column(e, 0), std::vector<int>(4, 30));
}

namespace {

// Wraps a model to count its calls and remember the reference index it was given.
struct CountingModel : PairHMM::Model {
  IndelModel inner{45, 10};
  mutable std::atomic<int> prepared{0}, finished{0};
  mutable int lastRef = -2;
  void prepareRead(const ReadClip& clip, PairHMM::Engine* e, bool debug) const override {
    ++prepared;
    inner.prepareRead(clip, e, debug);
  }
  void finishRead(const ReadClip&, double*, int, int refIndex) const override {
    ++finished;
    lastRef = refIndex;
  }
};

struct Fixture {
  std::vector<std::unique_ptr<TestRead>> reads;
  std::vector<ReadClip> clips;
  std::vector<std::string> haps;
  std::vector<Allele> alleles;
  explicit Fixture(int numReads, unsigned seed = 3) {
    std::mt19937 rng(seed);
    std::string ref;
    for (int i = 0; i < 300; ++i) ref += "ACGT"[rng() % 4];
    haps = {ref, ref.substr(0, 150) + "T" + ref.substr(151), ref.substr(0, 100) + ref.substr(104),
            ref.substr(0, 200) + "GGA" + ref.substr(200), std::string(280, 'T')};
    for (const std::string& h : haps) alleles.emplace_back(h.data(), static_cast<int32_t>(h.size()));
    alleles[0].tag = 1;
    for (int r = 0; r < numReads; ++r) {
      int start = static_cast<int>(rng() % 200);
      std::string s = haps[rng() % 4].substr(start, 60 + rng() % 40);
      reads.push_back(std::make_unique<TestRead>(s, 20 + static_cast<int>(rng() % 20)));
    }
    for (auto& r : reads) clips.push_back(clipOf(*r));
  }
};

}  // namespace

TEST(PairHMMLikelihoods, RowsFollowTheirAllelesAndMarkedRowsStayUntouched) {
  Fixture fx(12);
  PairHMM hmm(std::make_unique<CountingModel>());
  auto* model = static_cast<CountingModel*>(hmm.getModel());
  const size_t na = fx.alleles.size();
  std::vector<double> out(fx.clips.size() * na, 0);
  out[3 * na] = NAN;
  out[3 * na + 1] = 42;
  // "drh" has no twin, so every read is prepared once.
  onThreadWithEngine("drh", [&] {
    hmm.computeLikelihoods(fx.clips, fx.alleles, out.data(), 0, static_cast<uint32_t>(fx.clips.size()), 0);
  });
  EXPECT_EQ(model->prepared, 11);
  EXPECT_EQ(model->finished, 11);
  EXPECT_EQ(model->lastRef, 0);
  EXPECT_TRUE(std::isnan(out[3 * na]));
  EXPECT_EQ(out[3 * na + 1], 42);

  // Reversed allele list, the reference tag on the last two: rows permute bit for bit.
  std::vector<Allele> reversed(fx.alleles.rbegin(), fx.alleles.rend());
  reversed[3].tag = 1;
  std::vector<double> rev(out.size(), 0);
  rev[3 * na] = NAN;
  onThreadWithEngine("drh", [&] {
    hmm.computeLikelihoods(fx.clips, reversed, rev.data(), 0, static_cast<uint32_t>(fx.clips.size()), 0);
  });
  EXPECT_EQ(model->lastRef, 4);
  for (size_t r = 0; r < fx.clips.size(); ++r) {
    if (r == 3) continue;
    for (size_t a = 0; a < na; ++a) EXPECT_TRUE(sameBits(out[r * na + a], rev[r * na + na - 1 - a])) << r << " " << a;
  }
}

TEST(PairHMMLikelihoods, UnderflowingValuesComeFromTheDoubleTwin) {
  Fixture fx(12);
  const size_t na = fx.alleles.size();
  std::vector<double> out(fx.clips.size() * na, 0), single(out.size()), dbl(out.size());
  onThreadWithEngine(nullptr, [&] {
    PairHMM hmm(std::make_unique<IndelModel>(45, 10));
    hmm.computeLikelihoods(fx.clips, fx.alleles, out.data(), 0, static_cast<uint32_t>(fx.clips.size()), 0);
    EXPECT_NE(PairHMM::threadEngine(2), nullptr);
  });
  // The single- and double-precision values of every cell, computed directly by the engine
  // the thread chose for this processor and by its twin.
  std::string single1 = PairHMM::automaticEngineName(cpuFeatures()), double1 = single1;
  double1[0] = 'd';
  for (int precision = 0; precision < 2; ++precision) {
    onThreadWithEngine(precision ? double1.c_str() : single1.c_str(), [&] {
      PairHMM hmm(std::make_unique<IndelModel>(45, 10));
      hmm.computeLikelihoods(fx.clips, fx.alleles, (precision ? dbl : single).data(), 0,
                             static_cast<uint32_t>(fx.clips.size()), 0);
      if (precision) {
        EXPECT_EQ(PairHMM::threadEngine(2), nullptr);  // a double-precision engine has no twin
      }
    });
  }
  int replaced = 0, kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (single[i] < -64.12) {
      EXPECT_TRUE(sameBits(out[i], dbl[i])) << i;
      ++replaced;
    } else {
      EXPECT_TRUE(sameBits(out[i], single[i])) << i;
      ++kept;
    }
  }
  EXPECT_GT(replaced, 5);
  EXPECT_GT(kept, 5);
}

TEST(PairHMMLikelihoods, EmptyRangeOnlyPreparesTheEngines) {
  Fixture fx(2);
  std::vector<double> out(fx.clips.size() * fx.alleles.size(), 7);
  onThreadWithEngine("fhr", [&] {
    PairHMM hmm(std::make_unique<IndelModel>(45, 10));
    hmm.computeLikelihoods(fx.clips, fx.alleles, out.data(), 2, 1, 0);
    ASSERT_NE(dynamic_cast<EngineHR<float>*>(PairHMM::threadEngine(1)), nullptr);
    EXPECT_NE(dynamic_cast<EngineHR<double>*>(PairHMM::threadEngine(2)), nullptr);
    EXPECT_EQ(PairHMM::threadEngine(1)->maxReadLen, 0);
    EXPECT_EQ(PairHMM::threadEngine(1)->maxHapLen, 303);
  });
  EXPECT_EQ(out, std::vector<double>(out.size(), 7));
}

TEST(PairHMMLikelihoods, EngineNamesAreCheckedBeforeAnyWork) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {{"drh", true}, {"frh", true}, {"dhr", true}, {"fhr", true}, {"frhx", false}, {"fh", false},
               {"FRH", false}, {"Dhr", false}, {"fhravx", true}, {"drhsse", true}, {"fhravx2", false}, {"", false},
               {"none", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("phmm", c.name, 1);
    const bool runs = std::strstr(c.name, "avx") ? cpuFeatures().avx() : std::strstr(c.name, "sse") ? cpuFeatures().sse41() : true;
    if (c.valid && !runs) {
      // A vector engine this processor lacks is refused at set-up with the engine's message.
      try {
        PairHMM hmm(std::make_unique<IndelModel>(45, 10));
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("instructions are not supported"), std::string::npos) << e.what();
      }
    } else if (c.valid) {
      EXPECT_NO_THROW(PairHMM(std::make_unique<IndelModel>(45, 10)));
    } else {
      try {
        PairHMM hmm(std::make_unique<IndelModel>(45, 10));
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(std::string("'") + c.name + "'"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("drh, frh, dhr, fhr"), std::string::npos) << e.what();
      }
    }
    unsetenv("phmm");
  }
  // The twin rule: single-precision names get their double twin.
  for (const char* name : {"frh", "fhr", "dhr"}) {
    onThreadWithEngine(name, [name] {
      PairHMM::initThreadEngines();
      PairHMM::Engine* e1 = PairHMM::threadEngine(1);
      PairHMM::Engine* e2 = PairHMM::threadEngine(2);
      const std::string n(name);
      EXPECT_EQ(dynamic_cast<EngineHR<double>*>(e1) != nullptr, n == "dhr");
      EXPECT_EQ(dynamic_cast<EngineHR<float>*>(e1) != nullptr, n == "fhr");
      EXPECT_EQ(dynamic_cast<EngineRH<float>*>(e1) != nullptr, n == "frh");
      if (n[0] == 'd') {
        EXPECT_EQ(e2, nullptr);
      } else {
        EXPECT_EQ(dynamic_cast<EngineHR<double>*>(e2) != nullptr, n == "fhr");
        EXPECT_EQ(dynamic_cast<EngineRH<double>*>(e2) != nullptr, n == "frh");
      }
    });
  }
}

TEST(PairHMMLikelihoods, ThreadsOverDisjointRangesFillTheSameMatrix) {
  Fixture fx(64, 11);
  const size_t na = fx.alleles.size();
  PairHMM hmm(std::make_unique<HaploModel>(1));
  std::vector<double> one(fx.clips.size() * na, 0), eight(one.size(), 0);
  std::thread([&] { hmm.computeLikelihoods(fx.clips, fx.alleles, one.data(), 0, 64, 0); }).join();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { hmm.computeLikelihoods(fx.clips, fx.alleles, eight.data(), t * 8, t * 8 + 8, 0); });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < one.size(); ++i) {
    if (std::isnan(one[i])) {
      EXPECT_TRUE(std::isnan(eight[i]));
    } else {
      EXPECT_TRUE(sameBits(one[i], eight[i])) << i;
    }
  }
}
