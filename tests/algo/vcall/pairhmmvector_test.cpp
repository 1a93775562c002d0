#include "algo/vcall/pairhmmvector.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/pairhmm.h"
#include "base/cpufeatures.h"

namespace {

// An engine with its forward values opened for comparison.
template <class E>
struct Open : E {
  using E::forwardExtent;
  using E::fM;
  using E::fX;
  using E::fY;
};

class FlushToZero {
 public:
  FlushToZero() : saved(_mm_getcsr()) { _mm_setcsr(saved | 0x8000u); }
  ~FlushToZero() { _mm_setcsr(saved); }

 private:
  unsigned saved;
};

struct Read {
  std::string bases;
  std::vector<int> qual, ins, del, gcp;
  std::vector<std::string> haps;  // computed in this order, sharing prefixes and suffixes
};

char randomBase(std::mt19937& rng) {
  const unsigned r = rng() % 40;
  return r == 0 ? 'N' : r == 1 ? 'n' : "ACGT"[r % 4];
}

// Reads of 1 to 17 bases (2L + 1 for the widest lanes; a few longer), each with a list of four
// haplotypes made by small edits of one, so that the sweeps of the later haplotypes cover few
// new columns (often fewer than a block); identical neighbours and 'N' and 'n' bases included;
// some gap qualities 0.
std::vector<Read> caseTable(int reads) {
  std::mt19937 rng(2718);
  std::vector<Read> table;
  for (int t = 0; t < reads; ++t) {
    Read x;
    const int n = t % 10 == 9 ? 18 + static_cast<int>(rng() % 40) : 1 + static_cast<int>(rng() % 17);
    std::string hap;
    const int m = 1 + static_cast<int>(rng() % 40);
    for (int j = 0; j < m; ++j) hap += randomBase(rng);
    for (int i = 0; i < n; ++i) {
      x.bases += rng() % 4 && m > 0 ? hap[(i + t) % m] : randomBase(rng);
      x.qual.push_back(static_cast<int>(rng() % 41));
      x.ins.push_back(rng() % 10 == 0 ? 0 : 20 + static_cast<int>(rng() % 31));
      x.del.push_back(rng() % 10 == 0 ? 0 : 20 + static_cast<int>(rng() % 31));
      x.gcp.push_back(rng() % 3 ? 10 : static_cast<int>(rng() % 21));
    }
    x.haps.push_back(hap);
    for (int k = 1; k < 4; ++k) {
      std::string h = x.haps.back();
      const size_t at = rng() % h.size();
      switch (rng() % 4) {
        case 0: h[at] = randomBase(rng); break;
        case 1: h.insert(at, 1 + rng() % 3, randomBase(rng)); break;
        case 2: if (h.size() > 1) h.erase(at, 1); break;
        default: break;  // the same haplotype again
      }
      x.haps.push_back(h);
    }
    table.push_back(std::move(x));
  }
  return table;
}

// Under an emulated processor (the test below) a fifth of the table keeps the run short.
bool emulated() { return std::getenv("KORV_EMULATED_CPU") != nullptr; }

const std::vector<Read>& cases() {
  static const std::vector<Read> table = caseTable(emulated() ? 500 : 2500);
  return table;
}

void prepare(PairHMM::Engine& e, const Read& x) {
  const int n = static_cast<int>(x.bases.size());
  for (int i = 0; i < n; ++i) e.setReadPosition(n, i, x.qual[i], x.ins[i], x.del[i], x.gcp[i]);
}

// The debug lines' names and indices, without their values.
std::vector<std::string> debugHeads(const std::string& text) {
  std::vector<std::string> heads;
  size_t at = 0;
  while ((at = text.find(" = ", at)) != std::string::npos) {
    size_t start = text.find_last_of("\t\n", at);
    heads.push_back(text.substr(start == std::string::npos ? 0 : start + 1, at - (start == std::string::npos ? 0 : start + 1)));
    at += 3;
  }
  return heads;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every case through the vector engine and the scalar engine of the same layout and precision:
// forward values bit-equal (both under flush-to-zero), results within 1e-5, debug lines in the
// same order (on the first cases).
template <class Vector, class Scalar, typename T>
void agreeWithScalar(bool readMajor) {
  Open<Vector> vec;
  Open<Scalar> ref;
  int pairs = 0, forwardMismatches = 0;
  for (size_t t = 0; t < cases().size(); ++t) {
    const Read& x = cases()[t];
    const int n = static_cast<int>(x.bases.size());
    int maxHap = 0;
    for (const std::string& h : x.haps) maxHap = std::max(maxHap, static_cast<int>(h.size()));
    vec.resize(n, maxHap, n);
    ref.resize(n, maxHap, n);
    prepare(vec, x);
    prepare(ref, x);
    for (const std::string& h : x.haps) {
      const int m = static_cast<int>(h.size());
      const bool debug = t < 40;
      if (debug) testing::internal::CaptureStderr();
      double want;
      {
        FlushToZero ftz;
        want = ref.compute(n, x.bases.data(), m, h.data(), debug);
      }
      std::string refLines = debug ? testing::internal::GetCapturedStderr() : "";
      if (debug) testing::internal::CaptureStderr();
      const double got = vec.compute(n, x.bases.data(), m, h.data(), debug);
      std::string vecLines = debug ? testing::internal::GetCapturedStderr() : "";
      ++pairs;
      SCOPED_TRACE("case " + std::to_string(t) + " read " + x.bases + " hap " + h);
      if (std::isinf(want) || std::isinf(got)) {
        EXPECT_TRUE(sameBits(want, got)) << want << " " << got;
      } else {
        EXPECT_NEAR(got, want, 1e-5);
      }
      EXPECT_EQ(debugHeads(vecLines), debugHeads(refLines));
      // Forward values hold for columns 0 to the forward extent (older columns of earlier
      // haplotypes of the read included); X of the extent's own column is not computed.
      const int stride = readMajor ? maxHap + 1 : n + 1, s = ref.forwardExtent;
      EXPECT_EQ(vec.forwardExtent, s);
      for (int i = 0; i <= n; ++i) {
        for (int j = 0; j <= s; ++j) {
          const size_t at = readMajor ? static_cast<size_t>(i) * stride + j : static_cast<size_t>(j) * stride + i;
          if (std::memcmp(&vec.fM[at], &ref.fM[at], sizeof(T)) || std::memcmp(&vec.fY[at], &ref.fY[at], sizeof(T))) {
            ++forwardMismatches;
          }
        }
      }
      for (int j = 0; j < s; ++j) forwardMismatches += std::memcmp(&vec.fX[j], &ref.fX[j], sizeof(T)) != 0;
    }
  }
  EXPECT_EQ(pairs, static_cast<int>(4 * cases().size()));
  EXPECT_EQ(forwardMismatches, 0);
}

}  // namespace

TEST(PairHMMVectorEngines, Sse41EnginesAgreeWithTheScalarEngines) {
  if (!cpuFeatures().sse41() || !cpuFeatures().ssse3()) GTEST_SKIP() << "this processor has no SSE4.1";
  agreeWithScalar<EngineRHSSE<float>, EngineRH<float>, float>(true);
  agreeWithScalar<EngineRHSSE<double>, EngineRH<double>, double>(true);
  agreeWithScalar<EngineHRSSE<float>, EngineHR<float>, float>(false);
  agreeWithScalar<EngineHRSSE<double>, EngineHR<double>, double>(false);
}

TEST(PairHMMVectorEngines, AvxEnginesAgreeWithTheScalarEngines) {
  if (!cpuFeatures().avx()) GTEST_SKIP() << "this processor (or its operating system) has no AVX";
  agreeWithScalar<EngineRHAVX<float>, EngineRH<float>, float>(true);
  agreeWithScalar<EngineRHAVX<double>, EngineRH<double>, double>(true);
  agreeWithScalar<EngineHRAVX<float>, EngineHR<float>, float>(false);
  agreeWithScalar<EngineHRAVX<double>, EngineHR<double>, double>(false);
}

namespace {

// Reads of 20 to 160 bases against haplotypes of 150 to 330 that share prefixes and suffixes:
// many stripes and blocks of lanes per sweep, as the callers' active regions give them.
std::vector<Read> longCases() {
  std::mt19937 rng(31);
  std::vector<Read> table;
  for (int t = 0; t < 24; ++t) {
    Read x;
    std::string hap;
    for (int j = 0, m = 150 + static_cast<int>(rng() % 120); j < m; ++j) hap += "ACGT"[rng() % 4];
    x.haps.push_back(hap);
    for (int k = 1; k < 5; ++k) {
      std::string h = x.haps.back();
      const size_t at = 10 + rng() % (h.size() - 20);
      if (k % 2) {
        h.insert(at, 1 + rng() % 40, "ACGT"[rng() % 4]);
      } else {
        h[at] = h[at] == 'A' ? 'C' : 'A';
      }
      x.haps.push_back(h);
    }
    const std::string& from = x.haps[rng() % x.haps.size()];
    const int n = 20 + static_cast<int>(rng() % 141);
    const size_t start = rng() % (from.size() - n);
    for (int i = 0; i < n; ++i) {
      x.bases += rng() % 50 ? from[start + i] : randomBase(rng);
      x.qual.push_back(10 + static_cast<int>(rng() % 31));
      x.ins.push_back(rng() % 4 ? 45 : 20 + static_cast<int>(rng() % 31));
      x.del.push_back(rng() % 4 ? 45 : 20 + static_cast<int>(rng() % 31));
      x.gcp.push_back(10);
    }
    table.push_back(std::move(x));
  }
  return table;
}

}  // namespace

// Faster sweeps must not move a single bit: every vector engine's results over both case tables,
// hashed, are those of the engines as they were before their sweeps were reorganised.
TEST(PairHMMVectorEngines, ResultsKeepTheirBits) {
  struct Case {
    const char* engine;
    uint64_t hash;
  };
  const Case table[] = {
      {"frhsse", 15859306533361064782ull},
      {"fhrsse", 7799886812688168177ull},
      {"drhsse", 7573235199859444484ull},
      {"dhrsse", 8705573087677868536ull},
      {"frhavx", 7067809236903263257ull},
      {"fhravx", 760420934821723986ull},
      {"drhavx", 4832716144572504728ull},
      {"dhravx", 4497491050769538136ull},
  };
  std::vector<Read> all = caseTable(500);  // the same table under an emulated processor
  for (Read& x : longCases()) all.push_back(std::move(x));
  for (const Case& c : table) {
    std::unique_ptr<PairHMM::Engine> e;
    try {
      e.reset(PairHMM::createEngine(c.engine));
    } catch (const std::runtime_error&) {
      continue;  // this processor lacks the engine's instructions
    }
    uint64_t hash = 1469598103934665603ull;
    for (const Read& x : all) {
      const int n = static_cast<int>(x.bases.size());
      int maxHap = 0;
      for (const std::string& h : x.haps) maxHap = std::max(maxHap, static_cast<int>(h.size()));
      e->resize(n, maxHap, n);
      prepare(*e, x);
      for (const std::string& h : x.haps) {
        const double v = e->compute(n, x.bases.data(), static_cast<int>(h.size()), h.data(), false);
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int k = 0; k < 8; ++k) hash = (hash ^ ((bits >> (8 * k)) & 0xff)) * 1099511628211ull;
      }
    }
    EXPECT_EQ(hash, c.hash) << c.engine;
  }
}

// An engine sized once and handed read after read (as the callers do) keeps what it may keep
// from one haplotype to the next of a read, and nothing of an earlier read: each result is that
// of an engine given only that read. The reads follow each other with the same bases and new
// qualities, new bases and the same qualities, and another length.
TEST(PairHMMVectorEngines, ReusedEnginesForgetTheEarlierRead) {
  const std::vector<Read> base = longCases();
  struct Step {
    int from;          // the read taken from the long cases
    bool otherQuals;   // its qualities shifted
    bool otherBases;   // its bases shifted by one
  };
  const Step steps[] = {{0, false, false}, {0, true, false}, {0, true, true}, {0, false, false},
                        {1, false, false}, {0, false, true}, {2, true, false}, {0, false, false}};
  std::vector<Read> reads;
  int maxRead = 0, maxHap = 0;
  for (const Step& st : steps) {
    Read x = base[st.from];
    x.haps = base[0].haps;  // every read against the same haplotypes, the first sharing with the last
    if (st.otherQuals) {
      for (int& q : x.qual) q = 40 - q / 2;
    }
    if (st.otherBases) std::rotate(x.bases.begin(), x.bases.begin() + 1, x.bases.end());
    maxRead = std::max(maxRead, static_cast<int>(x.bases.size()));
    for (const std::string& h : x.haps) maxHap = std::max(maxHap, static_cast<int>(h.size()));
    reads.push_back(std::move(x));
  }
  for (const char* name : {"frhsse", "fhrsse", "drhsse", "dhrsse", "frhavx", "fhravx", "drhavx", "dhravx"}) {
    std::unique_ptr<PairHMM::Engine> reused, fresh;
    try {
      reused.reset(PairHMM::createEngine(name));
      fresh.reset(PairHMM::createEngine(name));
    } catch (const std::runtime_error&) {
      continue;  // this processor lacks the engine's instructions
    }
    reused->resize(maxRead, maxHap, maxRead);
    for (size_t r = 0; r < reads.size(); ++r) {
      const Read& x = reads[r];
      const int n = static_cast<int>(x.bases.size());
      fresh->resize(maxRead, maxHap, maxRead);
      prepare(*reused, x);
      prepare(*fresh, x);
      for (const std::string& h : x.haps) {
        const int m = static_cast<int>(h.size());
        const double want = fresh->compute(n, x.bases.data(), m, h.data(), false);
        const double got = reused->compute(n, x.bases.data(), m, h.data(), false);
        EXPECT_TRUE(sameBits(got, want)) << name << " read " << r << ": " << got << " " << want;
      }
    }
  }
}

// The automatic choice and the engines' own processor test, for processors of every kind.
TEST(PairHMMVectorEngines, ChoiceAndConstructionFollowTheProcessorFeatures) {
  const uint32_t sse41 = (1u << 9) | (1u << 19), avx = sse41 | (1u << 27) | (1u << 28);
  struct {
    const char* what;
    CpuFeatures f;
    const char* choice;
  } processors[] = {
      {"no leaf 1", {0, avx, 6}, "frh"},
      {"no SSE4.1", {1, 1u << 9, 0}, "frh"},
      {"SSE4.1 without AVX", {1, sse41, 0}, "frhsse"},
      {"AVX without OS support", {1, avx, 2}, "frhsse"},
      {"AVX", {1, avx, 6}, "fhravx"},
  };
  for (const auto& p : processors) {
    SCOPED_TRACE(p.what);
    EXPECT_STREQ(PairHMM::automaticEngineName(p.f), p.choice);
    for (const char* name : {"drhsse", "frhsse", "dhrsse", "fhrsse", "drhavx", "frhavx", "dhravx", "fhravx"}) {
      const bool isAvx = std::strstr(name, "avx") != nullptr;
      const bool has = isAvx ? p.f.avx() : p.f.sse41();
      try {
        std::unique_ptr<PairHMM::Engine> e(PairHMM::createEngineWith(name, p.f));
        EXPECT_TRUE(has && e) << name;
      } catch (const std::runtime_error& err) {
        EXPECT_FALSE(has) << name;
        EXPECT_STREQ(err.what(), isAvx ? "AVX instructions are not supported" : "SSE4.1 instructions are not supported");
      }
    }
  }
  for (const char* name : {"fhravx ", "fhrav", "FHRAVX", "frhSSE", "fhrsse4"}) {
    EXPECT_EQ(PairHMM::createEngineWith(name, processors[4].f), nullptr) << name;
  }
}

// A fresh thread without "phmm" takes this processor's engine and its double-precision twin.
TEST(PairHMMVectorEngines, ThreadTakesTheProcessorsEngineAndItsTwin) {
  if (std::getenv("phmm")) GTEST_SKIP() << "phmm is set in the environment";
  const std::string want = PairHMM::automaticEngineName(cpuFeatures());
  bool slot1 = false, slot2 = false;
  std::thread([&] {
    PairHMM::initThreadEngines();
    PairHMM::Engine* e = PairHMM::threadEngine(1);
    PairHMM::Engine* d = PairHMM::threadEngine(2);
    if (want == "fhravx") {
      slot1 = dynamic_cast<EngineHRAVX<float>*>(e), slot2 = dynamic_cast<EngineHRAVX<double>*>(d);
    } else if (want == "frhsse") {
      slot1 = dynamic_cast<EngineRHSSE<float>*>(e), slot2 = dynamic_cast<EngineRHSSE<double>*>(d);
    } else {
      slot1 = dynamic_cast<EngineRH<float>*>(e), slot2 = dynamic_cast<EngineRH<double>*>(d);
    }
  }).join();
  EXPECT_TRUE(slot1) << want;
  EXPECT_TRUE(slot2) << want;
}

// compute flushes its own subnormals but leaves the thread's control state as it was: a
// subnormal computed on the thread afterwards survives.
TEST(PairHMMVectorEngines, ComputeRestoresTheFloatingPointControlState) {
  std::vector<std::string> names;
  if (cpuFeatures().sse41() && cpuFeatures().ssse3()) names = {"frhsse", "dhrsse"};
  if (cpuFeatures().avx()) names.insert(names.end(), {"fhravx", "drhavx"});
  if (names.empty()) GTEST_SKIP() << "this processor has neither SSE4.1 nor AVX";
  const Read& x = cases()[3];
  for (const std::string& name : names) {
    unsigned before = 0, after = 0;
    float subnormal = 0;
    std::thread([&] {
      std::unique_ptr<PairHMM::Engine> e(PairHMM::createEngine(name.c_str()));
      const int n = static_cast<int>(x.bases.size());
      e->resize(n, 60, n);
      prepare(*e, x);
      before = _mm_getcsr();
      e->compute(n, x.bases.data(), static_cast<int>(x.haps[0].size()), x.haps[0].data(), false);
      after = _mm_getcsr();
      volatile float tiny = 1e-30f, scale = 1e-10f;
      subnormal = tiny * scale;
    }).join();
    EXPECT_EQ(after, before) << name;
    EXPECT_GT(subnormal, 0.0f) << name;
  }
}

// The same tests on emulated processors: AVX without AVX2 or AVX-512, SSE4.1 without AVX, and
// neither. An engine the processor lacks must show as skipped, never as passed.
TEST(PairHMMVectorEngines, EmulatedProcessorsRunOrSkipEachEngine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's memory layout does not run under the emulator";
#else
  if (emulated()) GTEST_SKIP() << "already emulated";
  if (std::system("qemu-x86_64 -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "qemu-x86_64 (qemu-user) is not installed";
  struct {
    const char* cpu;
    const char* sse;  // what the SSE4.1 and AVX agreement tests must report
    const char* avx;
  } cpus[] = {{"SandyBridge", "OK", "OK"}, {"Nehalem", "OK", "SKIPPED"}, {"core2duo", "SKIPPED", "SKIPPED"}};
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = 0;
  for (const auto& c : cpus) {
    SCOPED_TRACE(c.cpu);
    const std::string cmd = std::string("KORV_EMULATED_CPU=1 qemu-x86_64 -cpu ") + c.cpu + " '" + self +
                            "' --gtest_filter='PairHMMVectorEngines.*:-*InstructionSets*' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    EXPECT_EQ(pclose(p), 0) << out;
    auto reported = [&](const char* status, const char* test) {
      char line[200];
      snprintf(line, sizeof line, "[ %8s ] PairHMMVectorEngines.%s", status, test);
      return out.find(line) != std::string::npos;
    };
    EXPECT_TRUE(reported(c.sse, "Sse41EnginesAgreeWithTheScalarEngines")) << out;
    EXPECT_TRUE(reported(c.avx, "AvxEnginesAgreeWithTheScalarEngines")) << out;
    EXPECT_TRUE(reported("OK", "ChoiceAndConstructionFollowTheProcessorFeatures")) << out;
  }
#endif
}

// The instruction sets stay in their files: no VEX encoding in the scalar engines or the SSE4.1
// sweeps (an older processor would fault on it), no AVX-512 register in the AVX sweeps.
TEST(PairHMMVectorEngines, InstructionSetsStayInTheirOwnCode) {
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = 0;
  FILE* p = popen((std::string("objdump -d -C --no-show-raw-insn '") + self + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  enum { kOther, kScalar, kSse, kAvx } part = kOther;
  int functions[4] = {}, vex[4] = {}, zmm = 0;
  std::string fn;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    if (l.size() > 2 && l.compare(l.size() - 3, 3, ">:\n") == 0) {
      fn = l.substr(l.find('<') + 1);
      const bool scalar = fn.rfind("EngineRH<", 0) == 0 || fn.rfind("EngineHR<", 0) == 0 || fn.rfind("EngineBase<", 0) == 0;
      const bool sse = fn.find("SseFloat") != std::string::npos || fn.find("SseDouble") != std::string::npos ||
                       fn.rfind("pairhmm_sse41(", 0) == 0;
      const bool avx = fn.find("AvxFloat") != std::string::npos || fn.find("AvxDouble") != std::string::npos ||
                       fn.rfind("pairhmm_avx(", 0) == 0;
      part = scalar ? kScalar : sse ? kSse : avx ? kAvx : kOther;
      ++functions[part];
      continue;
    }
    if (part == kOther) continue;
    const size_t tab = l.find('\t');
    if (tab == std::string::npos) continue;
    const size_t op = l.find_first_not_of(" \t", tab);
    if (op != std::string::npos && l[op] == 'v') ++vex[part];
    if (part == kAvx && l.find("zmm") != std::string::npos) ++zmm;
  }
  ASSERT_EQ(pclose(p), 0) << "objdump failed";
  EXPECT_GE(functions[kScalar], 8);
  EXPECT_GE(functions[kSse], 3);
  EXPECT_GE(functions[kAvx], 3);
  EXPECT_EQ(vex[kScalar], 0);
  EXPECT_EQ(vex[kSse], 0);
  EXPECT_GT(vex[kAvx], 0);
  EXPECT_EQ(zmm, 0);
}
