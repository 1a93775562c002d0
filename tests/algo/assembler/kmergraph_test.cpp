#include "algo/assembler/kmergraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "assemblytestutil.h"
#include "readdata/bamrecord.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"

namespace {

using GRAPH::SeqKmerGraph;

const char kRefSample[] = "XXX_UNNAMED_XXX";
const char kSampleA[] = "A";
const char kSampleB[] = "B";

std::string dot(const SeqKmerGraph& g) {
  std::ostringstream os;
  GRAPH::writeDot(g, os, 0, true);
  return os.str();
}

// A builder over a factory of its own.
struct Build {
  KMerFactory factory;
  KmerGraphBuilder builder;
  int32_t counter = 0;
  std::unique_ptr<SeqKmerGraph> graph;

  Build(int k, uint32_t capacity = 1, bool startOnlyAtExisting = false, bool allowRepeats = false)
      : builder(k, capacity, &factory, allowRepeats, startOnlyAtExisting) {
    builder.input.minKmerSize = k;
  }
  void ref(const std::string& s) {
    builder.input.addSequence("ref", kRefSample, s.c_str(), 0, static_cast<int>(s.size()), 1, true);
  }
  void seq(const std::string& s, const char* sample = kSampleA, int start = 0, int stop = -1) {
    builder.input.addSequence("read", sample, s.c_str(), start, stop < 0 ? static_cast<int>(s.size()) : stop,
                              1, false);
  }
  SeqKmerGraph* run(int debug = 0) {
    graph.reset(SeqKmerGraph::build(builder, &counter, debug));
    return graph.get();
  }
  // The edge between the vertices of two kmer texts.
  GRAPH::MultiSampleEdge* edge(const std::string& from, const std::string& to) {
    for (auto [it, end] = graph->edgeRange(); it != end; ++it) {
      const Kmer* a = graph->data(graph->source(*it)).kmer;
      const Kmer* b = graph->data(graph->target(*it)).kmer;
      if (std::string(a->bases, a->length) == from && std::string(b->bases, b->length) == to)
        return &graph->edgeData(*it);
    }
    return nullptr;
  }
};

// The strings a test builds from must outlive the graph.
struct Texts {
  std::vector<std::unique_ptr<std::string>> all;
  const std::string& operator()(std::string s) {
    all.push_back(std::make_unique<std::string>(std::move(s)));
    return *all.back();
  }
};

TEST(KmerGraph, ReferenceGivesAChainFromSourceToSink) {
  Texts t;
  Build b(4);
  b.ref(t("ACGTTGCAAC"));
  SeqKmerGraph* g = b.run();
  ASSERT_TRUE(g);
  EXPECT_EQ(7u, g->numVertices());
  EXPECT_EQ(0u, g->inDegree(g->refSource));
  EXPECT_EQ("MV_0_ACGT", g->data(g->refSource).text());
  EXPECT_EQ("MV_6_CAAC", g->data(g->refSink).text());
  EXPECT_EQ(0u, g->outDegree(g->refSink));
  EXPECT_TRUE(b.builder.built);
  for (auto [it, end] = g->vertexRange(); it != end; ++it) {
    EXPECT_EQ('+', g->data(*it).info);
    EXPECT_TRUE(g->data(*it).isRef);
  }
  // Dot text: the source shows its whole kmer, the others their last base.
  std::string d = dot(*g);
  EXPECT_NE(std::string::npos, d.find("\tMV_0_ACGT -> MV_1_CGTT [label=\"1/1\"];\n\tMV_0_ACGT -> MV_1_CGTT [color=red];\n"));
  EXPECT_NE(std::string::npos, d.find("\tMV_0_ACGT [label=\"ACGT+\",shape=box]\n\tMV_1_CGTT [label=\"T+\",shape=box]\n"));
}

TEST(KmerGraph, ReferenceSourceNeverGainsAnIncomingEdge) {
  Texts t;
  Build b(4);
  b.ref(t("ACGTTGCAACGG"));
  // The read reaches the reference's first kmer ACGT in its middle.
  b.seq(t("GGTCACGTTGCA"));
  SeqKmerGraph* g = b.run();
  ASSERT_TRUE(g);
  EXPECT_EQ(0u, g->inDegree(g->refSource));
  int acgt = 0;
  for (auto [it, end] = g->vertexRange(); it != end; ++it)
    acgt += std::string(g->data(*it).kmer->bases, 4) == "ACGT";
  EXPECT_EQ(2, acgt);
}

TEST(KmerGraph, WhereReadsStartAndWhatTheyAdd) {
  Texts t;
  const std::string& ref = t("ACGTTGCAACGGATC");
  struct Case {
    const char* name;
    std::string read;
    int start, stop;
    bool onlyExisting;
    size_t extraVertices, extraEdges;
  } cases[] = {
      // A run of exactly k bases has one kmer, which is never a start.
      {"run of k bases", "TTTT", 0, 4, false, 0, 0},
      {"new read sequence", "GGGGCCCCA", 0, 9, false, 6, 5},
      // Every kmer of AAAAAAA repeats within the read.
      {"all kmers repeated", "AAAAAAAA", 0, 8, false, 0, 0},
      {"no registered vertex", "GGGGCCCCA", 0, 9, true, 0, 0},
      // Starts at the reference's TTGC vertex and leaves it after GCAA with a T.
      {"joins the reference", "TTGCAAT", 0, 7, true, 1, 1},
      // The left context (before start) is numbered but never threaded.
      {"left context", "GGGGTTGCAAT", 4, 11, false, 1, 1},
  };
  for (const Case& c : cases) {
    Build b(4, 1, c.onlyExisting);
    b.ref(ref);
    b.seq(t(c.read), kSampleA, c.start, c.stop);
    SeqKmerGraph* g = b.run();
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ(12 + c.extraVertices, g->numVertices()) << c.name;
    EXPECT_EQ(11 + c.extraEdges, g->numEdges()) << c.name;
  }
  // A read kmer that repeats elsewhere in the read is non-unique: not marked '+'.
  Build b(4);
  b.ref(ref);
  b.seq(t("CCCTACCCTG"));
  SeqKmerGraph* g = b.run();
  ASSERT_TRUE(g);
  for (auto [it, end] = g->vertexRange(); it != end; ++it) {
    const Kmer* k = g->data(*it).kmer;
    if (std::string(k->bases, 4) == "CCCT") {
      EXPECT_EQ(0, g->data(*it).info);
    }
  }
}

TEST(KmerGraph, PerSampleCountsKeepTheLargestOfEachSample) {
  Texts t;
  Build b(4, 1);
  b.ref(t("ACGTTGCAACGG"));
  const std::string& read = t("GGGCATTC");
  b.seq(read, kSampleA);
  b.seq(read, kSampleA);
  b.seq(read, kSampleB);
  ASSERT_TRUE(b.run());
  GRAPH::MultiSampleEdge* e = b.edge("GGCA", "GCAT");
  ASSERT_TRUE(e);
  EXPECT_EQ(3, e->multiplicity);
  EXPECT_EQ((std::vector<uint64_t>{2}),
            std::vector<uint64_t>(e->singleSampleMultiplicities.begin(), e->singleSampleMultiplicities.end()));
  EXPECT_EQ(2u, e->pruningMultiplicity());
  EXPECT_EQ(0u, e->currentSingleSampleMultiplicity);
  // With room for two samples both stay.
  Build b2(4, 2);
  b2.ref(t("ACGTTGCAACGG"));
  b2.seq(read, kSampleA);
  b2.seq(read, kSampleB);
  ASSERT_TRUE(b2.run());
  e = b2.edge("GGCA", "GCAT");
  EXPECT_EQ(2, e->multiplicity);
  EXPECT_EQ(2u, e->singleSampleMultiplicities.size());
  EXPECT_EQ(1u, e->pruningMultiplicity());
}

// With one retained count per edge only the edges a sample crossed are updated when it ends;
// with room for every sample all edges are. The largest retained count must agree, on random
// reads with errors from three samples.
TEST(KmerGraph, OneRetainedCountIsTheLargestOfAllSamples) {
  std::mt19937 rng(17);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    Texts t;
    std::string ref;
    for (int i = 0; i < 120; ++i) ref += "ACGT"[rng() % 4];
    const char* samples[] = {kSampleA, kSampleB, kRefSample};
    std::vector<std::pair<const std::string*, const char*>> reads;
    for (int r = 0; r < 60; ++r) {
      std::string s = ref.substr(rng() % 70, 50);
      for (char& c : s)
        if (rng() % 40 == 0) c = "ACGT"[rng() % 4];
      reads.emplace_back(&t(s), samples[rng() % 3]);
    }
    auto build = [&](Build& b) {
      b.ref(ref);
      for (auto& [s, sample] : reads) b.seq(*s, sample);
      return b.run();
    };
    Build one(11, 1), all(11, 8);
    SeqKmerGraph* g1 = build(one);
    SeqKmerGraph* g8 = build(all);
    ASSERT_TRUE(g1 && g8);
    ASSERT_EQ(g8->numEdges(), g1->numEdges());
    auto e1 = g1->edgeRange().first;
    for (auto [e8, end] = g8->edgeRange(); e8 != end; ++e8, ++e1) {
      const GRAPH::MultiSampleEdge &a = g1->edgeData(*e1), &b = g8->edgeData(*e8);
      EXPECT_EQ(b.multiplicity, a.multiplicity);
      EXPECT_EQ(1u, a.singleSampleMultiplicities.size());
      EXPECT_EQ(*std::max_element(b.singleSampleMultiplicities.begin(), b.singleSampleMultiplicities.end()),
                a.pruningMultiplicity());
      EXPECT_EQ(0u, a.currentSingleSampleMultiplicity);
    }
  }
}

TEST(KmerGraph, UpstreamCountsFollowTheUniqueChain) {
  Texts t;
  Build b(4);
  b.ref(t("GACGTTGCAACGG"));
  // The read starts at the reference's TTGC; the k - 1 edges above it spell its first bases, so
  // they count the read too, and no edge further up does.
  b.seq(t("TTGCAACGG"), kSampleA);
  ASSERT_TRUE(b.run());
  EXPECT_EQ(2, b.edge("ACGT", "CGTT")->multiplicity);
  EXPECT_EQ(2, b.edge("CGTT", "GTTG")->multiplicity);
  EXPECT_EQ(2, b.edge("GTTG", "TTGC")->multiplicity);
  EXPECT_EQ(1, b.edge("GACG", "ACGT")->multiplicity);
  EXPECT_EQ(2, b.edge("AACG", "ACGG")->multiplicity);
}

TEST(KmerGraph, BaseCaseAndIupacGetTheirOwnKmers) {
  Texts t;
  Build b(4);
  b.ref(t("ACGTTGCAACGG"));
  // The reference fills CGTT's successor slot of code 2 with GTTG; a read with 'g' after CGTT
  // shares that code, and 'R' shares code 4 with every other byte, yet neither may land on a
  // vertex of another text.
  b.seq(t("ACGTTgCAACGG"));
  b.seq(t("ACGTTRCAACGG"));
  SeqKmerGraph* g = b.run();
  ASSERT_TRUE(g);
  bool lower = false, iupac = false;
  for (auto [it, end] = g->vertexRange(); it != end; ++it) {
    std::string k(g->data(*it).kmer->bases, 4);
    lower = lower || k == "GTTg";
    iupac = iupac || k == "GTTR";
  }
  EXPECT_TRUE(lower);
  EXPECT_TRUE(iupac);
  EXPECT_EQ(3, b.edge("ACGT", "CGTT")->multiplicity);  // the reference and both reads
}

TEST(KmerGraph, RefusalsAndErrors) {
  Texts t;
  const std::string& repeated = t("ACGTAAACGTCC");
  {
    Build b(4);
    b.ref(repeated);
    EXPECT_EQ(nullptr, b.run());
    Build allowed(4, 1, false, true);
    allowed.ref(repeated);
    SeqKmerGraph* g = allowed.run();
    ASSERT_TRUE(g);
    EXPECT_EQ(9u, g->numVertices());  // the repeated ACGT gets two vertices
  }
  struct Case {
    const char* name;
    int k;
    uint32_t capacity;
    bool twoRefs;
    const char* message;
  } cases[] = {
      {"kmer size", 0, 1, false, "kmerSize must >= 1"},
      {"capacity", 4, 0, false, "singleSampleCapacity <= 0"},
      {"two references", 4, 1, true, "Found two refSources! prev: 0, new: 0 MV_0_ACGT"},
  };
  for (const Case& c : cases) {
    Build b(c.k, c.capacity);
    b.ref(t("ACGTTGCAACGG"));
    if (c.twoRefs) b.ref(t("ACGTTGCAACGG"));
    try {
      b.run();
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(c.message, e.what()) << c.name;
    }
  }
  // A second reference that runs into a read's registered vertex.
  Build b(4);
  b.ref(t("ACGTTGCAACGG"));
  b.seq(t("GGGCATTCA"));
  b.builder.input.addSequence("ref", kSampleB, t("ACGTTGGGCATT").c_str(), 0, 12, 1, true);
  try {
    b.run();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(0, std::string(e.what()).rfind("unique vertex merged into the reference graph MV_", 0)) << e.what();
  }
}

TEST(KmerGraphInput, ReadRunsSkipNoCallsAndLowQualities) {
  struct Case {
    std::string bases;
    std::vector<uint8_t> quals;
    int start, stop, minK;
    std::vector<std::pair<int, int>> runs;  // relative to start
  } cases[] = {
      {"ACGTNACGTA", std::vector<uint8_t>(10, 30), 0, 10, 3, {{0, 4}, {5, 10}}},
      {"ACGTNACGTA", std::vector<uint8_t>(10, 30), 0, 10, 5, {{5, 10}}},
      {"ACGTACGTAC", {30, 30, 5, 30, 30, 30, 30, 30, 30, 30}, 0, 10, 3, {{3, 10}}},
      {"ACGTACGTAC", {30, 30, 30, 5, 30, 30, 30, 30, 30, 30}, 2, 9, 1, {{0, 1}, {2, 7}}},
      {"NNNNN", std::vector<uint8_t>(5, 30), 0, 5, 1, {}},
      {"ACGTA", std::vector<uint8_t>(5, 200), 0, 5, 1, {}},  // 200 is -56 as a signed byte
      {"ACGTA", std::vector<uint8_t>(5, 30), 3, 3, 1, {}},
  };
  for (const Case& c : cases) {
    Read r;
    r.basesPtr = c.bases.c_str();
    r.length = static_cast<int32_t>(c.bases.size());
    r.name = "r1";
    KmerGraphInput in;
    in.minKmerSize = c.minK;
    in.minBaseQuality = 10;
    in.addReadRuns(r, c.start, c.stop, c.quals.data());
    ASSERT_EQ(c.runs.size(), in.sequences.size()) << c.bases;
    for (size_t i = 0; i < c.runs.size(); ++i) {
      const KmerSequence& s = in.sequences[i];
      EXPECT_EQ(c.runs[i].first, s.start) << c.bases;
      EXPECT_EQ(c.runs[i].second, s.stop) << c.bases;
      EXPECT_EQ(c.bases.c_str() + c.start, s.bases);
      EXPECT_EQ(kmerGraphNoSample, s.sample);
      EXPECT_STREQ("r1", s.name);
      EXPECT_EQ(1, s.count);
      EXPECT_FALSE(s.isReference);
    }
  }
}

// Reads are grouped by their read group's sample; reads without either form one sample.
TEST(KmerGraphInput, ReadRunsTakeTheSampleOfTheReadGroup) {
  ReadGroupInfo withSample, withoutSample;
  static const char kSample[] = "NA12878";
  withSample.sample = kSample;
  struct Case {
    ReadGroupInfo* group;
    const char* sample;
  } cases[] = {{&withSample, kSample}, {&withoutSample, kmerGraphNoSample}, {nullptr, kmerGraphNoSample}};
  for (const Case& c : cases) {
    const std::string seq = "ACGTACGTAC";
    const std::vector<uint8_t> quals(seq.size(), 30);
    const uint32_t cigar = 10u << 4;
    auto* rec = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
    bam_record_build(rec, "r7", 2, 0, 0, 100, 110, 60, 1, &cigar, -1, -1, 0, 10, seq.c_str(), quals.data(), 0,
                     nullptr);
    BAMRead read(rec, c.group, false);
    bam_record_free(rec);
    KmerGraphInput in;
    in.minKmerSize = 4;
    in.addReadRuns(read, 0, read.length, read.quals());
    ASSERT_EQ(1u, in.sequences.size());
    EXPECT_EQ(c.sample, in.sequences[0].sample);
    EXPECT_STREQ("r7", in.sequences[0].name);
    EXPECT_EQ(0, std::memcmp(in.sequences[0].bases, "ACGTACGTAC", 10));
  }
}

}  // namespace
