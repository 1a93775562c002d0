// The directed graphs of local assembly: the kmer graph that reads are threaded into and the
// sequence graph derived from it.
//
// Storage is a Boost adjacency_list whose choices the assembler relies on: vertices in a linked
// list (a handle stays valid until its vertex is removed; iteration follows insertion order),
// out- and in-edges per vertex in insertion-ordered vectors, and all edges in one insertion-
// ordered list. Each vertex carries a colour, a 64-bit scratch index word and its data; each
// edge a colour word (a mark) and its edge object by value. Graphs are never shared between
// threads.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/graph/adjacency_list.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/nodearena.h"

namespace GRAPH {

// The selectors of the vertex and edge lists (std::list) and of each vertex's edge lists
// (std::vector), over NodeAllocator.
struct nodeListS {};
struct nodeVecS {};

}  // namespace GRAPH

namespace boost {
template <class ValueType>
struct container_gen<GRAPH::nodeListS, ValueType> {
  typedef std::list<ValueType, GRAPH::NodeAllocator<ValueType>> type;
};
template <>
struct parallel_edge_traits<GRAPH::nodeListS> {
  typedef allow_parallel_edge_tag type;
};
template <class ValueType>
struct container_gen<GRAPH::nodeVecS, ValueType> {
  typedef std::vector<ValueType, GRAPH::NodeAllocator<ValueType>> type;
};
template <>
struct parallel_edge_traits<GRAPH::nodeVecS> {
  typedef allow_parallel_edge_tag type;
};
}  // namespace boost

namespace GRAPH {

struct vertex_data_t {
  typedef boost::vertex_property_tag kind;
};
struct edge_data_t {
  typedef boost::edge_property_tag kind;
};

// An edge of the sequence graph: its weight and whether it lies on the reference path.
class SimpleEdge {
 public:
  SimpleEdge() = default;
  SimpleEdge(bool ref, int32_t mult) : multiplicity(mult), isRef(ref) {}
  virtual ~SimpleEdge() = default;
  SimpleEdge(const SimpleEdge&) = default;
  SimpleEdge& operator=(const SimpleEdge&) = default;
  virtual std::string toString() const { return std::to_string(multiplicity); }

  int32_t multiplicity = 0;  // supporting sequence crossings; given alleles count 1000
  bool isRef = false;
};

// An edge of the kmer graph, which also keeps the largest per-sample counts: the smallest of
// them is the weight that pruning looks at, so an edge seen often in one sample only is not
// kept alive by that sample alone.
class MultiSampleEdge : public SimpleEdge {
 public:
  // Throws std::runtime_error "singleSampleCapacity <= 0" for capacity 0.
  MultiSampleEdge(bool ref, int32_t mult, uint64_t capacity);
  // Edges are copied only when inserted, right after construction: the copy restarts its
  // per-sample counts from its multiplicity.
  MultiSampleEdge(const MultiSampleEdge& o);
  MultiSampleEdge& operator=(const MultiSampleEdge& o);
  // "12/5": multiplicity and pruning multiplicity.
  std::string toString() const override;

  uint64_t pruningMultiplicity() const { return singleSampleMultiplicities.front(); }
  // Ends the current sample: its count joins the retained ones (the smallest is dropped beyond
  // the capacity) and the current count restarts at 0.
  void flushSingleSampleMultiplicity();

  uint64_t currentSingleSampleMultiplicity = 0;
  uint64_t singleSampleCapacity = 1;
  // Min-heap, never empty. Kept inline for the usual few samples: every kmer graph edge has one.
  boost::container::small_vector<uint64_t, 4> singleSampleMultiplicities;
};

// The vertex data of the sequence graph.
struct SeqStringVertex {
  std::string sequence;
  char info = 0;  // one-character mark printed after the label; 0 for none
  bool isRef = false;
  int32_t number = -1;

  std::string text() const { return "SV_" + std::to_string(number) + "_" + sequence; }
  std::string label(bool /*hasIncoming*/) const { return sequence; }
};

template <typename V, typename E>
using GraphStorage = boost::adjacency_list<
    nodeVecS, nodeListS, boost::bidirectionalS,
    boost::property<boost::vertex_color_t, boost::default_color_type,
                    boost::property<boost::vertex_index_t, uint64_t,
                                    boost::property<vertex_data_t, V>>>,
    boost::property<boost::edge_color_t, uint32_t, boost::property<edge_data_t, E>>,
    boost::no_property, nodeListS>;

// A directed multigraph container that owns its vertex data and edge objects.
template <typename V, typename E>
class DirectedGraph : public GraphStorage<V, E> {
 public:
  using Storage = GraphStorage<V, E>;
  using vertex = typename boost::graph_traits<Storage>::vertex_descriptor;
  using edge = typename boost::graph_traits<Storage>::edge_descriptor;

  DirectedGraph() = default;
  virtual ~DirectedGraph() { releaseVertices(); }
  DirectedGraph(const DirectedGraph&) = delete;
  DirectedGraph& operator=(const DirectedGraph&) = delete;

  Storage& storage() { return *this; }
  const Storage& storage() const { return *this; }

  V& data(vertex v) { return boost::get(vertex_data_t(), storage())[v]; }
  const V& data(vertex v) const { return boost::get(vertex_data_t(), storage())[v]; }
  E& edgeData(edge e) { return boost::get(edge_data_t(), storage())[e]; }
  const E& edgeData(edge e) const { return boost::get(edge_data_t(), storage())[e]; }
  uint64_t& index(vertex v) { return boost::get(boost::vertex_index, storage())[v]; }
  boost::default_color_type& color(vertex v) {
    return boost::get(boost::vertex_color, storage())[v];
  }
  uint32_t& edgeColor(edge e) { return boost::get(boost::edge_color, storage())[e]; }

  vertex source(edge e) const { return boost::source(e, storage()); }
  vertex target(edge e) const { return boost::target(e, storage()); }
  size_t outDegree(vertex v) const { return boost::out_degree(v, storage()); }
  size_t inDegree(vertex v) const { return boost::in_degree(v, storage()); }
  size_t numVertices() const { return boost::num_vertices(storage()); }
  size_t numEdges() const { return boost::num_edges(storage()); }
  auto vertexRange() const { return boost::vertices(storage()); }
  auto edgeRange() const { return boost::edges(storage()); }
  auto outEdges(vertex v) const { return boost::out_edges(v, storage()); }
  auto inEdges(vertex v) const { return boost::in_edges(v, storage()); }

  // Appends a vertex with default data.
  vertex addVertex() {
    // Boost's own add_vertex takes each vertex from the general heap; the graphs here make
    // and drop them by the thousand, so they come from the node arena like the edge nodes.
    // Every vertex is made here and released by removeVertex, clear or the destructor.
    StoredVertex* sv = VertexAllocator().allocate(1);
    ::new (static_cast<void*>(sv)) StoredVertex;
    try {
      sv->m_position = this->m_vertices.insert(this->m_vertices.end(), sv);
    } catch (...) {
      destroyVertex(sv);
      throw;
    }
    vertex v = sv;
    color(v) = boost::white_color;
    index(v) = 0;
    data(v) = V();
    return v;
  }
  // Unlinks the edge everywhere and destroys its object. The edge must be in the graph.
  void removeEdge(vertex /*source*/, edge e) { boost::remove_edge(e, storage()); }
  // Removes the incident edges (incoming first) and then the vertex; false for a null vertex.
  virtual bool removeVertex(vertex v) {
    if (v == nullVertex()) return false;
    while (inDegree(v) > 0) boost::remove_edge(*boost::in_edges(v, storage()).first, storage());
    while (outDegree(v) > 0) boost::remove_edge(*boost::out_edges(v, storage()).first, storage());
    StoredVertex* sv = static_cast<StoredVertex*>(v);
    this->m_vertices.erase(sv->m_position);
    destroyVertex(sv);
    return true;
  }
  // Removes every vertex and edge.
  void clear() {
    releaseVertices();
    this->m_edges.clear();
  }
  // Merges into an existing source->target edge (multiplicities add, isRef ORs; the vertices'
  // flags stay) or appends a new one, which marks both vertices isRef when it is a reference
  // edge. Parallel edges are never made.
  edge addEdge(vertex s, vertex t, const E& value) {
    for (auto [it, end] = outEdges(s); it != end; ++it) {
      if (target(*it) != t) continue;
      E& ex = edgeData(*it);
      ex.multiplicity += value.multiplicity;
      ex.isRef = ex.isRef || value.isRef;
      return *it;
    }
    return appendEdge(s, t, value);
  }
  // Appends a new source->target edge without looking for an existing one.
  edge appendEdge(vertex s, vertex t, const E& value) {
    edge e = boost::add_edge(s, t, typename Storage::edge_property_type(0, value), storage()).first;
    if (value.isRef) {
      data(s).isRef = true;
      data(t).isRef = true;
    }
    return e;
  }
  // The existing source->target edge, if any.
  bool findEdge(vertex s, vertex t, edge& out) const {
    for (auto [it, end] = outEdges(s); it != end; ++it)
      if (target(*it) == t) {
        out = *it;
        return true;
      }
    return false;
  }

  static vertex nullVertex() { return boost::graph_traits<Storage>::null_vertex(); }

 private:
  using StoredVertex = typename Storage::stored_vertex;
  using VertexAllocator = NodeAllocator<StoredVertex>;

  static void destroyVertex(StoredVertex* sv) {
    sv->~StoredVertex();
    VertexAllocator().deallocate(sv, 1);
  }
  // Leaves the vertex list empty, so Boost's destructor has no vertex of its own to free.
  void releaseVertices() {
    for (void* v : this->m_vertices) destroyVertex(static_cast<StoredVertex*>(v));
    this->m_vertices.clear();
  }
};

// A sequence or kmer graph: a DirectedGraph with its kmer size, its recorded reference source
// and sink, and the counter that numbers its vertices.
template <typename V, typename E>
class SeqBaseGraph : public DirectedGraph<V, E> {
 public:
  using Base = DirectedGraph<V, E>;
  using typename Base::edge;
  using typename Base::vertex;

  // vertexCounter is shared by the graphs of one assembler, so numbers never repeat among them;
  // null gives the graph a counter of its own. Throws std::runtime_error for kmerSize < 1.
  SeqBaseGraph(int32_t k, int32_t* counter) : kmerSize(k), vertexCounter(counter) {
    if (k < 1) throw std::runtime_error("kmerSize must >= 1");
    if (!vertexCounter) vertexCounter = &ownCounter_;
  }

  // The next vertex number.
  int32_t nextNumber() { return (*vertexCounter)++; }

  bool hasRefEdgeIn(vertex v) const {
    for (auto [it, end] = this->inEdges(v); it != end; ++it)
      if (this->edgeData(*it).isRef) return true;
    return false;
  }
  bool hasRefEdgeOut(vertex v) const {
    for (auto [it, end] = this->outEdges(v); it != end; ++it)
      if (this->edgeData(*it).isRef) return true;
    return false;
  }

  vertex findReferenceSource() const { return findReferenceEnd(refSource, true); }
  vertex findReferenceSink() const { return findReferenceEnd(refSink, false); }

  // The source test of one vertex: the recorded source when there is one; otherwise a vertex
  // with outgoing and no incoming reference edge, or the vertex of a one-vertex graph.
  bool isRefSource(vertex v) const {
    if (refSource) return v == refSource;
    if (hasRefEdgeIn(v)) return false;
    if (hasRefEdgeOut(v)) return true;
    return this->numVertices() == 1;
  }
  bool isRefSink(vertex v) const {
    if (refSink) return v == refSink;
    if (hasRefEdgeOut(v)) return false;
    if (hasRefEdgeIn(v)) return true;
    return this->numVertices() == 1;
  }

  // Removes every vertex without edges except the reference source.
  void removeSingletonOrphanVertices() {
    std::vector<vertex> orphans;
    for (auto [it, end] = this->vertexRange(); it != end; ++it) {
      vertex v = *it;
      if (this->inDegree(v) != 0 || this->outDegree(v) != 0) continue;
      if (refSource ? v == refSource : this->numVertices() == 1) continue;
      orphans.push_back(v);
    }
    for (vertex v : orphans) this->removeVertex(v);
  }

  // Depth-first search with an explicit stack; leaves every vertex black.
  bool hasCycle() {
    using boost::black_color;
    using boost::gray_color;
    using boost::white_color;
    for (auto [it, end] = this->vertexRange(); it != end; ++it) this->color(*it) = white_color;
    using OutIt = typename boost::graph_traits<typename Base::Storage>::out_edge_iterator;
    // Kept per thread: a graph's search runs as deep as its reference is long, and every kmer
    // size of every region asks once.
    thread_local std::vector<std::pair<vertex, std::pair<OutIt, OutIt>>> stack;
    stack.clear();
    bool cycle = false;
    for (auto [it, end] = this->vertexRange(); it != end; ++it) {
      if (this->color(*it) != white_color) continue;
      this->color(*it) = gray_color;
      stack.push_back({*it, this->outEdges(*it)});
      while (!stack.empty()) {
        auto& [v, range] = stack.back();
        if (range.first == range.second) {
          this->color(v) = black_color;
          stack.pop_back();
          continue;
        }
        vertex t = this->target(*range.first++);
        if (this->color(t) == gray_color) {
          cycle = true;
        } else if (this->color(t) == white_color) {
          this->color(t) = gray_color;
          stack.push_back({t, this->outEdges(t)});
        }
      }
    }
    return cycle;
  }

  int32_t kmerSize;
  vertex refSource = nullptr;
  vertex refSink = nullptr;
  int32_t* vertexCounter;

 private:
  vertex findReferenceEnd(vertex recorded, bool source) const {
    if (recorded) {
      for (auto [it, end] = this->vertexRange(); it != end; ++it)
        if (*it == recorded) return recorded;
      return nullptr;
    }
    for (auto [it, end] = this->vertexRange(); it != end; ++it) {
      bool in = hasRefEdgeIn(*it), out = hasRefEdgeOut(*it);
      if (source ? (!in && out) : (!out && in)) return *it;
    }
    if (this->numVertices() == 1) return *this->vertexRange().first;
    return nullptr;
  }

  int32_t ownCounter_ = 0;
};

using SeqGraph = SeqBaseGraph<SeqStringVertex, SimpleEdge>;

// Graphviz text of a graph: edges in edge order (a second, red line for reference edges; edges
// of multiplicity 1..pruneFactor dotted), then vertices in vertex order.
template <typename V, typename E>
void writeDot(const DirectedGraph<V, E>& g, std::ostream& out, int pruneFactor, bool withHeader) {
  std::string s;
  if (withHeader) s += "digraph assemblyGraphs {\n";
  for (auto [it, end] = g.edgeRange(); it != end; ++it) {
    const E& e = g.edgeData(*it);
    std::string src = g.data(g.source(*it)).text(), dst = g.data(g.target(*it)).text();
    s += "\t" + src + " -> " + dst + " [";
    if (e.multiplicity > 0 && e.multiplicity <= pruneFactor) s += "style=dotted,color=grey,";
    s += "label=\"" + e.toString() + "\"];\n";
    if (e.isRef) s += "\t" + src + " -> " + dst + " [color=red];\n";
  }
  for (auto [it, end] = g.vertexRange(); it != end; ++it) {
    const V& v = g.data(*it);
    s += "\t" + v.text() + " [label=\"" + v.label(g.inDegree(*it) > 0);
    if (v.info) s += v.info;
    s += "\",shape=box]\n";
  }
  if (withHeader) s += "}\n";
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

}  // namespace GRAPH
