// The reshaping between the kmer graph and the sequence graph whose paths become haplotypes:
// pruning of weak chains, removal of everything off the reference's source-to-sink span,
// conversion of a kmer graph into a sequence graph and trimming of non-reference branches that
// hang off the ends of the reference. All walks use explicit stacks or lists.
#pragma once

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <vector>

#include "algo/assembler/graph.h"
#include "algo/assembler/kmergraph.h"

namespace SeqGraphClean {

// Marks with 4 every edge of a chain that holds at least one strong edge (pruning multiplicity
// at least pruneFactor, or a reference edge) and clears the other marks. A chain starts at a
// vertex with more than one out-edge, more than one in-edge, or out-edges and no in-edge, and
// runs on through vertices with at most one in-edge and exactly one out-edge.
void pruneLowWeightChains(GRAPH::SeqKmerGraph& graph, int pruneFactor);
// pruneLowWeightChains, then removal of the unmarked edges and of the vertices left alone.
void pruneGraph(GRAPH::SeqKmerGraph& graph, int pruneFactor);

// Keeps only the vertices reachable from the reference source that also reach the reference
// sink. Throws std::runtime_error "must have ref source and sink" when either is missing.
template <typename G>
void removeVerticesOffReference(G& g) {
  using vertex = typename G::vertex;
  vertex source = g.findReferenceSource(), sink = g.findReferenceSink();
  if (!source || !sink) throw std::runtime_error("must have ref source and sink");
  std::vector<vertex> stack;
  stack.reserve(std::max<size_t>(1, g.numVertices() / 2));
  auto walk = [&](vertex from, bool forward) {
    for (auto [it, end] = g.vertexRange(); it != end; ++it) g.color(*it) = boost::white_color;
    g.color(from) = boost::gray_color;
    stack.assign(1, from);
    while (!stack.empty()) {
      vertex v = stack.back();
      stack.pop_back();
      auto push = [&](vertex t) {
        if (g.color(t) != boost::white_color) return;
        g.color(t) = boost::gray_color;
        stack.push_back(t);
      };
      if (forward) {
        for (auto [it, end] = g.outEdges(v); it != end; ++it) push(g.target(*it));
      } else {
        for (auto [it, end] = g.inEdges(v); it != end; ++it) push(g.source(*it));
      }
      g.color(v) = boost::black_color;
    }
  };
  walk(source, true);
  for (auto [it, end] = g.vertexRange(); it != end; ++it)
    g.index(*it) = g.color(*it) == boost::black_color ? 1 : 0;
  walk(sink, false);
  std::vector<vertex> off;
  for (auto [it, end] = g.vertexRange(); it != end; ++it)
    if (g.index(*it) == 0 || g.color(*it) != boost::black_color) off.push_back(*it);
  for (vertex v : off) g.removeVertex(v);
}

// A new sequence graph (owned by the caller) numbered from *counter: a kmer vertex without
// incoming edges becomes its whole kmer, every other one its last base; edges keep their total
// multiplicity and reference flag. Throws std::runtime_error "kmerSize must >= 1". Overwrites
// the index words of the kmer graph's vertices.
GRAPH::SeqGraph* toSequenceGraph(GRAPH::SeqKmerGraph& kmerGraph, int32_t* counter);

// Removes the non-reference edges that lead into the reference source or out of the reference
// sink, with every non-reference edge beyond them, then the vertices left without edges. Does
// nothing without a reference source or sink.
void trimNonReferenceEnds(GRAPH::SeqGraph& graph);

}  // namespace SeqGraphClean
