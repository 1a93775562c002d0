/*
 * Checks the genotyper from its likelihood tables up to its site decisions. The table tests build
 * their own tables; the others drive an Engine over a made-up reference of A, where reads go in
 * through accumulateRead, accumulatePair or collectIndels and come out as genotype sums, depths,
 * deletions or indel candidates. The context and the Genotyper with its tables last for the whole
 * suite, while the engine is new for each test. Within a test, prepareWindow clears what earlier
 * reads left, and callSnp runs between begin and end.
 */
#include "algo/vcall/genotyper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "readdata/bamhandle.h"
#include "readdata/fastareader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "testutil.h"

namespace {

TEST(GenotyperTables, StrideAndValuesOfSinglesAndMatePairs) {
  // Four bases give C(ploidy + 3, 3) genotypes: 4, 10 and 20 for ploidy 1 to 3. Ploidy 4 has 35
  // but a stride of 36, so the stride must not be used as the number of genotypes.
  for (auto [ploidy, stride] : std::vector<std::pair<int, int>>{{1, 4}, {2, 10}, {3, 20}, {4, 36}}) {
    EXPECT_EQ(GenotyperTables::strideOf(ploidy), stride);
  }
  GenotyperTables haploid;
  haploid.build(1);
  // Quality 30: the base itself with 0.999, each other base with 0.001 / 3.
  EXPECT_NEAR(haploid.single(30, 2)[2], std::log10(0.999), 1e-12);
  EXPECT_NEAR(haploid.single(30, 2)[0], std::log10(0.001 / 3), 1e-12);
  // Quality 0 says nothing, and stays finite.
  EXPECT_DOUBLE_EQ(haploid.single(0, 1)[0], haploid.single(0, 1)[1]);
  // A table built for ploidy 1 has no mate-pair rows, so pair lookups depend on this answer.
  EXPECT_FALSE(haploid.hasPairs());

  GenotyperTables diploid;
  diploid.build(2);
  for (int q : {20, 30, 41}) {
    for (int b1 = 0; b1 < 4; ++b1) {
      for (int b2 = 0; b2 < 4; ++b2) {
        for (int g = 0; g < 10; ++g) {
          // A mate of quality 0 adds nothing to the other's evidence; mates are interchangeable.
          EXPECT_NEAR(diploid.pair(q, 0, b1, b2)[g], diploid.single(q, b1)[g], 1e-12);
          EXPECT_DOUBLE_EQ(diploid.pair(q, 17, b1, b2)[g], diploid.pair(17, q, b2, b1)[g]);
        }
      }
    }
  }
  // Two agreeing mates support the homozygote more than one read, less than two independent ones.
  const int gg = 2 * 3 / 2 + 2, aa = 0;
  // Genotype b1/b2 with b1 <= b2 sits at b2 * (b2 + 1) / 2 + b1, which puts G/G at 5 and A/A at 0.
  // Comparing differences within one row cancels whatever is common to its genotypes.
  const double one = diploid.single(30, 2)[gg] - diploid.single(30, 2)[aa];
  const double pair = diploid.pair(30, 30, 2, 2)[gg] - diploid.pair(30, 30, 2, 2)[aa];
  EXPECT_GT(pair, one);
  EXPECT_LT(pair, 2 * one);
}

TEST(GenotyperTables, MatePairRowsMadeOnFirstUseAgreeWithTheirMirrorsFromAnyThread) {
  // Rows are made as first asked for, by whichever thread asks, some by threads racing for the
  // same row: every value is the one a single thread makes, and a row agrees to the bit with its
  // mirror (the mates swapped), which may have been made by another thread.
  const std::vector<int> quals = {0, 1, 2, 17, 30, 41, 60, 93, 200, 255};
  GenotyperTables alone;
  alone.build(2);
  // expected[k] is flat: ten genotype values for each base pair b, sixteen base pairs for each q2,
  // so an entry starts at (q2 * 16 + b) * 10. b holds the first mate's base as b / 4 and the
  // second's as b % 4.
  std::vector<std::vector<double>> expected(quals.size());
  for (size_t k = 0; k < quals.size(); ++k) {
    for (int q2 = 0; q2 < 256; ++q2) {
      for (int b = 0; b < 16; ++b) {
        const double* v = alone.pair(quals[k], q2, b / 4, b % 4);
        expected[k].insert(expected[k].end(), v, v + 10);
      }
    }
  }
  for (int q1 : quals) {
    for (int q2 : quals) {
      for (int b = 0; b < 16; ++b) {
        for (int g = 0; g < 10; ++g) {
          ASSERT_EQ(alone.pair(q1, q2, b / 4, b % 4)[g], alone.pair(q2, q1, b % 4, b / 4)[g]) << q1 << " " << q2;
        }
      }
    }
  }
  GenotyperTables shared;
  shared.build(2);
  std::vector<std::thread> threads;
  // An ASSERT inside a worker would end that worker's lambda and not the test, so mismatches are
  // counted here and checked once after the joins.
  std::atomic<int> wrong{0};
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < quals.size(); ++i) {
        // Each thread starts at a different quality and wraps around, so the threads ask for rows
        // in different orders yet all visit every quality.
        const size_t k = (i + t) % quals.size();
        for (int q2 = 0; q2 < 256; ++q2) {
          for (int b = 0; b < 16; ++b) {
            const double* v = shared.pair(quals[k], q2, b / 4, b % 4);
            if (!std::equal(v, v + 10, &expected[k][(static_cast<size_t>(q2) * 16 + b) * 10])) ++wrong;
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Built again, the table makes its rows anew rather than taking the old ones as made.
  shared.build(2);
  // quals[4] is 30 and bases 2 and 1 make b = 9, so the slice starts at (480 + 9) * 10 = 4890.
  // expected holds copies, so it stays usable after the rebuild.
  const double* again = shared.pair(quals[4], 30, 2, 1);
  EXPECT_TRUE(std::equal(again, again + 10, &expected[4][(30 * 16 + 2 * 4 + 1) * 10]));
}

// An aligned read with one CIGAR, paired with a mate of the given start and template length.
struct TestRead : Read {
  // The Read fields point into these three members, so they must not be resized after
  // construction, and a plain copy of the object would still point into the original. The tests
  // keep reads as locals or behind unique_ptr.
  std::string seq;
  std::vector<uint8_t> q;
  std::vector<uint32_t> words;
  TestRead(uint32_t start, const std::string& bases, const std::string& cigarText, uint8_t mq, int qual,
           uint16_t flags = 0, int32_t matePos = -1, int32_t templateLength = 0)
      : seq(bases), q(bases.size(), static_cast<uint8_t>(qual)) {
    name = "r";
    basesPtr = seq.data();
    qualsPtr = q.data();
    length = static_cast<int32_t>(seq.size());
    mapq = mq;
    flag = flags;
    pos = start;
    words = testutil::parseCigar(cigarText);
    cigar = words.data();
    nCigar = static_cast<int32_t>(words.size());
    uint32_t span = 0;
    for (uint32_t w : words) {
      // The low four bits of a CIGAR word are the operation, the rest its length. Only M, D, N, =
      // and X (0, 2, 3, 7, 8) advance along the reference; an insertion does not. 10M5D10M from
      // 140 gives a span of 25 and an exclusive end of 165.
      const uint32_t op = w & 0xf;
      if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) span += w >> 4;
    }
    end = start + span;
    mtid = 0;
    tid = 0;
    mpos = matePos;
    isize = templateLength;
  }
};

// One Genotyper (diploid tables) over the committed sample, shared by the engine tests.
class GenotyperEngine : public ::testing::Test {
 protected:
  // Runs once for the suite and builds in order of dependence: the cache needs the handle, the
  // context the FASTA and the cache, and the Genotyper the context. They are linked by raw
  // pointers, so TearDownTestSuite deletes in the opposite order.
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    fasta = new FastaReader(std::string(KORV_TEST_DATA) + "/ref.fa");
    // release() leaves the suite as owner: the cache gets a plain pointer, and the handle is
    // deleted separately after it.
    handle = BAMHandle::create((std::string(KORV_TEST_DATA) + "/sample.bam").c_str(), nullptr, true).release();
    cache = new ReadCache(std::vector<BAMHandle*>{handle});
    ctx = new AlgoContext;
    ctx->mode = kModeTraversal;
    ctx->reference = fasta;
    ctx->readCache = cache;
    std::string out = dir->file("out.vcf.gz");
    std::vector<std::string> words = {"Genotyper", out};
    std::vector<char*> argv;
    // The pointers refer to the strings in words, which must stay unchanged while argv is read.
    // The closing null is not part of the count of 2.
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    algo = new Genotyper(ctx, 2, argv.data());
    algo->init();
  }
  static void TearDownTestSuite() {
    delete algo;
    delete ctx;
    delete cache;
    delete handle;
    delete fasta;
    delete dir;
  }
  // Also called directly by the indel test, where it replaces the engine to give each case a fresh
  // one.
  void SetUp() override {
    engine = std::make_unique<Genotyper::Engine>(ctx, algo);
    // Reference A over [0, 400) but N at 150.
    engine->refBuf.assign(400, 'A');
    engine->refBuf[150] = 'N';
    engine->refStart = 0;
    engine->refEnd = 400;
    // The window lies inside the 400 reference bases with 100 to spare on either side.
    engine->prepareWindow(100, 300);
  }
  // Copies the ten diploid values, so a result does not change when the engine's sums do.
  std::vector<double> sumsAt(uint32_t p) {
    const double* s = engine->sums(0, p);
    return std::vector<double>(s, s + 10);
  }
  static std::vector<double> vec(const double* v) { return std::vector<double>(v, v + 10); }

  static testutil::TempDir* dir;
  static FastaReader* fasta;
  static BAMHandle* handle;
  static ReadCache* cache;
  static AlgoContext* ctx;
  static Genotyper* algo;
  // Holds pointers to the suite's context and Genotyper, both of which outlive it.
  std::unique_ptr<Genotyper::Engine> engine;
};
testutil::TempDir* GenotyperEngine::dir = nullptr;
FastaReader* GenotyperEngine::fasta = nullptr;
BAMHandle* GenotyperEngine::handle = nullptr;
ReadCache* GenotyperEngine::cache = nullptr;
AlgoContext* GenotyperEngine::ctx = nullptr;
Genotyper* GenotyperEngine::algo = nullptr;

// Entries act from left to right: "none" empties the set, a bare name adds, a leading "!" removes,
// and an empty entry changes nothing. "none,,QD,!QD,FS" therefore keeps FS but not QD, while "!FS"
// alone takes FS out of the default set.
TEST_F(GenotyperEngine, AnnotationListsApplyInOrder) {
  struct Case {
    std::string list;
    std::set<std::string> keeps, drops;
  };
  const std::vector<Case> cases = {
      {"none,QD", {"QD"}, {"FS", "MQ", "DP"}},
      {"!FS", {"QD", "MQ"}, {"FS"}},
      {"none,,QD,!QD,FS", {"FS"}, {"QD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<std::string> words = {"Genotyper", "--annotation", c.list, dir->file("a.vcf.gz")};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    // The constructor alone settles annotationNames, so init is not needed here.
    Genotyper g(ctx, static_cast<int>(argv.size()), argv.data());
    for (const std::string& id : c.keeps) EXPECT_EQ(g.annotationNames.count(id), 1u) << id;
    for (const std::string& id : c.drops) EXPECT_EQ(g.annotationNames.count(id), 0u) << id;
  }
}

// Base quality 30 under mapping quality 20 counts as 20. With a minimum of 25 the same read gives
// no evidence although its raw 30 would pass, so the cap comes before the filter. Depth stays 1
// because it is counted regardless of that filter.
TEST_F(GenotyperEngine, BaseQualityIsCappedByMappingQualityAndFilteredAfterDepth) {
  const GenotyperTables& t = algo->tables;
  TestRead read(120, std::string(10, 'G'), "10M", 20, 30);
  engine->accumulateRead(&read, 0);
  EXPECT_EQ(sumsAt(125), vec(t.single(20, 2)));
  EXPECT_EQ(engine->depthAt(125), 1);
  // Clears the first pass; otherwise its evidence and depth would add to those of the second.
  engine->prepareWindow(100, 300);
  engine->minBaseQual = 25;
  engine->accumulateRead(&read, 0);
  EXPECT_EQ(sumsAt(125), std::vector<double>(10, 0.0));
  EXPECT_EQ(engine->depthAt(125), 1);
}

TEST_F(GenotyperEngine, OverlappingMatesCountAsOneFragmentButTwiceInDepth) {
  const GenotyperTables& t = algo->tables;
  // Forward read at 120 and its reverse mate at 125, both G over A at quality 30.
  TestRead a(120, std::string(20, 'G'), "20M", 60, 30, 0x1 | 0x20, 125, 300);
  std::string mateBases(20, 'G');
  mateBases[5] = 'N';  // position 130
  TestRead b(125, mateBases, "20M", 60, 30, 0x1 | 0x10, 120, -300);
  // The reads cover 120 to 139 and 125 to 144. At 128 both have a G and use one pair row. At 130
  // the mate's N leaves the first read's evidence alone but still counts for depth. At 122 only
  // the first read is present.
  engine->accumulatePair(&a, &b, 0);
  EXPECT_EQ(sumsAt(128), vec(t.pair(30, 30, 2, 2)));
  EXPECT_EQ(engine->depthAt(128), 2);
  EXPECT_EQ(sumsAt(130), vec(t.single(30, 2)));
  EXPECT_EQ(engine->depthAt(130), 2);
  EXPECT_EQ(sumsAt(122), vec(t.single(30, 2)));
  EXPECT_EQ(engine->depthAt(122), 1);
}

TEST_F(GenotyperEngine, AdapterLimitAndReferenceNAndDeletions) {
  // Template length 80 on a forward read: nothing from read start + 81 on.
  TestRead shortFragment(110, std::string(100, 'A'), "100M", 60, 30, 0x1 | 0x20, 140, 80);
  engine->accumulateRead(&shortFragment, 0);
  // The read aligns up to 209, but 110 + 81 = 191 is the first position cut off, so 190 is the
  // last one counted.
  EXPECT_EQ(engine->depthAt(190), 1);
  EXPECT_EQ(engine->depthAt(191), 0);
  engine->prepareWindow(100, 300);
  // Template length 150 puts the limit at 110 + 151 = 261, beyond the read's last base at 209, so
  // nothing is cut.
  TestRead longFragment(110, std::string(100, 'A'), "100M", 60, 30, 0x1 | 0x20, 170, 150);
  engine->accumulateRead(&longFragment, 0);
  EXPECT_EQ(engine->depthAt(209), 1);
  // A reference N is neither depth nor evidence.
  EXPECT_EQ(engine->depthAt(150), 0);
  EXPECT_EQ(sumsAt(150), std::vector<double>(10, 0.0));
  engine->prepareWindow(100, 300);
  // The matches cover 140 to 149 and 155 to 164, the deletion 150 to 154. Deleted positions are
  // counted apart from depth, and the one at 150 is not counted at all, as the reference is N
  // there.
  TestRead deleting(140, std::string(20, 'A'), "10M5D10M", 60, 30);
  engine->accumulateRead(&deleting, 0);
  EXPECT_EQ(engine->deletionsAt(152), 1);
  EXPECT_EQ(engine->depthAt(152), 0);
  EXPECT_EQ(engine->deletionsAt(150), 0);
  EXPECT_EQ(engine->depthAt(155), 1);
}

// At -10 against -10 the reference genotype wins the tie and nothing is written; A/C at 0 beats it
// and is. With R as the reference base nothing is written, even though A/C leads by 10.
TEST_F(GenotyperEngine, SnpSiteProposesAltOnlyOnAStrictlyBetterGenotype) {
  ctx->shard.contig = "chr1";
  engine->begin();
  std::list<Read*> none;
  struct Case {
    const char* what;
    char ref;
    double het;  // A/C; hom A is -10, everything else -20
    bool written;
  };
  const std::vector<Case> cases = {
      {"tie keeps the homozygous reference", 'A', -10, false},
      {"better heterozygote", 'A', 0, true},
      {"IUPAC reference base", 'R', 0, false},
  };
  // Each case has a position of its own, so it sees neither the sums nor the changed reference
  // base of another.
  uint32_t p = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine->refBuf[p] = c.ref;
    // sums gives writable storage, so the likelihoods are set directly and no reads are needed.
    double* s = engine->sums(0, p);
    std::fill(s, s + 10, -20.0);
    s[0] = -10;    // A/A
    s[1] = c.het;  // A/C
    EXPECT_EQ(engine->callSnp(p, &none, nullptr), c.written);
    ++p;
  }
  // end() passes ownership of its result to the caller, which has no use for it here.
  delete engine->end();
}

// Candidates are keyed by the last matched base before the indel and carry no anchor base in their
// alleles. A two-base deletion is "AA" to empty, an insertion is empty to "GTG".
TEST_F(GenotyperEngine, IndelCandidatesNeedFiveSupportingReadsAndCleanBases) {
  struct Case {
    const char* what;
    std::string cigar, inserted;
    int supporting;
    size_t candidates;
  };
  const std::vector<Case> cases = {
      {"five deletions", "50M2D50M", "", 5, 1},
      {"four deletions", "50M2D50M", "", 4, 0},
      {"insertion with N", "50M3I50M", "GNG", 6, 0},
      {"insertion after deletion", "50M2D3I50M", "GTG", 6, 1},  // the deletion alone
      {"clean insertion", "50M3I50M", "GTG", 6, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new engine for each case, so that candidates found for one are not counted for the next.
    SetUp();
    std::vector<std::unique_ptr<TestRead>> owned;
    std::list<Read*> reads;
    // These plain reads start at 110 to 123 and span 100 bases, so all fourteen cross the indel
    // position and count as reads without it. Five supporting reads are then 5 of 19.
    for (int i = 0; i < 14; ++i) owned.push_back(std::make_unique<TestRead>(110 + i, std::string(100, 'A'), "100M", 60, 30));
    for (int i = 0; i < c.supporting; ++i) {
      owned.push_back(std::make_unique<TestRead>(120, std::string(50, 'A') + c.inserted + std::string(50, 'A'), c.cigar,
                                                 60, 30));
    }
    for (auto& r : owned) reads.push_back(r.get());
    engine->collectIndels(reads);
    size_t n = 0;
    for (const auto& kv : engine->indelCandidates) {
      // The supporting reads start at 120 with 50 matched bases, so the last base before the indel
      // is 120 + 50 - 1 = 169.
      EXPECT_EQ(kv.first, 169u);
      n += kv.second.size();
    }
    EXPECT_EQ(n, c.candidates);
    if (n == 1) {
      const auto& pair = engine->indelCandidates.begin()->second[0];
      // A CIGAR with both operations is expected to give the deletion: in 50M2D3I50M the insertion
      // directly behind it yields no candidate.
      const bool deletion = c.cigar.find('D') != std::string::npos;
      EXPECT_EQ(std::string(pair.first.bases, pair.first.length), deletion ? "AA" : "");
      EXPECT_EQ(std::string(pair.second.bases, pair.second.length), deletion ? "" : c.inserted);
    }
    // The counters serve the SNP pass afterwards.
    EXPECT_EQ(engine->depthAt(169), 0);
  }
}

}  // namespace
