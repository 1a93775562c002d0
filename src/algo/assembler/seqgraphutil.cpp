/*
 * Rewrites a sequence graph step by step until sequence shared by neighbouring branches is held
 * once and plain chains are single vertices. A cycle looks for diamonds, tails with a common part,
 * predecessors with a common suffix and identical predecessors, and zips linear runs; cycles
 * repeat until one changes nothing or a limit is met. Diamonds and tails go through
 * SplitSharedSequence, which finds the common ends on construction, then needs buildSplitGraph
 * before applySplit. New vertices take their numbers from one counter shared with the helper
 * graphs, and those numbers later identify vertices, so even failed attempts that draw numbers
 * affect the result.
 */
#include "algo/assembler/seqgraphutil.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "base/logger.h"

namespace GRAPH {

namespace {

using vertex = SeqGraph::vertex;

// Multiplicity and reference flag of x's only edge on one side, else 0 and x's own flag.
SimpleEdge sideTemplate(const SeqGraph& g, vertex x, bool incoming) {
  if (incoming && g.inDegree(x) == 1) return g.edgeData(*g.inEdges(x).first);
  if (!incoming && g.outDegree(x) == 1) return g.edgeData(*g.outEdges(x).first);
  return SimpleEdge(g.data(x).isRef, 0);
}

// The number is carried over instead of drawn anew, so a vertex moved out of a split graph keeps
// the one it got there, and a copied graph can be compared with its original by number.
vertex copyVertex(SeqGraph& to, const SeqStringVertex& from) {
  vertex v = to.addVertex();
  SeqStringVertex& d = to.data(v);
  d.sequence = from.sequence;
  d.info = from.info;
  d.number = from.number;
  return v;
}

}  // namespace

SplitSharedSequence::SplitSharedSequence(SeqGraph& g, std::vector<vertex> list)
    : graph(g), toSplit(std::move(list)) {
  if (toSplit.size() < 2) throw std::runtime_error("number of toSplits < 2");
  size_t m = SIZE_MAX;
  for (vertex v : toSplit) m = std::min(m, graph.data(v).sequence.size());
  // An empty sequence among the vertices leaves both prefix and suffix empty.
  if (m < 1) return;
  const std::string& first = graph.data(toSplit[0]).sequence;
  size_t p = 0;
  for (; p < m; ++p) {
    bool agree = true;
    for (vertex v : toSplit) agree = agree && graph.data(v).sequence[p] == first[p];
    if (!agree) break;
  }
  prefix = first.substr(0, p);
  // The shortest sequence is all prefix, so no base of it is left for a suffix.
  if (p == m) return;
  size_t s = 0;
  // Stopping at m - p keeps prefix and suffix from overlapping in the shortest sequence. For ATA
  // and ATTA the prefix is AT and m - p is 1, so the suffix is A; without the limit it would be TA
  // and use the T of ATA twice.
  for (; s < m - p; ++s) {
    char c = first[first.size() - 1 - s];
    bool agree = true;
    for (vertex v : toSplit) {
      const std::string& q = graph.data(v).sequence;
      agree = agree && q[q.size() - 1 - s] == c;
    }
    if (!agree) break;
  }
  suffix = first.substr(first.size() - s);
}

SplitSharedSequence::~SplitSharedSequence() { delete splitGraph; }

void SplitSharedSequence::buildSplitGraph() {
  delete splitGraph;
  splitGraph = nullptr;
  middles.clear();
  // Sharing the counter gives the new vertices numbers that still fit when they are copied into
  // the main graph.
  splitGraph = new SeqGraph(graph.kmerSize, graph.vertexCounter);
  SeqGraph& sg = *splitGraph;
  prefixV = sg.addVertex();
  sg.data(prefixV).sequence = prefix;
  sg.data(prefixV).number = sg.nextNumber();
  suffixV = sg.addVertex();
  sg.data(suffixV).sequence = suffix;
  sg.data(suffixV).number = sg.nextNumber();
  for (vertex x : toSplit) {
    SimpleEdge in = sideTemplate(graph, x, true), out = sideTemplate(graph, x, false);
    const std::string& seq = graph.data(x).sequence;
    size_t used = prefix.size() + suffix.size();
    // A sequence that is nothing but prefix and suffix gets no middle vertex and becomes a direct
    // edge. In the ATA and ATTA case, ATA is the edge from AT to A, and ATTA has the middle T.
    if (seq.size() > used) {
      vertex mid = sg.addVertex();
      sg.data(mid).sequence = seq.substr(prefix.size(), seq.size() - used);
      sg.data(mid).number = sg.nextNumber();
      middles.push_back(mid);
      sg.addEdge(prefixV, mid, in);
      sg.addEdge(mid, suffixV, out);
    } else {
      sg.addEdge(prefixV, suffixV, SimpleEdge(in.isRef || out.isRef, in.multiplicity + out.multiplicity));
    }
  }
}

// Replaces the split vertices by copies of the middles, plus prefix and suffix vertices where
// needed, between top and bottom. Either end may be null. The handles in toSplit are dead
// afterwards, so the split graph cannot be built again from them.
void SplitSharedSequence::applySplit(vertex top, vertex bottom) {
  if (!splitGraph) throw std::runtime_error("splitGraph is NULL");
  SeqGraph& sg = *splitGraph;
  // The originals can go first because buildSplitGraph has already taken their sequences and edge
  // data.
  for (vertex v : toSplit) graph.removeVertex(v);
  std::unordered_map<vertex, vertex> copies;
  for (vertex m : middles) copies[m] = copyVertex(graph, sg.data(m));

  SeqGraph::edge direct;
  bool onlyDirect = sg.findEdge(prefixV, suffixV, direct) && sg.outDegree(prefixV) == 1;
  // An empty prefix vertex is made only when there is no top for the middles to hang from;
  // otherwise they attach to top itself. The suffix side works alike, so mergeTails, which passes
  // no bottom, gets an empty closing vertex when its tails share only a prefix and have middles.
  bool needP = !prefix.empty() || (!top && !onlyDirect);
  bool needS = !suffix.empty() || (!bottom && !onlyDirect);

  vertex topConn = top, bottomConn = bottom;
  if (needP) {
    topConn = copyVertex(graph, sg.data(prefixV));
    // The link to the prefix vertex is a reference edge if any branch behind it is; its
    // multiplicity is a plain 1, not a sum over the branches.
    if (top) graph.addEdge(top, topConn, SimpleEdge(sg.hasRefEdgeOut(prefixV), 1));
  }
  if (needS) {
    bottomConn = copyVertex(graph, sg.data(suffixV));
    if (bottom) graph.addEdge(bottomConn, bottom, SimpleEdge(sg.hasRefEdgeIn(suffixV), 1));
  }
  if (topConn) {
    for (auto [it, end] = sg.outEdges(prefixV); it != end; ++it) {
      vertex t = sg.target(*it);
      if (t == suffixV) {
        if (bottomConn) graph.addEdge(topConn, bottomConn, sg.edgeData(*it));
      } else {
        graph.addEdge(topConn, copies.at(t), sg.edgeData(*it));
      }
    }
  }
  if (bottomConn) {
    for (auto [it, end] = sg.inEdges(suffixV); it != end; ++it) {
      vertex s = sg.source(*it);
      // The direct edge was already added by the loop over the prefix's out-edges.
      if (s != prefixV) graph.addEdge(copies.at(s), bottomConn, sg.edgeData(*it));
    }
  }
}

}  // namespace GRAPH

namespace SeqGraphUtil {

using GRAPH::SimpleEdge;
using GRAPH::SplitSharedSequence;

namespace {

// Made before main, like every module's named logger.
const Logger logger("SeqGraphUtil");

const Logger& seqGraphLogger() { return logger; }

std::vector<vertex> targets(const SeqGraph& g, vertex v) {
  std::vector<vertex> out;
  for (auto [it, end] = g.outEdges(v); it != end; ++it) out.push_back(g.target(*it));
  return out;
}

std::vector<vertex> sources(const SeqGraph& g, vertex v) {
  std::vector<vertex> out;
  for (auto [it, end] = g.inEdges(v); it != end; ++it) out.push_back(g.source(*it));
  return out;
}

// Applies step to the vertices in list order, restarting after every change, until a full pass
// changes nothing.
template <typename Step>
bool scan(SeqGraph& g, Step step) {
  bool any = false;
  for (bool again = true; again;) {
    again = false;
    for (auto [it, end] = g.vertexRange(); it != end; ++it) {
      // A change may remove the vertex under the iterator, so the pass starts over. A step must
      // return true only if it changed the graph, or this would never end.
      if (step(*it)) {
        any = again = true;
        break;
      }
    }
  }
  return any;
}

// splitSuffix tries each vertex number at most once per cycle.
bool scanSplitSuffix(SeqGraph& g) {
  // The set lives for one call, so the next cycle tries every vertex afresh. Vertices made by a
  // split carry new numbers and still get their turn in this scan.
  std::set<int32_t> tried;
  return scan(g, [&](vertex v) {
    if (!tried.insert(g.data(v).number).second) return false;
    return splitSuffix(g, v);
  });
}

// Writes to standard error; the name is only a heading there, although it looks like a file name.
void dump(const SeqGraph& g, const std::string& name) {
  std::cerr << name << '\n';
  std::cerr.flush();
  GRAPH::writeDot(g, std::cerr, 0, true);
  std::cerr.flush();
}

std::string cycleName(const std::string& prefix, int cycle, const char* step) {
  return prefix + "simplifyGraph." + std::to_string(cycle) + "." + step + ".dot";
}

}  // namespace

bool mergeDiamonds(SeqGraph& g, vertex top) {
  std::vector<vertex> mids = targets(g, top);
  if (mids.size() < 2) return false;
  vertex bottom = nullptr;
  for (vertex m : mids) {
    // An in-degree of 1 means top is the only way in, and also rules out a middle listed twice
    // through parallel edges, which applySplit would remove twice.
    if (m == top || g.outDegree(m) < 1 || g.inDegree(m) != 1) return false;
    for (auto [it, end] = g.outEdges(m); it != end; ++it) {
      vertex t = g.target(*it);
      if (bottom && t != bottom) return false;
      bottom = t;
    }
  }
  // Anything else entering bottom would make the in-degree differ from the number of middles, and
  // the shape is then no closed diamond.
  if (bottom == top || g.inDegree(bottom) != mids.size()) return false;
  for (vertex m : mids)
    if (m == bottom) return false;
  SplitSharedSequence split(g, mids);
  if (split.prefix.empty() && split.suffix.empty()) {
    // The prefix and suffix vertices of the attempt keep their numbers although none is made.
    *g.vertexCounter += 2;
    return false;
  }
  // Middles ACT and AGT, for example, become A, then C or G, then T.
  split.buildSplitGraph();
  split.applySplit(top, bottom);
  return true;
}

bool mergeTails(SeqGraph& g, vertex top) {
  std::vector<vertex> tails = targets(g, top);
  if (tails.size() < 2) return false;
  for (vertex t : tails)
    if (t == top || g.outDegree(t) != 0 || g.inDegree(t) > 1) return false;
  SplitSharedSequence split(g, tails);
  // One side alone has to reach 10 shared bases: a prefix of 6 with a suffix of 7 is left as it
  // is.
  if (split.prefix.size() < 10 && split.suffix.size() < 10) return false;
  split.buildSplitGraph();
  split.applySplit(top, nullptr);
  return true;
}

// Cuts the longest common suffix off each predecessor of v and gives each its own suffix vertex in
// front of v. Predecessors GAC and TAC become G to AC and T to AC; the two equal AC vertices are
// then ready for mergeSuffix to fold into v.
bool splitSuffix(SeqGraph& g, vertex v) {
  if (!v) throw std::runtime_error("v is NULL_Vertex");
  if (g.inDegree(v) < 2) return false;
  std::vector<vertex> preds = sources(g, v);
  std::vector<vertex> succ = targets(g, v);
  for (vertex p : preds) {
    // With v as its only successor, a predecessor can be replaced without touching other paths. It
    // also cannot feed another predecessor, so the sources collected below outlive the final
    // removal.
    if (p == v || g.outDegree(p) != 1) return false;
    if (std::find(succ.begin(), succ.end(), p) != succ.end()) return false;
  }
  size_t m = SIZE_MAX;
  for (vertex p : preds) m = std::min(m, g.data(p).sequence.size());
  const std::string& first = g.data(preds[0]).sequence;
  size_t s = 0;
  for (; s < m; ++s) {
    char c = first[first.size() - 1 - s];
    bool agree = true;
    for (vertex p : preds) {
      const std::string& q = g.data(p).sequence;
      agree = agree && q[q.size() - 1 - s] == c;
    }
    if (!agree) break;
  }
  // The suffix template takes a number whether or not the split happens.
  g.nextNumber();
  if (s == 0) return false;
  std::string suffix = first.substr(first.size() - s);
  for (vertex p : preds) {
    // A reference source made up of the suffix alone is left whole.
    if (!g.isRefSource(p)) continue;
    if (g.data(p).sequence.size() == s) return false;
    break;
  }
  bool allSuffix = true;
  for (vertex p : preds) allSuffix = allSuffix && g.data(p).sequence.size() == s;
  // With nothing in front of the suffix a split would only rebuild the same vertices and report a
  // change each time.
  if (allSuffix) return false;
  // A predecessor that is all suffix and has no incoming edge would leave a suffix vertex that
  // cannot merge with the others, and the next zip would join every other split back: the
  // graph would swing between the two shapes until the runaway check fails the kmer size.
  for (vertex p : preds)
    if (g.data(p).sequence.size() == s && g.inDegree(p) == 0) return false;

  for (vertex p : preds) {
    vertex sv = g.addVertex();
    g.data(sv).sequence = suffix;
    g.data(sv).number = g.nextNumber();
    SimpleEdge out = g.edgeData(*g.outEdges(p).first);
    // Incoming edges go to the remaining front part, or straight to the suffix vertex when the
    // predecessor was all suffix.
    vertex entry = sv;
    const std::string& ps = g.data(p).sequence;
    if (ps.size() > s) {
      vertex pv = g.addVertex();
      g.data(pv).sequence = ps.substr(0, ps.size() - s);
      g.data(pv).number = g.nextNumber();
      g.addEdge(pv, sv, SimpleEdge(out.isRef, 1));
      entry = pv;
    }
    g.addEdge(sv, v, out);
    std::vector<std::pair<vertex, SimpleEdge>> ins;
    for (auto [it, end] = g.inEdges(p); it != end; ++it)
      ins.emplace_back(g.source(*it), g.edgeData(*it));
    for (auto& [src, e] : ins) g.addEdge(src, entry, e);
  }
  for (vertex p : preds) g.removeVertex(p);
  return true;
}

// Folds the identical predecessors of v into v: two vertices AC before GT become one ACGT that
// takes over all their incoming edges. A single predecessor qualifies too.
bool mergeSuffix(SeqGraph& g, vertex v) {
  std::vector<vertex> preds = sources(g, v);
  if (preds.empty()) return false;
  const std::string& first = g.data(preds[0]).sequence;
  for (vertex p : preds) {
    // A predecessor that starts a path is refused, since its sequence would be prepended with no
    // incoming edge to carry over.
    if (p == v || g.outDegree(p) != 1 || g.inDegree(p) < 1) return false;
    if (g.data(p).sequence != first) return false;
    for (auto [it, end] = g.inEdges(p); it != end; ++it)
      if (g.source(*it) == v) return false;
  }
  vertex m = g.addVertex();
  // Built before the removals below, because first refers to the sequence inside a predecessor.
  g.data(m).sequence = first + g.data(v).sequence;
  g.data(m).number = g.nextNumber();
  std::vector<std::pair<vertex, SimpleEdge>> ins, outs;
  for (vertex p : preds)
    for (auto [it, end] = g.inEdges(p); it != end; ++it)
      ins.emplace_back(g.source(*it), g.edgeData(*it));
  for (auto [it, end] = g.outEdges(v); it != end; ++it)
    outs.emplace_back(g.target(*it), g.edgeData(*it));
  for (auto& [src, e] : ins) g.addEdge(src, m, e);
  for (auto& [dst, e] : outs) g.addEdge(m, dst, e);
  for (vertex p : preds) g.removeVertex(p);
  g.removeVertex(v);
  return true;
}

bool zipChains(SeqGraph& g) {
  // The starts can be listed ahead: a vertex joins a chain only if its sole predecessor has one
  // out-edge, which holds for no start, so zipping one chain never removes another's start.
  std::vector<vertex> starts;
  for (auto [it, end] = g.vertexRange(); it != end; ++it) {
    vertex v = *it;
    if (g.outDegree(v) != 1) continue;
    if (g.inDegree(v) != 1 || g.outDegree(g.source(*g.inEdges(v).first)) >= 2)
      starts.push_back(v);
  }
  bool changed = false;
  std::vector<vertex> chain;
  for (vertex start : starts) {
    chain.assign(1, start);
    bool ref = g.data(start).isRef;
    for (;;) {
      vertex last = chain.back();
      if (g.outDegree(last) != 1) break;
      vertex t = g.target(*g.outEdges(last).first);
      // A chain ends before a self-loop, a return to its start, a vertex with other entries or a
      // change of the reference flag, so reference and non-reference vertices are never zipped
      // together.
      if (t == last || t == start || g.inDegree(t) != 1 || g.data(t).isRef != ref) break;
      chain.push_back(t);
    }
    if (chain.size() < 2) continue;
    std::string seq;
    for (vertex v : chain) seq += g.data(v).sequence;
    vertex n = g.addVertex();
    g.data(n).sequence = std::move(seq);
    g.data(n).number = g.nextNumber();
    std::vector<std::pair<vertex, SimpleEdge>> ins, outs;
    for (auto [it, end] = g.inEdges(chain.front()); it != end; ++it)
      ins.emplace_back(g.source(*it), g.edgeData(*it));
    for (auto [it, end] = g.outEdges(chain.back()); it != end; ++it)
      outs.emplace_back(g.target(*it), g.edgeData(*it));
    for (auto& [dst, e] : outs) g.addEdge(n, dst, e);
    for (auto& [src, e] : ins) g.addEdge(src, n, e);
    for (vertex v : chain) g.removeVertex(v);
    changed = true;
  }
  return changed;
}

// Returns whether the cycle changed the graph, which makes the caller run another.
bool simplifyGraphOnce(SeqGraph& g, int cycle, const std::string& prefix, bool debug) {
  auto diamonds = [&] { return scan(g, [&](vertex v) { return mergeDiamonds(g, v); }); };
  auto tails = [&] { return scan(g, [&](vertex v) { return mergeTails(g, v); }); };
  auto merges = [&] { return scan(g, [&](vertex v) { return mergeSuffix(g, v); }); };
  if (!debug) {
    // The first step that changes something ends the cycle, so zipping waits until the other four
    // find nothing. With debug on, every step runs in each cycle, and the graphs in between can
    // differ.
    if (diamonds() || tails() || scanSplitSuffix(g) || merges()) return true;
    return zipChains(g);
  }
  dump(g, cycleName(prefix, cycle, "1"));
  bool changed = diamonds();
  dump(g, cycleName(prefix, cycle, "2.diamonds"));
  // The call stands before the || so that it runs even when an earlier step has already reported a
  // change.
  changed = tails() || changed;
  dump(g, cycleName(prefix, cycle, "2.tails"));
  changed = scanSplitSuffix(g) || changed;
  dump(g, cycleName(prefix, cycle, "3.split_suffix"));
  changed = merges() || changed;
  dump(g, cycleName(prefix, cycle, "4.merge_suffix"));
  return zipChains(g) || changed;
}

SeqGraph* copyGraph(const SeqGraph& g) {
  auto copy = std::make_unique<SeqGraph>(g.kmerSize, g.vertexCounter);
  std::unordered_map<vertex, vertex> map;
  for (auto [it, end] = g.vertexRange(); it != end; ++it) map[*it] = GRAPH::copyVertex(*copy, g.data(*it));
  for (auto [it, end] = g.edgeRange(); it != end; ++it)
    copy->addEdge(map[g.source(*it)], map[g.target(*it)], g.edgeData(*it));
  return copy.release();
}

// Compares in iteration order and by vertex number, not by sequence; equal graphs stored in
// another order count as different.
bool sameGraph(const SeqGraph& a, const SeqGraph& b) {
  // Equal counts also keep b's iterators in range, as the loops test only the end of a.
  if (a.kmerSize != b.kmerSize || a.numVertices() != b.numVertices() ||
      a.numEdges() != b.numEdges())
    return false;
  std::unordered_map<vertex, vertex> pair;
  auto [ai, ae] = a.vertexRange();
  auto bi = b.vertexRange().first;
  for (; ai != ae; ++ai, ++bi) {
    if (a.data(*ai).number != b.data(*bi).number) return false;
    pair[*ai] = *bi;
  }
  auto [ei, ee] = a.edgeRange();
  auto fi = b.edgeRange().first;
  for (; ei != ee; ++ei, ++fi) {
    const SimpleEdge &x = a.edgeData(*ei), &y = b.edgeData(*fi);
    if (x.multiplicity != y.multiplicity || x.isRef != y.isRef) return false;
    if (pair[a.source(*ei)] != b.source(*fi) || pair[a.target(*ei)] != b.target(*fi)) return false;
  }
  return true;
}

void simplifyGraphWith(bool debug, SeqGraph& g, const std::string& prefix, int maxCycles,
                       const CycleFunction& cycleFn) {
  // Chains are zipped once even when maxCycles allows no cycle.
  zipChains(g);
  if (maxCycles < 1) return;
  std::unique_ptr<SeqGraph> previous;
  for (int c = 0;; ++c) {
    if (!cycleFn(g, c, prefix, debug)) return;
    // A graph that keeps reporting changes but has come back to where it was is done.
    if (c >= 6) {
      if (previous && sameGraph(*previous, g)) return;
      previous.reset(copyGraph(g));
    }
    // Reaching the caller's limit is a normal return. It is tested first, so a maxCycles of 101 or
    // less never ends in the exception; a larger one does if the 101st cycle still reports a
    // change and the graph has not settled.
    if (c + 1 == maxCycles) return;
    if (c + 1 == 101) break;
  }
  if (debug) {
    const Logger& log = seqGraphLogger();
    if (log.level > 0)
      log.log(1, "Infinite loop detected in simpliciation routines.  Writing current graph to "
                 "debugMeMark.dot");
    std::ofstream out(prefix + "debugMeMark.dot");
    GRAPH::writeDot(g, out, 0, true);
  }
  throw std::runtime_error("Infinite loop detected in simplification routines for kmer graph " +
                           std::to_string(g.kmerSize));
}

void simplifyGraph(bool debug, SeqGraph& g, const std::string& prefix, int maxCycles) {
  simplifyGraphWith(debug, g, prefix, maxCycles, simplifyGraphOnce);
}

}  // namespace SeqGraphUtil
