/*
 * Each simplification step is tried on a small graph whose result can be worked out by hand, then
 * the single cycle and the repeating driver are tested for when they stop. The main invariant is
 * that simplifying may change vertices and edges but not the strings spelt from sources to sinks,
 * nor the string along the reference. pathStrings and refPath measure these before and after a
 * step. The last test checks the same invariant on seeded random graphs and also counts how often
 * each step had something to do.
 */
#include "algo/assembler/seqgraphutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "assemblytestutil.h"

namespace {

using GRAPH::SeqGraph;
using GRAPH::SimpleEdge;
using asmtest::addDiamond;
using asmtest::addSeqVertex;
using vertex = SeqGraph::vertex;

// "number:sequence" of every vertex, and "from>to" (sequences) of every edge, in list order.
std::string shape(const SeqGraph& g) {
  // Only edges are written, so a vertex without edges leaves no trace in the string.
  std::string s;
  for (auto [it, end] = g.edgeRange(); it != end; ++it)
    s += g.data(g.source(*it)).sequence + ">" + g.data(g.target(*it)).sequence + " ";
  return s;
}

std::set<std::string> sequencesOf(const SeqGraph& g) {
  std::set<std::string> out;
  for (auto [it, end] = g.vertexRange(); it != end; ++it) out.insert(g.data(*it).sequence);
  return out;
}

// Every string spelt from a vertex without incoming edges to one without outgoing edges.
std::set<std::string> pathStrings(const SeqGraph& g) {
  std::set<std::string> out;
  // The string is passed by value, so each branch extends its own copy. Visited vertices are not
  // remembered, so the walk ends only on an acyclic graph, and its cost grows with the number of
  // paths.
  std::function<void(vertex, std::string)> walk = [&](vertex v, std::string s) {
    s += g.data(v).sequence;
    if (g.outDegree(v) == 0) {
      // Being a set, the result is unchanged when two paths with the same spelling are merged into
      // one, which is what the steps are allowed to do.
      out.insert(s);
      return;
    }
    for (auto [it, end] = g.outEdges(v); it != end; ++it) walk(g.target(*it), s);
  };
  for (auto [it, end] = g.vertexRange(); it != end; ++it)
    if (g.inDegree(*it) == 0) walk(*it, "");
  return out;
}

// The string along the reference edges from the reference source.
std::string refPath(const SeqGraph& g) {
  vertex v = g.findReferenceSource();
  if (!v) return "<none>";
  std::string s = g.data(v).sequence;
  for (bool more = true; more;) {
    more = false;
    for (auto [it, end] = g.outEdges(v); it != end; ++it) {
      if (!g.edgeData(*it).isRef) continue;
      // Once v moves on, the iterator still belongs to the old vertex's edges, so the loop must
      // break and start again from the new one. The walk ends at the first vertex without an
      // outgoing reference edge.
      v = g.target(*it);
      s += g.data(v).sequence;
      more = true;
      break;
    }
  }
  return s;
}

TEST(SeqGraphSimplify, DiamondSharingPrefixAndSuffixIsFactored) {
  int32_t counter = 0;
  SeqGraph g(10, &counter);
  vertex top = addSeqVertex(g, "T"), a = addSeqVertex(g, "ACGTA"), b = addSeqVertex(g, "ACCTA"),
         bottom = addSeqVertex(g, "B");
  addDiamond(g, top, a, b, bottom, SimpleEdge(true, 3), SimpleEdge(false, 1));
  ASSERT_TRUE(SeqGraphUtil::mergeDiamonds(g, top));
  // ACGTA and ACCTA share the prefix AC and the suffix TA, which leaves G and C as the middles.
  // Spelling T + AC + G + TA + B gives the old string back.
  EXPECT_EQ((std::set<std::string>{"T", "AC", "G", "C", "TA", "B"}), sequencesOf(g));
  EXPECT_EQ((std::set<std::string>{"TACGTAB", "TACCTAB"}), pathStrings(g));
  EXPECT_EQ("TACGTAB", refPath(g));
  // Prefix and suffix vertices are new (4, 5), the middles next (6, 7); top and bottom stay.
  std::map<std::string, int> numbers;
  for (auto [it, end] = g.vertexRange(); it != end; ++it)
    numbers[g.data(*it).sequence] = g.data(*it).number;
  EXPECT_EQ((std::map<std::string, int>{{"T", 0}, {"B", 3}, {"AC", 4}, {"TA", 5}, {"G", 6},
                                        {"C", 7}}),
            numbers);
}

TEST(SeqGraphSimplify, DiamondWithNothingSharedConsumesTwoNumbers) {
  int32_t counter = 0;
  SeqGraph g(10, &counter);
  vertex top = addSeqVertex(g, "T"), a = addSeqVertex(g, "AAA"), b = addSeqVertex(g, "CCC"),
         bottom = addSeqVertex(g, "B");
  addDiamond(g, top, a, b, bottom, SimpleEdge(false, 1), SimpleEdge(false, 1));
  std::string before = shape(g);
  EXPECT_FALSE(SeqGraphUtil::mergeDiamonds(g, top));
  EXPECT_EQ(before, shape(g));
  // The four vertices take 0 to 3. The refused merge still draws two numbers, so later vertices
  // are numbered from 6 although the graph is the same.
  EXPECT_EQ(6, counter);
}

TEST(SeqGraphSimplify, SinkTailsMergeFromTenSharedBases) {
  // Nine and ten lie on either side of the limit. Both ends grow together, so this fixes where
  // merging starts but not which end decides it.
  for (int shared : {9, 10}) {
    int32_t counter = 0;
    SeqGraph g(10, &counter);
    std::string pre(shared, 'A'), suf(shared, 'T');
    vertex top = addSeqVertex(g, "G");
    vertex a = addSeqVertex(g, pre + "C" + suf), b = addSeqVertex(g, pre + "G" + suf);
    g.addEdge(top, a, SimpleEdge(false, 1));
    g.addEdge(top, b, SimpleEdge(false, 1));
    EXPECT_EQ(shared >= 10, SeqGraphUtil::mergeTails(g, top)) << shared;
    EXPECT_EQ((std::set<std::string>{"G" + pre + "C" + suf, "G" + pre + "G" + suf}),
              pathStrings(g));
    // After a merge there are five vertices: the top, the shared prefix, the two single-base
    // middles and the shared suffix. Otherwise the three original ones stay.
    EXPECT_EQ(shared >= 10 ? 5u : 3u, g.numVertices());
  }
}

TEST(SeqGraphSimplify, SuffixSplitRefusedWhenReferenceSourceIsTheSuffix) {
  struct Case {
    std::string refSource;
    bool split;
  };
  // The other predecessor of v is AAGT. Against GT the shared suffix is the entire reference
  // source, so splitting would leave nothing in front of it. Against CGT the shared suffix is
  // again GT, but C and AA remain as prefixes and the split goes ahead.
  for (const Case& c : {Case{"GT", false}, Case{"CGT", true}}) {
    int32_t counter = 0;
    SeqGraph g(10, &counter);
    vertex ref = addSeqVertex(g, c.refSource), head = addSeqVertex(g, "C"),
           alt = addSeqVertex(g, "AAGT"), v = addSeqVertex(g, "ACC"), w = addSeqVertex(g, "G");
    g.addEdge(ref, v, SimpleEdge(true, 2));
    g.addEdge(v, w, SimpleEdge(true, 2));
    g.addEdge(head, alt, SimpleEdge(false, 1));
    g.addEdge(alt, v, SimpleEdge(false, 1));
    std::set<std::string> paths = pathStrings(g);
    int32_t before = counter;
    EXPECT_EQ(c.split, SeqGraphUtil::splitSuffix(g, v)) << c.refSource;
    // Paths and reference string must hold in both cases, whether the graph was split or left
    // alone.
    EXPECT_EQ(paths, pathStrings(g));
    EXPECT_EQ(c.refSource + "ACCG", refPath(g));
    // The suffix template takes its number even when the split is refused.
    EXPECT_EQ(before + (c.split ? 5 : 1), counter);
  }
  int32_t counter = 0;
  SeqGraph g(10, &counter);
  // A null vertex is an error, not a refusal that returns false.
  EXPECT_THROW(SeqGraphUtil::splitSuffix(g, nullptr), std::runtime_error);
}

TEST(SeqGraphSimplify, IdenticalPredecessorsMergeIntoTheirSuccessor) {
  int32_t counter = 0;
  SeqGraph g(10, &counter);
  vertex s1 = addSeqVertex(g, "A"), s2 = addSeqVertex(g, "C"), p1 = addSeqVertex(g, "GG"),
         p2 = addSeqVertex(g, "GG"), v = addSeqVertex(g, "T"), t = addSeqVertex(g, "A");
  g.addEdge(s1, p1, SimpleEdge(true, 1));
  g.addEdge(s2, p2, SimpleEdge(false, 1));
  g.addEdge(p1, v, SimpleEdge(true, 1));
  g.addEdge(p2, v, SimpleEdge(false, 1));
  g.addEdge(v, t, SimpleEdge(true, 1));
  EXPECT_TRUE(SeqGraphUtil::mergeSuffix(g, v));
  // Both GG vertices and T become one GGT that takes over the incoming edges of both. The edge
  // from A must keep its reference flag, or refPath would stop after A.
  EXPECT_EQ("A>GGT C>GGT GGT>A ", shape(g));
  EXPECT_EQ("AGGTA", refPath(g));
}

TEST(SeqGraphSimplify, ZipStopsWhereTheReferenceFlagChanges) {
  int32_t counter = 0;
  SeqGraph g(10, &counter);
  vertex a = addSeqVertex(g, "A"), b = addSeqVertex(g, "C"), c = addSeqVertex(g, "G"),
         d = addSeqVertex(g, "T");
  g.addEdge(a, b, SimpleEdge(true, 1));
  g.addEdge(b, c, SimpleEdge(false, 1));
  g.addEdge(c, d, SimpleEdge(false, 1));
  EXPECT_TRUE(SeqGraphUtil::zipChains(g));
  // One call does not exhaust the graph: G and T are still apart here. Once A and C are joined,
  // the two remaining edges are both non-reference, so the second call joins all three vertices,
  // and the third has nothing to do.
  EXPECT_EQ((std::set<std::string>{"AC", "G", "T"}), sequencesOf(g));
  EXPECT_TRUE(SeqGraphUtil::zipChains(g));
  EXPECT_EQ((std::set<std::string>{"ACGT"}), sequencesOf(g));
  EXPECT_FALSE(SeqGraphUtil::zipChains(g));
}

// top -> {ACGTA, ACCTA} -> bottom, and a chain after bottom that only the zip joins.
void diamondThenChain(SeqGraph& g) {
  vertex top = addSeqVertex(g, "T"), a = addSeqVertex(g, "ACGTA"), b = addSeqVertex(g, "ACCTA"),
         bottom = addSeqVertex(g, "B"), c1 = addSeqVertex(g, "GG"), c2 = addSeqVertex(g, "CC");
  // ACGTA lies on the reference side, so the reference runs from T through the diamond and on to
  // CC without a break.
  addDiamond(g, top, a, b, bottom, SimpleEdge(true, 3), SimpleEdge(false, 1));
  g.addEdge(bottom, c1, SimpleEdge(true, 3));
  g.addEdge(c1, c2, SimpleEdge(true, 3));
}

TEST(SeqGraphSimplify, CycleStopsAtTheFirstChangingStepUnlessDebugging) {
  int32_t counter = 0;
  SeqGraph quiet(10, &counter);
  diamondThenChain(quiet);
  // The diamond merge is already a change, so the cycle returns before the zip and GG is still a
  // vertex of its own.
  EXPECT_TRUE(SeqGraphUtil::simplifyGraphOnce(quiet, 0, "p.", false));
  EXPECT_EQ(1u, sequencesOf(quiet).count("GG")) << "the zip ran after the diamond merge";

  SeqGraph loud(10, &counter);
  diamondThenChain(loud);
  // The capture must be in place before the call, since the dump names are read from what it
  // writes to stderr.
  asmtest::StderrCapture cap;
  EXPECT_TRUE(SeqGraphUtil::simplifyGraphOnce(loud, 3, "p.", true));
  std::string err = cap.finish();
  // With debugging on, a change does not end the cycle, so the zip also runs and takes GG into a
  // longer vertex. The cycle number 3 passed in appears in each dump name.
  EXPECT_EQ(0u, sequencesOf(loud).count("GG"));
  std::vector<std::string> names;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("p.", 0) == 0) names.push_back(line);
  EXPECT_EQ((std::vector<std::string>{"p.simplifyGraph.3.1.dot", "p.simplifyGraph.3.2.diamonds.dot",
                                      "p.simplifyGraph.3.2.tails.dot",
                                      "p.simplifyGraph.3.3.split_suffix.dot",
                                      "p.simplifyGraph.3.4.merge_suffix.dot"}),
            names);
}

TEST(SeqGraphSimplify, DriverStopsOnAnUnchangedGraphAndFailsOnARunaway) {
  int32_t counter = 0;
  SeqGraph g(7, &counter);
  addSeqVertex(g, "A");
  int cycles = 0;
  // Reports a change but leaves the graph as it was: the first comparison ends it.
  SeqGraphUtil::simplifyGraphWith(false, g, "", 2147483647, [&](SeqGraph&, int, auto&, bool) {
    ++cycles;
    return true;
  });
  // Eight calls go by before the comparison ends the run, so a step that reports changes without
  // making them costs a few idle cycles but does not loop forever.
  EXPECT_EQ(8, cycles);

  cycles = 0;
  SeqGraphUtil::simplifyGraphWith(false, g, "", 3, [&](SeqGraph&, int, auto&, bool) {
    ++cycles;
    return true;
  });
  // A cycle limit below that point ends the run by itself.
  EXPECT_EQ(3, cycles);

  std::string prefix = ::testing::TempDir() + "seqgraph_runaway_";
  // A dump left by an earlier run would make the check without debugging fail, so it is removed
  // first. For the same reason the loop below runs without debugging before it runs with it.
  std::remove((prefix + "debugMeMark.dot").c_str());
  auto grow = [&](SeqGraph& graph, int, auto&, bool) {
    ++cycles;
    // Adding a vertex makes the graph differ from its earlier state each time, so only the runaway
    // guard can stop the driver.
    addSeqVertex(graph, "C");
    return true;
  };
  for (bool debug : {false, true}) {
    cycles = 0;
    try {
      SeqGraphUtil::simplifyGraphWith(debug, g, prefix, 2147483647, grow);
      ADD_FAILURE() << "no runaway";
    } catch (const std::runtime_error& e) {
      // The 7 in the message is the kmer size given to the graph's constructor.
      EXPECT_STREQ("Infinite loop detected in simplification routines for kmer graph 7", e.what());
    }
    EXPECT_EQ(101, cycles);
    std::ifstream dumpFile(prefix + "debugMeMark.dot");
    EXPECT_EQ(debug, dumpFile.good());
    if (debug) {
      std::stringstream text;
      text << dumpFile.rdbuf();
      // The graph keeps growing over both runs, so the dump must hold 1 + 101 + 101 = 203 vertices
      // and no edges.
      asmtest::expectValidDot(text.str(), g.numVertices(), 0);
    }
  }
  std::remove((prefix + "debugMeMark.dot").c_str());
}

// Random acyclic graphs around a reference chain, with the shapes every step looks for.
class RandomGraph {
 public:
  explicit RandomGraph(uint32_t seed) : g(10, &counter), rng_(seed) {}

  void build() {
    std::string ref;
    // Whole units are appended, at most 3 * 3 bases at a time, so the reference can end up to 8
    // bases past len.
    int len = pick(30, 70);
    while (static_cast<int>(ref.size()) < len) {
      // Homopolymers and short repeats make shared prefixes and suffixes likely.
      std::string unit = randomBases(pick(1, 3));
      for (int r = pick(1, 3); r > 0; --r) ref += unit;
    }
    for (size_t i = 0; i < ref.size();) {
      // Pieces have at most 6 bases and the last is cut to fit. At least 30 bases therefore give
      // five or more vertices, which keeps the index ranges below non-empty.
      size_t n = std::min<size_t>(pick(1, 6), ref.size() - i);
      refPieces_.push_back(ref.substr(i, n));
      refV_.push_back(addSeqVertex(g, refPieces_.back()));
      i += n;
    }
    for (size_t i = 0; i + 1 < refV_.size(); ++i)
      g.addEdge(refV_[i], refV_[i + 1], SimpleEdge(true, pick(1, 5)));
    int n = static_cast<int>(refV_.size());
    for (int f = pick(1, 6); f > 0 && n >= 4; --f) {
      switch (pick(0, 4)) {
        case 0: {  // one-vertex bubble: a diamond
          int i = pick(0, n - 3);
          addBranch(refV_[i], refV_[i + 2], mutate(refPieces_[i + 1]), 1);
          break;
        }
        case 1: {  // longer bubble of several vertices, sometimes all single bases
          // As i is at most n - 3, j is at least i + 2, so the bubble skips one or more pieces and
          // s is not empty.
          int i = pick(0, n - 3), j = std::min(n - 1, i + pick(2, 4));
          std::string s;
          for (int k = i + 1; k < j; ++k) s += refPieces_[k];
          addBranch(refV_[i], refV_[j], mutate(s), pick(1, 4));
          break;
        }
        case 2: {  // one or two sink tails that follow the reference
          int i = pick(0, n - 2);
          std::string s = refAfter(i, pick(5, 25));
          addBranch(refV_[i], nullptr, mutate(s), pick(1, 3));
          // The second tail is mutated from the same string, so the two usually agree at both
          // ends, which is what the tail merge looks for.
          if (pick(0, 1)) addBranch(refV_[i], nullptr, mutate(s), 1);
          break;
        }
        case 3: {  // a source head into the reference
          int j = pick(1, n - 1);
          addBranch(nullptr, refV_[j], mutate(refBefore(j, pick(3, 15))), pick(1, 2));
          break;
        }
        case 4: {  // a predecessor identical to the reference one
          int j = pick(2, n - 1);
          // The piece is copied unmutated, and the start is at most j - 2, so the branch bypasses
          // the reference vertex j - 1 and enters j with the same sequence.
          addBranch(refV_[pick(0, j - 2)], refV_[j], refPieces_[j - 1], 1);
          break;
        }
      }
    }
  }

  int32_t counter = 0;
  // Declared after counter because members are initialised in this order, and g receives the
  // counter's address.
  SeqGraph g;

 private:
  // Both ends are included. The engine's output is fixed by the seed, but the standard leaves the
  // distribution's mapping open, so a seed may give another graph with another standard library.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string randomBases(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[pick(0, 3)];
    return s;
  }
  // Returns a string that differs from s and is never empty, since a single base gets a G in front
  // instead of being erased. Every branch vertex can then hold at least one base.
  std::string mutate(std::string s) {
    if (s.empty()) return "A";
    size_t at = pick(0, static_cast<int>(s.size()) - 1);
    switch (pick(0, 2)) {
      case 0: s[at] = s[at] == 'A' ? 'C' : 'A'; break;
      case 1: s.insert(at, randomBases(pick(1, 3))); break;
      default:
        if (s.size() > 1) s.erase(at, 1);
        else s = "G" + s;
    }
    return s;
  }
  std::string refAfter(int i, int len) {
    std::string s;
    // Whole pieces are added, so the result may exceed len, or fall short of it where the
    // reference ends.
    for (size_t k = i + 1; k < refPieces_.size() && static_cast<int>(s.size()) < len; ++k)
      s += refPieces_[k];
    return s;
  }
  std::string refBefore(int j, int len) {
    std::string s;
    for (int k = j - 1; k >= 0 && static_cast<int>(s.size()) < len; --k) s = refPieces_[k] + s;
    return s;
  }
  // A non-reference path spelling s in `pieces` vertices from `from` to `to` (either may be null).
  void addBranch(vertex from, vertex to, const std::string& s, int pieces) {
    // No more pieces than bases, so no vertex is empty.
    pieces = std::max(1, std::min<int>(pieces, static_cast<int>(s.size())));
    vertex prev = from;
    size_t at = 0;
    for (int p = 0; p < pieces; ++p) {
      // Each later vertex keeps at least one base. With 5 bases in 3 pieces the first takes 1 to
      // 3, and the last takes whatever is left.
      size_t n = p + 1 == pieces ? s.size() - at : 1 + pick(0, static_cast<int>(s.size() - at) - (pieces - p));
      vertex v = addSeqVertex(g, s.substr(at, n));
      at += n;
      if (prev) g.addEdge(prev, v, SimpleEdge(false, pick(1, 3)));
      prev = v;
    }
    if (to) g.addEdge(prev, to, SimpleEdge(false, pick(1, 3)));
  }

  std::mt19937 rng_;
  std::vector<std::string> refPieces_;
  std::vector<vertex> refV_;
};

// How many graphs offer each step a vertex it changes (tried on copies).
void countApplicableSteps(const SeqGraph& g, int counts[4]) {
  using Step = bool (*)(SeqGraph&, vertex);
  const Step steps[4] = {SeqGraphUtil::mergeDiamonds, SeqGraphUtil::mergeTails,
                         SeqGraphUtil::splitSuffix, SeqGraphUtil::mergeSuffix};
  for (int s = 0; s < 4; ++s) {
    // A fresh copy for each step keeps one step's change from hiding or creating work for the
    // next.
    std::unique_ptr<SeqGraph> copy(SeqGraphUtil::copyGraph(g));
    for (auto [it, end] = copy->vertexRange(); it != end; ++it) {
      if (steps[s](*copy, *it)) {  // the step may have removed *it
        ++counts[s];
        // The iterator may be invalid after a change, so the search must stop here. This also
        // counts a graph at most once per step.
        break;
      }
    }
  }
}

TEST(SeqGraphSimplify, RandomGraphsKeepWhatTheySpell) {
  int shrunk = 0, applicable[4] = {0, 0, 0, 0};
  for (uint32_t seed = 1; seed <= 1000; ++seed) {
    RandomGraph r(seed);
    r.build();
    size_t before = r.g.numVertices();
    std::set<std::string> paths = pathStrings(r.g);
    std::string ref = refPath(r.g);
    {
      // The steps are counted on a zipped copy, so r.g itself enters the simplification as it was
      // built.
      std::unique_ptr<SeqGraph> zipped(SeqGraphUtil::copyGraph(r.g));
      SeqGraphUtil::zipChains(*zipped);
      countApplicableSteps(*zipped, applicable);
    }
    ASSERT_NO_THROW(SeqGraphUtil::simplifyGraph(false, r.g, "", 2147483647)) << seed;
    ASSERT_EQ(paths, pathStrings(r.g)) << "seed " << seed;
    ASSERT_EQ(ref, refPath(r.g)) << "seed " << seed;
    std::unique_ptr<SeqGraph> copy(SeqGraphUtil::copyGraph(r.g));
    // The copy must be compared before zipChains runs on it, because that call may change it.
    ASSERT_TRUE(SeqGraphUtil::sameGraph(*copy, r.g));
    ASSERT_FALSE(SeqGraphUtil::zipChains(*copy)) << "seed " << seed;
    shrunk += r.g.numVertices() < before;
  }
  EXPECT_GT(shrunk, 900);
  // Without these floors the test could pass on graphs that give some step nothing to change.
  for (int n : applicable)
    EXPECT_GT(n, 20) << "diamonds " << applicable[0] << ", tails " << applicable[1]
                     << ", suffix splits " << applicable[2] << ", suffix merges " << applicable[3];
}

}  // namespace
