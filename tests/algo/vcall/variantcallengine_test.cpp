/*
 * Tests how a calling engine turns genotype likelihoods and read evidence into VCF data lines.
 * Each test passes a callback to a helper that sets up a one-sample caller, begins an engine on a
 * chr1 shard, lets the callback emit variants, then merges, finalizes and commits before reading
 * the file back. Evidence comes as a pileup, as clips with a matrix of allele likelihoods, or not
 * at all, and the expected text shows which FORMAT fields result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/variantcallalgo.h"
#include "readdata/intervallist.h"
#include "readdata/read.h"
#include "readdata/readclip.h"
#include "testutil.h"

namespace {

// Its engine does nothing in process, so the records in the output are the ones a test emits
// itself.
class SiteCaller : public VariantCallAlgo {
 public:
  class Engine : public VariantCallAlgo::Engine {
   public:
    using VariantCallAlgo::Engine::Engine;
    void process(uint32_t, uint32_t) override {}
  };
  explicit SiteCaller(AlgoContext* c) : VariantCallAlgo(c, "SiteCaller") {}
  Algo::Engine* createEngine(AlgoContext* c) override { return new Engine(c, this); }
};

// A read of `length` aligned bases (one M) at pos.
struct TestRead {
  // The read points at this object's own bases and cigar, not at the argument, which may be a
  // temporary. A copied TestRead would therefore still point into the original, so keep these
  // objects in place while the read is in use.
  TestRead(uint32_t pos, const std::string& seq, uint16_t flag) : bases(seq) {
    // A BAM cigar element holds the length above the low four bits and the operation in them,
    // where 0 is M: 20 bases give 20 << 4 = 320.
    cigar = static_cast<uint32_t>(seq.size()) << 4;
    read.basesPtr = bases.c_str();
    read.length = static_cast<int32_t>(seq.size());
    read.pos = pos;
    read.end = pos + static_cast<uint32_t>(seq.size());
    read.flag = flag;
    read.cigar = &cigar;
    read.nCigar = 1;
  }
  std::string bases;
  uint32_t cigar;
  Read read;
};

// Runs one shard of chr1 in which `emit` calls the engine, and returns the data lines.
template <typename Emit>
std::string runShard(int emitMode, Emit emit) {
  testutil::TempDir dir;
  AlgoContext ctx;
  ctx.mode = kModeTraversal;
  SiteCaller caller(&ctx);
  caller.header.addSample("S1");
  // With no annotations requested, the INFO column of the expected lines is a plain dot.
  caller.annotationNames.clear();
  caller.emitMode = emitMode;
  caller.output = runoutputs::Output("Test", dir.file("out.vcf"));
  caller.init();
  AlgoContext worker = ctx;
  Interval region{"chr1", 0, 1000};
  // The shard keeps a pointer to region, which has to outlive the engine.
  worker.shard = Shard{"chr1", 0, 1000, 0, 0, &region};
  std::unique_ptr<SiteCaller::Engine> engine(static_cast<SiteCaller::Engine*>(caller.createEngine(&worker)));
  engine->begin();
  emit(*engine);
  caller.mergeResult(worker.shard, engine->end());
  caller.finalize();
  runoutputs::commit();  // as the driver does at the end of a successful run
  std::string text = testutil::readFile(dir.file("out.vcf"));
  // Header lines start with #, so the first line starting with chr1 is the first record; with no
  // record the result is empty.
  size_t at = text.find("\nchr1\t");
  return at == std::string::npos ? "" : text.substr(at + 1);
}

// Values are in genotype order, for a diploid 0/0, 0/1, 1/1.
GenotypeLikelihoods gl(int ploidy, std::vector<double> v) {
  GenotypeLikelihoods g;
  g.ploidy = ploidy;
  g.log10Likelihoods = std::move(v);
  return g;
}

TEST(VariantCallEngine, CountsAllelesOfPileupReadsAtTheSite) {
  // Reads over position 100 showing A (REF), C, C, N, and one starting after the site.
  TestRead r1(90, std::string(10, 'T') + "A" + std::string(9, 'T'), 0);
  // Base 5 of this read lies on position 100 and is the C; the G bases around it must not be
  // counted.
  TestRead r2(95, "GGGGGCGGGG", 0x10);
  TestRead r3(100, "CAAAA", 0);
  TestRead r4(98, "AANAA", 0);
  TestRead r5(101, "AAAA", 0);
  std::list<Read*> pileup = {&r1.read, &r2.read, &r4.read, &r3.read, &r5.read};
  std::string out = runShard(0, [&](VariantCallAlgo::Engine& e) {
    std::vector<GenotypeLikelihoods> gls = {gl(2, {-3, 0, -5})};
    std::vector<Allele> alts = {Allele("C")};
    e.emitVariant(100, Allele("A"), alts, &gls, &pileup, nullptr, nullptr, 29.9);
  });
  // Position 100 is zero-based and printed as 101. The N and the read starting at 101 are left
  // out, which gives AD 1,2 and DP 3. PL is -10 times the distance to the best likelihood, so -3,
  // 0, -5 become 30, 0, 50.
  EXPECT_EQ(out, "chr1\t101\t.\tA\tC\t29.90\tLowQual\t.\tGT:AD:DP:GQ:PL\t0/1:1,2:3:30:30,0,50\n");
}

TEST(VariantCallEngine, CountsClipsByTheirAlleleLikelihoodsAndStrand) {
  TestRead fwdRef(90, std::string(20, 'A'), 0);
  TestRead revRef(95, std::string(20, 'A'), 0x10);
  TestRead fwdAlt(92, std::string(20, 'C'), 0);
  TestRead unsure(93, std::string(20, 'C'), 0);
  TestRead skipped(94, std::string(20, 'C'), 0);
  std::vector<ReadClip> clips(5);
  const Read* reads[] = {&fwdRef.read, &revRef.read, &fwdAlt.read, &unsure.read, &skipped.read};
  for (int i = 0; i < 5; ++i) clips[i].read = reads[i];
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One row per clip, REF then ALT. The unsure read differs by only 0.1, and the NaN marks the
  // skipped one.
  const double rows[] = {0, -3, 0, -2, -3, 0, -0.1, 0, nan, 0};
  for (int mode : {0, 3}) {
    std::string out = runShard(mode, [&](VariantCallAlgo::Engine& e) {
      std::vector<GenotypeLikelihoods> gls = {gl(2, {-3, 0, -5})};
      std::vector<Allele> alts = {Allele("C")};
      e.emitVariant(100, Allele("A"), alts, &gls, nullptr, &clips, rows, 40);
    });
    // Counted: two REF reads and one ALT read; the unsure and the skipped read take no part.
    std::string sample = mode == 3 ? "0/1:2,1:3:30:30,0,50:1,1,1,0" : "0/1:2,1:3:30:30,0,50";
    // SB lists REF forward, REF reverse, ALT forward and ALT reverse, here 1,1,1,0.
    std::string keys = mode == 3 ? "GT:AD:DP:GQ:PL:SB" : "GT:AD:DP:GQ:PL";
    EXPECT_NE(out.find("\t40.00\t.\t.\t" + keys + "\t" + sample + "\n"), std::string::npos) << out;
  }
}

TEST(VariantCallEngine, SamplesWithoutInformationAndHaploidCalls) {
  std::string out = runShard(0, [&](VariantCallAlgo::Engine& e) {
    std::vector<GenotypeLikelihoods> gls = {gl(2, {0, 0, 0})};
    std::vector<Allele> alts = {Allele("C")};
    e.emitVariant(10, Allele("A"), alts, &gls, nullptr, nullptr, nullptr, 50);
    // Equal likelihoods carry no information: the engine empties the caller's vector, and the
    // sample is written as ./. with GT alone.
    EXPECT_TRUE(gls[0].log10Likelihoods.empty());
    gls = {gl(1, {0, -3})};
    e.emitVariant(20, Allele("A"), alts, &gls, nullptr, nullptr, nullptr, 50);
    // Two genotypes share the smallest PL: the first in genotype order is called. A QUAL equal
    // to the call threshold is no LowQual.
    gls = {gl(2, {-1, 0, 0})};
    e.emitVariant(30, Allele("A"), alts, &gls, nullptr, nullptr, nullptr, 30);
  });
  EXPECT_EQ(out,
            "chr1\t11\t.\tA\tC\t50.00\t.\t.\tGT\t./.\n"
            "chr1\t21\t.\tA\tC\t50.00\t.\t.\tGT:GQ:PL\t0:30:0,30\n"
            "chr1\t31\t.\tA\tC\t30.00\t.\t.\tGT:GQ:PL\t0/1:0:10,0,0\n");
}

}  // namespace
