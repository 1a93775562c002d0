#include "algo/vcall/pairhmmbatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/pairhmmengine.h"
#include "algo/vcall/pairhmmvector.h"
#include "base/cpufeatures.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

#include "pairhmmtestutil.h"

namespace {

using pairhmmtest::TestRead;

// Haplotypes that share prefixes and suffixes in sorted order (SNVs, insertions, deletions, an
// 'N', bytes other than A, C, G, T and N), of several lengths, and one the reads mostly miss
// (for the double-precision recompute); reads of every length from 1 to 130, some clipped, some
// with 'N' bases and BI/BD qualities, and one with the other bytes.
struct Corpus {
  std::vector<std::string> haps;
  std::vector<Allele> alleles;
  std::vector<std::unique_ptr<TestRead>> reads;
  std::vector<ReadClip> clips;
  std::vector<int> order;
  int maxRead = 0, maxHap = 0;

  explicit Corpus(unsigned seed) {
    std::mt19937 rng(seed);
    std::string ref;
    for (int i = 0; i < 260; ++i) ref += "ACGT"[rng() % 4];
    haps = {ref,
            ref.substr(0, 120) + "T" + ref.substr(121),
            ref.substr(0, 120) + "GA" + ref.substr(121),
            ref.substr(0, 90) + ref.substr(97),
            ref.substr(0, 200) + "CCCTTT" + ref.substr(200),
            ref.substr(0, 60) + "N" + ref.substr(61),
            ref.substr(30, 170),
            std::string(250, 'T'),
            ref.substr(0, 40) + "R" + ref.substr(41, 100) + "a" + ref.substr(142)};
    for (const std::string& h : haps) alleles.emplace_back(h.data(), static_cast<int32_t>(h.size()));
    alleles[0].tag = 1;
    for (int n = 1; n <= 130; ++n) {
      const std::string& h = haps[rng() % 5];
      const int start = static_cast<int>(rng() % (h.size() - n));
      std::string s = n > 100 ? std::string(n, 'T') : h.substr(start, n);
      for (int k = 0; k < n / 40; ++k) s[rng() % n] = "ACGTN"[rng() % 5];
      std::vector<uint8_t> q(n);
      for (auto& x : q) x = static_cast<uint8_t>(2 + rng() % 40);
      auto read = std::make_unique<TestRead>(s, q);
      if (n % 3 == 0) {
        for (int k = 0; k < n; ++k) read->ins += static_cast<char>(33 + 20 + rng() % 30);
        for (int k = 0; k < n; ++k) read->del += static_cast<char>(33 + 20 + rng() % 30);
      }
      reads.push_back(std::move(read));
    }
    // A read with the other bytes, where they match only themselves.
    reads.push_back(std::make_unique<TestRead>(haps.back().substr(30, 120), std::vector<uint8_t>(120, 30)));
    for (auto& r : reads) {
      ReadClip c{};
      c.read = r.get();
      const uint32_t len = static_cast<uint32_t>(r->length);
      c.readStart = len > 20 && len % 4 == 0 ? 3 : 0;
      c.readEnd = len > 20 && len % 5 == 0 ? len - 2 : len;
      c.refStart = r->pos + c.readStart;
      c.refEnd = r->pos + c.readEnd;
      clips.push_back(c);
      maxRead = std::max(maxRead, static_cast<int>(c.readEnd - c.readStart));
    }
    for (const Allele& a : alleles) maxHap = std::max(maxHap, a.length);
    order.resize(alleles.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int x, int y) {
      const Allele& p = alleles[x];
      const Allele& q = alleles[y];
      const int c = std::memcmp(p.bases, q.bases, static_cast<size_t>(std::min(p.length, q.length)));
      return c != 0 ? c < 0 : p.length < q.length;
    });
  }
};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The processors whose kernels the batch can take here: this one, and the same without
// AVX-512 (its leaf-7 bit cleared) when it has it.
std::vector<CpuFeatures> kernelRoutes() {
  std::vector<CpuFeatures> routes = {cpuFeatures()};
  CpuFeatures avx2Only = cpuFeatures();
  avx2Only.leaf7Ebx &= ~(1u << 16);
  if (avx2Only.leaf7Ebx != cpuFeatures().leaf7Ebx) routes.push_back(avx2Only);
  return routes;
}

}  // namespace

// Every read in every batch make-up (one lane to all of them, lengths mixed or alike) gets the bits
// the float haplotype-major AVX engine gives it read by read, its double twin's where single
// precision underflows, with every kernel this processor can run.
TEST(PairHmmBatch, LanesGiveTheEnginesValuesBitForBit) {
  if (!cpuFeatures().avx2()) GTEST_SKIP() << "no AVX2";
  HaploModel haplo(1);
  IndelModel indel(45, 10);
  const std::vector<const PairHMM::Model*> models = {&haplo, &indel};
  for (const PairHMM::Model* model : models) {
    Corpus c(model == &haplo ? 5 : 9);
    const size_t na = c.alleles.size(), nr = c.clips.size();
    const int bufferLength = model->bufferLength(c.maxRead);
    EngineHRAVX<float> engine;
    EngineHRAVX<double> twin;
    ASSERT_TRUE(PairHmmBatch::handles(&engine));
    engine.resize(c.maxRead, c.maxHap, bufferLength);
    std::vector<double> expected(nr * na);
    int recomputed = 0;
    for (size_t r = 0; r < nr; ++r) {
      const ReadClip& clip = c.clips[r];
      model->prepareRead(clip, &engine, false);
      const int n = static_cast<int>(clip.readEnd - clip.readStart);
      for (int a : c.order) {
        const Allele& h = c.alleles[a];
        double lk = engine.compute(n, clip.read->bases() + clip.readStart, h.length, h.bases, false);
        if (lk < -64.12) {
          twin.resize(c.maxRead, c.maxHap, bufferLength);
          model->prepareRead(clip, &twin, false);
          lk = twin.compute(n, clip.read->bases() + clip.readStart, h.length, h.bases, false);
          ++recomputed;
        }
        expected[r * na + a] = lk;
      }
    }
    EXPECT_GT(recomputed, 0);
    // Batches of 1 to 16 reads (8 without AVX-512): consecutive lengths, then lengths far apart, then lanes of one
    // length (each read seven times, then the one-base read, which takes no step of the sum).
    std::vector<uint32_t> rows(nr);
    std::iota(rows.begin(), rows.end(), 0u);
    std::vector<uint32_t> spread;
    for (uint32_t k = 0; k < 8; ++k) {
      for (uint32_t r = k; r < nr; r += 8) spread.push_back(r);
    }
    ASSERT_EQ(c.clips[0].readEnd - c.clips[0].readStart, 1u);
    std::vector<uint32_t> alike;
    for (uint32_t r = 0; r < nr; ++r) {
      alike.insert(alike.end(), 7, r);
      alike.push_back(0);
    }
    for (const CpuFeatures& route : kernelRoutes()) {
      for (const std::vector<uint32_t>* list : {&rows, &spread, &alike}) {
        PairHmmBatch batch(route);
        std::vector<double> out(nr * na, 0.0);
        size_t at = 0;
        for (int size = 1; at < list->size(); size = size % batch.lanes() + 1) {
          const int count = static_cast<int>(std::min<size_t>(size, list->size() - at));
          batch.run(*model, &twin, c.clips, c.alleles, c.order, list->data() + at, count, out.data(),
                    c.maxRead, c.maxHap, bufferLength);
          at += static_cast<size_t>(count);
        }
        for (size_t i = 0; i < out.size(); ++i) {
          ASSERT_TRUE(sameBits(out[i], expected[i]))
              << ((route.leaf7Ebx >> 16 & 1u) != 0 ? "AVX-512" : "AVX2") << " read " << i / na << " allele " << i % na
              << ": " << out[i] << " against " << expected[i];
        }
      }
    }
  }
}

// The likelihood driver takes the batches on its own for the automatic engine, with the same
// rows (finished by the model) as the engine read by read; a marked row stays untouched.
TEST(PairHmmBatch, LikelihoodsTakeTheBatchesWithTheSameRows) {
  if (!cpuFeatures().avx2()) GTEST_SKIP() << "no AVX2";
  Corpus c(11);
  const size_t na = c.alleles.size(), nr = c.clips.size();
  std::vector<double> batched(nr * na, 0.0), single(nr * na, 0.0);
  batched[7 * na] = single[7 * na] = NAN;
  PairHMM hmm(std::make_unique<HaploModel>(1));
  std::thread([&] {
    hmm.computeLikelihoods(c.clips, c.alleles, batched.data(), 0, static_cast<uint32_t>(nr), 0);
  }).join();
  // The same engine read by read, through the driver's debug path (debug = one cell past the
  // end prints nothing).
  std::thread([&] {
    hmm.computeLikelihoods(c.clips, c.alleles, single.data(), 0, static_cast<uint32_t>(nr),
                           static_cast<int32_t>(nr * na + 1));
  }).join();
  for (size_t i = 0; i < batched.size(); ++i) ASSERT_TRUE(sameBits(batched[i], single[i])) << i;
}
