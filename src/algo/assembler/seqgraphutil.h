// Simplification of a sequence graph into an equivalent graph with fewer, longer vertices:
// linear chains are zipped, bubbles whose branches share leading or trailing bases have them
// factored out, sink branches that share sequence are merged, the common trailing bases of a
// vertex's predecessors are split off and identical predecessors are merged into their
// successor. Every transformation keeps the set of strings the graph spells between its sources
// and sinks. The results depend on the graph's vertex, edge and adjacency orders.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "algo/assembler/graph.h"

namespace GRAPH {

// The split of a list of vertices (at least 2) that share a prefix and/or suffix: the split graph
// holds a prefix vertex P, a suffix vertex S and a middle vertex for what each listed vertex has
// between them; applySplit moves that structure into the outer graph in place of the list.
class SplitSharedSequence {
 public:
  using vertex = SeqGraph::vertex;

  // Throws std::runtime_error "number of toSplits < 2".
  SplitSharedSequence(SeqGraph& graph, std::vector<vertex> toSplit);
  virtual ~SplitSharedSequence();
  SplitSharedSequence(const SplitSharedSequence&) = delete;
  SplitSharedSequence& operator=(const SplitSharedSequence&) = delete;

  void buildSplitGraph();
  // top and bottom may be null. Throws std::runtime_error "splitGraph is NULL" before
  // buildSplitGraph.
  void applySplit(vertex top, vertex bottom);

  SeqGraph& graph;
  std::string prefix;
  std::string suffix;
  vertex prefixV = nullptr;  // in the split graph
  vertex suffixV = nullptr;
  std::vector<vertex> toSplit;
  SeqGraph* splitGraph = nullptr;
  std::vector<vertex> middles;  // in the split graph
};

}  // namespace GRAPH

namespace SeqGraphUtil {

using GRAPH::SeqGraph;
using vertex = SeqGraph::vertex;

// One cycle of simplification: whether it changed the graph.
using CycleFunction = std::function<bool(SeqGraph&, int cycle, const std::string& dumpPrefix,
                                         bool debug)>;

// Zips once, then runs cycles until one changes nothing, the graph equals the one of the
// previous cycle (compared from the eighth cycle on) or maxCycles cycles ran. After 101 changing
// cycles throws std::runtime_error "Infinite loop detected in simplification routines for kmer
// graph <k>", with debug leaving the graph's dot text in dumpPrefix + "debugMeMark.dot".
void simplifyGraph(bool debug, SeqGraph& graph, const std::string& dumpPrefix, int maxCycles);
// The same driver over another cycle function (tests drive the cycle bookkeeping with it).
void simplifyGraphWith(bool debug, SeqGraph& graph, const std::string& dumpPrefix, int maxCycles,
                       const CycleFunction& cycle);

// Without debug performs the first kind of step that changes the graph (diamonds, tails, suffix
// splits, suffix merges, then the zip); with debug runs them all and dumps the graph between
// them to standard error.
bool simplifyGraphOnce(SeqGraph& graph, int cycle, const std::string& dumpPrefix, bool debug);

// The single steps; each returns whether it changed the graph.
bool mergeDiamonds(SeqGraph& graph, vertex top);
bool mergeTails(SeqGraph& graph, vertex top);
bool splitSuffix(SeqGraph& graph, vertex v);  // throws std::runtime_error "v is NULL_Vertex"
bool mergeSuffix(SeqGraph& graph, vertex v);
bool zipChains(SeqGraph& graph);

// A copy with the same kmer size, counter, vertex numbers and edge order; the copy owns nothing
// of the graph.
SeqGraph* copyGraph(const SeqGraph& graph);
// Equal sizes, vertex numbers pairwise in list order and edges pairwise in list order.
bool sameGraph(const SeqGraph& a, const SeqGraph& b);

}  // namespace SeqGraphUtil
