/*
 * Checks findBestPaths on small graphs whose scores can be worked out by hand, then on random DAGs
 * against a brute-force enumeration, and finally checks the kmer ids, record blocks and hashes of
 * KMerFactory. A path's score is the sum, over its edges, of log10 of the edge's share of the
 * weight leaving its vertex, so 0 is the best possible score. The random test builds its own table
 * of vertices that reach the sink, feeds it to enumerate, and compares the sorted outcome with the
 * K paths returned. The factory tests rely on ids being handed out densely from 0 in order of
 * first insertion.
 */
#include "algo/assembler/graphpaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "algo/assembler/kmerfactory.h"
#include "assemblytestutil.h"

namespace {

using GRAPH::GraphPath;
using GRAPH::SeqGraph;
using GRAPH::SimpleEdge;
using asmtest::addSeqVertex;

TEST(BestPaths, LinearBubblesDeadEndsAndLimits) {
  // A linear reference graph: one path.
  {
    SeqGraph g(3, nullptr);
    auto a = addSeqVertex(g, "ACG"), b = addSeqVertex(g, "T"), c = addSeqVertex(g, "GG");
    g.addEdge(a, b, SimpleEdge(true, 2));
    g.addEdge(b, c, SimpleEdge(true, 7));
    // Starts with three stale entries, so the size of 1 below also shows that the call discards
    // what the vector held.
    std::vector<GraphPath> paths(3);
    GRAPH::findBestPaths(g, 10, paths, false);
    ASSERT_EQ(1u, paths.size());
    EXPECT_EQ("ACGTGG", paths[0].bases);
    // A vertex with one outgoing edge gives it a share of 1, and log10(1) is 0, whatever the
    // multiplicities 2 and 7.
    EXPECT_EQ(0.0, paths[0].score);
    EXPECT_TRUE(paths[0].isReference);
  }
  // A 3:1 bubble out of the source, an extra dead end and a 0-multiplicity edge.
  struct Case {
    int K;
    // Multiplicity of the edge s to alt only; alt to Z stays at 1. With 0 the edge weighs 0.5
    // instead, so the shares become 3/3.5 and 0.5/3.5.
    int altMult;
    bool deadEnd;
    std::vector<std::pair<std::string, double>> expected;
  } cases[] = {
      {8, 1, false, {{"AREFZ", std::log10(0.75)}, {"AALTZ", std::log10(0.25)}}},
      {1, 1, false, {{"AREFZ", std::log10(0.75)}}},
      {8, 1, true, {{"AREFZ", std::log10(0.75)}, {"AALTZ", std::log10(0.25)}}},
      {8, 0, false, {{"AREFZ", std::log10(3 / 3.5)}, {"AALTZ", std::log10(0.5 / 3.5)}}},
  };
  for (const Case& c : cases) {
    SeqGraph g(3, nullptr);
    auto s = addSeqVertex(g, "A"), ref = addSeqVertex(g, "REF"), alt = addSeqVertex(g, "ALT"),
         t = addSeqVertex(g, "Z");
    g.addEdge(s, ref, SimpleEdge(true, 3));
    g.addEdge(s, alt, SimpleEdge(false, c.altMult));
    g.addEdge(ref, t, SimpleEdge(true, 3));
    g.addEdge(alt, t, SimpleEdge(false, 1));
    // DEAD does not reach the sink, so its weight of 50 must stay out of the total: the reference
    // edge still scores 3/4, not 3/54.
    if (c.deadEnd) g.addEdge(s, addSeqVertex(g, "DEAD"), SimpleEdge(false, 50));
    std::vector<GraphPath> paths;
    GRAPH::findBestPaths(g, c.K, paths, false);
    ASSERT_EQ(c.expected.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(c.expected[i].first, paths[i].bases);
      EXPECT_NEAR(c.expected[i].second, paths[i].score, 1e-12);
      // The reference edge outweighs the alternative in each case, so the reference path must come
      // first.
      EXPECT_EQ(i == 0, paths[i].isReference);
    }
  }
}

TEST(BestPaths, DebugLinesShowScoresInHundredMillionths) {
  SeqGraph g(3, nullptr);
  auto s = addSeqVertex(g, "A"), ref = addSeqVertex(g, "C"), alt = addSeqVertex(g, "G"),
       t = addSeqVertex(g, "T");
  g.addEdge(s, ref, SimpleEdge(true, 3));
  g.addEdge(s, alt, SimpleEdge(false, 1));
  g.addEdge(ref, t, SimpleEdge(true, 1));
  g.addEdge(alt, t, SimpleEdge(false, 1));
  int i = 40;
  // Gives the index words recognisable values, 40 for s up to 43 for t, which the debug lines then
  // print as v40 to v42. They are overwritten during the call, as the last check shows.
  for (auto [it, end] = g.vertexRange(); it != end; ++it) g.index(*it) = i++;
  std::vector<GraphPath> paths;
  asmtest::StderrCapture err;
  GRAPH::findBestPaths(g, 4, paths, true);
  // Vertices appear after their successors, and the sink v43 gets no block. Scores are rounded to
  // whole hundred-millionths: log10(0.75) = -0.1249387366 prints as -12493874, and log10(0.25) as
  // -60205999.
  EXPECT_EQ(
      "id v41\n0 bases=CT,isRef=t,score=0*.00000001\n"
      "id v42\n0 bases=GT,isRef=f,score=0*.00000001\n"
      "id v40\n0 bases=ACT,isRef=t,score=-12493874*.00000001\n"
      "1 bases=AGT,isRef=f,score=-60205999*.00000001\n",
      err.finish());
  // Vertex numbers are left alone; the index words are renumbered.
  EXPECT_EQ(0, g.data(s).number);
  EXPECT_EQ(0u, g.index(s));
}

TEST(BestPaths, NoSourceGivesNoPathAndCyclesAreRefused) {
  SeqGraph g(3, nullptr);
  auto a = addSeqVertex(g, "A"), b = addSeqVertex(g, "C");
  // With no reference edge and no refSource set there is nowhere to start, which must yield an
  // empty result rather than an error.
  g.addEdge(a, b, SimpleEdge(false, 1));
  std::vector<GraphPath> paths(2);
  GRAPH::findBestPaths(g, 5, paths, false);
  EXPECT_TRUE(paths.empty());

  auto c = addSeqVertex(g, "G"), d = addSeqVertex(g, "T");
  g.addEdge(c, a, SimpleEdge(true, 1));
  // Closes the cycle a, b, c, a. The reference edges c to a and a to d now supply a source and a
  // sink, so the search no longer stops early and has to meet the cycle.
  g.addEdge(b, c, SimpleEdge(false, 1));
  g.addEdge(a, d, SimpleEdge(true, 1));
  EXPECT_THROW(GRAPH::findBestPaths(g, 5, paths, false), std::runtime_error);
}

// Every source-to-sink path of a DAG, scored edge by edge as the share of its weight among the
// edges whose targets reach the sink.
void enumerate(const SeqGraph& g, SeqGraph::vertex v, SeqGraph::vertex sink,
               std::map<SeqGraph::vertex, bool>& reaches, std::string bases, double score,
               bool ref, std::vector<GraphPath>& out) {
  bases += g.data(v).sequence;
  // A leaf other than the sink contributes no path. The sink itself must have no outgoing edges,
  // or it would be walked through instead of recorded.
  if (g.outDegree(v) == 0) {
    if (v == sink) out.push_back({score, bases, ref});
    return;
  }
  // The total has to be complete before the second loop, because each share is divided by it. It
  // uses the same floor of 0.5 as the weight w, so the shares at a vertex add up to 1.
  double total = 0;
  for (auto [it, end] = g.outEdges(v); it != end; ++it)
    if (reaches[g.target(*it)]) total += std::max(g.edgeData(*it).multiplicity * 1.0, 0.5);
  for (auto [it, end] = g.outEdges(v); it != end; ++it) {
    if (!reaches[g.target(*it)]) continue;
    const SimpleEdge& e = g.edgeData(*it);
    double w = std::max(e.multiplicity * 1.0, 0.5);
    // A single non-reference edge makes the whole path non-reference. The text and score are
    // passed by value, so sibling branches don't affect each other.
    enumerate(g, g.target(*it), sink, reaches, bases, score + std::log10(w / total), ref && e.isRef, out);
  }
}

TEST(BestPaths, EqualTheBestOfAnExhaustiveEnumeration) {
  std::mt19937 rng(20261212);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 1000; ++iter) {
    const int n = uni(5, 25), nRef = uni(2, n), K = uni(1, 20);
    // Vertex i's topological rank is i; storage order is shuffled. Sequences are unique tags,
    // so a path's text names its vertices.
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    SeqGraph g(3, nullptr);
    std::vector<SeqGraph::vertex> v(n);
    // The dot ends each tag, so vertices 1 and 2 read "1.2." and cannot be confused with vertex
    // 12, "12.".
    for (int i : order) v[i] = addSeqVertex(g, std::to_string(i) + ".");
    // The reference chain covers ranks 0 to nRef - 1, so at least one path from v[0] to the sink
    // exists in each graph.
    for (int i = 0; i + 1 < nRef; ++i) g.addEdge(v[i], v[i + 1], SimpleEdge(true, uni(0, 9)));
    const int sinkRank = nRef - 1;
    int extra = uni(0, 3 * n);
    for (int e = 0; e < extra; ++e) {
      // Edges run from a lower to a higher rank, which keeps the graph acyclic.
      int a = uni(0, n - 2), b = uni(a + 1, n - 1);
      if (a == sinkRank) continue;  // the sink ends every path
      g.addEdge(v[a], v[b], SimpleEdge(false, uni(0, 12)));
    }
    // About half of the graphs name their ends explicitly; in the others they must be found from
    // the reference edges.
    if (uni(0, 1)) {
      g.refSource = v[0];
      g.refSink = v[sinkRank];
    }
    std::map<SeqGraph::vertex, int> numbers;
    for (auto [it, end] = g.vertexRange(); it != end; ++it) numbers[*it] = g.data(*it).number;

    std::map<SeqGraph::vertex, bool> reaches;
    // Going down in rank means the targets of a vertex are settled before the vertex itself reads
    // them.
    for (int i = n - 1; i >= 0; --i) {
      bool r = i == sinkRank;
      for (auto [it, end] = g.outEdges(v[i]); it != end; ++it) r = r || reaches[g.target(*it)];
      reaches[v[i]] = r && (i == sinkRank || g.outDegree(v[i]) > 0);
    }
    std::vector<GraphPath> all;
    enumerate(g, v[0], v[sinkRank], reaches, "", 0, true, all);
    std::stable_sort(all.begin(), all.end(),
                     [](const GraphPath& a, const GraphPath& b) { return a.score > b.score; });
    std::map<std::string, GraphPath> byBases;
    for (const GraphPath& p : all) byBases[p.bases] = p;

    std::vector<GraphPath> paths;
    GRAPH::findBestPaths(g, K, paths, false);
    // Fewer than K paths may exist: with K = 20 and 7 paths in the graph, 7 are expected.
    ASSERT_EQ(std::min<size_t>(all.size(), K), paths.size()) << "iteration " << iter;
    std::set<std::string> seen;
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE("iteration " + std::to_string(iter) + " path " + std::to_string(i));
      // Compares scores rank by rank but looks the text up separately, since paths with equal
      // scores may come back in either order.
      EXPECT_NEAR(all[i].score, paths[i].score, 1e-9);
      auto it = byBases.find(paths[i].bases);
      ASSERT_NE(byBases.end(), it) << paths[i].bases;
      EXPECT_NEAR(it->second.score, paths[i].score, 1e-9);
      EXPECT_EQ(it->second.isReference, paths[i].isReference);
      EXPECT_TRUE(seen.insert(paths[i].bases).second);
      if (i > 0) {
        EXPECT_LE(paths[i].score, paths[i - 1].score + 1e-8);
      }
    }
    for (auto [it, end] = g.vertexRange(); it != end; ++it) EXPECT_EQ(numbers[*it], g.data(*it).number);
  }
}

TEST(KMerFactory, BlocksIdsAndSuccessorCache) {
  KMerFactory f;
  EXPECT_EQ(1u, f.numBlocks());
  std::vector<std::string> texts;
  // The texts are complete before the first c_str() is handed out; a growing vector could move the
  // characters of such short strings.
  for (int i = 0; i < 300; ++i) texts.push_back("K" + std::to_string(100000 + i));
  for (int i = 0; i < 255; ++i)
    EXPECT_EQ(static_cast<uint64_t>(i), f.findOrAdd(texts[i].c_str(), 7, kmerHash(texts[i].c_str(), 7)));
  EXPECT_EQ(1u, f.numBlocks());
  EXPECT_EQ(255, f.used);
  f.findOrAdd(texts[255].c_str(), 7, kmerHash(texts[255].c_str(), 7));  // the 256th record
  EXPECT_EQ(2u, f.numBlocks());
  // A full block is followed at once by a fresh one, so after 256 records the current block has
  // none in use.
  EXPECT_EQ(0, f.used);
  f.findOrAdd(texts[256].c_str(), 7, kmerHash(texts[256].c_str(), 7));  // 257 records, two blocks
  EXPECT_EQ(2u, f.numBlocks());
  EXPECT_EQ(257u, f.numIds());
  // A known text (another copy of its bytes) leaves the free record alone.
  std::string copy = texts[3];
  EXPECT_EQ(3u, f.findOrAdd(copy.c_str(), 7, kmerHash(copy.c_str(), 7)));
  EXPECT_EQ(1, f.used);
  // Compares addresses, not characters: the record still points at the text of the first
  // insertion, which therefore has to outlive the factory's use of it.
  EXPECT_EQ(texts[3].c_str(), f.kmer(3)->bases);
  for (int32_t n : f.entry(3).next) EXPECT_EQ(-1, n);
  // Texts with equal hashes but other bytes stay apart.
  EXPECT_NE(f.findOrAdd("AAAA", 4, 1), f.findOrAdd("CCCC", 4, 1));
  // Rolling and full hashes agree.
  const char* s = "ACGTTGCAnNacgt";
  uint64_t h = kmerHash(s, 5), p = kmerHashPower(5);
  // Each step drops s[i - 1] and takes in s[i + 4]. The last window starts at 9 and ends with
  // s[13], the final character.
  for (int i = 1; i + 5 <= 14; ++i) {
    h = kmerHashRoll(h, s[i - 1], s[i + 4], p);
    EXPECT_EQ(kmerHash(s + i, 5), h);
  }
  const char* kept = f.keepText("ACGTACGT");
  EXPECT_STREQ("ACGTACGT", kept);
  f.freeAll();
  EXPECT_EQ(0u, f.numBlocks());
  EXPECT_EQ(0u, f.numIds());
  // The factory stays usable after freeAll: ids restart at 0 and a block is made on demand.
  EXPECT_EQ(0u, f.findOrAdd("ACGT", 4, kmerHash("ACGT", 4)));
  EXPECT_EQ(1u, f.numBlocks());
}

// Thousands of kmers make the map grow several times; ids must stay dense and every text must
// find its own id again, also when many texts share a hash. A later factory of the same thread
// takes over the first one's storage and must start empty.
TEST(KMerFactory, IdsSurviveGrowthCollisionsAndReuse) {
  struct Case {
    const char* name;
    int n;
    uint64_t hashes;  // 0: the real hash; else the hash is the index modulo this
  };
  const Case cases[] = {{"real hashes", 5000, 0}, {"seven hashes", 3000, 7}, {"one hash", 600, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    for (int i = 0; i < c.n; ++i) texts.push_back("T" + std::to_string(1000000 + i));
    // With 7 hashes, texts 3 and 10 both get hash 3, so only their bytes tell them apart.
    auto hashOf = [&](int i) {
      return c.hashes ? static_cast<uint64_t>(i) % c.hashes : kmerHash(texts[i].c_str(), 8);
    };
    // The first round's factory is destroyed before the second one is constructed, which gives the
    // second the chance to take over its storage.
    for (int round = 0; round < 2; ++round) {
      KMerFactory f;
      EXPECT_EQ(0u, f.numIds());
      for (int i = 0; i < c.n; ++i)
        ASSERT_EQ(static_cast<uint64_t>(i), f.findOrAdd(texts[i].c_str(), 8, hashOf(i)));
      for (int i = c.n - 1; i >= 0; --i) {
        // A copy has another address, so the lookup can succeed only by comparing bytes.
        std::string copy = texts[i];
        ASSERT_EQ(static_cast<uint64_t>(i), f.findOrAdd(copy.c_str(), 8, hashOf(i)));
        ASSERT_EQ(texts[i].c_str(), f.kmer(i)->bases);
      }
      EXPECT_EQ(static_cast<uint64_t>(c.n), f.numIds());
      // 5000 records fill 19 blocks of 256 and part of a 20th.
      EXPECT_EQ(static_cast<size_t>(c.n / KMerFactory::kRecordsPerBlock + 1), f.numBlocks());
    }
  }
}

}  // namespace
