/*
 * The cases build small graphs by hand, run one cleaning step on each, and compare what is left by
 * vertex sequence and by vertex and edge counts. Edge reference flags and multiplicities decide
 * what survives, so these are the inputs that vary. The conversion case starts from a real kmer
 * graph instead, and the last case runs the whole cleanup through the assembler, checking its
 * status code together with the graph it leaves.
 */
#include "algo/assembler/seqgraphclean.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "algo/assembler/kmerfactory.h"
#include "algo/assembler/readthreadingassembler.h"
#include "assemblytestutil.h"

namespace {

using GRAPH::SeqGraph;
using GRAPH::SeqKmerGraph;
using GRAPH::SimpleEdge;
using asmtest::addSeqVertex;

// A set drops order and repeats, so two vertices with the same sequence count once; the graphs
// compared this way use distinct sequences.
std::set<std::string> sequencesOf(const SeqGraph& g) {
  std::set<std::string> out;
  for (auto [it, end] = g.vertexRange(); it != end; ++it) out.insert(g.data(*it).sequence);
  return out;
}

TEST(SeqGraphClean, PruningKeepsOrDropsWholeChains) {
  struct Case {
    const char* name;
    int branch[3];  // pruning multiplicities of the branch r1 -> b1 -> b2 -> r3
    bool branchRef;
    // It is 1 in every case, below the factor of 2, so the reference chain can survive only
    // through its flag.
    int refWeight;
    bool kept;
  };
  const Case cases[] = {
      {"all below the factor", {1, 1, 1}, false, 1, false},
      {"one edge at the factor", {1, 2, 1}, false, 1, true},
      {"a reference edge", {1, 1, 1}, true, 1, true},
  };
  for (const Case& c : cases) {
    int32_t counter = 0;
    SeqKmerGraph g(3, &counter, 1);
    SeqKmerGraph::vertex r[4], b1 = nullptr, b2 = nullptr;
    for (auto& v : r) v = g.addVertex();
    // The chain has 4 vertices and 3 edges. The branch below adds 2 vertices and 3 edges, hence 6
    // and 6 when it is kept.
    for (int i = 0; i < 3; ++i) g.addEdge(r[i], r[i + 1], g.createEdge(true, c.refWeight));
    b1 = g.addVertex();
    b2 = g.addVertex();
    g.addEdge(r[1], b1, g.createEdge(c.branchRef, c.branch[0]));
    g.addEdge(b1, b2, g.createEdge(false, c.branch[1]));
    g.addEdge(b2, r[3], g.createEdge(false, c.branch[2]));
    // With factor 2, multiplicities {1, 2, 1} keep the branch, since one edge that reaches 2 saves
    // its weaker neighbours too.
    SeqGraphClean::pruneGraph(g, 2);
    // The reference chain (weight 1 < 2) is never pruned.
    EXPECT_EQ(c.kept ? 6u : 4u, g.numVertices()) << c.name;
    EXPECT_EQ(c.kept ? 6u : 3u, g.numEdges()) << c.name;
  }
}

TEST(SeqGraphClean, OnlyTheReferenceSpanStays) {
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  auto a = addSeqVertex(g, "A"), b = addSeqVertex(g, "C"), c = addSeqVertex(g, "G"),
       head = addSeqVertex(g, "T"), tail = addSeqVertex(g, "TT"), loose = addSeqVertex(g, "GG");
  g.addEdge(a, b, SimpleEdge(true, 1));
  g.addEdge(b, c, SimpleEdge(true, 1));
  // Touching a reference vertex is not enough: head and tail hang on b by non-reference edges and
  // must go, as must loose, which has no edge at all.
  g.addEdge(head, b, SimpleEdge(false, 1));
  g.addEdge(b, tail, SimpleEdge(false, 1));
  (void)loose;
  SeqGraphClean::removeVerticesOffReference(g);
  EXPECT_EQ((std::set<std::string>{"A", "C", "G"}), sequencesOf(g));

  // Without any reference edge there is no span to keep, and the call throws instead of emptying
  // the graph.
  SeqGraph none(3, &counter);
  auto x = addSeqVertex(none, "A"), y = addSeqVertex(none, "C");
  none.addEdge(x, y, SimpleEdge(false, 1));
  EXPECT_THROW(SeqGraphClean::removeVerticesOffReference(none), std::runtime_error);
}

TEST(SeqGraphClean, NonReferenceEndsAreTrimmedUpToReferenceEdges) {
  int32_t counter = 0;
  SeqGraph g(3, &counter);
  auto h1 = addSeqVertex(g, "h1"), h2 = addSeqVertex(g, "h2"), s = addSeqVertex(g, "S"),
       m = addSeqVertex(g, "M"), e = addSeqVertex(g, "E"), t1 = addSeqVertex(g, "t1"),
       t2 = addSeqVertex(g, "t2"), alt = addSeqVertex(g, "alt");
  // Two vertices in a row on each side make the trimming continue past the outermost one.
  g.addEdge(h1, h2, SimpleEdge(false, 1));
  g.addEdge(h2, s, SimpleEdge(false, 1));
  g.addEdge(s, m, SimpleEdge(true, 1));
  g.addEdge(m, e, SimpleEdge(true, 1));
  g.addEdge(e, t1, SimpleEdge(false, 1));
  g.addEdge(t1, t2, SimpleEdge(false, 1));
  g.addEdge(s, alt, SimpleEdge(false, 1));  // a bubble inside the reference span stays
  g.addEdge(alt, e, SimpleEdge(false, 1));
  SeqGraphClean::trimNonReferenceEnds(g);
  EXPECT_EQ((std::set<std::string>{"S", "M", "E", "alt"}), sequencesOf(g));
  EXPECT_EQ(4u, g.numEdges());
}

TEST(SeqGraphClean, ConversionSpellsWholeFirstKmersAndLastBasesElsewhere) {
  const std::string ref = "ACGTTGCATGGCATCAGGTACCATGACTTGAAAGTCCA";  // 38 bases, 14 kmers of 25
  KMerFactory factory;
  KmerGraphBuilder builder(25, 1, &factory, false, false);
  builder.input.minKmerSize = 25;
  builder.input.addSequence("ref", "XXX_UNNAMED_XXX", ref.c_str(), 0, 38, 1, true);
  // The sequence graph numbers its vertices from its own counter: 14 vertices take 100 to 113 and
  // leave it at 114.
  int32_t kc = 0, sc = 100;
  std::unique_ptr<SeqKmerGraph> kg(SeqKmerGraph::build(builder, &kc, 0));
  ASSERT_TRUE(kg);
  std::unique_ptr<SeqGraph> sg(SeqGraphClean::toSequenceGraph(*kg, &sc));
  ASSERT_EQ(14u, sg->numVertices());
  std::string spelt;
  int number = 100;
  for (auto [it, end] = sg->vertexRange(); it != end; ++it) {
    // An empty spelt marks the first vertex, which carries a whole kmer; 25 + 13 * 1 gives the 38
    // bases back.
    EXPECT_EQ(spelt.empty() ? 25u : 1u, sg->data(*it).sequence.size());
    EXPECT_EQ(number++, sg->data(*it).number);
    spelt += sg->data(*it).sequence;
  }
  EXPECT_EQ(ref, spelt);
  EXPECT_EQ(114, sc);
  for (auto [it, end] = sg->edgeRange(); it != end; ++it) EXPECT_TRUE(sg->edgeData(*it).isRef);

  SeqKmerGraph bad(1, &kc, 1);
  bad.kmerSize = 0;
  // The result belongs to the caller, so delete would release it if the call returned instead of
  // throwing.
  EXPECT_THROW(delete SeqGraphClean::toSequenceGraph(bad, &sc), std::runtime_error);
}

TEST(SeqGraphClean, CleanupStatus) {
  ReadThreadingAssembler assembler;
  {  // a reference chain collapses into one vertex and gains an empty reference sink
    int32_t counter = 0;
    SeqGraph g(3, &counter);
    auto a = addSeqVertex(g, "ACG"), b = addSeqVertex(g, "T"), c = addSeqVertex(g, "CA");
    g.addEdge(a, b, SimpleEdge(true, 2));
    g.addEdge(b, c, SimpleEdge(true, 2));
    // Status 2 goes with a graph that still has a reference path. The added edge to the empty sink
    // is a reference edge with multiplicity 0.
    EXPECT_EQ(2, assembler.cleanSeqGraph(g));
    EXPECT_EQ((std::set<std::string>{"ACGTCA", ""}), sequencesOf(g));
    ASSERT_EQ(1u, g.numEdges());
    const SimpleEdge& e = g.edgeData(*g.edgeRange().first);
    EXPECT_TRUE(e.isRef);
    EXPECT_EQ(0, e.multiplicity);
    EXPECT_EQ("", g.data(g.findReferenceSink()).sequence);
  }
  {  // no reference edges left: everything goes
    int32_t counter = 0;
    SeqGraph g(3, &counter);
    auto a = addSeqVertex(g, "A"), b = addSeqVertex(g, "C"), c = addSeqVertex(g, "G"),
         d = addSeqVertex(g, "T");
    g.addEdge(a, b, SimpleEdge(false, 2));
    g.addEdge(a, c, SimpleEdge(false, 2));
    g.addEdge(b, d, SimpleEdge(false, 2));
    g.addEdge(c, d, SimpleEdge(false, 2));
    // Status 1 goes with a graph left without vertices.
    EXPECT_EQ(1, assembler.cleanSeqGraph(g));
    EXPECT_EQ(0u, g.numVertices());
  }
}

}  // namespace
