#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>

#include "algo/assembler/kmergraph.h"
#include "assemblytestutil.h"

namespace {

using GRAPH::DanglingBranchRecovery;
using GRAPH::SeqKmerGraph;
using asmtest::parseCigar;

constexpr int kK = 10, kPrune = 2, kMinBranch = 4;

// Every text spelled by a path from the reference source to the reference sink.
std::set<std::string> spelledPaths(const SeqKmerGraph& g) {
  std::set<std::string> out;
  std::function<void(SeqKmerGraph::vertex, std::string&, int)> walk = [&](SeqKmerGraph::vertex v,
                                                                          std::string& s, int depth) {
    if (depth > 2000 || out.size() > 1000) return;
    if (v == g.refSink) out.insert(s);
    for (auto [it, end] = g.outEdges(v); it != end; ++it) {
      auto t = g.target(*it);
      const Kmer* k = g.data(t).kmer;
      s += k->bases[k->length - 1];
      walk(t, s, depth + 1);
      s.pop_back();
    }
  };
  const Kmer* k = g.data(g.refSource).kmer;
  std::string s(k->bases, k->length);
  walk(g.refSource, s, 0);
  return out;
}

struct Region {
  KMerFactory factory;
  std::unique_ptr<KmerGraphBuilder> builder;
  std::vector<std::unique_ptr<std::string>> texts;
  std::unique_ptr<SeqKmerGraph> graph;
  int32_t counter = 0;

  Region() { builder = std::make_unique<KmerGraphBuilder>(kK, 1, &factory, false, false); }
  void add(const std::string& s, bool ref = false) {
    texts.push_back(std::make_unique<std::string>(s));
    builder->input.addSequence(ref ? "ref" : "read", ref ? "XXX_UNNAMED_XXX" : "S", texts.back()->c_str(),
                               0, static_cast<int>(s.size()), 1, ref);
  }
  SeqKmerGraph& build() {
    graph.reset(SeqKmerGraph::build(*builder, &counter, 0));
    return *graph;
  }
};

// Random bases without a repeated kmer, so that the reference gives a graph.
std::string randomBases(std::mt19937& rng, int n) {
  for (;;) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    std::set<std::string> kmers;
    for (int i = 0; i + kK <= n; ++i) kmers.insert(s.substr(i, kK));
    if (static_cast<int>(kmers.size()) == n - kK + 1) return s;
  }
}

// A reference window, reads that tile it, and three reads with a SNP `d` bases from their end
// (tails) or their start (heads).
TEST(DanglingEnds, SnpNearReadEndsBecomesABubble) {
  std::mt19937 rng(11);
  int merged = 0;
  for (int iter = 0; iter < 40; ++iter) {
    const bool tails = iter % 2 == 0;
    const int d = 4 + (iter / 2) % 6;  // 4..9
    std::string ref = randomBases(rng, 200);
    const int P = 100;
    std::string alt = ref;
    alt[P] = "ACGT"[(std::string("ACGT").find(ref[P]) + 1 + rng() % 3) % 4];
    Region r;
    r.add(ref, true);
    for (int s = 0; s + 60 <= 200; s += 20) r.add(ref.substr(s, 60));
    for (int i = 0; i < 3; ++i) {
      if (tails) r.add(alt.substr(P - 50 - i, 50 + i + d + 1));
      else r.add(alt.substr(P - d, 50 + i));
    }
    SeqKmerGraph& g = r.build();
    ASSERT_TRUE(r.graph) << iter;
    ASSERT_FALSE(spelledPaths(g).count(alt)) << iter;
    ASSERT_TRUE(spelledPaths(g).count(ref)) << iter;
    if (tails) g.recoverDanglingTails(kPrune, kMinBranch, r.factory);
    else g.recoverDanglingHeads(kPrune, kMinBranch, r.factory);
    auto paths = spelledPaths(g);
    EXPECT_TRUE(paths.count(alt)) << (tails ? "tail" : "head") << " d=" << d << " iteration " << iter;
    EXPECT_TRUE(paths.count(ref)) << iter;
    merged += paths.count(alt) > 0;
  }
  EXPECT_EQ(40, merged);
}

TEST(DanglingEnds, ShortBranchesAndPrunedEdgesAreNotJoined) {
  std::mt19937 rng(5);
  struct Case {
    const char* name;
    bool tails;
    int d;
    int reads;
  } cases[] = {
      // With the branch point, a tail of d + 2 vertices needs d + 2 > 4.
      {"tail too short", true, 2, 3},
      {"head too short", false, 2, 3},
      // One read: its branch edges keep a per-sample count of 1, below the prune factor.
      {"pruned tail", true, 6, 1},
  };
  for (const Case& c : cases) {
    std::string ref = randomBases(rng, 200);
    std::string alt = ref;
    alt[100] = ref[100] == 'A' ? 'C' : 'A';
    Region r;
    r.add(ref, true);
    for (int s = 0; s + 60 <= 200; s += 20) r.add(ref.substr(s, 60));
    for (int i = 0; i < c.reads; ++i) {
      if (c.tails) r.add(alt.substr(50 - i, 50 + i + c.d + 1));
      else r.add(alt.substr(100 - c.d, 50 + i));
    }
    SeqKmerGraph& g = r.build();
    ASSERT_TRUE(r.graph);
    const size_t edges = g.numEdges();
    if (c.tails) g.recoverDanglingTails(kPrune, kMinBranch, r.factory);
    else g.recoverDanglingHeads(kPrune, kMinBranch, r.factory);
    EXPECT_EQ(edges, g.numEdges()) << c.name;
    EXPECT_FALSE(spelledPaths(g).count(alt)) << c.name;
  }
}

// One read runs three bases further than the others: the weak edges beyond them are cut off
// the branch, which is joined from its strong part, and the far end stays dangling.
TEST(DanglingEnds, WeakEdgesCutTheBranch) {
  std::mt19937 rng(3);
  std::string ref = randomBases(rng, 200);
  std::string alt = ref;
  alt[100] = ref[100] == 'G' ? 'T' : 'G';
  Region r;
  r.add(ref, true);
  for (int s = 0; s + 60 <= 200; s += 20) r.add(ref.substr(s, 60));
  for (int i = 0; i < 3; ++i) r.add(alt.substr(50 - i, 50 + i + 7));
  r.add(alt.substr(40, 70));  // ends 9 bases after the SNP
  SeqKmerGraph& g = r.build();
  ASSERT_TRUE(r.graph);
  std::vector<SeqKmerGraph::vertex> dangling;
  for (auto [it, end] = g.vertexRange(); it != end; ++it)
    if (g.outDegree(*it) == 0 && *it != g.refSink) dangling.push_back(*it);
  ASSERT_EQ(1u, dangling.size());
  g.recoverDanglingTails(kPrune, kMinBranch, r.factory);
  EXPECT_TRUE(spelledPaths(g).count(alt));
  EXPECT_EQ(0u, g.outDegree(dangling[0]));
}

TEST(DanglingEnds, AlignmentShapesThatMayMerge) {
  struct Case {
    const char* cigar;
    bool tail, head;
  } cases[] = {
      {"10M", true, true},       {"5M2I5M", true, true}, {"2D8M", true, false},
      {"8M2I", false, true},     {"2I8M", true, false},  {"2S8M", true, false},
      {"1I2M1D3M", false, false}, {"3M1D2M1I2M", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tail, DanglingBranchRecovery::tailCigarAccepted(parseCigar(c.cigar))) << c.cigar;
    EXPECT_EQ(c.head, DanglingBranchRecovery::headCigarAccepted(parseCigar(c.cigar))) << c.cigar;
  }
}

// Merges on hand-made paths: a branch of two vertices and a reference stretch of three.
TEST(DanglingEnds, TailMergePlacement) {
  struct Case {
    const char* cigar;
    std::string branchBases, refBases;
    int branchIndex, refIndex;  // -1: no edge
  } cases[] = {
      {"3M", "ACT", "ACT", -1, -1},  // reference index 0 (m = 3)
      {"1M1I1M", "AGT", "ATT", 1, 1},
      {"2I1M", "GGT", "TCA", -1, -1},  // the whole branch in an insertion: index 0
      // A leading deletion whose length plus the matching suffix covers the reference merges
      // one vertex further down.
      {"1D2M", "CT", "ACT", 0, 2},
      // ... which can fall one past the reference path: no edge.
      {"2D1I1M", "GT", "AAT", -1, -1},
  };
  for (const Case& c : cases) {
    int32_t counter = 0;
    KMerFactory f;
    SeqKmerGraph g(3, &counter, 1);
    std::vector<SeqKmerGraph::vertex> branch, ref;
    for (size_t i = 0; i < 3; ++i) ref.push_back(g.addVertex());
    branch.push_back(ref[0]);
    branch.push_back(g.addVertex());
    DanglingBranchRecovery rec{-1, &f, &g};
    bool done = rec.mergeTailIntoReference(branch, ref, c.branchBases, c.refBases, parseCigar(c.cigar));
    EXPECT_EQ(c.branchIndex >= 0, done) << c.cigar;
    SeqKmerGraph::edge e;
    if (c.branchIndex >= 0) {
      EXPECT_TRUE(g.findEdge(branch[c.branchIndex], ref[c.refIndex], e)) << c.cigar;
      EXPECT_EQ(1u, g.numEdges());
    } else {
      EXPECT_EQ(0u, g.numEdges()) << c.cigar;
    }
  }
  // The merges refuse alignments of the wrong shape outright.
  int32_t counter = 0;
  KMerFactory f;
  SeqKmerGraph g(3, &counter, 1);
  DanglingBranchRecovery rec{-1, &f, &g};
  std::vector<SeqKmerGraph::vertex> none;
  EXPECT_THROW(rec.mergeTailIntoReference(none, none, "AC", "AC", parseCigar("1M1I")), std::runtime_error);
  EXPECT_THROW(rec.mergeHeadIntoReference(none, none, "AC", "AC", parseCigar("1I1M")), std::runtime_error);
  // A head whose only mismatch is at position 0, or with none, is not merged.
  EXPECT_FALSE(rec.mergeHeadIntoReference(none, none, "TCGTACGTAC", "ACGTACGTAC", parseCigar("10M")));
  EXPECT_FALSE(rec.mergeHeadIntoReference(none, none, "ACGTACGTAC", "ACGTACGTAC", parseCigar("10M")));
  EXPECT_EQ(0u, g.numEdges());
}

}  // namespace
