/*
 * Prunes a kmer graph, turns it into a sequence graph and trims that graph's ends. Pruning takes
 * two passes: edges are coloured chain by chain, then those not coloured 4 are removed, so nothing
 * may recolour edges in between. Conversion makes all vertices before the first edge, because an
 * edge needs the images of both its ends.
 */
#include "algo/assembler/seqgraphclean.h"

#include <cstdint>
#include <unordered_set>

namespace SeqGraphClean {

using GRAPH::SeqGraph;
using GRAPH::SeqKmerGraph;
using GRAPH::SimpleEdge;

void pruneLowWeightChains(SeqKmerGraph& g, int pruneFactor) {
  using vertex = SeqKmerGraph::vertex;
  using edge = SeqKmerGraph::edge;
  for (auto [it, end] = g.edgeRange(); it != end; ++it) g.edgeColor(*it) = 0;
  std::vector<edge> chain;
  for (auto [vi, vend] = g.vertexRange(); vi != vend; ++vi) {
    vertex s = *vi;
    size_t in = g.inDegree(s), out = g.outDegree(s);
    if (!(out > 1 || in > 1 || (out >= 1 && in == 0))) continue;
    for (auto [ei, eend] = g.outEdges(s); ei != eend; ++ei) {
      // The walk stops wherever another chain could begin, so no edge lies in two chains and no
      // later walk overwrites its final mark.
      chain.assign(1, *ei);
      for (;;) {
        vertex last = g.target(chain.back());
        if (g.inDegree(last) >= 2 || g.outDegree(last) != 1) break;
        edge next = *g.outEdges(last).first;
        // A cycle of single edges would never end; its edges are all in the chain already.
        if (g.edgeColor(next) == 8) break;
        g.edgeColor(next) = 8;
        chain.push_back(next);
      }
      // One strong edge saves its whole chain: with pruneFactor 2, pruning multiplicities 1, 3, 1
      // all stay, while 1, 1, 1 without a reference edge goes.
      bool strong = false;
      for (edge e : chain) {
        const GRAPH::MultiSampleEdge& d = g.edgeData(e);
        strong = strong || d.pruningMultiplicity() >= static_cast<uint64_t>(pruneFactor) || d.isRef;
      }
      for (edge e : chain) g.edgeColor(e) = strong ? 4 : 0;
    }
  }
}

void pruneGraph(SeqKmerGraph& g, int pruneFactor) {
  // A factor below 1 turns off the orphan removal too, and keeps a negative value from becoming a
  // huge unsigned threshold.
  if (pruneFactor < 1) return;
  pruneLowWeightChains(g, pruneFactor);
  // Collected first, since removing an edge would invalidate the iterator standing on it.
  std::vector<SeqKmerGraph::edge> weak;
  for (auto [it, end] = g.edgeRange(); it != end; ++it)
    if (g.edgeColor(*it) != 4) weak.push_back(*it);
  for (auto e : weak) g.removeEdge(g.source(e), e);
  g.removeSingletonOrphanVertices();
}

SeqGraph* toSequenceGraph(SeqKmerGraph& kg, int32_t* counter) {
  auto* sg = new SeqGraph(kg.kmerSize, counter);
  // Each kmer vertex's index word holds its sequence vertex while the edges are copied.
  auto image = [&](SeqKmerGraph::vertex v) {
    return reinterpret_cast<SeqGraph::vertex>(static_cast<uintptr_t>(kg.index(v)));
  };
  for (auto [it, end] = kg.vertexRange(); it != end; ++it) {
    const GRAPH::MultiSampleKmerVertex& kv = kg.data(*it);
    SeqGraph::vertex v = sg->addVertex();
    GRAPH::SeqStringVertex& d = sg->data(v);
    // With k = 3 the path ACG, CGT, GTA becomes ACG, T, A and still spells ACGTA. A vertex without
    // a kmer keeps an empty sequence.
    if (kv.kmer) {
      if (kg.inDegree(*it) == 0)
        d.sequence.assign(kv.kmer->bases, kv.kmer->length);
      else
        d.sequence.assign(1, kv.kmer->bases[kv.kmer->length - 1]);
    }
    d.info = kv.info;
    d.number = sg->nextNumber();
    kg.index(*it) = reinterpret_cast<uintptr_t>(v);
  }
  for (auto [it, end] = kg.edgeRange(); it != end; ++it) {
    const GRAPH::MultiSampleEdge& e = kg.edgeData(*it);
    sg->addEdge(image(kg.source(*it)), image(kg.target(*it)), SimpleEdge(e.isRef, e.multiplicity));
  }
  return sg;
}

void trimNonReferenceEnds(SeqGraph& g) {
  using edge = SeqGraph::edge;
  SeqGraph::vertex source = g.findReferenceSource(), sink = g.findReferenceSink();
  if (!source || !sink) return;
  // Edge handles are compared by their property block, which stays unique while the walk runs
  // (it adds no edges); a removed edge was seen, so it is never touched again.
  std::unordered_set<void*> seen;
  auto trim = [&](bool upstream) {
    std::deque<edge> work;
    auto append = [&](SeqGraph::vertex v) {
      if (upstream) {
        for (auto [it, end] = g.inEdges(v); it != end; ++it) work.push_back(*it);
      } else {
        for (auto [it, end] = g.outEdges(v); it != end; ++it) work.push_back(*it);
      }
    };
    append(upstream ? source : sink);
    while (!work.empty()) {
      edge e = work.front();
      work.pop_front();
      void* key = e.get_property();
      // Two edges leaving one vertex can both queue that vertex's in-edges, so an edge may turn up
      // twice. The second copy may already be removed and has to be dropped before its data is
      // read.
      if (!seen.insert(key).second) continue;
      if (g.edgeData(e).isRef) continue;
      append(upstream ? g.source(e) : g.target(e));
      g.removeEdge(g.source(e), e);
    }
  };
  trim(true);
  trim(false);
  g.removeSingletonOrphanVertices();
}

}  // namespace SeqGraphClean
