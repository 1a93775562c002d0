#include "algo/assembler/graphpaths.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace GRAPH {
namespace {

using vertex = SeqGraph::vertex;

// A path of a vertex's memo: its score and flag, and the child path it continues with (the
// target's memo and the index in its list; -1 at the sink). Bases are spelled only for the
// paths handed out, so each vertex keeps K small records instead of K texts.
struct PathNode {
  double score;
  bool isReference;
  int32_t child;
  int32_t childIndex;
};

struct PathCandidate {
  bool isRefEdge;
  double logWeight;
  int32_t target;  // memo index of the edge's target
  int index;
  double score;
};

// Scores equal to 8 decimal places are equal keys, so rounding noise never reorders ties.
int64_t heapKey(double score) { return std::llround(score * 1e8); }

// A binary max-heap whose tie order is fixed by its array order, so equal-scoring paths always
// come out in the same order.
class CandidateHeap {
 public:
  bool empty() const { return a_.empty(); }
  void push(const PathCandidate& c) {
    a_.push_back(c);
    size_t i = a_.size() - 1;
    while (i > 0) {
      size_t p = (i - 1) / 2;
      if (!(heapKey(a_[i].score) > heapKey(a_[p].score))) break;
      std::swap(a_[i], a_[p]);
      i = p;
    }
  }
  PathCandidate pop() {
    PathCandidate top = a_.front();
    a_.front() = a_.back();
    a_.pop_back();
    size_t i = 0, n = a_.size();
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1;
      if (l >= n) break;
      size_t c = (r < n && heapKey(a_[r].score) > heapKey(a_[l].score)) ? r : l;
      if (heapKey(a_[i].score) >= heapKey(a_[c].score)) break;
      std::swap(a_[i], a_[c]);
      i = c;
    }
    return top;
  }

 private:
  std::vector<PathCandidate> a_;
};

struct Memo {
  int state = 0;  // 0 not visited, 1 expanding, 2 done
  const std::string* sequence = nullptr;
  std::vector<PathNode> paths;
};

struct PathSearchContext {
  SeqGraph& g;
  int K;
  bool debug;
  vertex sink;
  std::vector<Memo> memo;
  std::vector<uint64_t> oldIndex;
};

// The text of path i of memo entry m: its vertex's sequence followed by its child's text.
std::string spell(const PathSearchContext& ctx, int32_t m, int32_t i) {
  std::string out;
  while (m >= 0) {
    const Memo& e = ctx.memo[m];
    out += *e.sequence;
    const PathNode& n = e.paths[i];
    m = n.child;
    i = n.childIndex;
  }
  return out;
}

// Every target of v is done: merge their lists into v's best K.
void combine(PathSearchContext& ctx, vertex v) {
  SeqGraph& g = ctx.g;
  const int32_t vi = static_cast<int32_t>(g.index(v));
  Memo& m = ctx.memo[vi];
  m.state = 2;
  if (g.outDegree(v) == 0) {
    if (v == ctx.sink) m.paths.push_back({0.0, true, -1, -1});
    return;
  }
  CandidateHeap heap;
  double total = 0;
  size_t count = 0;
  std::vector<PathCandidate> cands;
  for (auto [it, end] = g.outEdges(v); it != end; ++it) {
    const int32_t ti = static_cast<int32_t>(g.index(g.target(*it)));
    const Memo& t = ctx.memo[ti];
    if (t.paths.empty()) continue;
    const SimpleEdge& e = g.edgeData(*it);
    double w = std::max(static_cast<double>(e.multiplicity), 0.5);
    total += w;
    count += t.paths.size();
    double lw = std::log10(w);
    cands.push_back({e.isRef, lw, ti, 0, lw + t.paths[0].score});
  }
  double norm = cands.empty() ? 0 : std::log10(total);
  for (PathCandidate& c : cands) {
    c.logWeight -= norm;
    c.score -= norm;
    heap.push(c);
  }
  size_t want = std::min(count, static_cast<size_t>(ctx.K));
  m.paths.reserve(want);
  while (m.paths.size() < want && !heap.empty()) {
    PathCandidate c = heap.pop();
    const std::vector<PathNode>& childList = ctx.memo[c.target].paths;
    const PathNode& child = childList[c.index];
    m.paths.push_back({c.logWeight + child.score, child.isReference && c.isRefEdge, c.target, c.index});
    if (static_cast<size_t>(c.index) + 1 < childList.size()) {
      ++c.index;
      c.score = c.logWeight + childList[c.index].score;
      heap.push(c);
    }
  }
  if (ctx.debug) {
    std::string s = "id v" + std::to_string(ctx.oldIndex[vi]) + "\n";
    char buf[64];
    for (size_t i = 0; i < m.paths.size(); ++i) {
      const PathNode& p = m.paths[i];
      s += std::to_string(i) + " bases=" + spell(ctx, vi, static_cast<int32_t>(i)) +
           ",isRef=" + (p.isReference ? "t" : "f");
      snprintf(buf, sizeof buf, ",score=%lld*.00000001\n", static_cast<long long>(heapKey(p.score)));
      s += buf;
    }
    fwrite(s.data(), 1, s.size(), stderr);
  }
}

// Post-order walk from the source with an explicit stack, so deep graphs cannot exhaust the
// call stack, and a vertex met again while it is still being expanded is a cycle.
void collectPaths(PathSearchContext& ctx, vertex source) {
  SeqGraph& g = ctx.g;
  using OutIt = boost::graph_traits<SeqGraph::Storage>::out_edge_iterator;
  struct Frame {
    vertex v;
    OutIt it, end;
  };
  std::vector<Frame> stack;
  auto enter = [&](vertex v) {
    ctx.memo[g.index(v)].state = 1;
    auto [b, e] = g.outEdges(v);
    stack.push_back({v, b, e});
  };
  enter(source);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.end) {
      vertex v = f.v;
      stack.pop_back();
      combine(ctx, v);
      continue;
    }
    vertex t = g.target(*f.it++);
    int st = ctx.memo[g.index(t)].state;
    if (st == 1)
      throw std::runtime_error("findBestPaths: cycle through vertex " + g.data(t).text());
    if (st == 0) enter(t);
  }
}

}  // namespace

void findBestPaths(SeqGraph& g, int K, std::vector<GraphPath>& paths, bool debug) {
  paths.clear();
  PathSearchContext ctx{g, K < 0 ? 0 : K, debug, nullptr, {}, {}};
  const size_t n = g.numVertices();
  ctx.memo.resize(n);
  ctx.oldIndex.resize(n);
  uint64_t i = 0;
  for (auto [it, end] = g.vertexRange(); it != end; ++it, ++i) {
    ctx.oldIndex[i] = g.index(*it);
    g.index(*it) = i;
    ctx.memo[i].sequence = &g.data(*it).sequence;
  }
  vertex source = g.refSource, sink = g.refSink;
  if (!source) {
    for (auto [it, end] = g.vertexRange(); it != end && !source; ++it)
      if (!g.hasRefEdgeIn(*it) && g.hasRefEdgeOut(*it)) source = *it;
    if (!source && n == 1 && !g.hasRefEdgeIn(*g.vertexRange().first)) source = *g.vertexRange().first;
  }
  if (!sink) {
    for (auto [it, end] = g.vertexRange(); it != end && !sink; ++it)
      if (!g.hasRefEdgeOut(*it) && g.hasRefEdgeIn(*it)) sink = *it;
    if (!sink && n == 1 && !g.hasRefEdgeOut(*g.vertexRange().first)) sink = *g.vertexRange().first;
  }
  if (!source) return;
  ctx.sink = sink;
  collectPaths(ctx, source);
  const int32_t si = static_cast<int32_t>(g.index(source));
  const std::vector<PathNode>& best = ctx.memo[si].paths;
  paths.reserve(best.size());
  for (size_t j = 0; j < best.size(); ++j)
    paths.push_back({best[j].score, spell(ctx, si, static_cast<int32_t>(j)), best[j].isReference});
}

}  // namespace GRAPH
