// The engine's per-base evidence on hand-made reads: reference-confidence rows, depths and the
// cap by indel-informative reads, and the activity evidence of deletions and short fragments.
#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/haplotyperengine.h"
#include "readdata/fastareader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "testutil.h"

namespace {

// A reference without repeats, so that shifted reads fit worse than aligned ones.
std::string randomReference() {
  std::mt19937 rng(101);
  std::string ref(2000, 'A');
  for (char& c : ref) c = "ACGT"[rng() % 4];
  return ref;
}
const std::string kRef = randomReference();

// A read matching kRef with the given CIGAR text (inserted and clipped bases 'A').
struct TestRead {
  TestRead(const TestRead& o) : TestRead(o.read.pos, o.cigarText, o.quals[0]) {
    bases = o.bases;
    read.flag = o.read.flag;
  }
  TestRead(uint32_t pos, const std::string& text, uint8_t qual) : cigarText(text) {
    cigar = testutil::parseCigar(cigarText);
    uint32_t readLen = 0, refLen = 0;
    for (uint32_t w : cigar) {
      const uint32_t op = w & 0xf, n = w >> 4;
      if (op == 0 || op == 1 || op == 4) readLen += n;
      if (op == 0 || op == 2) refLen += n;
    }
    bases.clear();
    uint32_t refPos = pos;
    for (uint32_t w : cigar) {
      const uint32_t op = w & 0xf, n = w >> 4;
      if (op == 0) bases += kRef.substr(refPos, n);
      if (op == 1 || op == 4) bases += std::string(n, 'A');
      if (op == 0 || op == 2) refPos += n;
    }
    quals.assign(readLen, qual);
    read.name = "r";
    read.basesPtr = bases.c_str();
    read.qualsPtr = quals.data();
    read.length = static_cast<int32_t>(readLen);
    read.mapq = 60;
    read.pos = pos;
    read.end = pos + refLen;
    read.cigar = cigar.data();
    read.nCigar = static_cast<int32_t>(cigar.size());
  }
  ReadClip clip() const {
    ReadClip c{};
    c.read = &read;
    c.readStart = 0;
    c.readEnd = static_cast<uint32_t>(read.length);
    c.refStart = read.pos;
    c.refEnd = read.end;
    c.alignStart = read.pos;
    c.alignEnd = read.end;
    return c;
  }
  std::string cigarText;
  std::vector<uint32_t> cigar;
  std::string bases;
  std::vector<uint8_t> quals;
  Read read;
};

class RefConfidence : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.mode = kModeTraversal;
    reference = std::make_unique<FastaReader>(std::string(KORV_TEST_DATA) + "/ref.fa");
    cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{});
    ctx.reference = reference.get();
    ctx.readCache = cache.get();
    std::vector<std::string> args = {"Haplotyper", "--emit_mode", "gvcf", "--min_base_qual", "5", dir.file("o.g.vcf")};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    algo = std::make_unique<Haplotyper>(&ctx, static_cast<int>(argv.size()), argv.data());
    algo->header.addSample("S1");
    algo->init();
    engine.reset(static_cast<Haplotyper::Engine*>(algo->createEngine(&ctx)));
    engine->refWindow.assign(kRef.begin(), kRef.end());
    engine->refWindowStart = 0;
    engine->refWindowEnd = 2000;
  }
  // Likelihood row of position p after accumulating [from, to) from `reads`.
  std::vector<double> row(uint32_t p) const {
    const double* l = engine->buffers.row(0, p - from, 3);
    return {l[0], l[1], l[2]};
  }
  void accumulate(const std::vector<TestRead>& reads) {
    std::vector<ReadClip> clips;
    for (const TestRead& r : reads) clips.push_back(r.clip());
    engine->resetRefModelBuffers(to - from);
    engine->accumulateReferenceConfidence(from, to, from, 2000, clips);
  }

  testutil::TempDir dir;
  AlgoContext ctx;
  std::unique_ptr<FastaReader> reference;
  std::unique_ptr<ReadCache> cache;
  std::unique_ptr<Haplotyper> algo;
  std::unique_ptr<Haplotyper::Engine> engine;
  uint32_t from = 1000, to = 1200;
};

}  // namespace

TEST_F(RefConfidence, QualityBelowSevenAddsNothingAndInformativeReadsCapTheConfidence) {
  struct Case {
    uint8_t qual;
    int reads;
    uint32_t depth;
  } const cases[] = {{6, 1, 0}, {7, 1, 1}, {30, 45, 45}};
  for (const Case& c : cases) {
    std::vector<TestRead> reads;
    reads.reserve(c.reads);
    for (int i = 0; i < c.reads; ++i) reads.emplace_back(1050, "100M", c.qual);
    accumulate(reads);
    EXPECT_EQ(engine->buffers.depth[1100 - from], c.depth) << int(c.qual);
    EXPECT_EQ(engine->buffers.extents[1100 - from], c.reads) << "one informative read each";
  }
  // 45 informative reads of quality 30 count as 40: the indel row times 40 caps the row.
  const double* indel = algo->qualTable.indelRow();
  std::vector<double> l = row(1100);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(l[j], indel[j] * 40, 1e-9) << j;
  // Bases within ten of the read's end are not informative: reference evidence without an
  // informative read leaves all likelihoods 0.
  l = row(1145);
  EXPECT_EQ(engine->buffers.extents[1145 - from], 0);
  EXPECT_EQ(l, (std::vector<double>{0, 0, 0}));
}

TEST_F(RefConfidence, DeletedPositionsAreNonReferenceObservationsOfQualityThirty) {
  accumulate({TestRead(1050, "40M5D40M", 40)});
  const double* q30 = algo->qualTable.qualRow(30);
  for (uint32_t p = 1090; p < 1095; ++p) {
    EXPECT_EQ(engine->buffers.depth[p - from], 1u) << p;
    std::vector<double> l = row(p);
    // Mirrored row; then the cap lowers later likelihoods to at most the first.
    EXPECT_NEAR(l[0], q30[2], 1e-12) << p;
  }
}

TEST_F(RefConfidence, ActivityOfShortFragmentsStopsAtTheMatesEnd) {
  TestRead r(1000, "100M", 30);
  r.read.flag = 0x1 | 0x20;  // paired, mate reverse
  r.read.isize = 80;
  r.read.mpos = 1050;
  r.bases[90] = kRef[1090] == 'C' ? 'G' : 'C';  // beyond the fragment: no evidence
  r.bases[50] = kRef[1050] == 'C' ? 'G' : 'C';  // inside it
  engine->resetRefModelBuffers(200);
  std::list<Read*> reads{&r.read};
  engine->accumulateActivity(1000, 1200, kRef.data() + 1000, reads);
  EXPECT_EQ(engine->buffers.depth[80] & 0x7fffffffu, 1u);
  EXPECT_EQ(engine->buffers.depth[81], 0u) << "activity bases stop before 1081";
  EXPECT_NE(engine->buffers.depth[50] & RefModelBuffers::kEvidenceBit, 0u);
  EXPECT_EQ(engine->buffers.depth[90] & RefModelBuffers::kEvidenceBit, 0u);
}
